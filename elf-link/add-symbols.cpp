// Adding the symbols of an ELF object to an ELF link hash table: the
// prologue (warning sections, dynamic sections, the DT_NEEDED, run-path,
// soname and audit entries of a shared object), each global symbol through
// the merging rules and the generic add, and the weak aliases of shared
// objects.
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/hash-steps.h"
#include "core/hash-watch.h"
#include "core/heap.h"
#include "core/link/link-internal.h"
#include "elf-link/elf-link.h"

using namespace kel_elf_link;

namespace {

// Takes the backend from the output object, whereas most of the work in this file uses the backend
// of the input. The two are kept apart as bed (input) and obed (output), and hide_symbol and
// copy_indirect get the output's.
const kel_elf_backend_data *output_backend(const kel_link_info *info) {
  return kel_elf_get_backend_data(info->output);
}

// A backend hook, when there is one, decides alone, so a target can count further section indices
// as common. Without it the test is the plain SHN_COMMON index.
bool common_definition(const kel_elf_backend_data *bed, elf_sym *sym) {
  if (bed->common_definition != nullptr) return bed->common_definition(sym);
  return sym->st_shndx == SHN_COMMON;
}

// The base-2 logarithm of an alignment (rounded up): 0 for 0 and 1,
// computed in 64 bits.
unsigned int log2_ceil(uint64_t x) {
  // Doubles until the power reaches x, so 16 gives 4 and 17 gives 5. The bound of 63 keeps the
  // shift defined and is also the answer for values above 2^63. Callers pass st_value, which for a
  // common symbol holds the alignment in bytes.
  unsigned int n = 0;
  while (n < 63 && (uint64_t{1} << n) < x) ++n;
  return n;
}

// Turns the text of a ".gnu.warning.NAME" section into a warning symbol for NAME. It walks obj's
// section list, so add_object_symbols calls it before that list is cleared for a shared object.
bool add_warning_sections(kel *obj, kel_link_info *info) {
  static const char prefix[] = ".gnu.warning.";
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  const bool dynamic = (obj->flags & KEL_FLAG_DYNAMIC) != 0;
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next) {
    // sizeof prefix counts the terminating null, hence the - 1. For ".gnu.warning.gets" the symbol
    // name that remains is "gets".
    if (strncmp(s->name, prefix, sizeof prefix - 1) != 0) continue;
    const char *name = s->name + sizeof prefix - 1;
    // If the table already holds a definition of the name, the shared object's copy will not be
    // the one used, and its warning would mislead. The lookup is made without creating an entry,
    // so a mere check leaves the table as it was.
    if (dynamic) {
      kel_link_hash_entry *h =
          kel_link_hash_lookup(info->link_hash, name, false, false, true);
      if (h != nullptr && (h->type == kel_link_hash_defined ||
                           h->type == kel_link_hash_defweak))
        continue;
    }
    // The size comes from the input file. Checking it before the allocation keeps a corrupt header
    // from asking for a huge block. The block has one byte more than the section, for the null
    // written at msg[s->size], and belongs to obj because the symbol refers to it later.
    if (!kel_link::plausible_section_size(obj, s)) return false;
    auto *msg = static_cast<char *>(kel_alloc(obj, s->size + 1));
    if (msg == nullptr) return false;
    if (s->size != 0 && !kel_get_section_contents(obj, s, msg, 0, s->size))
      return false;
    msg[s->size] = '\0';
    kel_link_hash_entry *h = nullptr;
    if (!_kel_generic_link_add_one_symbol(info, obj, name, KEL_SYM_WARNING, s,
                                          0, msg, false,
                                          bed->collect_constructors, &h))
      return false;
    // In an executable the text has done its work once the symbol exists, so the section is
    // emptied and excluded from the output. Other kinds of output keep it.
    if (executable_output(info)) {
      s->size = 0;
      s->flags |= KEL_SEC_EXCLUDE;
    }
  }
  return true;
}

// Adds SONAME as a DT_NEEDED entry: -1 failure, 0 done, 1 already there.
int add_dt_needed_tag(kel *obj, kel_link_info *info, const char *soname,
                      bool add) {
  // The order matters: the string is added first, which takes a reference, and each way out then
  // either hands that reference to a new entry or drops it again. With add false the call is a
  // pure duplicate check that leaves no entry behind.
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (!_kel_elf_link_create_dynstrtab(obj, info)) return -1;
  const kel_size_type index = _kel_elf_strtab_add(htab->dynstr, soname, false);
  if (index == static_cast<kel_size_type>(-1)) return -1;
  kel *dynobj = htab->dynamic_object;
  // A count of 1 means the reference just taken is the sole one, so no entry can hold this string
  // yet and the scan is skipped. A higher count proves just that the text is in use, perhaps by a
  // symbol name or a run path, so ".dynamic" is searched for a DT_NEEDED with this index.
  if (_kel_elf_strtab_refcount(htab->dynstr, index) != 1) {
    kel_section *s = kel_get_linker_section(dynobj, ".dynamic");
    if (s != nullptr && s->contents != nullptr) {
      const kel_elf_backend_data *bed = kel_elf_get_backend_data(dynobj);
      const uint64_t entsize = bed->size_info->sizeof_dyn;
      // Whole entries alone are read. With 16-byte entries and a size of 40, offsets 0 and 16 are
      // visited and the last 8 bytes are left out. The entsize test keeps a zero entry size from
      // looping forever.
      for (uint64_t off = 0; entsize != 0 && off + entsize <= s->size;
           off += entsize) {
        elf_dyn dyn{};
        bed->size_info->swap_dyn_in(dynobj, s->contents + off, &dyn);
        if (dyn.d_tag == DT_NEEDED && dyn.d_val == index) {
          // The existing entry has its own reference, so the one taken above is returned to keep
          // the count exact.
          _kel_elf_strtab_delref(htab->dynstr, index);
          return 1;
        }
      }
    }
  }
  if (add) {
    if (!_kel_elf_link_create_dynamic_sections(obj, info) ||
        !_kel_elf_add_dynamic_entry(info, DT_NEEDED, index))
      return -1;
  } else {
    _kel_elf_strtab_delref(htab->dynstr, index);
  }
  return 0;
}

