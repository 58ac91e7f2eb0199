// S-records and symbol S-records.  Reading scans the file once into one
// section per run of contiguous data records (decoded again when their
// bytes are first asked for) and collects the symbol lines as absolute
// symbols; writing keeps the section bytes in address order until the
// object is closed, widening the data record type as the addresses need.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/archive/archive.h"
#include "core/diag.h"
#include "core/target-defaults.h"
#include "simple/constants.h"
#include "kel/simple.h"
#include "simple/hex-text.h"

using namespace kel_simple;

extern "C" {
// Data bytes per record when writing. internal_srec_write_object_contents clamps it in place to
// between 1 and 253 minus the record type, so the clamped value stays for later objects too.
KEL_API constinit unsigned int Chunk = 16;
// Nonzero makes srec_set_section_contents pick type 3 whatever the address. It is read when bytes
// are stored, not when the file is written, so it has to be set before section contents are handed
// over.
KEL_API constinit int S3Forced = 0;
}

namespace {

// One symbol as read from the file, kept in file order. Node and name both come from the object's
// pool, so the kel_symbol records made later can share the name pointer.
struct srec_symbol {
  srec_symbol *next;
  const char *name;
  kel_vma value;
};

// State hung on obj->format_data, made by srec_mkobject for reading and writing alike. The scan
// fills the symbol list, which srec_canonicalize_symtab turns into csymbols. On the writing side,
// srec_set_section_contents fills chunks and raises type, and the final write consumes both.
struct srec_data {
  hex_chunk_list chunks;
  // Data record type, 1 to 3, shared by all data records of the output. It starts at 1 and only
  // rises, so one high address widens the records of every chunk.
  unsigned type;
  srec_symbol *symbols;
  srec_symbol *symtail;
  uint32_t symcount;  // symbols read from the file
  // Built on the first request for the symbol table and reused, so repeated calls hand out the
  // same symbol addresses.
  kel_symbol *csymbols;
};

void srec_bad_byte(kel *obj, unsigned line, int c, bool error) {
  report_bad_char(obj, line, c, error, "%B:%d: Unexpected character `%s' in S-record file\n");
}

// Address bytes of a record type as written and read.
unsigned address_bytes(int type) {
  switch (type) {
    // Type 1 and its terminator 9 share a width, as do 2 with 8 and 3 with 7. The writer relies on
    // this when it ends the file with type 10 minus the data type.
    case '0': case '1': case '5': case '9': return 2;
    case '2': case '8': return 3;
    case '3': case '7': return 4;
    default: return 0;
  }
}

// A growing heap buffer for symbol names, freed on every path.
struct name_buffer {
  char *p = nullptr;
  size_t len = 0;
  size_t cap = 0;
  ~name_buffer() { std::free(p); }
  // Appends one character, doubling the room from 64 when it is full. No terminator is added, so
  // users must go by len. A failed growth leaves p as it was for the destructor to free.
  bool push(char c) {
    if (len == cap) {
      const size_t ncap = cap == 0 ? 64 : cap * 2;
      auto *np = static_cast<char *>(kel_realloc(p, ncap));
      if (np == nullptr) return false;
      p = np;
      cap = ncap;
    }
    p[len++] = c;
    return true;
  }
};

// Copies the name into the pool and appends the symbol at the tail, which keeps file order. Both
// allocations come before any linking or counting, so a failure leaves the list and the counters
// unchanged.
bool srec_new_symbol(kel *obj, const char *name, size_t len, kel_vma value) {
  auto *tdata = static_cast<srec_data *>(obj->format_data);
  auto *n = static_cast<srec_symbol *>(kel_alloc(obj, sizeof(srec_symbol)));
  if (n == nullptr) return false;
  auto *copy = static_cast<char *>(kel_alloc(obj, len + 1));
  if (copy == nullptr) return false;
  std::memcpy(copy, name, len);
  copy[len] = '\0';
  n->name = copy;
  n->value = value;
  n->next = nullptr;
  if (tdata->symtail == nullptr)
    tdata->symbols = n;
  else
    tdata->symtail->next = n;
  tdata->symtail = n;
  ++tdata->symcount;
  ++obj->symbol_count;
  return true;
}

// Symbol lines, entered at the blank that starts them: blank-separated
// "name [$]value" pairs up to the line end (counted in LINE) or the end of
// the file.
bool srec_scan_symbols(kel *obj, hex_input &in, unsigned &line) {
  // The caller has already consumed the blank that led here. Starting with one makes the skipping
  // loop below fetch the first real character.
  int c = ' ';
  // True at the end of the line: a newline, after an optional carriage
  // return that is read past, or the end of the input.  DONE then holds
  // the result, false when the input failed.
  auto line_ends = [&](bool &done) {
    if (c == '\r') c = in.get();
    if (c == '\n') {
      ++line;
      done = true;
      return true;
    }
    if (c < 0) {
      done = !in.failed();
      return true;
    }
    return false;
  };
  for (;;) {
    while (c == ' ' || c == '\t') c = in.get();
    if (bool done = false; line_ends(done)) return done;
    // A fresh buffer for each pair, released at the end of the iteration or on an early return,
    // since srec_new_symbol takes its own copy.
    name_buffer name;
    while (c >= 0 && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      if (!name.push(static_cast<char>(c))) return false;
      c = in.get();
    }
    while (c == ' ' || c == '\t') c = in.get();
    if (c == '$') c = in.get();
    // Stays 0 when no digits follow the name. For "main $1f" the digits take it through 1 to 0x1f.
    kel_vma value = 0;
    while (is_hex(c)) {
      value = (value << 4) | hex_digit(c);
      c = in.get();
    }
    // An empty name has no buffer, so an empty string stands in and memcpy is not given a null
    // pointer.
    if (!srec_new_symbol(obj, name.p != nullptr ? name.p : "", name.len, value))
      return false;
    // Another pair may follow on the same line. Anything that is neither a blank nor a line end
    // right after the digits, such as the g of "12g", is reported and fails the scan.
    if (c == ' ' || c == '\t') continue;
    if (bool done = false; line_ends(done)) return done;
    srec_bad_byte(obj, line, c, false);
    return false;
  }
}

// Dispatches on the first character of each line, with current naming the section that the next
// data record may extend. It succeeds at the first start-address record or at a clean end of
// input. Sections get only their address, size and file position here; srec_read_section decodes
// the bytes later.
bool srec_scan(kel *obj) {
  hex_input in(obj);
  if (!in.seek(0)) return false;
  unsigned line = 1;
  kel_section *current = nullptr;
  // The count is two hexadecimal digits, so a record has at most 255 bytes, or 510 characters,
  // after it.
  char buf[255 * 2];

  for (;;) {
    const int c = in.get();
    if (c < 0) break;
    // A symbol or '$' line between data records ends the run, even if the next address continues
    // it. srec_read_section steps over nothing but line ends between the records of a section, so
    // a section must not span such a line.
    if (c != '\n' && c != '\r' && c != 'S') current = nullptr;
    switch (c) {
      case '\n':
        ++line;
        break;
      case '\r':
        break;
      case ' ':
        if (!srec_scan_symbols(obj, in, line)) return false;
        break;
      // Lines starting with '$', such as the "$$" lines that srec_write_symbols puts around the
      // symbols, carry nothing to keep and are skipped whole.
      case '$': {
        int d;
        do d = in.get();
        while (d >= 0 && d != '\n');
        if (d == '\n') ++line;
        break;
      }
      case 'S': {
        // The 'S' has already been read, so step back one to get the record's own start.
        // srec_read_section seeks to this position and expects the 'S' there.
        const kel_file_ptr filepos = in.tell() - 1;
        const int type = in.get();
        const int h = in.get();
        const int l = in.get();
        // Input ending inside a record is a truncated file, whereas an end at the top of the loop
        // is a normal finish.
        if (type < 0 || h < 0 || l < 0) {
          in.set_truncated();
          return false;
        }
        if (!is_hex(h) || !is_hex(l)) {
          srec_bad_byte(obj, line, !is_hex(h) ? h : l, false);
          return false;
        }
        const unsigned count = (hex_digit(h) << 4) | hex_digit(l);
        // The smallest count covers the address and the checksum byte: 2 + 1, 3 + 1 or 4 + 1.
        // Without this check the unsigned data length computed below could wrap round to a huge
        // value.
        unsigned min = 3;
        if (type == '2' || type == '8') min = 4;
        if (type == '3' || type == '7') min = 5;
        if (count < min) {
          _kel_report("%B:%d: byte count %d too small\n", kel_diag_object(obj),
                      static_cast<int>(line), static_cast<int>(count));
          kel_set_error(kel_error_bad_value);
          return false;
        }
        // The count, not the line end, decides how much is read. A data record shorter than its
        // count therefore swallows its newline and is then rejected as holding a character that is
        // not hexadecimal.
        for (unsigned i = 0; i < count * 2; ++i) {
          const int d = in.get();
          if (d < 0) {
            in.set_truncated();
            return false;
          }
          buf[i] = static_cast<char>(d);
        }
        const unsigned abytes = address_bytes(type);
        // The payload of other types is consumed but not checked for hexadecimal digits, so a
        // header record may hold anything.
        const bool decoded = (type >= '1' && type <= '3') || (type >= '7' && type <= '9');
        if (decoded)
          for (unsigned i = 0; i < count * 2; ++i)
            if (!is_hex(static_cast<unsigned char>(buf[i]))) {
              srec_bad_byte(obj, line, static_cast<unsigned char>(buf[i]), false);
              return false;
            }
        // Header and count records end the run, because srec_read_section accepts only types 1 to
        // 3 inside a section.
        if (type == '0' || type == '5') {
          current = nullptr;
          break;
        }
        if (!decoded) break;

        kel_vma address = 0;
        // The checksum is the complement of the low byte of the sum of count, address and data. In
        // S104001020CB the sum is 04 + 00 + 10 + 20 = 34, whose complement is CB.
        unsigned chksum = count;
        for (unsigned i = 0; i < abytes; ++i) {
          const unsigned b = hex_byte(buf + 2 * i);
          address = (address << 8) | b;
          chksum += b;
        }
        if (type <= '3') {
          // A type 1 record with count 0x13 (19) has 2 address bytes, 16 data bytes and 1 checksum
          // byte.
          const unsigned datalen = count - abytes - 1;
          // A section at 0x100 holding 16 bytes grows if this record starts at 0x110. A gap, an
          // overlap or a step backwards starts a new section instead.
          if (current != nullptr && current->vma + current->size == address) {
            current->size += datalen;
          } else {
            current = make_run_section(obj, address, datalen, filepos);
            if (current == nullptr) return false;
          }
          for (unsigned i = 0; i < datalen; ++i)
            chksum += hex_byte(buf + 2 * (abytes + i));
          if (((~chksum) & 0xff) != hex_byte(buf + 2 * (count - 1))) {
            _kel_report("%B:%d: Bad checksum in S-record file\n", kel_diag_object(obj),
                        static_cast<int>(line));
            kel_set_error(kel_error_bad_value);
            return false;
          }
        } else {
          obj->start_address = address;
          if (((~chksum) & 0xff) != hex_byte(buf + 2 * abytes)) {
            _kel_report("%B:%d: Bad checksum in S-record file\n", kel_diag_object(obj),
                        static_cast<int>(line));
            kel_set_error(kel_error_bad_value);
            return false;
          }
          // The start-address record finishes the object; whatever follows it in the file is not
          // read.
          return true;
        }
        break;
      }
      default:
        srec_bad_byte(obj, line, c, false);
        return false;
    }
  }
  return !in.failed();
}

// Serves the recognisers and also the set_format slot, so an object being written starts from the
// same zeroed state with type 1.
bool srec_mkobject(kel *obj) {
  hex_init();
  auto *tdata = static_cast<srec_data *>(kel_zalloc(obj, sizeof(srec_data)));
  if (tdata == nullptr) return false;
  tdata->type = 1;
  obj->format_data = tdata;
  return true;
}

// Common second half of both recognisers, run once the opening bytes match. The scan replaces
// format_data and raises symbol_count as it goes, so both are saved first and put back on failure.
// The symbol flag is set only after success and needs no undoing.
const kel_target *srec_recognise(kel *obj) {
  void *previous = obj->format_data;
  const uint32_t previous_count = obj->symbol_count;
  if (!srec_mkobject(obj) || !srec_scan(obj)) {
    // The sections already made go with the core's reset; the data made
    // here stays in the pool until the object is closed.
    obj->format_data = previous;
    obj->symbol_count = previous_count;
    return nullptr;
  }
  if (obj->symbol_count > 0) obj->flags |= KEL_FLAG_SYMBOLS;
  return obj->target;
}

const kel_target *srec_object_p(kel *obj) {
  hex_init();
  if (kel_seek(obj, 0, SEEK_SET) != 0) return nullptr;
  uint8_t b[4];
  // Cleared so that, after a short read, an error set by the read itself can be told from a file
  // that is merely too short, which is then reported as truncated.
  kel_set_error(kel_error_none);
  if (kel_bread(b, 4, obj) != 4) {
    if (kel_get_error() == kel_error_none) kel_set_error(kel_error_file_truncated);
    return nullptr;
  }
  if (b[0] != 'S' || !is_hex(b[1]) || !is_hex(b[2]) || !is_hex(b[3])) {
    kel_set_error(kel_error_wrong_format);
    return nullptr;
  }
  return srec_recognise(obj);
}

// Differs from srec_object_p only in the opening it demands: the file must begin with "$$". The
// scan that follows is the same one and skips that line.
const kel_target *symbolsrec_object_p(kel *obj) {
  hex_init();
  if (kel_seek(obj, 0, SEEK_SET) != 0) return nullptr;
  uint8_t b[2];
  kel_set_error(kel_error_none);
  if (kel_bread(b, 2, obj) != 2) {
    if (kel_get_error() == kel_error_none) kel_set_error(kel_error_file_truncated);
    return nullptr;
  }
  if (b[0] != '$' || b[1] != '$') {
    kel_set_error(kel_error_wrong_format);
    return nullptr;
  }
  return srec_recognise(obj);
}

// Decodes the bytes of SEC from its first record onwards.  The scan
// checked the records; a file changed since then is reported through the
// assertion handler and leaves the rest of the section zero.
bool srec_read_section(kel *obj, kel_section *sec, uint8_t *contents) {
  hex_input in(obj);
  if (!in.seek(sec->file_offset)) return false;
  // Counts the bytes decoded so far and doubles as the expected position: each record must start
  // at the section's vma plus this value.
  uint64_t stored = 0;
  char buf[255 * 2];
  while (stored < sec->size) {
    int c;
    do c = in.get();
    while (c == '\r' || c == '\n');
    if (c < 0) {
      if (in.failed()) return false;
      kel_assert("srec", 814);
      break;
    }
    if (c != 'S') kel_assert("srec", 739);
    const int type = in.get();
    const int h = in.get();
    const int l = in.get();
    if (type < 0 || h < 0 || l < 0) {
      if (in.failed()) return false;
      kel_assert("srec", 814);
      break;
    }
    if (!is_hex(h) || !is_hex(l)) {
      kel_assert("srec", 744);
      break;
    }
    const unsigned count = (hex_digit(h) << 4) | hex_digit(l);
    bool complete = true;
    for (unsigned i = 0; i < count * 2; ++i) {
      const int d = in.get();
      if (!is_hex(d)) {
        complete = false;
        break;
      }
      buf[i] = static_cast<char>(d);
    }
    const unsigned abytes = address_bytes(type);
    // Testing the count here keeps the unsigned data length below from wrapping when the count is
    // smaller than address plus checksum.
    if (!complete || type < '1' || type > '3' || count < abytes + 1) {
      kel_assert("srec", 766);
      break;
    }
    kel_vma address = 0;
    for (unsigned i = 0; i < abytes; ++i) address = (address << 8) | hex_byte(buf + 2 * i);
    if (address != sec->vma + stored) {
      kel_assert("srec", 791);
      break;
    }
    const unsigned datalen = count - abytes - 1;
    // The second condition keeps the copy inside the section's buffer even if the last record now
    // holds more bytes than the scan counted.
    for (unsigned i = 0; i < datalen && stored < sec->size; ++i)
      contents[stored++] = static_cast<uint8_t>(hex_byte(buf + 2 * (abytes + i)));
  }
  return true;
}

bool srec_get_section_contents(kel *obj, kel_section *sec, void *location,
                               kel_file_ptr offset, kel_size_type count) {
  // An empty request succeeds wherever it points.
  if (count == 0) return true;
  return copy_decoded_bytes(obj, sec, location, offset, count,
                            kel_error_invalid_operation, srec_read_section);
}

bool srec_set_section_contents(kel *obj, kel_section *sec, const void *location,
                               kel_file_ptr offset, kel_size_type count) {
  // Sections that are not both allocated and loaded have no place in the output; their bytes are
  // accepted and dropped without an error.
  if (count == 0 || (sec->flags & KEL_SEC_ALLOC) == 0 ||
      (sec->flags & KEL_SEC_LOAD) == 0)
    return true;
  auto *tdata = static_cast<srec_data *>(obj->format_data);
  if (tdata == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  const unsigned opb = kel_octets_per_byte(obj);
  // Offsets count octets but addresses count target bytes. With two octets per byte, offset 32
  // lies 16 addresses past the load address.
  const kel_vma address = sec->lma + static_cast<uint64_t>(offset) / opb;
  if (S3Forced != 0) {
    tdata->type = 3;
  } else {
    // Address of the last byte, which decides the width. With one octet per byte, 16 bytes at
    // 0xfff0 end at 0xffff and fit type 1, while 17 bytes end at 0x10000 and need type 2.
    const kel_vma last = sec->lma + (static_cast<uint64_t>(offset) + count) / opb - 1;
    if (last <= 0xffff) {
    } else if (last <= 0xffffff) {
      if (tdata->type < 2) tdata->type = 2;
    } else {
      tdata->type = 3;
    }
  }
  return add_chunk(obj, tdata->chunks, address, location, count);
}

// Formats one record and writes it in a single call. The caller must keep address bytes, data and
// checksum within 255 together, since the count has two digits and buf is sized for that. Equal
// data and end pointers give a record with no data, as the terminator uses.
bool srec_write_record(kel *obj, unsigned type, kel_vma address,
                       const uint8_t *data, const uint8_t *end) {
  char buf[4 + 255 * 2 + 4];
  char *p = buf;
  const unsigned abytes = address_bytes(static_cast<int>('0' + type));
  const size_t n = static_cast<size_t>(end - data);
  const unsigned count = static_cast<unsigned>(abytes + n + 1);
  *p++ = 'S';
  *p++ = static_cast<char>('0' + type);
  p = put_hex2(p, count);
  unsigned chksum = count;
  // The address goes out high byte first, in the width of the type: 0x12345 in a type 2 record
  // becomes 012345.
  for (unsigned i = abytes; i-- > 0;) {
    const unsigned b = static_cast<unsigned>(address >> (8 * i)) & 0xff;
    p = put_hex2(p, b);
    chksum += b;
  }
  for (size_t i = 0; i < n; ++i) {
    p = put_hex2(p, data[i]);
    chksum += data[i];
  }
  p = put_hex2(p, (~chksum) & 0xff);
  *p++ = '\r';
  *p++ = '\n';
  return write_all(obj, buf, static_cast<size_t>(p - buf));
}

// Writes a "$$" line with the file name, one "  name $value" line per symbol and a closing "$$"
// line. The leading blanks are what make srec_scan treat a line as symbols when the file is read
// back.
bool srec_write_symbols(kel *obj) {
  const char *name = obj->filename != nullptr ? obj->filename : "";
  if (!write_all(obj, "$$ ", 3) || !write_all(obj, name, std::strlen(name)) ||
      !write_all(obj, "\r\n", 2))
    return false;
  for (uint32_t i = 0; i < obj->symbol_count; ++i) {
    kel_symbol *s = obj->output_symbols != nullptr ? obj->output_symbols[i] : nullptr;
    if (s == nullptr || kel_is_local_label(obj, s) ||
        (s->flags & KEL_SYM_DEBUGGING) != 0)
      continue;
    // Symbol values are relative to their section, while the file holds load addresses. A value of
    // 0x10 in a section placed 0x20 into an output section loaded at 0x1000 is written as 1030. A
    // section without an output section counts as its own.
    kel_vma value = s->value;
    if (s->section != nullptr) {
      const kel_section *out =
          s->section->output_section != nullptr ? s->section->output_section : s->section;
      value += out->lma + s->section->output_offset;
    }
    char num[24];
    std::snprintf(num, sizeof num, "%" PRIx64, static_cast<uint64_t>(value));
    const char *sname = s->name != nullptr ? s->name : "";
    if (!write_all(obj, "  ", 2) || !write_all(obj, sname, std::strlen(sname)) ||
        !write_all(obj, " $", 2) || !write_all(obj, num, std::strlen(num)) ||
        !write_all(obj, "\r\n", 2))
      return false;
  }
  return write_all(obj, "$$ \r\n", 5);
}

// Writes symbols if wanted, then the header, data and terminator. The terminator must come last
// because srec_scan stops there. The data type must be final by now, as it sets the width of every
// data record.
bool internal_srec_write_object_contents(kel *obj, bool symbols) {
  auto *tdata = static_cast<srec_data *>(obj->format_data);
  if (tdata == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  if (symbols && obj->symbol_count != 0 && !srec_write_symbols(obj)) return false;

  const char *name = obj->filename != nullptr ? obj->filename : "";
  size_t len = std::strlen(name);
  // Keeps the header record short: 2 address bytes, 40 characters and a checksum make a count of
  // 43 at most.
  if (len > 40) len = 40;
  const auto *nb = reinterpret_cast<const uint8_t *>(name);
  if (!srec_write_record(obj, 0, 0, nb, nb + len)) return false;

  const unsigned opb = kel_octets_per_byte(obj);
  for (const hex_chunk *l = tdata->chunks.head; l != nullptr; l = l->next) {
    // Zero would make the loop below run forever. The upper limit keeps the count within a byte:
    // type 1 allows 252 data bytes, as 2 + 252 + 1 = 255, and type 3 allows 250.
    if (Chunk == 0)
      Chunk = 1;
    else if (Chunk > 253 - tdata->type)
      Chunk = 253 - tdata->type;
    uint64_t done = 0;
    while (done < l->size) {
      const uint64_t left = l->size - done;
      const uint64_t now = left < Chunk ? left : Chunk;
      if (!srec_write_record(obj, tdata->type, l->address + done / opb,
                             l->data + done, l->data + done + now))
        return false;
      done += now;
    }
  }
  // Types 1, 2 and 3 end with 9, 8 and 7, which hold the start address in the same width as the
  // data records.
  return srec_write_record(obj, 10 - tdata->type, obj->start_address, nullptr,
                           nullptr);
}

bool srec_write_object_contents(kel *obj) {
  return internal_srec_write_object_contents(obj, false);
}

bool symbolsrec_write_object_contents(kel *obj) {
  return internal_srec_write_object_contents(obj, true);
}

// One pointer more than there are symbols, for the null that ends the table.
long srec_get_symtab_upper_bound(kel *obj) {
  return static_cast<long>((obj->symbol_count + 1) * sizeof(kel_symbol *));
}

// Fills the caller's table with pointers into csymbols and ends it with null. Returns the number
// of symbols, or -1 when the array cannot be allocated.
long srec_canonicalize_symtab(kel *obj, kel_symbol **alocation) {
  auto *tdata = static_cast<srec_data *>(obj->format_data);
  if (tdata == nullptr || obj->format != kel_format_object) {
    if (alocation != nullptr) alocation[0] = nullptr;
    return 0;
  }
  // Only the symbols read from the file (an object being written has
  // none of its own).
  const uint32_t count =
      tdata->symcount < obj->symbol_count ? tdata->symcount : obj->symbol_count;
  if (tdata->csymbols == nullptr && count != 0) {
    auto *csymbols =
        static_cast<kel_symbol *>(kel_zalloc2(obj, count, sizeof(kel_symbol)));
    if (csymbols == nullptr) return -1;
    kel_symbol *c = csymbols;
    // Both limits matter: the list may be longer than count when the object's own symbol count is
    // the smaller of the two.
    for (const srec_symbol *s = tdata->symbols; s != nullptr && c < csymbols + count;
         s = s->next, ++c) {
      c->owner = obj;
      c->name = s->name;
      c->value = s->value;
      c->flags = KEL_SYM_GLOBAL;
      // Values in the file are complete addresses, not offsets into a section, so the symbols
      // belong to the absolute section.
      c->section = kel_abs_section_ptr;
      c->client_word.p = nullptr;
    }
    tdata->csymbols = csymbols;
  }
  for (uint32_t i = 0; i < count; ++i) alocation[i] = &tdata->csymbols[i];
  alocation[count] = nullptr;
  return count;
}

void srec_print_symbol(kel *obj, void *afile, kel_symbol *symbol,
                       kel_print_symbol_type how) {
  FILE *file = static_cast<FILE *>(afile);
  if (how == kel_print_symbol_name) {
    std::fprintf(file, "%s", symbol->name);
    return;
  }
  kel_print_symbol_vandf(obj, file, symbol);
  std::fprintf(file, " %-5s %s", symbol->section->name, symbol->name);
}

void srec_get_symbol_info(kel *, kel_symbol *symbol, kel_symbol_info_record *ret) {
  kel_symbol_info(symbol, ret);
}

// An unknown architecture is accepted and given the default description; other values go through
// the general check.
bool srec_set_arch_mach(kel *obj, kel_architecture arch, unsigned long mach) {
  if (arch == kel_arch_unknown) {
    kel_set_arch_info(obj, &kel_default_arch_struct);
    return true;
  }
  return kel_default_set_arch_mach(obj, arch, mach);
}

int srec_sizeof_headers(kel *, kel_link_info *) { return 0; }

// Builds both vectors at compile time from the defaults and then replaces slots. Apart from the
// name, the two differ only in the recogniser and the writer; all other hooks are shared.
constexpr kel_target make_srec_vec(const char *name, bool symbols) {
  kel_target t = kel_with_archive_output_slots(kel_target_from_defaults(
      kel_simple::constants(name, kel_flavour_srec, kel_simple::text_file_flags,
                            kel_simple::text_section_flags)));
  t.check_format[kel_format_object] = symbols ? symbolsrec_object_p : srec_object_p;
  t.set_format[kel_format_object] = srec_mkobject;
  t.write_contents[kel_format_object] =
      symbols ? symbolsrec_write_object_contents : srec_write_object_contents;
  t.get_section_contents = srec_get_section_contents;
  t.get_symtab_upper_bound = srec_get_symtab_upper_bound;
  t.canonicalize_symtab = srec_canonicalize_symtab;
  t.print_symbol = srec_print_symbol;
  t.get_symbol_info = srec_get_symbol_info;
  t.set_arch_mach = srec_set_arch_mach;
  t.set_section_contents = srec_set_section_contents;
  t.sizeof_headers = srec_sizeof_headers;
  return t;
}

}  // namespace

extern "C" {
KEL_API constinit const kel_target srec_vec = make_srec_vec("srec", false);
KEL_API constinit const kel_target symbolsrec_vec = make_srec_vec("symbolsrec", true);
}
