// The core notes of i386 processes: the Linux layouts of the thread
// status (NT_PRSTATUS) and process information (NT_PRPSINFO) records, and
// version 1 of the FreeBSD layouts.

#include <cstring>

#include "core/reader.h"
#include "kel.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"

namespace {

const uint8_t *at(const elf_note *note, unsigned offset) {
  return reinterpret_cast<const uint8_t *>(note->descdata) + offset;
}

bool is_freebsd(const elf_note *note) {
  return note->namesz == 8 && std::memcmp(note->namedata, "FreeBSD", 8) == 0;
}

uint32_t get32(kel *obj, const elf_note *note, unsigned offset) {
  return static_cast<uint32_t>(obj->target->get_32(at(note, offset)));
}

}  // namespace

bool elf_i386_grok_prstatus(kel *obj, elf_note *note) {
  kel_elf_core_data *core = kel_elf_tdata(obj)->core_data;
  uint64_t reg_offset, reg_size;
  if (is_freebsd(note)) {
    // version, status size, register-set size, FP size, release date,
    // signal, thread id, registers.
    if (note->descsz < 28 || get32(obj, note, 0) != 1) return false;
    core->failing_signal = static_cast<int32_t>(get32(obj, note, 20));
    core->lwpid = static_cast<int32_t>(get32(obj, note, 24));
    reg_offset = 28;
    reg_size = get32(obj, note, 8);
    if (!kel_range_ok(reg_offset, reg_size, note->descsz)) return false;
  } else {
    if (note->descsz != 144) return false;
    core->failing_signal =
        static_cast<int32_t>(obj->target->get_16(at(note, 12)));
    core->lwpid = static_cast<int32_t>(get32(obj, note, 24));
    reg_offset = 72;
    reg_size = 68;
  }
  return _kel_elfcore_make_pseudosection(
      obj, ".reg", reg_size,
      note->descpos + static_cast<kel_file_ptr>(reg_offset));
}

bool elf_i386_grok_psinfo(kel *obj, elf_note *note) {
  kel_elf_core_data *core = kel_elf_tdata(obj)->core_data;
  if (is_freebsd(note)) {
    if (note->descsz < 8 + 17 + 81 || get32(obj, note, 0) != 1) return false;
    core->program_name = _kel_elfcore_strndup(obj, note->descdata + 8, 17);
    core->command_line = _kel_elfcore_strndup(obj, note->descdata + 25, 81);
  } else {
    if (note->descsz != 124) return false;
    core->pid = static_cast<int32_t>(get32(obj, note, 12));
    core->program_name = _kel_elfcore_strndup(obj, note->descdata + 28, 16);
    core->command_line = _kel_elfcore_strndup(obj, note->descdata + 44, 80);
  }
  if (core->program_name == nullptr || core->command_line == nullptr)
    return false;
  // A command line is stored with one trailing blank.
  const size_t n = std::strlen(core->command_line);
  if (n > 0 && core->command_line[n - 1] == ' ') core->command_line[n - 1] = '\0';
  return true;
}
