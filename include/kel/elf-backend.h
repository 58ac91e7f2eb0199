/* The records through which class-independent ELF code reaches class and
   machine specifics: the class record (one per ELF class), the back-end
   record (one per ELF target vector), and the format data that ELF objects,
   sections and symbols carry.  C-compatible.  */
#ifndef KEL_ELF_BACKEND_H
#define KEL_ELF_BACKEND_H

#include "kel/elf-common.h"
#include "kel/elf-external.h"
#include "kel/elf-internal.h"
#include "kel/target.h"
#include "kel/types.h"

KEL_BEGIN_DECLS

/* Records completed by the ELF linker and other parts of the ELF code.  */
typedef struct kel_elf_link_hash_entry kel_elf_link_hash_entry;
typedef struct kel_elf_link_hash_table kel_elf_link_hash_table;
typedef struct kel_elf_reloc_cookie kel_elf_reloc_cookie;
typedef struct kel_elf_final_link_info kel_elf_final_link_info;
typedef struct kel_elf_segment_map kel_elf_segment_map;
typedef struct kel_elf_strtab kel_elf_strtab;
typedef struct kel_elf_eh_cie_fde kel_elf_eh_cie_fde;
typedef struct kel_elf_sdt_note kel_elf_sdt_note;
typedef struct kel_elf_symbol kel_elf_symbol;
typedef struct kel_elf_special_section kel_elf_special_section;

/* Which back end's records extend the generic ELF records.  */
typedef uint32_t kel_elf_target_id;
#define KEL_ELF_I386_ELF_DATA 10u
#define KEL_ELF_X86_64_ELF_DATA 30u
#define KEL_ELF_GENERIC_ELF_DATA 35u

/* The class of a dynamic relocation, for sorting them in a link.  */
typedef enum kel_elf_reloc_type_class {
  reloc_class_normal = 0,
  reloc_class_relative = 1,
  reloc_class_copy = 2,
  reloc_class_ifunc = 3,
  reloc_class_plt = 4
} kel_elf_reloc_type_class;

/* ---- The class record ---- */

typedef struct kel_elf_size_info {
  uint8_t sizeof_ehdr;
  uint8_t sizeof_phdr;
  uint8_t sizeof_shdr;
  uint8_t sizeof_rel;
  uint8_t sizeof_rela;
  uint8_t sizeof_sym;
  uint8_t sizeof_dyn;
  uint8_t sizeof_note;
  uint8_t sizeof_hash_entry;
  uint8_t int_rels_per_ext_rel;
  uint8_t arch_size;
  uint8_t log_file_align;
  uint8_t elfclass;
  uint8_t ev_current;

  int (*write_out_phdrs)(kel *obj, const elf_phdr *phdrs, unsigned int count);
  bool (*write_shdrs_and_ehdr)(kel *obj);
  bool (*checksum_contents)(kel *obj,
                            void (*process)(const void *buf, size_t len,
                                            void *arg),
                            void *arg);
  void (*write_relocs)(kel *obj, kel_section *sec, void *failedp);
  bool (*swap_symbol_in)(kel *obj, const void *ext, const void *ext_shndx,
                         elf_sym *dst);
  void (*swap_symbol_out)(kel *obj, const elf_sym *src, void *ext,
                          void *ext_shndx);
  bool (*slurp_reloc_table)(kel *obj, kel_section *sec, kel_symbol **symbols,
                            bool dynamic);
  long (*slurp_symbol_table)(kel *obj, kel_symbol **symptrs, bool dynamic);
  void (*swap_dyn_in)(kel *obj, const void *ext, elf_dyn *dst);
  void (*swap_dyn_out)(kel *obj, const elf_dyn *src, void *ext);
  void (*swap_reloc_in)(kel *obj, const void *ext, elf_rela *dst);
  void (*swap_reloc_out)(kel *obj, const elf_rela *src, void *ext);
  void (*swap_reloca_in)(kel *obj, const void *ext, elf_rela *dst);
  void (*swap_reloca_out)(kel *obj, const elf_rela *src, void *ext);
} kel_elf_size_info;

KEL_API extern const kel_elf_size_info _kel_elf64_size_info;
KEL_API extern const kel_elf_size_info _kel_elf32_size_info;

/* ---- Special-section rows ---- */

/* One row of a special-section table; a table ends with a null prefix.
   suffix_length: 0 exact name, -1 any rest, -2 nothing or "." and a rest,
   n > 0 the name ends with the n characters after the prefix.  */
struct kel_elf_special_section {
  const char *prefix;
  uint32_t prefix_length;
  int32_t suffix_length;
  uint32_t type;
  uint64_t flags;
};

/* ---- The back-end record ---- */

typedef kel_section *(*kel_elf_gc_mark_hook_fn)(kel_section *sec,
                                                kel_link_info *info,
                                                elf_rela *rel,
                                                kel_elf_link_hash_entry *h,
                                                elf_sym *sym);

/* The symbol writer handed to the final-link hooks that add symbols:
   (final-link record, name, symbol, section, entry) -> 1 written, 0 failed,
   2 left out.  */
typedef int (*kel_elf_output_symbol_fn)(void *flinfo, const char *name,
                                        elf_sym *sym, kel_section *sec,
                                        kel_elf_link_hash_entry *h);

typedef int (*kel_elf_read_memory_fn)(kel_vma vma, uint8_t *buf,
                                      kel_size_type len);

