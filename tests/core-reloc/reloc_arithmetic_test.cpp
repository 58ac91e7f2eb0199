// The relocation arithmetic, driven by one table of synthetic howtos: every
// size code, source and destination masks, shifts, each overflow check,
// PC-relative places, in-place and not-in-place howtos, relocatable and
// final application, the range check and the special-handler protocol.
//
// Geometry shared by every case: the input section ".text" holds 16 bytes
// (a heap buffer of exactly that size, so any stray access is caught) and is
// placed at output address 0x1000 + 0x40; a defined symbol lies in ".data",
// placed at 0x2000 + 0x10.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kel/arch.h"
#include "kel/reloc.h"
#include "kel/section.h"
#include "kel/target.h"
#include "tests/common/param-name.h"

namespace {

// ---- A minimal target: data accessors of either byte order ----

uint64_t le_get(const void *p, unsigned n) {
  // The loop counts down, so the byte at the highest address is shifted in first and b[0] ends up
  // lowest: the bytes 34 12 read as 0x1234. Testing i-- > 0 lets an unsigned index reach 0 without
  // wrapping inside the body. Bits above n bytes stay zero.
  const auto *b = static_cast<const uint8_t *>(p);
  uint64_t v = 0;
  for (unsigned i = n; i-- > 0;) v = (v << 8) | b[i];
  return v;
}
void le_put(uint64_t v, void *p, unsigned n) {
  auto *b = static_cast<uint8_t *>(p);
  // Writes the low byte first and drops whatever of v lies above n bytes: 0x12345 put into two
  // bytes is stored as 45 23. The rows with values wider than their field depend on this
  // truncation for their expected contents.
  for (unsigned i = 0; i < n; ++i, v >>= 8) b[i] = static_cast<uint8_t>(v);
}
uint64_t be_get(const void *p, unsigned n) {
  const auto *b = static_cast<const uint8_t *>(p);
  uint64_t v = 0;
  // The mirror of le_get: b[0] is shifted in first and so becomes the most significant byte,
  // making 12 34 read as 0x1234.
  for (unsigned i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}
void be_put(uint64_t v, void *p, unsigned n) {
  auto *b = static_cast<uint8_t *>(p);
  // Starts at the last byte, because v gives up its low byte first. As in le_put, bits above n
  // bytes are lost.
  for (unsigned i = n; i-- > 0; v >>= 8) b[i] = static_cast<uint8_t>(v);
}

// Sign-extends an N-byte value that has no bits set above those N bytes, which holds for what the
// getters return. Flipping the sign bit and then subtracting it borrows through the upper bits
// just when it was set: for N = 2, 0xffff becomes 0x7fff, and minus 0x8000 that is -1, while
// 0x7fff becomes 0xffff and comes back as 0x7fff.
template <unsigned N>
int64_t sext(uint64_t v) {
  if constexpr (N == 8) return static_cast<int64_t>(v);
  uint64_t sign = uint64_t{1} << (N * 8 - 1);
  return static_cast<int64_t>((v ^ sign) - sign);
}

// Binds the byte order at compile time, so that each accessor is a plain static function whose
// address can be stored in a target's slot. The unsigned getters zero-extend; the signed ones read
// through them and then extend the sign.
template <bool Big>
struct Accessors {
  static uint64_t get16(const void *p) { return Big ? be_get(p, 2) : le_get(p, 2); }
  static uint64_t get32(const void *p) { return Big ? be_get(p, 4) : le_get(p, 4); }
  static uint64_t get64(const void *p) { return Big ? be_get(p, 8) : le_get(p, 8); }
  static int64_t sget16(const void *p) { return sext<2>(get16(p)); }
  static int64_t sget32(const void *p) { return sext<4>(get32(p)); }
  static int64_t sget64(const void *p) { return sext<8>(get64(p)); }
  static void put16(uint64_t v, void *p) { Big ? be_put(v, p, 2) : le_put(v, p, 2); }
  static void put32(uint64_t v, void *p) { Big ? be_put(v, p, 4) : le_put(v, p, 4); }
  static void put64(uint64_t v, void *p) { Big ? be_put(v, p, 8) : le_put(v, p, 8); }
};

// Knows the single code 2 and answers null for the rest, which lets RelocLookup see both a hit and
// a miss come back through the target.
const kel_reloc_howto *lookup_by_code(kel *, kel_reloc_code code) {
  return code == 2 ? &_kel_reloc_howto_vrt32 : nullptr;
}
// The comparison is exact and case-sensitive. The VRT32 howto can be reached by code but not by
// name here, so a name lookup for it must fail.
const kel_reloc_howto *lookup_by_name(kel *, const char *name) {
  return std::strcmp(name, "unused") == 0 ? &_kel_reloc_howto_unused : nullptr;
}

// Builds a target in which headers and section data share one byte order and one set of accessors.
// The object starts value-initialized, so whatever is not assigned here keeps its initial value;
// code under test that needs another slot requires it to be filled in here first.
template <bool Big>
kel_target make_target(const char *name, kel_flavour flavour) {
  kel_target t{};
  t.name = name;
  t.flavour = flavour;
  t.data_byte_order = Big ? kel_endian_big : kel_endian_little;
  t.header_byte_order = t.data_byte_order;
  using A = Accessors<Big>;
  t.get_64 = A::get64;
  t.get_signed_64 = A::sget64;
  t.put_64 = A::put64;
  t.get_32 = A::get32;
  t.get_signed_32 = A::sget32;
  t.put_32 = A::put32;
  t.get_16 = A::get16;
  t.get_signed_16 = A::sget16;
  t.put_16 = A::put16;
  t.header_get_64 = A::get64;
  t.header_get_signed_64 = A::sget64;
  t.header_put_64 = A::put64;
  t.header_get_32 = A::get32;
  t.header_get_signed_32 = A::sget32;
  t.header_put_32 = A::put32;
  t.header_get_16 = A::get16;
  t.header_get_signed_16 = A::sget16;
  t.header_put_16 = A::put16;
  t.reloc_type_lookup = lookup_by_code;
  t.reloc_name_lookup = lookup_by_name;
  return t;
}

const kel_target kElfLittle = make_target<false>("test-elf-little", kel_flavour_elf);
const kel_target kElfBig = make_target<true>("test-elf-big", kel_flavour_elf);
// Differs from kElfLittle in name and flavour alone, so the flavour explains any difference in
// results. The two in-place relocatable rows show it: with symbol value 8 and addend 2, ELF adds
// 0x201a to the field and leaves 0x201a in the entry, while COFF adds 0x2018 and leaves 0.
const kel_target kCoff = make_target<false>("test-coff-little", kel_flavour_coff);

// Word and address get the same width. The address width matters to the overflow check: 0x80000000
// overflows a signed 32-bit field with 64 address bits but fits with 32.
kel_arch_info make_arch(int bits_per_address) {
  kel_arch_info a{};
  a.bits_per_word = bits_per_address;
  a.bits_per_address = bits_per_address;
  a.bits_per_byte = 8;
  a.arch = kel_arch_unknown;
  a.arch_name = "test";
  a.printable_name = "test";
  return a;
}
const kel_arch_info kArch64 = make_arch(64);
const kel_arch_info kArch32 = make_arch(32);
const kel_arch_info kArch16 = make_arch(16);

// ---- The case table ----

enum class Api {
  PerformFinal,       // kel_perform_relocation, no output object
  PerformRelocatable, // kel_perform_relocation with an output object
  Install,            // kel_install_relocation
  RelocateContents,   // _kel_relocate_contents with VALUE
  FinalLinkRelocate,  // _kel_final_link_relocate with VALUE and ADDEND
  Clear,              // _kel_clear_contents
};
// Chooses the section the symbol is put in, and for WeakUndefined also the weak flag, which is all
// that separates it from Undefined.
enum class Sym { Defined, Undefined, WeakUndefined, Common, Absolute };
enum class Tgt { ElfLittle, ElfBig, Coff };
// None leaves the howto without a special handler, so the generic arithmetic runs directly.
enum class Handler { None, Continue, Dangerous };

// The sums behind the table's expected values: the input section starts at 0x1040 and a defined
// symbol is based at 0x2010. A defined symbol with value 8 and addend 3 therefore gives 0x2010 + 8
// + 3 = 0x201b.
constexpr uint64_t kTextOutVma = 0x1000, kTextOutOffset = 0x40;
constexpr uint64_t kDataOutVma = 0x2000, kDataOutOffset = 0x10;
constexpr uint64_t kAll = ~uint64_t{0};

// Builds a howto by position, so the initializer must follow the member order of kel_reloc_howto,
// which differs from the parameter order here. The shifts act one after the other: with rshift 2
// and bitpos 8, the value 0x40 becomes 0x10, then 0x1000, and under the mask 0x00ffff00 it turns
// 0xaa0000bb into 0xaa0010bb. The handler is left null and is set later on a copy.
constexpr kel_reloc_howto H(int size, unsigned bits, kel_overflow_check check,
                            uint64_t src, uint64_t dst, unsigned rshift = 0,
                            unsigned bitpos = 0, bool pcrel = false,
                            bool pcoff = false, bool inplace = false) {
  return kel_reloc_howto{1,     rshift,  size,   bits,    pcrel, bitpos, check,
                         nullptr, "test", inplace, src,   dst,    pcoff};
}
// A whole 32-bit field with source mask 0: the old contents add nothing to the value, and all four
// bytes are replaced. Rows using it vary the overflow check without the old field playing a part.
constexpr kel_reloc_howto H32(kel_overflow_check check) {
  return H(2, 32, check, 0, 0xffffffff);
}

// One row of the table: the inputs of a single call and everything expected afterwards. The rows
// use designated initializers, which must follow declaration order, so moving a member here stops
// rows from compiling. The defaults describe a call that succeeds and changes nothing, and a row
// states just what departs from that.
struct Case {
  const char *what;
  Api api;
  kel_reloc_howto howto;
  const kel_reloc_howto *fixed_howto = nullptr;  // a core howto instead
  // Needed as a separate flag because a null fixed_howto already means that the row's own howto is
  // used.
  bool no_howto = false;
  Handler handler = Handler::None;
  // An absolute symbol brings no section address with it, so by default the expected field follows
  // from value and addend alone.
  Sym sym = Sym::Absolute;
  uint64_t value = 0;  // symbol value, or the value given to the final-link calls
  // Goes into the entry for every row. The calls that take no entry and no addend,
  // RelocateContents and Clear, never see it.
  uint64_t addend = 0;
  // Offset of the place from the start of the 16-byte buffer. For RelocateContents and Clear it
  // merely moves the pointer that is passed, so there it must lie inside the buffer.
  uint64_t address = 0;
  uint64_t old = 0;  // the field's bytes before (the rest of the buffer is 0xee)
  unsigned address_bits = 64;
  Tgt target = Tgt::ElfLittle;
  const char *section_name = ".text";
  // At 0 the section's size of 16 is the limit. The rows that set 8 place a byte at address 8: it
  // is refused when the object is being read and accepted when it is write-only.
  uint64_t raw_size = 0;
  bool write_only = false;
  // Used by Install: the data pointer is moved forward by this much and the offset is passed
  // along, while the address still counts from the section start. With offset 4 and address 8 the
  // field lies 4 bytes past the passed pointer, which is byte 8 of the buffer.
  uint64_t data_start_offset = 0;
  kel_reloc_status status = kel_reloc_ok;
  std::optional<uint64_t> field = std::nullopt;  // none: contents untouched
  std::optional<uint64_t> entry_address = std::nullopt;  // none: unchanged
  std::optional<uint64_t> entry_addend = std::nullopt;   // none: unchanged
  // Checked in every row, so a row that has a handler but expects 0 proves that the call was
  // refused before the handler ran.
  int handler_calls = 0;
};

// The handlers are plain functions with no parameter for test state, so they count here. The test
// must reset it before each call, since rows run in one process share it.
int g_handler_calls;

// Counts the call and hands control back: the continue status tells the caller to go on with its
// generic arithmetic, so the row expects both a count of 1 and a patched field.
kel_reloc_status handler_continue(kel *, kel_reloc_entry *, kel_symbol *,
                                  void *, kel_section *, kel *, char **) {
  ++g_handler_calls;
  return kel_reloc_continue;
}
// Ends the relocation with its own status, and the row expects the contents unchanged. The message
// points at a string literal, so it must be neither modified nor freed; the cast is there because
// the parameter is a pointer to non-const char.
kel_reloc_status handler_dangerous(kel *, kel_reloc_entry *, kel_symbol *,
                                   void *, kel_section *, kel *, char **msg) {
  ++g_handler_calls;
  *msg = const_cast<char *>("dangerous");
  return kel_reloc_dangerous;
}

using enum Api;
using enum Sym;

// A row without .field expects the buffer unchanged, and one without .status expects success.
// Expected fields are the full 64-bit result cut to the field: an absolute 0 relative to the
// section start is 0 - 0x1040 = 0xffffffffffffefc0, stored as 0xffffefc0. Negative size codes
// subtract the value from the old field: 0x100 - 0x101 wraps to 0xffffffff. An overflow does not
// suppress the write, so overflow rows state a field too.
const Case kCases[] = {
    // Size codes (final application, absolute symbol: the value is the
    // symbol's value plus the addend).
    {.what = "size 0 patches one byte", .api = PerformFinal,
     .howto = H(0, 8, kel_overflow_none, 0, 0xff), .value = 0x1234,
     .address = 3, .field = 0x34},
    {.what = "size 1 patches two bytes", .api = PerformFinal,
     .howto = H(1, 16, kel_overflow_none, 0, 0xffff), .value = 0x12345,
     .address = 14, .field = 0x2345},
    {.what = "size 2 patches four bytes", .api = PerformFinal,
     .howto = H32(kel_overflow_none), .value = 0x123456789, .address = 12,
     .field = 0x23456789},
    {.what = "size 4 patches eight bytes", .api = PerformFinal,
     .howto = H(4, 64, kel_overflow_none, 0, kAll),
     .value = 0x1122334455667788, .address = 8, .field = 0x1122334455667788},
    {.what = "size 3 has no field, even at the section end",
     .api = PerformFinal, .howto = H(3, 0, kel_overflow_none, 0, 0),
     .value = 0x55, .address = 16},
    {.what = "size 8 (sixteen bytes) cannot be patched", .api = PerformFinal,
     .howto = H(8, 64, kel_overflow_none, 0, kAll), .value = 1,
     .status = kel_reloc_other},
    {.what = "size -1 subtracts from two bytes", .api = PerformFinal,
     .howto = H(-1, 16, kel_overflow_none, 0xffff, 0xffff), .value = 0x10,
     .address = 2, .old = 0x1000, .field = 0x0ff0},
    {.what = "size -2 subtracts from four bytes and wraps",
     .api = PerformFinal,
     .howto = H(-2, 32, kel_overflow_none, 0xffffffff, 0xffffffff),
     .value = 0x101, .address = 4, .old = 0x100, .field = 0xffffffff},
    // Masks, shifts and the core's constructor howto.
    {.what = "source mask gives the addend, destination mask keeps the rest",
     .api = PerformFinal, .howto = H(2, 32, kel_overflow_none, 0xffff, 0xffff),
     .value = 0x100, .old = 0xabcd0010, .field = 0xabcd0110},
    {.what = "right shift and bit position", .api = PerformFinal,
     .howto = H(2, 16, kel_overflow_none, 0, 0x00ffff00, 2, 8), .value = 0x40,
     .old = 0xaa0000bb, .field = 0xaa0010bb},
    {.what = "VRT32 adds to the 32-bit field", .api = PerformFinal,
     .fixed_howto = &_kel_reloc_howto_vrt32, .value = 0x100, .old = 5,
     .field = 0x105},
    {.what = "the unused howto touches nothing", .api = PerformFinal,
     .fixed_howto = &_kel_reloc_howto_unused, .value = 0x100, .old = 5},
    // Symbols and PC-relative places.
    {.what = "defined symbol: output address and offset of its section",
     .api = PerformFinal, .howto = H(4, 64, kel_overflow_none, 0, kAll),
     .sym = Defined, .value = 8, .addend = 3, .field = 0x201b},
    {.what = "common symbol: its value is not an address", .api = PerformFinal,
     .howto = H(4, 64, kel_overflow_none, 0, kAll), .sym = Common,
     .value = 0x55, .addend = 4, .field = 4},
    {.what = "PC-relative to the section start", .api = PerformFinal,
     .howto = H(2, 32, kel_overflow_signed, 0, 0xffffffff, 0, 0, true),
     .sym = Defined, .address = 4, .field = 0x2010 - 0x1040},
    {.what = "PC-relative including the place offset", .api = PerformFinal,
     .howto = H(2, 32, kel_overflow_signed, 0, 0xffffffff, 0, 0, true, true),
     .sym = Defined, .address = 4, .field = 0x2010 - 0x1040 - 4},
    {.what = "PC-relative backwards fits a signed field", .api = PerformFinal,
     .howto = H(2, 32, kel_overflow_signed, 0, 0xffffffff, 0, 0, true),
     .field = 0xffffefc0},
    // Overflow checks at their edges.
    {.what = "signed 32: 0x7fffffff fits", .api = PerformFinal,
     .howto = H32(kel_overflow_signed), .value = 0x7fffffff,
     .field = 0x7fffffff},
    {.what = "signed 32: 0x80000000 overflows, field still written",
     .api = PerformFinal, .howto = H32(kel_overflow_signed),
     .value = 0x80000000, .status = kel_reloc_overflow, .field = 0x80000000},
    {.what = "signed 32: 0xffffffff80000000 fits", .api = PerformFinal,
     .howto = H32(kel_overflow_signed), .value = 0xffffffff80000000,
     .field = 0x80000000},
    {.what = "signed 32 with 32 address bits: 0x80000000 fits",
     .api = PerformFinal, .howto = H32(kel_overflow_signed),
     .value = 0x80000000, .address_bits = 32, .field = 0x80000000},
    {.what = "bitfield 32: 0x80000000 fits", .api = PerformFinal,
     .howto = H32(kel_overflow_bitfield), .value = 0x80000000,
     .field = 0x80000000},
    {.what = "bitfield 32: 0xffffffff fits", .api = PerformFinal,
     .howto = H32(kel_overflow_bitfield), .value = 0xffffffff,
     .field = 0xffffffff},
    {.what = "bitfield 32: -2^32 fits", .api = PerformFinal,
     .howto = H32(kel_overflow_bitfield), .value = 0xffffffff00000000,
     .field = 0},
    {.what = "bitfield 32: 2^32 overflows", .api = PerformFinal,
     .howto = H32(kel_overflow_bitfield), .value = 0x100000000,
     .status = kel_reloc_overflow, .field = 0},
    {.what = "unsigned 8: 255 fits", .api = PerformFinal,
     .howto = H(0, 8, kel_overflow_unsigned, 0, 0xff), .value = 255,
     .field = 0xff},
    {.what = "unsigned 8: 256 overflows", .api = PerformFinal,
     .howto = H(0, 8, kel_overflow_unsigned, 0, 0xff), .value = 256,
     .status = kel_reloc_overflow, .field = 0},
    // Undefined symbols.
    {.what = "final: undefined weak symbol is applied at 0", .api = PerformFinal,
     .howto = H32(kel_overflow_signed), .sym = WeakUndefined, .addend = 0x10,
     .field = 0x10},
    {.what = "final: undefined symbol applied, undefined, no overflow test",
     .api = PerformFinal, .howto = H32(kel_overflow_signed), .sym = Undefined,
     .addend = 0x80000000, .status = kel_reloc_undefined,
     .field = 0x80000000},
    {.what = "relocatable: undefined symbol is no error",
     .api = PerformRelocatable, .howto = H32(kel_overflow_signed),
     .sym = Undefined, .addend = 5, .address = 4, .entry_address = 0x44,
     .entry_addend = 5},
    {.what = "missing howto", .api = PerformFinal, .howto = {},
     .no_howto = true, .status = kel_reloc_undefined},
    // Relocatable application.
    {.what = "relocatable, not in place: only the entry changes",
     .api = PerformRelocatable, .howto = H32(kel_overflow_signed),
     .sym = Defined, .value = 8, .addend = 2, .address = 4, .old = 0x100,
     .entry_address = 0x44, .entry_addend = 0x10 + 8 + 2},
    {.what = "relocatable, in place: contents and entry", .api =
         PerformRelocatable,
     .howto = H(2, 32, kel_overflow_none, 0xffffffff, 0xffffffff, 0, 0, false,
                false, true),
     .sym = Defined, .value = 8, .addend = 2, .address = 4, .old = 0x100,
     .field = 0x100 + 0x201a, .entry_address = 0x44, .entry_addend = 0x201a},
    {.what = "relocatable, in place, COFF: the addend moves into the field",
     .api = PerformRelocatable,
     .howto = H(2, 32, kel_overflow_none, 0xffffffff, 0xffffffff, 0, 0, false,
                false, true),
     .sym = Defined, .value = 8, .addend = 2, .address = 4, .old = 0x100,
     .target = Tgt::Coff, .field = 0x100 + 0x2018, .entry_address = 0x44,
     .entry_addend = 0},
    {.what = "relocatable, absolute symbol: only the address moves",
     .api = PerformRelocatable, .howto = H32(kel_overflow_signed),
     .value = 0x99, .addend = 7, .address = 4, .entry_address = 0x44},
    // The range check: before any handler, without wrapping.
    {.what = "special handler result is final", .api = PerformFinal,
     .howto = H32(kel_overflow_none), .handler = Handler::Dangerous,
     .value = 0x10, .status = kel_reloc_dangerous, .handler_calls = 1},
    {.what = "special handler continue: generic arithmetic follows",
     .api = PerformFinal, .howto = H32(kel_overflow_none),
     .handler = Handler::Continue, .value = 0x10, .field = 0x10,
     .handler_calls = 1},
    {.what = "last byte past the limit: refused before the handler",
     .api = PerformFinal, .howto = H32(kel_overflow_none),
     .handler = Handler::Continue, .value = 0x10, .address = 13,
     .status = kel_reloc_out_of_range},
    {.what = "relocatable, past the limit: entry untouched",
     .api = PerformRelocatable, .howto = H32(kel_overflow_none),
     .sym = Defined, .address = 13, .status = kel_reloc_out_of_range},
    {.what = "address near 2^64 does not wrap the range check",
     .api = PerformFinal, .howto = H32(kel_overflow_none), .value = 0x10,
     .address = 0xfffffffffffffffe, .status = kel_reloc_out_of_range},
    {.what = "the raw size is the limit of a readable object",
     .api = PerformFinal, .howto = H(0, 8, kel_overflow_none, 0, 0xff),
     .value = 1, .address = 8, .raw_size = 8,
     .status = kel_reloc_out_of_range},
    {.what = "the size is the limit of a write-only object",
     .api = PerformFinal, .howto = H(0, 8, kel_overflow_none, 0, 0xff),
     .value = 1, .address = 8, .raw_size = 8, .write_only = true,
     .field = 1},
    {.what = "big-endian field", .api = PerformFinal,
     .howto = H32(kel_overflow_none), .value = 0x11223344, .address = 4,
     .old = 0x01000000, .target = Tgt::ElfBig, .field = 0x11223344},
    // Installing relocations of relocatable output.
    {.what = "install, not in place: only the entry changes", .api = Install,
     .howto = H32(kel_overflow_signed), .sym = Defined, .value = 8,
     .addend = 2, .address = 4, .entry_address = 0x44,
     .entry_addend = 0x10 + 8 + 2},
    {.what = "install, in place: contents and entry", .api = Install,
     .howto = H(2, 32, kel_overflow_none, 0xffffffff, 0xffffffff, 0, 0, false,
                false, true),
     .sym = Defined, .value = 8, .addend = 2, .address = 4, .old = 0x100,
     .field = 0x100 + 0x201a, .entry_address = 0x44, .entry_addend = 0x201a},
    {.what = "install, in place, PC-relative including the place",
     .api = Install,
     .howto = H(2, 32, kel_overflow_signed, 0, 0xffffffff, 0, 0, true, true,
                true),
     .sym = Defined, .address = 4, .field = 0x2010 - 0x1040 - 4,
     .entry_address = 0x44, .entry_addend = 0x2010 - 0x1040 - 4},
    {.what = "install with a data start offset", .api = Install,
     .howto = H(2, 32, kel_overflow_none, 0xffffffff, 0xffffffff, 0, 0, false,
                false, true),
     .sym = Undefined, .value = 0, .addend = 0x30, .address = 8, .old = 1,
     .data_start_offset = 4, .field = 0x31, .entry_address = 0x48,
     .entry_addend = 0x30},
    {.what = "install: a place below the data start is refused",
     .api = Install, .howto = H32(kel_overflow_none),
     .handler = Handler::Continue, .sym = Defined, .address = 2,
     .data_start_offset = 4, .status = kel_reloc_out_of_range},
    {.what = "install: past the limit is refused", .api = Install,
     .howto = H32(kel_overflow_none), .sym = Defined, .address = 14,
     .status = kel_reloc_out_of_range},
    {.what = "install: size -1 is not installed", .api = Install,
     .howto = H(-1, 16, kel_overflow_none, 0xffff, 0xffff, 0, 0, false, false,
                true),
     .sym = Undefined, .address = 4, .status = kel_reloc_other,
     .entry_address = 0x44, .entry_addend = 0},
    {.what = "install: overflow is checked in every case", .api = Install,
     .howto = H(0, 8, kel_overflow_unsigned, 0, 0xff, 0, 0, false, false,
                true),
     .sym = Undefined, .value = 0x100, .address = 1,
     .status = kel_reloc_overflow, .field = 0, .entry_address = 0x41,
     .entry_addend = 0x100},
    // Final values placed into fields.
    {.what = "contents: signed 16, addend plus value overflows",
     .api = RelocateContents,
     .howto = H(1, 16, kel_overflow_signed, 0xffff, 0xffff), .value = 1,
     .old = 0x7fff, .status = kel_reloc_overflow, .field = 0x8000},
    {.what = "contents: signed 16, negative addend plus value fits",
     .api = RelocateContents,
     .howto = H(1, 16, kel_overflow_signed, 0xffff, 0xffff), .value = 1,
     .old = 0xffff, .field = 0},
    {.what = "contents: unsigned 8 carry overflows", .api = RelocateContents,
     .howto = H(0, 8, kel_overflow_unsigned, 0xff, 0xff), .value = 1,
     .old = 0xff, .status = kel_reloc_overflow, .field = 0},
    {.what = "contents: bitfield 32 takes 0xffffffff", .api = RelocateContents,
     .howto = H32(kel_overflow_bitfield), .value = 0xffffffff,
     .field = 0xffffffff},
    {.what = "contents: bitfield 32 refuses 2^32", .api = RelocateContents,
     .howto = H32(kel_overflow_bitfield), .value = 0x100000000,
     .status = kel_reloc_overflow, .field = 0},
    {.what = "contents: a negative size code subtracts",
     .api = RelocateContents,
     .howto = H(-2, 32, kel_overflow_none, 0xffffffff, 0xffffffff),
     .value = 1, .old = 0x100, .field = 0xff},
    {.what = "contents: size 3 touches nothing", .api = RelocateContents,
     .howto = H(3, 0, kel_overflow_bitfield, 0, 0), .value = kAll},
    {.what = "contents: shifted value fits", .api = RelocateContents,
     .howto = H(2, 30, kel_overflow_signed, 0, 0x3fffffff, 2),
     .value = 0x7ffffffc, .field = 0x1fffffff},
    {.what = "contents: shifted value overflows", .api = RelocateContents,
     .howto = H(2, 30, kel_overflow_signed, 0, 0x3fffffff, 2),
     .value = 0x100000000, .status = kel_reloc_overflow, .field = 0},
    {.what = "final link: PC-relative with addend", .api = FinalLinkRelocate,
     .howto = H(2, 32, kel_overflow_signed, 0, 0xffffffff, 0, 0, true, true),
     .value = 0x2000, .addend = static_cast<uint64_t>(-4), .address = 8,
     .field = 0x2000 - 4 - 0x1040 - 8},
    {.what = "final link: past the limit is refused", .api = FinalLinkRelocate,
     .howto = H32(kel_overflow_none), .value = 1, .address = 13,
     .status = kel_reloc_out_of_range},
    {.what = "final link: address near 2^64 is refused",
     .api = FinalLinkRelocate, .howto = H(0, 8, kel_overflow_none, 0, 0xff),
     .value = 1, .address = kAll, .status = kel_reloc_out_of_range},
    // Clearing fields of relocations against discarded sections.
    {.what = "clear: a .debug_ranges field keeps the value 1", .api = Clear,
     .howto = H32(kel_overflow_none), .old = 0x12345678,
     .section_name = ".debug_ranges", .field = 1},
    {.what = "clear: other sections get 0", .api = Clear,
     .howto = H32(kel_overflow_none), .old = 0x12345678,
     .section_name = ".debug_info", .field = 0},
    {.what = "clear: only destination bits", .api = Clear,
     .howto = H(2, 16, kel_overflow_none, 0, 0x00ffff00), .old = 0xaabbccdd,
     .field = 0xaa0000dd},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

class RelocArithmetic : public ::testing::TestWithParam<Case> {};

const kel_target *target_of(Tgt t) {
  switch (t) {
    case Tgt::ElfBig: return &kElfBig;
    case Tgt::Coff: return &kCoff;
    // Covers ElfLittle. The results point at namespace-scope constants, so they stay valid for the
    // whole test.
    default: return &kElfLittle;
  }
}

// Each row runs in four steps: build object, sections, symbol and entry from the row; prepare the
// buffer and a copy holding the expected bytes; make the one call the row names; then compare
// status, buffer, entry and handler count. All checks are shared, so a new row needs no code
// unless it needs a new kind of call.
TEST_P(RelocArithmetic, Applies) {
  const Case &c = GetParam();
  SCOPED_TRACE(c.what);

  kel obj{};
  obj.target = target_of(c.target);
  // Any width other than 32 runs with the 64-bit architecture, so another width in a row needs a
  // branch here.
  obj.architecture = c.address_bits == 32 ? &kArch32 : &kArch64;
  // The direction decides which section size limits the place: a readable object is held to the
  // raw size when one is set, a write-only object to the size.
  obj.direction = c.write_only ? kel_dir_write : kel_dir_read;
  kel output{};
  output.target = obj.target;
  output.architecture = obj.architecture;

  // The sections, the object and the symbol refer to one another by pointer, so they are all
  // locals of the test body and outlive the call.
  kel_section out_text{}, out_data{}, text{}, data{};
  out_text.name = ".text";
  out_text.vma = kTextOutVma;
  out_data.name = ".data";
  out_data.vma = kDataOutVma;
  // The row chooses the name because clearing depends on it: a .debug_ranges field becomes 1,
  // where other sections get 0.
  text.name = c.section_name;
  // Equal to the length of the heap buffer made below, so an access beyond the section limit also
  // leaves the allocation.
  text.size = 16;
  text.raw_size = c.raw_size;
  text.output_section = &out_text;
  text.output_offset = kTextOutOffset;
  text.owner = &obj;
  data.name = ".data";
  data.output_section = &out_data;
  data.output_offset = kDataOutOffset;
  data.owner = &obj;

  kel_symbol sym{};
  sym.owner = &obj;
  sym.name = "s";
  sym.value = c.value;
  switch (c.sym) {
    case Defined: sym.section = &data; sym.flags = KEL_SYM_GLOBAL; break;
    case Undefined: sym.section = kel_und_section_ptr; break;
    case WeakUndefined:
      sym.section = kel_und_section_ptr;
      sym.flags = KEL_SYM_WEAK;
      break;
    case Common: sym.section = kel_com_section_ptr; break;
    case Absolute: sym.section = kel_abs_section_ptr; break;
  }
  // The entry reaches its symbol through a pointer to this cell rather than directly, so the cell
  // must live as long as the entry.
  kel_symbol *slot = &sym;

  // A copy, because the table is const and the handler is filled in per row. A row with a fixed
  // howto does not use this copy, so a handler named there would have no effect.
  kel_reloc_howto howto = c.howto;
  if (c.handler == Handler::Continue) howto.special_handler = handler_continue;
  if (c.handler == Handler::Dangerous) howto.special_handler = handler_dangerous;
  // The order matters: no_howto wins, then a core howto, then the local copy.
  const kel_reloc_howto *h = c.no_howto      ? nullptr
                             : c.fixed_howto ? c.fixed_howto
                                             : &howto;

  kel_reloc_entry entry{&slot, c.address, c.addend, h};

  // The contents: 0xee everywhere, the old field at the place.
  unsigned n = h != nullptr && h->size != 8 ? kel_get_reloc_size(h) : 0;
  // The filler makes a stray write visible: bytes beside the field must still read 0xee
  // afterwards. The field width n is 0 for a missing howto, for size code 3 and for size code 8,
  // which the test itself does not place.
  std::vector<uint8_t> before(text.size, 0xee);
  // Stores v at the place in the target's own byte order, so old and expected values can be
  // written as plain numbers in the table. With a width of 0 no case matches and nothing is
  // stored, which also keeps address 16 from being indexed.
  auto put = [&](std::vector<uint8_t> &buf, uint64_t v) {
    switch (n) {
      case 1: buf[c.address] = static_cast<uint8_t>(v); break;
      case 2: obj.target->put_16(v, &buf[c.address]); break;
      case 4: obj.target->put_32(v, &buf[c.address]); break;
      case 8: obj.target->put_64(v, &buf[c.address]); break;
    }
  };
  // Compares the width with the room left instead of adding it to the address, since
  // 0xfffffffffffffffe + 4 would wrap to 2 and look valid. The first test keeps the subtraction
  // from wrapping. Address 13 with four bytes fails, as 3 remain; address 16 with no bytes passes.
  bool inside = c.address <= before.size() && n <= before.size() - c.address;
  if (inside) put(before, c.old);
  std::vector<uint8_t> contents = before;
  std::vector<uint8_t> expected = before;
  if (c.field) {
    // A row that expects a field must have it inside the buffer. The assertion ends the test here,
    // before put could write past the vector.
    ASSERT_TRUE(inside);
    put(expected, *c.field);
  }

  // Reset immediately before the call, so the count belongs to this row alone.
  g_handler_calls = 0;
  char *message = nullptr;
  // Starts as a failure status, so an Api value without a case below cannot pass as success.
  kel_reloc_status status = kel_reloc_other;
  switch (c.api) {
    case PerformFinal:
      // The null output object is what asks for final application: the result goes into the
      // contents and the entry keeps its address and addend.
      status = kel_perform_relocation(&obj, &entry, contents.data(), &text,
                                      nullptr, &message);
      break;
    case PerformRelocatable:
      // Passing an output object asks for relocatable output. The entry is then rewritten for the
      // output section: address 4 becomes 0x40 + 4 = 0x44.
      status = kel_perform_relocation(&obj, &entry, contents.data(), &text,
                                      &output, &message);
      break;
    case Install:
      // The data pointer and the start offset must move together, because the place is found from
      // their difference. In the row with address 2 and offset 4 the place would lie before the
      // pointer, and the call must refuse it.
      status = kel_install_relocation(
          &obj, &entry, contents.data() + c.data_start_offset,
          c.data_start_offset, &text, &message);
      break;
    case RelocateContents:
      // Gets a pointer to the field itself, with no section or address, so it has nothing to check
      // a range against. The old field takes part in the overflow test: in a signed 16-bit field
      // 0x7fff + 1 overflows, while 0xffff counts as -1 and gives 0.
      status = _kel_relocate_contents(h, &obj, c.value,
                                      contents.data() + c.address);
      break;
    case FinalLinkRelocate:
      // Takes the start of the contents and the address separately, so it can refuse a place
      // outside the section. For the PC-relative row the field is 0x2000 - 4 - 0x1040 - 8 = 0xfb4.
      status = _kel_final_link_relocate(h, &obj, &text, contents.data(),
                                        c.address, c.value, c.addend);
      break;
    case Clear:
      _kel_clear_contents(h, &obj, &text, contents.data() + c.address);
      // Clearing gives the test no status to compare, so success is filled in to let the shared
      // checks run.
      status = kel_reloc_ok;
      break;
  }

  EXPECT_EQ(status, c.status);
  // Compares all 16 bytes, which covers the field, its neighbours and the rows where nothing may
  // be written.
  EXPECT_EQ(contents, expected);
  // A row that names no new value expects the original one. This also holds for the calls that are
  // never given the entry.
  EXPECT_EQ(entry.address, c.entry_address.value_or(c.address));
  EXPECT_EQ(entry.addend, c.entry_addend.value_or(c.addend));
  EXPECT_EQ(entry.howto, h);
  EXPECT_EQ(g_handler_calls, c.handler_calls);
  // The message is compared just for the handler that sets it; for other rows it may still be
  // null.
  if (c.handler == Handler::Dangerous) EXPECT_STREQ(message, "dangerous");
}

// Test names may hold only letters, digits and underscores and must be unique. The index in front
// keeps two descriptions apart even if they become equal once punctuation is replaced.
std::string case_name(const ::testing::TestParamInfo<Case> &info) {
  std::string s;
  // Each character is converted to unsigned char before isalnum, which is undefined for negative
  // values other than EOF.
  for (const char *p = info.param.what; *p != '\0'; ++p)
    s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return std::to_string(info.index) + "_" + s;
}

INSTANTIATE_TEST_SUITE_P(Howtos, RelocArithmetic, ::testing::ValuesIn(kCases),
                         case_name);

// ---- The overflow test on its own ----

struct OverflowCase {
  kel_overflow_check check;
  // The rows are initialized by position and these three share a type, so swapping two of them
  // would compile and quietly test something else.
  unsigned bits, shift, address_bits;
  uint64_t value;
  kel_reloc_status status;
};

// Edges on both sides of each limit. A signed 16-bit field with shift 2 takes 0x1fffc, since that
// is 0x7fff after the shift, but not 0x20000, which gives 0x8000. An unsigned 8-bit field with
// shift 4 takes 0xfff (0xff) but not 0x1000 (0x100). A bitfield accepts upper bits that are all
// zero or all one, so 0xffffffff00000000 fits 32 bits and 0xfffffffeffffffff does not.
const OverflowCase kOverflowCases[] = {
    {kel_overflow_none, 8, 0, 64, kAll, kel_reloc_ok},
    {kel_overflow_signed, 32, 0, 64, 0x7fffffff, kel_reloc_ok},
    {kel_overflow_signed, 32, 0, 64, 0x80000000, kel_reloc_overflow},
    {kel_overflow_signed, 32, 0, 64, 0xffffffff80000000, kel_reloc_ok},
    {kel_overflow_signed, 32, 0, 64, 0xffffffff7fffffff, kel_reloc_overflow},
    {kel_overflow_signed, 32, 0, 32, 0x80000000, kel_reloc_ok},
    {kel_overflow_bitfield, 32, 0, 64, 0x80000000, kel_reloc_ok},
    {kel_overflow_bitfield, 32, 0, 64, 0xffffffff, kel_reloc_ok},
    {kel_overflow_bitfield, 32, 0, 64, 0xffffffff00000000, kel_reloc_ok},
    {kel_overflow_bitfield, 32, 0, 64, 0xfffffffeffffffff, kel_reloc_overflow},
    {kel_overflow_bitfield, 32, 0, 64, 0x100000000, kel_reloc_overflow},
    {kel_overflow_unsigned, 8, 0, 64, 255, kel_reloc_ok},
    {kel_overflow_unsigned, 8, 0, 64, 256, kel_reloc_overflow},
    {kel_overflow_unsigned, 8, 0, 64, kAll, kel_reloc_overflow},
    // The check is on the value before the right shift.
    {kel_overflow_signed, 16, 2, 64, 0x1fffc, kel_reloc_ok},
    {kel_overflow_signed, 16, 2, 64, 0x20000, kel_reloc_overflow},
    {kel_overflow_unsigned, 8, 4, 64, 0xfff, kel_reloc_ok},
    {kel_overflow_unsigned, 8, 4, 64, 0x1000, kel_reloc_overflow},
    // A bit size of 0 means the whole word; shifts of 64 or more give 0.
    {kel_overflow_unsigned, 0, 0, 64, kAll, kel_reloc_ok},
    {kel_overflow_signed, 64, 0, 64, 0x8000000000000000, kel_reloc_ok},
    {kel_overflow_unsigned, 8, 64, 64, kAll, kel_reloc_ok},
    {kel_overflow_unsigned, 8, 200, 64, kAll, kel_reloc_ok},
};

// std::hex stays in force on the stream once set, so the value comes last and the numbers before
// it print in decimal.
void PrintTo(const OverflowCase &c, std::ostream *os) {
  *os << "check " << c.check << " bits " << c.bits << " shift " << c.shift
      << " address bits " << c.address_bits << " value 0x" << std::hex
      << c.value;
}

class CheckOverflow : public ::testing::TestWithParam<OverflowCase> {};

// The function under test takes plain numbers, so no object, section or howto is built. This
// separates a fault in the check itself from one in the code that applies relocations.
TEST_P(CheckOverflow, Edges) {
  const OverflowCase &c = GetParam();
  EXPECT_EQ(kel_check_overflow(c.check, c.bits, c.shift, c.address_bits,
                               c.value),
            c.status);
}

// The lambda is wrapped in parentheses because the preprocessor would otherwise split the macro
// arguments at the commas of its brace list.
INSTANTIATE_TEST_SUITE_P(Table, CheckOverflow,
                         ::testing::ValuesIn(kOverflowCases),
                         ([](const auto &info) {
                           // Indexed by the numeric value of the check, so the order must match
                           // kel_overflow_check. A mismatch would mislabel the tests without
                           // changing their results. The mask keeps the index within the four
                           // names.
                           static const char *const checks[] = {"none", "bitfield", "signed", "unsigned"};
                           const OverflowCase &c = info.param;
                           return kel_test::test_name(info.index, checks[c.check & 3], c.bits, "bits", c.shift,
                                                      c.address_bits, c.value);
                         }));

TEST(RelocSize, EverySizeCode) {
  // The codes are not byte counts: a negative code has the width of its positive counterpart and
  // marks subtraction, 3 stands for no field at all, and 8 means sixteen bytes.
  const std::pair<int, unsigned> sizes[] = {{-2, 4}, {-1, 2}, {0, 1}, {1, 2},
                                            {2, 4},  {3, 0},  {4, 8}, {8, 16}};
  for (auto [code, bytes] : sizes) {
    kel_reloc_howto h{};
    h.size = code;
    EXPECT_EQ(kel_get_reloc_size(&h), bytes) << "size code " << code;
  }
}

TEST(RelocSizeDeathTest, UnknownCodesAreInternalErrors) {
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kel_reloc_howto h{};
  // A code outside the table of the previous test. The call must end the process with exit code 1
  // and print the message to standard error, so it is run in a child process.
  h.size = 5;
  EXPECT_EXIT(kel_get_reloc_size(&h), ::testing::ExitedWithCode(1),
              "internal error");
  // Placing a value into a sixteen-byte field is not possible either.
  h.size = 8;
  // Large enough for a sixteen-byte field, so the size code is what stops the call and not a lack
  // of room.
  uint8_t buf[16] = {};
  kel obj{};
  obj.target = &kElfLittle;
  obj.architecture = &kArch64;
  // Unlike kel_perform_relocation, which reports kel_reloc_other for this size code in the table
  // above, the lower-level call ends the process.
  EXPECT_EXIT(_kel_relocate_contents(&h, &obj, 1, buf),
              ::testing::ExitedWithCode(1), "internal error");
}

// An entry whose symbol cell is empty is refused without touching anything.
TEST(RelocEntry, EmptySymbolCellIsUndefined) {
  kel obj{};
  obj.target = &kElfLittle;
  obj.architecture = &kArch64;
  kel_section text{};
  // Exactly the width of the field at address 0, so the place is in range and the undefined status
  // can only come from the symbol cell.
  text.size = 4;
  kel_reloc_howto h = H32(kel_overflow_none);
  kel_symbol *empty = nullptr;
  // Here the cell exists but holds null. Further down the pointer to the cell is itself null, and
  // both forms must give the same status.
  kel_reloc_entry entry{&empty, 0, 1, &h};
  uint8_t buf[4] = {1, 2, 3, 4};
  char *msg = nullptr;
  EXPECT_EQ(kel_perform_relocation(&obj, &entry, buf, &text, nullptr, &msg),
            kel_reloc_undefined);
  EXPECT_EQ(kel_install_relocation(&obj, &entry, buf, 0, &text, &msg),
            kel_reloc_undefined);
  entry.symbol_slot = nullptr;
  // Passes an output object, so the refusal is also checked for relocatable application, where the
  // entry would otherwise be rewritten.
  EXPECT_EQ(kel_perform_relocation(&obj, &entry, buf, &text, &obj, &msg),
            kel_reloc_undefined);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(entry.address, 0u);
  EXPECT_EQ(entry.addend, 1u);
}

// The expected answers are those of lookup_by_code and lookup_by_name, so they show that the
// public calls ask the object's target. A null from the slot must come back as null, as for code 3
// and for the name that lookup_by_name does not know.
TEST(RelocLookup, GoesThroughTheTargetSlots) {
  kel obj{};
  obj.target = &kElfLittle;
  obj.architecture = &kArch64;
  EXPECT_EQ(kel_reloc_type_lookup(&obj, 2), &_kel_reloc_howto_vrt32);
  EXPECT_EQ(kel_reloc_type_lookup(&obj, 3), nullptr);
  EXPECT_EQ(kel_reloc_name_lookup(&obj, "unused"), &_kel_reloc_howto_unused);
  EXPECT_EQ(kel_reloc_name_lookup(&obj, "VRT32"), nullptr);
}

}  // namespace
