// Selecting the members of an ELF archive that a link needs.
#ifndef KEL_ELF_LINK_ARCHIVE_MEMBERS_H
#define KEL_ELF_LINK_ARCHIVE_MEMBERS_H

#include "kel.h"

namespace kel_elf_link {

// Adds the members of ARCHIVE that define symbols the link still needs,
// each through its own target, pass after pass while members bring new
// undefined symbols: the archive branch of kel_elf_link_add_symbols.
bool add_archive_members(kel *archive, kel_link_info *info);

}  // namespace kel_elf_link

#endif  // KEL_ELF_LINK_ARCHIVE_MEMBERS_H
