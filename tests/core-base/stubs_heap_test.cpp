// Constant stubs (exported and typed), heap allocation, the generic
// section-contents reader and writer, and the small helpers.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "child.h"
#include "core/stubs.h"
#include "kel/bytes.h"
#include "kel/error.h"
#include "kel/io.h"
#include "kel/target.h"

namespace {

// Runs F and returns the error it recorded (none when it recorded nothing).
template <class F>
kel_error error_of(F f) {
  // Clearing the error first keeps a code left by an earlier check from being taken for one that F
  // recorded.
  kel_set_error(kel_error_none);
  f();
  return kel_get_error();
}

// The value checks sit inside the lambdas, so one statement covers both the result of a stub and
// the error it leaves. Calls expected to leave no error share a lambda, since one stray error
// among them would still show.
TEST(Stubs, ExportedResultsAndErrors) {
  kel obj{};
  EXPECT_EQ(error_of([&] { EXPECT_FALSE(kel_false(&obj)); }), kel_error_invalid_operation);
  EXPECT_EQ(error_of([&] { EXPECT_TRUE(kel_true(&obj)); }), kel_error_none);
  EXPECT_EQ(error_of([&] { EXPECT_EQ(kel_nullvoidptr(&obj), nullptr); }),
            kel_error_invalid_operation);
  EXPECT_EQ(error_of([&] {
              EXPECT_EQ(kel_0(&obj), 0);
              EXPECT_EQ(kel_0u(&obj), 0u);
              EXPECT_EQ(kel_0l(&obj), 0l);
              kel_void(&obj);
            }),
            kel_error_none);
  EXPECT_EQ(error_of([&] { EXPECT_EQ(_kel_n1(&obj), -1); }), kel_error_invalid_operation);
  EXPECT_EQ(error_of([&] { EXPECT_EQ(_kel_dummy_target(&obj), nullptr); }),
            kel_error_wrong_format);
  EXPECT_EQ(error_of([&] {
              EXPECT_EQ(_kel_nocore_core_file_failing_command(&obj), nullptr);
            }),
            kel_error_invalid_operation);
  EXPECT_EQ(error_of([&] { EXPECT_EQ(_kel_nocore_core_file_pid(&obj), 0); }),
            kel_error_invalid_operation);
  EXPECT_EQ(error_of([&] {
              EXPECT_FALSE(_kel_nocore_core_file_matches_executable_p(&obj, &obj));
            }),
            kel_error_invalid_operation);
  EXPECT_EQ(error_of([&] {
              EXPECT_TRUE(_kel_generic_init_private_section_data(&obj, nullptr, &obj,
                                                                 nullptr, nullptr));
            }),
            kel_error_none);
}

// The bound of 8 is room for one 8-byte pointer, which is the null terminator that the
// canonicalize stub stores even when there are no relocs.
TEST(Stubs, NoRelocs) {
  kel_reloc_entry dummy{};
  // The slot starts out non-null, so the null found later must have been stored by the call.
  kel_reloc_entry *relocs[1] = {&dummy};
  EXPECT_EQ(_kel_norelocs_get_reloc_upper_bound(nullptr, nullptr), 8);
  EXPECT_EQ(_kel_norelocs_canonicalize_reloc(nullptr, nullptr, relocs, nullptr), 0);
  EXPECT_EQ(relocs[0], nullptr);
}

// Typed stubs sit in slots of their own type and behave like the exported
// stubs; they are usable in a constant-initialised vector.
constinit const kel_target kStubVector = [] {
  // This lambda is evaluated at compile time because of constinit, so each stub address has to be
  // a constant expression. Slots not assigned here stay null from the value initialisation and
  // must not be called.
  kel_target t{};
  t.close_and_cleanup = kel_stub<kel_target_close_and_cleanup_fn>::true_;
  t.new_section_hook = kel_stub<kel_target_new_section_hook_fn>::false_;
  t.core_file_failing_command = kel_stub<kel_target_core_file_failing_command_fn>::nullptr_;
  t.core_file_pid = kel_stub<kel_target_core_file_pid_fn>::zero;
  t.canonicalize_symtab = kel_stub<kel_target_canonicalize_symtab_fn>::n1;
  t.print_symbol = kel_stub<kel_target_print_symbol_fn>::void_;
  t.get_symtab_upper_bound = kel_stub<kel_target_get_symtab_upper_bound_fn>::zero;
  // The slot returns a pointer, so the false stub has to yield a null pointer here; the test below
  // compares it with nullptr.
  t.read_ar_hdr = kel_stub<kel_target_read_ar_hdr_fn>::false_;
  return t;
}();

TEST(Stubs, TypedSlotStubs) {
  const kel_target &t = kStubVector;
  kel obj{};
  kel_section sec{};
  EXPECT_EQ(error_of([&] { EXPECT_TRUE(t.close_and_cleanup(&obj)); }), kel_error_none);
  EXPECT_EQ(error_of([&] { EXPECT_FALSE(t.new_section_hook(&obj, &sec)); }),
            kel_error_invalid_operation);
  EXPECT_EQ(error_of([&] { EXPECT_EQ(t.core_file_failing_command(&obj), nullptr); }),
            kel_error_invalid_operation);
  EXPECT_EQ(error_of([&] {
              EXPECT_EQ(t.core_file_pid(&obj), 0);
              EXPECT_EQ(t.get_symtab_upper_bound(&obj), 0);
              t.print_symbol(&obj, nullptr, nullptr, kel_print_symbol_all);
            }),
            kel_error_none);
  EXPECT_EQ(error_of([&] { EXPECT_EQ(t.canonicalize_symtab(&obj, nullptr), -1); }),
            kel_error_invalid_operation);
  EXPECT_EQ(error_of([&] { EXPECT_EQ(t.read_ar_hdr(&obj), nullptr); }),
            kel_error_invalid_operation);
}

// ---- Heap ----

TEST(Heap, SizesAndErrors) {
  // An allocation of zero bytes may give null or a real block. Passing the result straight to free
  // accepts both, so only the absence of an error is checked.
  EXPECT_EQ(error_of([] { std::free(kel_malloc(0)); }), kel_error_none);
  EXPECT_EQ(error_of([] { std::free(kel_malloc2(0, 12345)); }), kel_error_none);
  EXPECT_EQ(error_of([] { EXPECT_EQ(kel_malloc(~0ull), nullptr); }), kel_error_no_memory);
  // The product 2^33 * 2^32 is 2^65, which wraps to 0 in 64 bits. Without an overflow check this
  // would pass as a request for no bytes.
  EXPECT_EQ(error_of([] { EXPECT_EQ(kel_malloc2(1ull << 33, 1ull << 32), nullptr); }),
            kel_error_no_memory);
  EXPECT_EQ(error_of([] { EXPECT_EQ(kel_zmalloc2(~0ull, 2), nullptr); }), kel_error_no_memory);
  // Both below 2^32: no overflow possible.
  EXPECT_EQ(error_of([] {
              void *p = kel_malloc2(0xffffffffu, 0);
              std::free(p);
            }),
            kel_error_none);
}

TEST(Heap, ZeroedAndResized) {
  auto *p = static_cast<uint8_t *>(kel_zmalloc2(16, 4));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
  p[0] = 7;
  // The block grows from 16 * 4 = 64 to 32 * 4 = 128 bytes and may move, so the old pointer is
  // replaced at once and the marker byte shows that the contents came along.
  p = static_cast<uint8_t *>(kel_realloc2(p, 32, 4));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 7);
  // A failed resize keeps the block...
  EXPECT_EQ(error_of([&] { EXPECT_EQ(kel_realloc(p, 1ull << 63), nullptr); }),
            kel_error_no_memory);
  EXPECT_EQ(p[0], 7);
  // Here the product 2^80 overflows. The result is not assigned to p, because the old block is
  // still owned by the test and is needed for the next call.
  EXPECT_EQ(kel_realloc2(p, 1ull << 40, 1ull << 40), nullptr);
  // ...except with kel_realloc_or_free, which releases it (the leak checker
  // would report it otherwise).
  EXPECT_EQ(kel_realloc_or_free(p, 1ull << 63), nullptr);
  // With a null block, resizing acts as a fresh allocation.
  void *q = kel_realloc(nullptr, 10);
  ASSERT_NE(q, nullptr);
  std::free(q);
}

