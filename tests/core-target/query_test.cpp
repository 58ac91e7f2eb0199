// Object queries: address printing, sign extension, small-data values of
// objects that have none, relocation counts and core-file facts.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fixtures.h"

namespace {

using object_ptr = std::unique_ptr<kel, object_deleter>;

TEST(Query, AddressWidths) {
  object_ptr obj(new_object(&elf32_le_vec));
  // Sixteen hex digits and the terminator take 17 bytes, so 32 hold the longest string printed
  // below.
  char buf[32];
  // 4660 is 0x1234, zero-padded to eight digits because the object is 32-bit.
  kel_sprintf_vma(obj.get(), buf, 4660);
  EXPECT_STREQ(buf, "00001234");
  // Only the low 32 bits are printed; the upper half, abcdef00, is dropped without an error.
  kel_sprintf_vma(obj.get(), buf, 0xabcdef0012345678u);
  EXPECT_STREQ(buf, "12345678");
  EXPECT_EQ(kel_get_arch_size(obj.get()), 32);

  // An ELF object's width is its class, whatever the architecture.
  kel_set_arch_info(obj.get(), kel_scan_arch("i386:x86-64"));
  kel_sprintf_vma(obj.get(), buf, 4660);
  EXPECT_STREQ(buf, "00001234");
  EXPECT_EQ(kel_get_arch_size(obj.get()), 32);
  object_ptr elf64(new_object(&elf64_le_vec));
  kel_sprintf_vma(elf64.get(), buf, 4660);
  EXPECT_STREQ(buf, "0000000000001234");
  EXPECT_EQ(kel_get_arch_size(elf64.get()), 64);

  // Other formats take it from the architecture.
  object_ptr srec(new_object(&srec_vec));
  kel_sprintf_vma(srec.get(), buf, 4660);
  EXPECT_STREQ(buf, "00001234");
  EXPECT_EQ(kel_get_arch_size(srec.get()), 32);
  kel_set_arch_info(srec.get(), kel_scan_arch("i386:x86-64"));
  kel_sprintf_vma(srec.get(), buf, 4660);
  EXPECT_STREQ(buf, "0000000000001234");
  EXPECT_EQ(kel_get_arch_size(srec.get()), 64);

  const char *end = nullptr;
  // Base 16 accepts the 0x prefix, and end is left on the first character not consumed, here the
  // space. The next scan shows that a caller with no interest in the end may pass null.
  EXPECT_EQ(kel_scan_vma("0x1f rest", &end, 16), 0x1fu);
  EXPECT_STREQ(end, " rest");
  EXPECT_EQ(kel_scan_vma("777", nullptr, 8), 0777u);
  EXPECT_TRUE(kel_set_start_address(obj.get(), 0x401000));
  EXPECT_EQ(obj->start_address, 0x401000u);
}

TEST(Query, SignExtension) {
  object_ptr pe(new_object(&x86_64_pei_vec));
  EXPECT_EQ(kel_get_sign_extend_vma(pe.get()), 1);
  object_ptr pe32(new_object(&i386_pei_vec));
  EXPECT_EQ(kel_get_sign_extend_vma(pe32.get()), 1);
  object_ptr raw(new_object(&binary_vec));
  // Cleared first so that the error checked below must come from this call. The -1 means the
  // question has no answer for the format, which a caller must keep apart from a true result of 1.
  kel_set_error(kel_error_none);
  EXPECT_EQ(kel_get_sign_extend_vma(raw.get()), -1);
  EXPECT_EQ(kel_get_error(), kel_error_wrong_format);
}

TEST(Query, SmallDataOfOtherObjects) {
  object_ptr archive(new_object(&elf64_le_vec));
  // The format is set by hand. The size of 8 given next reads back as 0, since an archive has no
  // small-data size.
  archive->format = kel_format_archive;
  kel_set_gp_size(archive.get(), 8);
  EXPECT_EQ(kel_get_gp_size(archive.get()), 0u);
  EXPECT_EQ(_kel_get_gp_value(nullptr), 0u);
  EXPECT_EQ(_kel_get_gp_value(archive.get()), 0u);
  // Reading the value of a null object gives 0, but setting it ends the process with status 1, so
  // the call has to run in a death test's child.
  EXPECT_EXIT(_kel_set_gp_value(nullptr, 1), ::testing::ExitedWithCode(1),
              "internal error");
  EXPECT_FALSE(kel_alt_mach_code(archive.get(), 0));
  EXPECT_EQ(kel_emul_get_maxpagesize("srec"), 0u);
  EXPECT_EQ(kel_emul_get_commonpagesize("no-such"), 0u);
}

TEST(Query, RelocationCountsNeedAnObjectFile) {
  object_ptr obj(new_object(&elf64_le_vec));
  kel_section *s = kel_make_section(obj.get(), ".text");
  kel_set_error(kel_error_none);
  EXPECT_EQ(kel_get_reloc_upper_bound(obj.get(), s), -1);
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  // A non-null junk pointer that is never followed. It lets the last check prove that the call
  // wrote the terminating null.
  kel_reloc_entry *relocs[1] = {reinterpret_cast<kel_reloc_entry *>(1)};
  EXPECT_EQ(kel_canonicalize_reloc(obj.get(), s, relocs, nullptr), -1);
  obj->format = kel_format_object;
  // With no relocations the bound is still 8 bytes, one pointer on a 64-bit host, because the list
  // ends in a null entry.
  EXPECT_EQ(kel_get_reloc_upper_bound(obj.get(), s), 8);
  EXPECT_EQ(kel_canonicalize_reloc(obj.get(), s, relocs, nullptr), 0);
  EXPECT_EQ(relocs[0], nullptr);
}

char *failing_command(kel *) { return const_cast<char *>("/usr/bin/prog"); }
int failing_signal(kel *) { return 11; }

TEST(Query, CoreFiles) {
  // The objects keep the address of t, so it is declared before them and outlives them.
  kel_target t = kel_target_defaults();
  t.core_file_failing_command = failing_command;
  t.core_file_failing_signal = failing_signal;
  t.core_matches_executable_p = generic_core_file_matches_executable_p;
  object_ptr core(new_object(&t));
  object_ptr exec(new_object(&t));

  // Neither object has a format yet. The queries return null or 0 although the hooks would answer
  // "/usr/bin/prog" and 11, so the format is checked before a hook is used.
  kel_set_error(kel_error_none);
  EXPECT_EQ(kel_core_file_failing_command(core.get()), nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  EXPECT_EQ(kel_core_file_failing_signal(core.get()), 0);
  EXPECT_EQ(kel_core_file_pid(core.get()), 0);

  core->format = kel_format_core;
  exec->format = kel_format_object;
  EXPECT_STREQ(kel_core_file_failing_command(core.get()), "/usr/bin/prog");
  EXPECT_EQ(kel_core_file_failing_signal(core.get()), 11);
  kel_set_error(kel_error_none);
  EXPECT_EQ(kel_core_file_pid(core.get()), 0);  // the no-core stub
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);

  // Only the last path component counts: /usr/bin/prog and build/prog match despite their
  // different directories, while build/other does not.
  exec->filename = const_cast<char *>("build/prog");
  EXPECT_TRUE(core_file_matches_executable_p(core.get(), exec.get()));
  exec->filename = const_cast<char *>("build/other");
  EXPECT_FALSE(core_file_matches_executable_p(core.get(), exec.get()));
  exec->filename = nullptr;
  // With no file name, or no core object, there is nothing to compare, and the generic check
  // answers true.
  EXPECT_TRUE(generic_core_file_matches_executable_p(core.get(), exec.get()));
  EXPECT_TRUE(generic_core_file_matches_executable_p(nullptr, exec.get()));

  kel_set_error(kel_error_none);
  // The first argument has to be a core file; exec has the object format, so the result is an
  // error and not a mere mismatch.
  EXPECT_FALSE(core_file_matches_executable_p(exec.get(), exec.get()));
  EXPECT_EQ(kel_get_error(), kel_error_wrong_format);
}

}  // namespace
