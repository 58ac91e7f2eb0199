// What the exception-frame parser and writer share: the pointer encodings
// of call-frame information and the sizes of edited entries.
#ifndef KEL_ELF_LINK_EH_FRAME_H
#define KEL_ELF_LINK_EH_FRAME_H

#include <cstdint>

#include "elf-link/elf-link.h"

namespace kel_elf_link::eh {

// Pointer encodings.
inline constexpr uint8_t pe_absptr = 0x00;
inline constexpr uint8_t pe_udata2 = 0x02;
inline constexpr uint8_t pe_udata4 = 0x03;
inline constexpr uint8_t pe_udata8 = 0x04;
inline constexpr uint8_t pe_signed = 0x08;
inline constexpr uint8_t pe_sdata4 = 0x0b;
inline constexpr uint8_t pe_pcrel = 0x10;
inline constexpr uint8_t pe_textrel = 0x20;
inline constexpr uint8_t pe_datarel = 0x30;
inline constexpr uint8_t pe_aligned = 0x50;
inline constexpr uint8_t pe_omit = 0xff;

inline constexpr uint8_t cfa_set_loc = 0x01;

// The width of a value of ENCODING with pointers of PTR_SIZE bytes; 0 for
// an encoding without a fixed width.
inline unsigned int encoding_width(uint8_t encoding, unsigned int ptr_size) {
  if ((encoding & 0x60) == 0x60) return 0;
  switch (encoding & 7) {
    case pe_absptr: return ptr_size;
    case pe_udata2: return 2;
    case pe_udata4: return 4;
    case pe_udata8: return 8;
    default: return 0;
  }
}

inline bool encoding_signed(uint8_t encoding) {
  return (encoding & pe_signed) != 0;
}

// The PC-relative signed form of ENCODING's width.
inline uint8_t make_pc_relative(uint8_t encoding, unsigned int ptr_size) {
  if ((encoding & 0x7) == pe_absptr)
    encoding |= ptr_size == 2 ? 0x0a : ptr_size == 4 ? 0x0b : 0x0c;
  return static_cast<uint8_t>(pe_pcrel | (encoding & 0x0f));
}

// Reads and writes a value of WIDTH (2, 4 or 8) bytes in OBJ's data byte
// order; any other width is a consistency failure and reads as 0.
uint64_t read_value(const kel *obj, const uint8_t *p, unsigned int width,
                    bool is_signed);
void write_value(const kel *obj, uint8_t *p, uint64_t value,
                 unsigned int width);

inline unsigned int extra_string_bytes(const kel_elf_eh_cie_fde *ent) {
  return ent->is_cie ? ent->add_augmentation_size + ent->u.cie.add_fde_encoding
                     : 0;
}

inline unsigned int extra_data_bytes(const kel_elf_eh_cie_fde *ent) {
  return ent->add_augmentation_size +
         (ent->is_cie ? ent->u.cie.add_fde_encoding : 0);
}

// Bytes ENT takes in the edited section.
inline unsigned int output_size(const kel_elf_eh_cie_fde *ent,
                                unsigned int ptr_size) {
  if (ent->removed) return 0;
  if (ent->size == 4) return 4;
  return (ent->size + extra_string_bytes(ent) + extra_data_bytes(ent) +
          (ptr_size - 1)) &
         ~(ptr_size - 1);
}

inline kel_elf_eh_frame_sec_info *sec_info_of(const kel_section *sec) {
  if (sec->info_kind != 3 || sec->format_data == nullptr) return nullptr;
  return static_cast<kel_elf_eh_frame_sec_info *>(
      kel_elf_section_data_of(sec)->section_info);
}

// Releases the heap blocks of a link's exception-frame state.
void free_eh_frame_info(kel_elf_eh_frame_hdr_info *hdr_info);

// The address size of OBJ's ".eh_frame" section SEC by its back end.
unsigned int address_size(kel *obj, const kel_section *sec);

}  // namespace kel_elf_link::eh

#endif  // KEL_ELF_LINK_EH_FRAME_H
