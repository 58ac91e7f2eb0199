// Stabs linking of hand-built ".stab" sections: merged strings, repeated
// header files turned into exclusions, removed entries and their offsets,
// checked with a Python dumper of the written entries.
#include <cstring>

#include "fixtures.h"

using namespace link_test;

namespace {

void quiet(const char *, ...) {}

// One compilation unit: header, source, an include of inc.h holding one
// type whose file number differs between units, a function and its end.
std::string unit(const char *source, const char *type, const char *function,
                 const char *extra = "") {
  return std::string(".section .stab,\"\",@progbits\n") +
         ".long 1\n.byte 0,0\n.short 6\n.long .Lend-.Lstart\n"
         ".long 1\n.byte 0x64,0\n.short 0\n.long 0\n"
         ".long .Linc-.Lstart\n.byte 0x82,0\n.short 0\n.long 0\n"
         ".long .Ltype-.Lstart\n.byte 0x80,0\n.short 0\n.long 0\n"
         ".long 0\n.byte 0xa2,0\n.short 0\n.long 0\n"
         ".long .Lfun-.Lstart\n.byte 0x24,0\n.short 0\n.long 0x10\n"
         ".long 0\n.byte 0x24,0\n.short 0\n.long 0x20\n" +
         extra +
         ".section .stabstr,\"\",@progbits\n.Lstart: .asciz \"\"\n"
         ".asciz \"" + source + "\"\n.Linc: .asciz \"inc.h\"\n"
         ".Ltype: .asciz \"" + type + "\"\n.Lfun: .asciz \"" + function +
         "\"\n.Lend:\n";
}

// Links the stabs of two units into an output of TARGET named FILE (raw
// ".stab" then ".stabstr" for binary, sections of a relocatable object for
// ELF) and checks the entries, offsets and strings written.
void link_two_units(const char *target, const char *file) {
  as("st1", unit("u1.c", "t:(1,2)=r", "main:F(1,2)"));
  as("st2", unit("u2.c", "t:(5,2)=r", "f2:F(5,2)"));
  link_context ctx(target, file);
  ASSERT_NE(ctx.out, nullptr);
  const bool elf = ctx.out->target->flavour == kel_flavour_elf;
  kel *in[2] = {ctx.open("st1.o"), ctx.open("st2.o")};
  ASSERT_TRUE(in[0] && in[1]);
  kel_stab_info sinfo{};
  void *secinfo[2] = {nullptr, nullptr};
  kel_section *stab[2], *stabstr[2];
  for (int i = 0; i < 2; ++i) {
    stab[i] = kel_get_section_by_name(in[i], ".stab");
    stabstr[i] = kel_get_section_by_name(in[i], ".stabstr");
    ASSERT_TRUE(stab[i] && stabstr[i]);
    ASSERT_TRUE(_kel_link_section_stabs(in[i], &sinfo, stab[i], stabstr[i],
                                        &secinfo[i], nullptr));
    ASSERT_NE(secinfo[i], nullptr);
  }
  EXPECT_EQ(stab[0]->size, 7u * 12);
  EXPECT_EQ(stab[1]->size, 4u * 12);
  EXPECT_NE(stabstr[1]->flags & KEL_SEC_EXCLUDE, 0u);
  // Offsets: removed entries map to all ones, later ones move down.
  EXPECT_EQ(_kel_stab_section_offset(stab[1], secinfo[1], 36),
            static_cast<kel_vma>(-1));
  EXPECT_EQ(_kel_stab_section_offset(stab[1], secinfo[1], 60), 60u - 36);
  EXPECT_EQ(_kel_stab_section_offset(stab[1], secinfo[1], 24), 24u - 12);
  EXPECT_EQ(_kel_stab_section_offset(stab[0], secinfo[0], 60), 60u);

  // Lay out ".stab" then ".stabstr" and write them.
  const uint32_t flags =
      elf ? KEL_SEC_HAS_CONTENTS | KEL_SEC_DEBUGGING
          : KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS;
  kel_section *ostab = kel_make_section_with_flags(ctx.out, ".stab", flags);
  kel_section *ostr = kel_make_section_with_flags(ctx.out, ".stabstr", flags);
  const uint64_t stab_size = stab[0]->size + stab[1]->size;
  ASSERT_TRUE(kel_set_section_size(ctx.out, ostab, stab_size));
  ASSERT_TRUE(kel_set_section_size(ctx.out, ostr, sinfo.stabstr->size));
  if (!elf) ostr->vma = ostr->lma = stab_size;
  else ostab->alignment_power = 2;
  stab[0]->output_section = stab[1]->output_section = ostab;
  stab[1]->output_offset = stab[0]->size;
  sinfo.stabstr->output_section = ostr;
  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> contents(stab[i]->raw_size);
    ASSERT_TRUE(kel_get_section_contents(in[i], stab[i], contents.data(), 0,
                                         stab[i]->raw_size));
    ASSERT_TRUE(_kel_write_section_stabs(ctx.out, &sinfo, stab[i], &secinfo[i],
                                         contents.data()));
  }
  ASSERT_TRUE(_kel_write_stab_strings(ctx.out, &sinfo));
  ASSERT_TRUE(kel_close(ctx.out));
  ctx.out = nullptr;

