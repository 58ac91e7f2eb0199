// The forms that point into a supplementary debug file named by
// ".gnu_debugaltlink" are read from that file (found next to the object)
// once it is there.
//
// An executable whose debugging information was moved to a separate file
// named by its ".gnu_debuglink": the line reader opens that file (found
// next to the executable), answers exactly as for the unstripped
// executable, and closes it with the executable.  A link to a file that
// does not exist leaves the answers to the symbol table without leaving
// an error behind.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kel.h"
#include "tests/common/fixture-dir.h"
#include "tests/common/scratch-dir.h"
#include "tests/lineinfo/dwarf-builder.h"
#include "tests/lineinfo/inline-source.h"
#include "tests/lineinfo/memory-object.h"
#include "tests/lineinfo/mini-elf.h"

namespace {

using temp_dir = kel_test::scratch_dir;

using kel_test::sh_quiet_ok;

using kel_test::sh_output;

constexpr const char *kSource = line_fixture::inline_chain_source;

// The instruction addresses of BIN, from the reference disassembler.
std::vector<uint64_t> instruction_addresses(const std::string &bin) {
  return line_fixture::instruction_addresses(
      sh_output("llvm-objdump -d --no-show-raw-insn " + bin));
}

using memory_object::opened;

// The number of descriptors the process has open: an object left open
// keeps its file's descriptor.
size_t open_descriptors() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

class DebugLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sh_quiet_ok("command -v clang") || !sh_quiet_ok("command -v llvm-objcopy") ||
        !sh_quiet_ok("command -v llvm-objdump"))
      GTEST_SKIP() << "clang or llvm tools missing";
    ASSERT_TRUE(dir_.ok());
    std::ofstream(dir_.file("inl.c")) << kSource;
    full_ = dir_.file("a.out");
    debug_ = dir_.file("a.debug");
    stripped_ = dir_.file("a.stripped");
    const std::string build = "clang -g -gdwarf-4 -O2 -fuse-ld=lld -nostdlib "
                              "-Wl,-e,run_outer " + dir_.file("inl.c") +
                              " -o " + full_;
    ASSERT_TRUE(sh_quiet_ok(build)) << build;
    ASSERT_TRUE(sh_quiet_ok("llvm-objcopy --only-keep-debug " + full_ + " " + debug_));
    ASSERT_TRUE(sh_quiet_ok("llvm-objcopy --strip-debug --add-gnu-debuglink=" + debug_ +
                    " " + full_ + " " + stripped_));
    addresses_ = instruction_addresses(full_);
    ASSERT_GT(addresses_.size(), 20u);
  }

  temp_dir dir_;
  std::string full_, debug_, stripped_;
  std::vector<uint64_t> addresses_;
};

