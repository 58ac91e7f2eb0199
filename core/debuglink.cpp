// Separate debug files: reading the ".gnu_debuglink" and
// ".gnu_debugaltlink" sections, the CRC-32 that ties a debug file to its
// object, the search for the named file, and making a ".gnu_debuglink"
// section for an output object.

#include "kel/debuglink.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <span>

#include "core/reader.h"
#include "kel/bytes.h"
#include "kel/error.h"
#include "kel/io.h"
#include "kel/section.h"
#include "kel/support-strings.h"
#include "kel/target.h"

namespace {

constexpr const char kDebugLinkName[] = ".gnu_debuglink";
constexpr const char kAltDebugLinkName[] = ".gnu_debugaltlink";

// The reflected CRC-32 table (polynomial 0xEDB88320), built at compile time.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();
static_assert(kCrcTable[1] == 0x77073096u && kCrcTable[255] == 0x2d02ef8du);

// The buffers the two checksum loops read files through.
constexpr std::size_t kChecksumChunk = 8192;
constinit uint8_t debug_file_buffer[kChecksumChunk];
constinit uint8_t fill_in_buffer[kChecksumChunk];

// The offset of the CRC after a name of NAME_LENGTH characters and its NUL,
// padded to a multiple of 4.
constexpr uint64_t crc_offset_for(uint64_t name_length) {
  return (name_length + 1 + 3) & ~uint64_t{3};
}
static_assert(crc_offset_for(7) == 8 && crc_offset_for(8) == 12 && crc_offset_for(0) == 4);

// The CRC-32 of everything left in FILE, read through BUFFER.  False when
// a read fails (errno tells why).
bool checksum_stream(FILE *file, std::span<uint8_t> buffer, uint32_t *crc) {
  uint32_t value = 0;
  for (;;) {
    const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), file);
    value = kel_calc_vor_debuglink_crc32(value, buffer.data(), count);
    if (count < buffer.size()) break;
  }
  if (std::ferror(file) != 0) return false;
  *crc = value;
  return true;
}

