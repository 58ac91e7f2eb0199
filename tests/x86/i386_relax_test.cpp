// R_386_GOT32X relaxation while the i386 dynamic sections are sized: the
// rewritten instruction of each form (its bytes and llvm-mc's reading of
// them), the new relocation and its place, the GOT reference given back,
// the sites left alone, the windows that do not fit in their section, and
// the baseless load refused in position-independent output.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../common/param-name.h"
#include "i386_size_support.h"

using namespace i386_size_test;

namespace {

// The symbols every case may reach: a local function, a preemptible and
// a hidden global, an IFUNC, the TLS lookup routine, an undefined weak
// symbol and a stand-in "_DYNAMIC".
const char *const tail_src = R"(
 ret
lf: ret
 .globl gf, hf, ifn, ___tls_get_addr, _DYNAMIC
 .type gf,@function
gf: ret
 .hidden hf
 .type hf,@function
hf: ret
 .type ifn,@gnu_indirect_function
ifn: ret
 .hidden ___tls_get_addr
___tls_get_addr: ret
 .hidden _DYNAMIC
_DYNAMIC: ret
 .type lifn,@gnu_indirect_function
lifn: ret
 .weak wf
)";

// A GOT32X site: OPCODE bytes, then the relocated field holding ADDEND.
std::string site(const char *opcode, const char *sym, int addend = 0) {
  return std::string(" .byte ") + opcode + "\n .reloc ., R_386_GOT32X, " +
         sym + "\n .long " + std::to_string(addend) + "\n";
}

struct relax_case {
  const char *name;
  std::string instr;  // at the start of ".text"
  unsigned int kind;
  bool nop_suffix;
  const char *bytes;  // the rewritten instruction; null: left alone
  const char *text;   // llvm-mc's reading of it
  unsigned int type;  // the new relocation type
  uint64_t offset;    // the new relocation place
  const char *global; // the global whose GOT count goes down, or null
};

// Sets what the scan leaves for the sites of IN's ".text": the section's
// mark, one GOT reference per symbol, the TLS lookup routine's mark and
// the local IFUNC's entry; "_DYNAMIC" stands for the link's own.
void as_scanned(i386_link &link, kel *in, kel_section *text) {
  elf_x86_set_needs_convert_load(text);
  for (const char *n : {"gf", "hf", "ifn", "___tls_get_addr", "wf", "_DYNAMIC"})
    if (elf_i386_link_hash_entry *eh = link.entry(n)) {
      eh->elf.got.refcount = 1;
      eh->has_got_reloc = 1;
      eh->tls_get_addr = std::strcmp(n, "___tls_get_addr") == 0 ? 1 : 0;
    }
  // A shared object exports its default-visibility globals.
  if (link.info.output_kind == KEL_LINK_OUTPUT_SHARED)
    link.entry("gf")->elf.dynamic_index = 1;
  if (elf_i386_link_hash_entry *d = link.entry("_DYNAMIC"))
    link.htab->elf.dynamic_symbol = &d->elf;
  ASSERT_TRUE(elf_i386_make_local_arrays(in));
  elf_i386_local_arrays la = elf_i386_locals(in);
  for (uint64_t i = 0; i < la.count; ++i) la.got[i] = 1;
  // The local IFUNC's relocations get its local entry.
  elf_rela *r = _kel_elf_link_read_relocs(in, text, nullptr, nullptr, false);
  ASSERT_NE(r, nullptr);
  elf_shdr *symtab = &kel_elf_tdata(in)->symtab_header;
  for (uint32_t i = 0; i < text->reloc_count; ++i) {
    elf_sym *sym = kel_sym_from_r_symndx(&link.htab->sym_cache, in,
                                         ELF32_R_SYM(r[i].r_info));
    if (sym != nullptr && ELF32_R_SYM(r[i].r_info) < symtab->sh_info &&
        ELF_ST_TYPE(sym->st_info) == STT_GNU_IFUNC)
      ASSERT_NE(elf_i386_get_local_sym_hash(link.htab, in, &r[i], true),
                nullptr);
  }
  free(r);
}

class Got32xRelaxes : public ::testing::TestWithParam<relax_case> {};

