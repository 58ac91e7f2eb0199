// Reading ELF symbol tables: strings out of string sections, raw internal
// symbols, symbol names, the section of an ELF index, the small cache of
// local symbols for relocation processing, and the conversion of a whole
// symbol table (static or dynamic, with version indexes) into canonical
// symbols.
//
// The canonical reader works in one pass over the external table: the
// records are read once into a transient heap buffer and converted
// straight into the canonical symbols, so no second copy of the table
// stays alive; names point into the string section cached in the object's
// pool, and the section of a symbol is found by index.

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "core/diag.h"
#include "elf/elfcode.h"
#include "elf/read-support.h"
#include "elf/read-util.h"
#include "kel/bytes.h"
#include "kel/elf-backend.h"
#include "kel/error.h"
#include "kel/io.h"
#include "kel/object.h"
#include "kel/section.h"

// Turns symbol records from an ELF object into usable symbols at three scales: a caller-chosen
// range, a single record, or a whole table. The range reader checks the requested records against
// the table size, reads them with their extended section indexes, and swaps them into internal
// form. The single-record paths sit on top of it, one through a window of raw records and one
// through a small direct-mapped cache. The whole-table reader does its own bulk read, then
// resolves names and sections through the helpers here. String sections are loaded on first use
// and kept in their headers, so later lookups share that state.
static_assert(std::is_standard_layout_v<kel_elf_symbol>);
// Callers receive pointers to the embedded symbol member. At offset 0 such a pointer has the same
// address as the whole record around it.
static_assert(offsetof(kel_elf_symbol, symbol) == 0);
static_assert(std::is_trivially_destructible_v<kel_elf_symbol>);

using kel_elf::file_range_ok;
using kel_elf::heap_block;
using kel_elf::read_at;

// ---- Strings ----

namespace {

// Loads the contents of a string section into the object's pool, with a
// NUL after the data.  A short read empties the header so that no later
// call tries again.
bool load_string_section(kel *obj, elf_shdr *hdr) {
  // A size of all ones is refused because the size + 1 passed to the allocator would wrap to 0,
  // leaving no room for the data.
  const uint64_t size = hdr->sh_size;
  if (size == 0 || size == ~uint64_t{0}) return false;
  // The range is checked before allocating, so a corrupt size in the header fails here instead of
  // asking the pool for that much memory.
  if (!kel_elf::file_range_ok(obj, hdr->sh_offset, size)) return false;
  uint8_t *buf = static_cast<uint8_t *>(kel_alloc(obj, size + 1));
  if (buf == nullptr) return false;
  if (!kel_elf::read_at(obj, hdr->sh_offset, buf, size)) {
    kel_release(obj, buf);
    hdr->sh_size = 0;
    return false;
  }
  // The extra byte ends a final string that the file left unterminated, so any offset below
  // sh_size yields a string that stops inside the buffer.
  buf[size] = 0;
  // Set last, once the data is complete: non-null contents is what tells the string lookup that it
  // can skip both the type check and the load.
  hdr->contents = buf;
  return true;
}

}  // namespace

