// The plugin target against stand-in plugins built here from stand-in.c:
// which plugins are loaded and asked, what a hook is given, the states
// recognition leaves, the symbols of every kind, and malformed reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "kel.h"
#include "kel/plugin.h"
#include "simple/plugin.h"

namespace {

namespace fs = std::filesystem;

const char magic[] = "KEL-STAND-IN\n";

// A scratch directory for the whole program, removed when it ends.
const std::string &scratch() {
  // Static because mkdtemp overwrites the X's in place and the exit handler, which captures
  // nothing, reads the final name from here.
  static char name[] = "/tmp/kel-plugin-XXXXXX";
  static const std::string dir = [] {
    // The fallback returns before the exit handler is registered, so /tmp itself is never handed
    // to remove_all.
    if (mkdtemp(name) == nullptr) return std::string("/tmp");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(name, ec);
    });
    return std::string(name);
  }();
  return dir;
}

std::string in_scratch(const std::string &name) { return scratch() + "/" + name; }

bool write_file(const std::string &path, const std::string &text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  return static_cast<bool>(f);
}

// The forms of the stand-in plugin.
enum form { claim, decline, no_hook, onload_fails, no_onload, load_fails };
// Indexed by form, so the order must follow the enum. Each name is also pasted after -DSTAND_IN_
// to select the form, and serves as the tag that starts the plugin's log lines.
const char *const form_names[] = {"CLAIM",        "DECLINE",   "NO_HOOK",
                                  "ONLOAD_FAILS", "NO_ONLOAD", "LOAD_FAILS"};

// Builds form F the first time it is needed; the path of the built form,
// empty when it did not build.
const std::string &built(form f) {
  static std::string paths[std::size(form_names)];
  // Kept apart from the paths so that a failed build is remembered too: its path stays empty and
  // the compiler is not run again for each test that wants the form.
  static bool tried[std::size(form_names)];
  if (!tried[f]) {
    tried[f] = true;
    const std::string name = form_names[f];
    const std::string out = in_scratch("built-" + name + ".so");
    // The tag is quoted twice: the single quotes are eaten by the shell and the double quotes
    // reach the compiler, so form claim gives STAND_IN_TAG the string literal "CLAIM".
    const std::string cmd = "clang -shared -fPIC -fuse-ld=lld -std=c11 -Wall -Wextra -Werror "
                            "-I'" KEL_SOURCE_DIR "/include' -DSTAND_IN_" + name +
                            " -DSTAND_IN_TAG='\"" + name + "\"' -o '" + out +
                            "' '" KEL_SOURCE_DIR "/tests/plugin/stand-in.c'";
    if (std::system(cmd.c_str()) == 0) paths[f] = out;
  }
  return paths[f];
}

