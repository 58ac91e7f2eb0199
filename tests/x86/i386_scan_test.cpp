// The i386 relocation scan: what it books per symbol (GOT counts and
// kinds, PLT counts, pointer equality, function-pointer references,
// ".plt.got", GOT-load marks, possible dynamic relocations and static TLS)
// for llvm-mc fixtures, and its refusals of malformed inputs.
#include <cstring>
#include <string>

#include "i386_link_support.h"
#include "kel/targets.h"
#include "x86/elf-x86-backend.h"

using namespace i386_link_test;

namespace {

// Cases that set with_lib get ext from a shared library built from this source, so the symbol is
// dynamic there and never defined by the object under test. The symbol types matter: ext is a
// function, so a reference to it can book a PLT entry as well as a GOT word.
const char *const lib_src = R"(
  .text
  .globl ext, ext2
  .type ext,@function
  .type ext2,@function
ext: ret
ext2: ret
  .data
  .globl ev
  .type ev,@object
  .size ev, 4
ev: .long 0
)";

// A thread-local and an IFUNC symbol of the object itself.
#define OWN_SYMBOLS                        \
  "  .section .tbss,\"awT\",@nobits\n"     \
  "  .globl x\n"                           \
  "  .type x,@object\n"                    \
  "  .size x, 4\n"                         \
  "x: .long 0\n"                           \
  "  .text\n"                              \
  "  .globl fi\n"                          \
  "  .type fi,@gnu_indirect_function\n"    \
  "fi: ret\n"                              \
  "  .globl own\n"                         \
  "  .type own,@function\n"                \
  "own: ret\n"

// Holds two relocations: the TLSGD one adds one GOT reference to x, and the PLT32 one names
// ___tls_get_addr. The scan must pair them, because an access turned into an exec model also drops
// the call's PLT count.
#define GD "  leal x@tlsgd(,%ebx,1), %eax\n  call ___tls_get_addr@PLT\n"
// Holds the absolute address of the GOT word rather than a %ebx-relative one. That is why, outside
// executables, the place itself needs a dynamic relocation on top of the GOT reference.
#define IE "  movl x@indntpoff, %eax\n"
// Reaches the positive thread offset through %ebx, so it gives the same GOT kind as IE but books
// no relocation of its place.
#define GOTIE "  movl x@gotntpoff(%ebx), %eax\n"
// This form wants the negated thread offset. It needs another GOT value than IE and GOTIE, so a
// symbol reached by both signs ends up as I386_GOT_TLS_IE_BOTH.
#define IE32 "  movl x@gottpoff(%ebx), %eax\n"
// Both instructions carry a relocation against x and both count, so one use of DESC adds 2 to the
// GOT count of x.
#define DESC "  leal x@tlsdesc(%ebx), %eax\n  call *x@tlscall(%eax)\n"

// The library is built once per test suite, before its first test, and later tests reuse the file
// on disk.
class I386Scan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    assemble("i386scanlib.o", lib_src);
    run_ok(
        "ld.lld -m elf_i386 -shared -soname libi386scan.so i386scanlib.o "
        "-o libi386scan.so");
  }
};

// The table fills this with designated initializers, which C++ requires in declaration order, so a
// new field must go where existing cases can still name theirs in order. Defaults differ in
// meaning: got, plt, tls, pointer_equality and function_pointer_refs are compared whenever sym is
// set, so leaving one out expects zero. The fields starting at -1 are compared only when a case
// gives them.
struct scan_case {
  const char *name;
  const char *src;
  // A case that names no kind is scanned as a shared object, where the TLS models stay as written
  // and own global symbols can be preempted.
  unsigned int kind = KEL_LINK_OUTPUT_SHARED;
  bool with_lib = false;
  bool nacl = false;             // the input read as a Native Client object
  // Null skips the checks of a hash entry and makes dyn_sec look at the section's local list
  // instead.
  const char *sym = nullptr;     // the entry looked at
  int64_t got = 0;
  int64_t plt = 0;
  int tls = 0;
  int pointer_equality = 0;
  int64_t function_pointer_refs = 0;
  int has_got_reloc = -1;      // -1: not looked at
  int has_non_got_reloc = -1;  // -1: not looked at
  int gotoff_ref = -1;         // -1: not looked at
  int convert_mark = -1;       // ".text" marked for GOT-load relaxation
  int plt_got = -1;            // ".plt.got" made
  int static_tls = -1;         // DF_STATIC_TLS
  int64_t ldm = -1;            // the local-dynamic module count
  // Dynamic relocations booked for the entry in section DYN_SEC, or for
  // local symbols of DYN_SEC when SYM is null.
  const char *dyn_sec = nullptr;
  // With dyn_sec set and this left at 0, the case asserts that nothing is booked for that section,
  // as in le_in_executable.
  uint64_t dyn_count = 0;
  // The PC-relative share of dyn_count, not an extra amount: one booked ".long own - ." gives 1 in
  // both.
  uint64_t dyn_pc_count = 0;
  // Follows the object's path directly, so the text begins with ": ". Setting it turns the case
  // into an expected refusal, and the other expectations are then not looked at.
  const char *error = nullptr;  // the report of a refused scan
};

