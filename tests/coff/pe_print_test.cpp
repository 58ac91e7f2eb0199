// The private-data report of PE images (kel-dump -p) against llvm-objdump
// -p for the headers and directories and llvm-readobj for the import,
// export, base-relocation and debug tables.

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "support.h"

namespace {

using namespace pe_test;

// One image to link and report on. The test reads facts out of these strings: a triple starting
// with "x86_64" picks the x64 import library, ".exe" in the name demands base relocations, and
// "/debug" in the link options demands a CodeView entry. The name also goes into the object and
// import library names, so it must be unique.
struct report_image {
  const char *name;
  const char *triple;
  const char *link;  // lld-link options
};

// The DLL rows carry /debug and the EXE rows /dynamicbase, so the CodeView check runs on the DLLs
// and the check for at least one relocation on the EXEs. A new row with other options changes
// which checks apply to it.
constexpr report_image kReportImages[] = {
    {"rep64.dll", "x86_64-pc-windows-msvc", "/dll /debug /pdb:rep64.pdb"},
    {"rep32.dll", "i686-pc-windows-msvc", "/dll /debug /pdb:rep32.pdb"},
    {"rep64.exe", "x86_64-pc-windows-msvc", "/dynamicbase /highentropyva:no /largeaddressaware:no"},
    {"rep32.exe", "i686-pc-windows-msvc", "/dynamicbase"},
};

// The declarations give the image something to report in its tables. func1 and data1 come from the
// import library, pointers[] holds two absolute addresses that need base relocations, and the two
// dllexport items are the two named exports counted at the end of the test.
const char kSource[] =
    "extern int func1(int);\n"
    "extern __declspec(dllimport) int data1;\n"
    "int counter = 4;\n"
    "int *pointers[] = { &counter, &counter };\n"
    "__declspec(dllexport) int exported(int x) { return x + *pointers[1]; }\n"
    "__declspec(dllexport) int other = 5;\n"
    "int main(void) { return func1(data1); }\n"
    "int _DllMainCRTStartup(void) { return 1; }\n";

// TZ=UTC matches the setting llvm-objdump is run with, so both tools print the same time stamp
// text. The file name is added to the command unquoted and must hold no blanks or shell
// characters.
std::string report(const std::string &file) {
  return output_of("TZ=UTC LC_ALL=C '" KEL_BINARY_DIR "/examples/kel-dump/kel-dump' -p " + file);
}

// "Key   value" lines of a report, by key, the first value word each.
std::map<std::string, std::string> header_fields(const std::string &text) {
  // emplace keeps the first value seen for a key, so a later line that happens to start with the
  // same word cannot replace a header field.
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  // A row is one word without blanks, then a word made up wholly of hex digits. "Magic  020b
  // (PE32+)" gives Magic and 020b, while a line whose second word is ordinary text is dropped.
  static const std::regex row("^([A-Za-z0-9/]+)[ \t]+([0-9a-fA-F]+)\\b.*$");
  while (std::getline(in, line)) {
    // A date starts with a weekday name, which the row pattern rejects. The text after the nine
    // characters of the key is therefore kept whole, from its first non-blank on, and is later
    // compared as a string.
    if (line.rfind("Time/Date", 0) == 0) {
      out.emplace("Time/Date", line.substr(line.find_first_not_of(" \t", 9)));
      continue;
    }
    std::smatch m;
    if (std::regex_match(line, m, row)) out.emplace(m[1].str(), m[2].str());
  }
  return out;
}

class PeReport : public ::testing::TestWithParam<report_image> {};

// The report is taken once and then searched for what each reference tool lists. Most loops walk
// the reference's rows, so a missing row in the report fails, but an extra one shows up only where
// a count is checked.
TEST_P(PeReport, MatchesTheReferenceTools) {
  const report_image &k = GetParam();
  {
    // The inner block closes both streams, which flushes the files before llvm-dlltool and clang
    // read them.
    std::ofstream f(path("rep.c"));
    f << kSource;
    std::ofstream d(path("rep.def"));
    // DATA marks data1 as a variable, so the import library offers no jump stub for it and the
    // code must reach it through its dllimport declaration. func1 is declared plainly and gets a
    // stub.
    d << "LIBRARY imp.dll\nEXPORTS\n func1\n data1 DATA\n";
  }
  // rfind with start position 0 can match at index 0 alone, which makes this a prefix test.
  const bool x64 = std::string(k.triple).rfind("x86_64", 0) == 0;
  const std::string base = k.name;
  ASSERT_TRUE(run(std::string("llvm-dlltool -m ") + (x64 ? "i386:x86-64" : "i386") +
                  " -d rep.def -l rep-" + base + ".lib" + (x64 ? "" : " -k")));
  ASSERT_TRUE(run(std::string("clang --target=") + k.triple + " -c rep.c -o rep-" + base +
                  ".obj && lld-link /nologo /entry:main /subsystem:console /nodefaultlib " +
                  k.link + " rep-" + base + ".obj rep-" + base + ".lib /out:" + base +
                  " >/dev/null"));
  const std::string ours = report(base);

  // Headers: every numeric field llvm-objdump prints, by its name.
  const auto theirs_h = header_fields(output_of("TZ=UTC llvm-objdump -p " + base));
  const auto ours_h = header_fields(ours);
  // Counts the fields present in both outputs. Keys the report lacks are skipped, so without the
  // minimum of 25 below, a change of field names could leave nothing compared and still pass.
  int compared = 0;
  for (const auto &[key, value] : theirs_h) {
    auto it = ours_h.find(key);
    if (it == ours_h.end()) continue;
    if (key == "Time/Date") {
      EXPECT_EQ(it->second, value) << key;
    } else {
      // Comparing as base-16 numbers ignores differences in zero padding: "00001000" and "1000"
      // both read as 0x1000.
      EXPECT_EQ(std::strtoull(it->second.c_str(), nullptr, 16),
                std::strtoull(value.c_str(), nullptr, 16))
          << key;
    }
    ++compared;
  }
  EXPECT_GE(compared, 25);

  // The data directory: address and size of each entry.
  const std::regex entry("Entry ([0-9a-f]) ([0-9a-f]+) ([0-9a-f]+) ");
  // The index in the pattern is one hex digit, so the sixteen entries run from 0 to f. This count
  // covers the report itself, while the loop below takes its entries from llvm-objdump.
  int entries = 0;
  for (std::sregex_iterator it(ours.begin(), ours.end(), entry), end; it != end; ++it) ++entries;
  EXPECT_EQ(entries, 16);
  // The pattern also fits rows elsewhere in the output, so grep keeps the heading and the 16 lines
  // after it.
  const std::string dirs = output_of("llvm-objdump -p " + base + " | grep -A16 'The Data Directory'");
  for (std::sregex_iterator it(dirs.begin(), dirs.end(), entry), end;
       it != end; ++it) {
    const std::string want = "Entry " + (*it)[1].str() + " ";
    const size_t at = ours.find(want);
    ASSERT_NE(at, std::string::npos);
    std::smatch m;
    // Cutting the report down to this one line stops the pattern from matching a later entry when
    // this one is malformed.
    const std::string line = ours.substr(at, ours.find('\n', at) - at);
    ASSERT_TRUE(std::regex_search(line, m, entry));
    EXPECT_EQ(std::strtoull(m[2].str().c_str(), nullptr, 16),
              std::strtoull((*it)[2].str().c_str(), nullptr, 16));
    EXPECT_EQ(std::strtoull(m[3].str().c_str(), nullptr, 16),
              std::strtoull((*it)[3].str().c_str(), nullptr, 16));
  }

  // Imports: the DLL and its members.
  const std::string imports = output_of("llvm-readobj --coff-imports " + base);
  EXPECT_NE(ours.find("\tDLL Name: imp.dll\n"), std::string::npos) << ours;
  // The number in parentheses is part of the match, but only the symbol name is looked up in the
  // report.
  const std::regex import_row("Symbol: (\\S+) \\((\\d+)\\)");
  for (std::sregex_iterator it(imports.begin(), imports.end(), import_row), end;
       it != end; ++it)
    EXPECT_NE(ours.find("  " + (*it)[1].str() + "\n"), std::string::npos) << (*it)[1].str();

  // Exports: every named export, with its ordinal.
  const std::string exports = output_of("llvm-readobj --coff-exports " + base);
  int named = 0;
  // The pattern spans three consecutive lines of the reference output, so an export without a name
  // does not match and is not counted.
  const std::regex export_row("Ordinal: (\\d+)\n\\s*Name: (\\S+)\n\\s*RVA: (0x[0-9A-F]+)");
  for (std::sregex_iterator it(exports.begin(), exports.end(), export_row),
       end;
       it != end; ++it) {
    EXPECT_NE(ours.find("] " + (*it)[2].str() + "\n"), std::string::npos) << (*it)[2].str();
    char rva[64];
    // The address is padded with zeros to at least four lower-case digits: 0x10 becomes " 0010
    // Export RVA" and 0x12345 keeps its five digits. The reference prints upper-case hex, hence
    // the trip through a number.
    std::snprintf(rva, sizeof rva, " %04llx Export RVA\n",
                  std::strtoull((*it)[3].str().c_str(), nullptr, 16));
    EXPECT_NE(ours.find(rva), std::string::npos) << rva;
    ++named;
  }
  EXPECT_EQ(named, 2);

  // Base relocations: one row per entry, with its address and type.
  const std::string relocs = output_of("llvm-readobj --coff-basereloc " + base);
  int rows = 0;
  const std::regex reloc_row("Type: (\\w+)\n\\s*Address: (0x[0-9A-F]+)");
  for (std::sregex_iterator it(relocs.begin(), relocs.end(), reloc_row),
       end;
       it != end; ++it) {
    char row[64];
    // Here the padding is with blanks, so address 0x10 is sought as " [  10] " followed by the
    // type name exactly as llvm-readobj spells it.
    std::snprintf(row, sizeof row, " [%4llx] %s",
                  std::strtoull((*it)[2].str().c_str(), nullptr, 16), (*it)[1].str().c_str());
    EXPECT_NE(ours.find(row), std::string::npos) << row;
    ++rows;
  }
  if (std::string(k.name).find(".exe") != std::string::npos) EXPECT_GT(rows, 0);

  // The debug directory's CodeView entry, with the same signature.
  if (std::string(k.link).find("/debug") != std::string::npos) {
    const std::string dbg = output_of("llvm-readobj --coff-debug-directory " + base);
    std::smatch m;
    // Size, address and file pointer must stand on consecutive lines, and the search takes the
    // first debug entry that has them. They are then looked up as three eight-digit lower-case
    // words, so a size of 0x1D is sought as "0000001d".
    ASSERT_TRUE(std::regex_search(dbg, m, std::regex("SizeOfData: (0x[0-9A-F]+)\n\\s*AddressOfRawData: (0x[0-9A-F]+)\n\\s*PointerToRawData: (0x[0-9A-F]+)")));
    char row[96];
    std::snprintf(row, sizeof row, "CodeView %08llx %08llx %08llx\n",
                  std::strtoull(m[1].str().c_str(), nullptr, 16),
                  std::strtoull(m[2].str().c_str(), nullptr, 16),
                  std::strtoull(m[3].str().c_str(), nullptr, 16));
    EXPECT_NE(ours.find(row), std::string::npos) << row << ours;
    // RSDS marks a CodeView record that names a PDB 7.0 file. This looks for the start of the
    // signature text and does not compare its value.
    EXPECT_NE(ours.find("(format RSDS signature "), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, PeReport, ::testing::ValuesIn(kReportImages),
                         [](const auto &info) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, so "rep64.dll" becomes "rep64_dll".
                           std::string n = info.param.name;
                           for (char &c : n)
                             if (c == '.') c = '_';
                           return n;
                         });

// ---- Function tables of PE32 images ----

// A yaml2obj PE32 image whose ".text" is TEXT and ".pdata" PDATA (hex),
// of virtual size PDATA_SIZE.
bool make_pdata_image(const std::string &file, const char *text, const char *pdata,
                      unsigned pdata_size) {
  // Image base 4194304 is 0x400000, which puts .text at 0x401000 and .pdata at 0x402000, the
  // addresses the expected tables show. The size of .text is half its hex digits, so TEXT needs an
  // even number of them. PDATA_SIZE is given apart from PDATA and must be kept in step by the
  // caller.
  std::ofstream y(path(file + ".yaml"));
  y << "--- !COFF\n"
       "OptionalHeader:\n"
       "  AddressOfEntryPoint: 4096\n"
       "  ImageBase: 4194304\n"
       "  SectionAlignment: 4096\n"
       "  FileAlignment: 512\n"
       "  MajorOperatingSystemVersion: 6\n"
       "  MinorOperatingSystemVersion: 0\n"
       "  MajorImageVersion: 0\n"
       "  MinorImageVersion: 0\n"
       "  MajorSubsystemVersion: 6\n"
       "  MinorSubsystemVersion: 0\n"
       "  Subsystem: IMAGE_SUBSYSTEM_WINDOWS_CUI\n"
       "  DLLCharacteristics: [ ]\n"
       "  SizeOfStackReserve: 1048576\n"
       "  SizeOfStackCommit: 4096\n"
       "  SizeOfHeapReserve: 1048576\n"
       "  SizeOfHeapCommit: 4096\n"
       "header:\n"
       "  Machine: IMAGE_FILE_MACHINE_I386\n"
       "  Characteristics: [ IMAGE_FILE_EXECUTABLE_IMAGE, IMAGE_FILE_32BIT_MACHINE ]\n"
       "sections:\n"
       "  - Name: .text\n"
       "    Characteristics: [ IMAGE_SCN_CNT_CODE, IMAGE_SCN_MEM_EXECUTE, "
       "IMAGE_SCN_MEM_READ ]\n"
       "    VirtualAddress: 4096\n"
       "    VirtualSize: "
    << std::strlen(text) / 2
    << "\n"
       "    SectionData: '"
    << text
    << "'\n"
       "  - Name: .pdata\n"
       "    Characteristics: [ IMAGE_SCN_CNT_INITIALIZED_DATA, IMAGE_SCN_MEM_READ ]\n"
       "    VirtualAddress: 8192\n"
       "    VirtualSize: "
    << pdata_size << "\n    SectionData: '" << pdata << "'\nsymbols: []\n...\n";
  // The explicit close flushes the YAML before yaml2obj reads it. The destructor would run only
  // after the command.
  y.close();
  return run("yaml2obj " + file + ".yaml -o " + file);
}

// The text a printer writes for FILE.
std::string printed(const std::string &file, bool (*printer)(kel *, void *)) {
  // Failures come back as text instead of an assertion, so they surface as a mismatch with the
  // expected table in the calling test.
  object obj = open(file);
  if (obj == nullptr || !kel_check_format(obj.get(), kel_format_object)) return "(unreadable)";
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  if (f == nullptr) return "(no stream)";
  const bool ok = printer(obj.get(), f);
  // The stream sets buf and len when it is flushed or closed, so the close has to come before the
  // string is built. The buffer then belongs to this function, which frees it.
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return ok ? out : out + "(failed)";
}

TEST(PeFunctionTable, TwentyAndEightByteEntries) {
  const char *const heading20 =
      "\nThe Function Table (interpreted .pdata section contents)\n"
      " vma:\t\tBegin    End      EH       EH       PrologEnd  Exception\n"
      "     \t\tAddress  Address  Handler  Data     Address    Mask\n";
  const char *const heading8 =
      "\nThe Function Table (interpreted .pdata section contents)\n"
      " vma:\t\tBegin    Prolog   Function Flags    Exception EH\n"
      "     \t\tAddress  Length   Length   32b exc  Handler   Data\n";
  struct table_case {
    const char *name;
    const char *text;
    const char *pdata;
    unsigned pdata_size;
    // True sends the image straight to the eight-byte printer, whose whole output must equal the
    // expected text. False goes through kel-dump -p, which prints these i386 images with 20-byte
    // entries, and the expected text may stand anywhere in the report.
    bool compressed;
    // In the first case handler 0x2011 prints as 2010 and prolog end 0x100B as 1008; the mask is
    // handler bit 0 times 4 plus the two prolog bits, 4 + 3 = 7. The second case gives 4 + 1 = 5.
    // In the third, the word 0xC0000304 holds prolog length 4, function length 3 and both flag
    // bits, and 0x401008 - 8 is where 00401234 and 55667788 are stored.
    std::string expected;
  } const cases[] = {
      // A virtual size of 30: the warning, then the one whole entry, its
      // handler bit 0 and prolog-end bits 0-1 making the mask.
      {"pdata20.exe", "C3C3C3C3C3C3C3C3",
       "001000000810000011200000000000000B100000AAAAAAAAAAAAAAAAAAAA", 30, false,
       std::string("Warning, .pdata section size (30) is not a multiple of 20\n") + heading20 +
           " 00402000\t00001000 00001008 00002010 00000000 00001008   7\n"},
      // An all-zero entry ends the table.
      {"pdata20z.exe", "C3C3C3C3",
       "01000000020000000300000004000000050000000000000000000000000000000000000000000000"
       "0100000002000000030000000400000005000000",
       60, false,
       std::string(heading20) +
           " 00402000\t00000001 00000002 00000000 00000004 00000004   5\n"},
      // The handler and its data sit in the 8 bytes before the function.
      {"pdata8.exe", "34124000887766550000C3C3", "08104000040300C000000000", 12, true,
       std::string("Warning, .pdata section size (12) is not a multiple of 8\n") + heading8 +
           " 00402000\t00401008 00000004 00000003  1   1   00401234  55667788\n"},
  };
  for (const table_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(make_pdata_image(c.name, c.text, c.pdata, c.pdata_size));
    if (c.compressed) {
      EXPECT_EQ(printed(c.name, _kel_pe_print_ce_compressed_pdata), c.expected);
    } else {
      const std::string out = report(c.name);
      const size_t at = out.find(c.expected);
      EXPECT_NE(at, std::string::npos) << out;
    }
  }
}

// ---- The resource tree ----

// Images with llvm-rc/llvm-cvtres resources.
bool build_rsrc_image(const std::string &file, const char *triple, const char *machine) {
  {
    std::ofstream rc(path(file + ".rc"));
    // This makes two resource types: RCDATA with the names 1 and NAMED, and STRING with one block,
    // because strings 1 and 2 fall into the same block of sixteen. The item count in
    // TreeMatchesTheReference depends on it.
    rc << "1 RCDATA { \"hello\" }\n"
          "NAMED RCDATA { \"abc\", \"defg\" }\n"
          "STRINGTABLE { 1, \"one\" 2, \"two\" }\n";
    std::ofstream c(path(file + ".c"));
    c << "int main(void) { return 0; }\n";
  }
  // Each step needs the file the step before it wrote, and && stops the chain at the first
  // failure. llvm-cvtres turns the compiled resources into an object that the linker takes like
  // any other.
  return run("llvm-rc /fo " + file + ".res " + file + ".rc && llvm-cvtres /machine:" +
             machine + " /out:" + file + ".rsrc.obj " + file + ".res && clang --target=" +
             triple + " -c " + file + ".c -o " + file + ".obj && lld-link /nologo /entry:main "
             "/subsystem:console /nodefaultlib " + file + ".obj " + file + ".rsrc.obj /out:" +
             file + " >/dev/null");
}

// The table and leaf offsets and the leaves' address and size, in the
// order printed.
std::vector<std::string> rsrc_items_of_report(const std::string &out) {
  std::vector<std::string> r;
  // The heading must be present: without it find gives npos and substr throws. The caller asserts
  // it first.
  std::istringstream in(out.substr(out.find("The .rsrc Resource Directory")));
  std::string line;
  // The root's Type table is left out on purpose of the pattern, so the items start with the
  // tables below it.
  const std::regex table(R"(^([0-9a-f]{3}) +(Name|Language) Table)");
  const std::regex leaf(R"(^([0-9a-f]{3}) +Leaf: Addr: 0x([0-9a-f]+), Size: 0x([0-9a-f]+))");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, table)) r.push_back("table " + std::to_string(number("0x" + m[1].str())));
    // A leaf adds two items, its own offset and then its data's address and size. The reference
    // list is built in the same order and format, so the two vectors can be compared directly.
    if (std::regex_search(line, m, leaf)) {
      r.push_back("leaf " + std::to_string(number("0x" + m[1].str())));
      r.push_back("data " + std::to_string(number("0x" + m[2].str())) + " " +
                  std::to_string(number("0x" + m[3].str())));
    }
  }
  return r;
}

