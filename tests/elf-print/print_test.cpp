// Printing the private data of ELF objects: program headers, dynamic
// entries and version records of executables and shared objects built by
// the llvm toolchain, checked against llvm-objdump -p and llvm-readelf
// -l/-d/-V; hand-patched program headers, dynamic sections and version
// tables.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "elf/elf-vector.h"
#include "kel.h"
#include "kel/elf-backend.h"
#include "tests/common/fixture-dir.h"
#include "tests/common/object.h"
#include "tests/common/param-name.h"
#include "tests/common/readelf-versions.h"

namespace {

// ---- Running tools and making fixtures ----

using kel_test::build;
using kel_test::lines;
using kel_test::run;
using kel_test::words;
using kel_test::write_file;

constexpr const char *library_source =
    "int foo(void) { return 1; }\n"
    "int bar(void) { return 2; }\n"
    "int baz(void) { return 3; }\n";
// Each function gets a node of its own and each later node inherits the one before, so V2 and V3
// have a parent to print. With the base definition the linker adds, a library built from this
// script has four definitions, the count AgreesWithReadelf expects.
constexpr const char *version_script =
    "V1 { global: foo; local: *; };\n"
    "V2 { global: bar; } V1;\n"
    "V3 { global: baz; } V2;\n";

// The fixtures, built once per test program.
struct fixtures {
  // Paths of the built files. A path is empty when its build failed, so every test checks the one
  // it uses before opening it.
  std::string pie, shared, shared32;
};

// The static is filled on the first call, so the tools run once however many tests ask. Tests that
// damage a file work on an in-memory copy and save it under another name; writing to these paths
// would spoil the fixtures for the tests that follow.
const fixtures &fx() {
  static const fixtures f = [] {
    fixtures r;
    write_file("main.c",
               "#include <stdio.h>\n"
               "int main(int c, char **v) { printf(\"%d\\n\", c); return 0; }\n");
    write_file("lib.c", library_source);
    write_file("lib.map", version_script);
    r.pie = build("pie", "clang -fPIE -pie -fuse-ld=lld -o pie main.c");
    r.shared = build("libv.so",
                     "clang -fPIC -shared -fuse-ld=lld -Wl,--version-script=lib.map "
                     "-Wl,-soname,libv.so.1 -o libv.so lib.c");
    // With -nostdlib the library depends on no other, so it has no version references. That is why
    // AgreesWithReadelf does not require any for shared32.
    r.shared32 = build("libv32.so",
                       "clang --target=i386-linux-gnu -fPIC -shared -nostdlib "
                       "-fuse-ld=lld -Wl,--version-script=lib.map "
                       "-Wl,-soname,libv32.so.1 -o libv32.so lib.c");
    return r;
  }();
  return f;
}

// ---- Text helpers ----

// Each non-empty line with its blanks collapsed.
std::vector<std::string> normalised(const std::string &text) {
  std::vector<std::string> out;
  for (const std::string &line : lines(text)) {
    // Splitting into words also drops leading blanks and tabs. Code that needs the indentation or
    // the empty lines, such as our_versions, has to take the raw text instead.
    std::vector<std::string> w = words(line);
    if (w.empty()) continue;
    std::string joined;
    for (const std::string &x : w) joined += (joined.empty() ? "" : " ") + x;
    out.push_back(joined);
  }
  return out;
}

// ---- Opening and printing ----

using object_ptr = kel_test::object_ptr;

using kel_test::open_object;

struct printed {
  bool ok = false;
  std::string text;
};

// Calls the target's print hook on a memory stream and keeps whatever was written even when the
// hook returns false, since the malformed-file tests check how far the printing got. If the stream
// can't be opened the result is a failure with empty text.
printed print_private(kel *obj) {
  printed r;
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  if (f == nullptr) return r;
  r.ok = obj->target->print_private_kel_data(obj, f);
  // The buffer pointer and the size are only settled once the stream is flushed or closed, so the
  // close must come before the copy. The buffer then belongs to the caller and is freed after it.
  std::fclose(f);
  r.text.assign(buf, size);
  std::free(buf);
  return r;
}

printed print_file(const std::string &path) {
  object_ptr handle = open_object(path);
  // An ASSERT needs a function returning void, so the failure is recorded here and a default
  // result returned; its ok is false, which stops the callers that assert on it.
  EXPECT_NE(handle, nullptr) << path;
  if (handle == nullptr) return {};
  return print_private(handle.get());
}

// llvm-objdump -p without its file line.
std::vector<std::string> objdump_private(const std::string &path) {
  std::vector<std::string> out;
  for (const std::string &l : normalised(run("llvm-objdump -p '" + path + "'")))
    if (l.find("file format") == std::string::npos) out.push_back(l);
  return out;
}

// Takes digits with or without a 0x prefix and stops at the first character that is not a hex
// digit; text without digits gives 0.
uint64_t hex(const std::string &text) {
  return std::strtoull(text.c_str(), nullptr, 16);
}

// ---- The section between HEADING and the next heading ----

std::vector<std::string> part(const std::vector<std::string> &text,
                              const std::string &heading) {
  // Headings are compared as whole lines, so the text must be normalised first. A heading that
  // does not occur gives an empty result, which callers have to rule out before they compare two
  // lists.
  std::vector<std::string> out;
  bool in = false;
  for (const std::string &l : text) {
    if (l == heading) {
      in = true;
      continue;
    }
    if (in && (l == "Program Header:" || l == "Dynamic Section:" ||
               l == "Version definitions:" || l == "Version References:"))
      break;
    if (in) out.push_back(l);
  }
  return out;
}

// ---- Whole output against llvm-objdump ----

class printing : public ::testing::TestWithParam<const char *> {};

// The parameters are short names rather than paths, so the fixtures are built when a test runs and
// not while the suites are being registered. A name that is neither "pie" nor "shared" selects the
// 32-bit library.
std::string fixture_path(const std::string &which) {
  if (which == "pie") return fx().pie;
  if (which == "shared") return fx().shared;
  return fx().shared32;
}

TEST_P(printing, AgreesWithObjdump) {
  const std::string path = fixture_path(GetParam());
  ASSERT_FALSE(path.empty()) << "fixture not built";
  const printed p = print_file(path);
  ASSERT_TRUE(p.ok);
  const std::vector<std::string> ours = normalised(p.text);
  std::vector<std::string> theirs = objdump_private(path);
  ASSERT_FALSE(theirs.empty());
  // The one layout difference: a segment alignment of 0 (the stack
  // segment's) is printed as 2**0, not 2**64.
  for (std::string &l : theirs)
    if (const size_t at = l.find(" align 2**64"); at != std::string::npos)
      l.replace(at, 12, " align 2**0");
  // Each heading is preceded by an empty line, as the conventional layout
  // has it.
  EXPECT_EQ(p.text.rfind("\nProgram Header:\n", 0), 0u);
  // The empty lines are checked on the raw text because the comparison below works on normalised
  // lines, from which they are gone.
  EXPECT_NE(p.text.find("\n\nDynamic Section:\n"), std::string::npos);
  EXPECT_EQ(ours, theirs);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, printing,
                         ::testing::Values("pie", "shared", "shared32"), kel_test::param_name{});

// ---- Field by field against llvm-readelf ----

struct segment {
  std::string type;
  uint64_t offset, vaddr, paddr, filesz, memsz;
  // Both readers store the exponent, so an alignment of 0x1000 is held as 12.
  uint64_t align;  // as a power of two
  std::string flags;
  bool operator==(const segment &) const = default;
};

std::ostream &operator<<(std::ostream &o, const segment &s) {
  return o << s.type << " " << std::hex << s.offset << " " << s.vaddr << " "
           << s.paddr << " " << s.filesz << " " << s.memsz << " " << s.align
           << " " << s.flags;
}

// A segment takes two lines: nine words for the type, offset, addresses and alignment, then six
// for the sizes and flags. Extra flag bits add a seventh word to the second line, so a segment
// with them is reported as a failure here. Reading stops at the first pair that does not fit, as
// the pairing can't be relied on after it.
std::vector<segment> our_segments(const std::vector<std::string> &text) {
  std::vector<segment> out;
  const std::vector<std::string> body = part(text, "Program Header:");
  for (size_t i = 0; i + 1 < body.size(); i += 2) {
    const std::vector<std::string> a = words(body[i]), b = words(body[i + 1]);
    if (a.size() != 9 || b.size() != 6) {
      ADD_FAILURE() << body[i] << " / " << body[i + 1];
      break;
    }
    segment s;
    s.type = a[0];
    s.offset = hex(a[2]);
    s.vaddr = hex(a[4]);
    s.paddr = hex(a[6]);
    // Skips the three characters "2**", so "2**12" gives 12.
    s.align = std::stoul(a[8].substr(3));  // "2**N"
    s.filesz = hex(b[1]);
    s.memsz = hex(b[3]);
    s.flags = b[5];
    out.push_back(s);
  }
  return out;
}

std::vector<segment> readelf_segments(const std::string &path) {
  // Segment types that the two tools spell differently, mapped to the printer's spelling; types
  // not listed are compared as they stand.
  static const std::map<std::string, std::string> names = {
      {"GNU_RELRO", "RELRO"}, {"GNU_EH_FRAME", "EH_FRAME"}, {"GNU_STACK", "STACK"}};
  std::vector<segment> out;
  bool in = false;
  for (const std::string &line : lines(run("llvm-readelf -l -W '" + path + "'"))) {
    std::vector<std::string> w = words(line);
    if (!w.empty() && w[0] == "Type") { in = true; continue; }
    if (!in) continue;
    // The table ends at an empty line or at the section-to-segment mapping that follows it.
    if (w.empty() || w[0] == "Section") break;
    // The interpreter's path is shown in brackets on a line of its own below the INTERP row, and
    // is not a segment.
    if (w[0][0] == '[') continue;
    // Type Offset VirtAddr PhysAddr FileSiz MemSiz Flg... Align
    segment s;
    s.type = names.count(w[0]) != 0 ? names.at(w[0]) : w[0];
    s.offset = hex(w[1]);
    s.vaddr = hex(w[2]);
    s.paddr = hex(w[3]);
    s.filesz = hex(w[4]);
    s.memsz = hex(w[5]);
    // The alignment is printed as the smallest power of two not below it.
    s.align = kel_log2(hex(w.back()));
    std::string flg;
    // The flag letters may be separated by blanks, so every word between the sizes and the final
    // alignment belongs to them. A row ending in "R E 0x1000" gives "RE" here, which becomes
    // "r-x".
    for (size_t i = 6; i + 1 < w.size(); ++i) flg += w[i];
    s.flags = std::string() + (flg.find('R') != std::string::npos ? 'r' : '-') +
              (flg.find('W') != std::string::npos ? 'w' : '-') +
              (flg.find('E') != std::string::npos ? 'x' : '-');
    out.push_back(s);
  }
  return out;
}

struct dynamic_entry {
  std::string name;
  std::string value;  // a string, or the value in hex without leading zeros
  bool operator==(const dynamic_entry &) const = default;
};

// Gives values from both tools one spelling, whatever their padding or base: 0x0000000000001000
// becomes "1000", and a decimal 24 becomes "18".
std::string hex_text(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::vector<dynamic_entry> our_dynamic(const std::vector<std::string> &text) {
  std::vector<dynamic_entry> out;
  for (const std::string &l : part(text, "Dynamic Section:")) {
    std::vector<std::string> w = words(l);
    if (w.size() != 2) {
      ADD_FAILURE() << l;
      continue;
    }
    // The 0x prefix is what tells a number from a string such as a library name, which is kept
    // unchanged.
    const bool number = w[1].rfind("0x", 0) == 0;
    out.push_back({w[0], number ? hex_text(hex(w[1])) : w[1]});
  }
  return out;
}

// llvm-readelf -d: the tag name and, where it prints one, the value.
// Values it prints symbolically (PLTREL, FLAGS_1) are left empty on both
// sides.
std::vector<dynamic_entry> readelf_dynamic(const std::string &path) {
  std::vector<dynamic_entry> out;
  for (const std::string &line : lines(run("llvm-readelf -d -W '" + path + "'"))) {
    const size_t open = line.find(" ("), close = line.find(')');
    // Entry rows start with two blanks and the tag in hex, followed by the tag's name in
    // parentheses. This leaves out the title and the column headings.
    if (line.rfind("  0x", 0) != 0 || open == std::string::npos ||
        close == std::string::npos)
      continue;
    dynamic_entry d;
    d.name = line.substr(open + 2, close - open - 2);
    // The printer stops at the terminator without printing it, so it must not enter the list, or
    // the two sizes would differ.
    if (d.name == "NULL") break;
    const std::vector<std::string> w = words(line.substr(close + 1));
    // A string is shown in brackets after some descriptive words, as in "Shared library:
    // [libc.so.6]". This is tried first because the words outside the brackets are not part of the
    // value.
    const size_t lb = line.find('['), rb = line.rfind(']');
    if (lb != std::string::npos && rb != std::string::npos && rb > lb) {
      d.value = line.substr(lb + 1, rb - lb - 1);
    } else if (!w.empty() && w[0].rfind("0x", 0) == 0) {
      d.value = hex_text(hex(w[0]));
    } else if (w.size() == 2 && w[1] == "(bytes)") {
      // Sizes are given in decimal with a unit, and counts in the next branch as bare decimals;
      // both are turned into hex to match the printer's output.
      d.value = hex_text(std::stoull(w[0]));
    } else if (w.size() == 1 && w[0].find_first_not_of("0123456789") ==
                                    std::string::npos) {
      d.value = hex_text(std::stoull(w[0]));
    }
    out.push_back(d);
  }
  return out;
}

// One version definition, with its own name apart from those of its parents. The hash is printed
// but not kept, so comparing definitions does not check it.
struct definition {
  unsigned index = 0, flags = 0;
  std::string name;
  std::vector<std::string> parents;
  bool operator==(const definition &) const = default;
};

struct need_aux {
  std::string name;
  unsigned other = 0, flags = 0;
  bool operator==(const need_aux &) const = default;
};

struct need {
  std::string file;
  std::vector<need_aux> aux;
  bool operator==(const need &) const = default;
};

std::ostream &operator<<(std::ostream &o, const definition &d) {
  o << d.index << " " << d.flags << " " << d.name;
  for (const std::string &p : d.parents) o << " <" << p << ">";
  return o;
}
std::ostream &operator<<(std::ostream &o, const need &n) {
  o << n.file << ":";
  for (const need_aux &a : n.aux) o << " " << a.name << "/" << a.other << "/" << a.flags;
  return o;
}

// Walks the raw output, remembering which version part it is in, and appends to the two lists. It
// returns void so that it can use ASSERT; a failed one leaves only this function, and the caller
// carries on with the records gathered so far.
void our_versions(const std::string &raw, std::vector<definition> *defs,
                  std::vector<need> *needs) {
  // Parents follow their definition on a line that starts with a tab.
  const std::vector<std::string> all = lines(raw);
  enum { none, in_defs, in_needs } where = none;
  for (const std::string &l : all) {
    if (l == "Version definitions:") { where = in_defs; continue; }
    if (l == "Version References:") { where = in_needs; continue; }
    if (l.empty()) continue;
    // The "required from" lines end in a colon too, but they are indented, so the check for a
    // leading blank keeps them from ending the part.
    if (l.back() == ':' && l[0] != ' ') {  // another heading
      where = none;
      continue;
    }
    const std::vector<std::string> w = words(l);
    if (where == in_defs) {
      // The tab has to be tested on the line itself, as the split words no longer show it.
      if (l[0] == '\t') {
        if (!defs->empty()) defs->back().parents = w;
        continue;
      }
      // The words are index, flags, hash and name, as in "2 0x02 0x00000592 V2". The index is
      // decimal and the flags are hex.
      ASSERT_EQ(w.size(), 4u) << l;
      defs->push_back({static_cast<unsigned>(std::stoul(w[0])),
                       static_cast<unsigned>(hex(w[1])), w[3], {}});
    } else if (where == in_needs) {
      if (l.rfind("  required from ", 0) == 0) {
        need n;
        // The prefix is 16 characters long and the closing colon is one more. For "  required from
        // libc.so.6:", 26 characters, this takes 26 - 17 = 9 of them from position 16:
        // "libc.so.6".
        n.file = l.substr(16, l.size() - 17);
        needs->push_back(n);
      } else if (!needs->empty()) {
        ASSERT_EQ(w.size(), 4u) << l;
        needs->back().aux.push_back(
            {w[3], static_cast<unsigned>(std::stoul(w[2])),
             static_cast<unsigned>(hex(w[1]))});
      }
    }
  }
}

// llvm-readelf's records in the form of this test's.
void readelf_versions(const std::string &path, std::vector<definition> *defs,
                      std::vector<need> *needs) {
  std::vector<kel_test::readelf_definition> d;
  std::vector<kel_test::readelf_need> n;
  kel_test::readelf_versions(path, &d, &n);
  for (const auto &x : d) defs->push_back({x.index, x.flags, x.name, x.parents});
  for (const auto &x : n) {
    needs->push_back({x.file, {}});
    for (const auto &y : x.aux) needs->back().aux.push_back({y.name, y.other, y.flags});
  }
}

TEST_P(printing, AgreesWithReadelf) {
  const std::string path = fixture_path(GetParam());
  ASSERT_FALSE(path.empty()) << "fixture not built";
  const printed p = print_file(path);
  ASSERT_TRUE(p.ok);
  const std::vector<std::string> text = normalised(p.text);

  const std::vector<segment> segs = our_segments(text);
  // Two empty lists would compare equal, so the printer must have given at least one segment.
  EXPECT_FALSE(segs.empty());
  EXPECT_EQ(segs, readelf_segments(path));

  std::vector<dynamic_entry> dyn = our_dynamic(text);
  std::vector<dynamic_entry> ref = readelf_dynamic(path);
  // This has to be fatal, since the loop below indexes both lists with one counter.
  ASSERT_EQ(dyn.size(), ref.size());
  for (size_t i = 0; i < dyn.size(); ++i) {
    EXPECT_EQ(dyn[i].name, ref[i].name) << i;
    if (!ref[i].value.empty()) EXPECT_EQ(dyn[i].value, ref[i].value) << dyn[i].name;
  }

  std::vector<definition> defs, rdefs;
  std::vector<need> needs, rneeds;
  // This takes the raw text, since the parents' leading tab is lost in the normalised lines.
  our_versions(p.text, &defs, &needs);
  readelf_versions(path, &rdefs, &rneeds);
  EXPECT_EQ(defs, rdefs);
  EXPECT_EQ(needs, rneeds);
  if (std::string(GetParam()) != "pie") EXPECT_EQ(defs.size(), 4u);
  if (std::string(GetParam()) != "shared32") EXPECT_FALSE(needs.empty());
}

// ---- Parent versions ----

// A definition with parents: the names after the first auxiliary record
// follow on one tab-led line, each with a blank after it.
TEST(PrintVersions, DefinitionParents) {
  // The first of a record's Names is the version itself and the others are its parents, so the
  // second record is V2 with parents V1 and V0. The hashes are given outright, so the expected
  // lines can spell them out.
  const std::string yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_DYN
  Machine: EM_X86_64
Sections:
  - Name: .gnu.version_d
    Type: SHT_GNU_verdef
    Flags: [ SHF_ALLOC ]
    Link: .dynstr
    AddressAlign: 4
    Entries:
      - Flags: 1
        VersionNdx: 1
        Hash: 0x1234
        Names: [ libx.so ]
      - Flags: 2
        VersionNdx: 2
        Hash: 0x0592
        Names: [ V2, V1, V0 ]
DynamicSymbols:
  - Name: foo
    Binding: STB_GLOBAL
)";
  write_file("parents.yaml", yaml);
  const std::string path = build("parents.so", "yaml2obj parents.yaml -o parents.so");
  ASSERT_FALSE(path.empty());
  const printed p = print_file(path);
  ASSERT_TRUE(p.ok);
  EXPECT_NE(p.text.find("\nVersion definitions:\n"
                        "1 0x01 0x00001234 libx.so\n"
                        "2 0x02 0x00000592 V2\n"
                        "\tV1 V0 \n"),
            std::string::npos)
      << p.text;
  std::vector<definition> defs, rdefs;
  std::vector<need> needs, rneeds;
  our_versions(p.text, &defs, &needs);
  readelf_versions(path, &rdefs, &rneeds);
  EXPECT_EQ(defs, rdefs);
}

// ---- Hand-patched files ----

// A little-endian ELF64 file image with its section and program headers.
struct image {
  std::string bytes;

