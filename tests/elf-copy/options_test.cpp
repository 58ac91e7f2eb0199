// kel-copy's options against llvm-objcopy's on the same inputs, the
// simple-format outputs read back, program headers made by yaml2obj, and
// malformed inputs that must fail without leaving a file behind.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/fixture-dir.h"

namespace {

using kel_test::path;
using kel_test::read_bytes;
using kel_test::scratch;

// Runs the command in a shell started in the scratch directory, so file names in the tests can be
// plain. The redirection at the end binds to the last command of the string, whose error text is
// then part of the result. In a pipeline, the status too is that of the last stage.
std::string run(const std::string &cmd, int *status = nullptr) {
  int rc = 0;
  std::string out = kel_test::sh_output("cd '" + scratch() + "' && " + cmd + " 2>&1", &rc);
  // The raw value is a wait status. A child that a signal ended has no exit code and is given -1,
  // which no test takes for a success (0) or for an orderly refusal (1).
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// The check is an EXPECT, which records the failure with the command and its output but does not
// return from the test. Callers that need the command's result wrap the call in ASSERT_TRUE to
// stop there.
bool ok(const std::string &cmd) {
  int st = 0;
  const std::string out = run(cmd, &st);
  EXPECT_EQ(st, 0) << cmd << "\n" << out;
  return st == 0;
}

const std::string kel_copy = KEL_COPY;

// googletest takes ownership of the object registered below and calls SetUp once before the first
// test, so the tests share these inputs and must write their results under other names.
class Fixtures : public ::testing::Environment {
 public:
  void SetUp() override {
    // f(1) gives 1 + 3 + 0, so a working copy of the program prints "a string 4". The thread-local
    // variable gives the linked programs thread-local storage as well.
    kel_test::write_text("c.c", R"(#include <stdio.h>
int counter = 3;
__thread int tls_var;
const char text[] = "a string";
int f(int x) { return x + counter + tls_var; }
int main(void) { printf("%s %d\n", text, f(1)); return 0; }
)");
    kel_test::write_text("l.c", "int lib_value(int x) { return x * 3; }\n");
    // Group ga has two members, .text.ga and .data.b, so that removing .data.b still leaves a
    // group with one. .data.c is in a group of its own, gc, which that removal must not touch.
    kel_test::write_text("grp.s", R"(  .section .text.ga,"axG",@progbits,ga,comdat
  .globl ga
ga: ret
  .section .data.b,"awG",@progbits,ga,comdat
b: .long 2
  .section .data.c,"awG",@progbits,gc,comdat
  .globl gc
gc: .long 3
)");
    // A program without a C library. It has initialised data, read-only data and a variable that
    // takes no room in the file, which the simple formats have to deal with. _start loops for
    // ever, so tiny.exe is only converted and must not be run.
    kel_test::write_text("start.c", R"(int data_word = 5;
const char message[] = "copied";
int bss_word;
void _start(void) { bss_word += data_word + message[0]; for (;;) {} }
)");
    // These calls drop the result of ok: a fixture that cannot be built is reported, and the tests
    // that need it then fail on their own.
    ok("clang -O1 -fno-pic -c start.c -o start.o && ld.lld -static start.o -o tiny.exe");
    ok("clang -O1 -g -c c.c -o cg.o");
    ok("clang -O1 -g -gz=zlib -c c.c -o cgz.o");
    ok("clang -fuse-ld=lld -O1 -g c.c -o cg.exe");
    ok("clang -fuse-ld=lld -O1 -static c.c -o cs.exe");
    ok("clang -fuse-ld=lld -O1 -g -fpic -shared l.c -o l.so");
    ok("llvm-mc -triple=x86_64-linux-gnu -filetype=obj grp.s -o grp.o");
  }
};
::testing::Environment *const fixtures =
    ::testing::AddGlobalTestEnvironment(new Fixtures);

// Section names of FILE, without the string tables a writer makes.
std::set<std::string> section_names(const std::string &file) {
  // The pattern wants digits between the brackets, which leaves out the heading row with "[Nr]",
  // and keeps the word after them. A row with a blank name gives an empty string.
  std::istringstream in(run("llvm-readelf -SW " + file +
                            " | sed -n 's/^ *\\[ *[0-9]*\\] \\([^ ]*\\) .*/\\1/p'"));
  // A set drops order and repeated names, so two files compare equal when the same names occur in
  // them, wherever the sections stand.
  std::set<std::string> names;
  for (std::string n; std::getline(in, n);)
    if (n != ".shstrtab" && n != ".strtab" && n != "NULL") names.insert(n);
  return names;
}

// The PT_LOAD headers without offsets and file sizes, and the sections of
// each segment.
std::string loads(const std::string &file) {
  // The first awk rule numbers the program headers in file order and notes which are loads. The
  // second prints address, load address, memory size and the flags, which take two fields when
  // written "R E". The third handles the later section-to-segment rows: "03" + 0 is 3, and the row
  // is printed only if header 3 was a load.
  return run("llvm-readelf -lW " + file +
             " | awk '/^  [A-Z]/ && $2 ~ /^0x/ { load[n++] = $1 == \"LOAD\" }"
             " $1 == \"LOAD\" { print $3, $4, $6, $7, $8 }"
             " /^   [0-9][0-9] / && load[$1 + 0] { print }'");
}

// The line with "file format" begins with the name of the dumped file. It is dropped because it
// would differ between any two files compared here.
std::string dwarf(const std::string &file) {
  return run("llvm-dwarfdump --debug-info --debug-line " + file +
             " | grep -v 'file format'");
}

// One option run. The four flags choose the comparisons: the first two are made against
// llvm-objcopy's output, the last two against the input itself.
struct option_case {
  // Names the test and also starts the names of both output files, so it must be unique and made
  // of letters, digits and underscores.
  const char *name;
  const char *input;
  const char *options;
  // Only the set of names is compared, not the order, size or contents of the sections.
  bool same_sections;
  bool same_loads;
  // The output must print what the input prints, so this is for complete programs that still hold
  // their code.
  bool runs;
  // Set where the debug information has to survive, even if it is stored in another form.
  bool same_dwarf;
};

class Options : public ::testing::TestWithParam<option_case> {};

// Both tools get the same options and input, and either one failing ends the test before outputs
// are compared. For "strip_all" the files are strip_all.kel and strip_all.ref.
TEST_P(Options, KeepWhatTheReferenceKeeps) {
  const option_case &c = GetParam();
  const std::string mine = std::string(c.name) + ".kel";
  const std::string ref = std::string(c.name) + ".ref";
  ASSERT_TRUE(ok(kel_copy + " " + c.options + " " + c.input + " " + mine));
  ASSERT_TRUE(ok(std::string("llvm-objcopy ") + c.options + " " + c.input +
                 " " + ref));
  if (c.same_sections) EXPECT_EQ(section_names(mine), section_names(ref));
  if (c.same_loads) EXPECT_EQ(loads(mine), loads(ref));
  if (c.runs) EXPECT_EQ(run("./" + mine), run(std::string("./") + c.input));
  // The dump is of the decoded debug information, so a compressed section and its plain form give
  // the same text. The input is the measure here, not the reference.
  if (c.same_dwarf) EXPECT_EQ(dwarf(mine), dwarf(c.input));
}

// Inputs cg.o and cgz.o are relocatable and have no loads to compare and nothing to run.
// "keep_debug" and "compress_gnu" do not compare section names with the reference. The "only"
// cases keep a few sections, so neither loads nor running is checked. The function at the end
// turns each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, Options,
    ::testing::Values(
        option_case{"strip_all", "cg.exe", "-S", true, true, true, false},
        option_case{"strip_debug", "cg.exe", "-g", true, true, true, false},
        option_case{"strip_debug_so", "l.so", "-g", true, true, false, false},
        option_case{"remove", "cg.exe", "-R .comment", true, true, true, false},
        option_case{"only", "cg.exe", "-j .text", true, false, false, false},
        option_case{"only_so", "l.so", "-j .dynsym -j .dynstr", true, false,
                    false, false},
        option_case{"keep_debug", "cg.exe", "--only-keep-debug", false, true,
                    false, true},
        option_case{"compress", "cg.o", "--compress-debug-sections", true,
                    false, false, true},
        option_case{"compress_gnu", "cg.o",
                    "--compress-debug-sections=zlib-gnu", false, false, false,
                    true},
        option_case{"decompress", "cgz.o", "--decompress-debug-sections",
                    true, false, false, true}),
    [](const auto &info) { return info.param.name; });

// Looks at the marks themselves, since equal DWARF text in the cases above would also come from a
// copy that left the sections as they were.
TEST(Options, CompressionMarksTheSections) {
  ASSERT_TRUE(ok(kel_copy + " --compress-debug-sections cg.o cz.o"));
  // The space before the name in the pattern keeps the row of .rela.debug_info out. The "C" in the
  // flags column is llvm-readelf's letter for SHF_COMPRESSED.
  EXPECT_NE(run("llvm-readelf -SW cz.o | grep ' .debug_info '").find(" C"),
            std::string::npos);
  ASSERT_TRUE(ok(kel_copy + " --compress-debug-sections=zlib-gnu cg.o cgnu.o"));
  // The zlib-gnu style has no section flag; the compressed section is known by its .zdebug name
  // instead.
  EXPECT_NE(run("llvm-readelf -SW cgnu.o").find(".zdebug_info"),
            std::string::npos);
  // cgz.o was compiled with -gz=zlib, so its sections come in with the flag, and the copy has to
  // clear it along with expanding the data.
  ASSERT_TRUE(ok(kel_copy + " --decompress-debug-sections cgz.o cd.o"));
  EXPECT_EQ(run("llvm-readelf -SW cd.o | grep ' .debug_info '").find(" C "),
            std::string::npos);
}

// The section holds the file's name, zero padding to a multiple of four and a checksum of the
// file's contents. The name "dbg.debug" and its null take 10 bytes, padded to 12, and the checksum
// makes 16. Equal dumps therefore mean that name, padding and checksum agree.
TEST(Options, DebugLinkHasTheReferenceBytes) {
  ok("cp cg.exe dbg.debug");
  ASSERT_TRUE(ok(kel_copy + " --add-gnu-debuglink=dbg.debug cs.exe dl.kel"));
  ASSERT_TRUE(ok("llvm-objcopy --add-gnu-debuglink=dbg.debug cs.exe dl.ref"));
  const std::string a = run("llvm-readelf -x .gnu_debuglink dl.kel");
  const std::string b = run("llvm-readelf -x .gnu_debuglink dl.ref");
  // Two dumps that both failed could be equal as well, so the name must first be seen in one of
  // them.
  EXPECT_NE(a.find("dbg.debug"), std::string::npos) << a;
  EXPECT_EQ(a, b);
}

TEST(Options, RemovingAGroupMemberShrinksTheGroup) {
  ASSERT_TRUE(ok(kel_copy + " -R .data.b grp.o grp.kel"));
  ASSERT_TRUE(ok("llvm-objcopy -R .data.b grp.o grp.ref"));
  // Removing a section can shift the numbers of those after it, so the bracketed section number is
  // cut from each line and the group and member names are compared.
  const auto groups = [](const std::string &f) {
    return run("llvm-readelf -g " + f + " | sed 's/\\[ *[0-9]*\\]//'");
  };
  EXPECT_EQ(groups("grp.kel"), groups("grp.ref"));
}

struct format_case {
  // Serves both as the argument of -O and as the suffix of the output, as in tiny.ihex.
  const char *format;
  // How the output is turned back into raw bytes for comparison.
  const char *decode;
};

class SimpleFormats : public ::testing::TestWithParam<format_case> {};

// The reference is always the flat binary made by llvm-objcopy. Each format is written by
// kel-copy, turned back into bytes by its decode command and compared with that one image.
TEST_P(SimpleFormats, HoldTheBytesOfTheBinaryOutput) {
  const format_case &c = GetParam();
  const std::string out = std::string("tiny.") + c.format;
  ASSERT_TRUE(ok(kel_copy + " -O " + c.format + " tiny.exe " + out));
  ASSERT_TRUE(ok("llvm-objcopy -O binary tiny.exe tiny.ref.bin"));
  std::string decode = c.decode;
  // The three loops fill in the command's placeholders, each as often as it occurs. The counts 3,
  // 5 and 4 are the lengths of "@IN", "@COPY" and "@OUT" and must change with them. Each search
  // starts over from the front, so a replacement must not contain its own placeholder or the loop
  // would not end.
  for (size_t p; (p = decode.find("@IN")) != std::string::npos;)
    decode.replace(p, 3, out);
  for (size_t p; (p = decode.find("@COPY")) != std::string::npos;)
    decode.replace(p, 5, kel_copy);
  // The decoded file gets a second suffix, as in tiny.srec.bin, which keeps it apart from the file
  // being decoded.
  for (size_t p; (p = decode.find("@OUT")) != std::string::npos;)
    decode.replace(p, 4, out + ".bin");
  ASSERT_TRUE(ok(decode));
  std::vector<uint8_t> got = read_bytes(out + ".bin");
  const std::vector<uint8_t> want = read_bytes("tiny.ref.bin");
  // Tektronix hex names every section by its address range, so ".bss"
  // reads back as zero bytes after the loaded ones.
  if (std::string(c.format) == "tekhex" && got.size() > want.size() &&
      std::all_of(got.begin() + static_cast<long>(want.size()), got.end(),
                  [](uint8_t b) { return b == 0; }))
    got.resize(want.size());
  EXPECT_EQ(got, want);
}

// A Verilog dump: "@address" lines and bytes in hexadecimal, from the
// lowest address on.
const char *const verilog_decode =
    "python3 -c \"import sys\n"
    "mem = {}; at = 0\n"
    "for t in open(sys.argv[1]).read().split():\n"
    "    if t.startswith('@'): at = int(t[1:], 16); continue\n"
    "    mem[at] = int(t, 16); at += 1\n"
    "lo = min(mem); hi = max(mem)\n"
    "sys.stdout.buffer.write(bytes(mem.get(a, 0) for a in range(lo, hi + 1)))\" @IN > @OUT";

// The binary output needs no decoding and is just copied. Intel hex is read back by llvm-objcopy
// and Verilog by the script above, which fills gaps between addresses with zeros as the flat
// binary does. For srec and tekhex kel-copy itself is the reader, so these two rows cover its
// input side too.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimpleFormats,
    ::testing::Values(
        format_case{"binary", "cp @IN @OUT"},
        format_case{"ihex", "llvm-objcopy -I ihex -O binary @IN @OUT"},
        format_case{"srec", "@COPY -I srec -O binary @IN @OUT"},
        format_case{"tekhex", "@COPY -I tekhex -O binary @IN @OUT"},
        format_case{"verilog", verilog_decode}),
    [](const auto &info) { return info.param.format; });

