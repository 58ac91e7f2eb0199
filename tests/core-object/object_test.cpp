// The central object's life cycle: ids, the ways of opening, descriptor
// ownership, created objects, closing and the execute permission, file
// flags and pool allocation.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kel/arch.h"
#include "kel/error.h"
#include "kel/io.h"
#include "kel/object.h"
#include "kel/target.h"
#include "kel/targets.h"
#include "scratch.h"
#include "tests/common/param-name.h"

namespace {

TEST(ObjectIds, CountUpAndReservedIdsCountDown) {
  kel *a = _kel_new_kel();
  kel *b = _kel_new_kel();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Holds only because nothing creates an object between the two calls; ids come from one counter
  // shared by the process.
  EXPECT_EQ(b->id, a->id + 1);

  // The number of coming objects that take a reserved id. Each creation uses one up, so after c
  // and d it is back at 0.
  kel_use_reserved_id = 2;
  kel *c = _kel_new_kel();
  kel *d = _kel_new_kel();
  EXPECT_EQ(kel_use_reserved_id, 0);
  // Ids are compared as signed values here: the reserved ones lie below zero and count downwards,
  // so they cannot meet the ordinary ids counting up from the other side.
  EXPECT_LT(static_cast<int32_t>(c->id), 0);
  EXPECT_EQ(static_cast<int32_t>(d->id), static_cast<int32_t>(c->id) - 1);

  // Ordinary ids continue where they were.
  kel *e = _kel_new_kel();
  EXPECT_EQ(e->id, b->id + 1);

  // None of these objects was ever opened, so they are deleted directly and not closed.
  for (kel *k : {a, b, c, d, e}) _kel_delete_kel(k);
}

TEST(ObjectIds, NewObjectState) {
  kel *a = _kel_new_kel();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->architecture, &kel_default_arch_struct);
  EXPECT_NE(a->pool, nullptr);
  EXPECT_EQ(a->section_table.bucket_count, 13u);
  // This is the direction from which kel_make_writable accepts an object; once it is read or
  // write, that call refuses.
  EXPECT_EQ(a->direction, kel_dir_none);
  EXPECT_EQ(a->format, kel_format_unknown);
  _kel_delete_kel(a);
}

// Pairs a mode string, as fopen takes it, with the direction the opened object must report.
struct ModeCase {
  const char *mode;
  kel_direction direction;
};

class OpenModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(OpenModes, DirectionFollowsTheMode) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path("f");
  // The file has to exist beforehand, because the "r" modes do not create one.
  ASSERT_TRUE(write_file(path, pattern_bytes(64, 1)));

  // The -1 means that there is no descriptor to adopt, so the file is opened by its name.
  kel *obj = kel_fopen(path.c_str(), nullptr, GetParam().mode, -1);
  ASSERT_NE(obj, nullptr) << kel_errmsg(kel_get_error());
  EXPECT_EQ(obj->direction, GetParam().direction);
  EXPECT_TRUE(obj->cacheable);
  EXPECT_TRUE(obj->created_before);
  EXPECT_STREQ(obj->filename, path.c_str());
  EXPECT_TRUE(kel_close_all_done(obj));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, OpenModes,
    ::testing::Values(ModeCase{"r", kel_dir_read}, ModeCase{"rb", kel_dir_read},
                      ModeCase{"r+", kel_dir_both},
                      ModeCase{"rb+", kel_dir_both},
                      ModeCase{"w", kel_dir_write},
                      ModeCase{"wb+", kel_dir_both},
                      ModeCase{"a", kel_dir_write},
                      ModeCase{"a+", kel_dir_both}),
    [](const auto &info) {
      std::string mode;
      // Test names may hold only letters, digits and underscores, and must differ. Spelling out
      // the plus turns "rb+" into "rb_plus", which keeps it apart from "rb".
      for (const char *c = info.param.mode; *c != '\0'; ++c) mode += *c == '+' ? std::string("_plus") : std::string(1, *c);
      return kel_test::test_name(mode);
    });

