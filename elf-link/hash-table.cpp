// The ELF link hash table: its entries, creation and release, and the
// generic fillers of the copy-indirect, hide and hash-membership slots.
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "elf-link/eh-frame.h"
#include "elf-link/elf-link.h"

using namespace kel_elf_link;

// The hash code hands out kel_hash_entry and kel_link_hash_table pointers and casts them back to
// the ELF types, so root has to sit at offset 0 of both structs. The entry must also stay
// trivially copyable, because its tail is cleared with memset.
static_assert(std::is_standard_layout_v<kel_elf_link_hash_entry>);
static_assert(std::is_trivially_copyable_v<kel_elf_link_hash_entry>);
static_assert(offsetof(kel_elf_link_hash_entry, root) == 0);
static_assert(std::is_standard_layout_v<kel_elf_link_hash_table>);
static_assert(offsetof(kel_elf_link_hash_table, root) == 0);
static_assert(sizeof(kel_elf_got_plt_word) == 8);

extern "C" {

// The type tag decides whether the cast is valid. A null info, a null table and a table of another
// format all give null, so callers test the result before using ELF fields.
KEL_API kel_elf_link_hash_table *kel_elf_hash_table(
    const kel_link_info *info) {
  if (info == nullptr || info->link_hash == nullptr ||
      info->link_hash->type != kel_link_hash_table_elf)
    return nullptr;
  return reinterpret_cast<kel_elf_link_hash_table *>(info->link_hash);
}

KEL_API kel_hash_entry *_kel_elf_link_hash_newfunc(kel_hash_entry *entry,
                                                   kel_hash_table *table,
                                                   const char *name) {
  // A caller with a larger entry type can allocate it first and pass it in; only a null entry is
  // allocated here, at the plain ELF size.
  if (entry == nullptr) {
    entry = static_cast<kel_hash_entry *>(
        kel_hash_allocate(table, sizeof(kel_elf_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _kel_link_hash_newfunc(entry, table, name);
  if (entry == nullptr) return nullptr;
  auto *htab = reinterpret_cast<kel_elf_link_hash_table *>(table);
  kel_elf_link_hash_entry *h = elf_entry(entry);
  // Fields placed before size are not reached by the memset below and need their own assignment
  // here. An index of -1 means that the symbol has no slot in that table.
  h->output_symbol_index = -1;
  h->dynamic_index = -1;
  h->got = htab->init_got_refcount;
  h->plt = htab->init_plt_refcount;
  // Everything from the size on starts zero.
  memset(&h->size, 0,
         sizeof(kel_elf_link_hash_entry) - offsetof(kel_elf_link_hash_entry,
                                                    size));
  // This is set after the memset so that clearing the tail cannot wipe it.
  h->non_elf = 1;
  return entry;
}

KEL_API bool _kel_elf_link_hash_table_init(
    kel_elf_link_hash_table *table, kel *out_obj,
    kel_hash_entry *(*newfunc)(kel_hash_entry *, kel_hash_table *,
                               const char *),
    unsigned int entry_size, kel_elf_target_id target_id) {
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(out_obj);
  // With reference counting, counts start at 0 and grow. Without it they start at -1, which is how
  // later code tells an unused entry from a counted one.
  const int64_t init = bed != nullptr && bed->got_plt_refcounting ? 0 : -1;
  table->init_got_refcount.refcount = init;
  table->init_plt_refcount.refcount = init;
  // The offset defaults are stored through the same refcount member. Hiding a symbol copies the
  // PLT one back into the entry.
  table->init_got_offset.refcount = -1;
  table->init_plt_offset.refcount = -1;
  table->dynamic_symbol_count = 1;
  const bool ok =
      _kel_link_hash_table_init(&table->root, out_obj, newfunc, entry_size);
  // kel_elf_hash_table accepts the table only with this tag.
  table->root.type = kel_link_hash_table_elf;
  table->target_id = target_id;
  return ok;
}

KEL_API kel_link_hash_table *_kel_elf_link_hash_table_create(kel *out_obj) {
  auto *table = static_cast<kel_elf_link_hash_table *>(
      calloc(1, sizeof(kel_elf_link_hash_table)));
  if (table == nullptr) {
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  // The destroy slot is filled only after this succeeds. On failure the bare allocation is freed
  // here and the caller gets null.
  if (!_kel_elf_link_hash_table_init(table, out_obj, _kel_elf_link_hash_newfunc,
                                     sizeof(kel_elf_link_hash_entry),
                                     KEL_ELF_GENERIC_ELF_DATA)) {
    free(table);
    return nullptr;
  }
  table->root.destroy = _kel_elf_link_hash_table_free;
  return &table->root;
}

KEL_API void _kel_elf_link_hash_table_free(kel *out_obj) {
  kel_link_hash_table *root = out_obj->link.hash;
  if (root == nullptr) return;
  auto *table = reinterpret_cast<kel_elf_link_hash_table *>(root);
  // The ELF-owned parts go first, while the table is still reachable, and the generic release of
  // the table comes last.
  if (table->dynstr != nullptr) {
    _kel_elf_strtab_free(table->dynstr);
    table->dynstr = nullptr;
  }
  if (table->merge_info != nullptr) {
    _kel_merge_sections_free(table->merge_info);
    table->merge_info = nullptr;
  }
  free(table->output_symbols);
  table->output_symbols = nullptr;
  kel_elf_link::eh::free_eh_frame_info(&table->eh_info);
  _kel_generic_link_hash_table_free(out_obj);
}

KEL_API void _kel_elf_link_hash_copy_indirect(kel_link_info *info,
                                              kel_elf_link_hash_entry *dir,
                                              kel_elf_link_hash_entry *ind) {
  // Reference flags are merged with OR, so nothing already recorded on dir is lost. A dir with a
  // hidden version does not take over references made through the other name.
  if (dir->version_kind != KEL_ELF_VERSIONED_HIDDEN) {
    dir->referenced_dynamic |= ind->referenced_dynamic;
    dir->referenced_regular |= ind->referenced_regular;
    dir->referenced_regular_nonweak |= ind->referenced_regular_nonweak;
    dir->non_got_reference |= ind->non_got_reference;
    dir->needs_plt |= ind->needs_plt;
    dir->pointer_equality |= ind->pointer_equality;
  }
  // An alias that is not indirect shares only the flags above; it keeps its own counts and dynamic
  // index.
  if (ind->root.type != kel_link_hash_indirect) return;

  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  const int64_t got_init = htab != nullptr ? htab->init_got_refcount.refcount : 0;
  const int64_t plt_init = htab != nullptr ? htab->init_plt_refcount.refcount : 0;
  // Counts are added only when ind has risen above its starting value. A negative dir is raised to
  // 0 first: with dir at -1 and ind at 2 the sum is 2, where a plain addition would give 1.
  // Resetting ind keeps the same uses from being counted again.
  if (ind->got.refcount > got_init) {
    if (dir->got.refcount < 0) dir->got.refcount = 0;
    dir->got.refcount += ind->got.refcount;
    ind->got.refcount = got_init;
  }
  if (ind->plt.refcount > plt_init) {
    if (dir->plt.refcount < 0) dir->plt.refcount = 0;
    dir->plt.refcount += ind->plt.refcount;
    ind->plt.refcount = plt_init;
  }
  // The dynamic slot moves from ind to dir together with its name. If dir already had a slot, the
  // reference to its old name is dropped before dynstr_index is overwritten.
  if (ind->dynamic_index != -1) {
    if (dir->dynamic_index != -1 && htab != nullptr && htab->dynstr != nullptr)
      _kel_elf_strtab_delref(htab->dynstr, dir->dynstr_index);
    dir->dynamic_index = ind->dynamic_index;
    dir->dynstr_index = ind->dynstr_index;
    ind->dynamic_index = -1;
    ind->dynstr_index = 0;
  }
}

KEL_API void _kel_elf_link_hash_hide_symbol(kel_link_info *info,
                                            kel_elf_link_hash_entry *h,
                                            bool force_local) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  // An IFUNC symbol keeps its PLT state even when hidden, since its address comes from a resolver
  // run at load time and calls still go through the PLT.
  if (h->elf_type != STT_GNU_IFUNC) {
    h->plt.refcount = htab != nullptr ? htab->init_plt_offset.refcount : -1;
    h->needs_plt = 0;
  }
  if (force_local) {
    h->forced_local = 1;
    // The -1 test makes a repeated call release the name reference once only. dynstr_index is left
    // unchanged, so it can still be read after the index is cleared.
    if (h->dynamic_index != -1) {
      h->dynamic_index = -1;
      if (htab != nullptr && htab->dynstr != nullptr)
        _kel_elf_strtab_delref(htab->dynstr, h->dynstr_index);
    }
  }
}

// Decides which dynamic symbols a lookup can find. Undefined symbols offer no definition, and a
// defined symbol whose section has no output section has been dropped from the output, so both are
// left out of the hash.
KEL_API bool _kel_elf_hash_symbol(kel_elf_link_hash_entry *h) {
  if (h->forced_local) return false;
  switch (h->root.type) {
    case kel_link_hash_undefined:
    case kel_link_hash_undefweak:
      return false;
    case kel_link_hash_defined:
    case kel_link_hash_defweak:
      return h->root.u.def.section != nullptr &&
             h->root.u.def.section->output_section != nullptr;
    default:
      return true;
  }
}

}  // extern "C"