  static image load(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::string(std::istreambuf_iterator<char>(in), {})};
  }
  // Assembles SIZE bytes, lowest first: the bytes 34 12 give 0x1234. Access goes through at(), so
  // an offset outside the file throws instead of reading stray memory; put does the same when
  // writing.
  uint64_t get(uint64_t off, unsigned size) const {
    uint64_t v = 0;
    for (unsigned i = 0; i < size; ++i)
      v |= uint64_t{static_cast<uint8_t>(bytes.at(off + i))} << (8 * i);
    return v;
  }
  void put(uint64_t off, unsigned size, uint64_t v) {
    for (unsigned i = 0; i < size; ++i)
      bytes.at(off + i) = static_cast<char>((v >> (8 * i)) & 0xff);
  }
  uint64_t phdr(unsigned i) const { return get(0x20, 8) + i * get(0x36, 2); }
  // The offset of the section header named NAME.
  uint64_t shdr(const std::string &name) const {
    const uint64_t shoff = get(0x28, 8), entsize = get(0x3a, 2);
    const uint64_t count = get(0x3c, 2), strndx = get(0x3e, 2);
    // The section name table is itself a section; its file offset is read from its own header, and
    // each header's first word is an offset into it.
    const uint64_t names = get(shoff + strndx * entsize + 0x18, 8);
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t h = shoff + i * entsize;
      if (std::strcmp(bytes.c_str() + names + get(h, 4), name.c_str()) == 0)
        return h;
    }
    // The failure marks the test as failed, but the caller still receives 0 and goes on.
    ADD_FAILURE() << "no section " << name;
    return 0;
  }
  uint64_t section_offset(const std::string &name) const {
    return get(shdr(name) + 0x18, 8);
  }
  // The file offset of the first dynamic entry with TAG.
  uint64_t dynamic_entry(uint64_t tag) const {
    const uint64_t off = section_offset(".dynamic");
    // Entries are 16 bytes, the tag and then the value. The wanted tag is compared before the
    // terminator is, so the search ends at the first match or at the first null tag.
    for (uint64_t e = off;; e += 16) {
      if (get(e, 8) == tag) return e;
      if (get(e, 8) == 0) break;
    }
    ADD_FAILURE() << "no dynamic tag " << tag;
    return 0;
  }
  std::string save(const std::string &name) const { return write_file(name, bytes); }
};

