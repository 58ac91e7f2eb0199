// The section headers of an ELF output: each section's header built from
// its generic flags and sizes, the headers of its relocation sections, the
// numbering of every header (groups first, the extended-index table when
// indexes run past the reserved range) and the links between them.

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/diag.h"
#include "elf-link/elf-link.h"
#include "elf/write-support.h"
#include "kel.h"
#include "kel/link.h"

namespace kel_elf {

// Turns ".zdebug_info" into ".debug_info" by dropping the 'z'. The 12 characters shrink to 11, so
// len bytes hold the result and its terminator, which the copy of len - 1 bytes brings along. A
// name shorter than two characters gives null, as a failed allocation does.
char *convert_zdebug_to_debug(kel *obj, const char *name) {
  const size_t len = std::strlen(name);
  if (len < 2) return nullptr;
  char *out = static_cast<char *>(kel_alloc(obj, len));
  if (out == nullptr) return nullptr;
  out[0] = '.';
  std::memcpy(out + 1, name + 2, len - 1);
  return out;
}

// The reverse step: ".debug_info" has 11 characters and ".zdebug_info" 12, so 13 bytes are taken.
// The copy of len bytes from name + 1 includes the terminator.
char *convert_debug_to_zdebug(kel *obj, const char *name) {
  const size_t len = std::strlen(name);
  char *out = static_cast<char *>(kel_alloc(obj, len + 2));
  if (out == nullptr) return nullptr;
  out[0] = '.';
  out[1] = 'z';
  std::memcpy(out + 2, name + 1, len);
  return out;
}

// Callback for kel_map_over_sections. It returns nothing, so a failure is left in the argument's
// failed flag, which turns the remaining calls into no-ops. It must run before
// assign_section_numbers, which reads the types, names and relocation headers made here.
void elf_fake_sections(kel *obj, kel_section *asect, void *argument) {
  auto *arg = static_cast<fake_sections_args *>(argument);
  if (arg->failed) return;
  const kel_elf_backend_data *bed = bed_of(obj);
  const kel_elf_size_info *si = bed->size_info;
  kel_elf_section_data *esdp = esd(asect);
  if (esdp == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    arg->failed = true;
    return;
  }
  elf_shdr *h = &esdp->this_hdr;
  const uint32_t sh_type = h->sh_type;
  kel_elf_output_data *od = output_of(obj);

  // 1. The name.
  bool delay = false;
  // Renaming is confined to output made without a link. Decompressing, or compressing with an ELF
  // header, calls for the spelling without 'z'; otherwise a compression_state of 1 calls for the
  // one with it, and other sections keep their name.
  if (arg->link_info == nullptr && (asect->flags & KEL_SEC_ELF_RENAME) != 0) {
    const char *name = asect->name;
    char *renamed = nullptr;
    if ((obj->flags & (KEL_FLAG_DECOMPRESS | KEL_FLAG_COMPRESS_ELF_HEADER)) !=
        0) {
      if (name[0] == '.' && name[1] == 'z')
        renamed = convert_zdebug_to_debug(obj, name);
      else
        renamed = const_cast<char *>(name);
    } else if (asect->compression_state == 1) {
      KEL_ASSERT(!(name[0] == '.' && name[1] == 'z'));
      renamed = convert_debug_to_zdebug(obj, name);
    } else {
      renamed = const_cast<char *>(name);
    }
    if (renamed == nullptr) {
      arg->failed = true;
      return;
    }
    // An unchanged name keeps its own pointer, so comparing pointers is enough to tell whether a
    // rename is due.
    if (renamed != name) kel_rename_section(obj, asect, renamed);
  }
  // Picks names shaped like ".debug_info" by the 'd' at position 1 and the '_' at position 6. The
  // length is tested first, so that position 6 lies inside the string.
  if (arg->link_info != nullptr && arg->link_info->compress_debug_sections &&
      (asect->flags & KEL_SEC_DEBUGGING) != 0 && asect->name[0] != '\0' &&
      asect->name[1] == 'd' && std::strlen(asect->name) >= 7 &&
      asect->name[6] == '_')
    asect->flags |= KEL_SEC_ELF_COMPRESS;
  if ((asect->flags & KEL_SEC_ELF_COMPRESS) != 0) {
    // Held back until the compressed size decides the name.
    delay = true;
    // This marker is no string table index, and add_ref passes over it. The same delay goes to the
    // section's relocation headers, since their names are built from this one.
    h->sh_name = name_later;
  } else {
    // Failure is an all-ones index in the full width of kel_size_type, so it is tested before the
    // value is narrowed to 32 bits.
    const kel_size_type idx =
        _kel_elf_strtab_add(od->shstrtab, asect->name, false);
    if (idx == ~kel_size_type{0}) {
      arg->failed = true;
      return;
    }
    h->sh_name = static_cast<uint32_t>(idx);
  }

  // 2-3. Address, sizes, alignment.
  h->sh_addr = (asect->flags & KEL_SEC_ALLOC) != 0 || asect->vma_user_set
                   ? asect->vma
                   : 0;
  h->sh_offset = 0;
  h->sh_link = 0;
  h->sh_size = asect->size;
  // Powers up to 62 pass, which keeps the shift below within 64 bits; a power of 4 gives an
  // alignment of 16.
  if (asect->alignment_power > 62) {
    _kel_report("%B: error: Alignment power %d of section `%A' is too big",
                kel_diag_object(obj), kel_diag_section(asect),
                static_cast<int>(asect->alignment_power));
    arg->failed = true;
    return;
  }
  // The back pointer lets the layout get from a header to its section. Headers made by
  // _kel_elf_init_reloc_shdr have none, which is how placed_late tells them apart.
  h->section = asect;
  h->contents = nullptr;
  h->sh_addralign = uint64_t{1} << asect->alignment_power;

  // 4. Type.
  const uint32_t wanted = (asect->flags & KEL_SEC_GROUP) != 0
                              ? SHT_GROUP
                              : kel_elf_get_default_section_type(asect->flags);
  // Becomes true when the header came in as SHT_NOBITS or SHT_PROGBITS and stays so; the entry
  // size it came with is then left alone.
  bool kept_type = false;
  // A type set beforehand wins over the one derived from the flags, with one exception: an
  // allocated SHT_NOBITS section whose flags now call for SHT_PROGBITS is changed with a warning,
  // because SHT_NOBITS gets no room in the file.
  if (h->sh_type == SHT_NULL) {
    h->sh_type = wanted;
  } else if (h->sh_type == SHT_NOBITS && wanted == SHT_PROGBITS) {
    if ((asect->flags & KEL_SEC_ALLOC) != 0) {
      _kel_report("warning: section `%A' type changed to PROGBITS",
                  kel_diag_section(asect));
      h->sh_type = SHT_PROGBITS;
    } else {
      kept_type = true;
    }
  } else if (h->sh_type == SHT_NOBITS || h->sh_type == SHT_PROGBITS) {
    kept_type = true;
  }

  // 5. Entry size.
  if (!kept_type) {
    switch (h->sh_type) {
      case SHT_RELA:
        if (bed->may_use_rela) h->sh_entsize = si->sizeof_rela;
        break;
      case SHT_REL:
        if (bed->may_use_rel) h->sh_entsize = si->sizeof_rel;
        break;
      case SHT_HASH:
        h->sh_entsize = si->sizeof_hash_entry;
        break;
      case SHT_DYNAMIC:
        h->sh_entsize = si->sizeof_dyn;
        break;
      case SHT_DYNSYM:
        h->sh_entsize = si->sizeof_sym;
        break;
      case SHT_INIT_ARRAY:
      case SHT_FINI_ARRAY:
      case SHT_PREINIT_ARRAY:
        // Each entry is one address: 8 bytes when arch_size is 64, 4 when it is 32.
        h->sh_entsize = si->arch_size / 8;
        break;
      case SHT_GROUP:
        h->sh_entsize = 4;
        break;
      case SHT_GNU_HASH:
        // The 64-bit form mixes 8-byte filter words with 4-byte buckets, so no single entry size
        // fits and 0 is stored. In the 32-bit form each word has 4 bytes.
        h->sh_entsize = si->arch_size == 64 ? 0 : 4;
        break;
      case SHT_GNU_verdef: {
        h->sh_entsize = 0;
        // sh_info carries the number of version definitions. A value set earlier is kept, but has
        // to agree with the count unless the count is zero.
        const uint32_t c = kel_elf_tdata(obj)->verdef_count;
        if (h->sh_info == 0)
          h->sh_info = c;
        else
          KEL_ASSERT(c == 0 || h->sh_info == c);
        break;
      }
      case SHT_GNU_verneed: {
        h->sh_entsize = 0;
        const uint32_t c = kel_elf_tdata(obj)->verneed_count;
        if (h->sh_info == 0)
          h->sh_info = c;
        else
          KEL_ASSERT(c == 0 || h->sh_info == c);
        break;
      }
      case SHT_GNU_versym:
        h->sh_entsize = 2;
        break;
      default:
        break;
    }
  }

  // 6. Flags.
  const uint32_t f = asect->flags;
  // Bits are only added, so flags already in the header survive. SHF_WRITE is the one drawn from a
  // missing flag: a section not marked read-only is writable.
  if ((f & KEL_SEC_ALLOC) != 0) h->sh_flags |= SHF_ALLOC;
  if ((f & KEL_SEC_READONLY) == 0) h->sh_flags |= SHF_WRITE;
  if ((f & KEL_SEC_CODE) != 0) h->sh_flags |= SHF_EXECINSTR;
  if ((f & KEL_SEC_MERGE) != 0) {
    h->sh_flags |= SHF_MERGE;
    // Merging works on elements of one size, so the section's own entity size replaces what the
    // switch chose.
    h->sh_entsize = asect->entity_size;
  }
  if ((f & KEL_SEC_STRINGS) != 0) h->sh_flags |= SHF_STRINGS;
  if ((f & KEL_SEC_GROUP) == 0 && esdp->group_name != nullptr)
    h->sh_flags |= SHF_GROUP;
  if ((f & KEL_SEC_THREAD_LOCAL) != 0) h->sh_flags |= SHF_TLS;
  if ((f & KEL_SEC_EXCLUDE) != 0 && (f & KEL_SEC_GROUP) == 0)
    h->sh_flags |= SHF_EXCLUDE;

  // 7. Thread-local sizing.
  if ((f & KEL_SEC_THREAD_LOCAL) != 0 && asect->size == 0 &&
      (f & KEL_SEC_HAS_CONTENTS) == 0) {
    // An empty thread-local section gets its header size from the end of its last link order:
    // offset 0x10 and size 8 give 0x18. The section's own size stays 0.
    const kel_link_order *o = asect->link_orders_last;
    h->sh_size = o != nullptr ? o->offset + o->size : 0;
    if (h->sh_size != 0) h->sh_type = SHT_NOBITS;
  }

  // 8. Relocation headers: in a link that writes relocations into the
  // output, one per kind counted; otherwise exactly one.
  if ((f & KEL_SEC_RELOC) != 0) {
    const kel_link_info *li = arg->link_info;
    const bool emitting =
        li != nullptr && (li->output_kind == KEL_LINK_OUTPUT_RELOCATABLE ||
                          li->emit_relocations);
    // One section can have both kinds counted and then gets both headers. A header that already
    // exists is kept. If both counts are zero, the single header picked by uses_rela is made
    // instead.
    if (emitting && esdp->rel.reloc_count + esdp->rela.reloc_count != 0) {
      if (esdp->rel.reloc_count != 0 && esdp->rel.header_ptr == nullptr &&
          !_kel_elf_init_reloc_shdr(obj, &esdp->rel.header_ptr, asect->name,
                                    false, delay)) {
        arg->failed = true;
        return;
      }
      if (esdp->rela.reloc_count != 0 && esdp->rela.header_ptr == nullptr &&
          !_kel_elf_init_reloc_shdr(obj, &esdp->rela.header_ptr, asect->name,
                                    true, delay)) {
        arg->failed = true;
        return;
      }
    } else {
      const bool rela = asect->uses_rela;
      elf_shdr **slot =
          rela ? &esdp->rela.header_ptr : &esdp->rel.header_ptr;
      if (*slot == nullptr &&
          !_kel_elf_init_reloc_shdr(obj, slot, asect->name, rela, delay)) {
        arg->failed = true;
        return;
      }
    }
  }

  // 9-10. The back end's word, and a sized SHT_NOBITS stays so.
  const uint32_t before_hook = h->sh_type;
  if (bed->fake_sections != nullptr && !bed->fake_sections(obj, h, asect)) {
    arg->failed = true;
    return;
  }
  if (before_hook == SHT_NOBITS && asect->size != 0) h->sh_type = SHT_NOBITS;
  (void)sh_type;
}

namespace {

void add_ref(kel_elf_strtab *t, uint32_t idx) {
  if (idx != name_later) _kel_elf_strtab_addref(t, idx);
}

// Whether OBJ needs a symbol table outside a link.
bool needs_symtab(const kel *obj) {
  // Symbols alone are enough. Without them the masked comparison holds only for a file with
  // relocations that is neither executable nor dynamic, whose relocation headers need a symbol
  // table to link to.
  return obj->symbol_count != 0 ||
         (obj->flags & (KEL_FLAG_RELOCS | KEL_FLAG_EXECUTABLE |
                        KEL_FLAG_DYNAMIC)) == KEL_FLAG_RELOCS;
}

// Zero means "not found", which is unambiguous because index 0 belongs to the null header. The
// answer is of use only once the sections are numbered.
uint32_t index_of_named(kel *obj, const char *name) {
  kel_section *s = kel_get_section_by_name(obj, name);
  return s != nullptr && esd(s) != nullptr
             ? static_cast<uint32_t>(esd(s)->this_idx)
             : 0;
}

}  // namespace

// Works in passes: numbers, then the header table, then the links, since a link may point to a
// section further down the list. Returns false on a failed allocation, too many headers or a link
// that cannot be resolved.
bool assign_section_numbers(kel *obj, kel_link_info *info) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  kel_elf_output_data *od = t->output_data;
  const kel_elf_size_info *si = size_info_of(obj);
  kel_elf_strtab *shstrtab = od->shstrtab;
  // References start afresh, so that they reflect the headers numbered below. The name ".symtab",
  // for one, is entered early and stays unreferenced if no symbol table is numbered.
  _kel_elf_strtab_clear_all_refs(shstrtab);

