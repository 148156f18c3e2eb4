// SPDX-License-Identifier: MIT
// DeferredDrops: what a stub handed over for dropping once the reply of its request is written, so
// that destroying large decoded arguments is not on the caller's round trip. The serving thread
// drops it all after each write, before it reads the next request.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zyk::proglibs::ipc2::detail {

class DeferredDrops {
 public:
  void Keep(std::shared_ptr<void> values) {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.push_back(std::move(values));
  }

  // Destroys what was kept, outside the lock: a destructor may hand over more.
  void DropAll() {
    std::vector<std::shared_ptr<void>> dropping;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (kept_.empty()) return;
      dropping.swap(kept_);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<void>> kept_;
};

}  // namespace zyk::proglibs::ipc2::detail
