// The i386 TLS transitions and TLS relocations of the section relocator,
// run on llvm-mc and clang -m32 objects in a link state built by hand: the
// rewritten access sequences byte for byte, as llvm-objdump decodes them
// and against ld.lld's output where it rewrites the same way, the TLS GOT
// words, descriptors and dynamic relocations, and the refusals of
// malformed and cut-short code.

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
#include "kel/bytes.h"
#include "kel/elf-common.h"
#include "kel/elf-link.h"
#include "kel/section.h"
#include "x86/elf-i386-link.h"
#include "x86/elf-x86-backend.h"
#include "x86/elf-x86-reloc.h"

namespace {

using kel_test::object_ptr;
using kel_test::path;
using bytes = std::vector<uint8_t>;

// ---- Reports ----

std::vector<std::string> &messages() {
  static std::vector<std::string> m;
  return m;
}
int &assertions() {
  static int n = 0;
  return n;
}

// A report as the default handler prints it, "%B" and "%A" (which come
// first) as the base names of the object and the section.
void report_handler(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text;
  for (const char *p = fmt; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 'B') {
      const kel *obj = va_arg(ap, const kel *);
      std::string name = obj != nullptr ? obj->filename : "(null)";
      name = name.substr(name.rfind('/') + 1);
      text += name;
      ++p;
    } else if (p[0] == '%' && p[1] == 'A') {
      const kel_section *sec = va_arg(ap, const kel_section *);
      text += sec != nullptr ? sec->name : "(null)";
      ++p;
    } else {
      text += *p;
    }
  }
  char buf[1024];
  vsnprintf(buf, sizeof buf, text.c_str(), ap);
  va_end(ap);
  messages().push_back(buf);
}

void assert_handler(const char *, const char *, const char *, int) {
  ++assertions();
}

// ---- Fixtures ----

bool run_ok(const std::string &command) {
  int status = 0;
  const std::string out = kel_test::sh_output(
      "cd '" + kel_test::scratch() + "' && " + command + " 2>&1", &status);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return status == 0;
}

// The program around an access sequence at _start: the global TLS
// variable x and the local y, 8 bytes each, and the lookup routine.
std::string program(const std::string &code) {
  return "  .text\n  .globl _start\n_start:\n" + code +
         "  ret\n  .globl ___tls_get_addr\n  .type ___tls_get_addr,@function\n"
         "___tls_get_addr: ret\n"
         "  .section .tbss,\"awT\",@nobits\n  .globl x\n  .type x,@object\n"
         "x: .zero 8\n  .type y,@object\ny: .zero 8\n";
}

// The same with the code last in its section, after the routine.
std::string program_at_end(const std::string &code) {
  return "  .text\n  .globl ___tls_get_addr\n  .type ___tls_get_addr,@function\n"
         "___tls_get_addr: ret\n  .globl _start\n_start:\n" + code +
         "  .section .tbss,\"awT\",@nobits\n  .globl x\n  .type x,@object\n"
         "x: .zero 8\n  .type y,@object\ny: .zero 8\n";
}

bool assemble(const std::string &name, const std::string &text) {
  if (kel_test::write_text(name + ".s", text).empty()) return false;
  return run_ok("llvm-mc -filetype=obj -triple=i386-linux-gnu " + name +
                ".s -o " + name + ".o");
}

constexpr kel_vma text_vma = 0x401000;
constexpr kel_vma tls_vma = 0x402000;
constexpr kel_vma got_vma = 0x403000;
constexpr kel_vma gotplt_vma = 0x404000;
// x is at 0 and y at 8 of the 16-byte TLS block: tpoff 16 and 8.
// Their GOT words: x at 0, y at 8, the module entry at 16; their
// descriptors at 0 and 8 after the jump slots.
constexpr uint64_t x_got = 0, y_got = 8, ldm_got = 16;
constexpr uint64_t x_desc = 0, y_desc = 8;
constexpr uint64_t jump_slots = 2;

