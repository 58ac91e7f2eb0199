// Synthetic "name@plt" symbols of i386 executables and shared objects:
// which PLT entry pushes which ".rel.plt" record, read from the PLT
// contents.
#include <cstdlib>

#include "kel/bytes.h"
#include "kel/elf-common.h"
#include "kel/error.h"
#include "kel/section.h"
#include "x86/elf-i386-link.h"

kel_vma *elf_i386_get_plt_sym_val(kel *obj, kel_symbol **dynsyms,
                                  kel_section *plt, kel_section *relplt) {
  if (plt == nullptr || relplt == nullptr) {
    kel_set_error(kel_error_bad_value);
    return nullptr;
  }
  const kel_elf_section_data *d = kel_elf_section_data_of(relplt);
  if (d == nullptr) {
    kel_set_error(kel_error_bad_value);
    return nullptr;
  }
  // The entries after PLT0, in the object's own layout (a Native Client
  // object has 64-byte entries).
  const elf_i386_plt_layout *layout = elf_i386_arch(obj)->plt_layout;
  const uint64_t entry_size = layout->plt_entry_size;
  const uint64_t operand = layout->plt_entry_reloc_operand;

  uint8_t *contents = nullptr;
  if (!kel_malloc_and_get_section(obj, plt, &contents)) return nullptr;
  const kel_elf_size_info *si = kel_elf_get_backend_data(obj)->size_info;
  if (!si->slurp_reloc_table(obj, relplt, dynsyms, true)) {
    std::free(contents);
    return nullptr;
  }
  // Rows of size 0 cannot be counted: no record has an entry.
  const uint64_t entsize = d->this_hdr.sh_entsize;
  const uint64_t count = entsize != 0 ? relplt->size / entsize : 0;
  auto *addresses = static_cast<kel_vma *>(
      kel_malloc2(count == 0 ? 1 : count, sizeof(kel_vma)));
  if (addresses == nullptr) {
    std::free(contents);
    return nullptr;
  }
  for (uint64_t i = 0; i < count; ++i) addresses[i] = ~kel_vma{0};

  const kel_reloc_entry *relocs = relplt->input_relocs;
  const uint64_t plt_size = plt->size;
  uint64_t pos = entry_size;  // past PLT0
  for (uint64_t i = 0; relocs != nullptr && i < count; ++i) {
    const kel_reloc_howto *howto = relocs[i].howto;
    if (howto == nullptr || (howto->type != R_386_JUMP_SLOT &&
                             howto->type != R_386_IRELATIVE))
      continue;
    // Only whole entries are read.
    if (entry_size == 0 || operand + 4 > entry_size || pos > plt_size ||
        plt_size - pos < entry_size)
      break;
    // Each entry pushes its record's offset in ".rel.plt".
    const uint64_t index =
        obj->target->header_get_32(contents + pos + operand) / 8;
    if (index < count) addresses[index] = plt->vma + pos;
    pos += entry_size;
  }
  std::free(contents);
  return addresses;
}

long elf_i386_get_synthetic_symtab(kel *obj, long symcount, kel_symbol **syms,
                                   long dynsymcount, kel_symbol **dynsyms,
                                   kel_symbol **ret) {
  kel_section *plt = kel_get_section_by_name(obj, ".plt");
  return _kel_elf_ifunc_get_synthetic_symtab(obj, symcount, syms, dynsymcount,
                                             dynsyms, ret, plt,
                                             elf_i386_get_plt_sym_val);
}
