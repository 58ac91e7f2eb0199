// Linking PE images: the COFF link hash table and the adding of pei
// objects' symbols (weak externals, COMDAT string constants, commons,
// section symbols), on clang objects converted by obj2pei.py.

#include <algorithm>
#include <cinttypes>
#include <fstream>

#include "support.h"
#include "kel/coff-link.h"
#include "pe-link-fixture.h"

namespace {

using namespace pe_test;

const std::string obj2pei = "python3 '" KEL_SOURCE_DIR "/tests/coff/obj2pei.py' ";

// Compiles SOURCE for TRIPLE into NAME.pei; false on failure.
bool make_pei(const std::string &name, const char *triple, const char *source,
              const std::string &flags = "") {
  {
    // The stream lives in its own block so that it is flushed and closed before clang opens the
    // file.
    std::ofstream f(path(name + ".c"));
    f << source;
  }
  // The && chain stops at the first failing step, so obj2pei.py never runs on an object that clang
  // failed to write.
  return run(std::string("clang --target=") + triple + " -fno-addrsig " + flags + " -c " +
             name + ".c -o " + name + ".obj") &&
         run(obj2pei + name + ".obj " + name + ".pei");
}

struct reports {
  // Holds more than multiple definitions: on_undefined and on_overflow below add "undefined:NAME"
  // and "overflow:NAME" to the same list. In a test that installs those callbacks, an empty list
  // therefore means that none of the three was reported.
  std::vector<std::string> multiple;
  // The callbacks get no pointer to their fixture, so they find the list through this static. Each
  // new link_fixture points it at its own list, so callbacks are to run only while the newest
  // fixture is alive.
  static reports *current;
};
reports *reports::current = nullptr;

// A definition in a duplicate section that was left out is no second
// definition.
void on_multiple(kel_link_info *, kel_link_hash_entry *h, kel *, kel_section *sec, kel_vma) {
  // A section that was left out is recognised by its output section being the absolute section,
  // the same mark lay_out_and_link gives to sections it places nowhere.
  if (sec != nullptr && sec->output_section == kel_abs_section_ptr) return;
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

  // A failure to open the output or set its format returns early with info.link_hash still null,
  // which is what the tests assert on. The object holds pointers into itself (info.callbacks,
  // info.inputs_tail, reports::current), so it must stay where it was built and not be copied.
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
    // A null out means that lay_out_and_link has already closed the output. Otherwise the hash
    // table goes first, through its own destroy hook, while the output it belongs to is still
    // open.
    if (out != nullptr) {
      if (out->link.hash != nullptr && out->link.hash->destroy != nullptr)
        out->link.hash->destroy(out);
      kel_close_all_done(out);
    }
    // Hash entries refer to sections of the inputs, so the inputs are closed only after the table
    // and the output are gone.
    for (kel *in : inputs) kel_close(in);
  }
  bool add(const std::string &file) {
    kel *in = kel_openr(path(file).c_str(), nullptr);
    if (in == nullptr || !kel_check_format(in, kel_format_object)) {
      // The input is not in the inputs vector yet, so the destructor would not close it.
      if (in != nullptr) kel_close(in);
      return false;
    }
    // From here on the fixture owns the input and closes it, even when adding its symbols fails
    // below.
    inputs.push_back(in);
    *info.inputs_tail = in;
    // inputs_tail holds the address of the next link to fill: the first add writes info.inputs,
    // the second writes the first input's link.next_input. The list thus keeps the order of the
    // add calls, as the vector does.
    info.inputs_tail = &in->link.next_input;
    return out->target->link_add_symbols(in, &info);
  }
  kel_coff_link_hash_entry *find(const char *name) {
    // The lookup returns the generic entry; the cast holds only while root is the first member of
    // the COFF entry and the table was created by a COFF target. A name not in the table gives
    // null.
    return reinterpret_cast<kel_coff_link_hash_entry *>(
        kel_link_hash_lookup(info.link_hash, name, false, false, false));
  }
};

