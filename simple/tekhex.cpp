// Tektronix extended hex: lines of '%', a length, a type, a checksum and a
// payload of self-sized numbers and names.  The whole file is decoded when
// it is recognised: section records make named sections, symbol records
// symbols, and data records fill a sparse memory image of 8 KiB chunks
// from which section contents are read and into which they are written.
// The writer emits the image's initialised 32-byte spans, one record per
// section and per symbol, and a fixed end record.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "core/archive/archive.h"
#include "core/diag.h"
#include "core/target-defaults.h"
#include "simple/constants.h"
#include "simple/hex-text.h"

using namespace kel_simple;

namespace {

// Must stay a power of two, since addresses are split into chunk base and offset by masking with
// this value minus 1.
constexpr kel_vma chunk_size = 8192;
// The unit in which the image remembers what was filled, and also the data size of each record
// written. It must divide chunk_size evenly.
constexpr kel_vma span_size = 32;
constexpr unsigned spans_per_chunk = chunk_size / span_size;

// One aligned 8 KiB piece of the memory image. Pieces are zero-filled when made, and inited marks
// the 32-byte spans that received a nonzero byte, which are the ones the writer puts out.
struct tekhex_chunk {
  uint8_t data[chunk_size];
  bool inited[spans_per_chunk];
  kel_vma base;
  tekhex_chunk *next;
};

// The generic symbol comes first, so a pointer to it is also a pointer to the whole record.
// tekhex_canonicalize_symtab and tekhex_make_empty_symbol hand out the inner pointer.
struct tekhex_symbol {
  kel_symbol symbol;
  tekhex_symbol *prev;
};
static_assert(std::is_standard_layout_v<tekhex_symbol>);
static_assert(offsetof(tekhex_symbol, symbol) == 0);
// These records live in the object's pool and no destructor is run for them, so they must not need
// one.
static_assert(std::is_trivially_destructible_v<tekhex_symbol>);

// State hung on obj->format_data, made by tekhex_mkobject for both directions. Reading fills the
// image and the symbol list in pass_over, and section contents are then served from the image.
// When writing, tekhex_set_section_contents fills the same image and tekhex_write_object_contents
// walks it.
struct tekhex_data {
  tekhex_symbol *symbols;  // newest first
  tekhex_chunk *chunks;    // newest first
  tekhex_chunk *last;      // the chunk found last, tried first
};

// Values of the characters in a record's checksum.
constexpr auto sum_values = [] {
  struct table {
    uint8_t v[256];
  } t{};
  // Digits count 0 to 9, capitals 10 to 35, the four punctuation marks 36 to 39 and small letters
  // 40 to 65. Characters without an entry add 0 to the sum.
  for (int c = '0'; c <= '9'; ++c) t.v[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'A'; c <= 'Z'; ++c) t.v[c] = static_cast<uint8_t>(c - 'A' + 10);
  t.v[static_cast<unsigned char>('$')] = 36;
  t.v[static_cast<unsigned char>('%')] = 37;
  t.v[static_cast<unsigned char>('.')] = 38;
  t.v[static_cast<unsigned char>('_')] = 39;
  for (int c = 'a'; c <= 'z'; ++c) t.v[c] = static_cast<uint8_t>(c - 'a' + 40);
  return t;
}();

tekhex_data *tdata_of(kel *obj) {
  return static_cast<tekhex_data *>(obj->format_data);
}

// A number: a digit count (0 meaning 16) and that many hexadecimal digits.
bool getvalue(const char **srcp, kel_vma *valuep, const char *endp) {
  // "41000" gives length 4 and value 0x1000. If the digits run out early the cursor and partial
  // value are still stored, but the result is false and the callers give up on the record.
  const char *src = *srcp;
  kel_vma value = 0;
  if (src >= endp || !is_hex(static_cast<unsigned char>(*src))) return false;
  unsigned len = hex_digit(static_cast<unsigned char>(*src++));
  if (len == 0) len = 16;
  bool ok = true;
  while (len-- > 0) {
    if (src >= endp || !is_hex(static_cast<unsigned char>(*src))) {
      ok = false;
      break;
    }
    value = (value << 4) | hex_digit(static_cast<unsigned char>(*src++));
  }
  *srcp = src;
  *valuep = value;
  return ok;
}

// A name: a length digit (0 meaning 16) and that many characters; true
// only when all of them lie inside the record.
bool getsym(const char **namep, const char **srcp, unsigned *lenp, const char *endp) {
  // On failure none of the outputs is touched. On success the name points into the record and has
  // no terminator, so callers copy it with pool_string before keeping it.
  const char *src = *srcp;
  if (src >= endp || !is_hex(static_cast<unsigned char>(*src))) return false;
  unsigned len = hex_digit(static_cast<unsigned char>(*src++));
  if (len == 0) len = 16;
  if (static_cast<size_t>(endp - src) < len) return false;
  *namep = src;
  *lenp = len;
  *srcp = src + len;
  return true;
}

char *pool_string(kel *obj, const char *s, size_t len) {
  char *p = static_cast<char *>(kel_alloc(obj, len + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s, len);
  p[len] = '\0';
  return p;
}

// Looks at the chunk used last, then at the whole list, and makes a zeroed chunk only if CREATE is
// set. Null means "not present" without CREATE and "out of memory" with it. Address 0x2345 belongs
// to the chunk with base 0x2000.
tekhex_chunk *find_chunk(kel *obj, kel_vma vma, bool create) {
  tekhex_data *tdata = tdata_of(obj);
  const kel_vma base = vma & ~(chunk_size - 1);
  if (tdata->last != nullptr && tdata->last->base == base) return tdata->last;
  for (tekhex_chunk *d = tdata->chunks; d != nullptr; d = d->next)
    if (d->base == base) return tdata->last = d;
  if (!create) return nullptr;
  auto *d = static_cast<tekhex_chunk *>(kel_zalloc(obj, sizeof(tekhex_chunk)));
  if (d == nullptr) return nullptr;
  d->base = base;
  d->next = tdata->chunks;
  tdata->chunks = d;
  tdata->last = d;
  return d;
}

// CACHE belongs to the caller and saves a lookup for each byte while addresses stay in one chunk.
// For 0x2345 the offset is 0x345 (837), so span 26 is marked as filled.
bool store_byte(kel *obj, tekhex_chunk *&cache, kel_vma addr, uint8_t byte) {
  if (cache == nullptr || cache->base != (addr & ~(chunk_size - 1))) {
    cache = find_chunk(obj, addr, true);
    if (cache == nullptr) return false;
  }
  const kel_vma low = addr & (chunk_size - 1);
  cache->data[low] = byte;
  cache->inited[low / span_size] = true;
  return true;
}

// The second section of a record: the next one of the same name, or a
// new one with the record section's flags and the kind WANT.
kel_section *second_section(kel *obj, kel_section *section, uint32_t want) {
  // A section that already exists is returned as it is; WANT affects only a newly made one.
  kel_section *alt = kel_get_next_section_by_name(nullptr, section);
  if (alt != nullptr) return alt;
  return kel_make_section_anyway_with_flags(
      obj, section->name,
      (section->flags & ~(KEL_SEC_CODE | KEL_SEC_DATA)) | want);
}

// Interprets one record's payload: type 6 fills the image, type 3 defines a section and its
// symbols, and other types are accepted without effect. False may come without an error code;
// pass_over then supplies one.
bool first_phase(kel *obj, int type, const char *src, const char *endp) {
  if (type == '6') {
    kel_vma addr;
    if (!getvalue(&src, &addr, endp)) return false;
    tekhex_chunk *cache = nullptr;
    while (endp - src >= 2) {
      const unsigned char h = static_cast<unsigned char>(src[0]);
      const unsigned char l = static_cast<unsigned char>(src[1]);
      if (!is_hex(h) || !is_hex(l)) return false;
      const uint8_t byte = static_cast<uint8_t>((hex_digit(h) << 4) | hex_digit(l));
      // Zero bytes are not stored, because missing parts of the image read as zero anyway. This
      // keeps large blank areas from taking up chunks; the address still advances past them.
      if (byte != 0 && !store_byte(obj, cache, addr, byte)) return false;
      src += 2;
      ++addr;
    }
    return true;
  }
  if (type != '3') return true;

  const char *name;
  unsigned len;
  if (!getsym(&name, &src, &len, endp)) return false;
  char *secname = pool_string(obj, name, len);
  if (secname == nullptr) return false;
  // Several records may name the same section, for instance one with its range and one for each
  // symbol, so an existing section is reused.
  kel_section *section = kel_get_section_by_name(obj, secname);
  if (section == nullptr) {
    section = kel_make_section_anyway(obj, secname);
    if (section == nullptr) return false;
  }
  // The same-named partner section for symbols of the other kind, looked up at most once per
  // record when it is found.
  kel_section *alt = nullptr;
  while (src < endp && *src != '\0') {
    const char c = *src++;
    if (c < '0' || c > '8') return false;
    // A range field holds the start and the end address. "14100041100" gives vma 0x1000 and size
    // 0x100; an end below the start is taken as an empty section.
    if (c == '1') {
      kel_vma start, end;
      if (!getvalue(&src, &start, endp) || !getvalue(&src, &end, endp)) return false;
      if (end < start) end = start;
      const kel_vma size = end - start;
      if ((size & 0x80000000u) != 0) return false;
      section->vma = section->lma = start;
      section->size = size;
      section->flags = KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS;
      continue;
    }
    if (c == '5') return false;

    auto *sym = static_cast<tekhex_symbol *>(kel_zalloc(obj, sizeof(tekhex_symbol)));
    if (sym == nullptr) return false;
    sym->symbol.owner = obj;
    const char *symname;
    unsigned symlen;
    if (!getsym(&symname, &src, &symlen, endp)) return false;
    sym->symbol.name = pool_string(obj, symname, symlen);
    if (sym->symbol.name == nullptr) return false;
    sym->symbol.section = section;
    // Digits up to 4 that reach this point are global, and 6 to 8 are their local counterparts.
    sym->symbol.flags = c <= '4' ? KEL_SYM_GLOBAL : KEL_SYM_LOCAL;
    switch (c) {
      case '2':
      case '6':
        sym->symbol.section = kel_abs_section_ptr;
        break;
      case '3':
      case '7':
        // The first code or data symbol decides the kind of the section. A later symbol of the
        // other kind goes to a second section of the same name, so that neither section is marked
        // as both.
        if ((section->flags & KEL_SEC_DATA) == 0) {
          section->flags |= KEL_SEC_CODE;
        } else {
          if (alt == nullptr) alt = second_section(obj, section, KEL_SEC_CODE);
          if (alt == nullptr) return false;
          sym->symbol.section = alt;
        }
        break;
      case '4':
      case '8':
        if ((section->flags & KEL_SEC_CODE) == 0) {
          section->flags |= KEL_SEC_DATA;
        } else {
          if (alt == nullptr) alt = second_section(obj, section, KEL_SEC_DATA);
          if (alt == nullptr) return false;
          sym->symbol.section = alt;
        }
        break;
      default:
        break;
    }
    kel_vma addr;
    if (!getvalue(&src, &addr, endp)) return false;
    // The file holds addresses, while symbols hold offsets: 0x1010 in a section at 0x1000 becomes
    // 0x10. The vma is used as it stands now, so the range field has to be handled before the
    // symbols that depend on it.
    sym->symbol.value = addr - section->vma;
    tekhex_data *tdata = tdata_of(obj);
    // Pushed at the front, so the list runs from newest to oldest; tekhex_canonicalize_symtab
    // turns it round.
    sym->prev = tdata->symbols;
    tdata->symbols = sym;
    ++obj->symbol_count;
    obj->flags |= KEL_FLAG_SYMBOLS;
  }
  return true;
}

// Reads the file record by record and passes each payload to first_phase. Records are found by
// their '%', so line ends and other text between them are skipped.
bool pass_over(kel *obj) {
  hex_input in(obj);
  if (!in.seek(0)) return false;
  char payload[256];
  for (;;) {
    int c;
    do c = in.get();
    while (c >= 0 && c != '%');
    if (c < 0) return !in.failed();
    // The fixed part after '%': two length digits, the type and two checksum digits.
    char src[5];
    for (char &s : src) {
      const int d = in.get();
      if (d < 0) {
        in.set_truncated();
        return false;
      }
      s = static_cast<char>(d);
    }
    // A '%' without a hexadecimal length after it ends the reading, and what was gathered so far
    // counts as the result.
    if (!is_hex(static_cast<unsigned char>(src[0])) ||
        !is_hex(static_cast<unsigned char>(src[1])))
      return true;
    // The length covers everything after the '%', including the five characters already read. The
    // end record's length of 07 therefore leaves two payload characters.
    const int len = static_cast<int>(hex_byte(src)) - 5;
    if (len < 0 || len >= 255) {
      kel_set_error(kel_error_bad_value);
      return false;
    }
    for (int i = 0; i < len; ++i) {
      const int d = in.get();
      if (d < 0) {
        in.set_truncated();
        return false;
      }
      payload[i] = static_cast<char>(d);
    }
    payload[len] = '\0';
    // Cleared so that a failure with its own cause, such as running out of memory, keeps its code,
    // while a malformed payload that sets none is reported as a bad value.
    kel_set_error(kel_error_none);
    if (!first_phase(obj, src[2], payload, payload + len)) {
      if (kel_get_error() == kel_error_none) kel_set_error(kel_error_bad_value);
      return false;
    }
  }
}

bool tekhex_mkobject(kel *obj) {
  auto *tdata = static_cast<tekhex_data *>(kel_zalloc(obj, sizeof(tekhex_data)));
  if (tdata == nullptr) return false;
  obj->format_data = tdata;
  return true;
}

// A short read counts as the wrong format here, like a mismatch in the first four bytes.
// first_phase changes the symbol count and the flags while it reads, so both are saved with
// format_data and restored if the file turns out to be unusable.
const kel_target *tekhex_object_p(kel *obj) {
  if (kel_seek(obj, 0, SEEK_SET) != 0) return nullptr;
  uint8_t b[4];
  if (kel_bread(b, 4, obj) != 4 || b[0] != '%' || !is_hex(b[1]) || !is_hex(b[2]) ||
      !is_hex(b[3])) {
    kel_set_error(kel_error_wrong_format);
    return nullptr;
  }
  void *previous = obj->format_data;
  const uint32_t previous_count = obj->symbol_count;
  const uint32_t previous_flags = obj->flags;
  if (!tekhex_mkobject(obj) || !pass_over(obj)) {
    obj->format_data = previous;
    obj->symbol_count = previous_count;
    obj->flags = previous_flags;
    return nullptr;
  }
  return obj->target;
}

// Copies COUNT bytes of SEC at OFFSET between LOCATION and the image.
bool move_section_contents(kel *obj, kel_section *sec, void *location,
                           kel_file_ptr offset, kel_size_type count, bool get) {
  if (offset != 0) kel_assert("tekhex", 634);
  auto *buf = static_cast<uint8_t *>(location);
  const kel_vma first = sec->vma + static_cast<uint64_t>(offset);
  tekhex_chunk *d = nullptr;
  kel_vma prev_base = ~kel_vma{0};
  bool looked = false;
  for (kel_size_type i = 0; i < count; ++i) {
    const kel_vma addr = first + i;
    const kel_vma base = addr & ~(chunk_size - 1);
    const kel_vma low = addr & (chunk_size - 1);
    // Looks up a chunk only when the address enters a new 8 KiB piece, and does not create it:
    // reading a blank area must not add chunks.
    if (!looked || base != prev_base) {
      d = find_chunk(obj, addr, false);
      prev_base = base;
      looked = true;
    }
    if (get) {
      // Addresses that no chunk covers read as zero.
      buf[i] = d != nullptr ? d->data[low] : 0;
    } else if (buf[i] != 0) {
      // The chunk is made at the first nonzero byte, so storing a block of zeros in an untouched
      // area takes no memory and yields no records.
      if (d == nullptr) {
        d = find_chunk(obj, addr, true);
        if (d == nullptr) return false;
      }
      d->data[low] = buf[i];
      d->inited[low / span_size] = true;
    }
  }
  return true;
}

bool tekhex_get_section_contents(kel *obj, kel_section *sec, void *location,
                                 kel_file_ptr offset, kel_size_type count) {
  // Either flag is enough to pass. Sections with neither have no bytes in the image and are
  // refused.
  if ((sec->flags & (KEL_SEC_ALLOC | KEL_SEC_LOAD)) == 0 || tdata_of(obj) == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  return move_section_contents(obj, sec, location, offset, count, true);
}

bool tekhex_set_section_contents(kel *obj, kel_section *sec, const void *location,
                                 kel_file_ptr offset, kel_size_type count) {
  if ((sec->flags & (KEL_SEC_ALLOC | KEL_SEC_LOAD)) == 0 || tdata_of(obj) == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  // Dropping const is sound because the final false selects the direction that only reads from the
  // buffer.
  return move_section_contents(obj, sec, const_cast<void *>(location), offset, count,
                               false);
}

// ---- Writing ----

char *writevalue(char *dst, kel_vma value) {
  // Writes the form getvalue reads: a digit count, then the digits without leading zeros. 0x1000
  // becomes "41000" and 0 becomes "10". The low 32 bits are written, so at most nine characters
  // are needed.
  const uint32_t v = static_cast<uint32_t>(value);
  int len = 8;
  while (len > 1 && ((v >> (4 * (len - 1))) & 0xf) == 0) --len;
  *dst++ = upper_digits[len & 0xf];
  for (int shift = 4 * (len - 1); shift >= 0; shift -= 4) *dst++ = upper_digits[(v >> shift) & 0xf];
  return dst;
}

// Writes the form getsym reads. "main" becomes "4main"; names of 16 characters or more are cut to
// 16 with the length digit 0. An empty or null name becomes "1$", since a length of 0 would mean
// 16.
char *writesym(char *dst, const char *sym) {
  size_t len = sym != nullptr ? std::strlen(sym) : 0;
  if (len == 0) {
    *dst++ = '1';
    *dst++ = '$';
    return dst;
  }
  if (len >= 16) {
    *dst++ = '0';
    len = 16;
  } else {
    *dst++ = upper_digits[len];
  }
  std::memcpy(dst, sym, len);
  return dst + len;
}

// Puts the length, type and checksum in front of the payload and writes the line. The payload must
// not exceed 250 characters, because the length has two digits and counts five more. The longest
// payload built here is a data record, with 9 address and 64 data characters.
bool out(kel *obj, int type, const char *start, const char *end) {
  char front[6];
  const unsigned len = static_cast<unsigned>(end - start) + 5;
  front[0] = '%';
  put_hex2(front + 1, len);
  front[3] = static_cast<char>(type);
  // The sum covers the length, the type and the payload, but neither the '%' nor the checksum
  // digits themselves.
  unsigned sum = sum_values.v[static_cast<unsigned char>(front[1])] +
                 sum_values.v[static_cast<unsigned char>(front[2])] +
                 sum_values.v[static_cast<unsigned char>(front[3])];
  for (const char *p = start; p < end; ++p) sum += sum_values.v[static_cast<unsigned char>(*p)];
  put_hex2(front + 4, sum & 0xff);
  char line[6 + 256 + 1];
  std::memcpy(line, front, 6);
  std::memcpy(line + 6, start, static_cast<size_t>(end - start));
  line[6 + (end - start)] = '\n';
  return write_all(obj, line, static_cast<size_t>(6 + (end - start) + 1));
}

// The record type digit of a symbol class, 0 to leave the symbol out, or
// -1 for a symbol the format cannot hold.
int symbol_type_digit(int letter) {
  switch (letter) {
    case 'A': return '2';
    case 'B': case 'D': case 'O': case 'R': return '4';
    case 'T': return '3';
    case 'a': return '6';
    case 'b': case 'd': case 'o': case 'r': return '8';
    case 't': return '7';
    // Common and undefined symbols have no address that a record could give.
    case 'C': case 'U': return -1;
    default:
      // Other global symbols (weak, indirect, small data...) are written
      // as globals without a kind; other local ones are left out.
      return letter >= 'A' && letter <= 'Z' ? '0' : 0;
  }
}

// Writes data first, then sections, then symbols, then the end record. Data records follow the
// chunk list, newest chunk first, so they are not in address order overall; each one carries its
// own address.
bool tekhex_write_object_contents(kel *obj) {
  tekhex_data *tdata = tdata_of(obj);
  char buffer[256];
  if (tdata != nullptr)
    for (const tekhex_chunk *d = tdata->chunks; d != nullptr; d = d->next)
      for (unsigned span = 0; span < spans_per_chunk; ++span) {
        if (!d->inited[span]) continue;
        // Span 26 of the chunk at 0x2000 starts at 0x2340. All 32 bytes are written, including any
        // zeros next to the filled ones.
        char *dst = writevalue(buffer, d->base + span * span_size);
        for (unsigned i = 0; i < span_size; ++i)
          dst = put_hex2(dst, d->data[span * span_size + i]);
        if (!out(obj, '6', buffer, dst)) return false;
      }

  for (const kel_section *s = obj->first_section; s != nullptr; s = s->next) {
    // A section ".text" at 0x1000 with size 0x100 gives the payload "5.text14100041100", which
    // first_phase reads back as a range field.
    char *dst = writesym(buffer, s->name);
    *dst++ = '1';
    dst = writevalue(dst, s->vma);
    dst = writevalue(dst, s->vma + s->size);
    if (!out(obj, '3', buffer, dst)) return false;
  }

  if (obj->output_symbols != nullptr)
    for (uint32_t i = 0; i < obj->symbol_count; ++i) {
      const kel_symbol *sym = obj->output_symbols[i];
      // A null entry ends the table early, whatever symbol_count says.
      if (sym == nullptr) break;
      const int letter = kel_decode_symclass(sym);
      if (letter == '?') continue;
      const int digit = symbol_type_digit(letter);
      if (digit < 0) {
        // One such symbol fails the whole write, after the data and section records have already
        // gone out.
        kel_set_error(kel_error_wrong_format);
        return false;
      }
      if (digit == 0 || sym->section == nullptr) continue;
      char *dst = writesym(buffer, sym->section->name);
      *dst++ = static_cast<char>(digit);
      dst = writesym(dst, sym->name);
      // Adds the section's address back to the offset, the reverse of the subtraction in
      // first_phase.
      dst = writevalue(dst, sym->section->vma + sym->value);
      if (!out(obj, '3', buffer, dst)) return false;
    }

  // The end record is complete as it stands: length 07, type 8, checksum 10, payload 10. The
  // character values 0 + 7 + 8 + 1 + 0 add up to 16, which is the checksum 10 in hexadecimal.
  return write_all(obj, "%0781010\n", 9);
}

long tekhex_get_symtab_upper_bound(kel *obj) {
  return static_cast<long>((obj->symbol_count + 1) * sizeof(kel_symbol *));
}

// Counts the list first, then fills the table from the back, because the list runs newest first:
// c, b, a comes out as a, b, c. The count stops at symbol_count so that the table sized by
// tekhex_get_symtab_upper_bound is not overrun.
long tekhex_canonicalize_symtab(kel *obj, kel_symbol **table) {
  tekhex_data *tdata = tdata_of(obj);
  long n = 0;
  if (tdata != nullptr && obj->format == kel_format_object)
    for (const tekhex_symbol *p = tdata->symbols; p != nullptr && n < obj->symbol_count;
         p = p->prev)
      ++n;
  long i = n;
  if (tdata != nullptr && obj->format == kel_format_object)
    for (tekhex_symbol *p = tdata->symbols; p != nullptr && i > 0; p = p->prev)
      table[--i] = &p->symbol;
  table[n] = nullptr;
  return n;
}

// Allocates the full tekhex_symbol so that symbols made by callers have the same layout as those
// read. The new symbol is neither linked into the object's list nor counted.
kel_symbol *tekhex_make_empty_symbol(kel *obj) {
  auto *s = static_cast<tekhex_symbol *>(kel_zalloc(obj, sizeof(tekhex_symbol)));
  if (s == nullptr) return nullptr;
  s->symbol.owner = obj;
  return &s->symbol;
}

void tekhex_print_symbol(kel *obj, void *afile, kel_symbol *symbol,
                         kel_print_symbol_type how) {
  FILE *file = static_cast<FILE *>(afile);
  switch (how) {
    case kel_print_symbol_name:
      std::fprintf(file, "%s", symbol->name);
      break;
    case kel_print_symbol_all:
      kel_print_symbol_vandf(obj, file, symbol);
      std::fprintf(file, " %-5s %s", symbol->section->name, symbol->name);
      break;
    // Other modes print nothing, unlike srec_print_symbol, which gives the full line for every
    // mode except the name.
    default:
      break;
  }
}

void tekhex_get_symbol_info(kel *, kel_symbol *symbol, kel_symbol_info_record *ret) {
  kel_symbol_info(symbol, ret);
}

bool tekhex_set_arch_mach(kel *obj, kel_architecture arch, unsigned long mach) {
  return hex_set_arch_mach(obj, arch, mach);
}

int tekhex_sizeof_headers(kel *, kel_link_info *) { return 0; }

// Built at compile time, so tekhex_vec needs no start-up code. The defaults go in first and the
// hooks of this format then replace their slots; the reverse order would lose them.
constexpr kel_target make_tekhex_vec() {
  kel_target t = kel_with_archive_output_slots(kel_target_from_defaults(
      kel_simple::constants("tekhex", kel_flavour_tekhex, kel_simple::text_file_flags,
                            kel_simple::text_section_flags)));
  t.check_format[kel_format_object] = tekhex_object_p;
  t.set_format[kel_format_object] = tekhex_mkobject;
  t.write_contents[kel_format_object] = tekhex_write_object_contents;
  t.get_section_contents = tekhex_get_section_contents;
  t.get_symtab_upper_bound = tekhex_get_symtab_upper_bound;
  t.canonicalize_symtab = tekhex_canonicalize_symtab;
  t.make_empty_symbol = tekhex_make_empty_symbol;
  t.print_symbol = tekhex_print_symbol;
  t.get_symbol_info = tekhex_get_symbol_info;
  t.set_arch_mach = tekhex_set_arch_mach;
  t.set_section_contents = tekhex_set_section_contents;
  t.sizeof_headers = tekhex_sizeof_headers;
  return t;
}

}  // namespace

extern "C" {
KEL_API constinit const kel_target tekhex_vec = make_tekhex_vec();
}
