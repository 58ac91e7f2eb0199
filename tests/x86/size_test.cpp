// x86-64 sizing: the sizes of ".plt", ".got", ".got.plt" and the
// relocation sections after the scan and the sizing steps, compared with
// what ld.lld makes of the same inputs, the ".dynamic" entries asked for,
// and the TLS-descriptor and copy-relocation rules.
#include <cstring>
#include <string>
#include <vector>

#include "../common/param-name.h"
#include "kel/elf-common.h"
#include "link_support.h"

using namespace x86_link_test;

namespace {

// Takes the x86-64 back end as far as its sizing step and checks how many bytes it books for the
// PLT, the GOT and the dynamic relocations. A test assembles a small object, builds an x86_link,
// adds the object and often a shared library, then calls scan() and size() in that order, because
// sizing works from what the scan counted. The expected sizes come from an ld.lld output of the
// same inputs or are worked out by hand.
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

// The libraries are built once for each test suite, not for each test, so tests must leave the two
// .so files unchanged. SizesLikeReference inherits this setup and, being a suite of its own, runs
// it again under the same file names.
class X86Size : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    assemble("sizelib.o", lib_src);
    run_ok("ld.lld -shared -soname libsize.so sizelib.o -o libsize.so");
    assemble("sizelib32.o", lib_src, true);
    run_ok(
        "ld.lld -m elf32_x86_64 -shared -soname libsize32.so sizelib32.o "
        "-o libsize32.so");
  }
};

// Reads the tags in table order from the raw bytes of ".dynamic". A missing section or one without
// contents gives an empty list, so call this only after size(); before that, a check that a tag is
// absent proves nothing.
std::vector<uint64_t> dynamic_tags(x86_link &link) {
  std::vector<uint64_t> out;
  kel *dynobj = link.htab->elf.dynamic_object;
  kel_section *s = kel_get_linker_section(dynobj, ".dynamic");
  if (s == nullptr || s->contents == nullptr) return out;
  const kel_elf_size_info *si = kel_elf_get_backend_data(dynobj)->size_info;
  // The entry size comes from the back end, 16 bytes for ELF64 and 8 for x32. The bound keeps the
  // read inside the section: with 40 bytes and 16-byte entries it reads at 0 and 16 and leaves the
  // last 8 alone.
  for (uint64_t off = 0; off + si->sizeof_dyn <= s->size;
       off += si->sizeof_dyn) {
    elf_dyn d{};
    si->swap_dyn_in(dynobj, s->contents + off, &d);
    // DT_NULL only ends or pads the table. It is skipped, but the loop still runs to the end of
    // the section.
    if (d.d_tag != DT_NULL) out.push_back(d.d_tag);
  }
  return out;
}

bool has(const std::vector<uint64_t> &v, uint64_t tag) {
  for (uint64_t t : v)
    if (t == tag) return true;
  return false;
}

struct size_case {
  const char *name;
  const char *src;
  // Goes to x86_link unchanged and also picks ld.lld's mode: KEL_LINK_OUTPUT_SHARED gives -shared,
  // any other value -no-pie. Another kind of output would need its own option there, or the two
  // links would differ.
  unsigned int kind;
  bool x32;
  // Sizes of ".got" and ".got.plt" by the rules where ld.lld's x32 words
  // differ (x32 keeps 8-byte GOT words); 0: compare with ld.lld.
  uint64_t x32_got, x32_gotplt;
};

class SizesLikeReference : public X86Size,
                           public ::testing::WithParamInterface<size_case> {};

