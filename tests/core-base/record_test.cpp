// The record accessor over the two byte orders: a field written with put
// reads back with get, lies in the file in the target's header order, and
// sign-extends with get_signed; the direct path of little-endian targets
// and the accessor path of big-endian ones give the same values.

#include <gtest/gtest.h>

#include <cstring>

#include "core/record.h"
#include "kel.h"
#include "kel/targets.h"

namespace {

struct record {
  uint8_t b1[1];
  uint8_t b2[2];
  uint8_t b4[4];
  uint8_t b8[8];
};

struct order_case {
  const char *name;
  const kel_target *target;
  bool big;
};

const order_case kOrders[] = {
    {"little", &elf64_le_vec, false},
    {"big", &elf64_be_vec, true},
};

template <std::size_t N>
bool laid_out(const uint8_t (&f)[N], uint64_t v, bool big) {
  for (std::size_t i = 0; i < N; ++i) {
    const std::size_t shift = 8 * (big ? N - 1 - i : i);
    if (f[i] != static_cast<uint8_t>(v >> shift)) return false;
  }
  return true;
}

TEST(RecordIo, FieldsRoundTripInTheHeaderOrder) {
  for (const order_case &c : kOrders) {
    SCOPED_TRACE(c.name);
    const kel_record_io io(c.target);
    record r;
    std::memset(&r, 0, sizeof r);
    io.put(0xa5, r.b1);
    io.put(0x1234f, r.b2);  // the high bits are cut
    io.put(0x89abcdefu, r.b4);
    io.put(0x0123456789abcdefull, r.b8);
    EXPECT_EQ(io.get(r.b1), 0xa5u);
    EXPECT_EQ(io.get(r.b2), 0x234fu);
    EXPECT_EQ(io.get(r.b4), 0x89abcdefu);
    EXPECT_EQ(io.get(r.b8), 0x0123456789abcdefull);
    EXPECT_TRUE(laid_out(r.b2, 0x234f, c.big));
    EXPECT_TRUE(laid_out(r.b4, 0x89abcdefu, c.big));
    EXPECT_TRUE(laid_out(r.b8, 0x0123456789abcdefull, c.big));

    io.put(0xfffe, r.b2);
    EXPECT_EQ(io.get_signed(r.b2), -2);
    EXPECT_EQ(io.get_signed(r.b4), static_cast<int32_t>(0x89abcdefu));
    EXPECT_EQ(io.get_addr(r.b4, true), 0xffffffff89abcdefull);
    EXPECT_EQ(io.get_addr(r.b4, false), 0x89abcdefull);
    io.put(~uint64_t{0}, r.b8);
    EXPECT_EQ(io.get_signed(r.b8), -1);

    uint8_t word[4];
    io.put32(0x11223344u, word);
    EXPECT_EQ(io.get32(word), 0x11223344u);
    EXPECT_EQ(word[0], c.big ? 0x11 : 0x44);
  }
}

}  // namespace
