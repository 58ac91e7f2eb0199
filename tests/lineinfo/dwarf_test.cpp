// The DWARF 2-4 line reader over hand-made debugging sections in a small
// in-memory ELF file: unit headers, line programs, symbol lookups, the
// placement of relocatable objects, and damaged input.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "kel.h"
#include "kel/lineinfo.h"
#include "tests/lineinfo/dwarf-builder.h"
#include "tests/lineinfo/memory-object.h"
#include "tests/lineinfo/mini-elf.h"

namespace {

using dwarf_builder::bytes;

using memory_object::messages;
using memory_object::record_message;

class LineReader : public ::testing::Test {
 protected:
  void SetUp() override {
    messages.clear();
    saved_ = kel_set_error_handler(record_message);
  }
  void TearDown() override {
    close();
    kel_set_error_handler(saved_);
  }

  // Opens a file with the given sections; false when it is not an object.
  bool open(const bytes &info, const bytes &abbrev, const bytes &line,
            bool relocatable = false, bool with_status = true) {
    close();
    file_ = mini_elf::build({{".debug_info", info},
                             {".debug_abbrev", abbrev},
                             {".debug_line", line}},
                            relocatable);
    in_ = {file_.data(), file_.size()};
    obj_ = memory_object::open(&in_, with_status);
    if (obj_ == nullptr) return false;
    syms_ = memory_object::symbols(obj_);
    text_ = kel_get_section_by_name(obj_, ".text");
    return text_ != nullptr;
  }

  void close() {
    std::free(syms_);
    syms_ = nullptr;
    if (obj_ != nullptr) kel_close(obj_);
    obj_ = nullptr;
  }

  std::string at(kel_vma offset) {
    return memory_object::describe(obj_, syms_, text_, offset);
  }

  kel_error_handler_type saved_ = nullptr;
  std::vector<uint8_t> file_;
  memory_object::input in_{};
  kel *obj_ = nullptr;
  kel_symbol **syms_ = nullptr;
  kel_section *text_ = nullptr;
};

bytes standard_unit(unsigned version = 4) {
  dwarf_builder::unit_options o;
  o.version = version;
  return dwarf_builder::unit(o);
}

bytes standard_lines(unsigned version = 4) {
  dwarf_builder::line_options o;
  o.version = version;
  return dwarf_builder::line_program(o);
}

TEST_F(LineReader, RowsOfSpecialAndConstAddPcOpcodesInEachVersion) {
  for (unsigned version : {2u, 3u, 4u}) {
    SCOPED_TRACE(version);
    ASSERT_TRUE(open(standard_unit(version), dwarf_builder::abbrevs(),
                     standard_lines(version)));
    EXPECT_EQ(at(0x0), "f\n/src/dir/file.c:10\n");
    EXPECT_EQ(at(0x3), "f\n/src/dir/file.c:10\n");
    // Special opcode 0x4b: address +4, line +1.
    EXPECT_EQ(at(0x4), "f\n/src/dir/file.c:11\n");
    // DW_LNS_const_add_pc advances by 17.
    EXPECT_EQ(at(0x14), "f\n/src/dir/file.c:11\n");
    EXPECT_EQ(at(0x15), "f\n/src/dir/file.c:12\n");
    EXPECT_EQ(at(0x3f), "f\n/src/dir/file.c:12\n");
    // The end row of the sequence covers nothing; the function then comes
    // from the symbol table (the nearest function symbol below).
    EXPECT_EQ(at(0x40), "f\n??:0\n");
  }
}

TEST_F(LineReader, SymbolLineLookupGivesTheDeclarationAlsoThroughNameTables) {
  ASSERT_TRUE(open(standard_unit(), dwarf_builder::abbrevs(), standard_lines()));
  ASSERT_NE(syms_, nullptr);
  kel_symbol *f = nullptr;
  for (kel_symbol **s = syms_; *s != nullptr; ++s)
    if (std::string((*s)->name) == "f") f = *s;
  ASSERT_NE(f, nullptr);
  // The first hundred calls walk the units; later ones use name tables.
  for (int i = 0; i < 130; ++i) {
    const char *file = nullptr;
    unsigned line = 0;
    ASSERT_TRUE(obj_->target->find_line(obj_, syms_, f, &file, &line)) << i;
    ASSERT_STREQ(file, "/src/dir/file.c");
    ASSERT_EQ(line, 3u);
  }
}

TEST_F(LineReader, RelocatableObjectsArePlacedAndRestored) {
  dwarf_builder::unit_options u;
  u.base = 0;
  dwarf_builder::line_options l;
  l.base = 0;
  ASSERT_TRUE(open(dwarf_builder::unit(u), dwarf_builder::abbrevs(),
                   dwarf_builder::line_program(l), true));
  EXPECT_EQ(at(0x4), "f\n/src/dir/file.c:11\n");
  EXPECT_EQ(text_->vma, 0u);
  EXPECT_EQ(at(0x15), "f\n/src/dir/file.c:12\n");
}

// The unit's own range covers only the first 0x10 bytes of f; its line
// program covers all of them.  Every address the line program covers is
// found, also when it is the first one asked.
TEST_F(LineReader, UnitRangesAreWidenedByTheLineProgramBeforeTheFirstAnswer) {
  dwarf_builder::unit_options u;
  u.unit_size = 0x10;
  for (kel_vma first : {0x20, 0x4}) {
    SCOPED_TRACE(first);
    ASSERT_TRUE(open(dwarf_builder::unit(u), dwarf_builder::abbrevs(),
                     standard_lines()));
    EXPECT_EQ(at(first), first == 0x20 ? "f\n/src/dir/file.c:12\n"
                                       : "f\n/src/dir/file.c:11\n");
    EXPECT_EQ(at(0x20), "f\n/src/dir/file.c:12\n");
    EXPECT_EQ(at(0x3f), "f\n/src/dir/file.c:12\n");
  }
}

TEST_F(LineReader, PaddingIsSkippedAndABadUnitIsPassedOverWhole) {
  // Four bytes of zero length, four bytes of padding, then a unit.
  bytes info(8, 0);
  const bytes good = standard_unit();
  info.insert(info.end(), good.begin(), good.end());
  ASSERT_TRUE(open(info, dwarf_builder::abbrevs(), standard_lines()));
  EXPECT_EQ(at(0x4), "f\n/src/dir/file.c:11\n");

  // A version 5 unit, then a good one: the bad unit is reported once and
  // passed over whole, and the very first lookup already reads the unit
  // after it, not the middle of the bad one.
  info = standard_unit(5);
  info.insert(info.end(), good.begin(), good.end());
  ASSERT_TRUE(open(info, dwarf_builder::abbrevs(), standard_lines()));
  EXPECT_EQ(at(0x4), "f\n/src/dir/file.c:11\n");
  EXPECT_NE(messages.find("found dwarf version '5', this reader only handles "
                          "version 2, 3 and 4 information."),
            std::string::npos)
      << messages;
  messages.clear();
  EXPECT_EQ(at(0x4), "f\n/src/dir/file.c:11\n");
  EXPECT_EQ(messages, "");
}

TEST_F(LineReader, UnitHeaderMessages) {
  struct row {
    unsigned version, address_size;
    const char *message;
  } rows[] = {
      {0, 8, nullptr},
      {4, 16, "found address size '16', this reader can not handle sizes "
              "greater than '8'."},
      {4, 1, "found address size '1', this reader can only handle address "
             "sizes '2', '4' and '8'."},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.address_size);
    bytes info = standard_unit();
    info[4] = static_cast<uint8_t>(r.version);
    info[5] = 0;
    info[10] = static_cast<uint8_t>(r.address_size);
    messages.clear();
    ASSERT_TRUE(open(info, dwarf_builder::abbrevs(), standard_lines()));
    EXPECT_EQ(at(0x4), "f\n??:0\n");
    if (r.message == nullptr)
      EXPECT_EQ(messages.find("Dwarf Error"), std::string::npos) << messages;
    else
      EXPECT_NE(messages.find(r.message), std::string::npos) << messages;
  }
}

