// The a.out linker on hand-built objects: which archive members a link
// pulls in and what becomes of commons, the symbol records the adding
// accepts and refuses, include-file stabs written once, stripping and
// discarding, the symbol types the final link writes, the relocation
// records it refuses, and the Linux fixup table.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "support.h"

using namespace aout_test;

namespace {

const std::string tools = std::string(KEL_BINARY_DIR) + "/examples";
const std::string kel_link = tools + "/kel-link/kel-link";
const std::string kel_ar = tools + "/kel-ar/kel-ar";

constexpr unsigned N_BINCL = 0x82, N_EINCL = 0xa2, N_EXCL = 0xc2, N_LSYM = 0x80;

// A symbol of an object being built, by name.
struct sym {
  std::string name;
  uint8_t type;
  uint32_t value;
};

// An OMAGIC object of TEXT and DATA bytes, BSS bytes and SYMS; the values
// are a.out addresses (the data follows the text).
aout_file object(size_t text, size_t data, uint32_t bss, const std::vector<sym> &syms) {
  aout_file f;
  f.text.assign(text, 0);
  f.data.assign(data, 0);
  f.bss = bss;
  for (const sym &s : syms) {
    uint32_t strx = 0;
    if (!s.name.empty()) {
      strx = static_cast<uint32_t>(f.strings.size() + 4);
      f.strings += s.name;
      f.strings.push_back('\0');
    }
    f.symbols.push_back({strx, s.type, 0, 0, s.value});
  }
  return f;
}

bool write_object(const std::string &name, const aout_file &f) {
  return write_file(name, f.build());
}

// A link through the API: an a.out output, its table, and the members the
// link asked for.
struct api_link {
  static inline std::vector<std::string> pulled;
  static inline kel *substitute = nullptr;
  static inline std::vector<std::string> undefined;
  static bool add_member(kel_link_info *, kel *, const char *name, kel **obj) {
    pulled.emplace_back(name);
    if (substitute != nullptr) *obj = substitute;
    return true;
  }
  static void quiet_einfo(const char *, ...) {}

  kel *out = nullptr;
  kel_link_info info{};
  kel_link_callbacks callbacks{};
  std::vector<kel_test::object_ptr> inputs;

  explicit api_link(unsigned archive_common_skip = 0) {
    pulled.clear();
    undefined.clear();
    substitute = nullptr;
    out = kel_openw(path("api.out").c_str(), "a.out-i386-linux");
    if (out == nullptr || !kel_set_format(out, kel_format_object)) return;
    callbacks.add_archive_member = add_member;
    callbacks.einfo = quiet_einfo;
    callbacks.multiple_definition = [](kel_link_info *, kel_link_hash_entry *, kel *, kel_section *,
                                       kel_vma) {};
    callbacks.multiple_common = [](kel_link_info *, kel_link_hash_entry *, kel *,
                                   kel_link_hash_type, kel_vma) {};
    callbacks.add_to_set = [](kel_link_info *, kel_link_hash_entry *, kel_reloc_code, kel *,
                              kel_section *, kel_vma) {};
    callbacks.warning = [](kel_link_info *, const char *, const char *, kel *, kel_section *,
                           kel_vma) {};
    callbacks.undefined_symbol = [](kel_link_info *, const char *name, kel *, kel_section *,
                                    kel_vma, bool) { undefined.emplace_back(name); };
    info.callbacks = &callbacks;
    info.output = out;
    info.archive_common_skip = archive_common_skip;
    info.link_hash = out->target->link_hash_table_create(out);
  }
  ~api_link() {
    if (out != nullptr) {
      if (out->link.hash != nullptr && out->link.hash->destroy != nullptr)
        out->link.hash->destroy(out);
      kel_close_all_done(out);
    }
    inputs.clear();
  }
  // Adds the file NAME (object or archive); false when the adding fails.
  bool add(const std::string &name, kel_format format = kel_format_object) {
    auto obj = kel_test::open_object(path(name), nullptr, format);
    if (obj == nullptr) return false;
    const bool ok = obj->target->link_add_symbols(obj.get(), &info);
    inputs.push_back(std::move(obj));
    return ok;
  }
  // Places the inputs' text, data and bss (with the commons) one after
  // another in the output's three sections (from offset 0; a size the
  // caller gave stays when larger) and runs the final link.
  bool final_link() {
    kel **tail = &info.inputs;
    for (auto &in : inputs) {
      *tail = in.get();
      tail = &in->link.next_input;
      *tail = nullptr;
    }
    info.inputs_tail = tail;
    std::map<kel_section *, uint64_t> next;
    for (auto &in : inputs)
      for (kel_section *s = in->first_section; s != nullptr; s = s->next) {
        const std::string name = std::strcmp(s->name, "COMMON") == 0 ? ".bss" : s->name;
        if (name != ".text" && name != ".data" && name != ".bss") continue;
        kel_section *o = kel_get_section_by_name(out, name.c_str());
        if (o == nullptr)
          o = kel_make_section_with_flags(out, name.c_str(), s->flags & ~KEL_SEC_RELOC);
        const uint64_t a = uint64_t{1} << s->alignment_power;
        const uint64_t at = (next[o] + a - 1) & ~(a - 1);
        next[o] = at + s->size;
        s->output_section = o;
        s->output_offset = at;
        if ((s->flags & KEL_SEC_HAS_CONTENTS) != 0 && s->size != 0) {
          kel_link_order *lo = kel_new_link_order(out, o);
          lo->type = kel_link_order_indirect;
          lo->offset = at;
          lo->size = s->size;
          lo->u.indirect.section = s;
        }
        if (!kel_set_section_size(out, o, std::max(o->size, at + s->size))) return false;
      }
    return out->target->final_link(out, &info);
  }
  // Writes the output; false when the close fails.
  bool close() {
    kel *o = out;
    out = nullptr;
    return kel_close(o);
  }
  kel_link_hash_entry *lookup(const char *name) const {
    return kel_link_hash_lookup(info.link_hash, name, false, false, false);
  }
};

struct archive_case {
  const char *name;
  std::vector<sym> main_syms;
  std::vector<std::vector<sym>> members;  // each: its symbols (text 4, data 4, bss 4)
  unsigned skip;
  bool pulled;
  kel_link_hash_type type;
  uint64_t common_size;  // when type is common
};

class AoutArchiveRules : public testing::TestWithParam<archive_case> {};

TEST_P(AoutArchiveRules, PullsAndCommons) {
  const archive_case &c = GetParam();
  const std::string stem = std::string("ar-") + c.name;
  ASSERT_TRUE(write_object(stem + "-main.o", object(4, 0, 0, c.main_syms)));
  std::string members;
  for (size_t i = 0; i < c.members.size(); ++i) {
    const std::string m = stem + "-m" + std::to_string(i) + ".o";
    ASSERT_TRUE(write_object(m, object(4, 4, 4, c.members[i])));
    members += " " + m;
  }
  ASSERT_TRUE(
      run("rm -f " + stem + ".a && " + kel_ar + " --format=bsd rc " + stem + ".a" + members));
  api_link link(c.skip);
  ASSERT_NE(link.info.link_hash, nullptr);
  ASSERT_TRUE(link.add(stem + "-main.o"));
  ASSERT_TRUE(link.add(stem + ".a", kel_format_archive)) << kel_errmsg(kel_get_error());
  EXPECT_EQ(!api_link::pulled.empty(), c.pulled);
  kel_link_hash_entry *h = link.lookup("_foo");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->type, c.type);
  if (c.type == kel_link_hash_common) {
    EXPECT_EQ(h->u.c.size, c.common_size);
    // a.out records no alignment: at most the architecture's 2^3.
    EXPECT_EQ(h->u.c.common_info->alignment_power, std::min(kel_log2(c.common_size), 3u));
  }
}

