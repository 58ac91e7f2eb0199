// Stand-in until the real definitions land: the real declarations
// have landed; this header only forwards to them.
#ifndef KEL_ELF_LINK_PENDING_FINAL_H
#define KEL_ELF_LINK_PENDING_FINAL_H

#include "kel/elf-link.h"
#include "elf-link/final-link.h"

#endif  // KEL_ELF_LINK_PENDING_FINAL_H
