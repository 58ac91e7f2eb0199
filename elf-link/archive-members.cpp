// Archive members of an ELF link: the members that define symbols the link
// still needs are pulled in through the archive's symbol map, a common
// symbol pulling only a member that really defines it as data; and the
// back end's scan of an added input's relocations.
#include <cstdlib>
#include <cstring>

#include "core/heap.h"
#include "elf-link/archive-members.h"
#include "elf-link/elf-link.h"
#include "kel/plugin.h"

using namespace kel_elf_link;

namespace {

// The back end's own test, when it has one, replaces the SHN_COMMON comparison entirely, so a
// target can count other section indexes as common.
bool common_definition(const kel_elf_backend_data *bed, elf_sym *sym) {
  if (bed->common_definition != nullptr) return bed->common_definition(sym);
  return sym->st_shndx == SHN_COMMON;
}

// Uses the back end's lookup only for an ELF archive that supplies one, and the generic lookup
// otherwise. The result may be KEL_ELF_ARCHIVE_LOOKUP_ERROR, which the cast carries through, so a
// caller must compare against it before reading the entry.
kel_link_hash_entry *archive_lookup(kel *archive, kel_link_info *info,
                                    const char *name) {
  const kel_elf_backend_data *bed =
      archive->target->flavour == kel_flavour_elf
          ? kel_elf_get_backend_data(archive)
          : nullptr;
  kel_elf_link_hash_entry *h =
      bed != nullptr && bed->archive_symbol_lookup != nullptr
          ? bed->archive_symbol_lookup(archive, info, name)
          : _kel_elf_archive_symbol_lookup(archive, info, name);
  return reinterpret_cast<kel_link_hash_entry *>(h);
}

// Whether a member that a plugin claimed defines NAME as global data, by
// the symbols the plugin reported for it.
bool claimed_member_defines_global_data(kel *member, const char *name) {
  const long bytes = member->target->get_symtab_upper_bound(member);
  if (bytes <= 0) return false;
  kel_heap_ptr<kel_symbol *> syms(
      static_cast<kel_symbol **>(kel_malloc(static_cast<uint64_t>(bytes))));
  // Running out of memory gives the same answer as a missing definition: the caller passes the
  // member over and the link goes on.
  if (syms == nullptr) return false;
  // A negative count needs no test of its own, as the loop then never runs.
  const long count = member->target->canonicalize_symtab(member, syms.get());
  for (long i = 0; i < count; ++i) {
    const kel_symbol *sym = syms.get()[i];
    if (sym == nullptr || sym->name == nullptr || strcmp(sym->name, name) != 0)
      continue;
    // The first symbol with a matching name settles the answer; undefined, common and function
    // symbols all give false.
    return (sym->flags & KEL_SYM_GLOBAL) != 0 &&
           (sym->flags & KEL_SYM_FUNCTION) == 0 && sym->section != nullptr &&
           !kel_is_und_section(sym->section) &&
           !kel_is_com_section(sym->section);
  }
  return false;
}

// Whether MEMBER's own symbol table defines NAME as global data: symbol
// maps also list common declarations, which must not pull a member in.
bool defines_global_data(kel *member, const char *name) {
  if (!kel_check_format(member, kel_format_object)) return false;
  // A member a plugin claims answers from the symbols the plugin made for
  // it: either it was claimed when recognised, or the linking client's
  // claim hook takes it now.
  if (member->plugin_state == 1 ||
      (member->plugin_state == 0 && kel_link_plugin_object_p(member)))
    return claimed_member_defines_global_data(member, name);
  if (member->target->flavour != kel_flavour_elf) return false;
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(member);
  kel_elf_object_data *tdata = kel_elf_tdata(member);
  // A shared object is judged by its dynamic symbols, unless that table is empty, in which case
  // the ordinary symbol table is used.
  elf_shdr *hdr = (member->flags & KEL_FLAG_DYNAMIC) != 0 &&
                          tdata->dynsymtab_header.sh_size != 0
                      ? &tdata->dynsymtab_header
                      : &tdata->symtab_header;
  const unsigned int symsize = bed->size_info->sizeof_sym;
  if (symsize == 0 || hdr->sh_size == 0) return false;
  const uint64_t symcount = hdr->sh_size / symsize;
  // ELF puts local symbols first and sh_info gives the index of the first non-local one, so locals
  // are skipped. With 10 symbols and sh_info 4, six are read, starting at index 4. A table marked
  // bad does not keep that order and is read from 0.
  const uint64_t extsymoff = tdata->bad_symtab ? 0 : hdr->sh_info;
  if (extsymoff >= symcount) return false;
  kel_heap_ptr<elf_sym> isymbuf(kel_elf_get_elf_syms(
      member, hdr, symcount - extsymoff, extsymoff, nullptr, nullptr, nullptr));
  if (isymbuf == nullptr) return false;
  for (uint64_t i = 0; i < symcount - extsymoff; ++i) {
    elf_sym *sym = &isymbuf.get()[i];
    const char *n =
        kel_elf_string_from_elf_section(member, hdr->sh_link, sym->st_name);
    if (n == nullptr) return false;
    if (strcmp(n, name) != 0) continue;
    const unsigned int bind = ELF_ST_BIND(sym->st_info);
    // A weak definition fails the binding test. Reserved section indexes below SHN_ABS are
    // refused, while SHN_ABS itself passes, so an absolute symbol can count as data.
    return (bind == STB_GLOBAL || bind >= 10) &&
           !is_function_type(bed, ELF_ST_TYPE(sym->st_info)) &&
           sym->st_shndx != SHN_UNDEF && !common_definition(bed, sym) &&
           !(sym->st_shndx >= SHN_LORESERVE && sym->st_shndx < SHN_ABS);
  }
  return false;
}

}  // namespace

