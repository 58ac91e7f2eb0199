// Format-neutral questions about an object: address widths and printing,
// sign extension, small-data values, ELF machine codes and page sizes,
// explicit program headers, relocation counts and core-file facts.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kel.h"
#include "kel/elf-backend.h"

namespace {

// Answers queries by reading the object's target, architecture and format records, or by
// forwarding to a function pointer in the target. ELF targets take their answers from the back-end
// record where it has one, and others fall back on the architecture or the target's name. The
// small helpers here turn "not ELF" into null or 0, which the exported functions then map to their
// own default or error. Page sizes are the one shared state: they are written into the back-end
// records, so a change reaches each object whose target uses that record.
bool is_elf(const kel *obj) {
  return obj->target != nullptr && obj->target->flavour == kel_flavour_elf;
}

// The ELF back-end record of an ELF target, or null.
const kel_elf_backend_data *elf_backend(const kel_target *target) {
  if (target == nullptr || target->flavour != kel_flavour_elf) return nullptr;
  // The flavour test above is what makes this cast valid, since backend_data carries no type of
  // its own.
  return static_cast<const kel_elf_backend_data *>(target->backend_data);
}

// The ELF data of an ELF object file, or null.
kel_elf_object_data *elf_object_data(const kel *obj) {
  // Archives and core files give null even on an ELF target, so the small-data getters report 0
  // for them and the setters do nothing.
  if (obj == nullptr || !is_elf(obj) || obj->format != kel_format_object)
    return nullptr;
  return kel_elf_tdata(obj);
}

// The address size of the ELF class, or 0 when the target has no class
// record.
unsigned elf_class_address_size(const kel *obj) {
  const kel_elf_backend_data *bed = elf_backend(obj->target);
  if (bed == nullptr || bed->size_info == nullptr) return 0;
  return bed->size_info->arch_size;
}

// The ELF class wins over the architecture, so an object of class 32 counts as 32-bit even if its
// architecture has 64-bit addresses. The architecture decides only when there is no class size.
bool is32bit(const kel *obj) {
  if (is_elf(obj)) {
    unsigned size = elf_class_address_size(obj);
    if (size != 0) return size == 32;
  }
  return obj->architecture->bits_per_address <= 32;
}

enum class page_size { max, common };

// Gives 0 for an unknown name or a non-ELF target, so callers must check before dividing or
// aligning by the result.
kel_vma get_page_size(const char *emul, page_size which) {
  const kel_target *target = kel_find_target(emul, nullptr);
  const kel_elf_backend_data *bed = elf_backend(target);
  if (bed == nullptr) return 0;
  return which == page_size::max ? bed->maxpagesize : bed->commonpagesize;
}

// Sets the size on the named target and on the targets reached through endian_twin, so that both
// byte orders agree. An unknown name changes nothing.
void set_page_size(const char *emul, kel_vma size, page_size which) {
  const kel_target *first = kel_find_target(emul, nullptr);
  const kel_target *target = first;
  while (target != nullptr) {
    // A twin that is not ELF is passed over, but the walk still goes on through it.
    if (const kel_elf_backend_data *bed = elf_backend(target)) {
      // The back-end records are process-wide settings, defined writable.
      auto *w = const_cast<kel_elf_backend_data *>(bed);
      if (which == page_size::max)
        w->maxpagesize = size;
      else
        w->commonpagesize = size;
    }
    target = target->endian_twin;
    // Twins may point back at each other; stopping at the starting target keeps such a ring from
    // looping forever.
    if (target == first) break;
  }
}

}  // namespace

