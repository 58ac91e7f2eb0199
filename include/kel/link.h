/* The link interface: the client's link description and callbacks, the
   link hash table and its entries, link orders (the pieces that make up an
   output section), and the generic linker's operations.  C-compatible.  */
#ifndef KEL_LINK_H
#define KEL_LINK_H

#include "kel/types.h"

/* Describes one link as data passed between a client and the linker. The client fills a
   kel_link_info with options, callbacks, inputs and output, and the add-symbols functions take it
   together with one input object or archive. Symbols live in the hash table that its link_hash
   points to, as entries whose kind can change while their place in the list of undefined symbols
   is kept. The final link takes the same description with the output object, and output sections
   are built from chains of link orders. Merged sections, stabs and once-only sections keep their
   own records, passed back in by the caller or, for once-only sections, held in one shared table. */
KEL_BEGIN_DECLS

/* ---- Link hash table ---- */

typedef enum kel_link_hash_type {
  /* Zero is the kind of an entry that has been cleared but not yet classified. The kind tells
     which arm of the entry's union is in use: undef for 1 and 2, def for 3 and 4, c for 5, i for 6
     and 7. Code that changes the kind must fill the new arm in the same step, since the arms
     overlap. */
  kel_link_hash_new = 0,
  kel_link_hash_undefined = 1,
  kel_link_hash_undefweak = 2,
  kel_link_hash_defined = 3,
  kel_link_hash_defweak = 4,
  kel_link_hash_common = 5,
  kel_link_hash_indirect = 6,
  kel_link_hash_warning = 7
} kel_link_hash_type;

/* Kept outside the entry so that the union's common arm stays as small as the others: a list link,
   one pointer and a size. */
typedef struct kel_link_hash_common_info {
  /* An exponent of two, not a byte count: 3 means 8-byte alignment. */
  uint32_t alignment_power;
  kel_section *section;
} kel_link_hash_common_info;

/* One symbol name in a link. Larger entry types embed this structure as their first member, so its
   own members must stay at the front in this order. */
struct kel_link_hash_entry {
  /* Must stay first: the hash table hands out kel_hash_entry pointers, and converting one to this
     type is valid because both start at the same address. */
  kel_hash_entry root;
  /* Eight bits hold the eight kinds, 0 to 7, with room up to 255. Being a bit-field, it has no
     address that could be passed to a function. */
  unsigned int type : 8; /* kel_link_hash_type */
  unsigned int regular_ref : 1;
  unsigned int linker_defined : 1;
  /* The first word, next, is shared by every kind: the link in the
     table's list of undefined and common entries.  */
  union {
    struct {
      /* Because next sits at the same place in the four arms, an entry that goes from undefined to
         defined stays linked, provided its new arm is filled member by member. Assigning or
         clearing the whole arm would cut off the rest of the list. */
      struct kel_link_hash_entry *next;
      kel *first_ref;
    } undef;
    struct {
      struct kel_link_hash_entry *next;
      kel_section *section;
      kel_vma value;
    } def;
    struct {
      struct kel_link_hash_entry *next;
      /* The entry that this one stands for. Code that wants the real symbol has to step through
         link before it reads a section or value, as those words hold other data here. */
      struct kel_link_hash_entry *link;
      const char *warning;
    } i;
    struct {
      struct kel_link_hash_entry *next;
      kel_link_hash_common_info *common_info;
      kel_size_type size;
    } c;
  } u;
};

/* The entry of the generic linker's table.  */
typedef struct kel_generic_link_hash_entry {
  /* Must stay first, so that a pointer to the base entry, or to the hash entry inside it, can be
     converted to this type. */
  kel_link_hash_entry root;
  uint32_t written;
  kel_symbol *out_symbol;
} kel_generic_link_hash_entry;

/* Lets code that holds a plain kel_link_hash_table tell which kind it is before treating the table
   or its entries as a larger type. A cleared table reads as generic. */