// Raw bytes carry no machine, so -B supplies the one the linker needs to accept blob.o along with
// x86-64 code. The symbol names come from the input's file name with the dot turned into an
// underscore, which is why the file is named without a directory.
TEST(BinaryInput, GetsTheArchitectureAndLinks) {
  kel_test::write_text("blob.bin", "0123456789");
  ASSERT_TRUE(ok(kel_copy + " -I binary -O elf64-x86-64 -B i386:x86-64 blob.bin blob.o"));
  kel_test::write_text("usebin.c", R"(#include <stdio.h>
extern const char _binary_blob_bin_start[], _binary_blob_bin_end[];
int main(void) { printf("%d %c\n", (int)(_binary_blob_bin_end - _binary_blob_bin_start), _binary_blob_bin_start[3]); return 0; }
)");
  ASSERT_TRUE(ok("clang -fuse-ld=lld usebin.c blob.o -o usebin"));
  // The distance from start to end is the 10 bytes of the blob, and the byte at index 3 is the
  // character "3".
  EXPECT_EQ(run("./usebin"), "10 3\n");
}

// ---- Program headers made by yaml2obj ----

const char *const yaml_head = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_EXEC
  Machine: EM_X86_64
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Address: 0x401000
    AddressAlign: 0x10
    Offset: 0x1000
    Size: 0x40
  - Name: .data
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Address: 0x402000
    AddressAlign: 0x8
    Offset: 0x2000
    Size: 0x20
  - Name: .dynamic
    Type: SHT_DYNAMIC
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Address: 0x402020
    AddressAlign: 0x8
    Entries:
      - Tag: DT_NULL
        Value: 0
  - Name: .comment
    Type: SHT_PROGBITS
    Size: 0x8
)";

