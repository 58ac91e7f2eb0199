// Intel hex: reading runs of records into sections, the start address and
// the writer's record layout (malformed records: malformed_test.cpp).
#include "support.h"

using namespace simple_test;

namespace {

TEST(IhexRead, ContiguousRecordsMakeOneSectionAndAddressRecordsEndIt) {
  // 16 bytes at 0, 16 at 0x10, then an extended linear address record and
  // 16 bytes at 0x10020; no end record.
  std::string text;
  // The last byte makes the sum of all record bytes zero modulo 256: 0x10 plus data summing to
  // 0x78 gives 0x88, and 0x88 + 0x78 = 0x100.
  text += ":10000000000102030405060708090A0B0C0D0E0F78\r\n";
  text += ":10001000101112131415161718191A1B1C1D1E1F68\r\n";
  // Sets the upper 16 address bits to 1, so offset 0x0020 in the next record means 0x10020.
  text += ":020000040001F9\r\n";
  // This line ends in a bare line feed, unlike the others: both endings are accepted.
  text += ":10002000202122232425262728292A2B2C2D2E2F58\n";
  object obj = open_text(text, "ihex");
  ASSERT_NE(obj, nullptr) << kel_errmsg(kel_get_error());
  auto secs = sections(obj.get());
  ASSERT_EQ(secs.size(), 2u);
  EXPECT_STREQ(secs[0]->name, ".sec1");
  EXPECT_EQ(secs[0]->vma, 0u);
  EXPECT_EQ(secs[0]->size, 32u);
  EXPECT_EQ(secs[0]->flags, 0x103u);
  EXPECT_EQ(contents(obj.get(), secs[0]), iota_bytes(32));
  EXPECT_STREQ(secs[1]->name, ".sec2");
  EXPECT_EQ(secs[1]->vma, 0x10020u);
  EXPECT_EQ(contents(obj.get(), secs[1]), iota_bytes(16, 0x20));
  // A part of a section.
  uint8_t part[4];
  // The range 14 to 17 spans the join between the first two records, so it shows that their data
  // was merged without a gap.
  ASSERT_TRUE(kel_get_section_contents(obj.get(), secs[0], part, 14, 4));
  EXPECT_EQ(part[0], 14);
  EXPECT_EQ(part[3], 17);
}

TEST(IhexRead, RecognisedWithoutATargetName) {
  object obj = open_text(":0400100001020304E2\r\n:00000001FF\r\n", nullptr);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->target, &ihex_vec);
}

struct start_case {
  const char *text;
  kel_vma start;
};

TEST(IhexRead, StartAddress) {
  // In the first case the start comes from the address field of the end record. In the second it
  // is 0x1000 * 16 + 0x34 = 0x10034, and the 0x1234 in the end record that follows does not
  // replace it. The last case has no end record at all.
  const start_case cases[] = {
      {":00123401B9\r\n", 0x1234},
      // A start segment record (CS 0x1000, IP 0x0034) before the end record.
      {":0400000310000034B5\r\n:00123401B9\r\n", 0x10034},
      // A start linear address of 4 bytes.
      {":04000005000100AB4B\r\n:00000001FF\r\n", 0x100ab},
      // Of 2 bytes: the value shifted by 16.
      {":020000050002F7\r\n", 0x20000},
  };
  for (const start_case &c : cases) {
    object obj = open_text(c.text, "ihex");
    ASSERT_NE(obj, nullptr) << c.text;
    EXPECT_EQ(obj->start_address, c.start) << c.text;
  }
}

TEST(IhexRead, EndRecordStopsTheScan) {
  // The trailing text would be a bad character anywhere before the end record. Here it is not
  // looked at, and the file is accepted with no sections.
  object obj = open_text(":00000001FF\r\ngarbage after the end\r\n", "ihex");
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->section_count, 0u);
}

TEST(IhexRead, ShortOrForeignFilesAreNotIhex) {
  captured_reports reports;
  // In turn: no text, a header cut short, a wrong first character, and a full-length header whose
  // last digit is not hex.
  for (const char *text : {"", ":0000", "S00000", ":0000000G"}) {
    object obj = open_text(text, "ihex");
    EXPECT_EQ(obj, nullptr) << text;
  }
}

// ---- Writing ----

TEST(IhexWrite, EmptyOutputIsTheEndRecord) {
  ASSERT_TRUE(write_object("empty.hex", "ihex", {}));
  EXPECT_EQ(read_file("empty.hex"), ":00000001FF\r\n");
}

// The test compares the whole output with lines, so each case must list every record, the end
// record included.
struct layout_case {
  const char *name;
  kel_vma lma;
  size_t size;
  std::vector<std::string> lines;  // leading lines expected
};

