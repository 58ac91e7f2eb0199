// The generic ELF target vectors for any machine, in both classes and byte
// orders; each pair of the same class points to its opposite-order twin.
// Until the ELF object format is in place they carry their constants and
// the generic defaults, and recognise nothing.
#include "core/target-defaults.h"

namespace {

constexpr kel_target generic_elf(const char *name, kel_endian order,
                                 const kel_target *twin) {
  kel_target t = kel_target_from_defaults(
      {name, kel_flavour_elf, order, order, 0xec1ffu, 0x3c1a13fu, 0, '/', 15,
       2});
  t.update_armap_timestamp = kel_true;
  t.endian_twin = twin;
  return t;
}

}  // namespace

extern "C" {

KEL_API constinit const kel_target elf64_le_vec =
    generic_elf("elf64-little", kel_endian_little, &elf64_be_vec);
KEL_API constinit const kel_target elf64_be_vec =
    generic_elf("elf64-big", kel_endian_big, &elf64_le_vec);
KEL_API constinit const kel_target elf32_le_vec =
    generic_elf("elf32-little", kel_endian_little, &elf32_be_vec);
KEL_API constinit const kel_target elf32_be_vec =
    generic_elf("elf32-big", kel_endian_big, &elf32_le_vec);

}  // extern "C"