  std::string dump;
  ASSERT_EQ(run("/usr/bin/python3 " KEL_SOURCE_DIR
                "/tests/core-link/scripts/stabs.py " +
                    std::string(file) + " " + std::to_string(stab_size),
                &dump),
            0)
      << dump << sh_output("xxd " + path(file));
  if (elf) {
    // The written sections as llvm-readelf sees them.
    const std::string sections =
        sh_output("llvm-readelf -S --wide " + path(file));
    EXPECT_NE(sections.find(" .stab "), std::string::npos) << sections;
    EXPECT_NE(sections.find(" .stabstr "), std::string::npos) << sections;
  }
  // The character sum of "t:(,2)=r" (the file number after '(' skipped).
  int sum = 0;
  for (const char *p = "t:(,2)=r"; *p; ++p) sum += *p;
  const std::string s = std::to_string(sum);
  EXPECT_EQ(dump,
            "00 u1.c 0 10 49\n"
            "64 u1.c 0 0 0\n"
            "82 inc.h 0 0 " + s + "\n"
            "80 t:(1,2)=r 0 0 0\n"
            "a2  0 0 0\n"
            "24 main:F(1,2) 0 0 16\n"
            "24  0 0 32\n"
            "64 u2.c 0 0 0\n"
            "c2 inc.h 0 0 " + s + "\n"
            "24 f2:F(5,2) 0 0 16\n"
            "24  0 0 32\n");
}

TEST(StabsLink, RepeatedIncludesBecomeExclusions) {
  link_two_units("binary", "ctx.out");
}

TEST(StabsLink, RepeatedIncludesIntoAnElfOutput) {
  link_two_units("elf64-x86-64", "stabs.o");
}

// Malformed stabs: a string index past the strings fails with bad value;
// a ".stab" of 13 bytes is left alone; an unterminated repeated include
// does not delete the next unit.
TEST(StabsLink, MalformedSections) {
  as("stbad", ".section .stab,\"\",@progbits\n.long 0\n.byte 0,0\n.short 0\n.long 4\n"
              ".long 1000\n.byte 0x64,0\n.short 0\n.long 0\n"
              ".section .stabstr,\"\",@progbits\n.asciz \"\"\n.asciz \"ab\"\n");
  as("st13", ".section .stab,\"\",@progbits\n.fill 13,1,0\n"
             ".section .stabstr,\"\",@progbits\n.asciz \"\"\n");
  // Two units in one section: the first's include is never closed.
  const std::string open_include =
      ".section .stab,\"\",@progbits\n"
      ".long 0\n.byte 0,0\n.short 0\n.long 10\n"
      ".long 1\n.byte 0x82,0\n.short 0\n.long 0\n"
      ".long 7\n.byte 0x80,0\n.short 0\n.long 0\n"
      ".long 0\n.byte 0,0\n.short 0\n.long 10\n"
      ".long 1\n.byte 0x64,0\n.short 0\n.long 0\n"
      ".section .stabstr,\"\",@progbits\n"
      ".asciz \"\"\n.asciz \"inc.h\"\n.asciz \"x\"\n"
      ".asciz \"\"\n.asciz \"unit2\"\n.asciz \"\"\n";
  as("stopen1", open_include);
  as("stopen2", open_include);
  link_context ctx;
  kel_stab_info sinfo{};
  {
    kel *obj = ctx.open("stbad.o");
    void *secinfo = nullptr;
    kel_set_error(kel_error_none);
    kel_error_handler_type old = kel_set_error_handler(quiet);
    EXPECT_FALSE(_kel_link_section_stabs(
        obj, &sinfo, kel_get_section_by_name(obj, ".stab"),
        kel_get_section_by_name(obj, ".stabstr"), &secinfo, nullptr));
    kel_set_error_handler(old);
    EXPECT_EQ(kel_get_error(), kel_error_bad_value);
  }
  {
    kel *obj = ctx.open("st13.o");
    void *secinfo = nullptr;
    EXPECT_TRUE(_kel_link_section_stabs(
        obj, &sinfo, kel_get_section_by_name(obj, ".stab"),
        kel_get_section_by_name(obj, ".stabstr"), &secinfo, nullptr));
    EXPECT_EQ(secinfo, nullptr);
  }
  void *secinfo[2] = {nullptr, nullptr};
  kel_section *stab[2];
  for (int i = 0; i < 2; ++i) {
    kel *obj = ctx.open(i == 0 ? "stopen1.o" : "stopen2.o");
    stab[i] = kel_get_section_by_name(obj, ".stab");
    kel_size_type next = 0;
    ASSERT_TRUE(_kel_link_section_stabs(obj, &sinfo, stab[i],
                                        kel_get_section_by_name(obj, ".stabstr"),
                                        &secinfo[i], &next));
  }
  // In the second copy, the include's entries up to the next unit go, the
  // next unit's source entry stays.
  EXPECT_EQ(_kel_stab_section_offset(stab[1], secinfo[1], 24),
            static_cast<kel_vma>(-1));
  EXPECT_NE(_kel_stab_section_offset(stab[1], secinfo[1], 48),
            static_cast<kel_vma>(-1));
  EXPECT_EQ(stab[1]->size, 2u * 12);
  EXPECT_STREQ(kel_get_stab_name(0xc2), "EXCL");
  EXPECT_EQ(kel_get_stab_name(0x99), nullptr);
  sinfo.stabstr->output_section = kel_abs_section_ptr;
  EXPECT_TRUE(_kel_write_stab_strings(ctx.out, &sinfo));
}

}  // namespace

