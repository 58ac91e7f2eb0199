// Helpers of the archive tests: scratch directories, running the llvm
// tools, test target vectors (archive slots over the generic defaults, and
// a toy object format whose symbols the tests choose), opening archives
// and listing them the way llvm-ar does.
#ifndef KEL_TESTS_CORE_ARCHIVE_FIXTURES_H
#define KEL_TESTS_CORE_ARCHIVE_FIXTURES_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "core/archive/archive.h"
#include "core/target-defaults.h"
#include "kel.h"
#include "kel/archive.h"
#include "tests/common/fixture-dir.h"
#include "tests/common/object.h"
#include "tests/common/scratch-dir.h"

// ---- Files and commands ----

// A directory removed with its files at the end of the test.
using ScratchDir = kel_test::scratch_dir;

inline bool write_file(const std::string &path, const std::string &bytes) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

inline std::string read_file(const std::string &path) {
  std::string s;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return s;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

struct command_result {
  int status = -1;
  std::string out;
};

// Runs CMD through the shell in directory DIR, capturing standard output.
inline command_result run(const std::string &cmd, const std::string &dir = "") {
  command_result r;
  int st = -1;
  r.out = kel_test::sh_output(
      (dir.empty() ? std::string() : "cd '" + dir + "' && ") + cmd, &st);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline bool have_tool(const char *name) {
  return run(std::string("command -v ") + name + " >/dev/null 2>&1").status == 0;
}

inline bool have_llvm_tools() {
  return have_tool("llvm-ar") && have_tool("llvm-nm") && have_tool("clang");
}

// A file the compiler driver knows by name (libc.a, ...), or "".
inline std::string toolchain_file(const char *name) {
  command_result r = run(std::string("clang -print-file-name=") + name);
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' '))
    r.out.pop_back();
  struct stat st;
  if (r.status != 0 || r.out.empty() || r.out[0] != '/' ||
      ::stat(r.out.c_str(), &st) != 0)
    return "";
  return r.out;
}

// ---- The toy object format ----
//
// "TOY\n" and then one line per symbol: a kind letter and a name.
//   G global (absolute)   W weak   L local   U undefined   C common
//   I indirect            Q unique
// Any other content is not a toy object.

inline const kel_target *toy_object_p(kel *obj);

inline bool toy_lines(kel *obj, std::vector<std::string> *lines) {
  const uint64_t size = kel_get_file_size(obj);
  std::string text(size, '\0');
  if (kel_seek(obj, 0, SEEK_SET) != 0 ||
      kel_bread(text.data(), size, obj) != static_cast<kel_file_ptr>(size))
    return false;
  if (text.compare(0, 4, "TOY\n") != 0) return false;
  size_t at = 4;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) lines->push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return true;
}

inline long toy_get_symtab_upper_bound(kel *obj) {
  std::vector<std::string> lines;
  if (!toy_lines(obj, &lines)) return -1;
  return static_cast<long>((lines.size() + 1) * sizeof(kel_symbol *));
}

inline long toy_canonicalize_symtab(kel *obj, kel_symbol **out) {
  std::vector<std::string> lines;
  if (!toy_lines(obj, &lines)) return -1;
  long n = 0;
  for (const std::string &l : lines) {
    if (l.size() < 3) continue;
    auto *sym = static_cast<kel_symbol *>(kel_zalloc(obj, sizeof(kel_symbol)));
    auto *name = static_cast<char *>(kel_alloc(obj, l.size() - 1));
    if (sym == nullptr || name == nullptr) return -1;
    std::memcpy(name, l.c_str() + 2, l.size() - 1);
    sym->owner = obj;
    sym->name = name;
    sym->section = kel_abs_section_ptr;
    switch (l[0]) {
      case 'G': sym->flags = KEL_SYM_GLOBAL; break;
      case 'W': sym->flags = KEL_SYM_WEAK; break;
      case 'L': sym->flags = KEL_SYM_LOCAL; break;
      case 'I': sym->flags = KEL_SYM_INDIRECT; break;
      case 'Q': sym->flags = KEL_SYM_UNIQUE; break;
      case 'U': sym->section = kel_und_section_ptr; sym->flags = KEL_SYM_GLOBAL; break;
      case 'C': sym->section = kel_com_section_ptr; sym->flags = 0; break;
      default: continue;
    }
    out[n++] = sym;
  }
  out[n] = nullptr;
  return n;
}

constexpr kel_target make_toy_vec(const char *name, bool bsd, uint8_t pad,
                                  uint8_t name_max, kel_endian order) {
  kel_target t = kel_target_from_defaults(
      {name, kel_flavour_unknown, order, order, 0x1ff, 0x177, 0, pad, name_max, 1});
  t = bsd ? kel_with_bsd_archive_slots(t) : kel_with_coff_archive_slots(t);
  t.check_format[kel_format_object] = toy_object_p;
  t.get_symtab_upper_bound = toy_get_symtab_upper_bound;
  t.canonicalize_symtab = toy_canonicalize_symtab;
  return t;
}

// The toy vectors: SysV/COFF writer (like the ELF targets), BSD writer
// (like a.out), and a SysV one with a short name limit.
constinit inline const kel_target toy_coff_vec = make_toy_vec("toy-coff", false, '/', 15, kel_endian_little);
constinit inline const kel_target toy_bsd_vec = make_toy_vec("toy-bsd", true, ' ', 15, kel_endian_little);
constinit inline const kel_target toy_bsd_be_vec = make_toy_vec("toy-bsd-be", true, ' ', 15, kel_endian_big);
constinit inline const kel_target toy_short_vec = make_toy_vec("toy-short", false, '/', 6, kel_endian_little);

