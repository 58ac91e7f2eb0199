/* kel: the records of the COFF family (PE images): internal header
   records, the back-end record every COFF target points to, and the
   per-object and per-section data of COFF and PE objects.  */
#ifndef KEL_COFF_H
#define KEL_COFF_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "kel/kel-config.h"
#include "kel/pe.h"
#include "kel/types.h"

KEL_BEGIN_DECLS

/* Section flags with a COFF meaning (they share bits with other formats'
   own flags).  */
#define KEL_SEC_COFF_SHARED_LIBRARY 0x4000000u
#define KEL_SEC_COFF_SHARED 0x8000000u
#define KEL_SEC_COFF_NOREAD 0x40000000u

/* Records of the symbol table, relocations and linker, completed by the
   code that reads and writes them.  */
typedef struct coff_syment coff_syment;
typedef struct kel_coff_combined_entry kel_coff_combined_entry;
typedef struct kel_coff_symbol kel_coff_symbol;
typedef struct kel_coff_link_hash_entry kel_coff_link_hash_entry;

/* ---- Internal header records ---- */

/* The file header; for a PE image also the DOS header, its stub and the
   NT signature that precede it.  */
typedef struct coff_filehdr {
  uint16_t e_magic;
  uint16_t e_cblp;
  uint16_t e_cp;
  uint16_t e_crlc;
  uint16_t e_cparhdr;
  uint16_t e_minalloc;
  uint16_t e_maxalloc;
  uint16_t e_ss;
  uint16_t e_sp;
  uint16_t e_csum;
  uint16_t e_ip;
  uint16_t e_cs;
  uint16_t e_lfarlc;
  uint16_t e_ovno;
  uint16_t e_res[4];
  uint16_t e_oemid;
  uint16_t e_oeminfo;
  uint16_t e_res2[10];
  uint32_t e_lfanew;
  uint32_t dos_message[16];
  uint32_t nt_signature;

  uint16_t f_magic;  /* Machine */
  uint32_t f_nscns;  /* NumberOfSections */
  uint64_t f_timdat; /* TimeDateStamp */
  uint64_t f_symptr; /* PointerToSymbolTable */
  uint64_t f_nsyms;  /* NumberOfSymbols */
  uint16_t f_opthdr; /* SizeOfOptionalHeader */
  uint16_t f_flags;  /* Characteristics */
} coff_filehdr;

/* The optional header: its COFF part, then the PE part.  */
typedef struct coff_aouthdr {
  uint16_t magic;
  uint16_t vstamp;
  uint64_t tsize;
  uint64_t dsize;
  uint64_t bsize;
  uint64_t entry;
  uint64_t text_start;
  uint64_t data_start;
  pe_opthdr pe;
} coff_aouthdr;

/* A section header.  */
typedef struct coff_scnhdr {
  char s_name[8];
  uint64_t s_paddr;   /* VirtualSize */
  uint64_t s_vaddr;   /* VirtualAddress (ImageBase added when read) */
  uint64_t s_size;    /* SizeOfRawData */
  uint64_t s_scnptr;  /* PointerToRawData */
  uint64_t s_relptr;  /* PointerToRelocations */
  uint64_t s_lnnoptr; /* PointerToLinenumbers */
  uint32_t s_nreloc;
  uint32_t s_nlnno;
  uint32_t s_flags;   /* Characteristics */
} coff_scnhdr;

/* A relocation record.  */
typedef struct coff_reloc {
  uint64_t r_vaddr;
  int64_t r_symndx;
  uint16_t r_type;
  uint8_t r_size;
  uint8_t r_extern;
  uint64_t r_offset;
} coff_reloc;

/* ---- The symbol table in memory ---- */

/* Storage classes, section numbers and the null type.  */
#define C_NULL 0
#define C_AUTO 1
#define C_EXT 2
#define C_STAT 3
#define C_REG 4
#define C_LABEL 6
#define C_MOS 8
#define C_ARG 9
#define C_STRTAG 10
#define C_MOU 11
#define C_UNTAG 12
#define C_TPDEF 13
#define C_USTATIC 14
#define C_ENTAG 15
#define C_MOE 16
#define C_REGPARM 17
#define C_FIELD 18
#define C_STATLAB 20
#define C_BLOCK 100
#define C_FCN 101
#define C_EOS 102
#define C_FILE 103
#define C_SECTION 104
#define C_NT_WEAK 105
#define C_HIDDEN 106
#define C_AIX_WEAKEXT 111
#define C_LEAFSTAT 113
#define C_WEAKEXT 127
#define N_UNDEF 0
#define N_ABS (-1)
#define N_DEBUG (-2)
#define T_NULL 0