std::vector<std::string> rsrc_items_of_reference(const std::string &file) {
  std::vector<std::string> r;
  // The address and the size arrive as separate fields. The address is held here until DataSize
  // follows, which relies on llvm-readobj printing DataRVA first.
  uint64_t rva = 0;
  for (const auto &[k, v] : fields(output_of("llvm-readobj --coff-resources " + file))) {
    if (k == "Table Offset") r.push_back("table " + std::to_string(number(v)));
    if (k == "Entry Offset") r.push_back("leaf " + std::to_string(number(v)));
    if (k == "DataRVA") rva = number(v);
    if (k == "DataSize") r.push_back("data " + std::to_string(rva) + " " + std::to_string(number(v)));
  }
  return r;
}

TEST(PeResources, TreeMatchesTheReference) {
  struct rsrc_case {
    const char *file, *triple, *machine;
  } const cases[] = {{"rsrc64.exe", "x86_64-pc-windows-msvc", "x64"},
                     {"rsrc32.exe", "i686-pc-windows-msvc", "x86"}};
  for (const rsrc_case &c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(build_rsrc_image(c.file, c.triple, c.machine));
    const std::string out = report(c.file);
    ASSERT_NE(out.find("\nThe .rsrc Resource Directory section:\n"), std::string::npos) << out;
    // The expected total is 2 name tables + 3 language tables + 3 leaves at two items each, 11 in
    // all. Checking it separately keeps two empty lists from passing as equal.
    const auto items = rsrc_items_of_report(out);
    // Two name tables (STRING, RCDATA), three language tables, three leaves.
    EXPECT_EQ(items.size(), 2u + 3u + 3u * 2);
    EXPECT_EQ(items, rsrc_items_of_reference(c.file));
    EXPECT_NE(out.find("name: [val: "), std::string::npos);
    EXPECT_NE(out.find("]: NAMED, Value: "), std::string::npos);
    EXPECT_NE(out.find(" String table starts at offset: "), std::string::npos);
    EXPECT_NE(out.find(" Resources start at offset: "), std::string::npos);
    EXPECT_EQ(out.find("Corrupt"), std::string::npos);
  }
}

