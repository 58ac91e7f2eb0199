// Special sections: the rows that preset the ELF type and flags of a
// section a program makes, and the ELF new-section hook.

#include <cstring>
#include <type_traits>

#include "elf/read-support.h"
#include "kel.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"

// Gives a section its ELF header type and flags from its name, so that ".bss.x" starts as
// writable, allocated SHT_NOBITS. The new-section hook makes sure the section has its ELF record,
// sets uses_rela, looks the name up and copies the matching row into the header. The lookup tries
// the backend's own rows first, then a generic table picked by the name's second character. Within
// a table the first matching row wins, so row order matters. The asserts hold because the hook
// uses zeroed raw memory as this record, with no constructor run.
static_assert(std::is_standard_layout_v<kel_elf_section_data>);
static_assert(std::is_trivially_destructible_v<kel_elf_section_data>);

namespace {

// N counts the literal's closing NUL, so the stored length is N - 1: ".bss" has N = 5 and length
// 4.
template <std::size_t N>
constexpr kel_elf_special_section row(const char (&prefix)[N], int suffix,
                                      uint32_t type, uint64_t flags) {
  return {prefix, static_cast<uint32_t>(N - 1), suffix, type, flags};
}

// A row whose text is the prefix followed by a suffix of SUFFIX
// characters.
template <std::size_t N>
constexpr kel_elf_special_section suffix_row(const char (&text)[N],
                                             uint32_t suffix, uint32_t type,
                                             uint64_t flags) {
  // The text stays whole and only the length is cut. For ".stabstr" with a suffix of 3, N is 9, so
  // the prefix length is 5 (".stab") and "str" is found at prefix + 5.
  return {text, static_cast<uint32_t>(N - 1 - suffix),
          static_cast<int32_t>(suffix), type, flags};
}

// The null prefix is what stops the lookup loop, so a table without this row would be read past
// its end.
constexpr kel_elf_special_section end_row{nullptr, 0, 0, 0, 0};

constexpr uint64_t W = SHF_WRITE, A = SHF_ALLOC, X = SHF_EXECINSTR,
                   T = SHF_TLS, E = SHF_EXCLUDE;

constexpr kel_elf_special_section rows_b[] = {
    row(".bss", -2, SHT_NOBITS, W | A), end_row};
constexpr kel_elf_special_section rows_c[] = {
    row(".comment", 0, SHT_PROGBITS, 0), end_row};
// The -2 of ".data" takes ".data" and ".data.x" but not ".data1", which therefore needs its own
// row.
constexpr kel_elf_special_section rows_d[] = {
    row(".data", -2, SHT_PROGBITS, W | A),
    row(".data1", 0, SHT_PROGBITS, W | A),
    row(".debug", 0, SHT_PROGBITS, 0),
    row(".debug_line", 0, SHT_PROGBITS, 0),
    row(".debug_info", 0, SHT_PROGBITS, 0),
    row(".debug_abbrev", 0, SHT_PROGBITS, 0),
    row(".debug_aranges", 0, SHT_PROGBITS, 0),
    row(".dynamic", 0, SHT_DYNAMIC, A),
    row(".dynstr", 0, SHT_STRTAB, A),
    row(".dynsym", 0, SHT_DYNSYM, A),
    end_row};
constexpr kel_elf_special_section rows_f[] = {
    row(".fini", 0, SHT_PROGBITS, A | X),
    row(".fini_array", 0, SHT_FINI_ARRAY, W | A), end_row};
constexpr kel_elf_special_section rows_g[] = {
    row(".gnu.linkonce.b", -2, SHT_NOBITS, W | A),
    row(".gnu.lto_", -1, SHT_PROGBITS, E),
    row(".got", 0, SHT_PROGBITS, W | A),
    row(".gnu.version", 0, SHT_GNU_versym, 0),
    row(".gnu.version_d", 0, SHT_GNU_verdef, 0),
    row(".gnu.version_r", 0, SHT_GNU_verneed, 0),
    row(".gnu.liblist", 0, SHT_GNU_LIBLIST, A),
    row(".gnu.conflict", 0, SHT_RELA, A),
    row(".gnu.hash", 0, SHT_GNU_HASH, A),
    end_row};
constexpr kel_elf_special_section rows_h[] = {
    row(".hash", 0, SHT_HASH, A), end_row};
constexpr kel_elf_special_section rows_i[] = {
    row(".init", 0, SHT_PROGBITS, A | X),
    row(".init_array", 0, SHT_INIT_ARRAY, W | A),
    row(".interp", 0, SHT_PROGBITS, 0), end_row};
constexpr kel_elf_special_section rows_l[] = {
    row(".line", 0, SHT_PROGBITS, 0), end_row};
// ".note.GNU-stack" must come before ".note", whose -1 accepts any continuation and would make it
// SHT_NOTE.
constexpr kel_elf_special_section rows_n[] = {
    row(".note.GNU-stack", 0, SHT_PROGBITS, 0),
    row(".note", -1, SHT_NOTE, 0), end_row};
constexpr kel_elf_special_section rows_p[] = {
    row(".preinit_array", 0, SHT_PREINIT_ARRAY, W | A),
    row(".plt", 0, SHT_PROGBITS, A | X), end_row};
// ".rela" must come before ".rel": ".rela.text" also starts with ".rel", and with rela zero that
// row would accept it as SHT_REL.
constexpr kel_elf_special_section rows_r[] = {
    row(".rodata", -2, SHT_PROGBITS, A),
    row(".rodata1", 0, SHT_PROGBITS, A),
    row(".rela", -1, SHT_RELA, 0),
    row(".rel", -1, SHT_REL, 0), end_row};
constexpr kel_elf_special_section rows_s[] = {
    row(".shstrtab", 0, SHT_STRTAB, 0),
    row(".strtab", 0, SHT_STRTAB, 0),
    row(".symtab", 0, SHT_SYMTAB, 0),
    suffix_row(".stabstr", 3, SHT_STRTAB, 0), end_row};
constexpr kel_elf_special_section rows_t[] = {
    row(".text", -2, SHT_PROGBITS, A | X),
    row(".tbss", -2, SHT_NOBITS, W | A | T),
    row(".tdata", -2, SHT_PROGBITS, W | A | T), end_row};
constexpr kel_elf_special_section rows_z[] = {
    row(".zdebug_line", 0, SHT_PROGBITS, 0),
    row(".zdebug_info", 0, SHT_PROGBITS, 0),
    row(".zdebug_abbrev", 0, SHT_PROGBITS, 0),
    row(".zdebug_aranges", 0, SHT_PROGBITS, 0), end_row};

// The generic rows by the name's second character, 'b' to 'z'.
constexpr const kel_elf_special_section *generic_rows['z' - 'b' + 1] = {
    rows_b,  rows_c,  rows_d,  nullptr, rows_f,  rows_g,  rows_h,
    rows_i,  nullptr, nullptr, rows_l,  nullptr, rows_n,  nullptr,
    rows_p,  nullptr, rows_r,  rows_s,  rows_t,  nullptr, nullptr,
    nullptr, nullptr, nullptr, rows_z};

}  // namespace

