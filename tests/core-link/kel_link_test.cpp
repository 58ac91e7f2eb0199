// kel-link against ld.lld: raw binary images, Intel hex and S-record
// outputs of x86-64 and i386 objects and archives, archive member
// selection, and the refusal of generic ELF inputs with relocations.
#include <cstring>

#include "fixtures.h"

using namespace link_test;

namespace {

const char *const main_src = R"(
extern int counter; extern int *ptrs[]; int helper(int);
extern int weak_fn(void) __attribute__((weak));
extern int weak_data __attribute__((weak));
extern int wrapped(int); int kept(void); int grouped(void);
static const char msg[] = "hello world";
int table[4] = {1, 2, 3, 4};
int *ptr = &table[2];
long long big = 0x1122334455667788LL;
int (*fp)(int) = helper;
int first(void) { return 42; }
int main(void) {
  int s = helper(counter) + *ptrs[1] + msg[3] + wrapped(3) + grouped();
  if (weak_fn) s += weak_fn();
  if (&weak_data) s += weak_data;
  return s + *ptr + fp(1) + (int)big;
}
)";
const char *const lib1_src = R"(
int counter = 7; int other = 3; int *ptrs[] = {&counter, &other};
int helper(int x) { return x * 2 + other; }
int __real_wrapped(int);
int __wrap_wrapped(int x) { return __real_wrapped(x) + 100; }
)";
const char *const lib2_src = "int wrapped(int x) { return x + 1; }\n";
const char *const kept_src = "int kept(void) { return 11; }\n";
// A group: g1 needs g2, g2 needs g1 again.
const char *const g1_src =
    "int g2(void); int grouped(void) { return g2() + 1; } "
    "int g1b(void) { return 5; }\n";
const char *const g2_src = "int g1b(void); int g2(void) { return g1b(); }\n";

struct binary_case {
  const char *name;
  const char *cflags;
};

class BinaryImage : public ::testing::TestWithParam<binary_case> {};

TEST_P(BinaryImage, EqualsTheReferenceLinker) {
  const binary_case &c = GetParam();
  const std::string m = c.name;
  cc("main" + m, main_src, c.cflags);
  cc("lib1" + m, lib1_src, c.cflags);
  cc("lib2" + m, lib2_src, c.cflags);
  cc("kept" + m, kept_src, c.cflags);
  cc("g1" + m, g1_src, c.cflags);
  cc("g2" + m, g2_src, c.cflags);
  ar("l" + m + ".a", "lib1" + m + ".o lib2" + m + ".o kept" + m + ".o");
  ar("ga" + m + ".a", "g1" + m + ".o");
  ar("gb" + m + ".a", "g2" + m + ".o");
  write_file("script.ld", link_script());
  const std::string inputs = "--wrap=wrapped -u kept main" + m + ".o l" + m +
                             ".a --start-group ga" + m + ".a gb" + m +
                             ".a --end-group";
  std::string out;
  ASSERT_EQ(run("ld.lld --threads=1 -O0 -T script.ld --oformat=binary -e main " +
                    inputs + " -o ref" + m + ".bin",
                &out),
            0)
      << out;
  ASSERT_EQ(run("ld.lld --threads=1 -O0 -T script.ld -e main " + inputs +
                    " -o ref" + m + ".elf",
                &out),
            0)
      << out;
  for (const char *format : {"binary", "ihex", "srec"}) {
    const std::string o = "kel" + m + "." + format;
    ASSERT_EQ(run(kel_link() + " --oformat " + format +
                      " -Ttext=0x100000 -e main " + inputs + " -o " + o,
                  &out),
              0)
        << format << ": " << out;
    EXPECT_EQ(out, "") << format;
  }
  const std::string ref = read_file("ref" + m + ".bin");
  ASSERT_GT(ref.size(), 64u);
  EXPECT_TRUE(read_file("kel" + m + ".binary") == ref);

  // Intel hex, decoded by llvm-objcopy, with the reference's entry point.
  ASSERT_EQ(run("llvm-objcopy -I ihex -O binary kel" + m + ".ihex hex" + m +
                    ".bin",
                &out),
            0)
      << out;
  EXPECT_TRUE(read_file("hex" + m + ".bin") == ref);
  std::string entry_ref = sh_output(
      "llvm-readelf -h " + path("ref" + m + ".elf") + " | grep Entry");
  ASSERT_EQ(run("llvm-objcopy -I ihex -O elf32-i386 kel" + m + ".ihex hex" +
                    m + ".elf",
                &out),
            0);
  std::string entry_hex = sh_output(
      "llvm-readelf -h " + path("hex" + m + ".elf") + " | grep Entry");
  EXPECT_EQ(entry_hex, entry_ref);
  EXPECT_NE(entry_ref.find("0x1000"), std::string::npos);

  // S-records read back: the same image at the same address, the same
  // entry point.
  kel *srec = kel_openr(path("kel" + m + ".srec").c_str(), "srec");
  ASSERT_NE(srec, nullptr);
  ASSERT_TRUE(kel_check_format(srec, kel_format_object));
  std::string image(ref.size(), '\0');
  for (kel_section *s = srec->first_section; s != nullptr; s = s->next) {
    ASSERT_GE(s->lma, 0x100000u);
    ASSERT_LE(s->lma - 0x100000u + s->size, image.size());
    ASSERT_TRUE(kel_get_section_contents(srec, s, &image[s->lma - 0x100000u],
                                         0, s->size));
  }
  EXPECT_TRUE(image == ref);
  char want[64];
  snprintf(want, sizeof want, "0x%llx",
           static_cast<unsigned long long>(srec->start_address));
  EXPECT_NE(entry_ref.find(want), std::string::npos) << entry_ref;
  kel_close(srec);
}

