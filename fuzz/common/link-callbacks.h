// What the link fuzz targets share: link callbacks that report nothing
// (the fuzzers look for crashes, not for messages) and the placing of
// common symbols.
#ifndef KEL_FUZZ_COMMON_LINK_CALLBACKS_H
#define KEL_FUZZ_COMMON_LINK_CALLBACKS_H

#include "kel.h"

namespace kel_fuzz {

namespace silent {
inline void multiple_definition(kel_link_info *, kel_link_hash_entry *, kel *,
                                kel_section *, kel_vma) {}
inline void multiple_common(kel_link_info *, kel_link_hash_entry *, kel *,
                            kel_link_hash_type, kel_vma) {}
inline void add_to_set(kel_link_info *, kel_link_hash_entry *, kel_reloc_code,
                       kel *, kel_section *, kel_vma) {}
inline void constructor(kel_link_info *, bool, const char *, kel *,
                        kel_section *, kel_vma) {}
inline void warning(kel_link_info *, const char *, const char *, kel *,
                    kel_section *, kel_vma) {}
inline void undefined_symbol(kel_link_info *, const char *, kel *,
                             kel_section *, kel_vma, bool) {}
inline void reloc_overflow(kel_link_info *, kel_link_hash_entry *,
                           const char *, const char *, kel_vma, kel *,
                           kel_section *, kel_vma) {}
inline void reloc_dangerous(kel_link_info *, const char *, kel *,
                            kel_section *, kel_vma) {}
inline void unattached_reloc(kel_link_info *, const char *, kel *,
                             kel_section *, kel_vma) {}
inline bool notice(kel_link_info *, kel_link_hash_entry *,
                   kel_link_hash_entry *, kel *, kel_section *, kel_vma,
                   uint32_t) {
  return true;
}
inline void einfo(const char *, ...) {}
inline void spare() {}
inline bool segment(kel_link_info *, kel *, kel_section *, kel_section *,
                    bool n) {
  return n;
}
}  // namespace silent

// Callbacks that report nothing, with ADD_MEMBER deciding on the archive
// members a link asks for.
constexpr kel_link_callbacks quiet_callbacks(
    bool (*add_member)(kel_link_info *, kel *, const char *, kel **)) {
  return {add_member,          silent::multiple_definition,
          silent::multiple_common, silent::add_to_set,
          silent::constructor,  silent::warning,
          silent::undefined_symbol, silent::reloc_overflow,
          silent::reloc_dangerous, silent::unattached_reloc,
          silent::notice,       silent::einfo,
          silent::spare,        silent::einfo,
          silent::segment};
}

// A traversal callback placing each common symbol of the link whose info
// is DATA in its section.
inline bool define_common(kel_link_hash_entry *h, void *data) {
  auto *info = static_cast<kel_link_info *>(data);
  if (h->type == kel_link_hash_common)
    info->output->target->define_common_symbol(info->output, info, h);
  return true;
}

}  // namespace kel_fuzz

#endif  // KEL_FUZZ_COMMON_LINK_CALLBACKS_H