// Inheriting the fixture also brings its suite set-up, so the shared library is built for this
// suite even when its cases are run alone.
class I386ScanBooks : public I386Scan,
                      public ::testing::WithParamInterface<scan_case> {};

// Assembles the case's source into an object named after the case, adds it and perhaps the library
// to a new link, runs the scan and compares what was booked. The case name becomes a file name, so
// it must be unique in the table.
TEST_P(I386ScanBooks, AsTheRulesSay) {
  const scan_case &c = GetParam();
  const std::string name = std::string("i386scan-") + c.name + ".o";
  assemble(name, c.src);
  i386_link link(c.kind);
  ASSERT_NE(link.htab, nullptr);
  kel *in = link.add(name);
  ASSERT_NE(in, nullptr);
  // The target is swapped after the object has been read and before the scan, so an ordinary i386
  // fixture can stand for a Native Client one. The same source then expects no ".plt.got", where
  // the plain i386 case expects one.
  if (c.nacl) in->target = &i386_elf32_nacl_vec;
  if (c.with_lib) ASSERT_NE(link.add("libi386scan.so"), nullptr);
  formatted_reports reports;
  // Cleared so that the bad-value error checked below must come from the scan and not from an
  // earlier step.
  kel_set_error(kel_error_none);
  const bool ok = link.scan();
  // A refused scan must fail, set the error, report exactly once and mark the section. The mark is
  // looked for on ".text", so an error case has to put its offending relocation there. The test
  // returns early because the counts of an abandoned scan are not compared.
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
  // Stays null for cases without a symbol; the choice of relocation list further down depends on
  // that.
  elf_i386_link_hash_entry *eh = nullptr;
  if (c.sym != nullptr) {
    eh = link.entry(c.sym);
    ASSERT_NE(eh, nullptr);
    // The count sums the references, not the GOT words needed. In gd_then_desc, GD adds 1 and DESC
    // adds 2, so 3 is expected although the kind is a single I386_GOT_TLS_GD_BOTH.
    EXPECT_EQ(eh->elf.got.refcount, c.got);
    // Even a plain "call ext" counts here in an executable, as the function may turn out to live
    // in a shared library. For ___tls_get_addr the count is 1 in a shared object and 0 where the
    // access became an exec one.
    EXPECT_EQ(eh->elf.plt.refcount, c.plt);
    // The kind merges over the references. GD with a positive IE access leaves I386_GOT_TLS_IE_POS
    // in either order, GD with DESC keeps both, and the two IE signs give I386_GOT_TLS_IE_BOTH.
    EXPECT_EQ(eh->tls_type, c.tls);
    // Expected when a function's address may be taken, such as ".long ext" in data, and not for a
    // call from code. "ext - ." in ".data" sets it too, since nothing shows that the value is used
    // for a call.
    EXPECT_EQ(eh->elf.pointer_equality,
              static_cast<unsigned>(c.pointer_equality));
    // Counts pointers in writable data: ".long ext" gives 1 in ".data" and 0 in ".rodata", though
    // both set pointer equality.
    EXPECT_EQ(eh->function_pointer_refs, c.function_pointer_refs);
    if (c.has_got_reloc >= 0)
      EXPECT_EQ(eh->has_got_reloc, static_cast<unsigned>(c.has_got_reloc));
    if (c.has_non_got_reloc >= 0)
      EXPECT_EQ(eh->has_non_got_reloc,
                static_cast<unsigned>(c.has_non_got_reloc));
    if (c.gotoff_ref >= 0)
      EXPECT_EQ(eh->gotoff_ref, static_cast<unsigned>(c.gotoff_ref));
  }
  // The mark is per section, not per symbol. A movl load of ext@GOT sets it, while the addl load
  // of own and the load of the global IFUNC fi leave it clear.
  if (c.convert_mark >= 0)
    EXPECT_EQ(elf_x86_needs_convert_load(section_named(in, ".text")),
              c.convert_mark == 1);
  // The section is expected once a symbol has both a PLT and a GOT reference, as in
  // plt32_and_got32; two PLT calls alone must not make it.
  if (c.plt_got >= 0) {
    EXPECT_EQ(link.htab->plt_got != nullptr, c.plt_got == 1);
    if (link.htab->plt_got != nullptr) {
      EXPECT_EQ(link.htab->plt_got, link.made(".plt.got"));
      // The value is a power of two, so 3 means 8-byte alignment.
      EXPECT_EQ(link.htab->plt_got->alignment_power, 3u);
      EXPECT_NE(link.htab->plt_got->flags & KEL_SEC_CODE, 0u);
    }
  }
  // The flag is expected when a shared object uses an IE or LE access. GD and DESC leave it clear
  // there, and so do the executable cases, LE included.
  if (c.static_tls >= 0)
    EXPECT_EQ((link.info.dt_flags & DF_STATIC_TLS) != 0, c.static_tls == 1);
  // Local-dynamic accesses share one count for the whole link instead of one per symbol, so it is
  // read from the table. It is 1 in a shared object and 0 where the access becomes an exec one.
  if (c.ldm >= 0) EXPECT_EQ(elf_x86_refcount(link.htab->tls_ldm_got), c.ldm);
  if (c.dyn_sec != nullptr) {
    kel_section *sec = section_named(in, c.dyn_sec);
    ASSERT_NE(sec, nullptr);
    // Relocations against a global symbol hang on its hash entry, while those against local
    // symbols hang on a section, because local symbols have no entry to carry them. The section's
    // list head is read only now, after the scan has filled it.
    const kel_elf_dyn_relocs *list =
        eh != nullptr ? eh->dyn_relocs : *elf_x86_local_dyn_relocs(sec);
    const dyn_count got = dyn_relocs_for(list, c.dyn_sec);
    // Example: "own - ." in ".data" books one relocation in a shared object, where own can be
    // preempted, and none in a PIE, where it binds locally.
    EXPECT_EQ(got.count, c.dyn_count);
    EXPECT_EQ(got.pc_count, c.dyn_pc_count);
    if (c.dyn_count != 0) {
      // Relocations from one section share one node. The two LE accesses of le_in_shared must give
      // a single node with count 2, not two nodes with count 1.
      EXPECT_EQ(got.nodes, 1);
      // The section's own dynamic-relocation section is made.
      EXPECT_NE(_kel_elf_get_dynamic_reloc_section(link.htab->elf.dynamic_object,
                                                   sec, false),
                nullptr);
    }
  }
}

