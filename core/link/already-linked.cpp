// Once-only sections (only the first of each name is linked, later ones
// are checked against it by their duplicate policy), the placing of common
// symbols at the end of a link, and the moving of symbols out of output
// sections that were removed.
#include <cstdlib>
#include <cstring>

#include "core/link/link-internal.h"

using namespace kel_link;

namespace {

// The process-wide once-only table.
constinit kel_hash_table already_linked_table{};
// Set while the table above is initialised. Init, free, lookup and traverse test it, so that a
// zeroed or already freed table is not freed again or walked.
constinit bool already_linked_ready = false;

// Allocates the larger once-only entry from the table and lets kel_hash_newfunc fill in the
// embedded root. The null list head is what later tells _kel_generic_section_already_linked that a
// name is new.
kel_hash_entry *already_linked_newfunc(kel_hash_entry *entry,
                                       kel_hash_table *table,
                                       const char *name) {
  (void)entry;
  auto *ret = static_cast<kel_section_already_linked_hash_entry *>(
      kel_hash_allocate(table, sizeof(kel_section_already_linked_hash_entry)));
  if (ret == nullptr) return nullptr;
  ret->first = nullptr;
  return kel_hash_newfunc(&ret->root, table, name);
}

// A report is dropped when no callback is installed, so the duplicate checks also work with a null
// INFO.
void einfo(kel_link_info *info, const char *format, kel *obj,
           kel_section *sec) {
  if (info != nullptr && info->callbacks != nullptr &&
      info->callbacks->einfo != nullptr)
    info->callbacks->einfo(format, obj, sec);
}

// A removed section can still carry its old links, so the test asks whether the list still points
// back at it: through next->prev, or through last_section when it has no successor.
bool removed_from_list(kel *out_obj, const kel_section *sec) {
  if (sec->next != nullptr) return sec->next->prev != sec;
  return out_obj->last_section != sec;
}

}  // namespace

