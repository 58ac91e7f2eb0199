// Duplicate section groups and once-only sections: the first copy of a key
// is kept and the later ones are discarded, a single-member group and a
// once-only section that define the same symbols stand in for each other,
// references into discarded sections find their kept copy, and the
// records describing discarded code (stabs, exception frames, back-end
// data) are removed.
#include <algorithm>
#include <cstring>

#include "core/heap.h"
#include "elf-link/elf-link.h"
#include "elf-link/gc.h"

using namespace kel_elf_link;

namespace {

// The length leaves out the terminating null, so comparing that many characters tests for the
// prefix and adding it to a name lands just behind the prefix.
constexpr char linkonce_prefix[] = ".gnu.linkonce.";
constexpr size_t linkonce_length = sizeof linkonce_prefix - 1;

bool is_elf(const kel *obj) {
  return obj != nullptr && obj->target->flavour == kel_flavour_elf &&
         obj->format_data != nullptr;
}

// A null section gives null data, so one test of the result covers both a missing section and
// missing ELF data.
kel_elf_section_data *esd(const kel_section *sec) {
  return sec != nullptr ? kel_elf_section_data_of(sec) : nullptr;
}

bool is_group(const kel_section *sec) {
  return (sec->flags & KEL_SEC_GROUP) != 0;
}

// The first member of group section SEC, or null.
kel_section *first_member(const kel_section *sec) {
  // A group section's own next_in_group leads to its first member, while in a member the same
  // field leads to the next one, forming a ring.
  const kel_elf_section_data *d = esd(sec);
  return d != nullptr ? d->next_in_group : nullptr;
}

// Whether group section SEC has exactly one member.
bool single_member_group(const kel_section *sec) {
  kel_section *first = first_member(sec);
  // In a ring of one, the member's next_in_group points back to itself, which is the whole test.
  // An empty group fails at the null check.
  return first != nullptr && esd(first) != nullptr &&
         esd(first)->next_in_group == first;
}

void fatal_table_failure(kel_link_info *info) {
  if (info->callbacks != nullptr && info->callbacks->einfo != nullptr)
    info->callbacks->einfo(_("%F%P: already_linked_table: %E\n"));
}

// ---- Symbol summaries ----

// One defined symbol of an object in its summary.
struct summary_entry {
  // An offset into the symbol string table, not a pointer; names_of turns it into text only when
  // two sections are really compared.
  uint64_t name;
  uint8_t st_info;
  uint8_t st_other;
};

// The summary's header (first null, count = the number of groups, index
// 0), then one record per section index with symbols, in ascending order.
struct summary_group {
  summary_entry *first;
  uint64_t count;
  uint32_t shndx;
};

// A symbol of a section with its name, for the comparison by name.
struct named_symbol {
  uint8_t st_info;
  uint8_t st_other;
  uint64_t name_offset;
  const char *name;
};

// Builds the summary in one allocation: the header, one record per section index, then the
// entries. Symbols in sections 3, 1, 3 and one undefined sort to 1, 3, 3, giving two groups: a
// record for index 1 with one entry and a record for index 3 with two. Null means no memory, and
// the caller must be able to do without.
summary_group *elf_create_symbuf(kel *, size_t count,
                                 const elf_sym *syms) {
  // A count of zero still asks for one slot, so the allocation is never of zero bytes and null can
  // be taken as failure.
  kel_heap_ptr<const elf_sym *> sorted(static_cast<const elf_sym **>(
      kel_malloc2(count != 0 ? count : 1, sizeof(const elf_sym *))));
  if (sorted == nullptr) return nullptr;
  size_t n = 0;
  for (size_t i = 0; i < count; ++i)
    if (syms[i].st_shndx != SHN_UNDEF) sorted.get()[n++] = &syms[i];
  // Only pointers move, so the caller's table keeps its order. The sort makes each section's
  // symbols adjacent and the records ascending, which the binary search in find_group depends on.
  std::stable_sort(sorted.get(), sorted.get() + n,
                   [](const elf_sym *a, const elf_sym *b) {
                     return a->st_shndx < b->st_shndx;
                   });
  uint64_t groups = 0;
  for (size_t i = 0; i < n; ++i)
    if (i == 0 || sorted.get()[i]->st_shndx != sorted.get()[i - 1]->st_shndx)
      ++groups;
  const uint64_t bytes =
      (groups + 1) * sizeof(summary_group) + n * sizeof(summary_entry);
  // On the heap: the final link frees it once the inputs are linked, or
  // the object's close does.
  auto *block = static_cast<summary_group *>(kel_malloc(bytes));
  if (block == nullptr) return nullptr;
  // The step is in units of summary_group: past the header and all the records, where the entries
  // begin.
  auto *entries = reinterpret_cast<summary_entry *>(block + groups + 1);
  block[0] = {nullptr, groups, 0};
  summary_group *g = block;
  for (size_t i = 0; i < n; ++i) {
    const elf_sym *s = sorted.get()[i];
    // g starts on the header, so the first symbol always advances it to the first real record.
    // Entries share the index of the sorted array, so each record's first pointer is simply the
    // entry at which its section begins.
    if (i == 0 || s->st_shndx != sorted.get()[i - 1]->st_shndx) {
      ++g;
      *g = {&entries[i], 0, s->st_shndx};
    }
    entries[i] = {s->st_name, s->st_info, s->st_other};
    ++g->count;
  }
  // The counting pass and the filling pass use the same test for a new section; if they disagreed,
  // records would run into the entries.
  KEL_ASSERT(static_cast<uint64_t>(g - block) == groups);
  return block;
}

// Searches from index 1, since the header at index 0 is no section's record. Null means that no
// symbol is defined in the section.
const summary_group *find_group(const summary_group *buf, uint32_t shndx) {
  const summary_group *lo = buf + 1, *hi = buf + 1 + buf[0].count;
  const summary_group *at = std::lower_bound(
      lo, hi, shndx,
      [](const summary_group &g, uint32_t v) { return g.shndx < v; });
  return at != hi && at->shndx == shndx ? at : nullptr;
}

// The symbol table of OBJ read whole (heap), or null.
struct symbol_table {
  kel_heap_ptr<elf_sym> syms;
  size_t count = 0;

