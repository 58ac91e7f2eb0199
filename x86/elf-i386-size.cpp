// i386 dynamic symbol adjustment and sizing: PLT entries, copy
// relocations and the TLS module base per symbol, the space each symbol
// takes in ".plt", ".plt.got", ".got", ".got.plt" and the relocation
// sections, the relaxation of R_386_GOT32X loads and branches that need
// no GOT, and the ".dynamic" entries.
#include <cstdlib>
#include <cstring>

#include "core/diag.h"
#include "elf-link/elf-link.h"
#include "kel/bytes.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"
#include "kel/error.h"
#include "kel/link.h"
#include "kel/section.h"
#include "x86/elf-i386-link.h"

using namespace kel_elf_link;

namespace {

// The sizing pass first relaxes GOT loads input by input, then sizes local GOT slots and local
// dynamic relocations, then walks the global symbols, and last gives the sections their contents
// and adds the dynamic tags. That order matters because relaxation lowers GOT reference counts
// that the later steps read. Symbol adjustment works on the PLT reference counts, and allocation
// turns both kinds of count into section offsets held in the same fields, so a field read as a
// count before its symbol is allocated is an offset afterwards. Space is reserved by raising
// section sizes; failures are reported through a false return or, in the hash walks, a shared
// failure record.
constexpr const char *source_name = "elf32-i386";

// Every i386 dynamic relocation is an 8-byte REL record.
constexpr uint64_t rel_size = 8;

// References to H resolve within the output, protected symbols counted
// as local: calls need no PLT entry of their own.
bool calls_local(kel_elf_link_hash_entry *h, kel_link_info *info) {
  return _kel_elf_symbol_refs_local_p(h, info, true);
}

// A null section is ignored, so callers can reserve space without first testing whether that
// optional section was created.
void grow(kel_section *s, uint64_t by) {
  if (s != nullptr) s->size += by;
}

// A section mapped to the absolute section has been dropped from the output, so space reserved for
// it would be wasted. A section with no output section yet does not count as discarded.
bool is_discarded_output(const kel_section *s) {
  return s->output_section != nullptr && kel_is_abs_section(s->output_section);
}

// The flag is read from the output section, since that is what gets mapped at run time: a writable
// input placed in a read-only output still needs a text relocation.
bool is_readonly_output(const kel_section *s) {
  const kel_section *o = s != nullptr ? s->output_section : nullptr;
  return o != nullptr && (o->flags & KEL_SEC_READONLY) != 0;
}

bool in_tls_vars(const kel_section *s) {
  const kel_section *o = s != nullptr ? s->output_section : nullptr;
  return o != nullptr && o->name != nullptr && strcmp(o->name, ".tls_vars") == 0;
}

bool vxworks_output(const kel_link_info *info) {
  const elf_i386_arch_data *a = elf_i386_arch(info->output);
  return a != nullptr && a->is_vxworks;
}

// Falls back to the standard i386 PLT when the output has no architecture data or names no layout,
// so callers never get null.
const elf_i386_plt_layout *output_layout(const kel *out_obj) {
  const elf_i386_arch_data *a = elf_i386_arch(out_obj);
  return a != nullptr && a->plt_layout != nullptr ? a->plt_layout
                                                  : &elf_i386_plt;
}

// Drops the PC-relative relocations of every node, and the nodes left
// empty.
void drop_pc_relative(kel_elf_dyn_relocs **head) {
  // The walk holds the address of the link, not the node, so unlinking the head needs no special
  // case. A node with count 5 and pc_count 2 stays with 3; one with 2 and 2 is unlinked, and the
  // link is then tested again without advancing.
  for (kel_elf_dyn_relocs **pp = head; kel_elf_dyn_relocs *p = *pp;) {
    p->count -= p->pc_count;
    p->pc_count = 0;
    if (p->count == 0)
      *pp = p->next;
    else
      pp = &p->next;
  }
}

// Such a symbol cannot be supplied by another module at run time, so it gets neither a PLT entry
// nor a GOT relocation.
bool undefweak_not_default(const kel_elf_link_hash_entry *h) {
  return h->root.type == kel_link_hash_undefweak &&
         KEL_ELF_VISIBILITY(h->st_other) != STV_DEFAULT;
}

// The "resolved to zero" test with the entry's GOT-reference mark given.
bool zero_with(kel_link_info *info, const elf_i386_link_hash_entry *eh,
               bool has_got_reloc) {
  // Outside an executable a weak undefined symbol may still be bound at load time, so it is never
  // taken as zero here.
  if (eh->elf.root.type != kel_link_hash_undefweak || !executable_output(info))
    return false;
  // In an executable, a single condition is enough for zero: no program interpreter, no GOT
  // reference, some non-GOT reference, or dynamic weak symbols not asked for. Put the other way,
  // the symbol stays dynamic when an interpreter exists, its references are through the GOT alone
  // and the option is on.
  elf_i386_link_hash_table *htab = elf_i386_hash_table(info);
  return htab == nullptr || htab->interp == nullptr || !has_got_reloc ||
         eh->has_non_got_reloc || !info->dynamic_undefined_weak;
}

}  // namespace

// Uses the mark recorded on the entry. The load relaxation calls the underlying test with true
// instead, because the site it is looking at is itself a GOT reference.
bool elf_i386_resolved_to_zero(kel_link_info *info,
                               const elf_i386_link_hash_entry *eh) {
  return zero_with(info, eh, eh->has_got_reloc);
}

// ---- Adjusting a dynamic symbol ----

