// Reading PE images: recognition by machine, the headers, and the section
// table compared with llvm-readobj on images lld-link builds at test time;
// malformed images; the section decoder's arithmetic and flags.

#include <memory>

#include "support.h"
#include "tests/common/malformed.h"

namespace {

using namespace pe_test;

// Other tests pick rows by index: 0 is the plain x64 EXE, 2 the one with DWARF sections, 3 the one
// with a PDB and 4 the plain x86 EXE. Add new rows at the end, or those tests will patch or check
// the wrong image.
constexpr image_kind kImages[] = {
    {"x64.exe", "x86_64-pc-windows-msvc", "", "pei-x86-64", false},
    {"x64.dll", "x86_64-pc-windows-msvc", "", "pei-x86-64", true},
    {"x64dw.exe", "x86_64-pc-windows-msvc", "/debug:dwarf", "pei-x86-64", false},
    {"x64pdb.exe", "x86_64-pc-windows-msvc", "/debug /pdb:x64pdb.pdb", "pei-x86-64", false},
    {"x86.exe", "i686-pc-windows-msvc", "", "pei-i386", false},
    {"x86.dll", "i686-pc-windows-msvc", "", "pei-i386", true},
    {"x86dw.exe", "i686-pc-windows-msvc", "/debug:dwarf", "pei-i386", false},
};

class PeImage : public ::testing::TestWithParam<image_kind> {};

// The image is opened through the library and its decoded headers and sections are set against
// what llvm-readobj prints for the same file. The headers come first because the section addresses
// are derived from ImageBase.
TEST_P(PeImage, HeadersAndSectionsMatchTheReference) {
  const image_kind &k = GetParam();
  ASSERT_TRUE(build(k)) << "cannot build " << k.file;
  object obj = open(k.file);
  ASSERT_NE(obj, nullptr);
  ASSERT_TRUE(kel_check_format(obj.get(), kel_format_object))
      << kel_errmsg(kel_get_error());
  EXPECT_STREQ(obj->target->name, k.target);
  EXPECT_EQ(kel_get_arch(obj.get()), kel_arch_i386);
  const bool is64 = std::strcmp(k.target, "pei-x86-64") == 0;
  // Both targets report the i386 architecture, so the machine number is what tells 64-bit from
  // 32-bit.
  EXPECT_EQ(kel_get_arch_info(obj.get())->mach, is64 ? kel_mach_x86_64 : kel_mach_i386_i386);

  const auto h = reference_headers(k.file);
  const kel_pe_object_data *pe = kel_pe_data(obj.get());
  ASSERT_NE(pe, nullptr);
  const pe_opthdr &o = pe->pe_opthdr;
  EXPECT_EQ(o.ImageBase, h.at("ImageBase"));
  EXPECT_EQ(o.SectionAlignment, h.at("SectionAlignment"));
  EXPECT_EQ(o.FileAlignment, h.at("FileAlignment"));
  EXPECT_EQ(o.SizeOfImage, h.at("SizeOfImage"));
  EXPECT_EQ(o.SizeOfHeaders, h.at("SizeOfHeaders"));
  EXPECT_EQ(o.Subsystem, h.at("Subsystem"));
  EXPECT_EQ(o.NumberOfRvaAndSizes, h.at("NumberOfRvaAndSize"));
  // The order is that of the data directory, so the position here is the index into DataDirectory.
  // Adding "RVA" or "Size" to a name gives the key in the reference output.
  const char *const dirs[16] = {
      "ExportTable", "ImportTable", "ResourceTable", "ExceptionTable",
      "CertificateTable", "BaseRelocationTable", "Debug", "Architecture",
      "GlobalPtr", "TLSTable", "LoadConfigTable", "BoundImport", "IAT",
      "DelayImportDescriptor", "CLRRuntimeHeader", "Reserved"};
  for (int d = 0; d < 16; ++d) {
    SCOPED_TRACE(dirs[d]);
    const uint64_t size = h.at(std::string(dirs[d]) + "Size");
    EXPECT_EQ(o.DataDirectory[d].Size, size);
    // A directory of size 0 is expected to read with address 0, whatever address the file holds.
    // FewerDirectoriesLeaveTheRestZero checks this with a nonzero address.
    EXPECT_EQ(o.DataDirectory[d].VirtualAddress,
              size != 0 ? h.at(std::string(dirs[d]) + "RVA") : 0);
  }
  EXPECT_EQ(o.Magic, is64 ? IMAGE_NT_OPTIONAL_HDR64_MAGIC : IMAGE_NT_OPTIONAL_HDR_MAGIC);
  EXPECT_EQ(pe->file_header_flags_read, h.at("Characteristics"));
  EXPECT_EQ(pe->is_dll != 0, k.dll);
  // The entry point is stored relative to the image base, and the object holds the sum of the two.
  EXPECT_EQ(obj->start_address, h.at("ImageBase") + h.at("AddressOfEntryPoint"));
  EXPECT_NE(obj->flags & KEL_FLAG_EXECUTABLE, 0u);

  const std::vector<ref_section> ref = reference_sections(k.file);
  // The loop below pairs sections with reference rows by position, so the counts must agree before
  // ref is indexed.
  ASSERT_EQ(obj->section_count, ref.size());
  const std::vector<uint8_t> file = read_bytes(k.file);
  size_t i = 0;
  for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next, ++i) {
    const ref_section &r = ref[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(std::string(sec->name), r.name);
    EXPECT_EQ(sec->vma, h.at("ImageBase") + r.virtual_address);
    EXPECT_EQ(sec->lma, sec->vma);
    // The size is the virtual size when that is nonzero and smaller than the raw size, otherwise
    // the raw size, or the virtual size if there is no raw data. Raw 0x200 with virtual 0x10 gives
    // 0x10, raw 0x200 with virtual 0x1234 gives 0x200, and raw 0 with virtual 0x400 gives 0x400.
    EXPECT_EQ(sec->size, r.virtual_size != 0 && r.virtual_size < r.raw_size
                             ? r.virtual_size
                             : (r.raw_size != 0 ? r.raw_size : r.virtual_size));
    EXPECT_EQ(static_cast<uint64_t>(sec->file_offset), r.raw_pointer);
    // Output indexes count from 1, as section numbers in COFF symbols do, while i counts from 0.
    EXPECT_EQ(sec->output_index, static_cast<int>(i + 1));
    const kel_coff_section_data *cd = kel_coff_section_data_of(sec);
    ASSERT_NE(cd, nullptr);
    ASSERT_NE(cd->pei, nullptr);
    EXPECT_EQ(cd->pei->virt_size, r.virtual_size);
    EXPECT_EQ(cd->pei->pe_flags, r.characteristics);

    const uint32_t c = r.characteristics;
    // Whether a section is debug information is decided here by its name. Such a section is
    // expected to lose the DATA and ALLOC flags even though its characteristics mark it as
    // initialized data.
    const bool debug = r.name.rfind(".debug", 0) == 0;
    // The execute permission is enough to make a section code, even without the code content bit.
    EXPECT_EQ((sec->flags & KEL_SEC_CODE) != 0, (c & (IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE)) != 0);
    EXPECT_EQ((sec->flags & KEL_SEC_DATA) != 0, !debug && (c & IMAGE_SCN_CNT_INITIALIZED_DATA) != 0);
    EXPECT_EQ((sec->flags & KEL_SEC_DEBUGGING) != 0, debug);
    EXPECT_EQ((sec->flags & KEL_SEC_ALLOC) != 0, !debug);
    EXPECT_EQ((sec->flags & KEL_SEC_READONLY) != 0, (c & IMAGE_SCN_MEM_WRITE) == 0);
    EXPECT_EQ((sec->flags & KEL_SEC_HAS_CONTENTS) != 0, r.raw_pointer != 0);

    // Contents through the generic reader are the file's bytes.
    if (sec->size != 0 && r.raw_pointer != 0) {
      std::vector<uint8_t> buf(sec->size);
      ASSERT_TRUE(kel_get_section_contents(obj.get(), sec, buf.data(), 0, buf.size()));
      // Keeps the comparison below from reading past the end of the file's bytes.
      ASSERT_LE(r.raw_pointer + buf.size(), file.size());
      EXPECT_TRUE(std::equal(buf.begin(), buf.end(), file.begin() + static_cast<long>(r.raw_pointer)));
    }
  }
}

TEST_P(PeImage, OtherMachineIsRefusedAndScanPicksByMachine) {
  const image_kind &k = GetParam();
  ASSERT_TRUE(build(k));
  const bool is64 = std::strcmp(k.target, "pei-x86-64") == 0;
  // Named with the other PE target, the image is refused by it and the
  // scan goes on to the target of its machine.
  object other = open(k.file, is64 ? "pei-i386" : "pei-x86-64");
  ASSERT_NE(other, nullptr);
  const kel_target *wrong = other->target;
  // Calling the target's own check leaves out the scan over other targets, so the refusal and its
  // error can be seen. The same object is then checked again through the scan, so a refusal must
  // leave it fit for another attempt.
  EXPECT_EQ(wrong->check_format[kel_format_object](other.get()), nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_wrong_format);
  EXPECT_TRUE(kel_check_format(other.get(), kel_format_object));
  EXPECT_STREQ(other->target->name, k.target);

  // A PE image is also accepted as a core file.
  object core = open(k.file, k.target);
  ASSERT_NE(core, nullptr);
  EXPECT_TRUE(kel_check_format(core.get(), kel_format_core));
}

INSTANTIATE_TEST_SUITE_P(Images, PeImage, ::testing::ValuesIn(kImages),
                         [](const auto &info) {
                           std::string n = info.param.file;
                           for (char &c : n)
                             if (c == '.') c = '_';
                           return n;
                         });

TEST(PeBuildId, CodeViewSignatureBecomesTheBuildId) {
  // Row 3 is linked with a PDB, so its debug directory holds a CodeView record with a GUID.
  ASSERT_TRUE(build(kImages[3]));
  object obj = open(kImages[3].file);
  ASSERT_TRUE(kel_check_format(obj.get(), kel_format_object));
  ASSERT_NE(obj->build_id, nullptr);
  ASSERT_EQ(obj->build_id->size, 16u);
  // llvm-readobj prints the GUID bytes as stored; the build id holds the
  // first three fields in printing order.
  const std::string out = output_of(std::string("llvm-readobj --coff-debug-directory ") + kImages[3].file);
  const size_t at = out.find("PDBGUID: (");
  ASSERT_NE(at, std::string::npos);
  // "PDBGUID: (" is 10 characters long, so the text starts at the first hex pair. Sixteen pairs
  // with one separator each take 16 * 3 characters.
  std::istringstream hex(out.substr(at + 10, 16 * 3));
  uint8_t g[16];
  for (uint8_t &b : g) {
    // Extracting into a uint8_t would read one character, not a number, so the value goes through
    // an unsigned.
    unsigned v;
    hex >> std::hex >> v;
    b = static_cast<uint8_t>(v);
  }
  // The first three GUID fields, of 4, 2 and 2 bytes, are stored little-endian and come out
  // reversed; the last eight bytes keep their order. Stored bytes 78 56 34 12 become 12 34 56 78.
  const uint8_t want[16] = {g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6],
                            g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]};
  EXPECT_EQ(std::memcmp(obj->build_id->data, want, 16), 0);

  // Without a PDB the CodeView record is empty: no build id.
  ASSERT_TRUE(build(kImages[2]));
  object dw = open(kImages[2].file);
  ASSERT_TRUE(kel_check_format(dw.get(), kel_format_object));
  EXPECT_EQ(dw->build_id, nullptr);
}

