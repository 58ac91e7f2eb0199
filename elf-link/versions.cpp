// Symbol versions in links: finding the version-script node of a name,
// attaching versions to the symbols of a link, and building the version
// definitions and requirements of a dynamic output.
#include <cstring>

#include "core/heap.h"
#include "elf-link/elf-link.h"
#include "elf-link/sizing.h"
#include "kel/support-strings.h"

using namespace kel_elf_link;

extern "C" {

// Gives symbols their versions and builds the version sections of a dynamic output. Names are
// matched against the nodes of the version script, either while the link assigns versions to its
// symbols or to ask whether a name is hidden. Sizing then lays out the definition records from the
// node list, and the requirement records from a walk over the symbols. These steps share the node
// list in the link info, the dynamic string table and the output's definition count. Assignment,
// which adds and marks nodes, therefore comes before the definitions, and the definitions before
// the requirements, whose numbers follow on from theirs.
KEL_API kel_version_tree *kel_find_version_for_sym(kel_version_tree *verdefs,
                                                   const char *name,
                                                   bool *hide) {
  // Globals and locals each keep two candidates: the last node matched by a specific pattern and
  // the last matched by a bare "*". With a global "foo*" and a local "*" in node V1, "foobar" sets
  // global_ver and star_local_ver, and the specific global wins.
  kel_version_tree *global_ver = nullptr, *star_global_ver = nullptr;
  kel_version_tree *local_ver = nullptr, *star_local_ver = nullptr;
  kel_version_tree *exist_ver = nullptr;
  bool done = false;
  for (kel_version_tree *t = verdefs; t != nullptr && !done; t = t->next) {
    // A node that _kel_elf_link_assign_sym_version makes for an executable is zeroed, so it has no
    // matcher to call.
    if (t->match == nullptr) continue;
    if (t->globals.list != nullptr) {
      for (kel_version_expr *d = t->match(&t->globals, nullptr, name);
           d != nullptr; d = t->match(&t->globals, d, name)) {
        // An expression marked literal counts as specific even if its text is "*".
        if (d->literal || strcmp(d->pattern, "*") != 0)
          global_ver = t;
        else
          star_global_ver = t;
        // If this node turns out to be the answer, its versioned expression makes the search tell
        // the caller to hide the name.
        if (d->versioned) exist_ver = t;
        d->matched = 1;
        if (d->literal) {
          done = true;
          break;
        }
      }
      // An exact global name also skips the locals of its own node, so they cannot override it.
      if (done) break;
    }
    if (t->locals.list != nullptr) {
      for (kel_version_expr *d = t->match(&t->locals, nullptr, name);
           d != nullptr; d = t->match(&t->locals, d, name)) {
        if (d->literal || strcmp(d->pattern, "*") != 0)
          local_ver = t;
        else
          star_local_ver = t;
        if (d->literal) {
          // An exact local name wins over every global pattern.
          global_ver = nullptr;
          star_global_ver = nullptr;
          done = true;
          break;
        }
      }
    }
  }
  // A bare global "*" counts only when no specific pattern matched on either side, so a local
  // "foo*" beats it for "foobar".
  if (global_ver == nullptr && local_ver == nullptr)
    global_ver = star_global_ver;
  if (global_ver != nullptr) {
    *hide = exist_ver == global_ver;
    return global_ver;
  }
  if (local_ver == nullptr) local_ver = star_local_ver;
  if (local_ver != nullptr) {
    *hide = true;
    return local_ver;
  }
  // *hide is left untouched when nothing matches, so callers must set it beforehand.
  return nullptr;
}

// Runs the search for its hide result alone. Without a script or a matching node the name stays
// visible.
KEL_API bool kel_hide_sym_by_version(kel_version_tree *verdefs,
                                     const char *name) {
  bool hide = false;
  if (verdefs == nullptr) return false;
  (void)kel_find_version_for_sym(verdefs, name, &hide);
  return hide;
}

}  // extern "C"

namespace {

// Gives null when there is no output or it is not ELF, where ELF back-end data must not be read.
const kel_elf_backend_data *output_backend(const kel_link_info *info) {
  if (info->output == nullptr ||
      info->output->target->flavour != kel_flavour_elf)
    return nullptr;
  return kel_elf_get_backend_data(info->output);
}

}  // namespace

