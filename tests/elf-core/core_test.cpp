// Core-file recognition, the pseudo-sections made from program headers
// and notes, and the core queries, over core files made by yaml2obj and
// checked against llvm-readelf.

#include <sstream>

#include "support.h"

namespace {

using namespace elf_core_test;

kel_section *sec(kel *obj, const char *name) {
  return kel_get_section_by_name(obj, name);
}

// The (file offset, size) of each note descriptor as llvm-readelf lists
// them: the notes of the first note segment in order.
struct listed_note {
  std::string owner;
  uint64_t size;
};
// Rows count only after the heading with "Owner". Below it, a row is a note if its second word
// starts with 0x, which skips the indented details that llvm-readelf prints under some notes. The
// result keeps file order, and the tests rely on it for their indexes.
std::vector<listed_note> readelf_notes(const std::string &file) {
  std::vector<listed_note> v;
  std::istringstream in(sh_output_here("llvm-readelf --notes " + file));
  std::string line;
  bool table = false;
  while (std::getline(in, line)) {
    if (line.find("Owner") != std::string::npos) {
      table = true;
      continue;
    }
    if (!table) continue;
    std::istringstream f(line);
    std::string owner, size;
    if (!(f >> owner >> size) || size.rfind("0x", 0) != 0) continue;
    v.push_back({owner, std::stoull(size, nullptr, 16)});
  }
  return v;
}

// The LOAD rows of llvm-readelf -l: offset, vaddr, filesz, memsz.
struct listed_load {
  uint64_t offset, vaddr, filesz, memsz;
};
// A row must have six words and begin with LOAD, so headings, other segments and the section
// mapping fall out. The physical address is read only to get past it.
std::vector<listed_load> readelf_loads(const std::string &file) {
  std::vector<listed_load> v;
  std::istringstream in(sh_output_here("llvm-readelf -l " + file));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string type, off, va, pa, fs, ms;
    if (!(f >> type >> off >> va >> pa >> fs >> ms) || type != "LOAD") continue;
    v.push_back({std::stoull(off, nullptr, 16), std::stoull(va, nullptr, 16),
                 std::stoull(fs, nullptr, 16), std::stoull(ms, nullptr, 16)});
  }
  return v;
}

// The suite writes x64.core once and the tests only read it, each through a handle of its own.
class X86_64Core : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The order matters. Each NT_PRSTATUS begins a thread, and the per-thread notes after it
    // belong to that thread: the state at index 6 goes to thread 101, the one at index 9 to thread
    // 102. The tests below use these indexes, so a note added in the middle shifts them.
    const std::vector<note> notes = {
        {"CORE", NT_PRSTATUS, prstatus64(11, 101, 0x10)},
        {"CORE", NT_FPREGSET, desc(512).fill(0, 16, 7)},
        {"CORE", NT_PRPSINFO, psinfo64(100, "prog", "prog -x ")},
        {"CORE", NT_AUXV, desc(64).u64(0, 6)},
        {"CORE", NT_FILE, desc(40)},
        {"CORE", NT_SIGINFO, desc(128)},
        {"LINUX", NT_X86_XSTATE, desc(832)},
        {"CORE", NT_X86_XSTATE, desc(16)},  // wrong owner: ignored
        {"CORE", NT_PRSTATUS, prstatus64(5, 102, 0x20)},
        {"LINUX", NT_X86_XSTATE, desc(832)},
        {"CORE", 0x7777, desc(8)},  // unknown type: ignored
    };
    ASSERT_TRUE(yaml2obj("x64.core", core_yaml(true, "EM_X86_64", notes)));
  }
};

TEST_F(X86_64Core, RecognisedByTheX86_64Vector) {
  object core = open_as("x64.core", kel_format_core);
  ASSERT_NE(core, nullptr) << kel_errmsg(kel_get_error());
  EXPECT_EQ(core->target, &x86_64_elf64_vec);
  EXPECT_EQ(core->format, kel_format_core);
  // Not an object.
  object handle(kel_openr(path("x64.core").c_str(), nullptr));
  EXPECT_FALSE(kel_check_format(handle.get(), kel_format_object));
}

TEST_F(X86_64Core, ThreadAndProcessState) {
  object core = open_as("x64.core", kel_format_core);
  ASSERT_NE(core, nullptr);
  // The process id comes from the NT_PRPSINFO note, so it is 100 and neither of the thread ids 101
  // and 102. The command was stored as "prog -x " and loses its trailing blank.
  EXPECT_EQ(kel_core_file_pid(core.get()), 100);
  EXPECT_STREQ(kel_core_file_failing_command(core.get()), "prog -x");
  // The x86-64 reader keeps the signal of the last thread read.
  EXPECT_EQ(kel_core_file_failing_signal(core.get()), 5);
  const kel_elf_core_data *cd = kel_elf_tdata(core.get())->core_data;
  EXPECT_STREQ(cd->program_name, "prog");
  // Like the signal, the thread id left in the core data is that of the last status note.
  EXPECT_EQ(cd->lwpid, 102);
}

