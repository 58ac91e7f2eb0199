// kel-ar as a user meets it, run from a scratch folder: extraction that
// never destroys a file, rewrites that keep the archive's mode and links
// and leave no temporary file after a failure or a signal, errors that say
// what went wrong and where, and the usage text.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>

#include <thread>

#include "fixtures.h"

namespace {

struct ar_result {
  int status = -1;
  std::string out, err;
};

class KelArUse : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = std::string(KEL_BINARY_DIR) + "/examples/kel-ar/kel-ar";
    if (access(tool_.c_str(), X_OK) != 0) GTEST_SKIP() << "kel-ar not built";
    if (!have_llvm_tools()) GTEST_SKIP() << "llvm tools missing";
    if (!archive_slots_wired()) GTEST_SKIP() << "no archive slots yet";
    ASSERT_TRUE(write_file(dir_.path("a.c"), "int foo(void){return 1;}\n"));
    ASSERT_TRUE(write_file(dir_.path("b.c"), "int bar(void){return 2;}\nint baz=3;\n"));
    ASSERT_TRUE(write_file(dir_.path("c.c"), "int qux(void){return 4;}\n"));
    ASSERT_EQ(sh("clang -c a.c b.c c.c && llvm-ar rc lib.a a.o b.o").status, 0);
  }

  // Runs the shell command CMD in the scratch folder; "$AR" is kel-ar.
  ar_result sh(const std::string &cmd, const std::string &sub = "") {
    const std::string err = dir_.path(".stderr");
    const command_result r =
        run("AR='" + tool_ + "'; export AR; " + cmd + " 2>'" + err + "'",
            sub.empty() ? dir_.dir() : dir_.path(sub));
    ar_result a;
    a.status = r.status;
    a.out = r.out;
    a.err = read_file(err);
    return a;
  }

  // Files in the scratch folder (or SUB) that kel-ar left as temporaries.
  std::string temporaries(const std::string &sub = "") {
    return run("ls -a | grep '^\\.kel-' || true",
               sub.empty() ? dir_.dir() : dir_.path(sub)).out;
  }

  std::string file(const std::string &name) { return read_file(dir_.path(name)); }

  ScratchDir dir_;
  std::string tool_;
};

// ---- Extraction ----

