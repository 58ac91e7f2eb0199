// Pieces shared by the hexadecimal text formats (Intel hex, S-records,
// Tektronix hex) and the Verilog writer: a buffered character reader over
// an object's stream, the report of a bad input character, the sections a
// reader makes for runs of data records, and the address-sorted list of
// pending section bytes that the writers keep until the object is closed.
#ifndef KEL_SIMPLE_HEX_TEXT_H
#define KEL_SIMPLE_HEX_TEXT_H

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/diag.h"
#include "kel.h"

namespace kel_simple {

// ---- Reading ----

// Characters of an object's stream, read in blocks.  get() gives the next
// byte or -1 at the end; failed() tells a read error (anything but the end
// of the data) apart from the end.
class hex_input {
 public:
  explicit hex_input(kel *obj) : obj_(obj) {}

  bool seek(kel_file_ptr pos) {
    if (kel_seek(obj_, pos, SEEK_SET) != 0) return false;
    base_ = pos;
    len_ = idx_ = 0;
    end_ = failed_ = false;
    return true;
  }

  int get() {
    if (idx_ < len_) return buf_[idx_++];
    return refill();
  }

  // Position of the next character, from the start of the object.
  kel_file_ptr tell() const { return base_ + static_cast<kel_file_ptr>(idx_); }

  bool failed() const { return failed_; }

  // At the end where a character was needed: the truncation error unless a
  // read error is already recorded.
  void set_truncated() const {
    if (!failed_) kel_set_error(kel_error_file_truncated);
  }

 private:
  int refill() {
    if (end_) return -1;
    base_ += static_cast<kel_file_ptr>(len_);
    len_ = idx_ = 0;
    kel_set_error(kel_error_none);
    const kel_file_ptr n = kel_bread(buf_, sizeof buf_, obj_);
    if (n < static_cast<kel_file_ptr>(sizeof buf_)) {
      end_ = true;
      if (kel_get_error() == kel_error_system_call) failed_ = true;
    }
    if (n <= 0) return -1;
    len_ = static_cast<size_t>(n);
    return buf_[idx_++];
  }

  kel *obj_;
  kel_file_ptr base_ = 0;
  size_t len_ = 0;
  size_t idx_ = 0;
  bool end_ = false;
  bool failed_ = false;
  uint8_t buf_[8192];
};

inline bool is_hex(int c) { return c >= 0 && KEL_HEX_P(c); }
inline unsigned hex_digit(int c) { return KEL_HEX_VALUE(c); }
// The byte of two hexadecimal digits (the caller checked them).
inline unsigned hex_byte(const char *p) {
  return (KEL_HEX_VALUE(p[0]) << 4) | KEL_HEX_VALUE(p[1]);
}

// A character as a report shows it: itself when printable, else a
// backslash and three octal digits.
struct shown_char {
  explicit shown_char(int c) {
    if (c >= 0x20 && c < 0x7f) {
      text[0] = static_cast<char>(c);
      text[1] = '\0';
    } else {
      std::snprintf(text, sizeof text, "\\%03o", static_cast<unsigned>(c) & 0xffu);
    }
  }
  char text[8];
};

// Reports the bad character C (or, for C < 0, the end of the input) met on
// line LINE: the truncation error at the end unless a read error was seen,
// else FORMAT with the character shown as above and kel_error_bad_value.
using bad_char_format = kel_diag_format<kel_diag_object, int, const char *>;

inline void report_bad_char(kel *obj, unsigned line, int c, bool error_seen,
                            bad_char_format format) {
  if (c < 0) {
    if (!error_seen) kel_set_error(kel_error_file_truncated);
    return;
  }
  const shown_char shown(c);
  _kel_report<kel_diag_object, int, const char *>(
      format, kel_diag_object(obj), static_cast<int>(line), shown.text);
  kel_set_error(kel_error_bad_value);
}

// The contents of a section whose bytes are decoded from the text: decoded
// once, on the first request, by DECODE(obj, sec, bytes) into a zeroed pool
// block of the section's size that the section's format data then holds;
// each request copies COUNT bytes at OFFSET out of it.  A range outside the
// section records BAD_RANGE.
template <class Decode>
bool copy_decoded_bytes(kel *obj, kel_section *sec, void *location,
                        kel_file_ptr offset, kel_size_type count,
                        kel_error bad_range, Decode decode) {
  if (offset < 0 || static_cast<uint64_t>(offset) > sec->size ||
      count > sec->size - static_cast<uint64_t>(offset)) {
    kel_set_error(bad_range);
    return false;
  }
  if (count == 0) return true;
  auto *&cached = reinterpret_cast<uint8_t *&>(sec->format_data);
  if (cached == nullptr) {
    auto *bytes = static_cast<uint8_t *>(kel_zalloc(obj, sec->size));
    if (bytes == nullptr || !decode(obj, sec, bytes)) return false;
    cached = bytes;
  }
  std::memcpy(location, cached + offset, count);
  return true;
}

// A section for a run of data records: ".sec%d" numbered by the object's
// section count, allocated and loaded with contents, starting at ADDRESS
// with SIZE bytes whose first record starts at file position FILEPOS.
inline kel_section *make_run_section(kel *obj, kel_vma address,
                                     uint64_t size, kel_file_ptr filepos) {
  char buf[32];
  std::snprintf(buf, sizeof buf, ".sec%u", obj->section_count + 1);
  const size_t len = std::strlen(buf) + 1;
  char *name = static_cast<char *>(kel_alloc(obj, len));
  if (name == nullptr) return nullptr;
  std::memcpy(name, buf, len);
  kel_section *sec = kel_make_section_anyway_with_flags(
      obj, name, KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS);
  if (sec == nullptr) return nullptr;
  sec->vma = sec->lma = address;
  sec->size = size;
  sec->file_offset = filepos;
  return sec;
}

// ---- Writing ----

struct hex_chunk {
  hex_chunk *next;
  uint8_t *data;
  uint64_t address;
  uint64_t size;
};

struct hex_chunk_list {
  hex_chunk *head;
  hex_chunk *tail;