// Neither symbol has an ordinary strong definition: helper is weak, and common_thing has no
// initializer, so it becomes a common symbol when compiled with -fcommon.
const char kWeakMingw[] = R"(
int __attribute__((weak)) helper(void) { return 7; }
__attribute__((aligned(64))) int common_thing;
)";

TEST(PeLinkAdd, TableHoldsCoffEntriesAndSymbolsOfPeiObjects) {
  // Without -fcommon current clang would define common_thing in .bss, and the entry checked below
  // would not be a common.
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
  // The power counts bits: the source asks for 64 bytes, which is 2**6, and the entry holds 2,
  // which is 4 bytes.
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
  // The callback is a plain function pointer, so the lambda captures nothing and reaches found
  // through the data argument. Returning true keeps the traversal going over the remaining
  // entries.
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
  // The input was opened here and not through add, so the fixture does not own it and the test
  // closes it.
  kel_close(junk);
}

}  // namespace

namespace {

void on_undefined(kel_link_info *, const char *name, kel *, kel_section *, kel_vma, bool) {
  reports::current->multiple.push_back(std::string("undefined:") + name);
}
void on_overflow(kel_link_info *, kel_link_hash_entry *, const char *name, const char *,
                 kel_vma, kel *, kel_section *, kel_vma) {
  // The name can be null, and building a std::string from null is undefined, hence the "?".
  reports::current->multiple.push_back(std::string("overflow:") + (name ? name : "?"));
}

// The group an input section goes to: the part of its name before '$'.
std::string group_of(const char *name) {
  // ".text$b" gives ".text"; a name without '$', such as ".rdata", is its own group.
  const char *d = std::strchr(name, '$');
  return d != nullptr ? std::string(name, d) : std::string(name);
}

// Lays the allocated input sections out into output sections by group,
// from RVA 0x1000, each output section on its own page, and runs the
// final link; the result of the link and the close.
bool lay_out_and_link(link_fixture &l, kel_vma base, const char *entry) {
  // The inputs must have been added before this call. On success l.out becomes null; on a failure
  // before the close it stays set, so the fixture still cleans it up and a test can look at the
  // headers that were filled in.
  kel *out = l.out;
  if (!out->target->set_arch_mach(out, kel_arch_i386,
                                  std::strcmp(out->target->name, "pei-x86-64") == 0
                                      ? kel_mach_x86_64
                                      : 0))
    return false;
  pe_opthdr &o = kel_pe_data(out)->pe_opthdr;
  o.ImageBase = base;
  // The rounding of dot below uses the same 0x1000; the two must change together or sections would
  // no longer start on the alignment the header states.
  o.SectionAlignment = 0x1000;
  o.FileAlignment = 0x200;
  o.MajorSubsystemVersion = 6;
  o.MajorOperatingSystemVersion = 6;
  o.Subsystem = 3;
  o.SizeOfStackReserve = 0x100000;
  o.SizeOfStackCommit = 0x1000;
  out->flags |= KEL_FLAG_EXECUTABLE | KEL_FLAG_DEMAND_PAGED;
  kel_vma dot = base + 0x1000;
  // The order here fixes the addresses the tests expect. With each group present and under a page
  // in size, .text is at RVA 0x1000, .rdata at 0x2000, .data at 0x3000, .pdata at 0x4000 and
  // .xdata at 0x5000. A group without members takes no page, and the later ones move down.
  for (const char *g : {".text", ".rdata", ".data", ".pdata", ".xdata", ".bss"}) {
    std::vector<kel_section *> members;
    // Sections that already have an output section are passed over, so whatever was decided about
    // them before the layout stands.
    for (kel *in : l.inputs)
      for (kel_section *s = in->first_section; s != nullptr; s = s->next)
        if ((s->flags & KEL_SEC_ALLOC) != 0 && (s->flags & KEL_SEC_EXCLUDE) == 0 &&
            s->output_section == nullptr && group_of(s->name) == g)
          members.push_back(s);
    if (members.empty()) continue;
    // Sorting by full name puts ".text" before ".text$a" and that before ".text$b". The sort is
    // stable, so sections of equal name keep the order in which their inputs were added.
    std::stable_sort(members.begin(), members.end(), [](kel_section *a, kel_section *b) {
      return std::strcmp(a->name, b->name) < 0;
    });
    kel_section *os = pe_link_fixture::place_members(
        out, g, dot, members,
        KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS | KEL_SEC_CODE | KEL_SEC_DATA |
            KEL_SEC_READONLY);
    if (os == nullptr) return false;
    // Rounds up to the next page: a .text of 0x23 bytes at 0x140001000 ends at 0x140001023, and
    // dot becomes 0x140002000. A section that ends exactly on a page boundary adds no further
    // page.
    dot = (dot + os->size + 0xfff) & ~kel_vma{0xfff};
  }
  // Sections that go nowhere are left out of the link.
  for (kel *in : l.inputs)
    for (kel_section *s = in->first_section; s != nullptr; s = s->next)
      if (s->output_section == nullptr) s->output_section = kel_abs_section_ptr;
  // The entry's address is the sum of its value, its section's offset in the output section and
  // that section's address, so it can be computed only after the placement above. An entry that is
  // absent or not plainly defined fails here, before the final link.
  kel_link_hash_entry *e = kel_link_hash_lookup(l.info.link_hash, entry, false, false, true);
  if (e == nullptr || e->type != kel_link_hash_defined) return false;
  if (!kel_set_start_address(out, e->u.def.value + e->u.def.section->output_offset +
                                      e->u.def.section->output_section->vma))
    return false;
  if (!out->target->final_link(out, &l.info)) return false;
  // l.out is cleared before the close, so the destructor does not close the output a second time,
  // even when the close reports a failure.
  kel *done = out;
  l.out = nullptr;
  const bool closed = kel_close(done);
  return closed;
}

// The address of each symbol the image's symbol table holds, by llvm-nm.
std::map<std::string, uint64_t> nm_addresses(const std::string &file) {
  std::map<std::string, uint64_t> m;
  std::istringstream in(output_of("llvm-nm " + file));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string addr, kind, name;
    // An undefined symbol's line has no address, so "U" lands in addr, the name in kind, and the
    // third read fails. The length test also keeps other text away from stoull, which throws on
    // input that is not a number.
    if (f >> addr >> kind >> name && addr.size() >= 8) m[name] = std::stoull(addr, nullptr, 16);
  }
  return m;
}