TEST_P(SizesLikeReference, AfterScanAndSizing) {
  const size_case &c = GetParam();
  const std::string obj = std::string("size-") + c.name + ".o";
  const std::string ref = std::string("size-") + c.name + ".ref";
  assemble(obj, c.src, c.x32);
  const char *lib = c.x32 ? "libsize32.so" : "libsize.so";
  std::string mode = c.kind == KEL_LINK_OUTPUT_SHARED ? "-shared" : "-no-pie";
  // The object stands before the library here and in the add() calls below, so both links meet the
  // symbols in the same order.
  run_ok(std::string("ld.lld ") + (c.x32 ? "-m elf32_x86_64 " : "") + mode +
         " -z norelro " + obj + " " + lib + " -o " + ref);

  x86_link link(c.kind, c.x32);
  ASSERT_NE(link.htab, nullptr);
  ASSERT_NE(link.add(obj), nullptr);
  ASSERT_NE(link.add(lib), nullptr);
  ASSERT_TRUE(link.scan());
  ASSERT_TRUE(link.size()) << kel_errmsg(kel_get_error());

  EXPECT_EQ(link.made_size(".plt"), readelf_size(ref, ".plt"));
  EXPECT_EQ(link.made_size(".rela.plt"), readelf_size(ref, ".rela.plt"));
  // The sizing books rows in several sections, such as ".rela.text" and ".rela.bss", where ld.lld
  // writes one ".rela.dyn". Only the totals can be compared.
  EXPECT_EQ(link.dynamic_reloc_size(), readelf_size(ref, ".rela.dyn"));
  if (c.x32) {
    EXPECT_EQ(link.made_size(".got"), c.x32_got);
    EXPECT_EQ(link.made_size(".got.plt"), c.x32_gotplt);
  } else {
    EXPECT_EQ(link.made_size(".got"), readelf_size(ref, ".got"));
    EXPECT_EQ(link.made_size(".got.plt"), readelf_size(ref, ".got.plt"));
  }

  // The back end's entries of ".dynamic" are those the reference has.
  const std::vector<uint64_t> tags = dynamic_tags(link);
  const std::string ref_dyn = run_output("llvm-readelf -d " + ref);
  struct tag_name {
    uint64_t tag;
    const char *name;
  };
  // Checked in both directions: a tag that only one of the links has fails. The closing
  // parenthesis belongs to the search text, since "(RELA" alone would also match RELASZ and
  // RELAENT.
  for (const tag_name &t :
       {tag_name{DT_PLTGOT, "(PLTGOT)"}, tag_name{DT_JMPREL, "(JMPREL)"},
        tag_name{DT_PLTRELSZ, "(PLTRELSZ)"}, tag_name{DT_RELA, "(RELA)"},
        tag_name{DT_RELASZ, "(RELASZ)"}, tag_name{DT_RELAENT, "(RELAENT)"},
        tag_name{DT_DEBUG, "(DEBUG)"}, tag_name{DT_TEXTREL, "(TEXTREL)"}})
    EXPECT_EQ(has(tags, t.tag), ref_dyn.find(t.name) != std::string::npos)
        << t.name;
}

constexpr unsigned pde = KEL_LINK_OUTPUT_PDE;
constexpr unsigned so = KEL_LINK_OUTPUT_SHARED;

// In the first case ext and ext2 each need a PLT entry: ".plt" is 16 + 2 * 16 = 48 bytes,
// ".got.plt" 24 + 2 * 8 = 40 and ".rela.plt" 2 * 24 = 48. The x32 case has one call and one GOT
// load that stays, ev's, because lf is local and its load is relaxed; that gives 24 + 8 = 32 and
// 8.
const size_case size_cases[] = {
    {"shared_calls_data_and_pointers",
     " .text\n .globl f\n .type f,@function\nf:\n call ext@PLT\n call "
     "ext2@PLT\n"
     " movq ev@GOTPCREL(%rip), %rax\n movq gd@GOTPCREL(%rip), %rax\n ret\n"
     " .data\n .globl gd\n .type gd,@object\n .size gd, 8\ngd: .quad 0\n"
     "lp: .quad lv\n .quad gd\nlv: .quad 0\n",
     so, false, 0, 0},
    {"shared_tls_models",
     " .text\n leaq gx@tlsgd(%rip), %rdi\n call __tls_get_addr@PLT\n"
     " leaq lx@tlsld(%rip), %rdi\n call __tls_get_addr@PLT\n"
     " movl lx@dtpoff(%rax), %eax\n movq ix@gottpoff(%rip), %rax\n"
     " .section .tbss,\"awT\",@nobits\n .globl gx, ix\ngx: .zero 4\nix: .zero "
     "4\n"
     "lx: .zero 4\n",
     so, false, 0, 0},
    {"executable_plt_got_copy_and_relaxed",
     " .text\n .globl _start\n_start:\n call ext@PLT\n"
     " movq ev@GOTPCREL(%rip), %rax\n movq lf@GOTPCREL(%rip), %rax\n"
     " movl ev2(%rip), %eax\n ret\nlf: ret\n",
     pde, false, 0, 0},
    {"executable_tls_to_local_exec",
     " .text\n .globl _start\n_start:\n .byte 0x66\n leaq gx@tlsgd(%rip), "
     "%rdi\n"
     " .value 0x6666\n rex64\n call __tls_get_addr@PLT\n"
     " movq gx@gottpoff(%rip), %rax\n call ext@PLT\n ret\n"
     " .section .tbss,\"awT\",@nobits\n .globl gx\ngx: .zero 4\n"
     " .globl __tls_get_addr\n .text\n__tls_get_addr: ret\n",
     pde, false, 0, 0},
    {"x32_executable_plt_got_copy_and_relaxed",
     " .text\n .globl _start\n_start:\n call ext@PLT\n"
     " movl ev@GOTPCREL(%rip), %eax\n movl lf@GOTPCREL(%rip), %eax\n"
     " movl ev2(%rip), %eax\n ret\nlf: ret\n",
     pde, true, 8, 32},
};

