// Writing a.out: copies of clang objects checked against llvm-nm and
// llvm-objdump of the originals, copies read back, the layout of written
// files and the records the writer refuses.
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "kel/aout-external.h"
#include "support.h"

using namespace aout_test;

namespace {

// The paths below are built from this string, so it must stay first: globals in one file are set
// up in the order they are written.
const std::string tools = std::string(KEL_BINARY_DIR) + "/examples";
const std::string kel_copy = tools + "/kel-copy/kel-copy";
const std::string kel_nm = tools + "/kel-nm/kel-nm";
const std::string kel_dump = tools + "/kel-dump/kel-dump";

// The -fno options keep clang from adding sections of its own, such as unwind tables and the
// compiler's name, which a.out has no place for. -fno-pic keeps the relocations to the plain
// kinds, without a GOT.
constexpr const char *cflags =
    "clang -m32 -O1 -fno-pic -fno-asynchronous-unwind-tables -fno-addrsig -fno-ident -c";

// Gives each kind of symbol and reference at least once: undefined variables, static functions
// reached through a table in .data, a common symbol, a weak function and zeroed data for the bss.
const char *const unit_source = R"(extern int counter;
extern int table_val;
static int f1(int x) { return x + counter; }
static int f2(int x) { return x * 3; }
int (*tab[])(int) = {f1, f2};
int g(int y) { return tab[y & 1](y) + table_val; }
int common_thing __attribute__((common));
__attribute__((weak)) int weakfn(void) { return 1; }
int zeroed[4];
)";

bool make_unit(const std::string &stem, const char *source) {
  // The stream is a temporary, so the file is closed and complete at the end of this statement,
  // before clang reads it.
  std::ofstream(path(stem + ".c")) << source;
  return run(std::string(cflags) + " -fcommon " + stem + ".c -o " + stem + ".o");
}

// Lines of an nm listing, "value class name" with the value dropped for
// undefined and common symbols (their value fields differ by tool only in
// padding).
std::vector<std::string> nm_lines(const std::string &out) {
  // Sorted, so that the order in which each tool lists its symbols does not matter.
  std::vector<std::string> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) v.push_back(line);
  std::sort(v.begin(), v.end());
  return v;
}

// Reads 4 bytes in little-endian order. The caller must make sure that they exist. The top byte is
// widened first, since shifting an int of 0x80 or more by 24 would reach its sign bit.
uint32_t word(const bytes &b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}

