// The DWARF 2-4 line reader: loads the debugging sections of an object
// once, reads compilation units lazily, decodes each unit's line program
// and entries on first use, and answers nearest-line, symbol-line and
// inliner queries from what it has read.  Every byte of the debugging
// sections is read through the bounded reader.

#include "lineinfo/dwarf2.h"

#include <sys/mman.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "core/diag.h"
#include "core/reader.h"
#include "kel/bytes.h"
#include "kel/compress.h"
#include "kel/debuglink.h"
#include "kel/elf-backend.h"
#include "kel/io.h"

namespace {

// ---- DWARF constants ----

constexpr uint32_t DW_TAG_entry_point = 0x03;
constexpr uint32_t DW_TAG_compile_unit = 0x11;
constexpr uint32_t DW_TAG_inlined_subroutine = 0x1d;
constexpr uint32_t DW_TAG_subprogram = 0x2e;
constexpr uint32_t DW_TAG_variable = 0x34;

constexpr uint32_t DW_AT_location = 0x02;
constexpr uint32_t DW_AT_name = 0x03;
constexpr uint32_t DW_AT_stmt_list = 0x10;
constexpr uint32_t DW_AT_low_pc = 0x11;
constexpr uint32_t DW_AT_high_pc = 0x12;
constexpr uint32_t DW_AT_language = 0x13;
constexpr uint32_t DW_AT_comp_dir = 0x1b;
constexpr uint32_t DW_AT_abstract_origin = 0x31;
constexpr uint32_t DW_AT_decl_file = 0x3a;
constexpr uint32_t DW_AT_decl_line = 0x3b;
constexpr uint32_t DW_AT_external = 0x3f;
constexpr uint32_t DW_AT_specification = 0x47;
constexpr uint32_t DW_AT_ranges = 0x55;
constexpr uint32_t DW_AT_call_file = 0x58;
constexpr uint32_t DW_AT_call_line = 0x59;
constexpr uint32_t DW_AT_linkage_name = 0x6e;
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
constexpr uint32_t DW_FORM_ref_addr = 0x10;
constexpr uint32_t DW_FORM_ref1 = 0x11;
constexpr uint32_t DW_FORM_ref2 = 0x12;
constexpr uint32_t DW_FORM_ref4 = 0x13;
constexpr uint32_t DW_FORM_ref8 = 0x14;
constexpr uint32_t DW_FORM_ref_udata = 0x15;
constexpr uint32_t DW_FORM_indirect = 0x16;
constexpr uint32_t DW_FORM_sec_offset = 0x17;
constexpr uint32_t DW_FORM_exprloc = 0x18;
constexpr uint32_t DW_FORM_flag_present = 0x19;
constexpr uint32_t DW_FORM_ref_sig8 = 0x20;
constexpr uint32_t DW_FORM_GNU_ref_alt = 0x1f20;
constexpr uint32_t DW_FORM_GNU_strp_alt = 0x1f21;

constexpr uint8_t DW_OP_addr = 0x03;

constexpr uint8_t DW_LNS_extended_op = 0;
constexpr uint8_t DW_LNS_copy = 1;
constexpr uint8_t DW_LNS_advance_pc = 2;
constexpr uint8_t DW_LNS_advance_line = 3;
constexpr uint8_t DW_LNS_set_file = 4;
constexpr uint8_t DW_LNS_set_column = 5;
constexpr uint8_t DW_LNS_negate_stmt = 6;
constexpr uint8_t DW_LNS_set_basic_block = 7;
constexpr uint8_t DW_LNS_const_add_pc = 8;
constexpr uint8_t DW_LNS_fixed_advance_pc = 9;
constexpr uint8_t DW_LNE_end_sequence = 1;
constexpr uint8_t DW_LNE_set_address = 2;
constexpr uint8_t DW_LNE_define_file = 3;
constexpr uint8_t DW_LNE_set_discriminator = 4;
constexpr uint8_t DW_LNE_HP_source_file_correlation = 0x80;

// Section-name rows.
constexpr unsigned debug_abbrev = 0;
constexpr unsigned debug_info = 3;
constexpr unsigned debug_line = 5;
constexpr unsigned debug_ranges = 11;
constexpr unsigned debug_str = 14;

constexpr const char linkonce_wi[] = ".gnu.linkonce.wi.";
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

constexpr bool is_string_form(uint32_t form) {
  return form == DW_FORM_string || form == DW_FORM_strp ||
         form == DW_FORM_GNU_strp_alt;
}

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

constexpr bool is_variable_attribute(uint32_t name) {
  return name == DW_AT_name || name == DW_AT_decl_file ||
         name == DW_AT_decl_line || name == DW_AT_external ||
         name == DW_AT_location;
}

// ---- Small helpers ----

kel_vma section_address(const kel_section *sec) {
  if (sec->output_section != nullptr)
    return sec->output_section->vma + sec->output_offset;
  return sec->vma;
}

uint64_t section_size(const kel_section *sec) {
  return sec->raw_size != 0 ? sec->raw_size : sec->size;
}

kel_endian object_order(const kel *obj) {
  return obj->target->data_byte_order == kel_endian_big ? kel_endian_big
                                                         : kel_endian_little;
}

bool is_info_name(const char *name, const kel_debug_section_names *names) {
  if (name == nullptr) return false;
  if (std::strcmp(name, names[debug_info].uncompressed_name) == 0) return true;
  if (names[debug_info].compressed_name != nullptr &&
      std::strcmp(name, names[debug_info].compressed_name) == 0)
    return true;
  return std::strncmp(name, linkonce_wi, linkonce_wi_len) == 0;
}

char *heap_copy(const char *text) {
  const size_t n = std::strlen(text) + 1;
  char *copy = static_cast<char *>(kel_malloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

// Applies the relocations of SEC (of a relocatable object) to its loaded
// contents DATA.  Every section is given itself as output section for the
// duration, so that symbol values include the sections' current addresses.
bool relocate_debug_section(kel *obj, kel_section *sec, uint8_t *data,
                            kel_symbol **symbols) {
  if ((obj->flags & (KEL_FLAG_EXECUTABLE | KEL_FLAG_DYNAMIC)) != 0 ||
      (sec->flags & KEL_SEC_RELOC) == 0 || sec->reloc_count == 0 ||
      symbols == nullptr)
    return true;
  const long bound = kel_get_reloc_upper_bound(obj, sec);
  if (bound < 0) return false;
  auto **relocs = static_cast<kel_reloc_entry **>(
      kel_malloc(static_cast<kel_size_type>(bound) + sizeof(void *)));
  if (relocs == nullptr) return false;
  const long count = kel_canonicalize_reloc(obj, sec, relocs, symbols);
  if (count < 0) {
    std::free(relocs);
    return false;
  }
  // Remember which sections had no output section.
  const uint32_t nsec = obj->section_count;
  auto *self_placed = static_cast<kel_section **>(
      kel_malloc((nsec + 1) * sizeof(kel_section *)));
  if (self_placed == nullptr) {
    std::free(relocs);
    return false;
  }
  uint32_t placed = 0;
  for (kel_section *s = obj->first_section; s != nullptr && placed < nsec;
       s = s->next)
    if (s->output_section == nullptr) {
      s->output_section = s;
      s->output_offset = 0;
      self_placed[placed++] = s;
    }
  for (long i = 0; i < count; ++i) {
    kel_reloc_entry *r = relocs[i];
    if (r == nullptr || r->howto == nullptr || r->symbol_slot == nullptr)
      continue;
    char *message = nullptr;
    (void)kel_perform_relocation(obj, r, data, sec, nullptr, &message);
  }
  for (uint32_t i = 0; i < placed; ++i) self_placed[i]->output_section = nullptr;
  std::free(self_placed);
  std::free(relocs);
  return true;
}

// Makes a compressed section read as its decompressed contents.
void prepare_section(kel *obj, kel_section *sec) {
  if (sec->compression_state == compression_none && sec->contents == nullptr &&
      sec->raw_size == 0 && kel_is_section_compressed(obj, sec))
    (void)kel_init_section_decompress_status(obj, sec);
}

// Whether the size of SEC may size an allocation: the stored bytes must
// fit in the file (decompressed sizes are bounded by the stored size).
// When the file's size is not known, the last stored byte must be
// readable.
bool section_size_ok(kel *obj, kel_section *sec) {
  const uint64_t size = section_size(sec);
  if (size == 0) return true;
  const bool compressed = sec->compression_state == decompression_sized;
  const uint64_t stored = compressed ? sec->compressed_size : size;
  const uint64_t file_size = kel_get_file_size(obj);
  if (file_size != 0) return stored <= file_size;
  if (compressed) return stored <= (uint64_t{16} << 20);
  uint8_t last;
  return kel_get_section_contents(obj, sec, &last, size - 1, 1);
}

// Reads the whole (decompressed) contents of SEC into INTO, which holds
// section_size(SEC) bytes, and applies its relocations.
bool load_section_into(kel *obj, kel_section *sec, kel_symbol **symbols,
                       uint8_t *into) {
  if (section_size(sec) == 0) return true;
  uint8_t *buffer = into;
  if (!kel_get_full_section_contents(obj, sec, &buffer)) return false;
  if (buffer != into) {  // cannot happen with a caller's buffer
    std::free(buffer);
    return false;
  }
  return relocate_debug_section(obj, sec, into, symbols);
}

}  // namespace

bool dwarf_load_section(kel *obj, kel_section *sec, kel_symbol **symbols,
                        uint8_t **contents, uint64_t *size) {
  prepare_section(obj, sec);
  if (!section_size_ok(obj, sec)) {
    kel_set_error(kel_error_file_truncated);
    return false;
  }
  *size = section_size(sec);
  auto *block = static_cast<uint8_t *>(kel_alloc(obj, *size != 0 ? *size : 1));
  if (block == nullptr) return false;
  if (!load_section_into(obj, sec, symbols, block)) return false;
  *contents = block;
  return true;
}

namespace {

// ---- Section loading ----

void restore_error(kel_error saved);

// Maps the contents of SEC when they can be used as they lie in the file:
// stored without compression, needing no relocation, read by the generic
// contents operation from a file the I/O layer can map.  False (with the
// error state as it was) when they must be read instead.
bool map_section(dwarf2_stash *stash, kel *obj, kel_section *sec,
                 kel_symbol **symbols, uint8_t **contents) {
  const uint64_t size = section_size(sec);
  if (size == 0 || stash->mapping_count >= dwarf2_max_mappings ||
      (obj->flags & KEL_FLAG_IN_MEMORY) != 0 ||
      (sec->flags & (KEL_SEC_HAS_CONTENTS | KEL_SEC_IN_MEMORY |
                     KEL_SEC_CONSTRUCTOR)) != KEL_SEC_HAS_CONTENTS ||
      sec->contents != nullptr || sec->compression_state != compression_none ||
      sec->file_offset < 0 ||
      obj->target->get_section_contents != _kel_generic_get_section_contents ||
      kel_is_section_compressed(obj, sec))
    return false;
  if ((obj->flags & (KEL_FLAG_EXECUTABLE | KEL_FLAG_DYNAMIC)) == 0 &&
      (sec->flags & KEL_SEC_RELOC) != 0 && sec->reloc_count != 0 &&
      symbols != nullptr)
    return false;
  const kel_error saved = kel_get_error();
  void *base = nullptr;
  uint64_t length = 0;
  void *at = kel_mmap(obj, nullptr, size, PROT_READ, MAP_PRIVATE,
                      sec->file_offset, &base, &length);
  if (at == reinterpret_cast<void *>(-1)) {
    restore_error(saved);
    return false;
  }
  const uint64_t lead = static_cast<uint64_t>(static_cast<uint8_t *>(at) -
                                              static_cast<uint8_t *>(base));
  if (lead > length || length - lead < size) {
    // The file ends inside the section: reading it reports that.
    (void)munmap(base, length);
    return false;
  }
  stash->mappings[stash->mapping_count++] = {base, length};
  *contents = static_cast<uint8_t *>(at);
  return true;
}

bool read_section(dwarf2_stash *stash, kel *obj,
                  const kel_debug_section_names *row, kel_symbol **symbols,
                  uint64_t offset, uint8_t **buffer, uint64_t *size) {
  const char *found_name = row->uncompressed_name;
  if (*buffer == nullptr) {
    kel_section *sec = kel_get_section_by_name(obj, row->uncompressed_name);
    if (sec == nullptr && row->compressed_name != nullptr) {
      sec = kel_get_section_by_name(obj, row->compressed_name);
      if (sec != nullptr) found_name = row->compressed_name;
    }
    if (sec == nullptr) {
      _kel_report("Dwarf Error: Can't find %s section.", row->uncompressed_name);
      kel_set_error(kel_error_bad_value);
      return false;
    }
    prepare_section(obj, sec);
    uint8_t *mapped = nullptr;
    if (map_section(stash, obj, sec, symbols, &mapped)) {
      *size = section_size(sec);
      *buffer = mapped;
    } else {
      if (!section_size_ok(obj, sec)) {
        kel_set_error(kel_error_file_truncated);
        return false;
      }
      *size = section_size(sec);
      auto *block =
          static_cast<uint8_t *>(kel_alloc(obj, *size != 0 ? *size : 1));
      if (block == nullptr) return false;
      *buffer = block;
      if (!load_section_into(obj, sec, symbols, block)) return false;
    }
  }
  if (offset != 0 && offset >= *size) {
    _kel_report("Dwarf Error: Offset (%lu) greater than or equal to %s size (%lu).",
                static_cast<unsigned long>(offset), found_name,
                static_cast<unsigned long>(*size));
    kel_set_error(kel_error_bad_value);
    return false;
  }
  return true;
}

kel_section *find_debug_info(kel *obj, const kel_debug_section_names *names,
                             kel_section *after) {
  if (after == nullptr) {
    kel_section *sec =
        kel_get_section_by_name(obj, names[debug_info].uncompressed_name);
    if (sec != nullptr) return sec;
    if (names[debug_info].compressed_name != nullptr) {
      sec = kel_get_section_by_name(obj, names[debug_info].compressed_name);
      if (sec != nullptr) return sec;
    }
    for (sec = obj->first_section; sec != nullptr; sec = sec->next)
      if (sec->name != nullptr &&
          std::strncmp(sec->name, linkonce_wi, linkonce_wi_len) == 0)
        return sec;
    return nullptr;
  }
  for (kel_section *sec = after->next; sec != nullptr; sec = sec->next)
    if (is_info_name(sec->name, names)) return sec;
  return nullptr;
}

// ---- Separate debug files ----

// The directory searched for separate debug files besides the places
// next to the object.
constexpr const char *separate_debug_directory = "/usr/lib64/debug";

// Puts back the error code recorded before a failed attempt.  A
// reading-input error cannot be recorded again without its input; the
// code then stays as the attempt left it.
void restore_error(kel_error saved) {
  if (saved != kel_error_reading_input) kel_set_error(saved);
}

// Reads OBJ's canonical symbols into a vector in its pool.
kel_symbol **read_own_symbols(kel *obj) {
  const long bound = obj->target->get_symtab_upper_bound(obj);
  if (bound < 0) return nullptr;
  auto **symbols = static_cast<kel_symbol **>(kel_alloc(
      obj, static_cast<kel_size_type>(bound) + sizeof(kel_symbol *)));
  if (symbols == nullptr) return nullptr;
  const long count = obj->target->canonicalize_symtab(obj, symbols);
  if (count < 0) return nullptr;
  symbols[count] = nullptr;
  return symbols;
}

// Opens the debug file named by OBJ's ".gnu_debuglink" when it is an
// object with debugging information of its own, handing back its symbol
// vector.  Trying and failing is not an error of the lookup: the error
// state is left as it was.
kel *open_separate_debug_file(kel *obj, const kel_debug_section_names *names,
                              kel_symbol ***symbols_out) {
  const kel_error saved = kel_get_error();
  char *path = kel_follow_vor_debuglink(obj, separate_debug_directory);
  if (path == nullptr) {
    restore_error(saved);
    return nullptr;
  }
  kel *separate = kel_openr(path, nullptr);
  std::free(path);
  if (separate == nullptr) {
    restore_error(saved);
    return nullptr;
  }
  separate->flags |= KEL_FLAG_DECOMPRESS;
  kel_symbol **symbols = nullptr;
  if (!kel_check_format(separate, kel_format_object) ||
      find_debug_info(separate, names, nullptr) == nullptr ||
      (symbols = read_own_symbols(separate)) == nullptr) {
    (void)kel_close(separate);
    restore_error(saved);
    return nullptr;
  }
  *symbols_out = symbols;
  return separate;
}

// Makes sure the stash has the alternate debug file named by FROM's
// ".gnu_debugaltlink" open.  A failed attempt leaves no trace and is
// made again the next time the file is needed.
bool open_alt_object(dwarf2_stash *stash, kel *from) {
  if (stash->alt_object != nullptr) return true;
  const kel_error saved = kel_get_error();
  char *path = kel_follow_vor_debugaltlink(from, separate_debug_directory);
  if (path == nullptr) {
    restore_error(saved);
    return false;
  }
  kel *alt = kel_openr(path, nullptr);
  std::free(path);
  if (alt == nullptr) {
    restore_error(saved);
    return false;
  }
  if (!kel_check_format(alt, kel_format_object)) {
    (void)kel_close(alt);
    restore_error(saved);
    return false;
  }
  stash->alt_object = alt;
  return true;
}

// ---- Placing the sections of relocatable objects ----

bool place_sections(kel *obj, dwarf2_stash *stash) {
  if (stash->placed_count > 0) {
    for (int32_t i = 0; i < stash->placed_count; ++i)
      stash->placed_sections[i].section->vma = stash->placed_sections[i].address;
    return true;
  }
  if (stash->placed_count == -1) return true;

  const kel_debug_section_names *names = stash->section_names;
  auto qualifies = [&](kel_section *sec, bool own) {
    if (sec->output_section != nullptr && sec->output_section != sec &&
        (sec->flags & KEL_SEC_DEBUGGING) == 0)
      return false;
    if (sec->vma != 0) return false;
    const bool info =
        sec->name != nullptr &&
        (std::strcmp(sec->name, names[debug_info].uncompressed_name) == 0 ||
         std::strncmp(sec->name, linkonce_wi, linkonce_wi_len) == 0);
    return info || (own && (sec->flags & KEL_SEC_ALLOC) != 0);
  };
  kel *other = stash->debug_object != obj ? stash->debug_object : nullptr;
  uint64_t count = 0;
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
    count += qualifies(s, true);
  if (other != nullptr)
    for (kel_section *s = other->first_section; s != nullptr; s = s->next)
      count += qualifies(s, false);
  if (count < 2 || count > INT32_MAX) {
    stash->placed_count = -1;
    return true;
  }
  stash->placed_sections = static_cast<dwarf2_placed_section *>(
      kel_alloc(obj, count * sizeof(dwarf2_placed_section)));
  if (stash->placed_sections == nullptr) return false;
  stash->placed_count = static_cast<int32_t>(count);

  uint64_t debug_offset = 0, other_offset = 0;
  uint32_t n = 0;
  auto place = [&](kel_section *sec, bool own) {
    if (!qualifies(sec, own) || n >= count) return;
    const uint64_t size = section_size(sec);
    const bool info =
        std::strcmp(sec->name, names[debug_info].uncompressed_name) == 0 ||
        std::strncmp(sec->name, linkonce_wi, linkonce_wi_len) == 0;
    uint64_t address;
    if (info) {
      KEL_ASSERT(sec->alignment_power == 0);
      address = debug_offset;
      debug_offset += size;
    } else {
      const uint32_t power = sec->alignment_power < 63 ? sec->alignment_power : 63;
      const uint64_t align = uint64_t{1} << power;
      address = (other_offset + align - 1) & ~(align - 1);
      other_offset = address + size;
    }
    sec->vma = address;
    stash->placed_sections[n].section = sec;
    stash->placed_sections[n].address = address;
    ++n;
  };
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
    place(s, true);
  if (other != nullptr)
    for (kel_section *s = other->first_section; s != nullptr; s = s->next)
      place(s, false);
  stash->placed_count = static_cast<int32_t>(n);

  if (other != nullptr) {
    kel_section *a = obj->first_section, *b = other->first_section;
    for (; a != nullptr && b != nullptr && (b->flags & KEL_SEC_DEBUGGING) == 0;
         a = a->next, b = b->next)
      if (a->name != nullptr && b->name != nullptr &&
          std::strcmp(a->name, b->name) == 0) {
        b->output_section = a->output_section;
        b->output_offset = a->output_offset;
        b->vma = a->vma;
      }
  }
  return true;
}

void unplace_sections(dwarf2_stash *stash) {
  for (int32_t i = 0; i < stash->placed_count; ++i)
    stash->placed_sections[i].section->vma = 0;
}

// ---- Fixed-size reads ----

// Reads a WIDTH-byte number; past the end it reads 0 and the position goes
// to the end.
uint64_t read_fixed(kel_reader &rd, unsigned width) {
  uint64_t v = 0;
  if (!rd.uint(width, v)) {
    (void)rd.seek(rd.size());
    return 0;
  }
  return v;
}

// Unsigned LEB128; an unterminated number reads 0 and moves to the end.
uint64_t read_uleb(kel_reader &rd) {
  uint64_t v = 0;
  if (!rd.uleb(v)) {
    (void)rd.seek(rd.size());
    return 0;
  }
  return v;
}

int64_t read_sleb(kel_reader &rd) {
  int64_t v = 0;
  if (!rd.sleb(v)) {
    (void)rd.seek(rd.size());
    return 0;
  }
  return v;
}

bool sign_extends(const kel *obj) {
  if (obj->target->flavour != kel_flavour_elf) return false;
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  return bed != nullptr && bed->sign_extend_vma;
}

uint64_t read_address(const dwarf2_comp_unit *unit, kel_reader &rd) {
  const unsigned width = unit->address_size;
  uint64_t v = 0;
  if (!rd.uint(width, v)) {
    (void)rd.seek(rd.size());
    return 0;
  }
  if (sign_extends(unit->object))
    v = static_cast<uint64_t>(kel_reader::sign_extend(v, width));
  return v;
}

// A string at the cursor by the DW_FORM_string rules.
const char *read_string(kel_reader &rd) {
  if (rd.at_end()) return nullptr;
  size_t len = 0;
  const char *s = rd.cstr_at(rd.offset(), &len);
  if (s == nullptr) {
    (void)rd.seek(rd.size());
    return nullptr;
  }
  (void)rd.skip(len + 1);
  return len == 0 ? nullptr : s;
}

// ---- Abbreviations ----

dwarf2_abbrev *lookup_abbrev(dwarf2_abbrev **table, uint64_t number) {
  if (table == nullptr) return nullptr;
  for (dwarf2_abbrev *a = table[number % dwarf2_abbrev_hash_size]; a != nullptr;
       a = a->next)
    if (a->number == number) return a;
  return nullptr;
}

// The abbreviation table at OFFSET of OBJ's .debug_abbrev, loaded into
// BUFFER and SIZE (the stash's fields for that object).
dwarf2_abbrev **read_abbrevs(kel *obj, uint64_t offset, dwarf2_stash *stash,
                             uint8_t **buffer, uint64_t *size,
                             kel_symbol **symbols) {
  if (!read_section(stash, obj, &stash->section_names[debug_abbrev], symbols, offset,
                    buffer, size) ||
      offset >= *size)
    return nullptr;
  auto **table = static_cast<dwarf2_abbrev **>(
      kel_zalloc(obj, dwarf2_abbrev_hash_size * sizeof(dwarf2_abbrev *)));
  if (table == nullptr) return nullptr;
  kel_reader rd(*buffer, *size, object_order(obj));
  (void)rd.seek(offset);
  uint64_t number = read_uleb(rd);
  while (number != 0) {
    auto *a = static_cast<dwarf2_abbrev *>(kel_zalloc(obj, sizeof(dwarf2_abbrev)));
    if (a == nullptr) return nullptr;
    a->number = static_cast<uint32_t>(number);
    a->tag = static_cast<uint32_t>(read_uleb(rd));
    uint8_t children = 0;
    (void)rd.u8(children);
    a->has_children = children;
    // Count the DW_AT_specification links first, then read them into one
    // pool array.
    const size_t specs_at = rd.offset();
    uint64_t count = 0;
    for (;;) {
      const uint64_t name = read_uleb(rd);
      (void)read_uleb(rd);
      if (name == 0) break;
      ++count;
    }
    if (count > UINT32_MAX) return nullptr;
    if (count != 0) {
      a->attrs = static_cast<dwarf2_attr_spec *>(
          kel_alloc(obj, count * sizeof(dwarf2_attr_spec)));
      if (a->attrs == nullptr) return nullptr;
    }
    (void)rd.seek(specs_at);
    for (uint64_t i = 0; i < count; ++i) {
      a->attrs[i].name = static_cast<uint32_t>(read_uleb(rd));
      a->attrs[i].form = static_cast<uint32_t>(read_uleb(rd));
    }
    a->attr_count = static_cast<uint32_t>(count);
    (void)read_uleb(rd);  // the terminating pair
    (void)read_uleb(rd);
    dwarf2_abbrev **bucket = &table[a->number % dwarf2_abbrev_hash_size];
    a->next = *bucket;
    *bucket = a;
    if (static_cast<uint32_t>(rd.offset()) >= *size) break;
    number = read_uleb(rd);
    if (lookup_abbrev(table, number) != nullptr) break;
  }
  return table;
}

// ---- Attribute values ----

bool read_attribute_value(dwarf2_attribute *attr, uint32_t form,
                          dwarf2_comp_unit *unit, kel_reader &rd,
                          int depth = 0) {
  dwarf2_stash *stash = unit->stash;
  kel *obj = unit->object;
  attr->u.val = 0;
  if (rd.at_end() && form != DW_FORM_flag_present) {
    _kel_report("Dwarf Error: Info pointer extends beyond end of attributes");
    kel_set_error(kel_error_bad_value);
    attr->form = form;
    return true;
  }
  attr->form = form;
  auto block = [&](uint64_t length, bool length_ok) {
    dwarf2_block *blk = &attr->block;
    std::span<const uint8_t> bytes;
    if (!length_ok || length > UINT32_MAX || !rd.bytes(length, bytes)) {
      blk->size = 0;
      blk->data = nullptr;
      (void)rd.seek(rd.size());
    } else {
      blk->size = static_cast<uint32_t>(length);
      blk->data = bytes.data();
    }
    attr->u.blk = blk;
    return true;
  };
  auto fixed_length = [&](unsigned width) {
    uint64_t length = 0;
    if (!rd.uint(width, length)) return block(0, false);
    return block(length, true);
  };
  auto leb_length = [&]() {
    uint64_t length = 0;
    if (!rd.uleb(length)) return block(0, false);
    return block(length, true);
  };
  auto string_at = [&](uint8_t **buffer, uint64_t *size, kel *from,
                       const kel_debug_section_names *row,
                       kel_symbol **symbols) {
    uint64_t offset = 0;
    if (!rd.uint(unit->offset_size, offset)) return;  // position unchanged
    if (from == nullptr ||
        !read_section(stash, from, row, symbols, offset, buffer, size) ||
        offset >= *size)
      return;
    // A string section that ends in a terminator holds a terminated text
    // at every offset; otherwise the text must be checked to end in it.
    if ((*buffer)[*size - 1] == 0) {
      const char *s = reinterpret_cast<const char *>(*buffer + offset);
      attr->u.str = *s != 0 ? s : nullptr;
      return;
    }
    kel_reader strings(*buffer, *size);
    size_t len = 0;
    const char *s = strings.cstr_at(offset, &len);
    attr->u.str = s != nullptr && len != 0 ? s : nullptr;
  };

  switch (form) {
    case DW_FORM_addr:
      attr->u.val = read_address(unit, rd);
      return true;
    case DW_FORM_ref_addr:
      if (unit->version == 2)
        attr->u.val = read_address(unit, rd);
      else
        attr->u.val = read_fixed(rd, unit->offset_size);
      return true;
    case DW_FORM_GNU_ref_alt:
    case DW_FORM_sec_offset:
      attr->u.val = read_fixed(rd, unit->offset_size);
      return true;
    case DW_FORM_block2: return fixed_length(2);
    case DW_FORM_block4: return fixed_length(4);
    case DW_FORM_block1: return fixed_length(1);
    case DW_FORM_block:
    case DW_FORM_exprloc:
      return leb_length();
    case DW_FORM_data2:
    case DW_FORM_ref2:
      attr->u.val = read_fixed(rd, 2);
      return true;
    case DW_FORM_data4:
    case DW_FORM_ref4:
      attr->u.val = read_fixed(rd, 4);
      return true;
    case DW_FORM_data8:
    case DW_FORM_ref8:
    case DW_FORM_ref_sig8:
      attr->u.val = read_fixed(rd, 8);
      return true;
    case DW_FORM_data1:
    case DW_FORM_ref1:
    case DW_FORM_flag:
      attr->u.val = read_fixed(rd, 1);
      return true;
    case DW_FORM_flag_present:
      attr->u.val = 1;
      return true;
    case DW_FORM_string:
      attr->u.str = read_string(rd);
      return true;
    case DW_FORM_strp:
      if (!unit->in_alt) {
        string_at(&stash->str_buffer, &stash->str_size, obj,
                  &stash->section_names[debug_str], stash->symbols);
        return true;
      }
      // A unit of the alternate file names the strings of that file.
      [[fallthrough]];
    case DW_FORM_GNU_strp_alt:
      // The alternate file holds these strings; without one the value is
      // no text.
      (void)open_alt_object(stash, obj);
      string_at(&stash->alt_str_buffer, &stash->alt_str_size, stash->alt_object,
                &stash->section_names[debug_str + 1], nullptr);
      return true;
    case DW_FORM_sdata:
      attr->u.sval = read_sleb(rd);
      return true;
    case DW_FORM_udata:
    case DW_FORM_ref_udata:
      attr->u.val = read_uleb(rd);
      return true;
    case DW_FORM_indirect: {
      const uint64_t real = read_uleb(rd);
      if (depth > 4 || real > UINT32_MAX) break;  // a chain of indirections
      return read_attribute_value(attr, static_cast<uint32_t>(real), unit, rd,
                                  depth + 1);
    }
    default:
      break;
  }
  _kel_report("Dwarf Error: Invalid or unhandled FORM value: %#x.", form);
  kel_set_error(kel_error_bad_value);
  return false;
}

// Moves past a value of FORM exactly as read_attribute_value does, with
// the same reports, without decoding it.
bool skip_attribute_value(uint32_t form, const dwarf2_comp_unit *unit,
                          kel_reader &rd, int depth = 0) {
  if (rd.at_end() && form != DW_FORM_flag_present) {
    _kel_report("Dwarf Error: Info pointer extends beyond end of attributes");
    kel_set_error(kel_error_bad_value);
    return true;
  }
  auto fixed = [&](uint64_t width) {
    if (!rd.skip(width)) (void)rd.seek(rd.size());
    return true;
  };
  auto block_of = [&](bool length_ok, uint64_t length) {
    if (!length_ok || length > UINT32_MAX || !rd.skip(length))
      (void)rd.seek(rd.size());
    return true;
  };
  uint64_t v = 0;
  switch (form) {
    case DW_FORM_addr:
      return fixed(unit->address_size);
    case DW_FORM_ref_addr:
      return fixed(unit->version == 2 ? unit->address_size : unit->offset_size);
    case DW_FORM_GNU_ref_alt:
    case DW_FORM_sec_offset:
      return fixed(unit->offset_size);
    case DW_FORM_block2: { const bool ok = rd.uint(2, v); return block_of(ok, v); }
    case DW_FORM_block4: { const bool ok = rd.uint(4, v); return block_of(ok, v); }
    case DW_FORM_block1: { const bool ok = rd.uint(1, v); return block_of(ok, v); }
    case DW_FORM_block:
    case DW_FORM_exprloc: { const bool ok = rd.uleb(v); return block_of(ok, v); }
    case DW_FORM_data2:
    case DW_FORM_ref2:
      return fixed(2);
    case DW_FORM_data4:
    case DW_FORM_ref4:
      return fixed(4);
    case DW_FORM_data8:
    case DW_FORM_ref8:
    case DW_FORM_ref_sig8:
      return fixed(8);
    case DW_FORM_data1:
    case DW_FORM_ref1:
    case DW_FORM_flag:
      return fixed(1);
    case DW_FORM_flag_present:
      return true;
    case DW_FORM_string:
      (void)read_string(rd);
      return true;
    case DW_FORM_strp:
    case DW_FORM_GNU_strp_alt:
      (void)rd.skip(unit->offset_size);  // a short field leaves the position
      return true;
    case DW_FORM_sdata:
      (void)read_sleb(rd);
      return true;
    case DW_FORM_udata:
    case DW_FORM_ref_udata:
      (void)read_uleb(rd);
      return true;
    case DW_FORM_indirect: {
      const uint64_t real = read_uleb(rd);
      if (depth > 4 || real > UINT32_MAX) break;
      return skip_attribute_value(static_cast<uint32_t>(real), unit, rd, depth + 1);
    }
    default:
      break;
  }
  _kel_report("Dwarf Error: Invalid or unhandled FORM value: %#x.", form);
  kel_set_error(kel_error_bad_value);
  return false;
}

}  // namespace

// ---- Address ranges ----

bool dwarf2_arange_add(kel *obj, dwarf2_arange *first, uint64_t low,
                       uint64_t high) {
  if (low == high) return true;
  if (first->high == 0) {
    first->low = low;
    first->high = high;
    return true;
  }
  for (dwarf2_arange *a = first; a != nullptr; a = a->next) {
    if (a->high == low) {
      a->high = high;
      return true;
    }
    if (a->low == high) {
      a->low = low;
      return true;
    }
  }
  auto *node = static_cast<dwarf2_arange *>(kel_alloc(obj, sizeof(dwarf2_arange)));
  if (node == nullptr) return false;
  node->low = low;
  node->high = high;
  node->next = first->next;
  first->next = node;
  return true;
}

namespace {

bool read_rangelist(dwarf2_comp_unit *unit, dwarf2_arange *first,
                    uint64_t offset) {
  dwarf2_stash *stash = unit->stash;
  if (stash->ranges_buffer == nullptr &&
      !read_section(stash, unit->object, &stash->section_names[debug_ranges],
                    stash->symbols, 0, &stash->ranges_buffer,
                    &stash->ranges_size))
    return false;
  kel_reader rd(stash->ranges_buffer, stash->ranges_size,
                object_order(unit->object));
  if (!rd.seek(offset)) return false;
  uint64_t base = unit->base_address;
  const unsigned width = unit->address_size;
  const uint64_t all_ones = width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (width * 8)) - 1;
  for (;;) {
    if (rd.remaining() < 2u * width) return false;
    uint64_t start = read_address(unit, rd);
    uint64_t end = read_address(unit, rd);
    if (start == 0 && end == 0) return true;
    if ((start & all_ones) == all_ones && (end & all_ones) != all_ones) {
      base = end;
      continue;
    }
    if (!dwarf2_arange_add(unit->object, first, base + start, base + end))
      return false;
  }
}

bool arange_contains(const dwarf2_arange *first, uint64_t address) {
  for (const dwarf2_arange *a = first; a != nullptr; a = a->next)
    if (a->low <= address && address < a->high) return true;
  return false;
}

// ---- The address index of the units ----

// Built once every unit is read and its ranges are widened by its line
// program, so it never goes stale: the ranges of every unit, sorted by
// their start.
bool build_unit_index(dwarf2_stash *stash) {
  kel *obj = stash->debug_object;
  uint64_t ranges = 0;
  for (dwarf2_comp_unit *u = stash->all_units; u != nullptr; u = u->next_unit)
    if (u->ranges.high != 0 && !u->error)
      for (const dwarf2_arange *a = &u->ranges; a != nullptr; a = a->next) ++ranges;
  auto *index = static_cast<dwarf2_unit_range *>(
      kel_alloc(obj, (ranges != 0 ? ranges : 1) * sizeof(dwarf2_unit_range)));
  if (index == nullptr) return false;
  uint64_t n = 0;
  for (dwarf2_comp_unit *u = stash->all_units; u != nullptr; u = u->next_unit)
    if (u->ranges.high != 0 && !u->error)
      for (const dwarf2_arange *a = &u->ranges; a != nullptr; a = a->next)
        index[n++] = {a->low, a->high, 0, u};
  std::sort(index, index + n, [](const dwarf2_unit_range &a, const dwarf2_unit_range &b) {
    return a.low < b.low;
  });
  uint64_t max_high = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (index[i].high > max_high) max_high = index[i].high;
    index[i].max_high = max_high;
  }
  stash->unit_index = index;
  stash->unit_index_count = n;
  return true;
}

// The units whose ranges hold ADDRESS, newest first, into OUT (at most
// LIMIT); false when the index cannot answer (the caller walks every
// unit instead).
bool units_for_address(dwarf2_stash *stash, uint64_t address,
                       dwarf2_comp_unit **out, uint32_t limit, uint32_t *count) {
  if (stash->unit_index == nullptr && !build_unit_index(stash)) return false;
  uint32_t n = 0;
  const dwarf2_unit_range *index = stash->unit_index;
  uint64_t lo = 0, hi = stash->unit_index_count;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (index[mid].max_high <= address) lo = mid + 1;
    else hi = mid;
  }
  for (uint64_t i = lo; i < stash->unit_index_count && index[i].low <= address; ++i) {
    if (!(address < index[i].high)) continue;
    bool seen = false;
    for (uint32_t j = 0; j < n && !seen; ++j) seen = out[j] == index[i].unit;
    if (seen) continue;
    if (n >= limit) return false;
    out[n++] = index[i].unit;
  }
  std::sort(out, out + n, [](const dwarf2_comp_unit *a, const dwarf2_comp_unit *b) {
    return a->serial > b->serial;
  });
  *count = n;
  return true;
}