  uint32_t n = 1;
  // Groups first, unless a link makes something other than a relocatable
  // object; the relocation count is summed on the way.
  const bool keep_groups =
      info == nullptr || info->output_kind == KEL_LINK_OUTPUT_RELOCATABLE;
  uint64_t relocs = 0;
  for (kel_section *s = keep_groups ? obj->first_section : nullptr;
       s != nullptr;) {
    kel_section *next = s->next;
    kel_elf_section_data *d = esd(s);
    relocs += s->reloc_count;
    if (d != nullptr && d->this_hdr.sh_type == SHT_GROUP) {
      // A group made by the linker is taken off the list, so the later passes do not meet it and
      // it gets no number.
      if ((s->flags & KEL_SEC_LINKER_CREATED) != 0) {
        // Unlink it.
        if (s->prev != nullptr)
          s->prev->next = s->next;
        else
          obj->first_section = s->next;
        if (s->next != nullptr)
          s->next->prev = s->prev;
        else
          obj->last_section = s->prev;
        --obj->section_count;
      } else {
        d->this_idx = static_cast<int32_t>(n++);
        add_ref(shstrtab, d->this_hdr.sh_name);
      }
    }
    s = next;
  }
  // Has to precede the call of needs_symtab, which reads this flag: with neither symbols nor
  // relocations, no symbol table is numbered.
  if (keep_groups && relocs == 0) obj->flags &= ~KEL_FLAG_RELOCS;