/* COMDAT selections of a section-definition aux record.  */
#define IMAGE_COMDAT_SELECT_NODUPLICATES 1
#define IMAGE_COMDAT_SELECT_ANY 2
#define IMAGE_COMDAT_SELECT_SAME_SIZE 3
#define IMAGE_COMDAT_SELECT_EXACT_MATCH 4
#define IMAGE_COMDAT_SELECT_ASSOCIATIVE 5
#define IMAGE_COMDAT_SELECT_LARGEST 6

/* A symbol record.  The name is inline (short_name, not necessarily
   terminated) when name_zeroes is non-zero, else at name_offset in the
   string table; once the table is normalised, name points at the
   terminated name either way.  */
struct coff_syment {
  union {
    char short_name[8];
    struct {
      uint32_t name_zeroes;
      uint32_t name_offset;
    } l;
  } n;
  const char *name;
  uint64_t value;
  int32_t section_number;
  uint16_t header_flags;
  uint16_t type;
  uint8_t storage_class;
  uint8_t aux_count;
};

/* An auxiliary record in its four forms.  Indices that refer to other
   slots of the table stay slot numbers; the fix bits of the slot say
   which of them are references.  */
typedef union coff_auxent {
  struct {
    uint32_t tag_index;
    union {
      struct {
        uint16_t decl_line;
        uint16_t decl_size;
      } lnsz;
      uint32_t total_size;
    } misc;
    union {
      struct {
        int32_t line_ptr;
        uint32_t end_index;
      } fcn;
      uint16_t dimensions[4];
    } fcnary;
    uint16_t tv_index;
  } sym;
  struct {
    union {
      char file_name[20];
      struct {
        uint32_t name_zeroes;
        uint32_t name_offset;
      } l;
    } n;
    uint8_t file_type;
  } file;
  struct {
    uint32_t scn_length;
    uint16_t scn_reloc_count;
    uint16_t scn_line_count;
    uint32_t scn_checksum;
    uint16_t scn_associated;
    uint8_t scn_selection;
  } scn;
  struct {
    uint32_t tv_fill;
    uint16_t tv_length;
    uint16_t tv_range[2];
  } tv;
} coff_auxent;

/* A line-number record: a symbol index when the line is 0, else an
   address.  */
typedef struct coff_lineno {
  uint32_t l_addr;
  uint32_t l_lnno;
} coff_lineno;

#define KEL_COFF_FIX_VALUE 0x1u
#define KEL_COFF_FIX_TAG 0x2u
#define KEL_COFF_FIX_END 0x4u
#define KEL_COFF_FIX_SCNLEN 0x8u
#define KEL_COFF_FIX_LINE 0x10u

/* One slot of the normalised table: a symbol, or one of the aux records
   that follow it.  */
struct kel_coff_combined_entry {
  uint32_t entry_index;
  uint32_t fix;
  bool is_symbol;
  union {
    coff_syment syment;
    coff_auxent auxent;
  } u;
};

/* One entry of a line table: the function symbol when line_number is 0,
   else the offset of the line from the start of the section.  */
struct coff_lineno_cache {
  uint32_t line_number;
  union {
    kel_coff_symbol *sym;
    kel_vma offset;
  } u;
};

/* A COFF symbol: the generic symbol, then its native entry (null for a
   symbol the program made), its line table and whether the table was
   adjusted for writing.  */
struct kel_coff_symbol {
  kel_symbol symbol;
  kel_coff_combined_entry *native;
  coff_lineno_cache *lines;
  bool lines_done;
};

typedef enum coff_symbol_kind {
  coff_symbol_kind_global = 0,
  coff_symbol_kind_common = 1,
  coff_symbol_kind_undefined = 2,
  coff_symbol_kind_local = 3,
  coff_symbol_kind_pe_section = 4
} coff_symbol_kind;

