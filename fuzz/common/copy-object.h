// Copying a fuzzed object into an in-memory output of the same target,
// as a copier does: sections with their private data, the symbols those
// sections keep, relocations and contents, then the object's private
// data.  The fuzz targets of the writers share it.
#ifndef KEL_FUZZ_COMMON_COPY_OBJECT_H
#define KEL_FUZZ_COMMON_COPY_OBJECT_H

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kel.h"

namespace kel_fuzz {

// The largest section, relocation list or layout a copy takes on.
constexpr uint64_t kLimit = uint64_t{16} << 20;

// Copies IN_OBJ into OUT_OBJ; false when a step refused.  PREPARE, when
// given, runs once the output has its format, before anything is copied
// (what a format's layout needs first).  The relocation lists live in
// BUFFERS until the output is closed.
inline bool copy_object(kel *in_obj, kel *out_obj, size_t input_size,
                        std::vector<kel_reloc_entry **> &buffers,
                        void (*prepare)(kel *in_obj, kel *out_obj) = nullptr) {
  const kel_target *ot = out_obj->target;
  if (!kel_set_format(out_obj, kel_format_object)) return false;
  if (prepare != nullptr) prepare(in_obj, out_obj);
  kel_set_file_flags(out_obj, in_obj->flags & ot->supported_file_flags);
  kel_set_start_address(out_obj, in_obj->start_address);
  ot->set_arch_mach(out_obj, in_obj->architecture->arch,
                    in_obj->architecture->mach);

  const long bound = in_obj->target->get_symtab_upper_bound(in_obj);
  if (bound < 0 || bound > (long{64} << 20)) return false;
  std::vector<kel_symbol *> syms(static_cast<size_t>(bound) / sizeof(void *) + 1);
  const long nsyms = in_obj->target->canonicalize_symtab(in_obj, syms.data());
  if (nsyms < 0) return false;

  for (kel_section *s = in_obj->first_section; s != nullptr; s = s->next) {
    if (s->size > kLimit) return false;
    kel_section *o = kel_make_section_anyway_with_flags(out_obj, s->name, s->flags);
    if (o == nullptr) return false;
    o->size = s->size;
    o->vma = s->vma;
    o->lma = s->lma;
    o->alignment_power = s->alignment_power;
    o->entity_size = s->entity_size;
    s->output_section = o;
    if (!ot->copy_private_section_data(in_obj, s, out_obj, o)) return false;
  }
  if (!ot->copy_private_header_data(in_obj, out_obj)) return false;

  std::vector<kel_symbol *> keep;
  for (long i = 0; i < nsyms; ++i) {
    kel_section *sec = syms[i]->section;
    if (sec != nullptr && !kel_is_std_section(sec) && !kel_is_com_section(sec) &&
        sec->output_section == nullptr)
      continue;
    ot->copy_private_symbol_data(in_obj, syms[i], out_obj, syms[i]);
    keep.push_back(syms[i]);
  }
  keep.push_back(nullptr);
  if (!kel_set_symtab(out_obj, keep.data(), static_cast<unsigned>(keep.size() - 1)))
    return false;

  for (kel_section *s = in_obj->first_section; s != nullptr; s = s->next) {
    if ((s->flags & KEL_SEC_RELOC) == 0) continue;
    const long bytes = kel_get_reloc_upper_bound(in_obj, s);
    if (bytes < 0 || bytes > (long{64} << 20)) return false;
    auto **list = static_cast<kel_reloc_entry **>(std::malloc(bytes + sizeof(void *)));
    if (list == nullptr) return false;
    buffers.push_back(list);
    const long n = kel_canonicalize_reloc(in_obj, s, list, syms.data());
    if (n < 0) return false;
    if (n == 0)
      s->output_section->flags &= ~KEL_SEC_RELOC;
    else
      kel_set_reloc(out_obj, s->output_section, list, static_cast<unsigned>(n));
  }

  for (kel_section *s = in_obj->first_section; s != nullptr; s = s->next) {
    kel_section *o = s->output_section;
    if ((s->flags & KEL_SEC_HAS_CONTENTS) == 0 || s->size == 0 ||
        (s->flags & KEL_SEC_GROUP) != 0)
      continue;
    if (s->size > input_size + (uint64_t{1} << 20)) return false;
    uint8_t *buf = nullptr;
    if (!kel_get_full_section_contents(in_obj, s, &buf)) return false;
    const bool ok = kel_set_section_contents(out_obj, o, buf, 0, s->size);
    std::free(buf);
    if (!ok) return false;
  }
  return ot->copy_private_kel_data(in_obj, out_obj);
}


}  // namespace kel_fuzz

#endif  // KEL_FUZZ_COMMON_COPY_OBJECT_H
