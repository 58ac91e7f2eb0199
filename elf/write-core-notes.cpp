// Core notes: a debugger that writes a core file builds its note segment
// in a growing heap buffer, one note at a time.

#include <climits>
#include <cstdlib>
#include <cstring>

#include "kel.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"

namespace {

// Any class other than ELFCLASS32 gets the 64-bit layouts in the writers below.
bool is_elf32(kel *obj) {
  return kel_elf_get_backend_data(obj)->size_info->elfclass == ELFCLASS32;
}

// Copies at most width bytes and writes no terminator, so a string that fills its field ends
// without a NUL. Shorter text relies on the caller having zeroed dst. A null src leaves the field
// as it was.
void copy_text(uint8_t *dst, const char *src, size_t width) {
  if (src == nullptr) return;
  const size_t n = strnlen(src, width);
  std::memcpy(dst, src, n);
}

}  // namespace

// Appends one note to buf and returns the possibly moved buffer, which replaces the caller's
// pointer. On failure it returns null with the error set, and buf and *bufsiz are unchanged, so
// the caller still owns the old block. Neither name nor input may point into buf, since realloc
// can move it before they are copied.
char *elfcore_write_note(kel *obj, char *buf, int *bufsiz, const char *name,
                         int type, const void *input, int size) {
  if (size < 0 || *bufsiz < 0) {
    kel_set_error(kel_error_bad_value);
    return nullptr;
  }
  // The name size counts the terminating NUL, and a null name gives size 0. Name and descriptor
  // are each padded to 4 bytes: "CORE" with a 124-byte descriptor has namesz 5 and name_room 8, so
  // the note takes 12 + 8 + 124 = 144 bytes.
  const uint64_t namesz = name != nullptr ? std::strlen(name) + 1 : 0;
  const uint64_t name_room = (namesz + 3) & ~uint64_t{3};
  const uint64_t desc_room = (static_cast<uint64_t>(size) + 3) & ~uint64_t{3};
  const uint64_t note = 12 + name_room + desc_room;
  // The sum is made in 64 bits so it can be checked against INT_MAX before it is narrowed back
  // into *bufsiz.
  const uint64_t newsize = static_cast<uint64_t>(*bufsiz) + note;
  if (newsize > INT_MAX || namesz > UINT32_MAX) {
    kel_set_error(kel_error_bad_value);
    return nullptr;
  }
  char *grown = static_cast<char *>(std::realloc(buf, newsize));
  if (grown == nullptr) {
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  // *bufsiz still holds the old length here, which is where the new note starts. Clearing the
  // whole note also zeroes the padding after name and descriptor.
  uint8_t *p = reinterpret_cast<uint8_t *>(grown) + *bufsiz;
  std::memset(p, 0, note);
  const kel_target *t = obj->target;
  // The header stores the unpadded sizes; a reader has to round them up to 4 itself to find the
  // next part.
  t->header_put_32(namesz, p);
  t->header_put_32(static_cast<uint64_t>(size), p + 4);
  t->header_put_32(static_cast<uint32_t>(type), p + 8);
  if (name != nullptr) std::memcpy(p + 12, name, namesz);
  // A null input with a positive size still reserves the descriptor, left as zeros.
  if (size > 0 && input != nullptr)
    std::memcpy(p + 12 + name_room, input, static_cast<size_t>(size));
  *bufsiz = static_cast<int>(newsize);
  return grown;
}

char *elfcore_write_prpsinfo(kel *obj, char *buf, int *bufsiz,
                             const char *fname, const char *psargs) {
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  // The backend hook gets the first chance to write the note. A null result falls through to the
  // generic layout, so a hook can decline a note type. The arguments after the type differ per
  // note: two strings here, but pid, signal and registers for NT_PRSTATUS.
  if (bed->write_core_note != nullptr) {
    char *r = bed->write_core_note(obj, buf, bufsiz, NT_PRPSINFO, fname,
                                   psargs);
    if (r != nullptr) return r;
  }
  uint8_t data[136] = {};
  const bool e32 = is_elf32(obj);
  // The two text fields close the descriptor: 28 + 16 = 44 and 44 + 80 = 124 for 32-bit, 40 + 16 =
  // 56 and 56 + 80 = 136 otherwise.
  copy_text(data + (e32 ? 28 : 40), fname, 16);
  copy_text(data + (e32 ? 44 : 56), psargs, 80);
  return elfcore_write_note(obj, buf, bufsiz, "CORE", NT_PRPSINFO, data,
                            e32 ? 124 : 136);
}

namespace {

// The caller picks the layout through wide; the class of obj is not consulted. Numbers go through
// the target's put functions so they land in its byte order, and in must not be null.
char *write_linux_prpsinfo(kel *obj, char *buf, int *bufsiz,
                           const elf_linux_prpsinfo *in, bool wide) {
  const kel_target *t = obj->target;
  uint8_t d[136] = {};
  d[0] = static_cast<uint8_t>(in->pr_state);
  d[1] = static_cast<uint8_t>(in->pr_sname);
  d[2] = static_cast<uint8_t>(in->pr_zomb);
  d[3] = static_cast<uint8_t>(in->pr_nice);
  if (wide) {
    t->put_64(in->pr_flag, d + 4);
    t->put_32(in->pr_uid, d + 16);
    t->put_32(in->pr_gid, d + 20);
  } else {
    // The narrow layout has 16-bit user and group ids, so only the low half is kept: uid 70000 is
    // stored as 4464.
    t->put_32(in->pr_flag & 0xffffffffu, d + 4);
    t->put_16(in->pr_uid & 0xffff, d + 8);
    t->put_16(in->pr_gid & 0xffff, d + 10);
  }
  // Four consecutive 32-bit ids start here and end at 40 or 28, exactly where the name field
  // begins.
  const size_t ids = wide ? 24 : 12;
  t->put_32(static_cast<uint32_t>(in->pr_pid), d + ids);
  t->put_32(static_cast<uint32_t>(in->pr_ppid), d + ids + 4);
  t->put_32(static_cast<uint32_t>(in->pr_pgrp), d + ids + 8);
  t->put_32(static_cast<uint32_t>(in->pr_sid), d + ids + 12);
  copy_text(d + (wide ? 40 : 28), in->pr_fname, 16);
  copy_text(d + (wide ? 56 : 44), in->pr_psargs, 80);
  return elfcore_write_note(obj, buf, bufsiz, "CORE", NT_PRPSINFO, d,
                            wide ? 136 : 124);
}

}  // namespace

char *elfcore_write_linux_prpsinfo32(kel *obj, char *buf, int *bufsiz,
                                     const elf_linux_prpsinfo *prpsinfo) {
  return write_linux_prpsinfo(obj, buf, bufsiz, prpsinfo, false);
}

char *elfcore_write_linux_prpsinfo64(kel *obj, char *buf, int *bufsiz,
                                     const elf_linux_prpsinfo *prpsinfo) {
  return write_linux_prpsinfo(obj, buf, bufsiz, prpsinfo, true);
}

char *elfcore_write_prstatus(kel *obj, char *buf, int *bufsiz, long pid,
                             int cursig, const void *gregs) {
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  if (bed->write_core_note != nullptr) {
    char *r = bed->write_core_note(obj, buf, bufsiz, NT_PRSTATUS, pid, cursig,
                                   gregs);
    if (r != nullptr) return r;
  }
  uint8_t d[336] = {};
  const bool e32 = is_elf32(obj);
  const int16_t sig = static_cast<int16_t>(cursig);
  const int32_t id = static_cast<int32_t>(pid);
  std::memcpy(d + 12, &sig, 2);
  std::memcpy(d + (e32 ? 24 : 32), &id, 4);
  // The register block has a fixed size per class, so gregs must point to at least 68 or 216
  // readable bytes. Null leaves the registers zero.
  if (gregs != nullptr) std::memcpy(d + (e32 ? 72 : 112), gregs, e32 ? 68 : 216);
  return elfcore_write_note(obj, buf, bufsiz, "CORE", NT_PRSTATUS, d,
                            e32 ? 144 : 336);
}

namespace {

// Maps a register section name to the owner string and type of its note. A null owner means the
// name depends on the target and is chosen when the note is written.
struct register_note {
  const char *section;
  const char *owner;
  int type;
};

const char *xstate_owner(kel *obj) {
  return kel_elf_get_backend_data(obj)->ei_osabi == ELFOSABI_FREEBSD
             ? "FreeBSD"
             : "LINUX";
}

// Section names must stay unique, because the lookup stops at the first match.
constexpr register_note register_notes[] = {
    {".reg2", "CORE", NT_FPREGSET},
    {".reg-xfp", "LINUX", NT_PRXFPREG},
    {".reg-xstate", nullptr, NT_X86_XSTATE},
    {".reg-ppc-vmx", "LINUX", 0x100},
    {".reg-ppc-vsx", "LINUX", 0x102},
    {".reg-s390-high-gprs", "LINUX", 0x300},
    {".reg-s390-timer", "LINUX", 0x301},
    {".reg-s390-todcmp", "LINUX", 0x302},
    {".reg-s390-todpreg", "LINUX", 0x303},
    {".reg-s390-ctrs", "LINUX", 0x304},
    {".reg-s390-prefix", "LINUX", 0x305},
    {".reg-s390-last-break", "LINUX", 0x306},
    {".reg-s390-system-call", "LINUX", 0x307},
    {".reg-s390-tdb", "LINUX", 0x308},
    {".reg-s390-vxrs-low", "LINUX", 0x309},
    {".reg-s390-vxrs-high", "LINUX", 0x30a},
    {".reg-arm-vfp", "LINUX", 0x400},
    {".reg-aarch-tls", "LINUX", 0x401},
    {".reg-aarch-hw-break", "LINUX", 0x402},
    {".reg-aarch-hw-watch", "LINUX", 0x403},
};

// An unknown section returns null without setting an error and leaves the buffer untouched, unlike
// a failure inside elfcore_write_note. section must not be null, as it goes straight to strcmp.
char *write_register(kel *obj, char *buf, int *bufsiz, const char *section,
                     const void *data, int size) {
  for (const register_note &r : register_notes)
    if (std::strcmp(r.section, section) == 0)
      return elfcore_write_note(obj, buf, bufsiz,
                                r.owner != nullptr ? r.owner
                                                   : xstate_owner(obj),
                                r.type, data, size);
  return nullptr;
}

}  // namespace

// For callers that know the section name only at run time; the generated functions below fix it at
// compile time.
char *elfcore_write_register_note(kel *obj, char *buf, int *bufsiz,
                                  const char *section, const void *data,
                                  int size) {
  return write_register(obj, buf, bufsiz, section, data, size);
}

// Generates one public function per register set. The compiler does not check sect against
// register_notes, so a misspelt name would build and then return null on each call.
#define KEL_ELFCORE_DEFINE(n, sect)                                       \
  char *elfcore_write_##n(kel *obj, char *buf, int *bufsiz,               \
                          const void *data, int size) {                   \
    return write_register(obj, buf, bufsiz, sect, data, size);            \
  }
