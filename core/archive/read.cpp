// Reading ar archives: recognition, the symbol maps (SysV/COFF, 64-bit,
// BSD, 2-byte count), the long-name tables, member headers, members opened
// on demand and cached by header position, thin archives with their nested
// archives, iteration, the map walk and member status.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/archive/archive.h"
#include "core/diag.h"
#include "core/file-range.h"
#include "core/heap.h"
#include "kel.h"
#include "kel/archive.h"

namespace {

// Turns an ar file into an archive object whose members can be opened by header position, by map
// index or one after another. Recognition checks the magic, then has the target load the symbol
// map and after it the name table; each loader moves first_member_pos past what it consumed, so
// the order matters. Lookups by index and by sequence both end in _kel_get_elt_at_filepos, which
// tries the cache, reads the header through the target and builds the member. A cached member
// keeps a link back to the table, so whichever of archive and member closes first can undo the
// tie.
constexpr char kArmag[] = "!<arch>\n";
constexpr char kArmagThin[] = "!<thin>\n";
// Accepted like the plain magic: only kArmagThin sets thin_archive and so changes where member
// data is looked for.
constexpr char kArmagBout[] = "!<bout>\n";
constexpr unsigned kMagicSize = 8;
constexpr char kFmag[] = "`\n";

// Thin archives nest at most this deep.
constexpr int kMaxNesting = 32;

// Owns blocks from the kel_malloc family, such as member headers. Blocks from kel_alloc and
// kel_zalloc belong to an object's pool and are given back with kel_release, so they must not be
// put in one of these.
template <class T>
using heap_ptr = kel_heap_ptr<T>;

// Reads exactly SIZE bytes.  A short read records CODE, unless the read
// itself failed (the I/O layer has recorded why).
bool read_exact(void *buf, uint64_t size, kel *obj, kel_error code) {
  return kel_read_exact(obj, buf, size, code);
}

// Whether COUNT bytes follow OBJ's current position (the core's file-range
// rule: a stream of unknown size must hold the last of them).  CODE is
// recorded when they do not.
bool bytes_follow(kel *obj, uint64_t count, kel_error code) {
  return kel_file_range_exists(obj, obj->position, count, code);
}

// 7 becomes 8 and 8 stays 8, as members start on even positions. UINT64_MAX would wrap to 0, so a
// caller that could reach it has to rule it out first.
uint64_t round_even(uint64_t v) { return v + (v & 1); }

// Records that the file NAME could not be opened for a thin archive: the
// system's reason when there is one, naming the file.
void missing_member_error(const char *name) {
  // Without a system error there is no errno worth reporting, so the archive itself is blamed.
  // Lack of memory is kept as it is, because it says nothing about the archive.
  if (kel_get_error() != kel_error_system_call) {
    if (kel_get_error() != kel_error_no_memory)
      kel_set_error(kel_error_malformed_archive);
    return;
  }
  // The error call takes an object to name the file, and no object exists for a file that failed
  // to open, so a temporary one carries just the name.
  kel named{};
  named.filename = const_cast<char *>(name);
  kel_set_input_error(&named, kel_error_system_call);
}

// An unsigned decimal number in FIELD[0..WIDTH): leading blanks skipped,
// digits up to the first other byte.  False when there is no digit or the
// value does not fit.
bool parse_unsigned(const uint8_t *field, unsigned width, unsigned base,
                    uint64_t *out) {
  unsigned i = 0;
  while (i < width && (field[i] == ' ' || field[i] == '\t')) ++i;
  uint64_t v = 0;
  bool any = false;
  for (; i < width; ++i) {
    // A byte below '0' gives a negative difference that turns into a huge unsigned value, so the
    // one comparison with base rejects bytes on both sides of the digits. In base 8 the characters
    // '8' and '9' also end the number.
    const unsigned d = static_cast<unsigned>(field[i] - '0');
    if (d >= base) break;
    if (__builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, d, &v))
      return false;
    any = true;
  }
  *out = v;
  return any;
}

// A signed decimal number in FIELD[0..WIDTH) as the standard parser reads
// it (no digits: 0); *END is the index after it.  False on overflow.
bool parse_signed(const uint8_t *field, unsigned width, int64_t *out,
                  unsigned *end) {
  unsigned i = 0;
  while (i < width && (field[i] == ' ' || field[i] == '\t')) ++i;
  bool negative = false;
  if (i < width && (field[i] == '-' || field[i] == '+')) {
    negative = field[i] == '-';
    ++i;
  }
  const unsigned digits = i;
  int64_t v = 0;
  for (; i < width && field[i] >= '0' && field[i] <= '9'; ++i) {
    const int d = field[i] - '0';
    // Negative numbers are built by subtracting each digit, so INT64_MIN can be read without first
    // forming its positive counterpart, which does not fit.
    if (__builtin_mul_overflow(v, 10, &v) ||
        (negative ? __builtin_sub_overflow(v, d, &v)
                  : __builtin_add_overflow(v, d, &v)))
      return false;
  }
  // The end index goes back to 0 even when blanks or a sign were passed, so a caller can test it
  // against 0 to learn whether there was a number at all.
  if (i == digits) {
    *out = 0;
    *end = 0;
    return true;
  }
  *out = v;
  *end = i;
  return true;
}

// The array type accepts only literals of exactly 16 characters plus the NUL, so a name with the
// wrong padding fails to compile. The blanks take part in the comparison.
bool name_is(const uint8_t *field, const char (&name)[17]) {
  return std::memcmp(field, name, 16) == 0;
}

// The 16-byte name of the member header at the current position, read
// and stepped back over.  0: read, 1: nothing there, -1: failure.
int peek_name(kel *obj, uint8_t name[16]) {
  // A short read and a failed read both give -1; a caller that must tell them apart looks at the
  // recorded error. Only the successful case steps back, so after -1 the position is not restored.
  const kel_file_ptr got = kel_bread(name, 16, obj);
  if (got == 0) return 1;
  if (got != 16) return -1;
  if (kel_seek(obj, -16, SEEK_CUR) != 0) return -1;
  return 0;
}