// A fresh copy of form F at PATH: each test's plugins are files of their
// own, so that nothing a test did to one file carries over to another.
std::string plugin_at(form f, const std::string &path, fs::perms perms = fs::perms(0755)) {
  // A failed build is recorded with EXPECT, since ASSERT cannot be used in a function that returns
  // a value. The path is returned all the same, and the test goes on to fail.
  const std::string &from = built(f);
  EXPECT_FALSE(from.empty()) << "the stand-in plugin " << form_names[f] << " did not build";
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  fs::copy_file(from, path, fs::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << ec.message();
  // Set explicitly after the copy, so the mode is exactly PERMS whatever the umask or the mode of
  // the built file.
  fs::permissions(path, perms, ec);
  return path;
}

// A file the claiming stand-in claims, listing LINES after the magic.
std::string stand_in_file(const std::string &name, const std::string &lines) {
  const std::string path = in_scratch(name);
  EXPECT_TRUE(write_file(path, magic + lines));
  return path;
}

// Reports made through the error and assertion handlers.
struct captured_reports {
  // Shared by all instances because the handlers are plain functions with no object to reach. The
  // constructor clears it, so only one capture should be live at a time.
  static std::vector<std::string> &texts() {
    static std::vector<std::string> v;
    return v;
  }
  // The format, and for a format without "%A" or "%B" the message too.
  static void handler(const char *fmt, ...) {
    std::string text = fmt;
    // Formats with these two are kept unexpanded: vsnprintf would take a double from the arguments
    // for "%A". Tests can therefore match only the fixed words of such a report.
    if (text.find("%A") == std::string::npos && text.find("%B") == std::string::npos) {
      char buf[1024];
      va_list args;
      va_start(args, fmt);
      std::vsnprintf(buf, sizeof buf, fmt, args);
      va_end(args);
      text += " => ";
      text += buf;
    }
    texts().push_back(text);
  }
  // Keeps only the file name, which is what the search for "assert plugin" relies on.
  static void assert_handler(const char *, const char *, const char *file, int) {
    texts().push_back(std::string("assert ") + file);
  }
  captured_reports() {
    texts().clear();
    old_ = kel_set_error_handler(handler);
    old_assert_ = kel_set_assert_handler(assert_handler);
  }
  // Puts back whatever handlers were installed before, also when a failed ASSERT leaves the test
  // early.
  ~captured_reports() {
    kel_set_error_handler(old_);
    kel_set_assert_handler(old_assert_);
  }
  size_t count_containing(const std::string &part) const {
    size_t n = 0;
    // Each report adds 0 or 1, so a report that contains the part twice still counts once.
    for (const std::string &t : texts()) n += t.find(part) != std::string::npos;
    return n;
  }
  kel_error_handler_type old_;
  kel_assert_handler_type old_assert_;
};

struct closer {
  void operator()(kel *obj) const { kel_close(obj); }
};
using object = std::unique_ptr<kel, closer>;

// Every test starts with no plugin named, no program path, no linker
// recogniser and an empty log.
class Plugin : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = in_scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    log_ = dir_ + "/log";
    setenv("STAND_IN_LOG", log_.c_str(), 1);
    unsetenv("STAND_IN_MESSAGE");
    kel_plugin_set_plugin(nullptr);
    kel_plugin_set_program_name(nullptr);
    register_ld_plugin_object_p(nullptr);
  }
  void TearDown() override {
    kel_plugin_set_plugin(nullptr);
    kel_plugin_set_program_name(nullptr);
    register_ld_plugin_object_p(nullptr);
  }

  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    // The log file does not exist until a plugin writes to it. Opening it then fails, the loop
    // does not run and the result is empty, which is how tests see that no plugin was called.
    std::ifstream f(log_);
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
  }
  size_t log_count(const std::string &part) const {
    size_t n = 0;
    for (const std::string &l : log()) n += l.find(part) != std::string::npos;
    return n;
  }

  // A prefix with a program in bin/ and the plugin folder lib/kel-plugins.
  std::string make_prefix() {
    const std::string prefix = dir_ + "/prefix";
    fs::create_directories(prefix + "/bin");
    fs::create_directories(prefix + "/lib/kel-plugins");
    // The program is an empty file because it is never run; only its path is used, to lead to the
    // folder beside bin/.
    EXPECT_TRUE(write_file(prefix + "/bin/prog", ""));
    return prefix;
  }

  std::string dir_;
  std::string log_;
};

// The regular files of FOLDER in the order the folder lists them.
std::vector<std::string> folder_order(const std::string &folder) {
  // The order of readdir is not defined by any standard and differs between file systems, so tests
  // read it here and then decide which file gets which plugin.
  std::vector<std::string> order;
  DIR *d = opendir(folder.c_str());
  if (d == nullptr) return order;
  for (dirent *e = readdir(d); e != nullptr; e = readdir(d))
    if (fs::is_regular_file(folder + "/" + e->d_name)) order.push_back(e->d_name);
  closedir(d);
  return order;
}

// RECOGNISED is left untouched when the open fails, so callers can start it at the wrong answer
// and have a skipped check show up. The error is cleared after opening, so what kel_get_error
// gives later comes from recognition.
object open_checked(const std::string &path, bool *recognised) {
  object obj(kel_openr(path.c_str(), nullptr));
  EXPECT_NE(obj, nullptr);
  if (obj == nullptr) return obj;
  kel_set_error(kel_error_none);
  *recognised = kel_check_format(obj.get(), kel_format_object);
  return obj;
}

// The symbols of a recognised object, from a vector whose slots start as
// garbage so that the terminator is seen to be stored.
std::vector<kel_symbol *> symbols_of(kel *obj, long *count) {
  // The bound is in bytes and includes the null terminator: six symbols need seven slots, 56 bytes
  // with 8-byte pointers. COUNT is not set on the early return, so callers start it at -1.
  const long bytes = obj->target->get_symtab_upper_bound(obj);
  EXPECT_GT(bytes, 0);
  if (bytes <= 0) return {};
  std::vector<kel_symbol *> v(static_cast<size_t>(bytes) / sizeof(kel_symbol *));
  std::memset(v.data(), 0xa5, v.size() * sizeof v[0]);
  *count = obj->target->canonicalize_symtab(obj, v.data());
  return v;
}

