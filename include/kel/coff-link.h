/* kel: the COFF linker's records: the link hash table and its entries,
   the tag-type merge table and the working record of one final link.  */
#ifndef KEL_COFF_LINK_H
#define KEL_COFF_LINK_H

#include "kel/coff.h"
#include "kel/hash.h"
#include "kel/link.h"

KEL_BEGIN_DECLS

/* Set on an entry that was added from a PE section symbol.  */
#define COFF_LINK_HASH_PE_SECTION_SYMBOL 0x1u

struct kel_coff_link_hash_entry {
  kel_link_hash_entry root;
  /* The index of the symbol in the output's table; -1 while not written,
     -2 when it must be written even when stripping.  */
  int64_t symbol_index;
  uint16_t symbol_type;
  uint8_t storage_class;
  uint8_t aux_count;
  coff_auxent *aux;
  kel *aux_owner;
  uint16_t coff_link_flags;
};

typedef struct kel_coff_link_hash_table {
  kel_link_hash_table root;
  kel_stab_info stab_info;
} kel_coff_link_hash_table;

/* A tag type written by the final link, for merging identical ones.  */
typedef struct coff_debug_merge_element {
  struct coff_debug_merge_element *next;
  const char *name;
  unsigned int type;
  int64_t tag_index;
} coff_debug_merge_element;

typedef struct coff_debug_merge_type {
  struct coff_debug_merge_type *next;
  int type_class;
  int64_t index;
  coff_debug_merge_element *elements;
} coff_debug_merge_type;

typedef struct kel_coff_debug_merge_entry {
  kel_hash_entry root;
  coff_debug_merge_type *types;
} kel_coff_debug_merge_entry;

/* The relocations of one output section of a relocatable link.  */
typedef struct coff_link_section_info {
  coff_reloc *relocs;
  kel_coff_link_hash_entry **reloc_entries;
} coff_link_section_info;

/* The working record of one final link.  */
typedef struct kel_coff_final_link_info {
  kel_link_info *info;
  kel *output;
  bool failed;
  bool global_to_static;
  kel_stringtab *strings;
  coff_link_section_info *section_info;
  int64_t last_file_index;
  coff_syment last_file;
  int64_t last_bf_index;
  coff_auxent last_bf;
  kel_hash_table debug_merge;
  bool debug_merge_made;
  coff_syment *internal_symbols;
  kel_section **symbol_sections;
  int64_t *symbol_indices;
  uint8_t *out_symbols;
  uint8_t *line_buffer;
  uint8_t *contents_buffer;
  uint8_t *raw_relocs;
  coff_reloc *internal_relocs;
  /* The sizes the buffers were made for.  */
  uint64_t max_symbols;
  uint64_t max_contents;
  uint64_t max_relocs;
  uint64_t max_lines;
  /* The global symbols' records gathered for one write: SIZE bytes at
     BLOCK (null: each record is written at once), USED of them filled,
     the first the record of symbol FIRST.  */
  uint8_t *global_block;
  uint64_t global_block_size;
  uint64_t global_block_used;
  uint64_t global_block_first;
} kel_coff_final_link_info;

KEL_API kel_hash_entry *_kel_coff_link_hash_newfunc(kel_hash_entry *entry,
                                                    kel_hash_table *table,
                                                    const char *name);
KEL_API kel_hash_entry *_kel_coff_debug_merge_hash_newfunc(
    kel_hash_entry *entry, kel_hash_table *table, const char *name);
KEL_API bool _kel_coff_link_hash_table_init(
    kel_coff_link_hash_table *table, kel *out_obj,
    kel_hash_entry *(*newfunc)(kel_hash_entry *, kel_hash_table *,
                               const char *),
    unsigned int entry_size);
KEL_API kel_link_hash_table *_kel_coff_link_hash_table_create(kel *out_obj);
KEL_API bool _kel_coff_link_add_symbols(kel *obj, kel_link_info *info);

KEL_API bool _kel_coff_final_link(kel *out_obj, kel_link_info *info);
KEL_API bool _kel_coff_link_input_kel(kel_coff_final_link_info *flinfo,
                                      kel *input);
KEL_API bool _kel_coff_write_global_sym(kel_link_hash_entry *entry,
                                        void *flinfo);
KEL_API bool _kel_coff_write_task_globals(kel_link_hash_entry *entry,
                                          void *flinfo);
KEL_API bool _kel_coff_generic_relocate_section(
    kel *out_obj, kel_link_info *info, kel *input, kel_section *sec,
    uint8_t *contents, coff_reloc *relocs, coff_syment *syms,
    kel_section **sections);
KEL_API bool coff_pe_i386_relocate_section(
    kel *out_obj, kel_link_info *info, kel *input, kel_section *sec,
    uint8_t *contents, coff_reloc *relocs, coff_syment *syms,
    kel_section **sections);
KEL_API bool coff_pe_amd64_relocate_section(
    kel *out_obj, kel_link_info *info, kel *input, kel_section *sec,
    uint8_t *contents, coff_reloc *relocs, coff_syment *syms,
    kel_section **sections);
KEL_API bool _kel_coff_reloc_link_order(kel *out_obj,
                                        kel_coff_final_link_info *flinfo,
                                        kel_section *osec,
                                        kel_link_order *link_order);

KEL_API bool _kel_pei_final_link_postscript(kel *out_obj, void *flinfo);
KEL_API bool _kel_pex64i_final_link_postscript(kel *out_obj, void *flinfo);

KEL_API bool kel_coff_gc_sections(kel *out_obj, kel_link_info *info);
KEL_API bool _kel_coff_section_already_linked(kel *obj, kel_section *sec,
                                              kel_link_info *info);

KEL_END_DECLS

#endif /* KEL_COFF_LINK_H */
