/* The on-file layouts of ELF records for both classes, as arrays of bytes.
   Every multi-byte field is read and written with the byte-order accessors
   of the object's target, so these records have no alignment and no host
   byte order of their own.  C-compatible.  */
#ifndef KEL_ELF_EXTERNAL_H
#define KEL_ELF_EXTERNAL_H

#include <stdint.h>

/* ---- 32-bit class ---- */

typedef struct {
  /* These 16 bytes sit at the same place in both classes, so a reader can learn the class and byte
     order from them before choosing a record for the rest. */
  uint8_t e_ident[16];
  uint8_t e_type[2];
  uint8_t e_machine[2];
  uint8_t e_version[4];
  uint8_t e_entry[4];
  uint8_t e_phoff[4];
  uint8_t e_shoff[4];
  uint8_t e_flags[4];
  uint8_t e_ehsize[2];
  uint8_t e_phentsize[2];
  /* A count too large for two bytes is kept in section header 0, which is why elf_ehdr widens this
     field to 32 bits. */
  uint8_t e_phnum[2];
  uint8_t e_shentsize[2];
  uint8_t e_shnum[2];
  uint8_t e_shstrndx[2];
} Elf32_External_Ehdr;

typedef struct {
  uint8_t p_type[4];
  uint8_t p_offset[4];
  uint8_t p_vaddr[4];
  uint8_t p_paddr[4];
  uint8_t p_filesz[4];
  uint8_t p_memsz[4];
  uint8_t p_flags[4];
  uint8_t p_align[4];
} Elf32_External_Phdr;

typedef struct {
  uint8_t sh_name[4];
  uint8_t sh_type[4];
  uint8_t sh_flags[4];
  uint8_t sh_addr[4];
  uint8_t sh_offset[4];
  uint8_t sh_size[4];
  uint8_t sh_link[4];
  uint8_t sh_info[4];
  uint8_t sh_addralign[4];
  uint8_t sh_entsize[4];
} Elf32_External_Shdr;

typedef struct {
  uint8_t st_name[4];
  uint8_t st_value[4];
  uint8_t st_size[4];
  uint8_t st_info[1];
  uint8_t st_other[1];
  /* Holds 0xffff when the real index does not fit; the index then comes from the symbol's
     Elf_External_Sym_Shndx entry. */
  uint8_t st_shndx[2];
} Elf32_External_Sym;

typedef struct {
  uint8_t r_offset[4];
  /* The symbol index lies above the low 8 bits, which hold the type: 0x00000502 is symbol 5, type
     2. */
  uint8_t r_info[4];
} Elf32_External_Rel;

typedef struct {
  uint8_t r_offset[4];
  uint8_t r_info[4];
  /* Signed, so widening to the 64-bit r_addend must extend the sign: 0xfffffffc is -4. */
  uint8_t r_addend[4];
} Elf32_External_Rela;

typedef struct {
  uint8_t d_tag[4];
  uint8_t d_val[4];
} Elf32_External_Dyn;

typedef struct {
  uint8_t ch_type[4];
  uint8_t ch_size[4];
  uint8_t ch_addralign[4];
} Elf32_External_Chdr;

/* ---- 64-bit class ---- */

typedef struct {
  uint8_t e_ident[16];
  uint8_t e_type[2];
  uint8_t e_machine[2];
  uint8_t e_version[4];
  uint8_t e_entry[8];
  uint8_t e_phoff[8];
  uint8_t e_shoff[8];
  uint8_t e_flags[4];
  uint8_t e_ehsize[2];
  uint8_t e_phentsize[2];
  uint8_t e_phnum[2];
  uint8_t e_shentsize[2];
  uint8_t e_shnum[2];
  uint8_t e_shstrndx[2];
} Elf64_External_Ehdr;