typedef enum kel_link_hash_table_type {
  kel_link_hash_table_generic = 0,
  kel_link_hash_table_elf = 1
} kel_link_hash_table_type;

/* Embeds the general hash table at its start, so that the two pointer types convert into one
   another. */
struct kel_link_hash_table {
  kel_hash_table table;
  /* The list runs from here through the entries' u.undef.next. Keeping the last entry as well lets
     a new one be appended without walking the list; the two pointers have to be updated together. */
  kel_link_hash_entry *undefined_first;
  kel_link_hash_entry *undefined_last;
  /* Takes the output object rather than the table, so the table must be reachable from that object
     when this is called. */
  void (*destroy)(kel *out_obj);
  kel_link_hash_table_type type;
};

/* ---- Link orders ---- */

typedef enum kel_link_order_type {
  /* The type selects the arm of the order's union: indirect for 1, data for 2, reloc for 3 and 4.
     Zero selects none, which makes a cleared order recognisable as not yet filled in. */
  kel_link_order_undefined = 0,
  kel_link_order_indirect = 1,
  kel_link_order_data = 2,
  kel_link_order_section_reloc = 3,
  kel_link_order_symbol_reloc = 4
} kel_link_order_type;

/* A relocation that a link order asks for: against a section or a named
   symbol.  */
typedef struct kel_link_order_reloc {
  /* Nothing in this structure tells which member of u is set. That follows from the order pointing
     here: section for kel_link_order_section_reloc, name for kel_link_order_symbol_reloc. */
  kel_reloc_code code;
  union {
    kel_section *section;
    const char *name;
  } u;
  kel_vma addend;
} kel_link_order_reloc;

/* One piece of an output section, chained through next. Offset and size give the range that the
   piece covers in that section. */
struct kel_link_order {
  struct kel_link_order *next;
  kel_link_order_type type;
  kel_vma offset;
  kel_size_type size;
  union {
    struct {
      kel_section *section;
    } indirect;
    struct {
      /* The pattern's own length, apart from the order's size: an order of size 10 with a
         fill_size of 4 covers more bytes than the pattern holds. */
      uint32_t fill_size;
      uint8_t *fill;
    } data;
    struct {
      kel_link_order_reloc *p;
    } reloc;
  } u;
};

/* ---- The client's callbacks ---- */