TEST_F(DebugLink, StrippedExecutableAnswersFromTheSeparateFile) {
  const size_t descriptors = open_descriptors();
  {
  opened full(full_), stripped(stripped_);
  ASSERT_NE(full.obj, nullptr);
  ASSERT_NE(stripped.obj, nullptr);
  ASSERT_EQ(kel_get_section_by_name(stripped.obj, ".debug_info"), nullptr);
  ASSERT_NE(kel_get_section_by_name(stripped.obj, ".gnu_debuglink"), nullptr);
  size_t with_lines = 0;
  for (uint64_t addr : addresses_) {
    const std::string want = full.at(addr);
    ASSERT_FALSE(want.empty()) << std::hex << addr;
    EXPECT_EQ(stripped.at(addr), want) << "address 0x" << std::hex << addr;
    if (want.find(".c:") != std::string::npos) ++with_lines;
  }
  // The answers came from the debugging information, not the symbols.
  EXPECT_GT(with_lines, 10u);
  }
  // Closing the executable closed the debug file too.
  EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(DebugLink, MissingSeparateFileLeavesTheSymbolsAndNoError) {
  ASSERT_EQ(std::remove(debug_.c_str()), 0);
  opened stripped(stripped_);
  ASSERT_NE(stripped.obj, nullptr);
  kel_set_error(kel_error_none);
  size_t named = 0;
  for (uint64_t addr : addresses_) {
    const std::string got = stripped.at(addr);
    EXPECT_EQ(got.find(".c:"), std::string::npos) << got;
    if (got.rfind("outer\n", 0) == 0 || got.rfind("run_outer\n", 0) == 0) ++named;
  }
  EXPECT_EQ(named, addresses_.size());
  EXPECT_EQ(kel_get_error(), kel_error_none);
}

// One unit with two functions: f (0x1000..0x1020) named by a string in
// the supplementary file, and g (0x1020..0x1040) whose abstract origin is
// an entry of the supplementary file's .debug_info.  That entry lies in a
// unit of the supplementary file with abbreviations of its own: code 4 is
// there a subprogram with a line and a name in that file's strings, while
// in the referring unit code 4 is a subprogram with an inline name, which
// would read the entry's bytes as a name that is not "via_ref".
struct alt_files {
  std::vector<uint8_t> object, alt;
  static constexpr uint64_t origin_offset = 14;
  alt_files() {
    using namespace dwarf_builder;
    bytes ab;
    uleb(ab, 1); uleb(ab, 0x11); ab.push_back(1);
    uleb(ab, 0x03); uleb(ab, 0x08);    // name, string
    uleb(ab, 0x10); uleb(ab, 0x06);    // stmt_list, data4
    uleb(ab, 0x11); uleb(ab, 0x01);    // low_pc, addr
    uleb(ab, 0x12); uleb(ab, 0x06);    // high_pc, data4
    uleb(ab, 0x13); uleb(ab, 0x05);    // language, data2
    uleb(ab, 0); uleb(ab, 0);
    uleb(ab, 2); uleb(ab, 0x2e); ab.push_back(0);
    uleb(ab, 0x03); uleb(ab, 0x1f21);  // name, GNU_strp_alt
    uleb(ab, 0x11); uleb(ab, 0x01);
    uleb(ab, 0x12); uleb(ab, 0x06);
    uleb(ab, 0); uleb(ab, 0);
    uleb(ab, 3); uleb(ab, 0x2e); ab.push_back(0);
    uleb(ab, 0x31); uleb(ab, 0x1f20);  // abstract_origin, GNU_ref_alt
    uleb(ab, 0x11); uleb(ab, 0x01);
    uleb(ab, 0x12); uleb(ab, 0x06);
    uleb(ab, 0); uleb(ab, 0);
    uleb(ab, 4); uleb(ab, 0x2e); ab.push_back(0);
    uleb(ab, 0x03); uleb(ab, 0x08);
    uleb(ab, 0); uleb(ab, 0);
    uleb(ab, 0);

    bytes body;
    mini_elf::put(body, 4, 2);
    mini_elf::put(body, 0, 4);
    body.push_back(8);
    uleb(body, 1);
    str(body, "file.c");
    mini_elf::put(body, 0, 4);
    mini_elf::put(body, mini_elf::text_address, 8);
    mini_elf::put(body, 0x40, 4);
    mini_elf::put(body, 0x0c, 2);  // C99: names are not mangled
    uleb(body, 2);
    mini_elf::put(body, 5, 4);  // "from_alt" in the supplementary strings
    mini_elf::put(body, mini_elf::text_address, 8);
    mini_elf::put(body, 0x20, 4);
    uleb(body, 3);
    mini_elf::put(body, origin_offset, 4);
    mini_elf::put(body, mini_elf::text_address + 0x20, 8);
    mini_elf::put(body, 0x20, 4);
    body.push_back(0);
    bytes info;
    mini_elf::put(info, body.size(), 4);
    info.insert(info.end(), body.begin(), body.end());

    bytes link;
    str(link, "alt.sup");
    for (uint8_t b : {0x12, 0x34, 0x56, 0x78}) link.push_back(b);
    object = mini_elf::build({{".debug_info", info},
                              {".debug_abbrev", ab},
                              {".debug_line", line_program(line_options{})},
                              {".gnu_debugaltlink", link}},
                             false);

    bytes alt_str;
    str(alt_str, "junk");
    str(alt_str, "from_alt");
    const size_t via_ref = alt_str.size();
    str(alt_str, "via_ref");
    // The supplementary file's abbreviations start with a table of
    // another unit, so that its unit's table lies at a non-zero offset.
    bytes alt_ab;
    uleb(alt_ab, 1); uleb(alt_ab, 0x34); alt_ab.push_back(0);
    uleb(alt_ab, 0x03); uleb(alt_ab, 0x08);
    uleb(alt_ab, 0); uleb(alt_ab, 0);
    uleb(alt_ab, 0);
    const size_t table = alt_ab.size();
    uleb(alt_ab, 1); uleb(alt_ab, 0x3c); alt_ab.push_back(1);  // partial unit
    uleb(alt_ab, 0x13); uleb(alt_ab, 0x05);                    // language
    uleb(alt_ab, 0); uleb(alt_ab, 0);
    uleb(alt_ab, 4); uleb(alt_ab, 0x2e); alt_ab.push_back(0);
    uleb(alt_ab, 0x3b); uleb(alt_ab, 0x0b);  // decl_line, data1
    uleb(alt_ab, 0x03); uleb(alt_ab, 0x0e);  // name, strp
    uleb(alt_ab, 0); uleb(alt_ab, 0);
    uleb(alt_ab, 0);
    bytes alt_body;
    mini_elf::put(alt_body, 4, 2);
    mini_elf::put(alt_body, table, 4);
    alt_body.push_back(8);
    uleb(alt_body, 1);
    mini_elf::put(alt_body, 0x0c, 2);
    uleb(alt_body, 4);  // at origin_offset
    alt_body.push_back(7);
    mini_elf::put(alt_body, via_ref, 4);
    alt_body.push_back(0);
    bytes alt_info;
    mini_elf::put(alt_info, alt_body.size(), 4);
    alt_info.insert(alt_info.end(), alt_body.begin(), alt_body.end());
    alt = mini_elf::build({{".debug_info", alt_info},
                           {".debug_abbrev", alt_ab},
                           {".debug_str", alt_str}},
                          false);
  }
};

void write_file(const std::string &path, const std::vector<uint8_t> &data) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(data.data()),
             static_cast<std::streamsize>(data.size()));
}

