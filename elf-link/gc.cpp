// Section garbage collection: sections reachable through relocations from
// the roots are kept, the others excluded; the relocation cursor the
// editing passes share; used slots of virtual tables; GOT offsets of
// reference-counting back ends; the section-flag filter of link scripts.
#include "elf-link/gc.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>


using namespace kel_elf_link;

namespace {

const kel_elf_backend_data *backend_of(const kel *obj) {
  return kel_elf_get_backend_data(obj);
}

kel_elf_section_data *esd(const kel_section *sec) {
  return kel_elf_section_data_of(sec);
}

bool is_dynamic_object(const kel *obj) {
  return (obj->flags & KEL_FLAG_DYNAMIC) != 0;
}

// The number of entries of OBJ's symbol table.
uint64_t symbol_count(kel *obj) {
  const kel_elf_object_data *t = kel_elf_tdata(obj);
  const unsigned int symsize = backend_of(obj)->size_info->sizeof_sym;
  // A back end that gives no symbol size yields a count of 0 instead of a division by zero. A
  // table of 240 bytes with 24-byte symbols yields 10, and a partial entry at the end is not
  // counted.
  return symsize != 0 ? t->symtab_header.sh_size / symsize : 0;
}

// A growable heap array; a failed growth leaves it as it was.
template <class T>
struct heap_list {
  T *items = nullptr;
  size_t count = 0;
  size_t capacity = 0;
  heap_list() = default;
  // The destructor frees the array, so a copy would free the same block a second time.
  heap_list(const heap_list &) = delete;
  heap_list &operator=(const heap_list &) = delete;
  ~heap_list() { free(items); }
  // Room grows from 64 to 128 to 256 items and so on. The array may move and is copied as raw
  // bytes, so T must be plain data, and pointers into items are stale after a push.
  bool push(const T &v) {
    if (count == capacity) {
      const size_t n = capacity == 0 ? 64 : capacity * 2;
      void *p = kel_realloc(items, n * sizeof(T));
      if (p == nullptr) return false;
      items = static_cast<T *>(p);
      capacity = n;
    }
    items[count++] = v;
    return true;
  }
};

// The marking in progress: sections marked but not yet followed, and the
// names whose "__start_"/"__stop_" sections were all taken.  Marking
// through a work list instead of recursion keeps long reference chains
// from exhausting the stack.
struct pending_mark {
  kel_section *sec;
  kel_elf_gc_mark_hook_fn hook;
};
// The pending sections are taken from the end, so the one found last is followed first. The order
// does not change which sections end up marked.
struct mark_state {
  heap_list<pending_mark> pending;
  heap_list<kel_section *> start_stop_done;
};
// Set while the outermost mark_section drains its list and null otherwise. A nested call
// recognises by it that it has only to queue its section. It is one variable for the whole
// program, so one marking runs at a time.
constinit mark_state *active_marking = nullptr;

// While a collection runs, each input's local symbols are read once and
// kept here when the link does not keep them in the objects.
struct cached_syms {
  kel *obj;
  elf_sym *syms;
};
struct sym_cache {
  heap_list<cached_syms> objects;
  // The cache owns the symbol arrays; cookies that use them only borrow, and fini_reloc_cookie
  // checks for that before it frees.
  ~sym_cache() {
    for (size_t i = 0; i < objects.count; ++i) free(objects.items[i].syms);
  }
  // The search starts at the newest entry, because a pass that walks the inputs in order mostly
  // asks for the object it read last.
  elf_sym *find(const kel *obj) const {
    for (size_t i = objects.count; i-- > 0;)
      if (objects.items[i].obj == obj) return objects.items[i].syms;
    return nullptr;
  }
};
// Set by kel_elf_gc_sections for the length of one collection. While it is null, a cookie that
// reads symbols without keep_memory owns them and frees them itself.
constinit sym_cache *active_sym_cache = nullptr;

// Declared ahead because mark_section and follow_section call each other.
bool follow_section(kel_link_info *info, kel_section *sec,
                    kel_elf_gc_mark_hook_fn hook);

// Marks SEC and follows what it needs: its group, its relocations, its
// FDEs and its compact unwind entry.
bool mark_section(kel_link_info *info, kel_section *sec,
                  kel_elf_gc_mark_hook_fn hook) {
  // The mark is set when the section is queued, not when it is followed. Callers test the mark
  // first, so a cycle such as A to B to A queues each section once and ends.
  sec->gc_mark = 1;
  // True from a nested call means only that the section was queued. A failure while it is followed
  // later comes out of the outermost call.
  if (active_marking != nullptr) {
    if (!active_marking->pending.push({sec, hook})) return false;
    return true;
  }
  mark_state state;
  active_marking = &state;
  bool ok = state.pending.push({sec, hook});
  while (ok && state.pending.count != 0) {
    // The item is copied out and the count lowered before the section is followed, because
    // following it can push new items over this slot or move the whole array.
    const pending_mark next = state.pending.items[--state.pending.count];
    ok = follow_section(info, next.sec, next.hook);
  }
  // Cleared on failure as well, since the state lives on this call's stack and the next marking
  // must start a list of its own.
  active_marking = nullptr;
  return ok;
}

bool follow_section(kel_link_info *info, kel_section *sec,
                    kel_elf_gc_mark_hook_fn hook) {
  kel_elf_section_data *d = esd(sec);
  if (d == nullptr) return true;
  // Only the next member is marked here; following that one marks the member after it. A ring A,
  // B, C is thus walked step by step until it comes back to a marked section, so one kept member
  // keeps the whole group.
  if (d->next_in_group != nullptr && !d->next_in_group->gc_mark)
    if (!mark_section(info, d->next_in_group, hook)) return false;

  kel *obj = sec->owner;
  kel_elf_object_data *tdata = kel_elf_tdata(obj);
  bool ok = true;
  // The unwind section's own relocations are not followed as a whole: they refer to the code its
  // FDEs describe, so every such function would be kept. The FDEs of a kept section are followed
  // one by one further down instead.
  if ((sec->flags & KEL_SEC_RELOC) != 0 && sec->reloc_count != 0 &&
      sec != tdata->eh_frame_section) {
    kel_elf_reloc_cookie cookie;
    if (!init_reloc_cookie_for_section(&cookie, info, sec)) {
      ok = false;
    } else {
      for (cookie.rel = cookie.first_rel; cookie.rel < cookie.rel_end;
           ++cookie.rel)
        if (!_kel_elf_gc_mark_reloc(info, sec, hook, &cookie)) {
          ok = false;
          // Leaves the loop rather than the function, so that the cookie is still released.
          break;
        }
      fini_reloc_cookie_for_section(&cookie, sec);
    }
  }
  // The relocations of an FDE belong to the unwind section, so this needs a second cookie over
  // that section. The list of FDEs is there only if the unwind section was parsed before marking
  // began.
  if (ok && tdata->eh_frame_section != nullptr && d->fde_list != nullptr) {
    kel_elf_reloc_cookie cookie;
    kel_section *eh = tdata->eh_frame_section;
    if (!init_reloc_cookie_for_section(&cookie, info, eh)) {
      ok = false;
    } else {
      if (!_kel_elf_gc_mark_fdes(info, sec, eh, hook, &cookie)) ok = false;
      fini_reloc_cookie_for_section(&cookie, eh);
    }
  }
  if (ok && d->eh_frame_entry != nullptr && !d->eh_frame_entry->gc_mark)
    ok = mark_section(info, d->eh_frame_entry, hook);
  return ok;
}

// The section the cookie's relocation keeps; *FROM_START_STOP tells
// whether it was found as the section of a "__start_"/"__stop_" name.
kel_section *reloc_target(kel_link_info *info, kel_section *sec,
                          kel_elf_gc_mark_hook_fn hook,
                          kel_elf_reloc_cookie *cookie, bool want_start_stop,
                          bool *from_start_stop) {
  *from_start_stop = false;
  const unsigned long r_symndx =
      static_cast<unsigned long>(cookie->rel->r_info >> cookie->r_sym_shift);
  // Symbol index 0 means that the relocation names no symbol, so it keeps nothing. Cleared vtable
  // relocations take this way out.
  if (r_symndx == 0) return nullptr;
  // The binding is tested besides the index because local_count covers the entire table when
  // locals and globals are mixed. A global symbol can then have an index below it and must go
  // through the hash table.
  if (r_symndx < cookie->local_count && cookie->local_syms != nullptr &&
      ELF_ST_BIND(cookie->local_syms[r_symndx].st_info) == STB_LOCAL)
    return hook(sec, info, cookie->rel, nullptr,
                &cookie->local_syms[r_symndx]);

  kel_elf_link_hash_entry *h = nullptr;
  if (cookie->sym_hashes != nullptr && r_symndx >= cookie->first_global &&
      r_symndx < symbol_count(cookie->obj))
    h = cookie->sym_hashes[r_symndx - cookie->first_global];
  if (h == nullptr) {
    if (info->callbacks != nullptr && info->callbacks->einfo != nullptr)
      info->callbacks->einfo(_("%F%P: corrupt input: %B\n"), sec->owner);
    kel_set_error(kel_error_bad_value);
    return nullptr;
  }
  h = follow_links(h);
  if (h == nullptr) return nullptr;
  // The symbol is marked as well as its section: sweep_symbol leaves a marked symbol alone, even
  // an undefined one.
  h->gc_mark = 1;
  // The definition linked to a weak one is marked along with it, so that the sweep does not hide
  // one of the pair.
  if (h->u.weakdef != nullptr && is_defined(h)) h->u.weakdef->gc_mark = 1;
  if (want_start_stop) {
    if (kel_section *s = _kel_elf_is_start_stop(info, h)) {
      *from_start_stop = true;
      // The name stands for all sections called so, not just this one, which is why the caller is
      // told through the flag how the section was found.
      return s;
    }
  }
  // The hook gets either the hash entry or the local symbol, and null for the other; it tells the
  // two cases apart by that.
  return hook(sec, info, cookie->rel, h, nullptr);
}

// Marks RSEC when it is not yet marked: only its mark for a section of a
// non-ELF or dynamic object, the whole marking otherwise.
bool mark_target(kel_link_info *info, kel_section *rsec,
                 kel_elf_gc_mark_hook_fn hook) {
  if (rsec->gc_mark) return true;
  if (rsec->owner == nullptr || !is_elf_object(rsec->owner) ||
      is_dynamic_object(rsec->owner) || esd(rsec) == nullptr) {
    // There are no relocations to follow for such a section here, so the mark alone completes it.
    rsec->gc_mark = 1;
    return true;
  }
  return mark_section(info, rsec, hook);
}

// ---- Virtual tables ----

unsigned int log_file_align(kel *obj) {
  return backend_of(obj)->size_info->log_file_align;
}

struct walk_state {
  kel_link_info *info;
  // A traversal callback that returns false only ends the walk. This flag is what
  // kel_elf_gc_sections looks at afterwards to learn that the relocations could not be read.
  bool failed;
};

// Links the parents' used slots into each entry's map, parents first.
bool propagate_vtable(kel_link_hash_entry *entry, void *data) {
  kel_elf_link_hash_entry *h = elf_entry(entry);
  const unsigned int log_align =
      log_file_align(static_cast<walk_state *>(data)->info->output);
  // The chain up to the first entry that needs no work.  A chain that
  // comes back to itself (a damaged input) is cut at the bound.
  constexpr size_t max_depth = 4096;
  // The first 64 links are held on the stack and only longer chains use the heap; link 64 is
  // long_chain.items[0].
  kel_elf_link_hash_entry *chain[64];
  heap_list<kel_elf_link_hash_entry *> long_chain;
  size_t depth = 0;
  for (kel_elf_link_hash_entry *e = h; depth < max_depth;) {
    kel_elf_vtable_info *vt = e->vtable;
    // The chain ends at an entry without a recorded parent or at a root table, since neither has
    // anything to take over.
    if (vt == nullptr || vt->parent == nullptr ||
        vt->parent == KEL_ELF_VTABLE_NO_PARENT)
      break;
    // The flag word before slot 0 tells that this entry has already taken over its parent's slots,
    // perhaps as an ancestor of an entry visited earlier. Going further up would only repeat that
    // work.
    if (vt->used != nullptr && vt->used[-1] != 0) break;
    if (depth < 64)
      chain[depth] = e;
    else if (!long_chain.push(e))
      return false;
    ++depth;
    e = vt->parent;
  }
  // The chain was collected from the child upwards and is worked off from the far end. With C
  // derived from B and B from A, B takes A's slots first, so that C gets the slots of both from B
  // alone.
  for (size_t i = depth; i-- > 0;) {
    kel_elf_link_hash_entry *e = i < 64 ? chain[i] : long_chain.items[i - 64];
    kel_elf_vtable_info *vt = e->vtable;
    kel_elf_vtable_info *pvt = vt->parent->vtable;
    if (pvt == nullptr) continue;
    if (vt->used == nullptr) {
      // An entry with no recorded slots of its own shares its parent's map instead of copying it.
      // A write to either map is then seen through both; the comparison below recognises such an
      // entry on a later visit.
      vt->used = pvt->used;
      vt->size = pvt->size;
      continue;
    }
    if (vt->used == pvt->used) continue;
    vt->used[-1] = 1;
    if (pvt->used == nullptr) continue;
    const unsigned int shift = log_align;
    // Slots beyond the child's own table do not exist in it.
    const kel_vma n = (pvt->size < vt->size ? pvt->size : vt->size) >> shift;
    for (kel_vma k = 0; k < n; ++k)
      if (pvt->used[k] != 0) vt->used[k] = 1;
  }
  return true;
}

// Zeroes the relocations of a vtable's unused slots.
bool smash_vtable_relocs(kel_link_hash_entry *entry, void *data) {
  auto *state = static_cast<walk_state *>(data);
  kel_elf_link_hash_entry *h = elf_entry(entry);
  if (h->root.type == kel_link_hash_warning) h = elf_entry(h->root.u.i.link);
  // Without a recorded parent nothing says that the symbol is a complete vtable, so its
  // relocations stay. A root table passes this test, because its parent is the non-null
  // KEL_ELF_VTABLE_NO_PARENT.
  if (h == nullptr || h->vtable == nullptr || h->vtable->parent == nullptr)
    return true;
  if (!is_defined(h)) {
    KEL_ASSERT(false);
    return true;
  }
  kel_section *sec = h->root.u.def.section;
  if (sec == nullptr || sec->owner == nullptr || !is_elf_object(sec->owner) ||
      esd(sec) == nullptr || sec->reloc_count == 0)
    return true;
  kel *obj = sec->owner;
  // The last argument asks for the relocations to be kept in memory. They are edited in place and
  // the marking that follows must read the edited records, so they are not freed here either.
  elf_rela *rels = _kel_elf_link_read_relocs(obj, sec, nullptr, nullptr, true);
  if (rels == nullptr) {
    state->failed = true;
    return false;
  }
  const unsigned int shift = log_file_align(obj);
  const kel_vma start = h->root.u.def.value;
  const kel_vma end = start + h->size;
  // One external record may expand to several internal ones, and the loop runs over the internal
  // ones. The product is formed in 64 bits so that it cannot wrap.
  const uint64_t count =
      uint64_t{sec->reloc_count} * backend_of(obj)->size_info->int_rels_per_ext_rel;
  const kel_elf_vtable_info *vt = h->vtable;
  for (uint64_t i = 0; i < count; ++i) {
    elf_rela *rel = &rels[i];
    if (rel->r_offset < start || rel->r_offset >= end) continue;
    const kel_vma off = rel->r_offset - start;
    // An entry at offset 24 with a shift of 3 is slot 3. An offset beyond the map counts as
    // unused, as does every slot when there is no map at all.
    if (vt->used != nullptr && off < vt->size && vt->used[off >> shift] != 0)
      continue;
    // A zero r_info names symbol 0, which reloc_target takes as no reference. A function reachable
    // only through this slot is therefore no longer kept by the table.
    rel->r_offset = 0;
    rel->r_info = 0;
    rel->r_addend = 0;
  }
  return true;
}

// ---- Sweeping ----

bool common_style_definition(const kel_elf_link_hash_entry *h) {
  // The entry is defined, yet neither a regular nor a dynamic object is recorded as its definer.
  // Both the sweep and the search for dynamic roots treat it like a regular definition.
  return is_defined(h) && !h->defined_regular && !h->defined_dynamic;
}

bool sweep_symbol(kel_link_hash_entry *entry, void *data) {
  auto *state = static_cast<walk_state *>(data);
  kel_elf_link_hash_entry *h = elf_entry(entry);
  if (h->gc_mark) return true;
  // An unmarked undefined symbol is hidden. An unmarked defined one stays only when its definition
  // counts as regular and its section was kept, so a symbol that just a shared object defines is
  // hidden if nothing kept refers to it.
  bool hide = is_undefined(h);
  if (is_defined(h)) {
    kel_section *sec = h->root.u.def.section;
    hide = !((h->defined_regular || common_style_definition(h)) &&
             sec != nullptr && sec->gc_mark);
  }
  if (!hide) return true;
  const kel_elf_backend_data *bed = backend_of(state->info->output);
  hide_symbol(bed, state->info, h, true);
  // With these flags cleared, code that reads them later no longer takes the symbol for one that a
  // regular object defines or uses.
  h->defined_regular = 0;
  h->referenced_regular = 0;
  h->referenced_regular_nonweak = 0;
  return true;
}

bool strips_debugging(const kel_link_info *info) {
  return info->strip == KEL_LINK_STRIP_DEBUGGER ||
         info->strip == KEL_LINK_STRIP_ALL;
}

// Whether the relocations of OBJ can be followed by the output's back end.
bool collectable_input(kel *obj, kel *out_obj) {
  // Both the search for roots and the section sweep depend on this one test. If they differed, an
  // input whose relocations were not followed could lose sections that are in use.
  if (!is_elf_object(obj) || is_dynamic_object(obj)) return false;
  const kel_elf_backend_data *obed = backend_of(out_obj);
  auto compatible = obed->relocs_compatible != nullptr
                        ? obed->relocs_compatible
                        : _kel_elf_default_relocs_compatible;
  return compatible(obj->target, out_obj->target);
}

void report_removed(kel_link_info *info, kel_section *sec) {
  if (info->callbacks != nullptr && info->callbacks->einfo != nullptr)
    info->callbacks->einfo(_("Removing unused section '%s' in file '%B'\n"),
                           sec->name, sec->owner);
  else
    _kel_report("Removing unused section '%s' in file '%B'",
                kel_diag_object(sec->owner), sec->name);
}

bool sweep_sections(kel_link_info *info) {
  kel *out_obj = info->output;
  const kel_elf_backend_data *bed = backend_of(out_obj);
  for (kel *obj = info->inputs; obj != nullptr; obj = obj->link.next_input) {
    if (!collectable_input(obj, out_obj)) continue;
    for (kel_section *o = obj->first_section; o != nullptr; o = o->next) {
      kel_elf_section_data *d = esd(o);
      // No relocation leads to the group section itself, so it takes over the mark of its first
      // member. Marking one member marks the entire ring, so that member speaks for the group.
      if ((o->flags & KEL_SEC_GROUP) != 0 && d != nullptr &&
          d->next_in_group != nullptr)
        o->gc_mark = d->next_in_group->gc_mark;
      // A section excluded before the collection is passed over, so it is neither reported as
      // removed nor shown to the back end.
      if (o->gc_mark || (o->flags & KEL_SEC_EXCLUDE) != 0) continue;
      o->flags |= KEL_SEC_EXCLUDE;
      if (info->print_removed_sections && o->size != 0)
        report_removed(info, o);
      // The back end is shown the relocations of a dropped section so that it can adjust what it
      // keeps for them. Sections placed in the absolute section and debugging sections that are
      // stripped anyway are left out.
      if (bed->gc_sweep_hook != nullptr && (o->flags & KEL_SEC_RELOC) != 0 &&
          o->reloc_count != 0 && d != nullptr &&
          !(o->output_section != nullptr &&
            kel_is_abs_section(o->output_section)) &&
          !((o->flags & KEL_SEC_DEBUGGING) != 0 && strips_debugging(info))) {
        elf_rela *rels = _kel_elf_link_read_relocs(obj, o, nullptr, nullptr,
                                                   info->keep_memory);
        if (rels == nullptr) return false;
        const bool ok = bed->gc_sweep_hook(obj, info, o, rels);
        // The records belong to the section when they are the cached ones; otherwise they were
        // read for this call and are freed here, also when the hook failed.
        if (rels != d->cached_relocs) free(rels);
        if (!ok) return false;
      }
    }
  }
  return true;
}

// No entry has the value 0, because kel_elf_lookup_section_flags uses 0 for a name that was not
// found.
constexpr struct {
  const char *name;
  uint32_t value;
} elf_flag_names[] = {
    {"SHF_WRITE", 0x1},
    {"SHF_ALLOC", 0x2},
    {"SHF_EXECINSTR", 0x4},
    {"SHF_MERGE", 0x10},
    {"SHF_STRINGS", 0x20},
    {"SHF_INFO_LINK", 0x40},
    {"SHF_LINK_ORDER", 0x80},
    {"SHF_OS_NONCONFORMING", 0x100},
    {"SHF_GROUP", 0x200},
    {"SHF_TLS", 0x400},
    {"SHF_MASKOS", 0x0ff00000},
    {"SHF_EXCLUDE", 0x80000000},
};

// A section that is not output: discarded, or excluded (by collection)
// before the client placed it.
bool gone(const kel_section *sec) {
  return discarded_section(sec) ||
         (!kel_is_abs_section(sec) && (sec->flags & KEL_SEC_EXCLUDE) != 0);
}

bool ends_with(const char *s, size_t slen, const char *tail, size_t tlen) {
  // The comparison of lengths is strict, so a name is not its own tail, and it also keeps the
  // start of the compared bytes inside the string.
  return slen > tlen && std::memcmp(s + slen - tlen, tail, tlen) == 0;
}

}  // namespace

