// The ELF final link's pieces that its files share: the per-input step,
// the symbol writer and the traversal that writes the global symbols, and
// the renumbering and sorting of emitted relocations.
#ifndef KEL_ELF_LINK_FINAL_LINK_H
#define KEL_ELF_LINK_FINAL_LINK_H

#include <cstdint>

#include "elf-link/elf-link.h"

namespace kel_elf_link {

struct versioned_names;
versioned_names *new_versioned_names();
void delete_versioned_names(versioned_names *names);

// Owns the versioned-definition cache of one final link.
struct versioned_names_holder {
  versioned_names *p = new_versioned_names();
  versioned_names_holder() = default;
  versioned_names_holder(const versioned_names_holder &) = delete;
  versioned_names_holder &operator=(const versioned_names_holder &) = delete;
  ~versioned_names_holder() { delete_versioned_names(p); }
  versioned_names *get() const { return p; }
};

// The state of the traversals that write the global symbols.
struct outext_info {
  bool failed;
  bool local_pass;
  bool file_symbol_done;
  kel_elf_final_link_info *flinfo;
  // What the loaded shared objects define, read on first need.
  versioned_names *versioned;
};

// Writes the local symbols of INPUT, relocates its sections and writes
// them to the output.
bool elf_link_input_kel(kel_elf_final_link_info *flinfo, kel *input);

// Adds one symbol to the output-symbol buffer: 0 failure, 1 written, any
// other value (from the back end's hook) not written.  FLINFO is the
// kel_elf_final_link_info.
int elf_link_output_symstrtab(void *flinfo, const char *name, elf_sym *sym,
                              kel_section *sec, kel_elf_link_hash_entry *h);

// Writes the buffered symbols after the symbol table's current end.
bool elf_link_swap_symbols_out(kel_elf_final_link_info *flinfo);

// The traversal function over the link hash table (state: outext_info).
bool elf_link_output_extsym(kel_link_hash_entry *entry, void *data);

// Whether SYM's section index can be written into ".dynsym".
bool check_dynsym(kel *out_obj, const elf_sym *sym);

// Puts the final symbol indices of global symbols into the records of
// RELDATA and, when SORT, sorts them by offset.
bool elf_link_adjust_relocs(kel *out_obj, kel_elf_section_reloc_data *reldata,
                            bool sort);

// The r_offset field of an external record in the four layouts.
uint64_t ext32l_r_offset(const uint8_t *rec);
uint64_t ext32b_r_offset(const uint8_t *rec);
uint64_t ext64l_r_offset(const uint8_t *rec);
uint64_t ext64b_r_offset(const uint8_t *rec);

// The output index of an ELF section, through the output's hook.
inline unsigned int output_index_of(kel *out_obj, kel_section *osec) {
  return _kel_elf_section_from_kel_section(out_obj, osec);
}

}  // namespace kel_elf_link

#endif  // KEL_ELF_LINK_FINAL_LINK_H
