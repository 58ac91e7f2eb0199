// Sections made from section headers: large section counts, groups,
// relocation sections, load addresses, compressed debugging sections and
// the special-section rows.

#include <map>
#include <set>

#include "support.h"

namespace {

using namespace elf_read_test;

// The "[Nr] Name" column of llvm-readelf -S -W, by index.
std::map<unsigned, std::string> reference_names(const std::string &file) {
  std::map<unsigned, std::string> names;
  std::istringstream in(sh_output_here("llvm-readelf -S -W " + file));
  std::string line;
  while (std::getline(in, line)) {
    const size_t open = line.find('[');
    const size_t close = line.find(']');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string num = line.substr(open + 1, close - open - 1);
    // Keeps only brackets that hold digits and blanks with at least one digit, which drops the
    // "[Nr]" heading. A row starting "[ 5] .text" yields " 5", and stoul skips the blank.
    if (num.find_first_not_of(" 0123456789") != std::string::npos ||
        num.find_first_of("0123456789") == std::string::npos)
      continue;
    std::istringstream rest(line.substr(close + 1));
    // The first word after the bracket. The null section has a blank name, so its entry holds the
    // next column instead; it still counts, which makes the size of the map equal to the number of
    // section headers.
    std::string name;
    rest >> name;
    names[static_cast<unsigned>(std::stoul(num))] = name;
  }
  return names;
}

// 70000 does not fit the 16-bit e_shnum, so the count has to come from section header 0. The
// relocatable link repeats the check on a file laid out by a different writer.
TEST(ManySections, MoreThan65535SectionsAndTheirRelocatableLink) {
  std::string src;
  for (int i = 0; i < 70000; ++i)
    src += ".section .s" + std::to_string(i) + ",\"a\"\n.byte 1\n";
  ASSERT_TRUE(write_file("many.s", src));
  ASSERT_TRUE(sh_ok("llvm-mc -filetype=obj -triple=x86_64-linux-gnu many.s -o "
                  "many.o && ld.lld -r many.o -o many-r.o"));
  for (const char *file : {"many.o", "many-r.o"}) {
    SCOPED_TRACE(file);
    object obj = open_object(file);
    ASSERT_NE(obj, nullptr) << kel_errmsg(kel_get_error());
    const std::map<unsigned, std::string> ref = reference_names(file);
    // Guards the reference itself: a failed or cut-short llvm-readelf run would otherwise make the
    // comparisons below meaningless.
    ASSERT_GT(ref.size(), 70000u);
    EXPECT_EQ(kel_elf_tdata(obj.get())->elf_section_count, ref.size());
    unsigned made = 0;
    for (kel_section *s = obj->first_section; s != nullptr; s = s->next) {
      const unsigned idx = kel_elf_section_data_of(s)->this_idx;
      auto it = ref.find(idx);
      // These are ASSERTs because the iterator is dereferenced next, and because one wrong index
      // would otherwise print tens of thousands of failures.
      ASSERT_NE(it, ref.end());
      ASSERT_EQ(it->second, s->name) << idx;
      ++made;
    }
    // A lower bound, since the default sections of the assembler may be made too, while the symbol
    // and string tables are in the reference but get no section.
    EXPECT_GE(made, 70000u);
  }
}

// One COMDAT group as the reference tool shows it: the signature symbol and the ELF indices of its
// members.
struct group_ref {
  std::string signature;
  std::set<unsigned> members;
};

// The groups llvm-readelf -g lists, by group section index; relocation
// sections among the members are left out (they are attached to the
// section they apply to).
std::map<unsigned, group_ref> reference_groups(const std::string &file) {
  std::map<unsigned, group_ref> groups;
  std::map<unsigned, std::string> names = reference_names(file);
  std::istringstream in(sh_output_here("llvm-readelf -g " + file));
  std::string line;
  // 0 means that no group heading has been seen yet; index 0 is the null section and cannot be a
  // group.
  unsigned current = 0;
  while (std::getline(in, line)) {
    // A heading has two bracket pairs, first the index of the group section and then the
    // signature, as in "COMDAT group section [ 5] `.group' [sym]". The second search therefore
    // starts after the first closing bracket.
    if (line.find("COMDAT group section [") != std::string::npos) {
      const size_t a = line.find('[') + 1;
      current = static_cast<unsigned>(std::stoul(line.substr(a)));
      const size_t s = line.find('[', line.find(']') + 1) + 1;
      groups[current].signature = line.substr(s, line.find(']', s) - s);
    } else if (current != 0 && line.find("   [") == 0 &&
               line.find_first_of("0123456789") < line.find(']')) {
      // The branch condition wants a digit before the closing bracket, so the "[Index]" column
      // heading never reaches this conversion.
      const unsigned idx =
          static_cast<unsigned>(std::stoul(line.substr(line.find('[') + 1)));
      if (names[idx].rfind(".rela", 0) != 0 && names[idx].rfind(".rel.", 0) != 0)
        groups[current].members.insert(idx);
    }
  }
  return groups;
}

TEST(Groups, ComdatGroupsOfATemplateUnitMatchTheReference) {
  std::string src = "template <int N> int value() { return N * 3; }\n"
                    "template <class T> struct S { static T v; T get() { return v + 1; } };\n"
                    "template <class T> T S<T>::v = 2;\n"
                    "int use() { int r = 0;\n";
  // Each value<N> is a separate instantiation with a COMDAT group of its own.
  for (int i = 0; i < 300; ++i)
    src += "  r += value<" + std::to_string(i) + ">();\n";
  // The 300 functions alone would give exactly 300 groups. The get() functions and static members
  // of S<int> and S<long> take the count above 300, which the ASSERT_GT below requires.
  src += "  S<int> a; S<long> b; return r + a.get() + (int)b.get(); }\n";
  ASSERT_TRUE(write_file("tmpl.cc", src));
  ASSERT_TRUE(sh_ok("clang++ -c -O0 tmpl.cc -o tmpl.o"));
  const std::map<unsigned, group_ref> ref = reference_groups("tmpl.o");
  ASSERT_GT(ref.size(), 300u);

  object obj = open_object("tmpl.o");
  ASSERT_NE(obj, nullptr);
  unsigned groups_seen = 0;
  for (const auto &[gidx, g] : ref) {
    kel_section *gsec = by_elf_index(obj.get(), gidx);
    ASSERT_NE(gsec, nullptr) << gidx;
    EXPECT_NE(gsec->flags & KEL_SEC_GROUP, 0u);
    EXPECT_NE(gsec->flags & KEL_SEC_LINK_ONCE, 0u);
    std::set<unsigned> members;
    for (kel_section *s = obj->first_section; s != nullptr; s = s->next) {
      kel_elf_section_data *d = kel_elf_section_data_of(s);
      // Members are collected by scanning every section for a pointer to this group, so a section
      // wrongly attached shows up just as a missing one does.
      if (d->group_section != gsec) continue;
      members.insert(static_cast<unsigned>(d->this_idx));
      ASSERT_NE(d->group_name, nullptr);
      EXPECT_EQ(std::string(d->group_name), g.signature);
    }
    EXPECT_EQ(members, g.members) << g.signature;
    // The members form one ring through next_in_group.
    kel_section *first = by_elf_index(obj.get(), *g.members.begin());
    ASSERT_NE(first, nullptr);
    // Counts steps from the lowest member until the walk is back at it; a group of one points to
    // itself and gives 1. The bound ends a walk that never returns: it stops at size + 1, and the
    // comparison below fails instead of looping forever. The group must have at least one listed
    // member, since the start is taken from *begin().
    unsigned ring = 0;
    kel_section *s = first;
    do {
      ++ring;
      s = kel_elf_section_data_of(s)->next_in_group;
    } while (s != nullptr && s != first && ring <= g.members.size());
    EXPECT_EQ(ring, g.members.size());
    ++groups_seen;
  }
  EXPECT_EQ(groups_seen, ref.size());
}

// Each function gets a group of its own, so the file has 30000 group sections beside 30000
// members.
TEST(Groups, TensOfThousandsOfGroupsAreRead) {
  std::string src;
  for (int i = 0; i < 30000; ++i) {
    const std::string n = std::to_string(i);
    src += ".section .text.f" + n + ",\"axG\",@progbits,f" + n + ",comdat\n";
    src += ".globl f" + n + "\nf" + n + ": ret\n";
  }
  ASSERT_TRUE(write_file("groups.s", src));
  ASSERT_TRUE(sh_ok("llvm-mc -filetype=obj -triple=x86_64-linux-gnu groups.s "
                  "-o groups.o"));
  object obj = open_object("groups.o");
  ASSERT_NE(obj, nullptr);
  unsigned members = 0;
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next) {
    if (std::strncmp(s->name, ".text.f", 7) != 0) continue;
    kel_elf_section_data *d = kel_elf_section_data_of(s);
    ASSERT_NE(d->group_name, nullptr);
    // Skipping the six characters of ".text." leaves the signature: .text.f12 belongs to group
    // f12.
    EXPECT_STREQ(d->group_name, s->name + 6);
    ASSERT_NE(d->group_section, nullptr);
    // The only member of a group is a ring of one and points to itself.
    EXPECT_EQ(d->next_in_group, s);
    ++members;
  }
  EXPECT_EQ(members, 30000u);
}

