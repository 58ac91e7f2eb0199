// Writing ar archives: member headers made from files, name placement in
// headers, the "//" and "ARFILENAMES/" name tables, BSD 4.4 names, thin
// archive references, the symbol map collected from the members' symbols
// and written in SysV/COFF, BSD or 64-bit form, deterministic output and
// the BSD map's timestamp check.
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/archive/archive.h"
#include "core/diag.h"
#include "core/heap.h"
#include "core/owner.h"
#include "kel.h"
#include "kel/archive.h"

namespace {

// Member positions at or above this switch the map writers to the 64-bit
// map; lowered by tests.  Process-wide, unlocked.
constexpr uint64_t kDefaultSym64Threshold = uint64_t{1} << 32;
constinit uint64_t sym64_threshold = kDefaultSym64Threshold;

// The buffer of adjust_relative_path.
constinit char *relpath_buf = nullptr;
// Capacity in bytes of relpath_buf. It only grows, and the buffer is kept between calls, so each
// call of adjust_relative_path overwrites the result of the one before.
constinit size_t relpath_cap = 0;

constexpr unsigned kCopyChunk = 8192;

template <class T>
using heap_ptr = kel_heap_ptr<T>;

bool deterministic(const kel *arch) {
  return (arch->flags & KEL_FLAG_DETERMINISTIC) != 0;
}

bool writable(const kel *obj) {
  return obj->direction == kel_dir_write || obj->direction == kel_dir_both;
}

// A short count is a failure just like an error, so callers chain these calls with && and stop at
// the first write that does not go through whole.
bool write_all(const void *buf, uint64_t size, kel *arch) {
  return kel_bwrite(buf, size, arch) == static_cast<kel_file_ptr>(size);
}

unsigned name_limit(const kel *arch) { return kel_ar_max_namelen(arch); }

// Gives back the stream of a member that is a file of its own once the
// writer is done with it for now (it is reopened by name when needed).
// An archive of thousands of members then holds one input open at a time
// instead of filling the open-file cache, whose every close of an old
// stream walks the C library's list of open streams.
void release_stream(kel *member) {
  if (member->cacheable && !kel_in_ordinary_archive(member) &&
      (member->flags & KEL_FLAG_IN_MEMORY) == 0)
    (void)kel_cache_close(member);
}

// A header with every field blank and the trailer in place.
void blank_header(uint8_t *hdr) {
  std::memset(hdr, ' ', kel_ar_hdr_size);
  hdr[kel_ar_fmag_off] = '`';
  hdr[kel_ar_fmag_off + 1] = '\n';
}

// A value too long for LEN is cut without an error, which is why the size field goes through
// _kel_ar_sizepad instead: that one fails.
void put_field(uint8_t *hdr, unsigned off, unsigned len, const char *format,
               long value) {
  _kel_ar_spacepad(reinterpret_cast<char *>(hdr) + off, len, format, value);
}

// Fills the name field with NAME (left-aligned, space-filled).
void put_name(uint8_t *hdr, const char *name) {
  // NAME is copied without a length check and must fit in the name field. It gets no pad
  // character, so map and table names bring their own slash where they need one, as in "/SYM64/".
  std::memset(hdr, ' ', kel_ar_name_len);
  std::memcpy(hdr, name, std::strlen(name));
}

// Puts a short NAME of LEN bytes into the member's name field, followed by
// the pad character when there is room, unless it is there already.
void place_short_name(kel_member_header *h, const char *name, size_t len,
                      unsigned limit, uint8_t pad) {
  uint8_t *field = h->raw_header;
  // Leaves a field alone that already holds this name and its terminator. Comparing LEN bytes is
  // not enough: "foo.o" would also match a field holding "foo.obj", hence the look at the byte
  // after the name.
  if (filename_ncmp(name, reinterpret_cast<const char *>(field), len) == 0 &&
      (len >= kel_ar_name_len || field[len] == pad))
    return;
  std::memset(field, ' ', kel_ar_name_len);
  std::memcpy(field, name, len);
  // A name that just reaches the limit still gets its pad when the field has a byte left: with a
  // limit of 15, a 15-character name is padded at index 15, while a 16-character name under a
  // limit of 16 fills the field and has none.
  if (len < limit || (len == limit && len < kel_ar_name_len)) field[len] = pad;
}

// A member header read from an archive with a BSD 4.4 name counts the name
// in its size field; once the name moves elsewhere the size is the data's.
bool drop_read_name_bytes(kel *member) {
  kel_member_header *h = member->member_data;
  if (h->name_extra == 0) return true;
  // With 100 data bytes and 12 name bytes the field read 112 and now reads 100. Clearing
  // name_extra afterwards makes a second call do nothing and keeps member_span from counting the
  // name bytes again.
  if (!_kel_ar_sizepad(reinterpret_cast<char *>(h->raw_header) + kel_ar_size_off,
                       kel_ar_size_len, h->data_size))
    return false;
  h->name_extra = 0;
  return true;
}

// The status of MEMBER's file: through its stream while it has one open
// (a caller stream answers from what it knows), else by its name.
bool status_of(kel *member, struct stat *st) {
  // A stream that answers with a zero mode does not know the file's status, so that answer is
  // dropped and the file is asked by name.
  if (member->stream != nullptr && kel_stat(member, st) == 0 &&
      st->st_mode != 0)
    return true;
  return member->filename != nullptr && ::stat(member->filename, st) == 0;
}

// A header for a member that has none yet, from its file's status.
bool make_header_from_file(kel *arch, kel *member) {
  struct stat st;
  std::memset(&st, 0, sizeof st);
  // An in-memory member has no file to ask: it gets the current time, the current user and group,
  // and mode 0644. Its size is the image's, or 0 when there is no image.
  if ((member->flags & KEL_FLAG_IN_MEMORY) != 0) {
    const auto *img = static_cast<const kel_memory_image *>(member->stream);
    st.st_mtime = std::time(nullptr);
    st.st_uid = getuid();
    st.st_gid = getgid();
    st.st_mode = 0644;
    st.st_size = img != nullptr ? static_cast<off_t>(img->size) : 0;
  } else if (!status_of(member, &st)) {
    kel_set_input_error(member, kel_error_system_call);
    return false;
  }
  // Applies to both sources above, so the header no longer depends on when or by whom the member
  // was made. The size is left as it is because the copy loop relies on it.
  if (deterministic(arch)) {
    st.st_mtime = 0;
    st.st_uid = 0;
    st.st_gid = 0;
    st.st_mode = 0644;
  }
  auto *h = static_cast<kel_member_header *>(
      kel_zmalloc(sizeof(kel_member_header)));
  if (h == nullptr) {
    kel_set_input_error(member, kel_error_no_memory);
    return false;
  }
  uint8_t *hdr = h->raw_header;
  blank_header(hdr);
  put_field(hdr, kel_ar_date_off, kel_ar_date_len, "%-12ld",
            static_cast<long>(st.st_mtime));
  put_field(hdr, kel_ar_uid_off, kel_ar_uid_len, "%ld",
            static_cast<long>(st.st_uid));
  put_field(hdr, kel_ar_gid_off, kel_ar_gid_len, "%ld",
            static_cast<long>(st.st_gid));
  put_field(hdr, kel_ar_mode_off, kel_ar_mode_len, "%-8lo",
            static_cast<long>(st.st_mode));
  // The size must be written in full: a negative one would turn into a huge number in the cast,
  // and one with too many digits for the field makes _kel_ar_sizepad fail. The header is not
  // attached to the member yet, so it is freed here.
  if (st.st_size < 0 ||
      !_kel_ar_sizepad(reinterpret_cast<char *>(hdr) + kel_ar_size_off,
                       kel_ar_size_len, static_cast<uint64_t>(st.st_size))) {
    std::free(h);
    kel_set_input_error(member, kel_error_file_too_big);
    return false;
  }
  h->data_size = static_cast<uint64_t>(st.st_size);
  // Points into the member's filename and owns nothing, so the filename has to outlive this
  // header.
  h->name = member->filename != nullptr ? lbasename(member->filename) : "";
  // The target's rule may leave the name field blank when the name is too long. The name table
  // step later puts a reference there.
  arch->target->truncate_arname(arch, member->filename != nullptr
                                          ? member->filename
                                          : "",
                                reinterpret_cast<char *>(hdr));
  member->member_data = h;
  return true;
}

// The size a member takes in the archive: header, BSD 4.4 name bytes and,
// in a normal archive, its data, rounded up to even.
uint64_t member_span(const kel *arch, const kel *member) {
  // The map writers add these spans up to predict where headers will land, so they must match what
  // is really written: 60 header bytes and 101 data bytes give 161, rounded to 162. name_extra has
  // to be final by then, which is why names are placed before the map is made.
  const kel_member_header *h = member->member_data;
  uint64_t size = kel_ar_hdr_size;
  if (h != nullptr) {
    size += h->name_extra;
    if (!arch->thin_archive) size += h->data_size;
  }
  return size + (size & 1);
}

// The header position of every map entry's member, given where the first
// member's header is.  False when an entry names no member of the list.
bool map_positions(kel *arch, const kel_map_entry *map, unsigned count,
                   uint64_t first, uint64_t *out) {
  // One forward walk serves the whole map, so entries must come in member order; an entry for a
  // member already passed runs off the list and fails. Entries of the same member share a
  // position. With the first header at 200 and 101 data bytes in that member, the second member is
  // at 200 + 162 = 362.
  uint64_t pos = first;
  kel *cur = arch->first_member;
  for (unsigned i = 0; i < count; ++i) {
    while (cur != nullptr && cur != map[i].member) {
      pos += member_span(arch, cur);
      cur = cur->next_member;
    }
    if (cur == nullptr) {
      kel_set_error(kel_error_invalid_operation);
      return false;
    }
    out[i] = pos;
  }
  return true;
}

// Only positions that go into the map count. A huge last member does not force the 64-bit form as
// long as its header starts below the threshold.
bool needs_sym64(const uint64_t *pos, unsigned count) {
  for (unsigned i = 0; i < count; ++i)
    if (pos[i] >= sym64_threshold) return true;
  return false;
}

// Writes the header of a map member and its body.
bool write_map_member(kel *arch, const uint8_t *hdr, const uint8_t *body,
                      uint64_t size) {
  return write_all(hdr, kel_ar_hdr_size, arch) && write_all(body, size, arch);
}

// Header of a SysV/COFF or 64-bit map.
bool sysv_map_header(kel *arch, uint8_t *hdr, const char *name,
                     uint64_t mapsize) {
  blank_header(hdr);
  put_name(hdr, name);
  // The date is the only field that varies between runs, and it is 0 in deterministic mode. Owner,
  // group and mode are 0 in either mode.
  put_field(hdr, kel_ar_date_off, kel_ar_date_len, "%ld",
            deterministic(arch) ? 0L : static_cast<long>(std::time(nullptr)));
  put_field(hdr, kel_ar_uid_off, kel_ar_uid_len, "%ld", 0);
  put_field(hdr, kel_ar_gid_off, kel_ar_gid_len, "%ld", 0);
  put_field(hdr, kel_ar_mode_off, kel_ar_mode_len, "%-7lo", 0);
  return _kel_ar_sizepad(reinterpret_cast<char *>(hdr) + kel_ar_size_off,
                         kel_ar_size_len, mapsize);
}

// Copies the names, each with its NUL, to OUT.
uint8_t *put_names(uint8_t *out, const kel_map_entry *map, unsigned count) {
  // The strings follow map order, the same order in which name_offset was handed out. OUT must
  // have room for the string size given to the map writer; what is left of its zeroed body after
  // the names is the padding.
  for (unsigned i = 0; i < count; ++i) {
    const size_t len = std::strlen(map[i].name) + 1;
    std::memcpy(out, map[i].name, len);
    out += len;
  }
  return out;
}

// A header position of MEMBER in the archive it was read from.
int64_t header_position(const kel *member) {
  const kel_member_header *h = member->member_data;
  // Without a recorded key the position is counted back from the data: with listed_at at 128, a
  // 60-byte header and no name bytes, the header is at 68.
  if (h->cache_key != 0) return h->cache_key;
  return static_cast<int64_t>(member->listed_at) - kel_ar_hdr_size -
         static_cast<int64_t>(h->name_extra);
}

// The reference "pad offset[:position]" in a member's name field; the text
// after the pad must fit in limit - 1 characters.
bool place_reference(kel *arch, kel *member, uint64_t offset, unsigned limit) {
  // Large enough for the longest text: 20 digits, a colon, 20 characters for the signed position
  // and the NUL make 42.
  char text[48];
  // Several members of one archive can share a table entry, so the position tells them apart:
  // offset 18 and header position 68 give "18:68" after the pad.
  if (arch->thin_archive && member->data_start != 0)
    std::snprintf(text, sizeof text, "%" PRIu64 ":%" PRId64, offset,
                  header_position(member));
  else
    std::snprintf(text, sizeof text, "%" PRIu64, offset);
  const size_t len = std::strlen(text);
  // The zero test comes first because limit - 1 would wrap around to a huge value and let any text
  // pass.
  if (limit == 0 || len > limit - 1) {
    kel_set_error(kel_error_file_too_big);
    return false;
  }
  uint8_t *field = member->member_data->raw_header;
  field[0] = member->target->archive_pad_char;
  std::memset(field + 1, ' ', limit - 1);
  std::memcpy(field + 1, text, len);
  return true;
}

// The path a thin archive's entry names for MEMBER.
const char *thin_path(const kel *member) {
  // A thin archive stores no data, so for a member of an ordinary archive it has to name that
  // archive, which is the file that holds the bytes. Neighbouring members from one archive
  // therefore get equal paths and can share a table entry.
  if (member->container != nullptr && !member->container->thin_archive)
    return member->container->filename;
  return member->filename;
}

// Lexically normalised absolute form of PATH (heap), or null.
char *absolute_path(const char *path) {
  // An absolute path gets an empty prefix. The extra slash this puts in front does no harm, since
  // runs of slashes are skipped below.
  const char *cwd = path[0] == '/' ? "" : getpwd();
  if (cwd == nullptr) return nullptr;
  const size_t len = std::strlen(cwd) + 1 + std::strlen(path) + 1;
  heap_ptr<char> joined(static_cast<char *>(kel_malloc(len)));
  // The result is handed to the caller, so it is a plain pointer and is freed by hand if either
  // allocation failed.
  auto *out = static_cast<char *>(kel_malloc(len + 1));
  if (joined == nullptr || out == nullptr) {
    std::free(out);
    return nullptr;
  }
  std::snprintf(joined.get(), len, "%s/%s", cwd, path);
  // Rebuild component by component, dropping "." and resolving "..".
  size_t o = 0;
  const char *p = joined.get();
  while (*p != '\0') {
    while (*p == '/') ++p;
    const char *e = p;
    while (*e != '\0' && *e != '/') ++e;
    // For "/a/b/../c": "a" and "b" are appended to give "/a/b", ".." cuts that back to "/a", and
    // "c" makes "/a/c". The output never gets longer than the joined input, as each component
    // brings at most one slash along.
    const size_t n = static_cast<size_t>(e - p);
    if (n == 0) break;
    if (n == 1 && p[0] == '.') {
    } else if (n == 2 && p[0] == '.' && p[1] == '.') {
      while (o > 0 && out[o - 1] != '/') --o;
      // Removes the slash in front of the dropped component. At the root there is nothing left to
      // remove, so ".." stays at the root.
      if (o > 0) --o;
    } else {
      out[o++] = '/';
      std::memcpy(out + o, p, n);
      o += n;
    }
    p = e;
  }
  // All components cancelled out, as in "/a/..", so the root itself is the answer.
  if (o == 0) out[o++] = '/';
  out[o] = '\0';
  return out;
}

}  // namespace

