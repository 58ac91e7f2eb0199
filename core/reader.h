// The bounded reader of input bytes.
//
// Every parser of file contents reads through kel_reader: a cursor over a
// std::span<const uint8_t> whose reads are all checked against the end of
// the span.  A read that does not fit returns false, stores zero (or an
// empty result) and leaves the cursor where it was; it also sets a sticky
// failure mark, so a parser may read several fields and test ok() once.
//
//   kel_reader r(bytes, kel_endian_little);
//   uint32_t n; uint64_t v; const char *name;
//   r.u32(n); r.uleb(v); r.cstr(name);          // or: if (!r.u32(n)) ...
//   if (!r.ok()) -> truncated input
//
// Cursor reads: u8 u16 u32 u64 s8 s16 s32 s64, uint(width, out) for widths
// 1, 2, 4, 8 (zero-extended) and sint (sign-extended), each optionally in
// an explicit byte order; uleb / sleb (bounded LEB128: an unterminated
// number fails); bytes(n, span) and sub(n, reader) (checked sub-ranges);
// cstr(ptr [, len]) (a NUL must lie inside the span); skip, seek, align.
//
// Random access without moving the cursor: u8_at .. u64_at, uint_at,
// span_at(offset, size, out), cstr_at(offset) (null when no NUL before the
// end), reader_at(offset, size, out).
//
// Free functions: kel_read_uleb128 / kel_read_sleb128 over a span
// (bounded; length 0 when unterminated), kel_load16/32/64 from a pointer
// already known to be in bounds, and kel_range_ok(offset, size, total),
// the overflow-safe check that [offset, offset + size) lies in [0, total).
#ifndef KEL_CORE_READER_H
#define KEL_CORE_READER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "kel/types.h"

// True when [offset, offset + size) lies inside [0, total).
[[nodiscard]] constexpr bool kel_range_ok(uint64_t offset, uint64_t size,
                                          uint64_t total) noexcept {
  return offset <= total && size <= total - offset;
}

// Loads of a field known to lie inside its buffer.
[[nodiscard]] inline uint16_t kel_load16(const uint8_t *p, bool big) noexcept {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return big ? __builtin_bswap16(v) : v;
}
[[nodiscard]] inline uint32_t kel_load32(const uint8_t *p, bool big) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return big ? __builtin_bswap32(v) : v;
}
[[nodiscard]] inline uint64_t kel_load64(const uint8_t *p, bool big) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return big ? __builtin_bswap64(v) : v;
}

// Bounded LEB128 over DATA.  LENGTH receives the number of bytes of the
// number, 0 when it is not terminated inside DATA (the value is then 0).
// Groups that would fall at bit 64 or beyond add nothing.
[[nodiscard]] inline uint64_t kel_read_uleb128(std::span<const uint8_t> data,
                                               size_t *length) noexcept {
  uint64_t result = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    const uint8_t byte = data[i];
    if (shift < 64) result |= static_cast<uint64_t>(byte & 0x7f) << shift;
    shift += 7;
    if ((byte & 0x80) == 0) {
      *length = i + 1;
      return result;
    }
  }
  *length = 0;
  return 0;
}

[[nodiscard]] inline int64_t kel_read_sleb128(std::span<const uint8_t> data,
                                              size_t *length) noexcept {
  uint64_t result = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    const uint8_t byte = data[i];
    if (shift < 64) result |= static_cast<uint64_t>(byte & 0x7f) << shift;
    shift += 7;
    if ((byte & 0x80) == 0) {
      if (shift < 64 && (byte & 0x40) != 0) result |= ~uint64_t{0} << shift;
      *length = i + 1;
      return static_cast<int64_t>(result);
    }
  }
  *length = 0;
  return 0;
}

class kel_reader {
 public:
  constexpr kel_reader() noexcept = default;
  constexpr explicit kel_reader(std::span<const uint8_t> data,
                                kel_endian order = kel_endian_little) noexcept
      : data_(data), big_(order == kel_endian_big) {}
  kel_reader(const void *data, size_t size,
             kel_endian order = kel_endian_little) noexcept
      : data_(static_cast<const uint8_t *>(data), size),
        big_(order == kel_endian_big) {}

