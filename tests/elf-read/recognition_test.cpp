// Recognition of ELF files: which target takes which machine and class,
// and the checks of the file header with their errors.

#include "support.h"

namespace {

using namespace elf_read_test;

// Builds small inputs once for the suite with clang, llvm-mc and ld.lld, then opens them to see
// which target takes each one and which error, flags or headers result. Variants are made by
// reading a file, patching fields at fixed header offsets and writing the bytes under a new name,
// so the shared inputs stay as built for the other tests. Most tests go through open_object or
// kel_check_format; recognise calls a single target's check directly. The page-size test needs no
// input file and works on the target records alone.
class Recognition : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(write_file("r.c", "int v = 1; int f(void) { return v; }\n"));
    ASSERT_TRUE(sh_ok("clang -c r.c -o r64.o && clang -m32 -c r.c -o r32.o && "
                    "clang -mx32 -c r.c -o rx32.o"));
    ASSERT_TRUE(write_file("g.s", ".text\n.word 1\n.data\n.word 2\n"));
    // The six triples cover both classes in both byte orders, so each of the four generic targets
    // gets at least one object.
    for (const char *t : {"aarch64-linux-gnu", "aarch64_be-linux-gnu",
                          "armv7-linux-gnueabihf", "armebv7-linux-gnueabihf",
                          "powerpc64-linux-gnu", "mips-linux-gnu"})
      ASSERT_TRUE(sh_ok(std::string("llvm-mc -filetype=obj -triple=") + t +
                      " g.s -o g-" + t + ".o"));
    ASSERT_TRUE(write_file("s.c", "int d = 4; void _start(void) { for (;;) d++; }\n"));
    // The program brings its own _start and never returns, so it links without a C runtime. With
    // -static and -fno-pic the result is a fixed-address executable.
    ASSERT_TRUE(sh_ok("clang -c -O1 -fno-pic s.c -o s.o && ld.lld -static s.o -o s.elf"));
  }
};

// A copy of FILE with its 16-bit e_machine replaced.
std::string with_machine(const std::string &file, uint16_t machine) {
  // e_machine follows the 16 bytes of e_ident and the 2 of e_type in either class, so offset 18
  // serves r32.o and r64.o alike. The number goes into the name: r64.o with 0x1234 becomes
  // r64.o.m4660, which keeps the copies apart.
  std::vector<uint8_t> b = read_bytes(file);
  put<uint16_t>(b, 18, machine);
  const std::string out = file + ".m" + std::to_string(machine);
  EXPECT_TRUE(write_bytes(out, b));
  return out;
}