const char *kel_elf_string_from_elf_section(kel *obj, unsigned int shindex,
                                            unsigned int strindex) {
  // Index 0 is the empty string whatever the section, so it succeeds even when shindex is out of
  // range.
  if (strindex == 0) return "";
  kel_elf_object_data *t = kel_elf_tdata(obj);
  if (t == nullptr || t->section_headers == nullptr ||
      shindex >= t->elf_section_count)
    return nullptr;
  elf_shdr *hdr = t->section_headers[shindex];
  if (hdr == nullptr) return nullptr;

  if (hdr->contents == nullptr) {
    // Below SHT_LOOS only SHT_STRTAB is accepted. Types from SHT_LOOS up are let through, since
    // systems and processors define their own there.
    if (hdr->sh_type != SHT_STRTAB && hdr->sh_type < SHT_LOOS) {
      _kel_report(
          "%B: attempt to load strings from a non-string section (number %d)",
          kel_diag_object(obj), static_cast<int>(shindex));
      return nullptr;
    }
    if (!load_string_section(obj, hdr)) return nullptr;
  }

  // Also catches a header whose size was set to 0 by a short read, since no index is below 0.
  if (strindex >= hdr->sh_size) {
    const unsigned int shstrndx = t->ehdr.e_shstrndx;
    const char *name;
    // Stops the recursion that fetches the section's name for the message. If section 5 is the
    // name table with 100 bytes and its own sh_name is 900, looking up (5, 900) would call itself
    // with the same arguments forever. A failure in another section therefore nests at most two
    // calls deep.
    if (shindex == shstrndx && strindex == hdr->sh_name)
      name = ".shstrtab";
    else
      name = kel_elf_string_from_elf_section(obj, shstrndx, hdr->sh_name);
    if (name == nullptr) name = "(null)";
    _kel_report("%B: invalid string offset %u >= %lu for section `%s'",
                kel_diag_object(obj), strindex,
                static_cast<unsigned long>(hdr->sh_size), name);
    return nullptr;
  }
  return reinterpret_cast<const char *>(hdr->contents) + strindex;
}

// ---- Raw symbols ----

namespace {

// The SHT_SYMTAB_SHNDX table that extends SYMTAB_HDR, or null.
elf_shdr *extension_of(kel *obj, const elf_shdr *symtab_hdr) {
  // An extension belongs to the table its sh_link points at, and the match is by header address.
  // The caller must therefore pass the header object that section_headers refers to, not a copy.
  kel_elf_object_data *t = kel_elf_tdata(obj);
  for (kel_elf_section_list *e = t->symtab_shndx_list; e != nullptr;
       e = e->next) {
    const uint32_t link = e->hdr.sh_link;
    if (link < t->elf_section_count && t->section_headers != nullptr &&
        t->section_headers[link] == symtab_hdr)
      return &e->hdr;
  }
  // When no link leads to the static symbol table, it takes the first extension in the list. Other
  // tables, such as the dynamic one, get null.
  if (symtab_hdr == &t->symtab_header && t->symtab_shndx_list != nullptr)
    return &t->symtab_shndx_list->hdr;
  return nullptr;
}

}  // namespace