// The 8 bytes at VMA of FILE, from its section contents.
uint64_t quad_at(const std::string &file, uint64_t vma) {
  kel *obj = kel_openr(path(file).c_str(), nullptr);
  // All ones is the answer when the file cannot be read or no section holds all 8 bytes.
  uint64_t v = ~uint64_t{0};
  if (obj != nullptr && kel_check_format(obj, kel_format_object)) {
    for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
      if (vma >= s->vma && vma + 8 <= s->vma + s->size) {
        uint8_t b[8];
        if (kel_get_section_contents(obj, s, b, static_cast<kel_file_ptr>(vma - s->vma), 8)) {
          v = 0;
          // The bytes are little-endian, so the loop starts with the highest: 00 10 00 00 31 10 00
          // 00 gives 0x0000103100001000.
          for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
        }
        break;
      }
  }
  if (obj != nullptr) kel_close(obj);
  return v;
}

// The initializer of table needs the full address of helper, and the call helper(4) a relative
// one, so one source gives both kinds of relocation. The malformed-input tests patch the object
// made from it too.
const char kMainSource[] = R"(
int helper(int);
int (*table[2])(int) = {helper, 0};
const char *msg = "hi there";
int mainCRTStartup(void) { return table[0](3) + helper(4) + msg[1]; }
)";
const char kHelperSource[] = "int helper(int x) { return x * 2 + 1; }\n";