constexpr uint8_t EXT = AOUT_N_EXT;
const std::vector<sym> undefined_foo = {{"_foo", AOUT_N_UNDF | EXT, 0},
                                        {"_main", AOUT_N_TEXT | EXT, 0}};
const std::vector<sym> common_foo = {{"_foo", AOUT_N_UNDF | EXT, 4}};
const std::vector<sym> data_foo = {{"_foo", AOUT_N_DATA | EXT, 4}};
const std::vector<sym> text_foo = {{"_foo", AOUT_N_TEXT | EXT, 0}};

const archive_case archive_cases[] = {
    {"data_for_undefined", undefined_foo, {data_foo}, 0, true, kel_link_hash_defined, 0},
    {"data_for_common_skip0", common_foo, {data_foo}, 0, false, kel_link_hash_common, 4},
    {"data_for_common_skip1", common_foo, {data_foo}, 1, true, kel_link_hash_defined, 0},
    {"data_for_common_skip2", common_foo, {data_foo}, 2, false, kel_link_hash_common, 4},
    {"data_for_common_skip3", common_foo, {data_foo}, 3, false, kel_link_hash_common, 4},
    {"text_for_common_skip1", common_foo, {text_foo}, 1, false, kel_link_hash_common, 4},
    {"text_for_common_skip2", common_foo, {text_foo}, 2, true, kel_link_hash_defined, 0},
    {"member_common_makes_common",
     undefined_foo,
     {{{"_foo", AOUT_N_UNDF | EXT, 16}}},
     0,
     false,
     kel_link_hash_common,
     16},
    {"larger_member_common_raises",
     undefined_foo,
     {{{"_foo", AOUT_N_UNDF | EXT, 16}}, {{"_foo", AOUT_N_UNDF | EXT, 32}}},
     0,
     false,
     kel_link_hash_common,
     32},
    {"common_of_64_aligned_to_8",
     {{"_foo", AOUT_N_UNDF | EXT, 64}},
     {text_foo},
     0,
     false,
     kel_link_hash_common,
     64},
    {"weak_for_undefined",
     undefined_foo,
     {{{"_foo", AOUT_N_WEAKD, 4}}},
     0,
     true,
     kel_link_hash_defweak,
     0},
    {"weak_for_common",
     common_foo,
     {{{"_foo", AOUT_N_WEAKD, 4}}},
     1,
     false,
     kel_link_hash_common,
     4},
};

