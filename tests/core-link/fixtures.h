// Fixtures of the linker tests: objects and archives made by clang,
// llvm-mc and llvm-ar in the scratch folder, kel-link and ld.lld runs, and
// a link context with a recording client.
#ifndef KEL_TESTS_CORE_LINK_FIXTURES_H
#define KEL_TESTS_CORE_LINK_FIXTURES_H

#include <gtest/gtest.h>

#include <cstdarg>
#include <map>
#include <string>
#include <vector>

#include "../common/fixture-dir.h"
#include "kel.h"

namespace link_test {

using kel_test::path;
using kel_test::sh_output;

// The path holds no quotes of its own, so it goes into a shell command as it stands.
inline std::string kel_link() {
  return std::string(KEL_BINARY_DIR) + "/examples/kel-link/kel-link";
}

// Runs COMMAND through the shell; its exit status.
inline int run(const std::string &command, std::string *out = nullptr) {
  int status = 0;
  // The "cd" makes bare file names in COMMAND mean files of the scratch folder, and "&&" keeps
  // COMMAND from running elsewhere if that folder can't be entered. The redirection binds to the
  // last command of a chain: for ar() below that is llvm-ar, not the "rm" before it.
  std::string o = sh_output("cd '" + kel_test::scratch() + "' && " + command +
                                " 2>&1",
                            &status);
  // OUT is filled on failure too, so that callers can print the tool's messages in their
  // assertions.
  if (out != nullptr) *out = o;
  return status;
}

// An ASSERT macro returns from the function it stands in, so this one and the helpers built on it
// must return void. An existing file of that name is overwritten.
inline void write_file(const std::string &name, const std::string &text) {
  FILE *f = fopen(path(name).c_str(), "w");
  ASSERT_NE(f, nullptr);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// A file that can't be opened gives an empty string, the same result as an empty file. Binary mode
// and counted appends keep null bytes, such as the one that starts the 9-byte output of the data
// link order test.
inline std::string read_file(const std::string &name) {
  std::string s;
  FILE *f = fopen(path(name).c_str(), "rb");
  if (f == nullptr) return s;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

// Compiles C source TEXT into NAME.o (with FLAGS after the usual ones).
inline void cc(const std::string &name, const std::string &text,
               const std::string &flags = "") {
  write_file(name + ".c", text);
  std::string out;
  // FLAGS comes after the defaults because clang lets a later option win, so "-O0" there overrides
  // "-O2". Leaving out unwind tables keeps an extra .eh_frame section from appearing in the
  // objects.
  ASSERT_EQ(run("clang -O2 -fno-pic -fno-asynchronous-unwind-tables " + flags +
                    " -c " + name + ".c -o " + name + ".o",
                &out),
            0)
      << out;
}

// Assembles TEXT for TRIPLE into NAME.o.
inline void as(const std::string &name, const std::string &text,
               const std::string &triple = "x86_64") {
  write_file(name + ".s", text);
  std::string out;
  ASSERT_EQ(run("llvm-mc -filetype=obj -triple " + triple + " " + name +
                    ".s -o " + name + ".o",
                &out),
            0)
      << out;
}

inline void ar(const std::string &archive, const std::string &members,
               const std::string &flags = "rcs") {
  std::string out;
  // The old archive is removed first because "r" updates an existing one, which would keep members
  // from an earlier call. MEMBERS is pasted in unquoted, so several names are separated by spaces.
  ASSERT_EQ(run("rm -f " + archive + " && llvm-ar " + flags + " " + archive +
                    " " + members,
                &out),
            0)
      << out;
}

// The script that places sections as kel-link does.
inline const char *link_script() {
  // Sections follow one another from 0x100000 in the order listed. The trailing wildcards also
  // gather names such as .text.foo, and common symbols get their space in .bss.
  return "SECTIONS { . = 0x100000; .text : { *(.text*) } "
         ".rodata : { *(.rodata*) } .data : { *(.data*) } "
         ".bss : { *(.bss*) *(COMMON) } }\n";
}

// ---- A link context driven through the API with a recording client ----

struct call {
  // The callback's name without its "rec_" prefix.
  std::string kind;
  // The symbol name the callback was given, or empty when it has none.
  std::string name;
  // What else is worth checking, in a form that depends on the kind: a file name, a number, or a
  // message.
  std::string detail;
};

// One list serves the whole test program, since the callbacks record here without going through a
// context. Each new link_context empties it, so with two contexts alive their calls mix.
inline std::vector<call> &calls() {
  static std::vector<call> c;
  return c;
}

inline std::string entry_name(kel_link_hash_entry *h) {
  return h != nullptr ? h->root.string : "";
}

inline bool rec_add_archive_member(kel_link_info *, kel *member,
                                   const char *name, kel **) {
  calls().push_back({"add_archive_member", name, member->filename});
  return true;
}
inline void rec_multiple_definition(kel_link_info *, kel_link_hash_entry *h,
                                    kel *, kel_section *, kel_vma value) {
  // The value is recorded in decimal: 0x10 becomes "16".
  calls().push_back({"multiple_definition", entry_name(h),
                     std::to_string(value)});
}
inline void rec_multiple_common(kel_link_info *, kel_link_hash_entry *h, kel *,
                                kel_link_hash_type kind, kel_vma size) {
  // The detail joins the numeric value of the enumerator and the size, so a size of 8 ends in
  // "/8".
  calls().push_back({"multiple_common", entry_name(h),
                     std::to_string(kind) + "/" + std::to_string(size)});
}
inline void rec_add_to_set(kel_link_info *, kel_link_hash_entry *h,
                           kel_reloc_code, kel *, kel_section *, kel_vma) {
  calls().push_back({"add_to_set", entry_name(h), ""});
}
inline void rec_constructor(kel_link_info *, bool ctor, const char *name,
                            kel *, kel_section *, kel_vma) {
  calls().push_back({"constructor", name, ctor ? "I" : "D"});
}
inline void rec_warning(kel_link_info *, const char *text, const char *name,
                        kel *, kel_section *, kel_vma) {
  // A null name is recorded as empty, because a std::string can't be built from a null pointer.
  calls().push_back({"warning", name != nullptr ? name : "", text});
}
inline void rec_undefined_symbol(kel_link_info *, const char *name, kel *,
                                 kel_section *, kel_vma, bool) {
  calls().push_back({"undefined_symbol", name, ""});
}
inline void rec_reloc_overflow(kel_link_info *, kel_link_hash_entry *,
                               const char *name, const char *, kel_vma, kel *,
                               kel_section *, kel_vma) {
  calls().push_back({"reloc_overflow", name != nullptr ? name : "", ""});
}
inline void rec_reloc_dangerous(kel_link_info *, const char *m, kel *,
                                kel_section *, kel_vma) {
  calls().push_back({"reloc_dangerous", "", m});
}
inline void rec_unattached_reloc(kel_link_info *, const char *name, kel *,
                                 kel_section *, kel_vma) {
  calls().push_back({"unattached_reloc", name, ""});
}
inline bool rec_notice(kel_link_info *, kel_link_hash_entry *h,
                       kel_link_hash_entry *, kel *, kel_section *, kel_vma,
                       uint32_t) {
  calls().push_back({"notice", entry_name(h), ""});
  return true;
}
inline void rec_einfo(const char *format, ...) {
  // The format is stored unexpanded and its arguments are never read, so tests compare against the
  // raw format string.
  calls().push_back({"einfo", "", format});
}
inline void rec_spare() {}
inline void rec_note(const char *, ...) {}
// Hands its last argument back unchanged and, like the two callbacks above, leaves no record.
inline bool rec_segment(kel_link_info *, kel *, kel_section *, kel_section *,
                        bool n) {
  return n;
}

inline const kel_link_callbacks *recording_callbacks() {
  // The initializers are positional, so their order must match the members of kel_link_callbacks.
  // Static storage keeps the returned pointer valid for every context.
  static const kel_link_callbacks c = {
      rec_add_archive_member, rec_multiple_definition, rec_multiple_common,
      rec_add_to_set,         rec_constructor,         rec_warning,
      rec_undefined_symbol,   rec_reloc_overflow,      rec_reloc_dangerous,
      rec_unattached_reloc,   rec_notice,              rec_einfo,
      rec_spare,              rec_note,                rec_segment};
  return &c;
}

// An output (by default binary, with a generic link hash table), and the
// inputs it opens.  An x86-64 ELF output is a relocatable object without a
// link hash table, for the steps that write into an ELF file.
struct link_context {
  // A test that closes the output itself must set this to null, as the data link order test does,
  // or the destructor closes it again.
  kel *out = nullptr;
  kel_link_info info{};
  // Objects opened through open(), which the destructor closes; a test must not close them itself.
  std::vector<kel *> opened;

  explicit link_context(const char *target = "binary",
                        const char *file = "ctx.out") {
    calls().clear();
    out = kel_openw(path(file).c_str(), target);
    // A constructor can't use the ASSERT macros, which return a value expression, so a failure is
    // recorded and the setup stops by hand.
    EXPECT_NE(out, nullptr);
    if (out == nullptr) return;
    EXPECT_TRUE(kel_set_format(out, kel_format_object));
    info.output = out;
    info.callbacks = recording_callbacks();
    // The tail of the empty input list is the address of this object's own head pointer, so a
    // copied context would still point into the original.
    info.inputs_tail = &info.inputs;
    // This path returns with info.link_hash still null, so lookup() and add() are not for an ELF
    // output.
    if (out->target->flavour == kel_flavour_elf) {
      EXPECT_TRUE(out->target->set_arch_mach(out, kel_arch_i386, kel_mach_x86_64));
      out->flags |= KEL_FLAG_SYMBOLS;
      return;
    }
    info.link_hash = out->target->link_hash_table_create(out);
    EXPECT_NE(info.link_hash, nullptr);
  }
  ~link_context() {
    // Close frees the link table; no contents were ever written.
    if (out != nullptr) {
      // The table goes before the output, which destroy() takes as its argument. An ELF output
      // made here has no table, hence the check.
      if (out->link.hash != nullptr) out->link.hash->destroy(out);
      kel_close_all_done(out);
    }
    for (auto it = opened.rbegin(); it != opened.rend(); ++it) kel_close(*it);
  }
  kel *open(const std::string &name, kel_format format = kel_format_object) {
    kel *obj = kel_openr(path(name).c_str(), nullptr);
    EXPECT_NE(obj, nullptr) << name;
    if (obj == nullptr) return nullptr;
    // Stored before the format check, so an object that fails the check is still closed. It is
    // also still returned; null means only that the file didn't open.
    opened.push_back(obj);
    EXPECT_TRUE(kel_check_format(obj, format)) << name;
    return obj;
  }
  kel_link_hash_entry *lookup(const char *name) {
    // The first false keeps a missing name from being added. The last returns the entry itself:
    // once a warning is added to "def", that is the warning entry, and the traversal test passes
    // true to reach the definition.
    return kel_link_hash_lookup(info.link_hash, name, false, false, false);
  }
  // Adds one symbol of OBJ.
  bool add(kel *obj, const char *name, uint32_t flags, kel_section *sec,
           kel_vma value, const char *string = nullptr) {
    // Starts null and is dropped afterwards; tests fetch the entry by name instead.
    kel_link_hash_entry *h = nullptr;
    return _kel_generic_link_add_one_symbol(&info, obj, name, flags, sec, value,
                                            string, true, false, &h);
  }
  // Kinds in the order the callbacks ran, copied from the shared list, so later calls don't change
  // the result.
  std::vector<std::string> kinds() const {
    std::vector<std::string> k;
    for (const call &c : calls()) k.push_back(c.kind);
    return k;
  }
};

}  // namespace link_test

#endif