namespace kel_elf_link {

kel_elf_gc_mark_hook_fn gc_mark_hook_of(const kel_elf_backend_data *bed) {
  return bed != nullptr && bed->gc_mark_hook != nullptr ? bed->gc_mark_hook
                                                        : _kel_elf_gc_mark_hook;
}

elf_sym *kept_local_symbols(kel *obj, kel_link_info *info, uint64_t *count) {
  *count = 0;
  // Null tells the caller to read the symbols itself. A non-null result belongs to the object and
  // must not be freed by the caller.
  if (obj->target->flavour != kel_flavour_elf || obj->format_data == nullptr)
    return nullptr;
  kel_elf_object_data *tdata = kel_elf_tdata(obj);
  elf_shdr *symtab_hdr = &tdata->symtab_header;
  uint64_t n = symbol_count(obj);
  // Every symbol of a table whose locals are not all first.
  if (!tdata->bad_symtab && symtab_hdr->sh_info < n) n = symtab_hdr->sh_info;
  if (symtab_hdr->contents != nullptr) {
    *count = n;
    return reinterpret_cast<elf_sym *>(symtab_hdr->contents);
  }
  // While a collection runs, symbols come from its cache, so nothing new is attached to the
  // objects here.
  if (!info->keep_memory || n == 0 || active_sym_cache != nullptr)
    return nullptr;
  // A table that cannot be read here is read symbol by symbol by the
  // caller, which reports it then.
  const kel_error before = kel_get_error();
  // Allocated on the object, because the array is published in the symbol table header and has to
  // live as long as that header does.
  auto *buf = static_cast<elf_sym *>(kel_alloc2(obj, n, sizeof(elf_sym)));
  if (buf != nullptr &&
      kel_elf_get_elf_syms(obj, symtab_hdr, n, 0, buf, nullptr, nullptr) ==
          nullptr) {
    kel_release(obj, buf);
    buf = nullptr;
  }
  if (buf == nullptr) {
    // Puts back the earlier error, so that a null result from this optional step does not look
    // like a new failure.
    kel_set_error(before);
    return nullptr;
  }
  // From here on, this function and init_reloc_cookie both find the table at their first check and
  // do not read it again.
  symtab_hdr->contents = reinterpret_cast<uint8_t *>(buf);
  *count = n;
  return buf;
}

bool init_reloc_cookie(kel_elf_reloc_cookie *cookie, kel_link_info *info,
                       kel *obj) {
  kel_elf_object_data *tdata = kel_elf_tdata(obj);
  elf_shdr *symtab_hdr = &tdata->symtab_header;
  const kel_elf_backend_data *bed = backend_of(obj);
  // The zeroed relocation pointers make a cookie with symbols but no relocations usable:
  // kel_elf_reloc_symbol_deleted_p answers false for it.
  std::memset(cookie, 0, sizeof *cookie);
  cookie->obj = obj;
  cookie->sym_hashes = tdata->link_sym_hashes;
  cookie->bad_symtab = tdata->bad_symtab;
  // Locals and globals are mixed in such a table, so both ranges start at 0 and cover all of it.
  // The binding of each symbol then decides which kind it is.
  if (cookie->bad_symtab) {
    cookie->local_count = static_cast<unsigned long>(symbol_count(obj));
    cookie->first_global = 0;
  } else {
    // In a regular ELF table sh_info is the index of the first symbol that is not local. With
    // sh_info 10, symbols 0 to 9 are local and symbol 10 is sym_hashes[0].
    cookie->local_count = symtab_hdr->sh_info;
    cookie->first_global = symtab_hdr->sh_info;
    // A header claiming more locals than the table holds.
    if (cookie->local_count > symbol_count(obj))
      cookie->local_count = static_cast<unsigned long>(symbol_count(obj));
  }
  // The symbol index sits above the relocation type in r_info: a 64-bit value of 0x500000001
  // shifted by 32 gives symbol 5, and a 32-bit value of 0x501 shifted by 8 gives 5 too.
  cookie->r_sym_shift = bed->size_info->elfclass == ELFCLASS64 ? 32 : 8;
  // The symbols are looked for in the object first, then in the running collection's cache, and
  // read from the input last.
  cookie->local_syms = reinterpret_cast<elf_sym *>(symtab_hdr->contents);
  if (cookie->local_syms == nullptr && active_sym_cache != nullptr)
    cookie->local_syms = active_sym_cache->find(obj);
  if (cookie->local_syms == nullptr && cookie->local_count != 0) {
    elf_sym *buf = nullptr;
    // With keep_memory the array is allocated on the object, since the header will point at it
    // after this cookie is gone. Otherwise the reader supplies a heap block, which the cache or
    // the cookie frees.
    if (info->keep_memory) {
      buf = static_cast<elf_sym *>(
          kel_alloc(obj, uint64_t{cookie->local_count} * sizeof(elf_sym)));
      if (buf == nullptr) goto fail;
    }
    cookie->local_syms = kel_elf_get_elf_syms(obj, symtab_hdr,
                                              cookie->local_count, 0, buf,
                                              nullptr, nullptr);
    if (cookie->local_syms == nullptr) goto fail;
    if (info->keep_memory)
      symtab_hdr->contents = reinterpret_cast<uint8_t *>(cookie->local_syms);
    else if (active_sym_cache != nullptr &&
             !active_sym_cache->objects.push({obj, cookie->local_syms})) {
      // The cache did not take the array, so it is released here. A caller whose init failed has
      // no symbols to release.
      free(cookie->local_syms);
      cookie->local_syms = nullptr;
      goto fail;
    }
  }
  return true;
fail:
  if (info->callbacks != nullptr && info->callbacks->einfo != nullptr)
    info->callbacks->einfo(_("%P%X: can not read symbols: %E\n"));
  return false;
}

void fini_reloc_cookie(kel_elf_reloc_cookie *cookie, kel *obj) {
  elf_shdr *symtab_hdr = &kel_elf_tdata(obj)->symtab_header;
  // Symbols held by the object or by the cache are only borrowed and are left alone; just a
  // private copy is freed. The pointer is cleared afterwards, so a second call frees nothing.
  if (cookie->local_syms != nullptr &&
      reinterpret_cast<uint8_t *>(cookie->local_syms) != symtab_hdr->contents &&
      (active_sym_cache == nullptr ||
       active_sym_cache->find(obj) != cookie->local_syms))
    free(cookie->local_syms);
  cookie->local_syms = nullptr;
}

bool init_reloc_cookie_rels(kel_elf_reloc_cookie *cookie, kel_link_info *info,
                            kel *obj, kel_section *sec) {
  // A section without relocations gives an empty range and success, so that a null first_rel below
  // can mean only a failed read.
  if (sec->reloc_count == 0) {
    cookie->first_rel = nullptr;
    cookie->rel_end = nullptr;
  } else {
    cookie->first_rel = _kel_elf_link_read_relocs(obj, sec, nullptr, nullptr,
                                                  info->keep_memory);
    if (cookie->first_rel == nullptr) return false;
    // The end is counted in internal records, which can be several for each external one; counting
    // reloc_count alone would stop too early on such back ends.
    cookie->rel_end =
        cookie->first_rel +
        uint64_t{sec->reloc_count} * backend_of(obj)->size_info->int_rels_per_ext_rel;
  }
  cookie->rel = cookie->first_rel;
  return true;
}

void fini_reloc_cookie_rels(kel_elf_reloc_cookie *cookie, kel_section *sec) {
  // Records cached in the section belong to it and stay; others were read for this cookie and are
  // freed.
  if (cookie->first_rel != nullptr && esd(sec) != nullptr &&
      cookie->first_rel != esd(sec)->cached_relocs)
    free(cookie->first_rel);
  cookie->first_rel = cookie->rel = cookie->rel_end = nullptr;
}

bool init_reloc_cookie_for_section(kel_elf_reloc_cookie *cookie,
                                   kel_link_info *info, kel_section *sec) {
  if (!init_reloc_cookie(cookie, info, sec->owner)) return false;
  if (!init_reloc_cookie_rels(cookie, info, sec->owner, sec)) {
    // The symbols are released when the relocations cannot be read, so a false result leaves the
    // caller nothing to clean up.
    fini_reloc_cookie(cookie, sec->owner);
    return false;
  }
  return true;
}

void fini_reloc_cookie_for_section(kel_elf_reloc_cookie *cookie,
                                   kel_section *sec) {
  fini_reloc_cookie_rels(cookie, sec);
  fini_reloc_cookie(cookie, sec->owner);
}

}  // namespace kel_elf_link