  // Relocation headers take the numbers right after their section. If the first section has one,
  // the section is 1, its relocations 2 and the next section 3. An index of 0 tells the
  // table-filling pass that there is no header.
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next) {
    kel_elf_section_data *d = esd(s);
    if (d->this_hdr.sh_type != SHT_GROUP) {
      d->this_idx = static_cast<int32_t>(n++);
      add_ref(shstrtab, d->this_hdr.sh_name);
    } else if (!keep_groups) {
      d->this_idx = 0;
    }
    if (d->rel.header_ptr != nullptr) {
      d->rel.reloc_index = static_cast<int32_t>(n++);
      add_ref(shstrtab, d->rel.header_ptr->sh_name);
    } else {
      d->rel.reloc_index = 0;
    }
    if (d->rela.header_ptr != nullptr) {
      d->rela.reloc_index = static_cast<int32_t>(n++);
      add_ref(shstrtab, d->rela.header_ptr->sh_name);
    } else {
      d->rela.reloc_index = 0;
    }
  }

  const bool need_symtab = info == nullptr ? needs_symtab(obj)
                                           : obj->symbol_count != 0;
  if (need_symtab) {
    t->symtab_index = n++;
    add_ref(shstrtab, t->symtab_header.sh_name);
    // n is the next free number, with both string tables still to come. At 0xfefe they take 0xfefe
    // and 0xfeff, just under the reserved range that starts at 0xff00. At 0xfeff the second would
    // fall into it, so the extended-index table is added.
    if (n > 0xfefe) {
      KEL_ASSERT(t->symtab_shndx_list == nullptr);
      auto *entry = static_cast<kel_elf_section_list *>(
          kel_zalloc(obj, sizeof(kel_elf_section_list)));
      if (entry == nullptr) return false;
      entry->ndx = n++;
      const kel_size_type idx =
          _kel_elf_strtab_add(shstrtab, ".symtab_shndx", false);
      if (idx == ~kel_size_type{0}) return false;
      entry->hdr.sh_name = static_cast<uint32_t>(idx);
      t->symtab_shndx_list = entry;
    }
    od->strtab_index = n++;
    add_ref(shstrtab, t->strtab_header.sh_name);
  } else {
    t->symtab_index = 0;
    od->strtab_index = 0;
  }
  od->shstrtab_index = n++;
  add_ref(shstrtab, t->shstrtab_header.sh_name);
  t->ehdr.e_shstrndx = od->shstrtab_index;

  if (n >= 0xffffff00u) {
    _kel_report("%B: too many sections: %u", kel_diag_object(obj), n);
    return false;
  }
  // The count includes the null header, so walks over the real headers run from 1 to n - 1.
  t->elf_section_count = n;
  t->ehdr.e_shnum = n;

  auto **heads =
      static_cast<elf_shdr **>(kel_zalloc2(obj, n, sizeof(elf_shdr *)));
  if (heads == nullptr) return false;
  heads[0] = static_cast<elf_shdr *>(kel_zalloc(obj, sizeof(elf_shdr)));
  if (heads[0] == nullptr) {
    kel_release(obj, heads);
    return false;
  }
  t->section_headers = heads;
  // The table holds pointers, not copies, so sizes and offsets that the layout fills in later show
  // through it.
  heads[od->shstrtab_index] = &t->shstrtab_header;
  if (need_symtab) {
    heads[t->symtab_index] = &t->symtab_header;
    if (t->symtab_shndx_list != nullptr) {
      kel_elf_section_list *e = t->symtab_shndx_list;
      heads[e->ndx] = &e->hdr;
      e->hdr.sh_link = t->symtab_index;
    }
    heads[od->strtab_index] = &t->strtab_header;
    t->symtab_header.sh_link = od->strtab_index;
  }

  for (kel_section *s = obj->first_section; s != nullptr; s = s->next) {
    kel_elf_section_data *d = esd(s);
    if (d->this_idx != 0) heads[d->this_idx] = &d->this_hdr;
    for (kel_elf_section_reloc_data *r : {&d->rel, &d->rela}) {
      if (r->reloc_index == 0) continue;
      heads[r->reloc_index] = r->header_ptr;
      r->header_ptr->sh_flags |= SHF_INFO_LINK;
      // sh_info names the section the relocations apply to, which SHF_INFO_LINK declares, and
      // sh_link the symbol table they index.
      r->header_ptr->sh_info = static_cast<uint32_t>(d->this_idx);
      r->header_ptr->sh_link = t->symtab_index;
    }
  }

  for (kel_section *s = obj->first_section; s != nullptr; s = s->next) {
    kel_elf_section_data *d = esd(s);
    elf_shdr *h = &d->this_hdr;
    if ((h->sh_flags & SHF_LINK_ORDER) != 0) {
      kel_section *linked = d->linked_to;
      if (linked != nullptr) {
        if (info == nullptr) {
          // Outside a link the recorded section is followed to its output section, which must
          // belong to this very file; otherwise its number would refer to another file's table.
          kel_section *o = linked->output_section;
          if (o == nullptr || esd(o) == nullptr || o->owner != obj) {
            _kel_report(
                "%B: sh_link of section `%A' points to removed section "
                "`%A' of `%B'",
                kel_diag_object(obj), kel_diag_section(s),
                kel_diag_section(linked), kel_diag_object(linked->owner));
            kel_set_error(kel_error_bad_value);
            return false;
          }
          linked = o;
        } else if (!kel_is_abs_section(linked)) {
          if (kel_elf_link::discarded_section(linked)) {
            _kel_report(
                "%B: sh_link of section `%A' points to discarded section "
                "`%A' of `%B'",
                kel_diag_object(obj), kel_diag_section(s),
                kel_diag_section(linked), kel_diag_object(linked->owner));
            // A discarded section may have a kept counterpart. That one takes its place, and the
            // call fails only when there is none.
            linked = _kel_elf_check_kept_section(linked, info);
            if (linked == nullptr) {
              kel_set_error(kel_error_bad_value);
              return false;
            }
          }
          kel_section *o = linked->output_section;
          if (o == nullptr || esd(o) == nullptr) {
            KEL_ASSERT(o != nullptr);
            kel_set_error(kel_error_bad_value);
            return false;
          }
          linked = o;
        }
        if (!kel_is_abs_section(linked) && esd(linked) != nullptr)
          h->sh_link = static_cast<uint32_t>(esd(linked)->this_idx);
      } else if (bed_of(obj)->link_order_error_handler != nullptr) {
        bed_of(obj)->link_order_error_handler(
            _("%B: warning: sh_link not set for section `%A'"), obj, s);
      }
    }
    switch (h->sh_type) {
      case SHT_DYNSYM:
      case SHT_DYNAMIC:
      case SHT_GNU_verdef:
      case SHT_GNU_verneed:
        // The link is written only if the named section has a number, so a value set earlier
        // survives when it is absent.
        if (uint32_t i = index_of_named(obj, ".dynstr")) h->sh_link = i;
        break;
      case SHT_GNU_LIBLIST:
        if (uint32_t i = index_of_named(
                obj, (s->flags & KEL_SEC_ALLOC) != 0 ? ".dynstr"
                                                      : ".gnu.libstr"))
          h->sh_link = i;
        break;
      case SHT_HASH:
      case SHT_GNU_HASH:
      case SHT_GNU_versym:
        if (uint32_t i = index_of_named(obj, ".dynsym")) h->sh_link = i;
        break;
      case SHT_REL:
      case SHT_RELA: {
        // These relocation sections are on the section list themselves, unlike the headers made
        // for KEL_SEC_RELOC, and they index the dynamic symbols.
        if (uint32_t i = index_of_named(obj, ".dynsym")) h->sh_link = i;
        kel_section *(*get)(kel_section *) = bed_of(obj)->get_reloc_section;
        kel_section *target = get != nullptr ? get(s) : nullptr;
        if (target != nullptr && esd(target) != nullptr) {
          h->sh_info = static_cast<uint32_t>(esd(target)->this_idx);
          h->sh_flags |= SHF_INFO_LINK;
        }
        break;
      }
      case SHT_STRTAB: {
        const size_t len = std::strlen(s->name);
        if (len > 8 && std::strncmp(s->name, ".stab", 5) == 0 &&
            std::strcmp(s->name + len - 3, "str") == 0) {
          // For ".stab.indexstr", 14 characters long, 12 bytes are taken: 11 for ".stab.index" and
          // one for the terminator. The link is then set on the section of that name, not on this
          // string table.
          char *base = static_cast<char *>(std::malloc(len - 2));
          if (base == nullptr) {
            kel_set_error(kel_error_no_memory);
            return false;
          }
          std::memcpy(base, s->name, len - 3);
          base[len - 3] = '\0';
          kel_section *stab = kel_get_section_by_name(obj, base);
          std::free(base);
          if (stab != nullptr && esd(stab) != nullptr) {
            elf_shdr *sh = &esd(stab)->this_hdr;
            sh->sh_link = static_cast<uint32_t>(d->this_idx);
            // Gives 12 bytes for a 32-bit file and 20 for a 64-bit one, unless a size is already
            // set.
            if (sh->sh_entsize == 0) sh->sh_entsize = si->arch_size / 4 + 4;
          }
        }
        break;
      }
      case SHT_GROUP:
        h->sh_link = t->symtab_index;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace kel_elf

using namespace kel_elf;

// Only a section that is allocated but neither loaded nor given contents, such as ".bss", is
// SHT_NOBITS; an allocated and loaded one is SHT_PROGBITS.
unsigned int kel_elf_get_default_section_type(uint32_t flags) {
  return (flags & (KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS)) ==
                 KEL_SEC_ALLOC
             ? SHT_NOBITS
             : SHT_PROGBITS;
}

// Gives the number set by assign_section_numbers when there is one. Absolute, common and undefined
// sections get their reserved index instead, and the back end may replace that answer. The error
// is set only when neither way finds an index.
unsigned int _kel_elf_section_from_kel_section(kel *obj, kel_section *sec) {
  if (sec->owner != nullptr && sec->owner->target != nullptr &&
      sec->owner->target->flavour == kel_flavour_elf &&
      sec->format_data != nullptr && esd(sec)->this_idx != 0)
    return static_cast<unsigned int>(esd(sec)->this_idx);
  unsigned int index;
  if (kel_is_abs_section(sec))
    index = SHN_ABS;
  else if (kel_is_com_section(sec))
    index = SHN_COMMON;
  else if (kel_is_und_section(sec))
    index = SHN_UNDEF;
  else
    index = SHN_UNREPRESENTABLE;
  const kel_elf_backend_data *bed = bed_of(obj);
  if (bed->section_from_kel_section != nullptr) {
    unsigned int ret = index;
    if (bed->section_from_kel_section(obj, sec, &ret)) return ret;
  }
  if (index == SHN_UNREPRESENTABLE)
    kel_set_error(kel_error_nonrepresentable_section);
  return index;
}

// For callers that expect one kind of relocation per section; having both trips the assertion. The
// result is null when the section has neither header.
elf_shdr *_kel_elf_single_rel_hdr(kel_section *sec) {
  kel_elf_section_data *d = esd(sec);
  if (d->rel.header_ptr != nullptr) {
    KEL_ASSERT(d->rela.header_ptr == nullptr);
    return d->rel.header_ptr;
  }
  return d->rela.header_ptr;
}

// The type selects the prefix and the rest of the name is the target: ".rela.text" of type
// SHT_RELA leads to ".text". Another type, a missing prefix or a section without ELF data gives
// null.
kel_section *_kel_elf_get_reloc_section(kel_section *reloc_sec) {
  if (reloc_sec == nullptr || esd(reloc_sec) == nullptr) return nullptr;
  const uint32_t type = esd(reloc_sec)->this_hdr.sh_type;
  if (type != SHT_REL && type != SHT_RELA) return nullptr;
  const char *name = reloc_sec->name;
  const char *prefix = type == SHT_REL ? ".rel" : ".rela";
  const size_t plen = std::strlen(prefix);
  if (std::strncmp(name, prefix, plen) != 0) return nullptr;
  name += plen;
  kel *owner = reloc_sec->owner;
  // Relocations for the procedure linkage table apply to its address slots, so ".rela.plt" leads
  // to ".got.plt", or to ".got" when that is absent.
  if (bed_of(owner)->create_got_plt && std::strcmp(name, ".plt") == 0) {
    kel_section *s = kel_get_section_by_name(owner, ".got.plt");
    return s != nullptr ? s : kel_get_section_by_name(owner, ".got");
  }
  return kel_get_section_by_name(owner, name);
}

bool _kel_elf_set_reloc_sh_name(kel *obj, elf_shdr *hdr, const char *name,
                                bool use_rela) {
  const size_t len = std::strlen(name);
  // Six extra bytes cover the five of ".rela" and the terminator; ".rel" leaves one unused.
  char *n = static_cast<char *>(kel_alloc(obj, len + 6));
  if (n == nullptr) return false;
  std::memcpy(n, use_rela ? ".rela" : ".rel", use_rela ? 5 : 4);
  std::memcpy(n + (use_rela ? 5 : 4), name, len + 1);
  const kel_size_type idx = _kel_elf_strtab_add(output_of(obj)->shstrtab, n,
                                                false);
  if (idx == ~kel_size_type{0}) return false;
  hdr->sh_name = static_cast<uint32_t>(idx);
  return true;
}

// Sets type, entry size and alignment; the links are filled in by assign_section_numbers. The
// caller's slot is written only on success, so it stays null after a failure.
bool _kel_elf_init_reloc_shdr(kel *obj, elf_shdr **hdrp, const char *name,
                              bool use_rela, bool delay) {
  if (*hdrp != nullptr) KEL_ASSERT(*hdrp == nullptr);
  auto *h = static_cast<elf_shdr *>(kel_zalloc(obj, sizeof(elf_shdr)));
  if (h == nullptr) return false;
  if (delay)
    h->sh_name = name_later;
  else if (!_kel_elf_set_reloc_sh_name(obj, h, name, use_rela))
    return false;
  const kel_elf_size_info *si = size_info_of(obj);
  h->sh_type = use_rela ? SHT_RELA : SHT_REL;
  h->sh_entsize = use_rela ? si->sizeof_rela : si->sizeof_rel;
  h->sh_addralign = uint64_t{1} << si->log_file_align;
  *hdrp = h;
  return true;
}
