// The i386 Linux a.out target vector.  Until the a.out format is in place
// it carries its constants and the generic defaults, and recognises
// nothing.
#include "core/archive/archive.h"
#include "core/target-defaults.h"

namespace {

constexpr uint32_t aout_file_flags = kel_object_file_flags | KEL_FLAG_DYNAMIC;
static_assert(aout_file_flags == 0x1ffu);
constexpr uint32_t aout_section_flags = KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_RELOC |
                                        KEL_SEC_CODE | KEL_SEC_DATA |
                                        KEL_SEC_HAS_CONTENTS;
static_assert(aout_section_flags == 0x137u);

constexpr kel_target aout_linux() {
  kel_target t = kel_with_bsd_archive_slots(kel_target_from_defaults(
      {.name = "a.out-i386-linux",
       .flavour = kel_flavour_aout,
       .data_byte_order = kel_endian_little,
       .header_byte_order = kel_endian_little,
       .supported_file_flags = aout_file_flags,
       .supported_section_flags = aout_section_flags,
       .leading_char = '_',
       .archive_pad_char = ' ',
       .archive_name_max = 15,
       .recognition_priority = 0}));
  // a.out has no debugging symbols to make.
  t.make_debug_symbol = nullptr;
  // The a.out linker is not built yet.
  kel_no_link_slots(t);
  return t;
}

}  // namespace

extern "C" {

KEL_API constinit const kel_target i386_aout_linux_vec = aout_linux();

}  // extern "C"
