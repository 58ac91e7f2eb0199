// The dynamic-symbol predicates, copy-relocation space, the TLS segment's
// first section and the relocation compatibility of targets.
#include <string>

#include "support.h"

using namespace elf_link_test;

namespace {

// Sets up link state by hand, calls one decision routine at a time and compares the answer with a
// fixed expectation. The parameterised test fills a single hash entry from a table row and asks
// both symbol predicates about it. The later tests cover protected data under different link
// options, the space given to copy relocations, the TLS run's first section and target
// compatibility. Several of them reuse an entry, an option or a section between assertions, so
// their statements depend on the order in which they stand.
struct predicate_case {
  const char *name;
  unsigned int kind;
  unsigned int visibility;
  unsigned int type;
  bool defined_regular, forced_local, dynamic, symbolic, unique;
  bool dynamic_p, refs_local;
};

class Predicates : public ::testing::TestWithParam<predicate_case> {};

TEST_P(Predicates, DynamicAndLocalBinding) {
  const predicate_case &c = GetParam();
  elf_link link("elf64-x86-64", c.kind);
  ASSERT_NE(link.htab, nullptr);
  link.info.bind_symbolic = c.symbolic;
  // An empty section is enough here: a defined entry only needs a section to point to, and the row
  // supplies everything else.
  kel_section sec{};
  kel_elf_link_hash_entry *h = link.lookup("sym", true);
  ASSERT_NE(h, nullptr);
  h->root.type = c.defined_regular ? kel_link_hash_defined
                                   : kel_link_hash_undefined;
  // The definition half of the union is filled only for a defined entry; an undefined one leaves
  // it alone.
  if (c.defined_regular) h->root.u.def.section = &sec;
  h->defined_regular = c.defined_regular;
  h->forced_local = c.forced_local;
  // An index of -1 means the symbol has no dynamic entry; 1 is the first slot after the null
  // symbol.
  h->dynamic_index = c.dynamic ? 1 : -1;
  h->st_other = static_cast<uint8_t>(c.visibility);
  h->elf_type = static_cast<uint8_t>(c.type);
  h->unique_global = c.unique;
  EXPECT_EQ(_kel_elf_dynamic_symbol_p(h, &link.info, false), c.dynamic_p);
  EXPECT_EQ(_kel_elf_symbol_refs_local_p(h, &link.info, false), c.refs_local);
  // A null entry stands for a local symbol, so whatever the row holds, it is not dynamic and it
  // binds locally.
  EXPECT_FALSE(_kel_elf_dynamic_symbol_p(nullptr, &link.info, false));
  EXPECT_TRUE(_kel_elf_symbol_refs_local_p(nullptr, &link.info, false));
}

constexpr unsigned int SO = KEL_LINK_OUTPUT_SHARED;
constexpr unsigned int PDE = KEL_LINK_OUTPUT_PDE;

// After the type, the booleans run: defined_regular, forced_local, dynamic, symbolic, unique, then
// the two expected answers. The predicates are not simple opposites: protected_function expects
// false from both. The hidden and forced_local rows keep a dynamic index and still expect local
// binding, so an index alone does not make a symbol dynamic.
INSTANTIATE_TEST_SUITE_P(
    Cases, Predicates,
    ::testing::Values(
        predicate_case{"shared_default", SO, STV_DEFAULT, STT_FUNC, true,
                       false, true, false, false, true, false},
        predicate_case{"executable_default", PDE, STV_DEFAULT, STT_FUNC, true,
                       false, true, false, false, false, true},
        predicate_case{"undefined", SO, STV_DEFAULT, STT_FUNC, false, false,
                       true, false, false, true, false},
        predicate_case{"hidden", SO, STV_HIDDEN, STT_OBJECT, true, false, true,
                       false, false, false, true},
        predicate_case{"forced_local", SO, STV_DEFAULT, STT_OBJECT, true, true,
                       true, false, false, false, true},
        predicate_case{"not_dynamic", SO, STV_DEFAULT, STT_OBJECT, true, false,
                       false, false, false, false, true},
        predicate_case{"symbolic", SO, STV_DEFAULT, STT_FUNC, true, false,
                       true, true, false, false, true},
        // A unique global never binds symbolically.
        predicate_case{"symbolic_unique", SO, STV_DEFAULT, STT_OBJECT, true,
                       false, true, true, true, true, false},
        // Protected data binds locally while protected data is internal
        // (the link's option 0); a protected function does not, with
        // local-protected false.
        predicate_case{"protected_data", SO, STV_PROTECTED, STT_OBJECT, true,
                       false, true, false, false, false, true},
        predicate_case{"protected_function", SO, STV_PROTECTED, STT_FUNC,
                       true, false, true, false, false, false, false}),
    [](const ::testing::TestParamInfo<predicate_case> &i) {
      // The name becomes part of the test's name, so it must be unique in the table and hold only
      // letters, digits and underscores.
      return std::string(i.param.name);
    });

// One protected, defined entry is kept throughout while the option, then the type, then the last
// argument change, so each expectation differs from an earlier one by a single input.
TEST(Predicates, ProtectedDataByTheLinksOption) {
  elf_link link("elf64-x86-64", KEL_LINK_OUTPUT_SHARED);
  ASSERT_NE(link.htab, nullptr);
  kel_section sec{};
  kel_elf_link_hash_entry *h = link.lookup("pdata", true);
  ASSERT_NE(h, nullptr);
  h->root.type = kel_link_hash_defined;
  h->root.u.def.section = &sec;
  h->defined_regular = 1;
  h->dynamic_index = 1;
  h->st_other = STV_PROTECTED;
  h->elf_type = STT_OBJECT;
  link.info.extern_protected_data = 0;
  EXPECT_TRUE(_kel_elf_symbol_refs_local_p(h, &link.info, false));
  // External by the option, or by the x86-64 back end's default.
  link.info.extern_protected_data = 1;
  EXPECT_FALSE(_kel_elf_symbol_refs_local_p(h, &link.info, false));
  // A value of -1 leaves the choice to the back end, which for this target gives the same answer
  // as 1.
  link.info.extern_protected_data = -1;
  EXPECT_FALSE(_kel_elf_symbol_refs_local_p(h, &link.info, false));
  // The option is still -1 here; only the type has changed.
  h->elf_type = STT_FUNC;
  EXPECT_FALSE(_kel_elf_symbol_refs_local_p(h, &link.info, false));
  // The last argument works in opposite directions in the two predicates: true makes the protected
  // function local here, yet makes it dynamic in the call that follows.
  EXPECT_TRUE(_kel_elf_symbol_refs_local_p(h, &link.info, true));
  // A protected function with not-local-protected set is dynamic.
  EXPECT_TRUE(_kel_elf_dynamic_symbol_p(h, &link.info, true));
}

// Both rows allocate from the same dynbss, so the second starts where the first ended. Row one
// puts 3 bytes at offset 5 with power 0 and leaves size 8. Row two needs power 3, finds 8 already
// aligned, and leaves size 16.
TEST(CopyRelocation, PlacedAtTheSymbolsOwnAlignment) {
  elf_link link;
  ASSERT_NE(link.htab, nullptr);
  kel_section data{}, dynbss{};
  // Power 4 is the upper limit on what a symbol's own position can claim. 0x48 is 9 times 8, so it
  // has three trailing zero bits and asks for power 3.
  data.alignment_power = 4;
  dynbss.size = 5;
  struct row {
    uint64_t value, size;
    uint64_t want_offset;
    uint32_t want_align;
  };
  // An odd address gives byte alignment; an 8-aligned one in a 16-aligned
  // section gives 8.
  for (const row &r : {row{0x21, 3, 5, 0}, row{0x48, 8, 8, 3}}) {
    kel_elf_link_hash_entry *h =
        link.lookup(("c" + std::to_string(r.value)).c_str(), true);
    ASSERT_NE(h, nullptr);
    h->root.type = kel_link_hash_defined;
    h->root.u.def.section = &data;
    h->root.u.def.value = r.value;
    h->size = r.size;
    ASSERT_TRUE(_kel_elf_adjust_dynamic_copy(&link.info, h, &dynbss));
    // The call moves the definition: the entry now points into dynbss, and its value is an offset
    // there instead of one in data.
    EXPECT_EQ(h->root.u.def.section, &dynbss);
    EXPECT_EQ(h->root.u.def.value, r.want_offset);
    EXPECT_EQ(dynbss.alignment_power, r.want_align);
    EXPECT_EQ(dynbss.size, r.want_offset + r.size);
  }
}

TEST(TlsSetup, TheFirstSectionTakesTheRunsLargestAlignment) {
  object_ptr out(kel_openw(path("tls.out").c_str(), "elf64-x86-64"));
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(kel_set_format(out.get(), kel_format_object));
  // The three thread-local sections have powers 3, 5 and 4, so the first must be raised from 3 to
  // 5. The power 6 of .data is larger but outside the run, and would show up if ordinary sections
  // were counted.
  const struct {
    const char *name;
    uint32_t flags, align;
  } sections[] = {{".text", KEL_SEC_ALLOC | KEL_SEC_CODE, 4},
                  {".tdata", KEL_SEC_ALLOC | KEL_SEC_THREAD_LOCAL, 3},
                  {".tdata.b", KEL_SEC_ALLOC | KEL_SEC_THREAD_LOCAL, 5},
                  {".tbss", KEL_SEC_ALLOC | KEL_SEC_THREAD_LOCAL, 4},
                  {".data", KEL_SEC_ALLOC, 6}};
  kel_section *tdata = nullptr;
  for (const auto &s : sections) {
    kel_section *sec = kel_make_section_with_flags(out.get(), s.name, s.flags);
    ASSERT_NE(sec, nullptr);
    sec->alignment_power = s.align;
    // Remembers only the first thread-local section, which is the one the setup must return.
    if (tdata == nullptr && (s.flags & KEL_SEC_THREAD_LOCAL) != 0) tdata = sec;
  }
  kel_link_info info{};
  EXPECT_EQ(_kel_elf_tls_setup(out.get(), &info), tdata);
  EXPECT_EQ(tdata->alignment_power, 5u);
}

TEST(RelocsCompatible, SameTargetOrSameArchitectureAndHook) {
  const kel_target *x64 = kel_find_target("elf64-x86-64", nullptr);
  const kel_target *x32 = kel_find_target("elf32-x86-64", nullptr);
  const kel_target *generic = kel_find_target("elf64-little", nullptr);
  ASSERT_TRUE(x64 != nullptr && x32 != nullptr && generic != nullptr);
  EXPECT_TRUE(_kel_elf_default_relocs_compatible(x64, x64));
  EXPECT_FALSE(_kel_elf_default_relocs_compatible(x64, x32));
  EXPECT_TRUE(_kel_elf_relocs_compatible(x64, x64));
  // The default check above refuses this kind of pair because the targets differ; here it is
  // accepted, so this routine looks beyond target identity. The generic target on the next line is
  // still refused.
  EXPECT_TRUE(_kel_elf_relocs_compatible(x32, x64));
  EXPECT_FALSE(_kel_elf_relocs_compatible(generic, x64));
}

}  // namespace