// Copies a clang object to a.out, then compares its symbols with llvm-nm's view of the original,
// its relocations with llvm-objdump's, and its header words with the section sizes.
TEST(AoutCopy, SymbolsAndRelocationsOfACopyMatchTheOriginal) {
  ASSERT_TRUE(make_unit("unit", unit_source));
  ASSERT_TRUE(run(kel_copy + " -O a.out-i386-linux unit.o unit.aout"));

  // The data follows the text in the a.out copy: its symbols read at their
  // a.out addresses, so compare the data symbol's value less the text size.
  auto obj = kel_test::open_object(path("unit.aout"));
  ASSERT_NE(obj, nullptr);
  EXPECT_STREQ(obj->target->name, "a.out-i386-linux");
  kel_section *text = kel_get_section_by_name(obj.get(), ".text");
  kel_section *data = kel_get_section_by_name(obj.get(), ".data");
  ASSERT_TRUE(text && data);
  // An OMAGIC file does not pad between text and data.
  EXPECT_EQ(data->vma, text->size);

  const auto ours = nm_lines(output_of(kel_nm + " unit.aout"));
  auto theirs = nm_lines(output_of("llvm-nm unit.o"));
  // a.out keeps no object type: the weak function reads 'W' either way;
  // the data symbol moves by the text size.
  for (std::string &l : theirs) {
    // tab is at the start of .data, so its address in the copy is the section's vma. The line is
    // rewritten in nm's eight hex digits.
    if (l.find(" D tab") != std::string::npos) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(data->vma));
      l = std::string(buf) + " D tab";
    }
  }
  // The rewritten line may now belong elsewhere in the order.
  std::sort(theirs.begin(), theirs.end());
  EXPECT_EQ(ours, theirs);

  // Relocations: offsets and symbols as llvm-objdump gives them, with the
  // a.out names of the types; a reference to the object's own data names
  // its section.
  const std::string rel = output_of(kel_dump + " -r unit.aout");
  EXPECT_NE(rel.find("00000001 32                counter"), std::string::npos) << rel;
  EXPECT_NE(rel.find("table_val"), std::string::npos) << rel;
  EXPECT_NE(rel.find("RELOCATION RECORDS FOR [.data]"), std::string::npos) << rel;

  // The header words follow from the input sizes: OMAGIC, text and data as
  // they are, the relocations 8 bytes each.
  const bytes b = read_file("unit.aout");
  ASSERT_GE(b.size(), 32u);
  // The whole word is compared, so the flags in its top byte must be 0.
  EXPECT_EQ(word(b, 0), AOUT_OMAGIC | (AOUT_M_386 << 16));
  EXPECT_EQ(word(b, 4), text->size);
  EXPECT_EQ(word(b, 8), data->size);
  const std::string llvm_rel = output_of("llvm-objdump -r unit.o");
  // Counts the relocation types printed ahead of the .data heading, so it relies on llvm-objdump
  // listing .text first. When no more are found, find returns npos, the largest value, which ends
  // the loop.
  size_t text_relocs = 0;
  for (size_t at = llvm_rel.find("R_386"); at < llvm_rel.find("[.data]");
       at = llvm_rel.find("R_386", at + 1))
    ++text_relocs;
  // The word at 24 is the size in bytes of the text relocations.
  EXPECT_EQ(word(b, 24), text_relocs * 8);
}

TEST(AoutCopy, AnAoutCopyOfAnAoutObjectIsTheSame) {
  ASSERT_TRUE(make_unit("again", unit_source));
  ASSERT_TRUE(run(kel_copy + " -O a.out-i386-linux again.o again1.aout"));
  // Without -O the copy keeps the format of its input, so the second file passes through both the
  // a.out reader and the writer and must come out byte for byte the same.
  ASSERT_TRUE(run(kel_copy + " again1.aout again2.aout"));
  EXPECT_EQ(read_file("again1.aout"), read_file("again2.aout"));
  EXPECT_EQ(output_of(kel_nm + " again1.aout"), output_of(kel_nm + " again2.aout"));
  // The start of the dump is cut off because the two file names differ there. substr throws if the
  // output is shorter than 14 characters, so an empty dump cannot pass as equal.
  EXPECT_EQ(output_of(kel_dump + " -r again1.aout").substr(14),
            output_of(kel_dump + " -r again2.aout").substr(14));
}

// A const array goes into a read-only data section, which has no counterpart among text, data and
// bss. The copy must fail with a message and leave no output file.
TEST(AoutCopy, ReadOnlyDataCannotBeRepresented) {
  ASSERT_TRUE(make_unit("ro", "const char msg[] = \"hello\";\nconst char *f(void) { return msg; }\n"));
  // The message goes to a file because run returns only whether the command succeeded.
  EXPECT_FALSE(run(kel_copy + " -O a.out-i386-linux ro.o ro.aout 2>ro.err"));
  struct stat st;
  EXPECT_NE(stat(path("ro.aout").c_str(), &st), 0);
  std::ifstream err(path("ro.err"));
  const std::string text((std::istreambuf_iterator<char>(err)), {});
  EXPECT_NE(text.find("can not represent section"), std::string::npos) << text;
}