// The assembler puts .text.b in no group, so the flag is added to the finished file in sh_flags,
// at offset 8 of the section header. The group of .text.a stays intact, so the object does have a
// group to search.
TEST(Groups, MemberListedByNoGroupIsRefused) {
  // A member with SHF_GROUP whose group does not list it.
  ASSERT_TRUE(write_file("g1.s",
                         ".section .text.a,\"axG\",@progbits,a,comdat\nret\n"
                         ".section .text.b,\"ax\",@progbits\nret\n"));
  ASSERT_TRUE(sh_ok("llvm-mc -filetype=obj -triple=x86_64-linux-gnu g1.s -o g1.o"));
  std::vector<uint8_t> b = read_bytes("g1.o");
  const uint64_t shoff = get<uint64_t>(b, 0x28);
  const uint16_t shnum = get<uint16_t>(b, 0x3c);
  const std::map<unsigned, std::string> names = reference_names("g1.o");
  for (unsigned i = 1; i < shnum; ++i)
    if (names.at(i) == ".text.b")
      put<uint64_t>(b, shoff + 64 * i + 8,
                    get<uint64_t>(b, shoff + 64 * i + 8) | SHF_GROUP);
  ASSERT_TRUE(write_bytes("g1-bad.o", b));
  captured_reports reports;
  // Opened without open_object, which gives null for a failed open and a failed check alike; here
  // the open must succeed and the check must fail.
  object obj(kel_openr(path("g1-bad.o").c_str(), nullptr));
  ASSERT_NE(obj, nullptr);
  EXPECT_FALSE(kel_check_format(obj.get(), kel_format_object));
  bool seen = false;
  for (const std::string &r : captured_reports::lines())
    seen |= r.find("no group info for section") != std::string::npos;
  EXPECT_TRUE(seen);
}

