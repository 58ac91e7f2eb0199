// The i386 link hash table: creation and release, its entries, the table
// of local IFUNC symbols, the back end's dynamic sections, the merging of
// an indirect symbol into its target, the local-symbol arrays of inputs,
// and the small link hooks of the six back-end records.
#include "x86/elf-i386-link.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "elf-link/elf-link.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"
#include "kel/error.h"
#include "kel/section.h"
#include "x86/elf-x86-backend.h"
#include "x86/elf-x86-reloc.h"

using namespace kel_elf_link;

// Entries and tables are cast between their ELF and i386 types in both directions. That holds only
// while the ELF part is the first member, at offset 0.
static_assert(std::is_standard_layout_v<elf_i386_link_hash_entry>);
// Local entries are raw pool memory cleared with memset, which needs a type without constructors
// or hidden state.
static_assert(std::is_trivially_copyable_v<elf_i386_link_hash_entry>);
static_assert(offsetof(elf_i386_link_hash_entry, elf) == 0);
static_assert(std::is_standard_layout_v<elf_i386_link_hash_table>);
static_assert(offsetof(elf_i386_link_hash_table, elf) == 0);

namespace {

constexpr const char *source_name = "elf32-i386";

// The interpreter of i386 executables unless the client names one.
constexpr char default_interpreter[] = "/usr/lib/libc.so.1";
// The string has 18 characters, and ".interp" must also hold the terminating null.
static_assert(sizeof default_interpreter == 19);

}  // namespace

// A table of another back end yields null, because the cast would read i386 fields it does not
// have. Callers must test the result before using it.
elf_i386_link_hash_table *elf_i386_hash_table(kel_link_info *info) {
  kel_elf_link_hash_table *t = kel_elf_hash_table(info);
  if (t == nullptr || t->target_id != KEL_ELF_I386_ELF_DATA) return nullptr;
  return reinterpret_cast<elf_i386_link_hash_table *>(t);
}

// The result is never null: an object that is null, not ELF or not i386 gets the default record,
// so callers read it without a test.
const elf_i386_arch_data *elf_i386_arch(const kel *obj) {
  if (obj != nullptr && obj->target != nullptr &&
      obj->target->flavour == kel_flavour_elf) {
    const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
    // Only the i386 records carry an i386 arch record.
    if (bed != nullptr && bed->arch_data != nullptr &&
        bed->target_id == KEL_ELF_I386_ELF_DATA)
      return static_cast<const elf_i386_arch_data *>(bed->arch_data);
  }
  return &elf_i386_arch_bed;
}

// ---- Local-symbol arrays ----

namespace {

elf_i386_object_data *i386_tdata(const kel *obj) {
  // The format data may be read as ELF data only once the flavour is known, and the target id in
  // its common part then tells whether the i386 fields follow.
  if (obj == nullptr || obj->target->flavour != kel_flavour_elf ||
      obj->format_data == nullptr)
    return nullptr;
  auto *t = static_cast<elf_i386_object_data *>(obj->format_data);
  if (t->root.target_id != KEL_ELF_I386_ELF_DATA) return nullptr;
  return t;
}

uint64_t local_symbol_count(const kel *obj) {
  // The locals the symbol table holds: sh_info alone may claim more than
  // the table has.
  const elf_shdr &h = kel_elf_tdata(obj)->symtab_header;
  // An entry size of zero counts as no symbols instead of dividing by zero. If sh_info claims 50
  // locals but the table has 320 bytes of 16-byte entries, the count is 20.
  const uint64_t entries = h.sh_entsize != 0 ? h.sh_size / h.sh_entsize : 0;
  return h.sh_info < entries ? h.sh_info : entries;
}

}  // namespace

// Gives a view of the arrays made by elf_i386_make_local_arrays, or an empty one if there are
// none. The count is taken from the symbol table header again on each call, so that header must
// not change once the arrays exist.
elf_i386_local_arrays elf_i386_locals(const kel *in_obj) {
  elf_i386_object_data *t = i386_tdata(in_obj);
  if (t == nullptr || t->root.local_got == nullptr) return {};
  return {t->root.local_got, t->local_tlsdesc_got_offset, t->local_got_tls_type,
          local_symbol_count(in_obj)};
}

