/* The a.out format: the exec header in memory, the per-object data, the
   canonical symbol, the back-end record of an a.out target and the type
   codes of symbols.  C-compatible.  */
#ifndef KEL_AOUT_H
#define KEL_AOUT_H

#include "kel/link.h"
#include "kel/types.h"

KEL_BEGIN_DECLS

/* Magic numbers (low 16 bits of a_info).  */
#define AOUT_OMAGIC 0407
#define AOUT_NMAGIC 0410
#define AOUT_ZMAGIC 0413
#define AOUT_QMAGIC 0314
#define AOUT_BMAGIC 0415

/* Machine types (bits 16-23 of a_info).  */
#define AOUT_M_UNKNOWN 0
#define AOUT_M_386 100

/* Symbol types.  */
#define AOUT_N_UNDF 0x00
#define AOUT_N_EXT 0x01
#define AOUT_N_ABS 0x02
#define AOUT_N_TEXT 0x04
#define AOUT_N_DATA 0x06
#define AOUT_N_BSS 0x08
#define AOUT_N_INDR 0x0a
#define AOUT_N_FN_SEQ 0x0c
#define AOUT_N_WEAKU 0x0d
#define AOUT_N_WEAKA 0x0e
#define AOUT_N_WEAKT 0x0f
#define AOUT_N_WEAKD 0x10
#define AOUT_N_WEAKB 0x11
#define AOUT_N_COMM 0x12
#define AOUT_N_SETA 0x14
#define AOUT_N_SETT 0x16
#define AOUT_N_SETD 0x18
#define AOUT_N_SETB 0x1a
#define AOUT_N_SETV 0x1c
#define AOUT_N_WARNING 0x1e
#define AOUT_N_FN 0x1f
#define AOUT_N_TYPE 0x1e
#define AOUT_N_STAB 0xe0

/* Stab types the line lookup uses.  */
#define AOUT_N_SO 0x64
#define AOUT_N_SOL 0x84
#define AOUT_N_SLINE 0x44
#define AOUT_N_DSLINE 0x46
#define AOUT_N_BSLINE 0x48
#define AOUT_N_FUN 0x24

/* The exec header in memory: the on-disk words zero-extended.  */
typedef struct aout_exec_header {
  uint64_t info;
  uint64_t text_size;
  uint64_t data_size;
  uint64_t bss_size;
  uint64_t symbols_size;
  uint64_t entry;
  uint64_t text_relocs_size;
  uint64_t data_relocs_size;
} aout_exec_header;

typedef enum aout_subformat {
  aout_default_format = 0,
  aout_qmagic_format = 2
} aout_subformat;

typedef enum aout_magic_kind {
  aout_magic_undecided = 0,
  aout_zmagic = 1,
  aout_omagic = 2,
  aout_nmagic = 3
} aout_magic_kind;

/* A canonical a.out symbol: the generic symbol first, then the fields of
   its record.  */
typedef struct aout_symbol {
  kel_symbol symbol;
  int16_t desc;
  uint8_t other;
  uint8_t type;
} aout_symbol;

/* The entry of an a.out link hash table: whether the global has been
   written to the output symbol table (or left out by stripping) and at
   which index (-1 not yet, -2 a relocation needs it although stripping
   would drop it).  */
typedef struct aout_link_hash_entry {
  kel_link_hash_entry root;
  uint32_t written;
  int32_t output_index;
} aout_link_hash_entry;

/* The link hash table of an a.out link.  */
typedef struct aout_link_hash_table {
  kel_link_hash_table root;
} aout_link_hash_table;

/* The totals of the include files whose stabs an a.out final link has
   written, keyed by file name.  */
typedef struct aout_link_includes_totals {
  struct aout_link_includes_totals *next;
  uint64_t total;
} aout_link_includes_totals;

typedef struct aout_link_includes_entry {
  kel_hash_entry root;
  aout_link_includes_totals *totals;
} aout_link_includes_entry;

/* A place the dynamic loader patches with the final address of ENTRY.  */
typedef struct linux_fixup {
  struct linux_fixup *next;
  aout_link_hash_entry *entry;
  kel_vma value;
  uint8_t jump;    /* a 5-byte jump whose operand follows the first byte */
  uint8_t builtin; /* part of the builtin fixups */
} linux_fixup;

