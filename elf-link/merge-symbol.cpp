// The merging rules of an ELF symbol against what the link hash table
// already holds: precedence of regular over shared definitions, strong over
// weak, visibility, TLS consistency and the commons of shared objects.
#include <cstring>

#include "core/link/link-internal.h"
#include "elf-link/elf-link.h"

using namespace kel_elf_link;

namespace {

// Null when there is no output or the output is not ELF, so the result can be null even though the
// input object has a backend of its own. The flavour is tested before the backend is looked up.
const kel_elf_backend_data *output_backend(const kel_link_info *info) {
  if (info->output == nullptr ||
      info->output->target->flavour != kel_flavour_elf)
    return nullptr;
  return kel_elf_get_backend_data(info->output);
}

// Two missing versions are equal and a missing one differs from any text, so a symbol without a
// version matches only another without one. The null test also keeps strcmp from receiving a null
// pointer.
bool same_version(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return strcmp(a, b) == 0;
}

// The version text of an entry's name, null when it has none.
const char *version_of(const kel_elf_link_hash_entry *h) {
  // The recorded kind decides, not the text: an entry whose kind is still unknown yields null even
  // if its name contains an '@'.
  if (h->version_kind != KEL_ELF_VERSIONED &&
      h->version_kind != KEL_ELF_VERSIONED_HIDDEN)
    return nullptr;
  // The last '@' is taken, so "foo@V1" and "foo@@V1" both give "V1". A name that ends in '@' has
  // no version text and gives null.
  const char *at = strrchr(h->root.root.string, '@');
  if (at == nullptr || at[1] == '\0') return nullptr;
  return at + 1;
}

// The thread-local side is passed first, whichever of the two symbols is the newer. In all four
// messages the objects and sections are passed in the order of their %B and %A, with the name as
// the last argument although %s stands first in the text.
void report_tls_clash(const char *name, kel *tls_obj, kel_section *tls_sec,
                      bool tls_def, kel *other_obj, kel_section *other_sec,
                      bool other_def) {
  // Sections of undefined sides are never printed; a missing one of a
  // defined side prints as the undefined section.
  if (tls_sec == nullptr) tls_sec = kel_und_section_ptr;
  if (other_sec == nullptr) other_sec = kel_und_section_ptr;
  if (tls_def && other_def)
    _kel_report(
        "%s: TLS definition in %B section %A mismatches non-TLS definition "
        "in %B section %A",
        kel_diag_object(tls_obj), kel_diag_section(tls_sec),
        kel_diag_object(other_obj), kel_diag_section(other_sec), name);
  else if (!tls_def && !other_def)
    _kel_report("%s: TLS reference in %B mismatches non-TLS reference in %B",
                kel_diag_object(tls_obj), kel_diag_object(other_obj), name);
  else if (tls_def)
    _kel_report(
        "%s: TLS definition in %B section %A mismatches non-TLS reference in "
        "%B",
        kel_diag_object(tls_obj), kel_diag_section(tls_sec),
        kel_diag_object(other_obj), name);
  else
    _kel_report(
        "%s: TLS reference in %B mismatches non-TLS definition in %B section "
        "%A",
        kel_diag_object(tls_obj), kel_diag_object(other_obj),
        kel_diag_section(other_sec), name);
}

// A versioned symbol of a shared object, now found defined in a regular
// object: the entry of the versioned name HI takes the definition's place
// and H points to it.
void flip(const kel_elf_backend_data *obed, kel_link_info *info,
          kel_elf_link_hash_entry *hi, kel_elf_link_hash_entry *h) {
  // The type and first reference are copied to HI before H is overwritten with the link. Both
  // callers run make_undefined_by_owner on H first, so what HI receives is an undefined entry that
  // the regular definition can then fill.
  hi->root.type = h->root.type;
  hi->root.u.undef.first_ref = h->root.u.undef.first_ref;
  h->root.type = kel_link_hash_indirect;
  h->root.u.i.link = &hi->root;
  copy_indirect(obed, info, hi, h);
  // The shared object's definition no longer counts as one: the mark is cleared on H and survives
  // on HI as a mere reference from a shared object.
  if (h->defined_dynamic) {
    h->defined_dynamic = 0;
    hi->referenced_dynamic = 1;
  }
}

// Makes a defined entry undefined, referenced by its defining object.
void make_undefined_by_owner(kel_elf_link_hash_entry *h) {
  // The section has to be read before the undefined state is written, as the entry's state is
  // about to be replaced. A definition without a section leaves no referring object.
  kel_section *sec = h->root.u.def.section;
  h->root.type = kel_link_hash_undefined;
  h->root.u.undef.first_ref = sec != nullptr ? sec->owner : nullptr;
}

}  // namespace

