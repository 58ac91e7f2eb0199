// i386 links scanned and sized by the back end through the ELF linker's
// sizing step: the sizes of ".plt", ".got", ".got.plt" and the dynamic
// relocations compared with what ld.lld makes of the same inputs, the
// ".dynamic" entries asked for, and GOT32X loads relaxed on the way.
#include <string>
#include <vector>

#include "../common/param-name.h"
#include "i386_link_support.h"
#include "kel/elf-common.h"

using namespace i386_link_test;

namespace {

// The ".size ev, 4" matters: an executable that names ev directly gets a copy of it, and the
// linker takes the size of that copy from the shared object's symbol.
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

// Builds the shared library all the links here use. SizesLikeLld inherits the static set-up but is
// a suite of its own, so the library is built again for it under the same file names.
class I386SizedLink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    assemble("i386-sized-lib.o", lib_src);
    run_ok(
        "ld.lld -m elf_i386 -shared -soname libi386sized.so i386-sized-lib.o "
        "-o libi386sized.so");
  }
};

// Gives 0 both for a section that was never made and for one made but marked as excluded, so a
// section dropped during sizing counts the same as one that never existed.
uint64_t size_of(i386_link &link, const char *name) {
  kel_section *s = link.made(name);
  return s != nullptr && (s->flags & KEL_SEC_EXCLUDE) == 0 ? s->size : 0;
}

// The dynamic relocations outside ".rel.plt": what ld.lld puts in
// ".rel.dyn".
uint64_t dynamic_reloc_size(i386_link &link) {
  kel *dynobj = link.htab->elf.dynamic_object;
  uint64_t n = 0;
  // With no dynamic object the loop does not run and the sum is 0. The linker-created test keeps
  // out relocation sections that an input brought with it, and the ".rel" prefix takes in whatever
  // separate sections the back end spreads its relocations over.
  for (kel_section *s = dynobj != nullptr ? dynobj->first_section : nullptr;
       s != nullptr; s = s->next)
    if ((s->flags & KEL_SEC_LINKER_CREATED) != 0 &&
        std::string(s->name).rfind(".rel", 0) == 0 &&
        std::string(s->name) != ".rel.plt" &&
        (s->flags & KEL_SEC_EXCLUDE) == 0)
      n += s->size;
  return n;
}

std::vector<uint64_t> dynamic_tags(i386_link &link) {
  std::vector<uint64_t> out;
  kel_section *s = link.made(".dynamic");
  if (s == nullptr || s->contents == nullptr) return out;
  // An entry is 8 bytes, a 4-byte tag and then a 4-byte value, and only the tag is read. The bound
  // keeps a partial entry at the end from being read, and DT_NULL entries are skipped rather than
  // ending the walk.
  for (uint64_t off = 0; off + 8 <= s->size; off += 8)
    if (uint64_t tag = kel_getl32(s->contents + off); tag != DT_NULL)
      out.push_back(tag);
  return out;
}

// The name becomes part of the object and reference file names, so two cases must not share one.
// The kind sets both the ld.lld mode and the kind of the link under test.
struct size_case {
  const char *name;
  const char *src;
  unsigned int kind;
};

class SizesLikeLld : public I386SizedLink,
                           public ::testing::WithParamInterface<size_case> {};

