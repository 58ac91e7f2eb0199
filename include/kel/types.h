/* The records of kel's format-neutral object model: the central object,
   its I/O operations, sections, symbols, architectures, relocations and the
   string hash table every named table embeds.  C-compatible.  */
#ifndef KEL_TYPES_H
#define KEL_TYPES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "kel/kel-config.h"

KEL_BEGIN_DECLS

typedef struct kel kel;
typedef struct kel_target kel_target;
typedef struct kel_arch_info kel_arch_info;
typedef struct kel_section kel_section;
typedef struct kel_symbol kel_symbol;
typedef struct kel_iovec kel_iovec;
typedef struct kel_reloc_entry kel_reloc_entry;
typedef struct kel_reloc_howto kel_reloc_howto;
typedef struct kel_hash_entry kel_hash_entry;
typedef struct kel_hash_table kel_hash_table;

/* Records declared here and completed by the parts that own them.  */
typedef struct kel_link_info kel_link_info;
typedef struct kel_link_callbacks kel_link_callbacks;
typedef struct kel_link_hash_table kel_link_hash_table;
typedef struct kel_link_hash_entry kel_link_hash_entry;
typedef struct kel_link_order kel_link_order;
typedef struct kel_flag_info kel_flag_info;
typedef struct kel_window kel_window;
typedef struct kel_member_header kel_member_header;
typedef struct kel_archive_data kel_archive_data;
typedef struct kel_map_entry kel_map_entry;
typedef struct kel_build_id kel_build_id;
typedef struct coff_lineno_cache coff_lineno_cache;
typedef struct objalloc objalloc;

/* Virtual addresses, sizes and file positions are 64-bit everywhere.  */
typedef uint64_t kel_vma;
typedef uint64_t kel_size_type;
typedef int64_t kel_signed_vma;
typedef int64_t kel_file_ptr;

/* ---- What an object is and how it is open ---- */

typedef enum kel_format {
  kel_format_unknown = 0,
  kel_format_object = 1,
  kel_format_archive = 2,
  kel_format_core = 3,
  kel_format_end = 4
} kel_format;

typedef enum kel_direction {
  kel_dir_none = 0,
  kel_dir_read = 1,
  kel_dir_write = 2,
  kel_dir_both = 3
} kel_direction;

/* File flags of the central object.  */
#define KEL_FLAG_RELOCS 0x1u
#define KEL_FLAG_EXECUTABLE 0x2u
#define KEL_FLAG_LINE_NUMBERS 0x4u
#define KEL_FLAG_DEBUG 0x8u
#define KEL_FLAG_SYMBOLS 0x10u
#define KEL_FLAG_LOCALS 0x20u
#define KEL_FLAG_DYNAMIC 0x40u
#define KEL_FLAG_WRITE_PROTECTED_TEXT 0x80u
#define KEL_FLAG_DEMAND_PAGED 0x100u
#define KEL_FLAG_TRADITIONAL 0x400u
#define KEL_FLAG_IN_MEMORY 0x800u
#define KEL_FLAG_LINKER_CREATED 0x1000u
#define KEL_FLAG_DETERMINISTIC 0x2000u
#define KEL_FLAG_COMPRESS 0x4000u
#define KEL_FLAG_DECOMPRESS 0x8000u
#define KEL_FLAG_PLUGIN 0x10000u
#define KEL_FLAG_COMPRESS_ELF_HEADER 0x20000u
#define KEL_FLAG_CONVERT_ELF_COMMON 0x40000u
#define KEL_FLAG_ELF_COMMON_TYPE 0x80000u
/* The caller-set flags that survive a recognition attempt.  */
#define KEL_FLAGS_KEPT_BY_RECOGNITION 0xfc800u

/* ---- Errors ---- */

typedef enum kel_error {
  kel_error_none = 0,
  kel_error_system_call,
  kel_error_invalid_target,
  kel_error_wrong_format,
  kel_error_wrong_object_format,
  kel_error_invalid_operation,
  kel_error_no_memory,
  kel_error_no_symbols,
  kel_error_no_armap,
  kel_error_no_more_archived_files,
  kel_error_malformed_archive,
  kel_error_missing_dso,
  kel_error_file_not_recognized,
  kel_error_file_ambiguous,
  kel_error_no_contents,
  kel_error_nonrepresentable_section,
  kel_error_no_debug_section,
  kel_error_bad_value,
  kel_error_file_truncated,
  kel_error_file_too_big,
  kel_error_reading_input,
  kel_error_invalid_error_code
} kel_error;

/* ---- Targets: flavours and byte orders ---- */