struct kel_link_callbacks {
  /* Substitute is an output: through it the client can hand back another object to be used in
     place of the member. */
  bool (*add_archive_member)(kel_link_info *info, kel *member,
                             const char *name, kel **substitute);
  /* Entry still describes the earlier definition, while the remaining arguments describe the new
     one, so a message can name both places. With no result, the callback can report the clash but
     not decide it. */
  void (*multiple_definition)(kel_link_info *info, kel_link_hash_entry *entry,
                              kel *new_obj, kel_section *new_section,
                              kel_vma new_value);
  /* Comparing the entry's kind with new_kind shows which case occurred, such as a common symbol
     meeting a definition or two commons of different sizes. */
  void (*multiple_common)(kel_link_info *info, kel_link_hash_entry *entry,
                          kel *new_obj, kel_link_hash_type new_kind,
                          kel_vma new_size);
  void (*add_to_set)(kel_link_info *info, kel_link_hash_entry *entry,
                     kel_reloc_code code, kel *obj, kel_section *section,
                     kel_vma value);
  void (*constructor)(kel_link_info *info, bool is_constructor,
                      const char *name, kel *obj, kel_section *section,
                      kel_vma value);
  void (*warning)(kel_link_info *info, const char *warning, const char *name,
                  kel *obj, kel_section *section, kel_vma address);
  /* One callback serves both the warning and the error report methods; is_error tells them apart. */
  void (*undefined_symbol)(kel_link_info *info, const char *name, kel *obj,
                           kel_section *section, kel_vma address,
                           bool is_error);
  void (*reloc_overflow)(kel_link_info *info, kel_link_hash_entry *entry,
                         const char *name, const char *reloc_name,
                         kel_vma addend, kel *obj, kel_section *section,
                         kel_vma address);
  void (*reloc_dangerous)(kel_link_info *info, const char *message, kel *obj,
                          kel_section *section, kel_vma address);
  void (*unattached_reloc)(kel_link_info *info, const char *name, kel *obj,
                           kel_section *section, kel_vma address);
  bool (*notice)(kel_link_info *info, kel_link_hash_entry *entry,
                 kel_link_hash_entry *target, kel *obj, kel_section *section,
                 kel_vma value, uint32_t flags);
  /* "%P" program name, "%X" fail the link at its end, "%F" fail now, "%E"
     the current error, "%B" an object, "%A" a section, "%V" an address,
     "%R" a relocation entry; arguments in directive order.  */
  void (*einfo)(const char *format, ...);
  /* Occupies a slot in the table. Removing it would shift the members after it and break clients
     built against this layout. */
  void (*spare_callback)(void);
  /* Like einfo, it gets no kel_link_info, so an implementation cannot reach client_data through
     its arguments. Being variadic, its arguments are not checked against the format by the
     declaration. */
  void (*note_message)(const char *format, ...);
  /* New_segment brings in the choice made so far and the result has the same type, so a client
     with no opinion returns new_segment unchanged. */
  bool (*new_segment_override)(kel_link_info *info, kel *out_obj,
                               kel_section *section, kel_section *previous,
                               bool new_segment);
};

/* A chain of symbol names.  */
typedef struct kel_sym_chain {
  struct kel_sym_chain *next;
  const char *name;
} kel_sym_chain;

/* Declared without members because the link description holds nothing but pointers to these two
   types. */
struct kel_elf_dynamic_list;
struct kel_elf_version_tree;

/* Values of output_kind.  */
#define KEL_LINK_OUTPUT_PDE 0u
/* The four kinds use up the two-bit output_kind field. A fifth value would not fit: storing 4
   keeps the low two bits and reads back as 0, KEL_LINK_OUTPUT_PDE. */
#define KEL_LINK_OUTPUT_PIE 1u
#define KEL_LINK_OUTPUT_RELOCATABLE 2u
#define KEL_LINK_OUTPUT_SHARED 3u
/* Values of strip.  */
#define KEL_LINK_STRIP_NONE 0u
#define KEL_LINK_STRIP_DEBUGGER 1u
#define KEL_LINK_STRIP_SOME 2u
#define KEL_LINK_STRIP_ALL 3u
/* Values of discard.  */
#define KEL_LINK_DISCARD_SEC_MERGE 0u
/* None is not the zero value here: a zero-filled description asks for KEL_LINK_DISCARD_SEC_MERGE,
   so a client that wants this setting must store 1. */
#define KEL_LINK_DISCARD_NONE 1u
#define KEL_LINK_DISCARD_L 2u
#define KEL_LINK_DISCARD_ALL 3u

/* The client's link description: zero-filled by the client, which sets
   what it needs.  The option word's members sit at fixed bits, counted
   from the least significant.  */
