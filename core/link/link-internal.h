// Helpers shared by the generic linker's files.
#ifndef KEL_CORE_LINK_LINK_INTERNAL_H
#define KEL_CORE_LINK_LINK_INTERNAL_H

#include "core/diag.h"
#include "kel.h"

namespace kel_link {

inline kel_generic_link_hash_entry *generic(kel_link_hash_entry *h) {
  return reinterpret_cast<kel_generic_link_hash_entry *>(h);
}

inline kel_link_hash_entry *hash_entry(kel_hash_entry *h) {
  return reinterpret_cast<kel_link_hash_entry *>(h);
}

// Whether an entry is referenced: it is on the undefined list (its next is
// set, or it is the list's tail).
inline bool referenced(const kel_link_hash_table *table,
                       const kel_link_hash_entry *h) {
  return h->u.undef.next != nullptr || table->undefined_last == h;
}

// Whether SEC's size can be believed before a buffer of that size is made:
// a section whose bytes are read from the file cannot be larger than the
// file.  Sets kel_error_file_truncated when it cannot.
bool plausible_section_size(kel *obj, const kel_section *sec);

// The symbols of interest to the linker: globals, weak, indirect, warning,
// constructor symbols and those in the undefined, common or indirect
// sections.
inline bool symbol_of_interest(const kel_symbol *sym) {
  return (sym->flags & (KEL_SYM_INDIRECT | KEL_SYM_WARNING | KEL_SYM_GLOBAL |
                        KEL_SYM_CONSTRUCTOR | KEL_SYM_WEAK)) != 0 ||
         kel_is_und_section(sym->section) ||
         kel_is_com_section(sym->section) || kel_is_ind_section(sym->section);
}

// _kel_generic_link_add_one_symbol, given the entry of STRING for an
// indirect symbol when TARGET is not null: the lookup of STRING is left out
// unless names are wrapped.
bool add_one_symbol_to(kel_link_info *info, kel *obj, const char *name,
                       uint32_t flags, kel_section *section, kel_vma value,
                       const char *string, bool copy, bool collect,
                       kel_link_hash_entry **entry_out,
                       kel_link_hash_entry *target);

// A name's hash as the string hash table computes it (core/hash-steps.h),
// with the name's length.
struct name_hash {
  uint64_t hash;
  size_t length;
};

// kel_link_hash_lookup of NAME whose hash is HASH, or, when NAME is
// undefined in OBJ (UNDEFINED), kel_wrapped_link_hash_lookup; the hash is
// left unused when names are wrapped.
kel_link_hash_entry *hash_lookup_hashed(kel *obj, kel_link_info *info,
                                        const char *name, const name_hash &hash,
                                        bool undefined, bool create);

}  // namespace kel_link

#endif  // KEL_CORE_LINK_LINK_INTERNAL_H
