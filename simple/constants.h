// The constants of the simple-format target vectors: no byte order, no
// leading symbol character, blank-padded archive names of up to 16
// characters, and the flags each format can carry.
#ifndef KEL_SIMPLE_CONSTANTS_H
#define KEL_SIMPLE_CONSTANTS_H

#include "core/target-defaults.h"

namespace kel_simple {

// The text formats that hold sections with their addresses (S-records,
// Tektronix hex, Verilog dumps).
inline constexpr uint32_t text_file_flags = kel_object_file_flags;
static_assert(text_file_flags == 0x1bfu);
inline constexpr uint32_t text_section_flags =
    KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_RELOC | KEL_SEC_CODE | KEL_SEC_DATA |
    kel_sec_spare_0x40 | KEL_SEC_HAS_CONTENTS;
static_assert(text_section_flags == 0x177u);

// Intel hex: loadable contents only.
inline constexpr uint32_t ihex_file_flags = 0;
inline constexpr uint32_t ihex_section_flags =
    KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS;
static_assert(ihex_section_flags == 0x103u);

// Raw binary: an executable image of loadable, read-only-capable sections.
inline constexpr uint32_t binary_file_flags = KEL_FLAG_EXECUTABLE;
inline constexpr uint32_t binary_section_flags =
    KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_READONLY | KEL_SEC_CODE |
    KEL_SEC_DATA | kel_sec_spare_0x40 | KEL_SEC_HAS_CONTENTS;
static_assert(binary_section_flags == 0x17bu);

constexpr kel_target_constants constants(const char *name, kel_flavour flavour,
                                         uint32_t file_flags,
                                         uint32_t section_flags,
                                         uint8_t priority = 0) {
  return {.name = name,
          .flavour = flavour,
          .data_byte_order = kel_endian_unknown,
          .header_byte_order = kel_endian_unknown,
          .supported_file_flags = file_flags,
          .supported_section_flags = section_flags,
          .leading_char = 0,
          .archive_pad_char = ' ',
          .archive_name_max = 16,
          .recognition_priority = priority};
}

}  // namespace kel_simple

#endif  // KEL_SIMPLE_CONSTANTS_H
