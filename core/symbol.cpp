// Symbols: the generic empty symbol, the output symbol table, local labels,
// the one-letter classes of listing tools, flag printing and the generic
// compact symbol reading.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kel.h"

namespace {

// Creates and classifies symbols, and supplies generic operations that target vectors use as
// defaults. Classification starts in kel_decode_symclass, which looks at the special sections and
// the symbol's flags first and turns to class_of_section and its prefix table only for an ordinary
// section. kel_symbol_info builds on that letter to decide whether a symbol has an address.
// Compact reading goes through the target's own slots: the upper bound sizes an array,
// canonicalizing fills it, and the minisymbol converter later takes a pointer to one of its
// elements.
struct section_class {
  std::string_view prefix;
  char letter;
};

// Section-name prefixes and their class letters; the first match decides.
constexpr std::array<section_class, 19> section_classes = {{
    {".bss", 'b'},     {"code", 't'},     {".data", 'd'},   {"*DEBUG*", 'N'},
    {".debug", 'N'},   {".drectve", 'i'}, {".edata", 'e'},  {".fini", 't'},
    {".idata", 'i'},   {".init", 't'},    {".pdata", 'p'},  {".rdata", 'r'},
    {".rodata", 'r'},  {".sbss", 's'},    {".scommon", 'c'}, {".sdata", 'g'},
    {".text", 't'},    {"vars", 'd'},     {"zerovars", 'b'},
}};

// The name outranks the flags: a section called ".rodata.str" gives 'r' whatever its flags say. A
// null name becomes an empty string, which matches no prefix, so the flags decide.
char class_of_section(const kel_section *section) {
  std::string_view name = section->name != nullptr ? section->name : "";
  for (const section_class &c : section_classes)
    if (name.starts_with(c.prefix)) return c.letter;

  uint32_t flags = section->flags;
  if (flags & KEL_SEC_CODE) return 't';
  // Read-only is tested before small data, so a section with both flags is 'r', not 'g'.
  if (flags & KEL_SEC_DATA) {
    if (flags & KEL_SEC_READONLY) return 'r';
    if (flags & KEL_SEC_SMALL_DATA) return 'g';
    return 'd';
  }
  // A section without contents takes up no bytes in the file, so it is classed as
  // zero-initialised, small or ordinary. The tests below therefore see only sections that have
  // contents but are neither code nor data.
  if ((flags & KEL_SEC_HAS_CONTENTS) == 0)
    return (flags & KEL_SEC_SMALL_DATA) ? 's' : 'b';
  if (flags & KEL_SEC_DEBUGGING) return 'N';
  if (flags & KEL_SEC_READONLY) return 'n';
  return '?';
}

}  // namespace

