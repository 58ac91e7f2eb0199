// The core notes of x86-64 and x32 processes: the thread status
// (NT_PRSTATUS) and process information (NT_PRPSINFO) records, whose
// layout is told apart by the descriptor size.

#include <cstring>

#include "kel.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"

namespace {

const uint8_t *at(const elf_note *note, unsigned offset) {
  return reinterpret_cast<const uint8_t *>(note->descdata) + offset;
}

}  // namespace

bool elf_x86_64_grok_prstatus(kel *obj, elf_note *note) {
  unsigned tid_offset, reg_offset;
  switch (note->descsz) {
    case 336:  // x86-64
      tid_offset = 32;
      reg_offset = 112;
      break;
    case 296:  // x32
      tid_offset = 24;
      reg_offset = 72;
      break;
    default:
      return false;
  }
  kel_elf_core_data *core = kel_elf_tdata(obj)->core_data;
  core->failing_signal =
      static_cast<int32_t>(obj->target->get_16(at(note, 12)));
  core->lwpid = static_cast<int32_t>(obj->target->get_32(at(note, tid_offset)));
  return _kel_elfcore_make_pseudosection(obj, ".reg", 216,
                                         note->descpos + reg_offset);
}

bool elf_x86_64_grok_psinfo(kel *obj, elf_note *note) {
  unsigned pid_offset, program_offset, command_offset;
  switch (note->descsz) {
    case 136:
      pid_offset = 24;
      program_offset = 40;
      command_offset = 56;
      break;
    case 124:
      pid_offset = 12;
      program_offset = 28;
      command_offset = 44;
      break;
    default:
      return false;
  }
  kel_elf_core_data *core = kel_elf_tdata(obj)->core_data;
  core->pid = static_cast<int32_t>(obj->target->get_32(at(note, pid_offset)));
  core->program_name =
      _kel_elfcore_strndup(obj, note->descdata + program_offset, 16);
  core->command_line =
      _kel_elfcore_strndup(obj, note->descdata + command_offset, 80);
  if (core->program_name == nullptr || core->command_line == nullptr)
    return false;
  // A command line is stored with one trailing blank.
  const size_t n = std::strlen(core->command_line);
  if (n > 0 && core->command_line[n - 1] == ' ') core->command_line[n - 1] = '\0';
  return true;
}
