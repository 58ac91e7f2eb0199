// Compressed sections.
//
// Two stored forms exist.  The "ZLIB" form (".zdebug" sections and every
// non-ELF target) is the four bytes "ZLIB", the uncompressed size as a
// big-endian u64, then the zlib data.  An ELF section with SHF_COMPRESSED
// starts with the compression header of its class, in the object's data
// byte order:
//
//   32-bit: ch_type u32, ch_size u32, ch_addralign u32               (12)
//   64-bit: ch_type u32, ch_reserved u32, ch_size u64, ch_addralign u64 (24)
//
// The zlib data is one or more complete zlib streams back to back.
//
// An input section is either read as stored, or prepared for decompression
// (its size becomes the uncompressed size and the contents are inflated
// when they are read), or compressed in memory.  Every decompressed size
// taken from a header is bounded by the amount of compressed data that
// could produce it, so a hostile header cannot make us allocate more than
// a small multiple of the input.

#include "core/compress.h"

#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/file-range.h"
#include "core/reader.h"
#include "kel.h"
#include "kel/compress.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"
#include "kel/support-ctype.h"

namespace {

constexpr int kElf32HeaderSize = 12;
constexpr int kElf64HeaderSize = 24;
constexpr int kMaxHeaderSize = kElf64HeaderSize;
constexpr uint8_t kZlibMagic[4] = {'Z', 'L', 'I', 'B'};

static_assert(KEL_ZLIB_HEADER_SIZE == 12);

// The ELF class (ELFCLASS32 or ELFCLASS64) of an ELF object, 0 when the
// object is not ELF or its target has no class record.
unsigned elf_class_of(const kel *obj) {
  if (obj == nullptr || obj->target == nullptr ||
      obj->target->flavour != kel_flavour_elf)
    return 0;
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  if (bed == nullptr || bed->size_info == nullptr) return 0;
  const unsigned c = bed->size_info->elfclass;
  return c == ELFCLASS32 || c == ELFCLASS64 ? c : 0;
}

constexpr int header_size_of_class(unsigned elfclass) {
  return elfclass == ELFCLASS64   ? kElf64HeaderSize
         : elfclass == ELFCLASS32 ? kElf32HeaderSize
                                  : 0;
}

// Whether SEC's ELF section flags carry SHF_COMPRESSED.
bool has_shf_compressed(const kel_section *sec) {
  const kel_elf_section_data *esd = kel_elf_section_data_of(sec);
  return esd != nullptr && (esd->this_hdr.sh_flags & SHF_COMPRESSED) != 0;
}

// The size the generic contents reader accepts for SEC.
uint64_t valid_size(const kel *obj, const kel_section *sec) {
  return obj->direction != kel_dir_write && sec->raw_size != 0 ? sec->raw_size
                                                                 : sec->size;
}

// Before a heap buffer of COUNT bytes is made for contents that come from
// the file: the stored bytes must be there (the core's file-range rule).
bool count_fits_file(kel *obj, const kel_section *sec, uint64_t count) {
  if ((sec->flags & KEL_SEC_HAS_CONTENTS) == 0 ||
      (sec->flags & KEL_SEC_IN_MEMORY) != 0 || obj->direction == kel_dir_write)
    return true;
  return kel_file_range_exists(obj, static_cast<uint64_t>(sec->file_offset),
                               count, kel_error_file_truncated);
}

// Reads the first COUNT bytes of SEC into a new heap buffer, once the
// bytes are known to exist.
uint8_t *read_into_new_buffer(kel *obj, kel_section *sec, uint64_t count) {
  if (!count_fits_file(obj, sec, count)) return nullptr;
  auto *p = static_cast<uint8_t *>(kel_malloc(count));
  if (p == nullptr) return nullptr;
  if (!kel_get_section_contents(obj, sec, p, 0, count)) {
    std::free(p);
    return nullptr;
  }
  return p;
}

// The fields of an ELF compression header.
struct elf_chdr {
  uint64_t type;
  uint64_t size;
  uint64_t addralign;
};

// Reads the header of class size HSIZE (12 or 24) with OBJ's data
// accessors.
elf_chdr read_elf_chdr(const kel *obj, const uint8_t *p, int hsize) {
  const kel_target *t = obj->target;
  elf_chdr h;
  h.type = t->get_32(p);
  if (hsize == kElf32HeaderSize) {
    h.size = t->get_32(p + 4);
    h.addralign = t->get_32(p + 8);
  } else {
    h.size = t->get_64(p + 8);
    h.addralign = t->get_64(p + 16);
  }
  return h;
}

// Writes an ELF compression header of class size HSIZE with OBJ's data
// accessors (ch_reserved is 0).
void write_elf_chdr(const kel *obj, uint8_t *p, int hsize,
                    const elf_chdr &h) {
  const kel_target *t = obj->target;
  t->put_32(h.type, p);
  if (hsize == kElf32HeaderSize) {
    t->put_32(h.size, p + 4);
    t->put_32(h.addralign, p + 8);
  } else {
    t->put_32(0, p + 4);
    t->put_64(h.size, p + 8);
    t->put_64(h.addralign, p + 16);
  }
}

// The alignment of SEC in bytes; 0 when it cannot be represented.
uint64_t section_alignment(const kel_section *sec) {
  return sec->alignment_power < 64 ? uint64_t{1} << sec->alignment_power : 0;
}

// ch_addralign is the alignment of the uncompressed data, which need not
// be the section's own: the section holds the header and the compressed
// bytes (a 64-bit producer commonly aligns those to 8 while the
// uncompressed debugging data has alignment 1).  Any power of two is a
// valid alignment; 0 means none, like 1.
constexpr bool valid_alignment(uint64_t addralign) {
  return (addralign & (addralign - 1)) == 0;
}

constexpr uint32_t log2_of(uint64_t power_of_two) {
  return power_of_two <= 1 ? 0 : 63 - static_cast<uint32_t>(__builtin_clzll(power_of_two));
}

// Detection over the first N bytes of SEC's stored contents at BYTES (N is
// at least the header size to examine).  HSIZE is the ELF header size of
// the section (0: the "ZLIB" form).
bool detect(kel *obj, kel_section *sec, const uint8_t *bytes, int *hsize,
            uint64_t *uncompressed) {
  *uncompressed = sec->size;
  if (*hsize != 0) {
    if (!kel_check_compression_header(obj, bytes, sec, uncompressed)) {
      *uncompressed = sec->size;
      *hsize = -1;
    }
    return true;
  }
  if (std::memcmp(bytes, kZlibMagic, sizeof kZlibMagic) != 0) return false;
  // A string table that happens to begin with those letters.
  if (sec->name != nullptr && std::strcmp(sec->name, ".debug_str") == 0 &&
      KEL_ISPRINT(bytes[4]))
    return false;
  *uncompressed = kel_getb64(bytes + 4);
  return true;
}

// Reads the first COUNT bytes of SEC as stored, whatever its state.
bool read_stored_header(kel *obj, kel_section *sec, uint8_t *out,
                        int count) {
  if (valid_size(obj, sec) < static_cast<uint64_t>(count)) return false;
  const unsigned saved = sec->compression_state;
  sec->compression_state = compression_none;
  const bool ok = kel_get_section_contents(obj, sec, out, 0, count);
  sec->compression_state = saved;
  return ok;
}

// An inflate stream that is always ended.
class inflater {
 public:
  inflater() = default;
  inflater(const inflater &) = delete;
  inflater &operator=(const inflater &) = delete;
  ~inflater() {
    if (live_) inflateEnd(&strm_);
  }
  bool init() {
    live_ = inflateInit(&strm_) == Z_OK;
    return live_;
  }
  z_stream &stream() { return strm_; }

