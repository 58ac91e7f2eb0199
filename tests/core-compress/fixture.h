// Hand-built objects for the compression tests: an in-memory object over
// a test target (ELF of either class and byte order, or a non-ELF target),
// with sections placed over chosen bytes of the image.
#ifndef KEL_TESTS_CORE_COMPRESS_FIXTURE_H
#define KEL_TESTS_CORE_COMPRESS_FIXTURE_H

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/target-defaults.h"
#include "kel.h"
#include "kel/compress.h"
#include "kel/elf-backend.h"

namespace compress_test {

using bytes = std::vector<uint8_t>;

// The kind picks everything that varies between the tests' objects: flavour, byte order and ELF
// class in test_target, whether sections get ELF data in image_object::add, and the layout written
// by elf_header. The predicates below are the one place where a kind is taken apart, so a new kind
// has to be added to them and to kind_name.
enum class kind { plain, elf32_le, elf32_be, elf64_le, elf64_be };

inline bool is_elf(kind k) { return k != kind::plain; }
inline bool is_64(kind k) { return k == kind::elf64_le || k == kind::elf64_be; }
inline bool is_big(kind k) { return k == kind::elf32_be || k == kind::elf64_be; }
// The sizes are sums of the fields elf_header writes: 4 + 4 + 8 + 8 = 24 for the 64-bit form and 4
// + 4 + 4 = 12 for the 32-bit one. A plain target has no such header, hence 0.
inline int elf_header_size(kind k) { return !is_elf(k) ? 0 : is_64(k) ? 24 : 12; }
inline const char *kind_name(kind k) {
  switch (k) {
    case kind::plain: return "plain";
    case kind::elf32_le: return "elf32_le";
    case kind::elf32_be: return "elf32_be";
    case kind::elf64_le: return "elf64_le";
    case kind::elf64_be: return "elf64_be";
  }
  return "?";
}

// A target vector and back-end record of one kind.
struct test_target {
  kel_target target;
  // target.backend_data points at this member for ELF kinds, so a copied test_target would refer
  // to the backend of the object it came from; copying is deleted for that reason.
  kel_elf_backend_data backend{};

  explicit test_target(kind k) : target(kel_target_defaults()) {
    target.name = kind_name(k);
    const kel_endian order = is_big(k) ? kel_endian_big : kel_endian_little;
    kel_set_byte_orders(target, order, order);
    if (is_elf(k)) {
      target.flavour = kel_flavour_elf;
      backend.size_info = is_64(k) ? &_kel_elf64_size_info : &_kel_elf32_size_info;
      target.backend_data = &backend;
    } else {
      target.flavour = kel_flavour_coff;
    }
  }
  test_target(const test_target &) = delete;
};

// An object whose bytes are IMAGE, read or written through the in-memory
// operations.
class image_object {
 public:
  // obj_ holds pointers to the members target_ and image_, so an image_object must stay where it
  // was built and outlive each use of get().
  image_object(kind k, const bytes &image, kel_direction dir = kel_dir_read,
               uint32_t flags = 0)
      : kind_(k), target_(k) {
    obj_ = _kel_new_kel();
    obj_->target = &target_.target;
    obj_->direction = dir;
    obj_->flags = flags | KEL_FLAG_IN_MEMORY;
    obj_->filename = const_cast<char *>("image.o");
    // Rounds up to a multiple of 128 and adds 128 more, so at least 128 zero bytes follow the
    // image: 0 bytes give 128, 100 give 256, 129 give 384. image_.size keeps the exact length, not
    // this capacity.
    const uint64_t cap = (image.size() + 127) / 128 * 128 + 128;
    image_.buffer = static_cast<uint8_t *>(calloc(cap, 1));
    if (!image.empty()) memcpy(image_.buffer, image.data(), image.size());
    image_.size = image.size();
    obj_->iovec = &_kel_memory_iovec;
    obj_->stream = &image_;
  }
  ~image_object() {
    // The stream is a member and the filename a string literal, neither of them heap memory, so
    // they are detached before the object is deleted. The image buffer is freed last, from here.
    obj_->stream = nullptr;
    obj_->iovec = nullptr;
    obj_->filename = nullptr;
    _kel_delete_kel(obj_);
    free(image_.buffer);
  }
  image_object(const image_object &) = delete;

  kel *get() const { return obj_; }
  kind object_kind() const { return kind_; }