bool elf_i386_adjust_dynamic_symbol(kel_link_info *info,
                                    kel_elf_link_hash_entry *h) {
  // Entries of another table carry none of the i386 words.
  elf_i386_link_hash_table *htab = elf_i386_hash_table(info);
  if (htab == nullptr) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  elf_i386_link_hash_entry *eh = i386_entry(h);

  if (h->elf_type == STT_GNU_IFUNC) {
    // A locally bound IFUNC is called through its PLT entry, so its PC-relative relocations are
    // taken off the list and replaced by one PLT reference. With nodes (count 3, pc 1) and (2, 2),
    // pc is 3 and all is 5: the first node keeps 2, the second goes, and the symbol is marked for
    // both a PLT entry and non-GOT use.
    if (h->referenced_regular && calls_local(h, info)) {
      uint64_t pc = 0, all = 0;
      for (kel_elf_dyn_relocs **pp = &eh->dyn_relocs;
           kel_elf_dyn_relocs *p = *pp;) {
        pc += p->pc_count;
        all += p->count;
        p->count -= p->pc_count;
        p->pc_count = 0;
        if (p->count == 0)
          *pp = p->next;
        else
          pp = &p->next;
      }
      // The total was summed before the PC-relative part was subtracted, so a symbol with nothing
      // but PC-relative references is marked as well.
      if (all != 0) h->non_got_reference = 1;
      if (pc != 0) {
        h->needs_plt = 1;
        // A count at or below zero means no reference so far, and adding 1 to a negative count
        // could leave it unusable; it is therefore set to 1 outright.
        if (elf_x86_refcount(h->plt) <= 0)
          h->plt.refcount = 1;
        else
          h->plt.refcount += 1;
      }
    }
    // This test comes after the conversion above, which may have just given the symbol its first
    // PLT reference.
    if (elf_x86_refcount(h->plt) <= 0) {
      elf_x86_set_offset(h->plt, elf_x86_no_offset);
      h->needs_plt = 0;
    }
    return true;
  }

  if (h->elf_type == STT_FUNC || h->needs_plt) {
    // No PLT entry is kept when nothing refers to it, when calls bind within the output and can go
    // direct, or when a weak undefined symbol with non-default visibility can never be bound
    // elsewhere.
    if (elf_x86_refcount(h->plt) <= 0 || calls_local(h, info) ||
        undefweak_not_default(h)) {
      elf_x86_set_offset(h->plt, elf_x86_no_offset);
      h->needs_plt = 0;
    }
    return true;
  }

  // From here on the symbol is treated as data, so a PLT count gathered while scanning relocations
  // must not reach the allocation step, which would read it as a request for an entry.
  elf_x86_set_offset(h->plt, elf_x86_no_offset);

  // A weak alias takes the section and value of its real definition. If that definition has been
  // moved to the copy area, both names then refer to the same storage; the non-GOT mark is shared
  // so that the allocation step decides alike for both.
  if (kel_elf_link_hash_entry *def = h->u.weakdef) {
    KEL_ASSERT(is_defined(def));
    h->root.u.def.section = def->root.u.def.section;
    h->root.u.def.value = def->root.u.def.value;
    h->non_got_reference = def->non_got_reference;
    return true;
  }

  // Copy relocations belong to executables. Other output keeps its dynamic relocations and leaves
  // the variable where its own module defines it.
  if (!executable_output(info)) return true;
  // References through the GOT need no copy, since the slot is filled at load time. A GOTOFF
  // reference does need one: it encodes a fixed distance from the GOT, so the variable must lie
  // inside this output.
  if (!h->non_got_reference && !eh->gotoff_ref) return true;
  if (info->no_copy_relocs) {
    // Clearing the mark tells the allocation step to keep the dynamic relocations, which here take
    // the place of the copy.
    h->non_got_reference = 0;
    return true;
  }

  // When each dynamic relocation lies in writable output, the loader can patch the places directly
  // and the copy is avoided. GOTOFF references and VxWorks output skip this shortcut and go on to
  // the copy.
  if (!eh->gotoff_ref && !vxworks_output(info)) {
    bool readonly = false;
    for (kel_elf_dyn_relocs *p = eh->dyn_relocs; p != nullptr; p = p->next)
      if (is_readonly_output(p->sec)) {
        readonly = true;
        break;
      }
    if (!readonly) {
      h->non_got_reference = 0;
      return true;
    }
  }

  kel_section *s = h->root.u.def.section;
  // The loader needs an R_386_COPY record to bring over initial data, so 8 bytes are reserved.
  // With no allocated section or a zero size there is nothing to copy and no record is made, yet
  // the symbol still goes through the placement below.
  if (s != nullptr && (s->flags & KEL_SEC_ALLOC) != 0 && h->size != 0) {
    grow(htab->bss_reloc_section, rel_size);
    h->has_copy_reloc = 1;
  }
  return _kel_elf_adjust_dynamic_copy(info, h, htab->dynbss_section);
}

// ---- The TLS module base ----

bool elf_i386_always_size_sections(kel *out_obj, kel_link_info *info) {
  elf_x86_no_local_ifunc_slots(elf_i386_hash_table(info));
  kel_elf_link_hash_table *ehtab = kel_elf_hash_table(info);
  kel_section *tls = ehtab != nullptr ? ehtab->tls_section : nullptr;
  if (tls == nullptr) return true;
  // The lookup does not create the symbol: without an existing reference to the module base there
  // is nothing to define. A symbol of that name that is not of TLS type is left alone.
  kel_elf_link_hash_entry *base = elf_entry(kel_link_hash_lookup(
      info->link_hash, "_TLS_MODULE_BASE_", false, false, false));
  if (base == nullptr || base->elf_type != STT_TLS) return true;
  elf_i386_link_hash_table *htab = elf_i386_hash_table(info);
  if (htab == nullptr) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(out_obj);
  kel_link_hash_entry *bh = &base->root;
  // Defines the base at offset 0 of the TLS section. The existing entry is passed in through bh,
  // so earlier references resolve to this definition.
  if (!_kel_generic_link_add_one_symbol(info, out_obj, "_TLS_MODULE_BASE_",
                                        KEL_SYM_LOCAL, tls, 0, nullptr, false,
                                        bed->collect_constructors, &bh))
    return false;
  kel_elf_link_hash_entry *h = elf_entry(bh);
  htab->tls_module_base = h;
  h->defined_regular = 1;
  h->root.linker_defined = 1;
  // The low two bits of st_other hold the visibility. They are replaced by hidden, the other bits
  // survive, and the symbol is then forced local so that it is not exported.
  h->st_other = static_cast<uint8_t>((h->st_other & ~3u) | STV_HIDDEN);
  hide_symbol(bed, info, h, true);
  return true;
}

