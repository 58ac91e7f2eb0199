// The core notes of x86-64 and x32 processes: the thread status
// (NT_PRSTATUS) and process information (NT_PRPSINFO) records, whose
// layout (elf/core-note-layouts.h) is told apart by the descriptor size.

#include "elf/core-note-layouts.h"
#include "kel.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"

namespace {

constexpr const kel_elf::prstatus_layout *prstatus_rows[] = {
    &kel_elf::prstatus_linux64, &kel_elf::prstatus_x32};
constexpr const kel_elf::psinfo_layout *psinfo_rows[] = {
    &kel_elf::psinfo_linux64, &kel_elf::psinfo_linux32};

// The x86-64 records are little-endian.
constexpr bool big = false;

}  // namespace

bool elf_x86_64_grok_prstatus(kel *obj, elf_note *note) {
  const kel_elf::prstatus_layout *l = kel_elf::find_layout(prstatus_rows, note, big);
  if (l == nullptr) return false;
  kel_elf_core_data *core = kel_elf_tdata(obj)->core_data;
  core->failing_signal = static_cast<int32_t>(kel_elf::note_get(note, l->signal, big));
  core->lwpid = static_cast<int32_t>(kel_elf::note_get(note, l->lwpid, big));
  return _kel_elfcore_make_pseudosection(
      obj, ".reg", l->regs.size, note->descpos + static_cast<kel_file_ptr>(l->regs.offset));
}

bool elf_x86_64_grok_psinfo(kel *obj, elf_note *note) {
  const kel_elf::psinfo_layout *l = kel_elf::find_layout(psinfo_rows, note, big);
  return l != nullptr && kel_elf::read_psinfo(obj, note, *l, big);
}
