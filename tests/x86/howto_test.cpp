// The x86 relocation howtos against the llvm toolchain: objects assembled
// with llvm-mc (ordinary instructions and .reloc directives) and objects
// made by yaml2obj with every type number are read back with llvm-readelf,
// and the howto of every type number must carry llvm's name for it.  Then
// the lookups by number, code and name at their edges.

#include <filesystem>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/fake-elf-target.h"
#include "tests/common/fixture-dir.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"
#include "kel/error.h"
#include "kel/reloc-codes.h"
#include "x86/elf-x86-reloc.h"

namespace {

using elf_test::FakeElf;
using elf_test::Order;

using kel_test::sh_output;

std::string temp_path(const std::string &name) {
  const std::string dir = std::string(KEL_BINARY_DIR) + "/tests/x86";
  std::filesystem::create_directories(dir);
  return dir + "/" + name;
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path) << text;
}

// (type number, llvm's name) of every relocation llvm-readelf lists;
// "Unknown" entries are left out.
std::vector<std::pair<uint32_t, std::string>> readelf_relocs(
    const std::string &object, bool elf64) {
  std::vector<std::pair<uint32_t, std::string>> relocs;
  std::istringstream in(sh_output("llvm-readelf -r " + object));
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long offset, info;
    char type[128];
    if (std::sscanf(line.c_str(), "%llx %llx %127s", &offset, &info, type) != 3)
      continue;
    if (std::strcmp(type, "Unknown") == 0) continue;
    const uint32_t num = elf64 ? static_cast<uint32_t>(info & 0xffffffffu)
                               : static_cast<uint32_t>(info & 0xff);
    relocs.emplace_back(num, type);
  }
  return relocs;
}

// Assembles SOURCE; .reloc lines naming relocations this llvm-mc does not
// know are dropped and the rest assembled again.
bool assemble(const std::string &triple, std::string source,
              const std::string &object) {
  const std::string src = object + ".s";
  for (int attempt = 0; attempt < 2; ++attempt) {
    write_file(src, source);
    std::string err = sh_output("llvm-mc -filetype=obj -triple=" + triple + " " +
                          src + " -o " + object + " 2>&1");
    if (err.empty()) return true;
    std::istringstream lines(source), errs(err);
    std::vector<std::string> keep;
    std::string l;
    while (std::getline(lines, l)) keep.push_back(l);
    std::string e;
    while (std::getline(errs, e)) {
      const size_t colon = e.find(src + ":");
      unsigned lineno;
      if (colon != std::string::npos &&
          std::sscanf(e.c_str() + colon + src.size() + 1, "%u:", &lineno) == 1 &&
          lineno >= 1 && lineno <= keep.size() &&
          keep[lineno - 1].find(".reloc") != std::string::npos)
        keep[lineno - 1].clear();
    }
    source.clear();
    for (const std::string &k : keep) source += k + "\n";
  }
  return false;
}

std::string reloc_directives(const kel_reloc_howto *table, unsigned count) {
  std::string s;
  for (unsigned i = 0; i < count; ++i)
    s += std::string(".reloc 0, ") + table[i].name + ", f\n";
  return s;
}

// An object of MACHINE with one relocation of every type number 0-255.
std::string every_type_yaml(const char *cls, const char *machine,
                            const char *rel_type, const char *rel_name) {
  std::string y = std::string("--- !ELF\nFileHeader:\n  Class: ") + cls +
                  "\n  Data: ELFDATA2LSB\n  Type: ET_REL\n  Machine: " +
                  machine +
                  "\nSections:\n  - Name: .text\n    Type: SHT_PROGBITS\n"
                  "    Flags: [ SHF_ALLOC ]\n    Size: 64\n  - Name: " +
                  rel_name + "\n    Type: " + rel_type +
                  "\n    Info: .text\n    Relocations:\n";
  for (int t = 0; t < 256; ++t)
    y += "      - Offset: 0\n        Symbol: f\n        Type: " +
         std::to_string(t) + "\n";
  y += "Symbols:\n  - Name: f\n    Section: .text\n    Binding: STB_GLOBAL\n";
  return y;
}