// Reads the header at the current position through the target's own reader. The result is a heap
// block that the caller owns, and null means failure. With the generic reader the position is then
// at the member's data, past any name stored in front of it.
kel_member_header *read_header(kel *obj) {
  return static_cast<kel_member_header *>(obj->target->read_ar_hdr(obj));
}

// Must be called while the position is just past the map's data, since first_member_pos is derived
// from it. SYMS, and the names it points to, have to live as long as the archive, which is why the
// callers take them from its pool.
void finish_map(kel *obj, kel_archive_data *ar, kel_map_symbol *syms,
                uint64_t count) {
  ar->map_symbols = syms;
  ar->map_symbol_count = count;
  ar->first_member_pos = static_cast<int64_t>(round_even(obj->position));
  obj->has_symbol_map = 1;
}

// The SysV/COFF ("/", 4-byte) and 64-bit ("/SYM64/", 8-byte) maps:
// a big-endian count, that many big-endian member positions, the names in
// entry order.
bool slurp_sysv_map(kel *obj, unsigned width) {
  kel_archive_data *ar = kel_ardata(obj);
  heap_ptr<kel_member_header> hdr(read_header(obj));
  if (hdr == nullptr) return false;
  const uint64_t d = hdr->data_size;
  hdr.reset();

  uint8_t raw_count[8];
  // Keeps the later d - width from wrapping below zero.
  if (d < width) {
    kel_set_error(kel_error_malformed_archive);
    return false;
  }
  if (!read_exact(raw_count, width, obj, kel_error_malformed_archive))
    return false;
  const uint64_t n = width == 4 ? kel_getb32(raw_count) : kel_getb64(raw_count);
  // The positions and names must fit in the member, and the member in the
  // file.
  uint64_t positions;
  // The product can overflow with an 8-byte count, so it is checked before the comparison. With
  // width 4, d 20 and n 2, the positions take 8 bytes and 20 - 4 - 8 = 8 bytes are left for names.
  if (__builtin_mul_overflow(n, width, &positions) || positions > d - width) {
    kel_set_error(kel_error_malformed_archive);
    return false;
  }
  // Done before the allocations, so a header that claims a huge size in a small file fails here
  // and not after a huge request for memory.
  if (!bytes_follow(obj, d - width, kel_error_malformed_archive)) return false;
  const uint64_t strings = d - width - positions;

  uint64_t entries_size;
  if (__builtin_mul_overflow(n, sizeof(kel_map_symbol), &entries_size) ||
      entries_size > UINT64_MAX - strings - 1) {
    kel_set_error(kel_error_malformed_archive);
    return false;
  }
  // The entries and the name area share one block, entries first so that they are aligned. A
  // single release therefore frees both, and the extra byte holds the NUL that ends the last name.
  auto *syms =
      static_cast<kel_map_symbol *>(kel_zalloc(obj, entries_size + strings + 1));
  if (syms == nullptr) return false;
  char *area = reinterpret_cast<char *>(syms) + entries_size;
  heap_ptr<uint8_t> raw(static_cast<uint8_t *>(kel_malloc(positions + 1)));
  if (raw == nullptr ||
      !read_exact(raw.get(), positions, obj, kel_error_malformed_archive) ||
      !read_exact(area, strings, obj, kel_error_malformed_archive)) {
    kel_release(obj, syms);
    return false;
  }
  area[strings] = '\0';

  uint64_t at = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t *p = raw.get() + i * width;
    syms[i].member_pos = static_cast<int64_t>(width == 4 ? kel_getb32(p)
                                                         : kel_getb64(p));
    // Names are found by walking the area, not by offsets. With "foo\0bar\0" the entries get
    // offsets 0 and 4, and at ends as 8; a third entry would then point at the final NUL and have
    // an empty name.
    syms[i].name = area + at;
    if (at < strings) at += std::strlen(area + at) + 1;
    // When the last name has no terminator of its own, strlen stops at the added NUL and the step
    // goes one too far: "foo" in a 3-byte area gives 4, which is brought back to 3.
    if (at > strings) at = strings;
  }
  finish_map(obj, ar, syms, n);
  return true;
}

// A second SysV map ("/ " name) after the first is skipped.
void skip_second_map(kel *obj) {
  // Failure here is not reported: first_member_pos simply stays where the first map left it, and
  // the result of the first map stands.
  kel_archive_data *ar = kel_ardata(obj);
  if (kel_seek(obj, ar->first_member_pos, SEEK_SET) != 0) return;
  heap_ptr<kel_member_header> hdr(read_header(obj));
  if (hdr == nullptr) return;
  // The raw bytes are tested because, with no name table loaded, the generic reader gives such a
  // member an empty name. The blank in second place keeps the "//" name table from being skipped
  // as a map.
  if (hdr->raw_header[0] == '/' && hdr->raw_header[1] == ' ') {
    const uint64_t next =
        static_cast<uint64_t>(ar->first_member_pos) + kel_ar_hdr_size +
        hdr->data_size;
    // The first test catches a sum that wrapped around. The strict bound leaves room for rounding
    // up, so the result still fits in the signed position.
    if (next >= static_cast<uint64_t>(ar->first_member_pos) &&
        next < static_cast<uint64_t>(INT64_MAX))
      ar->first_member_pos = static_cast<int64_t>(round_even(next));
  }
}

// Entries whose name offset lies outside the string area get the empty
// name (the NUL after the area).
const char *bounded_name(const char *area, uint64_t area_size,
                         uint64_t offset) {
  // Needs a readable NUL at area[area_size]. The BSD reader has it from the zeroed byte that
  // read_map_data adds, the 2-byte count reader from the one it puts after its copy of the names.
  return offset < area_size ? area + offset : area + area_size;
}

// Reads a map member's data into a zero-filled pool block of one byte
// more, ending in NUL.
uint8_t *read_map_data(kel *obj, uint64_t d) {
  // Checked before allocating, which also keeps an invented size from turning into a large pool
  // block.
  if (!bytes_follow(obj, d, kel_error_malformed_archive)) return nullptr;
  auto *data = static_cast<uint8_t *>(kel_zalloc(obj, d + 1));
  if (data == nullptr) return nullptr;
  if (!read_exact(data, d, obj, kel_error_malformed_archive)) {
    kel_release(obj, data);
    return nullptr;
  }
  return data;
}

