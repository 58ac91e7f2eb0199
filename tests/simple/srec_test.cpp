// S-records and symbol S-records: reading, symbols, the writer's record
// types and the Chunk and S3Forced settings (malformed records:
// malformed_test.cpp).
#include "support.h"

using namespace simple_test;

namespace {

// Resets the exported settings after a test changes them.
struct settings_guard {
  // Chunk and S3Forced are globals shared by the tests. Restoring them in a destructor also covers
  // a failed ASSERT, which returns from the test early; otherwise later tests would write with the
  // changed record length or type.
  ~settings_guard() {
    Chunk = 16;
    S3Forced = 0;
  }
};

TEST(SrecRead, RunsOfRecordsAndTheStartAddress) {
  // The two S1 records adjoin (4 bytes at 0x1000, 2 at 0x1004) and form one section of 6 bytes.
  // The S2 record has a 3-byte address elsewhere and starts a second. S7 gives the start address
  // and ends the scan, so the malformed last line does no harm.
  const std::string text =
      "S0050000686929\r\n"
      "S107100001020304DE\r\n"
      "S10510040506DB\r\n"
      "S205123456AAB4\r\n"
      "S70512345678E6\r\n"
      "S1ignored after the end\r\n";
  object obj = open_text(text, nullptr);
  ASSERT_NE(obj, nullptr) << kel_errmsg(kel_get_error());
  EXPECT_EQ(obj->target, &srec_vec);
  auto secs = sections(obj.get());
  ASSERT_EQ(secs.size(), 2u);
  EXPECT_STREQ(secs[0]->name, ".sec1");
  EXPECT_EQ(secs[0]->vma, 0x1000u);
  EXPECT_EQ(contents(obj.get(), secs[0]), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(secs[1]->vma, 0x123456u);
  EXPECT_EQ(contents(obj.get(), secs[1]), std::vector<uint8_t>{0xaa});
  EXPECT_EQ(obj->start_address, 0x12345678u);
  EXPECT_EQ(obj->flags & KEL_FLAG_SYMBOLS, 0u);
  // A range beyond the section.
  uint8_t b[8];
  // The section has 6 bytes, and offset 4 plus count 4 would end at 8.
  EXPECT_FALSE(obj->target->get_section_contents(obj.get(), secs[0], b, 4, 4));
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
}

TEST(SrecRead, EndRecordS9) {
  // An end record alone is enough for a valid file with no sections.
  object obj = open_text("S9030000FC\r\n", "srec");
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->start_address, 0u);
  EXPECT_EQ(obj->section_count, 0u);
}

TEST(SrecRead, SymbolLinesBecomeAbsoluteGlobals) {
  // Symbols stand between the two $$ lines, several to a line if wanted, with hex values after the
  // $. The opening $$ is what sets this text apart from plain S-records when no target is named.
  const std::string text =
      "$$ prog\r\n"
      "  alpha $1000  beta $0\r\n"
      "  gamma $ABCD\r\n"
      "$$ \r\n"
      "S107100001020304DE\r\n"
      "S9030000FC\r\n";
  object obj = open_text(text, nullptr);
  ASSERT_NE(obj, nullptr) << kel_errmsg(kel_get_error());
  EXPECT_EQ(obj->target, &symbolsrec_vec);
  EXPECT_NE(obj->flags & KEL_FLAG_SYMBOLS, 0u);
  const long bytes = obj->target->get_symtab_upper_bound(obj.get());
  // Room for three symbols and the null pointer that ends the table.
  ASSERT_EQ(bytes, 4 * static_cast<long>(sizeof(kel_symbol *)));
  std::vector<kel_symbol *> syms(4);
  ASSERT_EQ(obj->target->canonicalize_symtab(obj.get(), syms.data()), 3);
  const char *names[] = {"alpha", "beta", "gamma"};
  const kel_vma values[] = {0x1000, 0, 0xabcd};
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(syms[i]->name, names[i]);
    EXPECT_EQ(syms[i]->value, values[i]);
    EXPECT_EQ(syms[i]->flags, KEL_SYM_GLOBAL);
    EXPECT_EQ(syms[i]->section, kel_abs_section_ptr);
  }
  EXPECT_EQ(syms[3], nullptr);
  // The symbol block adds no sections; the one found comes from the S1 record.
  ASSERT_EQ(sections(obj.get()).size(), 1u);
}

TEST(SrecRead, SkippedRecordTypesKeepTheRun) {
  // An S5 count record ends the run; S4 and S6 are skipped.
  object obj = open_text(
      "S107100001020304DE\r\nS5030001FB\r\nS10510040506DB\r\n", "srec");
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(sections(obj.get()).size(), 2u);
  // The same adjoining data as above, but with S6 in place of S5: the run continues, giving one
  // section of 4 + 2 bytes.
  object b = open_text("S107100001020304DE\r\nS6030000FC\r\nS10510040506DB\r\n", "srec");
  ASSERT_NE(b, nullptr);
  auto secs = sections(b.get());
  ASSERT_EQ(secs.size(), 1u);
  EXPECT_EQ(secs[0]->size, 6u);
}

