// The version sections of a dynamic output: ".gnu.version_d" (the base
// definition, the script's nodes and their dependencies, the default
// version) and ".gnu.version_r" (one record per library, one auxiliary
// record per version), decoded by llvm-readelf -V and compared with what
// ld.lld writes for the same inputs and script, checked by eu-elflint.
#include <fnmatch.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dynamic_image.h"
#include "support.h"

using namespace elf_link_test;

namespace {

kel_version_expr *match(kel_version_expr_head *head, kel_version_expr *prev,
                        const char *name) {
  for (kel_version_expr *e = prev != nullptr ? prev->next : head->list;
       e != nullptr; e = e->next)
    if (e->literal ? strcmp(e->pattern, name) == 0
                   : fnmatch(e->pattern, name, 0) == 0)
      return e;
  return nullptr;
}

bool adjust_nothing(kel_link_info *, kel_elf_link_hash_entry *) { return true; }

// OUT_1 { global: foo; local: *; };  OUT_2 { global: bar; } OUT_1;
struct script {
  kel_version_expr exprs[3]{};
  kel_version_tree nodes[2]{};
  kel_version_deps dep{};

  script() {
    exprs[0].pattern = "foo";
    exprs[0].literal = 1;
    exprs[1].pattern = "*";
    exprs[2].pattern = "bar";
    exprs[2].literal = 1;
    nodes[0].name = "OUT_1";
    nodes[0].vernum = 1;
    nodes[0].globals.list = &exprs[0];
    nodes[0].locals.list = &exprs[1];
    nodes[0].next = &nodes[1];
    nodes[1].name = "OUT_2";
    nodes[1].vernum = 2;
    nodes[1].globals.list = &exprs[2];
    dep.version_needed = &nodes[0];
    nodes[1].deps = &dep;
    for (kel_version_tree &n : nodes) n.match = match;
  }
};

// The lines of llvm-readelf -V's part about SECTION, without addresses.
std::vector<std::string> version_lines(const std::string &text,
                                       const std::string &section) {
  std::vector<std::string> out;
  const size_t at = text.find("section '" + section + "'");
  if (at == std::string::npos) return out;
  std::istringstream lines(text.substr(at));
  std::string line;
  std::getline(lines, line);
  std::getline(lines, line);  // Addr, Offset, Link
  while (std::getline(lines, line) && !line.empty()) {
    const size_t colon = line.find(": ");
    out.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
  }
  return out;
}

// The "Name: X" parts of a requirement section's lines, by file.
std::set<std::string> needed_versions(const std::vector<std::string> &lines) {
  std::set<std::string> out;
  std::string file;
  for (const std::string &l : lines) {
    const size_t f = l.find("File: ");
    if (f != std::string::npos) {
      std::istringstream in(l.substr(f + 6));
      in >> file;
      continue;
    }
    const size_t n = l.find("Name: ");
    if (n == std::string::npos) continue;
    std::istringstream in(l.substr(n + 6));
    std::string name;
    in >> name;
    out.insert(file + " " + name);
  }
  return out;
}

class VersionSections : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    assemble("vlib.o", R"(
  .text
  .globl v1, v2
v1: ret
v2: ret
)");
    assemble("wlib.o", ".text\n.globl w1\nw1: ret\n");
    ASSERT_FALSE(kel_test::write_text(
                     "vlib.map", "LIBV_1 { global: v1; };\nLIBV_2 { global: v2; } LIBV_1;\n")
                     .empty());
    ASSERT_FALSE(
        kel_test::write_text("wlib.map", "W_1 { global: w1; };\n").empty());
    run_ok("ld.lld -shared -soname libv.so.1 --version-script vlib.map vlib.o "
           "-o libv.so");
    run_ok("ld.lld -shared -soname libw.so.3 --version-script wlib.map wlib.o "
           "-o libw.so");
    assemble("vmain.o", R"(
  .text
  .globl foo, bar, hidden_one
foo: call v1
  call v2
  call w1
  ret
bar: ret
hidden_one: ret
)");
    ASSERT_FALSE(kel_test::write_text(
                     "out.map",
                     "OUT_1 { global: foo; local: *; };\nOUT_2 { global: bar; } OUT_1;\n")
                     .empty());
    run_ok("ld.lld -shared -soname libout.so --version-script out.map "
           "vmain.o libv.so libw.so -o vref.so");
  }

  // Adds the inputs, sizes everything and writes the image FILE.
  static void link_and_write(elf_link &link, kel_version_tree *script,
                             bool default_version, const std::string &file) {
    kel *main_obj = link.add_input("vmain.o");
    kel *v = link.add_input("libv.so");
    kel *w = link.add_input("libw.so");
    ASSERT_TRUE(main_obj != nullptr && v != nullptr && w != nullptr);
    link.with_dynamic_hook(main_obj);
    link.hooked_backend.adjust_dynamic_symbol = adjust_nothing;
    link.info.version_script = script;
    link.info.default_version_definition = default_version;
    link.info.emit_sysv_hash = 1;
    for (kel *in : {main_obj, v, w})
      ASSERT_TRUE(kel_elf_link::add_object_symbols(in, &link.info));
    kel_section *text = kel_make_section(link.out.get(), ".text");
    for (kel_section *s = main_obj->first_section; s != nullptr; s = s->next)
      if (s->output_section == nullptr) s->output_section = text;
    kel_section *interp = nullptr;
    ASSERT_TRUE(kel_elf_size_dynamic_sections(link.out.get(), "libout.so",
                                              nullptr, nullptr, nullptr,
                                              nullptr, nullptr, &link.info,
                                              &interp));
    ASSERT_TRUE(kel_elf_size_dynsym_hash_dynstr(link.out.get(), &link.info));
    ASSERT_TRUE(write_dynamic_image(link, file));
  }

  // eu-elflint's messages about the version sections, but for ALLOWED.
  static void expect_lint_clean(const std::string &file,
                                const char *allowed = nullptr) {
    const std::string lint = run_output("eu-elflint --gnu-ld " + file);
    std::istringstream lines(lint);
    std::string line;
    while (std::getline(lines, line)) {
      if (allowed != nullptr && line.find(allowed) != std::string::npos)
        continue;
      EXPECT_TRUE(line.find("'.gnu.version_d'") == std::string::npos &&
                  line.find("'.gnu.version_r'") == std::string::npos)
          << line;
    }
  }
};