// ---- Malformed images ----

// Offsets inside the x86-64 test image.
struct layout {
  // File offsets of the PE signature, the COFF header, the optional header and the section table.
  // They go stale once a patch changes the header fields they were computed from.
  size_t lfanew, coff, opt, sections;
};
// The offset at 0x3c leads to the four-byte signature, then come the 20-byte COFF header and an
// optional header whose length is stored at offset 16 of the COFF header. With lfanew 0x78 and
// length 0xf0 this gives coff 0x7c, opt 0x90 and sections 0x180. The bytes must still be a whole
// image, so call it before cutting them short.
layout layout_of(const std::vector<uint8_t> &b) {
  layout l{};
  l.lfanew = get<uint32_t>(b, 0x3c);
  l.coff = l.lfanew + 4;
  l.opt = l.coff + 20;
  l.sections = l.opt + get<uint16_t>(b, l.coff + 16);
  return l;
}

// The name becomes part of a file name and of a GoogleTest parameter name, so it may hold only
// letters, digits and underscores. The patch is a plain function pointer, which means its lambda
// cannot capture anything.
struct patch_case {
  const char *name;
  void (*patch)(std::vector<uint8_t> &);
  bool accepted;
  kel_error error;  // when refused
};

// Each patch starts from an intact x64 EXE. The length 241 is one more than a PE32+ optional
// header with 16 directories takes, 112 + 16 * 8 = 240, and 17 is one more directory than the 16
// there is room for. Damage to data outside the headers, such as section contents or symbols,
// leaves the image accepted.
const patch_case kPatches[] = {
    {"lfanew_past_end",
     [](std::vector<uint8_t> &b) { put<uint32_t>(b, 0x3c, static_cast<uint32_t>(b.size() + 100)); },
     false, kel_error_wrong_format},
    {"lfanew_huge",
     [](std::vector<uint8_t> &b) { put<uint32_t>(b, 0x3c, 0xfffffff0u); },
     false, kel_error_wrong_format},
    {"bad_pe_signature",
     [](std::vector<uint8_t> &b) { b[layout_of(b).lfanew] = 'X'; },
     false, kel_error_wrong_format},
    {"no_mz", [](std::vector<uint8_t> &b) { b[0] = 'X'; }, false, kel_error_wrong_format},
    {"import_header_version_1",
     [](std::vector<uint8_t> &b) {
       // Machine 0, then 0xffff, then version 1: the start of an anonymous object header. It
       // overwrites the "MZ" as well, so the file no longer begins like a PE image.
       const uint8_t h[6] = {0, 0, 0xff, 0xff, 1, 0};
       std::memcpy(b.data(), h, 6);
     },
     false, kel_error_wrong_format},
    {"huge_section_count",
     [](std::vector<uint8_t> &b) { put<uint16_t>(b, layout_of(b).coff + 2, 0xffff); },
     false, kel_error_wrong_format},
    {"truncated_section_table",
     [](std::vector<uint8_t> &b) { b.resize(layout_of(b).sections + 60); },
     false, kel_error_wrong_format},
    {"truncated_optional_header",
     [](std::vector<uint8_t> &b) { b.resize(layout_of(b).opt + 100); },
     false, kel_error_wrong_format},
    {"tiny_file", [](std::vector<uint8_t> &b) { b.resize(100); }, false, kel_error_wrong_format},
    {"optional_header_too_long",
     [](std::vector<uint8_t> &b) { put<uint16_t>(b, layout_of(b).coff + 16, 241); },
     false, kel_error_wrong_format},
    {"too_many_directories",
     [](std::vector<uint8_t> &b) { put<uint32_t>(b, layout_of(b).opt + 108, 17); },
     false, kel_error_bad_value},
    {"long_name_past_string_table",
     [](std::vector<uint8_t> &b) {
       // The first section's name becomes "/9999999"; the image has no
       // symbol table, so no string table either.
       std::memcpy(b.data() + layout_of(b).sections, "/9999999", 8);
     },
     false, kel_error_no_symbols},
    {"long_name_not_a_number",
     [](std::vector<uint8_t> &b) { std::memcpy(b.data() + layout_of(b).sections, "/12ab\0\0\0", 8); },
     true, kel_error_none},
    {"section_data_past_end",
     [](std::vector<uint8_t> &b) { put<uint32_t>(b, layout_of(b).sections + 20, 0x7ffffff0u); },
     true, kel_error_none},
    {"symbol_table_past_the_end",
     [](std::vector<uint8_t> &b) {
       // The layout is read before anything is written. The patch then claims five symbols at a
       // place 100 bytes past the end of the file.
       const layout l = layout_of(b);
       put<uint32_t>(b, l.coff + 8, static_cast<uint32_t>(b.size() + 100));
       put<uint32_t>(b, l.coff + 12, 5);
     },
     true, kel_error_none},
    {"section_raw_size_past_the_end",
     [](std::vector<uint8_t> &b) { put<uint32_t>(b, layout_of(b).sections + 16, 0x7ffffff0u); },
     true, kel_error_none},
    {"relocation_overflow_count_past_the_end",
     [](std::vector<uint8_t> &b) {
       // With this characteristic set, the true relocation count is kept in the first relocation
       // entry. The relocation pointer is moved 8 bytes past the end, so that entry cannot be
       // read.
       const layout l = layout_of(b);
       put<uint32_t>(b, l.sections + 36, get<uint32_t>(b, l.sections + 36) | IMAGE_SCN_LNK_NRELOC_OVFL);
       put<uint32_t>(b, l.sections + 24, static_cast<uint32_t>(b.size() + 8));
     },
     true, kel_error_none},
    {"section_table_cut_short",
     [](std::vector<uint8_t> &b) {
       // A section header takes 40 bytes, so this cuts off the last byte of the last header. The
       // layout has to be computed before the resize.
       const layout l = layout_of(b);
       b.resize(l.sections + 40 * get<uint16_t>(b, l.coff + 2) - 1);
     },
     false, kel_error_wrong_format},
    {"optional_header_size_zero_with_sections_after_it",
     [](std::vector<uint8_t> &b) { put<uint16_t>(b, layout_of(b).coff + 16, 0); },
     true, kel_error_none},
    {"symbol_count_without_table",
     [](std::vector<uint8_t> &b) {
       // A symbol table pointer of 0 means no table, in contradiction to the count of five.
       const layout l = layout_of(b);
       put<uint32_t>(b, l.coff + 8, 0);
       put<uint32_t>(b, l.coff + 12, 5);
     },
     true, kel_error_none},
};