kel_hash_entry *new_entry(kel_hash_entry *entry, kel_hash_table *table,
                          const char *name) {
  if (entry == nullptr) {
    entry = static_cast<kel_hash_entry *>(
        kel_hash_allocate(table, sizeof(elf_i386_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _kel_elf_link_hash_newfunc(entry, table, name);
  if (entry == nullptr) return nullptr;
  auto *eh = reinterpret_cast<elf_i386_link_hash_entry *>(entry);
  eh->dyn_relocs = nullptr;
  eh->tls_type = I386_GOT_UNKNOWN;
  eh->tls_get_addr = 2;
  eh->function_pointer_refs = 0;
  elf_x86_set_offset(eh->plt_got, elf_x86_no_offset);
  eh->tlsdesc_got = ~uint64_t{0};
  return entry;
}

// What the scan and sizing left for the two variables.
struct got_plan {
  uint8_t x_kind = 0;
  uint8_t y_kind = 0;
  bool x_dynamic = false;  // x has dynamic index 1
};

// One input section in a link laid out by hand: .text at text_vma, the TLS
// block at tls_vma, ".got", ".got.plt" (two jump slots), ".rel.got",
// ".rel.plt" (two jump-slot rows, then descriptors) and the section's own
// dynamic-relocation section.
struct link_state {
  object_ptr out;
  object_ptr in;
  kel_link_info info{};
  elf_i386_link_hash_table *htab = nullptr;
  kel_section *text = nullptr;
  bytes contents;
  std::vector<elf_rela> relocs;
  elf_shdr *symtab = nullptr;
  kel_elf_link_hash_entry **sym_hashes = nullptr;
  elf_sym *local_syms = nullptr;
  kel_section *got = nullptr, *gotplt = nullptr, *relgot = nullptr,
              *relplt = nullptr, *sreloc = nullptr;
  kel_elf_link_hash_entry *x = nullptr;
  uint64_t y_index = 0;

  link_state(const std::string &object, unsigned int kind,
             const got_plan &plan) {
    messages().clear();
    assertions() = 0;
    out.reset(kel_openw(path(object + ".out").c_str(), "elf32-i386"));
    if (out == nullptr || !kel_set_format(out.get(), kel_format_object))
      return;
    info.output_kind = kind;
    info.output = out.get();
    auto *table = static_cast<elf_i386_link_hash_table *>(
        calloc(1, sizeof(elf_i386_link_hash_table)));
    if (!_kel_elf_link_hash_table_init(&table->elf, out.get(), new_entry,
                                       sizeof(elf_i386_link_hash_entry),
                                       KEL_ELF_I386_ELF_DATA)) {
      free(table);
      return;
    }
    table->elf.root.destroy = _kel_elf_link_hash_table_free;
    info.link_hash = &table->elf.root;
    htab = elf_i386_hash_table(&info);
    if (htab == nullptr) return;

    in = kel_test::open_object(path(object + ".o"), "elf32-i386");
    if (in == nullptr) return;
    kel_section *osec_text =
        output_section(".text", text_vma, KEL_SEC_ALLOC | KEL_SEC_CODE, 0);
    kel_section *osec_tls =
        output_section(".tbss", tls_vma, KEL_SEC_ALLOC | KEL_SEC_THREAD_LOCAL, 0);
    htab->elf.tls_section = osec_tls;
    htab->elf.tls_size = 16;
    got = output_section(".got", got_vma, KEL_SEC_ALLOC, 24);
    gotplt = output_section(".got.plt", gotplt_vma, KEL_SEC_ALLOC,
                            12 + 4 * jump_slots + 16);
    relgot = output_section(".rel.got", 0, KEL_SEC_ALLOC, 8 * 8);
    relplt = output_section(".rel.plt", 0, KEL_SEC_ALLOC, 8 * (jump_slots + 2));
    sreloc = output_section(".rel.text", 0, KEL_SEC_ALLOC, 8 * 4);
    htab->elf.got_section = got;
    htab->elf.got_plt_section = gotplt;
    htab->elf.got_reloc_section = relgot;
    htab->elf.plt_reloc_section = relplt;
    htab->gotplt_jump_table_size = 12 + 4 * jump_slots;
    htab->next_tls_desc_index = jump_slots;
    elf_x86_set_offset(htab->tls_ldm_got, ldm_got);
    for (kel_section *s = in->first_section; s != nullptr; s = s->next) {
      s->output_offset = 0;
      s->output_section = std::strcmp(s->name, ".tbss") == 0 ? osec_tls
                                                             : osec_text;
    }

    kel_elf_object_data *tdata = kel_elf_tdata(in.get());
    symtab = &tdata->symtab_header;
    const uint64_t symcount = symtab->sh_size / symtab->sh_entsize;
    local_syms = kel_elf_get_elf_syms(in.get(), symtab, symcount, 0, nullptr,
                                      nullptr, nullptr);
    if (local_syms == nullptr) return;
    const uint64_t globals = symcount - symtab->sh_info;
    sym_hashes = static_cast<kel_elf_link_hash_entry **>(
        kel_zalloc(in.get(), (globals + 1) * sizeof(void *)));
    tdata->link_sym_hashes = sym_hashes;
    for (uint64_t i = 1; i < symcount; ++i) {
      const elf_sym &sym = local_syms[i];
      const char *name = kel_elf_sym_name(in.get(), symtab, &local_syms[i],
                                          nullptr);
      if (i < symtab->sh_info) {
        if (std::strcmp(name, "y") == 0) y_index = i;
        continue;
      }
      kel_elf_link_hash_entry *h = kel_elf_link::elf_entry(
          kel_link_hash_lookup(info.link_hash, name, true, true, false));
      h->elf_type = static_cast<uint8_t>(ELF_ST_TYPE(sym.st_info));
      kel_section *sec = sym.st_shndx == SHN_UNDEF
                             ? nullptr
                             : kel_section_from_elf_index(in.get(), sym.st_shndx);
      if (sec != nullptr) {
        h->root.type = kel_link_hash_defined;
        h->root.u.def.section = sec;
        h->root.u.def.value = sym.st_value;
        h->defined_regular = 1;
      } else {
        h->root.type = kel_link_hash_undefined;
      }
      sym_hashes[i - symtab->sh_info] = h;
      if (std::strcmp(name, "x") == 0) x = h;
    }
    if (x != nullptr) {
      i386_entry(x)->tls_type = plan.x_kind;
      if (plan.x_dynamic) x->dynamic_index = 1;
      elf_x86_set_offset(x->got, x_got);
      i386_entry(x)->tlsdesc_got = x_desc;
    }
    // The local arrays of the input.
    auto *t = static_cast<elf_i386_object_data *>(in->format_data);
    const uint64_t locals = symtab->sh_info;
    t->root.local_got =
        static_cast<int64_t *>(kel_zalloc(in.get(), locals * sizeof(int64_t)));
    t->local_tlsdesc_got_offset = static_cast<uint64_t *>(
        kel_zalloc(in.get(), locals * sizeof(uint64_t)));
    t->local_got_tls_type = static_cast<uint8_t *>(kel_zalloc(in.get(), locals));
    for (uint64_t i = 0; i < locals; ++i) {
      t->root.local_got[i] = -1;
      t->local_tlsdesc_got_offset[i] = ~uint64_t{0};
    }
    if (y_index != 0) {
      t->root.local_got[y_index] = static_cast<int64_t>(y_got);
      t->local_tlsdesc_got_offset[y_index] = y_desc;
      t->local_got_tls_type[y_index] = plan.y_kind;
    }

    text = kel_get_section_by_name(in.get(), ".text");
    if (text == nullptr) return;
    kel_elf_section_data_of(text)->dynamic_reloc_section = sreloc;
    uint8_t *buf = nullptr;
    if (!kel_malloc_and_get_section(in.get(), text, &buf)) return;
    contents.assign(buf, buf + text->size);
    free(buf);
    const elf_shdr *rh = kel_elf_section_data_of(text)->rel.header_ptr;
    if (rh == nullptr) return;
    const bytes file = kel_test::read_bytes(object + ".o");
    const kel_elf_size_info *si = kel_elf_get_backend_data(in.get())->size_info;
    for (uint64_t o = 0; o + 8 <= rh->sh_size; o += 8) {
      elf_rela r{};
      si->swap_reloc_in(in.get(), file.data() + rh->sh_offset + o, &r);
      relocs.push_back(r);
    }
    kel_set_error_handler(report_handler);
    kel_set_assert_handler(assert_handler);
  }

  ~link_state() {
    kel_set_error_handler(_kel_default_error_handler);
    kel_set_assert_handler(_kel_default_assert_handler);
    free(local_syms);
  }

  bool ready() const { return text != nullptr && !relocs.empty(); }

  kel_section *output_section(const char *name, kel_vma vma, uint32_t flags,
                              uint64_t size) {
    kel_section *s = kel_make_section_anyway_with_flags(out.get(), name, flags);
    s->vma = vma;
    s->output_section = s;
    s->size = size;
    if (size != 0)
      s->contents = static_cast<uint8_t *>(kel_zalloc(out.get(), size));
    return s;
  }

  // The scan's decision and check of relocation I, as the scan makes them.
  bool scan(size_t i) {
    const elf_rela &rel = relocs[i];
    unsigned int type = static_cast<unsigned int>(rel.r_info & 0xff);
    const uint64_t symndx = elf32_r_sym(rel.r_info);
    kel_elf_link_hash_entry *h =
        symndx >= symtab->sh_info ? sym_hashes[symndx - symtab->sh_info]
                                  : nullptr;
    return elf_i386_tls_transition(&info, in.get(), text, contents.data(),
                                   symtab, sym_hashes, &type, 0, &rel,
                                   relocs.data() + relocs.size(), h, symndx,
                                   false);
  }

  // The site of relocation I with the symbol's value.
  elf_i386_reloc_site site(size_t i) {
    elf_i386_reloc_site s{};
    s.info = &info;
    s.out_obj = out.get();
    s.in_obj = in.get();
    s.sec = text;
    s.contents = contents.data();
    s.contents_size = contents.size();
    s.symtab_hdr = symtab;
    s.sym_hashes = sym_hashes;
    s.rel = &relocs[i];
    s.relend = relocs.data() + relocs.size();
    s.r_type = static_cast<unsigned int>(relocs[i].r_info & 0xff);
    s.r_symndx = elf32_r_sym(relocs[i].r_info);
    s.howto = elf_i386_rtype_to_howto(in.get(), s.r_type);
    if (s.r_symndx >= symtab->sh_info) {
      kel_elf_link_hash_entry *h = sym_hashes[s.r_symndx - symtab->sh_info];
      s.h = i386_entry(h);
      if (h->root.type == kel_link_hash_defined)
        s.relocation = h->root.u.def.section->output_section->vma +
                       h->root.u.def.section->output_offset +
                       h->root.u.def.value;
    } else {
      s.local_sym = &local_syms[s.r_symndx];
      kel_section *sec =
          kel_section_from_elf_index(in.get(), s.local_sym->st_shndx);
      if (sec != nullptr)
        s.relocation = sec->output_section->vma + sec->output_offset +
                       s.local_sym->st_value;
    }
    return s;
  }

  // Scans, then relocates every TLS relocation as the section relocator
  // does; false at the first failure.
  bool relocate(bool with_scan = true) {
    for (size_t i = 0; i < relocs.size(); ++i) {
      const unsigned int type = relocs[i].r_info & 0xff;
      if (type == R_386_PC32 || type == R_386_PLT32 || type == R_386_GOT32X ||
          type == R_386_GOT32)
        continue;
      if (with_scan && !scan(i)) return false;
    }
    for (size_t i = 0; i < relocs.size(); ++i) {
      elf_i386_reloc_site s = site(i);
      switch (elf_i386_relocate_tls(htab, &s)) {
        case elf_i386_tls_result::apply:
          if (s.r_type == R_386_PC32 || s.r_type == R_386_PLT32) break;
          EXPECT_EQ(_kel_final_link_relocate(s.howto, in.get(), text,
                                             contents.data(),
                                             relocs[i].r_offset, s.relocation,
                                             0),
                    kel_reloc_ok);
          break;
        case elf_i386_tls_result::rewritten:
          break;
        case elf_i386_tls_result::skip_next:
          ++i;
          break;
        case elf_i386_tls_result::failed:
          return false;
      }
    }
    return true;
  }

  // The records appended to SEC: (offset, symbol index, type) each.
  std::vector<std::vector<uint64_t>> records(const kel_section *sec,
                                             uint64_t first = 0) const {
    std::vector<std::vector<uint64_t>> r;
    const uint64_t rows = sec == relplt ? sec->size / 8 : sec->reloc_count;
    for (uint64_t i = first; i < rows; ++i) {
      const uint8_t *p = sec->contents + 8 * i;
      const uint32_t info_word = kel_getl32(p + 4);
      if (info_word == 0 && kel_getl32(p) == 0) continue;
      r.push_back({kel_getl32(p), info_word >> 8, info_word & 0xff});
    }
    return r;
  }
};

// The instructions llvm-objdump shows in the first N bytes of OBJECT's
// ".text" once it holds CONTENTS, "; "-separated.
std::string disassembly(const std::string &object, const bytes &contents,
                        size_t n) {
  if (!kel_test::write_bytes(object + ".new", contents) ||
      !run_ok("llvm-objcopy --update-section .text=" + object + ".new " +
              object + ".o " + object + ".new.o"))
    return "";
  std::string out;
  for (const std::string &line : kel_test::lines(kel_test::sh_output(
           "llvm-objdump -d --no-show-raw-insn '" + path(object + ".new.o") +
           "'"))) {
    const size_t colon = line.find(':');
    const size_t first = line.find_first_not_of(' ');
    if (colon == std::string::npos || first >= colon ||
        line.find_first_not_of("0123456789abcdef", first) != colon ||
        line.find('<') != std::string::npos)
      continue;
    const unsigned long address = std::strtoul(line.c_str(), nullptr, 16);
    if (address >= n) continue;
    std::string text;
    for (const std::string &w : kel_test::words(line.substr(colon + 1))) {
      if (w == "#") break;  // the value of an immediate, repeated
      text += (text.empty() ? "" : " ") + w;
    }
    out += (out.empty() ? "" : "; ") + text;
  }
  return out;
}

std::string hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%s%02x", i != 0 ? " " : "", p[i]);
    s += b;
  }
  return s;
}
std::string hex(const bytes &b) { return hex(b.data(), b.size()); }

bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
}
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The bytes of ".text" that ld.lld writes for OBJECT linked as a static
// executable.
bytes lld_text(const std::string &object) {
  if (!run_ok("ld.lld -m elf_i386 " + object + ".o -o " + object +
              ".lld && llvm-objcopy -O binary --only-section=.text " + object +
              ".lld " + object + ".bin"))
    return {};
  return kel_test::read_bytes(object + ".bin");
}

// ---- The rewritten sequences ----

const uint32_t x_tpoff = 16, y_tpoff = 8;
const uint32_t x_entry = static_cast<uint32_t>(got_vma + x_got - gotplt_vma);
const bytes gs0 = {0x65, 0xa1, 0x00, 0x00, 0x00, 0x00};  // movl %gs:0, %eax

struct sequence_case {
  const char *name;
  const char *code;
  unsigned int output;
  got_plan plan;
  bytes want;   // from _start
  bool lld;     // ld.lld rewrites the same way
  const char *disassembly = "";  // llvm-objdump's text of WANT
};

class Sequences : public ::testing::TestWithParam<sequence_case> {};

TEST_P(Sequences, AreRewrittenExactly) {
  const sequence_case &c = GetParam();
  const std::string name = std::string("seq_") + c.name;
  ASSERT_TRUE(assemble(name, program(c.code)));
  link_state s(name, c.output, c.plan);
  ASSERT_TRUE(s.ready());
  ASSERT_TRUE(s.relocate()) << (messages().empty() ? "" : messages()[0]);
  EXPECT_TRUE(messages().empty()) << messages()[0];
  EXPECT_EQ(assertions(), 0);
  ASSERT_GE(s.contents.size(), c.want.size());
  EXPECT_EQ(hex(s.contents.data(), c.want.size()), hex(c.want));
  EXPECT_EQ(disassembly(name, s.contents, c.want.size()), c.disassembly);
  if (c.lld) {
    const bytes lld = lld_text(name);
    ASSERT_GE(lld.size(), c.want.size());
    EXPECT_EQ(hex(lld.data(), c.want.size()), hex(c.want)) << "ld.lld";
  }
}

constexpr unsigned int pde = KEL_LINK_OUTPUT_PDE;
constexpr unsigned int pie = KEL_LINK_OUTPUT_PIE;
constexpr unsigned int dso = KEL_LINK_OUTPUT_SHARED;
// The kinds the scan leaves: IE reached from GD or a descriptor, IE or
// GOTIE, IE_32, both IE forms.
constexpr got_plan x_gd_ie{I386_GOT_TLS_IE, 0, false};
constexpr got_plan x_ie_pos{I386_GOT_TLS_IE_POS, 0, false};
constexpr got_plan x_ie_neg{I386_GOT_TLS_IE_NEG, 0, false};
constexpr got_plan dyn_gd_ie{I386_GOT_TLS_IE, 0, true};
constexpr got_plan dyn_ie_pos{I386_GOT_TLS_IE_POS, 0, true};
constexpr got_plan dyn_ie_both{I386_GOT_TLS_IE_BOTH, 0, true};

const char *const gd_sib =
    "  leal x@tlsgd(,%ebx,1), %eax\n  call ___tls_get_addr@PLT\n";
const char *const gd_nop =
    "  leal x@tlsgd(%ebx), %eax\n  call ___tls_get_addr@PLT\n  nop\n";
const char *const gd_addr32 =
    "  leal x@tlsgd(%ebx), %eax\n  .byte 0x67\n  call ___tls_get_addr@PLT\n";
const char *const gd_indirect =
    "  leal x@tlsgd(%ecx), %eax\n  .byte 0xff, 0x91\n"
    "  .reloc ., R_386_GOT32X, ___tls_get_addr\n  .long 0\n";
const char *const desc =
    "  leal x@tlsdesc(%ebx), %eax\n  call *x@tlscall(%eax)\n";

const sequence_case sequence_cases[] = {
    // General dynamic to local exec: movl %gs:0, %eax; subl $tpoff, %eax.
    {"gd_sib_le", gd_sib, pde, x_gd_ie,
     cat({gs0, {0x81, 0xe8}, le32(x_tpoff)}), true,
     "movl %gs:0, %eax; subl $16, %eax"},
    {"gd_nop_le", gd_nop, pde, x_gd_ie,
     cat({gs0, {0x81, 0xe8}, le32(x_tpoff)}), false,
     "movl %gs:0, %eax; subl $16, %eax"},
    {"gd_addr32_le", gd_addr32, pie, x_gd_ie,
     cat({gs0, {0x81, 0xe8}, le32(x_tpoff)}), false,
     "movl %gs:0, %eax; subl $16, %eax"},
    {"gd_indirect_le", gd_indirect, pde, x_gd_ie,
     cat({gs0, {0x81, 0xe8}, le32(x_tpoff)}), false,
     "movl %gs:0, %eax; subl $16, %eax"},
    // A versioned name of the lookup routine matches.
    {"gd_versioned_le",
     "  leal x@tlsgd(,%ebx,1), %eax\n  call \"___tls_get_addr@GLIBC_2.3\"@PLT\n",
     pde, x_gd_ie, cat({gs0, {0x81, 0xe8}, le32(x_tpoff)}), false,
     "movl %gs:0, %eax; subl $16, %eax"},
    {"gd_local_le",
     "  leal y@tlsgd(,%ebx,1), %eax\n  call ___tls_get_addr@PLT\n", pde, {},
     cat({gs0, {0x81, 0xe8}, le32(y_tpoff)}), true,
     "movl %gs:0, %eax; subl $8, %eax"},
    // General dynamic to initial exec: subl off(%base), %eax, or addl for
    // kind 5.
    {"gd_sib_ie", gd_sib, pde, dyn_gd_ie,
     cat({gs0, {0x2b, 0x83}, le32(x_entry)}), false,
     "movl %gs:0, %eax; subl -4096(%ebx), %eax"},
    {"gd_nop_ie_pos", gd_nop, pde, dyn_ie_pos,
     cat({gs0, {0x03, 0x83}, le32(x_entry)}), false,
     "movl %gs:0, %eax; addl -4096(%ebx), %eax"},
    {"gd_indirect_ie", gd_indirect, pie, dyn_gd_ie,
     cat({gs0, {0x2b, 0x81}, le32(x_entry)}), false,
     "movl %gs:0, %eax; subl -4096(%ecx), %eax"},
    // Local dynamic to local exec, after a 5-byte and a 6-byte call; the
    // offset in the module becomes the negated tpoff.
    {"ldm_le",
     "  leal y@tlsldm(%ebx), %eax\n  call ___tls_get_addr@PLT\n"
     "  leal y@dtpoff(%eax), %edx\n",
     pde, {},
     cat({gs0, {0x90, 0x8d, 0x74, 0x26, 0x00, 0x8d, 0x90},
          le32(-y_tpoff)}),
     true,
     "movl %gs:0, %eax; nop; leal (%esi,%eiz), %esi; leal -8(%eax), %edx"},
    {"ldm_addr32_le",
     "  leal y@tlsldm(%ebx), %eax\n  .byte 0x67\n  call ___tls_get_addr@PLT\n",
     pde, {}, cat({gs0, {0x8d, 0xb6, 0, 0, 0, 0}}), false,
     "movl %gs:0, %eax; leal (%esi), %esi"},
    {"ldm_indirect_le",
     "  leal y@tlsldm(%esi), %eax\n  .byte 0xff, 0x96\n"
     "  .reloc ., R_386_GOT32X, ___tls_get_addr\n  .long 0\n",
     pde, {}, cat({gs0, {0x8d, 0xb6, 0, 0, 0, 0}}), false,
     "movl %gs:0, %eax; leal (%esi), %esi"},
    // Initial exec to local exec.
    {"ie_a1_le", "  movl x@indntpoff, %eax\n", pde, x_ie_pos,
     cat({{0xb8}, le32(-x_tpoff)}), true,
     "movl $4294967280, %eax"},
    {"ie_mov_le", "  movl x@indntpoff, %ecx\n", pde, x_ie_pos,
     cat({{0xc7, 0xc1}, le32(-x_tpoff)}), true,
     "movl $4294967280, %ecx"},
    {"ie_add_le", "  addl x@indntpoff, %edx\n", pde, x_ie_pos,
     cat({{0x81, 0xc2}, le32(-x_tpoff)}), true,
     "addl $4294967280, %edx"},
    {"gotie_mov_le", "  movl x@gotntpoff(%ebx), %ecx\n", pde, x_ie_pos,
     cat({{0xc7, 0xc1}, le32(-x_tpoff)}), true,
     "movl $4294967280, %ecx"},
    {"gotie_sub_le", "  subl x@gotntpoff(%ebx), %ecx\n", pde, x_ie_pos,
     cat({{0x81, 0xe9}, le32(-x_tpoff)}), false,
     "subl $4294967280, %ecx"},
    {"gotie_add_le", "  addl x@gotntpoff(%ebx), %esi\n", pie, x_ie_pos,
     cat({{0x81, 0xc6}, le32(-x_tpoff)}), false,
     "addl $4294967280, %esi"},
    {"ie32_mov_le", "  movl x@gottpoff(%ebx), %ecx\n", pde, x_ie_neg,
     cat({{0xc7, 0xc1}, le32(x_tpoff)}), false,
     "movl $16, %ecx"},
    {"ie32_sub_le", "  subl x@gottpoff(%ebx), %edx\n", pde, x_ie_neg,
     cat({{0x81, 0xea}, le32(x_tpoff)}), false,
     "subl $16, %edx"},
    {"ie32_add_le", "  addl x@gottpoff(%ecx), %eax\n", pde, x_ie_neg,
     cat({{0x81, 0xc0}, le32(x_tpoff)}), false,
     "addl $16, %eax"},
    // Descriptors to local exec: leal tpoff, %eax; xchg %ax, %ax.
    {"desc_le", desc, pde, x_gd_ie,
     cat({{0x8d, 0x05}, le32(-x_tpoff), {0x66, 0x90}}), true,
     "leal -16, %eax; nop"},
    // Descriptors to initial exec: movl off(%ebx), %eax, then xchg, or
    // negl %eax for kind 6; kind 7 reads the second word.
    {"desc_ie_neg", desc, pde, {I386_GOT_TLS_IE_NEG, 0, true},
     cat({{0x8b, 0x83}, le32(x_entry), {0xf7, 0xd8}}), false,
     "movl -4096(%ebx), %eax; negl %eax"},
    {"desc_ie_pos", desc, pie, dyn_ie_pos,
     cat({{0x8b, 0x83}, le32(x_entry), {0x66, 0x90}}), false,
     "movl -4096(%ebx), %eax; nop"},
    {"desc_ie_both", desc, pde, dyn_ie_both,
     cat({{0x8b, 0x83}, le32(x_entry + 4), {0x66, 0x90}}), false,
     "movl -4092(%ebx), %eax; nop"},
    // No transition: the GOT entry, absolute for R_386_TLS_IE.
    {"ie_kept", "  movl x@indntpoff, %eax\n", pde, dyn_ie_pos,
     cat({{0xa1}, le32(static_cast<uint32_t>(got_vma + x_got))}), false,
     "movl 4206592, %eax"},
    {"gotie_kept_both", "  movl x@gotntpoff(%ebx), %ecx\n", dso, dyn_ie_both,
     cat({{0x8b, 0x8b}, le32(x_entry + 4)}), false,
     "movl -4092(%ebx), %ecx"},
    {"gd_kept", gd_nop, dso, {I386_GOT_TLS_GD, 0, true},
     cat({{0x8d, 0x83}, le32(x_entry)}), false, "leal -4096(%ebx), %eax"},
    // Local exec stays, with the thread-pointer offset.
    {"le", "  movl %gs:0, %eax\n  leal x@ntpoff(%eax), %eax\n"
     "  leal y@tpoff(%eax), %eax\n", pde, {},
     cat({gs0, {0x8d, 0x80}, le32(-x_tpoff), {0x8d, 0x80}, le32(y_tpoff)}),
     true,
     "movl %gs:0, %eax; leal -16(%eax), %eax; leal 8(%eax), %eax"},
};

INSTANTIATE_TEST_SUITE_P(I386, Sequences, ::testing::ValuesIn(sequence_cases),
                         kel_test::param_name{});

}  // namespace

