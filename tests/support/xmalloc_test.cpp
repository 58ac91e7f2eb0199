// The fail-stop allocators, the exit hook and error texts.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kel/support.h"

// Let the sanitizer's allocator report exhaustion as a null result, as the
// C library does, so that the exhaustion paths can be taken.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEL_TEST_ASAN 1
#endif
#endif

TEST(Xmalloc, ZeroSizesGiveOneByte) {
  void *a = xmalloc(0);
  void *b = xcalloc(0, 16);
  void *c = xcalloc(16, 0);
  void *d = xrealloc(nullptr, 10);
  void *e = xrealloc(xmalloc(8), 0);
  ASSERT_TRUE(a && b && c && d && e);
  static_cast<char *>(a)[0] = 1;
  EXPECT_EQ(static_cast<char *>(b)[0], 0);
#ifdef KEL_TEST_ASAN
  // The sanitizer's allocator knows the exact size asked for.
  EXPECT_EQ(malloc_usable_size(a), 1u);
  EXPECT_EQ(malloc_usable_size(b), 1u);
  EXPECT_EQ(malloc_usable_size(c), 1u);
  EXPECT_EQ(malloc_usable_size(d), 10u);
  EXPECT_EQ(malloc_usable_size(e), 1u);
#endif
  for (void *p : {a, b, c, d, e}) std::free(p);

  char *s = xstrdup("text");
  EXPECT_STREQ(s, "text");
  s = static_cast<char *>(xrealloc(s, 100));
  EXPECT_STREQ(s, "text");
  std::free(s);
}

TEST(Xmalloc, ErrorTexts) {
  EXPECT_STREQ(xstrerror(ENOENT), std::strerror(ENOENT));
  EXPECT_STREQ(xstrerror(123456), "undocumented error #123456");
  EXPECT_STREQ(xstrerror(-7), "undocumented error #-7");
  EXPECT_STREQ(xstrerror(INT32_MIN), "undocumented error #-2147483648");
}

constexpr std::size_t kHuge = SIZE_MAX / 4;

// The message, and the exit status 1 after the cleanup hook ran.  (The
// sanitizer's allocator may print a warning line of its own first.)
TEST(XmallocDeathTest, ExhaustionReportsAndExits) {
  const std::string huge = std::to_string(kHuge);
  EXPECT_EXIT(xmalloc(kHuge), ::testing::ExitedWithCode(1),
              "(^|\n)\nout of memory allocating " + huge + " bytes after a total of [0-9]+ bytes\n");
  EXPECT_EXIT(xrealloc(xmalloc(4), kHuge), ::testing::ExitedWithCode(1),
              "(^|\n)\nout of memory allocating " + huge + " bytes");
  EXPECT_EXIT(xcalloc(kHuge / 2, 2), ::testing::ExitedWithCode(1),
              "out of memory allocating " + std::to_string(kHuge / 2 * 2) + " bytes");
  EXPECT_EXIT(
      {
        xmalloc_set_program_name("prog");
        _xexit_cleanup = [](int status) { std::fprintf(stderr, "cleanup %d\n", status); };
        xmalloc(kHuge);
      },
      ::testing::ExitedWithCode(1), "(^|\n)\nprog: out of memory allocating " + huge + " bytes.*\ncleanup 1\n");
  // htab_create allocates fail-stop.
  EXPECT_EXIT(htab_create(4294967291ul, htab_hash_pointer, htab_eq_pointer, nullptr),
              ::testing::ExitedWithCode(1), "out of memory allocating");
}

TEST(XmallocDeathTest, XexitRunsCleanupWithStatus) {
  EXPECT_EXIT(
      {
        _xexit_cleanup = [](int status) { std::fprintf(stderr, "cleanup %d\n", status); };
        xexit(3);
      },
      ::testing::ExitedWithCode(3), "^cleanup 3\n$");
  EXPECT_EXIT(xexit(4), ::testing::ExitedWithCode(4), "^$");
}

TEST(Htab, TryCreateReturnsNullWhenMemoryRunsOut) {
  EXPECT_EQ(htab_try_create(4294967291ul, htab_hash_pointer, htab_eq_pointer, nullptr), nullptr);
}

}  // namespace