TEST_F(KelArUse, ThinArchiveExtractedInTheFolderOfItsMembersKeepsThem) {
  ASSERT_EQ(sh("llvm-ar rcT thin.a a.o b.o").status, 0);
  const std::string a = file("a.o"), b = file("b.o");
  ASSERT_FALSE(a.empty());
  const ar_result r = sh("$AR x thin.a");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(file("a.o") == a) << "a.o was changed";
  EXPECT_TRUE(file("b.o") == b) << "b.o was changed";
  EXPECT_NE(r.err.find("a.o"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("skipped"), std::string::npos) << r.err;
  EXPECT_EQ(temporaries(), "");
  // Elsewhere the members are extracted as usual.
  ASSERT_EQ(sh("mkdir -p out && cd out && $AR x ../thin.a").status, 0);
  EXPECT_TRUE(file("out/b.o") == b);
}

TEST_F(KelArUse, FailedExtractionLeavesTheExistingFile) {
  // lib.a cut in the middle of b.o's data; b.o already exists there.
  const std::string lib = file("lib.a");
  const size_t b_at = lib.rfind("b.o/");
  ASSERT_NE(b_at, std::string::npos);
  ASSERT_TRUE(write_file(dir_.path("cut.a"), lib.substr(0, b_at + 60 + 100)));
  ASSERT_EQ(sh("mkdir -p x && cd x && printf keep > b.o && printf old > a.o").status, 0);
  const ar_result r = sh("cd x && $AR x ../cut.a");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cut.a"), std::string::npos) << r.err;
  EXPECT_EQ(file("x/b.o"), "keep");
  EXPECT_TRUE(file("x/a.o") == file("a.o")) << "the whole member before the cut is extracted";
  EXPECT_EQ(temporaries("x"), "");
}

TEST_F(KelArUse, ExtractedMemberGetsItsModeAndReplacesTheOldFile) {
  ASSERT_EQ(sh("chmod 0640 a.o && llvm-ar rcU modes.a a.o && mkdir -p y && "
               "printf old > y/a.o && chmod 0600 y/a.o").status, 0);
  ASSERT_EQ(sh("cd y && $AR x ../modes.a").status, 0);
  struct stat st;
  ASSERT_EQ(::stat(dir_.path("y/a.o").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(file("y/a.o") == file("a.o"));
}

// ---- Names that are not members, cut archives, usage ----

struct message_case {
  const char *what;
  const char *command;  // run in the scratch folder after `prepare`
  const char *prepare;
  int status;
  const char *err;      // a text stderr must hold
  const char *not_err;  // a text it must not hold, or null
};

class KelArMessages : public KelArUse,
                      public ::testing::WithParamInterface<message_case> {};

TEST_P(KelArMessages, ExitStatusAndMessage) {
  const message_case &c = GetParam();
  ASSERT_EQ(sh(c.prepare).status, 0);
  const ar_result r = sh(c.command);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  if (c.not_err != nullptr) EXPECT_EQ(r.err.find(c.not_err), std::string::npos) << r.err;
  EXPECT_EQ(temporaries(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Errors, KelArMessages,
    ::testing::Values(
        message_case{"list_absent", "$AR t lib.a a.o nosuch.o", "true", 1,
                     "no entry nosuch.o in archive", nullptr},
        message_case{"print_absent", "$AR p lib.a nosuch.o", "true", 1,
                     "no entry nosuch.o in archive", nullptr},
        message_case{"extract_absent", "mkdir -p e && cd e && $AR x ../lib.a nosuch.o",
                     "true", 1, "no entry nosuch.o in archive", nullptr},
        // Cut inside the second member's data.
        message_case{"list_cut", "$AR t cut.a",
                     "head -c $(( $(stat -c %s lib.a) - 40 )) lib.a > cut.a", 1,
                     "cut.a: File truncated", nullptr},
        message_case{"thin_member_missing", "$AR t thin.a",
                     "llvm-ar rcT thin.a a.o b.o && mv b.o b.o.away", 1,
                     "b.o: No such file or directory", "Malformed"},
        message_case{"insert_directory", "$AR r lib.a sub", "mkdir -p sub", 1,
                     "sub: Is a directory", "File truncated"},
        message_case{"create_missing_input", "$AR rc new.a nosuch.o", "true", 1,
                     "nosuch.o: No such file or directory", "creating"},
        message_case{"unknown_operation", "$AR z lib.a", "true", 2,
                     "unknown operation", nullptr},
        message_case{"unknown_modifier", "$AR tZ lib.a", "true", 2,
                     "unknown modifier", nullptr},
        message_case{"too_few_arguments", "$AR t", "true", 2, "Usage:", nullptr},
        message_case{"no_operation", "$AR v lib.a", "true", 2, "Usage:", nullptr}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(KelArUse, HelpListsTheOptions) {
  const ar_result r = sh("$AR --help");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (const char *word : {"Usage:", "t ", "x ", "r ", "q ", "s ", "thin", "deterministic"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

TEST_F(KelArUse, CreatingIsReportedOnceTheArchiveExists) {
  const ar_result r = sh("$AR r made.a a.o");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("creating made.a"), std::string::npos);
  EXPECT_EQ(sh("llvm-ar t made.a").out, "a.o\n");
}

// ---- Rewriting ----

TEST_F(KelArUse, RewriteKeepsModeAndLinkAndLeavesNoTemporary) {
  ASSERT_EQ(sh("mkdir -p real && cp lib.a real/lib.a && chmod 0600 real/lib.a && "
               "ln -s real/lib.a link.a").status, 0);
  ASSERT_EQ(sh("$AR r link.a c.o").status, 0);
  struct stat st;
  ASSERT_EQ(::lstat(dir_.path("link.a").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
  ASSERT_EQ(::stat(dir_.path("real/lib.a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(sh("llvm-ar t real/lib.a").out, "a.o\nb.o\nc.o\n");
  EXPECT_EQ(temporaries(), "");
  EXPECT_EQ(temporaries("real"), "");
}

// A rewrite that cannot finish (a full device, a file-size limit) reports
// it, exits 1, and leaves the old archive and no temporary file.
class KelArFull : public KelArUse {
 protected:
  void SetUp() override {
    KelArUse::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Members large enough that the failure shows while writing.
    ASSERT_TRUE(write_file(dir_.path("big.c"), "char big1[150000] = {1};\n"));
    ASSERT_TRUE(write_file(dir_.path("big2.c"), "char big2[150000] = {2};\n"));
    ASSERT_EQ(sh("clang -c big.c big2.c && llvm-ar rcS big.a big.o big2.o a.o").status, 0);
  }
};

TEST_F(KelArFull, FileSizeLimit) {
  // No signal is ignored for it: kel-ar must not die of the limit.
  struct use {
    const char *op, *files;
  };
  for (const use &u : {use{"s", ""}, use{"r", " c.o"}, use{"rcs", " c.o"}, use{"q", " c.o"}}) {
    SCOPED_TRACE(u.op);
    ASSERT_EQ(sh("cp big.a lim.a").status, 0);
    const ar_result r = sh(std::string("bash -c 'ulimit -f 200; exec \"$AR\" ") + u.op +
                           " lim.a" + u.files + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("lim.a: File too large"), std::string::npos) << r.err;
    EXPECT_TRUE(file("lim.a") == file("big.a")) << "the archive was changed";
    EXPECT_EQ(temporaries(), "");
  }
}

// Whether a close that fails only when the stream is closed (a small
// output whose write error shows at the final flush) leaves the object
// alive, so that kel_close_all_done may release it: 0 when it does, 1 when
// the object was released already (the child dies on the second release),
// 2 when the failed write was reported as success.  Tried in a child under
// a file-size limit.
int close_failure_keeps_object(const std::string &dir) {
  const std::string member = dir + "/probe.toy";
  if (!write_file(member, "TOY\nG probe\n")) return 2;
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 2);
    signal(SIGXFSZ, SIG_IGN);
    kel *m = kel_openr(member.c_str(), nullptr);
    kel *out = kel_openw((dir + "/probe.a").c_str(), nullptr);
    if (m == nullptr || out == nullptr) _exit(3);
    out->target = &toy_coff_vec;
    m->target = &toy_coff_vec;
    if (!kel_set_format(out, kel_format_archive)) _exit(3);
    kel_set_archive_head(out, m);
    const struct rlimit limit = {16, 16};
    setrlimit(RLIMIT_FSIZE, &limit);
    if (kel_close(out)) _exit(2);
    kel_close_all_done(out);
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 1;
  return WEXITSTATUS(status) == 0 ? 0 : WEXITSTATUS(status) == 2 ? 2 : 1;
}

TEST_F(KelArFull, SmallArchiveFailingAtTheFinalFlush) {
  // kel-ar releases an archive it could not write with kel_close_all_done.
  const int probe = close_failure_keeps_object(dir_.dir());
  ASSERT_NE(probe, 2) << "a failed write was reported as success";
  ASSERT_EQ(probe, 0) << "a close failing at the final flush released the object";
  ASSERT_EQ(sh("llvm-ar rc small.a a.o").status, 0);
  for (const char *op : {"s", "r"}) {
    SCOPED_TRACE(op);
    ASSERT_EQ(sh("cp small.a lim.a").status, 0);
    const ar_result r =
        sh(std::string("bash -c 'trap \"\" XFSZ; ulimit -f 1; exec \"$AR\" ") + op +
           " lim.a" + (op[0] == 'r' ? " c.o" : "") + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("lim.a: File too large"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_TRUE(file("lim.a") == file("small.a")) << "the archive was changed";
    EXPECT_EQ(temporaries(), "");
  }
}

TEST_F(KelArFull, FullDevice) {
  // A small tmpfs in a mount namespace of our own.
  if (sh("unshare -m true").status != 0) GTEST_SKIP() << "no mount namespaces";
  for (const char *op : {"s", "r"}) {
    SCOPED_TRACE(op);
    const ar_result r = sh(
        // Room for the archive and its copy, not for a third one.
        std::string("mkdir -p full && unshare -m sh -c 'mount -t tmpfs -o size=720k tmpfs full && "
                    "cp big.a full/big.a && cp big.a full/copy.a && \"$AR\" ") +
        op + " full/big.a" + (op[0] == 'r' ? " c.o" : "") +
        "; s=$?; cmp -s full/big.a full/copy.a && echo same; ls -a full | grep \"^\\.kel-\"; exit $s'");
    if (r.err.find("mount:") != std::string::npos) GTEST_SKIP() << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("big.a: No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "same\n") << "the archive was changed or a temporary file was left";
  }
}

TEST_F(KelArUse, PermissionFailureNamesTheArchive) {
  // The folder of the archive cannot be written by the user running kel-ar.
  ASSERT_EQ(sh("mkdir -p locked && cp lib.a locked/lib.a && chmod 0755 locked && "
               "chmod 0644 c.o && chmod o+x " + dir_.dir()).status, 0);
  std::string as_user = "$AR";
  if (getuid() == 0) {
    if (!have_tool("setpriv")) GTEST_SKIP() << "setpriv missing";
    as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups $AR";
    if (sh(as_user + " t lib.a").status != 0) GTEST_SKIP() << "kel-ar not runnable as nobody";
  } else {
    ASSERT_EQ(sh("chmod 0555 locked").status, 0);
  }
  struct attempt {
    const char *args, *archive;
  };
  for (const attempt &a : {attempt{" r locked/lib.a c.o", "locked/lib.a"},
                           attempt{" rc locked/new.a c.o", "locked/new.a"}}) {
    const ar_result r = sh(as_user + a.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string(a.archive) + ": Permission denied"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(".kel-"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("creating"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(file("locked/lib.a") == file("lib.a"));
  EXPECT_EQ(temporaries("locked"), "");
}

// kel-ar is stopped by each signal while its temporary file exists: the
// flush of the finished temporary file is held back (by strace's fault
// injection) so that the signal comes before the rename.  The temporary
// file goes with the process, and the archive stays as it was.
TEST_F(KelArUse, SignalRemovesTheTemporaryFile) {
  if (!have_tool("strace")) GTEST_SKIP() << "strace missing";
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const pid_t tracer = fork();
    ASSERT_GE(tracer, 0);
    if (tracer == 0) {
      if (chdir(dir_.dir().c_str()) != 0) _exit(127);
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      signal(sig, SIG_DFL);
      execlp("strace", "strace", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
             "-e", "inject=fsync:delay_enter=3000000:when=1", tool_.c_str(), "r",
             "lib.a", "c.o", static_cast<char *>(nullptr));
      _exit(127);
    }
    // The traced kel-ar, once its temporary file is there.
    pid_t pid = 0;
    for (int i = 0; i < 1000 && pid == 0; ++i) {
      if (!temporaries().empty()) {
        const std::string children =
            read_file("/proc/" + std::to_string(tracer) + "/task/" +
                      std::to_string(tracer) + "/children");
        pid = static_cast<pid_t>(std::atoi(children.c_str()));
      }
      if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(pid, 0) << "kel-ar made no temporary file";
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(tracer, &status, 0), tracer);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(temporaries(), "");
    EXPECT_EQ(sh("llvm-ar t lib.a").out, "a.o\nb.o\n");
  }
}

// Rewrites give the bytes llvm-ar gives for the same operation (D: no dates
// or owners), a thin archive in a folder of its own among them.
TEST_F(KelArUse, RewritesMatchLlvmAr) {
  struct rewrite_case {
    const char *what, *op, *archive, *files;
    bool existing;  // starts from an archive of a.o and b.o
  };
  const rewrite_case cases[] = {
      {"create", "rcD", "n.a", "a.o b.o", false},
      {"create_with_map", "rcsD", "n.a", "b.o a.o c.o", false},
      {"quick_create", "qcD", "n.a", "a.o b.o", false},
      {"replace_and_add", "rD", "n.a", "a.o c.o", true},
      {"append", "qD", "n.a", "c.o", true},
      {"map_only", "sD", "n.a", "", true},
      {"thin_elsewhere", "rcTD", "sub/t.a", "a.o c.o", false},
  };
  ASSERT_EQ(sh("llvm-ar rcD base.a a.o b.o").status, 0);
  for (const rewrite_case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string kel = std::string("k/") + c.archive, ref = std::string("l/") + c.archive;
    ASSERT_EQ(sh("rm -rf k l && mkdir -p k/sub l/sub" +
                 (c.existing ? " && cp base.a " + kel + " && cp base.a " + ref : std::string()))
                  .status,
              0);
    const ar_result r = sh(std::string("$AR ") + c.op + " " + kel + " " + c.files);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(sh(std::string("llvm-ar ") + c.op + " " + ref + " " + c.files).status, 0);
    const std::string want = file(ref);
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(file(kel) == want) << "the archive differs from llvm-ar's";
    EXPECT_EQ(temporaries("k") + temporaries("k/sub"), "");
  }
}

// A destination that is a device is written where it is and stays that
// device: the full one fails with its message, the null one takes the
// archive.  As root the devices are nodes made in the scratch folder, so
// that a fault replacing them could never touch the system's own.
TEST_F(KelArUse, DeviceDestinationIsWrittenWhereItIs) {
  struct device_case {
    const char *name;
    unsigned minor;
    const char *op;
    int status;
    const char *err;  // what follows the device's name, or "" for no message
  };
  const device_case cases[] = {
      {"full", 7, "rc", 1, "No space left on device"},
      {"full", 7, "q", 1, "No space left on device"},
      {"null", 3, "rcs", 0, ""},
      {"null", 3, "q", 0, ""},
  };
  const bool own_nodes = getuid() == 0;
  for (const device_case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.op);
    std::string dev = std::string("/dev/") + c.name;
    if (own_nodes) {
      ASSERT_EQ(sh(std::string("rm -f ") + c.name + " && mknod -m 666 " + c.name + " c 1 " +
                   std::to_string(c.minor)).status,
                0);
      if (sh(std::string("printf x >> ") + c.name).status != 0 && c.status == 0)
        GTEST_SKIP() << "device nodes cannot be used in the scratch folder";
      dev = dir_.path(c.name);
    }
    const ar_result r = sh(std::string("$AR ") + c.op + " '" + dev + "' a.o b.o");
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.err[0] != '\0')
      EXPECT_NE(r.err.find(dev + ": " + c.err), std::string::npos) << r.err;
    else
      EXPECT_EQ(r.err, "");
    struct stat st;
    ASSERT_EQ(::stat(dev.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device was replaced";
    EXPECT_EQ(st.st_rdev, makedev(1, c.minor));
    EXPECT_EQ(temporaries(), "");
  }
}

// A signal while kel-ar waits for the bytes of a member (a fifo, read to
// its end) removes the temporary file and leaves the archive as it was;
// a signal the caller ignores stays ignored, and the archive is then
// written with the bytes that came.
TEST_F(KelArUse, SignalWhileReadingAFifoMember) {
  const std::string fifo = dir_.path("f.o");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // Opens the fifo for writing once kel-ar reads it; -1 if it never does.
  auto writer = [&] {
    int fd = -1;
    for (int i = 0; i < 1000 && fd < 0; ++i) {
      fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fd;
  };
  struct signal_case {
    int sig;
    bool ignored;
  };
  const std::string before = file("lib.a");
  for (const signal_case c : {signal_case{SIGTERM, false}, signal_case{SIGINT, false},
                              signal_case{SIGHUP, false}, signal_case{SIGHUP, true}}) {
    SCOPED_TRACE(std::to_string(c.sig) + (c.ignored ? " ignored" : ""));
    ASSERT_TRUE(write_file(dir_.path("lib.a"), before));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (chdir(dir_.dir().c_str()) != 0) _exit(127);
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      signal(c.sig, c.ignored ? SIG_IGN : SIG_DFL);
      execl(tool_.c_str(), tool_.c_str(), "r", "lib.a", "c.o", "f.o",
            static_cast<char *>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 1000 && temporaries().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(temporaries(), "") << "kel-ar made no temporary file";
    kill(pid, c.sig);
    // The member's bytes: what an ignored signal lets kel-ar finish with,
    // and what releases a kel-ar that a signal failed to stop.
    bool fed = false;
    int status = 0;
    for (int i = 0; i < 300 && !c.ignored && waitpid(pid, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (c.ignored || waitpid(pid, &status, WNOHANG) == 0) {
      const int fd = writer();
      if (fd >= 0) {
        fed = ::write(fd, "data", 4) == 4;
        ::close(fd);
      }
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    if (c.ignored) {
      EXPECT_TRUE(fed);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(sh("llvm-ar t lib.a").out, "a.o\nb.o\nc.o\nf.o\n");
      EXPECT_EQ(sh("llvm-ar p lib.a f.o").out, "data");
    } else {
      EXPECT_FALSE(fed) << "kel-ar went on after the signal";
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
      EXPECT_TRUE(file("lib.a") == before) << "the archive was changed";
    }
    EXPECT_EQ(temporaries(), "");
  }
}

}  // namespace
