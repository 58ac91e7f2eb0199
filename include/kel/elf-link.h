/* The records of the ELF linker: the ELF link hash table and its entries,
   the small lists the table keeps, the version script and dynamic list a
   client hands over in its link description, and the entry points of the
   ELF link steps.  Back ends place the table and the entry at the head of
   larger records of their own.  C-compatible.  */
#ifndef KEL_ELF_LINK_H
#define KEL_ELF_LINK_H

#include "kel/elf-backend.h"
#include "kel/link.h"
#include "kel/support-htab.h"
#include "kel/types.h"

KEL_BEGIN_DECLS

/* ---- Version script and dynamic list ---- */

typedef struct kel_elf_version_tree kel_version_tree;
typedef struct kel_elf_dynamic_list kel_elf_dynamic_list;

/* One pattern of a version node's global or local list.  */
typedef struct kel_version_expr {
  struct kel_version_expr *next;
  const char *pattern;
  unsigned int literal : 1;   /* the pattern is an exact name */
  unsigned int versioned : 1; /* a regular object defines it with this
                                 node's version attached */
  unsigned int matched : 1;   /* the pattern matched some symbol */
} kel_version_expr;

/* A list of patterns: its first pattern, then words of the client's match
   function.  */
typedef struct kel_version_expr_head {
  kel_version_expr *list;
  void *htab;
  kel_version_expr *remaining;
  unsigned int mask;
} kel_version_expr_head;

typedef struct kel_version_deps {
  struct kel_version_deps *next;
  kel_version_tree *version_needed;
} kel_version_deps;

/* The next pattern of HEAD after PREVIOUS (null: the first) that matches
   NAME, or null.  */
typedef kel_version_expr *(*kel_version_match_fn)(kel_version_expr_head *head,
                                                  kel_version_expr *previous,
                                                  const char *name);

/* A node of the version script; version number 0 is the anonymous
   version.  */
struct kel_elf_version_tree {
  struct kel_elf_version_tree *next;
  const char *name;
  uint32_t vernum;
  kel_version_expr_head globals;
  kel_version_expr_head locals;
  kel_version_deps *deps;
  uint32_t name_indx;
  int32_t used;
  kel_version_match_fn match;
};

/* The names the client's dynamic list forces into the dynamic symbol
   table.  */
struct kel_elf_dynamic_list {
  kel_version_expr_head head;
  kel_version_match_fn match;
};

/* ---- Records of the link hash table ---- */

/* A DT_NEEDED or run-path text of a shared input, or one result of the
   dynamic-object queries.  */
typedef struct kel_link_needed_list {
  struct kel_link_needed_list *next;
  kel *by;
  const char *name;
} kel_link_needed_list;

/* A local symbol of an input that goes into ".dynsym".  */
typedef struct kel_elf_local_dynamic_entry {
  struct kel_elf_local_dynamic_entry *next;
  kel *input;
  int64_t input_indx;
  int64_t dynindx;
  elf_sym isym;
} kel_elf_local_dynamic_entry;

typedef struct kel_elf_loaded_list {
  struct kel_elf_loaded_list *next;
  kel *obj;
} kel_elf_loaded_list;

/* A GOT or PLT word: a reference count (or a back end's list) while
   relocations are scanned, an offset after sizing.  */
typedef union kel_elf_got_plt_word {
  int64_t refcount;
  uint64_t offset;
  void *list;
} kel_elf_got_plt_word;

/* Version kinds of an entry's name.  */
#define KEL_ELF_VERSION_UNKNOWN 0u
#define KEL_ELF_UNVERSIONED 1u
#define KEL_ELF_VERSIONED 2u
#define KEL_ELF_VERSIONED_HIDDEN 3u

/* An output symbol index of -2: a relocation needs the symbol in the
   output; -3: the symbol is defined in a discarded section.  */
#define KEL_ELF_SYMBOL_INDEX_NEEDED (-2)
#define KEL_ELF_SYMBOL_INDEX_DISCARDED (-3)

/* Per symbol or per local input section: the dynamic relocations an input
   section may need against it, and how many of them are PC-relative.  */
typedef struct kel_elf_dyn_relocs {
  struct kel_elf_dyn_relocs *next;
  kel_section *sec;
  uint64_t count;
  uint64_t pc_count;
} kel_elf_dyn_relocs;

struct kel_elf_link_vtable;