// Sources are joined from string literals, so each snippet must end in a newline and the TLS
// macros must follow a ".text" line. OWN_SYMBOLS goes last, because it switches sections itself.
// Example: gd_then_ie has one TLSGD and one IE reference to x, giving got 2; IE wins over GD,
// giving I386_GOT_TLS_IE_POS, and IE in a shared object sets DF_STATIC_TLS.
INSTANTIATE_TEST_SUITE_P(
    Cases, I386ScanBooks,
    ::testing::Values(
        // GOT kinds of one symbol reached several ways (no transitions
        // in a shared object).
        scan_case{.name = "gd_then_ie",
                  .src = "  .text\n" GD IE OWN_SYMBOLS,
                  .sym = "x",
                  .got = 2,
                  .tls = I386_GOT_TLS_IE_POS,
                  .has_got_reloc = 1,
                  .static_tls = 1},
        scan_case{.name = "ie_then_gd",
                  .src = "  .text\n" GOTIE GD OWN_SYMBOLS,
                  .sym = "x",
                  .got = 2,
                  .tls = I386_GOT_TLS_IE_POS},
        scan_case{.name = "gd_then_desc",
                  .src = "  .text\n" GD DESC OWN_SYMBOLS,
                  .sym = "x",
                  .got = 3,
                  .tls = I386_GOT_TLS_GD_BOTH,
                  .static_tls = 0},
        scan_case{.name = "desc_only",
                  .src = "  .text\n" DESC OWN_SYMBOLS,
                  .sym = "x",
                  .got = 2,
                  .tls = I386_GOT_TLS_GDESC},
        scan_case{.name = "both_ie_forms",
                  .src = "  .text\n" IE32 GOTIE OWN_SYMBOLS,
                  .sym = "x",
                  .got = 2,
                  .tls = I386_GOT_TLS_IE_BOTH,
                  .static_tls = 1},
        scan_case{.name = "ie32",
                  .src = "  .text\n" IE32 OWN_SYMBOLS,
                  .sym = "x",
                  .got = 1,
                  .tls = I386_GOT_TLS_IE_NEG},
        scan_case{.name = "got32_then_gd",
                  .src = "  .text\n  addl x@GOT(%ebx), %eax\n" GD OWN_SYMBOLS,
                  .error = ": `x' accessed both as normal and thread local "
                           "symbol"},
        scan_case{.name = "gd_then_got32x",
                  .src = "  .text\n" GD "  movl x@GOT(%ebx), %eax\n"
                      OWN_SYMBOLS,
                  .error = ": `x' accessed both as normal and thread local "
                           "symbol"},
        // The IE absolute form outside executables also books a dynamic
        // relocation of its place.
        scan_case{.name = "ie_absolute",
                  .src = "  .text\n" IE OWN_SYMBOLS,
                  .sym = "x",
                  .got = 1,
                  .tls = I386_GOT_TLS_IE_POS,
                  .has_got_reloc = 1,
                  .static_tls = 1,
                  .dyn_sec = ".text",
                  .dyn_count = 1},
        scan_case{.name = "ldm",
                  .src = "  .text\n  leal x@tlsldm(%ebx), %eax\n"
                         "  call ___tls_get_addr@PLT\n" OWN_SYMBOLS,
                  .ldm = 1},
        scan_case{.name = "le_in_shared",
                  .src = "  .text\n  movl %gs:x@ntpoff, %eax\n"
                         "  movl $x@tpoff, %eax\n" OWN_SYMBOLS,
                  .sym = "x",
                  .has_got_reloc = 1,
                  .static_tls = 1,
                  .dyn_sec = ".text",
                  .dyn_count = 2},
        scan_case{.name = "le_in_executable",
                  .src = "  .text\n  movl %gs:x@ntpoff, %eax\n" OWN_SYMBOLS,
                  .kind = KEL_LINK_OUTPUT_PDE,
                  .sym = "x",
                  .has_got_reloc = 1,
                  .static_tls = 0,
                  .dyn_sec = ".text"},
        // Executables: the scan books the model the transition leaves.
        scan_case{.name = "gd_global_pde",
                  .src = "  .text\n" GD OWN_SYMBOLS,
                  .kind = KEL_LINK_OUTPUT_PDE,
                  .sym = "x",
                  .got = 1,
                  .tls = I386_GOT_TLS_IE,
                  .static_tls = 0},
        scan_case{.name = "desc_global_pde",
                  .src = "  .text\n" DESC OWN_SYMBOLS,
                  .kind = KEL_LINK_OUTPUT_PDE,
                  .sym = "x",
                  .got = 2,
                  .tls = I386_GOT_TLS_IE},
        scan_case{.name = "ie32_global_pde",
                  .src = "  .text\n" IE32 OWN_SYMBOLS,
                  .kind = KEL_LINK_OUTPUT_PDE,
                  .sym = "x",
                  .got = 1,
                  .tls = I386_GOT_TLS_IE_NEG},
        scan_case{.name = "gotie_global_pde",
                  .src = "  .text\n" GOTIE OWN_SYMBOLS,
                  .kind = KEL_LINK_OUTPUT_PDE,
                  .sym = "x",
                  .got = 1,
                  .tls = I386_GOT_TLS_IE_POS},
        scan_case{.name = "ldm_pde",
                  .src = "  .text\n  leal x@tlsldm(%ebx), %eax\n"
                         "  call ___tls_get_addr@PLT\n" OWN_SYMBOLS,
                  .kind = KEL_LINK_OUTPUT_PDE,
                  .ldm = 0},
        // Calls and pointers.
        scan_case{.name = "plt32",
                  .src = "  .text\n  call ext@PLT\n  call ext@PLT\n",
                  .kind = KEL_LINK_OUTPUT_PDE,
                  .with_lib = true,
                  .sym = "ext",
                  .plt = 2,
                  .has_got_reloc = 1,
                  .plt_got = 0},
        scan_case{.name = "pc32_from_code",
                  .src = "  .text\n  call ext\n",
                  .kind = KEL_LINK_OUTPUT_PDE,
                  .with_lib = true,
                  .sym = "ext",
                  .plt = 1,
                  .has_non_got_reloc = 1,
                  .dyn_sec = ".text",
                  .dyn_count = 1,
                  .dyn_pc_count = 1},
        scan_case{.name = "pc32_from_data",
                  .src = "  .data\n  .long ext - .\n",
                  .kind = KEL_LINK_OUTPUT_PDE,
                  .with_lib = true,
                  .sym = "ext",
                  .plt = 1,
                  .pointer_equality = 1,
                  .has_non_got_reloc = 0},
        scan_case{.name = "abs32_writable",
                  .src = "  .data\n  .long ext\n",
                  .kind = KEL_LINK_OUTPUT_PDE,
                  .with_lib = true,
                  .sym = "ext",
                  .plt = 1,
                  .pointer_equality = 1,
                  .function_pointer_refs = 1,
                  .dyn_sec = ".data",
                  .dyn_count = 1},
        scan_case{.name = "abs32_readonly",
                  .src = "  .section .rodata,\"a\"\n  .long ext\n",
                  .kind = KEL_LINK_OUTPUT_PDE,
                  .with_lib = true,
                  .sym = "ext",
                  .plt = 1,
                  .pointer_equality = 1,
                  .function_pointer_refs = 0},
        scan_case{.name = "abs32_own_function_pde",
                  .src = "  .data\n  .long own\n" OWN_SYMBOLS,
                  .kind = KEL_LINK_OUTPUT_PDE,
                  .sym = "own",
                  .pointer_equality = 1,
                  .function_pointer_refs = 1,
                  .dyn_sec = ".data"},
        scan_case{.name = "plt32_and_got32",
                  .src = "  .text\n  call ext@PLT\n  movl ext@GOT(%ebx), %eax\n",
                  .kind = KEL_LINK_OUTPUT_PDE,
                  .with_lib = true,
                  .sym = "ext",
                  .got = 1,
                  .plt = 1,
                  .tls = I386_GOT_NORMAL,
                  .convert_mark = 1,
                  .plt_got = 1},
        // The call of ___tls_get_addr goes with an access that becomes an
        // exec one, and books no PLT entry; a shared object keeps it.
        scan_case{.name = "gd_exec_drops_call",
                  .src = "  .text\n" GD OWN_SYMBOLS,
                  .kind = KEL_LINK_OUTPUT_PDE,
                  .sym = "___tls_get_addr"},
        scan_case{.name = "ldm_pie_drops_call",
                  .src = "  .text\n  leal x@tlsldm(%ebx), %eax\n"
                         "  call ___tls_get_addr@PLT\n" OWN_SYMBOLS,
                  .kind = KEL_LINK_OUTPUT_PIE,
                  .sym = "___tls_get_addr",
                  .ldm = 0},
        scan_case{.name = "gd_shared_keeps_call",
                  .src = "  .text\n" GD OWN_SYMBOLS,
                  .sym = "___tls_get_addr",
                  .plt = 1},
        scan_case{.name = "plt32_and_got32_nacl",
                  .src = "  .text\n  call ext@PLT\n  movl ext@GOT(%ebx), %eax\n",
                  .kind = KEL_LINK_OUTPUT_PDE,
                  .with_lib = true,
                  .nacl = true,
                  .sym = "ext",
                  .got = 1,
                  .plt = 1,
                  .tls = I386_GOT_NORMAL,
                  .plt_got = 0},
        scan_case{.name = "got32x_ifunc",
                  .src = "  .text\n  movl fi@GOT(%ebx), %eax\n" OWN_SYMBOLS,
                  .kind = KEL_LINK_OUTPUT_PDE,
                  .sym = "fi",
                  .got = 1,
                  .tls = I386_GOT_NORMAL,
                  .has_got_reloc = 1,
                  .convert_mark = 0},
        scan_case{.name = "got32_plain",
                  .src = "  .text\n  addl own@GOT(%ebx), %eax\n" OWN_SYMBOLS,
                  .kind = KEL_LINK_OUTPUT_PDE,
                  .sym = "own",
                  .got = 1,
                  .tls = I386_GOT_NORMAL,
                  .convert_mark = 0},
        scan_case{.name = "gotoff",
                  .src = "  .text\n  movl own@GOTOFF(%ebx), %eax\n"
                      OWN_SYMBOLS,
                  .kind = KEL_LINK_OUTPUT_PDE,
                  .sym = "own",
                  .has_got_reloc = 1,
                  .gotoff_ref = 1},
        // An IFUNC's address taken relative to the GOT: its PLT entry
        // becomes its address, in every kind of output.
        scan_case{.name = "gotoff_ifunc_pde",
                  .src = "  .text\n  leal fi@GOTOFF(%ebx), %eax\n"
                      OWN_SYMBOLS,
                  .kind = KEL_LINK_OUTPUT_PDE,
                  .sym = "fi",
                  .plt = 1,
                  .pointer_equality = 1,
                  .has_got_reloc = 1,
                  .gotoff_ref = 1},
        scan_case{.name = "gotoff_ifunc_shared",
                  .src = "  .text\n  leal fi@GOTOFF(%ebx), %eax\n"
                      "  leal fi@GOTOFF(%ebx), %ecx\n" OWN_SYMBOLS,
                  .sym = "fi",
                  .plt = 2,
                  .pointer_equality = 1,
                  .gotoff_ref = 1},
        // Possible dynamic relocations of a shared object.
        scan_case{.name = "shared_abs32",
                  .src = "  .data\n  .long own\n  .long own\n" OWN_SYMBOLS,
                  .sym = "own",
                  .dyn_sec = ".data",
                  .dyn_count = 2},
        scan_case{.name = "shared_pc32_preemptible",
                  .src = "  .data\n  .long own - .\n" OWN_SYMBOLS,
                  .sym = "own",
                  .dyn_sec = ".data",
                  .dyn_count = 1,
                  .dyn_pc_count = 1},
        scan_case{.name = "pie_pc32_local_binding",
                  .src = "  .data\n  .long own - .\n" OWN_SYMBOLS,
                  .kind = KEL_LINK_OUTPUT_PIE,
                  .sym = "own",
                  .pointer_equality = 1,
                  .dyn_sec = ".data"},
        scan_case{.name = "shared_local_abs32",
                  .src = "  .data\nlv: .long lv\n  .long lv\n",
                  .dyn_sec = ".data",
                  .dyn_count = 2},
        scan_case{.name = "ifunc_abs32_data_pde",
                  .src = "  .data\n  .long fi\n" OWN_SYMBOLS,
                  .kind = KEL_LINK_OUTPUT_PDE,
                  .sym = "fi",
                  .plt = 0,
                  .pointer_equality = 1,
                  .function_pointer_refs = 1,
                  .dyn_sec = ".data",
                  .dyn_count = 1}),
    [](const ::testing::TestParamInfo<scan_case> &info) {
      // GoogleTest accepts only letters, digits and underscores here and needs the names to be
      // unique, which binds the name field of the table.
      return std::string(info.param.name);
    });