 private:
  z_stream strm_{};
  bool live_ = false;
};

}  // namespace

// ---- Inflation ----

bool decompress_contents(const uint8_t *compressed, uint64_t compressed_size,
                         uint8_t *out, uint64_t out_size) {
  inflater inf;
  if (!inf.init()) return false;
  z_stream &strm = inf.stream();
  strm.next_in = const_cast<Bytef *>(compressed);
  strm.next_out = out;
  uint64_t in_left = compressed_size;
  uint64_t out_left = out_size;
  bool stream_ended = false;
  // zlib counts in 32 bits: larger buffers are fed in pieces.
  while (in_left > 0 && out_left > 0) {
    const uInt in_chunk = in_left > UINT_MAX ? UINT_MAX : static_cast<uInt>(in_left);
    const uInt out_chunk = out_left > UINT_MAX ? UINT_MAX : static_cast<uInt>(out_left);
    strm.avail_in = in_chunk;
    strm.avail_out = out_chunk;
    const int rc = inflate(&strm, Z_FINISH);
    const uint64_t consumed = in_chunk - strm.avail_in;
    const uint64_t produced = out_chunk - strm.avail_out;
    in_left -= consumed;
    out_left -= produced;
    if (rc == Z_STREAM_END) {
      stream_ended = true;
      // The next stream, if any, starts where this one ended.
      if (inflateReset(&strm) != Z_OK) return false;
      continue;
    }
    stream_ended = false;
    // Only a piece boundary may stop a stream in the middle.
    const bool piece_limited = in_chunk < in_left + consumed ||
                               out_chunk < out_left + produced;
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || !piece_limited ||
        (consumed == 0 && produced == 0))
      return false;
  }
  return stream_ended && out_left == 0;
}