struct kel_elf_link_hash_entry {
  kel_link_hash_entry root;
  int64_t output_symbol_index;
  int64_t dynamic_index;
  kel_elf_got_plt_word got;
  kel_elf_got_plt_word plt;
  uint64_t size;
  uint8_t elf_type;
  uint8_t st_other;
  uint8_t target_internal;
  unsigned int referenced_regular : 1;
  unsigned int defined_regular : 1;
  unsigned int referenced_dynamic : 1;
  unsigned int defined_dynamic : 1;
  unsigned int referenced_regular_nonweak : 1;
  unsigned int dynamic_adjusted : 1;
  unsigned int has_copy_reloc : 1;
  unsigned int needs_plt : 1;
  unsigned int non_elf : 1;
  unsigned int version_kind : 2;
  unsigned int forced_local : 1;
  unsigned int forced_dynamic : 1;
  unsigned int gc_mark : 1;
  unsigned int non_got_reference : 1;
  unsigned int dynamic_definition : 1;
  unsigned int referenced_dynamic_nonweak : 1;
  unsigned int pointer_equality : 1;
  unsigned int unique_global : 1;
  unsigned int protected_definition : 1;
  uint64_t dynstr_index;
  union {
    /* The strong definition a weak definition of a shared object aliases;
       while one input is added, the chain of its weak definitions.  */
    kel_elf_link_hash_entry *weakdef;
    /* The ".hash" value of the name without its version.  */
    uint64_t dynamic_hash_value;
  } u;
  union {
    elf_verdef *version_definition;
    kel_version_tree *version_node;
  } verinfo;
  struct kel_elf_link_vtable *vtable;
  /* Section collection's answer for a "__start_"/"__stop_" name: the
     section of the rest of the name, or null; valid once
     start_stop_known is set.  */
  kel_section *start_stop_section;
  unsigned int start_stop_known : 1;
};

/* The visibility in an st_other byte.  */
#define KEL_ELF_VISIBILITY(other) ((unsigned int)(other) & 3u)

struct kel_elf_eh_frame_array_entry;
struct kel_elf_eh_frame_entry_section;

/* The exception-frame state of a link.  */
typedef struct kel_elf_eh_frame_hdr_info {
  kel_section *hdr_section;
  uint32_t array_count;
  bool is_compact;
  union {
    struct {
      htab_t cie_table;
      uint32_t fde_count;
      bool search_table;
      struct kel_elf_eh_frame_array_entry *table_entries;
    } dwarf;
    struct {
      uint32_t entry_capacity;
      kel_section **entry_sections;
    } compact;
  } u;
} kel_elf_eh_frame_hdr_info;

struct kel_elf_output_symbol;

struct kel_elf_link_hash_table {
  kel_link_hash_table root;
  kel_elf_target_id target_id;
  bool dynamic_sections_created;
  bool relocatable_executable;
  kel *dynamic_object;
  kel_elf_got_plt_word init_got_refcount;
  kel_elf_got_plt_word init_plt_refcount;
  kel_elf_got_plt_word init_got_offset;
  kel_elf_got_plt_word init_plt_offset;
  uint64_t dynamic_symbol_count;
  uint64_t local_dynamic_symbol_count;
  kel_elf_strtab *dynstr;
  uint64_t output_symbol_count;
  uint64_t output_symbol_capacity;
  struct kel_elf_output_symbol *output_symbols;
  uint64_t hash_bucket_count;
  kel_link_needed_list *needed;
  kel_section *text_index_section;
  kel_section *data_index_section;
  kel_elf_link_hash_entry *got_symbol;
  kel_elf_link_hash_entry *plt_symbol;
  kel_elf_link_hash_entry *dynamic_symbol;
  void *merge_info;
  kel_stab_info stab_info;
  kel_elf_eh_frame_hdr_info eh_info;
  kel_elf_local_dynamic_entry *local_dynamic_symbols;
  kel_link_needed_list *runpath;
  kel_section *tls_section;
  uint64_t tls_size;
  kel_elf_loaded_list *loaded;
  kel_section *got_section;
  kel_section *got_plt_section;
  kel_section *got_reloc_section;
  kel_section *plt_section;
  kel_section *plt_reloc_section;
  kel_section *ifunc_got_section;
  kel_section *ifunc_plt_section;
  kel_section *ifunc_plt_reloc_section;
  kel_section *ifunc_reloc_section;
  kel_section *dynsym_section;
  /* A dynamic relocation did not fit its section: the final link fails.  */
  bool dynamic_relocs_overflowed;
};

/* The ELF link hash table of a link, or null when the link's table is not
   one (or there is none).  */
KEL_API kel_elf_link_hash_table *kel_elf_hash_table(const kel_link_info *info);

/* ---- The link hash table ---- */

KEL_API kel_hash_entry *_kel_elf_link_hash_newfunc(kel_hash_entry *entry,
                                                   kel_hash_table *table,
                                                   const char *name);
KEL_API bool _kel_elf_link_hash_table_init(
    kel_elf_link_hash_table *table, kel *out_obj,
    kel_hash_entry *(*newfunc)(kel_hash_entry *, kel_hash_table *,
                               const char *),
    unsigned int entry_size, kel_elf_target_id target_id);
KEL_API kel_link_hash_table *_kel_elf_link_hash_table_create(kel *out_obj);
KEL_API void _kel_elf_link_hash_table_free(kel *out_obj);
KEL_API void _kel_elf_link_hash_copy_indirect(kel_link_info *info,
                                              kel_elf_link_hash_entry *dir,
                                              kel_elf_link_hash_entry *ind);
KEL_API void _kel_elf_link_hash_hide_symbol(kel_link_info *info,
                                            kel_elf_link_hash_entry *h,
                                            bool force_local);