namespace kel_elf_link {

// Walks the symbol map in passes until one adds no new undefined symbol, since a member pulled in
// late may need one listed earlier. An entry marked in done is settled and never looked up again.
bool add_archive_members(kel *archive, kel_link_info *info) {
  if (!archive->has_symbol_map) {
    // An archive without a map is accepted only if no first member can be opened.
    if (kel_openr_next_archived_file(archive, nullptr) == nullptr) return true;
    kel_set_error(kel_error_no_armap);
    return false;
  }
  auto *ad = static_cast<kel_archive_data *>(archive->format_data);
  if (ad == nullptr || ad->map_symbol_count == 0) return true;
  const uint64_t c = ad->map_symbol_count;
  kel_heap_ptr<char> done(static_cast<char *>(calloc(c, 1)));
  if (done == nullptr) {
    kel_set_error(kel_error_no_memory);
    return false;
  }
  kel_link_hash_table *table = info->link_hash;
  bool loop;
  do {
    loop = false;
    // No member has been added yet in this pass, and -1 stands for that.
    int64_t last = -1;
    for (uint64_t i = 0; i < c; ++i) {
      if (done.get()[i]) continue;
      const kel_map_symbol &arsym = ad->map_symbols[i];
      // Further entries of the member just added are settled without a lookup.
      if (static_cast<int64_t>(arsym.member_pos) == last) {
        done.get()[i] = 1;
        continue;
      }
      kel_link_hash_entry *h = archive_lookup(archive, info, arsym.name);
      if (h == reinterpret_cast<kel_link_hash_entry *>(
                   KEL_ELF_ARCHIVE_LOOKUP_ERROR))
        return false;
      // The entry stays open: a member added later may bring in a reference to this name.
      if (h == nullptr) continue;
      if (h->type == kel_link_hash_common) {
        kel *m = _kel_get_elt_at_filepos(archive, arsym.member_pos);
        if (m == nullptr || !defines_global_data(m, arsym.name)) continue;
      } else if (h->type != kel_link_hash_undefined) {
        // Weak references never pull a member in; they are looked at
        // again in the next pass.
        if (h->type != kel_link_hash_undefweak) done.get()[i] = 1;
        continue;
      }
      kel *element = _kel_get_elt_at_filepos(archive, arsym.member_pos);
      if (element == nullptr || !kel_check_format(element, kel_format_object))
        return false;
      // Taken before the member's symbols are added, so that a moved tail shows that new undefined
      // symbols were appended and another pass is due.
      kel_link_hash_entry *undefs_tail = table->undefined_last;
      kel *member = element;
      // The callback can decline the member, which leaves the entry open, or put another object in
      // its place through the last argument.
      if (!info->callbacks->add_archive_member(info, element, arsym.name,
                                               &member))
        continue;
      if (!member->target->link_add_symbols(member, info)) return false;
      if (undefs_tail != table->undefined_last) loop = true;
      // Settles this entry and the earlier neighbours from the same member, which may have been
      // left open as unknown or weak. If entries 3 to 6 share a member and 5 pulled it in, this
      // marks 5, 4 and 3, and the check against last marks 6.
      for (uint64_t j = i + 1; j-- > 0;) {
        if (ad->map_symbols[j].member_pos != arsym.member_pos) break;
        done.get()[j] = 1;
      }
      last = static_cast<int64_t>(arsym.member_pos);
    }
  } while (loop);
  return true;
}

}  // namespace kel_elf_link

