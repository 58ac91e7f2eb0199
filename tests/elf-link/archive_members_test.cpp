// Archive member selection into an ELF link: the members pulled from
// llvm-ar archives equal those ld.lld --trace reports for the same inputs;
// the edge cases of the symbol map (no map, commons, weak references, a
// declining client) and the lookup of default-versioned map names.
#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

using namespace elf_link_test;

namespace {

// The members the client was offered and took.
std::vector<std::string> &taken() {
  static std::vector<std::string> names;
  return names;
}
bool decline = false;

bool take_member(kel_link_info *, kel *member, const char *, kel **) {
  if (decline) return false;
  taken().push_back(member->filename);
  return true;
}

const kel_link_callbacks archive_callbacks = [] {
  kel_link_callbacks c = recording_callbacks;
  c.add_archive_member = take_member;
  return c;
}();

// A link of the object MAIN and then ARCHIVE; the result of adding the
// archive.
bool link_archive(elf_link &link, const char *main, const char *archive) {
  taken().clear();
  link.info.callbacks = &archive_callbacks;
  kel *m = link.add_input(main);
  EXPECT_NE(m, nullptr);
  if (m == nullptr || !kel_elf_link_add_symbols(m, &link.info)) return false;
  object_ptr ar = kel_test::open_object(path(archive), nullptr,
                                        kel_format_archive);
  EXPECT_NE(ar, nullptr);
  if (ar == nullptr) return false;
  const bool ok = kel_elf_link_add_symbols(ar.get(), &link.info);
  link.inputs.push_back(std::move(ar));
  return ok;
}

class ArchiveMembers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // a1 needs b1, which needs c1: three passes over a map in the other
    // order.  m3 defines two needed names; m4 nothing needed; m8 only what
    // a weak reference names.
    assemble("am3.o", ".text\n.globl c1, c2\nc1: ret\nc2: ret\n");
    assemble("am2.o", ".text\n.globl b1\nb1: call c1\nret\n");
    assemble("am1.o", ".text\n.globl a1\na1: call b1\nret\n");
    assemble("am4.o", ".text\n.globl d1\nd1: ret\n");
    assemble("am8.o", ".text\n.globl wsym\nwsym: ret\n");
    assemble("amain.o",
             ".text\n.globl main\nmain: call a1\ncall c2\n.weak wsym\n"
             "call wsym\nret\n");
    run_ok("llvm-ar rc libam.a am3.o am2.o am4.o am8.o am1.o");
    // Commons: a common declaration and a function do not pull a member
    // for a common symbol; initialised data does.
    assemble("ac6.o", ".comm cdata,4,4\n");
    assemble("ac7.o", ".text\n.globl cfun\n.type cfun,@function\ncfun: ret\n");
    assemble("ac5.o", ".data\n.globl cdata\ncdata: .long 1\n");
    assemble("acmain.o", ".comm cdata,4,4\n.comm cfun,4,4\n");
    run_ok("llvm-ar rc libac.a ac6.o ac7.o ac5.o");
    run_ok("llvm-ar rc empty.a");
    run_ok("llvm-ar rcS nomap.a am1.o");
  }
};

TEST_F(ArchiveMembers, PulledAsLldTracesThem) {
  const std::string trace =
      run_output("ld.lld --trace -e main amain.o libam.a -o amain.out");
  std::set<std::string> lld;
  std::istringstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t open = line.find("libam.a(");
    if (open != std::string::npos)
      lld.insert(line.substr(open + 8, line.find(')', open) - open - 8));
  }
  ASSERT_EQ(lld.size(), 3u) << trace;

  elf_link link;
  ASSERT_TRUE(link_archive(link, "amain.o", "libam.a"));
  const std::set<std::string> ours(taken().begin(), taken().end());
  EXPECT_EQ(ours, lld);
  // Each once, in the order the passes reach them: am3 for c2 and am1 in
  // the first pass, am2 for b1 in the second; c1 then needs nothing more.
  EXPECT_EQ(taken(), (std::vector<std::string>{"am3.o", "am1.o", "am2.o"}));
  kel_elf_link_hash_entry *c1 = link.lookup("c1");
  ASSERT_NE(c1, nullptr);
  EXPECT_EQ(c1->root.type, kel_link_hash_defined);
  kel_elf_link_hash_entry *w = link.lookup("wsym");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->root.type, kel_link_hash_undefweak);
}

TEST_F(ArchiveMembers, CommonsMapsAndDecliningClients) {
  {
    // Only the member that defines the common name as data.
    elf_link link;
    ASSERT_TRUE(link_archive(link, "acmain.o", "libac.a"));
    EXPECT_EQ(taken(), (std::vector<std::string>{"ac5.o"}));
    EXPECT_EQ(link.lookup("cdata")->root.type, kel_link_hash_defined);
    EXPECT_EQ(link.lookup("cfun")->root.type, kel_link_hash_common);
  }
  {
    // An empty archive without a map adds nothing.
    elf_link link;
    EXPECT_TRUE(link_archive(link, "amain.o", "empty.a"));
    EXPECT_TRUE(taken().empty());
  }
  {
    elf_link link;
    kel_set_error(kel_error_none);
    EXPECT_FALSE(link_archive(link, "amain.o", "nomap.a"));
    EXPECT_EQ(kel_get_error(), kel_error_no_armap);
  }
  {
    // A client that declines every member: the link goes on without them.
    elf_link link;
    decline = true;
    EXPECT_TRUE(link_archive(link, "amain.o", "libam.a"));
    decline = false;
    EXPECT_TRUE(taken().empty());
    EXPECT_EQ(link.lookup("a1")->root.type, kel_link_hash_undefined);
  }
}

TEST_F(ArchiveMembers, DefaultVersionedMapNames) {
  elf_link link;
  object_ptr ar =
      kel_test::open_object(path("libam.a"), nullptr, kel_format_archive);
  ASSERT_NE(ar, nullptr);
  // Nothing of the name: no entry.
  EXPECT_EQ(_kel_elf_archive_symbol_lookup(ar.get(), &link.info, "v@@V1"),
            nullptr);
  kel_elf_link_hash_entry *bare = link.lookup("v", true);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(_kel_elf_archive_symbol_lookup(ar.get(), &link.info, "v@@V1"),
            bare);
  kel_elf_link_hash_entry *single = link.lookup("v@V1", true);
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(_kel_elf_archive_symbol_lookup(ar.get(), &link.info, "v@@V1"),
            single);
  kel_elf_link_hash_entry *exact = link.lookup("v@@V1", true);
  EXPECT_EQ(_kel_elf_archive_symbol_lookup(ar.get(), &link.info, "v@@V1"),
            exact);
  // A hidden version is looked up as it is.
  EXPECT_EQ(_kel_elf_archive_symbol_lookup(ar.get(), &link.info, "w@V1"),
            nullptr);
}

}  // namespace