inline const kel_target *toy_object_p(kel *obj) {
  char magic[4];
  if (kel_bread(magic, 4, obj) != 4 || std::memcmp(magic, "TOY\n", 4) != 0) {
    kel_set_error(kel_error_wrong_format);
    return nullptr;
  }
  obj->flags |= KEL_FLAG_SYMBOLS;
  return obj->target;
}


// The vector archives of ELF objects are read with: the x86-64 vector once
// it carries the archive slots, else a test vector with them.
inline const kel_target *elf_archive_vec() {
  static const kel_target fallback =
      kel_with_coff_archive_slots(kel_target_from_defaults(
          {"archive-test", kel_flavour_elf, kel_endian_little, kel_endian_little,
           0xec1ff, 0x3c1a13f, 0, '/', 15, 1}));
  if (x86_64_elf64_vec.check_format[kel_format_archive] == kel_generic_archive_p)
    return &x86_64_elf64_vec;
  return &fallback;
}

inline bool archive_slots_wired() {
  return x86_64_elf64_vec.check_format[kel_format_archive] ==
         kel_generic_archive_p;
}

// ---- Opening ----

// Opens PATH with TARGET named (so that recognition tries it first and
// does not check the first member).
inline kel *open_with(const std::string &path, const kel_target *target) {
  kel *obj = kel_openr(path.c_str(), nullptr);
  if (obj == nullptr) return nullptr;
  obj->target = target;
  obj->target_by_default = 0;
  return obj;
}

inline kel *open_archive(const std::string &path, const kel_target *target) {
  kel *obj = open_with(path, target);
  if (obj != nullptr && !kel_check_format(obj, kel_format_archive)) {
    kel_close(obj);
    return nullptr;
  }
  return obj;
}

using archive_ptr = kel_test::object_ptr;

// The members of ARCHIVE in order; stops at the first failure and leaves
// the error code.
inline std::vector<kel *> members_of(kel *archive) {
  std::vector<kel *> v;
  for (kel *m = kel_openr_next_archived_file(archive, nullptr); m != nullptr;
       m = kel_openr_next_archived_file(archive, m))
    v.push_back(m);
  return v;
}

inline std::string member_bytes(kel *m) {
  const uint64_t size = m->member_data->data_size;
  std::string s(size, '\0');
  if (kel_seek(m, 0, SEEK_SET) != 0 ||
      kel_bread(s.data(), size, m) != static_cast<kel_file_ptr>(size))
    return "<read failed>";
  return s;
}

// The listing "llvm-ar tv" prints.
inline std::string long_listing(kel *archive) {
  std::string out;
  for (kel *m : members_of(archive)) {
    struct stat st;
    std::memset(&st, 0, sizeof st);
    if (m->target->stat_arch_elt(m, &st) != 0) return out + "<stat failed>\n";
    char mode[10];
    for (int i = 0; i < 9; ++i)
      mode[i] = (st.st_mode & (0400u >> i)) != 0 ? "rwxrwxrwx"[i] : '-';
    mode[9] = '\0';
    char date[64];
    const time_t when = st.st_mtime;
    std::strftime(date, sizeof date, "%b %e %H:%M %Y", std::localtime(&when));
    char line[4096];
    std::snprintf(line, sizeof line, "%s %ld/%ld %6llu %s %s\n", mode,
                  static_cast<long>(st.st_uid), static_cast<long>(st.st_gid),
                  static_cast<unsigned long long>(st.st_size), date, m->filename);
    out += line;
  }
  return out;
}

// The map as "llvm-nm --print-armap" prints it: "name in member" lines.
inline std::string map_listing(kel *archive) {
  std::string out;
  kel_map_symbol *e = nullptr;
  for (int64_t i = kel_get_next_mapent(archive, -1, &e); i >= 0;
       i = kel_get_next_mapent(archive, i, &e)) {
    kel *m = _kel_get_elt_at_filepos(archive, e->member_pos);
    out += std::string(e->name) + " in " +
           (m != nullptr ? m->member_data->name : "?") + "\n";
  }
  return out;
}

// The "Archive map" part of llvm-nm --print-armap's output.
inline std::string llvm_map_listing(const std::string &archive) {
  const command_result r = run("llvm-nm --print-armap '" + archive + "' 2>/dev/null");
  const std::string head = "Archive map\n";
  if (r.out.compare(0, head.size(), head) != 0) return "";
  const size_t end = r.out.find("\n\n", head.size());
  return r.out.substr(head.size(), end == std::string::npos
                                       ? std::string::npos
                                       : end + 1 - head.size());
}

// ---- Hand-built archives ----

// A 60-byte member header (fields left-aligned and space-filled).
inline std::string ar_header(const std::string &name, uint64_t size,
                             const std::string &date = "0",
                             const std::string &uid = "0",
                             const std::string &gid = "0",
                             const std::string &mode = "644",
                             const std::string &fmag = "`\n") {
  auto field = [](const std::string &s, size_t w) {
    std::string f = s.substr(0, w);
    f.resize(w, ' ');
    return f;
  };
  return field(name, 16) + field(date, 12) + field(uid, 6) + field(gid, 6) +
         field(mode, 8) + field(std::to_string(size), 10) + fmag;
}

// A member: header and data, padded to even.
inline std::string ar_member(const std::string &name, const std::string &data) {
  std::string s = ar_header(name, data.size()) + data;
  if (data.size() % 2 != 0) s += '\n';
  return s;
}

inline std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}
inline std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
inline std::string le16(uint16_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
}
inline std::string be64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (56 - 8 * i));
  return s;
}

#endif  // KEL_TESTS_CORE_ARCHIVE_FIXTURES_H