struct patch_param {
  // Points into kPatches, which lives as long as the program, so the parameters can be copied
  // freely.
  const patch_case *p;
  kel_test::input_kind kind;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter; otherwise
// it would print the raw bytes of the struct.
void PrintTo(const patch_param &p, std::ostream *os) {
  *os << p.p->name << " (" << kel_test::input_kind_name(p.kind) << ")";
}

std::vector<patch_param> patch_params() {
  std::vector<patch_param> v;
  // The loop variable must be a reference, because its address is stored in the parameters. A copy
  // would leave them dangling.
  for (const patch_case &p : kPatches)
    for (kel_test::input_kind k : kel_test::all_input_kinds) v.push_back({&p, k});
  return v;
}

class PeMalformed : public ::testing::TestWithParam<patch_param> {};

// The damaged bytes are checked twice: first with the x64 target named, to see the exact error and
// what state is left, then with no target named, where the full scan has to reach the same
// verdict.
TEST_P(PeMalformed, RefusedWithTheRightErrorOrReadSafely) {
  const patch_case &p = *GetParam().p;
  const kel_test::input_kind kind = GetParam().kind;
  ASSERT_TRUE(build(kImages[0]));
  std::vector<uint8_t> bytes = read_bytes(kImages[0].file);
  p.patch(bytes);
  const std::string name = std::string("bad-") + p.name + ".exe";
  // The damaged images may draw error messages, which the quiet handler takes while the object is
  // checked. The earlier handler is put back afterwards.
  auto saved = kel_set_error_handler(quiet_handler);
  kel_test::malformed_object m = kel_test::open_malformed(bytes, kind, path(name), "pei-x86-64");
  ASSERT_NE(m.obj, nullptr);
  kel *obj = m.obj.get();
  if (!p.accepted) {
    // The target itself refuses, with the error that lets the scan go on
    // (or, for a bad header, the one that stops it).
    EXPECT_EQ(obj->target->check_format[kel_format_object](obj), nullptr);
    EXPECT_EQ(kel_get_error(), p.error) << kel_errmsg(kel_get_error());
    // A refused object must be left without private data or sections, so that the next target in a
    // scan starts from a blank object.
    EXPECT_EQ(obj->format_data, nullptr);
    EXPECT_EQ(obj->first_section, nullptr);
  } else {
    ASSERT_TRUE(kel_check_format(obj, kel_format_object)) << kel_errmsg(kel_get_error());
    EXPECT_STREQ(obj->target->name, "pei-x86-64");
    // Every section's contents can be asked for without harm.
    for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next) {
      // Reading may fail for a section whose data lies past the end of the file, so the result is
      // ignored. The buffer pointer starts as null, which free accepts if nothing was allocated.
      uint8_t *buf = nullptr;
      (void)kel_malloc_and_get_section(obj, sec, &buf);
      std::free(buf);
    }
  }
  kel_set_error_handler(saved);