extern "C" {

// Only ever sets forced_dynamic and never clears it, so repeated calls for one entry are harmless.
// Relocatable output leaves the entry untouched.
KEL_API void kel_elf_link_mark_dynamic_symbol(kel_link_info *info,
                                              kel_elf_link_hash_entry *h,
                                              const elf_sym *sym) {
  if (h->forced_dynamic || relocatable_output(info)) return;
  const auto data_type = [](unsigned int type) {
    return type == STT_OBJECT || type == STT_TLS;
  };
  // Either the type already recorded in the entry or that of the incoming symbol is enough. SYM
  // may be null, in which case the entry's type alone decides.
  if (info->dynamic_data_symbols &&
      (data_type(h->elf_type) ||
       (sym != nullptr && data_type(ELF_ST_TYPE(sym->st_info))))) {
    h->forced_dynamic = 1;
    return;
  }
  const kel_elf_dynamic_list *d = info->dynamic_list;
  // The list is consulted only while the entry is new, so a caller must come here before the entry
  // gets its first definition or reference; later calls can mark it through its data type only.
  if (d != nullptr && d->match != nullptr &&
      h->root.type == kel_link_hash_new &&
      d->match(const_cast<kel_version_expr_head *>(&d->head), nullptr,
               h->root.root.string) != nullptr)
    h->forced_dynamic = 1;
}

// The backend's hook runs before the visibility is merged, so it sees the entry's st_other as it
// was. Visibility from a shared object is not copied into the entry; it can only set
// protected_definition, and then only for a definition in a writable section.
KEL_API void elf_merge_st_other(const kel_target *target,
                                kel_elf_link_hash_entry *h,
                                const elf_sym *sym, uint32_t sec_flags,
                                bool definition, bool dynamic) {
  const auto *bed =
      static_cast<const kel_elf_backend_data *>(target->backend_data);
  if (bed != nullptr && bed->merge_st_other != nullptr)
    bed->merge_st_other(h, sym, definition, dynamic);
  const unsigned int symvis = KEL_ELF_VISIBILITY(sym->st_other);
  if (!dynamic) {
    // The unsigned subtraction makes default (0) wrap to the largest value, while internal, hidden
    // and protected become 0, 1 and 2. A hidden symbol against a default entry compares 1 with the
    // maximum and replaces it; a default symbol never compares lower. Only the low two bits of
    // st_other change.
    const unsigned int hvis = KEL_ELF_VISIBILITY(h->st_other);
    // Internal beats hidden beats protected; default replaces nothing.
    if (symvis - 1 < hvis - 1)
      h->st_other = static_cast<uint8_t>((h->st_other & ~3u) | symvis);
  } else if (definition && symvis != STV_DEFAULT &&
             (sec_flags & KEL_SEC_READONLY) == 0) {
    h->protected_definition = 1;
  }
}

}  // extern "C"