// ---- Headers ----

KEL_API int kel_get_compression_header_size(kel *obj, kel_section *sec) {
  const unsigned elfclass = elf_class_of(obj);
  if (elfclass == 0) return 0;
  if (sec == nullptr) {
    if ((obj->flags & KEL_FLAG_COMPRESS_ELF_HEADER) == 0) return 0;
  } else if (!has_shf_compressed(sec)) {
    return 0;
  }
  return header_size_of_class(elfclass);
}

KEL_API bool kel_check_compression_header(kel *obj, const uint8_t *contents,
                                          kel_section *sec,
                                          kel_size_type *uncompressed_size) {
  if (sec == nullptr || contents == nullptr) return false;
  const int hsize = kel_get_compression_header_size(obj, sec);
  if (hsize == 0) return false;
  const elf_chdr h = read_elf_chdr(obj, contents, hsize);
  if (h.type != ELFCOMPRESS_ZLIB || !valid_alignment(h.addralign)) return false;
  *uncompressed_size = h.size;
  return true;
}

KEL_API void kel_update_compression_header(kel *obj, uint8_t *contents,
                                           kel_section *sec) {
  if ((obj->flags & KEL_FLAG_COMPRESS) == 0) KEL_ABORT();
  kel_elf_section_data *esd =
      elf_class_of(obj) != 0 ? kel_elf_section_data_of(sec) : nullptr;
  if (elf_class_of(obj) != 0 &&
      (obj->flags & KEL_FLAG_COMPRESS_ELF_HEADER) != 0) {
    const int hsize = kel_get_compression_header_size(obj, nullptr);
    if (esd != nullptr) esd->this_hdr.sh_flags |= SHF_COMPRESSED;
    write_elf_chdr(obj, contents, hsize,
                   elf_chdr{ELFCOMPRESS_ZLIB, sec->size, section_alignment(sec)});
    return;
  }
  if (esd != nullptr) esd->this_hdr.sh_flags &= ~uint64_t{SHF_COMPRESSED};
  std::memcpy(contents, kZlibMagic, sizeof kZlibMagic);
  kel_putb64(sec->size, contents + 4);
}

// ---- Detection ----

KEL_API bool kel_is_section_compressed_with_header(
    kel *obj, kel_section *sec, int *header_size,
    kel_size_type *uncompressed_size) {
  int hsize = kel_get_compression_header_size(obj, sec);
  const int count = hsize != 0 ? hsize : KEL_ZLIB_HEADER_SIZE;
  uint8_t header[kMaxHeaderSize];
  uint64_t uncompressed = sec->size;
  bool compressed = read_stored_header(obj, sec, header, count);
  if (compressed) compressed = detect(obj, sec, header, &hsize, &uncompressed);
  *header_size = hsize;
  *uncompressed_size = uncompressed;
  return compressed;
}

