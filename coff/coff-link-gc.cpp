// Section garbage collection of COFF links and the one copy kept of each
// link-once or COMDAT section.  Marking walks the relocations from the
// kept sections with a work list, so that long chains take no stack.

#include <cstdlib>
#include <cstring>
#include <vector>

#include "coff/coff-internal.h"
#include "core/diag.h"
#include "kel.h"
#include "kel/coff-link.h"

using kel_coff::backend;

namespace {

// Decides which input sections reach the output. kel_coff_gc_sections runs in fixed steps: it
// flags the sections of kept symbols, lets gc_mark spread from the root sections through their
// relocations, excludes the sections left unmarked, and then detaches symbols from those sections
// through sweep_symbol. The steps share the gc_mark bit and the flags of the sections, so marking
// has to finish for the whole input list before the first section is excluded.
// _kel_coff_section_already_linked stands apart from this and uses a table of sections seen so
// far, looked up by a key made from the COMDAT or section name.
bool is_coff(const kel *obj) {
  return obj != nullptr && obj->target->flavour == kel_flavour_coff && kel_coff_data(obj) != nullptr;
}

// Compares just the length of the prefix, so ".ctors.100" matches ".ctors" and ".ctorsx" does too.
bool has_prefix(const char *name, const char *prefix) {
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// Loops because one forwarding entry may lead to another. The result is neither an indirect nor a
// warning entry.
kel_link_hash_entry *follow(kel_link_hash_entry *h) {
  while (h->type == kel_link_hash_indirect || h->type == kel_link_hash_warning) h = h->u.i.link;
  return h;
}

// The section a relocation's symbol lives in, by its link entry H or,
// without one, by SYM's section number in SEC's owner.
kel_section *mark_hook(kel_section *sec, kel_link_hash_entry *h, const coff_syment *sym) {
  // The link entry wins over the symbol, which is looked at only when H is null. A null result
  // means that there is no section to mark.
  if (h != nullptr) {
    switch (h->type) {
      case kel_link_hash_defined:
      case kel_link_hash_defweak:
        return h->u.def.section;
      case kel_link_hash_common:
        return h->u.c.common_info != nullptr ? h->u.c.common_info->section : nullptr;
      case kel_link_hash_undefweak: {
        // A weak external is relocated against its default, named by
        // its aux entry: the default's section is reached too.
        const auto *e = reinterpret_cast<const kel_coff_link_hash_entry *>(h);
        // The tag index counts in the symbol table of aux_owner, the object the aux entry came
        // from, which need not be the object being marked. It is therefore looked up in that
        // owner's symbol_hashes, after a check against its raw symbol count.
        if (e->storage_class != C_NT_WEAK || e->aux_count != 1 || e->aux_owner == nullptr)
          return nullptr;
        const kel_coff_object_data *oc = kel_coff_data(e->aux_owner);
        const uint64_t t = e->aux[0].sym.tag_index;
        const kel_coff_link_hash_entry *d =
            oc != nullptr && oc->symbol_hashes != nullptr && t < oc->raw_symbol_count
                ? oc->symbol_hashes[t]
                : nullptr;
        if (d != nullptr &&
            (d->root.type == kel_link_hash_defined || d->root.type == kel_link_hash_defweak))
          return d->root.u.def.section;
        return nullptr;
      }
      default:
        return nullptr;
    }
  }
  return sym != nullptr ? coff_section_from_kel_index(sec->owner, sym->section_number) : nullptr;
}

// Marks SEC and everything its relocations reach.
bool gc_mark(kel_section *start) {
  std::vector<kel_section *> work;
  // The mark is set when a section is pushed, not when it is popped. A section thus enters the
  // list once at most, and sections that refer to each other in a circle do not keep the loop
  // going.
  start->gc_mark = 1;
  work.push_back(start);
  while (!work.empty()) {
    kel_section *sec = work.back();
    work.pop_back();
    if ((sec->flags & KEL_SEC_RELOC) == 0 || sec->reloc_count == 0) continue;
    kel *owner = sec->owner;
    kel_coff_object_data *c = kel_coff_data(owner);
    // Relocations against symbols without a link entry are resolved below through
    // canonical_symbols and raw_index_map, so the symbol table is read in before the relocations
    // are walked.
    if (!backend(owner)->slurp_symbol_table(owner)) return false;
    coff_reloc *rel = _kel_coff_read_internal_relocs(owner, sec, false, nullptr, false, nullptr);
    if (rel == nullptr) return false;
    const kel_coff_section_data *sd = kel_coff_section_data_of(sec);
    // The relocations may be the array the section data already holds or one made by this read.
    // Freeing the first would leave sd->relocs dangling, so only the second is freed at the end of
    // the round.
    const bool cached = sd != nullptr && sd->relocs == rel;
    for (uint32_t k = 0; k < sec->reloc_count; ++k) {
      const int64_t n = rel[k].r_symndx;
      // An index of -1 or one past the table reaches no section and is passed over here. The
      // generic relocator is where an index out of range stops the link.
      if (n < 0 || static_cast<uint64_t>(n) >= c->raw_symbol_count) continue;
      kel_section *target = nullptr;
      if (c->symbol_hashes != nullptr && c->symbol_hashes[n] != nullptr) {
        target = mark_hook(sec, follow(&c->symbol_hashes[n]->root), nullptr);
      } else if (c->raw_index_map != nullptr && n < c->raw_index_count &&
                 c->raw_index_map[n] >= 0 && c->canonical_symbols != nullptr) {
        const kel_coff_symbol &cs = c->canonical_symbols[c->raw_index_map[n]];
        if (cs.native != nullptr)
          target = coff_section_from_kel_index(owner, cs.native->u.syment.section_number);
      }
      // The standard sections are shared and belong to no single input, so they are left unmarked.
      if (target == nullptr || target->gc_mark || kel_is_std_section(target)) continue;
      target->gc_mark = 1;
      // The loop reads COFF data and a COFF back end from a popped section's owner. A target in an
      // object of another format is therefore marked but not pushed, and neither is one without
      // relocations, as it leads no further.
      if (is_coff(target->owner) && (target->flags & KEL_SEC_RELOC) != 0 &&
          target->reloc_count != 0)
        work.push_back(target);
    }
    if (!cached) std::free(rel);
  }
  return true;
}

// The entry stays defined, but its section becomes the undefined section and its class C_HIDDEN.
// Symbols of dynamic objects and of standard sections are left as they are. The result is true in
// both cases, so that the traversal goes on.
bool sweep_symbol(kel_link_hash_entry *h, void *) {
  if (h->type == kel_link_hash_warning) h = h->u.i.link;
  if ((h->type == kel_link_hash_defined || h->type == kel_link_hash_defweak) &&
      !h->u.def.section->gc_mark && !kel_is_std_section(h->u.def.section) &&
      (h->u.def.section->owner->flags & KEL_FLAG_DYNAMIC) == 0) {
    h->u.def.section = kel_und_section_ptr;
    reinterpret_cast<kel_coff_link_hash_entry *>(h)->storage_class = C_HIDDEN;
  }
  return true;
}

}  // namespace

extern "C" {

KEL_API bool kel_coff_gc_sections(kel *, kel_link_info *info) {
  // The lookup must not create entries, as a name on the list may occur nowhere in the link. The
  // absolute section is left out because the flag would land on a section shared by the whole
  // link.
  for (kel_sym_chain *s = info->gc_keep_symbols; s != nullptr; s = s->next) {
    kel_link_hash_entry *h = kel_link_hash_lookup(info->link_hash, s->name, false, false, false);
    if (h != nullptr && (h->type == kel_link_hash_defined || h->type == kel_link_hash_defweak) &&
        !kel_is_abs_section(h->u.def.section))
      h->u.def.section->flags |= KEL_SEC_KEEP;
  }
  for (kel *in = info->inputs; in != nullptr; in = in->link.next_input) {
    if (!is_coff(in)) continue;
    // A section that is kept and not excluded is a root. The three name prefixes make a section a
    // root whatever its flags say.
    for (kel_section *sec = in->first_section; sec != nullptr; sec = sec->next)
      if ((((sec->flags & (KEL_SEC_KEEP | KEL_SEC_EXCLUDE)) == KEL_SEC_KEEP) ||
           has_prefix(sec->name, ".vectors") || has_prefix(sec->name, ".ctors") ||
           has_prefix(sec->name, ".dtors")) &&
          !sec->gc_mark && !gc_mark(sec))
        return false;
  }
  for (kel *in = info->inputs; in != nullptr; in = in->link.next_input) {
    if (!is_coff(in)) continue;
    for (kel_section *sec = in->first_section; sec != nullptr; sec = sec->next) {
      // These sections are marked without a call to gc_mark, so they stay but do not keep what
      // they refer to. A ".pdata" section, for example, does not hold on to the functions it
      // describes.
      if ((sec->flags & (KEL_SEC_DEBUGGING | KEL_SEC_LINKER_CREATED)) != 0 ||
          (sec->flags & (KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_RELOC)) == 0 ||
          has_prefix(sec->name, ".idata") || has_prefix(sec->name, ".pdata") ||
          has_prefix(sec->name, ".xdata") || has_prefix(sec->name, ".rsrc"))
        sec->gc_mark = 1;
      if (!sec->gc_mark && (sec->flags & KEL_SEC_EXCLUDE) == 0) {
        sec->flags |= KEL_SEC_EXCLUDE;
        if (info->print_removed_sections && sec->size != 0)
          _kel_report("Removing unused section '%s' in file '%B'", kel_diag_object(in),
                      sec->name);
      }
    }
  }
  // Has to come after the loop above, which still marks debugging and similar sections. Run
  // earlier, it would detach the symbols of sections that stay.
  kel_link_hash_traverse(info->link_hash, sweep_symbol, nullptr);
  return true;
}

KEL_API bool _kel_coff_section_already_linked(kel *obj, kel_section *sec, kel_link_info *info) {
  if ((sec->flags & KEL_SEC_LINK_ONCE) == 0 || (sec->flags & KEL_SEC_GROUP) != 0) return false;
  const kel_coff_section_data *sd =
      obj->target->flavour == kel_flavour_coff ? kel_coff_section_data_of(sec) : nullptr;
  const char *key = sec->name;
  // The key is the COMDAT name if there is one. Otherwise ".gnu.linkonce.t.foo" gives "foo", while
  // a name with no further dot after the prefix, such as ".gnu.linkonce.foo", is used whole.
  if (sd != nullptr && sd->comdat != nullptr && sd->comdat->name != nullptr) {
    key = sd->comdat->name;
  } else if (has_prefix(sec->name, ".gnu.linkonce.")) {
    const char *dot = std::strchr(sec->name + std::strlen(".gnu.linkonce."), '.');
    if (dot != nullptr) key = dot + 1;
  }
  kel_section_already_linked_hash_entry *e = kel_section_already_linked_table_lookup(key);
  if (e == nullptr) return false;
  const bool has_comdat = sd != nullptr && sd->comdat != nullptr;
  // Several sections can share a key, so a match also needs the same section name and the same
  // state of having or lacking COMDAT data. An entry from a plugin's object matches on the key
  // alone. The first match settles the result.
  for (kel_section_already_linked *l = e->first; l != nullptr; l = l->next) {
    const kel_coff_section_data *ld = l->section->owner->target->flavour == kel_flavour_coff
                                          ? kel_coff_section_data_of(l->section)
                                          : nullptr;
    const bool l_comdat = ld != nullptr && ld->comdat != nullptr;
    if ((has_comdat == l_comdat && std::strcmp(sec->name, l->section->name) == 0) ||
        (l->section->owner->flags & KEL_FLAG_PLUGIN) != 0)
      return _kel_handle_already_linked(sec, l, info);
  }
  // Nothing matched, so SEC is recorded as the copy later duplicates are compared with, and false
  // lets it stay in the link.
  if (!kel_section_already_linked_table_insert(e, sec) && info->callbacks->einfo != nullptr)
    info->callbacks->einfo(_("%F%P: already_linked_table: %E\n"));
  return false;
}

}  // extern "C"