namespace {

// The merging rules of _kel_elf_merge_symbol, for the entry BH of NAME
// (made when it was missing).
bool merge_into_entry(
    kel *obj, kel_link_info *info, const char *name, kel_link_hash_entry *bh,
    elf_sym *sym, kel_section **psec, kel_vma *pvalue,
    kel_elf_link_hash_entry **sym_hash, kel **poldobj, bool *pold_weak,
    unsigned int *pold_alignment, bool *skip, bool *override,
    bool *type_change_ok, bool *size_change_ok, bool *matched) {
  *skip = false;
  *override = false;
  // A local copy of *PSEC, which has to be read again after the backend hook, as that may replace
  // the section.
  kel_section *sec = *psec;
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  const kel_elf_backend_data *obed = output_backend(info);
  const unsigned int stt = ELF_ST_TYPE(sym->st_info);

  // A null entry means the lookup could not find or make one, and the merge fails.
  if (bh == nullptr) return false;
  // HI is the entry of the name as given and is what the caller gets back. H, found below by
  // following links, is the entry that holds the actual state; the two differ when HI is indirect.
  kel_elf_link_hash_entry *hi = elf_entry(bh);
  *sym_hash = hi;

  // What kind of version the name carries.
  const char *new_version = nullptr;
  // A name without '@' is settled as unversioned, which spares later calls the scan. Otherwise the
  // character before the last '@' decides: "foo@V1" is hidden, "foo@@V1" is the default version. A
  // kind that is already known is kept, but the version text is still taken from the name.
  if (hi->version_kind != KEL_ELF_UNVERSIONED) {
    const char *at = strrchr(name, '@');
    if (at == nullptr) {
      hi->version_kind = KEL_ELF_UNVERSIONED;
    } else {
      if (hi->version_kind == KEL_ELF_VERSION_UNKNOWN)
        hi->version_kind = at != name && at[-1] != '@'
                               ? KEL_ELF_VERSIONED_HIDDEN
                               : KEL_ELF_VERSIONED;
      if (at[1] != '\0') new_version = at + 1;
    }
  }

  // The real entry, and whether the new symbol is the same one.
  kel_elf_link_hash_entry *h = follow_links(hi);
  // A true value from the caller is kept. Versions need comparing only when a link was followed to
  // an entry in use and at least one side is hidden: "foo@V1" against "foo@@V2" does not match,
  // while two names that are not hidden match without comparison.
  if (!*matched) {
    if (hi == h || h->root.type == kel_link_hash_new)
      *matched = true;
    else if (h->version_kind != KEL_ELF_VERSIONED_HIDDEN &&
             hi->version_kind != KEL_ELF_VERSIONED_HIDDEN)
      *matched = true;
    else
      *matched = same_version(version_of(h), new_version);
  }

  // The old definition or reference.
  kel *oldobj = nullptr;
  kel_section *oldsec = nullptr;
  // Where the old object is found depends on the entry's state: undefined entries know only who
  // referred to them, while definitions and commons reach it through their section. In other
  // states both stay null.
  switch (h->root.type) {
    case kel_link_hash_undefined:
    case kel_link_hash_undefweak:
      oldobj = h->root.u.undef.first_ref;
      break;
    case kel_link_hash_defined:
    case kel_link_hash_defweak:
      oldsec = h->root.u.def.section;
      oldobj = oldsec != nullptr ? oldsec->owner : nullptr;
      break;
    case kel_link_hash_common:
      if (h->root.u.c.common_info != nullptr) {
        oldsec = h->root.u.c.common_info->section;
        oldobj = oldsec != nullptr ? oldsec->owner : nullptr;
        if (pold_alignment != nullptr)
          *pold_alignment = h->root.u.c.common_info->alignment_power;
      }
      break;
    default:
      break;
  }
  // Filled only when still null, so an object recorded by an earlier call with the same variable
  // survives.
  if (*poldobj == nullptr) *poldobj = oldobj;
  bool newweak = ELF_ST_BIND(sym->st_info) == STB_WEAK;
  // The caller receives this value as found; the adjustment for shared objects further down
  // changes only the local copy.
  bool oldweak = h->root.type == kel_link_hash_defweak ||
                 h->root.type == kel_link_hash_undefweak;
  if (pold_weak != nullptr) *pold_weak = oldweak;

  // Inputs whose relocations cannot go together follow no ELF rule.
  const bool compatible =
      bed->relocs_compatible != nullptr
          ? bed->relocs_compatible(obj->target, info->output->target)
          : _kel_elf_relocs_compatible(obj->target, info->output->target);
  // Success with neither skip nor override set: the caller carries on without any of the rules
  // below having been applied.
  if (!compatible) return true;

  // This must stand before the return for new entries, because the dynamic list is matched only
  // while the entry is still new.
  kel_elf_link_mark_dynamic_symbol(info, h, sym);
  const bool newdyn = (obj->flags & KEL_FLAG_DYNAMIC) != 0;
  if (newdyn) {
    // Both entries are marked, so the strong reference is seen whether later code looks at the
    // name or at what it links to.
    if (kel_is_und_section(sec) && !newweak) {
      h->referenced_dynamic_nonweak = 1;
      hi->referenced_dynamic_nonweak = 1;
    } else {
      hi->dynamic_definition = 1;
      // A shared definition of another version does not define the entry behind the link, hence
      // the test.
      if (*matched) h->dynamic_definition = 1;
    }
  }

  // A first sighting has nothing to merge with; the entry is only noted as belonging to an ELF
  // symbol.
  if (h->root.type == kel_link_hash_new) {
    h->non_elf = 0;
    return true;
  }
  // A repeat within one object, with either side weak, is no conflict. For a shared object this
  // holds only while no regular object defines the symbol; after that the rules below must run.
  if (oldobj == obj && (newweak || oldweak) &&
      ((obj->flags & KEL_FLAG_DYNAMIC) == 0 || !h->defined_regular))
    return true;

  // Without an owning object, the flag on the old section's own symbol tells whether it came from
  // a shared object.
  bool olddyn;
  if (oldobj != nullptr)
    olddyn = (oldobj->flags & KEL_FLAG_DYNAMIC) != 0;
  else
    olddyn = oldsec != nullptr && oldsec->symbol != nullptr &&
             (oldsec->symbol->flags & KEL_SYM_DYNAMIC) != 0;
  // Commons count neither as definitions nor as references here. The rules below test them
  // separately, through HCOMMON for the old side and the section for the new one.
  bool newdef = !kel_is_und_section(sec) && !kel_is_com_section(sec);
  bool olddef = h->root.type != kel_link_hash_undefined &&
                h->root.type != kel_link_hash_undefweak &&
                h->root.type != kel_link_hash_common;
  const bool newfunc = stt != STT_NOTYPE && is_function_type(bed, stt);
  const bool oldfunc =
      h->elf_type != STT_NOTYPE && is_function_type(bed, h->elf_type);
  const bool hcommon = h->root.type == kel_link_hash_common;

  // A default-version alias of a shared definition whose type clashes
  // with a regular definition is not made.
  if (pold_alignment == nullptr && newdyn && newdef && !olddyn &&
      (olddef || hcommon) && stt != h->elf_type && stt != STT_NOTYPE &&
      h->elf_type != STT_NOTYPE && !(newfunc && oldfunc)) {
    *skip = true;
    // A null alignment pointer is what limits this rule to such aliases. Two function types may
    // differ without being a clash, and a missing type on either side never is one.
    return true;
  }

  // Thread-local against ordinary symbols.
  if (oldobj != nullptr && (oldobj->flags & KEL_FLAG_PLUGIN) == 0 &&
      (obj->flags & KEL_FLAG_PLUGIN) == 0 && stt != h->elf_type &&
      (stt == STT_TLS || h->elf_type == STT_TLS)) {
    // The types differ, so exactly one side is thread-local, and it goes first in the report. An
    // entry that is not TLS by type counts as ordinary even if it is only a reference.
    if (h->elf_type == STT_TLS)
      report_tls_clash(name, oldobj, oldsec, olddef, obj, sec, newdef);
    else
      report_tls_clash(name, obj, sec, newdef, oldobj, oldsec, olddef);
    kel_set_error(kel_error_bad_value);
    return false;
  }

  // A shared definition cannot override a symbol of limited
  // visibility.
  const unsigned int hvis = KEL_ELF_VISIBILITY(h->st_other);
  if (newdyn && hvis != STV_DEFAULT && !kel_is_und_section(sec)) {
    *skip = true;
    // The shared definition is dropped but still counts as a reference, on both entries. A
    // protected symbol stays visible outside the output, so it also gets a dynamic symbol, and a
    // failure to record that is returned.
    h->referenced_dynamic = 1;
    hi->referenced_dynamic = 1;
    if (hvis == STV_PROTECTED) return kel_elf_link_record_dynamic_symbol(info, h);
    return true;
  }

  // A regular symbol of limited visibility undoes a shared definition.
  const unsigned int symvis = KEL_ELF_VISIBILITY(sym->st_other);
  if (!newdyn && symvis != STV_DEFAULT && h->defined_dynamic) {
    // Strips an entry of what the shared object gave it. Size and type are zeroed so that they
    // cannot be held against the regular symbol. For internal and hidden visibility the entry is
    // hidden as well, with forced_local cleared afterwards so that the hiding does not leave it
    // local; a protected one remains referenced by the shared object.
    const auto undo = [&](kel_elf_link_hash_entry *e) {
      if (symvis != STV_PROTECTED) {
        hide_symbol(obed, info, e, true);
        e->forced_local = 0;
        e->referenced_dynamic = 0;
      } else {
        e->referenced_dynamic = 1;
      }
      e->defined_dynamic = 0;
      e->size = 0;
      e->elf_type = 0;
    };
    // The given name leads to the shared object's entry. If regular objects refer to that entry,
    // the link is turned round so that those references now reach HI, and the old entry is
    // stripped too. In either case work goes on with HI, which ceases to be indirect below.
    if (hi->root.type == kel_link_hash_indirect) {
      if (h->referenced_regular) {
        hi->root.type = h->root.type;
        h->root.type = kel_link_hash_indirect;
        h->root.u.i.link = &hi->root;
        copy_indirect(obed, info, hi, h);
        undo(h);
      }
      h = hi;
    }
    // An entry must never enter the undefined list twice.
    if (kel_link::referenced(info->link_hash, &h->root)) {
      h->root.type = kel_link_hash_undefined;
      h->root.u.undef.first_ref = obj;
    } else {
      // An entry not yet on the list goes back to new, so the regular symbol enters it as if seen
      // for the first time.
      h->root.type = kel_link_hash_new;
      h->root.u.undef.first_ref = nullptr;
    }
    undo(h);
    return true;
  }

  // Weakness as the dynamic loader sees it.
  if (newdef && !newdyn && olddyn) newweak = false;
  if (olddef && newdyn) oldweak = false;

  // These tests only ever turn the permissions on, so a true value from the caller stays. Whenever
  // the type may change the size may too, and an undefined entry has no size worth defending.
  if (newfunc && oldfunc) *type_change_ok = true;
  if (oldweak || newweak || (newdef && h->root.type == kel_link_hash_undefined))
    *type_change_ok = true;
  if (*type_change_ok || h->root.type == kel_link_hash_undefined)
    *size_change_ok = true;

  // Uninitialised data of shared objects counts as common.
  const bool newdyncommon =
      newdyn && newdef && !newweak && (sec->flags & KEL_SEC_ALLOC) != 0 &&
      (sec->flags & KEL_SEC_LOAD) == 0 && sym->st_size > 0 && !newfunc;
  // The old side must be a strong definition from a shared object before its section is looked at.
  // Allocated but not loaded, with a size above zero, is the same test as for the new side.
  const bool olddyncommon =
      olddyn && olddef && h->root.type == kel_link_hash_defined &&
      h->defined_dynamic && h->root.u.def.section != nullptr &&
      (h->root.u.def.section->flags & KEL_SEC_ALLOC) != 0 &&
      (h->root.u.def.section->flags & KEL_SEC_LOAD) == 0 && h->size > 0 &&
      !oldfunc;

  // The hook may put another section in *PSEC, so SEC is read again. The flags worked out above,
  // such as NEWDYNCOMMON, are not recomputed from it.
  if (bed->merge_symbol != nullptr) {
    if (!bed->merge_symbol(h, sym, psec, newdef, olddef, oldobj, oldsec))
      return false;
    sec = *psec;
  }

  const auto multiple_common = [&]() {
    if (info->callbacks != nullptr && info->callbacks->multiple_common != nullptr)
      info->callbacks->multiple_common(info, &h->root, obj,
                                       kel_link_hash_common, sym->st_size);
  };

  // The larger size wins: 8 bytes followed by 16 leaves 16 in the entry. Control then falls to the
  // next rule, which turns the new definition into a reference, so the size has to be taken over
  // here.
  if (olddyncommon && newdyncommon && sym->st_size != h->size) {
    multiple_common();
    if (sym->st_size > h->size) h->size = sym->st_size;
    *size_change_ok = true;
  }

  // A shared definition after an existing one enters as a reference.
  if (newdyn && newdef &&
      (olddef || (hcommon && (newweak || newfunc ||
                              (!olddyn && executable_output(info)))))) {
    *override = true;
    *psec = kel_und_section_ptr;
    *size_change_ok = true;
    // An old common gets here if the new symbol is weak or a function, or if a regular common goes
    // into an executable. Other strong shared definitions fall through, so uninitialised data can
    // be merged as a common by the next rule.
    if (hcommon) *type_change_ok = true;
    return true;
  }

  // Uninitialised data of a shared object meets a common symbol.
  if (newdyncommon && hcommon) {
    *override = true;
    *pvalue = sym->st_size;
    *psec = bed->common_section != nullptr ? bed->common_section(oldsec)
                                           : kel_com_section_ptr;
    *size_change_ok = true;
    // The symbol now goes on as a common, whose value is its size; that is why *PVALUE was
    // replaced by st_size.
    return true;
  }

  // A weak definition after a definition.
  if (newdef && olddef && newweak) {
    // The first definition stays, except when it came from a plugin object and the new one does
    // not: then the real object's definition is let through.
    if (!(oldobj != nullptr && (oldobj->flags & KEL_FLAG_PLUGIN) != 0 &&
          (obj->flags & KEL_FLAG_PLUGIN) == 0)) {
      *skip = true;
      // Clearing this makes the visibility merge below treat the symbol as a reference and keeps
      // the overriding rule further down from firing.
      newdef = false;
    }
    // Visibility is merged even when the definition is dropped. That can make an entry internal or
    // hidden after it was given a dynamic index, in which case it has to be hidden now.
    elf_merge_st_other(obj->target, h, sym, sec->flags, newdef, newdyn);
    if (h->dynamic_index != -1 &&
        (KEL_ELF_VISIBILITY(h->st_other) == STV_INTERNAL ||
         KEL_ELF_VISIBILITY(h->st_other) == STV_HIDDEN))
      hide_symbol(obed, info, h, true);
    if (newdyn) return true;
  }

  // A regular definition overrides a shared one.
  if (!newdyn &&
      (newdef || (kel_is_com_section(sec) && (oldweak || oldfunc))) &&
      olddyn && olddef && h->defined_dynamic) {
    // Once undefined, the entry can take the regular definition without a clash between two
    // definitions. This comes before flip, which copies the undefined state to the versioned
    // name's entry.
    make_undefined_by_owner(h);
    *size_change_ok = true;
    if (kel_is_com_section(sec)) {
      // A common is data, so the function type of the shared definition must not carry over to it.
      if (oldfunc) {
        h->defined_dynamic = 0;
        h->elf_type = STT_NOTYPE;
      }
      *type_change_ok = true;
    }
    // An indirect name takes over the definition's place. Otherwise the entry itself is reused,
    // and the version it had from the shared object is dropped.
    if (hi->root.type == kel_link_hash_indirect)
      flip(obed, info, hi, h);
    else
      h->verinfo.version_node = nullptr;
    return true;
  }

  // A regular common meets uninitialised data of a shared object.
  if (!newdyn && kel_is_com_section(sec) && olddyncommon) {
    multiple_common();
    // For a common *PVALUE is the size, so the larger one is kept: a common of 4 bytes against
    // shared data of 8 becomes 8.
    if (h->size > *pvalue) *pvalue = h->size;
    // Both the size and this alignment must be taken before the entry is made undefined, since the
    // section is read from its defined state.
    if (pold_alignment != nullptr)
      *pold_alignment = h->root.u.def.section->alignment_power;
    make_undefined_by_owner(h);
    *size_change_ok = true;
    *type_change_ok = true;
    if (hi->root.type == kel_link_hash_indirect)
      flip(obed, info, hi, h);
    else
      h->verinfo.version_node = nullptr;
    return true;
  }
  // No rule applied: the symbol goes on unchanged, with any permission to change type or size
  // found on the way.
  return true;
}

}  // namespace