// Node and text are both allocated on obj and live as long as it does. The text is copied, so the
// node does not depend on the string table it was read from. The node starts zeroed, which gives
// append the null next link it relies on.
kel_link_needed_list *needed_node(kel *obj, const char *text) {
  auto *n = static_cast<kel_link_needed_list *>(
      kel_zalloc(obj, sizeof(kel_link_needed_list)));
  if (n == nullptr) return nullptr;
  const size_t len = strlen(text);
  auto *copy = static_cast<char *>(kel_alloc(obj, len + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, len + 1);
  n->by = obj;
  n->name = copy;
  return n;
}

// Whether NAME is a DT_NEEDED of a library in the link, walking LIST up
// to STOP: a node counts when its library is not as-needed, or when that
// as-needed library is itself named earlier in the list.
bool on_needed_list(const char *name, kel_link_needed_list *list,
                    kel_link_needed_list *stop) {
  if (name == nullptr) return false;
  for (kel_link_needed_list *n = list; n != nullptr && n != stop; n = n->next) {
    if (n->name == nullptr || strcmp(n->name, name) != 0) continue;
    kel *by = n->by;
    // A node without a library, or one whose library is not ELF, has no as-needed class to check
    // and counts at once.
    if (by == nullptr || by->target->flavour != kel_flavour_elf ||
        (kel_elf_tdata(by)->library_class & KEL_ELF_DYN_AS_NEEDED) == 0)
      return true;
    // Passing n as the new stop makes the recursion look at a strictly shorter front part of the
    // list, so libraries that name one another cannot make it run forever. It works because
    // read_dynamic appends: the entry that names a library comes before the entries that library
    // brings in.
    if (on_needed_list(kel_elf_tdata(by)->needed_name, list, n)) return true;
  }
  return false;
}

// Links node at the tail, together with whatever already follows it. read_dynamic depends on this
// when it hands over a whole chain of run paths in one call. The order of the list is also what
// on_needed_list searches by.
void append(kel_link_needed_list **list, kel_link_needed_list *node) {
  while (*list != nullptr) list = &(*list)->next;
  *list = node;
}

// Reads the ".dynamic" entries of a shared object: its soname, the
// DT_NEEDED texts, run paths and audit text.  The walk ends at DT_NULL or
// at the last whole entry, whichever comes first.
bool read_dynamic(kel *obj, kel_link_info *info, const char **soname,
                  const char **audit) {
  // DT_NEEDED nodes go straight onto the table's list, while run paths are gathered in local
  // chains first, since which of the two kinds counts is known once the walk is over. An object
  // without ".dynamic" succeeds and leaves soname and audit as the caller set them.
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  kel_section *s = kel_get_section_by_name(obj, ".dynamic");
  if (s == nullptr) return true;
  kel_elf_section_data *esd = kel_elf_section_data_of(s);
  if (esd == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  // For a ".dynamic" section, sh_link is the index of the string table that the entries' d_val
  // offsets refer to.
  const unsigned int strindex = esd->this_hdr.sh_link;
  if (!kel_link::plausible_section_size(obj, s)) return false;
  // An empty section still gets a one-byte buffer, so a null pointer here can mean nothing but a
  // failed allocation. The buffer frees itself on the early returns below.
  kel_heap_ptr<uint8_t> dynbuf(static_cast<uint8_t *>(
      kel_malloc(s->size != 0 ? s->size : 1)));
  if (dynbuf == nullptr) return false;
  if (s->size != 0 && !kel_get_section_contents(obj, s, dynbuf.get(), 0, s->size))
    return false;
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  const uint64_t entsize = bed->size_info->sizeof_dyn;
  kel_link_needed_list *runpath = nullptr, *rpath = nullptr;
  bool seen_runpath = false;
  for (uint64_t off = 0; off + entsize <= s->size; off += entsize) {
    elf_dyn dyn{};
    bed->size_info->swap_dyn_in(obj, dynbuf.get() + off, &dyn);
    if (dyn.d_tag == DT_NULL) break;
    // Fetches the string an entry points to, on demand, as for many tags d_val is not a string
    // offset. Values above 32 bits give null rather than being cut down to some unrelated offset.
    const auto text = [&]() -> const char * {
      return dyn.d_val > UINT32_MAX
                 ? nullptr
                 : kel_elf_string_from_elf_section(
                       obj, strindex, static_cast<unsigned int>(dyn.d_val));
    };
    switch (dyn.d_tag) {
      case DT_SONAME:
        *soname = text();
        if (*soname == nullptr) return false;
        break;
      case DT_NEEDED:
      case DT_RUNPATH:
      case DT_RPATH: {
        // Saves building a node that would be dropped. An rpath seen before the first run path is
        // still gathered, and the choice after the loop discards it.
        if (dyn.d_tag == DT_RPATH && seen_runpath) break;
        const char *t = text();
        if (t == nullptr) return false;
        kel_link_needed_list *n = needed_node(obj, t);
        if (n == nullptr) return false;
        if (dyn.d_tag == DT_NEEDED) {
          append(&htab->needed, n);
        } else if (dyn.d_tag == DT_RUNPATH) {
          // A run path supersedes the older rpath texts.
          seen_runpath = true;
          append(&runpath, n);
        } else {
          append(&rpath, n);
        }
        break;
      }
      // Unlike a soname or a needed name, an audit text that cannot be read does not fail the
      // link; it stays null.
      case DT_AUDIT:
        *audit = text();
        break;
      default:
        break;
    }
  }
  // One kind is taken and the other ignored, whatever the order of the entries. With DT_RPATH "/a"
  // followed by DT_RUNPATH "/b", "/b" alone reaches the table.
  kel_link_needed_list *paths = runpath != nullptr ? runpath : rpath;
  if (paths != nullptr) append(&htab->runpath, paths);
  return true;
}

// A common symbol that the link turned into a definition.
bool common_made_definition_entry(const kel_elf_link_hash_entry *h) {
  // Neither flag is set because no input defined the symbol as such: the inputs had it as common,
  // and its space was allotted during the link.
  return h->root.type == kel_link_hash_defined && !h->defined_regular &&
         !h->defined_dynamic;
}

// Reads the raw ".gnu.version" words of a shared object; the section must
// hold one 2-byte word per dynamic symbol.
bool read_versym(kel *obj, uint64_t symcount, kel_heap_ptr<uint8_t> *out) {
  kel_elf_object_data *tdata = kel_elf_tdata(obj);
  const elf_shdr &hdr = tdata->versym_header;
  // An object without version words is fine: out stays null, and the symbol loop takes null as "no
  // version from the file".
  if (tdata->versym_index == 0 || hdr.sh_size == 0) return true;
  // The symbol loop indexes the buffer by symbol number without a further bound check, so the
  // exact size has to hold. For 10 symbols the section must be 20 bytes.
  if (hdr.sh_size != symcount * 2) {
    _kel_report("%B: .gnu.version holds %" PRIu64
                " bytes for %" PRIu64 " dynamic symbols",
                kel_diag_object(obj), hdr.sh_size, symcount);
    kel_set_error(kel_error_bad_value);
    return false;
  }
  const uint64_t file_size = kel_get_file_size(obj);
  // The offset is compared with file_size - sh_size instead of adding the two, which could wrap.
  // The first test makes sure the subtraction does not go below zero. A file size of 0 is taken as
  // unknown and skips the check.
  if (file_size != 0 &&
      (hdr.sh_size > file_size || hdr.sh_offset > file_size - hdr.sh_size)) {
    kel_set_error(kel_error_file_truncated);
    return false;
  }
  out->reset(static_cast<uint8_t *>(kel_malloc(hdr.sh_size)));
  if (*out == nullptr) return false;
  if (kel_seek(obj, static_cast<kel_file_ptr>(hdr.sh_offset), SEEK_SET) != 0 ||
      kel_bread(out->get(), hdr.sh_size, obj) !=
          static_cast<kel_file_ptr>(hdr.sh_size))
    return false;
  return true;
}

// The name of S with its version attached, or NAME itself; null on
// failure with the error set.
const char *versioned_name(kel *obj, kel_link_info *info, const char *name,
                           unsigned int version, bool hidden, bool definition) {
  // Definitions and references number their versions in different tables. A definition indexes the
  // object's own version definitions, and a reference is matched against the entries needed from
  // other libraries. Both outcomes are joined to the name below.
  kel_elf_object_data *tdata = kel_elf_tdata(obj);
  const char *verstr = nullptr;
  if (definition) {
    if (version > tdata->verdef_count) {
      _kel_report("%B: %s: invalid version %u (max %d)", kel_diag_object(obj),
                  name, version, static_cast<int>(tdata->verdef_count));
      kel_set_error(kel_error_bad_value);
      return nullptr;
    }
    // Versions 0 and 1 are the reserved local and global ones and carry no version name, so the
    // text after the at sign is empty. From 2 on, number n sits at index n - 1.
    if (version <= 1)
      verstr = "";
    else if (tdata->verdefs != nullptr)
      verstr = tdata->verdefs[version - 1].vd_nodename;
    if (verstr == nullptr) {
      _kel_report("%B: %s: invalid version %u (max %d)", kel_diag_object(obj),
                  name, version, static_cast<int>(tdata->verdef_count));
      kel_set_error(kel_error_bad_value);
      return nullptr;
    }
  } else {
    // Walks the auxiliary entries of each needed library for the one with this number. The break
    // leaves the inner loop, and the verstr test in the outer condition then ends the search.
    for (elf_verneed *t = tdata->verneeds; t != nullptr && verstr == nullptr;
         t = t->vn_nextref)
      for (elf_vernaux *a = t->vn_auxptr; a != nullptr; a = a->vna_nextptr)
        if (a->vna_other == version) {
          verstr = a->vna_nodename;
          break;
        }
    if (verstr == nullptr) {
      _kel_report("%B: %s: invalid needed version %d", kel_diag_object(obj),
                  name, static_cast<int>(version));
      kel_set_error(kel_error_bad_value);
      return nullptr;
    }
  }
  const size_t namelen = strlen(name), verlen = strlen(verstr);
  // A visible definition is the default version and gets "@@"; hidden definitions and references
  // get "@". For "foo" and "V1" that is "foo@@V1", 3 + 2 + 3 = 8 bytes with the null, or "foo@V1",
  // 7 bytes.
  const bool two = definition && !hidden;
  // Taken from the hash table's pool, as the table can go on using the name as an entry's key.
  // When an as-needed library is taken back, the name goes with the pool's mark.
  auto *full = static_cast<char *>(kel_hash_allocate(
      &info->link_hash->table,
      static_cast<unsigned int>(namelen + verlen + (two ? 3 : 2))));
  if (full == nullptr) return nullptr;
  memcpy(full, name, namelen);
  char *p = full + namelen;
  *p++ = '@';
  if (two) *p++ = '@';
  memcpy(p, verstr, verlen + 1);
  return full;
}

// Orders by value, then section, then size, so the symbols at one place are neighbours and the
// largest of them comes last. The binary search in resolve_weak_aliases compares the first two
// keys alone and depends on this same order.
bool weak_less(const kel_elf_link_hash_entry *a,
               const kel_elf_link_hash_entry *b) {
  if (a->root.u.def.value != b->root.u.def.value)
    return a->root.u.def.value < b->root.u.def.value;
  if (a->root.u.def.section->id != b->root.u.def.section->id)
    return a->root.u.def.section->id < b->root.u.def.section->id;
  return a->size < b->size;
}

// Gives each weak definition of a shared object the strong definition at
// the same place (the largest one when there are several).
bool resolve_weak_aliases(kel *obj, kel_link_info *info,
                          const std::vector<kel_elf_link_hash_entry *> &weaks,
                          kel_elf_link_hash_entry **hashes, uint64_t count) {
  if (weaks.empty()) return true;
  // Works in two stages: the strong data definitions are gathered and sorted by place, then each
  // weak one is looked up among them by binary search. It runs after the last symbol is in,
  // because a strong definition may follow its weak alias in the symbol table.
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  std::vector<kel_elf_link_hash_entry *> strong;
  for (uint64_t i = 0; i < count; ++i) {
    kel_elf_link_hash_entry *h = hashes[i];
    // Slots of local and skipped-over symbols are null. Functions are left out, since the pairing
    // matters for data: a variable copied into the executable has to be copied for its weak and
    // its strong name alike.
    if (h != nullptr && h->root.type == kel_link_hash_defined &&
        !is_function_type(bed, h->elf_type) &&
        h->root.u.def.section != nullptr)
      strong.push_back(h);
  }
  std::stable_sort(strong.begin(), strong.end(), weak_less);
  // Each entry once: a symbol listed twice must not alias itself.
  strong.erase(std::unique(strong.begin(), strong.end()), strong.end());
  // The most recently found first.
  for (auto wi = weaks.rbegin(); wi != weaks.rend(); ++wi) {
    kel_elf_link_hash_entry *w = *wi;
    // An entry noted as weak may have become something else by now, for instance indirect to a
    // regular definition. Its union would then not hold a value and a section, so it must be
    // passed over before they are read.
    if (w->root.type != kel_link_hash_defweak &&
        w->root.type != kel_link_hash_defined)
      continue;
    const kel_vma value = w->root.u.def.value;
    const kel_section *sec = w->root.u.def.section;
    if (sec == nullptr) continue;
    // The comparison leaves the size out, so it lands on the first strong symbol at the place
    // whatever the size of w. The loop after it then steps over the remaining ones there.
    auto it = std::lower_bound(
        strong.begin(), strong.end(), w,
        [](const kel_elf_link_hash_entry *a, const kel_elf_link_hash_entry *b) {
          if (a->root.u.def.value != b->root.u.def.value)
            return a->root.u.def.value < b->root.u.def.value;
          return a->root.u.def.section->id < b->root.u.def.section->id;
        });
    auto end = it;
    while (end != strong.end() && (*end)->root.u.def.value == value &&
           (*end)->root.u.def.section == sec)
      ++end;
    kel_elf_link_hash_entry *d = nullptr;
    // Goes backwards from the last, largest one. With sizes 4 and 8 at one address the 8-byte
    // symbol is chosen. The weak entry itself can be in the list if it has since become a strong
    // definition, and is stepped over.
    for (auto j = end; j != it;) {
      --j;
      if (*j != w) {
        d = *j;
        break;
      }
    }
    if (d == nullptr) continue;
    w->u.weakdef = d;
    // The two names stand for one object, so when one is in the dynamic symbol table the other is
    // recorded as well. Otherwise the loader could bind the two names to different copies.
    if (w->dynamic_index != -1 && d->dynamic_index == -1 &&
        !kel_elf_link_record_dynamic_symbol(info, d))
      return false;
    if (d->dynamic_index != -1 && w->dynamic_index == -1 &&
        !kel_elf_link_record_dynamic_symbol(info, w))
      return false;
  }
  return true;
}

// The hash state of the bare name of a symbol whose version was attached
// to it: its first LENGTH bytes.
struct base_name_state {
  uint64_t state = 0;
  size_t length = 0;
  bool known = false;
};

// Makes the aliases of a definition H of a default version "NAME@@V": the
// bare name and "NAME@V" become indirect symbols to it, unless a regular
// definition of the bare name overrides the shared one (H then points to
// that definition).  NAMED is the table's entry of NAME itself; BASE the
// hash state of NAME when it is known.
bool add_default_version_aliases(kel *obj, kel_link_info *info,
                                 kel_elf_link_hash_entry *h,
                                 kel_elf_link_hash_entry *named,
                                 const char *name, const base_name_state &base,
                                 elf_sym *sym, kel_section *sec,
                                 kel_vma value, kel **old_obj, bool *dynsym) {
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  const kel_elf_backend_data *obed = output_backend(info);
  const bool dynamic = (obj->flags & KEL_FLAG_DYNAMIC) != 0;
  // These kinds are settled and have no default version, hence nothing to alias. Names with an
  // unknown kind are classified just below: "foo" is unversioned, "foo@V1" hidden, and "foo@@V1"
  // alone goes on.
  if (h->version_kind == KEL_ELF_UNVERSIONED ||
      h->version_kind == KEL_ELF_VERSIONED_HIDDEN)
    return true;
  const char *p = strchr(name, '@');
  if (h->version_kind == KEL_ELF_VERSION_UNKNOWN) {
    if (p == nullptr) {
      h->version_kind = KEL_ELF_UNVERSIONED;
      return true;
    }
    if (p[1] != '@') {
      h->version_kind = KEL_ELF_VERSIONED_HIDDEN;
      return true;
    }
    h->version_kind = KEL_ELF_VERSIONED;
  } else if (p == nullptr || p[1] != '@') {
    // An entry marked versioned before, named without "@@" now (an input
    // whose names disagree with its versions): no default version to
    // alias.
    return true;
  }
  const size_t len = static_cast<size_t>(p - name);
  const size_t full = strlen(name);
  kel_hash_table *table = &info->link_hash->table;
  // The pool holds this name, since it may become the key of a table entry. The terminating null
  // accounts for the extra byte.
  auto *shortname = static_cast<char *>(
      kel_hash_allocate(table, static_cast<unsigned int>(len + 1)));
  if (shortname == nullptr) return false;
  memcpy(shortname, name, len);
  shortname[len] = '\0';
  // Both aliases begin with NAME, hashed once.
  const uint64_t state = base.known && base.length == len
                             ? base.state
                             : kel_hash_step(0, name, len);
  const kel_link::name_hash short_hash{kel_hash_finish(state, len), len};

  // Runs an alias through the merging rules against whatever the table has under that name.
  // Section and value are passed as copies, because the merge may change them and the second alias
  // must start from the same ones as the first.
  const auto merge = [&](const char *alias, const kel_link::name_hash &hash,
                         kel_elf_link_hash_entry **hi, bool *skip,
                         bool *override) {
    kel_section *s2 = sec;
    kel_vma v2 = value;
    bool type_ok = bed->allow_type_change, size_ok = false, matched = true;
    return merge_symbol_hashed(obj, info, alias, hash, sym, &s2, &v2, hi,
                               old_obj, nullptr, nullptr, skip, override,
                               &type_ok, &size_ok, &matched);
  };
  // The alias may have collected references that the versioned symbol lacked, so the need for a
  // dynamic entry is judged again. It can raise dynsym but does not lower it. For a regular
  // object, shared_ref says whether a definition from a shared object counts too.
  const auto wants_dynamic = [&](const kel_elf_link_hash_entry *e,
                                 bool shared_ref) {
    if (*dynsym) return;
    if (!dynamic) {
      if (!executable_output(info) || (shared_ref && e->defined_dynamic) ||
          e->referenced_dynamic)
        *dynsym = true;
    } else if (e->referenced_regular) {
      *dynsym = true;
    }
  };

  kel_elf_link_hash_entry *hi = nullptr;
  bool skip = false, override = false;
  if (!merge(shortname, short_hash, &hi, &skip, &override)) return false;
  // From here this flag means that the bare name must be left alone, while "NAME@V" is still made.
  // A skipped merge, a version script that hides the bare name and a differing script version all
  // lead there.
  bool nondefault_only = skip;
  // The bare name has a definition in the link's own output, and a version script may give it a
  // version. If that version is not the one of h, the two are different symbols: with "foo@@V1"
  // from a library and a script placing foo in V2, no link between them may be made.
  if (!skip && (hi->defined_regular || common_made_definition_entry(hi))) {
    const char *version = p + (p[1] == '@' ? 2 : 1);
    if (hi->verinfo.version_node == nullptr && info->version_script != nullptr) {
      bool hide = false;
      hi->verinfo.version_node =
          kel_find_version_for_sym(info->version_script, shortname, &hide);
      if (hi->verinfo.version_node != nullptr && hide) {
        hide_symbol(obed, info, hi, true);
        nondefault_only = true;
      }
    }
    if (!nondefault_only && hi->verinfo.version_node != nullptr &&
        strcmp(version, hi->verinfo.version_node->name) != 0)
      nondefault_only = true;
  }
  if (!nondefault_only) {
    // Without an override the bare name is made to point to the versioned one. A relocatable
    // output skips this, as such aliases are to be settled in the final link.
    if (!override) {
      if (!relocatable_output(info)) {
        kel_link_hash_entry *bh = &hi->root;
        if (!kel_link::add_one_symbol_to(
                info, obj, shortname, KEL_SYM_INDIRECT, kel_ind_section_ptr, 0,
                name, false, bed->collect_constructors, &bh, &named->root))
          return false;
        hi = elf_entry(bh);
      }
    } else {
      // The links are followed first, so that h points to the real definition and not to another
      // indirect entry. From here on, references to the versioned name, including the shared
      // object's own, reach the regular definition.
      hi = follow_links(hi);
      h->root.type = kel_link_hash_indirect;
      h->root.u.i.link = &hi->root;
      // The shared definition has lost, so what remains of it is a reference to the winner. If
      // regular code uses or defines the winner, it has to be dynamic for the shared object to
      // find it at run time.
      if (h->defined_dynamic) {
        h->defined_dynamic = 0;
        hi->referenced_dynamic = 1;
        if ((hi->referenced_regular || hi->defined_regular) &&
            !kel_elf_link_record_dynamic_symbol(info, hi))
          return false;
      }
      // Both branches leave hi as the indirect entry, so the transfer of flags below works in
      // either direction.
      hi = h;
    }
    if (hi->root.type == kel_link_hash_warning)
      hi = elf_entry(hi->root.u.i.link);
    // Adding the alias may have left an ordinary entry, for instance after a duplicate definition
    // or in a relocatable link, hence the test. When it is indirect, its references move to the
    // target, and the target's dynamic definition mark comes back to it.
    if (hi->root.type == kel_link_hash_indirect) {
      kel_elf_link_hash_entry *ht = elf_entry(hi->root.u.i.link);
      copy_indirect(obed, info, ht, hi);
      ht->referenced_dynamic_nonweak |= hi->referenced_dynamic_nonweak;
      hi->dynamic_definition |= ht->dynamic_definition;
      wants_dynamic(hi, true);
    }
  }

  // The non-default name: "NAME@V".
  auto *nondefault = static_cast<char *>(
      kel_hash_allocate(table, static_cast<unsigned int>(full)));
  if (nondefault == nullptr) return false;
  // Copies "NAME@", then the text after the second at sign together with its null. For "foo@@V1"
  // len is 3 and full is 7: 4 bytes and 3 bytes make "foo@V1" with its null, 7 in total, so
  // dropping one at sign leaves just enough room for the null.
  memcpy(nondefault, name, len + 1);
  memcpy(nondefault + len + 1, p + 2, full - len - 1);
  const kel_link::name_hash nondefault_hash{
      kel_hash_finish(kel_hash_step(state, nondefault + len, full - len - 1),
                      full - 1),
      full - 1};
  skip = override = false;
  hi = nullptr;
  if (!merge(nondefault, nondefault_hash, &hi, &skip, &override)) return false;
  if (skip) return true;
  // The table has its own symbol under the explicit versioned name, which stays as it is. That is
  // expected when it is a definition; another state is reported, though the link goes on.
  if (override) {
    if (!is_defined(hi))
      _kel_report(
          "%B: unexpected redefinition of indirect versioned symbol `%s'",
          kel_diag_object(obj), nondefault);
    return true;
  }
  kel_link_hash_entry *bh = &hi->root;
  if (!kel_link::add_one_symbol_to(info, obj, nondefault, KEL_SYM_INDIRECT,
                                   kel_ind_section_ptr, 0, name, false,
                                   bed->collect_constructors, &bh,
                                   &named->root))
    return false;
  hi = elf_entry(bh);
  if (hi->root.type == kel_link_hash_indirect) {
    copy_indirect(obed, info, h, hi);
    h->referenced_dynamic_nonweak |= hi->referenced_dynamic_nonweak;
    hi->dynamic_definition |= h->dynamic_definition;
    wants_dynamic(hi, false);
  }
  return true;
}

// Tells the linker where an as-needed library stands. In this file act is 0 before its symbols go
// in, 1 after they were taken back, and 2 when the library is kept.
bool notice_as_needed(kel *obj, kel_link_info *info, int act) {
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  if (bed->notice_as_needed != nullptr)
    return bed->notice_as_needed(obj, info, act);
  return _kel_elf_notice_as_needed(obj, info, act);
}

// What an as-needed library changes in the link hash table, kept so that
// the table can be put back as it was when nothing needed the library.
// The counts, the undefined list's ends, the ".dynstr" reference counts,
// the bucket array and a mark of the table's pool are kept at the start;
// an entry is copied the first time a lookup hands it out or a chain
// change is about to touch it, together with the entries it leads to
// (the target of an indirect or warning entry, a weak definition's
// strong alias), and the tail of the undefined list is copied at once.
// Every entry the library's symbols change is reached through one of
// these.  When the table regrows meanwhile, the chain links of all the
// entries that were there before are kept too.  Entries made meanwhile
// go with the pool's mark.
class as_needed_save {
  static constexpr size_t kNotCopied = ~size_t{0};

  // The copied entries and where their copies lie: open addressing on the
  // entries' addresses, at most half full.
  class entry_index {
   public:
    // Ends at the key or at the first free slot. Since insert keeps at least half of the slots
    // free, a free one is met. The mask wraps the index, which requires a power-of-two size.
    size_t find(const kel_hash_entry *e) const {
      if (slots_.empty()) return kNotCopied;
      for (size_t i = start(e);; i = (i + 1) & mask_) {
        if (slots_[i].key == e) return slots_[i].at;
        if (slots_[i].key == nullptr) return kNotCopied;
      }
    }
    // Records E at AT unless E is there already; false then.
    bool insert(const kel_hash_entry *e, size_t at) {
      // Growing comes before the probe, as it moves the slots and would make a found position
      // stale. It also gives the empty table its first 1024 slots, without which the probe would
      // have nothing to index.
      if ((count_ + 1) * 2 > slots_.size()) grow();
      size_t i = start(e);
      for (; slots_[i].key != nullptr; i = (i + 1) & mask_)
        if (slots_[i].key == e) return false;
      slots_[i] = {e, at};
      ++count_;
      return true;
    }

   private:
    struct slot {
      const kel_hash_entry *key;
      size_t at;
    };
    size_t start(const kel_hash_entry *e) const {
      const uint64_t k = reinterpret_cast<uintptr_t>(e);
      // Entry addresses share their low bits through alignment. Multiplying and taking the upper
      // half spreads them, so neighbouring entries do not crowd into a few slots.
      return static_cast<size_t>((k * 0x9e3779b97f4a7c15ull) >> 32) & mask_;
    }
    // The size starts at 1024 and doubles, which keeps it a power of two. Entries are placed anew
    // since their start depends on the mask, and no equality test is needed because the old keys
    // are distinct.
    void grow() {
      std::vector<slot> old = std::move(slots_);
      slots_.assign(old.empty() ? 1024 : old.size() * 2, slot{nullptr, 0});
      mask_ = slots_.size() - 1;
      for (const slot &s : old)
        if (s.key != nullptr) {
          size_t i = start(s.key);
          while (slots_[i].key != nullptr) i = (i + 1) & mask_;
          slots_[i] = s;
        }
    }
    std::vector<slot> slots_;
    size_t mask_ = 0, count_ = 0;
  };

 public:
  as_needed_save() = default;
  as_needed_save(const as_needed_save &) = delete;
  as_needed_save &operator=(const as_needed_save &) = delete;
  // Symbol loading has many early returns. Ending the watch here keeps the table from calling back
  // into an object that no longer exists.
  ~as_needed_save() { stop(); }

  bool save(kel *obj, kel_link_info *info) {
    kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
    table_ = &htab->root.table;
    entsize_ = table_->entry_size;
    // A one-byte block serves as the mark: freeing it in restore releases the pool from there on.
    // It is taken before anything else so that whatever the library adds to the pool lies behind
    // it.
    mark_ = kel_hash_allocate(table_, 1);
    if (mark_ == nullptr) return false;
    if (!notice_as_needed(obj, info, 0)) return false;
    buckets_ = table_->buckets;
    bucket_count_ = table_->bucket_count;
    entry_count_ = table_->entry_count;
    dynamic_symbol_count_ = htab->dynamic_symbol_count;
    frozen_ = table_->frozen;
    undefined_first_ = htab->root.undefined_first;
    undefined_last_ = htab->root.undefined_last;
    if (htab->dynstr != nullptr) {
      dynstr_.reset(_kel_elf_strtab_save(htab->dynstr));
      if (dynstr_ == nullptr) return false;
    }
    // The bucket heads are copied as well as the array's address. New entries change the heads in
    // place, while a regrowth replaces the array, and either has to be undone.
    if (buckets_ != nullptr)
      bucket_copy_.assign(buckets_, buckets_ + bucket_count_);
    // Adding an undefined symbol writes the link of the list's last entry, which no lookup may
    // have handed out. It is therefore copied here, before the watch begins.
    if (undefined_last_ != nullptr) note(&undefined_last_->root);
    // Set last, so a failure above returns with no watch left behind.
    kel_hash_watch(table_, watched, this);
    watching_ = true;
    return true;
  }

  // Ends the watch; the table is kept as it is now.
  void stop() {
    if (watching_) kel_hash_watch(nullptr, nullptr, nullptr);
    watching_ = false;
  }

  // Puts everything back.
  void restore(kel_link_info *info) {
    // The steps below touch entries themselves, and the watch must not record those changes as the
    // library's.
    stop();
    kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
    kel_hash_table *table = table_;
    // After a regrowth the table goes back to its first bucket array, whose contents are then
    // filled in again below. This relies on that array still being there.
    table->buckets = buckets_;
    table->bucket_count = bucket_count_;
    table->entry_count = entry_count_;
    table->frozen = frozen_;
    // The indices given meanwhile went with the entries that held them.
    htab->dynamic_symbol_count = dynamic_symbol_count_;
    if (buckets_ != nullptr)
      memcpy(buckets_, bucket_copy_.data(),
             bucket_count_ * sizeof(kel_hash_entry *));
    htab->root.undefined_first = undefined_first_;
    htab->root.undefined_last = undefined_last_;
    if (htab->dynstr != nullptr && dynstr_ != nullptr)
      _kel_elf_strtab_restore(htab->dynstr, dynstr_.get());
    // Writing a copy back also sets the entry's chain link, and a copy made after a regrowth holds
    // the link of the new chains. The saved links are therefore applied afterwards. The pool is
    // cut back last, because put_back still reads the present state of the entries.
    for (size_t i = 0; i < entries_.size(); ++i)
      put_back(elf_entry(entries_[i]), copy(i));
    for (const auto &[e, next] : links_) e->next = next;
    objalloc_free_block(table->pool, mark_);
  }

 private:
  static void watched(kel_hash_entry *e, void *data) {
    auto *self = static_cast<as_needed_save *>(data);
    if (e != nullptr)
      self->note(e);
    else
      self->keep_links();
  }

  // Copies E and what it leads to, each once.
  void note(kel_hash_entry *first) {
    // Most lookups hand out an entry copied already.
    if (index_.find(first) != kNotCopied) return;
    // A work list replaces recursion, since one entry can lead to two others. An entry reached
    // twice is dropped by insert, which also ends the walk when links form a ring.
    pending_.push_back(first);
    while (!pending_.empty()) {
      kel_hash_entry *e = pending_.back();
      pending_.pop_back();
      // The position given is the one e takes in entries_ on the next line. Copy i, entries_[i]
      // and the index stay in step because nothing else adds to them.
      if (!index_.insert(e, entries_.size())) continue;
      entries_.push_back(e);
      const auto *bytes = reinterpret_cast<const uint8_t *>(e);
      // True for the 1st, 1025th and so on entry after the push, that is, when the newest one
      // opens a block. entsize_ is the table's own entry size, so the fields a backend adds behind
      // the common ones are copied too.
      if (entries_.size() % kCopiesPerBlock == 1)
        blocks_.emplace_back(new uint8_t[kCopiesPerBlock * entsize_]);
      memcpy(copy(entries_.size() - 1), bytes, entsize_);
      kel_elf_link_hash_entry *h = elf_entry(e);
      if ((h->root.type == kel_link_hash_indirect ||
           h->root.type == kel_link_hash_warning) &&
          h->root.u.i.link != nullptr)
        pending_.push_back(&h->root.u.i.link->root);
      if (h->u.weakdef != nullptr) pending_.push_back(&h->u.weakdef->root.root);
    }
  }

  // Before the first regrowth rechains the table: the chain links of the
  // entries that were there at the start, as they were then.
  void keep_links() {
    // One run is enough: after the first regrowth the chains no longer show the order at the
    // start. The walk begins at the saved heads and therefore does not pass through entries put in
    // front of them since.
    if (keeping_links_ || buckets_ == nullptr) return;
    keeping_links_ = true;
    for (kel_hash_entry *head : bucket_copy_)
      for (kel_hash_entry *e = head; e != nullptr;) {
        kel_hash_entry *next = e->next;
        // An entry copied earlier may have had its link changed since, so the link in its copy is
        // the older and right one. Its value also decides where the walk goes next.
        if (const size_t at = index_.find(e); at != kNotCopied)
          next = reinterpret_cast<const kel_hash_entry *>(
                     copy(at))
                     ->next;
        links_.emplace_back(e, next);
        e = next;
      }
  }

  uint8_t *copy(size_t i) const {
    return blocks_[i / kCopiesPerBlock].get() + (i % kCopiesPerBlock) * entsize_;
  }

  void put_back(kel_elf_link_hash_entry *h, const uint8_t *p) {
    const auto *old = reinterpret_cast<const kel_elf_link_hash_entry *>(p);
    // A common symbol keeps what it grew to.
    uint64_t size = 0;
    uint32_t power = 0;
    // The size and alignment are carried over when the entry was common before and still is. If
    // the library turned it into a definition, the union holds other data and the old state is
    // taken whole.
    const bool keep = h->root.type == kel_link_hash_common &&
                      old->root.type == kel_link_hash_common &&
                      h->root.u.c.common_info != nullptr;
    if (keep) {
      size = h->root.u.c.size;
      power = h->root.u.c.common_info->alignment_power;
    }
    // Growth seen in the library is kept by taking the larger values. A common symbol of 8 bytes
    // that met a 16-byte one comes back as common with 16 bytes, and one that did not grow is left
    // as it was.
    memcpy(static_cast<void *>(h), p, entsize_);
    if (keep && h->root.u.c.common_info != nullptr) {
      if (size > h->root.u.c.size) h->root.u.c.size = size;
      if (power > h->root.u.c.common_info->alignment_power)
        h->root.u.c.common_info->alignment_power = power;
    }
  }

  kel_hash_table *table_ = nullptr;
  size_t entsize_ = 0;
  bool watching_ = false, keeping_links_ = false;
  kel_hash_entry **buckets_ = nullptr;
  uint32_t bucket_count_ = 0, entry_count_ = 0;
  uint64_t dynamic_symbol_count_ = 0;
  bool frozen_ = false;
  kel_link_hash_entry *undefined_first_ = nullptr, *undefined_last_ = nullptr;
  kel_heap_ptr<kel_elf_strtab_snapshot> dynstr_;
  void *mark_ = nullptr;
  std::vector<kel_hash_entry *> bucket_copy_;
  std::vector<kel_hash_entry *> entries_, pending_;
  // The copies, in blocks that stay where they are.
  static constexpr size_t kCopiesPerBlock = 1024;
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  entry_index index_;
  std::vector<std::pair<kel_hash_entry *, kel_hash_entry *>> links_;
};

}  // namespace

extern "C" KEL_API bool _kel_elf_notice_as_needed(kel *obj,
                                                  kel_link_info *info,
                                                  int act) {
  // A linker without the callback has nothing to be told, which counts as success. The state
  // travels in the value argument, with no symbol or section given.
  if (info->callbacks == nullptr || info->callbacks->notice == nullptr)
    return true;
  return info->callbacks->notice(info, nullptr, nullptr, obj, nullptr,
                                 static_cast<kel_vma>(act), 0);
}

bool kel_elf_link::add_object_symbols(kel *obj, kel_link_info *info) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  const bool dynamic = (obj->flags & KEL_FLAG_DYNAMIC) != 0;
  // A shared object is already linked and cannot be merged into a relocatable output.
  if (dynamic && relocatable_output(info)) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  // A shared object must have exactly the output's target, while a relocatable one need just be
  // ELF at this point. These tests come before the ELF data of obj is used.
  if (htab == nullptr || (dynamic && obj->target != info->output->target) ||
      obj->target->flavour != kel_flavour_elf) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  const kel_elf_backend_data *obed = output_backend(info);
  kel_elf_object_data *tdata = kel_elf_tdata(obj);

  // Alternate machine codes.
  if (info->warn_alternate_machine && info->callbacks->einfo != nullptr) {
    // An alternate code is accepted with a message. A zero in the backend's list means that there
    // is no such code and must not match a machine number of 0.
    const int machine = static_cast<int>(tdata->ehdr.e_machine);
    if (machine != bed->em_machine &&
        ((bed->alt_mach_code[0] != 0 && machine == bed->alt_mach_code[0]) ||
         (bed->alt_mach_code[1] != 0 && machine == bed->alt_mach_code[1])))
      info->callbacks->einfo(
          _("%P: alternate ELF machine code found (%d) in %B, expecting %d\n"),
          machine, obj, static_cast<int>(bed->em_machine));
  }
  if (!add_warning_sections(obj, info)) return false;
  const bool just_syms =
      obj->first_section != nullptr && obj->first_section->info_kind == 4;

  // Says whether obj is known to be wanted. It stays true for regular objects, and the as-needed
  // test in the symbol loop can turn it true for a library.
  bool needed = true;
  if (!dynamic) {
    if (!just_syms &&
        (pic_output(info) ||
         (!relocatable_output(info) &&
          (info->export_all_dynamic || info->dynamic_list_given))) &&
        obj->target == info->output->target && !htab->dynamic_sections_created &&
        !_kel_elf_link_create_dynamic_sections(obj, info))
      return false;
  } else {
    // A shared object given for its symbols only is refused.
    if (just_syms) {
      _kel_report("%B: a shared object cannot be linked for its symbols only",
                  kel_diag_object(obj));
      kel_set_error(kel_error_invalid_operation);
      return false;
    }
    // A library that is as-needed, or that was brought in through another library's DT_NEEDED,
    // does not get an entry of its own yet. The symbol loop adds it once a symbol shows that it is
    // used.
    needed = (tdata->library_class & (KEL_ELF_DYN_AS_NEEDED |
                                      KEL_ELF_DYN_DT_NEEDED |
                                      KEL_ELF_DYN_NO_NEEDED)) == 0;
    const char *soname = nullptr, *audit = nullptr;
    // Has to precede the clearing of the section list, as it finds ".dynamic" by name there.
    if (!read_dynamic(obj, info, &soname, &audit)) return false;
    // None of a shared object's sections reaches the output.
    kel_section_list_clear(obj);
    // The loader looks for the soname, so that is the name to record. An empty or absent one falls
    // back to the name given earlier, then to the file name.
    const char *name = soname;
    if (name == nullptr || *name == '\0')
      name = tdata->needed_name != nullptr && *tdata->needed_name != '\0'
                 ? tdata->needed_name
                 : obj->filename;
    tdata->needed_name = name;
    const int r = add_dt_needed_tag(obj, info, name, needed);
    if (r < 0) return false;
    // A library of this name is in the link already. Its symbols are not added a second time, and
    // this counts as success.
    if (r == 1) return true;
    tdata->audit_name = audit;
  }

  // The symbols: a shared object's dynamic ones.
  elf_shdr *hdr = dynamic && tdata->dynsymtab_header.sh_size != 0
                      ? &tdata->dynsymtab_header
                      : &tdata->symtab_header;
  // In an ELF symbol table the locals come first and sh_info gives the index of the first global.
  // With 10 symbols and sh_info 4, the 6 from index 4 on are read. A table marked bad mixes them
  // and is read whole. Limiting sh_info to the count keeps the subtraction from wrapping.
  const unsigned int symsize = bed->size_info->sizeof_sym;
  const uint64_t symcount = symsize != 0 ? hdr->sh_size / symsize : 0;
  const uint64_t extsymoff =
      tdata->bad_symtab ? 0 : std::min<uint64_t>(hdr->sh_info, symcount);
  const uint64_t extsymcount = symcount - extsymoff;
  kel_heap_ptr<elf_sym> isymbuf;
  if (extsymcount != 0) {
    isymbuf.reset(kel_elf_get_elf_syms(obj, hdr, extsymcount, extsymoff,
                                       nullptr, nullptr, nullptr));
    if (isymbuf == nullptr) return false;
    // One slot per symbol read, so slot i belongs to symbol extsymoff + i. The slots start as null
    // and stay so for symbols the loop passes over, which resolve_weak_aliases checks for.
    if (tdata->link_sym_hashes == nullptr) {
      tdata->link_sym_hashes = static_cast<kel_elf_link_hash_entry **>(
          kel_zalloc(obj, extsymcount * sizeof(kel_elf_link_hash_entry *)));
      if (tdata->link_sym_hashes == nullptr) return false;
    }
  }
  kel_heap_ptr<uint8_t> versym;
  if (dynamic) {
    if (!_kel_elf_slurp_version_tables(obj, info->default_imported_version))
      return false;
    // Takes the count of the whole table, locals included, because the version words run parallel
    // to it. The loop therefore adds extsymoff when it indexes them.
    if (!read_versym(obj, symcount, &versym)) return false;
  }

  // An as-needed library may be taken back whole.
  as_needed_save saved;
  // Kept apart from library_class, whose as-needed bit is cleared once the library proves needed.
  // After the loop this value still tells that a save was made and that the linker awaits the
  // final notice.
  const bool as_needed = (tdata->library_class & KEL_ELF_DYN_AS_NEEDED) != 0;
  if (as_needed && !saved.save(obj, info)) return false;

  // The weak data definitions of a shared object, whose strong aliases are
  // looked for once all its symbols are in; their weakdef stays null until
  // then.
  std::vector<kel_elf_link_hash_entry *> weaks;
  for (uint64_t i = 0; i < extsymcount; ++i) {
    elf_sym *isym = &isymbuf.get()[i];
    const unsigned int bind = ELF_ST_BIND(isym->st_info);
    const unsigned int stt = ELF_ST_TYPE(isym->st_info);
    // Locals do not take part in symbol resolution. They turn up here when the table is marked bad
    // and was read from its start.
    if (bind == STB_LOCAL) continue;
    // Undefined and common globals keep flags at 0, as their section tells the generic add what
    // they are. Weak symbols are flagged whether defined or not.
    uint32_t flags = 0;
    if (bind == STB_GLOBAL) {
      if (isym->st_shndx != SHN_UNDEF && !common_definition(bed, isym))
        flags = KEL_SYM_GLOBAL;
    } else if (bind == STB_WEAK) {
      flags = KEL_SYM_WEAK;
    } else if (bind == STB_GNU_UNIQUE) {
      flags = KEL_SYM_UNIQUE;
    }
    kel_section *sec;
    kel_vma value = isym->st_value;
    bool discarded = false;
    if (isym->st_shndx == SHN_UNDEF) {
      sec = kel_und_section_ptr;
    } else if (isym->st_shndx == SHN_ABS) {
      sec = kel_abs_section_ptr;
    } else if (isym->st_shndx == SHN_COMMON) {
      sec = kel_com_section_ptr;
      // For a common symbol st_value is the alignment, and the linker wants the size as the value.
      // The alignment is read from isym again further down.
      value = isym->st_size;
    } else {
      sec = kel_section_from_elf_index(obj, isym->st_shndx);
      if (sec == nullptr) {
        sec = kel_abs_section_ptr;
      } else if (discarded_section(sec)) {
        // A definition in a discarded section becomes a reference, to be met by the copy that was
        // kept. The input symbol is changed as well, since the merge and the common test read
        // st_shndx from it.
        sec = kel_und_section_ptr;
        isym->st_shndx = SHN_UNDEF;
        discarded = true;
      } else if ((obj->flags & (KEL_FLAG_EXECUTABLE | KEL_FLAG_DYNAMIC)) != 0) {
        // Executables and shared objects store addresses, whereas the hash table wants offsets
        // into the section. An address of 0x1234 in a section at 0x1000 becomes 0x234.
        value -= sec->vma;
      }
    }
    const char *name =
        kel_elf_string_from_elf_section(obj, hdr->sh_link, isym->st_name);
    if (name == nullptr) return false;
    // Commons of a plugin object, and thread-local commons, get a named section of their own,
    // created on first use and shared by later symbols. The backend's hook is not asked about
    // them, as it sits in the last branch.
    if (kel_is_com_section(sec) && (obj->flags & KEL_FLAG_PLUGIN) != 0) {
      kel_section *c = kel_get_section_by_name(obj, "COMMON");
      if (c == nullptr)
        c = kel_make_section_with_flags(
            obj, "COMMON",
            KEL_SEC_ALLOC | KEL_SEC_COMMON | KEL_SEC_EXCLUDE | KEL_SEC_KEEP);
      if (c == nullptr) return false;
      sec = c;
    } else if (kel_is_com_section(sec) && stt == STT_TLS &&
               !relocatable_output(info)) {
      kel_section *c = kel_get_section_by_name(obj, ".tcommon");
      if (c == nullptr)
        c = kel_make_section_with_flags(obj, ".tcommon",
                                        KEL_SEC_ALLOC | KEL_SEC_THREAD_LOCAL |
                                            KEL_SEC_COMMON |
                                            KEL_SEC_LINKER_CREATED);
      if (c == nullptr) return false;
      sec = c;
    } else if (bed->add_symbol_hook != nullptr) {
      // The hook may change the name, flags, section and value. A null name is its way to drop the
      // symbol, which then leaves a null slot.
      if (!bed->add_symbol_hook(obj, info, isym, &name, &flags, &sec, &value))
        return false;
      if (name == nullptr) continue;
    }
    if (sec == nullptr) {
      kel_set_error(kel_error_bad_value);
      return false;
    }
    if (stt == STT_TLS && sec->info_kind == 4) continue;
    // Decides much of what follows: whether the symbol counts as defining or as referring. The
    // merge can still turn it false when an earlier definition wins.
    bool definition = !kel_is_und_section(sec) && !kel_is_com_section(sec);

    unsigned int old_alignment = 0;
    bool have_old_alignment = false;
    kel *old_obj = nullptr;
    bool old_weak = false, skip = false, override = false;
    bool type_change_ok = bed->allow_type_change, size_change_ok = false;
    bool matched = false;
    kel_elf_link_hash_entry *slot = nullptr;
    base_name_state base;
    {
      unsigned int iver = 0;
      if (versym != nullptr) {
        const uint8_t *p = versym.get() + (extsymoff + i) * 2;
        iver = obj->target->header_get_16(p);
      } else if (info->default_imported_version) {
        iver = tdata->verdef_count;
      }
      // The low 15 bits are the version number and the top bit marks it hidden. 0x8003 is hidden
      // version 3, and 0x0003 is version 3 as the default.
      const unsigned int vernum = iver & 0x7fff;
      const bool hidden = (iver & 0x8000) != 0;
      base = base_name_state{};
      kel_link::name_hash full_hash{};
      // Versions up to 1 have no name to attach unless the symbol is hidden. Absolute symbols that
      // are not functions are left alone, because the symbols that stand for the versions
      // themselves look like that.
      if (hidden || (vernum > 1 && (!kel_is_abs_section(sec) ||
                                    is_function_type(bed, stt)))) {
        const char *bare = name;
        name = versioned_name(obj, info, name, vernum, hidden, definition);
        if (name == nullptr) return false;
        // The versioned name and its aliases share the bare name's state.
        base.length = strlen(bare);
        // The versioned name begins with the bare one, so its first bytes give the bare name's
        // state. It is then carried on over the suffix for the full hash, and
        // add_default_version_aliases uses it again, which hashes the common part once.
        base.state = kel_hash_step(0, name, base.length);
        base.known = true;
        full_hash.length = base.length + strlen(name + base.length);
        full_hash.hash = kel_hash_finish(
            kel_hash_step(base.state, name + base.length,
                          full_hash.length - base.length),
            full_hash.length);
      }
      // Visibility lives in the low two bits of st_other and the others are kept. An internal
      // symbol is stricter than hidden already and is not loosened.
      if (definition && !dynamic && obj->hide_symbols &&
          KEL_ELF_VISIBILITY(isym->st_other) != STV_INTERNAL)
        isym->st_other = static_cast<uint8_t>((isym->st_other & ~3u) | STV_HIDDEN);
      // An impossible alignment marks "no old common symbol". The merge overwrites it when there
      // was one, which have_old_alignment tests afterwards.
      old_alignment = ~0u;
      if (!(base.known
                ? merge_symbol_hashed(obj, info, name, full_hash, isym, &sec,
                                      &value, &slot, &old_obj, &old_weak,
                                      &old_alignment, &skip, &override,
                                      &type_change_ok, &size_change_ok,
                                      &matched)
                : _kel_elf_merge_symbol(obj, info, name, isym, &sec, &value,
                                        &slot, &old_obj, &old_weak,
                                        &old_alignment, &skip, &override,
                                        &type_change_ok, &size_change_ok,
                                        &matched)))
        return false;
      have_old_alignment = old_alignment != ~0u;
      // A skipped symbol still names its entry for the relocations that
      // refer to it.
      if (skip) {
        tdata->link_sym_hashes[i] = slot;
        continue;
      }
      // An existing definition of the same symbol wins, so this one is treated as a reference from
      // here on. A shared "foo" that meets a regular "foo" thus ends up as referenced_dynamic, not
      // defined_dynamic.
      if (override && matched) definition = false;
      if (tdata->verdefs != nullptr && vernum > 1 && definition &&
          vernum <= tdata->verdef_count)
        follow_links(slot)->verinfo.version_definition =
            &tdata->verdefs[vernum - 1];
    }

    // Starting from the entry the merge found saves a second lookup, and the call may replace it.
    kel_link_hash_entry *bh = &slot->root;
    if (!_kel_generic_link_add_one_symbol(info, obj, name, flags, sec, value,
                                          nullptr, false,
                                          bed->collect_constructors, &bh))
      return false;
    // Unique binding is a GNU extension, so the output file has to be marked as using it.
    if ((flags & KEL_SYM_UNIQUE) != 0 && !dynamic &&
        info->output->target->flavour == kel_flavour_elf)
      kel_elf_tdata(info->output)->special_symbol_kinds |=
          KEL_ELF_HAS_GNU_SYMBOLS_ANY | KEL_ELF_HAS_GNU_SYMBOLS_UNIQUE;
    // The two names can differ: slot is the entry under this very name, h the one at the end of
    // its links. Flags, sizes and relocations go to h, while slot is still needed to see whether
    // the name itself was forced local.
    kel_elf_link_hash_entry *h = follow_links(elf_entry(bh));
    slot = elf_entry(bh);
    tdata->link_sym_hashes[i] = h;
    if (discarded) h->output_symbol_index = KEL_ELF_SYMBOL_INDEX_DISCARDED;
    // An entry is listed once even if the table names it repeatedly. One that already has a strong
    // alias, from an earlier library, keeps it.
    if (dynamic && definition && (flags & KEL_SYM_WEAK) != 0 &&
        !is_function_type(bed, stt) && h->u.weakdef == nullptr &&
        std::find(weaks.begin(), weaks.end(), h) == weaks.end())
      weaks.push_back(h);
    // The strictest alignment among the commons has to hold for the merged one. If the entry has 8
    // bytes (power 3) and this symbol asks for 16, log2_ceil gives 4 and the power is raised. A
    // smaller one changes nothing.
    if ((common_definition(bed, isym) || kel_is_com_section(sec)) &&
        h->root.type == kel_link_hash_common &&
        h->root.u.c.common_info != nullptr) {
      const unsigned int align = common_definition(bed, isym)
                                     ? log2_ceil(isym->st_value)
                                     : sec->alignment_power;
      if (align > h->root.u.c.common_info->alignment_power)
        h->root.u.c.common_info->alignment_power = align;
    }

    // Collects whether h must be in the dynamic symbol table. Several steps below may raise or
    // cancel it, and it is acted upon once, after size, type and visibility are settled. Plugin
    // objects set no flags, as their symbols stand in for code still to come.
    bool dynsym = false;
    if ((obj->flags & KEL_FLAG_PLUGIN) == 0) {
      if (!dynamic) {
        if (!definition) {
          h->referenced_regular = 1;
          if (bind != STB_WEAK) h->referenced_regular_nonweak = 1;
        } else {
          h->defined_regular = 1;
          // A regular definition takes the place of the shared one, and the shared object becomes
          // a user of the symbol.
          if (h->defined_dynamic) {
            h->defined_dynamic = 0;
            h->referenced_dynamic = 1;
          }
        }
        // If the name itself was forced local, the real symbol must not become dynamic on its
        // account. Otherwise a shared output exports it, and so does an output in which a shared
        // object defines or uses it.
        if ((h == slot || !slot->forced_local) &&
            (info->output_kind == KEL_LINK_OUTPUT_SHARED ||
             h->defined_dynamic || h->referenced_dynamic))
          dynsym = true;
      } else {
        if (!definition) {
          h->referenced_dynamic = 1;
          slot->referenced_dynamic = 1;
        } else {
          h->defined_dynamic = 1;
          slot->defined_dynamic = 1;
        }
        // A shared object's symbol matters to the output when regular code defines or uses it, or
        // when its strong alias is dynamic already. Others stay out of the dynamic table.
        if ((h == slot || !slot->forced_local) &&
            (h->defined_regular || h->referenced_regular ||
             (h->u.weakdef != nullptr && h->u.weakdef->dynamic_index != -1)))
          dynsym = true;
      }
    }
    // Default versions.
    if (definition || (!override && h->root.type == kel_link_hash_common)) {
      if (!add_default_version_aliases(obj, info, h, slot, name, base, isym,
                                       sec, value, &old_obj, &dynsym))
        return false;
    }
    // Alignment of commons against their definitions.
    if ((have_old_alignment || common_definition(bed, isym)) &&
        is_defined(h)) {
      // The trailing zero bits of the offset bound how well the symbol can be aligned. Offset 0x18
      // gives 3, that is 8 bytes; an offset of 0 sets no bound, shown by 64.
      const uint64_t low = h->root.u.def.value & 0xffffffffu;
      unsigned int symalign = low == 0 ? 64u : static_cast<unsigned int>(
                                                   __builtin_ctzll(low));
      kel *normal_obj = h->root.u.def.section != nullptr
                            ? h->root.u.def.section->owner
                            : nullptr;
      // A symbol is aligned no better than its section. Offset 0x20 allows power 5, but in a
      // section of power 4 the result is 4. Shared and plugin objects are judged by the offset
      // alone.
      unsigned int normal = symalign;
      if (normal_obj != nullptr &&
          (normal_obj->flags & (KEL_FLAG_DYNAMIC | KEL_FLAG_PLUGIN)) == 0 &&
          h->root.u.def.section->alignment_power < normal)
        normal = h->root.u.def.section->alignment_power;
      unsigned int common;
      kel *common_obj;
      // Either side may be the common one. An old alignment means that the earlier symbol was
      // common and obj defines it; otherwise obj has the common and the definition was there
      // before. The names are set to match, for the messages below.
      if (have_old_alignment) {
        common = old_alignment;
        common_obj = old_obj;
        normal_obj = obj;
      } else {
        common = log2_ceil(isym->st_value);
        common_obj = obj;
        normal_obj = old_obj;
      }
      // The bound of 32 keeps the shifts in the messages defined. As normal is the smaller one, it
      // is covered too.
      if (normal < common && common < 32) {
        if (normal_obj == nullptr)
          _kel_report(
              "Warning: alignment %u of common symbol `%s' in %B is greater "
              "than the alignment (%u) of its section %A",
              kel_diag_object(common_obj),
              kel_diag_section(h->root.u.def.section), 1u << common,
              name, 1u << normal);
        else
          _kel_report(
              "Warning: alignment %u of symbol `%s' in %B is smaller than %u "
              "in %B",
              kel_diag_object(normal_obj), kel_diag_object(common_obj),
              1u << normal, name, 1u << common);
      }
    }
    // Size.
    if (isym->st_size != 0 && !kel_is_und_section(sec) &&
        (definition || h->size == 0)) {
      // A definition sets the size even over an earlier one, while a non-definition just fills in
      // a missing one. The %B arguments come before the rest, old object first, though the text
      // names the symbol earlier.
      if (h->size != 0 && h->size != isym->st_size && !size_change_ok)
        _kel_report(
            "Warning: size of symbol `%s' changed from %lu in %B to %lu in %B",
            kel_diag_object(old_obj != nullptr ? old_obj : obj),
            kel_diag_object(obj), name, static_cast<unsigned long>(h->size),
            static_cast<unsigned long>(isym->st_size));
      h->size = isym->st_size;
    }
    // The common entry holds the merged size, which can be larger than that of this symbol, so it
    // overrides what was set above.
    if (h->root.type == kel_link_hash_common) h->size = h->root.u.c.size;
    // Type.
    if (stt != STT_NOTYPE &&
        ((definition && bind != STB_WEAK) ||
         (old_weak && h->root.type == kel_link_hash_common) ||
         h->elf_type == STT_NOTYPE)) {
      unsigned int type = stt;
      // An indirect function of a shared object is resolved inside that library. To the output it
      // is an ordinary function.
      if (type == STT_GNU_IFUNC && dynamic) type = STT_FUNC;
      if (h->elf_type != type) {
        if (h->elf_type != STT_NOTYPE && !type_change_ok)
          _kel_report("Warning: type of symbol `%s' changed from %d to %d in %B",
                      kel_diag_object(obj), name,
                      static_cast<int>(h->elf_type), static_cast<int>(type));
        h->elf_type = static_cast<uint8_t>(type);
      }
    }
    // Brings the visibility up to date before the dynamic step below, which reads h->st_other.
    elf_merge_st_other(obj->target, h, isym, sec->flags, definition, dynamic);
    if (definition && (sec->flags & KEL_SEC_DEBUGGING) != 0 &&
        !relocatable_output(info))
      dynsym = false;
    if ((obj->flags & KEL_FLAG_PLUGIN) != 0) dynsym = false;
    if (definition) {
      h->target_internal = isym->target_byte;
      h->unique_global = (flags & KEL_SYM_UNIQUE) != 0;
    }
    // Dynamic.
    if (dynsym && h->dynamic_index == -1) {
      if (!kel_elf_link_record_dynamic_symbol(info, h)) return false;
      kel_elf_link_hash_entry *w = h->u.weakdef;
      if (w != nullptr && w->dynamic_index == -1 &&
          !kel_elf_link_record_dynamic_symbol(info, w))
        return false;
    } else if (dynsym && h->dynamic_index != -1 &&
               (KEL_ELF_VISIBILITY(h->st_other) == STV_INTERNAL ||
                KEL_ELF_VISIBILITY(h->st_other) == STV_HIDDEN)) {
      // The symbol was dynamic before this input gave it a hidden or internal visibility, so it is
      // withdrawn. Clearing dynsym also stops it from making an as-needed library needed.
      hide_symbol(obed, info, h, true);
      dynsym = false;
    }
    // As needed: a library that defines what a regular object needs.
    if (!needed && matched && definition &&
        ((dynsym && h->referenced_regular_nonweak &&
          (old_obj == nullptr || (old_obj->flags & KEL_FLAG_PLUGIN) == 0)) ||
         (h->referenced_dynamic_nonweak &&
          (tdata->library_class & KEL_ELF_DYN_AS_NEEDED) != 0 &&
          !on_needed_list(tdata->needed_name, htab->needed, nullptr)))) {
      if (info->callbacks->note_message != nullptr)
        info->callbacks->note_message("%!", tdata->needed_name, old_obj,
                                      h->root.root.string);
      // A library that must not be taken in silently through another one's DT_NEEDED is an error
      // here: the user has to name it on the command line.
      if (old_obj != nullptr &&
          (tdata->library_class & KEL_ELF_DYN_NO_NEEDED) != 0) {
        _kel_report("%B: undefined reference to symbol '%s'",
                    kel_diag_object(old_obj), name);
        kel_set_error(kel_error_missing_dso);
        return false;
      }
      // Cleared before the entry is made; it is this bit that decides after the loop whether the
      // table is put back.
      tdata->library_class &= ~KEL_ELF_DYN_AS_NEEDED;
      // A result of 1 is treated as a failure as well, since a library with an existing entry
      // would have returned before the loop. An error is set if the call left none, so the caller
      // finds a reason.
      if (add_dt_needed_tag(obj, info, tdata->needed_name, true) != 0) {
        if (kel_get_error() == kel_error_none)
          kel_set_error(kel_error_invalid_operation);
        return false;
      }
      // Skips the test for the remaining symbols, so the entry is added once.
      needed = true;
    }
  }

  // Nothing needed the as-needed library: the table is as before.
  if ((tdata->library_class & KEL_ELF_DYN_AS_NEEDED) != 0) {
    // The slots may point to entries that vanish with the pool's mark, so they are cleared before
    // the restore. Returning here also leaves out the weak aliases, the relocations and the loaded
    // list.
    if (tdata->link_sym_hashes != nullptr)
      memset(tdata->link_sym_hashes, 0,
             extsymcount * sizeof(kel_elf_link_hash_entry *));
    saved.restore(info);
    return notice_as_needed(obj, info, 1);
  }
  // From here on the library stays, and the changes made by the alias and relocation steps need no
  // copies.
  saved.stop();
  if (as_needed && !notice_as_needed(obj, info, 2)) return false;

  // Comes before the relocation check, so that the check finds the aliases in place.
  if (!resolve_weak_aliases(obj, info, weaks, tdata->link_sym_hashes,
                            extsymcount))
    return false;

  if (bed->symbols_added_hook != nullptr && !bed->symbols_added_hook(obj, info))
    return false;
  if (!info->check_relocs_later && !_kel_elf_link_check_relocs(obj, info))
    return false;
  // The newest object goes to the front of the list. A library that was not found to be needed,
  // though its symbols stay, is left off it.
  if (needed) {
    auto *n = static_cast<kel_elf_loaded_list *>(
        kel_alloc(obj, sizeof(kel_elf_loaded_list)));
    if (n == nullptr) return false;
    n->obj = obj;
    n->next = htab->loaded;
    htab->loaded = n;
  }
  return true;
}