INSTANTIATE_TEST_SUITE_P(Targets, BinaryImage,
                         ::testing::Values(binary_case{"x86_64", ""},
                                           binary_case{"i386", "-m32"}),
                         [](const auto &i) { return std::string(i.param.name); });

// Archive member selection, recorded as --why-extract records it.
struct extract_case {
  const char *name;
  const char *args;
};

class WhyExtract : public ::testing::TestWithParam<extract_case> {
 protected:
  static void SetUpTestSuite() {
    cc("wa", "extern int f1(void); extern int g __attribute__((weak));\n"
             "int main(void){ return f1() + (&g ? g : 0); }\n");
    // m1 defines two needed symbols; m2 is reached through m1; m3 only
    // through -u; g stays weak undefined otherwise; m4 only by -e.
    cc("wm1", "int f2(void); int f1(void){return f2();} int x1(void){return 1;}\n");
    cc("wm2", "int x1(void); int f2(void){return 2;} int f3(void){return x1();}\n");
    cc("wm3", "int g = 5; int uu(void){return 7;}\n");
    cc("wm4", "int ent(void){return 9;}\n");
    ar("w.a", "wm1.o wm2.o wm3.o wm4.o");
    write_file("script.ld", link_script());
  }
};

TEST_P(WhyExtract, EqualsTheReferenceLinker) {
  const extract_case &c = GetParam();
  const std::string args = std::string(c.args) + " wa.o w.a";
  std::string out;
  ASSERT_EQ(run("ld.lld --threads=1 -O0 -T script.ld --oformat=binary " + args +
                    " -o why.bin --why-extract=why-ref.txt",
                &out),
            0)
      << out;
  ASSERT_EQ(run(kel_link() + " --oformat binary -Ttext=0x100000 " + args +
                    " -o whyk.bin --why-extract=why-kel.txt",
                &out),
            0)
      << out;
  EXPECT_EQ(read_file("why-kel.txt"), read_file("why-ref.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Chains, WhyExtract,
    ::testing::Values(extract_case{"plain", "-e main"},
                      extract_case{"undefined", "-e main -u uu"},
                      extract_case{"entry", "-e ent"}),
    [](const auto &i) { return std::string(i.param.name); });

// Without a group, a member of an earlier archive that a later archive's
// member needs is not pulled: exactly the back references the reference
// linker warns about, and every symbol reported undefined is one of theirs.
TEST(ArchiveOrder, UnpulledMembersAreTheBackReferences) {
  cc("bmain", "int a1(void); int main(void){ return a1(); }\n");
  cc("ba1", "int b1(void); int a1(void){ return b1(); }\n");
  cc("ba2", "int a2(void){ return 2; } int a2b(void){ return 3; }\n");
  cc("bb1", "int a2(void); int a2b(void); int b1(void){ return a2() + a2b(); }\n");
  ar("ba.a", "ba1.o ba2.o");
  ar("bb.a", "bb1.o");
  write_file("script.ld", link_script());
  std::string ref, kel;
  ASSERT_EQ(run("ld.lld --threads=1 -O0 -T script.ld --oformat=binary "
                "--warn-backrefs bmain.o ba.a bb.a -o br.bin",
                &ref),
            0)
      << ref;
  EXPECT_NE(run(kel_link() + " --oformat binary -t bmain.o ba.a bb.a -o bk.bin",
                &kel),
            0);
  // The reference warns that bb.a(bb1.o) refers to ba.a(ba2.o).
  EXPECT_NE(ref.find("refers to ba.a(ba2.o)"), std::string::npos) << ref;
  EXPECT_EQ(kel.find("ba.a(ba2.o)\n"), std::string::npos) << kel;
  EXPECT_NE(kel.find("ba.a(ba1.o)\n"), std::string::npos) << kel;
  EXPECT_NE(kel.find("bb.a(bb1.o)\n"), std::string::npos) << kel;
  const std::string nm = sh_output("llvm-nm --defined-only " + path("ba2.o"));
  size_t at = 0, undefined = 0;
  while ((at = kel.find("undefined symbol: ", at)) != std::string::npos) {
    at += strlen("undefined symbol: ");
    const std::string name = kel.substr(at, kel.find('\n', at) - at);
    EXPECT_NE(nm.find(" " + name + "\n"), std::string::npos) << name;
    ++undefined;
  }
  EXPECT_EQ(undefined, 2u) << kel;
  EXPECT_FALSE(kel_test::exists(path("bk.bin")));
}

// Generic ELF inputs know no relocations: an aarch64 object with one is
// refused with its machine number.
TEST(GenericElf, RelocationsAreRefused) {
  as("arm", ".text\n.globl main\nmain: bl foo\n ret\n", "aarch64");
  as("arm_plain", ".text\n.globl foo\nfoo: ret\n", "aarch64");
  std::string out;
  EXPECT_NE(run(kel_link() + " --oformat binary arm.o -o arm.bin", &out), 0);
  EXPECT_NE(out.find("arm.o: Relocations in generic ELF (EM: 183)"),
            std::string::npos)
      << out;

  link_context ctx;
  kel *arm = ctx.open("arm.o");
  ASSERT_NE(arm, nullptr);
  EXPECT_STREQ(arm->target->name, "elf64-little");
  kel_set_error(kel_error_none);
  EXPECT_FALSE(arm->target->link_add_symbols(arm, &ctx.info));
  EXPECT_EQ(kel_get_error(), kel_error_wrong_format);
  // Without relocations the symbols are added.
  kel *plain = ctx.open("arm_plain.o");
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(plain->target->link_add_symbols(plain, &ctx.info));
  kel_link_hash_entry *h = ctx.lookup("foo");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->type, kel_link_hash_defined);
}

// Archives without a symbol map; the generic and the ELF member selection
// pull the same members.
TEST(ArchivePulling, NoIndexAndBothSelectionsAgree) {
  cc("pa", "int p1(void); int main(void){ return p1(); }\n");
  cc("pm1", "int p2(void); int p1(void){return p2();}\n");
  cc("pm2", "int p2(void){return 2;}\n");
  cc("pm3", "int p3(void){return 3;}\n");
  ar("p.a", "pm1.o pm2.o pm3.o");
  ar("pnoindex.a", "pm1.o pm2.o", "rcS");
  for (int generic = 0; generic < 2; ++generic) {
    link_context ctx;
    kel *a = ctx.open("pa.o");
    kel *lib = ctx.open("p.a", kel_format_archive);
    ASSERT_TRUE(a != nullptr && lib != nullptr);
    auto add = generic ? _kel_generic_link_add_symbols : kel_elf_link_add_symbols;
    ASSERT_TRUE(add(a, &ctx.info));
    ASSERT_TRUE(add(lib, &ctx.info));
    std::vector<std::string> pulled;
    for (const call &c : calls())
      if (c.kind == "add_archive_member") pulled.push_back(c.detail);
    EXPECT_EQ(pulled, (std::vector<std::string>{"pm1.o", "pm2.o"})) << generic;

    kel *noindex = ctx.open("pnoindex.a", kel_format_archive);
    ASSERT_NE(noindex, nullptr);
    kel_set_error(kel_error_none);
    EXPECT_FALSE(add(noindex, &ctx.info));
    EXPECT_EQ(kel_get_error(), kel_error_no_armap);
  }
}

}  // namespace

