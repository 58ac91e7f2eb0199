// The symbols of an ELF final link: the one writer every ".symtab" symbol
// passes through (collected in the link hash table's output-symbol buffer
// and written in one piece), and the traversal that writes the global
// symbols: undefined and badly bound symbols reported, the strip rules,
// each symbol's ELF form, the back end's dynamic finishing, the ".dynsym"
// entry, the ".hash" chain and the ".gnu.version" word.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "core/file-range.h"
#include "core/heap.h"
#include "elf-link/final-link.h"

using namespace kel_elf_link;

namespace kel_elf_link {

// What the loaded shared objects define, read once per final link for the
// versioned-definition check: per object and name, whether some definition
// has version index 1 or 2 and whether one is not hidden.
struct versioned_names {
  // One name can be defined several times in an object, once per version, and the flags of all its
  // definitions gather here. A hidden definition at index 2 and a visible one at index 5 leave
  // both flags set, though no single definition has both properties.
  struct mark {
    bool base_or_first = false;
    bool not_hidden = false;
  };
  // The inner keys are views, not copies, so the cache must not be used once the string tables of
  // the objects have been released.
  std::unordered_map<const kel *, std::unordered_map<std::string_view, mark>>
      by_object;
};

versioned_names *new_versioned_names() {
  // The result is null when memory runs out. That needs no special handling, since
  // elf_link_check_versioned_symbol answers false for a null cache.
  return new (std::nothrow) versioned_names;
}

void delete_versioned_names(versioned_names *names) { delete names; }

}  // namespace kel_elf_link

namespace {

// The symbol writer's record.
kel_elf_final_link_info *final_info(void *p) {
  return static_cast<kel_elf_final_link_info *>(p);
}

// Reads the defined global dynamic symbols of OBJ with their version
// words into NAMES.  An object whose version array does not match its
// symbol count contributes nothing.
void read_versioned_names(kel *obj,
                          std::unordered_map<std::string_view,
                                             versioned_names::mark> &names) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  elf_shdr *hdr = &t->dynsymtab_header;
  if (hdr->sh_entsize == 0) return;
  const uint64_t total = hdr->sh_size / hdr->sh_entsize;
  // Normally sh_info is the index of the first symbol that is not local, so the locals can be
  // skipped. With bad_symtab set that order can't be relied on: reading starts at 0 and the
  // binding test in the loop drops the locals.
  const uint64_t first = t->bad_symtab ? 0 : hdr->sh_info;
  if (first >= total) return;
  const elf_shdr *vhdr = &t->versym_header;
  // The version array holds one 16-bit word for each dynamic symbol, locals included. For 100
  // symbols it must be exactly 200 bytes, even if the first 3 are local and not read below. This
  // also keeps the index 2 * (first + i) inside the buffer.
  if (vhdr->sh_size != 2 * total) return;
  kel_heap_ptr<uint8_t> versym(
      static_cast<uint8_t *>(kel_malloc(vhdr->sh_size != 0 ? vhdr->sh_size : 1)));
  // A failed read leaves NAMES empty. The caller has already entered the object in the cache, so
  // the read is not tried again and the object simply never matches.
  if (versym == nullptr ||
      !kel_read_exact_at(obj, vhdr->sh_offset, versym.get(), vhdr->sh_size,
                         kel_error_file_truncated))
    return;
  kel_heap_ptr<elf_sym> syms(kel_elf_get_elf_syms(
      obj, hdr, total - first, first, nullptr, nullptr, nullptr));
  if (syms == nullptr) return;
  for (uint64_t i = 0; i < total - first; ++i) {
    // The symbol array starts at symbol FIRST while the version array starts at symbol 0, so entry
    // i here goes with version word first + i below.
    const elf_sym *s = &syms.get()[i];
    if (ELF_ST_BIND(s->st_info) == STB_LOCAL || s->st_shndx == SHN_UNDEF)
      continue;
    const char *name =
        kel_elf_string_from_elf_section(obj, hdr->sh_link, s->st_name);
    if (name == nullptr) continue;
    elf_versym iver;
    _kel_elf_swap_versym_in(
        obj,
        reinterpret_cast<const Elf_External_Versym *>(versym.get() +
                                                      2 * (first + i)),
        &iver);
    versioned_names::mark &m = names[std::string_view(name)];
    // Bit 15 of the word marks a hidden version and the low 15 bits are the version index. A word
    // of 0x8002 sets only base_or_first, 0x0003 sets only not_hidden, and 0x0001 sets both.
    if ((iver.vs_vers & 0x8000) == 0) m.not_hidden = true;
    const unsigned int index = iver.vs_vers & 0x7fff;
    if (index == 1 || index == 2) m.base_or_first = true;
  }
}