  // ---- State ----
  [[nodiscard]] constexpr bool ok() const noexcept { return !failed_; }
  constexpr void clear_failure() noexcept { failed_ = false; }
  [[nodiscard]] constexpr size_t size() const noexcept { return data_.size(); }
  [[nodiscard]] constexpr size_t offset() const noexcept { return pos_; }
  [[nodiscard]] constexpr size_t remaining() const noexcept {
    return data_.size() - pos_;
  }
  [[nodiscard]] constexpr bool at_end() const noexcept {
    return pos_ == data_.size();
  }
  [[nodiscard]] constexpr bool big_endian() const noexcept { return big_; }
  constexpr void set_order(kel_endian order) noexcept {
    big_ = order == kel_endian_big;
  }
  [[nodiscard]] constexpr std::span<const uint8_t> data() const noexcept {
    return data_;
  }
  // The bytes from the cursor to the end.
  [[nodiscard]] constexpr std::span<const uint8_t> rest() const noexcept {
    return data_.subspan(pos_);
  }
  // The cursor's address (valid while remaining() > 0).
  [[nodiscard]] constexpr const uint8_t *here() const noexcept {
    return data_.data() + pos_;
  }

  // ---- Cursor movement ----
  constexpr bool seek(uint64_t offset) noexcept {
    if (offset > data_.size()) return fail();
    pos_ = static_cast<size_t>(offset);
    return true;
  }
  constexpr bool skip(uint64_t count) noexcept {
    if (count > remaining()) return fail();
    pos_ += static_cast<size_t>(count);
    return true;
  }
  // Moves the cursor up to a multiple of ALIGNMENT (a power of two).
  constexpr bool align(uint64_t alignment) noexcept {
    if (alignment <= 1) return true;
    const uint64_t pad = (alignment - (pos_ & (alignment - 1))) & (alignment - 1);
    return skip(pad);
  }

  // ---- Fixed-width reads at the cursor ----
  bool u8(uint8_t &out) noexcept {
    if (remaining() < 1) return fail(out);
    out = data_[pos_++];
    return true;
  }
  bool u16(uint16_t &out) noexcept { return u16(out, big_); }
  bool u32(uint32_t &out) noexcept { return u32(out, big_); }
  bool u64(uint64_t &out) noexcept { return u64(out, big_); }
  bool u16(uint16_t &out, kel_endian order) noexcept {
    return u16(out, order == kel_endian_big);
  }
  bool u32(uint32_t &out, kel_endian order) noexcept {
    return u32(out, order == kel_endian_big);
  }
  bool u64(uint64_t &out, kel_endian order) noexcept {
    return u64(out, order == kel_endian_big);
  }
  bool s8(int8_t &out) noexcept {
    uint8_t v;
    const bool r = u8(v);
    out = static_cast<int8_t>(v);
    return r;
  }
  bool s16(int16_t &out) noexcept {
    uint16_t v;
    const bool r = u16(v);
    out = static_cast<int16_t>(v);
    return r;
  }
  bool s32(int32_t &out) noexcept {
    uint32_t v;
    const bool r = u32(v);
    out = static_cast<int32_t>(v);
    return r;
  }
  bool s64(int64_t &out) noexcept {
    uint64_t v;
    const bool r = u64(v);
    out = static_cast<int64_t>(v);
    return r;
  }

  // A field of WIDTH bytes (1, 2, 4 or 8), zero- or sign-extended.
  bool uint(unsigned width, uint64_t &out) noexcept {
    if (!uint_at(pos_, width, out)) return fail(out);
    pos_ += width;
    return true;
  }
  bool sint(unsigned width, int64_t &out) noexcept {
    uint64_t v;
    if (!uint(width, v)) {
      out = 0;
      return false;
    }
    out = sign_extend(v, width);
    return true;
  }

  // ---- LEB128 at the cursor ----
  bool uleb(uint64_t &out) noexcept {
    size_t len;
    out = kel_read_uleb128(rest(), &len);
    if (len == 0) return fail();
    pos_ += len;
    return true;
  }
  bool sleb(int64_t &out) noexcept {
    size_t len;
    out = kel_read_sleb128(rest(), &len);
    if (len == 0) return fail();
    pos_ += len;
    return true;
  }
  // A ULEB128 that must also fit in 32 bits.
  bool uleb32(uint32_t &out) noexcept {
    uint64_t v;
    const size_t saved = pos_;
    if (!uleb(v)) {
      out = 0;
      return false;
    }
    if (v > UINT32_MAX) {
      pos_ = saved;
      return fail(out);
    }
    out = static_cast<uint32_t>(v);
    return true;
  }

  // ---- Ranges and strings at the cursor ----
  bool bytes(uint64_t count, std::span<const uint8_t> &out) noexcept {
    if (count > remaining()) {
      out = {};
      return fail();
    }
    out = data_.subspan(pos_, static_cast<size_t>(count));
    pos_ += static_cast<size_t>(count);
    return true;
  }
  bool copy(void *dest, uint64_t count) noexcept {
    if (count > remaining()) return fail();
    if (count != 0) std::memcpy(dest, here(), static_cast<size_t>(count));
    pos_ += static_cast<size_t>(count);
    return true;
  }
  bool sub(uint64_t count, kel_reader &out) noexcept {
    std::span<const uint8_t> s;
    if (!bytes(count, s)) {
      out = kel_reader();
      return false;
    }
    out = kel_reader(s, order());
    return true;
  }
  // A NUL-terminated string at the cursor; the cursor moves past the NUL.
  bool cstr(const char *&out, size_t *length = nullptr) noexcept {
    const char *s = cstr_at(pos_, length);
    if (s == nullptr) {
      out = nullptr;
      return fail();
    }
    pos_ += std::strlen(s) + 1;
    out = s;
    return true;
  }

