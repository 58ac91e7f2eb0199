// The sections of a dynamic link: choosing the object that holds the
// linker-made sections, ".dynstr", the target-independent dynamic sections,
// the PLT, GOT and copy-relocation sections, the linkage symbols, dynamic
// symbols and ".dynamic" entries.
#include <cstdlib>
#include <cstring>

#include "elf-link/elf-link.h"

using namespace kel_elf_link;

namespace {

// Creates the linker-made sections in one chosen object and records them in the ELF hash table,
// where later steps find them. _kel_elf_link_create_dynamic_sections settles that object and the
// string table, makes the target-independent sections, then calls the back end's hook.
// _kel_elf_create_dynamic_sections adds the PLT and copy sections and has
// _kel_elf_create_got_section make the GOT. Entries can be added to ".dynamic" only after it
// exists, whereas recording a dynamic symbol creates the string table itself if needed.
const kel_elf_backend_data *output_backend(const kel_link_info *info) {
  if (info->output == nullptr ||
      info->output->target->flavour != kel_flavour_elf)
    return nullptr;
  return kel_elf_get_backend_data(info->output);
}

bool is_elf(const kel *obj) {
  return obj != nullptr && obj->target->flavour == kel_flavour_elf &&
         obj->format_data != nullptr;
}

uint32_t log_file_align(const kel_elf_backend_data *bed) {
  return bed->size_info->log_file_align;
}

kel_section *make_section(kel *obj, const char *name, uint32_t flags,
                          int32_t align_power) {
  kel_section *s = kel_make_section_anyway_with_flags(obj, name, flags);
  if (s == nullptr) return nullptr;
  // A negative power leaves the section's alignment as it was created; ".interp", ".dynstr" and
  // ".dynbss" use this.
  if (align_power >= 0) s->alignment_power = static_cast<uint32_t>(align_power);
  return s;
}

// Reports a linker-made section that should exist and does not.
void report_missing(const kel *obj, const char *name) {
  // The first message formats an object, so a null one needs wording of its own.
  if (obj != nullptr)
    _kel_report("%B: the linker-made section %s is missing",
                kel_diag_object(obj), name);
  else
    _kel_report("the linker-made section %s is missing: no dynamic object",
                name);
  kel_set_error(kel_error_invalid_operation);
}

}  // namespace

extern "C" {

KEL_API bool _kel_elf_link_create_dynstrtab(kel *obj, kel_link_info *info) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  if (htab->dynamic_object == nullptr) {
    kel *chosen = obj;
    // A shared object or plugin is a poor home for output sections, so the first ordinary input
    // takes its place. If there is none, OBJ itself stays the choice.
    if ((obj->flags & (KEL_FLAG_DYNAMIC | KEL_FLAG_PLUGIN)) != 0) {
      for (kel *in = info->inputs; in != nullptr; in = in->link.next_input)
        if ((in->flags & (KEL_FLAG_DYNAMIC | KEL_FLAG_LINKER_CREATED |
                          KEL_FLAG_PLUGIN)) == 0) {
          chosen = in;
          break;
        }
    }
    // The choice sticks: later calls find it set and skip the search, whatever object they pass.
    htab->dynamic_object = chosen;
  }
  if (htab->dynstr == nullptr) {
    htab->dynstr = _kel_elf_strtab_init();
    if (htab->dynstr == nullptr) return false;
  }
  return true;
}

