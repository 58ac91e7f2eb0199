// Architecture records: scanning names, lookups by number, compatibility,
// printable names and the fills (checked against the disassembler).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

// Checks the architecture records from four directions: by scanned name, by architecture and
// machine number, through objects that hold a record, and by the padding bytes their fill
// functions produce. This table gives the printable names in the order the chain must list them,
// and it also drives the field checks, where each name has to scan back to its own record. The
// fill tests compare bytes with known patterns and also pass them through llvm-mc, which must be
// on the path. Lists and fill buffers belong to the caller and are released with free.
const char *const all_names[] = {
    "i386",       "i386:x86-64",       "i386:x64-32",
    "i8086",      "i386:intel",        "i386:x86-64:intel",
    "i386:x64-32:intel", "i386:nacl",  "i386:x86-64:nacl",
    "i386:x64-32:nacl",  "iamcu",      "iamcu:intel",
    "l1om",       "l1om:intel",        "k1om",
    "k1om:intel", "plugin"};

TEST(Arch, ListHasEveryRecordInChainOrder) {
  const char **list = kel_arch_list();
  ASSERT_NE(list, nullptr);
  size_t n = 0;
  while (list[n] != nullptr) ++n;
  // Fatal, because the loop below indexes all_names by n and a longer list would read past its
  // end.
  ASSERT_EQ(n, 17u);
  for (size_t i = 0; i < n; ++i) EXPECT_STREQ(list[i], all_names[i]);
  // Frees the array alone; the strings in it are not the caller's to free.
  std::free(list);
}

TEST(Arch, RecordFields) {
  for (const char *name : all_names) {
    SCOPED_TRACE(name);
    const kel_arch_info *ap = kel_scan_arch(name);
    ASSERT_NE(ap, nullptr);
    EXPECT_STREQ(ap->printable_name, name);
    EXPECT_EQ(ap->bits_per_byte, 8);
    EXPECT_EQ(ap->default_align_power, 3u);
    EXPECT_EQ(ap->bits_per_word, ap->bits_per_address);
  }
  EXPECT_EQ(kel_i386_nacl_arch.mach, 0x84u);
  EXPECT_TRUE(kel_i386_nacl_arch.is_default);
  // The word size is 64 in spite of the 32 in the name, and the loop above has shown that the
  // address size equals it.
  EXPECT_EQ(kel_scan_arch("i386:x64-32")->bits_per_word, 64);
  EXPECT_EQ(kel_scan_arch("i8086")->bits_per_word, 32);
  EXPECT_EQ(kel_scan_arch("iamcu:intel")->mach, 0x105u);
  EXPECT_EQ(kel_plugin_arch.arch, kel_arch_plugin);
  EXPECT_STREQ(kel_default_arch_struct.printable_name, "unknown");
  EXPECT_EQ(kel_default_arch_struct.default_align_power, 2u);
  EXPECT_EQ(kel_default_arch_struct.bits_per_address, 32);
}

// One scan: the text given and the printable name of the record it must find, with null where no
// record may match.
struct scan_case {
  const char *text;
  const char *expected;  // printable name, or null
};

TEST(Arch, Scan) {
  // Case is ignored and the colon may be left out, as in "i386x86-64", but the part after it is
  // not enough alone: "x86-64" finds nothing. A lone "i" gives i386, while "i80" is not accepted
  // as a short form of i8086.
  const scan_case cases[] = {
      {"i386:x86-64", "i386:x86-64"}, {"I386:X86-64", "i386:x86-64"},
      {"i386x86-64", "i386:x86-64"},  {"x86-64", nullptr},
      {"i386", "i386"},               {"i386:", "i386"},
      {"i", "i386"},                  {"I386", "i386"},
      {"i386:intel", "i386:intel"},   {"i386i386", "i386"},
      {"i386:i386", "i386"},          {"i8086", "i8086"},
      {"i80", nullptr},               {"i386:x64-32:nacl", "i386:x64-32:nacl"},
      {"iamcu", "iamcu"},             {"iamcu:intel", "iamcu:intel"},
      {"l1om", "l1om"},               {"k1om:intel", "k1om:intel"},
      {"plugin", "plugin"},           {"i386:7", nullptr},
      {"sparc", nullptr},
  };
  for (const scan_case &c : cases) {
    SCOPED_TRACE(c.text);
    const kel_arch_info *ap = kel_scan_arch(c.text);
    // The streamed printable_name is evaluated only when the check fails, which is when ap is not
    // null, so a passing row never dereferences null.
    if (c.expected == nullptr)
      EXPECT_EQ(ap, nullptr) << ap->printable_name;
    else {
      ASSERT_NE(ap, nullptr);
      EXPECT_STREQ(ap->printable_name, c.expected);
    }
  }
  // The scan hands back the static record itself, so records can be compared by address.
  EXPECT_EQ(kel_scan_arch("i386"), &kel_i386_arch);
}

