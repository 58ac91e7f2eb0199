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

namespace {

struct stream_bytes {
  std::vector<uint8_t> data;
};

void *open_stream(kel *, void *closure) { return closure; }

int64_t pread_stream(kel *, void *stream, void *buf, int64_t nbytes,
                     int64_t offset) {
  const auto *s = static_cast<const stream_bytes *>(stream);
  if (offset < 0 || static_cast<uint64_t>(offset) >= s->data.size()) return 0;
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(nbytes),
                                        s->data.size() - offset);
  std::memcpy(buf, s->data.data() + offset, n);
  return static_cast<int64_t>(n);
}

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
    stream_bytes s;
    s.data.resize(row.available);
    for (size_t i = 0; i < s.data.size(); ++i) s.data[i] = uint8_t(i * 7);
    kel *obj = kel_openr_iovec("stream.o", nullptr, open_stream, &s,
                                pread_stream, nullptr, nullptr);
    ASSERT_NE(obj, nullptr);
    obj->target = &target;
    kel_section *sec = kel_make_section_with_flags(
        obj, ".data", KEL_SEC_HAS_CONTENTS | KEL_SEC_LOAD);
    ASSERT_NE(sec, nullptr);
    sec->size = row.claimed;
    sec->file_offset = 0;
    uint8_t *contents = nullptr;
    kel_set_error(kel_error_none);
    const bool ok = kel_get_full_section_contents(obj, sec, &contents);
    EXPECT_EQ(ok, row.succeeds);
    if (ok) {
      ASSERT_NE(contents, nullptr);
      EXPECT_EQ(std::memcmp(contents, s.data.data(), s.data.size()), 0);
    } else {
      EXPECT_EQ(contents, nullptr);
      EXPECT_NE(kel_get_error(), kel_error_no_memory);
    }
    std::free(contents);
    kel_close(obj);
  }
}

}  // namespace
