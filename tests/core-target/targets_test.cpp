// Target vectors, the target list, selection by name, environment and
// triplet, and the target information query.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

// One row of constants for a target vector. The single order field is checked against both the
// data and the header byte order.
struct vector_constants {
  const kel_target *vec;
  const char *name;
  kel_flavour flavour;
  kel_endian order;
  uint32_t file_flags;
  uint32_t section_flags;
  uint8_t leading;
  uint8_t pad;
  uint8_t name_max;
  uint8_t priority;
};

// Row order matters: row i is compared with kel_target_vector[i] here and with name i of
// kel_target_list further down. A newly listed vector needs its row at the same position, and the
// counts of 20 and 21 in the tests have to grow with it.
const vector_constants listed[] = {
    {&x86_64_elf64_vec, "elf64-x86-64", kel_flavour_elf, kel_endian_little, 0xec1ff, 0x3c1a13f, 0, '/', 15, 1},
    {&i386_elf32_vec, "elf32-i386", kel_flavour_elf, kel_endian_little, 0xec1ff, 0x3c1a13f, 0, '/', 15, 1},
    {&iamcu_elf32_vec, "elf32-iamcu", kel_flavour_elf, kel_endian_little, 0xec1ff, 0x3c1a13f, 0, '/', 15, 1},
    {&x86_64_elf32_vec, "elf32-x86-64", kel_flavour_elf, kel_endian_little, 0xec1ff, 0x3c1a13f, 0, '/', 15, 1},
    {&i386_aout_linux_vec, "a.out-i386-linux", kel_flavour_aout, kel_endian_little, 0x1ff, 0x137, '_', ' ', 15, 0},
    {&i386_pei_vec, "pei-i386", kel_flavour_coff, kel_endian_little, 0xc1bf, 0xea13f, '_', '/', 15, 0},
    {&x86_64_pei_vec, "pei-x86-64", kel_flavour_coff, kel_endian_little, 0xc1bf, 0xea13f, 0, '/', 15, 0},
    {&l1om_elf64_vec, "elf64-l1om", kel_flavour_elf, kel_endian_little, 0xec1ff, 0x3c1a13f, 0, '/', 15, 1},
    {&k1om_elf64_vec, "elf64-k1om", kel_flavour_elf, kel_endian_little, 0xec1ff, 0x3c1a13f, 0, '/', 15, 1},
    {&elf64_le_vec, "elf64-little", kel_flavour_elf, kel_endian_little, 0xec1ff, 0x3c1a13f, 0, '/', 15, 2},
    {&elf64_be_vec, "elf64-big", kel_flavour_elf, kel_endian_big, 0xec1ff, 0x3c1a13f, 0, '/', 15, 2},
    {&elf32_le_vec, "elf32-little", kel_flavour_elf, kel_endian_little, 0xec1ff, 0x3c1a13f, 0, '/', 15, 2},
    {&elf32_be_vec, "elf32-big", kel_flavour_elf, kel_endian_big, 0xec1ff, 0x3c1a13f, 0, '/', 15, 2},
    {&plugin_vec, "plugin", kel_flavour_unknown, kel_endian_little, 0x1ff, 0x177, 0, '/', 15, 255},
    {&srec_vec, "srec", kel_flavour_srec, kel_endian_unknown, 0x1bf, 0x177, 0, ' ', 16, 0},
    {&symbolsrec_vec, "symbolsrec", kel_flavour_srec, kel_endian_unknown, 0x1bf, 0x177, 0, ' ', 16, 0},
    {&verilog_vec, "verilog", kel_flavour_verilog, kel_endian_unknown, 0x1bf, 0x177, 0, ' ', 16, 0},
    {&tekhex_vec, "tekhex", kel_flavour_tekhex, kel_endian_unknown, 0x1bf, 0x177, 0, ' ', 16, 0},
    {&binary_vec, "binary", kel_flavour_unknown, kel_endian_unknown, 0x2, 0x17b, 0, ' ', 16, 255},
    {&ihex_vec, "ihex", kel_flavour_ihex, kel_endian_unknown, 0, 0x103, 0, ' ', 16, 0},
};

