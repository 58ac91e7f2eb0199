// Finishing i386 PLT entries, GOT-PLT slots, ".plt.got" entries, GOT
// words and their relocations, and the PLT parts of ".dynamic", on link
// states that mirror ld.lld outputs: the PIC and position-dependent PLTs
// are ld.lld's byte for byte, a static IFUNC lives in ".iplt" with its
// IRELATIVE rows from the end, a symbol resolved to zero keeps its entry
// without a slot or row, and rows or entries outside their sections fail
// the step through the assertion handler without being written.

#include "i386_finish_support.h"
#include "tests/common/reports.h"

namespace i386_finish_test {
namespace {

// The PLT sections of an ld.lld output.
struct lld_output {
  object_ptr obj;
  section_view plt, gotplt, relplt, dynamic;
  std::vector<elf_rela> rows;
};

lld_output read_lld(const std::string &file) {
  lld_output o;
  o.obj = kel_test::open_object(path(file));
  if (o.obj == nullptr) return o;
  kel *obj = o.obj.get();
  o.plt = view(obj, ".plt");
  o.gotplt = view(obj, ".got.plt");
  o.relplt = view(obj, ".rel.plt");
  o.dynamic = view(obj, ".dynamic");
  o.rows = rel_rows(obj, o.relplt.bytes);
  return o;
}

void put_dynamic(finish_state &s, kel_section *dynamic,
                 const std::vector<std::pair<uint64_t, uint64_t>> &tags) {
  const kel_elf_size_info *si = kel_elf_get_backend_data(s.out.get())->size_info;
  for (size_t i = 0; i < tags.size(); ++i) {
    elf_dyn d{tags[i].first, tags[i].second};
    si->swap_dyn_out(s.out.get(), &d, dynamic->contents + i * si->sizeof_dyn);
  }
  dynamic->size = tags.size() * si->sizeof_dyn;
}

uint64_t dynamic_entry(finish_state &s, kel_section *dynamic, uint64_t tag) {
  const kel_elf_size_info *si = kel_elf_get_backend_data(s.out.get())->size_info;
  for (uint64_t off = 0; off + si->sizeof_dyn <= dynamic->size;
       off += si->sizeof_dyn) {
    elf_dyn d{};
    si->swap_dyn_in(s.out.get(), dynamic->contents + off, &d);
    if (d.d_tag == tag) return d.d_val;
  }
  return ~uint64_t{0};
}

// llvm-readelf's value of TAG in FILE's dynamic section.
uint64_t readelf_dynamic(const std::string &file, const std::string &tag) {
  for (const std::string &line :
       kel_test::lines(output_of("llvm-readelf -d " + file))) {
    if (line.find("(" + tag + ")") == std::string::npos) continue;
    const std::vector<std::string> w = kel_test::words(line);
    for (size_t i = 1; i < w.size(); ++i)
      if (w[i].rfind("0x", 0) == 0) return std::strtoull(w[i].c_str(), nullptr, 16);
  }
  return ~uint64_t{0};
}

// A state whose ".plt", ".got.plt", ".rel.plt" and ".dynamic" have the
// addresses of ld.lld's, one undefined function per PLT relocation, and
// ".dynamic" holding the tags the sizing leaves.
struct mirrored {
  finish_state state;
  kel_section *plt = nullptr, *gotplt = nullptr, *relplt = nullptr,
              *got = nullptr, *dynamic = nullptr;
  std::vector<elf_i386_link_hash_entry *> entries;
  static constexpr uint64_t other_relocs = 0x40;