uint64_t kel_archive_sym64_threshold() { return sym64_threshold; }

// Gives PATH as seen from the directory of REFERENCE, with symbolic links resolved first where
// lrealpath can do so. The result lies in a buffer shared by all calls: the caller must not free
// it and must copy it before the next call. Null means failure.
const char *adjust_relative_path(const char *path, const char *reference) {
  heap_ptr<char> real_path(lrealpath(path));
  heap_ptr<char> real_ref(lrealpath(reference));
  heap_ptr<char> abs_path(absolute_path(real_path ? real_path.get() : path));
  heap_ptr<char> abs_ref(
      absolute_path(real_ref ? real_ref.get() : reference));
  if (abs_path == nullptr || abs_ref == nullptr) {
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  // Both are absolute and free of "." and ".." now: drop the directories
  // they share, then climb out of what is left of the reference's.
  const char *p = abs_path.get() + 1;
  const char *r = abs_ref.get() + 1;
  for (;;) {
    const char *e1 = std::strchr(p, '/');
    const char *e2 = std::strchr(r, '/');
    // Both sides must still have a slash, so the last component, the file name, is never taken as
    // shared. Comparing the lengths first keeps "lib" from matching "lib2".
    if (e1 == nullptr || e2 == nullptr || e1 - p != e2 - r ||
        filename_ncmp(p, r, static_cast<size_t>(e1 - p)) != 0)
      break;
    p = e1 + 1;
    r = e2 + 1;
  }
  // Each slash left in the reference is one directory to climb out of. For "/w/lib/a.o" seen from
  // "/w/out/x.a", "w/" is shared, "out/x.a" has one slash, and the result is "../lib/a.o": 3 + 7
  // characters and the NUL, so 11 bytes.
  size_t ups = 0;
  for (const char *c = r; *c != '\0'; ++c)
    if (*c == '/') ++ups;
  const size_t need = ups * 3 + std::strlen(p) + 1;
  if (need > relpath_cap) {
    auto *grown = static_cast<char *>(kel_realloc(relpath_buf, need));
    // A failed realloc leaves the old block alive, and relpath_buf and relpath_cap still describe
    // it.
    if (grown == nullptr) return nullptr;
    relpath_buf = grown;
    relpath_cap = need;
  }
  char *out = relpath_buf;
  for (size_t i = 0; i < ups; ++i, out += 3) std::memcpy(out, "../", 3);
  std::strcpy(out, p);
  return relpath_buf;
}

extern "C" {

KEL_API uint64_t _kel_archive_set_sym64_threshold(uint64_t threshold) {
  // The previous value is returned so that a caller can put it back later; passing 0 restores the
  // default.
  const uint64_t old = sym64_threshold;
  sym64_threshold = threshold == 0 ? kDefaultSym64Threshold : threshold;
  return old;
}

// ---- Header fields ----

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
KEL_API void _kel_ar_spacepad(char *field, size_t width, const char *format,
                              long value) {
  // FORMAT must take exactly one long. The text is cut to 19 characters here and then to WIDTH,
  // and the field gets no NUL: 1234567 in a six-character field becomes "123456".
  char buf[20];
  std::snprintf(buf, sizeof buf, format, value);
  size_t len = std::strlen(buf);
  if (len > width) len = width;
  std::memcpy(field, buf, len);
  if (len < width) std::memset(field + len, ' ', width - len);
}
#pragma clang diagnostic pop

KEL_API bool _kel_ar_sizepad(char *field, size_t width, uint64_t size) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%-10" PRIu64, size);
  size_t len = std::strlen(buf);
  while (len > 0 && buf[len - 1] == ' ') --len;
  // The blanks from the format were trimmed first, so only digits count against WIDTH. A size with
  // digits missing would send readers to the wrong next header, so this fails and leaves the field
  // untouched.
  if (len > width) {
    kel_set_error(kel_error_file_too_big);
    return false;
  }
  std::memcpy(field, buf, len);
  if (len < width) std::memset(field + len, ' ', width - len);
  return true;
}

// ---- Names in headers ----

KEL_API void kel_bsd_truncate_arname(kel *arch, const char *path,
                                     char *header) {
  // Cuts the name at the limit, extension included, and adds the pad only when the name is shorter
  // than that. The bytes after it are not touched, so the header must come in blank.
  const char *name = lbasename(path);
  const size_t maxlen = name_limit(arch);
  size_t len = std::strlen(name);
  if (len > maxlen) len = maxlen;
  std::memcpy(header, name, len);
  if (len < maxlen) header[len] = static_cast<char>(arch->target->archive_pad_char);
}

KEL_API void kel_dont_truncate_arname(kel *arch, const char *path,
                                      char *header) {
  // Traditional archives have no name table to fall back on, so there a long name is cut after
  // all.
  if ((arch->flags & KEL_FLAG_TRADITIONAL) != 0) {
    kel_bsd_truncate_arname(arch, path, header);
    return;
  }
  const char *name = lbasename(path);
  const size_t maxlen = name_limit(arch);
  const size_t len = std::strlen(name);
  if (len > maxlen) return;  // the name table holds it
  std::memcpy(header, name, len);
  if (len < maxlen || (len == maxlen && len < kel_ar_name_len))
    header[len] = static_cast<char>(arch->target->archive_pad_char);
}

KEL_API void kel_vor_truncate_arname(kel *arch, const char *path,
                                     char *header) {
  const char *name = lbasename(path);
  const size_t maxlen = name_limit(arch);
  size_t len = std::strlen(name);
  if (len <= maxlen) {
    std::memcpy(header, name, len);
  } else {
    std::memcpy(header, name, maxlen);
    // Keeps the ".o" visible when an object's name is cut: with a limit of 15,
    // "a_rather_long_name.o" becomes "a_rather_long.o" and not "a_rather_long_n".
    if (len >= 2 && name[len - 2] == '.' && name[len - 1] == 'o' &&
        maxlen >= 2) {
      header[maxlen - 2] = '.';
      header[maxlen - 1] = 'o';
    }
    len = maxlen;
  }
  if (len < kel_ar_name_len)
    header[len] = static_cast<char>(arch->target->archive_pad_char);
}

// ---- Name tables ----

KEL_API bool _kel_construct_extended_name_table(kel *arch, bool trailing_slash,
                                                char **table,
                                                kel_size_type *length) {
  // Works in two passes over the members, one adding up the table's size and one filling it. Both
  // must make the same choices about which names go in; a change to one condition needs the same
  // change in the other. Names that fit are put into the headers during the first pass.
  const unsigned limit = name_limit(arch);
  const bool traditional = (arch->flags & KEL_FLAG_TRADITIONAL) != 0;
  const bool thin = arch->thin_archive;
  *table = nullptr;
  *length = 0;

  // Sizing: which members need an entry, and the short names in place.
  uint64_t total = 0;
  const char *last = nullptr;
  for (kel *cur = arch->first_member; cur != nullptr; cur = cur->next_member) {
    if (cur->member_data == nullptr) {
      kel_set_error(kel_error_invalid_operation);
      return false;
    }
    // A name from a BSD 4.4 archive is about to move into the field or the table, so the size
    // field must go back to the data alone before anything else is laid out.
    if (!drop_read_name_bytes(cur)) return false;
    if (thin) {
      const char *path = thin_path(cur);
      if (path == nullptr) path = "";
      // Only neighbours are compared, so paths a, a, b, a make three entries, not two.
      if (last != nullptr && filename_cmp(last, path) == 0) continue;
      last = path;
      const char *text = path;
      // The path is rewritten relative to the archive only when both are relative. If either is
      // absolute, it is stored as given.
      if (path[0] != '/' && (arch->filename == nullptr || arch->filename[0] != '/')) {
        text = adjust_relative_path(path, arch->filename != nullptr ? arch->filename : "");
        if (text == nullptr) return false;
      }
      total += std::strlen(text) + 1 + (trailing_slash ? 1 : 0);
      continue;
    }
    const char *name = lbasename(cur->filename != nullptr ? cur->filename : "");
    size_t len = std::strlen(name);
    // In traditional mode a long name is brought down to the limit here, so it takes the in-place
    // branch and adds nothing to the total.
    if (len > limit && traditional) len = limit;
    if (len > limit) {
      total += len + 1 + (trailing_slash ? 1 : 0);
    } else {
      place_short_name(cur->member_data, name, len, limit,
                       cur->target->archive_pad_char);
    }
  }
  // No name needs the table. The null table and zero length tell the writer to leave that member
  // out.
  if (total == 0) return true;

  // Taken from the archive's own memory, so neither this function nor its caller frees it.
  auto *strtab = static_cast<char *>(kel_zalloc(arch, total));
  if (strtab == nullptr) return false;
  char *out = strtab;
  last = nullptr;
  uint64_t last_offset = 0;
  for (kel *cur = arch->first_member; cur != nullptr; cur = cur->next_member) {
    const char *text;
    if (thin) {
      const char *path = thin_path(cur);
      if (path == nullptr) path = "";
      // Same path as the member before: no new text, just another reference to the entry already
      // written.
      if (last != nullptr && filename_cmp(last, path) == 0) {
        if (!place_reference(arch, cur, last_offset, limit)) return false;
        continue;
      }
      last = path;
      text = path;
      if (path[0] != '/' && (arch->filename == nullptr || arch->filename[0] != '/')) {
        text = adjust_relative_path(path, arch->filename != nullptr ? arch->filename : "");
        if (text == nullptr) return false;
      }
    } else {
      text = lbasename(cur->filename != nullptr ? cur->filename : "");
      if (std::strlen(text) <= limit || traditional) continue;
    }
    const size_t len = std::strlen(text);
    const uint64_t offset = static_cast<uint64_t>(out - strtab);
    // The text was worked out anew in this pass, so its length is checked against the total from
    // the first pass before it is copied.
    if (offset + len + 1 + (trailing_slash ? 1 : 0) > total) {
      kel_set_error(kel_error_invalid_operation);
      return false;
    }
    std::memcpy(out, text, len);
    out += len;
    if (trailing_slash) *out++ = '/';
    *out++ = '\n';
    // With a trailing slash, two names of 20 characters take 22 bytes each, so their references
    // are 0 and 22.
    last_offset = offset;
    if (!place_reference(arch, cur, offset, limit)) return false;
  }
  *table = strtab;
  *length = static_cast<kel_size_type>(out - strtab);
  return true;
}

KEL_API bool _kel_archive_coff_construct_extended_name_table(
    kel *arch, char **table, kel_size_type *length, const char **name) {
  *name = "//";
  // Entries end in a slash and a newline here, so a name may itself contain blanks.
  return _kel_construct_extended_name_table(arch, true, table, length);
}

KEL_API bool _kel_archive_bsd_construct_extended_name_table(
    kel *arch, char **table, kel_size_type *length, const char **name) {
  *name = "ARFILENAMES/";
  return _kel_construct_extended_name_table(arch, false, table, length);
}

KEL_API bool _kel_archive_bsd44_construct_extended_name_table(
    kel *arch, char **table, kel_size_type *length, const char **name) {
  // This format has no table at all: a long name is stored right after its own header, and the
  // table, length and name come back empty. The work lies in setting name_extra and the "#1/"
  // field for _kel_bsd44_write_ar_hdr.
  const unsigned limit = name_limit(arch);
  *table = nullptr;
  *length = 0;
  *name = nullptr;
  for (kel *cur = arch->first_member; cur != nullptr; cur = cur->next_member) {
    kel_member_header *h = cur->member_data;
    if (h == nullptr) {
      kel_set_error(kel_error_invalid_operation);
      return false;
    }
    if (!drop_read_name_bytes(cur)) return false;
    const char *base = lbasename(cur->filename != nullptr ? cur->filename : "");
    const size_t len = std::strlen(base);
    // Blanks fill up the name field, so a name containing one cannot be told from its filling and
    // is moved out even when it is short.
    if (len > limit || std::strchr(base, ' ') != nullptr) {
      // Rounded up to a multiple of 4: a 17-character name takes 20 bytes and the field reads
      // "#1/20". member_span counts these bytes too.
      h->name_extra = (len + 3) & ~static_cast<uint64_t>(3);
      _kel_ar_spacepad(reinterpret_cast<char *>(h->raw_header), limit, "#1/%lu",
                       static_cast<long>(h->name_extra));
    } else {
      place_short_name(h, base, len, limit, cur->target->archive_pad_char);
    }
  }
  return true;
}

// ---- Member headers ----

KEL_API bool _kel_generic_write_ar_hdr(kel *arch, kel *member) {
  if (member->member_data == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  return write_all(member->member_data->raw_header, kel_ar_hdr_size, arch);
}

KEL_API bool _kel_bsd44_write_ar_hdr(kel *arch, kel *member) {
  kel_member_header *h = member->member_data;
  if (h == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  // Both signs are needed: name_extra says that bytes follow the header, and the "#1/" text is
  // what tells a reader so. Short names take the plain route.
  if (h->name_extra == 0 || std::memcmp(h->raw_header, "#1/", 3) != 0)
    return _kel_generic_write_ar_hdr(arch, member);
  const char *full = lbasename(member->filename != nullptr ? member->filename : "");
  const size_t len = std::strlen(full);
  const size_t pad = (4 - len % 4) % 4;
  // The map positions were computed from name_extra, so the bytes written here have to come to the
  // same number. The filename must therefore not change between the name step and this one.
  KEL_ASSERT(len + pad == h->name_extra);
  // Readers find the next header from this field, so it covers name and data: 100 data bytes with
  // a 20-byte name give 120. data_size itself stays at 100 for the copy loop.
  if (!_kel_ar_sizepad(reinterpret_cast<char *>(h->raw_header) + kel_ar_size_off,
                       kel_ar_size_len, h->data_size + h->name_extra))
    return false;
  static constexpr char zeros[4] = {0, 0, 0, 0};
  return write_all(h->raw_header, kel_ar_hdr_size, arch) &&
         write_all(full, len, arch) && write_all(zeros, pad, arch);
}

// ---- Symbol maps ----

KEL_API bool _kel_archive_64_bit_write_armap(
    kel *arch, unsigned int name_table_member_size, kel_map_entry *map,
    unsigned int count, int string_size) {
  if (string_size < 0) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  // Count, one 8-byte position per symbol, then the names, rounded up to 8: three symbols with 13
  // name bytes make 8 + 24 + 13 = 45, so 48.
  uint64_t mapsize = 8 + 8 * uint64_t{count} + static_cast<uint64_t>(string_size);
  mapsize = (mapsize + 7) & ~uint64_t{7};
  // An empty map still asks for one element, because malloc of zero bytes may return null and
  // would look like a failure.
  heap_ptr<uint64_t> pos(static_cast<uint64_t *>(
      kel_malloc2(count == 0 ? 1 : count, sizeof(uint64_t))));
  heap_ptr<uint8_t> body(static_cast<uint8_t *>(kel_zmalloc(mapsize)));
  if (pos == nullptr || body == nullptr) return false;
  // Where the first member's header will be: after the 8-byte magic, the map with its header and
  // the name table member. That last size must already include its own header and pad byte.
  const uint64_t first =
      8 + kel_ar_hdr_size + mapsize + uint64_t{name_table_member_size};
  if (!map_positions(arch, map, count, first, pos.get())) return false;
  uint8_t hdr[kel_ar_hdr_size];
  if (!sysv_map_header(arch, hdr, "/SYM64/", mapsize)) return false;
  uint8_t *out = body.get();
  kel_putb64(count, out);
  out += 8;
  for (unsigned i = 0; i < count; ++i, out += 8) kel_putb64(pos.get()[i], out);
  put_names(out, map, count);
  return write_map_member(arch, hdr, body.get(), mapsize);
}

KEL_API bool coff_write_armap(kel *arch, unsigned int name_table_member_size,
                              kel_map_entry *map, unsigned int count,
                              int string_size) {
  if (string_size < 0) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  // Same layout as the 64-bit map but with 4-byte numbers and even rounding: three symbols and 13
  // name bytes give 4 + 12 + 13 = 29, so 30.
  uint64_t mapsize = 4 + 4 * uint64_t{count} + static_cast<uint64_t>(string_size);
  mapsize += mapsize & 1;
  heap_ptr<uint64_t> pos(static_cast<uint64_t *>(
      kel_malloc2(count == 0 ? 1 : count, sizeof(uint64_t))));
  if (pos == nullptr) return false;
  const uint64_t first =
      8 + kel_ar_hdr_size + mapsize + uint64_t{name_table_member_size};
  if (!map_positions(arch, map, count, first, pos.get())) return false;
  // Nothing has been written yet, so the other writer can start afresh. It computes the positions
  // again because its larger map pushes the members further back.
  if (needs_sym64(pos.get(), count))
    return _kel_archive_64_bit_write_armap(arch, name_table_member_size, map,
                                           count, string_size);
  heap_ptr<uint8_t> body(static_cast<uint8_t *>(kel_zmalloc(mapsize)));
  if (body == nullptr) return false;
  uint8_t hdr[kel_ar_hdr_size];
  if (!sysv_map_header(arch, hdr, "/", mapsize)) return false;
  uint8_t *out = body.get();
  kel_putb32(count, out);
  out += 4;
  for (unsigned i = 0; i < count; ++i, out += 4) kel_putb32(pos.get()[i], out);
  put_names(out, map, count);
  return write_map_member(arch, hdr, body.get(), mapsize);
}

KEL_API bool bsd_write_armap(kel *arch, unsigned int name_table_member_size,
                             kel_map_entry *map, unsigned int count,
                             int string_size) {
  if (string_size < 0) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  // The string table is rounded to even by itself and its stored length includes the pad: 13 bytes
  // become 14. Three symbols then give a body of 24 + 14 + 8 = 46, the 8 being the two length
  // words.
  const uint64_t stringsize =
      static_cast<uint64_t>(string_size) + (static_cast<uint64_t>(string_size) & 1);
  const uint64_t ranlibsize = 8 * uint64_t{count};
  const uint64_t mapsize = ranlibsize + stringsize + 8;
  // Both lengths are stored as 32-bit words in the body.
  if (ranlibsize > UINT32_MAX || stringsize > UINT32_MAX) {
    kel_set_error(kel_error_file_too_big);
    return false;
  }
  heap_ptr<uint64_t> pos(static_cast<uint64_t *>(
      kel_malloc2(count == 0 ? 1 : count, sizeof(uint64_t))));
  if (pos == nullptr) return false;
  const uint64_t first =
      8 + kel_ar_hdr_size + mapsize + uint64_t{name_table_member_size};
  if (!map_positions(arch, map, count, first, pos.get())) return false;
  if (needs_sym64(pos.get(), count))
    return _kel_archive_64_bit_write_armap(arch, name_table_member_size, map,
                                           count, string_size);

  long timestamp = 0, uid = 0, gid = 0;
  if (!deterministic(arch)) {
    struct stat st;
    // BSD linkers take a map older than its archive as out of date, and writing the members will
    // still move the file's time on. The date is therefore set a minute ahead: 1000 becomes 1060.
    if (kel_stat(arch, &st) == 0) timestamp = static_cast<long>(st.st_mtime) + 60;
    uid = static_cast<long>(getuid());
    gid = static_cast<long>(getgid());
  }
  // Remembered for _kel_archive_bsd_update_armap_timestamp. The map is the first member, so its
  // date field lies right behind the 8-byte magic plus the field's offset.
  if (kel_archive_data *ar = kel_ardata(arch)) {
    ar->map_timestamp = timestamp;
    ar->map_date_pos = 8 + kel_ar_date_off;
  }
  uint8_t hdr[kel_ar_hdr_size];
  blank_header(hdr);
  put_name(hdr, "__.SYMDEF");
  put_field(hdr, kel_ar_date_off, kel_ar_date_len, "%ld", timestamp);
  put_field(hdr, kel_ar_uid_off, kel_ar_uid_len, "%ld", uid);
  put_field(hdr, kel_ar_gid_off, kel_ar_gid_len, "%ld", gid);
  if (!_kel_ar_sizepad(reinterpret_cast<char *>(hdr) + kel_ar_size_off,
                       kel_ar_size_len, mapsize))
    return false;

  heap_ptr<uint8_t> body(static_cast<uint8_t *>(kel_zmalloc(mapsize)));
  if (body == nullptr) return false;
  // Numbers go in the target's own header byte order here, whereas the SysV and 64-bit writers use
  // one fixed order for every target.
  const kel_put32_fn put32 = arch->target->header_put_32;
  uint8_t *out = body.get();
  // This is a length in bytes and not a symbol count: three symbols store 24. Pairs of name offset
  // and member position follow, then the string length and the strings.
  put32(ranlibsize, out);
  out += 4;
  for (unsigned i = 0; i < count; ++i, out += 8) {
    put32(map[i].name_offset, out);
    put32(pos.get()[i], out + 4);
  }
  put32(stringsize, out);
  out += 4;
  put_names(out, map, count);
  return write_map_member(arch, hdr, body.get(), mapsize);
}

// True means there is nothing more to do, which includes a failed check that was only reported,
// since the archive's contents are complete. False means the date was rewritten; that write
// changed the file's time too, so the caller has to check again.
KEL_API bool _kel_archive_bsd_update_armap_timestamp(kel *arch) {
  if (deterministic(arch)) return true;
  kel_archive_data *ar = kel_ardata(arch);
  if (ar == nullptr) return true;
  // Writes still held in a buffer would change the file's time after it was looked at.
  kel_flush(arch);
  struct stat st;
  if (kel_stat(arch, &st) < 0) {
    kel_perror(_("Reading archive file mod timestamp"));
    return true;
  }
  // With a map date of 1060, a file time of 1050 is fine, while 1070 leads to a new date of 1130.
  if (static_cast<int64_t>(st.st_mtime) <= ar->map_timestamp) return true;
  ar->map_timestamp = static_cast<int64_t>(st.st_mtime) + 60;
  char field[kel_ar_date_len];
  _kel_ar_spacepad(field, sizeof field, "%ld", static_cast<long>(ar->map_timestamp));
  if (kel_seek(arch, ar->map_date_pos, SEEK_SET) != 0 ||
      !write_all(field, sizeof field, arch)) {
    kel_perror(_("Writing updated armap timestamp"));
    return true;
  }
  return false;
}

KEL_API bool _kel_compute_and_write_armap(kel *arch,
                                          unsigned int name_table_length) {
  // The whole space the name table member takes: 33 bytes of names become 34 with the pad and 94
  // with the header.
  const uint64_t table_member =
      name_table_length == 0
          ? 0
          : uint64_t{name_table_length} + (name_table_length & 1) + kel_ar_hdr_size;
  if (table_member > UINT32_MAX) {
    kel_set_error(kel_error_file_too_big);
    return false;
  }
  size_t map_cap = 1024;
  heap_ptr<kel_map_entry> map(
      static_cast<kel_map_entry *>(kel_malloc2(map_cap, sizeof(kel_map_entry))));
  if (map == nullptr) return false;
  // A mark in the archive's memory: the name copies are made after it, so releasing it gives them
  // all back at once, on failure as well as after the map is written.
  void *marker = kel_alloc(arch, 1);
  if (marker == nullptr) return false;
  heap_ptr<kel_symbol *> syms;
  uint64_t syms_cap = 0;
  uint64_t count = 0;
  uint64_t stridx = 0;

  auto fail = [&]() {
    kel_release(arch, marker);
    return false;
  };

  // An old map that was listed as a member would end up beside the new one. This drops it from the
  // archive's own list, so it is not written later either.
  while (arch->first_member != nullptr &&
         arch->first_member->filename != nullptr &&
         std::strcmp(arch->first_member->filename, "__.SYMDEF") == 0)
    arch->first_member = arch->first_member->next_member;

  for (kel *cur = arch->first_member; cur != nullptr; cur = cur->next_member) {
    // Members without symbols add no entries but stay in the list, where map_positions still
    // counts their space.
    if (!kel_check_format(cur, kel_format_object) ||
        (cur->flags & KEL_FLAG_SYMBOLS) == 0)
      continue;
    const long storage = cur->target->get_symtab_upper_bound(cur);
    if (storage < 0) return fail();
    if (storage != 0) {
      if (static_cast<uint64_t>(storage) > syms_cap) {
        // On success realloc has already disposed of the old block, so the holder must let go of
        // it without freeing it. On failure the holder still owns it.
        void *grown = kel_realloc(syms.get(), static_cast<uint64_t>(storage));
        if (grown == nullptr) return fail();
        (void)syms.release();
        syms.reset(static_cast<kel_symbol **>(grown));
        syms_cap = static_cast<uint64_t>(storage);
      }
      const long symcount = cur->target->canonicalize_symtab(cur, syms.get());
      if (symcount < 0) return fail();
      for (long i = 0; i < symcount; ++i) {
        const kel_symbol *sym = syms.get()[i];
        if (sym == nullptr || sym->name == nullptr) continue;
        const kel_section *sec = sym->section;
        // A linker looks here for definitions it can pull in, so local symbols are left out.
        // Common symbols count as definitions even without one of the flags; undefined ones are
        // skipped whatever their flags say.
        const bool wanted =
            (sym->flags & (KEL_SYM_GLOBAL | KEL_SYM_WEAK | KEL_SYM_INDIRECT |
                           KEL_SYM_UNIQUE)) != 0 ||
            (sec != nullptr && kel_is_com_section(sec));
        if (!wanted || sec == nullptr || kel_is_und_section(sec)) continue;
        if (std::strcmp(sym->name, "__gnu_lto_slim") == 0)
          _kel_report("%s: plugin needed to handle lto object",
                      static_cast<const char *>(cur->filename));
        if (count == map_cap) {
          void *grown = kel_realloc(map.get(), 2 * map_cap * sizeof(kel_map_entry));
          if (grown == nullptr) return fail();
          (void)map.release();
          map.reset(static_cast<kel_map_entry *>(grown));
          map_cap *= 2;
        }
        const size_t len = std::strlen(sym->name);
        // The copy is needed because free_cached_info may drop the member's symbols below, long
        // before the names are written.
        auto *copy = static_cast<char *>(kel_alloc(arch, len + 1));
        if (copy == nullptr) return fail();
        std::memcpy(copy, sym->name, len + 1);
        // The total is passed on as an int, so it must stay within INT32_MAX; the test subtracts
        // rather than adds. Offsets count the NULs: after "main" at 0, "foo" is at 5 and the total
        // is 9.
        if (stridx > static_cast<uint64_t>(INT32_MAX) - len - 1 ||
            count >= UINT32_MAX) {
          kel_set_error(kel_error_file_too_big);
          return fail();
        }
        map.get()[count].name = copy;
        map.get()[count].member = cur;
        map.get()[count].name_offset = static_cast<uint32_t>(stridx);
        stridx += len + 1;
        ++count;
      }
    }
    if (!cur->target->free_cached_info(cur)) return fail();
    release_stream(cur);
  }

  // The target picks the map's form. The names and their marker must live until this returns.
  const bool ok = arch->target->write_armap(
      arch, static_cast<unsigned>(table_member), map.get(),
      static_cast<unsigned>(count), static_cast<int>(stridx));
  kel_release(arch, marker);
  return ok;
}

// ---- The archive ----

KEL_API bool _kel_generic_mkarchive(kel *obj) {
  auto *ar = static_cast<kel_archive_data *>(
      kel_zalloc(obj, sizeof(kel_archive_data)));
  if (ar == nullptr) return false;
  obj->format_data = ar;
  return true;
}

// Only the pointer is stored. The members have to be linked through next_member already, and they
// must stay alive until the archive is written.
KEL_API bool kel_set_archive_head(kel *output, kel *head) {
  output->first_member = head;
  return true;
}

// The order of steps matters: headers first, then the names, which settle every member's space and
// the table's size, then the map, whose positions depend on both. The table is built before the
// map but written after it.
KEL_API bool _kel_write_archive_contents(kel *arch) {
  const bool makemap = arch->has_symbol_map;
  bool hasobjects = false;
  for (kel *cur = arch->first_member; cur != nullptr; cur = cur->next_member) {
    if (writable(cur)) {
      kel_set_input_error(cur, kel_error_invalid_operation);
      return false;
    }
    // A member that already has a header, such as one taken from another archive, keeps its
    // recorded date, owner and mode.
    if (cur->member_data == nullptr && !make_header_from_file(arch, cur))
      return false;
    // One object is enough to justify a map, so the check stops at the first. Without any, no map
    // is written even if one was asked for.
    if (makemap && !hasobjects && kel_check_format(cur, kel_format_object))
      hasobjects = true;
  }

  char *etable = nullptr;
  kel_size_type elength = 0;
  const char *ename = nullptr;
  if (!arch->target->construct_extended_name_table(arch, &etable, &elength,
                                                   &ename))
    return false;
  if (elength > UINT32_MAX) {
    kel_set_error(kel_error_file_too_big);
    return false;
  }

  if (kel_seek(arch, 0, SEEK_SET) != 0) return false;
  // Both magics are 8 bytes long, which the map writers count on when they compute the first
  // member's position.
  if (!write_all(arch->thin_archive ? "!<thin>\n" : "!<arch>\n", 8, arch))
    return false;

  bool wrote_map = false;
  if (makemap && hasobjects) {
    if (!_kel_compute_and_write_armap(arch, static_cast<unsigned>(elength)))
      return false;
    wrote_map = true;
  }

  // The size in the header includes the newline that makes the length even, matching what the map
  // writer assumed. The other fields stay blank.
  if (elength != 0) {
    uint8_t hdr[kel_ar_hdr_size];
    blank_header(hdr);
    put_name(hdr, ename != nullptr ? ename : "//");
    if (!_kel_ar_sizepad(reinterpret_cast<char *>(hdr) + kel_ar_size_off,
                         kel_ar_size_len, elength + (elength & 1)) ||
        !write_all(hdr, sizeof hdr, arch) || !write_all(etable, elength, arch) ||
        ((elength & 1) != 0 && !write_all("\n", 1, arch)))
      return false;
  }

  heap_ptr<uint8_t> buffer;
  for (kel *cur = arch->first_member; cur != nullptr; cur = cur->next_member) {
    if (!cur->target->write_ar_hdr(arch, cur)) return false;
    if (arch->thin_archive) continue;
    if (buffer == nullptr) {
      buffer.reset(static_cast<uint8_t *>(kel_malloc(kCopyChunk)));
      if (buffer == nullptr) return false;
    }
    if (kel_seek(cur, 0, SEEK_SET) != 0) {
      kel_set_input_error(cur, kel_get_error());
      return false;
    }
    // The length comes from the header, not from the file as it is now: a file that has grown
    // since is copied only up to this size, and one that has shrunk is reported as truncated.
    uint64_t remaining = cur->member_data->data_size;
    // A short read is the file's end unless the read itself failed (a
    // directory given as a member, an I/O error): the I/O layer then says
    // why.
    kel_set_error(kel_error_none);
    while (remaining != 0) {
      const uint64_t amt = remaining < kCopyChunk ? remaining : kCopyChunk;
      const kel_file_ptr got = kel_bread(buffer.get(), amt, cur);
      if (got != static_cast<kel_file_ptr>(amt)) {
        const kel_error inner =
            got < 0 || kel_get_error() == kel_error_system_call
                ? kel_get_error()
                : kel_error_file_truncated;
        kel_set_input_error(cur, inner);
        return false;
      }
      if (!write_all(buffer.get(), amt, arch)) return false;
      remaining -= amt;
    }
    // The pad byte is not part of the recorded size, but member_span counts it, so leaving it out
    // would shift every later header away from its position in the map.
    if ((cur->member_data->data_size & 1) != 0 && !write_all("\n", 1, arch))
      return false;
    release_stream(cur);
  }

  if (wrote_map) {
    // Each rewrite touches the file again, so the check is repeated, but at most five times; after
    // that the archive is accepted as it stands.
    for (int tries = 0; tries < 5; ++tries) {
      if (arch->target->update_armap_timestamp(arch)) break;
      _kel_report("Warning: writing archive was slow: rewriting timestamp\n");
    }
  }
  return true;
}

}  // extern "C"
