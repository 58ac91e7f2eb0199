// Secondary relocation sections and synthetic PLT symbols, read through a
// copy of the x86-64 target whose back-end record has the hooks set.

#include "support.h"
#include "x86/elf-x86-backend.h"

using namespace elfsym;

namespace {

// The x86-64 target with a back-end record the test may change.
struct test_target {
  // This copy starts from the shared x86-64 record, so hooks a test sets here stay out of the
  // other tests. The constructor points the target at this very member. A copied test_target would
  // still refer to the bed of its source, and an instance must outlive the objects it opens. The
  // tests declare it before them, so it is destroyed last.
  kel_elf_backend_data bed = elf64_x86_64_bed;
  kel_target target = x86_64_elf64_vec;
  test_target() { target.backend_data = &bed; }

  object_ptr open(const std::string &path) {
    kel *obj = kel_openr(path.c_str(), nullptr);
    if (obj == nullptr) return nullptr;
    // The vector goes in before the format check, so recognition already runs with the changed
    // hooks. A test therefore has to set its hooks before it calls open.
    obj->target = &target;
    obj->format = kel_format_object;
    if (target.check_format[kel_format_object](obj) == nullptr) {
      // No object_ptr owns the handle yet, so the failing path has to close it by hand.
      kel_close(obj);
      return nullptr;
    }
    return object_ptr(obj);
  }
};

// The shared prefix stops after the flags of .text, so this text goes on inside that section
// entry. Both relocation sections name .text in Info: the first serves as its ordinary table, the
// second as the extra one. The last entry names no symbol on purpose.
const std::string secondary_yaml = x86_64_rel_text_yaml + R"(    Size: 16
  - Name: .rela.text
    Type: SHT_RELA
    Link: .symtab
    Info: .text
    Relocations:
      - Offset: 0
        Symbol: foo
        Type: R_X86_64_64
  - Name: .rela.second
    Type: SHT_RELA
    Link: .symtab
    Info: .text
    Relocations:
      - Offset: 8
        Symbol: bar
        Type: R_X86_64_PC32
        Addend: -4
      - Offset: 12
        Type: R_X86_64_NONE
Symbols:
  - Name: foo
    Binding: STB_GLOBAL
  - Name: bar
    Binding: STB_GLOBAL
)";

TEST(ElfSecondaryRelocs, ReadIntoTheirOwnSection) {
  write_file("secondary.yaml", secondary_yaml);
  const std::string obj_path =
      build("secondary.o", "yaml2obj secondary.yaml -o secondary.o");
  ASSERT_FALSE(obj_path.empty());
  test_target t;
  t.bed.init_secondary_reloc_section = _kel_elf_init_secondary_reloc_section;
  t.bed.slurp_secondary_reloc_section = _kel_elf_slurp_secondary_reloc_section;
  object_ptr obj = t.open(obj_path);
  ASSERT_NE(obj, nullptr);
  symbol_table syms = read_symbols(obj.get(), false);
  ASSERT_EQ(syms.count, 2);

  kel_section *text = kel_get_section_by_name(obj.get(), ".text");
  kel_section *second = kel_get_section_by_name(obj.get(), ".rela.second");
  ASSERT_NE(text, nullptr);
  ASSERT_NE(second, nullptr);
  // The YAML says SHT_RELA for this section, so the secondary type can only come from the init
  // hook's path.
  EXPECT_EQ(kel_elf_section_data_of(second)->this_hdr.sh_type,
            KEL_SHT_SECONDARY_RELOC);

  std::vector<kel_reloc_entry *> relocs(text->reloc_count + 1);
  // The result is 1, not 3: the two entries of .rela.second must not be mixed into the ordinary
  // relocations of .text.
  ASSERT_EQ(obj->target->canonicalize_reloc(obj.get(), text, relocs.data(),
                                             syms.data()),
            1);
  EXPECT_STREQ((*relocs[0]->symbol_slot)->name, "foo");

  // The extra entries hang off their own section as a plain array, not as the list of pointers
  // that canonicalize_reloc fills.
  auto *extra = static_cast<kel_reloc_entry *>(
      kel_elf_section_data_of(second)->section_info);
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(extra[0].address, 8u);
  EXPECT_STREQ((*extra[0].symbol_slot)->name, "bar");
  EXPECT_STREQ(extra[0].howto->name, "R_X86_64_PC32");
  // The cast makes the comparison signed, so that the -4 of the YAML is met.
  EXPECT_EQ(static_cast<int64_t>(extra[0].addend), -4);
  // Only a symbol used by a secondary relocation is marked to be kept: bar has the flag, while
  // foo, used by the ordinary table alone, does not.
  EXPECT_NE((*extra[0].symbol_slot)->flags & KEL_SYM_KEEP, 0u);
  // An entry without a symbol shares the slot of the absolute section's symbol, so callers can
  // dereference symbol_slot here too.
  EXPECT_EQ(extra[1].symbol_slot, kel_abs_section_ptr->symbol_slot);
  EXPECT_EQ((*relocs[0]->symbol_slot)->flags & KEL_SYM_KEEP, 0u);
}

