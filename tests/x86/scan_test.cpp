// The x86-64 link table and relocation scan: the table's class settings,
// local IFUNC entries, indirect-symbol merging, and what the scan books
// per symbol for llvm-mc fixtures, with its refusals.
#include <cstring>
#include <string>

#include "../common/param-name.h"
#include "kel/targets.h"
#include "link_support.h"

using namespace x86_link_test;

namespace {

// Definitions for the shared library that the scan inputs refer to. There are two functions so
// that SectionsMadeOnFirstNeed can tell a section made once from one made for each symbol.
const char *const lib_src = R"(
  .text
  .globl ext, ext2
  .type ext,@function
  .type ext2,@function
ext: ret
ext2: ret
  .data
  .globl ev, ev2
  .type ev,@object
  .size ev, 8
ev: .quad 0
  .type ev2,@object
  .size ev2, 4
ev2: .long 0
)";

// Builds the library for both classes. The intermediate scanlib.o and scanlib32.o must stay in
// place too, because some tests add them as plain inputs. gtest runs this set-up for X86Scan and
// again for ScanBooks, which inherits it.
class X86Scan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    assemble("scanlib.o", lib_src);
    run_ok("ld.lld -shared -soname libscan.so scanlib.o -o libscan.so");
    assemble("scanlib32.o", lib_src, true);
    run_ok(
        "ld.lld -m elf32_x86_64 -shared -soname libscan32.so scanlib32.o "
        "-o libscan32.so");
  }
};

TEST_F(X86Scan, TableTakesItsClassFromTheOutput) {
  // What the table should hold for one output class. The interpreter size counts the terminating
  // null: "/lib/ld64.so.1" has 14 characters and gives 15. The pointer relocation is type 1,
  // R_X86_64_64, or type 10, R_X86_64_32, after the width of an address.
  struct row {
    bool x32;
    const char *interp;
    uint32_t interp_size;
    uint32_t pointer;
  };
  for (const row &r : {row{false, "/lib/ld64.so.1", 15, 1},
                       row{true, "/lib/ldx32.so.1", 16, 10}}) {
    SCOPED_TRACE(r.interp);
    x86_link link(KEL_LINK_OUTPUT_PDE, r.x32);
    ASSERT_NE(link.htab, nullptr);
    EXPECT_STREQ(link.htab->interpreter_path, r.interp);
    EXPECT_EQ(link.htab->interpreter_path_size, r.interp_size);
    EXPECT_EQ(strlen(r.interp) + 1, r.interp_size);
    EXPECT_EQ(link.htab->pointer_reloc_type, r.pointer);
    // ELF64 keeps the symbol index in the upper 32 bits of r_info, ELF32 above the low 8. Symbol 5
    // with type 2 is thus 0x500000002 in one and 0x502 in the other, and reading it with the wrong
    // class would give a wrong symbol.
    const uint64_t info = link.htab->r_info(5, 2);
    EXPECT_EQ(link.htab->r_sym(info), 5u);
    EXPECT_EQ(info, r.x32 ? (5u << 8 | 2u) : (uint64_t{5} << 32 | 2u));
    // A new entry: counts start at zero, the x86-64 words unset.
    auto *eh = x86_64_entry(
        kel_link_hash_lookup(link.info.link_hash, "sym", true, true, false));
    ASSERT_NE(eh, nullptr);
    EXPECT_EQ(eh->elf.got.refcount, 0);
    EXPECT_EQ(eh->elf.plt.refcount, 0);
    EXPECT_EQ(eh->tls_get_addr, 2u);
    EXPECT_EQ(eh->tls_type, GOT_UNKNOWN);
    // Offsets start at a special "none" value, not at zero as the counts do, so a new entry cannot
    // be taken for one that already has a place.
    EXPECT_EQ(elf_x86_offset(eh->plt_got), elf_x86_no_offset);
    EXPECT_EQ(elf_x86_offset(eh->plt_bnd), elf_x86_no_offset);
    EXPECT_EQ(eh->tlsdesc_got, -1);
  }
}