KEL_API bool _kel_elf_hash_symbol(kel_elf_link_hash_entry *h);

/* ---- Hashes of symbol names ---- */

/* The hash of NAME in a ".hash" table.  */
KEL_API uint32_t kel_elf_hash(const char *name);
/* The hash of NAME in a ".gnu.hash" table.  */
KEL_API uint32_t kel_elf_vor_hash(const char *name);
/* Gives every dynamic symbol of the link its final ".dynsym" index and
   returns their count with the null symbol; *SECTION_SYMBOL_COUNT gets
   the number of section symbols among them.  */
KEL_API uint64_t _kel_elf_link_renumber_dynsyms(kel *out_obj,
                                                kel_link_info *info,
                                                uint64_t *section_symbol_count);

/* ---- Dynamic sections ---- */

KEL_API bool _kel_elf_link_create_dynstrtab(kel *obj, kel_link_info *info);
KEL_API bool _kel_elf_link_create_dynamic_sections(kel *obj,
                                                   kel_link_info *info);
KEL_API bool _kel_elf_create_dynamic_sections(kel *obj, kel_link_info *info);
KEL_API bool _kel_elf_create_got_section(kel *obj, kel_link_info *info);
KEL_API kel_elf_link_hash_entry *_kel_elf_define_linkage_sym(
    kel *obj, kel_link_info *info, kel_section *sec, const char *name);
KEL_API bool kel_elf_link_record_dynamic_symbol(kel_link_info *info,
                                                kel_elf_link_hash_entry *h);
KEL_API bool _kel_elf_add_dynamic_entry(kel_link_info *info, uint64_t tag,
                                        uint64_t value);

/* ---- Adding symbols ---- */

/* The generic filler of the back-end slot notice_as_needed: the client's
   notice callback with ACT (0 before an as-needed library's symbols are
   added, 1 when they are taken back, 2 when the library is needed).  */
KEL_API bool _kel_elf_notice_as_needed(kel *obj, kel_link_info *info, int act);

/* ---- Symbol merging ---- */

KEL_API bool _kel_elf_merge_symbol(
    kel *obj, kel_link_info *info, const char *name, elf_sym *sym,
    kel_section **psec, kel_vma *pvalue, kel_elf_link_hash_entry **sym_hash,
    kel **poldobj, bool *pold_weak, unsigned int *pold_alignment, bool *skip,
    bool *override, bool *type_change_ok, bool *size_change_ok,
    bool *matched);
KEL_API void elf_merge_st_other(const kel_target *target,
                                kel_elf_link_hash_entry *h,
                                const elf_sym *sym, uint32_t sec_flags,
                                bool definition, bool dynamic);
KEL_API void kel_elf_link_mark_dynamic_symbol(kel_link_info *info,
                                              kel_elf_link_hash_entry *h,
                                              const elf_sym *sym);

/* ---- Symbol versions ---- */

/* The state of the hash-table walks of the dynamic-symbol decisions: a
   callback returns false to stop the walk and sets FAILED when the stop
   must fail the walk's caller.  */
typedef struct kel_elf_info_failed {
  kel_link_info *info;
  bool failed;
} kel_elf_info_failed;


KEL_API kel_version_tree *kel_find_version_for_sym(kel_version_tree *verdefs,
                                                   const char *name,
                                                   bool *hide);
KEL_API bool kel_hide_sym_by_version(kel_version_tree *verdefs,
                                     const char *name);
/* A walk callback with a kel_elf_info_failed state: attaches its node of
   the version script to a regular definition.  */
KEL_API bool _kel_elf_link_assign_sym_version(kel_elf_link_hash_entry *h,
                                              void *data);
/* The state of the walk that collects the versions an output needs from
   shared inputs: VERS is the next requirement index.  */
typedef struct kel_elf_find_verdep_info {
  kel_link_info *info;
  uint32_t vers;
  bool failed;
} kel_elf_find_verdep_info;
/* A walk callback with a kel_elf_find_verdep_info state: records the
   version of a shared input that a dynamic symbol needs.  */
KEL_API bool _kel_elf_link_find_version_dependencies(
    kel_elf_link_hash_entry *h, void *data);

/* ---- Dynamic-symbol decisions ---- */

KEL_API bool _kel_elf_fix_symbol_flags(kel_elf_link_hash_entry *h,
                                       kel_elf_info_failed *eif);
KEL_API bool _kel_elf_adjust_dynamic_symbol(kel_elf_link_hash_entry *h,
                                            void *data);
KEL_API bool _kel_elf_export_symbol(kel_elf_link_hash_entry *h, void *data);

KEL_API bool _kel_elf_dynamic_symbol_p(kel_elf_link_hash_entry *h,
                                       kel_link_info *info,
                                       bool not_local_protected);
KEL_API bool _kel_elf_symbol_refs_local_p(kel_elf_link_hash_entry *h,
                                          kel_link_info *info,
                                          bool local_protected);