typedef enum kel_flavour {
  kel_flavour_unknown = 0,
  kel_flavour_aout,
  kel_flavour_coff,
  kel_flavour_ecoff,
  kel_flavour_xcoff,
  kel_flavour_elf,
  kel_flavour_ieee,
  kel_flavour_nlm,
  kel_flavour_oasys,
  kel_flavour_tekhex,
  kel_flavour_srec,
  kel_flavour_verilog,
  kel_flavour_ihex,
  kel_flavour_som,
  kel_flavour_os9k,
  kel_flavour_versados,
  kel_flavour_msdos,
  kel_flavour_ovax,
  kel_flavour_evax,
  kel_flavour_mmo,
  kel_flavour_mach_o,
  kel_flavour_pef,
  kel_flavour_pef_xlib,
  kel_flavour_sym
} kel_flavour;

typedef enum kel_endian {
  kel_endian_big = 0,
  kel_endian_little = 1,
  kel_endian_unknown = 2
} kel_endian;

/* ---- I/O ---- */

/* The eight operations behind every object's bytes.  */
struct kel_iovec {
  int64_t (*bread)(kel *obj, void *buf, int64_t nbytes);
  int64_t (*bwrite)(kel *obj, const void *buf, int64_t nbytes);
  int64_t (*btell)(kel *obj);
  int (*bseek)(kel *obj, int64_t offset, int whence);
  int (*bclose)(kel *obj);
  int (*bflush)(kel *obj);
  int (*bstat)(kel *obj, struct stat *sb);
  void *(*bmmap)(kel *obj, void *addr, uint64_t len, int prot, int flags,
                 int64_t offset, void **map_addr, uint64_t *map_len);
};

/* The stream of an object whose bytes live in memory.  The buffer's
   capacity is SIZE rounded up to a multiple of 128; the bytes between SIZE
   and the capacity are zero.  */
typedef struct kel_memory_image {
  uint64_t size;
  uint8_t *buffer;
} kel_memory_image;

/* The stream of an object opened over caller-supplied read operations.  */
typedef struct kel_caller_stream {
  void *stream;
  int64_t (*pread)(kel *obj, void *stream, void *buf, int64_t nbytes,
                   int64_t offset);
  int (*close)(kel *obj, void *stream);
  int (*stat)(kel *obj, void *stream, struct stat *sb);
  int64_t where;
} kel_caller_stream;

/* ---- The string hash table ---- */

struct kel_hash_entry {
  struct kel_hash_entry *next;
  const char *string;
  uint64_t hash;
};

typedef kel_hash_entry *(*kel_hash_newfunc_type)(kel_hash_entry *entry,
                                                 kel_hash_table *table,
                                                 const char *string);

struct kel_hash_table {
  kel_hash_entry **buckets;
  kel_hash_newfunc_type newfunc;
  objalloc *pool;
  uint32_t bucket_count;
  uint32_t entry_count;
  uint32_t entry_size;
  unsigned int frozen : 1;
};

typedef struct kel_stringtab_entry {
  kel_hash_entry root;
  uint64_t offset;
  struct kel_stringtab_entry *next;
} kel_stringtab_entry;

typedef struct kel_stringtab {
  kel_hash_table table;
  uint64_t size;
  kel_stringtab_entry *first;
  kel_stringtab_entry *last;
  bool xcoff;
} kel_stringtab;

/* ---- Architectures ---- */

typedef uint32_t kel_architecture;
#define kel_arch_unknown 0u
#define kel_arch_i386 9u
#define kel_arch_l1om 10u
#define kel_arch_k1om 11u
#define kel_arch_iamcu 12u
#define kel_arch_plugin 24u

struct kel_arch_info {
  int32_t bits_per_word;
  int32_t bits_per_address;
  int32_t bits_per_byte;
  kel_architecture arch;
  uint64_t mach;
  const char *arch_name;
  const char *printable_name;
  uint32_t default_align_power;
  bool is_default;
  const kel_arch_info *(*compatible)(const kel_arch_info *a,
                                     const kel_arch_info *b);
  bool (*scan)(const kel_arch_info *info, const char *name);
  void *(*fill)(uint64_t count, bool is_bigendian, bool code);
  const kel_arch_info *next;
};

/* ---- Sections ---- */

