// Merging the resource trees of linked inputs: blocks laid end to end as
// a linker puts the inputs' ".rsrc" sections, merged into one sorted tree,
// written into an image by the library and read back by llvm-readobj
// --coff-resources; the merge failures with their messages, and blocks
// that are corrupt, nested too deep or loop back into themselves.

#include <algorithm>

#include "coff/coff-internal.h"
#include "support.h"
#include <cstdarg>
#include <functional>

namespace {

using namespace pe_test;

// The reports made while it lives, formatted (the merge's messages name
// no sections or objects).
struct formatted_reports {
  static std::string &text() {
    static std::string t;
    return t;
  }
  static void handler(const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    text() += buf;
    text() += "\n";
  }
  formatted_reports() {
    text().clear();
    old_ = kel_set_error_handler(handler);
  }
  ~formatted_reports() { kel_set_error_handler(old_); }
  kel_error_handler_type old_;
};

// A resource key: a name when NAME is non-empty, else the id.
struct key {
  uint32_t id;
  std::u16string name;
};

struct resource {
  key type, name;
  uint32_t lang;
  std::vector<uint8_t> data;
};

void put16(std::vector<uint8_t> &b, size_t at, uint32_t v) { put<uint16_t>(b, at, v); }
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) { put<uint32_t>(b, at, v); }

// Lays RESOURCES out as one tree in the order given (a block as an
// input's ".rsrc" section holds it), its data addresses relative to BIAS.
std::vector<uint8_t> block(const std::vector<resource> &resources, uint32_t bias) {
  struct node {
    key k;
    std::vector<node> kids;
    const resource *leaf = nullptr;
  };
  node top;
  auto child = [](node &n, const key &k) -> node & {
    for (node &c : n.kids)
      if (c.k.id == k.id && c.k.name == k.name) return c;
    n.kids.push_back(node{k, {}, nullptr});
    return n.kids.back();
  };
  for (const resource &r : resources) {
    node &lang = child(child(child(top, r.type), r.name), key{r.lang, {}});
    lang.leaf = &r;
  }
  // Sizes: tables, leaves, strings, data.
  size_t tables = 0, leaves = 0, strings = 0, data = 0;
  std::function<void(const node &)> measure = [&](const node &n) {
    tables += 16 + 8 * n.kids.size();
    for (const node &c : n.kids) {
      if (!c.k.name.empty()) strings += 2 + 2 * c.k.name.size();
      if (c.leaf != nullptr) {
        leaves += 16;
        data += (c.leaf->data.size() + 7) & ~size_t{7};
      } else {
        measure(c);
      }
    }
  };
  measure(top);
  strings = (strings + 7) & ~size_t{7};
  std::vector<uint8_t> b(tables + leaves + strings + data);
  size_t next_table = 0, next_leaf = tables, next_string = tables + leaves,
         next_data = tables + leaves + strings;
  std::function<void(const node &)> write = [&](const node &n) {
    const size_t t = next_table;
    size_t named = 0;
    for (const node &c : n.kids) named += !c.k.name.empty();
    put16(b, t + 12, static_cast<uint32_t>(named));
    put16(b, t + 14, static_cast<uint32_t>(n.kids.size() - named));
    next_table += 16 + 8 * n.kids.size();
    size_t slot = t + 16;
    for (int pass = 0; pass < 2; ++pass)
      for (const node &c : n.kids) {
        if (c.k.name.empty() == (pass == 0)) continue;
        if (!c.k.name.empty()) {
          put32(b, slot, static_cast<uint32_t>(next_string) | 0x80000000u);
          put16(b, next_string, static_cast<uint32_t>(c.k.name.size()));
          for (size_t i = 0; i < c.k.name.size(); ++i)
            put16(b, next_string + 2 + 2 * i, c.k.name[i]);
          next_string += 2 + 2 * c.k.name.size();
        } else {
          put32(b, slot, c.k.id);
        }
        if (c.leaf != nullptr) {
          put32(b, slot + 4, static_cast<uint32_t>(next_leaf));
          put32(b, next_leaf, static_cast<uint32_t>(next_data) + bias);
          put32(b, next_leaf + 4, static_cast<uint32_t>(c.leaf->data.size()));
          std::copy(c.leaf->data.begin(), c.leaf->data.end(), b.begin() + next_data);
          next_leaf += 16;
          next_data += (c.leaf->data.size() + 7) & ~size_t{7};
        } else {
          put32(b, slot + 4, static_cast<uint32_t>(next_table) | 0x80000000u);
          write(c);
        }
        slot += 8;
      }
  };
  write(top);
  return b;
}

