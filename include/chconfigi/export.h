// SPDX-License-Identifier: MIT
// Export macro of the chconfigi library.
#pragma once

#if defined(CHCONFIGI_STATIC) /* a static library exports and imports nothing */
#  define CHCONFIGI_API
#elif defined(_WIN32)
#  if defined(CHCONFIGI_BUILDING)
#    define CHCONFIGI_API __declspec(dllexport)
#  else
#    define CHCONFIGI_API __declspec(dllimport)
#  endif
#else
#  define CHCONFIGI_API __attribute__((visibility("default")))
#endif
