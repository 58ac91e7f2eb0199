// What the x86-64 linker tests share: a link on the x86-64 table whose
// inputs are added by the ELF linker and scanned by the back end, the
// sizing step, and reports formatted as the default handler prints them.
#ifndef KEL_TESTS_X86_LINK_SUPPORT_H
#define KEL_TESTS_X86_LINK_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../common/fixture-dir.h"
#include "../common/object.h"
#include "elf-link/elf-link.h"
#include "kel.h"
#include "kel/elf-link.h"
#include "x86/elf-x86-64-link.h"

namespace x86_link_test {

using kel_test::object_ptr;
using kel_test::path;

inline std::vector<std::string> &einfo_messages() {
  static std::vector<std::string> m;
  return m;
}
inline void record_einfo(const char *format, ...) {
  einfo_messages().push_back(format);
}
inline void ignore_multiple_definition(kel_link_info *, kel_link_hash_entry *,
                                       kel *, kel_section *, kel_vma) {}
inline void ignore_multiple_common(kel_link_info *, kel_link_hash_entry *,
                                   kel *, kel_link_hash_type, kel_vma) {}
inline void ignore_warning(kel_link_info *, const char *, const char *, kel *,
                           kel_section *, kel_vma) {}

inline constexpr kel_link_callbacks callbacks = [] {
  kel_link_callbacks c{};
  c.einfo = record_einfo;
  c.note_message = record_einfo;
  c.warning = ignore_warning;
  c.multiple_definition = ignore_multiple_definition;
  c.multiple_common = ignore_multiple_common;
  return c;
}();

// While it lives, every report is kept as the default handler would
// print it ("%B" as the object's file name), without the program name.
struct formatted_reports {
  static std::vector<std::string> &lines() {
    static std::vector<std::string> v;
    return v;
  }
  static void handler(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string out;
    for (const char *p = fmt; *p != '\0'; ++p) {
      if (*p != '%') {
        out += *p;
        continue;
      }
      ++p;
      while (*p == 'l') ++p;
      char buf[64];
      switch (*p) {
        case 'B': {
          const kel *obj = va_arg(ap, const kel *);
          out += obj != nullptr ? obj->filename : "(null)";
          break;
        }
        case 'A': {
          const kel_section *s = va_arg(ap, const kel_section *);
          out += s != nullptr ? s->name : "(null)";
          break;
        }
        case 's': out += va_arg(ap, const char *); break;
        case 'd':
          snprintf(buf, sizeof buf, "%d", va_arg(ap, int));
          out += buf;
          break;
        case 'x':
          snprintf(buf, sizeof buf, "%lx", va_arg(ap, unsigned long));
          out += buf;
          break;
        case '%': out += '%'; break;
        default: out += '?'; break;
      }
    }
    va_end(ap);
    lines().push_back(out);
  }
  formatted_reports() {
    lines().clear();
    old_ = kel_set_error_handler(handler);
  }
  ~formatted_reports() { kel_set_error_handler(old_); }
  formatted_reports(const formatted_reports &) = delete;
  formatted_reports &operator=(const formatted_reports &) = delete;
  kel_error_handler_type old_;
};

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

inline const char *triple_of(bool x32) {
  return x32 ? "x86_64-linux-gnux32" : "x86_64-linux-gnu";
}

// Assembles TEXT into NAME.
inline void assemble(const std::string &name, const std::string &text,
                     bool x32 = false) {
  ASSERT_FALSE(kel_test::write_text(name + ".s", text).empty());
  run_ok(std::string("llvm-mc -filetype=obj -triple ") + triple_of(x32) + " " +
         name + ".s -o " + name);
}

// A link on the x86-64 table.
struct x86_link {
  object_ptr out;
  kel_link_info info{};
  elf_x86_64_link_hash_table *htab = nullptr;
  std::vector<object_ptr> inputs;

