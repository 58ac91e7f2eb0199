// Heap allocation of transient buffers: failures record
// kel_error_no_memory and return null instead of ending the process.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kel/bytes.h"
#include "kel/error.h"

namespace {

// Two factors below 2^32 multiply to at most (2^32 - 1)^2 = 2^64 - 2^33 + 1, which fits in 64
// bits, so product() needs no division for them.
constexpr uint64_t kHalf = uint64_t{1} << 32;

// COUNT * SIZE, or false when the product does not fit in 64 bits.
inline bool product(uint64_t count, uint64_t size, uint64_t *out) {
  if ((count < kHalf && size < kHalf) || size == 0) {
    *out = count * size;
    return true;
  }
  // A zero size returned above, so the division is defined. With size 2^33 the quotient is 2^31 -
  // 1, so a count of 2^31, whose product would be 2^64, is refused.
  if (count > UINT64_MAX / size) return false;
  *out = count * size;
  return true;
}

// A size with its top bit set is refused even if size_t could hold it. The SIZE_MAX test matters
// where size_t is narrower than 64 bits and the casts below would cut the size short.
inline bool too_big(uint64_t size) {
  return static_cast<int64_t>(size) < 0 || size > SIZE_MAX;
}

}  // namespace

extern "C" {

KEL_API void *kel_malloc(kel_size_type size) {
  if (too_big(size)) {
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  void *block = std::malloc(static_cast<size_t>(size));
  // malloc may answer a zero size with null without having failed, so that null records no error.
  if (block == nullptr && size != 0) kel_set_error(kel_error_no_memory);
  return block;
}

KEL_API void *kel_malloc2(kel_size_type count, kel_size_type size) {
  uint64_t total;
  if (!product(count, size, &total)) {
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  return kel_malloc(total);
}

// After a null for a nonzero size the old block is intact and still belongs to the caller.
KEL_API void *kel_realloc(void *block, kel_size_type size) {
  if (block == nullptr) return kel_malloc(size);
  if (too_big(size)) {
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  void *grown = std::realloc(block, static_cast<size_t>(size));
  if (grown == nullptr && size != 0) kel_set_error(kel_error_no_memory);
  return grown;
}

KEL_API void *kel_realloc2(void *block, kel_size_type count,
                           kel_size_type size) {
  uint64_t total;
  if (!product(count, size, &total)) {
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  return kel_realloc(block, total);
}

// For a nonzero size the block is given up on each failure, including a size that kel_realloc
// refuses before it reaches realloc.
KEL_API void *kel_realloc_or_free(void *block, kel_size_type size) {
  void *grown = kel_realloc(block, size);
  if (grown == nullptr && block != nullptr) {
    // realloc to 0 bytes may already have released the block.
    if (size != 0) std::free(block);
  }
  return grown;
}

KEL_API void *kel_zmalloc(kel_size_type size) {
  void *block = kel_malloc(size);
  if (block != nullptr && size != 0) std::memset(block, 0, static_cast<size_t>(size));
  return block;
}

KEL_API void *kel_zmalloc2(kel_size_type count, kel_size_type size) {
  uint64_t total;
  if (!product(count, size, &total)) {
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  return kel_zmalloc(total);
}

}  // extern "C"
