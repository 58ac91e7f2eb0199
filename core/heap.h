// Ownership of heap blocks inside the library: the one deleter for blocks
// from malloc (kel_malloc and friends), the owning pointer built on it, and
// the heap copy of a text.  Blocks handed to a caller come from malloc too,
// so an owning pointer can release() one to its caller.
#ifndef KEL_CORE_HEAP_H
#define KEL_CORE_HEAP_H

#include <cstdlib>
#include <cstring>
#include <memory>

#include "kel/bytes.h"

struct kel_heap_free {
  void operator()(void *block) const noexcept { std::free(block); }
};

// Owns a malloc block: kel_heap_ptr<uint8_t>, kel_heap_ptr<Shdr[]>.
template <class T>
using kel_heap_ptr = std::unique_ptr<T, kel_heap_free>;

// A malloc copy of TEXT; null with kel_error_no_memory when there is no
// room (never ends the process).
[[nodiscard]] inline char *kel_heap_strdup(const char *text) {
  const size_t n = std::strlen(text) + 1;
  auto *copy = static_cast<char *>(kel_malloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

#endif  // KEL_CORE_HEAP_H
