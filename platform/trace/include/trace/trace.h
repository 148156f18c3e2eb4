/* SPDX-License-Identifier: MIT
 *
 * The trace facility: entry traces and fatal reports, as plain C calls.
 *
 *   if (trace_enabled(2)) dus_trc_log(__FILE__, __LINE__, "ns::f", "COMP", dus_trc_msg(""));
 *   dus_sds_log(__FILE__, __LINE__, "ns::f", "COMP", dus_sds_fatal(1, 11504, "%s", text));
 *
 * A handle returned by dus_trc_msg or dus_sds_fatal is consumed (and freed) by the matching log call.
 * Records go to a sink; the default sink writes one line per record to standard error. All calls are
 * thread-safe. A fatal report never ends the process.
 */
#ifndef TRACE_TRACE_H
#define TRACE_TRACE_H

#if defined(DUSTRACE_STATIC) /* a static library exports and imports nothing */
#  define DUSTRACE_API
#elif defined(_WIN32)
#  if defined(DUSTRACE_BUILDING)
#    define DUSTRACE_API __declspec(dllexport)
#  else
#    define DUSTRACE_API __declspec(dllimport)
#  endif
#else
#  define DUSTRACE_API __attribute__((visibility("default")))
#endif

#if defined(__GNUC__)
#  define DUSTRACE_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#  define DUSTRACE_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One record as a sink sees it. Every pointer is valid only during the sink call. */
typedef struct trace_record {
  int fatal; /* 0 for an entry trace, 1 for a fatal report */
  int code1; /* the two integers of dus_sds_fatal; 0 for a trace */
  int code2;
  const char* file;
  int line;
  const char* function;
  const char* component;
  const char* message; /* the formatted text */
} trace_record;

typedef void (*trace_sink)(const trace_record* record, void* context);

/* Non-zero exactly when level <= the current trace level. */
DUSTRACE_API int trace_enabled(int level);

/* Makes a trace message handle holding a copy of text. */
DUSTRACE_API void* dus_trc_msg(const char* text);

/* Writes an entry trace record and frees the handle. The result is 0. */
DUSTRACE_API int dus_trc_log(const char* file, int line, const char* function, const char* component, void* message);

/* Formats a fatal report (printf-style format) and returns its handle. */
DUSTRACE_API void* dus_sds_fatal(int code1, int code2, const char* format, ...) DUSTRACE_PRINTF(3, 4);

/* Writes a fatal report record and frees the handle. The result is 0. */
DUSTRACE_API int dus_sds_log(const char* file, int line, const char* function, const char* component, void* report);

/* Replaces where records go; a null sink restores the default (standard error). */
DUSTRACE_API void trace_set_sink(trace_sink sink, void* context);

/* Sets the trace level. The default is 0, or the number in DUS_TRACE_LEVEL when it is set. */
DUSTRACE_API void trace_set_level(int level);

#ifdef __cplusplus
}
#endif

#endif