struct kel_link_info {
  /* The widths add up to exactly 64, so the options share one word. Changing a width or inserting
     a member moves the bits after it and breaks clients that were built with the old layout. */
  uint64_t output_kind : 2;                /* bits 0-1 */
  uint64_t bind_symbolic : 1;              /* bit 2 */
  uint64_t task_link : 1;                  /* bit 3 */
  uint64_t export_all_dynamic : 1;         /* bit 4 */
  uint64_t default_version_definition : 1; /* bit 5 */
  uint64_t remove_unused_sections : 1;     /* bit 6 */
  uint64_t notice_every_symbol : 1;        /* bit 7 */
  uint64_t lto_plugin_on : 1;              /* bit 8 */
  uint64_t strip_discarded_symbols : 1;    /* bit 9 */
  uint64_t dynamic_data_symbols : 1;       /* bit 10 */
  /* Worked example: a position-independent executable with KEL_LINK_STRIP_ALL has 1 in bits 0-1
     and 3 in bits 11-12, so the word is 1 + 3 * 2048 = 6145, or 0x1801. */
  uint64_t strip : 2;                      /* bits 11-12 */
  uint64_t discard : 2;                    /* bits 13-14 */
  uint64_t common_symbol_conversion : 2;   /* bits 15-16 */
  /* When the link symbol is common, which archive definitions do not pull
     a member: 1 text, 2 data, 0 and 3 all.  */
  uint64_t archive_common_skip : 2;        /* bits 17-18 */
  /* Report method for symbols that objects leave undefined: 1 ignore,
     2 warn, 3 error.  */
  uint64_t unresolved_in_objects : 2;      /* bits 19-20 */
  uint64_t unresolved_in_shared_libs : 2;  /* bits 21-22 */
  uint64_t no_copy_relocs : 1;             /* bit 23 */
  uint64_t keep_memory : 1;                /* bit 24 */
  uint64_t emit_relocations : 1;           /* bit 25 */
  uint64_t make_relro_segment : 1;         /* bit 26 */
  uint64_t eh_frame_hdr_kind : 2;          /* bits 27-28 */
  uint64_t warn_shared_text_relocs : 1;    /* bit 29 */
  uint64_t text_relocs_are_errors : 1;     /* bit 30 */
  /* Separate from emit_bloom_hash, so that a client can ask for either table, both or neither. */
  uint64_t emit_sysv_hash : 1;             /* bit 31 */
  uint64_t emit_bloom_hash : 1;            /* bit 32 */
  uint64_t reduce_memory : 1;              /* bit 33 */
  uint64_t traditional_format : 1;         /* bit 34 */
  uint64_t combine_dynamic_relocs : 1;     /* bit 35 */
  uint64_t default_imported_version : 1;   /* bit 36 */
  uint64_t new_dynamic_tags : 1;           /* bit 37 */
  uint64_t no_generated_unwind_info : 1;   /* bit 38 */
  uint64_t bnd_plt : 1;                    /* bit 39 */
  uint64_t no_reloc_overflow_check : 1;    /* bit 40 */
  uint64_t allow_undefined_version : 1;    /* bit 41 */
  uint64_t dynamic_list_given : 1;         /* bit 42 */
  /* Two bits rather than one leave a third state: with this and non_executable_stack both clear,
     the client has made no explicit choice. */
  uint64_t executable_stack : 1;           /* bit 43 */
  uint64_t non_executable_stack : 1;       /* bit 44 */
  uint64_t optimize_hash_size : 1;         /* bit 45 */
  uint64_t print_removed_sections : 1;     /* bit 46 */
  uint64_t warn_alternate_machine : 1;     /* bit 47 */
  uint64_t segment_map_supplied : 1;       /* bit 48 */
  uint64_t check_relocs_later : 1;         /* bit 49 */
  uint64_t call_nop_as_suffix : 1;         /* bit 50 */
  uint64_t no_interpreter : 1;             /* bit 51 */
  uint64_t dynamic_undefined_weak : 1;     /* bit 52 */
  /* A new option takes its bit from here: a one-bit member placed before this one gets bit 53, and
     the spare width drops from 11 to 10, keeping the total at 64. */
  uint64_t option_spare : 11;              /* bits 53-63 */

