// Internal operations of section compression shared with the format code.
#ifndef KEL_CORE_COMPRESS_H
#define KEL_CORE_COMPRESS_H

#include <cstddef>
#include <cstdint>

#include "kel/compress.h"
#include "kel/types.h"

// Inflates COMPRESSED (one or more complete zlib streams, one after the
// other) into exactly OUT_SIZE bytes at OUT.  True only when every stream
// ended cleanly and the output is completely filled.
bool decompress_contents(const uint8_t *compressed, uint64_t compressed_size,
                         uint8_t *out, uint64_t out_size);

// Compresses BUFFER (a heap block holding SEC's SIZE bytes of current
// contents) into SEC, or converts already compressed contents to the
// header form OBJ writes.  Returns SIZE (or the uncompressed size when the
// contents were decompressed instead), 0 on failure.  On success BUFFER
// belongs to the section (as its contents) or has been freed; on failure
// it stays the caller's.
uint64_t kel_compress_section_contents(kel *obj, kel_section *sec,
                                       uint8_t *buffer, uint64_t size);

// Whether ZLIB_BYTES of compressed data can plausibly expand to
// UNCOMPRESSED bytes (see KEL_DECOMPRESS_MAX_RATIO).
[[nodiscard]] constexpr bool kel_decompressed_size_plausible(
    uint64_t uncompressed, uint64_t zlib_bytes) noexcept {
  if (zlib_bytes > (UINT64_MAX - KEL_DECOMPRESS_SLACK) / KEL_DECOMPRESS_MAX_RATIO)
    return true;
  return uncompressed <= zlib_bytes * KEL_DECOMPRESS_MAX_RATIO + KEL_DECOMPRESS_SLACK;
}

#endif  // KEL_CORE_COMPRESS_H
