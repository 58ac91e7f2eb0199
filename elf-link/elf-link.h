// The ELF linker: the target-independent half of linking ELF files,
// driven by an ELF back end.  Helpers its files share.
#ifndef KEL_ELF_LINK_ELF_LINK_H
#define KEL_ELF_LINK_ELF_LINK_H

#include <cstdint>

#include "core/diag.h"
#include "kel.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"
#include "kel/elf-link.h"

namespace kel_link {
struct name_hash;
}

namespace kel_elf_link {

inline kel_elf_link_hash_entry *elf_entry(kel_link_hash_entry *h) {
  return reinterpret_cast<kel_elf_link_hash_entry *>(h);
}

inline kel_elf_link_hash_entry *elf_entry(kel_hash_entry *h) {
  return reinterpret_cast<kel_elf_link_hash_entry *>(h);
}

// Follows indirect and warning links.  The chains the adding of symbols
// builds never loop; the bound keeps a damaged table from hanging.
inline kel_elf_link_hash_entry *follow_links(kel_elf_link_hash_entry *h) {
  for (uint32_t n = 0; h != nullptr && n < (1u << 20) &&
                       (h->root.type == kel_link_hash_indirect ||
                        h->root.type == kel_link_hash_warning);
       ++n)
    h = elf_entry(h->root.u.i.link);
  return h;
}

inline bool is_defined(const kel_elf_link_hash_entry *h) {
  return h->root.type == kel_link_hash_defined ||
         h->root.type == kel_link_hash_defweak;
}

inline bool is_undefined(const kel_elf_link_hash_entry *h) {
  return h->root.type == kel_link_hash_undefined ||
         h->root.type == kel_link_hash_undefweak;
}

inline bool executable_output(const kel_link_info *info) {
  return info->output_kind == KEL_LINK_OUTPUT_PDE ||
         info->output_kind == KEL_LINK_OUTPUT_PIE;
}

inline bool pic_output(const kel_link_info *info) {
  return info->output_kind == KEL_LINK_OUTPUT_PIE ||
         info->output_kind == KEL_LINK_OUTPUT_SHARED;
}

inline bool relocatable_output(const kel_link_info *info) {
  return info->output_kind == KEL_LINK_OUTPUT_RELOCATABLE;
}

// The ELF table of a link entry's table.
inline kel_elf_link_hash_table *elf_table(kel_link_info *info) {
  return kel_elf_hash_table(info);
}

// Whether a section was discarded from the link: its output section is the
// absolute section, and it is neither a merged nor a just-symbols section.
inline bool discarded_section(const kel_section *sec) {
  return !kel_is_abs_section(sec) && sec->output_section != nullptr &&
         kel_is_abs_section(sec->output_section) && sec->info_kind != 2 &&
         sec->info_kind != 4;
}

inline bool is_function_type(const kel_elf_backend_data *bed,
                             unsigned int type) {
  if (bed != nullptr && bed->is_function_type != nullptr)
    return bed->is_function_type(type);
  return _kel_elf_is_function_type(type);
}

// The back end's hide_symbol, the generic one when it has none.
inline void hide_symbol(const kel_elf_backend_data *bed, kel_link_info *info,
                        kel_elf_link_hash_entry *h, bool force_local) {
  if (bed != nullptr && bed->hide_symbol != nullptr)
    bed->hide_symbol(info, h, force_local);
  else
    _kel_elf_link_hash_hide_symbol(info, h, force_local);
}

inline void copy_indirect(const kel_elf_backend_data *bed, kel_link_info *info,
                          kel_elf_link_hash_entry *dir,
                          kel_elf_link_hash_entry *ind) {
  if (bed != nullptr && bed->copy_indirect_symbol != nullptr)
    bed->copy_indirect_symbol(info, dir, ind);
  else
    _kel_elf_link_hash_copy_indirect(info, dir, ind);
}

// The local symbols of the ELF object OBJ (every symbol of a table whose
// locals are not all first), COUNT of them, read once into its pool and
// kept with its symbol table's header when the link keeps memory: the
// relocation scan, the garbage collection and the final link all read them
// from there.  Null (COUNT 0) when they are not kept or cannot be read.
elf_sym *kept_local_symbols(kel *obj, kel_link_info *info, uint64_t *count);

// _kel_elf_merge_symbol of NAME, whose hash is HASH.
bool merge_symbol_hashed(kel *obj, kel_link_info *info, const char *name,
                         const kel_link::name_hash &hash, elf_sym *sym,
                         kel_section **psec, kel_vma *pvalue,
                         kel_elf_link_hash_entry **sym_hash, kel **poldobj,
                         bool *pold_weak, unsigned int *pold_alignment,
                         bool *skip, bool *override, bool *type_change_ok,
                         bool *size_change_ok, bool *matched);

// Adds the symbols of the ELF object OBJ to a link whose hash table is an
// ELF link hash table: the object flow of kel_elf_link_add_symbols for
// such tables.
bool add_object_symbols(kel *obj, kel_link_info *info);

// The bucket count of a dynamic hash table over the COUNT hash values
// HASHES: ".gnu.hash" when FOR_BLOOM, ".hash" otherwise.  0 when the
// search's counters could not be allocated.
size_t compute_bucket_count(kel_link_info *info, const uint32_t *hashes,
                            size_t count, bool for_bloom);

}  // namespace kel_elf_link

#endif  // KEL_ELF_LINK_ELF_LINK_H