extern "C" {

// Starts with an empty table even when one is in use, so entry pointers from earlier lookups must
// not be used afterwards. If the set-up fails the flag stays false and the next lookup tries
// again.
KEL_API bool kel_section_already_linked_table_init(void) {
  if (already_linked_ready) kel_hash_table_free(&already_linked_table);
  already_linked_ready = kel_hash_table_init_n(
      &already_linked_table, already_linked_newfunc,
      sizeof(kel_section_already_linked_hash_entry), 42);
  return already_linked_ready;
}

KEL_API void kel_section_already_linked_table_free(void) {
  if (already_linked_ready) kel_hash_table_free(&already_linked_table);
  already_linked_ready = false;
}

// Sets the table up on first use. A name not seen before gets an entry with an empty list, so a
// null result means failure, not absence.
KEL_API kel_section_already_linked_hash_entry *
kel_section_already_linked_table_lookup(const char *name) {
  if (!already_linked_ready && !kel_section_already_linked_table_init())
    return nullptr;
  return reinterpret_cast<kel_section_already_linked_hash_entry *>(
      kel_hash_lookup(&already_linked_table, name, true, false));
}

// ENTRY must come from the current table, as nothing here checks that the table is set up. On
// failure the list is unchanged.
KEL_API bool kel_section_already_linked_table_insert(
    kel_section_already_linked_hash_entry *entry, kel_section *sec) {
  auto *l = static_cast<kel_section_already_linked *>(kel_hash_allocate(
      &already_linked_table, sizeof(kel_section_already_linked)));
  if (l == nullptr) return false;
  l->section = sec;
  l->next = entry->first;
  entry->first = l;
  return true;
}

KEL_API void kel_section_already_linked_table_traverse(
    bool (*func)(kel_section_already_linked_hash_entry *, void *),
    void *info) {
  if (!already_linked_ready) return;
  kel_hash_traverse(&already_linked_table,
                    reinterpret_cast<bool (*)(kel_hash_entry *, void *)>(func),
                    info);
}

// Applies the policy in SEC's own flags, not those of the kept section. True means SEC is dropped,
// false that it is linked in place of the kept one. A mismatch or unreadable contents is reported
// but does not change the outcome.
KEL_API bool _kel_handle_already_linked(kel_section *sec,
                                        kel_section_already_linked *l,
                                        kel_link_info *info) {
  kel_section *kept = l->section;
  const bool kept_is_plugin =
      kept->owner != nullptr && (kept->owner->flags & KEL_FLAG_PLUGIN) != 0;
  switch (sec->flags & KEL_SEC_LINK_DUPLICATES) {
    case KEL_SEC_LINK_DUPLICATES_DISCARD:
      // A kept section of a plugin object gives way to one from an lto_object. The list node is
      // pointed at SEC, so later duplicates are checked against it.
      if (sec->owner->lto_object && kept_is_plugin) {
        l->section = sec;
        return false;
      }
      break;
    case KEL_SEC_LINK_DUPLICATES_ONE_ONLY:
      einfo(info, _("%B: ignoring duplicate section `%A'\n"), sec->owner, sec);
      break;
    case KEL_SEC_LINK_DUPLICATES_SAME_SIZE:
      if (!kept_is_plugin && sec->size != kept->size)
        einfo(info, _("%B: duplicate section `%A' has different size\n"),
              sec->owner, sec);
      break;
    case KEL_SEC_LINK_DUPLICATES_SAME_CONTENTS:
      if (kept_is_plugin) break;
      if (sec->size != kept->size)
        einfo(info, _("%B: duplicate section `%A' has different size\n"),
              sec->owner, sec);
      else if (sec->size != 0) {
        // Both start null, so the frees below are valid whichever read failed or was not reached.
        uint8_t *sec_contents = nullptr, *l_sec_contents = nullptr;
        if (!plausible_section_size(sec->owner, sec) ||
            !kel_get_full_section_contents(sec->owner, sec, &sec_contents))
          einfo(info, _("%B: could not read contents of section `%A'\n"),
                sec->owner, sec);
        else if (!plausible_section_size(kept->owner, kept) ||
                 !kel_get_full_section_contents(kept->owner, kept,
                                                &l_sec_contents))
          einfo(info, _("%B: could not read contents of section `%A'\n"),
                kept->owner, kept);
        else if (memcmp(sec_contents, l_sec_contents, sec->size) != 0)
          einfo(info, _("%B: duplicate section `%A' has different contents\n"),
                sec->owner, sec);
        free(sec_contents);
        free(l_sec_contents);
      }
      break;
  }
  // The absolute section as output section marks SEC as dropped;
  // kel_generic_get_relocated_section_contents tests for it and clears relocations against such a
  // section.
  sec->output_section = kel_abs_section_ptr;
  sec->kept_copy = kept;
  return true;
}

// Returns true when SEC is to be left out. Group members and sections without the link-once flag
// are not looked up at all. If the table fails, SEC is linked after the report.
KEL_API bool _kel_generic_section_already_linked(kel *, kel_section *sec,
                                                 kel_link_info *info) {
  if ((sec->flags & KEL_SEC_LINK_ONCE) == 0 ||
      (sec->flags & KEL_SEC_GROUP) != 0)
    return false;
  kel_section_already_linked_hash_entry *already_linked_list =
      kel_section_already_linked_table_lookup(sec->name);
  if (already_linked_list == nullptr) {
    einfo(info, _("%F%P: already_linked_table: %E\n"), nullptr, nullptr);
    return false;
  }
  kel_section_already_linked *l = already_linked_list->first;
  if (l != nullptr) return _kel_handle_already_linked(sec, l, info);
  if (!kel_section_already_linked_table_insert(already_linked_list, sec))
    einfo(info, _("%F%P: already_linked_table: %E\n"), nullptr, nullptr);
  return false;
}

// With one octet per byte, a section size of 0x13, power 4 and symbol size 8, the size is rounded
// up to 0x20, the symbol gets value 0x20 and the section ends at 0x28.
KEL_API bool kel_generic_define_common_symbol(kel *out_obj, kel_link_info *,
                                              kel_link_hash_entry *h) {
  KEL_ASSERT(h->type == kel_link_hash_common);
  if (h->type != kel_link_hash_common || h->u.c.common_info == nullptr)
    return true;
  const kel_size_type size = h->u.c.size;
  const unsigned int power = h->u.c.common_info->alignment_power;
  kel_section *section = h->u.c.common_info->section;
  // The alignment in octets, in 64 bits: a power at or above the address
  // width cannot be met.
  const uint64_t opb = kel_octets_per_byte(out_obj);
  unsigned int bits = kel_arch_bits_per_address(out_obj);
  if (bits == 0 || bits > 64) bits = 64;
  // The order of the tests keeps the shift from being done with a power of 63 or more. Shifting
  // back shows whether high bits were lost. A failure leaves symbol and section unchanged.
  if (power >= bits || power >= 63 || (opb << power) >> power != opb) {
    kel_set_error(kel_error_bad_value);
    return false;
  }
  const uint64_t alignment = opb << power;
  KEL_ASSERT(alignment != 0 && (alignment & (alignment - 1)) == 0);
  section->size = (section->size + alignment - 1) & ~(alignment - 1);
  if (power > section->alignment_power) section->alignment_power = power;
  h->type = kel_link_hash_defined;
  h->u.def.section = section;
  h->u.def.value = section->size;
  section->size += size;
  section->flags |= KEL_SEC_ALLOC;
  section->flags &= ~KEL_SEC_COMMON;
  return true;
}

// Between two usable neighbours the first differing flag group decides: allocation, load and
// thread-local, then read-only, then code.
KEL_API kel_section *_kel_nearby_section(kel *out_obj, kel_section *s,
                                         kel_vma addr) {
  auto usable = [&](kel_section *x) {
    return (x->flags & KEL_SEC_EXCLUDE) == 0 && !removed_from_list(out_obj, x);
  };
  kel_section *prev = s->prev;
  while (prev != nullptr && !usable(prev)) prev = prev->prev;
  // The forward search starts from the kept predecessor, because S may be off the list and its own
  // next link out of date.
  kel_section *next = prev != nullptr ? prev->next : out_obj->first_section;
  while (next != nullptr && !usable(next)) next = next->next;
  if (prev == nullptr && next == nullptr) return kel_abs_section_ptr;
  if (prev == nullptr) return next;
  if (next == nullptr) return prev;
  const uint32_t f1 = KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_THREAD_LOCAL;
  const uint32_t f2 = KEL_SEC_ALLOC | KEL_SEC_THREAD_LOCAL;
  // The load flag helps to tell the neighbours apart but is not compared with S; instead a loaded
  // prev beats an unloaded next.
  if (((prev->flags ^ next->flags) & f1) != 0) {
    if (((next->flags ^ s->flags) & f2) != 0 ||
        ((prev->flags & KEL_SEC_LOAD) != 0 && (next->flags & KEL_SEC_LOAD) == 0))
      return prev;
    return next;
  }
  if (((prev->flags ^ next->flags) & KEL_SEC_READONLY) != 0)
    return ((next->flags ^ s->flags) & KEL_SEC_READONLY) != 0 ? prev : next;
  if (((prev->flags ^ next->flags) & KEL_SEC_CODE) != 0)
    return ((next->flags ^ s->flags) & KEL_SEC_CODE) != 0 ? prev : next;
  // Next is taken only when ADDR is not below its start, so that the offset fix_syms computes does
  // not go negative.
  return addr < next->vma ? prev : next;
}

}  // extern "C"