KEL_API bool _kel_elf_link_create_dynamic_sections(kel *obj,
                                                   kel_link_info *info) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr) return false;
  // Makes repeated calls harmless; without it a second call would create the sections again.
  if (htab->dynamic_sections_created) return true;
  if (!_kel_elf_link_create_dynstrtab(obj, info)) return false;
  kel *dynobj = htab->dynamic_object;
  if (!is_elf(dynobj)) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  // The back end is that of the chosen dynamic object, which may differ from OBJ.
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(dynobj);
  const uint32_t flags = bed->dynamic_section_flags;
  const uint32_t ro = flags | KEL_SEC_READONLY;
  const int32_t file_align = static_cast<int32_t>(log_file_align(bed));

  if (executable_output(info) && !info->no_interpreter &&
      make_section(dynobj, ".interp", ro, -1) == nullptr)
    return false;
  // Alignment power 1 gives ".gnu.version" the 2-byte alignment of its 16-bit entries, while the
  // two tables beside it use the file alignment.
  if (make_section(dynobj, ".gnu.version_d", ro, file_align) == nullptr ||
      make_section(dynobj, ".gnu.version", ro, 1) == nullptr ||
      make_section(dynobj, ".gnu.version_r", ro, file_align) == nullptr)
    return false;
  kel_section *dynsym = make_section(dynobj, ".dynsym", ro, file_align);
  if (dynsym == nullptr) return false;
  htab->dynsym_section = dynsym;
  if (make_section(dynobj, ".dynstr", ro, -1) == nullptr) return false;
  // Unlike its neighbours, ".dynamic" is not given the read-only flag here, since a run-time
  // linker may store into it.
  kel_section *dynamic = make_section(dynobj, ".dynamic", flags, file_align);
  if (dynamic == nullptr) return false;
  kel_elf_link_hash_entry *h =
      _kel_elf_define_linkage_sym(dynobj, info, dynamic, "_DYNAMIC");
  if (h == nullptr) return false;
  htab->dynamic_symbol = h;
  if (info->emit_sysv_hash) {
    kel_section *s = make_section(dynobj, ".hash", ro, file_align);
    if (s == nullptr) return false;
    s->entity_size = bed->size_info->sizeof_hash_entry;
  }
  if (info->emit_bloom_hash) {
    kel_section *s = make_section(dynobj, ".gnu.hash", ro, file_align);
    if (s == nullptr) return false;
    // A 64-bit ".gnu.hash" mixes 8-byte filter words with 4-byte buckets and chains, so it has no
    // single entry size and gets 0.
    s->entity_size = bed->size_info->arch_size == 64 ? 0 : 4;
  }
  if (bed->create_dynamic_sections == nullptr ||
      !bed->create_dynamic_sections(dynobj, info))
    return false;
  // Set last, so a true flag means that the sections above and the back end's own were created
  // successfully.
  htab->dynamic_sections_created = true;
  return true;
}

KEL_API bool _kel_elf_create_dynamic_sections(kel *obj, kel_link_info *info) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr || !is_elf(obj)) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  const uint32_t flags = bed->dynamic_section_flags;
  const uint32_t ro = flags | KEL_SEC_READONLY;
  const int32_t file_align = static_cast<int32_t>(log_file_align(bed));

  uint32_t pltflags = flags;
  // A PLT that is not loaded keeps its other flags but has no file contents; otherwise it is
  // allocated, loaded and executable. The read-only flag is decided separately.
  if (bed->plt_not_loaded)
    pltflags &= ~(KEL_SEC_LOAD | KEL_SEC_CODE | KEL_SEC_HAS_CONTENTS);
  else
    pltflags |= KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_CODE;
  if (bed->plt_readonly) pltflags |= KEL_SEC_READONLY;
  kel_section *plt = make_section(obj, ".plt", pltflags,
                                  static_cast<int32_t>(bed->plt_alignment));
  if (plt == nullptr) return false;
  htab->plt_section = plt;
  if (bed->define_plt_symbol) {
    kel_elf_link_hash_entry *h = _kel_elf_define_linkage_sym(
        obj, info, plt, "_PROCEDURE_LINKAGE_TABLE_");
    if (h == nullptr) return false;
    htab->plt_symbol = h;
  }
  kel_section *relplt =
      make_section(obj, bed->rela_for_plt_and_copy ? ".rela.plt" : ".rel.plt",
                   ro, file_align);
  if (relplt == nullptr) return false;
  htab->plt_reloc_section = relplt;
  // Returns at once if the GOT was already made by an earlier direct call.
  if (!_kel_elf_create_got_section(obj, info)) return false;
  if (bed->create_dynbss) {
    // ".dynbss" reserves memory for variables copied out of shared objects, so it gets no contents
    // flag. The matching relocation section is made only for output that is not
    // position-independent, where copy relocations are used.
    if (make_section(obj, ".dynbss", KEL_SEC_ALLOC | KEL_SEC_LINKER_CREATED,
                     -1) == nullptr)
      return false;
    if (!pic_output(info) &&
        make_section(obj,
                     bed->rela_for_plt_and_copy ? ".rela.bss" : ".rel.bss", ro,
                     file_align) == nullptr)
      return false;
  }
  return true;
}

