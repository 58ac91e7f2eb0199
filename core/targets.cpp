// The list of known target vectors, the default and associated vectors,
// and target selection by name, environment and configuration triplet.
#include <fnmatch.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "kel.h"

namespace {

// Chooses the target vector that an object works with and answers questions about the known ones.
// A request reaches kel_find_target, which takes the default vector or hands the name to
// find_target, where an exact vector name wins over the triplet patterns. kel_default_vector is
// shared state: kel_set_default_target replaces its first element, and later default lookups see
// the change. The lists end in null, and the loops over them depend on that. kel_get_target_info
// builds on the same lookup, so it also updates the object it is given.
constinit const kel_target *const target_list[] = {
    &x86_64_elf64_vec, &i386_elf32_vec,      &iamcu_elf32_vec,
    &x86_64_elf32_vec, &i386_aout_linux_vec, &i386_pei_vec,
    &x86_64_pei_vec,   &l1om_elf64_vec,      &k1om_elf64_vec,
    &elf64_le_vec,     &elf64_be_vec,        &elf32_le_vec,
    &elf32_be_vec,     &plugin_vec,          &srec_vec,
    &symbolsrec_vec,   &verilog_vec,         &tekhex_vec,
    &binary_vec,       &ihex_vec,            nullptr};

// Holds just the terminator, so code walking the associated vectors stops at once without needing
// a null check on the list itself.
constinit const kel_target *const no_associated_targets[] = {nullptr};

struct triplet_row {
  const char *pattern;
  const kel_target *vector;  // null: the vector of the next row that has one
};

// Configuration triplets, tried in order with shell patterns against the
// whole requested name.
constexpr triplet_row triplets[] = {
    {"i[34567]86-*-sysv4*", nullptr},
    {"i[34567]86-*-unixware*", nullptr},
    {"i[34567]86-*-elf*", nullptr},
    {"i[34567]86-*-sco3.2v5*", nullptr},
    {"i[34567]86-*-dgux*", nullptr},
    {"i[34567]86-*-sysv5*", &i386_elf32_vec},
    {"i[34567]86-*-kaos*", &i386_elf32_vec},
    {"i[34567]86-*-nto*", &i386_elf32_vec},
    {"i[34567]86-*-aros*", &i386_elf32_vec},
    {"i[34567]86-*-chorus*", &i386_elf32_vec},
    {"i[34567]86-*-dicos*", &i386_elf32_vec},
    {"i[34567]86-*-rtems*", &i386_elf32_vec},
    {"i[34567]86-*-dragonfly*", &i386_elf32_vec},
    {"i[34567]86-*-netbsdelf*", nullptr},
    {"i[34567]86-*-netbsd*-vor*", nullptr},
    {"i[34567]86-*-knetbsd*-vor", &i386_elf32_vec},
    {"i[34567]86-*-openbsd*", &i386_elf32_vec},
    {"i[34567]86-*-netware*", &i386_elf32_vec},
    {"i[34567]86-*-linux*aout*", &i386_aout_linux_vec},
    {"i[34567]86-*-linux-*", &i386_elf32_vec},
    {"x86_64-*-dicos*", &x86_64_elf64_vec},
    {"x86_64-*-elf*", nullptr},
    {"x86_64-*-rtems*", &x86_64_elf64_vec},
    {"x86_64-*-dragonfly*", &x86_64_elf64_vec},
    {"x86_64-*-netbsd*", nullptr},
    {"x86_64-*-openbsd*", &x86_64_elf64_vec},
    {"x86_64-*-linux-*", &x86_64_elf64_vec},
    {"x86_64-*-rdos*", &x86_64_elf64_vec},
    {"i[34567]86-*-lynxos*", &i386_elf32_vec},
    {"i[34567]86-*-vor*", &i386_elf32_vec},
    {"i[34567]86-*-moss*", &i386_elf32_vec},
    {"i[34567]86-*-beoself*", nullptr},
    {"i[34567]86-*-beos*", &i386_elf32_vec},
    {"i[34567]86-*-interix*", &i386_pei_vec},
    {"i[34567]86-*-rdos*", &i386_elf32_vec},
    {"i[34567]86-*-chaos", &i386_elf32_vec},
};

constexpr std::array<const char *, 24> flavour_names = {
    "unknown file format", "a.out", "COFF",    "ECOFF",    "XCOFF",  "ELF",
    "IEEE",                "NLM",   "Oasys",   "Tekhex",   "Srec",   "Verilog",
    "Ihex",                "SOM",   "OS9K",    "Versados", "MSDOS",  "Ovax",
    "Evax",                "mmo",   "MACH_O",  "PEF",      "PEF_XLIB", "SYM"};

// Every listed row pattern must eventually reach a vector.
consteval bool every_triplet_row_resolves() {
  // Each pass overwrites the flag, so only the last row counts. That is enough: a row without a
  // vector searches forward and at worst stops at the last row.
  bool pending = false;
  for (const triplet_row &row : triplets) pending = row.vector == nullptr;
  return !pending;
}
static_assert(every_triplet_row_resolves());

const kel_target *find_target(const char *name) {
  // Exact names come first, so a vector's own name is never taken for a triplet pattern.
  for (const kel_target *const *t = kel_target_vector; *t != nullptr; ++t)
    if (std::strcmp(name, (*t)->name) == 0) return *t;

  constexpr size_t rows = sizeof triplets / sizeof triplets[0];
  for (size_t i = 0; i < rows; ++i) {
    // The first matching row wins, so narrow patterns must precede broad ones:
    // "i686-pc-linux-gnuaout" fits both the aout row and the later "linux-*" row. With no flags
    // set, '*' also matches across hyphens.
    if (fnmatch(triplets[i].pattern, name, 0) != 0) continue;
    // "x86_64-pc-elf" matches a row with no vector and takes x86_64_elf64_vec from the rtems row
    // below it. The loop needs no bound because the static_assert guarantees a vector further on;
    // inserting a row in such a group can change what the rows above it select.
    size_t j = i;
    while (triplets[j].vector == nullptr) ++j;
    return triplets[j].vector;
  }
  kel_set_error(kel_error_invalid_target);
  return nullptr;
}

}  // namespace