// Whether another loaded shared object defines H's name in its base or
// first version.
bool elf_link_check_versioned_symbol(kel_link_info *info,
                                     kel_elf_link_hash_entry *h,
                                     versioned_names *cache) {
  // True makes elf_link_output_extsym hold back its undefined-symbol report in step 3 and its
  // "referenced by DSO" error in step 4. False, also the answer when there is no cache, lets them
  // go ahead.
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr || cache == nullptr) return false;
  h = follow_links(h);
  kel *def_obj;
  switch (h->root.type) {
    case kel_link_hash_undefined:
    case kel_link_hash_undefweak:
      // An undefined symbol qualifies only if its first reference came from a shared object whose
      // library_class has KEL_ELF_DYN_DT_NEEDED. A first reference from a regular object ends the
      // check with false.
      def_obj = h->root.u.undef.first_ref;
      if (def_obj == nullptr || (def_obj->flags & KEL_FLAG_DYNAMIC) == 0 ||
          kel_elf_tdata(def_obj) == nullptr ||
          (kel_elf_tdata(def_obj)->library_class & KEL_ELF_DYN_DT_NEEDED) == 0)
        return false;
      break;
    case kel_link_hash_defined:
    case kel_link_hash_defweak:
      def_obj = h->root.u.def.section->owner;
      break;
    case kel_link_hash_common:
      def_obj = h->root.u.c.common_info->section->owner;
      break;
    default:
      return false;
  }
  for (kel_elf_loaded_list *l = htab->loaded; l != nullptr; l = l->next) {
    kel *obj = l->obj;
    // The object that defines or first referenced the symbol is passed over, so that only a
    // different object can give the answer. Objects without a version section have nothing to
    // test.
    if (obj == def_obj || (obj->flags & KEL_FLAG_DYNAMIC) == 0 ||
        obj->format_data == nullptr || kel_elf_tdata(obj)->versym_index == 0)
      continue;
    auto it = cache->by_object.find(obj);
    if (it == cache->by_object.end()) {
      // The entry is made before the object is read, so each object is read at most once per
      // cache, even when it yields no names.
      it = cache->by_object.emplace(obj, decltype(it->second){}).first;
      read_versioned_names(obj, it->second);
    }
    auto m = it->second.find(std::string_view(h->root.root.string));
    if (m == it->second.end()) continue;
    // A visible definition would have resolved the symbol.
    if (m->second.not_hidden && !(h->defined_regular && h->forced_local))
      KEL_ASSERT(false);
    if (m->second.base_or_first) return true;
  }
  return false;
}

unsigned int elf_link_convert_common_type(const kel_link_info *info,
                                          unsigned int type) {
  // Only relocatable output can change the type. There a setting of 1 turns common symbols into
  // STT_COMMON, 2 turns them into STT_OBJECT, and other values keep the type as it came in.
  if (!relocatable_output(info)) return type;
  switch (info->common_symbol_conversion) {
    case 1:
      return STT_COMMON;
    case 2:
      return STT_OBJECT;
    default:
      return type;
  }
}

// The default test reads st_shndx, so SYM must already have its section index. That is why the
// type is worked out after the section in elf_link_output_extsym.
bool common_definition(const kel_elf_backend_data *bed, elf_sym *sym) {
  if (bed->common_definition != nullptr) return bed->common_definition(sym);
  return sym->st_shndx == SHN_COMMON;
}

unsigned int common_section_index(const kel_elf_backend_data *bed,
                                  kel_section *sec) {
  if (bed->common_section_index != nullptr)
    return bed->common_section_index(sec);
  return SHN_COMMON;
}

// Both passes of elf_link_output_extsym sort symbols by this one test, so a symbol belongs to
// exactly one of them. Besides forced locals it takes a regular definition with a hidden version
// in an executable, provided no shared object refers to it and nothing asks for it to be exported.
bool bound_locally(const kel_link_info *info, const kel_elf_link_hash_entry *h) {
  return h->forced_local ||
         (executable_output(info) && !info->export_all_dynamic &&
          !h->forced_dynamic && !h->referenced_dynamic && h->defined_regular &&
          h->version_kind == KEL_ELF_VERSIONED_HIDDEN);
}

