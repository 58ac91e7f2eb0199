// Symbols the client defines by assignment, local symbols that go into
// ".dynsym", and which output sections' symbols stand in for local symbols
// in dynamic relocations.
#include <cstring>

#include "core/link/link-internal.h"
#include "elf-link/elf-link.h"

using namespace kel_elf_link;

namespace {

// Gives null for a missing object or one of another flavour, so each user of the result has to
// cope with a null back end.
const kel_elf_backend_data *backend_of(const kel *obj) {
  if (obj == nullptr || obj->target->flavour != kel_flavour_elf)
    return nullptr;
  return kel_elf_get_backend_data(obj);
}

// The back end's own hook decides when there is one; otherwise the generic rule below does. Both
// index-section searches go through here, so they respect a target's choice.
bool omitted(kel *out_obj, kel_link_info *info, kel_section *osec) {
  const kel_elf_backend_data *bed = backend_of(out_obj);
  if (bed != nullptr && bed->omit_section_dynsym != nullptr)
    return bed->omit_section_dynsym(out_obj, info, osec);
  return _kel_elf_link_omit_section_dynsym(out_obj, info, osec);
}

}  // namespace

extern "C" {

// Prepares the link entry of NAME so that an assignment can define it, and gives it a dynamic
// index where the output needs one. The value itself is not set here. A false result means that
// the entry could not be had or that recording a dynamic symbol failed.
KEL_API bool kel_elf_record_link_assignment(kel *out_obj, kel_link_info *info,
                                            const char *name, bool provide,
                                            bool hidden) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr) return true;
  const kel_elf_backend_data *obed = backend_of(out_obj);
  // With PROVIDE the lookup creates nothing, so a name without an entry gives null and counts as
  // success. For a plain assignment null is a failure.
  kel_elf_link_hash_entry *h = elf_entry(
      kel_link_hash_lookup(info->link_hash, name, !provide, true, false));
  if (h == nullptr) return provide;

  // The last '@' decides: in "foo@V1" the character before it is 'o', giving
  // KEL_ELF_VERSIONED_HIDDEN, while in "foo@@V1" it is another '@', giving KEL_ELF_VERSIONED.
  // Comparing with the start of the name first keeps at[-1] inside the string.
  if (h->version_kind == KEL_ELF_VERSION_UNKNOWN) {
    const char *at = strrchr(name, '@');
    if (at != nullptr)
      h->version_kind = at != name && at[-1] != '@' ? KEL_ELF_VERSIONED_HIDDEN
                                                    : KEL_ELF_VERSIONED;
  }
  // A warning entry stands for the symbol it warns about.
  for (uint32_t n = 0; n < (1u << 20) && h->root.type == kel_link_hash_warning &&
                       h->root.u.i.link != nullptr;
       ++n)
    h = elf_entry(h->root.u.i.link);
  switch (h->root.type) {
    case kel_link_hash_defined:
    case kel_link_hash_defweak:
    case kel_link_hash_common:
      break;
    case kel_link_hash_undefweak:
    case kel_link_hash_undefined: {
      // Membership is asked while the entry still has its undefined type, and the list is repaired
      // only after the type has changed. Keep this order.
      const bool listed = kel_link::referenced(info->link_hash, &h->root);
      h->root.type = kel_link_hash_new;
      if (listed) kel_link_repair_undef_list(info->link_hash);
      break;
    }
    case kel_link_hash_new:
      kel_elf_link_mark_dynamic_symbol(info, h, nullptr);
      h->non_elf = 0;
      break;
    case kel_link_hash_indirect: {
      // A versioned symbol of a shared object pointed here: the assigned
      // name takes its place.
      kel_elf_link_hash_entry *v = follow_links(h);
      // The end of the chain was found above, before the type and link of h are overwritten here.
      // The direction is then reversed, v pointing to h; the test v != h keeps an entry from
      // pointing to itself.
      h->root.type = kel_link_hash_undefined;
      h->root.u.undef.first_ref = out_obj;
      if (v != h) {
        v->root.type = kel_link_hash_indirect;
        v->root.u.i.link = &h->root;
        copy_indirect(obed, info, h, v);
      }
      break;
    }
    default:
      break;
  }
  // So far only a shared object defines the symbol. A provided symbol goes back to undefined; a
  // plain assignment just drops the shared object's version, which does not belong to the new
  // definition.
  if (h->defined_dynamic && !h->defined_regular) {
    if (provide) {
      h->root.type = kel_link_hash_undefined;
      h->root.u.undef.first_ref = out_obj;
    } else {
      h->verinfo.version_definition = nullptr;
    }
  }
  h->defined_regular = 1;
  if (hidden) {
    // Internal visibility is stricter than hidden and stays. Otherwise only the low two bits
    // change: an st_other of 3 (protected) becomes 2 (hidden).
    if (KEL_ELF_VISIBILITY(h->st_other) != STV_INTERNAL)
      h->st_other = static_cast<uint8_t>((h->st_other & ~3u) | STV_HIDDEN);
    hide_symbol(obed, info, h, true);
  }
  const unsigned int vis = KEL_ELF_VISIBILITY(h->st_other);
  // The visibility may also come from the entry's earlier st_other rather than from HIDDEN.
  // Relocatable output is left out, since a later link still has to resolve the symbol.
  if (!relocatable_output(info) && h->dynamic_index != -1 &&
      (vis == STV_HIDDEN || vis == STV_INTERNAL))
    h->forced_local = 1;
  if (h->dynamic_index == -1 &&
      (h->defined_dynamic || h->referenced_dynamic ||
       info->output_kind == KEL_LINK_OUTPUT_SHARED ||
       htab->relocatable_executable)) {
    if (!kel_elf_link_record_dynamic_symbol(info, h)) return false;
    // The entry that h names as its weakdef must be in the dynamic table along with h, so it gets
    // an index too if it has none.
    kel_elf_link_hash_entry *w = h->u.weakdef;
    if (w != nullptr && w->dynamic_index == -1 &&
        !kel_elf_link_record_dynamic_symbol(info, w))
      return false;
  }
  return true;
}

