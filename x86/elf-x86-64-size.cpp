// x86-64 dynamic symbol adjustment and sizing: PLT entries, copy
// relocations and the TLS module base per symbol, the space each symbol
// takes in ".plt", ".got", ".got.plt" and the relocation sections, the
// relaxation of GOT loads that need no GOT, and the ".dynamic" entries.
#include <cstdlib>
#include <cstring>

#include "core/diag.h"
#include "elf-link/elf-link.h"
#include "kel/bytes.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"
#include "kel/elf-x86.h"
#include "kel/error.h"
#include "kel/link.h"
#include "kel/section.h"
#include "x86/elf-x86-64-link.h"

using namespace kel_elf_link;

namespace {

constexpr const char *source_name = "elf64-x86-64";

uint64_t rela_size(const kel *out_obj) {
  return kel_elf_get_backend_data(out_obj)->size_info->sizeof_rela;
}

// References to H resolve within the output, protected symbols counted
// as local: calls need no PLT entry of their own.
bool calls_local(kel_elf_link_hash_entry *h, kel_link_info *info) {
  return _kel_elf_symbol_refs_local_p(h, info, true);
}

// A null section is accepted, so callers can book space without testing whether the section was
// made.
void grow(kel_section *s, uint64_t by) {
  if (s != nullptr) s->size += by;
}

// An input section the link discards has the absolute section as its output section.
bool is_discarded_output(const kel_section *s) {
  return s->output_section != nullptr && kel_is_abs_section(s->output_section);
}

// An input section the link leaves out (a discarded duplicate or a
// collected section): it is never relocated, so relocations counted in it
// must take no rows.
bool dropped_input(const kel_section *s) {
  // The absolute section itself is exempt from the second test, since having itself as output
  // section would not mean that it was discarded.
  return (s->flags & KEL_SEC_EXCLUDE) != 0 ||
         (!kel_is_abs_section(s) && is_discarded_output(s));
}

// Drops the PC-relative relocations of every node, and the nodes left
// empty.
void drop_pc_relative(kel_elf_dyn_relocs **head) {
  // pp points at the link leading to the current node, so unlinking needs no separate predecessor.
  // A node with count 5 and pc_count 2 stays with count 3; one with 2 and 2 is unlinked. Nodes are
  // not freed, as they come from the dynamic object's pool.
  for (kel_elf_dyn_relocs **pp = head; kel_elf_dyn_relocs *p = *pp;) {
    p->count -= p->pc_count;
    p->pc_count = 0;
    if (p->count == 0)
      *pp = p->next;
    else
      pp = &p->next;
  }
}

}  // namespace

// ---- Adjusting a dynamic symbol ----

bool elf_x86_64_adjust_dynamic_symbol(kel_link_info *info,
                                      kel_elf_link_hash_entry *h) {
  // Entries of another table carry none of the x86-64 words.
  if (elf_x86_64_hash_table(info) == nullptr) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  // From here on h->plt changes its meaning: so far it has counted references, and
  // elf_x86_no_offset written over the count says that no entry will be made. Indirect functions,
  // other functions and weak aliases are settled in that order; what remains is data that may need
  // a copy relocation.
  elf_x86_64_link_hash_entry *eh = x86_64_entry(h);

  if (h->elf_type == STT_GNU_IFUNC) {
    // The address of an indirect function comes from running its resolver, so a PC-relative
    // reference cannot be fixed at link time. Such references leave the dynamic relocation list
    // and go through a PLT entry, while absolute ones stay. A node with count 3 and pc_count 1
    // adds 1 to pc and 2 to n, and stays with count 2.
    if (h->referenced_regular && calls_local(h, info)) {
      uint64_t pc = 0, n = 0;
      for (kel_elf_dyn_relocs **pp = &eh->dyn_relocs;
           kel_elf_dyn_relocs *p = *pp;) {
        pc += p->pc_count;
        p->count -= p->pc_count;
        p->pc_count = 0;
        n += p->count;
        if (p->count == 0)
          *pp = p->next;
        else
          pp = &p->next;
      }
      if (pc != 0 || n != 0) h->non_got_reference = 1;
      if (pc != 0) {
        h->needs_plt = 1;
        // The count may be negative here, and raising -1 by one would still read as unreferenced,
        // so it is set to 1 outright.
        if (elf_x86_refcount(h->plt) <= 0)
          h->plt.refcount = 1;
        else
          h->plt.refcount += 1;
        return true;
      }
    }
    if (elf_x86_refcount(h->plt) <= 0) {
      elf_x86_set_offset(h->plt, elf_x86_no_offset);
      h->needs_plt = 0;
    }
    return true;
  }

  if (h->elf_type == STT_FUNC || h->needs_plt) {
    // The scan counted PLT references before it was settled how calls bind. A call that binds
    // within the output goes straight to the function, and an undefined weak symbol that is not of
    // default visibility cannot be supplied by another module, so neither needs an entry.
    if (elf_x86_refcount(h->plt) <= 0 || calls_local(h, info) ||
        (KEL_ELF_VISIBILITY(h->st_other) != STV_DEFAULT &&
         h->root.type == kel_link_hash_undefweak)) {
      elf_x86_set_offset(h->plt, elf_x86_no_offset);
      h->needs_plt = 0;
    }
    return true;
  }

  // The symbol is not a function, so a PLT reference the scan booked for a direct use of it was
  // provisional and is wiped.
  elf_x86_set_offset(h->plt, elf_x86_no_offset);

  // A weak alias shares the storage of its real definition and takes over its place. needs_copy
  // lets allocate treat the alias as copied, while the copy relocation itself is booked once, for
  // the definition. The fields are read as they stand, so the definition has to be adjusted before
  // its alias.
  if (kel_elf_link_hash_entry *def = h->u.weakdef) {
    KEL_ASSERT(is_defined(def));
    h->root.u.def.section = def->root.u.def.section;
    h->root.u.def.value = def->root.u.def.value;
    h->non_got_reference = def->non_got_reference;
    eh->needs_copy = def->has_copy_reloc;
    return true;
  }

  // A copy relocation serves an executable that addresses a variable directly. With references
  // through the GOT alone, the dynamic linker fills the slot and the variable can stay in its
  // library.
  if (!executable_output(info) || !h->non_got_reference) return true;

  if (info->no_copy_relocs) {
    // Clearing the flag tells allocate to keep the dynamic relocations, since no copy will take
    // their place.
    h->non_got_reference = 0;
    return true;
  }

  // Relocations in writable sections can be applied at load time without harm. One in a read-only
  // section would force the loader to write to it, and the copy avoids that.
  bool readonly = false;
  for (kel_elf_dyn_relocs *p = eh->dyn_relocs; p != nullptr; p = p->next) {
    kel_section *s = p->sec->output_section;
    if (s != nullptr && (s->flags & KEL_SEC_READONLY) != 0) {
      readonly = true;
      break;
    }
  }
  if (!readonly) {
    h->non_got_reference = 0;
    return true;
  }

  elf_x86_64_link_hash_table *htab = elf_x86_64_hash_table(info);
  if (htab == nullptr) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  kel_section *s = h->root.u.def.section;
  // A symbol of size zero, or one in a section that is not loaded, has nothing to copy and gets no
  // relocation row.
  if (s != nullptr && (s->flags & KEL_SEC_ALLOC) != 0 && h->size != 0) {
    grow(htab->bss_reloc_section, rela_size(info->output));
    h->has_copy_reloc = 1;
  }
  return _kel_elf_adjust_dynamic_copy(info, h, htab->dynbss_section);
}