/* ---- The back-end record ---- */

typedef struct kel_coff_backend_data {
  void (*swap_aux_in)(kel *, const void *ext, int type, int sclass, int index,
                      int count, void *internal);
  void (*swap_sym_in)(kel *, const void *ext, void *internal);
  void (*swap_lineno_in)(kel *, const void *ext, void *internal);
  unsigned (*swap_aux_out)(kel *, const void *internal, int type, int sclass,
                           int index, int count, void *ext);
  unsigned (*swap_sym_out)(kel *, const void *internal, void *ext);
  unsigned (*swap_lineno_out)(kel *, const void *internal, void *ext);
  unsigned (*swap_reloc_out)(kel *, const void *internal, void *ext);
  unsigned (*swap_filehdr_out)(kel *, coff_filehdr *internal, void *ext);
  unsigned (*swap_aouthdr_out)(kel *, coff_aouthdr *internal, void *ext);
  unsigned (*swap_scnhdr_out)(kel *, coff_scnhdr *internal, void *ext);

  uint32_t filhsz;
  uint32_t aoutsz;
  uint32_t scnhsz;
  uint32_t symesz;
  uint32_t auxesz;
  uint32_t relsz;
  uint32_t linesz;
  uint32_t filnmlen;

  bool long_filenames;
  bool long_section_names; /* the one field changed at run time */
  bool (*set_long_section_names)(kel *, int enable);

  uint32_t default_section_alignment_power;
  bool force_symnames_in_strings;
  uint32_t debug_string_prefix_length;
  uint32_t max_nscns;

  void (*swap_filehdr_in)(kel *, const void *ext, coff_filehdr *internal);
  void (*swap_aouthdr_in)(kel *, const void *ext, coff_aouthdr *internal);
  void (*swap_scnhdr_in)(kel *, const void *ext, coff_scnhdr *internal);
  void (*swap_reloc_in)(kel *, const void *ext, coff_reloc *internal);

  bool (*bad_format_hook)(kel *, const coff_filehdr *);
  bool (*set_arch_mach_hook)(kel *, const coff_filehdr *);
  void *(*mkobject_hook)(kel *, const coff_filehdr *, const coff_aouthdr *);
  bool (*styp_to_sec_flags_hook)(kel *, const coff_scnhdr *, const char *name,
                                 kel_section *, uint32_t *flags_out);
  /* False when the section's data cannot be made.  */
  bool (*set_alignment_hook)(kel *, kel_section *, coff_scnhdr *);
  bool (*slurp_symbol_table)(kel *);
  bool (*symname_in_debug)(kel *, const coff_syment *);
  bool (*pointerize_aux_hook)(kel *, kel_coff_combined_entry *table,
                              kel_coff_combined_entry *symbol, unsigned index,
                              kel_coff_combined_entry *aux);
  bool (*print_aux)(kel *, FILE *, kel_coff_combined_entry *table,
                    kel_coff_combined_entry *symbol,
                    kel_coff_combined_entry *aux, unsigned index);
  void (*reloc16_extra_cases)(kel *, kel_link_info *, kel_link_order *,
                              kel_reloc_entry *, uint8_t *, unsigned *,
                              unsigned *);
  int (*reloc16_estimate)(kel *, kel_section *, kel_reloc_entry *, unsigned,
                          kel_link_info *);
  int (*classify_symbol)(kel *, coff_syment *);
  bool (*compute_section_file_positions)(kel *);
  bool (*start_final_link)(kel *, kel_link_info *);
  bool (*relocate_section)(kel *output, kel_link_info *, kel *input,
                           kel_section *, uint8_t *contents, coff_reloc *,
                           coff_syment *, kel_section **);
  kel_reloc_howto *(*rtype_to_howto)(kel *, kel_section *, coff_reloc *,
                                     kel_coff_link_hash_entry *,
                                     coff_syment *, kel_vma *addend);
  bool (*adjust_symndx)(kel *output, kel_link_info *, kel *input,
                        kel_section *, coff_reloc *, bool *adjusted);
  bool (*link_add_one_symbol)(kel_link_info *, kel *, const char *name,
                              uint32_t flags, kel_section *, kel_vma value,
                              const char *string, bool copy, bool collect,
                              kel_link_hash_entry **);
  bool (*link_output_has_begun)(kel *, kel_link_info *);
  bool (*final_link_postscript)(kel *, void *final_link_info);
  bool (*print_pdata)(kel *, void *stream);
} kel_coff_backend_data;