TEST(Relocations, AttachToTheirSectionsAndMarkTheObject) {
  ASSERT_TRUE(write_file("rel.c", "extern int e; int *p = &e; int f(void) { return e; }\n"));
  ASSERT_TRUE(sh_ok("clang -c rel.c -o rel.o && clang -m32 -c rel.c -o rel32.o"));
  for (const char *file : {"rel.o", "rel32.o"}) {
    SCOPED_TRACE(file);
    object obj = open_object(file);
    ASSERT_NE(obj, nullptr);
    EXPECT_NE(obj->flags & KEL_FLAG_RELOCS, 0u);
    EXPECT_NE(obj->flags & KEL_FLAG_SYMBOLS, 0u);
    kel_section *text = kel_get_section_by_name(obj.get(), ".text");
    ASSERT_NE(text, nullptr);
    EXPECT_NE(text->flags & KEL_SEC_RELOC, 0u);
    EXPECT_GE(text->reloc_count, 1u);
    // The fourth character tells the files apart: "rel.o" has a dot there, "rel32.o" a 3. x86-64
    // objects use relocations with addends, i386 objects those without.
    EXPECT_EQ(text->uses_rela, file[3] == '.' ? 1u : 0u);
    // No section is made for the relocation sections, the symbol table
    // or the string tables.
    for (kel_section *s = obj->first_section; s != nullptr; s = s->next) {
      // rfind with position 0 tests the start of the name only, so a result of 0 would mean that
      // the name begins with ".rel".
      EXPECT_NE(std::string(s->name).rfind(".rel", 0), 0u) << s->name;
      EXPECT_STRNE(s->name, ".symtab");
      EXPECT_STRNE(s->name, ".strtab");
      EXPECT_STRNE(s->name, ".shstrtab");
    }
  }
}

// The script gives each section a load address far from its run address, so a reader that copied
// one to the other would be caught.
TEST(LoadAddresses, FollowTheSegments) {
  ASSERT_TRUE(write_file("lma.c", "int d = 7; void _start(void) { for (;;) d++; }\n"));
  ASSERT_TRUE(write_file("lma.ld",
                         "SECTIONS { . = 0x10000; .text : AT(0x80000) { *(.text*) }"
                         " .data : AT(0x90000) { *(.data*) } }\n"));
  ASSERT_TRUE(sh_ok("clang -c -O1 -fno-pic lma.c -o lma.o && "
                  "ld.lld -static -T lma.ld lma.o -o lma.elf"));
  object obj = open_object("lma.elf");
  ASSERT_NE(obj, nullptr);
  kel_section *text = kel_get_section_by_name(obj.get(), ".text");
  kel_section *data = kel_get_section_by_name(obj.get(), ".data");
  ASSERT_NE(text, nullptr);
  ASSERT_NE(data, nullptr);
  EXPECT_GE(text->vma, 0x10000u);
  // The run address is only bounded, which leaves the linker room to place .text within the first
  // page; the load addresses are exact.
  EXPECT_LT(text->vma, 0x11000u);
  // A section header has no load-address field, so this value can come only from the program
  // headers.
  EXPECT_EQ(text->lma, 0x80000u);
  EXPECT_EQ(data->lma, 0x90000u);
}