// ---- The TLS module base ----

bool elf_x86_64_always_size_sections(kel *out_obj, kel_link_info *info) {
  elf_x86_no_local_ifunc_slots(elf_x86_64_hash_table(info));
  kel_elf_link_hash_table *ehtab = kel_elf_hash_table(info);
  kel_section *tls = ehtab != nullptr ? ehtab->tls_section : nullptr;
  if (tls == nullptr) return true;
  // TLS descriptor code uses this name for the start of the module's TLS block. An output that
  // does not refer to it as a TLS symbol gets no definition.
  kel_elf_link_hash_entry *base = elf_entry(kel_link_hash_lookup(
      info->link_hash, "_TLS_MODULE_BASE_", false, false, false));
  if (base == nullptr || base->elf_type != STT_TLS) return true;
  elf_x86_64_link_hash_table *htab = elf_x86_64_hash_table(info);
  if (htab == nullptr) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(out_obj);
  kel_link_hash_entry *bh = &base->root;
  // The symbol is defined at offset 0 of the TLS section. It describes this module alone, so it is
  // made hidden and local below and cannot be bound from outside.
  if (!_kel_generic_link_add_one_symbol(info, out_obj, "_TLS_MODULE_BASE_",
                                        KEL_SYM_LOCAL, tls, 0, nullptr, false,
                                        bed->collect_constructors, &bh))
    return false;
  kel_elf_link_hash_entry *h = elf_entry(bh);
  htab->tls_module_base = h;
  h->defined_regular = 1;
  h->root.linker_defined = 1;
  // Visibility takes the low two bits of st_other; masking with ~3 keeps the other bits.
  h->st_other = static_cast<uint8_t>((h->st_other & ~3u) | STV_HIDDEN);
  hide_symbol(bed, info, h, true);
  return true;
}

// ---- Allocating the space of a symbol ----