namespace {

// ELF member selection: a common in the link pulls only a member that
// defines the name as data; a map name with a default version finds the
// link's bare name.
TEST(ArchivePulling, CommonsAndVersionedNames) {
  as("cmain", ".comm cd,4,4\n.comm cf,4,4\n.text\n.globl main\nmain: call vf\n ret\n");
  as("cdata", ".data\n.globl cd\ncd: .long 5\n");
  as("cfunc", ".text\n.globl cf\n.type cf,@function\ncf: ret\n");
  as("cver", ".text\n.globl vf_impl\n.symver vf_impl, vf@@V1\nvf_impl: ret\n");
  ar("c.a", "cdata.o cfunc.o cver.o");
  link_context ctx;
  kel *m = ctx.open("cmain.o");
  kel *lib = ctx.open("c.a", kel_format_archive);
  ASSERT_TRUE(m && lib);
  ASSERT_TRUE(kel_elf_link_add_symbols(m, &ctx.info));
  ASSERT_TRUE(kel_elf_link_add_symbols(lib, &ctx.info));
  std::vector<std::string> pulled;
  for (const call &c : calls())
    if (c.kind == "add_archive_member") pulled.push_back(c.detail);
  EXPECT_EQ(pulled, (std::vector<std::string>{"cdata.o", "cver.o"}));
  EXPECT_EQ(ctx.lookup("cd")->type, kel_link_hash_defined);
  EXPECT_EQ(ctx.lookup("cf")->type, kel_link_hash_common);
}

}  // namespace