// These records exist and can be used by address, but they are not in the target list, so a lookup
// by their name must fail.
const std::pair<const kel_target *, const char *> unlisted[] = {
    {&x86_64_elf64_fbsd_vec, "elf64-x86-64-freebsd"},
    {&x86_64_elf64_sol2_vec, "elf64-x86-64-sol2"},
    {&x86_64_elf64_nacl_vec, "elf64-x86-64-nacl"},
    {&x86_64_elf64_cloudabi_vec, "elf64-x86-64-cloudabi"},
    {&x86_64_elf32_nacl_vec, "elf32-x86-64-nacl"},
    {&l1om_elf64_fbsd_vec, "elf64-l1om-freebsd"},
    {&k1om_elf64_fbsd_vec, "elf64-k1om-freebsd"},
    {&i386_elf32_fbsd_vec, "elf32-i386-freebsd"},
    {&i386_elf32_sol2_vec, "elf32-i386-sol2"},
    {&i386_elf32_nacl_vec, "elf32-i386-nacl"},
    {&i386_elf32_vxworks_vec, "elf32-i386-vxworks"},
};

TEST(TargetVectors, ListedVectorsInOrderWithTheirConstants) {
  // The count includes the closing null: 20 vectors and one terminator make 21. These are ASSERTs
  // because the loop below indexes the list on the strength of them.
  ASSERT_EQ(_kel_target_vector_entries, 21u);
  ASSERT_EQ(kel_target_vector[20], nullptr);
  for (size_t i = 0; i < 20; ++i) {
    const vector_constants &c = listed[i];
    SCOPED_TRACE(c.name);
    const kel_target *t = kel_target_vector[i];
    EXPECT_EQ(t, c.vec);
    EXPECT_STREQ(t->name, c.name);
    EXPECT_EQ(t->flavour, c.flavour);
    EXPECT_EQ(t->data_byte_order, c.order);
    EXPECT_EQ(t->header_byte_order, c.order);
    EXPECT_EQ(t->supported_file_flags, c.file_flags);
    EXPECT_EQ(t->supported_section_flags, c.section_flags);
    EXPECT_EQ(t->leading_char, c.leading);
    EXPECT_EQ(t->archive_pad_char, c.pad);
    EXPECT_EQ(t->archive_name_max, c.name_max);
    EXPECT_EQ(t->recognition_priority, c.priority);
    // ELF, PE and a.out vectors point to their back-end record; no other
    // format has one yet.
    EXPECT_EQ(t->backend_data != nullptr, c.flavour == kel_flavour_elf ||
                                              c.flavour == kel_flavour_coff ||
                                              c.flavour == kel_flavour_aout);

    // The accessors follow the data byte order; unknown reads big-endian.
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Unknown order counts as not little, so srec and its like take the big-endian expectations.
    // The bytes 1 and 2 then read as 0x0102, against 0x0201 for little-endian.
    bool little = c.order == kel_endian_little;
    EXPECT_EQ(t->get_16(bytes), little ? 0x0201u : 0x0102u);
    EXPECT_EQ(t->header_get_32(bytes), little ? 0x04030201u : 0x01020304u);
    EXPECT_EQ(t->get_64(bytes),
              little ? 0x0807060504030201u : 0x0102030405060708u);
    // The first byte alone tells the orders apart: 0xabcd starts with 0xcd in little-endian and
    // with 0xab in big-endian.
    uint8_t out[2] = {};
    t->put_16(0xabcd, out);
    EXPECT_EQ(out[0], little ? 0xcd : 0xab);

    // The listed vectors must have their function slots filled. The one exception is the a.out
    // Linux vector, which may pass with a null make_debug_symbol instead.
    EXPECT_TRUE(kel_target_slots_filled(*t) ||
                (t == &i386_aout_linux_vec && t->make_debug_symbol == nullptr));
  }
}

TEST(TargetVectors, GenericElfVectorsAreEndianTwins) {
  // The link has to hold in both directions, so each pair is checked from either end. The x86-64
  // vector shows that a target without a counterpart keeps a null link.
  EXPECT_EQ(elf64_le_vec.endian_twin, &elf64_be_vec);
  EXPECT_EQ(elf64_be_vec.endian_twin, &elf64_le_vec);
  EXPECT_EQ(elf32_le_vec.endian_twin, &elf32_be_vec);
  EXPECT_EQ(elf32_be_vec.endian_twin, &elf32_le_vec);
  EXPECT_EQ(x86_64_elf64_vec.endian_twin, nullptr);
}

