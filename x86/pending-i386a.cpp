// Stand-in until the real definitions land.
#include "kel/elf-backend.h"
#include "x86/elf-i386-link.h"
#include "x86/elf-x86-backend.h"

elf_i386_link_hash_table *elf_i386_hash_table(kel_link_info *info) {
  kel_elf_link_hash_table *t = kel_elf_hash_table(info);
  if (t == nullptr || t->target_id != KEL_ELF_I386_ELF_DATA) return nullptr;
  return reinterpret_cast<elf_i386_link_hash_table *>(t);
}

elf_i386_local_arrays elf_i386_locals(const kel *in_obj) {
  if (in_obj == nullptr || in_obj->target->flavour != kel_flavour_elf ||
      in_obj->format_data == nullptr)
    return {};
  auto *t = static_cast<elf_i386_object_data *>(in_obj->format_data);
  if (t->root.target_id != KEL_ELF_I386_ELF_DATA ||
      t->root.local_got == nullptr)
    return {};
  const elf_shdr &h = t->root.symtab_header;
  const uint64_t entries = h.sh_entsize != 0 ? h.sh_size / h.sh_entsize : 0;
  return {t->root.local_got, t->local_tlsdesc_got_offset,
          t->local_got_tls_type, h.sh_info < entries ? h.sh_info : entries};
}

constexpr elf_i386_plt_layout elf_i386_plt = {
    nullptr, 12, 2, 8, nullptr, 16, 2, 7, 12, 6, nullptr, nullptr, nullptr, 64};
constexpr elf_i386_plt_layout elf_i386_nacl_plt = {
    nullptr, 17, 2, 8, nullptr, 64, 2, 33, 38, 32, nullptr, nullptr, nullptr,
    64};
constexpr elf_i386_arch_data elf_i386_arch_bed = {&elf_i386_plt, 0, false};
constexpr elf_i386_arch_data elf_i386_vxworks_arch_bed = {&elf_i386_plt, 0x90,
                                                          true};
constexpr elf_i386_arch_data elf_i386_nacl_arch_bed = {&elf_i386_nacl_plt, 0x90,
                                                       false};

const elf_i386_arch_data *elf_i386_arch(const kel *obj) {
  if (obj != nullptr && obj->target->flavour == kel_flavour_elf) {
    const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
    if (bed == &elf32_i386_nacl_bed) return &elf_i386_nacl_arch_bed;
    if (bed == &elf32_i386_vxworks_bed) return &elf_i386_vxworks_arch_bed;
  }
  return &elf_i386_arch_bed;
}
