// Linking PE images: the COFF link hash table and the adding of pei
// objects' symbols (weak externals, COMDAT string constants, commons,
// section symbols), on clang objects converted by obj2pei.py.

#include <fstream>

#include "support.h"
#include "kel/coff-link.h"

namespace {

using namespace pe_test;

const std::string obj2pei = "python3 '" KEL_SOURCE_DIR "/tests/coff/obj2pei.py' ";

// Compiles SOURCE for TRIPLE into NAME.pei; false on failure.
bool make_pei(const std::string &name, const char *triple, const char *source,
              const std::string &flags = "") {
  {
    std::ofstream f(path(name + ".c"));
    f << source;
  }
  return run(std::string("clang --target=") + triple + " -fno-addrsig " + flags + " -c " +
             name + ".c -o " + name + ".obj") &&
         run(obj2pei + name + ".obj " + name + ".pei");
}

struct reports {
  std::vector<std::string> multiple;
  static reports *current;
};
reports *reports::current = nullptr;

void on_multiple(kel_link_info *, kel_link_hash_entry *h, kel *, kel_section *, kel_vma) {
  reports::current->multiple.push_back(h->root.string);
}
bool on_archive_member(kel_link_info *, kel *, const char *, kel **) { return true; }

// A link of pei objects into an output of TARGET: the inputs' symbols
// added through the target's slots.
struct link_fixture {
  kel *out = nullptr;
  std::vector<kel *> inputs;
  kel_link_info info{};
  kel_link_callbacks callbacks{};
  reports seen;

  explicit link_fixture(const char *target) {
    reports::current = &seen;
    callbacks.multiple_definition = on_multiple;
    callbacks.add_archive_member = on_archive_member;
    out = kel_openw(path("out.exe").c_str(), target);
    if (out == nullptr || !kel_set_format(out, kel_format_object)) return;
    info.output = out;
    info.callbacks = &callbacks;
    info.keep_memory = 1;
    info.inputs_tail = &info.inputs;
    info.link_hash = out->target->link_hash_table_create(out);
  }
  ~link_fixture() {
    if (out != nullptr) {
      if (out->link.hash != nullptr && out->link.hash->destroy != nullptr)
        out->link.hash->destroy(out);
      kel_close_all_done(out);
    }
    for (kel *in : inputs) kel_close(in);
  }
  bool add(const std::string &file) {
    kel *in = kel_openr(path(file).c_str(), nullptr);
    if (in == nullptr || !kel_check_format(in, kel_format_object)) {
      if (in != nullptr) kel_close(in);
      return false;
    }
    inputs.push_back(in);
    return out->target->link_add_symbols(in, &info);
  }
  kel_coff_link_hash_entry *find(const char *name) {
    return reinterpret_cast<kel_coff_link_hash_entry *>(
        kel_link_hash_lookup(info.link_hash, name, false, false, false));
  }
};

const char kWeakMingw[] = R"(
int __attribute__((weak)) helper(void) { return 7; }
__attribute__((aligned(64))) int common_thing;
)";

TEST(PeLinkAdd, TableHoldsCoffEntriesAndSymbolsOfPeiObjects) {
  ASSERT_TRUE(make_pei("adda", "x86_64-w64-mingw32", kWeakMingw, "-fcommon"));
  link_fixture l("pei-x86-64");
  ASSERT_NE(l.info.link_hash, nullptr);
  ASSERT_TRUE(l.add("adda.pei"));
  // A weak external is added weak (undefined, its default named by its
  // aux entry), with its COFF class kept.
  kel_coff_link_hash_entry *weak = l.find("helper");
  ASSERT_NE(weak, nullptr);
  EXPECT_EQ(weak->root.type, kel_link_hash_undefweak);
  EXPECT_EQ(weak->storage_class, C_NT_WEAK);
  EXPECT_EQ(weak->symbol_index, -1);
  EXPECT_EQ(weak->aux_count, 1);
  EXPECT_NE(weak->aux, nullptr);
  // A common asking for 64-byte alignment is limited to the back end's
  // default section alignment (2**2).
  kel_coff_link_hash_entry *common = l.find("common_thing");
  ASSERT_NE(common, nullptr);
  ASSERT_EQ(common->root.type, kel_link_hash_common);
  EXPECT_EQ(common->root.u.c.common_info->alignment_power, 2u);
  EXPECT_EQ(common->storage_class, C_EXT);
}

TEST(PeLinkAdd, StringConstantsOfTwoObjectsAreAddedOnce) {
  static const char src_a[] = "const char *a(void) { return \"shared text\"; }\n";
  static const char src_b[] = "const char *b(void) { return \"shared text\"; }\n";
  ASSERT_TRUE(make_pei("stra", "x86_64-pc-windows-msvc", src_a));
  ASSERT_TRUE(make_pei("strb", "x86_64-pc-windows-msvc", src_b));
  link_fixture l("pei-x86-64");
  ASSERT_TRUE(l.add("stra.pei"));
  ASSERT_TRUE(l.add("strb.pei"));
  EXPECT_TRUE(l.seen.multiple.empty());
  // The one definition of the string constant is the first object's.
  bool found = false;
  kel_link_hash_traverse(
      l.info.link_hash,
      [](kel_link_hash_entry *h, void *data) {
        if (std::strncmp(h->root.string, "??_C", 4) == 0) {
          *static_cast<bool *>(data) = true;
          EXPECT_EQ(h->type, kel_link_hash_defined);
        }
        return true;
      },
      &found);
  EXPECT_TRUE(found);
  kel_coff_link_hash_entry *a = l.find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->root.type, kel_link_hash_defined);
}

TEST(PeLinkAdd, SymbolsOfTheWrongKindOfFileAreRefused) {
  ASSERT_TRUE(run("printf 'not an object' > junk.bin"));
  link_fixture l("pei-i386");
  ASSERT_NE(l.info.link_hash, nullptr);
  kel *junk = kel_openr(path("junk.bin").c_str(), "binary");
  ASSERT_NE(junk, nullptr);
  ASSERT_TRUE(kel_check_format(junk, kel_format_object));
  // A binary input has no COFF symbols to add.
  EXPECT_FALSE(l.out->target->link_add_symbols(junk, &l.info));
  kel_close(junk);
}

}  // namespace
