// Synthetic "name@plt" symbols of x86-64 and x32 executables and shared
// objects: which PLT entry pushes which PLT relocation, read from the PLT
// contents.
#include <cstdlib>

#include "kel/elf-common.h"
#include "kel/error.h"
#include "kel/bytes.h"
#include "kel/section.h"
#include "x86/elf-x86-64-link.h"

namespace {

// Falls back to the lazy layout when the backend has no arch_data. Otherwise arch_data must point
// to an elf_x86_64_plt_layout, because the cast is unchecked.
const elf_x86_64_plt_layout *object_layout(const kel *obj) {
  const void *data = kel_elf_get_backend_data(obj)->arch_data;
  return data != nullptr ? static_cast<const elf_x86_64_plt_layout *>(data)
                         : &elf_x86_64_lazy_plt;
}

}  // namespace

// Returns a heap array indexed by PLT relocation number, holding the address of the entry that
// pushes that number, or null on failure. The array is handed over to the caller; the temporary
// section contents are freed on each path.
kel_vma *elf_x86_64_get_plt_sym_val(kel *obj, kel_symbol **dynsyms,
                                    kel_section *plt, kel_section *relplt) {
  if (plt == nullptr || relplt == nullptr) {
    kel_set_error(kel_error_bad_value);
    return nullptr;
  }
  kel_section *plt_bnd = kel_get_section_by_name(obj, ".plt.bnd");
  kel_section *lazy_plt = plt;
  const elf_x86_64_plt_layout *layout = object_layout(obj);
  if (plt_bnd != nullptr) {
    // The indices are pushed by ".plt"; the symbols go to ".plt.bnd".
    lazy_plt = kel_get_section_by_name(obj, ".plt");
    // When ".plt.bnd" exists, the caller must pass it as plt, as elf_x86_64_get_synthetic_symtab
    // does, and ".plt" must exist to read the indices from.
    if (plt != plt_bnd || lazy_plt == nullptr) {
      kel_set_error(kel_error_bad_value);
      return nullptr;
    }
    layout = &elf_x86_64_bnd_plt;
  }
  const uint64_t entry_size = layout->plt_entry_size;

  const kel_elf_section_data *d = kel_elf_section_data_of(relplt);
  const kel_elf_size_info *si = kel_elf_get_backend_data(obj)->size_info;
  if (d == nullptr) {
    kel_set_error(kel_error_bad_value);
    return nullptr;
  }
  const uint64_t entsize = d->this_hdr.sh_entsize;
  // This check also keeps an unexpected zero entry size out of the division that computes count.
  if (entsize != si->sizeof_rela && entsize != si->sizeof_rel) {
    // Rows of no known size cannot be matched with entries.
    kel_set_error(kel_error_bad_value);
    return nullptr;
  }

  uint8_t *contents = nullptr;
  if (!kel_malloc_and_get_section(obj, lazy_plt, &contents)) return nullptr;
  if (!si->slurp_reloc_table(obj, relplt, dynsyms, true)) {
    std::free(contents);
    return nullptr;
  }
  const uint64_t count = relplt->size / entsize;
  // At least one element is requested, so an empty relocation section does not depend on what a
  // zero-sized allocation returns.
  auto *addresses = static_cast<kel_vma *>(
      kel_malloc2(count == 0 ? 1 : count, sizeof(kel_vma)));
  if (addresses == nullptr) {
    std::free(contents);
    return nullptr;
  }
  // All ones marks a relocation for which no entry was found.
  for (uint64_t i = 0; i < count; ++i) addresses[i] = ~kel_vma{0};

  const kel_reloc_entry *relocs = relplt->input_relocs;
  const uint64_t plt_size = lazy_plt->size;
  uint64_t o = entry_size;  // past PLT0
  // The relocations only tell how many entries to visit. Other relocation types are skipped
  // without advancing o, since they use up no entry here.
  for (uint64_t i = 0; relocs != nullptr && i < count; ++i) {
    const kel_reloc_howto *howto = relocs[i].howto;
    if (howto == nullptr || (howto->type != R_X86_64_JUMP_SLOT &&
                             howto->type != R_X86_64_IRELATIVE))
      continue;
    // Only whole entries are read.
    if (o > plt_size || plt_size - o < entry_size) break;
    // The pushed operand, not the loop position, names the relocation, so entries may be in a
    // different order from the rows.
    const uint64_t index = obj->target->header_get_32(
        contents + o + layout->plt_entry_reloc_operand);
    // The index comes from file contents and must be bounded before it is used as a subscript. If
    // two entries push the same index, the later one wins.
    if (index < count) {
      // Entries of ".plt.bnd" are 8 bytes and have no PLT0 counterpart. With an entry_size of 16,
      // o = 48 gives 48 / 16 - 1 = 2, hence offset 16.
      if (plt_bnd != nullptr)
        addresses[index] = plt_bnd->vma + (o / entry_size - 1) * 8;
      else
        addresses[index] = lazy_plt->vma + o;
    }
    o += entry_size;
  }
  std::free(contents);
  return addresses;
}

// Chooses the PLT section and passes elf_x86_64_get_plt_sym_val as the callback that supplies
// entry addresses.
long elf_x86_64_get_synthetic_symtab(kel *obj, long symcount,
                                     kel_symbol **syms, long dynsymcount,
                                     kel_symbol **dynsyms, kel_symbol **ret) {
  *ret = nullptr;
  // PLT relocation rows of no known size give no symbols.
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  kel_section *relplt = kel_get_section_by_name(obj, ".rela.plt");
  if (relplt != nullptr && kel_elf_section_data_of(relplt) != nullptr) {
    // Testing the size here yields zero symbols, whereas the callback would set an error for the
    // same input.
    const uint64_t entsize = kel_elf_section_data_of(relplt)->this_hdr.sh_entsize;
    if (entsize != bed->size_info->sizeof_rela &&
        entsize != bed->size_info->sizeof_rel)
      return 0;
  }
  kel_section *plt = kel_get_section_by_name(obj, ".plt.bnd");
  if (plt == nullptr) plt = kel_get_section_by_name(obj, ".plt");
  return _kel_elf_ifunc_get_synthetic_symtab(obj, symcount, syms, dynsymcount,
                                             dynsyms, ret, plt,
                                             elf_x86_64_get_plt_sym_val);
}