TEST_F(VersionSections, DefinitionsAndRequirementsAsTheReferenceHasThem) {
  script s;
  elf_link link("elf64-x86-64", KEL_LINK_OUTPUT_SHARED, "vout.out");
  ASSERT_NE(link.htab, nullptr);
  link_and_write(link, &s.nodes[0], false, "vout.so");
  if (HasFatalFailure()) return;
  const std::string ours = run_output("llvm-readelf -V vout.so");
  const std::string ref = run_output("llvm-readelf -V vref.so");
  EXPECT_EQ(ours.find("warning"), std::string::npos) << ours;

  // The definitions: the base named by the soname, then the nodes; OUT_2
  // names its dependency as a second auxiliary record, which ld.lld does
  // not write.
  const std::vector<std::string> defs = version_lines(ours, ".gnu.version_d");
  std::vector<std::string> ref_defs = version_lines(ref, ".gnu.version_d");
  ASSERT_EQ(defs.size(), 4u) << ours;
  ASSERT_EQ(ref_defs.size(), 3u) << ref;
  EXPECT_EQ(defs[0], ref_defs[0]);
  EXPECT_EQ(defs[1], ref_defs[1]);
  std::string third = ref_defs[2];
  third.replace(third.find("Cnt: 1"), 6, "Cnt: 2");
  EXPECT_EQ(defs[2], third);
  EXPECT_EQ(defs[3], "Parent 1: OUT_1");
  EXPECT_EQ(kel_elf_tdata(link.out.get())->verdef_count, 3u);

  // The requirements: one record per library, one auxiliary record per
  // version, numbered after the definitions.
  const std::vector<std::string> needs = version_lines(ours, ".gnu.version_r");
  const std::vector<std::string> ref_needs = version_lines(ref, ".gnu.version_r");
  EXPECT_EQ(needed_versions(needs), needed_versions(ref_needs)) << ours << ref;
  EXPECT_EQ(needed_versions(needs),
            (std::set<std::string>{"libv.so.1 LIBV_1", "libv.so.1 LIBV_2",
                                   "libw.so.3 W_1"}));
  std::set<int> numbers;
  for (const std::string &l : needs) {
    const size_t at = l.find("Version: ");
    if (at != std::string::npos && l.find("Name: ") != std::string::npos)
      numbers.insert(std::stoi(l.substr(at + 9)));
  }
  EXPECT_EQ(numbers, (std::set<int>{4, 5, 6}));
  EXPECT_EQ(kel_elf_tdata(link.out.get())->verneed_count, 2u);
  // The symbol version table stays, one word per dynamic symbol.
  kel_section *versym = kel_get_linker_section(link.htab->dynamic_object,
                                               ".gnu.version");
  EXPECT_EQ(versym->flags & KEL_SEC_EXCLUDE, 0u);
  EXPECT_EQ(versym->size, 2 * link.htab->dynamic_symbol_count);
  // The node names are dynamic symbols of their own versions.
  kel_elf_link_hash_entry *node = link.lookup("OUT_2");
  ASSERT_NE(node, nullptr);
  EXPECT_NE(node->dynamic_index, -1);
  EXPECT_EQ(node->verinfo.version_node, &s.nodes[1]);
  expect_lint_clean("vout.so");
}