// Pairs the access flag given to open() with the direction expected of the object; no mode string
// is passed, so the direction has to come from the descriptor.
struct FdCase {
  int access;
  kel_direction direction;
};

class FdOpen : public ::testing::TestWithParam<FdCase> {};

TEST_P(FdOpen, DescriptorAccessGivesDirection) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path("f");
  const std::vector<uint8_t> bytes = pattern_bytes(256, 2);
  ASSERT_TRUE(write_file(path, bytes));

  const int fd = open(path.c_str(), GetParam().access);
  ASSERT_GE(fd, 0);
  // The object takes over the descriptor: the test never closes fd itself and checks at the end
  // that closing the object did.
  kel *obj = kel_fdopenr(path.c_str(), nullptr, fd);
  ASSERT_NE(obj, nullptr) << kel_errmsg(kel_get_error());
  EXPECT_EQ(obj->direction, GetParam().direction);
  // Unlike an object opened by name, one made from a descriptor is not handed to the file cache
  // for closing and reopening.
  EXPECT_FALSE(obj->cacheable);

  if (GetParam().direction == kel_dir_write) {
    // A write-only descriptor writes, and opening it truncated nothing.
    const uint8_t patch[4] = {1, 2, 3, 4};
    EXPECT_EQ(kel_bwrite(patch, 4, obj), 4);
    EXPECT_TRUE(kel_close_all_done(obj));
    std::vector<uint8_t> want = bytes;
    // Only the first four bytes may change. Comparing the whole file shows that the other 252
    // survived, which they would not if opening had truncated it.
    memcpy(want.data(), patch, 4);
    EXPECT_EQ(read_file(path), want);
  } else {
    uint8_t buf[256];
    EXPECT_EQ(kel_bread(buf, sizeof buf, obj), 256);
    EXPECT_EQ(memcmp(buf, bytes.data(), 256), 0);
    EXPECT_TRUE(kel_close_all_done(obj));
  }
  EXPECT_FALSE(descriptor_is_open(fd));
}

INSTANTIATE_TEST_SUITE_P(Access, FdOpen,
                         ::testing::Values(FdCase{O_RDONLY, kel_dir_read},
                                           FdCase{O_WRONLY, kel_dir_write},
                                           FdCase{O_RDWR, kel_dir_both}),
                         ([](const auto &info) {
                           // The masked access mode serves as the index: O_RDONLY, O_WRONLY and
                           // O_RDWR are 0, 1 and 2. The fourth entry keeps the remaining value, 3,
                           // inside the table.
                           static const char *const access[] = {"read_only", "write_only", "read_write", "other"};
                           return kel_test::test_name(access[info.param.access & O_ACCMODE]);
                         }));

TEST(FdOwnership, EveryFailureClosesTheDescriptor) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path("f");
  ASSERT_TRUE(write_file(path, pattern_bytes(16, 3)));

  // Unknown target.
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Ownership of fd passes with the call even when it fails, so a caller must not close the
  // descriptor after a null result.
  EXPECT_EQ(kel_fdopenr(path.c_str(), "no-such-target", fd), nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_invalid_target);
  EXPECT_FALSE(descriptor_is_open(fd));

  // A mode the descriptor cannot give: the stream cannot be made.
  fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // A stream for writing cannot be made on a read-only descriptor. The failure comes from the
  // system, hence system_call, and the descriptor is closed all the same.
  EXPECT_EQ(kel_fopen(path.c_str(), nullptr, "w", fd), nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_system_call);
  EXPECT_FALSE(descriptor_is_open(fd));

  // A descriptor that is not open at all.
  EXPECT_EQ(kel_fdopenr(path.c_str(), nullptr, fd), nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_system_call);
}