TEST(ElfSecondaryRelocs, IgnoredWithoutTheHook) {
  write_file("secondary.yaml", secondary_yaml);
  const std::string obj_path =
      build("secondary.o", "yaml2obj secondary.yaml -o secondary.o");
  ASSERT_FALSE(obj_path.empty());
  test_target t;
  t.bed.init_secondary_reloc_section = nullptr;
  object_ptr obj = t.open(obj_path);
  ASSERT_NE(obj, nullptr);
  symbol_table syms = read_symbols(obj.get(), false);
  kel_section *text = kel_get_section_by_name(obj.get(), ".text");
  ASSERT_NE(text, nullptr);
  std::vector<kel_reloc_entry *> relocs(text->reloc_count + 1);
  EXPECT_EQ(obj->target->canonicalize_reloc(obj.get(), text, relocs.data(),
                                             syms.data()),
            1);
  // With the hook null the section is not created at all, while the ordinary relocation above is
  // still read.
  EXPECT_EQ(kel_get_section_by_name(obj.get(), ".rela.second"), nullptr);
}

// The generic synthetic symbols: one per PLT relocation for which the back
// end knows an entry, named after the target with "@plt".
kel_vma every_other_entry(kel_vma i, const kel_section *plt,
                          const kel_reloc_entry *) {
  // All ones means "no entry known". Relocation 0 gives vma + 16 and relocation 2 gives vma + 48;
  // the added one steps over the 16 bytes at the start of the PLT.
  return i == 1 ? ~kel_vma{0} : plt->vma + 16 * (i + 1);
}

TEST(ElfSynthetic, PltSymbols) {
  write_file("plt.c",
             "extern int puts(const char *);\nextern int f1(int), f2(int);\n"
             "int g(void) { return puts(\"x\") + f1(1) + f2(2); }\n");
  const std::string so = build(
      "plt.so", "clang -fPIC -O1 -c plt.c -o plt.o && ld.lld -shared plt.o "
                "--unresolved-symbols=ignore-all -o plt.so");
  ASSERT_FALSE(so.empty());
  test_target t;
  t.bed.plt_sym_val = every_other_entry;
  // The x86-64 vectors read their own PLT; this is the generic reader.
  t.target.get_synthetic_symtab = _kel_elf_get_synthetic_symtab;
  object_ptr obj = t.open(so);
  ASSERT_NE(obj, nullptr);
  symbol_table dyn = read_symbols(obj.get(), true);
  ASSERT_GT(dyn.count, 0);

  // The names llvm-readelf gives the PLT relocations, in order.
  std::vector<std::string> targets;
  bool in_plt = false;
  for (const std::string &line : lines(run("llvm-readelf -r -W " + so))) {
    if (line.rfind("Relocation section '", 0) == 0) {
      in_plt = line.find(".rela.plt") != std::string::npos;
      continue;
    }
    std::vector<std::string> w = words(line);
    // Word 4 is the symbol name, after offset, info, type and symbol value. The column heading is
    // long enough to pass the size test, so it is excluded by its first word.
    if (in_plt && w.size() >= 5 && w[0] != "Offset") targets.push_back(w[4]);
  }
  ASSERT_EQ(targets.size(), 3u);

  kel_symbol *synth = nullptr;
  const long n = obj->target->get_synthetic_symtab(
      obj.get(), 0, nullptr, dyn.count, dyn.data(), &synth);
  ASSERT_EQ(n, 2);
  ASSERT_NE(synth, nullptr);
  kel_section *plt = kel_get_section_by_name(obj.get(), ".plt");
  ASSERT_NE(plt, nullptr);
  // Maps each synthetic symbol to its relocation. Relocation 1 has no entry and leaves no hole in
  // the result, so symbol 1 belongs to relocation 2, at section offset 48.
  const size_t entry_of[2] = {0, 2};
  for (long i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::string(synth[i].name), targets[entry_of[i]] + "@plt");
    EXPECT_EQ(synth[i].section, plt);
    EXPECT_EQ(synth[i].value, 16 * (entry_of[i] + 1));
    EXPECT_NE(synth[i].flags & KEL_SYM_SYNTHETIC, 0u);
    EXPECT_NE(synth[i].flags & KEL_SYM_GLOBAL, 0u);
  }
  // One free releases the whole result, so the names have to be read before it.
  free(synth);

  // A relocatable object gets none.
  kel_symbol *none = reinterpret_cast<kel_symbol *>(1);
  // The build command above leaves plt.o in the scratch folder as its intermediate step.
  object_ptr handle = t.open(scratch() + "/plt.o");
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->target->get_synthetic_symtab(handle.get(), 0, nullptr, 1,
                                              dyn.data(), &none),
            0);
  // The pointer started as a non-null dummy, so this shows that the reader clears it even when it
  // returns 0.
  EXPECT_EQ(none, nullptr);
}

}  // namespace
