// The symbol table of an ELF output written outside a link: the symbols
// reordered with the locals first, a section symbol for every section,
// each symbol's output index, and the ELF records built in memory.

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/diag.h"
#include "elf/write-support.h"
#include "kel.h"

namespace kel_elf {

namespace {

// The ELF record behind SYM, when its owner is an ELF object.
const kel_elf_symbol *elf_view(const kel_symbol *sym) {
  // The cast relies on the symbols of an ELF object being kel_elf_symbol records that begin with
  // the generic symbol, so the owner has to be checked first.
  return sym != nullptr && is_elf(sym->owner)
             ? reinterpret_cast<const kel_elf_symbol *>(sym)
             : nullptr;
}

// Decides which half of the table a symbol goes to. The back end's hook, if present, replaces the
// generic rules entirely, and common symbols count as global even without a flag saying so.
bool sym_is_global(kel *obj, kel_symbol *sym) {
  const kel_elf_backend_data *bed = bed_of(obj);
  if (bed->sym_is_global != nullptr) return bed->sym_is_global(obj, sym);
  if ((sym->flags & (KEL_SYM_GLOBAL | KEL_SYM_WEAK | KEL_SYM_UNIQUE)) != 0)
    return true;
  // An undefined symbol read as local stays local: making it global would
  // ask a later link to resolve it.
  if (kel_is_und_section(sym->section))
    return (sym->flags & KEL_SYM_LOCAL) == 0 || !is_elf(sym->owner);
  return kel_is_com_section(sym->section);
}

// Tells whether a section symbol should be left out of the output; other symbols are never ignored
// here. elf_map_symbols asks it both when counting and when placing.
bool ignore_section_sym(kel *obj, kel_symbol *sym) {
  if (sym == nullptr || (sym->flags & KEL_SYM_SECTION) == 0) return false;
  kel_section *sec = sym->section;
  if (sec == nullptr) return true;
  if (const kel_elf_symbol *v = elf_view(sym))
    if (v->esym.st_shndx != 0 && kel_is_abs_section(sec)) return true;
  if (sec->owner == obj) return false;
  // An input section's symbol can stand for the output section only if the input starts at its
  // beginning. At output_offset 0x40 the two would name different addresses, so the symbol is
  // dropped.
  if (sec->output_section != nullptr && sec->output_section->owner == obj &&
      sec->output_offset == 0)
    return false;
  if (kel_is_abs_section(sec)) return false;
  return true;
}

// The section whose section symbol SYM stands for in OBJ.
kel_section *section_of(kel *obj, kel_symbol *sym) {
  kel_section *s = sym->section;
  if (s != nullptr && s->owner != obj && s->output_section != nullptr)
    s = s->output_section;
  return s;
}

// A symbol's string-table entry while its name offset is not known yet.
constexpr kel_size_type kUnnamed = ~kel_size_type{0};

}  // namespace

// Replaces obj->output_symbols with a new array that has the locals first, as ELF requires, and
// gives each symbol its output index. It works in passes: find existing section symbols, count,
// then place. On success *local_count receives the number of locals.
bool elf_map_symbols(kel *obj, uint32_t *local_count) {
  kel_elf_output_data *od = output_of(obj);
  // The table is indexed by section index, so its size comes from the largest index rather than
  // from the number of sections. Without any sections it still gets one entry.
  int32_t max_index = 0;
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
    if (s->index > max_index) max_index = s->index;
  const uint32_t nsec = static_cast<uint32_t>(max_index) + 1;
  auto **sect_syms =
      static_cast<kel_symbol **>(kel_zalloc2(obj, nsec, sizeof(kel_symbol *)));
  if (sect_syms == nullptr) return false;
  // Kept in the output data because _kel_elf_symbol_from_kel_symbol later looks up section symbols
  // here.
  od->section_symbols = sect_syms;
  od->section_symbol_count = static_cast<int32_t>(nsec);

  kel_symbol **syms = obj->output_symbols;
  const uint32_t symcount = obj->symbol_count;
  for (uint32_t i = 0; i < symcount; ++i) {
    kel_symbol *sym = syms[i];
    // Only a section symbol with value 0 can represent its section. If several qualify for one
    // section, the last one is recorded.
    if ((sym->flags & KEL_SYM_SECTION) != 0 && sym->value == 0 &&
        !ignore_section_sym(obj, sym) && !kel_is_abs_section(sym->section)) {
      kel_section *s = section_of(obj, sym);
      if (s != nullptr && s->owner == obj && s->index >= 0 &&
          static_cast<uint32_t>(s->index) < nsec)
        sect_syms[s->index] = sym;
    }
  }

  uint64_t num_locals = 0, num_globals = 0;
  // Counting must apply the same tests as the placing loops below, because the counts fix both the
  // array size and the slot where the globals begin.
  for (uint32_t i = 0; i < symcount; ++i) {
    kel_symbol *sym = syms[i];
    if (sym_is_global(obj, sym))
      ++num_globals;
    else if (!ignore_section_sym(obj, sym))
      ++num_locals;
  }
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next) {
    // A section already represented in the caller's list needs no second symbol; the others
    // contribute their own.
    if (sect_syms[s->index] != nullptr) continue;
    if (s->symbol == nullptr) continue;
    if (sym_is_global(obj, s->symbol))
      ++num_globals;
    else
      ++num_locals;
  }