  mirrored(const lld_output &lld, unsigned int kind, const std::string &name)
      : state(&i386_elf32_vec, kind, name) {
    elf_i386_link_hash_table *htab = state.htab;
    if (htab == nullptr) return;
    plt = state.section(".plt", lld.plt.vma, lld.plt.size);
    gotplt = state.section(".got.plt", lld.gotplt.vma, lld.gotplt.size);
    relplt = state.section(".rel.plt", lld.relplt.vma, lld.relplt.size);
    got = state.section(".got", 0x9000, 0);
    dynamic = state.section(".dynamic", lld.dynamic.vma, 8 * 8);
    htab->elf.plt_section = plt;
    htab->elf.got_plt_section = gotplt;
    htab->elf.plt_reloc_section = relplt;
    htab->elf.got_section = got;
    htab->elf.dynamic_sections_created = true;
    htab->next_jump_slot_index = 0;
    htab->next_irelative_index = lld.rows.size() - 1;
    for (uint64_t k = 0; k < lld.rows.size(); ++k) {
      elf_i386_link_hash_entry *eh =
          state.entry(("f" + std::to_string(k + 1)).c_str());
      eh->elf.root.type = kel_link_hash_undefined;
      eh->elf.dynamic_index = static_cast<int64_t>(lld.rows[k].r_info >> 8);
      elf_x86_set_offset(eh->elf.plt, 16 * (k + 1));
      elf_x86_set_offset(eh->elf.got, elf_x86_no_offset);
      entries.push_back(eh);
    }
    // DT_REL starts at ".rel.plt" (nothing precedes it) and DT_RELSZ
    // counts it, as the generic code computes them.
    put_dynamic(state, dynamic,
                {{DT_PLTGOT, 0}, {DT_PLTRELSZ, 0}, {DT_JMPREL, 0},
                 {DT_PLTREL, DT_REL}, {DT_REL, lld.relplt.vma},
                 {DT_RELSZ, other_relocs + lld.relplt.size}, {DT_NULL, 0}});
  }

