// SPDX-License-Identifier: MIT
// Export macro of the ipc2 runtime library.
#pragma once

#if defined(IPC2_STATIC) /* a static library exports and imports nothing */
#  define IPC2_API
#elif defined(_WIN32)
#  if defined(IPC2_BUILDING)
#    define IPC2_API __declspec(dllexport)
#  else
#    define IPC2_API __declspec(dllimport)
#  endif
#else
#  define IPC2_API __attribute__((visibility("default")))
#endif