/* The link hash table of an i386 Linux a.out link.  */
typedef struct linux_link_hash_table {
  aout_link_hash_table root;
  kel *dynamic_object; /* the input that carries the fixup table */
  uint64_t fixup_count;
  uint64_t builtin_count;
  linux_fixup *fixup_list; /* newest first */
} linux_link_hash_table;

/* The per-object data of an a.out object (its format_data).  */
typedef struct aout_data {
  aout_exec_header *exec_header;
  aout_symbol *symbols;
  kel_section *text_section;
  kel_section *data_section;
  kel_section *bss_section;
  kel_file_ptr symbol_file_offset;
  kel_file_ptr string_file_offset;
  uint32_t reloc_entry_size;
  uint32_t symbol_entry_size;
  uint64_t page_size;
  uint64_t segment_size;
  uint64_t zmagic_disk_block_size;
  uint32_t exec_header_size;
  aout_subformat subformat;
  aout_magic_kind magic_kind;
  char *line_buffer;
  uint64_t line_buffer_size;
  void *external_symbols;
  uint64_t external_symbol_count;
  char *external_strings;
  uint64_t external_string_size;
  aout_link_hash_entry **symbol_link_entries;
  /* The number of records the last symbol-table write put out.  */
  uint32_t written_symbol_count;
  aout_exec_header header;
  /* A final link has written the symbols, strings and relocations; the
     close writes the header only.  */
  uint32_t link_written;
} aout_data;

/* The back-end record of an a.out target (the vector's backend_data).  */
typedef struct aout_backend_data {
  uint8_t zmagic_contiguous;
  uint8_t text_includes_header;
  uint8_t entry_is_text_address;
  uint8_t exec_header_flags;
  kel_vma default_text_vma;
  bool (*set_sizes)(kel *obj);
  uint8_t exec_header_not_counted;
  bool (*add_dynamic_symbols)(kel *obj, kel_link_info *info, void *syms,
                              uint64_t *count, char **strings,
                              uint64_t *string_size);
  bool (*add_one_symbol)(kel_link_info *info, kel *obj, const char *name,
                         uint32_t flags, kel_section *section, kel_vma value,
                         const char *string, bool copy, bool collect,
                         kel_link_hash_entry **hashp);
  bool (*link_dynamic_object)(kel_link_info *info, kel *obj);
  bool (*write_dynamic_symbol)(kel *out_obj, kel_link_info *info,
                               aout_link_hash_entry *h);
  bool (*check_dynamic_reloc)(kel_link_info *info, kel *obj,
                              kel_section *sec, aout_link_hash_entry *h,
                              void *reloc, uint8_t *contents, bool *skip,
                              kel_vma *relocation);
  bool (*finish_dynamic_link)(kel *out_obj, kel_link_info *info);
} aout_backend_data;

#define kel_aout_data(obj) ((aout_data *)(obj)->format_data)

/* Sizes the dynamic-link fixups of an i386 Linux a.out link; called by the
   client between adding the inputs and the final link.  False when the
   output needs a shared library or has fixups it cannot hold.  */
KEL_API bool kel_i386linux_size_dynamic_sections(kel *out_obj,
                                                 kel_link_info *info);

KEL_END_DECLS

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(std::is_standard_layout_v<aout_symbol>);
static_assert(offsetof(aout_symbol, symbol) == 0);
static_assert(sizeof(aout_symbol) == 56);
static_assert(std::is_standard_layout_v<aout_link_hash_entry>);
static_assert(offsetof(aout_link_hash_entry, root) == 0);
static_assert(std::is_same_v<decltype(aout_link_hash_entry::written), uint32_t>);
static_assert(offsetof(aout_link_hash_table, root) == 0);
static_assert(offsetof(aout_link_includes_entry, root) == 0);
static_assert(sizeof(aout_link_includes_totals) == 16);
static_assert(offsetof(linux_link_hash_table, root) == 0);
#endif

#endif /* KEL_AOUT_H */
