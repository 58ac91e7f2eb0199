// The program-header copy through the library's slots: the page size a
// copy takes from its input stays with that output.

#include <gtest/gtest.h>

#include <string>

#include "kel.h"
#include "kel/elf-backend.h"
#include "tests/common/fixture-dir.h"

namespace {

using kel_test::path;

// .dynamic follows .text directly at 0x401040, so one load holds both. Its alignment of 0x10 is
// the small page size that the copy is expected to pick up.
const char *const small_pages = R"(--- !ELF
FileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_EXEC, Machine: EM_X86_64}
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Address: 0x401000
    AddressAlign: 0x10
    Offset: 0x1000
    Size: 0x40
  - Name: .dynamic
    Type: SHT_DYNAMIC
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Address: 0x401040
    AddressAlign: 0x8
    Entries:
      - Tag: DT_NULL
        Value: 0
ProgramHeaders:
  - Type: PT_LOAD
    Flags: [ PF_R, PF_X ]
    FirstSec: .text
    LastSec: .dynamic
    VAddr: 0x401000
    Align: 0x10
  - Type: PT_DYNAMIC
    Flags: [ PF_R ]
    VAddr: 0x401040
    PAddr: 0
    MemSize: 0
    FileSize: 0
)";

// Does by hand what a copy does, calling the target's slots directly, so that the output's state
// can be inspected before it is closed.
TEST(PrivateHeaderCopy, PageSizeStaysWithTheOutput) {
  kel_test::write_text("pages.yaml", small_pages);
  ASSERT_TRUE(kel_test::sh_ok("yaml2obj pages.yaml -o pages"));
  kel *in_obj = kel_openr(path("pages").c_str(), nullptr);
  ASSERT_NE(in_obj, nullptr);
  ASSERT_TRUE(kel_check_format(in_obj, kel_format_object));
  kel *out_obj = kel_openw(path("pages.out").c_str(), in_obj->target->name);
  ASSERT_NE(out_obj, nullptr);
  ASSERT_TRUE(kel_set_format(out_obj, kel_format_object));
  // Read before the copy, because this backend data belongs to the target and is shared by the
  // objects that use it.
  const uint64_t before = kel_elf_get_backend_data(out_obj)->maxpagesize;
  for (kel_section *s = in_obj->first_section; s != nullptr; s = s->next) {
    kel_section *o =
        kel_make_section_anyway_with_flags(out_obj, s->name, s->flags);
    ASSERT_NE(o, nullptr);
    o->size = s->size;
    o->vma = s->vma;
    o->lma = s->lma;
    o->alignment_power = s->alignment_power;
    // Each input section is tied to its output section before the private-data calls, and the
    // header copy runs only when all of them have one.
    s->output_section = o;
    ASSERT_TRUE(out_obj->target->copy_private_section_data(in_obj, s, out_obj, o));
  }
  ASSERT_TRUE(out_obj->target->copy_private_header_data(in_obj, out_obj));
  // The rewrite took the input's alignment for this output only.
  EXPECT_EQ(kel_elf_tdata(out_obj)->output_data->maxpagesize, 0x10u);
  EXPECT_EQ(kel_elf_get_backend_data(out_obj)->maxpagesize, before);
  // Equal pointers show that the output still uses the target's shared data and was not given a
  // changed copy of it.
  EXPECT_EQ(x86_64_elf64_vec.backend_data, out_obj->target->backend_data);
  // Closing an object opened for writing can fail, so the result is checked.
  EXPECT_TRUE(kel_close(out_obj)) << kel_errmsg(kel_get_error());
  kel_close(in_obj);
}

}  // namespace