TEST(Create, NeedsATemplate) {
  // Cleared first so that an error left by an earlier call cannot satisfy the check below.
  kel_set_error(kel_error_none);
  EXPECT_EQ(kel_create("out", nullptr), nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
}

TEST(Create, MakeWritableOnlyForCreatedObjects) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path("f");
  ASSERT_TRUE(write_file(path, pattern_bytes(16, 4)));
  kel *obj = kel_openr(path.c_str(), nullptr);
  ASSERT_NE(obj, nullptr);
  kel_set_error(kel_error_none);
  // An object opened from a file already has a direction, so it can be turned neither into a
  // writable image nor into a readable one.
  EXPECT_FALSE(kel_make_writable(obj));
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  EXPECT_FALSE(kel_make_readable(obj));
  EXPECT_TRUE(kel_close_all_done(obj));

  kel *fresh = _kel_new_kel();
  ASSERT_NE(fresh, nullptr);
  ASSERT_TRUE(kel_make_writable(fresh));
  EXPECT_EQ(fresh->direction, kel_dir_write);
  EXPECT_NE(fresh->flags & KEL_FLAG_IN_MEMORY, 0u);
  EXPECT_EQ(fresh->iovec, &_kel_memory_iovec);
  // The first call set the direction to write, so a second one is refused and does not replace the
  // image.
  EXPECT_FALSE(kel_make_writable(fresh));
  // The image is released with the object.
  EXPECT_EQ(kel_bwrite("abc", 3, fresh), 3);
  EXPECT_TRUE(kel_close_all_done(fresh));
}

// A target whose object writing and creation succeed (or fail on
// request), recording the calls.
int writes = 0;
// Makes count_write fail when false. It is shared by the tests in this file, so a test that clears
// it must set it back to true.
bool write_ok = true;
// Counts the call before returning the result, so failed attempts are included in writes.
bool count_write(kel *) {
  ++writes;
  return write_ok;
}
// Installed as the set_format hook, so that kel_create can give the object its format without the
// real back end preparing anything.
bool accept(kel *) { return true; }

kel_target writable_target() {
  // Works on a copy of the x86-64 ELF target, so the shared one stays unchanged. Only the two
  // hooks for kel_format_object are replaced; the other entries remain those of the original.
  kel_target t = x86_64_elf64_vec;
  t.set_format[kel_format_object] = accept;
  t.write_contents[kel_format_object] = count_write;
  return t;
}

TEST(Create, FromTemplateAndThroughMemory) {
  // Static because the objects keep a pointer to the target, which therefore has to outlive them.
  static const kel_target target = writable_target();
  kel *templ = _kel_new_kel();
  ASSERT_NE(templ, nullptr);
  templ->target = &target;

  // The template supplies just its target. The new object has neither direction nor stream until
  // kel_make_writable gives it an image.
  kel *out = kel_create("created", templ);
  ASSERT_NE(out, nullptr) << kel_errmsg(kel_get_error());
  EXPECT_EQ(out->target, &target);
  EXPECT_EQ(out->direction, kel_dir_none);
  EXPECT_EQ(out->format, kel_format_object);
  EXPECT_EQ(out->stream, nullptr);
  EXPECT_STREQ(out->filename, "created");

  ASSERT_TRUE(kel_make_writable(out));
  ASSERT_EQ(kel_bwrite("contents", 8, out), 8);
  // Given a non-null value so that the check after kel_make_readable can see it being cleared.
  out->user_data = out;
  writes = 0;
  // Has the target write its contents once, then turns the same image around for reading and
  // recognises it afresh, clearing what belonged to the writing phase.
  ASSERT_TRUE(kel_make_readable(out));
  EXPECT_EQ(writes, 1);
  // The position is wherever the last recogniser of the format check
  // left it.
  EXPECT_EQ(out->direction, kel_dir_read);
  EXPECT_EQ(out->user_data, nullptr);
  EXPECT_TRUE(out->target_by_default);
  EXPECT_NE(out->flags & KEL_FLAG_IN_MEMORY, 0u);
  ASSERT_EQ(kel_seek(out, 0, SEEK_SET), 0);
  // Zeroed, so that the eight bytes read are followed by a terminator and can be compared as a
  // string.
  char buf[16] = {};
  EXPECT_EQ(kel_bread(buf, sizeof buf, out), 8);
  EXPECT_STREQ(buf, "contents");
  EXPECT_TRUE(kel_close_all_done(out));
  _kel_delete_kel(templ);
}

