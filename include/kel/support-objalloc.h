/* objalloc: a stack-like memory pool.  Small blocks are carved out of large
   heap chunks and never freed one by one; the whole pool is released at
   once, or everything allocated from a given block onwards is released back
   to that block.  The pool never reports errors itself: on exhaustion it
   returns null.  C-compatible.  */
#ifndef KEL_SUPPORT_OBJALLOC_H
#define KEL_SUPPORT_OBJALLOC_H

#include <stddef.h>
#include <stdint.h>

#include "kel/kel-config.h"

KEL_BEGIN_DECLS

/* Every block is a multiple of this size and aligned to it.  */
#define OBJALLOC_ALIGN 8

typedef struct objalloc objalloc;

struct objalloc {
  char *next_free;     /* next free byte of the current small-object chunk */
  uint32_t space_left; /* bytes left after next_free in that chunk */
  uint32_t small_chunks_made; /* how many; later ones are made larger */
  void *chunk_list;    /* the newest chunk; each links to the one before */
};

/* A new pool with one empty small-object chunk, or null.  */
KEL_API objalloc *objalloc_create(void);

/* A block of at least LENGTH bytes (8 when LENGTH is 0), 8-byte aligned, or
   null when memory runs out; the pool is unchanged on failure.  */
KEL_API void *_objalloc_alloc(objalloc *pool, size_t length);

/* Frees every chunk of the pool and the pool.  */
KEL_API void objalloc_free(objalloc *pool);

/* Releases BLOCK and every block allocated after it; allocation resumes at
   BLOCK.  Aborts when BLOCK is not a block of POOL.  */
KEL_API void objalloc_free_block(objalloc *pool, void *block);

/* The allocation fast path: a bump of the pointer when the rounded length
   fits in the current chunk.  A length of 0, or one that does not fit, goes
   to _objalloc_alloc.  space_left is always a multiple of 8, so a length
   that fits still fits once rounded.  */
static inline void *objalloc_alloc(objalloc *pool, size_t length) {
  if (length - 1 < (size_t)pool->space_left) {
    size_t rounded = (length + (OBJALLOC_ALIGN - 1)) & ~(size_t)(OBJALLOC_ALIGN - 1);
    char *block = pool->next_free;
    pool->next_free = block + rounded;
    pool->space_left -= (uint32_t)rounded;
    return block;
  }
  return _objalloc_alloc(pool, length);
}

KEL_END_DECLS

#endif /* KEL_SUPPORT_OBJALLOC_H */