  // The default scan over every target never crashes either.
  kel_test::malformed_object any =
      kel_test::open_malformed(bytes, kind, path("any-" + name), nullptr);
  ASSERT_NE(any.obj, nullptr);
  saved = kel_set_error_handler(quiet_handler);
  EXPECT_EQ(kel_check_format(any.obj.get(), kel_format_object), p.accepted);
  kel_set_error_handler(saved);
}

INSTANTIATE_TEST_SUITE_P(Patches, PeMalformed, ::testing::ValuesIn(patch_params()),
                         [](const auto &info) {
                           // The input kind is part of the name because each patch runs once per
                           // kind, and GoogleTest needs distinct names.
                           return std::string(info.param.p->name) + "_" +
                                  kel_test::input_kind_name(info.param.kind);
                         });

TEST(PeMalformedDetails, SymbolCountWithoutTableMeansNoSymbolsAndStrippedLocals) {
  ASSERT_TRUE(build(kImages[0]));
  std::vector<uint8_t> b = read_bytes(kImages[0].file);
  const layout l = layout_of(b);
  put<uint32_t>(b, l.coff + 8, 0);
  put<uint32_t>(b, l.coff + 12, 5);
  // The image claims here that its local symbols were not stripped. If the bit is set again after
  // reading, the reader put it there itself because it found no symbol table.
  put<uint16_t>(b, l.coff + 18, get<uint16_t>(b, l.coff + 18) & ~IMAGE_FILE_LOCAL_SYMS_STRIPPED);
  ASSERT_TRUE(write_bytes("nosymtab.exe", b));
  object obj = open("nosymtab.exe");
  ASSERT_TRUE(kel_check_format(obj.get(), kel_format_object));
  EXPECT_EQ(obj->symbol_count, 0u);
  EXPECT_EQ(obj->flags & (KEL_FLAG_SYMBOLS | KEL_FLAG_LOCALS), 0u);
  EXPECT_NE(kel_pe_data(obj.get())->file_header_flags_read & IMAGE_FILE_LOCAL_SYMS_STRIPPED, 0u);
}

