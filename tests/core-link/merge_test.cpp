// Section merging of llvm-mc objects: every symbol and relocation target
// in a mergeable section still names the same string or constant after
// merging and writing, each is kept once, and the merged size is at most
// the reference linker's.
#include <cctype>
#include <cstring>
#include <deque>
#include <map>

#include "fixtures.h"
#include "kel/elf-backend.h"

using namespace link_test;

namespace {

const char *const m1_src = R"(
.section .rodata.str1.1,"aMS",@progbits,1
s_abc: .asciz "abc"
s_hello: .asciz "hello"
s_x: .asciz "xyz"
s_fox: .asciz "the quick brown fox"
s_own: .asciz "own fox"
.section .rodata.cst8,"aM",@progbits,8
.p2align 3
c_one: .quad 1
c_two: .quad 2
.data
.globl refs1
refs1: .quad s_abc, s_hello, s_x, c_one, c_two, s_hello+2, s_fox+4, s_own
)";
const char *const m2_src = R"(
.section .rodata.str1.1,"aMS",@progbits,1
t_bc: .asciz "bc"
t_hello: .asciz "hello"
t_new: .asciz "new one"
t_lo: .asciz "lo"
t_qfox: .asciz "quick brown fox"
t_sfox: .asciz "slow brown fox"
.section .rodata.cst8,"aM",@progbits,8
.p2align 3
d_two: .quad 2
d_three: .quad 3
.data
.globl refs2
refs2: .quad t_bc, t_hello, t_new, t_lo, d_two, d_three, t_new+4, t_qfox, t_sfox+5
)";

struct place {
  kel_section *sec;
  kel_vma offset;
};