KEL_API bool kel_is_section_compressed(kel *obj, kel_section *sec) {
  int hsize;
  kel_size_type uncompressed;
  return kel_is_section_compressed_with_header(obj, sec, &hsize,
                                               &uncompressed) &&
         hsize >= 0 && uncompressed != 0;
}

// ---- Preparing decompression ----

KEL_API bool kel_init_section_decompress_status(kel *obj, kel_section *sec) {
  const int hsize = kel_get_compression_header_size(obj, sec);
  const int count = hsize != 0 ? hsize : KEL_ZLIB_HEADER_SIZE;
  uint8_t header[kMaxHeaderSize];
  if (sec->raw_size != 0 || sec->contents != nullptr ||
      sec->compression_state != compression_none ||
      !read_stored_header(obj, sec, header, count)) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  kel_size_type uncompressed;
  if (hsize == 0) {
    if (std::memcmp(header, kZlibMagic, sizeof kZlibMagic) != 0) {
      kel_set_error(kel_error_wrong_format);
      return false;
    }
    uncompressed = kel_getb64(header + 4);
  } else if (!kel_check_compression_header(obj, header, sec, &uncompressed)) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  if (!kel_decompressed_size_plausible(uncompressed, sec->size - count)) {
    kel_set_error(kel_error_bad_value);
    return false;
  }
  sec->compressed_size = sec->size;
  sec->size = uncompressed;
  sec->compression_state = decompression_sized;
  // The section now stands for the uncompressed data and takes its
  // alignment.
  if (hsize != 0)
    sec->alignment_power = log2_of(read_elf_chdr(obj, header, hsize).addralign);
  return true;
}

// ---- Reading whole contents ----

KEL_API bool kel_get_full_section_contents(kel *obj, kel_section *sec,
                                           uint8_t **buffer) {
  const uint64_t size = valid_size(obj, sec);
  if (size == 0) {
    *buffer = nullptr;
    return true;
  }
  uint8_t *p = *buffer;
  switch (sec->compression_state) {
    case compression_none: {
      if (p == nullptr) {
        p = read_into_new_buffer(obj, sec, size);
        if (p == nullptr) return false;
      } else if (!kel_get_section_contents(obj, sec, p, 0, size)) {
        return false;
      }
      *buffer = p;
      return true;
    }

    case compression_done:
      if (sec->contents == nullptr) {
        kel_set_error(kel_error_invalid_operation);
        return false;
      }
      if (p == nullptr) {
        p = static_cast<uint8_t *>(kel_malloc(size));
        if (p == nullptr) return false;
      }
      if (p != sec->contents) std::memcpy(p, sec->contents, size);
      *buffer = p;
      return true;

    case decompression_sized: {
      const uint64_t stored = sec->compressed_size;
      const int hsize = kel_get_compression_header_size(obj, sec);
      const uint64_t skip = hsize != 0 ? hsize : KEL_ZLIB_HEADER_SIZE;
      if (stored < skip ||
          !kel_decompressed_size_plausible(size, stored - skip)) {
        kel_set_error(kel_error_bad_value);
        return false;
      }
      // Read the stored bytes as an ordinary section of that size.
      const unsigned saved_state = sec->compression_state;
      const uint64_t saved_raw = sec->raw_size;
      const uint64_t saved_size = sec->size;
      sec->compression_state = compression_none;
      sec->raw_size = 0;
      sec->size = stored;
      uint8_t *compressed = read_into_new_buffer(obj, sec, stored);
      sec->compression_state = saved_state;
      sec->raw_size = saved_raw;
      sec->size = saved_size;
      if (compressed == nullptr) return false;
      if (p == nullptr) {
        p = static_cast<uint8_t *>(kel_malloc(size));
        if (p == nullptr) {
          std::free(compressed);
          return false;
        }
      }
      const bool ok =
          decompress_contents(compressed + skip, stored - skip, p, size);
      std::free(compressed);
      if (!ok) {
        kel_set_error(kel_error_bad_value);
        if (p != *buffer) std::free(p);
        return false;
      }
      *buffer = p;
      return true;
    }

    default:
      KEL_ABORT();
  }
}