TEST(PrintProgramHeaders, UnknownTypeAndExtraFlags) {
  ASSERT_FALSE(fx().pie.empty());
  image im = image::load(fx().pie);
  im.put(im.phdr(0), 4, 0x12345678);                      // p_type
  im.put(im.phdr(1) + 4, 4, PF_R | PF_X | 0x10000000u);   // p_flags
  im.put(im.phdr(2) + 4, 4, PF_R | PF_W | PF_X);
  im.put(im.phdr(3), 4, 0x6474e553);                      // a type without a name
  const printed p = print_file(im.save("phdr.pie"));
  ASSERT_TRUE(p.ok);
  const std::vector<std::string> l = lines(p.text);
  ASSERT_GE(l.size(), 10u);
  EXPECT_EQ(l[2].substr(0, 24), "0x12345678 off    0x0000");
  EXPECT_EQ(l[4].substr(0, 18), "  INTERP off    0x");
  // Bits other than read, write and execute are printed in hex after the three letters.
  EXPECT_EQ(l[5].substr(l[5].find("flags")), "flags r-x 10000000");
  EXPECT_EQ(l[7].substr(l[7].find("flags")), "flags rwx");
  EXPECT_EQ(l[8].substr(0, 14), "0x6474e553 off");
}

// Each patch leaves a file whose printing must stop cleanly: false for the
// faults the printer finds itself, with what came before still printed.
struct dynamic_patch {
  const char *name;
  void (*patch)(image &);
  bool ok;
  const char *must_contain;
  const char *must_not_contain;
};

