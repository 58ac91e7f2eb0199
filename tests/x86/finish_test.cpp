// Finishing PLT entries, GOT-PLT slots, PLT relocations and the PLT parts
// of ".dynamic" on link states that mirror ld.lld outputs: the lazy PLT is
// ld.lld's byte for byte, the BND PLT (written into an ld.lld output that
// has room for ".plt.bnd") decodes as pushes of 0, 1, 2 and branches to
// PLT0 through the right ".got.plt" slots, a static IFUNC lives in ".iplt"
// with its IRELATIVE row from the end, and overflowing fields stop the link
// with their messages.

#include <sys/mman.h>

#include "finish_support.h"
#include "kel/targets.h"

namespace x86_finish_test {
namespace {

const char *const calls_src =
    "extern int f1(int), f2(int), f3(int);\n"
    "int g(void) { return f1(1) + f2(2) + f3(3); }\n";

// The PLT of an ld.lld output, as the library reads it.
struct lld_output {
  object_ptr obj;
  section_view plt, plt_bnd, gotplt, relplt, dynamic, relasz;
  std::vector<uint64_t> dynindex;  // of each ".rela.plt" row
  std::vector<uint64_t> slot;      // its r_offset
};

lld_output read_lld(const std::string &file) {
  lld_output o;
  o.obj = kel_test::open_object(path(file));
  if (o.obj == nullptr) return o;
  kel *obj = o.obj.get();
  o.plt = view(obj, ".plt");
  o.plt_bnd = view(obj, ".plt.bnd");
  o.gotplt = view(obj, ".got.plt");
  o.relplt = view(obj, ".rela.plt");
  o.dynamic = view(obj, ".dynamic");
  const kel_elf_size_info *si = kel_elf_get_backend_data(obj)->size_info;
  for (uint64_t off = 0; off + si->sizeof_rela <= o.relplt.bytes.size();
       off += si->sizeof_rela) {
    elf_rela r{};
    si->swap_reloca_in(obj, o.relplt.bytes.data() + off, &r);
    o.dynindex.push_back(si->elfclass == ELFCLASS64 ? r.r_info >> 32
                                                    : r.r_info >> 8);
    o.slot.push_back(r.r_offset);
  }
  return o;
}

// llvm-readelf's value of TAG in FILE's dynamic section.
uint64_t dynamic_value(const std::string &file, const std::string &tag) {
  for (const std::string &line : kel_test::lines(output_of("llvm-readelf -d " + file))) {
    if (line.find("(" + tag + ")") == std::string::npos) continue;
    const std::vector<std::string> w = kel_test::words(line);
    for (const std::string &x : w)
      if (x.rfind("0x", 0) == 0 && x != w[0]) return std::strtoull(x.c_str(), nullptr, 16);
    return std::strtoull(w.back().c_str(), nullptr, 10);
  }
  return ~uint64_t{0};
}

// A state whose ".plt", ".got.plt", ".rela.plt" (and ".plt.bnd") have the
// addresses of LLD's, with one undefined function per PLT relocation, its
// ".dynamic" holding the PLT tags to rewrite.
struct mirrored {
  finish_state state;
  kel_section *plt = nullptr, *plt_bnd = nullptr, *gotplt = nullptr,
              *relplt = nullptr, *got = nullptr, *dynamic = nullptr;
  std::vector<elf_x86_64_link_hash_entry *> entries;