// A STRING-type leaf: 16 counted strings, the given ones set.
std::vector<uint8_t> string_table(const std::map<int, std::u16string> &strings) {
  std::vector<uint8_t> b;
  for (int i = 0; i < 16; ++i) {
    auto it = strings.find(i);
    const std::u16string s = it != strings.end() ? it->second : u"";
    b.push_back(static_cast<uint8_t>(s.size()));
    b.push_back(0);
    for (char16_t c : s) {
      b.push_back(static_cast<uint8_t>(c));
      b.push_back(static_cast<uint8_t>(c >> 8));
    }
  }
  return b;
}

constexpr uint32_t kRsrcRva = 0x2000;
constexpr uint64_t kImageBase = 0x400000;

struct merge_result {
  bool ok;
  std::string messages;
  std::vector<uint8_t> image;
};

// Lays the blocks end to end (each at the relative address it was built
// for) and merges them in an output object.
merge_result merge(const std::vector<std::vector<resource>> &inputs) {
  std::vector<uint8_t> section;
  std::vector<uint64_t> sizes;
  for (const auto &in : inputs) {
    std::vector<uint8_t> b = block(in, kRsrcRva + static_cast<uint32_t>(section.size()));
    b.resize((b.size() + 3) & ~size_t{3});
    sizes.push_back(b.size());
    section.insert(section.end(), b.begin(), b.end());
  }
  formatted_reports reports;
  kel *obj = kel_openw(path("rsrc-merge.out").c_str(), "pei-x86-64");
  EXPECT_NE(obj, nullptr);
  kel_coff::rsrc_merged out{};
  merge_result r;
  r.ok = kel_coff::rsrc_merge(obj, section.data(), section.size(), sizes, kRsrcRva, 0x200, &out);
  r.messages = formatted_reports::text();
  if (r.ok && out.image != nullptr) r.image.assign(out.image, out.image + out.size);
  kel_close_all_done(obj);
  return r;
}

// Writes an image whose ".rsrc" holds RSRC and returns what
// llvm-readobj --coff-resources prints of it.
std::string readobj_resources(const std::string &file, const std::vector<uint8_t> &rsrc) {
  kel *obj = kel_openw(path(file).c_str(), "pei-x86-64");
  if (obj == nullptr || !kel_set_format(obj, kel_format_object) ||
      !obj->target->set_arch_mach(obj, kel_arch_i386, kel_mach_x86_64))
    return "cannot make the image";
  pe_opthdr &o = kel_pe_data(obj)->pe_opthdr;
  o.ImageBase = kImageBase;
  o.SectionAlignment = 0x1000;
  o.FileAlignment = 0x200;
  o.MajorSubsystemVersion = 6;
  o.Subsystem = 3;
  o.DataDirectory[2] = {kRsrcRva, static_cast<uint32_t>(rsrc.size())};
  obj->flags |= KEL_FLAG_DEMAND_PAGED;
  kel_set_start_address(obj, kImageBase + 0x1000);
  kel_section *text = kel_make_section_anyway_with_flags(
      obj, ".text", KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_CODE | KEL_SEC_READONLY |
                        KEL_SEC_HAS_CONTENTS);
  kel_section *res = kel_make_section_anyway_with_flags(
      obj, ".rsrc", KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_DATA | KEL_SEC_HAS_CONTENTS);
  kel_set_section_size(obj, text, 16);
  kel_set_section_size(obj, res, rsrc.size());
  text->vma = text->lma = kImageBase + 0x1000;
  res->vma = res->lma = kImageBase + kRsrcRva;
  const uint8_t ret[16] = {0xc3};
  if (!kel_set_section_contents(obj, text, ret, 0, sizeof ret) ||
      !kel_set_section_contents(obj, res, rsrc.data(), 0, rsrc.size()) || !kel_close(obj))
    return "cannot write the image";
  return output_of("llvm-readobj --coff-resources " + file + " 2>&1");
}