// One set of program headers over the sections of yaml_head: .text at 0x401000 with 0x40 bytes,
// .data at 0x402000 with 0x20, and .dynamic at 0x402020 with one 16-byte entry, ending at
// 0x402030.
struct yaml_case {
  const char *name;
  // YAML list items that go right below the "ProgramHeaders:" key, so their indentation counts.
  const char *phdrs;
  const char *options;
  const char *stderr_has;   // null: no check
  // Each line is looked for as a part of the output, not as a whole row, and an empty string asks
  // for nothing.
  const char *segments;     // llvm-readelf -l lines that must be there
  const char *absent;       // a text that must not be there
  // Appended straight to the end of yaml_head, which is still inside its section list, so the text
  // must be indented like the items there.
  const char *sections = "";  // more sections after .comment
  int status = 0;             // 1: the copy is refused and leaves nothing
};

class YamlPhdrs : public ::testing::TestWithParam<yaml_case> {};

TEST_P(YamlPhdrs, CopyAsTheLayoutAsks) {
  const yaml_case &c = GetParam();
  const std::string y = std::string(c.name) + ".yaml";
  // The extra sections have to come before the "ProgramHeaders:" key, because after it they would
  // no longer belong to the section list.
  kel_test::write_text(
      y, std::string(yaml_head) + c.sections + "ProgramHeaders:\n" + c.phdrs);
  ASSERT_TRUE(ok("yaml2obj " + y + " -o " + c.name));
  int st = 0;
  const std::string err =
      run(kel_copy + " " + c.options + " " + c.name + " " + c.name + ".out", &st);
  // The message is checked before the output is looked at. After a refusal the test ends inside
  // the branch below, so segments and absent matter only for copies that succeed.
  ASSERT_EQ(st, c.status) << err;
  if (c.stderr_has != nullptr) EXPECT_NE(err.find(c.stderr_has), std::string::npos) << err;
  if (c.status != 0) {
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // the program's name.
    EXPECT_EQ(err.rfind("kel-copy: ", 0), 0u) << err;
    EXPECT_FALSE(kel_test::exists(path(std::string(c.name) + ".out")));
    // Counts leftover files whose names begin with .kel-; ls needs -A to show names with a leading
    // dot. With no match grep still prints 0 but exits with 1, so the printed count is compared
    // and the status is not asked for.
    EXPECT_EQ(run("ls -A | grep -c ^.kel-"), "0\n");
    return;
  }
  const std::string l = run(std::string("llvm-readelf -lW ") + c.name + ".out", &st);
  EXPECT_EQ(st, 0) << l;
  std::istringstream want(c.segments);
  for (std::string line; std::getline(want, line);)
    EXPECT_NE(l.find(line), std::string::npos) << line << "\n" << l;
  if (c.absent != nullptr) EXPECT_EQ(l.find(c.absent), std::string::npos) << l;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, YamlPhdrs,
    ::testing::Values(
        yaml_case{"overlap",
                  "  - Type: PT_LOAD\n    Flags: [ PF_R, PF_X ]\n"
                  "    FirstSec: .text\n    LastSec: .text\n    VAddr: 0x401000\n"
                  "  - Type: PT_LOAD\n    Flags: [ PF_R, PF_W ]\n"
                  "    FirstSec: .text\n    LastSec: .dynamic\n    VAddr: 0x401000\n",
                  "-R .comment", nullptr,
                  "0x0000000000401000 0x0000000000401000 0x001030 0x001030", nullptr},
        yaml_case{"empty_load",
                  "  - Type: PT_LOAD\n    Flags: [ PF_R, PF_X ]\n"
                  "    FirstSec: .text\n    LastSec: .dynamic\n    VAddr: 0x401000\n"
                  "  - Type: PT_LOAD\n    Flags: [ PF_R ]\n    VAddr: 0x500000\n"
                  "  - Type: PT_DYNAMIC\n    Flags: [ PF_R ]\n"
                  "    VAddr: 0x402020\n    PAddr: 0\n    MemSize: 0\n    FileSize: 0\n",
                  "", "Empty loadable segment detected",
                  "0x0000000000500000 0x000000 0x000000 R", nullptr},
        yaml_case{"dynamic_zero",
                  "  - Type: PT_LOAD\n    Flags: [ PF_R, PF_X ]\n"
                  "    FirstSec: .text\n    LastSec: .dynamic\n    VAddr: 0x401000\n"
                  "  - Type: PT_DYNAMIC\n    Flags: [ PF_R ]\n"
                  "    VAddr: 0x402020\n    PAddr: 0\n    MemSize: 0\n    FileSize: 0\n"
                  "  - Type: PT_GNU_RELRO\n    Flags: [ PF_R ]\n"
                  "    FirstSec: .data\n    LastSec: .data\n    VAddr: 0x402000\n",
                  "", nullptr, "LOAD", "GNU_RELRO"},
        // The note segment holds .text and .data by load address, but the
        // loads give .text the higher one although it comes first, and a
        // note outside the loads makes the segment split: its first map
        // cannot start at its first section.
        yaml_case{"lma_backwards",
                  "  - Type: PT_NOTE\n    Flags: [ PF_R ]\n"
                  "    VAddr: 0x402000\n    PAddr: 0x801000\n    Offset: 0x2000\n"
                  "    FileSize: 0x1040\n    MemSize: 0x1040\n"
                  "  - Type: PT_LOAD\n    Flags: [ PF_R, PF_X ]\n"
                  "    FirstSec: .text\n    LastSec: .text\n"
                  "    VAddr: 0x401000\n    PAddr: 0x802000\n"
                  "  - Type: PT_LOAD\n    Flags: [ PF_R, PF_W ]\n"
                  "    FirstSec: .data\n    LastSec: .dynamic\n"
                  "    VAddr: 0x402000\n    PAddr: 0x801000\n"
                  "  - Type: PT_DYNAMIC\n    Flags: [ PF_R ]\n"
                  "    VAddr: 0x402020\n    PAddr: 0\n    MemSize: 0\n    FileSize: 0\n",
                  "", "Bad value", "", nullptr,
                  "  - Name: .note.x\n    Type: SHT_NOTE\n    AddressAlign: 0x4\n"
                  "    Size: 0x10\n",
                  1},
        // A section whose end wraps past the top of the address space lies
        // in its load but fits no map: a pass would place nothing.
        yaml_case{"lma_wraps",
                  "  - Type: PT_LOAD\n    Flags: [ PF_R ]\n"
                  "    FirstSec: .hi\n    LastSec: .hi\n"
                  "    VAddr: 0xffffffffffffff00\n    PAddr: 0xffffffffffffff00\n"
                  "  - Type: PT_DYNAMIC\n    Flags: [ PF_R ]\n"
                  "    VAddr: 0x402020\n    PAddr: 0\n    MemSize: 0\n    FileSize: 0\n",
                  "", "Bad value", "", nullptr,
                  "  - Name: .hi\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC ]\n"
                  "    Address: 0xffffffffffffff00\n    Offset: 0x3000\n    Size: 0x200\n",
                  1}),
    [](const auto &info) { return info.param.name; });

