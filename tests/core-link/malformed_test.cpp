// Malformed inputs of the linker: sections whose sizes the file cannot
// hold are refused before any buffer of that size is made.
#include <cstdlib>

#include "fixtures.h"

using namespace link_test;

namespace {

void quiet(const char *, ...) {}

// Builds yaml2obj input for an x86-64 relocatable object whose section holds six bytes while its
// header claims SIZE, 1 GiB by default, so the file itself stays tiny. FLAGS and EXTRA are pasted
// in as raw YAML: FLAGS may carry further keys of the section on new lines, and EXTRA must be
// whole entries of the Sections list at the same indentation.
std::string object_yaml(const char *name, const char *type, const char *flags,
                        const char *extra, const char *size = "0x40000000") {
  return std::string("--- !ELF\nFileHeader:\n  Class: ELFCLASS64\n"
                     "  Data: ELFDATA2LSB\n  Type: ET_REL\n"
                     "  Machine: EM_X86_64\nSections:\n") +
         "  - Name: " + name + "\n    Type: " + type + "\n    Flags: " + flags +
         "\n    Content: \"e800000000c3\"\n    ShSize: " + size + "\n" + extra +
         "Symbols:\n  - Name: f\n    Binding: STB_GLOBAL\n"
         "  - Name: main\n    Section: " + name + "\n    Binding: STB_GLOBAL\n";
}

struct malformed_case {
  const char *name;
  std::string yaml;
  const char *section;
  kel_error error;
};

class Malformed : public ::testing::TestWithParam<malformed_case> {};

// The section decides which reader is tried: a mergeable one goes to the merge code, .stab to the
// stabs code, and the rest to relocated contents and then a whole kel-link run.
TEST_P(Malformed, SizesAreCheckedAgainstTheFile) {
  const malformed_case &c = GetParam();
  const std::string file = std::string("bad-") + c.name;
  write_file(file + ".yaml", c.yaml);
  std::string out;
  ASSERT_EQ(run("yaml2obj " + file + ".yaml -o " + file + ".o", &out), 0) << out;
  link_context ctx;
  kel *obj = ctx.open(file + ".o");
  ASSERT_NE(obj, nullptr);
  kel_section *sec = kel_get_section_by_name(obj, c.section);
  ASSERT_NE(sec, nullptr);
  // Cleared so that the check at the end sees an error set by the call under test, not one left
  // from opening the file.
  kel_set_error(kel_error_none);
  if ((sec->flags & KEL_SEC_MERGE) != 0) {
    void *groups = nullptr, *info = nullptr;
    EXPECT_FALSE(_kel_add_merge_section(obj, &groups, sec, &info));
    EXPECT_EQ(info, nullptr);
  } else if (std::string(c.section) == ".stab") {
    kel_stab_info sinfo{};
    void *info = nullptr;
    EXPECT_FALSE(_kel_link_section_stabs(
        obj, &sinfo, sec, kel_get_section_by_name(obj, ".stabstr"), &info,
        nullptr));
    // The refused call may already have made the string section. This test gave it no place in the
    // output, so it gets the absolute section before the strings are written.
    if (sinfo.stabstr != nullptr) {
      sinfo.stabstr->output_section = kel_abs_section_ptr;
      _kel_write_stab_strings(ctx.out, &sinfo);
    }
  } else {
    EXPECT_EQ(kel_simple_get_relocated_section_contents(obj, sec, nullptr,
                                                        nullptr),
              nullptr);
    EXPECT_NE(run(kel_link() + " --oformat binary -e main " + file +
                      ".o -o bad.bin",
                  &out),
              0);
    EXPECT_NE(out.find("File truncated"), std::string::npos) << out;
  }
  EXPECT_EQ(kel_get_error(), c.error);
}

// The relocation at offset 1 lies within the six real bytes and refers to the undefined f. Info
// names .x, so this fits only an object whose section has that name.
const char *const rela = "  - Name: .rela.x\n    Type: SHT_RELA\n    Info: .x\n"
                         "    Relocations:\n      - Offset: 1\n        Symbol: f\n"
                         "        Type: R_X86_64_PLT32\n        Addend: -4\n";

// The merge case passes EntSize through the flags text; an entity size of 1 divides any section
// size. The stab size 0x3ffffffc is 89478485 whole entries of 12 bytes, where the default
// 0x40000000 would leave 4 bytes over.
INSTANTIATE_TEST_SUITE_P(
    Files, Malformed,
    ::testing::Values(
        malformed_case{"code", object_yaml(".x", "SHT_PROGBITS",
                                           "[ SHF_ALLOC, SHF_EXECINSTR ]", rela),
                       ".x", kel_error_file_truncated},
        malformed_case{"merge",
                       object_yaml(".x", "SHT_PROGBITS",
                                   "[ SHF_ALLOC, SHF_MERGE, SHF_STRINGS ]\n"
                                   "    EntSize: 1",
                                   ""),
                       ".x", kel_error_file_truncated},
        malformed_case{"stab",
                       object_yaml(".stab", "SHT_PROGBITS", "[ ]",
                                   "  - Name: .stabstr\n    Type: SHT_STRTAB\n"
                                   "    Content: \"0061\"\n",
                                   "0x3ffffffc"),
                       ".stab", kel_error_file_truncated}),
    [](const auto &i) { return std::string(i.param.name); });

}  // namespace

namespace {

// An object whose symbols (all with one name) are common and defined:
// adding its own symbols for relocated contents reports through quiet
// callbacks.  The file was found by the linker's fuzzer.
TEST(Malformed2, CommonAndDefinitionOfOneName) {
  kel *obj = kel_openr(
      KEL_SOURCE_DIR "/fuzz/corpus/link/common-then-definition.o", nullptr);
  ASSERT_TRUE(obj != nullptr && kel_check_format(obj, kel_format_object));
  kel_error_handler_type old = kel_set_error_handler(quiet);
  int relocated = 0;
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next) {
    if ((s->flags & KEL_SEC_RELOC) == 0) continue;
    // The result is not checked: a null return is fine too, as free ignores it.
    free(kel_simple_get_relocated_section_contents(obj, s, nullptr, nullptr));
    ++relocated;
  }
  kel_set_error_handler(old);
  // Without this the test would pass even if no section had relocations and the loop did nothing.
  EXPECT_GT(relocated, 0);
  kel_close(obj);
}

}  // namespace