// ---- Helpers ----

TEST(Helpers, Log2) {
  // The expected values are logarithms rounded up: 5 gives 3 because 2^3 = 8 is the first power
  // not below it. Zero is defined as 0, and anything above 2^63 gives 64, which is too large to
  // use as a shift of a 64-bit value.
  const struct {
    uint64_t x;
    unsigned expected;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {5, 3}, {8, 3}, {9, 4},
               {1ull << 63, 63}, {(1ull << 63) + 1, 64}, {~0ull, 64}};
  for (const auto &c : cases) EXPECT_EQ(kel_log2(c.x), c.expected) << c.x;
}

TEST(Helpers, EndianMatch) {
  kel_target big{}, little{}, unknown{};
  big.data_byte_order = kel_endian_big;
  little.data_byte_order = kel_endian_little;
  unknown.data_byte_order = kel_endian_unknown;
  // These are static so that the lambdas given to run_in_child can name them without a capture.
  static kel in{}, out{};
  in.filename = const_cast<char *>("in.o");
  in.target = &big;
  out.target = &unknown;
  EXPECT_TRUE(_kel_generic_verify_endian_match(&in, &out));
  out.target = &big;
  EXPECT_TRUE(_kel_generic_verify_endian_match(&in, &out));
  out.target = &little;
  // The marker line is printed only if the call returned false and also set the wrong-format
  // error, so a single comparison of the error output covers message, result and error code.
  child_result r = run_in_child([] {
    kel_set_error(kel_error_none);
    if (!_kel_generic_verify_endian_match(&in, &out) &&
        kel_get_error() == kel_error_wrong_format)
      std::fputs("failed\n", stderr);
  });
  EXPECT_EQ(r.err, "KEL: in.o: compiled for a big endian system and target is little endian\n"
                   "failed\n");
  // Only the targets change places. The message still names in.o, while the two byte orders in it
  // swap roles.
  std::swap(in.target, out.target);
  r = run_in_child([] { _kel_generic_verify_endian_match(&in, &out); });
  EXPECT_EQ(r.err, "KEL: in.o: compiled for a little endian system and target is big endian\n");
}

