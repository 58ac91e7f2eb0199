// The x86-64 and x32 section relocator and its TLS transitions, run on
// llvm-mc objects in a link state built by hand: the rewritten access
// sequences as llvm-objdump decodes them and as ld.lld writes them, the
// TLS GOT entries and dynamic relocations, and the messages of malformed
// and refused inputs.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../common/fixture-dir.h"
#include "../common/object.h"
#include "../common/param-name.h"
#include "elf-link/elf-link.h"
#include "kel.h"
#include "kel/elf-common.h"
#include "kel/elf-link.h"
#include "kel/section.h"
#include "kel/targets.h"
#include "x86/elf-x86-64-link.h"
#include "x86/elf-x86-backend.h"

namespace {

using kel_test::object_ptr;
using kel_test::path;

// ---- Reports, formatted ----

std::vector<std::string> &messages() {
  // The list is shared by the whole program and grows with each report. The link_state constructor
  // empties it, so a test reads its messages before it builds another link.
  static std::vector<std::string> m;
  return m;
}

// Formats a report as the default handler would, the "%B" and "%A"
// arguments (which come first) printed as names.
void format_report(const char *fmt, va_list ap) {
  // Works in three passes: count the "%A" and "%B" directives, take their pointers off the
  // argument list, then build a new format with the names spliced in. What is left in ap
  // afterwards matches the directives that remain, so vsnprintf can finish the job.
  std::string rewritten;
  std::vector<std::string> names;
  // Counting first gives names its final size, so the next pass can fill the slots by index.
  for (const char *p = fmt; *p != '\0'; ++p) {
    if (p[0] == '%' && (p[1] == 'A' || p[1] == 'B')) names.emplace_back();
  }
  size_t next = 0;
  // The pointers are read in the order their directives appear, with nothing else consumed between
  // them. This relies on callers passing them ahead of the numbers and strings, wherever "%A" and
  // "%B" stand in the text.
  for (const char *p = fmt; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 'B') {
      const kel *obj = va_arg(ap, const kel *);
      // A null object or section prints as "(null)" instead of being dereferenced.
      names[next++] = obj != nullptr ? obj->filename : "(null)";
    } else if (p[0] == '%' && p[1] == 'A') {
      const kel_section *sec = va_arg(ap, const kel_section *);
      names[next++] = sec != nullptr ? sec->name : "(null)";
    }
  }
  next = 0;
  for (const char *p = fmt; *p != '\0'; ++p) {
    if (p[0] == '%' && (p[1] == 'A' || p[1] == 'B')) {
      std::string base = names[next++];
      // Only the part after the last slash is kept, so expected messages can say "index.o"
      // whatever directory the scratch files are in.
      const size_t slash = base.rfind('/');
      if (slash != std::string::npos) base = base.substr(slash + 1);
      for (char c : base) {
        rewritten += c;
        // The result is used as a format again, so a percent sign inside a name is doubled and
        // comes out of vsnprintf as a single one.
        if (c == '%') rewritten += '%';
      }
      // Steps over the directive's letter; the loop's own increment steps over the percent sign.
      ++p;
    } else {
      rewritten += *p;
    }
  }
  // A report longer than 1023 characters is cut here, and a comparison with its full text would
  // then fail.
  char buf[1024];
  // By now ap stands just past the object and section pointers, at the first argument of the
  // ordinary directives.
  vsnprintf(buf, sizeof buf, rewritten.c_str(), ap);
  messages().push_back(buf);
}

// The variadic front of format_report, in the shape kel_set_error_handler takes. The va_list is
// started and ended here, and format_report uses it up, so it can't be read again after the call.
void report_handler(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  format_report(fmt, ap);
  va_end(ap);
}

// Text sent through the einfo callback is dropped. The tests compare what goes through the error
// handler, collected by messages().
void ignore_einfo(const char *, ...) {}
std::vector<std::string> &undefined_names() {
  static std::vector<std::string> n;
  return n;
}
void record_undefined(kel_link_info *, const char *name, kel *, kel_section *,
                      kel_vma, bool) {
  undefined_names().push_back(name);
}

std::vector<std::string> &overflows() {
  static std::vector<std::string> n;
  return n;
}
// Keeps one string per overflow: symbol, relocation name and decimal address. The 32-bit reference
// to .Lfar in the local symbol test becomes ".far R_X86_64_32 16". Returning normally lets the
// link go on, which that test relies on.
void record_overflow(kel_link_info *, kel_link_hash_entry *, const char *name,
                     const char *reloc_name, kel_vma, kel *, kel_section *,
                     kel_vma address) {
  overflows().push_back(std::string(name) + " " + reloc_name + " " +
                        std::to_string(address));
}

// Built at compile time from a zeroed structure, so callbacks not assigned here are null. A test
// that leads the relocator to another callback has to add it here first.
constexpr kel_link_callbacks callbacks = [] {
  kel_link_callbacks c{};
  c.einfo = ignore_einfo;
  c.undefined_symbol = record_undefined;
  c.reloc_overflow = record_overflow;
  return c;
}();

// ---- Fixtures ----

void run_ok(const std::string &command) {
  // The ASSERT inside returns from this helper alone, not from the test that called it. After a
  // failed command the test runs on and normally stops at its check of ready().
  int status = 0;
  // Commands run inside the scratch directory, so they can use bare file names, and standard error
  // is merged into the output to show up in the failure text.
  const std::string out = kel_test::sh_output(
      "cd '" + kel_test::scratch() + "' && " + command + " 2>&1", &status);
  ASSERT_EQ(status, 0) << command << "\n" << out;
}

const char *triple_of(bool x32) {
  return x32 ? "x86_64-linux-gnux32" : "x86_64-linux-gnu";
}

// The program around each access sequence: two TLS variables, x global
// and y local, and the lookup routine.
std::string program(const std::string &sequence, bool x_external) {
  // The sequence starts at offset 0 of .text, which the tests rely on when they name field
  // offsets. Two one-byte returns follow it, that of _start and that of __tls_get_addr.
  std::string s = "  .text\n  .globl _start\n_start:\n" + sequence +
                  "  ret\n  .globl __tls_get_addr\n  .type "
                  "__tls_get_addr,@function\n__tls_get_addr: ret\n";
  s += "  .section .tbss,\"awT\",@nobits\n";
  // When x is defined it comes first, which puts x at 0 and y at 8 of the TLS block. When it is
  // external, y moves to 0 and x is left as an undefined TLS symbol.
  if (!x_external) s += "  .globl x\n  .type x,@object\nx: .zero 8\n";
  s += "  .type y,@object\ny: .zero 8\n";
  if (x_external) s += "  .globl x\n  .type x,@tls_object\n";
  return s;
}

// The name is that of the object, extension included, so "index.o" is assembled from "index.o.s".
// Errors are recorded as test failures but don't stop the caller.
void assemble(const std::string &name, const std::string &text, bool x32) {
  ASSERT_FALSE(kel_test::write_text(name + ".s", text).empty());
  run_ok(std::string("llvm-mc -filetype=obj -triple ") + triple_of(x32) + " " +
         name + ".s -o " + name);
}

// Expected displacements are worked out from these addresses, so moving one changes the numbers in
// the tables. For example, the GOT word at 0x203008 seen from an instruction ending at 0x201010 is
// 0x1ff8, or 8184, bytes away.
constexpr kel_vma text_vma = 0x201000;
constexpr kel_vma tls_vma = 0x202000;
constexpr kel_vma got_vma = 0x203000;

// A link of one llvm-mc object into an executable or shared library,
// laid out by hand: .text at text_vma, the 16-byte TLS block (x at 0, y at
// 8) at tls_vma, and, when asked, ".got" and ".rela.got" at got_vma.
struct link_state {
  // The output owns the sections made by output_section() and made(). The input's sections point
  // at them through output_section, so the output has to outlive the input.
  object_ptr out;
  object_ptr in;
  kel_link_info info{};
  elf_x86_64_link_hash_table *htab = nullptr;
  // The input section being relocated. Despite the name it is whichever section the constructor
  // was asked for, such as ".data" or ".debug_info".
  kel_section *text = nullptr;
  // A private copy of the section's bytes, rewritten in place by relocate(). The object file on
  // disk keeps the original bytes.
  std::vector<uint8_t> contents;
  // The decoded relocations, also a private copy. Tests patch offsets, types and symbol indexes
  // here before relocating, and read back entries the relocator has emptied.
  std::vector<elf_rela> relocs;
  // Holds the object's whole symbol table, globals included, not just the locals. It is released
  // with free() in the destructor.
  elf_sym *local_syms = nullptr;
  // Runs parallel to local_syms, one entry per symbol, null where the symbol is undefined.
  std::vector<kel_section *> local_sections;
  // The object's file name within the scratch directory, which disassembly() needs to read the
  // file again.
  std::string object;

