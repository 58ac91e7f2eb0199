// The x86-64 relocation howtos (shared by x86-64, x32, L1OM, K1OM and their
// variants) and the lookups by ELF type, generic code and name.

#include <cstdint>

#include "core/diag.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"
#include "kel/error.h"
#include "kel/reloc-codes.h"
#include "x86/elf-x86-reloc.h"

namespace {

// Describes each x86-64 relocation as a howto row and finds the row by ELF type, generic code or
// name. Type lookup indexes the table directly, and code lookup first maps the code to a type and
// then takes the same path. Name lookup scans the rows. All three depend on the object's ELF
// class, because R_X86_64_32 has two rows. The assertions tie the table order and the row masks to
// what the lookups expect; this helper makes those masks and treats 64 bits apart, since shifting
// a 64-bit value by 64 is undefined.
constexpr uint64_t low_bits(unsigned n) {
  return n == 0 ? 0 : n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
}

// x86-64 relocations keep their addend in the relocation record; the masks
// cover the whole field and a PC-relative value counts from the place.
constexpr kel_reloc_howto row(uint32_t type, int32_t size, uint32_t bits,
                              bool pcrel, kel_overflow_check check,
                              const char *name,
                              kel_reloc_special_fn special =
                                  kel_elf_generic_reloc) {
  // The fields are positional; the two plain zeros are the right shift and the bit position. In
  // rows with a width, size is a code rather than a byte count: 0, 1, 2 and 4 go with 8, 16, 32
  // and 64 bits. A 32-bit row gets 0xffffffff for both masks.
  return kel_reloc_howto{type,          0,       size,           bits,
                         pcrel,         0,       check,          special,
                         name,          false,   low_bits(bits), low_bits(bits),
                         pcrel};
}

constexpr auto none = kel_overflow_none;
constexpr auto bitf = kel_overflow_bitfield;
constexpr auto sgn = kel_overflow_signed;
constexpr auto uns = kel_overflow_unsigned;

// Row of the x32 form of type 10 and of the two vtable types.
constexpr unsigned x32_r_32_row = 45;
constexpr unsigned vtinherit_row = 43;

}  // namespace