/* ---- Per-object data ---- */

typedef struct kel_coff_object_data {
  kel_coff_symbol *canonical_symbols;
  int32_t *raw_index_map;
  int raw_index_count;
  kel_file_ptr symbol_table_offset;
  kel_coff_combined_entry *normalized_table;
  uint64_t raw_symbol_count;
  kel_file_ptr relocation_base;
  uint32_t type_base_mask;
  uint32_t type_base_shift;
  uint32_t type_derived_mask;
  uint32_t type_derived_shift;
  uint32_t sym_entry_size;
  uint32_t aux_entry_size;
  uint32_t line_entry_size;
  void *raw_symbols;
  bool keep_syms;
  /* The string table with its length word cleared and a zero byte after
     it; strings_size is the size as read (4 when there is none).  */
  char *strings;
  uint64_t strings_size;
  bool keep_strings;
  bool strings_written;
  int is_pe;
  kel_coff_link_hash_entry **symbol_hashes;
  int *local_toc_map;
  kel_link_info *link_info;
  void *stabs_line_cache;
  void *dwarf_stash;
  int64_t timestamp;
  uint32_t file_flags;
  void *dos_stub;
  /* Sections by section number (1-based), built on first use.  */
  kel_section **sections_by_number;
  uint32_t sections_by_number_count;
  /* The symbols of each section number, chained in table order, for the
     COMDAT search (one walk of the table serves every section).  */
  void *comdat_index;
  /* Whether the file has an optional header (an image, not an object
     behind an image prefix).  */
  bool has_optional_header;
} kel_coff_object_data;

typedef struct kel_pe_object_data {
  kel_coff_object_data coff;
  pe_opthdr pe_opthdr;
  int is_dll;
  int has_reloc_section;
  int no_strip_relocs;
  bool insert_timestamp;
  bool (*in_reloc_p)(kel *, const kel_reloc_howto *);
  uint32_t file_header_flags_read;
  bool (*build_id_hook)(kel *);
  const char *build_id_style;
  kel_section *build_id_section;
} kel_pe_object_data;

/* ---- Per-section data ---- */

typedef struct coff_comdat_info {
  const char *name;
  int64_t symbol;
} coff_comdat_info;

typedef struct kel_pei_section_data {
  uint64_t virt_size;
  uint32_t pe_flags;
} kel_pei_section_data;

typedef struct kel_coff_section_data {
  coff_reloc *relocs;
  bool keep_relocs;
  uint8_t *contents;
  bool keep_contents;
  kel_vma line_cache_offset;
  uint32_t line_cache_index;
  kel_symbol *line_cache_function;
  coff_comdat_info *comdat;
  int line_cache_base;
  void *stab_info;
  kel_pei_section_data *pei;
  /* The value of the last function the cached walk passed, when any.  */
  kel_vma line_cache_function_value;
  bool line_cache_has_function_value;
} kel_coff_section_data;

/* ---- Operations ---- */

/* The COFF data of an object of a COFF target, or null.  */
KEL_API kel_coff_object_data *kel_coff_data(const kel *obj);
/* The PE data of an object of a PE target, or null.  */
KEL_API kel_pe_object_data *kel_pe_data(const kel *obj);
/* The COFF data of a section of a COFF object, or null.  */
KEL_API kel_coff_section_data *kel_coff_section_data_of(const kel_section *sec);
/* The name of the COMDAT symbol of a COFF COMDAT section, or null (what
   "%A" prints in brackets after the section's name).  */
KEL_API const char *_kel_coff_section_comdat_name(const kel_section *sec);

/* Recognition and headers.  */
KEL_API const kel_target *coff_real_object_p(kel *obj, unsigned nscns,
                                             coff_filehdr *filehdr,
                                             coff_aouthdr *aouthdr);
