// Pseudo-sections made from single program headers.

#include "support.h"

namespace {

using namespace elf_core_test;

// The physical address is set apart from the virtual one by a fixed distance, so a section that
// took its lma from the wrong field would be noticed. The offset defaults to 0x1000, the file
// offset most rows expect.
elf_phdr phdr(uint64_t type, uint64_t flags, uint64_t vaddr, uint64_t filesz,
              uint64_t memsz, uint64_t align, uint64_t offset = 0x1000) {
  elf_phdr p{};
  p.p_type = type;
  p.p_flags = flags;
  p.p_offset = offset;
  p.p_vaddr = vaddr;
  p.p_paddr = vaddr + 0x10000000;
  p.p_filesz = filesz;
  p.p_memsz = memsz;
  p.p_align = align;
  return p;
}

struct expected {
  const char *name;
  uint64_t vma, size, file_offset;
  uint32_t flags, power;
};

class Phdr : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The two files differ in their ELF type, so the same headers can be tried on a core and on an
    // executable, which treat memory without file bytes differently.
    ASSERT_TRUE(yaml2obj("p.core", core_yaml(true, "EM_X86_64", {})));
    ASSERT_TRUE(yaml2obj("p.exec", core_yaml(true, "EM_X86_64", {}, 0x1000,
                                             0x3000, "ET_EXEC")));
  }
  // A failed ASSERT returns from this helper alone, so the calling test goes on to its remaining
  // checks.
  static void check(kel *obj, const expected &e) {
    kel_section *s = kel_get_section_by_name(obj, e.name);
    ASSERT_NE(s, nullptr) << e.name;
    EXPECT_EQ(s->vma, e.vma) << e.name;
    EXPECT_EQ(s->lma, e.vma + 0x10000000) << e.name;
    EXPECT_EQ(s->size, e.size) << e.name;
    EXPECT_EQ(static_cast<uint64_t>(s->file_offset), e.file_offset) << e.name;
    EXPECT_EQ(s->flags, e.flags) << e.name;
    EXPECT_EQ(s->alignment_power, e.power) << e.name;
  }
};

constexpr uint32_t C = KEL_SEC_HAS_CONTENTS, A = KEL_SEC_ALLOC,
                   L = KEL_SEC_LOAD, X = KEL_SEC_CODE, R = KEL_SEC_READONLY;

TEST_F(Phdr, SplitSegmentsAndCoreSizes) {
  object core = open_as("p.core", kel_format_core);
  object exec = open_as("p.exec", kel_format_object);
  ASSERT_NE(core, nullptr);
  ASSERT_NE(exec, nullptr);
  for (kel *obj : {core.get(), exec.get()}) {
    const bool is_core = obj == core.get();
    // The segment has 0x1000 bytes in the file and 0x3000 in memory, so it splits in two. Part a
    // covers the file bytes; part b starts at 0x400000 + 0x1000, at file offset 0x1000 + 0x1000,
    // and is 0x2000 long. In a core part b has size 0, since the file does not hold that memory.
    // Without PF_W both parts are read-only.
    elf_phdr split = phdr(PT_LOAD, PF_X, 0x400000, 0x1000, 0x3000, 0x1000);
    ASSERT_TRUE(kel_section_from_phdr(obj, &split, 12));
    check(obj, {"load12a", 0x400000, 0x1000, 0x1000, C | A | L | X | R, 12});
    check(obj, {"load12b", 0x401000, is_core ? 0u : 0x2000u, 0x2000,
                 A | X | R, 12});
    // With no file bytes there is nothing to split, so the name has no letter and the section
    // neither contents nor load flag. PF_W removes the read-only flag.
    elf_phdr bss = phdr(PT_LOAD, PF_W, 0x600000, 0, 0x2000, 0x1000, 0x3000);
    ASSERT_TRUE(kel_section_from_phdr(obj, &bss, 15));
    check(obj, {"load15", 0x600000, is_core ? 0u : 0x2000u, 0x3000, A, 12});
  }
}

