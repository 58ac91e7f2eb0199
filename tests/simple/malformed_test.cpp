// Malformed hex-format files as data: Intel hex, S-records and Tektronix
// hex with bad characters, bad checksums, short records, bad lengths and
// addresses at the top of the address space, each with the error it must
// give (and the report it must make), read from a file and through a
// caller's read function without a status operation (the readers then do
// not know the size).
#include <sys/stat.h>

#include "support.h"

using namespace simple_test;

namespace {

struct malformed_case {
  const char *name;
  const char *target;  // null: recognised by the scan
  const char *text;
  kel_error error;     // kel_error_none: accepted
  const char *format = nullptr;  // the report it makes, or null
  kel_vma vma = 0;               // when accepted: the first section's address ...
  uint64_t size = 0;             // ... and size
};

constexpr const char *ihex_char = "%B:%d: unexpected character `%s' in Intel Hex file";
constexpr const char *srec_char = "%B:%d: Unexpected character `%s' in S-record file\n";
constexpr const char *srec_count = "%B:%d: byte count %d too small\n";
constexpr const char *srec_sum = "%B:%d: Bad checksum in S-record file\n";

// Intel hex and S-records are opened without a target name, so that the
// error of their recogniser ends the scan (a named target that fails lets
// the scan go on through the other targets).  A Tektronix payload that
// breaks the grammar fails its recognition with kel_error_bad_value.
const malformed_case malformed_cases[] = {
    // ---- Intel hex ----
    {"ihex checksum", nullptr, ":0400100001020304E3\r\n", kel_error_bad_value,
     "%B:%u: bad checksum in Intel Hex file (expected %u, found %u)"},
    {"ihex character", nullptr, ":0400100001020304E2\r\nx\r\n", kel_error_bad_value, ihex_char},
    {"ihex non-hex digit", nullptr, ":04001000010203G4E2\r\n", kel_error_bad_value, ihex_char},
    {"ihex control character", nullptr, ":0400100001020304E2\r\n\x01", kel_error_bad_value,
     ihex_char},
    {"ihex truncated header", nullptr, ":0400100001020304E2\r\n:0400", kel_error_file_truncated},
    {"ihex truncated data", nullptr, ":FF00100001020304", kel_error_file_truncated},
    {"ihex count beyond the data", nullptr, ":0800100001020304E2\r\n", kel_error_bad_value,
     ihex_char},
    {"ihex segment length", nullptr, ":03000002100000EB\r\n", kel_error_bad_value,
     "%B:%u: bad extended address record length in Intel Hex file"},
    {"ihex start segment length", nullptr, ":020000031000EB\r\n", kel_error_bad_value,
     "%B:%u: bad extended start address length in Intel Hex file"},
    {"ihex linear length", nullptr, ":0100000400FB\r\n", kel_error_bad_value,
     "%B:%u: bad extended linear address record length in Intel Hex file"},
    {"ihex start linear length", nullptr, ":03000005000000F8\r\n", kel_error_bad_value,
     "%B:%u: bad extended linear start address length in Intel Hex file"},
    {"ihex unknown first type", nullptr, ":00000006FA\r\n", kel_error_file_not_recognized},
    {"ihex unknown later type", nullptr, ":0000000000\r\n:00000007F9\r\n", kel_error_bad_value,
     "%B:%u: unrecognized ihex type %u in Intel Hex file"},
    // The last 64 KiB of the 32-bit space: the record's bytes run up to
    // 4 GiB and are not folded back to 0.
    {"ihex record at the top of the address space", "ihex",
     ":02000004FFFFFC\r\n:08FFF8000001020304050607E5\r\n", kel_error_none, nullptr,
     0xfffffff8u, 8},

    // ---- S-records ----
    {"srec count too small", nullptr, "S1020000FD\r\n", kel_error_bad_value, srec_count},
    {"srec S3 count too small", nullptr, "S30400000000\r\n", kel_error_bad_value, srec_count},
    {"srec S2 count too small", nullptr, "S2030000FC\r\n", kel_error_bad_value, srec_count},
    {"srec data checksum", nullptr, "S107100001020304DF\r\n", kel_error_bad_value, srec_sum},
    {"srec end checksum", nullptr, "S9030000FD\r\n", kel_error_bad_value, srec_sum},
    {"srec character", nullptr, "S107100001020304DE\r\n#\r\n", kel_error_bad_value, srec_char},
    {"srec non-hex data", nullptr, "S1071000010203G4DE\r\n", kel_error_bad_value, srec_char},
    {"srec non-hex count", nullptr, "S107100001020304DE\r\nS1G7\r\n", kel_error_bad_value,
     srec_char},
    {"srec truncated record", nullptr, "S107100001", kel_error_file_truncated},
    {"srec truncated header", nullptr, "S107100001020304DE\r\nS1", kel_error_file_truncated},
    {"srec huge count, short data", nullptr, "S1FF0000", kel_error_file_truncated},
    // A 16-bit record whose bytes pass 0xffff: they are not folded back
    // to 0.
    {"srec S1 record at the top of its space", "srec", "S10BFFF80001020304050607E1\r\n",
     kel_error_none, nullptr, 0xfff8u, 8},
    {"srec S3 record at the top of the address space", "srec",
     "S30DFFFFFFF80001020304050607E1\r\n", kel_error_none, nullptr, 0xfffffff8u, 8},

    // ---- Tektronix hex ----
    {"tekhex item 5", nullptr, "%0C31D5.text5\n", kel_error_bad_value},
    {"tekhex item 9", nullptr, "%0C31D5.text9\n", kel_error_bad_value},
    {"tekhex name past the end", nullptr, "%0A31D9.te\n", kel_error_bad_value},
    {"tekhex number past the end", nullptr, "%1231D5.text1810214\n", kel_error_bad_value},
    {"tekhex bad data digit", nullptr, "%1066A210ABCDEFGB\n", kel_error_bad_value},
    {"tekhex bad address digit", nullptr, "%1066A2X0ABCDEFAB\n", kel_error_bad_value},
    {"tekhex length below 5", nullptr, "%0236\n", kel_error_bad_value},
    {"tekhex truncated payload", nullptr, "%FF6002100000", kel_error_file_truncated},
    {"tekhex truncated header", nullptr, "%1231D5.text1210214\n%12", kel_error_file_truncated},
    {"tekhex size with bit 31", nullptr, "%1831D5.text1210980000011\n", kel_error_bad_value},
    // A section that ends at 4 GiB.
    {"tekhex section at the top of the address space", nullptr,
     "%1F3005.text18FFFFFFF09100000000\n", kel_error_none, nullptr, 0xfffffff0u, 0x10},
};

struct memory_text {
  std::string bytes;
};

void *text_open(kel *, void *closure) { return closure; }
int64_t text_pread(kel *, void *stream, void *buf, int64_t n, int64_t off) {
  const std::string &b = static_cast<memory_text *>(stream)->bytes;
  if (off < 0 || static_cast<uint64_t>(off) >= b.size()) return 0;
  const int64_t left = static_cast<int64_t>(b.size()) - off;
  if (n > left) n = left;
  std::memcpy(buf, b.data() + off, static_cast<size_t>(n));
  return n;
}

// C's text read through a caller's function without a status operation.
object open_without_status(const malformed_case &c, memory_text *text) {
  object obj(kel_openr_iovec("input.txt", c.target, text_open, text, text_pread, nullptr,
                             nullptr));
  if (obj == nullptr) return nullptr;
  if (!kel_check_format(obj.get(), kel_format_object)) return nullptr;
  return obj;
}

TEST(MalformedHexText, EachFileGivesItsErrorWithAndWithoutAStatusOperation) {
  for (const malformed_case &c : malformed_cases) {
    for (bool with_status : {true, false}) {
      const std::string what = std::string(c.name) + (with_status ? "" : " (no status)");
      captured_reports reports;
      memory_text text{c.text};
      kel_set_error(kel_error_none);
      object obj = with_status ? open_text(c.text, c.target) : open_without_status(c, &text);
      if (c.error != kel_error_none) {
        EXPECT_EQ(obj, nullptr) << what;
        EXPECT_EQ(kel_get_error(), c.error) << what << ": " << kel_errmsg(kel_get_error());
        if (c.format != nullptr) EXPECT_TRUE(reports.saw(c.format)) << what;
        continue;
      }
      ASSERT_NE(obj, nullptr) << what << ": " << kel_errmsg(kel_get_error());
      const auto secs = sections(obj.get());
      ASSERT_FALSE(secs.empty()) << what;
      EXPECT_EQ(secs[0]->vma, c.vma) << what;
      EXPECT_EQ(secs[0]->size, c.size) << what;
      EXPECT_EQ(contents(obj.get(), secs[0]).size(), c.size) << what;
    }
  }
}

}  // namespace
