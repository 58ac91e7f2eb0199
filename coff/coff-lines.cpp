// Line lookup of PE images and objects: stabs first, then DWARF (again
// with the symbol bias of a rebased image), then the COFF file symbols and
// the sections' line-number tables, with a per-section cache for lookups
// at rising offsets.

#include "coff/coff-internal.h"
#include "kel.h"
#include "kel/coff.h"
#include "kel/lineinfo.h"
#include "kel/symbol.h"

namespace {

// The slot after symbol slot I and its aux slots, bounded by the table.
uint64_t next_slot(const kel_coff_object_data *c, uint64_t i) {
  const uint64_t n = c->raw_symbol_count;
  if (i >= n) return n;
  const uint64_t step = 1 + uint64_t{c->normalized_table[i].u.syment.aux_count};
  return step > n - i ? n : i + step;
}

// Starts with the first file symbol as the fallback, then follows the chain of file symbols and
// tests each file by its first symbol in SEC. *FILENAME is left untouched when there is no symbol
// table or no file symbol.
void find_file_name(kel *obj, kel_section *sec, kel_vma offset, const char **filename) {
  kel_coff_object_data *c = kel_coff_data(obj);
  const kel_coff_combined_entry *table = c->normalized_table;
  if (table == nullptr) return;
  const uint64_t n = c->raw_symbol_count;
  uint64_t file = 0;
  while (file < n && !(table[file].is_symbol &&
                       table[file].u.syment.storage_class == C_FILE))
    file = next_slot(c, file);
  if (file >= n) return;
  *filename = table[file].u.syment.name;
  // The largest possible distance, so the first file whose symbol lies at or below the sought
  // address is accepted.
  kel_vma best = ~kel_vma{0};
  const kel_vma sought = sec->vma + offset;
  // Each file symbol's value is the slot of the next; the chain must run
  // forward, so it ends.
  for (;;) {
    const coff_syment &f = table[file].u.syment;
    uint64_t p = next_slot(c, file);
    // Looks for the first symbol of this file in SEC. Meeting the next file symbol sets p to n,
    // which marks this file as having none there.
    for (; p < n; p = next_slot(c, p)) {
      const coff_syment &s = table[p].u.syment;
      if (s.storage_class == C_FILE) {
        p = n;
        break;
      }
      if (s.section_number > 0 && coff_section_from_kel_index(obj, s.section_number) == sec)
        break;
    }
    if (p < n) {
      const coff_syment &s = table[p].u.syment;
      const kel_vma addr = s.value + coff_section_from_kel_index(obj, s.section_number)->vma;
      if (sought >= addr && sought - addr <= best) {
        *filename = f.name;
        best = sought - s.value;
      }
    }
    const uint64_t next = f.value;
    // A link that leaves the table, points back or to itself, or does not land on a file symbol
    // ends the walk. This is also how the last file in the chain stops it.
    if (next >= n || next <= file || !table[next].is_symbol ||
        table[next].u.syment.storage_class != C_FILE)
      break;
    file = next;
  }
}

// The function symbol of SYMBOLS in SEC nearest below OFFSET, for places
// the debugging information covers with a line but no function (the
// padding after a function).
const char *nearest_function(kel_symbol **symbols, kel_section *sec, kel_vma offset) {
  // SYMBOLS is a null-terminated array, and its entries must be COFF symbols because each is
  // viewed as one below to reach its native entry.
  if (symbols == nullptr) return nullptr;
  const kel_symbol *best = nullptr;
  for (kel_symbol **p = symbols; *p != nullptr; ++p) {
    const kel_symbol *s = *p;
    if (s->section != sec || s->value > offset) continue;
    // Static functions carry their type in the native entry only.
    const auto *cs = reinterpret_cast<const kel_coff_symbol *>(s);
    // Bits 4 and 5 of a COFF type hold the first derived type, and the value 2 there means
    // function. A type of 0x20 or 0x24 therefore matches, while 0x10, a pointer, does not.
    const bool function = (s->flags & KEL_SYM_FUNCTION) != 0 ||
                          (cs->native != nullptr && cs->native->is_symbol &&
                           (cs->native->u.syment.type & 0x30) == 0x20);
    if (!function) continue;
    // The strict comparison keeps the earlier table entry when two functions share an address.
    if (best == nullptr || s->value > best->value) best = s;
  }
  if (best == nullptr) return nullptr;
  // Debugging information names functions without the target's leading
  // character.
  const char lead = kel_get_symbol_leading_char(sec->owner);
  // With a leading character of '_', "_main" is returned as "main". The result points into the
  // symbol's own name, so it lives no longer than that.
  return lead != 0 && best->name[0] == lead ? best->name + 1 : best->name;
}

// Wraps the DWARF search so that the plain and the biased attempt share one stash and the same
// fallback for a missing function name. The symbol table is consulted only after DWARF has found
// the place.
bool dwarf_lookup(kel *obj, kel_symbol **symbols, kel_section *sec, kel_vma offset,
                  const char **filename, const char **functionname, unsigned int *line,
                  void **stash) {
  if (!_kel_dwarf2_find_nearest_line(obj, symbols, nullptr, sec, offset, filename,
                                     functionname, line, nullptr, dwarf_debug_sections, 0,
                                     stash))
    return false;
  if (*functionname == nullptr) *functionname = nearest_function(symbols, sec, offset);
  return true;
}

}  // namespace