TEST(Merge, SymbolsAndRelocationTargetsKeepTheirValues) {
  as("mg1", m1_src);
  as("mg2", m2_src);
  link_context ctx;
  kel *in[2] = {ctx.open("mg1.o"), ctx.open("mg2.o")};
  ASSERT_TRUE(in[0] && in[1]);
  kel_section *ostr = kel_make_section_with_flags(
      ctx.out, ".rodata", KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS);
  ASSERT_NE(ostr, nullptr);
  void *groups = nullptr;
  std::map<kel_section *, void *> infos;
  std::map<kel_section *, std::string> original;
  for (kel *obj : in)
    for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
      if ((s->flags & KEL_SEC_MERGE) != 0) {
        s->output_section = ostr;
        uint8_t *buf = nullptr;
        ASSERT_TRUE(kel_get_full_section_contents(obj, s, &buf));
        original[s] = std::string(reinterpret_cast<char *>(buf), s->size);
        free(buf);
        ASSERT_TRUE(_kel_add_merge_section(obj, &groups, s, &infos[s]));
        ASSERT_NE(infos[s], nullptr) << s->name;
      }
  ASSERT_EQ(infos.size(), 4u);
  ASSERT_TRUE(_kel_merge_sections(ctx.out, &ctx.info, groups, nullptr));

  // Lay the kept sections out one after the other and write them.
  kel_vma at = 0;
  for (kel *obj : in)
    for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
      if (infos.count(s) && (s->flags & KEL_SEC_EXCLUDE) == 0) {
        const kel_vma a = kel_vma{1} << s->alignment_power;
        at = (at + a - 1) & ~(a - 1);
        s->output_offset = at;
        at += s->size;
      }
  // The second constant section keeps only 3; the strings of both
  // sections are kept once.
  ASSERT_TRUE(kel_set_section_size(ctx.out, ostr, at));
  static const uint8_t start = 0;
  ASSERT_TRUE(kel_set_section_contents(ctx.out, ostr, &start, 0, 1));
  for (auto &[s, info] : infos)
    if ((s->flags & KEL_SEC_EXCLUDE) == 0)
      ASSERT_TRUE(_kel_write_merged_section(ctx.out, s, info));
  ASSERT_TRUE(kel_close(ctx.out));
  ctx.out = nullptr;
  const std::string image = read_file("ctx.out");
  ASSERT_EQ(image.size(), at);

  // Every symbol and every relocation target of the inputs.
  int checked = 0;
  for (kel *obj : in) {
    ASSERT_TRUE(kel_generic_link_read_symbols(obj));
    std::vector<place> places;
    for (uint32_t i = 0; i < obj->symbol_count; ++i) {
      kel_symbol *sym = obj->output_symbols[i];
      if (infos.count(sym->section) && (sym->flags & KEL_SYM_SECTION) == 0)
        places.push_back({sym->section, sym->value});
    }
    kel_section *data = kel_get_section_by_name(obj, ".data");
    long bound = kel_get_reloc_upper_bound(obj, data);
    ASSERT_GT(bound, 0);
    std::vector<kel_reloc_entry *> rels(bound / sizeof(kel_reloc_entry *) + 1);
    long n = kel_canonicalize_reloc(obj, data, rels.data(), obj->output_symbols);
    ASSERT_GT(n, 0);
    for (long i = 0; i < n; ++i) {
      kel_symbol *sym = *rels[i]->symbol_slot;
      if (infos.count(sym->section))
        places.push_back({sym->section, sym->value + rels[i]->addend});
    }
    for (const place &p : places) {
      kel_section *sec = p.sec;
      const kel_vma off =
          _kel_merged_section_offset(obj, &sec, infos[p.sec], p.offset);
      const std::string &orig = original[p.sec];
      std::string want, got;
      if ((p.sec->flags & KEL_SEC_STRINGS) != 0) {
        want = orig.c_str() + p.offset;
        got = image.c_str() + sec->output_offset + off;
      } else {
        want = orig.substr(p.offset, 8);
        got = image.substr(sec->output_offset + off, 8);
      }
      EXPECT_EQ(got, want) << p.sec->name << "+" << p.offset;
      ++checked;
    }
  }
  EXPECT_EQ(checked, (7 + 8) + (8 + 9));
  // Each string and constant is in the image once; tails are shared, also
  // among strings whose last eight bytes are alike.
  for (const char *s : {"abc", "hello", "xyz", "new one", "the quick brown fox",
                        "slow brown fox"})
    EXPECT_EQ(image.find(s), image.rfind(s)) << s;
  EXPECT_EQ(image.find("bc\0", 0, 3), image.find("abc") + 1);
  EXPECT_EQ(image.find(std::string("quick brown fox\0", 16)),
            image.find("the quick brown fox") + 4);
  EXPECT_EQ(image.find(std::string("own fox\0", 8)),
            image.find("the quick brown fox") + 12);

  // At most the reference linker's size at -O2.
  std::string out;
  ASSERT_EQ(run("ld.lld -O2 -r mg1.o mg2.o -o mgr.o", &out), 0) << out;
  uint64_t ref = 0;
  for (const char *name : {".rodata.str1.1", ".rodata.cst8"}) {
    const std::string line = sh_output(
        "llvm-readelf -S --wide " + path("mgr.o") + " | grep ' " + name + " '");
    ASSERT_FALSE(line.empty()) << name;
    // Size is the sixth field of the section line.
    char nm[64], type[64];
    unsigned long long addr, offs, size;
    const char *p = strchr(line.c_str(), ']');
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(sscanf(p + 1, "%63s %63s %llx %llx %llx", nm, type, &addr, &offs,
                     &size),
              5);
    ref += size;
  }
  uint64_t ours = 0;
  for (auto &[s, info] : infos)
    if ((s->flags & KEL_SEC_EXCLUDE) == 0) ours += s->size;
  EXPECT_LE(ours, ref);
  _kel_merge_sections_free(groups);
}

