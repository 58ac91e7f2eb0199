// Stand-in until the real definitions land.
//
// The resolved-to-zero test, as the finishing steps call it.
#include "elf-link/elf-link.h"
#include "x86/elf-i386-link.h"

using namespace kel_elf_link;

bool elf_i386_resolved_to_zero(kel_link_info *info,
                               const elf_i386_link_hash_entry *eh) {
  if (eh->elf.root.type != kel_link_hash_undefweak || !executable_output(info))
    return false;
  elf_i386_link_hash_table *htab = elf_i386_hash_table(info);
  return htab == nullptr || htab->interp == nullptr || !eh->has_got_reloc ||
         eh->has_non_got_reloc || !info->dynamic_undefined_weak;
}