// Rows 0 to 42 stand at the index of their type, so a row inserted among them would shift the
// lookup of those after it. The last three rows break the rule and are reached through the row
// constants above. The final row repeats type 10 with a bitfield overflow check in place of the
// unsigned one.
constexpr kel_reloc_howto
    x86_64_elf_howto_table[elf_x86_64_howto_count] = {
        row(0, 3, 0, false, none, "R_X86_64_NONE"),
        row(1, 4, 64, false, bitf, "R_X86_64_64"),
        row(2, 2, 32, true, sgn, "R_X86_64_PC32"),
        row(3, 2, 32, false, sgn, "R_X86_64_GOT32"),
        row(4, 2, 32, true, sgn, "R_X86_64_PLT32"),
        row(5, 2, 32, false, bitf, "R_X86_64_COPY"),
        row(6, 4, 64, false, bitf, "R_X86_64_GLOB_DAT"),
        row(7, 4, 64, false, bitf, "R_X86_64_JUMP_SLOT"),
        row(8, 4, 64, false, bitf, "R_X86_64_RELATIVE"),
        row(9, 2, 32, true, sgn, "R_X86_64_GOTPCREL"),
        row(10, 2, 32, false, uns, "R_X86_64_32"),
        row(11, 2, 32, false, sgn, "R_X86_64_32S"),
        row(12, 1, 16, false, bitf, "R_X86_64_16"),
        row(13, 1, 16, true, bitf, "R_X86_64_PC16"),
        row(14, 0, 8, false, bitf, "R_X86_64_8"),
        row(15, 0, 8, true, sgn, "R_X86_64_PC8"),
        row(16, 4, 64, false, bitf, "R_X86_64_DTPMOD64"),
        row(17, 4, 64, false, bitf, "R_X86_64_DTPOFF64"),
        row(18, 4, 64, false, bitf, "R_X86_64_TPOFF64"),
        row(19, 2, 32, true, sgn, "R_X86_64_TLSGD"),
        row(20, 2, 32, true, sgn, "R_X86_64_TLSLD"),
        row(21, 2, 32, false, sgn, "R_X86_64_DTPOFF32"),
        row(22, 2, 32, true, sgn, "R_X86_64_GOTTPOFF"),
        row(23, 2, 32, false, sgn, "R_X86_64_TPOFF32"),
        row(24, 4, 64, true, bitf, "R_X86_64_PC64"),
        row(25, 4, 64, false, bitf, "R_X86_64_GOTOFF64"),
        row(26, 2, 32, true, sgn, "R_X86_64_GOTPC32"),
        row(27, 4, 64, false, sgn, "R_X86_64_GOT64"),
        row(28, 4, 64, true, sgn, "R_X86_64_GOTPCREL64"),
        row(29, 4, 64, true, sgn, "R_X86_64_GOTPC64"),
        row(30, 4, 64, false, sgn, "R_X86_64_GOTPLT64"),
        row(31, 4, 64, false, sgn, "R_X86_64_PLTOFF64"),
        row(32, 2, 32, false, uns, "R_X86_64_SIZE32"),
        row(33, 4, 64, false, uns, "R_X86_64_SIZE64"),
        row(34, 2, 32, true, bitf, "R_X86_64_GOTPC32_TLSDESC"),
        row(35, 0, 0, false, none, "R_X86_64_TLSDESC_CALL"),
        row(36, 4, 64, false, bitf, "R_X86_64_TLSDESC"),
        row(37, 4, 64, false, bitf, "R_X86_64_IRELATIVE"),
        row(38, 4, 64, false, bitf, "R_X86_64_RELATIVE64"),
        row(39, 2, 32, true, sgn, "R_X86_64_PC32_BND"),
        row(40, 2, 32, true, sgn, "R_X86_64_PLT32_BND"),
        row(41, 2, 32, true, sgn, "R_X86_64_GOTPCRELX"),
        row(42, 2, 32, true, sgn, "R_X86_64_REX_GOTPCRELX"),
        row(250, 4, 0, false, none, "R_X86_64_GNU_VTINHERIT", nullptr),
        row(251, 4, 0, false, none, "R_X86_64_GNU_VTENTRY",
            _kel_elf_rel_vtable_reloc_fn),
        row(10, 2, 32, false, bitf, "R_X86_64_32"),
};

