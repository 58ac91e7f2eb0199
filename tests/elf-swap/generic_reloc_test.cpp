// The generic special handler of ELF howto rows: in a relocatable link a
// relocation against an ordinary symbol only moves with its section.

#include <gtest/gtest.h>

#include "kel/elf-backend.h"

namespace {

TEST(ElfGenericReloc, RelocatableLinkMovesOrdinaryRelocations) {
  kel_reloc_howto in_place{};
  in_place.addend_in_place = 1;
  kel_reloc_howto in_record{};
  kel_section input{};
  input.output_offset = 0x40;
  kel output{};
  kel_symbol plain{};
  kel_symbol section_sym{};
  section_sym.flags = KEL_SYM_SECTION;

  struct Case {
    const kel_reloc_howto *howto;
    kel_symbol *symbol;
    kel_vma addend;
    kel *out;
    kel_reloc_status status;
    kel_vma address;
  };
  // The address moves only with an output file, a symbol that is not a section symbol and, if
  // addend_in_place is set, a zero addend: 0x10 plus output_offset 0x40 gives 0x50. Otherwise the
  // handler answers kel_reloc_continue and the address must stay 0x10.
  const Case cases[] = {
      {&in_record, &plain, 8, &output, kel_reloc_ok, 0x50},
      {&in_place, &plain, 0, &output, kel_reloc_ok, 0x50},
      {&in_place, &plain, 8, &output, kel_reloc_continue, 0x10},
      {&in_record, &section_sym, 0, &output, kel_reloc_continue, 0x10},
      {&in_record, &plain, 0, nullptr, kel_reloc_continue, 0x10},
  };
  for (const Case &c : cases) {
    // The handler changes the address in place, so each case needs its own entry.
    kel_reloc_entry r{nullptr, 0x10, c.addend, c.howto};
    EXPECT_EQ(kel_elf_generic_reloc(nullptr, &r, c.symbol, nullptr, &input,
                                    c.out, nullptr),
              c.status);
    EXPECT_EQ(r.address, c.address);
  }
  // The vtable handler also answers kel_reloc_ok here, but it must leave the address at 0x10.
  kel_reloc_entry r{nullptr, 0x10, 0, &in_record};
  EXPECT_EQ(_kel_elf_rel_vtable_reloc_fn(nullptr, &r, &plain, nullptr, &input,
                                         &output, nullptr),
            kel_reloc_ok);
  EXPECT_EQ(r.address, 0x10u);
}

}  // namespace
