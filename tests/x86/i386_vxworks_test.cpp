// VxWorks linking: the GOT table symbols and their bindings, the kernel
// loader's ".rel.plt.unloaded" of a position-dependent executable (made
// by the dynamic-section step, filled when PLT entries and PLT0 are
// finished, linked to ".symtab" and ".plt" when written), PLT0 padded
// with no-ops, the TLS tags, and the vector writing objects.

#include "i386_finish_support.h"
#include "kel/arch.h"

namespace i386_finish_test {
namespace {

struct gott_case {
  const char *target;
  const char *name;
  bool gott;
};

class VxworksGott : public ::testing::TestWithParam<gott_case> {};

// Only the exact names are GOT table symbols; on a target with a leading
// underscore the name needs it in front.
TEST_P(VxworksGott, RecognisesTheExactNames) {
  const gott_case &c = GetParam();
  object_ptr obj(kel_openw(path(std::string("gott-") + c.target).c_str(), c.target));
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(elf_vxworks_gott_symbol_p(obj.get(), c.name), c.gott);
}

INSTANTIATE_TEST_SUITE_P(
    Names, VxworksGott,
    ::testing::Values(gott_case{"elf32-i386", "__GOTT_BASE__", true},
                      gott_case{"elf32-i386", "__GOTT_INDEX__", true},
                      gott_case{"elf32-i386", "__GOTT_BASE", false},
                      gott_case{"elf32-i386", "___GOTT_BASE__", false},
                      gott_case{"a.out-i386-linux", "___GOTT_BASE__", true},
                      gott_case{"a.out-i386-linux", "___GOTT_INDEX__", true},
                      gott_case{"a.out-i386-linux", "__GOTT_BASE__", false}),
    [](const ::testing::TestParamInfo<gott_case> &info) {
      std::string n = std::string(info.param.target[0] == 'a' ? "aout_" : "elf_") +
                      info.param.name;
      for (char &ch : n)
        if (ch == '-' || ch == '.') ch = '_';
      return n + std::to_string(info.index);
    });

// Read into a shared object (or from a shared input), a GOT table
// reference becomes weak; an executable's own objects keep the binding.
// Written out, an undefined weak one is global again.
TEST(Vxworks, GottBindings) {
  kel_test::write_text("gott.s", ".globl main\nmain: movl __GOTT_BASE__, %eax\n");
  ASSERT_TRUE(run_ok("llvm-mc -filetype=obj -triple i386-linux-gnu gott.s -o gott.o"));
  object_ptr in = kel_test::open_object(path("gott.o"));
  ASSERT_NE(in, nullptr);
  for (const unsigned int kind : {KEL_LINK_OUTPUT_SHARED, KEL_LINK_OUTPUT_PDE}) {
    for (const bool shared_input : {false, true}) {
      kel_link_info info{};
      info.output_kind = kind;
      in->flags = shared_input ? (in->flags | KEL_FLAG_DYNAMIC)
                               : (in->flags & ~KEL_FLAG_DYNAMIC);
      for (const char *name : {"__GOTT_BASE__", "__GOTT_INDEX__", "other"}) {
        elf_sym sym{};
        sym.st_info = ELF_ST_INFO(STB_GLOBAL, STT_OBJECT);
        uint32_t flags = KEL_SYM_GLOBAL;
        const char *n = name;
        EXPECT_TRUE(elf_vxworks_add_symbol_hook(in.get(), &info, &sym, &n,
                                                &flags, nullptr, nullptr));
        const bool weak = (kind == KEL_LINK_OUTPUT_SHARED || shared_input) &&
                          std::strcmp(name, "other") != 0;
        EXPECT_EQ(ELF_ST_BIND(sym.st_info), weak ? STB_WEAK : STB_GLOBAL) << name;
        EXPECT_EQ(ELF_ST_TYPE(sym.st_info), unsigned{STT_OBJECT});
        EXPECT_EQ((flags & KEL_SYM_WEAK) != 0, weak) << name;
      }
    }
  }
  in->flags &= ~KEL_FLAG_DYNAMIC;

  finish_state s(&i386_elf32_vxworks_vec, KEL_LINK_OUTPUT_SHARED, "gott-out");
  ASSERT_NE(s.htab, nullptr);
  elf_i386_link_hash_entry *eh = s.entry("__GOTT_BASE__");
  eh->elf.root.type = kel_link_hash_undefweak;
  eh->elf.root.u.undef.first_ref = in.get();
  elf_sym sym{};
  sym.st_info = ELF_ST_INFO(STB_WEAK, STT_NOTYPE);
  EXPECT_EQ(elf_vxworks_link_output_symbol_hook(&s.info, "__GOTT_BASE__", &sym,
                                                nullptr, &eh->elf),
            1);
  EXPECT_EQ(ELF_ST_BIND(sym.st_info), unsigned{STB_GLOBAL});
  // A defined one, or another name, is written as it is.
  elf_i386_link_hash_entry *other = s.entry("weakling");
  other->elf.root.type = kel_link_hash_undefweak;
  other->elf.root.u.undef.first_ref = in.get();
  sym.st_info = ELF_ST_INFO(STB_WEAK, STT_NOTYPE);
  elf_vxworks_link_output_symbol_hook(&s.info, "weakling", &sym, nullptr, &other->elf);
  EXPECT_EQ(ELF_ST_BIND(sym.st_info), unsigned{STB_WEAK});
}

// A position-dependent VxWorks executable with n PLT entries: the
// dynamic-section step makes ".rel.plt.unloaded" (a shared object has
// none); finishing writes (2 + 2n) R_386_32 records at PLT0's two GOT
// operands, each entry's GOT operand and its GOT-PLT slot, against the
// final ".symtab" indices of "_GLOBAL_OFFSET_TABLE_" and
// "_PROCEDURE_LINKAGE_TABLE_"; PLT0 is padded with 0x90.
TEST(Vxworks, UnloadedPltRelocations) {
  {
    finish_state shared(&i386_elf32_vxworks_vec, KEL_LINK_OUTPUT_SHARED, "vx-so");
    ASSERT_NE(shared.htab, nullptr);
    // The loader's relocations name both symbols: the GOT's becomes a
    // visible dynamic symbol, the PLT's a function; both are output.
    elf_i386_link_hash_entry *got_sym = shared.entry("_GLOBAL_OFFSET_TABLE_");
    elf_i386_link_hash_entry *plt_sym = shared.entry("_PROCEDURE_LINKAGE_TABLE_");
    got_sym->elf.root.type = plt_sym->elf.root.type = kel_link_hash_defined;
    got_sym->elf.root.u.def.section = plt_sym->elf.root.u.def.section =
        shared.section(".got.plt", 0x4000, 12);
    got_sym->elf.st_other = STV_HIDDEN;
    got_sym->elf.forced_local = 1;
    got_sym->elf.defined_regular = 1;
    ASSERT_TRUE(_kel_elf_link_create_dynstrtab(shared.dynobj.get(), &shared.info));
    kel_section *none = nullptr;
    ASSERT_TRUE(elf_vxworks_create_dynamic_sections(shared.dynobj.get(),
                                                    &shared.info, &none))
        << kel_errmsg(kel_get_error());
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(kel_get_section_by_name(shared.dynobj.get(), ".rel.plt.unloaded"),
              nullptr);
    EXPECT_EQ(got_sym->elf.output_symbol_index, KEL_ELF_SYMBOL_INDEX_NEEDED);
    EXPECT_EQ(KEL_ELF_VISIBILITY(got_sym->elf.st_other), unsigned{STV_DEFAULT});
    EXPECT_EQ(got_sym->elf.forced_local, 0u);
    EXPECT_NE(got_sym->elf.dynamic_index, -1);
    EXPECT_EQ(plt_sym->elf.output_symbol_index, KEL_ELF_SYMBOL_INDEX_NEEDED);
    EXPECT_EQ(plt_sym->elf.elf_type, unsigned{STT_FUNC});
  }
  constexpr uint64_t n = 2;
  constexpr kel_vma plt_at = 0x1000, gotplt_at = 0x4000;
  finish_state s(&i386_elf32_vxworks_vec, KEL_LINK_OUTPUT_PDE, "vx-exe");
  ASSERT_NE(s.htab, nullptr);
  kel_section *unloaded = nullptr;
  ASSERT_TRUE(elf_vxworks_create_dynamic_sections(s.dynobj.get(), &s.info, &unloaded));
  ASSERT_NE(unloaded, nullptr);
  EXPECT_STREQ(unloaded->name, ".rel.plt.unloaded");
  EXPECT_EQ(unloaded->flags, KEL_SEC_READONLY | KEL_SEC_HAS_CONTENTS |
                                 KEL_SEC_IN_MEMORY | KEL_SEC_LINKER_CREATED);
  EXPECT_EQ(unloaded->alignment_power, 2u);
  // The sizing books its rows.
  unloaded->size = (2 + 2 * n) * 8;
  unloaded->contents = static_cast<uint8_t *>(kel_zalloc(s.dynobj.get(), unloaded->size));
  s.htab->unloaded_plt_reloc_section = unloaded;

  kel_section *plt = s.section(".plt", plt_at, 16 * (n + 1));
  kel_section *gotplt = s.section(".got.plt", gotplt_at, 4 * (3 + n));
  kel_section *relplt = s.section(".rel.plt", 0x600, 8 * n);
  s.htab->elf.plt_section = plt;
  s.htab->elf.got_plt_section = gotplt;
  s.htab->elf.plt_reloc_section = relplt;
  s.htab->elf.got_section = s.section(".got", 0x3000, 0);
  s.htab->elf.dynamic_sections_created = true;
  s.section(".dynamic", 0x3800, 0);
  elf_i386_link_hash_entry *got_sym = s.entry("_GLOBAL_OFFSET_TABLE_");
  elf_i386_link_hash_entry *plt_sym = s.entry("_PROCEDURE_LINKAGE_TABLE_");
  s.htab->elf.got_symbol = &got_sym->elf;
  s.htab->elf.plt_symbol = &plt_sym->elf;
  got_sym->elf.output_symbol_index = KEL_ELF_SYMBOL_INDEX_NEEDED;
  plt_sym->elf.output_symbol_index = KEL_ELF_SYMBOL_INDEX_NEEDED;
  for (uint64_t k = 0; k < n; ++k) {
    elf_i386_link_hash_entry *eh = s.entry(("vf" + std::to_string(k)).c_str());
    eh->elf.root.type = kel_link_hash_undefined;
    eh->elf.dynamic_index = static_cast<int64_t>(k + 1);
    elf_x86_set_offset(eh->elf.plt, 16 * (k + 1));
    elf_x86_set_offset(eh->elf.got, elf_x86_no_offset);
    ASSERT_TRUE(elf_i386_finish_dynamic_symbol(s.out.get(), &s.info, &eh->elf, nullptr));
  }
  // The output indices are final when the dynamic sections are finished.
  got_sym->elf.output_symbol_index = 7;
  plt_sym->elf.output_symbol_index = 9;
  ASSERT_TRUE(elf_i386_finish_dynamic_sections(s.out.get(), &s.info));

  const std::vector<elf_rela> rows = rel_rows(s.out.get(), bytes_of(unloaded));
  ASSERT_EQ(rows.size(), 2 + 2 * n);
  const uint64_t got7 = (uint64_t{7} << 8) | R_386_32;
  const uint64_t plt9 = (uint64_t{9} << 8) | R_386_32;
  const std::vector<std::pair<uint64_t, uint64_t>> want = {
      {plt_at + 2, got7},       {plt_at + 8, got7},
      {plt_at + 16 + 2, got7},  {gotplt_at + 12, plt9},
      {plt_at + 32 + 2, got7},  {gotplt_at + 16, plt9}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(rows[i].r_offset, want[i].first) << i;
    EXPECT_EQ(rows[i].r_info, want[i].second) << i;
  }
  EXPECT_EQ(std::vector<uint8_t>(plt->contents + 12, plt->contents + 16),
            std::vector<uint8_t>(4, 0x90));
  // The GOT offsets stay in the PLT bytes as the addends.
  EXPECT_EQ(word_at(plt, 2), gotplt_at + 4);
  EXPECT_EQ(word_at(plt, 16 + 2), gotplt_at + 12);
}

// The TLS tags take their values from the output's ".tls_data" and
// ".tls_vars"; other tags are left to the caller.
TEST(Vxworks, TlsTags) {
  object_ptr out(kel_openw(path("vx-tls.out").c_str(), "elf32-i386"));
  ASSERT_NE(out, nullptr);
  out->target = &i386_elf32_vxworks_vec;
  ASSERT_TRUE(kel_set_format(out.get(), kel_format_object));
  elf_dyn dyn{0x60000012, 0};
  EXPECT_FALSE(elf_vxworks_finish_dynamic_entry(out.get(), &dyn));
  kel_section *vars = kel_make_section_with_flags(out.get(), ".tls_vars", KEL_SEC_ALLOC);
  ASSERT_NE(vars, nullptr);
  vars->vma = 0x8000;
  vars->size = 0x18;
  EXPECT_FALSE(elf_vxworks_finish_dynamic_entry(out.get(), &(dyn = {0x60000010, 0})));
  kel_section *data = kel_make_section_with_flags(out.get(), ".tls_data", KEL_SEC_ALLOC);
  ASSERT_NE(data, nullptr);
  data->vma = 0x9000;
  data->size = 0x24;
  data->alignment_power = 3;
  const std::vector<std::pair<uint64_t, uint64_t>> want = {
      {0x60000010, 0x9000}, {0x60000011, 0x24}, {0x60000015, 8},
      {0x60000012, 0x8000}, {0x60000013, 0x18}};
  for (const auto &w : want) {
    dyn = {w.first, 0};
    EXPECT_TRUE(elf_vxworks_finish_dynamic_entry(out.get(), &dyn)) << std::hex << w.first;
    EXPECT_EQ(dyn.d_val, w.second) << std::hex << w.first;
  }
  dyn = {DT_PLTGOT, 5};
  EXPECT_FALSE(elf_vxworks_finish_dynamic_entry(out.get(), &dyn));
  EXPECT_EQ(dyn.d_val, 5u);
}

// The tags are added with value 0, ".tls_data"'s first; an output with
// ".tls_vars" only gets its two.
TEST(Vxworks, TlsTagsAdded) {
  for (const bool with_data : {true, false}) {
    finish_state s(&i386_elf32_vxworks_vec, KEL_LINK_OUTPUT_SHARED,
                   with_data ? "vx-tags" : "vx-vars");
    ASSERT_NE(s.htab, nullptr);
    kel_section *dynamic = kel_make_section_anyway_with_flags(
        s.dynobj.get(), ".dynamic",
        KEL_SEC_ALLOC | KEL_SEC_HAS_CONTENTS | KEL_SEC_LINKER_CREATED);
    ASSERT_NE(dynamic, nullptr);
    if (with_data)
      ASSERT_NE(kel_make_section_with_flags(s.out.get(), ".tls_data", KEL_SEC_ALLOC), nullptr);
    ASSERT_NE(kel_make_section_with_flags(s.out.get(), ".tls_vars", KEL_SEC_ALLOC), nullptr);
    ASSERT_TRUE(elf_vxworks_add_dynamic_entries(s.out.get(), &s.info));
    std::vector<uint64_t> tags;
    for (uint64_t off = 0; off + 8 <= dynamic->size; off += 8) {
      elf_dyn d{};
      kel_elf_get_backend_data(s.out.get())->size_info->swap_dyn_in(
          s.out.get(), dynamic->contents + off, &d);
      tags.push_back(d.d_tag);
      EXPECT_EQ(d.d_val, 0u);
    }
    if (with_data)
      EXPECT_EQ(tags, (std::vector<uint64_t>{0x60000010, 0x60000011, 0x60000015,
                                             0x60000012, 0x60000013}));
    else
      EXPECT_EQ(tags, (std::vector<uint64_t>{0x60000012, 0x60000013}));
  }
}

// The VxWorks vector writes objects: an empty one reads back as an i386
// ELF object.
TEST(Vxworks, VectorWrites) {
  kel *obj = kel_openw(path("vx-empty.o").c_str(), "elf32-i386");
  ASSERT_NE(obj, nullptr);
  obj->target = &i386_elf32_vxworks_vec;
  ASSERT_TRUE(kel_set_format(obj, kel_format_object));
  ASSERT_TRUE(obj->target->set_arch_mach(obj, kel_arch_i386, kel_mach_i386_i386));
  EXPECT_TRUE(kel_close(obj)) << kel_errmsg(kel_get_error());
  const std::string header = output_of("llvm-readelf -h vx-empty.o");
  EXPECT_NE(header.find("ELF32"), std::string::npos) << header;
  EXPECT_NE(header.find("Intel 80386"), std::string::npos) << header;
}


// Emitted relocations of a VxWorks executable against a definition the
// link made for another shared library's symbol (here a ".dynbss" copy)
// become relative to its output section, their addends moved by the
// symbol's place in it, and leave the entry array; others are kept.
TEST(Vxworks, EmittedRelocationsBecomeSectionRelative) {
  object_ptr out(kel_openw(path("vx-emit.out").c_str(), "elf32-i386"));
  ASSERT_NE(out, nullptr);
  out->target = &i386_elf32_vxworks_vec;
  ASSERT_TRUE(kel_set_format(out.get(), kel_format_object));
  out->flags |= KEL_FLAG_EXECUTABLE;
  kel_section *bss = kel_make_section_with_flags(out.get(), ".bss", KEL_SEC_ALLOC);
  kel_section *text = kel_make_section_with_flags(
      out.get(), ".text", KEL_SEC_ALLOC | KEL_SEC_HAS_CONTENTS | KEL_SEC_CODE);
  ASSERT_NE(bss, nullptr);
  ASSERT_NE(text, nullptr);
  kel_elf_section_data_of(bss)->this_idx = 5;
  // The input section and the copy in ".dynbss", 4 bytes into ".bss".
  kel_section input{};
  input.output_section = text;
  kel_section dynbss{};
  dynbss.output_section = bss;
  dynbss.output_offset = 4;
  elf_shdr out_rel{};
  uint8_t rows[16] = {};
  out_rel.sh_entsize = 8;
  out_rel.sh_size = sizeof rows;
  out_rel.contents = rows;
  kel_elf_section_data_of(text)->rel.header_ptr = &out_rel;

  kel_elf_link_hash_entry copied{}, regular{};
  copied.root.type = kel_link_hash_defined;
  copied.root.u.def.section = &dynbss;
  copied.root.u.def.value = 8;
  copied.defined_dynamic = 1;
  regular = copied;
  regular.defined_regular = 1;
  elf_rela relocs[2] = {};
  relocs[0].r_offset = 0x10;
  relocs[0].r_info = (uint64_t{3} << 8) | R_386_32;
  relocs[1].r_offset = 0x20;
  relocs[1].r_info = (uint64_t{4} << 8) | R_386_PC32;
  kel_elf_link_hash_entry *hashes[2] = {&copied, &regular};
  elf_shdr in_rel{};
  in_rel.sh_entsize = 8;
  in_rel.sh_size = 16;
  ASSERT_TRUE(elf_vxworks_emit_relocs(out.get(), &input, &in_rel, relocs, hashes));
  EXPECT_EQ(relocs[0].r_info, (uint64_t{5} << 8) | R_386_32);
  EXPECT_EQ(relocs[0].r_addend, 12);
  EXPECT_EQ(hashes[0], nullptr);
  EXPECT_EQ(relocs[1].r_info, (uint64_t{4} << 8) | R_386_PC32);
  EXPECT_EQ(hashes[1], &regular);
  const std::vector<elf_rela> written =
      rel_rows(out.get(), std::vector<uint8_t>(rows, rows + sizeof rows));
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].r_info, (uint64_t{5} << 8) | R_386_32);
  EXPECT_EQ(written[1].r_offset, 0x20u);
  kel_elf_section_data_of(text)->rel.header_ptr = nullptr;
}

