// Inputs added to an ELF link: which sections the back end's relocation
// scan sees, and an as-needed library that satisfies nothing, which leaves
// the finished dynamic sections exactly as a link without it has them.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support.h"

using namespace elf_link_test;

namespace {

// The scan callback has no parameter for the test's own data, so the counts live in one static
// map. It outlives each link, so a test must clear it before a scan whose counts it checks.
std::map<std::string, size_t> &scanned() {
  static std::map<std::string, size_t> counts;
  return counts;
}

// Adds up relocations by section name, so a section scanned twice shows a doubled count and an
// unexpected one adds a key. Either breaks the exact map comparison in the test.
bool count_relocs(kel *, kel_link_info *, kel_section *sec,
                  const elf_rela *relocs) {
  EXPECT_NE(relocs, nullptr);
  scanned()[sec->name] += sec->reloc_count;
  return true;
}

bool refuse_relocs(kel *, kel_link_info *, kel_section *, const elf_rela *) {
  kel_set_error(kel_error_bad_value);
  return false;
}

TEST(CheckRelocs, TheSectionsTheBackEndScans) {
  assemble("cr.o", R"(
  .text
  call f1
  call f2
  .data
  .quad f1
  .section .debug_info,"",@progbits
  .quad f2
  .section .text.gone,"ax",@progbits
  call f1
  .section .text.excluded,"ax",@progbits
  call f2
)");
  // "want" lists every section expected to be scanned. The two calls in .text give 2, while
  // .text.gone and .text.excluded hold one relocation each and appear in no row.
  struct row {
    const char *name;
    unsigned int strip;
    std::map<std::string, size_t> want;
  };
  const row rows[] = {
      {"all", KEL_LINK_STRIP_NONE,
       {{".text", 2}, {".data", 1}, {".debug_info", 1}}},
      // Debugging sections are not scanned when their symbols go.
      {"strip debug", KEL_LINK_STRIP_DEBUGGER,
       {{".text", 2}, {".data", 1}}},
      {"strip all", KEL_LINK_STRIP_ALL, {{".text", 2}, {".data", 1}}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    elf_link link;
    kel *in = link.add_input("cr.o");
    ASSERT_NE(in, nullptr);
    link.with_dynamic_hook(in);
    link.hooked_backend.check_relocs = count_relocs;
    // The scan runs only when the hash table and the input carry the same target id, so the two
    // are matched here.
    link.htab->target_id = kel_elf_tdata(in)->target_id;
    link.info.strip = r.strip;
    // An output section of kel_abs_section_ptr marks the input section as discarded. Exclusion by
    // flag is the other way out, and both must be in place before the scan.
    kel_get_section_by_name(in, ".text.gone")->output_section =
        kel_abs_section_ptr;
    kel_get_section_by_name(in, ".text.excluded")->flags |= KEL_SEC_EXCLUDE;
    scanned().clear();
    ASSERT_TRUE(_kel_elf_link_check_relocs(in, &link.info));
    EXPECT_EQ(scanned(), r.want);
  }
  {
    // Another back end's table, or a back end without a scan: nothing.
    elf_link link;
    kel *in = link.add_input("cr.o");
    ASSERT_NE(in, nullptr);
    link.with_dynamic_hook(in);
    link.hooked_backend.check_relocs = count_relocs;
    link.htab->target_id = kel_elf_tdata(in)->target_id + 1;
    // The last row left .text and .data counts behind, which would make the emptiness check below
    // fail.
    scanned().clear();
    EXPECT_TRUE(_kel_elf_link_check_relocs(in, &link.info));
    EXPECT_TRUE(scanned().empty());
    // With the ids equal again, the null hook alone accounts for the scan doing nothing, and the
    // failing hook after it is really reached.
    link.htab->target_id = kel_elf_tdata(in)->target_id;
    link.hooked_backend.check_relocs = nullptr;
    EXPECT_TRUE(_kel_elf_link_check_relocs(in, &link.info));
    // A scan that fails fails the input.
    link.hooked_backend.check_relocs = refuse_relocs;
    EXPECT_FALSE(_kel_elf_link_check_relocs(in, &link.info));
  }
}

bool adjust_nothing(kel_link_info *, kel_elf_link_hash_entry *) { return true; }

// The finished ".dynstr" bytes, ".dynamic" and ".dynsym" size of a shared
// output of "nmain.o" and, when AS_NEEDED is given, that library linked as
// needed.
struct finished {
  std::string dynstr;
  std::vector<uint8_t> dynamic;
  uint64_t dynsym_size = 0;
};

// Runs one complete link up to the sizing of its dynamic sections and copies out the results,
// since the link itself ends on return. Failures use EXPECT with an early return because gtest's
// ASSERT macros need a void function.
finished link_with(const char *as_needed) {
  finished out;
  elf_link link("elf64-x86-64", KEL_LINK_OUTPUT_SHARED);
  kel *main_obj = link.add_input("nmain.o");
  EXPECT_NE(main_obj, nullptr);
  if (main_obj == nullptr) return out;
  link.with_dynamic_hook(main_obj);
  link.hooked_backend.adjust_dynamic_symbol = adjust_nothing;
  link.info.emit_sysv_hash = link.info.emit_bloom_hash = 1;
  EXPECT_TRUE(_kel_elf_link_create_dynamic_sections(main_obj, &link.info));
  EXPECT_TRUE(kel_elf_link::add_object_symbols(main_obj, &link.info));
  if (as_needed != nullptr) {
    kel *lib = link.add_input(as_needed);
    EXPECT_NE(lib, nullptr);
    if (lib == nullptr) return out;
    // The class has to be set before the library's symbols are added, as that step decides whether
    // the library is needed.
    kel_elf_tdata(lib)->library_class = KEL_ELF_DYN_AS_NEEDED;
    EXPECT_TRUE(kel_elf_link::add_object_symbols(lib, &link.info));
  }
  kel_section *text = kel_make_section(link.out.get(), ".text");
  // Sections that already have an output section keep it; the rest all go to the one .text.
  for (kel_section *s = main_obj->first_section; s != nullptr; s = s->next)
    if (s->output_section == nullptr) s->output_section = text;
  kel_section *interp = nullptr;
  EXPECT_TRUE(kel_elf_size_dynamic_sections(link.out.get(), "libn.so",
                                            nullptr, nullptr, nullptr,
                                            nullptr, nullptr, &link.info,
                                            &interp));
  EXPECT_TRUE(kel_elf_size_dynsym_hash_dynstr(link.out.get(), &link.info));
  kel_elf_strtab *t = link.htab->dynstr;
  // The zero fill supplies the terminators, because strlen leaves them out of the copy below:
  // "ext" at offset 1 would fill bytes 1 to 3 and leave byte 4 as NUL.
  out.dynstr.assign(_kel_elf_strtab_size(t), '\0');
  for (uint64_t i = 1; i < t->size; ++i)
    if (t->array[i]->length != 0)
      out.dynstr.replace(t->array[i]->u.offset, strlen(t->array[i]->root.string),
                         t->array[i]->root.string);
  kel_section *dyn = kel_get_linker_section(main_obj, ".dynamic");
  out.dynamic.assign(dyn->contents, dyn->contents + dyn->size);
  out.dynsym_size = link.htab->dynsym_section->size;
  return out;
}

TEST(AsNeeded, ALibrarySatisfyingNothingLeavesTheDynamicSectionsAlone) {
  assemble("nmain.o", ".text\n.globl nf\nnf: call ext\nret\n");
  assemble("nlib.o", ".text\n.globl unused_one, unused_two\nunused_one: ret\n"
                     "unused_two: ret\n");
  // The soname differs from the file name, but both contain "libunused", so the search below
  // catches either one in .dynstr.
  run_ok("ld.lld -shared -soname libunused.so.7 nlib.o -o libunused.so");
  const finished without = link_with(nullptr);
  const finished with = link_with("libunused.so");
  EXPECT_EQ(with.dynstr, without.dynstr);
  EXPECT_EQ(with.dynstr.find("libunused"), std::string::npos);
  EXPECT_EQ(with.dynamic, without.dynamic);
  // Only the size is compared here; one leaked symbol would add a 24-byte ELF64 entry.
  EXPECT_EQ(with.dynsym_size, without.dynsym_size);
}

}  // namespace