TEST_F(X86_64Core, NotePseudoSectionsMatchTheNotes) {
  object core = open_as("x64.core", kel_format_core);
  ASSERT_NE(core, nullptr);
  const auto listed = readelf_notes("x64.core");
  // The two ignored notes are still listed by llvm-readelf, so all 11 are counted here even though
  // they give no section.
  ASSERT_EQ(listed.size(), 11u);
  kel *c = core.get();

  // Every per-thread section has its descriptor's size (".reg": the
  // registers only) and the plain twin is the first thread's.
  struct row {
    const char *name;
    uint64_t size;
  } rows[] = {
      {".reg/101", 216},   {".reg/102", 216},
      {".reg", 216},       {".reg2/101", listed[1].size},
      {".reg2", listed[1].size},
      {".note.linuxcore.file/101", listed[4].size},
      {".note.linuxcore.siginfo/101", listed[5].size},
      {".reg-xstate/101", listed[6].size},
      {".reg-xstate/102", listed[9].size},
      {".reg-xstate", listed[6].size},
      {".auxv", listed[3].size},
  };
  // Sizes come from llvm-readelf's list where a section holds a whole descriptor. The registers
  // are only a part of the status record, 27 registers of 8 bytes, hence the fixed 216.
  for (const row &r : rows) {
    kel_section *s = sec(c, r.name);
    ASSERT_NE(s, nullptr) << r.name;
    EXPECT_EQ(s->size, r.size) << r.name;
    EXPECT_EQ(s->flags, KEL_SEC_HAS_CONTENTS) << r.name;
  }
  // The power 3 stands for an alignment of 1 << 3 = 8 bytes, the size of a word in a 64-bit
  // auxiliary vector.
  EXPECT_EQ(sec(c, ".auxv")->alignment_power, 3u);
  // Equal file offsets show that the plain section is a second view of the first thread's bytes
  // and not of the last thread's.
  EXPECT_EQ(sec(c, ".reg")->file_offset, sec(c, ".reg/101")->file_offset);
  EXPECT_EQ(sec(c, ".reg-xstate")->file_offset,
            sec(c, ".reg-xstate/101")->file_offset);

  // The register bytes are those of each thread's record.
  uint8_t regs[216];
  ASSERT_TRUE(kel_get_section_contents(c, sec(c, ".reg/101"), regs, 0, 216));
  EXPECT_EQ(regs[0], 0x10);
  // The fixture's register bytes count up from the start value, so the last one is 0x10 + 215 =
  // 231. Checking both ends shows that the section starts and stops at the right place in the
  // record.
  EXPECT_EQ(regs[215], static_cast<uint8_t>(0x10 + 215));
  ASSERT_TRUE(kel_get_section_contents(c, sec(c, ".reg/102"), regs, 0, 216));
  EXPECT_EQ(regs[0], 0x20);
  uint8_t auxv[8];
  ASSERT_TRUE(kel_get_section_contents(c, sec(c, ".auxv"), auxv, 0, 8));
  EXPECT_EQ(auxv[0], 6);
  // The owner "CORE" does not give extended state.
  int xstate = 0;
  for (kel_section *s = c->first_section; s != nullptr; s = s->next)
    if (std::strncmp(s->name, ".reg-xstate", 11) == 0) ++xstate;
  // Thread 101, thread 102 and the plain twin make three. Had the note with the owner "CORE" been
  // accepted, there would be more sections or another twin.
  EXPECT_EQ(xstate, 3);
}

