// Client calls that must fail with an error instead of ending the process
// or writing a wrong file, and the zero fill between sections of a segment.

#include "support.h"

namespace elf_write_test {
namespace {

// Drives the writer into requests it must refuse, and checks two unusual layouts it must accept.
// Each refusal is a setup function run by one shared test body: it receives a fresh builder and
// either returns false because a call already failed, or returns true so that kel_close has to
// fail instead. The expected error code is compared after either path. The remaining tests finish
// their files normally and inspect them through llvm-readelf or by reading the raw bytes.
constexpr uint32_t kData =
    KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS | KEL_SEC_DATA;

struct refusal_case {
  // Serves as part of the output file name and as the test name, so it must be unique and made of
  // letters, digits and underscores. The test body also compares it with "relro_without_size" to
  // choose the object flags, so renaming that case changes what it builds.
  const char *name;
  kel_error error;
  // Sets the object up; returns false when a call already failed as
  // expected.
  bool (*setup)(builder &b);
};

class Refusals : public ::testing::TestWithParam<refusal_case> {};

TEST_P(Refusals, FailWithTheirErrorAndWriteNothingWrong) {
  const refusal_case &c = GetParam();
  const bool exec = std::string(c.name) == "relro_without_size";
  builder b(std::string("refusal-") + c.name, "elf64-x86-64", kel_mach_x86_64,
            exec ? KEL_FLAG_EXECUTABLE | KEL_FLAG_DEMAND_PAGED
                 : KEL_FLAG_RELOCS | KEL_FLAG_SYMBOLS);
  ASSERT_NE(b.obj, nullptr);
  // Clears any error left by building the object or by an earlier test, so that the code compared
  // below comes from the setup or from kel_close.
  kel_set_error(kel_error_none);
  bool ok = c.setup(b);
  // kel_close runs only if the setup got through; a failure in the setup keeps its own error code.
  if (ok) ok = kel_close(b.obj);
  EXPECT_FALSE(ok);
  EXPECT_EQ(kel_get_error(), c.error) << kel_errmsg(kel_get_error());
  kel_close_all_done(b.obj);
}

// A section group is an array of 4-byte words, a flag word and then one index for each member. One
// member therefore needs 8 bytes, and 6 is not even a whole number of words. The setup returns
// true, which leaves the refusal to kel_close.
bool group_of_six_bytes(builder &b) {
  kel_section *member = b.section(".data.g", kData, le32({1}), 2);
  kel_section *grp = b.section(".group", KEL_SEC_GROUP | KEL_SEC_READONLY,
                               std::vector<uint8_t>(6), 2);
  kel_symbol *sig = b.symbol("g", member, 0, KEL_SYM_GLOBAL);
  kel_elf_section_data_of(grp)->group_symbol = sig;
  kel_elf_section_data_of(grp)->next_in_group = member;
  kel_elf_section_data_of(member)->group_name = "g";
  // The members form a ring, so a sole member points to itself.
  kel_elf_section_data_of(member)->next_in_group = member;
  // The null entry ends the array and is left out of the count: two entries here, and a count of
  // 1.
  b.syms.push_back(nullptr);
  kel_set_symtab(b.obj, b.syms.data(), static_cast<unsigned>(b.syms.size() - 1));
  return true;
}

// Records a PT_GNU_RELRO header with no sections, so there is nothing to take its range from. The
// results of the recording calls are not looked at; the contents write or the later kel_close has
// to report the refusal.
bool relro_without_size(builder &b) {
  kel_section *d = b.section(".data", kData, le32({1}), 2, 0x401000);
  kel_section *secs[] = {d};
  kel_record_phdr(b.obj, PT_LOAD, false, 0, false, 0, false, false, 1, secs);
  kel_record_phdr(b.obj, PT_GNU_RELRO, false, 0, false, 0, false, false, 0,
                  nullptr);
  return kel_set_section_contents(b.obj, d, b.bytes.back().data(), 0, 4);
}

bool write_to_unplaced_section(builder &b) {
  // A section compressed on output has no place until close, and no
  // buffer was given for it.
  kel_section *d = b.section(".debug_x", KEL_SEC_HAS_CONTENTS | KEL_SEC_DEBUGGING |
                                             KEL_SEC_ELF_COMPRESS,
                             std::vector<uint8_t>(64, 7), 0);
  // Offset 0 and length 64 match the section's size exactly, so the range is valid and only the
  // missing place can cause the refusal.
  return kel_set_section_contents(b.obj, d, b.bytes.back().data(), 0, 64);
}

bool relocations_after_layout(builder &b) {
  kel_section *t = b.section(".text", kData | KEL_SEC_CODE, le32({0, 0}), 2);
  kel_symbol *s = b.symbol("x", t, 0, KEL_SYM_GLOBAL);
  b.syms.push_back(nullptr);
  kel_set_symtab(b.obj, b.syms.data(), 1);
  // This write has to succeed, as it fixes the layout before the relocation is added. The refusal
  // is then left to kel_close.
  if (!kel_set_section_contents(b.obj, t, b.bytes.back().data(), 0, 8))
    return false;
  // Static because the relocation keeps the address of the slot, and kel_close runs after this
  // function has returned.
  static kel_symbol *slot[1];
  slot[0] = s;
  b.set_relocs(t, {{0, &slot[0], 0, KEL_RELOC_64}});
  return true;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(
        refusal_case{"group_of_six_bytes", kel_error_bad_value,
                     group_of_six_bytes},
        refusal_case{"relro_without_size", kel_error_invalid_operation,
                     relro_without_size},
        refusal_case{"write_to_unplaced_section", kel_error_invalid_operation,
                     write_to_unplaced_section},
        refusal_case{"relocations_after_layout", kel_error_invalid_operation,
                     relocations_after_layout}),
    [](const auto &info) { return info.param.name; });

TEST(Symbols, ExtendedIndexMarkWithoutATableIsAbsolute) {
  builder b("shndx-mark.o", "elf64-x86-64", kel_mach_x86_64);
  ASSERT_NE(b.obj, nullptr);
  kel_section *d = b.section(".data", kData, le32({1}), 2);
  (void)d;
  kel_symbol *s = b.symbol("marked", kel_abs_section_ptr, 5, KEL_SYM_GLOBAL);
  // The object has too few sections to need an extended index table, so this mark has nothing to
  // refer to and the symbol must come out as ABS.
  reinterpret_cast<kel_elf_symbol *>(s)->esym.st_shndx = SHN_MAP_SYMTAB_SHNDX;
  kel_symbol *t = b.symbol("on_symtab", kel_abs_section_ptr, 6, KEL_SYM_GLOBAL);
  reinterpret_cast<kel_elf_symbol *>(t)->esym.st_shndx = SHN_MAP_SYMTAB;
  ASSERT_TRUE(b.finish()) << kel_errmsg(kel_get_error());
  const std::string syms = run("llvm-readelf -sS shndx-mark.o");
  EXPECT_NE(syms.find("NOTYPE  GLOBAL DEFAULT   ABS marked"), std::string::npos)
      << syms;
  // The symbol-table mark names the output's own symbol table.
  const std::string idx = run(
      "llvm-readelf -S shndx-mark.o | sed -n 's/^ *\\[ *\\([0-9]*\\)\\] .symtab .*/\\1/p'");
  // The sed command prints just the number between the brackets of the .symtab row; substr cuts
  // the newline after it.
  EXPECT_NE(syms.find("NOTYPE  GLOBAL DEFAULT     " + idx.substr(0, idx.size() - 1) +
                      " on_symtab"),
            std::string::npos)
      << syms;
}

TEST(Layout, ContentsAfterSpaceOnlySectionsAreZeroFilled) {
  builder b("zero-fill", "elf64-x86-64", kel_mach_x86_64,
            KEL_FLAG_EXECUTABLE);  // not demand paged: one segment
  ASSERT_NE(b.obj, nullptr);
  constexpr uint64_t kGap = 3u << 20;
  kel_section *text = b.section(".text", kData | KEL_SEC_CODE | KEL_SEC_READONLY,
                                {0xc3}, 4, 0x401000);
  // Without contents or load flags the vector matters only for its length, which sets the section
  // size.
  kel_section *bss = b.section(".bss", KEL_SEC_ALLOC,
                               std::vector<uint8_t>(kGap), 4, 0x401010);
  kel_section *data = b.section(".data", kData, le32({0x12345678}), 2,
                                0x401010 + kGap);
  kel_section *all[] = {text, bss, data};
  // The segment runs from 0x401000 to the end of .data: 0x10 bytes up to .bss, 0x300000 for .bss
  // and 4 for .data, which makes 0x300014 both in the file and in memory.
  ASSERT_TRUE(kel_record_phdr(b.obj, PT_LOAD, true, PF_R | PF_W | PF_X, false,
                              0, false, false, 3, all));
  ASSERT_TRUE(b.finish()) << kel_errmsg(kel_get_error());
  const std::string l = run("llvm-readelf -lW zero-fill");
  // The segment's file part covers ".bss" so that ".data" lies at its
  // address.
  EXPECT_NE(l.find("0x300014 0x300014 RWE"), std::string::npos) << l;
  const std::vector<uint8_t> file = kel_test::read_bytes("zero-fill");
  const std::string off = run(
      "llvm-readelf -SW zero-fill | sed -n 's/.*\\] \\.data  *[A-Z]*  *[0-9a-f]*  *\\([0-9a-f]*\\) .*/\\1/p'");
  const size_t data_at = std::stoul(off, nullptr, 16);
  // Keeps data_at - kGap below from wrapping around; the next check keeps the read of .data inside
  // the file.
  ASSERT_GE(data_at, kGap);
  ASSERT_LE(data_at + 4, file.size());
  size_t nonzero = 0;
  // Counts over the whole gap so that a bad fill gives one failure rather than millions.
  for (size_t i = data_at - kGap; i < data_at; ++i) nonzero += file[i] != 0;
  EXPECT_EQ(nonzero, 0u);
  // The word 0x12345678 is stored little-endian, so its low byte comes first.
  EXPECT_EQ(file[data_at], 0x78);
}

}  // namespace
}  // namespace elf_write_test
