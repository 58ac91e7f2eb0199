/* Host-order internal forms of the ELF records, the same for both classes.
   All ELF code works on these; only the class conversions (and the readers
   and writers that step over external records) know the file layouts.
   C-compatible.  */
#ifndef KEL_ELF_INTERNAL_H
#define KEL_ELF_INTERNAL_H

#include "kel/types.h"

KEL_BEGIN_DECLS

/* The file header.  The three counts are 32 bits wide so that the values
   held in section header 0 for large files fit.  */
typedef struct elf_ehdr {
  uint8_t e_ident[16];
  uint64_t e_entry;
  uint64_t e_phoff;
  uint64_t e_shoff;
  uint64_t e_version;
  uint64_t e_flags;
  uint16_t e_type;
  uint16_t e_machine;
  uint32_t e_ehsize;
  uint32_t e_phentsize;
  uint32_t e_phnum;
  uint32_t e_shentsize;
  uint32_t e_shnum;
  uint32_t e_shstrndx;
} elf_ehdr;

/* A section header, with the section made from it and its loaded
   contents (both null after reading).  */
typedef struct elf_shdr {
  uint32_t sh_name;
  uint32_t sh_type;
  uint64_t sh_flags;
  uint64_t sh_addr;
  uint64_t sh_offset;
  uint64_t sh_size;
  uint32_t sh_link;
  uint32_t sh_info;
  uint64_t sh_addralign;
  uint64_t sh_entsize;
  kel_section *section;
  uint8_t *contents;
} elf_shdr;

/* A program header; type and flags are widened from 32 bits.  */
typedef struct elf_phdr {
  uint64_t p_type;
  uint64_t p_flags;
  uint64_t p_offset;
  uint64_t p_vaddr;
  uint64_t p_paddr;
  uint64_t p_filesz;
  uint64_t p_memsz;
  uint64_t p_align;
} elf_phdr;

/* A symbol.  st_shndx is a widened section index (see kel/elf-common.h);
   target_byte is a back end's private mark, 0 after reading.  */
typedef struct elf_sym {
  uint64_t st_value;
  uint64_t st_size;
  uint32_t st_name;
  uint8_t st_info;
  uint8_t st_other;
  uint8_t target_byte;
  uint32_t st_shndx;
} elf_sym;

/* A relocation; REL records use it with r_addend 0.  */
typedef struct elf_rela {
  uint64_t r_offset;
  uint64_t r_info;
  int64_t r_addend;
} elf_rela;

/* A dynamic entry; d_val also serves as the pointer value.  */
typedef struct elf_dyn {
  uint64_t d_tag;
  uint64_t d_val;
} elf_dyn;

/* A note as read from a note segment or section.  */
typedef struct elf_note {
  unsigned long namesz;
  unsigned long descsz;
  unsigned long type;
  char *namedata;
  char *descdata;
  kel_file_ptr descpos;
} elf_note;

/* ---- Symbol versions ---- */

typedef struct elf_verdaux {
  unsigned long vda_name;
  unsigned long vda_next;
  const char *vda_nodename;
  struct elf_verdaux *vda_nextptr;
} elf_verdaux;

typedef struct elf_verdef {
  uint16_t vd_version;
  uint16_t vd_flags;
  uint16_t vd_ndx;
  uint16_t vd_cnt;
  unsigned long vd_hash;
  unsigned long vd_aux;
  unsigned long vd_next;
  kel *vd_owner;
  const char *vd_nodename;
  struct elf_verdef *vd_nextdef;
  elf_verdaux *vd_auxptr;
  uint32_t requirement_index;
} elf_verdef;

typedef struct elf_vernaux {
  unsigned long vna_hash;
  uint16_t vna_flags;
  uint16_t vna_other;
  unsigned long vna_name;
  unsigned long vna_next;
  const char *vna_nodename;
  struct elf_vernaux *vna_nextptr;
} elf_vernaux;

typedef struct elf_verneed {
  uint16_t vn_version;
  uint16_t vn_cnt;
  unsigned long vn_file;
  unsigned long vn_aux;
  unsigned long vn_next;
  kel *vn_owner;
  const char *vn_filename;
  elf_vernaux *vn_auxptr;
  struct elf_verneed *vn_nextref;
} elf_verneed;

/* The 16-bit version index of a symbol: bits 0-14 the index, bit 15 hidden. */
typedef struct elf_versym {
  uint16_t vs_vers;
} elf_versym;

KEL_END_DECLS

#endif /* KEL_ELF_INTERNAL_H */
