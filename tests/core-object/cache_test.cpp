// The open-file cache: its limit, many files read through few descriptors,
// reopening at the saved position, output files reopened without
// truncation, and the reopening report for files that vanished.

#include <fcntl.h>
#include <cerrno>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kel/error.h"
#include "kel/io.h"
#include "kel/object.h"
#include "scratch.h"
#include "tests/common/param-name.h"

namespace {

// The limit is computed once per process, so each case runs in a fresh
// process with the descriptor limit lowered first.
void lower_descriptor_limit(rlim_t n) {
  struct rlimit r;
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = n;
  if (r.rlim_max != RLIM_INFINITY && r.rlim_max < n) r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

[[noreturn]] void finish(bool ok, const std::string &why) {
  if (!ok) fprintf(stderr, "%s\n", why.c_str());
  fflush(stderr);
  _exit(ok ? 0 : 1);
}

class CacheProcess : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

struct LimitCase {
  rlim_t soft;
  int limit;
};

class CacheLimit : public ::testing::TestWithParam<LimitCase> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(CacheLimit, OneEighthOfTheDescriptorLimit) {
  const LimitCase c = GetParam();
  EXPECT_EXIT(
      {
        lower_descriptor_limit(c.soft);
        const int got = kel_cache_max_open();
        finish(got == c.limit, "limit " + std::to_string(got));
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Limits, CacheLimit,
                         ::testing::Values(LimitCase{64, 10}, LimitCase{40, 10},
                                           LimitCase{1024, 128}),
                         [](const auto &info) {
                           return kel_test::test_name("soft", info.param.soft, "limit", info.param.limit);
                         });

TEST_F(CacheProcess, ManyFilesThroughFewDescriptors) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  constexpr int kFiles = 200;
  std::vector<std::string> paths;
  std::vector<std::vector<uint8_t>> contents;
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back(dir.path("f" + std::to_string(i)));
    contents.push_back(pattern_bytes(1000 + 37 * static_cast<size_t>(i), i + 1));
    ASSERT_TRUE(write_file(paths.back(), contents.back()));
  }

  EXPECT_EXIT(
      {
        lower_descriptor_limit(64);
        if (kel_cache_max_open() != 10) finish(false, "limit not 10");
        const int baseline = open_descriptor_count();
        int most = 0;
        std::vector<kel *> objects;
        std::vector<uint64_t> pos(kFiles, 0);
        for (int i = 0; i < kFiles; ++i) {
          kel *obj = kel_openr(paths[i].c_str(), nullptr);
          if (obj == nullptr) finish(false, "open " + paths[i]);
          objects.push_back(obj);
          most = std::max(most, open_descriptor_count() - baseline);
        }
        std::mt19937 gen(12345);
        uint8_t buf[300];
        for (int step = 0; step < 5000; ++step) {
          const int i = static_cast<int>(gen() % kFiles);
          const auto &want = contents[i];
          // Either continue where the object stood (after the cache may have
          // closed and reopened it) or seek somewhere first.
          if (gen() % 2 == 0 || pos[i] >= want.size()) {
            pos[i] = gen() % want.size();
            if (kel_seek(objects[i], static_cast<int64_t>(pos[i]), SEEK_SET) != 0)
              finish(false, "seek");
          }
          const size_t n = 1 + gen() % sizeof buf;
          const size_t expect = std::min(n, want.size() - pos[i]);
          const int64_t got = kel_bread(buf, n, objects[i]);
          if (got != static_cast<int64_t>(expect) ||
              memcmp(buf, want.data() + pos[i], expect) != 0)
            finish(false, "bytes of " + paths[i] + " at " + std::to_string(pos[i]));
          pos[i] += expect;
          if (kel_tell(objects[i]) != static_cast<int64_t>(pos[i]))
            finish(false, "tell");
          most = std::max(most, open_descriptor_count() - baseline);
        }
        for (kel *obj : objects)
          if (!kel_close_all_done(obj)) finish(false, "close");
        if (open_descriptor_count() != baseline) finish(false, "descriptor leak");
        // The cache fills up to its limit and never goes beyond it.
        finish(most == 10, "descriptors open at once: " + std::to_string(most));
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CacheProcess, DescriptorOpensAreNeverClosedToMakeRoom) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path("f");
  ASSERT_TRUE(write_file(path, pattern_bytes(100, 1)));
  EXPECT_EXIT(
      {
        lower_descriptor_limit(64);
        std::vector<kel *> objects;
        for (int i = 0; i < 12; ++i) {
          kel *obj =
              kel_fdopenr(path.c_str(), nullptr, open(path.c_str(), O_RDONLY));
          if (obj == nullptr) finish(false, "open");
          objects.push_back(obj);
        }
        for (kel *obj : objects)
          if (obj->stream == nullptr) finish(false, "closed to make room");
        // A file opened by name still gets in; nothing is closed.
        kel *named = kel_openr(path.c_str(), nullptr);
        if (named == nullptr || named->stream == nullptr) finish(false, "named");
        for (kel *obj : objects)
          if (obj->stream == nullptr) finish(false, "closed to make room");
        for (kel *obj : objects) kel_close_all_done(obj);
        kel_close_all_done(named);
        finish(true, "");
      },
      ::testing::ExitedWithCode(0), "");
}

// The client holds every descriptor the cache has not taken: an open that
// meets EMFILE gives back the least recently used cached stream and tries
// again, both for a new object and for one the cache must reopen.
TEST_F(CacheProcess, OpenThatMeetsEmfileGivesBackACachedStream) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  std::vector<std::string> paths;
  std::vector<std::vector<uint8_t>> contents;
  for (int i = 0; i < 4; ++i) {
    paths.push_back(dir.path("f" + std::to_string(i)));
    contents.push_back(pattern_bytes(200, 20 + i));
    ASSERT_TRUE(write_file(paths.back(), contents.back()));
  }
  EXPECT_EXIT(
      {
        lower_descriptor_limit(64);
        std::vector<kel *> objects;
        for (int i = 0; i < 3; ++i) {
          kel *obj = kel_openr(paths[i].c_str(), nullptr);
          if (obj == nullptr) finish(false, "open " + paths[i]);
          objects.push_back(obj);
        }
        std::vector<int> held;
        const int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd < 0) finish(false, "no /dev/null");
        held.push_back(null_fd);
        for (int fd; (fd = dup(null_fd)) >= 0;) held.push_back(fd);
        if (errno != EMFILE) finish(false, "descriptors not exhausted");

        // A new object: the oldest stream (f0) is closed to let it in.
        kel *fourth = kel_openr(paths[3].c_str(), nullptr);
        if (fourth == nullptr)
          finish(false, std::string("open at EMFILE: ") + kel_errmsg(kel_get_error()));
        if (objects[0]->stream != nullptr) finish(false, "f0 still open");
        objects.push_back(fourth);

        // f0 again: its reopen meets EMFILE too and gives back f1.
        uint8_t buf[200];
        if (kel_seek(objects[0], 0, SEEK_SET) != 0 ||
            kel_bread(buf, sizeof buf, objects[0]) != 200 ||
            memcmp(buf, contents[0].data(), 200) != 0)
          finish(false, "reading f0 after EMFILE");
        if (objects[1]->stream != nullptr) finish(false, "f1 still open");

        for (int fd : held) close(fd);
        for (kel *obj : objects)
          if (!kel_close_all_done(obj)) finish(false, "close");
        finish(true, "");
      },
      ::testing::ExitedWithCode(0), "");
}

// A file open for reading is taken not to change while it is open: its
// status is read once (the size asked for by every range check costs no
// system call), and reads and seeks keep their meaning through the block
// of bytes held for positioned reads.  A file open for writing is asked
// each time, as its size grows.
TEST(KeptStatus, ReadFileStatusTakenOnceWrittenFileAskedEachTime) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path("in");
  const std::vector<uint8_t> bytes = pattern_bytes(40000, 11);
  ASSERT_TRUE(write_file(path, bytes));
  kel *obj = kel_openr(path.c_str(), nullptr);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(kel_get_size(obj), bytes.size());
  FILE *more = fopen(path.c_str(), "ab");
  ASSERT_NE(more, nullptr);
  fputs("appended", more);
  fclose(more);
  EXPECT_EQ(kel_get_size(obj), bytes.size());
  // Small reads here and there, backwards and across the held block.
  uint8_t buf[20000];
  for (uint64_t at : {39990u, 100u, 16380u, 16390u, 0u, 32767u}) {
    ASSERT_EQ(kel_seek(obj, static_cast<int64_t>(at), SEEK_SET), 0);
    const size_t n = at + 10 <= bytes.size() ? 10 : bytes.size() - at;
    ASSERT_EQ(kel_bread(buf, 10, obj), 10) << at;
    EXPECT_EQ(memcmp(buf, bytes.data() + at, n), 0) << at;
    EXPECT_EQ(kel_tell(obj), static_cast<int64_t>(at + 10));
  }
  ASSERT_EQ(kel_seek(obj, 5, SEEK_SET), 0);
  ASSERT_EQ(kel_bread(buf, sizeof buf, obj), static_cast<int64_t>(sizeof buf));
  EXPECT_EQ(memcmp(buf, bytes.data() + 5, sizeof buf), 0);
  EXPECT_TRUE(kel_close_all_done(obj));