extern "C" {

// Without an ELF class size the answer is rounded to 32 or 64: a 16-bit architecture reports 32, a
// 40-bit one 64.
KEL_API int kel_get_arch_size(kel *obj) {
  if (is_elf(obj)) {
    unsigned size = elf_class_address_size(obj);
    if (size != 0) return static_cast<int>(size);
  }
  return obj->architecture->bits_per_address > 32 ? 64 : 32;
}

// BUF must hold 17 bytes: up to 16 hex digits and the NUL. A 32-bit object drops the upper half,
// so a sign-extended 0xffffffff80000000 prints as 80000000.
KEL_API void kel_sprintf_vma(kel *obj, char *buf, kel_vma value) {
  if (is32bit(obj))
    std::sprintf(buf, "%08" PRIx64, value & 0xffffffffu);
  else
    std::sprintf(buf, "%016" PRIx64, value);
}

KEL_API void kel_fprintf_vma(kel *obj, void *stream, kel_vma value) {
  auto *file = static_cast<FILE *>(stream);
  if (is32bit(obj))
    std::fprintf(file, "%08" PRIx64, value & 0xffffffffu);
  else
    std::fprintf(file, "%016" PRIx64, value);
}

// Returns 1, 0 or -1, so a caller must not treat the result as a plain truth value: -1 means
// unknown and sets wrong_format.
KEL_API int kel_get_sign_extend_vma(kel *obj) {
  if (const kel_elf_backend_data *bed = elf_backend(obj->target))
    return bed->sign_extend_vma;

  const char *name = obj->target->name;
  static constexpr const char *sign_extending[] = {
      "pe-i386",    "pei-i386",           "pe-x86-64",
      "pei-x86-64", "pe-arm-wince-little", "pei-arm-wince-little",
      "aixcoff-rs6000"};
  // Compares only the first 9 characters, so longer names that begin this way match too; the names
  // in the table must match whole.
  if (std::strncmp(name, "coff-go32", 9) == 0) return 1;
  for (const char *n : sign_extending)
    if (std::strcmp(name, n) == 0) return 1;
  if (std::strncmp(name, "mach-o", 6) == 0) return 0;
  kel_set_error(kel_error_wrong_format);
  return -1;
}

KEL_API kel_vma kel_scan_vma(const char *string, const char **end, int base) {
  char *stop = nullptr;
  kel_vma value = std::strtoull(string, &stop, base);
  // Points at the first character not consumed, which is STRING itself when no number was found;
  // the value is then 0.
  if (end != nullptr) *end = stop;
  return value;
}

KEL_API bool kel_set_start_address(kel *obj, kel_vma vma) {
  obj->start_address = vma;
  return true;
}

KEL_API unsigned int kel_get_gp_size(kel *obj) {
  kel_elf_object_data *tdata = elf_object_data(obj);
  return tdata != nullptr ? tdata->gp_size : 0;
}

KEL_API void kel_set_gp_size(kel *obj, unsigned int i) {
  if (kel_elf_object_data *tdata = elf_object_data(obj)) tdata->gp_size = i;
}

KEL_API kel_vma _kel_get_gp_value(kel *obj) {
  kel_elf_object_data *tdata = elf_object_data(obj);
  return tdata != nullptr ? tdata->gp_value : 0;
}

KEL_API void _kel_set_gp_value(kel *obj, kel_vma v) {
  // The lookup below would quietly ignore a null object, so it is caught here first; the getter
  // returns 0 for null instead.
  if (obj == nullptr) _kel_abort("query.cpp", __LINE__, __func__);
  if (kel_elf_object_data *tdata = elf_object_data(obj)) tdata->gp_value = v;
}

KEL_API bool kel_alt_mach_code(kel *obj, int alternative) {
  const kel_elf_backend_data *bed = elf_backend(obj->target);
  kel_elf_object_data *tdata = kel_elf_tdata(obj);
  if (bed == nullptr || tdata == nullptr) return false;
  int32_t code;
  switch (alternative) {
    case 0: code = bed->em_machine; break;
    case 1: code = bed->alt_mach_code[0]; break;
    case 2: code = bed->alt_mach_code[1]; break;
    default: return false;
  }
  // A zero entry means the back end has no such alternative, so the header keeps its present
  // machine code.
  if (code == 0) return false;
  tdata->ehdr.e_machine = static_cast<uint16_t>(code);
  return true;
}

KEL_API kel_vma kel_emul_get_maxpagesize(const char *emul) {
  return get_page_size(emul, page_size::max);
}

KEL_API void kel_emul_set_maxpagesize(const char *emul, kel_vma size) {
  set_page_size(emul, size, page_size::max);
}

KEL_API kel_vma kel_emul_get_commonpagesize(const char *emul) {
  return get_page_size(emul, page_size::common);
}

KEL_API void kel_emul_set_commonpagesize(const char *emul, kel_vma size) {
  set_page_size(emul, size, page_size::common);
}

// Failure is -1 with the error set, hence the signed return type.
KEL_API long kel_get_reloc_upper_bound(kel *obj, kel_section *asect) {
  if (obj->format != kel_format_object) {
    kel_set_error(kel_error_invalid_operation);
    return -1;
  }
  return obj->target->get_reloc_upper_bound(obj, asect);
}

KEL_API long kel_canonicalize_reloc(kel *obj, kel_section *asect,
                                    kel_reloc_entry **location,
                                    kel_symbol **symbols) {
  if (obj->format != kel_format_object) {
    kel_set_error(kel_error_invalid_operation);
    return -1;
  }
  return obj->target->canonicalize_reloc(obj, asect, location, symbols);
}

KEL_API char *kel_core_file_failing_command(kel *obj) {
  if (obj->format != kel_format_core) {
    kel_set_error(kel_error_invalid_operation);
    return nullptr;
  }
  return obj->target->core_file_failing_command(obj);
}

// A wrong format also gives 0, so the error code is what tells that case apart.
KEL_API int kel_core_file_failing_signal(kel *obj) {
  if (obj->format != kel_format_core) {
    kel_set_error(kel_error_invalid_operation);
    return 0;
  }
  return obj->target->core_file_failing_signal(obj);
}

KEL_API int kel_core_file_pid(kel *obj) {
  if (obj->format != kel_format_core) {
    kel_set_error(kel_error_invalid_operation);
    return 0;
  }
  return obj->target->core_file_pid(obj);
}

// The core file's target makes the decision; the executable's target is not consulted.
KEL_API bool core_file_matches_executable_p(kel *core_obj, kel *exec_obj) {
  if (core_obj->format != kel_format_core ||
      exec_obj->format != kel_format_object) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  return core_obj->target->core_matches_executable_p(core_obj, exec_obj);
}

// Answers true whenever a name is missing, so false is given only when two known names differ.
// Directories are ignored: a core from /usr/bin/ls matches an executable opened as ./ls.
KEL_API bool generic_core_file_matches_executable_p(kel *core_obj,
                                                    kel *exec_obj) {
  if (core_obj == nullptr || exec_obj == nullptr) return true;
  const char *core = kel_core_file_failing_command(core_obj);
  if (core == nullptr) return true;
  const char *exec = exec_obj->filename;
  if (exec == nullptr) return true;
  const char *last_slash = std::strrchr(core, '/');
  if (last_slash != nullptr) core = last_slash + 1;
  last_slash = std::strrchr(exec, '/');
  if (last_slash != nullptr) exec = last_slash + 1;
  return filename_cmp(core, exec) == 0;
}

}  // extern "C"