TEST(PeMalformedDetails, NoOptionalHeaderIsAccepted) {
  ASSERT_TRUE(build(kImages[0]));
  std::vector<uint8_t> b = read_bytes(kImages[0].file);
  const layout l = layout_of(b);
  // Move the section table up to where the optional header was.
  const uint16_t nscns = get<uint16_t>(b, l.coff + 2);
  // memmove is needed because the ranges can overlap: a 240-byte optional header leaves room for
  // six headers of 40 bytes, and a seventh already reaches into the source. With the length then
  // set to 0, the reader looks for the section table at this very place.
  std::memmove(b.data() + l.opt, b.data() + l.sections, size_t{nscns} * 40);
  put<uint16_t>(b, l.coff + 16, 0);
  ASSERT_TRUE(write_bytes("noopt.exe", b));
  object obj = open("noopt.exe");
  ASSERT_TRUE(kel_check_format(obj.get(), kel_format_object));
  // The entry point is a field of the optional header, so without that header the start address
  // stays 0.
  EXPECT_EQ(obj->start_address, 0u);
  EXPECT_EQ(obj->section_count, nscns);
  // Without an image base the addresses are the RVAs.
  EXPECT_EQ(obj->first_section->vma, 0x1000u);
}

// The bytes of directories 1 to 15 are still in the file, but with a count of 1 they must not be
// read. Directory 0 is emptied by its size, so all sixteen are expected to be zero.
TEST(PeMalformedDetails, FewerDirectoriesLeaveTheRestZero) {
  ASSERT_TRUE(build(kImages[4]));
  std::vector<uint8_t> b = read_bytes(kImages[4].file);
  const layout l = layout_of(b);
  put<uint32_t>(b, l.opt + 92, 1);  // PE32: NumberOfRvaAndSizes
  // Directory 0 with size 0 but an address: the address reads as 0.
  put<uint32_t>(b, l.opt + 96, 0x1234);
  // In PE32 the directories start at offset 96 of the optional header, eight bytes each: the
  // address, then the size.
  put<uint32_t>(b, l.opt + 100, 0);
  ASSERT_TRUE(write_bytes("fewdirs.exe", b));
  object obj = open("fewdirs.exe");
  ASSERT_TRUE(kel_check_format(obj.get(), kel_format_object));
  const pe_opthdr &o = kel_pe_data(obj.get())->pe_opthdr;
  EXPECT_EQ(o.NumberOfRvaAndSizes, 1u);
  for (const pe_data_directory &d : o.DataDirectory) {
    EXPECT_EQ(d.VirtualAddress, 0u);
    EXPECT_EQ(d.Size, 0u);
  }
}