// Captures the error handler's reports of invalid relocation types.
std::vector<int> reported_types;
const kel *reported_object;
void capture_handler(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (std::strcmp(fmt, "%B: invalid relocation type %d") == 0) {
    reported_object = va_arg(ap, const kel *);
    reported_types.push_back(va_arg(ap, int));
  }
  va_end(ap);
}

class X86Howto : public ::testing::Test {
 protected:
  void SetUp() override {
    reported_types.clear();
    reported_object = nullptr;
    old_ = kel_set_error_handler(capture_handler);
  }
  void TearDown() override { kel_set_error_handler(old_); }
  kel_error_handler_type old_;
};

// Types that llvm names but that the i386 table leaves out on purpose (the
// old R_386_32PLT and the TLS sequence types 24-31).
bool i386_gap(uint32_t type) {
  return (type >= 11 && type <= 13) || (type >= 24 && type <= 31);
}
bool no_gap(uint32_t) { return false; }

void check_against_llvm(const std::vector<std::pair<uint32_t, std::string>> &relocs,
                        kel *obj,
                        const kel_reloc_howto *(*lookup)(kel *, uint32_t),
                        bool (*gap)(uint32_t)) {
  for (const auto &[type, name] : relocs) {
    SCOPED_TRACE(name);
    const kel_reloc_howto *h = lookup(obj, type);
    if (gap(type)) {
      EXPECT_EQ(h, nullptr) << type;
      continue;
    }
    ASSERT_NE(h, nullptr) << type;
    EXPECT_EQ(h->name, name);
    EXPECT_EQ(h->type, type);
  }
}

// One machine's howto names checked against llvm-readelf: an object
// llvm-mc assembles with the relocations its source asks for (and one
// .reloc line per row of the table), and, where given, a yaml2obj object
// with one relocation of every type number 0-255.
struct names_case {
  const char *name;
  const char *triple;
  bool elf64;
  std::string source;
  size_t min_relocs;
  const char *yaml_class;  // null: no every-type object
  const char *yaml_machine;
  const char *rel_type;
  const char *rel_name;
  size_t min_every_type;
  const kel_reloc_howto *(*lookup)(kel *, uint32_t);
  bool (*gap)(uint32_t);
};

const names_case kNameCases[] = {
    {"x86_64", "x86_64-linux-gnu", true,
     ".text\n.globl f\nf:\n"
     "call f@PLT\nmovq f@GOTPCREL(%rip), %rax\nmovl f, %eax\n"
     "movq $f, %rax\nmovabsq $f, %rax\nleaq f(%rip), %rax\n"
     "movq f@GOTTPOFF(%rip), %rax\nmovl $f@TPOFF, %eax\n"
     ".quad f\n.long f\n.word f\n.byte f\n.quad f - .\n.long f - .\n"
     ".long f@SIZE\n.quad f@DTPOFF\n.long f@DTPOFF\n" +
         reloc_directives(x86_64_elf_howto_table, elf_x86_64_howto_count),
     40, "ELFCLASS64", "EM_X86_64", "SHT_RELA", ".rela.text", 40,
     elf_x86_64_rtype_to_howto, no_gap},
    {"x32", "x86_64-linux-gnux32", false,
     ".text\n.globl f\nf:\nmovl f, %eax\n.long f\ncall f@PLT\n.quad f\n", 4,
     nullptr, nullptr, nullptr, nullptr, 0, elf_x86_64_rtype_to_howto, no_gap},
    {"i386", "i386-linux-gnu", false,
     ".text\n.globl f\nf:\n"
     "call f@PLT\nmovl f@GOT(%ebx), %eax\nmovl f@GOTOFF(%ebx), %eax\n"
     "addl $_GLOBAL_OFFSET_TABLE_, %ebx\nmovl f, %eax\n"
     "movl %gs:f@NTPOFF, %eax\nleal f@TLSGD(,%ebx,1), %eax\n"
     ".long f\n.word f\n.byte f\n.long f - .\n.word f - .\n.byte f - .\n" +
         reloc_directives(elf_i386_howto_table, elf_i386_howto_count),
     30, "ELFCLASS32", "EM_386", "SHT_REL", ".rel.text", 30,
     elf_i386_rtype_to_howto, i386_gap},
};

