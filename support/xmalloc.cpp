// Fail-stop allocation, the process exit with its cleanup hook, and the
// text of system error numbers.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kel/support-xmalloc.h"

namespace {

constinit const char *program_name = "";
constinit char *initial_break = nullptr;
constinit char unknown_error_text[43] = {};

}  // namespace

extern "C" {

KEL_API constinit void (*_xexit_cleanup)(int status) = nullptr;

KEL_API void xexit(int status) {
  if (_xexit_cleanup != nullptr) _xexit_cleanup(status);
  std::exit(status);
}

KEL_API void xmalloc_set_program_name(const char *name) {
  program_name = name;
  if (initial_break == nullptr) initial_break = static_cast<char *>(sbrk(0));
}

KEL_API void xmalloc_failed(size_t size) {
  // The total is the growth of the data segment since the program name was
  // set, or since the environment array when it never was.
  const char *base = initial_break != nullptr ? initial_break : reinterpret_cast<char *>(&environ);
  const auto now = reinterpret_cast<std::uintptr_t>(sbrk(0));
  // A base above the break (the environment array may live in a mapping
  // above the heap) is no measure at all: report nothing rather than a
  // wrapped-around count.
  const auto start = reinterpret_cast<std::uintptr_t>(base);
  const auto total = static_cast<unsigned long>(now >= start ? now - start : 0);
  std::fprintf(stderr, "\n%s%sout of memory allocating %lu bytes after a total of %lu bytes\n",
               program_name, *program_name != '\0' ? ": " : "",
               static_cast<unsigned long>(size), total);
  xexit(1);
}

KEL_API void *xmalloc(size_t size) {
  if (size == 0) size = 1;
  void *p = std::malloc(size);
  if (p == nullptr) xmalloc_failed(size);
  return p;
}

KEL_API void *xcalloc(size_t count, size_t size) {
  if (count == 0 || size == 0) count = size = 1;
  void *p = std::calloc(count, size);
  if (p == nullptr) {
    size_t total;
    if (__builtin_mul_overflow(count, size, &total)) total = SIZE_MAX;
    xmalloc_failed(total);
  }
  return p;
}

KEL_API void *xrealloc(void *block, size_t size) {
  if (size == 0) size = 1;
  void *p = block != nullptr ? std::realloc(block, size) : std::malloc(size);
  if (p == nullptr) xmalloc_failed(size);
  return p;
}

KEL_API char *xstrdup(const char *text) {
  const size_t length = std::strlen(text) + 1;
  return static_cast<char *>(std::memcpy(xmalloc(length), text, length));
}

KEL_API const char *xstrerror(int number) {
  // strerror never fails here, but it makes up a text for numbers the
  // system does not define; those are reported as undocumented.
  if (strerrordesc_np(number) == nullptr) {
    std::snprintf(unknown_error_text, sizeof unknown_error_text, "undocumented error #%d", number);
    return unknown_error_text;
  }
  return std::strerror(number);
}

}  // extern "C"