// Reads or writes a ".hash" word of SIZE bytes in OUT's byte order.
uint64_t get_word(const kel *out, unsigned int size, const uint8_t *p) {
  // Sizes other than 1, 2 and 4 are handled as 8 bytes. The caller aborts on any size outside
  // these four before it gets here.
  const bool big = out->target->data_byte_order == kel_endian_big;
  switch (size) {
    case 1:
      return p[0];
    case 2:
      return big ? kel_getb16(p) : kel_getl16(p);
    case 4:
      return big ? kel_getb32(p) : kel_getl32(p);
    default:
      return big ? kel_getb64(p) : kel_getl64(p);
  }
}
void put_word(const kel *out, unsigned int size, uint64_t v, uint8_t *p) {
  const bool big = out->target->data_byte_order == kel_endian_big;
  switch (size) {
    case 1:
      p[0] = static_cast<uint8_t>(v);
      break;
    case 2:
      big ? kel_putb16(v, p) : kel_putl16(v, p);
      break;
    case 4:
      big ? kel_putb32(v, p) : kel_putl32(v, p);
      break;
    default:
      big ? kel_putb64(v, p) : kel_putl64(v, p);
      break;
  }
}

// Writes H's ".dynsym" entry SYM, its ".hash" chain and its version word.
bool write_dynamic_entry(outext_info *eoinfo, kel_elf_link_hash_entry *h,
                         elf_sym sym, bool local_bind) {
  kel_elf_final_link_info *flinfo = eoinfo->flinfo;
  kel_link_info *info = flinfo->info;
  kel *out = flinfo->output;
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  const kel_elf_size_info *si = kel_elf_get_backend_data(out)->size_info;
  const char *name = h->root.root.string;

  // A name that still carries a version but has no version definition can't be described in the
  // output. "foo@V1" is reported, while "foo" and "foo@" pass because no text follows an '@'.
  // Locally bound symbols are exempt, and so are an executable's own definitions that no shared
  // object refers to.
  if (h->verinfo.version_definition == nullptr && !local_bind &&
      (!executable_output(info) || h->referenced_dynamic ||
       !h->defined_regular)) {
    const char *at = std::strrchr(name, '@');
    if (at != nullptr && at[1] != '\0') {
      _kel_report("%B: No symbol version section for versioned symbol `%s'",
                  kel_diag_object(out), name);
      eoinfo->failed = true;
      return false;
    }
  }
  // SYM was passed by value, so this ".dynstr" offset stays out of the caller's copy, which later
  // gets its name from the ".symtab" strings instead.
  sym.st_name = static_cast<uint32_t>(h->dynstr_index);
  if (!check_dynsym(out, &sym)) {
    eoinfo->failed = true;
    return false;
  }
  kel_section *dynsym = htab->dynsym_section;
  // An index of -1 would become a huge unsigned number here and fail the range test below. The
  // caller already keeps such symbols away.
  const uint64_t dynindx = static_cast<uint64_t>(h->dynamic_index);
  if (dynsym->contents == nullptr || dynindx >= dynsym->size / si->sizeof_sym) {
    // ".dynsym" was sized for fewer symbols.
    KEL_ASSERT(false);
    kel_set_error(kel_error_bad_value);
    eoinfo->failed = true;
    return false;
  }
  // No slot for an extended section index is given, so the index has to fit the entry itself. This
  // is why check_dynsym must run first.
  si->swap_symbol_out(out, &sym, dynsym->contents + dynindx * si->sizeof_sym,
                      nullptr);

  if (kel_section *hash = flinfo->hash_section;
      hash != nullptr && htab->hash_bucket_count != 0) {
    uint64_t entsize = kel_elf_section_data_of(hash) != nullptr
                           ? kel_elf_section_data_of(hash)->this_hdr.sh_entsize
                           : 0;
    // The entry size in the section header wins, and the back end's size is the fallback when the
    // header has none.
    if (entsize == 0) entsize = si->sizeof_hash_entry;
    if (entsize != 1 && entsize != 2 && entsize != 4 && entsize != 8)
      KEL_ABORT();
    const unsigned int size = static_cast<unsigned int>(entsize);
    const uint64_t nbuckets = htab->hash_bucket_count;
    const uint64_t bucket = h->u.dynamic_hash_value % nbuckets;
    const uint64_t words = hash->size / size;
    // Word 0 and word 1 of ".hash" are its two counts, then come the buckets, then one chain word
    // per dynamic symbol. Both target words are checked before either is written, so a table that
    // is too small is left unchanged.
    if (hash->contents == nullptr || bucket + 2 >= words ||
        nbuckets + 2 + dynindx >= words) {
      KEL_ASSERT(false);
      kel_set_error(kel_error_bad_value);
      eoinfo->failed = true;
      return false;
    }
    // The symbol becomes the new head of its bucket and the old head moves to its chain word. With
    // 17 buckets, hash value 40 and index 5, the bucket is 6, at word 8. If that held 3, it now
    // holds 5, and word 17 + 2 + 5 = 24 gets the 3. A 0 ends the chain, so the buckets must start
    // as zeros. A symbol may be entered only once, or it would be chained to itself.
    uint8_t *bucketpos = hash->contents + (bucket + 2) * size;
    const uint64_t chain = get_word(out, size, bucketpos);
    put_word(out, size, dynindx, bucketpos);
    put_word(out, size, chain,
             hash->contents + (nbuckets + 2 + dynindx) * size);
  }

  if (kel_section *ver = flinfo->version_section;
      ver != nullptr && ver->contents != nullptr) {
    elf_versym iversym;
    // For a symbol not defined by a regular object the word comes from the shared object's version
    // definition. It is 0 if there is none, or if the owner's library_class has any of the three
    // flags tested here.
    if (!h->defined_regular) {
      const elf_verdef *def = h->verinfo.version_definition;
      if (def == nullptr || def->vd_owner == nullptr ||
          kel_elf_tdata(def->vd_owner) == nullptr ||
          (kel_elf_tdata(def->vd_owner)->library_class &
           (KEL_ELF_DYN_AS_NEEDED | KEL_ELF_DYN_DT_NEEDED |
            KEL_ELF_DYN_NO_NEEDED)) != 0)
        iversym.vs_vers = 0;
      else
        iversym.vs_vers = static_cast<uint16_t>(def->requirement_index + 1);
    } else {
      // For our own definitions, no version node means index 1, the unversioned global one. A node
      // with vernum 1 gives 2, or 3 when default_version_definition takes up an index of its own.
      const kel_version_tree *node = h->verinfo.version_node;
      if (node == nullptr)
        iversym.vs_vers = 1;
      else
        iversym.vs_vers = static_cast<uint16_t>(
            node->vernum + 1 + (info->default_version_definition ? 1 : 0));
    }
    // Only our own definitions get the hidden bit: index 3 is then stored as 0x8003. A hidden
    // version found in a shared object is stored here as a plain index.
    if (h->version_kind == KEL_ELF_VERSIONED_HIDDEN && h->defined_regular)
      iversym.vs_vers |= 0x8000;
    if (2 * dynindx + 2 > ver->size) {
      KEL_ASSERT(false);
      kel_set_error(kel_error_bad_value);
      eoinfo->failed = true;
      return false;
    }
    _kel_elf_swap_versym_out(
        out, &iversym,
        reinterpret_cast<Elf_External_Versym *>(ver->contents + 2 * dynindx));
  }
  return true;
}

}  // namespace

