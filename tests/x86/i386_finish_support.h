// What the i386 finishing and VxWorks tests share: an i386 link state
// built by hand whose linker-made sections sit at the addresses a test
// gives (those of an ld.lld output when it compares with one), the PLT
// sections of an ld.lld output as the library reads them, and a catcher
// of consistency reports.
#ifndef KEL_TESTS_X86_I386_FINISH_SUPPORT_H
#define KEL_TESTS_X86_I386_FINISH_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "kel.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"
#include "kel/elf-link.h"
#include "kel/error.h"
#include "kel/section.h"
#include "kel/targets.h"
#include "tests/common/fixture-dir.h"
#include "tests/common/object.h"
#include "x86/elf-i386-link.h"

namespace i386_finish_test {

using kel_test::object_ptr;
using kel_test::path;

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

// Counts the consistency reports made while it lives.
struct assertion_catcher {
  static int &count() {
    static int n = 0;
    return n;
  }
  static void handler(const char *, const char *, const char *, int) {
    ++count();
  }
  assertion_catcher() {
    count() = 0;
    old_ = kel_set_assert_handler(handler);
  }
  ~assertion_catcher() { kel_set_assert_handler(old_); }
  assertion_catcher(const assertion_catcher &) = delete;
  assertion_catcher &operator=(const assertion_catcher &) = delete;
  kel_assert_handler_type old_;
};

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

// The REL records of BYTES.
inline std::vector<elf_rela> rel_rows(kel *obj, const std::vector<uint8_t> &bytes) {
  std::vector<elf_rela> rows;
  const kel_elf_size_info *si = kel_elf_get_backend_data(obj)->size_info;
  for (uint64_t off = 0; off + 8 <= bytes.size(); off += 8) {
    elf_rela r{};
    si->swap_reloc_in(obj, bytes.data() + off, &r);
    rows.push_back(r);
  }
  return rows;
}

// A link state built by hand: an output of TARGET (a listed name, or a
// record outside the list) with the i386 link hash table, and an empty
// i386 object that holds the linker-made sections.  Output sections are
// records of their own, placed at the addresses the test gives.
struct finish_state {
  object_ptr out;
  object_ptr dynobj;
  kel_link_info info{};
  elf_i386_link_hash_table *htab = nullptr;
  std::deque<kel_section> outputs;
  std::vector<std::string> messages;
  kel_link_callbacks callbacks{};

  static std::vector<std::string> *&sink() {
    static std::vector<std::string> *s = nullptr;
    return s;
  }
  static void einfo(const char *format, ...) {
    if (sink() != nullptr) sink()->push_back(format);
  }

  finish_state(const kel_target *target, unsigned int kind,
               const std::string &name) {
    sink() = &messages;
    const std::string empty = name + "-dyn.o";
    kel_test::write_text(name + "-dyn.s", "");
    EXPECT_TRUE(run_ok("llvm-mc -filetype=obj -triple i386-linux-gnu " + name +
                       "-dyn.s -o " + empty));
    dynobj = kel_test::open_object(path(empty));
    out.reset(kel_openw(path(name + ".out").c_str(), "elf32-i386"));
    if (out == nullptr || dynobj == nullptr) return;
    out->target = target;
    if (!kel_set_format(out.get(), kel_format_object)) return;
    callbacks.einfo = einfo;
    info.output_kind = kind;
    info.callbacks = &callbacks;
    info.output = out.get();
    info.link_hash = elf_i386_link_hash_table_create(out.get());
    htab = elf_i386_hash_table(&info);
    if (htab == nullptr) return;
    htab->elf.dynamic_object = dynobj.get();
  }
  ~finish_state() {
    sink() = nullptr;
    dynobj.reset();
  }

  // A linker-made section NAME of SIZE zeroed bytes in the input, whose
  // output section sits at VMA.
  kel_section *section(const char *name, kel_vma vma, uint64_t size) {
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
    o.size = size;
    o.output_section = &o;
    s->output_section = &o;
    s->output_offset = 0;
    return s;
  }

  elf_i386_link_hash_entry *entry(const char *name) {
    return i386_entry(
        kel_link_hash_lookup(info.link_hash, name, true, true, false));
  }
};

inline std::vector<uint8_t> bytes_of(const kel_section *s) {
  return std::vector<uint8_t>(s->contents, s->contents + s->size);
}

inline uint32_t word_at(const kel_section *s, uint64_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | s->contents[off + i];
  return v;
}

// What llvm-mc makes of BYTES as i386 code: one line per instruction,
// mnemonic and operands.
inline std::vector<std::string> disassemble(const std::vector<uint8_t> &bytes,
                                            const std::string &name) {
  std::string text;
  for (uint8_t b : bytes) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x ", b);
    text += hex;
  }
  kel_test::write_text(name + ".bytes", text + "\n");
  std::vector<std::string> out;
  for (const std::string &line : kel_test::lines(output_of(
           "llvm-mc --disassemble -triple=i386-linux-gnu " + name + ".bytes"))) {
    const std::vector<std::string> w = kel_test::words(line);
    if (w.empty() || w[0][0] == '.') continue;
    std::string joined;
    for (const std::string &x : w) joined += (joined.empty() ? "" : " ") + x;
    out.push_back(joined);
  }
  return out;
}

}  // namespace i386_finish_test

#endif  // KEL_TESTS_X86_I386_FINISH_SUPPORT_H