// A local IFUNC symbol gets an entry of the local table, marked as a
// defined, forced-local IFUNC, and the output is marked as using IFUNC.
TEST_F(I386Scan, LocalIfuncGetsALocalEntry) {
  // Without a ".globl", lfi has no entry in the global symbol table. One call through the PLT and
  // one GOT load refer to it, so both kinds of count can be checked.
  assemble("i386scan-local-ifunc.o", R"(
  .text
  .type lfi,@gnu_indirect_function
lfi: ret
  call lfi@PLT
  movl lfi@GOT(%ebx), %eax
)");
  i386_link link(KEL_LINK_OUTPUT_PDE);
  ASSERT_NE(link.htab, nullptr);
  kel *in = link.add("i386scan-local-ifunc.o");
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(link.scan());
  // The two references must find the same entry, not make one each. The traversal below also
  // relies on this, as it keeps just the last slot it sees.
  ASSERT_EQ(htab_elements(link.htab->local_ifunc_table), 1u);
  kel_elf_link_hash_entry *h = nullptr;
  htab_traverse(
      link.htab->local_ifunc_table,
      [](void **slot, void *data) -> int {
        *static_cast<kel_elf_link_hash_entry **>(data) =
            static_cast<kel_elf_link_hash_entry *>(*slot);
        // A nonzero result tells htab_traverse to go on.
        return 1;
      },
      &h);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->elf_type, STT_GNU_IFUNC);
  EXPECT_EQ(h->defined_regular, 1u);
  EXPECT_EQ(h->referenced_regular, 1u);
  EXPECT_EQ(h->forced_local, 1u);
  EXPECT_EQ(h->root.type, kel_link_hash_defined);
  // One reference of each kind: the PLT count comes from the call and the GOT count from the movl.
  EXPECT_EQ(h->plt.refcount, 1);
  EXPECT_EQ(h->got.refcount, 1);
  // Local: the GOT load is marked even though the symbol is an IFUNC.
  EXPECT_TRUE(elf_x86_needs_convert_load(section_named(in, ".text")));
  EXPECT_NE(kel_elf_tdata(link.out.get())->special_symbol_kinds &
                KEL_ELF_HAS_GNU_SYMBOLS_IFUNC,
            0u);
  // The IFUNC sections are made in the dynamic object.
  EXPECT_NE(link.htab->elf.ifunc_plt_section, nullptr);
}

