// Writing archives: names in headers and name tables, the symbol map in
// its three forms, deterministic output, thin archives made from members
// of other archives, and ELF archives against llvm-ar (through the
// library and through kel-ar).
#include "fixtures.h"
#include "tests/common/memory-input.h"

namespace {

// A null TARGET leaves the library's own choice of vector in place. Otherwise the vector is set
// and marked as chosen rather than defaulted. The caller owns the result, which is null when the
// file cannot be opened.
kel *open_member(const std::string &path, const kel_target *target) {
  kel *m = kel_openr(path.c_str(), nullptr);
  if (m != nullptr && target != nullptr) {
    m->target = target;
    m->target_by_default = 0;
  }
  return m;
}

// An empty initializer asks for a normal archive with a map and deterministic headers. Tests name
// only the fields they change, and these must follow the order of declaration here, as designated
// initializers require.
struct write_options {
  const kel_target *target = &toy_coff_vec;
  bool map = true;
  bool thin = false;
  uint32_t flags = KEL_FLAG_DETERMINISTIC;
};

// Writes MEMBERS as the archive PATH; false with the error code kept.
bool write_archive(const std::string &path, const std::vector<kel *> &members,
                   const write_options &o) {
  // The members are only linked here; success or failure of the write is known from kel_close, so
  // they must stay open until it returns. They still belong to the caller afterwards.
  kel *out = kel_openw(path.c_str(), nullptr);
  if (out == nullptr) return false;
  out->target = o.target;
  if (!kel_set_format(out, kel_format_archive)) {
    kel_close_all_done(out);
    return false;
  }
  out->has_symbol_map = o.map;
  out->thin_archive = o.thin;
  out->flags |= o.flags;
  kel *prev = nullptr;
  for (kel *m : members) {
    // A member may still carry a link from an earlier list, so it is cleared before the member is
    // appended. For A, B, C this gives head A, then A to B and B to C, with C ending the list. The
    // links remain after the write, and callers cut them where the members belong to another
    // archive.
    m->next_member = nullptr;
    if (prev == nullptr)
      kel_set_archive_head(out, m);
    else
      prev->next_member = m;
    prev = m;
  }
  if (kel_close(out)) return true;
  // A reading-input error carries its input; closing the output must not
  // replace it, so it is checked by the caller as the close left it.
  kel_close_all_done(out);
  return false;
}

class Writing : public ::testing::Test {
 protected:
  // Members are closed only after the test body, when the archives written from them are finished.
  // The threshold is reset for every test, so the value 1 set for the 64-bit map cannot carry over
  // to the next one.
  void TearDown() override {
    for (kel *m : members_) kel_close(m);
    _kel_archive_set_sym64_threshold(0);
  }
  // A member file NAME with CONTENTS, opened over TARGET.
  kel *member(const std::string &name, const std::string &contents,
              const kel_target *target = &toy_coff_vec) {
    // The file is written anew on each call, so a repeated name replaces the earlier contents on
    // disk. The object is kept in members_ for TearDown, and a test must not close it as well.
    EXPECT_TRUE(write_file(dir_.path(name), contents));
    kel *m = open_member(dir_.path(name), target);
    EXPECT_NE(m, nullptr);
    members_.push_back(m);
    return m;
  }
  // A header is 60 bytes: name 16, date 12, uid 6, gid 6, mode 8, size 10 and a 2-byte trailer. AT
  // is 8 for the first one, just after the magic.
  std::string header_at(const std::string &bytes, size_t at) {
    return bytes.substr(at, 60);
  }