extern "C" {

// DATA is a kel_elf_info_failed. A name holding '@' takes the version written in it; other names
// are looked up in the script. False means an error, and the errors detected here also set
// eif->failed.
KEL_API bool _kel_elf_link_assign_sym_version(kel_elf_link_hash_entry *h,
                                              void *data) {
  auto *eif = static_cast<kel_elf_info_failed *>(data);
  kel_link_info *info = eif->info;
  if (!_kel_elf_fix_symbol_flags(h, eif)) return false;
  // Only symbols defined by a regular input get a node here; versions wanted from shared inputs
  // are gathered by find_version_dependencies.
  if (!h->defined_regular) return true;
  const kel_elf_backend_data *obed = output_backend(info);
  const char *name = h->root.root.string;
  const char *p = strchr(name, '@');
  if (p != nullptr && h->verinfo.version_node == nullptr) {
    // Both "foo@V1" and "foo@@V1" give ver "V1". With nothing after the '@' signs the symbol is
    // left without a version.
    const char *ver = p + 1;
    if (*ver == '@') ++ver;
    if (*ver == '\0') return true;
    kel_version_tree *t = info->version_script;
    while (t != nullptr && strcmp(t->name, ver) != 0) t = t->next;
    if (t != nullptr) {
      const size_t len = static_cast<size_t>(p - name);
      // The patterns are matched against the name without its version, so a copy is cut at the
      // first '@': "foo@@V1" gives len 3 and "foo".
      kel_heap_ptr<char> bare(static_cast<char *>(kel_malloc(len + 1)));
      if (bare == nullptr) {
        eif->failed = true;
        return false;
      }
      memcpy(bare.get(), name, len);
      bare.get()[len] = '\0';
      h->verinfo.version_node = t;
      // Keeps size_version_definitions from marking the node weak when it has no patterns of its
      // own.
      t->used = 1;
      // A version in the name does not export it by itself: a dynamic symbol that the node lists
      // as local and not as global is hidden, unless everything is being exported.
      if (t->match != nullptr &&
          t->match(&t->globals, nullptr, bare.get()) == nullptr &&
          t->match(&t->locals, nullptr, bare.get()) != nullptr &&
          h->dynamic_index != -1 && !info->export_all_dynamic)
        hide_symbol(obed, info, h, true);
      return true;
    }
    // An executable may use a version that no script declares, and a node is made for it. For
    // other outputs this is the error below.
    if (executable_output(info)) {
      if (h->dynamic_index == -1) return true;
      auto *node = static_cast<kel_version_tree *>(
          kel_zalloc(info->output, sizeof(kel_version_tree)));
      if (node == nullptr) {
        eif->failed = true;
        return false;
      }
      // The node points into the symbol's own name string, which must therefore live as long as
      // the node. An all-ones name_indx means that the name has not been entered in ".dynstr" yet.
      node->name = ver;
      node->name_indx = ~0u;
      node->used = 1;
      uint32_t count = 0;
      // The node goes to the end of the list, where later symbols with the same version find it by
      // name.
      kel_version_tree **tail = &info->version_script;
      for (; *tail != nullptr; tail = &(*tail)->next) ++count;
      const bool anonymous_first =
          info->version_script != nullptr && info->version_script->vernum == 0;
      // An anonymous first node has number 0 and must not be counted. After nodes 0 and 1, count
      // is 2 and the new number is 2; after node 1 alone, count is 1 and the new number is again
      // 2.
      node->vernum = anonymous_first ? count : count + 1;
      *tail = node;
      h->verinfo.version_node = node;
      return true;
    }
    _kel_report("%B: version node not found for symbol %s",
                kel_diag_object(info->output), name);
    kel_set_error(kel_error_bad_value);
    eif->failed = true;
    return false;
  }
  // Reached when the name has no '@' or a node is already set; a node already set is kept.
  if (h->verinfo.version_node == nullptr && info->version_script != nullptr) {
    bool hide = false;
    h->verinfo.version_node =
        kel_find_version_for_sym(info->version_script, name, &hide);
    if (h->verinfo.version_node != nullptr && hide)
      hide_symbol(obed, info, h, true);
  }
  return true;
}

}  // extern "C"