  // Does by hand what the earlier stages of a link would leave behind: output sections, a hash
  // table filled from the object's symbols, and decoded relocations. A constructor can't return a
  // failure, so it stops at the first step that fails, which leaves text null or relocs empty;
  // ready() tells.
  link_state(const std::string &obj_name, bool x32, unsigned int kind,
             const char *section = ".text") {
    // The three recorders are shared by all links, so each new link starts them empty. Building a
    // second link therefore discards whatever the first one reported.
    messages().clear();
    undefined_names().clear();
    overflows().clear();
    object = obj_name;
    const char *target = x32 ? "elf32-x86-64" : "elf64-x86-64";
    out.reset(kel_openw(path(obj_name + ".out").c_str(), target));
    if (out == nullptr || !kel_set_format(out.get(), kel_format_object))
      return;
    info.output_kind = kind;
    info.callbacks = &callbacks;
    info.output = out.get();
    info.unresolved_in_objects = 1;
    info.link_hash = elf_x86_64_link_hash_table_create(out.get());
    htab = elf_x86_64_hash_table(&info);
    if (htab == nullptr) return;

    in = kel_test::open_object(path(obj_name), target);
    if (in == nullptr) return;
    kel_section *osec_text =
        output_section(".text", text_vma, KEL_SEC_ALLOC | KEL_SEC_CODE);
    kel_section *osec_tls = output_section(
        ".tbss", tls_vma, KEL_SEC_ALLOC | KEL_SEC_THREAD_LOCAL);
    // Thread-pointer offsets count back from the end of the TLS block. With 16 bytes at 0x202000,
    // x at 0x202000 is at -16 and y at 0x202008 is at -8, the constants seen in the rewritten
    // instructions.
    htab->elf.tls_section = osec_tls;
    htab->elf.tls_size = 16;
    // Sections other than .text and .tbss land here, so a symbol in .data has the address 0x205000
    // plus its offset. Several tests have that number in their expected values.
    kel_section *other = output_section(".other", 0x205000, KEL_SEC_ALLOC);
    for (kel_section *s = in->first_section; s != nullptr; s = s->next) {
      // With every output offset zero, input sections sent to ".other" overlap at the same
      // address. That does no harm here, as addresses are only computed and nothing is written
      // out.
      s->output_offset = 0;
      s->output_section = std::strcmp(s->name, ".text") == 0   ? osec_text
                          : std::strcmp(s->name, ".tbss") == 0 ? osec_tls
                                                               : other;
    }

    kel_elf_object_data *tdata = kel_elf_tdata(in.get());
    elf_shdr *symtab = &tdata->symtab_header;
    // The count includes the null symbol at index 0, so positions in the table are the same symbol
    // indexes that relocations use.
    const uint64_t symcount = symtab->sh_size / symtab->sh_entsize;
    local_syms = kel_elf_get_elf_syms(in.get(), symtab, symcount, 0, nullptr,
                                      nullptr, nullptr);
    if (local_syms == nullptr) return;
    // An undefined symbol gets a null section, and so does the null symbol, whose section index is
    // SHN_UNDEF as well. Pushing an entry for each symbol keeps the list in step with local_syms.
    for (uint64_t i = 0; i < symcount; ++i)
      local_sections.push_back(
          local_syms[i].st_shndx == SHN_UNDEF
              ? nullptr
              : kel_section_from_elf_index(in.get(), local_syms[i].st_shndx));
    // In an ELF symbol table sh_info is the index of the first symbol that isn't local, so the
    // remainder are globals.
    const uint64_t globals = symcount - symtab->sh_info;
    // The extra slot keeps the allocation from being empty in an object without globals.
    tdata->link_sym_hashes = static_cast<kel_elf_link_hash_entry **>(
        kel_zalloc(in.get(), (globals + 1) * sizeof(void *)));
    // Stands in for symbol loading: each global gets a hash table entry with its type, size and
    // definition. The array of entries starts at the first global, hence the subtraction of
    // sh_info when storing.
    for (uint64_t i = symtab->sh_info; i < symcount; ++i) {
      const elf_sym &sym = local_syms[i];
      const char *name = kel_elf_sym_name(in.get(), symtab,
                                          &local_syms[i], nullptr);
      kel_elf_link_hash_entry *h =
          kel_elf_link::elf_entry(kel_link_hash_lookup(
              info.link_hash, name, true, true, false));
      h->elf_type = static_cast<uint8_t>(ELF_ST_TYPE(sym.st_info));
      if (local_sections[i] != nullptr) {
        h->root.type = kel_link_hash_defined;
        h->root.u.def.section = local_sections[i];
        h->root.u.def.value = sym.st_value;
        // Marks the definition as coming from an ordinary object. Tests that move x into a shared
        // library clear this flag and set defined_dynamic instead.
        h->defined_regular = 1;
      } else {
        h->root.type = kel_link_hash_undefined;
      }
      h->size = sym.st_size;
      tdata->link_sym_hashes[i - symtab->sh_info] = h;
    }

    text = kel_get_section_by_name(in.get(), section);
    if (text == nullptr) return;
    uint8_t *buf = nullptr;
    // The buffer comes from malloc. It is copied into the vector and freed at once, so nothing
    // else has to own it.
    if (!kel_malloc_and_get_section(in.get(), text, &buf)) return;
    contents.assign(buf, buf + text->size);
    free(buf);
    // A section without relocations has no header here. The constructor then ends with relocs
    // empty, and ready() reports false.
    const elf_shdr *rh = kel_elf_section_data_of(text)->rela.header_ptr;
    if (rh == nullptr) return;
    // The relocations are decoded straight from the bytes of the object file, starting at the
    // relocation section's file offset.
    const std::vector<uint8_t> file = kel_test::read_bytes(obj_name);
    // The back end's size table supplies both the record size and the decoder, so one loop serves
    // x86-64 with 24-byte records and x32 with 12-byte ones.
    const kel_elf_size_info *si = kel_elf_get_backend_data(in.get())->size_info;
    // The bound asks for a complete record, so a trailing fragment would be left out instead of
    // read past its end.
    for (uint64_t o = 0; o + si->sizeof_rela <= rh->sh_size;
         o += si->sizeof_rela) {
      elf_rela r{};
      si->swap_reloca_in(in.get(), file.data() + rh->sh_offset + o, &r);
      relocs.push_back(r);
    }
    // relocate() passes the relocations as a bare pointer, so their number has to be recorded in
    // the section. Discarding relocations lowers this count, which a later test checks.
    text->reloc_count = static_cast<uint32_t>(relocs.size());
  }

  // The input is closed before the output is, because its sections refer to sections the output
  // owns.
  ~link_state() {
    free(local_syms);
    in.reset();
  }

  // Tests assert this before using a link. It also requires at least one relocation, so code after
  // it may index relocs[0].
  bool ready() const { return text != nullptr && !relocs.empty(); }

  // The new section is its own output section. Code that computes an address as the output
  // section's vma plus an offset then works for it just as it does for an input section.
  kel_section *output_section(const char *name, kel_vma vma, uint32_t flags) {
    kel_section *s = kel_make_section_anyway_with_flags(out.get(), name, flags);
    s->vma = vma;
    s->output_section = s;
    return s;
  }

  // A linker-made section of SIZE bytes with zeroed contents.
  kel_section *made(const char *name, kel_vma vma, uint64_t size) {
    // The contents are allocated on the output and go away with it. Because they start as zeros, a
    // word that reads non-zero later was written by the relocator.
    kel_section *s = output_section(name, vma, KEL_SEC_ALLOC);
    s->size = size;
    s->contents = static_cast<uint8_t *>(kel_zalloc(out.get(), size));
    return s;
  }

  // Makes the sections that sizing would have made: a GOT of got_size bytes and room for exactly
  // relocs_count records. Callers count the records they expect, since the space is not grown
  // later.
  void with_got(uint64_t got_size, uint64_t relocs_count) {
    const uint64_t rsize =
        kel_elf_get_backend_data(out.get())->size_info->sizeof_rela;
    htab->elf.got_section = made(".got", got_vma, got_size);
    htab->elf.got_reloc_section =
        made(".rela.got", 0x204000, relocs_count * rsize);
    // Three 8-byte words, with no room for descriptors. The TLS descriptor test replaces size and
    // contents to get some.
    htab->elf.got_plt_section = made(".got.plt", 0x203800, 24);
    htab->elf.dynamic_sections_created = true;
  }

  // Finds a symbol the constructor entered, without creating a new one, so a wrong name can't
  // quietly add a symbol to the link.
  kel_elf_link_hash_entry *entry(const char *name) {
    return kel_elf_link::elf_entry(
        kel_link_hash_lookup(info.link_hash, name, false, false, false));
  }

  // Runs the relocator over the copies held here and hands back its result; the tests expect 1 for
  // success and 0 for a refusal. Contents and relocations are changed in place, so a fresh link is
  // needed to start again from the assembled bytes.
  int relocate() {
    // The handler is a global setting, so the previous one is put back before returning. Reports
    // made outside this call don't land in messages() by accident.
    kel_error_handler_type old = kel_set_error_handler(report_handler);
    const int r = elf_x86_64_relocate_section(
        out.get(), &info, in.get(), text, contents.data(), relocs.data(),
        local_syms, local_sections.data());
    kel_set_error_handler(old);
    return r;
  }

  // The instructions of the rewritten section as llvm-objdump decodes
  // them, up to the first return.
  std::vector<std::string> disassembly() const {
    // The rewritten bytes are laid over a copy of the object at the section's file offset. This
    // works because a rewrite never changes the section's length, so headers and symbols still fit
    // and llvm-objdump can label _start.
    std::vector<uint8_t> file = kel_test::read_bytes(object);
    std::memcpy(file.data() + text->file_offset, contents.data(),
                contents.size());
    const std::string copy = object + ".rewritten";
    EXPECT_TRUE(kel_test::write_bytes(copy, file));
    const std::string text_out = kel_test::sh_output(
        "llvm-objdump -d --no-show-raw-insn '" + path(copy) + "'");
    // This local list hides the member of the same name until the end of the function.
    std::vector<std::string> out;
    bool in_start = false;
    for (const std::string &line : kel_test::lines(text_out)) {
      // Lines before the label of _start are skipped. The label line itself also contains ">:", so
      // the check below passes over it, along with any later label.
      if (line.find("<_start>:") != std::string::npos) in_start = true;
      // An instruction line begins with its address and a colon, and the text after that colon is
      // the instruction.
      const size_t colon = line.find(':');
      if (!in_start || colon == std::string::npos ||
          line.find(">:") != std::string::npos)
        continue;
      std::string insn;
      // Runs of tabs and spaces shrink to one space and leading ones vanish, so the expected
      // strings don't depend on how llvm-objdump aligns its columns.
      for (char c : line.substr(colon + 1)) {
        if (c == '\t' || c == ' ') {
          if (!insn.empty() && insn.back() != ' ') insn += ' ';
        } else {
          insn += c;
        }
      }
      while (!insn.empty() && insn.back() == ' ') insn.pop_back();
      // The comment llvm-objdump adds to RIP-relative operands.
      const size_t hash = insn.find(" #");
      if (hash != std::string::npos) insn.erase(hash);
      // Stopping here leaves out the body of __tls_get_addr, which follows the return of _start.
      // Both spellings of the mnemonic are accepted.
      if (insn == "retq" || insn == "ret") break;
      out.push_back(insn);
    }
    return out;
  }

  // The dynamic relocations appended to SEC as (offset, type, symbol,
  // addend).
  std::vector<std::string> records(const kel_section *sec) const {
    // The record size and decoder are the output's, so this reads 24-byte and 12-byte records
    // alike, in the order they were appended.
    const kel_elf_size_info *si =
        kel_elf_get_backend_data(out.get())->size_info;
    std::vector<std::string> out_records;
    for (uint32_t i = 0; i < sec->reloc_count; ++i) {
      elf_rela r{};
      si->swap_reloca_in(out.get(), sec->contents + i * si->sizeof_rela, &r);
      char buf[128];
      // The type is the low byte of r_info in both formats, but the symbol index is shifted by 32
      // bits in ELF64 and by 8 in ELF32, so it is taken through the hash table's r_sym.
      snprintf(buf, sizeof buf, "%#llx %u %llu %lld",
               static_cast<unsigned long long>(r.r_offset),
               static_cast<unsigned>(r.r_info & 0xff),
               static_cast<unsigned long long>(htab->r_sym(r.r_info)),
               static_cast<long long>(r.r_addend));
      out_records.push_back(buf);
    }
    return out_records;
  }
};