typedef struct kel_elf_backend_data {
  uint32_t arch;
  kel_elf_target_id target_id;
  int32_t em_machine;
  int32_t ei_osabi;
  uint64_t maxpagesize;
  uint64_t minpagesize;
  uint64_t commonpagesize;
  uint32_t dynamic_section_flags;
  const void *arch_data;

  /* 1 */ void (*info_to_howto)(kel *obj, kel_reloc_entry *cache,
                                 elf_rela *dst);
  /* 2 */ void (*info_to_howto_rel)(kel *obj, kel_reloc_entry *cache,
                                     elf_rela *dst);
  /* 3 */ bool (*sym_is_global)(kel *obj, kel_symbol *sym);
  /* 4 */ bool (*object_p)(kel *obj);
  /* 5 */ void (*symbol_processing)(kel *obj, kel_symbol *sym);
  /* 6 */ bool (*symbol_table_read_hook)(kel *obj, kel_elf_symbol *syms,
                                          uint64_t count);
  /* 7 */ int (*output_symbol_type)(elf_sym *esym, int type);
  /* 8 */ kel_elf_link_hash_entry *(*archive_symbol_lookup)(
      kel *obj, kel_link_info *info, const char *name);
  /* 9 */ bool (*keep_section_symbol_names)(kel *obj);
  /* 10 */ void (*section_header_write_hook)(kel *obj, elf_shdr *hdr);
  /* 11 */ bool (*section_from_shdr)(kel *obj, elf_shdr *hdr,
                                     const char *name, int shindex);
  /* 12 */ bool (*convert_section_flags)(uint32_t *flags,
                                         const elf_shdr *hdr);
  /* 13 */ const kel_elf_special_section *(*get_sec_type_attr)(
      kel *obj, kel_section *sec);
  /* 14 */ bool (*section_from_phdr)(kel *obj, elf_phdr *hdr, int index,
                                     const char *kind);
  /* 15 */ bool (*fake_sections)(kel *obj, elf_shdr *hdr, kel_section *sec);
  /* 16 */ bool (*section_from_kel_section)(kel *obj, kel_section *sec,
                                            unsigned int *retval);
  /* 17 */ bool (*add_symbol_hook)(kel *obj, kel_link_info *info,
                                   elf_sym *sym, const char **name,
                                   uint32_t *flags, kel_section **sec,
                                   kel_vma *value);
  /* 18 */ int (*link_output_symbol_hook)(kel_link_info *info,
                                          const char *name, elf_sym *sym,
                                          kel_section *sec,
                                          kel_elf_link_hash_entry *h);
  /* 19 */ bool (*create_dynamic_sections)(kel *obj, kel_link_info *info);
  /* 20 */ bool (*omit_section_dynsym)(kel *output, kel_link_info *info,
                                       kel_section *osec);
  /* 21 */ bool (*relocs_compatible)(const kel_target *input,
                                     const kel_target *output);
  /* 22 */ bool (*check_relocs)(kel *obj, kel_link_info *info,
                                kel_section *sec, const elf_rela *relocs);
  /* 23 */ bool (*symbols_added_hook)(kel *obj, kel_link_info *info);
  /* 24 */ bool (*notice_as_needed)(kel *obj, kel_link_info *info, int act);
  /* 25 */ bool (*adjust_dynamic_symbol)(kel_link_info *info,
                                         kel_elf_link_hash_entry *h);
  /* 26 */ bool (*always_size_sections)(kel *output, kel_link_info *info);
  /* 27 */ bool (*size_dynamic_sections)(kel *output, kel_link_info *info);
  /* 28 */ void (*init_index_section)(kel *output, kel_link_info *info);
  /* 29 */ int (*relocate_section)(kel *output, kel_link_info *info,
                                   kel *input, kel_section *sec,
                                   uint8_t *contents, elf_rela *relocs,
                                   elf_sym *local_syms,
                                   kel_section **local_sections);
  /* 30 */ bool (*finish_dynamic_symbol)(kel *output, kel_link_info *info,
                                         kel_elf_link_hash_entry *h,
                                         elf_sym *sym);
  /* 31 */ bool (*finish_dynamic_sections)(kel *output, kel_link_info *info);
  /* 32 */ bool (*before_layout_hook)(kel *obj, kel_link_info *info);
  /* 33 */ void (*final_write_processing)(kel *obj, bool made_by_linker);
  /* 34 */ int (*additional_program_headers)(kel *obj, kel_link_info *info);
  /* 35 */ bool (*modify_segment_map)(kel *obj, kel_link_info *info);
  /* 36 */ bool (*modify_program_headers)(kel *obj, kel_link_info *info);
  /* 37 */ void (*gc_keep)(kel_link_info *info);
  /* 38 */ bool (*gc_mark_dynamic_ref)(kel_elf_link_hash_entry *h,
                                       void *info);
  /* 39 */ kel_elf_gc_mark_hook_fn gc_mark_hook;
  /* 40 */ bool (*gc_mark_extra_sections)(kel_link_info *info,
                                          kel_elf_gc_mark_hook_fn hook);
  /* 41 */ bool (*gc_sweep_hook)(kel *obj, kel_link_info *info,
                                 kel_section *sec, const elf_rela *relocs);
  /* 42 */ void (*post_process_headers)(kel *obj, kel_link_info *info);
  /* 43 */ const char *(*print_symbol_hook)(kel *obj, void *file,
                                           kel_symbol *sym);
  /* 44 */ bool (*output_arch_local_syms)(kel *output, kel_link_info *info,
                                          void *flinfo,
                                          kel_elf_output_symbol_fn func);
  /* 45 */ bool (*output_extra_symbols)(kel *output, kel_link_info *info,
                                        void *flinfo,
                                        kel_elf_output_symbol_fn func);
  /* 46 */ void (*copy_indirect_symbol)(kel_link_info *info,
                                        kel_elf_link_hash_entry *dir,
                                        kel_elf_link_hash_entry *ind);
  /* 47 */ void (*hide_symbol)(kel_link_info *info,
                               kel_elf_link_hash_entry *h, bool force_local);
  /* 48 */ bool (*fixup_symbol)(kel_link_info *info,
                                kel_elf_link_hash_entry *h);
  /* 49 */ void (*merge_st_other)(kel_elf_link_hash_entry *h,
                                  const elf_sym *sym, bool definition,
                                  bool dynamic);
  /* 50 */ const char *(*dynamic_tag_name)(uint64_t tag);
  /* 51 */ bool (*undefined_symbol_ok)(kel_elf_link_hash_entry *h);
  /* 52 */ bool (*emit_relocs)(kel *output, kel_section *input_section,
                               elf_shdr *input_rel_hdr, elf_rela *relocs,
                               kel_elf_link_hash_entry **rel_hash);
  /* 53 */ unsigned int (*count_relocs)(kel_link_info *info,
                                        kel_section *sec);
  /* 54 */ unsigned int (*extra_reloc_count)(kel_section *sec);
  /* 55 */ bool (*sort_emitted_relocs)(kel_section *sec);
  /* 56 */ bool (*grok_prstatus)(kel *obj, elf_note *note);
  /* 57 */ bool (*grok_psinfo)(kel *obj, elf_note *note);
  /* 58 */ char *(*write_core_note)(kel *obj, char *buf, int *bufsiz,
                                    int note_type, ...);
  /* 59 */ uint32_t (*lookup_section_flags_hook)(const char *name);
  /* 60 */ kel_elf_reloc_type_class (*reloc_type_class)(
      const kel_link_info *info, const kel_section *rel_sec,
      const elf_rela *rela);
  /* 61 */ bool (*discard_info)(kel *obj, kel_elf_reloc_cookie *cookie,
                                kel_link_info *info);
  /* 62 */ bool (*discarded_relocs_removed)(kel_section *sec);
  /* 63 */ unsigned int (*action_discarded)(kel_section *sec);
  /* 64 */ unsigned int (*eh_frame_address_size)(kel *obj,
                                                 const kel_section *sec);
  /* 65 */ bool (*can_make_relative)(kel *obj, kel_link_info *info,
                                     kel_section *eh_frame);
  /* 66 */ bool (*can_make_lsda_relative)(kel *obj, kel_link_info *info,
                                          kel_section *eh_frame);
  /* 67 */ uint8_t (*encode_eh_address)(kel *obj, kel_link_info *info,
                                        kel_section *osec, kel_vma offset,
                                        kel_section *loc_sec,
                                        kel_vma loc_offset, kel_vma *encoded);
  /* 68 */ bool (*write_section)(kel *output, kel_link_info *info,
                                 kel_section *sec, uint8_t *contents);
  /* 69 */ bool (*spare_hook_1)(kel *obj);
  /* 70 */ bool (*spare_hook_2)(kel *obj);
  /* 71 */ bool (*spare_hook_3)(kel *obj);
  /* 72 */ kel *(*kel_from_remote_memory)(kel *templ, kel_vma ehdr_vma,
                                         kel_size_type size,
                                         kel_vma *loadbase,
                                         kel_elf_read_memory_fn read_memory);
  /* 73 */ kel_vma (*plt_sym_val)(kel_vma i, const kel_section *plt,
                                  const kel_reloc_entry *rel);
  /* 74 */ bool (*common_definition)(elf_sym *sym);
  /* 75 */ unsigned int (*common_section_index)(kel_section *sec);
  /* 76 */ kel_section *(*common_section)(kel_section *sec);
  /* 77 */ bool (*merge_symbol)(kel_elf_link_hash_entry *h,
                                const elf_sym *sym, kel_section **psec,
                                bool newdef, bool olddef, kel *old_obj,
                                const kel_section *oldsec);
  /* 78 */ bool (*hash_symbol)(kel_elf_link_hash_entry *h);
  /* 79 */ bool (*is_function_type)(unsigned int type);
  /* 80 */ kel_size_type (*maybe_function_sym)(const kel_symbol *sym,
                                               kel_section *sec,
                                               kel_vma *code_off);
  /* 81 */ kel_section *(*get_reloc_section)(kel_section *rel_sec);
  /* 82 */ bool (*copy_special_section_fields)(const kel *in_obj, kel *out_obj,
                                               const elf_shdr *ihdr,
                                               elf_shdr *ohdr);
  /* 83 */ void (*link_order_error_handler)(const char *fmt, ...);
  /* 84 */ const char *plt_reloc_section_name;
  /* 85 */ int32_t alt_mach_code[2];
  /* 86 */ const kel_elf_size_info *size_info;
  /* 87 */ const kel_elf_special_section *special_sections;
  /* 88 */ uint64_t got_header_size;
  /* 89 */ kel_vma (*got_elt_size)(kel *output, kel_link_info *info,
                                   kel_elf_link_hash_entry *h, kel *in_obj,
                                   unsigned long symndx);
  /* 90 */ const char *obj_attrs_vendor;
  /* 91 */ const char *obj_attrs_section;
  /* 92 */ int (*obj_attrs_arg_type)(int tag);
  /* 93 */ uint32_t obj_attrs_section_type;
  /* 94 */ int (*obj_attrs_order)(int index);
  /* 95 */ bool (*obj_attrs_handle_unknown)(kel *obj, int tag);
  /* 96 */ uint8_t (*compact_eh_encoding)(kel_link_info *info);
  /* 97 */ unsigned int (*no_unwind_opcode)(kel_link_info *info);
  /* 98 */ bool (*init_secondary_reloc_section)(kel *obj, elf_shdr *hdr,
                                                const char *name,
                                                unsigned int shindex);
  /* 99 */ bool (*slurp_secondary_reloc_section)(kel *obj, kel_section *sec,
                                                 kel_symbol **symbols);
  /* 100 */ bool (*write_secondary_reloc_section)(kel *obj,
                                                  kel_section *sec);
  /* 101 */ unsigned int (*symbol_section_index)(kel *obj,
                                                 kel_elf_symbol *sym);
  /* 102 */ uint32_t static_tls_alignment;
  /* 103 */ uint32_t stack_align;
  /* 104 */ uint64_t strtab_flags;

  /* 105: the flag word, bit 0 first.  */
  unsigned int collect_constructors : 1;
  unsigned int allow_type_change : 1;
  unsigned int may_use_rel : 1;
  unsigned int may_use_rela : 1;
  unsigned int default_use_rela : 1;
  unsigned int rela_for_plt_and_copy : 1;
  unsigned int rela_normal : 1;
  unsigned int sign_extend_vma : 1;
  unsigned int create_got_plt : 1;
  unsigned int plt_readonly : 1;
  unsigned int define_plt_symbol : 1;
  unsigned int plt_not_loaded : 1;
  unsigned int plt_alignment : 4;
  unsigned int supports_gc_sections : 1;
  unsigned int got_plt_refcounting : 1;
  unsigned int define_got_symbol : 1;
  unsigned int create_dynbss : 1;
  unsigned int zero_p_paddr : 1;
  unsigned int exec_stack_default : 1;
  unsigned int caches_raw_size : 1;
  unsigned int protected_data_external : 1;
} kel_elf_backend_data;

