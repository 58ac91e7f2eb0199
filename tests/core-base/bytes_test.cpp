// Byte-order accessors, whole-byte fields, the LEB128 readers and the
// bounded reader of input bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "child.h"
#include "core/reader.h"
#include "kel/bytes.h"
#include "kel/target.h"

namespace {

// Checks the fixed-width accessors, whole-byte fields, LEB128 readers and kel_reader against
// literal byte arrays whose values were worked out by hand. One table of LEB128 encodings drives
// both the exported readers and the span readers, so the two are held to the same values and
// lengths on complete input. The tests share no mutable state and can run in any order. The case
// that ends the process runs in a forked child, and its exit status and error text are checked
// from outside.
TEST(ByteOrder, ReadersOfEveryWidth) {
  const uint8_t b[8] = {0xff, 0xfe, 0x01, 0x80, 0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(kel_getb16(b), 0xfffeu);
  EXPECT_EQ(kel_getl16(b), 0xfeffu);
  // The signed readers extend from the top bit of their width: 0xfffe is -2, and the swapped
  // 0xfeff is 65279 - 65536 = -257.
  EXPECT_EQ(kel_getb_signed_16(b), -2);
  EXPECT_EQ(kel_getl_signed_16(b), -257);
  EXPECT_EQ(kel_getb32(b), 0xfffe0180u);
  EXPECT_EQ(kel_getl32(b), 0x8001feffu);
  EXPECT_EQ(kel_getb_signed_32(b), static_cast<int32_t>(0xfffe0180u));
  EXPECT_EQ(kel_getl_signed_32(b), static_cast<int32_t>(0x8001feffu));
  EXPECT_EQ(kel_getb64(b), 0xfffe018012345678u);
  EXPECT_EQ(kel_getl64(b), 0x78563412'8001feffu);
  EXPECT_EQ(kel_getb_signed_64(b), static_cast<int64_t>(0xfffe018012345678u));
  EXPECT_EQ(kel_getl_signed_64(b), 0x785634128001feff);
  // Unaligned access.
  EXPECT_EQ(kel_getb16(b + 1), 0xfe01u);
}

// The value is wider than most of the fields, so a writer must store just the low bytes: 0x7788
// for 16 bits, 0x55667788 for 32. The field starts at offset 1 with a zero byte on either side, so
// a store that spills in either direction is noticed.
TEST(ByteOrder, WritersTruncateToWidth) {
  struct {
    void (*put)(uint64_t, void *);
    uint64_t (*get)(const void *);
    int width;
    uint64_t mask;
  } cases[] = {
      {kel_putb16, kel_getb16, 2, 0xffff},
      {kel_putl16, kel_getl16, 2, 0xffff},
      {kel_putb32, kel_getb32, 4, 0xffffffff},
      {kel_putl32, kel_getl32, 4, 0xffffffff},
      {kel_putb64, kel_getb64, 8, ~0ull},
      {kel_putl64, kel_getl64, 8, ~0ull},
  };
  for (const auto &c : cases) {
    uint8_t buf[10] = {0};
    c.put(0x1122334455667788ull, buf + 1);
    EXPECT_EQ(c.get(buf + 1), 0x1122334455667788ull & c.mask) << c.width;
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1 + c.width], 0);
  }
  uint8_t buf[4];
  kel_putb32(0x01020304, buf);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[3], 4);
}

// Mostly a compile-time check: the assignments build only if the accessors have the signatures of
// the target's function pointers. The slots are filled with mixed byte orders, and the round trip
// at the end shows the big-endian pair is the one reached.
TEST(ByteOrder, AccessorsFitTargetSlots) {
  kel_target t{};
  t.get_16 = kel_getb16;
  t.get_signed_16 = kel_getb_signed_16;
  t.put_16 = kel_putb16;
  t.get_32 = kel_getl32;
  t.get_signed_32 = kel_getl_signed_32;
  t.put_32 = kel_putl32;
  t.get_64 = kel_getl64;
  t.get_signed_64 = kel_getl_signed_64;
  t.put_64 = kel_putl64;
  uint8_t buf[2];
  t.put_16(3, buf);
  EXPECT_EQ(buf[1], 3);
  EXPECT_EQ(t.get_16(buf), 3u);
}

TEST(ByteOrder, Bits) {
  const uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(kel_get_bits(b, 8, true), 1u);
  EXPECT_EQ(kel_get_bits(b, 16, true), 0x0102u);
  EXPECT_EQ(kel_get_bits(b, 16, false), 0x0201u);
  // 24 bits has no accessor of its own among those above, so this exercises the field reader's
  // handling of a plain byte count.
  EXPECT_EQ(kel_get_bits(b, 24, true), 0x010203u);
  EXPECT_EQ(kel_get_bits(b, 64, false), 0x0807060504030201u);
  uint8_t out[8] = {0};
  kel_put_bits(0x0a0b0c, out, 24, true);
  EXPECT_EQ(out[0], 0x0a);
  EXPECT_EQ(out[2], 0x0c);
  // Exactly three bytes may be written; the fourth must keep its zero.
  EXPECT_EQ(out[3], 0);
  kel_put_bits(0x0a0b0c, out, 24, false);
  EXPECT_EQ(out[0], 0x0c);
  EXPECT_EQ(out[2], 0x0a);
}

