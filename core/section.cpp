// Sections: the standard sections, the section table of an object, making,
// finding, renaming and walking sections, and their contents.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "kel.h"

static_assert(std::is_standard_layout_v<kel_section_hash_entry>);
static_assert(offsetof(kel_section_hash_entry, root) == 0);

extern "C" KEL_API kel_section _kel_std_section[4];

namespace {

// Section ids 0-3 belong to the standard sections; the others count up
// from here for the whole process.
constinit int next_section_id = 16;

constexpr const char *std_names[4] = {"*COM*", "*UND*", "*ABS*", "*IND*"};

constexpr kel_symbol std_symbol(int i) {
  kel_symbol s{};
  s.owner = nullptr;
  s.name = std_names[i];
  s.value = 0;
  s.flags = KEL_SYM_SECTION;
  s.section = &_kel_std_section[i];
  return s;
}

constinit kel_symbol std_symbols[4] = {std_symbol(0), std_symbol(1),
                                       std_symbol(2), std_symbol(3)};

constexpr kel_section std_section(int i, uint32_t flags) {
  kel_section s{};
  s.name = std_names[i];
  s.id = i;
  s.flags = flags;
  s.gc_mark = 1;
  s.output_section = &_kel_std_section[i];
  s.symbol = &std_symbols[i];
  s.symbol_slot = &_kel_std_section[i].symbol;
  return s;
}

kel_section_hash_entry *section_hash_lookup(kel_hash_table *table,
                                            const char *name, bool create,
                                            bool copy) {
  return reinterpret_cast<kel_section_hash_entry *>(
      kel_hash_lookup(table, name, create, copy));
}

// The entry after SH in the order the table's chains had when the later
// sections of a name sat in them behind the first: the first of a name,
// its later ones newest first, then the chain after the first.
bool is_later_of_name(const kel_section_hash_entry *sh) {
  return sh->root.next == &sh->root;
}

kel_section_hash_entry *next_entry(kel_section_hash_entry *sh) {
  kel_section_hash_entry *same = sh->next_same;
  if (same != nullptr && (!is_later_of_name(sh) || is_later_of_name(same)))
    return same;
  // Past the later ones of a name, the chain goes on after the first.
  if (same != nullptr) sh = same;
  return reinterpret_cast<kel_section_hash_entry *>(sh->root.next);
}

// The first section of the name of SH, a later one.
kel_section_hash_entry *first_of_name(kel_section_hash_entry *sh) {
  while (is_later_of_name(sh)) sh = sh->next_same;
  return sh;
}

const kel_section *std_section_named(const char *name) {
  for (int i = 0; i < 4; ++i)
    if (std::strcmp(name, std_names[i]) == 0) return &_kel_std_section[i];
  return nullptr;
}

bool refuse_after_output_started(const kel *obj) {
  if (obj->output_started) {
    kel_set_error(kel_error_invalid_operation);
    return true;
  }
  return false;
}

// Enters SH, out of the table's chains, at the head of the chain of
// NEWNAME.
void enter_renamed(kel_hash_table *table, kel_section_hash_entry *sh,
                   const char *newname) {
  size_t len;
  sh->root.string = newname;
  sh->root.hash = kel_hash_hash(newname, &len);
  kel_hash_entry **bucket = &table->buckets[sh->root.hash % table->bucket_count];
  sh->root.next = *bucket;
  *bucket = &sh->root;
}

bool is_writable(const kel *obj) {
  return obj->direction == kel_dir_write || obj->direction == kel_dir_both;
}

}  // namespace

