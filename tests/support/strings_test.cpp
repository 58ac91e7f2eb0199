// Joining texts, file names, base names, canonical paths, removal of
// ordinary files, the current directory and relocated prefixes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kel/support.h"
#include "support/paths.h"
#include "tests/common/scratch-dir.h"

namespace {

// Checks the text-joining calls, file name comparison, base names, and the path helpers that need
// a real file system. Functions that return allocated text are mostly read through take, which
// copies and frees the result and turns null into a printable marker, so tables can list failures
// as ordinary strings. Tests on the file system share a fixture with a scratch directory. Cases
// that change the working directory, the environment or the cached answer of getpwd run in a child
// process, whose exit code reports the outcome.
struct Freer {
  void operator()(void *p) const { std::free(p); }
};
using Text = std::unique_ptr<char, Freer>;

// Takes ownership of P. The returned string is built before T goes out of scope, so the copy is
// complete when the text is freed.
std::string take(char *p) {
  Text t(p);
  return p == nullptr ? std::string("<null>") : std::string(p);
}

// An empty list is a valid call, though the sentinel check wants one
// argument after the first.
#pragma clang diagnostic ignored "-Wsentinel"

TEST(Concat, Joining) {
  // The cast matters: the list is variadic, so its end marker has to be passed as a char pointer.
  EXPECT_EQ(take(concat(static_cast<const char *>(nullptr))), "");
  EXPECT_EQ(take(concat("a", static_cast<const char *>(nullptr))), "a");
  // An empty text adds nothing but does not end the list; only the null pointer does.
  EXPECT_EQ(take(concat("ab", "", "cde", "f", static_cast<const char *>(nullptr))), "abcdef");
  EXPECT_EQ(concat_length("ab", "", "cde", static_cast<const char *>(nullptr)), 5u);
  EXPECT_EQ(concat_length(static_cast<const char *>(nullptr)), 0u);

  char buf[16];
  // Filling the buffer first means that the terminator after "12345" must have been written by
  // concat_copy.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(concat_copy(buf, "12", "345", static_cast<const char *>(nullptr)), buf);
  EXPECT_STREQ(buf, "12345");
  char other[8];
  // concat_copy2 has no destination argument and writes through this global. It has to point at
  // enough room beforehand, here 3 bytes for "qr" and its terminator, and is reset below because
  // OTHER is a local array.
  sundries_concat_ptr = other;
  EXPECT_EQ(concat_copy2("q", "r", static_cast<const char *>(nullptr)), other);
  EXPECT_STREQ(other, "qr");
  sundries_concat_ptr = nullptr;
}

// The result is exactly as long as the texts: the sanitizer sees a read
// one past the terminator.
TEST(Concat, ExactLengthAndReconcatOfItself) {
  char *joined = concat("abc", "de", static_cast<const char *>(nullptr));
  // reconcat frees its first argument, but only after the texts are copied, so the old text may
  // also be one of the parts. JOINED must not be used or freed from here on.
  char *again = reconcat(joined, joined, "x", static_cast<const char *>(nullptr));
  EXPECT_STREQ(again, "abcdex");
  EXPECT_EQ(take(reconcat(again, again, static_cast<const char *>(nullptr))), "abcdex");
  EXPECT_EQ(take(reconcat(nullptr, "n", static_cast<const char *>(nullptr))), "n");
}

TEST(FileNames, CompareAndHash) {
  EXPECT_NE(filename_cmp("A", "a"), 0);
  // The hash folds case and turns a backslash into a slash although the comparison is
  // case-sensitive. That is allowed: equal names must hash alike, while different ones may
  // collide.
  EXPECT_EQ(filename_hash("A"), filename_hash("a"));
  EXPECT_EQ(filename_hash("dir\\File.O"), filename_hash("dir/file.o"));
  EXPECT_EQ(filename_cmp("a/b", "a/b"), 0);
  EXPECT_LT(filename_cmp("a/b", "a/c"), 0);
  // The first three characters agree; a limit of 4 reaches X against Y.
  EXPECT_EQ(filename_ncmp("abcX", "abcY", 3), 0);
  EXPECT_NE(filename_ncmp("abcX", "abcY", 4), 0);
  EXPECT_EQ(filename_eq("x.o", "x.o"), 1);
  EXPECT_EQ(filename_eq("x.o", "X.o"), 0);
  EXPECT_EQ(filename_hash(""), 0u);
}

TEST(FileNames, BaseNames) {
  struct Case {
    const char *path, *unix_base, *dos_base;
  } cases[] = {
      {"/usr/lib/", "", ""},      {"a.o", "a.o", "a.o"},          {"/usr/lib/x.a", "x.a", "x.a"},
      {"dir\\f.o", "dir\\f.o", "f.o"}, {"c:f.o", "c:f.o", "f.o"}, {"", "", ""},
      {"//a//b", "b", "b"},
  };
  for (const Case &c : cases) {
    const char *u = lbasename(c.path);
    EXPECT_STREQ(u, c.unix_base) << c.path;
    EXPECT_GE(u, c.path);  // a pointer into the path
    // Compares addresses, not texts: both calls must return the same position within the path.
    EXPECT_EQ(unix_lbasename(c.path), u);
    EXPECT_STREQ(dos_lbasename(c.path), c.dos_base) << c.path;
  }
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.ok()); }
  std::string path(const std::string &name) const { return scratch_.path(name); }
  // The mode is set with chmod after the file exists, so the umask cannot change it. A failed
  // ASSERT here leaves only this helper, not the test that called it.
  void make_file(const std::string &name, mode_t mode = 0644) const {
    FILE *f = std::fopen(path(name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
  }
  kel_test::scratch_dir scratch_{"kel-support"};
  // Must stay below scratch_, since members are initialised in order of declaration.
  const std::string dir_ = scratch_.dir();
};

using Paths = TempDir;

TEST_F(Paths, UnlinkIfOrdinary) {
  make_file("target");
  ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  struct stat st;

  // 0 means removed. 1 means left alone, which covers directories and devices as well as a name
  // that does not exist.
  EXPECT_EQ(unlink_if_ordinary(path("sub").c_str()), 1);
  EXPECT_EQ(stat(path("sub").c_str(), &st), 0);
  EXPECT_EQ(unlink_if_ordinary(path("link").c_str()), 0);
  // lstat looks at the link itself; stat would follow it to the target.
  EXPECT_NE(lstat(path("link").c_str(), &st), 0);
  EXPECT_EQ(stat(path("target").c_str(), &st), 0);  // the target stays
  EXPECT_EQ(unlink_if_ordinary(path("target").c_str()), 0);
  EXPECT_NE(stat(path("target").c_str(), &st), 0);
  EXPECT_EQ(unlink_if_ordinary(path("missing").c_str()), 1);
  EXPECT_EQ(unlink_if_ordinary("/dev/null"), 1);
}

TEST_F(Paths, RealPaths) {
  make_file("f");
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink(path("f").c_str(), path("sub/l").c_str()), 0);
  char real_dir[4096];
  // The scratch directory may itself be reached through a link, so the expected text starts from
  // its resolved name.
  ASSERT_NE(realpath(dir_.c_str(), real_dir), nullptr);
  EXPECT_EQ(take(lrealpath((dir_ + "/sub/../sub/l").c_str())), std::string(real_dir) + "/f");
  // A path that cannot be resolved comes back as an unchanged copy, not as null.
  EXPECT_EQ(take(lrealpath("no/such/file")), "no/such/file");
  EXPECT_TRUE(canonical_filename_eq(path("sub/l").c_str(), (dir_ + "/./f").c_str()));
  EXPECT_FALSE(canonical_filename_eq(path("sub").c_str(), path("f").c_str()));
}