// The number in a section's name is the index of its program header: the note segment is 0, the
// load is 1 and the stack is 2. A load is split in two, "a" for the bytes in the file and "b" for
// the rest of its memory.
TEST_F(X86_64Core, SegmentSectionsMatchTheProgramHeaders) {
  object core = open_as("x64.core", kel_format_core);
  ASSERT_NE(core, nullptr);
  kel *c = core.get();
  const auto loads = readelf_loads("x64.core");
  ASSERT_EQ(loads.size(), 1u);
  kel_section *a = sec(c, "load1a");
  kel_section *b = sec(c, "load1b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(static_cast<uint64_t>(a->file_offset), loads[0].offset);
  EXPECT_EQ(a->vma, loads[0].vaddr);
  EXPECT_EQ(a->size, loads[0].filesz);
  EXPECT_EQ(a->flags, KEL_SEC_HAS_CONTENTS | KEL_SEC_ALLOC | KEL_SEC_LOAD |
                          KEL_SEC_CODE | KEL_SEC_READONLY);
  // 1 << 12 is 4096, the alignment of the segment.
  EXPECT_EQ(a->alignment_power, 12u);
  // The second part starts where the file bytes end, and it lacks the contents and load flags
  // because there is nothing to read for it.
  EXPECT_EQ(b->vma, loads[0].vaddr + loads[0].filesz);
  EXPECT_EQ(b->size, 0u);  // nothing of it is in a core file
  EXPECT_EQ(b->flags, KEL_SEC_ALLOC | KEL_SEC_CODE | KEL_SEC_READONLY);
  ASSERT_NE(sec(c, "note0"), nullptr);
  EXPECT_EQ(sec(c, "stack2"), nullptr);  // both sizes 0
}

// The core names the program "prog". The directory in bin/prog must not matter, while bin/progx
// must fail although it has the same bytes and begins with the same letters. So only the name can
// decide the result.
TEST_F(X86_64Core, MatchesExecutableByLastNameComponent) {
  ASSERT_TRUE(sh_ok("mkdir -p bin && printf 'int main(){return 0;}' > m.c && "
                  "clang -c --target=x86_64-linux-gnu m.c -o m.o && "
                  "ld.lld -e main m.o -o bin/prog && cp bin/prog bin/progx"));
  object core = open_as("x64.core", kel_format_core);
  object prog = open_as("bin/prog", kel_format_object);
  object progx = open_as("bin/progx", kel_format_object);
  ASSERT_NE(core, nullptr);
  ASSERT_NE(prog, nullptr);
  ASSERT_NE(progx, nullptr);
  EXPECT_TRUE(core_file_matches_executable_p(core.get(), prog.get()));
  EXPECT_FALSE(core_file_matches_executable_p(core.get(), progx.get()));
}

// The file is a 64-bit core, but its status record has the x32 layout. The file class alone cannot
// tell the two apart, so the reader goes by the descriptor's size. Signal 9, thread 77 and the
// full 216 register bytes must all come from the right offsets.
TEST(CoreLayouts, X32StatusInA64BitCoreIsReadByItsSize) {
  ASSERT_TRUE(yaml2obj(
      "x32s.core",
      core_yaml(true, "EM_X86_64",
                {{"CORE", NT_PRSTATUS, prstatus_x32(9, 77)},
                 {"CORE", NT_PRPSINFO, psinfo32(76, "p32", "p32  ")}})));
  object core = open_as("x32s.core", kel_format_core);
  ASSERT_NE(core, nullptr);
  kel_section *reg = kel_get_section_by_name(core.get(), ".reg/77");
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->size, 216u);
  EXPECT_EQ(kel_core_file_failing_signal(core.get()), 9);
  EXPECT_EQ(kel_core_file_pid(core.get()), 76);
  // Two trailing blanks lose one.
  EXPECT_STREQ(kel_core_file_failing_command(core.get()), "p32 ");
}

// The 16 letters of "sixteen-chars-xx" fill the name field with no room for a null, so the reader
// has to end the string itself. The signal 0xfffe has its top bit set and would come out as -2 if
// it were read as a signed 16-bit number.
TEST(CoreLayouts, I386StatusAndProcess) {
  ASSERT_TRUE(yaml2obj(
      "i386.core",
      core_yaml(false, "EM_386",
                {{"CORE", NT_PRSTATUS, prstatus_i386(0xfffe, 300)},
                 {"CORE", NT_PRPSINFO,
                  psinfo32(299, "sixteen-chars-xx", "run me ")}})));
  object core = open_as("i386.core", kel_format_core);
  ASSERT_NE(core, nullptr) << kel_errmsg(kel_get_error());
  EXPECT_EQ(core->target, &i386_elf32_vec);
  kel_section *reg = kel_get_section_by_name(core.get(), ".reg");
  ASSERT_NE(reg, nullptr);
  // 17 registers of 4 bytes each.
  EXPECT_EQ(reg->size, 68u);
  kel_section *reg300 = kel_get_section_by_name(core.get(), ".reg/300");
  ASSERT_NE(reg300, nullptr);
  uint8_t first;
  ASSERT_TRUE(kel_get_section_contents(core.get(), reg, &first, 0, 1));
  EXPECT_EQ(first, 1);  // the byte at descriptor offset 72
  EXPECT_EQ(kel_core_file_failing_signal(core.get()), 0xfffe);  // 16 bits
  EXPECT_EQ(kel_core_file_pid(core.get()), 299);
  EXPECT_STREQ(kel_core_file_failing_command(core.get()), "run me");
  EXPECT_STREQ(kel_elf_tdata(core.get())->core_data->program_name,
               "sixteen-chars-xx");
  EXPECT_EQ(sec(core.get(), "load1a")->alignment_power, 12u);
}