TEST(TargetVectors, UnlistedVariantsAreReachableOnlyAsRecords) {
  for (auto [vec, name] : unlisted) {
    SCOPED_TRACE(name);
    EXPECT_STREQ(vec->name, name);
    EXPECT_EQ(vec->flavour, kel_flavour_elf);
    EXPECT_EQ(vec->data_byte_order, kel_endian_little);
    EXPECT_EQ(vec->supported_file_flags, 0xec1ffu);
    // The priority depends on the system in the name: the FreeBSD and CloudABI variants expect 0,
    // while the Solaris, NaCl and VxWorks ones expect 1.
    bool strong = std::strstr(name, "freebsd") || std::strstr(name, "cloudabi");
    EXPECT_EQ(vec->recognition_priority, strong ? 0 : 1);
    kel_set_error(kel_error_none);
    // A null second argument asks for the lookup alone, with no object whose target would be set.
    EXPECT_EQ(kel_find_target(name, nullptr), nullptr);
    EXPECT_EQ(kel_get_error(), kel_error_invalid_target);
  }
}

// The formats whose readers are not built yet recognise no object or core
// file (their archive entry is the generic archive recogniser).
TEST(TargetVectors, PlaceholderRecognisersRejectAsWrongFormat) {
  const kel_target *placeholders[] = {&plugin_vec};
  for (const kel_target *vec : placeholders) {
    SCOPED_TRACE(vec->name);
    std::unique_ptr<kel, object_deleter> obj(new_object(vec));
    ASSERT_NE(obj, nullptr);
    // The format value doubles as the index into check_format, so this calls the recogniser for
    // objects and then the one for core files.
    for (int f : {kel_format_object, kel_format_core}) {
      // Reset in each round, or the error left by the first recogniser would satisfy the check on
      // the second.
      kel_set_error(kel_error_none);
      EXPECT_EQ(vec->check_format[f](obj.get()), nullptr);
      EXPECT_EQ(kel_get_error(), kel_error_wrong_format);
    }
  }
}

// A null expected target means that the name must be refused.
struct triplet_case {
  const char *name;
  const kel_target *expected;
};

// One name per row of the triplet table, in table order, and the edge
// cases.
const triplet_case triplet_cases[] = {
    {"i386-pc-sysv4", &i386_elf32_vec},
    {"i486-pc-unixware7", &i386_elf32_vec},
    {"i586-pc-elf", &i386_elf32_vec},
    {"i686-pc-sco3.2v5.0.7", &i386_elf32_vec},
    {"i786-pc-dgux", &i386_elf32_vec},
    {"i386-pc-sysv5", &i386_elf32_vec},
    {"i386-pc-kaos", &i386_elf32_vec},
    {"i386-pc-nto-qnx", &i386_elf32_vec},
    {"i386-pc-aros", &i386_elf32_vec},
    {"i386-pc-chorusos", &i386_elf32_vec},
    {"i386-pc-dicos", &i386_elf32_vec},
    {"i386-pc-rtems", &i386_elf32_vec},
    {"i386-pc-dragonfly", &i386_elf32_vec},
    {"i386-pc-netbsdelf", &i386_elf32_vec},
    {"i386-pc-netbsd-vor", &i386_elf32_vec},
    {"i386-pc-knetbsd-vor", &i386_elf32_vec},
    {"i386-pc-openbsd5", &i386_elf32_vec},
    {"i386-pc-netware", &i386_elf32_vec},
    {"i386-pc-linuxaout", &i386_aout_linux_vec},
    {"i686-pc-linux-musl", &i386_elf32_vec},
    {"x86_64-pc-dicos", &x86_64_elf64_vec},
    {"x86_64-unknown-elf", &x86_64_elf64_vec},
    {"x86_64-pc-rtems", &x86_64_elf64_vec},
    {"x86_64-pc-dragonfly", &x86_64_elf64_vec},
    {"x86_64-pc-netbsd", &x86_64_elf64_vec},
    {"x86_64-pc-openbsd", &x86_64_elf64_vec},
    {"x86_64-pc-linux-gnu", &x86_64_elf64_vec},
    {"x86_64-pc-rdos", &x86_64_elf64_vec},
    {"i386-pc-lynxos", &i386_elf32_vec},
    {"i386-pc-vor", &i386_elf32_vec},
    {"i386-pc-moss", &i386_elf32_vec},
    {"i386-pc-beoself", &i386_elf32_vec},
    {"i386-pc-beos", &i386_elf32_vec},
    {"i586-pc-interix3", &i386_pei_vec},
    {"i386-pc-rdos", &i386_elf32_vec},
    {"i386-pc-chaos", &i386_elf32_vec},
    // Row 3's '*' spans "pc-linux".
    {"i686-pc-linux-elf", &i386_elf32_vec},
    // Exact names come first; the patterns match the whole name only.
    {"elf32-i386", &i386_elf32_vec},
    {"pei-x86-64", &x86_64_pei_vec},
    {"i386-pc-chaos2", nullptr},
    {"i886-pc-linux-gnu", nullptr},
    {"x86_64-pc-linux", nullptr},
    {"elf64-x86-64-freebsd", nullptr},
    {"", nullptr},
};

