// Stand-in until the real definitions land.
#include "elf-link/elf-link.h"
#include "kel/elf-common.h"
#include "x86/elf-x86-64-link.h"

// Looks up the x86-64 link table, tells 64-bit from 32-bit ELF objects, and decides whether an
// undefined weak symbol resolves to zero. That decision uses the checked lookup, and a null table
// counts as resolved for such a symbol in an executable. The local symbol lookup returns null for
// every request.
elf_x86_64_link_hash_table *elf_x86_64_hash_table(kel_link_info *info) {
  kel_elf_link_hash_table *t = kel_elf_hash_table(info);
  if (t == nullptr || t->target_id != KEL_ELF_X86_64_ELF_DATA) return nullptr;
  return reinterpret_cast<elf_x86_64_link_hash_table *>(t);
}

// The object must have back-end data with a size_info, as both are read directly.
bool elf_x86_64_is_64(const kel *obj) {
  return kel_elf_get_backend_data(obj)->size_info->elfclass == ELFCLASS64;
}

bool elf_x86_64_resolved_to_zero(kel_link_info *info,
                                 elf_x86_64_link_hash_entry *eh) {
  elf_x86_64_link_hash_table *htab = elf_x86_64_hash_table(info);
  return eh->elf.root.type == kel_link_hash_undefweak &&
         kel_elf_link::executable_output(info) &&
         (htab == nullptr || htab->interp == nullptr || !eh->has_got_reloc ||
          eh->has_non_got_reloc || !info->dynamic_undefined_weak);
}

kel_elf_link_hash_entry *elf_x86_64_get_local_sym_hash(
    elf_x86_64_link_hash_table *, kel *, const elf_rela *, bool) {
  return nullptr;
}
