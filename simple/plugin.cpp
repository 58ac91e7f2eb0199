// The plugin target vector, through which a loadable plugin claims files.
// Until the plugin target is in place it carries its constants and the
// generic defaults, and recognises nothing.
#include "core/archive/archive.h"
#include "core/target-defaults.h"

namespace {

constexpr kel_target plugin() {
  return kel_with_coff_archive_slots(kel_target_from_defaults(
      {"plugin", kel_flavour_unknown, kel_endian_little, kel_endian_little,
       0x1ffu, 0x177u, 0, '/', 15, 255}));
}

}  // namespace

extern "C" {

KEL_API constinit const kel_target plugin_vec = plugin();

}  // extern "C"
