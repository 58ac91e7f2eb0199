// Core files written through the API: the note writers build the PT_NOTE
// contents, llvm-readelf and eu-readelf decode them, and the library reads
// the process and thread state back.

#include <climits>
#include <cstdlib>

#include "support.h"

namespace elf_write_test {
namespace {

// Writes ELF core files for several x86 targets and checks them from both sides, with outside
// decoders and with the library's own reader. The parameterized test chains note writers over one
// growing heap buffer, stores that buffer as the contents of a PT_NOTE section next to a small
// PT_LOAD section, closes the object and reopens it. The sizes in each case tie the two halves
// together: they set how many register bytes go in and what the decoders and the reader must
// report. The second test stays in memory and checks the byte layout and size limit of single
// notes.
struct core_case {
  const char *target;
  unsigned long mach;
  // Descriptor size that the NT_PRPSINFO line of llvm-readelf must show, so 136 is searched for as
  // 0x00000088. prstatus_size serves the NT_PRSTATUS line in the same way, 336 becoming
  // 0x00000150.
  int psinfo_size;
  int prstatus_size;
  int reg_size;
  // False skips only the eu-readelf block; the llvm-readelf and read-back checks still run.
  bool eu_decodes;
};

class Cores : public ::testing::TestWithParam<core_case> {};

TEST_P(Cores, NotesReadBackEverywhere) {
  const core_case &c = GetParam();
  const std::string file = std::string("core-") + c.target;
  kel *obj = kel_openw(path(file).c_str(), c.target);
  ASSERT_NE(obj, nullptr);
  ASSERT_TRUE(kel_set_format(obj, kel_format_core));
  ASSERT_TRUE(obj->target->set_arch_mach(obj, kel_arch_i386, c.mach));

  char *notes = nullptr;
  int size = 0;
  // Each writer returns the buffer to use from then on and updates size, so its result has to
  // replace notes. The command ends in a space on purpose: the read-back expects "kelprog --flag"
  // without it.
  notes = elfcore_write_prpsinfo(obj, notes, &size, "kelprog",
                                 "kelprog --flag ");
  ASSERT_NE(notes, nullptr);
  std::vector<uint8_t> regs(static_cast<size_t>(c.reg_size));
  // With at most 216 registers bytes no value repeats, so a shifted or swapped block cannot
  // compare equal after the read-back.
  for (size_t i = 0; i < regs.size(); ++i) regs[i] = static_cast<uint8_t>(i);
  // No length goes with the registers, so regs must be as long as the target's register block. The
  // id 4321 and signal 11 are looked for again in the eu-readelf text and in the reopened core.
  notes = elfcore_write_prstatus(obj, notes, &size, 4321, 11, regs.data());
  ASSERT_NE(notes, nullptr);
  std::vector<uint8_t> fp(512, 0x5a);
  notes = elfcore_write_prfpreg(obj, notes, &size, fp.data(), 512);
  ASSERT_NE(notes, nullptr);
  notes = elfcore_write_register_note(obj, notes, &size, ".reg-xstate",
                                      fp.data(), 512);
  ASSERT_NE(notes, nullptr);
  // ".reg" is no register note of its own: the buffer stays.
  const int before = size;
  // The null result must not be stored in notes, which still holds the only pointer to the notes
  // built so far.
  EXPECT_EQ(elfcore_write_register_note(obj, notes, &size, ".reg", fp.data(),
                                        8),
            nullptr);
  EXPECT_EQ(size, before);

  kel_section *note = kel_make_section_anyway_with_flags(
      obj, "note0", KEL_SEC_HAS_CONTENTS | KEL_SEC_READONLY);
  ASSERT_NE(note, nullptr);
  note->size = static_cast<uint64_t>(size);
  note->alignment_power = 2;
  kel_section *load = kel_make_section_anyway_with_flags(
      obj, "load1",
      KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS | KEL_SEC_READONLY);
  load->vma = load->lma = 0x400000;
  load->size = 64;
  // Sizes, addresses and segments are all settled before the first contents write, because that
  // write fixes the layout.
  ASSERT_TRUE(kel_record_phdr(obj, PT_NOTE, false, 0, true, 0, false, false,
                              1, &note));
  ASSERT_TRUE(kel_record_phdr(obj, PT_LOAD, true, PF_R, false, 0, false,
                              false, 1, &load));
  ASSERT_TRUE(kel_set_section_contents(obj, note, notes, 0, size));
  std::vector<uint8_t> mem(64, 0xcc);
  ASSERT_TRUE(kel_set_section_contents(obj, load, mem.data(), 0, 64));
  std::free(notes);
  ASSERT_TRUE(kel_close(obj)) << kel_errmsg(kel_get_error());

  bool ok = false;
  const std::string n = run("llvm-readelf -n " + file, &ok);
  EXPECT_TRUE(ok) << n;
  char psinfo_line[64], status_line[64];
  std::snprintf(psinfo_line, sizeof psinfo_line, "CORE                 0x%08x\tNT_PRPSINFO",
                c.psinfo_size);
  std::snprintf(status_line, sizeof status_line, "CORE                 0x%08x\tNT_PRSTATUS",
                c.prstatus_size);
  for (const std::string &want :
       {std::string(psinfo_line), std::string(status_line),
        std::string("CORE                 0x00000200\tNT_FPREGSET"),
        std::string("LINUX                0x00000200\tNT_X86_XSTATE")})
    EXPECT_NE(n.find(want), std::string::npos) << want << "\n" << n.substr(0, 400);

  if (c.eu_decodes) {
    const std::string eu = run("eu-readelf -n " + file, &ok);
    EXPECT_TRUE(ok) << eu;
    EXPECT_NE(eu.find("pid: 4321"), std::string::npos) << eu;
    EXPECT_NE(eu.find("cursig: 11"), std::string::npos) << eu;
    EXPECT_NE(eu.find("fname: kelprog"), std::string::npos) << eu;
  }

  kel *core_obj = kel_openr(path(file).c_str(), c.target);
  ASSERT_NE(core_obj, nullptr);
  ASSERT_TRUE(kel_check_format(core_obj, kel_format_core))
      << kel_errmsg(kel_get_error());
  // The status note names the thread; the process note carries no id.
  EXPECT_EQ(core_obj->target->core_file_failing_signal(core_obj), 11);
  // The thread id becomes part of the section name, while plain ".reg" below gives the same
  // registers without naming a thread.
  EXPECT_NE(kel_get_section_by_name(core_obj, ".reg/4321"), nullptr);
  EXPECT_STREQ(core_obj->target->core_file_failing_command(core_obj),
               "kelprog --flag");
  kel_section *reg = kel_get_section_by_name(core_obj, ".reg");
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->size, static_cast<uint64_t>(c.reg_size));
  std::vector<uint8_t> back(regs.size());
  ASSERT_TRUE(kel_get_section_contents(core_obj, reg, back.data(), 0,
                                       back.size()));
  EXPECT_EQ(back, regs);
  EXPECT_NE(kel_get_section_by_name(core_obj, ".reg2"), nullptr);
  kel_close(core_obj);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, Cores,
    ::testing::Values(core_case{"elf64-x86-64", kel_mach_x86_64, 136, 336, 216,
                                true},
                      core_case{"elf32-x86-64", kel_mach_x64_32, 124, 296, 216, false},
                      core_case{"elf32-i386", kel_mach_i386_i386, 124, 144, 68,
                                true}),
    [](const auto &info) {
      std::string s = info.param.target;
      // Test names may hold only letters, digits and underscores, so "elf64-x86-64" becomes
      // "elf64_x86_64".
      for (char &ch : s)
        if (ch == '-') ch = '_';
      return s;
    });

TEST(CoreNotes, LayoutAndLimits) {
  kel *obj = kel_openw(path("notes-only").c_str(), "elf64-x86-64");
  ASSERT_NE(obj, nullptr);
  ASSERT_TRUE(kel_set_format(obj, kel_format_core));
  char *buf = nullptr;
  int size = 0;
  // "CORE" with a 5-byte descriptor: 12 + 8 + 8 bytes, zero padded.
  buf = elfcore_write_note(obj, buf, &size, "CORE", 7, "abcde", 5);
  ASSERT_NE(buf, nullptr);
  ASSERT_EQ(size, 28);
  // Offset 12 skips the three 4-byte header words. "CORE" with its terminator takes 5 bytes and is
  // padded to 8, as is the descriptor, which gives the 16 bytes compared.
  EXPECT_EQ(std::memcmp(buf + 12, "CORE\0\0\0\0abcde\0\0\0", 16), 0);
  // No name: the descriptor follows the header.
  buf = elfcore_write_note(obj, buf, &size, nullptr, 1, "xy", 2);
  // The second note takes 12 header bytes, no name bytes and 2 descriptor bytes padded to 4. It
  // starts at 28, so its descriptor lies at 40.
  ASSERT_EQ(size, 28 + 16);
  EXPECT_EQ(buf[28], 0);
  EXPECT_EQ(std::memcmp(buf + 40, "xy\0\0", 4), 0);
  // A note that would take the size past INT_MAX is refused and the
  // buffer is left as it was.
  int big = INT_MAX - 20;
  char *same = buf;
  // This note needs 12 + 8 + 4 = 24 bytes and only 20 are left below INT_MAX. The result is not
  // assigned to buf, which is still freed below.
  EXPECT_EQ(elfcore_write_note(obj, same, &big, "CORE", 1, "abcd", 4), nullptr);
  EXPECT_EQ(big, INT_MAX - 20);
  // x86-64 note types other than status and process give nothing.
  EXPECT_EQ(kel_elf_get_backend_data(obj)->write_core_note(obj, buf, &size, 2),
            nullptr);
  std::free(buf);
  kel_close_all_done(obj);
}

}  // namespace
}  // namespace elf_write_test