// ---- Malformed inputs ----

struct bad_case {
  // Both the file that the command must create and the name that the error message must carry, as
  // well as the test's name.
  const char *name;
  const char *make;  // shell command making NAME from cs.exe or c.o
  // An empty string is found in any text, so such a case checks only how the message begins.
  const char *message;
};

class Malformed : public ::testing::TestWithParam<bad_case> {};

// Runs the copy twice on each broken file, first to a new name and then onto itself. Neither run
// may succeed, leave a temporary file or change the input.
TEST_P(Malformed, FailsWithAMessageAndLeavesNoFile) {
  const bad_case &c = GetParam();
  ASSERT_TRUE(ok(c.make));
  const std::vector<uint8_t> before = read_bytes(c.name);
  int st = 0;
  const std::string out = run(kel_copy + " " + c.name + " " + c.name + ".out", &st);
  EXPECT_EQ(st, 1) << out;
  EXPECT_EQ(out.rfind(std::string("kel-copy: ") + c.name, 0), 0u) << out;
  EXPECT_NE(out.find(c.message), std::string::npos) << out;
  EXPECT_FALSE(kel_test::exists(path(std::string(c.name) + ".out")));
  // Used as its own output, the input stays as it was.
  run(kel_copy + " " + c.name, &st);
  EXPECT_EQ(st, 1);
  // Comparing all the bytes also catches an input that was emptied or partly rewritten before the
  // error was found.
  EXPECT_EQ(read_bytes(c.name), before);
  EXPECT_EQ(run("ls -A | grep -c ^.kel-"), "0\n");
}