TEST(PeLinkFinal, ProgramOfTwoObjectsHasItsFieldsRelocated) {
  ASSERT_TRUE(make_pei("fmain", "x86_64-pc-windows-msvc", kMainSource, "-O1"));
  ASSERT_TRUE(make_pei("fhelp", "x86_64-pc-windows-msvc", kHelperSource, "-O1"));
  link_fixture l("pei-x86-64");
  l.callbacks.undefined_symbol = on_undefined;
  l.callbacks.reloc_overflow = on_overflow;
  // fmain.pei goes first so that mainCRTStartup opens .text at RVA 0x1000, which the checks of the
  // function table and of the entry point rely on.
  ASSERT_TRUE(l.add("fmain.pei"));
  ASSERT_TRUE(l.add("fhelp.pei"));
  ASSERT_TRUE(lay_out_and_link(l, 0x140000000, "mainCRTStartup"));
  EXPECT_TRUE(l.seen.multiple.empty());
  std::map<std::string, uint64_t> a = nm_addresses("out.exe");
  ASSERT_TRUE(a.count("helper") && a.count("table") && a.count("mainCRTStartup"))
      << output_of("llvm-nm out.exe");
  EXPECT_EQ(a["mainCRTStartup"] & 0xfff, 0u);
  // The pointer table holds the helper's address (ADDR64).
  EXPECT_EQ(quad_at("out.exe", a["table"]), a["helper"]);
  // The direct call (REL32) reaches the helper.
  const std::string dis = output_of("llvm-objdump -d --no-show-raw-insn out.exe");
  EXPECT_NE(dis.find("<helper>"), std::string::npos) << dis;
  // The function table entry (ADDR32NB) holds the function's begin and
  // end RVAs; its unwind data follows in .xdata.
  EXPECT_EQ(quad_at("out.exe", 0x140004000), (uint64_t{0x1031} << 32) | 0x1000);
  // Four bytes further on, the quad holds the end RVA in its low half, which the mask removes, and
  // the unwind data's RVA in its high half: 0x5000, the start of .xdata.
  EXPECT_EQ(quad_at("out.exe", 0x140004004) & 0xffffffff00000000u, uint64_t{0x5000} << 32);
  EXPECT_NE(dis.find("call"), std::string::npos) << dis;
  // The image's headers are what a loader reads.
  const std::string headers = output_of("llvm-readobj --file-headers out.exe");
  // The header holds the start address relative to the image base: 0x140001000 less 0x140000000.
  EXPECT_NE(headers.find("AddressOfEntryPoint: 0x1000"), std::string::npos) << headers;
  EXPECT_NE(headers.find("ImageBase: 0x140000000"), std::string::npos);
}

}  // namespace

namespace {

// Links the pei objects FILES with the layout above into out.exe; the
// result of the link.
bool link_files(link_fixture &l, const std::vector<std::string> &files, const char *entry) {
  // The callbacks are set here, ahead of both the adds and the final link. FILES may be empty when
  // the caller has already added the inputs itself.
  l.callbacks.undefined_symbol = on_undefined;
  l.callbacks.reloc_overflow = on_overflow;
  for (const std::string &f : files)
    if (!l.add(f)) return false;
  return lay_out_and_link(l, 0x140000000, entry);
}

// late is in ".text$b" and mainCRTStartup in ".text$a", so late gets the higher address although
// its object is linked first. Each multiplies the result of a call, so the call is no tail call
// and the function needs an unwind entry.
const char kUnsortedFirst[] = R"(
int other(int);
__attribute__((section(".text$b"))) int late(int x) { return other(x) * 3; }
)";
const char kUnsortedSecond[] = R"(
int late(int);
int other(int x) { return x + 1; }
__attribute__((section(".text$a"))) int mainCRTStartup(void) { return late(1) * 2; }
)";