KEL_API bool _kel_elf_relocs_compatible(const kel_target *input,
                                        const kel_target *output);
KEL_API bool _kel_elf_default_relocs_compatible(const kel_target *input,
                                                const kel_target *output);
KEL_API bool kel_elf_record_link_assignment(kel *out_obj, kel_link_info *info,
                                            const char *name, bool provide,
                                            bool hidden);
/* 0 failure, 1 recorded (or already), 2 not recorded: the symbol's section
   is missing or discarded.  */
KEL_API int kel_elf_link_record_local_dynamic_symbol(kel_link_info *info,
                                                     kel *in_obj,
                                                     int64_t index);
KEL_API int64_t _kel_elf_link_lookup_local_dynindx(kel_link_info *info,
                                                   kel *in_obj,
                                                   int64_t index);
KEL_API bool _kel_elf_link_omit_section_dynsym(kel *out_obj,
                                               kel_link_info *info,
                                               kel_section *osec);
KEL_API void _kel_elf_init_1_index_section(kel *out_obj, kel_link_info *info);
KEL_API void _kel_elf_init_2_index_sections(kel *out_obj,
                                            kel_link_info *info);
KEL_API kel_section *_kel_elf_tls_setup(kel *out_obj, kel_link_info *info);
KEL_API bool _kel_elf_adjust_dynamic_copy(kel_link_info *info,
                                          kel_elf_link_hash_entry *h,
                                          kel_section *dynbss);

/* ---- Sizing dynamic sections ---- */

KEL_API bool _kel_elf_size_group_sections(kel_link_info *info);
KEL_API bool kel_elf_size_dynamic_sections(
    kel *out_obj, const char *soname, const char *rpath,
    const char *filter_shlib, const char *audit, const char *depaudit,
    const char *const *auxiliary_filters, kel_link_info *info,
    kel_section **sinterpptr);
/* The stack size from the legacy symbol LEGACY_SYMBOL (when a regular
   object defines it absolute), else DEFAULT_SIZE; a referenced legacy
   symbol is defined with the size.  */
KEL_API bool kel_elf_stack_segment_size(kel *out_obj, kel_link_info *info,
                                        const char *legacy_symbol,
                                        kel_vma default_size);

/* ---- Dynamic-object queries and indirect functions ---- */

/* The name DT_NEEDED entries use for the shared object OBJ.  */
KEL_API void kel_elf_set_dt_needed_name(kel *obj, const char *name);
/* How a shared object came into the link: KEL_ELF_DYN_ bits.  */
KEL_API unsigned int kel_elf_get_dyn_lib_class(kel *obj);
KEL_API void kel_elf_set_dyn_lib_class(kel *obj, unsigned int lib_class);
/* The DT_NEEDED texts and run paths of the link's shared inputs.  */
KEL_API kel_link_needed_list *kel_elf_get_needed_list(kel *obj,
                                                      kel_link_info *info);
KEL_API kel_link_needed_list *kel_elf_get_runpath_list(kel *obj,
                                                       kel_link_info *info);
/* The soname of a shared input (its DT_SONAME or the name chosen
   instead), or null.  */
KEL_API const char *kel_elf_get_dt_soname(kel *obj);
/* The DT_NEEDED names of OBJ's ".dynamic", last entry first, in *PNEEDED
   (nodes in OBJ's pool).  */
KEL_API bool kel_elf_get_kel_needed_list(kel *obj,
                                         kel_link_needed_list **pneeded);

/* Makes the sections of indirect-function PLT entries and relocations
   once per link.  */
KEL_API bool _kel_elf_create_ifunc_sections(kel *obj, kel_link_info *info);
/* Sizes the PLT, GOT and dynamic relocations of the regularly defined
   STT_GNU_IFUNC symbol H, whose dynamic relocations per input section are
   the list *HEAD.  *READONLY_DYNRELOCS, when given, is set when one of
   them lands in a read-only section.  */
KEL_API bool _kel_elf_allocate_ifunc_dyn_relocs(
    kel_link_info *info, kel_elf_link_hash_entry *h, kel_elf_dyn_relocs **head,
    bool *readonly_dynrelocs, uint32_t plt_entry_size,
    uint32_t plt_header_size, uint32_t got_entry_size, bool avoid_plt);
/* The addresses of the PLT entries of the PLT relocations of RELPLT, one
   per relocation (all ones: no entry), in a heap array; null on failure. */
typedef kel_vma *(*kel_elf_plt_sym_val_fn)(kel *obj, kel_symbol **dynsyms,
                                           kel_section *plt,
                                           kel_section *relplt);
/* The "@plt" symbols of the PLT section PLT in one heap block in *RET: the
   count, or -1.  */
KEL_API long _kel_elf_ifunc_get_synthetic_symtab(
    kel *obj, long symcount, kel_symbol **syms, long dynsymcount,
    kel_symbol **dynsyms, kel_symbol **ret, kel_section *plt,
    kel_elf_plt_sym_val_fn get_plt_sym_val);


/* ---- Final link ---- */

