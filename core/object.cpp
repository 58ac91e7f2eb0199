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

// The caller stream behind ABFD (its archive's for a member) and the
// position in it of ABFD's byte AT.
struct caller_view {
  kel_caller_stream *cs;
  int64_t at;
  bool ok;
};

caller_view caller_view_of(kel *abfd, uint64_t at) {
  const kel_stream_owner owner = kel_find_stream_owner(abfd);
  caller_view v{static_cast<kel_caller_stream *>(owner.file->stream), 0, false};
  v.ok = v.cs != nullptr && kel_translate_position(owner.origin, at, &v.at);
  return v;
}

int64_t opncls_bread(kel *abfd, void *buf, int64_t nbytes) {
  // Reads are positional, so a member reads its own bytes whatever its
  // archive read last.
  const caller_view v = caller_view_of(abfd, abfd->position);
  if (!v.ok) {
    kel_set_error(kel_error_file_truncated);
    return -1;
  }
  const int64_t got = v.cs->pread(abfd, v.cs->stream, buf, nbytes, v.at);
  if (got < 0) return -1;
  v.cs->where = v.at + got;
  return got;
}

int64_t opncls_bwrite(kel *, const void *, int64_t) {
  kel_set_error(kel_error_invalid_operation);
  return -1;
}

int64_t opncls_btell(kel *abfd) {
  const caller_view v = caller_view_of(abfd, abfd->position);
  return v.ok ? v.at : -1;
}