TEST(Compression, CompressedDebuggingSectionsReadDecompressed) {
  ASSERT_TRUE(write_file("z.c", "int v; int f(int a) { return a + v; }\n"));
  ASSERT_TRUE(sh_ok("clang -c -g -gz=zlib z.c -o z.o && llvm-objcopy "
                  "--decompress-debug-sections z.o z-plain.o"));
  // The reference is the same object unpacked by llvm-objcopy, so the expected sizes and bytes do
  // not come from the library's own decompression.
  object plain = open_object("z-plain.o");
  object packed = open_object("z.o", KEL_FLAG_DECOMPRESS);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(packed, nullptr);
  unsigned compared = 0;
  for (kel_section *s = packed->first_section; s != nullptr; s = s->next) {
    // this_hdr keeps the flags of the file even when decompression was asked for, so
    // SHF_COMPRESSED still picks out the sections that were packed.
    if ((s->flags & KEL_SEC_DEBUGGING) == 0 ||
        (kel_elf_section_data_of(s)->this_hdr.sh_flags & SHF_COMPRESSED) == 0)
      continue;
    kel_section *p = kel_get_section_by_name(plain.get(), s->name);
    ASSERT_NE(p, nullptr) << s->name;
    // The size is already the unpacked one, as the comparison of s->size bytes below needs.
    EXPECT_EQ(s->size, p->size) << s->name;
    EXPECT_NE(s->flags & KEL_SEC_ELF_RENAME, 0u);
    uint8_t *a = nullptr;
    uint8_t *b = nullptr;
    ASSERT_TRUE(kel_get_full_section_contents(packed.get(), s, &a)) << s->name;
    ASSERT_TRUE(kel_get_full_section_contents(plain.get(), p, &b));
    EXPECT_EQ(std::memcmp(a, b, s->size), 0) << s->name;
    // Each call allocates its buffer because the pointer passed in is null; the caller frees it.
    std::free(a);
    std::free(b);
    ++compared;
  }
  // A compiler may leave a section unpacked when compression gains nothing. Without this check the
  // test would pass even if no section had been compared.
  EXPECT_GT(compared, 0u);
}

TEST(SectionFlags, FromTypesFlagsAndNames) {
  ASSERT_TRUE(write_file("flags.s",
                         ".section .debugger,\"\",@progbits\n.byte 1\n"
                         ".section .gdb_index2,\"\",@progbits\n.byte 1\n"
                         ".section .gnu.linkonce.t.foo,\"ax\",@progbits\nret\n"
                         ".section .strs,\"S\",@progbits\n.asciz \"x\"\n"
                         ".section .tb,\"awT\",@nobits\n.zero 8\n"
                         ".section .unw,\"a\",@unwind\n.byte 0\n"));
  ASSERT_TRUE(sh_ok("llvm-mc -filetype=obj -triple=x86_64-linux-gnu flags.s -o flags.o"));
  object obj = open_object("flags.o");
  ASSERT_NE(obj, nullptr) << kel_errmsg(kel_get_error());
  // A missing section is recorded as a failure here and then gives 0. The inner check matters for
  // the tests that expect a flag to be absent, which a plain 0 would satisfy.
  auto flags = [&](const char *name) {
    kel_section *s = kel_get_section_by_name(obj.get(), name);
    EXPECT_NE(s, nullptr) << name;
    return s != nullptr ? s->flags : 0u;
  };
  // .debugger counts as debugging by its prefix alone, while .gdb_index2 shows that an extra
  // character after .gdb_index is not accepted.
  EXPECT_NE(flags(".debugger") & KEL_SEC_DEBUGGING, 0u);
  EXPECT_EQ(flags(".gdb_index2") & KEL_SEC_DEBUGGING, 0u);
  EXPECT_NE(flags(".gnu.linkonce.t.foo") & KEL_SEC_LINK_ONCE, 0u);
  EXPECT_NE(flags(".strs") & KEL_SEC_STRINGS, 0u);
  EXPECT_EQ(flags(".strs") & KEL_SEC_MERGE, 0u);
  // Compared as a whole, so a load or contents flag on this section without file data would fail
  // too.
  EXPECT_EQ(flags(".tb"), KEL_SEC_ALLOC | KEL_SEC_THREAD_LOCAL);
  EXPECT_NE(flags(".unw") & KEL_SEC_ALLOC, 0u);
}