// Calls the a.out recogniser directly on an ELF object and on an archive, so that no other target
// can take the file first and hide a false match.
TEST(AoutCopy, NoLlvmFileIsTakenForAout) {
  ASSERT_TRUE(make_unit("elf", "int x = 1;\n"));
  ASSERT_TRUE(run("llvm-ar rc elf.a elf.o"));
  for (const char *name : {"elf.o", "elf.a"}) {
    kel_test::object_ptr obj(kel_openr(path(name).c_str(), "a.out-i386-linux"));
    ASSERT_NE(obj, nullptr);
    kel_set_error(kel_error_none);
    EXPECT_EQ(i386_aout_linux_vec.check_format[kel_format_object](obj.get()), nullptr) << name;
  }
}

// ---- Layout of written objects ----

struct layout_case {
  // The inputs are the flags, sizes, bss alignment and optional addresses. The outputs are the
  // magic, the two size words and the bss address. An address is -1 when not set, because 0 is a
  // usable one, while a bss_at of 0 means that it is not checked.
  const char *name;
  uint32_t file_flags;
  uint64_t text_size, data_size, bss_size;
  unsigned bss_align;
  int64_t data_vma;  // -1: not set
  int64_t bss_vma;   // -1: not set
  uint32_t magic, a_data, a_bss;
  kel_vma bss_at;
};

// A bss at 40 after data ending at 24 leaves 16 bytes, which the data takes in: 8 + 16 = 24. A bss
// below the data's end changes nothing. For NMAGIC, 10 bytes of data grow to 16, as the bss is
// aligned to 8. For ZMAGIC, 3000 bytes grow to a page of 4096, and the 1096 added serve as bss:
// 5000 - 1096 = 3904 remain, and of 1000 nothing does.
const layout_case layout_cases[] = {
    {"omagic_bss_16_above_the_data", 0, 16, 8, 8, 0, -1, 16 + 8 + 16, AOUT_OMAGIC, 24, 8, 40},
    {"omagic_bss_below_the_data", 0, 16, 8, 8, 0, -1, 16, AOUT_OMAGIC, 8, 8, 16},
    {"nmagic_data_padded_to_the_bss", KEL_FLAG_WRITE_PROTECTED_TEXT, 16, 10, 8, 3, 0x2000, -1,
     AOUT_NMAGIC, 16, 8, 0x2010},
    {"zmagic_bss_in_the_last_data_page", KEL_FLAG_DEMAND_PAGED, 16, 3000, 5000, 0, -1, -1,
     AOUT_ZMAGIC, 4096, 3904, 0},
    {"zmagic_bss_inside_the_data_page", KEL_FLAG_DEMAND_PAGED, 16, 3000, 1000, 0, -1, -1,
     AOUT_ZMAGIC, 4096, 0, 0},
};

class Layout : public testing::TestWithParam<layout_case> {};

