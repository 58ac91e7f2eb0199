// What the x86-64 finishing and PLT-symbol tests share: fixtures made in
// the scratch folder, the PLT of an ld.lld output as the library reads it,
// llvm-objdump's view of a PLT, and a link state built by hand whose
// linker-made sections mirror an ld.lld output's addresses.
#ifndef KEL_TESTS_X86_FINISH_SUPPORT_H
#define KEL_TESTS_X86_FINISH_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "kel.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"
#include "kel/elf-link.h"
#include "kel/section.h"
#include "tests/common/fixture-dir.h"
#include "tests/common/object.h"
#include "x86/elf-x86-64-link.h"

namespace x86_finish_test {

using kel_test::object_ptr;
using kel_test::path;

// Runs COMMAND in the scratch folder; the combined output on failure.
inline ::testing::AssertionResult run_ok(const std::string &command) {
  int status = 0;
  const std::string out = kel_test::sh_output(
      "cd '" + kel_test::scratch() + "' && " + command + " 2>&1", &status);
  if (status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << command << "\n" << out;
}

inline std::string output_of(const std::string &command) {
  return kel_test::sh_output("cd '" + kel_test::scratch() + "' && " +
                             command + " 2>&1");
}

// The hexadecimal number after "# 0x" on a disassembly line, or -1.
inline uint64_t comment_address(const std::string &line) {
  const size_t at = line.find("# 0x");
  if (at == std::string::npos) return ~uint64_t{0};
  return std::strtoull(line.c_str() + at + 2, nullptr, 16);
}

// llvm-objdump's "<name@plt>" labels of FILE: name -> address.
inline std::map<std::string, uint64_t> plt_labels(const std::string &file) {
  std::map<std::string, uint64_t> out;
  for (const std::string &line : kel_test::lines(output_of("llvm-objdump -d " + file))) {
    const size_t lt = line.find(" <");
    if (lt == std::string::npos || line.size() < 3 ||
        line.compare(line.size() - 2, 2, ">:") != 0)
      continue;
    const std::string name = line.substr(lt + 2, line.size() - lt - 4);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, "@plt") == 0)
      out[name] = std::strtoull(line.c_str(), nullptr, 16);
  }
  return out;
}

// One instruction of a disassembly: its address, mnemonic words and
// commented target.
struct insn {
  uint64_t address;
  std::string text;
  uint64_t target;
};

// The instructions llvm-objdump shows for SECTION of FILE.
inline std::vector<insn> disassemble(const std::string &file,
                                     const std::string &section) {
  std::vector<insn> out;
  for (const std::string &line :
       kel_test::lines(output_of("llvm-objdump -d --no-show-raw-insn -j " +
                                 section + " " + file))) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || line.empty() || line[0] != ' ') continue;
    insn i;
    i.address = std::strtoull(line.c_str(), nullptr, 16);
    i.text = line.substr(colon + 1);
    i.target = comment_address(line);
    // A direct branch names its target without a comment.
    if (i.target == ~uint64_t{0}) {
      const std::vector<std::string> w = kel_test::words(i.text);
      if (w.size() >= 2 && (w[w.size() - 2] == "jmp" || w[w.size() - 2] == "jmpq") &&
          w.back().rfind("0x", 0) == 0)
        i.target = std::strtoull(w.back().c_str(), nullptr, 16);
      else if (w.size() >= 3 && w[w.size() - 3].find("jmp") != std::string::npos &&
               w[w.size() - 2].rfind("0x", 0) == 0)
        i.target = std::strtoull(w[w.size() - 2].c_str(), nullptr, 16);
    }
    out.push_back(i);
  }
  return out;
}

// A section of an object read by the library: address, size, bytes.
struct section_view {
  bool found = false;
  kel_vma vma = 0;
  uint64_t size = 0;
  std::vector<uint8_t> bytes;
};