  ScratchDir dir_;
  std::vector<kel *> members_;
};

// One symbol of each kind. The expected maps list alpha, weak_a, common_a, ind_a and uniq_a in
// this order; local_a and undef_a are here to be left out, since a map names only what a member
// offers to others.
const std::string kToyA = "TOY\nG alpha\nW weak_a\nL local_a\nU undef_a\nC common_a\nI ind_a\nQ uniq_a\n";
const std::string kToyB = "TOY\nG beta\n";

TEST_F(Writing, SysvNamesTableAndMap) {
  if (!have_llvm_tools()) GTEST_SKIP() << "llvm tools missing";
  // The names have 5, 15, 16 and 8 characters. With the ending slash the second just fits the
  // 16-byte field and the third is one too long, so only that one goes to the name table. text.txt
  // is not an object and must be stored without adding map entries.
  std::vector<kel *> m = {member("a.toy", kToyA), member("fifteen_chars.x", kToyB),
                          member("sixteen_chars_.x", "TOY\nG gamma\n"),
                          member("text.txt", "plain text")};
  const std::string path = dir_.path("out.a");
  ASSERT_TRUE(write_archive(path, m, {})) << kel_errmsg(kel_get_error());

  EXPECT_EQ(run("llvm-ar t '" + path + "'").out,
            "a.toy\nfifteen_chars.x\nsixteen_chars_.x\ntext.txt\n");
  EXPECT_EQ(llvm_map_listing(path),
            "alpha in a.toy\nweak_a in a.toy\ncommon_a in a.toy\nind_a in a.toy\n"
            "uniq_a in a.toy\nbeta in fifteen_chars.x\ngamma in sixteen_chars_.x\n");
  EXPECT_EQ(run("llvm-ar p '" + path + "' text.txt").out, "plain text");

  const std::string bytes = read_file(path);
  ASSERT_EQ(bytes.compare(0, 8, "!<arch>\n"), 0);
  // The map: deterministic date 0, uid, gid and mode 0.
  EXPECT_EQ(header_at(bytes, 8).substr(0, 48),
            "/               0           0     0     0       ");
  const size_t table = bytes.find("//              ");
  ASSERT_NE(table, std::string::npos);
  // 16 characters of name, then the slash and newline that end a table entry, make 18 bytes.
  EXPECT_EQ(bytes.substr(table + 60, 18), "sixteen_chars_.x/\n");
  // The name and its slash take all 16 bytes, so the date follows with no space between. The long
  // name's header, checked next, holds /0 instead: the offset of its entry in the table.
  EXPECT_NE(bytes.find("fifteen_chars.x/0           0     0     644     "),
            std::string::npos);
  EXPECT_NE(bytes.find("/0              0           0     0     644     "),
            std::string::npos);
}

// Members read through caller stream operations: the writer drops each
// member's cached information after reading its symbols and then copies
// its bytes, through a stream that must outlive that.
TEST_F(Writing, MembersFromCallerStreams) {
  kel_test::memory_input a{reinterpret_cast<const uint8_t *>(kToyA.data()), kToyA.size()};
  kel_test::memory_input b{reinterpret_cast<const uint8_t *>(kToyB.data()), kToyB.size()};
  std::vector<kel *> m;
  for (auto [name, in] : {std::pair{"a.toy", &a}, std::pair{"b.toy", &b}}) {
    kel *obj = kel_test::open_memory(in, true, name);
    ASSERT_NE(obj, nullptr);
    // These objects do not come from open_member, so the vector is set here in the same way.
    obj->target = &toy_coff_vec;
    obj->target_by_default = 0;
    m.push_back(obj);
    members_.push_back(obj);
  }
  const std::string path = dir_.path("streams.a");
  ASSERT_TRUE(write_archive(path, m, {})) << kel_errmsg(kel_get_error());
  archive_ptr ar(open_archive(path, &toy_coff_vec));
  ASSERT_NE(ar, nullptr);
  std::vector<std::string> data;
  for (kel *member : members_of(ar.get())) data.push_back(member_bytes(member));
  EXPECT_EQ(data, (std::vector<std::string>{kToyA, kToyB}));
  EXPECT_NE(map_listing(ar.get()).find("beta in b.toy"), std::string::npos);
  // Writing the archive must leave the callers' streams open, because the members still belong to
  // the test.
  EXPECT_EQ(a.closes + b.closes, 0);
}

TEST_F(Writing, TraditionalCutsLongNames) {
  std::vector<kel *> m = {member("sixteen_chars_.x", kToyB)};
  const std::string path = dir_.path("trad.a");
  // The map is off, so the header at byte 8 is the member's own.
  ASSERT_TRUE(write_archive(path, m, {.map = false,
                                      .flags = KEL_FLAG_DETERMINISTIC |
                                               KEL_FLAG_TRADITIONAL}));
  const std::string bytes = read_file(path);
  EXPECT_EQ(bytes.find("//"), std::string::npos);
  // The 16-character name loses its last letter to make room for the slash: sixteen_chars_.x
  // becomes sixteen_chars_. and the slash.
  EXPECT_EQ(header_at(bytes, 8).substr(0, 16), "sixteen_chars_./");
}

TEST_F(Writing, BsdNamesAndMapReadBack) {
  std::vector<kel *> m = {member("a_long_member_name.toy", kToyA, &toy_bsd_vec),
                          member("b.toy", kToyB, &toy_bsd_vec)};
  const std::string path = dir_.path("bsd.a");
  ASSERT_TRUE(write_archive(path, m, {.target = &toy_bsd_vec}));
  const std::string bytes = read_file(path);
  // Date, uid and gid are 0 as in the SysV form, but the mode field of this map is blank.
  EXPECT_EQ(header_at(bytes, 8).substr(0, 48),
            "__.SYMDEF       0           0     0             ");
  const size_t table = bytes.find("ARFILENAMES/    ");
  ASSERT_NE(table, std::string::npos);
  // 23 bytes of table: the size is rounded up and a newline pads it.
  EXPECT_EQ(bytes.substr(table + 48, 10), "24        ");
  EXPECT_EQ(bytes.substr(table + 60, 24), "a_long_member_name.toy\n\n");
  // The next header starts at 60 + 24 = 84 bytes from the table's own. This form refers to a long
  // name by a space and the offset, here 0, where the SysV form uses a slash.
  EXPECT_EQ(bytes.substr(table + 84, 16), " 0              ");

  archive_ptr ar(open_archive(path, &toy_bsd_vec));
  ASSERT_NE(ar, nullptr) << kel_errmsg(kel_get_error());
  EXPECT_EQ(map_listing(ar.get()),
            "alpha in a_long_member_name.toy\nweak_a in a_long_member_name.toy\n"
            "common_a in a_long_member_name.toy\nind_a in a_long_member_name.toy\n"
            "uniq_a in a_long_member_name.toy\nbeta in b.toy\n");
  std::vector<kel *> back = members_of(ar.get());
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(member_bytes(back[1]), kToyB);
}

TEST_F(Writing, Sym64MapBelowLoweredThreshold) {
  if (!have_llvm_tools()) GTEST_SKIP() << "llvm tools missing";
  // A threshold of 1 makes these tiny archives count as too large for 32-bit positions, so the
  // 64-bit form is tested without gigabytes of data. Both vectors must then write the same /SYM64/
  // header, although their ordinary maps differ.
  _kel_archive_set_sym64_threshold(1);
  for (const kel_target *t : {&toy_coff_vec, &toy_bsd_vec}) {
    // Fresh member objects: the map collection drops their symbols.
    std::vector<kel *> m = {member("a.toy", kToyA, t), member("b.toy", kToyB, t)};
    // Named after the vector, so the second round does not write over the first round's archive.
    const std::string path = dir_.path(std::string(t->name) + ".a");
    ASSERT_TRUE(write_archive(path, m, {.target = t}));
    const std::string bytes = read_file(path);
    EXPECT_EQ(header_at(bytes, 8).substr(0, 16), "/SYM64/         ") << t->name;
    EXPECT_EQ(llvm_map_listing(path),
              "alpha in a.toy\nweak_a in a.toy\ncommon_a in a.toy\nind_a in a.toy\n"
              "uniq_a in a.toy\nbeta in b.toy\n");
  }
}

TEST_F(Writing, NoMapWithoutObjectsAndSymdefMembersDropped) {
  std::vector<kel *> plain = {member("x.txt", "x"), member("y.txt", "yy")};
  const std::string path = dir_.path("plain.a");
  ASSERT_TRUE(write_archive(path, plain, {}));
  // A map was asked for, but neither member is an object, so the first header already belongs to
  // x.txt.
  EXPECT_EQ(header_at(read_file(path), 8).substr(0, 16), "x.txt/          ");

  // Members named exactly "__.SYMDEF" (opened by that name) are dropped.
  ASSERT_TRUE(write_file(dir_.path("__.SYMDEF"), "old map"));
  // The match is on the name the member was opened by, and a path through the scratch directory
  // would not be equal to it. The test therefore moves into that directory, and returns afterwards
  // because the working directory is shared by the whole process.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.dir().c_str()), 0);
  kel *symdef = open_member("__.SYMDEF", &toy_coff_vec);
  ASSERT_NE(symdef, nullptr);
  members_.push_back(symdef);
  std::vector<kel *> with_symdef = {symdef, member("a.toy", kToyA)};
  const std::string path2 = dir_.path("symdef.a");
  // The result is kept and checked only after the directory is restored, since a failed ASSERT
  // returns at once.
  const bool written = write_archive(path2, with_symdef, {});
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(written) << kel_errmsg(kel_get_error());
  archive_ptr ar(open_archive(path2, &toy_coff_vec));
  ASSERT_NE(ar, nullptr);
  std::vector<kel *> back = members_of(ar.get());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_STREQ(back[0]->filename, "a.toy");
}

TEST_F(Writing, ThinFromNormalArchiveMembers) {
  if (!have_llvm_tools()) GTEST_SKIP() << "llvm tools missing";
  ASSERT_TRUE(write_file(dir_.path("one.toy"), kToyA));
  ASSERT_TRUE(write_file(dir_.path("a_long_second_member.toy"), kToyB));
  // Sources: a GNU archive and one with BSD 4.4 names, whose headers lie
  // before the names.
  for (const char *format : {"gnu", "bsd"}) {
    const std::string src = std::string("src-") + format + ".a";
    // The sources get no map, so the map checked at the end must come from the symbols read while
    // the thin archive was written.
    ASSERT_EQ(run(std::string("llvm-ar --format=") + format + " rcS " + src +
                      " one.toy a_long_second_member.toy",
                  dir_.dir())
                  .status,
              0);
    // The source archive owns the members taken from it, so it has to stay open through the write.
    // They are not added to members_.
    archive_ptr in(open_archive(dir_.path(src), &toy_coff_vec));
    ASSERT_NE(in, nullptr);
    std::vector<kel *> from = members_of(in.get());
    ASSERT_EQ(from.size(), 2u);
    const std::string path = dir_.path(std::string("thin-") + format + ".a");
    ASSERT_TRUE(write_archive(path, from, {.thin = true})) << kel_errmsg(kel_get_error());
    // The links made by write_archive are cut while the source archive is still open, so its
    // members are left as single objects before it is closed.
    for (kel *m : from) m->next_member = nullptr;

    const std::string bytes = read_file(path);
    ASSERT_EQ(bytes.compare(0, 8, "!<thin>\n"), 0);
    // One table entry for the source archive.
    EXPECT_NE(bytes.find(src + "/\n"), std::string::npos);
    archive_ptr back(open_archive(path, &toy_coff_vec));
    ASSERT_NE(back, nullptr) << kel_errmsg(kel_get_error());
    std::vector<kel *> m = members_of(back.get());
    ASSERT_EQ(m.size(), 2u) << format << ": " << kel_errmsg(kel_get_error());
    // The thin archive holds no member data, so these bytes are read out of the source archive.
    // For the BSD source they must start after the stored name, not at the end of the header.
    EXPECT_EQ(member_bytes(m[0]), kToyA) << format;
    EXPECT_EQ(member_bytes(m[1]), kToyB) << format;
    EXPECT_EQ(map_listing(back.get()),
              "alpha in one.toy\nweak_a in one.toy\ncommon_a in one.toy\n"
              "ind_a in one.toy\nuniq_a in one.toy\nbeta in a_long_second_member.toy\n")
        << format;
  }
}

TEST_F(Writing, ThinReferenceTooWideFails) {
  // With a name limit of 6 the reference "0:POS" may have 5 characters.
  std::vector<kel *> m = {member("big.toy", "TOY\n" + std::string(20000, '#'), &toy_short_vec),
                          member("b.toy", kToyB, &toy_short_vec)};
  const std::string src = dir_.path("src.a");
  ASSERT_TRUE(write_archive(src, m, {.target = &toy_short_vec, .map = false}));
  archive_ptr in(open_archive(src, &toy_short_vec));
  ASSERT_NE(in, nullptr);
  std::vector<kel *> from = members_of(in.get());
  ASSERT_EQ(from.size(), 2u);
  kel_set_error(kel_error_none);
  // The write has to fail, because a shortened reference would point at a wrong place in the
  // source. The error is cleared first so that the code checked next comes from this attempt.
  EXPECT_FALSE(write_archive(dir_.path("thin.a"), from,
                             {.target = &toy_short_vec, .map = false, .thin = true}));
  EXPECT_EQ(kel_get_error(), kel_error_file_too_big);
  for (kel *f : from) f->next_member = nullptr;
}

TEST_F(Writing, MembersFromBsdArchiveKeepTheirDataSize) {
  if (!have_llvm_tools()) GTEST_SKIP() << "llvm tools missing";
  ASSERT_TRUE(write_file(dir_.path("short.toy"), kToyA));
  ASSERT_TRUE(write_file(dir_.path("a_long_member_name.toy"), kToyB));
  // BSD 4.4 archives store a long name in front of the member's data and count it in the header's
  // size. A copy into another format must take that length off again, or the name would turn up
  // among the member's bytes.
  ASSERT_EQ(run("llvm-ar --format=bsd rcS src.a short.toy a_long_member_name.toy",
                dir_.dir()).status, 0);
  archive_ptr in(open_archive(dir_.path("src.a"), &toy_coff_vec));
  ASSERT_NE(in, nullptr);
  std::vector<kel *> from = members_of(in.get());
  ASSERT_EQ(from.size(), 2u);
  const std::string path = dir_.path("gnu.a");
  ASSERT_TRUE(write_archive(path, from, {}));
  for (kel *m : from) m->next_member = nullptr;
  EXPECT_EQ(run("llvm-ar t '" + path + "'").out, "short.toy\na_long_member_name.toy\n");
  // The outputs are compared whole: kToyA and kToyB must follow each other with no leftover name
  // or padding.
  EXPECT_EQ(run("llvm-ar p '" + path + "'").out, kToyA + kToyB);
}

TEST_F(Writing, MemberOpenForWritingFails) {
  kel *w = kel_openw(dir_.path("w.o").c_str(), nullptr);
  ASSERT_NE(w, nullptr);
  kel_set_error(kel_error_none);
  // An object still open for writing has no contents to read, so the archive must fail with the
  // error for a bad input, not one for the output.
  EXPECT_FALSE(write_archive(dir_.path("x.a"), {w}, {}));
  EXPECT_EQ(kel_get_error(), kel_error_reading_input);
  // It was opened outside member(), so TearDown does not know of it and it is closed here.
  kel_close_all_done(w);
}

// A member whose bytes cannot be read says why, naming the member: a
// directory is not a truncated file.
TEST_F(Writing, UnreadableMemberNamesTheSystemReason) {
  ASSERT_EQ(mkdir(dir_.path("sub").c_str(), 0755), 0);
  kel *d = open_member(dir_.path("sub"), &toy_coff_vec);
  // Opening a directory for reading succeeds; the failure shows only when its bytes are read. No
  // map is asked for in the write, so it is expected from copying the data and not from looking
  // for symbols.
  ASSERT_NE(d, nullptr);
  members_.push_back(d);
  EXPECT_FALSE(write_archive(dir_.path("d.a"), {d}, {.map = false}));
  ASSERT_EQ(kel_get_error(), kel_error_reading_input);
  // The text is built from the input and system reason kept with the error, so it is taken before
  // further library calls can replace them.
  const std::string text = kel_errmsg(kel_get_error());
  EXPECT_NE(text.find("sub: Is a directory"), std::string::npos) << text;
}

// ---- ELF archives against llvm-ar ----

class ElfWriting : public Writing {
 protected:
  void SetUp() override {
    if (!have_llvm_tools()) GTEST_SKIP() << "llvm tools missing";
    ASSERT_TRUE(write_file(dir_.path("a.c"),
                           "int foo(void){return 1;}\nint common_var;\n"
                           "__attribute__((weak)) int wk(void){return 0;}\n"));
    ASSERT_TRUE(write_file(dir_.path("b.c"), "static int s; int bar(void){return s;}\nint baz=3;\n"));
    ASSERT_EQ(run("clang -c a.c -o a.o && clang -c b.c -o "
                  "a_name_of_sixteen_or_more.o",
                  dir_.dir()).status, 0);
    // The probe is opened with no vector named, to see whether the library recognises an ELF
    // object by itself. It is closed before the skip, which returns from SetUp.
    kel *probe = kel_openr(dir_.path("a.o").c_str(), nullptr);
    ASSERT_NE(probe, nullptr);
    const bool elf = kel_check_format(probe, kel_format_object);
    kel_close(probe);
    if (!elf) GTEST_SKIP() << "ELF objects are not recognised yet";
  }
};

TEST_F(ElfWriting, DeterministicArchiveIsByteIdenticalToLlvmAr) {
  // Each file is read in full before member() writes the same bytes back, so llvm-ar later packs
  // identical inputs. The null vector leaves recognition to the library.
  std::vector<kel *> m = {member("a.o", read_file(dir_.path("a.o")), nullptr),
                          member("a_name_of_sixteen_or_more.o",
                                 read_file(dir_.path("a_name_of_sixteen_or_more.o")),
                                 nullptr)};
  const std::string path = dir_.path("kel.a");
  ASSERT_TRUE(write_archive(path, m, {.target = elf_archive_vec()}))
      << kel_errmsg(kel_get_error());
  // The D modifier makes llvm-ar write date, uid and gid as 0 and a fixed mode, which matches the
  // deterministic flag. Without it the headers would depend on the files and the user, and the
  // bytes could not be compared.
  ASSERT_EQ(run("llvm-ar rcD llvm.a a.o a_name_of_sixteen_or_more.o", dir_.dir()).status, 0);
  EXPECT_TRUE(read_file(path) == read_file(dir_.path("llvm.a")))
      << "differs from llvm-ar rcD";
  EXPECT_EQ(llvm_map_listing(path), llvm_map_listing(dir_.path("llvm.a")));
}

TEST_F(ElfWriting, KelArMatchesLlvmAr) {
  const std::string tool = std::string(KEL_BINARY_DIR) + "/examples/kel-ar/kel-ar";
  if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "kel-ar not built";
  const std::string files = " a.o a_name_of_sixteen_or_more.o";
  ASSERT_EQ(run(tool + " rcD kel.a" + files, dir_.dir()).status, 0);
  ASSERT_EQ(run("llvm-ar rcD llvm.a" + files, dir_.dir()).status, 0);
  EXPECT_TRUE(read_file(dir_.path("kel.a")) == read_file(dir_.path("llvm.a")));

  // Thin, then the map alone, then replacement and extraction.
  ASSERT_EQ(run(tool + " rcTD kelT.a" + files, dir_.dir()).status, 0);
  ASSERT_EQ(run("llvm-ar rcTD llvmT.a" + files, dir_.dir()).status, 0);
  EXPECT_EQ(run("llvm-ar tv kelT.a", dir_.dir()).out, run("llvm-ar tv llvmT.a", dir_.dir()).out);
  EXPECT_EQ(llvm_map_listing(dir_.path("kelT.a")), llvm_map_listing(dir_.path("llvmT.a")));

  // Starts from an archive without a map and lets the tool add one in place; the result must list
  // the same symbols as the map llvm-ar built.
  ASSERT_EQ(run("llvm-ar rcS nomap.a" + files + " && " + tool + " s nomap.a", dir_.dir()).status, 0);
  EXPECT_EQ(llvm_map_listing(dir_.path("nomap.a")), llvm_map_listing(dir_.path("llvm.a")));

  // Replaces the object by C source text, so the new member has other contents and no symbols. It
  // must keep its place as the first member instead of moving to the end.
  ASSERT_EQ(run("cp b.c a.o && " + tool + " rD kel.a a.o", dir_.dir()).status, 0);
  EXPECT_EQ(run("llvm-ar t kel.a", dir_.dir()).out, "a.o\na_name_of_sixteen_or_more.o\n");
  EXPECT_EQ(run("llvm-ar p kel.a a.o", dir_.dir()).out, read_file(dir_.path("b.c")));
  // Extraction runs in a directory of its own, so the file compared below is the extracted one and
  // not the source. It reads llvm.a, which still holds both original objects.
  ASSERT_EQ(run("mkdir -p x && cd x && " + tool + " x ../llvm.a", dir_.dir()).status, 0);
  EXPECT_TRUE(read_file(dir_.path("x/a_name_of_sixteen_or_more.o")) ==
              read_file(dir_.path("a_name_of_sixteen_or_more.o")));
}

TEST_F(ElfWriting, LibcRewrittenFromItsMembers) {
  const std::string tool = std::string(KEL_BINARY_DIR) + "/examples/kel-ar/kel-ar";
  const std::string libc = toolchain_file("libc.a");
  if (libc.empty()) GTEST_SKIP() << "libc.a not found";
  if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "kel-ar not built";
  // Works on a copy, since s rewrites the archive it is given and the toolchain's file must stay
  // as it is. The verbose listing also compares modes, owners, sizes and dates, so rebuilding the
  // map may not disturb any member header.
  ASSERT_EQ(run("cp '" + libc + "' copy.a && " + tool + " s copy.a", dir_.dir()).status, 0);
  EXPECT_EQ(run("llvm-ar tv copy.a", dir_.dir()).out, run("llvm-ar tv '" + libc + "'").out);
  EXPECT_EQ(llvm_map_listing(dir_.path("copy.a")), llvm_map_listing(libc));
}

}  // namespace

namespace {

TEST_F(Writing, BsdMapTimestampFollowsTheFile) {
  std::vector<kel *> m = {member("a.toy", kToyA, &toy_bsd_vec)};
  const std::string path = dir_.path("stamp.a");
  // With no flags the output is not deterministic, so the map's header carries a real date and
  // owner in place of zeros.
  ASSERT_TRUE(write_archive(path, m, {.target = &toy_bsd_vec, .flags = 0}));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The map is the first member, so its header starts after the 8-byte magic. Within it the date
  // takes bytes 16 to 27 and the uid bytes 28 to 33.
  const std::string hdr = read_file(path).substr(8, 60);
  const long date = std::strtol(hdr.substr(16, 12).c_str(), nullptr, 10);
  // The map is dated after the file's last change.
  EXPECT_GT(date, static_cast<long>(st.st_mtime));
  EXPECT_EQ(std::strtol(hdr.substr(28, 6).c_str(), nullptr, 10), static_cast<long>(getuid()));
}

}  // namespace
