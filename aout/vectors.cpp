// The i386 Linux a.out target vector.  Until the a.out format is in place
// it carries its constants and the generic defaults, and recognises
// nothing.
#include "core/archive/archive.h"
#include "core/target-defaults.h"

namespace {

constexpr kel_target aout_linux() {
  kel_target t = kel_with_bsd_archive_slots(kel_target_from_defaults(
      {"a.out-i386-linux", kel_flavour_aout, kel_endian_little,
       kel_endian_little, 0x1ffu, 0x137u, '_', ' ', 15, 0}));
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
