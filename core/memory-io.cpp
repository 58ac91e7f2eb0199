// The I/O operations of objects whose bytes live in memory (a
// kel_memory_image).  The buffer's capacity is the size rounded up to a
// multiple of 128 and every byte between the size and the capacity is
// zero, so growing the size within the capacity needs no work.
//
// An archive member of an in-memory archive uses the same operations on
// its archive's image: positions are translated through the owner walk and
// only the owner itself ever frees the image.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "core/owner.h"
#include "kel/bytes.h"
#include "kel/error.h"
#include "kel/io.h"

namespace {

constexpr uint64_t kGranule = 128;

[[nodiscard]] constexpr bool capacity_of(uint64_t size, uint64_t *cap) {
  if (size > UINT64_MAX - (kGranule - 1)) return false;
  *cap = (size + kGranule - 1) & ~(kGranule - 1);
  return true;
}

// Makes the image NEW_SIZE bytes long, zero-filling what it adds.  On
// failure the image, its buffer and its bytes stay as they were.
[[nodiscard]] bool grow(kel_memory_image *img, uint64_t new_size) {
  uint64_t old_cap, new_cap;
  if (!capacity_of(img->size, &old_cap) || !capacity_of(new_size, &new_cap) ||
      new_size > static_cast<uint64_t>(INT64_MAX))
    return false;
  if (new_cap > old_cap) {
    void *p = kel_realloc(img->buffer, new_cap);
    if (p == nullptr) return false;
    img->buffer = static_cast<uint8_t *>(p);
    memset(img->buffer + img->size, 0, new_cap - img->size);
  }
  if (new_size > img->size) img->size = new_size;
  return true;
}

struct memory_view {
  kel_stream_owner owner;
  kel_memory_image *img;
};

[[nodiscard]] memory_view view_of(kel *obj) {
  const kel_stream_owner owner = kel_find_stream_owner(obj);
  return {owner, static_cast<kel_memory_image *>(owner.file->stream)};
}

[[nodiscard]] bool writable(const kel *obj) {
  return obj->direction == kel_dir_write || obj->direction == kel_dir_both;
}

int64_t memory_bread(kel *obj, void *buf, int64_t nbytes) {
  const memory_view v = view_of(obj);
  if (nbytes <= 0) return 0;
  int64_t at;
  const uint64_t size = v.img != nullptr ? v.img->size : 0;
  uint64_t count = static_cast<uint64_t>(nbytes);
  if (!kel_translate_position(v.owner.origin, obj->position, &at) ||
      static_cast<uint64_t>(at) >= size) {
    kel_set_error(kel_error_file_truncated);
    return 0;
  }
  if (count > size - static_cast<uint64_t>(at)) {
    kel_set_error(kel_error_file_truncated);
    count = size - static_cast<uint64_t>(at);
  }
  memcpy(buf, v.img->buffer + at, count);
  return static_cast<int64_t>(count);
}

int64_t memory_bwrite(kel *obj, const void *buf, int64_t nbytes) {
  const memory_view v = view_of(obj);
  if (v.img == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return -1;
  }
  if (nbytes <= 0) return 0;
  int64_t at;
  uint64_t end;
  if (!kel_translate_position(v.owner.origin, obj->position, &at) ||
      __builtin_add_overflow(static_cast<uint64_t>(at),
                             static_cast<uint64_t>(nbytes), &end)) {
    kel_set_error(kel_error_no_memory);
    return -1;
  }
  if (end > v.img->size && !grow(v.img, end)) {
    kel_set_error(kel_error_no_memory);
    return -1;
  }
  memcpy(v.img->buffer + at, buf, static_cast<size_t>(nbytes));
  return nbytes;
}

int64_t memory_btell(kel *obj) {
  const kel_stream_owner owner = kel_find_stream_owner(obj);
  int64_t at;
  if (!kel_translate_position(owner.origin, obj->position, &at)) return -1;
  return at;
}

int memory_bseek(kel *obj, int64_t offset, int whence) {
  const memory_view v = view_of(obj);
  int64_t target = offset;
  if (whence == SEEK_CUR) {
    int64_t here;
    if (!kel_translate_position(v.owner.origin, obj->position, &here) ||
        __builtin_add_overflow(here, offset, &target)) {
      errno = EINVAL;
      return -1;
    }
  }
  // Positions of a member below its own start are as absurd as negative
  // ones.
  if (target < 0 || static_cast<uint64_t>(target) < v.owner.origin) {
    obj->position = 0;
    errno = EINVAL;
    return -1;
  }
  const uint64_t size = v.img != nullptr ? v.img->size : 0;
  if (static_cast<uint64_t>(target) > size) {
    if (writable(obj) && v.img != nullptr) {
      if (!grow(v.img, static_cast<uint64_t>(target))) {
        errno = ENOMEM;
        return -1;
      }
      return 0;
    }
    obj->position = size >= v.owner.origin ? size - v.owner.origin : 0;
    errno = EINVAL;
    kel_set_error(kel_error_file_truncated);
    return -1;
  }
  return 0;
}

int memory_bclose(kel *obj) {
  const kel_stream_owner owner = kel_find_stream_owner(obj);
  // A member's image is its archive's, which still uses it.
  if (owner.file == obj) {
    auto *img = static_cast<kel_memory_image *>(obj->stream);
    if (img != nullptr) {
      free(img->buffer);
      free(img);
    }
  }
  obj->stream = nullptr;
  return 0;
}

int memory_bflush(kel *) { return 0; }

int memory_bstat(kel *obj, struct stat *sb) {
  const memory_view v = view_of(obj);
  memset(sb, 0, sizeof *sb);
  sb->st_size = v.img != nullptr ? static_cast<off_t>(v.img->size) : 0;
  return 0;
}

void *memory_bmmap(kel *, void *, uint64_t, int, int, int64_t, void **,
                   uint64_t *) {
  return reinterpret_cast<void *>(-1);
}

}  // namespace

extern "C" KEL_API constinit const kel_iovec _kel_memory_iovec = {
    memory_bread,  memory_bwrite, memory_btell, memory_bseek,
    memory_bclose, memory_bflush, memory_bstat, memory_bmmap,
};