// ---- Line programs ----

char *concat_filename(const dwarf2_line_info_table *table, uint64_t file) {
  if (table == nullptr || file - 1 >= table->file_count) {
    if (file != 0)
      _kel_report("Dwarf Error: mangled line number section (bad file number).");
    return heap_copy("<unknown>");
  }
  const dwarf2_file_entry &entry = table->files[file - 1];
  const char *name = entry.name != nullptr ? entry.name : "";
  if (name[0] == '/') return heap_copy(name);
  const char *subdir = nullptr;
  if (entry.dir >= 1 && entry.dir <= table->dir_count && table->dirs != nullptr)
    subdir = table->dirs[entry.dir - 1];
  const char *dir = nullptr;
  if (subdir == nullptr || subdir[0] != '/') dir = table->comp_dir;
  if (dir == nullptr) {
    dir = subdir;
    subdir = nullptr;
  }
  if (dir == nullptr) return heap_copy(name);
  const size_t dl = std::strlen(dir), nl = std::strlen(name);
  const size_t sl = subdir != nullptr ? std::strlen(subdir) : 0;
  char *out = static_cast<char *>(kel_malloc(dl + sl + nl + 3));
  if (out == nullptr) return nullptr;
  char *p = out;
  std::memcpy(p, dir, dl);
  p += dl;
  *p++ = '/';
  if (subdir != nullptr) {
    std::memcpy(p, subdir, sl);
    p += sl;
    *p++ = '/';
  }
  std::memcpy(p, name, nl + 1);
  return out;
}