namespace {
struct fix_info {
  kel *out_obj;
};

// Keeps the symbol's address while changing its section. Value 0x10 at output offset 0x20 of a
// section at 0x1000 is address 0x1030, which becomes 0x430 in a section at 0xC00.
bool fix_syms(kel_link_hash_entry *h, void *data) {
  kel *out_obj = static_cast<fix_info *>(data)->out_obj;
  if (h->type != kel_link_hash_defined && h->type != kel_link_hash_defweak)
    return true;
  kel_section *s = h->u.def.section;
  if (s == nullptr || s->output_section == nullptr) return true;
  kel_section *os = s->output_section;
  if (kel_is_std_section(os) || (os->flags & KEL_SEC_EXCLUDE) == 0 ||
      !removed_from_list(out_obj, os))
    return true;
  h->u.def.value += s->output_offset + os->vma;
  kel_section *o = _kel_nearby_section(out_obj, os, h->u.def.value);
  h->u.def.value -= o->vma;
  h->u.def.section = o;
  return true;
}
}  // namespace

// Output addresses and input offsets must be assigned before this runs, since fix_syms adds them
// up.
extern "C" KEL_API void _kel_fix_excluded_sec_syms(kel *out_obj,
                                                   kel_link_info *info) {
  fix_info fi{out_obj};
  kel_link_hash_traverse(info->link_hash, fix_syms, &fi);
}
