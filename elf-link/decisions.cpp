// The decisions on a link's symbols once all inputs are in: reference and
// definition flags, the adjustment of symbols defined in shared objects,
// export, whether a symbol is dynamic and whether references to it bind
// locally, copy-relocation space, the TLS segment's first section and the
// relocation compatibility of targets.
#include "elf-link/elf-link.h"

using namespace kel_elf_link;

namespace {

// Turns the flags gathered on hash entries into link decisions, and repairs those flags first
// where an input left them incomplete. _kel_elf_adjust_dynamic_symbol runs
// _kel_elf_fix_symbol_flags on an entry, then either resets its PLT data or passes it to the back
// end, its strong alias before it. The two binding predicates read the same fields (dynamic_index,
// forced_local, defined_regular), so their answers depend on whether that repair has run. Back-end
// choices go through dynamic_backend, which can yield null when neither the dynamic object nor the
// output is ELF.
const kel_elf_backend_data *backend_of(const kel *obj) {
  if (obj == nullptr || obj->target->flavour != kel_flavour_elf)
    return nullptr;
  return kel_elf_get_backend_data(obj);
}

// The back end of the dynamic object, else of the output.
const kel_elf_backend_data *dynamic_backend(const kel_link_info *info) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab != nullptr && htab->dynamic_object != nullptr)
    if (const kel_elf_backend_data *bed = backend_of(htab->dynamic_object))
      return bed;
  return backend_of(info->output);
}

// A dynamic list makes symbols without forced_dynamic bind inside the output even when
// bind_symbolic is off. unique_global overrides both, so such a symbol stays open to a definition
// elsewhere.
bool binds_symbolically(const kel_elf_link_hash_entry *h,
                        const kel_link_info *info) {
  return !h->unique_global &&
         (info->bind_symbolic ||
          (info->dynamic_list_given && !h->forced_dynamic));
}

bool hidden_or_internal(const kel_elf_link_hash_entry *h) {
  const unsigned int vis = KEL_ELF_VISIBILITY(h->st_other);
  return vis == STV_HIDDEN || vis == STV_INTERNAL;
}

// A common symbol that the link turned into a definition.
bool common_made_definition(const kel_elf_link_hash_entry *h) {
  return is_defined(h) && !h->defined_regular && !h->defined_dynamic;
}

// extern_protected_data has three states: zero means internal, positive means external, and
// negative leaves the choice to the back end. A null back end then counts as internal.
bool protected_data_internal(const kel_link_info *info,
                             const kel_elf_backend_data *bed) {
  return info->extern_protected_data == 0 ||
         (info->extern_protected_data < 0 &&
          (bed == nullptr || !bed->protected_data_external));
}

bool owner_is_elf(const kel_section *sec) {
  return sec != nullptr && sec->owner != nullptr &&
         sec->owner->target->flavour == kel_flavour_elf;
}

}  // namespace