namespace {

// ---- TLS GOT words, descriptors and dynamic relocations ----

using record = std::vector<uint64_t>;  // offset, symbol index, type
using records = std::vector<record>;

struct dynamic_case {
  const char *name;
  const char *code;
  unsigned int output;
  got_plan plan;
  records rel_got;   // ".rel.got"
  records rel_plt;   // ".rel.plt" from the first descriptor row
  records rel_text;  // the section's own dynamic relocations
  std::vector<uint32_t> got_words;     // ".got" words 0-5
  std::vector<uint32_t> gotplt_words;  // the two descriptors' words
  bytes want;                          // from _start
};

class DynamicTls : public ::testing::TestWithParam<dynamic_case> {};

TEST_P(DynamicTls, GetTheirGotWordsAndRelocations) {
  const dynamic_case &c = GetParam();
  const std::string name = std::string("dyn_") + c.name;
  ASSERT_TRUE(assemble(name, program(c.code)));
  link_state s(name, c.output, c.plan);
  ASSERT_TRUE(s.ready());
  ASSERT_TRUE(s.relocate()) << (messages().empty() ? "" : messages()[0]);
  EXPECT_EQ(assertions(), 0);
  EXPECT_EQ(s.records(s.relgot), c.rel_got);
  EXPECT_EQ(s.records(s.relplt, jump_slots), c.rel_plt);
  EXPECT_EQ(s.records(s.sreloc), c.rel_text);
  std::vector<uint32_t> got_words;
  for (uint64_t o = 0; o < 24; o += 4)
    got_words.push_back(kel_getl32(s.got->contents + o));
  EXPECT_EQ(got_words, c.got_words);
  std::vector<uint32_t> desc_words;
  for (uint64_t o = 0; o < 16; o += 4)
    desc_words.push_back(
        kel_getl32(s.gotplt->contents + s.htab->gotplt_jump_table_size + o));
  EXPECT_EQ(desc_words, c.gotplt_words);
  EXPECT_EQ(hex(s.contents.data(), c.want.size()), hex(c.want));
}

constexpr uint64_t x_dyn = 1;
const uint64_t x_word = got_vma + x_got, y_word = got_vma + y_got;
const uint64_t desc_base = gotplt_vma + 12 + 4 * jump_slots;
const std::vector<uint32_t> no_words(6, 0);
const std::vector<uint32_t> no_desc(4, 0);

const dynamic_case dynamic_cases[] = {
    // A global symbol: module and offset both left to the run-time linker.
    {"gd_global", gd_nop, dso, {I386_GOT_TLS_GD, 0, true},
     {{x_word, x_dyn, R_386_TLS_DTPMOD32},
      {x_word + 4, x_dyn, R_386_TLS_DTPOFF32}},
     {}, {}, no_words, no_desc, cat({{0x8d, 0x83}, le32(x_entry)})},
    // A local one: the module only, its offset in the second word.
    {"gd_local",
     "  leal y@tlsgd(%ebx), %eax\n  call ___tls_get_addr@PLT\n  nop\n", dso,
     {0, I386_GOT_TLS_GD, false},
     {{y_word, 0, R_386_TLS_DTPMOD32}}, {}, {}, {0, 0, 0, 8, 0, 0}, no_desc,
     cat({{0x8d, 0x83}, le32(x_entry + 8)})},
    // Both IE forms: TPOFF32 in the first word, TPOFF in the second, which
    // R_386_TLS_IE reads through an absolute (and relocated) address.
    {"ie_both",
     "  movl x@gottpoff(%ebx), %ecx\n  movl x@indntpoff, %edx\n", dso,
     {I386_GOT_TLS_IE_BOTH, 0, true},
     {{x_word, x_dyn, R_386_TLS_TPOFF32}, {x_word + 4, x_dyn, R_386_TLS_TPOFF}},
     {}, {{text_vma + 8, 0, R_386_RELATIVE}}, no_words, no_desc,
     cat({{0x8b, 0x8b}, le32(x_entry), {0x8b, 0x15},
          le32(static_cast<uint32_t>(x_word + 4))})},
    // The absolute GOT address of R_386_TLS_IE moves with a PIE too; none
    // is left once the access became local exec.
    {"ie_pie", "  movl x@indntpoff, %eax\n", pie, dyn_ie_pos,
     {{x_word, x_dyn, R_386_TLS_TPOFF}}, {}, {{text_vma + 1, 0, R_386_RELATIVE}},
     no_words, no_desc, cat({{0xa1}, le32(static_cast<uint32_t>(x_word))})},
    {"ie_pie_to_le", "  movl x@indntpoff, %eax\n", pie, x_ie_pos, {}, {}, {},
     no_words, no_desc, cat({{0xb8}, le32(-x_tpoff)})},
    // An IE entry of a symbol bound in the output holds its offsets.
    {"ie_local_words",
     "  movl y@gottpoff(%ebx), %ecx\n  movl y@gotntpoff(%ebx), %ecx\n", dso,
     {0, I386_GOT_TLS_IE_BOTH, false},
     {{y_word, 0, R_386_TLS_TPOFF32}, {y_word + 4, 0, R_386_TLS_TPOFF}}, {}, {},
     {0, 0, static_cast<uint32_t>(-8), 8, 0, 0}, no_desc,
     cat({{0x8b, 0x8b}, le32(x_entry + 8), {0x8b, 0x8b}, le32(x_entry + 12)})},
    // One module entry for every LDM access; offsets from the TLS block.
    {"ldm_twice",
     "  leal y@tlsldm(%ebx), %eax\n  call ___tls_get_addr@PLT\n"
     "  leal y@dtpoff(%eax), %edx\n"
     "  leal y@tlsldm(%ebx), %eax\n  call ___tls_get_addr@PLT\n",
     dso, {}, {{got_vma + ldm_got, 0, R_386_TLS_DTPMOD32}}, {}, {}, no_words,
     no_desc,
     cat({{0x8d, 0x83}, le32(x_entry + 16), {0xe8, 0xfc, 0xff, 0xff, 0xff},
          {0x8d, 0x90}, le32(8), {0x8d, 0x83}, le32(x_entry + 16)})},
    // Descriptors: one R_386_TLS_DESC row after the jump slots each, the
    // local one with its offset in the descriptor's second word.
    {"desc",
     "  leal x@tlsdesc(%ebx), %eax\n  call *x@tlscall(%eax)\n"
     "  leal y@tlsdesc(%ebx), %eax\n  call *y@tlscall(%eax)\n"
     "  leal x@tlsdesc(%ebx), %eax\n",
     dso, {I386_GOT_TLS_GDESC, I386_GOT_TLS_GDESC, true}, {},
     {{desc_base + x_desc, x_dyn, R_386_TLS_DESC},
      {desc_base + y_desc, 0, R_386_TLS_DESC}},
     {}, no_words, {0, 0, 0, 8},
     cat({{0x8d, 0x83}, le32(12 + 4 * jump_slots + x_desc), {0xff, 0x10},
          {0x8d, 0x83}, le32(12 + 4 * jump_slots + y_desc), {0xff, 0x10},
          {0x8d, 0x83}, le32(12 + 4 * jump_slots + x_desc)})},
    // Local exec in a shared object: TPOFF32 (index 0, the negated offset
    // in the block in place) and TPOFF against the dynamic symbol.
    {"le_shared",
     "  movl %gs:0, %eax\n  leal y@tpoff(%eax), %eax\n"
     "  leal x@ntpoff(%eax), %eax\n",
     dso, {0, 0, true}, {}, {},
     {{text_vma + 8, 0, R_386_TLS_TPOFF32}, {text_vma + 14, x_dyn, R_386_TLS_TPOFF}},
     no_words, no_desc,
     cat({gs0, {0x8d, 0x80}, le32(-8), {0x8d, 0x80}, le32(0)})},
};

INSTANTIATE_TEST_SUITE_P(I386, DynamicTls, ::testing::ValuesIn(dynamic_cases),
                         kel_test::param_name{});

}  // namespace