// Returns the first row of the table that fits the name, or null. The suffix length selects the
// rule: 0 is an exact match, -1 any continuation, -2 the end or a dot, and a positive count a
// required ending. The length test comes first, so the later reads stay within the name.
const kel_elf_special_section *_kel_elf_get_special_section(
    const char *name, const kel_elf_special_section *table, unsigned int rela) {
  if (name == nullptr || table == nullptr) return nullptr;
  const size_t len = std::strlen(name);
  for (const kel_elf_special_section *r = table; r->prefix != nullptr; ++r) {
    // Every prefix starts with a dot: the second byte turns most rows away
    // before the comparison.
    if (len < r->prefix_length ||
        (r->prefix_length >= 2 && name[1] != r->prefix[1]) ||
        std::memcmp(name, r->prefix, r->prefix_length) != 0)
      continue;
    const char *rest = name + r->prefix_length;
    const int32_t suffix = r->suffix_length;
    if (suffix == 0) {
      if (*rest == '\0') return r;
    } else if (suffix == -1) {
      // A section with RELA relocations is not an SHT_REL section unless
      // the name continues with a dot (or not at all).
      if (!(rela != 0 && r->type == SHT_REL && *rest != '\0' && *rest != '.'))
        return r;
    } else if (suffix == -2) {
      if (*rest == '\0' || *rest == '.') return r;
    } else if (suffix > 0) {
      // The length test keeps the ending from overlapping the prefix: ".stab.indexstr" matches,
      // while ".stabtr", at 7 characters, is shorter than 5 + 3 and does not.
      const size_t n = static_cast<size_t>(suffix);
      if (len >= r->prefix_length + n &&
          std::memcmp(name + len - n, r->prefix + r->prefix_length, n) == 0)
        return r;
    }
  }
  return nullptr;
}

