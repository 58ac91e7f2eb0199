// The objalloc pool: block sizes, chunk changes, private chunks and release
// back to a block.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kel/support.h"
#include "support/objalloc-impl.h"

namespace {

using kel::support::kChunkHeaderSize;
using kel::support::kChunkSpace;
using kel::support::objalloc_chunk;

// Checks a pool that carves 8-byte-aligned blocks out of a linked list of chunks, newest first.
// Outside the death tests, each test owns a fresh pool whose deleter frees it at scope end. The
// tests drive it with chosen sizes and then compare space_left, next_free and the chunk list with
// values worked out from a 4048-byte chunk. Releases go by address: freeing a block also drops
// whatever was allocated after it, so the order of allocations in a test is part of what it
// checks.
struct PoolDeleter {
  void operator()(objalloc *p) const { objalloc_free(p); }
};
using Pool = std::unique_ptr<objalloc, PoolDeleter>;

Pool make_pool() {
  Pool p(objalloc_create());
  EXPECT_NE(p, nullptr);
  return p;
}

objalloc_chunk *head(objalloc *p) { return static_cast<objalloc_chunk *>(p->chunk_list); }

// Follows older_chunk from the newest chunk to the null that ends the list, so private chunks are
// counted along with the small-object ones.
std::size_t chunk_count(objalloc *p) {
  std::size_t n = 0;
  for (auto *c = head(p); c != nullptr; c = c->older_chunk) ++n;
  return n;
}

char *first_block(objalloc_chunk *c) { return reinterpret_cast<char *>(c) + kChunkHeaderSize; }

TEST(Objalloc, CreateLeavesOneEmptyChunk) {
  Pool p = make_pool();
  EXPECT_EQ(p->space_left, kChunkSpace);
  EXPECT_EQ(p->space_left, 4048u);
  EXPECT_EQ(chunk_count(p.get()), 1u);
  EXPECT_EQ(p->next_free, first_block(head(p.get())));
  EXPECT_EQ(head(p.get())->resume_at, nullptr);
}

// Both the inline fast path and the out-of-line allocation round alike.
TEST(Objalloc, BlockSizesRoundToEight) {
  struct Case {
    std::size_t request, consumed;
  } cases[] = {{0, 8}, {1, 8}, {7, 8}, {8, 8}, {9, 16}, {511, 512}, {100, 104}};
  for (const Case &c : cases) {
    for (bool inline_path : {true, false}) {
      Pool p = make_pool();
      const std::uint32_t before = p->space_left;
      void *a = inline_path ? objalloc_alloc(p.get(), c.request) : _objalloc_alloc(p.get(), c.request);
      // A second block of one byte takes 8 and marks where the first one ended. For a request of
      // 9, B lies 16 past A and space_left drops by 24. A request of 0 still takes 8, so two
      // blocks never share an address.
      void *b = objalloc_alloc(p.get(), 1);
      EXPECT_EQ(before - p->space_left, c.consumed + 8) << c.request;
      EXPECT_EQ(static_cast<char *>(b) - static_cast<char *>(a), static_cast<std::ptrdiff_t>(c.consumed));
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % OBJALLOC_ALIGN, 0u);
      std::memset(a, 0xab, c.request);
    }
  }
}

TEST(Objalloc, FullChunkOpensANewOne) {
  Pool p = make_pool();
  objalloc_chunk *first = head(p.get());
  // 506 blocks of 8 use up exactly 4048 bytes. An exact fit must not open a chunk early; only the
  // next request does.
  for (int i = 0; i < 4048 / 8; ++i) objalloc_alloc(p.get(), 8);
  EXPECT_EQ(p->space_left, 0u);
  EXPECT_EQ(chunk_count(p.get()), 1u);
  void *next = objalloc_alloc(p.get(), 1);
  ASSERT_EQ(chunk_count(p.get()), 2u);
  EXPECT_EQ(head(p.get())->older_chunk, first);
  EXPECT_EQ(next, first_block(head(p.get())));
  EXPECT_EQ(p->space_left, 4048u - 8);
}

// A small request that does not fit abandons the tail of the chunk.
TEST(Objalloc, SmallMisfitAbandonsTail) {
  Pool p = make_pool();
  // 3944 is well above the size that gets a private chunk below, but it fits in the current chunk
  // and so is served from it, leaving 104.
  objalloc_alloc(p.get(), 4048 - 104);
  ASSERT_EQ(p->space_left, 104u);
  // 105 rounds up to 112, which is more than the 104 left. The new chunk starts with this block
  // and keeps 4048 - 112 = 3936.
  void *b = objalloc_alloc(p.get(), 105);
  EXPECT_EQ(chunk_count(p.get()), 2u);
  EXPECT_EQ(b, first_block(head(p.get())));
  EXPECT_EQ(p->space_left, 4048u - 112);
}

