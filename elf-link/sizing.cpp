// Sizing the dynamic sections: the stack segment's flags, the export of
// symbols, the adjustment of symbols defined in shared objects and the
// target-independent ".dynamic" entries, around the back end's own sizing,
// and the version sections; the legacy stack-size symbol and the groups of
// relocatable links.
#include <cstring>
#include <string>

#include "elf-link/elf-link.h"
#include "elf-link/sizing.h"
#include "kel/elf-write.h"

using namespace kel_elf_link;

namespace {

// Runs the sizing stage of a link that has an ELF hash table. kel_elf_size_dynamic_sections drives
// it: the back end's early hook, the stack flags, the ".dynamic" entries, the back end's own
// sizing, then version definitions, flags and version requirements. Symbol passes go through
// traverse, which hands each callback a kel_elf_info_failed and takes its failed flag as the
// verdict. The first failed step ends the run with false. The order counts: exports and versions
// are settled before symbols are adjusted.
const kel_elf_backend_data *backend_of(const kel *obj) {
  if (obj == nullptr || obj->target->flavour != kel_flavour_elf)
    return nullptr;
  return kel_elf_get_backend_data(obj);
}

// The hash walk passes one pointer, so the callback travels with the state it is given; the
// callback itself gets only eif.
struct traverse_state {
  kel_elf_info_failed eif;
  bool (*func)(kel_elf_link_hash_entry *, void *);
};

// Walks the table with FUNC; false when the walk failed.
bool traverse(kel_link_info *info,
              bool (*func)(kel_elf_link_hash_entry *, void *)) {
  traverse_state state{{info, false}, func};
  kel_link_hash_traverse(
      info->link_hash,
      [](kel_link_hash_entry *h, void *data) {
        auto *s = static_cast<traverse_state *>(data);
        return s->func(elf_entry(h), &s->eif);
      },
      &state);
  // A callback reports an error by setting eif.failed. Its return value goes to the walk and does
  // not by itself make this false.
  return !state.eif.failed;
}

// Gives H no GOT slot and no PLT entry.
bool no_slots(kel_elf_link_hash_entry *h, void *data) {
  kel_elf_link_hash_table *htab =
      kel_elf_hash_table(static_cast<kel_elf_info_failed *>(data)->info);
  h->got = htab->init_got_offset;
  h->plt = htab->init_plt_offset;
  return true;
}

// Adds TEXT to the dynamic string table and a TAG entry whose value is the string's index there.
// OFFSET, if given, receives that index even when adding the entry then fails.
bool add_string_entry(kel_link_info *info, uint64_t tag, const char *text,
                      uint64_t *offset = nullptr) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  const kel_size_type index = _kel_elf_strtab_add(htab->dynstr, text, true);
  if (index == static_cast<kel_size_type>(-1)) return false;
  if (offset != nullptr) *offset = index;
  return _kel_elf_add_dynamic_entry(info, tag, index);
}

bool has_input(const kel_section *s) {
  return s != nullptr && (s->has_input || s->link_orders_first != nullptr);
}

// The flags of PT_GNU_STACK: from the link's options, else from the
// inputs' ".note.GNU-stack" sections.
void set_stack_flags(kel *out_obj, kel_link_info *info,
                     const kel_elf_backend_data *obed) {
  kel_elf_output_data *odata = kel_elf_tdata(out_obj)->output_data;
  if (odata == nullptr) return;
  // The segment flags are read 4, write 2 and execute 1, so 7 allows execution and 6 does not. If
  // both options are set, the executable one wins.
  if (info->executable_stack) {
    odata->stack_flags = 7;
    return;
  }
  if (info->non_executable_stack) {
    odata->stack_flags = 6;
    return;
  }
  bool executable = false;
  kel_section *note = nullptr;
  for (kel *in = info->inputs; in != nullptr; in = in->link.next_input) {
    // Shared objects, executables, plugin inputs and linker-made inputs have no say in the stack
    // flags.
    if ((in->flags & (KEL_FLAG_DYNAMIC | KEL_FLAG_EXECUTABLE | KEL_FLAG_PLUGIN |
                      KEL_FLAG_LINKER_CREATED)) != 0)
      continue;
    kel_section *s = kel_get_section_by_name(in, ".note.GNU-stack");
    if (s != nullptr) {
      note = s;
      if ((s->flags & KEL_SEC_CODE) != 0) executable = true;
    } else if (obed != nullptr && obed->exec_stack_default) {
      executable = true;
    }
  }
  // Without a note or a stack size the flags stay as they were. One input is enough to make the
  // stack executable: a note with the code flag, or no note where the back end's default is
  // executable.
  if (note != nullptr || info->stack_size > 0)
    odata->stack_flags = executable ? 7 : 6;
  // A relocatable output passes the request on to the next link through the code flag of its own
  // note section.
  if (relocatable_output(info) && executable && note != nullptr &&
      note->output_section != nullptr &&
      !kel_is_abs_section(note->output_section))
    note->output_section->flags |= KEL_SEC_CODE;
}

