// SPDX-License-Identifier: MIT
#include "base/environment.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#if !defined(_WIN32)
#  include <sys/resource.h>
#endif

namespace zyk::proglibs::ipc2::detail {

// Wraps two process-wide facilities that differ by platform. The environment lookup hands back an
// owned copy, and the descriptor limit is read, raised when below the request, then reported.
std::optional<std::string> GetEnvironment(const char* name) {
#if defined(_MSC_VER)
  char* value = nullptr;
  size_t length = 0;
  if (_dupenv_s(&value, &length, name) != 0 || value == nullptr) {
    return std::nullopt;
  }
  std::string text(value);
  free(value);
  return text;
#else
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
#endif
}

std::optional<DescriptorLimits> RaiseDescriptorLimit(int64_t wanted) {
#if defined(_WIN32)
  (void)wanted;
  return std::nullopt;
#else
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  // rlim_t is unsigned, so a negative request would turn into a huge target without this clamp; as
  // zero it raises nothing.
  const auto target = static_cast<rlim_t>(std::max<int64_t>(wanted, 0));
  if (limit.rlim_cur < target) {
    rlimit raised = limit;
    // With soft 1024, hard 4096 and 10000 wanted, this gives 4096.
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? target : std::min(target, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      // Taken over only on success, so a refused raise still reports the old limits.
      limit = raised;
    }
  }
  const auto toInt = [](rlim_t value) {
    return value == RLIM_INFINITY ? INT64_MAX : static_cast<int64_t>(std::min<rlim_t>(value, INT64_MAX));
  };
  return DescriptorLimits{toInt(limit.rlim_cur), toInt(limit.rlim_max)};
#endif
}

}  // namespace zyk::proglibs::ipc2::detail