const kel_elf_special_section *_kel_elf_get_sec_type_attr(kel *obj,
                                                          kel_section *sec) {
  const char *name = sec->name;
  if (name == nullptr) return nullptr;
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  // A backend row overrides a generic one for the same name; with no match here the search goes on
  // to the generic rows.
  if (bed->special_sections != nullptr) {
    if (const kel_elf_special_section *r = _kel_elf_get_special_section(
            name, bed->special_sections, sec->uses_rela))
      return r;
  }
  // This keeps the index within 0 to 24. A lone "." stops here too, as its second byte is NUL.
  if (name[0] != '.' || name[1] < 'b' || name[1] > 'z') return nullptr;
  // ".text" gives 't' - 'b' = 18, which is rows_t. Letters without rows hold null.
  const kel_elf_special_section *table = generic_rows[name[1] - 'b'];
  return table == nullptr
             ? nullptr
             : _kel_elf_get_special_section(name, table, sec->uses_rela);
}

bool _kel_elf_new_section_hook(kel *obj, kel_section *sec) {
  // A record already attached is kept. Otherwise failure to allocate one returns false before
  // anything else on the section changes.
  if (sec->format_data == nullptr) {
    // A section made from a header read in takes the record that holds it.
    void *d = kel_elf::take_header_record(obj);
    if (d == nullptr) d = kel_zalloc(obj, sizeof(kel_elf_section_data));
    if (d == nullptr) return false;
    sec->format_data = d;
  }
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  // Must be set before the lookup, which reads it to decide on SHT_REL rows.
  sec->uses_rela = bed->default_use_rela;
  // In an object opened for reading, only linker-created sections are preset, so a header taken
  // from the input is not overwritten.
  if (obj->direction != kel_dir_read ||
      (sec->flags & KEL_SEC_LINKER_CREATED) != 0) {
    const kel_elf_special_section *r =
        bed->get_sec_type_attr != nullptr ? bed->get_sec_type_attr(obj, sec)
                                          : _kel_elf_get_sec_type_attr(obj, sec);
    // A section that already has flags keeps its header as it is, unless it is linker-created or
    // the row is for an init or fini array.
    if (r != nullptr &&
        (sec->flags == 0 || (sec->flags & KEL_SEC_LINKER_CREATED) != 0 ||
         r->type == SHT_INIT_ARRAY || r->type == SHT_FINI_ARRAY)) {
      kel_elf_section_data *d = kel_elf_section_data_of(sec);
      d->this_hdr.sh_type = r->type;
      d->this_hdr.sh_flags = r->flags;
    }
  }
  return _kel_generic_new_section_hook(obj, sec);
}
