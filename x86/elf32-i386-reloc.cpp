// The i386 relocation howtos (shared by every i386-family target), the
// lookups by ELF type, generic code and name, and the local-label rule.

#include <cstdint>

#include "core/diag.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"
#include "kel/error.h"
#include "kel/reloc-codes.h"
#include "kel/support-ctype.h"
#include "x86/elf-x86-reloc.h"

namespace {

// i386 relocations keep their addend in the section contents: by default a
// 4-byte bitfield-checked field, addend in place, both masks 0xffffffff.
constexpr kel_reloc_howto row(uint32_t type, const char *name,
                              bool pcrel = false,
                              kel_overflow_check check = kel_overflow_bitfield,
                              int32_t size = 2, uint32_t bits = 32,
                              uint64_t mask = 0xffffffffu,
                              bool in_place = true,
                              kel_reloc_special_fn special =
                                  kel_elf_generic_reloc) {
  // The single mask argument fills both the source and destination masks, and pcrel is stored
  // twice, as the PC-relative flag and as pc_offset_included. rows_have_shape checks that the two
  // flags agree.
  return kel_reloc_howto{type,  0,        size,     bits,  pcrel, 0,    check,
                         special, name,   in_place, mask,  mask,  pcrel};
}

constexpr auto none = kel_overflow_none;
constexpr auto bitf = kel_overflow_bitfield;

// Where the runs of types sit in the table.
constexpr uint32_t r_386_standard = R_386_GOTPC + 1;       // 0-10 at 0-10
// The ELF type numbers have gaps, so the table packs four runs of them. Each run has a first type,
// an end one past its last type, and an offset to subtract from a type to get its row.
constexpr uint32_t r_386_ext_first = R_386_TLS_TPOFF;      // 14-23 at 11-20
constexpr uint32_t r_386_ext_end = R_386_PC8 + 1;
// 14 - 11 = 3, the three unused numbers 11 to 13; type 14 lands on row 11.
constexpr uint32_t r_386_ext_offset = r_386_ext_first - r_386_standard;
constexpr uint32_t r_386_ext2_first = R_386_TLS_LDO_32;    // 32-43 at 21-32
constexpr uint32_t r_386_ext2_end = R_386_GOT32X + 1;
// The previous run ends at row 24 - 3 = 21, so the offset is 32 - 21 = 11 and type 32 lands on row
// 21.
constexpr uint32_t r_386_ext2_offset =
    r_386_ext2_first - (r_386_ext_end - r_386_ext_offset);
constexpr uint32_t r_386_vt_first = R_386_GNU_VTINHERIT;   // 250-251 at 33-34
constexpr uint32_t r_386_vt_end = R_386_GNU_VTENTRY + 1;
// The rows so far end at 44 - 11 = 33, so the offset is 250 - 33 = 217 and type 251 lands on row
// 34, the last.
constexpr uint32_t r_386_vt_offset =
    r_386_vt_first - (r_386_ext2_end - r_386_ext2_offset);

}  // namespace

// Row order matters, because row_of_type computes positions instead of searching. A new type needs
// its row in sequence, the run constants adjusted and elf_i386_howto_count raised. The size
// argument is a code and not a byte count: 2 goes with 32-bit fields, 1 with 16-bit and 0 with
// 8-bit.
constexpr kel_reloc_howto elf_i386_howto_table[elf_i386_howto_count] = {
    row(0, "R_386_NONE", false, none, 3, 0, 0),
    row(1, "R_386_32"),
    row(2, "R_386_PC32", true),
    row(3, "R_386_GOT32"),
    row(4, "R_386_PLT32", true),
    row(5, "R_386_COPY"),
    row(6, "R_386_GLOB_DAT"),
    row(7, "R_386_JUMP_SLOT"),
    row(8, "R_386_RELATIVE"),
    row(9, "R_386_GOTOFF"),
    row(10, "R_386_GOTPC", true),
    row(14, "R_386_TLS_TPOFF"),
    row(15, "R_386_TLS_IE"),
    row(16, "R_386_TLS_GOTIE"),
    row(17, "R_386_TLS_LE"),
    row(18, "R_386_TLS_GD"),
    row(19, "R_386_TLS_LDM"),
    row(20, "R_386_16", false, bitf, 1, 16, 0xffff),
    row(21, "R_386_PC16", true, bitf, 1, 16, 0xffff),
    row(22, "R_386_8", false, bitf, 0, 8, 0xff),
    row(23, "R_386_PC8", true, kel_overflow_signed, 0, 8, 0xff),
    row(32, "R_386_TLS_LDO_32"),
    row(33, "R_386_TLS_IE_32"),
    row(34, "R_386_TLS_LE_32"),
    row(35, "R_386_TLS_DTPMOD32"),
    row(36, "R_386_TLS_DTPOFF32"),
    row(37, "R_386_TLS_TPOFF32"),
    row(38, "R_386_SIZE32", false, kel_overflow_unsigned),
    row(39, "R_386_TLS_GOTDESC"),
    row(40, "R_386_TLS_DESC_CALL", false, none, 0, 0, 0, false),
    row(41, "R_386_TLS_DESC"),
    row(42, "R_386_IRELATIVE"),
    row(43, "R_386_GOT32X"),
    row(250, "R_386_GNU_VTINHERIT", false, none, 2, 0, 0, false, nullptr),
    row(251, "R_386_GNU_VTENTRY", false, none, 2, 0, 0, false,
        _kel_elf_rel_vtable_reloc_fn),
};

