// Building ELF outputs through the library's API for the writing tests:
// sections with contents, symbols and relocations gathered in one record
// and written when the object is closed.
#ifndef KEL_TESTS_ELF_WRITE_SUPPORT_H
#define KEL_TESTS_ELF_WRITE_SUPPORT_H

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "kel.h"
#include "kel/elf-backend.h"
#include "tests/common/fixture-dir.h"

namespace elf_write_test {

using kel_test::path;
using kel_test::sh_ok;
using kel_test::sh_output;
using kel_test::sh_output_here;

// An output object being built; everything the object points at lives in
// this record until close.
struct builder {
  kel *obj = nullptr;
  std::deque<std::vector<uint8_t>> bytes;
  std::vector<kel_symbol *> syms;
  std::deque<std::vector<kel_reloc_entry>> relocs;
  std::deque<std::vector<kel_reloc_entry *>> reloc_ptrs;
  struct pending {
    kel_section *sec;
    const std::vector<uint8_t> *data;
  };
  std::vector<pending> contents;

  builder(const std::string &file, const char *target, unsigned long mach,
          uint32_t file_flags = KEL_FLAG_RELOCS | KEL_FLAG_SYMBOLS,
          const kel_target *vector = nullptr) {
    obj = kel_openw(path(file).c_str(), vector != nullptr ? nullptr : target);
    if (obj == nullptr) return;
    // Vectors outside the target list are used as records.
    if (vector != nullptr) obj->target = vector;
    EXPECT_TRUE(kel_set_format(obj, kel_format_object));
    EXPECT_TRUE(obj->target->set_arch_mach(obj, kel_arch_i386, mach));
    obj->flags |= file_flags;
  }

  kel_section *section(const char *name, uint32_t flags,
                       std::vector<uint8_t> data, unsigned align = 0,
                       kel_vma vma = 0) {
    kel_section *s = kel_make_section_anyway_with_flags(obj, name, flags);
    s->alignment_power = align;
    s->vma = s->lma = vma;
    bytes.push_back(std::move(data));
    s->size = bytes.back().size();
    if ((flags & KEL_SEC_HAS_CONTENTS) != 0)
      contents.push_back({s, &bytes.back()});
    return s;
  }

  kel_symbol *symbol(const char *name, kel_section *sec, kel_vma value,
                     uint32_t flags) {
    kel_symbol *s = obj->target->make_empty_symbol(obj);
    s->name = name;
    s->section = sec;
    s->value = value;
    s->flags = flags;
    syms.push_back(s);
    return s;
  }

  // One relocation of SEC; the symbol slot must stay valid until close.
  struct rel {
    kel_vma address;
    kel_symbol **slot;
    kel_vma addend;
    kel_reloc_code code;
  };
  void set_relocs(kel_section *sec, const std::vector<rel> &list) {
    relocs.emplace_back();
    reloc_ptrs.emplace_back();
    for (const rel &r : list) {
      kel_reloc_entry e{};
      e.address = r.address;
      e.symbol_slot = r.slot;
      e.addend = r.addend;
      e.howto = kel_reloc_type_lookup(obj, r.code);
      EXPECT_NE(e.howto, nullptr);
      relocs.back().push_back(e);
    }
    for (kel_reloc_entry &e : relocs.back()) reloc_ptrs.back().push_back(&e);
    sec->flags |= KEL_SEC_RELOC;
    kel_set_reloc(obj, sec, reloc_ptrs.back().data(),
                  static_cast<unsigned>(list.size()));
  }

  // Sets the symbol table and every section's contents, then closes.
  bool finish() {
    syms.push_back(nullptr);
    if (!kel_set_symtab(obj, syms.data(),
                        static_cast<unsigned>(syms.size() - 1)))
      return false;
    for (const pending &p : contents)
      if (!kel_set_section_contents(obj, p.sec, p.data->data(), 0,
                                    p.data->size()))
        return false;
    const bool ok = kel_close(obj);
    obj = nullptr;
    return ok;
  }
};

inline std::vector<uint8_t> le32(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> v;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return v;
}

// The output of a command (stdout and stderr) and whether it exited 0.
inline std::string run(const std::string &cmd, bool *ok = nullptr) {
  int status = 0;
  std::string out = sh_output("cd '" + kel_test::scratch() + "' && " + cmd +
                                  " 2>&1",
                              &status);
  if (ok != nullptr) *ok = status == 0;
  return out;
}

}  // namespace elf_write_test

#endif  // KEL_TESTS_ELF_WRITE_SUPPORT_H