TEST(TargetSelection, NamesAndTriplets) {
  for (const triplet_case &c : triplet_cases) {
    SCOPED_TRACE(c.name);
    kel_set_error(kel_error_none);
    // Each row gets a fresh object that starts on the ihex vector. No row expects ihex, so a
    // change of target, or the lack of one, can be told from the result.
    std::unique_ptr<kel, object_deleter> obj(new_object(&ihex_vec));
    // Starts at 1 to show that an explicit name clears it, even when the lookup then fails.
    obj->target_by_default = 1;
    const kel_target *t = kel_find_target(c.name, obj.get());
    EXPECT_EQ(t, c.expected);
    EXPECT_EQ(obj->target_by_default, 0u);
    // A match replaces the object's target and leaves the error alone. A refusal sets the error
    // and keeps the target the object had.
    if (c.expected != nullptr) {
      EXPECT_EQ(obj->target, c.expected);
      EXPECT_EQ(kel_get_error(), kel_error_none);
    } else {
      EXPECT_EQ(obj->target, &ihex_vec);
      EXPECT_EQ(kel_get_error(), kel_error_invalid_target);
    }
  }
}

TEST(TargetSelection, DefaultByNameAndWithoutOne) {
  std::unique_ptr<kel, object_deleter> obj(new_object(&ihex_vec));
  // Unlike an explicit target name, the word "default" sets target_by_default to 1.
  EXPECT_EQ(kel_find_target("default", obj.get()), &x86_64_elf64_vec);
  EXPECT_EQ(obj->target, &x86_64_elf64_vec);
  EXPECT_EQ(obj->target_by_default, 1u);
  EXPECT_EQ(kel_find_target("default", nullptr), &x86_64_elf64_vec);

  // With an empty default list the first listed vector stands in.
  const kel_target *saved = kel_default_vector[0];
  kel_default_vector[0] = nullptr;
  EXPECT_EQ(kel_find_target("default", nullptr), kel_target_vector[0]);
  // The list is global and shared with the other tests in this process, so the first entry has to
  // be put back.
  kel_default_vector[0] = saved;
}