// The resources llvm-readobj lists, one line each: type, name, language,
// size and the data in hex, in the tree's order.
std::vector<std::string> listed(const std::string &readobj) {
  std::vector<std::string> out;
  std::istringstream in(readobj);
  std::string line, type, name, lang, data;
  auto value = [](const std::string &l) {
    const size_t c = l.find(':');
    std::string v = l.substr(c + 2);
    return v.substr(0, v.find(" ["));
  };
  while (std::getline(in, line)) {
    const size_t b = line.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    const std::string l = line.substr(b);
    if (l.rfind("Type: ", 0) == 0) type = value(l);
    else if (l.rfind("Name: ", 0) == 0) name = value(l);
    else if (l.rfind("Language: ", 0) == 0) lang = value(l);
    else if (l.rfind("DataSize: ", 0) == 0)
      out.push_back(type + " / " + name + " / " + lang + " / " + l.substr(10));
  }
  return out;
}

std::vector<uint8_t> bytes(const char *s) {
  return std::vector<uint8_t>(s, s + std::strlen(s));
}

TEST(RsrcMerge, TypesAndNamesOfTwoInputsBecomeOneSortedTree) {
  const merge_result r =
      merge({{{key{3, {}}, key{2, {}}, 0x409, bytes("icon two")},
              {key{10, {}}, key{0, u"abc"}, 0x409, bytes("named")}},
             {{key{3, {}}, key{1, {}}, 0x409, bytes("icon one")},
              {key{10, {}}, key{0, u"ABD"}, 0x409, bytes("named two")},
              {key{10, {}}, key{0, u"ab"}, 0x409, bytes("short")}}});
  ASSERT_TRUE(r.ok) << r.messages;
  ASSERT_FALSE(r.image.empty());
  EXPECT_EQ(r.image.size() % 0x200, 0u);
  const std::string out = readobj_resources("rsrc-sorted.exe", r.image);
  EXPECT_EQ(listed(out), (std::vector<std::string>{
                             "ICON (ID 3) / (ID 1) / (ID 1033) / 8",
                             "ICON (ID 3) / (ID 2) / (ID 1033) / 8",
                             "RCDATA (ID 10) / ab / (ID 1033) / 5",
                             "RCDATA (ID 10) / abc / (ID 1033) / 5",
                             "RCDATA (ID 10) / ABD / (ID 1033) / 9",
                         }))
      << out;
  EXPECT_NE(out.find("Total Number of Resources: 5"), std::string::npos) << out;
  EXPECT_NE(out.find("icon one"), std::string::npos) << out;
}

TEST(RsrcMerge, OneResourceIsLaidOutTablesLeavesThenData) {
  // Two inputs, the first empty of resources but a tree of its own.
  const merge_result r = merge({{}, {{key{10, {}}, key{1, {}}, 0, bytes("fiver")}}});
  ASSERT_TRUE(r.ok) << r.messages;
  ASSERT_GE(r.image.size(), 96u);
  // Three directories and three entries, one leaf, no strings: the data
  // at offset 88, its address relative to the image base.
  EXPECT_EQ(get<uint32_t>(r.image, 72), kRsrcRva + 88);
  EXPECT_EQ(get<uint32_t>(r.image, 76), 5u);
  EXPECT_EQ(std::string(r.image.begin() + 88, r.image.begin() + 93), "fiver");
}

TEST(RsrcMerge, StringTablesOfOneBlockCombine) {
  const merge_result r =
      merge({{{key{6, {}}, key{1, {}}, 0x409, string_table({{1, u"one"}})}},
             {{key{6, {}}, key{1, {}}, 0x409, string_table({{2, u"two!"}})}}});
  ASSERT_TRUE(r.ok) << r.messages;
  const std::string out = readobj_resources("rsrc-strings.exe", r.image);
  // 16 empty strings are 32 bytes; the two strings add 7 units.
  EXPECT_EQ(listed(out),
            (std::vector<std::string>{"STRINGTABLE (ID 6) / (ID 1) / (ID 1033) / 46"}))
      << out;
}