TEST_F(Recognition, EachMachineAndClassGoesToItsTarget) {
  // r64.o and rx32.o carry the same machine and differ in class, so both fields have to take part
  // in the choice. The unknown machine 0x1234 falls to the generic target of its class.
  struct {
    std::string file;
    const char *target;
    // Null where a generic target is expected; the architecture must then be kel_arch_unknown.
    const char *arch;
  } cases[] = {
      {"r64.o", "elf64-x86-64", "i386:x86-64"},
      {"r32.o", "elf32-i386", "i386"},
      {"rx32.o", "elf32-x86-64", "i386:x64-32"},
      {with_machine("r32.o", EM_IAMCU), "elf32-iamcu", "iamcu"},
      {with_machine("r64.o", EM_L1OM), "elf64-l1om", "l1om"},
      {with_machine("r64.o", EM_K1OM), "elf64-k1om", "k1om"},
      {with_machine("r64.o", 0x1234), "elf64-little", nullptr},
      {with_machine("r32.o", 0x1234), "elf32-little", nullptr},
      {"g-aarch64-linux-gnu.o", "elf64-little", nullptr},
      {"g-aarch64_be-linux-gnu.o", "elf64-big", nullptr},
      {"g-armv7-linux-gnueabihf.o", "elf32-little", nullptr},
      {"g-armebv7-linux-gnueabihf.o", "elf32-big", nullptr},
      {"g-powerpc64-linux-gnu.o", "elf64-big", nullptr},
      {"g-mips-linux-gnu.o", "elf32-big", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    object obj = open_object(c.file);
    ASSERT_NE(obj, nullptr) << kel_errmsg(kel_get_error());
    EXPECT_STREQ(obj->target->name, c.target);
    if (c.arch != nullptr) {
      EXPECT_STREQ(kel_printable_name(obj.get()), c.arch);
    } else {
      EXPECT_EQ(kel_get_arch(obj.get()), kel_arch_unknown);
    }
  }
}

TEST_F(Recognition, GenericTargetsReadUnknownRelocations) {
  object obj = open_object("g-armv7-linux-gnueabihf.o");
  ASSERT_NE(obj, nullptr);
  kel_reloc_entry r{};
  elf_rela rela{};
  const auto *bed = kel_elf_get_backend_data(obj.get());
  // Called through the back-end record with an all-zero relocation. The generic back end still has
  // to supply a howto, one named UNKNOWN, rather than leave the pointer null.
  bed->info_to_howto(obj.get(), &r, &rela);
  ASSERT_NE(r.howto, nullptr);
  EXPECT_STREQ(r.howto->name, "UNKNOWN");
  // The generic target also takes an x86-64 object when it is named.
  object x(kel_openr(path("r64.o").c_str(), "elf64-little"));
  // Opened and checked in two steps because open_object passes no target name.
  ASSERT_NE(x, nullptr);
  ASSERT_TRUE(kel_check_format(x.get(), kel_format_object));
  EXPECT_STREQ(x->target->name, "elf64-little");
}

// The three section fields are cleared together, so the header consistently says that there are no
// sections. Segments and the entry point have to be read without them.
TEST_F(Recognition, ExecutableWithoutSectionHeadersKeepsProgramHeaders) {
  std::vector<uint8_t> b = read_bytes("s.elf");
  put<uint64_t>(b, 0x28, 0);  // e_shoff
  put<uint16_t>(b, 0x3c, 0);  // e_shnum
  put<uint16_t>(b, 0x3e, 0);  // e_shstrndx
  ASSERT_TRUE(write_bytes("s-noshdr.elf", b));
  object obj = open_object("s-noshdr.elf");
  ASSERT_NE(obj, nullptr) << kel_errmsg(kel_get_error());
  EXPECT_EQ(obj->section_count, 0u);
  const kel_elf_object_data *t = kel_elf_tdata(obj.get());
  ASSERT_NE(t->program_headers, nullptr);
  // p_type is the first field of a program header and e_phoff lies at 0x20, so the nested read
  // takes the expected type straight from the file.
  EXPECT_EQ(t->program_headers[0].p_type,
            get<uint32_t>(b, get<uint64_t>(b, 0x20)));
  EXPECT_EQ(obj->start_address, get<uint64_t>(b, 0x18));
  EXPECT_NE(obj->flags & KEL_FLAG_EXECUTABLE, 0u);
}

// Runs TARGET's recogniser on BYTES, in memory, and returns it with the
// error it left.
struct attempt {
  // Null when the target refused the bytes. Otherwise it points at a target record, not into the
  // object, so it outlives the object closed on return.
  const kel_target *result;
  kel_error error;
  std::vector<std::string> reports;
};

// Leaves out kel_check_format and its choice among targets, so the answer is that of one target.
// What the check needs is set by hand first: target, format and a file position of 0. The error is
// cleared just before the call, so the one returned comes from the check and not from opening the
// file.
attempt recognise(const std::vector<uint8_t> &bytes, const kel_target *target,
                  const std::string &name = "patched.o") {
  EXPECT_TRUE(write_bytes(name, bytes));
  captured_reports reports;
  object obj(kel_openr(path(name).c_str(), nullptr));
  attempt a{nullptr, kel_error_none, {}};
  if (obj == nullptr) return {nullptr, kel_get_error(), {}};
  obj->target = target;
  obj->format = kel_format_object;
  EXPECT_EQ(kel_seek(obj.get(), 0, SEEK_SET), 0);
  kel_set_error(kel_error_none);
  a.result = target->check_format[kel_format_object](obj.get());
  a.error = kel_get_error();
  a.reports = captured_reports::lines();
  // After a refusal the format data is detached before obj is closed at the end of the function.
  if (a.result == nullptr) obj->format_data = nullptr;
  return a;
}

// Malformed headers and tables with their errors: malformed_test.cpp.

TEST_F(Recognition, AcceptedOddities) {
  const std::vector<uint8_t> good = read_bytes("r64.o");
  const uint64_t shoff = get<uint64_t>(good, 0x28);
  const uint16_t shnum = get<uint16_t>(good, 0x3c);

  // A corrupt string-table index is reported and ignored: no sections.
  {
    std::vector<uint8_t> b = good;
    // Index 200 lies far beyond the few sections of this object.
    put<uint16_t>(b, 0x3e, 200);
    const attempt a = recognise(b, &x86_64_elf64_vec);
    EXPECT_EQ(a.result, &x86_64_elf64_vec);
    ASSERT_EQ(a.reports.size(), 1u);
    EXPECT_NE(a.reports[0].find("corrupt string table index"),
              std::string::npos);
  }
  // SHN_BEFORE as a link is allowed on x86-64, not on ARM.
  size_t progbits = 0;
  // Section headers are 64 bytes long with sh_type at offset 4. The result is the byte offset of
  // the header, not its index, and 0 can mean "not found" because the file header occupies that
  // place.
  for (unsigned i = 1; i < shnum && progbits == 0; ++i)
    if (get<uint32_t>(good, shoff + 64 * i + 4) == SHT_PROGBITS)
      progbits = shoff + 64 * i;
  {
    std::vector<uint8_t> b = good;
    // sh_link is at offset 40 of the section header.
    put<uint32_t>(b, progbits + 40, 0xff00);
    EXPECT_EQ(recognise(b, &x86_64_elf64_vec).result, &x86_64_elf64_vec);
    // The same bytes with another machine, tried on the generic target: the link value stays as it
    // was.
    put<uint16_t>(b, 18, EM_ARM);
    const attempt a = recognise(b, &elf64_le_vec);
    EXPECT_EQ(a.result, nullptr);
    EXPECT_EQ(a.error, kel_error_wrong_format);
  }
  // The section count from section header 0.
  {
    std::vector<uint8_t> b = good;
    put<uint16_t>(b, 0x3c, 0);
    // Offset 32 is sh_size; in header 0 it carries the real count when e_shnum is 0.
    put<uint64_t>(b, shoff + 32, shnum);
    EXPECT_EQ(recognise(b, &x86_64_elf64_vec).result, &x86_64_elf64_vec);
  }
  // A back end that names an OS/ABI refuses other objects.
  {
    const attempt a = recognise(good, &x86_64_elf64_fbsd_vec);
    EXPECT_EQ(a.result, nullptr);
    EXPECT_EQ(a.error, kel_error_wrong_format);
    std::vector<uint8_t> b = good;
    // One byte of e_ident is all that separates the refused object from the accepted one.
    b[EI_OSABI] = ELFOSABI_FREEBSD;
    EXPECT_EQ(recognise(b, &x86_64_elf64_fbsd_vec).result,
              &x86_64_elf64_fbsd_vec);
  }
}

// A directory can often be opened but not read. The failed read has to surface as a system error,
// not be turned into a wrong-format answer.
TEST_F(Recognition, UnreadableFileKeepsTheSystemError) {
  captured_reports quiet;
  object obj(kel_openr(scratch().c_str(), nullptr));
  if (obj == nullptr) GTEST_SKIP() << "directories cannot be opened here";
  EXPECT_FALSE(kel_check_format(obj.get(), kel_format_object));
  EXPECT_EQ(kel_get_error(), kel_error_system_call);
}

TEST_F(Recognition, DemandPagingFollowsTheMinimumPageSize) {
  // An executable whose loaded section is not congruent to its offset
  // modulo the page size is not demand paged for x86-64 (page 0x1000) but
  // is for a generic target (page 1).
  std::vector<uint8_t> b = read_bytes("s.elf");
  const uint64_t shoff = get<uint64_t>(b, 0x28);
  const uint16_t shnum = get<uint16_t>(b, 0x3c);
  for (unsigned i = 1; i < shnum; ++i) {
    const size_t h = shoff + 64 * i;
    if (get<uint32_t>(b, h + 4) == SHT_PROGBITS &&
        (get<uint64_t>(b, h + 8) & SHF_ALLOC) != 0) {
      // Adds 0x10 to sh_addr only. An address of 0x201120 at offset 0x120 becomes 0x201130: the
      // two now differ modulo 0x1000, but any two numbers agree modulo 1. One such section is
      // enough, so the loop stops.
      put<uint64_t>(b, h + 16, get<uint64_t>(b, h + 16) + 0x10);
      break;
    }
  }
  ASSERT_TRUE(write_bytes("s-misaligned.elf", b));
  object x = open_object("s-misaligned.elf");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->flags & KEL_FLAG_DEMAND_PAGED, 0u);
  object g(kel_openr(path("s-misaligned.elf").c_str(), "elf64-little"));
  ASSERT_TRUE(kel_check_format(g.get(), kel_format_object));
  EXPECT_NE(g->flags & KEL_FLAG_DEMAND_PAGED, 0u);
  // The unpatched file is the control: it shows that the flag was lost through the shifted address
  // alone.
  object ok = open_object("s.elf");
  ASSERT_NE(ok, nullptr);
  EXPECT_NE(ok->flags & KEL_FLAG_DEMAND_PAGED, 0u);
}

TEST(PageSizes, SettersChangeTheSharedRecordsOnly) {
  const kel_vma old = kel_emul_get_maxpagesize("elf64-little");
  EXPECT_EQ(old, 1u);
  kel_emul_set_maxpagesize("elf64-little", 0x4000);
  // Both pointers refer to the live records, so they show a new value without another lookup.
  const auto *le = static_cast<const kel_elf_backend_data *>(
      elf64_le_vec.backend_data);
  const auto *be = static_cast<const kel_elf_backend_data *>(
      elf64_be_vec.backend_data);
  EXPECT_EQ(le->maxpagesize, 0x4000u);
  // Set through the little-endian name, yet the big-endian record changes with it; the x86-64
  // value below must not.
  EXPECT_EQ(be->maxpagesize, 0x4000u);
  EXPECT_EQ(kel_emul_get_maxpagesize("elf64-x86-64"), 0x200000u);
  // The records last for the whole process, so the old value is put back for the tests that run
  // later.
  kel_emul_set_maxpagesize("elf64-little", old);
  EXPECT_EQ(le->maxpagesize, 1u);
}

}  // namespace
