// kel_record_phdr: appended in call order to an ELF output's segment map,
// a no-op for other formats.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kel.h"
#include "kel/elf-backend.h"

namespace {

TEST(RecordPhdr, AppendsToTheElfSegmentMapInOrder) {
  const std::string path = std::string(KEL_BINARY_DIR) + "/record-phdr.o";
  kel *out = kel_openw(path.c_str(), "elf64-x86-64");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(kel_set_format(out, kel_format_object));
  kel_section *text = kel_make_section(out, ".text");
  kel_section *data = kel_make_section(out, ".data");
  ASSERT_NE(text, nullptr);
  ASSERT_NE(data, nullptr);

  kel_section *both[] = {text, data};
  // The flags and the physical address each follow a bool that says whether they count: here flags
  // 5 and address 0x400000 are both valid. The next two bools put the file header and the program
  // headers in the segment, and 2 is the length of the section array.
  ASSERT_TRUE(kel_record_phdr(out, 1, true, 5, true, 0x400000, true, true, 2,
                              both));
  // A segment without sections takes a count of 0 and a null array.
  ASSERT_TRUE(kel_record_phdr(out, 0x6474e551, false, 0, false, 0, false,
                              false, 0, nullptr));

  const kel_elf_segment_map *m = kel_elf_tdata(out)->output_data->segment_map;
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->p_type, 1u);
  EXPECT_EQ(m->p_flags, 5u);
  EXPECT_TRUE(m->flags_valid);
  EXPECT_TRUE(m->paddr_valid);
  EXPECT_EQ(m->p_paddr, 0x400000u);
  EXPECT_TRUE(m->has_file_header);
  EXPECT_TRUE(m->has_program_headers);
  ASSERT_EQ(m->section_count, 2u);
  EXPECT_EQ(m->sections[0], text);
  EXPECT_EQ(m->sections[1], data);
  m = m->next;
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->p_type, 0x6474e551u);
  EXPECT_FALSE(m->flags_valid);
  EXPECT_EQ(m->section_count, 0u);
  // The second record is the tail, so the later call was added behind the first one.
  EXPECT_EQ(m->next, nullptr);
  kel_close_all_done(out);
  std::remove(path.c_str());
}

TEST(RecordPhdr, OtherFormatsRecordNothing) {
  const std::string path = std::string(KEL_BINARY_DIR) + "/record-phdr.bin";
  kel *out = kel_openw(path.c_str(), "pei-x86-64");
  ASSERT_NE(out, nullptr);
  // Success here means there was nothing to record, so callers need not check the format first.
  // The null format_data below shows that no ELF data was attached.
  EXPECT_TRUE(kel_record_phdr(out, 1, false, 0, false, 0, false, false, 0,
                              nullptr));
  EXPECT_EQ(out->format_data, nullptr);
  kel_close_all_done(out);
  std::remove(path.c_str());
}

}  // namespace
