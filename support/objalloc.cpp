// The objalloc memory pool.
#include <cstdint>
#include <cstdlib>

#include "kel/support-objalloc.h"
#include "support/objalloc-impl.h"

namespace {

using kel::support::kBigRequest;
using kel::support::kChunkHeaderSize;
using kel::support::kChunkSize;
using kel::support::kChunkSpace;
using kel::support::kChunksPerSize;
using kel::support::kLargestChunk;
using kel::support::kStandardChunks;
using kel::support::objalloc_chunk;

inline objalloc_chunk *newest(objalloc *pool) {
  return static_cast<objalloc_chunk *>(pool->chunk_list);
}

inline char *payload(objalloc_chunk *chunk) {
  return reinterpret_cast<char *>(chunk) + kChunkHeaderSize;
}

inline std::uintptr_t addr(const void *p) { return reinterpret_cast<std::uintptr_t>(p); }

// Whether CHUNK is a small-object chunk, and its size when it is.
inline bool is_small(const objalloc_chunk *chunk) {
  return chunk->resume_at == nullptr || (addr(chunk->resume_at) & 1) != 0;
}

inline std::size_t small_size(const objalloc_chunk *chunk) {
  return chunk->resume_at == nullptr ? kChunkSize
                                     : static_cast<std::size_t>(addr(chunk->resume_at) >> 1);
}

// Bytes left in small-object chunk CHUNK after position AT.
inline std::uint32_t space_after(objalloc_chunk *chunk, const char *at) {
  return static_cast<std::uint32_t>(addr(chunk) + small_size(chunk) - addr(at));
}

// The size of the next small-object chunk of a pool that has made MADE.
inline std::size_t next_small_size(std::uint32_t made) {
  if (made < kStandardChunks) return kChunkSize;
  const std::uint32_t doublings = (made - kStandardChunks) / kChunksPerSize + 1;
  const std::size_t size = doublings >= 6 ? kLargestChunk : (std::size_t{4096} << doublings) - 32;
  return size < kLargestChunk ? size : kLargestChunk;
}

}  // namespace

extern "C" {

KEL_API objalloc *objalloc_create(void) {
  auto *pool = static_cast<objalloc *>(std::malloc(sizeof(objalloc)));
  if (pool == nullptr) return nullptr;
  auto *chunk = static_cast<objalloc_chunk *>(std::malloc(kChunkSize));
  if (chunk == nullptr) {
    std::free(pool);
    return nullptr;
  }
  chunk->older_chunk = nullptr;
  chunk->resume_at = nullptr;
  pool->next_free = payload(chunk);
  pool->space_left = static_cast<std::uint32_t>(kChunkSpace);
  pool->small_chunks_made = 1;
  pool->chunk_list = chunk;
  return pool;
}

KEL_API void *_objalloc_alloc(objalloc *pool, size_t length) {
  // Round up, refusing lengths whose rounding or chunk header would wrap.
  if (length == 0) length = OBJALLOC_ALIGN;
  if (length > SIZE_MAX - kChunkHeaderSize - (OBJALLOC_ALIGN - 1)) return nullptr;
  length = (length + (OBJALLOC_ALIGN - 1)) & ~static_cast<size_t>(OBJALLOC_ALIGN - 1);

  if (length <= pool->space_left) {
    char *block = pool->next_free;
    pool->next_free += length;
    pool->space_left -= static_cast<std::uint32_t>(length);
    return block;
  }

  if (length >= kBigRequest) {
    auto *chunk = static_cast<objalloc_chunk *>(std::malloc(length + kChunkHeaderSize));
    if (chunk == nullptr) return nullptr;
    chunk->older_chunk = newest(pool);
    chunk->resume_at = pool->next_free;
    pool->chunk_list = chunk;
    return payload(chunk);
  }

  const std::size_t size = next_small_size(pool->small_chunks_made);
  auto *chunk = static_cast<objalloc_chunk *>(std::malloc(size));
  if (chunk == nullptr) return nullptr;
  chunk->older_chunk = newest(pool);
  chunk->resume_at =
      size == kChunkSize ? nullptr : reinterpret_cast<char *>((std::uintptr_t{size} << 1) | 1);
  pool->chunk_list = chunk;
  pool->small_chunks_made += 1;
  char *block = payload(chunk);
  pool->next_free = block + length;
  pool->space_left = static_cast<std::uint32_t>(size - kChunkHeaderSize - length);
  return block;
}

KEL_API void objalloc_free(objalloc *pool) {
  objalloc_chunk *chunk = newest(pool);
  while (chunk != nullptr) {
    objalloc_chunk *older = chunk->older_chunk;
    std::free(chunk);
    chunk = older;
  }
  std::free(pool);
}

KEL_API void objalloc_free_block(objalloc *pool, void *block) {
  const std::uintptr_t b = addr(block);

  // Find the chunk holding BLOCK, remembering the last small-object chunk
  // passed on the way.  Only block addresses count: a pointer into a
  // chunk's header is no block.
  objalloc_chunk *small = nullptr;
  objalloc_chunk *owner = newest(pool);
  for (; owner != nullptr; owner = owner->older_chunk) {
    if (is_small(owner)) {
      if (b >= addr(payload(owner)) && b < addr(owner) + small_size(owner)) break;
      small = owner;
    } else if (b == addr(payload(owner))) {
      break;
    }
  }
  if (owner == nullptr) std::abort();

  if (is_small(owner)) {
    // BLOCK lies in small-object chunk OWNER.  Of the newer chunks, free
    // those made after BLOCK: every chunk down to the small-object chunk
    // SMALL, and the private chunks below it that resume above BLOCK.
    // Private chunks made before BLOCK stay, linked in their order.
    objalloc_chunk *keep_head = nullptr;
    objalloc_chunk **keep_tail = &keep_head;
    bool past_small = small == nullptr;
    objalloc_chunk *chunk = newest(pool);
    while (chunk != owner) {
      objalloc_chunk *older = chunk->older_chunk;
      if (past_small && addr(chunk->resume_at) <= b) {
        *keep_tail = chunk;
        keep_tail = &chunk->older_chunk;
      } else {
        if (chunk == small) past_small = true;
        std::free(chunk);
      }
      chunk = older;
    }
    *keep_tail = owner;
    pool->chunk_list = keep_head;
    pool->next_free = static_cast<char *>(block);
    pool->space_left = space_after(owner, static_cast<char *>(block));
    return;
  }

  // BLOCK is the block of private chunk OWNER: free it and every newer
  // chunk, and resume small allocation where it stood when OWNER was made.
  char *resume = owner->resume_at;
  objalloc_chunk *rest = owner->older_chunk;
  objalloc_chunk *chunk = newest(pool);
  for (;;) {
    objalloc_chunk *older = chunk->older_chunk;
    bool last = chunk == owner;
    std::free(chunk);
    if (last) break;
    chunk = older;
  }
  pool->chunk_list = rest;
  objalloc_chunk *current = rest;
  while (current != nullptr && !is_small(current)) current = current->older_chunk;
  if (current == nullptr) std::abort();  // a pool always keeps a small-object chunk
  pool->next_free = resume;
  pool->space_left = space_after(current, resume);
}

}  // extern "C"