// ld.lld's bytes of .text for the same object, linked statically (or
// against a shared library defining x).
std::vector<uint8_t> lld_text(const std::string &obj, bool x32,
                              bool x_external) {
  const std::string m = x32 ? " -m elf32_x86_64" : "";
  std::string inputs = obj;
  // The library defines x as an exported TLS variable, so ld.lld resolves x dynamically and keeps
  // a GOT load instead of folding in a constant.
  if (x_external) {
    const std::string lib = std::string("tlslib") + (x32 ? "32" : "64");
    EXPECT_FALSE(kel_test::write_text(lib + ".s",
                                      "  .section .tbss,\"awT\",@nobits\n"
                                      "  .globl x\n  .type x,@object\n"
                                      "x: .zero 8\n")
                     .empty());
    run_ok(std::string("llvm-mc -filetype=obj -triple ") + triple_of(x32) +
           " " + lib + ".s -o " + lib + ".o && ld.lld" + m + " -shared " +
           lib + ".o -o " + lib + ".so");
    inputs += " " + lib + ".so";
  }
  // llvm-objcopy reduces the linked program to the raw bytes of .text, which can be compared with
  // link_state::contents without parsing ELF again.
  run_ok("ld.lld" + m + " " + inputs + " -o " + obj + ".lld && llvm-objcopy " +
         "-O binary --only-section=.text " + obj + ".lld " + obj + ".lld.text");
  return kel_test::read_bytes(obj + ".lld.text");
}

// ---- The rewrites ----

struct tls_case {
  // One access sequence and its rewrite. Both parameterized tests read this table, so a new row is
  // run by hand-set state and, unless x is external, after the relocation scan as well.
  const char *name;
  bool x32;
  const char *sequence;
  bool x_external;  // x comes from a shared library (initial exec)
  // An empty list doesn't mean that no instructions are expected. It sends the row to a separate
  // branch of the test with checks of its own, and the scan test skips it.
  std::vector<std::string> expected;
  // Set to false where the two linkers pad or encode the sequence differently; the row is then
  // checked by its disassembly alone.
  bool like_lld;  // ld.lld makes the same rewrite
  // 4-byte fields at these .text offsets hold GOT displacements, which
  // differ from ld.lld's layout.
  std::vector<unsigned> got_fields;
};

// The constants follow from the layout: y gives -8 and x gives -16, or 4294967280 when a movl
// prints it unsigned. GOT loads reach the word at 0x203008: the field at 12 ends at 0x201010 and
// gives 8184, the shorter x32 sequence ends at 0x20100f and gives 8185, and the descriptor load
// ends at 0x201007 and gives 8193. An add to %rsp or %r12 stays an add, because as a base register
// for lea either needs an extra byte that the 7-byte instruction has no room for.
const tls_case tls_cases[] = {
    {"gd_le_64", false,
     "  .byte 0x66\n  leaq y@tlsgd(%rip), %rdi\n  .word 0x6666\n  rex64\n"
     "  call __tls_get_addr@PLT\n",
     false,
     {"movq %fs:0, %rax", "leaq -8(%rax), %rax"},
     true,
     {}},
    {"gd_le_global_64", false,
     "  .byte 0x66\n  leaq x@tlsgd(%rip), %rdi\n  .word 0x6666\n  rex64\n"
     "  call __tls_get_addr@PLT\n",
     false,
     {"movq %fs:0, %rax", "leaq -16(%rax), %rax"},
     true,
     {}},
    {"gd_le_indirect_call_64", false,
     "  .byte 0x66\n  leaq y@tlsgd(%rip), %rdi\n  .byte 0x66\n  rex64\n"
     "  call *__tls_get_addr@GOTPCREL(%rip)\n",
     false,
     {"movq %fs:0, %rax", "leaq -8(%rax), %rax"},
     true,
     {}},
    {"gd_le_large_64", false,
     "  leaq y@tlsgd(%rip), %rdi\n  movabsq $__tls_get_addr@pltoff, %rax\n"
     "  addq %rbx, %rax\n  call *%rax\n",
     false,
     {"movq %fs:0, %rax", "leaq -8(%rax), %rax", "nopw (%rax,%rax)"},
     false,
     {}},
    {"gd_ie_64", false,
     "  .byte 0x66\n  leaq x@tlsgd(%rip), %rdi\n  .word 0x6666\n  rex64\n"
     "  call __tls_get_addr@PLT\n",
     true,
     {"movq %fs:0, %rax", "addq 8184(%rip), %rax"},
     true,
     {12}},
    {"gd_ie_large_64", false,
     "  leaq x@tlsgd(%rip), %rdi\n  movabsq $__tls_get_addr@pltoff, %rax\n"
     "  addq %r15, %rax\n  call *%rax\n",
     true,
     {},
     false,
     {}},
    {"ld_le_call_64", false,
     "  leaq y@tlsld(%rip), %rdi\n  call __tls_get_addr@PLT\n"
     "  leaq y@dtpoff(%rax), %rcx\n",
     false,
     {"movq %fs:0, %rax", "leaq -8(%rax), %rcx"},
     true,
     {}},
    {"ld_le_indirect_call_64", false,
     "  leaq y@tlsld(%rip), %rdi\n  call *__tls_get_addr@GOTPCREL(%rip)\n",
     false,
     {"movq %fs:0, %rax"},
     true,
     {}},
    {"ld_le_addr32_call_64", false,
     "  leaq y@tlsld(%rip), %rdi\n  addr32 call __tls_get_addr@PLT\n",
     false,
     {"movq %fs:0, %rax"},
     false,
     {}},
    {"ld_le_large_64", false,
     "  leaq y@tlsld(%rip), %rdi\n  movabsq $__tls_get_addr@pltoff, %rax\n"
     "  addq %rbx, %rax\n  call *%rax\n",
     false,
     {"nopw %cs:(%rax,%rax)", "movq %fs:0, %rax"},
     false,
     {}},
    {"ie_le_64", false,
     "  movq x@gottpoff(%rip), %rax\n  movq x@gottpoff(%rip), %r12\n"
     "  addq x@gottpoff(%rip), %rsp\n  addq x@gottpoff(%rip), %r12\n"
     "  addq x@gottpoff(%rip), %r10\n  addq x@gottpoff(%rip), %rbx\n",
     false,
     {"movq $-16, %rax", "movq $-16, %r12", "addq $-16, %rsp",
      "addq $-16, %r12", "leaq -16(%r10), %r10", "leaq -16(%rbx), %rbx"},
     true,
     {}},
    {"desc_le_64", false,
     "  leaq y@tlsdesc(%rip), %rax\n  call *y@tlscall(%rax)\n"
     "  leaq x@tlsdesc(%rip), %r9\n  call *x@tlscall(%rax)\n",
     false,
     {"movq $-8, %rax", "nop", "movq $-16, %r9", "nop"},
     true,
     {}},
    {"desc_ie_64", false,
     "  leaq x@tlsdesc(%rip), %rax\n  call *x@tlscall(%rax)\n",
     true,
     {"movq 8193(%rip), %rax", "nop"},
     true,
     {3}},
    {"gd_le_x32", true,
     "  leaq y@tlsgd(%rip), %rdi\n  .word 0x6666\n  rex64\n"
     "  call __tls_get_addr@PLT\n",
     false,
     {"movl %fs:0, %eax", "leaq -8(%rax), %rax"},
     false,
     {}},
    {"gd_ie_x32", true,
     "  leaq x@tlsgd(%rip), %rdi\n  .word 0x6666\n  rex64\n"
     "  call __tls_get_addr@PLT\n",
     true,
     {"movl %fs:0, %eax", "addq 8185(%rip), %rax"},
     false,
     {}},
    {"ld_le_call_x32", true,
     "  leaq y@tlsld(%rip), %rdi\n  call __tls_get_addr@PLT\n"
     "  leaq y@dtpoff(%rax), %rcx\n",
     false,
     {"nopl (%rax)", "movl %fs:0, %eax", "leaq -8(%rax), %rcx"},
     false,
     {}},
    {"ld_le_addr32_call_x32", true,
     "  leaq y@tlsld(%rip), %rdi\n  addr32 call __tls_get_addr@PLT\n",
     false,
     {"nopw (%rax)", "movl %fs:0, %eax"},
     false,
     {}},
    {"ie_le_x32", true,
     "  movq x@gottpoff(%rip), %rax\n  addq x@gottpoff(%rip), %r12\n"
     "  addq x@gottpoff(%rip), %r10\n",
     false,
     {"movq $-16, %rax", "addq $-16, %r12", "leaq -16(%r10), %r10"},
     true,
     {}},
    {"ie_le_x32_forms", true,
     "  movl x@gottpoff(%rip), %r9d\n  addl x@gottpoff(%rip), %r9d\n"
     "  movl x@gottpoff(%rip), %eax\n",
     false,
     {"movl $4294967280, %r9d", "leal -16(%r9), %r9d",
      "movl $4294967280, %eax"},
     false,
     {}},
};

// GoogleTest finds this by argument type and prints the row's name in failures instead of a dump
// of the structure's bytes.
void PrintTo(const tls_case &c, std::ostream *os) { *os << c.name; }

class TlsRewrite : public ::testing::TestWithParam<tls_case> {};