TEST_F(X86Scan, LocalIfuncEntriesAreKeyedByInputAndIndex) {
  x86_link link;
  ASSERT_NE(link.htab, nullptr);
  kel *a = link.add("scanlib.o");
  kel *b = link.add("scanlib32.o");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The relocation is made by hand, as the lookup takes its symbol index from r_info. The inputs
  // are not scanned here, so the table holds just what this test puts in it.
  elf_rela rel{};
  rel.r_info = link.htab->r_info(3, R_X86_64_PC32);
  // Without the create flag a miss returns null. The final count of two also shows that this miss
  // added no entry.
  EXPECT_EQ(elf_x86_64_get_local_sym_hash(link.htab, a, &rel, false), nullptr);
  kel_elf_link_hash_entry *ha =
      elf_x86_64_get_local_sym_hash(link.htab, a, &rel, true);
  ASSERT_NE(ha, nullptr);
  // Asking again, with or without the create flag, must give the same entry; otherwise the counts
  // for one symbol would be spread over several.
  EXPECT_EQ(elf_x86_64_get_local_sym_hash(link.htab, a, &rel, true), ha);
  EXPECT_EQ(elf_x86_64_get_local_sym_hash(link.htab, a, &rel, false), ha);
  // Symbol 3 of another input is a different symbol, so the same index must lead to a new entry
  // here.
  kel_elf_link_hash_entry *hb =
      elf_x86_64_get_local_sym_hash(link.htab, b, &rel, true);
  ASSERT_NE(hb, nullptr);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(ha->dynamic_index, -1);
  EXPECT_EQ(elf_x86_local_key_symndx(ha), 3u);
  // The input's part of the key is the id of its first section, so an input needs at least one
  // section before its local symbols can be looked up.
  EXPECT_EQ(elf_x86_local_key_section(ha), a->first_section->id);
  EXPECT_EQ(elf_x86_offset(x86_64_entry(ha)->plt_got), elf_x86_no_offset);
  // Four lookups asked for creation or reuse of a's or b's entry, and two entries exist: one for
  // each input.
  EXPECT_EQ(htab_elements(link.htab->local_ifunc_table), 2u);
}

TEST_F(X86Scan, IndirectSymbolsMergeTheirRelocationCounts) {
  x86_link link(KEL_LINK_OUTPUT_SHARED);
  ASSERT_NE(link.htab, nullptr);
  kel *in = link.add("scanlib.o");
  ASSERT_NE(in, nullptr);
  kel_section *text = section_named(in, ".text");
  kel_section *data = section_named(in, ".data");
  auto *dir = x86_64_entry(
      kel_link_hash_lookup(link.info.link_hash, "dir", true, true, false));
  auto *ind = x86_64_entry(
      kel_link_hash_lookup(link.info.link_hash, "ind", true, true, false));
  // The fields are the next node, the section, the total count and the PC-relative part of it.
  // Both lists have a node for the text section, and only the indirect symbol has one for data.
  // The nodes are on the stack, so they must stay in scope while the merged list is walked.
  kel_elf_dyn_relocs d1{nullptr, text, 2, 1};
  kel_elf_dyn_relocs i2{nullptr, data, 4, 0};
  kel_elf_dyn_relocs i1{&i2, text, 3, 2};
  dir->dyn_relocs = &d1;
  ind->dyn_relocs = &i1;
  // The entry is made indirect and pointed at its target before the call, which is the state of a
  // symbol that has become another name for "dir".
  ind->elf.root.type = kel_link_hash_indirect;
  ind->elf.root.u.i.link = &dir->elf.root;
  ind->tls_type = GOT_TLS_IE;
  ind->has_got_reloc = 1;
  ind->function_pointer_refs = 2;
  // Moves what was booked under "ind" to "dir". The source has to be emptied as well, or its
  // relocations and references would be counted under both entries.
  elf_x86_64_copy_indirect_symbol(&link.info, &dir->elf, &ind->elf);
  EXPECT_EQ(ind->dyn_relocs, nullptr);
  uint64_t nodes = 0;
  for (kel_elf_dyn_relocs *p = dir->dyn_relocs; p != nullptr; p = p->next) {
    ++nodes;
    if (p->sec == text) {
      // Nodes for the same section are added up: 2 + 3 is 5 in all, and 1 + 2 is 3 PC-relative.
      // The data node has no partner and moves over with its 4.
      EXPECT_EQ(p->count, 5u);
      EXPECT_EQ(p->pc_count, 3u);
    } else {
      EXPECT_EQ(p->sec, data);
      EXPECT_EQ(p->count, 4u);
    }
  }
  // Three nodes went in and two come out, so the second text node was folded into the first and
  // not linked beside it.
  EXPECT_EQ(nodes, 2u);
  // The direct entry was new and had no GOT kind yet, so it takes the one of the indirect entry,
  // which goes back to unknown.
  EXPECT_EQ(dir->tls_type, GOT_TLS_IE);
  EXPECT_EQ(ind->tls_type, GOT_UNKNOWN);
  EXPECT_EQ(dir->has_got_reloc, 1u);
  EXPECT_EQ(dir->function_pointer_refs, 2);
  EXPECT_EQ(ind->function_pointer_refs, 0);
}

