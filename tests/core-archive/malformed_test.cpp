// Malformed archives as data: archives made by llvm-ar, patched a few
// bytes at a time (magic, header fields, sizes, name-table references,
// symbol-map counts and positions, thin member paths) or cut short, each
// with the error it must give and where it must show: when the archive is
// recognised, or when its members are walked.  Every case is read as a
// file and through caller read operations with a status operation and
// without one (the reader then knows no file size and must find the ends
// by reading).
#include <sys/stat.h>

#include <string_view>

#include "fixtures.h"
#include "tests/common/malformed.h"

namespace {

// ---- The archives ----

struct base_archives {
  ScratchDir dir;
  bool ok = false;

  base_archives() {
    if (!have_llvm_tools()) return;
    ok = write_file(dir.path("a.c"), "int foo(void){return 1;}\nint common_var;\n") &&
         write_file(dir.path("b.c"), "int bar(void){return 2;}\nint baz=3;\n") &&
         run("clang -c a.c -o a.o && clang -c b.c -o b.o && "
             "cp b.o a_member_name_that_is_long.o && "
             "llvm-ar rc gnu.a a.o b.o a_member_name_that_is_long.o && "
             "llvm-ar rcS nomap.a a.o b.o a_member_name_that_is_long.o && "
             "llvm-ar --format=bsd rc bsd.a a.o a_member_name_that_is_long.o && "
             "SYM64_THRESHOLD=0 llvm-ar rc sym64.a a.o b.o && "
             "llvm-ar rcT thin.a a.o b.o",
             dir.dir()).status == 0;
  }
};

base_archives &bases() {
  static base_archives b;
  return b;
}

// One member header of an archive as laid out: where it is, its name
// field and its data size (with any BSD 4.4 name).
struct header_at {
  size_t pos;
  std::string name;
  size_t size;
};

std::vector<header_at> layout(const std::string &bytes, bool thin) {
  std::vector<header_at> v;
  size_t pos = 8;
  while (pos + 60 <= bytes.size()) {
    const std::string name = bytes.substr(pos, 16);
    const size_t size = std::strtoull(bytes.substr(pos + 48, 10).c_str(), nullptr, 10);
    v.push_back({pos, name, size});
    // Thin members are headers only; the map and the name table have data.
    const bool has_data = !thin || name[0] == '/';
    pos += 60 + (has_data ? size + (size & 1) : 0);
  }
  return v;
}

// The header whose name field starts with NAME.
const header_at &find(const std::vector<header_at> &l, const std::string &name) {
  for (const header_at &h : l)
    if (h.name.compare(0, name.size(), name) == 0) return h;
  ADD_FAILURE() << "no member " << name;
  return l.front();
}

void put(std::string &bytes, size_t at, const std::string &text) {
  ASSERT_LE(at + text.size(), bytes.size());
  bytes.replace(at, text.size(), text);
}

// The header fields, as offsets into a header.
constexpr size_t kSize = 48, kFmag = 58;

// ---- The cases ----

enum class stage {
  recognition,  // kel_check_format for archives fails
  walk,         // recognised; walking the members ends with the error
  map_entry,    // recognised; opening the first map entry's member fails
};

// A byte patch: TEXT put at OFF of the whole file, of a header's fields
// or of its data, or the file cut at OFF (of the file, or into a header
// and its data).  MEMBER is the start of the header's name field.
struct patch {
  enum kind { file, header, member_data, cut_file, cut_member } how;
  const char *member;
  size_t off;
  std::string_view text;
};

struct malformed_case {
  const char *what;
  const char *base;
  patch change;
  stage where;
  kel_error error;
  size_t members_before;  // walk: members listed before the error
};

using sv = std::string_view;

constexpr malformed_case kCases[] = {
    {"bad_magic", "gnu.a", {patch::file, nullptr, 0, "!<arcx>\n"},
     stage::recognition, kel_error_file_not_recognized, 0},
    {"magic_cut", "gnu.a", {patch::cut_file, nullptr, 5, ""},
     stage::recognition, kel_error_file_not_recognized, 0},
    // The SysV map ("/").
    {"map_size_not_digits", "gnu.a", {patch::header, "/ ", kSize, "abc       "},
     stage::recognition, kel_error_file_not_recognized, 0},
    {"map_size_past_end", "gnu.a", {patch::header, "/ ", kSize, "9999999   "},
     stage::recognition, kel_error_file_not_recognized, 0},
    {"map_trailer", "gnu.a", {patch::header, "/ ", kFmag, "xx"},
     stage::recognition, kel_error_file_not_recognized, 0},
    {"map_count_past_member", "gnu.a", {patch::member_data, "/ ", 0, sv("\x10\0\0\0", 4)},
     stage::recognition, kel_error_file_not_recognized, 0},
    {"map_cut", "gnu.a", {patch::cut_member, "/ ", 60 + 6, ""},
     stage::recognition, kel_error_file_not_recognized, 0},
    {"map_position_past_end", "gnu.a",
     {patch::member_data, "/ ", 4, sv("\x7f\xff\xff\xf0", 4)},
     stage::map_entry, kel_error_no_more_archived_files, 0},
    // The 64-bit map ("/SYM64/").
    {"sym64_count_past_member", "sym64.a",
     {patch::member_data, "/SYM64/", 0, sv("\0\0\x01\0\0\0\0\0", 8)},
     stage::recognition, kel_error_file_not_recognized, 0},
    // The BSD map ("__.SYMDEF" under a BSD 4.4 name of 12 bytes).
    {"bsd_map_entries_past_member", "bsd.a",
     {patch::member_data, "#1/12", 12, sv("\xf8\xff\xff\x7f", 4)},
     stage::recognition, kel_error_file_not_recognized, 0},
    // The name table ("//").
    {"name_table_size_not_digits", "gnu.a", {patch::header, "//", kSize, "x         "},
     stage::recognition, kel_error_file_not_recognized, 0},
    {"name_table_size_past_end", "gnu.a", {patch::header, "//", kSize, "999999999 "},
     stage::recognition, kel_error_file_not_recognized, 0},
    {"long_name_past_table", "gnu.a", {patch::header, "/0 ", 0, "/9999           "},
     stage::walk, kel_error_malformed_archive, 2},
    {"long_name_negative", "gnu.a", {patch::header, "/0 ", 0, "/-5             "},
     stage::walk, kel_error_malformed_archive, 2},
    // Ordinary members.
    {"member_trailer", "nomap.a", {patch::header, "b.o/", kFmag, "`x"},
     stage::walk, kel_error_malformed_archive, 1},
    {"member_size_not_digits", "nomap.a", {patch::header, "b.o/", kSize, "-12       "},
     stage::walk, kel_error_malformed_archive, 1},
    {"member_size_past_end", "nomap.a", {patch::header, "b.o/", kSize, "999999    "},
     stage::walk, kel_error_file_truncated, 1},
    {"member_data_cut", "gnu.a", {patch::cut_member, "b.o/", 60 + 100, ""},
     stage::walk, kel_error_file_truncated, 1},
    {"member_header_cut", "gnu.a", {patch::cut_member, "b.o/", 30, ""},
     stage::walk, kel_error_file_truncated, 1},
    {"bsd_name_longer_than_member", "bsd.a", {patch::header, "#1/28", 0, "#1/999999       "},
     stage::walk, kel_error_malformed_archive, 1},
    {"bsd_name_cut", "bsd.a", {patch::cut_member, "#1/28", 60 + 10, ""},
     stage::walk, kel_error_file_truncated, 1},
    // Thin archives: member paths in the name table.
    {"thin_member_missing", "thin.a", {patch::member_data, "//", 0, "z.o/"},
     stage::walk, kel_error_reading_input, 0},
    {"thin_reference_past_table", "thin.a", {patch::header, "/0 ", 0, "/4000           "},
     stage::walk, kel_error_malformed_archive, 0},
};

// Every case has a name of its own, and a case that fails recognition
// lists no members.
constexpr bool cases_consistent() {
  for (size_t i = 0; i < std::size(kCases); ++i) {
    if (kCases[i].where == stage::recognition && kCases[i].members_before != 0)
      return false;
    for (size_t j = i + 1; j < std::size(kCases); ++j)
      if (std::string_view(kCases[i].what) == kCases[j].what) return false;
  }
  return true;
}
static_assert(cases_consistent());

void apply(const patch &p, std::string &b, const std::vector<header_at> &l) {
  switch (p.how) {
    case patch::file: put(b, p.off, std::string(p.text)); break;
    case patch::header: put(b, find(l, p.member).pos + p.off, std::string(p.text)); break;
    case patch::member_data:
      put(b, find(l, p.member).pos + 60 + p.off, std::string(p.text));
      break;
    case patch::cut_file: b.resize(p.off); break;
    case patch::cut_member: b.resize(find(l, p.member).pos + p.off); break;
  }
}

// ---- Reading ----

struct outcome {
  bool recognised = false;
  size_t members = 0;
  kel_error error = kel_error_none;
};

// Reads BYTES as the archive PATH (thin members are found beside it) the
// way KIND says.
outcome read_archive(const std::string &path, const std::string &bytes,
                     kel_test::input_kind kind, stage where) {
  outcome o;
  kel_test::malformed_object m = kel_test::open_malformed(
      std::vector<uint8_t>(bytes.begin(), bytes.end()), kind, path, nullptr);
  kel *ar = m.obj.get();
  if (ar == nullptr) return o;
  kel_set_error(kel_error_none);
  o.recognised = kel_check_format(ar, kel_format_archive);
  if (!o.recognised) {
    o.error = kel_get_error();
  } else if (where == stage::map_entry) {
    kel_map_symbol *e = nullptr;
    if (kel_get_next_mapent(ar, -1, &e) == 0 &&
        _kel_get_elt_at_filepos(ar, e->member_pos) == nullptr)
      o.error = kel_get_error();
  } else {
    for (kel *mem = kel_openr_next_archived_file(ar, nullptr); mem != nullptr;
         mem = kel_openr_next_archived_file(ar, mem))
      ++o.members;
    o.error = kel_get_error();
  }
  return o;
}

class Malformed
    : public ::testing::TestWithParam<std::tuple<size_t, kel_test::input_kind>> {};

TEST_P(Malformed, GivesItsError) {
  if (!bases().ok) GTEST_SKIP() << "llvm tools missing or the archives were not made";
  if (!archive_slots_wired()) GTEST_SKIP() << "no archive slots yet";
  const auto [index, kind] = GetParam();
  const malformed_case &c = kCases[index];
  const std::string good = read_file(bases().dir.path(c.base));
  ASSERT_FALSE(good.empty());
  const bool thin = std::string(c.base) == "thin.a";
  // Beside the base, so that thin members are found.
  const std::string path = bases().dir.path(std::string("patched-") + c.what + "-" +
                                            kel_test::input_kind_name(kind) + ".a");

  // The unpatched archive reads cleanly.
  const outcome base = read_archive(path, good, kind, stage::walk);
  ASSERT_TRUE(base.recognised);
  EXPECT_EQ(base.error, kel_error_no_more_archived_files);

  std::string bytes = good;
  apply(c.change, bytes, layout(good, thin));
  ASSERT_NE(bytes, good);
  const outcome got = read_archive(path, bytes, kind, c.where);
  if (c.where == stage::recognition) {
    EXPECT_FALSE(got.recognised);
  } else {
    ASSERT_TRUE(got.recognised) << kel_errmsg(got.error);
    if (c.where == stage::walk) EXPECT_EQ(got.members, c.members_before);
  }
  EXPECT_EQ(got.error, c.error) << "got: " << kel_errmsg(got.error);
}

INSTANTIATE_TEST_SUITE_P(
    Archives, Malformed,
    ::testing::Combine(::testing::Range<size_t>(0, std::size(kCases)),
                       ::testing::ValuesIn(kel_test::all_input_kinds)),
    [](const auto &info) {
      return std::string(kCases[std::get<0>(info.param)].what) + "_" +
             kel_test::input_kind_name(std::get<1>(info.param));
    });

}  // namespace