namespace {

// Entries of a discarded function (its function entry, what follows and
// its end entry) and a static symbol whose section went are removed.
TEST(StabsLink, DiscardedFunctionsAndStatics) {
  as("stdisc",
     ".section .stab,\"\",@progbits\n"
     ".long 1\n.byte 0,0\n.short 0\n.long .Lend-.Lstart\n"  // 0 header
     ".long 1\n.byte 0x24,0\n.short 0\n.long 0\n"          // 12 FUN kept
     ".long 0\n.byte 0x24,0\n.short 0\n.long 0\n"          // 24 end
     ".long 1\n.byte 0x24,0\n.short 0\n.long 0\n"          // 36 FUN gone
     ".long 1\n.byte 0x44,0\n.short 0\n.long 0\n"          // 48 SLINE gone
     ".long 0\n.byte 0x24,0\n.short 0\n.long 0\n"          // 60 end gone
     ".long 1\n.byte 0x26,0\n.short 0\n.long 0\n"          // 72 STSYM gone
     ".long 1\n.byte 0x26,0\n.short 0\n.long 0\n"          // 84 STSYM kept
     ".section .stabstr,\"\",@progbits\n.Lstart: .asciz \"\"\n.asciz \"f\"\n.Lend:\n");
  link_context ctx;
  kel *obj = ctx.open("stdisc.o");
  kel_stab_info sinfo{};
  void *secinfo = nullptr;
  kel_section *stab = kel_get_section_by_name(obj, ".stab");
  ASSERT_TRUE(_kel_link_section_stabs(obj, &sinfo, stab,
                                      kel_get_section_by_name(obj, ".stabstr"),
                                      &secinfo, nullptr));
  auto deleted = [](kel_vma offset, void *) {
    return offset == 36 + 8 || offset == 72 + 8;
  };
  EXPECT_TRUE(_kel_discard_section_stabs(obj, stab, secinfo, deleted, nullptr));
  EXPECT_EQ(stab->size, 4u * 12);
  for (kel_vma gone : {36, 48, 60, 72})
    EXPECT_EQ(_kel_stab_section_offset(stab, secinfo, gone),
              static_cast<kel_vma>(-1))
        << gone;
  EXPECT_EQ(_kel_stab_section_offset(stab, secinfo, 84), 84u - 48);
  EXPECT_EQ(_kel_stab_section_offset(stab, secinfo, 24), 24u);
  // A second pass removes nothing more.
  EXPECT_FALSE(_kel_discard_section_stabs(obj, stab, secinfo, deleted, nullptr));
  sinfo.stabstr->output_section = kel_abs_section_ptr;
  EXPECT_TRUE(_kel_write_stab_strings(ctx.out, &sinfo));
}

}  // namespace