namespace {

// ---- Refused and cut-short sequences ----

struct refused_case {
  const char *name;
  const char *code;        // llvm-mc text, or C for clang -m32 with C
  bool at_end;             // the code ends its section
  bool c;                  // CODE is C
  unsigned int output;
  got_plan plan;
  uint64_t next_symbol;    // non-zero: the second relocation's symbol index
  bool scanned;            // the scan checked the code first
  const char *message;
};

class Refused : public ::testing::TestWithParam<refused_case> {};

TEST_P(Refused, FailWithTheTransitionMessage) {
  const refused_case &c = GetParam();
  const std::string name = std::string("bad_") + c.name;
  if (c.c) {
    ASSERT_FALSE(kel_test::write_text(name + ".c", c.code).empty());
    ASSERT_TRUE(run_ok("clang -m32 -fPIC -fno-plt -O1 -c " + name + ".c -o " +
                       name + ".o"));
  } else {
    ASSERT_TRUE(assemble(name, c.at_end ? program_at_end(c.code)
                                        : program(c.code)));
  }
  link_state s(name, c.output, c.plan);
  ASSERT_TRUE(s.ready());
  if (c.next_symbol != 0) {
    ASSERT_GE(s.relocs.size(), 2u);
    s.relocs[1].r_info = elf32_r_info(c.next_symbol, s.relocs[1].r_info & 0xff);
  }
  const bytes before = s.contents;
  kel_set_error(kel_error_none);
  EXPECT_FALSE(s.relocate(c.scanned));
  EXPECT_EQ(kel_get_error(), kel_error_bad_value);
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0], std::string(name) + ".o: " + c.message);
  EXPECT_EQ(assertions(), 0);
  EXPECT_EQ(hex(s.contents), hex(before)) << "the code was touched";
}