KEL_ELFCORE_DEFINE(prfpreg, ".reg2")
KEL_ELFCORE_DEFINE(prxfpreg, ".reg-xfp")
KEL_ELFCORE_DEFINE(xstatereg, ".reg-xstate")
KEL_ELFCORE_DEFINE(ppc_vmx, ".reg-ppc-vmx")
KEL_ELFCORE_DEFINE(ppc_vsx, ".reg-ppc-vsx")
KEL_ELFCORE_DEFINE(s390_timer, ".reg-s390-timer")
KEL_ELFCORE_DEFINE(s390_todcmp, ".reg-s390-todcmp")
KEL_ELFCORE_DEFINE(s390_todpreg, ".reg-s390-todpreg")
KEL_ELFCORE_DEFINE(s390_ctrs, ".reg-s390-ctrs")
KEL_ELFCORE_DEFINE(s390_prefix, ".reg-s390-prefix")
KEL_ELFCORE_DEFINE(s390_last_break, ".reg-s390-last-break")
KEL_ELFCORE_DEFINE(s390_system_call, ".reg-s390-system-call")
KEL_ELFCORE_DEFINE(s390_tdb, ".reg-s390-tdb")
KEL_ELFCORE_DEFINE(s390_vxrs_low, ".reg-s390-vxrs-low")
KEL_ELFCORE_DEFINE(s390_vxrs_high, ".reg-s390-vxrs-high")
KEL_ELFCORE_DEFINE(arm_vfp, ".reg-arm-vfp")
KEL_ELFCORE_DEFINE(aarch_tls, ".reg-aarch-tls")
KEL_ELFCORE_DEFINE(aarch_hw_break, ".reg-aarch-hw-break")
KEL_ELFCORE_DEFINE(aarch_hw_watch, ".reg-aarch-hw-watch")
#undef KEL_ELFCORE_DEFINE