// Each buffer may be null, in which case one is allocated here. If intsym_buf was null, the
// returned array comes from the heap and the caller must free it; otherwise the result is the
// caller's own buffer. Null means failure, except that a symcount of 0 returns intsym_buf
// unchanged, which may itself be null.
elf_sym *kel_elf_get_elf_syms(kel *obj, elf_shdr *symtab_hdr,
                              size_t symcount, size_t symoffset,
                              elf_sym *intsym_buf, void *extsym_buf,
                              void *extshndx_buf) {
  if (obj->target->flavour != kel_flavour_elf) KEL_ABORT();
  if (symcount == 0) return intsym_buf;

  const kel_elf_size_info *bed = kel_elf::size_info(obj);
  const uint64_t entsize = bed->sizeof_sym;
  elf_shdr *shndx_hdr = extension_of(obj, symtab_hdr);

  // Records past the end of the table are not symbols of it.
  const uint64_t table_count = symtab_hdr->sh_size / entsize;
  // Written as a subtraction so that a huge offset plus count cannot wrap past the test. With 10
  // records, offset 8 and count 3, 3 > 10 - 8 rejects the request.
  if (symoffset > table_count || symcount > table_count - symoffset) {
    kel_set_error(kel_error_bad_value);
    return nullptr;
  }

  uint64_t amt, pos;
  if (__builtin_mul_overflow(static_cast<uint64_t>(symcount), entsize, &amt) ||
      __builtin_mul_overflow(static_cast<uint64_t>(symoffset), entsize, &pos) ||
      __builtin_add_overflow(pos, symtab_hdr->sh_offset, &pos)) {
    kel_set_error(kel_error_file_too_big);
    return nullptr;
  }

  heap_block ext_heap, shndx_heap;
  if (extsym_buf == nullptr || intsym_buf == nullptr ||
      (shndx_hdr != nullptr && extshndx_buf == nullptr)) {
    // Buffers sized by the count are made here: the range must exist.
    if (!file_range_ok(obj, pos, amt)) return nullptr;
  }
  if (extsym_buf == nullptr) {
    ext_heap.p = kel_malloc(amt);
    if (ext_heap.p == nullptr) return nullptr;
    extsym_buf = ext_heap.p;
  }
  if (!read_at(obj, pos, extsym_buf, amt)) return nullptr;

  const uint8_t *shndx = nullptr;
  // An extension with no contents counts as absent. The swap routine then gets a null pointer and
  // fails on a symbol that needs an extended index.
  if (shndx_hdr != nullptr && shndx_hdr->sh_size != 0) {
    // The extension holds one 4-byte entry per symbol in the same order, so symoffset picks the
    // matching start in both tables.
    const uint64_t samt = static_cast<uint64_t>(symcount) * 4;
    const uint64_t spos =
        shndx_hdr->sh_offset + static_cast<uint64_t>(symoffset) * 4;
    if (extshndx_buf == nullptr) {
      if (!file_range_ok(obj, spos, samt)) return nullptr;
      shndx_heap.p = kel_malloc(samt);
      if (shndx_heap.p == nullptr) return nullptr;
      extshndx_buf = shndx_heap.p;
    }
    if (!read_at(obj, spos, extshndx_buf, samt)) return nullptr;
    shndx = static_cast<const uint8_t *>(extshndx_buf);
  }

  // Remembers only an array allocated here, so the failure path can free it without touching a
  // caller's buffer. It stays null in the other case, where free does nothing.
  elf_sym *made = nullptr;
  if (intsym_buf == nullptr) {
    made = static_cast<elf_sym *>(kel_malloc2(symcount, sizeof(elf_sym)));
    if (made == nullptr) return nullptr;
    intsym_buf = made;
  }

  const uint8_t *esym = static_cast<const uint8_t *>(extsym_buf);
  for (size_t i = 0; i < symcount; ++i, esym += entsize) {
    if (!bed->swap_symbol_in(obj, esym,
                             shndx != nullptr ? shndx + 4 * i : nullptr,
                             &intsym_buf[i])) {
      _kel_report(
          "%B symbol number %lu references nonexistent SHT_SYMTAB_SHNDX "
          "section",
          kel_diag_object(obj), static_cast<unsigned long>(symoffset + i));
      std::free(made);
      return nullptr;
    }
  }
  return intsym_buf;
}