extern "C" {

KEL_API constinit const kel_target *const *kel_target_vector = target_list;
// Counts the terminating null as well: the 20 vectors give 21 entries.
KEL_API constinit const size_t _kel_target_vector_entries =
    sizeof target_list / sizeof target_list[0];
KEL_API constinit const kel_target *kel_default_vector[] = {&x86_64_elf64_vec,
                                                            nullptr};
KEL_API constinit const kel_target *const *kel_associated_vector =
    no_associated_targets;

// A null name falls back to the VORTARGET environment variable; if that is unset too, or the name
// is "default", the default vector is used. The object is optional, and passing null just performs
// the lookup.
KEL_API const kel_target *kel_find_target(const char *target_name, kel *obj) {
  const char *targname =
      target_name != nullptr ? target_name : std::getenv("VORTARGET");

  if (targname == nullptr || std::strcmp(targname, "default") == 0) {
    const kel_target *target = kel_default_vector[0] != nullptr
                                   ? kel_default_vector[0]
                                   : kel_target_vector[0];
    if (obj != nullptr) {
      obj->target = target;
      obj->target_by_default = 1;
    }
    return target;
  }

  // Cleared before the search, so after an unknown name the flag is 0 while the object keeps its
  // previous target.
  if (obj != nullptr) obj->target_by_default = 0;
  const kel_target *target = find_target(targname);
  if (target == nullptr) return nullptr;
  if (obj != nullptr) obj->target = target;
  return target;
}

KEL_API bool kel_set_default_target(const char *name) {
  // Asking for the current default succeeds without a search.
  if (kel_default_vector[0] != nullptr &&
      std::strcmp(name, kel_default_vector[0]->name) == 0)
    return true;
  const kel_target *target = find_target(name);
  // On failure the old default stays in place and find_target has already recorded the error.
  if (target == nullptr) return false;
  kel_default_vector[0] = target;
  return true;
}

KEL_API const char **kel_target_list(void) {
  size_t count = 0;
  while (kel_target_vector[count] != nullptr) ++count;
  // One extra slot holds the closing null. The caller frees the array but not the strings, which
  // belong to the vectors.
  auto **names = static_cast<const char **>(
      kel_malloc((count + 1) * sizeof(const char *)));
  if (names == nullptr) return nullptr;
  size_t n = 0;
  for (size_t i = 0; i < count; ++i)
    if (i == 0 || kel_target_vector[i] != kel_target_vector[0])
      names[n++] = kel_target_vector[i]->name;
  names[n] = nullptr;
  return names;
}

KEL_API const kel_target *kel_search_for_target(
    int (*search_func)(const kel_target *, void *), void *data) {
  for (const kel_target *const *t = kel_target_vector; *t != nullptr; ++t)
    if (search_func(*t, data) != 0) return *t;
  // Finding nothing is not recorded as an error; the callback ends the search with any nonzero
  // result.
  return nullptr;
}

KEL_API const kel_target *kel_get_target_info(const char *target_name,
                                              kel *obj, bool *is_bigendian,
                                              int *underscoring,
                                              const char **def_target_arch) {
  // The outputs get neutral values before the lookup, so a caller that ignores a null result still
  // reads defined data.
  if (is_bigendian != nullptr) *is_bigendian = false;
  if (underscoring != nullptr) *underscoring = -1;
  if (def_target_arch != nullptr) *def_target_arch = nullptr;

  const kel_target *target = kel_find_target(target_name, obj);
  if (target == nullptr) return nullptr;
  if (is_bigendian != nullptr)
    *is_bigendian = target->data_byte_order == kel_endian_big;
  // The leading character is an unsigned byte, so a found target gives 0 to 255 and -1 remains the
  // mark of a failed lookup.
  if (underscoring != nullptr) *underscoring = target->leading_char;

  if (def_target_arch != nullptr) {
    const char **arches = kel_arch_list();
    if (arches != nullptr) {
      const char *hyp = std::strchr(target->name, '-');
      if (hyp != nullptr) {
        // The text after the first '-', cut back at its last '-' until an
        // architecture name ends with it.
        char text[50];
        std::strncpy(text, hyp + 1, sizeof text - 1);
        // strncpy adds no terminator when the source fills the 49 bytes, so it is set by hand.
        text[sizeof text - 1] = '\0';
        // A name such as "elf64-x86-64" is tried as "x86-64" and then as "x86". Each round
        // shortens the text, and the loop gives up when no hyphen is left, leaving the
        // architecture at its null default if nothing matched.
        while (!_kel_find_arch_match(text, arches, def_target_arch)) {
          char *last = std::strrchr(text, '-');
          if (last == nullptr) break;
          *last = '\0';
        }
      } else {
        // Without a hyphen there is no format prefix to drop, so the whole name is tried once.
        _kel_find_arch_match(target->name, arches, def_target_arch);
      }
      std::free(arches);
    }
  }
  return target;
}

KEL_API const char *kel_flavour_name(kel_flavour flavour) {
  auto index = static_cast<size_t>(flavour);
  // The conversion to size_t turns a negative value into a very large one, so this single
  // comparison covers both ends of the range.
  if (index >= flavour_names.size())
    _kel_abort("targets.cpp", __LINE__, __func__);
  return flavour_names[index];
}

}  // extern "C"