// Reads a map made of a 4-byte byte count for the entries, the 8-byte entries (name offset, then
// member position), a 4-byte string size and the strings. Numbers are in the target's header byte
// order. It works for a short name and for one stored after the header, because the header reader
// has already passed that name and taken it off data_size.
bool do_slurp_bsd_armap(kel *obj) {
  kel_archive_data *ar = kel_ardata(obj);
  heap_ptr<kel_member_header> hdr(read_header(obj));
  if (hdr == nullptr) return false;
  const uint64_t d = hdr->data_size;
  hdr.reset();
  if (d < 4) return false;
  uint8_t *data = read_map_data(obj, d);
  if (data == nullptr) return false;

  const kel_get32_fn get32 = obj->target->header_get_32;
  const uint64_t count = get32(data) / 8;
  // The count comes from a 32-bit value and is held in 64 bits, so 8 * count cannot overflow. The
  // 4 taken off d is the leading word.
  if (8 * count > d - 4) {
    kel_set_error(kel_error_wrong_format);
    kel_release(obj, data);
    return false;
  }
  // The string-size word and the strings follow the entries; a missing
  // word leaves an empty string area.
  const uint64_t strings_at = 4 + 8 * count + 4;
  const char *area = reinterpret_cast<const char *>(data) + d;
  uint64_t area_size = 0;
  if (strings_at <= d) {
    // With d 40 and a first word of 16 there are 2 entries in bytes 4 to 19, the size word is in
    // 20 to 23, and the names take the 16 bytes from 24. The size word's value is not used; the
    // member's end bounds the area.
    area = reinterpret_cast<const char *>(data) + strings_at;
    area_size = d - strings_at;
  }
  auto *syms = static_cast<kel_map_symbol *>(
      kel_alloc2(obj, count == 0 ? 1 : count, sizeof(kel_map_symbol)));
  if (syms == nullptr) {
    kel_release(obj, data);
    return false;
  }
  // The names point straight into data, so that block is released only on the failure paths above
  // and stays in the pool once the map is in place.
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t *e = data + 4 + 8 * i;
    syms[i].name = bounded_name(area, area_size, get32(e));
    syms[i].member_pos = static_cast<int64_t>(get32(e + 4));
  }
  finish_map(obj, ar, syms, count);
  return true;
}

}  // namespace