TEST_F(VersionSections, TheDefaultVersionSharesTheBaseName) {
  elf_link link("elf64-x86-64", KEL_LINK_OUTPUT_SHARED, "vdef.out");
  ASSERT_NE(link.htab, nullptr);
  link_and_write(link, nullptr, true, "vdef.so");
  if (HasFatalFailure()) return;
  const std::string ours = run_output("llvm-readelf -V vdef.so");
  EXPECT_EQ(ours.find("warning"), std::string::npos) << ours;
  const std::vector<std::string> defs = version_lines(ours, ".gnu.version_d");
  ASSERT_EQ(defs.size(), 2u) << ours;
  EXPECT_NE(defs[0].find("Flags: BASE"), std::string::npos);
  EXPECT_NE(defs[0].find("Index: 1"), std::string::npos);
  EXPECT_NE(defs[0].find("Name: libout.so"), std::string::npos);
  EXPECT_NE(defs[1].find("Flags: none"), std::string::npos);
  EXPECT_NE(defs[1].find("Index: 2"), std::string::npos);
  EXPECT_NE(defs[1].find("Name: libout.so"), std::string::npos);
  // The base name is an absolute dynamic symbol of no version.
  kel_elf_link_hash_entry *h = link.lookup("libout.so");
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->defined_regular);
  EXPECT_NE(h->dynamic_index, -1);
  // The requirements are numbered after both definitions.
  const std::vector<std::string> needs = version_lines(ours, ".gnu.version_r");
  int lowest = 100;
  for (const std::string &l : needs) {
    const size_t at = l.find("Version: ");
    if (at != std::string::npos && l.find("Name: ") != std::string::npos)
      lowest = std::min(lowest, std::stoi(l.substr(at + 9)));
  }
  EXPECT_EQ(lowest, 3);
  // The base record points past the default one to the name they share,
  // which elfutils takes for a misplaced next entry.
  expect_lint_clean("vdef.so", "entry 1 has invalid offset to next entry");
}

// Without versions anywhere all three sections go.
TEST_F(VersionSections, NoVersionsNoSections) {
  assemble("plain.o", ".text\n.globl p\np: ret\n");
  elf_link link("elf64-x86-64", KEL_LINK_OUTPUT_SHARED, "plain.out");
  kel *in = link.add_input("plain.o");
  ASSERT_NE(in, nullptr);
  link.with_dynamic_hook(in);
  ASSERT_TRUE(_kel_elf_link_create_dynamic_sections(in, &link.info));
  ASSERT_TRUE(kel_elf_link::add_object_symbols(in, &link.info));
  kel_section *interp = nullptr;
  ASSERT_TRUE(kel_elf_size_dynamic_sections(link.out.get(), nullptr, nullptr,
                                            nullptr, nullptr, nullptr,
                                            nullptr, &link.info, &interp));
  for (const char *name : {".gnu.version_d", ".gnu.version_r", ".gnu.version"})
    EXPECT_NE(kel_get_linker_section(in, name)->flags & KEL_SEC_EXCLUDE, 0u)
        << name;
  EXPECT_EQ(kel_elf_tdata(link.out.get())->verdef_count, 0u);
  EXPECT_EQ(kel_elf_tdata(link.out.get())->verneed_count, 0u);
}

}  // namespace