// Each row damages a fresh copy of the PIE. In a section header, 0x18 is the file offset, 0x20 the
// size and 0x2c the info word. A size of 8 is half an entry, so not even one can be read. The two
// strings mark where printing must stop: with a bad NEEDED string the tag is already out, while
// the RELA entry after it must not appear.
const dynamic_patch dynamic_patches[] = {
    {"short_section",
     [](image &im) { im.put(im.shdr(".dynamic") + 0x20, 8, 8); },
     false, "Program Header:", "NEEDED"},
    {"first_entry_null",
     [](image &im) { im.put(im.section_offset(".dynamic"), 8, 0); },
     true, "\nDynamic Section:\n\nVersion References:\n", "NEEDED"},
    {"bad_needed_string",
     [](image &im) { im.put(im.dynamic_entry(DT_NEEDED) + 8, 8, 0xfffffff); },
     false, "Dynamic Section:\n  NEEDED               ", "RELA "},
    {"contents_past_end",
     [](image &im) { im.put(im.shdr(".dynamic") + 0x18, 8, 0x7fffff00); },
     false, "Dynamic Section:", "NEEDED"},
    {"huge_size",
     [](image &im) { im.put(im.shdr(".dynamic") + 0x20, 8, ~uint64_t{0} / 2); },
     false, "Dynamic Section:", "NEEDED"},
    {"unknown_tags",
     [](image &im) {
       // Tag 31 has no name, so it must be printed as 0x1f, with the value the DEBUG entry had,
       // and the name DEBUG must be gone.
       im.put(im.dynamic_entry(DT_DEBUG), 8, 31);
       im.put(im.dynamic_entry(DT_FLAGS_1), 8, 0x6ffffef6);
     },
     true, "  0x1f                 0x0000000000000000\n", "DEBUG"},
    {"no_terminator",
     [](image &im) {
       // Every entry, the DT_NULL ones included, becomes DT_DEBUG.
       const uint64_t off = im.section_offset(".dynamic");
       // The size comes from the section header because no null tag will be left to stop at; the
       // printer has to stop at the end of the section in the same way.
       const uint64_t size = im.get(im.shdr(".dynamic") + 0x20, 8);
       for (uint64_t e = off; e < off + size; e += 16) im.put(e, 8, DT_DEBUG);
     },
     true, "DEBUG", "NEEDED"},
    {"dynamic_nobits",
     [](image &im) { im.put(im.shdr(".dynamic") + 4, 4, SHT_NOBITS); },
     true, "Dynamic Section:", "NEEDED"},
    {"needs_chain_past_end",
     [](image &im) {
       // The count is raised to two and the first record's link is sent far beyond the small
       // section. The first record is still intact, yet nothing of it may be printed, so the whole
       // chain has to be read before any output.
       const uint64_t h = im.shdr(".gnu.version_r");
       im.put(h + 0x2c, 4, 2);  // sh_info
       im.put(im.get(h + 0x18, 8) + 12, 4, 0x1000);  // vn_next
     },
     false, "Dynamic Section:\n  NEEDED", "required from"},
    {"needs_aux_past_end",
     [](image &im) {
       im.put(im.section_offset(".gnu.version_r") + 8, 4, 0x7ffffff0);  // vn_aux
     },
     false, "VERNEEDNUM", "required from"},
    {"needs_count_zero",
     [](image &im) { im.put(im.shdr(".gnu.version_r") + 0x2c, 4, 0); },
     false, "VERNEEDNUM", "Version References"},
};

