// Separate debug files: the CRC, reading the two link sections written by
// llvm-objcopy, the search through the candidate places, and debug-link
// sections made by the library checked against llvm-objcopy's.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/target-defaults.h"
#include "kel.h"
#include "kel/debuglink.h"
#include "tests/common/fixture-dir.h"
#include "tests/common/object.h"
#include "tests/common/scratch-dir.h"

namespace {

using bytes = std::vector<uint8_t>;

// ---- Files and commands ----

bytes read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const bytes &data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

bytes text_bytes(const std::string &s) { return bytes(s.begin(), s.end()); }

bool run(const std::string &command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string capture(const std::string &command) {
  std::string out;
  if (FILE *p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

void mkdirs(const std::string &path) { run("mkdir -p '" + path + "'"); }
void remove_tree(const std::string &path) {
  if (!path.empty() && path != "/") run("rm -rf '" + path + "'");
}

uint32_t le32(const uint8_t *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint32_t be32(const uint8_t *p) {
  return uint32_t{p[3]} | uint32_t{p[2]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[0]} << 24;
}

uint32_t zlib_crc(const bytes &data) {
  return static_cast<uint32_t>(crc32(0L, data.data(), static_cast<uInt>(data.size())));
}

// A heap string returned by the library, freed at scope end.
struct heap_string {
  explicit heap_string(char *p) : ptr(p) {}
  ~heap_string() { std::free(ptr); }
  heap_string(const heap_string &) = delete;
  char *ptr;
  bool null() const { return ptr == nullptr; }
  std::string str() const { return ptr != nullptr ? ptr : "<null>"; }
};

using kel_test::object_ptr;
using kel_test::open_object;

// ---- The executable made once for the whole program ----

// An x86-64 executable with debugging information, its debug file, the
// stripped executable and the stripped one linked to the debug file by
// llvm-objcopy.
struct toolchain_files {
  std::string dir;
  std::string prog, debug, stripped, linked, link_bytes;
  bool ok = false;
};

const toolchain_files &files() {
  // In the program's scratch folder, removed when the program ends.
  static const toolchain_files &f = *new toolchain_files([] {
    toolchain_files t;
    t.dir = kel_test::scratch();
    const std::string src = t.dir + "/hello.c";
    std::ofstream(src) << "#include <stdio.h>\n"
                          "static int twice(int x) { return 2 * x; }\n"
                          "int main(int argc, char **argv) {\n"
                          "  printf(\"%d %s\\n\", twice(argc), argv[0]);\n"
                          "  return 0;\n}\n";
    t.prog = t.dir + "/prog";
    t.debug = t.dir + "/prog.debug";
    t.stripped = t.dir + "/prog.stripped";
    t.linked = t.dir + "/prog.linked";
    t.link_bytes = t.dir + "/link.bin";
    t.ok = run("clang -g -O0 -fuse-ld=lld -o " + t.prog + " " + src) &&
           run("llvm-objcopy --only-keep-debug " + t.prog + " " + t.debug) &&
           run("llvm-objcopy --strip-debug " + t.prog + " " + t.stripped) &&
           run("llvm-objcopy --add-gnu-debuglink=" + t.debug + " " + t.stripped + " " +
               t.linked) &&
           run("llvm-objcopy --dump-section .gnu_debuglink=" + t.link_bytes + " " + t.linked +
               " " + t.dir + "/dump.tmp");
    return t;
  }());
  return f;
}

class DebugLinkFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!files().ok) GTEST_SKIP() << "clang/llvm-objcopy fixture could not be built";
  }
};

// STRIPPED with SECTION holding CONTENTS, written to OUT.
bool add_section(const std::string &out, const char *section, const bytes &contents) {
  const std::string data = out + ".sec";
  write_file(data, contents);
  return run(std::string("llvm-objcopy --add-section ") + section + "=" + data + " " +
             files().stripped + " " + out);
}

// ---- CRC ----

TEST(DebugLinkCrc, KnownValuesAndContinuation) {
  EXPECT_EQ(kel_calc_vor_debuglink_crc32(0, nullptr, 0), 0u);
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(kel_calc_vor_debuglink_crc32(0, abc, 3), 0x352441C2u);
  const uint8_t digits[] = "123456789";
  EXPECT_EQ(kel_calc_vor_debuglink_crc32(0, digits, 9), 0xCBF43926u);

  // Any split of the data gives the CRC of the whole, which is zlib's.
  bytes data(100000);
  uint32_t x = 12345;
  for (auto &b : data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  const uint32_t whole = kel_calc_vor_debuglink_crc32(0, data.data(), data.size());
  EXPECT_EQ(whole, zlib_crc(data));
  for (size_t cut : {size_t{0}, size_t{1}, size_t{8191}, size_t{8192}, size_t{99999}}) {
    uint32_t part = kel_calc_vor_debuglink_crc32(0, data.data(), cut);
    part = kel_calc_vor_debuglink_crc32(part, data.data() + cut, data.size() - cut);
    EXPECT_EQ(part, whole) << cut;
  }
}

// ---- Reading the links llvm-objcopy writes ----

TEST_F(DebugLinkFiles, ReadsNameAndCrcWrittenByObjcopy) {
  const bytes stored = read_file(files().link_bytes);
  ASSERT_EQ(stored.size(), 16u);  // "prog.debug" + NUL + 1 pad + CRC
  const bytes debug = read_file(files().debug);

  object_ptr handle = open_object(files().linked);
  ASSERT_TRUE(handle);
  uint32_t crc = 0;
  heap_string name(kel_get_debug_link_info(handle.get(), &crc));
  ASSERT_FALSE(name.null());
  EXPECT_STREQ(name.ptr, "prog.debug");
  EXPECT_EQ(crc, le32(stored.data() + 12));
  EXPECT_EQ(crc, kel_calc_vor_debuglink_crc32(0, debug.data(), debug.size()));
  EXPECT_EQ(crc, zlib_crc(debug));

  // An object without the section has no link of either kind.
  object_ptr plain = open_object(files().stripped);
  ASSERT_TRUE(plain);
  EXPECT_EQ(kel_get_debug_link_info(plain.get(), &crc), nullptr);
  kel_size_type id_length = 1;
  uint8_t *id = nullptr;
  EXPECT_EQ(kel_get_alt_debug_link_info(plain.get(), &id_length, &id), nullptr);
  EXPECT_EQ(id, nullptr);
  EXPECT_EQ(kel_follow_vor_debuglink(plain.get(), nullptr), nullptr);
}

// The CRC is stored in the object's data byte order: a big-endian object
// written by llvm-objcopy reads back the same CRC.
TEST_F(DebugLinkFiles, ReadsCrcInBigEndianObject) {
  const std::string dir = files().dir;
  const std::string src = dir + "/be.s", obj_path = dir + "/be.o", out = dir + "/be-linked.o";
  std::ofstream(src) << ".text\nnop\n";
  ASSERT_TRUE(run("llvm-mc -filetype=obj -triple=powerpc64-linux-gnu -o " + obj_path + " " + src));
  ASSERT_TRUE(run("llvm-objcopy --add-gnu-debuglink=" + files().debug + " " + obj_path + " " + out));
  ASSERT_TRUE(run("llvm-objcopy --dump-section .gnu_debuglink=" + out + ".bin " + out + " " +
                  out + ".tmp"));
  const bytes stored = read_file(out + ".bin");
  ASSERT_EQ(stored.size(), 16u);

  object_ptr o = open_object(out);
  ASSERT_TRUE(o);
  uint32_t crc = 0;
  heap_string name(kel_get_debug_link_info(o.get(), &crc));
  ASSERT_FALSE(name.null());
  EXPECT_STREQ(name.ptr, "prog.debug");
  EXPECT_EQ(crc, be32(stored.data() + 12));
  EXPECT_EQ(crc, zlib_crc(read_file(files().debug)));
}

// Link sections of every shape: the name must be terminated inside the
// section and the CRC must fit after the padded name.
TEST_F(DebugLinkFiles, DebugLinkSectionShapes) {
  auto with_crc = [](std::string head, uint32_t crc) {
    bytes b = text_bytes(head);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return b;
  };
  struct shape {
    const char *what;
    bytes contents;
    const char *name;  // null: no link
    uint32_t crc;
  };
  const shape shapes[] = {
      {"7-char name, CRC at 8", with_crc(std::string("abcdefg\0", 8), 0x11223344u), "abcdefg",
       0x11223344u},
      {"8-char name, CRC at 12", with_crc(std::string("abcdefgh\0\0\0\0", 12), 0xdeadbeefu),
       "abcdefgh", 0xdeadbeefu},
      {"empty name", with_crc(std::string("\0\0\0\0", 4), 7u), "", 7u},
      {"name without NUL", text_bytes("abcdefghijk"), nullptr, 0},
      {"name filling the section", text_bytes(std::string("abcdefghijk\0", 12)), nullptr, 0},
      {"no room for the CRC", text_bytes(std::string("ab\0\0", 4)), nullptr, 0},
      {"CRC cut short", text_bytes(std::string("ab\0\0\1\2", 6)), nullptr, 0},
      {"CRC before the padding ends", text_bytes(std::string("abcde\0\1\2\3\4", 10)), nullptr, 0},
      {"single NUL", bytes{0}, nullptr, 0},
      {"empty section", bytes{}, nullptr, 0},
  };
  int n = 0;
  for (const shape &s : shapes) {
    SCOPED_TRACE(s.what);
    const std::string out = files().dir + "/shape" + std::to_string(n++);
    ASSERT_TRUE(add_section(out, ".gnu_debuglink", s.contents));
    object_ptr o = open_object(out);
    ASSERT_TRUE(o);
    uint32_t crc = 0xffffffffu;
    heap_string name(kel_get_debug_link_info(o.get(), &crc));
    if (s.name == nullptr) {
      EXPECT_TRUE(name.null()) << name.str();
      EXPECT_EQ(kel_follow_vor_debuglink(o.get(), nullptr), nullptr);
      continue;
    }
    ASSERT_FALSE(name.null());
    EXPECT_STREQ(name.ptr, s.name);
    EXPECT_EQ(crc, s.crc);
    if (s.name[0] == '\0') {
      kel_set_error(kel_error_none);
      EXPECT_EQ(kel_follow_vor_debuglink(o.get(), nullptr), nullptr);
      EXPECT_EQ(kel_get_error(), kel_error_no_debug_section);
    }
  }
}

TEST_F(DebugLinkFiles, AltLinkNameAndBuildId) {
  const bytes id = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x00, 0x10,
                    0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0};
  bytes contents = text_bytes(std::string("shared-common.debug") + '\0');
  contents.insert(contents.end(), id.begin(), id.end());
  const std::string out = files().dir + "/alt";
  ASSERT_TRUE(add_section(out, ".gnu_debugaltlink", contents));
  object_ptr o = open_object(out);
  ASSERT_TRUE(o);
  kel_size_type length = 0;
  uint8_t *got = nullptr;
  heap_string name(kel_get_alt_debug_link_info(o.get(), &length, &got));
  const heap_string id_copy(reinterpret_cast<char *>(got));
  ASSERT_FALSE(name.null());
  EXPECT_STREQ(name.ptr, "shared-common.debug");
  ASSERT_EQ(length, id.size());
  EXPECT_EQ(bytes(got, got + length), id);

  // A name with nothing after it, or no terminated name: no link.
  struct shape {
    const char *what;
    bytes contents;
  };
  const shape bad[] = {{"name and NUL only", text_bytes(std::string("sup.debug\0", 10))},
                       {"name without NUL", text_bytes("sup.debug")}};
  for (const shape &s : bad) {
    SCOPED_TRACE(s.what);
    const std::string path = files().dir + "/alt-bad";
    ASSERT_TRUE(add_section(path, ".gnu_debugaltlink", s.contents));
    object_ptr b = open_object(path);
    ASSERT_TRUE(b);
    length = 5;
    got = reinterpret_cast<uint8_t *>(&length);
    EXPECT_EQ(kel_get_alt_debug_link_info(b.get(), &length, &got), nullptr);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(kel_follow_vor_debugaltlink(b.get(), nullptr), nullptr);
  }
}

TEST_F(DebugLinkFiles, ObjectWithoutFileNameCannotSearch) {
  FILE *stream = std::fopen(files().linked.c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  kel *obj = kel_openstreamr(nullptr, nullptr, stream);
  ASSERT_NE(obj, nullptr);
  ASSERT_TRUE(kel_check_format(obj, kel_format_object));
  uint32_t crc = 0;
  heap_string name(kel_get_debug_link_info(obj, &crc));
  EXPECT_STREQ(name.ptr, "prog.debug");
  kel_set_error(kel_error_none);
  EXPECT_EQ(kel_follow_vor_debuglink(obj, "/usr/lib/debug"), nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  kel_set_error(kel_error_none);
  EXPECT_EQ(kel_follow_vor_debugaltlink(obj, nullptr), nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  kel_close(obj);
}

// ---- The search ----

// A tree for one search: TREE/bin/prog (the object) and the five candidate
// places of its debug file.  The two global places under /usr/lib/debug
// are made for the test and removed after it.
class DebugLinkSearch : public DebugLinkFiles {
 protected:
  void SetUp() override {
    DebugLinkFiles::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(tree_dir_.ok());
    tree_ = tree_dir_.dir();
    char real[PATH_MAX];
    ASSERT_NE(realpath(tree_.c_str(), real), nullptr);
    real_tree_ = real;
    mkdirs(tree_ + "/bin");
    object_ = tree_ + "/bin/prog";
    global_ = tree_ + "/global";
    mkdirs(global_);
    // D and C: the directory of the object as named and as resolved.
    const std::string d = tree_ + "/bin/";
    const std::string c = real_tree_ + "/bin/";
    places_ = {d, d + ".debug/", "/usr/lib/debug/" + d, "/usr/lib/debug//usr" + d, global_ + c};
    global_made_ = {"/usr/lib/debug" + tree_, "/usr/lib/debug/usr" + tree_};
  }
  void TearDown() override {
    for (const std::string &g : global_made_) remove_tree(g);
    // The parents made for the tree ("/usr/lib/debug/tmp", ...) go when empty.
    for (const std::string &p : made_parents_) rmdir(p.c_str());
    if (made_usr_) rmdir("/usr/lib/debug/usr");
    if (lock_fd_ >= 0) close(lock_fd_);  // releases the lock
  }

  // Test programs run in parallel share /usr/lib/debug: the tests that make
  // places there hold a lock on it until their places are gone.
  bool can_use_global_places() {
    lock_fd_ = open("/usr/lib/debug", O_RDONLY | O_DIRECTORY);
    if (lock_fd_ < 0 || flock(lock_fd_, LOCK_EX) != 0) return false;
    struct stat st;
    if (stat("/usr/lib/debug/usr", &st) != 0) {
      if (mkdir("/usr/lib/debug/usr", 0755) != 0) return false;
      made_usr_ = true;
    }
    const std::string top = tree_.substr(0, tree_.find('/', 1));  // "/tmp"
    for (const std::string &p : {"/usr/lib/debug/usr" + top, "/usr/lib/debug" + top})
      if (stat(p.c_str(), &st) != 0) made_parents_.push_back(p);
    return access("/usr/lib/debug", W_OK) == 0 && access("/usr/lib/debug/usr", W_OK) == 0;
  }

  void place(size_t i, const bytes &data) {
    mkdirs(places_[i]);
    write_file(places_[i] + name_, data);
  }
  std::string candidate(size_t i) const { return places_[i] + name_; }

  kel_test::scratch_dir tree_dir_{"kel-dl"};
  std::string tree_, real_tree_, object_, global_, name_ = "prog.debug";
  std::vector<std::string> places_, global_made_, made_parents_;
  bool made_usr_ = false;
  int lock_fd_ = -1;
};

// Each place in turn holds the right debug file; the places before it hold
// a copy with one changed byte (wrong CRC) and the places after it the
// right one: the search returns exactly the first matching candidate.
TEST_F(DebugLinkSearch, FindsDebugFileInEachPlaceInOrder) {
  if (!can_use_global_places()) GTEST_SKIP() << "/usr/lib/debug is not writable";
  ASSERT_TRUE(run("cp " + files().linked + " " + object_));
  const bytes good = read_file(files().debug);
  bytes bad = good;
  bad[bad.size() / 2] ^= 0x40;

  for (size_t k = 0; k < places_.size(); ++k) {
    SCOPED_TRACE("place " + std::to_string(k + 1));
    for (size_t i = 0; i < places_.size(); ++i) place(i, i < k ? bad : good);
    object_ptr o = open_object(object_);
    ASSERT_TRUE(o);
    heap_string found(kel_follow_vor_debuglink(o.get(), global_.c_str()));
    EXPECT_EQ(found.str(), candidate(k));
  }

  // Wrong CRC everywhere: not found.
  for (size_t i = 0; i < places_.size(); ++i) place(i, bad);
  object_ptr o = open_object(object_);
  ASSERT_TRUE(o);
  EXPECT_EQ(kel_follow_vor_debuglink(o.get(), global_.c_str()), nullptr);
}

// The fifth place takes the directory of the object's resolved name, so an
// object reached through a symbolic link is searched for under its real
// directory; a DIRECTORY ending in "/" gets no second one.
TEST_F(DebugLinkSearch, GlobalDirectoryUsesCanonicalDirectory) {
  ASSERT_TRUE(run("cp " + files().linked + " " + object_));
  mkdirs(tree_ + "/links");
  ASSERT_EQ(symlink(object_.c_str(), (tree_ + "/links/prog").c_str()), 0);
  place(4, read_file(files().debug));

  object_ptr o = open_object(tree_ + "/links/prog");
  ASSERT_TRUE(o);
  heap_string found(kel_follow_vor_debuglink(o.get(), global_.c_str()));
  EXPECT_EQ(found.str(), candidate(4));
  heap_string slash(kel_follow_vor_debuglink(o.get(), (global_ + "/").c_str()));
  EXPECT_EQ(slash.str(), global_ + "/" + real_tree_ + "/bin/prog.debug");
}

// The alternate file is accepted by existence alone, in the global places
// too; pipes and directories named like it are passed over without
// blocking.
TEST_F(DebugLinkSearch, FindsAltFileByExistence) {
  if (!can_use_global_places()) GTEST_SKIP() << "/usr/lib/debug is not writable";
  bytes contents = text_bytes(std::string("sup.debug\0", 10));
  contents.insert(contents.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(add_section(object_, ".gnu_debugaltlink", contents));
  name_ = "sup.debug";

  for (size_t k : {size_t{2}, size_t{3}}) {
    SCOPED_TRACE("place " + std::to_string(k + 1));
    for (size_t i = 0; i < places_.size(); ++i) remove_tree(candidate(i));
    mkdirs(places_[0]);
    ASSERT_EQ(mkfifo(candidate(0).c_str(), 0600), 0);  // would block an open
    mkdirs(candidate(1));                               // a directory
    place(k, text_bytes("anything"));
    object_ptr o = open_object(object_);
    ASSERT_TRUE(o);
    heap_string found(kel_follow_vor_debugaltlink(o.get(), global_.c_str()));
    EXPECT_EQ(found.str(), candidate(k));
  }
  for (size_t i = 2; i < places_.size(); ++i) remove_tree(candidate(i));
  object_ptr o = open_object(object_);
  ASSERT_TRUE(o);
  EXPECT_EQ(kel_follow_vor_debugaltlink(o.get(), global_.c_str()), nullptr);
}

// A stored name is a base name: names that would lead out of the searched
// directories are refused even when a matching file waits there.
TEST_F(DebugLinkSearch, RefusesNamesThatLeaveTheDirectories) {
  const bytes debug = read_file(files().debug);
  const uint32_t crc = zlib_crc(debug);
  write_file(tree_ + "/secret.debug", debug);
  mkdirs(tree_ + "/bin/sub");
  write_file(tree_ + "/bin/sub/x.debug", debug);
  for (const char *stored : {"../secret.debug", "sub/x.debug", "/tmp/x.debug", "..", "."}) {
    SCOPED_TRACE(stored);
    const std::string head(stored);
    bytes contents = text_bytes(head);
    contents.resize((head.size() + 4) & ~size_t{3}, 0);
    for (int i = 0; i < 4; ++i) contents.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    remove_tree(object_);
    ASSERT_TRUE(add_section(object_, ".gnu_debuglink", contents));
    object_ptr o = open_object(object_);
    ASSERT_TRUE(o);
    uint32_t got = 0;
    heap_string name(kel_get_debug_link_info(o.get(), &got));
    EXPECT_EQ(name.str(), head);  // read as stored
    kel_set_error(kel_error_none);
    EXPECT_EQ(kel_follow_vor_debuglink(o.get(), global_.c_str()), nullptr);
    EXPECT_EQ(kel_get_error(), kel_error_bad_value);
  }
}

// ---- Creating debug-link sections ----

// A writable in-memory object of a plain target with the given data byte
// order, whose section contents land in its image.
class output_object {
 public:
  explicit output_object(kel_endian order) : target_(kel_target_defaults()) {
    target_.name = order == kel_endian_big ? "test-big" : "test-little";
    kel_set_byte_orders(target_, order, order);
    obj_ = _kel_new_kel();
    obj_->target = &target_;
    obj_->direction = kel_dir_write;
    obj_->flags = KEL_FLAG_IN_MEMORY;
    obj_->filename = const_cast<char *>("out.o");
    image_.buffer = static_cast<uint8_t *>(calloc(4096, 1));
    image_.size = 0;
    obj_->iovec = &_kel_memory_iovec;
    obj_->stream = &image_;
  }
  ~output_object() {
    obj_->stream = nullptr;
    obj_->iovec = nullptr;
    obj_->filename = nullptr;
    _kel_delete_kel(obj_);
    free(image_.buffer);
  }
  output_object(const output_object &) = delete;
  kel *get() const { return obj_; }
  bytes image(uint64_t offset, uint64_t size) const {
    if (offset + size > image_.size) return {};
    return bytes(image_.buffer + offset, image_.buffer + offset + size);
  }

 private:
  kel_target target_;
  kel_memory_image image_{};
  kel *obj_ = nullptr;
};

TEST(DebugLinkCreate, SectionSizeFollowsName) {
  struct row {
    const char *path;
    uint64_t size;
  };
  const row rows[] = {{"/a/b/abcdefg", 12}, {"abcdefgh", 16}, {"/x/abc", 8},
                      {"dir/abcd", 12},     {"", 8}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.path);
    output_object out(kel_endian_little);
    kel_section *sec = kel_create_vor_debuglink_section(out.get(), r.path);
    ASSERT_NE(sec, nullptr);
    EXPECT_STREQ(sec->name, ".gnu_debuglink");
    EXPECT_EQ(sec->size, r.size);
    EXPECT_EQ(sec->flags, KEL_SEC_HAS_CONTENTS | KEL_SEC_READONLY | KEL_SEC_DEBUGGING);
  }
}

TEST(DebugLinkCreate, BadCallsFail) {
  output_object out(kel_endian_little);
  kel_set_error(kel_error_none);
  EXPECT_EQ(kel_create_vor_debuglink_section(nullptr, "x"), nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  kel_set_error(kel_error_none);
  EXPECT_EQ(kel_create_vor_debuglink_section(out.get(), nullptr), nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);

  kel_section *sec = kel_create_vor_debuglink_section(out.get(), "/x/prog.debug");
  ASSERT_NE(sec, nullptr);
  kel_set_error(kel_error_none);
  EXPECT_EQ(kel_create_vor_debuglink_section(out.get(), "/x/other.debug"), nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);

  kel_set_error(kel_error_none);
  EXPECT_FALSE(kel_fill_in_vor_debuglink_section(out.get(), nullptr, "/x"));
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  kel_set_error(kel_error_none);
  EXPECT_FALSE(kel_fill_in_vor_debuglink_section(out.get(), sec, nullptr));
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);

  // A file that cannot be opened, and one that opens but cannot be read (a
  // directory), fail instead of storing the CRC of nothing.
  kel_set_error(kel_error_none);
  EXPECT_FALSE(kel_fill_in_vor_debuglink_section(out.get(), sec, "/nonexistent/prog.debug"));
  EXPECT_EQ(kel_get_error(), kel_error_system_call);
  kel_set_error(kel_error_none);
  EXPECT_FALSE(kel_fill_in_vor_debuglink_section(out.get(), sec, "/tmp"));
  EXPECT_EQ(kel_get_error(), kel_error_system_call);
}

// The section the library makes and fills holds the same bytes as
// llvm-objcopy's, in either data byte order, and llvm-objdump and
// llvm-readelf show an object carrying it exactly as llvm-objcopy's.
TEST_F(DebugLinkFiles, CreatedSectionMatchesObjcopy) {
  const bytes expected = read_file(files().link_bytes);
  ASSERT_EQ(expected.size(), 16u);
  const uint32_t crc = zlib_crc(read_file(files().debug));

  output_object little(kel_endian_little);
  kel_section *sec = kel_create_vor_debuglink_section(little.get(), files().debug.c_str());
  ASSERT_NE(sec, nullptr);
  ASSERT_TRUE(kel_fill_in_vor_debuglink_section(little.get(), sec, files().debug.c_str()));
  const bytes made = little.image(static_cast<uint64_t>(sec->file_offset), sec->size);
  EXPECT_EQ(made, expected);

  output_object big(kel_endian_big);
  kel_section *bsec = kel_create_vor_debuglink_section(big.get(), files().debug.c_str());
  ASSERT_NE(bsec, nullptr);
  ASSERT_TRUE(kel_fill_in_vor_debuglink_section(big.get(), bsec, files().debug.c_str()));
  const bytes bmade = big.image(static_cast<uint64_t>(bsec->file_offset), bsec->size);
  ASSERT_EQ(bmade.size(), 16u);
  EXPECT_EQ(bytes(bmade.begin(), bmade.begin() + 12), bytes(expected.begin(), expected.begin() + 12));
  EXPECT_EQ(be32(bmade.data() + 12), crc);

  // The library's bytes in an executable, shown by the llvm tools.
  const std::string ours = files().dir + "/prog.kel-linked";
  ASSERT_TRUE(add_section(ours, ".gnu_debuglink", made));
  auto dump = [](const std::string &tool, const std::string &path) {
    std::string text = capture(tool + " " + path + " 2>&1");
    // Drop the lines that name the file.
    std::istringstream in(text);
    std::string line, kept;
    while (std::getline(in, line))
      if (line.find(path) == std::string::npos) kept += line + "\n";
    return kept;
  };
  for (const char *tool : {"llvm-objdump --section=.gnu_debuglink -s",
                           "llvm-readelf -x .gnu_debuglink", "llvm-readelf --string-dump=.gnu_debuglink"}) {
    SCOPED_TRACE(tool);
    const std::string theirs_text = dump(tool, files().linked);
    EXPECT_NE(theirs_text.find("prog.debug"), std::string::npos) << theirs_text;
    EXPECT_EQ(dump(tool, ours), theirs_text);
  }

  // And the library reads it back.
  object_ptr o = open_object(ours);
  ASSERT_TRUE(o);
  uint32_t got = 0;
  heap_string name(kel_get_debug_link_info(o.get(), &got));
  EXPECT_EQ(name.str(), "prog.debug");
  EXPECT_EQ(got, crc);
}

}  // namespace