  explicit x86_link(unsigned int kind = KEL_LINK_OUTPUT_PDE, bool x32 = false,
                    const std::string &name = "x86link.out") {
    einfo_messages().clear();
    out.reset(kel_openw(path(name).c_str(),
                        x32 ? "elf32-x86-64" : "elf64-x86-64"));
    if (out == nullptr || !kel_set_format(out.get(), kel_format_object)) return;
    info.output_kind = kind;
    info.callbacks = &callbacks;
    info.output = out.get();
    info.inputs_tail = &info.inputs;
    info.call_nop_byte = 0x67;
    info.link_hash = elf_x86_64_link_hash_table_create(out.get());
    htab = elf_x86_64_hash_table(&info);
  }

  // Opens FILE, chains it into the inputs and adds its symbols.
  kel *add(const std::string &file, bool *added = nullptr) {
    object_ptr obj = kel_test::open_object(path(file), nullptr,
                                           kel_format_object, 0);
    if (obj == nullptr) return nullptr;
    kel *raw = obj.get();
    *info.inputs_tail = raw;
    info.inputs_tail = &raw->link.next_input;
    inputs.push_back(std::move(obj));
    const bool ok = kel_elf_link_add_symbols(raw, &info);
    if (added != nullptr) *added = ok;
    return raw;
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
        elf_rela *relocs =
            _kel_elf_link_read_relocs(in, s, nullptr, nullptr, false);
        if (relocs == nullptr) return false;
        const bool ok = elf_x86_64_check_relocs(in, &info, s, relocs);
        free(relocs);
        if (!ok) return false;
      }
    }
    return true;
  }

  bool size() {
    kel_section *interp = nullptr;
    return kel_elf_size_dynamic_sections(out.get(), nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, &info,
                                         &interp);
  }

  elf_x86_64_link_hash_entry *entry(const char *name) {
    return x86_64_entry(kel_elf_link::follow_links(kel_elf_link::elf_entry(
        kel_link_hash_lookup(info.link_hash, name, false, false, false))));
  }

  // The size of a linker-made section, 0 when there is none.
  uint64_t made_size(const char *name) {
    kel *dynobj = htab->elf.dynamic_object;
    if (dynobj == nullptr) return 0;
    kel_section *s = kel_get_linker_section(dynobj, name);
    return s != nullptr && (s->flags & KEL_SEC_EXCLUDE) == 0 ? s->size : 0;
  }

  // The dynamic relocations outside ".rela.plt": what ld.lld puts in
  // ".rela.dyn".
  uint64_t dynamic_reloc_size() {
    kel *dynobj = htab->elf.dynamic_object;
    uint64_t n = 0;
    for (kel_section *s = dynobj != nullptr ? dynobj->first_section : nullptr;
         s != nullptr; s = s->next)
      if ((s->flags & KEL_SEC_LINKER_CREATED) != 0 &&
          std::string(s->name).rfind(".rela", 0) == 0 &&
          std::string(s->name) != ".rela.plt" &&
          (s->flags & KEL_SEC_EXCLUDE) == 0)
        n += s->size;
    return n;
  }

  ~x86_link() {
    while (!inputs.empty()) inputs.pop_back();
  }
};

inline kel_section *section_named(kel *obj, const char *name) {
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
    if (std::string(s->name) == name) return s;
  return nullptr;
}

// The size of section NAME in FILE as llvm-readelf lists it, or 0.
inline uint64_t readelf_size(const std::string &file, const std::string &name) {
  const std::string out = run_output("llvm-readelf -S --wide " + file);
  for (const std::string &line : kel_test::lines(out)) {
    std::vector<std::string> w = kel_test::words(line);
    // [Nr] Name Type Address Off Size ...; "[ N]" splits in two words.
    for (size_t i = 0; i + 4 < w.size(); ++i)
      if (w[i] == name) return std::stoull(w[i + 4], nullptr, 16);
  }
  return 0;
}

}  // namespace x86_link_test

#endif  // KEL_TESTS_X86_LINK_SUPPORT_H
