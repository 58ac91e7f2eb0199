// The one file-range rule: a range is compared with the object's size
// when that is known and its last byte is read when it is not, with the
// caller's error code, the object's position kept, and the same answers
// for a file, a member and a caller's stream with and without a status
// operation.  Then the readers that used to answer differently for an
// unknown size: archives with symbol maps (GNU and BSD) read through a
// caller's read function alone.

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/file-range.h"
#include "kel/archive.h"
#include "kel/error.h"
#include "kel/io.h"
#include "kel/object.h"
#include "kel/targets.h"
#include "scratch.h"

namespace {

struct CallerBytes {
  std::vector<uint8_t> bytes;
};

void *bytes_open(kel *, void *closure) { return closure; }
int64_t bytes_pread(kel *, void *stream, void *buf, int64_t n, int64_t off) {
  const auto &b = static_cast<CallerBytes *>(stream)->bytes;
  if (off < 0 || off >= static_cast<int64_t>(b.size())) return 0;
  const int64_t left = static_cast<int64_t>(b.size()) - off;
  if (n > left) n = left;
  memcpy(buf, b.data() + off, static_cast<size_t>(n));
  return n;
}
int bytes_stat(kel *, void *stream, struct stat *sb) {
  sb->st_size = static_cast<off_t>(static_cast<CallerBytes *>(stream)->bytes.size());
  return 0;
}

// BYTES as an object read through a caller's function, with or without
// a status operation (without one the size is unknown).
kel *caller_object(CallerBytes *bytes, bool with_stat, const char *name = "caller") {
  return kel_openr_iovec(name, nullptr, bytes_open, bytes, bytes_pread, nullptr,
                         with_stat ? bytes_stat : nullptr);
}

struct RangeCase {
  const char *name;
  uint64_t pos, size;
  bool exists;
};

// Ranges of a 100-byte object.
const RangeCase range_cases[] = {
    {"whole", 0, 100, true},
    {"last byte", 99, 1, true},
    {"empty past the end", 500, 0, true},
    {"one past the end", 0, 101, false},
    {"starts at the end", 100, 1, false},
    {"far past the end", 1000, 10, false},
    {"wraps", 50, ~uint64_t{0} - 10, false},
    {"beyond the signed range", uint64_t{1} << 63, 1, false},
};

TEST(FileRange, SameAnswerWithAndWithoutAKnownSize) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  CallerBytes data{pattern_bytes(100, 3)};
  const std::string path = dir.path("f");
  ASSERT_TRUE(write_file(path, data.bytes));
  std::vector<kel *> objects = {kel_openr(path.c_str(), nullptr),
                                caller_object(&data, true), caller_object(&data, false)};
  const char *kinds[] = {"file", "caller with status", "caller without status"};
  for (size_t k = 0; k < objects.size(); ++k) {
    kel *obj = objects[k];
    ASSERT_NE(obj, nullptr);
    for (const RangeCase &c : range_cases) {
      ASSERT_EQ(kel_seek(obj, 7, SEEK_SET), 0);
      kel_set_error(kel_error_none);
      EXPECT_EQ(kel_file_range_exists(obj, c.pos, c.size, kel_error_malformed_archive),
                c.exists)
          << kinds[k] << ": " << c.name;
      EXPECT_EQ(kel_get_error(), c.exists ? kel_error_none : kel_error_malformed_archive)
          << kinds[k] << ": " << c.name;
      EXPECT_EQ(obj->position, 7u) << kinds[k] << ": " << c.name;
    }
    // Exact reads: the caller's code for a short one, the old code kept
    // after a good one.
    uint8_t buf[16];
    kel_set_error(kel_error_bad_value);
    EXPECT_TRUE(kel_read_exact_at(obj, 90, buf, 10, kel_error_wrong_format)) << kinds[k];
    EXPECT_EQ(kel_get_error(), kel_error_bad_value) << kinds[k];
    EXPECT_EQ(memcmp(buf, data.bytes.data() + 90, 10), 0) << kinds[k];
    EXPECT_FALSE(kel_read_exact_at(obj, 95, buf, 10, kel_error_wrong_format)) << kinds[k];
    EXPECT_EQ(kel_get_error(), kel_error_wrong_format) << kinds[k];
    EXPECT_TRUE(kel_close_all_done(obj));
  }
}

// ---- Archives with symbol maps through a caller's read function ----

struct ArchiveCase {
  const char *name;
  const char *format;  // llvm-ar --format
  bool map;
};

const ArchiveCase archive_cases[] = {
    {"gnu with map", "gnu", true},
    {"bsd with map", "bsd", true},
    {"gnu without map", "gnu", false},
};

std::vector<uint8_t> file_bytes(const std::string &path) { return read_file(path); }

TEST(FileRange, ArchivesWithMapsNeedNoStatusOperation) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string obj_path = dir.path("a.o");
  const std::string cmd = "printf '.globl f\\nf: ret\\n' | llvm-mc -filetype=obj "
                          "-triple=x86_64-linux-gnu -o " + obj_path;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (const ArchiveCase &c : archive_cases) {
    const std::string ar = dir.path(std::string(c.format) + (c.map ? "-map.a" : "-nomap.a"));
    const std::string make = std::string("llvm-ar ") + (c.map ? "rcs" : "rcS") +
                             " --format=" + c.format + " " + ar + " " + obj_path;
    ASSERT_EQ(std::system(make.c_str()), 0) << c.name;
    for (bool with_stat : {true, false}) {
      CallerBytes data{file_bytes(ar)};
      kel *obj = caller_object(&data, with_stat, ar.c_str());
      ASSERT_NE(obj, nullptr);
      kel_set_error(kel_error_none);
      EXPECT_TRUE(kel_check_format(obj, kel_format_archive))
          << c.name << (with_stat ? "" : " without status") << ": "
          << kel_errmsg(kel_get_error());
      EXPECT_EQ(obj->has_symbol_map, c.map ? 1u : 0u) << c.name;
      // The member behind the map opens and is an object.
      kel *member = kel_openr_next_archived_file(obj, nullptr);
      ASSERT_NE(member, nullptr) << c.name;
      EXPECT_TRUE(kel_check_format(member, kel_format_object)) << c.name;
      EXPECT_TRUE(kel_close(obj));  // and its members
    }
  }
}

}  // namespace
