// Internal helpers shared by the COFF and PE sources: the back-end record
// of an object, header field access through the target's byte-order
// operations, and the variant traits the templates are built over.
#ifndef KEL_COFF_COFF_INTERNAL_H
#define KEL_COFF_COFF_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kel.h"
#include "kel/coff.h"

static_assert(std::is_standard_layout_v<kel_coff_object_data>);
static_assert(std::is_trivially_destructible_v<kel_coff_object_data>);
static_assert(std::is_standard_layout_v<kel_pe_object_data>);
static_assert(std::is_trivially_destructible_v<kel_pe_object_data>);
static_assert(offsetof(kel_pe_object_data, coff) == 0);
static_assert(std::is_trivially_destructible_v<kel_coff_section_data>);
static_assert(std::is_trivially_destructible_v<kel_pei_section_data>);

namespace kel_coff {

inline const kel_coff_backend_data *backend(const kel *obj) {
  return static_cast<const kel_coff_backend_data *>(obj->target->backend_data);
}

// The writable record behind a target (only long_section_names changes).
inline kel_coff_backend_data *backend_mutable(const kel *obj) {
  return const_cast<kel_coff_backend_data *>(backend(obj));
}

inline uint16_t h16(const kel *obj, const uint8_t *p) {
  return static_cast<uint16_t>(obj->target->header_get_16(p));
}
inline uint32_t h32(const kel *obj, const uint8_t *p) {
  return static_cast<uint32_t>(obj->target->header_get_32(p));
}
inline uint64_t h64(const kel *obj, const uint8_t *p) {
  return obj->target->header_get_64(p);
}

inline kel_pe_object_data *pe_data(const kel *obj) {
  return static_cast<kel_pe_object_data *>(obj->format_data);
}

// One row of a section alignment table: a name compared exactly or on
// its first COMPARE characters, the range of default alignments the row
// applies to (-1 = no bound) and the alignment power it gives.
struct alignment_row {
  const char *name;
  int compare;  // < 0: the whole name
  int min_default;
  int max_default;
  uint32_t power;
};

// What differs between the PE32 (i386) and PE32+ (x86-64) builds.
struct pe32 {
  static constexpr bool is64 = false;
  static constexpr uint32_t aoutsz = PE32_AOUTSZ;
  static constexpr unsigned long machine = 0;
  static constexpr bool accepts(unsigned magic) {
    return magic == IMAGE_FILE_MACHINE_I386 || magic == COFF_I386_MAGIC_154 ||
           magic == COFF_I386_MAGIC_175 || magic == COFF_I386_MAGIC_10D;
  }
  // Address arithmetic of the variant.
  static constexpr uint64_t addr(uint64_t v) { return v & 0xffffffffu; }
  // COMDAT symbol names carry the leading underscore.
  static constexpr int comdat_name_skip = 1;
};

struct pe32plus {
  static constexpr bool is64 = true;
  static constexpr uint32_t aoutsz = PE32PLUS_AOUTSZ;
  static constexpr unsigned long machine = kel_mach_x86_64;
  static constexpr bool accepts(unsigned magic) {
    return magic == IMAGE_FILE_MACHINE_AMD64;
  }
  static constexpr uint64_t addr(uint64_t v) { return v; }
  static constexpr int comdat_name_skip = 0;
};

}  // namespace kel_coff

#endif  // KEL_COFF_COFF_INTERNAL_H
