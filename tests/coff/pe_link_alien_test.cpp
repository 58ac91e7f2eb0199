// Linking an ELF object into a PE image: the ELF input's relocated fields
// hold the addresses of the PE symbols it names, the PE code reaches its
// definitions, and its local symbols (file symbol included) join the
// image's symbol table behind the COFF inputs' symbols, with the file
// symbols chained.  Checked against llvm-nm, llvm-readobj and llvm-objdump.

#include <algorithm>
#include <fstream>

#include "pe-link-fixture.h"
#include "tests/common/param-name.h"

namespace {

using namespace pe_test;
using namespace pe_link_fixture;

struct alien_case {
  const char *name;
  const char *pe_target;    // output vector
  const char *pe_triple;    // clang target of the COFF part
  const char *elf_triple;   // clang target of the ELF part
  const char *prefix;       // leading character of the COFF names
  const char *entry;
  kel_vma base;
  unsigned pointer_size;
};

const alien_case kCases[] = {
    {"x86_64", "pei-x86-64", "x86_64-pc-windows-msvc", "x86_64-linux-gnu", "", "mainCRTStartup",
     0x140000000, 8},
    {"i386", "pei-i386", "i686-pc-windows-msvc", "i686-linux-gnu", "_", "_mainCRTStartup",
     0x400000, 4},
};

// The COFF part defines what the ELF part refers to and the reverse.
const char kCoffPart[] = R"(
extern int elf_global;
extern int elf_call(int);
int pe_data[4] = {1, 2, 3, 4};
int pe_func(int x) { return x + 1; }
int *pe_to_elf = &elf_global;
int mainCRTStartup(void) { return elf_call(2) + *pe_to_elf; }
)";

// PFX is the COFF names' leading character, spelt into the ELF names.
std::string elf_part(const std::string &pfx) {
  return "extern int pe_func(int) __asm__(\"" + pfx + "pe_func\");\n"
         "extern int pe_data[4] __asm__(\"" + pfx + "pe_data\");\n"
         "static int elf_counter = 5;\n"
         "int (*elf_fptr)(int) __asm__(\"" + pfx + "elf_fptr\") = pe_func;\n"
         "int *elf_dptr __asm__(\"" + pfx + "elf_dptr\") = &pe_data[2];\n"
         "int *elf_local_ptr __asm__(\"" + pfx + "elf_local_ptr\") = &elf_counter;\n"
         "int elf_global __asm__(\"" + pfx + "elf_global\") = 42;\n"
         "int elf_call(int) __asm__(\"" + pfx + "elf_call\");\n"
         "int elf_call(int x) { elf_counter += x; return pe_func(x) + elf_counter; }\n";
}

class PeLinkAlien : public ::testing::TestWithParam<alien_case> {};