const refused_case refused_cases[] = {
    {"gd_at_1",
     "  .byte 0x8d\n  .reloc ., R_386_TLS_GD, x\n  .byte 0x83\n  .long 0\n"
     "  call ___tls_get_addr@PLT\n  nop\n",
     false, false, pde, x_gd_ie, 0, true,
     "TLS transition from R_386_TLS_GD to R_386_TLS_IE_32 against `x' at 0x1 "
     "in section `.text' failed"},
    {"gd_last",
     "  leal x@tlsgd(%ebx), %eax\n  .byte 0xe8\n  .long 0\n  nop\n", false,
     false, pde, x_gd_ie, 0, true,
     "TLS transition from R_386_TLS_GD to R_386_TLS_IE_32 against `x' at 0x2 "
     "in section `.text' failed"},
    {"gd_eax_base",
     "  leal x@tlsgd(%eax), %eax\n  call ___tls_get_addr@PLT\n  nop\n", false,
     false, pde, x_gd_ie, 0, true,
     "TLS transition from R_386_TLS_GD to R_386_TLS_IE_32 against `x' at 0x2 "
     "in section `.text' failed"},
    // The direct call from %ebx wants its trailing nop (LDM does not).
    {"gd_without_nop",
     "  leal x@tlsgd(%ebx), %eax\n  call ___tls_get_addr@PLT\n", false, false,
     pde, x_gd_ie, 0, true,
     "TLS transition from R_386_TLS_GD to R_386_TLS_IE_32 against `x' at 0x2 "
     "in section `.text' failed"},
    {"gd_local_two_underscores",
     "  leal y@tlsgd(,%ebx,1), %eax\n  call __tls_get_addr@PLT\n", false, false,
     pde, {}, 0, true,
     "TLS transition from R_386_TLS_GD to R_386_TLS_LE_32 against `y' at 0x3 "
     "in section `.text' failed"},
    {"gd_next_symbol_beyond_table", gd_sib, false, false, pde, x_gd_ie, 1000,
     true,
     "TLS transition from R_386_TLS_GD to R_386_TLS_IE_32 against `x' at 0x3 "
     "in section `.text' failed"},
    // A six-byte call whose last byte is past the section: the rewrite
    // would write 12 bytes from the lea.
    {"ldm_long_call_cut_short",
     "  leal y@tlsldm(%ebx), %eax\n  .byte 0x67, 0xe8\n"
     "  .reloc ., R_386_PLT32, ___tls_get_addr\n  .byte 0, 0, 0\n",
     true, false, pde, {}, 0, true,
     "TLS transition from R_386_TLS_LDM to R_386_TLS_LE_32 against `y' at 0x3 "
     "in section `.text' failed"},
    {"desc_call_cut_short",
     "  .reloc ., R_386_TLS_DESC_CALL, x\n  .byte 0xff\n", true, false, pde,
     x_gd_ie, 0, true,
     "TLS transition from R_386_TLS_DESC_CALL to R_386_TLS_IE_32 against `x' "
     "at 0x1 in section `.text' failed"},
    // Only the relocator makes this transition, from the GOT kind: it
    // checks the code itself.
    {"ie_lea_to_le",
     "  .byte 0x8d, 0x05\n  .reloc ., R_386_TLS_IE, x\n  .long 0\n", false,
     false, pde, x_ie_pos, 0, true,
     "TLS transition from R_386_TLS_IE to R_386_TLS_LE_32 against `x' at 0x2 "
     "in section `.text' failed"},
    // Unchecked code is rewritten only when the whole sequence is there.
    {"gd_at_1_unscanned",
     "  .byte 0x8d\n  .reloc ., R_386_TLS_GD, x\n  .byte 0x83\n  .long 0\n"
     "  call ___tls_get_addr@PLT\n  nop\n",
     false, false, pde, x_gd_ie, 0, false,
     "TLS transition from R_386_TLS_GD to R_386_TLS_LE_32 against `x' at 0x1 "
     "in section `.text' failed"},
    // clang's -fno-plt call through the GOT carries R_386_GOT32.
    {"clang_fno_plt_got32",
     "extern __thread int x;\nint get(void) { return x; }\n", false, true,
     pde, {}, 0, true,
     "TLS transition from R_386_TLS_GD to R_386_TLS_IE_32 against `x' at 0x12 "
     "in section `.text' failed"},
};