TEST(Arch, LookupAndPrintableNames) {
  EXPECT_STREQ(kel_lookup_arch(kel_arch_i386, 0)->printable_name, "i386");
  EXPECT_STREQ(kel_lookup_arch(kel_arch_i386, 8)->printable_name, "i386:x86-64");
  // Machine numbers must match exactly: 0x90 is found below, 0x91 gives null and not a near
  // neighbour.
  EXPECT_EQ(kel_lookup_arch(kel_arch_i386, 0x91), nullptr);
  // Architecture 13 has no record. The lookup returns null, and the helpers built on numbers fall
  // back to "UNKNOWN!" and to one octet per byte.
  EXPECT_EQ(kel_lookup_arch(13, 0), nullptr);
  EXPECT_STREQ(kel_printable_arch_mach(13, 0), "UNKNOWN!");
  EXPECT_STREQ(kel_printable_arch_mach(kel_arch_iamcu, 0), "iamcu");
  EXPECT_STREQ(kel_printable_arch_mach(kel_arch_plugin, 0), "plugin");
  EXPECT_STREQ(kel_printable_arch_mach(kel_arch_k1om, 0x41), "k1om:intel");
  EXPECT_EQ(kel_lookup_arch(kel_arch_i386, 0x90), kel_scan_arch("i386:x64-32:nacl"));
  EXPECT_EQ(kel_arch_mach_octets_per_byte(kel_arch_i386, 0), 1u);
  EXPECT_EQ(kel_arch_mach_octets_per_byte(13, 0), 1u);
}

TEST(Arch, CompatibilityRules) {
  const kel_arch_info *i386 = kel_scan_arch("i386");
  const kel_arch_info *i8086 = kel_scan_arch("i8086");
  const kel_arch_info *x86_64 = kel_scan_arch("i386:x86-64");
  const kel_arch_info *x64_32 = kel_scan_arch("i386:x64-32");
  const kel_arch_info *x86_64_intel = kel_scan_arch("i386:x86-64:intel");
  const kel_arch_info *iamcu = kel_scan_arch("iamcu");

  // Both records have 64-bit words, so the word size cannot decide this; the pair is refused in
  // either order.
  EXPECT_EQ(kel_i386_compatible(x86_64, x64_32), nullptr);
  EXPECT_EQ(kel_i386_compatible(x64_32, x86_64), nullptr);
  // The answer does not depend on argument order: i386 is chosen over i8086 from both sides.
  EXPECT_EQ(kel_i386_compatible(i386, i8086), i386);
  EXPECT_EQ(kel_i386_compatible(i8086, i386), i386);
  // A plain record and its intel variant go together, and the variant is the one returned.
  EXPECT_EQ(kel_i386_compatible(x86_64, x86_64_intel), x86_64_intel);
  EXPECT_EQ(kel_default_compatible(i386, x86_64), nullptr);
  EXPECT_EQ(kel_default_compatible(i386, iamcu), nullptr);
  EXPECT_EQ(kel_default_compatible(x86_64, x86_64), x86_64);
}