TEST_P(Layout, HeaderWordsFollowTheSizes) {
  const layout_case &c = GetParam();
  const std::string name = path(std::string(c.name) + ".aout");
  {
    kel_test::object_ptr obj(kel_openw(name.c_str(), "a.out-i386-linux"));
    ASSERT_NE(obj, nullptr);
    ASSERT_TRUE(kel_set_format(obj.get(), kel_format_object));
    ASSERT_TRUE(obj->target->set_arch_mach(obj.get(), kel_arch_i386, 0));
    // The flags choose the magic, so they must be set before the first write of contents fixes the
    // layout.
    obj->flags |= c.file_flags;
    kel_section *text = kel_make_section_with_flags(
        obj.get(), ".text", KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_CODE | KEL_SEC_HAS_CONTENTS);
    kel_section *data = kel_make_section_with_flags(
        obj.get(), ".data", KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_DATA | KEL_SEC_HAS_CONTENTS);
    kel_section *bss = kel_make_section_with_flags(obj.get(), ".bss", KEL_SEC_ALLOC);
    ASSERT_TRUE(text && data && bss);
    // An alignment of 1 byte, so that any padding found comes from the bss or from the page size.
    text->alignment_power = data->alignment_power = 0;
    bss->alignment_power = c.bss_align;
    text->size = c.text_size;
    data->size = c.data_size;
    bss->size = c.bss_size;
    // The address counts as the caller's choice only with vma_user_set. Without it the layout
    // picks one.
    if (c.data_vma >= 0) data->vma = static_cast<kel_vma>(c.data_vma), data->vma_user_set = 1;
    if (c.bss_vma >= 0) bss->vma = static_cast<kel_vma>(c.bss_vma), bss->vma_user_set = 1;
    const uint8_t zero[16] = {};
    // Writes no bytes, but the first call sets the layout of the whole file, so the bss address
    // can be checked right after it.
    ASSERT_TRUE(kel_set_section_contents(obj.get(), text, zero, 0, 0));
    if (c.bss_at != 0) EXPECT_EQ(bss->vma, c.bss_at);
    kel_set_error(kel_error_none);
    // The bss has no bytes in the file, so even a single one must be refused.
    EXPECT_FALSE(kel_set_section_contents(obj.get(), bss, zero, 0, 1));
    EXPECT_EQ(kel_get_error(), kel_error_no_contents);
    // kel_close takes the object over, so release() keeps the pointer from closing it a second
    // time. The file must be closed before it is read back below.
    ASSERT_TRUE(kel_close(obj.release()));
  }
  std::ifstream f(name, std::ios::binary);
  const bytes b((std::istreambuf_iterator<char>(f)), {});
  ASSERT_GE(b.size(), 32u);
  // The mask leaves out the machine and the flags in the upper half.
  EXPECT_EQ(word(b, 0) & 0xffff, c.magic);
  EXPECT_EQ(word(b, 8), c.a_data);
  EXPECT_EQ(word(b, 12), c.a_bss);
}