// ---- What the scan books ----

struct scan_case {
  const char *name;
  const char *src;
  unsigned int kind;
  bool x32;
  // Whether the shared library joins the link. Rows with it have ext defined there; in the others
  // such names are undefined or defined in the source itself.
  bool with_lib;
  // With null here and -1 in convert_mark, the test checks instead that no local symbol was given
  // a GOT word.
  const char *sym;  // the entry looked at, or null
  int64_t got;      // its GOT count
  int64_t plt;      // its PLT count
  int tls;          // its GOT kind
  int pointer_equality;
  int64_t function_pointer_refs;
  // 0 and 1 are the expected state of the section's conversion mark.
  int convert_mark;   // -1: not looked at
  // The text after the input's path. When it is set, only the refusal is checked and the expected
  // counts are ignored.
  const char *error;  // the report of a refused scan
};

class ScanBooks : public X86Scan,
                  public ::testing::WithParamInterface<scan_case> {};

// Assembles the row's source, scans it once and compares one symbol's counts, or the single report
// of a refusal. Sizing is not run, so the numbers are exactly what the scan left.
TEST_P(ScanBooks, AsTheRulesSay) {
  const scan_case &c = GetParam();
  const std::string name = std::string("scan-") + c.name + ".o";
  assemble(name, c.src, c.x32);
  x86_link link(c.kind, c.x32);
  ASSERT_NE(link.htab, nullptr);
  kel *in = link.add(name);
  ASSERT_NE(in, nullptr);
  if (c.with_lib)
    ASSERT_NE(link.add(c.x32 ? "libscan32.so" : "libscan.so"), nullptr);
  // The collector has to exist before the scan so that it receives what the scan reports.
  formatted_reports reports;
  const bool ok = link.scan();
  // A refusal has four signs: a false result, the bad-value error, exactly one report and a
  // failure mark on the section. The mark is read from ".text", so refused rows put the offending
  // relocation there.
  if (c.error != nullptr) {
    EXPECT_FALSE(ok);
    EXPECT_EQ(kel_get_error(), kel_error_bad_value);
    ASSERT_EQ(reports.lines().size(), 1u);
    EXPECT_EQ(reports.lines()[0], path(name) + c.error);
    EXPECT_TRUE(elf_x86_check_relocs_failed(section_named(in, ".text")));
    return;
  }
  ASSERT_TRUE(ok) << (reports.lines().empty() ? "" : reports.lines()[0]);
  EXPECT_TRUE(reports.lines().empty());
  if (c.sym != nullptr) {
    elf_x86_64_link_hash_entry *eh = link.entry(c.sym);
    ASSERT_NE(eh, nullptr);
    EXPECT_EQ(eh->elf.got.refcount, c.got);
    EXPECT_EQ(eh->elf.plt.refcount, c.plt);
    EXPECT_EQ(eh->tls_type, c.tls);
    EXPECT_EQ(eh->elf.pointer_equality,
              static_cast<unsigned>(c.pointer_equality));
    EXPECT_EQ(eh->function_pointer_refs, c.function_pointer_refs);
  }
  // No local symbol took a GOT word.
  if (c.sym == nullptr && c.convert_mark < 0)
    EXPECT_EQ(elf_x86_64_locals(in).got, nullptr);
  // The mark belongs to the section and not to a symbol, so it is checked even in rows that name
  // no symbol.
  if (c.convert_mark >= 0)
    EXPECT_EQ(elf_x86_needs_convert_load(section_named(in, ".text")),
              c.convert_mark != 0);
}