extern "C" {

KEL_API kel_elf_link_hash_entry *_kel_elf_archive_symbol_lookup(
    kel *archive, kel_link_info *info, const char *name) {
  kel_link_hash_entry *h =
      kel_link_hash_lookup(info->link_hash, name, false, false, true);
  if (h != nullptr) return elf_entry(h);
  const char *p = strchr(name, '@');
  // Only a name whose first '@' is doubled gets a second try.
  if (p == nullptr || p[1] != '@') return nullptr;
  // A default version in the map: the link may hold the name with one
  // '@', or the bare name.
  const size_t len = strlen(name);
  // Dropping one '@' leaves room for the terminator, so len bytes are enough. For "foo@@V1", len
  // is 7 and first is 3: four bytes "foo@" are copied, then three, "V1" and its terminator.
  auto *copy = static_cast<char *>(kel_alloc(archive, len));
  if (copy == nullptr) return KEL_ELF_ARCHIVE_LOOKUP_ERROR;
  const size_t first = static_cast<size_t>(p - name);
  memcpy(copy, name, first + 1);
  memcpy(copy + first + 1, p + 2, len - first - 1);
  h = kel_link_hash_lookup(info->link_hash, copy, false, false, true);
  if (h == nullptr) {
    // Cuts "foo@V1" down to "foo" for the last lookup.
    copy[first] = '\0';
    h = kel_link_hash_lookup(info->link_hash, copy, false, false, true);
  }
  kel_release(archive, copy);
  return h != nullptr ? elf_entry(h) : nullptr;
}

// Hands each relevant section's relocations to the back end's hook. An object the hook does not
// apply to counts as success; false means that reading or the hook failed.
KEL_API bool _kel_elf_link_check_relocs(kel *obj, kel_link_info *info) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if ((obj->flags & KEL_FLAG_DYNAMIC) != 0 || htab == nullptr ||
      obj->target->flavour != kel_flavour_elf || obj->format_data == nullptr)
    return true;
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  // The hook runs only when the link's hash table and the object carry the same target id.
  if (bed->check_relocs == nullptr ||
      htab->target_id != kel_elf_tdata(obj)->target_id)
    return true;
  if (info->output != nullptr && bed->relocs_compatible != nullptr &&
      !bed->relocs_compatible(obj->target, info->output->target))
    return true;
  const bool strip_debug = info->strip == KEL_LINK_STRIP_ALL ||
                           info->strip == KEL_LINK_STRIP_DEBUGGER;
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next) {
    // Sections without relocations must be skipped here, because a null array below is taken as a
    // read failure.
    if ((s->flags & KEL_SEC_RELOC) == 0 || (s->flags & KEL_SEC_EXCLUDE) != 0 ||
        s->reloc_count == 0 ||
        ((s->flags & KEL_SEC_DEBUGGING) != 0 && strip_debug) ||
        discarded_section(s))
      continue;
    elf_rela *relocs = _kel_elf_link_read_relocs(obj, s, nullptr, nullptr,
                                                 info->keep_memory);
    if (relocs == nullptr) return false;
    const bool ok = bed->check_relocs(obj, info, s, relocs);
    const kel_elf_section_data *d = kel_elf_section_data_of(s);
    // An array cached on the section belongs to it and must not be freed. The comparison follows
    // the hook, so an array cached meanwhile is kept too, and precedes the test of ok, so a
    // failure does not leak it.
    if (d == nullptr || relocs != d->cached_relocs) free(relocs);
    if (!ok) return false;
  }
  return true;
}

}  // extern "C"
