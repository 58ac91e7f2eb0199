// The x86 ELF target vectors: x86-64, x32, L1OM and K1OM (with their
// FreeBSD, Solaris, CloudABI and Native Client variants) and i386 (with
// its FreeBSD, Solaris, Native Client, VxWorks and IAMCU variants).
// Reading and writing are the generic ELF code's; what makes a vector x86
// is its back-end record and the few slots set here.

#include <type_traits>

#include "elf/elf-vector.h"
#include "kel/targets.h"
#include "x86/elf-x86-backend.h"
#include "x86/elf-x86-reloc.h"
#include "x86/elf-i386-link.h"
#include "x86/elf-x86-64-link.h"

static_assert(std::is_standard_layout_v<elf_x86_64_object_data> &&
              offsetof(elf_x86_64_object_data, root) == 0);
static_assert(std::is_standard_layout_v<elf_i386_object_data> &&
              offsetof(elf_i386_object_data, root) == 0);
static_assert(std::is_trivially_destructible_v<elf_x86_64_object_data> &&
              std::is_trivially_destructible_v<elf_i386_object_data>);

bool elf_x86_64_mkobject(kel *obj) {
  return kel_elf_allocate_object(obj, sizeof(elf_x86_64_object_data),
                                 KEL_ELF_X86_64_ELF_DATA);
}

bool elf_i386_mkobject(kel *obj) {
  return kel_elf_allocate_object(obj, sizeof(elf_i386_object_data),
                                 KEL_ELF_I386_ELF_DATA);
}

namespace {

// The ELF linker's slots refuse until it is built; symbols are added by
// the ELF code, which also serves the generic linker's table.
constexpr void kel_x86_link_slots(kel_target &t) {
  kel_no_link_slots(t);
  t.link_add_symbols = kel_elf_link_add_symbols;
  t.copy_link_hash_symbol_type = KEL_STUB(copy_link_hash_symbol_type, void_);
}

// The ELF linker's slots: its table (made by the back end's CREATE),
// symbol-type copy, collection, merging, duplicate sections and final link.
constexpr void kel_x86_elf_linker_slots(
    kel_target &t, kel_link_hash_table *(*create)(kel *)) {
  t.copy_link_hash_symbol_type = _kel_elf_copy_link_hash_symbol_type;
  t.link_hash_table_create = create;
  t.final_link = kel_elf_final_link;
  t.link_check_relocs = _kel_elf_link_check_relocs;
  t.merge_sections = _kel_elf_merge_sections;
  t.section_already_linked = _kel_elf_section_already_linked;
  t.gc_sections = kel_elf_gc_sections;
  t.lookup_section_flags = kel_elf_lookup_section_flags;
}

template <class C>
constexpr kel_target x86_64_vector(const char *name, uint8_t priority,
                                   const kel_elf_backend_data *bed) {
  kel_target t = kel_elf::elf_vector<C>(
      kel_elf::elf_constants(name, kel_endian_little, priority), bed, nullptr);
  t.set_format[kel_format_object] = elf_x86_64_mkobject;
  t.reloc_type_lookup = elf_x86_64_reloc_type_lookup;
  t.reloc_name_lookup = elf_x86_64_reloc_name_lookup;
  kel_x86_link_slots(t);
  kel_x86_elf_linker_slots(t, elf_x86_64_link_hash_table_create);
  // The "name@plt" symbols.
  t.get_synthetic_symtab = elf_x86_64_get_synthetic_symtab;
  return t;
}

// Whether the i386 vectors link through the ELF linker.  It needs every
// step of the i386 back end; until they are all in, the link slots refuse.
constexpr bool i386_elf_linker = true;

constexpr kel_target i386_vector(const char *name, uint8_t priority,
                                 const kel_elf_backend_data *bed,
                                 bool linker = i386_elf_linker) {
  kel_target t = kel_elf::elf_vector<kel_elf::Elf32>(
      kel_elf::elf_constants(name, kel_endian_little, priority), bed, nullptr);
  t.set_format[kel_format_object] = elf_i386_mkobject;
  t.is_local_label_name = elf_i386_is_local_label_name;
  t.reloc_type_lookup = elf_i386_reloc_type_lookup;
  t.reloc_name_lookup = elf_i386_reloc_name_lookup;
  kel_x86_link_slots(t);
  if (linker) kel_x86_elf_linker_slots(t, elf_i386_link_hash_table_create);
  t.get_synthetic_symtab = elf_i386_get_synthetic_symtab;
  return t;
}

using kel_elf::Elf32;
using kel_elf::Elf64;

// Vectors whose output is not built yet refuse to write: the Native Client
// segment layout of the 32-bit class, and VxWorks until its hooks are in.
constexpr kel_target refusing_to_write(kel_target t) {
  t.write_contents[kel_format_object] =
      kel_stub<kel_target_write_contents_fn>::false_;
  t.write_contents[kel_format_core] =
      kel_stub<kel_target_write_contents_fn>::false_;
  t.set_section_contents =
      kel_stub<kel_target_set_section_contents_fn>::false_;
  return t;
}

static_assert(kel_target_slots_filled(x86_64_vector<Elf64>("x", 1, nullptr)));
static_assert(kel_target_slots_filled(i386_vector("x", 1, nullptr)));
static_assert(kel_target_slots_filled(i386_vector("x", 1, nullptr, true)));

}  // namespace