TEST(Objalloc, LargeRequestGetsPrivateChunk) {
  Pool p = make_pool();
  objalloc_alloc(p.get(), 4048 - 104);
  char *resume = p->next_free;
  // 512 does not fit in the 104 left, yet the tail is kept: the block gets a chunk of its own at
  // the head of the list, and resume_at records where small allocations go on.
  void *big = objalloc_alloc(p.get(), 512);
  ASSERT_EQ(chunk_count(p.get()), 2u);
  EXPECT_EQ(big, first_block(head(p.get())));
  EXPECT_EQ(head(p.get())->resume_at, resume);
  std::memset(big, 1, 512);
  EXPECT_EQ(p->space_left, 104u);
  // Although the private chunk is now the head, small blocks still come from the older chunk: 104
  // - 16 = 88.
  void *small = objalloc_alloc(p.get(), 16);
  EXPECT_EQ(small, resume);
  EXPECT_EQ(p->space_left, 88u);
}

TEST(Objalloc, ReleaseToFirstBlockRestoresFreshPool) {
  Pool p = make_pool();
  objalloc_chunk *first = head(p.get());
  void *b0 = objalloc_alloc(p.get(), 24);
  // 300 rounds to 304, so a 4048-byte chunk holds 13 of them and the loop spills over several
  // chunks. The 5000 that follows is larger than such a chunk and needs a private one, so the
  // release has both kinds to drop.
  for (int i = 0; i < 50; ++i) objalloc_alloc(p.get(), 300);
  objalloc_alloc(p.get(), 5000);
  objalloc_alloc(p.get(), 40);
  ASSERT_GT(chunk_count(p.get()), 3u);
  objalloc_free_block(p.get(), b0);
  EXPECT_EQ(chunk_count(p.get()), 1u);
  EXPECT_EQ(head(p.get()), first);
  EXPECT_EQ(p->space_left, 4048u);
  EXPECT_EQ(p->next_free, b0);
}

TEST(Objalloc, ReleaseToPrivateBlockResumes) {
  Pool p = make_pool();
  objalloc_alloc(p.get(), 4048 - 104);
  char *resume = p->next_free;
  objalloc_chunk *small_chunk = head(p.get());
  void *big = objalloc_alloc(p.get(), 1000);
  objalloc_alloc(p.get(), 32);  // from the small chunk, after the private one was made
  // Only 72 bytes are left after the block of 32, so this one is private too, and the blocks of
  // 400 below have to open new small-object chunks.
  objalloc_alloc(p.get(), 2000);
  for (int i = 0; i < 20; ++i) objalloc_alloc(p.get(), 400);
  ASSERT_GT(chunk_count(p.get()), 3u);
  // Allocation goes back to the point saved when BIG was made. The block of 32 came later, so it
  // is released as well: 104 bytes are free again, not 72.
  objalloc_free_block(p.get(), big);
  EXPECT_EQ(head(p.get()), small_chunk);
  EXPECT_EQ(chunk_count(p.get()), 1u);
  EXPECT_EQ(p->next_free, resume);
  EXPECT_EQ(p->space_left, 104u);
}

// Private chunks made before the block survive a release into an older
// small-object chunk; those made after it go.
TEST(Objalloc, ReleaseKeepsOlderPrivateChunks) {
  Pool p = make_pool();
  objalloc_alloc(p.get(), 4000);
  void *early_big = objalloc_alloc(p.get(), 600);
  // This block starts exactly where the 600-byte chunk's resume_at points, while the chunk of 700
  // will record a point 8 bytes further on. The release has to keep the first and drop the second,
  // so equality counts as older.
  void *block = objalloc_alloc(p.get(), 8);
  objalloc_alloc(p.get(), 700);  // made after BLOCK
  objalloc_alloc(p.get(), 8);
  ASSERT_EQ(chunk_count(p.get()), 3u);
  objalloc_free_block(p.get(), block);
  ASSERT_EQ(chunk_count(p.get()), 2u);
  EXPECT_EQ(first_block(head(p.get())), early_big);
  EXPECT_EQ(p->next_free, block);
  // Writing the whole block lets the sanitizer confirm that its chunk was not freed.
  std::memset(early_big, 2, 600);
}

TEST(Objalloc, OverflowingLengthsFail) {
  Pool p = make_pool();
  const std::uint32_t before = p->space_left;
  // SIZE_MAX wraps to 0 when rounded up to 8. SIZE_MAX - 7 is already a multiple of 8, and the
  // last two both round to SIZE_MAX - 15, so these get through the rounding and must be refused
  // later. A failed call leaves the pool as it was.
  for (std::size_t n : {SIZE_MAX, SIZE_MAX - 7, SIZE_MAX - 16, SIZE_MAX - 22}) {
    EXPECT_EQ(objalloc_alloc(p.get(), n), nullptr) << n;
    EXPECT_EQ(_objalloc_alloc(p.get(), n), nullptr) << n;
  }
  EXPECT_EQ(p->space_left, before);
  EXPECT_EQ(chunk_count(p.get()), 1u);
}