// Three checks in turn: the disassembly against the row, the dynamic relocation when x is
// external, and the raw bytes against ld.lld's. The second matters because a rewrite to initial
// exec is complete only if the GOT word gets filled at load time.
TEST_P(TlsRewrite, GivesTheSequenceLldWrites) {
  const tls_case &c = GetParam();
  const std::string obj = std::string(c.name) + ".o";
  assemble(obj, program(c.sequence, c.x_external), c.x32);
  link_state link(obj, c.x32, KEL_LINK_OUTPUT_PDE);
  ASSERT_TRUE(link.ready());
  kel_elf_link_hash_entry *x = link.entry("x");
  ASSERT_NE(x, nullptr);
  // What the scan and the sizing leave: x is an initial-exec symbol, with
  // a GOT word and a dynamic index when a shared library defines it.
  x86_64_entry(x)->tls_type = GOT_TLS_IE;
  // Turns the undefined x into a symbol defined by a shared library. The address given to it
  // doesn't show up in the result, since the loader supplies the offset through the relocation.
  if (c.x_external) {
    x->root.type = kel_link_hash_defined;
    x->root.u.def.section = link.output_section(".lib", 0x300000, 0);
    x->root.u.def.value = 0;
    x->defined_regular = 0;
    x->defined_dynamic = 1;
    x->dynamic_index = 1;
    // The second GOT word is used instead of the first, so a relocator that ignored the offset
    // would give a different displacement and record.
    x->got.offset = 8;
    link.with_got(16, 1);
  }
  if (c.expected.empty()) {
    // The large model becomes initial exec too: the field follows the
    // mov from %fs.
    ASSERT_EQ(link.relocate(), 1) << testing::PrintToString(messages());
    // The large-model sequence is 22 bytes long: 9 for the mov, 7 for the add and a 6-byte nop
    // that fills the rest. The add ends at offset 16 as in the short form, hence the same
    // displacement of 8184.
    const std::vector<std::string> d = link.disassembly();
    // Stops the test before the list is indexed if fewer instructions came back.
    ASSERT_GE(d.size(), 3u);
    EXPECT_EQ(d[0], "movq %fs:0, %rax");
    EXPECT_EQ(d[1], "addq 8184(%rip), %rax");
    EXPECT_EQ(d[2], "nopw (%rax,%rax)");
    return;
  }
  ASSERT_EQ(link.relocate(), 1) << testing::PrintToString(messages());
  EXPECT_EQ(link.disassembly(), c.expected);
  if (c.x_external) {
    // One TPOFF64 against x's dynamic index, at x's GOT word.
    char want[64];
    snprintf(want, sizeof want, "%#llx %u 1 0",
             static_cast<unsigned long long>(got_vma + 8), R_X86_64_TPOFF64);
    EXPECT_EQ(link.records(link.htab->elf.got_reloc_section),
              std::vector<std::string>{want});
  }
  // What follows needs ld.lld to produce the same bytes, so rows with a different encoding end
  // here.
  if (!c.like_lld) return;
  std::vector<uint8_t> theirs = lld_text(obj, c.x32, c.x_external);
  std::vector<uint8_t> ours = link.contents;
  // ld.lld's section may be longer than the object's, for instance through padding, but not
  // shorter. The surplus is cut off before comparing.
  ASSERT_GE(theirs.size(), ours.size());
  theirs.resize(ours.size());
  // Each GOT displacement is zeroed on both sides. ld.lld places its GOT elsewhere, so those four
  // bytes differ although the instruction around them is the same.
  for (unsigned field : c.got_fields)
    for (unsigned i = field; i < field + 4 && i < ours.size(); ++i)
      ours[i] = theirs[i] = 0;
  // The call to the lookup routine after a rewrite is passed over; only
  // the sequence's own bytes are compared, up to the return.
  const size_t end = link.contents.size() - 2;
  // The end lies two bytes short of the section, which drops the returns of _start and
  // __tls_get_addr.
  EXPECT_EQ(std::vector<uint8_t>(ours.begin(), ours.begin() + end),
            std::vector<uint8_t>(theirs.begin(), theirs.begin() + end));
}