// ---- Allocating the space of a symbol ----

namespace {

// Enters H in the dynamic symbol table unless it has an index, is forced
// local or resolves to zero (Z).
bool want_dynamic(kel_link_info *info, kel_elf_link_hash_entry *h, bool z) {
  if (h->dynamic_index != -1 || h->forced_local || z) return true;
  return kel_elf_link_record_dynamic_symbol(info, h);
}

// Works on one global symbol in a fixed order: PLT, GOT, then the dynamic relocations left over.
// The PLT step may give the symbol a dynamic index that the GOT and relocation steps then test, so
// the order cannot be changed freely. Indirect entries are skipped, since the symbol they point to
// is handled by itself.
bool allocate(kel_elf_link_hash_entry *h, kel_link_info *info) {
  if (h->root.type == kel_link_hash_indirect) return true;
  elf_i386_link_hash_table *htab = elf_i386_hash_table(info);
  if (htab == nullptr) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  elf_i386_link_hash_entry *eh = i386_entry(h);
  kel_elf_link_hash_table *e = &htab->elf;
  const unsigned int esize = output_layout(info->output)->plt_entry_size;
  const bool pic = pic_output(info);
  const bool vxworks = vxworks_output(info);
  const bool z = elf_i386_resolved_to_zero(info, eh);

  if (h->elf_type != STT_FUNC) eh->function_pointer_refs = 0;

  // A symbol that is both called and loaded through the GOT can share one slot through a short
  // ".plt.got" entry, which saves the ".got.plt" slot and its jump-slot relocation. This is ruled
  // out when function pointers must compare equal, and for IFUNC symbols.
  if (htab->plt_got != nullptr && h->elf_type != STT_GNU_IFUNC &&
      !h->pointer_equality && elf_x86_refcount(h->plt) > 0 &&
      elf_x86_refcount(h->got) > 0) {
    // The GOT slot serves the calls too.
    h->plt.refcount = -1;
    eh->plt_got.refcount = 1;
  }

  if (h->elf_type == STT_GNU_IFUNC && h->defined_regular) {
    bool readonly = false;
    if (!_kel_elf_allocate_ifunc_dyn_relocs(info, h, &eh->dyn_relocs, &readonly,
                                            esize, esize, 4, true))
      return false;
    // One symbol's answer must not hide another's.
    htab->readonly_dynrelocs_against_ifunc |= readonly;
    return true;
  }

  const bool use_plt_got = elf_x86_refcount(eh->plt_got) > 0;
  kel_section *plt = e->plt_section;
  // PLT references that come solely from function-pointer initializers do not earn an entry; a
  // dynamic relocation can fill those pointers. With 2 references of which 2 are such pointers no
  // entry is made; with 3 and 2 one is, and the pointer count is cleared because the entry then
  // supplies the address.
  if (e->dynamic_sections_created &&
      (elf_x86_refcount(h->plt) > eh->function_pointer_refs || use_plt_got)) {
    eh->function_pointer_refs = 0;
    if (!want_dynamic(info, h, z)) return false;
    kel_section *got_s = htab->plt_got;
    // In position-independent output the entry is made regardless of dynamic status. An executable
    // requires a symbol that is dynamic and not forced local, as otherwise the call can go
    // straight to its target.
    if (plt != nullptr && (!use_plt_got || got_s != nullptr) &&
        (pic || (!h->forced_local && h->dynamic_index != -1))) {
      // Entry 0 of ".plt" is the reserved header. With 16-byte entries the first symbol lands at
      // offset 16, which is also how the VxWorks code below recognizes it.
      if (plt->size == 0) plt->size = esize;
      if (use_plt_got)
        elf_x86_set_offset(eh->plt_got, got_s->size);
      else
        elf_x86_set_offset(h->plt, plt->size);
      if (!pic && !h->defined_regular) {
        // The PLT entry stands for the symbol's address everywhere.
        h->root.u.def.section = use_plt_got ? got_s : plt;
        h->root.u.def.value = use_plt_got ? elf_x86_offset(eh->plt_got)
                                          : elf_x86_offset(h->plt);
      }
      // A ".plt.got" entry takes 8 bytes and jumps through the ordinary GOT slot sized further
      // down, so no ".got.plt" slot or PLT relocation is added for it.
      if (use_plt_got) {
        got_s->size += 8;
      } else {
        plt->size += esize;
        grow(e->got_plt_section, 4);
        // A symbol resolved to zero has nothing for the loader to bind, so it gets no jump-slot
        // relocation. The reloc_count raised here later sets the size of the jump table and the
        // first TLS descriptor index.
        if (!z && e->plt_reloc_section != nullptr) {
          e->plt_reloc_section->size += rel_size;
          e->plt_reloc_section->reloc_count += 1;
        }
        if (vxworks && !pic && htab->unloaded_plt_reloc_section != nullptr) {
          // Two relocations per entry, two more for PLT0 with the first.
          kel_section *s = htab->unloaded_plt_reloc_section;
          if (elf_x86_offset(h->plt) == esize) s->size += 2 * rel_size;
          s->size += 2 * rel_size;
        }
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

  eh->tlsdesc_got = elf_x86_no_offset;
  if (elf_x86_refcount(h->got) <= 0 ||
      (executable_output(info) && h->dynamic_index == -1 &&
       i386_got_tls_ie_p(eh->tls_type))) {
    // No GOT entry, or IE accesses that become LE.
    elf_x86_set_offset(h->got, elf_x86_no_offset);
  } else {
    if (!want_dynamic(info, h, z)) return false;
    const uint8_t k = eh->tls_type;
    kel_section *got = e->got_section;
    kel_section *gotplt = e->got_plt_section;
    kel_section *relgot = e->got_reloc_section;
    kel_section *relplt = e->plt_reloc_section;
    // Descriptors share ".got.plt" with the jump slots, whose number is still growing, so the
    // offset is stored with the jump slots counted so far taken out. With a size of 20 and 2 PLT
    // relocations, the stored value is 20 - 8 = 12, which stays valid however many slots are added
    // later.
    if (i386_got_tls_gdesc_p(k) && gotplt != nullptr) {
      eh->tlsdesc_got =
          gotplt->size - 4 * (relplt != nullptr ? relplt->reloc_count : 0);
      gotplt->size += 8;
      elf_x86_set_offset(h->got, elf_x86_tlsdesc_only);
    }
    // A symbol used by both general-dynamic and descriptor code also gets an ordinary slot, and
    // this offset then overwrites the descriptor-only marker. General-dynamic needs a module and
    // offset pair, and the combined initial-exec kind needs two forms of the offset, so both take
    // 8 bytes.
    if (k != I386_GOT_TLS_GDESC && got != nullptr) {
      elf_x86_set_offset(h->got, got->size);
      got->size +=
          i386_got_tls_gd_p(k) || k == I386_GOT_TLS_IE_BOTH ? 8 : 4;
    }
    if (k == I386_GOT_TLS_IE_BOTH) {
      grow(relgot, 2 * rel_size);
    } else if (i386_got_tls_gd_p(k)) {
      // Without a dynamic index the offset within the module is known at link time, so just the
      // module number needs a relocation; otherwise both words of the pair do.
      grow(relgot, h->dynamic_index == -1 ? rel_size : 2 * rel_size);
    } else if (i386_got_tls_ie_p(k)) {
      grow(relgot, rel_size);
    } else if (k != I386_GOT_TLS_GDESC && !undefweak_not_default(h) && !z &&
               (pic || (e->dynamic_sections_created && !h->forced_local &&
                        h->dynamic_index != -1)) &&
               !(pic && elf_x86_local_absolute(h, info))) {
      grow(relgot, rel_size);
    }
    if (i386_got_tls_gdesc_p(k)) grow(relplt, rel_size);
  }

  if (eh->dyn_relocs == nullptr) return true;

  if (pic) {
    // A PC-relative reference to a symbol in the same output has a fixed distance, so moving the
    // output does not change it. An absolute symbol that binds locally loses its whole list, as
    // its value does not depend on the load address either.
    if (calls_local(h, info)) drop_pc_relative(&eh->dyn_relocs);
    if (elf_x86_local_absolute(h, info)) eh->dyn_relocs = nullptr;
    if (vxworks)
      for (kel_elf_dyn_relocs **pp = &eh->dyn_relocs;
           kel_elf_dyn_relocs *p = *pp;) {
        if (in_tls_vars(p->sec))
          *pp = p->next;
        else
          pp = &p->next;
      }
    if (eh->dyn_relocs != nullptr &&
        h->root.type == kel_link_hash_undefweak) {
      // The address of such a symbol is the constant 0, so absolute references need no relocation.
      // A PC-relative one does, because the distance to 0 changes with the load address: a node
      // with count 4 and pc_count 1 keeps 1.
      if (undefweak_not_default(h) || z) {
        if (h->non_got_reference) {
          // Only the PC-relative relocations stay.
          for (kel_elf_dyn_relocs **pp = &eh->dyn_relocs;
               kel_elf_dyn_relocs *p = *pp;) {
            p->count = p->pc_count;
            if (p->count == 0)
              *pp = p->next;
            else
              pp = &p->next;
          }
          if (eh->dyn_relocs != nullptr && h->dynamic_index == -1 &&
              !h->forced_local && !kel_elf_link_record_dynamic_symbol(info, h))
            return false;
        } else {
          eh->dyn_relocs = nullptr;
        }
      } else if (h->dynamic_index == -1 && !h->forced_local &&
                 !kel_elf_link_record_dynamic_symbol(info, h)) {
        return false;
      }
    }
  } else {
    bool keep = false;
    // An executable keeps its dynamic relocations when no copy was made, when function pointers
    // are to be filled at run time, or when a weak undefined symbol was not taken as zero. The
    // symbol must also come from a shared library or be undefined in a dynamic link. In other
    // cases the value is settled at link time.
    if ((!h->non_got_reference || eh->function_pointer_refs > 0 ||
         (h->root.type == kel_link_hash_undefweak && !z)) &&
        ((h->defined_dynamic && !h->defined_regular) ||
         (e->dynamic_sections_created &&
          (h->root.type == kel_link_hash_undefweak ||
           h->root.type == kel_link_hash_undefined)))) {
      if (!want_dynamic(info, h, z)) return false;
      // Being recorded is not guaranteed: a forced-local symbol passes the call above without an
      // index, and a relocation could not name it.
      keep = h->dynamic_index != -1;
    }
    if (!keep) {
      eh->dyn_relocs = nullptr;
      eh->function_pointer_refs = 0;
      return true;
    }
  }

  // What is left on the list is final. Each record is charged to the dynamic relocation section
  // tied to the input section that holds the reference.
  for (kel_elf_dyn_relocs *p = eh->dyn_relocs; p != nullptr; p = p->next) {
    kel_elf_section_data *d = kel_elf_section_data_of(p->sec);
    kel_section *sreloc = d != nullptr ? d->dynamic_reloc_section : nullptr;
    KEL_ASSERT(sreloc != nullptr);
    grow(sreloc, p->count * rel_size);
  }
  return true;
}

}  // namespace

// Returning false stops the hash walk, but the walk's caller does not see that value, so the
// failure is also written to the shared record.
bool elf_i386_allocate_dynrelocs(kel_elf_link_hash_entry *h, void *data) {
  auto *state = static_cast<kel_elf_info_failed *>(data);
  if (allocate(h, state->info)) return true;
  state->failed = true;
  return false;
}

// The local table may hold nothing but defined, referenced, forced-local IFUNC symbols. Anything
// else means the table was filled wrongly, and the link aborts rather than sizing from it.
bool elf_i386_allocate_local_dynrelocs(void **slot, void *data) {
  auto *h = static_cast<kel_elf_link_hash_entry *>(*slot);
  if (h->elf_type != STT_GNU_IFUNC || !h->defined_regular ||
      !h->referenced_regular || !h->forced_local ||
      h->root.type != kel_link_hash_defined)
    _kel_abort(source_name, __LINE__, "elf_i386_allocate_local_dynrelocs");
  return elf_i386_allocate_dynrelocs(h, data);
}

// Looks for a dynamic relocation that would make the loader write to a read-only segment. Here
// false means found, not failed, unlike in the allocation callbacks. Forced-local IFUNC symbols
// are passed over, as their read-only use is tracked by a separate flag.
bool elf_i386_readonly_dynrelocs(kel_elf_link_hash_entry *h, void *data) {
  kel_link_info *info = static_cast<kel_link_info *>(data);
  if (h->forced_local && h->elf_type == STT_GNU_IFUNC) return true;
  elf_i386_link_hash_entry *eh = i386_entry(h);
  for (kel_elf_dyn_relocs *p = eh->dyn_relocs; p != nullptr; p = p->next) {
    if (!is_readonly_output(p->sec)) continue;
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
  return true;
}

// ---- Relaxing GOT loads ----

namespace {

// The flavour is tested first because the ELF data behind the object can be read as such only for
// ELF inputs.
bool is_i386_input(const kel *obj) {
  return obj->target->flavour == kel_flavour_elf &&
         obj->format_data != nullptr &&
         kel_elf_tdata(obj)->target_id == KEL_ELF_I386_ELF_DATA;
}

// What a GOT32X site becomes.
enum class relax { keep, branch, load };

}  // namespace

// Rewrites instructions in place and lowers the GOT count for each one converted, so that a symbol
// whose last GOT use disappears gets no slot. It must therefore run before slots are assigned. A
// site that fits no known form is left as it is; false is returned for real errors only.
bool elf_i386_convert_load(kel *in_obj, kel_section *sec, kel_link_info *info) {
  kel_elf_link_hash_table *ehtab = kel_elf_hash_table(info);
  if (ehtab == nullptr) return true;
  if ((sec->flags & KEL_SEC_CODE) == 0 || (sec->flags & KEL_SEC_RELOC) == 0 ||
      sec->reloc_count == 0 || !elf_x86_needs_convert_load(sec) ||
      is_discarded_output(sec))
    return true;
  elf_i386_link_hash_table *htab = elf_i386_hash_table(info);
  kel_elf_section_data *sd = kel_elf_section_data_of(sec);
  if (htab == nullptr || sd == nullptr || !is_i386_input(in_obj)) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }

  // The cached pointer is saved before the read, since the reader may set it. Comparing it with
  // the result shows whether this function owns the array and must free it.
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
  auto release = [&] {
    free(contents_here);
    if (relocs_here) free(relocs);
  };
  const uint64_t size = sec->size;

  kel_elf_object_data *tdata = kel_elf_tdata(in_obj);
  elf_shdr *symtab_hdr = &tdata->symtab_header;
  const uint64_t first_global = symtab_hdr->sh_info;
  const uint64_t num_syms = symtab_hdr->sh_entsize != 0
                                ? symtab_hdr->sh_size / symtab_hdr->sh_entsize
                                : 0;
  const bool pic = pic_output(info);
  bool changed = false;

  for (uint32_t i = 0; i < sec->reloc_count; ++i) {
    elf_rela *rel = &relocs[i];
    if ((rel->r_info & 0xff) != R_386_GOT32X) continue;
    const uint64_t off = rel->r_offset;
    // The rewrite reads and writes the opcode and ModRM bytes before the
    // field and the 4-byte field itself: all of it must be in the section.
    if (off < 2 || size < 4 || off > size - 4) continue;
    // i386 uses REL relocations, so the addend is stored in the field itself. A nonzero addend
    // refers to something other than the symbol's own slot, and the load cannot be replaced by the
    // symbol's address.
    if (kel_getl32(contents + off) != 0) continue;

    const uint64_t r_symndx = ELF32_R_SYM(rel->r_info);
    if (r_symndx >= num_syms) continue;
    kel_elf_link_hash_entry *h = nullptr;
    if (r_symndx < first_global) {
      // A local symbol with an entry in this table is an IFUNC, whose address is known only after
      // its resolver has run, so the GOT access must stay.
      if (elf_i386_get_local_sym_hash(htab, in_obj, rel, false) != nullptr)
        continue;
    } else {
      if (tdata->link_sym_hashes == nullptr) continue;
      h = follow_links(tdata->link_sym_hashes[r_symndx - first_global]);
      if (h == nullptr || h->elf_type == STT_GNU_IFUNC) continue;
    }

    uint8_t modrm = contents[off - 1];
    const uint8_t opcode = contents[off - 2];
    // The mask ignores the register field, leaving mod 00 and r/m 101, which is a bare 32-bit
    // address with no base register. Position-independent code cannot use that form because the
    // address of the slot is not fixed.
    const bool baseless = (modrm & 0xc7) == 0x05;
    if (pic && baseless) {
      const char *name = "(null)";
      if (h != nullptr) {
        name = h->root.root.string;
      } else if (elf_sym *isym = kel_sym_from_r_symndx(&htab->sym_cache,
                                                       in_obj, r_symndx)) {
        name = kel_elf_sym_name(in_obj, symtab_hdr, isym, nullptr);
      }
      _kel_report(
          "%B: direct GOT relocation R_386_GOT32X against `%s' without base "
          "register can not be used when making a shared object",
          kel_diag_object(in_obj), name);
      kel_set_error(kel_error_bad_value);
      release();
      return false;
    }
    bool absolute = !pic || baseless;

    relax what = relax::keep;
    if (h == nullptr) {
      what = opcode == 0xff ? relax::branch : relax::load;
    } else if (zero_with(info, i386_entry(h), true)) {
      if (opcode == 0xff) {
        // In position-independent output a direct branch to address 0 would need a displacement
        // that changes with the load address, so the indirect form stays. A load can become the
        // immediate 0 in either case.
        if (!pic) what = relax::branch;
      } else {
        what = relax::load;
        absolute = true;
      }
    } else if (opcode == 0xff) {
      if (is_defined(h) && _kel_elf_symbol_refs_local_p(h, info, false))
        what = relax::branch;
    } else if (h != ehtab->dynamic_symbol &&
               (h->defined_regular || is_defined(h)) &&
               _kel_elf_symbol_refs_local_p(h, info, false) &&
               !(pic && elf_x86_local_absolute(h, info))) {
      // A value stays a load from the GOT in position-independent output:
      // no address relative to the GOT gives it.
      what = relax::load;
    }
    if (what == relax::keep) continue;

    unsigned int r_type;
    if (what == relax::branch) {
      // The register field of ModRM selects the operation: 2 is a near call and 4 a near jump.
      // 0x15 and 0x25 are the forms without a base register, 0x90 to 0x97 and 0xa0 to 0xa7 those
      // with a base and a 32-bit displacement.
      const bool call = modrm == 0x15 || (modrm & 0xf8) == 0x90;
      const bool jump = modrm == 0x25 || (modrm & 0xf8) == 0xa0;
      // Other forms of 0xff (push, far branches) have no direct form.
      if (!call && !jump) continue;
      // The indirect form is 6 bytes and the direct one 5, so one byte is filled. With the filler
      // last, the opcode sits at off - 2 and the field moves to off - 1; with it first, the opcode
      // sits at off - 1 and the field stays at off.
      uint8_t nop;
      uint64_t nop_offset;
      if (jump) {
        // jmp *foo@GOT(%reg) -> jmp foo; nop
        nop = 0x90;
        nop_offset = off + 3;
        rel->r_offset = off - 1;
      } else if (h != nullptr && i386_entry(h)->tls_get_addr == 1) {
        // call *___tls_get_addr@GOT(%reg) -> addr32 call ___tls_get_addr
        nop = 0x67;
        nop_offset = off - 2;
      } else {
        nop = info->call_nop_byte;
        if (info->call_nop_as_suffix) {
          nop_offset = off + 3;
          rel->r_offset = off - 1;
        } else {
          nop_offset = off - 2;
        }
      }
      contents[nop_offset] = nop;
      contents[rel->r_offset - 1] = jump ? 0xe9 : 0xe8;
      // The processor counts a branch from the end of the 4-byte field, while R_386_PC32 counts
      // from its start; the stored addend of -4 makes up the difference.
      kel_putl32(static_cast<uint64_t>(-4) & 0xffffffffu,
                 contents + rel->r_offset);
      r_type = R_386_PC32;
    } else {
      uint8_t new_opcode;
      // The destination register moves from the reg field to r/m, as the immediate forms keep
      // their operand there. For a load into %ecx through %ebx, the bytes 8b 8b give reg 1 and
      // become c7 c1.
      const uint8_t reg = static_cast<uint8_t>((modrm & 0x38) >> 3);
      if (opcode == 0x8b) {
        if (absolute) {
          // mov foo@GOT(%reg1), %reg2 -> mov $foo, %reg2
          new_opcode = 0xc7;
          modrm = static_cast<uint8_t>(0xc0 | reg);
          r_type = R_386_32;
        } else {
          // mov foo@GOT(%reg1), %reg2 -> lea foo@GOTOFF(%reg1), %reg2
          new_opcode = 0x8d;
          r_type = R_386_GOTOFF;
        }
      } else {
        // The remaining forms need the full address as an immediate, which exists only when the
        // output is not relocated or the value is zero. There is no GOT-relative counterpart as
        // there is for mov.
        if (!absolute) continue;
        if (opcode == 0x85) {
          // test %reg, foo@GOT(%reg1) -> test $foo, %reg
          new_opcode = 0xf7;
          modrm = static_cast<uint8_t>(0xc0 | reg);
        } else if ((opcode & 0xc7) == 0x03) {
          // binop foo@GOT(%reg1), %reg -> binop $foo, %reg
          new_opcode = 0x81;
          // Bits 3 to 5 of the opcode name the operation and are also the extension that 0x81
          // expects in the reg field. For cmp, 0x3b & 0x3c gives 0x38, so with %edx the ModRM byte
          // is 0xc0 | 2 | 0x38 = 0xfa.
          modrm = static_cast<uint8_t>(0xc0 | reg | (opcode & 0x3c));
        } else {
          // Not a load with an immediate form.
          continue;
        }
        r_type = R_386_32;
      }
      contents[off - 2] = new_opcode;
      contents[off - 1] = modrm;
    }

    rel->r_info = ELF32_R_INFO(r_symndx, r_type);
    // The site no longer reads the slot, so one reference is given back. The local count is not
    // taken below zero.
    if (h != nullptr) {
      elf_x86_drop_ref(h->got);
    } else {
      elf_i386_local_arrays la = elf_i386_locals(in_obj);
      if (la.got != nullptr && r_symndx < la.count && la.got[r_symndx] > 0)
        la.got[r_symndx] -= 1;
    }
    changed = true;
  }

  if (contents_here != nullptr) {
    // Edited bytes must outlive this call, because the output is later written from them; they are
    // copied to memory owned by the input object. An unchanged buffer is simply freed unless
    // memory is to be kept.
    if (changed || info->keep_memory) {
      // Kept contents live as long as the input.
      auto *kept =
          static_cast<uint8_t *>(kel_alloc(in_obj, size == 0 ? 1 : size));
      if (kept == nullptr) {
        release();
        return false;
      }
      memcpy(kept, contents_here, size);
      sd->this_hdr.contents = kept;
    }
    free(contents_here);
    contents_here = nullptr;
  }
  if (relocs_here) {
    // The changed relocations must replace the cached ones together with the contents. New
    // instruction bytes paired with the old relocation types would be relocated wrongly.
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

// The local GOT, descriptor and dynamic-relocation space of IN_OBJ's
// local symbols.
void size_local_got(elf_i386_link_hash_table *htab, kel *in_obj, bool pic) {
  elf_i386_local_arrays la = elf_i386_locals(in_obj);
  if (la.got == nullptr) return;
  kel_elf_link_hash_table *e = &htab->elf;
  kel_section *got = e->got_section;
  kel_section *gotplt = e->got_plt_section;
  kel_section *relgot = e->got_reloc_section;
  kel_section *relplt = e->plt_reloc_section;
  for (uint64_t i = 0; i < la.count; ++i) {
    if (la.tlsdesc_got != nullptr) la.tlsdesc_got[i] = elf_x86_no_offset;
    // The count is replaced by an offset from here on, and -1 marks a symbol without a slot.
    if (la.got[i] <= 0) {
      la.got[i] = -1;
      continue;
    }
    const uint8_t k = la.tls_type != nullptr ? la.tls_type[i] : 0;
    // The same arithmetic as for global symbols: the descriptor offset leaves out the jump slots.
    // The -2 says that a descriptor alone exists, and the next step overwrites it if the symbol
    // also needs an ordinary slot.
    if (i386_got_tls_gdesc_p(k) && gotplt != nullptr) {
      if (la.tlsdesc_got != nullptr)
        la.tlsdesc_got[i] =
            gotplt->size - 4 * (relplt != nullptr ? relplt->reloc_count : 0);
      gotplt->size += 8;
      la.got[i] = -2;
    }
    if (k != I386_GOT_TLS_GDESC && got != nullptr) {
      la.got[i] = static_cast<int64_t>(got->size);
      got->size += i386_got_tls_gd_p(k) || k == I386_GOT_TLS_IE_BOTH ? 8 : 4;
    }
    // A local address in a fixed-position executable is known now and needs no relocation, but TLS
    // slots do need one. For a local general-dynamic pair a single relocation is enough, as the
    // offset within the module is already known.
    if (pic || i386_got_tls_gd_any_p(k) || i386_got_tls_ie_p(k)) {
      if (k == I386_GOT_TLS_IE_BOTH)
        grow(relgot, 2 * rel_size);
      else if (i386_got_tls_gd_p(k) || !i386_got_tls_gdesc_p(k))
        grow(relgot, rel_size);
      if (i386_got_tls_gdesc_p(k)) grow(relplt, rel_size);
    }
  }
}

}  // namespace

bool elf_i386_size_dynamic_sections(kel *out_obj, kel_link_info *info) {
  elf_i386_link_hash_table *htab = elf_i386_hash_table(info);
  if (htab == nullptr) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  kel_elf_link_hash_table *e = &htab->elf;
  kel *dynobj = e->dynamic_object;
  if (dynobj == nullptr)
    _kel_abort(source_name, __LINE__, "elf_i386_size_dynamic_sections");
  const bool pic = pic_output(info);
  const bool vxworks = vxworks_output(info);
  const elf_i386_plt_layout *layout = output_layout(out_obj);

  for (kel *in_obj = info->inputs; in_obj != nullptr;
       in_obj = in_obj->link.next_input) {
    if (!is_i386_input(in_obj)) continue;
    // Relaxation covers all sections of an input before that input's local GOT is sized, and all
    // inputs before the global walk, since a later section can still release a slot.
    for (kel_section *s = in_obj->first_section; s != nullptr; s = s->next) {
      if (!elf_i386_convert_load(in_obj, s, info)) return false;
      kel_elf_dyn_relocs **head = elf_x86_local_dyn_relocs(s);
      for (kel_elf_dyn_relocs *p = head != nullptr ? *head : nullptr;
           p != nullptr; p = p->next) {
        // Relocations in sections dropped from the output are not counted, because the places they
        // would patch no longer exist.
        if (!kel_is_abs_section(p->sec) && is_discarded_output(p->sec))
          continue;
        if (vxworks && in_tls_vars(p->sec)) continue;
        if (p->count == 0) continue;
        kel_elf_section_data *d = kel_elf_section_data_of(p->sec);
        kel_section *srel = d != nullptr ? d->dynamic_reloc_section : nullptr;
        grow(srel, p->count * rel_size);
        // The flag doubles as a guard, so the warning is given once for the first read-only
        // section found rather than for each one.
        if (is_readonly_output(p->sec) && (info->dt_flags & DF_TEXTREL) == 0) {
          info->dt_flags |= DF_TEXTREL;
          warn_readonly_local(info, in_obj, p->sec);
        }
      }
    }
    size_local_got(htab, in_obj, pic);
  }

  // All local-dynamic accesses share one module and offset pair. The offset word is zero, so the 8
  // bytes need a single relocation for the module number.
  if (elf_x86_refcount(htab->tls_ldm_got) > 0 && e->got_section != nullptr) {
    elf_x86_set_offset(htab->tls_ldm_got, e->got_section->size);
    e->got_section->size += 8;
    grow(e->got_reloc_section, rel_size);
  } else {
    elf_x86_set_offset(htab->tls_ldm_got, elf_x86_no_offset);
  }

  // Every walk carries its own failure: a stop is a failure here.
  kel_elf_info_failed eif{info, false};
  kel_link_hash_traverse(
      info->link_hash,
      [](kel_link_hash_entry *h, void *data) {
        return elf_i386_allocate_dynrelocs(elf_entry(h), data);
      },
      &eif);
  if (eif.failed) return false;
  if (htab->local_ifunc_table != nullptr) {
    htab_traverse(
        htab->local_ifunc_table,
        [](void **slot, void *data) -> int {
          return elf_i386_allocate_local_dynrelocs(slot, data) ? 1 : 0;
        },
        &eif);
    if (eif.failed) return false;
  }

  // The relocation count is final after the walks, so the indexes can be fixed. With 3 jump slots,
  // descriptors start at index 3, the jump table takes 12 bytes and the IRELATIVE index starts at
  // 2, the last slot.
  htab->next_jump_slot_index = 0;
  if (e->plt_reloc_section != nullptr) {
    const uint64_t n = e->plt_reloc_section->reloc_count;
    htab->next_tls_desc_index = n;
    htab->gotplt_jump_table_size = 4 * n;
    htab->next_irelative_index = n - 1;
  } else if (e->ifunc_plt_reloc_section != nullptr) {
    htab->next_irelative_index = e->ifunc_plt_reloc_section->reloc_count - 1;
  }

  auto empty = [](const kel_section *s) {
    return s == nullptr || s->size == 0;
  };
  const kel_elf_backend_data *obed = kel_elf_get_backend_data(out_obj);
  // The ".got.plt" header is dropped if nothing but the header is there, no strong regular
  // reference to the GOT symbol exists, and the PLT, GOT and IFUNC sections are empty too.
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
    bool droppable = true;
    if (s == e->plt_section || s == e->got_section) {
      // If the PLT symbol exists, the section is kept even when empty, so that the symbol still
      // has a section to be defined in.
      droppable = e->plt_symbol == nullptr;
    } else if (s == e->got_plt_section || s == e->ifunc_plt_section ||
               s == e->ifunc_got_section || s == htab->plt_got ||
               s == htab->plt_unwind_section || s == htab->dynbss_section) {
      // Sized above.
    } else if (strncmp(s->name, ".rel", 4) == 0) {
      // PLT relocations have their own dynamic tags and do not call for DT_REL. Their count is
      // also kept, while the counts of the other relocation sections start again from zero.
      if (s->size != 0 && s != e->plt_reloc_section &&
          s != htab->unloaded_plt_reloc_section)
        relocs = true;
      if (s != e->plt_reloc_section) s->reloc_count = 0;
    } else {
      continue;
    }
    if (s->size == 0) {
      if (droppable) s->flags |= KEL_SEC_EXCLUDE;
      continue;
    }
    // A section without file contents, such as the space for copied variables, takes up memory at
    // run time but needs no buffer here.
    if ((s->flags & KEL_SEC_HAS_CONTENTS) == 0) continue;
    // Zero-filled, so that an unused record reads as R_386_NONE.
    s->contents = static_cast<uint8_t *>(kel_zalloc(dynobj, s->size));
    if (s->contents == nullptr) return false;
  }

  // The template is copied once the PLT size is final, and that size is stored as the 32-bit word
  // at offset 36. The minimum of 40 bytes ensures that the word lies inside the template.
  if (htab->plt_unwind_section != nullptr &&
      htab->plt_unwind_section->contents != nullptr &&
      htab->plt_unwind_section->size >= layout->plt_unwind_template_size &&
      layout->plt_unwind_template_size >= 40) {
    memcpy(htab->plt_unwind_section->contents, layout->plt_unwind_template,
           layout->plt_unwind_template_size);
    kel_putl32(e->plt_section->size, htab->plt_unwind_section->contents + 36);
  }

  if (!e->dynamic_sections_created) return true;
  // The tags reserve their places in ".dynamic" while its size can still change; the zeros stand
  // for addresses and sizes not known until layout is done.
  if (executable_output(info) && !add_entry(info, DT_DEBUG, 0)) return false;
  if (!empty(e->plt_section)) {
    if (!add_entry(info, DT_PLTGOT, 0)) return false;
    if (!empty(e->plt_reloc_section) && (!add_entry(info, DT_PLTRELSZ, 0) ||
                                         !add_entry(info, DT_PLTREL, DT_REL) ||
                                         !add_entry(info, DT_JMPREL, 0)))
      return false;
  }
  if (relocs) {
    if (!add_entry(info, DT_REL, 0) || !add_entry(info, DT_RELSZ, 0) ||
        !add_entry(info, DT_RELENT, rel_size))
      return false;
    // The walk over global symbols is needed only if the local relocations have not already set
    // the flag.
    if ((info->dt_flags & DF_TEXTREL) == 0)
      kel_link_hash_traverse(
          info->link_hash,
          [](kel_link_hash_entry *h, void *data) {
            return elf_i386_readonly_dynrelocs(elf_entry(h), data);
          },
          info);
    if ((info->dt_flags & DF_TEXTREL) != 0) {
      // An IFUNC relocation in a read-only segment is refused: applying it runs a resolver while
      // the text is mapped writable and possibly not executable, so the link stops with an error.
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
  if (vxworks) return elf_vxworks_add_dynamic_entries(out_obj, info);
  return true;
}
