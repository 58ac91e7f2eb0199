// Reading and writing an object's bytes: positions relative to the object,
// reads clipped to an archive member, member positions translated into the
// stream of the file that holds them, and the C-stream wrappers.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/diag.h"
#include "core/file-range.h"
#include "core/owner.h"
#include "kel/error.h"
#include "kel/io.h"

namespace {

constexpr int64_t kMaxCount = INT64_MAX;

// Ends a failed range check or exact read: the caller's code, unless the
// I/O layer found a system error.
bool range_failed(kel_error code) {
  if (kel_get_error() != kel_error_system_call) kel_set_error(code);
  return false;
}

}  // namespace

bool kel_read_exact(kel *obj, void *buf, uint64_t size, kel_error code) {
  if (size == 0) return true;
  // The code is cleared so that an old system error is not taken for one
  // of this read, and put back when the read succeeds.
  const kel_error before = kel_get_error();
  kel_set_error(kel_error_none);
  const kel_file_ptr got = kel_bread(buf, size, obj);
  if (got >= 0 && static_cast<uint64_t>(got) == size) {
    kel_restore_error_code(before);
    return true;
  }
  return range_failed(code);
}

bool kel_read_exact_at(kel *obj, uint64_t pos, void *buf, uint64_t size,
                       kel_error code) {
  if (pos > static_cast<uint64_t>(kMaxCount)) return range_failed(code);
  const kel_error before = kel_get_error();
  kel_set_error(kel_error_none);
  if (kel_seek(obj, static_cast<kel_file_ptr>(pos), SEEK_SET) != 0)
    return range_failed(code);
  kel_restore_error_code(before);
  return kel_read_exact(obj, buf, size, code);
}

bool kel_file_range_exists(kel *obj, uint64_t pos, uint64_t size,
                           kel_error code) {
  if (size == 0) return true;
  uint64_t last;
  if (__builtin_add_overflow(pos, size - 1, &last) ||
      last >= static_cast<uint64_t>(kMaxCount)) {
    kel_set_error(code);
    return false;
  }
  const uint64_t known = kel_get_file_size(obj);
  if (known != 0) {
    if (last < known) return true;
    kel_set_error(code);
    return false;
  }
  // The size is unknown: the range's last byte must be readable.  The
  // probe does not move the object.
  const uint64_t here = obj->position;
  uint8_t byte;
  const bool there = kel_read_exact_at(obj, last, &byte, 1, code);
  const kel_error after = kel_get_error();
  (void)kel_seek(obj, static_cast<kel_file_ptr>(here), SEEK_SET);
  kel_restore_error_code(after);
  return there;
}

