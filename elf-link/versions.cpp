// Symbol versions in links: finding the version-script node of a name.
#include <cstring>

#include "elf-link/elf-link.h"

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