namespace kel_elf {

// Reads one symbol through a window of up to 512 raw records kept per object, so that nearby
// lookups share one file read. The window starts at the requested index: for index 1000 in a table
// of 1200 it covers 1000 to 1199, and a later request for 1150 uses slot 150. A request for 999
// loads a new window.
bool read_one_symbol(kel *obj, elf_shdr *symtab_hdr, size_t index,
                     elf_sym *isym) {
  constexpr uint32_t kWindow = 512;
  const kel_elf_size_info *bed = size_info(obj);
  const uint64_t entsize = bed->sizeof_sym;
  const uint64_t table_count = symtab_hdr->sh_size / entsize;
  kel_elf_read_index *ix = index < table_count ? read_index(obj) : nullptr;
  // The order of the tests matters: the unsigned subtraction is reached only once index is known
  // not to lie below the window's start.
  if (ix != nullptr &&
      (ix->sym_window_table != symtab_hdr || index < ix->sym_window_first ||
       index - ix->sym_window_first >= ix->sym_window_count)) {
    // The window is disowned before its buffers are overwritten. If a read then fails, no later
    // call can take the partly replaced bytes for valid records.
    ix->sym_window_table = nullptr;
    if (ix->sym_window == nullptr) {
      ix->sym_window = static_cast<uint8_t *>(kel_alloc(obj, kWindow * 24));
      ix->sym_window_shndx = static_cast<uint8_t *>(kel_alloc(obj, kWindow * 4));
    }
    const uint64_t count =
        table_count - index < kWindow ? table_count - index : kWindow;
    const elf_shdr *shndx_hdr = extension_of(obj, symtab_hdr);
    const bool has_shndx = shndx_hdr != nullptr && shndx_hdr->sh_size != 0;
    uint64_t pos = 0, spos = 0;
    // A window that cannot be read whole (the table runs past the end of
    // the file) leaves the lookup to the exact read of one record.
    const kel_error saved = kel_get_error();
    // The buffers hold 512 records of 24 bytes, the size of a 64-bit ELF symbol, so a larger
    // record size must not use them.
    if (ix->sym_window != nullptr && ix->sym_window_shndx != nullptr &&
        entsize <= 24 &&
        !__builtin_add_overflow(symtab_hdr->sh_offset, index * entsize, &pos) &&
        (!has_shndx ||
         !__builtin_add_overflow(shndx_hdr->sh_offset, index * 4, &spos)) &&
        read_at(obj, pos, ix->sym_window, count * entsize) &&
        (!has_shndx || read_at(obj, spos, ix->sym_window_shndx, count * 4))) {
      // Ownership is recorded only after both the symbols and any extension entries were read,
      // which is what the test below relies on.
      ix->sym_window_table = symtab_hdr;
      ix->sym_window_first = index;
      ix->sym_window_count = static_cast<uint32_t>(count);
      ix->sym_window_has_shndx = has_shndx;
    } else {
      // Failing to fill the window is not an error of the lookup, so the earlier error code is put
      // back before the single-record read gets its turn.
      kel_restore_error_code(saved);
    }
  }
  // Also taken for an index past the end of the table, for which ix was left null; the range
  // reader then rejects it with kel_error_bad_value.
  if (ix == nullptr || ix->sym_window_table != symtab_hdr) {
    uint8_t esym[24];
    uint8_t eshndx[4];
    return kel_elf_get_elf_syms(obj, symtab_hdr, 1, index, isym, esym,
                                eshndx) != nullptr;
  }
  const uint64_t k = index - ix->sym_window_first;
  if (!bed->swap_symbol_in(
          obj, ix->sym_window + k * entsize,
          ix->sym_window_has_shndx ? ix->sym_window_shndx + 4 * k : nullptr,
          isym)) {
    _kel_report(
        "%B symbol number %lu references nonexistent SHT_SYMTAB_SHNDX "
        "section",
        kel_diag_object(obj), static_cast<unsigned long>(index));
    return false;
  }
  return true;
}

}  // namespace kel_elf

// ---- Names and sections ----

const char *kel_elf_sym_name(kel *obj, elf_shdr *symtab_hdr, elf_sym *isym,
                             kel_section *sym_sec) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  unsigned int iname = isym->st_name;
  unsigned int shindex = symtab_hdr->sh_link;
  // Section symbols usually carry no name of their own. The name then comes from the header of the
  // section they stand for, which means switching to the section-name string table as well.
  if (iname == 0 && ELF_ST_TYPE(isym->st_info) == STT_SECTION &&
      isym->st_shndx < t->elf_section_count &&
      t->section_headers[isym->st_shndx] != nullptr) {
    iname = t->section_headers[isym->st_shndx]->sh_name;
    shindex = t->ehdr.e_shstrndx;
  }
  const char *name = kel_elf_string_from_elf_section(obj, shindex, iname);
  if (name == nullptr) return "(null)";
  // Only an empty name is replaced by the section's; a failed lookup has already returned
  // "(null)".
  if (sym_sec != nullptr && *name == '\0') name = sym_sec->name;
  return name;
}

// Null covers both an index without a header and a header with no section attached. The canonical
// reader turns either into the absolute section.
kel_section *kel_section_from_elf_index(kel *obj, unsigned int index) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  if (t == nullptr || index >= t->elf_section_count ||
      t->section_headers == nullptr || t->section_headers[index] == nullptr)
    return nullptr;
  return t->section_headers[index]->section;
}

