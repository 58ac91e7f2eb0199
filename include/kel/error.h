/* Error reporting: the process-wide error code, its texts, the replaceable
   error and assertion handlers and the internal-error report.
   C-compatible.  */
#ifndef KEL_ERROR_H
#define KEL_ERROR_H

#include "kel/types.h"

KEL_BEGIN_DECLS

/* The texts of the error codes, in code order (kel_error_none ..
   kel_error_invalid_error_code).  Each passes through the message catalogue
   (domain "kel") before it is shown.  */
#define KEL_ERROR_TEXT_COUNT 22
KEL_API extern const char *const kel_errmsgs[KEL_ERROR_TEXT_COUNT];

/* The current error code.  It is set only by failures and never cleared by
   a successful operation.  */
KEL_API kel_error kel_get_error(void);

/* Records CODE.  For kel_error_reading_input two more arguments follow:
   the input object (kel *) and the error that occurred while reading it
   (kel_error).  The input's name is copied at once, so the object may be
   closed afterwards.  An inner code of kel_error_reading_input means the
   current reading-input error is being passed on: its innermost input and
   code are kept.  */
KEL_API void kel_set_error(kel_error code, ...);

/* The text of CODE.  For kel_error_system_call the system's text for the
   current errno.  For kel_error_reading_input "Error reading NAME: INNER"
   built from the recorded input; that text belongs to the library and
   stays valid until the next reading-input error is recorded.  Codes of
   kel_error_invalid_error_code and above give "#<Invalid error code>".  */
KEL_API const char *kel_errmsg(kel_error code);

/* Writes "MESSAGE: TEXT\n" (or "TEXT\n" when MESSAGE is null or empty) with
   the current error's text to standard error, flushing standard output
   first and standard error after.  */
KEL_API void kel_perror(const char *message);

/* A printf-like function through which the library reports problems found
   in its input.  Besides the printf directives the default understands
   "%A" (a kel_section *) and "%B" (a kel *); the arguments of every "%A"
   and "%B" come first, in the order of the directives, before the
   arguments of any other directive.  */
typedef void (*kel_error_handler_type)(const char *format, ...);

/* Reports a failed internal check: format, version text, source name and
   line.  */
typedef void (*kel_assert_handler_type)(const char *format,
                                        const char *version,
                                        const char *source, int line);

KEL_API extern kel_error_handler_type _kel_error_handler;
KEL_API extern kel_assert_handler_type _kel_assert_handler;

/* Installs HANDLER and returns the previous one.  */
KEL_API kel_error_handler_type
kel_set_error_handler(kel_error_handler_type handler);
KEL_API kel_error_handler_type kel_get_error_handler(void);

/* The name printed before the default handler's messages (kept, not
   copied); null gives "KEL: ".  */
KEL_API void kel_set_error_program_name(const char *name);

KEL_API kel_assert_handler_type
kel_set_assert_handler(kel_assert_handler_type handler);
KEL_API kel_assert_handler_type kel_get_assert_handler(void);

/* The default error handler: writes the program name (or "KEL") and one
   formatted line to standard error.  */
KEL_API void _kel_default_error_handler(const char *format, ...);

/* The default assertion handler: passes its arguments to the current error
   handler.  */
KEL_API void _kel_default_assert_handler(const char *format,
                                         const char *version,
                                         const char *source, int line);

/* Reports a failed internal check at SOURCE:LINE through the assertion
   handler and returns.  */
KEL_API void kel_assert(const char *source, int line);

/* Reports an internal error at SOURCE:LINE (in FUNCTION when non-null) and
   ends the process at once with status 1, without running exit handlers. */
KEL_API void _kel_abort(const char *source, int line, const char *function)
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((__noreturn__))
#endif
    ;

/* The source name the checks below report: the file's own name.  */
#if defined(__FILE_NAME__)
#define KEL_SOURCE_NAME __FILE_NAME__
#else
#define KEL_SOURCE_NAME __FILE__
#endif

/* An internal consistency check that reports and continues.  */
#define KEL_ASSERT(condition)                                  \
  do {                                                         \
    if (!(condition)) kel_assert(KEL_SOURCE_NAME, __LINE__);   \
  } while (0)

/* A state that must never occur: report and end the process.  */
#define KEL_ABORT() _kel_abort(KEL_SOURCE_NAME, __LINE__, __func__)
#define KEL_FAIL() _kel_abort(KEL_SOURCE_NAME, __LINE__, (const char *)0)

KEL_END_DECLS

#endif /* KEL_ERROR_H */
