// Symbol versions in links: finding the version-script node of a name and
// attaching versions to the symbols of a link.
#include <cstring>

#include "core/heap.h"
#include "elf-link/elf-link.h"

using namespace kel_elf_link;

extern "C" {

KEL_API kel_version_tree *kel_find_version_for_sym(kel_version_tree *verdefs,
                                                   const char *name,
                                                   bool *hide) {
  kel_version_tree *global_ver = nullptr, *star_global_ver = nullptr;
  kel_version_tree *local_ver = nullptr, *star_local_ver = nullptr;
  kel_version_tree *exist_ver = nullptr;
  bool done = false;
  for (kel_version_tree *t = verdefs; t != nullptr && !done; t = t->next) {
    if (t->match == nullptr) continue;
    if (t->globals.list != nullptr) {
      for (kel_version_expr *d = t->match(&t->globals, nullptr, name);
           d != nullptr; d = t->match(&t->globals, d, name)) {
        if (d->literal || strcmp(d->pattern, "*") != 0)
          global_ver = t;
        else
          star_global_ver = t;
        if (d->versioned) exist_ver = t;
        d->matched = 1;
        if (d->literal) {
          done = true;
          break;
        }
      }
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
  return nullptr;
}

KEL_API bool kel_hide_sym_by_version(kel_version_tree *verdefs,
                                     const char *name) {
  bool hide = false;
  if (verdefs == nullptr) return false;
  (void)kel_find_version_for_sym(verdefs, name, &hide);
  return hide;
}

}  // extern "C"

namespace {

const kel_elf_backend_data *output_backend(const kel_link_info *info) {
  if (info->output == nullptr ||
      info->output->target->flavour != kel_flavour_elf)
    return nullptr;
  return kel_elf_get_backend_data(info->output);
}

}  // namespace

extern "C" {

KEL_API bool _kel_elf_link_assign_sym_version(kel_elf_link_hash_entry *h,
                                              void *data) {
  auto *eif = static_cast<kel_elf_info_failed *>(data);
  kel_link_info *info = eif->info;
  if (!_kel_elf_fix_symbol_flags(h, eif)) return false;
  if (!h->defined_regular) return true;
  const kel_elf_backend_data *obed = output_backend(info);
  const char *name = h->root.root.string;
  const char *p = strchr(name, '@');
  if (p != nullptr && h->verinfo.version_node == nullptr) {
    const char *ver = p + 1;
    if (*ver == '@') ++ver;
    if (*ver == '\0') return true;
    kel_version_tree *t = info->version_script;
    while (t != nullptr && strcmp(t->name, ver) != 0) t = t->next;
    if (t != nullptr) {
      const size_t len = static_cast<size_t>(p - name);
      kel_heap_ptr<char> bare(static_cast<char *>(kel_malloc(len + 1)));
      if (bare == nullptr) {
        eif->failed = true;
        return false;
      }
      memcpy(bare.get(), name, len);
      bare.get()[len] = '\0';
      h->verinfo.version_node = t;
      t->used = 1;
      if (t->match != nullptr &&
          t->match(&t->globals, nullptr, bare.get()) == nullptr &&
          t->match(&t->locals, nullptr, bare.get()) != nullptr &&
          h->dynamic_index != -1 && !info->export_all_dynamic)
        hide_symbol(obed, info, h, true);
      return true;
    }
    if (executable_output(info)) {
      if (h->dynamic_index == -1) return true;
      auto *node = static_cast<kel_version_tree *>(
          kel_zalloc(info->output, sizeof(kel_version_tree)));
      if (node == nullptr) {
        eif->failed = true;
        return false;
      }
      node->name = ver;
      node->name_indx = ~0u;
      node->used = 1;
      uint32_t count = 0;
      kel_version_tree **tail = &info->version_script;
      for (; *tail != nullptr; tail = &(*tail)->next) ++count;
      const bool anonymous_first =
          info->version_script != nullptr && info->version_script->vernum == 0;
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