class malformed_dynamic : public ::testing::TestWithParam<dynamic_patch> {};

TEST_P(malformed_dynamic, StopsCleanly) {
  const dynamic_patch &c = GetParam();
  ASSERT_FALSE(fx().pie.empty());
  image im = image::load(fx().pie);
  c.patch(im);
  const printed p = print_file(im.save(std::string(c.name) + ".pie"));
  // Not fatal, so that a wrong result still shows whether the text stopped in the right place.
  EXPECT_EQ(p.ok, c.ok) << p.text;
  EXPECT_NE(p.text.find(c.must_contain), std::string::npos) << p.text;
  EXPECT_EQ(p.text.find(c.must_not_contain), std::string::npos) << p.text;
}

INSTANTIATE_TEST_SUITE_P(Patches, malformed_dynamic,
                         ::testing::ValuesIn(dynamic_patches),
                         [](const auto &info) { return std::string(info.param.name); });

// Broken definition tables of the shared object.
struct verdef_patch {
  const char *name;
  // 20 is the size of a definition record, so it lies just past the fields and marks the case that
  // patches the first auxiliary record instead; the test finds that one through the record's own
  // link.
  uint64_t field;  // offset in the second definition record
  unsigned size;
  uint64_t value;
};

const verdef_patch verdef_patches[] = {
    {"index_zero", 4, 2, 0},
    {"index_hidden_zero", 4, 2, 0x8000},
    {"next_past_end", 16, 4, 0x7ffffff0},
    {"aux_past_end", 12, 4, 0x7ffffff0},
    {"name_past_strings", 20, 4, 0x7ffffff0},  // the first auxiliary vda_name
};