// The plugin in the folder would claim this file, so an unrecognised object together with an empty
// log shows that the folder was not searched.
TEST_F(Plugin, NothingNamedLeavesThePluginFolderAlone) {
  const std::string prefix = make_prefix();
  plugin_at(claim, prefix + "/lib/kel-plugins/claim.so");
  // The folder would be found from this program path; forgetting it again
  // leaves no program path.
  kel_plugin_set_program_name((prefix + "/bin/prog").c_str());
  kel_plugin_set_program_name(nullptr);
  kel_plugin_set_plugin(nullptr);
  bool recognised = true;
  object obj = open_checked(stand_in_file("a.stand", "0 a\n"), &recognised);
  EXPECT_FALSE(recognised);
  EXPECT_EQ(kel_get_error(), kel_error_file_not_recognized);
  EXPECT_FALSE(kel_plugin_specified_p());
  // The library-wide state is -1 here, 1 once a plugin is in use and 0 after one failed to load.
  // The object's own plugin_state is separate: 0 not asked, 1 claimed, 2 refused.
  EXPECT_EQ(kel_plugin_state(), -1);
  EXPECT_EQ(obj->plugin_state, 0u);
  EXPECT_TRUE(log().empty());
}

TEST_F(Plugin, ADecliningPluginIsAskedOnce) {
  kel_plugin_set_plugin(plugin_at(decline, dir_ + "/decline.so").c_str());
  bool recognised = true;
  object obj = open_checked(stand_in_file("d.stand", "0 a\n"), &recognised);
  EXPECT_FALSE(recognised);
  EXPECT_EQ(kel_get_error(), kel_error_file_not_recognized);
  EXPECT_EQ(obj->plugin_state, 2u);
  EXPECT_TRUE(kel_plugin_specified_p());
  EXPECT_EQ(log_count("DECLINE onload tags=11,5,8,0"), 1u);
  EXPECT_EQ(log_count("DECLINE hook"), 1u);
  // Asked again, the object answers from its own state: nothing is loaded
  // or asked.
  obj->target = &plugin_vec;
  // Called straight through the target's slot first, then through kel_check_format, since both
  // ways must honour the stored refusal. The log keeps its two lines, one onload and one hook.
  EXPECT_EQ(plugin_vec.check_format[kel_format_object](obj.get()), nullptr);
  kel_set_error(kel_error_none);
  EXPECT_FALSE(kel_check_format(obj.get(), kel_format_object));
  EXPECT_EQ(log().size(), 2u);
}

TEST_F(Plugin, TheFolderIsSearchedUntilAPluginClaims) {
  const std::string prefix = make_prefix();
  const std::string folder = prefix + "/lib/kel-plugins";
  // A folder whose name ends like a plugin's: it must be passed over, and folder_order leaves it
  // out as well.
  fs::create_directories(folder + "/sub.so");
  ASSERT_TRUE(write_file(folder + "/one.so", ""));
  ASSERT_TRUE(write_file(folder + "/two.so", ""));
  // The first regular file in the folder's own order declines, the second
  // claims.
  const std::vector<std::string> order = folder_order(folder);
  ASSERT_EQ(order.size(), 2u);
  // The placeholders already exist and the copies overwrite them, so the order just read is still
  // the one the library meets.
  plugin_at(decline, folder + "/" + order[0]);
  plugin_at(claim, folder + "/" + order[1]);

  kel_plugin_set_program_name((prefix + "/bin/prog").c_str());
  bool recognised = false;
  object obj = open_checked(stand_in_file("c.stand", "0 a\n"), &recognised);
  EXPECT_TRUE(recognised);
  EXPECT_EQ(obj->target, &plugin_vec);
  EXPECT_EQ(obj->plugin_state, 1u);
  EXPECT_EQ(kel_plugin_state(), 1);
  EXPECT_EQ(obj->architecture, &kel_plugin_arch);
  const std::vector<std::string> lines = log();
  // Two lines from the declining plugin and three from the claiming one, which also logs the
  // result of add_symbols. The order shows that the second was not loaded until the first had
  // declined.
  ASSERT_EQ(lines.size(), 5u);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(lines[0].rfind("DECLINE onload", 0), 0u);
  EXPECT_EQ(lines[1].rfind("DECLINE hook", 0), 0u);
  EXPECT_EQ(lines[2].rfind("CLAIM onload", 0), 0u);
  EXPECT_EQ(lines[3].rfind("CLAIM hook", 0), 0u);
  EXPECT_EQ(lines[4], "CLAIM add_symbols=0");
}

std::string hex_of(const std::string &bytes, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n && i < bytes.size(); ++i) {
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(bytes[i]));
    out += two;
  }
  return out;
}

