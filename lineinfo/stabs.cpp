// Source lines from stabs: the ".stab" entries (12 bytes each) and their
// ".stabstr" strings.  The first lookup copies and relocates the entries
// and builds an index of function and file starts sorted by address; a
// lookup then finds its index entry by binary search and walks that
// function's entries for the line.  Everything lives in the object's pool.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/diag.h"
#include "core/file-range.h"
#include "core/reader.h"
#include "kel.h"
#include "kel/lineinfo.h"

namespace {

// Index building acts on N_UNDF, N_SO, N_SOL and N_FUN. The three line types matter only while a
// lookup walks the entries, where they are handled alike.
constexpr uint8_t N_UNDF = 0x00;
constexpr uint8_t N_FUN = 0x24;
constexpr uint8_t N_SLINE = 0x44;
constexpr uint8_t N_DSLINE = 0x46;
constexpr uint8_t N_BSLINE = 0x48;
constexpr uint8_t N_SO = 0x64;
constexpr uint8_t N_SOL = 0x84;
constexpr uint64_t stab_size = 12;

// Made for a named N_FUN, or for an N_SO that no function follows before the next N_SO; in the
// latter case function_name is null. The function name is not const because a lookup cuts it at
// its first colon, inside `strings`.
struct stab_index_entry {
  uint64_t address;
  uint64_t stab;          // offset of the entry in `stabs`
  uint64_t unit_strings;  // offset of the unit's strings in `strings`
  const char *directory_name;
  const char *file_name;
  char *function_name;
};

// A null section or an index_size of 0 means that there is nothing to find. `index` has one more
// element than index_size, an end marker, so `entry + 1` can be read for any real entry. The
// cached_ fields describe the last line entry a walk accepted and count only while cached_entry is
// set.
struct stab_lookup_cache {
  kel_section *stab_section;
  kel_section *str_section;
  uint8_t *stabs;
  uint64_t stabs_size;
  char *strings;
  uint64_t strings_size;
  stab_index_entry *index;
  int32_t index_size;
  stab_index_entry *cached_entry;
  uint64_t cached_address;
  uint64_t cached_stab;
  const char *cached_file_name;
  char *joined_file_name;
};

struct stab {
  uint32_t strx;
  uint8_t type;
  uint8_t other;
  uint16_t desc;
  uint32_t value;
};

// Decodes the entry at byte offset AT: string offset at 0, type at 4, other at 5, desc at 6, value
// at 8. Read results are ignored, so callers must pass an offset with all twelve bytes inside
// stabs_size.
stab read_stab(const stab_lookup_cache *c, uint64_t at, kel_endian order) {
  kel_reader r(c->stabs, c->stabs_size, order);
  stab s{};
  uint32_t v = 0;
  uint16_t d = 0;
  uint8_t b = 0;
  (void)r.u32_at(at, v);
  s.strx = v;
  (void)r.u8_at(at + 4, b);
  s.type = b;
  (void)r.u8_at(at + 5, b);
  s.other = b;
  (void)r.u16_at(at + 6, d);
  s.desc = d;
  (void)r.u32_at(at + 8, v);
  s.value = v;
  return s;
}

// The text at BASE + STRX in the strings, or null when outside them.
char *string_at(stab_lookup_cache *c, uint64_t base, uint64_t strx) {
  // BASE is tested first so that the subtraction cannot wrap; the sum below then stays inside the
  // strings.
  if (base > c->strings_size || strx >= c->strings_size - base) return nullptr;
  const uint64_t at = base + strx;
  // The text must end inside the buffer, because callers use strlen and strchr on it.
  if (std::memchr(c->strings + at, 0, c->strings_size - at) == nullptr)
    return nullptr;
  return c->strings + at;
}

// raw_size wins when it is set; otherwise `size` is the length to read.
uint64_t contents_size(const kel_section *sec) {
  return sec->raw_size != 0 ? sec->raw_size : sec->size;
}

// Adds symbol addresses into the copied entries, so that their values can be compared with section
// addresses. It must run before the index is built, which copies those values. False makes the
// whole index fail.
bool relocate_stabs(kel *obj, kel_symbol **symbols, stab_lookup_cache *c) {
  const long bound = kel_get_reloc_upper_bound(obj, c->stab_section);
  if (bound < 0) return false;
  if (bound == 0) return true;
  auto **relocs = static_cast<kel_reloc_entry **>(kel_malloc(static_cast<uint64_t>(bound)));
  if (relocs == nullptr) return false;
  const long count = kel_canonicalize_reloc(obj, c->stab_section, relocs, symbols);
  if (count < 0) {
    std::free(relocs);
    return false;
  }
  const kel_endian order = obj->target->data_byte_order == kel_endian_big
                               ? kel_endian_big
                               : kel_endian_little;
  for (long i = 0; i < count; ++i) {
    const kel_reloc_entry *r = relocs[i];
    const kel_reloc_howto *h = r->howto;
    if (h == nullptr || h->dest_mask == 0) continue;
    // Only a plain absolute 32-bit field is handled. Any other kind gives up on the whole section
    // rather than leave some addresses unrelocated.
    if (h->right_shift != 0 || kel_get_reloc_size(h) != 4 || h->bit_size != 32 ||
        h->pc_relative || h->bit_position != 0 || h->dest_mask != 0xffffffffu) {
      _kel_report("Unsupported .stab relocation");
      kel_set_error(kel_error_invalid_operation);
      std::free(relocs);
      return false;
    }
    uint64_t at = 0;
    // A relocation whose four bytes do not lie wholly inside the copied entries is skipped, and
    // the rest still apply.
    if (__builtin_mul_overflow(r->address, uint64_t{kel_octets_per_byte(obj)}, &at) ||
        !kel_range_ok(at, 4, c->stabs_size))
      continue;
    const kel_symbol *sym = r->symbol_slot != nullptr ? *r->symbol_slot : nullptr;
    if (sym == nullptr) continue;
    const uint32_t field = kel_load32(c->stabs + at, order == kel_endian_big);
    // The masked old field acts as an addend held in place. With field 0x10, a full source mask,
    // symbol value 0x20, section address 0x1000 and addend 0, the result is 0x1030; a zero source
    // mask drops the old field.
    const uint64_t value = (field & h->source_mask) + sym->value +
                           (sym->section != nullptr ? sym->section->vma : 0) +
                           r->addend;
    uint32_t v32 = static_cast<uint32_t>(value);
    if (order == kel_endian_big) v32 = __builtin_bswap32(v32);
    std::memcpy(c->stabs + at, &v32, 4);
  }
  std::free(relocs);
  return true;
}

// Loads both sections, relocates the entries, then passes over them twice: once to size the index,
// once to fill it. Both passes must treat N_SO and N_FUN alike, or the count would not fit the
// entries stored. True with no index means that nothing was worth indexing.
bool build_index(kel *obj, kel_symbol **symbols, stab_lookup_cache *c,
                 kel_endian order) {
  // Rounds down to whole entries: 30 bytes give 24, so a partial last entry is never read.
  c->stabs_size = contents_size(c->stab_section) / stab_size * stab_size;
  c->strings_size = contents_size(c->str_section);
  if (!kel_file_range_exists(obj, c->stab_section->file_offset, c->stabs_size,
                             kel_error_file_truncated) ||
      !kel_file_range_exists(obj, c->str_section->file_offset, c->strings_size,
                             kel_error_file_truncated))
    return false;
  c->stabs = static_cast<uint8_t *>(kel_alloc(obj, c->stabs_size + 1));
  c->strings = static_cast<char *>(kel_alloc(obj, c->strings_size + 1));
  if (c->stabs == nullptr || c->strings == nullptr) return false;
  if (!kel_get_section_contents(obj, c->stab_section, c->stabs, 0, c->stabs_size) ||
      !kel_get_section_contents(obj, c->str_section, c->strings, 0, c->strings_size))
    return false;
  if (!relocate_stabs(obj, symbols, c)) return false;

  // Count.
  uint64_t count = 0;
  // Set while a file start has no function yet. Such a start gets an index entry of its own only
  // if no named function follows: N_SO, N_FUN f, N_FUN g count as 2, a lone N_SO as 1.
  bool pending = false;
  for (uint64_t at = 0; at < c->stabs_size; at += stab_size) {
    const stab s = read_stab(c, at, order);
    if (s.type == N_SO) {
      if (pending) ++count;
      pending = false;
      if (s.strx != 0) {
        pending = true;
        if (at + 2 * stab_size <= c->stabs_size &&
            read_stab(c, at + stab_size, order).type == N_SO)
          at += stab_size;
      }
    } else if (s.type == N_FUN && s.strx != 0) {
      ++count;
      pending = false;
    }
  }
  if (pending) ++count;
  if (count == 0) return true;
  // index_size is a signed 32-bit field, so larger counts are refused.
  if (count >= INT32_MAX) return false;
  c->index = static_cast<stab_index_entry *>(
      kel_zalloc(obj, (count + 1) * sizeof(stab_index_entry)));
  if (c->index == nullptr) return false;

  // Fill.
  uint64_t n = 0, base = 0, pending_size = 0;
  const char *directory = nullptr, *file = nullptr;
  bool have_pending = false;
  stab_index_entry pend{};
  for (uint64_t at = 0; at < c->stabs_size && n < count; at += stab_size) {
    const stab s = read_stab(c, at, order);
    switch (s.type) {
      case N_UNDF:
        // String offsets count from the start of their unit's strings. Each N_UNDF gives the size
        // of its own unit's strings, so the base moves on by the size from the one before: sizes
        // 100 and 40 give bases 0 and 100. The test keeps the base within the strings.
        if (pending_size <= c->strings_size - base) {
          base += pending_size;
          pending_size = s.value;
        }
        break;
      case N_SO:
        if (have_pending) c->index[n++] = pend;
        have_pending = false;
        // An N_SO without a name ends the unit, so its names must not carry over to what follows.
        if (s.strx == 0) {
          directory = file = nullptr;
          break;
        }
        pend = {s.value, at, base, nullptr, nullptr, nullptr};
        have_pending = true;
        file = string_at(c, base, s.strx);
        directory = nullptr;
        if (at + 2 * stab_size <= c->stabs_size) {
          const stab next = read_stab(c, at + stab_size, order);
          // Two N_SO entries in a row give the directory, then the file. A single one gives the
          // file alone and leaves the directory null.
          if (next.type == N_SO) {
            at += stab_size;
            directory = file;
            file = string_at(c, base, next.strx);
          }
        }
        pend.directory_name = directory;
        pend.file_name = file;
        break;
      case N_SOL:
        // Functions indexed after this point are credited to the included file; the pending file
        // start keeps the name it already has.
        file = string_at(c, base, s.strx);
        break;
      case N_FUN:
        if (s.strx != 0) {
          c->index[n++] = {s.value, at, base, directory, file,
                           string_at(c, base, s.strx)};
          // The function's entry takes the place of the pending file start.
          have_pending = false;
        }
        break;
      default:
        break;
    }
    if (n >= count) break;
  }
  if (have_pending && n < count) c->index[n++] = pend;
  // The end marker: its address bounds the last function and its offset stops the walk at the end
  // of the entries. It is left out of the sort and so stays last.
  c->index[n] = {~uint64_t{0}, c->stabs_size, 0, nullptr, nullptr, nullptr};
  c->index_size = static_cast<int32_t>(n);
  std::sort(c->index, c->index + n,
            [](const stab_index_entry &a, const stab_index_entry &b) {
              return a.address < b.address;
            });
  return true;
}

}  // namespace

