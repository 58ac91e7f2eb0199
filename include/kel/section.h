/* Sections: the four standard sections, making, finding, renaming and
   walking the sections of an object, and their contents.  C-compatible.  */
#ifndef KEL_SECTION_H
#define KEL_SECTION_H

#include "kel/types.h"

/* Declares the operations on an object's sections and the macros that classify a section. Four
   standard sections sit in one array shared by all objects, so the undefined, absolute and
   indirect ones are recognised by address, while common is recognised by a flag. Other sections
   can live inside a section-table entry, and kel_section_hash_entry_of steps back from such a
   section to its entry by subtracting the member's offset. That arithmetic must not be used on the
   standard sections, which are plain array elements with no entry around them. */
KEL_BEGIN_DECLS

/* The standard sections shared by every object: common, undefined,
   absolute and indirect.  */
KEL_API extern kel_section _kel_std_section[4];

/* The indexes here must agree with the order of the array's elements: common, undefined, absolute,
   indirect. */
#define kel_com_section_ptr (&_kel_std_section[0])
#define kel_und_section_ptr (&_kel_std_section[1])
#define kel_abs_section_ptr (&_kel_std_section[2])
#define kel_ind_section_ptr (&_kel_std_section[3])
/* Tests the flag, not the address, so a section other than element 0 also counts as common when it
   carries KEL_SEC_COMMON. */
#define kel_is_com_section(sec) (((sec)->flags & KEL_SEC_COMMON) != 0)
/* This test and the next two compare addresses: a copy of a standard section, or another section
   with the same name, does not match. */
#define kel_is_und_section(sec) ((sec) == kel_und_section_ptr)
#define kel_is_abs_section(sec) ((sec) == kel_abs_section_ptr)
#define kel_is_ind_section(sec) ((sec) == kel_ind_section_ptr)
/* The range is half-open: elements 0 to 3 match, and the address one past the last does not. SEC
   is evaluated twice, so pass an expression without side effects. */
#define kel_is_std_section(sec) \
  ((sec) >= _kel_std_section && (sec) < _kel_std_section + 4)

/* Making sections.  */
KEL_API kel_section *kel_make_section_old_way(kel *obj, const char *name);
KEL_API kel_section *kel_make_section_with_flags(kel *obj, const char *name,
                                                 uint32_t flags);
KEL_API kel_section *kel_make_section(kel *obj, const char *name);
KEL_API kel_section *kel_make_section_anyway_with_flags(kel *obj,
                                                        const char *name,
                                                        uint32_t flags);
KEL_API kel_section *kel_make_section_anyway(kel *obj, const char *name);
KEL_API kel_section *kel_section_init(kel *obj, kel_section *newsect);
KEL_API kel_hash_entry *kel_section_hash_newfunc(kel_hash_entry *entry,
                                                 kel_hash_table *table,
                                                 const char *string);
KEL_API bool _kel_generic_new_section_hook(kel *obj, kel_section *sec);

/* The section of a section-table entry and back.  */
#define kel_section_hash_entry_of(sec)                              \
  ((kel_section_hash_entry *)((char *)(sec) -                       \
                              offsetof(kel_section_hash_entry, section)))

/* Finding.  */
KEL_API kel_section *kel_get_section_by_name(kel *obj, const char *name);
KEL_API kel_section *kel_get_next_section_by_name(kel *in_obj,
                                                  kel_section *sec);
KEL_API kel_section *kel_get_linker_section(kel *obj, const char *name);
KEL_API kel_section *kel_get_section_by_name_if(
    kel *obj, const char *name,
    bool (*func)(kel *obj, kel_section *sect, void *data), void *data);
KEL_API kel_section *kel_sections_find_if(
    kel *obj, bool (*operation)(kel *obj, kel_section *sect, void *data),
    void *data);
/* OPERATION returns nothing, so unlike the predicate of kel_sections_find_if it cannot report a
   match; results have to travel through USER_STORAGE. */
KEL_API void kel_map_over_sections(
    kel *obj, void (*operation)(kel *obj, kel_section *sect, void *data),
    void *user_storage);
/* Heap text TEMPLAT.<n> naming no section of OBJ (caller frees); null on
   failure.  */
KEL_API char *kel_get_unique_section_name(kel *obj, const char *templat,
                                          int *count);
/* Takes no object, so the caller cannot ask for numbering within a particular one. */
KEL_API int kel_get_next_section_id(void);

/* Changing.  */
KEL_API bool kel_set_section_flags(kel *obj, kel_section *sec,
                                   uint32_t flags);
KEL_API bool kel_set_section_size(kel *obj, kel_section *sec, uint64_t val);
KEL_API void kel_rename_section(kel *obj, kel_section *sec,
                                const char *newname);
KEL_API void kel_set_reloc(kel *obj, kel_section *sec,
                           kel_reloc_entry **relptr, unsigned int count);
KEL_API void kel_section_list_clear(kel *obj);

/* Contents.  */
KEL_API bool kel_set_section_contents(kel *obj, kel_section *section,
                                      const void *location,
                                      kel_file_ptr offset,
                                      kel_size_type count);
/* The caller provides LOCATION, which needs room for COUNT bytes; kel_malloc_and_get_section
   instead hands back a buffer of its own making. */
KEL_API bool kel_get_section_contents(kel *obj, kel_section *section,
                                      void *location, kel_file_ptr offset,
                                      kel_size_type count);
/* A new heap buffer of the whole (decompressed) contents in *BUF.  */
KEL_API bool kel_malloc_and_get_section(kel *obj, kel_section *section,
                                        uint8_t **buf);
KEL_API bool kel_generic_is_group_section(kel *obj, const kel_section *sec);
KEL_API bool kel_generic_discard_group(kel *obj, kel_section *group);

KEL_END_DECLS

#endif /* KEL_SECTION_H */