extern "C" {

// Tries the sources in order and returns at the first that answers. The discriminator is only ever
// cleared, as no lookup here supplies one.
KEL_API bool coff_find_nearest_line(kel *obj, kel_symbol **symbols, kel_section *sec,
                                    kel_vma offset, const char **filename,
                                    const char **functionname, unsigned int *line,
                                    unsigned int *discriminator) {
  if (discriminator != nullptr) *discriminator = 0;
  kel_coff_object_data *c = kel_coff_data(obj);
  void *no_cache = nullptr;
  bool found = false;
  // The return value reports failure and found reports a match, so a clean search without a match
  // goes on to DWARF. An object without COFF data uses a local pointer in place of the per-object
  // cache.
  if (!_kel_stab_section_find_nearest_line(obj, symbols, sec, offset, &found, filename,
                                           functionname, line,
                                           c != nullptr ? &c->stabs_line_cache : &no_cache))
    return false;
  if (found) return true;
  void **stash = c != nullptr ? &c->dwarf_stash : &no_cache;
  if (dwarf_lookup(obj, symbols, sec, offset, filename, functionname, line, stash))
    return true;
  // The bias can only be worked out from state the first DWARF attempt left in the stash. A zero
  // bias would just repeat that attempt.
  if (*stash != nullptr) {
    const int64_t bias = _kel_dwarf2_find_symbol_bias(symbols, stash);
    if (bias != 0 &&
        dwarf_lookup(obj, symbols, sec, offset + static_cast<kel_vma>(bias), filename,
                     functionname, line, stash))
      return true;
  }
  *filename = nullptr;
  *functionname = nullptr;
  *line = 0;
  if (c == nullptr) return false;

  find_file_name(obj, sec, offset, filename);

  auto *data = static_cast<kel_coff_section_data *>(sec->format_data);
  uint32_t i = 0;
  unsigned base = 0;
  bool have_function = false;
  kel_vma function_value = 0;
  // Resumes where the previous lookup in this section stopped, provided the offset has not gone
  // down. Index 0 means there is nothing to resume, and the scan starts at the top.
  if (data != nullptr && data->line_cache_index != 0 && offset >= data->line_cache_offset) {
    i = data->line_cache_index;
    *functionname = data->line_cache_function != nullptr ? data->line_cache_function->name
                                                         : nullptr;
    base = static_cast<unsigned>(data->line_cache_base);
    have_function = data->line_cache_has_function_value;
    function_value = data->line_cache_function_value;
  }
  kel_symbol *function = data != nullptr && i != 0 ? data->line_cache_function : nullptr;
  const coff_lineno_cache *l = sec->line_numbers;
  if (l != nullptr) {
    // The entries are scanned in ascending order. Each one not beyond OFFSET overwrites the
    // answer, so the last one passed wins.
    for (; i < sec->line_count; ++i) {
      const coff_lineno_cache &e = l[i];
      // Line number 0 marks the start of a function, and the entry then holds a symbol instead of
      // an offset.
      if (e.line_number == 0) {
        kel_coff_symbol *f = e.u.sym;
        if (f->symbol.value > offset) break;
        *functionname = f->symbol.name;
        function = &f->symbol;
        function_value = f->symbol.value;
        have_function = true;
        const kel_coff_combined_entry *native = f->native;
        // The native entry's slot is its distance from the table's start. It is range-checked
        // before use so that a missing or foreign entry cannot index the table.
        const int64_t slot = native != nullptr ? native - c->normalized_table : -1;
        if (slot >= 0 && static_cast<uint64_t>(slot) < c->raw_symbol_count &&
            native->is_symbol) {
          // The function, an optional debug symbol, then its ".bf".
          uint64_t p = next_slot(c, static_cast<uint64_t>(slot));
          if (p < c->raw_symbol_count &&
              c->normalized_table[p].u.syment.section_number == N_DEBUG)
            p = next_slot(c, p);
          if (p < c->raw_symbol_count && c->normalized_table[p].u.syment.aux_count != 0 &&
              p + 1 < c->raw_symbol_count) {
            // The aux entry after ".bf" gives the source line where the function begins, which is
            // the base for the relative numbers that follow.
            base = c->normalized_table[p + 1].u.auxent.sym.misc.lnsz.decl_line;
            *line = base;
          }
        }
      } else {
        if (e.u.offset > offset) break;
        *line = e.line_number + base - 1;
      }
    }
    // Past the last entry nothing bounds the function, so an offset more than 0x100 beyond its
    // start is treated as unknown. For a function at 0x400, offset 0x500 keeps its answer and
    // 0x501 loses function and line, though not the file name.
    if (i >= sec->line_count && have_function && offset > function_value + 0x100) {
      *functionname = nullptr;
      *line = 0;
    }
  }

  // The record comes from OBJ's memory, so it is attached only to a section OBJ owns. If the
  // allocation fails, only the cache is lost and the answer stands.
  if (data == nullptr && sec->owner == obj) {
    data = static_cast<kel_coff_section_data *>(kel_zalloc(obj, sizeof(kel_coff_section_data)));
    if (data == nullptr) return true;
    sec->format_data = data;
  }
  if (data != nullptr) {
    data->line_cache_offset = offset;
    // Steps back to the last entry passed, so that a repeated lookup reads it again and sets the
    // line anew. A scan that stopped at 5 stores 4; one that stopped at 0 or 1 stores 0, which
    // disables resuming.
    data->line_cache_index = i > 0 ? i - 1 : 0;
    data->line_cache_function = function;
    data->line_cache_base = static_cast<int>(base);
    data->line_cache_function_value = function_value;
    data->line_cache_has_function_value = have_function;
  }
  return true;
}

// Continues from the DWARF state that coff_find_nearest_line keeps in the object, so it belongs
// after such a lookup. Without COFF data there is no stash, and the answer is false.
KEL_API bool coff_find_inliner_info(kel *obj, const char **filename,
                                    const char **functionname, unsigned int *line) {
  kel_coff_object_data *c = kel_coff_data(obj);
  if (c == nullptr) return false;
  return _kel_dwarf2_find_inliner_info(obj, filename, functionname, line, &c->dwarf_stash);
}

}  // extern "C"
