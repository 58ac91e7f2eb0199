/* Reading and writing an object's bytes, the C-stream wrappers with 64-bit
   offsets, the in-memory image operations and the cache of open files.
   C-compatible.  */
#ifndef KEL_IO_H
#define KEL_IO_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include "kel/types.h"

KEL_BEGIN_DECLS

/* ---- Object I/O: positions are relative to the object's own start ---- */

/* Reads up to SIZE bytes at the object's position; an archive member's
   read is clipped to the member.  Returns the count read, -1 on failure. */
KEL_API kel_file_ptr kel_bread(void *buf, kel_size_type size, kel *obj);

/* Writes SIZE bytes; a short write records kel_error_system_call with errno
   ENOSPC.  Returns the count written, -1 on failure.  */
KEL_API kel_file_ptr kel_bwrite(const void *buf, kel_size_type size,
                                kel *obj);

/* WHENCE is SEEK_SET (0) or SEEK_CUR (1).  Returns 0 on success.  */
KEL_API int kel_seek(kel *obj, kel_file_ptr offset, int whence);

/* The current position, re-read from the stream.  */
KEL_API kel_file_ptr kel_tell(kel *obj);

KEL_API int kel_flush(kel *obj);

/* Negative on failure, with kel_error_system_call recorded.  A file open
   for reading is taken not to change while it is open: its status is read
   once and kept until its stream is closed.  */
KEL_API int kel_stat(kel *obj, struct stat *sb);

/* Modification time in seconds, 0 when unknown.  */
KEL_API int64_t kel_get_mtime(kel *obj);

/* Size of the object's file (of an in-memory image: its size), 0 on
   failure.  */
KEL_API uint64_t kel_get_size(kel *obj);

/* An archive member's data size, else kel_get_size.  */
KEL_API uint64_t kel_get_file_size(kel *obj);

/* Maps LEN bytes at OFFSET of the object.  Returns the address of the byte
   at OFFSET and stores the mapping's base and length (to unmap), or
   returns (void *) -1 on failure.  The mapping never reaches past the end
   of an archive member or of the file: a longer request is cut there, and
   an OFFSET at or past the end fails with kel_error_file_truncated.  */
KEL_API void *kel_mmap(kel *obj, void *addr, uint64_t len, int prot,
                       int flags, kel_file_ptr offset, void **map_addr,
                       uint64_t *map_len);

/* ---- C streams with 64-bit offsets ---- */

/* fopen whose descriptor is marked close-on-exec.  */
KEL_API FILE *real_fopen(const char *filename, const char *modes);
KEL_API int real_fseek(FILE *file, kel_file_ptr offset, int whence);
KEL_API kel_file_ptr real_ftell(FILE *file);

/* ---- In-memory images ---- */

/* The operations of an object whose stream is a kel_memory_image.  */
KEL_API extern const kel_iovec _kel_memory_iovec;

/* ---- The open-file cache ---- */

/* The most files the cache keeps open at once (computed on first use from
   the descriptor limit).  */
KEL_API int kel_cache_max_open(void);

/* Enters an object that has a stream into the cache.  */
KEL_API bool kel_cache_init(kel *obj);

/* Closes the object's stream when the cache holds it open.  */
KEL_API bool kel_cache_close(kel *obj);

/* Closes every stream the cache holds.  */
KEL_API bool kel_cache_close_all(void);

/* (Re)opens the object's file by name and enters it into the cache.  */
KEL_API FILE *kel_open_file(kel *obj);

KEL_END_DECLS

#endif /* KEL_IO_H */