// Returns 1 when the symbol is recorded, now or earlier, 2 when its section does not reach the
// output, and 0 on failure.
KEL_API int kel_elf_link_record_local_dynamic_symbol(kel_link_info *info,
                                                     kel *in_obj,
                                                     int64_t index) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr || index < 0 ||
      in_obj->target->flavour != kel_flavour_elf)
    return 0;
  // The object and symbol index together are the key. A repeated request ends here, so the symbol
  // is neither listed nor counted twice.
  for (kel_elf_local_dynamic_entry *e = htab->local_dynamic_symbols;
       e != nullptr; e = e->next)
    if (e->input == in_obj && e->input_indx == index) return 1;

  kel_elf_object_data *tdata = kel_elf_tdata(in_obj);
  elf_sym isym{};
  if (kel_elf_get_elf_syms(in_obj, &tdata->symtab_header, 1,
                           static_cast<size_t>(index), &isym, nullptr,
                           nullptr) == nullptr)
    return 0;
  // Undefined symbols and reserved indexes such as SHN_ABS name no input section, so there is
  // nothing to look up for them.
  if (isym.st_shndx != SHN_UNDEF && isym.st_shndx < SHN_LORESERVE) {
    kel_section *s = kel_section_from_elf_index(in_obj, isym.st_shndx);
    if (s == nullptr || (s->output_section != nullptr &&
                         kel_is_abs_section(s->output_section)))
      return 2;
  }
  const char *name = kel_elf_string_from_elf_section(
      in_obj, tdata->symtab_header.sh_link, isym.st_name);
  if (name == nullptr) return 0;
  if (htab->dynstr == nullptr) {
    htab->dynstr = _kel_elf_strtab_init();
    if (htab->dynstr == nullptr) return 0;
  }
  const kel_size_type str = _kel_elf_strtab_add(htab->dynstr, name, true);
  // The offset has to fit the 32-bit st_name it is stored in below.
  if (str == static_cast<kel_size_type>(-1) || str > UINT32_MAX) return 0;
  auto *entry = static_cast<kel_elf_local_dynamic_entry *>(
      kel_zalloc(in_obj, sizeof(kel_elf_local_dynamic_entry)));
  if (entry == nullptr) return 0;
  entry->isym = isym;
  // From here st_name is an offset into dynstr, no longer into the input's string table. The
  // binding becomes local while the type is kept.
  entry->isym.st_name = static_cast<uint32_t>(str);
  entry->isym.st_info = static_cast<uint8_t>(
      ELF_ST_INFO(STB_LOCAL, ELF_ST_TYPE(isym.st_info)));
  entry->input = in_obj;
  entry->input_indx = index;
  // No index is assigned yet; until one is, the lookup below answers -1 just as it does for an
  // unknown symbol.
  entry->dynindx = -1;
  entry->next = htab->local_dynamic_symbols;
  htab->local_dynamic_symbols = entry;
  ++htab->dynamic_symbol_count;
  return 1;
}