TEST(PeLinkPostscript, FunctionTableIsSortedByBeginAddress) {
  ASSERT_TRUE(make_pei("ufirst", "x86_64-pc-windows-msvc", kUnsortedFirst, "-O1"));
  ASSERT_TRUE(make_pei("usecond", "x86_64-pc-windows-msvc", kUnsortedSecond, "-O1"));
  link_fixture l("pei-x86-64");
  ASSERT_TRUE(link_files(l, {"ufirst.pei", "usecond.pei"}, "mainCRTStartup"));
  EXPECT_TRUE(l.seen.multiple.empty());
  // The first object's entry (for the later function) comes first in
  // .pdata as laid out; after the link each entry's begin address
  // ascends.
  std::istringstream in(output_of("llvm-readobj --unwind out.exe | grep StartAddress:"));
  std::vector<uint64_t> begins;
  for (std::string s; std::getline(in, s);)
    if (s.find("0x") != std::string::npos)
      begins.push_back(std::stoull(s.substr(s.find("0x")), nullptr, 16));
  // At least two entries are needed, since a shorter list would count as sorted whatever the link
  // did.
  ASSERT_GE(begins.size(), 2u) << output_of("llvm-readobj --unwind out.exe");
  EXPECT_TRUE(std::is_sorted(begins.begin(), begins.end()));
}

// The 40 bytes are the size of the 64-bit TLS directory, four 8-byte and two 4-byte fields, and
// appear below as TLSTableSize 0x28.
const char kTlsSupport[] = R"(
__attribute__((used)) const char _tls_used[40] = {1};
int mainCRTStartup(void) { return 0; }
)";

// The two labels are 64 bytes apart, which is the 0x40 expected as IATSize; the quad after the end
// label is not counted.
const char kIatBounds[] = R"(
__asm__(".data\n.globl __IAT_start__\n__IAT_start__:\n.space 64\n"
        ".globl __IAT_end__\n__IAT_end__:\n.quad 0\n");
int mainCRTStartup(void) { return 0; }
)";

TEST(PeLinkPostscript, TlsAndImportAddressDirectoriesComeFromSymbols) {
  ASSERT_TRUE(make_pei("tls", "x86_64-pc-windows-msvc", kTlsSupport));
  {
    // Each link has its own block, so the first fixture has released its output and inputs before
    // the second opens the same out.exe.
    link_fixture l("pei-x86-64");
    ASSERT_TRUE(link_files(l, {"tls.pei"}, "mainCRTStartup"));
    // llvm-nm prints full addresses while the header holds relative ones, so the image base is
    // taken off.
    const uint64_t rva = nm_addresses("out.exe")["_tls_used"] - 0x140000000;
    char want[64];
    std::snprintf(want, sizeof want, "TLSTableRVA: 0x%" PRIX64, rva);
    const std::string h = output_of("llvm-readobj --file-headers out.exe");
    EXPECT_NE(h.find(want), std::string::npos) << h;
    EXPECT_NE(h.find("TLSTableSize: 0x28"), std::string::npos) << h;
  }
  ASSERT_TRUE(make_pei("iat", "x86_64-pc-windows-msvc", kIatBounds));
  {
    link_fixture l("pei-x86-64");
    ASSERT_TRUE(link_files(l, {"iat.pei"}, "mainCRTStartup"));
    const uint64_t rva = nm_addresses("out.exe")["__IAT_start__"] - 0x140000000;
    const std::string h = output_of("llvm-readobj --file-headers out.exe");
    char want[64];
    std::snprintf(want, sizeof want, "IATRVA: 0x%" PRIX64, rva);
    EXPECT_NE(h.find(want), std::string::npos) << h;
    EXPECT_NE(h.find("IATSize: 0x40"), std::string::npos) << h;
  }
}

}  // namespace

namespace {

// Defines .idata$2, .idata$4 and .idata$6, but only refers to .idata$5, weakly, so the link knows
// that name without a definition. From .idata$2 to .idata$4 is 20 bytes, the 0x14 checked as the
// import directory's size.
const char kImportsWithoutIat[] = R"(
__asm__(".data\n.globl \".idata$2\"\n\".idata$2\":\n.space 20\n"
        ".globl \".idata$4\"\n\".idata$4\":\n.quad 0\n"
        ".globl \".idata$6\"\n\".idata$6\":\n.quad 0\n");
extern char __attribute__((weak)) five[] __asm__(".idata$5");
char *p = five;
int mainCRTStartup(void) { return 0; }
)";

