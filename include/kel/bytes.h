/* Small shared services of the core: the constant stubs that fill target
   slots a format does not implement, the generic section-contents reader
   and writer, heap allocators that record kel_error_no_memory instead of
   ending the process, the fixed byte-order accessors, bit-width helpers,
   LEB128 readers and the endianness check used when copying objects.
   C-compatible.  */
#ifndef KEL_BYTES_H
#define KEL_BYTES_H

#include "kel/types.h"

KEL_BEGIN_DECLS

/* ---- Constant stubs (each ignores its argument) ---- */

/* false, recording kel_error_invalid_operation.  */
KEL_API bool kel_false(kel *obj);
/* true, no error.  */
KEL_API bool kel_true(kel *obj);
/* null, recording kel_error_invalid_operation.  */
KEL_API void *kel_nullvoidptr(kel *obj);
/* 0, no error.  */
KEL_API int kel_0(kel *obj);
KEL_API unsigned int kel_0u(kel *obj);
KEL_API long kel_0l(kel *obj);
/* -1, recording kel_error_invalid_operation.  */
KEL_API long _kel_n1(kel *obj);
/* Nothing.  */
KEL_API void kel_void(kel *obj);

/* Relocation slots of formats without relocations: room for the null
   terminator of an empty array (8), and an empty array.  */
KEL_API long _kel_norelocs_get_reloc_upper_bound(kel *obj,
                                                 kel_section *section);
KEL_API long _kel_norelocs_canonicalize_reloc(kel *obj, kel_section *section,
                                              kel_reloc_entry **relocs,
                                              kel_symbol **symbols);

/* Core-file slots of formats without core files: they record
   kel_error_invalid_operation.  */
KEL_API char *_kel_nocore_core_file_failing_command(kel *obj);
KEL_API int _kel_nocore_core_file_failing_signal(kel *obj);
KEL_API int _kel_nocore_core_file_pid(kel *obj);
KEL_API bool _kel_nocore_core_file_matches_executable_p(kel *core,
                                                        kel *executable);

/* A check-format slot that recognises nothing: null with
   kel_error_wrong_format.  */
KEL_API const kel_target *_kel_dummy_target(kel *obj);

/* true, no error.  */
KEL_API bool _kel_generic_init_private_section_data(kel *in_obj,
                                                    kel_section *isec,
                                                    kel *out_obj,
                                                    kel_section *osec,
                                                    kel_link_info *info);

/* ---- Generic section contents ---- */

/* Reads COUNT bytes at OFFSET of SECTION from the file.  Fails for a
   compressed section, and for a range outside the section.  */
KEL_API bool _kel_generic_get_section_contents(kel *obj, kel_section *section,
                                               void *location,
                                               kel_file_ptr offset,
                                               kel_size_type count);

/* Writes COUNT bytes at OFFSET of SECTION into the file.  */
KEL_API bool _kel_generic_set_section_contents(kel *obj, kel_section *section,
                                               const void *location,
                                               kel_file_ptr offset,
                                               kel_size_type count);

/* Mapping windows are not supported: an internal error.  */
KEL_API bool _kel_generic_get_section_contents_in_window(
    kel *obj, kel_section *section, kel_window *window, kel_file_ptr offset,
    kel_size_type count);

/* ---- Heap allocation (release results with free) ---- */

/* SIZE bytes, or null with kel_error_no_memory (also for a size that is
   negative as a signed 64-bit value).  A zero size returns what malloc
   returns, without an error.  */
KEL_API void *kel_malloc(kel_size_type size);
/* COUNT * SIZE bytes; an overflowing product fails with
   kel_error_no_memory without allocating.  */
KEL_API void *kel_malloc2(kel_size_type count, kel_size_type size);
/* BLOCK resized; a null BLOCK is allocated.  The old block survives a
   failure.  */
KEL_API void *kel_realloc(void *block, kel_size_type size);
KEL_API void *kel_realloc2(void *block, kel_size_type count,
                           kel_size_type size);
/* As kel_realloc, but a failure frees the old block.  */
KEL_API void *kel_realloc_or_free(void *block, kel_size_type size);
/* As kel_malloc / kel_malloc2, zero-filled.  */
KEL_API void *kel_zmalloc(kel_size_type size);
KEL_API void *kel_zmalloc2(kel_size_type count, kel_size_type size);

/* ---- Byte-order accessors ---- */

KEL_API uint64_t kel_getb16(const void *p);
KEL_API uint64_t kel_getl16(const void *p);
KEL_API int64_t kel_getb_signed_16(const void *p);
KEL_API int64_t kel_getl_signed_16(const void *p);
KEL_API void kel_putb16(uint64_t value, void *p);
KEL_API void kel_putl16(uint64_t value, void *p);

KEL_API uint64_t kel_getb32(const void *p);
KEL_API uint64_t kel_getl32(const void *p);
KEL_API int64_t kel_getb_signed_32(const void *p);
KEL_API int64_t kel_getl_signed_32(const void *p);
KEL_API void kel_putb32(uint64_t value, void *p);
KEL_API void kel_putl32(uint64_t value, void *p);

KEL_API uint64_t kel_getb64(const void *p);
KEL_API uint64_t kel_getl64(const void *p);
KEL_API int64_t kel_getb_signed_64(const void *p);
KEL_API int64_t kel_getl_signed_64(const void *p);
KEL_API void kel_putb64(uint64_t value, void *p);
KEL_API void kel_putl64(uint64_t value, void *p);

/* A field of BITS bits (a multiple of 8, at most 64) in the given order;
   any other width is an internal error.  */
KEL_API uint64_t kel_get_bits(const void *p, int bits, bool big_endian);
KEL_API void kel_put_bits(uint64_t value, void *p, int bits, bool big_endian);

/* Writes VALUE as 4 big-endian bytes at the object's position; true when
   all 4 were written.  */
KEL_API bool kel_write_bigendian_4byte_int(kel *obj, uint32_t value);

/* ---- Other helpers ---- */

/* The smallest n with 2^n >= X (0 for 0 and 1).  */
KEL_API unsigned int kel_log2(uint64_t x);

/* False, with a report and kel_error_wrong_format, when the two objects'
   targets have different known data byte orders.  */
KEL_API bool _kel_generic_verify_endian_match(kel *in_obj, kel *out_obj);

/* Reports once (per set of pointer bits of FUNCTION) that WHAT is
   deprecated.  */
KEL_API void warn_deprecated(const char *what, const char *source, int line,
                             const char *function);

/* ---- LEB128 ---- */

/* Unbounded readers for callers whose data is known to be terminated; the
   library's own parsers use the bounded reader instead.  LENGTH (when
   non-null) receives the number of bytes read.  */
KEL_API uint64_t read_unsigned_leb128(kel *obj, const uint8_t *data,
                                      unsigned int *length);
KEL_API int64_t read_signed_leb128(kel *obj, const uint8_t *data,
                                   unsigned int *length);

/* Bounded reader: never reads at or past END; stops at the first byte
   without 0x80 or at END.  LENGTH (when non-null) receives the number of
   bytes read (0 when DATA >= END).  */
KEL_API uint64_t safe_read_leb128(kel *obj, const uint8_t *data,
                                  unsigned int *length, bool is_signed,
                                  const uint8_t *end);

KEL_END_DECLS

#endif /* KEL_BYTES_H */