// ---- Writing ----

TEST(SrecWrite, DefaultRecords) {
  // 40 bytes become records of 16, 16 and 8, between a header and an end record. The count byte
  // covers address, data and checksum: 2 + 16 + 1 = 0x13 for the full records and 2 + 8 + 1 = 0x0B
  // for the last.
  ASSERT_TRUE(write_object("out.s19", "srec", {{".data", 0x8000, iota_bytes(40)}}));
  auto lines = lines_of(read_file("out.s19"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].substr(0, 2), "S0");
  EXPECT_EQ(lines[1], "S1138000000102030405060708090A0B0C0D0E0FF4");
  EXPECT_EQ(lines[2].substr(0, 8), "S1138010");
  EXPECT_EQ(lines[3].substr(0, 8), "S10B8020");
  EXPECT_EQ(lines[4], "S9030000FC");
}

TEST(SrecWrite, HeaderHoldsTheFirst40CharactersOfTheName) {
  // A 50-character file name ensures that the path exceeds the 40-character limit.
  const std::string name(50, 'n');
  ASSERT_TRUE(write_object(name, "srec", {}));
  auto lines = lines_of(read_file(name));
  ASSERT_EQ(lines.size(), 2u);
  // The name is the full path: its first 40 characters.
  const std::string full = path(name);
  std::string hex;
  for (size_t i = 0; i < 40; ++i) {
    char b[3];
    // The cast keeps a byte above 0x7f from being sign-extended, which would print as more than
    // two digits.
    std::snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(full[i]));
    hex += b;
  }
  // The count 0x2B is 43: 2 address bytes, 40 characters and the checksum. The name starts at
  // column 8, after the type, count and address digits, and takes 80 digits.
  EXPECT_EQ(lines[0].substr(0, 4), "S02B");
  EXPECT_EQ(lines[0].substr(8, 80), hex);
}

TEST(SrecWrite, RecordTypeWidensWithTheLastAddress) {
  struct type_case {
    kel_vma lma;
    size_t size;
    const char *data_prefix;
    const char *end;
  } cases[] = {
      {0xfff0, 16, "S113FFF0", "S9030000FC"},
      {0xfff1, 16, "S21400FFF1", "S804000000FB"},
      {0xfffff1, 16, "S3150", "S70500000000FA"},
  };
  for (const type_case &c : cases) {
    ASSERT_TRUE(write_object("wide.srec", "srec", {{".d", c.lma, iota_bytes(c.size)}}));
    auto lines = lines_of(read_file("wide.srec"));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1].substr(0, std::strlen(c.data_prefix)), c.data_prefix);
    EXPECT_EQ(lines.back(), c.end);
  }
}

TEST(SrecWrite, ChunkAndS3ForcedSettings) {
  settings_guard guard;
  S3Forced = 1;
  Chunk = 300;
  ASSERT_TRUE(write_object("s3.srec", "srec", {{".d", 0x10, iota_bytes(600)}}));
  // The writer stores the limited value back in the global. 600 bytes then take records of 250,
  // 250 and 100, which with the header and end record makes 5 lines.
  EXPECT_EQ(Chunk, 250u);
  auto lines = lines_of(read_file("s3.srec"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1].substr(0, 4), "S3FF");  // 250 + 4 + 1 = 255
  object obj = open_object("s3.srec", "srec");
  ASSERT_NE(obj, nullptr);
  auto secs = sections(obj.get());
  ASSERT_EQ(secs.size(), 1u);
  EXPECT_EQ(contents(obj.get(), secs[0]), iota_bytes(600));

  S3Forced = 0;
  // Chunk must be raised again because the previous write lowered it to 250. With 2-byte addresses
  // the limit is 255 - 2 - 1 = 252.
  Chunk = 300;
  ASSERT_TRUE(write_object("s1.srec", "srec", {{".d", 0x10, iota_bytes(10)}}));
  EXPECT_EQ(Chunk, 252u);
  // Zero is raised to 1, so the 3 bytes take three data records, plus the header and end record.
  Chunk = 0;
  ASSERT_TRUE(write_object("s1.srec", "srec", {{".d", 0x10, iota_bytes(3)}}));
  EXPECT_EQ(Chunk, 1u);
  EXPECT_EQ(lines_of(read_file("s1.srec")).size(), 5u);
}