#define KEL_SEC_NO_FLAGS 0x0u
#define KEL_SEC_ALLOC 0x1u
#define KEL_SEC_LOAD 0x2u
#define KEL_SEC_RELOC 0x4u
#define KEL_SEC_READONLY 0x8u
#define KEL_SEC_CODE 0x10u
#define KEL_SEC_DATA 0x20u
#define KEL_SEC_CONSTRUCTOR 0x80u
#define KEL_SEC_HAS_CONTENTS 0x100u
#define KEL_SEC_NEVER_LOAD 0x200u
#define KEL_SEC_THREAD_LOCAL 0x400u
#define KEL_SEC_COMMON 0x1000u
#define KEL_SEC_DEBUGGING 0x2000u
#define KEL_SEC_IN_MEMORY 0x4000u
#define KEL_SEC_EXCLUDE 0x8000u
#define KEL_SEC_LINK_ONCE 0x20000u
#define KEL_SEC_LINK_DUPLICATES 0xc0000u
#define KEL_SEC_LINK_DUPLICATES_DISCARD 0x0u
#define KEL_SEC_LINK_DUPLICATES_ONE_ONLY 0x40000u
#define KEL_SEC_LINK_DUPLICATES_SAME_SIZE 0x80000u
#define KEL_SEC_LINK_DUPLICATES_SAME_CONTENTS 0xc0000u
#define KEL_SEC_LINKER_CREATED 0x100000u
#define KEL_SEC_KEEP 0x200000u
#define KEL_SEC_SMALL_DATA 0x400000u
#define KEL_SEC_MERGE 0x800000u
#define KEL_SEC_STRINGS 0x1000000u
#define KEL_SEC_GROUP 0x2000000u
#define KEL_SEC_ELF_REVERSE_COPY 0x4000000u
#define KEL_SEC_ELF_COMPRESS 0x8000000u
#define KEL_SEC_ELF_RENAME 0x10000000u

struct kel_section {
  const char *name;
  int32_t id;
  int32_t index;
  struct kel_section *next;
  struct kel_section *prev;
  uint32_t flags;

  unsigned int vma_user_set : 1;
  unsigned int link_mark : 1;
  unsigned int has_input : 1;
  unsigned int gc_mark : 1;
  unsigned int compression_state : 2;
  unsigned int segment_mark : 1;
  unsigned int info_kind : 3;
  unsigned int uses_rela : 1;
  unsigned int format_flag_0 : 1;
  unsigned int format_flag_1 : 1;

  kel_vma vma;
  kel_vma lma;
  uint64_t size;
  uint64_t raw_size;
  uint64_t compressed_size;
  uint64_t output_offset;
  struct kel_section *output_section;
  kel_reloc_entry *input_relocs;
  kel_reloc_entry **output_relocs;
  kel_file_ptr file_offset;
  kel_file_ptr reloc_file_offset;
  kel_file_ptr line_file_offset;
  void *client_data;
  uint8_t *contents;
  coff_lineno_cache *line_numbers;
  struct kel_section *kept_copy;
  kel_file_ptr line_write_offset;
  void *format_data;
  void *constructor_chain;
  kel *owner;
  kel_symbol *symbol;
  kel_symbol **symbol_slot;
  kel_link_order *link_orders_first;
  kel_link_order *link_orders_last;
  /* The 32-bit fields last, so that the record has no padding inside.  */
  uint32_t alignment_power;
  uint32_t reloc_count;
  uint32_t line_count;
  uint32_t entity_size;
  int32_t output_index;
};

/* A section's entry in its object's section table; the section is found
   by stepping forward from the entry, the entry by stepping back.  Only
   the first section of a name is in the table's chains; the later ones of
   that name, marked by a root.next that points to their own root, hang
   from it through next_same, newest first, the oldest pointing back to the
   first, so that lookups of other names never walk them.  */
typedef struct kel_section_hash_entry {
  kel_hash_entry root;
  kel_section section;
  struct kel_section_hash_entry *next_same;
} kel_section_hash_entry;

/* ---- Symbols ---- */

#define KEL_SYM_NO_FLAGS 0x0u
#define KEL_SYM_LOCAL 0x1u
#define KEL_SYM_GLOBAL 0x2u
#define KEL_SYM_DEBUGGING 0x4u
#define KEL_SYM_FUNCTION 0x8u
#define KEL_SYM_KEEP 0x20u
#define KEL_SYM_ELF_COMMON 0x40u
#define KEL_SYM_WEAK 0x80u
#define KEL_SYM_SECTION 0x100u
#define KEL_SYM_OLD_COMMON 0x200u
#define KEL_SYM_AMONG_LOCALS 0x400u
#define KEL_SYM_CONSTRUCTOR 0x800u
#define KEL_SYM_WARNING 0x1000u
#define KEL_SYM_INDIRECT 0x2000u
#define KEL_SYM_FILE 0x4000u
#define KEL_SYM_DYNAMIC 0x8000u
#define KEL_SYM_OBJECT 0x10000u
#define KEL_SYM_DEBUGGING_RELOC 0x20000u
#define KEL_SYM_THREAD_LOCAL 0x40000u
#define KEL_SYM_RELC 0x80000u
#define KEL_SYM_SRELC 0x100000u
#define KEL_SYM_SYNTHETIC 0x200000u
#define KEL_SYM_INDIRECT_FUNCTION 0x400000u
#define KEL_SYM_UNIQUE 0x800000u