class X86HowtoNames : public X86Howto,
                      public ::testing::WithParamInterface<names_case> {};

TEST_P(X86HowtoNames, MatchLlvm) {
  const names_case &c = GetParam();
  FakeElf f(Order::little_direct,
            c.elf64 ? &_kel_elf64_size_info : &_kel_elf32_size_info);
  const std::string obj_path = temp_path(std::string(c.name) + "-relocs.o");
  ASSERT_TRUE(assemble(c.triple, c.source, obj_path));
  const auto relocs = readelf_relocs(obj_path, c.elf64);
  EXPECT_GE(relocs.size(), c.min_relocs);
  check_against_llvm(relocs, &f.object, c.lookup, c.gap);
  if (c.yaml_class == nullptr) return;

  const std::string yobj = temp_path(std::string(c.name) + "-every-type.o");
  write_file(yobj + ".yaml",
             every_type_yaml(c.yaml_class, c.yaml_machine, c.rel_type, c.rel_name));
  ASSERT_EQ(std::system(("yaml2obj " + yobj + ".yaml -o " + yobj).c_str()), 0);
  const auto all = readelf_relocs(yobj, c.elf64);
  EXPECT_GE(all.size(), c.min_every_type);
  check_against_llvm(all, &f.object, c.lookup, c.gap);
}