/* The flag word of a back-end record as one number (bit 0 =
   collect_constructors ... bit 23 = protected_data_external).  */
static inline uint32_t
kel_elf_backend_flag_word(const kel_elf_backend_data *bed)
{
  return (uint32_t)bed->collect_constructors
         | (uint32_t)bed->allow_type_change << 1
         | (uint32_t)bed->may_use_rel << 2
         | (uint32_t)bed->may_use_rela << 3
         | (uint32_t)bed->default_use_rela << 4
         | (uint32_t)bed->rela_for_plt_and_copy << 5
         | (uint32_t)bed->rela_normal << 6
         | (uint32_t)bed->sign_extend_vma << 7
         | (uint32_t)bed->create_got_plt << 8
         | (uint32_t)bed->plt_readonly << 9
         | (uint32_t)bed->define_plt_symbol << 10
         | (uint32_t)bed->plt_not_loaded << 11
         | (uint32_t)bed->plt_alignment << 12
         | (uint32_t)bed->supports_gc_sections << 16
         | (uint32_t)bed->got_plt_refcounting << 17
         | (uint32_t)bed->define_got_symbol << 18
         | (uint32_t)bed->create_dynbss << 19
         | (uint32_t)bed->zero_p_paddr << 20
         | (uint32_t)bed->exec_stack_default << 21
         | (uint32_t)bed->caches_raw_size << 22
         | (uint32_t)bed->protected_data_external << 23;
}