TEST(Arch, ObjectAccessorsAndCompatibilityOfObjects) {
  std::unique_ptr<kel, object_deleter> a(new_object(&elf64_le_vec));
  std::unique_ptr<kel, object_deleter> b(new_object(&binary_vec));
  // A new object already points at the default record, so its architecture can be read before one
  // is set.
  EXPECT_EQ(kel_get_arch_info(a.get()), &kel_default_arch_struct);
  EXPECT_STREQ(kel_printable_name(a.get()), "unknown");

  // Cleared here so that the check at the end of this group shows that the successful calls left
  // no error behind.
  kel_set_error(kel_error_none);
  EXPECT_TRUE(kel_default_set_arch_mach(a.get(), kel_arch_i386, 8));
  EXPECT_EQ(kel_get_arch(a.get()), kel_arch_i386);
  EXPECT_EQ(kel_get_mach(a.get()), 8u);
  EXPECT_EQ(kel_arch_bits_per_address(a.get()), 64u);
  EXPECT_EQ(kel_arch_bits_per_byte(a.get()), 8u);
  EXPECT_EQ(kel_octets_per_byte(a.get()), 1u);
  EXPECT_STREQ(kel_printable_name(a.get()), "i386:x86-64");
  EXPECT_EQ(kel_get_error(), kel_error_none);

  // b is of unknown architecture and its target is raw binary: a's record
  // serves both even without accepting unknowns.
  EXPECT_EQ(kel_arch_get_compatible(a.get(), b.get(), false),
            a->architecture);
  EXPECT_EQ(kel_arch_get_compatible(b.get(), a.get(), false),
            a->architecture);
  // With an ELF target in place of raw binary, the unknown architecture is no longer excused, and
  // the pair matches only when the caller accepts unknowns.
  b->target = &elf64_le_vec;
  EXPECT_EQ(kel_arch_get_compatible(a.get(), b.get(), false), nullptr);
  EXPECT_EQ(kel_arch_get_compatible(a.get(), b.get(), true), a->architecture);

  // Both architectures are known now, so accepting unknowns does not help and the mismatch counts.
  kel_set_arch_info(b.get(), kel_scan_arch("i386:x64-32"));
  EXPECT_EQ(kel_arch_get_compatible(a.get(), b.get(), true), nullptr);
  kel_set_arch_info(b.get(), kel_scan_arch("i386:x86-64:intel"));
  EXPECT_EQ(kel_arch_get_compatible(a.get(), b.get(), false),
            b->architecture);

  // A machine number without a record fails and also drops the x86-64 record set earlier: the
  // object ends on the default one, not on its previous value.
  EXPECT_FALSE(kel_default_set_arch_mach(a.get(), kel_arch_i386, 3));
  EXPECT_EQ(kel_get_error(), kel_error_bad_value);
  EXPECT_EQ(a->architecture, &kel_default_arch_struct);
}

// The fill plan: the longest pattern while it fits, then the rest.
std::vector<unsigned> plan(unsigned count, unsigned max) {
  std::vector<unsigned> out;
  // plan(23, 10) gives 10, 10, 3 and plan(5, 2) gives 2, 2, 1. A count of 0 gives an empty plan,
  // and max must not be 0 or the loop would not end.
  while (count >= max) {
    out.push_back(max);
    count -= max;
  }
  if (count != 0) out.push_back(count);
  return out;
}

// The instructions llvm-mc finds in BYTES, one mnemonic per entry.
std::vector<std::string> disassemble(const uint8_t *bytes, size_t n) {
  std::string cmd = "echo '";
  char hex[8];
  for (size_t i = 0; i < n; ++i) {
    // Each byte takes five characters, such as "0x90 ", plus the terminator, which fits the eight
    // of hex.
    std::snprintf(hex, sizeof hex, "0x%02x ", bytes[i]);
    cmd += hex;
  }
  // Error output is merged in, so a complaint from the tool becomes an entry and fails the nop
  // check instead of being lost.
  cmd += "' | llvm-mc --disassemble -triple=x86_64 2>&1";
  std::vector<std::string> out;
  FILE *p = popen(cmd.c_str(), "r");
  // An empty result is enough to signal failure, because the caller asserts that a marker follows
  // each fill.
  if (p == nullptr) return out;
  char line[256];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    size_t start = l.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    l = l.substr(start);
    // Drops the section directive printed ahead of the instructions, which would otherwise count
    // as one.
    if (l.rfind(".text", 0) == 0) continue;
    while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
    // Entries are stripped at both ends because the caller compares them with "int3" exactly.
    out.push_back(l);
  }
  pclose(p);
  return out;
}

TEST(ArchFill, NopFillsDisassembleIntoThePlannedNops) {
  struct fill_kind {
    const char *name;
    void *(*fill)(uint64_t, bool, bool);
    // The longest single nop this filler emits, passed to plan() as the step.
    unsigned max;
  };
  const fill_kind kinds[] = {{"short", kel_arch_i386_short_nop_fill, 2},
                             {"long", kel_arch_i386_long_nop_fill, 10},
                             {"onebyte", kel_arch_i386_onebyte_nop_fill, 1}};
  for (const fill_kind &k : kinds) {
    // All lengths in one run, each fill followed by an int3 that marks
    // where the next one starts.
    std::vector<uint8_t> stream;
    // Up to 30 covers three full rounds of the ten-byte pattern and each possible remainder.
    for (unsigned len = 1; len <= 30; ++len) {
      auto *bytes = static_cast<uint8_t *>(k.fill(len, false, true));
      ASSERT_NE(bytes, nullptr);
      stream.insert(stream.end(), bytes, bytes + len);
      stream.push_back(0xcc);
      std::free(bytes);
    }
    std::vector<std::string> insns = disassemble(stream.data(), stream.size());
    // One cursor runs through the whole listing, so this loop must take the lengths in the order
    // in which the stream was built.
    size_t at = 0;
    for (unsigned len = 1; len <= 30; ++len) {
      SCOPED_TRACE(std::string(k.name) + " " + std::to_string(len));
      std::vector<unsigned> expected = plan(len, k.max);
      size_t n = 0;
      // Counts the instructions up to the marker. A long fill of 23 must give three; a nop that
      // ran on into the marker byte would upset the counts.
      while (at < insns.size() && insns[at] != "int3") {
        EXPECT_EQ(insns[at].rfind("nop", 0), 0u) << insns[at];
        ++at;
        ++n;
      }
      // Running out of entries here means that a marker was lost or that the disassembler gave
      // nothing.
      ASSERT_LT(at, insns.size());
      ++at;
      EXPECT_EQ(n, expected.size());
    }
    // Anything left after the last marker would be an instruction that nobody planned.
    EXPECT_EQ(at, insns.size());
  }
}