  uint8_t wrap_leading_char;
  /* The no-op byte that pads a converted call, and the target-specific
     optimisation level.  */
  uint8_t call_nop_byte;
  uint8_t optimize_level;
  uint32_t compress_debug_sections;
  int64_t stack_size;
  /* Held by pointer, so the table must stay alive for as long as this description is used. */
  const kel_link_callbacks *callbacks;
  /* Points at the base part of the table; its type member tells whether a generic or an ELF table
     lies behind it. */
  kel_link_hash_table *link_hash;
  kel_hash_table *keep_names;
  kel_hash_table *notice_names;
  kel_hash_table *wrap_names;
  kel *output;
  kel *inputs;
  /* The address of the pointer that the next input is stored into, which for an empty list is the
     address of inputs. Zero-filling leaves it null, so it has to be set before an append goes
     through it. Copying the description while the list is empty leaves the copy's tail pointing
     into the original. */
  kel **inputs_tail;
  kel_section *file_symbol_section;
  kel_sym_chain *gc_keep_symbols;
  const char *init_function_name;
  const char *fini_function_name;
  int32_t extern_protected_data;
  int32_t auto_import;
  uint32_t spare_dynamic_tags;
  uint64_t dt_flags;
  uint64_t dt_flags_1;
  kel_vma relro_region_start;
  kel_vma relro_region_end;
  struct kel_elf_dynamic_list *dynamic_list;
  struct kel_elf_version_tree *version_script;
  /* A stream to which relocation addresses are written, or null.  */
  FILE *base_file;
  /* The client's own data.  */
  void *client_data;
};

/* ---- Link hash table operations ---- */

KEL_API bool _kel_link_hash_table_init(
    kel_link_hash_table *table, kel *out_obj,
    kel_hash_entry *(*newfunc)(kel_hash_entry *, kel_hash_table *,
                               const char *),
    unsigned int entry_size);
/* Has the signature that _kel_link_hash_table_init expects for newfunc, as does the generic
   variant below. The entry_size given there must match what the chosen function builds, for
   example sizeof(kel_generic_link_hash_entry) for the generic one. */
KEL_API kel_hash_entry *_kel_link_hash_newfunc(kel_hash_entry *entry,
                                               kel_hash_table *table,
                                               const char *name);
KEL_API kel_hash_entry *_kel_generic_link_hash_newfunc(kel_hash_entry *entry,
                                                       kel_hash_table *table,
                                                       const char *name);
KEL_API kel_link_hash_table *_kel_generic_link_hash_table_create(kel *out_obj);
/* Has the signature of the table's destroy member, so it can be stored there. */
KEL_API void _kel_generic_link_hash_table_free(kel *out_obj);
/* The three flags are adjacent and of one type, so the compiler will not notice a swapped pair.
   Create adds a missing name, copy has the table keep its own copy of the string, and follow moves
   on from indirect and warning entries to the one they link to. Without copy, a name that is added
   must outlive the table. */
KEL_API kel_link_hash_entry *kel_link_hash_lookup(kel_link_hash_table *table,
                                                  const char *name,
                                                  bool create, bool copy,
                                                  bool follow);
/* Takes the link description instead of a table, since the names to wrap and the leading character
   are kept there beside link_hash. */
KEL_API kel_link_hash_entry *kel_wrapped_link_hash_lookup(
    kel *obj, kel_link_info *info, const char *name, bool create, bool copy,
    bool follow);
KEL_API kel_link_hash_entry *unwrap_hash_lookup(kel_link_info *info,
                                                kel *in_obj,
                                                kel_link_hash_entry *entry);
KEL_API void kel_link_hash_traverse(kel_link_hash_table *table,
                                    bool (*func)(kel_link_hash_entry *,
                                                 void *),
                                    void *info);
/* An entry has a single next word, so it can be on the list just once; appending one that is
   already there would overwrite its link and lose or loop the entries behind it. */
KEL_API void kel_link_add_undef(kel_link_hash_table *table,
                                kel_link_hash_entry *entry);
/* Works on the whole table because the list is singly linked: an entry has no way to reach the one
   before it and unlink itself. */
