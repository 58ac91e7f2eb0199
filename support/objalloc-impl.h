// Layout of the chunks behind an objalloc pool, shared by the pool and its
// tests.
#ifndef KEL_SUPPORT_OBJALLOC_IMPL_H
#define KEL_SUPPORT_OBJALLOC_IMPL_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kel/support-objalloc.h"

namespace kel::support {

// Header at the start of every chunk.  A small-object chunk of kChunkSize
// bytes has a null resume_at; a larger one, made once a pool has grown,
// has its size there, shifted left by one and with the low bit set.  A
// private chunk (one large block) records where small allocation stood
// when it was made.
struct objalloc_chunk {
  objalloc_chunk *older_chunk;
  char *resume_at;
};
static_assert(std::is_standard_layout_v<objalloc_chunk>);

inline constexpr std::size_t kChunkHeaderSize = 16;
inline constexpr std::size_t kChunkSize = 4096 - 32;  // one small-object chunk
inline constexpr std::size_t kBigRequest = 512;       // own chunk when it does not fit
inline constexpr std::size_t kChunkSpace = kChunkSize - kChunkHeaderSize;
// A pool's first kStandardChunks small-object chunks have kChunkSize
// bytes; then each run of kChunksPerSize doubles the size, up to
// kLargestChunk, so that a large pool takes few chunks and wastes little at
// their ends while a small one stays small.
inline constexpr std::uint32_t kStandardChunks = 16;
inline constexpr std::uint32_t kChunksPerSize = 4;
inline constexpr std::size_t kLargestChunk = (std::size_t{4096} << 6) - 32;
static_assert(sizeof(objalloc_chunk) == kChunkHeaderSize);
static_assert(kChunkSpace % OBJALLOC_ALIGN == 0);

}  // namespace kel::support

#endif  // KEL_SUPPORT_OBJALLOC_IMPL_H