TEST(ByteOrder, OddBitCountIsAnInternalError) {
  // A count that is not a multiple of 8 ends the process with status 1, which would take the test
  // runner down too, hence the child.
  child_result r = run_in_child([] {
    const uint8_t b[2] = {0, 0};
    kel_get_bits(b, 12, true);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("internal error, aborting at bytes.cpp:"), std::string::npos) << r.err;
}

// ---- LEB128 ----

struct leb_case {
  std::vector<uint8_t> bytes;
  uint64_t unsigned_value;
  int64_t signed_value;
  unsigned length;
};

// Each byte carries 7 bits, lowest group first: e5 8e 26 is 0x65 + (0x0e << 7) + (0x26 << 14) =
// 624485. For the signed value, bit 6 of the last byte is the sign: c0 bb 78 is 1973696 unsigned,
// and less 2^21 it is -123456.
const leb_case kLebCases[] = {
    {{0x00}, 0, 0, 1},
    {{0x7f}, 0x7f, -1, 1},
    {{0x80, 0x7f}, 0x3f80, -128, 2},
    {{0xe5, 0x8e, 0x26}, 624485, 624485, 3},
    {{0xc0, 0xbb, 0x78}, 0x1e1dc0, -123456, 3},
    // Ten bytes: the last group lands at bit 63 and keeps only its lowest bit.
    {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f},
     0x8000000000000000u, INT64_MIN, 10},
    // Groups beyond bit 63 add nothing.
    {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
     ~0ull, -1, 11},
};

TEST(Leb128, ExportedReaders) {
  for (const leb_case &c : kLebCases) {
    unsigned len = 0;
    EXPECT_EQ(read_unsigned_leb128(nullptr, c.bytes.data(), &len), c.unsigned_value);
    EXPECT_EQ(len, c.length);
    EXPECT_EQ(read_signed_leb128(nullptr, c.bytes.data(), &len), c.signed_value);
    EXPECT_EQ(len, c.length);
    const uint8_t *end = c.bytes.data() + c.bytes.size();
    EXPECT_EQ(safe_read_leb128(nullptr, c.bytes.data(), &len, false, end), c.unsigned_value);
    EXPECT_EQ(len, c.length);
    EXPECT_EQ(static_cast<int64_t>(safe_read_leb128(nullptr, c.bytes.data(), &len, true, end)),
              c.signed_value);
  }
}

TEST(Leb128, SafeReaderStopsAtEnd) {
  // Heap copies so that a read past the end is caught.
  std::vector<uint8_t> cont = {0x80, 0x80};
  // A start value no case expects, so a reader that leaves the length unset is caught.
  unsigned len = 99;
  EXPECT_EQ(safe_read_leb128(nullptr, cont.data(), &len, false, cont.data() + 2), 0u);
  EXPECT_EQ(len, 2u);
  // An empty range, and below it a start beyond the end, both give zero with length 0 and read
  // nothing.
  EXPECT_EQ(safe_read_leb128(nullptr, cont.data(), &len, false, cont.data()), 0u);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(safe_read_leb128(nullptr, cont.data() + 2, &len, true, cont.data()), 0u);
  EXPECT_EQ(len, 0u);
  // Sign taken from the last byte read.
  std::vector<uint8_t> neg = {0xc0};
  // The payload of 0xc0 is 0x40, whose bit 6 is set, so the result is -64 even though the
  // continuation bit promises another byte.
  EXPECT_EQ(static_cast<int64_t>(safe_read_leb128(nullptr, neg.data(), &len, true, neg.data() + 1)),
            -64);
}

TEST(Leb128, BoundedSpanReaders) {
  for (const leb_case &c : kLebCases) {
    size_t len = 0;
    EXPECT_EQ(kel_read_uleb128(c.bytes, &len), c.unsigned_value);
    EXPECT_EQ(len, c.length);
    EXPECT_EQ(kel_read_sleb128(c.bytes, &len), c.signed_value);
    EXPECT_EQ(len, c.length);
    // Every truncation is refused.
    std::vector<uint8_t> cut(c.bytes.begin(), c.bytes.end() - 1);
    // Unlike safe_read_leb128, which keeps the partial value, these give value 0 and length 0 on
    // unterminated input, so length 0 marks failure. For the one-byte encodings the cut vector is
    // empty, which covers empty input as well.
    EXPECT_EQ(kel_read_uleb128(cut, &len), 0u);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(kel_read_sleb128(cut, &len), 0);
    EXPECT_EQ(len, 0u);
  }
}