TEST_F(Plugin, AMemberIsOfferedAsASliceOfItsArchive) {
  kel_plugin_set_plugin(plugin_at(claim, dir_ + "/claim.so").c_str());
  // A member placed in front, so that the offset the hook gets cannot be mistaken for the start of
  // the archive or of its first member.
  ASSERT_TRUE(write_file(dir_ + "/pad.txt", "padding before the member\n"));
  const std::string member_text = std::string(magic) + "0 in_member\n";
  ASSERT_TRUE(write_file(dir_ + "/m.stand", member_text));
  const std::string archive_path = dir_ + "/lib.a";
  // Run inside the folder so the member is stored as plain "m.stand", the name the loop below
  // looks for.
  ASSERT_EQ(std::system(("cd '" + dir_ + "' && llvm-ar rcS lib.a pad.txt m.stand").c_str()), 0);

  object archive(kel_openr(archive_path.c_str(), nullptr));
  ASSERT_NE(archive, nullptr);
  ASSERT_TRUE(kel_check_format(archive.get(), kel_format_archive));
  kel *member = nullptr;
  for (kel *m = kel_openr_next_archived_file(archive.get(), nullptr); m != nullptr;
       m = kel_openr_next_archived_file(archive.get(), m))
    if (std::strcmp(m->filename, "m.stand") == 0) {
      member = m;
      break;
    }
  ASSERT_NE(member, nullptr);
  ASSERT_EQ(kel_seek(member, 0, SEEK_SET), 0);
  // The member is read through its archive's descriptor, so that is the one the hook must be
  // given. Seeking by 0 from the current place reads the position without changing it.
  const int fd = fileno(static_cast<FILE *>(archive->stream));
  const off_t before = lseek(fd, 0, SEEK_CUR);
  const size_t lines_before = log().size();

  member->target = &plugin_vec;
  EXPECT_EQ(kel_plugin_object_p(member), &plugin_vec);
  // The hook moved this descriptor to read the member, so an unchanged position means the library
  // put it back.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), before);

  const std::vector<std::string> lines = log();
  ASSERT_GE(lines.size(), lines_before + 2);
  // The size is that of the member alone, 13 bytes of magic and 12 of text, 25 in all. As the
  // length is odd, ar adds a padding byte, which must not be counted.
  const std::string expected =
      "CLAIM hook name=m.stand fd=" + std::to_string(fd) +
      " offset=" + std::to_string(member->data_start) +
      " size=" + std::to_string(member_text.size()) + " bytes=" + hex_of(member_text, 16) +
      " position=" + std::to_string(before);
  // The first new line is the onload call, as the plugin is not loaded before this point; the
  // hook's line is the second.
  EXPECT_EQ(lines[lines_before + 1], expected);
  EXPECT_EQ(member->member_data->data_size, member_text.size());
}

TEST_F(Plugin, EveryKindHasItsSectionAndFlags) {
  kel_plugin_set_plugin(plugin_at(claim, dir_ + "/claim.so").c_str());
  bool recognised = false;
  object obj = open_checked(
      stand_in_file("k.stand", "0 def\n1 weak_def\n2 undef\n3 weak_undef\n4 comm\n5 odd\n"),
      &recognised);
  ASSERT_TRUE(recognised);
  EXPECT_NE(obj->flags & KEL_FLAG_SYMBOLS, 0u);
  // Started after recognition, so the single "unknown kind" report counted below comes from
  // building the symbol table and not from the claim.
  captured_reports reports;
  long count = -1;
  std::vector<kel_symbol *> syms = symbols_of(obj.get(), &count);
  ASSERT_EQ(count, 6);
  ASSERT_EQ(syms.size(), 7u);
  EXPECT_EQ(syms[6], nullptr);
  EXPECT_EQ(reports.count_containing("unknown kind"), 1u);

  // A row's index is the kind number in the file. Kind 5 is not a known one: it becomes an
  // undefined symbol without flags instead of making the whole table fail.
  struct row {
    const char *name;
    const char *section;
    uint32_t flags;
    char letter;
  } const rows[] = {
      {"def", ".text", KEL_SYM_GLOBAL, 'T'},
      {"weak_def", ".text", KEL_SYM_GLOBAL | KEL_SYM_WEAK, 'W'},
      {"undef", "*UND*", KEL_SYM_GLOBAL, 'U'},
      {"weak_undef", "*UND*", KEL_SYM_GLOBAL | KEL_SYM_WEAK, 'w'},
      {"comm", "*COM*", KEL_SYM_GLOBAL, 'C'},
      {"odd", "*UND*", KEL_SYM_NO_FLAGS, 'U'},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    kel_symbol *sym = syms[i];
    ASSERT_NE(sym, nullptr);
    EXPECT_STREQ(sym->name, rows[i].name);
    EXPECT_EQ(sym->owner, obj.get());
    EXPECT_EQ(sym->value, 0u);
    ASSERT_NE(sym->section, nullptr);
    EXPECT_STREQ(sym->section->name, rows[i].section);
    EXPECT_EQ(sym->flags, rows[i].flags);
    kel_symbol_info_record info;
    obj->target->get_symbol_info(obj.get(), sym, &info);
    EXPECT_EQ(info.class_letter, rows[i].letter);
    auto *reported = static_cast<plugin_symbol *>(sym->client_word.p);
    ASSERT_NE(reported, nullptr);
    EXPECT_STREQ(reported->name, rows[i].name);
  }
  EXPECT_TRUE(kel_is_und_section(syms[2]->section));
  EXPECT_TRUE(kel_is_com_section(syms[4]->section));
  EXPECT_TRUE(kel_is_und_section(syms[5]->section));
}