  bool read(kel *obj) {
    // Repeated calls cost nothing once the table is held, so callers can ask again on a path where
    // it may already have been read.
    if (syms != nullptr) return true;
    kel_elf_object_data *t = kel_elf_tdata(obj);
    elf_shdr *hdr = &t->symtab_header;
    const unsigned int symsize =
        kel_elf_get_backend_data(obj)->size_info->sizeof_sym;
    // Guards against division by a zero entry size; such a table counts as empty, and an empty
    // table is reported as a failed read.
    count = symsize != 0 ? hdr->sh_size / symsize : 0;
    if (count == 0) return false;
    syms.reset(kel_elf_get_elf_syms(obj, hdr, count, 0, nullptr, nullptr,
                                    nullptr));
    return syms != nullptr;
  }
};

// The symbols of one section, named once names_of has read the names.
// The few symbols of most sections fit in the list itself.
struct named_list {
  static constexpr size_t kInline = 8;
  named_symbol inline_items[kInline];
  kel_heap_ptr<named_symbol> heap_items;
  // Points into the object itself until make moves it to the heap. A member-wise copy would keep
  // pointing at the other list's array, hence the deleted copy operations.
  named_symbol *items = inline_items;
  size_t count = 0;

  named_list() = default;
  named_list(const named_list &) = delete;
  named_list &operator=(const named_list &) = delete;
  // Only provides room and leaves count at zero; the from_ functions append. Eight symbols stay
  // inline, nine go to the heap. Must come before any item is stored, as nothing is carried over.
  bool make(size_t n) {
    if (n <= kInline) return true;
    heap_items.reset(static_cast<named_symbol *>(
        kel_malloc2(n, sizeof(named_symbol))));
    items = heap_items.get();
    return items != nullptr;
  }
  named_symbol *begin() { return items; }
  named_symbol *end() { return items + count; }
};

// Resolves the names and then sorts by them, because two objects may list the same symbols in a
// different order. One unreadable name fails the whole list.
bool names_of(kel *obj, named_list &list) {
  const unsigned int strtab = kel_elf_tdata(obj)->symtab_header.sh_link;
  for (named_symbol &s : list) {
    s.name = kel_elf_string_from_elf_section(
        obj, strtab, static_cast<unsigned int>(s.name_offset));
    if (s.name == nullptr) return false;
  }
  if (list.count > 1)
    std::sort(list.begin(), list.end(),
              [](const named_symbol &a, const named_symbol &b) {
                return strcmp(a.name, b.name) < 0;
              });
  return true;
}

// Lists of foo, bar and bar, foo both sort to bar, foo and match. Two sections without symbols do
// not match, since there is nothing to show that they are the same code. Counts are compared first
// to avoid reading names needlessly.
bool same_symbols(kel *obj_a, named_list &a, kel *obj_b, named_list &b) {
  if (a.count == 0 || a.count != b.count) return false;
  if (!names_of(obj_a, a) || !names_of(obj_b, b)) return false;
  for (size_t i = 0; i < a.count; ++i) {
    const named_symbol &x = a.items[i], &y = b.items[i];
    if (x.st_info != y.st_info || x.st_other != y.st_other ||
        strcmp(x.name, y.name) != 0)
      return false;
  }
  return true;
}

// The name stays null here; names_of must run before the list is compared.
bool from_summary(const summary_group *g, named_list &out) {
  if (!out.make(g->count)) return false;
  for (uint64_t i = 0; i < g->count; ++i)
    out.items[out.count++] = {g->first[i].st_info, g->first[i].st_other,
                              g->first[i].name, nullptr};
  return true;
}

bool from_table(const symbol_table &t, uint32_t shndx, named_list &out) {
  // Counts first, so that make gets the exact number and the second pass cannot overrun the list.
  size_t n = 0;
  for (size_t i = 0; i < t.count; ++i)
    if (t.syms.get()[i].st_shndx == shndx) ++n;
  if (!out.make(n)) return false;
  for (size_t i = 0; i < t.count; ++i) {
    const elf_sym &sym = t.syms.get()[i];
    if (sym.st_shndx == shndx)
      out.items[out.count++] = {sym.st_info, sym.st_other, sym.st_name,
                                nullptr};
  }
  return true;
}

// Folds an unrepresentable index into 0, the undefined index, so callers have a single value to
// reject.
uint32_t elf_index(kel_section *sec) {
  const unsigned int idx = _kel_elf_section_from_kel_section(sec->owner, sec);
  return idx == SHN_UNREPRESENTABLE ? 0 : idx;
}

// Whether sections A and B define the same symbols: the same names with
// the same binding, type and visibility.
bool kel_elf_match_symbols_in_sections(kel_section *a, kel_section *b,
                                       kel_link_info *info) {
  kel *oa = a->owner, *ob = b->owner;
  if (!is_elf(oa) || !is_elf(ob) || esd(a) == nullptr || esd(b) == nullptr)
    return false;
  // A cheap early exit: sections of different ELF types never match, whatever their symbols.
  if (esd(a)->this_hdr.sh_type != esd(b)->this_hdr.sh_type) return false;
  const uint32_t ia = elf_index(a), ib = elf_index(b);
  if (ia == 0 || ib == 0) return false;
  kel_elf_object_data *ta = kel_elf_tdata(oa), *tb = kel_elf_tdata(ob);
  const unsigned int sa = kel_elf_get_backend_data(oa)->size_info->sizeof_sym;
  const unsigned int sb = kel_elf_get_backend_data(ob)->size_info->sizeof_sym;
  // The zero tests come first because they protect the divisions. Each object needs at least one
  // whole symbol.
  if (sa == 0 || sb == 0 || ta->symtab_header.sh_size / sa == 0 ||
      tb->symtab_header.sh_size / sb == 0)
    return false;

  // These tables are released on return, whereas a summary stored in symbol_buffer stays with the
  // object and serves later comparisons.
  symbol_table table_a, table_b;
  // Set when memory is to be saved and the first object has no summary: both tables are then read
  // and compared whole, and no summary is stored.
  bool full = false;
  if (ta->symbol_buffer == nullptr) {
    if (!table_a.read(oa)) return false;
    if (info->reduce_memory) {
      if (!table_b.read(ob)) return false;
      full = true;
    } else {
      // Without room for a summary the tables are compared whole.
      ta->symbol_buffer =
          elf_create_symbuf(oa, table_a.count, table_a.syms.get());
    }
  }
  // The first object may have a summary from before while this one has none. When saving memory,
  // none is built here either, and the code falls through to the whole tables.
  if (!full && tb->symbol_buffer == nullptr) {
    if (!table_b.read(ob)) return false;
    if (!info->reduce_memory)
      tb->symbol_buffer =
          elf_create_symbuf(ob, table_b.count, table_b.syms.get());
  }
  // Needs both summaries, as the two forms are not mixed. If building either one failed, its
  // pointer is still null and the whole tables are used.
  if (!full && ta->symbol_buffer != nullptr && tb->symbol_buffer != nullptr) {
    const summary_group *ga =
        find_group(static_cast<summary_group *>(ta->symbol_buffer), ia);
    const summary_group *gb =
        find_group(static_cast<summary_group *>(tb->symbol_buffer), ib);
    if (ga == nullptr || gb == nullptr || ga->count != gb->count) return false;
    named_list la, lb;
    // The order matters: both lists must be filled before they are compared, and a failed
    // allocation counts as no match.
    return from_summary(ga, la) && from_summary(gb, lb) &&
           same_symbols(oa, la, ob, lb);
  }
  // The comparison of whole tables never uses one it has not read.
  if (!table_a.read(oa) || !table_b.read(ob)) return false;
  named_list la, lb;
  return from_table(table_a, ia, la) && from_table(table_b, ib, lb) &&
         same_symbols(oa, la, ob, lb);
}

// Sends SEC to the absolute section with KEPT as its kept copy.
void discard(kel_section *sec, kel_section *kept) {
  sec->output_section = kel_abs_section_ptr;
  // A null KEPT leaves any kept copy recorded earlier in place.
  if (kept != nullptr) sec->kept_copy = kept;
}

}  // namespace