KEL_API bool kel_malloc_and_get_section(kel *obj, kel_section *sec,
                                        uint8_t **buf) {
  *buf = nullptr;
  return kel_get_full_section_contents(obj, sec, buf);
}

KEL_API void kel_cache_section_contents(kel_section *sec, void *contents) {
  if (sec->compression_state == decompression_sized)
    sec->compression_state = compression_done;
  sec->contents = static_cast<uint8_t *>(contents);
  sec->flags |= KEL_SEC_IN_MEMORY;
}

// ---- Compression ----

uint64_t kel_compress_section_contents(kel *obj, kel_section *sec,
                                       uint8_t *buffer, uint64_t size) {
  int new_hsize = kel_get_compression_header_size(obj, nullptr);
  if (new_hsize == 0) new_hsize = KEL_ZLIB_HEADER_SIZE;

  // The contents given are the section's current contents: look at them
  // for a header instead of reading the section again.
  int old_hsize = kel_get_compression_header_size(obj, sec);
  uint64_t old_uncompressed = sec->size;
  const int probe = old_hsize != 0 ? old_hsize : KEL_ZLIB_HEADER_SIZE;
  const bool compressed =
      size >= static_cast<uint64_t>(probe) &&
      detect(obj, sec, buffer, &old_hsize, &old_uncompressed);

  if (!compressed) {
    const uLong bound = compressBound(size);
    uint8_t *block = static_cast<uint8_t *>(kel_alloc(obj, new_hsize + bound));
    if (block == nullptr) return 0;
    uLongf packed = bound;
    if (compress(block + new_hsize, &packed, buffer, size) != Z_OK) {
      kel_release(obj, block);
      kel_set_error(kel_error_bad_value);
      return 0;
    }
    if (new_hsize + packed < size) {
      kel_update_compression_header(obj, block, sec);
      std::free(buffer);
      sec->contents = block;
      sec->size = new_hsize + packed;
      sec->compression_state = compression_done;
    } else {
      // Compression would not make the section smaller.
      kel_release(obj, block);
      sec->contents = buffer;
      sec->compression_state = compression_none;
    }
    return size;
  }

  // Already compressed.  An ELF header that is not valid (another
  // algorithm, a wrong alignment) cannot be converted or inflated.
  if (old_hsize < 0) {
    kel_set_error(kel_error_bad_value);
    return 0;
  }
  if (old_hsize == 0) old_hsize = KEL_ZLIB_HEADER_SIZE;
  const uint64_t zlib_size = size - old_hsize;
  if (!kel_decompressed_size_plausible(old_uncompressed, zlib_size)) {
    kel_set_error(kel_error_bad_value);
    return 0;
  }

  if (new_hsize + zlib_size > old_uncompressed) {
    // The header form asked for would make the section larger than its
    // uncompressed contents: keep them uncompressed.
    uint8_t *block = static_cast<uint8_t *>(kel_alloc(obj, old_uncompressed));
    if (block == nullptr && old_uncompressed != 0) return 0;
    if (!decompress_contents(buffer + old_hsize, zlib_size, block,
                             old_uncompressed)) {
      if (block != nullptr) kel_release(obj, block);
      kel_set_error(kel_error_bad_value);
      return 0;
    }
    std::free(buffer);
    sec->size = old_uncompressed;
    sec->contents = block;
    sec->compression_state = compression_done;
    return old_uncompressed;
  }

  // Move the zlib data behind a header of the other form.
  uint8_t *block = static_cast<uint8_t *>(kel_alloc(obj, new_hsize + zlib_size));
  if (block == nullptr) return 0;
  sec->size = old_uncompressed;
  kel_update_compression_header(obj, block, sec);
  std::memcpy(block + new_hsize, buffer + old_hsize, zlib_size);
  std::free(buffer);
  sec->contents = block;
  sec->size = new_hsize + zlib_size;
  sec->compression_state = compression_done;
  return size;
}