extern "C" {

KEL_API kel_file_ptr kel_bread(void *buf, kel_size_type size, kel *obj) {
  bool clipped = false;
  uint64_t member_size;
  if (kel_member_data_size(obj, &member_size)) {
    if (obj->position >= member_size) {
      if (size != 0) kel_set_error(kel_error_file_truncated);
      return 0;
    }
    if (size > member_size - obj->position) {
      size = member_size - obj->position;
      clipped = true;
    }
  }
  if (obj->iovec == nullptr) return 0;
  const int64_t count = size > static_cast<uint64_t>(kMaxCount)
                            ? kMaxCount
                            : static_cast<int64_t>(size);
  const int64_t got = obj->iovec->bread(obj, buf, count);
  if (got < 0) return -1;
  obj->position += static_cast<uint64_t>(got);
  // The caller asked for bytes beyond the member's end.
  if (clipped && got == count) kel_set_error(kel_error_file_truncated);
  return got;
}

KEL_API kel_file_ptr kel_bwrite(const void *buf, kel_size_type size,
                                kel *obj) {
  const int64_t count = size > static_cast<uint64_t>(kMaxCount)
                            ? kMaxCount
                            : static_cast<int64_t>(size);
  const int64_t put =
      obj->iovec != nullptr ? obj->iovec->bwrite(obj, buf, count) : 0;
  // A failed operation has recorded why; a short count is a full device.
  if (put < 0) return -1;
  obj->position += static_cast<uint64_t>(put);
  if (static_cast<uint64_t>(put) != size) {
    errno = ENOSPC;
    kel_set_error(kel_error_system_call);
  }
  return put;
}

KEL_API kel_file_ptr kel_tell(kel *obj) {
  if (obj->iovec == nullptr) {
    obj->position = 0;
    return 0;
  }
  const kel_stream_owner owner = kel_find_stream_owner(obj);
  const int64_t at = obj->iovec->btell(obj);
  if (at < 0) return -1;
  if (static_cast<uint64_t>(at) < owner.origin) return -1;
  obj->position = static_cast<uint64_t>(at) - owner.origin;
  return static_cast<kel_file_ptr>(obj->position);
}

KEL_API int kel_seek(kel *obj, kel_file_ptr offset, int whence) {
  if (whence != SEEK_SET && whence != SEEK_CUR) {
    kel_assert(__FILE_NAME__, __LINE__);
    errno = EINVAL;
    kel_set_error(kel_error_invalid_operation);
    return -1;
  }
  if (whence == SEEK_CUR && offset == 0) return 0;

  // The target as a position in the object.
  int64_t target = offset;
  if (whence == SEEK_CUR &&
      __builtin_add_overflow(static_cast<int64_t>(obj->position), offset,
                             &target)) {
    errno = EINVAL;
    kel_set_error(kel_error_file_truncated);
    return -1;
  }

  const kel_iovec *io = obj->iovec;
  // A plain file already at the target needs no I/O: its stream is its own,
  // but the position must still be what the stream says.
  if (whence == SEEK_SET && !kel_in_ordinary_archive(obj) &&
      obj->position == static_cast<uint64_t>(offset) && io != nullptr &&
      io->btell(obj) == offset)
    return 0;

  int result = -1;
  if (io != nullptr) {
    const kel_stream_owner owner = kel_find_stream_owner(obj);
    int64_t where = target;
    if (target >= 0 &&
        !kel_translate_position(owner.origin, static_cast<uint64_t>(target),
                                &where)) {
      errno = EINVAL;
      result = -1;
    } else {
      // A negative target goes through untranslated so that the stream
      // refuses it as it refuses any absurd offset.
      result = io->bseek(obj, where, SEEK_SET);
    }
  }
  if (result != 0) {
    const int saved = errno;
    kel_tell(obj);
    if (saved == EINVAL) {
      kel_set_error(kel_error_file_truncated);
    } else if (saved == ENOMEM) {
      // An in-memory image could not grow to the target.
      kel_set_error(kel_error_no_memory);
      errno = saved;
    } else {
      kel_set_error(kel_error_system_call);
      errno = saved;
    }
    return result;
  }
  obj->position = static_cast<uint64_t>(target);
  return 0;
}

KEL_API int kel_flush(kel *obj) {
  return obj->iovec != nullptr ? obj->iovec->bflush(obj) : 0;
}

KEL_API int kel_stat(kel *obj, struct stat *sb) {
  const int result = obj->iovec != nullptr ? obj->iovec->bstat(obj, sb) : -1;
  if (result < 0) kel_set_error(kel_error_system_call);
  return result;
}

KEL_API int64_t kel_get_mtime(kel *obj) {
  if (obj->mtime_known) return obj->mtime;
  if (obj->iovec == nullptr) return 0;
  struct stat sb;
  if (obj->iovec->bstat(obj, &sb) < 0) return 0;
  obj->mtime = sb.st_mtime;
  return obj->mtime;
}

KEL_API uint64_t kel_get_size(kel *obj) {
  if (obj->iovec == nullptr) return 0;
  struct stat sb;
  if (obj->iovec->bstat(obj, &sb) < 0 || sb.st_size < 0) return 0;
  return static_cast<uint64_t>(sb.st_size);
}

KEL_API uint64_t kel_get_file_size(kel *obj) {
  uint64_t size;
  if (kel_in_ordinary_archive(obj) && kel_member_data_size(obj, &size))
    return size;
  return kel_get_size(obj);
}

KEL_API void *kel_mmap(kel *obj, void *addr, uint64_t len, int prot,
                       int flags, kel_file_ptr offset, void **map_addr,
                       uint64_t *map_len) {
  if (obj->iovec == nullptr) return reinterpret_cast<void *>(-1);
  return obj->iovec->bmmap(obj, addr, len, prot, flags, offset, map_addr,
                            map_len);
}

KEL_API FILE *real_fopen(const char *filename, const char *modes) {
  // Ask for close-on-exec at the open itself ("e"); the flag is set again
  // below for a C library that ignores the letter.
  char mode[16];
  const size_t n = strlen(modes);
  FILE *file;
  bool asked = false;
  if (n + 2 <= sizeof mode) {
    memcpy(mode, modes, n);
    mode[n] = 'e';
    mode[n + 1] = '\0';
    file = fopen(filename, mode);
    asked = true;
  } else {
    file = fopen(filename, modes);
  }
  if (file == nullptr) return nullptr;
#if defined(__GLIBC__)
  // This C library honours the letter: no second system call.
  if (asked) return file;
#else
  (void)asked;
#endif
  const int fd = fileno(file);
  const int fdflags = fd >= 0 ? fcntl(fd, F_GETFD, 0) : -1;
  if (fdflags >= 0 && (fdflags & FD_CLOEXEC) == 0)
    fcntl(fd, F_SETFD, fdflags | FD_CLOEXEC);
  return file;
}

KEL_API int real_fseek(FILE *file, kel_file_ptr offset, int whence) {
  return fseeko(file, static_cast<off_t>(offset), whence);
}

KEL_API kel_file_ptr real_ftell(FILE *file) {
  return static_cast<kel_file_ptr>(ftello(file));
}

}  // extern "C"
