// The identification of an ELF header, shared by the recognisers of ELF
// objects and core files and by the reader of images in a process's
// memory: the magic, class, byte-order and version bytes of e_ident, the
// format data made through the target, and the machine matched against the
// back end.
#ifndef KEL_ELF_IDENTIFY_H
#define KEL_ELF_IDENTIFY_H

#include <cstdint>

#include "elf/elfcode.h"
#include "kel.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"

namespace kel_elf {

// True when the back end names MACHINE as its machine or as one of its
// alternative machine codes.
bool machine_matches(const kel_elf_backend_data *ebd, unsigned machine);

// True when a listed ELF vector of class BITS with a specific back end
// claims MACHINE.
bool machine_claimed(unsigned bits, unsigned machine);

// True when ID starts with the ELF magic, names class C and the byte order
// ORDER, and (when CHECK_VERSION) the current version.
template <class C>
bool ident_ok(const uint8_t *id, kel_endian order, bool check_version) {
  if (id[EI_MAG0] != ELFMAG0 || id[EI_MAG1] != ELFMAG1 ||
      id[EI_MAG2] != ELFMAG2 || id[EI_MAG3] != ELFMAG3 ||
      id[EI_CLASS] != C::elfclass)
    return false;
  if (check_version && id[EI_VERSION] != EV_CURRENT) return false;
  switch (id[EI_DATA]) {
    case ELFDATA2LSB: return order == kel_endian_little;
    case ELFDATA2MSB: return order == kel_endian_big;
    default: return false;
  }
}

// What a recogniser asks of the identification.
struct ident_rules {
  // The set_format slot that makes the object's format data.
  kel_format format;
  // Whether EI_VERSION must be the current version.
  bool check_version;
  // Whether EI_DATA is checked against the target's data byte order
  // rather than its header byte order.
  bool data_byte_order;
  // Whether a generic back end (machine 0) leaves a machine that a
  // specific listed target claims to that target.
  bool generic_yields;
};

// Reads the ELF header of class C at the object's current position into
// X_EHDR, checks its identification, makes the format data, converts the
// header into it and checks the class and machine against the back end.
// False on refusal, with kel_error_wrong_format, or on failure (a read
// error, memory), keeping the error already set.
template <class C>
bool identify(kel *obj, const ident_rules &rules,
                      typename C::Ehdr *x_ehdr) {
  const kel_elf_backend_data *ebd = kel_elf_get_backend_data(obj);
  auto wrong = [] {
    kel_set_error(kel_error_wrong_format);
    return false;
  };

  if (kel_bread(x_ehdr, sizeof *x_ehdr, obj) !=
      static_cast<kel_file_ptr>(sizeof *x_ehdr)) {
    if (kel_get_error() != kel_error_system_call) return wrong();
    return false;
  }
  const kel_endian order = rules.data_byte_order
                               ? obj->target->data_byte_order
                               : obj->target->header_byte_order;
  if (!ident_ok<C>(x_ehdr->e_ident, order, rules.check_version)) return wrong();

  if (!obj->target->set_format[rules.format](obj)) return false;
  elf_ehdr *ehdr = &kel_elf_tdata(obj)->ehdr;
  elfcode<C>::swap_ehdr_in(obj, x_ehdr, ehdr);

  if (ebd->size_info->arch_size != C::bits) return wrong();
  if (!machine_matches(ebd, ehdr->e_machine)) {
    if (ebd->em_machine != EM_NONE) return wrong();
    if (rules.generic_yields && machine_claimed(C::bits, ehdr->e_machine))
      return wrong();
  }
  return true;
}

}  // namespace kel_elf

#endif  // KEL_ELF_IDENTIFY_H