// The 300 bytes of "truncated" hold the ELF header but not the section table it points to. In
// "shoff" the bytes at offset 40 set the low half of e_shoff to 0x7fffffff, far past the end.
// "no_sections" clears e_shoff and, at offset 60, e_shnum and e_shstrndx, while the program
// headers stay. "archive" is deleted first because llvm-ar would add to an existing one. In
// "foreign" the undefined x gives the AArch64 object a relocation.
INSTANTIATE_TEST_SUITE_P(
    Cases, Malformed,
    ::testing::Values(
        bad_case{"truncated", "head -c 300 cs.exe > truncated", ""},
        bad_case{"shoff", "cp cs.exe shoff && printf '\\377\\377\\377\\177' | "
                          "dd of=shoff bs=1 seek=40 conv=notrunc 2>/dev/null",
                 ""},
        bad_case{"no_sections",
                 "cp cs.exe no_sections && printf '\\0\\0\\0\\0\\0\\0\\0\\0' | "
                 "dd of=no_sections bs=1 seek=40 conv=notrunc 2>/dev/null && "
                 "printf '\\0\\0\\0\\0' | dd of=no_sections bs=1 seek=60 "
                 "conv=notrunc 2>/dev/null",
                 "program headers without section headers"},
        bad_case{"archive", "rm -f archive && llvm-ar rc archive cg.o",
                 "copying archives is not supported"},
        bad_case{"foreign",
                 "printf '.data\\n.long x\\n' > f.s && llvm-mc "
                 "-triple=aarch64-linux-gnu -filetype=obj f.s -o foreign",
                 "Bad value"}),
    [](const auto &info) { return info.param.name; });

}  // namespace