  kel *out = kel_openw(dir.path("out").c_str(), nullptr);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(kel_bwrite("12345", 5, out), 5);
  ASSERT_EQ(kel_flush(out), 0);
  EXPECT_EQ(kel_get_size(out), 5u);
  ASSERT_EQ(kel_bwrite("678", 3, out), 3);
  ASSERT_EQ(kel_flush(out), 0);
  EXPECT_EQ(kel_get_size(out), 8u);
  EXPECT_TRUE(kel_close_all_done(out));
}

// Two outputs written in turn, each by small and large writes at seeks
// back and forth, read back and told between, end as a model of their
// bytes says (the file written last is written with positioned writes,
// small writes gathered; reading, telling, flushing and switching to the
// other output must see or leave every byte).
TEST(KeptStatus, OutputsWrittenInTurnHoldEveryByte) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  std::mt19937 rng(7);
  const std::string paths[2] = {dir.path("a"), dir.path("b")};
  kel *outs[2] = {kel_openw(paths[0].c_str(), nullptr),
                  kel_openw(paths[1].c_str(), nullptr)};
  ASSERT_NE(outs[0], nullptr);
  ASSERT_NE(outs[1], nullptr);
  std::vector<uint8_t> model[2];
  for (int step = 0; step < 400; ++step) {
    const int w = static_cast<int>(rng() % 2);
    kel *out = outs[w];
    std::vector<uint8_t> &m = model[w];
    // Mostly small pieces, now and then one larger than the gathering
    // block; at the end, after a gap or back over written bytes.
    const size_t n = rng() % 8 == 0 ? 70000 + rng() % 5000 : 1 + rng() % 300;
    const uint64_t at = m.empty() || rng() % 3 == 0 ? m.size() + rng() % 50
                                                    : rng() % m.size();
    std::vector<uint8_t> piece(n);
    for (uint8_t &b : piece) b = static_cast<uint8_t>(rng());
    ASSERT_EQ(kel_seek(out, static_cast<int64_t>(at), SEEK_SET), 0);
    ASSERT_EQ(kel_bwrite(piece.data(), n, out), static_cast<int64_t>(n));
    if (m.size() < at + n) m.resize(at + n);
    memcpy(m.data() + at, piece.data(), n);
    EXPECT_EQ(kel_tell(out), static_cast<int64_t>(at + n));
    switch (rng() % 8) {
      case 0: {  // read back what was just written and a little before
        const uint64_t from = at > 10 ? at - 10 : 0;
        std::vector<uint8_t> got(at + n - from);
        ASSERT_EQ(kel_seek(out, static_cast<int64_t>(from), SEEK_SET), 0);
        ASSERT_EQ(kel_bread(got.data(), got.size(), out),
                  static_cast<int64_t>(got.size()));
        EXPECT_EQ(memcmp(got.data(), m.data() + from, got.size()), 0) << step;
        break;
      }
      case 1:
        ASSERT_EQ(kel_flush(out), 0);
        EXPECT_EQ(kel_get_size(out), m.size());
        break;
      default:
        break;
    }
  }
  for (int w = 0; w < 2; ++w) {
    ASSERT_TRUE(kel_close_all_done(outs[w]));
    EXPECT_EQ(read_file(paths[w]), model[w]) << paths[w];
  }
}