/* The back-end record of an object's target.  */
static inline const kel_elf_backend_data *
kel_elf_get_backend_data(const kel *obj)
{
  return (const kel_elf_backend_data *)obj->target->backend_data;
}

/* ---- Object attributes ---- */

typedef struct kel_elf_obj_attr {
  int32_t type;
  uint32_t i;
  char *s;
} kel_elf_obj_attr;

typedef struct kel_elf_obj_attr_list {
  struct kel_elf_obj_attr_list *next;
  uint32_t tag;
  kel_elf_obj_attr attr;
} kel_elf_obj_attr_list;

/* ---- String-table builder ---- */

/* One string of an ELF string table being built.  LENGTH is 0 for an entry
   without an index, the string length + 1 while building; after
   finalizing length + 1 for a stored string, -(length + 1) for a string
   stored inside another, 0 for a dropped one.  U holds the index while
   building, the byte offset after finalizing, and for a shared suffix the
   entry it lives in while the table is finalized.  */
typedef struct kel_elf_strtab_entry {
  kel_hash_entry root;
  int32_t length;
  uint32_t refcount;
  union {
    uint64_t index;
    uint64_t offset;
    struct kel_elf_strtab_entry *suffix;
  } u;
} kel_elf_strtab_entry;

/* A reference-counted ELF string table (heap record).  */
struct kel_elf_strtab {
  kel_hash_table table;
  uint64_t size;       /* index slots in use; index 0 is the empty string */
  uint64_t alloced;    /* capacity of ARRAY */
  uint64_t sec_size;   /* 0 until finalized, then the section's size */
  kel_elf_strtab_entry **array;
};

/* The reference counts of a table at one moment (heap, freed with
   free()).  */
typedef struct kel_elf_strtab_snapshot kel_elf_strtab_snapshot;

KEL_API kel_elf_strtab *_kel_elf_strtab_init(void);
KEL_API void _kel_elf_strtab_free(kel_elf_strtab *table);
/* The index of STRING, adding one reference; 0 for "", all ones when out
   of memory.  COPY stores a copy of the string in the table.  */
KEL_API kel_size_type _kel_elf_strtab_add(kel_elf_strtab *table,
                                          const char *string, bool copy);
KEL_API void _kel_elf_strtab_addref(kel_elf_strtab *table,
                                    kel_size_type index);
KEL_API void _kel_elf_strtab_delref(kel_elf_strtab *table,
                                    kel_size_type index);
KEL_API unsigned int _kel_elf_strtab_refcount(kel_elf_strtab *table,
                                              kel_size_type index);
KEL_API void _kel_elf_strtab_clear_all_refs(kel_elf_strtab *table);
KEL_API kel_elf_strtab_snapshot *_kel_elf_strtab_save(kel_elf_strtab *table);
KEL_API void _kel_elf_strtab_restore(kel_elf_strtab *table,
                                     kel_elf_strtab_snapshot *snapshot);
/* The section size after finalizing, else the number of index slots.  */
KEL_API kel_size_type _kel_elf_strtab_size(kel_elf_strtab *table);
/* Drops unreferenced strings, stores tails of other strings inside them
   and assigns the byte offsets.  */
KEL_API void _kel_elf_strtab_finalize(kel_elf_strtab *table);
/* The byte offset of INDEX; uses up one reference.  */
KEL_API kel_size_type _kel_elf_strtab_offset(kel_elf_strtab *table,
                                             kel_size_type index);
/* Writes the section bytes at the object's position.  */
KEL_API bool _kel_elf_strtab_emit(kel *obj, kel_elf_strtab *table);

/* ---- Per-object data ---- */

/* A node of the object's list of SHT_SYMTAB_SHNDX sections.  */
typedef struct kel_elf_section_list {
  elf_shdr hdr;
  uint32_t ndx;
  struct kel_elf_section_list *next;
} kel_elf_section_list;

/* One planned program header of an ELF output; records live in the
   object's pool.  SECTIONS has SECTION_COUNT entries (room for one when
   there are none), allocated with the record.  */
struct kel_elf_segment_map {
  struct kel_elf_segment_map *next;
  uint64_t p_type;
  uint64_t p_flags;
  uint64_t p_paddr;
  uint64_t vaddr_offset;
  uint64_t p_align;
  uint64_t segment_size;
  uint64_t header_size;
  unsigned int flags_valid : 1;
  unsigned int paddr_valid : 1;
  unsigned int align_valid : 1;
  unsigned int size_valid : 1;
  unsigned int has_file_header : 1;
  unsigned int has_program_headers : 1;
  uint32_t section_count;
  kel_section *sections[1];
};

typedef struct kel_elf_output_data {
  kel_elf_segment_map *segment_map;
  kel_elf_strtab *shstrtab;
  kel_symbol **section_symbols;
  kel_section *eh_frame_hdr;
  bool (*build_id_writer)(kel *obj);
  const char *build_id_style;
  kel_section *build_id_section;
  uint64_t phdr_size;
  int64_t next_file_pos;
  int32_t section_symbol_count;
  uint32_t shstrtab_index;
  uint32_t strtab_index;
  uint32_t stack_flags;
  bool made_by_linker;
  bool flags_set;
  /* The page size a copy took from its input (0: the back end's).  */
  uint64_t maxpagesize;
  /* The secondary relocation sections of a copy, with their counts.  */
  struct kel_elf_secondary_relocs *secondary_relocs;
} kel_elf_output_data;

/* One secondary relocation section of an output.  */
typedef struct kel_elf_secondary_relocs {
  struct kel_elf_secondary_relocs *next;
  kel_section *section;
  kel_reloc_entry *relocs;
  uint64_t count;
} kel_elf_secondary_relocs;

typedef struct kel_elf_core_data {
  int32_t failing_signal;
  int32_t pid;
  int32_t lwpid;
  char *program_name;
  char *command_line;
} kel_elf_core_data;

/* How a shared object came into a link.  */
#define KEL_ELF_DYN_AS_NEEDED 1u
#define KEL_ELF_DYN_DT_NEEDED 2u
#define KEL_ELF_DYN_NO_NEEDED 8u

/* OS-specific symbol kinds an object uses.  */
#define KEL_ELF_HAS_GNU_SYMBOLS_ANY 1u
#define KEL_ELF_HAS_GNU_SYMBOLS_IFUNC 2u
#define KEL_ELF_HAS_GNU_SYMBOLS_UNIQUE 4u

