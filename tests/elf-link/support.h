// What the ELF linker's tests share: an output object with an ELF link
// hash table, a link description with a recording client, and fixtures
// made by llvm-mc, clang and ld.lld in the scratch folder.
#ifndef KEL_TESTS_ELF_LINK_SUPPORT_H
#define KEL_TESTS_ELF_LINK_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "../common/fixture-dir.h"
#include "../common/object.h"
#include "elf-link/elf-link.h"
#include "kel.h"
#include "kel/elf-link.h"

namespace elf_link_test {

using kel_test::object_ptr;
using kel_test::path;

// Messages the client received through einfo.
inline std::vector<std::string> &client_messages() {
  static std::vector<std::string> messages;
  return messages;
}

inline void record_einfo(const char *format, ...) {
  client_messages().push_back(format);
}

inline void record_warning(kel_link_info *, const char *warning,
                           const char *, kel *, kel_section *, kel_vma) {
  client_messages().push_back(warning);
}
inline void ignore_multiple_definition(kel_link_info *, kel_link_hash_entry *,
                                       kel *, kel_section *, kel_vma) {}
inline void ignore_multiple_common(kel_link_info *, kel_link_hash_entry *,
                                   kel *, kel_link_hash_type, kel_vma) {}

inline constexpr kel_link_callbacks recording_callbacks = [] {
  kel_link_callbacks c{};
  c.einfo = record_einfo;
  c.note_message = record_einfo;
  c.warning = record_warning;
  c.multiple_definition = ignore_multiple_definition;
  c.multiple_common = ignore_multiple_common;
  return c;
}();

// Runs COMMAND in the scratch folder; the combined output on failure.
inline void run_ok(const std::string &command) {
  int status = 0;
  const std::string out = kel_test::sh_output(
      "cd '" + kel_test::scratch() + "' && " + command + " 2>&1", &status);
  ASSERT_EQ(status, 0) << command << "\n" << out;
}

inline std::string run_output(const std::string &command) {
  return kel_test::sh_output("cd '" + kel_test::scratch() + "' && " + command +
                             " 2>&1");
}

// Assembles TEXT into NAME (x86-64 unless TRIPLE says otherwise).
inline void assemble(const std::string &name, const std::string &text,
                     const std::string &triple = "x86_64-linux-gnu") {
  ASSERT_FALSE(kel_test::write_text(name + ".s", text).empty());
  run_ok("llvm-mc -filetype=obj -triple " + triple + " " + name + ".s -o " +
         name);
}

// A link in progress: an output of TARGET with an ELF link hash table.
struct elf_link {
  object_ptr out;
  kel_link_info info{};
  kel_elf_link_hash_table *htab = nullptr;
  std::vector<object_ptr> inputs;

  explicit elf_link(const char *target = "elf64-x86-64",
                    unsigned int kind = KEL_LINK_OUTPUT_PDE,
                    const std::string &name = "link.out") {
    client_messages().clear();
    out.reset(kel_openw(path(name).c_str(), target));
    if (out == nullptr || !kel_set_format(out.get(), kel_format_object))
      return;
    info.output_kind = kind;
    info.callbacks = &recording_callbacks;
    info.output = out.get();
    info.inputs_tail = &info.inputs;
    info.link_hash = _kel_elf_link_hash_table_create(out.get());
    htab = kel_elf_hash_table(&info);
  }

  // Opens an input and chains it into the link's inputs.
  kel *add_input(const std::string &file, uint32_t flags = 0) {
    object_ptr obj = kel_test::open_object(path(file), nullptr,
                                           kel_format_object, flags);
    if (obj == nullptr) return nullptr;
    kel *raw = obj.get();
    *info.inputs_tail = raw;
    info.inputs_tail = &raw->link.next_input;
    inputs.push_back(std::move(obj));
    return raw;
  }

  // Gives OBJ a copy of its target whose back end makes the PLT, GOT and
  // copy-relocation sections, as the back ends' hook does.
  void with_dynamic_hook(kel *obj) {
    hooked_target = *obj->target;
    hooked_backend = *kel_elf_get_backend_data(obj);
    hooked_backend.create_dynamic_sections = _kel_elf_create_dynamic_sections;
    // The back end's own sizing works on its own table only.
    hooked_backend.always_size_sections = nullptr;
    hooked_backend.size_dynamic_sections = nullptr;
    hooked_target.backend_data = &hooked_backend;
    obj->target = &hooked_target;
  }
  kel_target hooked_target{};
  kel_elf_backend_data hooked_backend{};

  kel_elf_link_hash_entry *lookup(const char *name, bool create = false) {
    return kel_elf_link::elf_entry(
        kel_link_hash_lookup(info.link_hash, name, create, true, false));
  }

  ~elf_link() {
    // The inputs go before the output, which owns the table.
    while (!inputs.empty()) inputs.pop_back();
  }
};

}  // namespace elf_link_test

#endif  // KEL_TESTS_ELF_LINK_SUPPORT_H
