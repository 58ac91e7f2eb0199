// The link hash table: creation on the output object, lookup with symbol
// wrapping, traversal, the list of undefined and common entries, and the
// reading of an input's symbols for the linker.
#include <cstdlib>
#include <cstring>

#include "core/compress.h"
#include "core/file-range.h"
#include "core/hash-order.h"
#include "core/hash-steps.h"
#include "core/link/link-internal.h"

using namespace kel_link;

// Table entries are built in layers: the generic constructor passes its memory to the link
// constructor, which passes it to the string table's, and each then sets its own fields. The init
// function hangs the table on the output object and marks that object as linker output; the free
// function undoes both. Lookups go straight to the string table unless names are wrapped, when the
// name may first be rewritten. Undefined entries are chained through u.undef.next from
// undefined_first to undefined_last, and the add and repair functions must keep both ends in step.
bool kel_link::plausible_section_size(kel *obj, const kel_section *sec) {
  // A buffer below this size is no harm even when the size is wrong (the
  // read then fails); larger ones are checked against the file.
  constexpr uint64_t unchecked = uint64_t{1} << 20;
  // A size of exactly 1048576 bytes passes here and 1048577 goes on to the checks. The other cases
  // are sections whose size says nothing about bytes still to be read from the file.
  if (sec->size <= unchecked || (sec->flags & KEL_SEC_HAS_CONTENTS) == 0 ||
      (sec->flags & KEL_SEC_IN_MEMORY) != 0 ||
      sec->compression_state == compression_done ||
      (obj->flags & KEL_FLAG_IN_MEMORY) != 0 ||
      obj->direction == kel_dir_write)
    return true;
  // A compressed section: its stored bytes must be there, and expand to
  // the size it claims only within the usual ratio.
  const bool compressed = sec->compression_state == decompression_sized;
  // For a compressed section sec->size is the expanded size, so the range check below has to use
  // compressed_size instead.
  const uint64_t stored = compressed ? sec->compressed_size : sec->size;
  if (compressed && !kel_decompressed_size_plausible(sec->size, stored)) {
    kel_set_error(kel_error_bad_value);
    return false;
  }
  // Against the file's size when it is known, else by reading the last
  // byte (a caller's stream without a status operation).
  return kel_file_range_exists(obj, static_cast<uint64_t>(sec->file_offset),
                               stored, kel_error_file_truncated);
}