// When written, ".rel.plt.unloaded" is linked to the symbol table and
// applies to ".plt".
TEST(Vxworks, UnloadedSectionLinks) {
  object_ptr out(kel_openw(path("vx-links.out").c_str(), "elf32-i386"));
  ASSERT_NE(out, nullptr);
  out->target = &i386_elf32_vxworks_vec;
  ASSERT_TRUE(kel_set_format(out.get(), kel_format_object));
  elf_vxworks_final_write_processing(out.get(), true);  // none: nothing
  kel_section *plt = kel_make_section_with_flags(out.get(), ".plt", KEL_SEC_ALLOC);
  kel_section *unloaded = kel_make_section_with_flags(
      out.get(), ".rel.plt.unloaded", KEL_SEC_READONLY | KEL_SEC_HAS_CONTENTS);
  ASSERT_NE(plt, nullptr);
  ASSERT_NE(unloaded, nullptr);
  kel_elf_section_data_of(plt)->this_idx = 9;
  kel_elf_tdata(out.get())->symtab_index = 21;
  elf_vxworks_final_write_processing(out.get(), true);
  EXPECT_EQ(kel_elf_section_data_of(unloaded)->this_hdr.sh_link, 21u);
  EXPECT_EQ(kel_elf_section_data_of(unloaded)->this_hdr.sh_info, 9u);
}

}  // namespace
}  // namespace i386_finish_test