// Child processes started afresh, so that the environment and the default
// target of one case do not reach the others.
class TargetSelectionInChild : public ::testing::Test {
 protected:
  // In the threadsafe style googletest runs the test program again for each child instead of just
  // forking, so global state begins afresh. Changes a child makes to its environment or default
  // target end with it.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs inside a child and returns its exit status, 0 for success. The lookup passes a null name,
// so the choice falls to the environment variable and then to the default.
int unnamed_open_in_child(const char *vortarget, const kel_target *expected,
                          unsigned expected_by_default) {
  // Null stands for the variable being absent, which is why it is removed here instead of being
  // set to some value.
  if (vortarget != nullptr)
    setenv("VORTARGET", vortarget, 1);
  else
    unsetenv("VORTARGET");
  // The ihex start value differs from the targets the callers expect, so the check on obj->target
  // proves that the lookup changed it.
  kel *obj = new_object(&ihex_vec);
  const kel_target *t = kel_find_target(nullptr, obj);
  // The target is checked both as the return value and as stored in the object, since callers may
  // rely on either.
  bool ok = t == expected && obj->target == expected &&
            obj->target_by_default == expected_by_default;
  _kel_delete_kel(obj);
  return ok ? 0 : 1;
}

TEST_F(TargetSelectionInChild, VortargetUnsetGivesTheDefault) {
  EXPECT_EXIT(std::exit(unnamed_open_in_child(nullptr, &x86_64_elf64_vec, 1)),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(TargetSelectionInChild, VortargetNamesTheTarget) {
  EXPECT_EXIT(std::exit(unnamed_open_in_child("elf32-i386", &i386_elf32_vec, 0)),
              ::testing::ExitedWithCode(0), "");
  // The word "default" in the variable counts as choosing the default, so the flag is 1, while the
  // target name above and the triplet below leave it at 0.
  EXPECT_EXIT(std::exit(unnamed_open_in_child("default", &x86_64_elf64_vec, 1)),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::exit(unnamed_open_in_child("i386-pc-linuxaout",
                                              &i386_aout_linux_vec, 0)),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(TargetSelectionInChild, VortargetUnknownFails) {
  auto child = [] {
    setenv("VORTARGET", "no-such-target", 1);
    kel *obj = new_object(&ihex_vec);
    kel_set_error(kel_error_none);
    // An unknown name in the variable does not fall back to the default: the lookup fails, and the
    // object stays on ihex with its flag at 0.
    bool ok = kel_find_target(nullptr, obj) == nullptr &&
              kel_get_error() == kel_error_invalid_target &&
              obj->target == &ihex_vec && obj->target_by_default == 0;
    _kel_delete_kel(obj);
    return ok ? 0 : 1;
  };
  EXPECT_EXIT(std::exit(child()), ::testing::ExitedWithCode(0), "");
}

TEST_F(TargetSelectionInChild, SetDefaultTargetChangesUnnamedOpens) {
  // Each step returns its own number on failure, so the child's exit status tells which check went
  // wrong.
  auto child = [] {
    unsetenv("VORTARGET");
    if (!kel_set_default_target("elf64-x86-64")) return 1;  // already it
    if (!kel_set_default_target("elf32-i386")) return 2;
    if (kel_default_vector[0] != &i386_elf32_vec) return 3;
    // The new default has to reach both ways of asking for it, a null name and the word "default".
    if (kel_find_target(nullptr, nullptr) != &i386_elf32_vec) return 4;
    if (kel_find_target("default", nullptr) != &i386_elf32_vec) return 5;
    // A triplet is accepted as well as a target name, and it is resolved to its vector before
    // being stored.
    if (!kel_set_default_target("x86_64-pc-linux-gnu")) return 6;
    if (kel_default_vector[0] != &x86_64_elf64_vec) return 7;
    kel_set_error(kel_error_none);
    // An unlisted name must be refused without disturbing the default set just before.
    if (kel_set_default_target("elf64-x86-64-freebsd")) return 8;
    if (kel_get_error() != kel_error_invalid_target) return 9;
    if (kel_default_vector[0] != &x86_64_elf64_vec) return 10;
    return 0;
  };
  EXPECT_EXIT(std::exit(child()), ::testing::ExitedWithCode(0), "");
}

TEST(TargetList, TwentyNamesInListOrder) {
  const char **names = kel_target_list();
  ASSERT_NE(names, nullptr);
  size_t n = 0;
  while (names[n] != nullptr) ++n;
  // An ASSERT, because the loop below uses n to index the table of 20 listed vectors.
  ASSERT_EQ(n, 20u);
  EXPECT_STREQ(names[0], "elf64-x86-64");
  EXPECT_STREQ(names[19], "ihex");
  for (size_t i = 0; i < n; ++i) EXPECT_STREQ(names[i], listed[i].name);
  // One free releases the whole result. The names themselves are not freed one by one.
  std::free(names);
}

TEST(TargetList, RepeatsOfTheFirstVectorAreLeftOut) {
  // The first vector comes again in third place, so four entries must give three names, with the
  // rest in their old order.
  const kel_target *const list[] = {&srec_vec, &ihex_vec, &srec_vec,
                                    &binary_vec, nullptr};
  const kel_target *const *saved = kel_target_vector;
  kel_target_vector = list;
  const char **names = kel_target_list();
  // Restored before the first ASSERT, which would leave the function on failure. The global
  // pointer would then still refer to a local array that no longer exists.
  kel_target_vector = saved;
  ASSERT_NE(names, nullptr);
  EXPECT_STREQ(names[0], "srec");
  EXPECT_STREQ(names[1], "ihex");
  EXPECT_STREQ(names[2], "binary");
  EXPECT_EQ(names[3], nullptr);
  std::free(names);
}

TEST(TargetList, SearchForTarget) {
  auto coff = [](const kel_target *t, void *) {
    return t->flavour == kel_flavour_coff ? 1 : 0;
  };
  // A non-zero return from the callback accepts a vector. Two vectors in the list have the COFF
  // flavour, and the earlier one, pei-i386, must be the answer.
  EXPECT_EQ(kel_search_for_target(coff, nullptr), &i386_pei_vec);
  auto none = [](const kel_target *, void *) { return 0; };
  EXPECT_EQ(kel_search_for_target(none, nullptr), nullptr);
  auto named = [](const kel_target *t, void *arg) {
    return std::strcmp(t->name, static_cast<const char *>(arg)) == 0 ? 1 : 0;
  };
  // The second argument is handed on to the callback as it is. The cast is there because the
  // parameter is a plain void pointer, and the callback does no more than read the string.
  EXPECT_EQ(kel_search_for_target(named, const_cast<char *>("tekhex")),
            &tekhex_vec);
}

// A null arch means that no architecture is reported for the target.
struct info_case {
  const char *name;
  bool big;
  int leading;
  const char *arch;
};

TEST(TargetInfo, ByteOrderLeadingCharAndArchitecture) {
  const info_case cases[] = {
      {"elf64-x86-64", false, 0, "i386:x86-64"},
      {"a.out-i386-linux", false, '_', "i386"},
      {"elf32-i386", false, 0, "i386"},
      {"pei-i386", false, '_', "i386"},
      {"elf64-big", true, 0, nullptr},
      {"elf32-x86-64", false, 0, "i386:x86-64"},
      {"elf64-l1om", false, 0, "l1om"},
      {"plugin", false, 0, "plugin"},
      {"ihex", false, 0, nullptr},
  };
  for (const info_case &c : cases) {
    SCOPED_TRACE(c.name);
    // The values 77 and "x" occur in no row, so a match shows that the call really wrote those
    // outputs.
    bool big = true;
    int leading = 77;
    const char *arch = "x";
    const kel_target *t =
        kel_get_target_info(c.name, nullptr, &big, &leading, &arch);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(big, c.big);
    EXPECT_EQ(leading, c.leading);
    if (c.arch == nullptr)
      EXPECT_EQ(arch, nullptr);
    else
      EXPECT_STREQ(arch, c.arch);
  }

  // A failed lookup still writes its outputs: false, -1 and null. The -1 keeps "no such target"
  // apart from 0, which the rows above use for a target without a leading character.
  bool big = true;
  int leading = 77;
  const char *arch = "x";
  EXPECT_EQ(kel_get_target_info("nothing", nullptr, &big, &leading, &arch),
            nullptr);
  EXPECT_FALSE(big);
  EXPECT_EQ(leading, -1);
  EXPECT_EQ(arch, nullptr);
  // Outputs may be left out.
  EXPECT_EQ(kel_get_target_info("srec", nullptr, nullptr, nullptr, nullptr),
            &srec_vec);
}

TEST(TargetInfo, FlavourNames) {
  // The position in this array is the numeric value of the flavour, so the names must stay in the
  // order of the enumeration.
  const char *const names[] = {
      "unknown file format", "a.out", "COFF", "ECOFF", "XCOFF", "ELF",
      "IEEE", "NLM", "Oasys", "Tekhex", "Srec", "Verilog", "Ihex", "SOM",
      "OS9K", "Versados", "MSDOS", "Ovax", "Evax", "mmo", "MACH_O", "PEF",
      "PEF_XLIB", "SYM"};
  for (int i = 0; i < 24; ++i)
    EXPECT_STREQ(kel_flavour_name(static_cast<kel_flavour>(i)), names[i]);
  // The first value past the names ends the process with status 1 and a message, so it is tried in
  // a child process.
  EXPECT_EXIT(kel_flavour_name(static_cast<kel_flavour>(24)),
              ::testing::ExitedWithCode(1), "internal error");
}

}  // namespace