TEST(PeAddressArithmetic, Pe32WrapsAt32BitsAndPe32PlusDoesNot) {
  ASSERT_TRUE(build(kImages[4]));
  ASSERT_TRUE(build(kImages[0]));
  {
    std::vector<uint8_t> b = read_bytes(kImages[4].file);
    const layout l = layout_of(b);
    // PE32 keeps a four-byte ImageBase at offset 28 of the optional header; PE32+ keeps an
    // eight-byte one at offset 24, as used in the last block.
    put<uint32_t>(b, l.opt + 28, 0x10000000u);       // ImageBase
    put<uint32_t>(b, l.sections + 12, 0xfffff000u);  // first VirtualAddress
    ASSERT_TRUE(write_bytes("wrap32.exe", b));
    object obj = open("wrap32.exe");
    ASSERT_TRUE(kel_check_format(obj.get(), kel_format_object));
    // 0x10000000 + 0xfffff000 is 0x10ffff000, and dropping the carry out of 32 bits leaves
    // 0x0ffff000.
    EXPECT_EQ(obj->first_section->vma, 0x0ffff000u);
  }
  {
    std::vector<uint8_t> b = read_bytes(kImages[4].file);
    const layout l = layout_of(b);
    put<uint32_t>(b, l.opt + 28, 0xfffff000u);  // ImageBase
    put<uint32_t>(b, l.opt + 16, 0x1000u);      // AddressOfEntryPoint
    ASSERT_TRUE(write_bytes("entry32.exe", b));
    object obj = open("entry32.exe");
    ASSERT_TRUE(kel_check_format(obj.get(), kel_format_object));
    // 0xfffff000 + 0x1000 is 0x100000000, which is 0 in 32 bits. The 64-bit image below uses the
    // same numbers and keeps the carry.
    EXPECT_EQ(obj->start_address, 0u);
  }
  {
    std::vector<uint8_t> b = read_bytes(kImages[0].file);
    const layout l = layout_of(b);
    put<uint64_t>(b, l.opt + 24, 0xfffff000u);  // ImageBase
    put<uint32_t>(b, l.opt + 16, 0x1000u);
    ASSERT_TRUE(write_bytes("entry64.exe", b));
    object obj = open("entry64.exe");
    ASSERT_TRUE(kel_check_format(obj.get(), kel_format_object));
    EXPECT_EQ(obj->start_address, 0x100000000u);
  }
}

TEST(PeSectionSizes, UninitialisedDataTakesVirtualSize) {
  ASSERT_TRUE(build(kImages[0]));
  std::vector<uint8_t> b = read_bytes(kImages[0].file);
  const layout l = layout_of(b);
  // Section headers are 40 bytes long, so index 2 is the third. The image needs at least three
  // sections, and the list is later walked in the same order as the table.
  const size_t s = l.sections + 40 * 2;  // third section
  put<uint32_t>(b, s + 8, 0x400);        // VirtualSize
  put<uint32_t>(b, s + 16, 0);           // SizeOfRawData
  put<uint32_t>(b, s + 20, 0);           // PointerToRawData
  // The bits are uninitialized data, readable and writable, so the section must come out
  // allocated, without contents and not read-only.
  put<uint32_t>(b, s + 36, 0xc0000080u);
  const size_t t = l.sections + 40 * 1;  // second section: raw larger
  // A virtual size of 4 lies below the raw size in the file, so the section's size becomes 4 and
  // not the padded raw size.
  put<uint32_t>(b, t + 8, 0x4);
  ASSERT_TRUE(write_bytes("bss.exe", b));
  object obj = open("bss.exe");
  ASSERT_TRUE(kel_check_format(obj.get(), kel_format_object));
  kel_section *second = obj->first_section->next;
  kel_section *third = second->next;
  EXPECT_EQ(second->size, 4u);
  EXPECT_EQ(third->size, 0x400u);
  EXPECT_EQ(third->flags & KEL_SEC_HAS_CONTENTS, 0u);
  EXPECT_NE(third->flags & KEL_SEC_ALLOC, 0u);
  EXPECT_EQ(third->flags & KEL_SEC_READONLY, 0u);
}

