// Stand-in until the real definitions land.
//
// The i386 table, entries, arch records and PLT templates, as the
// finishing and VxWorks steps call them.
#include <cstdlib>

#include "elf-link/elf-link.h"
#include "kel/error.h"
#include "x86/elf-i386-link.h"
#include "x86/elf-x86-backend.h"

using namespace kel_elf_link;

namespace {

// Supplies the i386 PLT templates and architecture records, and creates, checks and frees the i386
// link hash table. elf_i386_arch chooses the record for an object, and through it the PLT layout.
// The table is created with its own entry constructor and destroy hook, so generic ELF code can
// fill and release it without knowing the i386 fields. elf_i386_hash_table is the checked way back
// from the generic table.
constexpr uint8_t plt0[12] = {0xff, 0x35, 0, 0, 0, 0, 0xff, 0x25, 0, 0, 0, 0};
constexpr uint8_t plt_entry[16] = {0xff, 0x25, 0, 0, 0, 0, 0x68, 0, 0, 0,
                                   0,    0xe9, 0, 0, 0, 0};
constexpr uint8_t pic_plt0[12] = {0xff, 0xb3, 4, 0, 0, 0,
                                  0xff, 0xa3, 8, 0, 0, 0};
constexpr uint8_t pic_plt_entry[16] = {0xff, 0xa3, 0, 0, 0, 0, 0x68, 0, 0, 0,
                                       0,    0xe9, 0, 0, 0, 0};
constexpr uint8_t unwind[64] = {
    0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0x7a, 0x52, 0, 1, 0x7c, 8, 1,
    0x1b, 0x0c, 4, 4, 0x88, 1, 0, 0, 0x24, 0, 0, 0, 0x1c, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0e, 8, 0x46, 0x0e, 0x0c, 0x4a, 0x0f,
    0x0b, 0x74, 4, 0x78, 0, 0x3f, 0x1a, 0x3b, 0x2a, 0x32, 0x24, 0x22, 0, 0, 0, 0};

}  // namespace

// The lengths 12, 16 and 64 after plt0, plt_entry and unwind repeat the array sizes and must
// change with them. The PIC templates have no lengths of their own, so they must stay as long as
// the plain ones.
const elf_i386_plt_layout elf_i386_plt = {
    plt0, 12, 2, 8, plt_entry, 16, 2, 7, 12, 6, pic_plt0, pic_plt_entry,
    unwind, 64};
// A copy by value that shares the template arrays; it has to stay below elf_i386_plt, which must
// be initialised first.
const elf_i386_plt_layout elf_i386_nacl_plt = elf_i386_plt;
const uint8_t elf_i386_got_plt_entry[8] = {0xff, 0x25, 0, 0, 0, 0, 0x66, 0x90};
const uint8_t elf_i386_pic_got_plt_entry[8] = {0xff, 0xa3, 0, 0,
                                               0,    0,    0x66, 0x90};
const elf_i386_arch_data elf_i386_arch_bed = {&elf_i386_plt, 0, false};
const elf_i386_arch_data elf_i386_vxworks_arch_bed = {&elf_i386_plt, 0x90,
                                                      true};
const elf_i386_arch_data elf_i386_nacl_arch_bed = {&elf_i386_nacl_plt, 0x90,
                                                   false};

// Falls back to the default record for a null or non-ELF object, so the result is never null.
const elf_i386_arch_data *elf_i386_arch(const kel *obj) {
  if (obj == nullptr || obj->target->flavour != kel_flavour_elf)
    return &elf_i386_arch_bed;
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  if (bed != nullptr && bed->arch_data != nullptr)
    return static_cast<const elf_i386_arch_data *>(bed->arch_data);
  // Reached only when the back end names no record itself; the VxWorks and Native Client back ends
  // are then known by address.
  if (bed == &elf32_i386_vxworks_bed) return &elf_i386_vxworks_arch_bed;
  if (bed == &elf32_i386_nacl_bed) return &elf_i386_nacl_arch_bed;
  return &elf_i386_arch_bed;
}

elf_i386_link_hash_table *elf_i386_hash_table(kel_link_info *info) {
  kel_elf_link_hash_table *t = kel_elf_hash_table(info);
  // The id is tested before the cast, because the table of another target lacks the i386 fields.
  // Callers must handle null.
  if (t == nullptr || t->target_id != KEL_ELF_I386_ELF_DATA) return nullptr;
  return reinterpret_cast<elf_i386_link_hash_table *>(t);
}

kel_hash_entry *elf_i386_link_hash_newfunc(kel_hash_entry *entry,
                                           kel_hash_table *table,
                                           const char *name) {
  // A caller with a larger entry type can pass its own storage; memory is allocated only when none
  // is given.
  if (entry == nullptr) {
    entry = static_cast<kel_hash_entry *>(
        kel_hash_allocate(table, sizeof(elf_i386_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _kel_elf_link_hash_newfunc(entry, table, name);
  if (entry == nullptr) return nullptr;
  auto *eh = reinterpret_cast<elf_i386_link_hash_entry *>(entry);
  eh->dyn_relocs = nullptr;
  eh->tls_type = I386_GOT_UNKNOWN;
  eh->gotoff_ref = 0;
  eh->has_got_reloc = 0;
  eh->has_non_got_reloc = 0;
  eh->tls_get_addr = 2;
  eh->function_pointer_refs = 0;
  // Offsets start at the "none" marker because zero could be a real offset.
  elf_x86_set_offset(eh->plt_got, elf_x86_no_offset);
  eh->tlsdesc_got = elf_x86_no_offset;
  return entry;
}

void elf_i386_link_hash_table_free(kel *out_obj) {
  auto *htab = reinterpret_cast<elf_i386_link_hash_table *>(out_obj->link.hash);
  // Both pointers are read before the generic free takes the table. They are null if nothing was
  // created, since the table starts zeroed.
  if (htab->local_ifunc_table != nullptr) htab_delete(htab->local_ifunc_table);
  if (htab->local_ifunc_pool != nullptr)
    objalloc_free(static_cast<objalloc *>(htab->local_ifunc_pool));
  _kel_elf_link_hash_table_free(out_obj);
}

kel_link_hash_table *elf_i386_link_hash_table_create(kel *out_obj) {
  auto *htab = static_cast<elf_i386_link_hash_table *>(
      std::calloc(1, sizeof(elf_i386_link_hash_table)));
  if (htab == nullptr) {
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  if (!_kel_elf_link_hash_table_init(&htab->elf, out_obj,
                                     elf_i386_link_hash_newfunc,
                                     sizeof(elf_i386_link_hash_entry),
                                     KEL_ELF_I386_ELF_DATA)) {
    // Until the init succeeds the memory belongs to this function; afterwards the destroy hook
    // releases it.
    std::free(htab);
    return nullptr;
  }
  htab->elf.root.destroy = elf_i386_link_hash_table_free;
  return &htab->elf.root;
}