KEL_API void kel_link_repair_undef_list(kel_link_hash_table *table);
KEL_API bool kel_generic_link_read_symbols(kel *obj);
KEL_API kel_link_order *kel_new_link_order(kel *out_obj, kel_section *section);
KEL_API void _kel_generic_link_just_syms(kel_section *sec, kel_link_info *info);
KEL_API void _kel_generic_copy_link_hash_symbol_type(kel *obj,
                                                     kel_link_hash_entry *to,
                                                     kel_link_hash_entry *from);
/* Again is an output separate from the result: the result reports success, while *again tells the
   caller whether another relaxation pass is wanted. */
KEL_API bool kel_generic_relax_section(kel *obj, kel_section *sec,
                                       kel_link_info *info, bool *again);

/* ---- Adding symbols ---- */

KEL_API bool _kel_generic_link_add_one_symbol(
    kel_link_info *info, kel *obj, const char *name, uint32_t flags,
    kel_section *section, kel_vma value, const char *string, bool copy,
    bool collect, kel_link_hash_entry **entry_out);
KEL_API bool _kel_generic_link_add_symbols(kel *obj, kel_link_info *info);
KEL_API bool _kel_generic_link_add_symbols_collect(kel *obj,
                                                   kel_link_info *info);
/* Check gives two answers: its result tells whether the test itself worked, and *needed whether
   the member belongs in the link. A false result must therefore not be read as an unneeded member. */
KEL_API bool _kel_generic_link_add_archive_symbols(
    kel *archive, kel_link_info *info,
    bool (*check)(kel *member, kel_link_info *info, kel_link_hash_entry *entry,
                  const char *name, bool *needed));
/* This function and the collecting one below have the signature of the check argument above, so
   either can be passed there. */
KEL_API bool generic_link_check_archive_element_no_collect(
    kel *member, kel_link_info *info, kel_link_hash_entry *entry,
    const char *name, bool *needed);
KEL_API bool generic_link_check_archive_element_collect(
    kel *member, kel_link_info *info, kel_link_hash_entry *entry,
    const char *name, bool *needed);
KEL_API bool generic_link_add_symbol_list(kel *obj, kel_link_info *info,
                                          uint64_t count,
                                          kel_symbol **symbols, bool collect);

/* ---- Final link ---- */

KEL_API bool _kel_generic_final_link(kel *out_obj, kel_link_info *info);
/* Capacity is passed by address so that the size of the growing output symbol array carries over
   from one input object to the next. */
KEL_API bool _kel_generic_link_output_symbols(kel *out_obj, kel *in_obj,
                                              kel_link_info *info,
                                              uint64_t *capacity);
/* Has the callback signature of kel_link_hash_traverse; the void pointer brings in the state that
   the traversal shares between entries. */
KEL_API bool _kel_generic_link_write_global_symbol(kel_link_hash_entry *entry,
                                                   void *data);
KEL_API bool _kel_default_link_order(kel *out_obj, kel_link_info *info,
                                     kel_section *section,
                                     kel_link_order *link_order);
KEL_API bool _kel_generic_reloc_link_order(kel *out_obj, kel_link_info *info,
                                           kel_section *section,
                                           kel_link_order *link_order);
/* Takes the first order of a chain, not a section, and reaches the others through next. */
KEL_API unsigned int _kel_count_link_order_relocs(kel_link_order *link_order);
KEL_API bool _kel_generic_link_split_section(kel *obj, kel_section *sec);
KEL_API bool _kel_generic_link_check_relocs(kel *obj, kel_link_info *info);
KEL_API bool kel_link_check_relocs(kel *obj, kel_link_info *info);
KEL_API uint8_t *kel_generic_get_relocated_section_contents(
    kel *out_obj, kel_link_info *info, kel_link_order *link_order,
    uint8_t *data, bool relocatable, kel_symbol **symbols);

/* ---- Once-only sections and commons ---- */