TEST(PeLinkPostscript, MissingImportAddressTableFailsTheLinkAfterTheImportDirectory) {
  ASSERT_TRUE(make_pei("noiat", "x86_64-pc-windows-msvc", kImportsWithoutIat));
  link_fixture l("pei-x86-64");
  EXPECT_FALSE(link_files(l, {"noiat.pei"}, "mainCRTStartup"));
  // The final link failed before lay_out_and_link gave up the output, so its header can still be
  // read from memory.
  ASSERT_NE(l.out, nullptr);
  kel_link_hash_entry *h = kel_link_hash_lookup(l.info.link_hash, ".idata$2", false, false, true);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->type, kel_link_hash_defined);
  const kel_vma at =
      h->u.def.value + h->u.def.section->output_offset + h->u.def.section->output_section->vma;
  // Directory 1 holds a relative address, not the address.
  const pe_opthdr &o = kel_pe_data(l.out)->pe_opthdr;
  EXPECT_EQ(o.DataDirectory[PE_IMPORT_TABLE].VirtualAddress, at - 0x140000000);
  EXPECT_EQ(o.DataDirectory[PE_IMPORT_TABLE].Size, 0x14u);
  EXPECT_EQ(o.DataDirectory[PE_IMPORT_ADDRESS_TABLE].VirtualAddress, 0u);
}

}  // namespace

namespace {

const char kGcSource[] = R"(
int used(int x) { return x + 1; }
int unused(int x) { return x * 5; }
int mainCRTStartup(void) { return used(2); }
)";

TEST(PeLinkGc, UnreachedSectionsAreRemovedAndTheirSymbolsHidden) {
  // -ffunction-sections gives each function a section of its own; in one shared .text, unused
  // could not be removed without used.
  ASSERT_TRUE(make_pei("gc", "x86_64-pc-windows-msvc", kGcSource, "-O1 -ffunction-sections"));
  link_fixture l("pei-x86-64");
  ASSERT_TRUE(l.add("gc.pei"));
  // The chain has this one root, and used is reached only through the call in mainCRTStartup. info
  // keeps a pointer to the local, so it must live until gc_sections returns.
  kel_sym_chain root{nullptr, "mainCRTStartup"};
  l.info.gc_keep_symbols = &root;
  ASSERT_TRUE(kel_section_already_linked_table_init());
  for (kel *in : l.inputs)
    for (kel_section *s = in->first_section; s != nullptr; s = s->next)
      l.out->target->section_already_linked(in, s, &l.info);
  ASSERT_TRUE(l.out->target->gc_sections(l.out, &l.info));
  kel_section_already_linked_table_free();
  kel_coff_link_hash_entry *used = l.find("used");
  kel_coff_link_hash_entry *unused = l.find("unused");
  ASSERT_NE(used, nullptr);
  ASSERT_NE(unused, nullptr);
  EXPECT_EQ(used->root.type, kel_link_hash_defined);
  EXPECT_TRUE(used->root.u.def.section->gc_mark);
  EXPECT_EQ((used->root.u.def.section->flags & KEL_SEC_EXCLUDE), 0u);
  // The removed function's symbol now lives nowhere, with a hidden class.
  EXPECT_EQ(unused->root.u.def.section, kel_und_section_ptr);
  EXPECT_EQ(unused->storage_class, C_HIDDEN);
  // Its section was removed; the function table stays.
  for (kel_section *s = l.inputs[0]->first_section; s != nullptr; s = s->next)
    if (std::strncmp(s->name, ".pdata", 6) == 0) EXPECT_TRUE(s->gc_mark) << s->name;
}

const char kInlineA[] = R"(
inline int twice(int x) { return 2 * x; }
int a(int x) { return twice(x); }
extern "C" int mainCRTStartup(void) { return a(1); }
)";
const char kInlineB[] = R"(
inline int twice(int x) { return 2 * x; }
int b(int x) { return twice(x) + 1; }
)";

