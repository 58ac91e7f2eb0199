/* The target vector: one constant record per supported file-format
   variant.  The operation slots are generated from one ordered list,
   KEL_TARGET_SLOTS, so that the record, the slot function types, the
   generic defaults and the slot count all come from the same place.  */
#ifndef KEL_TARGET_H
#define KEL_TARGET_H

#include "kel/types.h"

/* Describes a file-format variant as a constant table of data and function pointers, so code
   holding an object can reach format-specific behaviour through the object's target pointer. One
   macro list is expanded three times: into a function pointer type per operation, a record member
   per operation, and a count. The types must come before the record, whose members use them by
   pasted name. Checking, setting and writing a format stand outside the list, as arrays indexed by
   format kind. Byte accessors come in two sets because a target states the byte orders of contents
   and headers separately. */
KEL_BEGIN_DECLS

/* X(name, result type, parameter types) for every operation slot after the
   three per-format arrays, in record order.  The object comes first unless
   the slot works on something else.  */
#define KEL_TARGET_SLOTS(X)                                                   \
  X(close_and_cleanup, bool, (kel *))                                         \
  X(free_cached_info, bool, (kel *))                                          \
  X(new_section_hook, bool, (kel *, kel_section *))                           \
  X(get_section_contents, bool,                                               \
    (kel *, kel_section *, void *, kel_file_ptr, kel_size_type))              \
  X(get_section_contents_in_window, bool,                                     \
    (kel *, kel_section *, kel_window *, kel_file_ptr, kel_size_type))        \
  X(copy_private_kel_data, bool, (kel *, kel *))                              \
  X(spare_private_op_1, bool, (kel *))                                        \
  X(init_private_section_data, bool,                                          \
    (kel *, kel_section *, kel *, kel_section *, kel_link_info *))            \
  X(copy_private_section_data, bool,                                          \
    (kel *, kel_section *, kel *, kel_section *))                             \
  X(copy_private_symbol_data, bool, (kel *, kel_symbol *, kel *, kel_symbol *)) \
  X(copy_private_header_data, bool, (kel *, kel *))                           \
  X(spare_private_op_2, bool, (kel *))                                        \
  X(print_private_kel_data, bool, (kel *, void *))                            \
  X(core_file_failing_command, char *, (kel *))                               \
  X(core_file_failing_signal, int, (kel *))                                   \
  X(core_matches_executable_p, bool, (kel *, kel *))                          \
  X(core_file_pid, int, (kel *))                                              \
  X(slurp_armap, bool, (kel *))                                               \
  X(slurp_extended_name_table, bool, (kel *))                                 \
  X(construct_extended_name_table, bool,                                      \
    (kel *, char **, kel_size_type *, const char **))                         \
  X(truncate_arname, void, (kel *, const char *, char *))                     \
  X(write_armap, bool,                                                        \
    (kel *, unsigned int, kel_map_entry *, unsigned int, int))                \
  X(read_ar_hdr, void *, (kel *))                                             \
  X(write_ar_hdr, bool, (kel *, kel *))                                       \
  X(openr_next_archived_file, kel *, (kel *, kel *))                          \
  X(get_elt_at_index, kel *, (kel *, uint64_t))                               \
  X(stat_arch_elt, int, (kel *, struct stat *))                               \
  X(update_armap_timestamp, bool, (kel *))                                    \
  X(get_symtab_upper_bound, long, (kel *))                                    \
  X(canonicalize_symtab, long, (kel *, kel_symbol **))                        \
  X(make_empty_symbol, kel_symbol *, (kel *))                                 \
  X(print_symbol, void, (kel *, void *, kel_symbol *, kel_print_symbol_type)) \
  X(get_symbol_info, void, (kel *, kel_symbol *, kel_symbol_info_record *))   \
  X(get_symbol_version_string, const char *, (kel *, kel_symbol *, bool *))   \
  X(is_local_label_name, bool, (kel *, const char *))                         \
  X(spare_symbol_op, bool, (kel *))                                           \
  X(get_lineno, coff_lineno_cache *, (kel *, kel_symbol *))                   \
  X(find_nearest_line, bool,                                                  \
    (kel *, kel_symbol **, kel_section *, kel_vma, const char **,             \
     const char **, unsigned int *, unsigned int *))                          \
  X(find_line, bool,                                                          \
    (kel *, kel_symbol **, kel_symbol *, const char **, unsigned int *))      \
  X(find_inliner_info, bool,                                                  \
    (kel *, const char **, const char **, unsigned int *))                    \
  X(make_debug_symbol, kel_symbol *, (kel *, void *, unsigned long))          \
  X(read_minisymbols, long, (kel *, bool, void **, unsigned int *))           \
  X(minisymbol_to_symbol, kel_symbol *,                                       \
    (kel *, bool, const void *, kel_symbol *))                                \
  X(get_reloc_upper_bound, long, (kel *, kel_section *))                      \
  X(canonicalize_reloc, long,                                                 \
    (kel *, kel_section *, kel_reloc_entry **, kel_symbol **))                \
  X(reloc_type_lookup, const kel_reloc_howto *, (kel *, kel_reloc_code))      \
  X(reloc_name_lookup, const kel_reloc_howto *, (kel *, const char *))        \
  X(set_arch_mach, bool, (kel *, kel_architecture, unsigned long))            \
  X(set_section_contents, bool,                                               \
    (kel *, kel_section *, const void *, kel_file_ptr, kel_size_type))        \
  X(sizeof_headers, int, (kel *, kel_link_info *))                            \
  X(get_relocated_section_contents, uint8_t *,                                \
    (kel *, kel_link_info *, kel_link_order *, uint8_t *, bool,               \
     kel_symbol **))                                                          \
  X(relax_section, bool, (kel *, kel_section *, kel_link_info *, bool *))     \
  X(link_hash_table_create, kel_link_hash_table *, (kel *))                   \
  X(link_add_symbols, bool, (kel *, kel_link_info *))                         \
  X(link_just_syms, void, (kel_section *, kel_link_info *))                   \
  X(copy_link_hash_symbol_type, void,                                         \
    (kel *, kel_link_hash_entry *, kel_link_hash_entry *))                    \
  X(final_link, bool, (kel *, kel_link_info *))                               \
  X(link_split_section, bool, (kel *, kel_section *))                         \
  X(link_check_relocs, bool, (kel *, kel_link_info *))                        \
  X(gc_sections, bool, (kel *, kel_link_info *))                              \
  X(lookup_section_flags, bool,                                               \
    (kel_link_info *, kel_flag_info *, kel_section *))                        \
  X(merge_sections, bool, (kel *, kel_link_info *))                           \
  X(is_group_section, bool, (kel *, const kel_section *))                     \
  X(discard_group, bool, (kel *, kel_section *))                              \
  X(section_already_linked, bool, (kel *, kel_section *, kel_link_info *))    \
  X(define_common_symbol, bool,                                               \
    (kel *, kel_link_info *, kel_link_hash_entry *))                          \
  X(get_dynamic_symtab_upper_bound, long, (kel *))                            \
  X(canonicalize_dynamic_symtab, long, (kel *, kel_symbol **))                \
  X(get_synthetic_symtab, long,                                               \
    (kel *, long, kel_symbol **, long, kel_symbol **, kel_symbol **))         \
  X(get_dynamic_reloc_upper_bound, long, (kel *))                             \
  X(canonicalize_dynamic_reloc, long,                                         \
    (kel *, kel_reloc_entry **, kel_symbol **))

