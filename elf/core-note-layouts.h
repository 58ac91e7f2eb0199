// The layouts of the process records in core notes: one row per layout
// with the descriptor size that identifies it and the place of each field.
// Readers find the row of a note and read the fields it names; a writer
// fills a descriptor of the row's size at the same places.
#ifndef KEL_ELF_CORE_NOTE_LAYOUTS_H
#define KEL_ELF_CORE_NOTE_LAYOUTS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/reader.h"
#include "kel.h"
#include "kel/elf-backend.h"

namespace kel_elf {

// A field of a descriptor; size 0 means the layout has no such field.
struct note_field {
  uint32_t offset;
  uint32_t size;
  constexpr bool present() const { return size != 0; }
  constexpr uint64_t end() const { return uint64_t{offset} + size; }
};

// A thread-status record (NT_PRSTATUS).
struct prstatus_layout {
  const char *name;
  // The descriptor size: exactly this, or at least this when the record
  // carries its own version and register-set size.
  uint32_t descsz;
  note_field version;    // must hold 1 when present
  note_field signal;     // the signal that stopped the thread
  note_field lwpid;      // the thread id
  note_field regs;       // the general registers; size 0 with regs_size
  note_field regs_size;  // where the register-set size is, when it varies
};

// A process-information record (NT_PRPSINFO).
struct psinfo_layout {
  const char *name;
  uint32_t descsz;       // as in prstatus_layout
  note_field version;    // must hold 1 when present
  note_field pid;
  note_field program;    // the program name, NUL-padded
  note_field command;    // the command line, NUL-padded
};

inline constexpr prstatus_layout prstatus_linux64{
    .name = "64-bit Linux", .descsz = 336, .version = {},
    .signal = {12, 2}, .lwpid = {32, 4}, .regs = {112, 216}, .regs_size = {}};
inline constexpr prstatus_layout prstatus_x32{
    .name = "x32 Linux", .descsz = 296, .version = {},
    .signal = {12, 2}, .lwpid = {24, 4}, .regs = {72, 216}, .regs_size = {}};
inline constexpr prstatus_layout prstatus_linux32{
    .name = "32-bit Linux", .descsz = 144, .version = {},
    .signal = {12, 2}, .lwpid = {24, 4}, .regs = {72, 68}, .regs_size = {}};
// Version 1 of the FreeBSD i386 record: version, status size, register-set
// size, FP size, release date, signal, thread id, then the registers.
inline constexpr prstatus_layout prstatus_freebsd32{
    .name = "FreeBSD 32-bit", .descsz = 28, .version = {0, 4},
    .signal = {20, 4}, .lwpid = {24, 4}, .regs = {28, 0}, .regs_size = {8, 4}};
// The same with 8-byte sizes and padding before the registers.
inline constexpr prstatus_layout prstatus_freebsd64{
    .name = "FreeBSD 64-bit", .descsz = 48, .version = {0, 4},
    .signal = {36, 4}, .lwpid = {40, 4}, .regs = {48, 0}, .regs_size = {16, 8}};

inline constexpr psinfo_layout psinfo_linux64{
    .name = "64-bit Linux", .descsz = 136, .version = {},
    .pid = {24, 4}, .program = {40, 16}, .command = {56, 80}};
inline constexpr psinfo_layout psinfo_linux32{
    .name = "32-bit Linux", .descsz = 124, .version = {},
    .pid = {12, 4}, .program = {28, 16}, .command = {44, 80}};
// Version 1 of the FreeBSD record: version, structure size, then the
// program name and command line; no process id.
inline constexpr psinfo_layout psinfo_freebsd32{
    .name = "FreeBSD 32-bit", .descsz = 8 + 17 + 81, .version = {0, 4},
    .pid = {}, .program = {8, 17}, .command = {25, 81}};
inline constexpr psinfo_layout psinfo_freebsd64{
    .name = "FreeBSD 64-bit", .descsz = 16 + 17 + 81, .version = {0, 4},
    .pid = {}, .program = {16, 17}, .command = {33, 81}};

// The process records of the BSDs that carry the signal, the process id
// and a short command line (NT_NETBSDCORE_PROCINFO, NT_OPENBSD_PROCINFO);
// descsz is the least size that holds them.
struct procinfo_layout {
  const char *name;
  uint32_t descsz;
  note_field signal;
  note_field pid;
  note_field command;
};

inline constexpr procinfo_layout procinfo_netbsd{
    .name = "NetBSD", .descsz = 0x7c + 31,
    .signal = {0x08, 4}, .pid = {0x50, 4}, .command = {0x7c, 31}};
inline constexpr procinfo_layout procinfo_openbsd{
    .name = "OpenBSD", .descsz = 0x48 + 31,
    .signal = {0x08, 4}, .pid = {0x20, 4}, .command = {0x48, 31}};

// The "win32" process-status record of Windows cores: a kind word, then
// by kind the process id and signal, the thread id and its register
// context, or a module's base address.
struct win32_pstatus_layout {
  uint32_t descsz;  // the least size of any kind
  note_field kind;  // 1 process, 2 thread, 3 module
  note_field pid;
  note_field signal;
  note_field tid;
  note_field context;
  note_field module_base;
};

inline constexpr win32_pstatus_layout win32_pstatus{
    .descsz = 728, .kind = {0, 4}, .pid = {8, 4}, .signal = {12, 4},
    .tid = {8, 4}, .context = {12, 716}, .module_base = {4, 4}};

// Every fixed field lies inside the descriptor, and a record without a
// version of its own has one exact size.
template <class Layout>
constexpr bool fields_fit(const Layout &l, std::initializer_list<note_field> fields) {
  for (const note_field &f : fields)
    if (f.present() && f.end() > l.descsz) return false;
  return true;
}
static_assert(fields_fit(prstatus_linux64, {prstatus_linux64.signal, prstatus_linux64.lwpid,
                                            prstatus_linux64.regs}));
static_assert(fields_fit(prstatus_x32, {prstatus_x32.signal, prstatus_x32.lwpid,
                                        prstatus_x32.regs}));
static_assert(fields_fit(prstatus_linux32, {prstatus_linux32.signal, prstatus_linux32.lwpid,
                                            prstatus_linux32.regs}));
static_assert(fields_fit(prstatus_freebsd32,
                         {prstatus_freebsd32.version, prstatus_freebsd32.signal,
                          prstatus_freebsd32.lwpid, prstatus_freebsd32.regs_size}));
static_assert(prstatus_freebsd32.regs.offset == prstatus_freebsd32.descsz);
static_assert(fields_fit(psinfo_linux64, {psinfo_linux64.pid, psinfo_linux64.program,
                                          psinfo_linux64.command}));
static_assert(fields_fit(psinfo_linux32, {psinfo_linux32.pid, psinfo_linux32.program,
                                          psinfo_linux32.command}));
static_assert(fields_fit(psinfo_freebsd32, {psinfo_freebsd32.version, psinfo_freebsd32.program,
                                          psinfo_freebsd32.command}));
static_assert(psinfo_freebsd32.command.end() == psinfo_freebsd32.descsz);
static_assert(fields_fit(prstatus_freebsd64,
                         {prstatus_freebsd64.version, prstatus_freebsd64.signal,
                          prstatus_freebsd64.lwpid, prstatus_freebsd64.regs_size}));
static_assert(prstatus_freebsd64.regs.offset == prstatus_freebsd64.descsz);
static_assert(fields_fit(psinfo_freebsd64, {psinfo_freebsd64.version, psinfo_freebsd64.program,
                                            psinfo_freebsd64.command}));
static_assert(psinfo_freebsd64.command.end() == psinfo_freebsd64.descsz);
static_assert(fields_fit(procinfo_netbsd, {procinfo_netbsd.signal, procinfo_netbsd.pid,
                                           procinfo_netbsd.command}));
static_assert(fields_fit(win32_pstatus,
                         {win32_pstatus.kind, win32_pstatus.pid, win32_pstatus.signal,
                          win32_pstatus.tid, win32_pstatus.context,
                          win32_pstatus.module_base}));
static_assert(fields_fit(procinfo_openbsd, {procinfo_openbsd.signal, procinfo_openbsd.pid,
                                            procinfo_openbsd.command}));

// Whether a layout is known by its version field rather than its size.
template <class Layout>
constexpr bool versioned(const Layout &l) {
  return l.version.present();
}

// The unsigned value of FIELD (2, 4 or 8 bytes) of NOTE's descriptor,
// which the caller has matched to the field's layout.
inline uint64_t note_get(const elf_note *note, note_field field, bool big) {
  const auto *p = reinterpret_cast<const uint8_t *>(note->descdata) + field.offset;
  switch (field.size) {
    case 2: return kel_load16(p, big);
    case 4: return kel_load32(p, big);
    default: return kel_load64(p, big);
  }
}

// Stores the low bytes of V in FIELD (2, 4 or 8 bytes) of DESC.
inline void note_put(uint8_t *desc, note_field field, uint64_t v, bool big) {
  for (uint32_t i = 0; i < field.size; ++i) {
    const uint32_t shift = 8 * (big ? field.size - 1 - i : i);
    desc[field.offset + i] = static_cast<uint8_t>(v >> shift);
  }
}

// Copies TEXT into FIELD of DESC, cut to the field and without a NUL when
// it fills the field.
inline void note_put_text(uint8_t *desc, note_field field, const char *text) {
  const size_t n = text == nullptr ? 0 : strnlen(text, field.size);
  std::memcpy(desc + field.offset, text, n);
}

// A thread-status descriptor of LAYOUT's size (a fixed-size layout) in
// DESC, zero but for the signal, the thread id and the registers (of the
// layout's size).
inline void fill_prstatus(uint8_t *desc, const prstatus_layout &layout, long lwpid,
                          int signal, const void *regs, bool big) {
  std::memset(desc, 0, layout.descsz);
  note_put(desc, layout.signal, static_cast<uint64_t>(signal), big);
  note_put(desc, layout.lwpid, static_cast<uint64_t>(lwpid), big);
  if (regs != nullptr) std::memcpy(desc + layout.regs.offset, regs, layout.regs.size);
}

// A process-information descriptor of LAYOUT's size in DESC, zero but for
// the program name and the command line.
inline void fill_psinfo(uint8_t *desc, const psinfo_layout &layout, const char *program,
                        const char *command) {
  std::memset(desc, 0, layout.descsz);
  note_put_text(desc, layout.program, program);
  note_put_text(desc, layout.command, command);
}

// The row of ROWS that describes NOTE, or null: a versioned row when the
// descriptor holds its fixed part and version 1, another when its size is
// the row's.
template <class Layout, std::size_t N>
const Layout *find_layout(const Layout *const (&rows)[N], const elf_note *note,
                          bool big) {
  for (const Layout *l : rows) {
    if (versioned(*l)) {
      if (note->descsz >= l->descsz && note_get(note, l->version, big) == 1) return l;
    } else if (note->descsz == l->descsz) {
      return l;
    }
  }
  return nullptr;
}

// Reads the process id, program name and command line of NOTE by LAYOUT
// into the core data (the command line without its one trailing blank).
inline bool read_psinfo(kel *obj, const elf_note *note, const psinfo_layout &layout,
                        bool big) {
  kel_elf_core_data *core = kel_elf_tdata(obj)->core_data;
  if (layout.pid.present())
    core->pid = static_cast<int32_t>(note_get(note, layout.pid, big));
  core->program_name = _kel_elfcore_strndup(
      obj, note->descdata + layout.program.offset, layout.program.size);
  core->command_line = _kel_elfcore_strndup(
      obj, note->descdata + layout.command.offset, layout.command.size);
  if (core->program_name == nullptr || core->command_line == nullptr)
    return false;
  const size_t n = std::strlen(core->command_line);
  if (n > 0 && core->command_line[n - 1] == ' ') core->command_line[n - 1] = '\0';
  return true;
}

}  // namespace kel_elf

#endif  // KEL_ELF_CORE_NOTE_LAYOUTS_H