TEST_P(Got32xRelaxes, TheSite) {
  const relax_case &c = GetParam();
  const std::string obj = std::string("i386-relax-") + c.name + ".o";
  assemble(obj, " .text\n" + c.instr + tail_src);
  i386_link link(c.kind);
  ASSERT_NE(link.htab, nullptr);
  link.info.call_nop_as_suffix = c.nop_suffix;
  if (c.nop_suffix) link.info.call_nop_byte = 0x90;
  kel *in = link.add(obj);
  ASSERT_NE(in, nullptr);
  kel_section *text = x86_link_test::section_named(in, ".text");
  ASSERT_NE(text, nullptr);
  uint8_t *before = nullptr;
  ASSERT_TRUE(kel_malloc_and_get_section(in, text, &before));
  std::unique_ptr<uint8_t, void (*)(void *)> hold(before, free);
  elf_rela *orig = _kel_elf_link_read_relocs(in, text, nullptr, nullptr, false);
  ASSERT_NE(orig, nullptr);
  const elf_rela first = orig[0];
  free(orig);
  as_scanned(link, in, text);

  ASSERT_TRUE(elf_i386_convert_load(in, text, &link.info))
      << kel_errmsg(kel_get_error());

  kel_elf_section_data *sd = kel_elf_section_data_of(text);
  const uint64_t symndx = ELF32_R_SYM(first.r_info);
  elf_i386_local_arrays la = elf_i386_locals(in);
  const bool local = symndx < kel_elf_tdata(in)->symtab_header.sh_info;
  if (c.bytes == nullptr) {
    // Nothing changed: neither contents nor relocations were kept, and
    // the GOT references stay.
    EXPECT_EQ(sd->cached_relocs, nullptr);
    EXPECT_EQ(sd->this_hdr.contents, nullptr);
    if (local) {
      EXPECT_EQ(la.got[symndx], 1);
    }
    return;
  }
  ASSERT_NE(sd->this_hdr.contents, nullptr);
  ASSERT_NE(sd->cached_relocs, nullptr);
  const size_t n = (strlen(c.bytes) + 1) / 3;
  EXPECT_EQ(hex(sd->this_hdr.contents, n), c.bytes);
  EXPECT_EQ(disassemble(sd->this_hdr.contents, n), c.text);
  // The byte after the instruction is untouched.
  EXPECT_EQ(hex(sd->this_hdr.contents + n, 1), hex(before + n, 1));
  const elf_rela &r = sd->cached_relocs[0];
  EXPECT_EQ(r.r_info & 0xff, c.type);
  EXPECT_EQ(ELF32_R_SYM(r.r_info), symndx);
  EXPECT_EQ(r.r_offset, c.offset);
  // The converted site no longer needs the GOT slot.
  if (c.global != nullptr) {
    EXPECT_EQ(link.entry(c.global)->elf.got.refcount, 0);
  } else {
    ASSERT_TRUE(local);
    EXPECT_EQ(la.got[symndx], 0);
  }
}

constexpr unsigned pde = KEL_LINK_OUTPUT_PDE;
constexpr unsigned pie = KEL_LINK_OUTPUT_PIE;
constexpr unsigned so = KEL_LINK_OUTPUT_SHARED;