TEST(Close, FailedWriteReleasesNothing) {
  static const kel_target target = writable_target();
  kel *templ = _kel_new_kel();
  ASSERT_NE(templ, nullptr);
  templ->target = &target;
  // A null name is accepted here; the object lives only in memory.
  kel *out = kel_create(nullptr, templ);
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(kel_make_writable(out));
  ASSERT_EQ(kel_bwrite("x", 1, out), 1);

  write_ok = false;
  writes = 0;
  // kel_close runs the target's write_contents first. When that fails it returns false and the
  // object stays with the caller, who still has to close it.
  EXPECT_FALSE(kel_close(out));
  EXPECT_EQ(writes, 1);
  // Still a valid object with its image.
  EXPECT_EQ(static_cast<kel_memory_image *>(out->stream)->size, 1u);
  write_ok = true;
  EXPECT_TRUE(kel_close(out));
  // The second close repeats the write instead of remembering the failed one, so the count goes
  // from 1 to 2.
  EXPECT_EQ(writes, 2);
  _kel_delete_kel(templ);
}

// ---- Execute permission at close ----

class Umask022 : public ::testing::Test {
 protected:
  // The mask belongs to the whole process, so TearDown restores it. With 022 a new file gets 0666
  // & ~022 = 0644, and full execute permission comes out as 0777 & ~022 = 0755, the values checked
  // below.
  void SetUp() override { old_ = umask(022); }
  void TearDown() override { umask(old_); }
  mode_t old_ = 0;
};

mode_t mode_of(const std::string &path) {
  struct stat sb;
  // Keeps the permission and set-id bits and drops the file type. A failed stat gives 0, which
  // matches none of the modes expected of the regular files.
  return stat(path.c_str(), &sb) == 0 ? (sb.st_mode & 07777) : 0;
}

TEST_F(Umask022, WrittenExecutableGetsExecuteBits) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path("exe");
  kel *obj = kel_openw(path.c_str(), nullptr);
  ASSERT_NE(obj, nullptr) << kel_errmsg(kel_get_error());
  EXPECT_EQ(mode_of(path), 0644u);
  // The literal is split because E is a hexadecimal digit: written as one string, the escape would
  // run on and swallow it.
  EXPECT_EQ(kel_bwrite("\x7f" "ELF", 4, obj), 4);
  obj->flags |= KEL_FLAG_EXECUTABLE;
  // The bits are added during the close, after the flags are known: 0644 turns into 0755, so the
  // umask still limits who gets them.
  EXPECT_TRUE(kel_close_all_done(obj));
  EXPECT_EQ(mode_of(path), 0755u);
}

TEST_F(Umask022, ReadWriteObjectKeepsItsMode) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path("lib");
  ASSERT_TRUE(write_file(path, pattern_bytes(16, 6)));
  // Sets the mode outright, so the test does not depend on how write_file creates its files.
  chmod(path.c_str(), 0644);
  // "r+" gives the direction both. Only output opened purely for writing gains execute bits, so
  // the existing file must stay at 0644 despite the flag set below.
  kel *obj = kel_fopen(path.c_str(), nullptr, "r+", -1);
  ASSERT_NE(obj, nullptr);
  obj->flags |= KEL_FLAG_DYNAMIC;
  EXPECT_TRUE(kel_close_all_done(obj));
  EXPECT_EQ(mode_of(path), 0644u);
}

TEST_F(Umask022, NonRegularOutputKeepsItsMode) {
  const mode_t before = mode_of("/dev/null");
  // The object is write-only and marked executable, like the one that does gain the bits; what
  // differs is that the output is a device and not a regular file.
  kel *obj = kel_fopen("/dev/null", nullptr, "w", -1);
  ASSERT_NE(obj, nullptr);
  obj->flags |= KEL_FLAG_EXECUTABLE;
  EXPECT_TRUE(kel_close_all_done(obj));
  EXPECT_EQ(mode_of("/dev/null"), before);
}