// Many files read in turn keep their status, not only the last few: the
// sizes asked again after the files grew are the ones first seen, and a
// file closed and another opened in its place is asked afresh.
TEST(KeptStatus, ManyFilesReadInTurnKeepTheirStatus) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  constexpr int kFiles = 24;
  std::vector<kel *> objs;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = dir.path("in" + std::to_string(i));
    ASSERT_TRUE(write_file(path, pattern_bytes(100 + 10 * i, i)));
    kel *obj = kel_openr(path.c_str(), nullptr);
    ASSERT_NE(obj, nullptr);
    objs.push_back(obj);
  }
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < kFiles; ++i) {
      EXPECT_EQ(kel_get_size(objs[i]), 100u + 10 * i) << round << " " << i;
      uint8_t byte;
      ASSERT_EQ(kel_seek(objs[i], 3, SEEK_SET), 0);
      ASSERT_EQ(kel_bread(&byte, 1, objs[i]), 1);
      if (round == 0) {
        FILE *more = fopen(dir.path("in" + std::to_string(i)).c_str(), "ab");
        ASSERT_NE(more, nullptr);
        fputs("appended", more);
        fclose(more);
      }
    }
  for (kel *obj : objs) ASSERT_TRUE(kel_close_all_done(obj));
  for (int i = 0; i < kFiles; ++i) {
    // New files, likely where the old records were: their own sizes.
    const std::string path = dir.path("new" + std::to_string(i));
    ASSERT_TRUE(write_file(path, pattern_bytes(7 + i, i)));
    objs[i] = kel_openr(path.c_str(), nullptr);
    ASSERT_NE(objs[i], nullptr);
    EXPECT_EQ(kel_get_size(objs[i]), 7u + i) << i;
  }
  for (kel *obj : objs) EXPECT_TRUE(kel_close_all_done(obj));
}

