// The current directory and relocated installation prefixes.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kel/support-strings.h"
#include "kel/support-xmalloc.h"
#include "support/paths.h"

namespace {

// The current directory, once found, or the error number of the first
// failure to find it.
constinit char *pwd_value = nullptr;
// Zero means no failure has been recorded, so an error number stored here must not be zero. Once
// set, later calls of getpwd fail with it at once and do not look again.
constinit int pwd_failure = 0;

// Initial size of the buffer getcwd fills; doubled while it is too short.
constexpr std::size_t kCwdGuess = 4096 + 1;

inline bool is_dir_separator(char c) { return c == '/'; }

// A heap copy of the first COUNT bytes of TEXT, or null.
char *copy_n(const char *text, std::size_t count) {
  // The extra byte holds the terminator, since TEXT usually goes on after COUNT bytes.
  auto *copy = static_cast<char *>(std::malloc(count + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, count);
  copy[count] = '\0';
  return copy;
}

// Where the component starting at P ends: after its run of separators.
const char *component_end(const char *p) {
  while (*p != '\0' && !is_dir_separator(*p)) ++p;
  while (is_dir_separator(*p)) ++p;
  // A non-empty string always moves P forward by at least one character, which is what ends the
  // loops in split_directories. For "/usr//lib" the ends fall after "/", after "usr//" and at the
  // terminator.
  return p;
}

// For a program named without a directory, the first executable regular
// file of that name along "PATH" (an empty element standing for "./"), as
// a heap path; null when there is none.
char *search_path(const char *program) {
  const char *path = std::getenv("PATH");
  if (path == nullptr) return nullptr;
  const std::size_t program_length = std::strlen(program);
  const char *start = path;
  for (;;) {
    // Without a further colon the element runs to the end of the list. "PATH" set to "/bin:"
    // therefore has two elements, "/bin" and an empty one.
    const char *end = std::strchr(start, ':');
    if (end == nullptr) end = start + std::strlen(start);
    const std::size_t dir_length = static_cast<std::size_t>(end - start);
    // Two bytes cover either "./" or the separator that may be added after the directory, and the
    // last one is the terminator.
    auto *candidate = static_cast<char *>(std::malloc(dir_length + 2 + program_length + 1));
    if (candidate == nullptr) return nullptr;
    char *q = candidate;
    if (dir_length == 0) {
      *q++ = '.';
      *q++ = '/';
    } else {
      std::memcpy(q, start, dir_length);
      q += dir_length;
      // The index is valid only because the empty element was handled above. A directory that
      // already ends in a separator gets no second one.
      if (!is_dir_separator(start[dir_length - 1])) *q++ = '/';
    }
    std::memcpy(q, program, program_length + 1);
    struct stat st;
    // Execute permission alone is not enough: a directory that may be searched passes access too,
    // so the file type is checked as well. The caller owns the path returned.
    if (access(candidate, X_OK) == 0 && stat(candidate, &st) == 0 && S_ISREG(st.st_mode))
      return candidate;
    std::free(candidate);
    if (*end == '\0') return nullptr;
    // Stepping past the colon is allowed because END is not the terminator here. After a trailing
    // colon START is the terminator itself, which gives one last empty element.
    start = end + 1;
  }
}

// Finds the program's real directory, then walks from it to PREFIX as one would walk from
// BIN_PREFIX to PREFIX. With the program "/opt/kel/bin/tool", BIN_PREFIX "/usr/local/bin/" and
// PREFIX "/usr/local/lib/", the result is "/opt/kel/bin/../lib/". The caller frees it. Null stands
// both for failure and for a program that needs no relocation.
char *make_relative_prefix_1(const char *program, const char *bin_prefix, const char *prefix,
                             bool resolve_links) {
  using kel::support::free_split_directories;
  using kel::support::split_directories;

  if (program == nullptr || bin_prefix == nullptr || prefix == nullptr) return nullptr;

  // Only a name without a slash is looked up. When the search finds nothing, the name is used as
  // given.
  char *found = nullptr;
  if (std::strchr(program, '/') == nullptr) found = search_path(program);
  const char *name = found != nullptr ? found : program;
  char *full = resolve_links ? lrealpath(name) : strdup(name);
  std::free(found);
  if (full == nullptr) return nullptr;

  // From here on each exit goes through the label at the end, so the arrays and the result must
  // have a value before the first jump there.
  int prog_num = 0, bin_num = 0, prefix_num = 0;
  char **prog_dirs = split_directories(full, &prog_num);
  std::free(full);
  char **bin_dirs = split_directories(bin_prefix, &bin_num);
  char **prefix_dirs = nullptr;
  char *result = nullptr;

  if (prog_dirs == nullptr || bin_dirs == nullptr) goto done;

  // Drop the program's own name.
  --prog_num;
  std::free(prog_dirs[prog_num]);
  // The null keeps the array properly ended after its last string is gone, as
  // free_split_directories stops at the first null.
  prog_dirs[prog_num] = nullptr;

  // Components are compared with their separators, so "bin" and "bin/" count as different.
  // Directories of unequal depth cannot be the same place and skip the comparison.
  if (prog_num == bin_num) {
    int i = 0;
    while (i < prog_num && std::strcmp(prog_dirs[i], bin_dirs[i]) == 0) ++i;
    // The program runs from the place it was configured for.
    if (prog_num <= 0 || i == bin_num) goto done;
  }

  prefix_dirs = split_directories(prefix, &prefix_num);
  if (prefix_dirs == nullptr) goto done;

  {
    const int limit = bin_num < prefix_num ? bin_num : prefix_num;
    int common = 0;
    while (common < limit && std::strcmp(bin_dirs[common], prefix_dirs[common]) == 0) ++common;
    // With no leading component in common, such as one absolute and one relative path, no run of
    // "../" leads from one to the other.
    if (common == 0) goto done;

    // One byte for the terminator, then exactly what the three append loops below write. In the
    // example above that is 1 + 13 + 3 + 4 = 21 bytes.
    std::size_t needed = 1;
    for (int i = 0; i < prog_num; ++i) needed += std::strlen(prog_dirs[i]);
    needed += 3 * static_cast<std::size_t>(bin_num - common);
    for (int i = common; i < prefix_num; ++i) needed += std::strlen(prefix_dirs[i]);

    result = static_cast<char *>(std::malloc(needed));
    if (result == nullptr) goto done;
    char *q = result;
    auto append = [&q](const char *text) {
      const std::size_t length = std::strlen(text);
      std::memcpy(q, text, length);
      q += length;
    };
    for (int i = 0; i < prog_num; ++i) append(prog_dirs[i]);
    // One step up for each component of BIN_PREFIX below the common part.
    for (int i = common; i < bin_num; ++i) append("../");
    for (int i = common; i < prefix_num; ++i) append(prefix_dirs[i]);
    *q = '\0';
  }

done:
  // An array that was never made is null here, which free_split_directories accepts.
  free_split_directories(prog_dirs);
  free_split_directories(bin_dirs);
  free_split_directories(prefix_dirs);
  return result;
}

}  // namespace

namespace kel::support {

// Counts the components in a first pass, then copies them in a second one that steps in the same
// way, so the array has exactly the room needed. *COUNT is set even when null is returned, and
// COUNT itself may be null.
char **split_directories(const char *name, int *count) {
  int n = 0;
  for (const char *p = name; *p != '\0'; p = component_end(p)) ++n;
  if (count != nullptr) *count = n;
  if (n == 0) return nullptr;

  // The zeroed array is null-terminated at each moment, so a half-filled one can be released when
  // a copy fails.
  auto **dirs = static_cast<char **>(std::calloc(static_cast<std::size_t>(n) + 1, sizeof(char *)));
  if (dirs == nullptr) return nullptr;
  int i = 0;
  for (const char *p = name; *p != '\0'; ++i) {
    const char *end = component_end(p);
    dirs[i] = copy_n(p, static_cast<std::size_t>(end - p));
    if (dirs[i] == nullptr) {
      free_split_directories(dirs);
      return nullptr;
    }
    p = end;
  }
  return dirs;
}

void free_split_directories(char **dirs) {
  if (dirs == nullptr) return;
  for (char **d = dirs; *d != nullptr; ++d) std::free(*d);
  std::free(dirs);
}

}  // namespace kel::support

extern "C" {

// The result is kept for the life of the process and may point into the environment, so callers
// must not free it. A later change of directory does not alter the answer.
KEL_API char *getpwd(void) {
  if (pwd_value != nullptr) return pwd_value;
  if (pwd_failure != 0) {
    errno = pwd_failure;
    return nullptr;
  }

  // "PWD" is taken as it stands when it names this same directory.
  char *env = std::getenv("PWD");
  struct stat dot, named;
  // The same inode on the same device means the same directory, however it is spelled. This keeps
  // a path through symbolic links, which getcwd would resolve.
  if (env != nullptr && env[0] == '/' && stat(env, &named) == 0 && stat(".", &dot) == 0 &&
      dot.st_ino == named.st_ino && dot.st_dev == named.st_dev) {
    pwd_value = env;
    return pwd_value;
  }

  // Tries 4097 bytes, then 8194 and so on. Only ERANGE, a buffer too short, leads to another
  // round.
  for (std::size_t size = kCwdGuess;; size *= 2) {
    auto *buffer = static_cast<char *>(xmalloc(size));
    if (getcwd(buffer, size) != nullptr) {
      pwd_value = buffer;
      return pwd_value;
    }
    // Saved before the call to free, which may change errno.
    const int error = errno;
    std::free(buffer);
    if (error != ERANGE) {
      // ENOENT replaces a zero error number, because zero in pwd_failure means that nothing has
      // failed.
      pwd_failure = error != 0 ? error : ENOENT;
      errno = pwd_failure;
      return nullptr;
    }
  }
}

KEL_API char *make_relative_prefix(const char *program, const char *bin_prefix,
                                   const char *prefix) {
  return make_relative_prefix_1(program, bin_prefix, prefix, true);
}

KEL_API char *make_relative_prefix_ignore_links(const char *program, const char *bin_prefix,
                                                const char *prefix) {
  return make_relative_prefix_1(program, bin_prefix, prefix, false);
}

}  // extern "C"