extern "C" {

// Returns true when SEC is a duplicate. It tries a copy of the same kind, then a group against a
// once-only section, then the pairing of read-only data with its function. A section not settled
// by the first step is added to the key's list, so the order in which sections are passed in
// decides which copy is kept.
KEL_API bool _kel_elf_section_already_linked(kel *obj, kel_section *sec,
                                             kel_link_info *info) {
  // Already discarded, for instance as a member of a group that lost; it needs no second decision.
  if (sec->output_section != nullptr && kel_is_abs_section(sec->output_section))
    return false;
  if ((sec->flags & KEL_SEC_LINK_ONCE) == 0) return false;
  // Members follow their group: they are discarded in the loop over the group section below, not
  // one by one.
  if (esd(sec) != nullptr && esd(sec)->group_section != nullptr) return false;
  (void)obj;

  // Groups are keyed by group name. A once-only name is cut after the dot that follows its kind:
  // .gnu.linkonce.t.foo and .gnu.linkonce.r.foo both give foo, so they share a list with a group
  // named foo. Without such a dot the full name is the key.
  const char *key = sec->name;
  kel_section *first = is_group(sec) ? first_member(sec) : nullptr;
  if (first != nullptr && esd(first) != nullptr &&
      esd(first)->group_name != nullptr) {
    key = esd(first)->group_name;
  } else if (strncmp(key, linkonce_prefix, linkonce_length) == 0) {
    const char *dot = strchr(key + linkonce_length, '.');
    if (dot != nullptr) key = dot + 1;
  }

  kel_section_already_linked_hash_entry *list =
      kel_section_already_linked_table_lookup(key);
  if (list == nullptr) {
    fatal_table_failure(info);
    return false;
  }
  for (kel_section_already_linked *l = list->first; l != nullptr; l = l->next) {
    kel_section *ls = l->section;
    // Once-only sections must also agree in full name, because .t.foo and .r.foo share a key
    // without being copies of each other. An entry from a plugin's object matches either kind.
    const bool match =
        (is_group(ls) && is_group(sec)) ||
        (!is_group(ls) && !is_group(sec) && strcmp(ls->name, sec->name) == 0) ||
        (ls->owner != nullptr && (ls->owner->flags & KEL_FLAG_PLUGIN) != 0);
    if (!match) continue;
    // A false answer ends the call before any group member is touched and before SEC is added to
    // the list.
    if (!_kel_handle_already_linked(sec, l, info)) return false;
    if (is_group(sec) && first != nullptr) {
      kel_section *m = first;
      // The ring ends on returning to the first member or at a null link; the limit ends the walk
      // even if a damaged ring does neither.
      for (uint32_t n = 0; m != nullptr && n < (1u << 24); ++n) {
        // Each member gets the kept group section, not a particular member, as its kept copy;
        // _kel_elf_check_kept_section picks the matching member when a reference needs it.
        discard(m, ls);
        m = esd(m) != nullptr ? esd(m)->next_in_group : nullptr;
        if (m == first) break;
      }
    }
    return true;
  }

  // No copy of the same kind: a single-member group and a once-only
  // section that define the same symbols are the same code.
  if (is_group(sec)) {
    if (single_member_group(sec))
      for (kel_section_already_linked *l = list->first; l != nullptr;
           l = l->next)
        if (!is_group(l->section) &&
            kel_elf_match_symbols_in_sections(l->section, first, info)) {
          // The member is sent to the once-only section that replaces it. The group section is
          // dropped too, but with no kept copy, since a once-only section is not its counterpart.
          discard(first, l->section);
          discard(sec, nullptr);
          break;
        }
  } else {
    for (kel_section_already_linked *l = list->first; l != nullptr; l = l->next)
      if (is_group(l->section) && single_member_group(l->section)) {
        // The mirrored case: the kept copy recorded is the group's member, which holds the
        // contents, rather than the group section.
        kel_section *member = first_member(l->section);
        if (kel_elf_match_symbols_in_sections(member, sec, info)) {
          discard(sec, member);
          break;
        }
      }
  }

  // Read-only data of a once-only function goes with the function.
  if (!is_group(sec) && strncmp(sec->name, ".gnu.linkonce.r.", 16) == 0)
    for (kel_section_already_linked *l = list->first; l != nullptr; l = l->next)
      if (!is_group(l->section) &&
          strncmp(l->section->name, ".gnu.linkonce.t.", 16) == 0) {
        // If the first object supplied .t.foo, a .r.foo from a second object belongs to a function
        // copy that was not kept and goes too. A .r.foo from the same object as .t.foo stays.
        if (l->section->owner != sec->owner) discard(sec, nullptr);
        break;
      }

  // Reached even when SEC was just discarded by one of the cross-kind steps, so a later section of
  // the same kind finds it in the first loop.
  if (!kel_section_already_linked_table_insert(list, sec))
    fatal_table_failure(info);
  // Read back from the section, because the steps above may or may not have discarded it.
  return sec->output_section != nullptr &&
         kel_is_abs_section(sec->output_section);
}

// Narrows the kept copy to one section of equal size and stores the answer in kept_copy. A failed
// check clears the field, so later calls return null at once; a successful one replaces a group by
// its member, so later calls skip the search.
KEL_API kel_section *_kel_elf_check_kept_section(kel_section *sec,
                                                 kel_link_info *info) {
  kel_section *kept = sec->kept_copy;
  if (kept == nullptr) return nullptr;
  if (is_group(kept)) {
    kel_section *first = first_member(kept);
    kel_section *found = nullptr;
    kel_section *m = first;
    for (uint32_t n = 0; m != nullptr && n < (1u << 24); ++n) {
      // A group can have several members, so the counterpart is the one defining the same symbols
      // as SEC.
      if (kel_elf_match_symbols_in_sections(m, sec, info)) {
        found = m;
        break;
      }
      m = esd(m) != nullptr ? esd(m)->next_in_group : nullptr;
      if (m == first) break;
    }
    if (found == nullptr) {
      sec->kept_copy = nullptr;
      return nullptr;
    }
    kept = found;
  }
  // A nonzero raw_size takes precedence on both sides. A section with raw_size 64 and size 56
  // therefore equals one with raw_size 0 and size 64.
  const uint64_t sec_size = sec->raw_size != 0 ? sec->raw_size : sec->size;
  const uint64_t kept_size = kept->raw_size != 0 ? kept->raw_size : kept->size;
  // A copy of another size is no stand-in: references stay unresolved.
  if (sec_size != kept_size) {
    sec->kept_copy = nullptr;
    return nullptr;
  }
  sec->kept_copy = kept;
  return kept;
}

KEL_API unsigned int _kel_elf_default_action_discarded(kel_section *sec) {
  // Tested before the names, so a debugging section never gets the complaint bit, whatever it is
  // called.
  if ((sec->flags & KEL_SEC_DEBUGGING) != 0) return KEL_ELF_PRETEND;
  if (strcmp(sec->name, ".eh_frame") == 0 ||
      strcmp(sec->name, ".gcc_except_table") == 0)
    return 0;
  return KEL_ELF_COMPLAIN | KEL_ELF_PRETEND;
}

KEL_API bool _kel_elf_match_sections_by_type(kel *obj_a,
                                             const kel_section *sec_a,
                                             kel *obj_b,
                                             const kel_section *sec_b) {
  // When the types cannot be compared the answer is true; only two ELF sections with differing
  // types give false.
  if (sec_a == nullptr || sec_b == nullptr || !is_elf(obj_a) ||
      !is_elf(obj_b) || esd(sec_a) == nullptr || esd(sec_b) == nullptr)
    return true;
  return esd(sec_a)->this_hdr.sh_type == esd(sec_b)->this_hdr.sh_type;
}

// For a global symbol the result is its section only if that was discarded, whatever discard_only
// says. For a local symbol, discard_only chooses between that rule and returning the section in
// either case.
KEL_API kel_section *_kel_elf_section_for_symbol(kel_elf_reloc_cookie *cookie,
                                                 unsigned long r_symndx,
                                                 bool discard_only) {
  kel *obj = cookie->obj;
  // An index in the local range whose binding is not local is handled as a global, so the position
  // in the table alone does not decide.
  const bool local =
      r_symndx < cookie->local_count && cookie->local_syms != nullptr &&
      ELF_ST_BIND(cookie->local_syms[r_symndx].st_info) == STB_LOCAL;
  if (!local) {
    // Keeps the subtraction below from wrapping, as both values are unsigned.
    if (r_symndx < cookie->first_global || cookie->sym_hashes == nullptr)
      return nullptr;
    // The entry array holds one slot per global of the symbol table.
    const kel_elf_object_data *t = kel_elf_tdata(obj);
    const unsigned int symsize =
        kel_elf_get_backend_data(obj)->size_info->sizeof_sym;
    const uint64_t count = symsize != 0 ? t->symtab_header.sh_size / symsize : 0;
    // With 20 symbols and a first global of 12, index 15 reads slot 3 and index 20 is turned away,
    // since the slots end at 7.
    if (r_symndx >= count) return nullptr;
    kel_elf_link_hash_entry *h =
        follow_links(cookie->sym_hashes[r_symndx - cookie->first_global]);
    if (h != nullptr && is_defined(h) && h->root.u.def.section != nullptr &&
        discarded_section(h->root.u.def.section))
      return h->root.u.def.section;
    return nullptr;
  }
  kel_section *sec =
      kel_section_from_elf_index(obj, cookie->local_syms[r_symndx].st_shndx);
  if (sec == nullptr) return nullptr;
  if (!discard_only) return sec;
  return discarded_section(sec) ? sec : nullptr;
}

// Returns -1 when a cookie cannot be set up, 1 when something was removed and 0 otherwise. The
// order is stabs, exception frames, back-end data, then the frame header. A failure stops at once,
// leaving earlier removals in effect.
KEL_API int kel_elf_discard_info(kel *out_obj, kel_link_info *info) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (info->traditional_format || htab == nullptr) return 0;
  bool changed = false;

  kel_section *stab = kel_get_section_by_name(out_obj, ".stab");
  if (stab != nullptr)
    for (kel *in = info->inputs; in != nullptr; in = in->link.next_input) {
      if (!is_elf(in)) continue;
      for (kel_section *s = in->first_section; s != nullptr; s = s->next) {
        // Only stabs that go to the output section and have relocations qualify, since the
        // relocations show which symbols were deleted. The last tests ensure that the section data
        // passed on below is not null.
        if (s->output_section != stab || s->size == 0 ||
            (s->flags & KEL_SEC_RELOC) == 0 || s->reloc_count == 0 ||
            s->info_kind != 1 || esd(s) == nullptr ||
            esd(s)->section_info == nullptr)
          continue;
        kel_elf_reloc_cookie cookie;
        if (!init_reloc_cookie_for_section(&cookie, info, s)) return -1;
        if (_kel_discard_section_stabs(in, s, esd(s)->section_info,
                                       kel_elf_reloc_symbol_deleted_p,
                                       &cookie))
          changed = true;
        fini_reloc_cookie_for_section(&cookie, s);
      }
    }

  const bool compact = info->eh_frame_hdr_kind == 2;
  // In the compact form eh stays null, which skips the per-section pass below.
  kel_section *eh = compact ? nullptr : kel_get_section_by_name(out_obj, ".eh_frame");
  if (eh != nullptr)
    for (kel *in = info->inputs; in != nullptr; in = in->link.next_input) {
      if (!is_elf(in)) continue;
      for (kel_section *s = in->first_section; s != nullptr; s = s->next) {
        if (s->output_section != eh || s->size == 0) continue;
        kel_elf_reloc_cookie cookie;
        if (!init_reloc_cookie_for_section(&cookie, info, s)) return -1;
        // Parsing comes first, with the same cookie, because entries can be judged for removal
        // only once the section has been split into them.
        _kel_elf_parse_eh_frame(in, info, s, &cookie);
        if (_kel_elf_discard_section_eh_frame(in, info, s,
                                              kel_elf_reloc_symbol_deleted_p,
                                              &cookie))
          changed = true;
        fini_reloc_cookie_for_section(&cookie, s);
      }
    }

  for (kel *in = info->inputs; in != nullptr; in = in->link.next_input) {
    if (!is_elf(in)) continue;
    const kel_elf_backend_data *bed = kel_elf_get_backend_data(in);
    if (bed->discard_info == nullptr) continue;
    kel_elf_reloc_cookie cookie;
    // Sets up only the symbol part, since the hook works on a whole object and not on one
    // section's relocations.
    if (!init_reloc_cookie(&cookie, info, in)) return -1;
    if (bed->discard_info(in, &cookie, info)) changed = true;
    fini_reloc_cookie(&cookie, in);
  }

  if (compact) (void)_kel_elf_end_eh_frame_parsing(info);

  // Comes last, when the passes above have settled which frames remain. A relocatable link skips
  // it, and a true result reports a change even if nothing else was removed.
  if (info->eh_frame_hdr_kind != 0 && !relocatable_output(info) &&
      _kel_elf_discard_section_eh_frame_hdr(out_obj, info))
    return 1;
  return changed ? 1 : 0;
}

}  // extern "C"