// Row A sorts after row B.
bool new_line_sorts_after(const dwarf2_line_info *a, const dwarf2_line_info *b) {
  return a->address > b->address ||
         (a->address == b->address &&
          (a->op_index > b->op_index ||
           (a->op_index == b->op_index && a->end_sequence < b->end_sequence)));
}

// FILE_NAME is already a pool text (or null).
bool add_line_info(dwarf2_line_info_table *table, uint64_t address,
                   uint8_t op_index, const char *file_name, uint32_t line,
                   uint32_t column, uint32_t discriminator, int end_sequence) {
  auto *info = static_cast<dwarf2_line_info *>(
      kel_alloc(table->object, sizeof(dwarf2_line_info)));
  if (info == nullptr) return false;
  info->prev_line = nullptr;
  info->address = address;
  info->op_index = op_index;
  info->line = line;
  info->column = column;
  info->discriminator = discriminator;
  info->end_sequence = static_cast<uint8_t>(end_sequence);
  info->file_name = file_name;

  dwarf2_line_sequence *seq = table->sequences;
  dwarf2_line_info *last = seq != nullptr ? seq->last_line : nullptr;
  if (last != nullptr && last->address == address &&
      last->op_index == op_index && last->end_sequence == end_sequence) {
    info->prev_line = last->prev_line;
    seq->last_line = info;
    if (table->local_head == last) table->local_head = info;
    return true;
  }
  if (seq == nullptr || last->end_sequence) {
    auto *s = static_cast<dwarf2_line_sequence *>(
        kel_malloc(sizeof(dwarf2_line_sequence)));
    if (s == nullptr) return false;
    s->low_address = address;
    s->prev_sequence = table->sequences;
    s->last_line = info;
    s->rows = nullptr;
    s->row_count = 0;
    table->sequences = s;
    ++table->sequence_count;
    table->local_head = info;
    return true;
  }
  if (new_line_sorts_after(info, last)) {
    info->prev_line = last;
    seq->last_line = info;
    if (table->local_head == nullptr) table->local_head = info;
    return true;
  }
  dwarf2_line_info *head = table->local_head;
  if (head != nullptr && !new_line_sorts_after(info, head) &&
      (head->prev_line == nullptr || new_line_sorts_after(info, head->prev_line))) {
    info->prev_line = head->prev_line;
    head->prev_line = info;
  } else {
    dwarf2_line_info *upper = last;
    while (upper->prev_line != nullptr &&
           !(!new_line_sorts_after(info, upper) &&
             new_line_sorts_after(info, upper->prev_line)))
      upper = upper->prev_line;
    info->prev_line = upper->prev_line;
    upper->prev_line = info;
    table->local_head = upper;
  }
  if (address < seq->low_address) seq->low_address = address;
  return true;
}