// Patched trees: each is reported as corrupt, and printing ends.
TEST(PeResources, CorruptTreesAreReported) {
  ASSERT_TRUE(build_rsrc_image("rsrc64.exe", "x86_64-pc-windows-msvc", "x64"));
  const std::vector<uint8_t> orig = read_bytes("rsrc64.exe");
  // File offset of the section's data. The patch offsets count from the start of the section,
  // where the root directory lies, so the two are added when patching.
  uint64_t rsrc = 0;
  for (const ref_section &s : reference_sections("rsrc64.exe"))
    if (s.name == ".rsrc") rsrc = s.raw_pointer;
  ASSERT_NE(rsrc, 0u);
  // The root's first entry is at 0x10: its value word at 0x14 names the
  // type's name table.
  struct patch {
    const char *name;
    uint64_t offset;  // in the section
    // In the value word at 0x14 the top bit means a subdirectory and the low 31 bits give its
    // offset from the section start. 0x80000000 therefore leads back to the root at 0 and
    // 0x80000010 into the root's own entries, while 0x00fffff0, without the top bit, is a leaf.
    uint32_t value;
    const char *expected;
  } const patches[] = {
      // The type's name table is the root itself: the nesting ends.
      {"cycle", 0x14, 0x80000000u, "Corrupt .rsrc section detected!\n"},
      {"loop_to_type_entries", 0x14, 0x80000010u, "Corrupt .rsrc section detected!\n"},
      {"subdirectory_past_end", 0x14, 0x80fffff0u, "Corrupt .rsrc section detected!\n"},
      {"leaf_past_end", 0x14, 0x00fffff0u, "Corrupt .rsrc section detected!\n"},
      {"too_many_entries", 0x0e, 0xffff0000u, "Corrupt .rsrc section detected!\n"},
  };
  for (const patch &p : patches) {
    SCOPED_TRACE(p.name);
    // A fresh copy for each patch, so that one damage does not add to the next.
    std::vector<uint8_t> b = orig;
    put<uint32_t>(b, rsrc + p.offset, p.value);
    const std::string file = std::string("rsrc-") + p.name + ".exe";
    ASSERT_TRUE(write_bytes(file, b));
    const std::string out = report(file);
    EXPECT_NE(out.find(p.expected), std::string::npos) << out;
  }
}

}  // namespace