TEST(PeSectionAlignment, CharacteristicsAlignmentAndNameTable) {
  ASSERT_TRUE(build(kImages[0]));
  ASSERT_TRUE(build(kImages[4]));
  std::vector<uint8_t> b = read_bytes(kImages[0].file);
  const layout l = layout_of(b);
  // The alignment field is in bits 20 to 23 and holds the power plus one: 6 means 2 to the 5th, 32
  // bytes. The value is ORed in, which gives 6 only if the field's other bits were clear.
  put<uint32_t>(b, l.sections + 36, get<uint32_t>(b, l.sections + 36) | 0x00600000u);  // 32 bytes
  ASSERT_TRUE(write_bytes("align.exe", b));
  object x64 = open("align.exe");
  ASSERT_TRUE(kel_check_format(x64.get(), kel_format_object));
  EXPECT_EQ(x64->first_section->alignment_power, 5u);

  struct row {
    const char *name;
    // Expected alignment powers for new sections: 0 is 1 byte, 2 is 4 bytes, 4 is 16 bytes.
    // ".textual" gets 4 on the 64-bit target, so a name that merely begins with ".text" is enough
    // there, while ".bssx" falls back to 2 and does not share the value of ".bss".
    uint32_t pe32, pe32plus;
  };
  const row rows[] = {{".stabstr", 0, 0}, {".stab", 2, 2},    {".stabs", 2, 2},
                      {".textual", 2, 4}, {".bss", 2, 4},     {".bssx", 2, 2},
                      {".debug_x", 0, 0}, {".ctors", 2, 2},   {".idata$2", 2, 2},
                      {".other", 2, 2}};
  object x86 = open(kImages[4].file);
  ASSERT_TRUE(kel_check_format(x86.get(), kel_format_object));
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    kel_section *a = kel_make_section_anyway(x86.get(), r.name);
    kel_section *c = kel_make_section_anyway(x64.get(), r.name);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(a->alignment_power, r.pe32);
    EXPECT_EQ(c->alignment_power, r.pe32plus);
  }
}

TEST(PeSectionFlags, CharacteristicsMapToSectionFlags) {
  ASSERT_TRUE(build(kImages[0]));
  object obj = open(kImages[0].file);
  ASSERT_TRUE(kel_check_format(obj.get(), kel_format_object));
  struct row {
    const char *name;
    uint32_t characteristics;
    uint32_t flags;
    // What the hook returns. The last two rows use bits it reports as failures, yet the flags it
    // works out from the remaining bits are still expected.
    bool ok;
  };
  // ".x" has no characteristics at all: without the write bit it is read-only, and without the
  // read bit it is marked NOREAD. 0x200 makes ".comment" debugging data, 0x800 excludes
  // ".drectve", and 0x10000000 marks ".shared" as shared. ".gnu.linkonce.t.f" has the same bits as
  // ".text" and gets LINK_ONCE from its name.
  const row rows[] = {
      {".data", 0xc0000040u, KEL_SEC_DATA | KEL_SEC_ALLOC | KEL_SEC_LOAD, true},
      {".text", 0x60000020u, KEL_SEC_CODE | KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_READONLY, true},
      {".debug_info", 0x42000040u, KEL_SEC_DEBUGGING | KEL_SEC_READONLY, true},
      {".x", 0, KEL_SEC_READONLY | KEL_SEC_COFF_NOREAD, true},
      {".comment", 0x42000200u, KEL_SEC_DEBUGGING | KEL_SEC_READONLY, true},
      {".drectve", 0x40000800u, KEL_SEC_READONLY | KEL_SEC_EXCLUDE, true},
      {".shared", 0xd0000040u, KEL_SEC_DATA | KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_COFF_SHARED, true},
      {".gnu.linkonce.t.f", 0x60000020u,
       KEL_SEC_CODE | KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_READONLY | KEL_SEC_LINK_ONCE, true},
      {".dsect", 0x40000001u, KEL_SEC_READONLY, false},
      {".nocache", 0x44000040u, KEL_SEC_DATA | KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_READONLY, false},
  };
  auto saved = kel_set_error_handler(quiet_handler);
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // A zeroed header with just the characteristics set, so the result depends on those bits and
    // the name. The open object merely gives the hook an object and a section to work with.
    coff_scnhdr hdr{};
    hdr.s_flags = r.characteristics;
    uint32_t flags = 0;
    EXPECT_EQ(x86_64_pei_backend_data.styp_to_sec_flags_hook(obj.get(), &hdr, r.name,
                                                             obj->first_section, &flags),
              r.ok);
    EXPECT_EQ(flags, r.flags);
  }
  kel_set_error_handler(saved);
}