TEST_P(SizesLikeLld, AfterScanAndSizing) {
  const size_case &c = GetParam();
  const std::string obj = std::string("i386-sized-") + c.name + ".o";
  const std::string ref = std::string("i386-sized-") + c.name + ".ref";
  assemble(obj, c.src);
  const char *mode = c.kind == KEL_LINK_OUTPUT_SHARED ? "-shared"
                     : c.kind == KEL_LINK_OUTPUT_PIE  ? "-pie"
                                                      : "-no-pie";
  run_ok(std::string("ld.lld -m elf_i386 ") + mode + " -z norelro " + obj +
         " libi386sized.so -o " + ref);

  // Inputs go in first, in the order ld.lld got them, then the scan, then sizing, which depends on
  // what the scan found. The link is never written out: its sizes are read from the sections in
  // memory.
  i386_link link(c.kind);
  ASSERT_NE(link.htab, nullptr);
  ASSERT_NE(link.add(obj), nullptr);
  ASSERT_NE(link.add("libi386sized.so"), nullptr);
  ASSERT_TRUE(link.scan());
  kel_section *interp = nullptr;
  ASSERT_TRUE(kel_elf_size_dynamic_sections(link.out.get(), nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr,
                                            &link.info, &interp))
      << kel_errmsg(kel_get_error());

  EXPECT_EQ(size_of(link, ".plt"), x86_link_test::readelf_size(ref, ".plt"));
  EXPECT_EQ(size_of(link, ".got"), x86_link_test::readelf_size(ref, ".got"));
  EXPECT_EQ(size_of(link, ".got.plt"),
            x86_link_test::readelf_size(ref, ".got.plt"));
  EXPECT_EQ(size_of(link, ".rel.plt"),
            x86_link_test::readelf_size(ref, ".rel.plt"));
  EXPECT_EQ(dynamic_reloc_size(link),
            x86_link_test::readelf_size(ref, ".rel.dyn"));

  // The back end's entries of ".dynamic" are those the reference has.
  const std::vector<uint64_t> tags = dynamic_tags(link);
  const std::string ref_dyn = run_output("llvm-readelf -d " + ref);
  struct tag_name {
    uint64_t tag;
    const char *name;
  };
  // The closing parenthesis is part of each name so that "(REL)" does not match "(RELSZ)" or
  // "(RELENT)". A tag must be present on both sides or absent on both, so an extra entry fails
  // just as a missing one does.
  for (const tag_name &t :
       {tag_name{DT_PLTGOT, "(PLTGOT)"}, tag_name{DT_JMPREL, "(JMPREL)"},
        tag_name{DT_PLTRELSZ, "(PLTRELSZ)"}, tag_name{DT_REL, "(REL)"},
        tag_name{DT_RELSZ, "(RELSZ)"}, tag_name{DT_RELENT, "(RELENT)"},
        tag_name{DT_DEBUG, "(DEBUG)"}, tag_name{DT_TEXTREL, "(TEXTREL)"}}) {
    bool found = false;
    for (uint64_t v : tags) found |= v == t.tag;
    EXPECT_EQ(found, ref_dyn.find(t.name) != std::string::npos) << t.name;
  }
}

constexpr unsigned pde = KEL_LINK_OUTPUT_PDE;
constexpr unsigned pie = KEL_LINK_OUTPUT_PIE;
constexpr unsigned so = KEL_LINK_OUTPUT_SHARED;

// In the first case two calls need a 16-byte PLT header and two 16-byte entries, 48 bytes, with 8
// bytes of ".rel.plt" for each call; ev adds one 8-byte copy relocation. In the TLS case gx takes
// two GOT slots, the local-dynamic module pair two and ix one: 20 bytes, with four relocations,
// since the pair needs only its module number filled in.
const size_case size_cases[] = {
    {"executable_plt_and_copy",
     " .text\n .globl _start\n_start:\n call ext\n call ext2\n"
     " movl ev, %eax\n ret\n",
     pde},
    {"shared_plt_got_and_relative",
     " .text\n .globl f\n .type f,@function\nf:\n call ext@PLT\n"
     " movl ev@GOT(%ebx), %eax\n movl gd@GOT(%ebx), %eax\n ret\n"
     " .data\n .globl gd\n .type gd,@object\n .size gd, 4\ngd: .long 0\n"
     "lp: .long lv\nlv: .long 0\n",
     so},
    {"pie_plt_and_got",
     " .text\n .globl _start\n_start:\n call ext@PLT\n"
     " movl ev@GOT(%ebx), %eax\n ret\n",
     pie},
    {"shared_tls_models",
     " .text\n leal gx@tlsgd(,%ebx,1), %eax\n call ___tls_get_addr@PLT\n"
     " leal lx@tlsldm(%ebx), %eax\n call ___tls_get_addr@PLT\n"
     " movl ix@gotntpoff(%ebx), %eax\n"
     " .section .tbss,\"awT\",@nobits\n .globl gx, ix\ngx: .zero 4\n"
     "ix: .zero 4\nlx: .zero 4\n",
     so},
};

INSTANTIATE_TEST_SUITE_P(Cases, SizesLikeLld,
                         ::testing::ValuesIn(size_cases),
                         kel_test::param_name{});

