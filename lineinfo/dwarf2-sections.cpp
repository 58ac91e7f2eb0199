// Loading the debugging sections of the DWARF 2-4 line reader: each
// section once, mapped from the file where it can be used as stored, else
// read (decompressed, and relocated in a relocatable object); the separate
// and alternate debug files; and the temporary addresses given to the
// sections of a relocatable object during a lookup.

#include "lineinfo/dwarf2-internal.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "core/diag.h"
#include "core/file-range.h"
#include "kel/bytes.h"
#include "kel/compress.h"
#include "kel/debuglink.h"
#include "kel/io.h"
#include "kel/link.h"

namespace kel_lineinfo {

// ---- Section sizes, addresses and contents ----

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

static bool is_info_name(const char *name, const kel_debug_section_names *names) {
  if (name == nullptr) return false;
  if (std::strcmp(name, names[debug_info].uncompressed_name) == 0) return true;
  if (names[debug_info].compressed_name != nullptr &&
      std::strcmp(name, names[debug_info].compressed_name) == 0)
    return true;
  return std::strncmp(name, linkonce_wi, linkonce_wi_len) == 0;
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
  return kel_file_range_exists(obj, sec->file_offset, stored, kel_error_file_truncated);
}

// Reads the whole (decompressed) contents of SEC into INTO, which holds
// section_size(SEC) bytes, and applies its relocations.
bool load_section_into(kel *obj, kel_section *sec, kel_symbol **symbols,
                       uint8_t *into) {
  if (section_size(sec) == 0) return true;
  // The debug sections of a relocatable object are read relocated, as a
  // link would place them with every section at address 0.
  if ((obj->flags & (KEL_FLAG_RELOCS | KEL_FLAG_EXECUTABLE | KEL_FLAG_DYNAMIC)) ==
          KEL_FLAG_RELOCS &&
      (sec->flags & KEL_SEC_RELOC) != 0 && symbols != nullptr)
    return kel_simple_get_relocated_section_contents(obj, sec, into, symbols) != nullptr;
  uint8_t *buffer = into;
  if (!kel_get_full_section_contents(obj, sec, &buffer)) return false;
  if (buffer != into) {  // cannot happen with a caller's buffer
    std::free(buffer);
    return false;
  }
  return true;
}

// ---- Section loading ----

// Puts back the error code recorded before a failed attempt.  A
// reading-input error cannot be recorded again without its input; the
// code then stays as the attempt left it.
static void restore_error(kel_error saved) {
  if (saved != kel_error_reading_input) kel_set_error(saved);
}

// Maps the contents of SEC when they can be used as they lie in the file:
// stored without compression, needing no relocation, read by the generic
// contents operation from a file the I/O layer can map.  False (with the
// error state as it was) when they must be read instead.
static bool map_section(dwarf2_stash *stash, kel *obj, kel_section *sec,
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

// Reads OBJ's canonical symbols into a vector in its pool.
static kel_symbol **read_own_symbols(kel *obj) {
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

}  // namespace kel_lineinfo

using namespace kel_lineinfo;

// Used by the DWARF 1 reader, whose sections are small: always a copy.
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