TEST(PeLinkGc, InlineFunctionOfTwoObjectsIsKeptOnce) {
  for (const char *f : {"inla", "inlb"}) {
    const char *src = std::strcmp(f, "inla") == 0 ? kInlineA : kInlineB;
    {
      // The inline function needs C++, so make_pei, which writes and compiles a .c file, does not
      // fit here. At -O0 the calls to twice stay calls, and each object carries its own copy of
      // the function.
      std::ofstream o(path(std::string(f) + ".cpp"));
      o << src;
    }
    ASSERT_TRUE(run(std::string("clang++ --target=x86_64-pc-windows-msvc -fno-addrsig -O0 -c ") +
                    f + ".cpp -o " + f + ".obj && " + obj2pei + f + ".obj " + f + ".pei"));
  }
  link_fixture l("pei-x86-64");
  ASSERT_TRUE(kel_section_already_linked_table_init());
  // Each input's duplicate sections are decided as it is opened, before
  // its symbols are added.
  int dropped = 0;
  for (const char *f : {"inla.pei", "inlb.pei"}) {
    kel *in = kel_openr(path(f).c_str(), nullptr);
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(kel_check_format(in, kel_format_object));
    // These lines do by hand what add does, because add goes straight on to the symbols and leaves
    // no room for the duplicate check between the two steps. The fixture owns the input from here.
    l.inputs.push_back(in);
    *l.info.inputs_tail = in;
    l.info.inputs_tail = &in->link.next_input;
    for (kel_section *s = in->first_section; s != nullptr; s = s->next)
      if (l.out->target->section_already_linked(in, s, &l.info)) ++dropped;
    ASSERT_TRUE(l.out->target->link_add_symbols(in, &l.info));
  }
  kel_section_already_linked_table_free();
  // The second copy of the inline function and of its function-table
  // entries goes; no multiple definition is reported.
  EXPECT_GE(dropped, 1);
  EXPECT_TRUE(l.seen.multiple.empty());
  // The list is empty because both inputs are already in the fixture; naming them again would open
  // and add them a second time.
  ASSERT_TRUE(link_files(l, {}, "mainCRTStartup")) << kel_errmsg(kel_get_error());
  const std::string dis = output_of("llvm-objdump -d out.exe");
  size_t n = 0;
  // With the colon the text matches only the line that starts the function; a call's operand shows
  // the name without it.
  const std::string label = "<?twice@@YAHH@Z>:";
  for (size_t at = dis.find(label); at != std::string::npos; at = dis.find(label, at + 1)) ++n;
  EXPECT_EQ(n, 1u) << dis;
}

}  // namespace

namespace {

struct malformed_case {
  const char *what;  // pei-patch-reloc.py's patch
  // Becomes part of the patched file's name and the test's name suffix, where googletest takes
  // only letters, digits and underscores, and each suffix must be unique.
  const char *name;
};

class PeLinkMalformed : public ::testing::TestWithParam<malformed_case> {};

// A relocation naming the entry just past the symbol table, and a
// relocation count beyond the file, fail the link with a message.
TEST_P(PeLinkMalformed, FailsTheLinkWithAMessage) {
  const malformed_case &c = GetParam();
  ASSERT_TRUE(make_pei("mmain", "x86_64-pc-windows-msvc", kMainSource, "-O1"));
  ASSERT_TRUE(make_pei("mhelp", "x86_64-pc-windows-msvc", kHelperSource, "-O1"));
  const std::string bad = std::string("bad-") + c.name + ".pei";
  ASSERT_TRUE(run("python3 '" KEL_SOURCE_DIR "/tests/coff/pei-patch-reloc.py' mmain.pei " + bad +
                  " " + c.what));
  link_fixture l("pei-x86-64");
  // Cleared first, so that an error found afterwards comes from this link.
  kel_set_error(kel_error_none);
  // The bad input may be refused while its symbols are added or in the final link; link_files
  // returns false for either.
  EXPECT_FALSE(link_files(l, {bad, "mhelp.pei"}, "mainCRTStartup"));
  EXPECT_NE(kel_get_error(), kel_error_none);
}

INSTANTIATE_TEST_SUITE_P(Relocations, PeLinkMalformed,
                         ::testing::Values(malformed_case{"index", "index_past_table"},
                                           malformed_case{"count", "count_past_file"}),
                         [](const auto &i) { return std::string(i.param.name); });

}  // namespace