TEST_F(Plugin, MalformedReportsGiveCleanErrors) {
  kel_plugin_set_plugin(plugin_at(claim, dir_ + "/claim.so").c_str());
  struct row {
    const char *what;
    const char *lines;
    bool recognised;
    const char *report;
  } const rows[] = {
      {"a count far beyond the file", "0 a\ncount 2000000000\n", false, "symbols for"},
      {"the largest count", "count 2147483647\n", false, "symbols for"},
      {"a negative count", "0 a\ncount -7\n", false, "symbols for"},
      {"a symbol without a name", "0 a\n0 -\n", false, "without a name"},
      {"symbols for another handle", "0 a\nhandle other\n", false, "not offered"},
      {"a negative kind", "-3 neg\n", true, "unknown kind"},
      {"a kind far out of range", "2147483647 big\n0 fine\n", true, "unknown kind"},
  };
  int n = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // Made anew for each row, which empties the list, so the count of 1 at the end of the loop
    // covers this row alone.
    captured_reports reports;
    bool recognised = !r.recognised;
    object obj = open_checked(stand_in_file("bad" + std::to_string(n++), r.lines), &recognised);
    ASSERT_EQ(recognised, r.recognised);
    if (!recognised) {
      EXPECT_EQ(kel_get_error(), kel_error_file_not_recognized);
      EXPECT_EQ(obj->plugin_state, 2u);
      // A refused object must not keep a half-built symbol table.
      EXPECT_EQ(obj->format_data, nullptr);
    } else {
      long count = -1;
      std::vector<kel_symbol *> syms = symbols_of(obj.get(), &count);
      ASSERT_GT(count, 0);
      EXPECT_EQ(syms[static_cast<size_t>(count)], nullptr);
      for (long i = 0; i < count; ++i) {
        ASSERT_NE(syms[i]->section, nullptr);
        ASSERT_NE(syms[i]->name, nullptr);
      }
      // Both recognised rows list their odd kind first, so slot 0 holds the symbol that had to
      // fall back to undefined.
      EXPECT_TRUE(kel_is_und_section(syms[0]->section));
    }
    EXPECT_EQ(reports.count_containing(r.report), 1u);
  }
  // One for each of the five refused rows; the two rows with odd kinds are accepted and log
  // add_symbols=0.
  EXPECT_EQ(log_count("add_symbols=1"), 5u);
}

// The second plugin's onload succeeds without registering a hook. If the first plugin's hook were
// still remembered, it would be called for the second file and would claim it.
TEST_F(Plugin, ALaterPluginWithoutAHookIsNotAskedThroughAnEarlierOne) {
  kel_plugin_set_plugin(plugin_at(claim, dir_ + "/claim.so").c_str());
  bool recognised = false;
  object first = open_checked(stand_in_file("h1.stand", "0 a\n"), &recognised);
  ASSERT_TRUE(recognised);
  ASSERT_EQ(log_count("CLAIM hook"), 1u);

  kel_plugin_set_plugin(plugin_at(no_hook, dir_ + "/no-hook.so").c_str());
  object second = open_checked(stand_in_file("h2.stand", "0 a\n"), &recognised);
  EXPECT_FALSE(recognised);
  EXPECT_EQ(log_count("NO_HOOK onload"), 1u);
  // Still the one call made for the first file.
  EXPECT_EQ(log_count("CLAIM hook"), 1u);
  EXPECT_EQ(second->plugin_state, 2u);
  EXPECT_TRUE(kel_plugin_specified_p());
}

TEST_F(Plugin, PluginsThatDoNotLoad) {
  struct row {
    const char *what;
    form f;
    int state;
    const char *report;
  } const rows[] = {
      {"unresolved symbol", load_fails, 0, "stand_in_missing_function"},
      {"no onload", no_onload, 0, nullptr},
      {"onload refuses", onload_fails, 0, nullptr},
  };
  int n = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    const std::string plugin = plugin_at(r.f, dir_ + "/p" + std::to_string(n) + ".so");
    kel_plugin_set_plugin(plugin.c_str());
    captured_reports reports;
    // Two different files, so the second attempt meets a plugin already known to fail. The failure
    // is reported once in total, not once for each file.
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool recognised = true;
      object obj =
          open_checked(stand_in_file("l" + std::to_string(n) + "-" + std::to_string(attempt),
                                     "0 a\n"),
                       &recognised);
      EXPECT_FALSE(recognised);
      // Recognition went on to the other targets.
      EXPECT_EQ(kel_get_error(), kel_error_file_not_recognized);
      EXPECT_EQ(kel_plugin_state(), r.state);
    }
    if (r.report != nullptr)
      EXPECT_EQ(reports.count_containing(r.report), 1u);
    else
      EXPECT_TRUE(reports.texts().empty());
    // Only the form without an onload writes "called", from a function under another name, so this
    // shows that the library did not run it in place of onload.
    EXPECT_EQ(log_count("called"), 0u);
    ++n;
  }
}