struct kel_symbol {
  kel *owner;
  const char *name;
  kel_vma value;
  uint32_t flags;
  kel_section *section;
  union {
    void *p;
    kel_vma i;
  } client_word;
};

typedef struct kel_symbol_info_record {
  kel_vma value;
  char class_letter;
  const char *name;
  uint8_t stab_type;
  int8_t stab_other;
  int16_t stab_desc;
  const char *stab_name;
} kel_symbol_info_record;

/* How a target's print_symbol slot prints a symbol.  */
typedef enum kel_print_symbol_type {
  kel_print_symbol_name = 0,
  kel_print_symbol_more = 1,
  kel_print_symbol_all = 2
} kel_print_symbol_type;

/* ---- Relocations ---- */

/* Generic relocation codes: an unsigned 32-bit number, the row of the code
   name table (kel/reloc.h names the rows).  */
typedef uint32_t kel_reloc_code;

typedef enum kel_reloc_status {
  kel_reloc_ok = 0,
  kel_reloc_overflow = 1,
  kel_reloc_out_of_range = 2,
  kel_reloc_continue = 3,
  kel_reloc_not_supported = 4,
  kel_reloc_other = 5,
  kel_reloc_undefined = 6,
  kel_reloc_dangerous = 7
} kel_reloc_status;

typedef enum kel_overflow_check {
  kel_overflow_none = 0,
  kel_overflow_bitfield = 1,
  kel_overflow_signed = 2,
  kel_overflow_unsigned = 3
} kel_overflow_check;

struct kel_reloc_entry {
  kel_symbol **symbol_slot;
  kel_vma address;
  kel_vma addend;
  const kel_reloc_howto *howto;
};

typedef kel_reloc_status (*kel_reloc_special_fn)(
    kel *obj, kel_reloc_entry *reloc, kel_symbol *symbol, void *data,
    kel_section *input_section, kel *out_obj, char **error_message);

struct kel_reloc_howto {
  uint32_t type;
  uint32_t right_shift;
  int32_t size;
  uint32_t bit_size;
  uint32_t pc_relative;
  uint32_t bit_position;
  kel_overflow_check overflow_check;
  kel_reloc_special_fn special_handler;
  const char *name;
  uint32_t addend_in_place;
  uint64_t source_mask;
  uint64_t dest_mask;
  uint32_t pc_offset_included;
};

/* ---- The central object ---- */

struct kel {
  char *filename;
  const kel_target *target;
  void *stream;
  const kel_iovec *iovec;
  struct kel *cache_prev;
  struct kel *cache_next;
  uint64_t position;
  int64_t mtime;
  uint32_t id;

  unsigned int format : 3;    /* kel_format */
  unsigned int direction : 2; /* kel_direction */
  uint32_t flags;             /* KEL_FLAG_ set, 20 bits */
  unsigned int cacheable : 1;
  unsigned int target_by_default : 1;
  unsigned int created_before : 1;
  unsigned int mtime_known : 1;
  unsigned int hide_symbols : 1;
  unsigned int output_started : 1;
  unsigned int has_symbol_map : 1;
  unsigned int thin_archive : 1;
  unsigned int search_selectively : 1;
  unsigned int linker_output : 1;
  unsigned int linker_input : 1;
  unsigned int plugin_state : 2;
  unsigned int lto_object : 1;

  uint64_t data_start;
  uint64_t listed_at;

  kel_hash_table section_table;
  kel_section *first_section;
  kel_section *last_section;
  uint32_t section_count;

  kel_vma start_address;

  kel_symbol **output_symbols;
  uint32_t symbol_count;
  uint32_t dynamic_symbol_count;

  const kel_arch_info *architecture;

  kel_member_header *member_data;
  struct kel *container;
  struct kel *next_member;
  struct kel *first_member;
  struct kel *nested_archives;

  union {
    struct kel *next_input;
    kel_link_hash_table *hash;
  } link;

  void *format_data;
  void *user_data;
  objalloc *pool;
  kel_build_id *build_id;
};

/* The build-id note of an ELF object.  */
struct kel_build_id {
  uint64_t size;
  uint8_t data[1];
};

KEL_END_DECLS

#endif /* KEL_TYPES_H */