INSTANTIATE_TEST_SUITE_P(Machines, X86HowtoNames, ::testing::ValuesIn(kNameCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(X86Howto, X86_64TypeEdges) {
  FakeElf f64(Order::little_direct, &_kel_elf64_size_info);
  FakeElf f32(Order::little_direct, &_kel_elf32_size_info);
  // Type 10 depends on the class: unsigned check in ELF64, bitfield in x32.
  const kel_reloc_howto *h64 = elf_x86_64_rtype_to_howto(&f64.object, 10);
  const kel_reloc_howto *h32 = elf_x86_64_rtype_to_howto(&f32.object, 10);
  ASSERT_NE(h64, nullptr);
  ASSERT_NE(h32, nullptr);
  EXPECT_NE(h64, h32);
  EXPECT_STREQ(h64->name, "R_X86_64_32");
  EXPECT_STREQ(h32->name, "R_X86_64_32");
  EXPECT_EQ(h64->overflow_check, kel_overflow_unsigned);
  EXPECT_EQ(h32->overflow_check, kel_overflow_bitfield);
  EXPECT_EQ(elf_x86_64_rtype_to_howto(&f64.object, 250)->type, 250u);
  EXPECT_EQ(elf_x86_64_rtype_to_howto(&f64.object, 251)->special_handler,
            &_kel_elf_rel_vtable_reloc_fn);
  EXPECT_EQ(elf_x86_64_rtype_to_howto(&f64.object, 250)->special_handler,
            nullptr);

  const uint32_t bad[] = {43, 100, 249, 252, 255, 0x10a, 0xffffffff};
  for (uint32_t t : bad)
    EXPECT_EQ(elf_x86_64_rtype_to_howto(&f64.object, t), nullptr) << t;
  EXPECT_EQ(reported_types,
            std::vector<int>({43, 100, 249, 252, 255, 0x10a, -1}));
  EXPECT_EQ(reported_object, &f64.object);

  // Only the low byte of r_info selects the type.
  kel_reloc_entry entry{};
  elf_rela rela{0, elf64_r_info(3, 0x10a), 0};
  elf_x86_64_info_to_howto(&f64.object, &entry, &rela);
  EXPECT_EQ(entry.howto, h64);
  rela.r_info = elf64_r_info(3, 0x2b);
  elf_x86_64_info_to_howto(&f64.object, &entry, &rela);
  EXPECT_EQ(entry.howto, nullptr);
}

TEST_F(X86Howto, X86_64CodeAndNameLookup) {
  FakeElf f64(Order::little_direct, &_kel_elf64_size_info);
  FakeElf f32(Order::little_direct, &_kel_elf32_size_info);
  struct Case {
    kel_reloc_code code;
    const char *name;
  };
  const Case cases[] = {
      {KEL_RELOC_NONE, "R_X86_64_NONE"},
      {KEL_RELOC_64, "R_X86_64_64"},
      {KEL_RELOC_32_PCREL, "R_X86_64_PC32"},
      {KEL_RELOC_64_PCREL, "R_X86_64_PC64"},
      {KEL_RELOC_8_PCREL, "R_X86_64_PC8"},
      {KEL_RELOC_SIZE64, "R_X86_64_SIZE64"},
      {KEL_RELOC_X86_64_TPOFF32, "R_X86_64_TPOFF32"},
      {KEL_RELOC_X86_64_REX_GOTPCRELX, "R_X86_64_REX_GOTPCRELX"},
      {KEL_RELOC_VTABLE_INHERIT, "R_X86_64_GNU_VTINHERIT"},
      {KEL_RELOC_VTABLE_ENTRY, "R_X86_64_GNU_VTENTRY"},
  };
  for (const Case &c : cases) {
    const kel_reloc_howto *h = elf_x86_64_reloc_type_lookup(&f64.object, c.code);
    ASSERT_NE(h, nullptr) << c.name;
    EXPECT_STREQ(h->name, c.name);
  }
  EXPECT_EQ(elf_x86_64_reloc_type_lookup(&f64.object, KEL_RELOC_32),
            &x86_64_elf_howto_table[10]);
  EXPECT_EQ(elf_x86_64_reloc_type_lookup(&f32.object, KEL_RELOC_32),
            &x86_64_elf_howto_table[45]);
  EXPECT_EQ(elf_x86_64_reloc_type_lookup(&f64.object, KEL_RELOC_386_GOT32),
            nullptr);
  EXPECT_EQ(elf_x86_64_reloc_type_lookup(&f64.object, KEL_RELOC_CTOR),
            nullptr);
  // No code reaches R_X86_64_RELATIVE64.
  for (kel_reloc_code c = 0; c <= KEL_RELOC_UNUSED; ++c) {
    const kel_reloc_howto *h = elf_x86_64_reloc_type_lookup(&f64.object, c);
    if (h != nullptr) EXPECT_NE(h->type, 38u) << c;
  }
  EXPECT_TRUE(reported_types.empty());

  EXPECT_EQ(elf_x86_64_reloc_name_lookup(&f64.object, "r_x86_64_32"),
            &x86_64_elf_howto_table[10]);
  EXPECT_EQ(elf_x86_64_reloc_name_lookup(&f32.object, "R_x86_64_32"),
            &x86_64_elf_howto_table[45]);
  EXPECT_EQ(elf_x86_64_reloc_name_lookup(&f64.object, "R_X86_64_GNU_VTENTRY"),
            &x86_64_elf_howto_table[44]);
  EXPECT_EQ(elf_x86_64_reloc_name_lookup(&f64.object, "R_X86_64_RELATIVE64")
                ->type,
            38u);
  EXPECT_EQ(elf_x86_64_reloc_name_lookup(&f64.object, "R_X86_64_3"), nullptr);
  EXPECT_EQ(elf_x86_64_reloc_name_lookup(&f64.object, "R_386_32"), nullptr);
}

TEST_F(X86Howto, I386TypeEdges) {
  FakeElf f(Order::little_direct, &_kel_elf32_size_info);
  const uint32_t gaps[] = {11, 12, 13, 24, 27, 31, 44, 249, 252, 255, 256};
  for (uint32_t t : gaps)
    EXPECT_EQ(elf_i386_rtype_to_howto(&f.object, t), nullptr) << t;
  EXPECT_EQ(reported_types,
            std::vector<int>({11, 12, 13, 24, 27, 31, 44, 249, 252, 255, 256}));
  for (uint32_t t : {0u, 10u, 14u, 23u, 32u, 43u, 250u, 251u}) {
    const kel_reloc_howto *h = elf_i386_rtype_to_howto(&f.object, t);
    ASSERT_NE(h, nullptr) << t;
    EXPECT_EQ(h->type, t);
  }
  kel_reloc_entry entry{};
  elf_rela rel{0, elf32_r_info(9, R_386_PC32), 0};
  elf_i386_info_to_howto_rel(&f.object, &entry, &rel);
  ASSERT_NE(entry.howto, nullptr);
  EXPECT_STREQ(entry.howto->name, "R_386_PC32");
}

TEST_F(X86Howto, I386CodeAndNameLookup) {
  FakeElf f(Order::little_direct, &_kel_elf32_size_info);
  EXPECT_STREQ(elf_i386_reloc_type_lookup(&f.object, KEL_RELOC_32)->name,
               "R_386_32");
  EXPECT_STREQ(elf_i386_reloc_type_lookup(&f.object, KEL_RELOC_CTOR)->name,
               "R_386_32");
  EXPECT_STREQ(elf_i386_reloc_type_lookup(&f.object, KEL_RELOC_8_PCREL)->name,
               "R_386_PC8");
  EXPECT_STREQ(
      elf_i386_reloc_type_lookup(&f.object, KEL_RELOC_386_GOT32X)->name,
      "R_386_GOT32X");
  EXPECT_STREQ(
      elf_i386_reloc_type_lookup(&f.object, KEL_RELOC_VTABLE_ENTRY)->name,
      "R_386_GNU_VTENTRY");
  EXPECT_EQ(elf_i386_reloc_type_lookup(&f.object, KEL_RELOC_64), nullptr);
  EXPECT_EQ(elf_i386_reloc_type_lookup(&f.object, KEL_RELOC_X86_64_GOT32),
            nullptr);
  unsigned mapped = 0;
  for (kel_reloc_code c = 0; c <= KEL_RELOC_UNUSED; ++c)
    if (elf_i386_reloc_type_lookup(&f.object, c) != nullptr) ++mapped;
  EXPECT_EQ(mapped, 36u);
  EXPECT_TRUE(reported_types.empty());

  EXPECT_STREQ(elf_i386_reloc_name_lookup(&f.object, "r_386_pc32")->name,
               "R_386_PC32");
  EXPECT_EQ(elf_i386_reloc_name_lookup(&f.object, "R_386_TLS_DESC_CALL"),
            &elf_i386_howto_table[29]);
  EXPECT_EQ(elf_i386_reloc_name_lookup(&f.object, "R_386_32PLT"), nullptr);
  EXPECT_EQ(elf_i386_reloc_name_lookup(&f.object, "R_X86_64_32"), nullptr);
}

TEST(X86RelocClass, ByType) {
  EXPECT_EQ(elf_x86_64_reloc_class_of_type(R_X86_64_COPY), reloc_class_copy);
  EXPECT_EQ(elf_x86_64_reloc_class_of_type(R_X86_64_JUMP_SLOT),
            reloc_class_plt);
  EXPECT_EQ(elf_x86_64_reloc_class_of_type(R_X86_64_RELATIVE64),
            reloc_class_relative);
  EXPECT_EQ(elf_x86_64_reloc_class_of_type(R_X86_64_IRELATIVE),
            reloc_class_ifunc);
  EXPECT_EQ(elf_x86_64_reloc_class_of_type(R_X86_64_64), reloc_class_normal);
  EXPECT_EQ(elf_i386_reloc_class_of_type(R_386_IRELATIVE), reloc_class_ifunc);
  EXPECT_EQ(elf_i386_reloc_class_of_type(R_386_RELATIVE),
            reloc_class_relative);
  EXPECT_EQ(elf_i386_reloc_class_of_type(R_386_JUMP_SLOT), reloc_class_plt);
  EXPECT_EQ(elf_i386_reloc_class_of_type(R_386_COPY), reloc_class_copy);
  EXPECT_EQ(elf_i386_reloc_class_of_type(R_386_32), reloc_class_normal);
}

TEST(X86LocalLabels, Rules) {
  struct Case {
    const char *name;
    bool generic, i386;
  };
  const Case cases[] = {
      {".L1", true, true},       {"..x", true, true},
      {"_.L_foo", true, true},   {"_.Lfoo", false, false},
      {"L1\001", true, true},    {"L12\001x", true, true},
      {"L1", false, false},      {"L1x\001", false, false},
      {"Lx", false, false},      {".X1", false, true},
      {".x1", false, false},     {"main", false, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(_kel_elf_is_local_label_name(nullptr, c.name), c.generic)
        << c.name;
    EXPECT_EQ(elf_i386_is_local_label_name(nullptr, c.name), c.i386)
        << c.name;
  }
}

}  // namespace
