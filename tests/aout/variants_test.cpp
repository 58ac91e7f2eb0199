// The a.out code over what the variants differ in, reached through a
// test-only vector with big-endian headers (not exported, not listed), and
// the extended 12-byte relocation records through an object that uses
// them.
#include "aout/aoutx.h"
#include "support.h"

using namespace aout_test;

namespace {

// Compile-time settings for the a.out templates. The headers are big-endian, but the machine stays
// AOUT_M_386, the value the test puts into its header.
struct big_params {
  static constexpr bool big_header = true;
  static constexpr uint64_t page_size = 4096;
  static constexpr uint64_t segment_size = 4096;
  static constexpr uint64_t zmagic_disk_block_size = 1024;
  static constexpr uint32_t exec_header_size = 32;
  static constexpr unsigned machine_type = AOUT_M_386;
};

// set_sizes must come from the same parameters as the vector below, or the sizes would follow
// another variant's rules.
constexpr aout_backend_data big_backend = {
    .zmagic_contiguous = 1,
    .set_sizes = kel_aout::aout_ops<big_params>::set_sizes,
};

// constinit has the vector built at compile time, so it does not depend on the order in which
// other globals are set up.
constinit const kel_target big_vec = kel_aout::aout_make_vector<big_params>(
    {.name = "a.out-test-big",
     .flavour = kel_flavour_aout,
     .data_byte_order = kel_endian_big,
     .header_byte_order = kel_endian_big,
     .supported_file_flags = 0x1ff,
     .supported_section_flags = 0x137,
     .leading_char = '_',
     .archive_pad_char = ' ',
     .archive_name_max = 15,
     .recognition_priority = 0},
    &big_backend);

// The counterpart of put32 with the highest byte first.
void put32b(bytes &b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Opens B as an object of TARGET.
kel_test::object_ptr open_as(const bytes &b, const std::string &name, const kel_target *target) {
  if (!write_file(name, b)) return nullptr;
  kel_test::object_ptr obj(kel_openr(path(name).c_str(), "a.out-i386-linux"));
  if (obj == nullptr) return nullptr;
  // The vector is not listed and cannot be opened by name, so the object is opened as the Linux
  // target and switched over. This must come before the recogniser runs, which would else read the
  // headers in the wrong byte order.
  obj->target = target;
  if (target->check_format[kel_format_object](obj.get()) == nullptr) return nullptr;
  // The recogniser was called directly and not through kel_check_format, so the format is recorded
  // here.
  obj->format = kel_format_object;
  return obj;
}

TEST(AoutVariants, BigEndianHeadersAndRelocationBits) {
  bytes b;
  // The fields have the same places within the word as in a little-endian file. Only the order of
  // the bytes in the file changes.
  put32b(b, AOUT_OMAGIC | (AOUT_M_386 << 16));
  put32b(b, 16);  // text
  put32b(b, 8);   // data
  put32b(b, 0);
  put32b(b, 12);  // one symbol
  put32b(b, 0);
  put32b(b, 16);  // two text relocations
  put32b(b, 0);
  // The contents of .text, 16 bytes, and .data, 8 bytes, all zero.
  b.resize(b.size() + 16 + 8, 0);
  // Extern DISP32 against symbol 0: index 0, bits pc-relative 0x80,
  // length 2 << 5, extern 0x10.
  put32b(b, 4);
  // The bits run from the other end of the byte here: 0xd0 says what 0x0d says in a little-endian
  // record.
  b.insert(b.end(), {0, 0, 0, 0x80 | 0x40 | 0x10});
  // Not extern, the data section (6), length 2: "32".
  put32b(b, 8);
  // The index has its high byte first, so 6 stands in the last of the three bytes.
  b.insert(b.end(), {0, 0, 6, 0x40});
  put32b(b, 4);  // name "s"
  b.insert(b.end(), {AOUT_N_UNDF | AOUT_N_EXT, 0, 0, 0});
  put32b(b, 0);
  // The string table's size, 4 for this word and 2 for "s" and its NUL.
  put32b(b, 6);
  b.insert(b.end(), {'s', 0});

  auto obj = open_as(b, "big.aout", &big_vec);
  ASSERT_NE(obj, nullptr) << kel_errmsg(kel_get_error());
  kel_section *text = kel_get_section_by_name(obj.get(), ".text");
  kel_section *data = kel_get_section_by_name(obj.get(), ".data");
  ASSERT_TRUE(text && data);
  EXPECT_EQ(text->size, 16u);
  EXPECT_EQ(data->vma, 16u);
  auto syms = symbols_of(obj.get());
  ASSERT_EQ(syms.size(), 2u);
  EXPECT_STREQ(syms[0]->name, "s");
  std::vector<kel_reloc_entry *> rel(3);
  ASSERT_EQ(kel_canonicalize_reloc(obj.get(), text, rel.data(), syms.data()), 2);
  EXPECT_STREQ(rel[0]->howto->name, "DISP32");
  EXPECT_EQ(*rel[0]->symbol_slot, syms[0]);
  EXPECT_STREQ(rel[1]->howto->name, "32");
  EXPECT_EQ(*rel[1]->symbol_slot, data->symbol);
  // Minus the vma of .data, which follows the 16 bytes of text.
  EXPECT_EQ(static_cast<int64_t>(rel[1]->addend), -16);

  // The same record written back in both layouts.
  for (bool big : {true, false}) {
    aout_external_std_reloc ext{};
    ASSERT_TRUE(kel_aout::swap_std_reloc_out(obj.get(), rel[1], &ext, big));
    // Length 2 is 2 << 5 = 0x40 in the big layout and 2 << 1 = 0x04 in the little one.
    EXPECT_EQ(ext.r_bits[0], big ? 0x40 : 0x04);
    // The low byte of the index is last in the big layout and first in the little one.
    EXPECT_EQ(ext.r_index[big ? 2 : 0], 6);
  }
}

TEST(AoutVariants, ExtendedRecords) {
  aout_file f;
  f.text.assign(16, 0);
  f.data.assign(8, 0);
  f.strings = std::string("s\0", 2);
  f.symbols = {{4, AOUT_N_UNDF | AOUT_N_EXT, 0, 0, 0}};
  // Type 5 "DISP32", extern, addend -4; type 2 "32" against the data
  // section with addend 0x20; type 14 "BASE10" always names a symbol.
  auto ext = [](bytes &b, uint32_t address, uint32_t index, uint8_t type_byte, int32_t addend) {
    // Twelve bytes: the address, a 3-byte index, the type byte and a signed addend. The type takes
    // the upper five bits and extern is bit 0, so extern type 5 is 0x29. Only the low byte of the
    // index is written, so it must stay below 256.
    put32(b, address);
    b.insert(b.end(), {static_cast<uint8_t>(index), 0, 0, type_byte});
    put32(b, static_cast<uint32_t>(addend));
  };
  ext(f.text_relocs, 1, 0, (5 << 3) | 1, -4);
  ext(f.text_relocs, 5, 6, 2 << 3, 0x20);
  // The extern bit is clear here, so the symbol found below can come only from the type.
  ext(f.text_relocs, 9, 0, 14 << 3, 0);
  ext(f.text_relocs, 12, 0, 30 << 3, 0);  // no such type
  auto obj = open_aout(f.build(), "ext.aout");
  ASSERT_NE(obj, nullptr);
  // The file was recognised with 8-byte records, by which its 48 bytes of relocations would count
  // as 6. Both the record size and the count of 4 must be set before the relocations are read.
  kel_aout::adata(obj.get())->reloc_entry_size = 12;
  kel_section *text = kel_get_section_by_name(obj.get(), ".text");
  kel_section *data = kel_get_section_by_name(obj.get(), ".data");
  text->reloc_count = 4;
  auto syms = symbols_of(obj.get());
  std::vector<kel_reloc_entry *> rel(5);
  ASSERT_EQ(kel_canonicalize_reloc(obj.get(), text, rel.data(), syms.data()), 4);
  EXPECT_STREQ(rel[0]->howto->name, "DISP32");
  EXPECT_EQ(*rel[0]->symbol_slot, syms[0]);
  EXPECT_EQ(static_cast<int64_t>(rel[0]->addend), -4);
  EXPECT_STREQ(rel[1]->howto->name, "32");
  EXPECT_EQ(*rel[1]->symbol_slot, data->symbol);
  // The record's own addend is kept and the section's vma taken off: 32 - 16 = 16.
  EXPECT_EQ(static_cast<int64_t>(rel[1]->addend), 0x20 - 16);
  EXPECT_STREQ(rel[2]->howto->name, "BASE10");
  EXPECT_EQ(*rel[2]->symbol_slot, syms[0]);
  // An unknown type gives a null howto, and the entry is still counted among the 4.
  EXPECT_EQ(rel[3]->howto, nullptr);
  EXPECT_STREQ(obj->target->reloc_name_lookup(obj.get(), "wdisp30")->name, "WDISP30");
}

TEST(AoutVariants, MachineTypes) {
  // A result of 0 can belong to a known machine or an unknown one, so the flag has to tell them
  // apart. The call with 9 and 0 comes after one that set the flag and shows that it is cleared
  // again.
  bool unknown = false;
  EXPECT_EQ(kel_aout::machine_type(2, 1, &unknown), 0u);
  EXPECT_FALSE(unknown);
  EXPECT_EQ(kel_aout::machine_type(9, 8, &unknown), 0u);
  EXPECT_TRUE(unknown);
  EXPECT_EQ(kel_aout::machine_type(9, 0, &unknown), 100u);
  EXPECT_FALSE(unknown);
  EXPECT_EQ(kel_aout::machine_type(6, 2, &unknown), 131u);
  EXPECT_EQ(kel_aout::machine_type(8, 4000, &unknown), 152u);
}

}  // namespace
