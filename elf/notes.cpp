// ELF notes as read: the note-list parser, and the readers that turn the
// notes of a core file into core data and into the pseudo-sections through
// which debuggers find each thread's registers.  The descriptor of every
// note is checked against the buffer by the parser; readers that take
// fields at fixed offsets check them against the descriptor size too, so
// no note is ever read beyond its end.

#include <cstdio>
#include <cstring>

#include "core/reader.h"
#include "elf/core-note-layouts.h"
#include "kel.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"

namespace {

// The thread id of the last QNX status note read, in any object.
constinit long nto_thread_id = 1;

// Null without ELF data or core data. elf_parse_notes refuses a core file in that state before
// calling a reader, which is why most readers use the result untested.
kel_elf_core_data *core_of(kel *obj) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  return t != nullptr ? t->core_data : nullptr;
}

// True when the descriptor holds SIZE bytes at OFFSET.
bool desc_has(const elf_note *note, uint64_t offset, uint64_t size) {
  return kel_range_ok(offset, size, note->descsz);
}

// No bounds check is made here: the caller must have tested the range with desc_has.
const uint8_t *desc(const elf_note *note, uint64_t offset = 0) {
  return reinterpret_cast<const uint8_t *>(note->descdata) + offset;
}

// A field in the object's data byte order.
uint32_t data32(kel *obj, const elf_note *note, uint64_t off) {
  return static_cast<uint32_t>(obj->target->get_32(desc(note, off)));
}

bool name_is(const elf_note *note, const char *name) {
  // namesz counts the terminator, so "LINUX" needs a namesz of 6. The length is compared first,
  // which keeps memcmp inside the name.
  const size_t len = std::strlen(name) + 1;
  return note->namesz == len && std::memcmp(note->namedata, name, len) == 0;
}

bool is_linux(const elf_note *note) { return name_is(note, "LINUX"); }

// The per-thread section BASE of the whole descriptor.
bool desc_section(kel *obj, const elf_note *note, const char *base) {
  return _kel_elfcore_make_pseudosection(obj, base, note->descsz,
                                         note->descpos);
}

// A single (not per-thread) section of the whole descriptor, or of its
// part from SKIP on.
bool single_section(kel *obj, const elf_note *note, const char *name,
                    uint64_t skip = 0) {
  // A descriptor shorter than SKIP makes no section and still succeeds; one of exactly SKIP bytes
  // makes an empty section.
  if (skip > note->descsz) return true;
  kel_section *sec =
      kel_make_section_anyway_with_flags(obj, name, KEL_SEC_HAS_CONTENTS);
  if (sec == nullptr) return false;
  sec->size = note->descsz - skip;
  sec->file_offset = note->descpos + static_cast<kel_file_ptr>(skip);
  const unsigned arch_size = kel_elf_get_backend_data(obj)->size_info->arch_size;
  // Gives 3 (8 bytes) for a 64-bit back end and 2 (4 bytes) for a 32-bit one.
  sec->alignment_power = arch_size / 32 + 1;
  return true;
}

// A section named by the formatted NAME of SIZE bytes at FILEPOS.
kel_section *named_section(kel *obj, const char *name, uint64_t size,
                           kel_file_ptr filepos, unsigned power) {
  const size_t len = std::strlen(name) + 1;
  // Callers format names in local buffers, so the section is given a copy allocated from the
  // object, which outlasts the call.
  char *copy = static_cast<char *>(kel_alloc(obj, len));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, name, len);
  kel_section *sec =
      kel_make_section_anyway_with_flags(obj, copy, KEL_SEC_HAS_CONTENTS);
  if (sec == nullptr) return nullptr;
  sec->size = size;
  sec->file_offset = filepos;
  sec->alignment_power = power;
  return sec;
}

// ---- Windows process status ----