// Makes three parallel arrays, one element per local symbol, in a single zeroed block. A local_got
// that is not null marks the arrays as present, so a repeated call keeps them and their counts.
bool elf_i386_make_local_arrays(kel *in_obj) {
  elf_i386_object_data *t = i386_tdata(in_obj);
  if (t == nullptr) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  if (t->root.local_got != nullptr) return true;
  const uint64_t n = local_symbol_count(in_obj);
  // One local takes 8 + 8 + 1 = 17 bytes. The limit below leaves room for the extra byte added to
  // the product, so the size cannot wrap.
  const uint64_t per = sizeof(int64_t) + sizeof(uint64_t) + 1;
  if (n > (UINT64_MAX - 1) / per) {
    kel_set_error(kel_error_no_memory);
    return false;
  }
  // The extra byte keeps the request above zero when there are no locals. The 8-byte arrays come
  // first so that they stay aligned: for 3 locals the block has 52 bytes, with the arrays at 0, 24
  // and 48.
  auto *block = static_cast<uint8_t *>(kel_zalloc(in_obj, n * per + 1));
  if (block == nullptr) return false;
  t->root.local_got = reinterpret_cast<int64_t *>(block);
  t->local_tlsdesc_got_offset =
      reinterpret_cast<uint64_t *>(block + n * sizeof(int64_t));
  t->local_got_tls_type = block + n * (sizeof(int64_t) + sizeof(uint64_t));
  return true;
}

// ---- Table and entries ----

kel_hash_entry *elf_i386_link_hash_newfunc(kel_hash_entry *entry,
                                           kel_hash_table *table,
                                           const char *name) {
  // A null ENTRY asks for memory of the i386 size; otherwise the caller has already allocated the
  // entry, which must be at least that large. The generic part is set up before the i386 fields.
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
  // Zero is a valid offset, so both places start with the explicit mark for none.
  elf_x86_set_offset(eh->plt_got, elf_x86_no_offset);
  eh->tlsdesc_got = elf_x86_no_offset;
  return entry;
}

// The low byte of the section id goes to the top, away from the symbol index, so that small ids
// and indices do not cancel out. Id 0x1234 with index 5 gives 0x34000000 | 0x00120000, then ^ 0 ^
// 5 = 0x34120005. Only the key fields are read, so a temporary key is enough for a lookup.
hashval_t elf_i386_local_htab_hash(const void *p) {
  const auto *h = static_cast<const kel_elf_link_hash_entry *>(p);
  const uint32_t id = static_cast<uint32_t>(elf_x86_local_key_section(h));
  const uint32_t v = (id << 24) | ((id & 0xff00u) << 8);
  return static_cast<hashval_t>(
      (v ^ (id >> 16)) ^ static_cast<uint32_t>(elf_x86_local_key_symndx(h)));
}

// Compares the same two values that the hash uses. The functions must change together, or equal
// keys could hash differently and be missed.
int elf_i386_local_htab_eq(const void *a, const void *b) {
  const auto *x = static_cast<const kel_elf_link_hash_entry *>(a);
  const auto *y = static_cast<const kel_elf_link_hash_entry *>(b);
  return elf_x86_local_key_section(x) == elf_x86_local_key_section(y) &&
         elf_x86_local_key_symndx(x) == elf_x86_local_key_symndx(y);
}

// Serves as the table's destructor and as the cleanup of a failed creation, so either local part
// may be null. The i386 parts go first because the last call releases the table that holds their
// pointers. The id test keeps a table of another back end from being read as an i386 one.
void elf_i386_link_hash_table_free(kel *out_obj) {
  kel_link_hash_table *root = out_obj->link.hash;
  if (root != nullptr && reinterpret_cast<kel_elf_link_hash_table *>(root)
                                 ->target_id == KEL_ELF_I386_ELF_DATA) {
    auto *htab = reinterpret_cast<elf_i386_link_hash_table *>(root);
    if (htab->local_ifunc_table != nullptr) {
      htab_delete(htab->local_ifunc_table);
      htab->local_ifunc_table = nullptr;
    }
    if (htab->local_ifunc_pool != nullptr) {
      objalloc_free(static_cast<objalloc *>(htab->local_ifunc_pool));
      htab->local_ifunc_pool = nullptr;
    }
  }
  _kel_elf_link_hash_table_free(out_obj);
}