/* One symbol waiting in the output-symbol buffer: its name field holds
   the ".strtab" builder index of its name (all ones: no name) until the
   buffer is written.  */
struct kel_elf_output_symbol {
  elf_sym sym;
  uint64_t dest_index;
  uint64_t shndx_index;
};

/* The working record of an ELF final link; its buffers are sized for the
   largest input and reused for every input.  */
struct kel_elf_final_link_info {
  kel_link_info *info;
  kel *output;
  kel_elf_strtab *symbol_strings;
  kel_section *hash_section;
  kel_section *version_section;
  uint8_t *contents;
  uint8_t *external_relocs;
  elf_rela *internal_relocs;
  uint8_t *external_symbols;
  uint8_t *local_shndx;
  elf_sym *internal_symbols;
  int64_t *indices;
  kel_section **sections;
  /* The output's extended-index table: wanted when the output has more
     than 0xff00 section headers; made when the symbols are written.  */
  bool shndx_wanted;
  uint8_t *shndx_buffer;
  uint64_t shndx_buffer_size;
  uint64_t file_symbol_count;
  /* Sizes of the buffers above.  */
  uint64_t contents_size;
  uint64_t external_relocs_size;
  uint64_t internal_relocs_count;
  uint64_t local_symbol_capacity;
  /* For each local symbol of the input being linked: whether relocations
     against it need a look before the back end relocates (a complex
     symbol, or a section the link discarded).  */
  uint8_t *local_attention;
};

/* Writes the whole output of an ELF link: the final_link operation of the
   targets whose back end builds an ELF link hash table.  */
KEL_API bool kel_elf_final_link(kel *out_obj, kel_link_info *info);
/* Gives the relocation header of RELDATA (an output section's REL or RELA
   data) its size and zero-filled contents for the records counted, and the
   hash-entry slots.  */
KEL_API bool _kel_elf_link_size_reloc_section(
    kel *out_obj, kel_elf_section_reloc_data *reldata);

/* ---- Relocations ---- */

/* The relocations of SEC (REL records first, then RELA) as internal
   records, INT_RELS_PER_EXT_REL per external record.  The buffers are used
   when given; with KEEP the result lives in the object's pool and is
   cached in the section's data.  Null on failure.  */
KEL_API elf_rela *_kel_elf_link_read_relocs(kel *obj, kel_section *sec,
                                            void *external_relocs,
                                            elf_rela *internal_relocs,
                                            bool keep);
/* The emit_relocs filler: copies the relocations of INPUT_SECTION read from
   INPUT_REL_HDR into its output section's relocation records.  */
KEL_API bool _kel_elf_link_output_relocs(kel *out_obj,
                                         kel_section *input_section,
                                         elf_shdr *input_rel_hdr,
                                         elf_rela *relocs,
                                         kel_elf_link_hash_entry **rel_hash);
/* Appends REL to the dynamic relocation section SEC with (rela) or
   without its addend.  A section without room for it is reported and left
   untouched: the answer is false and the link fails.  */
KEL_API bool elf_append_rela(kel *out_obj, kel_section *sec,
                             const elf_rela *rel);
KEL_API bool elf_append_rel(kel *out_obj, kel_section *sec,
                            const elf_rela *rel);
/* ".rela" (RELA) or ".rel" followed by SECTION_NAME, in OBJ's pool; null
   for a null name or when memory runs out.  */
KEL_API const char *get_dynamic_reloc_section_name(kel *obj,
                                                   const char *section_name,
                                                   bool rela);

/* ---- Common symbols and small link operations ---- */

KEL_API bool _kel_elf_common_definition(elf_sym *sym);
KEL_API unsigned int _kel_elf_common_section_index(kel_section *sec);
KEL_API kel_section *_kel_elf_common_section(kel_section *sec);
KEL_API kel_vma _kel_elf_default_got_elt_size(kel *out_obj,
                                              kel_link_info *info,
                                              kel_elf_link_hash_entry *h,
                                              kel *in_obj,
                                              unsigned long symndx);
/* Copies the ELF type, target word and visibility of HSRC to HDEST.  */
KEL_API void _kel_elf_copy_link_hash_symbol_type(kel *obj,
                                                 kel_link_hash_entry *hdest,
                                                 kel_link_hash_entry *hsrc);
/* A walk callback (DATA: the output): moves an entry defined in a merged
   section to the kept copy of its entity.  */
KEL_API bool _kel_elf_link_sec_merge_syms(kel_elf_link_hash_entry *h,
                                          void *data);
KEL_API bool _kel_elf_link_hash_fixup_symbol(kel_link_info *info,
                                             kel_elf_link_hash_entry *h);
/* The dynamic relocation section of the input section SEC among OBJ's
   linker-made sections, or null.  */
KEL_API kel_section *_kel_elf_get_dynamic_reloc_section(kel *obj,
                                                        kel_section *sec,
                                                        bool is_rela);
/* Finds or makes in DYNOBJ the dynamic relocation section of SEC, its name
   in NAME_OBJ's pool; remembered in SEC's data.  */