TEST(Helpers, DeprecatedReportedOnce) {
  child_result r = run_in_child([] {
    static const char fn[] = "old_fn";
    warn_deprecated("old_fn", "a.cpp", 3, fn);
    warn_deprecated("old_fn", "a.cpp", 3, fn);
    // With neither file nor function given, the message drops its "at ... line ... in" part. The
    // repeat must again print nothing.
    warn_deprecated("thing", nullptr, 0, nullptr);
    warn_deprecated("thing", nullptr, 0, nullptr);
  });
  EXPECT_EQ(r.err, "Deprecated old_fn called at a.cpp line 3 in old_fn\n"
                   "Deprecated thing called\n");
}

// ---- Generic section contents over a stream of the test's own ----

struct mem_stream {
  std::vector<uint8_t> bytes;
  // One cursor serves reading, writing, telling and seeking. It may stand past the end of the
  // bytes: a read there returns 0, and a write first extends the vector.
  int64_t pos = 0;
};

mem_stream *stream_of(kel *obj) { return static_cast<mem_stream *>(obj->stream); }

// The callbacks are matched to the members of kel_iovec by position, so their order here must
// follow that struct.
const kel_iovec kTestIovec = {
    [](kel *obj, void *buf, int64_t n) -> int64_t {
      mem_stream *s = stream_of(obj);
      const int64_t size = static_cast<int64_t>(s->bytes.size());
      // A read is cut at the end of the data: with 10 bytes and the cursor at 8, asking for 4
      // gives 2. The first branch keeps the count from going negative when the cursor is past the
      // end.
      const int64_t got = s->pos >= size ? 0 : std::min(n, size - s->pos);
      if (got > 0) std::memcpy(buf, s->bytes.data() + s->pos, static_cast<size_t>(got));
      s->pos += got;
      return got;
    },
    [](kel *obj, const void *buf, int64_t n) -> int64_t {
      mem_stream *s = stream_of(obj);
      // Growing the vector fills any gap before the cursor with zeros, which the write test below
      // relies on.
      if (s->bytes.size() < static_cast<size_t>(s->pos + n)) s->bytes.resize(s->pos + n);
      std::memcpy(s->bytes.data() + s->pos, buf, static_cast<size_t>(n));
      s->pos += n;
      return n;
    },
    [](kel *obj) -> int64_t { return stream_of(obj)->pos; },
    [](kel *obj, int64_t off, int) -> int {
      // The last argument is ignored and the offset is taken as absolute, counted from the start
      // of the bytes.
      stream_of(obj)->pos = off;
      return 0;
    },
    [](kel *) -> int { return 0; },
    [](kel *) -> int { return 0; },
    [](kel *, struct stat *) -> int { return -1; },
    nullptr,
};