  // ---- Random access (the cursor does not move) ----
  [[nodiscard]] bool u8_at(uint64_t offset, uint8_t &out) const noexcept {
    if (!kel_range_ok(offset, 1, data_.size())) return zero(out);
    out = data_[static_cast<size_t>(offset)];
    return true;
  }
  [[nodiscard]] bool u16_at(uint64_t offset, uint16_t &out) const noexcept {
    if (!kel_range_ok(offset, 2, data_.size())) return zero(out);
    out = kel_load16(data_.data() + offset, big_);
    return true;
  }
  [[nodiscard]] bool u32_at(uint64_t offset, uint32_t &out) const noexcept {
    if (!kel_range_ok(offset, 4, data_.size())) return zero(out);
    out = kel_load32(data_.data() + offset, big_);
    return true;
  }
  [[nodiscard]] bool u64_at(uint64_t offset, uint64_t &out) const noexcept {
    if (!kel_range_ok(offset, 8, data_.size())) return zero(out);
    out = kel_load64(data_.data() + offset, big_);
    return true;
  }
  [[nodiscard]] bool uint_at(uint64_t offset, unsigned width,
                             uint64_t &out) const noexcept {
    out = 0;
    if (!kel_range_ok(offset, width, data_.size())) return false;
    const uint8_t *p = data_.data() + offset;
    switch (width) {
      case 1: out = *p; return true;
      case 2: out = kel_load16(p, big_); return true;
      case 4: out = kel_load32(p, big_); return true;
      case 8: out = kel_load64(p, big_); return true;
      default: return false;
    }
  }
  [[nodiscard]] bool span_at(uint64_t offset, uint64_t count,
                             std::span<const uint8_t> &out) const noexcept {
    if (!kel_range_ok(offset, count, data_.size())) {
      out = {};
      return false;
    }
    out = data_.subspan(static_cast<size_t>(offset), static_cast<size_t>(count));
    return true;
  }
  [[nodiscard]] bool reader_at(uint64_t offset, uint64_t count,
                               kel_reader &out) const noexcept {
    std::span<const uint8_t> s;
    if (!span_at(offset, count, s)) {
      out = kel_reader();
      return false;
    }
    out = kel_reader(s, order());
    return true;
  }
  // The NUL-terminated string at OFFSET, or null when OFFSET is outside
  // the span or no NUL follows before the end.
  [[nodiscard]] const char *cstr_at(uint64_t offset,
                                    size_t *length = nullptr) const noexcept {
    if (offset >= data_.size()) return nullptr;
    const uint8_t *start = data_.data() + offset;
    const void *nul = std::memchr(start, 0, data_.size() - static_cast<size_t>(offset));
    if (nul == nullptr) return nullptr;
    if (length != nullptr)
      *length = static_cast<size_t>(static_cast<const uint8_t *>(nul) - start);
    return reinterpret_cast<const char *>(start);
  }

  [[nodiscard]] constexpr kel_endian order() const noexcept {
    return big_ ? kel_endian_big : kel_endian_little;
  }

  static constexpr int64_t sign_extend(uint64_t v, unsigned width) noexcept {
    if (width >= 8) return static_cast<int64_t>(v);
    const unsigned bits = width * 8;
    const uint64_t m = uint64_t{1} << (bits - 1);
    return static_cast<int64_t>((v ^ m) - m);
  }

 private:
  bool u16(uint16_t &out, bool big) noexcept {
    if (remaining() < 2) return fail(out);
    out = kel_load16(here(), big);
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t &out, bool big) noexcept {
    if (remaining() < 4) return fail(out);
    out = kel_load32(here(), big);
    pos_ += 4;
    return true;
  }
  bool u64(uint64_t &out, bool big) noexcept {
    if (remaining() < 8) return fail(out);
    out = kel_load64(here(), big);
    pos_ += 8;
    return true;
  }
  constexpr bool fail() noexcept {
    failed_ = true;
    return false;
  }
  template <class T>
  constexpr bool fail(T &out) noexcept {
    out = 0;
    failed_ = true;
    return false;
  }
  template <class T>
  static constexpr bool zero(T &out) noexcept {
    out = 0;
    return false;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool big_ = false;
  bool failed_ = false;
};

#endif  // KEL_CORE_READER_H