TEST(RsrcMerge, DefaultManifestGivesWayWhicheverComesFirst) {
  for (bool default_first : {true, false}) {
    SCOPED_TRACE(default_first);
    const std::vector<resource> def = {{key{24, {}}, key{1, {}}, 0, bytes("<default/>")}};
    const std::vector<resource> us = {{key{24, {}}, key{1, {}}, 0x409, bytes("<us/>")}};
    const merge_result r = default_first ? merge({def, us}) : merge({us, def});
    ASSERT_TRUE(r.ok) << r.messages;
    EXPECT_EQ(listed(readobj_resources("rsrc-manifest.exe", r.image)),
              (std::vector<std::string>{"MANIFEST (ID 24) / (ID 1) / (ID 1033) / 5"}));
  }
}

// The ".rsrc" contents and relative address of an lld-link image.
std::pair<std::vector<uint8_t>, uint32_t> image_rsrc(const std::string &file) {
  const std::vector<uint8_t> b = read_bytes(file);
  const uint32_t pe = get<uint32_t>(b, 0x3c);
  const uint32_t nsec = get<uint16_t>(b, pe + 6), opt = get<uint16_t>(b, pe + 20);
  for (uint32_t i = 0; i < nsec; ++i) {
    const size_t o = pe + 24 + opt + 40 * i;
    if (std::string(reinterpret_cast<const char *>(&b[o])) != ".rsrc") continue;
    const uint32_t vsize = get<uint32_t>(b, o + 8), va = get<uint32_t>(b, o + 12),
                   raw = get<uint32_t>(b, o + 20);
    return {std::vector<uint8_t>(b.begin() + raw, b.begin() + raw + vsize), va};
  }
  return {};
}

// Moves the data addresses of the tree in B by DELTA, as the block would
// read placed DELTA bytes further into the section.
void rebase(std::vector<uint8_t> &b, uint32_t delta, uint32_t d = 0) {
  const uint32_t n = get<uint16_t>(b, d + 12) + get<uint16_t>(b, d + 14);
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t v = get<uint32_t>(b, d + 16 + 8 * k + 4);
    if ((v & 0x80000000u) != 0)
      rebase(b, delta, v & 0x7fffffffu);
    else
      put32(b, v, get<uint32_t>(b, v) + delta);
  }
}

TEST(RsrcMerge, TwoCompiledScriptsMergeAsLldLinkMergesThem) {
  {
    std::ofstream a(path("first.rc")), b(path("second.rc")), c(path("entry.c"));
    a << "1 RCDATA { \"abc\" }\n2 RCDATA { \"defgh\" }\n"
         "STRINGTABLE { 1, \"one\" 2, \"two\" }\nabc RCDATA { \"x\" }\n";
    b << "3 RCDATA { \"zz\" }\nSTRINGTABLE { 20, \"twenty\" }\n"
         "Zed RCDATA { \"last\" }\n";
    c << "int mainCRTStartup(void) { return 0; }\n";
  }
  const std::string link =
      "lld-link /nologo /nodefaultlib /subsystem:console /entry:mainCRTStartup entry.obj ";
  ASSERT_TRUE(run("llvm-rc -fo first.res first.rc && llvm-rc -fo second.res second.rc && "
                  "clang --target=x86_64-pc-windows-msvc -c entry.c -o entry.obj"));
  ASSERT_TRUE(run(link + "first.res /out:first.exe && " + link + "second.res /out:second.exe && " +
                  link + "first.res second.res /out:both.exe"));
  auto [first, rva] = image_rsrc("first.exe");
  auto [second, rva2] = image_rsrc("second.exe");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  first.resize((first.size() + 3) & ~size_t{3});
  // The blocks are read where the test image puts its ".rsrc": the first
  // at its start, the second after the first.
  rebase(first, kRsrcRva - rva);
  rebase(second, kRsrcRva + static_cast<uint32_t>(first.size()) - rva2);
  std::vector<uint8_t> section = first;
  section.insert(section.end(), second.begin(), second.end());
  const std::vector<uint64_t> sizes = {first.size(), second.size()};
  kel *obj = kel_openw(path("rsrc-both.out").c_str(), "pei-x86-64");
  ASSERT_NE(obj, nullptr);
  kel_coff::rsrc_merged placed{};
  formatted_reports reports;
  ASSERT_TRUE(kel_coff::rsrc_merge(obj, section.data(), section.size(), sizes, kRsrcRva, 0x200,
                                   &placed))
      << formatted_reports::text();
  const std::vector<uint8_t> merged(placed.image, placed.image + placed.size);
  kel_close_all_done(obj);
  const std::string ours = readobj_resources("rsrc-both.exe", merged);
  const std::string theirs = output_of("llvm-readobj --coff-resources both.exe");
  EXPECT_EQ(listed(ours), listed(theirs)) << ours << theirs;
  EXPECT_EQ(listed(ours).size(), 7u) << ours;
}

