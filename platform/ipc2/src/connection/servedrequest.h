// SPDX-License-Identifier: MIT
// What a serving connection learns about the request its stub is handling, for the reason its
// client is told when there is no reply: whether the stub gave the request back (a stub decodes,
// frees the request, then calls its implementation, so a failure after that is the
// implementation's) and the reason a stub or the runtime gave for answering with nothing.
//
// The serving thread calls Begin and End; Free and SetNoReplyReason come from the stub, normally
// on that thread, but a stub may hand a request to another thread, so everything is guarded.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "ipc2/bytestream.h"

namespace zyk::proglibs::ipc2::detail {

class ServedRequest {
 public:
  void Begin(const ByteStream* request) {
    std::lock_guard lock(mutex_);
    request_.store(request, std::memory_order_relaxed);
    freed_ = false;
    noReplyReason_.clear();
  }
  // A stream given back to the connection: the request in service, or any other.
  void NoteFreed(const ByteStream* stream) {
    // Most streams freed are not the request: no lock for them.
    if (stream == nullptr || stream != request_.load(std::memory_order_relaxed)) {
      return;
    }
    std::lock_guard lock(mutex_);
    if (stream == request_.load(std::memory_order_relaxed)) {
      freed_ = true;
    }
  }
  void SetNoReplyReason(const std::string& reason) {
    std::lock_guard lock(mutex_);
    if (request_.load(std::memory_order_relaxed) != nullptr) {
      noReplyReason_ = reason;
    }
  }
  struct Outcome {
    bool freed = false;         // the stub gave the request back
    std::string noReplyReason;  // what the stub or the runtime said, or ""
  };
  // Ends the request's service.
  Outcome End() {
    std::lock_guard lock(mutex_);
    request_.store(nullptr, std::memory_order_relaxed);
    return Outcome{freed_, std::move(noReplyReason_)};
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<const ByteStream*> request_{nullptr};
  bool freed_ = false;
  std::string noReplyReason_;
};

}  // namespace zyk::proglibs::ipc2::detail