KEL_API const kel_target *coff_object_p(kel *obj);
KEL_API void coff_swap_filehdr_in(kel *obj, const void *ext,
                                  coff_filehdr *internal);
KEL_API void coff_swap_reloc_in(kel *obj, const void *ext,
                                coff_reloc *internal);
KEL_API void _kel_pei_swap_aouthdr_in(kel *obj, const void *ext,
                                      coff_aouthdr *internal);
KEL_API void _kel_pex64i_swap_aouthdr_in(kel *obj, const void *ext,
                                         coff_aouthdr *internal);
KEL_API char *_kel_coff_read_string_table(kel *obj);
/* The size of the headers before the first section of OBJ (INFO may be
   null).  */
KEL_API int coff_sizeof_headers(kel *obj, kel_link_info *info);

/* Debug directory entries and CodeView records.  */
KEL_API void _kel_pei_swap_debugdir_in(kel *obj, const void *ext,
                                       pe_debug_directory *internal);
KEL_API void _kel_pex64i_swap_debugdir_in(kel *obj, const void *ext,
                                          pe_debug_directory *internal);
KEL_API codeview_info *_kel_pei_slurp_codeview_record(kel *obj,
                                                      kel_file_ptr where,
                                                      unsigned long length,
                                                      codeview_info *cvinfo);
KEL_API codeview_info *_kel_pex64i_slurp_codeview_record(
    kel *obj, kel_file_ptr where, unsigned long length,
    codeview_info *cvinfo);
KEL_API bool kel_coff_set_long_section_names_allowed(kel *obj, int enable);
KEL_API bool coff_link_output_has_begun(kel *obj, kel_link_info *info);
KEL_API bool coff_set_arch_mach(kel *obj, kel_architecture arch,
                                unsigned long machine);

/* Symbols.  */
KEL_API bool _kel_coff_get_external_symbols(kel *obj);
KEL_API const char *_kel_coff_internal_syment_name(kel *obj,
                                                   const coff_syment *sym,
                                                   char *buf);
KEL_API bool _kel_coff_free_symbols(kel *obj);
KEL_API kel_coff_combined_entry *coff_get_normalized_symtab(kel *obj);
KEL_API kel_section *coff_section_from_kel_index(kel *obj, int index);
KEL_API bool coff_slurp_symbol_table(kel *obj);
KEL_API int coff_classify_symbol(kel *obj, coff_syment *sym);
KEL_API long coff_get_symtab_upper_bound(kel *obj);
KEL_API long coff_canonicalize_symtab(kel *obj, kel_symbol **location);
KEL_API kel_symbol *coff_make_empty_symbol(kel *obj);
KEL_API kel_symbol *coff_kel_make_debug_symbol(kel *obj, void *data,
                                               unsigned long size);
KEL_API void coff_get_symbol_info(kel *obj, kel_symbol *symbol,
                                  kel_symbol_info_record *info);
/* FILE is a C stream (FILE *).  */
KEL_API void coff_print_symbol(kel *obj, void *file, kel_symbol *symbol,
                               kel_print_symbol_type how);
KEL_API bool _kel_coff_is_local_label_name(kel *obj, const char *name);
KEL_API bool kel_coff_get_syment(kel *obj, kel_symbol *symbol,
                                 coff_syment *out);
KEL_API bool kel_coff_get_auxent(kel *obj, kel_symbol *symbol, int index,
                                 coff_auxent *out);
KEL_API bool kel_coff_set_symbol_class(kel *obj, kel_symbol *symbol,
                                       unsigned int symbol_class);
KEL_API coff_lineno_cache *coff_get_lineno(kel *obj, kel_symbol *symbol);

/* Writing the symbol table outside a link.  Renumbering puts the output
   symbols in COFF order (locals and functions, then defined globals and
   commons, then undefined symbols; *FIRST_UNDEF, when given, receives the
   position of the first undefined one) and gives every slot its entry
   index; mangling turns slot references back into entry indices.  */
KEL_API bool coff_renumber_symbols(kel *obj, int *first_undef);
KEL_API void coff_mangle_symbols(kel *obj);
/* Writes the symbols and the string table at the symbol-table offset.  */
KEL_API bool coff_write_symbols(kel *obj);
/* Writes SYMBOL, of another format or without native records, as a COFF
   symbol; *WRITTEN counts the entries written, *STRING_SIZE the bytes of
   the string table, *DEBUG_SECTION and *DEBUG_SIZE the ".debug" strings.
   ISYM and IAUX, when given, receive the records written.  */