INSTANTIATE_TEST_SUITE_P(Aout, AoutArchiveRules, testing::ValuesIn(archive_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The records the adding accepts and those it refuses.
TEST(AoutAddSymbols, RecordsAndTheirSlots) {
  static int asserts;
  asserts = 0;
  auto *previous =
      kel_set_assert_handler([](const char *, const char *, const char *, int) { ++asserts; });
  {
    // A warning as the last record is ignored; an indirection fills only
    // its own slot; a set element whose entry stays new leaves its slot
    // empty without a consistency report.
    ASSERT_TRUE(write_object("add-ok.o", object(4, 0, 0,
                                                {{"_a", AOUT_N_INDR | EXT, 0},
                                                 {"_b", AOUT_N_UNDF | EXT, 0},
                                                 {"_set", AOUT_N_SETT | EXT, 0},
                                                 {"_w", AOUT_N_WARNING, 0}})));
    api_link link;
    ASSERT_TRUE(link.add("add-ok.o"));
    kel *in = link.inputs.back().get();
    aout_link_hash_entry **slots = kel_aout_data(in)->symbol_link_entries;
    ASSERT_NE(slots, nullptr);
    EXPECT_NE(slots[0], nullptr);
    EXPECT_EQ(slots[0]->root.type, kel_link_hash_indirect);
    EXPECT_EQ(slots[1], nullptr);
    EXPECT_EQ(slots[2], nullptr);
    EXPECT_EQ(slots[3], nullptr);
    kel_link_hash_entry *a = link.lookup("_a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type, kel_link_hash_indirect);
    EXPECT_STREQ(a->u.i.link->root.string, "_b");
    EXPECT_EQ(asserts, 0);
  }
  kel_set_assert_handler(previous);

  struct bad_case {
    const char *name;
    aout_file file;
  };
  aout_file bad_offset = object(4, 0, 0, {{"_x", AOUT_N_TEXT | EXT, 0}});
  bad_offset.symbols[0].strx = 0x1000;
  const bad_case bad[] = {
      {"indirection_without_target", object(4, 0, 0, {{"_a", AOUT_N_INDR | EXT, 0}})},
      {"name_offset_past_the_strings", bad_offset},
  };
  for (const bad_case &c : bad) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_object(std::string("add-") + c.name + ".o", c.file));
    api_link link;
    kel_set_error(kel_error_none);
    EXPECT_FALSE(link.add(std::string("add-") + c.name + ".o"));
    EXPECT_EQ(kel_get_error(), kel_error_bad_value);
  }
}

// A member the client puts in place of the one the archive gives must be
// an a.out object too.
TEST(AoutAddSymbols, SubstitutedMemberIsChecked) {
  ASSERT_TRUE(write_object("subst-main.o", object(4, 0, 0, undefined_foo)));
  ASSERT_TRUE(write_object("subst-m.o", object(4, 4, 4, data_foo)));
  ASSERT_TRUE(run("rm -f subst.a && " + kel_ar + " --format=bsd rc subst.a subst-m.o"));
  std::ofstream(path("subst-elf.c")) << "int foo = 1;\n";
  ASSERT_TRUE(run("clang -m32 -c subst-elf.c -o subst-elf.o"));
  auto elf = kel_test::open_object(path("subst-elf.o"));
  ASSERT_NE(elf, nullptr);
  api_link link;
  ASSERT_TRUE(link.add("subst-main.o"));
  api_link::substitute = elf.get();
  kel_set_error(kel_error_none);
  EXPECT_FALSE(link.add("subst.a", kel_format_archive));
  EXPECT_EQ(kel_get_error(), kel_error_wrong_format);
}

// Extended 12-byte records in a final link: a DISP32 counted from the
// section start, a section-relative "32" with its addend, a "BASE10"
// naming a raw symbol; a base-relative record whose symbol has no section
// and an unknown type fail the link.
TEST(AoutFinalLink, ExtendedRecords) {
  auto ext = [](bytes &b, uint32_t address, uint32_t index, uint8_t type_byte, int32_t addend) {
    put32(b, address);
    b.insert(b.end(), {static_cast<uint8_t>(index), 0, 0, type_byte});
    put32(b, static_cast<uint32_t>(addend));
  };
  aout_file f = object(16, 8, 0, {{"_s", AOUT_N_DATA | EXT, 20}, {"_u", AOUT_N_UNDF | EXT, 0}});
  ext(f.text_relocs, 0, 0, (5 << 3) | 1, -4);
  ext(f.text_relocs, 4, AOUT_N_DATA, 2 << 3, 0x20);
  ext(f.text_relocs, 8, 0, 14 << 3, 0);
  ext(f.text_relocs, 12, 1, (2 << 3) | 1, 0);
  ASSERT_TRUE(write_object("ext-link.o", f));
  {
    api_link link;
    ASSERT_TRUE(link.add("ext-link.o"));
    kel *in = link.inputs.back().get();
    kel_aout_data(in)->reloc_entry_size = 12;
    ASSERT_TRUE(link.final_link()) << kel_errmsg(kel_get_error());
    EXPECT_EQ(api_link::undefined, std::vector<std::string>{"_u"});
    ASSERT_TRUE(link.close());
    auto out = kel_test::open_object(path("api.out"));
    ASSERT_NE(out, nullptr);
    kel_section *text = kel_get_section_by_name(out.get(), ".text");
    kel_section *data = kel_get_section_by_name(out.get(), ".data");
    ASSERT_TRUE(text && data);
    EXPECT_EQ(data->vma, 16u);
    uint8_t c[16];
    ASSERT_TRUE(kel_get_section_contents(out.get(), text, c, 0, 16));
    auto at = [&](int i) {
      return c[i] | (c[i + 1] << 8) | (c[i + 2] << 16) | (uint32_t{c[i + 3]} << 24);
    };
    EXPECT_EQ(at(0), 20u - 4);  // _s - 4, from the text start at 0
    EXPECT_EQ(at(4), 0x20u);    // the data did not move
    EXPECT_EQ(at(8), 20u);      // _s's raw value, the data delta 0
    EXPECT_EQ(at(12), 0u);      // undefined
  }
  struct bad_case {
    const char *name;
    uint8_t symbol_type;
    uint8_t type_byte;
    kel_error error;
  } const bad[] = {
      {"base_without_section", AOUT_N_UNDF | EXT, 14 << 3, kel_error_bad_value},
      {"unknown_type", AOUT_N_DATA | EXT, 30 << 3, kel_error_bad_value},
  };
  for (const bad_case &c : bad) {
    SCOPED_TRACE(c.name);
    aout_file g = object(16, 8, 0, {{"_s", c.symbol_type, 0}});
    ext(g.text_relocs, 0, 0, c.type_byte, 0);
    ASSERT_TRUE(write_object(std::string("ext-") + c.name + ".o", g));
    api_link link;
    ASSERT_TRUE(link.add(std::string("ext-") + c.name + ".o"));
    kel_aout_data(link.inputs.back().get())->reloc_entry_size = 12;
    kel_set_error(kel_error_none);
    EXPECT_FALSE(link.final_link());
    EXPECT_EQ(kel_get_error(), c.error);
  }
}

// The raw symbol records of a file written by the linker.
struct out_symbol {
  std::string name;
  uint8_t type;
  uint32_t value;
};

std::vector<out_symbol> output_symbols(const bytes &b) {
  std::vector<out_symbol> v;
  if (b.size() < 32) return v;
  auto word = [&](size_t at) {
    return at + 4 <= b.size()
               ? b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24)
               : 0u;
  };
  const uint32_t magic = word(0) & 0xffff;
  const uint64_t text_off = magic == AOUT_ZMAGIC ? 1024 : 32;
  const uint64_t text = magic == AOUT_QMAGIC ? word(4) - 32 : word(4);
  const uint64_t syms = text_off + text + word(8) + word(24) + word(28);
  const uint64_t strs = syms + word(16);
  for (uint64_t at = syms; at + 12 <= strs && at + 12 <= b.size(); at += 12) {
    const uint32_t strx = word(at);
    std::string name;
    for (uint64_t p = strs + strx; strx != 0 && p < b.size() && b[p] != 0; ++p)
      name.push_back(static_cast<char>(b[p]));
    v.push_back({name, b[at + 4], word(at + 8)});
  }
  return v;
}

