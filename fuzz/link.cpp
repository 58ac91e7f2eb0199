// Fuzz target of the generic linker: links the input, an object or an
// archive read from memory, into a raw binary output: its symbols (and the
// members an archive gives) are added, once-only sections decided, commons
// placed, allocated sections laid out and the final link run; then every
// section with relocations is read relocated without a link, and the
// input's stabs and mergeable sections are prepared and merged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/common/fuzz-input.h"
#include "fuzz/common/link-callbacks.h"
#include "kel.h"

namespace {

// Limits both the size of a single section and the running end of the combined output section, so
// a header claiming gigabytes costs no large allocation.
constexpr uint64_t max_bytes = uint64_t{16} << 20;
constexpr int max_members = 32;


// The objects taking part in the current link, in the order they were added. The list outlives a
// run, so it must be emptied before the next one or it would still hold pointers from the last
// input.
std::vector<kel *> g_objects;

// Serves as the linker's callback for archive members and is called directly for a plain object.
// Returning false at the member limit leaves both the vector and the input list unchanged.
bool add_member(kel_link_info *info, kel *member, const char *, kel **) {
  if (g_objects.size() >= max_members) return false;
  g_objects.push_back(member);
  *info->inputs_tail = member;
  // The tail is the address of the last next pointer, so appending needs no walk and the first
  // append fills info.inputs itself.
  info->inputs_tail = &member->link.next_input;
  member->link.next_input = nullptr;
  return true;
}
const kel_link_callbacks callbacks = kel_fuzz::quiet_callbacks(add_member);
using kel_fuzz::define_common;

uint64_t relocate_sections(kel *obj) {
  uint64_t total = 0;
  for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next) {
    if ((sec->flags & KEL_SEC_RELOC) == 0 || sec->size > max_bytes) continue;
    uint8_t *p = kel_simple_get_relocated_section_contents(obj, sec, nullptr,
                                                           nullptr);
    // An empty section has no first byte to read, even when the call returns a buffer.
    if (p != nullptr && sec->size != 0) total += p[0];
    std::free(p);
  }
  return total;
}