  const uint64_t total = num_locals + num_globals;
  // The extra slot holds the null pointer that ends the array.
  auto **new_syms = static_cast<kel_symbol **>(
      kel_alloc2(obj, total + 1, sizeof(kel_symbol *)));
  if (new_syms == nullptr) return false;
  // Two cursors fill the array in one pass and keep the relative order within each half. With 3
  // locals and 2 globals, the locals take slots 0 to 2 and the globals 3 and 4.
  uint64_t next_local = 0, next_global = num_locals;
  for (uint32_t i = 0; i < symcount; ++i) {
    kel_symbol *sym = syms[i];
    uint64_t slot;
    if (sym_is_global(obj, sym))
      slot = next_global++;
    else if (!ignore_section_sym(obj, sym))
      slot = next_local++;
    else
      continue;
    new_syms[slot] = sym;
    // Output indices start at 1, because entry 0 of an ELF symbol table is the null symbol. That
    // also leaves 0 free to mean that a symbol has no index.
    sym->client_word.i = slot + 1;
  }
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next) {
    if (sect_syms[s->index] != nullptr || s->symbol == nullptr) continue;
    kel_symbol *sym = s->symbol;
    sect_syms[s->index] = sym;
    const uint64_t slot = sym_is_global(obj, sym) ? next_global++ : next_local++;
    new_syms[slot] = sym;
    sym->client_word.i = slot + 1;
  }
  new_syms[total] = nullptr;
  obj->output_symbols = new_syms;
  obj->symbol_count = static_cast<uint32_t>(total);
  *local_count = static_cast<uint32_t>(num_locals);
  return true;
}