// Loads of local symbols through the GOT become GOT-relative lea's in a
// PIE (ld.lld keeps them): their GOT slots and relative relocations go,
// the slot of the shared object's symbol stays.
TEST_F(I386SizedLink, RelaxedLoadsNeedNoGotSlot) {
  // Here lv is local and hd is hidden, so both addresses are fixed relative to the GOT at link
  // time; ev lives in the shared object and must still be loaded through its slot.
  assemble("i386-sized-relax.o",
           " .text\n .globl _start\n_start:\n movl lv@GOT(%ebx), %eax\n"
           " movl hd@GOT(%ebx), %ecx\n movl ev@GOT(%ebx), %edx\n ret\n"
           " .data\n .globl hd\n .hidden hd\nhd: .long 0\nlv: .long 0\n");
  i386_link link(pie);
  kel *in = link.add("i386-sized-relax.o");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(link.add("libi386sized.so"), nullptr);
  ASSERT_TRUE(link.scan());
  kel_section *interp = nullptr;
  ASSERT_TRUE(kel_elf_size_dynamic_sections(link.out.get(), nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr,
                                            &link.info, &interp));
  // One slot and one 8-byte relocation remain, both for ev. Unrelaxed, the three loads would take
  // 12 bytes of GOT and 24 of relocations.
  EXPECT_EQ(size_of(link, ".got"), 4u);
  EXPECT_EQ(dynamic_reloc_size(link), 8u);
  kel_elf_section_data *sd = kel_elf_section_data_of(section_named(in, ".text"));
  // The rewritten instructions and relocations exist only in memory, so both must stay cached:
  // reading the object file again would bring back the old ones.
  ASSERT_NE(sd->this_hdr.contents, nullptr);
  ASSERT_NE(sd->cached_relocs, nullptr);
  const uint8_t *p = sd->this_hdr.contents;
  // Each load is 6 bytes long, an opcode, a ModRM byte and a 4-byte displacement, so the opcodes
  // sit at 0, 6 and 12. 0x8d is lea and 0x8b is mov.
  EXPECT_EQ(p[0], 0x8d);
  EXPECT_EQ(p[6], 0x8d);
  EXPECT_EQ(p[12], 0x8b);
  // The low byte of a 32-bit r_info is the relocation type; the symbol index is above it. The
  // relocations follow the order of the three loads.
  EXPECT_EQ(sd->cached_relocs[0].r_info & 0xff, unsigned{R_386_GOTOFF});
  EXPECT_EQ(sd->cached_relocs[1].r_info & 0xff, unsigned{R_386_GOTOFF});
  EXPECT_EQ(sd->cached_relocs[2].r_info & 0xff, unsigned{R_386_GOT32X});
}

// A function reached through both its PLT and its GOT slot gets an 8-byte
// ".plt.got" entry and no ".plt" entry or jump slot.
TEST_F(I386SizedLink, PltAndGotShareThePltGotEntry) {
  assemble("i386-sized-pltgot.o",
           " .text\n .globl _start\n_start:\n call ext@PLT\n"
           " movl ext@GOT(%ebx), %eax\n ret\n");
  i386_link link(pde);
  ASSERT_NE(link.add("i386-sized-pltgot.o"), nullptr);
  ASSERT_NE(link.add("libi386sized.so"), nullptr);
  ASSERT_TRUE(link.scan());
  kel_section *interp = nullptr;
  ASSERT_TRUE(kel_elf_size_dynamic_sections(link.out.get(), nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr,
                                            &link.info, &interp));
  ASSERT_NE(link.htab->plt_got, nullptr);
  EXPECT_EQ(link.htab->plt_got->size, 8u);
  elf_i386_link_hash_entry *eh = link.entry("ext");
  // Offset 0 is a real place, the first ".plt.got" entry, while "none" has its own value,
  // elf_x86_no_offset.
  EXPECT_EQ(elf_x86_offset(eh->plt_got), 0u);
  EXPECT_EQ(elf_x86_offset(eh->elf.plt), elf_x86_no_offset);
  EXPECT_EQ(size_of(link, ".rel.plt"), 0u);
  // The call and the load share this one 4-byte slot, as the ".plt.got" entry jumps through it.
  EXPECT_EQ(size_of(link, ".got"), 4u);
}

}  // namespace
