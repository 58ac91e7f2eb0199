// Stand-in until the real definitions land.
#include "elf-link/pending-gceh.h"

namespace {

bool write_unedited(kel *out_obj, kel_section *sec, uint8_t *contents) {
  return kel_set_section_contents(
      out_obj, sec->output_section, contents,
      static_cast<kel_file_ptr>(sec->output_offset * kel_octets_per_byte(out_obj)),
      sec->size);
}

}  // namespace

bool _kel_elf_write_section_eh_frame(kel *out_obj, kel_link_info *,
                                     kel_section *sec, uint8_t *contents) {
  return write_unedited(out_obj, sec, contents);
}

bool _kel_elf_write_section_eh_frame_entry(kel *out_obj, kel_link_info *,
                                           kel_section *sec,
                                           uint8_t *contents) {
  return write_unedited(out_obj, sec, contents);
}

bool _kel_elf_fixup_eh_frame_hdr(kel_link_info *) { return true; }

bool _kel_elf_write_section_eh_frame_hdr(kel *, kel_link_info *) {
  return true;
}