namespace {

bool record_dynamic(kel_link_info *info, kel_elf_link_hash_entry *h) {
  return kel_elf_link_record_dynamic_symbol(info, h);
}

// Turns one symbol's counts into space, in the order PLT, GOT, dynamic relocations. A stage may
// make the symbol dynamic, and later stages read dynamic_index. A section's size at the moment of
// booking is the new entry's offset. Counts are overwritten by offsets, so a symbol must pass here
// once, after elf_x86_64_convert_load has given back the GOT references it removed.
bool allocate(kel_elf_link_hash_entry *h, kel_link_info *info) {
  if (h->root.type == kel_link_hash_indirect) return true;
  elf_x86_64_link_hash_table *htab = elf_x86_64_hash_table(info);
  if (htab == nullptr) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  elf_x86_64_link_hash_entry *eh = x86_64_entry(h);
  kel_elf_link_hash_table *e = &htab->elf;
  const unsigned int plt_size =
      elf_x86_64_backend_plt_layout(info->output)->plt_entry_size;
  const uint64_t relasize = rela_size(info->output);
  const bool pic = pic_output(info);
  const bool z = elf_x86_64_resolved_to_zero(info, eh);

  // Only a normal function may do without its PLT entry because of function pointers. For another
  // type a zero here reduces the comparison below to whether the PLT is referenced at all.
  if (h->elf_type != STT_FUNC) eh->function_pointer_refs = 0;

  if (h->elf_type == STT_GNU_IFUNC && h->defined_regular) {
    bool readonly = false;
    // This call does the whole accounting for an indirect function defined here, so the ordinary
    // PLT and GOT stages are skipped.
    if (!_kel_elf_allocate_ifunc_dyn_relocs(info, h, &eh->dyn_relocs, &readonly,
                                            plt_size, plt_size, 8, true))
      return false;
    // One symbol's answer must not hide another's.
    htab->readonly_dynrelocs_against_ifunc |= readonly;
    if (elf_x86_offset(h->plt) != elf_x86_no_offset &&
        htab->plt_bnd != nullptr) {
      elf_x86_set_offset(eh->plt_bnd, htab->plt_bnd->size);
      htab->plt_bnd->size += 8;
    }
    return true;
  }

  // If the writable pointers are the only PLT references, the dynamic linker can fill them and no
  // entry is made: with 2 references and 2 pointers, 2 > 2 is false. A third reference from code
  // makes it 3 > 2, and an entry is booked.
  if (e->dynamic_sections_created &&
      elf_x86_refcount(h->plt) > eh->function_pointer_refs) {
    // With a PLT entry in place, a fixed-address executable can use the entry's address for those
    // pointers. The zero lets the last stage drop their dynamic relocations.
    eh->function_pointer_refs = 0;
    if (h->dynamic_index == -1 && !h->forced_local && !z &&
        !record_dynamic(info, h))
      return false;
    kel_section *plt = e->plt_section;
    if (plt != nullptr &&
        (pic || (!h->forced_local && h->dynamic_index != -1))) {
      // The first entry is reserved for the code that enters the dynamic linker during lazy
      // binding. With 16-byte entries the first symbol gets offset 16 and the next one 32.
      if (plt->size == 0) plt->size = plt_size;
      elf_x86_set_offset(h->plt, plt->size);
      if (htab->plt_bnd != nullptr)
        elf_x86_set_offset(eh->plt_bnd, htab->plt_bnd->size);
      if (!pic && !h->defined_regular) {
        // The PLT entry stands for the symbol's address everywhere.
        if (htab->plt_bnd != nullptr) {
          h->root.u.def.section = htab->plt_bnd;
          h->root.u.def.value = elf_x86_offset(eh->plt_bnd);
        } else {
          h->root.u.def.section = plt;
          h->root.u.def.value = elf_x86_offset(h->plt);
        }
      }
      plt->size += plt_size;
      grow(htab->plt_bnd, 8);
      // The entry's jump slot takes one word in ".got.plt" and is filled through one relocation,
      // unless the symbol resolves to zero. reloc_count rises together with the size here, whereas
      // TLS descriptors raise the size alone.
      grow(e->got_plt_section, 8);
      if (!z && e->plt_reloc_section != nullptr) {
        e->plt_reloc_section->size += relasize;
        e->plt_reloc_section->reloc_count += 1;
      }
    } else {
      elf_x86_set_offset(eh->plt_got, elf_x86_no_offset);
      elf_x86_set_offset(h->plt, elf_x86_no_offset);
      h->needs_plt = 0;
    }
  } else {
    elf_x86_set_offset(eh->plt_got, elf_x86_no_offset);
    elf_x86_set_offset(h->plt, elf_x86_no_offset);
    h->needs_plt = 0;
  }

  eh->tlsdesc_got = -1;
  if (elf_x86_refcount(h->got) > 0) {
    // The offset of an executable's own TLS variable from the thread pointer is known at link
    // time. The access becomes a constant, and the slot is not needed.
    if (executable_output(info) && h->dynamic_index == -1 &&
        eh->tls_type == GOT_TLS_IE) {
      elf_x86_set_offset(h->got, elf_x86_no_offset);
    } else {
      if (h->dynamic_index == -1 && !h->forced_local && !z &&
          !record_dynamic(info, h))
        return false;
      const uint8_t kind = eh->tls_type;
      kel_section *got = e->got_section;
      kel_section *gotplt = e->got_plt_section;
      kel_section *relplt = e->plt_reloc_section;
      // A TLS descriptor takes two words in ".got.plt". Its offset is recorded without the jump
      // slots booked so far, so that slots added later do not change it: 24 header bytes and 2
      // slots make a size of 40, and 40 - 16 records 24. The value put in h->got says there is no
      // ".got" slot, and the next block overwrites it if there is one.
      if (got_tls_gdesc_p(kind) && gotplt != nullptr) {
        eh->tlsdesc_got = static_cast<int64_t>(
            gotplt->size - 8 * (relplt != nullptr ? relplt->reloc_count : 0));
        gotplt->size += 16;
        elf_x86_set_offset(h->got, elf_x86_tlsdesc_only);
      }
      // A general-dynamic access needs two words, the module and the offset within it; other kinds
      // need one. A symbol with both the general-dynamic and descriptor bits passes both blocks
      // and gets both forms.
      if (kind != GOT_TLS_GDESC && got != nullptr) {
        elf_x86_set_offset(h->got, got->size);
        got->size += got_tls_gd_p(kind) ? 16 : 8;
      }
      kel_section *relgot = e->got_reloc_section;
      // For general-dynamic, a symbol without a dynamic index needs one row for the module, as its
      // offset within the module is known; a dynamic one needs two. A normal slot needs a row when
      // the load address or the dynamic linker decides its value, so an undefined weak symbol that
      // ends up zero takes none.
      if (kind == GOT_TLS_IE) {
        grow(relgot, relasize);
      } else if (got_tls_gd_p(kind)) {
        grow(relgot, h->dynamic_index == -1 ? relasize : 2 * relasize);
      } else if (kind != GOT_TLS_GDESC &&
                 ((KEL_ELF_VISIBILITY(h->st_other) == STV_DEFAULT && !z) ||
                  h->root.type != kel_link_hash_undefweak) &&
                 (pic || (e->dynamic_sections_created && !h->forced_local &&
                          h->dynamic_index != -1)) &&
                 !(pic && elf_x86_local_absolute(h, info))) {
        grow(relgot, relasize);
      }
      if (got_tls_gdesc_p(kind)) {
        grow(relplt, relasize);
        // The value is only a mark that a descriptor was booked. elf_x86_64_size_dynamic_sections
        // replaces it with an offset, or with 0 if no lazy entry is made.
        htab->tlsdesc_plt = ~uint64_t{0};
      }
    }
  } else {
    elf_x86_set_offset(h->got, elf_x86_no_offset);
  }

  if (eh->dyn_relocs == nullptr) return true;

  if (pic) {
    // Both ends of a PC-relative reference within the output move together at load, so it is
    // finished at link time. An absolute symbol does not move at all, so the next test drops the
    // whole list.
    if (calls_local(h, info)) drop_pc_relative(&eh->dyn_relocs);
    if (elf_x86_local_absolute(h, info)) eh->dyn_relocs = nullptr;
    if (eh->dyn_relocs != nullptr) {
      if (h->root.type == kel_link_hash_undefweak) {
        if (KEL_ELF_VISIBILITY(h->st_other) != STV_DEFAULT || z) {
          eh->dyn_relocs = nullptr;
        } else if (h->dynamic_index == -1 && !h->forced_local &&
                   !record_dynamic(info, h)) {
          return false;
        }
      } else if (executable_output(info) &&
                 (h->has_copy_reloc || eh->needs_copy) && h->defined_dynamic &&
                 !h->defined_regular) {
        for (kel_elf_dyn_relocs **pp = &eh->dyn_relocs;
             kel_elf_dyn_relocs *p = *pp;) {
          if (p->pc_count != 0)
            *pp = p->next;
          else
            pp = &p->next;
        }
      }
    }
  } else {
    bool keep = false;
    // In a fixed-address executable the relocations stay only if neither a copy nor a PLT entry
    // settles the references, and if the symbol comes from a shared object or is undefined. The
    // dynamic index is tested last because a row names its symbol by that index.
    if ((!h->non_got_reference || eh->function_pointer_refs > 0 ||
         (h->root.type == kel_link_hash_undefweak && !z)) &&
        ((h->defined_dynamic && !h->defined_regular) ||
         (e->dynamic_sections_created &&
          (h->root.type == kel_link_hash_undefweak ||
           h->root.type == kel_link_hash_undefined)))) {
      if (h->dynamic_index == -1 && !h->forced_local && !z &&
          !record_dynamic(info, h))
        return false;
      keep = h->dynamic_index != -1;
    }
    if (!keep) {
      eh->dyn_relocs = nullptr;
      eh->function_pointer_refs = 0;
      return true;
    }
  }

  for (kel_elf_dyn_relocs *p = eh->dyn_relocs; p != nullptr; p = p->next) {
    if (dropped_input(p->sec)) continue;
    // The scan made this section when it counted the relocation, so it should exist for each node
    // left. With 24-byte ELF64 rows, a count of 3 adds 72 bytes.
    kel_elf_section_data *d = kel_elf_section_data_of(p->sec);
    kel_section *sreloc = d != nullptr ? d->dynamic_reloc_section : nullptr;
    KEL_ASSERT(sreloc != nullptr);
    grow(sreloc, p->count * relasize);
  }
  return true;
}

}  // namespace

