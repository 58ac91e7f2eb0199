// The plugin target vector, through which a loadable plugin claims files.
// Until the plugin target is in place it carries its constants and the
// generic defaults, and recognises nothing.
#include "core/archive/archive.h"
#include "core/target-defaults.h"

namespace {

constexpr uint32_t plugin_file_flags = kel_object_file_flags | KEL_FLAG_DYNAMIC;
static_assert(plugin_file_flags == 0x1ffu);
constexpr uint32_t plugin_section_flags =
    KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_RELOC | KEL_SEC_CODE | KEL_SEC_DATA |
    kel_sec_spare_0x40 | KEL_SEC_HAS_CONTENTS;
static_assert(plugin_section_flags == 0x177u);

constexpr kel_target plugin() {
  return kel_with_coff_archive_slots(kel_target_from_defaults(
      {.name = "plugin",
       .flavour = kel_flavour_unknown,
       .data_byte_order = kel_endian_little,
       .header_byte_order = kel_endian_little,
       .supported_file_flags = plugin_file_flags,
       .supported_section_flags = plugin_section_flags,
       .leading_char = 0,
       .archive_pad_char = '/',
       .archive_name_max = 15,
       .recognition_priority = 255}));
}

}  // namespace

extern "C" {

KEL_API constinit const kel_target plugin_vec = plugin();

}  // extern "C"