// ---- File flags ----

TEST(FileFlags, Rules) {
  kel *obj = _kel_new_kel();
  ASSERT_NE(obj, nullptr);
  obj->target = &x86_64_elf64_vec;

  kel_set_error(kel_error_none);
  // The format is still unknown, and that is refused with wrong_format before direction or flags
  // come into play.
  EXPECT_FALSE(kel_set_file_flags(obj, KEL_FLAG_RELOCS));
  EXPECT_EQ(kel_get_error(), kel_error_wrong_format);

  obj->format = kel_format_object;
  obj->direction = kel_dir_read;
  // A known starting value, so that the refused call on a read object can be seen to leave the
  // flags alone.
  obj->flags = KEL_FLAG_SYMBOLS;
  EXPECT_FALSE(kel_set_file_flags(obj, KEL_FLAG_RELOCS));
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  EXPECT_EQ(obj->flags, KEL_FLAG_SYMBOLS);

  obj->direction = kel_dir_write;
  const uint32_t supported = obj->target->supported_file_flags;
  kel_set_error(kel_error_none);
  EXPECT_TRUE(kel_set_file_flags(obj, supported));
  EXPECT_EQ(obj->flags, supported);
  EXPECT_EQ(kel_get_error(), kel_error_none);

  // Unsupported flags are stored, but the call fails.
  const uint32_t unsupported = ~supported & 0xfffffu;
  if (unsupported != 0) {
    EXPECT_FALSE(kel_set_file_flags(obj, unsupported));
    EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
    // The argument replaces the old flags and is not merged with them: the supported ones stored a
    // moment ago are gone. Callers cannot take a false result to mean that nothing changed.
    EXPECT_EQ(obj->flags, unsupported);
  }
  _kel_delete_kel(obj);
}

// ---- Pool allocation ----

TEST(PoolAllocation, SizesAndFailures) {
  kel *obj = _kel_new_kel();
  ASSERT_NE(obj, nullptr);

  auto *p = static_cast<char *>(kel_alloc(obj, 0));
  auto *q = static_cast<char *>(kel_alloc(obj, 0));
  ASSERT_NE(p, nullptr);
  ASSERT_NE(q, nullptr);
  // An empty request still uses up eight bytes, so two of them get different addresses.
  EXPECT_EQ(q - p, 8);

  struct Case {
    uint64_t count, size;
  };
  // The first two sizes fit in 64 bits but are too large to serve. The others overflow when
  // multiplied: 2^33 * 2^33 = 2^66 wraps to 0, and 3 * 0x6000000000000000 wraps to
  // 0x2000000000000000. A product taken without an overflow check could pass for a small request.
  for (const Case c : {Case{1, UINT64_C(1) << 63}, Case{1, ~UINT64_C(0)},
                       Case{UINT64_C(1) << 33, UINT64_C(1) << 33},
                       Case{3, UINT64_C(0x6000000000000000)}}) {
    kel_set_error(kel_error_none);
    // kel_alloc takes a single size, so it can share only the cases with a count of one.
    if (c.count == 1) {
      EXPECT_EQ(kel_alloc(obj, c.size), nullptr);
      EXPECT_EQ(kel_get_error(), kel_error_no_memory);
      kel_set_error(kel_error_none);
    }
    EXPECT_EQ(kel_alloc2(obj, c.count, c.size), nullptr);
    EXPECT_EQ(kel_get_error(), kel_error_no_memory);
    kel_set_error(kel_error_none);
    EXPECT_EQ(kel_zalloc2(obj, c.count, c.size), nullptr);
    EXPECT_EQ(kel_get_error(), kel_error_no_memory);
  }

  auto *z = static_cast<unsigned char *>(kel_zalloc2(obj, 100, 10));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(z[i], 0);

  // Releasing returns the block and everything after it.
  void *r = kel_alloc(obj, 16);
  kel_alloc(obj, 16);
  kel_release(obj, r);
  // Getting r's address again shows that the pool went back to that point; the block allocated
  // after r was given up with it.
  EXPECT_EQ(kel_alloc(obj, 16), r);

  // Drops the pool while the object itself lives on. Later allocations must then fail with
  // no_memory, and deleting the object must cope with the missing pool.
  EXPECT_TRUE(_kel_free_cached_info(obj));
  EXPECT_EQ(obj->pool, nullptr);
  kel_set_error(kel_error_none);
  EXPECT_EQ(kel_alloc(obj, 8), nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_no_memory);
  _kel_delete_kel(obj);
}