extern "C" {

KEL_API kel_symbol *_kel_generic_make_empty_symbol(kel *obj) {
  auto *sym = static_cast<kel_symbol *>(kel_zalloc(obj, sizeof(kel_symbol)));
  if (sym == nullptr) return nullptr;
  sym->owner = obj;
  return sym;
}

KEL_API bool kel_set_symtab(kel *obj, kel_symbol **location,
                            unsigned int count) {
  bool readable = obj->direction == kel_dir_read ||
                  obj->direction == kel_dir_both;
  // The table can be set only on an object file opened purely for writing; an object open in both
  // directions counts as readable and is refused.
  if (obj->format != kel_format_object || readable) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  // Only the pointer is stored, so the caller's array must stay valid for as long as the object
  // uses its output symbols.
  obj->output_symbols = location;
  obj->symbol_count = count;
  return true;
}

KEL_API bool kel_is_local_label(kel *obj, kel_symbol *sym) {
  // Global, weak, section and file symbols are ruled out by their flags, whatever their names look
  // like; only the rest reach the target's naming rule.
  if ((sym->flags & (KEL_SYM_GLOBAL | KEL_SYM_WEAK | KEL_SYM_SECTION |
                     KEL_SYM_FILE)) != 0)
    return false;
  if (sym->name == nullptr) return false;
  return obj->target->is_local_label_name(obj, sym->name);
}

KEL_API bool kel_generic_is_local_label_name(kel *obj, const char *name) {
  // Where symbols carry a leading underscore, "L12" is local; elsewhere ".L12" is, by its dot. An
  // empty name matches neither prefix.
  char locals_prefix = kel_get_symbol_leading_char(obj) == '_' ? 'L' : '.';
  return name[0] == locals_prefix;
}

KEL_API char kel_get_symbol_leading_char(const kel *obj) {
  return static_cast<char>(obj->target->leading_char);
}

KEL_API int kel_decode_symclass(const kel_symbol *symbol) {
  const kel_section *section = symbol->section;
  uint32_t flags = symbol->flags;

  // A symbol without a section has no section flags to test: only the
  // symbol's own flags can classify it.
  if (section != nullptr) {
    if (section->flags & KEL_SEC_COMMON) return 'C';
    if (kel_is_und_section(section)) {
      // Undefined weak symbols get lower-case letters; the same flags on a defined symbol give 'V'
      // or 'W' further down. That is why undefined sections must be tested first.
      if (flags & KEL_SYM_WEAK) return (flags & KEL_SYM_OBJECT) ? 'v' : 'w';
      return 'U';
    }
    if (kel_is_ind_section(section)) return 'I';
  }
  if (flags & KEL_SYM_INDIRECT_FUNCTION) return 'i';
  if (flags & KEL_SYM_WEAK) return (flags & KEL_SYM_OBJECT) ? 'V' : 'W';
  if (flags & KEL_SYM_UNIQUE) return 'u';
  // Neither local nor global leaves no scope to show. The indirect, weak and unique tests must
  // come earlier, since such symbols need not carry either flag.
  if ((flags & (KEL_SYM_LOCAL | KEL_SYM_GLOBAL)) == 0) return '?';

  char c;
  if (section == nullptr)
    c = '?';
  else if (kel_is_abs_section(section))
    c = 'a';
  else
    c = class_of_section(section);
  // Upper case marks a global symbol: a function in .text is 't' when local and 'T' when global.
  // Letters already upper case, such as 'N', and '?' stay as they are.
  if ((flags & KEL_SYM_GLOBAL) && c >= 'a' && c <= 'z')
    c = static_cast<char>(c - 'a' + 'A');
  return c;
}

KEL_API bool kel_is_undefined_symclass(int symclass) {
  return symclass == 'U' || symclass == 'w' || symclass == 'v';
}

KEL_API void kel_symbol_info(kel_symbol *symbol, kel_symbol_info_record *ret) {
  ret->class_letter = static_cast<char>(kel_decode_symclass(symbol));
  // An undefined symbol has no address, so its stored value is not passed on. Otherwise the value
  // is section-relative: 0x10 in a section at 0x400000 is reported as 0x400010.
  if (kel_is_undefined_symclass(ret->class_letter))
    ret->value = 0;
  else
    ret->value = symbol->value +
                 (symbol->section != nullptr ? symbol->section->vma : 0);
  ret->name = symbol->name;
}

KEL_API void kel_print_symbol_vandf(kel *obj, void *arg,
                                    const kel_symbol *symbol) {
  auto *file = static_cast<FILE *>(arg);
  uint32_t type = symbol->flags;
  kel_vma value = symbol->value;
  if (symbol->section != nullptr) value += symbol->section->vma;
  kel_fprintf_vma(obj, file, value);

  char scope;
  // Both flags at once contradict each other and show as '!', so this test must come before the
  // single ones.
  if ((type & KEL_SYM_LOCAL) && (type & KEL_SYM_GLOBAL))
    scope = '!';
  else if (type & KEL_SYM_LOCAL)
    scope = 'l';
  else if (type & KEL_SYM_GLOBAL)
    scope = 'g';
  else if (type & KEL_SYM_UNIQUE)
    scope = 'u';
  else
    scope = ' ';
  char indirect = (type & KEL_SYM_INDIRECT)            ? 'I'
                  : (type & KEL_SYM_INDIRECT_FUNCTION) ? 'i'
                                                       : ' ';
  char debug = (type & KEL_SYM_DEBUGGING) ? 'd'
               : (type & KEL_SYM_DYNAMIC) ? 'D'
                                          : ' ';
  char kind = (type & KEL_SYM_FUNCTION) ? 'F'
              : (type & KEL_SYM_FILE)   ? 'f'
              : (type & KEL_SYM_OBJECT) ? 'O'
                                        : ' ';
  // Seven fixed columns follow the value, with a blank for each property that is absent; a plain
  // global function prints as " g     F".
  std::fprintf(file, " %c%c%c%c%c%c%c", scope,
               (type & KEL_SYM_WEAK) ? 'w' : ' ',
               (type & KEL_SYM_CONSTRUCTOR) ? 'C' : ' ',
               (type & KEL_SYM_WARNING) ? 'W' : ' ', indirect, debug, kind);
}

KEL_API long _kel_generic_read_minisymbols(kel *obj, bool dynamic,
                                           void **minisymsp,
                                           unsigned int *sizep) {
  const kel_target *t = obj->target;
  long storage = dynamic ? t->get_dynamic_symtab_upper_bound(obj)
                         : t->get_symtab_upper_bound(obj);
  if (storage < 0) {
    kel_set_error(kel_error_no_symbols);
    return -1;
  }
  // No storage means no symbols: the outputs are left untouched, so the caller must check the
  // count before using them.
  if (storage == 0) return 0;

  auto **syms = static_cast<kel_symbol **>(
      kel_malloc(static_cast<kel_size_type>(storage)));
  if (syms == nullptr) {
    kel_set_error(kel_error_no_symbols);
    return -1;
  }
  long symcount = dynamic ? t->canonicalize_dynamic_symtab(obj, syms)
                          : t->canonicalize_symtab(obj, syms);
  if (symcount < 0) {
    std::free(syms);
    kel_set_error(kel_error_no_symbols);
    return -1;
  }
  *minisymsp = syms;
  *sizep = sizeof(kel_symbol *);
  // The array now belongs to the caller, who steps through it by *sizep and frees it; the error
  // path above frees it here instead.
  return symcount;
}

KEL_API kel_symbol *_kel_generic_minisymbol_to_symbol(kel *obj, bool dynamic,
                                                      const void *minisym,
                                                      kel_symbol *sym) {
  (void)obj;
  (void)dynamic;
  (void)sym;
  // Each compact entry is itself a symbol pointer, so the existing symbol is returned and the
  // caller's scratch symbol is not filled in.
  return *static_cast<kel_symbol *const *>(minisym);
}

}  // extern "C"