extern "C" {

KEL_API constinit const kel_target x86_64_elf64_vec =
    x86_64_vector<Elf64>("elf64-x86-64", 1, &elf64_x86_64_bed);
KEL_API constinit const kel_target x86_64_elf64_fbsd_vec =
    x86_64_vector<Elf64>("elf64-x86-64-freebsd", 0, &elf64_x86_64_fbsd_bed);
KEL_API constinit const kel_target x86_64_elf64_sol2_vec =
    x86_64_vector<Elf64>("elf64-x86-64-sol2", 1, &elf64_x86_64_sol2_bed);
KEL_API constinit const kel_target x86_64_elf64_cloudabi_vec =
    x86_64_vector<Elf64>("elf64-x86-64-cloudabi", 0,
                         &elf64_x86_64_cloudabi_bed);
KEL_API constinit const kel_target x86_64_elf64_nacl_vec =
    x86_64_vector<Elf64>("elf64-x86-64-nacl", 1, &elf64_x86_64_nacl_bed);
KEL_API constinit const kel_target x86_64_elf32_vec =
    x86_64_vector<Elf32>("elf32-x86-64", 1, &elf32_x86_64_bed);
KEL_API constinit const kel_target x86_64_elf32_nacl_vec =
    x86_64_vector<Elf32>("elf32-x86-64-nacl", 1, &elf32_x86_64_nacl_bed);
KEL_API constinit const kel_target l1om_elf64_vec =
    x86_64_vector<Elf64>("elf64-l1om", 1, &elf64_l1om_bed);
KEL_API constinit const kel_target l1om_elf64_fbsd_vec =
    x86_64_vector<Elf64>("elf64-l1om-freebsd", 0, &elf64_l1om_fbsd_bed);
KEL_API constinit const kel_target k1om_elf64_vec =
    x86_64_vector<Elf64>("elf64-k1om", 1, &elf64_k1om_bed);
KEL_API constinit const kel_target k1om_elf64_fbsd_vec =
    x86_64_vector<Elf64>("elf64-k1om-freebsd", 0, &elf64_k1om_fbsd_bed);

KEL_API constinit const kel_target i386_elf32_vec =
    i386_vector("elf32-i386", 1, &elf32_i386_bed);
KEL_API constinit const kel_target i386_elf32_fbsd_vec =
    i386_vector("elf32-i386-freebsd", 0, &elf32_i386_fbsd_bed);
KEL_API constinit const kel_target i386_elf32_sol2_vec =
    i386_vector("elf32-i386-sol2", 1, &elf32_i386_sol2_bed);
KEL_API constinit const kel_target i386_elf32_nacl_vec =
    refusing_to_write(i386_vector("elf32-i386-nacl", 1, &elf32_i386_nacl_bed));
KEL_API constinit const kel_target i386_elf32_vxworks_vec =
    i386_vector("elf32-i386-vxworks", 1, &elf32_i386_vxworks_bed);
KEL_API constinit const kel_target iamcu_elf32_vec =
    i386_vector("elf32-iamcu", 1, &elf32_iamcu_bed);

}  // extern "C"