namespace {

// Two RELA sections for one section, and a symbol that names the symbol
// table by its index.
const char *const secondary_yaml = R"(--- !ELF
FileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: EM_X86_64}
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [SHF_ALLOC, SHF_EXECINSTR]
    Size: 0x10
  - Name: .rela.text
    Type: SHT_RELA
    Info: .text
    Relocations:
      - Offset: 0x0
        Symbol: a
        Type: R_X86_64_64
  - Name: .rela.second
    Type: SHT_RELA
    Info: .text
    Relocations:
      - Offset: 0x8
        Symbol: b
        Type: R_X86_64_PC32
        Addend: -4
Symbols:
  - Name: tab
    Index: 4
  - Name: a
    Section: .text
    Binding: STB_GLOBAL
  - Name: b
    Section: .text
    Value: 4
    Binding: STB_GLOBAL
)";

// Symbol "tab" has section index 4 in the input: .text is 1, the two relocation sections are 2 and
// 3, and the symbol table that yaml2obj adds comes next. The copy must treat that index as a
// reference to the table and not as a plain number.
TEST(YamlSections, SecondaryRelocationsAndMarkedSymbolsSurvive) {
  kel_test::write_text("secondary.yaml", secondary_yaml);
  ASSERT_TRUE(ok("yaml2obj secondary.yaml -o secondary.o"));
  ASSERT_TRUE(ok(kel_copy + " secondary.o secondary.copy"));
  const std::string r = run("llvm-readelf -r secondary.copy");
  EXPECT_NE(r.find("Relocation section '.rela.text'"), std::string::npos) << r;
  EXPECT_NE(r.find("R_X86_64_64            0000000000000000 a + 0"), std::string::npos) << r;
  EXPECT_NE(r.find("Relocation section '.rela.second'"), std::string::npos) << r;
  // The row shows the value of b, which is 4, and the addend -4 of the second section, so symbol
  // and addend must both have been carried over.
  EXPECT_NE(r.find("R_X86_64_PC32          0000000000000004 b - 4"), std::string::npos) << r;
  // "tab" names the copy's symbol table.
  const std::string symtab = run(
      "llvm-readelf -S secondary.copy | sed -n 's/^ *\\[ *\\([0-9]*\\)\\] .symtab .*/\\1/p'");
  // The expected index is read from the copy's own section list and not taken as 4, since the copy
  // may number its sections differently.
  const std::string s = run("llvm-readelf -s secondary.copy | grep ' tab$'");
  // The last character of symtab is the line feed from sed and is cut off.
  EXPECT_NE(s.find("DEFAULT     " + symtab.substr(0, symtab.size() - 1) + " tab"),
            std::string::npos) << s;
  // Copying the copy must change nothing: this catches relocations, indexes or padding that would
  // drift with each pass.
  ASSERT_TRUE(ok(kel_copy + " secondary.copy secondary.copy2"));
  EXPECT_EQ(read_bytes("secondary.copy"), read_bytes("secondary.copy2"));
}

