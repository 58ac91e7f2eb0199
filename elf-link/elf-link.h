// The ELF linker: the target-independent half of linking ELF files,
// driven by an ELF back end.
#ifndef KEL_ELF_LINK_ELF_LINK_H
#define KEL_ELF_LINK_ELF_LINK_H

#endif  // KEL_ELF_LINK_ELF_LINK_H