bool elf_x86_64_allocate_dynrelocs(kel_elf_link_hash_entry *h, void *data) {
  auto *state = static_cast<kel_elf_info_failed *>(data);
  if (allocate(h, state->info)) return true;
  state->failed = true;
  return false;
}

bool elf_x86_64_allocate_local_dynrelocs(void **slot, void *data) {
  auto *h = static_cast<kel_elf_link_hash_entry *>(*slot);
  // The scan sets these fields when it enters a local indirect function. An entry without them
  // means broken bookkeeping inside the linker and not a bad input, hence the abort.
  if (h->elf_type != STT_GNU_IFUNC || !h->defined_regular ||
      !h->referenced_regular || !h->forced_local ||
      h->root.type != kel_link_hash_defined)
    _kel_abort(source_name, __LINE__, "elf_x86_64_allocate_local_dynrelocs");
  return elf_x86_64_allocate_dynrelocs(h, data);
}

// The answer is left in info->dt_flags, not in the return value: false means that a dynamic
// relocation in a read-only output section was found, and is no failure. This differs from the
// allocation callbacks above, where false is an error.
bool elf_x86_64_readonly_dynrelocs(kel_elf_link_hash_entry *h, void *data) {
  kel_link_info *info = static_cast<kel_link_info *>(data);
  if (h->forced_local && h->elf_type == STT_GNU_IFUNC) return true;
  elf_x86_64_link_hash_entry *eh = x86_64_entry(h);
  for (kel_elf_dyn_relocs *p = eh->dyn_relocs; p != nullptr; p = p->next) {
    kel_section *s = p->sec->output_section;
    if (s != nullptr && (s->flags & KEL_SEC_READONLY) != 0) {
      info->dt_flags |= DF_TEXTREL;
      if (((info->warn_shared_text_relocs && pic_output(info)) ||
           info->text_relocs_are_errors) &&
          info->callbacks != nullptr && info->callbacks->einfo != nullptr)
        info->callbacks->einfo(
            _("%P: %B: warning: relocation against `%s' in readonly section "
              "`%A'\n"),
            p->sec->owner, h->root.root.string, p->sec);
      // The first one is enough: the walk ends here.
      return false;
    }
  }
  return true;
}

// ---- Relaxing GOT loads ----

namespace {

bool is_x86_64_input(const kel *obj) {
  return obj->target->flavour == kel_flavour_elf &&
         obj->format_data != nullptr &&
         kel_elf_tdata(obj)->target_id == KEL_ELF_X86_64_ELF_DATA;
}

// Large-model sections may lie beyond the 2 GB reach of a 32-bit displacement, so loads of symbols
// in them keep using the GOT.
bool section_is_large(const kel_section *s) {
  if (s == &_kel_elf_large_com_section) return true;
  const kel_elf_section_data *d = kel_elf_section_data_of(s);
  return s->owner != nullptr && d != nullptr &&
         (d->this_hdr.sh_flags & SHF_X86_64_LARGE) != 0;
}

// Gives every output section that is not debugging information the
// running total of its input sections' aligned sizes as compressed_size:
// the estimate of where it starts.
void estimate_output_offsets(kel *out_obj) {
  uint64_t size = 0;
  // One total runs through the sections and is stored after a section's own inputs were added; the
  // difference of two stored values serves as their distance. Inputs of 0x14 and 8 bytes, both
  // aligned to 16, take the total from 0 to 0x14, then to 0x20 by rounding, then to 0x28.
  for (kel_section *o = out_obj->first_section; o != nullptr; o = o->next) {
    if ((o->flags & KEL_SEC_DEBUGGING) != 0) continue;
    for (kel_link_order *lo = o->link_orders_first; lo != nullptr;
         lo = lo->next) {
      if (lo->type != kel_link_order_indirect ||
          lo->u.indirect.section == nullptr)
        continue;
      const kel_section *i = lo->u.indirect.section;
      // Shifting a 64-bit value by 64 or more is undefined in C++, so the exponent is capped at
      // 63.
      const uint32_t p = i->alignment_power < 63 ? i->alignment_power : 63;
      const uint64_t a = uint64_t{1} << p;
      size = (size + a - 1) & ~(a - 1);
      size += i->size;
    }
    o->compressed_size = size;
  }
}

struct target {
  kel_section *sec = nullptr;
  uint64_t offset = 0;
  bool section_symbol = false;
};

// Whether a PC-relative reference from ROFF of SEC to TGT can overflow.
bool may_overflow(kel *in_obj, kel_link_info *info, kel_section *sec,
                  uint64_t roff, const target &tgt) {
  // toff becomes the target's offset with the addend of -4 applied, the one value
  // elf_x86_64_convert_load lets through. In a merged section the offset must be mapped to the
  // merged contents. For a section symbol the addend helps to pick the item, so it goes in before
  // the mapping; for another symbol the symbol picks the item, and the addend follows.
  kel_section *tsec = tgt.sec;
  uint64_t toff = tgt.offset;
  if ((tsec->flags & KEL_SEC_MERGE) != 0 && tsec->info_kind == 2) {
    kel_elf_section_data *d = kel_elf_section_data_of(tsec);
    void *sec_info = d != nullptr ? d->section_info : nullptr;
    if (sec_info != nullptr) {
      if (tgt.section_symbol)
        toff = _kel_merged_section_offset(in_obj, &tsec, sec_info, toff - 4);
      else
        toff = _kel_merged_section_offset(in_obj, &tsec, sec_info, toff) - 4;
    } else {
      toff -= 4;
    }
  } else {
    toff -= 4;
  }
  // Adding 0x80000000 shifts the signed 32-bit range to 0..0xffffffff, so one unsigned comparison
  // checks both ends. A distance of -0x80000000 gives 0 and fits; 0x80000000 gives 0x100000000 and
  // does not.
  if (tsec->output_section == sec->output_section)
    return toff - roff + 0x80000000u > 0xffffffffu;
  if (tsec->output_section == nullptr || sec->output_section == nullptr)
    return true;
  // The totals are worked out on first need; a zero is taken to mean that this has not happened
  // yet.
  if (sec->output_section->compressed_size == 0)
    estimate_output_offsets(info->output);
  const int64_t d = static_cast<int64_t>(tsec->output_section->compressed_size -
                                         sec->output_section->compressed_size);
  // Final addresses are not known yet, so the test errs towards keeping the load: a target
  // estimated to lie before the code counts as out of reach, and a page is added below for gaps
  // the layout may insert.
  if (d < 0) return true;
  const uint64_t page = kel_elf_get_backend_data(in_obj)->maxpagesize;
  return page + toff + static_cast<uint64_t>(d) - roff + 0x80000000u >
         0xffffffffu;
}

// In a REX byte, W selects a 64-bit operand and R extends the register field of ModRM. Turning a
// load into an immediate form moves the register to the other ModRM field, whose extension is bit
// B, so R has to move along: 4 >> 2 is 1.
constexpr uint8_t rex_w = 8;
constexpr uint8_t rex_r = 4;

}  // namespace