INSTANTIATE_TEST_SUITE_P(Cases, SizesLikeReference,
                         ::testing::ValuesIn(size_cases),
                         kel_test::param_name{});

// The executable reads ev2 directly, though it lives in a shared library. The linker reserves room
// for it in the program and asks the loader to copy the initial value there.
TEST_F(X86Size, CopyRelocationAndStaticTls) {
  assemble("size-copy.o",
           " .text\n .globl _start\n_start:\n movl ev2(%rip), %eax\n ret\n");
  x86_link link;
  ASSERT_NE(link.add("size-copy.o"), nullptr);
  ASSERT_NE(link.add("libsize.so"), nullptr);
  ASSERT_TRUE(link.scan());
  ASSERT_TRUE(link.size());
  elf_x86_64_link_hash_entry *eh = link.entry("ev2");
  ASSERT_NE(eh, nullptr);
  EXPECT_EQ(eh->elf.has_copy_reloc, 1u);
  // The symbol now resolves to the reserved room, so the direct reference in ".text" needs no
  // dynamic relocation.
  EXPECT_EQ(eh->elf.root.u.def.section, link.htab->dynbss_section);
  // One ELF64 relocation row is 24 bytes; the room in ".dynbss" is the 4 bytes that the library
  // gives as the size of ev2.
  EXPECT_EQ(link.made_size(".rela.bss"), 24u);
  EXPECT_EQ(link.made_size(".dynbss"), 4u);
  EXPECT_STREQ(reinterpret_cast<const char *>(link.htab->interp->contents),
               "/lib/ld64.so.1");

  // With copy relocations forbidden the dynamic relocation stays.
  x86_link nocopy;
  nocopy.info.no_copy_relocs = 1;
  ASSERT_NE(nocopy.add("size-copy.o"), nullptr);
  ASSERT_NE(nocopy.add("libsize.so"), nullptr);
  ASSERT_TRUE(nocopy.scan());
  ASSERT_TRUE(nocopy.size());
  EXPECT_EQ(nocopy.entry("ev2")->elf.has_copy_reloc, 0u);
  EXPECT_EQ(nocopy.made_size(".rela.bss"), 0u);
  // The row moves from ".rela.bss" to the section that holds the reference. As ".text" is
  // read-only, the loader has to be told of it, hence the flag and the tag below.
  EXPECT_EQ(nocopy.made_size(".rela.text"), 24u);
  EXPECT_NE(nocopy.info.dt_flags & DF_TEXTREL, 0u);
  EXPECT_TRUE(has(dynamic_tags(nocopy), DT_TEXTREL));
}

// x is reached through a TLS descriptor and y through its thread-pointer offset; the object
// defines neither. Binding now removes only what serves lazy resolution; the descriptor and its
// relocation stay.
TEST_F(X86Size, TlsDescriptorsGetALazyEntryUnlessBoundNow) {
  assemble("size-desc.o",
           " .text\n leaq x@tlsdesc(%rip), %rax\n call *x@tlscall(%rax)\n"
           " movq y@gottpoff(%rip), %rax\n");
  for (bool now : {false, true}) {
    SCOPED_TRACE(now ? "bind now" : "lazy");
    x86_link link(KEL_LINK_OUTPUT_SHARED);
    if (now) link.info.dt_flags |= DF_BIND_NOW;
    ASSERT_NE(link.add("size-desc.o"), nullptr);
    ASSERT_TRUE(link.scan());
    // Comes from y's @gottpoff use in a shared library, and is set by the scan already, before any
    // sizing.
    EXPECT_NE(link.info.dt_flags & DF_STATIC_TLS, 0u);
    ASSERT_TRUE(link.size());
    elf_x86_64_link_hash_entry *x = link.entry("x");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->tls_type, GOT_TLS_GDESC);
    // Marks that x has no ordinary ".got" word, so the ".got" sizes below count y's word and the
    // lazy entry's only.
    EXPECT_EQ(elf_x86_offset(x->elf.got), elf_x86_tlsdesc_only);
    EXPECT_EQ(x->tlsdesc_got, 24);
    // The descriptor's two words follow the GOT header (its offset counts
    // from the start of ".got.plt" before the jump slots); the lazy entry
    // uses one more ".got" word after y's.
    EXPECT_EQ(link.made_size(".got.plt"), 24u + 16u);
    EXPECT_EQ(link.made_size(".rela.plt"), 24u);
    EXPECT_EQ(link.made_size(".got"), now ? 8u : 16u);
    // The lazy case takes 16 bytes for the PLT header and 16 for the descriptor entry behind it,
    // which is why tlsdesc_plt is 16. An offset of 0 means that there is no such entry.
    EXPECT_EQ(link.made_size(".plt"), now ? 0u : 32u);
    EXPECT_EQ(link.htab->tlsdesc_plt, now ? 0u : 16u);
    const std::vector<uint64_t> tags = dynamic_tags(link);
    EXPECT_EQ(has(tags, DT_TLSDESC_PLT), !now);
    EXPECT_EQ(has(tags, DT_TLSDESC_GOT), !now);
  }
}