void free_line_lists(dwarf2_line_info_table *table) {
  // While decoding, `sequences` is a heap list.
  for (dwarf2_line_sequence *s = table->sequences; s != nullptr;) {
    dwarf2_line_sequence *prev = s->prev_sequence;
    std::free(s);
    s = prev;
  }
  table->sequences = nullptr;
  table->sequence_count = 0;
  std::free(table->files);
  table->files = nullptr;
  std::free(table->dirs);
  table->dirs = nullptr;
  table->file_count = table->dir_count = 0;
}

bool compare_sequences_less(const dwarf2_line_sequence &a,
                            const dwarf2_line_sequence &b) {
  if (a.low_address != b.low_address) return a.low_address < b.low_address;
  if (a.last_line->address != b.last_line->address)
    return a.last_line->address > b.last_line->address;
  return a.last_line->op_index > b.last_line->op_index;
}

bool sort_line_sequences(dwarf2_line_info_table *table) {
  if (table->sequence_count == 0) return true;
  auto *array = static_cast<dwarf2_line_sequence *>(kel_alloc(
      table->object, uint64_t{table->sequence_count} * sizeof(dwarf2_line_sequence)));
  if (array == nullptr) return false;
  uint32_t n = 0;
  for (dwarf2_line_sequence *s = table->sequences; s != nullptr;) {
    dwarf2_line_sequence *prev = s->prev_sequence;
    KEL_ASSERT(n < table->sequence_count);
    if (n < table->sequence_count) {
      array[n].low_address = s->low_address;
      array[n].prev_sequence = nullptr;
      array[n].last_line = s->last_line;
      array[n].rows = nullptr;
      array[n].row_count = 0;
      ++n;
    }
    std::free(s);
    s = prev;
  }
  KEL_ASSERT(n == table->sequence_count);
  table->sequences = nullptr;
  std::stable_sort(array, array + n, compare_sequences_less);
  uint32_t kept = 1;
  uint64_t last_high = array[0].last_line->address;
  for (uint32_t i = 1; i < n; ++i) {
    dwarf2_line_sequence s = array[i];
    const uint64_t high = s.last_line->address;
    if (s.low_address < last_high) {
      if (high <= last_high) continue;
      s.low_address = last_high;
    }
    last_high = high;
    array[kept++] = s;
  }
  table->sequences = array;
  table->sequence_count = kept;
  return true;
}

// Appends DIR to the table's directories, 5 entries at a time.
template <class T>
bool grow_by_five(T *&array, uint32_t count) {
  if (count % 5 != 0) return true;
  auto *grown = static_cast<T *>(kel_realloc(array, (uint64_t{count} + 5) * sizeof(T)));
  if (grown == nullptr) return false;
  array = grown;
  return true;
}

// The directory and file arrays, grown on the heap while decoding, are
// moved into the object's pool (both or, on failure, neither).
bool move_to_pool(dwarf2_line_info_table *table) {
  const char **dirs = nullptr;
  dwarf2_file_entry *files = nullptr;
  if (table->dir_count != 0) {
    dirs = static_cast<const char **>(
        kel_alloc(table->object, uint64_t{table->dir_count} * sizeof(const char *)));
    if (dirs == nullptr) return false;
    std::memcpy(dirs, table->dirs, table->dir_count * sizeof(const char *));
  }
  if (table->file_count != 0) {
    files = static_cast<dwarf2_file_entry *>(
        kel_alloc(table->object, uint64_t{table->file_count} * sizeof(dwarf2_file_entry)));
    if (files == nullptr) return false;
    std::memcpy(files, table->files, table->file_count * sizeof(dwarf2_file_entry));
  }
  std::free(table->dirs);
  std::free(table->files);
  table->dirs = dirs;
  table->files = files;
  return true;
}

