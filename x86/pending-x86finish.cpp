// Stand-in until the real definitions land.
#include "x86/pending-x86finish.h"

#include <cstdlib>
#include <cstring>

#include "elf-link/elf-link.h"
#include "kel/elf-link.h"
#include "kel/error.h"
#include "x86/elf-x86-64-link.h"

using namespace kel_elf_link;

// Appends dynamic relocations to an output section and builds, queries and frees the x86-64 link
// hash table. The create function allocates the table, hands the entry constructor to the ELF
// initialiser, picks 64-bit or 32-bit relocation packing from the output's ELF class, and installs
// the matching free function. Later calls get the table back from the link info through a lookup
// that checks its target id. The synthetic symbol and exception-frame functions only set an error
// and report failure.
extern "C" bool elf_append_rela(kel *out_obj, kel_section *sec,
                                const elf_rela *rel) {
  const kel_elf_size_info *si = kel_elf_get_backend_data(out_obj)->size_info;
  const uint64_t at = uint64_t{sec->reloc_count} * si->sizeof_rela;
  // Testing at > size first keeps the subtraction from wrapping. With 24-byte records and size 48,
  // count 1 gives offset 24 and fits; count 2 gives offset 48, leaves 0 bytes and fails.
  if (sec->contents == nullptr || at > sec->size ||
      sec->size - at < si->sizeof_rela) {
    kel_set_error(kel_error_bad_value);
    return false;
  }
  si->swap_reloca_out(out_obj, rel, sec->contents + at);
  // The count is also the next write position, so it grows only after a record is written; a
  // refused append leaves it unchanged.
  ++sec->reloc_count;
  return true;
}

extern "C" long _kel_elf_ifunc_get_synthetic_symtab(
    kel *, long, kel_symbol **, long, kel_symbol **, kel_symbol **ret,
    kel_section *, kel_elf_plt_sym_val_fn) {
  *ret = nullptr;
  kel_set_error(kel_error_invalid_operation);
  return -1;
}

extern "C" void _kel_elf_copy_link_hash_symbol_type(kel *,
                                                    kel_link_hash_entry *hdest,
                                                    kel_link_hash_entry *hsrc) {
  // Both entries must really be ELF hash entries, since the casts are unchecked.
  auto *dst = reinterpret_cast<kel_elf_link_hash_entry *>(hdest);
  auto *src = reinterpret_cast<kel_elf_link_hash_entry *>(hsrc);
  dst->elf_type = src->elf_type;
  dst->target_internal = src->target_internal;
}

extern "C" kel_section *_kel_elf_gc_mark_hook(kel_section *, kel_link_info *,
                                              elf_rela *,
                                              kel_elf_link_hash_entry *,
                                              elf_sym *) {
  // Null for every relocation: this hook names no section to mark.
  return nullptr;
}

extern "C" bool _kel_elf_write_section_eh_frame(kel *, kel_link_info *,
                                                kel_section *, uint8_t *) {
  kel_set_error(kel_error_invalid_operation);
  return false;
}

// ---- The x86-64 link table's helpers ----

elf_x86_64_link_hash_table *elf_x86_64_hash_table(kel_link_info *info) {
  kel_elf_link_hash_table *t = kel_elf_hash_table(info);
  // The cast below is valid only for a table created with the x86-64 id, so any other table yields
  // null and callers must test for it.
  if (t == nullptr || t->target_id != KEL_ELF_X86_64_ELF_DATA) return nullptr;
  return reinterpret_cast<elf_x86_64_link_hash_table *>(t);
}

bool elf_x86_64_is_64(const kel *obj) {
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  return bed != nullptr && bed->size_info != nullptr &&
         bed->size_info->elfclass == ELFCLASS64;
}

bool elf_x86_64_resolved_to_zero(kel_link_info *info,
                                 elf_x86_64_link_hash_entry *eh) {
  elf_x86_64_link_hash_table *htab = elf_x86_64_hash_table(info);
  // Any one condition in the brackets is enough. An undefined weak symbol in an executable stays
  // unresolved to zero only if the table has an interp, the symbol has GOT relocations and no
  // others, and dynamic_undefined_weak is set. The null test on htab must come before interp is
  // read.
  return eh->elf.root.type == kel_link_hash_undefweak &&
         executable_output(info) &&
         (htab == nullptr || htab->interp == nullptr || !eh->has_got_reloc ||
          eh->has_non_got_reloc || !info->dynamic_undefined_weak);
}

