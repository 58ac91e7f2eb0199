// Raw binary (read only when named; symbols; image layout by load
// address) and the Verilog memory dump writer.
#include "support.h"

using namespace simple_test;

namespace {

// Builds the symbol name expected for a file: every character outside ASCII letters and digits
// becomes an underscore, path separators included. "x-y.img" with suffix "start" gives
// "_binary_x_y_img_start".
std::string mangled(const std::string &file, const char *suffix) {
  std::string s = "_binary_" + file + "_" + suffix;
  for (char &c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
      c = '_';
  return s;
}

TEST(BinaryRead, OneDataSectionAndThreeSymbolsWhenNamed) {
  // The literal is split after \x7f because E is a hex digit and would otherwise be taken into the
  // escape.
  const std::string bytes = "\x7f" "ELF but not really, just raw bytes";
  ASSERT_TRUE(write_file("x-y.img", bytes));
  object obj = open_object("x-y.img", "binary");
  ASSERT_NE(obj, nullptr);
  auto secs = sections(obj.get());
  ASSERT_EQ(secs.size(), 1u);
  EXPECT_STREQ(secs[0]->name, ".data");
  EXPECT_EQ(secs[0]->flags, 0x123u);
  EXPECT_EQ(secs[0]->size, bytes.size());
  auto got = contents(obj.get(), secs[0]);
  EXPECT_EQ(std::string(got.begin(), got.end()), bytes);

  // Three symbols and a closing null pointer: 4 pointers of 8 bytes each.
  ASSERT_EQ(obj->target->get_symtab_upper_bound(obj.get()), 32);
  kel_symbol *syms[4];
  ASSERT_EQ(obj->target->canonicalize_symtab(obj.get(), syms), 3);
  // The symbol names derive from the full path, not from the bare file name.
  const std::string file = path("x-y.img");
  EXPECT_EQ(syms[0]->name, mangled(file, "start"));
  EXPECT_EQ(syms[0]->value, 0u);
  EXPECT_EQ(syms[0]->section, secs[0]);
  EXPECT_EQ(syms[1]->name, mangled(file, "end"));
  EXPECT_EQ(syms[1]->value, bytes.size());
  EXPECT_EQ(syms[2]->name, mangled(file, "size"));
  // The size symbol holds a length, not a place in the data, so it is absolute and its class
  // letter below is 'A'.
  EXPECT_EQ(syms[2]->section, kel_abs_section_ptr);
  EXPECT_EQ(syms[2]->value, bytes.size());
  EXPECT_EQ(syms[3], nullptr);
  kel_symbol_info_record info;
  obj->target->get_symbol_info(obj.get(), syms[2], &info);
  EXPECT_EQ(info.class_letter, 'A');
}

TEST(BinaryRead, NeverChosenByTheScan) {
  ASSERT_TRUE(write_file("raw.bin", "just some bytes that are no format"));
  object obj = open_object("raw.bin", nullptr);
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_file_not_recognized);
}

TEST(BinaryWrite, SectionsPlacedByLoadAddress) {
  captured_reports reports;
  // The base of the image is 0x8000, the address of .a. The offset of .noload is therefore 0x7000
  // - 0x8000 = -0x1000.
  const std::vector<out_section> secs = {
      {".a", 0x8000, iota_bytes(16, 1)},
      {".b", 0x9000, iota_bytes(16, 0x41)},
      {".empty", 0x100, {}},
      {".noload", 0x7000, iota_bytes(4, 0x77), KEL_SEC_ALLOC | KEL_SEC_HAS_CONTENTS},
      {".comment", 0, iota_bytes(4, 0x99), KEL_SEC_HAS_CONTENTS},
  };
  // The section without KEL_SEC_LOAD lies below the base: its offset is
  // negative and only warned about; its write then fails in the seek.
  EXPECT_FALSE(write_object("image.bin", "binary", secs));
  EXPECT_TRUE(reports.saw(
      "Warning: Writing section `%s' to huge (ie negative) file offset 0x%lx."));

  // Without .noload the write succeeds. Neither .empty, which has no bytes, nor .comment, which is
  // not allocated, moves the base, although both have lower addresses than .a.
  ASSERT_TRUE(write_object("image.bin", "binary",
                           {secs[0], secs[1], secs[2], secs[4]}));
  const std::string img = read_file("image.bin");
  // From 0x8000 to the end of .b at 0x9010.
  ASSERT_EQ(img.size(), 0x1010u);
  std::vector<uint8_t> first(img.begin(), img.begin() + 16);
  std::vector<uint8_t> second(img.begin() + 0x1000, img.end());
  EXPECT_EQ(first, secs[0].bytes);
  EXPECT_EQ(second, secs[1].bytes);
}

// ---- Verilog ----

TEST(VerilogWrite, AddressLinesAndByteLines) {
  ASSERT_TRUE(write_object("v.mem", "verilog", {{".d", 0x1000, {1, 2, 3}}}));
  EXPECT_EQ(read_file("v.mem"), "@00001000\r\n01 02 03 \r\n");
  // Only the low 32 bits of the address are printed, so 0x100000010 appears as 00000010. The 20
  // bytes split into lines of 16 and 4, each keeping a space before its line end.
  ASSERT_TRUE(write_object("v.mem", "verilog", {{".d", 0x100000010ull, iota_bytes(20)}}));
  EXPECT_EQ(read_file("v.mem"),
            "@00000010\r\n00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \r\n"
            "10 11 12 13 \r\n");
}

TEST(VerilogWrite, ChunksInAddressOrderAndUnloadedSectionsLeftOut) {
  // .hi and .same share an address: they keep the order in which they were given, and each gets
  // its own address line. .bss lacks KEL_SEC_LOAD and is dropped.
  ASSERT_TRUE(write_object("v2.mem", "verilog",
                           {{".hi", 0x2000, {0xaa}},
                            {".lo", 0x1000, {0xbb}},
                            {".same", 0x2000, {0xcc}},
                            {".bss", 0x3000, {0xdd}, KEL_SEC_ALLOC | KEL_SEC_HAS_CONTENTS}}));
  EXPECT_EQ(read_file("v2.mem"),
            "@00001000\r\nBB \r\n@00002000\r\nAA \r\n@00002000\r\nCC \r\n");
}

TEST(VerilogRead, RecognisesNothing) {
  // The text is just what the writer produces, yet it is refused even when the target is named.
  ASSERT_TRUE(write_file("v3.mem", "@00001000\r\n01 02 03 \r\n"));
  object obj = open_object("v3.mem", "verilog");
  EXPECT_EQ(obj, nullptr);
}

}  // namespace