KEL_API kel_section *_kel_elf_make_dynamic_reloc_section(
    kel_section *sec, kel *dynobj, unsigned int alignment, kel *name_obj,
    bool is_rela);
/* The value a RELA relocation sees of the local symbol SYM of *PSEC; a
   section symbol of a merged section moves REL's addend (and *PSEC) to the
   kept copy.  */
KEL_API kel_vma _kel_elf_rela_local_sym(kel *out_obj, elf_sym *sym,
                                        kel_section **psec, elf_rela *rel);
/* The offset a REL relocation's ADDEND on SYM becomes in *PSEC.  */
KEL_API kel_vma _kel_elf_rel_local_sym(kel *obj, elf_sym *sym,
                                       kel_section **psec, kel_vma addend);
/* The output offset of OFFSET in SEC; all ones for a place that was
   removed, all ones minus one for one that needs no relocation.  */
KEL_API kel_vma _kel_elf_section_offset(kel *out_obj, kel_link_info *info,
                                        kel_section *sec, kel_vma offset);
/* Applies VALUE to the field REL's addend describes at REL's offset of
   CONTENTS, the contents of SEC.  */
KEL_API kel_reloc_status kel_elf_perform_complex_relocation(
    kel *in_obj, kel_section *sec, uint8_t *contents, const elf_rela *rel,
    kel_vma value);


/* ---- Section garbage collection ---- */

/* A cursor over one input section's relocations and its object's
   symbols; made and released in pairs.  */
struct kel_elf_reloc_cookie {
  elf_rela *first_rel;        /* null when the section has none */
  elf_rela *rel;              /* the cursor */
  elf_rela *rel_end;          /* one past the last */
  elf_sym *local_syms;        /* the locals (every symbol: bad table) */
  kel *obj;
  unsigned long local_count;  /* sh_info, or every symbol */
  unsigned long first_global; /* sh_info, or 0: hash of symbol i is
                                 sym_hashes[i - first_global] */
  kel_elf_link_hash_entry **sym_hashes;
  int r_sym_shift;            /* 8 (ELF32) or 32 (ELF64) */
  bool bad_symtab;
};

/* The used slots of a virtual table (hung on its entry's vtable).  USED
   points at slot 0 of a heap array; the word before it marks that the
   parents' slots were merged in.  PARENT is null when no parent was
   recorded, KEL_ELF_VTABLE_NO_PARENT when the inherit relocation named no
   global symbol.  */
struct kel_elf_link_vtable {
  kel_vma size;
  uint32_t *used;
  kel_elf_link_hash_entry *parent;
};
typedef struct kel_elf_link_vtable kel_elf_vtable_info;
#define KEL_ELF_VTABLE_NO_PARENT ((kel_elf_link_hash_entry *)~(uintptr_t)0)

/* One named condition of a section-flag filter.  */
typedef struct kel_flag_info_list {
  struct kel_flag_info_list *next;
  int with;           /* 1: the flag is required, 0: forbidden */
  const char *name;
  bool valid;
} kel_flag_info_list;

/* A link script's section-flag filter.  */
struct kel_flag_info {
  uint32_t only_with_flags;
  uint32_t not_with_flags;
  kel_flag_info_list *flag_list;
  bool flags_initialized;
};

KEL_API bool kel_elf_gc_sections(kel *out_obj, kel_link_info *info);
KEL_API void _kel_elf_gc_keep(kel_link_info *info);
/* A hash-table walk callback; INFO is the link description.  */
KEL_API bool kel_elf_gc_mark_dynamic_ref_symbol(kel_elf_link_hash_entry *h,
                                                void *info);
KEL_API kel_section *_kel_elf_gc_mark_hook(kel_section *sec,
                                           kel_link_info *info,
                                           elf_rela *rel,
                                           kel_elf_link_hash_entry *h,
                                           elf_sym *sym);
KEL_API bool _kel_elf_gc_mark_extra_sections(kel_link_info *info,
                                             kel_elf_gc_mark_hook_fn hook);
KEL_API bool _kel_elf_gc_mark(kel_link_info *info, kel_section *sec,
                              kel_elf_gc_mark_hook_fn hook);
KEL_API bool _kel_elf_gc_mark_reloc(kel_link_info *info, kel_section *sec,
                                    kel_elf_gc_mark_hook_fn hook,
                                    kel_elf_reloc_cookie *cookie);
/* The section the cookie's current relocation keeps; with START_STOP, a
   "__start_"/"__stop_" reference gives the first section of its name and
   sets *START_STOP to whether that section was unmarked.  */
KEL_API kel_section *_kel_elf_gc_mark_rsec(kel_link_info *info,
                                           kel_section *sec,
                                           kel_elf_gc_mark_hook_fn hook,
                                           kel_elf_reloc_cookie *cookie,
                                           bool *start_stop);
KEL_API kel_section *_kel_elf_is_start_stop(kel_link_info *info,
                                            kel_elf_link_hash_entry *h);