// Applies the same rules as _kel_elf_merge_symbol for a caller that already holds the hash of
// NAME, so it need not be computed again. NAME and HASH must belong together.
bool kel_elf_link::merge_symbol_hashed(
    kel *obj, kel_link_info *info, const char *name,
    const kel_link::name_hash &hash, elf_sym *sym, kel_section **psec,
    kel_vma *pvalue, kel_elf_link_hash_entry **sym_hash, kel **poldobj,
    bool *pold_weak, unsigned int *pold_alignment, bool *skip, bool *override,
    bool *type_change_ok, bool *size_change_ok, bool *matched) {
  kel_link_hash_entry *bh = kel_link::hash_lookup_hashed(
      obj, info, name, hash, kel_is_und_section(*psec), true);
  return merge_into_entry(obj, info, name, bh, sym, psec, pvalue, sym_hash,
                          poldobj, pold_weak, pold_alignment, skip, override,
                          type_change_ok, size_change_ok, matched);
}

extern "C" {

// Undefined symbols are looked up with symbol wrapping applied and others under their plain name:
// when foo is wrapped, a reference to foo goes to __wrap_foo while a definition of foo keeps its
// own entry. A failed lookup is left to merge_into_entry, which returns false for a null entry.
KEL_API bool _kel_elf_merge_symbol(
    kel *obj, kel_link_info *info, const char *name, elf_sym *sym,
    kel_section **psec, kel_vma *pvalue, kel_elf_link_hash_entry **sym_hash,
    kel **poldobj, bool *pold_weak, unsigned int *pold_alignment, bool *skip,
    bool *override, bool *type_change_ok, bool *size_change_ok,
    bool *matched) {
  // The entry of the name, made when missing.
  kel_link_hash_entry *bh =
      kel_is_und_section(*psec)
          ? kel_wrapped_link_hash_lookup(obj, info, name, true, false, false)
          : kel_link_hash_lookup(info->link_hash, name, true, false, false);
  return merge_into_entry(obj, info, name, bh, sym, psec, pvalue, sym_hash,
                          poldobj, pold_weak, pold_alignment, skip, override,
                          type_change_ok, size_change_ok, matched);
}

}  // extern "C"