// A status record of unknown size is skipped and not treated as damage: the core still opens, only
// without registers. Guessing a layout would put wrong bytes in ".reg".
TEST(CoreLayouts, I386StatusOfAnotherSizeMakesNoRegisters) {
  ASSERT_TRUE(yaml2obj("i386-148.core",
                       core_yaml(false, "EM_386",
                                 {{"CORE", NT_PRSTATUS, desc(148)}})));
  object core = open_as("i386-148.core", kel_format_core);
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(kel_get_section_by_name(core.get(), ".reg"), nullptr);
}

TEST(CoreLayouts, FreeBsdNotesGoToTheFreeBsdReader) {
  // 64-bit FreeBSD status: version 1, register-set size 16 at 16, signal
  // at 36, thread id at 40, registers at 48.
  desc st = desc(64).u32(0, 1).u64(16, 16).u32(36, 6).u32(40, 4242).fill(48, 16, 9);
  // Differs in the version alone, apart from fields left at zero.
  desc bad = desc(64).u32(0, 2);
  ASSERT_TRUE(yaml2obj("fbsd.core",
                       core_yaml(true, "EM_X86_64",
                                 {{"FreeBSD", NT_PRSTATUS, st}})));
  object core = open_as("fbsd.core", kel_format_core);
  ASSERT_NE(core, nullptr) << kel_errmsg(kel_get_error());
  kel_section *reg = kel_get_section_by_name(core.get(), ".reg/4242");
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->size, 16u);
  EXPECT_EQ(kel_core_file_failing_signal(core.get()), 6);
  uint8_t first;
  ASSERT_TRUE(kel_get_section_contents(core.get(), reg, &first, 0, 1));
  EXPECT_EQ(first, 9);
  // A status of another version stops the notes, and with them the core.
  ASSERT_TRUE(yaml2obj("fbsd2.core",
                       core_yaml(true, "EM_X86_64",
                                 {{"FreeBSD", NT_PRSTATUS, bad}})));
  EXPECT_EQ(open_as("fbsd2.core", kel_format_core), nullptr);
}

// ---- Recognition ----

TEST(CoreRecognition, GenericVectorLeavesClaimedMachines) {
  ASSERT_TRUE(yaml2obj("x64min.core", core_yaml(true, "EM_X86_64", {})));
  ASSERT_TRUE(yaml2obj("arm.core", core_yaml(true, "EM_AARCH64", {})));
  object x(kel_openr(path("x64min.core").c_str(), "elf64-little"));
  ASSERT_NE(x, nullptr);
  // The slot is called directly, so no search through the other targets can hide the refusal.
  EXPECT_EQ(elf64_le_vec.check_format[kel_format_core](x.get()), nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_wrong_format);
  object arm = open_as("arm.core", kel_format_core);
  ASSERT_NE(arm, nullptr);
  EXPECT_EQ(arm->target, &elf64_le_vec);
}

TEST(CoreRecognition, RejectsWhatIsNoCore) {
  ASSERT_TRUE(yaml2obj("exec.core", core_yaml(true, "EM_X86_64", {}, 0x1000,
                                              0x3000, "ET_EXEC")));
  EXPECT_EQ(open_as("exec.core", kel_format_core), nullptr);
  // e_phoff 0.
  std::vector<uint8_t> b = read_bytes("x64min.core");
  // The file is left over from the test before. When this test runs alone it does not exist yet
  // and is made here.
  if (b.empty()) {
    ASSERT_TRUE(yaml2obj("x64min.core", core_yaml(true, "EM_X86_64", {})));
    b = read_bytes("x64min.core");
  }
  // e_phoff takes the 8 bytes at offset 32 of the 64-bit ELF header. With no program headers there
  // is nothing to make a core's sections from.
  std::memset(&b[32], 0, 8);
  ASSERT_TRUE(write_bytes("nophoff.core", b));
  EXPECT_EQ(open_as("nophoff.core", kel_format_core), nullptr);
}

