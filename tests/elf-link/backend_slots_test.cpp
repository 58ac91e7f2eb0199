// The linker's slots of the ELF back-end records: the generic records and
// the x86 records hold the rules of their back end, and relocations link
// only across targets whose back ends agree.
#include <string>

#include "kel/targets.h"
#include "support.h"
#include "x86/elf-i386-link.h"
#include "x86/elf-x86-64-link.h"
#include "x86/elf-x86-backend.h"
#include "x86/elf-x86-64-link.h"

using namespace elf_link_test;

namespace {

const kel_elf_backend_data *backend_of(const kel_target *t) {
  return static_cast<const kel_elf_backend_data *>(t->backend_data);
}

using omit_fn = decltype(kel_elf_backend_data::omit_section_dynsym);
using compat_fn = decltype(kel_elf_backend_data::relocs_compatible);
using index_fn = decltype(kel_elf_backend_data::init_index_section);


TEST(ElfBackendSlots, RecordsHoldTheirBackEndsRules) {
  struct row {
    const kel_target *target;
    bool omits_all;  // no section symbols in ".dynsym"
    compat_fn relocs_compatible;
    index_fn init_index_section;  // null: does nothing
  };
  using hash_fn = decltype(kel_elf_backend_data::hash_symbol);
  const compat_fn same = _kel_elf_default_relocs_compatible;
  const compat_fn arch = _kel_elf_relocs_compatible;
  const compat_fn x86_64 = elf_x86_64_relocs_compatible;
  const index_fn one = _kel_elf_init_1_index_section;
  const row rows[] = {
      {&elf64_le_vec, false, same, nullptr},
      {&elf64_be_vec, false, same, nullptr},
      {&elf32_le_vec, false, same, nullptr},
      {&elf32_be_vec, false, same, nullptr},
      {&i386_elf32_vec, true, arch, nullptr},
      {&i386_elf32_fbsd_vec, true, arch, nullptr},
      {&i386_elf32_sol2_vec, true, arch, nullptr},
      {&i386_elf32_nacl_vec, true, arch, nullptr},
      {&i386_elf32_vxworks_vec, true, same, nullptr},
      {&iamcu_elf32_vec, true, arch, nullptr},
      {&x86_64_elf64_vec, true, x86_64, one},
      {&x86_64_elf64_fbsd_vec, true, x86_64, one},
      {&x86_64_elf64_cloudabi_vec, true, x86_64, one},
      {&x86_64_elf64_sol2_vec, true, x86_64, one},
      {&x86_64_elf64_nacl_vec, true, x86_64, one},
      {&x86_64_elf32_vec, true, x86_64, one},
      {&x86_64_elf32_nacl_vec, true, x86_64, one},
      {&l1om_elf64_vec, true, x86_64, one},
      {&l1om_elf64_fbsd_vec, true, x86_64, one},
      {&k1om_elf64_vec, true, x86_64, one},
      {&k1om_elf64_fbsd_vec, true, x86_64, one},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.target->name);
    const kel_elf_backend_data *bed = backend_of(r.target);
    ASSERT_NE(bed, nullptr);
    const bool i386 = bed->target_id == KEL_ELF_I386_ELF_DATA;
    EXPECT_EQ(bed->copy_indirect_symbol,
              r.relocs_compatible == x86_64 ? elf_x86_64_copy_indirect_symbol
              : i386                        ? elf_i386_copy_indirect_symbol
                                            : _kel_elf_link_hash_copy_indirect);
    EXPECT_EQ(bed->hide_symbol, _kel_elf_link_hash_hide_symbol);
    // The x86 back ends leave symbols reached only through the PLT out of
    // ".gnu.hash".
    EXPECT_EQ(bed->hash_symbol,
              r.relocs_compatible == x86_64
                  ? static_cast<hash_fn>(elf_x86_64_hash_symbol)
              : i386 ? static_cast<hash_fn>(elf_i386_hash_symbol)
                     : static_cast<hash_fn>(_kel_elf_hash_symbol));
    EXPECT_EQ(bed->notice_as_needed, _kel_elf_notice_as_needed);
    EXPECT_EQ(bed->relocs_compatible, r.relocs_compatible);
    ASSERT_NE(bed->omit_section_dynsym, nullptr);
    if (r.omits_all) {
      // A constant: omits even a section the generic rule keeps.
      EXPECT_NE(bed->omit_section_dynsym,
                static_cast<omit_fn>(_kel_elf_link_omit_section_dynsym));
      EXPECT_TRUE(bed->omit_section_dynsym(nullptr, nullptr, nullptr));
    } else {
      EXPECT_EQ(bed->omit_section_dynsym, _kel_elf_link_omit_section_dynsym);
    }
    ASSERT_NE(bed->init_index_section, nullptr);
    if (r.init_index_section != nullptr)
      EXPECT_EQ(bed->init_index_section, r.init_index_section);
    else
      EXPECT_NE(bed->init_index_section, one);
  }
}

TEST(ElfBackendSlots, RelocationsLinkAcrossAgreeingBackEnds) {
  struct row {
    const kel_target *in, *out;
    bool compatible;
  };
  const row rows[] = {
      {&x86_64_elf64_vec, &x86_64_elf64_vec, true},
      // Same hook and class, other OS flavour.
      {&x86_64_elf64_fbsd_vec, &x86_64_elf64_vec, true},
      {&x86_64_elf64_vec, &x86_64_elf64_sol2_vec, true},
      // x32 shares the hook but not the class.
      {&x86_64_elf32_vec, &x86_64_elf64_vec, false},
      {&x86_64_elf64_vec, &x86_64_elf32_vec, false},
      {&x86_64_elf32_nacl_vec, &x86_64_elf32_vec, true},
      // The Xeon Phi machines are other architectures.
      {&l1om_elf64_vec, &x86_64_elf64_vec, false},
      // i386 shares the architecture, not the hook.
      {&i386_elf32_vec, &x86_64_elf64_vec, false},
      {&i386_elf32_fbsd_vec, &i386_elf32_vec, true},
      {&iamcu_elf32_vec, &i386_elf32_vec, false},
      // VxWorks links only its own target.
      {&i386_elf32_vec, &i386_elf32_vxworks_vec, false},
      {&i386_elf32_vxworks_vec, &i386_elf32_vxworks_vec, true},
      // The generic targets link only themselves.
      {&elf64_le_vec, &elf64_le_vec, true},
      {&elf64_be_vec, &elf64_le_vec, false},
      {&elf64_le_vec, &x86_64_elf64_vec, false},
      // A target that is not ELF.
      {&binary_vec, &x86_64_elf64_vec, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.in->name) + " -> " + r.out->name);
    const kel_elf_backend_data *obed = backend_of(r.out);
    ASSERT_NE(obed, nullptr);
    EXPECT_EQ(obed->relocs_compatible(r.in, r.out), r.compatible);
  }
}

}  // namespace