KEL_API bool _kel_elf_create_got_section(kel *obj, kel_link_info *info) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr || !is_elf(obj)) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  // An existing ".got" ends the call with success. A second pass would reserve the header again
  // and redefine the symbol.
  if (kel_get_linker_section(obj, ".got") != nullptr) return true;
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  const uint32_t flags = bed->dynamic_section_flags;
  const int32_t file_align = static_cast<int32_t>(log_file_align(bed));
  kel_section *rel =
      make_section(obj, bed->rela_for_plt_and_copy ? ".rela.got" : ".rel.got",
                   flags | KEL_SEC_READONLY, file_align);
  if (rel == nullptr) return false;
  htab->got_reloc_section = rel;
  kel_section *got = make_section(obj, ".got", flags, file_align);
  if (got == nullptr) return false;
  htab->got_section = got;
  // The reserved header and the GOT symbol go together into ".got.plt" when the target has one,
  // else into ".got". With a 24-byte header and a ".got.plt", that section starts at size 24 and
  // ".got" stays at 0.
  kel_section *last = got;
  if (bed->create_got_plt) {
    kel_section *gotplt = make_section(obj, ".got.plt", flags, file_align);
    if (gotplt == nullptr) return false;
    htab->got_plt_section = gotplt;
    last = gotplt;
  }
  last->size += bed->got_header_size;
  if (bed->define_got_symbol) {
    kel_elf_link_hash_entry *h =
        _kel_elf_define_linkage_sym(obj, info, last, "_GLOBAL_OFFSET_TABLE_");
    htab->got_symbol = h;
    return h != nullptr;
  }
  return true;
}

// Defines NAME at offset 0 of SEC as a hidden, linker-made object symbol and returns its entry, or
// null on failure.
KEL_API kel_elf_link_hash_entry *_kel_elf_define_linkage_sym(
    kel *obj, kel_link_info *info, kel_section *sec, const char *name) {
  if (kel_elf_hash_table(info) == nullptr || !is_elf(obj)) {
    kel_set_error(kel_error_wrong_format);
    return nullptr;
  }
  kel_link_hash_entry *old =
      kel_link_hash_lookup(info->link_hash, name, false, false, false);
  // An entry left by an input, such as a shared object's own definition of the name, is reset to
  // new so that adding the linker's definition does not collide with it.
  if (old != nullptr) old->type = kel_link_hash_new;
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  kel_link_hash_entry *bh = old;
  if (!_kel_generic_link_add_one_symbol(info, obj, name, KEL_SYM_GLOBAL, sec,
                                        0, nullptr, false,
                                        bed->collect_constructors, &bh) ||
      bh == nullptr)
    return nullptr;
  kel_elf_link_hash_entry *h = elf_entry(bh);
  h->defined_regular = 1;
  h->non_elf = 0;
  h->elf_type = STT_OBJECT;
  h->root.linker_defined = 1;
  // Internal visibility is stricter than hidden and is kept. Otherwise only the low two bits
  // change; the target's other bits survive.
  if (KEL_ELF_VISIBILITY(h->st_other) != STV_INTERNAL)
    h->st_other = static_cast<uint8_t>((h->st_other & ~3u) | STV_HIDDEN);
  hide_symbol(output_backend(info), info, h, true);
  return h;
}