// Contrary to what its name suggests, bad_format_hook returns true for a machine number the target
// takes. It is called with a null object, so it has to decide from the file header alone.
TEST(PeMachines, I386TargetTakesItsCoffMagicNumbersOnly) {
  const unsigned magics[] = {0x14c, 0x154, 0x175, 0x10d};
  for (unsigned m : magics) {
    coff_filehdr f{};
    f.f_magic = static_cast<uint16_t>(m);
    EXPECT_TRUE(i386_pei_backend_data.bad_format_hook(nullptr, &f)) << m;
    EXPECT_FALSE(x86_64_pei_backend_data.bad_format_hook(nullptr, &f)) << m;
  }
  coff_filehdr f{};
  f.f_magic = 0x8664;
  EXPECT_FALSE(i386_pei_backend_data.bad_format_hook(nullptr, &f));
  EXPECT_TRUE(x86_64_pei_backend_data.bad_format_hook(nullptr, &f));
}

// Both the plain "L" and the ".L" prefix count as local on either target. "_Lfoo" does not,
// because the prefix must stand at the very start of the name.
TEST(PeLocalLabels, LAndDotLAreLocal) {
  for (const kel_target *t : {&i386_pei_vec, &x86_64_pei_vec}) {
    EXPECT_TRUE(t->is_local_label_name(nullptr, "Lfoo"));
    EXPECT_TRUE(t->is_local_label_name(nullptr, ".Lfoo"));
    EXPECT_FALSE(t->is_local_label_name(nullptr, "_Lfoo"));
  }
}

}  // namespace

namespace {

using namespace pe_test;

TEST(PeLongSectionNames, NamesComeFromTheStringTableWithinItsSize) {
  const image_kind &k = kImages[2];  // DWARF sections have long names
  ASSERT_TRUE(build(k));
  std::vector<uint8_t> b = read_bytes(k.file);
  const layout l = layout_of(b);
  const uint32_t symptr = get<uint32_t>(b, l.coff + 8);
  const uint32_t nsyms = get<uint32_t>(b, l.coff + 12);
  ASSERT_NE(symptr, 0u);
  // The string table follows the symbol table directly, at 18 bytes per symbol. Its first four
  // bytes are its size, which counts those four bytes too.
  const size_t table = symptr + size_t{nsyms} * 18;
  struct row {
    // 3 is smaller than the size word itself. 5 is a possible size but leaves one byte for names,
    // so the long names lie outside the table. The third row writes back the size already in the
    // file, showing that the rewriting does no harm by itself.
    uint32_t size_word;
    bool accepted;
  };
  // 0-3: a bad size; 5: every "/N" offset + 2 reaches past the table.
  for (const row r : {row{3, false}, row{5, false}, row{get<uint32_t>(b, table), true}}) {
    SCOPED_TRACE(r.size_word);
    std::vector<uint8_t> c = b;
    put<uint32_t>(c, table, r.size_word);
    ASSERT_TRUE(write_bytes("strtab.exe", c));
    object obj = open("strtab.exe", k.target);
    auto saved = kel_set_error_handler(quiet_handler);
    // Asking the named target directly keeps its error from being replaced while other targets are
    // tried.
    const kel_target *t = obj->target->check_format[kel_format_object](obj.get());
    kel_set_error_handler(saved);
    EXPECT_EQ(t != nullptr, r.accepted);
    if (!r.accepted) {
      EXPECT_EQ(kel_get_error(), kel_error_bad_value);
    } else {
      // ".debug_abbrev" has 13 characters and the header field holds 8, so finding the section by
      // this name proves that the name came from the string table.
      EXPECT_NE(kel_get_section_by_name(obj.get(), ".debug_abbrev"), nullptr);
    }
  }
}

}  // namespace

namespace {

using namespace pe_test;

// The exported optional-header decoders give what the recogniser stored
// for the image (the recogniser decodes through the same back-end slot).
TEST(PeExportedDecoders, OptionalHeaderDecodesAsTheRecogniserDid) {
  struct row {
    const image_kind &kind;
    // Both decoders share this signature: the object, the raw optional header as stored in the
    // file, and the structure to fill.
    void (*decode)(kel *, const void *, coff_aouthdr *);
  };
  for (const row r : {row{kImages[0], _kel_pex64i_swap_aouthdr_in},
                      row{kImages[4], _kel_pei_swap_aouthdr_in}}) {
    SCOPED_TRACE(r.kind.file);
    ASSERT_TRUE(build(r.kind));
    object obj = open(r.kind.file);
    ASSERT_TRUE(kel_check_format(obj.get(), kel_format_object));
    const std::vector<uint8_t> b = read_bytes(r.kind.file);
    const layout l = layout_of(b);
    // Starts zeroed because the memcmp below covers the whole pe part, including padding and
    // anything the decoder leaves alone.
    coff_aouthdr a{};
    r.decode(obj.get(), b.data() + l.opt, &a);
    const pe_opthdr &want = kel_pe_data(obj.get())->pe_opthdr;
    EXPECT_EQ(std::memcmp(&a.pe, &want, sizeof want), 0);
    // The start address includes the image base, so the decoder must have added it to the entry
    // point already.
    EXPECT_EQ(a.entry, obj->start_address);
    EXPECT_EQ(a.magic, want.Magic);
  }
}

}  // namespace
