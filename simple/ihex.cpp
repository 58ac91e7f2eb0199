// Intel hex: lines of ':' count, 16-bit address, type, data and checksum.
// Reading scans the file once into one section per run of contiguous data
// records and decodes a section's bytes again when they are first asked
// for; writing keeps the section bytes in address order until the object
// is closed and then writes data records of at most 16 bytes with the
// extended address records their addresses need.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/archive/archive.h"
#include "core/diag.h"
#include "core/target-defaults.h"
#include "simple/constants.h"
#include "simple/hex-text.h"

using namespace kel_simple;

namespace {

// Converts between Intel hex text and sections. Recognition checks the first record header, then
// scans the whole file, verifying checksums and making sections that remember the file position of
// their first record. Contents are decoded from that position on the first request, which works
// because a section covers consecutive data records with no other record type between them. When
// writing, section bytes are queued in the object's ihex_data, and the records are produced in one
// pass at the end. Reader and writer both form an address as segment base plus linear base plus a
// 16-bit record address.
constexpr unsigned ihex_data_record = 0;
constexpr unsigned ihex_end_record = 1;
constexpr unsigned ihex_ext_segment = 2;
constexpr unsigned ihex_start_segment = 3;
constexpr unsigned ihex_ext_linear = 4;
constexpr unsigned ihex_start_linear = 5;

// Private data of an object, made by ihex_mkobject for reading and writing alike. The chunk list
// is filled by ihex_set_section_contents and consumed by ihex_write_object_contents.
struct ihex_data {
  hex_chunk_list chunks;
};

void ihex_bad_byte(kel *obj, unsigned line, int c, bool error) {
  report_bad_char(obj, line, c, error, "%B:%d: unexpected character `%s' in Intel Hex file");
}

// Reads N characters that must all be hexadecimal digits into BUF.
bool read_hex_chars(kel *obj, hex_input &in, char *buf, size_t n,
                    unsigned line) {
  // The end of the input and a wrong character leave different errors: truncation for the first, a
  // bad value with a report for the second. ihex_read_section relies on that difference. N may be
  // 0, which succeeds without reading.
  for (size_t i = 0; i < n; ++i) {
    const int c = in.get();
    if (!is_hex(c)) {
      if (c < 0)
        in.set_truncated();
      else
        ihex_bad_byte(obj, line, c, false);
      return false;
    }
    buf[i] = static_cast<char>(c);
  }
  return true;
}

// Walks the file from the start, creating sections and the start address as it goes. A failure can
// come after some sections have been made, and the caller has to deal with that.
bool ihex_scan(kel *obj) {
  hex_input in(obj);
  if (!in.seek(0)) return false;

  kel_vma start = 0;
  // The section that the next data record may extend. It is null at the start and after any base
  // or start address record.
  kel_section *current = nullptr;
  uint64_t extbase = 0;
  uint64_t segbase = 0;
  unsigned line = 1;
  // Room for the largest record after its ':': 8 header digits, 255 data bytes as 510 digits and 2
  // checksum digits. The buffer is not NUL-terminated.
  char buf[8 + 255 * 2 + 2];

  for (;;) {
    const int c = in.get();
    // Running out of data between records is accepted even without an end record; a read error is
    // not.
    if (c < 0) {
      if (in.failed()) return false;
      break;
    }
    // Only '\n' advances the line number, so a "\r\n" ending counts once.
    if (c == '\r') continue;
    if (c == '\n') {
      ++line;
      continue;
    }
    if (c != ':') {
      ihex_bad_byte(obj, line, c, false);
      return false;
    }
    // The reader has already passed the ':', so one is taken off. The section then points at the
    // ':' itself, where ihex_read_section expects to begin.
    const kel_file_ptr filepos = in.tell() - 1;
    if (!read_hex_chars(obj, in, buf, 8, line)) return false;
    const unsigned count = hex_byte(buf);
    const unsigned addr = (hex_byte(buf + 2) << 8) | hex_byte(buf + 4);
    const unsigned type = hex_byte(buf + 6);
    if (!read_hex_chars(obj, in, buf + 8, count * 2 + 2, line)) return false;
    const char *data = buf + 8;

    // The address is added whole and again shifted right by 8. Its high byte within the whole
    // value is a multiple of 256 and vanishes in the final mask, so each byte counts once. For
    // count 1, address 0x0102, type 0 and data 0xFF the sum is 0x203, and the expected checksum is
    // 0xFD.
    unsigned chksum = count + addr + (addr >> 8) + type;
    for (unsigned i = 0; i < count; ++i) chksum += hex_byte(data + 2 * i);
    const unsigned expected = (0u - chksum) & 0xff;
    const unsigned found = hex_byte(data + 2 * count);
    if (expected != found) {
      _kel_report("%B:%u: bad checksum in Intel Hex file (expected %u, found %u)",
                  kel_diag_object(obj), line, expected, found);
      kel_set_error(kel_error_bad_value);
      return false;
    }

    switch (type) {
      case ihex_data_record: {
        const kel_vma address = extbase + segbase + addr;
        // A record that starts exactly where the section ends extends it: 16 bytes at 0x100
        // followed by a record at 0x110 make one section. A gap or a step backwards starts a new
        // section, and an empty record does not create one.
        if (current != nullptr && current->vma + current->size == address) {
          current->size += count;
        } else if (count != 0) {
          current = make_run_section(obj, address, count, filepos);
          if (current == nullptr) return false;
        }
        break;
      }
      case ihex_end_record:
        // The end record's own address serves as the start address when no earlier record gave a
        // non-zero one. Whatever follows the end record is not read.
        if (start == 0) start = addr;
        obj->start_address = start;
        return true;
      case ihex_ext_segment:
        if (count != 2) {
          _kel_report("%B:%u: bad extended address record length in Intel Hex file",
                      kel_diag_object(obj), line);
          kel_set_error(kel_error_bad_value);
          return false;
        }
        // Bytes 10 00 give 0x1000, shifted to a base of 0x10000. The linear base is left as it
        // was, since data addresses add both.
        segbase = static_cast<uint64_t>((hex_byte(data) << 8) | hex_byte(data + 2)) << 4;
        // Ending the run here keeps the new record outside any section, even if the next data
        // address happens to be contiguous; ihex_read_section rejects anything but data records.
        current = nullptr;
        break;
      case ihex_start_segment:
        if (count != 4) {
          _kel_report("%B:%u: bad extended start address length in Intel Hex file",
                      kel_diag_object(obj), line);
          kel_set_error(kel_error_bad_value);
          return false;
        }
        // Segment times 16 plus offset: bytes 10 00 23 45 give 0x10000 + 0x2345 = 0x12345.
        start += (static_cast<kel_vma>((hex_byte(data) << 8) | hex_byte(data + 2)) << 4) +
                 ((hex_byte(data + 4) << 8) | hex_byte(data + 6));
        current = nullptr;
        break;
      case ihex_ext_linear:
        if (count != 2) {
          _kel_report("%B:%u: bad extended linear address record length in Intel Hex file",
                      kel_diag_object(obj), line);
          kel_set_error(kel_error_bad_value);
          return false;
        }
        // Bytes 00 10 give a base of 0x100000. An earlier segment base stays in force until a
        // segment record changes it, which is why the writer resets it explicitly.
        extbase = static_cast<uint64_t>((hex_byte(data) << 8) | hex_byte(data + 2)) << 16;
        current = nullptr;
        break;
      case ihex_start_linear:
        if (count != 2 && count != 4) {
          _kel_report("%B:%u: bad extended linear start address length in Intel Hex file",
                      kel_diag_object(obj), line);
          kel_set_error(kel_error_bad_value);
          return false;
        }
        // Two bytes are the upper half of an address and are added to the start so far; four bytes
        // are a complete address and replace it.
        if (count == 2) {
          start += static_cast<kel_vma>((hex_byte(data) << 8) | hex_byte(data + 2)) << 16;
        } else {
          start = (static_cast<kel_vma>(hex_byte(data)) << 24) |
                  (hex_byte(data + 2) << 16) | (hex_byte(data + 4) << 8) |
                  hex_byte(data + 6);
        }
        current = nullptr;
        break;
      default:
        _kel_report("%B:%u: unrecognized ihex type %u in Intel Hex file",
                    kel_diag_object(obj), line, type);
        kel_set_error(kel_error_bad_value);
        return false;
    }
  }
  obj->start_address = start;
  return true;
}

// The zeroed block gives an empty chunk list, with head and tail both null, as insert expects.
bool ihex_mkobject(kel *obj) {
  auto *tdata = static_cast<ihex_data *>(kel_zalloc(obj, sizeof(ihex_data)));
  if (tdata == nullptr) return false;
  obj->format_data = tdata;
  return true;
}

// Tests the cheap header first, so most files of other formats are refused before a full scan and
// before any data is made for the object.
const kel_target *ihex_object_p(kel *obj) {
  hex_init();
  if (kel_seek(obj, 0, SEEK_SET) != 0) return nullptr;
  // The ':' and the 8 digits for count, address and type, the shortest prefix that can be judged.
  uint8_t b[9];
  kel_set_error(kel_error_none);
  // The error was cleared before the read, so a system call error found now comes from this read
  // and is kept. A file that is merely too short is reported as the wrong format.
  if (kel_bread(b, 9, obj) != 9) {
    if (kel_get_error() != kel_error_system_call)
      kel_set_error(kel_error_wrong_format);
    return nullptr;
  }
  if (b[0] != ':') {
    kel_set_error(kel_error_wrong_format);
    return nullptr;
  }
  for (int i = 1; i <= 8; ++i)
    if (!is_hex(b[i])) {
      kel_set_error(kel_error_wrong_format);
      return nullptr;
    }
  // Digits 7 and 8 hold the record type; anything above 5 is not a type that the scan knows.
  if (((hex_digit(b[7]) << 4) | hex_digit(b[8])) > ihex_start_linear) {
    kel_set_error(kel_error_wrong_format);
    return nullptr;
  }

  // Kept so that a failed attempt hands the object back with the format data it came with.
  void *previous = obj->format_data;
  if (!ihex_mkobject(obj) || !ihex_scan(obj)) {
    // The sections already made go with the core's reset; the data made
    // here stays in the pool until the object is closed.
    obj->format_data = previous;
    return nullptr;
  }
  return obj->target;
}

// Decodes the bytes of SEC from its first record onwards into CONTENTS.
bool ihex_read_section(kel *obj, kel_section *sec, uint8_t *contents) {
  hex_input in(obj);
  if (!in.seek(sec->file_offset)) return false;
  uint64_t stored = 0;
  char buf[8 + 255 * 2 + 2];
  while (stored < sec->size) {
    int c;
    do c = in.get();
    while (c == '\r' || c == '\n');
    if (c < 0) break;
    if (c != ':') kel_assert("ihex", 566);
    // The scan checked every digit; a file changed since then cannot be
    // decoded.
    if (!read_hex_chars(obj, in, buf, 8, 0)) {
      // Truncation leaves the loop so that the length check at the end reports it; other errors
      // are returned as they are.
      if (kel_get_error() == kel_error_file_truncated) break;
      return false;
    }
    const unsigned count = hex_byte(buf);
    const unsigned type = hex_byte(buf + 6);
    if (type != ihex_data_record) {
      _kel_report("%B: internal error in ihex_read_section", kel_diag_object(obj));
      kel_set_error(kel_error_bad_value);
      return false;
    }
    // A record larger than the space left would run past CONTENTS, so decoding stops here and the
    // length check fails.
    if (count > sec->size - stored) break;
    if (!read_hex_chars(obj, in, buf + 8, count * 2, 0)) {
      if (kel_get_error() == kel_error_file_truncated) break;
      return false;
    }
    for (unsigned i = 0; i < count; ++i)
      contents[stored++] = static_cast<uint8_t>(hex_byte(buf + 8 + 2 * i));
    // Steps over the checksum digits without comparing them, as the scan did that. After the last
    // record they are left unread because the loop is about to end.
    if (stored < sec->size && !read_hex_chars(obj, in, buf, 2, 0)) {
      if (kel_get_error() == kel_error_file_truncated) break;
      return false;
    }
  }
  // Reached with too few bytes when the text ended early or a record did not fit. A read error
  // keeps its own error code instead of being replaced.
  if (stored != sec->size) {
    if (in.failed()) return false;
    _kel_report("%B: bad section length in ihex_read_section", kel_diag_object(obj));
    kel_set_error(kel_error_bad_value);
    return false;
  }
  return true;
}

// The section's bytes are cached after the first successful decode, so later requests are plain
// copies. A range outside the section is reported as a bad value.
bool ihex_get_section_contents(kel *obj, kel_section *sec,
                                          void *location, kel_file_ptr offset,
                                          kel_size_type count) {
  return copy_decoded_bytes(obj, sec, location, offset, count, kel_error_bad_value,
                            ihex_read_section);
}

// Nothing is written to the file yet: the bytes are copied into the chunk list, so the caller's
// buffer can be reused and sections can arrive in any address order.
bool ihex_set_section_contents(kel *obj, kel_section *sec,
                                          const void *location,
                                          kel_file_ptr offset,
                                          kel_size_type count) {
  // Both flags are needed here. Other sections are ignored and reported as success.
  if (count == 0 || (sec->flags & KEL_SEC_ALLOC) == 0 ||
      (sec->flags & KEL_SEC_LOAD) == 0)
    return true;
  auto *tdata = static_cast<ihex_data *>(obj->format_data);
  if (tdata == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  // Records carry the load address, not the virtual one.
  return add_chunk(obj, tdata->chunks, sec->lma + static_cast<uint64_t>(offset),
                   location, count);
}

// One record: ':', count, address, type, data, checksum, "\r\n".
bool ihex_write_record(kel *obj, unsigned count, unsigned addr,
                       unsigned type, const uint8_t *data) {
  // 13 is the ':', 2 count digits, 4 address digits, 2 type digits, 2 checksum digits and "\r\n";
  // each data byte adds 2 more. The count must not exceed 255.
  char buf[13 + 255 * 2];
  char *p = buf;
  *p++ = ':';
  p = put_hex2(p, count);
  p = put_hex2(p, (addr >> 8) & 0xff);
  p = put_hex2(p, addr & 0xff);
  p = put_hex2(p, type);
  // The same sum that ihex_scan checks; its low byte negated makes all the record's bytes add up
  // to 0 modulo 256.
  unsigned chksum = count + addr + (addr >> 8) + type;
  for (unsigned i = 0; i < count; ++i) {
    p = put_hex2(p, data[i]);
    chksum += data[i];
  }
  p = put_hex2(p, (0u - chksum) & 0xff);
  *p++ = '\r';
  *p++ = '\n';
  return write_all(obj, buf, static_cast<size_t>(p - buf));
}

// Relies on the chunks being in ascending address order, since a new base is chosen only when an
// address lies above the current 64 KiB window.
bool ihex_write_object_contents(kel *obj) {
  auto *tdata = static_cast<ihex_data *>(obj->format_data);
  uint64_t segbase = 0;
  uint64_t extbase = 0;
  for (const hex_chunk *l = tdata != nullptr ? tdata->chunks.head : nullptr;
       l != nullptr; l = l->next) {
    kel_vma where = l->address;
    const uint8_t *p = l->data;
    uint64_t count = l->size;
    while (count > 0) {
      uint64_t now = count < 16 ? count : 16;
      // A record address has 16 bits, so anything beyond base + 0xffff needs a new base record
      // first.
      if (where > segbase + extbase + 0xffff) {
        if (where <= 0xfffff) {
          if (extbase != 0) kel_assert("ihex", 793);
          // Addresses up to 0xfffff use a segment base. For 0x12345 it is 0x10000, sent as bytes
          // 10 00, which the reader shifts back to 0x10000.
          segbase = where & 0xf0000;
          const uint8_t addr[2] = {static_cast<uint8_t>(segbase >> 12), 0};
          if (!ihex_write_record(obj, 2, 0, ihex_ext_segment, addr)) return false;
        } else {
          // Readers that add both bases would place the data too high if the old segment base
          // remained, so it is set to 0 before the linear base is sent.
          if (segbase != 0) {
            const uint8_t addr[2] = {0, 0};
            if (!ihex_write_record(obj, 2, 0, ihex_ext_segment, addr)) return false;
            segbase = 0;
          }
          // The mask keeps bits 16 to 31 only. An address above 32 bits would lose its top part,
          // so it is rejected before the base record is written.
          extbase = where & 0xffff0000u;
          if (where > 0xffffffffu) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%016" PRIx64, static_cast<uint64_t>(where));
            _kel_report("%s: address 0x%s out of range for Intel Hex file",
                        static_cast<const char *>(obj->filename != nullptr ? obj->filename : ""),
                        static_cast<const char *>(buf));
            kel_set_error(kel_error_bad_value);
            return false;
          }
          const uint8_t addr[2] = {static_cast<uint8_t>(extbase >> 24),
                                   static_cast<uint8_t>(extbase >> 16)};
          if (!ihex_write_record(obj, 2, 0, ihex_ext_linear, addr)) return false;
        }
      }
      const uint64_t rec_addr = where - segbase - extbase;
      // Cuts a record at the end of the 64 KiB window so its address cannot wrap. With 16 bytes at
      // 0xfff8, 8 go out now; the next address, 0x10000, triggers a new base record.
      if (rec_addr + now > 0x10000) now = 0x10000 - rec_addr;
      if (!ihex_write_record(obj, static_cast<unsigned>(now),
                             static_cast<unsigned>(rec_addr), ihex_data_record, p))
        return false;
      where += now;
      p += now;
      count -= now;
    }
  }

  const kel_vma start = obj->start_address;
  // A start address of 0 is treated as not set and gets no record.
  if (start != 0) {
    if (start <= 0xfffff) {
      // The segment takes bits 16 to 19 and the offset the low 16 bits: 0x12345 becomes 10 00 23
      // 45, which ihex_scan turns back into 0x12345.
      const uint8_t startbuf[4] = {static_cast<uint8_t>((start & 0xf0000) >> 12), 0,
                                   static_cast<uint8_t>(start >> 8),
                                   static_cast<uint8_t>(start)};
      if (!ihex_write_record(obj, 4, 0, ihex_start_segment, startbuf)) return false;
    } else {
      const uint8_t startbuf[4] = {
          static_cast<uint8_t>(start >> 24), static_cast<uint8_t>(start >> 16),
          static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start)};
      if (!ihex_write_record(obj, 4, 0, ihex_start_linear, startbuf)) return false;
    }
  }
  // With no data the null pointer is not touched; the line is ":00000001FF".
  return ihex_write_record(obj, 0, 0, ihex_end_record, nullptr);
}