KEL_API bool kel_elf_gc_record_vtinherit(kel *obj, kel_section *sec,
                                         kel_elf_link_hash_entry *h,
                                         kel_vma offset);
KEL_API bool kel_elf_gc_record_vtentry(kel *obj, kel_section *sec,
                                       kel_elf_link_hash_entry *h,
                                       kel_vma addend);
KEL_API bool kel_elf_gc_common_finalize_got_offsets(kel *out_obj,
                                                    kel_link_info *info);
KEL_API bool kel_elf_gc_common_final_link(kel *out_obj, kel_link_info *info);
KEL_API bool kel_elf_lookup_section_flags(kel_link_info *info,
                                          kel_flag_info *flag_info,
                                          kel_section *sec);
KEL_API bool kel_elf_parse_eh_frame_entries(kel *out_obj, kel_link_info *info);
/* Whether the relocation at OFFSET (COOKIE: a kel_elf_reloc_cookie) refers
   to something that is not output.  */
KEL_API bool kel_elf_reloc_symbol_deleted_p(kel_vma offset, void *cookie);


/* ---- Duplicate groups and discarded sections ---- */

/* What to do with a relocation against a discarded section (bits of
   action_discarded): report it, and resolve it against the kept copy.  */
#define KEL_ELF_COMPLAIN 1u
#define KEL_ELF_PRETEND 2u

/* The section_already_linked slot: keeps the first section or group of a
   key (a group's signature, a once-only section's name); true when SEC is
   discarded as a later copy.  */
KEL_API bool _kel_elf_section_already_linked(kel *obj, kel_section *sec,
                                             kel_link_info *info);
/* The kept copy that stands in for the discarded SEC when it matches (same
   symbols and size), or null.  */
KEL_API kel_section *_kel_elf_check_kept_section(kel_section *sec,
                                                 kel_link_info *info);
KEL_API unsigned int _kel_elf_default_action_discarded(kel_section *sec);
KEL_API bool _kel_elf_match_sections_by_type(kel *obj_a,
                                             const kel_section *sec_a,
                                             kel *obj_b,
                                             const kel_section *sec_b);
/* The section of the cookie's symbol R_SYMNDX: for a global, its section
   when discarded; for a local, its section (only when discarded with
   DISCARD_ONLY); else null.  */
KEL_API kel_section *_kel_elf_section_for_symbol(kel_elf_reloc_cookie *cookie,
                                                 unsigned long r_symndx,
                                                 bool discard_only);
/* Removes the stabs, exception frames and back-end records of discarded
   code: 1 when something was removed, 0 when not, -1 on failure.  */
KEL_API int kel_elf_discard_info(kel *out_obj, kel_link_info *info);


/* ---- Dynamic hash tables ---- */

/* Gives the dynamic symbols their final indices, sizes ".dynsym",
   ".gnu.version", ".hash" and ".gnu.hash" (built whole), finishes
   ".dynstr" and closes ".dynamic".  */
KEL_API bool kel_elf_size_dynsym_hash_dynstr(kel *out_obj,
                                             kel_link_info *info);
/* The merge_sections slot: hands the mergeable sections of the link's ELF
   inputs to the section merger.  */
KEL_API bool _kel_elf_merge_sections(kel *obj, kel_link_info *info);


/* ---- Exception frames ---- */

/* One entry of the ".eh_frame_hdr" search table.  */
typedef struct kel_elf_eh_frame_array_entry {
  uint64_t initial_location;
  uint64_t range;
  uint64_t fde_address;
} kel_elf_eh_frame_array_entry;

typedef struct kel_elf_eh_cie kel_elf_eh_cie;

/* One CIE or FDE of a parsed input ".eh_frame".  */
struct kel_elf_eh_cie_fde {
  union {
    struct {
      /* The CIE it uses; null: the FDE is dropped.  */
      struct kel_elf_eh_cie_fde *cie_entry;
      /* The next FDE of the same code section.  */
      struct kel_elf_eh_cie_fde *next_for_section;
    } fde;
    struct {
      /* While parsed: the detail (null in relocatable links); merged
         away: the entry it was merged with; kept: its section.  */
      union {
        kel_elf_eh_cie *full_cie;
        struct kel_elf_eh_cie_fde *merged_with;
        kel_section *sec;
      } u;
      uint8_t personality_offset;
      unsigned int gc_mark : 1;
      unsigned int make_lsda_relative : 1;
      unsigned int make_per_encoding_relative : 1;
      unsigned int per_encoding_relative : 1;
      unsigned int add_fde_encoding : 1;
      unsigned int merged : 1;
    } cie;
  } u;
  uint32_t reloc_index;
  uint32_t size;
  uint32_t offset;
  uint32_t new_offset;
  uint8_t fde_encoding;
  uint8_t lsda_encoding;
  uint8_t lsda_offset;
  unsigned int is_cie : 1;
  unsigned int removed : 1;
  unsigned int add_augmentation_size : 1;
  unsigned int make_relative : 1;
  /* Heap: the count of DW_CFA_set_loc operands, then each operand's offset
     from the initial location; null when not needed.  */
  uint32_t *set_loc;
};

