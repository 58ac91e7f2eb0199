// The central object's life cycle: creation, the ways of opening a file,
// conversion of created objects, closing, file flags and pool allocation,
// and the I/O operations of objects read through a caller's function.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/owner.h"
#include "kel/arch.h"
#include "kel/bytes.h"
#include "kel/error.h"
#include "kel/hash.h"
#include "kel/io.h"
#include "kel/object.h"
#include "kel/section.h"
#include "kel/support.h"
#include "kel/target.h"
#include "kel/targets.h"

// Process-wide id counters, unlocked (one thread).
namespace {
constinit uint32_t next_id = 0;
constinit uint32_t next_reserved_id = 0;

constexpr uint32_t kSectionTableBuckets = 13;
}  // namespace

extern "C" {
KEL_API constinit int32_t kel_use_reserved_id = 0;
}

// ---- Caller-stream operations ----

namespace {

// The caller stream behind OBJ (its archive's for a member) and the
// position in it of OBJ's byte AT.
struct caller_view {
  kel_caller_stream *cs;
  int64_t at;
  bool ok;
};

caller_view caller_view_of(kel *obj, uint64_t at) {
  const kel_stream_owner owner = kel_find_stream_owner(obj);
  caller_view v{static_cast<kel_caller_stream *>(owner.file->stream), 0, false};
  v.ok = v.cs != nullptr && kel_translate_position(owner.origin, at, &v.at);
  return v;
}

int64_t opncls_bread(kel *obj, void *buf, int64_t nbytes) {
  // Reads are positional, so a member reads its own bytes whatever its
  // archive read last.
  const caller_view v = caller_view_of(obj, obj->position);
  if (!v.ok) {
    kel_set_error(kel_error_file_truncated);
    return -1;
  }
  const int64_t got = v.cs->pread(obj, v.cs->stream, buf, nbytes, v.at);
  if (got < 0) return -1;
  v.cs->where = v.at + got;
  // An early end of the caller's bytes, as for a file.
  if (got < nbytes) kel_set_error(kel_error_file_truncated);
  return got;
}

int64_t opncls_bwrite(kel *, const void *, int64_t) {
  kel_set_error(kel_error_invalid_operation);
  return -1;
}

int64_t opncls_btell(kel *obj) {
  const caller_view v = caller_view_of(obj, obj->position);
  return v.ok ? v.at : -1;
}

int opncls_bseek(kel *obj, int64_t offset, int whence) {
  const caller_view v = caller_view_of(obj, obj->position);
  if (v.cs == nullptr) return -1;
  int64_t target;
  if (whence == SEEK_SET) {
    target = offset;
  } else if (whence == SEEK_CUR && v.ok &&
             !__builtin_add_overflow(v.at, offset, &target)) {
  } else {
    errno = EINVAL;
    return -1;
  }
  if (target < 0) {
    errno = EINVAL;
    return -1;
  }
  v.cs->where = target;
  return 0;
}

int opncls_bclose(kel *obj) {
  const kel_stream_owner owner = kel_find_stream_owner(obj);
  int result = 0;
  // A member's stream is its archive's, which still uses it.
  if (owner.file == obj && obj->stream != nullptr) {
    auto *cs = static_cast<kel_caller_stream *>(obj->stream);
    if (cs->close != nullptr) result = cs->close(obj, cs->stream);
    free(cs);
  }
  obj->stream = nullptr;
  return result;
}

int opncls_bflush(kel *) { return 0; }

int opncls_bstat(kel *obj, struct stat *sb) {
  memset(sb, 0, sizeof *sb);
  const kel_stream_owner owner = kel_find_stream_owner(obj);
  auto *cs = static_cast<kel_caller_stream *>(owner.file->stream);
  if (cs == nullptr) return -1;
  if (cs->stat == nullptr) return 0;
  return cs->stat(obj, cs->stream, sb);
}

void *opncls_bmmap(kel *, void *, uint64_t, int, int, int64_t, void **,
                   uint64_t *) {
  return reinterpret_cast<void *>(-1);
}

}  // namespace

constinit const kel_iovec _kel_opncls_iovec = {
    opncls_bread,  opncls_bwrite, opncls_btell, opncls_bseek,
    opncls_bclose, opncls_bflush, opncls_bstat, opncls_bmmap,
};