INSTANTIATE_TEST_SUITE_P(I386, Refused, ::testing::ValuesIn(refused_cases),
                         kel_test::param_name{});

}  // namespace

namespace {

// ---- Records outside their sections ----

enum class misplaced { rel_plt_row, descriptor_words, full_rel_text };

class MisplacedRecord : public ::testing::TestWithParam<misplaced> {};

// A descriptor whose ".rel.plt" row or ".got.plt" words would lie past
// their section, or a dynamic relocation its section has no room for, is
// reported through the assertion handler and written nowhere; the
// relocation fails and the process goes on.
TEST_P(MisplacedRecord, IsNotWrittenAndFails) {
  const bool le = GetParam() == misplaced::full_rel_text;
  ASSERT_TRUE(assemble("misplaced", program(le ? "  leal y@tpoff(%eax), %eax\n"
                                                : desc)));
  link_state s("misplaced", dso, {I386_GOT_TLS_GDESC, 0, true});
  ASSERT_TRUE(s.ready());
  if (GetParam() == misplaced::rel_plt_row)
    s.htab->next_tls_desc_index = s.relplt->size / 8;
  else if (GetParam() == misplaced::descriptor_words)
    i386_entry(s.x)->tlsdesc_got =
        s.gotplt->size - s.htab->gotplt_jump_table_size - 4;
  else
    s.sreloc->reloc_count = static_cast<uint32_t>(s.sreloc->size / 8);
  const bytes text = s.contents;
  const bytes rel_text(s.sreloc->contents, s.sreloc->contents + s.sreloc->size);
  kel_set_error(kel_error_none);
  EXPECT_FALSE(s.relocate());
  EXPECT_EQ(kel_get_error(), kel_error_bad_value);
  EXPECT_EQ(assertions(), 1);
  EXPECT_EQ(hex(s.contents), hex(text));
  EXPECT_EQ(hex(s.relplt->contents, s.relplt->size),
            hex(bytes(s.relplt->size, 0)));
  EXPECT_EQ(hex(s.gotplt->contents, s.gotplt->size),
            hex(bytes(s.gotplt->size, 0)));
  EXPECT_EQ(hex(s.sreloc->contents, s.sreloc->size), hex(rel_text));
  EXPECT_EQ(s.relgot->reloc_count, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    I386, MisplacedRecord,
    ::testing::Values(misplaced::rel_plt_row, misplaced::descriptor_words,
                      misplaced::full_rel_text),
    [](const ::testing::TestParamInfo<misplaced> &info) {
      switch (info.param) {
        case misplaced::rel_plt_row:
          return std::string("rel_plt_row");
        case misplaced::descriptor_words:
          return std::string("descriptor_words");
        default:
          return std::string("full_rel_text");
      }
    });

// ---- The decision ----

// A symbol defined as a function never transitions; outside executables
// nothing does unless the GOT kind asks for it.
TEST(I386TlsDecision, FunctionsAndSharedObjectsKeepTheirTypes) {
  ASSERT_TRUE(assemble("decision", program(gd_nop)));
  struct row {
    unsigned int output;
    uint8_t elf_type;
    uint8_t kind;
    bool from_relocate;
    unsigned int want;
  };
  const row rows[] = {
      {pde, STT_FUNC, I386_GOT_TLS_IE, true, R_386_TLS_GD},
      {pde, STT_GNU_IFUNC, 0, false, R_386_TLS_GD},
      {pde, STT_TLS, 0, false, R_386_TLS_IE_32},
      {dso, STT_TLS, 0, false, R_386_TLS_GD},
      {dso, STT_TLS, I386_GOT_TLS_GD, true, R_386_TLS_GD},
      {dso, STT_TLS, I386_GOT_TLS_IE_POS, true, R_386_TLS_GOTIE},
      {dso, STT_TLS, I386_GOT_TLS_IE_NEG, true, R_386_TLS_IE_32},
  };
  for (const row &r : rows) {
    link_state s("decision", r.output, {});
    ASSERT_TRUE(s.ready());
    s.x->elf_type = r.elf_type;
    unsigned int type = R_386_TLS_GD;
    EXPECT_TRUE(elf_i386_tls_transition(
        &s.info, s.in.get(), s.text, s.contents.data(), s.symtab, s.sym_hashes,
        &type, r.kind, &s.relocs[0], s.relocs.data() + s.relocs.size(), s.x,
        elf32_r_sym(s.relocs[0].r_info), r.from_relocate));
    EXPECT_EQ(type, r.want) << r.output << " " << int(r.elf_type) << " "
                            << int(r.kind);
  }
}

// The thread-pointer offset: the distance to the end of the static block,
// whose size is rounded up to the TLS alignment of the output's back end.
TEST(I386TlsDecision, TpoffIsTheDistanceToTheBlocksEnd) {
  ASSERT_TRUE(assemble("tpoff", program(gd_nop)));
  link_state s("tpoff", pde, {});
  ASSERT_TRUE(s.ready());
  EXPECT_EQ(elf_i386_tpoff(&s.info, tls_vma), 16u);
  EXPECT_EQ(elf_i386_tpoff(&s.info, tls_vma + 12), 4u);
  s.htab->elf.tls_size = 13;
  EXPECT_EQ(elf_i386_tpoff(&s.info, tls_vma), 13u);
  s.htab->elf.tls_section = nullptr;
  EXPECT_EQ(elf_i386_tpoff(&s.info, tls_vma), 0u);
}

}  // namespace
