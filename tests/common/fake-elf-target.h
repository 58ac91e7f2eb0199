// Fake ELF targets for the tests of the class conversions and the x86
// lookups: a target vector with header accessors of one byte order and a
// back-end record whose flags the test sets.
#ifndef KEL_TESTS_COMMON_FAKE_ELF_TARGET_H
#define KEL_TESTS_COMMON_FAKE_ELF_TARGET_H

#include <cstdint>
#include <cstring>

#include "kel/elf-backend.h"
#include "kel/target.h"
#include "kel/types.h"

namespace elf_test {

template <unsigned N, bool Big>
uint64_t get(const void *p) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  uint64_t v = 0;
  for (unsigned i = 0; i < N; ++i)
    v |= uint64_t{b[Big ? N - 1 - i : i]} << (8 * i);
  return v;
}
template <unsigned N, bool Big>
int64_t get_signed(const void *p) {
  uint64_t v = get<N, Big>(p);
  if (N < 8 && (v >> (8 * N - 1)) & 1) v |= ~uint64_t{0} << (8 * N);
  return static_cast<int64_t>(v);
}
template <unsigned N, bool Big>
void put(uint64_t v, void *p) {
  uint8_t *b = static_cast<uint8_t *>(p);
  for (unsigned i = 0; i < N; ++i)
    b[Big ? N - 1 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}

// The byte orders the conversions are tested in: little-endian read
// directly, little-endian read through the accessors (the target does not
// announce its byte order), and big-endian.
enum class Order { little_direct, little_accessors, big };

struct FakeElf {
  kel_target target{};
  kel_elf_backend_data backend{};
  kel object{};

  FakeElf(Order order, const kel_elf_size_info *size_info) {
    const bool big = order == Order::big;
    target.name = "test-elf";
    target.flavour = kel_flavour_elf;
    target.header_byte_order = order == Order::little_direct ? kel_endian_little
                               : big ? kel_endian_big
                                     : kel_endian_unknown;
    target.data_byte_order = target.header_byte_order;
    if (big) {
      target.header_get_64 = get<8, true>;
      target.header_get_signed_64 = get_signed<8, true>;
      target.header_put_64 = put<8, true>;
      target.header_get_32 = get<4, true>;
      target.header_get_signed_32 = get_signed<4, true>;
      target.header_put_32 = put<4, true>;
      target.header_get_16 = get<2, true>;
      target.header_get_signed_16 = get_signed<2, true>;
      target.header_put_16 = put<2, true>;
    } else {
      target.header_get_64 = get<8, false>;
      target.header_get_signed_64 = get_signed<8, false>;
      target.header_put_64 = put<8, false>;
      target.header_get_32 = get<4, false>;
      target.header_get_signed_32 = get_signed<4, false>;
      target.header_put_32 = put<4, false>;
      target.header_get_16 = get<2, false>;
      target.header_get_signed_16 = get_signed<2, false>;
      target.header_put_16 = put<2, false>;
    }
    backend.size_info = size_info;
    target.backend_data = &backend;
    object.target = &target;
    object.filename = const_cast<char *>("fake.o");
  }
  FakeElf(const FakeElf &) = delete;
  FakeElf &operator=(const FakeElf &) = delete;

  bool big() const { return target.header_byte_order == kel_endian_big; }
  // Reads an external field of N bytes in this object's byte order.
  template <unsigned N>
  uint64_t field(const uint8_t (&f)[N]) const {
    return big() ? get<N, true>(f) : get<N, false>(f);
  }
};

}  // namespace elf_test

#endif  // KEL_TESTS_COMMON_FAKE_ELF_TARGET_H