constexpr unsigned pde = KEL_LINK_OUTPUT_PDE;
constexpr unsigned so = KEL_LINK_OUTPUT_SHARED;

// The counts are numbers of relocations: in gd_then_desc the tlsgd, tlsdesc and tlscall operands
// of x make 3, while the call of __tls_get_addr counts for that symbol instead. General dynamic
// and initial exec merge to initial exec in either order, but a normal access with a thread-local
// one is refused. For a library function, a 32-bit distance stored in data sets pointer equality
// alone, a full-width address also counts as a function-pointer reference, and a leaq in code does
// neither, yet all three book a PLT entry.
const scan_case scan_cases[] = {
    // GOT kinds merged across accesses of one symbol (a shared output
    // keeps every access model).
    {"gd_then_ie",
     "leaq x@tlsgd(%rip), %rdi\n call __tls_get_addr@PLT\n"
     "movq x@gottpoff(%rip), %rax\n",
     so, false, false, "x", 2, 0, GOT_TLS_IE, 0, 0, -1, nullptr},
    {"ie_then_gd",
     "movq x@gottpoff(%rip), %rax\n"
     "leaq x@tlsgd(%rip), %rdi\n call __tls_get_addr@PLT\n",
     so, false, false, "x", 2, 0, GOT_TLS_IE, 0, 0, -1, nullptr},
    {"gd_then_desc",
     "leaq x@tlsgd(%rip), %rdi\n call __tls_get_addr@PLT\n"
     "leaq x@tlsdesc(%rip), %rax\n call *x@tlscall(%rax)\n",
     so, false, false, "x", 3, 0, GOT_TLS_GD_BOTH, 0, 0, -1, nullptr},
    {"normal_then_gd",
     "movq x@GOTPCREL(%rip), %rax\n"
     "leaq x@tlsgd(%rip), %rdi\n call __tls_get_addr@PLT\n",
     so, false, false, nullptr, 0, 0, 0, 0, 0, -1,
     ": 'x' accessed both as normal and thread local symbol"},
    // Executables: general dynamic becomes local exec for a local symbol
    // (no GOT word) and initial exec for a global one.
    {"gd_local_in_executable",
     " .byte 0x66\n leaq lx@tlsgd(%rip), %rdi\n .value 0x6666\n rex64\n"
     " call __tls_get_addr@PLT\n .section .tbss,\"awT\",@nobits\nlx: .zero 4\n",
     pde, false, false, nullptr, 0, 0, 0, 0, 0, -1, nullptr},
    {"gd_global_in_executable",
     " .byte 0x66\n leaq gx@tlsgd(%rip), %rdi\n .value 0x6666\n rex64\n"
     " call __tls_get_addr@PLT\n .section .tbss,\"awT\",@nobits\n .globl gx\n"
     "gx: .zero 4\n",
     pde, false, false, "gx", 1, 0, GOT_TLS_IE, 0, 0, -1, nullptr},
    // The call of __tls_get_addr goes with an access that becomes an exec
    // one, and books no PLT entry; a shared object keeps it.
    {"gd_exec_drops_call",
     " .byte 0x66\n leaq gx@tlsgd(%rip), %rdi\n .value 0x6666\n rex64\n"
     " call __tls_get_addr@PLT\n .section .tbss,\"awT\",@nobits\n .globl gx\n"
     "gx: .zero 4\n",
     pde, false, false, "__tls_get_addr", 0, 0, 0, 0, 0, -1, nullptr},
    {"ld_exec_drops_call",
     " leaq lx@tlsld(%rip), %rdi\n call __tls_get_addr@PLT\n"
     " .section .tbss,\"awT\",@nobits\nlx: .zero 4\n",
     pde, false, false, "__tls_get_addr", 0, 0, 0, 0, 0, -1, nullptr},
    {"gd_shared_keeps_call",
     " .byte 0x66\n leaq gx@tlsgd(%rip), %rdi\n .value 0x6666\n rex64\n"
     " call __tls_get_addr@PLT\n .section .tbss,\"awT\",@nobits\n .globl gx\n"
     "gx: .zero 4\n",
     so, false, false, "__tls_get_addr", 0, 1, 0, 0, 0, -1, nullptr},
    // Pointer equality and function-pointer references in executables.
    {"pc32_from_data", ".data\n .long ext - .\n", pde, false, true, "ext", 0, 1,
     0, 1, 0, -1, nullptr},
    {"pc32_from_code", "leaq ext(%rip), %rax\n", pde, false, true, "ext", 0, 1,
     0, 0, 0, -1, nullptr},
    {"abs64_in_data", ".data\n .quad ext\n", pde, false, true, "ext", 0, 1, 0,
     1, 1, -1, nullptr},
    {"abs32_in_x32_data", ".data\n .long ext\n", pde, true, true, "ext", 0, 1,
     0, 1, 1, -1, nullptr},
    {"abs32_against_own_function",
     ".globl lf\n .type lf,@function\nlf: ret\n .data\n .long lf\n", pde, false,
     false, "lf", 0, 0, 0, 1, 0, -1, nullptr},
    // GOT-load conversion marks.
    {"gotpcrelx_local", "lf: ret\n movq lf@GOTPCREL(%rip), %rax\n", pde, false,
     false, nullptr, 0, 0, 0, 0, 0, 1, nullptr},
    {"gotpcrelx_ifunc",
     ".globl ifn\n .type ifn,@gnu_indirect_function\nifn: ret\n"
     " movq ifn@GOTPCREL(%rip), %rax\n",
     pde, false, false, "ifn", 1, 0, GOT_NORMAL, 0, 0, 0, nullptr},
    {"plt_and_got", "call ext@PLT\n movq ext@GOTPCREL(%rip), %rax\n", pde,
     false, true, "ext", 1, 1, GOT_NORMAL, 0, 0, 1, nullptr},
    // Refusals: position-dependent relocations in a shared object, and
    // 64-bit relocations in x32 objects.
    {"abs32s_default", ".globl gs\n movq $gs, %rax\n .data\ngs: .quad 0\n", so,
     false, false, nullptr, 0, 0, 0, 0, 0, -1,
     ": relocation R_X86_64_32S against symbol `gs' can not be used when "
     "making a shared object; recompile with -fPIC"},
    {"abs32s_hidden",
     ".globl hs\n .hidden hs\n movq $hs, %rax\n .data\nhs: .quad 0\n", so,
     false, false, nullptr, 0, 0, 0, 0, 0, -1,
     ": relocation R_X86_64_32S against hidden symbol `hs' can not be used "
     "when making a shared object"},
    {"abs32s_undefined", "movq $und, %rax\n", so, false, false, nullptr, 0, 0,
     0, 0, 0, -1,
     ": relocation R_X86_64_32S against undefined symbol `und' can not be "
     "used when making a shared object; recompile with -fPIC"},
    {"abs32_local", "movl $lv, %eax\n .data\nlv: .long 0\n", so, false, false,
     nullptr, 0, 0, 0, 0, 0, -1,
     ": relocation R_X86_64_32 against `.data' can not be used when making a "
     "shared object; recompile with -fPIC"},
    {"tpoff32_shared", "movl %fs:x@tpoff, %eax\n", so, false, false, nullptr, 0,
     0, 0, 0, 0, -1,
     ": relocation R_X86_64_TPOFF32 against undefined symbol `x' can not be "
     "used when making a shared object; recompile with -fPIC"},
    {"gotoff64_x32", "movabsq $gv@GOTOFF, %rax\n", pde, true, false, nullptr, 0,
     0, 0, 0, 0, -1,
     ": relocation R_X86_64_GOTOFF64 against symbol `gv' isn't supported in "
     "x32 "
     "mode"},
    {"gotoff64_64", "movabsq $gv@GOTOFF, %rax\n", pde, false, false, "gv", 0, 0,
     0, 0, 0, -1, nullptr},
    // An IFUNC's address taken relative to the GOT: its PLT entry becomes
    // its address.
    {"gotoff64_ifunc",
     ".globl ifn\n .type ifn,@gnu_indirect_function\nifn: ret\n"
     " movabsq $ifn@GOTOFF, %rax\n",
     pde, false, false, "ifn", 0, 1, 0, 1, 0, -1, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, ScanBooks, ::testing::ValuesIn(scan_cases),
                         kel_test::param_name{});

// Both functions are called through the PLT and also loaded from the GOT, the combination that
// calls for a ".plt.got" entry. The GOTOFF operand refers to the GOT's base without needing a word
// in it.
TEST_F(X86Scan, SectionsMadeOnFirstNeed) {
  assemble("scan-sections.o",
           "call ext@PLT\n movq ext@GOTPCREL(%rip), %rax\n"
           "call ext2@PLT\n movq ext2@GOTPCREL(%rip), %rax\n"
           "movabsq $gv@GOTOFF, %rax\n");
  struct row {
    const char *name;
    bool bnd;
    bool nacl;
    bool plt_bnd;
    bool plt_got;
  };
  // The Native Client row also asks for the BND PLT, and must get neither extra section: that
  // layout overrides the option.
  for (const row &r : {row{"lazy", false, false, false, true},
                       row{"bnd", true, false, true, true},
                       row{"nacl", true, true, false, false}}) {
    SCOPED_TRACE(r.name);
    x86_link link;
    // The option is set before the scan, because the scan is what creates the sections checked
    // below.
    link.info.bnd_plt = r.bnd;
    kel *in = link.add("scan-sections.o");
    ASSERT_NE(in, nullptr);
    // A Native Client input: its back end has the Native Client PLT.
    if (r.nacl) in->target = &x86_64_elf64_nacl_vec;
    ASSERT_NE(link.add("libscan.so"), nullptr);
    ASSERT_TRUE(link.scan());
    EXPECT_EQ(link.htab->plt_got != nullptr, r.plt_got);
    // Made once for both symbols.
    int count = 0;
    // The sections made by the linker hang on the dynamic object, so its list is searched by name.
    // A non-null plt_got alone would not show a second section of that name.
    for (kel_section *s = link.htab->elf.dynamic_object->first_section;
         s != nullptr; s = s->next)
      count += std::string(s->name) == ".plt.got";
    EXPECT_EQ(count, r.plt_got ? 1 : 0);
    EXPECT_EQ(link.htab->plt_bnd != nullptr, r.plt_bnd);
    EXPECT_EQ(link.entry("ext")->has_bnd_reloc, r.plt_bnd ? 1u : 0u);
    EXPECT_NE(link.htab->elf.got_section, nullptr);
    // A GOTOFF reference sets this flag although it books no GOT word; the gotoff64_64 row expects
    // a count of 0 for the same operand.
    EXPECT_EQ(link.entry("gv")->has_got_reloc, 1u);
  }
}

TEST_F(X86Scan, SizeRelocationsCountAsPcRelativeInPic) {
  assemble("scan-size.o",
           "movl $gs@SIZE, %eax\n .data\n .globl gs\ngs: .quad 0\n"
           " .size gs, 8\n");
  x86_link link(KEL_LINK_OUTPUT_SHARED);
  ASSERT_NE(link.add("scan-size.o"), nullptr);
  ASSERT_TRUE(link.scan());
  elf_x86_64_link_hash_entry *eh = link.entry("gs");
  ASSERT_NE(eh, nullptr);
  // The list must not be empty: in a shared output the symbol can be replaced at run time, so its
  // size may have to be filled in by a dynamic relocation.
  ASSERT_NE(eh->dyn_relocs, nullptr);
  EXPECT_EQ(eh->dyn_relocs->count, 1u);
  // A size, like a distance, does not change with the load address, and it is booked in the
  // PC-relative part as well as in the total.
  EXPECT_EQ(eh->dyn_relocs->pc_count, 1u);
  // The node names the section that holds the relocation, not ".data", where the symbol is
  // defined.
  EXPECT_STREQ(eh->dyn_relocs->sec->name, ".text");
  EXPECT_EQ(link.info.dt_flags & DF_STATIC_TLS, 0u);
}

TEST_F(X86Scan, BadSymbolIndexesAreRefused) {
  assemble("scan-bad.o", "call ext@PLT\n");
  struct row {
    const char *name;
    uint64_t index;
  };
  // The first index is just too large for this small object; the second is near the top of the
  // signed 32-bit range, so a check that multiplies or narrows the index is tried too.
  for (const row &r : {row{"past the end", 1000}, row{"huge", 0x7fffffff}}) {
    SCOPED_TRACE(r.name);
    x86_link link;
    kel *in = link.add("scan-bad.o");
    ASSERT_NE(in, nullptr);
    kel_section *text = section_named(in, ".text");
    // The relocations are read into an array owned by the test, so that one can be changed without
    // touching the file. The array is then handed straight to the check, in place of link.scan().
    elf_rela *relocs =
        _kel_elf_link_read_relocs(in, text, nullptr, nullptr, false);
    ASSERT_NE(relocs, nullptr);
    // The type stays that of the original call; the symbol index is the only thing wrong with the
    // relocation.
    relocs[0].r_info = link.htab->r_info(r.index, R_X86_64_PLT32);
    formatted_reports reports;
    EXPECT_FALSE(elf_x86_64_check_relocs(in, &link.info, text, relocs));
    // The array can go at once, since the checks below use only the report and the section's mark.
    free(relocs);
    ASSERT_EQ(reports.lines().size(), 1u);
    EXPECT_EQ(reports.lines()[0], path("scan-bad.o") + ": bad symbol index: " +
                                      std::to_string(r.index));
    // The section is marked as failed here too, just as for the refused rows of ScanBooks.
    EXPECT_TRUE(elf_x86_check_relocs_failed(text));
  }
}

}  // namespace