// Three objects are opened: the broken plugin comes first in the folder and is reported only for
// the first, while the claiming plugin behind it is asked for all three.
TEST_F(Plugin, AFailingPluginInTheFolderIsReportedOnceAndTheScanGoesOn) {
  const std::string prefix = make_prefix();
  const std::string folder = prefix + "/lib/kel-plugins";
  ASSERT_TRUE(write_file(folder + "/one.so", ""));
  ASSERT_TRUE(write_file(folder + "/two.so", ""));
  const std::vector<std::string> order = folder_order(folder);
  ASSERT_EQ(order.size(), 2u);
  plugin_at(load_fails, folder + "/" + order[0]);
  plugin_at(claim, folder + "/" + order[1]);
  kel_plugin_set_program_name((prefix + "/bin/prog").c_str());
  captured_reports reports;
  for (int i = 0; i < 3; ++i) {
    bool recognised = false;
    object obj = open_checked(stand_in_file("f" + std::to_string(i), "0 a\n"), &recognised);
    EXPECT_TRUE(recognised);
  }
  EXPECT_EQ(reports.count_containing("stand_in_missing_function"), 1u);
  EXPECT_EQ(log_count("CLAIM hook"), 3u);
}

TEST_F(Plugin, FilesAndFoldersWritableByOthersAreNotUsed) {
  const std::string prefix = make_prefix();
  const std::string folder = prefix + "/lib/kel-plugins";
  // 0757 differs from the usual 0755 only in the write bit for others, the last digit being 4+2+1
  // in place of 4+1.
  plugin_at(claim, folder + "/open.so", fs::perms(0757));
  kel_plugin_set_program_name((prefix + "/bin/prog").c_str());
  captured_reports reports;
  for (int i = 0; i < 2; ++i) {
    bool recognised = true;
    object obj = open_checked(stand_in_file("w" + std::to_string(i), "0 a\n"), &recognised);
    EXPECT_FALSE(recognised);
  }
  // Two files were tried, yet the plugin is reported once. The empty log shows that its onload
  // never ran.
  EXPECT_EQ(reports.count_containing("writable by other users"), 1u);
  EXPECT_TRUE(log().empty());

  // Named, the same.
  kel_plugin_set_plugin((folder + "/open.so").c_str());
  bool recognised = true;
  object named = open_checked(stand_in_file("w-named", "0 a\n"), &recognised);
  EXPECT_FALSE(recognised);
  EXPECT_TRUE(log().empty());

  // A good plugin in a folder anyone may write to.
  kel_plugin_set_plugin(nullptr);
  // With no plugin named, the search returns to the folder, since the program name set above still
  // holds. The bad file is removed so that only the folder's own mode can cause a refusal.
  fs::remove(folder + "/open.so");
  plugin_at(claim, folder + "/good.so");
  fs::permissions(folder, fs::perms(0777));
  object in_open_folder = open_checked(stand_in_file("w-folder", "0 a\n"), &recognised);
  EXPECT_FALSE(recognised);
  EXPECT_EQ(reports.count_containing("folder not used"), 1u);
  EXPECT_TRUE(log().empty());
  // Nothing but the mode changes here, and the next object is claimed: the earlier refusal of the
  // folder is not remembered for good.
  fs::permissions(folder, fs::perms(0755));
  object fixed = open_checked(stand_in_file("w-fixed", "0 a\n"), &recognised);
  EXPECT_TRUE(recognised);
}