// ---- Caller streams ----

struct CallerFile {
  std::vector<uint8_t> bytes;
  int fail_reads = 0;  // reads to fail with -1
  int closes = 0;
  int stats = 0;
};

// The closure itself becomes the stream, which is why the callbacks below can cast stream back to
// CallerFile.
void *caller_open(kel *, void *closure) { return closure; }

int64_t caller_pread(kel *, void *stream, void *buf, int64_t n, int64_t off) {
  auto *f = static_cast<CallerFile *>(stream);
  // Each failure uses up one unit, so fail_reads = 1 makes a single read fail and the next one
  // succeed.
  if (f->fail_reads > 0) {
    --f->fail_reads;
    return -1;
  }
  if (off >= static_cast<int64_t>(f->bytes.size())) return 0;
  const int64_t left = static_cast<int64_t>(f->bytes.size()) - off;
  // Clips at the end of the data: with 100 bytes, a read of 10 at offset 95 returns 5. At or past
  // the end the result is 0, not an error.
  if (n > left) n = left;
  memcpy(buf, f->bytes.data() + off, static_cast<size_t>(n));
  return n;
}

int caller_close(kel *, void *stream) {
  ++static_cast<CallerFile *>(stream)->closes;
  return 0;
}

int caller_stat(kel *, void *stream, struct stat *sb) {
  auto *f = static_cast<CallerFile *>(stream);
  ++f->stats;
  sb->st_size = static_cast<off_t>(f->bytes.size());
  return 0;
}

TEST(CallerStream, FailedReadLeavesPosition) {
  CallerFile file{pattern_bytes(100, 7)};
  kel *obj = kel_openr_iovec("caller", nullptr, caller_open, &file,
                              caller_pread, caller_close, caller_stat);
  ASSERT_NE(obj, nullptr);
  uint8_t buf[10];
  ASSERT_EQ(kel_bread(buf, 10, obj), 10);
  file.fail_reads = 1;
  // The failed read must not advance the position. It stays at 10, so the retry below returns
  // bytes 10 to 19 without a seek.
  EXPECT_EQ(kel_bread(buf, 10, obj), -1);
  EXPECT_EQ(obj->position, 10u);
  EXPECT_EQ(kel_tell(obj), 10);
  ASSERT_EQ(kel_bread(buf, 10, obj), 10);
  EXPECT_EQ(memcmp(buf, file.bytes.data() + 10, 10), 0);
  EXPECT_EQ(kel_get_size(obj), 100u);
  // The size came from the stat callback, which was asked exactly once.
  EXPECT_EQ(file.stats, 1);
  // The object is read-only.
  EXPECT_EQ(kel_bwrite(buf, 1, obj), -1);
  EXPECT_TRUE(kel_close_all_done(obj));
  EXPECT_EQ(file.closes, 1);
}

