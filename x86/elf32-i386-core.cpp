// The core notes of i386 processes: the Linux layouts of the thread
// status (NT_PRSTATUS) and process information (NT_PRPSINFO) records, and
// version 1 of the FreeBSD layouts (elf/core-note-layouts.h).

#include <cstring>

#include "core/reader.h"
#include "elf/core-note-layouts.h"
#include "kel.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"

namespace {

using kel_elf::note_get;

// Turns the status and process notes of i386 core files into the object's core data and a ".reg"
// section. The note's owner name picks the FreeBSD or Linux layout list, find_layout looks for an
// entry that fits, and fields are then read through it as little-endian. The owner test wants 8
// bytes, the seven letters and their terminator, and checks the length before it compares. A note
// with no fitting layout makes either hook return false.
bool is_freebsd(const elf_note *note) {
  return note->namesz == 8 && std::memcmp(note->namedata, "FreeBSD", 8) == 0;
}

constexpr const kel_elf::prstatus_layout *linux_prstatus[] = {&kel_elf::prstatus_linux32};
constexpr const kel_elf::prstatus_layout *freebsd_prstatus[] = {&kel_elf::prstatus_freebsd32};
constexpr const kel_elf::psinfo_layout *linux_psinfo[] = {&kel_elf::psinfo_linux32};
constexpr const kel_elf::psinfo_layout *freebsd_psinfo[] = {&kel_elf::psinfo_freebsd32};

// The i386 records are little-endian.
constexpr bool big = false;

}  // namespace

bool elf_i386_grok_prstatus(kel *obj, elf_note *note) {
  const kel_elf::prstatus_layout *l =
      is_freebsd(note) ? kel_elf::find_layout(freebsd_prstatus, note, big)
                       : kel_elf::find_layout(linux_prstatus, note, big);
  if (l == nullptr) return false;
  kel_elf_core_data *core = kel_elf_tdata(obj)->core_data;
  core->failing_signal = static_cast<int32_t>(note_get(note, l->signal, big));
  core->lwpid = static_cast<int32_t>(note_get(note, l->lwpid, big));
  uint64_t reg_size = l->regs.size;
  // A layout with a register-size field takes the size from the note itself, so the range is
  // checked against the descriptor length before a section is made from it.
  if (l->regs_size.present()) {
    reg_size = note_get(note, l->regs_size, big);
    if (!kel_range_ok(l->regs.offset, reg_size, note->descsz)) return false;
  }
  // The section's position is a file offset: the descriptor's position plus the offset of the
  // registers inside it.
  return _kel_elfcore_make_pseudosection(
      obj, ".reg", reg_size,
      note->descpos + static_cast<kel_file_ptr>(l->regs.offset));
}

bool elf_i386_grok_psinfo(kel *obj, elf_note *note) {
  const kel_elf::psinfo_layout *l =
      is_freebsd(note) ? kel_elf::find_layout(freebsd_psinfo, note, big)
                       : kel_elf::find_layout(linux_psinfo, note, big);
  return l != nullptr && kel_elf::read_psinfo(obj, note, *l, big);
}
