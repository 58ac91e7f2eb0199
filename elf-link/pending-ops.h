// Stand-in until the real definitions land: the real declarations
// have landed; this header only forwards to them.
#ifndef KEL_ELF_LINK_PENDING_OPS_H
#define KEL_ELF_LINK_PENDING_OPS_H

#include "kel/elf-link.h"
#include "elf-link/complex-relocs.h"

#endif  // KEL_ELF_LINK_PENDING_OPS_H