namespace {

// Every row but the two vtable markers and the TLS descriptor call keeps
// its addend in place; a PC-relative value counts from the place; fields
// are bitfield-checked except the empty ones, PC8 (signed) and SIZE32
// (unsigned).  The descriptor call marks an instruction and has no field.
constexpr bool rows_have_shape() {
  for (const kel_reloc_howto &h : elf_i386_howto_table) {
    const bool marker = h.type == R_386_GNU_VTINHERIT || h.type == R_386_GNU_VTENTRY ||
                        h.type == R_386_TLS_DESC_CALL;
    // The empty field is tested first, so NONE, the descriptor call and the vtable rows must all
    // have no overflow check.
    const kel_overflow_check check = h.bit_size == 0        ? kel_overflow_none
                                     : h.type == R_386_PC8    ? kel_overflow_signed
                                     : h.type == R_386_SIZE32 ? kel_overflow_unsigned
                                                              : kel_overflow_bitfield;
    // Comparing for equality rejects a marker that has an in-place addend as well as an ordinary
    // row that lacks one.
    if (h.addend_in_place == marker || h.pc_offset_included != h.pc_relative ||
        h.overflow_check != check)
      return false;
  }
  // Row 29 is type 40 less the run offset of 11; inserting a row before it moves this index.
  const kel_reloc_howto &desc_call = elf_i386_howto_table[29];
  return desc_call.type == R_386_TLS_DESC_CALL && desc_call.size == 0 &&
         desc_call.bit_size == 0;
}
// A row that breaks these rules stops the build.
static_assert(rows_have_shape());

// One byte is enough for the type, as the largest is 251.
struct code_map {
  kel_reloc_code code;
  uint8_t type;
};

// Generic relocation codes and the i386 types they stand for. KEL_RELOC_32 and KEL_RELOC_CTOR both
// give R_386_32, so the map has one entry more than the howto table, 35 + 1 = 36.
constexpr code_map i386_reloc_map[] = {
    {KEL_RELOC_NONE, R_386_NONE},
    {KEL_RELOC_32, R_386_32},
    {KEL_RELOC_CTOR, R_386_32},
    {KEL_RELOC_32_PCREL, R_386_PC32},
    {KEL_RELOC_386_GOT32, R_386_GOT32},
    {KEL_RELOC_386_PLT32, R_386_PLT32},
    {KEL_RELOC_386_COPY, R_386_COPY},
    {KEL_RELOC_386_GLOB_DAT, R_386_GLOB_DAT},
    {KEL_RELOC_386_JUMP_SLOT, R_386_JUMP_SLOT},
    {KEL_RELOC_386_RELATIVE, R_386_RELATIVE},
    {KEL_RELOC_386_GOTOFF, R_386_GOTOFF},
    {KEL_RELOC_386_GOTPC, R_386_GOTPC},
    {KEL_RELOC_386_TLS_TPOFF, R_386_TLS_TPOFF},
    {KEL_RELOC_386_TLS_IE, R_386_TLS_IE},
    {KEL_RELOC_386_TLS_GOTIE, R_386_TLS_GOTIE},
    {KEL_RELOC_386_TLS_LE, R_386_TLS_LE},
    {KEL_RELOC_386_TLS_GD, R_386_TLS_GD},
    {KEL_RELOC_386_TLS_LDM, R_386_TLS_LDM},
    {KEL_RELOC_16, R_386_16},
    {KEL_RELOC_16_PCREL, R_386_PC16},
    {KEL_RELOC_8, R_386_8},
    {KEL_RELOC_8_PCREL, R_386_PC8},
    {KEL_RELOC_386_TLS_LDO_32, R_386_TLS_LDO_32},
    {KEL_RELOC_386_TLS_IE_32, R_386_TLS_IE_32},
    {KEL_RELOC_386_TLS_LE_32, R_386_TLS_LE_32},
    {KEL_RELOC_386_TLS_DTPMOD32, R_386_TLS_DTPMOD32},
    {KEL_RELOC_386_TLS_DTPOFF32, R_386_TLS_DTPOFF32},
    {KEL_RELOC_386_TLS_TPOFF32, R_386_TLS_TPOFF32},
    {KEL_RELOC_SIZE32, R_386_SIZE32},
    {KEL_RELOC_386_TLS_GOTDESC, R_386_TLS_GOTDESC},
    {KEL_RELOC_386_TLS_DESC_CALL, R_386_TLS_DESC_CALL},
    {KEL_RELOC_386_TLS_DESC, R_386_TLS_DESC},
    {KEL_RELOC_386_IRELATIVE, R_386_IRELATIVE},
    {KEL_RELOC_386_GOT32X, R_386_GOT32X},
    {KEL_RELOC_VTABLE_INHERIT, R_386_GNU_VTINHERIT},
    {KEL_RELOC_VTABLE_ENTRY, R_386_GNU_VTENTRY},
};
static_assert(sizeof(i386_reloc_map) / sizeof(i386_reloc_map[0]) == 36);

// The table row of a type, or the count when the type has none.
constexpr unsigned row_of_type(uint32_t r_type) {
  // In the first run the type is its own row. Type 20 goes on to the second run and gives 20 - 3 =
  // 17; type 12 lies in a gap, fails each test and gives the count, 35.
  if (r_type < r_386_standard) return r_type;
  if (r_type >= r_386_ext_first && r_type < r_386_ext_end)
    return r_type - r_386_ext_offset;
  if (r_type >= r_386_ext2_first && r_type < r_386_ext2_end)
    return r_type - r_386_ext2_offset;
  if (r_type >= r_386_vt_first && r_type < r_386_vt_end)
    return r_type - r_386_vt_offset;
  return elf_i386_howto_count;
}

// Checks that each row's type maps back to that row, which ties the run constants to the table's
// actual order at build time.
constexpr bool table_is_indexed() {
  for (unsigned i = 0; i < elf_i386_howto_count; ++i)
    if (row_of_type(elf_i386_howto_table[i].type) != i) return false;
  return true;
}
static_assert(table_is_indexed());

}  // namespace