// A GOT reference to a local symbol counts in the input's local arrays.
TEST_F(I386Scan, LocalGotReferencesUseTheLocalArrays) {
  // Two references to one local symbol, so the test can tell a count of references from a mere
  // flag.
  assemble("i386scan-local-got.o", R"(
  .text
  addl lv@GOT(%ebx), %eax
  addl lv@GOT(%ebx), %eax
  .data
lv: .long 0
)");
  i386_link link(KEL_LINK_OUTPUT_SHARED);
  ASSERT_NE(link.htab, nullptr);
  kel *in = link.add("i386scan-local-got.o");
  ASSERT_NE(in, nullptr);
  // The arrays do not exist before the scan, which makes them at the first local GOT reference.
  // The locals are therefore fetched again afterwards instead of being kept from here.
  EXPECT_EQ(elf_i386_locals(in).got, nullptr);
  ASSERT_TRUE(link.scan());
  const elf_i386_local_arrays la = elf_i386_locals(in);
  ASSERT_NE(la.got, nullptr);
  ASSERT_NE(la.tls_type, nullptr);
  // This array must exist as well, even though the object has no TLS descriptor access: the local
  // arrays come together.
  ASSERT_NE(la.tlsdesc_got, nullptr);
  // The references name ".data"'s section symbol.
  uint64_t total = 0;
  // Summing over the whole table avoids fixing the symbol's index, which depends on how the
  // assembler orders its symbols. Entries with a count must also have the normal GOT kind.
  for (uint64_t i = 0; i < la.count; ++i) {
    total += static_cast<uint64_t>(la.got[i]);
    if (la.got[i] != 0) EXPECT_EQ(la.tls_type[i], I386_GOT_NORMAL);
  }
  EXPECT_EQ(total, 2u);
  EXPECT_NE(link.htab->elf.got_section, nullptr);
}