TEST(DebugAltLink, AltFormsReadTheSupplementaryFile) {
  temp_dir dir;
  ASSERT_TRUE(dir.ok());
  const alt_files files;
  write_file(dir.file("main.elf"), files.object);
  write_file(dir.file("alt.sup"), files.alt);
  const size_t descriptors = open_descriptors();
  {
    opened main(dir.file("main.elf"));
    ASSERT_NE(main.obj, nullptr);
    EXPECT_EQ(main.at(mini_elf::text_address + 4), "from_alt\ndir/file.c:11\n");
    EXPECT_EQ(main.at(mini_elf::text_address + 0x24), "via_ref\ndir/file.c:12\n");
  }
  EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(DebugAltLink, MissingSupplementaryFileNamesNothingFromIt) {
  temp_dir dir;
  ASSERT_TRUE(dir.ok());
  const alt_files files;
  write_file(dir.file("main.elf"), files.object);
  opened main(dir.file("main.elf"));
  ASSERT_NE(main.obj, nullptr);
  const std::string f = main.at(mini_elf::text_address + 4);
  const std::string g = main.at(mini_elf::text_address + 0x24);
  EXPECT_EQ(f.find("from_alt"), std::string::npos) << f;
  EXPECT_EQ(g.find("via_ref"), std::string::npos) << g;
  EXPECT_NE(f.find("file.c:11"), std::string::npos) << f;
}

}  // namespace