// The bytes of section NAME of FILE, from the hex dump of llvm-readelf -x.
std::string readelf_hex(const std::string &file, const char *name) {
  const std::string dump =
      sh_output("llvm-readelf -x " + std::string(name) + " " + path(file));
  std::string bytes;
  size_t pos = 0;
  while (pos < dump.size()) {
    size_t eol = dump.find('\n', pos);
    if (eol == std::string::npos) eol = dump.size();
    const std::string line = dump.substr(pos, eol - pos);
    pos = eol + 1;
    const size_t at = line.find("0x");
    if (at == std::string::npos || at > 4) continue;
    // Address, then up to four groups of eight hex digits, then the text.
    size_t p = line.find(' ', at);
    for (int group = 0; group < 4 && p != std::string::npos; ++group) {
      while (p < line.size() && line[p] == ' ') ++p;
      size_t q = p;
      while (q < line.size() && isxdigit(static_cast<unsigned char>(line[q])))
        ++q;
      if (q == p || (q - p) % 2 != 0 || q - p > 8 ||
          (q < line.size() && line[q] != ' '))
        break;
      for (size_t i = p; i < q; i += 2)
        bytes.push_back(
            static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
      p = q;
    }
  }
  return bytes;
}

// Name to value of the symbols of FILE, from llvm-readelf -s.
std::map<std::string, uint64_t> readelf_symbols(const std::string &file) {
  std::map<std::string, uint64_t> out;
  const std::string dump = sh_output("llvm-readelf -s " + path(file));
  size_t pos = 0;
  while (pos < dump.size()) {
    size_t eol = dump.find('\n', pos);
    if (eol == std::string::npos) eol = dump.size();
    const std::string line = dump.substr(pos, eol - pos);
    pos = eol + 1;
    unsigned num;
    unsigned long long value, size;
    char type[32], bind[32], vis[32], ndx[32], name[128];
    if (sscanf(line.c_str(), " %u: %llx %llu %31s %31s %31s %31s %127s", &num,
               &value, &size, type, bind, vis, ndx, name) == 8)
      out[name] = value;
  }
  return out;
}

// Merging into an x86-64 ELF relocatable output: each input symbol and
// relocation target becomes an output symbol at its merged place, and the
// written ".rodata", dumped by llvm-readelf, holds the same string or
// constant there.
TEST(Merge, IntoAnElfOutput) {
  as("mge1", m1_src);
  as("mge2", m2_src);
  link_context ctx("elf64-x86-64", "merged.o");
  ASSERT_NE(ctx.out, nullptr);
  kel *in[2] = {ctx.open("mge1.o"), ctx.open("mge2.o")};
  ASSERT_TRUE(in[0] && in[1]);
  kel_section *ostr = kel_make_section_with_flags(
      ctx.out, ".rodata",
      KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS | KEL_SEC_READONLY);
  ASSERT_NE(ostr, nullptr);
  void *groups = nullptr;
  std::map<kel_section *, void *> infos;
  std::map<kel_section *, std::string> original;
  for (kel *obj : in)
    for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
      if ((s->flags & KEL_SEC_MERGE) != 0) {
        s->output_section = ostr;
        uint8_t *buf = nullptr;
        ASSERT_TRUE(kel_get_full_section_contents(obj, s, &buf));
        original[s] = std::string(reinterpret_cast<char *>(buf), s->size);
        free(buf);
        ASSERT_TRUE(_kel_add_merge_section(obj, &groups, s, &infos[s]));
        ASSERT_NE(infos[s], nullptr) << s->name;
      }
  ASSERT_EQ(infos.size(), 4u);
  ASSERT_TRUE(_kel_merge_sections(ctx.out, &ctx.info, groups, nullptr));
  kel_vma at = 0;
  for (kel *obj : in)
    for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
      if (infos.count(s) && (s->flags & KEL_SEC_EXCLUDE) == 0) {
        const kel_vma a = kel_vma{1} << s->alignment_power;
        at = (at + a - 1) & ~(a - 1);
        s->output_offset = at;
        at += s->size;
        if (s->alignment_power > ostr->alignment_power)
          ostr->alignment_power = s->alignment_power;
      }
  ASSERT_TRUE(kel_set_section_size(ctx.out, ostr, at));

  // One output symbol per input symbol and relocation target, with the
  // string or constant it must name.
  std::vector<kel_symbol *> syms;
  std::map<std::string, std::string> want;
  std::map<std::string, bool> is_string;
  std::deque<std::string> names;
  for (kel *obj : in) {
    ASSERT_TRUE(kel_generic_link_read_symbols(obj));
    std::vector<place> places;
    for (uint32_t i = 0; i < obj->symbol_count; ++i) {
      kel_symbol *sym = obj->output_symbols[i];
      if (infos.count(sym->section) && (sym->flags & KEL_SYM_SECTION) == 0)
        places.push_back({sym->section, sym->value});
    }
    kel_section *data = kel_get_section_by_name(obj, ".data");
    long bound = kel_get_reloc_upper_bound(obj, data);
    ASSERT_GT(bound, 0);
    std::vector<kel_reloc_entry *> rels(bound / sizeof(kel_reloc_entry *) + 1);
    long n = kel_canonicalize_reloc(obj, data, rels.data(), obj->output_symbols);
    ASSERT_GT(n, 0);
    for (long i = 0; i < n; ++i) {
      kel_symbol *sym = *rels[i]->symbol_slot;
      if (infos.count(sym->section))
        places.push_back({sym->section, sym->value + rels[i]->addend});
    }
    for (const place &p : places) {
      kel_section *sec = p.sec;
      const kel_vma off =
          _kel_merged_section_offset(obj, &sec, infos[p.sec], p.offset);
      const std::string &orig = original[p.sec];
      names.push_back("p" + std::to_string(names.size()));
      is_string[names.back()] = (p.sec->flags & KEL_SEC_STRINGS) != 0;
      want[names.back()] = is_string[names.back()]
                               ? std::string(orig.c_str() + p.offset)
                               : orig.substr(p.offset, 8);
      kel_symbol *s = ctx.out->target->make_empty_symbol(ctx.out);
      s->name = names.back().c_str();
      s->section = ostr;
      s->value = sec->output_offset + off;
      s->flags = KEL_SYM_GLOBAL;
      syms.push_back(s);
    }
  }
  ASSERT_EQ(syms.size(), (7u + 8) + (8 + 9));
  syms.push_back(nullptr);
  ASSERT_TRUE(kel_set_symtab(ctx.out, syms.data(),
                             static_cast<unsigned>(syms.size() - 1)));
  static const uint8_t start = 0;
  ASSERT_TRUE(kel_set_section_contents(ctx.out, ostr, &start, 0, 1));
  for (auto &[s, info] : infos)
    if ((s->flags & KEL_SEC_EXCLUDE) == 0)
      ASSERT_TRUE(_kel_write_merged_section(ctx.out, s, info));
  ASSERT_TRUE(kel_close(ctx.out));
  ctx.out = nullptr;

  const std::string image = readelf_hex("merged.o", ".rodata");
  ASSERT_EQ(image.size(), at);
  const std::map<std::string, uint64_t> values = readelf_symbols("merged.o");
  for (const auto &[name, text] : want) {
    ASSERT_EQ(values.count(name), 1u) << name;
    const uint64_t v = values.at(name);
    ASSERT_LT(v, image.size()) << name;
    const std::string got = is_string.at(name)
                                ? std::string(image.c_str() + v)
                                : image.substr(v, 8);
    EXPECT_EQ(got, text) << name;
  }
  for (const char *s : {"abc", "hello", "xyz", "new one"})
    EXPECT_EQ(image.find(s), image.rfind(s)) << s;
  EXPECT_EQ(image.find("bc\0", 0, 3), image.find("abc") + 1);
  for (uint64_t c : {1, 2, 3}) {
    const std::string q(reinterpret_cast<const char *>(&c), 8);
    EXPECT_NE(image.find(q), std::string::npos) << c;
    EXPECT_EQ(image.find(q), image.rfind(q)) << c;
  }

  // At most the reference linker's size at -O2.
  std::string out;
  ASSERT_EQ(run("ld.lld -O2 -r mge1.o mge2.o -o mger.o", &out), 0) << out;
  const uint64_t ref = readelf_hex("mger.o", ".rodata.str1.1").size() +
                       readelf_hex("mger.o", ".rodata.cst8").size();
  ASSERT_GT(ref, 0u);
  uint64_t ours = 0;
  for (auto &[s, info] : infos)
    if ((s->flags & KEL_SEC_EXCLUDE) == 0) ours += s->size;
  EXPECT_LE(ours, ref);
  _kel_merge_sections_free(groups);
}

// Sections that are not merged: relocations, an entity size that does not
// suit the alignment, a size that is not a multiple of the entity size, and
// no contents (a fuzzed 32 MiB one took seconds to split into entities).
TEST(Merge, UnsuitableSectionsAreLeftAlone) {
  as("mgbad", ".section .m3,\"aM\",@progbits,3\n.p2align 2\n.byte 1,2,3,4,5,6\n"
              ".section .mcut,\"aMS\",@progbits,2\n.byte 'a',0,'b',0,'c'\n"
              ".section .mrel,\"aM\",@progbits,8\n.quad x\n"
              ".section .mzero,\"awM\",@nobits,4\n.zero 16\n");
  link_context ctx;
  kel *obj = ctx.open("mgbad.o");
  for (const char *name : {".m3", ".mcut", ".mrel", ".mzero"}) {
    kel_section *s = kel_get_section_by_name(obj, name);
    ASSERT_NE(s, nullptr) << name;
    void *groups = nullptr, *info = reinterpret_cast<void *>(1);
    EXPECT_TRUE(_kel_add_merge_section(obj, &groups, s, &info)) << name;
    EXPECT_EQ(groups, nullptr) << name;
  }
}

}  // namespace