namespace kel_elf_link {

bool check_dynsym(kel *out_obj, const elf_sym *sym) {
  // Section indexes in this range are real sections whose numbers clash with the reserved values
  // of the 16-bit field in the file, so section 65279 passes and 65280 is refused. Special indexes
  // lie at or above SHN_LORESERVE and pass.
  if (sym->st_shndx >= SHN_FILE_LORESERVE && sym->st_shndx < SHN_LORESERVE) {
    _kel_report("%B: Too many sections: %d (>= %d)", kel_diag_object(out_obj),
                static_cast<int>(out_obj->section_count), 65280);
    kel_set_error(kel_error_nonrepresentable_section);
    return false;
  }
  return true;
}

// Returns 1 when the symbol was queued and 0 on failure. Any other value comes from the back end's
// hook and means that the symbol was left out without an error. Nothing reaches the file until
// elf_link_swap_symbols_out runs.
int elf_link_output_symstrtab(void *p, const char *name, elf_sym *sym,
                              kel_section *sec, kel_elf_link_hash_entry *h) {
  kel_elf_final_link_info *flinfo = final_info(p);
  kel *out = flinfo->output;
  kel_elf_link_hash_table *htab = kel_elf_hash_table(flinfo->info);
  if (htab == nullptr || kel_elf_tdata(out)->symtab_header.sh_type != SHT_SYMTAB) {
    KEL_ASSERT(false);
    kel_set_error(kel_error_invalid_operation);
    return 0;
  }
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(out);
  // The hook comes before the name is added and the counters move, so a symbol it turns away
  // leaves no trace in the string table or in the numbering. It receives SYM by pointer, and
  // whatever SYM holds afterwards is what gets queued.
  if (bed->link_output_symbol_hook != nullptr) {
    const int ret = bed->link_output_symbol_hook(flinfo->info, name, sym, sec, h);
    if (ret != 1) return ret;
  }
  if (name == nullptr || *name == '\0' ||
      (sec != nullptr && (sec->flags & KEL_SEC_EXCLUDE) != 0)) {
    // This value marks a symbol without a name and is turned into offset 0 on output. A symbol in
    // an excluded section loses its name but still takes an entry.
    sym->st_name = 0xffffffffu;
  } else {
    const kel_size_type idx =
        _kel_elf_strtab_add(flinfo->symbol_strings, name, false);
    if (idx == ~kel_size_type{0}) return 0;
    // For now st_name holds the string's index in the table under construction, not its offset.
    // elf_link_swap_symbols_out replaces it.
    sym->st_name = static_cast<uint32_t>(idx);
  }
  if (htab->output_symbol_count >= htab->output_symbol_capacity) {
    // The buffer starts with 20 records and doubles when full: 20, 40, 80. The new capacity is
    // stored only once the larger block exists.
    const uint64_t capacity =
        htab->output_symbol_capacity != 0 ? htab->output_symbol_capacity * 2 : 20;
    auto *grown = static_cast<kel_elf_output_symbol *>(kel_realloc(
        htab->output_symbols, capacity * sizeof(kel_elf_output_symbol)));
    if (grown == nullptr) return 0;
    htab->output_symbols = grown;
    htab->output_symbol_capacity = capacity;
  }
  kel_elf_output_symbol *e = &htab->output_symbols[htab->output_symbol_count];
  e->sym = *sym;
  // The two positions count different things. dest_index is the place within the queued batch,
  // which starts again at 0 after a swap-out, while symbol_count runs over the whole output and is
  // not reset there.
  e->dest_index = htab->output_symbol_count;
  e->shndx_index = flinfo->shndx_wanted ? out->symbol_count : 0;
  ++htab->output_symbol_count;
  ++out->symbol_count;
  return 1;
}

// The string table must have its final layout before this runs, because the offsets taken from it
// go straight into the file.
bool elf_link_swap_symbols_out(kel_elf_final_link_info *flinfo) {
  kel *out = flinfo->output;
  kel_elf_link_hash_table *htab = kel_elf_hash_table(flinfo->info);
  if (htab->output_symbol_count == 0) return true;
  const kel_elf_size_info *si = kel_elf_get_backend_data(out)->size_info;
  // The queue is freed and reset on each return from here on, failures included, so a failed write
  // can't be repeated from it.
  struct buffer_release {
    kel_elf_link_hash_table *h;
    ~buffer_release() {
      std::free(h->output_symbols);
      h->output_symbols = nullptr;
      h->output_symbol_count = 0;
      h->output_symbol_capacity = 0;
    }
  } release{htab};
  const uint64_t count = htab->output_symbol_count;
  const uint64_t amt = uint64_t{si->sizeof_sym} * count;
  kel_heap_ptr<uint8_t> block(static_cast<uint8_t *>(kel_malloc(amt)));
  if (block == nullptr) return false;
  if (flinfo->shndx_wanted) {
    std::free(flinfo->shndx_buffer);
    // One 4-byte word is set aside for each symbol of the output so far, since shndx_index counts
    // across all of them and not just this batch.
    flinfo->shndx_buffer_size = uint64_t{4} * out->symbol_count;
    flinfo->shndx_buffer = static_cast<uint8_t *>(
        kel_zmalloc(flinfo->shndx_buffer_size != 0 ? flinfo->shndx_buffer_size
                                                   : 1));
    if (flinfo->shndx_buffer == nullptr) return false;
  }
  for (uint64_t i = 0; i < count; ++i) {
    kel_elf_output_symbol *e = &htab->output_symbols[i];
    elf_sym sym = e->sym;
    sym.st_name = sym.st_name == 0xffffffffu
                      ? 0
                      : static_cast<uint32_t>(_kel_elf_strtab_offset(
                            flinfo->symbol_strings, sym.st_name));
    si->swap_symbol_out(out, &sym, block.get() + e->dest_index * si->sizeof_sym,
                        flinfo->shndx_wanted
                            ? flinfo->shndx_buffer + 4 * e->shndx_index
                            : nullptr);
  }
  elf_shdr *hdr = &kel_elf_tdata(out)->symtab_header;
  // The batch goes right behind the symbols already in the section, and sh_size grows only after
  // the write succeeds. Ten symbols of 24 bytes move the end on by 240.
  const kel_file_ptr pos =
      static_cast<kel_file_ptr>(hdr->sh_offset + hdr->sh_size);
  if (kel_seek(out, pos, SEEK_SET) != 0 ||
      kel_bwrite(block.get(), amt, out) != static_cast<kel_file_ptr>(amt))
    return false;
  hdr->sh_size += amt;
  return true;
}

// Called for each hash table entry in a traversal. True means go on, also for a symbol that was
// skipped. False is returned only with eoinfo->failed set, so the caller can tell an error from a
// normal end. The local pass has to run before the global one, because ELF wants local symbols
// ahead of all others in ".symtab".
bool elf_link_output_extsym(kel_link_hash_entry *entry, void *data) {
  auto *eoinfo = static_cast<outext_info *>(data);
  kel_elf_final_link_info *flinfo = eoinfo->flinfo;
  kel_link_info *info = flinfo->info;
  kel *out = flinfo->output;
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(out);
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  kel_elf_link_hash_entry *h = elf_entry(entry);

  // 1. A warning entry stands for the entry it points to.
  if (h->root.type == kel_link_hash_warning) {
    h = elf_entry(h->root.u.i.link);
    if (h == nullptr || h->root.type == kel_link_hash_new) return true;
  }
  // 2. Each pass takes its own kind.
  const bool local_bind = bound_locally(info, h);
  if (local_bind != eoinfo->local_pass) return true;

  // 3. Symbols shared objects leave undefined.
  if (h->root.type == kel_link_hash_undefined) {
    const bool ok = bed->undefined_symbol_ok != nullptr &&
                    bed->undefined_symbol_ok(h);
    const unsigned int method = info->unresolved_in_shared_libs;
    // The report is limited to symbols that shared objects need and regular objects don't, unless
    // unused sections are removed, when a regular reference may have gone away. Method 1 silences
    // it, and method 3 is handed on as the callback's last argument.
    if (!ok && h->referenced_dynamic &&
        (!h->referenced_regular || info->remove_unused_sections) &&
        !elf_link_check_versioned_symbol(info, h, eoinfo->versioned) &&
        method != 1 && info->callbacks != nullptr &&
        info->callbacks->undefined_symbol != nullptr)
      info->callbacks->undefined_symbol(
          info, h->root.root.string,
          h->referenced_regular ? nullptr : h->root.u.undef.first_ref, nullptr,
          0, method == 3);
    if (h->output_symbol_index == KEL_ELF_SYMBOL_INDEX_DISCARDED) return true;
  }

  // 4. A local definition that a shared object references.
  if (executable_output(info) && h->forced_local && h->referenced_dynamic &&
      h->defined_regular && h->referenced_dynamic_nonweak &&
      !h->dynamic_definition &&
      !elf_link_check_versioned_symbol(info, h, eoinfo->versioned)) {
    // This object is only named in the message. It is the output itself unless the symbol leads to
    // a section with an owner.
    kel *def = out;
    if (is_defined(h)) {
      kel_elf_link_hash_entry *d = follow_links(h);
      kel_section *sec = d->root.u.def.section;
      if (sec != nullptr && !kel_is_abs_section(sec) && sec->owner != nullptr)
        def = sec->owner;
    }
    switch (KEL_ELF_VISIBILITY(h->st_other)) {
      case STV_INTERNAL:
        _kel_report("%B: internal symbol `%s' in %B is referenced by DSO",
                    kel_diag_object(out), kel_diag_object(def),
                    h->root.root.string);
        break;
      case STV_HIDDEN:
        _kel_report("%B: hidden symbol `%s' in %B is referenced by DSO",
                    kel_diag_object(out), kel_diag_object(def),
                    h->root.root.string);
        break;
      default:
        _kel_report("%B: local symbol `%s' in %B is referenced by DSO",
                    kel_diag_object(out), kel_diag_object(def),
                    h->root.root.string);
        break;
    }
    kel_set_error(kel_error_bad_value);
    eoinfo->failed = true;
    return false;
  }

  // 5. The strip rules.
  bool strip;
  // A symbol marked as needed beats all the strip options below, because its ".symtab" index is
  // required. The abort at the end of this function enforces that.
  if (h->output_symbol_index == KEL_ELF_SYMBOL_INDEX_NEEDED)
    strip = false;
  else if ((h->defined_dynamic || h->referenced_dynamic ||
            h->root.type == kel_link_hash_new) &&
           !h->defined_regular && !h->referenced_regular)
    strip = true;
  else if (info->strip == KEL_LINK_STRIP_ALL)
    strip = true;
  else if (info->strip == KEL_LINK_STRIP_SOME &&
           (info->keep_names == nullptr ||
            kel_hash_lookup(info->keep_names, h->root.root.string, false,
                            false) == nullptr))
    strip = true;
  else if (is_defined(h) &&
           ((info->strip_discarded_symbols &&
             discarded_section(h->root.u.def.section)) ||
            ((h->root.u.def.section->flags & KEL_SEC_LINKER_CREATED) == 0 &&
             h->root.u.def.section->owner != nullptr &&
             (h->root.u.def.section->owner->flags & KEL_FLAG_PLUGIN) != 0)))
    strip = true;
  else if (is_undefined(h) && h->root.u.undef.first_ref != nullptr &&
           (h->root.u.undef.first_ref->flags & KEL_FLAG_PLUGIN) != 0)
    strip = true;
  else
    strip = false;
  // Being stripped does not end the work for a symbol with a dynamic index, an indirect function
  // or a forced local. They still go through the back end and may need a ".dynsym" entry, and step
  // 13 keeps them out of ".symtab".
  if (strip && h->dynamic_index == -1 && h->elf_type != STT_GNU_IFUNC &&
      !h->forced_local)
    return true;

  // 6. The symbol.
  elf_sym sym{};
  sym.st_size = h->size;
  sym.st_other = h->st_other;
  sym.target_byte = h->target_internal;
  kel_section *input_sec = nullptr;
  switch (h->root.type) {
    case kel_link_hash_undefined:
    case kel_link_hash_undefweak:
      input_sec = kel_und_section_ptr;
      sym.st_shndx = SHN_UNDEF;
      break;
    case kel_link_hash_defined:
    case kel_link_hash_defweak: {
      input_sec = h->root.u.def.section;
      kel_section *osec = input_sec->output_section;
      if (osec == nullptr) {
        // Defined by a shared object (or nothing): undefined here.
        KEL_ASSERT(input_sec->owner == nullptr ||
                   (input_sec->owner->flags & KEL_FLAG_DYNAMIC) != 0);
        sym.st_shndx = SHN_UNDEF;
        input_sec = kel_und_section_ptr;
      } else {
        sym.st_shndx = _kel_elf_section_from_kel_section(out, osec);
        if (sym.st_shndx == SHN_UNREPRESENTABLE) {
          _kel_report(
              "%B: could not find output section %A for input section %A",
              kel_diag_object(out), kel_diag_section(osec),
              kel_diag_section(input_sec));
          kel_set_error(kel_error_nonrepresentable_section);
          eoinfo->failed = true;
          return false;
        }
        // A value of 0x10 in an input section placed at 0x200 gives 0x210, which is what
        // relocatable output stores. A final link adds the output section's address, say 0x401000,
        // for 0x401210. A thread-local symbol is then made relative to the start of the TLS
        // section.
        sym.st_value = h->root.u.def.value + input_sec->output_offset;
        if (!relocatable_output(info)) {
          sym.st_value += osec->vma;
          if (h->elf_type == STT_TLS && htab->tls_section != nullptr)
            sym.st_value -= htab->tls_section->vma;
        }
      }
      break;
    }
    case kel_link_hash_common:
      input_sec = h->root.u.c.common_info->section;
      sym.st_shndx = common_section_index(bed, input_sec);
      // ELF keeps the alignment of a common symbol in st_value, as it has no address yet: a power
      // of 3 is stored as 8.
      sym.st_value = uint64_t{1} << h->root.u.c.common_info->alignment_power;
      break;
    case kel_link_hash_indirect:
      return true;
    case kel_link_hash_new:
      // Made while adding a shared object's versioned names and never
      // defined or referenced: nothing to write.
      return true;
    default:
      KEL_ABORT();
  }

  // 7. The type.
  unsigned int type = h->elf_type;
  if (type == STT_OBJECT || type == STT_COMMON) {
    switch (h->root.type) {
      case kel_link_hash_common:
        type = elf_link_convert_common_type(info, type);
        break;
      case kel_link_hash_defined:
      case kel_link_hash_defweak:
        // This looks at the section index set in step 6. A definition that does not count as
        // common becomes STT_OBJECT, even if it came in as STT_COMMON.
        type = common_definition(bed, &sym)
                   ? elf_link_convert_common_type(info, type)
                   : STT_OBJECT;
        break;
      default:
        break;
    }
  }
  // 8. The binding.
  unsigned int bind;
  if (local_bind) {
    bind = STB_LOCAL;
    // The low two bits are the visibility, which is reset to default for a local symbol: 2,
    // hidden, becomes 0. Only the output copy changes, so the later tests on h->st_other still see
    // the original.
    sym.st_other &= ~3u;
  } else if (h->unique_global && h->defined_regular) {
    bind = STB_GNU_UNIQUE;
  } else if (h->root.type == kel_link_hash_undefweak ||
             h->root.type == kel_link_hash_defweak) {
    bind = STB_WEAK;
  } else {
    bind = STB_GLOBAL;
  }
  sym.st_info = static_cast<uint8_t>(ELF_ST_INFO(bind, type));

  // 9. The back end's dynamic finishing.
  if (bed->finish_dynamic_symbol != nullptr &&
      ((h->elf_type == STT_GNU_IFUNC && h->defined_regular &&
        !relocatable_output(info)) ||
       ((h->dynamic_index != -1 || h->forced_local) &&
        ((pic_output(info) &&
          (KEL_ELF_VISIBILITY(h->st_other) == STV_DEFAULT ||
           h->root.type != kel_link_hash_undefweak)) ||
         !h->forced_local) &&
        htab->dynamic_sections_created))) {
    // The back end gets the symbol by pointer and may change its section, value or type. The steps
    // below therefore read SYM again instead of relying on what was set above.
    if (!bed->finish_dynamic_symbol(out, info, h, &sym)) {
      eoinfo->failed = true;
      return false;
    }
    if (htab->dynamic_relocs_overflowed) {
      eoinfo->failed = true;
      return false;
    }
  }

  // 10. Undefined after the back end.
  if (sym.st_shndx == SHN_UNDEF) {
    const unsigned int b = ELF_ST_BIND(sym.st_info);
    if (h->referenced_regular && (b == STB_GLOBAL || b == STB_WEAK)) {
      // An undefined symbol is weak only if all regular references to it are weak, whatever
      // binding was chosen in step 8. An indirect function without a definition here is written as
      // a plain function.
      unsigned int t = ELF_ST_TYPE(sym.st_info);
      if (t == STT_GNU_IFUNC) t = STT_FUNC;
      sym.st_info = static_cast<uint8_t>(ELF_ST_INFO(
          h->referenced_regular_nonweak ? STB_GLOBAL : STB_WEAK, t));
    }
    // The size belongs to the shared object's definition and may differ in the library found at
    // run time, so it is not copied into the output.
    if (h->defined_dynamic && !h->defined_regular) sym.st_size = 0;
  }

  // 11. A non-default visibility needs a definition.
  if (!relocatable_output(info) && h->root.type == kel_link_hash_undefined &&
      KEL_ELF_VISIBILITY(h->st_other) != STV_DEFAULT &&
      ELF_ST_BIND(sym.st_info) != STB_WEAK && !h->defined_regular) {
    switch (KEL_ELF_VISIBILITY(h->st_other)) {
      case STV_PROTECTED:
        _kel_report("%B: protected symbol `%s' isn't defined",
                    kel_diag_object(out), h->root.root.string);
        break;
      case STV_INTERNAL:
        _kel_report("%B: internal symbol `%s' isn't defined",
                    kel_diag_object(out), h->root.root.string);
        break;
      default:
        _kel_report("%B: hidden symbol `%s' isn't defined",
                    kel_diag_object(out), h->root.root.string);
        break;
    }
    kel_set_error(kel_error_bad_value);
    eoinfo->failed = true;
    return false;
  }

  // 12. The dynamic entry.
  if (htab->dynsym_section != nullptr && h->dynamic_index != -1 &&
      htab->dynamic_sections_created) {
    // This comes after the back end and step 10, so that the dynamic entry gets the final values,
    // and before the strip test, so that a stripped symbol still appears in ".dynsym".
    if (!write_dynamic_entry(eoinfo, h, sym, local_bind)) return false;
  } else if (sym.st_shndx == SHN_UNDEF && !relocatable_output(info) &&
             h->output_symbol_index != KEL_ELF_SYMBOL_INDEX_NEEDED) {
    return true;
  }

  // 13.
  if (strip || (input_sec->flags & KEL_SEC_EXCLUDE) != 0) return true;

  // 14. The separating file symbol of the local pass.
  if (eoinfo->local_pass && !eoinfo->file_symbol_done &&
      flinfo->file_symbol_count != 0) {
    // The nameless file symbol ends the group of the last input file's local symbols. Without it,
    // the globals made local here would seem to belong to that file. It is queued once, just
    // before the first symbol that really gets written.
    elf_sym fsym{};
    fsym.st_info = ELF_ST_INFO(STB_LOCAL, STT_FILE);
    fsym.st_shndx = SHN_ABS;
    if (elf_link_output_symstrtab(flinfo, nullptr, &fsym, kel_und_section_ptr,
                                  nullptr) != 1) {
      eoinfo->failed = true;
      return false;
    }
    eoinfo->file_symbol_done = true;
  }

  // 15. The ".symtab" entry.
  const int64_t index = flinfo->output->symbol_count;
  // The index was read beforehand because this call advances symbol_count, and after the file
  // symbol because that one takes an index too.
  const int ret =
      elf_link_output_symstrtab(flinfo, h->root.root.string, &sym, input_sec, h);
  if (ret == 0) {
    eoinfo->failed = true;
    return false;
  }
  // The index is recorded only for a symbol that was really queued. If the hook left it out, that
  // is accepted unless the symbol was marked as needed.
  if (ret == 1)
    h->output_symbol_index = index;
  else if (h->output_symbol_index == KEL_ELF_SYMBOL_INDEX_NEEDED)
    KEL_ABORT();
  return true;
}

}  // namespace kel_elf_link