typedef struct kel_elf_object_data {
  elf_ehdr ehdr;
  elf_shdr **section_headers;
  elf_phdr *program_headers;
  elf_shdr symtab_header;
  elf_shdr shstrtab_header;
  elf_shdr strtab_header;
  elf_shdr dynsymtab_header;
  elf_shdr dynstrtab_header;
  elf_shdr versym_header;
  elf_shdr verneed_header;
  elf_shdr verdef_header;
  kel_elf_section_list *symtab_shndx_list;
  uint64_t gp_value;
  uint32_t gp_size;
  uint32_t elf_section_count;
  kel_elf_link_hash_entry **link_sym_hashes;
  int64_t *local_got;
  const char *needed_name;
  const char *audit_name;
  /* The caches of line lookup; each is reachable under two names.  */
  void *stabs_line_cache;
  union {
    void *dwarf1_cache;
    void *dwarf1_line_cache;
  };
  union {
    void *dwarf2_cache;
    void *dwarf_stash;
  };
  union {
    void *function_cache;
    void *find_function_cache;
  };
  uint32_t verdef_count;
  uint32_t verneed_count;
  elf_verdef *verdefs;
  elf_verneed *verneeds;
  kel_section *eh_frame_section;
  void *symbol_buffer;
  kel_elf_obj_attr known_attributes[2][NUM_KNOWN_OBJ_ATTRIBUTES];
  kel_elf_obj_attr_list *other_attributes[2];
  kel_elf_sdt_note *sdt_notes;
  elf_shdr **group_headers;
  int32_t group_count;
  uint32_t symtab_index;
  uint32_t dynsymtab_index;
  uint32_t versym_index;
  uint32_t verdef_index;
  uint32_t verneed_index;
  kel_elf_target_id target_id;
  uint32_t library_class;
  bool bad_symtab;
  uint32_t special_symbol_kinds;
  kel_elf_core_data *core_data;
  kel_elf_output_data *output_data;
  /* Lookup tables the reader builds once per object (group membership by
     section index, the segments that give load addresses); null until
     first needed.  */
  struct kel_elf_read_index *read_index;
  /* The section data records of a read object, one per section header:
     header I is read straight into the `this_hdr` of record I, which the
     section made from it takes as its own, so that a section's header is
     held once.  Null for objects not read from a file.  */
  struct kel_elf_section_data *header_records;
} kel_elf_object_data;

/* One element of the member array of an SHT_GROUP header, kept in the
   header's `contents`: element 0 holds the group's flag word, every other
   element the header of a member (null for an invalid entry).  */
typedef union kel_elf_group_member {
  uint32_t flags;
  elf_shdr *shdr;
} kel_elf_group_member;

/* The ELF data of an object.  */
static inline kel_elf_object_data *
kel_elf_tdata(const kel *obj)
{
  return (kel_elf_object_data *)obj->format_data;
}

/* ---- Per-section data ---- */

typedef struct kel_elf_section_reloc_data {
  elf_shdr *header_ptr;
  uint32_t reloc_count;
  int32_t reloc_index;
  kel_elf_link_hash_entry **reloc_hashes;
} kel_elf_section_reloc_data;

typedef struct kel_elf_section_data {
  elf_shdr this_hdr;
  void *input_flag_info;
  kel_elf_section_reloc_data rel;
  kel_elf_section_reloc_data rela;
  int32_t this_idx;
  int32_t dynamic_index;
  kel_section *linked_to;
  elf_rela *cached_relocs;
  void *local_dynamic_relocs;
  kel_section *dynamic_reloc_section;
  /* A group member's signature; an output SHT_GROUP section's signature
     symbol.  */
  union {
    const char *group_name;
    kel_symbol *group_symbol;
  };
  kel_section *group_section;
  kel_section *next_in_group;
  kel_elf_eh_cie_fde *fde_list;
  kel_section *eh_frame_entry;
  void *section_info;
} kel_elf_section_data;

/* The ELF data of a section.  */
static inline kel_elf_section_data *
kel_elf_section_data_of(const kel_section *sec)
{
  return (kel_elf_section_data *)sec->format_data;
}

/* ---- Symbols ---- */

/* The canonical symbol of ELF objects.  */
struct kel_elf_symbol {
  kel_symbol symbol;
  elf_sym esym;
  uint16_t version;
};

/* A direct-mapped cache of 32 local symbols for relocation processing.  */
#define KEL_ELF_SYM_CACHE_SIZE 32
typedef struct kel_elf_sym_cache {
  kel *owner;
  uint64_t indices[KEL_ELF_SYM_CACHE_SIZE];
  elf_sym syms[KEL_ELF_SYM_CACHE_SIZE];
} kel_elf_sym_cache;

/* ---- Class conversions ---- */

KEL_API bool kel_elf64_swap_symbol_in(kel *obj, const void *ext,
                                      const void *ext_shndx, elf_sym *dst);
KEL_API void kel_elf64_swap_symbol_out(kel *obj, const elf_sym *src,
                                       void *ext, void *ext_shndx);
KEL_API void kel_elf64_swap_reloc_in(kel *obj, const void *ext,
                                     elf_rela *dst);
KEL_API void kel_elf64_swap_reloc_out(kel *obj, const elf_rela *src,
                                      void *ext);
KEL_API void kel_elf64_swap_reloca_in(kel *obj, const void *ext,
                                      elf_rela *dst);
KEL_API void kel_elf64_swap_reloca_out(kel *obj, const elf_rela *src,
                                       void *ext);
KEL_API void kel_elf64_swap_dyn_in(kel *obj, const void *ext, elf_dyn *dst);
KEL_API void kel_elf64_swap_dyn_out(kel *obj, const elf_dyn *src, void *ext);
KEL_API void kel_elf64_swap_phdr_in(kel *obj, const void *ext,
                                    elf_phdr *dst);
KEL_API void kel_elf64_swap_phdr_out(kel *obj, const elf_phdr *src,
                                     void *ext);

KEL_API bool kel_elf32_swap_symbol_in(kel *obj, const void *ext,
                                      const void *ext_shndx, elf_sym *dst);
KEL_API void kel_elf32_swap_symbol_out(kel *obj, const elf_sym *src,
                                       void *ext, void *ext_shndx);
KEL_API void kel_elf32_swap_reloc_in(kel *obj, const void *ext,
                                     elf_rela *dst);
KEL_API void kel_elf32_swap_reloc_out(kel *obj, const elf_rela *src,
                                      void *ext);
KEL_API void kel_elf32_swap_reloca_in(kel *obj, const void *ext,
                                      elf_rela *dst);
KEL_API void kel_elf32_swap_reloca_out(kel *obj, const elf_rela *src,
                                       void *ext);
KEL_API void kel_elf32_swap_dyn_in(kel *obj, const void *ext, elf_dyn *dst);
KEL_API void kel_elf32_swap_dyn_out(kel *obj, const elf_dyn *src, void *ext);
KEL_API void kel_elf32_swap_phdr_in(kel *obj, const void *ext,
                                    elf_phdr *dst);