// Returns false only for failures such as lack of memory; "no stabs for this address" is true with
// *found false. The cache in *cache_slot belongs to the object's pool, and the caller must pass
// the same slot again to benefit from it.
bool _kel_stab_section_find_nearest_line(kel *obj, kel_symbol **symbols,
                                         kel_section *section, kel_vma offset,
                                         bool *found, const char **filename_ptr,
                                         const char **functionname_ptr,
                                         unsigned int *linenumber_ptr,
                                         void **cache_slot) {
  bool scratch_found = false;
  const char *scratch_file = nullptr, *scratch_function = nullptr;
  unsigned int scratch_line = 0;
  if (found == nullptr) found = &scratch_found;
  if (filename_ptr == nullptr) filename_ptr = &scratch_file;
  if (functionname_ptr == nullptr) functionname_ptr = &scratch_function;
  if (linenumber_ptr == nullptr) linenumber_ptr = &scratch_line;
  *found = false;
  *filename_ptr = obj->filename;
  *functionname_ptr = nullptr;
  *linenumber_ptr = 0;
  if (cache_slot == nullptr || section == nullptr) return true;
  const kel_endian order = obj->target->data_byte_order == kel_endian_big
                               ? kel_endian_big
                               : kel_endian_little;

  auto *c = static_cast<stab_lookup_cache *>(*cache_slot);
  if (c == nullptr) {
    c = static_cast<stab_lookup_cache *>(kel_zalloc(obj, sizeof(stab_lookup_cache)));
    if (c == nullptr) return false;
    c->stab_section = kel_get_section_by_name(obj, ".stab");
    c->str_section = kel_get_section_by_name(obj, ".stabstr");
    if (c->stab_section == nullptr || c->str_section == nullptr) {
      c->stab_section = kel_get_section_by_name(obj, "$GDB_SYMBOLS$");
      c->str_section = kel_get_section_by_name(obj, "$GDB_STRINGS$");
    }
    if (c->stab_section == nullptr || c->str_section == nullptr) {
      // The empty cache is still stored, so later calls return early without looking for the
      // sections again.
      c->stab_section = c->str_section = nullptr;
      *cache_slot = c;
      return true;
    }
    if (!build_index(obj, symbols, c, order)) {
      // Keep nothing half-built: later calls find no stabs.
      std::memset(static_cast<void *>(c), 0, sizeof *c);
      *cache_slot = c;
      return false;
    }
    *cache_slot = c;
  }
  if (c->stab_section == nullptr || c->str_section == nullptr ||
      c->index_size <= 0)
    return true;

  // Index addresses include the section's own address, so the offset must too.
  const uint64_t address = offset + section->vma;
  stab_index_entry *entry;
  uint64_t start;
  const char *file;
  // Resumes at the last accepted line when the address lies between it and the next index entry.
  // The file name is restored as well, since the N_SOL entries before that line are not walked
  // again.
  if (c->cached_entry != nullptr && c->cached_address <= address &&
      address < (c->cached_entry + 1)->address) {
    entry = c->cached_entry;
    start = c->cached_stab;
    file = c->cached_file_name;
  } else {
    stab_index_entry *end = c->index + c->index_size;
    stab_index_entry *it = std::upper_bound(
        c->index, end, address,
        [](uint64_t a, const stab_index_entry &e) { return a < e.address; });
    // The address lies below the first indexed start.
    if (it == c->index) return true;
    entry = it - 1;
    // Fails only for the highest possible address, which equals the end marker's.
    if (!(address < (entry + 1)->address)) return true;
    start = entry->stab + stab_size;
    file = entry->file_name;
  }

  const uint64_t stop = (entry + 1)->stab;
  bool saw_line = false, saw_function = false;
  for (uint64_t at = start; at < stop && at + stab_size <= c->stabs_size;
       at += stab_size) {
    const stab s = read_stab(c, at, order);
    bool done = false;
    switch (s.type) {
      case N_SOL:
        // A change of file counts only if it starts at or below the address. The line is cleared
        // until a line entry of the new file supplies one.
        if (s.value <= address) {
          file = string_at(c, entry->unit_strings, s.strx);
          *linenumber_ptr = 0;
        }
        break;
      case N_SLINE:
      case N_DSLINE:
      case N_BSLINE: {
        // Line values are relative to the function when there is one, otherwise absolute: value
        // 0x10 in a function at 0x1000 means 0x1010.
        const uint64_t line_address =
            s.value + (entry->function_name != nullptr ? entry->address : 0);
        if (line_address <= address || !saw_line) {
          *linenumber_ptr = s.desc;
          c->cached_stab = at;
          c->cached_address = line_address;
          c->cached_file_name = file;
          c->cached_entry = entry;
        }
        if (line_address > address) done = true;
        else saw_line = true;
        break;
      }
      case N_FUN:
      case N_SO:
        // One such entry is let through before any line, as the walk from a directory and file
        // pair starts on the second N_SO. After that, another start ends the walk.
        if (saw_function || saw_line) done = true;
        else saw_function = true;
        break;
      default:
        break;
    }
    if (done) break;
  }
  *found = true;

  // A null or absolute file name, or one without a directory, is handed out as it is.
  if (file == nullptr || file[0] == '/' || entry->directory_name == nullptr) {
    *filename_ptr = file;
  } else {
    const char *dir = entry->directory_name;
    const size_t dl = std::strlen(dir);
    const char *joined = c->joined_file_name;
    // The last joined name is reused while both parts still match; otherwise a new one is made,
    // and earlier results stay valid in the pool. No separator is added: "/src/" and "a.c" give
    // "/src/a.c".
    if (joined == nullptr || filename_ncmp(joined, dir, dl) != 0 ||
        filename_cmp(joined + dl, file) != 0) {
      const size_t fl = std::strlen(file);
      char *text = static_cast<char *>(kel_alloc(obj, dl + fl + 1));
      if (text == nullptr) return false;
      std::memcpy(text, dir, dl);
      std::memcpy(text + dl, file, fl + 1);
      c->joined_file_name = text;
    }
    *filename_ptr = c->joined_file_name;
  }
  if (entry->function_name != nullptr) {
    char *colon = std::strchr(entry->function_name, ':');
    // Drops the type text after the name, so "main:F1" becomes "main". The cut is made in the
    // shared strings, so it is done once per name.
    if (colon != nullptr) *colon = '\0';
    *functionname_ptr = entry->function_name;
  }
  return true;
}