// Builds the symbol table and its string table in memory and fills in their section headers. The
// caller receives the string table as soon as it exists, so it has to free it even when a later
// step returns false.
bool swap_out_syms(kel *obj, kel_elf_strtab **strtab_out, bool relocatable) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  kel_elf_output_data *od = t->output_data;
  const kel_elf_backend_data *bed = bed_of(obj);
  const kel_elf_size_info *si = bed->size_info;

  uint32_t num_locals = 0;
  // Must come first: it sets symbol_count and the order of output_symbols, on which the sizes and
  // the loop below depend.
  if (!elf_map_symbols(obj, &num_locals)) return false;

  kel_elf_strtab *strtab = _kel_elf_strtab_init();
  if (strtab == nullptr) return false;
  *strtab_out = strtab;
  const uint64_t n = obj->symbol_count;

  elf_shdr *symtab_hdr = &t->symtab_header;
  symtab_hdr->sh_type = SHT_SYMTAB;
  symtab_hdr->sh_entsize = si->sizeof_sym;
  // One more than the symbol count, for the null symbol at the front.
  symtab_hdr->sh_size = (n + 1) * si->sizeof_sym;
  // ELF defines sh_info of a symbol table as the index of the first symbol that is not local. With
  // 3 locals at indices 1 to 3 that is 4.
  symtab_hdr->sh_info = num_locals + 1;
  symtab_hdr->sh_addralign = uint64_t{1} << si->log_file_align;
  t->strtab_header.sh_type = SHT_STRTAB;

  // Each symbol is converted as soon as it is built; only its string-table
  // entry waits for the table to be finalised, when its name offset is
  // stored into the converted record (st_name comes first in both classes).
  std::unique_ptr<kel_size_type[], decltype(&std::free)> names(
      static_cast<kel_size_type *>(kel_malloc2(n + 1, sizeof(kel_size_type))),
      &std::free);
  if (names == nullptr) return false;
  auto *outbound =
      static_cast<uint8_t *>(kel_alloc2(obj, n + 1, si->sizeof_sym));
  if (outbound == nullptr) return false;
  symtab_hdr->contents = outbound;

  uint8_t *shndx_out = nullptr;
  kel_elf_section_list *xnode = t->symtab_shndx_list;
  // The extended-index table runs parallel to the symbol table, with one 4-byte entry per symbol,
  // for section numbers too large for the 16-bit st_shndx field. It is built only if its section
  // was given a number.
  if (xnode != nullptr && xnode->ndx != 0) {
    shndx_out = static_cast<uint8_t *>(kel_zalloc2(obj, n + 1, 4));
    if (shndx_out == nullptr) return false;
    xnode->hdr.contents = shndx_out;
    xnode->hdr.sh_type = SHT_SYMTAB_SHNDX;
    xnode->hdr.sh_size = (n + 1) * 4;
    xnode->hdr.sh_addralign = 4;
    xnode->hdr.sh_entsize = 4;
  }

  {
    const elf_sym null_sym{};
    names[0] = kUnnamed;
    si->swap_symbol_out(obj, &null_sym, outbound, shndx_out);
  }

  const bool name_local_sections = bed->keep_section_symbol_names != nullptr &&
                                   bed->keep_section_symbol_names(obj);
  kel_symbol **syms = obj->output_symbols;
  for (uint64_t idx = 0; idx < n; ++idx) {
    kel_symbol *sym = syms[idx];
    const uint32_t flags = sym->flags;
    // Section symbols that are not global normally get no name, since the section they refer to
    // already identifies them. The back end can ask for the names to be kept.
    if ((flags & (KEL_SYM_SECTION | KEL_SYM_GLOBAL)) == KEL_SYM_SECTION &&
        !name_local_sections) {
      names[idx + 1] = kUnnamed;
    } else {
      const kel_size_type si_idx =
          _kel_elf_strtab_add(strtab, sym->name != nullptr ? sym->name : "",
                              true);
      // The failure value equals kUnnamed, so it has to be caught here; stored in names, it would
      // pass for a symbol without a name.
      if (si_idx == ~kel_size_type{0}) return false;
      names[idx + 1] = si_idx;
    }
    const kel_elf_symbol *view = elf_view(sym);
    elf_sym es{};
    kel_section *sec = sym->section;
    const bool common = (flags & KEL_SYM_SECTION) == 0 && sec != nullptr &&
                        kel_is_com_section(sec);
    if (common) {
      const uint64_t v = sym->value;
      // For a common symbol st_value holds the required alignment, not an address. A value from
      // the ELF input is kept; otherwise it is derived from the size and capped at 16, so 8 bytes
      // give 8 and 40 bytes give 16.
      es.st_value = view != nullptr && view->esym.st_value != 0
                        ? view->esym.st_value
                    : v >= 16 ? 16
                              : uint64_t{1} << kel_log2(v);
      es.st_size = v;
      es.st_shndx = _kel_elf_section_from_kel_section(obj, sec);
    } else {
      uint64_t value = sym->value;
      // Turns an offset within the input section into one within the output section. The rest of
      // the branch then works with the output section.
      if (sec != nullptr && sec->output_section != nullptr) {
        value += sec->output_offset;
        sec = sec->output_section;
      }
      // Relocatable files store section offsets, other outputs store addresses. Value 0x10 in an
      // input placed at offset 0x40 of a section at 0x401000 becomes 0x50 in the first case and
      // 0x401050 in the second.
      if (!relocatable && sec != nullptr) value += sec->vma;
      es.st_value = value;
      es.st_size = view != nullptr ? view->esym.st_size : 0;
      if (sec != nullptr && kel_is_abs_section(sec) && view != nullptr &&
          view->esym.st_shndx != 0) {
        // These symbols pointed at tables such as the symbol or string table, which have no
        // generic section and so appear as absolute. The index is translated to where the same
        // table sits in this output.
        uint32_t shndx = view->esym.st_shndx;
        switch (shndx) {
          case SHN_MAP_SYMTAB: shndx = t->symtab_index; break;
          case SHN_MAP_DYNSYMTAB: shndx = t->dynsymtab_index; break;
          case SHN_MAP_STRTAB: shndx = od->strtab_index; break;
          case SHN_MAP_SHSTRTAB: shndx = od->shstrtab_index; break;
          case SHN_MAP_SYMTAB_SHNDX:
            // Without an extended-index table the symbol is absolute.
            shndx = xnode != nullptr ? xnode->ndx : SHN_ABS;
            break;
          case SHN_ABS:
          case SHN_COMMON:
            shndx = SHN_ABS;
            break;
          default:
            // Other indices are left to the back end; without a hook the symbol is reported and
            // written as absolute.
            if (bed->symbol_section_index != nullptr) {
              shndx = bed->symbol_section_index(
                  obj, const_cast<kel_elf_symbol *>(view));
            } else {
              _kel_report(
                  "%B: Unable to handle section index %x in ELF symbol.  "
                  "Using ABS instead. (%x)",
                  kel_diag_object(obj), shndx, 0xfffffff2u);
              shndx = SHN_ABS;
            }
            break;
        }
        es.st_shndx = shndx;
      } else if (sec == nullptr) {
        es.st_shndx = SHN_ABS;
      } else {
        uint32_t shndx = _kel_elf_section_from_kel_section(obj, sec);
        // The symbol's section has no number in this output, so a section of the same name is
        // tried before giving up.
        if (shndx == SHN_UNREPRESENTABLE) {
          kel_section *o = kel_get_section_by_name(obj, sec->name);
          if (o == nullptr) {
            _kel_report(
                "Unable to find equivalent output section for symbol '%s' "
                "from section '%s'",
                sym->name != nullptr ? sym->name : "<Local sym>",
                sec->name != nullptr ? sec->name : "");
            kel_set_error(kel_error_invalid_operation);
            return false;
          }
          shndx = _kel_elf_section_from_kel_section(obj, o);
          KEL_ASSERT(shndx != SHN_UNREPRESENTABLE);
        }
        es.st_shndx = shndx;
      }
    }

    int type;
    // The first matching flag wins, so a symbol marked both thread-local and function becomes
    // STT_TLS.
    if ((flags & KEL_SYM_THREAD_LOCAL) != 0)
      type = STT_TLS;
    else if ((flags & KEL_SYM_INDIRECT_FUNCTION) != 0)
      type = STT_GNU_IFUNC;
    else if ((flags & KEL_SYM_FUNCTION) != 0)
      type = STT_FUNC;
    else if ((flags & KEL_SYM_OBJECT) != 0)
      type = STT_OBJECT;
    else if ((flags & KEL_SYM_RELC) != 0)
      type = STT_RELC;
    else if ((flags & KEL_SYM_SRELC) != 0)
      type = STT_SRELC;
    else
      type = STT_NOTYPE;
    // The section overrides the flags: whatever lies in a thread-local section must be STT_TLS, as
    // its value is used as an offset into the TLS template.
    if (sym->section != nullptr &&
        (sym->section->flags & KEL_SEC_THREAD_LOCAL) != 0)
      type = STT_TLS;
    // The back end sees the type chosen so far and may replace it, but section and file symbols
    // below get their fixed types regardless.
    if (view != nullptr && bed->output_symbol_type != nullptr)
      type = bed->output_symbol_type(
          const_cast<elf_sym *>(&view->esym), type);

    if ((flags & KEL_SYM_SECTION) != 0) {
      es.st_info = ELF_ST_INFO(
          (flags & KEL_SYM_GLOBAL) != 0 ? STB_GLOBAL : STB_LOCAL, STT_SECTION);
    } else if (sym->section != nullptr && kel_is_com_section(sym->section)) {
      int ctype;
      // A common symbol keeps only the thread-local distinction from the type worked out above.
      // Otherwise the object's conversion flags choose between STT_COMMON and STT_OBJECT, and
      // without them the symbol's own flag does.
      if (type == STT_TLS) {
        ctype = STT_TLS;
      } else if ((obj->flags & KEL_FLAG_CONVERT_ELF_COMMON) != 0) {
        ctype = (obj->flags & KEL_FLAG_ELF_COMMON_TYPE) != 0 ? STT_COMMON
                                                              : STT_OBJECT;
      } else {
        ctype = (flags & KEL_SYM_ELF_COMMON) != 0 ? STT_COMMON : STT_OBJECT;
      }
      es.st_info = ELF_ST_INFO(STB_GLOBAL, ctype);
    } else if (sym->section != nullptr && kel_is_und_section(sym->section)) {
      // Asks the same question as the sort in elf_map_symbols, so an undefined symbol placed among
      // the locals also gets local binding.
      es.st_info = ELF_ST_INFO((flags & KEL_SYM_WEAK) != 0 ? STB_WEAK
                               : !sym_is_global(obj, sym) ? STB_LOCAL
                                                          : STB_GLOBAL,
                               type);
    } else if ((flags & KEL_SYM_FILE) != 0) {
      es.st_info = ELF_ST_INFO(STB_LOCAL, STT_FILE);
    } else {
      // The order sets the precedence: local beats unique, unique beats weak, and weak beats
      // global. A symbol with none of these flags stays local.
      int bind = STB_LOCAL;
      if ((flags & KEL_SYM_LOCAL) != 0)
        bind = STB_LOCAL;
      else if ((flags & KEL_SYM_UNIQUE) != 0)
        bind = STB_GNU_UNIQUE;
      else if ((flags & KEL_SYM_WEAK) != 0)
        bind = STB_WEAK;
      else if ((flags & KEL_SYM_GLOBAL) != 0)
        bind = STB_GLOBAL;
      es.st_info = ELF_ST_INFO(bind, type);
    }
    // st_other carries the visibility, which the generic flags do not express, so it is copied
    // from the input record.
    if (view != nullptr) {
      es.st_other = view->esym.st_other;
      es.target_byte = view->esym.target_byte;
    }
    // Symbol idx goes to record idx + 1, after the null symbol, and its extended index goes to the
    // matching 4-byte entry.
    si->swap_symbol_out(obj, &es, outbound + (idx + 1) * si->sizeof_sym,
                        shndx_out != nullptr ? shndx_out + (idx + 1) * 4
                                             : nullptr);
  }

  // Names have no final offsets until the string table is finalised, so they are filled in only
  // now. Records marked kUnnamed keep the st_name of 0 they were converted with.
  _kel_elf_strtab_finalize(strtab);
  const auto put_name = obj->target->header_put_32;
  for (uint64_t i = 0; i <= n; ++i)
    if (names[i] != kUnnamed)
      put_name(_kel_elf_strtab_offset(strtab, names[i]) & 0xffffffffu,
               outbound + i * si->sizeof_sym);

  elf_shdr *sh = &t->strtab_header;
  // The size is read after finalising, when the layout of the strings is settled.
  sh->sh_size = _kel_elf_strtab_size(strtab);
  sh->sh_type = SHT_STRTAB;
  sh->sh_flags = bed->strtab_flags;
  sh->sh_addr = 0;
  sh->sh_entsize = 0;
  sh->sh_link = 0;
  sh->sh_info = 0;
  sh->sh_addralign = 1;
  return true;
}

}  // namespace kel_elf