  mirrored(const char *target, const lld_output &lld, const std::string &name,
           bool bnd_reloc = true)
      : state(target, KEL_LINK_OUTPUT_SHARED, name) {
    elf_x86_64_link_hash_table *htab = state.htab;
    if (htab == nullptr) return;
    plt = state.section(".plt", lld.plt.vma, lld.plt.size);
    gotplt = state.section(".got.plt", lld.gotplt.vma, lld.gotplt.size);
    relplt = state.section(".rela.plt", lld.relplt.vma, lld.relplt.size);
    got = state.section(".got", 0x9000, 0);
    dynamic = state.section(".dynamic", lld.dynamic.vma, 6 * 16);
    htab->elf.plt_section = plt;
    htab->elf.got_plt_section = gotplt;
    htab->elf.plt_reloc_section = relplt;
    htab->elf.got_section = got;
    htab->elf.dynamic_sections_created = true;
    if (lld.plt_bnd.found) {
      plt_bnd = state.section(".plt.bnd", lld.plt_bnd.vma, lld.plt_bnd.size);
      htab->plt_bnd = plt_bnd;
    }
    const bool is64 = elf_x86_64_is_64(state.out.get());
    const uint64_t n = lld.dynindex.size();
    htab->next_jump_slot_index = 0;
    htab->next_irelative_index = n - 1;
    const uint64_t e = elf_x86_64_output_plt_layout(state.out.get(), htab)->plt_entry_size;
    for (uint64_t k = 0; k < n; ++k) {
      elf_x86_64_link_hash_entry *eh =
          state.entry(("f" + std::to_string(k + 1)).c_str());
      eh->elf.root.type = kel_link_hash_undefined;
      eh->elf.dynamic_index = static_cast<int64_t>(lld.dynindex[k]);
      eh->elf.plt.offset = e * (k + 1);
      eh->elf.got.offset = ~uint64_t{0};
      if (plt_bnd != nullptr) eh->plt_bnd.offset = 8 * k;
      eh->has_bnd_reloc = bnd_reloc;
      entries.push_back(eh);
    }
    // Tags as the sizing leaves them.
    const kel_elf_size_info *si =
        kel_elf_get_backend_data(state.out.get())->size_info;
    const uint64_t tags[] = {DT_PLTGOT, DT_PLTRELSZ, DT_JMPREL, DT_PLTREL,
                             DT_RELASZ, DT_NULL};
    for (size_t i = 0; i < 6; ++i) {
      elf_dyn d{};
      d.d_tag = tags[i];
      d.d_val = tags[i] == DT_PLTREL ? DT_RELA : tags[i] == DT_RELASZ ? 1000 : 0;
      si->swap_dyn_out(state.out.get(), &d, dynamic->contents + i * si->sizeof_dyn);
    }
    dynamic->size = 6 * si->sizeof_dyn;
    (void)is64;
  }

  bool finish() {
    for (elf_x86_64_link_hash_entry *eh : entries)
      if (!elf_x86_64_finish_dynamic_symbol(state.out.get(), &state.info,
                                            &eh->elf, nullptr))
        return false;
    return elf_x86_64_finish_dynamic_sections(state.out.get(), &state.info);
  }