// Rewrites loads, calls and jumps through the GOT into direct forms of the same length and gives
// back their GOT references, so it must run before GOT slots are sized. An instruction that fails
// a test is left as it was, still correct through its slot; that is why most doubts below end in
// "continue" and not in an error.
bool elf_x86_64_convert_load(kel *in_obj, kel_section *sec,
                             kel_link_info *info) {
  if ((sec->flags & KEL_SEC_CODE) == 0 || sec->reloc_count == 0 ||
      !elf_x86_needs_convert_load(sec) || discarded_section(sec))
    return true;
  kel_elf_link_hash_table *ehtab = kel_elf_hash_table(info);
  elf_x86_64_link_hash_table *htab = elf_x86_64_hash_table(info);
  kel_elf_section_data *sd = kel_elf_section_data_of(sec);
  if (ehtab == nullptr || htab == nullptr || sd == nullptr) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }

  // Noted before the read, to tell an array the section already holds from one made by this call.
  // Only the latter may be freed here.
  elf_rela *const cached_relocs = sd->cached_relocs;
  elf_rela *relocs = _kel_elf_link_read_relocs(in_obj, sec, nullptr, nullptr,
                                               info->keep_memory);
  if (relocs == nullptr) return false;
  // The reader caches what it reads when memory is kept.
  const bool relocs_here = relocs != cached_relocs && !info->keep_memory;

  uint8_t *contents = sd->this_hdr.contents;
  uint8_t *contents_here = nullptr;
  if (contents == nullptr) {
    if (!kel_malloc_and_get_section(in_obj, sec, &contents_here)) {
      if (relocs_here) free(relocs);
      return false;
    }
    contents = contents_here;
  }
  const uint64_t size = sec->size;

  kel_elf_object_data *tdata = kel_elf_tdata(in_obj);
  elf_shdr *symtab_hdr = &tdata->symtab_header;
  const uint64_t first_global = symtab_hdr->sh_info;
  const uint64_t num_syms = symtab_hdr->sh_entsize != 0
                                ? symtab_hdr->sh_size / symtab_hdr->sh_entsize
                                : 0;
  const bool pic = pic_output(info);
  const bool no_overflow = info->optimize_level > 1;
  const bool out64 = elf_x86_64_is_64(info->output);
  bool changed = false;

  for (uint32_t i = 0; i < sec->reloc_count; ++i) {
    elf_rela *rel = &relocs[i];
    unsigned int r_type = static_cast<unsigned int>(rel->r_info & 0xff);
    if (r_type != R_X86_64_GOTPCREL && r_type != R_X86_64_GOTPCRELX &&
        r_type != R_X86_64_REX_GOTPCRELX)
      continue;
    const bool relocx = r_type != R_X86_64_GOTPCREL;
    const uint64_t roff = rel->r_offset;
    // Every byte the rewrite reads or writes: the REX byte (or the opcode)
    // before the field, and the 4-byte field itself.
    const uint64_t before = r_type == R_X86_64_REX_GOTPCRELX ? 3 : 2;
    // size < 4 is tested before size - 4 is formed, since the unsigned subtraction would wrap.
    if (roff < before || size < 4 || roff > size - 4) continue;
    // An addend of -4 means that the field ends the instruction and the load reads the slot
    // itself. Another value would address something beside the slot or be followed by more
    // instruction bytes.
    if (rel->r_addend != -4) continue;
    const uint8_t opcode = contents[roff - 2];
    // A plain R_X86_64_GOTPCREL promises nothing about the bytes around the field. A mov is still
    // possible, since turning it into lea changes the opcode alone and leaves a REX prefix as it
    // is.
    if (!relocx && opcode != 0x8b) continue;

    const uint64_t r_symndx = htab->r_sym(rel->r_info);
    if (r_symndx >= num_syms) continue;
    kel_elf_link_hash_entry *h = nullptr;
    const bool local = r_symndx < first_global;
    if (local) {
      h = elf_x86_64_get_local_sym_hash(htab, in_obj, rel, false);
    } else if (tdata->link_sym_hashes != nullptr) {
      h = follow_links(tdata->link_sym_hashes[r_symndx - first_global]);
      if (h == nullptr) continue;
    }
    // The address of an indirect function is known only after its resolver has run, so the load
    // has to stay.
    if (h != nullptr && h->elf_type == STT_GNU_IFUNC) continue;

    // Chooses between a PC-relative result and an absolute immediate. A branch has only the first
    // form here, position-independent code cannot hold an absolute address, and without a
    // GOTPCRELX type it is unknown whether there is a REX byte to adjust.
    bool to_pc32 = opcode == 0xff || !relocx || no_overflow || pic;
    target tgt;
    bool check_distance = true;
    if (h == nullptr) {
      elf_sym *isym = kel_sym_from_r_symndx(&htab->sym_cache, in_obj, r_symndx);
      if (isym == nullptr || isym->st_shndx == SHN_UNDEF) continue;
      if (isym->st_shndx == SHN_ABS)
        tgt.sec = kel_abs_section_ptr;
      else if (isym->st_shndx == SHN_COMMON)
        tgt.sec = kel_com_section_ptr;
      else if (isym->st_shndx == SHN_X86_64_LCOMMON)
        tgt.sec = &_kel_elf_large_com_section;
      else
        tgt.sec = kel_section_from_elf_index(in_obj, isym->st_shndx);
      // A bogus section index names no section: leave the load alone.
      if (tgt.sec == nullptr) continue;
      tgt.offset = isym->st_value;
      tgt.section_symbol = ELF_ST_TYPE(isym->st_info) == STT_SECTION;
    } else {
      elf_x86_64_link_hash_entry *eh = x86_64_entry(h);
      // Such a symbol is zero at run time. A load or test can take zero as an immediate, which
      // fits. A PC-relative form would have to reach address 0, which position-independent code
      // cannot know at link time. There is no target section, so the distance is not checked.
      if ((relocx || opcode == 0x8b) &&
          h->root.type == kel_link_hash_undefweak && executable_output(info) &&
          (htab->interp == nullptr || eh->has_non_got_reloc ||
           !info->dynamic_undefined_weak)) {
        if (opcode == 0xff) {
          if (no_overflow) continue;
        } else if (relocx) {
          to_pc32 = false;
        }
        if (to_pc32 && pic) continue;
        check_distance = false;
      } else if ((h->defined_regular || is_defined(h)) &&
                 h != ehtab->dynamic_symbol &&
                 _kel_elf_symbol_refs_local_p(h, info, false)) {
        if (h->defined_regular && (h->root.type == kel_link_hash_new ||
                                   h->root.type == kel_link_hash_undefined)) {
          // Defined by an assignment: no section to measure from yet.
          if (no_overflow) continue;
          check_distance = false;
        } else {
          tgt.sec = h->root.u.def.section;
          tgt.offset = h->root.u.def.value;
          if (tgt.sec == nullptr) continue;
        }
      } else {
        continue;
      }
    }

    if (check_distance) {
      if (section_is_large(tgt.sec)) continue;
      if (to_pc32 && may_overflow(in_obj, info, sec, roff, tgt)) continue;
    }

    // Rewrite the instruction.
    if (opcode == 0xff) {
      uint8_t nop;
      uint64_t nop_offset;
      uint8_t modrm;
      // The six bytes "ff 25 disp32" become "e9 disp32 90". The field moves back by one byte, and
      // rel->r_offset must follow it. The addend of -4 stays right, because the displacement still
      // counts from the end of its own field.
      if (contents[roff - 1] == 0x25) {
        // jmp *foo@GOTPCREL(%rip) -> jmp foo; nop
        modrm = 0xe9;
        nop = 0x90;
        nop_offset = roff + 3;
        memmove(contents + roff - 1, contents + roff, 4);
        rel->r_offset = roff - 1;
      } else {
        // call *foo@GOTPCREL(%rip) -> a one-byte prefix or suffix and call foo
        modrm = 0xe8;
        // Here the padding is fixed to a prefix whatever the link options say: "ff 15 disp32"
        // becomes "67 e8 disp32", and the field stays where it was.
        if (h != nullptr && x86_64_entry(h)->tls_get_addr == 1) {
          nop = 0x67;
          nop_offset = roff - 2;
        } else {
          nop = info->call_nop_byte;
          if (info->call_nop_as_suffix) {
            nop_offset = roff + 3;
            memmove(contents + roff - 1, contents + roff, 4);
            rel->r_offset = roff - 1;
          } else {
            nop_offset = roff - 2;
          }
        }
      }
      contents[nop_offset] = nop;
      contents[rel->r_offset - 1] = modrm;
      r_type = R_X86_64_PC32;
    } else {
      uint8_t rex = r_type == R_X86_64_REX_GOTPCRELX ? contents[roff - 3] : 0;
      uint8_t rex_mask = rex_r;
      uint8_t new_opcode;
      // ModRM is kept, since lea takes the same RIP-relative operand: "48 8b 05" becomes "48 8d
      // 05". The addend stays -4 as well.
      if (opcode == 0x8b && to_pc32) {
        // mov foo@GOTPCREL(%rip), %reg -> lea foo(%rip), %reg
        new_opcode = 0x8d;
        r_type = R_X86_64_PC32;
      } else {
        if (to_pc32) continue;
        uint8_t modrm = contents[roff - 1];
        if (opcode == 0x8b) {
          // mov foo@GOTPCREL(%rip), %reg -> mov $foo, %reg
          new_opcode = 0xc7;
          modrm = static_cast<uint8_t>(0xc0 | (modrm & 0x38) >> 3);
          // With REX.W the processor sign-extends the immediate to 64 bits, so the value must fit
          // R_X86_64_32S. Otherwise W is cleared: a 32-bit move zero-extends, and R_X86_64_32
          // covers addresses up to 4 GB.
          if ((rex & rex_w) != 0 && out64) {
            r_type = R_X86_64_32S;
          } else {
            r_type = R_X86_64_32;
            rex_mask |= rex_w;
          }
        } else {
          // For the binary operations, bits 3 to 5 of the old opcode name the operation, and
          // opcode 0x81 expects that number in the same bits of ModRM. For "48 03 0d", an add to
          // %rcx, (0x0d & 0x38) >> 3 is 1 and 0x03 & 0x3c is 0, so ModRM is c1 and the result is
          // "48 81 c1". A cmp, 0x3b, adds 0x38 and gives f9.
          if (opcode == 0x85) {
            // test %reg, foo@GOTPCREL(%rip) -> test $foo, %reg
            modrm = static_cast<uint8_t>(0xc0 | (modrm & 0x38) >> 3);
            new_opcode = 0xf7;
          } else {
            // binop foo@GOTPCREL(%rip), %reg -> binop $foo, %reg
            modrm = static_cast<uint8_t>(0xc0 | (modrm & 0x38) >> 3 |
                                         (opcode & 0x3c));
            new_opcode = 0x81;
          }
          r_type = (rex & rex_w) != 0 ? R_X86_64_32S : R_X86_64_32;
        }
        contents[roff - 1] = modrm;
        // For a mov to %r9 the REX byte is 4c. Clearing R leaves 48, and adding B gives 49; when W
        // is cleared too, the result is 41.
        if (rex != 0)
          contents[roff - 3] =
              static_cast<uint8_t>((rex & ~rex_mask) | (rex & rex_r) >> 2);
        // An immediate is not relative to the instruction, so the -4 must go.
        rel->r_addend = 0;
      }
      contents[roff - 2] = new_opcode;
    }

    rel->r_info = htab->r_info(r_symndx, r_type);
    // Gives back the reference the scan counted. When no reference is left, sizing makes no slot
    // for the symbol.
    if (h != nullptr) {
      elf_x86_drop_ref(h->got);
    } else {
      elf_x86_64_local_arrays la = elf_x86_64_locals(in_obj);
      if (la.got != nullptr && r_symndx < la.count && la.got[r_symndx] > 0)
        la.got[r_symndx] -= 1;
    }
    changed = true;
  }

  // The new bytes and the new relocation types belong together and must both outlive this call, or
  // relocation would apply one to the old form of the other. Buffers read here are copied into the
  // input's pool; data the section already held was edited in place.
  if (contents_here != nullptr) {
    if (changed || info->keep_memory) {
      // Kept contents live as long as the input.
      auto *kept =
          static_cast<uint8_t *>(kel_alloc(in_obj, size == 0 ? 1 : size));
      if (kept == nullptr) {
        free(contents_here);
        if (relocs_here) free(relocs);
        return false;
      }
      memcpy(kept, contents_here, size);
      sd->this_hdr.contents = kept;
    }
    free(contents_here);
  }
  if (relocs_here) {
    if (changed) {
      auto *kept = static_cast<elf_rela *>(
          kel_alloc(in_obj, sec->reloc_count * sizeof(elf_rela)));
      if (kept == nullptr) {
        free(relocs);
        return false;
      }
      memcpy(kept, relocs, sec->reloc_count * sizeof(elf_rela));
      sd->cached_relocs = kept;
    }
    free(relocs);
  }
  return true;
}