// Gives the version script its effect: marks the exact global names that a
// regular object defines with the node's version attached, attaches the
// nodes to the symbols, and reports exact names nothing defines.
bool attach_versions(kel *out_obj, kel_link_info *info) {
  const char leading = out_obj->target->leading_char;
  for (kel_version_tree *t = info->version_script; t != nullptr; t = t->next)
    for (kel_version_expr *d = t->globals.list; d != nullptr; d = d->next) {
      if (!d->literal || d->versioned) continue;
      // For pattern foo and version V1 this looks up foo@V1, then foo@@V1, the spelling of a
      // default version. The target's leading character goes in front, as it does in the symbol
      // table.
      std::string name;
      if (leading != 0) name += leading;
      name += d->pattern;
      name += '@';
      name += t->name;
      kel_elf_link_hash_entry *h = elf_entry(kel_link_hash_lookup(
          info->link_hash, name.c_str(), false, false, false));
      if (h == nullptr || !is_defined(h)) {
        name.insert(name.size() - strlen(t->name), "@");
        h = elf_entry(kel_link_hash_lookup(info->link_hash, name.c_str(),
                                           false, false, false));
      }
      // A name that a shared object defines stays unmarked.
      if (h != nullptr && is_defined(h) && !h->defined_dynamic)
        d->versioned = 1;
    }
  if (!traverse(info, _kel_elf_link_assign_sym_version)) return false;
  if (info->allow_undefined_version) return true;
  bool undefined = false;
  for (kel_version_tree *t = info->version_script; t != nullptr; t = t->next)
    for (kel_version_expr *d = t->globals.list; d != nullptr; d = d->next)
      if (d->literal && !d->versioned && !d->matched) {
        // Every undefined name is reported before the link fails, so one run shows them all.
        _kel_report("%s: undefined version: %s", d->pattern, t->name);
        undefined = true;
      }
  if (undefined) {
    kel_set_error(kel_error_bad_value);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

KEL_API bool _kel_elf_size_group_sections(kel_link_info *info) {
  for (kel *in = info->inputs; in != nullptr; in = in->link.next_input)
    if (in->target->flavour == kel_flavour_elf &&
        !_kel_elf_fixup_group_sections(in, kel_abs_section_ptr))
      return false;
  return true;
}

// Returns true with nothing done but a cleared *sinterpptr when the link has no ELF hash table.
// Otherwise *sinterpptr is looked up only if dynamic sections were created. String arguments that
// are null add no entry; AUXILIARY_FILTERS ends with a null pointer and gives one entry for each
// string.
KEL_API bool kel_elf_size_dynamic_sections(
    kel *out_obj, const char *soname, const char *rpath,
    const char *filter_shlib, const char *audit, const char *depaudit,
    const char *const *auxiliary_filters, kel_link_info *info,
    kel_section **sinterpptr) {
  *sinterpptr = nullptr;
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr) return true;
  const kel_elf_backend_data *obed = backend_of(out_obj);
  htab->init_got_refcount = htab->init_got_offset;
  htab->init_plt_refcount = htab->init_plt_offset;
  if (relocatable_output(info) && !_kel_elf_size_group_sections(info))
    return false;
  if (obed != nullptr && obed->always_size_sections != nullptr &&
      !obed->always_size_sections(out_obj, info))
    return false;
  set_stack_flags(out_obj, info, obed);

  kel *dynobj = htab->dynamic_object;
  if (dynobj == nullptr) {
    // No relocation asked for a GOT or PLT, so no symbol has an entry in
    // either: the words still hold the scan's counts (zero for a symbol no
    // relocation named, such as an unreferenced IFUNC), which the final
    // link would take for offsets.
    if (!traverse(info, no_slots)) return false;
    return _kel_elf_maybe_strip_eh_frame_hdr(info);
  }
  const kel_elf_backend_data *dbed = backend_of(dynobj);
  uint64_t soname_index = 0;
  if (htab->dynamic_sections_created) {
    *sinterpptr = kel_get_linker_section(dynobj, ".interp");
    KEL_ASSERT(*sinterpptr != nullptr || !executable_output(info) ||
               info->no_interpreter);
    if (soname != nullptr &&
        !add_string_entry(info, DT_SONAME, soname, &soname_index))
      return false;
    // The tag is written now, while DF_SYMBOLIC waits in dt_flags for the DT_FLAGS decision near
    // the end.
    if (info->bind_symbolic) {
      if (!_kel_elf_add_dynamic_entry(info, DT_SYMBOLIC, 0)) return false;
      info->dt_flags |= DF_SYMBOLIC;
    }
    if (rpath != nullptr &&
        !add_string_entry(info, info->new_dynamic_tags ? DT_RUNPATH : DT_RPATH,
                          rpath))
      return false;
    if (filter_shlib != nullptr &&
        !add_string_entry(info, DT_FILTER, filter_shlib))
      return false;
    for (const char *const *p = auxiliary_filters; p != nullptr && *p != nullptr;
         ++p)
      if (!add_string_entry(info, DT_AUXILIARY, *p)) return false;
    if (audit != nullptr && !add_string_entry(info, DT_AUDIT, audit))
      return false;
    if (depaudit != nullptr && !add_string_entry(info, DT_DEPAUDIT, depaudit))
      return false;
    if ((info->export_all_dynamic ||
         (executable_output(info) && info->dynamic_list_given)) &&
        !traverse(info, _kel_elf_export_symbol))
      return false;
    if (info->version_script != nullptr &&
        !attach_versions(out_obj, info))
      return false;
    // Comes after the exports and the version pass so that it sees the symbols they changed.
    if (!traverse(info, _kel_elf_adjust_dynamic_symbol)) return false;
    const auto named_entry = [&](const char *name) {
      if (name == nullptr) return false;
      kel_elf_link_hash_entry *h = elf_entry(
          kel_link_hash_lookup(info->link_hash, name, false, false, false));
      return h != nullptr && (h->referenced_regular || h->defined_regular);
    };
    // The zero values here and below only reserve entries: addresses are not known before layout.
    // A name that no regular object defines or references gets no entry.
    if (named_entry(info->init_function_name) &&
        !_kel_elf_add_dynamic_entry(info, DT_INIT, 0))
      return false;
    if (named_entry(info->fini_function_name) &&
        !_kel_elf_add_dynamic_entry(info, DT_FINI, 0))
      return false;
    kel_section *preinit = kel_get_section_by_name(out_obj, ".preinit_array");
    if (has_input(preinit)) {
      if (!executable_output(info)) {
        // Each offending input is reported once, then the link fails. The output section alone
        // does not fail it: without an input section of type SHT_PREINIT_ARRAY a shared object
        // passes and gets no entry.
        bool bad = false;
        for (kel *in = info->inputs; in != nullptr; in = in->link.next_input) {
          if (in->target->flavour != kel_flavour_elf) continue;
          for (kel_section *s = in->first_section; s != nullptr; s = s->next) {
            const kel_elf_section_data *esd = kel_elf_section_data_of(s);
            if (esd != nullptr && esd->this_hdr.sh_type == SHT_PREINIT_ARRAY) {
              _kel_report("%B: .preinit_array section is not allowed in DSO",
                          kel_diag_object(in));
              bad = true;
              break;
            }
          }
        }
        if (bad) {
          kel_set_error(kel_error_nonrepresentable_section);
          return false;
        }
      } else if (!_kel_elf_add_dynamic_entry(info, DT_PREINIT_ARRAY, 0) ||
                 !_kel_elf_add_dynamic_entry(info, DT_PREINIT_ARRAYSZ, 0)) {
        return false;
      }
    }
    if (has_input(kel_get_section_by_name(out_obj, ".init_array")) &&
        (!_kel_elf_add_dynamic_entry(info, DT_INIT_ARRAY, 0) ||
         !_kel_elf_add_dynamic_entry(info, DT_INIT_ARRAYSZ, 0)))
      return false;
    if (has_input(kel_get_section_by_name(out_obj, ".fini_array")) &&
        (!_kel_elf_add_dynamic_entry(info, DT_FINI_ARRAY, 0) ||
         !_kel_elf_add_dynamic_entry(info, DT_FINI_ARRAYSZ, 0)))
      return false;
    kel_section *dynstr = kel_get_linker_section(dynobj, ".dynstr");
    if (dynstr != nullptr && (dynstr->output_section == nullptr ||
                              !kel_is_abs_section(dynstr->output_section))) {
      // Reached only if ".dynstr" is kept, since a string table sent to the absolute section has
      // been discarded and these tags would have nothing to describe.
      if ((info->emit_sysv_hash &&
           !_kel_elf_add_dynamic_entry(info, DT_HASH, 0)) ||
          (info->emit_bloom_hash &&
           !_kel_elf_add_dynamic_entry(info, DT_GNU_HASH, 0)) ||
          !_kel_elf_add_dynamic_entry(info, DT_STRTAB, 0) ||
          !_kel_elf_add_dynamic_entry(info, DT_SYMTAB, 0) ||
          !_kel_elf_add_dynamic_entry(info, DT_STRSZ,
                                      _kel_elf_strtab_size(htab->dynstr)) ||
          !_kel_elf_add_dynamic_entry(info, DT_SYMENT,
                                      dbed->size_info->sizeof_sym))
        return false;
    }
  }
  if (!_kel_elf_maybe_strip_eh_frame_hdr(info)) return false;
  // Placed after the symbol adjustment so that the back end can size by its results.
  if (dbed != nullptr && dbed->size_dynamic_sections != nullptr &&
      !dbed->size_dynamic_sections(out_obj, info))
    return false;
  // A dynamic object can exist without dynamic sections; then no version sections or flag entries
  // are due.
  if (!htab->dynamic_sections_created) return true;
  if (!size_version_definitions(out_obj, info, soname, soname_index))
    return false;
  // Without new tags, DF_STATIC_TLS alone brings out DT_FLAGS, with every flag in it; otherwise
  // DF_BIND_NOW becomes the older DT_BIND_NOW entry. With both set, only DT_FLAGS is added.
  if (info->new_dynamic_tags) {
    if (info->dt_flags != 0 &&
        !_kel_elf_add_dynamic_entry(info, DT_FLAGS, info->dt_flags))
      return false;
  } else if ((info->dt_flags & DF_STATIC_TLS) != 0) {
    if (!_kel_elf_add_dynamic_entry(info, DT_FLAGS, info->dt_flags))
      return false;
  } else if ((info->dt_flags & DF_BIND_NOW) != 0 &&
             !_kel_elf_add_dynamic_entry(info, DT_BIND_NOW, 0)) {
    return false;
  }
  if (info->dt_flags_1 != 0) {
    // These three bits apply to shared objects only. The entry is added even if clearing them
    // leaves 0, since the test above came first.
    if (executable_output(info))
      info->dt_flags_1 &= ~uint64_t{DF_1_NODELETE | DF_1_INITFIRST | DF_1_NOOPEN};
    if (!_kel_elf_add_dynamic_entry(info, DT_FLAGS_1, info->dt_flags_1))
      return false;
  }
  return size_version_requirements(out_obj, info);
}

// Settles the stack size and ties it to a legacy symbol in either direction: a defined symbol
// supplies the size, an undefined one is given it. A conflict is only reported; false comes just
// from a failed symbol definition.
KEL_API bool kel_elf_stack_segment_size(kel *out_obj, kel_link_info *info,
                                        const char *legacy_symbol,
                                        kel_vma default_size) {
  kel_elf_link_hash_entry *h = nullptr;
  if (legacy_symbol != nullptr) {
    h = elf_entry(kel_link_hash_lookup(info->link_hash, legacy_symbol, false,
                                       false, false));
    if (h != nullptr && is_defined(h) && h->defined_regular &&
        (h->elf_type == STT_NOTYPE || h->elf_type == STT_OBJECT)) {
      h->elf_type = STT_OBJECT;
      // A size already set beats the symbol, and a symbol in a normal section is refused because
      // its value would be an offset, not a size.
      if (info->stack_size != 0)
        _kel_report("%B: stack size specified and %s set",
                    kel_diag_object(out_obj), legacy_symbol);
      else if (!kel_is_abs_section(h->root.u.def.section))
        _kel_report("%B: %s not absolute", kel_diag_object(out_obj),
                    legacy_symbol);
      else
        info->stack_size = static_cast<int64_t>(h->root.u.def.value);
    }
  }
  // Only 0 means unset; a negative size survives this line and is defined as 0 below.
  if (info->stack_size == 0) info->stack_size = static_cast<int64_t>(default_size);
  if (h != nullptr && is_undefined(h)) {
    const kel_elf_backend_data *obed = backend_of(out_obj);
    kel_link_hash_entry *bh = &h->root;
    if (!_kel_generic_link_add_one_symbol(
            info, out_obj, legacy_symbol, KEL_SYM_GLOBAL, kel_abs_section_ptr,
            info->stack_size < 0 ? 0 : static_cast<kel_vma>(info->stack_size),
            nullptr, false, obed != nullptr && obed->collect_constructors, &bh))
      return false;
    h = elf_entry(bh);
    h->defined_regular = 1;
    h->elf_type = STT_OBJECT;
  }
  return true;
}

}  // extern "C"