struct failure_case {
  std::vector<std::vector<resource>> inputs;
  const char *message;
  const char *name;
};

TEST(RsrcMerge, ConflictsFailWithTheirMessages) {
  const failure_case cases[] = {
      {{{{key{10, {}}, key{1, {}}, 0x409, bytes("a")}},
        {{key{10, {}}, key{1, {}}, 0x409, bytes("b")}}},
       ".rsrc merge failure: duplicate leaf: type: a (RCDATA) name: 1 lang: 409",
       "duplicate_leaf"},
      {{{{key{24, {}}, key{1, {}}, 0x409, bytes("a")}},
        {{key{24, {}}, key{1, {}}, 0x407, bytes("b")}}},
       ".rsrc merge failure: multiple non-default manifests",
       "two_manifests"},
      {{{{key{6, {}}, key{2, {}}, 0x409, string_table({{3, u"x"}})}},
        {{key{6, {}}, key{2, {}}, 0x409, string_table({{3, u"y"}})}}},
       ".rsrc merge failure: duplicate string resource: 19",
       "duplicate_string"},
      // Two CURSOR types at the top: the manifest rule does not apply.
      {{{{key{1, {}}, key{7, {}}, 0, bytes("a")}}, {{key{1, {}}, key{7, {}}, 0, bytes("b")}}},
       ".rsrc merge failure: duplicate leaf: type: 1 (CURSOR) name: 7 lang: 0",
       "cursor_types"},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.name);
    const merge_result r = merge(c.inputs);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(kel_get_error(), kel_error_file_truncated);
    EXPECT_NE(r.messages.find(c.message), std::string::npos) << r.messages;
  }
}

// Blocks patched after they are built.
struct bad_block {
  const char *name;
  void (*patch)(std::vector<uint8_t> &b);
  const char *message;
};

TEST(RsrcMerge, CorruptBlocksLeaveTheSectionAsItIs) {
  const bad_block cases[] = {
      // The type entry's subdirectory points at the top directory.
      {"loop", [](std::vector<uint8_t> &b) { put32(b, 20, 0x80000000u | 0); },
       "corrupt .rsrc section"},
      // A name length beyond the block.
      {"long_name", [](std::vector<uint8_t> &b) { put16(b, get<uint32_t>(b, 40) & 0x7fffffff, 0x200); },
       "corrupt .rsrc section"},
      // Data beyond the block.
      {"data_size", [](std::vector<uint8_t> &b) { put32(b, 76, 0x10000); },
       "corrupt .rsrc section"},
      // The type directory claims more entries than the block holds.
      {"entry_count", [](std::vector<uint8_t> &b) { put16(b, 14, 0xffff); },
       "corrupt .rsrc section"},
  };
  for (const bad_block &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> first = block({{key{10, {}}, key{0, u"n"}, 0, bytes("data")}}, kRsrcRva);
    first.resize((first.size() + 3) & ~size_t{3});
    c.patch(first);
    std::vector<uint8_t> second =
        block({{key{3, {}}, key{1, {}}, 0, bytes("x")}}, kRsrcRva + static_cast<uint32_t>(first.size()));
    std::vector<uint8_t> section = first;
    section.insert(section.end(), second.begin(), second.end());
    const std::vector<uint64_t> sizes = {first.size(), second.size()};
    formatted_reports reports;
    kel *obj = kel_openw(path("rsrc-bad.out").c_str(), "pei-x86-64");
    ASSERT_NE(obj, nullptr);
    kel_coff::rsrc_merged out{};
    EXPECT_FALSE(kel_coff::rsrc_merge(obj, section.data(), section.size(), sizes, kRsrcRva,
                                      0x200, &out));
    EXPECT_EQ(out.image, nullptr);
    EXPECT_NE(formatted_reports::text().find(c.message), std::string::npos) << formatted_reports::text();
    kel_close_all_done(obj);
  }
}

}  // namespace
