// Fixed byte-order accessors, fields of any whole-byte width, and the
// exported LEB128 readers.

#include <cstdint>
#include <cstring>

#include "kel/bytes.h"
#include "kel/error.h"
#include "kel/io.h"

namespace {

// The copy goes through memcpy because `p` may have any alignment and point into a plain byte
// buffer; a direct cast and dereference would be undefined there. The value comes back in host
// byte order.
template <class T>
inline T load(const void *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
inline void store(void *p, T v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace

extern "C" {

// The swap is unconditional, so the big-endian accessors, like the unswapped little-endian ones,
// rely on a little-endian host.
KEL_API uint64_t kel_getb16(const void *p) {
  return __builtin_bswap16(load<uint16_t>(p));
}
KEL_API uint64_t kel_getl16(const void *p) { return load<uint16_t>(p); }
// The cast to int16_t must come after the swap and before widening, so that the field's own top
// bit is extended: bytes ff fe load as 0xfeff, swap to 0xfffe and return -2.
KEL_API int64_t kel_getb_signed_16(const void *p) {
  return static_cast<int16_t>(__builtin_bswap16(load<uint16_t>(p)));
}
KEL_API int64_t kel_getl_signed_16(const void *p) {
  return static_cast<int16_t>(load<uint16_t>(p));
}
// Bits of `value` above the field's width are dropped by the cast, without an error.
KEL_API void kel_putb16(uint64_t value, void *p) {
  store(p, __builtin_bswap16(static_cast<uint16_t>(value)));
}
KEL_API void kel_putl16(uint64_t value, void *p) {
  store(p, static_cast<uint16_t>(value));
}

KEL_API uint64_t kel_getb32(const void *p) {
  return __builtin_bswap32(load<uint32_t>(p));
}
KEL_API uint64_t kel_getl32(const void *p) { return load<uint32_t>(p); }
KEL_API int64_t kel_getb_signed_32(const void *p) {
  return static_cast<int32_t>(__builtin_bswap32(load<uint32_t>(p)));
}
KEL_API int64_t kel_getl_signed_32(const void *p) {
  return static_cast<int32_t>(load<uint32_t>(p));
}
KEL_API void kel_putb32(uint64_t value, void *p) {
  store(p, __builtin_bswap32(static_cast<uint32_t>(value)));
}
KEL_API void kel_putl32(uint64_t value, void *p) {
  store(p, static_cast<uint32_t>(value));
}

KEL_API uint64_t kel_getb64(const void *p) {
  return __builtin_bswap64(load<uint64_t>(p));
}
KEL_API uint64_t kel_getl64(const void *p) { return load<uint64_t>(p); }
KEL_API int64_t kel_getb_signed_64(const void *p) {
  return static_cast<int64_t>(__builtin_bswap64(load<uint64_t>(p)));
}
KEL_API int64_t kel_getl_signed_64(const void *p) {
  return static_cast<int64_t>(load<uint64_t>(p));
}
KEL_API void kel_putb64(uint64_t value, void *p) {
  store(p, __builtin_bswap64(value));
}
KEL_API void kel_putl64(uint64_t value, void *p) { store(p, value); }

// Aborts unless `bits` is a multiple of 8 from 8 to 64.
KEL_API uint64_t kel_get_bits(const void *p, int bits, bool big_endian) {
  if (bits <= 0 || bits > 64 || (bits & 7) != 0) KEL_ABORT();
  const auto *b = static_cast<const uint8_t *>(p);
  const int n = bits / 8;
  uint64_t value = 0;
  for (int i = 0; i < n; ++i) {
    // The most significant byte is taken first in either order: with 24 bits, bytes 01 02 03 give
    // 0x010203 big-endian and 0x030201 little-endian.
    const uint8_t byte = big_endian ? b[i] : b[n - 1 - i];
    value = (value << 8) | byte;
  }
  return value;
}

KEL_API void kel_put_bits(uint64_t value, void *p, int bits, bool big_endian) {
  if (bits <= 0 || bits > 64 || (bits & 7) != 0) KEL_ABORT();
  auto *b = static_cast<uint8_t *>(p);
  const int n = bits / 8;
  for (int i = 0; i < n; ++i) {
    const uint8_t byte = static_cast<uint8_t>(value);
    // Bytes leave `value` lowest first, so a big-endian field is filled from its last byte
    // backwards.
    b[big_endian ? n - 1 - i : i] = byte;
    value >>= 8;
  }
}

KEL_API bool kel_write_bigendian_4byte_int(kel *obj, uint32_t value) {
  uint8_t buf[4];
  kel_putb32(value, buf);
  // A short write counts as failure too.
  return kel_bwrite(buf, 4, obj) == 4;
}

// ---- LEB128 ----

KEL_API uint64_t read_unsigned_leb128(kel *, const uint8_t *data,
                                      unsigned int *length) {
  uint64_t result = 0;
  unsigned int shift = 0;
  unsigned int count = 0;
  uint8_t byte;
  do {
    byte = data[count++];
    // Shifting by 64 or more is undefined, so later bytes add nothing, yet they are still consumed
    // and counted. Bytes 80 01 give 0, then 1 << 7 = 128.
    if (shift < 64) result |= static_cast<uint64_t>(byte & 0x7f) << shift;
    shift += 7;
  } while ((byte & 0x80) != 0);
  if (length != nullptr) *length = count;
  return result;
}

KEL_API int64_t read_signed_leb128(kel *, const uint8_t *data,
                                   unsigned int *length) {
  uint64_t result = 0;
  unsigned int shift = 0;
  unsigned int count = 0;
  uint8_t byte;
  do {
    byte = data[count++];
    if (shift < 64) result |= static_cast<uint64_t>(byte & 0x7f) << shift;
    shift += 7;
  } while ((byte & 0x80) != 0);
  // `shift` already stands just past the last group, whose bit 0x40 is the sign: the single byte
  // 7f gives 0x7f, then ones from bit 7 up, which is -1.
  if (shift < 64 && (byte & 0x40) != 0) result |= ~uint64_t{0} << shift;
  if (length != nullptr) *length = count;
  return static_cast<int64_t>(result);
}

KEL_API uint64_t safe_read_leb128(kel *, const uint8_t *data,
                                  unsigned int *length, bool is_signed,
                                  const uint8_t *end) {
  uint64_t result = 0;
  unsigned int shift = 0;
  unsigned int count = 0;
  uint8_t byte = 0;
  // Stops at `end` even in mid-number, returning the bits gathered so far; an empty range gives 0
  // with a length of 0.
  while (data < end) {
    byte = *data++;
    ++count;
    if (shift < 64) result |= static_cast<uint64_t>(byte & 0x7f) << shift;
    shift += 7;
    if ((byte & 0x80) == 0) break;
  }
  if (length != nullptr) *length = count;
  if (is_signed && count != 0 && shift < 64 && (byte & 0x40) != 0)
    result |= ~uint64_t{0} << shift;
  return result;
}

}  // extern "C"
