/* The fixed records of an a.out file as they lie on disk: the exec
   header, the symbol record and the two relocation layouts.  Every field
   is a byte array of its width, read and written through the record
   accessor in the target's header byte order.  C-compatible.  */
#ifndef KEL_AOUT_EXTERNAL_H
#define KEL_AOUT_EXTERNAL_H

#include <stdint.h>

#include "kel/kel-config.h"

KEL_BEGIN_DECLS

/* The exec header that starts every a.out file.  */
typedef struct aout_external_exec {
  uint8_t a_info[4];   /* magic, machine type, flags */
  uint8_t a_text[4];   /* text size in the file */
  uint8_t a_data[4];   /* data size in the file */
  uint8_t a_bss[4];    /* size of the uninitialised data */
  uint8_t a_syms[4];   /* bytes of symbol records */
  uint8_t a_entry[4];  /* entry address */
  uint8_t a_trsize[4]; /* bytes of text relocations */
  uint8_t a_drsize[4]; /* bytes of data relocations */
} aout_external_exec;

/* A symbol record.  */
typedef struct aout_external_nlist {
  uint8_t n_strx[4];  /* name offset in the string table, 0: no name */
  uint8_t n_type[1];
  uint8_t n_other[1];
  uint8_t n_desc[2];
  uint8_t n_value[4];
} aout_external_nlist;

/* A standard relocation record.  */
typedef struct aout_external_std_reloc {
  uint8_t r_address[4];
  uint8_t r_index[3]; /* symbol index or section type */
  uint8_t r_bits[1];  /* pc-relative, length, extern, ... */
} aout_external_std_reloc;

/* An extended relocation record, with its addend.  */
typedef struct aout_external_ext_reloc {
  uint8_t r_address[4];
  uint8_t r_index[3];
  uint8_t r_type[1]; /* extern bit and type */
  uint8_t r_addend[4];
} aout_external_ext_reloc;

#define AOUT_EXEC_HEADER_SIZE 32
#define AOUT_SYMBOL_SIZE 12
#define AOUT_STD_RELOC_SIZE 8
#define AOUT_EXT_RELOC_SIZE 12

KEL_END_DECLS

#ifdef __cplusplus
static_assert(sizeof(aout_external_exec) == AOUT_EXEC_HEADER_SIZE);
static_assert(sizeof(aout_external_nlist) == AOUT_SYMBOL_SIZE);
static_assert(sizeof(aout_external_std_reloc) == AOUT_STD_RELOC_SIZE);
static_assert(sizeof(aout_external_ext_reloc) == AOUT_EXT_RELOC_SIZE);
#endif

#endif /* KEL_AOUT_EXTERNAL_H */