typedef struct kel_section_already_linked {
  struct kel_section_already_linked *next;
  kel_section *section;
} kel_section_already_linked;

/* One name can stand for several sections, so the entry heads a list instead of holding one
   section. The root comes first, as in the other hash entries. */
typedef struct kel_section_already_linked_hash_entry {
  kel_hash_entry root;
  kel_section_already_linked *first;
} kel_section_already_linked_hash_entry;

/* No table is passed to this group of functions, so its state is common to the whole process.
   Initialise it before a lookup or insert and free it after the last one; two links running at
   once would share it. */
KEL_API bool kel_section_already_linked_table_init(void);
KEL_API void kel_section_already_linked_table_free(void);
KEL_API kel_section_already_linked_hash_entry *
kel_section_already_linked_table_lookup(const char *name);
/* Expects the entry that the lookup above returned, and adds the section to that entry's list. */
KEL_API bool kel_section_already_linked_table_insert(
    kel_section_already_linked_hash_entry *entry, kel_section *sec);
KEL_API void kel_section_already_linked_table_traverse(
    bool (*func)(kel_section_already_linked_hash_entry *, void *), void *info);
KEL_API bool _kel_handle_already_linked(kel_section *sec,
                                        kel_section_already_linked *kept,
                                        kel_link_info *info);
KEL_API bool _kel_generic_section_already_linked(kel *obj, kel_section *sec,
                                                 kel_link_info *info);
KEL_API bool kel_generic_define_common_symbol(kel *out_obj,
                                              kel_link_info *info,
                                              kel_link_hash_entry *entry);
KEL_API kel_section *_kel_nearby_section(kel *out_obj, kel_section *sec,
                                         kel_vma address);
KEL_API void _kel_fix_excluded_sec_syms(kel *out_obj, kel_link_info *info);

/* ---- Section merging ---- */

typedef struct kel_merge_hash kel_merge_hash;
/* Left opaque, so clients can hold pointers to these types but not depend on their layout. */
typedef struct kel_merge_hash_entry kel_merge_hash_entry;
typedef struct kel_merge_sec_entity kel_merge_sec_entity;

/* One input section queued for merging. Its bytes may follow it in the same allocation, so it must
   not be copied by plain assignment, which would drop what lies past the declared array. */
typedef struct kel_merge_sec_info {
  struct kel_merge_sec_info *next;
  kel_section *section;
  /* The address of the caller's pointer for this section, as given to _kel_add_merge_section; the
     location it names must stay valid while this record is used. */
  void **owner_slot;
  kel_merge_hash *merge_table;
  kel_merge_hash_entry *first_kept;
  /* The entities recorded from the section, in the order of their offsets
     (null until the section is merged). */
  kel_merge_sec_entity *entities;
  /* Must agree with entities. Since those are ordered by offset, the one covering a given offset
     can be found by halving the range. */
  uint64_t entity_count;
  /* The section's bytes: CONTENTS, or a mapping of its file (MAP_BASE,
     MAP_LENGTH) when it is large. */
  const uint8_t *bytes;
  /* Kept apart from bytes because a mapping can start before the wanted offset: kel_mmap returns
     the address of the data and, separately, the base and length that unmapping needs. */
  void *map_base;
  uint64_t map_length;
  /* Declared with one element but allocated to fit: a section of 100 bytes held here needs the
     offset of contents plus 100. It must remain the last member. */
  uint8_t contents[1];
} kel_merge_sec_info;

/* Sections that are merged with one another form one group: they hang on chain and share
   merge_table, so equal entities from different inputs meet in one place. */
typedef struct kel_merge_info {
  struct kel_merge_info *next;
  kel_merge_sec_info *chain;
  kel_merge_hash *merge_table;
} kel_merge_info;

/* Groups_head is passed by address so that the call can start or extend the list of groups; the
   later merging and freeing calls take the head itself. */
KEL_API bool _kel_add_merge_section(kel *obj, void **groups_head,
                                    kel_section *sec, void **owner_slot);