bool ihex_set_arch_mach(kel *obj, kel_architecture arch,
                                   unsigned long mach) {
  return hex_set_arch_mach(obj, arch, mach);
}

int ihex_sizeof_headers(kel *, kel_link_info *) { return 0; }

// The format has no symbols, so the table needs no space and the count is 0.
long ihex_no_symbols(kel *) { return 0; }
long ihex_no_symtab(kel *, kel_symbol **) { return 0; }

constexpr kel_target make_ihex_vec() {
  kel_target t = kel_with_archive_output_slots(kel_target_from_defaults(
      kel_simple::constants("ihex", kel_flavour_ihex, kel_simple::ihex_file_flags,
                            kel_simple::ihex_section_flags)));
  t.check_format[kel_format_object] = ihex_object_p;
  t.set_format[kel_format_object] = ihex_mkobject;
  // Unlike raw binary, all output happens here, so skipping this slot would leave the queued bytes
  // unwritten.
  t.write_contents[kel_format_object] = ihex_write_object_contents;
  t.get_section_contents = ihex_get_section_contents;
  t.set_arch_mach = ihex_set_arch_mach;
  t.set_section_contents = ihex_set_section_contents;
  t.sizeof_headers = ihex_sizeof_headers;
  t.get_symtab_upper_bound = ihex_no_symbols;
  t.canonicalize_symtab = ihex_no_symtab;
  t.read_minisymbols = KEL_STUB(read_minisymbols, n1);
  return t;
}

}  // namespace

extern "C" {
KEL_API constinit const kel_target ihex_vec = make_ihex_vec();
}