TEST(CoreRecognition, HeaderCountsAreBoundedByTheFile) {
  ASSERT_TRUE(yaml2obj("counts.core", core_yaml(true, "EM_X86_64", {})));
  const std::vector<uint8_t> orig = read_bytes("counts.core");
  struct row {
    const char *what;
    uint16_t phnum;
    bool accepted;
  } rows[] = {
      {"as written", 3, true},
      {"last header beyond the end", 0xfff0, false},
  };
  for (const row &r : rows) {
    std::vector<uint8_t> b = orig;
    // Offset 56 is e_phnum. Each row starts from a new copy of the original bytes, so one patch
    // does not reach the next.
    std::memcpy(&b[56], &r.phnum, 2);
    ASSERT_TRUE(write_bytes("patched.core", b));
    object core = open_as("patched.core", kel_format_core);
    EXPECT_EQ(core != nullptr, r.accepted) << r.what;
  }
}

// The header field for the number of program headers has 16 bits. The value 0xffff means that the
// real count is in sh_info of section header 0, which is at byte 44 of that header.
TEST(CoreRecognition, ExtendedCountFromSectionHeaderZero) {
  ASSERT_TRUE(yaml2obj("xnum.core", core_yaml(true, "EM_X86_64", {})));
  std::vector<uint8_t> b = read_bytes("xnum.core");
  // Append section header 0 with sh_info 3; e_phnum 0xffff.
  const uint64_t shoff = b.size();
  b.resize(b.size() + 64, 0);
  const uint32_t info = 3;
  std::memcpy(&b[shoff + 44], &info, 4);
  // Offset 40 is e_shoff, and 58 and 60 below are e_shentsize and e_shnum. All three must be
  // valid, or the reader could not reach section header 0 to find the count.
  std::memcpy(&b[40], &shoff, 8);
  const uint16_t xnum = 0xffff, one = 1, shentsize = 64;
  std::memcpy(&b[56], &xnum, 2);
  std::memcpy(&b[58], &shentsize, 2);
  std::memcpy(&b[60], &one, 2);
  ASSERT_TRUE(write_bytes("xnum2.core", b));
  object core = open_as("xnum2.core", kel_format_core);
  ASSERT_NE(core, nullptr) << kel_errmsg(kel_get_error());
  // The header in memory holds the real count and not the marker 0xffff, so later code can loop
  // over it directly.
  EXPECT_EQ(kel_elf_tdata(core.get())->ehdr.e_phnum, 3u);
  EXPECT_NE(kel_get_section_by_name(core.get(), "load1a"), nullptr);
}

TEST(CoreRecognition, TruncatedSegmentDataOnlyWarns) {
  ASSERT_TRUE(yaml2obj("trunc.core", core_yaml(true, "EM_X86_64", {})));
  std::vector<uint8_t> b = read_bytes("trunc.core");
  // Cuts 2048 bytes of segment data from the end and leaves the headers whole. Cores are often cut
  // short by a size limit, and the part that remains is still of use.
  b.resize(b.size() - 0x800);
  ASSERT_TRUE(write_bytes("trunc2.core", b));
  // Must exist before the file is opened, because the warning is given while the core is
  // recognised.
  captured_reports reports;
  object core = open_as("trunc2.core", kel_format_core);
  ASSERT_NE(core, nullptr);
  ASSERT_FALSE(reports.lines().empty());
  EXPECT_NE(reports.lines().back().find("is truncated"), std::string::npos);
}

TEST(CoreRecognition, MalformedNoteSegmentsRejectTheCore) {
  ASSERT_TRUE(yaml2obj("notes.core",
                       core_yaml(true, "EM_X86_64",
                                 {{"CORE", NT_PRSTATUS, prstatus64(1, 2, 3)}})));
  const std::vector<uint8_t> orig = read_bytes("notes.core");
  // The note segment starts right after the three program headers.
  const size_t note_at = 64 + 3 * 56;
  // Offsets 0 and 4 in a note header are the sizes of its name and descriptor. The name size is so
  // near 2^32 that adding the 12-byte header and the 336-byte descriptor in 32 bits would wrap to
  // 0x14c and look small. The last row asks for 337 bytes where the record has 336, the smallest
  // step past the end.
  struct row {
    const char *what;
    size_t field;
    uint32_t value;
  } rows[] = {
      {"name past the end", 0, 0xfffffff0u},
      {"descriptor past the end", 4, 0x7fffffffu},
      {"descriptor one byte long too many", 4, 337},
  };
  for (const row &r : rows) {
    std::vector<uint8_t> b = orig;
    std::memcpy(&b[note_at + r.field], &r.value, 4);
    ASSERT_TRUE(write_bytes("badnote.core", b));
    EXPECT_EQ(open_as("badnote.core", kel_format_core), nullptr) << r.what;
  }
}

}  // namespace