TEST_F(Plugin, TheFolderIsFoundFromTheProgramNeverThroughPath) {
  char buf[PATH_MAX];
  // Without a plugin or program name there is nothing to start from, and the call fails instead of
  // guessing a folder.
  EXPECT_FALSE(kel_plugin_directory(buf, sizeof buf));

  // An absolute path is resolved through its links.
  const std::string prefix = make_prefix();
  fs::create_directories(dir_ + "/elsewhere/bin");
  // The link sits in another bin/ that has no lib/kel-plugins beside it. The expected folder is
  // built from the link's target, and its "/../" stays in the string as it is.
  fs::create_symlink(prefix + "/bin/prog", dir_ + "/elsewhere/bin/prog");
  kel_plugin_set_program_name((dir_ + "/elsewhere/bin/prog").c_str());
  ASSERT_TRUE(kel_plugin_directory(buf, sizeof buf));
  EXPECT_EQ(std::string(buf),
            fs::canonical(prefix + "/bin").string() + "/../lib/kel-plugins");

  // Any other name stands for the running program, whatever "PATH" holds.
  fs::create_directories(dir_ + "/decoy");
  // An executable with the same name as the program set below: a search through "PATH" would find
  // it and give the decoy's folder.
  write_file(dir_ + "/decoy/test_plugin", "");
  fs::permissions(dir_ + "/decoy/test_plugin", fs::perms(0755));
  const char *old_path = std::getenv("PATH");
  // Copied into a string because the setenv that follows may invalidate the pointer from getenv.
  const std::string saved = old_path != nullptr ? old_path : "";
  setenv("PATH", (dir_ + "/decoy").c_str(), 1);
  kel_plugin_set_program_name("test_plugin");
  const bool found = kel_plugin_directory(buf, sizeof buf);
  // Restored before the result is asserted, as a failed ASSERT leaves the test at once and later
  // tests need "PATH" to find clang and llvm-ar.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(std::string(buf),
            fs::read_symlink("/proc/self/exe").parent_path().string() + "/../lib/kel-plugins");
}

TEST_F(Plugin, MessagesGoToTheStandardOutput) {
  setenv("STAND_IN_MESSAGE", "1", 1);
  kel_plugin_set_plugin(plugin_at(claim, dir_ + "/claim.so").c_str());
  ::testing::internal::CaptureStdout();
  bool recognised = false;
  object obj = open_checked(stand_in_file("m.stand", "0 a\n"), &recognised);
  // Pushes out what stdio still buffers, so that it is part of the captured text.
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(recognised);
  // The plugin sends "%s says %d" with its tag and 42; the prefix and the newline are added by the
  // library.
  EXPECT_EQ(out, "kel plugin: CLAIM says 42\n");
}

TEST_F(Plugin, AFileTheCacheClosedIsOpenedAgainWhereItWas) {
  kel_plugin_set_plugin(plugin_at(claim, dir_ + "/claim.so").c_str());
  const std::string text = std::string(magic) + "0 a\n";
  object obj(kel_openr(stand_in_file("closed.stand", "0 a\n").c_str(), "plugin"));
  ASSERT_NE(obj, nullptr);
  // A position other than 0, so that reopening at the start of the file would be noticed.
  ASSERT_EQ(kel_seek(obj.get(), 5, SEEK_SET), 0);
  ASSERT_TRUE(kel_cache_close(obj.get()));
  ASSERT_EQ(obj->stream, nullptr);
  EXPECT_EQ(kel_plugin_object_p(obj.get()), &plugin_vec);
  // Position 5 on entry shows that the reopened file was moved back before the hook ran. The size
  // is 17, 13 bytes of magic and 4 of text, of which the log shows the first 16.
  EXPECT_EQ(log_count(" offset=0 size=" + std::to_string(text.size()) +
                      " bytes=" + hex_of(text, 16) + " position=5"),
            1u);
  // The hook has read to the end of the file by now, so 5 means the position was restored after it
  // as well.
  EXPECT_EQ(kel_tell(obj.get()), 5);
}

TEST_F(Plugin, RecognisedAgainAClaimedObjectKeepsItsSymbols) {
  kel_plugin_set_plugin(plugin_at(claim, dir_ + "/claim.so").c_str());
  bool recognised = false;
  object obj = open_checked(stand_in_file("again.stand", "0 a\n2 b\n"), &recognised);
  ASSERT_TRUE(recognised);
  // What the format scan does before it recognises the chosen target
  // again: the format data and the derived flags go.
  obj->format_data = nullptr;
  obj->flags &= ~KEL_FLAG_SYMBOLS;
  obj->architecture = &kel_default_arch_struct;
  EXPECT_EQ(kel_plugin_object_p(obj.get()), &plugin_vec);
  // Still one call: the second recognition works from what the object kept of the first claim, and
  // sets the flag and the architecture again.
  EXPECT_EQ(log_count("CLAIM hook"), 1u);
  EXPECT_NE(obj->flags & KEL_FLAG_SYMBOLS, 0u);
  EXPECT_EQ(obj->architecture, &kel_plugin_arch);
  long count = -1;
  std::vector<kel_symbol *> syms = symbols_of(obj.get(), &count);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(syms[0]->name, "a");
  EXPECT_STREQ(syms[1]->name, "b");
}

// The bytes of a caller's stream: a string.
int64_t string_pread(kel *, void *stream, void *buf, int64_t nbytes, int64_t offset) {
  const auto *text = static_cast<const std::string *>(stream);
  // Returning 0 means end of data. An offset equal to the size counts as past the end, and a
  // negative one is answered the same way before it can be cast.
  if (offset < 0 || static_cast<size_t>(offset) >= text->size()) return 0;
  // A short read near the end: 16 bytes asked at offset 10 of a 17-byte string give 7.
  const size_t n = std::min(static_cast<size_t>(nbytes), text->size() - static_cast<size_t>(offset));
  std::memcpy(buf, text->data() + offset, n);
  return static_cast<int64_t>(n);
}

