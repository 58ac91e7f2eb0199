// The I/O layer: member reads, seeks, tells and maps translated through
// their archive's stream (for archives backed by a file, by memory and by a
// caller's read function), and the in-memory image operations.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/owner.h"
#include "kel/error.h"
#include "kel/io.h"
#include "kel/object.h"
#include "kel/targets.h"
#include "scratch.h"

// The growth-failure tests ask for blocks no allocator can give; the
// sanitizer's allocator must answer them with null as malloc does.
extern "C" const char *__asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

// Selects how Members::SetUp backs archive_: a FILE opened by name, an in-memory image, or a
// caller's read function. Each TEST_P runs once for each value, so its expectations have to hold
// for all three streams unless it checks GetParam().
enum class Kind { file, memory, caller };

// An in-memory read object holding BYTES.
kel *memory_object(const std::vector<uint8_t> &bytes) {
  kel *obj = _kel_new_kel();
  auto *img = static_cast<kel_memory_image *>(calloc(1, sizeof(kel_memory_image)));
  // Rounds the size up to a multiple of 128: 10 bytes give 137 & ~127 = 128, while 8192 stays
  // 8192. This is the unit in which the Image tests expect buffers to grow, so the hand-built
  // image has the capacity that its size implies. calloc leaves the tail zero, which those tests
  // also expect.
  const size_t cap = (bytes.size() + 127) & ~size_t{127};
  img->buffer = static_cast<uint8_t *>(calloc(1, cap));
  memcpy(img->buffer, bytes.data(), bytes.size());
  img->size = bytes.size();
  // These fields put the object in the state that kel_make_writable gives a fresh one (image as
  // stream, memory iovec, in-memory flag), except that the direction is read.
  obj->stream = img;
  obj->iovec = &_kel_memory_iovec;
  obj->flags |= KEL_FLAG_IN_MEMORY;
  obj->direction = kel_dir_read;
  return obj;
}

// A member of ARCHIVE whose data start at DATA_START and are SIZE bytes.
kel *member_of(kel *archive, uint64_t data_start, uint64_t size) {
  kel *m = _kel_new_kel_contained_in(archive);
  if (m == nullptr) return nullptr;
  m->data_start = data_start;
  // The zeroed header carries the member's length. Reads and maps are clipped against data_size,
  // so the tests below choose their limits through this field.
  auto *hdr = static_cast<kel_member_header *>(calloc(1, sizeof(kel_member_header)));
  hdr->data_size = size;
  m->member_data = hdr;
  return m;
}

// Returns the bytes [at, at + n). Nothing is range-checked, so at + n must not exceed v.size();
// slice(bytes_, 1090, 30) covers bytes 1090 to 1119.
std::vector<uint8_t> slice(const std::vector<uint8_t> &v, size_t at, size_t n) {
  return {v.begin() + static_cast<ptrdiff_t>(at),
          v.begin() + static_cast<ptrdiff_t>(at + n)};
}

// Shrinks the buffer to the count that kel_bread returned, so a short read compares equal to a
// shorter slice. A failure (-1) gives an empty vector just as end of data does; a test that must
// tell them apart also looks at kel_get_error().
std::vector<uint8_t> read_n(kel *obj, size_t n) {
  std::vector<uint8_t> buf(n);
  const int64_t got = kel_bread(buf.data(), n, obj);
  buf.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return buf;
}