// True when PATH names a regular file.  Devices, pipes and directories are
// never candidates: a pipe would block the open and a device could be read
// without end.
bool is_regular_file(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Opens PATH for reading when it is a regular file (checked again on the
// open descriptor, in case the name was replaced in between).
FILE *open_regular_file(const char *path) {
  if (!is_regular_file(path)) return nullptr;
  FILE *file = real_fopen(path, "r");
  if (file == nullptr) return nullptr;
  struct stat st;
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fclose(file);
    return nullptr;
  }
  return file;
}

// True for a name that is one plain path component: no "/" and neither
// "." nor "..".  Link names are written as base names; anything else would
// let the file steer the search out of the searched directories.
bool is_plain_file_name(const char *name) {
  return std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0;
}

// A heap copy of the first LENGTH characters of TEXT, NUL-terminated.
char *copy_prefix(const char *text, std::size_t length) {
  char *copy = static_cast<char *>(kel_malloc(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// The length of PATH up to and including its last "/" (0 when none).
std::size_t directory_length(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash == nullptr ? 0 : static_cast<std::size_t>(slash - path) + 1;
}

// Writes the concatenation of PIECES into BUFFER (large enough).
void join(char *buffer, std::initializer_list<const char *> pieces) {
  char *out = buffer;
  for (const char *piece : pieces) {
    const std::size_t n = std::strlen(piece);
    std::memcpy(out, piece, n);
    out += n;
  }
  *out = '\0';
}

}  // namespace

// ---- Internal steps of the search ----

using kel_debug_link_get_fn = char *(*)(kel *obj, uint32_t *crc);
using kel_debug_link_test_fn = bool (*)(const char *path, uint32_t crc);

// True when PATH is a regular file whose whole contents have CRC-32 CRC.
bool separate_debug_file_exists(const char *path, uint32_t crc) {
  FILE *file = open_regular_file(path);
  if (file == nullptr) return false;
  uint32_t file_crc = 0;
  const bool read = checksum_stream(file, debug_file_buffer, &file_crc);
  std::fclose(file);
  return read && file_crc == crc;
}

// True when PATH is a regular file that opens for reading.
bool separate_alt_debug_file_exists(const char *path, uint32_t /*crc*/) {
  FILE *file = open_regular_file(path);
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

// The alternate link's name, without its build id, with a CRC of 0.
char *get_alt_debug_link_info_shim(kel *obj, uint32_t *crc) {
  kel_size_type length = 0;
  uint8_t *build_id = nullptr;
  char *name = kel_get_alt_debug_link_info(obj, &length, &build_id);
  std::free(build_id);
  *crc = 0;
  return name;
}

// Finds the file GET names for OBJ in the fixed list of candidate places,
// the first one TEST accepts being returned as a heap path.
char *find_separate_debug_file(kel *obj, const char *directory,
                               kel_debug_link_get_fn get,
                               kel_debug_link_test_fn test) {
  if (directory == nullptr) directory = ".";
  if (obj->filename == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return nullptr;
  }

  uint32_t crc = 0;
  char *base = get(obj, &crc);
  if (base == nullptr) return nullptr;
  if (base[0] == '\0') {
    std::free(base);
    kel_set_error(kel_error_no_debug_section);
    return nullptr;
  }
  if (!is_plain_file_name(base)) {
    std::free(base);
    kel_set_error(kel_error_bad_value);
    return nullptr;
  }

  char *dir = copy_prefix(obj->filename, directory_length(obj->filename));
  char *canon = nullptr;
  if (dir != nullptr) {
    canon = lrealpath(obj->filename);
    if (canon != nullptr)
      canon[directory_length(canon)] = '\0';
    else
      kel_set_error(kel_error_no_memory);
  }
  if (dir == nullptr || canon == nullptr) {
    std::free(base);
    std::free(dir);
    std::free(canon);
    return nullptr;
  }

  constexpr const char kGlobalDebugDir[] = "/usr/lib/debug/";
  const std::size_t base_len = std::strlen(base);
  const std::size_t dir_len = std::strlen(dir);
  const std::size_t canon_len = std::strlen(canon);
  const std::size_t directory_len = std::strlen(directory);
  std::size_t longest = dir_len + sizeof(".debug/") - 1;
  const std::size_t usr = sizeof(kGlobalDebugDir) - 1 + sizeof("/usr") - 1 + dir_len;
  if (usr > longest) longest = usr;
  if (directory_len + 1 + canon_len > longest) longest = directory_len + 1 + canon_len;
  char *candidate = static_cast<char *>(kel_malloc(longest + base_len + 1));

  char *found = nullptr;
  if (candidate != nullptr) {
    const bool add_slash = directory_len > 1 && directory[directory_len - 1] != '/' &&
                           canon[0] != '/';
    const auto accept = [&](std::initializer_list<const char *> pieces) {
      join(candidate, pieces);
      return test(candidate, crc);
    };
    if (accept({dir, base}) || accept({dir, ".debug/", base}) ||
        accept({kGlobalDebugDir, dir, base}) ||
        accept({kGlobalDebugDir, "/usr", dir, base}) ||
        accept({directory, add_slash ? "/" : "", canon, base}))
      found = candidate;
    else
      std::free(candidate);
  }

  std::free(base);
  std::free(dir);
  std::free(canon);
  return found;
}

extern "C" {

KEL_API uint32_t kel_calc_vor_debuglink_crc32(uint32_t crc, const uint8_t *data,
                                              kel_size_type length) {
  uint32_t c = ~crc;
  for (kel_size_type i = 0; i < length; ++i)
    c = kCrcTable[(c ^ data[i]) & 0xff] ^ (c >> 8);
  return ~c;
}

KEL_API char *kel_get_debug_link_info(kel *obj, uint32_t *crc32_out) {
  if (obj == nullptr || crc32_out == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return nullptr;
  }
  kel_section *sect = kel_get_section_by_name(obj, kDebugLinkName);
  if (sect == nullptr) return nullptr;

  uint8_t *contents = nullptr;
  if (!kel_malloc_and_get_section(obj, sect, &contents)) {
    std::free(contents);
    return nullptr;
  }
  if (contents == nullptr) return nullptr;  // an empty section

  const uint64_t size = sect->size;
  const uint64_t name_length =
      strnlen(reinterpret_cast<const char *>(contents), static_cast<std::size_t>(size));
  const uint64_t crc_offset = crc_offset_for(name_length);
  if (!kel_range_ok(crc_offset, 4, size)) {
    std::free(contents);
    return nullptr;
  }
  *crc32_out = static_cast<uint32_t>(obj->target->get_32(contents + crc_offset));
  return reinterpret_cast<char *>(contents);
}

KEL_API char *kel_get_alt_debug_link_info(kel *obj, kel_size_type *build_id_length,
                                          uint8_t **build_id_out) {
  if (obj == nullptr || build_id_length == nullptr || build_id_out == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return nullptr;
  }
  *build_id_length = 0;
  *build_id_out = nullptr;
  kel_section *sect = kel_get_section_by_name(obj, kAltDebugLinkName);
  if (sect == nullptr) return nullptr;

  uint8_t *contents = nullptr;
  if (!kel_malloc_and_get_section(obj, sect, &contents)) {
    std::free(contents);
    return nullptr;
  }
  if (contents == nullptr) return nullptr;

  const uint64_t size = sect->size;
  const uint64_t name_length =
      strnlen(reinterpret_cast<const char *>(contents), static_cast<std::size_t>(size));
  // No NUL in the section, or nothing after it: no build id.
  if (name_length + 1 >= size) {
    std::free(contents);
    return nullptr;
  }
  const uint64_t id_length = size - (name_length + 1);
  auto *id = static_cast<uint8_t *>(kel_malloc(id_length));
  if (id == nullptr) {
    std::free(contents);
    return nullptr;
  }
  std::memcpy(id, contents + name_length + 1, static_cast<std::size_t>(id_length));
  *build_id_length = id_length;
  *build_id_out = id;
  return reinterpret_cast<char *>(contents);
}

KEL_API char *kel_follow_vor_debuglink(kel *obj, const char *directory) {
  if (obj == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return nullptr;
  }
  return find_separate_debug_file(obj, directory, kel_get_debug_link_info,
                                  separate_debug_file_exists);
}

KEL_API char *kel_follow_vor_debugaltlink(kel *obj, const char *directory) {
  if (obj == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return nullptr;
  }
  return find_separate_debug_file(obj, directory, get_alt_debug_link_info_shim,
                                  separate_alt_debug_file_exists);
}

KEL_API kel_section *kel_create_vor_debuglink_section(kel *obj, const char *path) {
  if (obj == nullptr || path == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return nullptr;
  }
  // One debug link per object.
  if (kel_get_section_by_name(obj, kDebugLinkName) != nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return nullptr;
  }
  const char *name = lbasename(path);
  kel_section *sect = kel_make_section_with_flags(
      obj, kDebugLinkName, KEL_SEC_HAS_CONTENTS | KEL_SEC_READONLY | KEL_SEC_DEBUGGING);
  if (sect == nullptr) return nullptr;
  if (!kel_set_section_size(obj, sect, crc_offset_for(std::strlen(name)) + 4))
    return nullptr;
  return sect;
}

KEL_API bool kel_fill_in_vor_debuglink_section(kel *obj, kel_section *section,
                                               const char *path) {
  if (obj == nullptr || section == nullptr || path == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  FILE *file = real_fopen(path, "r");
  if (file == nullptr) {
    kel_set_error(kel_error_system_call);
    return false;
  }
  uint32_t crc = 0;
  const bool read = checksum_stream(file, fill_in_buffer, &crc);
  const int saved_errno = errno;
  std::fclose(file);
  if (!read) {
    // A CRC over part of the file would tie the object to no file at all.
    errno = saved_errno;
    kel_set_error(kel_error_system_call);
    return false;
  }

  const char *name = lbasename(path);
  const std::size_t name_length = std::strlen(name);
  const uint64_t crc_offset = crc_offset_for(name_length);
  auto *contents = static_cast<uint8_t *>(kel_zmalloc(crc_offset + 4));
  if (contents == nullptr) return false;
  std::memcpy(contents, name, name_length);
  obj->target->put_32(crc, contents + crc_offset);
  const bool stored = kel_set_section_contents(obj, section, contents, 0, crc_offset + 4);
  std::free(contents);
  return stored;
}

}  // extern "C"