const out_symbol *find(const std::vector<out_symbol> &v, const std::string &name) {
  for (const out_symbol &s : v)
    if (s.name == name) return &s;
  return nullptr;
}

std::string error_text(const std::string &file) {
  std::ifstream err(path(file));
  return std::string((std::istreambuf_iterator<char>(err)), {});
}

// A relocatable link takes a.out inputs only, and says so before writing.
TEST(AoutFinalLink, RelocatableLinkOfAnElfInputFails) {
  ASSERT_TRUE(write_object("relo-a.o", object(4, 0, 0, {{"_start", AOUT_N_TEXT | EXT, 0}})));
  std::ofstream(path("relo-elf.c")) << "int g(void) { return 2; }\n";
  ASSERT_TRUE(run("clang -m32 -c relo-elf.c -o relo-elf.o"));
  EXPECT_FALSE(run(kel_link + " --oformat a.out-i386-linux -r -o relo.out relo-a.o relo-elf.o "
                              "2>relo.err"));
  EXPECT_NE(
      error_text("relo.err")
          .find("relo.out: relocatable link from elf32-i386 to a.out-i386-linux not supported"),
      std::string::npos)
      << error_text("relo.err");
  struct stat st;
  EXPECT_NE(stat(path("relo.out").c_str(), &st), 0);
}

