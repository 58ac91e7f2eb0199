// Whole-contents reads from a stream whose size the library cannot learn:
// a section that claims far more bytes than the stream holds fails with the
// read, without one allocation of the claimed size.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/target-defaults.h"
#include "kel.h"
#include "kel/compress.h"
#include "tests/common/memory-input.h"

namespace {

// Puts a table of claimed and real sizes through kel_get_full_section_contents and checks the
// outcome of each. Every row fills a buffer, opens an object over it and sets the section's size
// and offset by hand. The buffer outlives the object, which is closed at the end of the pass.
struct case_row {
  const char *what;
  uint64_t claimed;
  size_t available;
  bool succeeds;
};

TEST(UnknownSize, ContentsReadInGrowingChunks) {
  static const kel_target target = kel_target_defaults();
  const case_row rows[] = {
      {"small section read whole", 100, 100, true},
      {"section of several chunks", (uint64_t{40} << 20) + 3,
       (size_t{40} << 20) + 3, true},
      {"claim of a terabyte over 64 KiB", uint64_t{1} << 40, 64 << 10, false},
      {"claim just past a chunk boundary", (uint64_t{16} << 20) + 1,
       size_t{16} << 20, false},
  };
  for (const case_row &row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<uint8_t> data(row.available);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    kel_test::memory_input s{data.data(), data.size()};
    kel *obj = kel_test::open_memory(&s, false, "stream.o");
    ASSERT_NE(obj, nullptr);
    obj->target = &target;
    kel_section *sec = kel_make_section_with_flags(
        obj, ".data", KEL_SEC_HAS_CONTENTS | KEL_SEC_LOAD);
    ASSERT_NE(sec, nullptr);
    // The claim is free to differ from the stream: the last row asks for 16 MiB + 1 bytes where 16
    // MiB exist, so just the final byte is lacking.
    sec->size = row.claimed;
    sec->file_offset = 0;
    uint8_t *contents = nullptr;
    kel_set_error(kel_error_none);
    const bool ok = kel_get_full_section_contents(obj, sec, &contents);
    EXPECT_EQ(ok, row.succeeds);
    if (ok) {
      ASSERT_NE(contents, nullptr);
      EXPECT_EQ(std::memcmp(contents, data.data(), data.size()), 0);
    } else {
      EXPECT_EQ(contents, nullptr);
      // An out-of-memory error would point to an attempt to allocate the claim itself; the failure
      // has to come from reading.
      EXPECT_NE(kel_get_error(), kel_error_no_memory);
    }
    std::free(contents);
    kel_close(obj);
  }
}

}  // namespace