// Builds one 8192-byte archive per test in the way the parameter asks for. Tests create members
// through member(), and TearDown closes them before the archive whose stream they borrow.
class Members : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    bytes_ = pattern_bytes(8192, 42);
    path_ = dir_.path("archive");
    ASSERT_TRUE(write_file(path_, bytes_));
    // caller_ points into bytes_ and does not copy it, so bytes_ must not be resized while
    // archive_ is open.
    caller_ = kel_test::memory_input{bytes_.data(), bytes_.size()};
    switch (GetParam()) {
      case Kind::file:
        archive_ = kel_openr(path_.c_str(), nullptr);
        break;
      case Kind::memory:
        archive_ = memory_object(bytes_);
        break;
      case Kind::caller:
        archive_ = kel_test::open_memory(&caller_, false, path_.c_str());
        break;
    }
    ASSERT_NE(archive_, nullptr) << kel_errmsg(kel_get_error());
  }
  void TearDown() override {
    // Closes in reverse order of creation, because a nested member is created after the member
    // that contains it and has to go first. The archive is closed last, since it owns the stream.
    for (auto it = members_.rbegin(); it != members_.rend(); ++it)
      kel_close_all_done(*it);
    if (archive_ != nullptr) EXPECT_TRUE(kel_close_all_done(archive_));
    // Exactly one close must reach the caller's stream. A second one would mean that a member had
    // closed the stream it shares with the archive.
    if (GetParam() == Kind::caller) EXPECT_EQ(caller_.closes, 1);
  }
  kel *member(kel *archive, uint64_t data_start, uint64_t size) {
    // Registers the member for TearDown. A test that closes a member itself has to call member_of
    // directly, or the member would be closed twice.
    kel *m = member_of(archive, data_start, size);
    members_.push_back(m);
    return m;
  }

  ScratchDir dir_;
  std::string path_;
  std::vector<uint8_t> bytes_;
  kel_test::memory_input caller_{nullptr, 0};
  kel *archive_ = nullptr;
  std::vector<kel *> members_;
};

TEST_P(Members, ReadIsClippedToTheMember) {
  kel *m = member(archive_, 1000, 120);
  // The member covers archive bytes 1000 to 1119. From offset 90 just 30 bytes remain, so a
  // request for 100 must return bytes 1090 to 1119 and nothing of what follows in the archive.
  ASSERT_EQ(kel_seek(m, 90, SEEK_SET), 0);
  kel_set_error(kel_error_none);
  EXPECT_EQ(read_n(m, 100), slice(bytes_, 1090, 30));
  // The error is set although the read returned data: a short count together with file_truncated
  // is how a clipped read reports itself.
  EXPECT_EQ(kel_get_error(), kel_error_file_truncated);
  // The position counts from the member's start: 90 + 30 = 120, not 1120.
  EXPECT_EQ(m->position, 120u);
  EXPECT_EQ(read_n(m, 100).size(), 0u);
  EXPECT_EQ(kel_get_file_size(m), 120u);
}

TEST_P(Members, SeekAndTellAreMemberRelative) {
  kel *m = member(archive_, 1000, 500);
  ASSERT_EQ(kel_seek(m, 0, SEEK_SET), 0);
  EXPECT_EQ(kel_tell(m), 0);
  // Only the file kind keeps a FILE in stream, so the cast is valid for that kind alone. Member
  // offset 0 must have placed the underlying file at 1000.
  if (GetParam() == Kind::file)
    EXPECT_EQ(ftello(static_cast<FILE *>(archive_->stream)), 1000);
  EXPECT_EQ(read_n(m, 16), slice(bytes_, 1000, 16));
  EXPECT_EQ(kel_tell(m), 16);
  // The relative seek starts from the member's own position: 16 + 100 = 116, which is archive byte
  // 1116.
  ASSERT_EQ(kel_seek(m, 100, SEEK_CUR), 0);
  EXPECT_EQ(kel_tell(m), 116);
  EXPECT_EQ(read_n(m, 8), slice(bytes_, 1116, 8));
}

TEST_P(Members, NestedOrdinaryArchivesAddEveryDataStart) {
  kel *inner_archive = member(archive_, 100, 4000);
  kel *m = member(inner_archive, 50, 500);
  // Every level adds its start: 100 + 50 + 10 = 160 is the archive byte read. The position stays
  // relative to the innermost member, so after 32 bytes it is 10 + 32 = 42.
  ASSERT_EQ(kel_seek(m, 10, SEEK_SET), 0);
  EXPECT_EQ(read_n(m, 32), slice(bytes_, 160, 32));
  EXPECT_EQ(kel_tell(m), 42);
  EXPECT_EQ(kel_find_stream_owner(m).file, archive_);
  // The origin is the sum of the data starts alone, 100 + 50; the current position is not part of
  // it.
  EXPECT_EQ(kel_find_stream_owner(m).origin, 150u);

  // A thin archive's members are files of their own: the chain stops.
  inner_archive->thin_archive = 1;
  EXPECT_EQ(kel_find_stream_owner(m).file, m);
  EXPECT_EQ(kel_find_stream_owner(m).origin, 0u);
  // Put back before TearDown, so that m is closed as a member sharing the archive's stream and not
  // as a file of its own.
  inner_archive->thin_archive = 0;
}