class malformed_verdef : public ::testing::TestWithParam<verdef_patch> {};

TEST_P(malformed_verdef, StopsCleanly) {
  const verdef_patch &c = GetParam();
  ASSERT_FALSE(fx().shared.empty());
  image im = image::load(fx().shared);
  const uint64_t first = im.section_offset(".gnu.version_d");
  // Each record holds the distance to the next one, so the second is found from the first. It is
  // the definition of V1, after the base.
  const uint64_t second = first + im.get(first + 16, 4);
  uint64_t at = second + c.field;
  if (c.field == 20) at = second + im.get(second + 12, 4);  // vda_name
  im.put(at, c.size, c.value);
  const printed p = print_file(im.save(std::string(c.name) + ".so"));
  EXPECT_FALSE(p.ok) << p.text;
  EXPECT_NE(p.text.find("VERDEFNUM"), std::string::npos);
  // The base definition before the damaged record is intact, but the heading must still be
  // missing: a broken table prints no definitions at all, while the dynamic entries before it
  // remain.
  EXPECT_EQ(p.text.find("Version definitions:"), std::string::npos) << p.text;
}

INSTANTIATE_TEST_SUITE_P(Patches, malformed_verdef,
                         ::testing::ValuesIn(verdef_patches),
                         [](const auto &info) { return std::string(info.param.name); });