// Random allocations and releases: every block still held keeps its
// contents, and the sanitizer sees no access outside a live block.
TEST(Objalloc, RandomReleasesKeepEarlierBlocks) {
  // The fixed seed makes a failing sequence repeatable.
  std::mt19937 rng(12345);
  Pool p = make_pool();
  struct Block {
    unsigned char *at;
    std::size_t size;
    unsigned char fill;
  };
  std::vector<Block> blocks;
  for (int round = 0; round < 3000; ++round) {
    if (!blocks.empty() && rng() % 10 == 0) {
      std::size_t keep = rng() % blocks.size();
      objalloc_free_block(p.get(), blocks[keep].at);
      // Releasing block KEEP also releases the ones after it, so just the entries 0 to KEEP - 1
      // stay valid. With KEEP at 0 the list becomes empty.
      blocks.resize(keep);
      for (const Block &b : blocks)
        for (std::size_t i = 0; i < b.size; ++i) ASSERT_EQ(b.at[i], b.fill);
      continue;
    }
    // About one request in eight is large, 500 to 3499 bytes; the others are 0 to 199. This mixes
    // private and small-object chunks in the list.
    std::size_t size = rng() % 8 == 0 ? 500 + rng() % 3000 : rng() % 200;
    auto *at = static_cast<unsigned char *>(objalloc_alloc(p.get(), size));
    ASSERT_NE(at, nullptr);
    auto fill = static_cast<unsigned char>(rng());
    std::memset(at, fill, size);
    blocks.push_back({at, size, fill});
  }
}

// A pool that keeps growing takes larger small-object chunks, up to the
// largest size; releases into them and into the first chunk still work.
TEST(Objalloc, GrowingPoolTakesLargerChunks) {
  using kel::support::kLargestChunk;
  using kel::support::kStandardChunks;
  Pool p = make_pool();
  objalloc_chunk *first = head(p.get());
  void *b0 = objalloc_alloc(p.get(), 24);
  struct Block {
    unsigned char *at;
    unsigned char fill;
  };
  std::vector<Block> blocks;
  std::vector<std::size_t> capacities;  // space of each new small chunk
  unsigned char *in_large = nullptr;
  while (capacities.size() < kStandardChunks + 30) {
    objalloc_chunk *before = head(p.get());
    auto *at = static_cast<unsigned char *>(objalloc_alloc(p.get(), 296));
    ASSERT_NE(at, nullptr);
    if (head(p.get()) != before) {
      // The 296 bytes of the block just made are already taken off, so they are added back: 3752
      // left means a chunk of 4048.
      capacities.push_back(p->space_left + 296);
      if (capacities.back() == kLargestChunk - kChunkHeaderSize && in_large == nullptr)
        in_large = at;
    }
    const auto fill = static_cast<unsigned char>(blocks.size());
    std::memset(at, fill, 296);
    blocks.push_back({at, fill});
  }
  // The chunk made by objalloc_create is not in the list, hence one entry fewer than
  // kStandardChunks.
  for (std::size_t i = 0; i + 1 < kStandardChunks; ++i) EXPECT_EQ(capacities[i], 4048u) << i;
  for (std::size_t i = 1; i < capacities.size(); ++i) EXPECT_GE(capacities[i], capacities[i - 1]);
  EXPECT_EQ(capacities.back(), kLargestChunk - kChunkHeaderSize);
  ASSERT_NE(in_large, nullptr);

  // Back to the first block of a largest chunk: everything before it stays.
  objalloc_free_block(p.get(), in_large);
  EXPECT_EQ(p->next_free, reinterpret_cast<char *>(in_large));
  EXPECT_EQ(p->space_left, kLargestChunk - kChunkHeaderSize);
  for (const Block &b : blocks) {
    if (b.at == in_large) break;
    for (std::size_t i = 0; i < 296; ++i) ASSERT_EQ(b.at[i], b.fill);
  }
  void *again = objalloc_alloc(p.get(), 8);
  EXPECT_EQ(again, in_large);

  // B0 is the first block of the first chunk, so this release drops every later chunk, whatever
  // its size.
  objalloc_free_block(p.get(), b0);
  EXPECT_EQ(chunk_count(p.get()), 1u);
  EXPECT_EQ(head(p.get()), first);
  EXPECT_EQ(p->space_left, 4048u);
}

// The empty pattern accepts any message; what counts is that the child dies. The second case
// passes an address inside the chunk's memory but before its first block, so a plain range check
// over the chunk would not be enough.
TEST(ObjallocDeathTest, ForeignBlockAborts) {
  EXPECT_DEATH(
      {
        objalloc *p = objalloc_create();
        objalloc_alloc(p, 16);
        static char elsewhere[16];
        objalloc_free_block(p, elsewhere);
      },
      "");
  EXPECT_DEATH(
      {
        objalloc *p = objalloc_create();
        objalloc_free_block(p, p->chunk_list);  // the chunk header is no block
      },
      "");
}

}  // namespace