TEST_P(Members, InterleavedUsersOfOneStream) {
  // The two ranges lie far apart in the pattern, so a read that continued from the other member's
  // place would return the wrong bytes.
  kel *a = member(archive_, 2000, 300);
  kel *b = member(archive_, 5000, 300);
  ASSERT_EQ(kel_seek(a, 0, SEEK_SET), 0);
  ASSERT_EQ(kel_seek(b, 0, SEEK_SET), 0);
  // Each member continues where it stood, whatever the other read.
  EXPECT_EQ(read_n(a, 10), slice(bytes_, 2000, 10));
  EXPECT_EQ(read_n(b, 10), slice(bytes_, 5000, 10));
  EXPECT_EQ(read_n(a, 10), slice(bytes_, 2010, 10));
  EXPECT_EQ(kel_tell(a), 20);
  EXPECT_EQ(read_n(b, 10), slice(bytes_, 5010, 10));

  // The archive seeks back to where it already "is": the stream was moved
  // by the members, so the seek must still happen.
  ASSERT_EQ(kel_seek(archive_, 0, SEEK_SET), 0);
  EXPECT_EQ(read_n(archive_, 8), slice(bytes_, 0, 8));
  EXPECT_EQ(read_n(a, 4), slice(bytes_, 2020, 4));
  // The archive's own position is already 8 after the read above, but a has since left the stream
  // at 2024. Skipping this seek as a move to the same place would make the next read return a's
  // data.
  ASSERT_EQ(kel_seek(archive_, 8, SEEK_SET), 0);
  EXPECT_EQ(read_n(archive_, 8), slice(bytes_, 8, 8));
}

TEST_P(Members, ClosingAMemberKeepsTheArchiveStream) {
  // Made with member_of and not member(), because the test closes it itself and TearDown must not
  // close it again.
  kel *m = member_of(archive_, 1000, 100);
  ASSERT_NE(m, nullptr);
  // No seek comes first: a new member starts at its own position 0, and the read has to bring the
  // stream to 1000 by itself.
  EXPECT_EQ(read_n(m, 10), slice(bytes_, 1000, 10));
  EXPECT_TRUE(kel_close_all_done(m));
  EXPECT_NE(archive_->stream, nullptr);
  if (GetParam() == Kind::caller) EXPECT_EQ(caller_.closes, 0);
  ASSERT_EQ(kel_seek(archive_, 4000, SEEK_SET), 0);
  EXPECT_EQ(read_n(archive_, 16), slice(bytes_, 4000, 16));
}

INSTANTIATE_TEST_SUITE_P(Streams, Members,
                         ::testing::Values(Kind::file, Kind::memory,
                                           Kind::caller),
                         [](const auto &info) {
                           switch (info.param) {
                             case Kind::file: return std::string("File");
                             case Kind::memory: return std::string("Memory");
                             case Kind::caller: return std::string("Caller");
                           }
                           // Reached only by a value outside the enumeration, since the switch
                           // returns for all three kinds.
                           return std::string("Unknown");
                         });

// ---- Members of a cached file ----