// With the symbols stripped but for kept names, a global a relocatable
// link's relocation needs is written all the same, and the record names
// it.
TEST(AoutFinalLink, StrippedGlobalNeededByARelocation) {
  aout_file f = object(8, 0, 0, {{"_start", AOUT_N_TEXT | EXT, 0}, {"_u", AOUT_N_UNDF | EXT, 0}});
  std_reloc(f.text_relocs, 4, 1, 0x04 | 0x08);
  ASSERT_TRUE(write_object("keep.o", f));
  kel_hash_table keep;
  ASSERT_TRUE(kel_hash_table_init(&keep, kel_hash_newfunc, sizeof(kel_hash_entry)));
  ASSERT_NE(kel_hash_lookup(&keep, "_start", true, true), nullptr);
  {
    api_link link;
    link.info.output_kind = KEL_LINK_OUTPUT_RELOCATABLE;
    link.info.strip = KEL_LINK_STRIP_SOME;
    link.info.keep_names = &keep;
    ASSERT_TRUE(link.add("keep.o"));
    ASSERT_TRUE(link.final_link()) << kel_errmsg(kel_get_error());
    ASSERT_TRUE(link.close());
  }
  kel_hash_table_free(&keep);
  const bytes b = read_file("api.out");
  const auto syms = output_symbols(b);
  ASSERT_EQ(syms.size(), 2u);
  EXPECT_EQ(syms[0].name, "_start");
  EXPECT_EQ(syms[1].name, "_u");
  EXPECT_EQ(syms[1].type, AOUT_N_UNDF | EXT);
  const uint32_t a_text = b[4], a_data = b[8];
  const size_t rel = 32 + a_text + a_data;
  ASSERT_GE(b.size(), rel + 8);
  EXPECT_EQ(b[rel + 4], 1);  // the index of _u
  EXPECT_NE(b[rel + 7] & 0x08, 0);
}

// An undefined symbol a relocation needs is reported, except in a
// position-independent output.
TEST(AoutFinalLink, UndefinedReportedUnlessPositionIndependent) {
  aout_file f = object(8, 0, 0, {{"_start", AOUT_N_TEXT | EXT, 0}, {"_u", AOUT_N_UNDF | EXT, 0}});
  std_reloc(f.text_relocs, 4, 1, 0x04 | 0x08);
  ASSERT_TRUE(write_object("undef.o", f));
  const std::pair<unsigned, size_t> cases[] = {
      {KEL_LINK_OUTPUT_PDE, 1}, {KEL_LINK_OUTPUT_PIE, 0}, {KEL_LINK_OUTPUT_SHARED, 0}};
  for (const auto &[kind, reports] : cases) {
    SCOPED_TRACE(kind);
    api_link link;
    link.info.output_kind = kind;
    ASSERT_TRUE(link.add("undef.o"));
    ASSERT_TRUE(link.final_link()) << kel_errmsg(kel_get_error());
    EXPECT_EQ(api_link::undefined.size(), reports);
    EXPECT_EQ((link.out->flags & KEL_FLAG_DYNAMIC) != 0, kind != KEL_LINK_OUTPUT_PDE);
  }
}

// Relocations a client asks for through link orders of a relocatable
// link: against a symbol (its addend placed in the contents) and against
// the output's data section.
TEST(AoutFinalLink, RelocLinkOrders) {
  ASSERT_TRUE(write_object(
      "lo.o", object(4, 4, 0, {{"_start", AOUT_N_TEXT | EXT, 0}, {"_u", AOUT_N_UNDF | EXT, 0}})));
  {
    api_link link;
    link.info.output_kind = KEL_LINK_OUTPUT_RELOCATABLE;
    ASSERT_TRUE(link.add("lo.o"));
    kel_section *text = kel_make_section_with_flags(
        link.out, ".text", KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS | KEL_SEC_CODE);
    kel_section *data = kel_make_section_with_flags(
        link.out, ".data", KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS | KEL_SEC_DATA);
    ASSERT_TRUE(text && data);
    static kel_link_order_reloc by_symbol, by_section;
    by_symbol.code = KEL_RELOC_32;
    by_symbol.u.name = "_u";
    by_symbol.addend = 5;
    by_section.code = KEL_RELOC_32;
    by_section.u.section = data;
    by_section.addend = 0;
    struct order {
      kel_link_order_type type;
      kel_link_order_reloc *reloc;
      kel_vma offset;
    } const orders[] = {{kel_link_order_symbol_reloc, &by_symbol, 4},
                        {kel_link_order_section_reloc, &by_section, 8}};
    for (const order &o : orders) {
      kel_link_order *lo = kel_new_link_order(link.out, text);
      ASSERT_NE(lo, nullptr);
      lo->type = o.type;
      lo->offset = o.offset;
      lo->size = 4;
      lo->u.reloc.p = o.reloc;
    }
    ASSERT_TRUE(kel_set_section_size(link.out, text, 12));
    ASSERT_TRUE(link.final_link()) << kel_errmsg(kel_get_error());
    ASSERT_TRUE(link.close());
  }
  const bytes b = read_file("api.out");
  ASSERT_GE(b.size(), 32u);
  const uint32_t a_text = b[4], a_data = b[8], a_trsize = b[24];
  ASSERT_EQ(a_trsize, 16u);
  EXPECT_EQ(b[32 + 4], 5);  // the addend at offset 4 of the text
  const size_t rel = 32 + a_text + a_data;
  ASSERT_GE(b.size(), rel + 16);
  const auto syms = output_symbols(b);
  int u_index = -1;
  for (size_t i = 0; i < syms.size(); ++i)
    if (syms[i].name == "_u") u_index = static_cast<int>(i);
  ASSERT_GE(u_index, 0);
  // The symbol form: extern, the index of _u.
  EXPECT_EQ(b[rel + 0], 4);
  EXPECT_EQ(b[rel + 4], u_index);
  EXPECT_NE(b[rel + 7] & 0x08, 0);
  // The section form: the data's type, not extern.
  EXPECT_EQ(b[rel + 8], 8);
  EXPECT_EQ(b[rel + 12], AOUT_N_DATA);
  EXPECT_EQ(b[rel + 15] & 0x08, 0);
}