bool grok_win32pstatus(kel *obj, elf_note *note) {
  kel_elf_core_data *core = core_of(obj);
  const kel_elf::win32_pstatus_layout &l = kel_elf::win32_pstatus;
  // A note that is too short or not named "win32" is ignored with success, so parsing goes on.
  // This size test also covers the layout fields read below.
  if (note->descsz < l.descsz || note->namesz < 5 ||
      std::strncmp(note->namedata, "win32", 5) != 0)
    return true;
  const bool big = obj->target->data_byte_order == kel_endian_big;
  switch (kel_elf::note_get(note, l.kind, big)) {
    case 1:  // process
      core->pid = static_cast<int32_t>(kel_elf::note_get(note, l.pid, big));
      core->failing_signal = static_cast<int32_t>(kel_elf::note_get(note, l.signal, big));
      return true;
    case 2: {  // thread
      const auto tid = static_cast<uint32_t>(kel_elf::note_get(note, l.tid, big));
      char name[100];
      std::snprintf(name, sizeof name, ".reg/%ld", static_cast<long>(tid));
      kel_section *sec = named_section(obj, name, l.context.size,
                                       note->descpos + l.context.offset, 2);
      if (sec == nullptr) return false;
      // The first thread with a nonzero id also becomes the plain ".reg"; for later ones
      // elfcore_maybe_make_sect finds it present and does nothing. Thread 42 coming first gives
      // ".reg/42" and ".reg".
      if (tid != 0) return elfcore_maybe_make_sect(obj, ".reg", sec);
      return true;
    }
    // The section covers the whole descriptor and is named by the module base, padded to eight hex
    // digits: 0x400000 gives ".module/00400000".
    case 3: {  // module
      char name[100];
      std::snprintf(name, sizeof name, ".module/%08lx",
                    static_cast<unsigned long>(kel_elf::note_get(note, l.module_base, big)));
      return named_section(obj, name, note->descsz, note->descpos, 2) !=
             nullptr;
    }
    default:
      return true;
  }
}

// The Linux register-set notes that only the "LINUX" owner gives.
const char *linux_regset_name(unsigned long type) {
  // Indexed by type - 0x300, so the order matters: 0x305 gives ".reg-s390-prefix". Entries must
  // stay in step with the range test below, which admits eleven types.
  static constexpr const char *s390[] = {
      ".reg-s390-high-gprs", ".reg-s390-timer",   ".reg-s390-todcmp",
      ".reg-s390-todpreg",   ".reg-s390-ctrs",    ".reg-s390-prefix",
      ".reg-s390-last-break", ".reg-s390-system-call", ".reg-s390-tdb",
      ".reg-s390-vxrs-low",  ".reg-s390-vxrs-high"};
  static constexpr const char *arm[] = {".reg-arm-vfp", ".reg-aarch-tls",
                                        ".reg-aarch-hw-break",
                                        ".reg-aarch-hw-watch"};
  switch (type) {
    case 0x100: return ".reg-ppc-vmx";
    case 0x102: return ".reg-ppc-vsx";
    case NT_X86_XSTATE: return ".reg-xstate";
    case NT_PRXFPREG: return ".reg-xfp";
    default: break;
  }
  // These bounds are what keeps the table indexes valid; a table that grows needs its upper bound
  // raised too.
  if (type >= 0x300 && type <= 0x30a) return s390[type - 0x300];
  if (type >= 0x400 && type <= 0x403) return arm[type - 0x400];
  return nullptr;
}

// ---- The owner table, searched from its last row ----

struct owner_row {
  const char *prefix;
  // Bytes compared, without the terminator, so a longer owner name matches as well:
  // "NetBSD-CORE@12" selects the "NetBSD-CORE" row.
  size_t length;
  bool (*reader)(kel *, elf_note *);
};

// The empty prefix matches any name. It has to stay in the first row, since the search runs
// backwards and would otherwise never get to the rows before it.
constexpr owner_row owners[] = {
    {"", 0, elfcore_grok_note},
    {"FreeBSD", 7, elfcore_grok_freebsd_note},
    {"NetBSD-CORE", 11, elfcore_grok_netbsd_note},
    {"OpenBSD", 7, elfcore_grok_openbsd_note},
    {"QNX", 3, elfcore_grok_nto_note},
    {"SPU/", 4, elfcore_grok_spu_note},
};