class FileMembers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // Makes 12411 bytes: three full blocks of 4096 and a partial fourth, so that maps can start
    // beyond the first page and run into the end of the file.
    bytes_ = pattern_bytes(3 * 4096 + 123, 7);
    path_ = dir_.path("archive");
    ASSERT_TRUE(write_file(path_, bytes_));
    // Opening by name makes the object cacheable, which the cache test needs: its file can be
    // closed and later reopened from the path.
    archive_ = kel_openr(path_.c_str(), nullptr);
    ASSERT_NE(archive_, nullptr);
  }
  void TearDown() override {
    for (auto it = members_.rbegin(); it != members_.rend(); ++it)
      kel_close_all_done(*it);
    EXPECT_TRUE(kel_close_all_done(archive_));
  }
  kel *member(kel *archive, uint64_t data_start, uint64_t size) {
    kel *m = member_of(archive, data_start, size);
    members_.push_back(m);
    return m;
  }
  ScratchDir dir_;
  std::string path_;
  std::vector<uint8_t> bytes_;
  kel *archive_ = nullptr;
  std::vector<kel *> members_;
};

TEST_F(FileMembers, TellAfterTheCacheClosedTheFile) {
  kel *m = member(archive_, 1000, 500);
  ASSERT_EQ(kel_seek(m, 0, SEEK_SET), 0);
  ASSERT_EQ(read_n(m, 40).size(), 40u);
  // Closing through the cache drops the stream but keeps the archive and its members alive. The
  // member's position must survive without a FILE to ask, so the tell below still answers 40.
  ASSERT_TRUE(kel_cache_close(archive_));
  ASSERT_EQ(archive_->stream, nullptr);
  EXPECT_EQ(kel_tell(m), 40);
  // The read reopens the archive's file, not the member's name.
  EXPECT_EQ(read_n(m, 20), slice(bytes_, 1040, 20));
  EXPECT_NE(archive_->stream, nullptr);
}

TEST_F(FileMembers, MapAddsTheWholeChainAndIsClipped) {
  kel *inner_archive = member(archive_, 4000, 8000);
  kel *m = member(inner_archive, 100, 500);  // file bytes 4100..4600
  void *base = nullptr;
  uint64_t len = 0;
  auto *p = static_cast<uint8_t *>(
      kel_mmap(m, nullptr, 64, PROT_READ, MAP_PRIVATE, 10, &base, &len));
  ASSERT_NE(p, reinterpret_cast<uint8_t *>(-1)) << kel_errmsg(kel_get_error());
  // The data start at file offset 4000 + 100 + 10 = 4110. A map can start only at a page boundary,
  // so p points into the mapping, and munmap needs base and len, not p and 64.
  EXPECT_EQ(std::vector<uint8_t>(p, p + 64), slice(bytes_, 4110, 64));
  munmap(base, len);

  // A request past the member's end maps no more than the member.
  p = static_cast<uint8_t *>(
      kel_mmap(m, nullptr, 100000, PROT_READ, MAP_PRIVATE, 10, &base, &len));
  ASSERT_NE(p, reinterpret_cast<uint8_t *>(-1));
  const uint64_t page = static_cast<uint64_t>(getpagesize());
  // The bytes between the page boundary and the requested data. With 4096-byte pages this is 4110
  // - 4096 = 14.
  const uint64_t lead = static_cast<uint64_t>(p - static_cast<uint8_t *>(base));
  // From offset 10 the member has 500 - 10 = 490 bytes left. The mapping covers lead plus those,
  // rounded up to whole pages: with 4096-byte pages, 14 + 490 = 504 becomes 4096, far below the
  // 100000 asked for.
  EXPECT_EQ(len, (lead + 490 + page - 1) / page * page);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 490), slice(bytes_, 4110, 490));
  munmap(base, len);

  // Offset 500 is the member's end, so even one byte is refused. The archive does have bytes
  // there, which shows that the member's limit decides and not the file's.
  kel_set_error(kel_error_none);
  EXPECT_EQ(kel_mmap(m, nullptr, 1, PROT_READ, MAP_PRIVATE, 500, &base, &len),
            reinterpret_cast<void *>(-1));
  EXPECT_EQ(kel_get_error(), kel_error_file_truncated);
}