TEST_F(X86Size, GotPltWithOnlyItsHeaderIsDropped) {
  assemble("size-empty.o",
           " .text\n .globl _start\n_start:\n movq lf@GOTPCREL(%rip), %rax\n"
           " ret\nlf: ret\n");
  x86_link link;
  ASSERT_NE(link.add("size-empty.o"), nullptr);
  ASSERT_NE(link.add("libsize.so"), nullptr);
  ASSERT_TRUE(link.scan());
  ASSERT_TRUE(link.size());
  // The only GOT load was relaxed: no GOT word, no PLT, no ".got.plt".
  EXPECT_EQ(link.made_size(".got"), 0u);
  EXPECT_EQ(link.made_size(".got.plt"), 0u);
  kel_section *gotplt = link.htab->elf.got_plt_section;
  // The section is still there and the hash table still points to it; it is only flagged to be
  // left out of the output.
  ASSERT_NE(gotplt, nullptr);
  EXPECT_NE(gotplt->flags & KEL_SEC_EXCLUDE, 0u);
  EXPECT_EQ(link.made_size(".plt.got"), 0u);
}

}  // namespace

namespace {

// Calls the always_size_sections step by itself instead of size(), so that the same link can be
// tried first without a TLS section and then with one set by hand.
TEST_F(X86Size, TlsModuleBaseIsDefinedHiddenInTheTlsSection) {
  assemble("size-base.o",
           " .text\n leaq _TLS_MODULE_BASE_@tlsdesc(%rip), %rax\n"
           " call *_TLS_MODULE_BASE_@tlscall(%rax)\n"
           " .section .tbss,\"awT\",@nobits\nlx: .zero 4\n");
  x86_link link(KEL_LINK_OUTPUT_SHARED);
  kel *in = link.add("size-base.o");
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(link.scan());
  // Without a TLS section nothing is defined.
  ASSERT_TRUE(elf_x86_64_always_size_sections(link.out.get(), &link.info));
  EXPECT_EQ(link.htab->tls_module_base, nullptr);
  kel_section *tbss = section_named(in, ".tbss");
  link.htab->elf.tls_section = tbss;
  ASSERT_TRUE(elf_x86_64_always_size_sections(link.out.get(), &link.info));
  kel_elf_link_hash_entry *h = link.htab->tls_module_base;
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->root.root.string, "_TLS_MODULE_BASE_");
  EXPECT_EQ(h->root.type, kel_link_hash_defined);
  EXPECT_EQ(h->root.u.def.section, tbss);
  // The symbol marks the start of the TLS section. Hidden visibility and forced_local keep it from
  // being exported by the library.
  EXPECT_EQ(h->root.u.def.value, 0u);
  EXPECT_EQ(h->defined_regular, 1u);
  EXPECT_EQ(h->root.linker_defined, 1u);
  EXPECT_EQ(KEL_ELF_VISIBILITY(h->st_other), unsigned{STV_HIDDEN});
  EXPECT_EQ(h->forced_local, 1u);
}

}  // namespace