// All 3000 loads cover the same range, 0x401000 to 0x402030, so each overlaps every other. That
// makes about 4.5 million pairs, the worst case for a merge that starts over after each step.
TEST(YamlSections, ManyOverlappingLoadsMergeInBoundedWork) {
  std::string y = std::string(yaml_head) + "ProgramHeaders:\n";
  for (int i = 0; i < 3000; ++i)
    y += "  - Type: PT_LOAD\n    Flags: [ PF_R ]\n    FirstSec: .text\n"
         "    LastSec: .dynamic\n    VAddr: 0x401000\n";
  y += "  - Type: PT_DYNAMIC\n    Flags: [ PF_R ]\n    VAddr: 0x402020\n"
       "    PAddr: 0\n    MemSize: 0\n    FileSize: 0\n";
  // Room for the program headers before the sections.
  y.replace(y.find("Offset: 0x1000"), 14, "Offset: 0x41000");
  // 3001 headers of 56 bytes after the 64-byte file header end at 0x290b8, past the old offsets
  // but below 0x41000. Both sections move by 0x40000, which keeps offset and address equal modulo
  // the page size. The 14 is the length of the text replaced.
  y.replace(y.find("Offset: 0x2000"), 14, "Offset: 0x42000");
  kel_test::write_text("many-loads.yaml", y);
  ASSERT_TRUE(ok("yaml2obj many-loads.yaml -o many-loads"));
  ASSERT_TRUE(ok(kel_copy + " many-loads many-loads.out"));
  const std::string l = run("llvm-readelf -lW many-loads.out | grep -c ' LOAD '");
  // The merge has to go all the way down to a single load, not just to fewer of them.
  EXPECT_EQ(l, "1\n");
}

