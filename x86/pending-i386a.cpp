// Stand-in until the real definitions land.

#include "kel.h"
#include "kel/elf-backend.h"
#include "kel/error.h"
#include "kel/link.h"
#include "x86/elf-i386-link.h"
#include "x86/elf-x86-backend.h"

elf_i386_link_hash_table *elf_i386_hash_table(kel_link_info *info) {
  kel_elf_link_hash_table *t = kel_elf_hash_table(info);
  if (t == nullptr || t->target_id != KEL_ELF_I386_ELF_DATA) return nullptr;
  return reinterpret_cast<elf_i386_link_hash_table *>(t);
}

const elf_i386_arch_data *elf_i386_arch(const kel *) { return nullptr; }

kel_elf_link_hash_entry *elf_i386_get_local_sym_hash(
    elf_i386_link_hash_table *, kel *, const elf_rela *, bool) {
  return nullptr;
}

namespace {
uint64_t local_symbol_count(const kel *in_obj) {
  const kel_elf_object_data *t = kel_elf_tdata(in_obj);
  return t != nullptr ? t->symtab_header.sh_info : 0;
}
}  // namespace

elf_i386_local_arrays elf_i386_locals(const kel *in_obj) {
  auto *t = reinterpret_cast<elf_i386_object_data *>(kel_elf_tdata(in_obj));
  if (t == nullptr || t->root.local_got == nullptr) return {};
  return {t->root.local_got, t->local_tlsdesc_got_offset, t->local_got_tls_type,
          local_symbol_count(in_obj)};
}

bool elf_i386_make_local_arrays(kel *in_obj) {
  auto *t = reinterpret_cast<elf_i386_object_data *>(kel_elf_tdata(in_obj));
  if (t == nullptr) return false;
  if (t->root.local_got != nullptr) return true;
  const uint64_t n = local_symbol_count(in_obj);
  const uint64_t per = sizeof(int64_t) + sizeof(uint64_t) + 1;
  if (n > UINT64_MAX / per) return false;
  auto *block = static_cast<uint8_t *>(kel_zalloc(in_obj, n * per + 1));
  if (block == nullptr) return false;
  t->root.local_got = reinterpret_cast<int64_t *>(block);
  t->local_tlsdesc_got_offset =
      reinterpret_cast<uint64_t *>(block + n * sizeof(int64_t));
  t->local_got_tls_type = block + n * (sizeof(int64_t) + sizeof(uint64_t));
  return true;
}