TEST_F(FileMembers, PlainFileMapIsClippedToTheFile) {
  void *base = nullptr;
  uint64_t len = 0;
  auto *p = static_cast<uint8_t *>(kel_mmap(archive_, nullptr, 1 << 20,
                                            PROT_READ, MAP_PRIVATE, 4096 + 5,
                                            &base, &len));
  ASSERT_NE(p, reinterpret_cast<uint8_t *>(-1));
  EXPECT_EQ(base, p - 5);
  // From offset 4101 the file has 12411 - 4101 = 8310 bytes. With the 5 leading bytes that is
  // 8315, which rounds up to three pages of 4096 instead of the megabyte requested.
  EXPECT_EQ(len, 3u * static_cast<uint64_t>(getpagesize()));
  // The index is 12411 - 4096 - 6 = 8309, and 4101 + 8309 = 12410 is the offset of the file's last
  // byte, so the map reaches the very end.
  EXPECT_EQ(p[bytes_.size() - 4096 - 6], bytes_.back());
  munmap(base, len);
}

// ---- Plain files ----

TEST(PlainSeek, ShortcutOnlyWhenTheStreamIsThere) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path("f");
  const std::vector<uint8_t> bytes = pattern_bytes(1000, 3);
  ASSERT_TRUE(write_file(path, bytes));
  kel *obj = kel_openr(path.c_str(), nullptr);
  ASSERT_NE(obj, nullptr);
  ASSERT_EQ(read_n(obj, 10), slice(bytes, 0, 10));
  // The object already stands at 10, so this seek may be answered without touching the stream; the
  // next read must still continue at byte 10.
  ASSERT_EQ(kel_seek(obj, 10, SEEK_SET), 0);
  EXPECT_EQ(read_n(obj, 10), slice(bytes, 10, 10));
  // Someone moved the stream behind the object's back.
  fseeko(static_cast<FILE *>(obj->stream), 500, SEEK_SET);
  // The object's position is 20 and the seek asks for 20, yet the stream is at 500. Comparing
  // positions alone would skip the move and read from byte 500.
  ASSERT_EQ(kel_seek(obj, 20, SEEK_SET), 0);
  EXPECT_EQ(read_n(obj, 10), slice(bytes, 20, 10));

  // An absurd offset.
  kel_set_error(kel_error_none);
  EXPECT_NE(kel_seek(obj, -5, SEEK_SET), 0);
  EXPECT_EQ(kel_get_error(), kel_error_file_truncated);
  // The refused seek leaves the position where the last read ended, 20 + 10. An in-memory image
  // behaves differently and goes to 0, as ReadBackAndRefusals shows.
  EXPECT_EQ(kel_tell(obj), 30);
  EXPECT_TRUE(kel_close_all_done(obj));
}

TEST(PlainSeek, ReadPastEndOfFileIsTruncated) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path("f");
  ASSERT_TRUE(write_file(path, pattern_bytes(100, 4)));
  kel *obj = kel_openr(path.c_str(), nullptr);
  ASSERT_NE(obj, nullptr);
  ASSERT_EQ(kel_seek(obj, 90, SEEK_SET), 0);
  kel_set_error(kel_error_none);
  // From 90 in a 100-byte file just 10 bytes are left. A plain file reports the short read with
  // the same error as a clipped member does.
  EXPECT_EQ(read_n(obj, 50).size(), 10u);
  EXPECT_EQ(kel_get_error(), kel_error_file_truncated);
  EXPECT_EQ(kel_tell(obj), 100);
  struct stat sb;
  EXPECT_EQ(kel_stat(obj, &sb), 0);
  EXPECT_EQ(sb.st_size, 100);
  EXPECT_EQ(kel_get_mtime(obj), static_cast<int64_t>(sb.st_mtime));
  EXPECT_TRUE(kel_close_all_done(obj));
}

TEST(RealFopen, DescriptorIsCloseOnExec) {
  FILE *f = real_fopen("/dev/null", "r");
  ASSERT_NE(f, nullptr);
  // The flag keeps the descriptor from leaking into programs that the process later executes.
  EXPECT_NE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(real_fseek(f, 0, SEEK_SET), 0);
  EXPECT_EQ(real_ftell(f), 0);
  fclose(f);
  EXPECT_EQ(real_fopen("/nonexistent/dir/file", "r"), nullptr);
}