  uint64_t dynamic_entry(uint64_t tag) {
    const kel_elf_size_info *si =
        kel_elf_get_backend_data(state.out.get())->size_info;
    for (uint64_t off = 0; off + si->sizeof_dyn <= dynamic->size;
         off += si->sizeof_dyn) {
      elf_dyn d{};
      si->swap_dyn_in(state.out.get(), dynamic->contents + off, &d);
      if (d.d_tag == tag) return d.d_val;
    }
    return ~uint64_t{0};
  }
};

struct lazy_case {
  const char *name;
  const char *target;
  const char *cflags;
  const char *ldflags;
};

class LazyPlt : public ::testing::TestWithParam<lazy_case> {};

// The lazy layout writes what ld.lld writes: PLT0 and entries, the
// ".got.plt" header and lazy slots, the JUMP_SLOT rows; ".dynamic" gets
// ld.lld's PLT values, and DT_RELASZ loses the size of ".rela.plt".
TEST_P(LazyPlt, IsLldsPlt) {
  const lazy_case &c = GetParam();
  const std::string so = std::string(c.name) + ".so";
  kel_test::write_text("calls.c", calls_src);
  ASSERT_TRUE(run_ok(std::string("clang -O1 -fPIC ") + c.cflags + " -c calls.c -o " +
                     c.name + ".o && ld.lld -shared " + c.ldflags + " " + c.name +
                     ".o -o " + so));
  const lld_output lld = read_lld(so);
  ASSERT_NE(lld.obj, nullptr);
  ASSERT_EQ(lld.dynindex.size(), 3u);
  mirrored m(c.target, lld, c.name);
  ASSERT_NE(m.state.htab, nullptr);
  // ld.lld's .dynamic sits where ours does: the first GOT-PLT word.
  ASSERT_TRUE(m.finish()) << kel_errmsg(kel_get_error());

  EXPECT_EQ(bytes_of(m.plt), lld.plt.bytes);
  EXPECT_EQ(bytes_of(m.gotplt), lld.gotplt.bytes);
  EXPECT_EQ(bytes_of(m.relplt), lld.relplt.bytes);
  EXPECT_EQ(m.dynamic_entry(DT_PLTGOT), dynamic_value(so, "PLTGOT"));
  EXPECT_EQ(m.dynamic_entry(DT_JMPREL), dynamic_value(so, "JMPREL"));
  EXPECT_EQ(m.dynamic_entry(DT_PLTRELSZ), lld.relplt.size);
  EXPECT_EQ(m.dynamic_entry(DT_RELASZ), 1000 - lld.relplt.size);
  EXPECT_EQ(m.state.htab->next_jump_slot_index, 3u);
  EXPECT_TRUE(m.state.messages.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, LazyPlt,
    ::testing::Values(lazy_case{"lazy", "elf64-x86-64", "", ""},
                      lazy_case{"now", "elf64-x86-64", "", "-z now"},
                      lazy_case{"x32", "elf32-x86-64", "-mx32", "-m elf32_x86_64"}),
    [](const ::testing::TestParamInfo<lazy_case> &info) {
      return std::string(info.param.name);
    });

// Builds an ld.lld shared object with room for a three-entry ".plt.bnd".
lld_output bnd_room(const std::string &name) {
  kel_test::write_text("calls.c", calls_src);
  kel_test::write_text("room.s", ".section .plt.bnd,\"ax\",@progbits\n.space 24\n");
  EXPECT_TRUE(run_ok("clang -O1 -fPIC -c calls.c -o calls.o && "
                     "llvm-mc -filetype=obj -triple x86_64 room.s -o room.o && "
                     "ld.lld -shared calls.o room.o -o " + name));
  return read_lld(name);
}

struct bnd_case {
  const char *name;
  bool bnd_reloc;
};

class BndPlt : public ::testing::TestWithParam<bnd_case> {};

// The BND PLT written into the room of an ld.lld output: ".plt" entries
// push 0, 1, 2 and branch to PLT0, ".plt.bnd" entries jump through the
// slot of their relocation, lazy slots point at the push; the synthetic
// symbols of the result sit in ".plt.bnd".
TEST_P(BndPlt, DecodesAsPushesAndBranches) {
  const bnd_case &c = GetParam();
  const std::string base = std::string("bnd-") + c.name;
  const lld_output lld = bnd_room(base + "-room.so");
  ASSERT_NE(lld.obj, nullptr);
  ASSERT_TRUE(lld.plt_bnd.found);
  mirrored m("elf64-x86-64", lld, base, c.bnd_reloc);
  ASSERT_NE(m.state.htab, nullptr);
  ASSERT_TRUE(m.finish()) << kel_errmsg(kel_get_error());

  ASSERT_TRUE(kel_test::write_bytes(base + "-plt.bin", bytes_of(m.plt)));
  ASSERT_TRUE(kel_test::write_bytes(base + "-pltbnd.bin", bytes_of(m.plt_bnd)));
  ASSERT_TRUE(kel_test::write_bytes(base + "-gotplt.bin", bytes_of(m.gotplt)));
  const std::string so = base + ".so";
  ASSERT_TRUE(run_ok("llvm-objcopy --update-section .plt=" + base +
                     "-plt.bin --update-section .plt.bnd=" + base +
                     "-pltbnd.bin --update-section .got.plt=" + base +
                     "-gotplt.bin " + base + "-room.so " + so));
  EXPECT_EQ(bytes_of(m.relplt), lld.relplt.bytes);

  const std::vector<insn> plt = disassemble(so, ".plt");
  const uint64_t gotplt = lld.gotplt.vma;
  ASSERT_GE(plt.size(), 3u);
  EXPECT_NE(plt[0].text.find("pushq"), std::string::npos);
  EXPECT_EQ(plt[0].target, gotplt + 8);
  EXPECT_NE(plt[1].text.find("jmpq"), std::string::npos);
  EXPECT_EQ(plt[1].target, gotplt + 16);
  // Each entry: a push of its row, a branch to PLT0, a no-op.
  std::vector<uint64_t> pushes;
  for (size_t i = 0; i < plt.size(); ++i) {
    if (plt[i].address < lld.plt.vma + 16) continue;
    if (plt[i].text.find("pushq") != std::string::npos) {
      const std::string &t = plt[i].text;
      pushes.push_back(std::strtoull(t.c_str() + t.find('$') + 1, nullptr, 0));
      ASSERT_LT(i + 1, plt.size());
      EXPECT_NE(plt[i + 1].text.find("jmp"), std::string::npos) << plt[i + 1].text;
      EXPECT_EQ(plt[i + 1].text.find("repne") != std::string::npos, c.bnd_reloc)
          << plt[i + 1].text;
      EXPECT_EQ(plt[i + 1].target, lld.plt.vma) << plt[i + 1].text;
    }
  }
  EXPECT_EQ(pushes, (std::vector<uint64_t>{0, 1, 2}));

  const std::vector<insn> bnd = disassemble(so, ".plt.bnd");
  std::vector<uint64_t> slots;
  for (const insn &i : bnd)
    if (i.text.find("jmpq") != std::string::npos) {
      slots.push_back(i.target);
      EXPECT_EQ(i.address, lld.plt_bnd.vma + 8 * (slots.size() - 1));
      EXPECT_EQ(i.text.find("repne") != std::string::npos, c.bnd_reloc) << i.text;
    }
  EXPECT_EQ(slots, lld.slot);

  // Lazy slots hold their entry's push.
  const std::vector<uint8_t> g = bytes_of(m.gotplt);
  for (uint64_t k = 0; k < 3; ++k)
    EXPECT_EQ(kel_getl64(g.data() + 24 + 8 * k), lld.plt.vma + 16 * (k + 1));
  EXPECT_EQ(kel_getl64(g.data()), lld.dynamic.vma);

  // The synthetic symbols' addresses of the finished output.
  object_ptr obj = kel_test::open_object(path(so));
  ASSERT_NE(obj, nullptr);
  dynamic_symbols dyn(obj.get());
  kel_section *pltbnd = kel_get_section_by_name(obj.get(), ".plt.bnd");
  kel_section *relplt = kel_get_section_by_name(obj.get(), ".rela.plt");
  kel_vma *addr = elf_x86_64_get_plt_sym_val(obj.get(), dyn.syms.data(), pltbnd, relplt);
  ASSERT_NE(addr, nullptr);
  for (uint64_t k = 0; k < 3; ++k) EXPECT_EQ(addr[k], lld.plt_bnd.vma + 8 * k);
  std::free(addr);
  // Through the target: "fN@plt" at the ".plt.bnd" entry that jumps
  // through fN's slot.
  kel_symbol *synth = nullptr;
  const long n = obj->target->get_synthetic_symtab(obj.get(), 0, nullptr, dyn.count,
                                                   dyn.syms.data(), &synth);
  ASSERT_EQ(n, 3) << kel_errmsg(kel_get_error());
  for (long k = 0; k < n; ++k) {
    EXPECT_EQ(synth[k].section, pltbnd);
    EXPECT_EQ(synth[k].value, 8u * static_cast<uint64_t>(k));
    const std::string name = synth[k].name;
    ASSERT_EQ(name.size(), 6u) << name;
    EXPECT_EQ(name.substr(2), "@plt");
    // The relocation of the slot the entry jumps through names it.
    EXPECT_EQ(std::string((*relplt->input_relocs[k].symbol_slot)->name) + "@plt", name);
  }
  std::free(synth);
}

INSTANTIATE_TEST_SUITE_P(Branches, BndPlt,
                         ::testing::Values(bnd_case{"prefixed", true},
                                           bnd_case{"plain", false}),
                         [](const ::testing::TestParamInfo<bnd_case> &info) {
                           return std::string(info.param.name);
                         });

// A static executable's IFUNC: its entry in ".iplt", its slot in
// ".igot.plt" without the three-word header, its IRELATIVE row at the end
// of ".rela.iplt", no row number and no branch to a PLT0 written.
TEST(StaticIfunc, LivesInTheIplt) {
  kel_test::write_text("iplt.s",
                       ".globl _start\n.text\n_start: ret\nimpl: ret\n"
                       ".section .iplt,\"ax\",@progbits\n.p2align 4\n.space 16\n"
                       ".section .igot.plt,\"aw\",@progbits\n.p2align 3\n.space 16\n");
  ASSERT_TRUE(run_ok("llvm-mc -filetype=obj -triple x86_64 iplt.s -o iplt.o && "
                     "ld.lld -static iplt.o -o iplt-room"));
  lld_output room = read_lld("iplt-room");
  ASSERT_NE(room.obj, nullptr);
  const section_view iplt_v = view(room.obj.get(), ".iplt");
  const section_view igot_v = view(room.obj.get(), ".igot.plt");
  const section_view text_v = view(room.obj.get(), ".text");
  ASSERT_TRUE(iplt_v.found && igot_v.found && text_v.found);

  finish_state s("elf64-x86-64", KEL_LINK_OUTPUT_PDE, "iplt");
  ASSERT_NE(s.htab, nullptr);
  kel_section *iplt = s.section(".iplt", iplt_v.vma, 16);
  kel_section *igot = s.section(".igot.plt", igot_v.vma, 16);
  kel_section *rela = s.section(".rela.iplt", 0x200000, 48);
  kel_section *text = s.section(".text", text_v.vma, 2);
  s.htab->elf.ifunc_plt_section = iplt;
  s.htab->elf.ifunc_got_section = igot;
  s.htab->elf.ifunc_plt_reloc_section = rela;
  s.htab->next_irelative_index = 1;
  elf_x86_64_link_hash_entry *eh = s.entry("ifn");
  eh->elf.root.type = kel_link_hash_defined;
  eh->elf.root.u.def.section = text;
  eh->elf.root.u.def.value = 1;
  eh->elf.elf_type = STT_GNU_IFUNC;
  eh->elf.defined_regular = 1;
  eh->elf.forced_local = 1;
  eh->elf.plt.offset = 0;
  eh->elf.got.offset = ~uint64_t{0};
  ASSERT_TRUE(elf_x86_64_finish_dynamic_symbol(s.out.get(), &s.info, &eh->elf, nullptr));
  EXPECT_EQ(s.htab->next_irelative_index, 0u);

  ASSERT_TRUE(kel_test::write_bytes("iplt.bin", bytes_of(iplt)));
  ASSERT_TRUE(run_ok("llvm-objcopy --update-section .iplt=iplt.bin iplt-room iplt-done"));
  const std::vector<insn> code = disassemble("iplt-done", ".iplt");
  ASSERT_EQ(code.size(), 3u);
  EXPECT_NE(code[0].text.find("jmpq"), std::string::npos);
  EXPECT_EQ(code[0].target, igot_v.vma);
  EXPECT_EQ(kel_test::words(code[1].text),
            (std::vector<std::string>{"pushq", "$0"}));
  EXPECT_EQ(code[2].target, iplt_v.vma + 16);  // no branch back written
  EXPECT_EQ(kel_getl64(igot->contents), iplt_v.vma + 6);

  // Row 1 (the last) holds the IRELATIVE relocation; row 0 is untouched.
  elf_rela r{};
  const kel_elf_size_info *si = kel_elf_get_backend_data(s.out.get())->size_info;
  si->swap_reloca_in(s.out.get(), rela->contents + 24, &r);
  EXPECT_EQ(r.r_offset, igot_v.vma);
  EXPECT_EQ(r.r_info, uint64_t{R_X86_64_IRELATIVE});
  EXPECT_EQ(static_cast<uint64_t>(r.r_addend), text_v.vma + 1);
  EXPECT_EQ(kel_getl64(rela->contents), 0u);
}

struct tlsdesc_case {
  const char *name;
  const kel_target *vector;
  uint64_t entry_size;
  const char *second_advance;  // the CFA program's step to the last rule
};

class TlsdescAndUnwind : public ::testing::TestWithParam<tlsdesc_case> {};

// The lazy TLS-descriptor entry is a PLT0 that jumps through its ".got"
// word (which becomes 0), ".dynamic" gets its addresses, and the PLT's
// unwind information describes ".plt" (llvm-dwarfdump --eh-frame).
TEST_P(TlsdescAndUnwind, EntryAndFdeCoverThePlt) {
  const tlsdesc_case &c = GetParam();
  const std::string base = std::string("tlsdesc-") + c.name;
  kel_test::write_text(base + ".s",
                       ".globl _start\n.text\n_start: ret\n"
                       ".section .xplt,\"ax\",@progbits\n.p2align 6\n.space 192\n"
                       ".section .xgot,\"aw\",@progbits\n.p2align 3\n.space 16\n"
                       ".section .xgotplt,\"aw\",@progbits\n.p2align 3\n.space 24\n"
                       ".section .xunwind,\"a\",@progbits\n.p2align 3\n.space 64\n");
  ASSERT_TRUE(run_ok("llvm-mc -filetype=obj -triple x86_64 " + base + ".s -o " + base +
                     ".o && ld.lld -static " + base + ".o -o " + base + "-room"));
  object_ptr room = kel_test::open_object(path(base + "-room"));
  ASSERT_NE(room, nullptr);
  const section_view plt_v = view(room.get(), ".xplt");
  const section_view got_v = view(room.get(), ".xgot");
  const section_view gotplt_v = view(room.get(), ".xgotplt");
  const section_view unwind_v = view(room.get(), ".xunwind");

  finish_state s("elf64-x86-64", KEL_LINK_OUTPUT_SHARED, base);
  ASSERT_NE(s.htab, nullptr);
  s.out->target = c.vector;
  const elf_x86_64_plt_layout *layout =
      elf_x86_64_output_plt_layout(s.out.get(), s.htab);
  ASSERT_EQ(layout->plt_entry_size, c.entry_size);
  // PLT0, one entry (left to its symbol), the TLS-descriptor entry.
  kel_section *plt = s.section(".plt", plt_v.vma, 3 * c.entry_size);
  kel_section *got = s.section(".got", got_v.vma, 16);
  kel_section *gotplt = s.section(".got.plt", gotplt_v.vma, 24);
  kel_section *unwind = s.section(".eh_frame", unwind_v.vma, 64);
  kel_section *dynamic = s.section(".dynamic", 0x5000, 48);
  s.htab->elf.plt_section = plt;
  s.htab->elf.got_section = got;
  s.htab->elf.got_plt_section = gotplt;
  s.htab->plt_unwind_section = unwind;
  s.htab->elf.dynamic_sections_created = true;
  s.htab->tlsdesc_plt = 2 * c.entry_size;
  s.htab->tlsdesc_got = 8;
  std::memset(got->contents, 0xee, 16);
  // What the sizing leaves: the unwind template with the PLT's size, the
  // TLS-descriptor tags.
  std::memcpy(unwind->contents, layout->plt_unwind_template, 64);
  kel_putl32(plt->size, unwind->contents + 36);
  const kel_elf_size_info *si = kel_elf_get_backend_data(s.out.get())->size_info;
  const uint64_t tags[] = {DT_TLSDESC_PLT, DT_TLSDESC_GOT, DT_NULL};
  for (size_t i = 0; i < 3; ++i) {
    elf_dyn d{};
    d.d_tag = tags[i];
    si->swap_dyn_out(s.out.get(), &d, dynamic->contents + i * si->sizeof_dyn);
  }
  ASSERT_TRUE(elf_x86_64_finish_dynamic_sections(s.out.get(), &s.info))
      << kel_errmsg(kel_get_error());

  elf_dyn d{};
  si->swap_dyn_in(s.out.get(), dynamic->contents, &d);
  EXPECT_EQ(d.d_val, plt_v.vma + 2 * c.entry_size);
  si->swap_dyn_in(s.out.get(), dynamic->contents + si->sizeof_dyn, &d);
  EXPECT_EQ(d.d_val, got_v.vma + 8);
  EXPECT_EQ(kel_getl64(got->contents + 8), 0u);
  EXPECT_EQ(kel_getl64(got->contents), 0xeeeeeeeeeeeeeeeeu);
  EXPECT_EQ(kel_getl64(gotplt->contents), 0x5000u);

  ASSERT_TRUE(kel_test::write_bytes(base + "-plt.bin", bytes_of(plt)));
  ASSERT_TRUE(kel_test::write_bytes(base + "-unwind.bin", bytes_of(unwind)));
  const std::string file = base + "-done";
  ASSERT_TRUE(run_ok("llvm-objcopy --update-section .xplt=" + base +
                     "-plt.bin --rename-section .xunwind=.eh_frame "
                     "--update-section .eh_frame=" + base + "-unwind.bin " + base +
                     "-room " + file));
  const std::vector<insn> code = disassemble(file, ".xplt");
  std::vector<uint64_t> pushes, jumps;
  for (const insn &i : code) {
    if (i.address == plt_v.vma || i.address == plt_v.vma + 2 * c.entry_size) {
      EXPECT_NE(i.text.find("pushq"), std::string::npos) << i.text;
      pushes.push_back(i.target);
    }
    // The jump (or, in Native Client, the load of its target) through
    // the GOT.
    if (i.target != ~uint64_t{0} && (i.text.find("jmpq") != std::string::npos ||
                                     i.text.find("movq") != std::string::npos))
      jumps.push_back(i.target);
  }
  EXPECT_EQ(pushes, (std::vector<uint64_t>{gotplt_v.vma + 8, gotplt_v.vma + 8}));
  EXPECT_EQ(jumps, (std::vector<uint64_t>{gotplt_v.vma + 16, got_v.vma + 8}));

  const std::string frames = output_of("llvm-dwarfdump --eh-frame " + file);
  char range[64];
  std::snprintf(range, sizeof range, "pc=%08llx...%08llx",
                static_cast<unsigned long long>(plt_v.vma),
                static_cast<unsigned long long>(plt_v.vma + plt->size));
  EXPECT_NE(frames.find(range), std::string::npos) << frames;
  EXPECT_NE(frames.find("DW_CFA_def_cfa_offset: +16"), std::string::npos) << frames;
  EXPECT_NE(frames.find("DW_CFA_def_cfa_offset: +24"), std::string::npos) << frames;
  EXPECT_NE(frames.find(c.second_advance), std::string::npos) << frames;
  EXPECT_NE(frames.find("DW_CFA_def_cfa_expression: DW_OP_breg7 RSP+8, DW_OP_breg16 RIP+0"),
            std::string::npos)
      << frames;
  EXPECT_EQ(frames.find("error"), std::string::npos) << frames;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TlsdescAndUnwind,
    ::testing::Values(tlsdesc_case{"lazy", &x86_64_elf64_vec, 16,
                                   "DW_CFA_advance_loc: 10"},
                      tlsdesc_case{"nacl", &x86_64_elf64_nacl_vec, 64,
                                   "DW_CFA_advance_loc: 58"}),
    [](const ::testing::TestParamInfo<tlsdesc_case> &info) {
      return std::string(info.param.name);
    });

// The Native Client PLT: each 64-byte entry loads its GOT-PLT slot into
// %r11 and jumps through it; its lazy half at byte 32 pushes its row and
// branches to PLT0; lazy slots point at that half.
TEST(NaclPlt, DecodesAsPushesAndBranches) {
  kel_test::write_text("nacl-plt.s",
                       ".globl _start\n.text\n_start: ret\n"
                       ".section .xplt,\"ax\",@progbits\n.p2align 6\n.space 256\n"
                       ".section .xgotplt,\"aw\",@progbits\n.p2align 3\n.space 48\n"
                       ".section .xrela,\"a\",@progbits\n.p2align 3\n.space 72\n");
  ASSERT_TRUE(run_ok("llvm-mc -filetype=obj -triple x86_64 nacl-plt.s -o nacl-plt.o && "
                     "ld.lld -static nacl-plt.o -o nacl-plt-room"));
  object_ptr room = kel_test::open_object(path("nacl-plt-room"));
  ASSERT_NE(room, nullptr);
  const section_view plt_v = view(room.get(), ".xplt");
  const section_view gotplt_v = view(room.get(), ".xgotplt");
  const section_view rela_v = view(room.get(), ".xrela");

  finish_state s("elf64-x86-64", KEL_LINK_OUTPUT_SHARED, "nacl-plt");
  ASSERT_NE(s.htab, nullptr);
  s.out->target = &x86_64_elf64_nacl_vec;
  kel_section *plt = s.section(".plt", plt_v.vma, 256);
  kel_section *gotplt = s.section(".got.plt", gotplt_v.vma, 48);
  kel_section *relplt = s.section(".rela.plt", rela_v.vma, 72);
  kel_section *got = s.section(".got", 0x9000, 0);
  kel_section *dynamic = s.section(".dynamic", 0x8000, 16);
  s.htab->elf.plt_section = plt;
  s.htab->elf.got_plt_section = gotplt;
  s.htab->elf.plt_reloc_section = relplt;
  s.htab->elf.got_section = got;
  s.htab->elf.dynamic_sections_created = true;
  (void)dynamic;
  for (uint64_t k = 0; k < 3; ++k) {
    elf_x86_64_link_hash_entry *eh = s.entry(("n" + std::to_string(k)).c_str());
    eh->elf.root.type = kel_link_hash_undefined;
    eh->elf.dynamic_index = static_cast<int64_t>(k + 1);
    eh->elf.plt.offset = 64 * (k + 1);
    eh->elf.got.offset = ~uint64_t{0};
    ASSERT_TRUE(elf_x86_64_finish_dynamic_symbol(s.out.get(), &s.info, &eh->elf, nullptr));
  }
  ASSERT_TRUE(elf_x86_64_finish_dynamic_sections(s.out.get(), &s.info));
  ASSERT_TRUE(kel_test::write_bytes("nacl-plt.bin", bytes_of(plt)));
  ASSERT_TRUE(run_ok("llvm-objcopy --update-section .xplt=nacl-plt.bin nacl-plt-room "
                     "nacl-plt-done"));
  std::vector<uint64_t> loads, pushes, branches;
  for (const insn &i : disassemble("nacl-plt-done", ".xplt")) {
    const std::vector<std::string> w = kel_test::words(i.text);
    if (w.empty()) continue;
    if (w[0] == "movq" && i.address >= plt_v.vma + 64) {
      loads.push_back(i.target);
      EXPECT_EQ((i.address - plt_v.vma) % 64, 0u);
    } else if (w[0] == "pushq" && i.address >= plt_v.vma + 64) {
      EXPECT_EQ((i.address - plt_v.vma) % 64, 32u);
      pushes.push_back(std::strtoull(w.back().c_str() + 1, nullptr, 0));
    } else if (w[0] == "jmp") {
      branches.push_back(i.target);
    }
  }
  EXPECT_EQ(loads, (std::vector<uint64_t>{gotplt_v.vma + 24, gotplt_v.vma + 32,
                                          gotplt_v.vma + 40}));
  EXPECT_EQ(pushes, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(branches, (std::vector<uint64_t>(3, plt_v.vma)));
  for (uint64_t k = 0; k < 3; ++k)
    EXPECT_EQ(kel_getl64(gotplt->contents + 24 + 8 * k), plt_v.vma + 64 * (k + 1) + 32);
}

// Fields that cannot hold their displacement stop the link through einfo
// with "%F" and the hook returns false.
TEST(PltOverflow, StopsTheLinkWithItsMessage) {
  // A GOT-PLT slot 4 GiB away from its entry.
  {
    finish_state s("elf64-x86-64", KEL_LINK_OUTPUT_SHARED, "far-got");
    ASSERT_NE(s.htab, nullptr);
    s.htab->elf.plt_section = s.section(".plt", 0x1000, 32);
    s.htab->elf.got_plt_section = s.section(".got.plt", 0x100002000, 32);
    s.htab->elf.plt_reloc_section = s.section(".rela.plt", 0x400, 24);
    elf_x86_64_link_hash_entry *eh = s.entry("far");
    eh->elf.root.type = kel_link_hash_undefined;
    eh->elf.dynamic_index = 1;
    eh->elf.plt.offset = 16;
    eh->elf.got.offset = ~uint64_t{0};
    EXPECT_FALSE(elf_x86_64_finish_dynamic_symbol(s.out.get(), &s.info, &eh->elf, nullptr));
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0], "%F%B: PC-relative offset overflow in PLT entry for `%s'\n");
  }
  // An entry more than 2 GiB into ".plt": the branch to PLT0 cannot reach.
  // Both sections are reserved, not touched beyond the entry and its slot.
  {
    const uint64_t offset = uint64_t{1} << 31;
    const size_t plt_size = offset + 0x1000;
    const size_t gotplt_size = (offset / 16 + 3) * 8 + 0x1000;
    void *plt_block = mmap(nullptr, plt_size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    void *got_block = mmap(nullptr, gotplt_size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(plt_block, MAP_FAILED);
    ASSERT_NE(got_block, MAP_FAILED);
    finish_state s("elf64-x86-64", KEL_LINK_OUTPUT_SHARED, "far-plt0");
    ASSERT_NE(s.htab, nullptr);
    kel_section *plt = s.section(".plt", 0x1000, 16);
    plt->contents = static_cast<uint8_t *>(plt_block);
    plt->size = plt_size;
    kel_section *gotplt = s.section(".got.plt", 0x1000 + plt_size, 16);
    gotplt->contents = static_cast<uint8_t *>(got_block);
    gotplt->size = gotplt_size;
    s.htab->elf.plt_section = plt;
    s.htab->elf.got_plt_section = gotplt;
    s.htab->elf.plt_reloc_section = s.section(".rela.plt", 0x400, 24);
    elf_x86_64_link_hash_entry *eh = s.entry("far");
    eh->elf.root.type = kel_link_hash_undefined;
    eh->elf.dynamic_index = 1;
    eh->elf.plt.offset = offset;
    eh->elf.got.offset = ~uint64_t{0};
    EXPECT_FALSE(elf_x86_64_finish_dynamic_symbol(s.out.get(), &s.info, &eh->elf, nullptr));
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0], "%F%B: branch displacement overflow in PLT entry for `%s'\n");
    munmap(plt_block, plt_size);
    munmap(got_block, gotplt_size);
  }
}

}  // namespace
}  // namespace x86_finish_test
