// Hand-built archives: magics, member names, name tables, symbol maps of
// every kind, thin archives with nested archives, and the malformed cases,
// each with the result or error it must give.
#include "fixtures.h"

namespace {

// Builds archives byte by byte and checks what the library makes of them. The fixture writes the
// bytes to its own folder and opens them either through recognition or, for calling one map reader
// directly, as an archive object set up by hand. A table of cases drives the member walk, single
// tests cover maps, name tables, thin archives and misuse, and a last loop feeds damaged copies to
// the readers. The recorded error outlives the call that set it, so tests clear it before the call
// whose error they check.
constexpr const char *kMagic = "!<arch>\n";
// Both magics are 8 bytes long, so the first member header is at position 8 in either kind.
constexpr const char *kThin = "!<thin>\n";

// Writes BYTES as NAME in a scratch directory and opens it as an archive
// of TARGET.
class Handmade : public ::testing::Test {
 protected:
  // Returns null when recognition refuses the bytes. The fixture owns the handle, so tests must
  // not close it. A test that opens a second archive passes another NAME, since reusing one would
  // rewrite the file under the first, still open object.
  kel *open(const std::string &bytes, const kel_target *target = &toy_coff_vec,
            const std::string &name = "t.a") {
    const std::string path = dir_.path(name);
    EXPECT_TRUE(write_file(path, bytes));
    kel_set_error(kel_error_none);
    kel *obj = open_archive(path, target);
    if (obj != nullptr) open_.emplace_back(obj);
    return obj;
  }

  // Opens BYTES as an archive object positioned after the magic, without
  // recognition, for calling the map and table readers directly.
  kel *raw(const std::string &bytes, const kel_target *target = &toy_coff_vec) {
    // The name is fixed, so each call overwrites the file of the one before; finish with the
    // earlier object first.
    const std::string path = dir_.path("raw.a");
    EXPECT_TRUE(write_file(path, bytes));
    kel *obj = open_with(path, target);
    if (obj == nullptr) return nullptr;
    open_.emplace_back(obj);
    // From here on the steps stand in for recognition: the format, the archive data, the first
    // member position just past the magic, and the file position at that first header, where the
    // readers start.
    obj->format = kel_format_archive;
    EXPECT_TRUE(_kel_generic_mkarchive(obj));
    kel_ardata(obj)->first_member_pos = 8;
    EXPECT_EQ(kel_seek(obj, 8, SEEK_SET), 0);
    kel_set_error(kel_error_none);
    return obj;
  }

  // A walk that stops on an error shows up only as a shorter list, because members_of returns what
  // it has reached.
  std::vector<std::string> names(kel *ar) {
    std::vector<std::string> v;
    for (kel *m : members_of(ar)) v.push_back(m->filename);
    return v;
  }