INSTANTIATE_TEST_SUITE_P(Aout, Layout, testing::ValuesIn(layout_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Writes an object whose text has one relocation of HOWTO against an
// undefined symbol; WITH_SYMBOLS false leaves the symbol table out.
bool write_one_reloc(const std::string &name, const kel_reloc_howto *howto, bool with_symbols) {
  kel *obj = kel_openw(path(name).c_str(), "a.out-i386-linux");
  if (obj == nullptr || !kel_set_format(obj, kel_format_object)) return false;
  kel_section *text = kel_make_section_with_flags(
      obj, ".text", KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_CODE | KEL_SEC_HAS_CONTENTS |
                        KEL_SEC_RELOC);
  text->size = 8;
  // The symbol has to come from the target, which makes its own larger kind around the generic
  // one.
  kel_symbol *sym = obj->target->make_empty_symbol(obj);
  sym->name = "ext";
  sym->section = kel_und_section_ptr;
  static kel_symbol *syms[2];
  syms[0] = sym;
  syms[1] = nullptr;
  // Without the table the symbol gets no index in the file, and an extern relocation has nothing
  // to refer to.
  if (with_symbols) kel_set_symtab(obj, syms, 1);
  static kel_reloc_entry entry;
  static kel_reloc_entry *list[2];
  // Assigned, not initialised, because the initialiser of a static would run only in the first
  // call and later calls bring their own howto. The entry refers to the slot in syms, not to the
  // symbol itself.
  entry = {&syms[0], 4, 0, howto};
  list[0] = &entry;
  kel_set_reloc(obj, text, list, 1);
  const uint8_t zero[8] = {};
  if (!kel_set_section_contents(obj, text, zero, 0, 8)) {
    kel_close(obj);
    return false;
  }
  // The result of closing is part of the answer, because a relocation may be refused as late as
  // the final write.
  return kel_close(obj);
}

TEST(AoutWrite, RelocationsTheRecordsCannotHoldAreRefused) {
  // An empty a.out file, opened only because the howtos are looked up through an object.
  auto probe = open_aout(aout_file{}.build(), "probe.aout");
  ASSERT_NE(probe, nullptr);
  const kel_reloc_howto *disp32 = probe->target->reloc_name_lookup(probe.get(), "DISP32");
  const kel_reloc_howto *row64 = probe->target->reloc_name_lookup(probe.get(), "64");
  const kel_reloc_howto *disp64 = probe->target->reloc_name_lookup(probe.get(), "DISP64");
  ASSERT_TRUE(disp32 && row64 && disp64);

  // The accepted case comes first, to show that the refusals below are due to the howto or the
  // lacking symbols and not to the way the object is made.
  ASSERT_TRUE(write_one_reloc("good.aout", disp32, true));
  {
    auto obj = kel_test::open_object(path("good.aout"));
    ASSERT_NE(obj, nullptr);
    auto syms = symbols_of(obj.get());
    kel_section *text = kel_get_section_by_name(obj.get(), ".text");
    std::vector<kel_reloc_entry *> rel(2);
    ASSERT_EQ(kel_canonicalize_reloc(obj.get(), text, rel.data(), syms.data()), 1);
    EXPECT_STREQ(rel[0]->howto->name, "DISP32");
    EXPECT_EQ(rel[0]->address, 4u);
    EXPECT_STREQ((*rel[0]->symbol_slot)->name, "ext");
  }
  // Both rows can be found by name, but the writer must refuse them, with an error and a report,
  // and not write a record of another size.
  for (const kel_reloc_howto *h : {row64, disp64}) {
    report_capture reports;
    kel_set_error(kel_error_none);
    EXPECT_FALSE(write_one_reloc("wide.aout", h, true)) << h->name;
    EXPECT_EQ(kel_get_error(), kel_error_bad_value);
    EXPECT_TRUE(reports.saw("%B: unexpected relocation type"));
  }
  kel_set_error(kel_error_none);
  // The same howto as in the good file, so only the lacking symbol table can be the reason.
  EXPECT_FALSE(write_one_reloc("nosyms.aout", disp32, false));
  EXPECT_EQ(kel_get_error(), kel_error_bad_value);
}

TEST(AoutWrite, StabsWrittenThroughTheLibraryAnswerLineLookups) {
  const std::string name = path("stabs.aout");
  {
    kel *obj = kel_openw(name.c_str(), "a.out-i386-linux");
    ASSERT_NE(obj, nullptr);
    ASSERT_TRUE(kel_set_format(obj, kel_format_object));
    kel_section *text = kel_make_section_with_flags(
        obj, ".text", KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_CODE | KEL_SEC_HAS_CONTENTS);
    text->size = 0x40;
    struct stab {
      const char *name;
      uint8_t type;
      int16_t desc;
      kel_vma value;
    };
    // The first five entries are a directory, a file, a function and two line numbers, 7 at 0x10
    // and 9 at 0x18. The last is an ordinary global symbol at the function's address.
    const stab stabs[] = {{"/src/", AOUT_N_SO, 0, 0},     {"a.c", AOUT_N_SO, 0, 0},
                          {"main:F1", AOUT_N_FUN, 0, 0x10}, {"", AOUT_N_SLINE, 7, 0x10},
                          {"", AOUT_N_SLINE, 9, 0x18},      {"main", AOUT_N_TEXT | AOUT_N_EXT, 0, 0x10}};
    static kel_symbol *syms[7];
    for (int i = 0; i < 6; ++i) {
      // The target's empty symbol is an aout_symbol, and the cast gives access to type and desc,
      // which the generic symbol does not have.
      auto *s = reinterpret_cast<aout_symbol *>(obj->target->make_empty_symbol(obj));
      s->symbol.name = stabs[i].name;
      s->type = stabs[i].type;
      s->desc = stabs[i].desc;
      s->symbol.value = stabs[i].value;
      // The file name stabs belong to no section and go into the absolute one. The rest are placed
      // in .text, which starts at 0, so their values reach the file unchanged.
      s->symbol.section = (stabs[i].type & AOUT_N_STAB) && stabs[i].type != AOUT_N_SO
                              ? text
                              : stabs[i].type == AOUT_N_SO ? kel_abs_section_ptr : text;
      s->symbol.flags = i < 5 ? KEL_SYM_DEBUGGING : KEL_SYM_GLOBAL;
      syms[i] = &s->symbol;
    }
    syms[6] = nullptr;
    ASSERT_TRUE(kel_set_symtab(obj, syms, 6));
    uint8_t code[0x40] = {};
    ASSERT_TRUE(kel_set_section_contents(obj, text, code, 0, sizeof code));
    ASSERT_TRUE(kel_close(obj));
  }
  auto obj = kel_test::open_object(name);
  ASSERT_NE(obj, nullptr);
  auto syms = symbols_of(obj.get());
  // Six symbols and the closing null.
  ASSERT_EQ(syms.size(), 7u);
  // Read back field by field.
  const auto *fun = reinterpret_cast<const aout_symbol *>(syms[2]);
  EXPECT_EQ(fun->type, AOUT_N_FUN);
  EXPECT_EQ(reinterpret_cast<const aout_symbol *>(syms[4])->desc, 9);
  EXPECT_EQ(syms[5]->flags, KEL_SYM_GLOBAL);
  EXPECT_EQ(syms[5]->value, 0x10u);
  const char *file, *func;
  unsigned line;
  kel_section *text = kel_get_section_by_name(obj.get(), ".text");
  // The same lookup as for a file built by hand, now on stabs that went through the writer: 0x1c
  // falls after the stab at 0x18.
  ASSERT_TRUE(obj->target->find_nearest_line(obj.get(), syms.data(), text, 0x1c, &file, &func,
                                             &line, nullptr));
  EXPECT_STREQ(file, "/src/a.c");
  EXPECT_STREQ(func, "_main");
  EXPECT_EQ(line, 9u);
  // The same through the client.
  EXPECT_EQ(output_of(tools + "/kel-addr2line/kel-addr2line -f -e stabs.aout 0x1c"),
            "_main\n/src/a.c:9\n");
}

}  // namespace

namespace {

// A paged file whose data is fixed at 0x10, inside a text of 0x100 bytes. No padding can bring the
// data after the text, so the layout must fail.
TEST(AoutWrite, DataBelowTheTextEndFailsTheLayout) {
  const std::string name = path("below.aout");
  kel *obj = kel_openw(name.c_str(), "a.out-i386-linux");
  ASSERT_NE(obj, nullptr);
  ASSERT_TRUE(kel_set_format(obj, kel_format_object));
  obj->flags |= KEL_FLAG_DEMAND_PAGED;
  kel_section *text = kel_make_section_with_flags(
      obj, ".text", KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_CODE | KEL_SEC_HAS_CONTENTS);
  kel_section *data = kel_make_section_with_flags(
      obj, ".data", KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_DATA | KEL_SEC_HAS_CONTENTS);
  ASSERT_TRUE(text && data);
  text->size = 0x100;
  data->size = 8;
  data->vma = 0x10;
  // Without this mark the layout would be free to choose an address for the data and could
  // succeed.
  data->vma_user_set = 1;
  const uint8_t zero[8] = {};
  report_capture reports;
  kel_set_error(kel_error_none);
  // The first write of contents sets the layout, so the bad address shows up here and not when it
  // is assigned.
  EXPECT_FALSE(kel_set_section_contents(obj, data, zero, 0, 8));
  EXPECT_EQ(kel_get_error(), kel_error_bad_value);
  // Exactly one message, so the failure is reported once and not again by each step it passes
  // through.
  EXPECT_EQ(reports.formats().size(), 1u);
  kel_close_all_done(obj);
}

}  // namespace