TEST(SymbolsrecWrite, SymbolBlockRoundTrip) {
  // The file is built by direct calls here because the test has to attach its own symbol table
  // before closing.
  kel *obj = kel_openw(path("sym.srec").c_str(), "symbolsrec");
  ASSERT_NE(obj, nullptr);
  ASSERT_TRUE(kel_set_format(obj, kel_format_object));
  kel_section *sec = kel_make_section_with_flags(
      obj, ".text", KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS | KEL_SEC_CODE);
  ASSERT_NE(sec, nullptr);
  ASSERT_TRUE(kel_set_section_size(obj, sec, 4));
  sec->vma = sec->lma = 0x1000;
  kel_symbol *syms[4];
  const char *names[] = {"start", "zero", ".Llocal"};
  // Values are relative to the section: start is written as 0x1000 + 0x10 = 0x1010, while zero is
  // absolute and stays 0. The third symbol is local and must not appear in the output.
  const kel_vma values[] = {0x10, 0, 2};
  for (int i = 0; i < 3; ++i) {
    syms[i] = obj->target->make_empty_symbol(obj);
    ASSERT_NE(syms[i], nullptr);
    syms[i]->name = names[i];
    syms[i]->value = values[i];
    syms[i]->section = i == 1 ? kel_abs_section_ptr : sec;
    syms[i]->flags = i == 2 ? KEL_SYM_LOCAL : KEL_SYM_GLOBAL;
  }
  syms[3] = nullptr;
  ASSERT_TRUE(kel_set_symtab(obj, syms, 3));
  const uint8_t data[4] = {1, 2, 3, 4};
  ASSERT_TRUE(kel_set_section_contents(obj, sec, data, 0, 4));
  // The close completes the output, so the file is read only after it.
  ASSERT_TRUE(kel_close(obj));

  const std::string text = read_file("sym.srec");
  auto lines = lines_of(text);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "$$ " + path("sym.srec"));
  EXPECT_EQ(lines[1], "  start $1010");
  EXPECT_EQ(lines[2], "  zero $0");
  // The block closes right after the two global symbols, which shows that .Llocal was left out.
  EXPECT_EQ(lines[3], "$$ ");

  object back = open_object("sym.srec", nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->target, &symbolsrec_vec);
  // Two symbols and the closing null pointer.
  std::vector<kel_symbol *> got(3);
  ASSERT_EQ(back->target->canonicalize_symtab(back.get(), got.data()), 2);
  EXPECT_STREQ(got[0]->name, "start");
  // The section offset is not recovered: the symbol comes back with its full address.
  EXPECT_EQ(got[0]->value, 0x1010u);
}

}  // namespace

namespace {

// Captures what print_symbol writes to a stream. The buffer and length of open_memstream are
// dependable only after a flush or close, so the stream is closed before they are read. The buffer
// belongs to the caller and is freed once copied.
std::string printed(kel *obj, kel_symbol *sym, kel_print_symbol_type how) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  obj->target->print_symbol(obj, f, sym, how);
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

TEST(SrecSymbols, PrintedByNameOrInFull) {
  object obj = open_text("$$ p\r\n  alpha $1000\r\n$$ \r\nS9030000FC\r\n", nullptr);
  ASSERT_NE(obj, nullptr);
  kel_symbol *syms[2];
  ASSERT_EQ(obj->target->canonicalize_symtab(obj.get(), syms), 1);
  EXPECT_EQ(printed(obj.get(), syms[0], kel_print_symbol_name), "alpha");
  const std::string all = printed(obj.get(), syms[0], kel_print_symbol_all);
  EXPECT_NE(all.find("1000"), std::string::npos) << all;
  // The 12 characters are the length of " *ABS* alpha". Checking the tail and searching for 1000
  // separately leaves the address width and the flag columns open.
  EXPECT_EQ(all.substr(all.size() - 12), " *ABS* alpha") << all;
  kel_symbol_info_record info;
  obj->target->get_symbol_info(obj.get(), syms[0], &info);
  EXPECT_EQ(info.class_letter, 'A');
  EXPECT_EQ(info.value, 0x1000u);
}

// The hex-text formats cannot hold archives: archive output goes through
// the archive writer and fails at its name table.
TEST(HexTextArchives, ArchiveOutputFailsAtTheNameTable) {
  for (const char *target : {"ihex", "srec", "symbolsrec", "tekhex"}) {
    // The member is written in the same format as the archive target, so each round starts from a
    // valid object.
    ASSERT_TRUE(write_object("member.o", target, {{".d", 0x10, iota_bytes(4)}}));
    kel *member = kel_openr(path("member.o").c_str(), target);
    ASSERT_NE(member, nullptr);
    ASSERT_TRUE(kel_check_format(member, kel_format_object)) << target;
    kel *ar = kel_openw(path("lib.a").c_str(), target);
    ASSERT_NE(ar, nullptr);
    ASSERT_TRUE(kel_set_format(ar, kel_format_archive)) << target;
    ASSERT_TRUE(kel_set_archive_head(ar, member));
    // Setting the format and the head both succeed; the failure appears only at the close, when
    // the archive is written.
    EXPECT_FALSE(kel_close(ar)) << target;
    EXPECT_EQ(kel_get_error(), kel_error_invalid_operation) << target;
    // A failed close leaves the archive object alive, so it still has to be released. The member
    // is a separate object and is closed on its own afterwards.
    kel_close_all_done(ar);
    kel_close(member);
  }
}

}  // namespace