inline section_view view(kel *obj, const char *name) {
  section_view v;
  kel_section *s = kel_get_section_by_name(obj, name);
  if (s == nullptr) return v;
  v.found = true;
  v.vma = s->vma;
  v.size = s->size;
  uint8_t *buf = nullptr;
  if ((s->flags & KEL_SEC_HAS_CONTENTS) != 0 && s->size != 0 &&
      kel_malloc_and_get_section(obj, s, &buf)) {
    v.bytes.assign(buf, buf + s->size);
    std::free(buf);
  }
  return v;
}

// The dynamic symbols of OBJ (null-terminated array).
struct dynamic_symbols {
  std::vector<kel_symbol *> syms;
  long count = -1;
  explicit dynamic_symbols(kel *obj) {
    const long bytes = obj->target->get_dynamic_symtab_upper_bound(obj);
    if (bytes <= 0) return;
    syms.resize(static_cast<size_t>(bytes) / sizeof(kel_symbol *) + 1);
    count = obj->target->canonicalize_dynamic_symtab(obj, syms.data());
  }
};

// A link state built by hand: an output of TARGET with the x86-64 link
// hash table, and an input (an empty object of the output's class) that
// holds the linker-made sections.  Output sections are records of their
// own, placed at the addresses the test gives.
struct finish_state {
  object_ptr out;
  object_ptr dynobj;
  kel_link_info info{};
  elf_x86_64_link_hash_table *htab = nullptr;
  std::deque<kel_section> outputs;
  std::vector<std::string> messages;

  static std::vector<std::string> *&sink() {
    static std::vector<std::string> *s = nullptr;
    return s;
  }
  static void einfo(const char *format, ...) {
    if (sink() != nullptr) sink()->push_back(format);
  }
  kel_link_callbacks callbacks{};

  finish_state(const char *target, unsigned int kind, const std::string &name) {
    sink() = &messages;
    const bool x32 = std::strcmp(target, "elf32-x86-64") == 0;
    const std::string empty = name + "-dyn.o";
    kel_test::write_text(name + "-dyn.s", "");
    EXPECT_TRUE(run_ok(std::string("llvm-mc -filetype=obj -triple ") +
                       (x32 ? "x86_64-linux-gnux32" : "x86_64-linux-gnu") +
                       " " + name + "-dyn.s -o " + empty));
    dynobj = kel_test::open_object(path(empty));
    out.reset(kel_openw(path(name + ".out").c_str(), target));
    if (out == nullptr || dynobj == nullptr ||
        !kel_set_format(out.get(), kel_format_object))
      return;
    callbacks.einfo = einfo;
    info.output_kind = kind;
    info.callbacks = &callbacks;
    info.output = out.get();
    info.link_hash = elf_x86_64_link_hash_table_create(out.get());
    htab = elf_x86_64_hash_table(&info);
    if (htab == nullptr) return;
    htab->elf.dynamic_object = dynobj.get();
  }
  ~finish_state() {
    sink() = nullptr;
    dynobj.reset();
  }

  // A linker-made section NAME of SIZE zeroed bytes in the input, whose
  // output section sits at VMA.
  kel_section *section(const char *name, kel_vma vma, uint64_t size,
                       uint64_t output_size = 0) {
    kel_section *s = kel_make_section_anyway_with_flags(
        dynobj.get(), name,
        KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS |
            KEL_SEC_IN_MEMORY | KEL_SEC_LINKER_CREATED);
    if (s == nullptr) return nullptr;
    s->size = size;
    s->contents = static_cast<uint8_t *>(kel_zalloc(dynobj.get(), size + 1));
    outputs.emplace_back();
    kel_section &o = outputs.back();
    o.name = name;
    o.vma = o.lma = vma;
    o.size = output_size != 0 ? output_size : size;
    o.output_section = &o;
    s->output_section = &o;
    s->output_offset = 0;
    return s;
  }

  elf_x86_64_link_hash_entry *entry(const char *name) {
    return x86_64_entry(
        kel_link_hash_lookup(info.link_hash, name, true, true, false));
  }
};

inline std::vector<uint8_t> bytes_of(const kel_section *s) {
  return std::vector<uint8_t>(s->contents, s->contents + s->size);
}

}  // namespace x86_finish_test

#endif  // KEL_TESTS_X86_FINISH_SUPPORT_H
