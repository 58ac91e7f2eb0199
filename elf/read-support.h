// Internal helpers of the ELF reader shared by recognition and the
// section-header code.
#ifndef KEL_ELF_READ_SUPPORT_H
#define KEL_ELF_READ_SUPPORT_H

#include <cstdint>

#include "kel/elf-backend.h"
#include "kel/types.h"

// The lookup tables the reader builds once per object.
struct kel_elf_read_index {
  // Group membership, built when the groups are first counted: for each
  // section index, the group (position in group_headers, plus one; 0 for
  // none) of the first group that lists it, and the element of that
  // group's member array where it is listed.
  uint32_t *first_group;
  uint32_t *first_element;
  // Per group: the element of the earliest-listed member that has joined
  // the group's ring, 0 while none has.
  uint32_t *ring_element;
  // For each section index, the first symbol table (SHT_SYMTAB or
  // SHT_DYNSYM) whose sh_link names it, 0 for none; and the number of
  // symbol tables with the index of the last one.
  uint32_t *symtab_linking;
  uint32_t symtab_count;
  uint32_t last_symtab;
  // The program headers that can hold sections (PT_LOAD and PT_TLS), in
  // order, and whether the load address simply follows the address.
  uint32_t *segments;
  uint32_t segment_count;
  bool segments_known;
  bool lma_is_vma;
  // A window of raw records of one symbol table, with their extended
  // section indexes, read in one block for the lookups of single symbols
  // (group signatures), which mostly come in the table's order.
  const elf_shdr *sym_window_table;
  uint64_t sym_window_first;
  uint32_t sym_window_count;
  bool sym_window_has_shndx;
  uint8_t *sym_window;
  uint8_t *sym_window_shndx;
};

namespace kel_elf {

// True when COUNT records of ENTSIZE bytes at OFFSET lie inside the file;
// false with kel_error_file_truncated (or a read error) otherwise.  When
// the file's size is unknown the table's last record is read to prove it.
bool table_in_file(kel *obj, uint64_t offset, uint64_t count,
                   uint64_t entsize);

// The read index of OBJ, allocated on first use; null when memory runs
// out.
kel_elf_read_index *read_index(kel *obj);

// Reads symbol INDEX of SYMTAB_HDR into ISYM, through the read index's
// window of raw records; the same result and reports as reading the one
// symbol with kel_elf_get_elf_syms.
bool read_one_symbol(kel *obj, elf_shdr *symtab_hdr, size_t index,
                     elf_sym *isym);

// The section data record that the section OBJ is making now takes (the
// one its header was read into), or null; taking it clears it.
kel_elf_section_data *take_header_record(const kel *obj);

}  // namespace kel_elf

#endif  // KEL_ELF_READ_SUPPORT_H