// ---- The local-symbol cache ----

elf_sym *kel_sym_from_r_symndx(kel_elf_sym_cache *cache, kel *obj,
                               unsigned long r_symndx) {
  // Each index has exactly one possible slot, so indexes that differ by a multiple of the cache
  // size evict each other. The returned pointer refers to that slot and holds its symbol only
  // until another lookup replaces it.
  const unsigned ent = r_symndx % KEL_ELF_SYM_CACHE_SIZE;
  if (cache->owner != obj || cache->indices[ent] != r_symndx) {
    if (cache->owner != obj) {
      // Nothing of the previous object may answer for this one.
      for (uint64_t &index : cache->indices) index = ~uint64_t{0};
      cache->owner = obj;
    }
    // The slot no longer holds its old symbol once the read starts.
    cache->indices[ent] = ~uint64_t{0};
    kel_elf_object_data *t = kel_elf_tdata(obj);
    uint8_t esym[sizeof(Elf64_External_Sym)];
    uint8_t eshndx[sizeof(Elf_External_Sym_Shndx)];
    elf_sym isym;
    // Stack buffers sized for the 64-bit record, the larger of the two classes, and a local result
    // spare the heap on a cache miss.
    if (kel_elf_get_elf_syms(obj, &t->symtab_header, 1, r_symndx, &isym,
                             esym, eshndx) == nullptr)
      return nullptr;
    cache->syms[ent] = isym;
    // The slot is claimed only after the symbol is stored, so a failed read leaves it marked empty
    // and the next lookup tries again.
    cache->indices[ent] = r_symndx;
  }
  return &cache->syms[ent];
}

// ---- Canonical symbol tables ----

