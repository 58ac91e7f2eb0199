// What the files of the DWARF 2-4 line reader share: the DWARF codes it
// reads, and the services of each layer that the layers above use.  Private
// to lineinfo/.
#ifndef KEL_LINEINFO_DWARF2_INTERNAL_H
#define KEL_LINEINFO_DWARF2_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "core/reader.h"
#include "kel.h"
#include "kel/lineinfo.h"
#include "lineinfo/dwarf2.h"

namespace kel_lineinfo {

// ---- DWARF codes ----

constexpr uint32_t DW_TAG_entry_point = 0x03;
constexpr uint32_t DW_TAG_compile_unit = 0x11;
constexpr uint32_t DW_TAG_inlined_subroutine = 0x1d;
constexpr uint32_t DW_TAG_subprogram = 0x2e;
constexpr uint32_t DW_TAG_variable = 0x34;

constexpr uint32_t DW_AT_location = 0x02;
constexpr uint32_t DW_AT_name = 0x03;
constexpr uint32_t DW_AT_stmt_list = 0x10;
constexpr uint32_t DW_AT_low_pc = 0x11;
// In DWARF 4 this is an address only in DW_FORM_addr; in a constant form it is a length to add to
// low_pc. With low_pc 0x400 and a constant 0x20, the range ends at 0x420.
constexpr uint32_t DW_AT_high_pc = 0x12;
constexpr uint32_t DW_AT_language = 0x13;
constexpr uint32_t DW_AT_comp_dir = 0x1b;
// Like DW_AT_specification, this refers to another entry that may hold the name and declaration,
// so an entry without a name of its own is not necessarily nameless.
constexpr uint32_t DW_AT_abstract_origin = 0x31;
constexpr uint32_t DW_AT_decl_file = 0x3a;
constexpr uint32_t DW_AT_decl_line = 0x3b;
constexpr uint32_t DW_AT_external = 0x3f;
constexpr uint32_t DW_AT_specification = 0x47;
// Used in place of a single low_pc and high_pc pair when the code is not contiguous.
constexpr uint32_t DW_AT_ranges = 0x55;
constexpr uint32_t DW_AT_call_file = 0x58;
constexpr uint32_t DW_AT_call_line = 0x59;
constexpr uint32_t DW_AT_linkage_name = 0x6e;
// The vendor code used before DW_AT_linkage_name became standard. Both occur in DWARF 2-4 data and
// carry the same kind of name.
constexpr uint32_t DW_AT_MIPS_linkage_name = 0x2007;

constexpr uint32_t DW_FORM_addr = 0x01;
constexpr uint32_t DW_FORM_block2 = 0x03;
constexpr uint32_t DW_FORM_block4 = 0x04;
constexpr uint32_t DW_FORM_data2 = 0x05;
constexpr uint32_t DW_FORM_data4 = 0x06;
constexpr uint32_t DW_FORM_data8 = 0x07;
constexpr uint32_t DW_FORM_string = 0x08;
constexpr uint32_t DW_FORM_block = 0x09;
constexpr uint32_t DW_FORM_block1 = 0x0a;
constexpr uint32_t DW_FORM_data1 = 0x0b;
constexpr uint32_t DW_FORM_flag = 0x0c;
constexpr uint32_t DW_FORM_sdata = 0x0d;
constexpr uint32_t DW_FORM_strp = 0x0e;
constexpr uint32_t DW_FORM_udata = 0x0f;
// Counted from the start of the debug info section, while ref1 to ref8 and ref_udata count from
// the start of their own unit. Mixing up the two bases leads to the wrong entry.
constexpr uint32_t DW_FORM_ref_addr = 0x10;
constexpr uint32_t DW_FORM_ref1 = 0x11;
constexpr uint32_t DW_FORM_ref2 = 0x12;
constexpr uint32_t DW_FORM_ref4 = 0x13;
constexpr uint32_t DW_FORM_ref8 = 0x14;
constexpr uint32_t DW_FORM_ref_udata = 0x15;
// The real form is stored in the data just before the value, so handling this form means
// dispatching a second time.
constexpr uint32_t DW_FORM_indirect = 0x16;
constexpr uint32_t DW_FORM_sec_offset = 0x17;
constexpr uint32_t DW_FORM_exprloc = 0x18;
// The form itself means true and no bytes follow, so a reader must not advance for it.
constexpr uint32_t DW_FORM_flag_present = 0x19;
constexpr uint32_t DW_FORM_ref_sig8 = 0x20;
// This form and the next hold offsets into a separate alternate debug file, not into the sections
// of the file being read.
constexpr uint32_t DW_FORM_GNU_ref_alt = 0x1f20;
constexpr uint32_t DW_FORM_GNU_strp_alt = 0x1f21;

// A location expression starting with this opcode gives a fixed address, as for a static variable;
// stack variables use other opcodes.
constexpr uint8_t DW_OP_addr = 0x03;

// Not an operation in itself: a length and then one of the DW_LNE codes follow. The length allows
// an unknown extended opcode to be skipped.
constexpr uint8_t DW_LNS_extended_op = 0;
constexpr uint8_t DW_LNS_copy = 1;
constexpr uint8_t DW_LNS_advance_pc = 2;
constexpr uint8_t DW_LNS_advance_line = 3;
constexpr uint8_t DW_LNS_set_file = 4;
constexpr uint8_t DW_LNS_set_column = 5;
constexpr uint8_t DW_LNS_negate_stmt = 6;
constexpr uint8_t DW_LNS_set_basic_block = 7;
constexpr uint8_t DW_LNS_const_add_pc = 8;
// Its operand is a plain two-byte value, neither LEB128 nor scaled by the minimum instruction
// length as the operand of advance_pc is. DWARF 3 adds standard opcodes 10 to 12, which have no
// names here; the operand counts in a line table's header allow them to be stepped over.
constexpr uint8_t DW_LNS_fixed_advance_pc = 9;
constexpr uint8_t DW_LNE_end_sequence = 1;
constexpr uint8_t DW_LNE_set_address = 2;
constexpr uint8_t DW_LNE_define_file = 3;
constexpr uint8_t DW_LNE_set_discriminator = 4;
constexpr uint8_t DW_LNE_HP_source_file_correlation = 0x80;

// Section-name rows.
constexpr unsigned debug_abbrev = 0;
// These numbers are positions in the names table, with gaps for rows not named here, so they must
// change together with the table's order.
constexpr unsigned debug_info = 3;
constexpr unsigned debug_line = 5;
constexpr unsigned debug_ranges = 11;
constexpr unsigned debug_str = 14;

constexpr const char linkonce_wi[] = ".gnu.linkonce.wi.";
// sizeof counts the terminating null, which a prefix comparison must leave out: the array has 18
// bytes and the prefix 17.
constexpr size_t linkonce_wi_len = sizeof linkonce_wi - 1;

// Languages whose DW_AT_name is the symbol name.
constexpr bool non_mangling_language(uint32_t lang) {
  switch (lang) {
    case 1: case 2: case 3: case 5: case 6: case 7: case 9: case 12:
    case 13: case 15: case 18: case 29:
      return true;
    default:
      return false;
  }
}

// An attribute's name does not fix its form, so the form has to be tested before a value is used
// as text.
constexpr bool is_string_form(uint32_t form) {
  return form == DW_FORM_string || form == DW_FORM_strp ||
         form == DW_FORM_GNU_strp_alt;
}

// DW_FORM_exprloc belongs here because it too is a length followed by that many bytes.
constexpr bool is_block_form(uint32_t form) {
  return form == DW_FORM_block || form == DW_FORM_block1 ||
         form == DW_FORM_block2 || form == DW_FORM_block4 ||
         form == DW_FORM_exprloc;
}

// The attributes the walk over a unit's entries uses of a function's and
// of a variable's entry.
constexpr bool is_function_attribute(uint32_t name) {
  switch (name) {
    case DW_AT_call_file: case DW_AT_call_line: case DW_AT_abstract_origin:
    case DW_AT_specification: case DW_AT_name: case DW_AT_linkage_name:
    case DW_AT_MIPS_linkage_name: case DW_AT_low_pc: case DW_AT_high_pc:
    case DW_AT_ranges: case DW_AT_decl_file: case DW_AT_decl_line:
      return true;
    default:
      return false;
  }
}

// The location and external flag matter only for variables. Unlike the function list, this one has
// no linkage names and no references to other entries.
constexpr bool is_variable_attribute(uint32_t name) {
  return name == DW_AT_name || name == DW_AT_decl_file ||
         name == DW_AT_decl_line || name == DW_AT_external ||
         name == DW_AT_location;
}

// ---- Section loading (dwarf2-sections.cpp) ----

// section_address: the address of a section as the debugging data sees
// it (its output section's address plus its offset there, or its own);
// section_size: its size as stored; read_section: makes sure the section
// of one row of the names table is loaded into BUFFER and SIZE (once per
// stash) and that OFFSET lies inside it.
kel_vma section_address(const kel_section *sec);
uint64_t section_size(const kel_section *sec);
kel_endian object_order(const kel *obj);
void prepare_section(kel *obj, kel_section *sec);
bool section_size_ok(kel *obj, kel_section *sec);
bool load_section_into(kel *obj, kel_section *sec, kel_symbol **symbols,
                       uint8_t *into);
bool read_section(dwarf2_stash *stash, kel *obj,
                  const kel_debug_section_names *row, kel_symbol **symbols,
                  uint64_t offset, uint8_t **buffer, uint64_t *size);
kel_section *find_debug_info(kel *obj, const kel_debug_section_names *names,
                             kel_section *after);
kel *open_separate_debug_file(kel *obj, const kel_debug_section_names *names,
                              kel_symbol ***symbols_out);
bool open_alt_object(dwarf2_stash *stash, kel *from);
bool place_sections(kel *obj, dwarf2_stash *stash);
void unplace_sections(dwarf2_stash *stash);

// ---- Fixed-size reads, abbreviations, attribute values and ranges
// (dwarf2-values.cpp) ----

uint64_t read_fixed(kel_reader &rd, unsigned width);
uint64_t read_uleb(kel_reader &rd);
int64_t read_sleb(kel_reader &rd);
// Needs the unit because the size of an address is set in each unit's header.
uint64_t read_address(const dwarf2_comp_unit *unit, kel_reader &rd);
const char *read_string(kel_reader &rd);
dwarf2_abbrev *lookup_abbrev(dwarf2_abbrev **table, uint64_t number);
// Abbreviation numbers are unique only within the table at one offset, so an entry's number must
// be looked up in its own unit's table.
dwarf2_abbrev **read_abbrevs(kel *obj, uint64_t offset, dwarf2_stash *stash,
                             uint8_t **buffer, uint64_t *size,
                             kel_symbol **symbols);
// The reader is passed by reference and has to end up just past the value, since the next
// attribute starts there. skip_attribute_value must consume the same bytes for the same form.
// DEPTH starts at 0 for an outside caller.
bool read_attribute_value(dwarf2_attribute *attr, uint32_t form,
                          dwarf2_comp_unit *unit, kel_reader &rd,
                          int depth = 0);
bool skip_attribute_value(uint32_t form, const dwarf2_comp_unit *unit,
                          kel_reader &rd, int depth = 0);
bool read_rangelist(dwarf2_comp_unit *unit, dwarf2_arange *first,
                    uint64_t offset);
bool arange_contains(const dwarf2_arange *first, uint64_t address);

// ---- Line programs (dwarf2-lines.cpp) ----

char *concat_filename(const dwarf2_line_info_table *table, uint64_t file);
const char *pool_copy(kel *obj, const char *text);
bool run_line_program(dwarf2_comp_unit *unit, dwarf2_line_info_table *table);
dwarf2_line_info_table *decode_line_info(dwarf2_comp_unit *unit);
uint64_t lookup_address_in_line_info_table(dwarf2_line_info_table *table,
                                           uint64_t address,
                                           const char **file_slot,
                                           uint32_t *line_slot,
                                           uint32_t *discriminator_slot);

// ---- Units and their functions and variables (dwarf2-units.cpp) ----

bool scan_unit_for_symbols(dwarf2_comp_unit *unit);
// Takes a const unit, unlike its neighbours, so the test cannot fill in any of the unit's own
// fields.
bool comp_unit_contains_address(const dwarf2_comp_unit *unit, uint64_t address);
bool comp_unit_maybe_decode_line_info(dwarf2_comp_unit *unit);
void prepare_units(dwarf2_stash *stash);
// FUNCTION_SLOT receives the function's record, not just its name as FILE_SLOT does for the file.
uint64_t comp_unit_find_nearest_line(dwarf2_comp_unit *unit, uint64_t address,
                                     const char **file_slot,
                                     dwarf2_funcinfo **function_slot,
                                     uint32_t *line_slot,
                                     uint32_t *discriminator_slot);
bool comp_unit_find_line(dwarf2_comp_unit *unit, kel_symbol *symbol,
                         uint64_t address, const char **file_slot,
                         uint32_t *line_slot);
bool units_for_address(dwarf2_stash *stash, uint64_t address,
                       dwarf2_comp_unit **out, uint32_t limit, uint32_t *count);

}  // namespace kel_lineinfo

#endif  // KEL_LINEINFO_DWARF2_INTERNAL_H