const char *pool_copy(kel *obj, const char *text) {
  if (text == nullptr || *text == '\0') return nullptr;
  const size_t n = std::strlen(text) + 1;
  char *copy = static_cast<char *>(kel_alloc(obj, n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

// Runs the line program of UNIT.  With a TABLE it records the directories,
// files and rows there; without one it only follows the addresses.  Either
// way each sequence's address range is added to the unit's ranges, unless
// an earlier run of the program added them already.
bool run_line_program(dwarf2_comp_unit *unit, dwarf2_line_info_table *table) {
  dwarf2_stash *stash = unit->stash;
  kel *obj = unit->object;
  const bool rows = table != nullptr;
  if (!read_section(stash, obj, &stash->section_names[debug_line], stash->symbols,
                    unit->line_offset, &stash->line_buffer, &stash->line_size))
    return false;
  if (stash->line_size < 16) {
    _kel_report("Dwarf Error: Line info section is too small (%ld)",
                static_cast<long>(stash->line_size));
    kel_set_error(kel_error_bad_value);
    return false;
  }
  kel_reader whole(stash->line_buffer, stash->line_size, object_order(obj));
  if (!whole.seek(unit->line_offset)) return false;
  uint64_t length = read_fixed(whole, 4);
  unsigned offset_size = 4;
  if (length == 0xffffffff) {
    length = read_fixed(whole, 8);
    offset_size = 8;
  } else if (length == 0 && unit->address_size == 8) {
    length = read_fixed(whole, 4);
    offset_size = 8;
  }
  if (length > whole.remaining()) {
    _kel_report("Dwarf Error: Line info data is bigger (0x%lx) than the section (0x%lx)",
                static_cast<unsigned long>(length),
                static_cast<unsigned long>(stash->line_size));
    kel_set_error(kel_error_bad_value);
    return false;
  }
  kel_reader rd;
  (void)whole.sub(length, rd);

  const uint64_t version = read_fixed(rd, 2);
  if (version < 2 || version > 4) {
    _kel_report("Dwarf Error: Unhandled .debug_line version %d.",
                static_cast<int>(version));
    kel_set_error(kel_error_bad_value);
    return false;
  }
  if (rd.remaining() <= offset_size + (version >= 4 ? 6u : 5u)) {
    _kel_report("Dwarf Error: Ran out of room reading prologue");
    kel_set_error(kel_error_bad_value);
    return false;
  }
  (void)read_fixed(rd, offset_size);  // header length
  const uint64_t min_insn = read_fixed(rd, 1);
  uint64_t max_ops = 1;
  if (version >= 4) {
    max_ops = read_fixed(rd, 1);
    if (max_ops == 0) {
      _kel_report("Dwarf Error: Invalid maximum operations per instruction.");
      kel_set_error(kel_error_bad_value);
      return false;
    }
  }
  (void)read_fixed(rd, 1);  // default_is_stmt
  const int8_t line_base = static_cast<int8_t>(read_fixed(rd, 1));
  const uint8_t line_range = static_cast<uint8_t>(read_fixed(rd, 1));
  const uint8_t opcode_base = static_cast<uint8_t>(read_fixed(rd, 1));
  if (opcode_base != 0 && rd.remaining() <= static_cast<size_t>(opcode_base - 1)) {
    _kel_report("Dwarf Error: Ran out of room reading opcodes");
    kel_set_error(kel_error_bad_value);
    return false;
  }
  uint8_t opcode_lengths[256] = {1};
  for (unsigned i = 1; i < opcode_base; ++i)
    opcode_lengths[i] = static_cast<uint8_t>(read_fixed(rd, 1));

  // A file entry: its name (already read) and three numbers.
  auto add_file = [&](const char *name) {
    const uint32_t dir = static_cast<uint32_t>(read_uleb(rd));
    const uint32_t time = static_cast<uint32_t>(read_uleb(rd));
    const uint32_t size = static_cast<uint32_t>(read_uleb(rd));
    if (!rows) return true;
    if (!grow_by_five(table->files, table->file_count)) return false;
    table->files[table->file_count++] = {name, dir, time, size};
    return true;
  };
  while (const char *dir = read_string(rd)) {
    if (!rows) continue;
    if (!grow_by_five(table->dirs, table->dir_count)) return false;
    table->dirs[table->dir_count++] = dir;
  }
  while (const char *name = read_string(rd))
    if (!add_file(name)) return false;

  const bool widen = !unit->ranges_widened;
  while (!rd.at_end()) {
    uint64_t address = 0;
    uint8_t op_index = 0;
    char *filename =
        rows && table->file_count != 0 ? concat_filename(table, 1) : nullptr;
    const char *filename_copy = nullptr;
    bool copied = false;
    uint32_t line = 1, column = 0, discriminator = 0;
    uint64_t low_pc = ~uint64_t{0}, high_pc = 0;
    bool end_sequence = false;
    auto add_row = [&](int end) {
      if (!rows) return true;
      if (!copied) {
        filename_copy = pool_copy(obj, filename);
        copied = true;
      }
      return add_line_info(table, address, op_index, filename_copy, line,
                           column, discriminator, end);
    };
    auto seq_fail = [&]() {
      std::free(filename);
      return false;
    };
    auto advance = [&](uint64_t adv) {
      if (max_ops == 1) {
        address += adv * min_insn;
      } else {
        address += ((op_index + adv) / max_ops) * min_insn;
        op_index = static_cast<uint8_t>((op_index + adv) % max_ops);
      }
    };
    auto note_address = [&]() {
      if (address < low_pc) low_pc = address;
      if (address > high_pc) high_pc = address;
    };
    while (!end_sequence) {
      uint8_t op = 0;
      if (!rd.u8(op)) {
        // The program ended inside a sequence.
        _kel_report("Dwarf Error: mangled line number section.");
        kel_set_error(kel_error_bad_value);
        return seq_fail();
      }
      if (op >= opcode_base) {
        const uint8_t adjusted = static_cast<uint8_t>(op - opcode_base);
        if (line_range == 0) return seq_fail();
        advance(adjusted / line_range);
        line += static_cast<uint32_t>(static_cast<int32_t>(line_base) +
                                      adjusted % line_range);
        if (!add_row(0)) return seq_fail();
        discriminator = 0;
        note_address();
        continue;
      }
      switch (op) {
        case DW_LNS_extended_op: {
          const uint64_t len = read_uleb(rd);
          uint8_t sub = 0;
          if (!rd.u8(sub)) {
            _kel_report("Dwarf Error: mangled line number section.");
            kel_set_error(kel_error_bad_value);
            return seq_fail();
          }
          switch (sub) {
            case DW_LNE_end_sequence:
              end_sequence = true;
              if (!add_row(1)) return seq_fail();
              discriminator = 0;
              note_address();
              if (widen &&
                  !dwarf2_arange_add(unit->object, &unit->ranges, low_pc, high_pc))
                return seq_fail();
              break;
            case DW_LNE_set_address:
              address = read_address(unit, rd);
              op_index = 0;
              break;
            case DW_LNE_define_file:
              if (!add_file(read_string(rd))) return seq_fail();
              break;
            case DW_LNE_set_discriminator:
              discriminator = static_cast<uint32_t>(read_uleb(rd));
              break;
            case DW_LNE_HP_source_file_correlation:
              if (len == 0 || !rd.skip(len - 1)) (void)rd.seek(rd.size());
              break;
            default:
              _kel_report("Dwarf Error: mangled line number section.");
              kel_set_error(kel_error_bad_value);
              return seq_fail();
          }
          break;
        }
        case DW_LNS_copy:
          if (!add_row(0)) return seq_fail();
          discriminator = 0;
          note_address();
          break;
        case DW_LNS_advance_pc:
          advance(read_uleb(rd));
          break;
        case DW_LNS_advance_line:
          line += static_cast<uint32_t>(read_sleb(rd));
          break;
        case DW_LNS_set_file: {
          const uint64_t file = read_uleb(rd);
          if (rows) {
            std::free(filename);
            filename = concat_filename(table, file);
            copied = false;
          }
          break;
        }
        case DW_LNS_set_column:
          column = static_cast<uint32_t>(read_uleb(rd));
          break;
        case DW_LNS_negate_stmt:
        case DW_LNS_set_basic_block:
          break;
        case DW_LNS_const_add_pc:
          if (line_range == 0) return seq_fail();
          advance((255u - opcode_base) / line_range);
          break;
        case DW_LNS_fixed_advance_pc:
          address += read_fixed(rd, 2);
          op_index = 0;
          break;
        default:
          for (unsigned i = 0; i < opcode_lengths[op]; ++i) (void)read_uleb(rd);
          break;
      }
    }
    std::free(filename);
  }
  unit->ranges_widened = 1;
  return true;
}

dwarf2_line_info_table *decode_line_info(dwarf2_comp_unit *unit) {
  auto *table = static_cast<dwarf2_line_info_table *>(
      kel_zalloc(unit->object, sizeof(dwarf2_line_info_table)));
  if (table == nullptr) return nullptr;
  table->object = unit->object;
  table->comp_dir = unit->comp_dir;
  if (!run_line_program(unit, table) || !sort_line_sequences(table)) {
    free_line_lists(table);
    return nullptr;
  }
  if (!move_to_pool(table)) {
    // The sorted sequences are in the pool already.
    table->sequences = nullptr;
    free_line_lists(table);
    return nullptr;
  }
  return table;
}

// The row covering ADDRESS; the span of its sequence, 0 when none.
uint64_t lookup_address_in_line_info_table(dwarf2_line_info_table *table,
                                           uint64_t address,
                                           const char **file_slot,
                                           uint32_t *line_slot,
                                           uint32_t *discriminator_slot) {
  *file_slot = nullptr;
  if (table->sequences == nullptr || table->sequence_count == 0) return 0;
  dwarf2_line_sequence *begin = table->sequences;
  dwarf2_line_sequence *end = begin + table->sequence_count;
  dwarf2_line_sequence *it = std::upper_bound(
      begin, end, address,
      [](uint64_t a, const dwarf2_line_sequence &s) { return a < s.low_address; });
  if (it == begin) return 0;
  dwarf2_line_sequence *seq = it - 1;
  if (!(seq->low_address <= address && address < seq->last_line->address))
    return 0;
  if (seq->rows == nullptr) {
    uint64_t count = 0;
    for (dwarf2_line_info *l = seq->last_line; l != nullptr; l = l->prev_line)
      ++count;
    if (count > UINT32_MAX) return 0;
    auto **rows = static_cast<dwarf2_line_info **>(
        kel_alloc(table->object, count * sizeof(dwarf2_line_info *)));
    if (rows == nullptr) return 0;
    uint64_t i = count;
    for (dwarf2_line_info *l = seq->last_line; l != nullptr; l = l->prev_line)
      rows[--i] = l;
    seq->rows = rows;
    seq->row_count = static_cast<uint32_t>(count);
  }
  dwarf2_line_info **rb = seq->rows, **re = seq->rows + seq->row_count;
  dwarf2_line_info **r = std::upper_bound(
      rb, re, address,
      [](uint64_t a, const dwarf2_line_info *l) { return a < l->address; });
  if (r == rb) return 0;
  const dwarf2_line_info *row = *(r - 1);
  if (row->end_sequence || row == seq->last_line) return 0;
  *file_slot = row->file_name;
  *line_slot = row->line;
  if (discriminator_slot != nullptr) *discriminator_slot = row->discriminator;
  return seq->last_line->address - seq->low_address;
}

// ---- Functions and variables ----

// The full name of file number FILE of the unit's line table, in the pool.
// Each name is made once per unit: many records share a file.
const char *pool_filename(dwarf2_comp_unit *unit, uint64_t file) {
  const dwarf2_line_info_table *table = unit->line_table;
  const bool known = table != nullptr && file >= 1 && file <= table->file_count;
  if (known && unit->file_names == nullptr)
    unit->file_names = static_cast<const char **>(
        kel_zalloc(unit->object, uint64_t{table->file_count} * sizeof(const char *)));
  if (known && unit->file_names != nullptr && unit->file_names[file - 1] != nullptr)
    return unit->file_names[file - 1];
  char *name = concat_filename(table, file);
  if (name == nullptr) return nullptr;
  const char *copy = pool_copy(unit->object, name);
  std::free(name);
  if (known && unit->file_names != nullptr) unit->file_names[file - 1] = copy;
  return copy;
}

constexpr int max_reference_depth = 16;

// Reads the header of the alternate file's unit at the stash's
// alt_next_unit and appends a record of it; false when there is none.
bool read_next_alt_unit(dwarf2_stash *stash) {
  kel *alt = stash->alt_object;
  const uint64_t start = stash->alt_next_unit;
  const uint64_t size = stash->alt_info_size;
  if (start >= size) return false;
  kel_reader rd(stash->alt_info_buffer, size, object_order(alt));
  (void)rd.seek(start);
  uint64_t length = read_fixed(rd, 4);
  unsigned offset_size = 4;
  if (length == 0xffffffff) {
    length = read_fixed(rd, 8);
    offset_size = 8;
  } else if (length == 0) {
    length = read_fixed(rd, 4);
    offset_size = 8;
  }
  uint64_t unit_end;
  if (__builtin_add_overflow(rd.offset(), length, &unit_end) || unit_end > size)
    unit_end = size;
  stash->alt_next_unit = unit_end;
  auto *unit = static_cast<dwarf2_comp_unit *>(kel_zalloc(alt, sizeof(dwarf2_comp_unit)));
  if (unit == nullptr) return false;
  kel_reader ur(stash->alt_info_buffer, unit_end, object_order(alt));
  (void)ur.seek(rd.offset());
  const uint64_t version = read_fixed(ur, 2);
  unit->abbrev_offset = read_fixed(ur, offset_size);
  const uint64_t address_size = read_fixed(ur, 1);
  unit->object = alt;
  unit->stash = stash;
  unit->in_alt = 1;
  unit->version = static_cast<uint32_t>(version);
  unit->address_size = static_cast<uint8_t>(address_size);
  unit->offset_size = static_cast<uint8_t>(offset_size);
  unit->unit_start = start;
  unit->unit_end = unit_end;
  unit->first_child = ur.offset();  // the unit's own entry, for now
  unit->error = length == 0 || version < 2 || version > 4 ||
                (address_size != 2 && address_size != 4 && address_size != 8);
  if (stash->alt_unit_count >= stash->alt_unit_capacity) {
    const uint32_t capacity =
        stash->alt_unit_capacity != 0 ? stash->alt_unit_capacity * 2 : 16;
    auto **grown = static_cast<dwarf2_comp_unit **>(
        kel_alloc(alt, uint64_t{capacity} * sizeof(dwarf2_comp_unit *)));
    if (grown == nullptr) return false;
    if (stash->alt_unit_count != 0)
      std::memcpy(grown, stash->alt_units,
                  stash->alt_unit_count * sizeof(dwarf2_comp_unit *));
    stash->alt_units = grown;
    stash->alt_unit_capacity = capacity;
  }
  stash->alt_units[stash->alt_unit_count++] = unit;
  return true;
}

// The alternate file's unit that holds OFFSET of its .debug_info, with its
// abbreviations and language read; null when there is none or it cannot
// be read.  The alternate file's .debug_info must be loaded.
dwarf2_comp_unit *find_alt_unit(dwarf2_stash *stash, uint64_t offset) {
  dwarf2_comp_unit *unit = nullptr;
  dwarf2_comp_unit **begin = stash->alt_units;
  dwarf2_comp_unit **end = begin + stash->alt_unit_count;
  dwarf2_comp_unit **it = std::upper_bound(
      begin, end, offset,
      [](uint64_t o, const dwarf2_comp_unit *u) { return o < u->unit_start; });
  if (it != begin && offset < (*(it - 1))->unit_end) unit = *(it - 1);
  while (unit == nullptr && offset >= stash->alt_next_unit &&
         read_next_alt_unit(stash)) {
    dwarf2_comp_unit *last = stash->alt_units[stash->alt_unit_count - 1];
    if (last->unit_start <= offset && offset < last->unit_end) unit = last;
  }
  if (unit == nullptr || unit->error) return nullptr;
  if (unit->abbrevs == nullptr) {
    unit->abbrevs = read_abbrevs(stash->alt_object, unit->abbrev_offset, stash,
                                 &stash->alt_abbrev_buffer,
                                 &stash->alt_abbrev_size, nullptr);
    if (unit->abbrevs == nullptr) {
      unit->error = 1;
      return nullptr;
    }
    // The language of the unit's own entry tells which names are
    // symbol-level names.
    kel_reader rd(stash->alt_info_buffer, unit->unit_end,
                  object_order(stash->alt_object));
    (void)rd.seek(unit->first_child);
    const dwarf2_abbrev *abbrev = lookup_abbrev(unit->abbrevs, read_uleb(rd));
    for (uint32_t i = 0; abbrev != nullptr && i < abbrev->attr_count; ++i) {
      dwarf2_attribute a{};
      a.name = abbrev->attrs[i].name;
      if (!read_attribute_value(&a, abbrev->attrs[i].form, unit, rd)) break;
      if (a.name == DW_AT_language) unit->language = static_cast<uint32_t>(a.u.val);
    }
    unit->first_child = rd.offset();
  }
  return unit;
}

const char *find_abstract_instance_name(dwarf2_comp_unit *unit,
                                        const dwarf2_attribute *attr,
                                        bool *has_linkage_name, int depth) {
  if (depth > max_reference_depth) return nullptr;
  dwarf2_stash *stash = unit->stash;
  const uint64_t ref = attr->u.val;
  uint64_t pos;
  if (attr->form == DW_FORM_GNU_ref_alt ||
      (attr->form == DW_FORM_ref_addr && unit->in_alt)) {
    // The entry lives in the alternate debug file's .debug_info, and is
    // decoded with the abbreviations of the unit there that holds it.
    if (attr->form == DW_FORM_ref_addr && ref == 0) return nullptr;
    if (!open_alt_object(stash, unit->object) ||
        !read_section(stash, stash->alt_object,
                      &stash->section_names[debug_info + 1], nullptr, ref,
                      &stash->alt_info_buffer, &stash->alt_info_size) ||
        ref >= stash->alt_info_size) {
      _kel_report("Dwarf Error: Unable to read alt ref %u.",
                  static_cast<unsigned>(ref));
      kel_set_error(kel_error_bad_value);
      return nullptr;
    }
    unit = find_alt_unit(stash, ref);
    if (unit == nullptr) return nullptr;
    pos = ref;
  } else if (attr->form == DW_FORM_ref_addr) {
    if (ref == 0) return nullptr;
    if (__builtin_add_overflow(unit->section_start, ref, &pos)) return nullptr;
    if (!(unit->unit_start <= pos && pos < unit->unit_end)) {
      dwarf2_comp_unit *found = nullptr;
      for (dwarf2_comp_unit *u = unit->prev_unit; u != nullptr && found == nullptr;
           u = u->prev_unit)
        if (u->unit_start <= pos && pos < u->unit_end) found = u;
      for (dwarf2_comp_unit *u = unit->next_unit; u != nullptr && found == nullptr;
           u = u->next_unit)
        if (u->unit_start <= pos && pos < u->unit_end) found = u;
      if (found != nullptr) unit = found;
    }
  } else {
    if (ref >= unit->unit_end - unit->unit_start) return nullptr;
    pos = unit->unit_start + ref;
  }
  const uint8_t *base = unit->in_alt ? stash->alt_info_buffer : stash->info_buffer;
  const uint64_t limit = unit->in_alt ? stash->alt_info_size : stash->info_end;
  const uint64_t end = unit->unit_end;
  if (pos >= end || end > limit) return nullptr;
  kel_reader rd(base, end, object_order(unit->object));
  (void)rd.seek(pos);
  const uint64_t number = read_uleb(rd);
  if (number == 0) return nullptr;
  const dwarf2_abbrev *abbrev = lookup_abbrev(unit->abbrevs, number);
  if (abbrev == nullptr) {
    _kel_report("Dwarf Error: Could not find abbrev number %u.",
                static_cast<unsigned>(number));
    kel_set_error(kel_error_bad_value);
    return nullptr;
  }
  const char *name = nullptr;
  // A linkage name of the entry itself is kept over the plain name that a
  // DW_AT_specification after it leads to.
  bool own_linkage_name = false;
  for (uint32_t i = 0; i < abbrev->attr_count; ++i) {
    dwarf2_attribute a{};
    a.name = abbrev->attrs[i].name;
    if (a.name != DW_AT_name && a.name != DW_AT_specification &&
        a.name != DW_AT_linkage_name && a.name != DW_AT_MIPS_linkage_name) {
      if (!skip_attribute_value(abbrev->attrs[i].form, unit, rd)) break;
      continue;
    }
    if (!read_attribute_value(&a, abbrev->attrs[i].form, unit, rd)) break;
    switch (a.name) {
      case DW_AT_name:
        if (name == nullptr && is_string_form(a.form)) {
          name = a.u.str;
          if (non_mangling_language(unit->language)) *has_linkage_name = true;
        }
        break;
      case DW_AT_specification: {
        bool linkage = false;
        const char *specified =
            find_abstract_instance_name(unit, &a, &linkage, depth + 1);
        if (!own_linkage_name || (specified != nullptr && linkage)) {
          name = specified;
          if (linkage) *has_linkage_name = true;
        }
        break;
      }
      case DW_AT_linkage_name:
      case DW_AT_MIPS_linkage_name:
        if (is_string_form(a.form)) {
          name = a.u.str;
          own_linkage_name = true;
          *has_linkage_name = true;
        }
        break;
      default:
        break;
    }
  }
  return name;
}

bool scan_unit_for_symbols(dwarf2_comp_unit *unit) {
  dwarf2_stash *stash = unit->stash;
  kel *obj = unit->object;
  uint32_t capacity = 32;
  auto **stack = static_cast<dwarf2_funcinfo **>(
      kel_malloc(capacity * sizeof(dwarf2_funcinfo *)));
  if (stack == nullptr) return false;
  uint32_t level = 1;
  stack[level] = nullptr;
  kel_reader rd(stash->info_buffer, stash->info_end, object_order(obj));
  (void)rd.seek(unit->first_child);
  auto fail = [&]() {
    std::free(stack);
    return false;
  };
  while (level != 0) {
    if (rd.at_end()) return fail();
    const uint64_t number = read_uleb(rd);
    if (number == 0) {
      --level;
      continue;
    }
    const dwarf2_abbrev *abbrev = lookup_abbrev(unit->abbrevs, number);
    if (abbrev == nullptr) {
      _kel_report("Dwarf Error: Could not find abbrev number %u.",
                  static_cast<unsigned>(number));
      kel_set_error(kel_error_bad_value);
      return fail();
    }
    dwarf2_funcinfo *func = nullptr;
    dwarf2_varinfo *var = nullptr;
    if (abbrev->tag == DW_TAG_subprogram || abbrev->tag == DW_TAG_entry_point ||
        abbrev->tag == DW_TAG_inlined_subroutine) {
      func = static_cast<dwarf2_funcinfo *>(kel_zalloc(obj, sizeof(dwarf2_funcinfo)));
      if (func == nullptr) return fail();
      func->tag = abbrev->tag;
      func->prev_func = unit->functions;
      unit->functions = func;
      ++unit->function_count;
      if (abbrev->tag == DW_TAG_inlined_subroutine)
        for (uint32_t i = level - 1; i >= 1 && func->caller == nullptr; --i)
          func->caller = stack[i];
      stack[level] = func;
    } else {
      stack[level] = nullptr;
      if (abbrev->tag == DW_TAG_variable) {
        var = static_cast<dwarf2_varinfo *>(kel_zalloc(obj, sizeof(dwarf2_varinfo)));
        if (var == nullptr) return fail();
        var->tag = abbrev->tag;
        var->on_stack = 1;
        var->prev_var = unit->variables;
        unit->variables = var;
      }
    }
    uint64_t low = 0, high = 0;
    bool high_relative = false;
    for (uint32_t i = 0; i < abbrev->attr_count; ++i) {
      dwarf2_attribute a{};
      a.name = abbrev->attrs[i].name;
      // Only the attributes used below are decoded; the others are passed
      // over.
      if (!(func != nullptr ? is_function_attribute(a.name)
                            : var != nullptr && is_variable_attribute(a.name))) {
        if (!skip_attribute_value(abbrev->attrs[i].form, unit, rd)) return fail();
        continue;
      }
      if (!read_attribute_value(&a, abbrev->attrs[i].form, unit, rd)) return fail();
      if (func != nullptr) {
        switch (a.name) {
          case DW_AT_call_file:
            func->caller_file = pool_filename(unit, a.u.val);
            break;
          case DW_AT_call_line:
            func->caller_line = static_cast<uint32_t>(a.u.val);
            break;
          case DW_AT_abstract_origin:
          case DW_AT_specification: {
            // A linkage name already read from this entry stays.
            bool linkage = false;
            const char *referenced =
                find_abstract_instance_name(unit, &a, &linkage, 0);
            if (!func->has_linkage_name || (referenced != nullptr && linkage)) {
              func->name = referenced;
              func->has_linkage_name = linkage;
            }
            break;
          }
          case DW_AT_name:
            if (func->name == nullptr && is_string_form(a.form)) {
              func->name = a.u.str;
              if (non_mangling_language(unit->language))
                func->has_linkage_name = true;
            }
            break;
          case DW_AT_linkage_name:
          case DW_AT_MIPS_linkage_name:
            if (is_string_form(a.form)) {
              func->name = a.u.str;
              func->has_linkage_name = true;
            }
            break;
          case DW_AT_low_pc:
            low = a.u.val;
            break;
          case DW_AT_high_pc:
            high = a.u.val;
            high_relative = a.form != DW_FORM_addr;
            break;
          case DW_AT_ranges:
            if (!read_rangelist(unit, &func->ranges, a.u.val)) return fail();
            break;
          case DW_AT_decl_file:
            func->file = pool_filename(unit, a.u.val);
            break;
          case DW_AT_decl_line:
            func->line = static_cast<uint32_t>(a.u.val);
            break;
          default:
            break;
        }
      } else if (var != nullptr) {
        switch (a.name) {
          case DW_AT_name:
            if (is_string_form(a.form)) var->name = a.u.str;
            break;
          case DW_AT_decl_file:
            var->file = pool_filename(unit, a.u.val);
            break;
          case DW_AT_decl_line:
            var->line = static_cast<uint32_t>(a.u.val);
            break;
          case DW_AT_external:
            if (a.u.val != 0) var->on_stack = 0;
            break;
          case DW_AT_location:
            if (is_block_form(a.form) && a.u.blk != nullptr &&
                a.u.blk->size != 0 && a.u.blk->data != nullptr &&
                a.u.blk->data[0] == DW_OP_addr) {
              var->on_stack = 0;
              if (a.u.blk->size == unit->address_size + 1u) {
                kel_reader br(a.u.blk->data + 1, unit->address_size,
                              object_order(obj));
                var->address = read_address(unit, br);
              }
            }
            break;
          default:
            break;
        }
      }
    }
    if (high_relative) high += low;
    if (func != nullptr && high != 0 &&
        !dwarf2_arange_add(obj, &func->ranges, low, high))
      return fail();
    if (abbrev->has_children) {
      ++level;
      if (level >= capacity) {
        auto **grown = static_cast<dwarf2_funcinfo **>(
            kel_realloc(stack, uint64_t{capacity} * 2 * sizeof(dwarf2_funcinfo *)));
        if (grown == nullptr) return fail();
        stack = grown;
        capacity *= 2;
      }
      stack[level] = nullptr;
    }
  }
  std::free(stack);
  return true;
}

bool build_lookup_funcinfo(dwarf2_comp_unit *unit) {
  const uint32_t count = unit->function_count;
  auto *rows = static_cast<dwarf2_lookup_funcinfo *>(
      kel_alloc(unit->object, uint64_t{count} * sizeof(dwarf2_lookup_funcinfo)));
  if (rows == nullptr) return false;
  uint32_t i = count;
  for (dwarf2_funcinfo *f = unit->functions; f != nullptr && i > 0; f = f->prev_func) {
    dwarf2_lookup_funcinfo &r = rows[--i];
    r.function = f;
    r.low_address = f->ranges.low;
    r.high_address = f->ranges.high;
    for (const dwarf2_arange *a = f->ranges.next; a != nullptr; a = a->next) {
      if (a->low < r.low_address) r.low_address = a->low;
      if (a->high > r.high_address) r.high_address = a->high;
    }
  }
  KEL_ASSERT(i == 0);
  std::stable_sort(rows, rows + count,
                   [](const dwarf2_lookup_funcinfo &a, const dwarf2_lookup_funcinfo &b) {
                     if (a.low_address != b.low_address)
                       return a.low_address < b.low_address;
                     return a.high_address < b.high_address;
                   });
  for (uint32_t j = 1; j < count; ++j)
    if (rows[j - 1].high_address > rows[j].high_address)
      rows[j].high_address = rows[j - 1].high_address;
  unit->function_lookup = rows;
  return true;
}

// Creation rank of a function record: records are numbered in creation
// order through their position in the unit's list.
dwarf2_funcinfo *lookup_address_in_function_table(dwarf2_comp_unit *unit,
                                                  uint64_t address) {
  if (unit->functions == nullptr || unit->function_count == 0) return nullptr;
  if (unit->function_lookup == nullptr && !build_lookup_funcinfo(unit))
    return nullptr;
  const uint32_t count = unit->function_count;
  dwarf2_lookup_funcinfo *rows = unit->function_lookup;
  if (address >= rows[count - 1].high_address) return nullptr;
  // The running maxima of high_address ascend.
  uint32_t lo = 0, hi = count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (rows[mid].high_address <= address)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo >= count || rows[lo].low_address > address) return nullptr;
  dwarf2_funcinfo *best = nullptr;
  uint64_t best_size = 0;
  uint32_t best_row = 0;
  for (uint32_t j = lo; j < count && rows[j].low_address <= address; ++j) {
    dwarf2_funcinfo *f = rows[j].function;
    for (const dwarf2_arange *a = &f->ranges; a != nullptr; a = a->next) {
      if (!(a->low <= address && address < a->high)) continue;
      const uint64_t size = a->high - a->low;
      // Rows of equal start keep creation order; across rows the record
      // created later is the one further down the unit's list.
      bool later = false;
      if (best != nullptr && size == best_size) {
        if (best == f) continue;
        for (dwarf2_funcinfo *g = f->prev_func; g != nullptr; g = g->prev_func)
          if (g == best) {
            later = true;
            break;
          }
        (void)best_row;
      }
      if (best == nullptr || size < best_size || later) {
        best = f;
        best_size = size;
        best_row = j;
      }
    }
  }
  return best;
}

// ---- Units ----

bool comp_unit_contains_address(const dwarf2_comp_unit *unit, uint64_t address) {
  if (unit->error) return false;
  return arange_contains(&unit->ranges, address);
}

bool comp_unit_maybe_decode_line_info(dwarf2_comp_unit *unit) {
  if (unit->error) return false;
  if (unit->line_table != nullptr) return true;
  if (!unit->has_line_table) {
    unit->error = 1;
    return false;
  }
  unit->line_table = decode_line_info(unit);
  if (unit->line_table == nullptr) {
    unit->error = 1;
    return false;
  }
  if (unit->first_child < unit->unit_end && !scan_unit_for_symbols(unit)) {
    unit->error = 1;
    return false;
  }
  return true;
}

// What reading at the stash's position gave: a unit, or a stretch passed
// over (padding, or a unit that cannot be read: reading goes on after it).
enum class unit_read { unit, skip };

unit_read read_next_unit(dwarf2_stash *stash, dwarf2_comp_unit **out) {
  *out = nullptr;
  kel *obj = stash->debug_object;
  kel_reader rd(stash->info_buffer, stash->info_end, object_order(obj));
  (void)rd.seek(stash->info_ptr);
  const uint64_t start = stash->info_ptr;
  uint64_t length = read_fixed(rd, 4);
  unsigned offset_size = 4;
  uint64_t pos;
  kel_reader at(stash->info_buffer, stash->info_end, object_order(obj));
  if (length == 0xffffffff) {
    (void)at.uint_at(start + 4, 8, length);
    pos = start + 12;
    offset_size = 8;
  } else if (length == 0) {
    uint32_t l32 = 0;
    (void)at.u32_at(start + 4, l32);
    length = l32;
    pos = start + 8;
    offset_size = 8;
  } else {
    pos = start + 4;
  }
  stash->info_ptr = std::min(pos, stash->info_end);
  if (length == 0) return unit_read::skip;
  uint64_t unit_end;
  if (__builtin_add_overflow(pos, length, &unit_end)) {
    // No later unit can be found.
    stash->info_ptr = stash->info_end;
    return unit_read::skip;
  }
  const uint64_t bound = std::min(unit_end, stash->info_end);
  if (pos > bound) {
    stash->info_ptr = stash->info_end;
    return unit_read::skip;
  }
  // A unit whose header or first entry cannot be read is passed over as a
  // whole, and reading goes on with the next unit.
  stash->info_ptr = bound;
  kel_reader ur(stash->info_buffer, bound, object_order(obj));
  (void)ur.seek(pos);
  const uint64_t version = read_fixed(ur, 2);
  const uint64_t abbrev_offset = read_fixed(ur, offset_size);
  const uint64_t address_size = read_fixed(ur, 1);
  if (version < 2 || version > 4) {
    if (version != 0) {
      _kel_report("Dwarf Error: found dwarf version '%u', this reader only handles "
                  "version 2, 3 and 4 information.",
                  static_cast<unsigned>(version));
      kel_set_error(kel_error_bad_value);
    }
    return unit_read::skip;
  }
  if (address_size > 8) {
    _kel_report("Dwarf Error: found address size '%u', this reader can not "
                "handle sizes greater than '%u'.",
                static_cast<unsigned>(address_size), 8u);
    kel_set_error(kel_error_bad_value);
    return unit_read::skip;
  }
  if (address_size != 2 && address_size != 4 && address_size != 8) {
    _kel_report("Dwarf Error: found address size '%u', this reader can only "
                "handle address sizes '2', '4' and '8'.",
                static_cast<unsigned>(address_size));
    kel_set_error(kel_error_bad_value);
    return unit_read::skip;
  }
  dwarf2_abbrev **abbrevs =
      read_abbrevs(obj, abbrev_offset, stash, &stash->abbrev_buffer,
                   &stash->abbrev_size, stash->symbols);
  if (abbrevs == nullptr) return unit_read::skip;
  const uint64_t number = read_uleb(ur);
  if (number == 0) return unit_read::skip;
  const dwarf2_abbrev *abbrev = lookup_abbrev(abbrevs, number);
  if (abbrev == nullptr) {
    _kel_report("Dwarf Error: Could not find abbrev number %u.",
                static_cast<unsigned>(number));
    kel_set_error(kel_error_bad_value);
    return unit_read::skip;
  }
  auto *unit = static_cast<dwarf2_comp_unit *>(kel_zalloc(obj, sizeof(dwarf2_comp_unit)));
  if (unit == nullptr) return unit_read::skip;
  unit->object = obj;
  unit->version = static_cast<uint32_t>(version);
  unit->address_size = static_cast<uint8_t>(address_size);
  unit->offset_size = static_cast<uint8_t>(offset_size);
  unit->abbrevs = abbrevs;
  unit->unit_start = start;
  unit->unit_end = bound;
  unit->stash = stash;
  unit->section_start = stash->info_section_start;
  unit->serial = stash->unit_count;

  uint64_t low = 0, high = 0;
  bool high_relative = false;
  for (uint32_t i = 0; i < abbrev->attr_count; ++i) {
    dwarf2_attribute a{};
    a.name = abbrev->attrs[i].name;
    if (!read_attribute_value(&a, abbrev->attrs[i].form, unit, ur))
      return unit_read::skip;
    switch (a.name) {
      case DW_AT_stmt_list:
        unit->has_line_table = 1;
        unit->line_offset = a.u.val;
        break;
      case DW_AT_name:
        if (is_string_form(a.form)) unit->name = a.u.str;
        break;
      case DW_AT_low_pc:
        low = a.u.val;
        if (abbrev->tag == DW_TAG_compile_unit) unit->base_address = low;
        break;
      case DW_AT_high_pc:
        high = a.u.val;
        high_relative = a.form != DW_FORM_addr;
        break;
      case DW_AT_ranges:
        if (!read_rangelist(unit, &unit->ranges, a.u.val)) return unit_read::skip;
        break;
      case DW_AT_comp_dir:
        if (is_string_form(a.form)) {
          const char *dir = a.u.str;
          if (dir != nullptr) {
            // "host.:/path" names a directory on a host: keep the path.
            const char *colon = std::strchr(dir, ':');
            if (colon != nullptr && colon != dir && colon[-1] == '.' &&
                colon[1] == '/')
              dir = colon + 1;
          }
          unit->comp_dir = dir;
        } else {
          _kel_report("Dwarf Error: DW_AT_comp_dir attribute encountered with a "
                      "non-string form.");
        }
        break;
      case DW_AT_language:
        unit->language = static_cast<uint32_t>(a.u.val);
        break;
      default:
        break;
    }
  }
  if (high_relative) high += low;
  if (high != 0 && !dwarf2_arange_add(obj, &unit->ranges, low, high))
    return unit_read::skip;
  unit->first_child = ur.offset();

  stash->info_ptr = std::min(unit_end, stash->info_end);
  unit->next_unit = stash->all_units;
  if (stash->all_units != nullptr) stash->all_units->prev_unit = unit;
  stash->all_units = unit;
  if (stash->last_unit == nullptr) stash->last_unit = unit;
  ++stash->unit_count;
  *out = unit;
  return unit_read::unit;
}

// Reads every unit of the loaded data, passing over those that cannot be
// read, and widens the ranges of each by its line program; a unit whose
// line program cannot be run is marked failed.  Done once per stash,
// before the first answer, so that no answer depends on how far earlier
// lookups had read.
void prepare_units(dwarf2_stash *stash) {
  if (stash->units_prepared) return;
  stash->units_prepared = true;
  while (stash->info_ptr < stash->info_end) {
    dwarf2_comp_unit *unit = nullptr;
    (void)read_next_unit(stash, &unit);
    // Several .debug_info sections lie back to back in the loaded data;
    // references between units count from the start of their own section.
    while (stash->info_section != nullptr &&
           stash->info_ptr - stash->info_section_start >= stash->info_section->size) {
      stash->info_section_start += stash->info_section->size;
      stash->info_section = find_debug_info(stash->debug_object,
                                            stash->section_names,
                                            stash->info_section);
    }
  }
  for (dwarf2_comp_unit *u = stash->all_units; u != nullptr; u = u->next_unit)
    if (!u->error && u->has_line_table && !u->ranges_widened &&
        u->line_table == nullptr && !run_line_program(u, nullptr))
      u->error = 1;
}

uint64_t comp_unit_find_nearest_line(dwarf2_comp_unit *unit, uint64_t address,
                                     const char **file_slot,
                                     dwarf2_funcinfo **function_slot,
                                     uint32_t *line_slot,
                                     uint32_t *discriminator_slot) {
  if (!comp_unit_maybe_decode_line_info(unit)) return 0;
  *function_slot = lookup_address_in_function_table(unit, address);
  if (*function_slot != nullptr &&
      (*function_slot)->tag == DW_TAG_inlined_subroutine)
    unit->stash->inliner_chain = *function_slot;
  return lookup_address_in_line_info_table(unit->line_table, address, file_slot,
                                           line_slot, discriminator_slot);
}

bool comp_unit_find_line(dwarf2_comp_unit *unit, kel_symbol *symbol,
                         uint64_t address, const char **file_slot,
                         uint32_t *line_slot) {
  if (!comp_unit_maybe_decode_line_info(unit)) return false;
  kel_section *sec = symbol->section;
  if ((symbol->flags & KEL_SYM_FUNCTION) != 0) {
    dwarf2_funcinfo *best = nullptr;
    uint64_t best_size = 0;
    for (dwarf2_funcinfo *f = unit->functions; f != nullptr; f = f->prev_func) {
      if ((f->section != nullptr && f->section != sec) || f->name == nullptr ||
          symbol->name == nullptr || std::strcmp(f->name, symbol->name) != 0)
        continue;
      for (const dwarf2_arange *a = &f->ranges; a != nullptr; a = a->next)
        if (a->low <= address && address < a->high &&
            (best == nullptr || a->high - a->low < best_size)) {
          best = f;
          best_size = a->high - a->low;
        }
    }
    if (best == nullptr) return false;
    best->section = sec;
    *file_slot = best->file;
    *line_slot = best->line;
    return true;
  }
  for (dwarf2_varinfo *v = unit->variables; v != nullptr; v = v->prev_var) {
    if (v->on_stack || v->file == nullptr || v->name == nullptr ||
        v->address != address || (v->section != nullptr && v->section != sec) ||
        symbol->name == nullptr || std::strcmp(v->name, symbol->name) != 0)
      continue;
    v->section = sec;
    *file_slot = v->file;
    *line_slot = v->line;
    return true;
  }
  return false;
}

// ---- Name tables ----

dwarf2_info_hash_table *create_info_hash_table(kel *obj) {
  auto *table = static_cast<dwarf2_info_hash_table *>(
      kel_zalloc(obj, sizeof(dwarf2_info_hash_table)));
  if (table == nullptr) return nullptr;
  table->object = obj;
  table->bucket_count = 64;
  table->buckets = static_cast<dwarf2_info_hash_entry **>(
      kel_zalloc(obj, table->bucket_count * sizeof(dwarf2_info_hash_entry *)));
  return table->buckets != nullptr ? table : nullptr;
}

dwarf2_info_hash_entry *info_hash_lookup(dwarf2_info_hash_table *table,
                                         const char *key, bool create) {
  size_t length = 0;
  const uint64_t hash = kel_hash_hash(key, &length);
  for (dwarf2_info_hash_entry *e = table->buckets[hash & (table->bucket_count - 1)];
       e != nullptr; e = e->next)
    if (e->hash == hash && std::strcmp(e->key, key) == 0) return e;
  if (!create) return nullptr;
  if (table->entry_count >= table->bucket_count * 2 &&
      table->bucket_count < (uint64_t{1} << 40)) {
    // Grow the bucket array fourfold; the old one stays in the pool.
    const uint64_t count = table->bucket_count * 4;
    auto **buckets = static_cast<dwarf2_info_hash_entry **>(
        kel_zalloc(table->object, count * sizeof(dwarf2_info_hash_entry *)));
    if (buckets != nullptr) {
      for (uint64_t i = 0; i < table->bucket_count; ++i)
        for (dwarf2_info_hash_entry *e = table->buckets[i]; e != nullptr;) {
          dwarf2_info_hash_entry *next = e->next;
          dwarf2_info_hash_entry **slot = &buckets[e->hash & (count - 1)];
          e->next = *slot;
          *slot = e;
          e = next;
        }
      table->buckets = buckets;
      table->bucket_count = count;
    }
  }
  auto *e = static_cast<dwarf2_info_hash_entry *>(
      kel_alloc(table->object, sizeof(dwarf2_info_hash_entry)));
  if (e == nullptr) return nullptr;
  e->key = key;
  e->hash = hash;
  e->head = nullptr;
  dwarf2_info_hash_entry **slot = &table->buckets[hash & (table->bucket_count - 1)];
  e->next = *slot;
  *slot = e;
  ++table->entry_count;
  return e;
}

bool insert_info_hash_table(dwarf2_info_hash_table *table, const char *key,
                            void *info) {
  dwarf2_info_hash_entry *entry = info_hash_lookup(table, key, true);
  if (entry == nullptr) return false;
  auto *node = static_cast<dwarf2_info_list_node *>(
      kel_alloc(table->object, sizeof(dwarf2_info_list_node)));
  if (node == nullptr) return false;
  node->info = info;
  node->next = entry->head;
  entry->head = node;
  return true;
}

// Inserts the records of a list (newest first) in creation order.
template <class T, class Next, class Key, class Want>
bool insert_in_creation_order(dwarf2_info_hash_table *table, T *head, Next next,
                              Key key, Want want) {
  uint64_t count = 0;
  for (T *r = head; r != nullptr; r = next(r)) ++count;
  if (count == 0) return true;
  auto **order = static_cast<T **>(kel_malloc(count * sizeof(T *)));
  if (order == nullptr) return false;
  uint64_t i = count;
  for (T *r = head; r != nullptr; r = next(r)) order[--i] = r;
  bool ok = true;
  for (i = 0; i < count && ok; ++i)
    if (want(order[i])) ok = insert_info_hash_table(table, key(order[i]), order[i]);
  std::free(order);
  return ok;
}

bool hash_unit(dwarf2_stash *stash, dwarf2_comp_unit *unit) {
  KEL_ASSERT(stash->name_table_state != 2);
  KEL_ASSERT(!unit->hashed);
  if (!comp_unit_maybe_decode_line_info(unit)) return false;
  if (!insert_in_creation_order(
          stash->function_names, unit->functions,
          [](dwarf2_funcinfo *f) { return f->prev_func; },
          [](dwarf2_funcinfo *f) { return f->name; },
          [](dwarf2_funcinfo *f) { return f->name != nullptr; }))
    return false;
  if (!insert_in_creation_order(
          stash->variable_names, unit->variables,
          [](dwarf2_varinfo *v) { return v->prev_var; },
          [](dwarf2_varinfo *v) { return v->name; },
          [](dwarf2_varinfo *v) {
            return !v->on_stack && v->file != nullptr && v->name != nullptr;
          }))
    return false;
  unit->hashed = 1;
  return true;
}

bool stash_maybe_update_info_hash_tables(dwarf2_stash *stash) {
  if (stash->all_units == stash->hashed_units_head) return true;
  dwarf2_comp_unit *unit = stash->hashed_units_head != nullptr
                               ? stash->hashed_units_head->prev_unit
                               : stash->last_unit;
  for (; unit != nullptr; unit = unit->prev_unit)
    if (!hash_unit(stash, unit)) {
      stash->name_table_state = 2;
      return false;
    }
  stash->hashed_units_head = stash->all_units;
  return true;
}

bool info_hash_lookup_funcinfo(dwarf2_info_hash_table *table, kel_symbol *symbol,
                               uint64_t address, const char **file_slot,
                               uint32_t *line_slot) {
  if (symbol->name == nullptr) return false;
  dwarf2_info_hash_entry *entry = info_hash_lookup(table, symbol->name, false);
  if (entry == nullptr) return false;
  dwarf2_funcinfo *best = nullptr;
  uint64_t best_size = 0;
  for (dwarf2_info_list_node *n = entry->head; n != nullptr; n = n->next) {
    auto *f = static_cast<dwarf2_funcinfo *>(n->info);
    if (f->section != nullptr && f->section != symbol->section) continue;
    for (const dwarf2_arange *a = &f->ranges; a != nullptr; a = a->next)
      if (a->low <= address && address < a->high &&
          (best == nullptr || a->high - a->low < best_size)) {
        best = f;
        best_size = a->high - a->low;
      }
  }
  if (best == nullptr) return false;
  best->section = symbol->section;
  *file_slot = best->file;
  *line_slot = best->line;
  return true;
}

bool info_hash_lookup_varinfo(dwarf2_info_hash_table *table, kel_symbol *symbol,
                              uint64_t address, const char **file_slot,
                              uint32_t *line_slot) {
  if (symbol->name == nullptr) return false;
  dwarf2_info_hash_entry *entry = info_hash_lookup(table, symbol->name, false);
  if (entry == nullptr) return false;
  for (dwarf2_info_list_node *n = entry->head; n != nullptr; n = n->next) {
    auto *v = static_cast<dwarf2_varinfo *>(n->info);
    if (v->address == address &&
        (v->section == nullptr || v->section == symbol->section)) {
      v->section = symbol->section;
      *file_slot = v->file;
      *line_slot = v->line;
      return true;
    }
  }
  return false;
}

// ---- The stash ----

bool slurp_debug_info(kel *obj, kel *debug_object,
                      const kel_debug_section_names *names,
                      kel_symbol **symbols, void **stash_slot,
                      bool do_place) {
  auto *stash = static_cast<dwarf2_stash *>(*stash_slot);
  if (stash != nullptr) {
    if (obj->first_section == nullptr) return true;
    bool same = stash->section_address_count == obj->section_count &&
                stash->section_addresses != nullptr;
    uint32_t i = 0;
    for (kel_section *s = obj->first_section; s != nullptr && same; s = s->next, ++i)
      if (i >= stash->section_address_count ||
          stash->section_addresses[i] != section_address(s))
        same = false;
    if (same) {
      if (do_place && stash->placed_count > 0)
        for (int32_t j = 0; j < stash->placed_count; ++j)
          stash->placed_sections[j].section->vma = stash->placed_sections[j].address;
      return true;
    }
    // The mapped sections stay: texts handed out before point into them.
    dwarf2_mapping mappings[dwarf2_max_mappings];
    const uint32_t mapping_count = stash->mapping_count;
    std::memcpy(mappings, stash->mappings, sizeof mappings);
    stash->mapping_count = 0;
    void *slot = stash;
    _kel_dwarf2_cleanup_debug_info(obj, &slot);
    std::memset(static_cast<void *>(stash), 0, sizeof *stash);
    std::memcpy(stash->mappings, mappings, sizeof mappings);
    stash->mapping_count = mapping_count;
  } else {
    stash = static_cast<dwarf2_stash *>(kel_zalloc(obj, sizeof(dwarf2_stash)));
    if (stash == nullptr) return false;
  }
  stash->section_names = names;
  stash->symbols = symbols;
  if (obj->section_count != 0) {
    stash->section_addresses = static_cast<uint64_t *>(
        kel_alloc(obj, uint64_t{obj->section_count} * sizeof(uint64_t)));
    if (stash->section_addresses == nullptr) return false;
    uint32_t i = 0;
    for (kel_section *s = obj->first_section;
         s != nullptr && i < obj->section_count; s = s->next)
      stash->section_addresses[i++] = section_address(s);
    stash->section_address_count = i;
  }
  *stash_slot = stash;

  kel *object = debug_object != nullptr ? debug_object : obj;
  kel_section *info = find_debug_info(object, names, nullptr);
  if (info == nullptr && object == obj) {
    // No debugging information of its own: read the separate debug file
    // that the object's debug link names, with that file's own symbols.
    kel_symbol **separate_symbols = nullptr;
    kel *separate = open_separate_debug_file(obj, names, &separate_symbols);
    if (separate == nullptr) return false;
    stash->debug_object = separate;
    stash->close_debug_object = true;
    stash->symbols = symbols = separate_symbols;
    object = separate;
    info = find_debug_info(object, names, nullptr);
  }
  if (info == nullptr) return false;
  stash->debug_object = object;

  if (do_place && !place_sections(obj, stash)) return false;

  uint64_t count = 0, total = 0;
  for (kel_section *s = info; s != nullptr; s = find_debug_info(object, names, s)) {
    prepare_section(object, s);
    if (!section_size_ok(object, s)) {
      kel_set_error(kel_error_file_truncated);
      return false;
    }
    ++count;
    if (__builtin_add_overflow(total, s->size, &total)) return false;
  }
  uint64_t loaded = 0;
  if (count == 1) {
    if (!read_section(stash, object, &names[debug_info], symbols, 0,
                      &stash->info_buffer, &loaded))
      return false;
  } else {
    stash->info_buffer =
        static_cast<uint8_t *>(kel_alloc(object, total != 0 ? total : 1));
    if (stash->info_buffer == nullptr) return false;
    for (kel_section *s = info; s != nullptr; s = find_debug_info(object, names, s)) {
      if (s->size == 0) continue;
      if (section_size(s) > total - loaded) return false;
      if (!load_section_into(object, s, symbols, stash->info_buffer + loaded))
        return false;
      loaded += s->size;
    }
  }
  stash->info_ptr = 0;
  stash->info_end = loaded;
  stash->have_info = true;
  stash->info_section = info;
  stash->info_section_start = 0;
  return true;
}

}  // namespace

// ---- Entry points ----

extern "C" {

KEL_API const kel_debug_section_names dwarf_debug_sections[] = {
    {".debug_abbrev", ".zdebug_abbrev"},
    {".debug_aranges", ".zdebug_aranges"},
    {".debug_frame", ".zdebug_frame"},
    {".debug_info", ".zdebug_info"},
    {".debug_info", ".zdebug_info"},
    {".debug_line", ".zdebug_line"},
    {".debug_loc", ".zdebug_loc"},
    {".debug_macinfo", ".zdebug_macinfo"},
    {".debug_macro", ".zdebug_macro"},
    {".debug_pubnames", ".zdebug_pubnames"},
    {".debug_pubtypes", ".zdebug_pubtypes"},
    {".debug_ranges", ".zdebug_ranges"},
    {".debug_static_func", ".zdebug_static_func"},
    {".debug_static_vars", ".zdebug_static_vars"},
    {".debug_str", ".zdebug_str"},
    {".debug_str", ".zdebug_str"},
    {".debug_types", ".zdebug_types"},
    {".debug_sfnames", ".zdebug_sfnames"},
    {".debug_srcinfo", ".zdebug_srcinfo"},
    {".debug_funcnames", ".zdebug_funcnames"},
    {".debug_typenames", ".zdebug_typenames"},
    {".debug_varnames", ".zdebug_varnames"},
    {".debug_weaknames", ".zdebug_weaknames"},
    {nullptr, nullptr},
};

}  // extern "C"

bool _kel_dwarf2_slurp_debug_info(kel *obj, kel *debug_object,
                                  const kel_debug_section_names *section_names,
                                  kel_symbol **symbols, void **stash_slot,
                                  bool place_sections) {
  return slurp_debug_info(obj, debug_object, section_names, symbols,
                          stash_slot, place_sections);
}

// Everything the cache holds lives in the object's pool; releasing it
// drops the references (the memory goes with the object), and closes the
// objects the cache opened.
void _kel_dwarf2_cleanup_debug_info(kel *obj, void **stash_slot) {
  if (obj == nullptr || stash_slot == nullptr || *stash_slot == nullptr) return;
  auto *stash = static_cast<dwarf2_stash *>(*stash_slot);
  for (uint32_t i = 0; i < stash->mapping_count; ++i)
    (void)munmap(stash->mappings[i].base, stash->mappings[i].length);
  if (stash->close_debug_object && stash->debug_object != nullptr &&
      stash->debug_object != obj)
    (void)kel_close(stash->debug_object);
  if (stash->alt_object != nullptr) (void)kel_close(stash->alt_object);
  std::memset(static_cast<void *>(stash), 0, sizeof *stash);
}

bool _kel_dwarf2_find_nearest_line(
    kel *obj, kel_symbol **symbols, kel_symbol *symbol, kel_section *section,
    kel_vma offset, const char **filename_ptr, const char **functionname_ptr,
    unsigned int *linenumber_ptr, unsigned int *discriminator_ptr,
    const kel_debug_section_names *debug_sections, unsigned int address_size,
    void **stash_slot) {
  const char *scratch_file = nullptr;
  unsigned int scratch_line = 0;
  if (filename_ptr == nullptr) filename_ptr = &scratch_file;
  if (linenumber_ptr == nullptr) linenumber_ptr = &scratch_line;
  *filename_ptr = nullptr;
  if (functionname_ptr != nullptr) *functionname_ptr = nullptr;
  *linenumber_ptr = 0;
  if (discriminator_ptr != nullptr) *discriminator_ptr = 0;
  if (obj == nullptr || stash_slot == nullptr) return false;
  if (debug_sections == nullptr) debug_sections = dwarf_debug_sections;
  if (address_size == 0) address_size = 4;
  if (address_size != 4 && address_size != 8) KEL_ASSERT(false);

  const bool relocatable =
      (obj->flags & (KEL_FLAG_EXECUTABLE | KEL_FLAG_DYNAMIC)) == 0;
  if (!slurp_debug_info(obj, nullptr, debug_sections, symbols, stash_slot,
                        relocatable))
    return false;
  auto *stash = static_cast<dwarf2_stash *>(*stash_slot);

  const bool do_line = symbol != nullptr;
  if (do_line) {
    if (section != nullptr || offset != 0 || functionname_ptr != nullptr) {
      KEL_ASSERT(false);
      if (relocatable) unplace_sections(stash);
      return false;
    }
    section = symbol->section;
    offset = symbol->value;
  } else if (section == nullptr || functionname_ptr == nullptr) {
    KEL_ASSERT(false);
    if (relocatable) unplace_sections(stash);
    return false;
  }
  if (section == nullptr) {
    if (relocatable) unplace_sections(stash);
    return false;
  }
  const uint64_t addr = offset + section_address(section);

  if (!stash->have_info) {
    if (relocatable) unplace_sections(stash);
    return false;
  }
  stash->inliner_chain = nullptr;
  prepare_units(stash);

  bool found = false;
  dwarf2_funcinfo *function = nullptr;
  if (do_line) {
    if (stash->name_table_state == 0) {
      if (stash->by_symbol_lookups++ >= 100) {
        stash->function_names = create_info_hash_table(obj);
        stash->variable_names = create_info_hash_table(obj);
        if (stash->function_names != nullptr && stash->variable_names != nullptr &&
            stash_maybe_update_info_hash_tables(stash))
          stash->name_table_state = 1;
        else
          stash->name_table_state = 2;
      }
    }
    if (stash->name_table_state == 1 && stash_maybe_update_info_hash_tables(stash) &&
        stash->name_table_state == 1) {
      if ((symbol->flags & KEL_SYM_FUNCTION) != 0)
        found = info_hash_lookup_funcinfo(stash->function_names, symbol, addr,
                                          filename_ptr, linenumber_ptr);
      else
        found = info_hash_lookup_varinfo(stash->variable_names, symbol, addr,
                                         filename_ptr, linenumber_ptr);
    } else {
      for (dwarf2_comp_unit *u = stash->all_units; u != nullptr && !found;
           u = u->next_unit)
        if ((symbol->flags & KEL_SYM_FUNCTION) == 0 || u->ranges.high == 0 ||
            comp_unit_contains_address(u, addr))
          found = comp_unit_find_line(u, symbol, addr, filename_ptr,
                                      linenumber_ptr);
    }
  } else {
    // Among the units whose rows cover the address, the one whose sequence
    // has the smallest span answers; on equal spans the older unit.  A unit
    // without ranges has no rows either (its line program, which would
    // have widened them, holds no sequence), so it is not asked.
    uint64_t best = ~uint64_t{0};
    const char *local_file = nullptr;
    dwarf2_funcinfo *local_function = nullptr;
    uint32_t local_line = 0, local_disc = 0;
    auto consult = [&](dwarf2_comp_unit *u) {
      if (!comp_unit_contains_address(u, addr)) return;
      const uint64_t span = comp_unit_find_nearest_line(
          u, addr, &local_file, &local_function, &local_line, &local_disc);
      if (span == 0 || span > best) return;
      if (local_file != nullptr) *filename_ptr = local_file;
      if (local_function != nullptr) function = local_function;
      if (local_disc != 0 && discriminator_ptr != nullptr)
        *discriminator_ptr = local_disc;
      if (local_line != 0) *linenumber_ptr = local_line;
      best = span;
      found = true;
    };
    constexpr uint32_t candidate_limit = 64;
    dwarf2_comp_unit *candidates[candidate_limit];
    uint32_t candidate_count = 0;
    if (units_for_address(stash, addr, candidates, candidate_limit,
                          &candidate_count)) {
      for (uint32_t i = 0; i < candidate_count; ++i) consult(candidates[i]);
    } else {
      for (dwarf2_comp_unit *u = stash->all_units; u != nullptr; u = u->next_unit)
        consult(u);
    }
    if (function != nullptr && function->tag == DW_TAG_inlined_subroutine)
      stash->inliner_chain = function;
  }

  if (!do_line && function != nullptr) {
    // A plain DWARF name in a language that mangles is replaced, once per
    // record, by the symbol at the function's start when there is one.
    // Only out-of-line records are checked: the symbol at an inlined
    // subroutine's start is the enclosing function's.
    const uint64_t base = section_address(section);
    if (!function->has_linkage_name &&
        function->tag != DW_TAG_inlined_subroutine) {
      const char *symbol_name = nullptr;
      kel_symbol *sym =
          function->ranges.low >= base
              ? _kel_elf_find_function(obj, symbols, section,
                                       function->ranges.low - base, nullptr,
                                       &symbol_name)
              : nullptr;
      if (sym != nullptr && sym->value + base == function->ranges.low)
        function->name = symbol_name;
      function->has_linkage_name = true;
    }
    // Rows without a file name take the file symbol of the function.
    if (*filename_ptr == nullptr) {
      const char *unused = nullptr;
      (void)_kel_elf_find_function(obj, symbols, section, offset, filename_ptr,
                                   &unused);
    }
    *functionname_ptr = function->name;
  }
  if (relocatable) unplace_sections(stash);
  return found;
}

bool _kel_dwarf2_find_inliner_info(kel *, const char **filename_ptr,
                                   const char **functionname_ptr,
                                   unsigned int *linenumber_ptr,
                                   void **stash_slot) {
  if (stash_slot == nullptr) return false;
  auto *stash = static_cast<dwarf2_stash *>(*stash_slot);
  if (stash == nullptr || stash->inliner_chain == nullptr ||
      stash->inliner_chain->caller == nullptr)
    return false;
  dwarf2_funcinfo *chain = stash->inliner_chain;
  if (filename_ptr != nullptr) *filename_ptr = chain->caller_file;
  if (functionname_ptr != nullptr) *functionname_ptr = chain->caller->name;
  if (linenumber_ptr != nullptr) *linenumber_ptr = chain->caller_line;
  stash->inliner_chain = chain->caller;
  return true;
}

int64_t _kel_dwarf2_find_symbol_bias(kel_symbol **symbols, void **stash_slot) {
  if (stash_slot == nullptr || *stash_slot == nullptr || symbols == nullptr)
    return 0;
  auto *stash = static_cast<dwarf2_stash *>(*stash_slot);
  if (!stash->have_info) return 0;
  prepare_units(stash);
  for (dwarf2_comp_unit *u = stash->all_units; u != nullptr; u = u->next_unit) {
    if (u->functions == nullptr) {
      if (u->line_table == nullptr) u->line_table = decode_line_info(u);
      if (u->line_table != nullptr && u->first_child < u->unit_end)
        (void)scan_unit_for_symbols(u);
    }
    for (dwarf2_funcinfo *f = u->functions; f != nullptr; f = f->prev_func) {
      if (f->name == nullptr || f->ranges.low == 0) continue;
      for (kel_symbol **s = symbols; *s != nullptr; ++s)
        if (((*s)->flags & KEL_SYM_FUNCTION) != 0 && (*s)->section != nullptr &&
            (*s)->name != nullptr && std::strcmp((*s)->name, f->name) == 0)
          return static_cast<int64_t>(f->ranges.low -
                                      ((*s)->value + (*s)->section->vma));
    }
  }
  return 0;
}