TEST_P(PeLinkAlien, ElfInputIsRelocatedAgainstPeSymbolsAndKeepsItsLocals) {
  const alien_case &c = GetParam();
  const std::string n = std::string("al_") + c.name;
  {
    std::ofstream(path(n + "_coff.c")) << kCoffPart;
    // A file name longer than a file record holds goes to the string table.
    std::ofstream(path(n + "_an_elf_input_with_a_long_name.c")) << elf_part(c.prefix);
  }
  ASSERT_TRUE(run(std::string("clang --target=") + c.pe_triple + " -O1 -fno-addrsig -c " + n +
                  "_coff.c -o " + n + "_coff.obj && python3 '" KEL_SOURCE_DIR
                  "/tests/coff/obj2pei.py' " + n + "_coff.obj " + n + "_coff.pei"));
  ASSERT_TRUE(run(std::string("clang --target=") + c.elf_triple +
                  " -O1 -fno-pic -fno-addrsig -fno-asynchronous-unwind-tables -c " + n +
                  "_an_elf_input_with_a_long_name.c -o " + n + "_elf.o"));
  std::vector<std::string> reports;
  const std::string image = n + ".exe";
  ASSERT_TRUE(link_mixed(image_plan{c.pe_target, c.base, c.entry}, {n + "_coff.pei", n + "_elf.o"}, image.c_str(), reports));
  EXPECT_TRUE(reports.empty()) << reports.front();

  const std::string p = c.prefix;
  std::map<std::string, nm_symbol> nm = nm_of(image);
  for (const char *s : {"pe_func", "pe_data", "elf_fptr", "elf_dptr", "elf_local_ptr",
                        "elf_global", "pe_to_elf", "elf_call"})
    ASSERT_TRUE(nm.count(p + s)) << s << "\n" << output_of("llvm-nm " + image);
  // The ELF local is in the image's table, a local data symbol.
  ASSERT_TRUE(nm.count("elf_counter")) << output_of("llvm-nm " + image);
  EXPECT_EQ(nm["elf_counter"].kind, 'd');

  // The ELF part's pointers hold the PE symbols' addresses, and its own
  // local's; the PE part's pointer holds the ELF global's.
  const unsigned w = c.pointer_size;
  EXPECT_EQ(word_at(image, nm[p + "elf_fptr"].address, w), nm[p + "pe_func"].address);
  EXPECT_EQ(word_at(image, nm[p + "elf_dptr"].address, w), nm[p + "pe_data"].address + 8);
  EXPECT_EQ(word_at(image, nm[p + "elf_local_ptr"].address, w), nm["elf_counter"].address);
  EXPECT_EQ(word_at(image, nm[p + "pe_to_elf"].address, w), nm[p + "elf_global"].address);
  EXPECT_EQ(word_at(image, nm["elf_counter"].address, 4), 5u);

  // The calls across the two formats land on their symbols.
  const std::string dis = output_of("llvm-objdump -d --no-show-raw-insn " + image);
  auto body = [&dis](const std::string &fn) {
    const size_t at = dis.find("<" + fn + ">:");
    if (at == std::string::npos) return std::string();
    const size_t end = dis.find("\n\n", at);
    return dis.substr(at, end == std::string::npos ? std::string::npos : end - at);
  };
  EXPECT_NE(body(p + "elf_call").find("<" + p + "pe_func>"), std::string::npos) << dis;
  EXPECT_NE(body(p + "mainCRTStartup").find("<" + p + "elf_call>"), std::string::npos) << dis;

  // The ELF file symbol follows the COFF input's, with its long name in
  // the string table; each file record's value is the index of the next
  // one, the last's the index after the locals.
  std::vector<readobj_symbol> syms = readobj_symbols(image);
  std::vector<size_t> files;
  std::vector<size_t> positions;  // table index of each record
  size_t index = 0;
  for (size_t i = 0; i < syms.size(); ++i) {
    positions.push_back(index);
    index += 1 + syms[i].aux_count;
    if (syms[i].storage_class.find("File") != std::string::npos) files.push_back(i);
  }
  ASSERT_GE(files.size(), 2u) << output_of("llvm-readobj --symbols " + image);
  const readobj_symbol &last = syms[files.back()];
  EXPECT_EQ(file_record_name(image, positions[files.back()]),
            n + "_an_elf_input_with_a_long_name.c");
  EXPECT_EQ(file_record_name(image, positions[files.front()]), n + "_coff.c");
  EXPECT_EQ(last.section, "IMAGE_SYM_DEBUG (-2)");
  for (size_t k = 0; k + 1 < files.size(); ++k)
    EXPECT_EQ(syms[files[k]].value, positions[files[k + 1]]) << k;
  // The ELF input's records, its file record and its static, come after
  // all the COFF input wrote; the last file record's value is the index
  // after them, where the globals of the link table follow.
  const size_t local = files.back() + 1;
  ASSERT_LT(local + 1, syms.size());
  EXPECT_EQ(syms[local].name, "elf_counter");
  EXPECT_NE(syms[local].storage_class.find("Static"), std::string::npos);
  EXPECT_NE(syms[local].section.find(".data"), std::string::npos);
  EXPECT_EQ(last.value, positions[local + 1]);
  EXPECT_NE(syms[local + 1].storage_class.find("External"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Targets, PeLinkAlien, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<alien_case> &i) {
                           return std::string(i.param.name);
                         });

}  // namespace