namespace {

TEST_F(X86Scan, DynamicSectionsOfEachOutputKind) {
  assemble("scan-dyn.o", " .text\n .globl _start\n_start: call ext@PLT\n");
  struct row {
    const char *name;
    unsigned int kind;
    bool x32;
    bool no_unwind;
    const char *interp;  // null: none
    // Whether a section for relocations against copied variables is expected: the executables have
    // one, the position-independent one included, and the shared object does not.
    bool bss_relocs;
  };
  const row rows[] = {
      {"executable", KEL_LINK_OUTPUT_PDE, false, false, "/lib/ld64.so.1", true},
      {"x32 executable", KEL_LINK_OUTPUT_PDE, true, false, "/lib/ldx32.so.1",
       true},
      {"pie without unwind", KEL_LINK_OUTPUT_PIE, false, true, "/lib/ld64.so.1",
       true},
      {"shared", KEL_LINK_OUTPUT_SHARED, false, false, nullptr, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    if (r.x32)
      assemble("scan-dyn32.o", " .text\n .globl _start\n_start: call ext@PLT\n",
               true);
    x86_link link(r.kind, r.x32);
    // This has to be set before any input is added: the dynamic sections already exist once the
    // library is in, without a scan, and the option decides whether one of them is made.
    link.info.no_generated_unwind_info = r.no_unwind;
    ASSERT_NE(link.add(r.x32 ? "scan-dyn32.o" : "scan-dyn.o"), nullptr);
    ASSERT_NE(link.add(r.x32 ? "libscan32.so" : "libscan.so"), nullptr);
    ASSERT_TRUE(link.htab->elf.dynamic_sections_created);
    // A shared object is loaded by a program that already has its dynamic linker, so it names
    // none.
    if (r.interp == nullptr) {
      EXPECT_EQ(link.htab->interp, nullptr);
    } else {
      ASSERT_NE(link.htab->interp, nullptr);
      // The size includes the terminating null, which also lets the contents be compared as a C
      // string.
      EXPECT_EQ(link.htab->interp->size, strlen(r.interp) + 1);
      EXPECT_STREQ(reinterpret_cast<const char *>(link.htab->interp->contents),
                   r.interp);
    }
    ASSERT_NE(link.htab->dynbss_section, nullptr);
    EXPECT_STREQ(link.htab->dynbss_section->name, ".dynbss");
    // Unlike ".dynbss", which is made for each row here, this section depends on the output kind.
    EXPECT_EQ(link.htab->bss_reloc_section != nullptr, r.bss_relocs);
    if (r.bss_relocs)
      EXPECT_EQ(link.htab->bss_reloc_section->alignment_power, r.x32 ? 2u : 3u);
    // The option drops the unwind section itself, not just its contents, so the pointer must stay
    // null.
    EXPECT_EQ(link.htab->plt_unwind_section != nullptr, !r.no_unwind);
    if (!r.no_unwind) {
      EXPECT_STREQ(link.htab->plt_unwind_section->name, ".eh_frame");
      EXPECT_EQ(link.htab->plt_unwind_section->flags, 0x10410bu);
    }
  }
}

}  // namespace