// Relocatable links and unallocated sections are not scanned; an input
// of another back end is refused.
TEST_F(I386Scan, ScansOnlyAllocatedSectionsOfI386Inputs) {
  // ".debug_info" has empty flags and so is not allocated, while ".text" holds a GOT reference.
  // The same object thus serves both the relocatable and the unallocated check.
  assemble("i386scan-debug.o", "  .section .debug_info,\"\",@progbits\n"
                               "  .long ext\n  .text\n  addl ext@GOT(%ebx), "
                               "%eax\n");
  {
    i386_link link(KEL_LINK_OUTPUT_RELOCATABLE);
    ASSERT_NE(link.htab, nullptr);
    kel *in = link.add("i386scan-debug.o");
    ASSERT_NE(in, nullptr);
    // The scan must succeed without doing anything. In a final link the GOT reference in ".text"
    // would make the GOT section, so its absence shows that the scan stopped early.
    ASSERT_TRUE(link.scan_section(in, section_named(in, ".text")));
    EXPECT_EQ(link.htab->elf.got_section, nullptr);
  }
  {
    i386_link link(KEL_LINK_OUTPUT_PDE);
    ASSERT_NE(link.htab, nullptr);
    kel *in = link.add("i386scan-debug.o");
    ASSERT_NE(in, nullptr);
    // The output is now an executable, so it is the section's missing allocation flag that keeps
    // "ext" from being booked. No dynamic object may be made for it either.
    ASSERT_TRUE(link.scan_section(in, section_named(in, ".debug_info")));
    EXPECT_EQ(link.htab->elf.dynamic_object, nullptr);
  }
  x86_link_test::assemble("i386scan-x86-64.o",
                          "  .text\n  call ext@PLT\n");
  {
    i386_link link(KEL_LINK_OUTPUT_PDE);
    ASSERT_NE(link.htab, nullptr);
    // The object is opened on its own and not added to the link, so the refusal tested is that of
    // the scan itself.
    object_ptr other = kel_test::open_object(path("i386scan-x86-64.o"));
    ASSERT_NE(other, nullptr);
    kel_section *text = section_named(other.get(), ".text");
    // Static because a lambda that captures nothing is needed to convert to a plain handler
    // function. It is set to 0 separately, since a static's initializer runs only once even if the
    // test is repeated.
    static int asserts = 0;
    asserts = 0;
    kel_assert_handler_type old = kel_set_assert_handler(
        [](const char *, const char *, const char *, int) { ++asserts; });
    elf_rela rel{};
    // ELF32 packs the symbol index above the low eight bits: symbol 1 with R_386_PLT32, which is
    // 4, gives 0x104. The relocation itself is well formed, so the refusal must come from the
    // object's back end.
    rel.r_info = (1u << 8) | R_386_PLT32;
    // Has to match the single relocation passed in, as the scan is given no other length.
    text->reloc_count = 1;
    EXPECT_FALSE(elf_i386_check_relocs(other.get(), &link.info, text, &rel));
    // Restored right after the call, so later assertions reach the previous handler again.
    kel_set_assert_handler(old);
    EXPECT_EQ(asserts, 1);
    EXPECT_EQ(kel_get_error(), kel_error_wrong_format);
    EXPECT_TRUE(elf_x86_check_relocs_failed(text));
  }
}