namespace {

// The offsets written into the records are sums of these sizes, so the structures must match the
// file layout without padding, which the assertion checks.
constexpr uint64_t verdef_size = sizeof(Elf_External_Verdef);
constexpr uint64_t verdaux_size = sizeof(Elf_External_Verdaux);
constexpr uint64_t verneed_size = sizeof(Elf_External_Verneed);
constexpr uint64_t vernaux_size = sizeof(Elf_External_Vernaux);
static_assert(verdef_size == 20 && verdaux_size == 8 && verneed_size == 16 &&
              vernaux_size == 16);

const kel_elf_backend_data *backend_of(const kel *obj) {
  if (obj == nullptr || obj->target->flavour != kel_flavour_elf)
    return nullptr;
  return kel_elf_get_backend_data(obj);
}

// Enters NAME as a global absolute symbol of the dynamic object, made by
// the linker, with NODE as its version, and records it as dynamic.
kel_elf_link_hash_entry *define_version_symbol(kel_link_info *info,
                                               const char *name,
                                               kel_version_tree *node) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  kel *dynobj = htab->dynamic_object;
  const kel_elf_backend_data *bed = backend_of(dynobj);
  kel_link_hash_entry *bh = nullptr;
  // A null entry after the call counts as failure, just like a false return.
  if (!_kel_generic_link_add_one_symbol(
          info, dynobj, name, KEL_SYM_GLOBAL, kel_abs_section_ptr, 0, nullptr,
          false, bed != nullptr && bed->collect_constructors, &bh) ||
      bh == nullptr)
    return nullptr;
  kel_elf_link_hash_entry *h = elf_entry(bh);
  // These fields make the generic entry a regular ELF definition before it is recorded as dynamic.
  h->non_elf = 0;
  h->defined_regular = 1;
  h->elf_type = STT_OBJECT;
  h->verinfo.version_node = node;
  if (!kel_elf_link_record_dynamic_symbol(info, h)) return nullptr;
  return h;
}

// The ".dynstr" index that names entry H's definition record: its own
// name's when it is dynamic, else NAME added now.  One more reference
// either way; all ones on failure.
kel_size_type version_name_index(kel_elf_strtab *dynstr,
                                 kel_elf_link_hash_entry *h,
                                 const char *name) {
  if (h->dynamic_index != -1) {
    _kel_elf_strtab_addref(dynstr, h->dynstr_index);
    return h->dynstr_index;
  }
  return _kel_elf_strtab_add(dynstr, name, false);
}

// Whether entry H needs a version of a shared input; records the
// requirement when it does.
bool find_version_dependencies(kel_elf_link_hash_entry *h, void *data) {
  auto *rinfo = static_cast<kel_elf_find_verdep_info *>(data);
  // Only a dynamic name that a shared input defines, and no regular input does, can require a
  // version from outside.
  if (!h->defined_dynamic || h->defined_regular || h->dynamic_index == -1 ||
      h->verinfo.version_definition == nullptr)
    return true;
  elf_verdef *def = h->verinfo.version_definition;
  // A definition without a name has nothing to require.
  if (def->vd_nodename == nullptr) return true;
  kel *owner = def->vd_owner;
  // When the definition does not record its object, the section that defines the symbol tells
  // which library it came from.
  if (owner == nullptr && is_defined(h) && h->root.u.def.section != nullptr)
    owner = h->root.u.def.section->owner;
  if (owner == nullptr || owner->target->flavour != kel_flavour_elf)
    return true;
  // Symbols from libraries of these classes are passed over without a record; this is not an
  // error.
  if ((kel_elf_tdata(owner)->library_class &
       (KEL_ELF_DYN_AS_NEEDED | KEL_ELF_DYN_DT_NEEDED |
        KEL_ELF_DYN_NO_NEEDED)) != 0)
    return true;

  kel *out_obj = rinfo->info->output;
  kel_elf_object_data *odata = kel_elf_tdata(out_obj);
  elf_verneed *t = odata->verneeds;
  for (; t != nullptr; t = t->vn_nextref) {
    if (t->vn_owner != owner) continue;
    // Names are compared by pointer, so symbols that share one definition share one record here.
    for (elf_vernaux *a = t->vn_auxptr; a != nullptr; a = a->vna_nextptr)
      if (a->vna_nodename == def->vd_nodename) return true;
    // Leaves t at this library's record, so the new version joins it; t ends up null only when the
    // library has no record yet.
    break;
  }
  if (t == nullptr) {
    t = static_cast<elf_verneed *>(
        kel_zalloc(out_obj, sizeof(elf_verneed)));
    if (t == nullptr) {
      rinfo->failed = true;
      return false;
    }
    t->vn_owner = owner;
    // New records go to the front, so the section lists libraries in the reverse order of their
    // discovery.
    t->vn_nextref = odata->verneeds;
    odata->verneeds = t;
  }
  auto *a = static_cast<elf_vernaux *>(
      kel_zalloc(out_obj, sizeof(elf_vernaux)));
  if (a == nullptr) {
    rinfo->failed = true;
    return false;
  }
  a->vna_nodename = def->vd_nodename;
  a->vna_flags = def->vd_flags;
  a->vna_nextptr = t->vn_auxptr;
  t->vn_auxptr = a;
  // vers holds the last version number taken. With three definitions it starts at 3, so the first
  // requirement gets vna_other 4; with none it starts at 1 and the first gets 2, because 0 and 1
  // are reserved.
  def->requirement_index = rinfo->vers++;
  a->vna_other = static_cast<uint16_t>(def->requirement_index + 1);
  return true;
}

}  // namespace