namespace {

constexpr uint32_t binding_flags(unsigned binding, uint32_t shndx) {
  switch (binding) {
    case STB_LOCAL: return KEL_SYM_LOCAL;
    case STB_GLOBAL:
      // An undefined or common global gets no binding flag, as its section already tells what it
      // is. Weak symbols keep their flag even when undefined.
      return shndx != SHN_UNDEF && shndx != SHN_COMMON ? KEL_SYM_GLOBAL : 0;
    case STB_WEAK: return KEL_SYM_WEAK;
    case STB_GNU_UNIQUE: return KEL_SYM_UNIQUE;
    default: return 0;
  }
}

// Indexed by the low four bits of st_info, so 16 entries cover every possible type. An st_info of
// 0x12 has binding 1 and type 2, giving KEL_SYM_GLOBAL | KEL_SYM_FUNCTION for a defined symbol.
constexpr uint32_t type_flags[16] = {
    0,                                       // STT_NOTYPE
    KEL_SYM_OBJECT,                          // STT_OBJECT
    KEL_SYM_FUNCTION,                        // STT_FUNC
    KEL_SYM_SECTION | KEL_SYM_DEBUGGING,     // STT_SECTION
    KEL_SYM_FILE | KEL_SYM_DEBUGGING,        // STT_FILE
    KEL_SYM_OBJECT | KEL_SYM_ELF_COMMON,     // STT_COMMON
    KEL_SYM_THREAD_LOCAL,                    // STT_TLS
    0,
    KEL_SYM_RELC,                            // STT_RELC
    KEL_SYM_SRELC,                           // STT_SRELC
    KEL_SYM_INDIRECT_FUNCTION,               // STT_GNU_IFUNC
    0, 0, 0, 0, 0,
};

// The section "COMMON" of an object whose symbols come from a plugin.
kel_section *plugin_common_section(kel *obj) {
  // A section that merely has the name is not enough: without KEL_SEC_COMMON it is passed over and
  // a new one is requested.
  kel_section *sec = kel_get_section_by_name(obj, "COMMON");
  if (sec != nullptr && (sec->flags & KEL_SEC_COMMON) != 0) return sec;
  return kel_make_section_with_flags(
      obj, "COMMON",
      KEL_SEC_ALLOC | KEL_SEC_COMMON | KEL_SEC_KEEP | KEL_SEC_EXCLUDE);
}

// Returns the number of symbols without the null entry at index 0, or -1 on failure. C fixes the
// external record layout. A non-null symptrs needs room for that number plus one, for the closing
// null pointer; with a null one the symbols are still converted but only the count is handed back.
template <class C>
long slurp_symbol_table(kel *obj, kel_symbol **symptrs, bool dynamic) {
  using Sym = typename C::Sym;
  kel_elf_object_data *t = kel_elf_tdata(obj);
  const kel_elf_backend_data *ebd = kel_elf_get_backend_data(obj);

  elf_shdr *hdr;
  elf_shdr *verhdr = nullptr;
  if (dynamic) {
    hdr = &t->dynsymtab_header;
    if (t->versym_index != 0) verhdr = &t->versym_header;
    if ((t->verdef_index != 0 && t->verdefs == nullptr) ||
        (t->verneed_index != 0 && t->verneeds == nullptr)) {
      if (!_kel_elf_slurp_version_tables(obj, false)) return -1;
    }
  } else {
    hdr = &t->symtab_header;
  }

  // The division drops a partial record at the end of the table.
  const uint64_t symcount = hdr->sh_size / sizeof(Sym);
  kel_elf_symbol *syms = nullptr;
  long made = 0;

  if (symcount != 0) {
    // The counts come from the file: the table must lie inside it before
    // anything is sized by them.
    if (!file_range_ok(obj, hdr->sh_offset, symcount * sizeof(Sym)))
      return -1;
    heap_block ext(kel_malloc(symcount * sizeof(Sym)));
    if (ext.p == nullptr) return -1;
    if (!read_at(obj, hdr->sh_offset, ext.p, symcount * sizeof(Sym)))
      return -1;

    heap_block shndx;
    elf_shdr *shndx_hdr = extension_of(obj, hdr);
    if (shndx_hdr != nullptr && shndx_hdr->sh_size != 0) {
      if (!file_range_ok(obj, shndx_hdr->sh_offset, symcount * 4)) return -1;
      shndx.p = kel_malloc(symcount * 4);
      if (shndx.p == nullptr ||
          !read_at(obj, shndx_hdr->sh_offset, shndx.p, symcount * 4))
        return -1;
    }

    heap_block versions;
    const uint8_t *version = nullptr;
    if (verhdr != nullptr) {
      const uint64_t vercount = verhdr->sh_size / 2;
      // A mismatch is reported but not fatal: the symbols are still read, with their version
      // fields left at zero.
      if (vercount != symcount) {
        _kel_report("%s: version count (%ld) does not match symbol count (%ld)",
                    static_cast<const char *>(obj->filename),
                    static_cast<long>(vercount), static_cast<long>(symcount));
      } else {
        versions.p = kel_elf::read_range(obj, verhdr->sh_offset, verhdr->sh_size);
        if (versions.p == nullptr) return -1;
        // Skips the 2-byte version of symbol 0, because the loop starts at symbol 1 and advances
        // this pointer in step.
        version = static_cast<const uint8_t *>(versions.p) + 2;
      }
    }

    // The pool memory is zeroed and has a slot for the null symbol too, so syms[i] matches ELF
    // index i.
    syms = static_cast<kel_elf_symbol *>(
        kel_zalloc2(obj, symcount, sizeof(kel_elf_symbol)));
    if (syms == nullptr) return -1;

    const kel_record_io io(obj);
    const bool sx = kel_elf::sign_extend_vma(obj);
    // Executables and shared objects store addresses in st_value, while relocatable files store
    // offsets within the section. Only the former need the section address subtracted.
    const bool relative =
        (obj->flags & (KEL_FLAG_EXECUTABLE | KEL_FLAG_DYNAMIC)) != 0;
    const uint32_t extra = dynamic ? KEL_SYM_DYNAMIC : 0;
    const Sym *esym = static_cast<const Sym *>(ext.p);
    const uint8_t *eshndx = static_cast<const uint8_t *>(shndx.p);
    kel_section *common = nullptr;
    void (*const processing)(kel *, kel_symbol *) = ebd->symbol_processing;

    for (uint64_t i = 1; i < symcount; ++i) {
      kel_elf_symbol *sym = &syms[i];
      elf_sym *isym = &sym->esym;
      if (!kel_elf::elfcode<C>::swap_symbol_in(
              io, sx, &esym[i], eshndx != nullptr ? eshndx + 4 * i : nullptr,
              isym)) {
        _kel_report(
            "%B symbol number %lu references nonexistent SHT_SYMTAB_SHNDX "
            "section",
            kel_diag_object(obj), static_cast<unsigned long>(i));
        return -1;
      }
      kel_symbol *s = &sym->symbol;
      s->owner = obj;
      // No section is passed, so an unnamed symbol that is not a section symbol keeps an empty
      // name.
      s->name = kel_elf_sym_name(obj, hdr, isym, nullptr);
      s->value = isym->st_value;

      const uint32_t shndx_value = isym->st_shndx;
      if (shndx_value == SHN_UNDEF) {
        s->section = kel_und_section_ptr;
      } else if (shndx_value == SHN_ABS) {
        s->section = kel_abs_section_ptr;
      } else if (shndx_value == SHN_COMMON) {
        if ((obj->flags & KEL_FLAG_PLUGIN) != 0) {
          // The section is looked up at the first common symbol and reused for the rest of the
          // table.
          if (common == nullptr) {
            common = plugin_common_section(obj);
            if (common == nullptr) return -1;
          }
          s->section = common;
        } else {
          s->section = kel_com_section_ptr;
        }
        // For a common symbol ELF keeps the alignment in st_value, so the canonical value takes
        // the size instead. The alignment remains available in the internal symbol.
        s->value = isym->st_size;
      } else {
        s->section = kel_section_from_elf_index(obj, shndx_value);
        if (s->section == nullptr) s->section = kel_abs_section_ptr;
      }
      // Makes the value relative to its section: 0x401020 in a section at 0x401000 becomes 0x20.
      // This must follow the choice of section above.
      if (relative) s->value -= s->section->vma;

      s->flags = binding_flags(ELF_ST_BIND(isym->st_info), shndx_value) |
                 type_flags[ELF_ST_TYPE(isym->st_info)] | extra;

      if (version != nullptr) {
        elf_versym iversym;
        _kel_elf_swap_versym_in(
            obj, reinterpret_cast<const Elf_External_Versym *>(version),
            &iversym);
        sym->version = iversym.vs_vers;
        version += 2;
      }
      // Runs last for each symbol, so the backend sees section, value, flags and version already
      // filled in.
      if (processing != nullptr) processing(obj, s);
    }
    made = static_cast<long>(symcount - 1);
  }

  // Called for an empty table as well, with syms null and a count of 0. Otherwise the count
  // includes the null symbol, unlike the value returned.
  if (ebd->symbol_table_read_hook != nullptr)
    ebd->symbol_table_read_hook(obj, syms, symcount);

  if (symptrs != nullptr) {
    // Shifts by one to leave out the null symbol. With 5 records, made is 4, entries 0 to 3 point
    // at syms[1] to syms[4], and entry 4 becomes the null end mark.
    for (long i = 0; i < made; ++i) symptrs[i] = &syms[i + 1].symbol;
    symptrs[made] = nullptr;
  }
  return made;
}

}  // namespace

// The class must match the object, because the record size decides the count: 48 bytes hold two
// 64-bit records of 24 bytes but three 32-bit ones of 16.
long kel_elf64_slurp_symbol_table(kel *obj, kel_symbol **symptrs,
                                  bool dynamic) {
  return slurp_symbol_table<kel_elf::Elf64>(obj, symptrs, dynamic);
}

long kel_elf32_slurp_symbol_table(kel *obj, kel_symbol **symptrs,
                                  bool dynamic) {
  return slurp_symbol_table<kel_elf::Elf32>(obj, symptrs, dynamic);
}