  // Appends after the tail when the address is not below the tail's;
  // otherwise inserts before the first chunk whose address is not below
  // it.
  void insert(hex_chunk *n) {
    n->next = nullptr;
    if (tail != nullptr && tail->address <= n->address) {
      tail->next = n;
      tail = n;
      return;
    }
    hex_chunk **pp = &head;
    while (*pp != nullptr && (*pp)->address < n->address) pp = &(*pp)->next;
    n->next = *pp;
    *pp = n;
    if (n->next == nullptr) tail = n;
  }
};

// Records COUNT bytes of DATA at ADDRESS as a chunk from the object's pool.
inline bool add_chunk(kel *obj, hex_chunk_list &list, kel_vma address,
                      const void *data, uint64_t count) {
  auto *n = static_cast<hex_chunk *>(kel_alloc(obj, sizeof(hex_chunk)));
  if (n == nullptr) return false;
  auto *copy = static_cast<uint8_t *>(kel_alloc(obj, count));
  if (copy == nullptr) return false;
  std::memcpy(copy, data, count);
  n->data = copy;
  n->address = address;
  n->size = count;
  list.insert(n);
  return true;
}

constexpr char upper_digits[] = "0123456789ABCDEF";

inline char *put_hex2(char *p, unsigned v) {
  p[0] = upper_digits[(v >> 4) & 0xf];
  p[1] = upper_digits[v & 0xf];
  return p + 2;
}

// Writes all of BUF; false on a short write.
inline bool write_all(kel *obj, const void *buf, size_t size) {
  return kel_bwrite(buf, size, obj) == static_cast<kel_file_ptr>(size);
}

// Whether the architecture setting succeeds for the hex-text formats: the
// unknown architecture is always accepted.
inline bool hex_set_arch_mach(kel *obj, kel_architecture arch,
                              unsigned long mach) {
  if (kel_default_set_arch_mach(obj, arch, mach)) return true;
  if (arch != kel_arch_unknown) return false;
  kel_set_arch_info(obj, &kel_default_arch_struct);
  return true;
}

}  // namespace kel_simple

#endif  // KEL_SIMPLE_HEX_TEXT_H
