// GOT loads relaxed while the dynamic sections are sized: the rewritten
// instruction (its bytes, and llvm-mc's reading of them), the new
// relocation, the loads left alone, and relocations whose window does not
// fit in their section.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../common/param-name.h"
#include "link_support.h"

using namespace x86_link_test;

namespace {

// The shared library's single function. A position-dependent executable must keep its GOT load of
// ext, because the address is settled by the dynamic linker; the shared_library_function case
// rests on this.
const char *const lib_src = R"(
  .text
  .globl ext
  .type ext,@function
ext: ret
)";

// Builds the shared library twice, as ELF64 and as x32, so that a link can take the one of its own
// class. gtest runs the inherited set-up once for X86Relax and again for Relaxes, so both files
// exist whichever suite a filter leaves in.
class X86Relax : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    assemble("relaxlib.o", lib_src);
    run_ok("ld.lld -shared -soname librelax.so relaxlib.o -o librelax.so");
    assemble("relaxlib32.o", lib_src, true);
    run_ok(
        "ld.lld -m elf32_x86_64 -shared -soname librelax32.so relaxlib32.o "
        "-o librelax32.so");
  }
};

// The blank comes before a byte, not after it, so N bytes give 3N-1 characters and no trailing
// blank. TheGotLoad relies on this when it turns the length of an expected string back into a byte
// count. Zero bytes give an empty string.
std::string hex(const uint8_t *p, size_t n) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(buf, sizeof buf, i == 0 ? "%02x" : " %02x", p[i]);
    out += buf;
  }
  return out;
}

// llvm-mc's reading of BYTES, one instruction a line, blanks collapsed.
std::string disassemble(const uint8_t *p, size_t n) {
  std::string input;
  // One item such as "0x48 " takes five characters and the terminator, so eight are enough.
  char buf[8];
  for (size_t i = 0; i < n; ++i) {
    snprintf(buf, sizeof buf, "0x%02x ", p[i]);
    input += buf;
  }
  kel_test::write_text("relax-bytes.txt", input + "\n");
  const std::string out = run_output(
      "llvm-mc --disassemble -triple=x86_64-linux-gnu relax-bytes.txt");
  std::string text;
  for (const std::string &line : kel_test::lines(out)) {
    std::vector<std::string> w = kel_test::words(line);
    // llvm-mc prints a ".text" directive before the instructions, and it is dropped here together
    // with blank lines. What is left is one instruction a line.
    if (w.empty() || w[0] == ".text") continue;
    std::string one;
    for (const std::string &x : w) one += (one.empty() ? "" : " ") + x;
    // Instructions are joined by "; ", so a rewrite that needs padding reads as one string: e8 00
    // 00 00 00 90 becomes "callq 0; nop".
    text += (text.empty() ? "" : "; ") + one;
  }
  return text;
}

