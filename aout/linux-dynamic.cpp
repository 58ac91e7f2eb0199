// The dynamic-link fixups of i386 Linux a.out links: before the final
// link every undefined "__NEEDS_SHRLIB_" symbol names a shared library the
// output cannot do without, and every "__PLT_" or "__GOT_" symbol whose
// real symbol is defined asks for a fixup, which needs the object that
// carries the fixup table.
#include "aout/aoutx.h"

namespace {

struct tally {
  kel_link_info *info;
  uint64_t fixups;
  bool needs_library;
};

bool has_prefix(const char *s, const char *p) { return std::strncmp(s, p, std::strlen(p)) == 0; }

bool is_defined(const kel_link_hash_entry *h) {
  return h != nullptr &&
         (h->type == kel_link_hash_defined || h->type == kel_link_hash_defweak);
}

bool tally_symbol(kel_link_hash_entry *h, void *data) {
  auto *t = static_cast<tally *>(data);
  const char *name = h->root.string;
  if (h->type == kel_link_hash_undefined && has_prefix(name, "__NEEDS_SHRLIB_")) {
    const char *rest = name + std::strlen("__NEEDS_SHRLIB_");
    const char *last = std::strrchr(rest, '_');
    if (last != nullptr) {
      const int library = static_cast<int>(last - rest);
      _kel_report("Output file requires shared library `%.*s.so.%s'\n", library, rest, last + 1);
    } else {
      _kel_report("Output file requires shared library `%s'\n", rest);
    }
    t->needs_library = true;
    return true;
  }
  if (!has_prefix(name, "__PLT_") && !has_prefix(name, "__GOT_")) return true;
  if (!is_defined(h) || !kel_is_abs_section(h->u.def.section)) return true;
  kel_link_hash_entry *real =
      kel_link_hash_lookup(t->info->link_hash, name + 6, false, false, true);
  if (is_defined(real) && !kel_is_abs_section(real->u.def.section)) ++t->fixups;
  return true;
}

}  // namespace

extern "C" {

KEL_API bool kel_i386linux_size_dynamic_sections(kel *out_obj, kel_link_info *info) {
  if (out_obj->target != &i386_aout_linux_vec) return true;
  if (info == nullptr || info->link_hash == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  tally t{info, 0, false};
  kel_link_hash_traverse(info->link_hash, tally_symbol, &t);
  if (t.needs_library) {
    kel_set_error(kel_error_bad_value);
    return false;
  }
  if (t.fixups != 0) {
    // The table lives in an input that carries the dynamic-link
    // information; this link has none.
    _kel_report("%B: %lu dynamic-link fixups but no object to hold their table",
                kel_diag_object(out_obj), static_cast<unsigned long>(t.fixups));
    kel_set_error(kel_error_bad_value);
    return false;
  }
  return true;
}

}  // extern "C"