// What the scan books for a clang -m32 -fPIC object is what ld.lld's
// shared object needs: a PLT slot for each JUMP_SLOT symbol, a GOT word
// for each GLOB_DAT symbol, an absolute dynamic relocation for each R_386_32
// symbol, and one local relocation for each R_386_RELATIVE.
TEST_F(I386Scan, ClangObjectBooksWhatLldRelocatesDynamically) {
  // Gives one source for each kind of relocation: the call of ext_fn a JUMP_SLOT, ext_var and the
  // preemptible lp a GLOB_DAT each, fp an R_386_32 against ext_fn2, and the initial value of lp a
  // RELATIVE, since local_data is static.
  compile("i386scan-clang.o", R"(
extern int ext_var;
extern int ext_fn(int);
extern int ext_fn2(void);
int (*fp)(void) = ext_fn2;
static int local_data;
int *lp = &local_data;
int lib_fn(int x) { return ext_fn(x) + ext_var + *lp; }
)",
          "-O1 -fPIC");
  run_ok("ld.lld -m elf_i386 -shared i386scan-clang.o -o i386scan-clang.so");
  i386_link link(KEL_LINK_OUTPUT_SHARED);
  ASSERT_NE(link.htab, nullptr);
  kel *in = link.add("i386scan-clang.o");
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(link.scan());
  uint64_t relative = 0;
  int rows = 0;
  for (const std::string &line : kel_test::lines(
           run_output("llvm-readelf -r --wide i386scan-clang.so"))) {
    const std::vector<std::string> w = kel_test::words(line);
    // Title and heading lines are passed over: a relocation row has its type as the third word.
    if (w.size() < 3 || w[2].rfind("R_386_", 0) != 0) continue;
    ++rows;
    // These rows name no symbol, so they can only be counted and compared with the local lists at
    // the end.
    if (w[2] == "R_386_RELATIVE") {
      ++relative;
      continue;
    }
    // The symbol's name is the fifth word, after offset, info, type and symbol value.
    ASSERT_GE(w.size(), 5u) << line;
    SCOPED_TRACE(line);
    elf_i386_link_hash_entry *eh = link.entry(w[4].c_str());
    ASSERT_NE(eh, nullptr);
    if (w[2] == "R_386_JUMP_SLOT") {
      EXPECT_GT(eh->elf.plt.refcount, 0);
    } else if (w[2] == "R_386_GLOB_DAT") {
      EXPECT_GT(eh->elf.got.refcount, 0);
      EXPECT_EQ(eh->tls_type, I386_GOT_NORMAL);
    } else {
      EXPECT_EQ(w[2], "R_386_32");
      uint64_t absolute = 0;
      // Sums over the nodes of all sections and takes off the PC-relative share, because an
      // R_386_32 row needs an absolute relocation.
      for (const kel_elf_dyn_relocs *p = eh->dyn_relocs; p != nullptr;
           p = p->next)
        absolute += p->count - p->pc_count;
      EXPECT_GT(absolute, 0u);
    }
  }
  // Keeps the loop from passing without having matched anything. The five are one JUMP_SLOT, two
  // GLOB_DAT, one R_386_32 and one RELATIVE.
  EXPECT_EQ(rows, 5);
  uint64_t local = 0;
  // Local relocations are kept per input section, so the whole section chain is walked. The sum
  // must be exact here, whereas the checks on global symbols ask only for more than zero.
  for (kel_section *s = in->first_section; s != nullptr; s = s->next)
    for (const kel_elf_dyn_relocs *p = *elf_x86_local_dyn_relocs(s);
         p != nullptr; p = p->next)
      local += p->count;
  EXPECT_EQ(local, relative);
}