extern "C" {

KEL_API kel_hash_entry *_kel_link_hash_newfunc(kel_hash_entry *entry,
                                               kel_hash_table *table,
                                               const char *name) {
  // A non-null entry was allocated by a constructor of a larger entry type; allocating here again
  // would lose its extra room.
  if (entry == nullptr) {
    entry = static_cast<kel_hash_entry *>(
        kel_hash_allocate(table, sizeof(kel_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = kel_hash_newfunc(entry, table, name);
  if (entry != nullptr) {
    // The clearing starts after the root to keep what kel_hash_newfunc set, and stops at the end
    // of kel_link_hash_entry. A larger entry type must therefore set its own fields after this
    // returns, as the generic constructor does.
    kel_link_hash_entry *h = hash_entry(entry);
    // Everything after the root: type new, no marks, the union zero.
    memset(reinterpret_cast<char *>(h) + sizeof(kel_hash_entry), 0,
           sizeof(kel_link_hash_entry) - sizeof(kel_hash_entry));
  }
  return entry;
}

KEL_API kel_hash_entry *_kel_generic_link_hash_newfunc(kel_hash_entry *entry,
                                                       kel_hash_table *table,
                                                       const char *name) {
  // The full generic size has to be allocated here: given null, _kel_link_hash_newfunc would make
  // only a kel_link_hash_entry, with no room for written and out_symbol.
  if (entry == nullptr) {
    entry = static_cast<kel_hash_entry *>(
        kel_hash_allocate(table, sizeof(kel_generic_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _kel_link_hash_newfunc(entry, table, name);
  if (entry != nullptr) {
    kel_generic_link_hash_entry *g = generic(hash_entry(entry));
    g->written = 0;
    g->out_symbol = nullptr;
  }
  return entry;
}

KEL_API bool _kel_link_hash_table_init(
    kel_link_hash_table *table, kel *out_obj,
    kel_hash_entry *(*newfunc)(kel_hash_entry *, kel_hash_table *,
                               const char *),
    unsigned int entry_size) {
  KEL_ASSERT(!out_obj->linker_output || out_obj->link.hash == nullptr);
  table->undefined_first = nullptr;
  table->undefined_last = nullptr;
  table->type = kel_link_hash_table_generic;
  table->destroy = nullptr;
  // If this fails, out_obj has not been touched and destroy is still null, so the caller keeps
  // ownership of the table.
  if (!kel_hash_table_init(&table->table, newfunc, entry_size)) return false;
  table->destroy = _kel_generic_link_hash_table_free;
  out_obj->link.hash = table;
  out_obj->linker_output = 1;
  return true;
}

KEL_API kel_link_hash_table *_kel_generic_link_hash_table_create(kel *out_obj) {
  auto *table = static_cast<kel_link_hash_table *>(
      calloc(1, sizeof(kel_link_hash_table)));
  if (table == nullptr) {
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  // The constructor and the entry size must name the same entry type; change them together.
  if (!_kel_link_hash_table_init(table, out_obj, _kel_generic_link_hash_newfunc,
                                 sizeof(kel_generic_link_hash_entry))) {
    // Init stores the table in out_obj only on success, so no pointer to the freed block is left
    // there.
    free(table);
    return nullptr;
  }
  return table;
}

KEL_API void _kel_generic_link_hash_table_free(kel *out_obj) {
  KEL_ASSERT(out_obj->linker_output && out_obj->link.hash != nullptr);
  kel_link_hash_table *table = out_obj->link.hash;
  if (table == nullptr) return;
  kel_hash_table_free(&table->table);
  // The table itself goes to free, so one that keeps the destroy function set by init must be the
  // start of a heap block.
  free(table);
  // Clearing the pointer lets the assertion in init hold if the same object is given a new table.
  out_obj->link.hash = nullptr;
  out_obj->linker_output = 0;
}

}  // extern "C"

namespace {

// Follows the indirect and warning chain of H.  The chains are refused
// when they loop (see adding symbols), so the walk ends; the bound keeps a
// damaged table from hanging a lookup all the same.
kel_link_hash_entry *follow_chain(const kel_link_hash_table *table,
                                  kel_link_hash_entry *h) {
  for (uint64_t n = 0; (h->type == kel_link_hash_indirect ||
                        h->type == kel_link_hash_warning);
       ++n) {
    // With 3 entries, five links are followed and a sixth makes the result null.
    if (n > table->table.entry_count + 1u) return nullptr;
    h = h->u.i.link;
  }
  return h;
}

}  // namespace

kel_link_hash_entry *kel_link::hash_lookup_hashed(kel *obj, kel_link_info *info,
                                                  const char *name,
                                                  const name_hash &hash,
                                                  bool undefined, bool create) {
  // Wrapping can change the name, and then the hash computed for the old one would no longer fit.
  // Neither path follows indirect or warning links, so the caller gets the entry of the name
  // itself.
  if (undefined && info->wrap_names != nullptr)
    return kel_wrapped_link_hash_lookup(obj, info, name, create, false, false);
  if (info->link_hash == nullptr) return nullptr;
  return hash_entry(kel_hash_lookup_hashed(&info->link_hash->table, name,
                                           hash.length, hash.hash, create,
                                           false));
}

extern "C" {

KEL_API kel_link_hash_entry *kel_link_hash_lookup(kel_link_hash_table *table,
                                                  const char *name,
                                                  bool create, bool copy,
                                                  bool follow) {
  if (table == nullptr) return nullptr;
  kel_link_hash_entry *h =
      hash_entry(kel_hash_lookup(&table->table, name, create, copy));
  // With follow set, null can mean a chain that was too long as well as a name that was not found.
  if (h != nullptr && follow) h = follow_chain(table, h);
  return h;
}

static bool in_wrap_list(kel_link_info *info, const char *name) {
  return kel_hash_lookup(info->wrap_names, name, false, false) != nullptr;
}

static kel_link_hash_entry *prefixed_lookup(kel_link_info *info, char prefix,
                                            const char *head,
                                            const char *tail, bool create,
                                            bool follow) {
  const size_t head_len = strlen(head), tail_len = strlen(tail);
  // The two extra bytes are for the optional prefix and the terminator. Prefix '_', head "__wrap_"
  // and tail "malloc" need 1 + 7 + 6 + 1 = 15.
  char *n = static_cast<char *>(malloc(head_len + tail_len + 2));
  if (n == nullptr) {
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  char *p = n;
  if (prefix != '\0') *p++ = prefix;
  memcpy(p, head, head_len);
  memcpy(p + head_len, tail, tail_len + 1);
  // The name is copied into the table: the buffer is freed here.
  kel_link_hash_entry *h =
      kel_link_hash_lookup(info->link_hash, n, create, true, follow);
  free(n);
  return h;
}

KEL_API kel_link_hash_entry *kel_wrapped_link_hash_lookup(
    kel *obj, kel_link_info *info, const char *name, bool create, bool copy,
    bool follow) {
  if (info->wrap_names == nullptr)
    return kel_link_hash_lookup(info->link_hash, name, create, copy, follow);
  char prefix = '\0';
  const char *l = name;
  // The empty name is excluded because a leading character of 0 would match its terminator, and l
  // would then step past the end of the string.
  if (*l != '\0' && ((obj != nullptr && *l == kel_get_symbol_leading_char(obj) &&
                      *l != '\0') ||
                     (info->wrap_leading_char != 0 &&
                      *l == static_cast<char>(info->wrap_leading_char)))) {
    prefix = *l;
    ++l;
  }
  static const char wrap[] = "__wrap_";
  static const char real[] = "__real_";
  // With foo in the list, foo becomes __wrap_foo, and _foo becomes ___wrap_foo when '_' is the
  // leading character. The list holds names without that character, so l is tested, not name.
  if (in_wrap_list(info, l))
    return prefixed_lookup(info, prefix, wrap, l, create, follow);
  // The reverse case: __real_foo leads to foo itself, but only when foo is in the list; otherwise
  // the name is looked up unchanged.
  if (strncmp(l, real, sizeof real - 1) == 0 &&
      in_wrap_list(info, l + sizeof real - 1))
    return prefixed_lookup(info, prefix, "", l + sizeof real - 1, create,
                           follow);
  return kel_link_hash_lookup(info->link_hash, name, create, copy, follow);
}

// Maps the entry of __wrap_foo back to that of foo when foo is in the wrap list, and returns other
// entries as they came. Nothing is created, so the result is null when foo has no entry.
KEL_API kel_link_hash_entry *unwrap_hash_lookup(kel_link_info *info,
                                                kel *in_obj,
                                                kel_link_hash_entry *entry) {
  const char *l = entry->root.string;
  const char *start = l;
  if (*l != '\0' &&
      ((in_obj != nullptr && *l == kel_get_symbol_leading_char(in_obj)) ||
       (info->wrap_leading_char != 0 &&
        *l == static_cast<char>(info->wrap_leading_char))))
    ++l;
  static const char wrap[] = "__wrap_";
  if (strncmp(l, wrap, sizeof wrap - 1) != 0) return entry;
  const char *rest = l + sizeof wrap - 1;
  if (!in_wrap_list(info, rest)) return entry;
  // Without a leading character the tail of the entry's own string is already the wanted name.
  // Otherwise the character must be put back in front, as ___wrap_foo has to give _foo, and that
  // needs a new buffer.
  if (l == start)
    return kel_link_hash_lookup(info->link_hash, rest, false, false, false);
  return prefixed_lookup(info, *start, "", rest, false, false);
}

namespace {
// Carries the caller's function and its argument through the single data pointer of the string
// table's traversal.
struct traverse_info {
  bool (*func)(kel_link_hash_entry *, void *);
  void *info;
};

bool traverse_one(kel_hash_entry *e, void *data) {
  auto *t = static_cast<traverse_info *>(data);
  kel_link_hash_entry *h = hash_entry(e);
  // The callback gets the entry behind a warning, one step only; indirect entries are passed as
  // they are.
  if (h->type == kel_link_hash_warning && h->u.i.link != nullptr)
    h = h->u.i.link;
  return t->func(h, t->info);
}
}  // namespace

KEL_API void kel_link_hash_traverse(kel_link_hash_table *table,
                                    bool (*func)(kel_link_hash_entry *,
                                                 void *),
                                    void *info) {
  traverse_info t{func, info};
  // The old value is saved, not assumed to be 0, so a traversal started from inside a callback
  // leaves the table frozen for the outer one.
  const unsigned int was_frozen = table->table.frozen;
  table->table.frozen = 1;
  kel_hash_traverse_ordered(&table->table, traverse_one, &t);
  table->table.frozen = was_frozen;
}

KEL_API void kel_link_add_undef(kel_link_hash_table *table,
                                kel_link_hash_entry *entry) {
  // The entry must not be on the list yet. The tail's next is null too, so this test alone does
  // not show that; referenced() also compares with undefined_last.
  KEL_ASSERT(entry->u.undef.next == nullptr);
  if (table->undefined_last != nullptr)
    table->undefined_last->u.undef.next = entry;
  else
    table->undefined_first = entry;
  table->undefined_last = entry;
}

// Unlinks entries whose type is new or undefweak. pun points at the link that leads to the current
// entry, so the head needs no special case. From A undefined, B new, C undefweak, only A is left
// and it becomes the tail.
KEL_API void kel_link_repair_undef_list(kel_link_hash_table *table) {
  kel_link_hash_entry **pun = &table->undefined_first;
  kel_link_hash_entry *prev = nullptr;
  while (*pun != nullptr) {
    kel_link_hash_entry *h = *pun;
    if (h->type == kel_link_hash_new || h->type == kel_link_hash_undefweak) {
      *pun = h->u.undef.next;
      // A null next makes referenced() false for the entry and lets it be added again later.
      h->u.undef.next = nullptr;
      if (h == table->undefined_last) {
        // The tail must move back to the last entry kept, or the next addition would be linked
        // behind an entry no longer on the list.
        table->undefined_last = prev;
        if (prev == nullptr) table->undefined_first = nullptr;
        break;
      }
    } else {
      prev = h;
      pun = &h->u.undef.next;
    }
  }
}

KEL_API bool kel_generic_link_read_symbols(kel *obj) {
  // The symbols are read once; later calls reuse the stored array.
  if (obj->output_symbols != nullptr) return true;
  const long bound = obj->target->get_symtab_upper_bound(obj);
  if (bound < 0) return false;
  // The bound is in bytes, and one more pointer is allocated beyond it.
  auto *syms = static_cast<kel_symbol **>(
      kel_alloc(obj, static_cast<uint64_t>(bound) + sizeof(kel_symbol *)));
  if (syms == nullptr) return false;
  const long count = obj->target->canonicalize_symtab(obj, syms);
  if (count < 0) return false;
  // Stored only once the reading has succeeded, so after a failure output_symbols is still null
  // and a later call tries again.
  obj->output_symbols = syms;
  obj->symbol_count = static_cast<uint32_t>(count);
  return true;
}

KEL_API kel_link_order *kel_new_link_order(kel *out_obj, kel_section *section) {
  // The memory is zeroed, so next is null and the new order ends the section's list, which keeps
  // the orders in the sequence they were made.
  auto *l =
      static_cast<kel_link_order *>(kel_zalloc(out_obj, sizeof(kel_link_order)));
  if (l == nullptr) return nullptr;
  if (section->link_orders_last != nullptr)
    section->link_orders_last->next = l;
  else
    section->link_orders_first = l;
  section->link_orders_last = l;
  return l;
}

KEL_API void _kel_generic_link_just_syms(kel_section *sec, kel_link_info *) {
  sec->info_kind = 4;
  sec->output_section = kel_abs_section_ptr;
  // With the section placed in the absolute section, its address serves as the offset: a symbol at
  // 0x10 in a section at 0x4000 comes to 0x4010.
  sec->output_offset = sec->vma;
}

KEL_API void _kel_generic_copy_link_hash_symbol_type(kel *,
                                                     kel_link_hash_entry *,
                                                     kel_link_hash_entry *) {}

// Default for targets that do not relax: the section is left alone, and a relocatable link only
// gets a message, if there is a callback for it. The result is true either way.
KEL_API bool kel_generic_relax_section(kel *, kel_section *,
                                       kel_link_info *info, bool *again) {
  if (info != nullptr && info->output_kind == KEL_LINK_OUTPUT_RELOCATABLE &&
      info->callbacks != nullptr && info->callbacks->einfo != nullptr)
    info->callbacks->einfo(_("%P%F: --relax and -r may not be used together\n"));
  *again = false;
  return true;
}

KEL_API bool _kel_generic_link_split_section(kel *, kel_section *) {
  return false;
}

KEL_API bool _kel_generic_link_check_relocs(kel *, kel_link_info *) {
  return true;
}

KEL_API bool kel_link_check_relocs(kel *obj, kel_link_info *info) {
  return obj->target->link_check_relocs(obj, info);
}

}  // extern "C"
