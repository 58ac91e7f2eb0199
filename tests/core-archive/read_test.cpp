// Reading archives made by llvm-ar (normal, thin, 64-bit map, BSD) and the
// machine's libc.a and libstdc++.a: listings, member bytes and symbol maps
// against llvm-ar and llvm-nm.
#include "fixtures.h"
#include "tests/common/param-name.h"

namespace {

// The archives, built once per test program.
struct llvm_fixtures {
  // The sources, objects and archives live here, and thin.a and sub/thin.a refer to the objects by
  // path. The directory therefore has to last as long as any test reads through those archives.
  ScratchDir dir;
  bool ok = false;
  std::string error;

  llvm_fixtures() {
    if (!have_llvm_tools()) {
      error = "llvm-ar, llvm-nm or clang missing";
      return;
    }
    const std::string d = dir.dir();
    // The member names probe the 16-byte name field. fifteen_chars.o plus its ending slash fills
    // it exactly, while sixteen_chars__.o, at 17 characters, no longer fits. odd.txt holds 3
    // bytes, an odd size that needs a padding byte before the next header, and being plain text it
    // adds no symbols.
    ok = write_file(dir.path("a.c"), "int foo(void){return 1;}\nint common_var;\n") &&
         write_file(dir.path("b.c"),
                    "int bar(void){return 2;}\nstatic int s;\nint baz=3;\n"
                    "__attribute__((weak)) int weak_one(void){return s;}\n") &&
         write_file(dir.path("odd.txt"), "odd") &&
         run("clang -c a.c -o a.o && clang -c b.c -o fifteen_chars.o && "
             "cp a.o sixteen_chars__.o && clang -c b.c -o "
             "a_member_name_that_is_long.o && mkdir -p sub",
             d).status == 0;
    // The member order is shared by all the archives, and tests depend on it: they expect five
    // members with a.o first, and they close the last one.
    const std::string files =
        "a.o fifteen_chars.o sixteen_chars__.o a_member_name_that_is_long.o odd.txt";
    // Each step runs only if those before it succeeded, so one failure leaves ok false.
    // SYM64_THRESHOLD=0 forces the 64-bit map even on a small archive, and the S in rcS leaves the
    // map out. sub/thin.a lies a directory below its members, so their paths must be resolved from
    // the archive's place, not from the working directory.
    ok = ok && run("llvm-ar rc gnu.a " + files, d).status == 0 &&
         run("llvm-ar rcT thin.a " + files, d).status == 0 &&
         run("llvm-ar rcT sub/thin.a " + files, d).status == 0 &&
         run("SYM64_THRESHOLD=0 llvm-ar rc sym64.a " + files, d).status == 0 &&
         run("llvm-ar --format=bsd rc bsd.a " + files, d).status == 0 &&
         run("llvm-ar rcS nomap.a " + files, d).status == 0;
    if (!ok) error = "building the fixture archives failed";
  }
};

// Built at the first call and kept until the program ends. Cases that name a toolchain archive do
// not call this from SetUp.
llvm_fixtures &fixtures() {
  static llvm_fixtures f;
  return f;
}

// An archive path: a fixture name, or "@libc.a" / "@libstdc++.a".
std::string archive_path(const std::string &name) {
  if (name[0] == '@') return toolchain_file(name.c_str() + 1);
  return fixtures().dir.path(name);
}

class ArchiveListing : public ::testing::TestWithParam<const char *> {
 protected:
  // The order of the checks matters: the '@' test comes first, so libc.a and libstdc++.a cases
  // neither build the fixtures nor fail with them. Each skip returns from SetUp at once and keeps
  // the test body from running, so a body can count on a path that is not empty.
  void SetUp() override {
    if (name()[0] != '@' && !fixtures().ok) GTEST_SKIP() << fixtures().error;
    if (!have_llvm_tools()) GTEST_SKIP() << "llvm tools missing";
    path_ = archive_path(name());
    if (path_.empty()) GTEST_SKIP() << name().substr(1) << " not found";
  }
  std::string name() const { return GetParam(); }
  std::string path_;
};

TEST_P(ArchiveListing, LongListingMatchesLlvmAr) {
  archive_ptr ar(open_archive(path_, elf_archive_vec()));
  ASSERT_NE(ar, nullptr) << kel_errmsg(kel_get_error());
  // Cleared so that the error checked below comes from the listing's own walk. Running out of
  // members is reported as an error code, which tells a normal end from a walk broken by bad data.
  kel_set_error(kel_error_none);
  const std::string listing = long_listing(ar.get());
  EXPECT_EQ(kel_get_error(), kel_error_no_more_archived_files);
  const command_result expected = run("llvm-ar tv '" + path_ + "'");
  ASSERT_EQ(expected.status, 0);
  EXPECT_EQ(listing, expected.out);
}

TEST_P(ArchiveListing, MemberBytesMatchLlvmArPrint) {
  archive_ptr ar(open_archive(path_, elf_archive_vec()));
  ASSERT_NE(ar, nullptr) << kel_errmsg(kel_get_error());
  std::string all;
  // The members are joined in archive order with nothing between them, as llvm-ar p prints them
  // when no member is named. A byte lost or added at any boundary, such as after an odd-sized
  // member, makes the strings differ.
  for (kel *m : members_of(ar.get())) all += member_bytes(m);
  const command_result expected = run("llvm-ar p '" + path_ + "'");
  ASSERT_EQ(expected.status, 0);
  EXPECT_TRUE(all == expected.out) << "member bytes differ from llvm-ar p";
}

INSTANTIATE_TEST_SUITE_P(Archives, ArchiveListing,
                         ::testing::Values("gnu.a", "thin.a", "sub/thin.a",
                                           "sym64.a", "bsd.a", "nomap.a",
                                           "@libc.a", "@libstdc++.a"),
                         kel_test::param_name{});

// Reuses the set-up and skips of the listings under a list of its own, because nomap.a has no map
// to compare.
class ArchiveMap : public ArchiveListing {};

TEST_P(ArchiveMap, MapMatchesLlvmNm) {
  archive_ptr ar(open_archive(path_, elf_archive_vec()));
  ASSERT_NE(ar, nullptr) << kel_errmsg(kel_get_error());
  ASSERT_TRUE(ar->has_symbol_map);
  const std::string expected = llvm_map_listing(path_);
  // Without this, two empty listings would compare equal and the test would pass having compared
  // nothing.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(map_listing(ar.get()), expected);
}

INSTANTIATE_TEST_SUITE_P(Archives, ArchiveMap,
                         ::testing::Values("gnu.a", "thin.a", "sym64.a", "bsd.a",
                                           "@libc.a"),
                         kel_test::param_name{});

TEST(ArchiveRead, NoMapArchiveHasNone) {
  if (!fixtures().ok) GTEST_SKIP() << fixtures().error;
  archive_ptr ar(open_archive(fixtures().dir.path("nomap.a"), elf_archive_vec()));
  ASSERT_NE(ar, nullptr);
  EXPECT_FALSE(ar->has_symbol_map);
  kel_map_symbol *e = nullptr;
  // An index of -1 asks for the first entry, and a result of -1 means there is none. The error
  // code tells a missing map from a map whose entries have run out.
  EXPECT_EQ(kel_get_next_mapent(ar.get(), -1, &e), -1);
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
}

TEST(ArchiveRead, SamePositionGivesSameMemberAndIndexFindsDefiner) {
  if (!fixtures().ok) GTEST_SKIP() << fixtures().error;
  archive_ptr ar(open_archive(fixtures().dir.path("gnu.a"), elf_archive_vec()));
  ASSERT_NE(ar, nullptr);
  std::vector<kel *> first = members_of(ar.get());
  std::vector<kel *> second = members_of(ar.get());
  ASSERT_EQ(first.size(), 5u);
  // This compares pointers, not contents: the second walk must hand back the very objects of the
  // first.
  EXPECT_EQ(first, second);

  // Walk the map: every entry's member is the cached member object.
  kel_map_symbol *e = nullptr;
  int64_t i = kel_get_next_mapent(ar.get(), -1, &e);
  ASSERT_EQ(i, 0);
  EXPECT_STREQ(e->name, "foo");
  kel *definer = ar->target->get_elt_at_index(ar.get(), 0);
  EXPECT_EQ(definer, first[0]);
  EXPECT_EQ(definer->member_data->owner_cache, kel_ardata(ar.get())->member_cache);
  // An index far past the map's end must give null rather than read beyond the entries.
  EXPECT_EQ(ar->target->get_elt_at_index(ar.get(), 1u << 30), nullptr);
}

TEST(ArchiveRead, ThinMembersAreFilesOfTheirOwn) {
  if (!fixtures().ok) GTEST_SKIP() << fixtures().error;
  archive_ptr ar(open_archive(fixtures().dir.path("sub/thin.a"), elf_archive_vec()));
  ASSERT_NE(ar, nullptr);
  EXPECT_TRUE(ar->thin_archive);
  std::vector<kel *> m = members_of(ar.get());
  ASSERT_EQ(m.size(), 5u);
  // A thin member is opened as its own file, so its data begins at byte 0 instead of after a
  // header inside the archive.
  EXPECT_EQ(m[0]->data_start, 0u);
  EXPECT_EQ(m[0]->container, ar.get());
  EXPECT_EQ(member_bytes(m[0]), read_file(fixtures().dir.path("a.o")));
  // Closing a member leaves the cache first; the archive closes the rest.
  const int64_t key = m[4]->member_data->cache_key;
  EXPECT_TRUE(kel_close(m[4]));
  EXPECT_EQ(_kel_look_for_kel_in_cache(ar.get(), key), nullptr);
  std::vector<kel *> again = members_of(ar.get());
  ASSERT_EQ(again.size(), 5u);
  EXPECT_EQ(again[0], m[0]);
}

// kel-ar, once the listed vectors carry the archive slots.
class KelAr : public ArchiveListing {
 protected:
  void SetUp() override {
    ArchiveListing::SetUp();
    // A skip in the base SetUp returns only from that function, so this one has to stop by itself
    // before doing more work.
    if (IsSkipped()) return;
    if (!archive_slots_wired()) GTEST_SKIP() << "x86-64 vector has no archive slots yet";
    tool_ = std::string(KEL_BINARY_DIR) + "/examples/kel-ar/kel-ar";
    if (access(tool_.c_str(), X_OK) != 0) GTEST_SKIP() << "kel-ar not built";
  }
  std::string tool_;
};

TEST_P(KelAr, ListAndPrintMatchLlvmAr) {
  EXPECT_EQ(run(tool_ + " tv '" + path_ + "'").out,
            run("llvm-ar tv '" + path_ + "'").out);
  EXPECT_EQ(run(tool_ + " t '" + path_ + "'").out,
            run("llvm-ar t '" + path_ + "'").out);
  EXPECT_TRUE(run(tool_ + " p '" + path_ + "'").out ==
              run("llvm-ar p '" + path_ + "'").out);
}

INSTANTIATE_TEST_SUITE_P(Archives, KelAr,
                         ::testing::Values("gnu.a", "thin.a", "sub/thin.a",
                                           "sym64.a", "bsd.a", "@libc.a",
                                           "@libstdc++.a"),
                         kel_test::param_name{});

}  // namespace