// ---- Malformed inputs ----

struct malformed_case {
  const char *name;
  // Pasted into the YAML right after the section's type, so it needs four spaces of indentation
  // and a newline for each key; an empty string keeps the computed header.
  const char *symtab_extra;  // more keys of the ".symtab" header
  bool entsize_zero;         // the symbol table read claims entry size 0
  // Without overrides the table holds the null symbol at 0, the local loc at 1 and the global var
  // at 2.
  uint32_t symbol;           // the relocation's symbol index
  uint32_t type;
  // Compared with the last report only. Null means that the reports are not looked at, not that
  // there must be none.
  const char *report;        // after the object's name; null: none
  int asserts;
};

class I386ScanMalformed : public I386Scan,
                          public ::testing::WithParamInterface<malformed_case> {
};

// The relocation is given to the scan as the ELF linker would pass it
// after reading, so that only the scan judges it.
TEST_P(I386ScanMalformed, FailsWithBadValue) {
  const malformed_case &c = GetParam();
  const std::string base = std::string("i386scan-bad-") + c.name;
  const std::string yaml = std::string(R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data: ELFDATA2LSB
  Type: ET_REL
  Machine: EM_386
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "90909090909090909090909090909090"
  - Name: .symtab
    Type: SHT_SYMTAB
)") + c.symtab_extra + R"(
Symbols:
  - Name: loc
    Section: .text
  - Name: var
    Section: .text
    Binding: STB_GLOBAL
)";
  ASSERT_FALSE(kel_test::write_text(base + ".yaml", yaml).empty());
  run_ok("yaml2obj " + base + ".yaml -o " + base + ".o");
  i386_link link(KEL_LINK_OUTPUT_PDE);
  ASSERT_NE(link.htab, nullptr);
  formatted_reports reports;
  static int asserts = 0;
  asserts = 0;
  // Installed before the object is read, so an assertion raised while reading would be counted too
  // and upset the expected number.
  kel_assert_handler_type old = kel_set_assert_handler(
      [](const char *, const char *, const char *, int) { ++asserts; });
  kel *in = link.add(base + ".o");
  ASSERT_NE(in, nullptr);
  kel_section *text = section_named(in, ".text");
  ASSERT_NE(text, nullptr);
  // No output layout has taken place in this test, so the section serves as its own output
  // section.
  text->output_section = text;
  // Changed after reading, so the object loads normally and the scan alone meets the zero. Index 2
  // is a real symbol, yet it must be reported as bad, since a table with entry size 0 gives no
  // usable symbol count.
  if (c.entsize_zero) kel_elf_tdata(in)->symtab_header.sh_entsize = 0;
  elf_rela rel{};
  // Lies inside the 16 bytes of ".text", so the offset gives no reason for a refusal.
  rel.r_offset = 4;
  // Example: index_past_table packs symbol 9 and R_386_32, which is 1, into 0x901.
  rel.r_info = (c.symbol << 8) | c.type;
  text->reloc_count = 1;
  kel_set_error(kel_error_none);
  const bool ok = elf_i386_check_relocs(in, &link.info, text, &rel);
  kel_set_assert_handler(old);
  EXPECT_FALSE(ok);
  EXPECT_EQ(kel_get_error(), kel_error_bad_value);
  EXPECT_TRUE(elf_x86_check_relocs_failed(text));
  EXPECT_EQ(asserts, c.asserts);
  // The last report is taken, because reading the object may have reported something before the
  // scan did.
  if (c.report != nullptr) {
    ASSERT_FALSE(reports.lines().empty());
    EXPECT_EQ(reports.lines().back(), path(base + ".o") + c.report);
  }
}

// In local_past_file the claimed size 0x10000 at 16 bytes a symbol makes 0x1000 symbols, all local
// by the Info value. Index 0x800 thus passes a check against the header, but its entry would start
// 0x8000 bytes into the table, beyond the small file, so it is reading the symbol that must fail.
// vtentry_local names loc, a local symbol, for a relocation that needs a global one, and expects
// one assertion.
INSTANTIATE_TEST_SUITE_P(
    Cases, I386ScanMalformed,
    ::testing::Values(
        malformed_case{"index_past_table", "", false, 9, R_386_32,
                       ": bad symbol index: 9", 0},
        malformed_case{"entry_size_zero", "", true, 2, R_386_32,
                       ": bad symbol index: 2", 0},
        // The table claims more symbols than the file holds.
        malformed_case{"local_past_file",
                       "    ShSize: 0x10000\n    Info: 0x1000\n", false,
                       0x800, R_386_GOT32, nullptr, 0},
        malformed_case{"vtentry_local", "", false, 1, R_386_GNU_VTENTRY,
                       nullptr, 1}),
    [](const ::testing::TestParamInfo<malformed_case> &info) {
      return std::string(info.param.name);
    });

}  // namespace