TEST(CallerStream, OpenFailureReleasesTheObject) {
  // A null stream is how an opener reports failure; no object may come back from it.
  auto open_nothing = [](kel *, void *) -> void * { return nullptr; };
  EXPECT_EQ(kel_openr_iovec("caller", nullptr, open_nothing, nullptr,
                            caller_pread, caller_close, nullptr),
            nullptr);
  CallerFile file{pattern_bytes(4, 8)};
  EXPECT_EQ(kel_openr_iovec("caller", "no-such-target", caller_open, &file,
                            caller_pread, caller_close, nullptr),
            nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_invalid_target);
  // The unknown target is refused without a call to the close callback, so whatever the closure
  // refers to remains the caller's.
  EXPECT_EQ(file.closes, 0);
}

// ---- The four ways of opening a file read the same bytes ----

std::vector<uint8_t> read_all(kel *obj, size_t chunk) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    const int64_t got = kel_bread(buf.data(), chunk, obj);
    // Stops at the end of data and on failure alike. A failed read therefore shows up in the
    // caller's comparison as missing bytes.
    if (got <= 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + got);
  }
  return out;
}

int64_t fd_pread(kel *, void *stream, void *buf, int64_t n, int64_t off) {
  // Undoes the offset of one that fd_open adds; fd_close has to do the same.
  return pread(static_cast<int>(reinterpret_cast<intptr_t>(stream)) - 1, buf,
               static_cast<size_t>(n), off);
}
int fd_close(kel *, void *stream) {
  return close(static_cast<int>(reinterpret_cast<intptr_t>(stream)) - 1);
}
void *fd_open(kel *obj, void *) {
  const int fd = open(obj->filename, O_RDONLY | O_CLOEXEC);
  // Stores the descriptor plus one, since descriptor 0 would otherwise become a null pointer and
  // look like a failed open.
  return fd < 0 ? nullptr : reinterpret_cast<void *>(intptr_t{fd} + 1);
}

TEST(OpenWays, ReadIdenticalBytes) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path("data");
  // The size is no multiple of the 4093-byte chunk used below: 73 full reads give 298789 bytes and
  // the last one 1211. Reads thus straddle the usual buffer boundaries and end with a short one.
  const std::vector<uint8_t> bytes = pattern_bytes(300000, 9);
  ASSERT_TRUE(write_file(path, bytes));

  std::vector<kel *> objects;
  objects.push_back(kel_openr(path.c_str(), nullptr));
  // The descriptor here and the FILE on the next line belong to their objects from now on; closing
  // the objects is the only cleanup.
  objects.push_back(kel_fdopenr(path.c_str(), nullptr, open(path.c_str(), O_RDONLY)));
  objects.push_back(kel_openstreamr(path.c_str(), nullptr, fopen(path.c_str(), "r")));
  objects.push_back(kel_openr_iovec(path.c_str(), nullptr, fd_open, nullptr,
                                    fd_pread, fd_close, nullptr));
  for (kel *obj : objects) {
    ASSERT_NE(obj, nullptr) << kel_errmsg(kel_get_error());
    EXPECT_EQ(read_all(obj, 4093), bytes);
    EXPECT_EQ(kel_tell(obj), static_cast<int64_t>(bytes.size()));
    // Back to a middle position, then the rest.
    ASSERT_EQ(kel_seek(obj, 1000, SEEK_SET), 0);
    // The relative seek follows an absolute one to 1000, so reading resumes at 1024. Both come
    // after the end was reached, which must not keep the object from going back.
    ASSERT_EQ(kel_seek(obj, 24, SEEK_CUR), 0);
    const std::vector<uint8_t> rest(bytes.begin() + 1024, bytes.end());
    EXPECT_EQ(read_all(obj, 65536), rest);
  }
  // Only the object opened by name may be cached; those made from a ready descriptor or FILE stay
  // outside the cache.
  EXPECT_EQ(objects[0]->cacheable, 1u);
  EXPECT_EQ(objects[1]->cacheable, 0u);
  EXPECT_EQ(objects[2]->cacheable, 0u);
  EXPECT_EQ(kel_get_size(objects[0]), bytes.size());
  EXPECT_EQ(kel_get_size(objects[2]), bytes.size());
  for (kel *obj : objects) EXPECT_TRUE(kel_close_all_done(obj));
}

}  // namespace