// The output takes the named file's place only once it is complete: a
// file-size limit, a full device, a failed link and a signal leave the
// file as it was and no temporary file behind.
TEST(KelLinkOutput, FailuresLeaveTheNamedFileAsItWas) {
  const std::string dir = "replace";
  ASSERT_EQ(run("rm -rf " + dir + " && mkdir " + dir), 0);
  cc(dir + "/p", "int v = 3;\nint _start(void) { return v; }\n");
  cc(dir + "/u", "extern int missing(void);\nint _start(void) { return missing(); }\n");
  const std::string out = dir + "/out";
  // The output is larger than the 1 KB limit below.
  const std::string link = kel_link() + " -e _start " + dir + "/p.o -o " + out;
  auto is_good = [&] { return read_file(out) == "good\n"; };
  auto temporaries = [&] {
    std::string listing;
    run("ls -A " + dir + " | grep -c '^\\.kel-' || true", &listing);
    return listing;
  };
  struct failing {
    const char *name;
    std::string command;
    const char *message;
  } const cases[] = {
      {"size_limit", "ulimit -f 1; " + link, "File too large"},
      {"failed_link", kel_link() + " -e _start " + dir + "/u.o -o " + out, "missing"},
  };
  for (const failing &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(out, "good\n");
    std::string text;
    EXPECT_NE(run(c.command, &text), 0);
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_TRUE(is_good());
    EXPECT_EQ(temporaries(), "0\n");
  }

  // A device is written in place and stays a device.
  std::string text;
  EXPECT_NE(run(link.substr(0, link.rfind(" -o ")) + " -o /dev/full", &text), 0);
  EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
  struct stat st;
  ASSERT_EQ(stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  // A signal while the link waits for an input (a fifo) removes the
  // temporary file.
  write_file(out, "good\n");
  ASSERT_EQ(run("rm -f " + dir + "/fifo.o && mkfifo " + dir + "/fifo.o"), 0);
  EXPECT_NE(run("(" + kel_link() + " -e _start " + dir + "/fifo.o -o " + out +
                    " & pid=$!; sleep 0.3; kill -TERM $pid; wait $pid)"),
            0);
  EXPECT_TRUE(is_good());
  EXPECT_EQ(temporaries(), "0\n");

  // A good link replaces the file, with the mode a new file gets.
  ASSERT_EQ(run(link), 0);
  EXPECT_FALSE(is_good());
  EXPECT_EQ(temporaries(), "0\n");
  ASSERT_EQ(stat(path(out).c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0100, 0u);
}