KEL_API void kel_elf32_swap_phdr_out(kel *obj, const elf_phdr *src,
                                     void *ext);

KEL_API uint64_t elf64_r_info(uint64_t sym, uint64_t type);
KEL_API uint64_t elf64_r_sym(uint64_t info);
KEL_API uint64_t elf32_r_info(uint64_t sym, uint64_t type);
KEL_API uint64_t elf32_r_sym(uint64_t info);

/* ---- Generic special handlers of ELF howto rows ---- */

KEL_API kel_reloc_status kel_elf_generic_reloc(kel *obj,
                                               kel_reloc_entry *reloc,
                                               kel_symbol *symbol, void *data,
                                               kel_section *input_section,
                                               kel *out_obj,
                                               char **error_message);
KEL_API kel_reloc_status _kel_elf_rel_vtable_reloc_fn(
    kel *obj, kel_reloc_entry *reloc, kel_symbol *symbol, void *data,
    kel_section *input_section, kel *out_obj, char **error_message);

/* ---- Symbol tables ---- */

/* Reads the symbol table (DYNAMIC: the dynamic one) into canonical
   symbols.  SYMPTRS, when given, receives one pointer per symbol and a
   terminating null.  The number of symbols, or -1.  */
KEL_API long kel_elf64_slurp_symbol_table(kel *obj, kel_symbol **symptrs,
                                          bool dynamic);
KEL_API long kel_elf32_slurp_symbol_table(kel *obj, kel_symbol **symptrs,
                                          bool dynamic);

/* SYMCOUNT internal symbols of the table SYMTAB_HDR from index SYMOFFSET.
   Caller buffers are used when given; an internal buffer made here is heap
   memory the caller frees.  Null on failure.  */
KEL_API elf_sym *kel_elf_get_elf_syms(kel *obj, elf_shdr *symtab_hdr,
                                      size_t symcount, size_t symoffset,
                                      elf_sym *intsym_buf, void *extsym_buf,
                                      void *extshndx_buf);

/* The string at STRINDEX of the string section SHINDEX (loaded and kept on
   first use), or null.  */
KEL_API const char *kel_elf_string_from_elf_section(kel *obj,
                                                    unsigned int shindex,
                                                    unsigned int strindex);

/* The name of ISYM of the table SYMTAB_HDR; never null.  */
KEL_API const char *kel_elf_sym_name(kel *obj, elf_shdr *symtab_hdr,
                                     elf_sym *isym, kel_section *sym_sec);

/* The local symbol R_SYMNDX of OBJ's symbol table through CACHE, or
   null when it cannot be read.  */
KEL_API elf_sym *kel_sym_from_r_symndx(kel_elf_sym_cache *cache, kel *obj,
                                       unsigned long r_symndx);

/* The section made for ELF section INDEX, or null.  */
KEL_API kel_section *kel_section_from_elf_index(kel *obj,
                                                unsigned int index);

/* ---- Relocation tables ---- */

KEL_API bool kel_elf64_slurp_reloc_table(kel *obj, kel_section *sec,
                                         kel_symbol **symbols, bool dynamic);
KEL_API bool kel_elf32_slurp_reloc_table(kel *obj, kel_section *sec,
                                         kel_symbol **symbols, bool dynamic);
/* Feeds the layout-independent parts of the file to PROCESS; false when
   some contents cannot be read.  */
KEL_API bool kel_elf64_checksum_contents(
    kel *obj, void (*process)(const void *buf, size_t len, void *arg),
    void *arg);
KEL_API bool kel_elf32_checksum_contents(
    kel *obj, void (*process)(const void *buf, size_t len, void *arg),
    void *arg);

/* ---- Symbol versions ---- */

KEL_API void _kel_elf_swap_verdef_in(kel *obj, const Elf_External_Verdef *src,
                                     elf_verdef *dst);
KEL_API void _kel_elf_swap_verdef_out(kel *obj, const elf_verdef *src,
                                      Elf_External_Verdef *dst);
KEL_API void _kel_elf_swap_verdaux_in(kel *obj,
                                      const Elf_External_Verdaux *src,
                                      elf_verdaux *dst);
KEL_API void _kel_elf_swap_verdaux_out(kel *obj, const elf_verdaux *src,
                                       Elf_External_Verdaux *dst);
KEL_API void _kel_elf_swap_verneed_in(kel *obj,
                                      const Elf_External_Verneed *src,
                                      elf_verneed *dst);
KEL_API void _kel_elf_swap_verneed_out(kel *obj, const elf_verneed *src,
                                       Elf_External_Verneed *dst);
KEL_API void _kel_elf_swap_vernaux_in(kel *obj,
                                      const Elf_External_Vernaux *src,
                                      elf_vernaux *dst);
KEL_API void _kel_elf_swap_vernaux_out(kel *obj, const elf_vernaux *src,
                                       Elf_External_Vernaux *dst);
KEL_API void _kel_elf_swap_versym_in(kel *obj, const Elf_External_Versym *src,
                                     elf_versym *dst);
KEL_API void _kel_elf_swap_versym_out(kel *obj, const elf_versym *src,
                                      Elf_External_Versym *dst);
/* Reads the version definitions and requirements once.  */
KEL_API bool _kel_elf_slurp_version_tables(kel *obj,
                                           bool default_imported_symver);
/* The get_symbol_version_string slot: the version name of SYMBOL, or null
   when the object has no versions.  */
KEL_API const char *_kel_elf_get_symbol_version_string(kel *obj,
                                                       kel_symbol *symbol,
                                                       bool *hidden);

/* ---- Canonical queries (target slots) ---- */

KEL_API long _kel_elf_get_symtab_upper_bound(kel *obj);
KEL_API long _kel_elf_canonicalize_symtab(kel *obj, kel_symbol **alocation);
KEL_API long _kel_elf_get_dynamic_symtab_upper_bound(kel *obj);
KEL_API long _kel_elf_canonicalize_dynamic_symtab(kel *obj,
                                                  kel_symbol **alocation);
KEL_API long _kel_elf_get_reloc_upper_bound(kel *obj, kel_section *asect);
KEL_API long _kel_elf_canonicalize_reloc(kel *obj, kel_section *section,
                                         kel_reloc_entry **relptr,
                                         kel_symbol **symbols);
KEL_API long _kel_elf_get_dynamic_reloc_upper_bound(kel *obj);
KEL_API long _kel_elf_canonicalize_dynamic_reloc(kel *obj,
                                                 kel_reloc_entry **storage,
                                                 kel_symbol **syms);