void stabs_and_merging(kel *obj) {
  kel_section *stab = kel_get_section_by_name(obj, ".stab");
  kel_section *stabstr = kel_get_section_by_name(obj, ".stabstr");
  if (stab != nullptr && stabstr != nullptr && stab->size <= max_bytes &&
      stabstr->size <= max_bytes) {
    kel_stab_info sinfo{};
    void *secinfo = nullptr;
    kel_size_type next = 0;
    if (_kel_link_section_stabs(obj, &sinfo, stab, stabstr, &secinfo, &next) &&
        secinfo != nullptr) {
      // Entries are 12 bytes, so this asks about each entry's start, at most 342 of them (offsets
      // 0 to 4092).
      for (kel_vma off = 0; off < stab->raw_size && off < 4096; off += 12)
        _kel_stab_section_offset(stab, secinfo, off);
    }
    if (sinfo.stabstr != nullptr) {
      sinfo.stabstr->output_section = kel_abs_section_ptr;
      _kel_write_stab_strings(obj, &sinfo);
    }
  }
  void *groups = nullptr;
  std::vector<std::pair<kel_section *, void *>> merged;
  // The address of each element's second field is handed to the merge code, so the vector must not
  // reallocate. The reserve equals the loop's limit of 64; change them together.
  merged.reserve(64);
  for (kel_section *sec = obj->first_section;
       sec != nullptr && merged.size() < 64; sec = sec->next) {
    if ((sec->flags & KEL_SEC_MERGE) == 0 || sec->size > max_bytes) continue;
    merged.push_back({sec, nullptr});
    _kel_add_merge_section(obj, &groups, sec, &merged.back().second);
  }
  if (groups != nullptr) {
    _kel_merge_sections(obj, nullptr, groups, nullptr);
    for (auto &[sec, info] : merged) {
      if (info == nullptr) continue;
      // The bound includes the offset just past the end: a raw size of 10 tries 0 through 10.
      for (kel_vma off = 0; off <= sec->raw_size && off < 256; ++off) {
        // The call takes the section by address and may redirect it, so each offset starts from a
        // fresh copy.
        kel_section *s = sec;
        _kel_merged_section_offset(obj, &s, info, off);
      }
    }
    _kel_merge_sections_free(groups);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kel_fuzz::silence_reports(true);
  // Thin archives name their members by path instead of holding them, which would lead reads
  // outside the input.
  if (size >= 8 && std::memcmp(data, "!<thin>\n", 8) == 0) return 0;
  kel_fuzz::memory_input in{data, size};
  kel *obj = kel_fuzz::open_input(&in, "fuzz.o");
  if (obj == nullptr) return 0;
  const bool archive = kel_check_format(obj, kel_format_archive);
  if (!archive && !kel_check_format(obj, kel_format_object)) {
    kel_close(obj);
    return 0;
  }
  kel *out = kel_openw("/dev/null", "binary");
  if (out == nullptr || !kel_set_format(out, kel_format_object)) {
    if (out != nullptr) kel_close_all_done(out);
    kel_close(obj);
    return 0;
  }
  g_objects.clear();
  kel_link_info info{};
  info.output = out;
  info.callbacks = &callbacks;
  info.inputs_tail = &info.inputs;
  info.link_hash = out->target->link_hash_table_create(out);
  if (info.link_hash != nullptr) {
    // A plain object is listed here; an archive's members are listed through the callback while
    // symbols are added.
    if (!archive) add_member(&info, obj, nullptr, nullptr);
    obj->target->link_add_symbols(obj, &info);
    kel_section_already_linked_table_init();
    for (kel *o : g_objects)
      for (kel_section *s = o->first_section; s != nullptr; s = s->next)
        out->target->section_already_linked(o, s, &info);
    kel_link_hash_traverse(info.link_hash, define_common, &info);
    // One output section holding every allocated input section.
    kel_section *all = kel_make_section_with_flags(
        out, ".all", KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS);
    uint64_t at = 0;
    bool fits = all != nullptr;
    for (kel *o : g_objects)
      for (kel_section *s = o->first_section; s != nullptr && fits;
           s = s->next) {
        if ((s->flags & KEL_SEC_ALLOC) == 0 || s->output_section != nullptr)
          continue;
        // Powers of 16 and above fall back to byte alignment, keeping the shift and the padding
        // small.
        const uint64_t a = s->alignment_power < 16 ? uint64_t{1} << s->alignment_power : 1;
        // Rounds up to the alignment: at 5 with alignment 8 becomes 8.
        at = (at + a - 1) & ~(a - 1);
        // The size is tested alone first, so the sum cannot wrap.
        if (s->size > max_bytes || at + s->size > max_bytes) {
          fits = false;
          break;
        }
        s->output_section = all;
        s->output_offset = at;
        // Sections without contents still take up address space, but have no bytes to copy and get
        // no link order.
        if ((s->flags & KEL_SEC_HAS_CONTENTS) != 0 && s->size != 0) {
          kel_link_order *lo = kel_new_link_order(out, all);
          if (lo == nullptr) {
            fits = false;
            break;
          }
          lo->type = kel_link_order_indirect;
          lo->offset = at;
          lo->size = s->size;
          lo->u.indirect.section = s;
        }
        at += s->size;
      }
    if (fits && kel_set_section_size(out, all, at))
      out->target->final_link(out, &info);
    kel_section_already_linked_table_free();
    // Runs even when the layout did not fit or the final link failed.
    for (kel *o : g_objects) {
      relocate_sections(o);
      stabs_and_merging(o);
    }
    if (out->link.hash != nullptr) out->link.hash->destroy(out);
  }
  // The output closes before the input because its link orders point at the input's sections.
  kel_close_all_done(out);
  kel_close(obj);
  return 0;
}