TEST(SplitDirectories, Components) {
  struct Case {
    const char *path;
    std::vector<std::string> parts;
  } cases[] = {
      {"/opt/tool/bin/prog", {"/", "opt/", "tool/", "bin/", "prog"}},
      {"/usr/bin", {"/", "usr/", "bin"}},
      {"/usr/bin/", {"/", "usr/", "bin/"}},
      {"a//b///c", {"a//", "b///", "c"}},
      {"//", {"//"}},
      {"", {}},
  };
  for (const Case &c : cases) {
    // Starts at -1 so that the 0 for an empty path has to be stored by the call.
    int count = -1;
    char **dirs = kel::support::split_directories(c.path, &count);
    EXPECT_EQ(count, static_cast<int>(c.parts.size())) << c.path;
    // An empty path gives a null array, so there is nothing to walk or free.
    if (c.parts.empty()) {
      EXPECT_EQ(dirs, nullptr);
      continue;
    }
    ASSERT_NE(dirs, nullptr);
    std::vector<std::string> got;
    for (char **d = dirs; *d != nullptr; ++d) got.push_back(*d);
    EXPECT_EQ(got, c.parts) << c.path;
    kel::support::free_split_directories(dirs);
  }
}

TEST(RelativePrefix, Cases) {
  struct Case {
    const char *program, *bin, *prefix, *result;
  } cases[] = {
      {"/opt/tool/bin/prog", "/usr/bin", "/usr/lib/extra", "/opt/tool/bin/../lib/extra"},
      {"/opt/tool/bin/prog", "/usr/bin/", "/usr/lib/extra", "/opt/tool/bin/../lib/extra"},
      {"/usr/bin/prog", "/usr/bin/", "/usr/lib/extra", "<null>"},  // where it was configured
      // bin/ against bin: the program is not where it was configured.
      {"/usr/bin/prog", "/usr/bin", "/usr/lib", "/usr/bin/../lib"},
      {"/opt/x/prog", "/usr/bin/", "/usr/bin/sub", "/opt/x/sub"},
      {"/opt/x/prog", "/usr/bin", "/usr/bin/sub", "/opt/x/../bin/sub"},
      {"/opt/x/prog", "/usr/bin", "lib", "<null>"},  // nothing shared
      {"/opt/x/prog", "", "/usr/lib", "<null>"},
  };
  // The parts that BIN and PREFIX share are dropped, each part left in BIN becomes "../", and the
  // rest of PREFIX follows. For /usr/bin and /usr/lib/extra, "/" and "usr/" are shared, "bin"
  // gives one "../", and "lib/extra" is added to the program's directory. Parts keep their slash,
  // so "bin" and "bin/" differ: that is why /usr/bin/sub gives "../bin/sub" for one spelling and
  // "sub" for the other.
  for (const Case &c : cases)
    EXPECT_EQ(take(make_relative_prefix_ignore_links(c.program, c.bin, c.prefix)), c.result)
        << c.program << " " << c.bin << " " << c.prefix;
}

