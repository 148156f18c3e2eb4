// SPDX-License-Identifier: MIT
#include "transport/idlewatch.h"

#if defined(__linux__)
#  include <sys/epoll.h>
#  include <unistd.h>

#  include <atomic>
#  include <cerrno>
#  include <cstring>
#  include <memory>
#  include <mutex>
#  include <string>
#  include <system_error>
#  include <thread>
#  include <unordered_set>

#  include "base/runtimetrace.h"
#  include "base/thread.h"
#endif

namespace zyk::proglibs::ipc2::detail {

#if defined(__linux__)

namespace {

// One armed watch. The registration is one-shot: the descriptor is disarmed as its event is taken,
// so a connection is handed on exactly once however much more arrives.
struct Armed {
  std::function<void()> onReadable;
  // Stored with release before the descriptor is armed and loaded with acquire by the watch's
  // thread: what the arming thread did before happens before the callback (epoll alone says
  // nothing to the memory model, or to ThreadSanitizer).
  std::atomic<bool> ready{false};
};

class EpollWatch final : public IdleWatch {
 public:
  EpollWatch() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {}
  ~EpollWatch() {
    if (epoll_ >= 0) {
      close(epoll_);
    }
  }

  bool Start() {
    if (epoll_ < 0) {
      IPC2_TRACE("IdleWatch", std::string("cannot make the idle watch: ") + std::strerror(errno));
      return false;
    }
    // A small stack: the loop hands every event on and runs nothing else.
    if (auto failure = StartDetachedThread([this] { Run(); }, size_t{64} * 1024)) {
      IPC2_TRACE("IdleWatch", "cannot start the idle watch: " + *failure);
      return false;
    }
    return true;
  }

  bool Watch(intptr_t handle, std::function<void()> onReadable) override {
    auto armed = std::make_unique<Armed>();
    armed->onReadable = std::move(onReadable);
    Armed* raw = armed.get();
    {
      // Kept reachable from here while armed, so that leak checkers see them at exit.
      std::lock_guard lock(mutex_);
      armed_.insert(raw);
    }
    raw->ready.store(true, std::memory_order_release);
    static_cast<void>(armed.release());  // the registration owns it now
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.ptr = raw;
    const int fd = static_cast<int>(handle);
    // A descriptor seen before is re-armed; a new one (or one closed and opened anew) is added.
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) == 0 ||
        (errno == ENOENT && epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0)) {
      return true;
    }
    IPC2_TRACE_REPEATED(failures_, "IdleWatch::Watch",
                        std::string("cannot watch an idle connection: ") + std::strerror(errno));
    std::lock_guard lock(mutex_);
    armed_.erase(raw);
    delete raw;
    return false;
  }

 private:
  void Run() {
    epoll_event events[64];
    for (;;) {
      const int count = epoll_wait(epoll_, events, 64, -1);
      if (count < 0 && errno != EINTR) {
        IPC2_TRACE("IdleWatch", std::string("the idle watch stopped: ") + std::strerror(errno));
        return;
      }
      for (int i = 0; i < count; ++i) {
        std::unique_ptr<Armed> armed(static_cast<Armed*>(events[i].data.ptr));
        if (!armed->ready.load(std::memory_order_acquire)) {
          continue;  // never: stored before the descriptor was armed
        }
        {
          std::lock_guard lock(mutex_);
          armed_.erase(armed.get());
        }
        try {
          armed->onReadable();
        } catch (const std::exception& e) {
          IPC2_TRACE("IdleWatch", std::string("handing on an idle connection failed: ") + e.what());
        }
      }
    }
  }

  const int epoll_;
  std::mutex mutex_;
  std::unordered_set<Armed*> armed_;
  RepeatedFaultTrace failures_;
};

}  // namespace

IdleWatch* IdleWatch::Shared() {
  // Leaked on purpose, with its thread: connections may be parked during static destruction.
  static IdleWatch* const watch = [] {
    auto* made = new EpollWatch;
    if (!made->Start()) {
      delete made;
      return static_cast<EpollWatch*>(nullptr);
    }
    return made;
  }();
  return watch;
}

#else

IdleWatch* IdleWatch::Shared() { return nullptr; }

#endif

}  // namespace zyk::proglibs::ipc2::detail