  // Declared before open_ so that it is destroyed after it: the objects are closed before their
  // files are removed.
  ScratchDir dir_;
  std::vector<archive_ptr> open_;
};

using strings = std::vector<std::string>;

// ---- Members and names ----

struct listing_case {
  // Also the source of the test's name, so two cases must still differ once punctuation has become
  // '_'.
  const char *what;
  std::string bytes;
  strings names;       // members listed before the walk ends
  strings data;        // their bytes
  // Never kel_error_none: a walk that reaches the end properly stops with
  // kel_error_no_more_archived_files.
  kel_error end_error; // the error that ends the walk
};

class Listing : public Handmade,
                public ::testing::WithParamInterface<listing_case> {};

TEST_P(Listing, GivesNamesDataAndEnd) {
  const listing_case &c = GetParam();
  kel *ar = open(c.bytes);
  ASSERT_NE(ar, nullptr) << kel_errmsg(kel_get_error());
  // Recognition may have left an error behind; the one compared below must come from the walk
  // alone. It is also compared before member_bytes reads anything, since those reads could record
  // another.
  kel_set_error(kel_error_none);
  const std::vector<kel *> members = members_of(ar);
  EXPECT_EQ(kel_get_error(), c.end_error);
  strings got_names, got_data;
  for (kel *m : members) {
    got_names.push_back(m->filename);
    got_data.push_back(member_bytes(m));
  }
  EXPECT_EQ(got_names, c.names);
  EXPECT_EQ(got_data, c.data);
}

// The first entry takes 22 + 2 = 24 bytes, so "/0" refers to the first name and "/24" to the
// second.
const std::string kTable = "long_name_number_one.o/\nsecond_long_name.o/\n";

// In the ordinary names, '/' ends a name and lets it hold a space ("a b/"); without it the first
// space ends it ("sp ace" gives "sp"), and so does a zero byte. The 17-letter name is cut to 16 by
// ar_header and listed with 15. "#1/12" with size 112 means 12 name bytes and then 100 of data.
// "/123" points past a table of 98 + 2 = 100 bytes. The size field replaced by letters starts at
// 16 + 12 + 6 + 6 + 8 = 48.
INSTANTIATE_TEST_SUITE_P(
    Members, Listing,
    ::testing::Values(
        listing_case{"empty", kMagic, {}, {}, kel_error_no_more_archived_files},
        listing_case{"bout",
                     std::string("!<bout>\n") + ar_member("x.o/", "abc"),
                     {"x.o"}, {"abc"}, kel_error_no_more_archived_files},
        // 3 bytes of data: the next header is at the data start + 4.
        listing_case{"odd", kMagic + ar_member("a/", "abc") + ar_member("b/", "de"),
                     {"a", "b"}, {"abc", "de"}, kel_error_no_more_archived_files},
        listing_case{"ordinary names",
                     kMagic + ar_member("name/", "1") + ar_member("a b/", "2") +
                         ar_member("abcdefghijklmnopq", "3") +
                         ar_member("sp ace", "4") +
                         ar_member(std::string("nul\0x/", 6), "5"),
                     {"name", "a b", "abcdefghijklmno", "sp", "nul"},
                     {"1", "2", "3", "4", "5"}, kel_error_no_more_archived_files},
        listing_case{"bsd 4.4 name",
                     kMagic + ar_header("#1/12", 112) + "twelve_bytes" +
                         std::string(100, 'd'),
                     {"twelve_bytes"}, {std::string(100, 'd')},
                     kel_error_no_more_archived_files},
        listing_case{"sysv name table",
                     kMagic + ar_member("//", kTable) + ar_member("/0", "one") +
                         ar_member("/24", "two") + ar_member("short.o/", "3"),
                     {"long_name_number_one.o", "second_long_name.o", "short.o"},
                     {"one", "two", "3"}, kel_error_no_more_archived_files},
        listing_case{"reference past the table",
                     kMagic + ar_member("//", std::string(98, 'n') + "/\n") +
                         ar_member("/123", "x"),
                     {}, {}, kel_error_malformed_archive},
        listing_case{"negative reference",
                     kMagic + ar_member("//", "abc/\n") + ar_member("/-1", "x"),
                     {}, {}, kel_error_malformed_archive},
        listing_case{"bad trailer",
                     kMagic + ar_header("a/", 1, "0", "0", "0", "644", "xx") + "1",
                     {}, {}, kel_error_malformed_archive},
        listing_case{"size not a number",
                     kMagic + ar_header("a/", 0).replace(48, 10, "abc       "),
                     {}, {}, kel_error_malformed_archive},
        listing_case{"bsd name longer than the member",
                     kMagic + ar_header("#1/50", 10) + std::string(10, 'x'),
                     {}, {}, kel_error_malformed_archive},
        listing_case{"bsd name cut short",
                     kMagic + ar_header("#1/50", 50) + "short",
                     {}, {}, kel_error_file_truncated},
        // An archive cut inside a header or inside a member's data is
        // reported where it ends, not read as a shorter archive.
        listing_case{"truncated header", kMagic + ar_header("a/", 1).substr(0, 30),
                     {}, {}, kel_error_file_truncated},
        listing_case{"truncated data", kMagic + ar_header("a/", 100) + "abc",
                     {}, {}, kel_error_file_truncated},
        listing_case{"second member truncated",
                     kMagic + ar_member("a/", "abc") + ar_header("b/", 9) + "12",
                     {"a"}, {"abc"}, kel_error_file_truncated},
        listing_case{"header after the last member cut",
                     kMagic + ar_member("a/", "ab") + "b/   ",
                     {"a"}, {"ab"}, kel_error_file_truncated}),
    [](const auto &info) {
      // GoogleTest wants letters, digits and underscores in parameter names, so "bsd 4.4 name"
      // becomes "bsd_4_4_name".
      std::string n = info.param.what;
      for (char &ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST_F(Handmade, BsdNameFieldsOfMember) {
  kel *ar = open(kMagic + ar_header("#1/12", 112) + "twelve_bytes" +
                 std::string(100, 'd'));
  ASSERT_NE(ar, nullptr);
  kel *m = kel_openr_next_archived_file(ar, nullptr);
  ASSERT_NE(m, nullptr);
  // The header's size of 112 covers the name too: 112 - 12 leaves 100 bytes of data, which begin
  // after the magic, the header and the name, at position 80.
  EXPECT_EQ(m->member_data->data_size, 100u);
  EXPECT_EQ(m->member_data->name_extra, 12u);
  EXPECT_EQ(m->data_start, 8u + 60u + 12u);
}

// The names in this table end at a newline without '/'. The first takes 17 + 1 = 18 bytes, so "
// 18" is the second name. The members refer to the table in reverse order, so a reader that
// ignored the offsets would fail.
TEST_F(Handmade, BsdStyleNameTableWithSpaceReferences) {
  kel *ar = open(kMagic + ar_member("ARFILENAMES/", "first_long_name.o\nsecond_long_name.o\n") +
                     ar_member(" 18", "2") + ar_member(" 0", "1"),
                 &toy_bsd_vec);
  ASSERT_NE(ar, nullptr);
  EXPECT_EQ(names(ar), (strings{"second_long_name.o", "first_long_name.o"}));
}

TEST_F(Handmade, StatReadsEachFieldWithinItsWidth) {
  // The uid "100000" fills all six columns and touches the gid "5"; a reader that ran on past the
  // field would get 1000005. The mode is octal text.
  kel *ar = open(kMagic + ar_header("a/", 2, "1700000000", "100000", "5", "100640") + "xy");
  ASSERT_NE(ar, nullptr);
  kel *m = kel_openr_next_archived_file(ar, nullptr);
  ASSERT_NE(m, nullptr);
  struct stat st;
  ASSERT_EQ(m->target->stat_arch_elt(m, &st), 0);
  EXPECT_EQ(st.st_uid, 100000u);
  EXPECT_EQ(st.st_gid, 5u);
  EXPECT_EQ(st.st_mode, 0100640u);
  EXPECT_EQ(st.st_mtime, 1700000000);
  EXPECT_EQ(st.st_size, 2);

  // A field without a number fails.
  kel *bad = open(kMagic + ar_header("a/", 2, "0", "", "5") + "xy", &toy_coff_vec, "u.a");
  ASSERT_NE(bad, nullptr);
  m = kel_openr_next_archived_file(bad, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->target->stat_arch_elt(m, &st), -1);
  // Opened without recognition and not as a member, so there is no member header to take a status
  // from. It is outside open_ and therefore closed by hand.
  kel *plain = kel_openr(dir_.path("u.a").c_str(), nullptr);
  ASSERT_NE(plain, nullptr);
  kel_set_error(kel_error_none);
  EXPECT_EQ(kel_generic_stat_arch_elt(plain, &st), -1);
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  kel_close(plain);
}

// ---- Symbol maps ----

std::string map_of(kel *ar) {
  // Index -1 asks for the first entry and a negative result ends the loop. Each entry is followed
  // by a space, the last one too, so expected strings end in one.
  std::string s;
  kel_map_symbol *e = nullptr;
  for (int64_t i = kel_get_next_mapent(ar, -1, &e); i >= 0;
       i = kel_get_next_mapent(ar, i, &e))
    s += std::string(e->name) + "@" + std::to_string(e->member_pos) + " ";
  return s;
}

// The count is 3 but only two names follow. The third entry keeps its position and gets an empty
// name, hence "@300".
TEST_F(Handmade, SysvMapWithFewerNamesThanEntries) {
  const std::string map = be32(3) + be32(100) + be32(200) + be32(300) + "one" +
                          std::string(1, '\0') + "two" + std::string(1, '\0');
  kel *ar = open(kMagic + ar_member("/", map) + ar_member("a/", "1"));
  ASSERT_NE(ar, nullptr);
  EXPECT_TRUE(ar->has_symbol_map);
  EXPECT_EQ(map_of(ar), "one@100 two@200 @300 ");
  EXPECT_EQ(names(ar), strings{"a"});
}

// The second member's name field starts with "/ " like a map's, and its data is no valid map;
// neither it nor the first map may appear among the members.
TEST_F(Handmade, SecondSysvMapIsSkipped) {
  const std::string map = be32(1) + be32(8) + "sym" + std::string(1, '\0');
  kel *ar = open(kMagic + ar_member("/", map) + ar_member("/ second", "junk") +
                 ar_member("real.o/", "r"));
  ASSERT_NE(ar, nullptr);
  EXPECT_EQ(names(ar), strings{"real.o"});
}

TEST_F(Handmade, SysvMapCountBeyondItsMember) {
  // 1000 entries would need 4000 bytes of positions, and only 4 bytes follow the count.
  kel *ar = raw(kMagic + ar_member("/", be32(1000) + be32(8)));
  ASSERT_NE(ar, nullptr);
  EXPECT_FALSE(kel_slurp_armap(ar));
  EXPECT_EQ(kel_get_error(), kel_error_malformed_archive);
  // Recognition refuses it.
  EXPECT_EQ(open(kMagic + ar_member("/", be32(1000) + be32(8)), &toy_coff_vec, "m.a"),
            nullptr);
}

TEST_F(Handmade, Sym64Map) {
  // Same layout as the 32-bit map but with 8-byte words. The two extra zero bytes after "b" are
  // padding and must not turn into a third entry.
  const std::string map = be64(2) + be64(76) + be64(76) + "a" + std::string(1, '\0') +
                          "b" + std::string(3, '\0');
  kel *ar = open(kMagic + ar_member("/SYM64/", map) + ar_member("m/", "1"));
  ASSERT_NE(ar, nullptr);
  EXPECT_EQ(map_of(ar), "a@76 b@76 ");

  // Over a million entries are claimed, with 8 bytes of positions present; the count has to be
  // refused against the member's size.
  kel *bad = raw(kMagic + ar_member("/SYM64/", be64(1u << 20) + be64(8)));
  ASSERT_NE(bad, nullptr);
  EXPECT_FALSE(_kel_archive_64_bit_slurp_armap(bad));
  EXPECT_EQ(kel_get_error(), kel_error_malformed_archive);
}

// BSD map data: u32 size of the entries, the entries, u32 string size,
// the strings.
std::string bsd_map(const std::vector<std::pair<uint32_t, uint32_t>> &entries,
                    const std::string &strings, uint32_t first_word,
                    bool big = false) {
  // The size of the entries comes from the caller's first_word and is not computed, so that a test
  // can state a wrong one. The string size is always the real one. BIG has to match the byte order
  // of the target the archive is opened with.
  auto w = [big](uint32_t v) { return big ? be32(v) : le32(v); };
  std::string s = w(first_word);
  for (auto [off, pos] : entries) s += w(off) + w(pos);
  return s + w(static_cast<uint32_t>(strings.size())) + strings;
}

TEST_F(Handmade, BsdMaps) {
  // The length is given because the literal holds zero bytes. "alpha" and its terminator take 6
  // bytes, so offset 6 is "beta".
  const std::string strs = std::string("alpha\0beta\0", 11);
  // 17 is not a multiple of 8: the remainder is ignored (2 entries).
  kel *ar = open(kMagic + ar_member("__.SYMDEF", bsd_map({{0, 100}, {6, 200}}, strs, 17)) +
                 ar_member("m/", "1"));
  ASSERT_NE(ar, nullptr);
  EXPECT_EQ(map_of(ar), "alpha@100 beta@200 ");
  EXPECT_EQ(names(ar), strings{"m"});

  kel *be = open(kMagic + ar_member("__.SYMDEF/", bsd_map({{6, 9}}, strs, 8, true)),
                 &toy_bsd_be_vec, "be.a");
  ASSERT_NE(be, nullptr);
  EXPECT_EQ(map_of(be), "beta@9 ");

  // "#1/20" names holding "__.SYMDEF SORTED".
  kel *sorted = open(kMagic + ar_header("#1/20", 20 + 4 + 8 + 4 + 4) +
                         std::string("__.SYMDEF SORTED\0\0\0\0", 20) +
                         bsd_map({{0, 7}}, std::string("sym\0", 4), 8),
                     &toy_coff_vec, "sorted.a");
  ASSERT_NE(sorted, nullptr);
  EXPECT_EQ(map_of(sorted), "sym@7 ");
  // The map is the file's only member, and a map is not listed as one.
  EXPECT_EQ(names(sorted), strings{});
}

TEST_F(Handmade, BsdMapNamesStayInsideTheMap) {
  // Offset 1000 lies past the strings; the last name has no terminator;
  // both end inside the map.
  kel *ar = open(kMagic + ar_member("__.SYMDEF",
                                    bsd_map({{1000, 1}, {0, 2}, {4, 3}}, std::string("abc\0xyz", 7), 24)));
  ASSERT_NE(ar, nullptr);
  // The map is 4 + 24 + 4 + 7 = 39 bytes, so ar_member adds a newline right behind "xyz". The
  // unterminated name must stop at the map's end and not take in that newline.
  EXPECT_EQ(map_of(ar), "@1 abc@2 xyz@3 ");

  // No string-size word at all: every name is empty.
  kel *nowords = open(kMagic + ar_member("__.SYMDEF", le32(8) + le32(0) + le32(5)),
                      &toy_coff_vec, "n.a");
  ASSERT_NE(nowords, nullptr);
  // The single 8-byte entry fills the map to its end; its position 5 is still reported.
  EXPECT_EQ(map_of(nowords), "@5 ");
}

TEST_F(Handmade, BsdMapLargerThanItsData) {
  // The first word claims 800 bytes of entries where 4 follow. This reader answers
  // kel_error_wrong_format, unlike the SysV one, which gives kel_error_malformed_archive.
  kel *ar = raw(kMagic + ar_member("__.SYMDEF", le32(800) + le32(0)));
  ASSERT_NE(ar, nullptr);
  EXPECT_FALSE(kel_slurp_armap(ar));
  EXPECT_EQ(kel_get_error(), kel_error_wrong_format);
}

TEST_F(Handmade, TwoByteCountMap) {
  // u16 count, u32 string size, strings, entries.
  const std::string strs = std::string("one\0two", 7);
  // Here the strings come before the entries. Offset 4 is "two", which has no terminator, and
  // offset 99 lies past the 7 string bytes, so the third name is empty.
  const std::string map = le16(3) + le32(7) + strs + le32(0) + le32(10) + le32(4) +
                          le32(20) + le32(99) + le32(30);
  kel *ar = raw(kMagic + ar_member("/", map));
  ASSERT_NE(ar, nullptr);
  // Called directly on a raw object, because the member is named "/", the same as a SysV map.
  ASSERT_TRUE(kel_slurp_bsd_armap_f2(ar));
  EXPECT_EQ(map_of(ar), "one@10 two@20 @30 ");

  kel *bad = raw(kMagic + ar_member("/", le16(1) + le32(50) + "abc"));
  ASSERT_NE(bad, nullptr);
  EXPECT_FALSE(kel_slurp_bsd_armap_f2(bad));
  EXPECT_EQ(kel_get_error(), kel_error_wrong_format);

  // Three bytes cannot hold even the count and the string size, which take 2 + 4.
  kel *tiny = raw(kMagic + ar_member("/", "abc"));
  ASSERT_NE(tiny, nullptr);
  EXPECT_FALSE(kel_slurp_bsd_armap_f2(tiny));
  EXPECT_EQ(kel_get_error(), kel_error_wrong_format);
}

TEST_F(Handmade, NameTableFollowsMap) {
  // The map must be consumed first for the table behind it to be found; "/24" resolves only if it
  // was.
  const std::string map = be32(1) + be32(0) + "s" + std::string(1, '\0');
  kel *ar = open(kMagic + ar_member("/", map) + ar_member("//", kTable) +
                 ar_member("/24", "x"));
  ASSERT_NE(ar, nullptr);
  EXPECT_EQ(names(ar), strings{"second_long_name.o"});
  EXPECT_EQ(kel_ardata(ar)->long_names_size, kTable.size());
}

// ---- Recognition leaves nothing open ----

TEST_F(Handmade, FirstMemberCheckClosesWhatItOpened) {
  // A map naming a toy object; the archive's target chosen by default, so
  // the recogniser checks the first member.
  const std::string member = "TOY\nG sym\n";
  // The map's data is 4 + 4 + 4 = 12 bytes, so the toy member's header is at 8 + 60 + 12 = 80, the
  // position the entry gives.
  const std::string map = be32(1) + be32(8 + 60 + 12) + "sym" + std::string(1, '\0');
  const std::string path = dir_.path("first.a");
  ASSERT_TRUE(write_file(path, kMagic + ar_member("/", map) + ar_member("m.toy/", member)));
  kel *obj = kel_openr(path.c_str(), nullptr);
  ASSERT_NE(obj, nullptr);
  obj->target = &toy_coff_vec;
  // open_with clears this flag, and then the first member is not checked; the test sets it to
  // bring that check about.
  obj->target_by_default = 1;
  obj->format = kel_format_archive;
  kel_set_error(kel_error_none);
  ASSERT_EQ(kel_generic_archive_p(obj), &toy_coff_vec);
  EXPECT_NE(kel_get_error(), kel_error_wrong_object_format);
  // No cache means that the member opened for the check is not still held by the archive.
  EXPECT_EQ(kel_ardata(obj)->member_cache, nullptr);
  // Recognition drops the attempt: nothing of it may leak.
  obj->format_data = nullptr;
  obj->format = kel_format_unknown;
  EXPECT_TRUE(kel_close(obj));
}

// ---- Thin archives ----

// A thin archive whose name table lists TABLE and whose members are the
// headers NAMES (each of SIZE bytes).
std::string thin_archive(const std::string &table, const strings &names,
                         uint64_t size) {
  // In a thin archive only the name table has its data in the file. The member headers follow one
  // another directly, 60 bytes apart, whatever SIZE says.
  std::string s = kThin + ar_member("//", table);
  for (const std::string &n : names) s += ar_header(n, size);
  return s;
}

TEST_F(Handmade, ThinReferencesIntoNestedArchive) {
  // inner.a: x.o at 8, y.o at 8 + 60 + 6 = 74.
  ASSERT_TRUE(write_file(dir_.path("inner.a"),
                         kMagic + ar_member("x.o/", "XDATA") + ar_member("y.o/", "YY")));
  // "/0:74" means the name at table offset 0, then the member at position 74 inside that archive.
  kel *ar = open(thin_archive("inner.a/\n", {"/0:8", "/0:74"}, 5));
  ASSERT_NE(ar, nullptr) << kel_errmsg(kel_get_error());
  const std::vector<kel *> m = members_of(ar);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(member_bytes(m[0]), "XDATA");
  // Two bytes, although the thin header says 5: the size comes from the nested archive's own
  // member header.
  EXPECT_EQ(member_bytes(m[1]), "YY");
  ASSERT_NE(ar->nested_archives, nullptr);
  EXPECT_EQ(m[0]->container, ar->nested_archives);
  // Both references share one opened copy of inner.a, so the list of nested archives has a single
  // entry.
  EXPECT_EQ(ar->nested_archives->next_member, nullptr);
  // Cached by the nested archive only, so closing never frees it twice.
  EXPECT_EQ(m[0]->member_data->owner_cache,
            kel_ardata(ar->nested_archives)->member_cache);
  EXPECT_EQ(kel_ardata(ar)->member_cache, nullptr);
  // A second walk gives the same objects, not new ones.
  EXPECT_EQ(members_of(ar), m);
}

TEST_F(Handmade, ThinSelfReferenceIsMalformed) {
  // "t.a" is the name open() uses by default, so the table refers to the archive itself. Opening
  // still succeeds; the reference is followed only when the member is asked for.
  kel *ar = open(thin_archive("t.a/\n", {"/0:8"}, 5));
  ASSERT_NE(ar, nullptr);
  kel_set_error(kel_error_none);
  EXPECT_EQ(kel_openr_next_archived_file(ar, nullptr), nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_malformed_archive);
}

TEST_F(Handmade, ThinCyclesAreMalformed) {
  // Each archive's member at 74 refers to position 74 of the next one.
  struct cycle_case {
    strings files;
  };
  for (const cycle_case &c : {cycle_case{{"A.a", "B.a"}},
                              cycle_case{{"P.a", "Q.a", "R.a"}}}) {
    for (size_t i = 0; i < c.files.size(); ++i) {
      // The modulo makes the last archive refer back to the first, which closes the cycle.
      const std::string next = c.files[(i + 1) % c.files.size()];
      std::string table = next + "/\n";  // 5 bytes, padded to 6
      // The member header lies at 8 + 60 + 6 = 74 in each file, the very position the previous
      // archive refers to, so following the references never reaches real data.
      ASSERT_TRUE(write_file(dir_.path(c.files[i]), thin_archive(table, {"/0:74"}, 5)));
    }
    // Writes the same bytes back under the same name, which leaves the cycle intact and gives the
    // fixture the handle.
    kel *ar = open(read_file(dir_.path(c.files[0])), &toy_coff_vec, c.files[0]);
    ASSERT_NE(ar, nullptr);
    kel_set_error(kel_error_none);
    EXPECT_EQ(kel_openr_next_archived_file(ar, nullptr), nullptr) << c.files[0];
    EXPECT_EQ(kel_get_error(), kel_error_malformed_archive) << c.files[0];
  }
}

TEST_F(Handmade, ThinMemberMissing) {
  // A reference without ":position" names a file of its own, not a member of a nested archive.
  kel *ar = open(thin_archive("no_such_file.o/\n", {"/0"}, 5));
  ASSERT_NE(ar, nullptr);
  kel_set_error(kel_error_none);
  EXPECT_EQ(kel_openr_next_archived_file(ar, nullptr), nullptr);
  // The message names the file and the system's reason.
  ASSERT_EQ(kel_get_error(), kel_error_reading_input);
  EXPECT_NE(std::string(kel_errmsg(kel_get_error()))
                .find("no_such_file.o: No such file or directory"),
            std::string::npos)
      << kel_errmsg(kel_get_error());
}

// ---- Misuse ----

TEST_F(Handmade, IterationNeedsAnArchiveOpenForReading) {
  const std::string path = dir_.path("plain");
  ASSERT_TRUE(write_file(path, "not an archive"));
  // No recognition has run, so the object is not yet known as an archive and the walk must refuse
  // it.
  kel *obj = kel_openr(path.c_str(), nullptr);
  ASSERT_NE(obj, nullptr);
  kel_set_error(kel_error_none);
  EXPECT_EQ(kel_openr_next_archived_file(obj, nullptr), nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  kel_close(obj);
  // Seven bytes, one short of a whole magic; the next case has the full length but one wrong
  // letter.
  EXPECT_EQ(open("!<arch>", &toy_coff_vec, "short.a"), nullptr);
  EXPECT_EQ(open("!<arcx>\nxxxxxxxxxx", &toy_coff_vec, "other.a"), nullptr);
}

}  // namespace

namespace {

// Every archive reader over damaged copies of valid archives: whatever
// the damage, the walk, the status and the map stay in bounds and end.
TEST_F(Handmade, DamagedArchivesNeverCrash) {
  const std::string sysv_map = be32(2) + be32(100) + be32(200) + "one" +
                               std::string(1, '\0') + "two" + std::string(1, '\0');
  // 16 bytes of entries make two, and 8 bytes of strings follow. In the seed that uses this map,
  // the "#1/12" member has 12 + 3 = 15 bytes and gets its padding newline by hand.
  const std::string bsd = le32(16) + le32(0) + le32(90) + le32(4) + le32(300) +
                          le32(8) + std::string("abc\0def\0", 8);
  const std::vector<std::string> seeds = {
      kMagic + ar_member("/", sysv_map) + ar_member("//", kTable) +
          ar_member("/0", "one") + ar_member("/24", "twotwo") + ar_member("c/", "3"),
      kMagic + ar_member("__.SYMDEF", bsd) + ar_header("#1/12", 15) + "twelve_bytes" +
          "abc" + std::string(1, '\n') + ar_member("d/", "dd"),
      kMagic + ar_member("/SYM64/", be64(1) + be64(8) + "s" + std::string(7, '\0')) +
          ar_member("e/", "eee"),
  };
  // A fixed start value makes every run damage the same bytes, so a failure can be repeated.
  uint32_t rng = 12345;
  auto next = [&rng] {
    rng = rng * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so they are dropped.
    return rng >> 8;
  };
  int opened = 0;
  for (int round = 0; round < 600; ++round) {
    std::string bytes = seeds[round % seeds.size()];
    const int flips = 1 + static_cast<int>(next() % 4);
    for (int i = 0; i < flips && bytes.size() > 9; ++i) {
      // Starting at 8 leaves the magic alone, so the damage reaches the readers behind it. The
      // loop's size check keeps the modulus above zero after a cut.
      const size_t at = 8 + next() % (bytes.size() - 8);
      const uint32_t kind = next() % 3;
      // One kind writes a random byte, one a character that has a meaning in headers (17 to pick
      // from), and the last cuts the file off at that place.
      if (kind == 0) bytes[at] = static_cast<char>(next());
      else if (kind == 1) bytes[at] = static_cast<char>("0123456789 /#:`\n\xff"[next() % 17]);
      else bytes.resize(at);
    }
    const std::string path = dir_.path("damaged.a");
    ASSERT_TRUE(write_file(path, bytes));
    // Not the fixture's open(): the handle is closed at the end of each round, so 600 rounds do
    // not pile up open files. A refused archive is a valid outcome.
    kel *ar = open_archive(path, &toy_coff_vec);
    if (ar == nullptr) continue;
    ++opened;
    int count = 0;
    // The seeds hold only a few members, so reaching 100 means that the walk is going round in
    // circles; the cap turns a hang into a failure.
    for (kel *m = kel_openr_next_archived_file(ar, nullptr); m != nullptr && count < 100;
         m = kel_openr_next_archived_file(ar, m), ++count) {
      struct stat st;
      (void)m->target->stat_arch_elt(m, &st);
      (void)member_bytes(m);
    }
    EXPECT_LT(count, 100);
    // Unlike map_of, this looks up the member at each entry's position, so damaged positions are
    // followed as well.
    if (ar->has_symbol_map) (void)map_listing(ar);
    kel_close(ar);
  }
  // Without this the test would pass even if every damaged copy were refused and no walk ever ran.
  EXPECT_GT(opened, 0);
}

}  // namespace