// ---- In-memory images ----

kel_memory_image *image_of(kel *obj) {
  // The cast holds only for in-memory objects, whose stream is the image record; for a file object
  // the stream is a FILE.
  return static_cast<kel_memory_image *>(obj->stream);
}

// Starts each test with an empty image opened for writing, made from a bare object by
// kel_make_writable.
class Image : public ::testing::Test {
 protected:
  void SetUp() override {
    obj_ = _kel_new_kel();
    ASSERT_NE(obj_, nullptr);
    ASSERT_TRUE(kel_make_writable(obj_));
  }
  void TearDown() override { EXPECT_TRUE(kel_close_all_done(obj_)); }
  kel *obj_ = nullptr;
};

TEST_F(Image, GrowsInUnitsOf128WithZeroTail) {
  const std::vector<uint8_t> ten = pattern_bytes(10, 11);
  ASSERT_EQ(kel_bwrite(ten.data(), 10, obj_), 10);
  EXPECT_EQ(image_of(obj_)->size, 10u);
  // Reading up to index 127 relies on the capacity being 128 after a 10-byte write; the bytes
  // beyond size must already be zero.
  for (size_t i = 10; i < 128; ++i) ASSERT_EQ(image_of(obj_)->buffer[i], 0);

  // The write starts inside the data and ends beyond it: it replaces bytes 8 and 9 and raises the
  // size from 10 to 8 + 5 = 13.
  ASSERT_EQ(kel_seek(obj_, 8, SEEK_SET), 0);
  ASSERT_EQ(kel_bwrite("abcde", 5, obj_), 5);
  EXPECT_EQ(image_of(obj_)->size, 13u);

  // Seeks beyond the end of a writable image, leaving a gap from 13 to 199 that must read as
  // zeros. The single byte at 200 makes the size 201.
  ASSERT_EQ(kel_seek(obj_, 200, SEEK_SET), 0);
  ASSERT_EQ(kel_bwrite("z", 1, obj_), 1);
  kel_memory_image *img = image_of(obj_);
  EXPECT_EQ(img->size, 201u);
  EXPECT_EQ(memcmp(img->buffer, ten.data(), 8), 0);
  EXPECT_EQ(memcmp(img->buffer + 8, "abcde", 5), 0);
  for (size_t i = 13; i < 200; ++i) ASSERT_EQ(img->buffer[i], 0) << i;
  EXPECT_EQ(img->buffer[200], 'z');
  // 201 bytes need two units of 128, so the buffer ends at 256 and its tail is checked up to
  // there.
  for (size_t i = 201; i < 256; ++i) ASSERT_EQ(img->buffer[i], 0) << i;
  EXPECT_EQ(kel_get_size(obj_), 201u);
  EXPECT_EQ(kel_tell(obj_), 201);
}

TEST_F(Image, FailedGrowthKeepsTheBytes) {
  ASSERT_EQ(kel_bwrite("hello", 5, obj_), 5);
  uint8_t *before = image_of(obj_)->buffer;
  kel_set_error(kel_error_none);
  // On a writable image the seek itself grows the buffer, so the allocation failure shows up here
  // and not at a later write. The offset is positive and valid as a number; only the memory for it
  // cannot be had.
  EXPECT_NE(kel_seek(obj_, INT64_C(1) << 60, SEEK_SET), 0);
  EXPECT_EQ(kel_get_error(), kel_error_no_memory);
  kel_memory_image *img = image_of(obj_);
  ASSERT_NE(img, nullptr);
  // The old buffer must stay in place: losing it on a failed growth would lose the five bytes
  // already written.
  EXPECT_EQ(img->buffer, before);
  EXPECT_EQ(img->size, 5u);
  EXPECT_EQ(memcmp(img->buffer, "hello", 5), 0);
  EXPECT_EQ(kel_tell(obj_), 5);
  // Still usable.
  ASSERT_EQ(kel_bwrite("!", 1, obj_), 1);
  // The position stayed at 5, so the new byte is appended directly after "hello".
  EXPECT_EQ(memcmp(image_of(obj_)->buffer, "hello!", 6), 0);
}