kel_hash_entry *elf_x86_64_link_hash_newfunc(kel_hash_entry *entry,
                                             kel_hash_table *table,
                                             const char *name) {
  // A caller that passes its own entry must have allocated at least the x86-64 size. Allocating
  // the full size here leaves room for the fields set after the base constructor has run.
  if (entry == nullptr) {
    entry = static_cast<kel_hash_entry *>(
        kel_hash_allocate(table, sizeof(elf_x86_64_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _kel_elf_link_hash_newfunc(entry, table, name);
  if (entry == nullptr) return nullptr;
  auto *eh = reinterpret_cast<elf_x86_64_link_hash_entry *>(entry);
  eh->dyn_relocs = nullptr;
  eh->tls_type = GOT_UNKNOWN;
  eh->needs_copy = 0;
  eh->has_bnd_reloc = 0;
  eh->has_got_reloc = 0;
  eh->has_non_got_reloc = 0;
  // Not every field starts at zero: this one starts at 2, and the refcounts and tlsdesc_got below
  // at -1, so clearing the entry's memory would not do the same job.
  eh->tls_get_addr = 2;
  eh->function_pointer_refs = 0;
  eh->plt_got.refcount = -1;
  eh->plt_bnd.refcount = -1;
  eh->tlsdesc_got = -1;
  return entry;
}

// Hashes a local symbol by output_symbol_index and dynstr_index, the same two fields the equality
// function compares, so equal entries hash alike. Change the two functions together.
hashval_t elf_x86_64_local_htab_hash(const void *p) {
  const auto *h = static_cast<const kel_elf_link_hash_entry *>(p);
  const uint64_t id = static_cast<uint64_t>(h->output_symbol_index);
  // The low byte of id moves to the top and the second byte below it, then the higher bits are
  // mixed in. For id 0x12345 this gives 0x45230001 before dynstr_index is XORed in.
  return static_cast<hashval_t>((((id & 0xff) << 24) | ((id & 0xff00) << 8)) ^
                                (id >> 16) ^ h->dynstr_index);
}

int elf_x86_64_local_htab_eq(const void *a, const void *b) {
  const auto *x = static_cast<const kel_elf_link_hash_entry *>(a);
  const auto *y = static_cast<const kel_elf_link_hash_entry *>(b);
  return x->output_symbol_index == y->output_symbol_index &&
         x->dynstr_index == y->dynstr_index;
}

void elf_x86_64_link_hash_table_free(kel *out_obj) {
  auto *htab =
      reinterpret_cast<elf_x86_64_link_hash_table *>(out_obj->link.hash);
  // Either member may be null when creation stopped halfway. Both are reached through htab, so
  // they are released before the base table.
  if (htab != nullptr) {
    if (htab->local_ifunc_table != nullptr) htab_delete(htab->local_ifunc_table);
    if (htab->local_ifunc_pool != nullptr)
      objalloc_free(static_cast<objalloc *>(htab->local_ifunc_pool));
  }
  _kel_elf_link_hash_table_free(out_obj);
}

kel_link_hash_table *elf_x86_64_link_hash_table_create(kel *out_obj) {
  auto *htab = static_cast<elf_x86_64_link_hash_table *>(
      calloc(1, sizeof(elf_x86_64_link_hash_table)));
  if (htab == nullptr) {
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  if (!_kel_elf_link_hash_table_init(&htab->elf, out_obj,
                                     elf_x86_64_link_hash_newfunc,
                                     sizeof(elf_x86_64_link_hash_entry),
                                     KEL_ELF_X86_64_ELF_DATA)) {
    // A plain free fits here because the destroy function finds the table through the output
    // object, and a failed initialisation gives no such link to rely on.
    free(htab);
    return nullptr;
  }
  const bool is64 = elf_x86_64_is_64(out_obj);
  htab->r_info = is64 ? elf64_r_info : elf32_r_info;
  htab->r_sym = is64 ? elf64_r_sym : elf32_r_sym;
  htab->pointer_reloc_type = is64 ? 1 : 10;
  htab->interpreter_path = is64 ? "/lib/ld64.so.1" : "/lib/ldx32.so.1";
  // The sizes include the terminating NUL: 14 characters plus 1, and 15 plus 1. Change them
  // together with the paths.
  htab->interpreter_path_size = is64 ? 15 : 16;
  htab->local_ifunc_table =
      htab_try_create(1024, elf_x86_64_local_htab_hash,
                      elf_x86_64_local_htab_eq, nullptr);
  htab->local_ifunc_pool = objalloc_create();
  // Replaces the destroy hook so that normal teardown also releases the local table and pool.
  htab->elf.root.destroy = elf_x86_64_link_hash_table_free;
  if (htab->local_ifunc_table == nullptr || htab->local_ifunc_pool == nullptr) {
    // The table initialisation attached the table to the output.
    elf_x86_64_link_hash_table_free(out_obj);
    return nullptr;
  }
  return &htab->elf.root;
}
