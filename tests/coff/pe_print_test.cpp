// The private-data report of PE images (kel-dump -p) against llvm-objdump
// -p for the headers and directories and llvm-readobj for the import,
// export, base-relocation and debug tables.

#include <regex>

#include "support.h"

namespace {

using namespace pe_test;

struct report_image {
  const char *name;
  const char *triple;
  const char *link;  // lld-link options
};

constexpr report_image kReportImages[] = {
    {"rep64.dll", "x86_64-pc-windows-msvc", "/dll /debug /pdb:rep64.pdb"},
    {"rep32.dll", "i686-pc-windows-msvc", "/dll /debug /pdb:rep32.pdb"},
    {"rep64.exe", "x86_64-pc-windows-msvc", "/dynamicbase /highentropyva:no /largeaddressaware:no"},
    {"rep32.exe", "i686-pc-windows-msvc", "/dynamicbase"},
};

const char kSource[] =
    "extern int func1(int);\n"
    "extern __declspec(dllimport) int data1;\n"
    "int counter = 4;\n"
    "int *pointers[] = { &counter, &counter };\n"
    "__declspec(dllexport) int exported(int x) { return x + *pointers[1]; }\n"
    "__declspec(dllexport) int other = 5;\n"
    "int main(void) { return func1(data1); }\n"
    "int _DllMainCRTStartup(void) { return 1; }\n";

std::string report(const std::string &file) {
  return output_of("TZ=UTC LC_ALL=C '" KEL_BINARY_DIR "/examples/kel-dump/kel-dump' -p " + file);
}

// "Key   value" lines of a report, by key, the first value word each.
std::map<std::string, std::string> header_fields(const std::string &text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  static const std::regex row("^([A-Za-z0-9/]+)[ \t]+([0-9a-fA-F]+)\\b.*$");
  while (std::getline(in, line)) {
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

TEST_P(PeReport, MatchesTheReferenceTools) {
  const report_image &k = GetParam();
  {
    std::ofstream f(path("rep.c"));
    f << kSource;
    std::ofstream d(path("rep.def"));
    d << "LIBRARY imp.dll\nEXPORTS\n func1\n data1 DATA\n";
  }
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
  int compared = 0;
  for (const auto &[key, value] : theirs_h) {
    auto it = ours_h.find(key);
    if (it == ours_h.end()) continue;
    if (key == "Time/Date") {
      EXPECT_EQ(it->second, value) << key;
    } else {
      EXPECT_EQ(std::strtoull(it->second.c_str(), nullptr, 16),
                std::strtoull(value.c_str(), nullptr, 16))
          << key;
    }
    ++compared;
  }
  EXPECT_GE(compared, 25);

  // The data directory: address and size of each entry.
  const std::regex entry("Entry ([0-9a-f]) ([0-9a-f]+) ([0-9a-f]+) ");
  int entries = 0;
  for (std::sregex_iterator it(ours.begin(), ours.end(), entry), end; it != end; ++it) ++entries;
  EXPECT_EQ(entries, 16);
  const std::string dirs = output_of("llvm-objdump -p " + base + " | grep -A16 'The Data Directory'");
  for (std::sregex_iterator it(dirs.begin(), dirs.end(), entry), end;
       it != end; ++it) {
    const std::string want = "Entry " + (*it)[1].str() + " ";
    const size_t at = ours.find(want);
    ASSERT_NE(at, std::string::npos);
    std::smatch m;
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
  const std::regex import_row("Symbol: (\\S+) \\((\\d+)\\)");
  for (std::sregex_iterator it(imports.begin(), imports.end(), import_row), end;
       it != end; ++it)
    EXPECT_NE(ours.find("  " + (*it)[1].str() + "\n"), std::string::npos) << (*it)[1].str();

  // Exports: every named export, with its ordinal.
  const std::string exports = output_of("llvm-readobj --coff-exports " + base);
  int named = 0;
  const std::regex export_row("Ordinal: (\\d+)\n\\s*Name: (\\S+)\n\\s*RVA: (0x[0-9A-F]+)");
  for (std::sregex_iterator it(exports.begin(), exports.end(), export_row),
       end;
       it != end; ++it) {
    EXPECT_NE(ours.find("] " + (*it)[2].str() + "\n"), std::string::npos) << (*it)[2].str();
    char rva[64];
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
    ASSERT_TRUE(std::regex_search(dbg, m, std::regex("SizeOfData: (0x[0-9A-F]+)\n\\s*AddressOfRawData: (0x[0-9A-F]+)\n\\s*PointerToRawData: (0x[0-9A-F]+)")));
    char row[96];
    std::snprintf(row, sizeof row, "CodeView %08llx %08llx %08llx\n",
                  std::strtoull(m[1].str().c_str(), nullptr, 16),
                  std::strtoull(m[2].str().c_str(), nullptr, 16),
                  std::strtoull(m[3].str().c_str(), nullptr, 16));
    EXPECT_NE(ours.find(row), std::string::npos) << row << ours;
    EXPECT_NE(ours.find("(format RSDS signature "), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, PeReport, ::testing::ValuesIn(kReportImages),
                         [](const auto &info) {
                           std::string n = info.param.name;
                           for (char &c : n)
                             if (c == '.') c = '_';
                           return n;
                         });

}  // namespace
