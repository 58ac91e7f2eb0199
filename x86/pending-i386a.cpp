// Stand-in until the real definitions land.
#include <cstdlib>
#include <cstring>

#include "kel/elf-backend.h"
#include "kel/hash.h"
#include "kel/object.h"
#include "kel/error.h"
#include "kel/support-htab.h"
#include "kel/support-objalloc.h"
#include "x86/elf-i386-link.h"

namespace {
constexpr uint8_t pic_plt0[12] = {0xff, 0xb3, 4, 0, 0, 0, 0xff, 0xa3, 8, 0, 0, 0};
constexpr uint8_t plt0[12] = {0xff, 0x35, 0, 0, 0, 0, 0xff, 0x25, 0, 0, 0, 0};
constexpr uint8_t entry[16] = {0xff, 0x25, 0, 0, 0, 0, 0x68, 0, 0, 0, 0, 0xe9, 0, 0, 0, 0};
constexpr uint8_t pic_entry[16] = {0xff, 0xa3, 0, 0, 0, 0, 0x68, 0, 0, 0, 0, 0xe9, 0, 0, 0, 0};
constexpr uint8_t unwind[64] = {};
uint64_t local_count(const kel *obj) {
  const elf_shdr &h = kel_elf_tdata(obj)->symtab_header;
  const uint64_t entries = h.sh_entsize != 0 ? h.sh_size / h.sh_entsize : 0;
  return h.sh_info < entries ? h.sh_info : entries;
}
}  // namespace

const elf_i386_plt_layout elf_i386_plt = {
    plt0, 12, 2, 8, entry, 16, 2, 7, 12, 6, pic_plt0, pic_entry, unwind, 64};
const elf_i386_arch_data elf_i386_arch_bed = {&elf_i386_plt, 0, false};

const elf_i386_arch_data *elf_i386_arch(const kel *obj) {
  if (obj != nullptr && obj->target->flavour == kel_flavour_elf) {
    const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
    if (bed != nullptr && bed->arch_data != nullptr)
      return static_cast<const elf_i386_arch_data *>(bed->arch_data);
  }
  return &elf_i386_arch_bed;
}

elf_i386_link_hash_table *elf_i386_hash_table(kel_link_info *info) {
  kel_elf_link_hash_table *t = kel_elf_hash_table(info);
  if (t == nullptr || t->target_id != KEL_ELF_I386_ELF_DATA) return nullptr;
  return reinterpret_cast<elf_i386_link_hash_table *>(t);
}

elf_i386_local_arrays elf_i386_locals(const kel *in_obj) {
  int64_t *got = kel_elf_tdata(in_obj)->local_got;
  if (got == nullptr) return {};
  const uint64_t n = local_count(in_obj);
  auto *block = reinterpret_cast<uint8_t *>(got);
  return {got, reinterpret_cast<uint64_t *>(block + n * 8), block + n * 16, n};
}

bool elf_i386_make_local_arrays(kel *in_obj) {
  if (kel_elf_tdata(in_obj)->local_got != nullptr) return true;
  const uint64_t n = local_count(in_obj);
  auto *block = static_cast<uint8_t *>(kel_zalloc(in_obj, n * 17 + 1));
  if (block == nullptr) return false;
  kel_elf_tdata(in_obj)->local_got = reinterpret_cast<int64_t *>(block);
  return true;
}

kel_hash_entry *elf_i386_link_hash_newfunc(kel_hash_entry *e,
                                           kel_hash_table *table,
                                           const char *name) {
  if (e == nullptr) {
    e = static_cast<kel_hash_entry *>(
        kel_hash_allocate(table, sizeof(elf_i386_link_hash_entry)));
    if (e == nullptr) return nullptr;
  }
  e = _kel_elf_link_hash_newfunc(e, table, name);
  if (e == nullptr) return nullptr;
  auto *eh = reinterpret_cast<elf_i386_link_hash_entry *>(e);
  eh->dyn_relocs = nullptr;
  eh->tls_type = 0;
  eh->gotoff_ref = eh->has_got_reloc = eh->has_non_got_reloc = 0;
  eh->tls_get_addr = 2;
  eh->function_pointer_refs = 0;
  elf_x86_set_offset(eh->plt_got, elf_x86_no_offset);
  eh->tlsdesc_got = elf_x86_no_offset;
  return e;
}

