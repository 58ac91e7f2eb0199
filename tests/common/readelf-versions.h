// The symbol-version records llvm-readelf -V lists, read back for the
// tests that compare ours with them.
#ifndef KEL_TESTS_COMMON_READELF_VERSIONS_H
#define KEL_TESTS_COMMON_READELF_VERSIONS_H

#include <string>
#include <vector>

#include "kel/elf-common.h"
#include "tests/common/fixture-dir.h"

namespace kel_test {

// Runs llvm-readelf -V and parses its text into definition and requirement records.
// readelf_versions keeps the current section in a state variable: a "Rev:" or "File:" line starts
// a record, and the parent or "Name:" lines after it attach to the newest one. field_after and
// version_flag_bits pull the values out of each line. Results are appended, so the caller's
// vectors should start empty.
struct readelf_definition {
  unsigned index = 0, flags = 0, count = 0;
  std::string name;
  std::vector<std::string> parents;
};
struct readelf_need_aux {
  std::string name;
  unsigned other = 0, flags = 0;
};
struct readelf_need {
  std::string file;
  std::vector<readelf_need_aux> aux;
};

// The first word after KEY in LINE, or "".
inline std::string field_after(const std::string &line, const std::string &key) {
  // For the key "Cnt:", a line holding "Cnt: 2  Name: V1" gives "2". The first occurrence of the
  // key counts.
  const size_t at = line.find(key);
  if (at == std::string::npos) return "";
  const std::vector<std::string> w = words(line.substr(at + key.size()));
  return w.empty() ? "" : w[0];
}

// The version flags named in TEXT.
inline unsigned version_flag_bits(const std::string &text) {
  // Plain substring search, so pass only the flags part of a line; text with none of the three
  // words gives 0.
  unsigned f = 0;
  if (text.find("BASE") != std::string::npos) f |= VER_FLG_BASE;
  if (text.find("WEAK") != std::string::npos) f |= VER_FLG_WEAK;
  if (text.find("INFO") != std::string::npos) f |= VER_FLG_INFO;
  return f;
}

// The version definitions and requirements of the file at PATH.
inline void readelf_versions(const std::string &path,
                             std::vector<readelf_definition> *defs,
                             std::vector<readelf_need> *needs) {
  // The section carries over from line to line, and lines before the first heading are skipped.
  enum { none, in_defs, in_needs } where = none;
  for (const std::string &line : lines(run("llvm-readelf -V -W '" + path + "'"))) {
    if (line.rfind("Version definition section", 0) == 0) { where = in_defs; continue; }
    if (line.rfind("Version needs section", 0) == 0) { where = in_needs; continue; }
    if (line.rfind("Version symbols section", 0) == 0) { where = none; continue; }
    if (where == in_defs) {
      if (line.find("Rev:") != std::string::npos) {
        readelf_definition d;
        d.index = std::stoul(field_after(line, "Index:"));
        d.count = std::stoul(field_after(line, "Cnt:"));
        // The 6 is the length of "Flags:". Cutting at "Index:" keeps a version name that contains
        // "BASE" or "WEAK" from counting as a flag.
        const size_t fa = line.find("Flags:") + 6, fb = line.find("Index:");
        d.flags = version_flag_bits(line.substr(fa, fb - fa));
        d.name = field_after(line, "Name:");
        defs->push_back(d);
      } else if (line.find("Parent") != std::string::npos && !defs->empty()) {
        defs->back().parents.push_back(
            words(line.substr(line.find(':', line.find("Parent")) + 1))[0]);
      }
    } else if (where == in_needs) {
      if (line.find("File:") != std::string::npos) {
        needs->push_back({field_after(line, "File:"), {}});
      } else if (line.find("Name:") != std::string::npos && !needs->empty()) {
        const size_t fa = line.find("Flags:") + 6, fb = line.find("Version:");
        needs->back().aux.push_back(
            {field_after(line, "Name:"),
             static_cast<unsigned>(std::stoul(field_after(line, "Version:"))),
             version_flag_bits(line.substr(fa, fb - fa))});
      }
    }
  }
}

}  // namespace kel_test

#endif  // KEL_TESTS_COMMON_READELF_VERSIONS_H