/* Slot function types: kel_target_<slot>_fn.  */
#define KEL_TARGET_SLOT_TYPE(name, ret, params) \
  typedef ret(*kel_target_##name##_fn) params;
KEL_TARGET_SLOTS(KEL_TARGET_SLOT_TYPE)
#undef KEL_TARGET_SLOT_TYPE

typedef const kel_target *(*kel_target_check_format_fn)(kel *);
/* Unlike the check function, which answers with a target pointer, this one and the write function
   answer with a bool. Those two are the same type to the compiler, so putting one in the other's
   array compiles without a complaint. */
typedef bool (*kel_target_set_format_fn)(kel *);
typedef bool (*kel_target_write_contents_fn)(kel *);

/* Readers of all three widths return 64 bits, which makes the 64-, 32- and 16-bit reader types
   identical. A 16-bit reader placed in a 64-bit member therefore goes unnoticed by the compiler.
   No length is passed either, so the caller must make sure that the full width is readable at the
   pointer. */
typedef uint64_t (*kel_get64_fn)(const void *);
typedef int64_t (*kel_get_signed64_fn)(const void *);
/* The value comes first and the destination second, the reverse of memcpy. */
typedef void (*kel_put64_fn)(uint64_t, void *);
typedef uint64_t (*kel_get32_fn)(const void *);
typedef int64_t (*kel_get_signed32_fn)(const void *);
/* The value parameter is wider than the four bytes of the field: 0x100000001 can be passed
   although it needs 33 bits. Callers that care about overflow must check the range before the
   call, since there is no result to report it. */
typedef void (*kel_put32_fn)(uint64_t, void *);
typedef uint64_t (*kel_get16_fn)(const void *);
/* The signed result type leaves room for negative values: a field of 0xffff can come back as -1
   here, where the unsigned reader's type can only give 65535. */
typedef int64_t (*kel_get_signed16_fn)(const void *);
typedef void (*kel_put16_fn)(uint64_t, void *);

/* Member order is part of the contract for any initializer written by position. Members that an
   initializer leaves out become zero or null, and calling a null slot is undefined behaviour, so
   an unsupported operation still needs a function unless its callers test for null. */
struct kel_target {
  /* The text belongs to the target: kel_target_list hands out an array of these names of which the
     caller frees only the array. */
  const char *name;
  kel_flavour flavour;
  /* Zero means big-endian in kel_endian, not unknown, which is 2. A target without a byte order
     has to say so explicitly, because an omitted value reads as big-endian. */
  kel_endian data_byte_order;
  kel_endian header_byte_order;
  /* Holds KEL_FLAG_ bits, while the next mask holds KEL_SEC_ bits. The two sets reuse the same
     values, so the masks must not be mixed: 0x1 is KEL_FLAG_RELOCS here but KEL_SEC_ALLOC there. */
  uint32_t supported_file_flags;
  uint32_t supported_section_flags;
  /* Zero stands for no leading character, so it cannot be used as a real prefix. */
  uint8_t leading_char;
  uint8_t archive_pad_char;
  /* Being 8 bits wide, this can express a limit of at most 255. */
  uint8_t archive_name_max;
  uint8_t recognition_priority;

  /* Byte-order accessors of section contents.  */
  kel_get64_fn get_64;
  kel_get_signed64_fn get_signed_64;
  kel_put64_fn put_64;
  kel_get32_fn get_32;
  kel_get_signed32_fn get_signed_32;
  kel_put32_fn put_32;
  kel_get16_fn get_16;
  kel_get_signed16_fn get_signed_16;
  kel_put16_fn put_16;

  /* Byte-order accessors of file headers.  */
  kel_get64_fn header_get_64;
  kel_get_signed64_fn header_get_signed_64;
  kel_put64_fn header_put_64;
  kel_get32_fn header_get_32;
  kel_get_signed32_fn header_get_signed_32;
  kel_put32_fn header_put_32;
  kel_get16_fn header_get_16;
  kel_get_signed16_fn header_get_signed_16;
  kel_put16_fn header_put_16;

  /* Per format kind (unknown, object, archive, core).  */
  kel_target_check_format_fn check_format[kel_format_end];
  /* Valid indexes are 0 to 3, with kel_format_object at 1. The format field of an object is 3 bits
     wide and could hold up to 7, so a value of kel_format_end or more must never be used as an
     index. */
  kel_target_set_format_fn set_format[kel_format_end];
  kel_target_write_contents_fn write_contents[kel_format_end];

/* Pastes the slot name into its type name: close_and_cleanup becomes
   "kel_target_close_and_cleanup_fn close_and_cleanup;". The result and parameter types go unused
   because the typedef already carries them. */
#define KEL_TARGET_SLOT_FIELD(name, ret, params) kel_target_##name##_fn name;
  /* No semicolon follows because each expansion brings its own. Inserting or moving a row in the
     list shifts the later members, so code that uses this layout must be rebuilt and positional
     initializers changed to match. */
  KEL_TARGET_SLOTS(KEL_TARGET_SLOT_FIELD)
#undef KEL_TARGET_SLOT_FIELD

  const kel_target *endian_twin;
  /* The record does not say what type this points to, so a reader must know the layout from the
     target itself before casting. The pointer is const, so the data is meant to be read only
     through it. */
  const void *backend_data;
};

/* The number of operation slots: the three per-format arrays and the
   generated list.  */
#define KEL_TARGET_SLOT_ONE(name, ret, params) +1
/* Each row adds "+1" after the product, so the present 71 rows give 3 * 4 + 71 = 83.
   KEL_TARGET_SLOT_ONE has to stay defined, unlike the other helpers, because it is expanded where
   the count is used. The count does not work in #if, where the enumerator kel_format_end would be
   taken as 0 and the result would be 71. */
#define KEL_TARGET_OPERATION_SLOTS \
  (3 * kel_format_end KEL_TARGET_SLOTS(KEL_TARGET_SLOT_ONE))

KEL_END_DECLS

#endif /* KEL_TARGET_H */