typedef struct {
  uint8_t p_type[4];
  /* Comes second here but seventh in the 32-bit record, so the two classes cannot share offsets. */
  uint8_t p_flags[4];
  uint8_t p_offset[8];
  uint8_t p_vaddr[8];
  uint8_t p_paddr[8];
  uint8_t p_filesz[8];
  uint8_t p_memsz[8];
  uint8_t p_align[8];
} Elf64_External_Phdr;

typedef struct {
  uint8_t sh_name[4];
  uint8_t sh_type[4];
  uint8_t sh_flags[8];
  uint8_t sh_addr[8];
  uint8_t sh_offset[8];
  uint8_t sh_size[8];
  uint8_t sh_link[4];
  uint8_t sh_info[4];
  uint8_t sh_addralign[8];
  uint8_t sh_entsize[8];
} Elf64_External_Shdr;

typedef struct {
  uint8_t st_name[4];
  /* The one- and two-byte fields precede the value here, unlike in the 32-bit record, which puts
     the eight-byte fields at offsets 8 and 16. */
  uint8_t st_info[1];
  uint8_t st_other[1];
  uint8_t st_shndx[2];
  uint8_t st_value[8];
  uint8_t st_size[8];
} Elf64_External_Sym;

typedef struct {
  uint8_t r_offset[8];
  /* The symbol index starts at bit 32 rather than bit 8, as r_sym_shift in kel_elf_reloc_cookie
     reflects. */
  uint8_t r_info[8];
} Elf64_External_Rel;

typedef struct {
  uint8_t r_offset[8];
  uint8_t r_info[8];
  uint8_t r_addend[8];
} Elf64_External_Rela;

typedef struct {
  uint8_t d_tag[8];
  uint8_t d_val[8];
} Elf64_External_Dyn;

typedef struct {
  uint8_t ch_type[4];
  /* Fills offsets 4 to 7 so that ch_size starts at 8; the header is 24 bytes, against 12 in the
     32-bit class. */
  uint8_t ch_reserved[4];
  uint8_t ch_size[8];
  uint8_t ch_addralign[8];
} Elf64_External_Chdr;

/* ---- Records shared by both classes ---- */

/* Note header; the name follows, padded to 4 bytes, then the descriptor.  */
typedef struct {
  uint8_t namesz[4];
  uint8_t descsz[4];
  uint8_t type[4];
  /* Marks where the name starts, at offset 12. It makes sizeof 13, so sizeof is not the header
     length. */
  uint8_t name[1];
} Elf_External_Note;

/* One entry of an SHT_SYMTAB_SHNDX section.  */
typedef struct {
  /* Entry i belongs to symbol i of the associated symbol table. */
  uint8_t est_shndx[4];
} Elf_External_Sym_Shndx;

/* Symbol-version records.  */
typedef struct {
  uint8_t vd_version[2];
  uint8_t vd_flags[2];
  uint8_t vd_ndx[2];
  uint8_t vd_cnt[2];
  uint8_t vd_hash[4];
  /* Byte offset from the start of this record to its first Elf_External_Verdaux. */
  uint8_t vd_aux[4];
  /* Byte offset from this record to the next, 0 in the last. */
  uint8_t vd_next[4];
} Elf_External_Verdef;

typedef struct {
  uint8_t vda_name[4];
  uint8_t vda_next[4];
} Elf_External_Verdaux;

typedef struct {
  uint8_t vn_version[2];
  uint8_t vn_cnt[2];
  uint8_t vn_file[4];
  uint8_t vn_aux[4];
  uint8_t vn_next[4];
} Elf_External_Verneed;

typedef struct {
  uint8_t vna_hash[4];
  uint8_t vna_flags[2];
  /* The version index that Elf_External_Versym entries use to refer to this needed version. */
  uint8_t vna_other[2];
  uint8_t vna_name[4];
  uint8_t vna_next[4];
} Elf_External_Vernaux;

typedef struct {
  /* One entry per dynamic symbol, in the same order; 0x8003 means index 3, hidden. */
  uint8_t vs_vers[2];
} Elf_External_Versym;

#endif /* KEL_ELF_EXTERNAL_H */