// The pairs mark the edges of the rules. A suffix after a dot is accepted (.bss.foo) but a longer
// word is not (.bssx). .stab.indexstr gets the .stabstr row because it starts with .stab and ends
// with str, whereas plain .stab lacks the ending. .note.GNU-stack has to find its own row before
// the general .note one.
TEST(SpecialSections, RowsByPrefixAndSuffixRules) {
  struct {
    const char *name;
    bool rela;
    const char *row;  // prefix of the expected row, null for none
    uint32_t type;
  } cases[] = {
      {".bss", false, ".bss", SHT_NOBITS},
      {".bss.foo", false, ".bss", SHT_NOBITS},
      {".bssx", false, nullptr, 0},
      {".note.ABI-tag", false, ".note", SHT_NOTE},
      {".note.GNU-stack", false, ".note.GNU-stack", SHT_PROGBITS},
      {".stabstr", false, ".stabstr", SHT_STRTAB},
      {".stab.indexstr", false, ".stabstr", SHT_STRTAB},
      {".stab", false, nullptr, 0},
      {".rel.dyn", true, ".rel", SHT_REL},
      {".relx", true, nullptr, 0},
      {".rela.text", true, ".rela", SHT_RELA},
      {".gnu.lto_main.0", false, ".gnu.lto_", SHT_PROGBITS},
      {".data1", false, ".data1", SHT_PROGBITS},
      {"._x", false, nullptr, 0},
      {".A", false, nullptr, 0},
  };
  // No file is involved: the lookup is given an object with just a target, and sections on the
  // stack with just a name and the rela setting.
  kel *obj = _kel_new_kel();
  ASSERT_NE(obj, nullptr);
  obj->target = &elf64_le_vec;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kel_section sec{};
    sec.name = c.name;
    sec.uses_rela = c.rela;
    const kel_elf_special_section *r = _kel_elf_get_sec_type_attr(obj, &sec);
    if (c.row == nullptr) {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    ASSERT_NE(r, nullptr);
    // Only the length of the expected text is compared, so ".rel" would also match a ".rela" row,
    // and ".note" the ".note.GNU-stack" one. The type check that follows tells such rows apart.
    EXPECT_EQ(std::strncmp(r->prefix, c.row, std::strlen(c.row)), 0);
    EXPECT_EQ(r->type, c.type);
  }
  kel_section sec{};
  sec.name = ".gnu.lto_main.0";
  EXPECT_EQ(_kel_elf_get_sec_type_attr(obj, &sec)->flags, uint64_t{SHF_EXCLUDE});
  // The x86-64 large-model rows come first for the x86-64 targets.
  obj->target = &x86_64_elf64_vec;
  sec.name = ".lbss.x";
  const kel_elf_special_section *r = _kel_elf_get_sec_type_attr(obj, &sec);
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r->flags & SHF_X86_64_LARGE, 0u);
  _kel_delete_kel(obj);
}

TEST(SpecialSections, NewSectionsOfAProgramTakeTheirRows) {
  kel *obj = _kel_new_kel();
  ASSERT_NE(obj, nullptr);
  // Target, direction and ELF data are in place before the first section is made, because making a
  // section already fills in its ELF header type and relocation style.
  obj->target = &x86_64_elf64_vec;
  obj->direction = kel_dir_write;
  ASSERT_TRUE(kel_elf_make_object(obj));
  kel_section *bss = kel_make_section(obj, ".bss");
  ASSERT_NE(bss, nullptr);
  // Made without flags, .bss takes its type from its row.
  EXPECT_EQ(kel_elf_section_data_of(bss)->this_hdr.sh_type, SHT_NOBITS);
  EXPECT_EQ(bss->uses_rela, 1u);
  // With flags given the outcome depends on the row: .init_array still gets its type, while .text
  // below keeps type 0.
  kel_section *init = kel_make_section_with_flags(obj, ".init_array", KEL_SEC_ALLOC);
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(kel_elf_section_data_of(init)->this_hdr.sh_type, SHT_INIT_ARRAY);
  kel_section *text = kel_make_section_with_flags(obj, ".text", KEL_SEC_CODE);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(kel_elf_section_data_of(text)->this_hdr.sh_type, 0u);
  kel_close_all_done(obj);
}

}  // namespace