  bool finish() {
    for (elf_i386_link_hash_entry *eh : entries)
      if (!elf_i386_finish_dynamic_symbol(state.out.get(), &state.info,
                                          &eh->elf, nullptr))
        return false;
    return elf_i386_finish_dynamic_sections(state.out.get(), &state.info);
  }
};

struct plt_case {
  const char *name;
  unsigned int kind;
};

class I386LldPlt : public ::testing::TestWithParam<plt_case> {};

// The PIC PLT of a shared object and the absolute one of an executable are
// ld.lld's: PLT0's instructions, every entry (jump through its GOT-PLT
// slot, push of its row's offset, branch back to PLT0), the ".got.plt"
// header and lazy slots, the JUMP_SLOT rows and the PLT tags; DT_RELSZ
// and DT_REL leave out ".rel.plt".
TEST_P(I386LldPlt, IsLldsPlt) {
  const plt_case &c = GetParam();
  const std::string out = std::string(c.name) + ".elf";
  kel_test::write_text("lib32.s",
                       ".text\n.globl f1, f2, f3\n.type f1,@function\n"
                       ".type f2,@function\n.type f3,@function\n"
                       "f1: ret\nf2: ret\nf3: ret\n");
  kel_test::write_text("calls32.s",
                       ".text\n.globl _start\n_start:\n"
                       "  call f1@PLT\n  call f2@PLT\n  call f3@PLT\n  ret\n");
  ASSERT_TRUE(run_ok(
      "llvm-mc -filetype=obj -triple i386-linux-gnu lib32.s -o lib32.o && "
      "llvm-mc -filetype=obj -triple i386-linux-gnu calls32.s -o calls32.o && "
      "ld.lld -m elf_i386 -shared lib32.o -o lib32.so"));
  if (c.kind == KEL_LINK_OUTPUT_SHARED)
    ASSERT_TRUE(run_ok("ld.lld -m elf_i386 -shared calls32.o lib32.so -o " + out));
  else
    ASSERT_TRUE(run_ok("ld.lld -m elf_i386 calls32.o lib32.so -o " + out));
  const lld_output lld = read_lld(out);
  ASSERT_NE(lld.obj, nullptr);
  ASSERT_EQ(lld.rows.size(), 3u);
  ASSERT_EQ(lld.plt.size, 64u);
  mirrored m(lld, c.kind, c.name);
  ASSERT_NE(m.state.htab, nullptr);
  ASSERT_TRUE(m.finish()) << kel_errmsg(kel_get_error());

  const std::vector<uint8_t> plt = bytes_of(m.plt);
  EXPECT_EQ(std::vector<uint8_t>(plt.begin(), plt.begin() + 12),
            std::vector<uint8_t>(lld.plt.bytes.begin(), lld.plt.bytes.begin() + 12));
  // PLT0's padding is the default pad byte.
  EXPECT_EQ(std::vector<uint8_t>(plt.begin() + 12, plt.begin() + 16),
            std::vector<uint8_t>(4, 0));
  EXPECT_EQ(std::vector<uint8_t>(plt.begin() + 16, plt.end()),
            std::vector<uint8_t>(lld.plt.bytes.begin() + 16, lld.plt.bytes.end()));
  EXPECT_EQ(bytes_of(m.gotplt), lld.gotplt.bytes);
  EXPECT_EQ(bytes_of(m.relplt), lld.relplt.bytes);
  EXPECT_EQ(dynamic_entry(m.state, m.dynamic, DT_PLTGOT), readelf_dynamic(out, "PLTGOT"));
  EXPECT_EQ(dynamic_entry(m.state, m.dynamic, DT_JMPREL), readelf_dynamic(out, "JMPREL"));
  EXPECT_EQ(dynamic_entry(m.state, m.dynamic, DT_PLTRELSZ), lld.relplt.size);
  EXPECT_EQ(dynamic_entry(m.state, m.dynamic, DT_RELSZ), mirrored::other_relocs);
  EXPECT_EQ(dynamic_entry(m.state, m.dynamic, DT_REL), lld.relplt.vma + lld.relplt.size);
  EXPECT_EQ(m.state.htab->next_jump_slot_index, 3u);
  EXPECT_TRUE(m.state.messages.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, I386LldPlt,
    ::testing::Values(plt_case{"pic", KEL_LINK_OUTPUT_SHARED},
                      plt_case{"absolute", KEL_LINK_OUTPUT_PDE}),
    [](const ::testing::TestParamInfo<plt_case> &info) {
      return std::string(info.param.name);
    });

constexpr kel_vma kPlt = 0x1000, kGotPlt = 0x4000, kRelPlt = 0x600,
                  kText = 0x2000, kGot = 0x3000, kPltGot = 0x1100;

// Two IFUNCs of a static executable: ".iplt" entries jump through their
// ".igot.plt" slots, which hold the resolvers; the IRELATIVE rows fill
// ".rel.iplt" from its end and no push or branch is patched.
TEST(I386FinishPlt, StaticIfuncsUseTheIpltFromTheEnd) {
  finish_state s(&i386_elf32_vec, KEL_LINK_OUTPUT_PDE, "iplt");
  ASSERT_NE(s.htab, nullptr);
  kel_section *iplt = s.section(".iplt", kPlt, 32);
  kel_section *igot = s.section(".igot.plt", kGotPlt, 8);
  kel_section *reliplt = s.section(".rel.iplt", kRelPlt, 16);
  kel_section *text = s.section(".text", kText, 16);
  s.htab->elf.ifunc_plt_section = iplt;
  s.htab->elf.ifunc_got_section = igot;
  s.htab->elf.ifunc_plt_reloc_section = reliplt;
  s.htab->next_irelative_index = 1;
  for (int k = 0; k < 2; ++k) {
    elf_i386_link_hash_entry *eh = s.entry(k == 0 ? "r0" : "r1");
    eh->elf.root.type = kel_link_hash_defined;
    eh->elf.root.u.def.section = text;
    eh->elf.root.u.def.value = 4 + 4 * k;
    eh->elf.defined_regular = 1;
    eh->elf.elf_type = STT_GNU_IFUNC;
    elf_x86_set_offset(eh->elf.plt, 16 * k);
    elf_x86_set_offset(eh->elf.got, elf_x86_no_offset);
    ASSERT_TRUE(elf_i386_finish_dynamic_symbol(s.out.get(), &s.info, &eh->elf,
                                               nullptr));
  }
  const std::vector<elf_rela> rows = rel_rows(s.out.get(), bytes_of(reliplt));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].r_offset, kGotPlt);
  EXPECT_EQ(rows[0].r_offset, kGotPlt + 4);
  EXPECT_EQ(rows[0].r_info, uint64_t{R_386_IRELATIVE});
  EXPECT_EQ(rows[1].r_info, uint64_t{R_386_IRELATIVE});
  EXPECT_EQ(word_at(igot, 0), kText + 4);
  EXPECT_EQ(word_at(igot, 4), kText + 8);
  EXPECT_EQ(disassemble(std::vector<uint8_t>(iplt->contents, iplt->contents + 6), "iplt"),
            std::vector<std::string>{"jmpl *16384"});
  // Template bytes stay: no push offset, no branch back.
  EXPECT_EQ(word_at(iplt, 16 + 7), 0u);
  EXPECT_EQ(word_at(iplt, 16 + 12), 0u);
}

// An undefined weak function of an executable without an interpreter
// resolves to zero: its PLT entry is written, its slot stays 0 and no
// row is used.
TEST(I386FinishPlt, ResolvedToZeroKeepsOnlyTheEntry) {
  finish_state s(&i386_elf32_vec, KEL_LINK_OUTPUT_PDE, "zero");
  ASSERT_NE(s.htab, nullptr);
  kel_section *plt = s.section(".plt", kPlt, 32);
  kel_section *gotplt = s.section(".got.plt", kGotPlt, 16);
  kel_section *relplt = s.section(".rel.plt", kRelPlt, 8);
  s.htab->elf.plt_section = plt;
  s.htab->elf.got_plt_section = gotplt;
  s.htab->elf.plt_reloc_section = relplt;
  elf_i386_link_hash_entry *eh = s.entry("weakfn");
  eh->elf.root.type = kel_link_hash_undefweak;
  eh->elf.dynamic_index = 3;
  elf_x86_set_offset(eh->elf.plt, 16);
  elf_x86_set_offset(eh->elf.got, elf_x86_no_offset);
  elf_sym sym{};
  sym.st_shndx = 5;
  sym.st_value = 0x1234;
  ASSERT_TRUE(elf_i386_finish_dynamic_symbol(s.out.get(), &s.info, &eh->elf, &sym));
  EXPECT_EQ(disassemble(std::vector<uint8_t>(plt->contents + 16, plt->contents + 22), "zero"),
            std::vector<std::string>{"jmpl *16396"});
  EXPECT_EQ(word_at(gotplt, 12), 0u);
  EXPECT_EQ(bytes_of(relplt), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(s.htab->next_jump_slot_index, 0u);
  // Its output symbol is left as it was.
  EXPECT_EQ(sym.st_shndx, 5u);
  EXPECT_EQ(sym.st_value, 0x1234u);
}

struct outside_case {
  const char *name;
  uint64_t relplt_size;  // bytes of ".rel.plt"
  uint64_t plt_size;
  uint64_t plt_offset;
  bool ifunc;
};

class I386FinishOutside : public ::testing::TestWithParam<outside_case> {};

// A row past ".rel.plt", an IRELATIVE row below its first one, or an entry
// past ".plt" is a consistency report: the step fails, the process goes
// on, and the section is not written.
TEST_P(I386FinishOutside, FailsWithoutWriting) {
  const outside_case &c = GetParam();
  finish_state s(&i386_elf32_vec, KEL_LINK_OUTPUT_SHARED, std::string("out-") + c.name);
  ASSERT_NE(s.htab, nullptr);
  kel_section *plt = s.section(".plt", kPlt, c.plt_size);
  kel_section *gotplt = s.section(".got.plt", kGotPlt, 32);
  kel_section *relplt = s.section(".rel.plt", kRelPlt, c.relplt_size);
  kel_section *text = s.section(".text", kText, 16);
  s.htab->elf.plt_section = plt;
  s.htab->elf.got_plt_section = gotplt;
  s.htab->elf.plt_reloc_section = relplt;
  s.htab->next_jump_slot_index = 0;
  s.htab->next_irelative_index = ~uint64_t{0};  // every row taken
  elf_i386_link_hash_entry *eh = s.entry("fn");
  eh->elf.root.type = kel_link_hash_defined;
  eh->elf.root.u.def.section = text;
  eh->elf.defined_regular = 1;
  eh->elf.elf_type = c.ifunc ? STT_GNU_IFUNC : STT_FUNC;
  eh->elf.st_other = c.ifunc ? STV_HIDDEN : STV_DEFAULT;
  eh->elf.dynamic_index = 2;
  elf_x86_set_offset(eh->elf.plt, c.plt_offset);
  elf_x86_set_offset(eh->elf.got, elf_x86_no_offset);
  const std::vector<uint8_t> before = bytes_of(relplt);
  assertion_catcher catcher;
  kel_set_error(kel_error_none);
  EXPECT_FALSE(elf_i386_finish_dynamic_symbol(s.out.get(), &s.info, &eh->elf, nullptr));
  EXPECT_EQ(assertion_catcher::count(), 1);
  EXPECT_EQ(kel_get_error(), kel_error_bad_value);
  EXPECT_EQ(bytes_of(relplt), before);
  EXPECT_EQ(word_at(gotplt, 12), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, I386FinishOutside,
    ::testing::Values(outside_case{"jump_slot_row", 0, 32, 16, false},
                      outside_case{"irelative_row", 16, 32, 16, true},
                      outside_case{"entry_past_plt", 16, 24, 16, false},
                      outside_case{"plt0", 16, 32, 0, false}),
    [](const ::testing::TestParamInfo<outside_case> &info) {
      return std::string(info.param.name);
    });

// A function reached through both PLT32 and GOT32 gets an 8-byte
// ".plt.got" entry: an absolute jump through its GOT word in an
// executable, a jump relative to ".got.plt" in %ebx in PIC output; it is
// undefined in the output symbol table, with value 0 unless its address
// is compared.
TEST(I386FinishPltGot, JumpsThroughTheGotWord) {
  for (const unsigned int kind : {KEL_LINK_OUTPUT_PDE, KEL_LINK_OUTPUT_SHARED}) {
    for (const bool pointer_equality : {false, true}) {
      const std::string name = std::string("pltgot-") +
                               (kind == KEL_LINK_OUTPUT_PDE ? "pde" : "pic") +
                               (pointer_equality ? "-eq" : "");
      finish_state s(&i386_elf32_vec, kind, name);
      ASSERT_NE(s.htab, nullptr);
      kel_section *pltgot = s.section(".plt.got", kPltGot, 16);
      kel_section *got = s.section(".got", kGot, 8);
      kel_section *relgot = s.section(".rel.got", 0x700, 8);
      s.htab->plt_got = pltgot;
      s.htab->elf.got_section = got;
      s.htab->elf.got_reloc_section = relgot;
      s.htab->elf.got_plt_section = s.section(".got.plt", kGotPlt, 12);
      elf_i386_link_hash_entry *eh = s.entry("ext");
      eh->elf.root.type = kel_link_hash_undefined;
      eh->elf.dynamic_index = 4;
      eh->elf.pointer_equality = pointer_equality;
      elf_x86_set_offset(eh->elf.plt, elf_x86_no_offset);
      elf_x86_set_offset(eh->plt_got, 8);
      elf_x86_set_offset(eh->elf.got, 4);
      elf_sym sym{};
      sym.st_shndx = 7;
      sym.st_value = kPltGot + 8;
      ASSERT_TRUE(elf_i386_finish_dynamic_symbol(s.out.get(), &s.info, &eh->elf, &sym));
      const std::vector<std::string> insns = disassemble(
          std::vector<uint8_t>(pltgot->contents + 8, pltgot->contents + 16), name);
      ASSERT_EQ(insns.size(), 2u) << name;
      EXPECT_EQ(insns[0], kind == KEL_LINK_OUTPUT_PDE ? "jmpl *12292"
                                                      : "jmpl *-4092(%ebx)");
      EXPECT_EQ(insns[1], "nop");
      EXPECT_EQ(sym.st_shndx, uint32_t{SHN_UNDEF});
      EXPECT_EQ(sym.st_value, pointer_equality ? kPltGot + 8 : 0u);
      // Its GOT word is bound at load time.
      const std::vector<elf_rela> rows = rel_rows(s.out.get(), bytes_of(relgot));
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].r_offset, kGot + 4);
      EXPECT_EQ(rows[0].r_info, (uint64_t{4} << 8) | R_386_GLOB_DAT);
    }
  }
}

enum class row_in { none, rel_got, rel_iplt, rel_bss };

struct got_case {
  const char *name;
  unsigned int kind;
  bool ifunc, defined, hidden, pointer_equality, copy, main_plt;
  uint64_t plt_offset;  // -1: none
  uint64_t got_offset;  // -1: none
  uint8_t tls_type;
  row_in row;
  uint32_t type;
  uint32_t word;  // the GOT word afterwards
};

constexpr uint64_t kNone = ~uint64_t{0};
constexpr uint32_t kUntouched = 0xeeeeeeee;

class I386FinishGot : public ::testing::TestWithParam<got_case> {};

// GLOB_DAT (word 0) for preemptible symbols, RELATIVE (word kept) for
// locally bound ones in PIC output, IRELATIVE (the resolver) for locally
// bound IFUNCs, the PLT entry for an executable's compared IFUNC, COPY
// for copied data and nothing for TLS kinds.
TEST_P(I386FinishGot, WritesTheWordAndItsRelocation) {
  const got_case &c = GetParam();
  finish_state s(&i386_elf32_vec, c.kind, std::string("got-") + c.name);
  ASSERT_NE(s.htab, nullptr);
  elf_i386_link_hash_table *htab = s.htab;
  kel_section *got = s.section(".got", kGot, 16);
  kel_section *relgot = s.section(".rel.got", 0x700, 16);
  kel_section *reliplt = s.section(".rel.iplt", 0x780, 16);
  kel_section *relbss = s.section(".rel.bss", 0x800, 16);
  kel_section *text = s.section(".text", kText, 16);
  kel_section *dynbss = s.section(".dynbss", 0x5000, 16);
  htab->elf.got_section = got;
  htab->elf.got_reloc_section = relgot;
  htab->bss_reloc_section = relbss;
  kel_section *plt = s.section(c.main_plt ? ".plt" : ".iplt", kPlt, 32);
  kel_section *gotplt = s.section(c.main_plt ? ".got.plt" : ".igot.plt", kGotPlt, 16);
  kel_section *relplt = c.main_plt ? s.section(".rel.plt", kRelPlt, 16) : reliplt;
  if (c.main_plt) {
    htab->elf.plt_section = plt;
    htab->elf.got_plt_section = gotplt;
    htab->elf.plt_reloc_section = relplt;
  } else {
    htab->elf.ifunc_plt_section = plt;
    htab->elf.ifunc_got_section = gotplt;
  }
  htab->elf.ifunc_plt_reloc_section = reliplt;
  htab->next_irelative_index = 1;
  std::memset(got->contents, 0xee, 16);

  elf_i386_link_hash_entry *eh = s.entry("sym");
  if (c.defined) {
    eh->elf.root.type = kel_link_hash_defined;
    eh->elf.root.u.def.section = c.copy ? dynbss : text;
    eh->elf.root.u.def.value = 4;
  } else {
    eh->elf.root.type = kel_link_hash_undefined;
  }
  eh->elf.defined_regular = c.defined && !c.copy;
  eh->elf.defined_dynamic = c.copy;
  eh->elf.elf_type = c.ifunc ? STT_GNU_IFUNC : STT_OBJECT;
  eh->elf.st_other = c.hidden ? STV_HIDDEN : STV_DEFAULT;
  eh->elf.pointer_equality = c.pointer_equality;
  eh->elf.has_copy_reloc = c.copy;
  eh->elf.dynamic_index = c.hidden ? -1 : 6;
  eh->tls_type = c.tls_type;
  elf_x86_set_offset(eh->elf.plt, c.plt_offset);
  elf_x86_set_offset(eh->elf.got, c.got_offset);
  ASSERT_TRUE(elf_i386_finish_dynamic_symbol(s.out.get(), &s.info, &eh->elf, nullptr));

  kel_section *target = c.row == row_in::rel_got    ? relgot
                        : c.row == row_in::rel_iplt ? reliplt
                        : c.row == row_in::rel_bss  ? relbss
                                                    : nullptr;
  for (kel_section *sec : {relgot, relbss})
    if (sec != target) EXPECT_EQ(sec->reloc_count, 0u) << sec->name;
  if (target != nullptr) {
    ASSERT_EQ(target->reloc_count, 1u);
    const elf_rela row = rel_rows(s.out.get(), bytes_of(target))[0];
    EXPECT_EQ(row.r_info & 0xff, c.type);
    EXPECT_EQ(row.r_info >> 8, c.type == R_386_RELATIVE || c.type == R_386_IRELATIVE
                                   ? 0u
                                   : 6u);
    EXPECT_EQ(row.r_offset, c.row == row_in::rel_bss ? 0x5004u : kGot + 4);
  }
  if (c.got_offset != kNone) EXPECT_EQ(word_at(got, 4), c.word);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, I386FinishGot,
    ::testing::Values(
        got_case{"glob_dat", KEL_LINK_OUTPUT_SHARED, false, false, false, false,
                 false, true, kNone, 4, I386_GOT_NORMAL, row_in::rel_got,
                 R_386_GLOB_DAT, 0},
        got_case{"relative", KEL_LINK_OUTPUT_SHARED, false, true, true, false,
                 false, true, kNone, 5, I386_GOT_NORMAL, row_in::rel_got,
                 R_386_RELATIVE, kUntouched},
        got_case{"static_ifunc", KEL_LINK_OUTPUT_PDE, true, true, false, false,
                 false, false, kNone, 4, I386_GOT_NORMAL, row_in::rel_iplt,
                 R_386_IRELATIVE, kText + 4},
        got_case{"compared_ifunc", KEL_LINK_OUTPUT_PDE, true, true, false, true,
                 false, true, 16, 4, I386_GOT_NORMAL, row_in::none, 0, kPlt + 16},
        got_case{"pic_ifunc_with_plt", KEL_LINK_OUTPUT_SHARED, true, true, false,
                 false, false, true, 16, 4, I386_GOT_NORMAL, row_in::rel_got,
                 R_386_GLOB_DAT, 0},
        got_case{"tls_gd", KEL_LINK_OUTPUT_SHARED, false, false, false, false,
                 false, true, kNone, 4, I386_GOT_TLS_GD, row_in::none, 0,
                 kUntouched},
        got_case{"tls_ie", KEL_LINK_OUTPUT_SHARED, false, false, false, false,
                 false, true, kNone, 4, I386_GOT_TLS_IE_POS, row_in::none, 0,
                 kUntouched},
        got_case{"copy", KEL_LINK_OUTPUT_PDE, false, true, false, false, true,
                 true, kNone, kNone, I386_GOT_UNKNOWN, row_in::rel_bss,
                 R_386_COPY, 0}),
    [](const ::testing::TestParamInfo<got_case> &info) {
      return std::string(info.param.name);
    });

// A ".got.plt" placed in a discarded output section fails the link with
// the message naming the section.
TEST(I386FinishSections, DiscardedGotPltFails) {
  finish_state s(&i386_elf32_vec, KEL_LINK_OUTPUT_PDE, "discarded");
  ASSERT_NE(s.htab, nullptr);
  kel_section *gotplt = s.section(".got.plt", kGotPlt, 12);
  gotplt->output_section = kel_abs_section_ptr;
  s.htab->elf.got_plt_section = gotplt;
  kel_test::captured_reports reports;
  EXPECT_FALSE(elf_i386_finish_dynamic_sections(s.out.get(), &s.info));
  ASSERT_EQ(kel_test::captured_reports::lines().size(), 1u);
  EXPECT_EQ(kel_test::captured_reports::lines()[0], "discarded output section: `%A'");
}

// The PLT0 of PIC output addresses the GOT through %ebx and writes no
// address; ".got.plt" starts with ".dynamic"'s address and two zeros; the
// output headers get entry size 4; without ".rel.plt" DT_RELSZ and DT_REL
// stay as the generic code wrote them.
TEST(I386FinishSections, PicPlt0AndGotPltHeader) {
  finish_state s(&i386_elf32_vec, KEL_LINK_OUTPUT_SHARED, "pic-plt0");
  ASSERT_NE(s.htab, nullptr);
  kel_section *plt = s.section(".plt", kPlt, 16);
  kel_section *gotplt = s.section(".got.plt", kGotPlt, 12);
  kel_section *got = s.section(".got", kGot, 4);
  kel_section *dynamic = s.section(".dynamic", 0x3800, 64);
  s.htab->elf.plt_section = plt;
  s.htab->elf.got_plt_section = gotplt;
  s.htab->elf.got_section = got;
  s.htab->elf.dynamic_sections_created = true;
  put_dynamic(s, dynamic, {{DT_REL, 0x500}, {DT_RELSZ, 0x30}, {DT_NULL, 0}});
  std::memset(plt->contents, 0xcc, 16);
  ASSERT_TRUE(elf_i386_finish_dynamic_sections(s.out.get(), &s.info));
  EXPECT_EQ(disassemble(bytes_of(plt), "pic-plt0"),
            (std::vector<std::string>{"pushl 4(%ebx)", "jmpl *8(%ebx)",
                                      "addb %al, (%eax)", "addb %al, (%eax)"}));
  EXPECT_EQ(word_at(gotplt, 0), 0x3800u);
  EXPECT_EQ(word_at(gotplt, 4), 0u);
  EXPECT_EQ(word_at(gotplt, 8), 0u);
  EXPECT_EQ(dynamic_entry(s, dynamic, DT_REL), 0x500u);
  EXPECT_EQ(dynamic_entry(s, dynamic, DT_RELSZ), 0x30u);
}

// An undefined weak symbol of a PIE without a dynamic index is finished
// at the end of the step; when that fails, the step fails.
TEST(I386FinishSections, PieUndefweakFailureFailsTheStep) {
  finish_state s(&i386_elf32_vec, KEL_LINK_OUTPUT_PIE, "pie-weak");
  ASSERT_NE(s.htab, nullptr);
  kel_section *plt = s.section(".plt", kPlt, 32);
  plt->size = 16;
  s.htab->elf.plt_section = plt;
  s.htab->elf.got_plt_section = s.section(".got.plt", kGotPlt, 16);
  s.htab->elf.plt_reloc_section = s.section(".rel.plt", kRelPlt, 8);
  elf_i386_link_hash_entry *eh = s.entry("w");
  eh->elf.root.type = kel_link_hash_undefweak;
  elf_x86_set_offset(eh->elf.plt, 16);  // past ".plt"
  elf_x86_set_offset(eh->elf.got, elf_x86_no_offset);
  assertion_catcher catcher;
  EXPECT_FALSE(elf_i386_finish_dynamic_sections(s.out.get(), &s.info));
  EXPECT_EQ(assertion_catcher::count(), 1);
  // Within ".plt" the walk finishes it and the step succeeds.
  plt->size = 32;
  EXPECT_TRUE(elf_i386_finish_dynamic_sections(s.out.get(), &s.info));
}

}  // namespace
}  // namespace i386_finish_test