hashval_t elf_i386_local_htab_hash(const void *p) {
  const auto *h = static_cast<const kel_elf_link_hash_entry *>(p);
  const uint32_t id = static_cast<uint32_t>(elf_x86_local_key_section(h));
  return static_cast<hashval_t>(
      ((id << 24) | ((id & 0xff00u) << 8)) ^ (id >> 16) ^
      static_cast<uint32_t>(elf_x86_local_key_symndx(h)));
}

int elf_i386_local_htab_eq(const void *a, const void *b) {
  const auto *x = static_cast<const kel_elf_link_hash_entry *>(a);
  const auto *y = static_cast<const kel_elf_link_hash_entry *>(b);
  return elf_x86_local_key_section(x) == elf_x86_local_key_section(y) &&
         elf_x86_local_key_symndx(x) == elf_x86_local_key_symndx(y);
}

void elf_i386_link_hash_table_free(kel *out_obj) {
  auto *htab = reinterpret_cast<elf_i386_link_hash_table *>(out_obj->link.hash);
  if (htab != nullptr) {
    if (htab->local_ifunc_table != nullptr) htab_delete(htab->local_ifunc_table);
    if (htab->local_ifunc_pool != nullptr)
      objalloc_free(static_cast<objalloc *>(htab->local_ifunc_pool));
    htab->local_ifunc_table = nullptr;
    htab->local_ifunc_pool = nullptr;
  }
  _kel_elf_link_hash_table_free(out_obj);
}

kel_link_hash_table *elf_i386_link_hash_table_create(kel *out_obj) {
  auto *htab = static_cast<elf_i386_link_hash_table *>(
      calloc(1, sizeof(elf_i386_link_hash_table)));
  if (htab == nullptr) return nullptr;
  if (!_kel_elf_link_hash_table_init(&htab->elf, out_obj,
                                     elf_i386_link_hash_newfunc,
                                     sizeof(elf_i386_link_hash_entry),
                                     KEL_ELF_I386_ELF_DATA)) {
    free(htab);
    return nullptr;
  }
  htab->local_ifunc_table = htab_try_create(1024, elf_i386_local_htab_hash,
                                            elf_i386_local_htab_eq, nullptr);
  htab->local_ifunc_pool = objalloc_create();
  htab->elf.root.destroy = elf_i386_link_hash_table_free;
  if (htab->local_ifunc_table == nullptr || htab->local_ifunc_pool == nullptr) {
    elf_i386_link_hash_table_free(out_obj);
    return nullptr;
  }
  return &htab->elf.root;
}

kel_elf_link_hash_entry *elf_i386_get_local_sym_hash(
    elf_i386_link_hash_table *htab, kel *in_obj, const elf_rela *rel,
    bool create) {
  if (htab->local_ifunc_table == nullptr || in_obj->first_section == nullptr)
    return nullptr;
  kel_elf_link_hash_entry key{};
  elf_x86_set_local_key(&key, in_obj->first_section->id, rel->r_info >> 8);
  void **slot = htab_find_slot(htab->local_ifunc_table, &key,
                               create ? INSERT : NO_INSERT);
  if (slot == nullptr) return nullptr;
  if (*slot != nullptr) return static_cast<kel_elf_link_hash_entry *>(*slot);
  auto *eh = static_cast<elf_i386_link_hash_entry *>(
      objalloc_alloc(static_cast<objalloc *>(htab->local_ifunc_pool),
                     sizeof(elf_i386_link_hash_entry)));
  if (eh == nullptr) {
    htab_clear_slot(htab->local_ifunc_table, slot);
    return nullptr;
  }
  memset(eh, 0, sizeof *eh);
  elf_x86_set_local_key(&eh->elf, elf_x86_local_key_section(&key),
                        elf_x86_local_key_symndx(&key));
  eh->elf.dynamic_index = -1;
  elf_x86_set_offset(eh->plt_got, elf_x86_no_offset);
  *slot = eh;
  return &eh->elf;
}