// Two inputs with the same include file's stabs (the type numbers after
// '(' differ): the second N_BINCL is written as N_EXCL with the same total
// and the stabs up to its N_EINCL are left out.
TEST(AoutFinalLink, RepeatedIncludeStabsAreExcluded) {
  ASSERT_TRUE(write_object("incl-a.o", object(4, 0, 0,
                                              {{"_start", AOUT_N_TEXT | EXT, 0},
                                               {"inc.h", N_BINCL, 0},
                                               {"t:(1,1)=r(1,1);0;1;", N_LSYM, 0},
                                               {"", N_EINCL, 0}})));
  ASSERT_TRUE(write_object("incl-b.o", object(4, 0, 0,
                                              {{"_other", AOUT_N_TEXT | EXT, 0},
                                               {"inc.h", N_BINCL, 0},
                                               {"t:(27,1)=r(27,1);0;1;", N_LSYM, 0},
                                               {"", N_EINCL, 0}})));
  ASSERT_TRUE(
      run(kel_link + " --oformat a.out-i386-linux -e _start -o incl.out incl-a.o incl-b.o"));
  const auto syms = output_symbols(read_file("incl.out"));
  std::vector<out_symbol> includes;
  unsigned lsyms = 0, eincls = 0;
  for (const out_symbol &s : syms) {
    if (s.type == N_BINCL || s.type == N_EXCL) includes.push_back(s);
    lsyms += s.type == N_LSYM;
    eincls += s.type == N_EINCL;
  }
  ASSERT_EQ(includes.size(), 2u);
  EXPECT_EQ(includes[0].type, N_BINCL);
  EXPECT_EQ(includes[1].type, N_EXCL);
  EXPECT_EQ(includes[0].value, includes[1].value);
  uint32_t total = 0;
  for (char ch : std::string("t:(,1)=r(,1);0;1;")) total += static_cast<uint32_t>(ch);
  EXPECT_EQ(includes[0].value, total);
  EXPECT_EQ(lsyms, 1u);
  EXPECT_EQ(eincls, 1u);
}

// Stripping and discarding: the names that stay in the output.
TEST(AoutFinalLink, StripAndDiscard) {
  ASSERT_TRUE(write_object("strip.o", object(8, 0, 0,
                                             {{"_start", AOUT_N_TEXT | EXT, 0},
                                              {"_local", AOUT_N_TEXT, 4},
                                              {"L1", AOUT_N_TEXT, 4},
                                              {"a.c", 0x64, 0}})));
  struct strip_case {
    const char *option;
    std::set<std::string> names;
  } const cases[] = {
      {"", {"strip.o", "_start", "_local", "L1", "a.c"}},
      {"-S", {"strip.o", "_start", "_local", "L1"}},
      {"-X", {"strip.o", "_start", "_local", "a.c"}},
      {"-x", {"_start"}},
      {"-s", {}},
  };
  for (const strip_case &c : cases) {
    SCOPED_TRACE(c.option);
    ASSERT_TRUE(run(kel_link + " --oformat a.out-i386-linux " + c.option +
                    " -e _start -o strip.out strip.o"));
    const bytes b = read_file("strip.out");
    std::set<std::string> names;
    for (const out_symbol &s : output_symbols(b)) names.insert(s.name);
    EXPECT_EQ(names, c.names);
    if (c.names.empty()) {
      // No symbols: the file ends with a zero string-table size.
      ASSERT_GE(b.size(), 4u);
      EXPECT_EQ(bytes(b.end() - 4, b.end()), bytes(4, 0));
    }
  }
}

// An OMAGIC link at a given text address: the entry and the symbols
// follow it.
TEST(AoutFinalLink, OmagicAtTheGivenTextAddress) {
  ASSERT_TRUE(write_object(
      "ttext.o",
      object(8, 4, 0, {{"_start", AOUT_N_TEXT | EXT, 4}, {"_d", AOUT_N_DATA | EXT, 8}})));
  ASSERT_TRUE(run(kel_link + " --oformat a.out-i386-linux -N -Ttext=0x2000 -e _start "
                             "-o ttext.out ttext.o"));
  const bytes b = read_file("ttext.out");
  ASSERT_GE(b.size(), 32u);
  EXPECT_EQ(b[20] | (b[21] << 8), 0x2004);
  const auto syms = output_symbols(b);
  const out_symbol *start = find(syms, "_start"), *d = find(syms, "_d");
  ASSERT_TRUE(start && d);
  EXPECT_EQ(start->value, 0x2004u);
  EXPECT_EQ(d->value, 0x2008u);
}

