// The PE image target vectors for i386 and x86-64.  Until the COFF and PE
// formats are in place they carry their constants and the generic
// defaults, and recognise nothing.
#include "core/archive.h"
#include "core/target-defaults.h"

namespace {

constexpr kel_target pei(const char *name, uint8_t leading_char) {
  return kel_with_coff_archive_slots(kel_target_from_defaults(
      {name, kel_flavour_coff, kel_endian_little, kel_endian_little, 0xc1bfu,
       0xea13fu, leading_char, '/', 15, 0}));
}

}  // namespace

extern "C" {

KEL_API constinit const kel_target i386_pei_vec = pei("pei-i386", '_');
KEL_API constinit const kel_target x86_64_pei_vec = pei("pei-x86-64", 0);

}  // extern "C"