  // A section over SIZE bytes at OFFSET; ELF sections get ELF section data
  // with SHF_COMPRESSED when asked.
  kel_section *add(const char *name, int64_t offset, uint64_t size,
                   bool shf_compressed = false, uint32_t align_power = 0) {
    kel_section *sec = kel_make_section_anyway_with_flags(
        obj_, name, KEL_SEC_HAS_CONTENTS | KEL_SEC_DEBUGGING);
    sec->file_offset = offset;
    sec->size = size;
    sec->alignment_power = align_power;
    if (is_elf(kind_)) {
      auto *esd = static_cast<kel_elf_section_data *>(
          kel_zalloc(obj_, sizeof(kel_elf_section_data)));
      esd->this_hdr.sh_flags = shf_compressed ? SHF_COMPRESSED : 0;
      sec->format_data = esd;
    }
    return sec;
  }

 private:
  kind kind_;
  test_target target_;
  kel_memory_image image_{};
  kel *obj_ = nullptr;
};

// ---- Building compressed contents ----

inline bytes zlib(const bytes &data, int level = Z_DEFAULT_COMPRESSION) {
  // compressBound gives the worst case, so the buffer is large enough for any input; compress2
  // then overwrites len with the length really used, and the vector is cut to it.
  uLongf len = compressBound(data.size());
  bytes out(len);
  EXPECT_EQ(compress2(out.data(), &len, data.data(), data.size(), level), Z_OK);
  out.resize(len);
  return out;
}

// Step i stores bits 8i to 8i+7, counted from the far end when big: 0x0102 with width 2 and big
// set puts 02 at at+1, then 01 at at. The bytes must already exist in b, and bits above the width
// are dropped.
inline void put(bytes &b, size_t at, uint64_t v, int width, bool big) {
  for (int i = 0; i < width; ++i)
    b[at + (big ? width - 1 - i : i)] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint64_t get(const uint8_t *p, int width, bool big) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i)
    v |= uint64_t{p[big ? width - 1 - i : i]} << (8 * i);
  return v;
}

// The size is big-endian whatever the target's byte order, so no kind is taken. A size of 0x1234
// ends the 12 bytes with 12 34.
inline bytes zlib_header(uint64_t size) {
  bytes h(12);
  memcpy(h.data(), "ZLIB", 4);
  put(h, 4, size, 8, true);
  return h;
}

// K must be an ELF kind, since a plain one gives an empty vector with no room for the fields. In
// the 32-bit form size and addralign keep only their low 32 bits.
inline bytes elf_header(kind k, uint64_t type, uint64_t size,
                        uint64_t addralign) {
  const bool big = is_big(k);
  bytes h(elf_header_size(k));
  put(h, 0, type, 4, big);
  if (is_64(k)) {
    put(h, 4, 0, 4, big);
    put(h, 8, size, 8, big);
    put(h, 16, addralign, 8, big);
  } else {
    put(h, 4, size, 4, big);
    put(h, 8, addralign, 4, big);
  }
  return h;
}

inline bytes cat(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Data that compresses well, with some variety.
inline bytes sample(size_t n, unsigned seed = 1) {
  // Letters come in runs of 7 and the added 0, 1, 2 repeats every 3 bytes, so the pattern recurs
  // after 210 bytes. With seed 1 it starts "efg", and byte 7 is 'b' + 1. Seeds that are equal
  // modulo 10 give the same data.
  bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<uint8_t>("debug_info"[(i / 7 + seed) % 10] + (i % 3));
  return b;
}

// Data that does not compress.
inline bytes noise(size_t n, unsigned seed = 7) {
  bytes b(n);
  // A xorshift generator never leaves the state 0, so the + 1 keeps seed 0 usable. The same seed
  // gives the same bytes on every run.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b[i] = static_cast<uint8_t>(x);
  }
  return b;
}

// Reads all of SEC through a heap buffer made by the library.
inline bool read_all(kel *obj, kel_section *sec, bytes *out) {
  // Starts as a non-null junk value so that a call which leaves buf untouched cannot pass for one
  // that set it to null. The library has to store null or a malloc'ed pointer even when it fails,
  // because free runs either way.
  uint8_t *buf = reinterpret_cast<uint8_t *>(1);
  const bool ok = kel_malloc_and_get_section(obj, sec, &buf);
  out->clear();
  // sec->size is read after the call, so it is the size the section has once its contents were
  // fetched. Success with a null buffer leaves OUT empty.
  if (ok && buf != nullptr) out->assign(buf, buf + sec->size);
  free(buf);
  return ok;
}

}  // namespace compress_test

#endif