int opncls_bseek(kel *abfd, int64_t offset, int whence) {
  const caller_view v = caller_view_of(abfd, abfd->position);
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

int opncls_bclose(kel *abfd) {
  const kel_stream_owner owner = kel_find_stream_owner(abfd);
  int result = 0;
  // A member's stream is its archive's, which still uses it.
  if (owner.file == abfd && abfd->stream != nullptr) {
    auto *cs = static_cast<kel_caller_stream *>(abfd->stream);
    if (cs->close != nullptr) result = cs->close(abfd, cs->stream);
  }
  abfd->stream = nullptr;
  return result;
}

int opncls_bflush(kel *) { return 0; }

int opncls_bstat(kel *abfd, struct stat *sb) {
  memset(sb, 0, sizeof *sb);
  const kel_stream_owner owner = kel_find_stream_owner(abfd);
  auto *cs = static_cast<kel_caller_stream *>(owner.file->stream);
  if (cs == nullptr) return -1;
  if (cs->stat == nullptr) return 0;
  return cs->stat(abfd, cs->stream, sb);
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
void make_executable(kel *abfd) {
  if (abfd->direction != kel_dir_write ||
      (abfd->flags & (KEL_FLAG_EXECUTABLE | KEL_FLAG_DYNAMIC)) == 0 ||
      abfd->filename == nullptr)
    return;
  struct stat sb;
  if (stat(abfd->filename, &sb) != 0 || !S_ISREG(sb.st_mode)) return;
  const mode_t mask = umask(0);
  umask(mask);
  chmod(abfd->filename, (sb.st_mode & 0777) | (0111 & ~mask));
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

KEL_API kel *_kel_new_kel(void) {
  auto *nbfd = static_cast<kel *>(kel_zmalloc(sizeof(kel)));
  if (nbfd == nullptr) return nullptr;

  if (kel_use_reserved_id != 0) {
    nbfd->id = --next_reserved_id;
    --kel_use_reserved_id;
  } else {
    nbfd->id = next_id++;
  }

  nbfd->pool = objalloc_create();
  if (nbfd->pool == nullptr) {
    kel_set_error(kel_error_no_memory);
    free(nbfd);
    return nullptr;
  }
  nbfd->architecture = &kel_default_arch_struct;
  if (!kel_hash_table_init_n(&nbfd->section_table, kel_section_hash_newfunc,
                             sizeof(kel_section_hash_entry),
                             kSectionTableBuckets)) {
    objalloc_free(nbfd->pool);
    free(nbfd);
    return nullptr;
  }
  return nbfd;
}

KEL_API kel *_kel_new_kel_contained_in(kel *archive) {
  kel *nbfd = _kel_new_kel();
  if (nbfd == nullptr) return nullptr;
  nbfd->target = archive->target;
  nbfd->iovec = archive->iovec;
  if (nbfd->iovec == &_kel_opncls_iovec) nbfd->stream = archive->stream;
  nbfd->container = archive;
  nbfd->direction = kel_dir_read;
  nbfd->target_by_default = archive->target_by_default;
  nbfd->lto_object = archive->lto_object;
  nbfd->hide_symbols = archive->hide_symbols;
  return nbfd;
}

// ---- Opening ----

KEL_API kel *kel_fopen(const char *filename, const char *target,
                       const char *mode, int fd) {
  // Once given, the descriptor belongs to this call: every failure closes
  // it (keeping errno for the caller).
  auto give_up = [fd](kel *nbfd) -> kel * {
    const int saved = errno;
    if (fd != -1) close(fd);
    if (nbfd != nullptr) _kel_delete_kel(nbfd);
    errno = saved;
    return nullptr;
  };

  kel *nbfd = _kel_new_kel();
  if (nbfd == nullptr) return give_up(nullptr);
  if (kel_find_target(target, nbfd) == nullptr) return give_up(nbfd);
  if (mode == nullptr || (fd == -1 && filename == nullptr)) {
    kel_set_error(kel_error_invalid_operation);
    return give_up(nbfd);
  }

  FILE *stream = fd != -1 ? fdopen(fd, mode) : real_fopen(filename, mode);
  if (stream == nullptr) {
    kel_set_error(kel_error_system_call);
    return give_up(nbfd);
  }
  nbfd->stream = stream;
  nbfd->filename = copy_name(filename);
  nbfd->direction = direction_of_mode(mode);

  if (!kel_cache_init(nbfd)) {
    // The stream owns the descriptor now: closing it closes both.
    const int saved = errno;
    fclose(stream);
    nbfd->stream = nullptr;
    _kel_delete_kel(nbfd);
    errno = saved;
    return nullptr;
  }
  nbfd->created_before = 1;
  if (fd == -1) nbfd->cacheable = 1;
  return nbfd;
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
  kel *nbfd = _kel_new_kel();
  if (nbfd == nullptr) return nullptr;
  if (kel_find_target(target, nbfd) == nullptr || stream == nullptr) {
    if (stream == nullptr) kel_set_error(kel_error_invalid_operation);
    _kel_delete_kel(nbfd);
    return nullptr;
  }
  nbfd->stream = stream;
  nbfd->filename = copy_name(filename);
  nbfd->direction = kel_dir_read;
  if (!kel_cache_init(nbfd)) {
    // The stream stays the caller's.
    nbfd->stream = nullptr;
    _kel_delete_kel(nbfd);
    return nullptr;
  }
  return nbfd;
}

KEL_API kel *kel_openr_iovec(const char *filename, const char *target,
                             kel_iovec_open_fn open, void *open_closure,
                             kel_iovec_pread_fn pread, kel_iovec_close_fn close,
                             kel_iovec_stat_fn stat) {
  kel *nbfd = _kel_new_kel();
  if (nbfd == nullptr) return nullptr;
  if (kel_find_target(target, nbfd) == nullptr) {
    _kel_delete_kel(nbfd);
    return nullptr;
  }
  if (open == nullptr || pread == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    _kel_delete_kel(nbfd);
    return nullptr;
  }
  nbfd->filename = copy_name(filename);
  nbfd->direction = kel_dir_read;

  void *stream = open(nbfd, open_closure);
  if (stream == nullptr) {
    _kel_delete_kel(nbfd);
    return nullptr;
  }
  auto *cs = static_cast<kel_caller_stream *>(
      kel_zalloc(nbfd, sizeof(kel_caller_stream)));
  if (cs == nullptr) {
    if (close != nullptr) close(nbfd, stream);
    _kel_delete_kel(nbfd);
    return nullptr;
  }
  cs->stream = stream;
  cs->pread = pread;
  cs->close = close;
  cs->stat = stat;
  cs->where = 0;
  nbfd->stream = cs;
  nbfd->iovec = &_kel_opncls_iovec;
  return nbfd;
}

KEL_API kel *kel_openw(const char *filename, const char *target) {
  kel *nbfd = _kel_new_kel();
  if (nbfd == nullptr) return nullptr;
  if (kel_find_target(target, nbfd) == nullptr) {
    _kel_delete_kel(nbfd);
    return nullptr;
  }
  nbfd->filename = copy_name(filename);
  nbfd->direction = kel_dir_write;
  // kel_open_file has recorded why it failed.
  if (kel_open_file(nbfd) == nullptr) {
    _kel_delete_kel(nbfd);
    return nullptr;
  }
  return nbfd;
}

KEL_API kel *kel_create(const char *filename, kel *templ) {
  if (templ == nullptr || templ->target == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return nullptr;
  }
  kel *nbfd = _kel_new_kel();
  if (nbfd == nullptr) return nullptr;
  nbfd->filename = copy_name(filename);
  nbfd->target = templ->target;
  nbfd->direction = kel_dir_none;
  if (!kel_set_format(nbfd, kel_format_object)) {
    _kel_delete_kel(nbfd);
    return nullptr;
  }
  return nbfd;
}

// ---- Conversion of created objects ----

KEL_API bool kel_make_writable(kel *abfd) {
  if (abfd->direction != kel_dir_none) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  auto *img = static_cast<kel_memory_image *>(kel_malloc(sizeof(kel_memory_image)));
  if (img == nullptr) return false;
  img->size = 0;
  img->buffer = nullptr;
  abfd->stream = img;
  abfd->flags |= KEL_FLAG_IN_MEMORY;
  abfd->data_start = 0;
  abfd->position = 0;
  abfd->iovec = &_kel_memory_iovec;
  abfd->direction = kel_dir_write;
  return true;
}

KEL_API bool kel_make_readable(kel *abfd) {
  if (abfd->direction != kel_dir_write ||
      (abfd->flags & KEL_FLAG_IN_MEMORY) == 0) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  const kel_target *target = abfd->target;
  if (!target->write_contents[abfd->format](abfd)) return false;
  if (!target->close_and_cleanup(abfd)) return false;

  abfd->architecture = &kel_default_arch_struct;
  abfd->position = 0;
  abfd->format = kel_format_unknown;
  abfd->container = nullptr;
  abfd->data_start = 0;
  abfd->created_before = 0;
  abfd->output_started = 0;
  abfd->cacheable = 0;
  abfd->mtime_known = 0;
  abfd->section_count = 0;
  abfd->user_data = nullptr;
  abfd->flags |= KEL_FLAG_IN_MEMORY;
  abfd->target_by_default = 1;
  abfd->direction = kel_dir_read;
  abfd->first_section = nullptr;
  abfd->last_section = nullptr;
  abfd->symbol_count = 0;
  abfd->output_symbols = nullptr;
  abfd->format_data = nullptr;
  kel_section_list_clear(abfd);
  (void)kel_check_format(abfd, kel_format_object);
  return true;
}

// ---- Closing ----

KEL_API bool kel_close(kel *abfd) {
  if (abfd == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  if (abfd->target != nullptr &&
      (abfd->direction == kel_dir_write || abfd->direction == kel_dir_both) &&
      !abfd->target->write_contents[abfd->format](abfd))
    return false;
  if (abfd->target != nullptr && !abfd->target->close_and_cleanup(abfd))
    return false;
  const bool ok = abfd->iovec == nullptr || abfd->iovec->bclose(abfd) == 0;
  if (ok) make_executable(abfd);
  _kel_delete_kel(abfd);
  return ok;
}

KEL_API bool kel_close_all_done(kel *abfd) {
  if (abfd == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  // Whatever kind of stream it has is closed (an image or caller stream
  // would otherwise be lost with the object).
  const bool ok = abfd->iovec == nullptr || abfd->iovec->bclose(abfd) == 0;
  if (ok) make_executable(abfd);
  _kel_delete_kel(abfd);
  return ok;
}

KEL_API void _kel_delete_kel(kel *abfd) {
  // An object still in the open-file cache must not leave the ring
  // pointing at freed memory.
  if (abfd->cache_next != nullptr) kel_cache_close(abfd);
  if (abfd->pool != nullptr) {
    kel_hash_table_free(&abfd->section_table);
    objalloc_free(abfd->pool);
  }
  free(abfd->filename);
  free(abfd->member_data);
  free(abfd);
}

KEL_API bool _kel_free_cached_info(kel *abfd) {
  if (abfd->pool != nullptr) {
    kel_hash_table_free(&abfd->section_table);
    objalloc_free(abfd->pool);
    abfd->first_section = nullptr;
    abfd->last_section = nullptr;
    abfd->output_symbols = nullptr;
    abfd->format_data = nullptr;
    abfd->user_data = nullptr;
    abfd->pool = nullptr;
  }
  return true;
}

// ---- File flags ----

KEL_API bool kel_set_file_flags(kel *abfd, uint32_t flags) {
  if (abfd->format != kel_format_object) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  if (abfd->direction == kel_dir_read || abfd->direction == kel_dir_both) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  abfd->flags = flags;
  if ((flags & ~abfd->target->supported_file_flags) != 0) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  return true;
}

// ---- Pool allocation ----

KEL_API void *kel_alloc(kel *abfd, uint64_t size) {
  if (static_cast<int64_t>(size) < 0 || abfd->pool == nullptr) {
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  void *p = objalloc_alloc(abfd->pool, static_cast<size_t>(size));
  if (p == nullptr) kel_set_error(kel_error_no_memory);
  return p;
}

KEL_API void *kel_zalloc(kel *abfd, uint64_t size) {
  void *p = kel_alloc(abfd, size);
  if (p != nullptr && size != 0) memset(p, 0, size);
  return p;
}

KEL_API void *kel_alloc2(kel *abfd, uint64_t count, uint64_t size) {
  uint64_t n;
  if (product_overflows(count, size, &n)) {
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  return kel_alloc(abfd, n);
}

KEL_API void *kel_zalloc2(kel *abfd, uint64_t count, uint64_t size) {
  uint64_t n;
  if (product_overflows(count, size, &n)) {
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  return kel_zalloc(abfd, n);
}

KEL_API void kel_release(kel *abfd, void *block) {
  objalloc_free_block(abfd->pool, block);
}

}  // extern "C"