extern "C" KEL_API bool _kel_elf_link_find_version_dependencies(
    kel_elf_link_hash_entry *h, void *data) {
  return find_version_dependencies(h, data);
}

namespace kel_elf_link {

// A missing dynamic object and a missing section set the same error and differ only in the
// message.
kel_section *required_linker_section(kel_link_info *info, const char *name) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  kel *dynobj = htab != nullptr ? htab->dynamic_object : nullptr;
  kel_section *s = dynobj != nullptr && dynobj->target->flavour ==
                                            kel_flavour_elf
                       ? kel_get_linker_section(dynobj, name)
                       : nullptr;
  if (s != nullptr) return s;
  if (dynobj != nullptr)
    _kel_report("%B: the linker-made section %s is missing",
                kel_diag_object(dynobj), name);
  else
    _kel_report("the linker-made section %s is missing: no dynamic object",
                name);
  kel_set_error(kel_error_invalid_operation);
  return nullptr;
}

// One pass adds up the bytes and a second writes the records through p. Both must skip the same
// nodes and count the same dependencies, or the writes would not fit the buffer.
bool size_version_definitions(kel *out_obj, kel_link_info *info,
                              const char *soname, uint64_t soname_index) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  kel_section *s = required_linker_section(info, ".gnu.version_d");
  if (s == nullptr) return false;
  kel_version_tree *first = info->version_script;
  if (first != nullptr && first->vernum == 0) first = first->next;
  const bool default_def = info->default_version_definition;
  if (first == nullptr && !default_def) {
    s->flags |= KEL_SEC_EXCLUDE;
    return true;
  }

  // Sizes and counts: the base definition with its name, the default
  // version's definition sharing that name, then one definition per node
  // with its name and one auxiliary record per dependency.
  uint64_t size = verdef_size + verdaux_size;
  uint32_t cdefs = 1;
  if (default_def) {
    size += verdef_size;
    ++cdefs;
  }
  // Without a default definition, V1 and V2, where V2 depends on V1, need 28 + 28 + 36 = 92 bytes
  // in all, and cdefs becomes 3.
  for (kel_version_tree *t = first; t != nullptr; t = t->next) {
    if (t->vernum == 0) continue;
    size += verdef_size + verdaux_size;
    for (kel_version_deps *n = t->deps; n != nullptr; n = n->next)
      size += verdaux_size;
    ++cdefs;
  }
  auto *contents = static_cast<uint8_t *>(kel_zalloc(out_obj, size));
  if (contents == nullptr) return false;
  s->contents = contents;
  s->size = size;

  // The base version: the soname, else the output file's name.
  const char *name;
  kel_size_type indx;
  if (soname != nullptr) {
    name = soname;
    indx = soname_index;
    // The soname already has an index, so this further use only takes another reference.
    _kel_elf_strtab_addref(htab->dynstr, indx);
  } else {
    name = lbasename(out_obj->filename != nullptr ? out_obj->filename : "");
    indx = _kel_elf_strtab_add(htab->dynstr, name, false);
    if (indx == static_cast<kel_size_type>(-1)) return false;
  }
  const unsigned long base_hash = kel_elf_hash(name);

  uint8_t *p = contents;
  elf_verdef def{};
  def.vd_version = VER_DEF_CURRENT;
  def.vd_flags = VER_FLG_BASE;
  def.vd_ndx = 1;
  def.vd_cnt = 1;
  def.vd_hash = base_hash;
  // Offsets count from the start of their own record. With a default definition the base is at 0,
  // the default at 20 and their shared name at 40, so the base has vd_aux 40 and vd_next 20.
  // Without one there is at least one node, so vd_next 28 leads to a real record.
  def.vd_aux = default_def ? 2 * verdef_size : verdef_size;
  def.vd_next = default_def ? verdef_size : verdef_size + verdaux_size;
  _kel_elf_swap_verdef_out(out_obj, &def,
                           reinterpret_cast<Elf_External_Verdef *>(p));
  p += verdef_size;

  if (default_def) {
    // The default definition shares the base name, which gets a symbol without a node. The
    // version, count and hash in def carry over from the base record.
    if (define_version_symbol(info, name, nullptr) == nullptr) return false;
    def.vd_flags = 0;
    def.vd_ndx = 2;
    def.vd_aux = verdef_size;
    def.vd_next = first != nullptr ? verdef_size + verdaux_size : 0;
    _kel_elf_swap_verdef_out(out_obj, &def,
                             reinterpret_cast<Elf_External_Verdef *>(p));
    p += verdef_size;
  }
  elf_verdaux aux{};
  aux.vda_name = indx;
  aux.vda_next = 0;
  _kel_elf_swap_verdaux_out(out_obj, &aux,
                            reinterpret_cast<Elf_External_Verdaux *>(p));
  p += verdaux_size;

  // Every node's name is entered first, so that a dependency on a later
  // node names it as well as one on an earlier node.
  for (kel_version_tree *t = first; t != nullptr; t = t->next) {
    if (t->vernum == 0) continue;
    kel_elf_link_hash_entry *h = define_version_symbol(info, t->name, t);
    if (h == nullptr) return false;
    const kel_size_type ni = version_name_index(htab->dynstr, h, t->name);
    if (ni == static_cast<kel_size_type>(-1)) return false;
    // The next loop reads this for the node's own record and for the records of nodes that depend
    // on it.
    t->name_indx = static_cast<uint32_t>(ni);
  }
  for (kel_version_tree *t = first; t != nullptr; t = t->next) {
    if (t->vernum == 0) continue;
    uint16_t cdeps = 0;
    for (kel_version_deps *n = t->deps; n != nullptr; n = n->next) ++cdeps;
    def.vd_version = VER_DEF_CURRENT;
    def.vd_flags = t->globals.list == nullptr && t->locals.list == nullptr &&
                           !t->used
                       ? VER_FLG_WEAK
                       : 0;
    // The base takes number 1 and a default definition takes 2, so the node with vernum 1 becomes
    // 2, or 3 when there is a default.
    def.vd_ndx = static_cast<uint16_t>(t->vernum + (default_def ? 2 : 1));
    def.vd_cnt = static_cast<uint16_t>(cdeps + 1);
    def.vd_hash = kel_elf_hash(t->name);
    def.vd_aux = verdef_size;
    // With one dependency the next definition lies 20 + 8 * 2 = 36 bytes on; 0 ends the chain.
    def.vd_next = t->next != nullptr && t->next->vernum != 0
                      ? verdef_size + verdaux_size * (cdeps + 1u)
                      : 0;
    _kel_elf_swap_verdef_out(out_obj, &def,
                             reinterpret_cast<Elf_External_Verdef *>(p));
    p += verdef_size;
    aux.vda_name = t->name_indx;
    aux.vda_next = cdeps != 0 ? verdaux_size : 0;
    _kel_elf_swap_verdaux_out(out_obj, &aux,
                              reinterpret_cast<Elf_External_Verdaux *>(p));
    p += verdaux_size;
    for (kel_version_deps *n = t->deps; n != nullptr; n = n->next) {
      aux.vda_name = 0;
      // A dependency without a usable name index keeps 0. Its record is still written, since the
      // size and vd_cnt include it.
      if (n->version_needed != nullptr &&
          n->version_needed->name_indx != ~0u &&
          n->version_needed->name_indx < htab->dynstr->size) {
        aux.vda_name = n->version_needed->name_indx;
        _kel_elf_strtab_addref(htab->dynstr, aux.vda_name);
      }
      aux.vda_next = n->next != nullptr ? verdaux_size : 0;
      _kel_elf_swap_verdaux_out(out_obj, &aux,
                                reinterpret_cast<Elf_External_Verdaux *>(p));
      p += verdaux_size;
    }
  }

  // The section has no address yet during sizing, so DT_VERDEF is entered as 0, while the count is
  // already final.
  if (!_kel_elf_add_dynamic_entry(info, DT_VERDEF, 0) ||
      !_kel_elf_add_dynamic_entry(info, DT_VERDEFNUM, cdefs))
    return false;
  // size_version_requirements reads this to number its records after the definitions and to decide
  // about ".gnu.version".
  kel_elf_tdata(out_obj)->verdef_count = cdefs;
  return true;
}