// One output filled in many places in turn, as a linker fills its output
// sections input by input: pieces that extend a place, fall inside one
// already written, bridge two places or cover several, more places than
// are gathered at once, and large pieces, end as a model of the bytes says.
TEST(KeptStatus, OutputFilledInManyPlacesHoldsEveryByte) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  std::mt19937 rng(11);
  const std::string path = dir.path("out");
  kel *out = kel_openw(path.c_str(), nullptr);
  ASSERT_NE(out, nullptr);
  std::vector<uint8_t> model;
  // Places 40 KB apart; each grows from its start.
  constexpr int kPlaces = 48;
  std::vector<uint64_t> end(kPlaces);
  for (int p = 0; p < kPlaces; ++p) end[p] = uint64_t{40000} * p;
  for (int step = 0; step < 3000; ++step) {
    const int p = static_cast<int>(rng() % (step < 1500 ? 20 : kPlaces));
    uint64_t at = end[p];
    size_t n = 1 + rng() % 2000;
    switch (rng() % 10) {
      case 0:  // back inside what the place holds
        at = uint64_t{40000} * p + rng() % (end[p] - uint64_t{40000} * p + 1);
        break;
      case 1:  // across the start of the next place
        at = uint64_t{40000} * (p + 1) - rng() % 500 - 1;
        n = 1000;
        break;
      case 2:  // larger than a gathered block, over several places
        at = uint64_t{40000} * p + rng() % 1000;
        n = 70000 + rng() % 60000;
        break;
      default:  // on at the place's end
        break;
    }
    std::vector<uint8_t> piece(n);
    for (uint8_t &b : piece) b = static_cast<uint8_t>(rng());
    ASSERT_EQ(kel_seek(out, static_cast<int64_t>(at), SEEK_SET), 0);
    ASSERT_EQ(kel_bwrite(piece.data(), n, out), static_cast<int64_t>(n));
    if (model.size() < at + n) model.resize(at + n);
    memcpy(model.data() + at, piece.data(), n);
    if (at + n > end[p] && at + n <= uint64_t{40000} * (p + 1)) end[p] = at + n;
    if (step % 500 == 499) {
      // Reading back sees every gathered byte.
      const uint64_t from = uint64_t{40000} * (rng() % 20);
      ASSERT_LT(from, model.size());
      std::vector<uint8_t> got(std::min<uint64_t>(50000, model.size() - from));
      ASSERT_EQ(kel_seek(out, static_cast<int64_t>(from), SEEK_SET), 0);
      ASSERT_EQ(kel_bread(got.data(), got.size(), out), static_cast<int64_t>(got.size()));
      EXPECT_EQ(memcmp(got.data(), model.data() + from, got.size()), 0) << step;
    }
  }
  ASSERT_TRUE(kel_close_all_done(out));
  EXPECT_EQ(read_file(path), model);
}

// ---- Reopening ----

std::vector<std::string> reports;

void capture_handler(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string line = format;
  if (line.rfind("reopening %B: %s", 0) == 0) {
    kel *obj = va_arg(ap, kel *);
    const char *text = va_arg(ap, const char *);
    line = std::string("reopening ") + obj->filename + ": " + text;
  }
  va_end(ap);
  reports.push_back(line);
}

class Reopen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    reports.clear();
    old_ = kel_set_error_handler(capture_handler);
  }
  void TearDown() override { kel_set_error_handler(old_); }
  ScratchDir dir_;
  kel_error_handler_type old_ = nullptr;
};