kel_link_hash_table *elf_i386_link_hash_table_create(kel *out_obj) {
  // Zeroed memory lets the section pointers and counters that are not set below start out empty.
  auto *htab = static_cast<elf_i386_link_hash_table *>(
      calloc(1, sizeof(elf_i386_link_hash_table)));
  if (htab == nullptr) {
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  // Until this succeeds the block is released with free. Afterwards the output refers to it and
  // the destructor has to do the work.
  if (!_kel_elf_link_hash_table_init(
          &htab->elf, out_obj, elf_i386_link_hash_newfunc,
          sizeof(elf_i386_link_hash_entry), KEL_ELF_I386_ELF_DATA)) {
    free(htab);
    return nullptr;
  }
  elf_x86_set_offset(htab->tls_ldm_got, 0);
  // There is no delete callback because the entries belong to the pool and are released with it as
  // a whole.
  htab->local_ifunc_table = htab_try_create(1024, elf_i386_local_htab_hash,
                                            elf_i386_local_htab_eq, nullptr);
  htab->local_ifunc_pool = objalloc_create();
  htab->elf.root.destroy = elf_i386_link_hash_table_free;
  if (htab->local_ifunc_table == nullptr || htab->local_ifunc_pool == nullptr) {
    kel_set_error(kel_error_no_memory);
    // The initialisation attached the table to the output; its destructor
    // releases the local table, the pool and the ELF table.
    elf_i386_link_hash_table_free(out_obj);
    return nullptr;
  }
  return &htab->elf.root;
}

// Finds the entry that stands for a local symbol, or makes it if CREATE is set, so that local
// IFUNC symbols can be finished by the same code as global ones. Without CREATE an unknown symbol
// gives null, which is not an error. Entries live until the table is destroyed.
kel_elf_link_hash_entry *elf_i386_get_local_sym_hash(
    elf_i386_link_hash_table *htab, kel *in_obj, const elf_rela *rel,
    bool create) {
  if (htab->local_ifunc_table == nullptr || htab->local_ifunc_pool == nullptr ||
      in_obj->first_section == nullptr)
    return nullptr;
  kel_elf_link_hash_entry key{};
  // A symbol index is unique only within its input, so the id of the input's first section
  // completes the key. In 32-bit ELF the index is the part of r_info above the low 8 bits: 0x52a
  // means symbol 5.
  elf_x86_set_local_key(&key, in_obj->first_section->id, rel->r_info >> 8);
  void **slot = htab_find_slot(htab->local_ifunc_table, &key,
                               create ? INSERT : NO_INSERT);
  if (slot == nullptr) return nullptr;
  if (*slot != nullptr) return static_cast<kel_elf_link_hash_entry *>(*slot);
  auto *eh = static_cast<elf_i386_link_hash_entry *>(
      objalloc_alloc(static_cast<objalloc *>(htab->local_ifunc_pool),
                     sizeof(elf_i386_link_hash_entry)));
  if (eh == nullptr) {
    // The empty slot stays; a later lookup of the key fills it.
    htab_clear_slot(htab->local_ifunc_table, slot);
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  // Pool memory is not cleared, and these entries do not pass through elf_i386_link_hash_newfunc.
  // Fields that must not be zero are therefore set here.
  memset(eh, 0, sizeof *eh);
  elf_x86_set_local_key(&eh->elf, elf_x86_local_key_section(&key),
                        elf_x86_local_key_symndx(&key));
  // Without a dynamic index, elf_i386_finish_dynamic_symbol gives the entry's PLT slot an
  // IRELATIVE relocation instead of a jump slot.
  eh->elf.dynamic_index = -1;
  elf_x86_set_offset(eh->plt_got, elf_x86_no_offset);
  *slot = eh;
  return &eh->elf;
}

// ---- Dynamic sections ----

bool elf_i386_create_dynamic_sections(kel *obj, kel_link_info *info) {
  // The generic step comes first because it makes sections that are looked up below. A missing
  // ".interp" or ".dynbss" after it is an internal error.
  if (!_kel_elf_create_dynamic_sections(obj, info)) return false;
  elf_i386_link_hash_table *htab = elf_i386_hash_table(info);
  if (htab == nullptr) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  if (executable_output(info) && !info->no_interpreter) {
    kel_section *s = kel_get_linker_section(obj, ".interp");
    if (s == nullptr)
      _kel_abort(source_name, __LINE__, "elf_i386_create_dynamic_sections");
    s->size = sizeof default_interpreter;
    // The contents point at a static constant that the section does not own, so they must be
    // neither written nor freed.
    s->contents = reinterpret_cast<uint8_t *>(
        const_cast<char *>(default_interpreter));
    htab->interp = s;
  }
  htab->dynbss_section = kel_get_linker_section(obj, ".dynbss");
  if (htab->dynbss_section == nullptr)
    _kel_abort(source_name, __LINE__, "elf_i386_create_dynamic_sections");
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  // Copy relocations are for executables only; in other outputs the pointer is not set here. If
  // the generic step made no ".rel.bss", one is added with 4-byte alignment.
  if (executable_output(info)) {
    htab->bss_reloc_section = kel_get_linker_section(obj, ".rel.bss");
    if (htab->bss_reloc_section == nullptr) {
      kel_section *s = kel_make_section_anyway_with_flags(
          obj, ".rel.bss", bed->dynamic_section_flags | KEL_SEC_READONLY);
      if (s == nullptr) return false;
      s->alignment_power = 2;
      htab->bss_reloc_section = s;
    }
  }
  // OBJ only carries the dynamic sections; whether this is a VxWorks link is judged by the output.
  if (elf_i386_arch(info->output)->is_vxworks &&
      !elf_vxworks_create_dynamic_sections(obj, info,
                                           &htab->unloaded_plt_reloc_section))
    return false;
  // The "anyway" call makes a new section even if the name exists, so the pointer is tested to
  // keep a repeated call from adding a second one.
  if (!info->no_generated_unwind_info && htab->plt_unwind_section == nullptr &&
      htab->elf.plt_section != nullptr) {
    kel_section *s = kel_make_section_anyway_with_flags(
        obj, ".eh_frame",
        KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_READONLY | KEL_SEC_HAS_CONTENTS |
            KEL_SEC_IN_MEMORY | KEL_SEC_LINKER_CREATED);
    if (s == nullptr) return false;
    s->alignment_power = 2;
    htab->plt_unwind_section = s;
  }
  return true;
}

// ---- Indirect symbols ----

void elf_i386_copy_indirect_symbol(kel_link_info *info,
                                   kel_elf_link_hash_entry *dir,
                                   kel_elf_link_hash_entry *ind) {
  // Entries of another table are not of the i386 size.
  if (elf_i386_hash_table(info) == nullptr) {
    _kel_elf_link_hash_copy_indirect(info, dir, ind);
    return;
  }
  elf_i386_link_hash_entry *edir = i386_entry(dir);
  elf_i386_link_hash_entry *eind = i386_entry(ind);

  // The counts move to the direct entry so that they are held once. If IND has A: 2 and B: 1 and
  // DIR has A: 3, the A node of IND is added to DIR's and unlinked, and DIR ends up with B: 1
  // followed by A: 5.
  if (eind->dyn_relocs != nullptr) {
    if (edir->dyn_relocs != nullptr) {
      // One node per input section: counts of a section both lists know
      // go into the direct node.
      kel_elf_dyn_relocs **pp = &eind->dyn_relocs;
      // PP points at the link leading to the current node, so a node can be taken out without a
      // second pointer. After the loop it is the tail link, where the direct list is attached.
      while (kel_elf_dyn_relocs *p = *pp) {
        kel_elf_dyn_relocs *q = edir->dyn_relocs;
        while (q != nullptr && q->sec != p->sec) q = q->next;
        if (q != nullptr) {
          q->pc_count += p->pc_count;
          q->count += p->count;
          *pp = p->next;
        } else {
          pp = &p->next;
        }
      }
      *pp = edir->dyn_relocs;
    }
    edir->dyn_relocs = eind->dyn_relocs;
    eind->dyn_relocs = nullptr;
  }

  // DIR keeps its own TLS type if it already has GOT references; otherwise it takes the type seen
  // through IND. The count must be read before the generic copy at the end, which may change it.
  if (ind->root.type == kel_link_hash_indirect &&
      elf_x86_refcount(dir->got) <= 0) {
    edir->tls_type = eind->tls_type;
    eind->tls_type = I386_GOT_UNKNOWN;
  }

  edir->gotoff_ref |= eind->gotoff_ref;
  edir->has_got_reloc |= eind->has_got_reloc;
  edir->has_non_got_reloc |= eind->has_non_got_reloc;

  if (ind->root.type != kel_link_hash_indirect && dir->dynamic_adjusted) {
    // A weak alias of an adjusted symbol passes on its references only.
    dir->referenced_dynamic |= ind->referenced_dynamic;
    // Flags are only added, never cleared. The return then leaves out the function pointer counts
    // and the generic copy.
    dir->referenced_regular |= ind->referenced_regular;
    dir->referenced_regular_nonweak |= ind->referenced_regular_nonweak;
    dir->needs_plt |= ind->needs_plt;
    dir->pointer_equality |= ind->pointer_equality;
    return;
  }
  // The source is zeroed after the addition, so a second merge of the same pair cannot count the
  // references twice.
  if (eind->function_pointer_refs > 0) {
    edir->function_pointer_refs += eind->function_pointer_refs;
    eind->function_pointer_refs = 0;
  }
  _kel_elf_link_hash_copy_indirect(info, dir, ind);
}

// ---- Small hooks of the records ----

kel_elf_reloc_type_class elf_i386_reloc_type_class(const kel_link_info *info,
                                                   const kel_section *,
                                                   const elf_rela *rela) {
  // The type of the symbol comes before that of the relocation: a row against an IFUNC symbol gets
  // the IFUNC class whatever its own type. This needs the contents of ".dynsym" to be in place.
  // Without them, or for symbol index 0, the relocation type decides.
  kel_elf_link_hash_table *elf = kel_elf_hash_table(info);
  const kel_section *dynsym = elf != nullptr ? elf->dynsym_section : nullptr;
  const uint64_t index = rela->r_info >> 8;
  if (dynsym != nullptr && dynsym->contents != nullptr && index != 0) {
    kel *out_obj = info->output;
    const kel_elf_size_info *si = kel_elf_get_backend_data(out_obj)->size_info;
    // A row of our own ".dynsym"; one outside it is judged by type.
    if (si->sizeof_sym != 0 && index < dynsym->size / si->sizeof_sym) {
      elf_sym sym{};
      if (!si->swap_symbol_in(out_obj,
                              dynsym->contents + index * si->sizeof_sym,
                              nullptr, &sym))
        _kel_abort(source_name, __LINE__, "elf_i386_reloc_type_class");
      if (ELF_ST_TYPE(sym.st_info) == STT_GNU_IFUNC) return reloc_class_ifunc;
    }
  }
  return elf_i386_reloc_class_of_type(static_cast<uint32_t>(rela->r_info));
}

// A symbol reached only through its PLT entry (not defined here and not
// compared by address) stays out of ".gnu.hash".
bool elf_i386_hash_symbol(kel_elf_link_hash_entry *h) {
  // Such a symbol is normally written as undefined with value 0, so a lookup through the hash must
  // not take it for a definition.
  if (h->plt.offset != elf_x86_no_offset && !h->defined_regular &&
      !h->pointer_equality)
    return false;
  return _kel_elf_hash_symbol(h);
}

// The vtable relocations of a global symbol keep no section alive.
kel_section *elf_i386_gc_mark_hook(kel_section *sec, kel_link_info *info,
                                   elf_rela *rel, kel_elf_link_hash_entry *h,
                                   elf_sym *sym) {
  if (h != nullptr) {
    // These two types only record class hierarchy and vtable use for the garbage collection and
    // are no references to the symbol. Local symbols have a null H and go straight to the generic
    // hook.
    const uint32_t type = static_cast<uint32_t>(rel->r_info & 0xff);
    if (type == R_386_GNU_VTINHERIT || type == R_386_GNU_VTENTRY)
      return nullptr;
  }
  return _kel_elf_gc_mark_hook(sec, info, rel, h, sym);
}

// An undefined weak symbol of an executable that resolves to zero leaves
// the dynamic symbol table.
bool elf_i386_fixup_symbol(kel_link_info *info, kel_elf_link_hash_entry *h) {
  if (h->dynamic_index != -1 && h->root.type == kel_link_hash_undefweak &&
      executable_output(info) &&
      elf_i386_resolved_to_zero(info, i386_entry(h))) {
    // An undefined weak entry with index -1 is what elf_i386_pie_finish_undefweak_symbol looks for
    // later in a PIE.
    h->dynamic_index = -1;
    kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
    // The name loses the reference held by the dropped symbol, so ".dynstr" need not keep it on
    // its account.
    if (htab != nullptr && htab->dynstr != nullptr)
      _kel_elf_strtab_delref(htab->dynstr, h->dynstr_index);
  }
  return true;
}

// Finishes the local IFUNC entries; a failure on one stops the walk and
// fails the step.
bool elf_i386_output_arch_local_syms(kel *, kel_link_info *info, void *,
                                     kel_elf_output_symbol_fn) {
  elf_i386_link_hash_table *htab = elf_i386_hash_table(info);
  if (htab == nullptr) return false;
  if (htab->local_ifunc_table == nullptr) return true;
  struct walk {
    kel_link_info *info;
    bool failed;
  } w{info, false};
  // The lambda captures nothing, as it must convert to a plain function pointer, so its state
  // travels through the data argument. Returning 0 ends the traversal, and the flag carries the
  // failure out.
  htab_traverse(
      htab->local_ifunc_table,
      [](void **slot, void *data) -> int {
        auto *w = static_cast<walk *>(data);
        if (elf_i386_finish_local_dynamic_symbol(slot, w->info)) return 1;
        w->failed = true;
        return 0;
      },
      &w);
  return !w.failed;
}