// ---- Helpers ----

namespace {

// Adds the execute bits the umask allows to a regular file written as an
// executable or shared object.
// An open stream of the library's own takes the mode through its
// descriptor, whatever name the file was opened under (a caller's
// descriptor may belong to a temporary file); a closed one by its name.
void make_executable(kel *obj) {
  if (obj->direction != kel_dir_write ||
      (obj->flags & (KEL_FLAG_EXECUTABLE | KEL_FLAG_DYNAMIC)) == 0)
    return;
  const mode_t mask = umask(0);
  umask(mask);
  struct stat sb;
  if (obj->iovec == &_kel_cache_iovec && obj->stream != nullptr) {
    const int fd = fileno(static_cast<FILE *>(obj->stream));
    if (fd >= 0 && fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode))
      fchmod(fd, (sb.st_mode & 0777) | (0111 & ~mask));
    return;
  }
  if (obj->filename == nullptr || stat(obj->filename, &sb) != 0 || !S_ISREG(sb.st_mode))
    return;
  chmod(obj->filename, (sb.st_mode & 0777) | (0111 & ~mask));
}

// The direction a C stream mode gives.
kel_direction direction_of_mode(const char *mode) {
  if ((mode[0] == 'r' || mode[0] == 'w' || mode[0] == 'a') &&
      strchr(mode, '+') != nullptr)
    return kel_dir_both;
  return mode[0] == 'r' ? kel_dir_read : kel_dir_write;
}

char *copy_name(const char *filename) {
  return filename != nullptr ? xstrdup(filename) : nullptr;
}

bool product_overflows(uint64_t count, uint64_t size, uint64_t *product) {
  if (((count | size) >> 32) != 0 && size != 0 && count > UINT64_MAX / size)
    return true;
  *product = count * size;
  return false;
}

}  // namespace

