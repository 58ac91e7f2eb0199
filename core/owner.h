// Which object owns the stream behind an object, and where the object's
// bytes start in it.
//
// An archive member of an ordinary (non-thin) archive has no stream of its
// own: its bytes are a slice of its archive's stream, and when that archive
// is itself a member of an ordinary archive, of that one's, and so on out
// to the first object that is a file of its own (a plain file, a thin
// archive's member, or an archive with no container).  Every read, write,
// seek, tell and map of a member goes through this one walk, so that all
// three kinds of stream (cached files, in-memory images, caller streams)
// translate member positions the same way.
//
// A member shares its owner's stream with its archive and with the other
// members, so the stream's own position says nothing about where the member
// is: a member's `position` is the authority, and each member operation
// first places the owner's stream at the member's translated position.
#ifndef KEL_CORE_OWNER_H
#define KEL_CORE_OWNER_H

#include <cstdint>
#include <cstdio>

#include "kel/object.h"
#include "kel/types.h"

// The object holding the stream, and the offset of byte 0 of the object
// asked for within that stream.
struct kel_stream_owner {
  kel *file;
  uint64_t origin;
};

// True when OBJ is a slice of an enclosing archive's stream.
[[nodiscard]] inline bool kel_in_ordinary_archive(const kel *obj) noexcept {
  return obj->container != nullptr && !obj->container->thin_archive;
}

// Walks out through ordinary containers, adding each level's data_start.
// A sum that does not fit in 63 bits (only a corrupt chain gives one) is
// clamped so that the positions built from it fail their range checks
// instead of wrapping.
[[nodiscard]] inline kel_stream_owner kel_find_stream_owner(kel *obj) noexcept {
  uint64_t origin = 0;
  kel *e = obj;
  while (kel_in_ordinary_archive(e)) {
    if (__builtin_add_overflow(origin, e->data_start, &origin) ||
        origin > static_cast<uint64_t>(INT64_MAX))
      origin = static_cast<uint64_t>(INT64_MAX);
    e = e->container;
  }
  return {e, origin};
}

// The position in the owner's stream of byte OFFSET of the object whose
// origin is ORIGIN; false when it falls outside the signed 64-bit range.
[[nodiscard]] inline bool kel_translate_position(uint64_t origin, uint64_t offset,
                                                 int64_t *out) noexcept {
  uint64_t sum;
  if (__builtin_add_overflow(origin, offset, &sum) ||
      sum > static_cast<uint64_t>(INT64_MAX))
    return false;
  *out = static_cast<int64_t>(sum);
  return true;
}

// The data size of an archive member, or false for an object that is not
// one.
[[nodiscard]] inline bool kel_member_data_size(const kel *obj,
                                               uint64_t *size) noexcept {
  if (obj->member_data == nullptr) return false;
  *size = obj->member_data->data_size;
  return true;
}

// real_fopen for a file that enters the open-file cache: an open that
// fails for want of descriptors is retried once after the least recently
// used reopenable stream of the cache was closed.
FILE *kel_cache_fopen(const char *filename, const char *modes);

// The I/O operations of files kept in the open-file cache and of objects
// opened over a caller's read function.
extern const kel_iovec _kel_cache_iovec;
extern const kel_iovec _kel_opncls_iovec;

#endif  // KEL_CORE_OWNER_H