KEL_API int64_t _kel_elf_link_lookup_local_dynindx(kel_link_info *info,
                                                   kel *in_obj,
                                                   int64_t index) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr) return -1;
  for (kel_elf_local_dynamic_entry *e = htab->local_dynamic_symbols;
       e != nullptr; e = e->next)
    if (e->input == in_obj && e->input_indx == index) return e->dynindx;
  return -1;
}

// True means that OSEC gets no section symbol in the dynamic table. Its answer depends on whether
// the index sections have been chosen yet.
KEL_API bool _kel_elf_link_omit_section_dynsym(kel *out_obj,
                                               kel_link_info *info,
                                               kel_section *osec) {
  (void)out_obj;
  const kel_elf_section_data *esd = kel_elf_section_data_of(osec);
  // A section without ELF data counts as SHT_NULL, which passes the next test; a type such as
  // SHT_RELA is omitted at once.
  const uint32_t type = esd != nullptr ? esd->this_hdr.sh_type : SHT_NULL;
  if (type != SHT_PROGBITS && type != SHT_NOBITS && type != SHT_NULL)
    return true;
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr) return false;
  if (htab->tls_section == osec) return false;
  // Once a text index section is set, only it and the data index section keep their symbols.
  if (htab->text_index_section != nullptr)
    return osec != htab->text_index_section &&
           osec != htab->data_index_section;
  if (htab->dynamic_object == nullptr) return false;
  // Before that choice, a section is omitted when the linker-created section of the same name was
  // placed in it.
  kel_section *ip = kel_get_linker_section(htab->dynamic_object, osec->name);
  return ip != nullptr && ip->output_section == osec;
}

// Picks the first allocated section that is not excluded or omitted. If there is none, the field
// keeps its value.
KEL_API void _kel_elf_init_1_index_section(kel *out_obj, kel_link_info *info) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr) return;
  for (kel_section *s = out_obj->first_section; s != nullptr; s = s->next)
    if ((s->flags & (KEL_SEC_ALLOC | KEL_SEC_EXCLUDE)) == KEL_SEC_ALLOC &&
        !omitted(out_obj, info, s)) {
      htab->text_index_section = s;
      return;
    }
}

KEL_API void _kel_elf_init_2_index_sections(kel *out_obj,
                                            kel_link_info *info) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr) return;
  const auto first = [&](uint32_t want) -> kel_section * {
    // All three flags are compared, so asking for KEL_SEC_ALLOC alone finds writable sections
    // only.
    const uint32_t mask = KEL_SEC_ALLOC | KEL_SEC_READONLY | KEL_SEC_EXCLUDE;
    for (kel_section *s = out_obj->first_section; s != nullptr; s = s->next)
      if ((s->flags & mask) == want && !omitted(out_obj, info, s)) return s;
    return nullptr;
  };
  // text_index_section must be set last: omitted() may consult it, and once it is set the generic
  // rule would reject every other candidate in the search for data.
  htab->data_index_section = first(KEL_SEC_ALLOC);
  kel_section *text = first(KEL_SEC_ALLOC | KEL_SEC_READONLY);
  // Without a read-only section, the writable one serves for both.
  htab->text_index_section = text != nullptr ? text : htab->data_index_section;
}

}  // extern "C"