namespace {

// The stack sizes differ from the 0x100000 and 0x1000 that lay_out_and_link sets, so the header
// shows whether the commands took effect. The heap reserve has bit 31 set: as a signed 32-bit
// value 0x80000000 is -2147483648, which widened to 64 bits reads as 18446744071562067968.
const char kDirectives[] = R"(
__asm__(".section .drectve,\"yn\"\n"
        ".ascii \"-stack 0x200000,0x2000 -attr .data R -heap 0x80000000,0x10\"\n");
int counter = 5;
int mainCRTStartup(void) { return counter; }
)";

TEST(PeLinkFinal, EmbeddedCommandsSetSizesAndAttributes) {
  ASSERT_TRUE(make_pei("drectve", "x86_64-pc-windows-msvc", kDirectives));
  link_fixture l("pei-x86-64");
  ASSERT_TRUE(link_files(l, {"drectve.pei"}, "mainCRTStartup"));
  const std::string h = output_of("llvm-readobj --file-headers out.exe");
  EXPECT_NE(h.find("SizeOfStackReserve: 2097152"), std::string::npos) << h;
  EXPECT_NE(h.find("SizeOfStackCommit: 8192"), std::string::npos) << h;
  // A size beyond 31 bits is taken as the signed low 32 bits.
  EXPECT_NE(h.find("SizeOfHeapReserve: 18446744071562067968"), std::string::npos) << h;
  EXPECT_NE(h.find("SizeOfHeapCommit: 16"), std::string::npos) << h;
  // "-attr .data R" makes the input's .data read-only.
  kel_section *data = kel_get_section_by_name(l.inputs.at(0), ".data");
  ASSERT_NE(data, nullptr);
  EXPECT_NE(data->flags & KEL_SEC_READONLY, 0u);
  EXPECT_EQ(data->flags & KEL_SEC_CODE, 0u);
}

}  // namespace

namespace {

TEST(PeLinkFinal, SectionRelocationOrdersAreRefusedBeforeOutput) {
  ASSERT_TRUE(make_pei("sro", "x86_64-pc-windows-msvc", kHelperSource));
  link_fixture l("pei-x86-64");
  ASSERT_TRUE(l.add("sro.pei"));
  // The output section is made by hand because this test calls the final link directly, without
  // lay_out_and_link. Its 8 bytes are the width of the one KEL_RELOC_64 field placed in it.
  kel_section *os = kel_make_section_with_flags(
      l.out, ".data", KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_DATA | KEL_SEC_HAS_CONTENTS);
  ASSERT_NE(os, nullptr);
  ASSERT_TRUE(kel_set_section_size(l.out, os, 8));
  kel_link_order_reloc r{};
  r.code = KEL_RELOC_64;
  r.u.section = os;
  kel_link_order *lo = kel_new_link_order(l.out, os);
  ASSERT_NE(lo, nullptr);
  lo->type = kel_link_order_section_reloc;
  lo->size = 8;
  // The order holds only a pointer to the local r, which must therefore outlive the final link.
  lo->u.reloc.p = &r;
  l.info.output_kind = KEL_LINK_OUTPUT_RELOCATABLE;
  // Cleared so that the invalid-operation error below can only come from the final link.
  kel_set_error(kel_error_none);
  EXPECT_FALSE(l.out->target->final_link(l.out, &l.info));
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  // Nothing was laid out or written.
  EXPECT_FALSE(l.out->output_started);
}

}  // namespace