// Patches FILE (ELF64 or ELF32, little-endian) in place: WHAT is
// "section_flags" (ORs VALUE into the flags of section NAME) or
// "function_shndx" (gives every STT_FUNC symbol the index VALUE).
void patch_elf(const std::string &file, const char *what, const char *name,
               uint64_t value) {
  // The script takes the class from byte 4 of the file (2 is ELF64) and picks the field offsets by
  // it. The section flags start at byte 8 of a header in both classes but are 8 bytes wide in one
  // and 4 in the other. Section type 2 is the symbol table, whose walk starts at 1 to pass over
  // the null symbol. The section index of a symbol is at byte 6 in ELF64 and at byte 14 in ELF32.
  kel_test::write_text("patch-elf.py", R"(
import struct, sys
f, what, name, value = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
d = bytearray(open(f, 'rb').read())
is64 = d[4] == 2
if is64:
  shoff, = struct.unpack_from('<Q', d, 0x28); shentsize, shnum, shstrndx = struct.unpack_from('<HHH', d, 0x3a)
else:
  shoff, = struct.unpack_from('<I', d, 0x20); shentsize, shnum, shstrndx = struct.unpack_from('<HHH', d, 0x2e)
def hdr(i):
  h = shoff + shentsize * i
  if is64:
    n, t, fl, a, off, size, link, inf, al, ent = struct.unpack_from('<IIQQQQIIQQ', d, h)
  else:
    n, t, fl, a, off, size, link, inf, al, ent = struct.unpack_from('<IIIIIIIIII', d, h)
  return h, n, t, fl, off, size, ent
strtab = hdr(shstrndx)[4]
def secname(n):
  e = d.index(b'\0', strtab + n)
  return d[strtab + n:e].decode()
for i in range(shnum):
  h, n, t, fl, off, size, ent = hdr(i)
  if what == 'section_flags' and secname(n) == name:
    if is64: struct.pack_into('<Q', d, h + 8, fl | value)
    else: struct.pack_into('<I', d, h + 8, fl | value)
  if what == 'function_shndx' and t == 2:
    for k in range(1, size // ent):
      s = off + k * ent
      info = d[s + 4] if is64 else d[s + 12]
      if info & 0xf == 2:
        struct.pack_into('<H', d, s + (6 if is64 else 14), value)
open(f, 'wb').write(d)
)");
  // The script reads its arguments by position, so NAME must be one non-empty word even for
  // "function_shndx", which ignores it. VALUE is passed in decimal, as the script's int() expects.
  run_ok("python3 patch-elf.py " + file + " " + what + " " + name + " " +
         std::to_string(value));
}

// One GOT load and what sizing must make of it. When the expected bytes are null the test returns
// before it looks at the fields after them, so those rows fill them with null and zero.
struct relax_case {
  const char *name;
  const char *instr;  // at the start of ".text"; "lf" is a local function
  unsigned int kind;
  bool x32;
  uint8_t optimize_level;
  // Where the spare byte of a shortened call goes. The indirect call takes 6 bytes and the direct
  // one 5: true expects a 0x90 after it, false a 0x67 before it.
  bool nop_suffix;
  const char *bytes;  // the rewritten instruction; null: left alone
  const char *text;   // llvm-mc's reading of it
  unsigned int type;  // the new relocation type
  uint64_t offset;    // the new relocation offset
  int64_t addend;
};

class Relaxes : public X86Relax,
                public ::testing::WithParamInterface<relax_case> {};

// Scans and sizes a link of one small object, then compares the section contents and relocations
// cached by the conversion with the row. The original bytes and first relocation are read
// beforehand, since they are needed for comparison after the rewrite.
TEST_P(Relaxes, TheGotLoad) {
  const relax_case &c = GetParam();
  const std::string obj = std::string("relax-") + c.name + ".o";
  // The instruction comes first in ".text", so its bytes start at offset 0 and its relocation is
  // number 0, which the checks below index directly. The symbols after it cover the target kinds
  // the rows need: local, global, IFUNC and one in a large section.
  assemble(
      obj,
      std::string(" .text\n") + c.instr +
          "\n ret\nlf: ret\n .globl gf, ifn\n .type gf,@function\ngf: ret\n"
          " .type ifn,@gnu_indirect_function\nifn: ret\n"
          " .section .ldata,\"aw\",@progbits\nlv: .quad 0\n",
      c.x32);
  // llvm-mc has no flag for large sections: mark ".ldata" by hand.
  patch_elf(obj, "section_flags", ".ldata", 0x10000000);
  x86_link link(c.kind, c.x32);
  ASSERT_NE(link.htab, nullptr);
  link.info.optimize_level = c.optimize_level;
  link.info.call_nop_as_suffix = c.nop_suffix;
  if (c.nop_suffix) link.info.call_nop_byte = 0x90;
  kel *in = link.add(obj);
  ASSERT_NE(in, nullptr);
  ASSERT_NE(link.add(c.x32 ? "librelax32.so" : "librelax.so"), nullptr);
  kel_section *text = section_named(in, ".text");
  ASSERT_NE(text, nullptr);
  uint8_t *before = nullptr;
  // This buffer belongs to the test, which frees it through the holder below even when an
  // assertion returns early.
  ASSERT_TRUE(kel_malloc_and_get_section(in, text, &before));
  std::unique_ptr<uint8_t, void (*)(void *)> hold(before, free);
  // The last argument asks that the array not be kept on the section: it is the test's to free,
  // and the rows left alone can later expect a null cache. A copy of the first entry is all that
  // is needed.
  elf_rela *orig = _kel_elf_link_read_relocs(in, text, nullptr, nullptr, false);
  ASSERT_NE(orig, nullptr);
  const elf_rela first = orig[0];
  free(orig);
  ASSERT_TRUE(link.scan());
  // The mark set by the scan is needed for a conversion but does not promise one. It is therefore
  // checked for the rewritten rows and not for the others.
  if (c.bytes != nullptr) ASSERT_TRUE(elf_x86_needs_convert_load(text));
  ASSERT_TRUE(link.size()) << kel_errmsg(kel_get_error());

  kel_elf_section_data *sd = kel_elf_section_data_of(text);
  if (c.bytes == nullptr) {
    // Nothing changed: neither contents nor relocations were kept.
    EXPECT_EQ(sd->cached_relocs, nullptr);
    // The cache covers the whole section, so a null here speaks for every load in it. The
    // dynamic_symbol row has two loads, of _DYNAMIC and of lv, and passes only if both are left
    // alone.
    EXPECT_EQ(sd->this_hdr.contents, nullptr);
    return;
  }
  ASSERT_NE(sd->this_hdr.contents, nullptr);
  ASSERT_NE(sd->cached_relocs, nullptr);
  // Undoes the spacing of hex(): "67 e8 00 00 00 00" has 17 characters, and (17 + 1) / 3 is 6
  // bytes.
  const size_t n = (strlen(c.bytes) + 1) / 3;
  EXPECT_EQ(hex(sd->this_hdr.contents, n), c.bytes);
  EXPECT_EQ(disassemble(sd->this_hdr.contents, n), c.text);
  // Bytes after the instruction are untouched.
  EXPECT_EQ(hex(sd->this_hdr.contents + n, 1), hex(before + n, 1));
  const elf_rela &r = sd->cached_relocs[0];
  EXPECT_EQ(r.r_info & 0xff, c.type);
  // The rewrite may change the type, offset and addend, but the relocation must go on naming the
  // same symbol. The index is taken through the table's r_sym because ELF32 and ELF64 pack it
  // differently.
  EXPECT_EQ(link.htab->r_sym(r.r_info), link.htab->r_sym(first.r_info));
  EXPECT_EQ(r.r_offset, c.offset);
  EXPECT_EQ(r.r_addend, c.addend);
}

constexpr unsigned pde = KEL_LINK_OUTPUT_PDE;
constexpr unsigned so = KEL_LINK_OUTPUT_SHARED;

// A position-dependent output can take the address as an immediate, with addend 0. A PC-relative
// result has addend -4, since its field ends the instruction and the processor counts from that
// end. Turning a load into an immediate form moves the register from the reg to the rm field of
// ModRM, so REX.R becomes REX.B: for %r10, 4c 8b 15 becomes 49 c7 c2. Optimize level 2 expects a
// lea even in an executable. In x32 the REX.W bit goes, 48 to 40, and the relocation becomes
// R_X86_64_32.
const relax_case relax_cases[] = {
    {"mov_to_lea_in_pic", "movq lf@GOTPCREL(%rip), %rax", so, false, 0, false,
     "48 8d 05 00 00 00 00", "leaq (%rip), %rax", R_X86_64_PC32, 3, -4},
    {"mov_to_imm_32s", "movq lf@GOTPCREL(%rip), %rax", pde, false, 0, false,
     "48 c7 c0 00 00 00 00", "movq $0, %rax", R_X86_64_32S, 3, 0},
    {"mov_to_imm_rex_r_to_b", "movq lf@GOTPCREL(%rip), %r10", pde, false, 0,
     false, "49 c7 c2 00 00 00 00", "movq $0, %r10", R_X86_64_32S, 3, 0},
    {"mov32_to_imm_32", "movl lf@GOTPCREL(%rip), %eax", pde, false, 0, false,
     "c7 c0 00 00 00 00", "movl $0, %eax", R_X86_64_32, 2, 0},
    {"mov_to_lea_without_overflow", "movq lf@GOTPCREL(%rip), %rax", pde, false,
     2, false, "48 8d 05 00 00 00 00", "leaq (%rip), %rax", R_X86_64_PC32, 3,
     -4},
    {"add_to_imm", "addq lf@GOTPCREL(%rip), %r10", pde, false, 0, false,
     "49 81 c2 00 00 00 00", "addq $0, %r10", R_X86_64_32S, 3, 0},
    {"cmp32_to_imm", "cmpl lf@GOTPCREL(%rip), %ecx", pde, false, 0, false,
     "81 f9 00 00 00 00", "cmpl $0, %ecx", R_X86_64_32, 2, 0},
    {"test_to_imm", "testq %rax, lf@GOTPCREL(%rip)", pde, false, 0, false,
     "48 f7 c0 00 00 00 00", "testq $0, %rax", R_X86_64_32S, 3, 0},
    {"call_with_prefix", "call *lf@GOTPCREL(%rip)", pde, false, 0, false,
     "67 e8 00 00 00 00", "callq 0", R_X86_64_PC32, 2, -4},
    {"call_with_suffix", "call *lf@GOTPCREL(%rip)", pde, false, 0, true,
     "e8 00 00 00 00 90", "callq 0; nop", R_X86_64_PC32, 1, -4},
    {"jmp_with_nop", "jmp *lf@GOTPCREL(%rip)", pde, false, 0, false,
     "e9 00 00 00 00 90", "jmp 0; nop", R_X86_64_PC32, 1, -4},
    {"call_in_pic", "call *lf@GOTPCREL(%rip)", so, false, 0, false,
     "67 e8 00 00 00 00", "callq 0", R_X86_64_PC32, 2, -4},
    {"x32_mov_loses_w", "movq lf@GOTPCREL(%rip), %rax", pde, true, 0, false,
     "40 c7 c0 00 00 00 00", "movl $0, %eax", R_X86_64_32, 3, 0},
    {"x32_mov_to_lea", "movl lf@GOTPCREL(%rip), %eax", so, true, 0, false,
     "8d 05 00 00 00 00", "leal (%rip), %eax", R_X86_64_PC32, 2, -4},
    // Left alone.
    {"other_addend", "movq lf@GOTPCREL+4(%rip), %rax", pde, false, 0, false,
     nullptr, nullptr, 0, 0, 0},
    {"ifunc", "movq ifn@GOTPCREL(%rip), %rax", pde, false, 0, false, nullptr,
     nullptr, 0, 0, 0},
    {"dynamic_symbol",
     "movq _DYNAMIC@GOTPCREL(%rip), %rax\n"
     " movq lv@GOTPCREL(%rip), %rax",
     pde, false, 0, false, nullptr, nullptr, 0, 0, 0},
    {"preemptible", "movq gf@GOTPCREL(%rip), %rax", so, false, 0, false,
     nullptr, nullptr, 0, 0, 0},
    {"shared_library_function", "movq ext@GOTPCREL(%rip), %rax", pde, false, 0,
     false, nullptr, nullptr, 0, 0, 0},
    {"large_target", "movq lv@GOTPCREL(%rip), %rax", pde, false, 0, false,
     nullptr, nullptr, 0, 0, 0},
    {"binop_in_pic", "addq lf@GOTPCREL(%rip), %r10", so, false, 0, false,
     nullptr, nullptr, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, Relaxes, ::testing::ValuesIn(relax_cases),
                         kel_test::param_name{});

// Relocations placed so that the bytes the rewrite reads or writes are
// not all inside the section: nothing is read or written outside it and
// the load is left alone; the last offset that fits is rewritten.
TEST_F(X86Relax, WindowsOutsideTheSectionAreSkipped) {
  struct row {
    unsigned int type;
    uint64_t offset;
    bool converted;
  };
  // The section is 7 bytes long. The REX form needs 3 bytes before the field and 4 from it on, so
  // offset 3 covers bytes 0 to 6 and fits, offset 2 would start at -1 and offset 4 would end at 8.
  // The forms without REX need 2 bytes before the field: offset 1 starts at -1, and offset 5 ends
  // at 9.
  const row rows[] = {
      {R_X86_64_REX_GOTPCRELX, 0, false}, {R_X86_64_REX_GOTPCRELX, 1, false},
      {R_X86_64_REX_GOTPCRELX, 2, false}, {R_X86_64_REX_GOTPCRELX, 3, true},
      {R_X86_64_REX_GOTPCRELX, 4, false}, {R_X86_64_REX_GOTPCRELX, 7, false},
      {R_X86_64_GOTPCRELX, 0, false},     {R_X86_64_GOTPCRELX, 1, false},
      {R_X86_64_GOTPCRELX, 3, true},      {R_X86_64_GOTPCRELX, 5, false},
      {R_X86_64_GOTPCREL, 1, false},      {R_X86_64_GOTPCREL, 7, false},
  };
  for (const row &r : rows) {
    // The type number and offset go into the file name, so each row assembles its own object and a
    // failure names the row.
    const std::string name = "relax-window-" + std::to_string(r.type) + "-" +
                             std::to_string(r.offset) + ".o";
    SCOPED_TRACE(name);
    const char *tname = r.type == R_X86_64_REX_GOTPCRELX
                            ? "R_X86_64_REX_GOTPCRELX"
                        : r.type == R_X86_64_GOTPCRELX ? "R_X86_64_GOTPCRELX"
                                                       : "R_X86_64_GOTPCREL";
    // Seven bytes: a REX mov through the GOT, the section's whole contents.
    assemble(name, std::string(" .text\n .byte 0x48, 0x8b, 0x05, 0, 0, 0, 0\n"
                               " .reloc ") +
                       std::to_string(r.offset) + ", " + tname +
                       ", lf-4\n .section .text.t,\"ax\",@progbits\nlf: ret\n");
    x86_link link;
    kel *in = link.add(name);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(link.add("librelax.so"), nullptr);
    ASSERT_TRUE(link.scan());
    ASSERT_TRUE(link.size());
    kel_section *text = section_named(in, ".text");
    kel_elf_section_data *sd = kel_elf_section_data_of(text);
    // As in TheGotLoad, cached relocations are the sign that a load in the section was rewritten.
    EXPECT_EQ(sd->cached_relocs != nullptr, r.converted);
    if (r.converted) {
      ASSERT_NE(sd->this_hdr.contents, nullptr);
      // A mov keeps its length and the place of its field when rewritten, so the relocation stays
      // at offset 3.
      EXPECT_EQ(sd->cached_relocs[0].r_offset, r.offset);
    }
  }
}

// A local symbol whose section index names no section leaves its load
// alone.
TEST_F(X86Relax, BogusSectionIndexIsSkipped) {
  // The target is typed as a function because the patch below changes symbols of that type alone,
  // and it lies in a section of its own, away from the load.
  assemble(
      "relax-shndx.o",
      " .text\n movq lf@GOTPCREL(%rip), %rax\n ret\n"
      " .section .text.t,\"ax\",@progbits\n .type lf,@function\nlf: ret\n");
  patch_elf("relax-shndx.o", "function_shndx", "-", 0x1234);
  x86_link link;
  kel *in = link.add("relax-shndx.o");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(link.add("librelax.so"), nullptr);
  ASSERT_TRUE(link.scan());
  // The scan still marks the section, so it is the sizing step that has to notice the bad index
  // and skip the load.
  EXPECT_TRUE(elf_x86_needs_convert_load(section_named(in, ".text")));
  ASSERT_TRUE(link.size());
  EXPECT_EQ(kel_elf_section_data_of(section_named(in, ".text"))->cached_relocs,
            nullptr);
}

}  // namespace

namespace {

// Under PC-relative-only rules the distance to the target is estimated
// from the output sections' order: a target placed before the relocated
// section is not reached.
TEST_F(X86Relax, TargetBeforeTheSectionIsNotConverted) {
  // Load and target are in separate input sections so that each can be put in an output section of
  // its own, in either order.
  assemble("relax-far.o",
           " .text\n movq lt@GOTPCREL(%rip), %rax\n ret\n"
           " .section .text.t,\"ax\",@progbits\nlt: ret\n");
  // The same object is linked in both orders, so the order of the output sections is what decides
  // between the two results.
  for (bool target_first : {false, true}) {
    SCOPED_TRACE(target_first ? "target first" : "target after");
    x86_link link(KEL_LINK_OUTPUT_SHARED);
    kel *in = link.add("relax-far.o");
    ASSERT_NE(in, nullptr);
    kel *out = link.out.get();
    const uint32_t flags = KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_CODE |
                           KEL_SEC_READONLY | KEL_SEC_HAS_CONTENTS;
    // The creation order gives the order of the output sections, so "first" must be made before
    // "second".
    kel_section *first = kel_make_section_with_flags(out, "first", flags);
    kel_section *second = kel_make_section_with_flags(out, "second", flags);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    kel_section *text = section_named(in, ".text");
    kel_section *target = section_named(in, ".text.t");
    for (kel_section *s : {text, target}) {
      // With target_first false, the text section compares equal (false == false) and goes to
      // "first", and the target goes to "second". With true the two change places.
      kel_section *o = (s == target) == target_first ? first : second;
      s->output_section = o;
      // The link order records which input section fills the output section and how large it is.
      // It is set up by hand, before scanning and sizing, because this test does its own placement
      // of sections.
      kel_link_order *lo = kel_new_link_order(out, o);
      ASSERT_NE(lo, nullptr);
      lo->type = kel_link_order_indirect;
      lo->size = s->size;
      lo->u.indirect.section = s;
    }
    ASSERT_TRUE(link.scan());
    ASSERT_TRUE(link.size());
    kel_elf_section_data *sd = kel_elf_section_data_of(text);
    // Only the forward distance is accepted, and there the load becomes a lea with a PC-relative
    // relocation, the shared output ruling out an absolute immediate.
    EXPECT_EQ(sd->cached_relocs != nullptr, !target_first);
    if (!target_first)
      EXPECT_EQ(sd->cached_relocs[0].r_info & 0xff, unsigned{R_X86_64_PC32});
  }
}

}  // namespace