// Note types are scoped by owner: the same number means a build id under "GNU" and a probe under
// "stapsdt". Other types and owners are skipped with success.
bool object_note(kel *obj, const elf_note *note) {
  if (note->type != NT_GNU_BUILD_ID) return true;
  if (note->namesz == 4 && std::memcmp(note->namedata, "GNU", 4) == 0) {
    // An empty build id fails the whole parse, while an empty probe note is stored.
    if (note->descsz == 0) return false;
    // The header and the id bytes share one allocation, owned by the object.
    auto *id = static_cast<kel_build_id *>(
        kel_alloc(obj, sizeof(kel_build_id) + note->descsz));
    if (id == nullptr) return false;
    id->size = note->descsz;
    std::memcpy(id->data, note->descdata, note->descsz);
    // With several build-id notes the last one read stays.
    obj->build_id = id;
    return true;
  }
  if (note->namesz == 8 && std::memcmp(note->namedata, "stapsdt", 8) == 0) {
    auto *probe = static_cast<kel_elf_sdt_note *>(
        kel_alloc(obj, sizeof(kel_elf_sdt_note) + note->descsz));
    if (probe == nullptr) return false;
    kel_elf_object_data *t = kel_elf_tdata(obj);
    probe->size = note->descsz;
    if (note->descsz != 0)
      std::memcpy(probe->data, note->descdata, note->descsz);
    // Added at the head, so the list runs in the reverse order of the notes.
    probe->next = t->sdt_notes;
    t->sdt_notes = probe;
  }
  return true;
}

}  // namespace

extern "C" {

// Copies a fixed-width text field that may fill its width without a terminator: a full 16-byte
// field takes 17 bytes. The result is allocated from the object, and null means the allocation
// failed.
KEL_API char *_kel_elfcore_strndup(kel *obj, const char *start, size_t max) {
  const void *nul = std::memchr(start, '\0', max);
  const size_t len =
      nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) -
                                           start)
                     : max;
  char *dup = static_cast<char *>(kel_alloc(obj, len + 1));
  if (dup == nullptr) return nullptr;
  std::memcpy(dup, start, len);
  dup[len] = '\0';
  return dup;
}

KEL_API bool elfcore_maybe_make_sect(kel *obj, const char *name,
                                     kel_section *sect) {
  // The first section of a name is kept, so repeated calls are harmless. The new section covers
  // the same file bytes as SECT; no contents are copied.
  if (kel_get_section_by_name(obj, name) != nullptr) return true;
  kel_section *sec = kel_make_section_anyway_with_flags(obj, name, sect->flags);
  if (sec == nullptr) return false;
  sec->size = sect->size;
  sec->file_offset = sect->file_offset;
  sec->alignment_power = sect->alignment_power;
  return true;
}