extern "C" {

KEL_API constinit kel_section _kel_std_section[4] = {
    std_section(0, KEL_SEC_COMMON), std_section(1, KEL_SEC_NO_FLAGS),
    std_section(2, KEL_SEC_NO_FLAGS), std_section(3, KEL_SEC_NO_FLAGS)};

KEL_API kel_hash_entry *kel_section_hash_newfunc(kel_hash_entry *entry,
                                                 kel_hash_table *table,
                                                 const char *string) {
  if (entry == nullptr) {
    entry = static_cast<kel_hash_entry *>(
        kel_hash_allocate(table, sizeof(kel_section_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = kel_hash_newfunc(entry, table, string);
  if (entry != nullptr) {
    auto *sh = reinterpret_cast<kel_section_hash_entry *>(entry);
    std::memset(&sh->section, 0, sizeof(sh->section));
    sh->next_same = nullptr;
  }
  return entry;
}

KEL_API bool _kel_generic_new_section_hook(kel *obj, kel_section *newsect) {
  newsect->symbol = obj->target->make_empty_symbol(obj);
  if (newsect->symbol == nullptr) return false;
  newsect->symbol->name = newsect->name;
  newsect->symbol->value = 0;
  newsect->symbol->section = newsect;
  newsect->symbol->flags = KEL_SYM_SECTION;
  newsect->symbol_slot = &newsect->symbol;
  return true;
}

KEL_API kel_section *kel_section_init(kel *obj, kel_section *newsect) {
  newsect->id = next_section_id;
  newsect->index = static_cast<int32_t>(obj->section_count);
  newsect->owner = obj;
  if (!obj->target->new_section_hook(obj, newsect)) return nullptr;

  ++next_section_id;
  ++obj->section_count;
  newsect->next = nullptr;
  newsect->prev = obj->last_section;
  if (obj->last_section != nullptr)
    obj->last_section->next = newsect;
  else
    obj->first_section = newsect;
  obj->last_section = newsect;
  return newsect;
}

KEL_API kel_section *kel_make_section_old_way(kel *obj, const char *name) {
  if (refuse_after_output_started(obj)) return nullptr;

  // The standard sections are shared by every object: an object's hook
  // must not attach its own records to them, so they are returned as they
  // are.
  if (const kel_section *std = std_section_named(name))
    return const_cast<kel_section *>(std);

  kel_section_hash_entry *sh =
      section_hash_lookup(&obj->section_table, name, true, false);
  if (sh == nullptr) return nullptr;
  kel_section *newsect = &sh->section;
  if (newsect->name != nullptr) return newsect;
  newsect->name = name;
  return kel_section_init(obj, newsect);
}

KEL_API kel_section *kel_make_section_with_flags(kel *obj, const char *name,
                                                 uint32_t flags) {
  if (refuse_after_output_started(obj)) return nullptr;
  if (std_section_named(name) != nullptr) return nullptr;

  kel_section_hash_entry *sh =
      section_hash_lookup(&obj->section_table, name, true, false);
  if (sh == nullptr) return nullptr;
  kel_section *newsect = &sh->section;
  if (newsect->name != nullptr) return nullptr;
  newsect->name = name;
  newsect->flags = flags;
  return kel_section_init(obj, newsect);
}

KEL_API kel_section *kel_make_section(kel *obj, const char *name) {
  return kel_make_section_with_flags(obj, name, 0);
}

KEL_API kel_section *kel_make_section_anyway_with_flags(kel *obj,
                                                        const char *name,
                                                        uint32_t flags) {
  if (refuse_after_output_started(obj)) return nullptr;

  kel_section_hash_entry *sh =
      section_hash_lookup(&obj->section_table, name, true, false);
  if (sh == nullptr) return nullptr;
  kel_section *newsect = &sh->section;
  if (newsect->name != nullptr) {
    // The name is taken: hang a fresh entry, with the same key and hash,
    // from the entry found, outside the table's chains, so that lookups
    // keep finding the oldest section first and lookups of other names
    // never walk the later ones.  Both steps are constant-time however many
    // sections share a name (an ELF object can have tens of thousands of
    // ".group" sections).
    auto *new_sh = reinterpret_cast<kel_section_hash_entry *>(
        kel_section_hash_newfunc(nullptr, &obj->section_table, name));
    if (new_sh == nullptr) return nullptr;
    new_sh->root.string = sh->root.string;
    new_sh->root.hash = sh->root.hash;
    new_sh->root.next = &new_sh->root;
    new_sh->next_same = sh->next_same != nullptr ? sh->next_same : sh;
    sh->next_same = new_sh;
    newsect = &new_sh->section;
  }
  newsect->name = name;
  newsect->flags = flags;
  return kel_section_init(obj, newsect);
}

KEL_API kel_section *kel_make_section_anyway(kel *obj, const char *name) {
  return kel_make_section_anyway_with_flags(obj, name, 0);
}

KEL_API kel_section *kel_get_section_by_name(kel *obj, const char *name) {
  kel_section_hash_entry *sh =
      section_hash_lookup(&obj->section_table, name, false, false);
  return sh != nullptr ? &sh->section : nullptr;
}

KEL_API kel_section *kel_get_next_section_by_name(kel *in_obj,
                                                  kel_section *sec) {
  // The standard sections live in no object's table.
  if (kel_is_std_section(sec)) return nullptr;
  kel_section_hash_entry *sh = kel_section_hash_entry_of(sec);
  const char *name = sh->root.string;
  uint64_t hash = sh->root.hash;
  for (sh = next_entry(sh); sh != nullptr; sh = next_entry(sh))
    if (sh->root.hash == hash && std::strcmp(sh->root.string, name) == 0)
      return &sh->section;

  if (in_obj != nullptr) {
    for (in_obj = in_obj->link.next_input; in_obj != nullptr;
         in_obj = in_obj->link.next_input) {
      kel_section *s = kel_get_section_by_name(in_obj, name);
      if (s != nullptr) return s;
    }
  }
  return nullptr;
}

KEL_API kel_section *kel_get_linker_section(kel *obj, const char *name) {
  kel_section *sec = kel_get_section_by_name(obj, name);
  while (sec != nullptr && (sec->flags & KEL_SEC_LINKER_CREATED) == 0)
    sec = kel_get_next_section_by_name(nullptr, sec);
  return sec;
}

KEL_API kel_section *kel_get_section_by_name_if(
    kel *obj, const char *name,
    bool (*operation)(kel *obj, kel_section *sect, void *data), void *user_storage) {
  kel_section_hash_entry *sh =
      section_hash_lookup(&obj->section_table, name, false, false);
  if (sh == nullptr) return nullptr;
  uint64_t hash = sh->root.hash;
  for (; sh != nullptr; sh = next_entry(sh))
    if (sh->root.hash == hash && std::strcmp(sh->root.string, name) == 0 &&
        operation(obj, &sh->section, user_storage))
      return &sh->section;
  return nullptr;
}

KEL_API kel_section *kel_sections_find_if(
    kel *obj, bool (*operation)(kel *obj, kel_section *sect, void *data),
    void *data) {
  for (kel_section *sect = obj->first_section; sect != nullptr;
       sect = sect->next)
    if (operation(obj, sect, data)) return sect;
  return nullptr;
}

KEL_API void kel_map_over_sections(
    kel *obj, void (*operation)(kel *obj, kel_section *sect, void *data),
    void *user_storage) {
  uint32_t i = 0;
  for (kel_section *sect = obj->first_section; sect != nullptr;
       sect = sect->next, ++i)
    operation(obj, sect, user_storage);
  if (i != obj->section_count) _kel_abort("section.cpp", __LINE__, __func__);
}

KEL_API char *kel_get_unique_section_name(kel *obj, const char *templat,
                                          int *count) {
  size_t len = std::strlen(templat);
  // Room for the template, a dot, any int and the terminator.
  size_t room = len + 16;
  auto *sname = static_cast<char *>(kel_malloc(room));
  if (sname == nullptr) return nullptr;
  std::memcpy(sname, templat, len);
  int num = count != nullptr ? *count : 1;
  do {
    // The counter is bounded: past 999999 the caller has run out of
    // numbers, which is reported rather than ending the process.
    if (num > 999999) {
      std::free(sname);
      kel_set_error(kel_error_bad_value);
      return nullptr;
    }
    std::snprintf(sname + len, room - len, ".%d", num++);
  } while (section_hash_lookup(&obj->section_table, sname, false, false) !=
           nullptr);
  if (count != nullptr) *count = num;
  return sname;
}

KEL_API int kel_get_next_section_id(void) { return next_section_id; }

KEL_API bool kel_set_section_flags(kel *obj, kel_section *sec,
                                   uint32_t flags) {
  (void)obj;
  sec->flags = flags;
  return true;
}

KEL_API bool kel_set_section_size(kel *obj, kel_section *sec, uint64_t val) {
  if (refuse_after_output_started(obj)) return false;
  sec->size = val;
  return true;
}

KEL_API void kel_rename_section(kel *obj, kel_section *sec,
                                const char *newname) {
  // The standard sections are shared by every object and never renamed.
  if (kel_is_std_section(sec)) return;
  kel_section_hash_entry *sh = kel_section_hash_entry_of(sec);
  kel_hash_table *table = &obj->section_table;
  if (is_later_of_name(sh)) {
    // A later section of its name: unhang it and enter it in the chains
    // under the new name, ahead of any section already of that name.
    kel_section_hash_entry *first = first_of_name(sh);
    kel_section_hash_entry *link = first;
    while (link->next_same != sh) link = link->next_same;
    link->next_same =
        link == first && sh->next_same == first ? nullptr : sh->next_same;
    sh->next_same = nullptr;
    sec->name = newname;
    enter_renamed(table, sh, newname);
    return;
  }
  if (sh->next_same != nullptr) {
    // The first of its name: the newest later one takes its place in the
    // chain and the rest hang from that one.
    kel_section_hash_entry *heir = sh->next_same;
    kel_section_hash_entry *last = heir;
    while (last->next_same != sh) last = last->next_same;
    last->next_same = heir;
    heir->next_same = heir->next_same == heir ? nullptr : heir->next_same;
    heir->root.next = sh->root.next;
    kel_hash_replace(table, &sh->root, &heir->root);
    sh->next_same = nullptr;
    sec->name = newname;
    enter_renamed(table, sh, newname);
    return;
  }
  sec->name = newname;
  kel_hash_rename(table, newname, &sh->root);
}

KEL_API void kel_set_reloc(kel *obj, kel_section *sec,
                           kel_reloc_entry **relptr, unsigned int count) {
  (void)obj;
  sec->output_relocs = relptr;
  sec->reloc_count = count;
}

KEL_API void kel_section_list_clear(kel *obj) {
  obj->first_section = nullptr;
  obj->last_section = nullptr;
  obj->section_count = 0;
  kel_hash_table *table = &obj->section_table;
  if (table->buckets != nullptr)
    std::memset(table->buckets, 0,
                static_cast<size_t>(table->bucket_count) *
                    sizeof(table->buckets[0]));
  table->entry_count = 0;
}

KEL_API bool kel_set_section_contents(kel *obj, kel_section *section,
                                      const void *location,
                                      kel_file_ptr offset,
                                      kel_size_type count) {
  if ((section->flags & KEL_SEC_HAS_CONTENTS) == 0) {
    kel_set_error(kel_error_no_contents);
    return false;
  }
  uint64_t sz = section->size;
  uint64_t off = static_cast<uint64_t>(offset);
  if (off > sz || count > sz || off + count > sz) {
    kel_set_error(kel_error_bad_value);
    return false;
  }
  if (!is_writable(obj)) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  if (section->contents != nullptr && location != section->contents + off &&
      count != 0)
    std::memcpy(section->contents + off, location, count);

  if (!obj->target->set_section_contents(obj, section, location, offset,
                                          count))
    return false;
  obj->output_started = 1;
  return true;
}

KEL_API bool kel_get_section_contents(kel *obj, kel_section *section,
                                      void *location, kel_file_ptr offset,
                                      kel_size_type count) {
  if (section->flags & KEL_SEC_CONSTRUCTOR) {
    if (count != 0) std::memset(location, 0, count);
    return true;
  }
  uint64_t sz = (obj->direction != kel_dir_write && section->raw_size != 0)
                    ? section->raw_size
                    : section->size;
  uint64_t off = static_cast<uint64_t>(offset);
  if (off > sz || count > sz || off + count > sz) {
    kel_set_error(kel_error_bad_value);
    return false;
  }
  if (count == 0) return true;
  if ((section->flags & KEL_SEC_HAS_CONTENTS) == 0) {
    std::memset(location, 0, count);
    return true;
  }
  if (section->flags & KEL_SEC_IN_MEMORY) {
    if (section->contents == nullptr) {
      // The flag promised contents that are not there.
      section->flags &= ~KEL_SEC_IN_MEMORY;
      kel_set_error(kel_error_invalid_operation);
      return false;
    }
    std::memcpy(location, section->contents + off, count);
    return true;
  }
  return obj->target->get_section_contents(obj, section, location, offset,
                                            count);
}

KEL_API bool kel_generic_is_group_section(kel *obj, const kel_section *sec) {
  (void)obj;
  (void)sec;
  return false;
}

KEL_API bool kel_generic_discard_group(kel *obj, kel_section *group) {
  (void)obj;
  (void)group;
  return true;
}

}  // extern "C"
