// The DWARF 2-4 line reader's per-object record and its entry points: the
// record is built on the first lookup and revalidated on each later one;
// every unit is read before the first answer, each unit's line program
// and entries are decoded when a lookup first needs them, and the by-name
// tables speed up symbol-line lookups once a program has made many.

#include "lineinfo/dwarf2-internal.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/diag.h"

namespace kel_lineinfo {

// ---- Name tables ----

static dwarf2_info_hash_table *create_info_hash_table(kel *obj) {
  auto *table = static_cast<dwarf2_info_hash_table *>(
      kel_zalloc(obj, sizeof(dwarf2_info_hash_table)));
  if (table == nullptr) return nullptr;
  table->object = obj;
  // The count must stay a power of two, since buckets are picked by masking the hash with count -
  // 1. Growth by four keeps this: 64, 256, 1024.
  table->bucket_count = 64;
  table->buckets = static_cast<dwarf2_info_hash_entry **>(
      kel_zalloc(obj, table->bucket_count * sizeof(dwarf2_info_hash_entry *)));
  return table->buckets != nullptr ? table : nullptr;
}

// The key pointer is stored without a copy, so names must live as long as the table. With CREATE,
// null means that memory ran out; without it, that the name is absent.
static dwarf2_info_hash_entry *info_hash_lookup(dwarf2_info_hash_table *table,
                                         const char *key, bool create) {
  size_t length = 0;
  const uint64_t hash = kel_hash_hash(key, &length);
  for (dwarf2_info_hash_entry *e = table->buckets[hash & (table->bucket_count - 1)];
       e != nullptr; e = e->next)
    if (e->hash == hash && std::strcmp(e->key, key) == 0) return e;
  if (!create) return nullptr;
  // Growth starts at two entries per bucket: with 64 buckets, the first new name after 128 entries
  // brings 256. The upper bound keeps the byte count of the array from overflowing.
  if (table->entry_count >= table->bucket_count * 2 &&
      table->bucket_count < (uint64_t{1} << 40)) {
    // Grow the bucket array fourfold; the old one stays in the pool.
    const uint64_t count = table->bucket_count * 4;
    auto **buckets = static_cast<dwarf2_info_hash_entry **>(
        kel_zalloc(table->object, count * sizeof(dwarf2_info_hash_entry *)));
    // Failing to grow is not an error; the old array stays in use with longer chains.
    if (buckets != nullptr) {
      for (uint64_t i = 0; i < table->bucket_count; ++i)
        for (dwarf2_info_hash_entry *e = table->buckets[i]; e != nullptr;) {
          // The successor is saved first because linking the entry into its new bucket overwrites
          // its next pointer.
          dwarf2_info_hash_entry *next = e->next;
          // The stored hash spares hashing the key again. A hash of 0x1c5 moves from bucket 0x05
          // of 64 to bucket 0xc5 of 256.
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
  // The bucket is computed again because growth may have replaced the array and its mask since the
  // search.
  dwarf2_info_hash_entry **slot = &table->buckets[hash & (table->bucket_count - 1)];
  e->next = *slot;
  *slot = e;
  ++table->entry_count;
  return e;
}

static bool insert_info_hash_table(dwarf2_info_hash_table *table, const char *key,
                            void *info) {
  // Records with the same name share one entry and are chained from it, the latest insertion
  // first. If the node cannot be allocated, the entry stays with its earlier records or an empty
  // list.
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
static bool insert_in_creation_order(dwarf2_info_hash_table *table, T *head, Next next,
                              Key key, Want want) {
  uint64_t count = 0;
  for (T *r = head; r != nullptr; r = next(r)) ++count;
  // An empty list returns early, since malloc(0) may give null and would look like a failure.
  if (count == 0) return true;
  auto **order = static_cast<T **>(kel_malloc(count * sizeof(T *)));
  if (order == nullptr) return false;
  uint64_t i = count;
  // Filling from the back reverses the list: C, B, A becomes A, B, C. As each insertion goes to
  // the front of its name's chain, the chain ends newest first again, in the order of the unit's
  // own list.
  for (T *r = head; r != nullptr; r = next(r)) order[--i] = r;
  bool ok = true;
  // The first failed insertion stops the loop, and the temporary array is freed on either outcome.
  for (i = 0; i < count && ok; ++i)
    if (want(order[i])) ok = insert_info_hash_table(table, key(order[i]), order[i]);
  std::free(order);
  return ok;
}

static bool hash_unit(dwarf2_stash *stash, dwarf2_comp_unit *unit) {
  KEL_ASSERT(stash->name_table_state != 2);
  KEL_ASSERT(!unit->hashed);
  // Decoding comes first because the function and variable lists below must be filled before they
  // are copied into the tables.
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
            // A variable on the stack has no fixed address to match, and one without a file or
            // name could not give an answer or be found.
            return !v->on_stack && v->file != nullptr && v->name != nullptr;
          }))
    return false;
  // Set only after both lists are in, so a unit that failed halfway is not marked as done.
  unit->hashed = 1;
  return true;
}

static bool stash_maybe_update_info_hash_tables(dwarf2_stash *stash) {
  // The newest unit is the marker: when it is already hashed nothing was added since. With no
  // units both pointers are null and there is nothing to do.
  if (stash->all_units == stash->hashed_units_head) return true;
  // Work resumes at the unit just newer than the last one hashed, or at the oldest on the first
  // call. Going from old to new leaves the newest unit's records at the front of each chain, as in
  // a walk from all_units.
  dwarf2_comp_unit *unit = stash->hashed_units_head != nullptr
                               ? stash->hashed_units_head->prev_unit
                               : stash->last_unit;
  for (; unit != nullptr; unit = unit->prev_unit)
    if (!hash_unit(stash, unit)) {
      // State 2 is final for this record: the tables may be half filled, so later symbol lookups
      // walk the units instead.
      stash->name_table_state = 2;
      return false;
    }
  stash->hashed_units_head = stash->all_units;
  return true;
}

static bool info_hash_lookup_funcinfo(dwarf2_info_hash_table *table, kel_symbol *symbol,
                               uint64_t address, const char **file_slot,
                               uint32_t *line_slot) {
  if (symbol->name == nullptr) return false;
  dwarf2_info_hash_entry *entry = info_hash_lookup(table, symbol->name, false);
  if (entry == nullptr) return false;
  // Several functions can share a name, for example static ones in different units, so the whole
  // chain is examined; best and best_size carry the choice from record to record.
  dwarf2_funcinfo *best = nullptr;
  uint64_t best_size = 0;
  for (dwarf2_info_list_node *n = entry->head; n != nullptr; n = n->next) {
    auto *f = static_cast<dwarf2_funcinfo *>(n->info);
    // A null section means the record is not yet tied to one. Once tied, it is passed over for
    // symbols of other sections, which matters where sections have equal addresses.
    if (f->section != nullptr && f->section != symbol->section) continue;
    keep_smallest_range(f, address, best, best_size);
  }
  if (best == nullptr) return false;
  // The chosen record is tied to the symbol's section for later lookups.
  best->section = symbol->section;
  *file_slot = best->file;
  *line_slot = best->line;
  return true;
}

static bool info_hash_lookup_varinfo(dwarf2_info_hash_table *table, kel_symbol *symbol,
                              uint64_t address, const char **file_slot,
                              uint32_t *line_slot) {
  if (symbol->name == nullptr) return false;
  dwarf2_info_hash_entry *entry = info_hash_lookup(table, symbol->name, false);
  if (entry == nullptr) return false;
  // A variable has a single address instead of a range, so it must match exactly. The first match
  // ends the search and ties the record to the symbol's section.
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

static bool slurp_debug_info(kel *obj, kel *debug_object,
                      const kel_debug_section_names *names,
                      kel_symbol **symbols, void **stash_slot,
                      bool do_place) {
  auto *stash = static_cast<dwarf2_stash *>(*stash_slot);
  if (stash != nullptr) {
    // With no sections there are no addresses to compare, so the existing record is kept.
    if (obj->first_section == nullptr) return true;
    // The saved addresses serve as a fingerprint: a changed count or a single moved section makes
    // the record stale, because its decoded addresses no longer fit the object.
    bool same = stash->section_address_count == obj->section_count &&
                stash->section_addresses != nullptr;
    uint32_t i = 0;
    for (kel_section *s = obj->first_section; s != nullptr && same; s = s->next, ++i)
      if (i >= stash->section_address_count ||
          stash->section_addresses[i] != section_address(s))
        same = false;
    if (same) {
      // The entry points put the original addresses back before they return, so a reused record
      // must apply its placement again for each lookup.
      if (do_place && stash->placed_count > 0)
        for (int32_t j = 0; j < stash->placed_count; ++j)
          stash->placed_sections[j].section->vma = stash->placed_sections[j].address;
      return true;
    }
    // The mapped sections stay: texts handed out before point into them.
    dwarf2_mapping mappings[dwarf2_max_mappings];
    // The mappings are set aside and the count zeroed so that the cleanup call unmaps nothing;
    // they are put back afterwards and released with the final cleanup.
    const uint32_t mapping_count = stash->mapping_count;
    std::memcpy(mappings, stash->mappings, sizeof mappings);
    stash->mapping_count = 0;
    // Cleanup works through a slot, so a local one is passed. It closes the opened objects but
    // does not free the record, which lies in the object's pool and is filled again below.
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
    // The addresses are saved before place_sections runs, because the comparison on the next
    // lookup sees the sections unplaced. Both loop conditions are needed, and i ends as the number
    // really stored.
    uint32_t i = 0;
    for (kel_section *s = obj->first_section;
         s != nullptr && i < obj->section_count; s = s->next)
      stash->section_addresses[i++] = section_address(s);
    stash->section_address_count = i;
  }
  *stash_slot = stash;

  // The slot is already set, so a failure from here on leaves a record with have_info false. Later
  // lookups with unchanged sections find it and give up without searching for debug files again.
  kel *object = debug_object != nullptr ? debug_object : obj;
  kel_section *info = find_debug_info(object, names, nullptr);
  // The debug link is followed only when the object itself was searched; a debug object supplied
  // by the caller must have the sections on its own.
  if (info == nullptr && object == obj) {
    // No debugging information of its own: read the separate debug file
    // that the object's debug link names, with that file's own symbols.
    kel_symbol **separate_symbols = nullptr;
    kel *separate = open_separate_debug_file(obj, names, &separate_symbols);
    if (separate == nullptr) return false;
    stash->debug_object = separate;
    // This marks the object as opened here, so cleanup closes it. One supplied by the caller
    // leaves the flag false and stays open.
    stash->close_debug_object = true;
    // Both the record and the local variable change, since the reads below must use the symbols of
    // the file they read from.
    stash->symbols = symbols = separate_symbols;
    object = separate;
    info = find_debug_info(object, names, nullptr);
  }
  if (info == nullptr) return false;
  stash->debug_object = object;

  if (do_place && !place_sections(obj, stash)) return false;

  // The first pass checks and totals the sizes so that one buffer can hold the sections; the
  // second pass copies them in.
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
  // A single section goes through read_section without joining. Several are laid end to end so
  // offsets run through them all: sizes 0x40 and 0x60 put the second at 0x40 and the end at 0xa0.
  if (count == 1) {
    if (!read_section(stash, object, &names[debug_info], symbols, 0,
                      &stash->info_buffer, &loaded))
      return false;
  } else {
    // At least one byte is requested, so a null result can only mean failure even when each
    // section is empty.
    stash->info_buffer =
        static_cast<uint8_t *>(kel_alloc(object, total != 0 ? total : 1));
    if (stash->info_buffer == nullptr) return false;
    for (kel_section *s = info; s != nullptr; s = find_debug_info(object, names, s)) {
      if (s->size == 0) continue;
      // loaded does not exceed total, so the subtraction cannot wrap, and the test keeps the next
      // section within the space left in the buffer.
      if (section_size(s) > total - loaded) return false;
      if (!load_section_into(object, s, symbols, stash->info_buffer + loaded))
        return false;
      loaded += s->size;
    }
  }
  stash->info_ptr = 0;
  stash->info_end = loaded;
  // Set only once the data is in memory; the entry points test it before they touch the units.
  stash->have_info = true;
  stash->info_section = info;
  stash->info_section_start = 0;
  return true;
}


}  // namespace kel_lineinfo

using namespace kel_lineinfo;

// ---- Entry points ----

extern "C" {

// Rows are picked by position through the debug_ constants, so inserting or moving one changes
// what the reader loads. The second .debug_str row serves the alternate file, reached as debug_str
// + 1.
KEL_API constexpr kel_debug_section_names dwarf_debug_sections[] = {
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

// The rows the reader reads by number, and the row of nulls that ends the
// table.
constexpr bool names_row(unsigned row, std::string_view name) {
  // The compressed name must be the plain one with a z after the dot: dropping ".z" from
  // ".zdebug_line" and "." from ".debug_line" leaves the same text.
  const std::string_view compressed = dwarf_debug_sections[row].compressed_name;
  return dwarf_debug_sections[row].uncompressed_name == name &&
         compressed.substr(0, 2) == ".z" && compressed.substr(2) == name.substr(1);
}
// These checks run at compile time, so a constant and a row that drift apart stop the build
// instead of loading the wrong section.
static_assert(names_row(debug_abbrev, ".debug_abbrev"));
static_assert(names_row(debug_info, ".debug_info") &&
              names_row(debug_info + 1, ".debug_info"));
static_assert(names_row(debug_line, ".debug_line"));
static_assert(names_row(debug_ranges, ".debug_ranges"));
static_assert(names_row(debug_str, ".debug_str") &&
              names_row(debug_str + 1, ".debug_str"));
// That is 23 named rows and the closing row of nulls; adding a row means changing both numbers
// here.
static_assert(sizeof dwarf_debug_sections / sizeof dwarf_debug_sections[0] == 24 &&
              dwarf_debug_sections[23].uncompressed_name == nullptr &&
              dwarf_debug_sections[23].compressed_name == nullptr);

// The slot can hold a record even when this returns false, so cleanup is still due after a
// failure.
bool _kel_dwarf2_slurp_debug_info(kel *obj, kel *debug_object,
                                  const kel_debug_section_names *section_names,
                                  kel_symbol **symbols, void **stash_slot,
                                  bool place_sections) {
  return slurp_debug_info(obj, debug_object, section_names, symbols,
                          stash_slot, place_sections);
}

// The records the cache holds live in the object's pool; releasing it
// drops the references (the memory goes with the object), releases the
// mapped sections and closes the objects the cache opened.
void _kel_dwarf2_cleanup_debug_info(kel *obj, void **stash_slot) {
  // An empty slot is accepted, so cleanup may be called for an object that had no lookup.
  if (obj == nullptr || stash_slot == nullptr || *stash_slot == nullptr) return;
  auto *stash = static_cast<dwarf2_stash *>(*stash_slot);
  // File names and function names handed out earlier may point into these mappings, so callers
  // must be done with them before this runs.
  for (uint32_t i = 0; i < stash->mapping_count; ++i)
    (void)munmap(stash->mappings[i].base, stash->mappings[i].length);
  // Only an object opened by the cache is closed, and not OBJ itself, which the caller still
  // holds.
  if (stash->close_debug_object && stash->debug_object != nullptr &&
      stash->debug_object != obj)
    (void)kel_close(stash->debug_object);
  if (stash->alt_object != nullptr) (void)kel_close(stash->alt_object);
  // Zeroing leaves no mapping or object to release, so a second call through the same slot does
  // nothing more. For an object with sections, the next lookup sees a mismatch and rebuilds the
  // record.
  std::memset(static_cast<void *>(stash), 0, sizeof *stash);
}

bool _kel_dwarf2_find_nearest_line(
    kel *obj, kel_symbol **symbols, kel_symbol *symbol, kel_section *section,
    kel_vma offset, const char **filename_ptr, const char **functionname_ptr,
    unsigned int *linenumber_ptr, unsigned int *discriminator_ptr,
    const kel_debug_section_names *debug_sections, unsigned int address_size,
    void **stash_slot) {
  // File and line get scratch targets so the code below can write without testing. The function
  // name gets none, because a null there tells a symbol lookup from an address lookup.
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

  // A file that is neither executable nor dynamic is treated as relocatable, and its sections are
  // given addresses for the length of the lookup.
  const bool relocatable =
      (obj->flags & (KEL_FLAG_EXECUTABLE | KEL_FLAG_DYNAMIC)) == 0;
  // Once this succeeds the sections of a relocatable object may be placed, so each return below
  // must call unplace_sections first.
  if (!slurp_debug_info(obj, nullptr, debug_sections, symbols, stash_slot,
                        relocatable))
    return false;
  auto *stash = static_cast<dwarf2_stash *>(*stash_slot);

  // A symbol asks for the line where it is declared; without one, the section and offset ask for
  // the row nearest an address. The checks below reject calls that mix the two.
  const bool do_line = symbol != nullptr;
  if (do_line) {
    if (section != nullptr || offset != 0 || functionname_ptr != nullptr) {
      KEL_ASSERT(false);
      if (relocatable) unplace_sections(stash);
      return false;
    }
    section = symbol->section;
    // The symbol's value counts from the start of its section, so it can stand in for the offset.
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
  // Computed after slurp_debug_info because placement can change the section's address, and the
  // units are searched by these placed addresses.
  const uint64_t addr = offset + section_address(section);

  if (!stash->have_info) {
    if (relocatable) unplace_sections(stash);
    return false;
  }
  // Cleared before the search so that _kel_dwarf2_find_inliner_info cannot continue the chain of
  // an earlier lookup when this one finds nothing.
  stash->inliner_chain = nullptr;
  prepare_units(stash);

  bool found = false;
  dwarf2_funcinfo *function = nullptr;
  if (do_line) {
    if (stash->name_table_state == 0) {
      // The counter is tested before it is raised, so the first 100 symbol lookups walk the units
      // and the 101st builds the tables. A program with few lookups is spared decoding each unit.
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
    // Units added since the last lookup are hashed first; if that fails, this same lookup falls
    // back to the walk below. When the tables are usable, a miss in them is the final answer.
    if (stash->name_table_state == 1 && stash_maybe_update_info_hash_tables(stash) &&
        stash->name_table_state == 1) {
      if ((symbol->flags & KEL_SYM_FUNCTION) != 0)
        found = info_hash_lookup_funcinfo(stash->function_names, symbol, addr,
                                          filename_ptr, linenumber_ptr);
      else
        found = info_hash_lookup_varinfo(stash->variable_names, symbol, addr,
                                         filename_ptr, linenumber_ptr);
    } else {
      // Unit ranges rule out units only for functions. Data symbols are tried in each unit until
      // one answers, and so is a function where a unit has no ranges, since its absence there
      // cannot be told.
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
      // A span of 0 means no row matched. An equal span passes the test, so the unit consulted
      // later replaces the earlier one.
      if (span == 0 || span > best) return;
      // Outputs are replaced one by one, so a closer unit that lacks a file or line leaves the
      // value from the unit before it.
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
    // When the index cannot give a list within the limit of 64, each unit is consulted in turn,
    // which is slower but uses the same choice.
    if (units_for_address(stash, addr, candidates, candidate_limit,
                          &candidate_count)) {
      for (uint32_t i = 0; i < candidate_count; ++i) consult(candidates[i]);
    } else {
      for (dwarf2_comp_unit *u = stash->all_units; u != nullptr; u = u->next_unit)
        consult(u);
    }
    // The chain starts only when the address lies in inlined code; an ordinary function has no
    // caller to report.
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
      // The start is checked against the section's address first, because the subtraction is
      // unsigned and would wrap for a function that begins before it.
      kel_symbol *sym =
          function->ranges.low >= base
              ? _kel_elf_find_function(obj, symbols, section,
                                       function->ranges.low - base, nullptr,
                                       &symbol_name)
              : nullptr;
      // The symbol must begin exactly where the function does: with base 0x1000 and low 0x1240, a
      // symbol value of 0x240 is taken and 0x200 is not.
      if (sym != nullptr && sym->value + base == function->ranges.low)
        function->name = symbol_name;
      // Set whether or not a symbol was found, so the search is not repeated for this record.
      function->has_linkage_name = true;
    }
    // Rows without a file name take the file symbol of the function.
    if (*filename_ptr == nullptr) {
      // Only the file name is wanted from this call; the function name goes to a local and is
      // dropped.
      const char *unused = nullptr;
      (void)_kel_elf_find_function(obj, symbols, section, offset, filename_ptr,
                                   &unused);
    }
    *functionname_ptr = function->name;
  }
  // The original section addresses return before the caller sees the object again.
  if (relocatable) unplace_sections(stash);
  return found;
}

bool _kel_dwarf2_find_inliner_info(kel *, const char **filename_ptr,
                                   const char **functionname_ptr,
                                   unsigned int *linenumber_ptr,
                                   void **stash_slot) {
  if (stash_slot == nullptr) return false;
  auto *stash = static_cast<dwarf2_stash *>(*stash_slot);
  // A chain that is null or has no caller ends the walk, so callers can repeat the call until it
  // gives false.
  if (stash == nullptr || stash->inliner_chain == nullptr ||
      stash->inliner_chain->caller == nullptr)
    return false;
  // Each call reports one step outwards. If c is inlined in b and b in a, the first call gives b
  // with the place where c is called, the second gives a with the place where b is called, and the
  // third returns false.
  dwarf2_funcinfo *chain = stash->inliner_chain;
  if (filename_ptr != nullptr) *filename_ptr = chain->caller_file;
  if (functionname_ptr != nullptr) *functionname_ptr = chain->caller->name;
  if (linenumber_ptr != nullptr) *linenumber_ptr = chain->caller_line;
  // Moving the shared chain makes the calls depend on order; a new nearest-line lookup starts it
  // over.
  stash->inliner_chain = chain->caller;
  return true;
}

// The bias is the DWARF start of a function minus the address of the symbol with the same name. A
// result of 0 means either that they agree or that no pair was found.
int64_t _kel_dwarf2_find_symbol_bias(kel_symbol **symbols, void **stash_slot) {
  if (stash_slot == nullptr || *stash_slot == nullptr || symbols == nullptr)
    return 0;
  auto *stash = static_cast<dwarf2_stash *>(*stash_slot);
  if (!stash->have_info) return 0;
  prepare_units(stash);
  for (dwarf2_comp_unit *u = stash->all_units; u != nullptr; u = u->next_unit) {
    // A unit without functions may simply not be scanned yet. Its entries are read only when a
    // line table could be decoded and there are entries after the first one.
    if (u->functions == nullptr) {
      if (u->line_table == nullptr) u->line_table = decode_line_info(u);
      if (u->line_table != nullptr && u->first_child < u->unit_end)
        (void)scan_unit_for_symbols(u);
    }
    for (dwarf2_funcinfo *f = u->functions; f != nullptr; f = f->prev_func) {
      // A start of 0 is taken as no known address and cannot give a bias.
      if (f->name == nullptr || f->ranges.low == 0) continue;
      // The symbol array ends with a null pointer, and the first function symbol with an equal
      // name settles the result. A start of 0x401000 against value 0x100 in a section at 0x400000
      // gives 0xf00; a higher symbol address gives a negative number.
      for (kel_symbol **s = symbols; *s != nullptr; ++s)
        if (((*s)->flags & KEL_SYM_FUNCTION) != 0 && (*s)->section != nullptr &&
            (*s)->name != nullptr && std::strcmp((*s)->name, f->name) == 0)
          return static_cast<int64_t>(f->ranges.low -
                                      ((*s)->value + (*s)->section->vma));
    }
  }
  return 0;
}