TEST_F(Image, ReadBackAndRefusals) {
  ASSERT_EQ(kel_bwrite("0123456789", 10, obj_), 10);
  ASSERT_EQ(kel_seek(obj_, 4, SEEK_SET), 0);
  kel_set_error(kel_error_none);
  // The image is still open for writing, yet it can be read back. From offset 4 six of the ten
  // bytes remain, and the larger request ends with file_truncated.
  EXPECT_EQ(read_n(obj_, 100), std::vector<uint8_t>({'4', '5', '6', '7', '8', '9'}));
  EXPECT_EQ(kel_get_error(), kel_error_file_truncated);

  // A negative offset fails and leaves the position at 0.
  EXPECT_NE(kel_seek(obj_, -1, SEEK_SET), 0);
  EXPECT_EQ(obj_->position, 0u);

  // A read-only image does not grow: the position stays at its size.
  obj_->direction = kel_dir_read;
  kel_set_error(kel_error_none);
  EXPECT_NE(kel_seek(obj_, 50, SEEK_SET), 0);
  EXPECT_EQ(kel_get_error(), kel_error_file_truncated);
  EXPECT_EQ(obj_->position, 10u);
  EXPECT_EQ(image_of(obj_)->size, 10u);

  struct stat sb;
  EXPECT_EQ(kel_stat(obj_, &sb), 0);
  EXPECT_EQ(sb.st_size, 10);
  void *base;
  uint64_t len;
  // An in-memory image offers no mapping, so the call returns the failure value (all bits set, not
  // null), and base and len are not used afterwards.
  EXPECT_EQ(kel_mmap(obj_, nullptr, 4, PROT_READ, MAP_PRIVATE, 0, &base, &len),
            reinterpret_cast<void *>(-1));
  EXPECT_EQ(kel_flush(obj_), 0);
}

// ---- Streams without a known size ----

// A device has no size: /dev/zero never ends, so nothing may read it
// whole.  Recognition of every kind refuses it, and so does kel-dump's
// plain mode, which reads a regular file whole before recognising it.  The
// child's alarm turns an endless read into a failure.
TEST(EndlessStream, DeviceIsNotRecognisedAndNothingReadsItWhole) {
  struct stat sb;
  if (stat("/dev/zero", &sb) != 0 || !S_ISCHR(sb.st_mode)) GTEST_SKIP() << "no /dev/zero";
  // In this style the child runs the test program afresh instead of continuing from a bare fork,
  // which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);
        bool ok = true;
        for (kel_format format : {kel_format_object, kel_format_archive, kel_format_core}) {
          // Opened anew for each format, so that one check cannot influence the next. Exit code 2
          // tells a failed open from a wrong answer, which gives 1.
          kel *obj = kel_openr("/dev/zero", nullptr);
          if (obj == nullptr) _exit(2);
          kel_set_error(kel_error_none);
          ok = ok && !kel_check_format(obj, format) &&
               kel_get_error() == kel_error_file_not_recognized;
          kel_close(obj);
        }
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  const std::string dump = std::string(KEL_BINARY_DIR) + "/examples/kel-dump/kel-dump";
  // The example program may not have been built; the rest of the test is then left out without a
  // failure.
  if (access(dump.c_str(), X_OK) != 0) return;
  // The time limit bounds an endless read, and standard error is merged because popen captures
  // only standard output, while the message may go to either.
  const std::string cmd = "timeout 60 " + dump + " /dev/zero 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  // Drains the pipe until the program closes it, so that it cannot block on a full pipe while
  // pclose waits for it.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  // Only a normal exit with status 1 counts. If the time limit strikes, timeout exits with 124, so
  // a hang fails here too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
  EXPECT_NE(out.find("/dev/zero: File format not recognized"), std::string::npos) << out;
}

}  // namespace