TEST_F(LineReader, HostPrefixOfTheCompilationDirectoryIsDropped) {
  struct row {
    const char *comp_dir, *file;
  } rows[] = {
      {"build.:/home/src", "/home/src/dir/file.c"},
      {":/home/src", ":/home/src/dir/file.c"},
  };
  for (const row &r : rows) {
    dwarf_builder::unit_options u;
    u.comp_dir = r.comp_dir;
    ASSERT_TRUE(open(dwarf_builder::unit(u), dwarf_builder::abbrevs(),
                     standard_lines()));
    EXPECT_EQ(at(0x4), std::string("f\n") + r.file + ":11\n");
  }
}

TEST_F(LineReader, LineProgramsThatEndEarlyOrLieFail) {
  dwarf_builder::line_options l;
  // A sequence without DW_LNE_end_sequence, and a program with a line
  // range of 0: both report and find no line (the function still comes
  // from the symbol table).
  bytes unterminated = {0, 9, 2, 0, 0x10, 0, 0, 0, 0, 0, 0, 1};
  ASSERT_TRUE(open(standard_unit(), dwarf_builder::abbrevs(),
                   dwarf_builder::line_program(l, &unterminated)));
  EXPECT_EQ(at(0x4), "f\n??:0\n");
  EXPECT_NE(messages.find("mangled line number section."), std::string::npos);

  l.line_range = 0;
  ASSERT_TRUE(open(standard_unit(), dwarf_builder::abbrevs(),
                   dwarf_builder::line_program(l)));
  EXPECT_EQ(at(0x4), "f\n??:0\n");

  // A line unit longer than the section.
  bytes lines = standard_lines();
  lines[0] = 0xf0;
  lines[1] = 0xff;
  messages.clear();
  ASSERT_TRUE(open(standard_unit(), dwarf_builder::abbrevs(), lines));
  EXPECT_EQ(at(0x4), "f\n??:0\n");
  EXPECT_NE(messages.find("Line info data is bigger"), std::string::npos);
}

// Every byte of every debugging section changed in turn, and every
// section cut short at every length, read with and without a status
// operation: the lookups must stay in bounds and end (the sanitizers watch
// the reads).
TEST_F(LineReader, DamagedSectionsAreReadSafely) {
  const bytes info = standard_unit(), abbrev = dwarf_builder::abbrevs(),
              line = standard_lines();
  const bytes *parts[3] = {&info, &abbrev, &line};
  for (unsigned which = 0; which < 3; ++which) {
    for (size_t i = 0; i <= parts[which]->size(); ++i) {
      for (int variant = 0; variant < 3; ++variant) {
        bytes copy[3] = {info, abbrev, line};
        bytes &b = copy[which];
        if (variant == 2) {
          b.resize(i);
        } else {
          if (i == b.size()) continue;
          b[i] = variant == 0 ? 0xff : static_cast<uint8_t>(b[i] + 1);
        }
        for (bool relocatable : {false, true})
          for (bool with_status : {true, false}) {
            if (!open(copy[0], copy[1], copy[2], relocatable, with_status))
              continue;
            for (kel_vma offset : {0x0, 0x4, 0x20, 0x3f, 0x80})
              (void)at(offset);
          }
      }
    }
  }
}

}  // namespace
