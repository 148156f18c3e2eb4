// SPDX-License-Identifier: MIT
#include "base/thread.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#if defined(_WIN32)
#  include <process.h>
#  include <windows.h>
#else
#  include <pthread.h>
#  include <unistd.h>

#  include <climits>
#endif

namespace zyk::proglibs::ipc2::detail {

namespace {

// The body runs on the new thread, which owns it; nothing escapes the thread's entry.
void RunBody(std::function<void()>* body) {
  std::unique_ptr<std::function<void()>> owned(body);
  try {
    (*owned)();
  } catch (...) {
    // The runtime's thread bodies catch what they can report; nothing more is to be done here.
  }
}

#if defined(_WIN32)
unsigned __stdcall Entry(void* body) {
  RunBody(static_cast<std::function<void()>*>(body));
  return 0;
}
#else
void* Entry(void* body) {
  RunBody(static_cast<std::function<void()>*>(body));
  return nullptr;
}
#endif

}  // namespace

std::optional<std::string> StartDetachedThread(std::function<void()> body, size_t stackBytes) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
#if defined(_WIN32)
  // The size is a reservation: Windows commits the stack as it grows and keeps a guard page below.
  const uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), Entry, owned.get(),
                                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) {
    return std::error_code(errno, std::generic_category()).message();
  }
  static_cast<void>(owned.release());  // the thread owns it now
  CloseHandle(reinterpret_cast<HANDLE>(handle));
  return std::nullopt;
#else
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t size = std::max<size_t>((stackBytes + page - 1) / page * page, PTHREAD_STACK_MIN);
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) {
    return std::error_code(error, std::generic_category()).message();
  }
  int error = pthread_attr_setstacksize(&attributes, size);
  if (error == 0) {
    error = pthread_attr_setguardsize(&attributes, page);
  }
  if (error == 0) {
    error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  }
  pthread_t thread;
  if (error == 0) {
    error = pthread_create(&thread, &attributes, Entry, owned.get());
  }
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    return std::error_code(error, std::generic_category()).message();
  }
  static_cast<void>(owned.release());  // the thread owns it now
  return std::nullopt;
#endif
}

}  // namespace zyk::proglibs::ipc2::detail