TEST_F(Paths, RelativePrefixResolvesLinks) {
  ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("real/bin").c_str(), 0755), 0);
  make_file("real/bin/prog", 0755);
  ASSERT_EQ(symlink(path("real/bin/prog").c_str(), path("prog").c_str()), 0);
  char real_dir[4096];
  ASSERT_NE(realpath(dir_.c_str(), real_dir), nullptr);
  // The link is followed first, so the result starts in real/bin. The variant below starts from
  // the directory that holds the link.
  EXPECT_EQ(take(make_relative_prefix(path("prog").c_str(), "/usr/bin", "/usr/lib")),
            std::string(real_dir) + "/real/bin/../lib");
  EXPECT_EQ(take(make_relative_prefix_ignore_links(path("prog").c_str(), "/usr/bin", "/usr/lib")),
            dir_ + "/../lib");
}

// The search along "PATH" runs in a child, which may change its directory
// and environment freely.
TEST_F(Paths, RelativePrefixSearchesPath) {
  ASSERT_EQ(mkdir(path("here").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("there").c_str(), 0755), 0);
  make_file("here/prog", 0755);
  make_file("there/prog", 0755);
  make_file("there/plain", 0644);  // not executable
  const std::string here = path("here"), there = path("there");
  // The empty entry between the two colons stands for the current directory, so the first search
  // finds here/prog and its result starts with "./". Without that entry the search goes on to
  // there/prog. "plain" is not executable and is not found, so the bare name is used and no
  // directory precedes "../lib/x".
  EXPECT_EXIT(
      {
        if (chdir(here.c_str()) != 0) std::_Exit(2);
        setenv("PATH", ("/nonexistent::" + there).c_str(), 1);
        std::string a = take(make_relative_prefix_ignore_links("prog", "/usr/bin", "/usr/lib/x"));
        setenv("PATH", ("/nonexistent:" + there).c_str(), 1);
        std::string b = take(make_relative_prefix_ignore_links("prog", "/usr/bin", "/usr/lib/x"));
        std::string c = take(make_relative_prefix_ignore_links("plain", "/usr/bin", "/usr/lib/x"));
        std::fprintf(stderr, "[%s][%s][%s]", a.c_str(), b.c_str(), c.c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "\\[\\./\\.\\./lib/x\\]\\[" + there + "/\\.\\./lib/x\\]\\[\\.\\./lib/x\\]");
}

// getpwd keeps its answer for the life of the process, so each case runs
// in a child.
TEST_F(Paths, GetpwdPrefersMatchingPwd) {
  ASSERT_EQ(symlink(dir_.c_str(), path("alias").c_str()), 0);
  const std::string dir = dir_, alias = path("alias");
  // PWD names the current directory through a link and is accepted as it stands, so the link's
  // spelling survives. Exit code 2 means the setup failed, 3 a wrong answer.
  EXPECT_EXIT(
      {
        if (chdir(dir.c_str()) != 0) std::_Exit(2);
        setenv("PWD", alias.c_str(), 1);
        char *p = getpwd();
        std::_Exit(p == std::getenv("PWD") && getpwd() == p ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        if (chdir(dir.c_str()) != 0) std::_Exit(2);
        setenv("PWD", "/", 1);  // another directory: asked of the system
        char *p = getpwd();
        char real[4096];
        std::_Exit(p != nullptr && realpath(".", real) && std::strcmp(p, real) == 0 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Paths, GetpwdKeepsFirstFailure) {
  const std::string gone = path("gone");
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  // The child removes its own working directory, so the system has no name for it. After the move
  // to "/" the second call must still return null and set errno again, which is why errno is
  // cleared before it. Codes 3 and 4 tell a wrong first answer from a wrong second one.
  EXPECT_EXIT(
      {
        if (chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) std::_Exit(2);
        unsetenv("PWD");
        errno = 0;
        if (getpwd() != nullptr || errno != ENOENT) std::_Exit(3);
        errno = 0;
        if (chdir("/") != 0) std::_Exit(2);  // a later call would now succeed
        std::_Exit(getpwd() == nullptr && errno == ENOENT ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
