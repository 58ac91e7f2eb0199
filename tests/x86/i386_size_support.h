// What the i386 sizing and GOT32X tests share: a link on the i386 table
// whose inputs are added by the ELF linker, with the marks and counts the
// relocation scan would leave set by the tests themselves, and llvm-mc
// assembling and disassembling for i386.
#ifndef KEL_TESTS_X86_I386_SIZE_SUPPORT_H
#define KEL_TESTS_X86_I386_SIZE_SUPPORT_H

#include <cstdio>
#include <string>
#include <vector>

#include "link_support.h"
#include "kel/targets.h"
#include "x86/elf-i386-link.h"

namespace i386_size_test {

using x86_link_test::callbacks;
using x86_link_test::run_ok;
using x86_link_test::run_output;

inline void assemble(const std::string &name, const std::string &text) {
  ASSERT_FALSE(kel_test::write_text(name + ".s", text).empty());
  run_ok("llvm-mc -filetype=obj -triple=i386-linux-gnu " + name + ".s -o " +
         name);
}

inline std::string hex(const uint8_t *p, size_t n) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(buf, sizeof buf, i == 0 ? "%02x" : " %02x", p[i]);
    out += buf;
  }
  return out;
}

// llvm-mc's reading of BYTES as i386 code, one instruction a line, blanks
// collapsed, lines joined by "; ".
inline std::string disassemble(const uint8_t *p, size_t n) {
  std::string input;
  char buf[8];
  for (size_t i = 0; i < n; ++i) {
    snprintf(buf, sizeof buf, "0x%02x ", p[i]);
    input += buf;
  }
  kel_test::write_text("i386-bytes.txt", input + "\n");
  const std::string out =
      run_output("llvm-mc --disassemble -triple=i386-linux-gnu i386-bytes.txt");
  std::string text;
  for (const std::string &line : kel_test::lines(out)) {
    std::vector<std::string> w = kel_test::words(line);
    if (w.empty() || w[0] == ".text") continue;
    std::string one;
    for (const std::string &x : w) one += (one.empty() ? "" : " ") + x;
    text += (text.empty() ? "" : "; ") + one;
  }
  return text;
}

// A link on the i386 table, its output of the vector AS (default
// "elf32-i386").
struct i386_link {
  kel_test::object_ptr out;
  kel_link_info info{};
  elf_i386_link_hash_table *htab = nullptr;
  std::vector<kel_test::object_ptr> inputs;

  explicit i386_link(unsigned int kind = KEL_LINK_OUTPUT_PDE,
                     const kel_target *as = nullptr,
                     const std::string &name = "i386link.out") {
    x86_link_test::einfo_messages().clear();
    out.reset(kel_openw(kel_test::path(name).c_str(), "elf32-i386"));
    if (out == nullptr || !kel_set_format(out.get(), kel_format_object)) return;
    // The variants' vectors are records no name selects.
    if (as != nullptr) out->target = as;
    info.output_kind = kind;
    info.callbacks = &callbacks;
    info.output = out.get();
    info.inputs_tail = &info.inputs;
    info.call_nop_byte = 0x67;
    info.check_relocs_later = 1;
    info.link_hash = elf_i386_link_hash_table_create(out.get());
    htab = elf_i386_hash_table(&info);
  }

  // Opens FILE, chains it into the inputs and adds its symbols; every
  // input section is its own output section.
  kel *add(const std::string &file) {
    kel_test::object_ptr obj = kel_test::open_object(
        kel_test::path(file), nullptr, kel_format_object, 0);
    if (obj == nullptr) return nullptr;
    kel *raw = obj.get();
    *info.inputs_tail = raw;
    info.inputs_tail = &raw->link.next_input;
    inputs.push_back(std::move(obj));
    // Added as for a position-dependent link, which makes no dynamic
    // sections for a regular input: these tests build what they need.
    const unsigned int kind = info.output_kind;
    info.output_kind = KEL_LINK_OUTPUT_PDE;
    const bool ok = kel_elf_link_add_symbols(raw, &info);
    info.output_kind = kind;
    if (!ok) {
      ADD_FAILURE() << "adding " << file << ": " << kel_errmsg(kel_get_error());
      return nullptr;
    }
    for (kel_section *s = raw->first_section; s != nullptr; s = s->next)
      if (s->output_section == nullptr) s->output_section = s;
    return raw;
  }

  elf_i386_link_hash_entry *entry(const char *name, bool create = false) {
    return i386_entry(kel_elf_link::follow_links(kel_elf_link::elf_entry(
        kel_link_hash_lookup(info.link_hash, name, create, false, false))));
  }

  ~i386_link() {
    while (!inputs.empty()) inputs.pop_back();
  }
};

}  // namespace i386_size_test

#endif  // KEL_TESTS_X86_I386_SIZE_SUPPORT_H