extern "C" {

KEL_API kel_section *_kel_elf_gc_mark_hook(kel_section *sec, kel_link_info *,
                                           elf_rela *,
                                           kel_elf_link_hash_entry *h,
                                           elf_sym *sym) {
  if (h != nullptr) {
    switch (h->root.type) {
      case kel_link_hash_defined:
      case kel_link_hash_defweak:
        return h->root.u.def.section;
      case kel_link_hash_common:
        return h->root.u.c.common_info != nullptr
                   ? h->root.u.c.common_info->section
                   : nullptr;
      // An undefined symbol, or one in any other state, has no section to keep.
      default:
        return nullptr;
    }
  }
  if (sym == nullptr) return nullptr;
  // A local symbol has no hash entry, so its section is looked up by its index in the object that
  // holds the relocation.
  return kel_section_from_elf_index(sec->owner, sym->st_shndx);
}

KEL_API bool _kel_elf_gc_mark(kel_link_info *info, kel_section *sec,
                              kel_elf_gc_mark_hook_fn hook) {
  // The mark is not tested here: a section that is already marked is followed again, so callers
  // check gc_mark first to avoid that.
  return mark_section(info, sec, hook);
}

KEL_API kel_section *_kel_elf_gc_mark_rsec(kel_link_info *info,
                                           kel_section *sec,
                                           kel_elf_gc_mark_hook_fn hook,
                                           kel_elf_reloc_cookie *cookie,
                                           bool *start_stop) {
  bool from_start_stop = false;
  kel_section *rsec = reloc_target(info, sec, hook, cookie,
                                   start_stop != nullptr, &from_start_stop);
  // The flag is written only for a start or stop name, so the caller has to set it beforehand. It
  // becomes true when the section is still unmarked, meaning that the caller has the other
  // sections of that name to mark as well.
  if (from_start_stop) *start_stop = !rsec->gc_mark;
  return rsec;
}

KEL_API bool _kel_elf_gc_mark_reloc(kel_link_info *info, kel_section *sec,
                                    kel_elf_gc_mark_hook_fn hook,
                                    kel_elf_reloc_cookie *cookie) {
  bool from_start_stop = false;
  kel_section *rsec =
      reloc_target(info, sec, hook, cookie, true, &from_start_stop);
  // No section to keep is a normal outcome, as for an undefined symbol, and so counts as success.
  if (rsec == nullptr) return true;
  if (!from_start_stop) return mark_target(info, rsec, hook);
  // Every section of the name is kept, once per name and marking, however
  // the first of them came to be marked.
  if (active_marking != nullptr) {
    // Without this list, each further relocation against the same name would walk all of its
    // sections again. Their marks alone do not tell, since one of them may have been reached
    // through an ordinary symbol.
    heap_list<kel_section *> &done = active_marking->start_stop_done;
    for (size_t i = 0; i < done.count; ++i)
      if (done.items[i] == rsec) return true;
    if (!done.push(rsec)) return false;
  }
  for (kel_section *s = rsec; s != nullptr;
       s = kel_get_next_section_by_name(s->owner, s))
    if (!mark_target(info, s, hook)) return false;
  return true;
}

KEL_API kel_section *_kel_elf_is_start_stop(kel_link_info *info,
                                            kel_elf_link_hash_entry *h) {
  // If the link defines the name itself, it is an ordinary symbol and has no special meaning.
  if (!is_undefined(h)) return nullptr;
  // The answer is remembered even when it is null, so the inputs are searched once for each
  // symbol.
  if (h->start_stop_known) return h->start_stop_section;
  const char *name = h->root.root.string;
  const char *rest = nullptr;
  // A name must go on after the prefix: "__start_foo" leads to section "foo", while "__start_"
  // alone leads to none.
  if (name != nullptr && std::strncmp(name, "__start_", 8) == 0 &&
      name[8] != '\0')
    rest = name + 8;
  else if (name != nullptr && std::strncmp(name, "__stop_", 7) == 0 &&
           name[7] != '\0')
    rest = name + 7;
  kel_section *found = nullptr;
  if (rest != nullptr)
    for (kel *obj = info->inputs; obj != nullptr && found == nullptr;
         obj = obj->link.next_input)
      found = kel_get_section_by_name(obj, rest);
  h->start_stop_section = found;
  h->start_stop_known = 1;
  return found;
}

KEL_API void _kel_elf_gc_keep(kel_link_info *info) {
  // This only sets KEEP flags, which the search for roots reads later, so it has to run before
  // that. A name that is not defined, or is defined as absolute, has no section to keep and is
  // passed over.
  for (kel_sym_chain *sym = info->gc_keep_symbols; sym != nullptr;
       sym = sym->next) {
    kel_link_hash_entry *h =
        kel_link_hash_lookup(info->link_hash, sym->name, false, false, false);
    if (h != nullptr &&
        (h->type == kel_link_hash_defined ||
         h->type == kel_link_hash_defweak) &&
        h->u.def.section != nullptr && !kel_is_abs_section(h->u.def.section))
      h->u.def.section->flags |= KEL_SEC_KEEP;
  }
}

KEL_API bool kel_elf_gc_mark_dynamic_ref_symbol(kel_elf_link_hash_entry *h,
                                                void *data) {
  auto *info = static_cast<kel_link_info *>(data);
  if (!is_defined(h)) return true;
  kel_section *sec = h->root.u.def.section;
  if (sec == nullptr) return true;
  // A reference from a shared object is enough by itself; the tests below are for symbols that
  // might be used only at run time.
  bool keep = h->referenced_dynamic;
  if (!keep) {
    const unsigned int vis = KEL_ELF_VISIBILITY(h->st_other);
    const bool regular = h->defined_regular || common_style_definition(h);
    // An output that is not an executable exports its symbols by default. An executable does so
    // only when asked to export all, or when the symbol is forced dynamic and its name matches the
    // dynamic list.
    const bool exported =
        !executable_output(info) || info->export_all_dynamic ||
        (h->forced_dynamic && info->dynamic_list != nullptr &&
         info->dynamic_list->match != nullptr &&
         info->dynamic_list->match(&info->dynamic_list->head, nullptr,
                                   h->root.root.string) != nullptr);
    const bool versioned = h->version_kind == KEL_ELF_VERSIONED ||
                           h->version_kind == KEL_ELF_VERSIONED_HIDDEN;
    // A symbol that carries a version is not checked against the version script; any other is kept
    // only if the script does not make it local.
    keep = regular && vis != STV_INTERNAL && vis != STV_HIDDEN && exported &&
           (versioned ||
            !kel_hide_sym_by_version(info->version_script, h->root.root.string));
  }
  if (keep) sec->flags |= KEL_SEC_KEEP;
  return true;
}

KEL_API bool _kel_elf_gc_mark_extra_sections(kel_link_info *info,
                                             kel_elf_gc_mark_hook_fn) {
  // A section with none of these flags is not loaded and has no relocations, so it can be kept
  // without keeping anything else.
  constexpr uint32_t loaded = KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_RELOC;
  for (kel *obj = info->inputs; obj != nullptr; obj = obj->link.next_input) {
    if (!is_elf_object(obj)) continue;
    bool some_kept = false;
    bool fragmented_lines = false;
    for (kel_section *s = obj->first_section; s != nullptr; s = s->next) {
      // Sections made by the linker are kept but do not count as a sign that the input is used.
      // Otherwise an input with nothing else kept would hold on to its debugging sections.
      if ((s->flags & KEL_SEC_LINKER_CREATED) != 0)
        s->gc_mark = 1;
      else if (s->gc_mark)
        some_kept = true;
      if ((s->flags & KEL_SEC_DEBUGGING) != 0 &&
          std::strncmp(s->name, ".debug_line.", 12) == 0)
        fragmented_lines = true;
    }
    // When nothing of an input survived, there is no code for its debugging sections to describe,
    // and they are left to the sweep.
    if (!some_kept) continue;
    for (kel_section *s = obj->first_section; s != nullptr; s = s->next) {
      kel_elf_section_data *d = esd(s);
      if (d == nullptr) continue;
      if ((s->flags & KEL_SEC_GROUP) != 0) {
        kel_section *first = d->next_in_group;
        if (first == nullptr) continue;
        bool all_debug = true;
        bool some_loaded = false;
        uint32_t n = 0;
        kel_section *m = first;
        // The counter ends the walk after as many steps as the object has sections, in case a
        // damaged ring never comes back to its first member.
        do {
          if ((m->flags & KEL_SEC_DEBUGGING) == 0) all_debug = false;
          if ((m->flags & loaded) != 0) some_loaded = true;
          m = esd(m) != nullptr ? esd(m)->next_in_group : nullptr;
        } while (m != nullptr && m != first && ++n < obj->section_count);
        // A group is kept here only as a whole, when it holds nothing but debugging sections or
        // nothing loaded. A group with loaded code stays as the relocations left it.
        if (all_debug || !some_loaded) {
          m = first;
          n = 0;
          do {
            m->gc_mark = 1;
            m = esd(m) != nullptr ? esd(m)->next_in_group : nullptr;
          } while (m != nullptr && m != first && ++n < obj->section_count);
        }
      } else if (d->next_in_group == nullptr &&
                 ((s->flags & KEL_SEC_DEBUGGING) != 0 ||
                  (s->flags & loaded) == 0)) {
        // Only the mark is set and the relocations are not followed. Debugging sections refer to
        // all functions they describe, so following them would keep unused code.
        s->gc_mark = 1;
      }
    }
    if (!fragmented_lines) continue;
    for (kel_section *code = obj->first_section; code != nullptr;
         code = code->next) {
      // Line tables split by function go with their code. If ".text.foo" was not kept,
      // ".debug_line.text.foo" ends with that name and loses the mark it has just been given.
      if ((code->flags & KEL_SEC_CODE) == 0 || code->gc_mark) continue;
      const size_t clen = std::strlen(code->name);
      for (kel_section *dbg = obj->first_section; dbg != nullptr;
           dbg = dbg->next)
        if ((dbg->flags & KEL_SEC_DEBUGGING) != 0 && dbg->gc_mark &&
            ends_with(dbg->name, std::strlen(dbg->name), code->name, clen))
          dbg->gc_mark = 0;
    }
  }
  return true;
}

KEL_API bool kel_elf_gc_sections(kel *out_obj, kel_link_info *info) {
  const kel_elf_backend_data *bed = backend_of(out_obj);
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (!bed->supports_gc_sections || htab == nullptr) {
    _kel_report("Warning: gc-sections option ignored");
    // A back end without support is no failure: the link goes on with all sections.
    return true;
  }
  if (bed->gc_keep != nullptr)
    bed->gc_keep(info);
  else
    _kel_elf_gc_keep(info);
  sym_cache cache;
  // The pointer is cleared on each way out of the function. This object is declared after the
  // cache and is therefore destroyed first, so the pointer does not outlast the arrays.
  struct cache_scope {
    explicit cache_scope(sym_cache *c) { active_sym_cache = c; }
    ~cache_scope() { active_sym_cache = nullptr; }
  } scope(&cache);

  if (info->eh_frame_hdr_kind != 2) {
    for (kel *obj = info->inputs; obj != nullptr; obj = obj->link.next_input) {
      if (!is_elf_object(obj)) continue;
      for (kel_section *sec = kel_get_section_by_name(obj, ".eh_frame");
           sec != nullptr; sec = kel_get_next_section_by_name(nullptr, sec)) {
        kel_elf_reloc_cookie cookie;
        if (!init_reloc_cookie_for_section(&cookie, info, sec)) break;
        // Parsing has to come before marking, because it is what ties the FDEs to the sections
        // they describe, and follow_section uses those lists.
        _kel_elf_parse_eh_frame(obj, info, sec, &cookie);
        if (esd(sec) != nullptr && esd(sec)->section_info != nullptr &&
            sec->info_kind == 3 &&
            (sec->flags & KEL_SEC_LINKER_CREATED) == 0)
          kel_elf_tdata(obj)->eh_frame_section = sec;
        fini_reloc_cookie_for_section(&cookie, sec);
      }
    }
  }

  walk_state state{info, false};
  // The slots must be merged over the whole table before any relocation is cleared. A call through
  // a parent class marks a slot only in the parent, and the child's function in that slot would be
  // lost otherwise.
  kel_link_hash_traverse(info->link_hash, propagate_vtable, &state);
  if (state.failed) return false;
  kel_link_hash_traverse(info->link_hash, smash_vtable_relocs, &state);
  if (state.failed) return false;

  // Without dynamic sections no symbol can be used from outside the output, so there are no roots
  // of this kind.
  if (htab->dynamic_sections_created) {
    auto mark_ref = bed->gc_mark_dynamic_ref != nullptr
                        ? bed->gc_mark_dynamic_ref
                        : kel_elf_gc_mark_dynamic_ref_symbol;
    struct ref_state {
      decltype(mark_ref) fn;
      kel_link_info *info;
    } rs{mark_ref, info};
    kel_link_hash_traverse(
        info->link_hash,
        [](kel_link_hash_entry *h, void *data) {
          auto *r = static_cast<ref_state *>(data);
          return r->fn(elf_entry(h), r->info);
        },
        &rs);
  }

  kel_elf_gc_mark_hook_fn hook = gc_mark_hook_of(bed);
  for (kel *obj = info->inputs; obj != nullptr; obj = obj->link.next_input) {
    if (!collectable_input(obj, out_obj)) continue;
    for (kel_section *o = obj->first_section; o != nullptr; o = o->next) {
      if (o->gc_mark || (o->flags & KEL_SEC_EXCLUDE) != 0) continue;
      kel_elf_section_data *d = esd(o);
      if (d == nullptr) continue;
      // The roots are the sections flagged KEEP and the notes outside any group. A note inside a
      // group shares the fate of its group instead.
      if ((o->flags & KEL_SEC_KEEP) != 0 ||
          (d->this_hdr.sh_type == SHT_NOTE && d->next_in_group == nullptr))
        if (!_kel_elf_gc_mark(info, o, hook)) return false;
    }
  }

  // This comes after all roots were followed, as it decides by which inputs still have a marked
  // section.
  if (bed->gc_mark_extra_sections != nullptr) {
    if (!bed->gc_mark_extra_sections(info, hook)) return false;
  } else if (!_kel_elf_gc_mark_extra_sections(info, hook)) {
    return false;
  }

  // Group sections get their final marks here, and sweep_symbol then compares symbols with the
  // marks, so the sections go first.
  if (!sweep_sections(info)) return false;
  kel_link_hash_traverse(info->link_hash, sweep_symbol, &state);
  uint64_t section_symbols = 0;
  // Hidden symbols leave gaps in the dynamic symbol numbers, so they are assigned anew. The count
  // of section symbols is not needed here.
  _kel_elf_link_renumber_dynsyms(out_obj, info, &section_symbols);
  return true;
}

KEL_API bool kel_elf_gc_record_vtinherit(kel *obj, kel_section *sec,
                                         kel_elf_link_hash_entry *h,
                                         kel_vma offset) {
  kel_elf_object_data *tdata = kel_elf_tdata(obj);
  const uint64_t count = symbol_count(obj);
  const uint64_t first = tdata->bad_symtab ? 0 : tdata->symtab_header.sh_info;
  kel_elf_link_hash_entry *child = nullptr;
  // The relocation gives only a place, so the child table is found as the symbol defined exactly
  // at that section and offset. Hash entry 0 belongs to symbol number first, hence the bound on
  // first + i.
  if (tdata->link_sym_hashes != nullptr)
    for (uint64_t i = 0; first + i < count; ++i) {
      kel_elf_link_hash_entry *e = tdata->link_sym_hashes[i];
      if (e != nullptr && is_defined(e) && e->root.u.def.section == sec &&
          e->root.u.def.value == offset) {
        child = e;
        break;
      }
    }
  if (child == nullptr) {
    _kel_report_untranslated("%B: %A+%lu: No symbol found for INHERIT",
                             kel_diag_object(obj), kel_diag_section(sec),
                             static_cast<unsigned long>(offset));
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  if (child->vtable == nullptr) {
    child->vtable =
        static_cast<kel_elf_vtable_info *>(kel_zalloc(obj, sizeof(kel_elf_vtable_info)));
    if (child->vtable == nullptr) return false;
  }
  // A null parent means a root class and is stored as a special value. A plain null is kept for
  // tables without any such record, whose relocations smash_vtable_relocs must leave alone.
  child->vtable->parent = h != nullptr ? h : KEL_ELF_VTABLE_NO_PARENT;
  return true;
}

KEL_API bool kel_elf_gc_record_vtentry(kel *obj, kel_section *sec,
                                       kel_elf_link_hash_entry *h,
                                       kel_vma addend) {
  if (h == nullptr) return false;
  const unsigned int log_align = log_file_align(obj);
  const kel_vma slot = kel_vma{1} << log_align;
  if (h->vtable == nullptr) {
    h->vtable =
        static_cast<kel_elf_vtable_info *>(kel_zalloc(obj, sizeof(kel_elf_vtable_info)));
    if (h->vtable == nullptr) return false;
  }
  kel_elf_vtable_info *vt = h->vtable;
  // The map is sized by the table it describes: an entry offset beyond a
  // defined table's size, or beyond 4 GiB, is refused.
  if (addend >= (kel_vma{1} << 32) ||
      (is_defined(h) && h->size != 0 && addend >= h->size)) {
    _kel_report("%B: %A: vtable entry offset %#" PRIx64
                " lies beyond its table",
                kel_diag_object(obj), kel_diag_section(sec),
                static_cast<uint64_t>(addend));
    kel_set_error(kel_error_bad_value);
    return false;
  }
  // The map grows only when the entry lies outside it. For an undefined table with 8-byte slots,
  // an entry at offset 40 gives a size of 48 and so 6 slots.
  if (addend >= vt->size) {
    kel_vma size;
    if (!is_defined(h))
      size = addend + slot;
    else {
      // For a defined table the map is made for its full size at once, so later entries fit. The
      // second test covers a symbol of size 0.
      size = h->size;
      if (addend >= size) size = addend + slot;
    }
    // Rounds up to whole slots: 20 bytes with 8-byte slots become 24.
    size = (size + slot - 1) & ~(slot - 1);
    const kel_vma old_slots = vt->size >> log_align;
    const kel_vma new_slots = size >> log_align;
    // One flag word before slot 0 marks the merged parents.
    auto *block = static_cast<uint32_t *>(
        kel_zalloc(obj, (new_slots + 1) * sizeof(uint32_t)));
    if (block == nullptr) return false;
    // The copy starts one word before slot 0, so the flag word moves along with the old slots. New
    // slots are zero from the allocation.
    if (vt->used != nullptr)
      std::memcpy(block, vt->used - 1, (old_slots + 1) * sizeof(uint32_t));
    // The pointer is set past the flag word, so that used[0] is the first slot and used[-1] the
    // flag. For this reason it must not be passed to a release function as it is.
    vt->used = block + 1;
    vt->size = size;
  }
  vt->used[addend >> log_align] = 1;
  return true;
}

KEL_API bool kel_elf_gc_common_finalize_got_offsets(kel *out_obj,
                                                    kel_link_info *info) {
  KEL_ASSERT(out_obj == info->output);
  if (kel_elf_hash_table(info) == nullptr) return false;
  const kel_elf_backend_data *bed = backend_of(out_obj);
  // If the back end has a separate table for PLT entries, offsets start at 0. If not, the header
  // takes up the start of this table and the entries follow it.
  kel_vma gotoff = bed->create_got_plt ? 0 : bed->got_header_size;
  auto elt_size = [&](kel_elf_link_hash_entry *h, kel *in_obj,
                      unsigned long index) -> kel_vma {
    if (bed->got_elt_size != nullptr)
      return bed->got_elt_size(out_obj, info, h, in_obj, index);
    return bed->size_info->arch_size / 8;
  };
  for (kel *obj = info->inputs; obj != nullptr; obj = obj->link.next_input) {
    if (!is_elf_object(obj)) continue;
    kel_elf_object_data *tdata = kel_elf_tdata(obj);
    // This array holds reference counts on entry and offsets on return. A second run would take
    // the offsets for counts, so it may be run only once for a link.
    int64_t *local_got = tdata->local_got;
    if (local_got == nullptr) continue;
    const uint64_t n =
        tdata->bad_symtab ? symbol_count(obj) : tdata->symtab_header.sh_info;
    for (uint64_t j = 0; j < n; ++j) {
      // With counts 2, 0 and 1, 8-byte entries and a start at 24, the array becomes 24, -1 and 32.
      // Each used symbol gets one entry, however often it is referenced.
      if (local_got[j] > 0) {
        local_got[j] = static_cast<int64_t>(gotoff);
        gotoff += elt_size(nullptr, obj, static_cast<unsigned long>(j));
      } else {
        local_got[j] = -1;
      }
    }
  }
  struct got_state {
    kel_vma *gotoff;
    decltype(elt_size) *size;
  } gs{&gotoff, &elt_size};
  kel_link_hash_traverse(
      info->link_hash,
      [](kel_link_hash_entry *entry, void *data) {
        auto *s = static_cast<got_state *>(data);
        kel_elf_link_hash_entry *h = elf_entry(entry);
        // Global symbols go on from the offset where the local ones ended. An all-ones offset
        // marks a symbol without an entry.
        if (h->got.refcount > 0) {
          h->got.offset = *s->gotoff;
          *s->gotoff += (*s->size)(h, nullptr, 0);
        } else {
          h->got.offset = ~uint64_t{0};
        }
        return true;
      },
      &gs);
  return true;
}

KEL_API bool kel_elf_gc_common_final_link(kel *out_obj, kel_link_info *info) {
  // The final link needs offsets and not counts, so the conversion has to come first.
  if (!kel_elf_gc_common_finalize_got_offsets(out_obj, info)) return false;
  return kel_elf_final_link(out_obj, info);
}

KEL_API bool kel_elf_lookup_section_flags(kel_link_info *info,
                                          kel_flag_info *flag_info,
                                          kel_section *sec) {
  if (flag_info == nullptr) return true;
  // The names are turned into masks on the first call and reused for all later sections.
  if (!flag_info->flags_initialized) {
    const kel_elf_backend_data *bed =
        info->output != nullptr && info->output->target->flavour ==
                                       kel_flavour_elf
            ? backend_of(info->output)
            : nullptr;
    for (kel_flag_info_list *tf = flag_info->flag_list; tf != nullptr;
         tf = tf->next) {
      uint32_t value = 0;
      // The back end is asked first, so it can supply its own names; the general table is used
      // when it answers 0.
      if (bed != nullptr && bed->lookup_section_flags_hook != nullptr)
        value = bed->lookup_section_flags_hook(tf->name);
      if (value == 0)
        for (const auto &f : elf_flag_names)
          if (std::strcmp(f.name, tf->name) == 0) {
            value = f.value;
            break;
          }
      if (value == 0) {
        if (info->callbacks != nullptr && info->callbacks->einfo != nullptr)
          info->callbacks->einfo(_("Unrecognized INPUT_SECTION_FLAG %s\n"),
                                 tf->name);
        // The masks are not marked as ready, so the next section tries again and is refused too.
        return false;
      }
      if (tf->with == 1)
        flag_info->only_with_flags |= value;
      else
        flag_info->not_with_flags |= value;
      tf->valid = true;
    }
    flag_info->flags_initialized = true;
  }
  const kel_elf_section_data *d = esd(sec);
  const uint64_t flags = d != nullptr ? d->this_hdr.sh_flags : 0;
  // All required bits must be set and no forbidden one. With 0x6 required and 0x1 forbidden, flags
  // of 0x6 pass, while 0x2 and 0x7 do not.
  return (flags & flag_info->only_with_flags) == flag_info->only_with_flags &&
         (flags & flag_info->not_with_flags) == 0;
}

KEL_API bool kel_elf_parse_eh_frame_entries(kel *, kel_link_info *info) {
  for (kel *obj = info->inputs; obj != nullptr; obj = obj->link.next_input) {
    if (!is_elf_object(obj)) continue;
    kel_elf_reloc_cookie cookie;
    // The symbols are read once for the object and only the relocations change from section to
    // section.
    if (!init_reloc_cookie(&cookie, info, obj)) return false;
    for (kel_section *sec = obj->first_section; sec != nullptr;
         sec = sec->next) {
      if (std::strncmp(sec->name, ".eh_frame_entry", 15) != 0) continue;
      if (!init_reloc_cookie_rels(&cookie, info, obj, sec)) continue;
      _kel_elf_parse_eh_frame_entry(info, sec, &cookie);
      fini_reloc_cookie_rels(&cookie, sec);
    }
    fini_reloc_cookie(&cookie, obj);
  }
  return true;
}

KEL_API bool kel_elf_reloc_symbol_deleted_p(kel_vma offset, void *data) {
  auto *rcookie = static_cast<kel_elf_reloc_cookie *>(data);
  if (rcookie->first_rel == nullptr) return false;
  // The cursor normally stays where the last query left it, so callers ask with rising offsets.
  // For a mixed symbol table each query starts over and no order is needed.
  if (rcookie->bad_symtab) rcookie->rel = rcookie->first_rel;
  for (; rcookie->rel < rcookie->rel_end; ++rcookie->rel) {
    if (rcookie->rel->r_offset != offset) {
      // With relocations at 0x10 and 0x20, a query for 0x18 stops at 0x20 and answers false. The
      // cursor stays there, so a following query for 0x20 finds its record.
      if (!rcookie->bad_symtab && rcookie->rel->r_offset > offset)
        return false;
      continue;
    }
    const unsigned long r_symndx = static_cast<unsigned long>(
        rcookie->rel->r_info >> rcookie->r_sym_shift);
    // A relocation at this offset that names no symbol counts as one whose symbol is gone.
    if (r_symndx == 0) return true;
    if (r_symndx < rcookie->local_count && rcookie->local_syms != nullptr &&
        ELF_ST_BIND(rcookie->local_syms[r_symndx].st_info) == STB_LOCAL) {
      kel_section *isec = kel_section_from_elf_index(
          rcookie->obj, rcookie->local_syms[r_symndx].st_shndx);
      // The symbol is gone if its section is dropped from the output or another copy was kept in
      // its place.
      return isec != nullptr && (isec->kept_copy != nullptr || gone(isec));
    }
    if (rcookie->sym_hashes == nullptr || r_symndx < rcookie->first_global ||
        r_symndx >= symbol_count(rcookie->obj))
      return false;
    kel_elf_link_hash_entry *h =
        follow_links(rcookie->sym_hashes[r_symndx - rcookie->first_global]);
    if (h == nullptr || !is_defined(h)) return false;
    kel_section *sec = h->root.u.def.section;
    // A definition in another object means that this object's own copy was not the one chosen, so
    // what describes that copy is obsolete as well.
    return sec != nullptr && (sec->owner != rcookie->obj ||
                              sec->kept_copy != nullptr || gone(sec));
  }
  return false;
}

}  // extern "C"
