/* Fail-stop allocation and process exit.  The allocators never return
   null: on exhaustion they report the request on standard error and end the
   process with exit status 1 through xexit.  C-compatible.  */
#ifndef KEL_SUPPORT_XMALLOC_H
#define KEL_SUPPORT_XMALLOC_H

#include <stddef.h>

#include "kel/kel-config.h"

KEL_BEGIN_DECLS

/* Called by xexit with the exit status before the process ends, when set.  */
KEL_API extern void (*_xexit_cleanup)(int status);

/* Sets the name printed before the out-of-memory message (kept, not
   copied).  The first call also records the initial end of the data
   segment, from which the reported total is measured.  */
KEL_API void xmalloc_set_program_name(const char *name);

/* Reports that SIZE bytes could not be had and ends the process.  */
KEL_API void xmalloc_failed(size_t size)
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((__noreturn__))
#endif
    ;

/* SIZE bytes (1 when SIZE is 0).  */
KEL_API void *xmalloc(size_t size);
/* COUNT * SIZE zeroed bytes (one byte when either is 0).  */
KEL_API void *xcalloc(size_t count, size_t size);
/* BLOCK resized to SIZE bytes (1 when 0); a null BLOCK is allocated.  */
KEL_API void *xrealloc(void *block, size_t size);
/* A heap copy of TEXT with its terminator.  */
KEL_API char *xstrdup(const char *text);

/* The system's text for an error number, or "undocumented error #N" in a
   static buffer that the next such call overwrites.  */
KEL_API const char *xstrerror(int number);

/* Runs _xexit_cleanup (when set), then ends the process with STATUS.  */
KEL_API void xexit(int status)
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((__noreturn__))
#endif
    ;

KEL_END_DECLS

#endif /* KEL_SUPPORT_XMALLOC_H */