// Makes the section of the current thread, then the plain name if it is still free. With lwpid
// 1234, ".reg" gives ".reg/1234" and, the first time, ".reg".
KEL_API bool _kel_elfcore_make_pseudosection(kel *obj, const char *name,
                                             size_t size,
                                             kel_file_ptr filepos) {
  const kel_elf_core_data *core = core_of(obj);
  if (core == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  // The status readers set lwpid, so a thread's status note must be parsed before its other
  // register notes, or those are named after the previous thread. Without a thread id the process
  // id is used.
  const int id = core->lwpid != 0 ? core->lwpid : core->pid;
  char buf[100];
  std::snprintf(buf, sizeof buf, "%s/%d", name, id);
  kel_section *sec = named_section(obj, buf, size, filepos, 2);
  if (sec == nullptr) return false;
  return elfcore_maybe_make_sect(obj, name, sec);
}

// The generic readers know the Linux layouts of both classes; a note of
// another size is left alone.
namespace {
constexpr const kel_elf::prstatus_layout *generic_prstatus[] = {
    &kel_elf::prstatus_linux64, &kel_elf::prstatus_linux32};
constexpr const kel_elf::psinfo_layout *generic_psinfo[] = {
    &kel_elf::psinfo_linux64, &kel_elf::psinfo_linux32};
}  // namespace

KEL_API bool elfcore_grok_prstatus(kel *obj, elf_note *note) {
  kel_elf_core_data *core = core_of(obj);
  const kel_elf::prstatus_layout *l =
      kel_elf::find_layout(generic_prstatus, note, false);
  if (l == nullptr) return true;
  // The first nonzero signal and the first process id are kept, while lwpid moves on with each
  // note. Status notes for threads 100 and 101 leave pid 100 and lwpid 101, with ".reg" on the
  // registers of 100.
  if (core->failing_signal == 0)
    core->failing_signal = static_cast<int16_t>(kel_elf::note_get(note, l->signal, false));
  const auto pid = static_cast<int32_t>(kel_elf::note_get(note, l->lwpid, false));
  if (core->pid == 0) core->pid = pid;
  core->lwpid = pid;
  return _kel_elfcore_make_pseudosection(
      obj, ".reg", l->regs.size,
      note->descpos + static_cast<kel_file_ptr>(l->regs.offset));
}

KEL_API bool elfcore_grok_psinfo(kel *obj, elf_note *note) {
  const kel_elf::psinfo_layout *l = kel_elf::find_layout(generic_psinfo, note, false);
  return l == nullptr || kel_elf::read_psinfo(obj, note, *l, false);
}

KEL_API bool elfcore_grok_note(kel *obj, elf_note *note) {
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  switch (note->type) {
    case NT_PRSTATUS:
      // False from the back end's hook is not a failure here; it hands the note to the generic
      // reader. The process-information case works the same way.
      if (bed->grok_prstatus != nullptr && bed->grok_prstatus(obj, note))
        return true;
      return elfcore_grok_prstatus(obj, note);
    case NT_FPREGSET:
      return desc_section(obj, note, ".reg2");
    case NT_PRPSINFO:
    case NT_PSINFO:
      if (bed->grok_psinfo != nullptr && bed->grok_psinfo(obj, note))
        return true;
      return elfcore_grok_psinfo(obj, note);
    case NT_AUXV:
      return single_section(obj, note, ".auxv");
    case NT_WIN32PSTATUS:
      return grok_win32pstatus(obj, note);
    case NT_FILE:
      return desc_section(obj, note, ".note.linuxcore.file");
    case NT_SIGINFO:
      return desc_section(obj, note, ".note.linuxcore.siginfo");
    default:
      break;
  }
  // These type numbers are meaningful only under the "LINUX" owner; with another owner the note is
  // skipped.
  if (const char *name = linux_regset_name(note->type))
    return is_linux(note) ? desc_section(obj, note, name) : true;
  return true;
}

KEL_API bool elfcore_grok_freebsd_note(kel *obj, elf_note *note) {
  kel_elf_core_data *core = core_of(obj);
  // The word size picks the layout. It comes from the architecture when one is set, else from the
  // ELF class.
  const unsigned word = obj->architecture != nullptr
                            ? static_cast<unsigned>(
                                  obj->architecture->bits_per_word)
                            : kel_elf_get_backend_data(obj)->size_info->arch_size;
  if (word != 32 && word != 64) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  const bool big = obj->target->header_byte_order == kel_endian_big;
  switch (note->type) {
    case NT_PRSTATUS: {
      const kel_elf::prstatus_layout &l =
          word == 64 ? kel_elf::prstatus_freebsd64 : kel_elf::prstatus_freebsd32;
      if (!desc_has(note, l.version.offset, l.version.size)) return true;
      // The version is tested before the full size, because the layout holds for version 1 only.
      // Another version fails the parse, whereas a short note is skipped.
      if (kel_elf::note_get(note, l.version, big) != 1) return false;
      if (!desc_has(note, 0, l.descsz)) return true;
      // The note states the size of its own register set, so that size is checked against the
      // descriptor before it sizes a section.
      const uint64_t regset = kel_elf::note_get(note, l.regs_size, big);
      const auto sig = static_cast<int32_t>(kel_elf::note_get(note, l.signal, big));
      if (core->failing_signal == 0) core->failing_signal = sig;
      // Set even when the registers are then skipped, so the thread's later notes still get its
      // id.
      core->lwpid = static_cast<int32_t>(kel_elf::note_get(note, l.lwpid, big));
      if (!desc_has(note, l.regs.offset, regset)) return true;
      return _kel_elfcore_make_pseudosection(
          obj, ".reg", regset,
          note->descpos + static_cast<kel_file_ptr>(l.regs.offset));
    }
    case NT_FPREGSET:
      return desc_section(obj, note, ".reg2");
    case NT_PRPSINFO: {
      const kel_elf::psinfo_layout &l =
          word == 64 ? kel_elf::psinfo_freebsd64 : kel_elf::psinfo_freebsd32;
      if (!desc_has(note, l.version.offset, l.version.size)) return true;
      if (kel_elf::note_get(note, l.version, big) != 1) return false;
      if (!desc_has(note, 0, l.descsz)) return true;
      // Both strings are bounded by their field widths, and the size test above covers both
      // fields.
      core->program_name =
          _kel_elfcore_strndup(obj, note->descdata + l.program.offset, l.program.size);
      core->command_line =
          _kel_elfcore_strndup(obj, note->descdata + l.command.offset, l.command.size);
      return core->program_name != nullptr && core->command_line != nullptr;
    }
    case NT_FREEBSD_THRMISC:
      // The owner table matched seven bytes; a namesz of 8 makes sure the name is "FreeBSD" and
      // its terminator, with nothing after.
      return note->namesz == 8 ? desc_section(obj, note, ".thrmisc") : true;
    case NT_FREEBSD_PROCSTAT_AUXV:
      // The section starts 4 bytes into the descriptor, past a leading word that is not part of
      // the vector.
      return single_section(obj, note, ".auxv", 4);
    case NT_X86_XSTATE:
      return note->namesz == 8 ? desc_section(obj, note, ".reg-xstate")
                               : true;
    default:
      return true;
  }
}

namespace {

// The signal, process id and command line of a BSD process record that
// holds LAYOUT's fields.
void read_procinfo(kel *obj, const elf_note *note,
                   const kel_elf::procinfo_layout &layout, kel_elf_core_data *core) {
  // The caller must check the descriptor size first, and test command_line for null afterwards,
  // since a failed copy is not reported here. Signal and process id replace earlier values.
  const bool big = obj->target->header_byte_order == kel_endian_big;
  core->failing_signal = static_cast<int32_t>(kel_elf::note_get(note, layout.signal, big));
  core->pid = static_cast<int32_t>(kel_elf::note_get(note, layout.pid, big));
  core->command_line = _kel_elfcore_strndup(obj, note->descdata + layout.command.offset,
                                            layout.command.size);
}

}  // namespace

KEL_API bool elfcore_grok_netbsd_note(kel *obj, elf_note *note) {
  kel_elf_core_data *core = core_of(obj);
  // The thread id follows an '@' in the owner name: "NetBSD-CORE@12" sets lwpid to 12. Without an
  // '@' the previous lwpid stays.
  if (const void *at = std::memchr(note->namedata, '@', note->namesz)) {
    const char *p = static_cast<const char *>(at) + 1;
    const char *end = note->namedata + note->namesz;
    long lwp = 0;
    // END is tested because the name need not be terminated. Digits stop once the value reaches
    // 214748364, so the largest result is 2147483639, which still fits in int32_t.
    while (p < end && *p >= '0' && *p <= '9' && lwp < 0x7fffffffL / 10)
      lwp = lwp * 10 + (*p++ - '0');
    core->lwpid = static_cast<int32_t>(lwp);
  }
  if (note->type == NT_NETBSDCORE_PROCINFO) {
    if (!desc_has(note, 0, kel_elf::procinfo_netbsd.descsz)) return true;
    read_procinfo(obj, note, kel_elf::procinfo_netbsd, core);
    if (core->command_line == nullptr) return false;
    return desc_section(obj, note, ".note.netbsdcore.procinfo");
  }
  if (note->type < NT_NETBSDCORE_FIRSTMACH) return true;
  // Architectures 6 and 38 number their register notes from the first
  // machine-specific type; all others from the one after it.
  const unsigned arch =
      obj->architecture != nullptr ? obj->architecture->arch : 0;
  const unsigned long first = arch == 6 || arch == 38
                                  ? NT_NETBSDCORE_FIRSTMACH
                                  : NT_NETBSDCORE_FIRSTMACH + 1;
  // For architectures 6 and 38 ".reg" is the first machine type and ".reg2" is two above it; for
  // others they are one and three above it. The types in between are ignored.
  if (note->type == first) return desc_section(obj, note, ".reg");
  if (note->type == first + 2) return desc_section(obj, note, ".reg2");
  return true;
}

KEL_API bool elfcore_grok_openbsd_note(kel *obj, elf_note *note) {
  // Nothing here sets lwpid, so the register sections are named by the process id from the
  // procinfo note unless a thread id is already known.
  kel_elf_core_data *core = core_of(obj);
  switch (note->type) {
    case NT_OPENBSD_PROCINFO:
      if (!desc_has(note, 0, kel_elf::procinfo_openbsd.descsz)) return true;
      read_procinfo(obj, note, kel_elf::procinfo_openbsd, core);
      return core->command_line != nullptr;
    case NT_OPENBSD_AUXV:
      return single_section(obj, note, ".auxv");
    case NT_OPENBSD_REGS:
      return desc_section(obj, note, ".reg");
    case NT_OPENBSD_FPREGS:
      return desc_section(obj, note, ".reg2");
    case NT_OPENBSD_XFPREGS:
      return desc_section(obj, note, ".reg-xfp");
    case NT_OPENBSD_WCOOKIE:
      return single_section(obj, note, ".wcookie");
    default:
      return true;
  }
}

KEL_API bool elfcore_grok_nto_regs(kel *obj, elf_note *note, long tid,
                                   const char *base) {
  char name[100];
  std::snprintf(name, sizeof name, "%s/%ld", base, tid);
  kel_section *sec =
      named_section(obj, name, note->descsz, note->descpos, 2);
  if (sec == nullptr) return false;
  // Only the thread that the status notes made current gets the plain name, so ".reg" need not
  // belong to the first thread in the file.
  if (core_of(obj)->lwpid == tid)
    return elfcore_maybe_make_sect(obj, base, sec);
  return true;
}

KEL_API bool elfcore_grok_nto_note(kel *obj, elf_note *note) {
  kel_elf_core_data *core = core_of(obj);
  switch (note->type) {
    case 7:
      return desc_section(obj, note, ".qnx_core_info");
    case 8: {
      // Sixteen bytes cover the fields read below: process id at 0, thread id at 4, flags at 8 and
      // a two-byte signal at 14.
      if (!desc_has(note, 0, 16)) return true;
      core->pid = static_cast<int32_t>(data32(obj, note, 0));
      // Register notes (types 9 and 10) are read without an id of their own, so they take the one
      // from the latest status note, which must come before them.
      nto_thread_id = static_cast<long>(data32(obj, note, 4));
      const uint32_t flags = data32(obj, note, 8);
      const int32_t sig = static_cast<int16_t>(
          obj->target->get_16(desc(note, 14)));
      // A positive signal makes this the current thread; flag 0x80 does the same without touching
      // the signal.
      if (sig > 0) {
        core->failing_signal = sig;
        core->lwpid = static_cast<int32_t>(nto_thread_id);
      }
      if ((flags & 0x80) != 0) core->lwpid = static_cast<int32_t>(nto_thread_id);
      char name[100];
      std::snprintf(name, sizeof name, ".qnx_core_status/%ld", nto_thread_id);
      kel_section *sec =
          named_section(obj, name, note->descsz, note->descpos, 2);
      if (sec == nullptr) return false;
      return elfcore_maybe_make_sect(obj, ".qnx_core_status", sec);
    }
    case 9:
      return elfcore_grok_nto_regs(obj, note, nto_thread_id, ".reg");
    case 10:
      return elfcore_grok_nto_regs(obj, note, nto_thread_id, ".reg2");
    default:
      return true;
  }
}

KEL_API bool elfcore_grok_spu_note(kel *obj, elf_note *note) {
  // An empty name would put the terminator below at index -1.
  if (note->namesz == 0) return true;
  char *name = static_cast<char *>(kel_alloc(obj, note->namesz));
  if (name == nullptr) return false;
  std::memcpy(name, note->namedata, note->namesz);
  // The owner name itself becomes the section name. Its last byte is overwritten, which costs
  // nothing when that byte is already the terminator.
  name[note->namesz - 1] = '\0';
  kel_section *sec =
      kel_make_section_anyway_with_flags(obj, name, KEL_SEC_HAS_CONTENTS);
  if (sec == nullptr) return false;
  sec->size = note->descsz;
  sec->file_offset = note->descpos;
  sec->alignment_power = 1;
  return true;
}

// Walks the notes in a buffer read from file position OFFSET and hands each to object_note or to
// one owner's reader. Formats other than object and core succeed untouched. Truncation or a
// reader's false ends the walk, and what earlier notes produced stays.
KEL_API bool elf_parse_notes(kel *obj, char *buf, size_t size,
                             kel_file_ptr offset) {
  if (obj->format != kel_format_object && obj->format != kel_format_core)
    return true;
  if (obj->format == kel_format_core && core_of(obj) == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  const kel_target *t = obj->target;
  uint64_t pos = 0;
  while (pos < size) {
    const uint64_t left = size - pos;
    // A note header is three 4-byte words.
    if (left < 12) {
      kel_set_error(kel_error_file_truncated);
      return false;
    }
    const uint8_t *p = reinterpret_cast<const uint8_t *>(buf) + pos;
    elf_note note{};
    note.namesz = static_cast<unsigned long>(t->header_get_32(p));
    note.descsz = static_cast<unsigned long>(t->header_get_32(p + 4));
    note.type = static_cast<unsigned long>(t->header_get_32(p + 8));
    // Compared with what is left after the header, not by adding to a position, so a huge namesz
    // cannot wrap.
    if (note.namesz > left - 12) {
      kel_set_error(kel_error_file_truncated);
      return false;
    }
    const uint64_t name_at = pos + 12;
    // Name and descriptor are each padded to 4 bytes: a namesz of 5 takes 8, putting the
    // descriptor 20 bytes after the note's start.
    const uint64_t desc_at = name_at + ((note.namesz + 3) & ~uint64_t{3});
    if (note.descsz != 0 &&
        (desc_at >= size || note.descsz > size - desc_at)) {
      kel_set_error(kel_error_file_truncated);
      return false;
    }
    note.namedata = buf + name_at;
    // An empty last descriptor may lie past the end when the name's padding is cut off; the
    // pointer is then held at the end of the buffer.
    note.descdata = desc_at <= size ? buf + desc_at : buf + size;
    note.descpos = offset + static_cast<kel_file_ptr>(desc_at);

    if (obj->format == kel_format_object) {
      if (!object_note(obj, &note)) return false;
    } else {
      // Runs from the last row down and stops at the first match, so a note gets one reader and
      // the catch-all comes last.
      for (size_t i = sizeof owners / sizeof owners[0]; i-- > 0;) {
        const owner_row &row = owners[i];
        if (note.namesz < row.length ||
            std::memcmp(note.namedata, row.prefix, row.length) != 0)
          continue;
        if (!row.reader(obj, &note)) return false;
        break;
      }
    }
    // Missing padding after the last descriptor can put this beyond SIZE, which simply ends the
    // loop.
    pos = desc_at + ((note.descsz + 3) & ~uint64_t{3});
  }
  return true;
}

}  // extern "C"
