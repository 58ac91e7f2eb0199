// Native Client executables written through the Native Client vectors
// from the sections of `-target x86_64-unknown-nacl` objects: a code
// segment ending inside a page is filled to the page end with code fill,
// the headers move to a read-only data segment with room for them, and
// the load segments stay in ascending address order.

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "finish_support.h"
#include "kel/targets.h"

namespace x86_finish_test {
namespace {

struct segment {
  std::string type;
  uint64_t offset, vaddr, filesz, memsz;
  std::string flags;
};

std::vector<segment> load_segments(const std::string &file, std::string *all) {
  std::vector<segment> out;
  *all = output_of("llvm-readelf -l -W " + file);
  for (const std::string &line : kel_test::lines(*all)) {
    const std::vector<std::string> w = kel_test::words(line);
    if (w.size() < 8 || w[0] != "LOAD") continue;
    segment s;
    s.type = w[0];
    s.offset = std::strtoull(w[1].c_str(), nullptr, 16);
    s.vaddr = std::strtoull(w[2].c_str(), nullptr, 16);
    s.filesz = std::strtoull(w[4].c_str(), nullptr, 16);
    s.memsz = std::strtoull(w[5].c_str(), nullptr, 16);
    s.flags = w[6];
    for (size_t i = 7; i + 1 < w.size(); ++i) s.flags += w[i];
    out.push_back(s);
  }
  return out;
}

struct nacl_case {
  const char *name;
  const kel_target *vector;
  const char *triple;
  uint64_t text_size;   // code from 0x20000
  uint64_t rodata_vma;  // read-only data
  bool filled;          // the code segment gets a fill section
  bool headers_moved;   // the read-only segment carries the headers
};

class NaclLayout : public ::testing::TestWithParam<nacl_case> {};

TEST_P(NaclLayout, FillsCodePagesAndMovesTheHeaders) {
  const nacl_case &c = GetParam();
  const std::string base = std::string("nacl-") + c.name;
  kel_test::write_text(base + ".c",
                       "int f(int x) { return x * 3; }\n"
                       "const char msg[] = \"native client\";\n"
                       "int data = 5;\n");
  ASSERT_TRUE(run_ok(std::string("clang -O1 -target ") + c.triple + " -c " + base +
                     ".c -o " + base + ".o"));
  object_ptr in = kel_test::open_object(path(base + ".o"));
  ASSERT_NE(in, nullptr);
  section_view text = view(in.get(), ".text");
  section_view rodata = view(in.get(), ".rodata");
  section_view data = view(in.get(), ".data");
  ASSERT_TRUE(text.found && rodata.found && data.found);
  ASSERT_LE(text.bytes.size(), c.text_size);
  text.bytes.resize(c.text_size, 0xcc);

  const std::string file = base + ".exe";
  kel *obj = kel_openw(path(file).c_str(), nullptr);
  ASSERT_NE(obj, nullptr);
  obj->target = c.vector;
  ASSERT_TRUE(kel_set_format(obj, kel_format_object));
  ASSERT_TRUE(obj->target->set_arch_mach(obj, kel_arch_i386,
                                         in->architecture->mach));
  obj->flags |= KEL_FLAG_EXECUTABLE | KEL_FLAG_DEMAND_PAGED;
  struct planned {
    const char *name;
    uint32_t flags;
    kel_vma vma;
    const std::vector<uint8_t> *bytes;
  };
  const uint32_t load = KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS;
  const planned sections[] = {
      {".text", load | KEL_SEC_READONLY | KEL_SEC_CODE, 0x20000, &text.bytes},
      {".rodata", load | KEL_SEC_READONLY | KEL_SEC_DATA, c.rodata_vma, &rodata.bytes},
      {".data", load | KEL_SEC_DATA, 0x60000, &data.bytes},
  };
  std::vector<kel_section *> made;
  for (const planned &p : sections) {
    kel_section *s = kel_make_section_anyway_with_flags(obj, p.name, p.flags);
    ASSERT_NE(s, nullptr);
    s->vma = s->lma = p.vma;
    s->size = p.bytes->size();
    s->alignment_power = 4;
    made.push_back(s);
  }
  ASSERT_TRUE(kel_set_start_address(obj, 0x20000));
  kel_symbol *none[] = {nullptr};
  ASSERT_TRUE(kel_set_symtab(obj, none, 0));
  for (size_t i = 0; i < made.size(); ++i)
    ASSERT_TRUE(kel_set_section_contents(obj, made[i], sections[i].bytes->data(), 0,
                                         sections[i].bytes->size()));
  const kel_arch_info *arch = obj->architecture;
  ASSERT_TRUE(kel_close(obj)) << kel_errmsg(kel_get_error());

  std::string listing;
  const std::vector<segment> loads = load_segments(file, &listing);
  ASSERT_EQ(loads.size(), 3u) << listing;
  for (size_t i = 1; i < loads.size(); ++i)
    EXPECT_LT(loads[i - 1].vaddr, loads[i].vaddr) << listing;
  const segment &code = loads[0];
  const segment &ro = loads[1];
  EXPECT_EQ(code.flags, "RE") << listing;
  EXPECT_EQ(ro.flags, "R") << listing;
  const uint64_t page = 0x10000;
  EXPECT_EQ(code.filesz, c.filled ? page : c.text_size) << listing;
  EXPECT_EQ(code.memsz, code.filesz) << listing;
  // The headers are in the segment that maps file offset 0.
  EXPECT_EQ(ro.offset == 0, c.headers_moved) << listing;
  // The code segment is laid out after the one with the headers.
  if (c.headers_moved) EXPECT_GT(code.offset, ro.offset) << listing;
  EXPECT_EQ(listing.find("warning"), std::string::npos) << listing;
  const std::string lint = output_of("eu-elflint " + file);
  EXPECT_NE(lint.find("No errors"), std::string::npos) << lint;

  if (c.filled) {
    const std::vector<uint8_t> bytes = kel_test::read_bytes(file);
    const uint64_t start = code.offset + (code.filesz - (page - c.text_size));
    ASSERT_LE(code.offset + code.filesz, bytes.size());
    ASSERT_NE(arch, nullptr);
    ASSERT_NE(arch->fill, nullptr);
    auto *fill = static_cast<uint8_t *>(arch->fill(page - c.text_size, false, true));
    ASSERT_NE(fill, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + start,
                                   bytes.begin() + code.offset + code.filesz),
              std::vector<uint8_t>(fill, fill + page - c.text_size));
    std::free(fill);
    // The text itself is untouched.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + code.offset,
                                   bytes.begin() + code.offset + c.text_size),
              text.bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, NaclLayout,
    ::testing::Values(
        nacl_case{"x86_64", &x86_64_elf64_nacl_vec, "x86_64-unknown-nacl", 0x500,
                  0x40400, true, true},
        // The same code in the 32-bit class.
        nacl_case{"x32", &x86_64_elf32_nacl_vec, "x86_64-unknown-nacl", 0x500,
                  0x40400, true, true},
        // Code ending on the page boundary needs no fill.
        nacl_case{"whole_page", &x86_64_elf64_nacl_vec, "x86_64-unknown-nacl",
                  0x10000, 0x40400, false, true},
        // No room before the read-only data: the headers stay.
        nacl_case{"no_room", &x86_64_elf64_nacl_vec, "x86_64-unknown-nacl", 0x500,
                  0x40000, true, false}),
    [](const ::testing::TestParamInfo<nacl_case> &info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace x86_finish_test
