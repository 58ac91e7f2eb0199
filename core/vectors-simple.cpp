// The vectors of the simple formats: S-records, symbol S-records, Tektronix
// hex, Verilog memory dumps, raw binary and Intel hex.  Until those formats
// are in place they carry their constants and the generic defaults, and
// recognise nothing.
#include "core/target-defaults.h"

namespace {

constexpr kel_target simple(const char *name, kel_flavour flavour,
                            uint32_t file_flags, uint32_t section_flags,
                            uint8_t priority) {
  return kel_target_from_defaults(
      {name, flavour, kel_endian_unknown, kel_endian_unknown, file_flags,
       section_flags, 0, ' ', 16, priority});
}

}  // namespace

extern "C" {

KEL_API constinit const kel_target srec_vec =
    simple("srec", kel_flavour_srec, 0x1bfu, 0x177u, 0);
KEL_API constinit const kel_target symbolsrec_vec =
    simple("symbolsrec", kel_flavour_srec, 0x1bfu, 0x177u, 0);
KEL_API constinit const kel_target verilog_vec =
    simple("verilog", kel_flavour_verilog, 0x1bfu, 0x177u, 0);
KEL_API constinit const kel_target tekhex_vec =
    simple("tekhex", kel_flavour_tekhex, 0x1bfu, 0x177u, 0);
KEL_API constinit const kel_target binary_vec =
    simple("binary", kel_flavour_unknown, 0x2u, 0x17bu, 255);
KEL_API constinit const kel_target ihex_vec =
    simple("ihex", kel_flavour_ihex, 0u, 0x103u, 0);

}  // extern "C"