// A string section of many strings, one label each: "NAME_i" for i in
// [FROM, TO), with TAIL after each name; UNTERMINATED ends the section
// with bytes that no terminator follows.
std::string big_strings(const char *label, const char *name, int from, int to,
                        const char *tail, bool unterminated) {
  std::string s = ".section .rodata.str1.1,\"aMS\",@progbits,1\n";
  for (int i = from; i < to; ++i)
    s += std::string(label) + std::to_string(i) + ": .asciz \"" + name +
         std::to_string(i) + tail + "\"\n";
  // Bytes follow in the file that a reader running past the end would take.
  if (unterminated)
    s += std::string(label) +
         "end: .ascii \"no terminator\"\n"
         ".section .rodata.after,\"a\",@progbits\n.ascii \"more bytes\"\n";
  return s;
}

// Large string sections (whose bytes the merge takes straight from the
// file) merge as small ones do: from a plain object, from an archive
// member and from a section whose last string has no terminator, every
// label still names its string, each string is kept once and tails are
// shared.
TEST(Merge, LargeStringSections) {
  as("mgb1", big_strings("a", "name_", 0, 1500, "_of_the_first_unit", false));
  as("mgb2", big_strings("b", "name_", 750, 2250, "_of_the_first_unit", false) +
                 big_strings("c", "", 0, 300, "_of_the_first_unit", false));
  as("mgb3", big_strings("d", "third_", 0, 1500, "_unit", true));
  ar("mgb.a", "mgb2.o");
  link_context ctx;
  kel *arch = ctx.open("mgb.a", kel_format_archive);
  ASSERT_NE(arch, nullptr);
  kel *member = kel_openr_next_archived_file(arch, nullptr);
  ASSERT_NE(member, nullptr);
  ASSERT_TRUE(kel_check_format(member, kel_format_object));
  kel *in[3] = {ctx.open("mgb1.o"), member, ctx.open("mgb3.o")};
  ASSERT_TRUE(in[0] && in[2]);
  kel_section *ostr = kel_make_section_with_flags(
      ctx.out, ".rodata", KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS);
  ASSERT_NE(ostr, nullptr);
  void *groups = nullptr;
  std::map<kel_section *, void *> infos;
  std::map<kel_section *, std::string> original;
  for (kel *obj : in)
    for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
      if ((s->flags & KEL_SEC_MERGE) != 0) {
        EXPECT_GT(s->size, 16384u) << s->name;
        s->output_section = ostr;
        uint8_t *buf = nullptr;
        ASSERT_TRUE(kel_get_full_section_contents(obj, s, &buf));
        original[s] = std::string(reinterpret_cast<char *>(buf), s->size);
        free(buf);
        ASSERT_TRUE(_kel_add_merge_section(obj, &groups, s, &infos[s]));
        ASSERT_NE(infos[s], nullptr) << s->name;
      }
  ASSERT_EQ(infos.size(), 3u);
  ASSERT_TRUE(_kel_merge_sections(ctx.out, &ctx.info, groups, nullptr));
  kel_vma at = 0;
  for (kel *obj : in)
    for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
      if (infos.count(s) && (s->flags & KEL_SEC_EXCLUDE) == 0) {
        s->output_offset = at;
        at += s->size;
      }
  ASSERT_TRUE(kel_set_section_size(ctx.out, ostr, at));
  static const uint8_t start = 0;
  ASSERT_TRUE(kel_set_section_contents(ctx.out, ostr, &start, 0, 1));
  for (auto &[s, info] : infos)
    if ((s->flags & KEL_SEC_EXCLUDE) == 0)
      ASSERT_TRUE(_kel_write_merged_section(ctx.out, s, info));
  ASSERT_TRUE(kel_close(ctx.out));
  ctx.out = nullptr;
  const std::string image = read_file("ctx.out");
  ASSERT_EQ(image.size(), at);

  int checked = 0;
  for (kel *obj : in) {
    ASSERT_TRUE(kel_generic_link_read_symbols(obj));
    for (uint32_t i = 0; i < obj->symbol_count; ++i) {
      kel_symbol *sym = obj->output_symbols[i];
      if (!infos.count(sym->section) || (sym->flags & KEL_SYM_SECTION) != 0)
        continue;
      kel_section *sec = sym->section;
      const kel_vma off =
          _kel_merged_section_offset(obj, &sec, infos[sym->section], sym->value);
      ASSERT_LT(sec->output_offset + off, image.size()) << sym->name;
      EXPECT_EQ(std::string(image.c_str() + sec->output_offset + off),
                std::string(original[sym->section].c_str() + sym->value))
          << sym->name;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 1500 + (1500 + 300) + (1500 + 1));
  for (const char *s : {"name_0_of_the_first_unit", "name_1000_of_the_first_unit",
                        "name_2249_of_the_first_unit", "third_1499_unit",
                        "no terminator"})
    EXPECT_EQ(image.find(s), image.rfind(s)) << s;
  // The short strings of the second object are tails of the first's: the
  // two sections come to no more than the reference linker's at -O2.
  std::string out;
  ASSERT_EQ(run("ld.lld -O2 -r mgb1.o mgb2.o -o mgbr.o", &out), 0) << out;
  const uint64_t ref = readelf_hex("mgbr.o", ".rodata.str1.1").size();
  ASSERT_GT(ref, 0u);
  uint64_t ours = 0;
  for (kel *obj : {in[0], in[1]})
    for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
      if (infos.count(s) && (s->flags & KEL_SEC_EXCLUDE) == 0) ours += s->size;
  EXPECT_LE(ours, ref);
  _kel_merge_sections_free(groups);
}

// A large string section whose end lies past the end of its file, in the
// file's last page: a mapping would read zeros there, which look like a
// terminator, so the bytes must be found missing.
TEST(Merge, LargeStringSectionPastTheEndOfItsFile) {
  as("mgcut", big_strings("a", "name_", 0, 1500, "_of_the_first_unit", false));
  std::string bytes = read_file("mgcut.o");
  uint64_t offset = 0;
  int32_t index = -1;
  {
    link_context probe;
    kel *obj = probe.open("mgcut.o");
    ASSERT_NE(obj, nullptr);
    for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
      if ((s->flags & KEL_SEC_MERGE) != 0) {
        offset = static_cast<uint64_t>(s->file_offset);
        index = kel_elf_section_data_of(s)->this_idx;
      }
  }
  ASSERT_GE(index, 0);
  if (bytes.size() % 4096 == 0) GTEST_SKIP() << "the file ends on a page boundary";
  uint64_t shoff = 0;
  std::memcpy(&shoff, bytes.data() + 0x28, 8);
  const uint64_t size = bytes.size() - offset + 1;  // one byte past the end
  std::memcpy(&bytes[shoff + static_cast<uint64_t>(index) * 64 + 32], &size, 8);
  write_file("mgcut-past.o", bytes);

  link_context ctx;
  kel *obj = ctx.open("mgcut-past.o");
  ASSERT_NE(obj, nullptr);
  kel_section *ostr = kel_make_section_with_flags(
      ctx.out, ".rodata", KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS);
  ASSERT_NE(ostr, nullptr);
  void *groups = nullptr;
  void *info = nullptr;
  kel_set_error(kel_error_none);
  bool ok = true;
  for (kel_section *s = obj->first_section; s != nullptr && ok; s = s->next)
    if ((s->flags & KEL_SEC_MERGE) != 0) {
      ASSERT_EQ(s->size, size);
      s->output_section = ostr;
      ok = _kel_add_merge_section(obj, &groups, s, &info);
    }
  if (ok) ok = _kel_merge_sections(ctx.out, &ctx.info, groups, nullptr);
  EXPECT_FALSE(ok);
  EXPECT_EQ(kel_get_error(), kel_error_file_truncated);
  _kel_merge_sections_free(groups);
}
