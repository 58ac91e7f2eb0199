/* Compressed sections: detecting the two stored forms (the "ZLIB" header
   and the ELF compression header), preparing input sections for
   transparent decompression or for compression, reading a section's whole
   (decompressed) contents, compressing contents in memory, and rewriting a
   compression header when an ELF section changes class.  C-compatible.  */
#ifndef KEL_COMPRESS_H
#define KEL_COMPRESS_H

#include "kel/types.h"

KEL_BEGIN_DECLS

/* The values of a section's 2-bit `compression_state`.  */
typedef enum kel_compression_state {
  /* The contents are read from the file as stored.  */
  compression_none = 0,
  /* `contents` holds the final contents in memory (compressed with their
     header, or decompressed).  */
  compression_done = 1,
  /* An input section prepared for decompression: `size` is the
     uncompressed size, `compressed_size` the stored size; the contents
     are decompressed when read.  */
  decompression_sized = 2
} kel_compression_state;

/* The "ZLIB" form: the four bytes "ZLIB", the uncompressed size as 8
   big-endian bytes, then one or more complete zlib streams.  */
#define KEL_ZLIB_HEADER_SIZE 12

/* A decompressed size is refused when it exceeds this many times the
   compressed data size plus KEL_DECOMPRESS_SLACK bytes.  Deflate never
   expands data by more than about 1032 to 1, so real sections stay far
   below the bound, while a header that asks for gigabytes from a few
   bytes cannot make the library allocate them.  */
#define KEL_DECOMPRESS_MAX_RATIO 1032u
#define KEL_DECOMPRESS_SLACK 65536u

/* The size of the compression header of SEC (12 for 32-bit ELF, 24 for
   64-bit ELF) when OBJ is ELF and SEC carries SHF_COMPRESSED; with SEC
   null, the size of the header OBJ writes (ELF with
   KEL_FLAG_COMPRESS_ELF_HEADER).  0 otherwise: the "ZLIB" form.  */
KEL_API int kel_get_compression_header_size(kel *obj, kel_section *sec);

/* Validates the ELF compression header at CONTENTS of section SEC: zlib
   compression, and an alignment of the uncompressed data (ch_addralign)
   that is a power of two or 0.  It need not equal the section's own
   alignment, which is that of the header and the compressed bytes.  On
   success the uncompressed size is stored in *UNCOMPRESSED_SIZE.  */
KEL_API bool kel_check_compression_header(kel *obj, const uint8_t *contents,
                                          kel_section *sec,
                                          kel_size_type *uncompressed_size);

/* Writes the compression header for SEC (whose `size` is the uncompressed
   size) into the first bytes of CONTENTS: the ELF header of OBJ's class
   when OBJ is ELF with KEL_FLAG_COMPRESS_ELF_HEADER (and SHF_COMPRESSED is
   set on the section), else the "ZLIB" form (and SHF_COMPRESSED is
   cleared on an ELF section).  OBJ must have KEL_FLAG_COMPRESS.  */
KEL_API void kel_update_compression_header(kel *obj, uint8_t *contents,
                                           kel_section *sec);

/* Reads the first bytes of SEC as stored and tells whether they start a
   compressed section.  *HEADER_SIZE receives the ELF header size, 0 for
   the "ZLIB" form, or -1 for an ELF header that is not valid;
   *UNCOMPRESSED_SIZE the size the header names (else the section's).  */
KEL_API bool kel_is_section_compressed_with_header(
    kel *obj, kel_section *sec, int *header_size,
    kel_size_type *uncompressed_size);

/* True when SEC is compressed with a valid header and a non-zero
   uncompressed size.  */
KEL_API bool kel_is_section_compressed(kel *obj, kel_section *sec);

/* Prepares an input section for decompression on reading: `size` becomes
   the uncompressed size, `compressed_size` the stored size, and with an
   ELF header `alignment_power` that of the uncompressed data.
   kel_error_invalid_operation for a section that has contents, a raw size
   or a state, or whose header cannot be read; kel_error_wrong_format for
   an unrecognisable header; kel_error_bad_value for a size beyond the
   decompression bound.  */
KEL_API bool kel_init_section_decompress_status(kel *obj, kel_section *sec);

/* Reads the section of an object open for reading only and compresses its
   contents in memory (kept only when that makes it smaller).  */
KEL_API bool kel_init_section_compress_status(kel *obj, kel_section *sec);

/* Compresses CONTENTS (a heap buffer of SEC's `size` bytes, taken over on
   success) for a section of an object open for writing only.  */
KEL_API bool kel_compress_section(kel *obj, kel_section *sec,
                                  uint8_t *contents);

/* The whole contents of SEC, decompressed when the section was prepared
   for it.  *BUFFER may be a caller's buffer large enough for the section,
   or null: then a heap buffer is made and handed to the caller, who frees
   it.  A section of size 0 gives a null buffer and success.  */
KEL_API bool kel_get_full_section_contents(kel *obj, kel_section *sec,
                                           uint8_t **buffer);

/* Keeps CONTENTS as the section's in-memory contents; a section prepared
   for decompression now holds its decompressed contents.  */
KEL_API void kel_cache_section_contents(kel_section *sec, void *contents);

/* The size of ISEC's contents once copied into OUT_OBJ: a compressed section
   changing ELF class grows (32 to 64) or shrinks (64 to 32) by 12.  */
KEL_API kel_size_type kel_convert_section_size(kel *in_obj, kel_section *isec,
                                               kel *out_obj, kel_size_type size);

/* Rewrites the compression header of ISEC's contents (*CONTENTS, a heap
   buffer of *SIZE bytes) in OUT_OBJ's class and byte order.  A header that is
   too short, names another algorithm, or does not fit the 32-bit class
   fails with kel_error_bad_value and leaves the contents alone.  */
KEL_API bool kel_convert_section_contents(kel *in_obj, kel_section *isec,
                                          kel *out_obj, uint8_t **contents,
                                          kel_size_type *size);

KEL_END_DECLS

#endif /* KEL_COMPRESS_H */
