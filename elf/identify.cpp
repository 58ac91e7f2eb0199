// The machine tests of ELF header identification.

#include "elf/identify.h"

#include "kel.h"
#include "kel/elf-backend.h"

namespace kel_elf {

// Decides whether a back end accepts a machine number, and whether a specific ELF entry of
// kel_target_vector does. An alternative code of 0 marks an unused slot, so machine 0 can match
// only through em_machine.
bool machine_matches(const kel_elf_backend_data *ebd, unsigned machine) {
  return static_cast<unsigned>(ebd->em_machine) == machine ||
         (ebd->alt_mach_code[0] != 0 &&
          static_cast<unsigned>(ebd->alt_mach_code[0]) == machine) ||
         (ebd->alt_mach_code[1] != 0 &&
          static_cast<unsigned>(ebd->alt_mach_code[1]) == machine);
}

bool machine_claimed(unsigned bits, unsigned machine) {
  for (const kel_target *const *t = kel_target_vector; *t != nullptr; ++t) {
    if ((*t)->flavour != kel_flavour_elf || (*t)->backend_data == nullptr)
      continue;
    const auto *bed =
        static_cast<const kel_elf_backend_data *>((*t)->backend_data);
    // Generic records are passed over, or they would claim machine 0 as if they were specific.
    if (bed->em_machine == EM_NONE || bed->size_info == nullptr ||
        bed->size_info->arch_size != bits)
      continue;
    if (machine_matches(bed, machine)) return true;
  }
  return false;
}

}  // namespace kel_elf