// The same sequences after the relocation scan has booked them: the GOT
// kinds it records lead the relocator to the same rewrites.
TEST_P(TlsRewrite, AfterTheScanBookedThem) {
  const tls_case &c = GetParam();
  // Rows with an external x need the GOT state that the other test sets by hand. The rest become
  // local exec, which needs no GOT, so with_got() isn't called here.
  if (c.x_external || c.expected.empty()) GTEST_SKIP();
  // The prefix gives this test files of its own, apart from those the same row writes in the other
  // test.
  const std::string obj = std::string("scanned_") + c.name + ".o";
  assemble(obj, program(c.sequence, c.x_external), c.x32);
  link_state link(obj, c.x32, KEL_LINK_OUTPUT_PDE);
  ASSERT_TRUE(link.ready());
  // The scan isn't run through relocate(), so the handler has to be swapped here for its reports
  // to be collected.
  kel_error_handler_type old = kel_set_error_handler(report_handler);
  const bool scanned = elf_x86_64_check_relocs(link.in.get(), &link.info,
                                               link.text, link.relocs.data());
  kel_set_error_handler(old);
  ASSERT_TRUE(scanned) << testing::PrintToString(messages());
  // No TLS kind is set by hand before this call. If the scan recorded a wrong kind, the rewrite
  // below would differ.
  ASSERT_EQ(link.relocate(), 1) << testing::PrintToString(messages());
  EXPECT_EQ(link.disassembly(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, TlsRewrite, ::testing::ValuesIn(tls_cases),
    [](const ::testing::TestParamInfo<tls_case> &i) {
      return kel_test::name_part(i.param.name);
    });

}  // namespace

namespace {

// ---- Malformed windows ----

// Where a patched relocation points: a fixed offset, or so many bytes
// before the end of the section.
struct place {
  // When true, value counts back from the end of the section as it is after the cut. In an 18-byte
  // section a value of 8 means offset 10.
  bool from_end;
  uint64_t value;
};

// Describes how to spoil a valid sequence: move one relocation, shorten the section, or both. The
// relocator must then find that the instruction bytes it expects around the field don't fit.
struct window_case {
  const char *name;
  bool x32;
  const char *sequence;
  unsigned int reloc;  // the relocation patched
  place offset;        // its new offset (absent: unchanged)
  // When false, offset is ignored and the relocation stays where the assembler put it; only the
  // cut then has an effect.
  bool patch_offset;
  uint64_t cut;        // bytes taken off the end of the section
  // The old relocation type without its prefix, a colon and the symbol, from which
  // transition_message() builds the whole report.
  const char *message;
};

// The field is at offset 4, after a prefix byte and three bytes of lea, and the sequence takes 16
// bytes.
const char *const gd_y =
    "  .byte 0x66\n  leaq y@tlsgd(%rip), %rdi\n  .word 0x6666\n  rex64\n"
    "  call __tls_get_addr@PLT\n";
// Without the leading prefix the field is at offset 3 and the sequence takes 15 bytes, so an
// offset of 2 is already too early.
const char *const gd_y_x32 =
    "  leaq y@tlsgd(%rip), %rdi\n  .word 0x6666\n  rex64\n"
    "  call __tls_get_addr@PLT\n";
const char *const ie_x = "  movq x@gottpoff(%rip), %rax\n";
// The lea takes 7 bytes and the indirect call 6, one more than a direct call.
const char *const ld_indirect =
    "  leaq y@tlsld(%rip), %rdi\n  call *__tls_get_addr@GOTPCREL(%rip)\n";
const char *const desc_y =
    "  leaq y@tlsdesc(%rip), %rax\n  call *y@tlscall(%rax)\n";

// The rows probe both edges. Near the start there is no room for the opcode bytes: the general
// dynamic field needs 4 bytes before it, so 0 to 3 all fail. Near the end the tail is missing:
// cutting 3 bytes from the 15-byte local dynamic section leaves 12, one short of the call's end at
// 13. The x32 row cut to 5 bytes holds offsets 2 to 4 but not the fourth byte of the field.
const window_case window_cases[] = {
    {"gd_at_0", false, gd_y, 0, {false, 0}, true, 0, "TLSGD:y"},
    {"gd_at_1", false, gd_y, 0, {false, 1}, true, 0, "TLSGD:y"},
    {"gd_at_2", false, gd_y, 0, {false, 2}, true, 0, "TLSGD:y"},
    {"gd_at_3", false, gd_y, 0, {false, 3}, true, 0, "TLSGD:y"},
    {"gd_at_end", false, gd_y, 0, {true, 0}, true, 0, "TLSGD:y"},
    {"gd_near_end", false, gd_y, 0, {true, 8}, true, 0, "TLSGD:y"},
    {"gd_x32_at_2", true, gd_y_x32, 0, {false, 2}, true, 0, "TLSGD:y"},
    {"gd_x32_at_end", true, gd_y_x32, 0, {true, 4}, true, 0, "TLSGD:y"},
    {"ie_at_0", false, ie_x, 0, {false, 0}, true, 0, "GOTTPOFF:x"},
    {"ie_at_2", false, ie_x, 0, {false, 2}, true, 0, "GOTTPOFF:x"},
    {"ie_at_end", false, ie_x, 0, {true, 0}, true, 0, "GOTTPOFF:x"},
    // Room for the old x32 check (roff + 3), not for the 4-byte field.
    {"ie_x32_at_2_cut", true, ie_x, 0, {false, 2}, true, 4, "GOTTPOFF:x"},
    {"ld_6_byte_call_cut", false, ld_indirect, 0, {false, 0}, false, 3,
     "TLSLD:y"},
    {"ld_at_1", false, ld_indirect, 0, {false, 1}, true, 0, "TLSLD:y"},
    {"desc_at_2", false, desc_y, 0, {false, 2}, true, 0, "GOTPC32_TLSDESC:y"},
    {"desc_call_at_end", false, desc_y, 1, {true, 1}, true, 0,
     "TLSDESC_CALL:y"},
};

// The transition message of FROM:SYMBOL at OFFSET to local exec.
std::string transition_message(const std::string &obj, const char *spec,
                               uint64_t offset) {
  // Splits a text such as "TLSLD:y" at the colon and puts the halves into the full sentence. The
  // target type is fixed, since the expected transitions here all go to local exec.
  const std::string s = spec;
  const size_t colon = s.find(':');
  char buf[256];
  snprintf(buf, sizeof buf,
           "%s: TLS transition from R_X86_64_%s to R_X86_64_TPOFF32 against "
           "`%s' at %#llx in section `.text' failed",
           obj.c_str(), s.substr(0, colon).c_str(),
           s.substr(colon + 1).c_str(), static_cast<unsigned long long>(offset));
  std::string m = buf;
  // "%#llx" writes 0 for zero; the report's "0x%lx" writes 0x0.
  const size_t z = m.find(" at 0 in");
  if (z != std::string::npos) m.replace(z, 8, " at 0x0 in");
  return m;
}

void PrintTo(const window_case &c, std::ostream *os) { *os << c.name; }

class TlsWindow : public ::testing::TestWithParam<window_case> {};

// A failed transition must do four things: return 0, report once, set the error code, and leave
// the bytes beyond the section's end alone.
TEST_P(TlsWindow, FailsWithTheTransitionMessage) {
  const window_case &c = GetParam();
  const std::string obj = std::string("window_") + c.name + ".o";
  assemble(obj, program(c.sequence, false), c.x32);
  link_state link(obj, c.x32, KEL_LINK_OUTPUT_PDE);
  ASSERT_TRUE(link.ready());
  x86_64_entry(link.entry("x"))->tls_type = GOT_TLS_IE;
  ASSERT_LT(c.reloc, link.relocs.size());
  // Only the recorded size shrinks. The vector keeps its bytes, so a write past the new end lands
  // in memory the test can inspect.
  link.text->size -= c.cut;
  // A non-zero raw_size is a second record of the length, so it is lowered too and the sizes agree
  // on the shorter section.
  if (link.text->raw_size != 0) link.text->raw_size -= c.cut;
  uint64_t offset = link.relocs[c.reloc].r_offset;
  if (c.patch_offset) {
    // Computed after the cut, so offsets counted from the end refer to the shortened section.
    offset = c.offset.from_end ? link.text->size - c.offset.value
                               : c.offset.value;
    link.relocs[c.reloc].r_offset = offset;
  }
  // The bytes past the shortened end stay as they were.
  const std::vector<uint8_t> before(link.contents.begin() +
                                        static_cast<long>(link.text->size),
                                    link.contents.end());
  EXPECT_EQ(link.relocate(), 0);
  EXPECT_EQ(messages(),
            std::vector<std::string>{transition_message(obj, c.message,
                                                        offset)});
  EXPECT_EQ(kel_get_error(), kel_error_bad_value);
  EXPECT_EQ(std::vector<uint8_t>(link.contents.begin() +
                                     static_cast<long>(link.text->size),
                                 link.contents.end()),
            before);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, TlsWindow, ::testing::ValuesIn(window_cases),
    [](const ::testing::TestParamInfo<window_case> &i) {
      return kel_test::name_part(i.param.name);
    });

// The relocation after TLSGD or TLSLD names the lookup routine by an
// index that must be a global symbol of the object.
TEST(TlsTransition, ChecksTheIndexAfterTlsgdAndTlsld) {
  // The combined program has four relocations: TLSGD and its call at 0 and 1, then TLSLD and its
  // indirect call at 2 and 3.
  assemble("index.o", program(std::string(gd_y) + ld_indirect, false), false);
  struct index_case {
    const char *what;
    uint64_t index;
  };
  // Opened to learn the number of symbols. Its symbol table header is also passed to the calls
  // below, so it has to stay alive to the end of the test; the other links come from the same
  // object and have an equal header.
  link_state probe("index.o", false, KEL_LINK_OUTPUT_PDE);
  ASSERT_TRUE(probe.ready());
  elf_shdr *symtab = &kel_elf_tdata(probe.in.get())->symtab_header;
  // As an index this is the first one past the end of the table.
  const uint64_t count = symtab->sh_size / symtab->sh_entsize;
  const index_case cases[] = {
      {"the count", count},
      {"far beyond", 0xffffff},
      {"a local symbol", 1},
      {"the null symbol", 0},
  };
  for (const index_case &ic : cases) {
    SCOPED_TRACE(ic.what);
    // The two values pick the TLSGD and the TLSLD relocation; the entry after each is the call
    // whose symbol is replaced.
    for (unsigned int which : {0u, 2u}) {
      link_state link("index.o", false, KEL_LINK_OUTPUT_PDE);
      ASSERT_TRUE(link.ready());
      ASSERT_GE(link.relocs.size(), 4u);
      elf_rela &call = link.relocs[which + 1];
      // Only the symbol index changes. Keeping the type means that a refusal is due to the index
      // and not to an unexpected relocation.
      call.r_info = elf64_r_info(ic.index, call.r_info & 0xff);
      // The scan's view: the transition is checked.
      unsigned int type = static_cast<unsigned int>(
          link.relocs[which].r_info & 0xff);
      kel_error_handler_type old = kel_set_error_handler(report_handler);
      // Clears the error first, so the value checked afterwards was set by this call.
      kel_set_error(kel_error_none);
      // The symbol is the local y, which has no hash entry, hence the null pointer. The end
      // pointer, one past the last relocation, tells the check whether a following relocation
      // exists.
      const bool ok = elf_x86_64_tls_transition(
          &link.info, link.in.get(), link.text, link.contents.data(), symtab,
          kel_elf_tdata(link.in.get())->link_sym_hashes, &type, 0,
          &link.relocs[which], link.relocs.data() + link.relocs.size(),
          nullptr, elf64_r_sym(link.relocs[which].r_info), false);
      kel_set_error_handler(old);
      EXPECT_FALSE(ok);
      EXPECT_EQ(kel_get_error(), kel_error_bad_value);
      EXPECT_EQ(messages(), std::vector<std::string>{transition_message(
                                "index.o", which == 0 ? "TLSGD:y" : "TLSLD:y",
                                link.relocs[which].r_offset)});
      messages().clear();
    }
  }
  // The unpatched object passes, and so does the call through the GOT.
  link_state link("index.o", false, KEL_LINK_OUTPUT_PDE);
  ASSERT_TRUE(link.ready());
  unsigned int type = R_X86_64_TLSLD;
  EXPECT_TRUE(elf_x86_64_tls_transition(
      &link.info, link.in.get(), link.text, link.contents.data(), symtab,
      kel_elf_tdata(link.in.get())->link_sym_hashes, &type, 0,
      &link.relocs[2], link.relocs.data() + link.relocs.size(), nullptr,
      elf64_r_sym(link.relocs[2].r_info), false));
  // The type is passed by address and updated on success: it goes in as TLSLD and comes out as the
  // local exec type.
  EXPECT_EQ(type, R_X86_64_TPOFF32);
}

}  // namespace

namespace {

// ---- Refused relocations and their messages ----

struct refusal_case {
  // Describes one input that the relocator must turn down, with the exact text it reports. The
  // source is assembled as written, without the frame that program() adds.
  const char *name;
  bool x32;
  unsigned int kind;
  const char *source;   // assembled as is
  const char *section;  // the section relocated
  const char *symbol;   // an entry the case adjusts, or null
  // The change made to the named symbol's entry before relocating, in place of what scanning and
  // sizing would have recorded.
  enum { none, ifunc, dynamic, hidden } adjust;
  // Replaces the low byte of r_info and leaves the symbol index as it is. The row with 43 is
  // reported as 0x2b.
  unsigned int patch_type;  // non-zero: the first relocation's new type
  const char *message;      // "%s" stands for the object
};

// The debugging and note sections are not loaded, so a reference there that needs a GOT entry or a
// resolver can't be settled at run time and is called unresolvable. The shared-library rows fail
// for another reason: the value depends on a symbol that is undefined or can be replaced when the
// program loads.
const refusal_case refusal_cases[] = {
    {"got_in_debug_section", false, KEL_LINK_OUTPUT_PDE,
     "  .section .debug_info,\"\",@progbits\n  .long foo@GOTPCREL\n",
     ".debug_info", nullptr, refusal_case::none, 0,
     "%s(.debug_info+0x0): unresolvable R_X86_64_GOTPCREL relocation "
     "against symbol `foo'"},
    {"tlsgd_in_debug_section", false, KEL_LINK_OUTPUT_PDE,
     "  .section .debug_info,\"\",@progbits\n  .reloc 4, R_X86_64_TLSGD, "
     "y\n  .quad 0\n  .section .tbss,\"awT\",@nobits\ny: .zero 8\n",
     ".debug_info", nullptr, refusal_case::none, 0,
     "%s(.debug_info+0x4): unresolvable R_X86_64_TLSGD relocation against "
     "symbol `y'"},
    {"ifunc_got_in_note", false, KEL_LINK_OUTPUT_PDE,
     "  .text\n  .globl ifn\n  .type ifn,@gnu_indirect_function\nifn: ret\n"
     "  .section .note.x,\"\",@note\n  .quad ifn\n",
     ".note.x", "ifn", refusal_case::ifunc, 0,
     "%s(.note.x+0x0): unresolvable R_X86_64_64 relocation against symbol "
     "`ifn'"},
    {"unrecognized_type", false, KEL_LINK_OUTPUT_PDE,
     "  .text\n  .globl _start\n_start: call g\n", ".text", nullptr,
     refusal_case::none, 43,
     "%s: unrecognized relocation (0x2b) in section `.text'"},
    {"gotoff64_undefined", false, KEL_LINK_OUTPUT_SHARED,
     "  .data\n  .quad foo@GOTOFF\n", ".data", nullptr, refusal_case::none, 0,
     "%s: relocation R_X86_64_GOTOFF64 against undefined symbol `foo' can "
     "not be used when making a shared object"},
    {"gotoff64_undefined_hidden", false, KEL_LINK_OUTPUT_SHARED,
     "  .data\n  .hidden foo\n  .quad foo@GOTOFF\n", ".data", "foo",
     refusal_case::hidden, 0,
     "%s: relocation R_X86_64_GOTOFF64 against undefined hidden symbol "
     "`foo' can not be used when making a shared object"},
    {"ifunc_addend", false, KEL_LINK_OUTPUT_PDE,
     "  .text\n  .globl ifn\n  .type ifn,@gnu_indirect_function\nifn: ret\n"
     "  .data\n  .quad ifn+8\n",
     ".data", "ifn", refusal_case::ifunc, 0,
     "%s: relocation R_X86_64_64 against STT_GNU_IFUNC symbol `ifn' has "
     "non-zero addend: 8"},
    {"ifunc_unsupported", false, KEL_LINK_OUTPUT_PDE,
     "  .text\n  .globl ifn\n  .type ifn,@gnu_indirect_function\nifn: ret\n"
     "  .data\n  .short ifn\n",
     ".data", "ifn", refusal_case::ifunc, 0,
     "%s: relocation R_X86_64_16 against STT_GNU_IFUNC symbol `ifn' isn't "
     "supported"},
    {"pc32_in_rodata_of_shared", false, KEL_LINK_OUTPUT_SHARED,
     "  .data\n  .globl foo\n  .type foo,@object\nfoo: .long 0\n"
     "  .section .rodata,\"a\"\n  .long foo - .\n",
     ".rodata", "foo", refusal_case::dynamic, 0,
     "%s: relocation R_X86_64_PC32 against symbol `foo' can not be used "
     "when making a shared object; recompile with -fPIC"},
};

void PrintTo(const refusal_case &c, std::ostream *os) { *os << c.name; }

class Refusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(Refusal, ReportsItsMessage) {
  const refusal_case &c = GetParam();
  const std::string obj = std::string("refusal_") + c.name + ".o";
  assemble(obj, c.source, c.x32);
  link_state link(obj, c.x32, c.kind, c.section);
  ASSERT_TRUE(link.ready());
  if (c.symbol != nullptr) {
    kel_elf_link_hash_entry *h = link.entry(c.symbol);
    ASSERT_NE(h, nullptr);
    switch (c.adjust) {
      case refusal_case::ifunc:
        // All ones marks an absent entry. Zero would not do, because it is the valid offset of a
        // first entry, as the static indirect function test uses it.
        h->plt.offset = ~uint64_t{0};
        h->got.offset = ~uint64_t{0};
        break;
      case refusal_case::dynamic:
        // A dynamic index makes foo an exported symbol of the library, which another module may
        // override, so the distance to it isn't fixed at link time.
        h->dynamic_index = 1;
        break;
      case refusal_case::hidden:
        // The visibility also changes the wording: this row's message says "undefined hidden
        // symbol".
        h->st_other = STV_HIDDEN;
        break;
      case refusal_case::none:
        break;
    }
  }
  if (c.patch_type != 0)
    link.relocs[0].r_info =
        (link.relocs[0].r_info & ~uint64_t{0xff}) | c.patch_type;
  kel_set_error(kel_error_none);
  EXPECT_EQ(link.relocate(), 0);
  char want[512];
  // The row's message serves as the format, with the object name as its single argument. A literal
  // percent sign in a new row would have to be doubled.
  snprintf(want, sizeof want, c.message, obj.c_str());
  EXPECT_EQ(messages(), std::vector<std::string>{want});
  EXPECT_EQ(kel_get_error(), kel_error_bad_value);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, Refusal, ::testing::ValuesIn(refusal_cases),
    [](const ::testing::TestParamInfo<refusal_case> &i) {
      return kel_test::name_part(i.param.name);
    });

// The same PC-relative field as the operand of a call to a hidden
// function passes in a shared library.
TEST(Relocate, CallToHiddenFunctionInSharedOutputPasses) {
  // The byte 0xe8 is the opcode of a near call, so the field after it is a call operand although
  // it is written as data. The -4 makes the distance count from the end of the field, as the
  // processor does.
  assemble("hidden_call.o",
           "  .text\n  .globl f\n  .hidden f\n  .type f,@function\nf: ret\n"
           "  .section .rodata.code,\"ax\"\n  .byte 0xe8\n"
           "  .long f - . - 4\n",
           false);
  link_state link("hidden_call.o", false, KEL_LINK_OUTPUT_SHARED,
                  ".rodata.code");
  ASSERT_TRUE(link.ready());
  EXPECT_EQ(link.relocate(), 1) << testing::PrintToString(messages());
  EXPECT_TRUE(messages().empty());
}

// General and local dynamic kept in a shared library: the GOT pair of a
// dynamic symbol gets DTPMOD64 and DTPOFF64 against it, the module entry
// one DTPMOD64 against no symbol, each written once.
TEST(Relocate, SharedLibraryKeepsGeneralAndLocalDynamic) {
  // x is accessed twice on purpose: the second access must find the GOT pair already written and
  // add no further records.
  const std::string seq = std::string(
      "  .byte 0x66\n  leaq x@tlsgd(%rip), %rdi\n  .word 0x6666\n  rex64\n"
      "  call __tls_get_addr@PLT\n"
      "  .byte 0x66\n  leaq x@tlsgd(%rip), %rdi\n  .word 0x6666\n  rex64\n"
      "  call __tls_get_addr@PLT\n") + ld_indirect;
  for (bool x32 : {false, true}) {
    SCOPED_TRACE(x32 ? "x32" : "x86-64");
    const std::string obj = x32 ? "shared_gd32.o" : "shared_gd64.o";
    assemble(obj, program(seq, false), x32);
    link_state link(obj, x32, KEL_LINK_OUTPUT_SHARED);
    ASSERT_TRUE(link.ready());
    kel_elf_link_hash_entry *x = link.entry("x");
    // The GOT is laid out by hand as x's pair at 0 and 8, the module entry at 16 and the word of
    // __tls_get_addr at 32, 40 bytes in all.
    x86_64_entry(x)->tls_type = GOT_TLS_GD;
    x->dynamic_index = 3;
    x->got.offset = 0;
    link.htab->tls_ld_got.offset = 16;
    link.entry("__tls_get_addr")->got.offset = 32;
    // Three records are the expected total: two for x and one for the module.
    link.with_got(40, 3);
    // The calls stay; the one through the GOT reads its own word.
    ASSERT_EQ(link.relocate(), 1) << testing::PrintToString(messages());
    char a[64], b[64], m[64];
    snprintf(a, sizeof a, "%#llx %u 3 0",
             static_cast<unsigned long long>(got_vma), R_X86_64_DTPMOD64);
    snprintf(b, sizeof b, "%#llx %u 3 0",
             static_cast<unsigned long long>(got_vma + 8), R_X86_64_DTPOFF64);
    snprintf(m, sizeof m, "%#llx %u 0 0",
             static_cast<unsigned long long>(got_vma + 16),
             R_X86_64_DTPMOD64);
    EXPECT_EQ(link.records(link.htab->elf.got_reloc_section),
              (std::vector<std::string>{a, b, m}));
    // The code is unchanged and the TLSGD fields point at the GOT pair.
    const std::vector<uint8_t> original = [&] {
      // A second link is built to get the assembled bytes, since relocating changed those of the
      // first. Its constructor clears the recorders, so messages have to be checked before this
      // point.
      link_state fresh(obj, x32, KEL_LINK_OUTPUT_SHARED);
      return fresh.contents;
    }();
    const uint64_t roff = link.relocs[0].r_offset;
    for (uint64_t i = 0; i < roff; ++i)
      EXPECT_EQ(link.contents[i], original[i]) << i;
    // Puts the four little-endian bytes together and sign-extends the result. The top byte is
    // widened to unsigned first, so that shifting it by 24 can't overflow a signed int.
    const int64_t field = static_cast<int32_t>(
        link.contents[roff] | link.contents[roff + 1] << 8 |
        link.contents[roff + 2] << 16 | uint32_t{link.contents[roff + 3]} << 24);
    // The displacement counts from the end of the field. With the field at offset 4, 0x203000 less
    // 0x201008 gives 0x1ff8.
    EXPECT_EQ(text_vma + roff + 4 + static_cast<uint64_t>(field), got_vma);
  }
}

}  // namespace

namespace {

// In an x32 shared library a 64-bit pointer with an addend becomes
// R_X86_64_RELATIVE64; an addend whose sign bit the sum does not keep is
// out of range.
TEST(Relocate, X32PointerWithAddendBecomesRelative64) {
  // z is at offset 0 and the pointer at offset 4, with an addend of -0x10. The expected message
  // names `.data' because the relocation is against the section symbol, not z.
  assemble("rel64.o", "  .data\nz: .long 0\n  .quad z - 0x10\n", true);
  struct vma_case {
    kel_vma vma;
    bool ok;
  };
  // The addend is negative, so the 32-bit sum must be negative too. 0x80000100 - 0x10 is
  // 0x800000f0, whose sign bit is set, and passes; 0x205000 - 0x10 is 0x204ff0, whose sign bit is
  // clear, and is refused.
  for (const vma_case vc : {vma_case{0x80000100, true},
                            vma_case{0x205000, false}}) {
    SCOPED_TRACE(vc.vma);
    link_state link("rel64.o", true, KEL_LINK_OUTPUT_SHARED, ".data");
    ASSERT_TRUE(link.ready());
    link.text->output_section->vma = vc.vma;
    // Twelve bytes hold exactly one x32 record.
    kel_section *rela = link.made(".rela.data", 0x206000, 12);
    kel_elf_section_data_of(link.text)->dynamic_reloc_section = rela;
    ASSERT_EQ(link.relocate(), vc.ok ? 1 : 0)
        << testing::PrintToString(messages());
    if (vc.ok) {
      char want[64];
      snprintf(want, sizeof want, "%#llx %u 0 %lld",
               static_cast<unsigned long long>(vc.vma + 4),
               R_X86_64_RELATIVE64,
               static_cast<long long>(static_cast<int32_t>(vc.vma - 0x10)));
      EXPECT_EQ(link.records(rela), std::vector<std::string>{want});
      EXPECT_TRUE(messages().empty());
    } else {
      // A refused pointer must not leave a half-made record behind.
      EXPECT_EQ(rela->reloc_count, 0u);
      EXPECT_EQ(messages(),
                std::vector<std::string>{
                    "rel64.o: addend -0x10 in relocation R_X86_64_64 against "
                    "symbol `.data' at 0x4 in section `.data' is out of "
                    "range"});
    }
  }
}

}  // namespace

namespace {

uint64_t read64(const uint8_t *p) {
  uint64_t v = 0;
  // Assembles the value from the highest byte down, which reads little-endian data whatever the
  // byte order of the host. The caller makes sure that eight bytes are there.
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Pointers in writable data of a shared library: against a preemptible
// symbol a dynamic relocation carries the addend and the field is left;
// against a hidden or a local one R_X86_64_RELATIVE carries the address
// and the field is written too.
TEST(Relocate, SharedLibraryPointers) {
  // The four zero bytes after z align the pointers, which then sit at offsets 8, 16 and 24 of
  // .data.
  assemble("pointers.o",
           "  .text\n  .globl foo\n  .type foo,@function\nfoo: ret\n"
           "  .globl bar\n  .hidden bar\n  .type bar,@function\nbar: ret\n"
           "  .data\nz: .long 0\n  .long 0\n  .quad foo + 8\n  .quad bar\n"
           "  .quad z + 4\n",
           false);
  link_state link("pointers.o", false, KEL_LINK_OUTPUT_SHARED, ".data");
  ASSERT_TRUE(link.ready());
  // This makes foo a dynamic symbol and so preemptible. bar is hidden and z is local, so their
  // addresses are already settled relative to the library.
  link.entry("foo")->dynamic_index = 2;
  kel_section *rela = link.made(".rela.data", 0x206000, 3 * 24);
  // Tells the relocator where records for this section go; the relocation scan would normally have
  // made the connection.
  kel_elf_section_data_of(link.text)->dynamic_reloc_section = rela;
  ASSERT_EQ(link.relocate(), 1) << testing::PrintToString(messages());
  const kel_vma data = 0x205000;
  // foo is a single one-byte return at the start of .text, so bar follows at offset 1.
  const kel_vma bar = text_vma + 1;
  char a[64], b[64], c[64];
  snprintf(a, sizeof a, "%#llx %u 2 8",
           static_cast<unsigned long long>(data + 8), R_X86_64_64);
  snprintf(b, sizeof b, "%#llx %u 0 %llu",
           static_cast<unsigned long long>(data + 16), R_X86_64_RELATIVE,
           static_cast<unsigned long long>(bar));
  snprintf(c, sizeof c, "%#llx %u 0 %llu",
           static_cast<unsigned long long>(data + 24), R_X86_64_RELATIVE,
           static_cast<unsigned long long>(data + 4));
  EXPECT_EQ(link.records(rela), (std::vector<std::string>{a, b, c}));
  // The addend 8 travels in the record, not in the field, so the field stays zero as assembled.
  EXPECT_EQ(read64(&link.contents[8]), 0u);
  EXPECT_EQ(read64(&link.contents[16]), bar);
  EXPECT_EQ(read64(&link.contents[24]), data + 4);
}

// A local symbol loaded through the GOT in PIC output: its word is
// written once, with one R_X86_64_RELATIVE, for every load.
TEST(Relocate, LocalGotWordWrittenOnce) {
  assemble("localgot.o",
           "  .text\n  .globl _start\n_start:\n"
           "  movq z@GOTPCREL(%rip), %rax\n  movq z@GOTPCREL(%rip), %rcx\n"
           "  .data\n  .long 0\nz: .long 0\n",
           false);
  link_state link("localgot.o", false, KEL_LINK_OUTPUT_SHARED);
  ASSERT_TRUE(link.ready());
  kel_elf_object_data *tdata = kel_elf_tdata(link.in.get());
  const uint64_t locals = tdata->symtab_header.sh_info;
  tdata->local_got =
      static_cast<int64_t *>(kel_zalloc(link.in.get(), locals * 8));
  // Every local symbol gets the same GOT offset, which saves looking up the index of z. Only z is
  // loaded through the GOT, so the shared offset causes no clash.
  for (uint64_t i = 0; i < locals; ++i) tdata->local_got[i] = 8;
  // There is room for two records although one is expected, so a repeated write would show up as a
  // second entry in the comparison below.
  link.with_got(16, 2);
  ASSERT_EQ(link.relocate(), 1) << testing::PrintToString(messages());
  const kel_vma z = 0x205000 + 4;
  char want[64];
  snprintf(want, sizeof want, "%#llx %u 0 %llu",
           static_cast<unsigned long long>(got_vma + 8), R_X86_64_RELATIVE,
           static_cast<unsigned long long>(z));
  EXPECT_EQ(link.records(link.htab->elf.got_reloc_section),
            std::vector<std::string>{want});
  EXPECT_EQ(read64(link.htab->elf.got_section->contents + 8), z);
  // Both loads reach the word at 0x203008, from different places: the first ends at 0x201007 and
  // gives 8193, the second at 0x20100e and gives 8186.
  EXPECT_EQ(link.disassembly(),
            (std::vector<std::string>{"movq 8193(%rip), %rax",
                                      "movq 8186(%rip), %rcx"}));
}

// Relocations against a discarded section: the field is cleared and the
// relocation emptied; a relocatable link drops those of debugging
// sections; a field that does not fit its section is reported, not
// cleared.
TEST(Relocate, AgainstDiscardedSections) {
  // The debugging section is 24 bytes long: a plain 1 at offset 0 and references to foo at 8 and
  // 16.
  assemble("discarded.o",
           "  .section .text.foo,\"ax\"\n  .globl foo\nfoo: ret\n"
           "  .section .debug_info,\"\",@progbits\n  .quad 1\n  .quad foo\n"
           "  .quad foo + 1\n",
           false);
  {
    link_state link("discarded.o", false, KEL_LINK_OUTPUT_PDE, ".debug_info");
    ASSERT_TRUE(link.ready());
    // A section sent to the absolute section counts as discarded, so this one assignment turns foo
    // into a symbol without a place in the output.
    kel_get_section_by_name(link.in.get(), ".text.foo")->output_section =
        kel_abs_section_ptr;
    ASSERT_EQ(link.relocate(), 1) << testing::PrintToString(messages());
    EXPECT_EQ(read64(&link.contents[8]), 0u);
    EXPECT_EQ(read64(&link.contents[16]), 0u);
    // In a final link the entries stay in the list and are merely emptied, so the count still
    // covers both.
    EXPECT_EQ(link.text->reloc_count, 2u);
    EXPECT_EQ(link.relocs[0].r_info, 0u);
    EXPECT_EQ(link.relocs[1].r_info, 0u);
  }
  {
    link_state link("discarded.o", false, KEL_LINK_OUTPUT_RELOCATABLE,
                    ".debug_info");
    ASSERT_TRUE(link.ready());
    kel_get_section_by_name(link.in.get(), ".text.foo")->output_section =
        kel_abs_section_ptr;
    elf_shdr *rh = kel_elf_section_data_of(link.text)->rela.header_ptr;
    const uint64_t before = rh->sh_size;
    ASSERT_EQ(link.relocate(), 1) << testing::PrintToString(messages());
    EXPECT_EQ(link.text->reloc_count, 0u);
    // The relocatable link removes the entries altogether, and the relocation section's header has
    // to shrink with them, by two records.
    EXPECT_EQ(rh->sh_size, before - 2 * rh->sh_entsize);
  }
  {
    link_state link("discarded.o", false, KEL_LINK_OUTPUT_PDE, ".debug_info");
    ASSERT_TRUE(link.ready());
    kel_get_section_by_name(link.in.get(), ".text.foo")->output_section =
        kel_abs_section_ptr;
    // Moves the 8-byte field to offset 20 of a 24-byte section, where it would end at 28. The
    // offset appears in the message as 0x14.
    link.relocs[1].r_offset = link.text->size - 4;
    const std::vector<uint8_t> before = link.contents;
    EXPECT_EQ(link.relocate(), 0);
    EXPECT_EQ(messages(), std::vector<std::string>{
                              "discarded.o(.debug_info+0x14): reloc against "
                              "`foo': error 2"});
    // The comparison starts at 16 because the first relocation is still valid and clears bytes 8
    // to 15 before the second one fails.
    EXPECT_EQ(std::vector<uint8_t>(link.contents.begin() + 16,
                                   link.contents.end()),
              std::vector<uint8_t>(before.begin() + 16, before.end()));
  }
}

// Relocations against local symbols, the bulk of a link's (debugging
// data against section symbols): their fields, an overflow reported
// through the callback while the link goes on, a discarded section's
// cleared field and a place outside the section.
TEST(Relocate, AgainstLocalSymbols) {
  // Names starting with ".L" don't enter the symbol table, so the relocations refer to section
  // symbols and carry the label's offset in the addend. That is why the messages name `.text.foo'
  // and the overflow names ".far".
  assemble("locals.o",
           "  .text\n  nop\n.Ll: ret\n"
           "  .section .text.foo,\"ax\"\n  nop\n.Lf: ret\n"
           "  .section .far,\"a\"\n  .long 0\n.Lfar: .long 0\n"
           "  .data\n  .quad .Ll + 8\n  .long .Ll\n  .long .Ll - .\n"
           "  .long .Lfar\n  .quad .Lf\n"
           "  .section .debug_info,\"\",@progbits\n  .long .Ll\n"
           "  .quad .Lf + 1\n",
           false);
  // Exactly 4 GiB, one more than an unsigned 32-bit field can hold.
  constexpr kel_vma far_vma = 0x100000000;
  struct local_case {
    const char *name;
    const char *section;
    bool discard_foo;      // .text.foo discarded
    int64_t patch_offset;  // non-negative: the last relocation's new place
    int result;
    // A plain function pointer is enough because the lambdas below capture nothing; what they need
    // comes in through the link.
    void (*check)(const link_state &);
  };
  const local_case cases[] = {
      {"fields", ".data", false, -1, 1,
       [](const link_state &l) {
         EXPECT_EQ(read64(&l.contents[0]), text_vma + 1 + 8);
         // Reads eight bytes and keeps the low four, as the upper half belongs to the next field.
         EXPECT_EQ(read64(&l.contents[8]) & 0xffffffffu, text_vma + 1);
         // The field is relative to its own address: 0x201001 less 0x20500c is -0x400b, stored as
         // 0xffffbff5.
         EXPECT_EQ(read64(&l.contents[12]) & 0xffffffffu,
                   (text_vma + 1 - (0x205000 + 12)) & 0xffffffffu);
         EXPECT_EQ(read64(&l.contents[20]), 0x205000u + 1);
         // .Lfar lies beyond 4 GiB: R_X86_64_32 overflows.
         EXPECT_EQ(overflows(), std::vector<std::string>{".far R_X86_64_32 16"});
         EXPECT_TRUE(messages().empty());
       }},
      {"debugging_data", ".debug_info", false, -1, 1,
       [](const link_state &l) {
         EXPECT_EQ(read64(&l.contents[0]) & 0xffffffffu, text_vma + 1);
         EXPECT_EQ(read64(&l.contents[4]), 0x205000u + 2);
         EXPECT_TRUE(overflows().empty());
       }},
      {"discarded_section", ".debug_info", true, -1, 1,
       [](const link_state &l) {
         EXPECT_EQ(read64(&l.contents[0]) & 0xffffffffu, text_vma + 1);
         EXPECT_EQ(read64(&l.contents[4]), 0u);
         EXPECT_EQ(l.relocs[1].r_info, 0u);
         // The relocation against .text, which is still part of the output, must not be emptied
         // along with its neighbour.
         EXPECT_NE(l.relocs[0].r_info, 0u);
       }},
      {"place_outside_section", ".debug_info", false, 8, 0,
       [](const link_state &) {
         EXPECT_EQ(messages(), std::vector<std::string>{
                                   "locals.o(.debug_info+0x8): reloc against "
                                   "`.text.foo': error 2"});
       }},
  };
  for (const local_case &c : cases) {
    SCOPED_TRACE(c.name);
    link_state link("locals.o", false, KEL_LINK_OUTPUT_PDE, c.section);
    ASSERT_TRUE(link.ready());
    kel_section *far = kel_get_section_by_name(link.in.get(), ".far");
    ASSERT_NE(far, nullptr);
    // Moves .far out of the shared output section, so that it alone lies beyond the reach of 32
    // bits.
    far->output_section = link.output_section(".far", far_vma, KEL_SEC_ALLOC);
    kel_section *foo = kel_get_section_by_name(link.in.get(), ".text.foo");
    ASSERT_NE(foo, nullptr);
    if (c.discard_foo) foo->output_section = kel_abs_section_ptr;
    if (c.patch_offset >= 0)
      link.relocs.back().r_offset = static_cast<uint64_t>(c.patch_offset);
    EXPECT_EQ(link.relocate(), c.result) << testing::PrintToString(messages());
    // The checks read the shared recorders, so they run before the next round's constructor
    // empties them.
    c.check(link);
  }
}

}  // namespace

namespace {

// The thread-pointer offset rounds the TLS segment up to the back end's
// static TLS alignment: 16 for Solaris, 1 elsewhere.
TEST(Tpoff, RoundsTheSegmentToTheStaticTlsAlignment) {
  // Both targets use the same addresses and sizes, so differing results come from the back end's
  // alignment alone.
  for (const kel_target *target : {&x86_64_elf64_vec, &x86_64_elf64_sol2_vec}) {
    SCOPED_TRACE(target->name);
    object_ptr out(kel_openw(path("tpoff.out").c_str(), "elf64-x86-64"));
    ASSERT_NE(out, nullptr);
    // The target is replaced before the format is set, so whatever the output sets up from then on
    // belongs to the chosen back end.
    out->target = target;
    ASSERT_TRUE(kel_set_format(out.get(), kel_format_object));
    kel_link_info info{};
    info.output = out.get();
    // The generic ELF table is enough here, since the test fills in just the TLS section and its
    // size.
    info.link_hash = _kel_elf_link_hash_table_create(out.get());
    kel_elf_link_hash_table *htab = kel_elf_hash_table(&info);
    ASSERT_NE(htab, nullptr);
    // No TLS section: both offsets are of the address alone.
    EXPECT_EQ(elf_x86_64_tpoff(&info, 0x1234), 0u);
    kel_section *tls =
        kel_make_section_with_flags(out.get(), ".tdata", KEL_SEC_ALLOC);
    tls->vma = 0x4000;
    htab->tls_section = tls;
    htab->tls_size = 24;
    // A size of 24 rounds up to 32 with an alignment of 16 and stays 24 with an alignment of 1.
    // The start of the block is that far below the thread pointer.
    const int64_t want = target == &x86_64_elf64_sol2_vec ? -32 : -24;
    EXPECT_EQ(static_cast<int64_t>(elf_x86_64_tpoff(&info, 0x4000)), want);
    EXPECT_EQ(static_cast<int64_t>(elf_x86_64_tpoff(&info, 0x4008)), want + 8);
    // The offset within the module's block counts from the start of the section, so no rounding
    // enters into it.
    EXPECT_EQ(elf_x86_64_dtpoff(&info, 0x4008), 8u);
    // A size that cannot be rounded counts as all ones.
    htab->tls_size = ~uint64_t{0} - 2;
    // The size is 2^64 - 3. Rounding it to 16 would overflow, so it becomes 2^64 - 1 and the
    // offset wraps to 1. With an alignment of 1 it stays as it is and the offset wraps to 3.
    EXPECT_EQ(elf_x86_64_tpoff(&info, 0x4000),
              target == &x86_64_elf64_sol2_vec ? 1u : 3u);
  }
}

}  // namespace

namespace {

// A TLS descriptor kept in a shared library: one R_X86_64_TLSDESC in
// ".rela.plt" at the descriptor's ".got.plt" words, the lea pointing at
// them and the code unchanged.
TEST(Relocate, SharedLibraryKeepsTlsDescriptors) {
  for (bool x32 : {false, true}) {
    SCOPED_TRACE(x32 ? "x32" : "x86-64");
    const std::string obj = x32 ? "shared_desc32.o" : "shared_desc64.o";
    assemble(obj,
             program(std::string(desc_y) +
                         "  leaq x@tlsdesc(%rip), %rax\n"
                         "  call *x@tlscall(%rax)\n",
                     false),
             x32);
    link_state link(obj, x32, KEL_LINK_OUTPUT_SHARED);
    ASSERT_TRUE(link.ready());
    // Allocates the per-symbol arrays for local symbols, which the lines below fill in for y as
    // the scan and the sizing would.
    ASSERT_TRUE(elf_x86_64_make_local_arrays(link.in.get()));
    kel_elf_link_hash_entry *x = link.entry("x");
    x86_64_entry(x)->tls_type = GOT_TLS_GDESC;
    x86_64_entry(x)->tlsdesc_got = 40;
    x->dynamic_index = 2;
    // The special offset says that x has a descriptor but no ordinary GOT entry.
    x->got.offset = elf_x86_tlsdesc_only;
    // y, local: its descriptor comes first.
    const elf_x86_64_local_arrays locals = elf_x86_64_locals(link.in.get());
    // relocs[0] belongs to y's lea, so its symbol index is y's. The index is packed differently in
    // the two formats, hence the two extractors.
    const uint64_t yi = x32 ? elf32_r_sym(link.relocs[0].r_info)
                            : elf64_r_sym(link.relocs[0].r_info);
    ASSERT_LT(yi, locals.count);
    locals.tls_type[yi] = GOT_TLS_GDESC;
    locals.tlsdesc_got[yi] = 24;
    locals.got[yi] = static_cast<int64_t>(elf_x86_tlsdesc_only);
    link.with_got(8, 1);
    // 56 bytes are the 24 reserved at the front plus two descriptors of 16 bytes, at 24 for y and
    // at 40 for x.
    link.htab->elf.got_plt_section->size = 56;
    link.htab->elf.got_plt_section->contents =
        static_cast<uint8_t *>(kel_zalloc(link.out.get(), 56));
    const uint64_t rsize = x32 ? 12 : 24;
    link.htab->elf.plt_reloc_section =
        link.made(".rela.plt", 0x207000, 2 * rsize);
    // Copied before relocating, since the rewrite happens in place.
    const std::vector<uint8_t> original = link.contents;
    ASSERT_EQ(link.relocate(), 1) << testing::PrintToString(messages());
    const kel_vma gotplt = 0x203800;
    char a[64], b[64];
    // y is local, so its record names no symbol and carries y's offset in the TLS block, 8, as the
    // addend. x is named by its dynamic index and needs no addend.
    snprintf(a, sizeof a, "%#llx %u 0 8",
             static_cast<unsigned long long>(gotplt + 24), R_X86_64_TLSDESC);
    snprintf(b, sizeof b, "%#llx %u 2 0",
             static_cast<unsigned long long>(gotplt + 40), R_X86_64_TLSDESC);
    EXPECT_EQ(link.records(link.htab->elf.plt_reloc_section),
              (std::vector<std::string>{a, b}));
    EXPECT_TRUE(link.records(link.htab->elf.got_reloc_section).empty());
    // Only the lea fields changed: each now reaches its descriptor.
    for (size_t i = 0; i < original.size(); ++i) {
      // Each access is a 7-byte lea and a 2-byte call. The displacements therefore sit at 3 to 6
      // and, nine bytes on, at 12 to 15.
      const bool field = (i >= 3 && i < 7) || (i >= 12 && i < 16);
      if (!field) EXPECT_EQ(link.contents[i], original[i]) << i;
    }
    const auto disp = [&](size_t at) {
      return static_cast<int64_t>(static_cast<int32_t>(
          link.contents[at] | link.contents[at + 1] << 8 |
          link.contents[at + 2] << 16 |
          uint32_t{link.contents[at + 3]} << 24));
    };
    // 7 and 16 are the ends of the two lea instructions, from which their displacements count.
    EXPECT_EQ(text_vma + 7 + static_cast<uint64_t>(disp(3)), gotplt + 24);
    EXPECT_EQ(text_vma + 16 + static_cast<uint64_t>(disp(12)), gotplt + 40);
  }
}

}  // namespace

namespace {

// Reads a signed little-endian 32-bit displacement. Add it to the address just after the field to
// get the target; the field must lie wholly inside the vector.
int64_t disp32(const std::vector<uint8_t> &c, size_t at) {
  return static_cast<int32_t>(c[at] | c[at + 1] << 8 | c[at + 2] << 16 |
                              uint32_t{c[at + 3]} << 24);
}

// An indirect function in a static executable: calls and GOT loads go
// through its ".iplt" entry and ".igot.plt" slot, which is filled here; a
// call to a local function is applied to the function itself.
TEST(Relocate, StaticIndirectFunctionGoesThroughIplt) {
  // The offsets used below follow from the instruction sizes: the calls end at 5 and 17, the load
  // at 12, loc is at 18 and ifn at 19.
  assemble("static_ifunc.o",
           "  .text\n  .globl _start\n_start:\n  call ifn\n"
           "  movq ifn@GOTPCREL(%rip), %rax\n  call loc\n  ret\nloc: ret\n"
           "  .globl ifn\n  .type ifn,@gnu_indirect_function\nifn: ret\n",
           false);
  link_state link("static_ifunc.o", false, KEL_LINK_OUTPUT_PDE);
  ASSERT_TRUE(link.ready());
  kel_elf_link_hash_entry *ifn = link.entry("ifn");
  // Offset 0 is the first ".iplt" entry, a real one. The GOT offset says that ifn has no word in
  // ".got", so the load has to use the ".igot.plt" slot.
  ifn->plt.offset = 0;
  ifn->got.offset = elf_x86_no_offset;
  link.htab->elf.got_section = link.made(".got", got_vma, 0);
  link.htab->elf.ifunc_plt_section = link.made(".iplt", 0x208000, 16);
  link.htab->elf.ifunc_got_section = link.made(".igot.plt", 0x209000, 8);
  ASSERT_EQ(link.relocate(), 1) << testing::PrintToString(messages());
  // call ifn -> its .iplt entry
  EXPECT_EQ(text_vma + 5 + static_cast<uint64_t>(disp32(link.contents, 1)),
            0x208000u);
  // movq ifn@GOTPCREL(%rip) -> the .igot.plt slot, holding the resolver
  EXPECT_EQ(text_vma + 12 + static_cast<uint64_t>(disp32(link.contents, 8)),
            0x209000u);
  const kel_vma ifn_address = text_vma + 19;
  // The slot starts out holding the address of the resolver itself, the function's own code at
  // offset 19 of .text.
  EXPECT_EQ(read64(link.htab->elf.ifunc_got_section->contents), ifn_address);
  // call loc -> loc itself
  EXPECT_EQ(text_vma + 17 + static_cast<uint64_t>(disp32(link.contents, 13)),
            text_vma + 18);
}

}  // namespace

namespace {

// A relocation naming a symbol past the table is refused, local range or
// global range alike.
TEST(Relocate, RefusesSymbolIndexesPastTheTable) {
  assemble("bad_index.o", "  .text\n  .globl _start\n_start: call g\n",
           false);
  // The larger index has all 32 bits set. The message prints indexes as signed, so it is expected
  // to read -1.
  for (uint64_t index : {uint64_t{0x7fffff}, uint64_t{0xffffffff}}) {
    link_state link("bad_index.o", false, KEL_LINK_OUTPUT_PDE);
    ASSERT_TRUE(link.ready());
    link.relocs[0].r_info = elf64_r_info(index, link.relocs[0].r_info & 0xff);
    EXPECT_EQ(link.relocate(), 0);
    EXPECT_EQ(messages(),
              std::vector<std::string>{"bad_index.o: bad symbol index: " +
                                       std::to_string(static_cast<int>(index))});
  }
  // A table whose header claims more locals than it holds.
  link_state link("bad_index.o", false, KEL_LINK_OUTPUT_PDE);
  ASSERT_TRUE(link.ready());
  elf_shdr *symtab = &kel_elf_tdata(link.in.get())->symtab_header;
  const uint64_t count = symtab->sh_size / symtab->sh_entsize;
  // The header is changed after the constructor has built its arrays from the true count. An index
  // of count + 2 then passes for a local symbol while lying beyond the end of those arrays, so
  // comparing it with sh_info alone would not catch it.
  symtab->sh_info = static_cast<uint32_t>(count + 10);
  link.relocs[0].r_info = elf64_r_info(count + 2, link.relocs[0].r_info & 0xff);
  EXPECT_EQ(link.relocate(), 0);
  EXPECT_EQ(messages().size(), 1u);
}

}  // namespace
