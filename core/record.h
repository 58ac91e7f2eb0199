// The accessor of fixed on-file records.
//
// Every format describes its fixed records (file and section headers,
// symbols, relocations, notes) as structs of byte arrays, one array per
// field with the field's width (include/kel/elf-external.h,
// include/kel/coff-external.h).  kel_record_io reads and writes such a
// field in the header byte order of one target, so a reader is a list of
// `in.x = io.get(ext->x)` and the writer its mirror `io.put(in.x, ext->x)`;
// no code computes a field's offset by hand.
//
// When the target's headers are little-endian and so is the host, the
// fields are loaded and stored directly, which gives the same values
// without an indirect call per field; this matters for symbol tables of
// tens of thousands of entries.
#ifndef KEL_CORE_RECORD_H
#define KEL_CORE_RECORD_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kel/target.h"
#include "kel/types.h"

class kel_record_io {
 public:
  explicit kel_record_io(const kel_target *target)
      : target_(target),
        direct_(std::endian::native == std::endian::little &&
                target->header_byte_order == kel_endian_little) {}
  explicit kel_record_io(const kel *obj) : kel_record_io(obj->target) {}

  // A field of 1, 2, 4 or 8 bytes, zero-extended.
  template <std::size_t N>
  uint64_t get(const uint8_t (&f)[N]) const {
    if constexpr (N == 1) {
      return f[0];
    } else if constexpr (N == 2) {
      if (direct_) return load<uint16_t>(f);
      return target_->header_get_16(f);
    } else if constexpr (N == 4) {
      if (direct_) return load<uint32_t>(f);
      return target_->header_get_32(f);
    } else {
      static_assert(N == 8);
      if (direct_) return load<uint64_t>(f);
      return target_->header_get_64(f);
    }
  }

  // A field of 2, 4 or 8 bytes, sign-extended.
  template <std::size_t N>
  int64_t get_signed(const uint8_t (&f)[N]) const {
    if constexpr (N == 2) {
      if (direct_) return static_cast<int16_t>(load<uint16_t>(f));
      return target_->header_get_signed_16(f);
    } else if constexpr (N == 4) {
      if (direct_) return static_cast<int32_t>(load<uint32_t>(f));
      return target_->header_get_signed_32(f);
    } else {
      static_assert(N == 8);
      if (direct_) return static_cast<int64_t>(load<uint64_t>(f));
      return target_->header_get_signed_64(f);
    }
  }

  // Stores the low N bytes of V.
  template <std::size_t N>
  void put(uint64_t v, uint8_t (&f)[N]) const {
    if constexpr (N == 1) {
      f[0] = static_cast<uint8_t>(v);
    } else if constexpr (N == 2) {
      if (direct_) return store(static_cast<uint16_t>(v), f);
      target_->header_put_16(v & 0xffffu, f);
    } else if constexpr (N == 4) {
      if (direct_) return store(static_cast<uint32_t>(v), f);
      target_->header_put_32(v & 0xffffffffu, f);
    } else {
      static_assert(N == 8);
      if (direct_) return store(v, f);
      target_->header_put_64(v, f);
    }
  }

  // An address field: sign-extended when the target asks for it.
  template <std::size_t N>
  uint64_t get_addr(const uint8_t (&f)[N], bool sign_extend) const {
    if constexpr (N == 4) {
      if (sign_extend) return static_cast<uint64_t>(get_signed(f));
    }
    return get(f);
  }

  // A 32-bit word held in no record of its own (an entry of an array of
  // words, such as an extended section index).
  uint64_t get32(const void *p) const {
    if (direct_) {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    return target_->header_get_32(p);
  }
  void put32(uint64_t v, void *p) const {
    if (direct_) {
      uint32_t w = static_cast<uint32_t>(v);
      std::memcpy(p, &w, 4);
      return;
    }
    target_->header_put_32(v & 0xffffffffu, p);
  }

 private:
  template <class T, std::size_t N>
  static T load(const uint8_t (&f)[N]) {
    static_assert(sizeof(T) == N);
    T v;
    std::memcpy(&v, f, N);
    return v;
  }
  template <class T, std::size_t N>
  static void store(T v, uint8_t (&f)[N]) {
    static_assert(sizeof(T) == N);
    std::memcpy(f, &v, N);
  }

  const kel_target *target_;
  bool direct_;
};

// A record of external type EXT at P, whose bounds the caller has checked.
template <class Ext>
inline const Ext *kel_record_at(const void *p) {
  static_assert(alignof(Ext) == 1, "external records are byte arrays");
  return static_cast<const Ext *>(p);
}
template <class Ext>
inline Ext *kel_record_at(void *p) {
  static_assert(alignof(Ext) == 1, "external records are byte arrays");
  return static_cast<Ext *>(p);
}

#endif  // KEL_CORE_RECORD_H
