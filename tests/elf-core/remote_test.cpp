// ELF images rebuilt from a process's memory, through a reader over a
// simulated address space holding an executable's loaded pages.

#include <cerrno>
#include <map>

#include "support.h"

namespace {

using namespace elf_core_test;

// A page-aligned load bias, added to every link-time address. Being nonzero, it shows whether the
// reader separates run-time addresses from those in the file.
constexpr uint64_t base = 0x7f0000000000;

// The simulated address space: regions by start address.
std::map<uint64_t, std::vector<uint8_t>> &memory() {
  static std::map<uint64_t, std::vector<uint8_t>> m;
  return m;
}
// When nonzero, every read returns this errno value without touching the buffer. It is global, so
// SetUp clears it for each test.
int reads_failing_with = 0;

// Returns 0 or an errno value, as the remote reader expects from its callback. A read must lie
// within one region.
int read_memory(kel_vma vma, uint8_t *buf, kel_size_type len) {
  if (reads_failing_with != 0) return reads_failing_with;
  // upper_bound gives the first region starting after the address, so the one before it is the
  // nearest start at or below. If there is none, the address is unmapped.
  auto it = memory().upper_bound(vma);
  if (it == memory().begin()) return EFAULT;
  --it;
  const uint64_t off = vma - it->first;
  // The offset is checked first, so the subtraction cannot wrap, and the sum of offset and length
  // is never formed.
  if (off > it->second.size() || len > it->second.size() - off) return EFAULT;
  std::memcpy(buf, it->second.data() + off, len);
  return 0;
}

// Maps every PT_LOAD of FILE the way a loader maps file pages: from the
// segment's page start to the end of the file, then zeros to the end of
// the segment's memory.
void map_file(const std::vector<uint8_t> &file) {
  memory().clear();
  Elf64_External_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  uint64_t phoff;
  uint16_t phnum;
  std::memcpy(&phoff, eh.e_phoff, 8);
  std::memcpy(&phnum, eh.e_phnum, 2);
  for (unsigned i = 0; i < phnum; ++i) {
    Elf64_External_Phdr ph;
    std::memcpy(&ph, file.data() + phoff + i * sizeof ph, sizeof ph);
    uint32_t type;
    uint64_t off, vaddr, memsz;
    std::memcpy(&type, ph.p_type, 4);
    std::memcpy(&off, ph.p_offset, 8);
    std::memcpy(&vaddr, ph.p_vaddr, 8);
    std::memcpy(&memsz, ph.p_memsz, 8);
    if (type != PT_LOAD) continue;
    // Offset and address are both rounded down to a page, as they agree in their low 12 bits. A
    // segment at offset 0x1120 and address 0x202120, for example, is mapped from file offset
    // 0x1000 at base + 0x202000.
    const uint64_t page_off = off & ~uint64_t{0xfff};
    const uint64_t start = base + (vaddr & ~uint64_t{0xfff});
    std::vector<uint8_t> bytes(file.begin() + page_off, file.end());
    const uint64_t need = (vaddr + memsz) - (vaddr & ~uint64_t{0xfff});
    // The region is only ever extended; file bytes beyond the segment stay in place.
    if (bytes.size() < need) bytes.resize(need, 0);
    // Regions may overlap, as each runs on to the end of the file; read_memory then uses the one
    // with the nearest start below the address.
    memory()[start] = std::move(bytes);
  }
}

class Remote : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The .blob section has no allocation flag, so no segment covers it. Its 9000 bytes, more than
    // two 4096-byte pages, keep the section headers well away from the loaded data, which the test
    // for dropped headers needs.
    ASSERT_TRUE(sh_ok(
        "printf '.globl _start\\n.text\\n_start: ret\\n.data\\n.quad 1\\n"
        ".section .blob,\"\",@progbits\\n.fill 9000,1,7\\n' > r.s && "
        "clang -c --target=x86_64-linux-gnu r.s -o r.o && "
        "ld.lld r.o -o r.exe"));
  }
  void SetUp() override {
    reads_failing_with = 0;
    file = read_bytes("r.exe");
    ASSERT_GT(file.size(), 4096u);
    map_file(file);
    templ = open_as("r.exe", kel_format_object);
    ASSERT_NE(templ, nullptr);
    // All ones means not found, because 0 is a possible address. The segment wanted is the one at
    // file offset 0, since its first bytes are the ELF header whose run-time address the reader is
    // given.
    first_vaddr = ~uint64_t{0};
    const kel_elf_object_data *t = kel_elf_tdata(templ.get());
    for (unsigned i = 0; i < t->ehdr.e_phnum; ++i)
      if (t->program_headers[i].p_type == PT_LOAD &&
          t->program_headers[i].p_offset == 0)
        first_vaddr = t->program_headers[i].p_vaddr;
    ASSERT_NE(first_vaddr, ~uint64_t{0});
  }
  std::vector<uint8_t> file;
  object templ;
  uint64_t first_vaddr = 0;
};