namespace {

// Runs at compile time, so a misplaced row stops the build instead of giving a relocation the
// wrong howto.
constexpr bool table_is_indexed() {
  for (unsigned i = 0; i < R_X86_64_max; ++i)
    if (x86_64_elf_howto_table[i].type != i) return false;
  // The three rows outside the direct index are checked by their constants. Both vtable rows are
  // tested because the lookup reaches them with a single offset and needs them adjacent.
  return x86_64_elf_howto_table[vtinherit_row].type == R_X86_64_GNU_VTINHERIT &&
         x86_64_elf_howto_table[vtinherit_row + 1].type ==
             R_X86_64_GNU_VTENTRY &&
         x86_64_elf_howto_table[x32_r_32_row].type == R_X86_64_32;
}
static_assert(table_is_indexed());

// Every row keeps its addend in the record, covers its whole field with
// both masks and counts a PC-relative value from the place.
constexpr bool rows_have_shape() {
  for (const kel_reloc_howto &h : x86_64_elf_howto_table)
    if (h.source_mask != low_bits(h.bit_size) || h.dest_mask != low_bits(h.bit_size) ||
        h.pc_offset_included != h.pc_relative || h.addend_in_place ||
        h.right_shift != 0 || h.bit_position != 0)
      return false;
  return true;
}
// This also holds for a row written out by hand instead of through row().
static_assert(rows_have_shape());

// One byte is enough for the type, since the largest value used is 251.
struct code_map {
  kel_reloc_code code;
  uint8_t type;
};

// Searched in order; the first pair of a code wins.
constexpr code_map x86_64_reloc_map[] = {
    {KEL_RELOC_NONE, R_X86_64_NONE},
    {KEL_RELOC_64, R_X86_64_64},
    {KEL_RELOC_32_PCREL, R_X86_64_PC32},
    {KEL_RELOC_X86_64_GOT32, R_X86_64_GOT32},
    {KEL_RELOC_X86_64_PLT32, R_X86_64_PLT32},
    {KEL_RELOC_X86_64_COPY, R_X86_64_COPY},
    {KEL_RELOC_X86_64_GLOB_DAT, R_X86_64_GLOB_DAT},
    {KEL_RELOC_X86_64_JUMP_SLOT, R_X86_64_JUMP_SLOT},
    {KEL_RELOC_X86_64_RELATIVE, R_X86_64_RELATIVE},
    {KEL_RELOC_X86_64_GOTPCREL, R_X86_64_GOTPCREL},
    {KEL_RELOC_32, R_X86_64_32},
    {KEL_RELOC_X86_64_32S, R_X86_64_32S},
    {KEL_RELOC_16, R_X86_64_16},
    {KEL_RELOC_16_PCREL, R_X86_64_PC16},
    {KEL_RELOC_8, R_X86_64_8},
    {KEL_RELOC_8_PCREL, R_X86_64_PC8},
    {KEL_RELOC_X86_64_DTPMOD64, R_X86_64_DTPMOD64},
    {KEL_RELOC_X86_64_DTPOFF64, R_X86_64_DTPOFF64},
    {KEL_RELOC_X86_64_TPOFF64, R_X86_64_TPOFF64},
    {KEL_RELOC_X86_64_TLSGD, R_X86_64_TLSGD},
    {KEL_RELOC_X86_64_TLSLD, R_X86_64_TLSLD},
    {KEL_RELOC_X86_64_DTPOFF32, R_X86_64_DTPOFF32},
    {KEL_RELOC_X86_64_GOTTPOFF, R_X86_64_GOTTPOFF},
    {KEL_RELOC_X86_64_TPOFF32, R_X86_64_TPOFF32},
    {KEL_RELOC_64_PCREL, R_X86_64_PC64},
    {KEL_RELOC_X86_64_GOTOFF64, R_X86_64_GOTOFF64},
    {KEL_RELOC_X86_64_GOTPC32, R_X86_64_GOTPC32},
    {KEL_RELOC_X86_64_GOT64, R_X86_64_GOT64},
    {KEL_RELOC_X86_64_GOTPCREL64, R_X86_64_GOTPCREL64},
    {KEL_RELOC_X86_64_GOTPC64, R_X86_64_GOTPC64},
    {KEL_RELOC_X86_64_GOTPLT64, R_X86_64_GOTPLT64},
    {KEL_RELOC_X86_64_PLTOFF64, R_X86_64_PLTOFF64},
    {KEL_RELOC_SIZE32, R_X86_64_SIZE32},
    {KEL_RELOC_SIZE64, R_X86_64_SIZE64},
    {KEL_RELOC_X86_64_GOTPC32_TLSDESC, R_X86_64_GOTPC32_TLSDESC},
    {KEL_RELOC_X86_64_TLSDESC_CALL, R_X86_64_TLSDESC_CALL},
    {KEL_RELOC_X86_64_TLSDESC, R_X86_64_TLSDESC},
    {KEL_RELOC_X86_64_IRELATIVE, R_X86_64_IRELATIVE},
    {KEL_RELOC_X86_64_PC32_BND, R_X86_64_PC32_BND},
    {KEL_RELOC_X86_64_PLT32_BND, R_X86_64_PLT32_BND},
    {KEL_RELOC_X86_64_GOTPCRELX, R_X86_64_GOTPCRELX},
    {KEL_RELOC_X86_64_REX_GOTPCRELX, R_X86_64_REX_GOTPCRELX},
    {KEL_RELOC_VTABLE_INHERIT, R_X86_64_GNU_VTINHERIT},
    {KEL_RELOC_VTABLE_ENTRY, R_X86_64_GNU_VTENTRY},
};
// The 44 pairs are types 0 to 42 without R_X86_64_RELATIVE64, which makes 42, and the two vtable
// types. RELATIVE64 has no generic code here and is found by type or name only.
static_assert(sizeof(x86_64_reloc_map) / sizeof(x86_64_reloc_map[0]) == 44);

// Whether the object's target is of the 64-bit ELF class (x32 objects are
// read through 32-bit-class targets of the same back end).
bool is_elf64(const kel *obj) {
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  // An object without a back end or size table counts as 64-bit, so it gets the ordinary rows.
  return bed == nullptr || bed->size_info == nullptr ||
         bed->size_info->elfclass == ELFCLASS64;
}

}  // namespace