// ---- Sizing the dynamic sections ----

namespace {

bool add_entry(kel_link_info *info, uint64_t tag, uint64_t value) {
  return _kel_elf_add_dynamic_entry(info, tag, value);
}

void warn_readonly_local(kel_link_info *info, kel *in_obj, kel_section *sec) {
  if (((info->warn_shared_text_relocs && pic_output(info)) ||
       info->text_relocs_are_errors) &&
      info->callbacks != nullptr && info->callbacks->einfo != nullptr)
    info->callbacks->einfo(
        _("%P: %B: warning: relocation in readonly section `%A'\n"), in_obj,
        sec);
}

}  // namespace

// The order is fixed. Loads are relaxed in all inputs before the global symbols are walked, since
// a global's GOT references may come from several of them. What grows a section comes before its
// memory is allocated, and the dynamic tags come last because they depend on which sections ended
// up empty.
bool elf_x86_64_size_dynamic_sections(kel *out_obj, kel_link_info *info) {
  elf_x86_64_link_hash_table *htab = elf_x86_64_hash_table(info);
  if (htab == nullptr) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  kel_elf_link_hash_table *e = &htab->elf;
  kel *dynobj = e->dynamic_object;
  if (dynobj == nullptr)
    _kel_abort(source_name, __LINE__, "elf_x86_64_size_dynamic_sections");
  const uint64_t relasize = rela_size(out_obj);
  const bool pic = pic_output(info);
  const elf_x86_64_plt_layout *layout = elf_x86_64_backend_plt_layout(out_obj);

  for (kel *in_obj = info->inputs; in_obj != nullptr;
       in_obj = in_obj->link.next_input) {
    if (!is_x86_64_input(in_obj)) continue;
    for (kel_section *s = in_obj->first_section; s != nullptr; s = s->next) {
      if (!elf_x86_64_convert_load(in_obj, s, info)) return false;
      kel_elf_dyn_relocs **head = elf_x86_local_dyn_relocs(s);
      for (kel_elf_dyn_relocs *p = head != nullptr ? *head : nullptr;
           p != nullptr; p = p->next) {
        // The list hangs on the section that holds the symbols, while p->sec is the section to be
        // relocated. So p->sec decides whether the rows count and whether text is touched.
        if (dropped_input(p->sec) || p->count == 0) continue;
        kel_elf_section_data *d = kel_elf_section_data_of(p->sec);
        kel_section *srel = d != nullptr ? d->dynamic_reloc_section : nullptr;
        grow(srel, p->count * relasize);
        kel_section *os = p->sec->output_section;
        if (os != nullptr && (os->flags & KEL_SEC_READONLY) != 0 &&
            (info->dt_flags & DF_TEXTREL) == 0) {
          // Setting the flag also limits the warning to the first such section.
          info->dt_flags |= DF_TEXTREL;
          warn_readonly_local(info, in_obj, p->sec);
        }
      }
    }

    elf_x86_64_local_arrays la = elf_x86_64_locals(in_obj);
    if (la.got == nullptr) continue;
    kel_section *got = e->got_section;
    kel_section *gotplt = e->got_plt_section;
    kel_section *relgot = e->got_reloc_section;
    kel_section *relplt = e->plt_reloc_section;
    for (uint64_t i = 0; i < la.count; ++i) {
      la.tlsdesc_got[i] = elf_x86_no_offset;
      // The array is reused: a count goes in and an offset comes out, with -1 for no slot. This is
      // why elf_x86_64_convert_load must have seen all sections of the input before.
      if (la.got[i] <= 0) {
        la.got[i] = -1;
        continue;
      }
      const uint8_t k = la.tls_type[i];
      if (got_tls_gdesc_p(k) && gotplt != nullptr) {
        la.tlsdesc_got[i] =
            gotplt->size - 8 * (relplt != nullptr ? relplt->reloc_count : 0);
        gotplt->size += 16;
        // Marks a symbol that has a descriptor but no ".got" slot; the next block overwrites it if
        // there is one.
        la.got[i] = -2;
      }
      if (k != GOT_TLS_GDESC && got != nullptr) {
        la.got[i] = static_cast<int64_t>(got->size);
        got->size += got_tls_gd_p(k) ? 16 : 8;
      }
      // A local general-dynamic slot takes one row, for the module, because the offset within it
      // is known. A normal slot needs a row only when the output can be loaded at another address.
      if (pic || k == GOT_TLS_GD || k == GOT_TLS_IE || got_tls_gdesc_p(k)) {
        if (got_tls_gdesc_p(k)) {
          grow(relplt, relasize);
          htab->tlsdesc_plt = ~uint64_t{0};
        }
        if (k != GOT_TLS_GDESC) grow(relgot, relasize);
      }
    }
  }

  if (elf_x86_refcount(htab->tls_ld_got) > 0 && e->got_section != nullptr) {
    // The entry has two words but one relocation, which supplies the module; the offset word needs
    // none.
    elf_x86_set_offset(htab->tls_ld_got, e->got_section->size);
    e->got_section->size += 16;
    grow(e->got_reloc_section, relasize);
  } else {
    elf_x86_set_offset(htab->tls_ld_got, elf_x86_no_offset);
  }

  // Every walk carries its own failure: a stop is a failure here.
  kel_elf_info_failed eif{info, false};
  kel_link_hash_traverse(
      info->link_hash,
      [](kel_link_hash_entry *h, void *data) {
        return elf_x86_64_allocate_dynrelocs(elf_entry(h), data);
      },
      &eif);
  if (eif.failed) return false;
  if (htab->local_ifunc_table != nullptr) {
    htab_traverse(
        htab->local_ifunc_table,
        [](void **slot, void *data) -> int {
          return elf_x86_64_allocate_local_dynrelocs(slot, data) ? 1 : 0;
        },
        &eif);
    if (eif.failed) return false;
  }

  if (e->plt_reloc_section != nullptr) {
    // Relocations of TLS descriptors raised the section's size but not reloc_count, so the count
    // still stands for the jump slots. With a count of 5 the index starts at 4, the last of those
    // rows, and the jump table is 40 bytes long.
    htab->next_irelative_index = e->plt_reloc_section->reloc_count - 1;
    htab->gotplt_jump_table_size = 8 * e->plt_reloc_section->reloc_count;
  } else if (e->ifunc_plt_reloc_section != nullptr) {
    htab->next_irelative_index = e->ifunc_plt_reloc_section->reloc_count - 1;
  }

  if (htab->tlsdesc_plt != 0) {
    // With immediate binding the descriptors are resolved at load time, so the lazy entry is not
    // needed and the mark is cleared. Otherwise the entry takes one ".got" word and one PLT entry,
    // after the reserved first entry, which is made here if no symbol has made it.
    if ((info->dt_flags & DF_BIND_NOW) != 0 || e->plt_section == nullptr ||
        e->got_section == nullptr) {
      htab->tlsdesc_plt = 0;
    } else {
      htab->tlsdesc_got = e->got_section->size;
      e->got_section->size += 8;
      if (e->plt_section->size == 0)
        e->plt_section->size = layout->plt_entry_size;
      htab->tlsdesc_plt = e->plt_section->size;
      e->plt_section->size += layout->plt_entry_size;
    }
  }

  auto empty = [](const kel_section *s) {
    return s == nullptr || s->size == 0;
  };
  const kel_elf_backend_data *obed = kel_elf_get_backend_data(out_obj);
  // A ".got.plt" that holds just its header serves nobody if the PLT and GOT sections are empty
  // and no strong reference to the GOT symbol exists. The zero size makes the loop below exclude
  // it.
  if (e->got_plt_section != nullptr &&
      (e->got_symbol == nullptr ||
       !e->got_symbol->referenced_regular_nonweak) &&
      e->got_plt_section->size == obed->got_header_size &&
      empty(e->plt_section) && empty(e->got_section) &&
      empty(e->ifunc_plt_section) && empty(e->ifunc_got_section))
    e->got_plt_section->size = 0;

  if (htab->plt_unwind_section != nullptr && !empty(e->plt_section) &&
      !is_discarded_output(e->plt_section) && _kel_elf_eh_frame_present(info))
    htab->plt_unwind_section->size = layout->plt_unwind_template_size;

  bool relocs = false;
  for (kel_section *s = dynobj->first_section; s != nullptr; s = s->next) {
    if ((s->flags & KEL_SEC_LINKER_CREATED) == 0) continue;
    if (s == e->plt_section || s == e->got_section || s == e->got_plt_section ||
        s == e->ifunc_plt_section || s == e->ifunc_got_section ||
        s == htab->plt_bnd || s == htab->plt_got ||
        s == htab->plt_unwind_section || s == htab->dynbss_section) {
      // Sized above.
    } else if (strncmp(s->name, ".rela", 5) == 0) {
      // ".rela.plt" is left out because DT_JMPREL and its companions describe it, while this flag
      // leads to DT_RELA. Its reloc_count is kept as well.
      if (s->size != 0 && s != e->plt_reloc_section) relocs = true;
      if (s != e->plt_reloc_section) s->reloc_count = 0;
    } else {
      continue;
    }
    if (s->size == 0) {
      // Sections were made as soon as the scan saw a possible need, so some end up empty and are
      // taken out of the output here.
      s->flags |= KEL_SEC_EXCLUDE;
      continue;
    }
    if ((s->flags & KEL_SEC_HAS_CONTENTS) == 0) continue;
    // The memory is zeroed, so a relocation row that stays unfilled reads as R_X86_64_NONE, whose
    // number is 0.
    s->contents = static_cast<uint8_t *>(kel_zalloc(dynobj, s->size));
    if (s->contents == nullptr) return false;
  }

  // The PLT size is stored as 4 bytes at offset 36 of the copied template, hence the test for at
  // least 40 bytes. It can be filled in now because the PLT no longer grows.
  if (htab->plt_unwind_section != nullptr &&
      htab->plt_unwind_section->contents != nullptr &&
      htab->plt_unwind_section->size >= layout->plt_unwind_template_size &&
      layout->plt_unwind_template_size >= 40) {
    memcpy(htab->plt_unwind_section->contents, layout->plt_unwind_template,
           layout->plt_unwind_template_size);
    kel_putl32(e->plt_section->size, htab->plt_unwind_section->contents + 36);
  }

  if (!e->dynamic_sections_created) return true;
  // Most tags are added with the value 0, since addresses and final sizes are not known yet;
  // adding them now reserves their room in the dynamic section.
  if (executable_output(info) && !add_entry(info, DT_DEBUG, 0)) return false;
  if (!empty(e->plt_section)) {
    if (!add_entry(info, DT_PLTGOT, 0)) return false;
    if (!empty(e->plt_reloc_section) && (!add_entry(info, DT_PLTRELSZ, 0) ||
                                         !add_entry(info, DT_PLTREL, DT_RELA) ||
                                         !add_entry(info, DT_JMPREL, 0)))
      return false;
    if (htab->tlsdesc_plt != 0 && (!add_entry(info, DT_TLSDESC_PLT, 0) ||
                                   !add_entry(info, DT_TLSDESC_GOT, 0)))
      return false;
  }
  if (relocs) {
    if (!add_entry(info, DT_RELA, 0) || !add_entry(info, DT_RELASZ, 0) ||
        !add_entry(info, DT_RELAENT, relasize))
      return false;
    // The symbols are searched only if no local relocation has set the flag already.
    if ((info->dt_flags & DF_TEXTREL) == 0)
      kel_link_hash_traverse(
          info->link_hash,
          [](kel_link_hash_entry *h, void *data) {
            return elf_x86_64_readonly_dynrelocs(elf_entry(h), data);
          },
          info);
    if ((info->dt_flags & DF_TEXTREL) != 0) {
      // Text relocations against an indirect function are refused outright, whereas others only
      // lead to the DT_TEXTREL tag.
      if (htab->readonly_dynrelocs_against_ifunc) {
        if (info->callbacks != nullptr && info->callbacks->einfo != nullptr)
          info->callbacks->einfo(
              _("%P%X: read-only segment has dynamic IFUNC relocations; "
                "recompile with -fPIC\n"));
        kel_set_error(kel_error_bad_value);
        return false;
      }
      if (!add_entry(info, DT_TEXTREL, 0)) return false;
    }
  }
  return true;
}