TEST_F(Remote, WholeImageWhenTheSizeCoversTheSectionHeaders) {
  kel_vma loadbase = 0;
  object img(kel_elf_kel_from_remote_memory(templ.get(), base + first_vaddr,
                                            file.size(), &loadbase,
                                            read_memory));
  ASSERT_NE(img, nullptr) << kel_errmsg(kel_get_error());
  // The header was found at base + first_vaddr, and taking off its link-time address leaves the
  // base.
  EXPECT_EQ(loadbase, base);
  EXPECT_STREQ(img->filename, "<in-memory>");
  EXPECT_EQ(img->flags, KEL_FLAG_IN_MEMORY);
  // The image is only a byte buffer until its format is checked; its sections exist after this
  // call.
  ASSERT_TRUE(kel_check_format(img.get(), kel_format_object));
  EXPECT_EQ(img->target, templ->target);
  // The same sections as the file itself.
  EXPECT_EQ(img->section_count, templ->section_count);
  for (kel_section *s = templ->first_section; s != nullptr; s = s->next) {
    kel_section *m = kel_get_section_by_name(img.get(), s->name);
    ASSERT_NE(m, nullptr) << s->name;
    EXPECT_EQ(m->size, s->size) << s->name;
    EXPECT_EQ(m->vma, s->vma) << s->name;
  }
  kel_section *text = kel_get_section_by_name(img.get(), ".text");
  uint8_t ret = 0;
  ASSERT_TRUE(kel_get_section_contents(img.get(), text, &ret, 0, 1));
  // 0xc3 is the x86 ret instruction, the only one in _start, so the contents came through the
  // copied memory.
  EXPECT_EQ(ret, 0xc3);
}

TEST_F(Remote, SectionHeadersBeyondTheLoadedPagesAreDropped) {
  // A size of 0 means the caller does not know the file's length, so only the segments bound the
  // image. The load base pointer may be null when it is not wanted.
  object img(kel_elf_kel_from_remote_memory(templ.get(), base + first_vaddr,
                                            0, nullptr, read_memory));
  ASSERT_NE(img, nullptr) << kel_errmsg(kel_get_error());
  ASSERT_TRUE(kel_check_format(img.get(), kel_format_object));
  const elf_ehdr &eh = kel_elf_tdata(img.get())->ehdr;
  EXPECT_EQ(eh.e_shoff, 0u);
  EXPECT_EQ(eh.e_shnum, 0u);
  EXPECT_EQ(eh.e_shstrndx, 0u);
  EXPECT_EQ(img->section_count, 0u);
  // The entry point stays the link-time address and is not moved by the load base.
  EXPECT_EQ(eh.e_entry, kel_elf_tdata(templ.get())->ehdr.e_entry);
}