extern "C" {

// ---- Recognition ----

KEL_API const kel_target *kel_generic_archive_p(kel *obj) {
  // Tries to recognise OBJ as an archive, returning its target or null. The state replaced along
  // the way is saved first, so that a failed attempt puts it back and another format can be tried
  // on the same object.
  char armag[kMagicSize];
  if (!read_exact(armag, kMagicSize, obj, kel_error_wrong_format))
    return nullptr;
  const bool thin = std::memcmp(armag, kArmagThin, kMagicSize) == 0;
  if (!thin && std::memcmp(armag, kArmag, kMagicSize) != 0 &&
      std::memcmp(armag, kArmagBout, kMagicSize) != 0)
    return nullptr;

  const unsigned old_thin = obj->thin_archive;
  const unsigned old_map = obj->has_symbol_map;
  void *const old_data = obj->format_data;
  // Set before the loaders run, because the header reader consults it when it parses name
  // references.
  obj->thin_archive = thin;
  auto *ar = static_cast<kel_archive_data *>(
      kel_zalloc(obj, sizeof(kel_archive_data)));
  if (ar == nullptr) {
    obj->thin_archive = old_thin;
    return nullptr;
  }
  // Starting point for the two loaders: the map is expected right after the magic, and the name
  // table wherever the map loader leaves this position.
  ar->first_member_pos = kMagicSize;
  obj->format_data = ar;

  if (!obj->target->slurp_armap(obj) ||
      !obj->target->slurp_extended_name_table(obj)) {
    // A bad map or name table means only that this is not an archive of this target, so the
    // specific error gives way to the general one; a system failure is kept.
    if (kel_get_error() != kel_error_system_call)
      kel_set_error(kel_error_wrong_format);
    kel_release(obj, ar);
    obj->format_data = old_data;
    obj->thin_archive = old_thin;
    obj->has_symbol_map = old_map;
    return nullptr;
  }

  if (obj->has_symbol_map && obj->target_by_default) {
    // Is the first member an object of this target?  Whatever the check
    // opens is closed again before returning, so that nothing outlives an
    // attempt that recognition later drops.
    kel *const nested_before = obj->nested_archives;
    kel *first = kel_openr_next_archived_file(obj, nullptr);
    if (first != nullptr) {
      first->target_by_default = 0;
      const bool object = kel_check_format(first, kel_format_object);
      const bool other = object && first->target != obj->target;
      // Opening the member put it in the archive's cache. Its entry is removed and the back link
      // cleared before the close, so that the cache keeps no pointer to a closed member.
      if (first->member_data != nullptr &&
          first->member_data->owner_cache != nullptr) {
        kel_member_cache_entry key{first->member_data->cache_key, nullptr};
        htab_remove_elt(first->member_data->owner_cache, &key);
        first->member_data->owner_cache = nullptr;
      }
      kel_archive_release_members(first);
      kel_close(first);
      // The archive is still accepted and its target returned; the mismatch shows only in the
      // recorded error. It is set after the close, so that an error recorded there cannot replace
      // it.
      if (other) kel_set_error(kel_error_wrong_object_format);
    }
    // New nested archives are put at the head of the list, so popping until the old head comes up
    // closes just those opened by this check.
    while (obj->nested_archives != nested_before &&
           obj->nested_archives != nullptr) {
      kel *n = obj->nested_archives;
      obj->nested_archives = n->next_member;
      kel_close(n);
    }
    // An empty table is dropped; the next member added to the cache creates a new one.
    if (ar->member_cache != nullptr && htab_elements(ar->member_cache) == 0) {
      htab_delete(ar->member_cache);
      ar->member_cache = nullptr;
    }
  }
  return obj->target;
}

// ---- Symbol maps ----

KEL_API bool kel_slurp_armap(kel *obj) {
  uint8_t name[16];
  const int peeked = peek_name(obj, name);
  if (peeked != 0) return peeked > 0;

  if (name_is(name, "__.SYMDEF       ") || name_is(name, "__.SYMDEF/      "))
    return do_slurp_bsd_armap(obj);
  if (name_is(name, "/               ")) {
    if (!slurp_sysv_map(obj, 4)) return false;
    skip_second_map(obj);
    return true;
  }
  // The 64-bit reader hands "/" maps back to this function. The two cannot call each other without
  // end, since each passes on just the name that the other handles, and peeking leaves the
  // position unchanged.
  if (name_is(name, "/SYM64/         "))
    return _kel_archive_64_bit_slurp_armap(obj);
  // A BSD map with a BSD 4.4 name: "__.SYMDEF SORTED" or "__.SYMDEF",
  // NUL-padded to the name length (20 bytes as usually written, other
  // lengths from other writers).
  uint64_t namelen;
  if (name[0] == '#' && name[1] == '1' && name[2] == '/' &&
      parse_unsigned(name + 3, 13, 10, &namelen) && namelen >= 9 &&
      namelen <= 64) {
    // Only the start of the name matters; a member too short to hold it
    // is left to the member reader.
    uint8_t hdr[kel_ar_hdr_size + 16];
    // At most 16 bytes of the name are wanted, which is what the buffer has room for. A name
    // length of 20 therefore still reads header plus 16, while 12 reads header plus 12.
    const uint64_t want = kel_ar_hdr_size + (namelen < 16 ? namelen : 16);
    const kel_file_ptr got = kel_bread(hdr, want, obj);
    if (got < 0) return false;
    // Steps back over what was really read, short or not, so that the BSD reader, or whoever comes
    // next, starts at the header again.
    if (kel_seek(obj, -got, SEEK_CUR) != 0) return false;
    if (got == static_cast<kel_file_ptr>(want)) {
      char extname[17];
      const uint64_t len = want - kel_ar_hdr_size;
      std::memcpy(extname, hdr + kel_ar_hdr_size, len);
      extname[len] = '\0';
      if (std::strncmp(extname, "__.SYMDEF SORTED", 16) == 0 ||
          std::strncmp(extname, "__.SYMDEF", 9) == 0)
        return do_slurp_bsd_armap(obj);
    }
  }
  obj->has_symbol_map = 0;
  return true;
}

// Variant of the map reader in which a "/" member holds a 2-byte entry count, a 4-byte string
// size, the strings and then the 8-byte entries. BSD names go to the common BSD reader, and any
// other name means that there is no map.
KEL_API bool kel_slurp_bsd_armap_f2(kel *obj) {
  uint8_t name[16];
  const int peeked = peek_name(obj, name);
  if (peeked != 0) return peeked > 0;
  if (name_is(name, "__.SYMDEF       ") || name_is(name, "__.SYMDEF/      "))
    return do_slurp_bsd_armap(obj);
  if (!name_is(name, "/               ")) {
    obj->has_symbol_map = 0;
    return true;
  }

  kel_archive_data *ar = kel_ardata(obj);
  heap_ptr<kel_member_header> hdr(read_header(obj));
  if (hdr == nullptr) return false;
  const uint64_t d = hdr->data_size;
  hdr.reset();
  if (d < 6) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  uint8_t *data = read_map_data(obj, d);
  if (data == nullptr) return false;
  const kel_get16_fn get16 = obj->target->header_get_16;
  const kel_get32_fn get32 = obj->target->header_get_32;
  const uint64_t count = get16(data);
  const uint64_t s = get32(data + 2);
  // The first test must come first, as it keeps d - 6 - s from wrapping. With d 30, 2 entries and
  // 8 bytes of strings the sum 6 + 8 + 16 fits exactly.
  if (s > d - 6 || 8 * count > d - 6 - s) {
    kel_set_error(kel_error_wrong_format);
    kel_release(obj, data);
    return false;
  }
  const char *area = reinterpret_cast<const char *>(data) + 6;
  auto *syms = static_cast<kel_map_symbol *>(
      kel_alloc2(obj, count == 0 ? 1 : count, sizeof(kel_map_symbol)));
  if (syms == nullptr) {
    kel_release(obj, data);
    return false;
  }
  // The strings' own terminators may be missing: the area ends with the
  // byte before the entries, which is where the names must end.  Copy the
  // area so that each name ends inside it.
  auto *names = static_cast<char *>(kel_alloc(obj, s + 1));
  if (names == nullptr) {
    kel_release(obj, data);
    return false;
  }
  std::memcpy(names, area, s);
  names[s] = '\0';
  const uint8_t *entries = data + 6 + s;
  for (uint64_t i = 0; i < count; ++i) {
    syms[i].name = bounded_name(names, s, get32(entries + 8 * i));
    syms[i].member_pos = static_cast<int64_t>(get32(entries + 8 * i + 4));
  }
  finish_map(obj, ar, syms, count);
  return true;
}

// Entry point for targets with 8-byte maps: it also accepts the 4-byte kind, through
// kel_slurp_armap, and treats any other first name as an archive without a map.
KEL_API bool _kel_archive_64_bit_slurp_armap(kel *obj) {
  uint8_t name[16];
  const int peeked = peek_name(obj, name);
  if (peeked != 0) return peeked > 0;
  if (name_is(name, "/               ")) return kel_slurp_armap(obj);
  if (!name_is(name, "/SYM64/         ")) {
    obj->has_symbol_map = 0;
    return true;
  }
  return slurp_sysv_map(obj, 8);
}

// ---- Name table ----

KEL_API bool _kel_slurp_extended_name_table(kel *obj) {
  kel_archive_data *ar = kel_ardata(obj);
  if (ar == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  if (kel_seek(obj, ar->first_member_pos, SEEK_SET) != 0) return false;
  uint8_t name[16];
  const int peeked = peek_name(obj, name);
  if (peeked > 0) return true;
  if (peeked < 0) {
    // Fewer than 16 bytes: no members, no table.
    if (kel_get_error() == kel_error_system_call) return false;
    return kel_seek(obj, ar->first_member_pos, SEEK_SET) == 0;
  }
  if (!name_is(name, "ARFILENAMES/    ") && !name_is(name, "//              ")) {
    ar->long_names = nullptr;
    ar->long_names_size = 0;
    return true;
  }

  heap_ptr<kel_member_header> hdr(read_header(obj));
  if (hdr == nullptr) return false;
  const uint64_t size = hdr->data_size;
  hdr.reset();
  // The allocation below asks for size + 1, which would wrap to 0.
  if (size == UINT64_MAX) {
    kel_set_error(kel_error_malformed_archive);
    return false;
  }
  if (!bytes_follow(obj, size, kel_error_malformed_archive)) return false;
  auto *table = static_cast<char *>(kel_zalloc(obj, size + 1));
  if (table == nullptr) return false;
  if (!read_exact(table, size, obj, kel_error_malformed_archive)) {
    kel_release(obj, table);
    return false;
  }
  // Ends each name in place, so offsets in member headers stay valid. In "foo.o/\n" the slash at 5
  // becomes the NUL and the newline stays, with the next name at 7; without the slash the newline
  // itself is replaced. Backslashes become slashes, so paths use one separator.
  for (uint64_t i = 0; i < size; ++i) {
    if (table[i] == '\n') {
      if (i > 0 && table[i - 1] == '/')
        table[i - 1] = '\0';
      else
        table[i] = '\0';
    } else if (table[i] == '\\') {
      table[i] = '/';
    }
  }
  table[size] = '\0';
  ar->long_names = table;
  ar->long_names_size = size;
  ar->first_member_pos = static_cast<int64_t>(round_even(obj->position));
  return true;
}

// ---- Member headers ----

KEL_API void *_kel_generic_read_ar_hdr(kel *obj) {
  return _kel_generic_read_ar_hdr_mag(obj, nullptr);
}

// Reads one header and returns it as a heap block that the caller owns, leaving the position at
// the member's data. MAG, when not null, is a second header terminator accepted besides the usual
// one. The name comes from the name table, from bytes after the header, or from the header's own
// field.
KEL_API void *_kel_generic_read_ar_hdr_mag(kel *obj, const char *mag) {
  uint8_t hdr[kel_ar_hdr_size];
  // Nothing left is the end of the archive; part of a header is an
  // archive cut short.
  const kel_file_ptr got = kel_bread(hdr, sizeof hdr, obj);
  if (got != static_cast<kel_file_ptr>(sizeof hdr)) {
    if (got >= 0)
      kel_set_error(got == 0 ? kel_error_no_more_archived_files
                             : kel_error_file_truncated);
    return nullptr;
  }
  const uint8_t *fmag = hdr + kel_ar_fmag_off;
  if (std::memcmp(fmag, kFmag, 2) != 0 &&
      (mag == nullptr || std::memcmp(fmag, mag, 2) != 0)) {
    kel_set_error(kel_error_malformed_archive);
    return nullptr;
  }
  uint64_t size;
  if (!parse_unsigned(hdr + kel_ar_size_off, kel_ar_size_len, 10, &size)) {
    kel_set_error(kel_error_malformed_archive);
    return nullptr;
  }

  kel_archive_data *ar = kel_ardata(obj);
  const unsigned limit = kel_ar_max_namelen(obj);
  const char *table_name = nullptr;  // a name inside the name table
  const uint8_t *name = hdr;          // else a name of NAMELEN bytes
  uint64_t namelen = 0;
  uint64_t extra = 0;
  int64_t nested = 0;
  heap_ptr<uint8_t> bsd_name;

  // A leading blank counts as a reference only when no slash ends the field, since with a slash it
  // can be an ordinary name that starts with a blank. Without a loaded table the field is always
  // read as a plain name.
  const bool table_ref =
      (hdr[0] == '/' ||
       (hdr[0] == ' ' && std::memchr(hdr, '/', limit) == nullptr)) &&
      ar != nullptr && ar->long_names != nullptr;
  if (table_ref) {
    int64_t offset;
    unsigned end;
    // A negative offset becomes a very large value in the cast, so the one comparison rejects it
    // along with offsets past the table.
    if (!parse_signed(hdr + 1, kel_ar_name_len - 1, &offset, &end) ||
        static_cast<uint64_t>(offset) >= ar->long_names_size) {
      kel_set_error(kel_error_malformed_archive);
      return nullptr;
    }
    // In a thin archive "/18:1234" means name offset 18 and header position 1234 inside the
    // archive of that name. Here end is 2, counted from hdr + 1, so the colon is at hdr[3] and the
    // second number starts at hdr + 4.
    if (obj->thin_archive && end != 0 && 1 + end < kel_ar_name_len &&
        hdr[1 + end] == ':') {
      unsigned end2;
      if (!parse_signed(hdr + 2 + end, kel_ar_name_len - 2 - end, &nested,
                        &end2)) {
        kel_set_error(kel_error_malformed_archive);
        return nullptr;
      }
    }
    table_name = ar->long_names + offset;
  } else if (hdr[0] == '#' && hdr[1] == '1' && hdr[2] == '/' && hdr[3] >= '0' &&
             hdr[3] <= '9') {
    // The size field counts the name as well, so a name longer than the size is refused; otherwise
    // the subtraction that gives data_size would wrap. For "#1/20" with size 120 the member has
    // 100 bytes of data.
    uint64_t len;
    if (!parse_unsigned(hdr + 3, kel_ar_name_len - 3, 10, &len) ||
        len > size) {
      kel_set_error(kel_error_malformed_archive);
      return nullptr;
    }
    // The name bytes belong to the member: an archive that ends inside
    // them is cut short.
    if (!bytes_follow(obj, len, kel_error_file_truncated))
      return nullptr;
    bsd_name.reset(static_cast<uint8_t *>(kel_malloc(len + 1)));
    if (bsd_name == nullptr) return nullptr;
    if (!read_exact(bsd_name.get(), len, obj, kel_error_file_truncated))
      return nullptr;
    name = bsd_name.get();
    namelen = len;
    extra = len;
  } else {
    // The order of the searches matters: looking for the slash before the blank keeps "foo bar/"
    // whole as a 7-byte name. The blank is used only when there is neither NUL nor slash, and with
    // none of them the name fills the limit.
    const void *end = std::memchr(hdr, '\0', limit);
    if (end == nullptr) end = std::memchr(hdr, '/', limit);
    if (end == nullptr) end = std::memchr(hdr, ' ', limit);
    namelen = end != nullptr ? static_cast<const uint8_t *>(end) - hdr : limit;
  }

  // A name that is not in the table is stored right behind the structure, so one free releases
  // both. A table name is only pointed to, and so needs the archive's table to stay in place.
  const uint64_t block = sizeof(kel_member_header) +
                         (table_name != nullptr ? 0 : namelen + 1);
  auto *h = static_cast<kel_member_header *>(kel_zmalloc(block));
  if (h == nullptr) return nullptr;
  std::memcpy(h->raw_header, hdr, sizeof hdr);
  h->data_size = size - extra;
  h->name_extra = extra;
  h->nested_offset = nested;
  if (table_name != nullptr) {
    h->name = table_name;
  } else {
    char *copy = reinterpret_cast<char *>(h + 1);
    std::memcpy(copy, name, namelen);
    copy[namelen] = '\0';
    h->name = copy;
  }
  return h;
}

// ---- The member cache ----

}  // extern "C"

namespace {

// The conversion may drop high bits of the position, so two far-apart members can share a hash
// value; cache_eq compares the full positions and keeps them distinct.
hashval_t cache_hash(const void *entry) {
  return static_cast<hashval_t>(
      static_cast<const kel_member_cache_entry *>(entry)->header_pos);
}

int cache_eq(const void *a, const void *b) {
  return static_cast<const kel_member_cache_entry *>(a)->header_pos ==
         static_cast<const kel_member_cache_entry *>(b)->header_pos;
}

}  // namespace

extern "C" {

// Returns the member already open for this header position, or null. Each hit copies the archive's
// current hide_symbols to the member, because the setting may have changed since the member was
// opened.
KEL_API kel *_kel_look_for_kel_in_cache(kel *archive, kel_file_ptr filepos) {
  kel_archive_data *ar = kel_ardata(archive);
  if (ar == nullptr || ar->member_cache == nullptr) return nullptr;
  kel_member_cache_entry key{filepos, nullptr};
  auto *e = static_cast<kel_member_cache_entry *>(
      htab_find_with_hash(ar->member_cache, &key, cache_hash(&key)));
  if (e == nullptr) return nullptr;
  e->member->hide_symbols = archive->hide_symbols;
  return e->member;
}

// Registers MEMBER under FILEPOS, creating the table on first use. The table has no delete
// function: entries live in the archive's pool, and closing members is left to
// kel_archive_release_members.
KEL_API bool _kel_add_kel_to_archive_cache(kel *archive, kel_file_ptr filepos,
                                           kel *member) {
  kel_archive_data *ar = kel_ardata(archive);
  if (ar == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  if (ar->member_cache == nullptr) {
    ar->member_cache = htab_try_create(16, cache_hash, cache_eq, nullptr);
    if (ar->member_cache == nullptr) {
      kel_set_error(kel_error_no_memory);
      return false;
    }
  }
  // Allocated before a slot is claimed, so that running out of memory cannot leave a claimed slot
  // without an entry.
  auto *e = static_cast<kel_member_cache_entry *>(
      kel_alloc(archive, sizeof(kel_member_cache_entry)));
  if (e == nullptr) return false;
  kel_member_cache_entry key{filepos, nullptr};
  void **slot = htab_find_slot_with_hash(ar->member_cache, &key,
                                         cache_hash(&key), INSERT);
  if (slot == nullptr) {
    kel_set_error(kel_error_no_memory);
    return false;
  }
  e->header_pos = filepos;
  e->member = member;
  *slot = e;
  // The back link lets a member that is closed before its archive find and clear its own entry.
  if (member->member_data != nullptr) {
    member->member_data->owner_cache = ar->member_cache;
    member->member_data->cache_key = filepos;
  }
  return true;
}

KEL_API kel *_kel_create_empty_archive_element_shell(kel *archive) {
  return _kel_new_kel_contained_in(archive);
}

// Makes NAME relative to the directory of the archive: for "lib/out/libx.a" and "sub/a.o" the
// prefix is 8 bytes and the result "lib/out/sub/a.o". When the archive's name has no slash, NAME
// itself is returned and not a copy, so the result may live no longer than the argument.
KEL_API const char *_kel_append_relative_path(kel *archive, const char *name) {
  const char *arch_name = archive->filename;
  const char *base = arch_name != nullptr ? std::strrchr(arch_name, '/') : nullptr;
  if (base == nullptr) return name;
  const size_t prefix = static_cast<size_t>(base - arch_name) + 1;
  const size_t len = std::strlen(name);
  auto *path = static_cast<char *>(kel_alloc(archive, prefix + len + 1));
  if (path == nullptr) return nullptr;
  std::memcpy(path, arch_name, prefix);
  std::memcpy(path + prefix, name, len + 1);
  return path;
}

}  // extern "C"

namespace {

// True when NAME is the file of ARCHIVE or of one of the archives that
// contain it (each one's own file: members of ordinary archives have no
// file), or when the chain is deeper than thin archives may nest.
bool names_a_container(const char *name, kel *archive) {
  struct stat target;
  // Device and inode numbers recognise the same file under another spelling or through a link,
  // which comparing names would miss. If NAME cannot be examined, the names alone decide.
  const bool have_target = ::stat(name, &target) == 0;
  int depth = 0;
  for (kel *a = archive; a != nullptr; a = a->container) {
    if (++depth > kMaxNesting) return true;
    if (a->container != nullptr && !a->container->thin_archive) continue;
    if (a->filename == nullptr) continue;
    if (filename_cmp(a->filename, name) == 0) return true;
    struct stat st;
    if (have_target && ::stat(a->filename, &st) == 0 &&
        st.st_dev == target.st_dev && st.st_ino == target.st_ino)
      return true;
  }
  return false;
}

// Opens the external file NAME for the thin archive ARCHIVE.
kel *open_nested_file(const char *name, kel *archive) {
  // Checked before opening: a thin archive that lists itself or one of its containers would
  // otherwise be opened again inside itself without end.
  if (names_a_container(name, archive)) {
    kel_set_error(kel_error_malformed_archive);
    return nullptr;
  }
  kel *n = kel_openr(name, nullptr);
  if (n == nullptr) return nullptr;
  // A target chosen explicitly for the archive is binding for its files too; a default one leaves
  // the new file to be recognised on its own.
  if (!archive->target_by_default) {
    n->target = archive->target;
    n->target_by_default = 0;
  }
  // This link is what names_a_container follows, so it must be set before anything inside the new
  // file is opened.
  n->container = archive;
  n->lto_object = archive->lto_object;
  n->hide_symbols = archive->hide_symbols;
  return n;
}

// The member of a thin archive that lives in the nested archive PATH at
// header position NESTED_POS.
kel *nested_member(kel *archive, const char *path, int64_t nested_pos) {
  if (archive->filename != nullptr &&
      filename_cmp(path, archive->filename) == 0) {
    kel_set_error(kel_error_malformed_archive);
    return nullptr;
  }
  kel *nested = nullptr;
  // An archive is opened once per path and shared by the members that refer to it. The list holds
  // it until kel_archive_release_members closes it, also when it turns out below not to be an
  // archive.
  for (kel *n = archive->nested_archives; n != nullptr; n = n->next_member)
    if (n->filename != nullptr && filename_cmp(n->filename, path) == 0) {
      nested = n;
      break;
    }
  if (nested == nullptr) {
    nested = open_nested_file(path, archive);
    if (nested == nullptr) {
      missing_member_error(path);
      return nullptr;
    }
    nested->next_member = archive->nested_archives;
    archive->nested_archives = nested;
  }
  if (!kel_check_format(nested, kel_format_archive)) return nullptr;
  // The member belongs to the nested archive's cache only.
  kel *m = _kel_get_elt_at_filepos(nested, nested_pos);
  // The next lookup in the outer archive starts from listed_at, so it must hold the position after
  // the outer header and not one inside the nested archive.
  if (m != nullptr) m->listed_at = archive->position;
  return m;
}

}  // namespace

extern "C" {

// ---- Members ----

KEL_API kel *_kel_get_elt_at_filepos(kel *archive, kel_file_ptr filepos) {
  if (kel *cached = _kel_look_for_kel_in_cache(archive, filepos))
    return cached;
  if (kel_seek(archive, filepos, SEEK_SET) != 0) return nullptr;
  heap_ptr<kel_member_header> hdr(read_header(archive));
  if (hdr == nullptr) return nullptr;

  kel *n;
  if (!archive->thin_archive) {
    n = _kel_create_empty_archive_element_shell(archive);
    if (n == nullptr) return nullptr;
    n->filename = kel_heap_strdup(hdr->name);
    if (n->filename == nullptr) {
      _kel_delete_kel(n);
      return nullptr;
    }
    // Reading the header left the position at the first data byte, past any name stored after the
    // header.
    n->data_start = archive->position;
    // An archive cut inside this member's data ends here, not at the
    // next header.
    if (!kel_file_range_exists(archive, n->data_start, hdr->data_size,
                               kel_error_file_truncated)) {
      _kel_delete_kel(n);
      return nullptr;
    }
  } else {
    const char *path = hdr->name;
    if (path[0] != '/') {
      path = _kel_append_relative_path(archive, path);
      if (path == nullptr) return nullptr;
    }
    // The header is freed on return in this case, since the member has its own from the nested
    // archive. PATH may point into that header, so it is valid only until then.
    if (hdr->nested_offset > 0) return nested_member(archive, path, hdr->nested_offset);
    n = open_nested_file(path, archive);
    if (n == nullptr) {
      missing_member_error(path);
      return nullptr;
    }
    // The member is the whole external file, so its data starts at the beginning of that file.
    n->data_start = 0;
  }

  n->listed_at = archive->position;
  // The member takes over the header here, before the cache call, because that call stores the
  // back link in member_data.
  n->member_data = hdr.release();
  n->flags |= archive->flags & (KEL_FLAG_COMPRESS | KEL_FLAG_DECOMPRESS |
                                KEL_FLAG_COMPRESS_ELF_HEADER);
  n->linker_input = archive->linker_input;
  if (!_kel_add_kel_to_archive_cache(archive, filepos, n)) {
    kel_close_all_done(n);
    return nullptr;
  }
  return n;
}

// Opens the member that defines map entry INDEX. Entries with the same member position yield the
// same object, through the cache.
KEL_API kel *_kel_generic_get_elt_at_index(kel *archive, uint64_t index) {
  kel_archive_data *ar = kel_ardata(archive);
  if (ar == nullptr || index >= ar->map_symbol_count) {
    kel_set_error(kel_error_invalid_operation);
    return nullptr;
  }
  return _kel_get_elt_at_filepos(archive, ar->map_symbols[index].member_pos);
}

KEL_API kel *kel_openr_next_archived_file(kel *archive, kel *previous) {
  if (archive->format != kel_format_archive ||
      archive->direction == kel_dir_write) {
    kel_set_error(kel_error_invalid_operation);
    return nullptr;
  }
  return archive->target->openr_next_archived_file(archive, previous);
}

// Opens the first member, or the one after PREVIOUS, which must still be open because its position
// and size are read here. At the end of the archive the generic header reader finds nothing left,
// and null comes back with kel_error_no_more_archived_files.
KEL_API kel *kel_generic_openr_next_archived_file(kel *archive,
                                                  kel *previous) {
  kel_archive_data *ar = kel_ardata(archive);
  if (ar == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return nullptr;
  }
  uint64_t filestart;
  if (previous == nullptr) {
    filestart = static_cast<uint64_t>(ar->first_member_pos);
  } else {
    filestart = previous->listed_at;
    // Member data follows its header only in an ordinary archive: with the data at 68 and 5 bytes
    // long the sum is 73 and the next header is at 74. In a thin archive the next header directly
    // follows the last one.
    if (!archive->thin_archive) {
      const uint64_t size =
          previous->member_data != nullptr ? previous->member_data->data_size : 0;
      // UINT64_MAX is refused as well as overflow, because rounding it up to even would wrap to 0
      // and start the iteration over.
      if (__builtin_add_overflow(filestart, size, &filestart) ||
          filestart == UINT64_MAX) {
        kel_set_error(kel_error_malformed_archive);
        return nullptr;
      }
      filestart = round_even(filestart);
    }
    if (filestart < previous->listed_at) {
      kel_set_error(kel_error_malformed_archive);
      return nullptr;
    }
  }
  if (filestart > static_cast<uint64_t>(INT64_MAX)) {
    kel_set_error(kel_error_malformed_archive);
    return nullptr;
  }
  return _kel_get_elt_at_filepos(archive, static_cast<kel_file_ptr>(filestart));
}

// Walks the map: pass a negative number to begin, then the returned index each time. At the end it
// returns -1 without recording an error and leaves ENTRY alone; the same -1 with
// kel_error_invalid_operation means that there is no map.
KEL_API int64_t kel_get_next_mapent(kel *obj, int64_t previous,
                                    kel_map_symbol **entry) {
  kel_archive_data *ar = kel_ardata(obj);
  if (!obj->has_symbol_map || ar == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return -1;
  }
  const uint64_t next = previous < 0 ? 0 : static_cast<uint64_t>(previous) + 1;
  if (next >= ar->map_symbol_count) return -1;
  *entry = &ar->map_symbols[next];
  return static_cast<int64_t>(next);
}

// Fills in time, owner, group, mode and size from the member's header, and leaves the other fields
// of STATUS as they were. The mode is octal, unlike the rest. Nothing is stored until all the
// fields have been read, so a failure, such as a blank field, leaves STATUS untouched.
KEL_API int kel_generic_stat_arch_elt(kel *member, struct stat *status) {
  const kel_member_header *h = member->member_data;
  if (h == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return -1;
  }
  uint64_t date, uid, gid, mode;
  // Each field is read within its own width.
  if (!parse_unsigned(h->raw_header + kel_ar_date_off, kel_ar_date_len, 10,
                      &date) ||
      !parse_unsigned(h->raw_header + kel_ar_uid_off, kel_ar_uid_len, 10, &uid) ||
      !parse_unsigned(h->raw_header + kel_ar_gid_off, kel_ar_gid_len, 10, &gid) ||
      !parse_unsigned(h->raw_header + kel_ar_mode_off, kel_ar_mode_len, 8,
                      &mode))
    return -1;
  status->st_mtime = static_cast<time_t>(date);
  status->st_uid = static_cast<uid_t>(uid);
  status->st_gid = static_cast<gid_t>(gid);
  status->st_mode = static_cast<mode_t>(mode);
  status->st_size = static_cast<off_t>(h->data_size);
  return 0;
}

}  // extern "C"

// ---- Closing ----

void kel_archive_release_members(kel *archive) {
  if (archive->direction != kel_dir_read && archive->direction != kel_dir_both)
    return;
  while (kel *n = archive->nested_archives) {
    // The head moves on before the close, so the list never points to a closed archive.
    archive->nested_archives = n->next_member;
    n->next_member = nullptr;
    kel_close(n);
  }
  kel_archive_data *ar = kel_ardata(archive);
  if (ar == nullptr || ar->member_cache == nullptr) return;
  htab_t cache = ar->member_cache;
  ar->member_cache = nullptr;
  // Take the members out of the table before closing any: a member that
  // is an archive releases its own members in turn.
  const size_t count = htab_elements(cache);
  heap_ptr<kel *> members(static_cast<kel **>(kel_malloc2(count + 1, sizeof(kel *))));
  size_t taken = 0;
  if (members != nullptr) {
    for (size_t i = 0; i < cache->slot_count; ++i) {
      void *e = cache->slots[i];
      if (e == HTAB_EMPTY_ENTRY || e == HTAB_DELETED_ENTRY) continue;
      members.get()[taken++] = static_cast<kel_member_cache_entry *>(e)->member;
    }
  }
  htab_delete(cache);
  for (size_t i = 0; i < taken; ++i) {
    kel *m = members.get()[i];
    // The table is already deleted, so the back link must go before the member is closed;
    // otherwise its cleanup would search freed memory.
    if (m->member_data != nullptr) m->member_data->owner_cache = nullptr;
    kel_archive_release_members(m);
    kel_close_all_done(m);
  }
}

// Runs when OBJ closes, whether it is an archive, a member or both. It releases what OBJ contains
// first, then the linker's hash table if OBJ is a linker output, and last takes OBJ out of the
// cache of the archive that holds it.
extern "C" KEL_API bool _kel_archive_close_and_cleanup(kel *obj) {
  kel_archive_release_members(obj);
  if (obj->linker_output && obj->link.hash != nullptr &&
      obj->link.hash->destroy != nullptr)
    obj->link.hash->destroy(obj);
  kel_member_header *h = obj->member_data;
  // A set owner_cache means that the member closes before its archive. Clearing the slot keeps
  // later lookups from returning a closed object, and the entry found is expected to be OBJ's own.
  if (h != nullptr && h->owner_cache != nullptr) {
    kel_member_cache_entry key{h->cache_key, nullptr};
    void **slot = htab_find_slot_with_hash(h->owner_cache, &key,
                                           cache_hash(&key), NO_INSERT);
    if (slot != nullptr &&
        static_cast<kel_member_cache_entry *>(*slot)->member == obj)
      htab_clear_slot(h->owner_cache, slot);
    else
      KEL_ASSERT(false);
    h->owner_cache = nullptr;
  }
  return true;
}