// ---- The bounded reader ----

TEST(Reader, FixedWidthReadsAndStickyFailure) {
  std::vector<uint8_t> data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  kel_reader r(data, kel_endian_big);
  uint8_t a;
  uint16_t b;
  uint32_t c;
  uint64_t d = 123;
  EXPECT_TRUE(r.u8(a));
  EXPECT_EQ(a, 1);
  EXPECT_TRUE(r.u16(b));
  EXPECT_EQ(b, 0x0203);
  // The byte order given here holds for this call only; the u16 further down is big-endian again.
  EXPECT_TRUE(r.u16(b, kel_endian_little));
  EXPECT_EQ(b, 0x0504);
  EXPECT_FALSE(r.u32(c));  // 2 bytes left
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(r.offset(), 5u);  // cursor unchanged
  EXPECT_FALSE(r.ok());
  // A failed read is recorded in ok() but does not block later reads that fit in what is left.
  EXPECT_TRUE(r.u16(b));
  EXPECT_EQ(b, 0x0607);
  EXPECT_TRUE(r.at_end());
  EXPECT_FALSE(r.u64(d));
  EXPECT_EQ(d, 0u);
  EXPECT_FALSE(r.u8(a));
}

TEST(Reader, WidthsAndSignExtension) {
  std::vector<uint8_t> data = {0xfe, 0xff, 0xff, 0xff, 0x80};
  kel_reader r(data, kel_endian_little);
  int64_t s;
  uint64_t u;
  EXPECT_TRUE(r.sint(4, s));
  EXPECT_EQ(s, -2);
  EXPECT_TRUE(r.sint(1, s));
  EXPECT_EQ(s, -128);
  EXPECT_FALSE(r.uint(1, u));
  // Reads by absolute offset work although the cursor already stands at the end.
  EXPECT_TRUE(r.uint_at(0, 2, u));
  EXPECT_EQ(u, 0xfffeu);
  EXPECT_FALSE(r.uint_at(0, 3, u));  // no such width
}

TEST(Reader, RangesAndStrings) {
  const char text[] = "ab\0cd";  // "cd" has no NUL inside the span
  std::vector<uint8_t> data(text, text + 5);
  kel_reader r(data);
  const char *s;
  size_t len;
  EXPECT_TRUE(r.cstr(s, &len));
  EXPECT_STREQ(s, "ab");
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(r.offset(), 3u);
  EXPECT_FALSE(r.cstr(s));
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(r.offset(), 3u);
  EXPECT_EQ(r.cstr_at(5), nullptr);
  EXPECT_EQ(r.cstr_at(UINT64_MAX), nullptr);
  EXPECT_STREQ(r.cstr_at(1), "b");

  std::span<const uint8_t> sub;
  EXPECT_TRUE(r.span_at(1, 4, sub));
  EXPECT_EQ(sub.size(), 4u);
  EXPECT_FALSE(r.span_at(2, 4, sub));
  // UINT64_MAX + 2 wraps to 1, which would pass a plain comparison of the sum with the size.
  EXPECT_FALSE(r.span_at(UINT64_MAX, 2, sub));  // offset + size wraps
  EXPECT_FALSE(r.span_at(1, UINT64_MAX, sub));
  kel_reader inner;
  // The sub-reader takes the next 2 bytes, and the outer cursor moves past them from 3 to 5, the
  // end.
  EXPECT_TRUE(r.sub(2, inner));
  EXPECT_EQ(inner.size(), 2u);
  EXPECT_EQ(r.offset(), 5u);
  EXPECT_FALSE(r.sub(1, inner));
  EXPECT_FALSE(r.skip(1));
  EXPECT_TRUE(r.seek(0));
  EXPECT_FALSE(r.seek(6));
  EXPECT_FALSE(kel_range_ok(UINT64_MAX, 1, 10));
  // An empty range exactly at the end is valid.
  EXPECT_TRUE(kel_range_ok(10, 0, 10));
}

TEST(Reader, LebAtCursor) {
  std::vector<uint8_t> data = {0xe5, 0x8e, 0x26, 0x7f, 0x80, 0x80};
  kel_reader r(data);
  uint64_t u;
  int64_t s;
  EXPECT_TRUE(r.uleb(u));
  EXPECT_EQ(u, 624485u);
  EXPECT_TRUE(r.sleb(s));
  EXPECT_EQ(s, -1);
  EXPECT_FALSE(r.uleb(u));  // unterminated
  EXPECT_EQ(r.offset(), 4u);
  // The last group is 0x10 << 28 = 2^32, one more than 32 bits hold, so the read is refused and
  // the cursor stays put.
  std::vector<uint8_t> big = {0x80, 0x80, 0x80, 0x80, 0x10};
  kel_reader r2(big);
  uint32_t v32;
  EXPECT_FALSE(r2.uleb32(v32));
  EXPECT_EQ(r2.offset(), 0u);
}

}  // namespace