using namespace kel_elf;

// Returns the output index of *symp, or -1 with an error set. It relies on elf_map_symbols having
// stored the indices in client_word before.
int _kel_elf_symbol_from_kel_symbol(kel *obj, kel_symbol **symp) {
  kel_symbol *sym = *symp;
  const uint32_t idx = static_cast<uint32_t>(sym->client_word.i);
  if (idx != 0) return static_cast<int>(idx);
  // A section symbol that is not itself in the table can be replaced by the one recorded for its
  // section, or for the output section that its section went into.
  if ((sym->flags & KEL_SYM_SECTION) != 0 && sym->section != nullptr) {
    kel_section *sec = sym->section;
    if (sec->owner != obj && sec->output_section != nullptr)
      sec = sec->output_section;
    kel_elf_output_data *od = output_of(obj);
    if (sec->owner == obj && od->section_symbols != nullptr &&
        sec->index >= 0 && sec->index < od->section_symbol_count &&
        od->section_symbols[sec->index] != nullptr) {
      const uint32_t i = static_cast<uint32_t>(
          od->section_symbols[sec->index]->client_word.i);
      // Stores the index in this symbol too, so that the next call returns at the first test.
      sym->client_word.i = i;
      if (i != 0) return static_cast<int>(i);
    }
  }
  _kel_report("%B: symbol `%s' required but not present",
              kel_diag_object(obj), sym->name != nullptr ? sym->name : "");
  kel_set_error(kel_error_no_symbols);
  return -1;
}