TEST(ArchFill, PatternsAndDataFills) {
  // 23 bytes split into 10, 10 and 3, so the last piece is the three-byte nop and not a cut-off
  // long one.
  auto *long23 = static_cast<uint8_t *>(kel_arch_i386_long_nop_fill(23, true, true));
  const uint8_t ten[] = {0x66, 0x2e, 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0};
  const uint8_t three[] = {0x0f, 0x1f, 0x00};
  ASSERT_NE(long23, nullptr);
  EXPECT_EQ(std::memcmp(long23, ten, 10), 0);
  EXPECT_EQ(std::memcmp(long23 + 10, ten, 10), 0);
  EXPECT_EQ(std::memcmp(long23 + 20, three, 3), 0);
  std::free(long23);

  auto *short5 = static_cast<uint8_t *>(kel_arch_i386_short_nop_fill(5, false, true));
  // Two two-byte nops and a single 0x90 for the odd byte.
  const uint8_t s5[] = {0x66, 0x90, 0x66, 0x90, 0x90};
  ASSERT_NE(short5, nullptr);
  EXPECT_EQ(std::memcmp(short5, s5, 5), 0);
  std::free(short5);

  // Without the code flag every fill is zeros.
  void *(*const fills[])(uint64_t, bool, bool) = {
      kel_arch_default_fill, kel_arch_i386_short_nop_fill,
      kel_arch_i386_long_nop_fill, kel_arch_i386_onebyte_nop_fill};
  for (auto fill : fills) {
    auto *z = static_cast<uint8_t *>(fill(17, false, false));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 17; ++i) EXPECT_EQ(z[i], 0);
    std::free(z);
  }
  // The plugin record gives zeros even when code is asked for.
  auto *z = static_cast<uint8_t *>(kel_plugin_arch.fill(4, true, true));
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z[0] | z[1] | z[2] | z[3], 0);
  std::free(z);

  kel_set_error(kel_error_none);
  // A size that cannot be allocated must come back as null with the no-memory error, so there is
  // nothing to free.
  EXPECT_EQ(kel_arch_i386_long_nop_fill(UINT64_MAX, false, true), nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_no_memory);
}

TEST(ArchFill, RecordsUseTheirFills) {
  // The choice follows the record, not just the word size: the 64-bit nacl variant gets one-byte
  // nops where plain x86-64 gets long ones.
  EXPECT_EQ(kel_scan_arch("i386")->fill, kel_arch_i386_short_nop_fill);
  EXPECT_EQ(kel_scan_arch("i386:x86-64")->fill, kel_arch_i386_long_nop_fill);
  EXPECT_EQ(kel_scan_arch("i386:x64-32:intel")->fill, kel_arch_i386_long_nop_fill);
  EXPECT_EQ(kel_scan_arch("i8086")->fill, kel_arch_i386_short_nop_fill);
  EXPECT_EQ(kel_scan_arch("i386:x86-64:nacl")->fill, kel_arch_i386_onebyte_nop_fill);
  EXPECT_EQ(kel_scan_arch("l1om")->fill, kel_arch_i386_short_nop_fill);
  // l1om pairs by the default rule, while the i386 variants use the i386 one.
  EXPECT_EQ(kel_scan_arch("l1om")->compatible, kel_default_compatible);
  EXPECT_EQ(kel_scan_arch("i386:nacl")->compatible, kel_i386_compatible);
  EXPECT_EQ(kel_default_arch_struct.fill, kel_arch_default_fill);
}

}  // namespace
