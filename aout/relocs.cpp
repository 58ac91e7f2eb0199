// a.out relocations: the standard 8-byte and extended 12-byte records,
// their howto tables, reading a section's relocations and writing an
// output section's.
#include <strings.h>

#include <array>

#include "aout/aoutx.h"

namespace kel_aout {

namespace {

constexpr auto bitf = kel_overflow_bitfield;
constexpr auto sgn = kel_overflow_signed;
constexpr auto none = kel_overflow_none;
// Marks a table position that no record may use. It cannot be 0, because type 0 is a real row, so
// readers test type against this value before they hand a row out.
constexpr uint32_t empty_type = 0xffffffffu;

// Builds a row for the standard format, whose records have no addend field. The same mask is
// passed for both mask arguments, unlike ext_row, which passes 0 for the first because the
// extended record carries its own addend.
constexpr kel_reloc_howto std_row(uint32_t type, const char *name, int32_t size, uint32_t bits,
                                  bool pcrel, kel_overflow_check ov, bool in_place,
                                  uint64_t mask) {
  return {type, 0, size, bits, pcrel, 0, ov, nullptr, name, in_place, mask, mask, false};
}
// A filler row for positions without a meaning. Its null name makes reloc_name_lookup step over
// it, and its type makes swap_std_reloc_in and std_row_for treat it as no howto at all.
constexpr kel_reloc_howto empty_row() {
  return {empty_type, 0, 0, 0, false, 0, none, nullptr, nullptr, false, 0, 0, false};
}
// The shift is the number of low bits dropped before the value goes into the field. With
// 0x12345678, HI22 (shift 10) stores 0x48d15 and LO10 (mask 0x3ff) stores 0x278; together they
// give the full value back.
constexpr kel_reloc_howto ext_row(uint32_t type, const char *name, uint32_t shift, int32_t size,
                                  uint32_t bits, bool pcrel, kel_overflow_check ov,
                                  uint64_t mask, bool pc_offset) {
  return {type, shift, size, bits, pcrel, 0, ov, nullptr, name, false, 0, mask, pc_offset};
}

// A row's position is the sum swap_std_reloc_in computes from the record's bits: length, plus 4
// for pcrel, 8 for baserel, 16 for jmptable and 32 for relative. Position 6 is therefore length 2
// with pcrel, and 40 is baserel with relative. A row moved elsewhere would be picked for the wrong
// records.
constexpr std::array<kel_reloc_howto, std_howto_count> make_std_table() {
  std::array<kel_reloc_howto, std_howto_count> t{};
  // Value initialisation alone would leave type 0 in the gaps, which looks like the "8" row, so
  // each position is made empty before the real rows are filled in.
  for (auto &r : t) r = empty_row();
  t[0] = std_row(0, "8", 0, 8, false, bitf, true, 0xff);
  t[1] = std_row(1, "16", 1, 16, false, bitf, true, 0xffff);
  t[2] = std_row(2, "32", 2, 32, false, bitf, true, 0xffffffff);
  t[3] = std_row(3, "64", 4, 64, false, bitf, true, 0xdeaddead);
  t[4] = std_row(4, "DISP8", 0, 8, true, sgn, true, 0xff);
  t[5] = std_row(5, "DISP16", 1, 16, true, sgn, true, 0xffff);
  t[6] = std_row(6, "DISP32", 2, 32, true, sgn, true, 0xffffffff);
  t[7] = std_row(7, "DISP64", 4, 64, true, sgn, true, 0xfeedface);
  t[8] = std_row(8, "GOT_REL", 2, 0, false, bitf, false, 0);
  t[9] = std_row(9, "BASE16", 1, 16, false, bitf, false, 0xffffffff);
  t[10] = std_row(10, "BASE32", 2, 32, false, bitf, false, 0xffffffff);
  t[16] = std_row(16, "JMP_TABLE", 2, 0, false, bitf, false, 0);
  t[32] = std_row(32, "RELATIVE", 2, 0, false, bitf, false, 0);
  t[40] = std_row(40, "BASEREL", 2, 0, false, bitf, false, 0);
  return t;
}

// swap_ext_reloc_in indexes this table with the type number from the record, so position matters
// more than the type column. The two type 0 rows at positions 24 and 25 keep R_SPARC_REV32 at 26.
constexpr std::array<kel_reloc_howto, ext_howto_count> ext_table_rows = {{
    ext_row(0, "8", 0, 0, 8, false, bitf, 0xff, false),
    ext_row(1, "16", 0, 1, 16, false, bitf, 0xffff, false),
    ext_row(2, "32", 0, 2, 32, false, bitf, 0xffffffff, false),
    ext_row(3, "DISP8", 0, 0, 8, true, sgn, 0xff, false),
    ext_row(4, "DISP16", 0, 1, 16, true, sgn, 0xffff, false),
    ext_row(5, "DISP32", 0, 2, 32, true, sgn, 0xffffffff, false),
    ext_row(6, "WDISP30", 2, 2, 30, true, sgn, 0x3fffffff, false),
    ext_row(7, "WDISP22", 2, 2, 22, true, sgn, 0x3fffff, false),
    ext_row(8, "HI22", 10, 2, 22, false, bitf, 0x3fffff, false),
    ext_row(9, "22", 0, 2, 22, false, bitf, 0x3fffff, false),
    ext_row(10, "13", 0, 2, 13, false, bitf, 0x1fff, false),
    ext_row(11, "LO10", 0, 2, 10, false, none, 0x3ff, false),
    ext_row(12, "SFA_BASE", 0, 2, 32, false, bitf, 0xffffffff, false),
    ext_row(13, "SFA_OFF13", 0, 2, 32, false, bitf, 0xffffffff, false),
    ext_row(14, "BASE10", 0, 2, 10, false, none, 0x3ff, false),
    ext_row(15, "BASE13", 0, 2, 13, false, sgn, 0x1fff, false),
    ext_row(16, "BASE22", 10, 2, 22, false, bitf, 0x3fffff, false),
    ext_row(17, "PC10", 0, 2, 10, true, none, 0x3ff, true),
    ext_row(18, "PC22", 10, 2, 22, true, sgn, 0x3fffff, true),
    ext_row(19, "JMP_TBL", 2, 2, 30, true, sgn, 0x3fffffff, false),
    ext_row(20, "SEGOFF16", 0, 2, 0, false, bitf, 0, false),
    ext_row(21, "GLOB_DAT", 0, 2, 0, false, bitf, 0, false),
    ext_row(22, "JMP_SLOT", 0, 2, 0, false, bitf, 0, false),
    ext_row(23, "RELATIVE", 0, 2, 0, false, bitf, 0, false),
    ext_row(0, "R_SPARC_NONE", 0, 3, 0, false, none, 0, true),
    ext_row(0, "R_SPARC_NONE", 0, 3, 0, false, none, 0, true),
    ext_row(26, "R_SPARC_REV32", 0, 2, 32, false, none, 0xffffffff, false),
}};

constexpr auto std_table_rows = make_std_table();

}  // namespace

// constinit demands that the table be built at compile time, so code running during static
// initialisation can already use it. Each position needs its R(i): one left off the end would be
// zero-filled and pass for type 0 instead of an empty row.
constinit const kel_reloc_howto std_howto_table[std_howto_count] = {
#define R(i) std_table_rows[i]
    R(0),  R(1),  R(2),  R(3),  R(4),  R(5),  R(6),  R(7),  R(8),  R(9),  R(10),
    R(11), R(12), R(13), R(14), R(15), R(16), R(17), R(18), R(19), R(20), R(21),
    R(22), R(23), R(24), R(25), R(26), R(27), R(28), R(29), R(30), R(31), R(32),
    R(33), R(34), R(35), R(36), R(37), R(38), R(39), R(40)};
#undef R
constinit const kel_reloc_howto ext_howto_table[ext_howto_count] = {
#define R(i) ext_table_rows[i]
    R(0),  R(1),  R(2),  R(3),  R(4),  R(5),  R(6),  R(7),  R(8),  R(9),
    R(10), R(11), R(12), R(13), R(14), R(15), R(16), R(17), R(18), R(19),
    R(20), R(21), R(22), R(23), R(24), R(25), R(26)};
#undef R

// Returns a pointer into std_howto_table, or null for a code not listed, so callers must check.
// The 64-bit rows 3 and 7 are not offered; swap_std_reloc_out refuses them as well.
const kel_reloc_howto *std_reloc_type_lookup(kel_reloc_code code) {
  switch (code) {
    case KEL_RELOC_8: return &std_howto_table[0];
    case KEL_RELOC_16: return &std_howto_table[1];
    case KEL_RELOC_32: return &std_howto_table[2];
    case KEL_RELOC_8_PCREL: return &std_howto_table[4];
    case KEL_RELOC_16_PCREL: return &std_howto_table[5];
    case KEL_RELOC_32_PCREL: return &std_howto_table[6];
    case KEL_RELOC_16_BASEREL: return &std_howto_table[9];
    case KEL_RELOC_32_BASEREL: return &std_howto_table[10];
    default: return nullptr;
  }
}

// The pointer returned lies inside ext_howto_table, which matters later: swap_ext_reloc_out
// accepts a howto only if its address falls in that table. Codes not listed give null.
const kel_reloc_howto *ext_reloc_type_lookup(kel_reloc_code code) {
  switch (code) {
    case KEL_RELOC_8: return &ext_howto_table[0];
    case KEL_RELOC_16: return &ext_howto_table[1];
    case KEL_RELOC_32: return &ext_howto_table[2];
    case KEL_RELOC_32_PCREL_S2: return &ext_howto_table[6];
    case KEL_RELOC_HI22: return &ext_howto_table[8];
    case KEL_RELOC_LO10: return &ext_howto_table[11];
    default: return nullptr;
  }
}

// Compares without regard to case and returns the first match, so "r_sparc_none" in the extended
// table gives row 24 and not 25. The same name can mean different rows: "RELATIVE" is row 32 in
// the standard table and row 23 in the extended one. The name must not be null, since strcasecmp
// needs two strings.
const kel_reloc_howto *reloc_name_lookup(bool extended, const char *name) {
  const kel_reloc_howto *table = extended ? ext_howto_table : std_howto_table;
  const unsigned n = extended ? ext_howto_count : std_howto_count;
  for (unsigned i = 0; i < n; ++i)
    if (table[i].name != nullptr && strcasecmp(table[i].name, name) == 0) return &table[i];
  return nullptr;
}

// Resolves a relocation that is not against a symbol: the index then holds a segment type code,
// with or without the external bit. The entry is pointed at that section's own symbol.
void section_reloc_target(kel *obj, uint32_t index, kel_reloc_entry *entry, int64_t addend) {
  aout_data *d = adata(obj);
  kel_section *sec = nullptr;
  switch (index) {
    case AOUT_N_TEXT: case AOUT_N_TEXT | AOUT_N_EXT: sec = d->text_section; break;
    case AOUT_N_DATA: case AOUT_N_DATA | AOUT_N_EXT: sec = d->data_section; break;
    case AOUT_N_BSS: case AOUT_N_BSS | AOUT_N_EXT: sec = d->bss_section; break;
    default: break;
  }
  // An index that names none of the three segments, or one whose section pointer is null, becomes
  // relative to the absolute section with the addend unchanged. The entry still gets a symbol slot
  // this way.
  if (sec == nullptr) {
    entry->symbol_slot = kel_abs_section_ptr->symbol_slot;
    entry->addend = static_cast<kel_vma>(addend);
    return;
  }
  entry->symbol_slot = sec->symbol_slot;
  // Turns an absolute address into an offset from the section. With data at 0x2000, an extended
  // addend of 0x2010 becomes 0x10. Standard records pass 0 and get minus 0x2000, which offsets the
  // address held in the section contents.
  entry->addend = static_cast<kel_vma>(addend) - sec->vma;
}

// Decodes one 8-byte record. It cannot fail: a bit combination without a row leaves a null howto,
// which users of the entry must expect. The symbol slot points into the caller's symbols array, so
// that array has to live as long as the entry.
void swap_std_reloc_in(kel *obj, const aout_external_std_reloc *ext, kel_reloc_entry *entry,
                       kel_symbol **symbols, uint64_t symbol_count, bool big) {
  const kel_record_io io(obj);
  const std_bits &b = big ? std_bits_big : std_bits_little;
  entry->address = io.get(ext->r_address);
  const uint32_t index = get_index(ext->r_index, big);
  const uint8_t bits = ext->r_bits[0];
  const bool pcrel = (bits & b.pcrel) != 0;
  const unsigned length = (bits & b.length_mask) >> b.length_shift;
  bool is_extern = (bits & b.ext) != 0;
  const bool baserel = (bits & b.baserel) != 0;
  const bool jmptable = (bits & b.jmptable) != 0;
  const bool relative = (bits & b.relative) != 0;
  // The flags are booleans that count as 0 or 1. Length 2 with pcrel gives 6, DISP32; length 3
  // with baserel gives 11, an empty row and so a null howto. With all bits set the sum is 63,
  // beyond the last row at 40, hence the bound test before the table is touched.
  const unsigned row = length + 4 * pcrel + 8 * baserel + 16 * jmptable + 32 * relative;
  entry->howto = row < std_howto_count && std_howto_table[row].type != empty_type
                     ? &std_howto_table[row]
                     : nullptr;
  // For a base-relative record the index is read as a symbol number even when the extern bit is
  // clear. Without this line it would be taken for a segment code by section_reloc_target.
  if (baserel) is_extern = true;
  if (is_extern) {
    // An index past the symbol table, or a caller without symbols, falls back to the absolute
    // section's symbol instead of forming a pointer outside the array.
    if (symbols != nullptr && index < symbol_count) {
      entry->symbol_slot = symbols + index;
      entry->addend = 0;
    } else {
      entry->symbol_slot = kel_abs_section_ptr->symbol_slot;
      entry->addend = 0;
    }
    return;
  }
  section_reloc_target(obj, index, entry, 0);
}

// Decodes one 12-byte record. Unlike the standard form, the address is read as signed and the
// addend comes from the record itself.
void swap_ext_reloc_in(kel *obj, const aout_external_ext_reloc *ext, kel_reloc_entry *entry,
                       kel_symbol **symbols, uint64_t symbol_count, bool big) {
  const kel_record_io io(obj);
  entry->address = static_cast<kel_vma>(io.get_signed(ext->r_address));
  const uint32_t index = get_index(ext->r_index, big);
  const uint8_t tb = ext->r_type[0];
  // The type byte has two layouts. Big-endian keeps extern in the top bit and the type in the low
  // five; little-endian keeps extern in the lowest bit and the type in the top five. An external
  // HI22, type 8, is 0x88 in the first and 0x41 in the second.
  bool is_extern = big ? (tb & 0x80) != 0 : (tb & 0x01) != 0;
  const unsigned type = big ? tb & 0x1f : tb >> 3;
  // Five bits can hold up to 31 while the last row is 26, so types 27 to 31 get a null howto.
  entry->howto = type < ext_howto_count ? &ext_howto_table[type] : nullptr;
  // BASE10, BASE13 and BASE22 carry a symbol number whatever their extern bit says, as
  // base-relative records do in the standard format.
  if (type == 14 || type == 15 || type == 16) is_extern = true;
  const int64_t addend = io.get_signed(ext->r_addend);
  if (is_extern) {
    if (symbols != nullptr && index < symbol_count)
      entry->symbol_slot = symbols + index;
    else
      entry->symbol_slot = kel_abs_section_ptr->symbol_slot;
    // Against a symbol the addend is kept as it stands. Only the section case below has a base
    // address to take out.
    entry->addend = static_cast<kel_vma>(addend);
    return;
  }
  section_reloc_target(obj, index, entry, addend);
}

namespace {

// The standard row that writes HOWTO: the row itself, or for a howto of
// another format the row of its size and pc-relativity.
const kel_reloc_howto *std_row_for(const kel_reloc_howto *howto) {
  if (howto == nullptr) return nullptr;
  if (is_std_howto(howto)) return howto->type == empty_type ? nullptr : howto;
  unsigned length;
  switch (howto->size) {
    case 0: length = 0; break;
    case 1: length = 1; break;
    case 2: length = 2; break;
    default: return nullptr;
  }
  // The standard format can only patch whole bytes, so the field must fill its unit: size 2 needs
  // 32 bits. WDISP30, with size 2 but 30 bits, is refused, while the extended DISP16 passes and
  // maps to row 5.
  if (howto->bit_size != 8u << length) return nullptr;
  return &std_howto_table[length + (howto->pc_relative ? 4 : 0)];
}

// Returns false so that a writer can report, set the error and fail in a single return statement.
bool unexpected_reloc(kel *obj) {
  _kel_report("%B: unexpected relocation type", kel_diag_object(obj));
  kel_set_error(kel_error_bad_value);
  return false;
}

// The index a symbol was written at; false when no table was written.
bool written_index(kel *obj, const kel_symbol *s, uint32_t *index) {
  // Depends on write_syms having finished for this object: it stores each symbol's position in
  // client_word.i and sets written_symbol_count last. Relocations against symbols can therefore
  // only be written after the symbol table.
  const aout_data *d = adata(obj);
  if (obj->output_symbols == nullptr || d->written_symbol_count == 0 ||
      s->client_word.i >= d->written_symbol_count) {
    _kel_report("%B: relocation against a symbol missing from the symbol table",
                kel_diag_object(obj));
    kel_set_error(kel_error_bad_value);
    return false;
  }
  // The record's index field is three bytes wide, so 0xffffff is the highest symbol number it can
  // hold.
  if (s->client_word.i >= (uint64_t{1} << 24)) {
    kel_set_error(kel_error_file_too_big);
    return false;
  }
  *index = static_cast<uint32_t>(s->client_word.i);
  return true;
}

}  // namespace

// Encodes one 8-byte record. The entry's addend is not stored, since the format has no field for
// it; it has to be in the section contents already.
bool swap_std_reloc_out(kel *obj, const kel_reloc_entry *entry, aout_external_std_reloc *ext,
                        bool big) {
  const kel_reloc_howto *howto = std_row_for(entry->howto);
  // Rows 3 and 7 have a size code the 2-bit length cannot hold.
  if (howto == nullptr || howto->size > 2) return unexpected_reloc(obj);
  const kel_record_io io(obj);
  const std_bits &b = big ? std_bits_big : std_bits_little;
  // The address field has four bytes. A larger address is refused here because storing it would
  // silently cut off its upper part.
  if (entry->address > 0xffffffffu) {
    kel_set_error(kel_error_file_too_big);
    return false;
  }
  io.put(entry->address, ext->r_address);
  uint8_t bits = static_cast<uint8_t>(static_cast<unsigned>(howto->size) << b.length_shift);
  if (howto->pc_relative) bits |= b.pcrel;
  // A standard row's type is its table position, so its bits 8, 16 and 32 are the same weights
  // swap_std_reloc_in adds up. BASE32 is type 10, which is 8 + 2, and sets only baserel here.
  if ((howto->type & 8) != 0) bits |= b.baserel;
  if ((howto->type & 16) != 0) bits |= b.jmptable;
  if ((howto->type & 32) != 0) bits |= b.relative;

  const kel_symbol *s = entry->symbol_slot != nullptr ? *entry->symbol_slot : nullptr;
  if (s == nullptr || s->section == nullptr) return unexpected_reloc(obj);
  // A symbol from an input file has its section mapped to an output section; a section without
  // such a mapping stands for itself.
  const kel_section *o = s->section->output_section != nullptr ? s->section->output_section
                                                                : s->section;
  uint32_t index;
  // These symbols have no segment of the output to be relative to, or, if weak, may still be
  // replaced by another definition. They are referred to by symbol number with the extern bit set;
  // the absolute section's own symbol needs only a type code.
  if (kel_is_com_section(o) || kel_is_abs_section(o) || kel_is_und_section(o) ||
      (s->flags & KEL_SYM_WEAK) != 0) {
    if (s == kel_abs_section_ptr->symbol) {
      index = AOUT_N_ABS;
    } else {
      if (!written_index(obj, s, &index)) return false;
      bits |= b.ext;
    }
  } else {
    // The index names the section here and the extern bit stays clear. section_reloc_target
    // compares such an index with the text, data and bss type codes, so output_index has to hold
    // those codes for the record to be read back.
    index = static_cast<uint32_t>(o->output_index);
  }
  put_index(index, ext->r_index, big);
  ext->r_bits[0] = bits;
  return true;
}

bool swap_ext_reloc_out(kel *obj, const kel_reloc_entry *entry, aout_external_ext_reloc *ext,
                        bool big) {
  const kel_reloc_howto *howto = entry->howto;
  // There is no conversion as in std_row_for: the howto must be a row of ext_howto_table itself,
  // judged by its address. An equal copy held elsewhere is refused.
  if (howto == nullptr || howto < ext_howto_table || howto >= ext_howto_table + ext_howto_count)
    return unexpected_reloc(obj);
  const kel_record_io io(obj);
  io.put(entry->address, ext->r_address);
  const kel_symbol *s = entry->symbol_slot != nullptr ? *entry->symbol_slot : nullptr;
  if (s == nullptr || s->section == nullptr) return unexpected_reloc(obj);
  const kel_section *o = s->section->output_section != nullptr ? s->section->output_section
                                                                : s->section;
  kel_vma addend = entry->addend;
  uint32_t index;
  bool is_extern = false;
  // Reverses the subtraction in section_reloc_target. An addend of 0x10 against a data section at
  // 0x2000 is stored as 0x2010.
  if ((s->flags & KEL_SYM_SECTION) != 0) {
    addend += o->vma;
    index = kel_is_abs_section(o) ? AOUT_N_ABS : static_cast<uint32_t>(o->output_index);
  } else if (kel_is_abs_section(s->section)) {
    index = AOUT_N_ABS;
  } else {
    if (!written_index(obj, s, &index)) return false;
    is_extern = kel_is_und_section(s->section) || (s->flags & KEL_SYM_GLOBAL) != 0;
  }
  put_index(index, ext->r_index, big);
  const unsigned type = howto->type & 0x1f;
  // Must mirror the decoding in swap_ext_reloc_in. An external LO10, type 11, becomes 0x8b in
  // big-endian layout and 0x59 in little-endian.
  ext->r_type[0] = static_cast<uint8_t>(big ? (is_extern ? 0x80 : 0) | type
                                            : (is_extern ? 0x01 : 0) | (type << 3));
  io.put(addend, ext->r_addend);
  return true;
}

bool slurp_reloc_table(kel *obj, kel_section *sec, kel_symbol **symbols, bool big) {
  // The table is read once per section. Later calls return at once and ignore their symbols
  // argument, so the entries keep pointing into the array given on the first successful load.
  // Constructor sections keep their relocations in a chain, so nothing is read for them.
  if (sec->input_relocs != nullptr || (sec->flags & KEL_SEC_CONSTRUCTOR) != 0) return true;
  aout_data *d = adata(obj);
  uint64_t size;
  if (sec == d->data_section)
    size = d->exec_header->data_relocs_size;
  else if (sec == d->text_section)
    size = d->exec_header->text_relocs_size;
  else if (sec == d->bss_section)
    return true;
  else {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  const uint64_t entry_size = d->reloc_entry_size;
  // A trailing partial record is dropped: 20 bytes of 8-byte records count as 2, and only 16 bytes
  // are read.
  const uint64_t count = size / entry_size;
  if (count == 0) return true;
  const uint64_t bytes = count * entry_size;
  const uint64_t pos = static_cast<uint64_t>(sec->reloc_file_offset);
  // Checked before any allocation, so a corrupt header size fails as a truncated file and not as a
  // huge memory request.
  if (!kel_file_range_exists(obj, pos, bytes, kel_error_file_truncated)) return false;
  kel_heap_ptr<uint8_t> raw(static_cast<uint8_t *>(std::malloc(bytes)));
  if (raw == nullptr) {
    kel_set_error(kel_error_no_memory);
    return false;
  }
  // The raw records are temporary and freed on return, but the decoded entries are allocated
  // against the object because the section goes on pointing to them.
  auto *relocs = static_cast<kel_reloc_entry *>(kel_zalloc2(obj, count, sizeof(kel_reloc_entry)));
  if (relocs == nullptr) return false;
  if (!kel_read_exact_at(obj, pos, raw.get(), bytes, kel_error_file_truncated)) return false;
  for (uint64_t i = 0; i < count; ++i) {
    // The record size alone decides the format. The symbol limit passed on is obj->symbol_count,
    // so a non-null symbols array must have at least that many slots.
    if (entry_size == AOUT_EXT_RELOC_SIZE)
      swap_ext_reloc_in(obj, kel_record_at<aout_external_ext_reloc>(raw.get() + i * entry_size),
                        relocs + i, symbols, obj->symbol_count, big);
    else
      swap_std_reloc_in(obj, kel_record_at<aout_external_std_reloc>(raw.get() + i * entry_size),
                        relocs + i, symbols, obj->symbol_count, big);
  }
  // Set only after each record has been decoded. A failure above leaves input_relocs null, so a
  // later call tries again.
  sec->input_relocs = relocs;
  sec->reloc_count = static_cast<uint32_t>(count);
  return true;
}

bool squirt_out_relocs(kel *obj, kel_section *sec, bool big) {
  // Having nothing to write counts as success, which lets a caller pass each section without
  // testing it first.
  if (sec == nullptr || sec->reloc_count == 0 || sec->output_relocs == nullptr) return true;
  aout_data *d = adata(obj);
  const uint64_t entry_size = d->reloc_entry_size;
  const uint64_t bytes = uint64_t{sec->reloc_count} * entry_size;
  kel_heap_ptr<uint8_t> raw(static_cast<uint8_t *>(std::calloc(1, bytes)));
  if (raw == nullptr) {
    kel_set_error(kel_error_no_memory);
    return false;
  }
  // All records are encoded in memory first. If one cannot be expressed, the function returns
  // before the write and no part of the table reaches the file.
  for (uint32_t i = 0; i < sec->reloc_count; ++i) {
    const kel_reloc_entry *r = sec->output_relocs[i];
    const bool ok =
        entry_size == AOUT_EXT_RELOC_SIZE
            ? swap_ext_reloc_out(obj, r, kel_record_at<aout_external_ext_reloc>(raw.get() + i * entry_size), big)
            : swap_std_reloc_out(obj, r, kel_record_at<aout_external_std_reloc>(raw.get() + i * entry_size), big);
    if (!ok) return false;
  }
  // Writes at the current file position, so the caller has to seek to the section's relocation
  // area beforehand. A short write counts as failure.
  return kel_bwrite(raw.get(), bytes, obj) == static_cast<kel_file_ptr>(bytes);
}

// Gives the bytes needed for the pointer array that canonicalize_reloc fills, including its
// closing null. Three relocations with 8-byte pointers need 32 bytes. The count comes from the
// header, and no relocation is decoded here.
long get_reloc_upper_bound(kel *obj, kel_section *sec) {
  if (obj->format != kel_format_object || adata(obj) == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return -1;
  }
  aout_data *d = adata(obj);
  if ((sec->flags & KEL_SEC_CONSTRUCTOR) != 0)
    return static_cast<long>((sec->reloc_count + 1) * sizeof(kel_reloc_entry *));
  uint64_t size;
  if (sec == d->data_section)
    size = d->exec_header->data_relocs_size;
  else if (sec == d->text_section)
    size = d->exec_header->text_relocs_size;
  else if (sec == d->bss_section)
    return sizeof(kel_reloc_entry *);
  else {
    kel_set_error(kel_error_invalid_operation);
    return -1;
  }
  const uint64_t count = size / d->reloc_entry_size;
  // The table must be there before its size is handed out for an
  // allocation.
  if (!kel_file_range_exists(obj, static_cast<uint64_t>(sec->reloc_file_offset),
                             count * d->reloc_entry_size, kel_error_file_truncated))
    return -1;
  return static_cast<long>((count + 1) * sizeof(kel_reloc_entry *));
}

// Fills the caller's array, which must have the size get_reloc_upper_bound reported, and returns
// the count without the closing null. The pointers refer to the section's own entries, not to
// copies, so changes made through them are seen by later callers.
long canonicalize_reloc(kel *obj, kel_section *sec, kel_reloc_entry **relocs,
                        kel_symbol **symbols, bool big) {
  aout_data *d = adata(obj);
  if (d == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return -1;
  }
  // Bss has no relocation table, so it gets an empty list.
  if (sec == d->bss_section) {
    relocs[0] = nullptr;
    return 0;
  }
  if (!slurp_reloc_table(obj, sec, symbols, big)) return -1;
  if ((sec->flags & KEL_SEC_CONSTRUCTOR) != 0) {
    // The constructor chain is a linked list of relocation entries.
    struct chain {
      // The chain arrives as an untyped pointer, so these two members must match, in order and
      // type, the nodes that the code building the chain allocates.
      chain *next;
      kel_reloc_entry relent;
    };
    uint32_t n = 0;
    // The walk stops at reloc_count even if the chain is longer, because the caller's array was
    // sized from that number.
    for (auto *c = static_cast<chain *>(sec->constructor_chain); c != nullptr && n < sec->reloc_count;
         c = c->next)
      relocs[n++] = &c->relent;
    relocs[n] = nullptr;
    return n;
  }
  if (sec->input_relocs == nullptr) {
    relocs[0] = nullptr;
    return 0;
  }
  for (uint32_t i = 0; i < sec->reloc_count; ++i) relocs[i] = sec->input_relocs + i;
  relocs[sec->reloc_count] = nullptr;
  return sec->reloc_count;
}

}  // namespace kel_aout