const relax_case relax_cases[] = {
    // Loads.
    {"mov_to_lea_in_shared", " movl lf@GOT(%ebx), %eax", so, false,
     "8d 83 00 00 00 00", "leal (%ebx), %eax", R_386_GOTOFF, 2, nullptr},
    {"mov_to_lea_in_pie", " movl hf@GOT(%ecx), %edx", pie, false,
     "8d 91 00 00 00 00", "leal (%ecx), %edx", R_386_GOTOFF, 2, "hf"},
    {"hidden_mov_to_lea_in_shared", " movl hf@GOT(%ebx), %esi", so, false,
     "8d b3 00 00 00 00", "leal (%ebx), %esi", R_386_GOTOFF, 2, "hf"},
    {"mov_to_imm", " movl lf@GOT(%ebx), %eax", pde, false, "c7 c0 00 00 00 00",
     "movl $0, %eax", R_386_32, 2, nullptr},
    {"global_mov_to_imm", " movl gf@GOT(%ebx), %edi", pde, false,
     "c7 c7 00 00 00 00", "movl $0, %edi", R_386_32, 2, "gf"},
    {"baseless_mov_to_imm", site("0x8b, 0x0d", "gf"), pde, false,
     "c7 c1 00 00 00 00", "movl $0, %ecx", R_386_32, 2, "gf"},
    {"add_to_imm", site("0x03, 0x83", "gf"), pde, false, "81 c0 00 00 00 00",
     "addl $0, %eax", R_386_32, 2, "gf"},
    {"cmp_to_imm", site("0x3b, 0x8b", "gf"), pde, false, "81 f9 00 00 00 00",
     "cmpl $0, %ecx", R_386_32, 2, "gf"},
    {"xor_to_imm", site("0x33, 0x93", "gf"), pde, false, "81 f2 00 00 00 00",
     "xorl $0, %edx", R_386_32, 2, "gf"},
    {"test_to_imm", site("0x85, 0x9b", "gf"), pde, false, "f7 c3 00 00 00 00",
     "testl $0, %ebx", R_386_32, 2, "gf"},
    {"undefined_weak_mov_to_imm_in_pie", " movl wf@GOT(%ebx), %eax", pie,
     false, "c7 c0 00 00 00 00", "movl $0, %eax", R_386_32, 2, "wf"},
    // Branches.
    {"call_with_prefix", site("0xff, 0x93", "gf"), pde, false,
     "67 e8 fc ff ff ff", "calll -4", R_386_PC32, 2, "gf"},
    {"call_with_suffix", site("0xff, 0x93", "gf"), pde, true,
     "e8 fc ff ff ff 90", "calll -4; nop", R_386_PC32, 1, "gf"},
    {"baseless_call", site("0xff, 0x15", "gf"), pde, false,
     "67 e8 fc ff ff ff", "calll -4", R_386_PC32, 2, "gf"},
    {"tls_get_addr_call_keeps_addr32", site("0xff, 0x93", "___tls_get_addr"),
     pde, true, "67 e8 fc ff ff ff", "calll -4", R_386_PC32, 2,
     "___tls_get_addr"},
    {"jmp_with_nop", site("0xff, 0xa3", "gf"), pde, false, "e9 fc ff ff ff 90",
     "jmp -4; nop", R_386_PC32, 1, "gf"},
    {"local_call_in_shared", site("0xff, 0x93", "hf"), so, false,
     "67 e8 fc ff ff ff", "calll -4", R_386_PC32, 2, "hf"},
    {"undefined_weak_call", site("0xff, 0x93", "wf"), pde, false,
     "67 e8 fc ff ff ff", "calll -4", R_386_PC32, 2, "wf"},
    // Left alone.
    {"non_zero_addend", site("0x8b, 0x83", "hf", 4), pde, false, nullptr,
     nullptr, 0, 0, nullptr},
    {"global_ifunc", " movl ifn@GOT(%ebx), %eax", pde, false, nullptr, nullptr,
     0, 0, nullptr},
    {"local_ifunc", " movl lifn@GOT(%ebx), %eax", pde, false, nullptr, nullptr,
     0, 0, nullptr},
    {"preemptible_in_shared", " movl gf@GOT(%ebx), %eax", so, false, nullptr,
     nullptr, 0, 0, nullptr},
    {"dynamic_symbol", " movl _DYNAMIC@GOT(%ebx), %eax", pde, false, nullptr,
     nullptr, 0, 0, nullptr},
    {"add_in_shared", site("0x03, 0x83", "hf"), so, false, nullptr, nullptr, 0,
     0, nullptr},
    {"undefined_weak_call_in_pie", site("0xff, 0x93", "wf"), pie, false,
     nullptr, nullptr, 0, 0, nullptr},
    {"push_has_no_direct_form", site("0xff, 0xb3", "gf"), pde, false, nullptr,
     nullptr, 0, 0, nullptr},
    {"store_has_no_immediate_form", site("0x89, 0x83", "gf"), pde, false,
     nullptr, nullptr, 0, 0, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, Got32xRelaxes, ::testing::ValuesIn(relax_cases),
                         kel_test::param_name{});

// Relocations placed so that the bytes the rewrite reads or writes (the
// opcode and ModRM bytes before the field, and the field) are not all
// inside the section: nothing is read or written outside it and the site
// is left alone; the only place that fits is rewritten.
TEST(Got32xWindow, SitesOutsideTheSectionAreLeftAlone) {
  const struct {
    uint64_t offset;
    bool converted;
  } rows[] = {{0, false}, {1, false}, {2, true}, {3, false}, {5, false}};
  for (const auto &r : rows) {
    const std::string name =
        "i386-relax-window-" + std::to_string(r.offset) + ".o";
    SCOPED_TRACE(name);
    // Six bytes, the section's whole contents: a mov through the GOT.
    assemble(name, " .text\n .byte 0x8b, 0x83, 0, 0, 0, 0\n .reloc " +
                       std::to_string(r.offset) +
                       ", R_386_GOT32X, hf\n .section .text.t,\"ax\"\n"
                       " .globl hf\n .hidden hf\nhf: ret\n");
    i386_link link;
    ASSERT_NE(link.htab, nullptr);
    kel *in = link.add(name);
    ASSERT_NE(in, nullptr);
    kel_section *text = x86_link_test::section_named(in, ".text");
    ASSERT_EQ(text->size, 6u);
    elf_x86_set_needs_convert_load(text);
    link.entry("hf")->elf.got.refcount = 1;
    ASSERT_TRUE(elf_i386_convert_load(in, text, &link.info));
    kel_elf_section_data *sd = kel_elf_section_data_of(text);
    EXPECT_EQ(sd->cached_relocs != nullptr, r.converted);
    EXPECT_EQ(link.entry("hf")->elf.got.refcount, r.converted ? 0 : 1);
    if (r.converted) {
      ASSERT_NE(sd->this_hdr.contents, nullptr);
      EXPECT_EQ(hex(sd->this_hdr.contents, 6), "c7 c0 00 00 00 00");
    }
  }
}

// A load without base register cannot be made relative to the GOT: in
// position-independent output the step fails with its message, whatever
// the symbol; in a position-dependent one it is converted.
TEST(Got32xBaseless, RefusedInPositionIndependentOutput) {
  assemble("i386-relax-baseless.o",
           " .text\n" + site("0x8b, 0x05", "gf") + tail_src);
  for (unsigned kind : {so, pie}) {
    SCOPED_TRACE(kind);
    x86_link_test::formatted_reports reports;
    i386_link link(kind);
    ASSERT_NE(link.htab, nullptr);
    kel *in = link.add("i386-relax-baseless.o");
    ASSERT_NE(in, nullptr);
    kel_section *text = x86_link_test::section_named(in, ".text");
    as_scanned(link, in, text);
    EXPECT_FALSE(elf_i386_convert_load(in, text, &link.info));
    EXPECT_EQ(kel_get_error(), kel_error_bad_value);
    ASSERT_EQ(reports.lines().size(), 1u);
    EXPECT_EQ(reports.lines()[0],
              std::string(in->filename) +
                  ": direct GOT relocation R_386_GOT32X against `gf' without "
                  "base register can not be used when making a shared object");
    // Nothing of the failed step is kept.
    EXPECT_EQ(kel_elf_section_data_of(text)->cached_relocs, nullptr);
    EXPECT_EQ(kel_elf_section_data_of(text)->this_hdr.contents, nullptr);
  }
}

// Sections the scan did not mark, or that were discarded, are not read.
TEST(Got32xMarks, UnmarkedAndDiscardedSectionsAreLeftAlone) {
  assemble("i386-relax-marks.o",
           " .text\n movl lf@GOT(%ebx), %eax\n" + std::string(tail_src));
  for (bool discarded : {false, true}) {
    i386_link link;
    kel *in = link.add("i386-relax-marks.o");
    ASSERT_NE(in, nullptr);
    kel_section *text = x86_link_test::section_named(in, ".text");
    if (discarded) {
      as_scanned(link, in, text);
      text->output_section = kel_abs_section_ptr;
    }
    ASSERT_TRUE(elf_i386_convert_load(in, text, &link.info));
    EXPECT_EQ(kel_elf_section_data_of(text)->cached_relocs, nullptr);
  }
}

}  // namespace