TEST(IhexWrite, AddressRecords) {
  // In the first case 0xfff8 leaves 8 bytes before 0x10000, so the first record is cut to 8. A
  // segment record of 0x1000 (base 0x10000) follows, and offsets restart at 0 for the other 32
  // bytes. Segments serve addresses below 1 MiB: 0x12345 becomes segment 0x1000, offset 0x2345. At
  // 0x100000 the writer turns to a linear record holding the upper 16 bits, 0x0010.
  const layout_case cases[] = {
      {"crossing 64 KiB", 0xfff8, 40,
       {":08FFF8000001020304050607E5", ":020000021000EC",
        ":1000000008090A0B0C0D0E0F1011121314151617F8",
        ":1000100018191A1B1C1D1E1F2021222324252627E8", ":00000001FF"}},
      {"linear", 0x100000, 16,
       {":020000040010EA", ":10000000000102030405060708090A0B0C0D0E0F78",
        ":00000001FF"}},
      {"segment", 0x12345, 1, {":020000021000EC", ":012345000097", ":00000001FF"}},
  };
  for (const layout_case &c : cases) {
    ASSERT_TRUE(write_object("layout.hex", "ihex", {{".data", c.lma, iota_bytes(c.size)}}))
        << c.name;
    EXPECT_EQ(lines_of(read_file("layout.hex")), c.lines) << c.name;
  }
}

TEST(IhexWrite, StartAddressRecords) {
  // Below 1 MiB the start is written as a segment and offset, 0x1000 and 0x2345. The larger start
  // below needs the 4-byte linear form. In both outputs the address field of the end record stays
  // 0.
  ASSERT_TRUE(write_object("start.hex", "ihex", {}, 0x12345));
  EXPECT_EQ(read_file("start.hex"), ":040000031000234581\r\n:00000001FF\r\n");
  ASSERT_TRUE(write_object("start.hex", "ihex", {}, 0x401000));
  EXPECT_EQ(read_file("start.hex"), ":0400000500401000A7\r\n:00000001FF\r\n");
  object obj = open_object("start.hex", "ihex");
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->start_address, 0x401000u);
}

// 0x100000000 is the first address that does not fit in 32 bits.
TEST(IhexWrite, AddressBeyond32BitsIsRefused) {
  captured_reports reports;
  EXPECT_FALSE(write_object("far.hex", "ihex", {{".data", 0x100000000ull, iota_bytes(4)}}));
  EXPECT_EQ(kel_get_error(), kel_error_bad_value);
  EXPECT_TRUE(reports.saw("%s: address 0x%s out of range for Intel Hex file"));
}

TEST(IhexWrite, NonLoadedSectionsAreLeftOut) {
  ASSERT_TRUE(write_object("noload.hex", "ihex",
                           {{".bss", 0x100, iota_bytes(8), KEL_SEC_ALLOC | KEL_SEC_HAS_CONTENTS}}));
  // The same output as for no sections at all: no address record is left behind for the skipped
  // one.
  EXPECT_EQ(read_file("noload.hex"), ":00000001FF\r\n");
}

// Sections come back in address order; the one crossing a 16 MiB boundary
// comes back as two, since the extended address record written between
// its halves ends a run of data records.
TEST(IhexRoundTrip, SectionsComeBackInAddressOrder) {
  // The sections are given out of address order on purpose. .c starts 16 bytes below 0x1000000, so
  // it divides into 16 and 48 bytes.
  const std::vector<out_section> secs = {
      {".b", 0x20000, iota_bytes(100, 7)},
      {".a", 0x1000, iota_bytes(33, 1)},
      {".c", 0xfffff0, iota_bytes(64, 9)},
  };
  ASSERT_TRUE(write_object("round.hex", "ihex", secs, 0x1000));
  object obj = open_object("round.hex", nullptr);
  ASSERT_NE(obj, nullptr);
  auto got = sections(obj.get());
  ASSERT_EQ(got.size(), 4u);
  const out_section *order[] = {&secs[1], &secs[0], &secs[2]};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i]->vma, order[i]->lma);
    // The third section holds just the first part of .c, so its bytes are compared after the two
    // parts are joined below.
    if (i < 2) EXPECT_EQ(contents(obj.get(), got[i]), order[i]->bytes);
  }
  auto split = contents(obj.get(), got[2]);
  EXPECT_EQ(split.size(), 16u);
  auto rest = contents(obj.get(), got[3]);
  EXPECT_EQ(got[3]->vma, 0x1000000u);
  split.insert(split.end(), rest.begin(), rest.end());
  EXPECT_EQ(split, secs[2].bytes);
  EXPECT_EQ(obj->start_address, 0x1000u);
}

}  // namespace