namespace {

// Relocations counted in sections the link then leaves out (a duplicate
// of a kept group, a collected section) take no dynamic relocation rows:
// those sections are never relocated, so rows booked for them would stay
// empty.
TEST_F(X86Size, DroppedSectionsTakeNoRows) {
  assemble("size-dropped.o",
           " .data\n .globl gd\ngd: .quad 0\nlv: .quad 0\n"
           " .section .data.keep,\"aw\"\n .quad gd\n"
           " .section .data.dup,\"aw\"\n .quad gd\n .quad lv\n"
           " .section .data.gone,\"aw\"\n .quad gd\n .quad lv\n");
  x86_link link(KEL_LINK_OUTPUT_SHARED);
  kel *obj = link.add("size-dropped.o");
  ASSERT_NE(obj, nullptr);
  ASSERT_TRUE(link.scan());
  // The sections are dropped after the scan, when their relocations are already counted, and
  // before the sizing, which must then pass over them. Kept, the three sections would take five
  // rows, 120 bytes.
  kel_get_section_by_name(obj, ".data.dup")->output_section =
      kel_abs_section_ptr;
  kel_get_section_by_name(obj, ".data.gone")->flags |= KEL_SEC_EXCLUDE;
  ASSERT_TRUE(link.size());
  // The one row of ".data.keep", against "gd".
  EXPECT_EQ(link.dynamic_reloc_size(), 24u);
}

// The address of ifn in ".rodata" of a shared library needs a dynamic relocation in a read-only
// segment. For an IFUNC symbol that is an error, not just a text relocation.
TEST_F(X86Size, ReadOnlyIfuncRelocationsFailTheLink) {
  assemble("size-ifunc-ro.o",
           " .text\n .globl ifn\n .type ifn,@gnu_indirect_function\nifn: ret\n"
           " .section .rodata,\"a\",@progbits\n .quad ifn\n");
  x86_link link(KEL_LINK_OUTPUT_SHARED);
  ASSERT_NE(link.add("size-ifunc-ro.o"), nullptr);
  ASSERT_TRUE(link.scan());
  // Clears any earlier error, so the code read below can only come from size().
  kel_set_error(kel_error_none);
  EXPECT_FALSE(link.size());
  EXPECT_EQ(kel_get_error(), kel_error_bad_value);
  EXPECT_TRUE(link.htab->readonly_dynrelocs_against_ifunc);
  EXPECT_NE(link.info.dt_flags & DF_TEXTREL, 0u);
  EXPECT_EQ(einfo_messages(),
            std::vector<std::string>{
                "%P%X: read-only segment has dynamic IFUNC relocations; "
                "recompile with -fPIC\n"});
}

TEST_F(X86Size, ReadOnlyRelocationsWarnWhenAsked) {
  assemble("size-textrel.o",
           " .text\n .globl f\nf: ret\n .section .rodata,\"a\",@progbits\n"
           " .quad f\n .quad lf\nlf: .quad 0\n");
  for (bool warn : {false, true}) {
    SCOPED_TRACE(warn ? "warned" : "quiet");
    x86_link link(KEL_LINK_OUTPUT_SHARED);
    link.info.warn_shared_text_relocs = warn;
    ASSERT_NE(link.add("size-textrel.o"), nullptr);
    ASSERT_TRUE(link.scan());
    ASSERT_TRUE(link.size());
    EXPECT_NE(link.info.dt_flags & DF_TEXTREL, 0u);
    // The local relocation sets the flag first; the symbols' walk is then
    // not needed.
    std::vector<std::string> want;
    // One message is expected although both words of ".rodata" need a row, two rows of 24 bytes
    // making the 48 below.
    if (warn)
      want.push_back("%P: %B: warning: relocation in readonly section `%A'\n");
    EXPECT_EQ(einfo_messages(), want);
    EXPECT_EQ(link.made_size(".rela.rodata"), 48u);
  }
}

}  // namespace

namespace {

// A symbol whose allocation fails fails the sizing, although the walk
// over the other symbols only stops.
TEST_F(X86Size, FailedAllocationFailsTheSizing) {
  // The call and the address stored in ".data" both refer to ifn, so its address has to be the
  // same everywhere. Exporting it from a position-dependent executable makes that impossible to
  // satisfy, and the sizing refuses it.
  assemble("size-ifunc-eq.o",
           " .text\n .globl _start, ifn\n .type ifn,@gnu_indirect_function\n"
           "ifn: ret\n_start: call ifn\n ret\n .data\n .quad ifn\n");
  x86_link link(KEL_LINK_OUTPUT_PDE);
  link.info.export_all_dynamic = 1;
  ASSERT_NE(link.add("size-ifunc-eq.o"), nullptr);
  ASSERT_TRUE(link.scan());
  // Makes sure that the scan has recorded the condition the failure depends on.
  EXPECT_EQ(link.entry("ifn")->elf.pointer_equality, 1u);
  kel_set_error(kel_error_none);
  EXPECT_FALSE(link.size());
  EXPECT_EQ(kel_get_error(), kel_error_bad_value);
  // Must stop the test when it fails, because element 0 is read next.
  ASSERT_EQ(einfo_messages().size(), 1u);
  EXPECT_NE(einfo_messages()[0].find("with pointer equality"),
            std::string::npos)
      << einfo_messages()[0];
}

}  // namespace