// Without a load there is no segment to take layout from, yet the note section is allocated and
// has an address. The note's owner must still be readable through the copied PT_NOTE header.
TEST(YamlSections, NotesWithoutLoadsCopy) {
  const std::string y = std::string(yaml_head) +
                        "  - Name: .note.x\n    Type: SHT_NOTE\n    Flags: [ SHF_ALLOC ]\n"
                        "    Address: 0x403000\n    AddressAlign: 4\n    Offset: 0x3000\n"
                        "    Notes:\n      - Name: kel\n        Type: 1\n        Desc: '01020304'\n"
                        "ProgramHeaders:\n  - Type: PT_NOTE\n    Flags: [ PF_R ]\n"
                        "    FirstSec: .note.x\n    LastSec: .note.x\n    VAddr: 0x403000\n"
                        "  - Type: PT_DYNAMIC\n    Flags: [ PF_R ]\n    VAddr: 0x402020\n"
                        "    PAddr: 0\n    MemSize: 0\n    FileSize: 0\n";
  kel_test::write_text("noload.yaml", y);
  ASSERT_TRUE(ok("yaml2obj noload.yaml -o noload"));
  ASSERT_TRUE(ok(kel_copy + " noload noload.out"));
  const std::string n = run("llvm-readelf -n noload.out");
  EXPECT_NE(n.find("kel"), std::string::npos) << n;
}

}  // namespace


// A copy that a file-size limit or a full device stops leaves the named
// file as it was, no temporary file, and a device a device.
TEST(CopyOutput, FailedWritesLeaveTheNamedFileAsItWas) {
  // The initialiser keeps big out of .bss, so its 512 * 4 = 2048 bytes have to be written to the
  // file and exceed the limit set below.
  kel_test::write_text("limit.c", "int big[512] = {1};\nint f(void) { return big[3]; }\n");
  ASSERT_TRUE(ok("clang -c limit.c -o limit.o"));
  kel_test::write_text("limit.out", "good\n");
  int st = 0;
  // The limit of one block holds only in the shell started for this command. Passing it raises
  // SIGXFSZ, which kills a process by default, so status 1 together with the message shows that
  // the copy saw the failed write and ended by itself.
  std::string err = run("ulimit -f 1; " + kel_copy + " limit.o limit.out", &st);
  EXPECT_EQ(st, 1) << err;
  EXPECT_NE(err.find("File too large"), std::string::npos) << err;
  EXPECT_EQ(run("cat limit.out"), "good\n");
  // Each write to /dev/full fails with "no space left", so the error comes from the device and not
  // from a limit.
  err = run(kel_copy + " limit.o /dev/full", &st);
  EXPECT_EQ(st, 1) << err;
  struct stat sb;
  ASSERT_EQ(stat("/dev/full", &sb), 0);
  // Replacing or deleting the named output would be wrong for a device, so the node must still be
  // a character device after the failure.
  EXPECT_TRUE(S_ISCHR(sb.st_mode));
  EXPECT_EQ(run("ls -A | grep -c ^.kel-"), "0\n");
}