KEL_API bool kel_elf_link_record_dynamic_symbol(kel_link_info *info,
                                                kel_elf_link_hash_entry *h) {
  // Entries keep their first index, so callers may record a symbol repeatedly.
  if (h->dynamic_index != -1) return true;
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  const unsigned int vis = KEL_ELF_VISIBILITY(h->st_other);
  // A hidden or internal symbol that is defined here needs no dynamic entry. Success is then
  // returned without an index, so callers must not take true to mean that dynamic_index is set.
  // Undefined ones go on and are recorded.
  if ((vis == STV_INTERNAL || vis == STV_HIDDEN) && !is_undefined(h)) {
    h->forced_local = 1;
    if (!htab->relocatable_executable) return true;
  }
  if (htab->dynstr == nullptr) {
    htab->dynstr = _kel_elf_strtab_init();
    if (htab->dynstr == nullptr) return false;
  }
  // The name goes in without its version.  The entry's own name is never
  // written to: it may live in an input's read-only string table.
  const char *name = h->root.root.string;
  // The name ends at the first '@', so both "foo@V1" and "foo@@V1" are entered as the three
  // characters "foo".
  const char *at = strchr(name, '@');
  kel_size_type index;
  if (at == nullptr) {
    index = _kel_elf_strtab_add(htab->dynstr, name, false);
  } else {
    const size_t len = static_cast<size_t>(at - name);
    auto *bare = static_cast<char *>(malloc(len + 1));
    if (bare == nullptr) {
      kel_set_error(kel_error_no_memory);
      return false;
    }
    memcpy(bare, name, len);
    bare[len] = '\0';
    // The flag asks the table for its own copy, because the buffer is freed on the next line. The
    // unversioned name above outlives the call and is passed without it.
    index = _kel_elf_strtab_add(htab->dynstr, bare, true);
    free(bare);
  }
  if (index == static_cast<kel_size_type>(-1)) return false;
  // The index is given only once the name is in: a failed add leaves the
  // entry and the count as they were.
  h->dynstr_index = index;
  // The index is the count before the increment: at a count of 5 the entry gets 5 and the count
  // becomes 6.
  h->dynamic_index = static_cast<int64_t>(htab->dynamic_symbol_count);
  ++htab->dynamic_symbol_count;
  return true;
}

KEL_API bool _kel_elf_add_dynamic_entry(kel_link_info *info, uint64_t tag,
                                        uint64_t value) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  kel *dynobj = htab->dynamic_object;
  kel_section *s = is_elf(dynobj) ? kel_get_linker_section(dynobj, ".dynamic")
                                  : nullptr;
  if (s == nullptr) {
    report_missing(dynobj, ".dynamic");
    return false;
  }
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(dynobj);
  const uint64_t entsize = bed->size_info->sizeof_dyn;
  // The size must be a whole number of entries, and a non-empty section must have contents, or the
  // copy and append below would misplace the new entry.
  if (entsize == 0 || s->size % entsize != 0 ||
      (s->size != 0 && s->contents == nullptr)) {
    _kel_report("%B: invalid contents in the linker-made section %s",
                kel_diag_object(dynobj), ".dynamic");
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  // The contents live in the dynamic object's pool; each entry takes a new
  // block (".dynamic" holds a few dozen entries), so that contents set by
  // anyone else are never written past.
  auto *contents = static_cast<uint8_t *>(kel_alloc(dynobj, s->size + entsize));
  // Size and contents change only after the new entry is complete, so a failed allocation leaves
  // the section as it was. With 16-byte entries and a size of 32, a 48-byte block is taken and the
  // entry goes in at 32; entries thus keep the order of the calls.
  if (contents == nullptr) return false;
  if (s->size != 0) memcpy(contents, s->contents, s->size);
  elf_dyn dyn{tag, value};
  bed->size_info->swap_dyn_out(dynobj, &dyn, contents + s->size);
  s->contents = contents;
  s->size += entsize;
  return true;
}

}  // extern "C"
