/* String joining, file-name comparison and hashing, base names, canonical
   paths, the current directory and relocated installation prefixes.  File
   names are Unix names: '/' is the only separator and comparison is
   case-sensitive.  C-compatible.  */
#ifndef KEL_SUPPORT_STRINGS_H
#define KEL_SUPPORT_STRINGS_H

#include <stddef.h>

#include "kel/kel-config.h"
#include "kel/support-htab.h"

KEL_BEGIN_DECLS

#if defined(__GNUC__) || defined(__clang__)
#define KEL_SENTINEL __attribute__((__sentinel__))
#else
#define KEL_SENTINEL
#endif

/* Joining.  Every list of texts ends with a null pointer.  */
KEL_API size_t concat_length(const char *first, ...) KEL_SENTINEL;
KEL_API char *concat_copy(char *destination, const char *first, ...) KEL_SENTINEL;
/* Copies into the buffer sundries_concat_ptr designates and returns it.  */
KEL_API char *concat_copy2(const char *first, ...) KEL_SENTINEL;
KEL_API extern char *sundries_concat_ptr;
/* A new heap text from xmalloc; the caller frees it.  */
KEL_API char *concat(const char *first, ...) KEL_SENTINEL;
/* As concat, then frees OLD (which may be one of the joined texts).  */
KEL_API char *reconcat(char *old, const char *first, ...) KEL_SENTINEL;

/* File names.  */
KEL_API int filename_cmp(const char *a, const char *b);
KEL_API int filename_ncmp(const char *a, const char *b, size_t n);
KEL_API int filename_eq(const void *a, const void *b);
KEL_API hashval_t filename_hash(const void *name);
KEL_API int canonical_filename_eq(const char *a, const char *b);

/* The part of PATH after its last separator.  */
KEL_API const char *lbasename(const char *path);
KEL_API const char *unix_lbasename(const char *path);
/* Also skips a drive prefix and takes '\\' as a separator.  */
KEL_API const char *dos_lbasename(const char *path);

/* A heap copy of the canonical absolute form of PATH, or of PATH itself
   when it cannot be resolved; null only when memory runs out.  */
KEL_API char *lrealpath(const char *path);

/* Removes PATH when it is a regular file or a symbolic link and returns the
   result of the removal; otherwise returns 1 and touches nothing.  */
KEL_API int unlink_if_ordinary(const char *path);

/* The current directory, computed once per process; null (with errno set)
   when it cannot be had.  */
KEL_API char *getpwd(void);

/* The configured target directory moved to the same place relative to the
   directory the running program really lives in, as a heap path, or null.
   The first resolves symbolic links in the program's path.  */
KEL_API char *make_relative_prefix(const char *program, const char *bin_prefix,
                                   const char *prefix);
KEL_API char *make_relative_prefix_ignore_links(const char *program, const char *bin_prefix,
                                                const char *prefix);

KEL_END_DECLS

#endif /* KEL_SUPPORT_STRINGS_H */