// The symbol types a relocatable link writes for weak definitions, an
// indirection to a common and a relocation against a defined symbol.
TEST(AoutFinalLink, WrittenTypesAndRelocations) {
  aout_file a = object(8, 8, 0,
                       {{"_wd", AOUT_N_WEAKD, 8},
                        {"_wa", AOUT_N_WEAKA, 0x1234},
                        {"_ind", AOUT_N_INDR | EXT, 0},
                        {"_com", AOUT_N_UNDF | EXT, 0},
                        {"_f", AOUT_N_TEXT | EXT, 4}});
  // A 32-bit extern reference to _f (record 4) at text offset 0.
  std_reloc(a.text_relocs, 0, 4, 0x04 | 0x08);
  ASSERT_TRUE(write_object("types-a.o", a));
  ASSERT_TRUE(write_object("types-b.o", object(4, 0, 0, {{"_com", AOUT_N_UNDF | EXT, 24}})));
  ASSERT_TRUE(run(kel_link + " --oformat a.out-i386-linux -r -o types.out types-a.o types-b.o"));
  const bytes b = read_file("types.out");
  const auto syms = output_symbols(b);
  const out_symbol *wd = find(syms, "_wd"), *wa = find(syms, "_wa"), *ind = find(syms, "_ind");
  ASSERT_TRUE(wd && wa && ind);
  auto out = kel_test::open_object(path("types.out"));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(wd->type, AOUT_N_WEAKD);
  EXPECT_EQ(wd->value, kel_get_section_by_name(out.get(), ".data")->vma);
  EXPECT_EQ(wa->type, AOUT_N_WEAKA);
  EXPECT_EQ(wa->value, 0x1234u);
  // The indirection resolved to a common is written as that common.
  EXPECT_EQ(ind->type, AOUT_N_UNDF | EXT);
  EXPECT_EQ(ind->value, 24u);
  // The reference to _f became a record against the text (index 4, not
  // extern) and the contents hold _f's address.
  ASSERT_GE(b.size(), 32u + 12 + 12 + 8);
  const uint32_t a_text = b[4] | (b[5] << 8), a_data = b[8] | (b[9] << 8);
  const size_t rel = 32 + a_text + a_data;
  EXPECT_EQ(b[rel + 4], 4);
  EXPECT_EQ(b[rel + 7] & 0x08, 0);
  EXPECT_EQ(b[32], 4);
}

// Relocation records the final link refuses: the link fails with its
// message and leaves no output.
TEST(AoutFinalLink, BadRelocationsFailTheLink) {
  struct bad_reloc_case {
    const char *name;
    uint32_t address;
    uint32_t index;
    uint8_t bits;
    const char *message;
  } const cases[] = {
      {"row_above_40", 0, 4, 0x02 | 0x40 | 0x20 | 0x10, "unexpected relocation type"},
      {"empty_row", 0, 4, 0x02 | 0x10 | 0x01, "unexpected relocation type"},
      {"row_3", 0, 4, 0x06, "unexpected relocation type"},
      {"place_past_the_section", 6, 4, 0x04, "out of range"},
      {"extern_index_past_the_symbols", 0, 9, 0x04 | 0x08, "out of range"},
      {"section_index_10", 0, 10, 0x04, "out of range"},
  };
  for (const bad_reloc_case &c : cases) {
    SCOPED_TRACE(c.name);
    aout_file f = object(8, 0, 0, {{"_start", AOUT_N_TEXT | EXT, 0}});
    std_reloc(f.text_relocs, c.address, c.index, c.bits);
    const std::string stem = std::string("badrel-") + c.name;
    ASSERT_TRUE(write_object(stem + ".o", f));
    EXPECT_FALSE(run(kel_link + " --oformat a.out-i386-linux -e _start -o " + stem + ".out " +
                     stem + ".o 2>" + stem + ".err"));
    EXPECT_NE(error_text(stem + ".err").find(c.message), std::string::npos)
        << error_text(stem + ".err");
    struct stat st;
    EXPECT_NE(stat(path(stem + ".out").c_str(), &st), 0);
  }
}

// The symbol addresses of a linked file by name.
std::map<std::string, uint64_t> addresses(const std::string &name) {
  std::map<std::string, uint64_t> m;
  auto obj = kel_test::open_object(path(name));
  if (obj == nullptr) return m;
  for (kel_symbol *s : symbols_of(obj.get()))
    if (s != nullptr) m[s->name] = s->value + s->section->vma;
  return m;
}

