// Helpers of the ELF symbol, relocation and version tests: a scratch
// folder, running the llvm toolchain to make fixtures and reference
// output, opening objects, and reading their canonical symbols.
#ifndef KEL_TESTS_ELF_SYMBOLS_SUPPORT_H
#define KEL_TESTS_ELF_SYMBOLS_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kel.h"
#include "tests/common/object.h"
#include "tests/common/fixture-dir.h"
#include "kel/elf-backend.h"
#include "kel/elf-x86.h"

namespace elfsym {

using kel_test::exists;
using kel_test::scratch;

using kel_test::build;
using kel_test::lines;
using kel_test::run;
using kel_test::words;
using kel_test::write_file;

using kel_test::object_ptr;

// The YAML of an x86-64 relocatable object up to the flags of its .text
// section, the start of the hand-made fixtures.
inline const std::string x86_64_rel_text_yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_X86_64
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
)";

// Opens PATH and recognises it as an object.
using kel_test::open_object;

// The canonical symbols of a table through the target's slots.
struct symbol_table {
  std::vector<kel_symbol *> ptrs;  // null-terminated
  long count = -1;
  kel_symbol **data() { return ptrs.data(); }
};

inline symbol_table read_symbols(kel *obj, bool dynamic) {
  symbol_table t;
  const long bytes = dynamic ? obj->target->get_dynamic_symtab_upper_bound(obj)
                             : obj->target->get_symtab_upper_bound(obj);
  if (bytes < 0) return t;
  t.ptrs.assign(static_cast<size_t>(bytes) / sizeof(kel_symbol *) + 1, nullptr);
  t.count = dynamic ? obj->target->canonicalize_dynamic_symtab(obj, t.data())
                    : obj->target->canonicalize_symtab(obj, t.data());
  return t;
}

inline const kel_elf_symbol *elf_symbol(const kel_symbol *s) {
  return reinterpret_cast<const kel_elf_symbol *>(s);
}

// The ELF index of a symbol's section as the symbol table would give it.
inline unsigned section_index(const kel_symbol *s) {
  const kel_section *sec = s->section;
  if (sec == kel_und_section_ptr) return 0;
  if (sec == kel_abs_section_ptr) return SHN_ABS;
  if (sec == kel_com_section_ptr) return SHN_COMMON;
  const kel_elf_section_data *d = kel_elf_section_data_of(sec);
  return d != nullptr ? static_cast<unsigned>(d->this_idx) : ~0u;
}

// The name with its version as listing tools show it: "@@" for the default
// version of a definition, "@" otherwise; nothing for local and base.
inline std::string versioned_name(kel *obj, kel_symbol *s) {
  std::string name = s->name;
  bool hidden = false;
  const char *v = _kel_elf_get_symbol_version_string(obj, s, &hidden);
  const unsigned index = elf_symbol(s)->version & 0x7fff;
  if (v != nullptr && *v != '\0' && index > 1) {
    const bool defined = s->section != kel_und_section_ptr;
    name += (!hidden && defined) ? "@@" : "@";
    name += v;
  }
  return name;
}

}  // namespace elfsym

#endif  // KEL_TESTS_ELF_SYMBOLS_SUPPORT_H