KEL_API bool coff_write_alien_symbol(kel *obj, kel_symbol *symbol,
                                     coff_syment *isym, coff_auxent *iaux,
                                     uint64_t *written, uint64_t *string_size,
                                     kel_section **debug_section,
                                     uint64_t *debug_size);
/* The line-number records to write; also sets the output sections'
   line counts from the symbols' line tables.  */
KEL_API uint64_t coff_count_linenumbers(kel *obj);
KEL_API bool coff_write_linenumbers(kel *obj);

/* Line lookup.  */
KEL_API bool coff_find_nearest_line(kel *obj, kel_symbol **symbols,
                                    kel_section *sec, kel_vma offset,
                                    const char **filename,
                                    const char **functionname,
                                    unsigned int *line,
                                    unsigned int *discriminator);
KEL_API bool coff_find_inliner_info(kel *obj, const char **filename,
                                    const char **functionname,
                                    unsigned int *line);

/* The symbol and line-number converters of the two PE back ends.  */
KEL_API void _kel_pei_swap_sym_in(kel *obj, const void *ext, void *internal);
KEL_API unsigned _kel_pei_swap_sym_out(kel *obj, const void *internal,
                                       void *ext);
KEL_API void _kel_pei_swap_aux_in(kel *obj, const void *ext, int type,
                                  int sclass, int index, int count,
                                  void *internal);
KEL_API unsigned _kel_pei_swap_aux_out(kel *obj, const void *internal,
                                       int type, int sclass, int index,
                                       int count, void *ext);
KEL_API void _kel_pei_swap_lineno_in(kel *obj, const void *ext,
                                     void *internal);
KEL_API unsigned _kel_pei_swap_lineno_out(kel *obj, const void *internal,
                                          void *ext);
KEL_API void _kel_pex64i_swap_sym_in(kel *obj, const void *ext,
                                     void *internal);
KEL_API unsigned _kel_pex64i_swap_sym_out(kel *obj, const void *internal,
                                          void *ext);
KEL_API void _kel_pex64i_swap_aux_in(kel *obj, const void *ext, int type,
                                     int sclass, int index, int count,
                                     void *internal);
KEL_API unsigned _kel_pex64i_swap_aux_out(kel *obj, const void *internal,
                                          int type, int sclass, int index,
                                          int count, void *ext);
KEL_API void _kel_pex64i_swap_lineno_in(kel *obj, const void *ext,
                                        void *internal);
KEL_API unsigned _kel_pex64i_swap_lineno_out(kel *obj, const void *internal,
                                             void *ext);

/* Relocations.  */
KEL_API unsigned coff_swap_reloc_out(kel *obj, const void *internal,
                                     void *ext);
KEL_API coff_reloc *_kel_coff_read_internal_relocs(
    kel *obj, kel_section *sec, bool cache, uint8_t *external_relocs,
    bool require_internal, coff_reloc *internal_relocs);
KEL_API long coff_get_reloc_upper_bound(kel *obj, kel_section *sec);
KEL_API long coff_canonicalize_reloc(kel *obj, kel_section *sec,
                                     kel_reloc_entry **relocs,
                                     kel_symbol **symbols);
KEL_API const kel_reloc_howto *coff_i386_reloc_type_lookup(kel *obj,
                                                           kel_reloc_code code);
KEL_API const kel_reloc_howto *coff_amd64_reloc_type_lookup(
    kel *obj, kel_reloc_code code);
KEL_API const kel_reloc_howto *coff_i386_reloc_name_lookup(kel *obj,
                                                           const char *name);
KEL_API const kel_reloc_howto *coff_amd64_reloc_name_lookup(kel *obj,
                                                            const char *name);
KEL_API kel_reloc_howto *coff_i386_rtype_to_howto(
    kel *obj, kel_section *sec, coff_reloc *rel, kel_coff_link_hash_entry *h,
    coff_syment *sym, kel_vma *addend);
