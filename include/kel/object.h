/* The central object: creating, opening, converting and closing a `kel`,
   its file flags and the memory pool that owns every record made for it.
   C-compatible.  */
#ifndef KEL_OBJECT_H
#define KEL_OBJECT_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include "kel/types.h"

KEL_BEGIN_DECLS

struct htab;

/* The parsed header of an archive member: one zero-filled heap block owned
   by the member through its `member_data` field and freed with it.  The raw
   header copy and the name live in the same block.  */
struct kel_member_header {
  uint8_t raw_header[60];
  uint64_t data_size;      /* bytes of member data */
  uint64_t name_extra;     /* length of a name stored after the header */
  const char *name;        /* the member's name, NUL-terminated */
  int64_t nested_offset;   /* thin archives: header position in a nested
                              archive, else 0 */
  struct htab *owner_cache; /* the archive cache holding the member, or null */
  int64_t cache_key;        /* its key there (the header position) */
};

/* While non-zero, each new object takes the next id counting down from -1
   and this counter is decremented.  */
KEL_API extern int32_t kel_use_reserved_id;

/* Does nothing: the library needs no initialisation.  */
KEL_API void kel_init(void);

/* ---- Creation ---- */

/* A zero-filled object with a fresh id, its own pool, the unknown
   architecture and an empty section table.  Null with kel_error_no_memory
   on failure.  */
KEL_API kel *_kel_new_kel(void);

/* A new object for a member of ARCHIVE: shares its target and I/O
   operations (and its stream when the archive is served by caller stream
   operations), read direction.  Every I/O of the member goes through the
   archive's stream.  */
KEL_API kel *_kel_new_kel_contained_in(kel *archive);

/* ---- Opening ---- */

/* Opens FILENAME with the C stream MODE, or, when FD is not -1, over that
   descriptor.  TARGET names the target vector (null: the default).  Once a
   descriptor has been given, it belongs to the call: every failure closes
   it.  */
KEL_API kel *kel_fopen(const char *filename, const char *target,
                       const char *mode, int fd);

/* Opens FILENAME for reading.  */
KEL_API kel *kel_openr(const char *filename, const char *target);

/* Opens the caller's descriptor FD (read-only descriptors for reading,
   write-only for writing, read-write for both).  The descriptor belongs to
   the call: every failure closes it.  */
KEL_API kel *kel_fdopenr(const char *filename, const char *target, int fd);

/* Opens the caller's C stream for reading.  The stream belongs to the
   object once the call succeeds.  */
KEL_API kel *kel_openstreamr(const char *filename, const char *target,
                             FILE *stream);

/* Caller stream operations of kel_openr_iovec.  */
typedef void *(*kel_iovec_open_fn)(kel *obj, void *open_closure);
typedef int64_t (*kel_iovec_pread_fn)(kel *obj, void *stream, void *buf,
                                      int64_t nbytes, int64_t offset);
typedef int (*kel_iovec_close_fn)(kel *obj, void *stream);
typedef int (*kel_iovec_stat_fn)(kel *obj, void *stream, struct stat *sb);

/* Opens an object whose bytes come from the caller's read function.  OPEN
   is called with the new object and OPEN_CLOSURE and returns the stream
   value passed to the other functions (null fails the open).  CLOSE and
   STAT may be null.  */
KEL_API kel *kel_openr_iovec(const char *filename, const char *target,
                             kel_iovec_open_fn open, void *open_closure,
                             kel_iovec_pread_fn pread, kel_iovec_close_fn close,
                             kel_iovec_stat_fn stat);

/* Opens FILENAME for writing; an existing non-empty ordinary file is
   removed first.  */
KEL_API kel *kel_openw(const char *filename, const char *target);

/* Opens the caller's read-write descriptor FD for writing an output, as
   kel_openw does a file (the writer may read back what it wrote);
   FILENAME is only the name messages give it.  The descriptor belongs to
   the call: every failure closes it.  */
KEL_API kel *kel_fdopenw(const char *filename, const char *target, int fd);

/* A new object of TEMPL's target, direction none, format object, without
   a stream.  TEMPL is required (null: kel_error_invalid_operation).  */
KEL_API kel *kel_create(const char *filename, kel *templ);

/* ---- Conversion of created objects ---- */

/* Gives a created object an empty in-memory image to write to.  */
KEL_API bool kel_make_writable(kel *obj);

/* Writes a written in-memory object's contents and turns it into a fresh
   read object over the same bytes.  */
KEL_API bool kel_make_readable(kel *obj);

/* ---- Closing ---- */

/* Writes the object when it is writable, flushes its output, runs the
   target's cleanup, closes the stream and releases the object; true when
   all of it succeeded.  False always means one state, with the error
   recorded: the object is still alive and nothing of it was released (its
   record, name, pool and sections stay valid).  A write error, including
   one that shows only when the output is flushed (a full device, a
   file-size limit), is reported before anything is cleaned up.  The
   caller then releases the object with kel_close_all_done.  */
KEL_API bool kel_close(kel *obj);

/* Closes the stream and releases an object that never got contents to
   write, or one whose kel_close failed.  The object is always released;
   false reports that closing its stream failed.  */
KEL_API bool kel_close_all_done(kel *obj);

/* Releases the object's section table, pool, name, member header and the
   record itself.  */
KEL_API void _kel_delete_kel(kel *obj);

/* Drops the object's pool and section table, leaving the object open.  */
KEL_API bool _kel_free_cached_info(kel *obj);

/* ---- File flags ---- */

/* Sets the file flags of an object being written (format object, not
   readable).  Flags the target does not support are stored but fail with
   kel_error_invalid_operation.  */
KEL_API bool kel_set_file_flags(kel *obj, uint32_t flags);

/* ---- Pool allocation: records that live as long as the object ---- */

KEL_API void *kel_alloc(kel *obj, uint64_t size);
KEL_API void *kel_zalloc(kel *obj, uint64_t size);
KEL_API void *kel_alloc2(kel *obj, uint64_t count, uint64_t size);
KEL_API void *kel_zalloc2(kel *obj, uint64_t count, uint64_t size);
/* Returns BLOCK and everything allocated after it to the object's pool.  */
KEL_API void kel_release(kel *obj, void *block);

KEL_END_DECLS

#endif /* KEL_OBJECT_H */
