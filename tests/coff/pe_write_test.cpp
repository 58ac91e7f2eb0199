// Writing PE images: lld-link images copied by kel-copy and read back by
// llvm-readobj, compared with the originals apart from what the writer
// recomputes, the checksum checked against pecsum.py; images built through
// the library's own calls, their layout and the refusals of bad layouts.

#include <sys/stat.h>

#include <set>

#include "support.h"
#include "tests/common/reports.h"

namespace {

using namespace pe_test;

// Commands run after a cd into the scratch directory, so a relative path to the tool would not
// resolve there.
const std::string kel_copy = std::string(KEL_BINARY_DIR) + "/examples/kel-copy/kel-copy";

// FILE is a bare image name, since the script also runs in the scratch directory. The first line
// is returned without its newline, ready to be compared as text with stored_checksum().
std::string pecsum(const std::string &file) {
  std::string out =
      output_of("python3 '" KEL_SOURCE_DIR "/tests/coff/pecsum.py' " + file);
  return out.substr(0, out.find('\n'));
}

// The CheckSum field as llvm-objdump -p prints it (eight hex digits).
std::string stored_checksum(const std::string &file) {
  std::string out = output_of("llvm-objdump -p " + file + " | awk '$1 == \"CheckSum\" {print $2}'");
  return out.substr(0, out.find('\n'));
}

// Takes a name relative to the scratch directory, unlike kel_test::exists(), which takes a full
// path.
bool exists(const std::string &file) {
  struct stat st;
  return stat(path(file).c_str(), &st) == 0;
}

// The header fields llvm-readobj prints, the DOS header left out (the
// writer puts its own stub in).
std::map<std::string, std::string> header_fields(const std::string &file) {
  // emplace keeps the first value of a repeated key, so a later field with the same name cannot
  // replace the one from the file header.
  std::map<std::string, std::string> h;
  for (const auto &[k, v] :
       fields(output_of("llvm-readobj --file-headers " + file + " | sed '/DOSHeader/,$d'")))
    h.emplace(k, v);
  return h;
}

// Reads both forms llvm-readobj uses. "IMAGE_FILE_MACHINE_AMD64 (0x8664)" is cut to "0x8664)" and
// parsing stops at the parenthesis; a plain "0x1000" or "512" is read as it stands.
uint64_t field_number(const std::string &v) {
  const size_t paren = v.find(" (0x");
  return paren != std::string::npos ? number(v.substr(paren + 2)) : number(v);
}

// The tables llvm-readobj prints, without the file name.
std::string tables(const std::string &file, bool is64) {
  // sed drops the first two lines of output, where the file's name would make a copy differ from
  // its original. Unwind tables are requested for x86-64 images only.
  return output_of("llvm-readobj --coff-imports --coff-exports --coff-basereloc "
                   "--coff-debug-directory " +
                   std::string(is64 ? "--unwind " : "") + file + " | sed 1,2d");
}

// The name becomes the test's suffix and the stem of its output files, so it must be unique and
// hold only letters, digits and underscores.
struct copy_case {
  image_kind image;
  const char *options;  // kel-copy options
  const char *name;
};

// Both debug-directory cases name the same image file with the same linker options, so build()
// links it once and the second case reuses the result.
const copy_case kCopies[] = {
    {{"wx64.exe", "x86_64-pc-windows-msvc", "/Brepro", "pei-x86-64", false}, "", "x64_exe"},
    {{"wx64.dll", "x86_64-pc-windows-msvc", "/Brepro", "pei-x86-64", true}, "", "x64_dll"},
    {{"wx64pdb.exe", "x86_64-pc-windows-msvc", "/Brepro /debug /pdb:wx64pdb.pdb",
      "pei-x86-64", false},
     "",
     "x64_debug_directory"},
    // Without .text every later section moves down in the file, and the
    // debug directory's file offsets with it.
    {{"wx64pdb.exe", "x86_64-pc-windows-msvc", "/Brepro /debug /pdb:wx64pdb.pdb",
      "pei-x86-64", false},
     "-R .text",
     "x64_debug_directory_moved"},
    {{"wx86.exe", "i686-pc-windows-msvc", "/Brepro", "pei-i386", false}, "", "x86_exe"},
    {{"wx86.dll", "i686-pc-windows-msvc", "/Brepro", "pei-i386", true}, "", "x86_dll"},
};

class PeCopy : public ::testing::TestWithParam<copy_case> {};

// The image is copied, and the copy is copied again. The first copy is then compared with the
// original in three passes: header fields, sections with their bytes, and the printed tables.
TEST_P(PeCopy, CopyReadsBackAsTheOriginal) {
  const copy_case &c = GetParam();
  const image_kind &k = c.image;
  ASSERT_TRUE(build(k)) << "cannot build " << k.file;
  const bool is64 = std::strcmp(k.target, "pei-x86-64") == 0;
  // -R stands for a moved layout here. The checks below also take it that the removed section was
  // the first one in the image.
  const bool moved = std::strstr(c.options, "-R") != nullptr;
  const std::string copy = std::string(c.name) + ".copy";
  const std::string again = std::string(c.name) + ".again";
  ASSERT_TRUE(run(kel_copy + " " + c.options + " " + k.file + " " + copy));
  // No options this time, as the section to remove is already gone. Equal bytes show that the
  // writer's output is a fixed point: reading it and writing it again changes nothing.
  ASSERT_TRUE(run(kel_copy + " " + copy + " " + again));
  EXPECT_EQ(read_bytes(copy), read_bytes(again)) << "a second copy differs";

  // Headers: equal apart from what the writer recomputes.
  const auto want = header_fields(k.file);
  const auto got = header_fields(copy);
  // "File" is the image's name, which differs by design. The flags, section count, linker version,
  // time stamp and checksum have checks of their own below; SizeOfInitializedData and BaseOfData
  // are left uncompared.
  const std::set<std::string> recomputed = {
      "File", "TimeDateStamp", "MajorLinkerVersion", "MinorLinkerVersion", "CheckSum",
      "SizeOfInitializedData", "BaseOfData", "Characteristics", "SectionCount"};
  for (const auto &[key, value] : want) {
    if (recomputed.count(key) != 0) continue;
    // Without .text the code size and base change, and the symbol table pointer is a file offset
    // that shifts with the layout.
    if (moved && (key == "SizeOfCode" || key == "BaseOfCode" ||
                  key == "PointerToSymbolTable"))
      continue;
    SCOPED_TRACE(key);
    // Stops the test on a missing key, because at() on the next line would throw instead.
    ASSERT_TRUE(got.count(key) != 0);
    EXPECT_EQ(got.at(key), value);
  }
  const uint64_t flags_want = field_number(want.at("Characteristics"));
  const uint64_t flags_got = field_number(got.at("Characteristics"));
  // No line numbers or local symbols are written; "debugging information
  // stripped" follows the debugging sections.
  EXPECT_EQ(flags_got & ~uint64_t{0x20c}, flags_want & ~uint64_t{0x20c});
  // 0x4 is the bit for stripped line numbers and 0x8 the one for stripped local symbols; a copy
  // must have both set.
  EXPECT_EQ(flags_got & 0xc, 0xcu);
  // Looked up in the original, whose debugging sections also survive the -R .text case.
  bool debugging = false;
  for (const ref_section &s : reference_sections(k.file))
    debugging |= s.name.rfind(".debug", 0) == 0;
  // 0x200 marks stripped debugging information, so it has to be clear exactly when a .debug
  // section exists.
  EXPECT_EQ((flags_got & 0x200) == 0, debugging);
  EXPECT_EQ(field_number(got.at("MajorLinkerVersion")), 2u);
  EXPECT_EQ(field_number(got.at("MinorLinkerVersion")), 27u);
  // A stamp taken from the clock could make the two copies compared above differ.
  EXPECT_EQ(field_number(got.at("TimeDateStamp")), 0u);
// The script computes the sum from the file's bytes while llvm-objdump prints the stored field, so
// the two values come from independent readers.
EXPECT_EQ(pecsum(copy), stored_checksum(copy));
  EXPECT_NE(stored_checksum(copy), "00000000");

  // Sections: the same, each Characteristics gaining an alignment; the
  // data equal up to the virtual size.
  auto secs_want = reference_sections(k.file);
  const auto secs_got = reference_sections(copy);
  // Drops .text from the expected list, so that index i names the same section in both lists.
  if (moved) secs_want.erase(secs_want.begin());
  ASSERT_EQ(secs_got.size(), secs_want.size());
  EXPECT_EQ(field_number(got.at("SectionCount")), secs_want.size());
  const std::vector<uint8_t> in = read_bytes(k.file), out = read_bytes(copy);
  for (size_t i = 0; i < secs_want.size(); ++i) {
    const ref_section &w = secs_want[i], &g = secs_got[i];
    SCOPED_TRACE(w.name);
    EXPECT_EQ(g.name, w.name);
    EXPECT_EQ(g.virtual_size, w.virtual_size);
    EXPECT_EQ(g.virtual_address, w.virtual_address);
    EXPECT_EQ(g.raw_size, w.raw_size);
    EXPECT_EQ(g.characteristics & ~IMAGE_SCN_ALIGN_MASK,
              w.characteristics & ~IMAGE_SCN_ALIGN_MASK);
    EXPECT_NE(g.characteristics & IMAGE_SCN_ALIGN_MASK, 0u);
    // A raw pointer of 0, as a section without file data may have, passes as well.
    EXPECT_EQ(g.raw_pointer % 0x200, 0u);
    // A section of 0x123 virtual and 0x200 raw bytes is compared over 0x123, leaving out the
    // padding. One larger in memory than in the file is compared over its raw size, as the file
    // holds no more.
    const uint64_t n = std::min(w.virtual_size, w.raw_size);
    // std::equal below does no bounds checking, so both ranges must be shown to lie inside their
    // files first.
    ASSERT_LE(w.raw_pointer + n, in.size());
    ASSERT_LE(g.raw_pointer + n, out.size());
    // A moved layout rewrites the debug directory in .rdata.
    if (moved && w.name == ".rdata") continue;
    EXPECT_TRUE(std::equal(in.begin() + static_cast<long>(w.raw_pointer),
                           in.begin() + static_cast<long>(w.raw_pointer + n),
                           out.begin() + static_cast<long>(g.raw_pointer)));
  }
  if (moved) {
    // After the erase above, secs_want[0] is the section that followed .text in the original.
    EXPECT_LT(secs_got[0].raw_pointer, secs_want[0].raw_pointer);
  }

  // The tables, the debug directory's file offsets included: equal, or
  // for a moved layout pointing at the entry's data in the copy.
  if (!moved) {
    EXPECT_EQ(tables(copy, is64), tables(k.file, is64));
  } else {
    // Address of the directory entry being read. AddressOfRawData is printed before
    // PointerToRawData, so it is already known when the file offset arrives; 0 means the entry's
    // data is not mapped and there is nothing to check.
    uint64_t rva = 0;
    int checked = 0;
    for (const auto &[key, value] :
         fields(output_of("llvm-readobj --coff-debug-directory " + copy))) {
      if (key == "AddressOfRawData") rva = number(value);
      if (key != "PointerToRawData" || rva == 0) continue;
      for (const ref_section &s : secs_got)
        if (rva >= s.virtual_address && rva < s.virtual_address + s.virtual_size) {
          // The offset within the section is the same in memory and in the file. With a section at
          // address 0x1000 and file offset 0x400, data at 0x1050 must be found at 0x450.
          EXPECT_EQ(number(value), rva - s.virtual_address + s.raw_pointer);
          ++checked;
        }
    }
    // Without this the test would pass when no directory entry was found at all.
    EXPECT_GT(checked, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, PeCopy, ::testing::ValuesIn(kCopies),
                         [](const auto &info) { return std::string(info.param.name); });

// Copies the library refuses leave no output behind and fail the client.
TEST(PeCopyRefusal, FailedWritesLeaveNoFile) {
  const image_kind plain = {"wx64.exe", "x86_64-pc-windows-msvc", "/Brepro", "pei-x86-64",
                            false};
  ASSERT_TRUE(build(plain));
  // A file alignment that is not a power of two.
  std::vector<uint8_t> b = read_bytes(plain.file);
  // The word at 0x3c gives the offset of the PE signature. Adding 24 skips the 4-byte signature
  // and the 20-byte file header, and FileAlignment lies 36 bytes into the optional header. 0x300
  // has two bits set.
  put<uint32_t>(b, get<uint32_t>(b, 0x3c) + 24 + 36, 0x300);
  ASSERT_TRUE(write_bytes("wodd-align.exe", b));
  struct refusal {
    const char *input;
    const char *message;
  } const cases[] = {
      {"wodd-align.exe", "not a power of two"},
  };
  for (const refusal &r : cases) {
    SCOPED_TRACE(r.input);
    const std::string out = std::string("refused-") + r.input;
    // output_of() returns text only, so standard error is merged in for the message and the exit
    // status is echoed as a last line.
    const std::string err =
        output_of(kel_copy + " " + r.input + " " + out + " 2>&1; echo status=$?");
    EXPECT_NE(err.find(r.message), std::string::npos) << err;
    EXPECT_NE(err.find("status=1"), std::string::npos) << err;
    EXPECT_FALSE(exists(out));
    // ls -A lists names that begin with a dot too, so a leftover temporary file would be counted.
    // grep fails when it counts 0, hence the "|| true".
    EXPECT_EQ(output_of("ls -A | grep -c ^.kel- || true"), "0\n");
  }
}

// ---- Images built through the library ----

struct made_section {
  const char *name;
  // Absolute address, image base included: 0x401000 with the base 0x400000 is 0x1000 in the
  // section header.
  kel_vma vma;
  uint64_t size;
  uint32_t flags;
};

constexpr uint32_t kCode = KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_CODE |
                           KEL_SEC_READONLY | KEL_SEC_HAS_CONTENTS;
constexpr uint32_t kData = KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_DATA | KEL_SEC_HAS_CONTENTS;

// Writes FILE through the library; the result of the close.
bool make_image(const std::string &file, const char *target, uint32_t file_alignment,
                kel_vma start, const std::vector<made_section> &secs) {
  kel *obj = kel_openw(path(file).c_str(), target);
  if (obj == nullptr || !kel_set_format(obj, kel_format_object) ||
      !obj->target->set_arch_mach(obj, kel_arch_i386,
                                  std::strstr(target, "x86-64") ? kel_mach_x86_64 : 0)) {
    if (obj != nullptr) kel_close_all_done(obj);
    return false;
  }
  // These fields are set directly in the object's optional header record. Only the file alignment
  // varies between callers; the base of 0x400000 is what the tests' section addresses are counted
  // from.
  pe_opthdr &o = kel_pe_data(obj)->pe_opthdr;
  o.ImageBase = 0x400000;
  o.SectionAlignment = 0x1000;
  o.FileAlignment = file_alignment;
  o.MajorSubsystemVersion = 6;
  o.Subsystem = 3;
  obj->flags |= KEL_FLAG_DEMAND_PAGED;
  // The "&& false" makes the result false whatever the close returns.
  if (!kel_set_start_address(obj, start)) return kel_close_all_done(obj) && false;
  std::vector<uint8_t> bytes;
  for (const made_section &m : secs) {
    kel_section *s = kel_make_section_anyway_with_flags(obj, m.name, m.flags);
    if (s == nullptr || !kel_set_section_size(obj, s, m.size)) return false;
    s->vma = s->lma = m.vma;
  }
  bool ok = true;
  // A second pass, so that the sections have their sizes and addresses before the first contents
  // are written. Empty sections and those without contents, such as .bss, are skipped.
  for (kel_section *s = obj->first_section; s != nullptr && ok; s = s->next) {
    if ((s->flags & KEL_SEC_HAS_CONTENTS) == 0 || s->size == 0) continue;
    bytes.assign(s->size, 0);
    // A pattern that depends on the position, cut to a byte: index 0 gives 1, index 1 gives 8,
    // index 37 gives 260 and so 4.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    ok = kel_set_section_contents(obj, s, bytes.data(), 0, bytes.size());
  }
  if (ok && kel_close(obj)) return true;
  kel_close_all_done(obj);
  return false;
}

TEST(PeWrite, LayoutOfAnImageMadeByTheLibrary) {
  for (const char *target : {"pei-x86-64", "pei-i386"}) {
    SCOPED_TRACE(target);
    const std::string file = std::string("made-") + target + ".exe";
    // .empty and .data share the address 0x402000, which causes no overlap because .empty has no
    // bytes.
    ASSERT_TRUE(make_image(file, target, 0x200, 0x401000,
                           {{".text", 0x401000, 0x123, kCode},
                            {".empty", 0x402000, 0, kData},
                            {".data", 0x402000, 0x10, kData},
                            {".bss", 0x403000, 0x2000, KEL_SEC_ALLOC}}))
        << kel_errmsg(kel_get_error());
    const auto secs = reference_sections(file);
    ASSERT_EQ(secs.size(), 3u);  // the empty section gets no header
    EXPECT_EQ(secs[0].name, ".text");
    EXPECT_EQ(secs[0].virtual_address, 0x1000u);
    EXPECT_EQ(secs[0].virtual_size, 0x123u);
    // 0x123 bytes rounded up to the file alignment of 0x200.
    EXPECT_EQ(secs[0].raw_size, 0x200u);
    EXPECT_EQ(secs[0].raw_pointer % 0x200, 0u);
    // Code, executable and readable: 0x20 + 0x20000000 + 0x40000000.
    EXPECT_EQ(secs[0].characteristics & ~IMAGE_SCN_ALIGN_MASK, 0x60000020u);
    EXPECT_EQ(secs[1].name, ".data");
    EXPECT_EQ(secs[1].raw_pointer, secs[0].raw_pointer + 0x200);
    EXPECT_EQ(secs[2].name, ".bss");
    EXPECT_EQ(secs[2].virtual_size, 0x2000u);
    EXPECT_EQ(secs[2].raw_size, 0u);
    // Uninitialized data, readable and writable: 0x80 + 0x40000000 + 0x80000000.
    EXPECT_EQ(secs[2].characteristics & ~IMAGE_SCN_ALIGN_MASK, 0xC0000080u);
    const auto h = reference_headers(file);
    EXPECT_EQ(h.at("SectionCount"), 3u);
    EXPECT_EQ(h.at("AddressOfEntryPoint"), 0x1000u);
    EXPECT_EQ(h.at("SizeOfHeaders"), secs[0].raw_pointer);
    // .bss starts at 0x3000 and is 0x2000 long, so the image ends at 0x5000, already a multiple of
    // the section alignment.
    EXPECT_EQ(h.at("SizeOfImage"), 0x5000u);
    EXPECT_EQ(h.at("SizeOfUninitializedData"), 0x2000u);
    EXPECT_EQ(h.at("TimeDateStamp"), 0u);
EXPECT_EQ(pecsum(file), stored_checksum(file));
    const std::vector<uint8_t> b = read_bytes(file);
    ASSERT_GE(b.size(), secs[1].raw_pointer + 0x200);
    // Index 1 of the pattern make_image() writes: 1 * 7 + 1.
    EXPECT_EQ(b[secs[0].raw_pointer + 1], 8);
    EXPECT_EQ(b[secs[0].raw_pointer + 0x123], 0);  // padding

    // The library reads its own image back.
    object back = open(file);
    ASSERT_NE(back, nullptr);
    ASSERT_TRUE(kel_check_format(back.get(), kel_format_object));
    EXPECT_STREQ(back->target->name, target);
    // The header stores 0x1000; reading adds the image base back.
    EXPECT_EQ(back->start_address, 0x401000u);
  }
}

TEST(PeWrite, ObjectWithoutStartAddressHasNoOptionalHeader) {
  ASSERT_TRUE(make_image("made.obj", "pei-x86-64", 0x200, 0,
                         {{".text", 0, 0x10, kCode}}));
  const std::vector<uint8_t> b = read_bytes("made.obj");
  ASSERT_GE(b.size(), 0x200u + 0x10u);
  // The signature lies at 128, so the file header starts at 132, with its section count at offset
  // 2 and the optional header's size at offset 16.
  EXPECT_EQ(get<uint16_t>(b, 132 + 16), 0u);  // SizeOfOptionalHeader
  EXPECT_EQ(get<uint16_t>(b, 132 + 2), 1u);   // NumberOfSections
  // The bytes 'P', 'E', 0, 0 read as a little-endian word.
  EXPECT_EQ(get<uint32_t>(b, 128), 0x4550u);
  object back = open("made.obj");
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(kel_check_format(back.get(), kel_format_object));
  EXPECT_EQ(back->section_count, 1u);
}

TEST(PeWrite, LongSectionNamesGoToTheStringTable) {
  // A reference to the target's global record, so the change below is visible to other users of
  // the target until it is undone.
  kel_coff_backend_data &bd = x86_64_pei_backend_data;
  const bool old = bd.long_section_names;
  bd.long_section_names = true;
  // The result is kept and asserted only after the flag is restored, since a failing ASSERT leaves
  // the test at once.
  const bool ok = make_image("made-long.exe", "pei-x86-64", 0x200, 0x401000,
                             {{".text", 0x401000, 0x10, kCode},
                              {".debug_info", 0x402000, 0x20, kData},
                              {".debug_line", 0x403000, 0x20, kData}});
  bd.long_section_names = old;
  ASSERT_TRUE(ok);
  const std::string out = output_of("llvm-readobj --sections made-long.exe");
  // The name field holds "/4", the decimal offset into the string table, whose first 4 bytes are
  // its size.
  EXPECT_NE(out.find("Name: .debug_info (2F 34 00"), std::string::npos) << out;
  // ".debug_info" and its terminator take 12 bytes, so the next name starts at 4 + 12 = 16,
  // written "/16".
  EXPECT_NE(out.find("Name: .debug_line (2F 31 36 00"), std::string::npos) << out;
}

TEST(PeWrite, BadLayoutsAreRefused) {
  struct bad {
    uint32_t file_alignment;
    size_t sections;
    kel_error error;
    const char *message;
  } const cases[] = {
      {0x300, 1, kel_error_bad_value, "%B: file alignment 0x%x is not a power of two"},
      {0x80000000u, 1, kel_error_file_too_big, "%B: page size is too large (0x%x)"},
      {0x200, 32767, kel_error_file_too_big, "%B: too many sections (%d)"},
  };
  for (const bad &c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<made_section> secs;
    static std::vector<std::string> names;
    // Sized before any c_str() is taken, because growing the vector would move the strings and
    // leave the pointers in secs dangling.
    names.resize(c.sections + 1);
    for (size_t i = 0; i < c.sections; ++i) {
      names[i] = "s" + std::to_string(i);
      // One page per section, so none overlap; the highest of 32767 sections is at 0x83ff000.
      secs.push_back({names[i].c_str(), 0x401000 + 0x1000 * i, 4, kData});
    }
    // An empty section does not count.
    secs.push_back({".empty", 0x400000, 0, kData});
    // Declared inside the loop, so the first line belongs to this case.
    kel_test::captured_reports reports;
    EXPECT_FALSE(make_image("bad.exe", "pei-x86-64", c.file_alignment, 0x401000, secs));
    // Read after make_image() has cleaned up, so the error code has to survive the closing of the
    // object.
    EXPECT_EQ(kel_get_error(), c.error);
    ASSERT_FALSE(reports.lines().empty());
    // The captured line is the format itself, with %B and the other conversions not filled in.
    EXPECT_EQ(reports.lines().front(), c.message);
  }
  // One section fewer fits.
  std::vector<made_section> secs;
  // 32767 sections are refused above and 32766 accepted here, which pins the limit from both
  // sides.
  std::vector<std::string> names(32766);
  for (size_t i = 0; i < names.size(); ++i) {
    names[i] = "s" + std::to_string(i);
    secs.push_back({names[i].c_str(), 0x401000 + 0x1000 * i, 4, kData});
  }
  EXPECT_TRUE(make_image("many.exe", "pei-x86-64", 0x200, 0x401000, secs))
      << kel_errmsg(kel_get_error());
}

TEST(PeWrite, LibRecordsOfLengthZeroEnd) {
  kel *obj = kel_openw(path("lib.obj").c_str(), "pei-i386");
  ASSERT_NE(obj, nullptr);
  ASSERT_TRUE(kel_set_format(obj, kel_format_object));
  kel_section *s = kel_make_section_anyway_with_flags(obj, ".lib", kData);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(kel_set_section_size(obj, s, 10));
  const uint8_t zeros[10] = {};
  kel_test::captured_reports reports;
  // Two words of length 0 and two bytes over: the walk ends and reports.
  EXPECT_TRUE(kel_set_section_contents(obj, s, zeros, 0, sizeof zeros));
  // lma ends up as the number of records walked. The words at offsets 0 and 4 count as one record
  // each, and the 2 bytes left from offset 8 are too few for a third.
  EXPECT_EQ(s->lma, 2u);
  EXPECT_EQ(s->vma, 0u);
  // The leftover bytes are reported, yet the write above still returns true.
  EXPECT_FALSE(reports.lines().empty());
  EXPECT_TRUE(kel_close(obj));
}

}  // namespace