KEL_API kel_symbol *_kel_elf_make_empty_symbol(kel *obj);
KEL_API void _kel_elf_get_symbol_info(kel *obj, kel_symbol *symbol,
                                      kel_symbol_info_record *ret);
/* FILE is a C stream (FILE *).  */
KEL_API void kel_elf_print_symbol(kel *obj, void *file, kel_symbol *symbol,
                                  kel_print_symbol_type how);
/* ELF objects carry no line-number records of their own: null.  */
KEL_API coff_lineno_cache *_kel_elf_get_lineno(kel *obj, kel_symbol *symbol);
/* The close_and_cleanup slot of ELF vectors.  */
KEL_API bool _kel_elf_close_and_cleanup(kel *obj);
/* For back ends without a relocation mapping: an internal error.  */
KEL_API void _kel_elf_no_info_to_howto(kel *obj, kel_reloc_entry *cache,
                                       elf_rela *dst);
/* Gives a relocation read from another format this target's howto for
   the same field; false when there is none.  */
KEL_API bool _kel_elf_validate_reloc(kel *obj, kel_reloc_entry *areloc);
KEL_API bool _kel_elf_set_arch_mach(kel *obj, kel_architecture arch,
                                    unsigned long machine);
KEL_API bool _kel_elf_find_nearest_line(kel *obj, kel_symbol **symbols,
                                        kel_section *section, kel_vma offset,
                                        const char **filename_ptr,
                                        const char **functionname_ptr,
                                        unsigned int *line_ptr,
                                        unsigned int *discriminator_ptr);
KEL_API bool _kel_elf_find_line(kel *obj, kel_symbol **symbols,
                                kel_symbol *symbol, const char **filename_ptr,
                                unsigned int *line_ptr);
KEL_API bool _kel_elf_find_inliner_info(kel *obj, const char **filename_ptr,
                                        const char **functionname_ptr,
                                        unsigned int *line_ptr);
KEL_API long _kel_elf_get_synthetic_symtab(kel *obj, long symcount,
                                           kel_symbol **syms,
                                           long dynsymcount,
                                           kel_symbol **dynsyms,
                                           kel_symbol **ret);

/* ---- Program headers and small operations ---- */

/* Bytes needed for the object's program headers, or -1.  */
KEL_API long kel_get_elf_phdr_upper_bound(kel *obj);
/* Copies the program headers into PHDRS (elf_phdr records); the count, or
   -1.  */
KEL_API int kel_get_elf_phdrs(kel *obj, void *phdrs);
KEL_API void _kel_elf_post_process_headers(kel *obj, kel_link_info *info);
KEL_API bool _kel_elf_is_function_type(unsigned int type);
KEL_API kel_size_type _kel_elf_maybe_function_sym(const kel_symbol *sym,
                                                  kel_section *sec,
                                                  kel_vma *code_off);
KEL_API unsigned int _kel_elf_symbol_section_index(kel *obj,
                                                   kel_elf_symbol *sym);
KEL_API kel_elf_reloc_type_class _kel_elf_reloc_type_class(
    const kel_link_info *info, const kel_section *rel_sec,
    const elf_rela *rela);
/* Marks a second RELA section for one target section as a secondary
   relocation section and makes a section of it.  */
KEL_API bool _kel_elf_init_secondary_reloc_section(kel *obj, elf_shdr *hdr,
                                                   const char *name,
                                                   unsigned int shindex);
KEL_API bool _kel_elf_slurp_secondary_reloc_section(kel *obj,
                                                    kel_section *sec,
                                                    kel_symbol **symbols);
/* The section type that marks a secondary relocation section while an
   object is read.  */
#define KEL_SHT_SECONDARY_RELOC 0x60000004u

/* The record of the last symbol-table function lookup of an object.  */
typedef struct kel_elf_find_function_cache {
  kel_section *section;
  kel_symbol *function;
  const char *file_name;
  uint64_t function_size;
} kel_elf_find_function_cache;

/* ---- Per-object data and recognition ---- */

/* Attaches zero-filled ELF data of SIZE bytes (at least the generic
   record's) with TARGET_ID, and the output part unless the object is open
   for reading only.  */
KEL_API bool kel_elf_allocate_object(kel *obj, size_t size,
                                     kel_elf_target_id target_id);
/* The make-object operation of the generic ELF vectors.  */
KEL_API bool kel_elf_make_object(kel *obj);
/* The core-file make operation of the ELF vectors.  */
KEL_API bool kel_elf_mkcorefile(kel *obj);
/* The recognisers of ELF objects, executables and shared objects.  */
KEL_API const kel_target *kel_elf64_object_p(kel *obj);
KEL_API const kel_target *kel_elf32_object_p(kel *obj);

/* ---- Object attributes ---- */

/* Type bits of an attribute value.  */
#define KEL_ELF_ATTR_TYPE_FLAG_INT_VAL 1
#define KEL_ELF_ATTR_TYPE_FLAG_STR_VAL 2
#define KEL_ELF_ATTR_TYPE_FLAG_NO_DEFAULT 4

/* Bytes of the attribute section to write; 0 when nothing is written.  */
KEL_API kel_size_type kel_elf_obj_attr_size(kel *obj);
/* Writes the attribute section into BUFFER of SIZE bytes, SIZE being
   kel_elf_obj_attr_size (obj).  */
KEL_API void kel_elf_set_obj_attr_contents(kel *obj, uint8_t *buffer,
                                           kel_size_type size);
KEL_API uint32_t kel_elf_get_obj_attr_int(kel *obj, int vendor,
                                          unsigned int tag);
KEL_API void kel_elf_add_obj_attr_int(kel *obj, int vendor, unsigned int tag,
                                      unsigned int value);
KEL_API void kel_elf_add_obj_attr_string(kel *obj, int vendor,
                                         unsigned int tag, const char *s);
KEL_API void kel_elf_add_obj_attr_int_string(kel *obj, int vendor,
                                             unsigned int tag,
                                             unsigned int value,
                                             const char *s);
/* A copy of S in the object's pool, or null.  */
KEL_API char *_kel_elf_attr_strdup(kel *obj, const char *s);
KEL_API int _kel_elf_obj_attrs_arg_type(kel *obj, int vendor,
                                        unsigned int tag);
/* Reads the attribute section HDR into the object's store.  */
KEL_API void _kel_elf_parse_attributes(kel *obj, elf_shdr *hdr);
KEL_API void _kel_elf_copy_obj_attributes(kel *in_obj, kel *out_obj);
/* The compatibility-tag check of a link input against the output.  */
KEL_API bool _kel_elf_merge_object_attributes(kel *in_obj, kel *out_obj);
/* Processor attributes the back end does not know.  */
KEL_API bool _kel_elf_merge_unknown_attribute_low(kel *in_obj, kel *out_obj,
                                                  int tag);
