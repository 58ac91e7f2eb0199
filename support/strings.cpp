// Joining texts, file-name comparison and hashing, base names, canonical
// paths and the removal of ordinary files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "kel/support-ctype.h"
#include "kel/support-strings.h"
#include "kel/support-xmalloc.h"

namespace {

// Adds up the lengths without the terminator. The list must end with a null pointer, and a null
// FIRST is an empty list: the loop then stops before it reads any argument.
std::size_t vconcat_length(const char *first, va_list args) {
  std::size_t length = 0;
  for (const char *arg = first; arg != nullptr; arg = va_arg(args, const char *))
    length += std::strlen(arg);
  return length;
}

// Copies the texts one after another and ends them with one null character. DESTINATION needs
// vconcat_length + 1 bytes and must not overlap the texts, as memcpy is used.
char *vconcat_copy(char *destination, const char *first, va_list args) {
  char *end = destination;
  for (const char *arg = first; arg != nullptr; arg = va_arg(args, const char *)) {
    const std::size_t length = std::strlen(arg);
    std::memcpy(end, arg, length);
    end += length;
  }
  *end = '\0';
  return destination;
}

inline bool is_dir_separator(char c) { return c == '/'; }
inline bool is_dos_dir_separator(char c) { return c == '/' || c == '\\'; }

// Size of the canonical path buffer.
constexpr std::size_t kRealpathBuffer = 4096;

}  // namespace

extern "C" {

KEL_API constinit char *sundries_concat_ptr = nullptr;

KEL_API size_t concat_length(const char *first, ...) {
  va_list args;
  va_start(args, first);
  const std::size_t length = vconcat_length(first, args);
  va_end(args);
  return length;
}

KEL_API char *concat_copy(char *destination, const char *first, ...) {
  va_list args;
  va_start(args, first);
  vconcat_copy(destination, first, args);
  va_end(args);
  return destination;
}

// Writes to the buffer that sundries_concat_ptr names, so the caller must first point it at
// concat_length + 1 bytes for the same texts.
KEL_API char *concat_copy2(const char *first, ...) {
  va_list args;
  va_start(args, first);
  vconcat_copy(sundries_concat_ptr, first, args);
  va_end(args);
  return sundries_concat_ptr;
}

KEL_API char *concat(const char *first, ...) {
  va_list args;
  va_start(args, first);
  const std::size_t length = vconcat_length(first, args);
  va_end(args);
  auto *text = static_cast<char *>(xmalloc(length + 1));
  // The first pass used up the argument list, so it is started afresh for the copy.
  va_start(args, first);
  vconcat_copy(text, first, args);
  va_end(args);
  return text;
}

KEL_API char *reconcat(char *old, const char *first, ...) {
  va_list args;
  va_start(args, first);
  const std::size_t length = vconcat_length(first, args);
  va_end(args);
  auto *text = static_cast<char *>(xmalloc(length + 1));
  va_start(args, first);
  vconcat_copy(text, first, args);
  va_end(args);
  // Freed only after the copy, so OLD may itself be one of the texts joined. It may also be null.
  std::free(old);
  return text;
}

KEL_API int filename_cmp(const char *a, const char *b) { return std::strcmp(a, b); }

KEL_API int filename_ncmp(const char *a, const char *b, size_t n) {
  return std::strncmp(a, b, n);
}

KEL_API int filename_eq(const void *a, const void *b) {
  return filename_cmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

// Folds case and turns '\\' into '/', so "A\\b" and "a/b" share a hash although filename_eq tells
// them apart. Names that are equal there always hash alike, as a hash table needs. For "zz", 'z'
// being 122, the steps give 122 - 113 = 9 and then 9 * 67 + 9 = 612.
KEL_API hashval_t filename_hash(const void *name) {
  const auto *p = static_cast<const unsigned char *>(name);
  hashval_t r = 0;
  for (unsigned c; (c = *p) != 0; ++p) {
    if (c == '\\') c = '/';
    c = _sch_tolower[c];
    r = r * 67 + c - 113;
  }
  return r;
}

KEL_API char *lrealpath(const char *path) {
  char buffer[kRealpathBuffer];
  const char *resolved = realpath(path, buffer);
  // A path that cannot be resolved, for instance because it does not exist, is copied as given.
  // Null thus means only that the copy failed, and the caller frees the result.
  if (resolved == nullptr) resolved = path;
  return strdup(resolved);
}

KEL_API int canonical_filename_eq(const char *a, const char *b) {
  char *ra = lrealpath(a);
  char *rb = lrealpath(b);
  // Falls back to the name as given when its canonical copy could not be made.
  const int eq = filename_eq(ra != nullptr ? ra : a, rb != nullptr ? rb : b);
  std::free(ra);
  std::free(rb);
  return eq;
}

// Returns a pointer into PATH, not a copy. A path ending in a separator, such as "dir/", has an
// empty base name.
KEL_API const char *unix_lbasename(const char *path) {
  const char *base = path;
  for (const char *p = path; *p != '\0'; ++p)
    if (is_dir_separator(*p)) base = p + 1;
  return base;
}

KEL_API const char *dos_lbasename(const char *path) {
  // Skips a drive letter first, so "c:foo" gives "foo" even though it has no separator.
  if (KEL_ISALPHA(path[0]) && path[1] == ':') path += 2;
  const char *base = path;
  for (const char *p = path; *p != '\0'; ++p)
    if (is_dos_dir_separator(*p)) base = p + 1;
  return base;
}

KEL_API const char *lbasename(const char *path) { return unix_lbasename(path); }

KEL_API int unlink_if_ordinary(const char *path) {
  struct stat st;
  // Because lstat does not follow links, a symbolic link is judged and removed itself, whatever it
  // points to. The result is 1 when nothing was tried, otherwise that of unlink: 0, or -1 with
  // errno set.
  if (lstat(path, &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
    return unlink(path);
  return 1;
}

}  // extern "C"