TEST_F(Phdr, KindsFlagsAndAlignment) {
  object core = open_as("p.core", kel_format_core);
  ASSERT_NE(core, nullptr);
  kel *c = core.get();
  const int before = static_cast<int>(c->section_count);
  // A stack header only states permissions: the call succeeds but must add no section.
  elf_phdr stack = phdr(PT_GNU_STACK, PF_W, 0, 0, 0, 16);
  ASSERT_TRUE(kel_section_from_phdr(c, &stack, 20));
  EXPECT_EQ(static_cast<int>(c->section_count), before);

  // Only PT_LOAD gives allocated sections, so these rows expect contents and, when PF_W is absent,
  // read-only. The power is the base-2 logarithm of p_align: 8 gives 3, 4 gives 2 and 1 gives 0.
  // PT_TLS and the processor-specific type share the name "proc", and the index keeps names apart.
  struct row {
    elf_phdr h;
    int index;
    expected e;
  } rows[] = {
      {phdr(PT_TLS, PF_W, 0x5000, 0x10, 0x10, 8), 21,
       {"proc21", 0x5000, 0x10, 0x1000, C, 3}},
      {phdr(PT_DYNAMIC, PF_W, 0x6000, 0x20, 0x20, 8), 22,
       {"dynamic22", 0x6000, 0x20, 0x1000, C, 3}},
      {phdr(PT_GNU_EH_FRAME, 0, 0x7000, 0x20, 0x20, 4), 23,
       {"eh_frame_hdr23", 0x7000, 0x20, 0x1000, C | R, 2}},
      {phdr(PT_GNU_RELRO, 0, 0x8000, 0x20, 0x20, 1), 24,
       {"relro24", 0x8000, 0x20, 0x1000, C | R, 0}},
      {phdr(PT_INTERP, 0, 0x9000, 0x1c, 0x1c, 1), 25,
       {"interp25", 0x9000, 0x1c, 0x1000, C | R, 0}},
      {phdr(0x70000001u, 0, 0xa000, 0x8, 0x8, 4), 26,
       {"proc26", 0xa000, 0x8, 0x1000, C | R, 2}},
  };
  for (row &r : rows) {
    ASSERT_TRUE(kel_section_from_phdr(c, &r.h, r.index)) << r.e.name;
    check(c, r.e);
  }

  // The memory-only part takes the lowest set bit of its address, capped
  // by the segment's alignment.
  elf_phdr a = phdr(PT_LOAD, PF_W, 0x400000, 0x1234, 0x2000, 0x1000);
  ASSERT_TRUE(kel_section_from_phdr(c, &a, 30));
  EXPECT_EQ(kel_get_section_by_name(c, "load30b")->alignment_power, 2u);
  elf_phdr b = phdr(PT_LOAD, PF_W, 0x400000, 0x1234, 0x2000, 2);
  ASSERT_TRUE(kel_section_from_phdr(c, &b, 31));
  EXPECT_EQ(kel_get_section_by_name(c, "load31b")->alignment_power, 1u);
  // Address 0 has no set bit, so the segment's alignment decides alone: 0x1000 gives 12.
  elf_phdr z = phdr(PT_LOAD, PF_W, 0, 0, 0x2000, 0x1000);
  ASSERT_TRUE(kel_section_from_phdr(c, &z, 32));
  EXPECT_EQ(kel_get_section_by_name(c, "load32")->alignment_power, 12u);
}

TEST_F(Phdr, NoteSegmentsOutsideTheFileFail) {
  object core = open_as("p.core", kel_format_core);
  ASSERT_NE(core, nullptr);
  const uint64_t size = kel_get_file_size(core.get());
  // The segment starts inside the file, 16 bytes before its end, but claims 256 bytes, so checking
  // the offset alone would let it through.
  elf_phdr past = phdr(PT_NOTE, 0, 0, 0x100, 0x100, 4, size - 0x10);
  EXPECT_FALSE(kel_section_from_phdr(core.get(), &past, 40));
  // This size is close to the largest 64-bit value, so arithmetic that adds to it can wrap; the
  // call must fail cleanly.
  elf_phdr huge = phdr(PT_NOTE, 0, 0, ~uint64_t{0} - 8, ~uint64_t{0} - 8, 4, 0);
  EXPECT_FALSE(kel_section_from_phdr(core.get(), &huge, 41));
  // The offset lies beyond the file, yet there are no bytes to read, so the header is accepted.
  elf_phdr empty = phdr(PT_NOTE, 0, 0, 0, 0, 4, size + 100);
  EXPECT_TRUE(kel_section_from_phdr(core.get(), &empty, 42));
}

}  // namespace