KEL_API bool kel_init_section_compress_status(kel *obj, kel_section *sec) {
  const uint64_t size = sec->size;
  if (obj->direction != kel_dir_read || size == 0 || sec->raw_size != 0 ||
      sec->contents != nullptr || sec->compression_state != compression_none) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  if (!count_fits_file(obj, sec, size)) return false;
  uint8_t *buffer = static_cast<uint8_t *>(kel_malloc(size));
  if (buffer == nullptr) return false;
  if (!kel_get_section_contents(obj, sec, buffer, 0, size)) {
    std::free(buffer);
    return false;
  }
  if (kel_compress_section_contents(obj, sec, buffer, size) == 0) {
    std::free(buffer);
    return false;
  }
  return true;
}

KEL_API bool kel_compress_section(kel *obj, kel_section *sec,
                                  uint8_t *contents) {
  const uint64_t size = sec->size;
  if (obj->direction != kel_dir_write || size == 0 || contents == nullptr ||
      sec->contents != nullptr || sec->compressed_size != 0 ||
      sec->compression_state != compression_none) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  return kel_compress_section_contents(obj, sec, contents, size) != 0;
}

// ---- Class conversion on copy ----

namespace {

// The header size of ISEC when its compression header must be rewritten
// for OUT_OBJ (both ELF of different classes, ISEC with SHF_COMPRESSED, the
// input not being decompressed), else 0.
int header_to_convert(kel *in_obj, kel_section *isec, kel *out_obj) {
  const unsigned in_class = elf_class_of(in_obj);
  const unsigned out_class = elf_class_of(out_obj);
  if (in_class == 0 || out_class == 0 || in_class == out_class) return 0;
  if ((in_obj->flags & KEL_FLAG_DECOMPRESS) != 0) return 0;
  return kel_get_compression_header_size(in_obj, isec);
}

}  // namespace

KEL_API kel_size_type kel_convert_section_size(kel *in_obj, kel_section *isec,
                                               kel *out_obj, kel_size_type size) {
  const int hsize = header_to_convert(in_obj, isec, out_obj);
  if (hsize == 0) return size;
  constexpr uint64_t delta = kElf64HeaderSize - kElf32HeaderSize;
  if (hsize == kElf32HeaderSize) return size + delta;
  // Contents too short for their header are left to fail in the
  // conversion of the contents.
  return size >= static_cast<uint64_t>(hsize) ? size - delta : size;
}

KEL_API bool kel_convert_section_contents(kel *in_obj, kel_section *isec,
                                          kel *out_obj, uint8_t **contents,
                                          kel_size_type *size) {
  const int hsize = header_to_convert(in_obj, isec, out_obj);
  if (hsize == 0) return true;
  uint8_t *in = *contents;
  const uint64_t in_size = *size;
  if (in == nullptr || in_size < static_cast<uint64_t>(hsize)) {
    kel_set_error(kel_error_bad_value);
    return false;
  }
  const elf_chdr h = read_elf_chdr(in_obj, in, hsize);
  // Only a zlib header is understood; never relabel another algorithm.
  if (h.type != ELFCOMPRESS_ZLIB) {
    kel_set_error(kel_error_bad_value);
    return false;
  }
  const uint64_t data_size = in_size - hsize;
  if (hsize == kElf32HeaderSize) {
    uint8_t *out = static_cast<uint8_t *>(kel_malloc(kElf64HeaderSize + data_size));
    if (out == nullptr) return false;
    write_elf_chdr(out_obj, out, kElf64HeaderSize, h);
    std::memcpy(out + kElf64HeaderSize, in + kElf32HeaderSize, data_size);
    std::free(in);
    *contents = out;
    *size = kElf64HeaderSize + data_size;
    return true;
  }
  // 64 to 32 bits: the values must fit the narrower fields.
  if (h.size > UINT32_MAX || h.addralign > UINT32_MAX) {
    kel_set_error(kel_error_bad_value);
    return false;
  }
  std::memmove(in + kElf32HeaderSize, in + kElf64HeaderSize, data_size);
  write_elf_chdr(out_obj, in, kElf32HeaderSize, h);
  *size = kElf32HeaderSize + data_size;
  return true;
}
