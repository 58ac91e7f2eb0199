// The link slots of every target: the generic linker for the simple
// formats, the plugin and generic ELF; the ELF linker for x86-64 and x32;
// the a.out linker for a.out;
// refusals for the formats whose own linkers are not built yet.
#include "fixtures.h"
#include "aout/aoutx.h"
#include "x86/elf-i386-link.h"
#include "x86/elf-x86-64-link.h"

using namespace link_test;

namespace {

// The kind selects which slots are compared. With elf_symbols_only the target reads symbols
// through the ELF linker but must still refuse to link, and with none only the refusal is checked.
enum class linker { generic, generic_elf, elf_linker, elf_symbols_only, aout_linker, none };

struct slot_case {
  const kel_target *target;
  linker kind;
};

class LinkSlots : public ::testing::TestWithParam<slot_case> {};

// The switch checks what sets each kind apart. Kinds with a linker of their own return from inside
// it; the others go on to the shared part below, which expects either the full generic set or a
// refusal.
TEST_P(LinkSlots, AreFilled) {
  const kel_target *t = GetParam().target;
  switch (GetParam().kind) {
    case linker::generic:
      EXPECT_EQ(t->link_add_symbols, _kel_generic_link_add_symbols);
      break;
    case linker::generic_elf:
      // The row does not say whether the target is 32-bit or 64-bit, so either variant is
      // accepted.
      EXPECT_TRUE(t->link_add_symbols == elf64_generic_link_add_symbols ||
                  t->link_add_symbols == elf32_generic_link_add_symbols);
      EXPECT_EQ(t->link_check_relocs, _kel_elf_link_check_relocs);
      break;
    case linker::elf_linker:
      // One kind covers the x86-64 and i386 back ends, which differ here only in the hash table
      // they create; the slots after it are common to both.
      EXPECT_TRUE(t->link_hash_table_create == elf_x86_64_link_hash_table_create ||
                  t->link_hash_table_create == elf_i386_link_hash_table_create);
      EXPECT_EQ(t->link_add_symbols, kel_elf_link_add_symbols);
      EXPECT_EQ(t->final_link, kel_elf_final_link);
      EXPECT_EQ(t->gc_sections, kel_elf_gc_sections);
      EXPECT_EQ(t->section_already_linked, _kel_elf_section_already_linked);
      // Going on would reach the refusal checks, which a target with a working linker must not
      // meet.
      return;
    case linker::elf_symbols_only:
      EXPECT_EQ(t->link_add_symbols, kel_elf_link_add_symbols);
      break;
    case linker::aout_linker:
      // The a.out linker, with the Linux fixup table's link hash table;
      // commons are placed by the generic operation.
      EXPECT_EQ(t->link_hash_table_create, kel_aout::linux_link_hash_table_create);
      EXPECT_EQ(t->link_add_symbols, kel_aout::link_add_symbols);
      // This only rules out the generic final link; the slot is not compared with a particular
      // function.
      EXPECT_NE(t->final_link, _kel_generic_final_link);
      EXPECT_EQ(t->define_common_symbol, kel_generic_define_common_symbol);
      return;
    case linker::none:
      break;
  }
  // Of the kinds that get this far, those that are not generic must refuse both creating a hash
  // table and the final link.
  const bool generic = GetParam().kind == linker::generic ||
                       GetParam().kind == linker::generic_elf;
  if (generic) {
    EXPECT_EQ(t->link_hash_table_create, _kel_generic_link_hash_table_create);
    EXPECT_EQ(t->final_link, _kel_generic_final_link);
    EXPECT_EQ(t->relax_section, kel_generic_relax_section);
    EXPECT_EQ(t->get_relocated_section_contents,
              kel_generic_get_relocated_section_contents);
    EXPECT_EQ(t->define_common_symbol, kel_generic_define_common_symbol);
    EXPECT_EQ(t->link_just_syms, _kel_generic_link_just_syms);
  } else {
    // Only the target is set, so the refusal has to come before anything else in the output is
    // needed.
    kel dummy{};
    dummy.target = t;
    // Clearing the error first keeps one left over from earlier code from satisfying the check.
    kel_set_error(kel_error_none);
    EXPECT_EQ(t->link_hash_table_create(&dummy), nullptr);
    EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
    // The call above has just set the same error, so without this reset the final link could
    // return false without setting any and still pass.
    kel_set_error(kel_error_none);
    EXPECT_FALSE(t->final_link(&dummy, nullptr));
    EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  }
}

// The i386 row picks its kind from the target's own hash table slot: if that holds the i386
// function the full set is checked, otherwise only symbol reading and the refusals.
INSTANTIATE_TEST_SUITE_P(
    Targets, LinkSlots,
    ::testing::Values(slot_case{&binary_vec, linker::generic},
                      slot_case{&ihex_vec, linker::generic},
                      slot_case{&srec_vec, linker::generic},
                      slot_case{&symbolsrec_vec, linker::generic},
                      slot_case{&tekhex_vec, linker::generic},
                      slot_case{&plugin_vec, linker::generic},
                      slot_case{&elf64_le_vec, linker::generic_elf},
                      slot_case{&elf32_be_vec, linker::generic_elf},
                      slot_case{&x86_64_elf64_vec, linker::elf_linker},
                      // The ELF linker serves i386 once its back end is whole.
                      slot_case{&i386_elf32_vec,
                                i386_elf32_vec.link_hash_table_create ==
                                        elf_i386_link_hash_table_create
                                    ? linker::elf_linker
                                    : linker::elf_symbols_only},
                      slot_case{&x86_64_elf32_vec, linker::elf_linker},
                      slot_case{&verilog_vec, linker::none},
                      slot_case{&x86_64_pei_vec, linker::none},
                      slot_case{&i386_aout_linux_vec, linker::aout_linker}),
    [](const auto &i) {
      // Test names allow only letters, digits and underscores, so a target name such as
      // elf64-x86-64 becomes elf64_x86_64. Two targets whose names differ only in punctuation
      // would clash.
      std::string n = i.param.target->name;
      for (char &c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

}  // namespace