TEST_F(Remote, ReaderErrorsAndBadHeaders) {
  reads_failing_with = EIO;
  // errno is cleared first, so the EIO checked below must come from this call, which passes on the
  // callback's value.
  errno = 0;
  EXPECT_EQ(kel_elf_kel_from_remote_memory(templ.get(), base + first_vaddr,
                                           0, nullptr, read_memory),
            nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_system_call);
  EXPECT_EQ(errno, EIO);

  reads_failing_with = 0;
  kel_set_error(kel_error_none);
  // Not an ELF header: the second page of the image.
  EXPECT_EQ(kel_elf_kel_from_remote_memory(templ.get(),
                                           base + first_vaddr + 0x100, 0,
                                           nullptr, read_memory),
            nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_wrong_format);

  // A 32-bit reader refuses a 64-bit image.
  EXPECT_EQ(_kel_elf32_kel_from_remote_memory(templ.get(), base + first_vaddr,
                                              0, nullptr, read_memory),
            nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_wrong_format);
}

TEST_F(Remote, HostileSegmentsAreRefused) {
  // The first segment's file size patched to reach far beyond the image:
  // refused before any allocation of that size.
  // The program headers are patched where the process holds them.
  std::vector<uint8_t> &b = memory()[base + (first_vaddr & ~uint64_t{0xfff})];
  // In a 64-bit ELF header e_phoff is at byte 32 and e_phnum at byte 56.
  uint64_t phoff;
  std::memcpy(&phoff, b.data() + 32, 8);
  uint16_t phnum;
  std::memcpy(&phnum, b.data() + 56, 2);
  for (unsigned i = 0; i < phnum; ++i) {
    // Each 64-bit program header is 56 bytes, with p_filesz at byte 32 and p_memsz at byte 40.
    uint8_t *ph = b.data() + phoff + i * 56;
    uint32_t type;
    std::memcpy(&type, ph, 4);
    if (type != PT_LOAD) continue;
    // One tebibyte goes into both sizes, so the file size does not exceed the memory size and the
    // header stays consistent in itself. The template keeps its good headers, so a refusal shows
    // that the reader uses those in memory.
    const uint64_t huge = uint64_t{1} << 40;
    std::memcpy(ph + 32, &huge, 8);
    std::memcpy(ph + 40, &huge, 8);
    break;
  }
  EXPECT_EQ(kel_elf_kel_from_remote_memory(templ.get(), base + first_vaddr,
                                           0, nullptr, read_memory),
            nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_wrong_format);
}

TEST_F(Remote, ImageWithoutSectionHeadersKeepsItsSegments) {
  // No section headers and no size from the caller: the image still holds
  // every loaded byte.
  std::vector<uint8_t> &b = memory()[base + (first_vaddr & ~uint64_t{0xfff})];
  std::memset(b.data() + 40, 0, 8);  // e_shoff
  std::memset(b.data() + 60, 0, 4);  // e_shnum, e_shstrndx
  object img(kel_elf_kel_from_remote_memory(templ.get(), base + first_vaddr,
                                            0, nullptr, read_memory));
  ASSERT_NE(img, nullptr) << kel_errmsg(kel_get_error());
  // The expected size is the furthest file end of any loaded segment, taken from the template,
  // whose headers were not patched.
  uint64_t end = 0;
  const kel_elf_object_data *t = kel_elf_tdata(templ.get());
  for (unsigned i = 0; i < t->ehdr.e_phnum; ++i) {
    const elf_phdr &p = t->program_headers[i];
    if (p.p_type == PT_LOAD && p.p_offset + p.p_filesz > end)
      end = p.p_offset + p.p_filesz;
  }
  const auto *image = static_cast<const kel_memory_image *>(img->stream);
  EXPECT_EQ(image->size, end);
  // The first 64 bytes are the ELF header, where the fields zeroed above differ from the file, so
  // the comparison starts after it.
  EXPECT_EQ(std::memcmp(image->buffer + 64, file.data() + 64, end - 64), 0);
  ASSERT_TRUE(kel_check_format(img.get(), kel_format_object));
}

}  // namespace