extern "C" {

KEL_API bool _kel_elf_default_relocs_compatible(const kel_target *input,
                                                const kel_target *output) {
  return input == output;
}

KEL_API bool _kel_elf_relocs_compatible(const kel_target *input,
                                        const kel_target *output) {
  if (input == output) return true;
  if (input->flavour != kel_flavour_elf || output->flavour != kel_flavour_elf)
    return false;
  const auto *ibed =
      static_cast<const kel_elf_backend_data *>(input->backend_data);
  const auto *obed =
      static_cast<const kel_elf_backend_data *>(output->backend_data);
  if (ibed == nullptr || obed == nullptr) return false;
  // Different target vectors still match when they share the architecture and the very same
  // relocs_compatible hook; the hook's address serves as the mark of a common relocation scheme.
  return ibed->arch == obed->arch &&
         ibed->relocs_compatible == obed->relocs_compatible;
}

KEL_API bool _kel_elf_dynamic_symbol_p(kel_elf_link_hash_entry *h,
                                       kel_link_info *info,
                                       bool not_local_protected) {
  if (h == nullptr) return false;
  h = follow_links(h);
  // Without a dynamic index the run-time linker has no symbol to look up, so the reference must be
  // settled now.
  if (h->dynamic_index == -1 || h->forced_local) return false;
  bool local_bind = executable_output(info) || binds_symbolically(h, info);
  switch (KEL_ELF_VISIBILITY(h->st_other)) {
    case STV_INTERNAL:
    case STV_HIDDEN:
      return false;
    case STV_PROTECTED:
      if (kel_elf_hash_table(info) == nullptr) return false;
      // A protected definition binds locally unless the caller passes not_local_protected and the
      // symbol is a function. In a shared library without symbolic binding, a protected function
      // then stays dynamic, while protected data does not.
      if (!(not_local_protected &&
            is_function_type(dynamic_backend(info), h->elf_type)))
        local_bind = true;
      break;
    default:
      break;
  }
  // local_bind matters only when the output itself holds the definition. A symbol defined
  // elsewhere is dynamic even in an executable.
  if (h->defined_regular || common_made_definition(h)) return !local_bind;
  return true;
}

// The tests run from certain to conditional. After hidden, undefined, indexless, executable and
// default-visibility cases have returned, only protected symbols in a non-executable output are
// left, and the last lines decide just those.
KEL_API bool _kel_elf_symbol_refs_local_p(kel_elf_link_hash_entry *h,
                                          kel_link_info *info,
                                          bool local_protected) {
  if (h == nullptr || hidden_or_internal(h)) return true;
  // Neither a regular definition nor a converted common symbol: the address comes from outside the
  // output. This must precede the index test, or an undefined symbol without an index would count
  // as local.
  if (!common_made_definition(h) && !h->defined_regular) return false;
  if (h->forced_local || h->dynamic_index == -1) return true;
  if (executable_output(info) || binds_symbolically(h, info)) return true;
  if (KEL_ELF_VISIBILITY(h->st_other) == STV_DEFAULT) return false;
  if (kel_elf_hash_table(info) == nullptr) return true;
  const kel_elf_backend_data *bed = dynamic_backend(info);
  if (protected_data_internal(info, bed) &&
      !is_function_type(bed, h->elf_type))
    return true;
  // Left here are protected functions, and protected data that may be referenced from outside; the
  // caller states how it wants them treated.
  return local_protected;
}

KEL_API kel_section *_kel_elf_tls_setup(kel *out_obj, kel_link_info *info) {
  kel_section *first = nullptr;
  for (kel_section *s = out_obj->first_section; s != nullptr; s = s->next)
    if ((s->flags & KEL_SEC_THREAD_LOCAL) != 0) {
      first = s;
      break;
    }
  // The first section starts the TLS segment, so it takes the strictest alignment of the unbroken
  // run that follows. Powers 2, 4 and 3 leave the first section at 4. The scan stops at the first
  // section without the thread-local flag.
  if (first != nullptr) {
    uint32_t align = first->alignment_power;
    for (kel_section *s = first->next;
         s != nullptr && (s->flags & KEL_SEC_THREAD_LOCAL) != 0; s = s->next)
      if (s->alignment_power > align) align = s->alignment_power;
    first->alignment_power = align;
  }
  if (kel_elf_link_hash_table *htab = kel_elf_hash_table(info))
    htab->tls_section = first;
  return first;
}

// Moves a definition into DYNBSS, so H must be in a defined state: its old section and value are
// read first and overwritten afterwards. H's size must already be known, because it sets how much
// room is reserved.
KEL_API bool _kel_elf_adjust_dynamic_copy(kel_link_info *info,
                                          kel_elf_link_hash_entry *h,
                                          kel_section *dynbss) {
  kel_section *sec = h->root.u.def.section;
  uint32_t power = sec != nullptr ? sec->alignment_power : 0;
  // The cap keeps the shifts below within 64 bits. The loop then lowers the power until the value
  // is a multiple of it: a section power of 5 with value 0x48 ends at 3.
  if (power > 63) power = 63;
  const uint64_t value = h->root.u.def.value;
  while (power > 0 && (value & ((uint64_t{1} << power) - 1)) != 0) --power;
  if (power > dynbss->alignment_power) dynbss->alignment_power = power;
  const uint64_t mask = (uint64_t{1} << power) - 1;
  uint64_t offset = dynbss->size;
  // Rounds up to the chosen alignment, saturating at the largest value instead of wrapping. With
  // power 3, a size of 0x14 gives offset 0x18, and an 8-byte symbol then leaves the size at 0x20.
  offset = offset > ~uint64_t{0} - mask ? ~uint64_t{0} : (offset + mask) & ~mask;
  h->root.u.def.section = dynbss;
  h->root.u.def.value = offset;
  dynbss->size = offset + h->size < offset ? ~uint64_t{0} : offset + h->size;
  if (h->protected_definition &&
      protected_data_internal(info, backend_of(dynbss->owner)) &&
      info->callbacks != nullptr && info->callbacks->einfo != nullptr)
    info->callbacks->einfo(
        _("%P: copy reloc against protected `%T' is dangerous\n"),
        h->root.root.string);
  return true;
}

KEL_API bool _kel_elf_fix_symbol_flags(kel_elf_link_hash_entry *h,
                                       kel_elf_info_failed *eif) {
  kel_link_info *info = eif->info;
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  const kel_elf_backend_data *obed = backend_of(info->output);
  // Entries seen first in inputs of other formats.
  if (h->non_elf) {
    // The flags belong on the entry at the end of the link chain. If its definition lies in an ELF
    // file, or there is none, the other-format input only referred to it; otherwise that input
    // defined it.
    kel_elf_link_hash_entry *r = follow_links(h);
    if (!is_defined(r)) {
      r->referenced_regular = 1;
      r->referenced_regular_nonweak = 1;
    } else if (owner_is_elf(r->root.u.def.section)) {
      r->referenced_regular = 1;
      r->referenced_regular_nonweak = 1;
    } else {
      r->defined_regular = 1;
    }
    if (r->dynamic_index == -1 && (r->defined_dynamic || r->referenced_dynamic) &&
        !kel_elf_link_record_dynamic_symbol(info, r)) {
      eif->failed = true;
      return false;
    }
  } else if (is_defined(h) && !h->defined_regular) {
    // An entry first seen in ELF may still be defined by another format, or by an ownerless
    // absolute section. Both count as regular definitions, except an absolute one that a shared
    // object supplied.
    const kel_section *sec = h->root.u.def.section;
    if (sec != nullptr &&
        (sec->owner != nullptr ? !owner_is_elf(sec)
                               : kel_is_abs_section(sec) && !h->defined_dynamic))
      h->defined_regular = 1;
  }
  const kel_elf_backend_data *dbed = dynamic_backend(info);
  if (dbed != nullptr && dbed->fixup_symbol != nullptr &&
      !dbed->fixup_symbol(info, h))
    return false;
  // A common symbol the link defined.
  if (h->root.type == kel_link_hash_defined && !h->defined_regular &&
      h->referenced_regular && !h->defined_dynamic) {
    const kel_section *sec = h->root.u.def.section;
    const kel *owner = sec != nullptr ? sec->owner : nullptr;
    if (owner == nullptr ||
        (owner->flags & (KEL_FLAG_DYNAMIC | KEL_FLAG_PLUGIN)) == 0)
      h->defined_regular = 1;
  }
  // A call that binds inside a position-independent output does not need to go through the dynamic
  // symbol. The last argument is true only for hidden or internal entries, not for protected or
  // symbolically bound ones.
  if (h->needs_plt && pic_output(info) && htab != nullptr &&
      h->defined_regular &&
      (binds_symbolically(h, info) ||
       KEL_ELF_VISIBILITY(h->st_other) != STV_DEFAULT))
    hide_symbol(obed, info, h, hidden_or_internal(h));
  // No other module can satisfy an undefined weak reference with non-default visibility, so it is
  // forced local.
  if (h->root.type == kel_link_hash_undefweak &&
      KEL_ELF_VISIBILITY(h->st_other) != STV_DEFAULT)
    hide_symbol(obed, info, h, true);
  // A weak definition takes the flags of its strong alias's uses.
  if (h->u.weakdef != nullptr) {
    kel_elf_link_hash_entry *w = h->u.weakdef;
    // A regular definition of the strong name replaces the shared object's, so the pairing of the
    // two names no longer holds and is dropped. Otherwise the strong entry must still be defined
    // by a shared object.
    if (w->defined_regular) {
      h->u.weakdef = nullptr;
    } else {
      kel_elf_link_hash_entry *r = follow_links(h);
      KEL_ASSERT(is_defined(r));
      KEL_ASSERT(w->defined_dynamic);
      KEL_ASSERT(is_defined(w));
      copy_indirect(obed, info, w, r);
    }
  }
  return true;
}

KEL_API bool _kel_elf_adjust_dynamic_symbol(kel_elf_link_hash_entry *h,
                                            void *data) {
  auto *eif = static_cast<kel_elf_info_failed *>(data);
  kel_link_info *info = eif->info;
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr) return false;
  if (h->root.type == kel_link_hash_indirect) return true;
  if (!_kel_elf_fix_symbol_flags(h, eif)) return false;
  // Leaves early when neither a PLT nor an indirect function is involved and the symbol is defined
  // here, has no shared definition, or is unused by regular code and has no dynamic strong alias.
  if (!h->needs_plt && h->elf_type != STT_GNU_IFUNC &&
      (h->defined_regular || !h->defined_dynamic ||
       (!h->referenced_regular &&
        (h->u.weakdef == nullptr || h->u.weakdef->dynamic_index == -1)))) {
    h->plt = htab->init_plt_offset;
    return true;
  }
  // The mark is set before the recursion, so a second visit does no work. The early exit above
  // leaves it clear: a strong alias skipped as unreferenced can still be adjusted once its weak
  // name sets referenced_regular.
  if (h->dynamic_adjusted) return true;
  h->dynamic_adjusted = 1;
  if (h->u.weakdef != nullptr) {
    h->u.weakdef->referenced_regular = 1;
    // The strong alias is settled first, so the back end can rely on its final place when it
    // handles the weak name.
    if (!_kel_elf_adjust_dynamic_symbol(h->u.weakdef, eif)) return false;
  }
  if (h->size == 0 && h->elf_type == STT_NOTYPE && !h->needs_plt)
    _kel_report("warning: type and size of dynamic symbol `%s' are not defined",
                h->root.root.string);
  const kel_elf_backend_data *bed = dynamic_backend(info);
  if (bed == nullptr || bed->adjust_dynamic_symbol == nullptr ||
      !bed->adjust_dynamic_symbol(info, h)) {
    eif->failed = true;
    return false;
  }
  return true;
}

KEL_API bool _kel_elf_export_symbol(kel_elf_link_hash_entry *h, void *data) {
  auto *eif = static_cast<kel_elf_info_failed *>(data);
  kel_link_info *info = eif->info;
  if (h->root.type == kel_link_hash_indirect) return true;
  if (!info->export_all_dynamic && !h->forced_dynamic) return true;
  // Recording is the last operand, so it runs only for an unindexed symbol that regular code
  // defines or references and the version script does not hide. Only a failed recording is an
  // error.
  if (h->dynamic_index == -1 && (h->defined_regular || h->referenced_regular) &&
      !kel_hide_sym_by_version(info->version_script, h->root.root.string) &&
      !kel_elf_link_record_dynamic_symbol(info, h)) {
    eif->failed = true;
    return false;
  }
  return true;
}

}  // extern "C"
