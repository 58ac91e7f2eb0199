// Every writer through the C interface on an output that cannot take the
// bytes: a full device, and a regular file under a file-size limit.  The
// outputs are small, so the bytes sit in the stream's buffer until the
// close; the failure must show as a false kel_close with the system error
// recorded and the object still alive (kel_close_all_done then releases
// it: a double release or a leak shows under the sanitizers).
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>

#include "kel/archive.h"
#include "support.h"

using namespace simple_test;

namespace {

struct writer_case {
  const char *name;
  const char *target;  // null: an archive of the default target
};

const writer_case writer_cases[] = {
    {"srec", "srec"},       {"symbolsrec", "symbolsrec"},
    {"ihex", "ihex"},       {"tekhex", "tekhex"},
    {"verilog", "verilog"}, {"binary", "binary"},
    {"archive", nullptr},
};

// The member of the archive case: a small ELF object (made once, before
// any limit is set).
kel *open_member() {
  static const bool made =
      run("printf '.data\\n.byte 1,2,3\\n' | llvm-mc -filetype=obj "
          "-triple=x86_64-linux-gnu -o member.o");
  if (!made) return nullptr;
  kel *m = kel_openr(path("member.o").c_str(), nullptr);
  if (m != nullptr && !kel_check_format(m, kel_format_object)) {
    kel_close(m);
    return nullptr;
  }
  return m;
}

// Writes one small output of C to FILE.  Returns what kel_close returned;
// *ERR and *ERRNO_SEEN receive the error state just after it, and the object
// is released either way.
bool write_small(const writer_case &c, const std::string &file, kel_error *err,
                 int *errno_seen) {
  *err = kel_error_none;
  *errno_seen = 0;
  kel *member = nullptr;
  kel *obj = kel_openw(file.c_str(), c.target);
  if (obj == nullptr) {
    *err = kel_get_error();
    return false;
  }
  bool set_up;
  if (c.target == nullptr) {
    member = open_member();
    set_up = member != nullptr && kel_set_format(obj, kel_format_archive) &&
             kel_set_archive_head(obj, member);
  } else {
    set_up = kel_set_format(obj, kel_format_object);
    kel_section *sec =
        set_up ? kel_make_section_anyway_with_flags(
                     obj, ".data", KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS)
               : nullptr;
    static const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
    set_up = sec != nullptr && kel_set_section_size(obj, sec, sizeof bytes) &&
             kel_set_section_contents(obj, sec, bytes, 0, sizeof bytes);
    if (set_up) sec->vma = sec->lma = 0x100;
  }
  if (!set_up) {
    kel_close_all_done(obj);
    if (member != nullptr) kel_close(member);
    return false;
  }
  kel_set_error(kel_error_none);
  errno = 0;
  const bool closed = kel_close(obj);
  *err = kel_get_error();
  *errno_seen = errno;
  if (!closed) {
    // Still alive: its fields can be read and it is released once.
    EXPECT_EQ(obj->direction, kel_dir_write) << c.name;
    kel_close_all_done(obj);
  }
  if (member != nullptr) kel_close(member);
  return closed;
}

TEST(FailedClose, EveryWriterOnAGoodFileSucceeds) {
  for (const writer_case &c : writer_cases) {
    kel_error err;
    int e;
    EXPECT_TRUE(write_small(c, path(std::string("good.") + c.name), &err, &e))
        << c.name << ": " << kel_errmsg(err);
  }
}

TEST(FailedClose, FullDeviceKeepsTheObjectAndReportsTheError) {
  struct stat sb;
  if (stat("/dev/full", &sb) != 0 || !S_ISCHR(sb.st_mode))
    GTEST_SKIP() << "no /dev/full";
  for (const writer_case &c : writer_cases) {
    kel_error err;
    int e;
    EXPECT_FALSE(write_small(c, "/dev/full", &err, &e)) << c.name;
    EXPECT_EQ(err, kel_error_system_call) << c.name;
    EXPECT_EQ(e, ENOSPC) << c.name;
  }
}

TEST(FailedClose, FileSizeLimitKeepsTheObjectAndReportsTheError) {
  // The limit is set in a child, which reports each mismatch on its
  // standard error and exits with their count.
  const std::string dir = scratch();
  for (const writer_case &c : writer_cases) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      kel_close(open_member());  // made before the limit
      const rlimit lim = {4, 4};
      setrlimit(RLIMIT_FSIZE, &lim);
      kel_error err;
      int e;
      int bad = 0;
      if (write_small(c, dir + "/limited." + c.name, &err, &e)) {
        std::fprintf(stderr, "%s: close succeeded\n", c.name);
        ++bad;
      }
      if (err != kel_error_system_call || e != EFBIG) {
        std::fprintf(stderr, "%s: error %d errno %d\n", c.name, err, e);
        ++bad;
      }
      std::fflush(stderr);
      _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << c.name << " did not exit";
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
  }
}

}  // namespace
