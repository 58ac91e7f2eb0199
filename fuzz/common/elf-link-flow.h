// The steps of an ELF link of one fuzzed input, as the ELF link fuzz
// targets run them: the symbols are added through the output's link hash
// table, once-only sections decided and commons placed, merged sections
// merged, every input section name given one output section, the dynamic
// sections and dynamic symbols sized, exception frames edited, addresses
// assigned, segments planned and the final link run.
#ifndef KEL_FUZZ_COMMON_ELF_LINK_FLOW_H
#define KEL_FUZZ_COMMON_ELF_LINK_FLOW_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/common/link-callbacks.h"
#include "kel.h"
#include "kel/elf-backend.h"
#include "kel/elf-link.h"
#include "kel/elf-write.h"

namespace kel_fuzz {
namespace elf_link_flow {

// Bounds of the image in memory: a few bytes can ask for gigabytes.
constexpr uint64_t max_bytes = uint64_t{16} << 20;
constexpr unsigned max_power = 16;

// One output section and the input sections of its name.
struct out_section {
  const char *name;  // the first input's, which outlives the output
  kel_section *osec = nullptr;
  int cls = 0;  // 0 read-only, 1 TLS, 2 data, 3 zeroed, 4 not allocated
  std::vector<kel_section *> inputs;
};

inline int class_of(const kel_section *sec) {
  if ((sec->flags & KEL_SEC_ALLOC) == 0) return 4;
  if ((sec->flags & KEL_SEC_THREAD_LOCAL) != 0) return 1;
  if ((sec->flags & KEL_SEC_READONLY) != 0) return 0;
  if ((sec->flags & KEL_SEC_HAS_CONTENTS) == 0) return 3;
  return 2;
}

inline bool map_sections(kel_link_info *info, std::vector<out_section> &outs) {
  for (kel *in = info->inputs; in != nullptr; in = in->link.next_input) {
    if ((in->flags & KEL_FLAG_DYNAMIC) != 0) continue;
    for (kel_section *sec = in->first_section; sec != nullptr;
         sec = sec->next) {
      if ((sec->flags & KEL_SEC_EXCLUDE) != 0 || sec->output_section != nullptr)
        continue;
      if (sec->alignment_power > max_power || sec->size > max_bytes)
        return false;
      auto it = std::find_if(outs.begin(), outs.end(), [&](const out_section &o) {
        return std::strcmp(o.name, sec->name) == 0;
      });
      if (it == outs.end()) {
        if (outs.size() >= 256) return false;
        outs.push_back(out_section{sec->name, nullptr, class_of(sec), {}});
        it = outs.end() - 1;
      }
      it->inputs.push_back(sec);
    }
  }
  std::stable_sort(outs.begin(), outs.end(),
                   [](const out_section &a, const out_section &b) {
                     return a.cls < b.cls;
                   });
  kel *out = info->output;
  for (out_section &o : outs) {
    uint32_t flags = 0;
    unsigned power = 0;
    for (kel_section *sec : o.inputs) {
      flags |= sec->flags & (KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS |
                             KEL_SEC_CODE | KEL_SEC_DATA | KEL_SEC_READONLY |
                             KEL_SEC_THREAD_LOCAL | KEL_SEC_DEBUGGING);
      power = std::max(power, sec->alignment_power);
    }
    for (kel_section *sec : o.inputs)
      if ((sec->flags & KEL_SEC_READONLY) == 0) flags &= ~uint32_t{KEL_SEC_READONLY};
    o.osec = kel_make_section_anyway_with_flags(out, o.name, flags);
    if (o.osec == nullptr) return false;
    o.osec->alignment_power = power;
    o.osec->output_section = o.osec;
    o.osec->has_input = true;
    for (kel_section *sec : o.inputs) {
      sec->output_section = o.osec;
      sec->output_offset = 0;
      kel_link_order *lo = kel_new_link_order(out, o.osec);
      if (lo == nullptr) return false;
      lo->type = kel_link_order_indirect;
      lo->size = sec->size;
      lo->u.indirect.section = sec;
    }
  }
  return true;
}

inline uint64_t align_up(uint64_t v, unsigned power) {
  const uint64_t a = uint64_t{1} << power;
  return (v + a - 1) & ~(a - 1);
}

// The inputs at their offsets, once the sizing has set their sizes.
inline bool size_outputs(kel *out, std::vector<out_section> &outs) {
  uint64_t total = 0;
  for (out_section &o : outs) {
    kel_section *osec = o.osec;
    osec->link_orders_first = osec->link_orders_last = nullptr;
    uint64_t at = 0;
    for (kel_section *sec : o.inputs) {
      if ((sec->flags & KEL_SEC_EXCLUDE) != 0 || sec->output_section != osec)
        continue;
      if (sec->alignment_power > max_power || sec->size > max_bytes)
        return false;
      osec->alignment_power = std::max(osec->alignment_power, sec->alignment_power);
      at = align_up(at, sec->alignment_power);
      sec->output_offset = at;
      kel_link_order *lo = kel_new_link_order(out, osec);
      if (lo == nullptr) return false;
      lo->type = kel_link_order_indirect;
      lo->offset = at;
      lo->size = sec->size;
      lo->u.indirect.section = sec;
      at += sec->size;
    }
    if (at > max_bytes) return false;
    if ((osec->flags & KEL_SEC_HAS_CONTENTS) != 0) total += at;
    if (total > max_bytes || !kel_set_section_size(out, osec, at)) return false;
  }
  return true;
}

// Addresses from the base on, the data on a new page at the same offset
// within it; the segment plan from them, again when the headers grew.
inline bool assign_addresses(kel_link_info *info, std::vector<out_section> &outs,
                      uint64_t base) {
  kel *out = info->output;
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(out);
  const uint64_t page = bed->maxpagesize != 0 ? bed->maxpagesize : 0x1000;
  int headers = out->target->sizeof_headers(out, info);
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint64_t dot = base + static_cast<uint64_t>(headers > 0 ? headers : 0);
    bool writable = false;
    for (out_section &o : outs) {
      kel_section *osec = o.osec;
      if (o.cls == 4) {
        osec->vma = osec->lma = 0;
        continue;
      }
      if (o.cls >= 1 && !writable) {
        dot = (dot + page - 1) / page * page + dot % page;
        writable = true;
      }
      osec->vma = osec->lma = align_up(dot, osec->alignment_power);
      const bool tbss = o.cls == 1 && (osec->flags & KEL_SEC_HAS_CONTENTS) == 0;
      if (!tbss) dot = osec->vma + osec->size;
    }
    if (!_kel_elf_map_sections_to_segments(out, info)) return false;
    kel_elf_output_data *od = kel_elf_tdata(out)->output_data;
    const int needed =
        static_cast<int>(bed->size_info->sizeof_ehdr + od->phdr_size);
    if (needed <= headers) return true;
    od->segment_map = nullptr;
    od->phdr_size = ~uint64_t{0};
    headers = needed;
  }
  return true;
}

// The link of the input; whether the final link ran and succeeded.
inline bool link(kel_link_info *info, kel *obj, size_t size) {
  kel *out = info->output;
  info->link_hash = out->target->link_hash_table_create(out);
  if (info->link_hash == nullptr) return false;
  *info->inputs_tail = obj;
  info->inputs_tail = &obj->link.next_input;
  obj->link.next_input = nullptr;
  if (!obj->target->link_add_symbols(obj, info)) return false;
  if (obj->architecture != nullptr)
    out->target->set_arch_mach(out, obj->architecture->arch,
                               obj->architecture->mach);
  if (!kel_section_already_linked_table_init()) return false;
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
    out->target->section_already_linked(obj, s, info);
  kel_link_hash_traverse(info->link_hash, kel_fuzz::define_common, info);
  if (out->target->merge_sections != nullptr &&
      !out->target->merge_sections(out, info))
    return false;
  std::vector<out_section> outs;
  if (!map_sections(info, outs)) return false;
  if (info->output_kind != KEL_LINK_OUTPUT_RELOCATABLE)
    _kel_elf_tls_setup(out, info);
  kel_section *sinterp = nullptr;
  if (!kel_elf_size_dynamic_sections(out, (size & 4) != 0 ? "libfuzz.so.1" : nullptr,
                                     (size & 8) != 0 ? "/fuzz/lib" : nullptr,
                                     nullptr, nullptr, nullptr, nullptr, info,
                                     &sinterp))
    return false;
  if (sinterp != nullptr) {
    static const char interp[] = "/lib/ld-fuzz.so";
    sinterp->contents = reinterpret_cast<uint8_t *>(const_cast<char *>(interp));
    sinterp->size = sizeof interp;
    sinterp->flags |= KEL_SEC_IN_MEMORY;
  }
  if (!kel_elf_size_dynsym_hash_dynstr(out, info)) return false;
  if (kel_elf_discard_info(out, info) < 0) return false;
  if (!size_outputs(out, outs)) return false;
  const uint64_t base = info->output_kind == KEL_LINK_OUTPUT_PDE ? 0x400000 : 0;
  if (!assign_addresses(info, outs, base)) return false;
  return out->target->final_link(out, info);
}

}  // namespace elf_link_flow
}  // namespace kel_fuzz

#endif  // KEL_FUZZ_COMMON_ELF_LINK_FLOW_H