// The ".linux-dynamic" table: the jump fixup of an absolute "__PLT_"
// symbol, the data fixup of a "__GOT_" one, a builtin fixup from an
// absolute redefinition, and the address of "__BUILTIN_FIXUPS__" at the
// end; the stub symbols stay out of the symbol table.
TEST(AoutLinuxDynamic, FixupTable) {
  ASSERT_TRUE(write_object("dyn-a.o", object(16, 0, 4,
                                             {{"__SHARABLE_CONFLICTS__", AOUT_N_SETD | EXT, 16},
                                              {"printf", AOUT_N_TEXT | EXT, 0},
                                              {"__PLT_printf", AOUT_N_ABS | EXT, 0x1000},
                                              {"errno", AOUT_N_BSS | EXT, 16},
                                              {"__GOT_errno", AOUT_N_ABS | EXT, 0x2000},
                                              {"foo", AOUT_N_TEXT | EXT, 8},
                                              {"_start", AOUT_N_TEXT | EXT, 0}})));
  ASSERT_TRUE(write_object("dyn-b.o", object(8, 0, 0,
                                             {{"foo", AOUT_N_ABS | EXT, 0x3000},
                                              {"__BUILTIN_FIXUPS__", AOUT_N_TEXT | EXT, 4}})));
  ASSERT_TRUE(run(kel_link + " --oformat a.out-i386-linux -e _start -o dyn.out dyn-a.o dyn-b.o"));
  const bytes b = read_file("dyn.out");
  ASSERT_GE(b.size(), 32u);
  const uint32_t a_text = b[4] | (b[5] << 8) | (b[6] << 16);
  ASSERT_GE(b.size(), a_text + 40u);
  auto word = [&](size_t i) {
    const size_t at = a_text + 4 * i;
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
  };
  auto addr = addresses("dyn.out");
  ASSERT_TRUE(addr.count("printf") && addr.count("errno") && addr.count("foo") &&
              addr.count("__BUILTIN_FIXUPS__"));
  EXPECT_EQ(addr.count("__PLT_printf"), 0u);
  EXPECT_EQ(addr.count("__GOT_errno"), 0u);
  EXPECT_EQ(word(0), 4u);
  const std::set<std::pair<uint32_t, uint32_t>> ordinary = {{word(1), word(2)}, {word(3), word(4)}};
  const std::set<std::pair<uint32_t, uint32_t>> expected = {
      {static_cast<uint32_t>(addr["printf"] - 0x1005), 0x1001},
      {static_cast<uint32_t>(addr["errno"]), 0x2000}};
  EXPECT_EQ(ordinary, expected);
  EXPECT_EQ(word(5), 0u);
  EXPECT_EQ(word(6), 0u);
  EXPECT_EQ(word(7), addr["foo"]);
  EXPECT_EQ(word(8), 0x3000u);
  EXPECT_EQ(word(9), addr["__BUILTIN_FIXUPS__"]);
}

// A fixup whose symbol ends up undefined: both messages, and a (0, 0)
// pair in its place.
TEST(AoutLinuxDynamic, UndefinedFixupSymbol) {
  ASSERT_TRUE(write_object("undef-dyn.o", object(8, 0, 0,
                                                 {{"__SHARABLE_CONFLICTS__", AOUT_N_SETD | EXT, 8},
                                                  {"__PLT_bar", AOUT_N_ABS | EXT, 0x1000},
                                                  {"bar", AOUT_N_INDR | EXT, 0},
                                                  {"baz", AOUT_N_UNDF | EXT, 0},
                                                  {"_start", AOUT_N_TEXT | EXT, 0}})));
  ASSERT_TRUE(run(kel_link + " --oformat a.out-i386-linux -e _start -o undef-dyn.out undef-dyn.o "
                             "2>undef-dyn.err"));
  const std::string err = error_text("undef-dyn.err");
  EXPECT_NE(err.find("Symbol baz not defined for fixups"), std::string::npos) << err;
  EXPECT_NE(err.find("Warning: fixup count mismatch"), std::string::npos) << err;
  const bytes b = read_file("undef-dyn.out");
  ASSERT_GE(b.size(), 32u);
  const uint32_t a_text = b[4] | (b[5] << 8) | (b[6] << 16);
  ASSERT_GE(b.size(), a_text + 16u);
  EXPECT_EQ(bytes(b.begin() + a_text, b.begin() + a_text + 16),
            (bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// The sizing outside the Linux a.out target, and the finish of a table
// that was never sized.
TEST(AoutLinuxDynamic, SizingAndFinishByApi) {
  kel *elf = kel_openw(path("elf.out").c_str(), "elf32-i386");
  ASSERT_NE(elf, nullptr);
  kel_link_info info{};
  EXPECT_TRUE(kel_i386linux_size_dynamic_sections(elf, &info));
  kel_close_all_done(elf);

  ASSERT_TRUE(write_object("unsized.o", object(8, 0, 0,
                                               {{"__SHARABLE_CONFLICTS__", AOUT_N_SETD | EXT, 8},
                                                {"_start", AOUT_N_TEXT | EXT, 0}})));
  api_link link;
  ASSERT_TRUE(link.add("unsized.o"));
  const auto *be = static_cast<const aout_backend_data *>(i386_aout_linux_vec.backend_data);
  kel_set_error(kel_error_none);
  EXPECT_FALSE(be->finish_dynamic_link(link.out, &link.info));
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  // Sized: eight bytes for no fixups.
  EXPECT_TRUE(kel_i386linux_size_dynamic_sections(link.out, &link.info));
  kel_section *s = kel_get_section_by_name(link.inputs.back().get(), ".linux-dynamic");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->size, 8u);
  EXPECT_EQ(s->flags, 0x4103u);
}

}  // namespace
