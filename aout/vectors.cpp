// The i386 Linux a.out target: little-endian headers, 4096-byte pages and
// segments, a 1024-byte disk block before a ZMAGIC text without its
// header, a 32-byte header, standard relocations, machine type 100 and
// BSD archives.
#include "aout/aoutx.h"

namespace {

// The assertion below pins the combined value, so a change to the shared object flags stops the
// build here instead of silently altering what this target accepts.
constexpr uint32_t aout_file_flags = kel_object_file_flags | KEL_FLAG_DYNAMIC;
static_assert(aout_file_flags == 0x1ffu);
constexpr uint32_t aout_section_flags = KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_RELOC |
                                        KEL_SEC_CODE | KEL_SEC_DATA |
                                        KEL_SEC_HAS_CONTENTS;
static_assert(aout_section_flags == 0x137u);

// These traits parameterize both the set_sizes hook and the vector itself, so the two cannot
// disagree on page, segment or header sizes. The page and segment sizes must stay powers of two,
// because the layout code rounds with masks.
struct i386_linux_params {
  static constexpr bool big_header = false;
  static constexpr uint64_t page_size = 4096;
  static constexpr uint64_t segment_size = 4096;
  static constexpr uint64_t zmagic_disk_block_size = 1024;
  static constexpr uint32_t exec_header_size = 32;
  static constexpr unsigned machine_type = AOUT_M_386;
};

// With zmagic_contiguous set, a demand-paged layout stretches the text until it meets the data.
// With text_includes_header clear, the text starts at the 1024-byte disk block unless the object's
// subformat is QMAGIC.
constexpr aout_backend_data i386_linux_backend = {
    .zmagic_contiguous = 1,
    .text_includes_header = 0,
    .entry_is_text_address = 0,
    .exec_header_flags = 0,
    .default_text_vma = 0,
    .set_sizes = kel_aout::aout_ops<i386_linux_params>::set_sizes,
    .exec_header_not_counted = 0,
    .add_dynamic_symbols = nullptr,
    .add_one_symbol = kel_aout::linux_add_one_symbol,
    .link_dynamic_object = nullptr,
    .write_dynamic_symbol = nullptr,
    .check_dynamic_reloc = nullptr,
    .finish_dynamic_link = kel_aout::linux_finish_dynamic_link,
};

// Takes the vector by value and returns the altered copy. It has to stay constexpr, since its
// result initializes a constinit object.
constexpr kel_target with_linux_link_table(kel_target t) {
  t.link_hash_table_create = kel_aout::linux_link_hash_table_create;
  return t;
}

}  // namespace

extern "C" {

KEL_API constinit const kel_target i386_aout_linux_vec = with_linux_link_table(
    kel_aout::aout_make_vector<i386_linux_params>(
        {.name = "a.out-i386-linux",
         .flavour = kel_flavour_aout,
         .data_byte_order = kel_endian_little,
         .header_byte_order = kel_endian_little,
         .supported_file_flags = aout_file_flags,
         .supported_section_flags = aout_section_flags,
         .leading_char = '_',
         .archive_pad_char = ' ',
         .archive_name_max = 15,
         .recognition_priority = 0},
        &i386_linux_backend));

}  // extern "C"