// Turns a type into a table row in steps whose order matters: the vtable types lie above
// R_X86_64_max, so they must be handled before the range test rejects them. The result points into
// the static table and must not be freed; it is null for an unknown type.
const kel_reloc_howto *elf_x86_64_rtype_to_howto(kel *obj, uint32_t r_type) {
  unsigned i;
  if (r_type == R_X86_64_32) {
    // Both candidate rows carry type 10, so the check at the end passes whichever is chosen.
    i = is_elf64(obj) ? r_type : x32_r_32_row;
  } else if (r_type == R_X86_64_GNU_VTINHERIT ||
             r_type == R_X86_64_GNU_VTENTRY) {
    // The offset is 250 - 43 = 207, which takes type 250 to row 43 and type 251 to row 44.
    i = r_type - (R_X86_64_GNU_VTINHERIT - vtinherit_row);
  } else if (r_type >= R_X86_64_max) {
    // A type such as 100 ends here: it is reported with the object's name and the caller gets
    // null.
    _kel_report("%B: invalid relocation type %d", kel_diag_object(obj),
                static_cast<int>(r_type));
    return nullptr;
  } else {
    i = r_type;
  }
  if (x86_64_elf_howto_table[i].type != r_type)
    kel_assert("elf64-x86-64", __LINE__);
  return &x86_64_elf_howto_table[i];
}

// There is no return value to signal failure: an unknown type leaves cache->howto null, and
// callers have to test for that.
void elf_x86_64_info_to_howto(kel *obj, kel_reloc_entry *cache,
                              elf_rela *dst) {
  // Only the low byte of r_info selects the type, in both classes.
  cache->howto =
      elf_x86_64_rtype_to_howto(obj, static_cast<uint32_t>(dst->r_info & 0xff));
}

// The mapped type goes through the type lookup instead of straight to the table, so KEL_RELOC_32
// gets row 45 for an x32 object and row 10 otherwise. A code without a pair gives null and no
// message.
const kel_reloc_howto *elf_x86_64_reloc_type_lookup(kel *obj,
                                                    kel_reloc_code code) {
  for (const code_map &m : x86_64_reloc_map)
    if (m.code == code) return elf_x86_64_rtype_to_howto(obj, m.type);
  return nullptr;
}

const kel_reloc_howto *elf_x86_64_reloc_name_lookup(kel *obj,
                                                    const char *name) {
  // The name "R_X86_64_32" occurs twice in the table and the scan below stops at row 10. A 32-bit
  // object must therefore be sent to its own row first.
  if (!is_elf64(obj) &&
      kel_x86::reloc_name_equal(name, x86_64_elf_howto_table[R_X86_64_32].name))
    return &x86_64_elf_howto_table[x32_r_32_row];
  for (const kel_reloc_howto &h : x86_64_elf_howto_table)
    if (h.name != nullptr && kel_x86::reloc_name_equal(name, h.name))
      return &h;
  return nullptr;
}

// Sorts a dynamic relocation into the class that the linker orders relocations by. Only the low
// byte counts, as in elf_x86_64_info_to_howto.
kel_elf_reloc_type_class elf_x86_64_reloc_class_of_type(uint32_t r_type) {
  switch (r_type & 0xff) {
    case R_X86_64_COPY:
      return reloc_class_copy;
    case R_X86_64_JUMP_SLOT:
      return reloc_class_plt;
    case R_X86_64_RELATIVE:
    case R_X86_64_RELATIVE64:
      return reloc_class_relative;
    case R_X86_64_IRELATIVE:
      return reloc_class_ifunc;
    default:
      // Types with no case of their own, such as R_X86_64_GLOB_DAT and R_X86_64_64, count as
      // normal.
      return reloc_class_normal;
  }
}