const kel_reloc_howto *elf_i386_rtype_to_howto(kel *obj, uint32_t r_type) {
  const unsigned indx = row_of_type(r_type);
  // The count is the "no such type" answer, so it must be caught before the table is indexed. The
  // type is reported against the object and the caller gets null.
  if (indx >= elf_i386_howto_count) {
    _kel_report("%B: invalid relocation type %d", kel_diag_object(obj),
                static_cast<int>(r_type));
    return nullptr;
  }
  if (elf_i386_howto_table[indx].type != r_type) return nullptr;
  return &elf_i386_howto_table[indx];
}

void elf_i386_info_to_howto_rel(kel *obj, kel_reloc_entry *cache,
                                elf_rela *dst) {
  // In 32-bit ELF the low byte of r_info is the type and the upper 24 bits are the symbol index.
  // For an unknown type the howto is left null, which callers have to check.
  cache->howto =
      elf_i386_rtype_to_howto(obj, static_cast<uint32_t>(dst->r_info & 0xff));
}

const kel_reloc_howto *elf_i386_reloc_type_lookup(kel *obj,
                                                  kel_reloc_code code) {
  // A linear search that ends at the first match; a code outside the map gives null with no
  // message, unlike an invalid ELF type.
  for (const code_map &m : i386_reloc_map)
    if (m.code == code) return elf_i386_rtype_to_howto(obj, m.type);
  return nullptr;
}

const kel_reloc_howto *elf_i386_reloc_name_lookup(kel *, const char *name) {
  // The name must not be null, since the comparison reads it at once. Case is ignored, so
  // "r_386_pc32" finds R_386_PC32.
  for (const kel_reloc_howto &h : elf_i386_howto_table)
    if (h.name != nullptr && kel_x86::reloc_name_equal(name, h.name))
      return &h;
  return nullptr;
}

kel_elf_reloc_type_class elf_i386_reloc_class_of_type(uint32_t r_type) {
  // Masking to the low byte lets a whole 32-bit r_info be passed as well as a bare type. Types
  // without a case of their own, such as R_386_GLOB_DAT, count as normal.
  switch (r_type & 0xff) {
    case R_386_IRELATIVE:
      return reloc_class_ifunc;
    case R_386_RELATIVE:
      return reloc_class_relative;
    case R_386_JUMP_SLOT:
      return reloc_class_plt;
    case R_386_COPY:
      return reloc_class_copy;
    default:
      return reloc_class_normal;
  }
}

namespace kel_x86 {

bool reloc_name_equal(const char *a, const char *b) {
  for (;; ++a, ++b) {
    // The cast to unsigned char keeps bytes above 127 from becoming negative values before the
    // case conversion.
    const unsigned char ca = KEL_TOLOWER(static_cast<unsigned char>(*a));
    const unsigned char cb = KEL_TOLOWER(static_cast<unsigned char>(*b));
    // When one name is shorter, its terminator differs from the other's character and the loop
    // ends here, so neither string is read past its end.
    if (ca != cb) return false;
    if (ca == 0) return true;
  }
}

}  // namespace kel_x86

// i386 also treats ".X" names as local labels.
bool elf_i386_is_local_label_name(kel *obj, const char *name) {
  // The second character is read only after a leading dot, so an empty name is handled; other
  // names follow the generic ELF rule.
  if (name[0] == '.' && name[1] == 'X') return true;
  return _kel_elf_is_local_label_name(obj, name);
}