extern "C" {

KEL_API void kel_init(void) {}

// ---- Creation ----

namespace {

// The pool of an object whose storage is made on first use (see
// new_object) is this tag's address; a null pool is one given back.
constinit char lazy_pool_tag = 0;
objalloc *lazy_pool() { return reinterpret_cast<objalloc *>(&lazy_pool_tag); }

// A fresh object.  With LAZY its pool and section table are made only when
// something is first allocated or a section made: an opened file or an
// archive member that is only listed or walked past costs its record and
// nothing more.
kel *new_object(bool lazy) {
  auto *new_obj = static_cast<kel *>(kel_zmalloc(sizeof(kel)));
  if (new_obj == nullptr) return nullptr;

  if (kel_use_reserved_id != 0) {
    new_obj->id = --next_reserved_id;
    --kel_use_reserved_id;
  } else {
    new_obj->id = next_id++;
  }
  new_obj->architecture = &kel_default_arch_struct;
  if (lazy) {
    new_obj->pool = lazy_pool();
    // The table's buckets and pool come with its first entry.
    new_obj->section_table.newfunc = kel_section_hash_newfunc;
    new_obj->section_table.entry_size = sizeof(kel_section_hash_entry);
    new_obj->section_table.bucket_count = kSectionTableBuckets;
    return new_obj;
  }

  new_obj->pool = objalloc_create();
  if (new_obj->pool == nullptr) {
    kel_set_error(kel_error_no_memory);
    free(new_obj);
    return nullptr;
  }
  if (!kel_hash_table_init_n(&new_obj->section_table, kel_section_hash_newfunc,
                             sizeof(kel_section_hash_entry),
                             kSectionTableBuckets)) {
    objalloc_free(new_obj->pool);
    free(new_obj);
    return nullptr;
  }
  return new_obj;
}

// OBJ's pool, made now when it was left for first use; null when it has
// been given back or cannot be made.
objalloc *pool_of(kel *obj) {
  if (obj->pool == lazy_pool()) {
    obj->pool = objalloc_create();
    if (obj->pool == nullptr) kel_set_error(kel_error_no_memory);
  }
  return obj->pool;
}

// Gives back OBJ's pool and section table.
void free_storage(kel *obj) {
  kel_hash_table_free(&obj->section_table);
  if (obj->pool != lazy_pool()) objalloc_free(obj->pool);
  obj->pool = nullptr;
}

}  // namespace

KEL_API kel *_kel_new_kel(void) { return new_object(false); }

KEL_API kel *_kel_new_kel_contained_in(kel *archive) {
  kel *new_obj = new_object(true);
  if (new_obj == nullptr) return nullptr;
  new_obj->target = archive->target;
  new_obj->iovec = archive->iovec;
  if (new_obj->iovec == &_kel_opncls_iovec) new_obj->stream = archive->stream;
  new_obj->container = archive;
  new_obj->direction = kel_dir_read;
  new_obj->target_by_default = archive->target_by_default;
  new_obj->lto_object = archive->lto_object;
  new_obj->hide_symbols = archive->hide_symbols;
  return new_obj;
}

// ---- Opening ----

KEL_API kel *kel_fopen(const char *filename, const char *target,
                       const char *mode, int fd) {
  // Once given, the descriptor belongs to this call: every failure closes
  // it (keeping errno for the caller).
  auto give_up = [fd](kel *new_obj) -> kel * {
    const int saved = errno;
    if (fd != -1) close(fd);
    if (new_obj != nullptr) _kel_delete_kel(new_obj);
    errno = saved;
    return nullptr;
  };

  kel *new_obj = new_object(true);
  if (new_obj == nullptr) return give_up(nullptr);
  if (kel_find_target(target, new_obj) == nullptr) return give_up(new_obj);
  if (mode == nullptr || (fd == -1 && filename == nullptr)) {
    kel_set_error(kel_error_invalid_operation);
    return give_up(new_obj);
  }

  FILE *stream = fd != -1 ? fdopen(fd, mode) : kel_cache_fopen(filename, mode);
  if (stream == nullptr) {
    kel_set_error(kel_error_system_call);
    return give_up(new_obj);
  }
  new_obj->stream = stream;
  new_obj->filename = copy_name(filename);
  new_obj->direction = direction_of_mode(mode);

  if (!kel_cache_init(new_obj)) {
    // The stream owns the descriptor now: closing it closes both.
    const int saved = errno;
    fclose(stream);
    new_obj->stream = nullptr;
    _kel_delete_kel(new_obj);
    errno = saved;
    return nullptr;
  }
  new_obj->created_before = 1;
  if (fd == -1) new_obj->cacheable = 1;
  return new_obj;
}

KEL_API kel *kel_openr(const char *filename, const char *target) {
  return kel_fopen(filename, target, "r", -1);
}

KEL_API kel *kel_fdopenr(const char *filename, const char *target, int fd) {
  const int fdflags = fcntl(fd, F_GETFL);
  if (fdflags == -1) {
    const int saved = errno;
    if (fd != -1) close(fd);
    errno = saved;
    kel_set_error(kel_error_system_call);
    return nullptr;
  }
  const char *mode;
  switch (fdflags & O_ACCMODE) {
    case O_RDONLY:
      mode = "r";
      break;
    case O_WRONLY:
      // "r+" needs a readable descriptor; "w" on a descriptor truncates
      // nothing.
      mode = "w";
      break;
    case O_RDWR:
      mode = "r+";
      break;
    default:
      close(fd);
      errno = EINVAL;
      kel_set_error(kel_error_invalid_operation);
      return nullptr;
  }
  return kel_fopen(filename, target, mode, fd);
}

KEL_API kel *kel_openstreamr(const char *filename, const char *target,
                             FILE *stream) {
  kel *new_obj = _kel_new_kel();
  if (new_obj == nullptr) return nullptr;
  if (kel_find_target(target, new_obj) == nullptr || stream == nullptr) {
    if (stream == nullptr) kel_set_error(kel_error_invalid_operation);
    _kel_delete_kel(new_obj);
    return nullptr;
  }
  new_obj->stream = stream;
  new_obj->filename = copy_name(filename);
  new_obj->direction = kel_dir_read;
  if (!kel_cache_init(new_obj)) {
    // The stream stays the caller's.
    new_obj->stream = nullptr;
    _kel_delete_kel(new_obj);
    return nullptr;
  }
  return new_obj;
}

KEL_API kel *kel_openr_iovec(const char *filename, const char *target,
                             kel_iovec_open_fn open, void *open_closure,
                             kel_iovec_pread_fn pread, kel_iovec_close_fn close,
                             kel_iovec_stat_fn stat) {
  kel *new_obj = new_object(true);
  if (new_obj == nullptr) return nullptr;
  if (kel_find_target(target, new_obj) == nullptr) {
    _kel_delete_kel(new_obj);
    return nullptr;
  }
  if (open == nullptr || pread == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    _kel_delete_kel(new_obj);
    return nullptr;
  }
  new_obj->filename = copy_name(filename);
  new_obj->direction = kel_dir_read;

  void *stream = open(new_obj, open_closure);
  if (stream == nullptr) {
    _kel_delete_kel(new_obj);
    return nullptr;
  }
  // On the heap, not in the pool: the pool goes when cached information is
  // dropped (as the archive writer does with its members), the stream only
  // at close.
  auto *cs = static_cast<kel_caller_stream *>(
      kel_zmalloc(sizeof(kel_caller_stream)));
  if (cs == nullptr) {
    if (close != nullptr) close(new_obj, stream);
    _kel_delete_kel(new_obj);
    return nullptr;
  }
  cs->stream = stream;
  cs->pread = pread;
  cs->close = close;
  cs->stat = stat;
  cs->where = 0;
  new_obj->stream = cs;
  new_obj->iovec = &_kel_opncls_iovec;
  return new_obj;
}

KEL_API kel *kel_openw(const char *filename, const char *target) {
  kel *new_obj = _kel_new_kel();
  if (new_obj == nullptr) return nullptr;
  if (kel_find_target(target, new_obj) == nullptr) {
    _kel_delete_kel(new_obj);
    return nullptr;
  }
  new_obj->filename = copy_name(filename);
  new_obj->direction = kel_dir_write;
  // kel_open_file has recorded why it failed.
  if (kel_open_file(new_obj) == nullptr) {
    _kel_delete_kel(new_obj);
    return nullptr;
  }
  return new_obj;
}

KEL_API kel *kel_fdopenw(const char *filename, const char *target, int fd) {
  kel *new_obj = kel_fopen(filename, target, "w+", fd);
  // Written, not updated in place: the stream reads back only what the
  // writer put there.
  if (new_obj != nullptr) new_obj->direction = kel_dir_write;
  return new_obj;
}

KEL_API kel *kel_create(const char *filename, kel *templ) {
  if (templ == nullptr || templ->target == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return nullptr;
  }
  kel *new_obj = _kel_new_kel();
  if (new_obj == nullptr) return nullptr;
  new_obj->filename = copy_name(filename);
  new_obj->target = templ->target;
  new_obj->direction = kel_dir_none;
  if (!kel_set_format(new_obj, kel_format_object)) {
    _kel_delete_kel(new_obj);
    return nullptr;
  }
  return new_obj;
}

// ---- Conversion of created objects ----

KEL_API bool kel_make_writable(kel *obj) {
  if (obj->direction != kel_dir_none) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  auto *img = static_cast<kel_memory_image *>(kel_malloc(sizeof(kel_memory_image)));
  if (img == nullptr) return false;
  img->size = 0;
  img->buffer = nullptr;
  obj->stream = img;
  obj->flags |= KEL_FLAG_IN_MEMORY;
  obj->data_start = 0;
  obj->position = 0;
  obj->iovec = &_kel_memory_iovec;
  obj->direction = kel_dir_write;
  return true;
}

KEL_API bool kel_make_readable(kel *obj) {
  if (obj->direction != kel_dir_write ||
      (obj->flags & KEL_FLAG_IN_MEMORY) == 0) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  const kel_target *target = obj->target;
  if (!target->write_contents[obj->format](obj)) return false;
  if (!target->close_and_cleanup(obj)) return false;

  obj->architecture = &kel_default_arch_struct;
  obj->position = 0;
  obj->format = kel_format_unknown;
  obj->container = nullptr;
  obj->data_start = 0;
  obj->created_before = 0;
  obj->output_started = 0;
  obj->cacheable = 0;
  obj->mtime_known = 0;
  obj->section_count = 0;
  obj->user_data = nullptr;
  obj->flags |= KEL_FLAG_IN_MEMORY;
  obj->target_by_default = 1;
  obj->direction = kel_dir_read;
  obj->first_section = nullptr;
  obj->last_section = nullptr;
  obj->symbol_count = 0;
  obj->output_symbols = nullptr;
  obj->format_data = nullptr;
  kel_section_list_clear(obj);
  (void)kel_check_format(obj, kel_format_object);
  return true;
}

// ---- Closing ----

KEL_API bool kel_close(kel *obj) {
  if (obj == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  const bool writable =
      obj->direction == kel_dir_write || obj->direction == kel_dir_both;
  if (obj->target != nullptr && writable &&
      !obj->target->write_contents[obj->format](obj))
    return false;
  // A small output sits in the stream's buffer until here: a full device
  // or a file-size limit shows only now, and must be reported while the
  // object, its stream and its cleanup are all still there.
  if (writable && kel_flush(obj) != 0) return false;
  if (obj->target != nullptr && !obj->target->close_and_cleanup(obj))
    return false;
  // The output was flushed, so a failing close is rare; the object then
  // stays alive as after any other failed close (its stream is gone and
  // its cleanup has run, so kel_close_all_done releases it).
  make_executable(obj);
  if (obj->iovec != nullptr && obj->iovec->bclose(obj) != 0) return false;
  _kel_delete_kel(obj);
  return true;
}

KEL_API bool kel_close_all_done(kel *obj) {
  if (obj == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  // Whatever kind of stream it has is closed (an image or caller stream
  // would otherwise be lost with the object).
  make_executable(obj);
  const bool ok = obj->iovec == nullptr || obj->iovec->bclose(obj) == 0;
  _kel_delete_kel(obj);
  return ok;
}

KEL_API void _kel_delete_kel(kel *obj) {
  // An object still in the open-file cache must not leave the ring
  // pointing at freed memory.
  if (obj->cache_next != nullptr) kel_cache_close(obj);
  if (obj->pool != nullptr) free_storage(obj);
  free(obj->filename);
  free(obj->member_data);
  free(obj);
}

KEL_API bool _kel_free_cached_info(kel *obj) {
  if (obj->pool != nullptr) {
    free_storage(obj);
    obj->first_section = nullptr;
    obj->last_section = nullptr;
    obj->output_symbols = nullptr;
    obj->format_data = nullptr;
    obj->user_data = nullptr;
    obj->pool = nullptr;
  }
  return true;
}

// ---- File flags ----

KEL_API bool kel_set_file_flags(kel *obj, uint32_t flags) {
  if (obj->format != kel_format_object) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  if (obj->direction == kel_dir_read || obj->direction == kel_dir_both) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  obj->flags = flags;
  if ((flags & ~obj->target->supported_file_flags) != 0) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  return true;
}

// ---- Pool allocation ----

KEL_API void *kel_alloc(kel *obj, uint64_t size) {
  if (static_cast<int64_t>(size) < 0) {
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  objalloc *pool = pool_of(obj);
  if (pool == nullptr) {
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  void *p = objalloc_alloc(pool, static_cast<size_t>(size));
  if (p == nullptr) kel_set_error(kel_error_no_memory);
  return p;
}

KEL_API void *kel_zalloc(kel *obj, uint64_t size) {
  void *p = kel_alloc(obj, size);
  if (p != nullptr && size != 0) memset(p, 0, size);
  return p;
}

KEL_API void *kel_alloc2(kel *obj, uint64_t count, uint64_t size) {
  uint64_t n;
  if (product_overflows(count, size, &n)) {
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  return kel_alloc(obj, n);
}

KEL_API void *kel_zalloc2(kel *obj, uint64_t count, uint64_t size) {
  uint64_t n;
  if (product_overflows(count, size, &n)) {
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  return kel_zalloc(obj, n);
}

KEL_API void kel_release(kel *obj, void *block) {
  if (obj->pool == nullptr || obj->pool == lazy_pool()) return;
  objalloc_free_block(obj->pool, block);
}

}  // extern "C"