// A definition chain that ends before the count the header gives is
// accepted; only the records read are printed.
TEST(PrintVersions, ChainEndingEarly) {
  ASSERT_FALSE(fx().shared.empty());
  image im = image::load(fx().shared);
  const uint64_t first = im.section_offset(".gnu.version_d");
  const uint64_t second = first + im.get(first + 16, 4);
  // A zero link ends the chain. The section header still announces four definitions, but only the
  // base and V1 can be reached.
  im.put(second + 16, 4, 0);  // vd_next of V1
  const printed p = print_file(im.save("short-chain.so"));
  ASSERT_TRUE(p.ok) << p.text;
  EXPECT_NE(p.text.find("\nVersion definitions:\n1 0x01 "), std::string::npos);
  // V1 has no parents, so the empty line before the next heading follows it directly.
  EXPECT_NE(p.text.find(" V1\n\nVersion References:\n"), std::string::npos) << p.text;
  EXPECT_EQ(p.text.find(" V2\n"), std::string::npos);
}

// Printing twice gives the same text, and so does printing after the
// dynamic symbols (which read the version records themselves) were read.
TEST(PrintVersions, Repeatable) {
  ASSERT_FALSE(fx().shared.empty());
  object_ptr handle = open_object(fx().shared);
  ASSERT_NE(handle, nullptr);
  const printed a = print_private(handle.get());
  const printed b = print_private(handle.get());
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_EQ(a.text, b.text);

  // A second handle is needed because the first has already been printed, and here the symbols
  // must be read before any printing.
  object_ptr other = open_object(fx().shared);
  ASSERT_NE(other, nullptr);
  kel *obj = other.get();
  const long bytes = obj->target->get_dynamic_symtab_upper_bound(obj);
  ASSERT_GT(bytes, 0);
  // The bound is in bytes, so it is divided by the pointer size; the extra slot keeps the array
  // from being too short.
  std::vector<kel_symbol *> syms(static_cast<size_t>(bytes) / sizeof(kel_symbol *) + 1);
  ASSERT_GT(obj->target->canonicalize_dynamic_symtab(obj, syms.data()), 0);
  const printed c = print_private(obj);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(a.text, c.text);
}

// A relocatable object has neither program headers nor a dynamic section:
// nothing is printed.
TEST(PrintPrivate, RelocatableObjectPrintsNothing) {
  write_file("plain.c", "int x = 1;\n");
  const std::string path = build("plain.o", "clang -c -o plain.o plain.c");
  ASSERT_FALSE(path.empty());
  const printed p = print_file(path);
  // Having nothing to print counts as success, not as a failure.
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.text, "");
}

}  // namespace
