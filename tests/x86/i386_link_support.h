// What the i386 linker tests share: a link on the i386 table of one of the
// six i386 targets, whose inputs (made by llvm-mc or clang -m32) are added
// by the ELF linker and scanned by the back end, and the fixture commands
// for i386 objects.  Reports and scratch-folder commands are those of the
// x86-64 tests.
#ifndef KEL_TESTS_X86_I386_LINK_SUPPORT_H
#define KEL_TESTS_X86_I386_LINK_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "link_support.h"
#include "x86/elf-i386-link.h"

namespace i386_link_test {

using kel_test::object_ptr;
using kel_test::path;
using x86_link_test::formatted_reports;
using x86_link_test::run_ok;
using x86_link_test::run_output;
using x86_link_test::section_named;

inline std::vector<std::string> &einfo_messages() {
  return x86_link_test::einfo_messages();
}

// Assembles TEXT into NAME for TRIPLE (i386 Linux by default).
inline void assemble(const std::string &name, const std::string &text,
                     const char *triple = "i386-linux-gnu") {
  ASSERT_FALSE(kel_test::write_text(name + ".s", text).empty());
  run_ok(std::string("llvm-mc -filetype=obj -triple ") + triple + " " + name +
         ".s -o " + name);
}

// Compiles the C source TEXT into the object NAME with clang -m32 and
// FLAGS.
inline void compile(const std::string &name, const std::string &text,
                    const std::string &flags = "") {
  ASSERT_FALSE(kel_test::write_text(name + ".c", text).empty());
  run_ok("clang -m32 -c " + flags + " " + name + ".c -o " + name);
}

// A link on the i386 table of the target named TARGET.
struct i386_link {
  object_ptr out;
  kel_link_info info{};
  elf_i386_link_hash_table *htab = nullptr;
  std::vector<object_ptr> inputs;

  explicit i386_link(unsigned int kind = KEL_LINK_OUTPUT_PDE,
                     const char *target = "elf32-i386",
                     const std::string &name = "i386link.out") {
    einfo_messages().clear();
    out.reset(kel_openw(path(name).c_str(), target));
    if (out == nullptr || !kel_set_format(out.get(), kel_format_object)) return;
    info.output_kind = kind;
    info.callbacks = &x86_link_test::callbacks;
    info.output = out.get();
    info.inputs_tail = &info.inputs;
    info.call_nop_byte = 0x67;
    // The inputs are scanned by scan() below, once each.
    info.check_relocs_later = 1;
    info.link_hash = elf_i386_link_hash_table_create(out.get());
    htab = elf_i386_hash_table(&info);
  }

  // Opens FILE (as TARGET when given), chains it into the inputs and adds
  // its symbols.
  kel *add(const std::string &file, bool *added = nullptr,
           const char *target = nullptr) {
    object_ptr obj =
        kel_test::open_object(path(file), target, kel_format_object, 0);
    if (obj == nullptr) return nullptr;
    kel *raw = obj.get();
    *info.inputs_tail = raw;
    info.inputs_tail = &raw->link.next_input;
    inputs.push_back(std::move(obj));
    const bool ok = kel_elf_link_add_symbols(raw, &info);
    if (added != nullptr) *added = ok;
    return raw;
  }

  // Scans the allocated section SEC of IN with the i386 scan.
  bool scan_section(kel *in, kel_section *s) {
    elf_rela *relocs = _kel_elf_link_read_relocs(in, s, nullptr, nullptr, false);
    if (relocs == nullptr) return false;
    const bool ok = elf_i386_check_relocs(in, &info, s, relocs);
    free(relocs);
    return ok;
  }

  // Scans every allocated section of every regular input; false at the
  // first refused section.
  bool scan() {
    for (kel *in = info.inputs; in != nullptr; in = in->link.next_input) {
      if ((in->flags & KEL_FLAG_DYNAMIC) != 0) continue;
      for (kel_section *s = in->first_section; s != nullptr; s = s->next) {
        // Each input section is its own output section here, so the
        // read-only tests see the input's flags.
        if (s->output_section == nullptr) s->output_section = s;
        if (s->reloc_count == 0 || (s->flags & KEL_SEC_ALLOC) == 0) continue;
        if (!scan_section(in, s)) return false;
      }
    }
    return true;
  }

  elf_i386_link_hash_entry *entry(const char *name) {
    return i386_entry(kel_elf_link::follow_links(kel_elf_link::elf_entry(
        kel_link_hash_lookup(info.link_hash, name, false, false, false))));
  }

  // A linker-made section of the dynamic object, null when there is none.
  kel_section *made(const char *name) {
    kel *dynobj = htab != nullptr ? htab->elf.dynamic_object : nullptr;
    return dynobj != nullptr ? kel_get_linker_section(dynobj, name) : nullptr;
  }

  ~i386_link() {
    while (!inputs.empty()) inputs.pop_back();
  }
};

// The dynamic-relocation counts booked for section SEC_NAME in LIST.
struct dyn_count {
  uint64_t count = 0;
  uint64_t pc_count = 0;
  int nodes = 0;
};
inline dyn_count dyn_relocs_for(const kel_elf_dyn_relocs *list,
                                const char *sec_name) {
  dyn_count c;
  for (const kel_elf_dyn_relocs *p = list; p != nullptr; p = p->next)
    if (std::string(p->sec->name) == sec_name) {
      c.count += p->count;
      c.pc_count += p->pc_count;
      ++c.nodes;
    }
  return c;
}

}  // namespace i386_link_test

#endif  // KEL_TESTS_X86_I386_LINK_SUPPORT_H
