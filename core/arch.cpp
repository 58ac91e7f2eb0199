// Architecture records: the chain list, lookups by name and number, the
// object accessors, compatibility and the generic fills.
#include <cstdlib>
#include <cstring>

#include "kel.h"

namespace {

// Finds architecture records by walking the linked chains of arch_chains in order, where the first
// match wins. Names are judged by each record's own scan hook, numbers by kel_lookup_arch itself.
// An object merely points at a shared constant record: kel_default_set_arch_mach chooses it, and
// the accessors read through it without a null test, so it must be set before they are called. The
// last answer of kel_arch_mach_octets_per_byte is the one piece of state the lookups keep between
// calls.
constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-insensitive comparison of the first N characters (or all when N is
// SIZE_MAX), ASCII only so that the answer never depends on the locale.
bool equal_nocase(const char *a, const char *b, size_t n = SIZE_MAX) {
  for (size_t i = 0; i < n; ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    // Both characters are equal here, so a terminator ends both strings at once. Strings of
    // different length already differ at the shorter one's terminator, and nothing beyond it is
    // read.
    if (a[i] == '\0') return true;
  }
  return true;
}


// The chains, searched in this order.
constinit const kel_arch_info *const arch_chains[] = {
    &kel_i386_arch, &kel_iamcu_arch, &kel_l1om_arch, &kel_k1om_arch,
    &kel_plugin_arch};

}  // namespace

extern "C" {


KEL_API constinit const kel_arch_info kel_plugin_arch = {
    32, 32, 8, kel_arch_plugin, 0, "plugin", "plugin", 3, true,
    kel_default_compatible, kel_default_scan, kel_arch_default_fill, nullptr};

// This record is in none of the chains, so no search by name or number returns it;
// kel_default_set_arch_mach installs it when a lookup fails.
KEL_API constinit const kel_arch_info kel_default_arch_struct = {
    32, 32, 8, kel_arch_unknown, 0, "unknown", "unknown", 2, true,
    kel_default_compatible, kel_default_scan, kel_arch_default_fill, nullptr};

// Within one architecture and word size the higher machine number is taken to cover the lower, so
// new machine numbers must respect that order. Equal numbers give a.
KEL_API const kel_arch_info *kel_default_compatible(const kel_arch_info *a,
                                                    const kel_arch_info *b) {
  if (a->arch != b->arch) return nullptr;
  if (a->bits_per_word != b->bits_per_word) return nullptr;
  return a->mach >= b->mach ? a : b;
}

// Decides whether string names this one record, trying the exact names first and looser spellings
// after. Several records may accept the same string, so the order of the chains settles the
// result.
KEL_API bool kel_default_scan(const kel_arch_info *info, const char *string) {
  if (equal_nocase(string, info->arch_name) && info->is_default) return true;
  if (equal_nocase(string, info->printable_name)) return true;

  const char *printable = info->printable_name;
  const char *colon = std::strchr(printable, ':');
  if (colon == nullptr) {
    // The architecture name followed by the printable name, with or
    // without a colon between them.
    size_t len = std::strlen(info->arch_name);
    // For iamcu this accepts "iamcu:iamcu" and "iamcuiamcu". A match over len characters proves
    // that string is at least that long, so rest stays inside it.
    if (equal_nocase(string, info->arch_name, len)) {
      const char *rest = string + len;
      if (*rest == ':') ++rest;
      if (equal_nocase(rest, printable)) return true;
    }
  } else {
    // The printable name with its colon left out.
    size_t k = static_cast<size_t>(colon - printable);
    // With "i386:x86-64", k is 4, so "i386x86-64" matches: "i386" before the colon and "x86-64"
    // after it.
    if (equal_nocase(string, printable, k) && std::strlen(string) >= k &&
        equal_nocase(string + k, colon + 1))
      return true;
  }

  // A prefix of the architecture name, optionally followed by one colon,
  // names the default record.  Any remainder would be an old numeric
  // machine code, and none of those belongs to these architectures.
  const char *ptr_src = info->arch_name;
  // Unlike the comparisons above, this walk is case-sensitive. "i3" stops at its own end and so
  // names a default record, as does "i386:"; "i386x" leaves a remainder and fails.
  const char *ptr_tst = string;
  while (*ptr_src != '\0' && *ptr_src == *ptr_tst) {
    ++ptr_src;
    ++ptr_tst;
  }
  if (*ptr_tst == ':') ++ptr_tst;
  if (*ptr_tst == '\0') return info->is_default;
  return false;
}

KEL_API const kel_arch_info *kel_scan_arch(const char *string) {
  for (const kel_arch_info *head : arch_chains)
    for (const kel_arch_info *ap = head; ap != nullptr; ap = ap->next)
      if (ap->scan(ap, string)) return ap;
  return nullptr;
}

// Machine 0 asks for the architecture's default, and the first one in chain order is returned. A
// null result sets no error; that is left to the caller.
KEL_API const kel_arch_info *kel_lookup_arch(kel_architecture arch,
                                             unsigned long machine) {
  for (const kel_arch_info *head : arch_chains)
    for (const kel_arch_info *ap = head; ap != nullptr; ap = ap->next)
      if (ap->arch == arch &&
          (ap->mach == machine || (machine == 0 && ap->is_default)))
        return ap;
  return nullptr;
}

// The chains are walked twice in the same way, once to size the array and once to fill it. The
// caller gets a new null-terminated array, but its strings belong to the records and must not be
// freed.
KEL_API const char **kel_arch_list(void) {
  size_t count = 0;
  for (const kel_arch_info *head : arch_chains)
    for (const kel_arch_info *ap = head; ap != nullptr; ap = ap->next) ++count;
  auto **list = static_cast<const char **>(
      kel_malloc((count + 1) * sizeof(const char *)));
  if (list == nullptr) return nullptr;
  size_t i = 0;
  for (const kel_arch_info *head : arch_chains)
    for (const kel_arch_info *ap = head; ap != nullptr; ap = ap->next)
      list[i++] = ap->printable_name;
  list[i] = nullptr;
  return list;
}

// The object never ends up without a record: on failure it gets the unknown one, along with
// kel_error_bad_value. Asking for kel_arch_unknown itself also takes this path and returns false.
KEL_API bool kel_default_set_arch_mach(kel *obj, kel_architecture arch,
                                       unsigned long mach) {
  obj->architecture = kel_lookup_arch(arch, mach);
  if (obj->architecture != nullptr) return true;
  obj->architecture = &kel_default_arch_struct;
  kel_set_error(kel_error_bad_value);
  return false;
}

// The pointer is stored unchecked and not copied, so the record must outlive the object's use of
// it.
KEL_API void kel_set_arch_info(kel *obj, const kel_arch_info *arg) {
  obj->architecture = arg;
}

KEL_API const kel_arch_info *kel_get_arch_info(kel *obj) {
  return obj->architecture;
}

KEL_API kel_architecture kel_get_arch(const kel *obj) {
  return obj->architecture->arch;
}

KEL_API unsigned long kel_get_mach(const kel *obj) {
  return obj->architecture->mach;
}

KEL_API unsigned int kel_arch_bits_per_byte(const kel *obj) {
  return static_cast<unsigned int>(obj->architecture->bits_per_byte);
}

KEL_API unsigned int kel_arch_bits_per_address(const kel *obj) {
  return static_cast<unsigned int>(obj->architecture->bits_per_address);
}

KEL_API const char *kel_printable_name(kel *obj) {
  return obj->architecture->printable_name;
}

// The result is never null, so it can be printed directly; it is constant text that the caller
// must not free.
KEL_API const char *kel_printable_arch_mach(kel_architecture arch,
                                            unsigned long machine) {
  const kel_arch_info *ap = kel_lookup_arch(arch, machine);
  return ap != nullptr ? ap->printable_name : "UNKNOWN!";
}

KEL_API unsigned int kel_arch_mach_octets_per_byte(kel_architecture arch,
                                                   unsigned long machine) {
  // Asked for every relocation of a link: the answer for the last pair is
  // kept (the records never change).
  static constinit struct {
    // Without this flag the zeroed initial entry would pass for a remembered answer to the pair 0,
    // 0.
    bool known;
    kel_architecture arch;
    unsigned long machine;
    unsigned int octets;
  } last = {};
  if (last.known && last.arch == arch && last.machine == machine) return last.octets;
  const kel_arch_info *ap = kel_lookup_arch(arch, machine);
  // A byte of 8 bits gives 1, and one of 16 bits would give 2. A pair without a record also counts
  // as 1, and that answer is remembered too.
  const unsigned int octets =
      ap != nullptr ? static_cast<unsigned int>(ap->bits_per_byte / 8) : 1;
  last = {true, arch, machine, octets};
  return octets;
}

KEL_API unsigned int kel_octets_per_byte(const kel *obj) {
  return kel_arch_mach_octets_per_byte(kel_get_arch(obj), kel_get_mach(obj));
}

// With both architectures known, the rule of obj's record decides. With one unknown, the other
// object's record is the answer, if unknowns are allowed at all. If both are unknown, known_obj is
// other_obj and the answer is the unknown record itself.
KEL_API const kel_arch_info *kel_arch_get_compatible(const kel *obj,
                                                     const kel *other_obj,
                                                     bool accept_unknowns) {
  const kel *unknown_obj = nullptr;
  const kel *known_obj = nullptr;
  if (obj->architecture->arch == kel_arch_unknown) {
    unknown_obj = obj;
    known_obj = other_obj;
  } else if (other_obj->architecture->arch == kel_arch_unknown) {
    unknown_obj = other_obj;
    known_obj = obj;
  }
  if (unknown_obj == nullptr)
    return obj->architecture->compatible(obj->architecture,
                                          other_obj->architecture);
  // An unknown architecture is accepted without the caller's consent for the "binary" target,
  // because raw binary data has nowhere to state one.
  if (accept_unknowns ||
      (unknown_obj->target != nullptr && std::strcmp(unknown_obj->target->name, "binary") == 0))
    return known_obj->architecture;
  return nullptr;
}

// The string must equal a whole entry or all that follows one of its colons: "x86-64" finds
// "i386:x86-64", but "i386" does not. The full entry is stored, not the matching tail, and
// *def_target_arch is left untouched when nothing matches.
KEL_API bool _kel_find_arch_match(const char *string, const char *const *list,
                                  const char **def_target_arch) {
  for (; *list != nullptr; ++list) {
    const char *name = *list;
    // Try every starting point: the name's start and each colon.
    for (const char *p = name; p != nullptr;) {
      if (std::strcmp(p, string) == 0) {
        *def_target_arch = name;
        return true;
      }
      p = std::strchr(p, ':');
      if (p != nullptr) ++p;
    }
  }
  return false;
}

// Code gets zeros as well, so a record whose code padding must be executable needs a fill function
// of its own.
KEL_API void *kel_arch_default_fill(uint64_t count, bool is_bigendian,
                                    bool code) {
  (void)is_bigendian;
  (void)code;
  void *fill = kel_malloc(count);
  if (fill != nullptr && count != 0) std::memset(fill, 0, count);
  return fill;
}

}  // extern "C"