bool size_version_requirements(kel *out_obj, kel_link_info *info) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  kel_elf_object_data *odata = kel_elf_tdata(out_obj);
  kel_section *s = required_linker_section(info, ".gnu.version_r");
  if (s == nullptr) return false;
  kel_elf_find_verdep_info rinfo{
      info, odata->verdef_count != 0 ? odata->verdef_count : 1, false};
  // Emptied first so that the list holds only what this walk finds.
  odata->verneeds = nullptr;
  kel_link_hash_traverse(
      info->link_hash,
      [](kel_link_hash_entry *h, void *data) {
        return find_version_dependencies(elf_entry(h), data);
      },
      &rinfo);
  if (rinfo.failed) return false;

  uint32_t crefs = 0;
  if (odata->verneeds == nullptr) {
    // There is no early return, because the count and the fate of ".gnu.version" are still settled
    // below.
    s->flags |= KEL_SEC_EXCLUDE;
  } else {
    uint64_t size = 0;
    // Two libraries with three versions between them need 2 * 16 + 3 * 16 = 80 bytes.
    for (elf_verneed *t = odata->verneeds; t != nullptr; t = t->vn_nextref) {
      ++crefs;
      size += verneed_size;
      for (elf_vernaux *a = t->vn_auxptr; a != nullptr; a = a->vna_nextptr)
        size += vernaux_size;
    }
    auto *contents = static_cast<uint8_t *>(kel_zalloc(out_obj, size));
    if (contents == nullptr) return false;
    s->contents = contents;
    s->size = size;
    uint8_t *p = contents;
    for (elf_verneed *t = odata->verneeds; t != nullptr; t = t->vn_nextref) {
      uint16_t caux = 0;
      for (elf_vernaux *a = t->vn_auxptr; a != nullptr; a = a->vna_nextptr)
        ++caux;
      kel *owner = t->vn_owner;
      // The library's recorded needed name is preferred; the last part of its file name stands in
      // only when there is none.
      const char *file = kel_elf_tdata(owner)->needed_name;
      if (file == nullptr)
        file = lbasename(owner->filename != nullptr ? owner->filename : "");
      const kel_size_type findx = _kel_elf_strtab_add(htab->dynstr, file, true);
      if (findx == static_cast<kel_size_type>(-1)) return false;
      t->vn_version = VER_NEED_CURRENT;
      t->vn_cnt = caux;
      t->vn_file = findx;
      t->vn_filename = file;
      t->vn_aux = verneed_size;
      // A library's versions directly follow its record, so with two of them the next library lies
      // 16 * 3 = 48 bytes on; 0 marks the last.
      t->vn_next = t->vn_nextref != nullptr ? verneed_size * (caux + 1u) : 0;
      _kel_elf_swap_verneed_out(out_obj, t,
                                reinterpret_cast<Elf_External_Verneed *>(p));
      p += verneed_size;
      for (elf_vernaux *a = t->vn_auxptr; a != nullptr; a = a->vna_nextptr) {
        a->vna_hash = kel_elf_hash(a->vna_nodename);
        const kel_size_type ni =
            _kel_elf_strtab_add(htab->dynstr, a->vna_nodename, true);
        if (ni == static_cast<kel_size_type>(-1)) return false;
        a->vna_name = ni;
        a->vna_next = a->vna_nextptr != nullptr ? vernaux_size : 0;
        _kel_elf_swap_vernaux_out(out_obj, a,
                                  reinterpret_cast<Elf_External_Vernaux *>(p));
        p += vernaux_size;
      }
    }
    if (!_kel_elf_add_dynamic_entry(info, DT_VERNEED, 0) ||
        !_kel_elf_add_dynamic_entry(info, DT_VERNEEDNUM, crefs))
      return false;
  }
  odata->verneed_count = crefs;

  // The symbol version table goes when there are no versions, or no
  // dynamic symbols to give them.
  kel_section *versym = required_linker_section(info, ".gnu.version");
  if (versym == nullptr) return false;
  // Renumbering runs only when there are versions. The dynamic symbol table starts with the null
  // symbol, so a count of 1 leaves no real symbol.
  if (odata->verdef_count == 0 && crefs == 0) {
    versym->flags |= KEL_SEC_EXCLUDE;
  } else if (_kel_elf_link_renumber_dynsyms(out_obj, info, nullptr) <= 1) {
    versym->flags |= KEL_SEC_EXCLUDE;
  }
  return true;
}

}  // namespace kel_elf_link
