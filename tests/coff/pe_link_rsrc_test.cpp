// Resources of two inputs linked into one image: llvm-rc scripts made into
// objects by llvm-cvtres, folded into one ".rsrc" section each by
// rsrc-fold.py, linked end to end and merged by the link into one sorted
// tree.  llvm-readobj --coff-resources reads the tree; where the inputs do
// not overlap it equals the tree lld-link makes of the two .res files, the
// overlapping STRING blocks are merged into one and a default manifest
// gives way to a language's; two leaves of one resource fail the link.

#include <fstream>

#include "pe-link-fixture.h"
#include "tests/common/reports.h"

namespace {

using namespace pe_test;
using namespace pe_link_fixture;

const std::string kScripts = KEL_SOURCE_DIR "/tests/coff/";

// Builds NAME.pei from the resource script TEXT; NAME.res stays beside it.
bool make_resource_object(const std::string &name, const std::string &text) {
  std::ofstream(path(name + ".rc")) << text;
  return run("llvm-rc -fo " + name + ".res " + name + ".rc && llvm-cvtres /machine:x64 /out:" +
             name + ".obj " + name + ".res && python3 '" + kScripts + "rsrc-fold.py' " + name +
             ".obj " + name + "_fold.obj && python3 '" + kScripts + "obj2pei.py' " + name +
             "_fold.obj " + name + ".pei");
}

bool make_program(const std::string &name) {
  std::ofstream(path(name + ".c")) << "int mainCRTStartup(void) { return 0; }\n";
  return run("clang --target=x86_64-pc-windows-msvc -fno-addrsig -c " + name + ".c -o " + name +
             ".obj && python3 '" + kScripts + "obj2pei.py' " + name + ".obj " + name + ".pei");
}

// The leaves of the tree llvm-readobj --coff-resources prints: the path
// "type/name/language" of each with its data bytes in hex.
std::map<std::string, std::string> resource_leaves(const std::string &file) {
  std::map<std::string, std::string> leaves;
  std::istringstream in(output_of("llvm-readobj --coff-resources " + file));
  std::string line, type, name, lang, current;
  bool in_data = false;
  auto after = [](const std::string &l, const char *key) {
    const size_t at = l.find(key);
    if (at == std::string::npos) return std::string();
    std::string v = l.substr(at + std::strlen(key));
    return v.size() > 2 && v.compare(v.size() - 2, 2, " [") == 0 ? v.substr(0, v.size() - 2) : v;
  };
  while (std::getline(in, line)) {
    if (line.find("Type: ") != std::string::npos && line.back() == '[') {
      type = after(line, "Type: ");
    } else if (line.find(" Name: ") != std::string::npos && line.back() == '[') {
      name = after(line, "Name: ");
    } else if (line.find("Language: ") != std::string::npos && line.back() == '[') {
      lang = after(line, "Language: ");
      current = type + "/" + name + "/" + lang;
      leaves[current];
    } else if (line.find("Data (") != std::string::npos) {
      in_data = true;
    } else if (in_data && line.find(')') != std::string::npos &&
               line.find(':') == std::string::npos) {
      in_data = false;
    } else if (in_data) {
      // "  0000: 68656C6C 6F00    |hello.|": the words between ':' and '|'.
      const size_t colon = line.find(':'), bar = line.find('|');
      for (size_t i = colon + 1; i < bar && i < line.size(); ++i)
        if (line[i] != ' ') leaves[current] += line[i];
    }
  }
  return leaves;
}

// A default manifest (language neutral) in the first input, a US English
// one in the second; STRING block 1 in both with different strings; the
// rest apart.
const char kFirstRc[] = R"(
LANGUAGE 0, 0
1 24 { "<default/>" }
LANGUAGE 9, 1
1 RCDATA { "first one\0" }
Zeta RCDATA { "named zeta\0" }
STRINGTABLE { 1 "one" 3 "three" }
5 RCDATA { "fifth" }
)";
const char kSecondRc[] = R"(
LANGUAGE 9, 1
1 24 { "<english/>" }
2 RCDATA { "second two\0" }
alpha RCDATA { "named alpha\0" }
STRINGTABLE { 2 "two" }
)";
// The parts of the two scripts that do not overlap, for lld-link.
const char kReferenceRc[] = R"(
LANGUAGE 9, 1
1 RCDATA { "first one\0" }
Zeta RCDATA { "named zeta\0" }
5 RCDATA { "fifth" }
2 RCDATA { "second two\0" }
alpha RCDATA { "named alpha\0" }
1 24 { "<english/>" }
)";