// The object's stream pointer refers to the member beside it, so a copy would still point into the
// original. Use instances in place and do not copy them.
struct stream_object {
  mem_stream stream;
  kel obj{};
  stream_object() {
    obj.filename = const_cast<char *>("mem.o");
    obj.stream = &stream;
    obj.iovec = &kTestIovec;
    obj.direction = kel_dir_both;
  }
};

TEST(SectionContents, ReadsWithinTheSection) {
  stream_object stream_obj;
  stream_obj.stream.bytes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  kel_section sec{};
  sec.name = ".data";
  sec.owner = &stream_obj.obj;
  sec.file_offset = 4;
  sec.size = 4;
  uint8_t buf[4] = {0};
  // Offset 1 in a section that starts at file offset 4 reads file bytes 5, 6 and 7.
  EXPECT_TRUE(_kel_generic_get_section_contents(&stream_obj.obj, &sec, buf, 1, 3));
  EXPECT_EQ(buf[0], 5);
  EXPECT_EQ(buf[2], 7);
  // A count of zero succeeds even with a null buffer and an offset of 100, far outside the
  // four-byte section.
  EXPECT_TRUE(_kel_generic_get_section_contents(&stream_obj.obj, &sec, nullptr, 100, 0));

  // The section has 4 bytes. The first pair ends at 5 and the second starts at the end. In the
  // last two the sum of offset and count overflows: 1 + (2^64 - 1) wraps to 0, which a plain
  // comparison with the size would let through.
  const struct {
    int64_t offset;
    uint64_t count;
  } bad[] = {{1, 4}, {4, 1}, {-1, 1}, {1, ~0ull}, {INT64_MAX, 2}};
  for (const auto &b : bad) {
    EXPECT_EQ(error_of([&] {
                EXPECT_FALSE(_kel_generic_get_section_contents(&stream_obj.obj, &sec, buf,
                                                               b.offset, b.count));
              }),
              kel_error_invalid_operation)
        << b.offset << " " << b.count;
  }
  // The raw size rules when reading.
  sec.raw_size = 6;
  // With a raw size of 6 the readable range covers file bytes 4 to 9, beyond the size of 4, so the
  // last byte is 9.
  uint8_t six[6];
  EXPECT_TRUE(_kel_generic_get_section_contents(&stream_obj.obj, &sec, six, 0, 6));
  EXPECT_EQ(six[5], 9);
}

TEST(SectionContents, CompressedSectionIsRefused) {
  static stream_object stream_obj;
  static kel_section sec{};
  sec.name = ".debug_info";
  sec.size = 4;
  sec.compression_state = 1;
  child_result r = run_in_child([] {
    uint8_t buf[4];
    if (!_kel_generic_get_section_contents(&stream_obj.obj, &sec, buf, 0, 4) &&
        kel_get_error() == kel_error_invalid_operation)
      std::fputs("refused\n", stderr);
  });
  EXPECT_EQ(r.err, "KEL: mem.o: unable to get decompressed section .debug_info\nrefused\n");
}

TEST(SectionContents, WritesAndBigEndianInt) {
  stream_object stream_obj;
  kel_section sec{};
  sec.file_offset = 2;
  const uint8_t data[3] = {0xa, 0xb, 0xc};
  // The write lands at file offset 2 + 1 = 3, and bytes 0 to 2 of the empty stream become zeros.
  EXPECT_TRUE(_kel_generic_set_section_contents(&stream_obj.obj, &sec, data, 1, 3));
  EXPECT_EQ(stream_obj.stream.bytes, (std::vector<uint8_t>{0, 0, 0, 0xa, 0xb, 0xc}));
  // No seek comes before this call: the integer goes where the previous write left the cursor, at
  // 6, most significant byte first.
  EXPECT_TRUE(kel_write_bigendian_4byte_int(&stream_obj.obj, 0x01020304));
  EXPECT_EQ(stream_obj.stream.bytes,
            (std::vector<uint8_t>{0, 0, 0, 0xa, 0xb, 0xc, 1, 2, 3, 4}));
}

TEST(SectionContents, WindowsAreAnInternalError) {
  child_result r = run_in_child([] {
    // This runs in a child because the call is expected to end the process, leaving exit status 1.
    _kel_generic_get_section_contents_in_window(nullptr, nullptr, nullptr, 0, 0);
  });
  EXPECT_EQ(r.status, 1);
}

}  // namespace