TEST_F(Plugin, AnObjectWithoutADescriptorIsNotOffered) {
  kel_plugin_set_plugin(plugin_at(claim, dir_ + "/claim.so").c_str());
  static std::string text = std::string(magic) + "0 a\n";
  // The open callback returns its closure as the stream, so string_pread is given the address of
  // the string above.
  object obj(kel_openr_iovec(
      "caller-stream", nullptr, [](kel *, void *closure) { return closure; }, &text,
      string_pread, nullptr, nullptr));
  ASSERT_NE(obj, nullptr);
  kel_set_error(kel_error_none);
  EXPECT_FALSE(kel_check_format(obj.get(), kel_format_object));
  EXPECT_EQ(kel_get_error(), kel_error_file_not_recognized);
  EXPECT_EQ(obj->plugin_state, 2u);
  // The plugin is loaded but its hook is not called: the hook needs a descriptor to read from, and
  // a caller's stream has none. The object still ends up refused, with state 2.
  EXPECT_EQ(log_count("CLAIM onload"), 1u);
  EXPECT_EQ(log_count("CLAIM hook"), 0u);
}

// Two recognisers for the linker's side. Neither looks at the object, so the result depends only
// on which one is registered.
const kel_target *linker_claims_everything(kel *) { return &plugin_vec; }
const kel_target *linker_claims_nothing(kel *) { return nullptr; }

TEST_F(Plugin, TheLinkersRecogniserComesFirst) {
  kel_plugin_set_plugin(plugin_at(claim, dir_ + "/claim.so").c_str());
  object obj(kel_openr(stand_in_file("r.stand", "0 a\n").c_str(), "plugin"));
  ASSERT_NE(obj, nullptr);
  EXPECT_FALSE(kel_link_plugin_object_p(obj.get()));
  register_ld_plugin_object_p(linker_claims_nothing);
  EXPECT_FALSE(kel_link_plugin_object_p(obj.get()));
  // The named plugin would claim this file. Null here shows that a registered recogniser decides
  // alone, with no fallback to the plugin when it refuses.
  EXPECT_EQ(kel_plugin_object_p(obj.get()), nullptr);
  register_ld_plugin_object_p(linker_claims_everything);
  EXPECT_TRUE(kel_link_plugin_object_p(obj.get()));
  EXPECT_EQ(kel_plugin_object_p(obj.get()), &plugin_vec);
  EXPECT_TRUE(log().empty());
  // The recogniser's answers leave the object's state at 0, so they are not taken later for the
  // answer of a plugin.
  EXPECT_EQ(obj->plugin_state, 0u);
  register_ld_plugin_object_p(nullptr);
  EXPECT_FALSE(kel_link_plugin_object_p(obj.get()));

  EXPECT_TRUE(kel_plugin_target_p(&plugin_vec));
  EXPECT_FALSE(kel_plugin_target_p(&x86_64_elf64_vec));
  EXPECT_FALSE(kel_plugin_target_p(nullptr));
}

TEST_F(Plugin, UnsupportedOperationsReport) {
  kel_plugin_set_plugin(plugin_at(claim, dir_ + "/claim.so").c_str());
  bool recognised = false;
  object obj = open_checked(stand_in_file("u.stand", "0 a\n"), &recognised);
  ASSERT_TRUE(recognised);
  kel *o = obj.get();
  const kel_target &t = plugin_vec;
  // Started after recognition, so the list holds only what the calls below report. The handler
  // returns, which lets each call go on to give its default result.
  captured_reports reports;
  EXPECT_EQ(t.sizeof_headers(o, nullptr), 0);
  t.print_symbol(o, stdout, nullptr, kel_print_symbol_all);
  EXPECT_EQ(t.core_file_pid(o), 0);
  EXPECT_EQ(t.core_file_failing_signal(o), 0);
  EXPECT_EQ(t.core_file_failing_command(o), nullptr);
  EXPECT_TRUE(t.print_private_kel_data(o, stdout));
  EXPECT_TRUE(t.copy_private_symbol_data(o, nullptr, o, nullptr));
  EXPECT_TRUE(t.copy_private_section_data(o, nullptr, o, nullptr));
  EXPECT_TRUE(t.copy_private_kel_data(o, o));
  // One assertion for each of the nine calls above. The total is checked as well, so no other kind
  // of report may slip in.
  EXPECT_EQ(reports.count_containing("assert plugin"), 9u);
  EXPECT_EQ(reports.texts().size(), 9u);
}

}  // namespace
