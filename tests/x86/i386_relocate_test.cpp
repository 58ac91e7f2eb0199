// The i386 section relocator, run on llvm-mc objects in a link state built
// by hand: the fields and dynamic relocations it writes (checked against
// ld.lld's output for the same object where ld.lld makes the same choice),
// its GOT words, and the messages of refused and malformed relocations.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../common/fixture-dir.h"
#include "../common/object.h"
#include "../common/param-name.h"
#include "elf-link/elf-link.h"
#include "kel.h"
#include "kel/bytes.h"
#include "kel/elf-common.h"
#include "kel/elf-link.h"
#include "kel/section.h"
#include "x86/elf-i386-link.h"
#include "x86/elf-x86-reloc.h"

namespace {

using kel_test::object_ptr;
using kel_test::path;

// ---- Reports, formatted as the default handler prints them ----

std::vector<std::string> &messages() {
  // A function-local static, because the report handler is a plain function with no context
  // argument. Each new link_state clears it, so read the messages of one link before building the
  // next.
  static std::vector<std::string> m;
  return m;
}

// "%B" and "%A" (whose arguments come first) print as base names.
void report_handler(const char *fmt, ...) {
  // The text is built in two passes over FMT. The first takes the "%A" and "%B" arguments off AP
  // in their order of appearance, which leaves AP at the first ordinary argument. The second puts
  // the names into the text, and vsnprintf then formats what remains with that same AP.
  va_list ap;
  va_start(ap, fmt);
  std::vector<std::string> names;
  for (const char *p = fmt; *p != '\0'; ++p) {
    if (p[0] != '%') continue;
    if (p[1] == 'B') {
      const kel *obj = va_arg(ap, const kel *);
      std::string n = obj != nullptr ? obj->filename : "(null)";
      // Only the part after the last slash is kept, so the expected messages need not know the
      // scratch directory: "/tmp/a/odd.o" becomes "odd.o".
      const size_t slash = n.rfind('/');
      names.push_back(slash == std::string::npos ? n : n.substr(slash + 1));
    } else if (p[1] == 'A') {
      const kel_section *s = va_arg(ap, const kel_section *);
      names.push_back(s != nullptr ? s->name : "(null)");
    }
  }
  // Collects the format with the names filled in and the other conversions copied as they are.
  // NEXT counts the names used, which works because both passes meet the same conversions in the
  // same order.
  std::string rest;
  size_t next = 0;
  for (const char *p = fmt; *p != '\0'; ++p) {
    if (p[0] == '%' && (p[1] == 'A' || p[1] == 'B')) {
      for (char c : names[next++]) {
        rest += c;
        // The result is used as a format string again, so a percent sign inside a name is doubled
        // to come out as itself instead of consuming an argument.
        if (c == '%') rest += '%';
      }
      // Steps over the letter of the conversion; the loop's own increment steps over the percent
      // sign.
      ++p;
    } else {
      rest += *p;
    }
  }
  // A report longer than 1023 characters is cut here, and a comparison with its full text would
  // then fail.
  char buf[1024];
  vsnprintf(buf, sizeof buf, rest.c_str(), ap);
  va_end(ap);
  messages().push_back(buf);
}

// Returned by reference so that the handler can count up and the link_state constructor can reset
// it to zero.
int &assertions() {
  static int n = 0;
  return n;
}
// Counts and returns, so the relocator goes on after a failed consistency check and its return
// value can still be tested. The arguments are dropped: the tests ask just whether the count is
// zero.
void record_assertion(const char *, const char *, const char *, int) {
  ++assertions();
}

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
// Keeps one line per overflow: the symbol, the relocation type and the address argument in
// decimal. For a byte field that follows one long in ".data" the line is "x R_386_8 4".
void record_overflow(kel_link_info *, kel_link_hash_entry *, const char *name,
                     const char *reloc_name, kel_vma, kel *, kel_section *,
                     kel_vma address) {
  overflows().push_back(std::string(name) + " " + reloc_name + " " +
                        std::to_string(address));
}

// The members not set here stay zero from the value initialisation. The object has static storage,
// so the pointer that link_state puts in its link info stays good for the whole run.
constexpr kel_link_callbacks callbacks = [] {
  kel_link_callbacks c{};
  c.einfo = ignore_einfo;
  c.undefined_symbol = record_undefined;
  c.reloc_overflow = record_overflow;
  return c;
}();

// ---- Fixtures ----

::testing::AssertionResult run_ok(const std::string &command) {
  // Runs COMMAND in the scratch directory with its error output merged in, so that a failed
  // assertion shows what the tool printed.
  int status = 0;
  const std::string out = kel_test::sh_output(
      "cd '" + kel_test::scratch() + "' && " + command + " 2>&1", &status);
  if (status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << command << "\n" << out;
}

// The exit status is not looked at. Callers pick out the lines they recognise, so a tool that
// fails shows up as missing entries in the comparison that follows.
std::string output_of(const std::string &command) {
  return kel_test::sh_output("cd '" + kel_test::scratch() + "' && " +
                             command + " 2>&1");
}

::testing::AssertionResult assemble(const std::string &name,
                                    const std::string &text) {
  // The source is named after the whole object name: "got32x.o" is assembled from "got32x.o.s".
  // Tests that share an object name therefore overwrite each other's files in the scratch
  // directory.
  if (kel_test::write_text(name + ".s", text).empty())
    return ::testing::AssertionFailure() << "cannot write " << name;
  return run_ok("llvm-mc -filetype=obj -triple=i386-linux-gnu " + name +
                ".s -o " + name);
}

// The section addresses of FILE as llvm-readelf lists them.
std::map<std::string, kel_vma> section_addresses(const std::string &file) {
  std::map<std::string, kel_vma> out;
  for (const std::string &line :
       kel_test::lines(output_of("llvm-readelf -S --wide " + file))) {
    // The name is searched for by its leading dot and by the type word after it, not by a fixed
    // position, because the index column gives one word or two depending on its width.
    const std::vector<std::string> w = kel_test::words(line);
    // "[Nr] Name Type Address ..." with "[ N]" split in two words.
    for (size_t i = 0; i + 2 < w.size(); ++i)
      if (w[i].size() > 1 && w[i][0] == '.' && w[i].back() != ':' &&
          (w[i + 1] == "PROGBITS" || w[i + 1] == "NOBITS")) {
        // The address is the second word after the name, printed in hexadecimal without a prefix,
        // hence the explicit base 16. Sections of types other than the two accepted ones do not
        // enter the map.
        out[w[i]] = std::strtoull(w[i + 2].c_str(), nullptr, 16);
        break;
      }
  }
  return out;
}

// GOT-relative values are often negative, and this cuts them to the 32 bits the field holds. With
// the addresses used below, 0x9004 - 0x9800 is -0x7fc, which becomes 0xfffff804.
uint32_t u32(uint64_t v) { return static_cast<uint32_t>(v); }

// The "#" flag gives a "0x" prefix except for zero, which prints as plain "0". link_state::records
// formats offsets with the same conversion, so the strings of both can be compared directly.
std::string hex(uint64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(v));
  return buf;
}

// The dynamic relocations of FILE as "0x<offset> <type name>".
std::vector<std::string> dynamic_relocations(const std::string &file) {
  std::vector<std::string> out;
  for (const std::string &line :
       kel_test::lines(output_of("llvm-readelf -r " + file))) {
    // A relocation row has the offset, the info word and the type name as its first three words.
    // Testing the third for "R_386_" skips the headings and blank lines.
    const std::vector<std::string> w = kel_test::words(line);
    if (w.size() >= 3 && w[2].rfind("R_386_", 0) == 0)
      out.push_back(hex(std::strtoull(w[0].c_str(), nullptr, 16)) + " " +
                    w[2]);
  }
  return out;
}

// Creates a hash table entry in layers. When ENTRY is null, room for the larger i386 entry is
// allocated first; the generic ELF part is then initialised, and the i386 fields last. Allocating
// just the generic size would let the later stores run past the entry.
kel_hash_entry *entry_newfunc(kel_hash_entry *entry, kel_hash_table *table,
                              const char *name) {
  if (entry == nullptr) {
    entry = static_cast<kel_hash_entry *>(
        kel_hash_allocate(table, sizeof(elf_i386_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _kel_elf_link_hash_newfunc(entry, table, name);
  if (entry == nullptr) return nullptr;
  // The cast relies on the generic entry lying at the start of the i386 one.
  auto *eh = reinterpret_cast<elf_i386_link_hash_entry *>(entry);
  eh->dyn_relocs = nullptr;
  eh->tls_type = I386_GOT_UNKNOWN;
  eh->gotoff_ref = 0;
  eh->has_got_reloc = 0;
  eh->has_non_got_reloc = 0;
  eh->tls_get_addr = 2;
  eh->function_pointer_refs = 0;
  // A new entry has no place in the PLT or GOT. A test that wants one sets the offset itself, and
  // it must not rely on zero meaning "none", because zero is a valid offset.
  elf_x86_set_offset(eh->plt_got, elf_x86_no_offset);
  eh->tlsdesc_got = elf_x86_no_offset;
  // What the sizing leaves for a symbol without entries.
  elf_x86_set_offset(eh->elf.got, elf_x86_no_offset);
  elf_x86_set_offset(eh->elf.plt, elf_x86_no_offset);
  return entry;
}

// ".got" lies below ".got.plt", from whose start GOT-relative fields are measured, so fields that
// reach ".got" are negative: its first word is at 0x9000 - 0x9800 = -0x800. The default input
// addresses go up in steps of 0x1000 and would reach this value at the ninth section.
constexpr kel_vma got_vma = 0x9000;
constexpr kel_vma got_plt_vma = 0x9800;

// One llvm-mc object linked into an output of a given kind, laid out by
// hand: each input section is its own output section, at the address
// given for its name or at 0x1000 times its position.
struct link_state {
  // Declared before the input so that it is destroyed after it: the input's sections point to
  // output sections that belong to this object.
  object_ptr out;
  object_ptr in;
  kel_link_info info{};
  // Stays null until the table has been initialised, which is how ready() sees an early failure.
  // It points to the same table as the link info, with the i386 type.
  elf_i386_link_hash_table *htab = nullptr;
  // Holds all the symbols of the object, the globals too, indexed by ELF symbol number.
  // local_sections runs parallel to it, with null for an undefined symbol.
  elf_sym *local_syms = nullptr;
  std::vector<kel_section *> local_sections;
  std::string object;
  // The relocated section: its contents (exactly its size, so that a
  // stray access shows) and relocations.
  kel_section *sec = nullptr;
  uint8_t *contents = nullptr;
  elf_rela *relocs = nullptr;

  // Opens the output, makes the hash table, opens the input, gives each input section an output
  // section, and then reads the symbols and enters the globals in the table. A constructor has no
  // result, so a step that fails just returns; callers must test ready() before using the object.
  link_state(const std::string &obj_name, unsigned int kind,
             const std::map<std::string, kel_vma> &addresses = {}) {
    // These records are shared by the whole program, so what an earlier link left is dropped here.
    // Two link_state objects alive together would write into the same lists.
    messages().clear();
    undefined_names().clear();
    overflows().clear();
    assertions() = 0;
    object = obj_name;
    out.reset(kel_openw(path(obj_name + ".out").c_str(), "elf32-i386"));
    if (out == nullptr || !kel_set_format(out.get(), kel_format_object))
      return;
    info.output_kind = kind;
    info.callbacks = &callbacks;
    info.output = out.get();
    auto *t = static_cast<elf_i386_link_hash_table *>(
        calloc(1, sizeof(elf_i386_link_hash_table)));
    if (t == nullptr) return;
    if (!_kel_elf_link_hash_table_init(&t->elf, out.get(), entry_newfunc,
                                       sizeof(elf_i386_link_hash_entry),
                                       KEL_ELF_I386_ELF_DATA)) {
      // The link info and htab are not set yet, so the table is released by hand and the object
      // stays not ready.
      free(t);
      return;
    }
    info.link_hash = &t->elf.root;
    htab = t;
    in = kel_test::open_object(path(obj_name), "elf32-i386");
    if (in == nullptr) return;

    kel_vma next = 0x1000;
    for (kel_section *s = in->first_section; s != nullptr; s = s->next) {
      const auto it = addresses.find(s->name);
      const kel_vma vma = it != addresses.end() ? it->second : next;
      // Advances for a section with a given address too, so a default address depends on position
      // alone: the third section gets 0x3000 even when the first two were placed by the map.
      next += 0x1000;
      // Each input section starts its own output section, so an address is the output section's
      // address plus the symbol's value. Tests that need a place inside a larger section change
      // the offset afterwards.
      s->output_offset = 0;
      // The output outlives the input: it keeps its own copy of the name.
      const size_t n = std::strlen(s->name) + 1;
      char *name = static_cast<char *>(kel_alloc(out.get(), n));
      if (name == nullptr) return;
      std::memcpy(name, s->name, n);
      s->output_section = output_section(name, vma, s->flags);
    }

    kel_elf_object_data *tdata = kel_elf_tdata(in.get());
    elf_shdr *symtab = &tdata->symtab_header;
    const uint64_t symcount = symtab->sh_size / symtab->sh_entsize;
    // Reading starts at symbol 0, the null symbol, so that the array can be indexed directly with
    // the symbol number from a relocation.
    local_syms = kel_elf_get_elf_syms(in.get(), symtab, symcount, 0, nullptr,
                                      nullptr, nullptr);
    if (local_syms == nullptr) return;
    for (uint64_t i = 0; i < symcount; ++i)
      local_sections.push_back(
          local_syms[i].st_shndx == SHN_UNDEF
              ? nullptr
              : kel_section_from_elf_index(in.get(), local_syms[i].st_shndx));
    // In an ELF symbol table the locals come first and sh_info is the number of the first global,
    // so the rest are globals.
    const uint64_t globals = symcount - symtab->sh_info;
    // The extra element keeps the request above zero bytes when the object has no globals.
    tdata->link_sym_hashes = static_cast<kel_elf_link_hash_entry **>(
        kel_zalloc(in.get(), (globals + 1) * sizeof(void *)));
    for (uint64_t i = symtab->sh_info; i < symcount; ++i) {
      const elf_sym &sym = local_syms[i];
      const char *name =
          kel_elf_sym_name(in.get(), symtab, &local_syms[i], nullptr);
      kel_elf_link_hash_entry *h = kel_elf_link::elf_entry(
          kel_link_hash_lookup(info.link_hash, name, true, true, false));
      // The type and the visibility are copied from the object because the relocator's choices
      // depend on them: the IFUNC cases need the first, and the hidden and protected ones the
      // second.
      h->elf_type = static_cast<uint8_t>(ELF_ST_TYPE(sym.st_info));
      h->st_other = sym.st_other;
      // Does by hand what reading the symbols into the link would do. A global with a section is
      // defined by a regular object at its value; one without is undefined, and a weak one is kept
      // apart from a strong one.
      if (local_sections[i] != nullptr) {
        h->root.type = kel_link_hash_defined;
        h->root.u.def.section = local_sections[i];
        h->root.u.def.value = sym.st_value;
        h->defined_regular = 1;
      } else {
        h->root.type = ELF_ST_BIND(sym.st_info) == STB_WEAK
                           ? kel_link_hash_undefweak
                           : kel_link_hash_undefined;
      }
      h->size = sym.st_size;
      // The array starts at the first global: with sh_info 3, symbol 5 goes into element 2.
      tdata->link_sym_hashes[i - symtab->sh_info] = h;
    }
  }

  // Frees the three arrays, which belong to this object, and closes the input while the output is
  // still open. The output goes afterwards, with the members.
  ~link_state() {
    free(local_syms);
    free(contents);
    free(relocs);
    in.reset();
  }

  // The hash table alone is not enough, as opening the input or reading the symbols can fail after
  // it is set. Once local_sections is filled the constructor has no further early return.
  bool ready() const { return htab != nullptr && !local_sections.empty(); }

  kel_section *output_section(const char *name, kel_vma vma, uint32_t flags) {
    kel_section *s = kel_make_section_anyway_with_flags(out.get(), name, flags);
    s->vma = vma;
    // The section is its own output section, so the address of a linker-made section is found by
    // the same path as that of an input section.
    s->output_section = s;
    return s;
  }

  // A linker-made section of SIZE bytes with zeroed contents.
  kel_section *made(const char *name, kel_vma vma, uint64_t size) {
    kel_section *s = output_section(name, vma, KEL_SEC_ALLOC);
    s->size = size;
    // One byte more than SIZE is allocated, so that a section of size zero, as in with_got(0, 0),
    // still asks for a real buffer.
    s->contents = static_cast<uint8_t *>(kel_zalloc(out.get(), size + 1));
    return s;
  }

  // ".got" of GOT_SIZE bytes, ".rel.got" with room for RELOCS records and
  // ".got.plt" with its three reserved words.
  void with_got(uint64_t got_size, uint64_t relocs_count) {
    // The sections get fixed addresses, and the tests compute their expected fields from them. A
    // GOT offset handed to a symbol must lie below GOT_SIZE, and the caller must count the
    // relocations it expects.
    htab->elf.got_section = made(".got", got_vma, got_size);
    // An i386 dynamic relocation has no addend field and takes 8 bytes: a word for the place and a
    // word for symbol and type.
    htab->elf.got_reloc_section =
        made(".rel.got", 0xa000, relocs_count * 8);
    htab->elf.got_plt_section = made(".got.plt", got_plt_vma, 12);
    // Tests of static executables switch this off again after the call, so the order of the two
    // matters.
    htab->elf.dynamic_sections_created = true;
  }

  // The dynamic-relocation section of input section NAME, with room for
  // COUNT records.
  kel_section *with_dynamic_relocs(const char *name, uint64_t count) {
    kel_section *s = input(name);
    if (s == nullptr) return nullptr;
    kel_section *r = made((std::string(".rel") + name).c_str(), 0xb000,
                          count * 8);
    // This link is how the relocator finds where to put the records for the input section. A COUNT
    // of zero gives it a section without room, for cases where no record may be written.
    kel_elf_section_data_of(s)->dynamic_reloc_section = r;
    return r;
  }

  kel_section *input(const char *name) const {
    return in != nullptr ? kel_get_section_by_name(in.get(), name) : nullptr;
  }

  elf_i386_link_hash_entry *entry(const char *name) {
    return i386_entry(kel_elf_link::follow_links(kel_elf_link::elf_entry(
        kel_link_hash_lookup(info.link_hash, name, false, false, false))));
  }

  // The value of symbol NAME as the relocator sees it.
  kel_vma address_of(const char *name) {
    // Searches the whole symbol table, since entry() reaches just the globals and the tests also
    // ask for local names such as "y". The output offset is not added, so the result holds for
    // sections that start their output section. A missing or undefined symbol gives all ones,
    // which no expected address equals.
    elf_shdr *symtab = &kel_elf_tdata(in.get())->symtab_header;
    for (size_t i = 0; i < local_sections.size(); ++i)
      if (std::strcmp(kel_elf_sym_name(in.get(), symtab, &local_syms[i],
                                       nullptr),
                      name) == 0 &&
          local_sections[i] != nullptr)
        return local_sections[i]->output_section->vma +
               local_syms[i].st_value;
    return ~kel_vma{0};
  }

  // Reads section NAME's contents and relocations.
  bool load(const char *name) {
    // May be called again for another section of the same link: the earlier buffers are freed
    // first and set to null, so a failure half way leaves nothing for the destructor to free
    // twice. Changes made to the old contents are lost, so check them before the next call.
    sec = input(name);
    if (sec == nullptr) return false;
    free(contents);
    free(relocs);
    contents = nullptr;
    relocs = nullptr;
    if (!kel_malloc_and_get_section(in.get(), sec, &contents)) return false;
    relocs = _kel_elf_link_read_relocs(in.get(), sec, nullptr, nullptr, false);
    return relocs != nullptr;
  }

  // Runs the relocator on the section that load() read, changing the contents and relocations in
  // place. The two handlers are installed just for this call and then put back, so messages from
  // the set-up steps are not recorded. The result is 1 when the link may go on and 0 when it must
  // fail.
  int relocate() {
    kel_error_handler_type old = kel_set_error_handler(report_handler);
    kel_assert_handler_type old_assert =
        kel_set_assert_handler(record_assertion);
    const int r = elf_i386_relocate_section(out.get(), &info, in.get(), sec,
                                            contents, relocs, local_syms,
                                            local_sections.data());
    kel_set_assert_handler(old_assert);
    kel_set_error_handler(old);
    return r;
  }

  // Reads the little-endian word at OFF in the relocated section; OFF counts from the start of the
  // section, not of an instruction.
  uint32_t field(uint64_t off) const {
    return static_cast<uint32_t>(kel_getl32(contents + off));
  }

  uint32_t word(const kel_section *s, uint64_t off) const {
    return static_cast<uint32_t>(kel_getl32(s->contents + off));
  }

  // The records appended to SEC as "0x<offset> <type name> <symbol>".
  std::vector<std::string> records(const kel_section *s) const {
    // Walks as many 8-byte records as the section's reloc_count says were added. The second word
    // holds the type in its low 8 bits and the symbol number above them: 0x202 is type 2,
    // R_386_PC32, against symbol 2.
    std::vector<std::string> out_records;
    for (uint32_t i = 0; i < s->reloc_count; ++i) {
      const uint8_t *r = s->contents + i * 8;
      const uint64_t info_word = kel_getl32(r + 4);
      char buf[128];
      snprintf(buf, sizeof buf, "%#llx %s %llu",
               static_cast<unsigned long long>(kel_getl32(r)),
               elf_i386_rtype_to_howto(
                   out.get(), static_cast<uint32_t>(info_word & 0xff))
                   ->name,
               static_cast<unsigned long long>(info_word >> 8));
      out_records.push_back(buf);
    }
    return out_records;
  }

  // The relocated section written back into a copy of the object, as
  // llvm-objdump decodes it; each line "mnemonic operands <target>".
  std::vector<std::string> disassembly() const {
    std::vector<uint8_t> file = kel_test::read_bytes(object);
    std::memcpy(file.data() + sec->file_offset, contents, sec->size);
    const std::string copy = object + ".relocated";
    EXPECT_TRUE(kel_test::write_bytes(copy, file));
    std::vector<std::string> lines;
    for (const std::string &line : kel_test::lines(output_of(
             "llvm-objdump -d --no-show-raw-insn -j " +
             std::string(sec->name) + " " + copy))) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos || line.find(">:") != std::string::npos ||
          line.find("file format") != std::string::npos)
        continue;
      std::string insn;
      for (char c : line.substr(colon + 1)) {
        if (c == '\t' || c == ' ') {
          if (!insn.empty() && insn.back() != ' ') insn += ' ';
        } else {
          insn += c;
        }
      }
      while (!insn.empty() && insn.back() == ' ') insn.pop_back();
      if (!insn.empty()) lines.push_back(insn);
    }
    return lines;
  }
};

// ---- GOT loads ----

struct got_form {
  const char *name;
  // The second byte is the ModRM byte, which says whether there is a base register: in these rows
  // 0x0d has none and 0x8b names %ebx. The relocator has to look at it to choose between an
  // absolute and a GOT-relative field.
  const char *opcode;  // the two bytes before the field
  unsigned int kind;
  bool accepted;
  bool absolute;  // the field holds the entry's address, else GOT-relative
};

// The missing base register matters in two ways. In a shared object the baseless mov is refused,
// while the lea is accepted and gets the GOT-relative offset. In a position-dependent executable
// the baseless mov gets the absolute address of the entry.
const got_form got_forms[] = {
    {"mov_baseless_shared", "0x8b, 0x0d", KEL_LINK_OUTPUT_SHARED, false, false},
    {"lea_baseless_shared", "0x8d, 0x0d", KEL_LINK_OUTPUT_SHARED, true, false},
    {"mov_ebx_shared", "0x8b, 0x8b", KEL_LINK_OUTPUT_SHARED, true, false},
    {"mov_baseless_pde", "0x8b, 0x0d", KEL_LINK_OUTPUT_PDE, true, true},
    {"mov_ebx_pde", "0x8b, 0x8b", KEL_LINK_OUTPUT_PDE, true, false},
};

class GotLoad : public ::testing::TestWithParam<got_form> {};

// The symbol's entry is the second word of the GOT, so that a forgotten offset shows. The two
// opcode bytes put the relocated field at offset 2 of ".text".
TEST_P(GotLoad, IsGotRelativeUnlessItHasNoBaseRegister) {
  const got_form &c = GetParam();
  const std::string obj = std::string("got_") + c.name + ".o";
  ASSERT_TRUE(assemble(obj, std::string("  .text\n  .globl _start\n_start:\n"
                                        "  .byte ") +
                                c.opcode +
                                "\n  .reloc ., R_386_GOT32, x\n  .long 0\n"
                                "  ret\n  .data\n  .globl x\nx: .long 0\n"));
  link_state link(obj, c.kind);
  ASSERT_TRUE(link.ready());
  link.with_got(8, 0);
  elf_i386_link_hash_entry *x = link.entry("x");
  ASSERT_NE(x, nullptr);
  elf_x86_set_offset(x->elf.got, 4);
  // A dynamic index, together with the dynamic sections that with_got() marks as made, leaves the
  // GOT word to the dynamic linker, so the relocator must not write it.
  x->elf.dynamic_index = 1;
  ASSERT_TRUE(link.load(".text"));
  const int r = link.relocate();
  if (!c.accepted) {
    EXPECT_EQ(r, 0);
    EXPECT_EQ(messages(),
              std::vector<std::string>{
                  obj + ": direct GOT relocation R_386_GOT32 against `x' "
                        "without base register can not be used when making "
                        "a shared object"});
    return;
  }
  ASSERT_EQ(r, 1) << testing::PrintToString(messages());
  // The entry is at 0x9004. A load without base register holds that address; one from %ebx holds
  // 0x9004 - 0x9800, which is 0xfffff804 in the field.
  const uint32_t entry = got_vma + 4;
  EXPECT_EQ(link.field(2), u32(c.absolute ? entry : entry - got_plt_vma));
  // x has a dynamic index: the dynamic linker fills its word.
  EXPECT_EQ(link.word(link.htab->elf.got_section, 4), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, GotLoad, ::testing::ValuesIn(got_forms),
    [](const ::testing::TestParamInfo<got_form> &i) {
      return kel_test::name_part(i.param.name);
    });

// R_386_GOT32X that relaxation kept: through the GOT entry, else through
// the GOT-PLT slot of the PLT entry; a word nothing fills at run time is
// written here.
struct got32x_case {
  const char *name;
  const char *opcode;  // the two bytes before the field
  uint32_t addend;
  unsigned int kind;
  // Copied into the table's dynamic_sections_created, so it stands for the whole link. The symbol
  // itself gets a dynamic index in all the rows.
  bool dynamic;       // the dynamic linker fills x's GOT word
  uint64_t got;       // x's GOT offset, or -1
  uint64_t plt;       // x's PLT offset, or -1
  uint64_t expected;  // the field, with got_vma and got_plt_vma known
  bool word_written;
};

// The addend is added after the entry has been found: the static load gives 0x9004 - 0x9800 + 4 =
// 0xfffff808, and the baseless one 0x9004 + 8 = 0x900c. In the last row PLT offset 16 is the first
// entry after the reserved one, so its slot follows the three reserved words, at 0x9800 + 12 =
// 0x980c.
const got32x_case got32x_cases[] = {
    {"preemptible_load_in_shared", "0x8b, 0x83", 0, KEL_LINK_OUTPUT_SHARED,
     true, 4, elf_x86_no_offset, got_vma + 4 - got_plt_vma, false},
    {"load_with_addend_in_static", "0x8b, 0x83", 4, KEL_LINK_OUTPUT_PDE,
     false, 4, elf_x86_no_offset, got_vma + 4 - got_plt_vma + 4, true},
    {"baseless_load_in_static", "0x8b, 0x05", 8, KEL_LINK_OUTPUT_PDE, false,
     4, elf_x86_no_offset, got_vma + 4 + 8, true},
    {"baseless_call_through_plt_slot", "0xff, 0x15", 0, KEL_LINK_OUTPUT_PDE,
     true, elf_x86_no_offset, 16, got_plt_vma + 12, false},
};

class GotLoadX : public ::testing::TestWithParam<got32x_case> {};

TEST_P(GotLoadX, GoesThroughTheEntryOrTheSlot) {
  const got32x_case &c = GetParam();
  const std::string obj = std::string("got32x_") + c.name + ".o";
  ASSERT_TRUE(assemble(obj, std::string("  .text\n  .globl _start\n_start:\n"
                                        "  .byte ") +
                                c.opcode +
                                "\n  .reloc ., R_386_GOT32X, x\n  .long " +
                                std::to_string(c.addend) +
                                "\n  ret\n  .data\n  .globl x\nx: .long 0\n"));
  link_state link(obj, c.kind);
  ASSERT_TRUE(link.ready());
  link.with_got(8, 0);
  // Must come after with_got(), which sets the flag to true.
  link.htab->elf.dynamic_sections_created = c.dynamic;
  elf_i386_link_hash_entry *x = link.entry("x");
  ASSERT_NE(x, nullptr);
  elf_x86_set_offset(x->elf.got, c.got);
  elf_x86_set_offset(x->elf.plt, c.plt);
  x->elf.dynamic_index = 1;
  ASSERT_TRUE(link.load(".text"));
  ASSERT_EQ(link.relocate(), 1) << testing::PrintToString(messages());
  EXPECT_EQ(link.field(2), u32(c.expected));
  // The word at offset 4 is read in the PLT row as well, where the symbol has no GOT entry and the
  // word must still be zero.
  EXPECT_EQ(link.word(link.htab->elf.got_section, 4),
            c.word_written ? u32(link.address_of("x")) : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GotLoadX, ::testing::ValuesIn(got32x_cases),
    [](const ::testing::TestParamInfo<got32x_case> &i) {
      return kel_test::name_part(i.param.name);
    });

// Local symbols' GOT entries: written once, and in a shared object one
// R_386_RELATIVE each, however many loads use them.  The mov forms carry
// R_386_GOT32X, which for a local symbol is an ordinary GOT load.
TEST(LocalGot, OneRelativeRecordPerEntry) {
  // Each of the four loads is 6 bytes long with its field in the last four, which puts the fields
  // at 2, 8, 14 and 20. The first three use y, the last one z.
  const std::string obj = "local_got.o";
  ASSERT_TRUE(assemble(obj,
                       "  .text\n  .globl _start\n_start:\n"
                       "  addl y@GOT(%ebx), %eax\n  movl y@GOT(%ebx), %ecx\n"
                       "  addl y@GOT(%ebx), %edx\n  movl z@GOT(%ebx), %esi\n"
                       "  ret\n  .data\ny: .long 1\nz: .long 2\n"));
  for (const unsigned int kind :
       {KEL_LINK_OUTPUT_SHARED, KEL_LINK_OUTPUT_PDE}) {
    SCOPED_TRACE(kind);
    link_state link(obj, kind);
    ASSERT_TRUE(link.ready());
    const bool pic = kind == KEL_LINK_OUTPUT_SHARED;
    // There is room for exactly one record per entry, two in all, although four loads refer to
    // them. The executable gets no room at all, as it needs no records.
    link.with_got(8, pic ? 2 : 0);
    ASSERT_TRUE(elf_i386_make_local_arrays(link.in.get()));
    const elf_i386_local_arrays locals = elf_i386_locals(link.in.get());
    ASSERT_NE(locals.got, nullptr);
    elf_shdr *symtab = &kel_elf_tdata(link.in.get())->symtab_header;
    for (uint64_t i = 0; i < locals.count; ++i) {
      const std::string name = kel_elf_sym_name(
          link.in.get(), symtab, &link.local_syms[i], nullptr);
      // The array holds GOT offsets at this stage: y gets the first word and z the second. The
      // other locals get -1, which means no entry.
      locals.got[i] = name == "y" ? 0 : name == "z" ? 4 : -1;
    }
    ASSERT_TRUE(link.load(".text"));
    ASSERT_EQ(link.relocate(), 1) << testing::PrintToString(messages());
    const kel_section *got = link.htab->elf.got_section;
    // Both outputs store the link-time address in the word. In the shared object it also serves as
    // the addend of the relative record, which has no addend field of its own.
    EXPECT_EQ(link.word(got, 0), link.address_of("y"));
    EXPECT_EQ(link.word(got, 4), link.address_of("z"));
    // 0x9000 - 0x9800 gives 0xfffff800 for y, and z's field is 4 higher.
    const uint32_t y_field = u32(got_vma - got_plt_vma);
    for (const uint64_t off : {2u, 8u, 14u}) EXPECT_EQ(link.field(off), y_field);
    EXPECT_EQ(link.field(20), y_field + 4);
    std::vector<std::string> want;
    if (pic)
      want = {hex(got_vma) + " R_386_RELATIVE 0",
              hex(got_vma + 4) + " R_386_RELATIVE 0"};
    EXPECT_EQ(link.records(link.htab->elf.got_reloc_section), want);
  }
}

// ---- Dynamic relocations against ld.lld's ----

// A case linked both ways: ld.lld's output gives the addresses of the
// sections, the relocator's fields must then equal ld.lld's bytes, and its
// dynamic records ld.lld's.
struct lld_case {
  const char *name;
  const char *source;
  unsigned int kind;
  const char *lld_options;
  const char *section;  // the relocated section, compared byte for byte
  // Makes the link state what the scan and the sizing would leave.
  std::function<void(link_state &)> setup;
  // Compared with what ld.lld really wrote. Without this list, a case in which both sides have
  // lost their records would still compare equal.
  std::vector<std::string> lld_types;  // ld.lld's dynamic relocation types
};

const lld_case lld_cases[] = {
    {"pointer_to_hidden_in_shared",
     "  .text\n  .globl _start\n_start: ret\n  .data\n  .long h+4\n"
     "  .globl h\n  .hidden h\nh: .long 0\n",
     KEL_LINK_OUTPUT_SHARED, "-shared", ".data",
     [](link_state &l) { l.with_dynamic_relocs(".data", 1); },
     {"R_386_RELATIVE"}},
    {"plt32_to_local_function",
     "  .text\n  .globl _start\n_start: call bar@PLT\n  ret\nbar: ret\n",
     KEL_LINK_OUTPUT_SHARED, "-shared", ".text",
     [](link_state &l) {
       // A PLT is present, but the call must go straight to the function. bar is at offset 6 and
       // the field at offset 1, so with the addend -4 the field becomes 6 - 1 - 4 = 1.
       l.htab->elf.plt_section = l.made(".plt", 0xc000, 32);
     },
     {}},
    {"pc32_to_function_bound_symbolically",
     "  .text\n  .globl _start\n_start: call foo\n  ret\n  .globl foo\n"
     "  .type foo,@function\nfoo: ret\n",
     KEL_LINK_OUTPUT_SHARED, "-shared -Bsymbolic", ".text",
     [](link_state &l) {
       // The counterpart of the -Bsymbolic option. foo has a dynamic index like an exported
       // symbol, yet it binds inside the object, so the dynamic relocation section below has no
       // room for a record.
       l.info.bind_symbolic = 1;
       l.entry("foo")->elf.dynamic_index = 2;
       l.with_dynamic_relocs(".text", 0);
     },
     {}},
    {"gotpc",
     "  .text\n  .globl _start\n_start: addl $_GLOBAL_OFFSET_TABLE_, %ebx\n"
     "  ret\n",
     KEL_LINK_OUTPUT_SHARED, "-shared", ".text", nullptr, {}},
};

class LikeLld : public ::testing::TestWithParam<lld_case> {};

// Links the object with ld.lld first and takes its section addresses for the hand-made layout,
// since the fields depend on the distances between sections. Then it compares the whole section
// byte for byte, and the dynamic records by place, type and order.
TEST_P(LikeLld, WritesLldsFieldsAndRecords) {
  const lld_case &c = GetParam();
  const std::string obj = std::string(c.name) + ".o";
  ASSERT_TRUE(assemble(obj, c.source));
  const std::string lld = obj + ".lld";
  ASSERT_TRUE(run_ok(std::string("ld.lld -m elf_i386 ") + c.lld_options + " " +
                     obj + " -o " + lld));
  ASSERT_TRUE(run_ok(std::string("llvm-objcopy -O binary --only-section=") +
                     c.section + " " + lld + " " + lld + ".bin"));
  const std::vector<uint8_t> want = kel_test::read_bytes(lld + ".bin");
  const std::map<std::string, kel_vma> addresses = section_addresses(lld);
  link_state link(obj, c.kind, addresses);
  ASSERT_TRUE(link.ready());
  // GOT-relative fields count from the start of ".got.plt", so that section is moved to ld.lld's
  // address. When ld.lld made none, the link goes without a GOT.
  if (addresses.count(".got.plt") != 0) {
    link.with_got(0, 0);
    link.htab->elf.got_plt_section->vma = addresses.at(".got.plt");
  }
  // Runs after with_got(), so a case can still change what that set.
  if (c.setup) c.setup(link);
  ASSERT_TRUE(link.load(c.section));
  ASSERT_EQ(link.relocate(), 1) << testing::PrintToString(messages());
  EXPECT_EQ(std::vector<uint8_t>(link.contents, link.contents + link.sec->size),
            want);

  // The same records at the same places.
  std::vector<std::string> mine;
  kel_elf_section_data *d = kel_elf_section_data_of(link.sec);
  // Records go to the section tied to the relocated one when there is one, else to the one for
  // IFUNC relocations. Both may be missing, and the list then stays empty.
  kel_section *sreloc = d->dynamic_reloc_section != nullptr
                            ? d->dynamic_reloc_section
                            : link.htab->elf.ifunc_plt_reloc_section;
  if (sreloc != nullptr)
    for (const std::string &r : link.records(sreloc))
      mine.push_back(r.substr(0, r.rfind(' ')));
  std::vector<std::string> theirs;
  for (const std::string &r : dynamic_relocations(lld))
    theirs.push_back(r);
  EXPECT_EQ(mine, theirs);
  std::vector<std::string> types;
  for (const std::string &r : theirs) types.push_back(r.substr(r.find(' ') + 1));
  EXPECT_EQ(types, c.lld_types);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LikeLld, ::testing::ValuesIn(lld_cases),
    [](const ::testing::TestParamInfo<lld_case> &i) {
      return kel_test::name_part(i.param.name);
    });

// A call to a default-visibility function of a shared object may be
// preempted: the place gets an R_386_PC32 against the symbol and keeps
// its addend.
TEST(PcRelative, PreemptibleFunctionGetsItsOwnRecord) {
  const std::string obj = "pc32_preemptible.o";
  ASSERT_TRUE(assemble(obj,
                       "  .text\n  .globl _start\n_start: call foo\n  ret\n"
                       "  .globl foo\n  .type foo,@function\nfoo: ret\n"));
  link_state link(obj, KEL_LINK_OUTPUT_SHARED);
  ASSERT_TRUE(link.ready());
  // This number has to come back as the symbol of the dynamic record.
  link.entry("foo")->elf.dynamic_index = 2;
  kel_section *sreloc = link.with_dynamic_relocs(".text", 1);
  ASSERT_TRUE(link.load(".text"));
  ASSERT_EQ(link.relocate(), 1) << testing::PrintToString(messages());
  EXPECT_EQ(link.records(sreloc),
            std::vector<std::string>{
                hex(link.sec->output_section->vma + 1) + " R_386_PC32 2"});
  // The field still holds the addend the assembler stored. It is -4 because a call counts from the
  // end of its 4-byte field, while the relocation counts from the start.
  EXPECT_EQ(link.field(1), 0xfffffffcu);
}

// A pointer to an indirect function in the data of a static executable:
// the dynamic linker's start-up code applies an R_386_IRELATIVE from
// ".rel.iplt", whose field holds the resolver.
TEST(IfuncPointer, StaticExecutableGetsAnIrelative) {
  const std::string obj = "ifunc_pointer.o";
  ASSERT_TRUE(assemble(obj,
                       "  .text\n  .globl _start\n_start: ret\n  .globl ifn\n"
                       "  .type ifn,@gnu_indirect_function\nifn: ret\n"
                       "  .data\n  .long 0\n  .long ifn\n"));
  link_state link(obj, KEL_LINK_OUTPUT_PDE);
  ASSERT_TRUE(link.ready());
  // Has room for a single record. The pointer under test is the second word of ".data", so the
  // expected place is offset 4 and a lost offset would show.
  kel_section *iplt_rel = link.made(".rel.iplt", 0xd000, 8);
  link.htab->elf.ifunc_plt_reloc_section = iplt_rel;
  ASSERT_TRUE(link.load(".data"));
  ASSERT_EQ(link.relocate(), 1) << testing::PrintToString(messages());
  EXPECT_EQ(link.records(iplt_rel),
            std::vector<std::string>{
                hex(link.sec->output_section->vma + 4) + " R_386_IRELATIVE 0"});
  // The resolver is at offset 1 of ".text", after the one-byte ret of _start.
  EXPECT_EQ(link.field(4), link.input(".text")->output_section->vma + 1);
}

// Pointers in data to an indirect function that has a PLT entry, in
// position-independent output: a position-independent executable takes
// the PLT entry as the function's address (code reaches it through
// R_386_GOTOFF), so stored pointers get it too and the two compare equal;
// a shared object lets the dynamic linker resolve them.
struct ifunc_pic_case {
  const char *name;
  unsigned int kind;
  // -1 means that the symbol is not in the dynamic symbol table; a positive value is the number a
  // symbolic record must carry.
  int64_t dynamic_index;
  const char *type;
  bool plt_address;  // the field holds the PLT entry, else the resolver
};

// The executable stores the PLT address with a relative record. The shared object stores the
// resolver's address with an indirect one when the symbol is local to it, and leaves an exported
// symbol to the dynamic linker through a symbolic record.
const ifunc_pic_case ifunc_pic_cases[] = {
    {"pie", KEL_LINK_OUTPUT_PIE, -1, "R_386_RELATIVE", true},
    {"shared_local", KEL_LINK_OUTPUT_SHARED, -1, "R_386_IRELATIVE", false},
    {"shared_exported", KEL_LINK_OUTPUT_SHARED, 3, "R_386_32", false},
};

class IfuncPicPointer : public ::testing::TestWithParam<ifunc_pic_case> {};

// Relocates the code and then the data in the same link, so that the address the code takes and
// the pointer the data stores come from one state.
TEST_P(IfuncPicPointer, MatchesTheAddressCodeTakes) {
  const ifunc_pic_case &c = GetParam();
  const std::string obj = "ifunc_pic_pointer.o";
  ASSERT_TRUE(assemble(obj,
                       "  .text\n  .globl _start\n_start:\n"
                       "  leal ifn@GOTOFF(%ebx), %eax\n  ret\n  .globl ifn\n"
                       "  .type ifn,@gnu_indirect_function\nifn: ret\n"
                       "  .data\n  .long ifn\n"));
  link_state link(obj, c.kind);
  ASSERT_TRUE(link.ready());
  link.with_got(0, 0);
  kel_section *plt = link.made(".plt", 0xc000, 32);
  link.htab->elf.plt_section = plt;
  kel_section *ifunc_rel = link.made(".rel.ifunc", 0xd000, 8);
  link.htab->elf.ifunc_reloc_section = ifunc_rel;
  elf_i386_link_hash_entry *ifn = link.entry("ifn");
  ASSERT_NE(ifn, nullptr);
  elf_x86_set_offset(ifn->elf.plt, 16);
  ifn->elf.non_got_reference = 1;
  ifn->elf.dynamic_index = c.dynamic_index;
  ASSERT_TRUE(link.load(".text"));
  ASSERT_EQ(link.relocate(), 1) << testing::PrintToString(messages());
  // The PLT entry is at 0xc000 + 16 = 0xc010, so the code gets 0xc010 - 0x9800 = 0x2810. This
  // holds for all the rows; just the stored pointer differs between them.
  EXPECT_EQ(link.field(2), u32(0xc000 + 16 - got_plt_vma));
  ASSERT_TRUE(link.load(".data"));
  ASSERT_EQ(link.relocate(), 1) << testing::PrintToString(messages());
  // Relative and indirect records name no symbol, which is written as number 0.
  const std::string index =
      c.dynamic_index > 0 ? std::to_string(c.dynamic_index) : "0";
  EXPECT_EQ(link.records(ifunc_rel),
            std::vector<std::string>{hex(link.sec->output_section->vma) +
                                     " " + c.type + " " + index});
  // A symbolic record keeps just the addend in its field, here zero. The other two kinds keep the
  // link-time address there, to which the dynamic linker adds the load address.
  if (c.dynamic_index > 0)
    EXPECT_EQ(link.field(0), 0u);
  else
    EXPECT_EQ(link.field(0), c.plt_address ? 0xc000u + 16
                                           : u32(link.address_of("ifn")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IfuncPicPointer, ::testing::ValuesIn(ifunc_pic_cases),
    [](const ::testing::TestParamInfo<ifunc_pic_case> &i) {
      return kel_test::name_part(i.param.name);
    });

// An indirect function of a static executable is reached through its
// ".iplt" entry, and GOT loads of it through the ".igot.plt" slot, which
// holds the resolver: ".igot.plt" lies inside the output ".got.plt", so
// a load from %ebx adds its place there.
TEST(IfuncPlt, StaticExecutableUsesTheIpltAndItsSlot) {
  // The code places three fields: the call's at 1, the load from %ebx at 7 and the baseless load
  // at 13.
  const std::string obj = "ifunc_plt.o";
  ASSERT_TRUE(assemble(obj,
                       "  .text\n  .globl _start\n_start:\n"
                       "  call ifn@PLT\n  addl ifn@GOT(%ebx), %eax\n"
                       "  .byte 0x8b, 0x0d\n  .reloc ., R_386_GOT32, ifn\n"
                       "  .long 0\n  ret\n  .globl ifn\n"
                       "  .type ifn,@gnu_indirect_function\nifn: ret\n"));
  link_state link(obj, KEL_LINK_OUTPUT_PDE);
  ASSERT_TRUE(link.ready());
  link.with_got(0, 0);
  link.htab->elf.dynamic_sections_created = false;
  kel_section *iplt = link.made(".iplt", 0xe000, 16);
  kel_section *igot = link.made(".igot.plt", 0, 4);
  // Replaces the output section that made() chose, so the address 0 passed above is not used. The
  // slot lies behind the three reserved words, at 0x9800 + 12 = 0x980c.
  igot->output_section = link.htab->elf.got_plt_section;
  igot->output_offset = 12;
  link.htab->elf.ifunc_plt_section = iplt;
  link.htab->elf.ifunc_got_section = igot;
  elf_i386_link_hash_entry *ifn = link.entry("ifn");
  ASSERT_NE(ifn, nullptr);
  // Zero is a valid offset here: the first entry of ".iplt" is at its very start.
  elf_x86_set_offset(ifn->elf.plt, 0);
  ASSERT_TRUE(link.load(".text"));
  ASSERT_EQ(link.relocate(), 1) << testing::PrintToString(messages());
  const kel_vma text = link.sec->output_section->vma;
  // The distance from the field to the entry, with the call's addend -4. With ".text" at 0x1000 it
  // would be 0xe000 - 0x1001 - 4 = 0xcffb.
  EXPECT_EQ(link.field(1), u32(0xe000 - (text + 1) - 4));
  EXPECT_EQ(link.field(7), 12u);
  EXPECT_EQ(link.field(13), u32(got_plt_vma + 12));
  EXPECT_EQ(link.word(igot, 0), u32(link.address_of("ifn")));
}

// ---- References to discarded sections ----

struct discard_case {
  const char *name;
  unsigned int kind;
  const char *section;
  uint32_t count_after;  // relocations the section keeps
};

// In an executable a relocation against discarded code is emptied but keeps its place in the
// array, so the counts stay at 1 and 2. A relocatable link writes its relocations out, and there
// the record for debugging data is removed, which leaves 1 of 2.
const discard_case discard_cases[] = {
    {"code_of_an_executable", KEL_LINK_OUTPUT_PDE, ".text", 1},
    {"debugging_data_of_an_executable", KEL_LINK_OUTPUT_PDE, ".debug_info",
     2},
    {"debugging_data_of_a_relocatable_link", KEL_LINK_OUTPUT_RELOCATABLE,
     ".debug_info", 1},
};

class Discarded : public ::testing::TestWithParam<discard_case> {};

TEST_P(Discarded, FieldIsClearedAndRelocationEmptied) {
  const discard_case &c = GetParam();
  const std::string obj = "discarded.o";
  ASSERT_TRUE(assemble(obj,
                       "  .text\n  .globl _start\n_start:\n  movl .Lc, %eax\n"
                       "  ret\n  .section .text.once,\"axG\",@progbits,once,"
                       "comdat\n  nop\n.Lc: ret\n"
                       "  .section .debug_info,\"\",@progbits\n"
                       "  .long .Lc\n  .long _start\n"));
  link_state link(obj, c.kind);
  ASSERT_TRUE(link.ready());
  // The group was kept from another input.
  link.input(".text.once")->output_section = kel_abs_section_ptr;
  ASSERT_TRUE(link.load(c.section));
  const bool code = std::strcmp(c.section, ".text") == 0;
  // The mov has a one-byte opcode before its field, while the debugging data starts with the
  // field.
  const uint64_t off = code ? 1 : 0;
  // The label lies one byte into its section, after the nop, so the field starts with a non-zero
  // addend. Without that, the check that the field is cleared would prove nothing.
  ASSERT_NE(link.field(off), 0u);
  ASSERT_EQ(link.relocate(), 1) << testing::PrintToString(messages());
  EXPECT_EQ(link.field(off), 0u);
  ASSERT_EQ(link.sec->reloc_count, c.count_after);
  if (c.count_after == 1 && !code) {
    // The deleted record is gone from the array and the header.
    EXPECT_EQ(link.relocs[0].r_offset, 4u);
    EXPECT_EQ(kel_elf_section_data_of(link.sec)->rel.header_ptr->sh_size, 8u);
  } else {
    // An emptied relocation keeps its place and has an info word of zero: type R_386_NONE against
    // symbol 0.
    EXPECT_EQ(link.relocs[0].r_offset, off);
    EXPECT_EQ(link.relocs[0].r_info, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Discarded, ::testing::ValuesIn(discard_cases),
    [](const ::testing::TestParamInfo<discard_case> &i) {
      return kel_test::name_part(i.param.name);
    });

// ---- GOT-relative references a shared object cannot make ----

struct gotoff_case {
  const char *name;
  const char *declaration;
  const char *message;  // after the object's name
};

// An undefined symbol is refused whatever its visibility, which just changes the wording. Among
// the defined functions the protected one is refused and the hidden one accepted, so a definition
// alone is not enough.
const gotoff_case gotoff_cases[] = {
    {"undefined_protected", "  .globl p\n  .protected p\n",
     "relocation R_386_GOTOFF against undefined protected symbol `p' can not "
     "be used when making a shared object"},
    {"undefined_hidden", "  .globl p\n  .hidden p\n",
     "relocation R_386_GOTOFF against undefined hidden symbol `p' can not be "
     "used when making a shared object"},
    {"undefined_default", "  .globl p\n",
     "relocation R_386_GOTOFF against undefined symbol `p' can not be used "
     "when making a shared object"},
    {"protected_function",
     "  .globl p\n  .protected p\n  .type p,@function\np: ret\n",
     "relocation R_386_GOTOFF against protected function `p' can not be used "
     "when making a shared object"},
    {"hidden_function",
     "  .globl p\n  .hidden p\n  .type p,@function\np: ret\n", nullptr},
};

class Gotoff : public ::testing::TestWithParam<gotoff_case> {};

TEST_P(Gotoff, SharedObjectNeedsALocalDefinition) {
  const gotoff_case &c = GetParam();
  const std::string obj = std::string("gotoff_") + c.name + ".o";
  ASSERT_TRUE(assemble(obj, std::string("  .text\n  .globl _start\n_start:\n"
                                        "  leal p@GOTOFF(%ebx), %eax\n"
                                        "  ret\n") +
                                c.declaration));
  link_state link(obj, KEL_LINK_OUTPUT_SHARED);
  ASSERT_TRUE(link.ready());
  link.with_got(0, 0);
  // p gets a dynamic index in all the rows, the accepted one too, so the index by itself must not
  // decide the outcome.
  link.entry("p")->elf.dynamic_index = 1;
  ASSERT_TRUE(link.load(".text"));
  const int r = link.relocate();
  if (c.message == nullptr) {
    ASSERT_EQ(r, 1) << testing::PrintToString(messages());
    // The distance from the start of ".got.plt" to the function; it wraps to 32 bits when the code
    // lies below the GOT.
    EXPECT_EQ(link.field(2), u32(link.address_of("p") - got_plt_vma));
    return;
  }
  EXPECT_EQ(r, 0);
  EXPECT_EQ(messages(), std::vector<std::string>{obj + ": " + c.message});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Gotoff, ::testing::ValuesIn(gotoff_cases),
    [](const ::testing::TestParamInfo<gotoff_case> &i) {
      return kel_test::name_part(i.param.name);
    });

// ---- Unusual and malformed relocations ----

struct odd_case {
  const char *name;
  const char *source;
  unsigned int kind;
  const char *section;
  // Changes the relocations or the state before relocating.
  std::function<void(link_state &)> setup;
  // What relocate() must return. An overflow still gives 1, since it is reported through the link
  // callback and not as a failure of the section.
  int result;
  const char *message;  // after the object's name; null: none
  bool assertion;       // a consistency report instead of a message
  // Checks what a successful relocation left.
  std::function<void(link_state &)> check;
};

const char merged_data[] =
    "  .text\n  .globl _start\n_start: ret\n"
    "  .section .rodata.str1.1,\"aMS\",@progbits,1\n  .asciz \"hello\"\n"
    "  .data\n  .reloc ., R_386_32, .rodata.str1.1\n  .long 2\n";
const char none_against_merged[] =
    "  .text\n  .globl _start\n_start:\n"
    "  .reloc ., R_386_NONE, .rodata.str1.1\n  ret\n"
    "  .section .rodata.str1.1,\"aMS\",@progbits,1\n  .asciz \"hello\"\n";
const char got32x_load[] =
    "  .text\n  .globl _start\n_start:\n  movl x@GOT(%ebx), %eax\n  ret\n"
    "  .data\n  .globl x\nx: .long 0\ny: .long 0\n";
const char got32x_at_start[] =
    "  .text\n  .globl _start\n_start:\n  .reloc ., R_386_GOT32X, x\n"
    "  .long 0\n  ret\n  .data\n  .globl x\nx: .long 0\n";
const char ifunc_refs[] =
    "  .text\n  .globl _start\n_start: ret\n  .globl ifn\n"
    "  .type ifn,@gnu_indirect_function\nifn: ret\n"
    "  .type lifn,@gnu_indirect_function\nlifn: ret\n"
    "  .section .mynote,\"\"\n  .long ifn\n  .long lifn\n"
    "  .section .debug_info,\"\",@progbits\n  .long ifn+8\n  .long lifn+12\n";
const char discarded_ref[] =
    "  .text\n  .globl _start\n_start: ret\n"
    "  .section .text.once,\"axG\",@progbits,once,comdat\n  ret\n"
    "  .data\n  .reloc ., R_386_32, .text.once\n  .long 0\n";
const char plain_data[] =
    "  .text\n  .globl _start\n_start: ret\n  .data\n  .long x\n"
    "  .globl x\nx: .long 0\n";

// Removes one relocation by moving the later ones down, so that a case sees the report of just one
// symbol. It works on the loaded array and count, so it must run after load().
void drop_relocation(link_state &l, unsigned int index) {
  for (uint32_t i = index; i + 1 < l.sec->reloc_count; ++i)
    l.relocs[i] = l.relocs[i + 1];
  --l.sec->reloc_count;
}

// A message is appended directly to the object's name, so each one brings its own separator: a
// colon for a plain report, or a parenthesis for one that names the section and offset.
const odd_case odd_cases[] = {
    {"merged_section_addend_moves", merged_data, KEL_LINK_OUTPUT_PDE, ".data",
     nullptr, 1, nullptr, false,
     [](link_state &l) {
       // The addend 2 points into the merged string section, which starts its output section, so
       // the result is that section's address plus 2.
       EXPECT_EQ(l.field(0),
                 l.input(".rodata.str1.1")->output_section->vma + 2);
     }},
    {"merged_section_addend_past_the_end", merged_data, KEL_LINK_OUTPUT_PDE,
     ".data", [](link_state &l) { l.relocs[0].r_offset = l.sec->size - 2; },
     0, "(.data+0x2): reloc against `.rodata.str1.1': error 2", false,
     nullptr},
    {"relocatable_section_addend_past_the_end", merged_data,
     KEL_LINK_OUTPUT_RELOCATABLE, ".data",
     [](link_state &l) {
       // Moving the section makes the relocatable link adjust the stored addend, which means
       // touching the field. The field is then put at offset 4 of a 4-byte section, so nothing of
       // it is inside. The next row makes the same move with the field in place and gets 2 + 16 =
       // 18.
       l.input(".rodata.str1.1")->output_offset = 16;
       l.relocs[0].r_offset = l.sec->size;
     },
     0, "(.data+0x4): reloc against `.rodata.str1.1': error 2", false,
     nullptr},
    {"relocatable_section_addend_moves", merged_data,
     KEL_LINK_OUTPUT_RELOCATABLE, ".data",
     [](link_state &l) { l.input(".rodata.str1.1")->output_offset = 16; }, 1,
     nullptr, false, [](link_state &l) { EXPECT_EQ(l.field(0), 18u); }},
    {"none_against_merged_section", none_against_merged, KEL_LINK_OUTPUT_PDE,
     ".text", nullptr, 1, nullptr, false,
     [](link_state &l) { EXPECT_EQ(l.contents[0], 0xc3); }},
    {"none_against_merged_section_relocatable", none_against_merged,
     KEL_LINK_OUTPUT_RELOCATABLE, ".text",
     [](link_state &l) { l.input(".rodata.str1.1")->output_offset = 16; }, 1,
     nullptr, false, [](link_state &l) { EXPECT_EQ(l.contents[0], 0xc3); }},
    {"discarded_reference_past_the_end", discarded_ref, KEL_LINK_OUTPUT_PDE,
     ".data",
     [](link_state &l) {
       l.input(".text.once")->output_section = kel_abs_section_ptr;
       // Clearing the field of a discarded reference is a write too: at offset 3 it would cover
       // bytes 3 to 6 of a 4-byte section.
       l.relocs[0].r_offset = 3;
     },
     0, "(.data+0x3): reloc against `.text.once': error 2", false, nullptr},
    {"got32x_at_the_start_of_its_section", got32x_at_start,
     KEL_LINK_OUTPUT_SHARED, ".text",
     [](link_state &l) {
       l.with_got(4, 0);
       // The symbol has a valid GOT entry, so what is left to report is the place. At offset 0
       // there are no opcode and ModRM bytes before the field.
       elf_x86_set_offset(l.entry("x")->elf.got, 0);
     },
     0, "(.text+0x0): reloc against `x': error 2", false, nullptr},
    {"got32x_past_the_end", got32x_load, KEL_LINK_OUTPUT_SHARED, ".text",
     [](link_state &l) {
       l.with_got(4, 0);
       elf_x86_set_offset(l.entry("x")->elf.got, 0);
       // ".text" has 7 bytes, six for the load and one for the ret. A field at offset 6 would need
       // bytes 6 to 9.
       l.relocs[0].r_offset = l.sec->size - 1;
     },
     0, "(.text+0x6): reloc against `x': error 2", false, nullptr},
    {"got32x_of_a_local_symbol_with_addend", got32x_load, KEL_LINK_OUTPUT_PDE,
     ".text",
     [](link_state &l) {
       // The load reads y's word plus 4: relaxation left it alone.
       l.with_got(8, 0);
       elf_shdr *symtab = &kel_elf_tdata(l.in.get())->symtab_header;
       uint64_t y = 0;
       for (uint64_t i = 0; i < symtab->sh_info; ++i)
         if (std::strcmp(kel_elf_sym_name(l.in.get(), symtab, &l.local_syms[i],
                                          nullptr),
                         "y") == 0)
           y = i;
       // Symbol 0 is the null symbol, so a zero here means that the search above did not find y.
       ASSERT_NE(y, 0u);
       // Turns the load of the global x into a load of the local y. Its addend is stored in the
       // field itself, so that is written as well.
       l.relocs[0].r_info = elf32_r_info(y, R_386_GOT32X);
       kel_putl32(4, l.contents + 2);
       ASSERT_TRUE(elf_i386_make_local_arrays(l.in.get()));
       const elf_i386_local_arrays locals = elf_i386_locals(l.in.get());
       for (uint64_t i = 0; i < locals.count; ++i) locals.got[i] = -1;
       locals.got[y] = 4;
     },
     1, nullptr, false,
     [](link_state &l) {
       // y's entry is the second word, so the field is 0x9004 - 0x9800 + 4 = 0xfffff808. The
       // addend goes into the field alone; the GOT word keeps y's plain address.
       EXPECT_EQ(l.field(2), u32(got_vma + 4 - got_plt_vma + 4));
       EXPECT_EQ(l.word(l.htab->elf.got_section, 4), l.address_of("y"));
     }},
    {"got32x_of_an_entry_without_slots", got32x_load, KEL_LINK_OUTPUT_PDE,
     ".text", [](link_state &l) { l.with_got(8, 0); }, 0, nullptr, true,
     nullptr},
    {"ifunc_in_unloaded_section", ifunc_refs, KEL_LINK_OUTPUT_PDE, ".mynote",
     [](link_state &l) { drop_relocation(l, 1); }, 0,
     ": relocation R_386_32 against STT_GNU_IFUNC symbol `ifn' isn't "
     "supported",
     false, nullptr},
    {"local_ifunc_in_unloaded_section", ifunc_refs, KEL_LINK_OUTPUT_PDE,
     ".mynote", [](link_state &l) { drop_relocation(l, 0); }, 0,
     ": relocation R_386_32 against STT_GNU_IFUNC symbol `lifn' isn't "
     "supported",
     false, nullptr},
    {"ifuncs_in_debugging_data", ifunc_refs, KEL_LINK_OUTPUT_PDE,
     ".debug_info", nullptr, 1, nullptr, false,
     [](link_state &l) {
       // Debugging data keeps just the addends, 8 and 12, with no symbol address added and no
       // dynamic record needed.
       EXPECT_EQ(l.field(0), 8u);
       EXPECT_EQ(l.field(4), 12u);
     }},
    {"byte_field_overflows", "  .text\n  .globl _start\n_start: ret\n"
     "  .data\n  .long 0\n  .byte x\n  .globl x\nx: .long 0\n",
     KEL_LINK_OUTPUT_PDE, ".data", nullptr, 1, nullptr, false,
     [](link_state &) {
       // Reported through the callback; the link goes on.
       EXPECT_EQ(overflows(), std::vector<std::string>{"x R_386_8 4"});
     }},
    {"type_without_row", plain_data, KEL_LINK_OUTPUT_PDE, ".data",
     [](link_state &l) {
       // Changes the low byte, which is the type, and keeps the symbol number above it. 11 is the
       // 0xb of the expected message.
       l.relocs[0].r_info = (l.relocs[0].r_info & ~uint64_t{0xff}) | 11;
     },
     0, ": unrecognized relocation (0xb) in section `.data'", false, nullptr},
    {"symbol_index_past_the_table", plain_data, KEL_LINK_OUTPUT_PDE, ".data",
     [](link_state &l) { l.relocs[0].r_info = elf32_r_info(999, R_386_32); },
     0, ": bad symbol index: 999", false, nullptr},
    {"symbol_without_output_section", plain_data, KEL_LINK_OUTPUT_PDE,
     ".data",
     [](link_state &l) {
       // The constructor gave output sections to the sections that existed then. This one is made
       // afterwards and has none, so x is defined but has no address in the output.
       l.entry("x")->elf.root.u.def.section =
           kel_make_section_anyway_with_flags(l.in.get(), ".gone", 0);
     },
     0,
     "(.data+0x0): unresolvable R_386_32 relocation against symbol `x'",
     false, nullptr},
};

class Odd : public ::testing::TestWithParam<odd_case> {};

// Runs one row: assemble, build the link, load the section, let the row disturb it, relocate, then
// compare the result, the messages and the consistency reports. The contents buffer has exactly
// the section's size, so a memory checker can see an access outside it.
TEST_P(Odd, IsReportedWithoutStrayAccess) {
  const odd_case &c = GetParam();
  const std::string obj = std::string("odd_") + c.name + ".o";
  ASSERT_TRUE(assemble(obj, c.source));
  link_state link(obj, c.kind);
  ASSERT_TRUE(link.ready());
  ASSERT_TRUE(link.load(c.section));
  // Must follow load(), because the rows edit the relocations and contents that it read.
  if (c.setup) c.setup(link);
  // A fatal assertion inside the set-up function returns from that function alone. This stops the
  // test before it relocates a half-prepared state.
  if (testing::Test::HasFatalFailure()) return;
  const int r = link.relocate();
  EXPECT_EQ(r, c.result) << testing::PrintToString(messages());
  std::vector<std::string> want;
  if (c.message != nullptr) want.push_back(obj + c.message);
  // Compared for the rows without a message too, where the list must be empty.
  EXPECT_EQ(messages(), want);
  EXPECT_EQ(assertions() != 0, c.assertion);
  // The row's own checks describe a finished section, so they are skipped when the relocator gave
  // up.
  if (r == 1 && c.check) c.check(link);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Odd, ::testing::ValuesIn(odd_cases),
    [](const ::testing::TestParamInfo<odd_case> &i) {
      return kel_test::name_part(i.param.name);
    });

}  // namespace