KEL_API bool _kel_elf_merge_unknown_attribute_list(kel *in_obj, kel *out_obj);

/* ---- Sections from section headers ---- */

/* Turns section header SHINDEX into a section, a remembered table or an
   attached relocation section; nothing is made twice.  */
KEL_API bool kel_section_from_shdr(kel *obj, unsigned int shindex);
/* Makes the section of header HDR named NAME.  */
KEL_API bool _kel_elf_make_section_from_shdr(kel *obj, elf_shdr *hdr,
                                             const char *name, int shindex);
/* Resolves link-order links and group membership after every header has
   been handled.  */
KEL_API bool _kel_elf_setup_sections(kel *obj);
KEL_API bool kel_elf_is_group_section(kel *obj, const kel_section *sec);

/* ---- Special sections and the new-section hook ---- */

KEL_API const kel_elf_special_section *_kel_elf_get_special_section(
    const char *name, const kel_elf_special_section *table, unsigned int rela);
KEL_API const kel_elf_special_section *_kel_elf_get_sec_type_attr(
    kel *obj, kel_section *sec);
KEL_API bool _kel_elf_new_section_hook(kel *obj, kel_section *sec);

/* ---- Generic ELF targets ---- */

/* Both give every relocation the class's "UNKNOWN" howto.  */
KEL_API void elf_generic_info_to_howto(kel *obj, kel_reloc_entry *cache,
                                       elf_rela *dst);
KEL_API void elf_generic_info_to_howto_rel(kel *obj, kel_reloc_entry *cache,
                                           elf_rela *dst);

/* ---- Small queries ---- */

/* The generic ELF rule for local labels: ".L" and ".." names, "_.L_" names
   and the assembler's fake "L<digits>\001" symbols.  */
KEL_API bool _kel_elf_is_local_label_name(kel *obj, const char *name);

/* The print_private_kel_data slot of every ELF vector: the program
   headers, the dynamic section and the version tables, printed to the C
   stream FILE.  */
KEL_API bool _kel_elf_print_private_kel_data(kel *obj, void *file);

/* ---- Core files, program-header sections and notes ---- */

/* A "stapsdt" probe note kept from an object (newest first).  */
struct kel_elf_sdt_note {
  struct kel_elf_sdt_note *next;
  uint64_t size;
  uint8_t data[1];
};

/* Makes the pseudo-sections of program header HDR, number INDEX (and reads
   the notes of a PT_NOTE segment).  */
KEL_API bool kel_section_from_phdr(kel *obj, elf_phdr *hdr, int index);
/* Makes the sections "<kind><index>" (split into "a" and "b" parts when
   the segment has bytes beyond its file part) of program header HDR.  */
KEL_API bool _kel_elf_make_section_from_phdr(kel *obj, elf_phdr *hdr,
                                             int index, const char *kind);

/* The core-file recognisers and queries of the two classes.  */
KEL_API const kel_target *kel_elf64_core_file_p(kel *obj);
KEL_API const kel_target *kel_elf32_core_file_p(kel *obj);
KEL_API char *kel_elf64_core_file_failing_command(kel *obj);
KEL_API char *kel_elf32_core_file_failing_command(kel *obj);
KEL_API int kel_elf64_core_file_failing_signal(kel *obj);
KEL_API int kel_elf32_core_file_failing_signal(kel *obj);
KEL_API int kel_elf64_core_file_pid(kel *obj);
KEL_API int kel_elf32_core_file_pid(kel *obj);
KEL_API bool kel_elf64_core_file_matches_executable_p(kel *core_obj,
                                                      kel *exec_obj);
KEL_API bool kel_elf32_core_file_matches_executable_p(kel *core_obj,
                                                      kel *exec_obj);

/* Rebuilds the ELF image whose header is at EHDR_VMA in a process's memory
   through READ_MEMORY (0 on success, else an errno value).  The result is
   an in-memory object of TEMPL's target whose format is not yet checked;
   *LOADBASE (when given) receives the load bias.  Null on failure.  */
KEL_API kel *_kel_elf64_kel_from_remote_memory(
    kel *templ, kel_vma ehdr_vma, kel_size_type size, kel_vma *loadbase,
    kel_elf_read_memory_fn read_memory);
KEL_API kel *_kel_elf32_kel_from_remote_memory(
    kel *templ, kel_vma ehdr_vma, kel_size_type size, kel_vma *loadbase,
    kel_elf_read_memory_fn read_memory);
/* The same through TEMPL's back-end record.  */
KEL_API kel *kel_elf_kel_from_remote_memory(kel *templ, kel_vma ehdr_vma,
                                            kel_size_type size,
                                            kel_vma *loadbase,
                                            kel_elf_read_memory_fn read_memory);

/* Parses the notes of BUF (SIZE bytes read from file offset OFFSET): the
   build id and probe notes of an object, the process and thread state of
   a core file.  False on a malformed list or a failure.  */
KEL_API bool elf_parse_notes(kel *obj, char *buf, size_t size,
                             kel_file_ptr offset);
/* Makes the per-thread section "NAME/<thread id>" of SIZE bytes at FILEPOS,
   and the plain NAME twin for the first thread.  */
KEL_API bool _kel_elfcore_make_pseudosection(kel *obj, const char *name,
                                             size_t size, kel_file_ptr filepos);
/* A pool copy of at most MAX bytes of START up to its first NUL.  */
KEL_API char *_kel_elfcore_strndup(kel *obj, const char *start, size_t max);
/* Makes section NAME like SECT unless a section NAME exists.  */
KEL_API bool elfcore_maybe_make_sect(kel *obj, const char *name,
                                     kel_section *sect);
/* The note readers by owner, and the generic status readers.  */
KEL_API bool elfcore_grok_note(kel *obj, elf_note *note);
KEL_API bool elfcore_grok_freebsd_note(kel *obj, elf_note *note);
KEL_API bool elfcore_grok_netbsd_note(kel *obj, elf_note *note);
KEL_API bool elfcore_grok_openbsd_note(kel *obj, elf_note *note);
KEL_API bool elfcore_grok_nto_note(kel *obj, elf_note *note);
KEL_API bool elfcore_grok_spu_note(kel *obj, elf_note *note);
KEL_API bool elfcore_grok_prstatus(kel *obj, elf_note *note);
KEL_API bool elfcore_grok_psinfo(kel *obj, elf_note *note);
KEL_API bool elfcore_grok_nto_regs(kel *obj, elf_note *note, long tid,
                                   const char *base);

KEL_END_DECLS

#include "kel/elf-write.h"

#endif /* KEL_ELF_BACKEND_H */
