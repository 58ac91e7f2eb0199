// The vectors of the simple formats: S-records, symbol S-records, Tektronix
// hex, Verilog memory dumps, raw binary and Intel hex.  Until those formats
// are in place they carry their constants and the generic defaults, and
// recognise nothing.
#include "core/archive.h"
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

// S-records and the hex formats route archive output through the archive
// writer, which then fails at the name table; raw binary and Verilog have no
// archive output at all.
extern "C" {

KEL_API constinit const kel_target srec_vec =
    kel_with_archive_output_slots(simple("srec", kel_flavour_srec, 0x1bfu, 0x177u, 0));
KEL_API constinit const kel_target symbolsrec_vec =
    kel_with_archive_output_slots(simple("symbolsrec", kel_flavour_srec, 0x1bfu, 0x177u, 0));
KEL_API constinit const kel_target verilog_vec =
    kel_with_archive_stat_slot(simple("verilog", kel_flavour_verilog, 0x1bfu, 0x177u, 0));
KEL_API constinit const kel_target tekhex_vec =
    kel_with_archive_output_slots(simple("tekhex", kel_flavour_tekhex, 0x1bfu, 0x177u, 0));
KEL_API constinit const kel_target binary_vec =
    kel_with_archive_stat_slot(simple("binary", kel_flavour_unknown, 0x2u, 0x17bu, 255));
KEL_API constinit const kel_target ihex_vec =
    kel_with_archive_output_slots(simple("ihex", kel_flavour_ihex, 0u, 0x103u, 0));

}  // extern "C"