KEL_API bool _kel_merge_sections(kel *obj, kel_link_info *info,
                                 void *groups_head,
                                 void (*remove_hook)(kel *, kel_section *));
/* Sec is both input and output: the kept copy of an entity may lie in another section, in which
   case *sec is replaced. The returned offset is meaningful only together with the updated *sec. */
KEL_API kel_vma _kel_merged_section_offset(kel *obj, kel_section **sec,
                                           void *sec_info, kel_vma offset);
KEL_API bool _kel_write_merged_section(kel *out_obj, kel_section *sec,
                                       void *sec_info);
KEL_API void _kel_merge_sections_free(void *groups_head);

/* ---- Stabs ---- */

typedef struct kel_stab_info {
  /* State shared by the stabs sections of one link: strings gathers their names into one table,
     and so has to live until _kel_write_stab_strings has run. */
  kel_stringtab *strings;
  kel_hash_table includes;
  kel_section *stabstr;
} kel_stab_info;

typedef struct kel_stab_excl_list {
  struct kel_stab_excl_list *next;
  kel_size_type offset;
  kel_vma value;
  int type;
} kel_stab_excl_list;

/* What is remembered about one input stabs section between linking and writing it, reached through
   the caller's psecinfo pointer. */
typedef struct kel_stab_section_info {
  kel_stab_excl_list *exclude_list;
  kel_size_type *deleted_before;
  /* One index for each stab in the section, allocated past the declared element. With 12-byte
     stabs, a section of 120 bytes has 10 of them and needs room for 9 more than declared. */
  kel_size_type string_index[1];
} kel_stab_section_info;

/* First step for a stabs section: it fills *psecinfo, which the discard, write and offset
   functions take afterwards. Pstring_offset is passed by address so that its value carries over
   between calls. */
KEL_API bool _kel_link_section_stabs(kel *obj, kel_stab_info *sinfo,
                                     kel_section *stabsec,
                                     kel_section *stabstrsec, void **psecinfo,
                                     kel_size_type *pstring_offset);
/* Symbol_deleted is asked about offsets and receives cookie unchanged, so the caller can keep its
   relocation state there. Run this before the section is written, or the discarded stabs would
   still be in the output. */
KEL_API bool _kel_discard_section_stabs(
    kel *obj, kel_section *stabsec, void *psecinfo,
    bool (*symbol_deleted)(kel_vma offset, void *cookie), void *cookie);
KEL_API bool _kel_write_section_stabs(kel *out_obj, kel_stab_info *sinfo,
                                      kel_section *stabsec, void **psecinfo,
                                      uint8_t *contents);
KEL_API bool _kel_write_stab_strings(kel *out_obj, kel_stab_info *sinfo);
/* Translates an offset in the input section to its place after stabs have been removed, so
   references into the section must go through it. */
KEL_API kel_vma _kel_stab_section_offset(kel_section *stabsec, void *psecinfo,
                                         kel_vma offset);
KEL_API const char *kel_get_stab_name(int type);

/* ---- Relocated contents without a link ---- */

KEL_API uint8_t *kel_simple_get_relocated_section_contents(
    kel *obj, kel_section *sec, uint8_t *buffer, kel_symbol **symbols);

/* ---- ELF inputs in a link ---- */

/* Adds an ELF object's global symbols, or the members of an archive that
   define symbols the link needs, to the link hash table.  */
KEL_API bool kel_elf_link_add_symbols(kel *obj, kel_link_info *info);
KEL_API bool elf64_generic_link_add_symbols(kel *obj, kel_link_info *info);
KEL_API bool elf32_generic_link_add_symbols(kel *obj, kel_link_info *info);
KEL_API bool _kel_elf_link_check_relocs(kel *obj, kel_link_info *info);

KEL_END_DECLS

#endif /* KEL_LINK_H */