/* The detail of a CIE while it is parsed and merged.  */
struct kel_elf_eh_cie {
  uint32_t length;
  uint32_t hash;
  uint8_t version;
  uint8_t local_personality;
  char augmentation[20];
  uint64_t code_align;
  int64_t data_align;
  uint64_t ra_column;
  uint64_t augmentation_size;
  /* The personality's relocation index while parsing; then the entry of a
     global symbol, or the object's id and the index of a local one.  */
  union {
    uint64_t reloc_index;
    kel_elf_link_hash_entry *h;
    struct {
      uint32_t obj_id;
      uint32_t index;
    } sym;
    uint8_t bytes[8];
  } personality;
  kel_elf_eh_cie_fde *cie_entry;
  uint8_t per_encoding;
  uint8_t lsda_encoding;
  uint8_t fde_encoding;
  uint8_t initial_insn_length;
  uint8_t can_make_lsda_relative;
  uint8_t initial_instructions[50];
};

/* The section_info of a parsed input ".eh_frame" (info_kind 3): one heap
   block.  */
typedef struct kel_elf_eh_frame_sec_info {
  uint32_t entry_count;
  kel_elf_eh_cie *cies;
  kel_elf_eh_cie_fde entry[1];
} kel_elf_eh_frame_sec_info;

/* The deleted-test of the discarding pass: (offset, cookie).  */
typedef bool (*kel_elf_reloc_deleted_fn)(kel_vma offset, void *cookie);

KEL_API void _kel_elf_parse_eh_frame(kel *obj, kel_link_info *info,
                                     kel_section *sec,
                                     kel_elf_reloc_cookie *cookie);
KEL_API bool _kel_elf_parse_eh_frame_entry(kel_link_info *info,
                                           kel_section *sec,
                                           kel_elf_reloc_cookie *cookie);
KEL_API bool _kel_elf_end_eh_frame_parsing(kel_link_info *info);
KEL_API bool _kel_elf_gc_mark_fdes(kel_link_info *info, kel_section *sec,
                                   kel_section *eh_frame,
                                   kel_elf_gc_mark_hook_fn hook,
                                   kel_elf_reloc_cookie *cookie);
/* Whether the section's size changed.  */
KEL_API bool _kel_elf_discard_section_eh_frame(
    kel *obj, kel_link_info *info, kel_section *sec,
    kel_elf_reloc_deleted_fn reloc_symbol_deleted_p,
    kel_elf_reloc_cookie *cookie);
KEL_API bool _kel_elf_discard_section_eh_frame_hdr(kel *out_obj,
                                                   kel_link_info *info);
KEL_API bool _kel_elf_eh_frame_present(kel_link_info *info);
KEL_API bool _kel_elf_eh_frame_entry_present(kel_link_info *info);
KEL_API bool _kel_elf_maybe_strip_eh_frame_hdr(kel_link_info *info);
/* The output offset of OFFSET in SEC; (kel_vma)-1 for a removed entry,
   (kel_vma)-2 for a place whose relocation is no longer needed.  */
KEL_API kel_vma _kel_elf_eh_frame_section_offset(kel *out_obj,
                                                 kel_link_info *info,
                                                 kel_section *sec,
                                                 kel_vma offset);
KEL_API bool _kel_elf_write_section_eh_frame(kel *out_obj, kel_link_info *info,
                                             kel_section *sec,
                                             uint8_t *contents);
KEL_API bool _kel_elf_write_section_eh_frame_entry(kel *out_obj,
                                                   kel_link_info *info,
                                                   kel_section *sec,
                                                   uint8_t *contents);
KEL_API bool _kel_elf_fixup_eh_frame_hdr(kel_link_info *info);
KEL_API bool _kel_elf_write_section_eh_frame_hdr(kel *out_obj,
                                                 kel_link_info *info);
KEL_API unsigned int _kel_elf_eh_frame_address_size(kel *obj,
                                                    const kel_section *sec);
KEL_API bool _kel_elf_can_make_relative(kel *obj, kel_link_info *info,
                                        kel_section *eh_frame);
KEL_API uint8_t _kel_elf_encode_eh_address(kel *obj, kel_link_info *info,
                                           kel_section *osec, kel_vma offset,
                                           kel_section *loc_sec,
                                           kel_vma loc_offset,
                                           kel_vma *encoded);


/* ---- Archive members ---- */

/* What the archive lookup gives when it fails: no entry has this value.  */
#define KEL_ELF_ARCHIVE_LOOKUP_ERROR \
  ((kel_elf_link_hash_entry *)~(uintptr_t)0)
/* The archive_symbol_lookup filler: the link entry of a symbol-map name,
   also under the forms a default version ("@@") may have in the link.  */
KEL_API kel_elf_link_hash_entry *_kel_elf_archive_symbol_lookup(
    kel *archive, kel_link_info *info, const char *name);


KEL_END_DECLS

#endif /* KEL_ELF_LINK_H */