TEST_F(Reopen, ReadContinuesAtTheSavedPosition) {
  const std::string path = dir_.path("in");
  const std::vector<uint8_t> bytes = pattern_bytes(5000, 5);
  ASSERT_TRUE(write_file(path, bytes));
  kel *obj = kel_openr(path.c_str(), nullptr);
  ASSERT_NE(obj, nullptr);
  uint8_t buf[100];
  ASSERT_EQ(kel_seek(obj, 1234, SEEK_SET), 0);
  ASSERT_EQ(kel_bread(buf, 10, obj), 10);
  ASSERT_TRUE(kel_cache_close(obj));
  EXPECT_EQ(obj->stream, nullptr);
  EXPECT_EQ(kel_tell(obj), 1244);
  ASSERT_EQ(kel_bread(buf, 100, obj), 100);
  EXPECT_EQ(memcmp(buf, bytes.data() + 1244, 100), 0);
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(kel_close_all_done(obj));
}

TEST_F(Reopen, OutputIsReopenedWithoutTruncation) {
  const std::string path = dir_.path("out");
  kel *obj = kel_openw(path.c_str(), nullptr);
  ASSERT_NE(obj, nullptr);
  ASSERT_EQ(kel_bwrite("first,", 6, obj), 6);
  ASSERT_TRUE(kel_cache_close_all());
  EXPECT_EQ(obj->stream, nullptr);
  ASSERT_EQ(kel_bwrite("second", 6, obj), 6);
  EXPECT_TRUE(kel_close_all_done(obj));
  const std::vector<uint8_t> got = read_file(path);
  EXPECT_EQ(std::string(got.begin(), got.end()), "first,second");
}

TEST_F(Reopen, VanishedOutputIsNotRecreated) {
  const std::string path = dir_.path("out");
  kel *obj = kel_openw(path.c_str(), nullptr);
  ASSERT_NE(obj, nullptr);
  ASSERT_EQ(kel_bwrite("data", 4, obj), 4);
  ASSERT_TRUE(kel_cache_close(obj));
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_NE(kel_bwrite("more", 4, obj), 4);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "reopening " + path + ": No such file or directory");
  struct stat sb;
  EXPECT_NE(stat(path.c_str(), &sb), 0);
  kel_close_all_done(obj);
}

TEST_F(Reopen, VanishedInputFailsWithTheReport) {
  const std::string path = dir_.path("in");
  ASSERT_TRUE(write_file(path, pattern_bytes(100, 6)));
  kel *obj = kel_openr(path.c_str(), nullptr);
  ASSERT_NE(obj, nullptr);
  ASSERT_TRUE(kel_cache_close(obj));
  ASSERT_EQ(rename(path.c_str(), (path + ".moved").c_str()), 0);
  uint8_t buf[10];
  EXPECT_EQ(kel_bread(buf, 10, obj), 0);
  EXPECT_NE(kel_seek(obj, 5, SEEK_SET), 0);
  struct stat sb;
  EXPECT_LT(kel_stat(obj, &sb), 0);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0], "reopening " + path + ": No such file or directory");
  EXPECT_TRUE(kel_close_all_done(obj));
}

TEST_F(Reopen, OpenwReplacesANonEmptyFileAndReusesAnEmptyOne) {
  const std::string path = dir_.path("out");
  const std::string link = dir_.path("link");
  ASSERT_TRUE(write_file(path, pattern_bytes(50, 7)));
  ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
  kel *obj = kel_openw(path.c_str(), nullptr);
  ASSERT_NE(obj, nullptr);
  ASSERT_EQ(kel_bwrite("new", 3, obj), 3);
  EXPECT_TRUE(kel_close_all_done(obj));
  // The old file lives on under its other name.
  EXPECT_EQ(read_file(link).size(), 50u);
  EXPECT_EQ(read_file(path).size(), 3u);

  const std::string empty = dir_.path("empty");
  ASSERT_TRUE(write_file(empty, {}));
  struct stat before, after;
  ASSERT_EQ(stat(empty.c_str(), &before), 0);
  obj = kel_openw(empty.c_str(), nullptr);
  ASSERT_NE(obj, nullptr);
  EXPECT_TRUE(kel_close_all_done(obj));
  ASSERT_EQ(stat(empty.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  kel_set_error(kel_error_none);
  EXPECT_EQ(kel_openw(dir_.path("no-dir/out").c_str(), nullptr), nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_system_call);
}

}  // namespace