TEST(PeLinkResources, TwoInputsMergeIntoOneSortedTree) {
  ASSERT_TRUE(make_resource_object("rs_first", kFirstRc));
  ASSERT_TRUE(make_resource_object("rs_second", kSecondRc));
  ASSERT_TRUE(make_resource_object("rs_ref", kReferenceRc));
  ASSERT_TRUE(make_program("rs_main"));
  ASSERT_TRUE(run("lld-link /machine:x64 /nodefaultlib /subsystem:console /entry:mainCRTStartup "
                  "/out:rs_ref.exe "
                  "rs_main.obj rs_ref.res >/dev/null"));
  image_plan plan{"pei-x86-64", 0x140000000, "mainCRTStartup"};
  plan.groups = {".text", ".rdata", ".data", ".rsrc"};
  std::vector<std::string> reports;
  ASSERT_TRUE(link_mixed(plan, {"rs_main.pei", "rs_first.pei", "rs_second.pei"}, "rs.exe",
                         reports));
  EXPECT_TRUE(reports.empty());

  std::map<std::string, std::string> ours = resource_leaves("rs.exe");
  std::map<std::string, std::string> ref = resource_leaves("rs_ref.exe");
  ASSERT_FALSE(ref.empty()) << output_of("llvm-readobj --coff-resources rs_ref.exe");
  // Every resource outside the overlap is lld-link's, data and all.
  for (const auto &[where, data] : ref) {
    ASSERT_TRUE(ours.count(where)) << where << "\n"
                                   << output_of("llvm-readobj --coff-resources rs.exe");
    EXPECT_EQ(ours[where], data) << where;
  }
  // The default manifest is gone; one STRING block holds the strings of
  // both inputs; nothing else is there.
  const std::string strings = "STRINGTABLE (ID 6)/(ID 1)/(ID 1033)";
  ASSERT_TRUE(ours.count(strings)) << output_of("llvm-readobj --coff-resources rs.exe");
  EXPECT_EQ(ours.size(), ref.size() + 1);
  // Strings 1, 2 and 3 of the block are "one", "two" and "three"; the
  // other 13 are empty (a count of 0 each).
  auto counted = [](const std::string &text) {
    char b[8];
    std::string hex;
    std::snprintf(b, sizeof b, "%02X00", static_cast<unsigned>(text.size()));
    hex += b;
    for (char ch : text) {
      std::snprintf(b, sizeof b, "%02X00", static_cast<unsigned>(ch));
      hex += b;
    }
    return hex;
  };
  std::string block = counted("") + counted("one") + counted("two") + counted("three");
  for (int i = 4; i < 16; ++i) block += counted("");
  EXPECT_EQ(ours[strings], block);
  // The tree is sorted: named entries first, case-insensitively, then ids
  // ascending.
  const std::string tree = output_of("llvm-readobj --coff-resources rs.exe");
  const size_t alpha = tree.find("Name: ALPHA"), zeta = tree.find("Name: ZETA"),
               one = tree.find("Name: (ID 1)", tree.find("RCDATA")),
               two = tree.find("Name: (ID 2)", tree.find("RCDATA")),
               five = tree.find("Name: (ID 5)");
  ASSERT_NE(five, std::string::npos) << tree;
  EXPECT_LT(alpha, zeta);
  EXPECT_LT(zeta, one);
  EXPECT_LT(one, two);
  EXPECT_LT(two, five);
  EXPECT_LT(tree.find("Type: STRINGTABLE"), tree.find("Type: RCDATA"));
  EXPECT_LT(tree.find("Type: RCDATA"), tree.find("Type: MANIFEST"));
}

TEST(PeLinkResources, DuplicateLeafFailsTheLink) {
  ASSERT_TRUE(make_resource_object("rd_a", "7 RCDATA { \"a\" }\n"));
  ASSERT_TRUE(make_resource_object("rd_b", "7 RCDATA { \"b\" }\n"));
  ASSERT_TRUE(make_program("rd_main"));
  image_plan plan{"pei-x86-64", 0x140000000, "mainCRTStartup"};
  plan.groups = {".text", ".rdata", ".data", ".rsrc"};
  std::vector<std::string> reports;
  kel_test::captured_reports seen;
  EXPECT_FALSE(link_mixed(plan, {"rd_main.pei", "rd_a.pei", "rd_b.pei"}, "rd.exe", reports));
  std::string all;
  for (const std::string &l : kel_test::captured_reports::lines()) all += l + "\n";
  EXPECT_NE(all.find(".rsrc merge failure: duplicate leaf"), std::string::npos) << all;
}

}  // namespace