KEL_API kel_reloc_howto *coff_amd64_rtype_to_howto(
    kel *obj, kel_section *sec, coff_reloc *rel, kel_coff_link_hash_entry *h,
    coff_syment *sym, kel_vma *addend);

/* The private-data report of an image; STREAM is a C stream (FILE *).  */
KEL_API bool _kel_pe_print_private_kel_data_common(kel *obj, void *stream);
KEL_API bool _kel_pex64_print_private_kel_data_common(kel *obj, void *stream);
/* The function table in its compressed 8-byte form (no target uses it).  */
KEL_API bool _kel_pe_print_ce_compressed_pdata(kel *obj, void *stream);
KEL_API bool _kel_pex64_print_ce_compressed_pdata(kel *obj, void *stream);

/* Closing a PE object: its symbol buffers and line-lookup records.  */
KEL_API bool _kel_pe_close_and_cleanup(kel *obj);

/* Writing: the header encoders of the two variants, the layout, the
   section contents and the headers written at close.  */
KEL_API unsigned _kel_pei_only_swap_filehdr_out(kel *obj, coff_filehdr *in,
                                                void *ext);
KEL_API unsigned _kel_pex64i_only_swap_filehdr_out(kel *obj,
                                                   coff_filehdr *in,
                                                   void *ext);
KEL_API unsigned _kel_pe_only_swap_filehdr_out(kel *obj, coff_filehdr *in,
                                               void *ext);
KEL_API unsigned _kel_pex64_only_swap_filehdr_out(kel *obj, coff_filehdr *in,
                                                  void *ext);
KEL_API unsigned _kel_pei_swap_aouthdr_out(kel *obj, coff_aouthdr *in,
                                           void *ext);
KEL_API unsigned _kel_pex64i_swap_aouthdr_out(kel *obj, coff_aouthdr *in,
                                              void *ext);
KEL_API unsigned _kel_pei_swap_scnhdr_out(kel *obj, coff_scnhdr *in,
                                          void *ext);
KEL_API unsigned _kel_pex64i_swap_scnhdr_out(kel *obj, coff_scnhdr *in,
                                             void *ext);
KEL_API void _kel_pei_add_data_entry(kel *obj, pe_opthdr *header,
                                     unsigned index, const char *name,
                                     kel_vma base);
KEL_API unsigned _kel_pei_swap_debugdir_out(kel *obj,
                                            const pe_debug_directory *in,
                                            void *ext);
KEL_API unsigned _kel_pex64i_swap_debugdir_out(kel *obj,
                                               const pe_debug_directory *in,
                                               void *ext);
KEL_API bool coff_compute_section_file_positions(kel *obj);
KEL_API bool coff_set_section_contents(kel *obj, kel_section *sec,
                                       const void *data, kel_file_ptr offset,
                                       kel_size_type count);
KEL_API bool coff_write_object_contents(kel *obj);

/* Copying the private data of PE objects.  */
KEL_API bool pe_kel_copy_private_kel_data(kel *in_obj, kel *out_obj);
KEL_API bool _kel_pe_kel_copy_private_kel_data_common(kel *in_obj,
                                                      kel *out_obj);
KEL_API bool _kel_pex64_kel_copy_private_kel_data_common(kel *in_obj,
                                                         kel *out_obj);
KEL_API bool _kel_pe_kel_copy_private_section_data(kel *in_obj,
                                                   kel_section *isec,
                                                   kel *out_obj,
                                                   kel_section *osec);
KEL_API bool _kel_pex64_kel_copy_private_section_data(kel *in_obj,
                                                      kel_section *isec,
                                                      kel *out_obj,
                                                      kel_section *osec);
KEL_API void _kel_pe_get_symbol_info(kel *obj, kel_symbol *symbol,
                                     kel_symbol_info_record *info);
KEL_API void _kel_pex64_get_symbol_info(kel *obj, kel_symbol *symbol,
                                        kel_symbol_info_record *info);

/* The back-end records of the two PE targets.  */
KEL_API extern kel_coff_backend_data i386_pei_backend_data;
KEL_API extern kel_coff_backend_data x86_64_pei_backend_data;

KEL_END_DECLS

#endif /* KEL_COFF_H */
