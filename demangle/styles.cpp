// Demangling styles, the current style, the marker characters of the older
// schemes, and the general entry point that picks a demangler by style.
#include <cstdlib>
#include <cstring>

#include "demangle/older.h"
#include "demangle/styles.h"
#include "kel/demangle.h"

namespace kel_demangler {

constinit char demangle_marker_chars[3] = {'$', '.', '$'};

}  // namespace kel_demangler

extern "C" {

KEL_API extern constexpr demangling_style_entry sundries_demanglers[] = {
    {"none", DEMANGLE_STYLE_NONE, "Demangling disabled"},
    {"auto", DEMANGLE_STYLE_AUTO, "Automatic selection based on executable"},
    {"vor", DEMANGLE_STYLE_VOR, "VOR (zpp) style demangling"},
    {"lucid", DEMANGLE_STYLE_LUCID, "Lucid (lcc) style demangling"},
    {"arm", DEMANGLE_STYLE_ARM, "ARM style demangling"},
    {"hp", DEMANGLE_STYLE_HP, "HP (aCC) style demangling"},
    {"edg", DEMANGLE_STYLE_EDG, "EDG style demangling"},
    {"vor-v3", DEMANGLE_STYLE_VOR_V3, "VOR (zpp) V3 ABI-style demangling"},
    {"java", DEMANGLE_STYLE_JAVA, "Java style demangling"},
    {"vada", DEMANGLE_STYLE_VADA, "VADA style demangling"},
    {"dlang", DEMANGLE_STYLE_DLANG, "DLANG style demangling"},
    {nullptr, DEMANGLE_STYLE_UNKNOWN, nullptr},
};

}  // extern "C"

// Eleven named styles, "none" first (cplus_demangle_set_style skips it),
// then the row of nulls.
static_assert(sizeof sundries_demanglers / sizeof sundries_demanglers[0] == 12);
static_assert(sundries_demanglers[0].style == DEMANGLE_STYLE_NONE &&
              sundries_demanglers[11].name == nullptr);

extern "C" {

KEL_API constinit int current_demangling_style = DEMANGLE_STYLE_AUTO;

KEL_API int cplus_demangle_set_style(int style) {
  if (style == DEMANGLE_STYLE_NONE) {
    current_demangling_style = style;
    return style;
  }
  for (const demangling_style_entry *e = sundries_demanglers + 1; e->name != nullptr; ++e) {
    if (e->style == style) {
      current_demangling_style = style;
      return style;
    }
  }
  return DEMANGLE_STYLE_UNKNOWN;
}

KEL_API int cplus_demangle_name_to_style(const char *name) {
  if (name == nullptr) return DEMANGLE_STYLE_UNKNOWN;
  for (const demangling_style_entry *e = sundries_demanglers; e->name != nullptr; ++e)
    if (strcmp(e->name, name) == 0) return e->style;
  return DEMANGLE_STYLE_UNKNOWN;
}

KEL_API void set_cplus_marker_for_demangling(int ch) {
  kel_demangler::demangle_marker_chars[0] = (char)ch;
}

KEL_API char *cplus_demangle(const char *mangled, int options) {
  if (mangled == nullptr) return nullptr;
  if (current_demangling_style == DEMANGLE_STYLE_NONE) {
    size_t n = strlen(mangled) + 1;
    char *copy = static_cast<char *>(malloc(n));
    if (copy != nullptr) memcpy(copy, mangled, n);
    return copy;
  }
  int eff = options;
  if ((options & DEMANGLE_STYLE_MASK) == 0)
    eff = options | (current_demangling_style & DEMANGLE_STYLE_MASK);

  if ((eff & (DEMANGLE_STYLE_AUTO | DEMANGLE_STYLE_VOR_V3)) != 0) {
    char *ret = cplus_demangle_v3(mangled, eff);
    if (ret != nullptr || (eff & DEMANGLE_STYLE_VOR_V3) != 0) return ret;
  }
  if ((eff & DEMANGLE_JAVA) != 0) {
    char *ret = java_demangle_v3(mangled);
    if (ret != nullptr) return ret;
  }
  // Ada and D take the caller's own option word; the Ada demangler always
  // gives a result.
  if ((eff & DEMANGLE_STYLE_VADA) != 0) return ada_demangle(mangled, options);
  if ((eff & DEMANGLE_STYLE_DLANG) != 0) {
    char *ret = dlang_demangle(mangled, options);
    if (ret != nullptr) return ret;
  }
  // The older C++ schemes: reached directly for the vor, lucid, arm, hp and edg styles, and after
  // the failures above (their style bits stay in the options, so none of
  // the older schemes' style-specific paths is taken).
  return kel_demangler::older_demangle(mangled, eff);
}

}  // extern "C"
