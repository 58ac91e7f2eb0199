// The COFF symbol table of PE images and objects: the record converters,
// the raw records and their normalised table, the canonical symbols with
// their line tables, and the symbol operations of the target vectors.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "coff/coff-internal.h"
#include "core/diag.h"
#include "core/file-range.h"
#include "kel.h"
#include "kel/coff.h"
#include "kel/lineinfo.h"
#include "kel/symbol.h"

using kel_coff::backend;

namespace {

bool is_function_type(const kel_coff_object_data *c, unsigned type) {
  // Compares the first derived type with the code for a function. With a mask of 0x30 and a shift
  // of 4 this is the same test as is_pe_function_type, but the layout comes from the object's own
  // data.
  return (type & c->type_derived_mask) == (2u << c->type_base_shift);
}

// Bits 4 and 5 hold the first derived type, and 2 there means function. 0x20 and 0x24 pass,
// whatever the base type in the low bits; 0x90, a pointer to a function, has 1 there and fails.
bool is_pe_function_type(unsigned type) { return (type & 0x30) == 0x20; }

// Which form an aux record of a symbol of TYPE and SCLASS takes.
enum class aux_form { file, section, symbol };

// Nothing in an aux record says which layout it has, so the form follows from the owning symbol.
// Reader and writer both ask here and so agree. A static symbol carries section data only when its
// type is T_NULL; a static function falls to the symbol form.
aux_form form_of(int type, int sclass) {
  if (sclass == C_FILE) return aux_form::file;
  if ((sclass == C_STAT || sclass == C_LEAFSTAT || sclass == C_HIDDEN) &&
      type == T_NULL)
    return aux_form::section;
  return aux_form::symbol;
}

// Tells which half of the overlapping function/array area is in use: line pointer and end index
// for functions, blocks and tags, four array dimensions for the rest. Both aux converters must use
// the same answer.
bool aux_has_fcn(int type, int sclass) {
  return sclass == C_BLOCK || sclass == C_FCN || is_pe_function_type(type) ||
         sclass == C_STRTAG || sclass == C_UNTAG || sclass == C_ENTAG;
}

// Finds a section holding VALUE within 4 GiB above its address.
bool abs_finder(const kel_section *sec, uint64_t value) {
  // The first comparison guards the subtraction, which would wrap for a value below the section.
  // The distance must fit the 32-bit value field of a record.
  return sec->vma <= value && value - sec->vma < (uint64_t{1} << 32);
}

// A pool copy of NAME, at most MAX bytes, terminated.
char *copy_name(kel *obj, const char *name, size_t max) {
  // The source may fill its field completely and have no terminator, so the length is bounded by
  // MAX.
  const size_t len = strnlen(name, max);
  auto *copy = static_cast<char *>(kel_alloc(obj, len + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, name, len);
  copy[len] = '\0';
  return copy;
}

}  // namespace

// ---- Record converters ----


namespace {

// The fields of a symbol record, without the section-class rule.
void decode_sym_fields(kel *obj, const void *raw, coff_syment *in) {
  const kel_record_io io(obj);
  const auto *ext = kel_record_at<coff_external_syment>(raw);
  std::memset(in, 0, sizeof *in);
  // The first byte decides between the two name forms. An inline name cannot start with a zero, so
  // a zero there means that the second word is a string-table offset.
  if (ext->Name.ShortName[0] != 0) {
    std::memcpy(in->n.short_name, ext->Name.ShortName, 8);
  } else {
    in->n.l.name_zeroes = 0;
    in->n.l.name_offset = static_cast<uint32_t>(io.get(ext->Name.LongName.Offset));
  }
  in->value = io.get(ext->Value);
  // Section numbers are signed: a stored 0xffff has to come out as -1, the number of absolute
  // symbols.
  in->section_number = static_cast<int32_t>(io.get_signed(ext->SectionNumber));
  in->type = static_cast<uint16_t>(io.get(ext->Type));
  in->storage_class = static_cast<uint8_t>(io.get(ext->StorageClass));
  in->aux_count = static_cast<uint8_t>(io.get(ext->NumberOfAuxSymbols));
}

}  // namespace

extern "C" {

// Decodes a record and then rewrites the section class into C_STAT, so later code sees an ordinary
// static symbol. This step can add a section to the object, which is why find_comdat_symbol uses
// decode_sym_fields instead.
KEL_API void _kel_pei_swap_sym_in(kel *obj, const void *raw, void *internal) {
  auto *in = static_cast<coff_syment *>(internal);
  decode_sym_fields(obj, raw, in);
  if (in->storage_class != C_SECTION) return;
  in->value = 0;
  if (in->section_number != 0) {
    in->storage_class = C_STAT;
    return;
  }
  // A section symbol without a section number names its section.
  char buf[9];
  const char *name = _kel_coff_internal_syment_name(obj, in, buf);
  // The converter returns nothing, so a failure shows only in the error state and in the record,
  // which keeps class C_SECTION and section number 0. coff_classify_symbol then calls it
  // undefined.
  if (name == nullptr) {
    _kel_report("%B: unable to find name for empty section", kel_diag_object(obj));
    kel_set_error(kel_error_invalid_target);
    return;
  }
  kel_section *sec = kel_get_section_by_name(obj, name);
  // A section of that name serves only if it has a number, since the symbol refers to its section
  // by number.
  if (sec != nullptr && sec->output_index != 0) {
    in->section_number = sec->output_index;
    in->storage_class = C_STAT;
    return;
  }
  // The new section gets one more than the highest number in use: with sections 1 to 5 it becomes
  // 6, so no existing symbol can refer to it by accident.
  int32_t unused = 0;
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
    if (s->output_index > unused) unused = s->output_index;
  ++unused;
  // An inline name lives in the local buffer and would be gone after the return, so the section
  // gets a pool copy. A string-table name is already in the pool.
  if (name == buf) {
    name = copy_name(obj, buf, 8);
    if (name == nullptr) {
      _kel_report("%B: out of memory creating name for empty section",
                  kel_diag_object(obj));
      return;
    }
  }
  sec = kel_make_section_anyway_with_flags(
      obj, name, KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_DATA | KEL_SEC_HAS_CONTENTS);
  if (sec == nullptr) {
    _kel_report("%B: unable to create fake empty section", kel_diag_object(obj));
    return;
  }
  sec->vma = sec->lma = 0;
  sec->size = 0;
  sec->file_offset = sec->reloc_file_offset = sec->line_file_offset = 0;
  sec->reloc_count = sec->line_count = 0;
  sec->client_data = nullptr;
  sec->alignment_power = 2;
  sec->output_index = unused;
  in->section_number = unused;
  in->storage_class = C_STAT;
  // The table of sections by number no longer holds every section.
  if (kel_coff_object_data *c = kel_coff_data(obj)) {
    c->sections_by_number = nullptr;
    c->sections_by_number_count = 0;
  }
}

KEL_API unsigned _kel_pei_swap_sym_out(kel *obj, const void *internal, void *raw) {
  const kel_record_io io(obj);
  // The const is cast away because the absolute-value step below can change the record; the caller
  // then sees the new value and section number in its own copy.
  auto *in = const_cast<coff_syment *>(static_cast<const coff_syment *>(internal));
  auto *ext = kel_record_at<coff_external_syment>(raw);
  if (in->n.short_name[0] != 0) {
    std::memcpy(ext->Name.ShortName, in->n.short_name, 8);
  } else {
    io.put(0, ext->Name.LongName.Zeroes);
    io.put(in->n.l.name_offset, ext->Name.LongName.Offset);
  }
  // An absolute value above 32 bits does not fit the field. It is expressed relative to the first
  // section that lies within 4 GiB below it: 0x140001010 with a section at 0x140001000 becomes
  // 0x10 in that section.
  if (in->value > 0xffffffffu && in->section_number == N_ABS) {
    for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
      if (abs_finder(s, in->value)) {
        in->value -= s->vma;
        in->section_number = s->output_index;
        break;
      }
  }
  io.put(in->value, ext->Value);
  // The number is widened with its sign first, so -1 reaches the writer as all ones and keeps its
  // meaning when cut to the field's width.
  io.put(static_cast<uint64_t>(static_cast<int64_t>(in->section_number)),
         ext->SectionNumber);
  io.put(in->type, ext->Type);
  io.put(in->storage_class, ext->StorageClass);
  io.put(in->aux_count, ext->NumberOfAuxSymbols);
  return COFF_SYMESZ;
}

KEL_API void _kel_pei_swap_aux_in(kel *obj, const void *raw, int type, int sclass,
                                  int, int, void *internal) {
  const kel_record_io io(obj);
  const auto *ext = kel_record_at<coff_external_auxent>(raw);
  auto *in = static_cast<coff_auxent *>(internal);
  // The forms overlay one another, so the record is cleared first; fields that the chosen form
  // does not set then read as zero.
  std::memset(in, 0, sizeof *in);
  switch (form_of(type, sclass)) {
    case aux_form::file:
      if (ext->File.Name[0] != 0) {
        std::memcpy(in->file.n.file_name, ext->File.Name, sizeof ext->File.Name);
      } else {
        in->file.n.l.name_zeroes = 0;
        in->file.n.l.name_offset =
            static_cast<uint32_t>(io.get(ext->File.LongName.Offset));
      }
      return;
    case aux_form::section:
      in->scn.scn_length = static_cast<uint32_t>(io.get(ext->Section.Length));
      in->scn.scn_reloc_count =
          static_cast<uint16_t>(io.get(ext->Section.NumberOfRelocations));
      in->scn.scn_line_count =
          static_cast<uint16_t>(io.get(ext->Section.NumberOfLinenumbers));
      in->scn.scn_checksum = static_cast<uint32_t>(io.get(ext->Section.CheckSum));
      in->scn.scn_associated = static_cast<uint16_t>(io.get(ext->Section.Number));
      in->scn.scn_selection = static_cast<uint8_t>(io.get(ext->Section.Selection));
      return;
    case aux_form::symbol:
      break;
  }
  in->sym.tag_index = static_cast<uint32_t>(io.get(ext->Sym.TagIndex));
  in->sym.tv_index = static_cast<uint16_t>(io.get(ext->Sym.TvIndex));
  // The choice between function data and dimensions is wider than the size test below. A C_BLOCK
  // symbol takes the function area here but still uses the line and size pair there.
  if (aux_has_fcn(type, sclass)) {
    in->sym.fcnary.fcn.line_ptr =
        static_cast<int32_t>(io.get(ext->Sym.FcnAry.Function.PointerToLinenumber));
    in->sym.fcnary.fcn.end_index =
        static_cast<uint32_t>(io.get(ext->Sym.FcnAry.Function.EndIndex));
  } else {
    for (int i = 0; i < 4; ++i)
      in->sym.fcnary.dimensions[i] =
          static_cast<uint16_t>(io.get(ext->Sym.FcnAry.Dimension[i]));
  }
  if (is_pe_function_type(static_cast<unsigned>(type))) {
    in->sym.misc.total_size = static_cast<uint32_t>(io.get(ext->Sym.Misc.TotalSize));
  } else {
    in->sym.misc.lnsz.decl_line =
        static_cast<uint16_t>(io.get(ext->Sym.Misc.LnSz.Linenumber));
    in->sym.misc.lnsz.decl_size = static_cast<uint16_t>(io.get(ext->Sym.Misc.LnSz.Size));
  }
}

KEL_API unsigned _kel_pei_swap_aux_out(kel *obj, const void *internal, int type,
                                       int sclass, int, int, void *raw) {
  const kel_record_io io(obj);
  const auto *in = static_cast<const coff_auxent *>(internal);
  auto *ext = kel_record_at<coff_external_auxent>(raw);
  // Bytes that the chosen form does not cover go out as zeros, so the output does not depend on
  // what the buffer held before.
  std::memset(ext, 0, sizeof *ext);
  switch (form_of(type, sclass)) {
    case aux_form::file:
      if (in->file.n.file_name[0] != 0) {
        std::memcpy(ext->File.Name, in->file.n.file_name, sizeof ext->File.Name);
      } else {
        io.put(0, ext->File.LongName.Zeroes);
        io.put(in->file.n.l.name_offset, ext->File.LongName.Offset);
      }
      return COFF_AUXESZ;
    case aux_form::section:
      io.put(in->scn.scn_length, ext->Section.Length);
      io.put(in->scn.scn_reloc_count, ext->Section.NumberOfRelocations);
      io.put(in->scn.scn_line_count, ext->Section.NumberOfLinenumbers);
      io.put(in->scn.scn_checksum, ext->Section.CheckSum);
      io.put(in->scn.scn_associated, ext->Section.Number);
      io.put(in->scn.scn_selection, ext->Section.Selection);
      return COFF_AUXESZ;
    case aux_form::symbol:
      break;
  }
  io.put(in->sym.tag_index, ext->Sym.TagIndex);
  io.put(in->sym.tv_index, ext->Sym.TvIndex);
  if (aux_has_fcn(type, sclass)) {
    // The line pointer is held as signed, so it is brought back to 32 unsigned bits before it is
    // widened; otherwise a value above 0x7fffffff would be sign-extended.
    io.put(static_cast<uint32_t>(in->sym.fcnary.fcn.line_ptr),
           ext->Sym.FcnAry.Function.PointerToLinenumber);
    io.put(in->sym.fcnary.fcn.end_index, ext->Sym.FcnAry.Function.EndIndex);
  } else {
    for (int i = 0; i < 4; ++i)
      io.put(in->sym.fcnary.dimensions[i], ext->Sym.FcnAry.Dimension[i]);
  }
  if (is_pe_function_type(static_cast<unsigned>(type))) {
    io.put(in->sym.misc.total_size, ext->Sym.Misc.TotalSize);
  } else {
    io.put(in->sym.misc.lnsz.decl_line, ext->Sym.Misc.LnSz.Linenumber);
    io.put(in->sym.misc.lnsz.decl_size, ext->Sym.Misc.LnSz.Size);
  }
  return COFF_AUXESZ;
}

KEL_API void _kel_pei_swap_lineno_in(kel *obj, const void *raw, void *internal) {
  const kel_record_io io(obj);
  const auto *ext = kel_record_at<coff_external_lineno>(raw);
  auto *in = static_cast<coff_lineno *>(internal);
  // The address doubles as a symbol index when the line number is 0. The converter keeps it raw,
  // and read_line_table tells the two cases apart.
  in->l_addr = static_cast<uint32_t>(io.get(ext->Address));
  in->l_lnno = static_cast<uint32_t>(io.get(ext->Linenumber));
}

KEL_API unsigned _kel_pei_swap_lineno_out(kel *obj, const void *internal, void *raw) {
  const kel_record_io io(obj);
  const auto *in = static_cast<const coff_lineno *>(internal);
  auto *ext = kel_record_at<coff_external_lineno>(raw);
  io.put(in->l_addr, ext->Address);
  io.put(in->l_lnno, ext->Linenumber);
  return COFF_LINESZ;
}

// The PE32+ converters behave as the PE32 ones.
KEL_API void _kel_pex64i_swap_sym_in(kel *obj, const void *raw, void *internal) {
  _kel_pei_swap_sym_in(obj, raw, internal);
}
KEL_API unsigned _kel_pex64i_swap_sym_out(kel *obj, const void *internal, void *raw) {
  return _kel_pei_swap_sym_out(obj, internal, raw);
}
KEL_API void _kel_pex64i_swap_aux_in(kel *obj, const void *raw, int type, int sclass,
                                     int index, int count, void *internal) {
  _kel_pei_swap_aux_in(obj, raw, type, sclass, index, count, internal);
}
KEL_API unsigned _kel_pex64i_swap_aux_out(kel *obj, const void *internal, int type,
                                          int sclass, int index, int count,
                                          void *raw) {
  return _kel_pei_swap_aux_out(obj, internal, type, sclass, index, count, raw);
}
KEL_API void _kel_pex64i_swap_lineno_in(kel *obj, const void *raw, void *internal) {
  _kel_pei_swap_lineno_in(obj, raw, internal);
}
KEL_API unsigned _kel_pex64i_swap_lineno_out(kel *obj, const void *internal,
                                             void *raw) {
  return _kel_pei_swap_lineno_out(obj, internal, raw);
}

// ---- Raw records and the string table ----

KEL_API bool _kel_coff_get_external_symbols(kel *obj) {
  kel_coff_object_data *c = kel_coff_data(obj);
  if (c == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  // The records are read once and shared until _kel_coff_free_symbols drops the pointer; a later
  // call then reads them from the file again.
  if (c->raw_symbols != nullptr) return true;
  uint64_t size;
  if (__builtin_mul_overflow(c->raw_symbol_count, uint64_t{backend(obj)->symesz}, &size)) {
    _kel_report("%B: corrupt symbol count: %#" PRIx64, kel_diag_object(obj),
                c->raw_symbol_count);
    kel_set_error(kel_error_bad_value);
    return false;
  }
  // No symbols is a success that leaves raw_symbols null. Callers that need records must test the
  // pointer as well as the result, as get_comdat_index does.
  if (size == 0) return true;
  // The count comes from the file, so the range is checked before memory is asked for. Otherwise a
  // corrupt header could demand an enormous buffer.
  if (!kel_file_range_exists(obj, static_cast<uint64_t>(c->symbol_table_offset), size,
                             kel_error_file_truncated)) {
    if (kel_get_error() != kel_error_system_call)
      _kel_report("%B: corrupt symbol count: %#" PRIx64, kel_diag_object(obj),
                  c->raw_symbol_count);
    return false;
  }
  // The records live in the object's pool: an object whose recognition
  // is undone by a later candidate loses its format data without a
  // cleanup, and its pool still goes with it.
  void *buf = kel_alloc(obj, size);
  if (buf == nullptr) return false;
  if (!kel_read_exact_at(obj, static_cast<uint64_t>(c->symbol_table_offset), buf, size,
                         kel_error_file_truncated))
    return false;
  c->raw_symbols = buf;
  return true;
}

// BUF must hold 9 bytes. The result is either BUF itself or a pointer into the string table, so
// callers compare it with BUF to learn whether the name outlasts their buffer.
KEL_API const char *_kel_coff_internal_syment_name(kel *obj, const coff_syment *sym,
                                                   char *buf) {
  if (sym->n.l.name_zeroes == 0 && sym->n.l.name_offset != 0) {
    // Offsets 1 to 3 would point into the table's own length word, where no name can start. Offset
    // 0 does not come here; with both words zero the inline path gives an empty name.
    if (sym->n.l.name_offset < 4) {
      kel_assert(KEL_SOURCE_NAME, __LINE__);
      return nullptr;
    }
    const kel_coff_object_data *c = kel_coff_data(obj);
    const char *strings = c != nullptr && c->strings != nullptr ? c->strings
                                                                : _kel_coff_read_string_table(obj);
    if (strings == nullptr) return nullptr;
    // Checked here because the offset comes from the file. The table ends with a NUL, so an offset
    // below the size still gives a terminated string.
    if (sym->n.l.name_offset >= c->strings_size) return nullptr;
    return strings + sym->n.l.name_offset;
  }
  std::memcpy(buf, sym->n.short_name, 8);
  buf[8] = '\0';
  return buf;
}

// Drops pointers only; the memory stays in the pool, so names taken from the string table remain
// valid. The two keep flags prevent this for the records and for the strings separately.
KEL_API bool _kel_coff_free_symbols(kel *obj) {
  kel_coff_object_data *c = kel_coff_data(obj);
  if (c == nullptr) return true;
  if (!c->keep_syms) c->raw_symbols = nullptr;
  // The string table lives in the object's pool.
  if (!c->keep_strings && c->strings != nullptr) {
    c->strings = nullptr;
    c->strings_size = 0;
  }
  return true;
}

// ---- The normalised table ----

namespace {

// Marks which fields of an aux record refer to other table slots. The references stay slot
// numbers; the fix bits only say that the numbers are usable. A back-end hook that returns true
// takes over the whole job.
void pointerize_aux(kel *obj, const kel_coff_combined_entry *symbol,
                    kel_coff_combined_entry *aux) {
  const kel_coff_object_data *c = kel_coff_data(obj);
  const kel_coff_backend_data *bd = backend(obj);
  if (bd->pointerize_aux_hook != nullptr &&
      bd->pointerize_aux_hook(obj, c->normalized_table,
                              const_cast<kel_coff_combined_entry *>(symbol), 0, aux))
    return;
  const unsigned type = symbol->u.syment.type;
  const unsigned sclass = symbol->u.syment.storage_class;
  // Section and file aux records hold lengths, counts or a name where the others hold a tag index,
  // so marking them would make slot references out of plain data.
  if ((sclass == C_STAT && type == T_NULL) || sclass == C_FILE) return;
  coff_auxent &a = aux->u.auxent;
  // The end index is marked only if it is above 0 and inside the table. Zero means that no end was
  // recorded, and the signed comparison also turns away values above 0x7fffffff.
  if ((is_function_type(c, type) || sclass == C_STRTAG || sclass == C_UNTAG ||
       sclass == C_ENTAG || sclass == C_BLOCK || sclass == C_FCN) &&
      static_cast<int32_t>(a.sym.fcnary.fcn.end_index) > 0 &&
      a.sym.fcnary.fcn.end_index < c->raw_symbol_count)
    aux->fix |= KEL_COFF_FIX_END;
  // An index past the table gets no mark, so code that follows marked references stays inside the
  // table.
  if (a.sym.tag_index < c->raw_symbol_count) aux->fix |= KEL_COFF_FIX_TAG;
}

}  // namespace

// Works in two passes over one array with a slot for each raw record, so that file indexes are
// also array indexes. The first pass converts symbols and their aux records; the second resolves
// names, which needs the string table. The result is cached in the object.
KEL_API kel_coff_combined_entry *coff_get_normalized_symtab(kel *obj) {
  kel_coff_object_data *c = kel_coff_data(obj);
  if (c == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return nullptr;
  }
  if (c->normalized_table != nullptr) return c->normalized_table;
  if (!_kel_coff_get_external_symbols(obj)) return nullptr;
  const kel_coff_backend_data *bd = backend(obj);
  const uint64_t count = c->raw_symbol_count;
  uint64_t bytes;
  if (__builtin_mul_overflow(count, uint64_t{sizeof(kel_coff_combined_entry)}, &bytes)) {
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  auto *table = static_cast<kel_coff_combined_entry *>(kel_zalloc(obj, bytes));
  // An empty table asks for zero bytes, and a null pointer is then not a failure;
  // coff_slurp_symbol_table makes the same allowance.
  if (table == nullptr && bytes != 0) return nullptr;
  c->normalized_table = table;  // seen by the aux hook while filling

  const auto *raw = static_cast<const uint8_t *>(c->raw_symbols);
  for (uint64_t i = 0; i < count;) {
    kel_coff_combined_entry *sym = &table[i];
    bd->swap_sym_in(obj, raw + i * bd->symesz, &sym->u.syment);
    sym->is_symbol = true;
    const unsigned naux = sym->u.syment.aux_count;
    // The aux records must fit behind their symbol. With 10 records and a symbol at 8 only slot 9
    // is left, so a count of 2 is refused. The subtraction cannot wrap, as i is below the count.
    if (naux > count - i - 1) {
      // The table stays in the pool: releasing it would release what the
      // converters made after it, an empty section they added among them.
      c->normalized_table = nullptr;
      kel_set_error(kel_error_bad_value);
      return nullptr;
    }
    for (unsigned k = 1; k <= naux; ++k) {
      kel_coff_combined_entry *aux = &table[i + k];
      bd->swap_aux_in(obj, raw + (i + k) * bd->auxesz, sym->u.syment.type,
                      sym->u.syment.storage_class, static_cast<int>(k - 1),
                      static_cast<int>(naux), &aux->u.auxent);
      aux->is_symbol = false;
      pointerize_aux(obj, sym, aux);
    }
    i += 1 + naux;
  }

  // Set before the release below, which would otherwise drop the string table that the name pass
  // needs. The raw records go unless keep_syms holds them, as the array now has their contents.
  c->keep_strings = true;
  _kel_coff_free_symbols(obj);

  static const char empty[] = "";
  for (uint64_t i = 0; i < count;) {
    coff_syment &s = table[i].u.syment;
    const unsigned naux = s.aux_count;
    // For a file symbol the useful name is the source file in its first aux record, not the
    // symbol's own name. The first pass has shown that slot i + 1 exists when the count is above
    // 0.
    if (s.storage_class == C_FILE && naux > 0) {
      const coff_auxent &a = table[i + 1].u.auxent;
      if (a.file.n.l.name_zeroes != 0) {
        s.name = copy_name(obj, a.file.n.file_name, bd->filnmlen);
        if (s.name == nullptr) return nullptr;
      } else {
        const char *strings = _kel_coff_read_string_table(obj);
        if (strings == nullptr) return nullptr;
        // A bad offset costs only this one name: the symbol gets a marker text and the rest of the
        // table stays usable.
        s.name = a.file.n.l.name_offset < c->strings_size
                     ? strings + a.file.n.l.name_offset
                     : _("<corrupt>");
      }
    } else if (s.n.l.name_zeroes != 0) {
      s.name = copy_name(obj, s.n.short_name, 8);
      if (s.name == nullptr) return nullptr;
    } else if (s.n.l.name_offset == 0) {
      s.name = empty;
    } else {
      const char *strings = _kel_coff_read_string_table(obj);
      if (strings == nullptr) return nullptr;
      s.name = s.n.l.name_offset < c->strings_size ? strings + s.n.l.name_offset
                                                    : _("<corrupt>");
    }
    i += 1 + naux;
  }
  return table;
}

// Maps a section number from a symbol to a section and returns the undefined section for a number
// without one, so the result can be used without a null test. The lookup table is built at the
// first call and built anew after _kel_pei_swap_sym_in adds a section.
KEL_API kel_section *coff_section_from_kel_index(kel *obj, int index) {
  if (index == N_UNDEF) return kel_und_section_ptr;
  if (index == N_ABS || index == N_DEBUG) return kel_abs_section_ptr;
  kel_coff_object_data *c = kel_coff_data(obj);
  if (c != nullptr && c->sections_by_number == nullptr) {
    int32_t most = 0;
    for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
      if (s->output_index > most) most = s->output_index;
    // The array is indexed by the number itself, so its size is the highest number plus one and
    // slot 0 stays empty. Without memory for it the function still works through the list walk at
    // the end.
    auto **table = static_cast<kel_section **>(
        kel_zalloc(obj, (static_cast<uint64_t>(most) + 1) * sizeof(kel_section *)));
    if (table != nullptr) {
      // The first section of each number wins.
      for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
        if (s->output_index > 0 && table[s->output_index] == nullptr)
          table[s->output_index] = s;
      c->sections_by_number = table;
      c->sections_by_number_count = static_cast<uint32_t>(most) + 1;
    }
  }
  if (c != nullptr && c->sections_by_number != nullptr) {
    // The lower bound matters as well as the upper one: numbers come from the file, and a negative
    // one other than the two special values above would index before the array.
    if (index > 0 && static_cast<uint32_t>(index) < c->sections_by_number_count &&
        c->sections_by_number[index] != nullptr)
      return c->sections_by_number[index];
    return kel_und_section_ptr;
  }
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
    if (s->output_index == index) return s;
  return kel_und_section_ptr;
}

// ---- Canonical symbols ----

KEL_API int coff_classify_symbol(kel *obj, coff_syment *sym) {
  switch (sym->storage_class) {
    case C_EXT:
    case 23:
    case C_NT_WEAK:
    case C_WEAKEXT:
      // An undefined symbol with a nonzero value is a common symbol, and the value is its size.
      // Value 0 is a plain reference, and a value of 16 asks for 16 bytes.
      if (sym->section_number == N_UNDEF)
        return sym->value == 0 ? coff_symbol_kind_undefined : coff_symbol_kind_common;
      return coff_symbol_kind_global;
    case C_STAT:
      return coff_symbol_kind_local;
    case C_SECTION:
      // Clears the value in the caller's record too, since a section symbol stands for the start
      // of its section.
      sym->value = 0;
      return sym->section_number == N_UNDEF ? coff_symbol_kind_undefined
                                            : coff_symbol_kind_pe_section;
    default:
      break;
  }
  // Only a warning: the symbol still counts as local, and coff_section_from_kel_index gives it the
  // undefined section.
  if (sym->section_number == N_UNDEF)
    _kel_report("warning: %B: local symbol `%s' has no section", kel_diag_object(obj),
                sym->name != nullptr ? sym->name : "");
  return coff_symbol_kind_local;
}

namespace {

// Orders pointers to function start entries by the symbol's value. The values are compared and not
// subtracted, since a difference of two addresses may not fit the int result.
int sort_func_alent(const void *a, const void *b) {
  const auto *x = *static_cast<const coff_lineno_cache *const *>(a);
  const auto *y = *static_cast<const coff_lineno_cache *const *>(b);
  const kel_coff_symbol *s1 = x->u.sym;
  const kel_coff_symbol *s2 = y->u.sym;
  if (s1 == nullptr || s2 == nullptr) return 0;
  if (s1->symbol.value < s2->symbol.value) return -1;
  if (s1->symbol.value > s2->symbol.value) return 1;
  return 0;
}

// Reads the line numbers of SEC and hangs each function's run on its
// symbol.  False when a record was bad or the table could not be read.
bool read_line_table(kel *obj, kel_section *sec) {
  kel_coff_object_data *c = kel_coff_data(obj);
  const kel_coff_backend_data *bd = backend(obj);
  if (sec->line_numbers != nullptr) {
    kel_assert(KEL_SOURCE_NAME, __LINE__);
    return true;
  }
  const uint64_t n = sec->line_count;
  // A 32-bit count is widened before the multiplication, so the byte size is computed in 64 bits.
  const uint64_t bytes = n * bd->linesz;
  // The count comes from the file: its records must be there.
  if (!kel_file_range_exists(obj, static_cast<uint64_t>(sec->line_file_offset), bytes,
                             kel_error_file_truncated)) {
    _kel_report("%B: warning: line number table read failed", kel_diag_object(obj));
    return false;
  }
  // Room for one entry more than the file has, which becomes the terminator. A zero line number
  // has two meanings in this array: the start of a function when it carries a symbol, and the end
  // of the table when that symbol is null.
  auto *lines = static_cast<coff_lineno_cache *>(
      kel_zalloc(obj, (n + 1) * sizeof(coff_lineno_cache)));
  // Allocated after LINES on purpose: releasing a pool block also releases what was allocated
  // after it, so RAW can be given back while the line table stays.
  auto *raw = static_cast<uint8_t *>(kel_alloc(obj, bytes));
  if (lines == nullptr || raw == nullptr) return false;
  if (!kel_read_exact_at(obj, static_cast<uint64_t>(sec->line_file_offset), raw, bytes,
                         kel_error_file_truncated)) {
    _kel_report("%B: warning: line number table read failed", kel_diag_object(obj));
    kel_release(obj, raw);
    return false;
  }
  bool ok = true;
  bool ordered = true;
  bool in_function = false;
  uint64_t functions = 0;
  kel_vma prev_value = 0;
  uint64_t kept = 0;
  for (uint64_t i = 0; i < n; ++i) {
    coff_lineno dst;
    bd->swap_lineno_in(obj, raw + i * bd->linesz, &dst);
    // A zero line number starts a function, and the address field is then a raw symbol index. The
    // entries after it, up to the next zero, belong to that function.
    if (dst.l_lnno == 0) {
      const uint64_t index = dst.l_addr;
      // Cleared before the checks, so that after a bad start entry the lines following it are
      // dropped and not added to the previous function.
      in_function = false;
      if (index >= c->raw_symbol_count ||
          !c->normalized_table[index].is_symbol) {
        _kel_report("%B: warning: illegal symbol index 0x%lx in line number entry %d",
                    kel_diag_object(obj), static_cast<unsigned long>(index),
                    static_cast<int>(i));
        ok = false;
        continue;
      }
      // Raw indexes count aux records and canonical ones do not, so the index goes through the
      // map. This is why the symbol table has to be converted before the line numbers.
      const int32_t canon = c->raw_index_map[index];
      if (canon < 0 || static_cast<uint32_t>(canon) >= obj->symbol_count) {
        _kel_report("%B: warning: illegal symbol in line number entry %d",
                    kel_diag_object(obj), static_cast<int>(i));
        ok = false;
        continue;
      }
      kel_coff_symbol *sym = &c->canonical_symbols[canon];
      coff_lineno_cache &e = lines[kept++];
      e.line_number = 0;
      e.u.sym = sym;
      if (sym->lines != nullptr)
        _kel_report("%B: warning: duplicate line number information for `%s'",
                    kel_diag_object(obj), sym->symbol.name);
      sym->lines = &e;
      // Notes whether the functions come by rising address. The test for a first function is
      // needed because prev_value has no meaning before it.
      if (functions > 0 && sym->symbol.value < prev_value) ordered = false;
      prev_value = sym->symbol.value;
      ++functions;
      in_function = true;
    } else if (in_function) {
      coff_lineno_cache &e = lines[kept++];
      e.line_number = dst.l_lnno;
      // Stored relative to the section, so coff_print_symbol adds the section address again. A
      // line at 0x1010 in a section at 0x1000 is kept as 0x10.
      e.u.offset = dst.l_addr - sec->vma;
    }
  }
  kel_release(obj, raw);
  // Entries that were skipped no longer count, so from here on the count matches the array and not
  // the file.
  sec->line_count = static_cast<uint32_t>(kept);
  lines[kept].line_number = 0;
  lines[kept].u.sym = nullptr;

  if (!ordered) {
    auto **starts = static_cast<coff_lineno_cache **>(
        kel_alloc(obj, (functions + 1) * sizeof(coff_lineno_cache *)));
    auto *sorted = static_cast<coff_lineno_cache *>(
        kel_zalloc(obj, (kept + 1) * sizeof(coff_lineno_cache)));
    if (starts == nullptr || sorted == nullptr) return false;
    uint64_t f = 0;
    // Picks up each function start, so the sort moves one pointer for a function and the runs are
    // copied whole afterwards. The lines inside a run keep their file order.
    for (uint64_t i = 0; i < kept; ++i)
      if (lines[i].line_number == 0) starts[f++] = &lines[i];
    if (f != functions) kel_assert(KEL_SOURCE_NAME, __LINE__);
    std::qsort(starts, f, sizeof *starts, sort_func_alent);
    uint64_t out = 0;
    for (uint64_t k = 0; k < f; ++k) {
      coff_lineno_cache *run = starts[k];
      // The symbol pointed into the old array; it has to move along with its run.
      run->u.sym->lines = &sorted[out];
      // The start entry has line number 0 itself, so it is copied before the test; a plain while
      // loop would stop at once. The bound on RUN ends the last function at the end of the kept
      // entries.
      do {
        sorted[out++] = *run++;
      } while (run < lines + kept && run->line_number != 0);
    }
    if (out != kept) kel_assert(KEL_SOURCE_NAME, __LINE__);
    // The sorted copy was zeroed and has one entry to spare, so its terminator is already in
    // place.
    lines = sorted;
  }
  sec->line_numbers = lines;
  return ok;
}

}  // namespace

// Turns the normalised table into canonical symbols, one for each symbol record, with flags,
// section and value in general terms, and then attaches the line numbers. The array is cached, and
// coff_canonicalize_symtab hands out pointers into it.
KEL_API bool coff_slurp_symbol_table(kel *obj) {
  kel_coff_object_data *c = kel_coff_data(obj);
  if (c == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  if (c->canonical_symbols != nullptr) return true;
  kel_coff_combined_entry *table = coff_get_normalized_symtab(obj);
  if (table == nullptr && c->raw_symbol_count != 0) return false;
  const uint64_t count = c->raw_symbol_count;
  auto *symbols = static_cast<kel_coff_symbol *>(
      kel_zalloc(obj, (count + 1) * sizeof(kel_coff_symbol)));
  auto *map = static_cast<int32_t *>(kel_zalloc(obj, (count + 1) * sizeof(int32_t)));
  if (symbols == nullptr || map == nullptr) return false;
  const kel_coff_backend_data *bd = backend(obj);
  bool ok = true;
  uint32_t n = 0;
  for (uint64_t i = 0; i < count;) {
    kel_coff_combined_entry *src = &table[i];
    coff_syment &s = src->u.syment;
    // Records the way from raw index to canonical index. If record 0 has one aux record and the
    // next symbol is record 2, map[0] is 0 and map[2] is 1. Aux slots keep 0, so a user must first
    // check that the slot is a symbol.
    map[i] = static_cast<int32_t>(n);
    kel_coff_symbol *dst = &symbols[n];
    if (!src->is_symbol) kel_assert(KEL_SOURCE_NAME, __LINE__);
    dst->symbol.owner = obj;
    dst->symbol.name = s.name;
    dst->symbol.section = coff_section_from_kel_index(obj, s.section_number);
    dst->symbol.flags = 0;
    dst->symbol.value = 0;
    dst->native = src;
    dst->lines = nullptr;
    dst->lines_done = false;
    uint32_t flags = 0;
    kel_vma value = s.value;
    const bool func = (s.type & 0x30) == 0x20;
    switch (s.storage_class) {
      case C_EXT:
      case 23:
      case C_SECTION:
      case C_NT_WEAK:
      case C_WEAKEXT:
        switch (bd->classify_symbol(obj, &s)) {
          case coff_symbol_kind_global:
            flags = KEL_SYM_GLOBAL;
            if (func) flags |= KEL_SYM_FUNCTION | KEL_SYM_AMONG_LOCALS;
            break;
          // Flags stay 0 and the value stays as read, since for a common symbol it holds the size.
          case coff_symbol_kind_common:
            dst->symbol.section = kel_com_section_ptr;
            break;
          case coff_symbol_kind_undefined:
            dst->symbol.section = kel_und_section_ptr;
            value = 0;
            break;
          case coff_symbol_kind_local:
            flags = KEL_SYM_LOCAL;
            if (func) flags |= KEL_SYM_FUNCTION | KEL_SYM_AMONG_LOCALS;
            break;
          case coff_symbol_kind_pe_section:
            flags = KEL_SYM_GLOBAL | KEL_SYM_SECTION;
            value = 0;
            break;
          default:
            break;
        }
        if (s.storage_class == C_NT_WEAK) flags |= KEL_SYM_WEAK;
        // Replaces the flags and does not add to them: a section symbol with a real section number
        // is local, whatever the classification said.
        if (s.storage_class == C_SECTION && s.section_number > 0) flags = KEL_SYM_LOCAL;
        if (s.storage_class == C_WEAKEXT) flags |= KEL_SYM_WEAK;
        break;
      case C_STAT:
      case C_LABEL:
        // Number N_DEBUG means that the symbol has no place in memory, so it is debugging data
        // even though its class is that of a local symbol.
        flags = s.section_number == N_DEBUG ? KEL_SYM_DEBUGGING : KEL_SYM_LOCAL;
        break;
      case C_STATLAB:
        flags = KEL_SYM_GLOBAL;
        break;
      case C_BLOCK:
      case C_FCN:
      case 255:
        flags = KEL_SYM_DEBUGGING;
        if (s.name != nullptr && std::strcmp(s.name, ".bf") == 0) flags |= KEL_SYM_DEBUGGING_RELOC;
        break;
      case 1: case 4: case 8: case 9: case 10: case 11: case 12: case 13:
      case 15: case 16: case 17: case 18: case 19: case 21:
      case C_EOS: case C_FILE: case C_HIDDEN:
        flags = KEL_SYM_DEBUGGING;
        break;
      case C_NULL:
        // An all-zero record is accepted silently and gets no flags. Any other record of class
        // C_NULL is reported like an unknown class.
        if (s.type == 0 && s.value == 0 && s.section_number == 0) {
          value = 0;
          break;
        }
        [[fallthrough]];
      default:
        _kel_report("%B: Unrecognized storage class %d for %s symbol `%s'",
                    kel_diag_object(obj), static_cast<int>(s.storage_class),
                    dst->symbol.section->name, s.name);
        // The symbol is still kept, as debugging data, so the numbering in the map stays complete;
        // the failure is returned only after the whole table has been built.
        ok = false;
        flags = KEL_SYM_DEBUGGING;
        break;
    }
    dst->symbol.flags = flags;
    dst->symbol.value = value;
    ++n;
    i += 1 + s.aux_count;
  }
  // Stored before the line tables are read, because read_line_table looks up symbols through these
  // fields and checks its indexes against symbol_count.
  c->canonical_symbols = symbols;
  c->raw_index_map = map;
  obj->symbol_count = n;
  c->raw_index_count = static_cast<int>(count);

  for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next)
    if (sec->line_count != 0 && !read_line_table(obj, sec)) return false;
  return ok;
}

KEL_API long coff_get_symtab_upper_bound(kel *obj) {
  const kel_coff_backend_data *bd = backend(obj);
  if (!bd->slurp_symbol_table(obj)) return -1;
  // In bytes, with room for the null pointer that coff_canonicalize_symtab puts after the last
  // symbol: 3 symbols need 4 pointers.
  return static_cast<long>((uint64_t{obj->symbol_count} + 1) * sizeof(kel_symbol *));
}

KEL_API long coff_canonicalize_symtab(kel *obj, kel_symbol **location) {
  const kel_coff_backend_data *bd = backend(obj);
  if (!bd->slurp_symbol_table(obj)) return -1;
  kel_coff_symbol *symbols = kel_coff_data(obj)->canonical_symbols;
  // The pointers lead into the object's own array, so they stay valid only as long as the object,
  // and a change made through one is seen by later callers.
  for (uint32_t i = 0; i < obj->symbol_count; ++i) location[i] = &symbols[i].symbol;
  location[obj->symbol_count] = nullptr;
  return static_cast<long>(obj->symbol_count);
}

KEL_API kel_symbol *coff_make_empty_symbol(kel *obj) {
  auto *sym = static_cast<kel_coff_symbol *>(kel_zalloc(obj, sizeof(kel_coff_symbol)));
  if (sym == nullptr) return nullptr;
  sym->symbol.owner = obj;
  return &sym->symbol;
}

KEL_API kel_symbol *coff_kel_make_debug_symbol(kel *obj, void *, unsigned long) {
  auto *sym = static_cast<kel_coff_symbol *>(kel_zalloc(obj, sizeof(kel_coff_symbol)));
  if (sym == nullptr) return nullptr;
  // The native record and the zeroed slots behind it form one block, because aux records are
  // looked up at the entry after their symbol.
  sym->native = static_cast<kel_coff_combined_entry *>(
      kel_zalloc(obj, 10 * sizeof(kel_coff_combined_entry)));
  if (sym->native == nullptr) return nullptr;
  sym->native->is_symbol = true;
  sym->symbol.owner = obj;
  sym->symbol.section = kel_abs_section_ptr;
  sym->symbol.flags = KEL_SYM_DEBUGGING;
  return &sym->symbol;
}

using kel_coff::coff_symbol_of;

// ---- Native records of a symbol ----

namespace {


// The slot number of E in its object's table, or -1 outside it.
int64_t slot_of(const kel *obj, const kel_coff_combined_entry *e) {
  const kel_coff_object_data *c = kel_coff_data(obj);
  if (c == nullptr || c->normalized_table == nullptr || e < c->normalized_table ||
      e >= c->normalized_table + c->raw_symbol_count)
    return -1;
  return e - c->normalized_table;
}

}  // namespace

KEL_API void coff_get_symbol_info(kel *obj, kel_symbol *symbol,
                                  kel_symbol_info_record *info) {
  kel_symbol_info(symbol, info);
  kel_coff_symbol *cs = coff_symbol_of(symbol);
  // A marked value is held in units of table entries, so it is scaled by the entry size before it
  // is reported. Other symbols keep what the general routine filled in.
  if (cs != nullptr && cs->native != nullptr && cs->native->is_symbol &&
      (cs->native->fix & KEL_COFF_FIX_VALUE) != 0)
    info->value = cs->native->u.syment.value * sizeof(kel_coff_combined_entry);
  (void)obj;
}

KEL_API bool kel_coff_get_syment(kel *, kel_symbol *symbol, coff_syment *out) {
  kel_coff_symbol *cs = coff_symbol_of(symbol);
  if (cs == nullptr || cs->native == nullptr || !cs->native->is_symbol) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  *out = cs->native->u.syment;
  if ((cs->native->fix & KEL_COFF_FIX_VALUE) != 0)
    out->value = cs->native->u.syment.value * sizeof(kel_coff_combined_entry);
  return true;
}

KEL_API bool kel_coff_get_auxent(kel *, kel_symbol *symbol, int index,
                                 coff_auxent *out) {
  kel_coff_symbol *cs = coff_symbol_of(symbol);
  // The aux count is the only bound for the access below, so an index equal to it is already
  // refused: with 2 aux records, 0 and 1 are valid.
  if (cs == nullptr || cs->native == nullptr || !cs->native->is_symbol || index < 0 ||
      index >= cs->native->u.syment.aux_count) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  const kel_coff_combined_entry *aux = cs->native + 1 + index;
  if (aux->is_symbol) kel_assert(KEL_SOURCE_NAME, __LINE__);
  // References are held as slot numbers already.
  *out = aux->u.auxent;
  return true;
}

KEL_API bool kel_coff_set_symbol_class(kel *obj, kel_symbol *symbol,
                                       unsigned int symbol_class) {
  kel_coff_symbol *cs = coff_symbol_of(symbol);
  if (cs == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  // A symbol that has a native record only gets the new class; its section number and value stay.
  // A symbol without one gets a record built from its general fields below.
  if (cs->native != nullptr) {
    cs->native->u.syment.storage_class = static_cast<uint8_t>(symbol_class);
    return true;
  }
  auto *native = static_cast<kel_coff_combined_entry *>(
      kel_zalloc(obj, sizeof(kel_coff_combined_entry)));
  if (native == nullptr) return false;
  native->is_symbol = true;
  coff_syment &s = native->u.syment;
  s.type = T_NULL;
  s.storage_class = static_cast<uint8_t>(symbol_class);
  kel_section *sec = symbol->section;
  // Undefined and common symbols have no section number to refer to. The value is kept, since for
  // a common one it is the size that tells it from an undefined one.
  if (sec == nullptr || kel_is_und_section(sec) || (sec->flags & KEL_SEC_COMMON) != 0) {
    s.section_number = N_UNDEF;
    s.value = symbol->value;
  } else {
    // During a link the number has to be that of the output section. A section that has none
    // stands for itself.
    kel_section *out = sec->output_section != nullptr ? sec->output_section : sec;
    s.section_number = out->output_index;
    s.value = symbol->value + sec->output_offset;
    // PE values are relative to the section, while plain COFF wants an address. Value 0x10 at
    // output offset 0x200 in a section at 0x1000 gives 0x210 for PE and 0x1210 otherwise.
    if (kel_pe_data(obj) == nullptr) s.value += out->vma;
    s.header_flags = static_cast<uint16_t>(symbol->owner->flags);
  }
  s.name = symbol->name;
  cs->native = native;
  return true;
}

// ---- Printing ----

KEL_API bool _kel_coff_is_local_label_name(kel *, const char *name) {
  // The second character is read only if the first is a dot, so an empty name is handled too.
  return name[0] == '.' && name[1] == 'L';
}

KEL_API void coff_print_symbol(kel *obj, void *stream, kel_symbol *symbol,
                               kel_print_symbol_type how) {
  FILE *file = static_cast<FILE *>(stream);
  kel_coff_symbol *cs = coff_symbol_of(symbol);
  const kel_coff_combined_entry *native = cs != nullptr ? cs->native : nullptr;
  switch (how) {
    case kel_print_symbol_name:
      std::fprintf(file, "%s", symbol->name);
      return;
    case kel_print_symbol_more:
      std::fprintf(file, "coff %s %s", native != nullptr ? "n" : "g",
                   cs != nullptr && cs->lines != nullptr ? "l" : " ");
      return;
    case kel_print_symbol_all:
      break;
  }
  // Without a native record the general print routine supplies value and flags, and only the COFF
  // remarks are added after it.
  if (native == nullptr) {
    kel_print_symbol_vandf(obj, file, symbol);
    std::fprintf(file, " %-5s %s %s %s",
                 symbol->section != nullptr ? symbol->section->name : "",
                 "g", cs != nullptr && cs->lines != nullptr ? "l" : " ",
                 symbol->name);
    return;
  }
  const int64_t slot = slot_of(obj, native);
  // The slot number is part of the output, and aux records are read from the slots that follow, so
  // a record outside the table is reported and not printed.
  if (slot < 0 || !native->is_symbol) {
    std::fprintf(file, _("<corrupt info> %s"), symbol->name);
    return;
  }
  const coff_syment &s = native->u.syment;
  std::fprintf(file, "[%3ld]", static_cast<long>(slot));
  std::fprintf(file, "(sec %2d)(fl 0x%02x)(ty %3x)(scl %3d) (nx %d) 0x",
               static_cast<int>(s.section_number), static_cast<unsigned>(s.header_flags),
               static_cast<unsigned>(s.type), static_cast<int>(s.storage_class),
               static_cast<int>(s.aux_count));
  kel_vma value = s.value;
  if ((native->fix & KEL_COFF_FIX_VALUE) != 0)
    value = s.value * sizeof(kel_coff_combined_entry);
  kel_fprintf_vma(obj, file, value);
  std::fprintf(file, " %s", symbol->name);

  const kel_coff_backend_data *bd = backend(obj);
  kel_coff_object_data *c = kel_coff_data(obj);
  for (unsigned k = 0; k < s.aux_count; ++k) {
    const kel_coff_combined_entry *aux = native + 1 + k;
    // The aux count comes from the record, so each slot is checked before it is read, and the
    // listing ends at the edge of the table.
    if (slot_of(obj, aux) < 0) break;
    std::fprintf(file, "\n");
    // The back end gets the first chance; its print routine returns true when it has written the
    // record itself.
    if (bd->print_aux != nullptr &&
        bd->print_aux(obj, file, c->normalized_table,
                      const_cast<kel_coff_combined_entry *>(native),
                      const_cast<kel_coff_combined_entry *>(aux), k))
      continue;
    const coff_auxent &a = aux->u.auxent;
    const long tagndx = static_cast<long>(a.sym.tag_index);
    if (s.storage_class == C_FILE) {
      std::fprintf(file, "File ");
    } else if (s.storage_class == C_STAT && s.type == T_NULL) {
      std::fprintf(file, "AUX scnlen 0x%lx nreloc %d nlnno %d",
                   static_cast<unsigned long>(a.scn.scn_length),
                   static_cast<int>(a.scn.scn_reloc_count),
                   static_cast<int>(a.scn.scn_line_count));
      if (a.scn.scn_checksum != 0 || a.scn.scn_associated != 0 ||
          a.scn.scn_selection != 0)
        std::fprintf(file, " checksum 0x%lx assoc %d comdat %d",
                     static_cast<unsigned long>(a.scn.scn_checksum),
                     static_cast<int>(a.scn.scn_associated),
                     static_cast<int>(a.scn.scn_selection));
    } else if ((s.storage_class == C_STAT || s.storage_class == C_EXT ||
                s.storage_class == C_AIX_WEAKEXT) &&
               is_function_type(c, s.type)) {
      std::fprintf(file, "AUX tagndx %ld ttlsiz 0x%lx lnnos %ld next %ld", tagndx,
                   static_cast<unsigned long>(a.sym.misc.total_size),
                   static_cast<long>(a.sym.fcnary.fcn.line_ptr),
                   static_cast<long>(a.sym.fcnary.fcn.end_index));
    } else {
      std::fprintf(file, "AUX lnno %d size 0x%x tagndx %ld",
                   static_cast<int>(a.sym.misc.lnsz.decl_line),
                   static_cast<unsigned>(a.sym.misc.lnsz.decl_size), tagndx);
      if ((aux->fix & KEL_COFF_FIX_END) != 0)
        std::fprintf(file, " endndx %ld", static_cast<long>(a.sym.fcnary.fcn.end_index));
    }
  }
  if (cs->lines != nullptr) {
    const coff_lineno_cache *l = cs->lines;
    // The first entry of a run is the function start and holds the symbol in the union, not an
    // offset. The loop therefore steps past it before it reads offsets.
    std::fprintf(file, "\n%s :", l->u.sym->symbol.name);
    // Ends at the next function start or at the terminator, which both have line number 0.
    for (++l; l->line_number != 0; ++l) {
      std::fprintf(file, "\n%4d : ", static_cast<int>(l->line_number));
      kel_fprintf_vma(obj, file, l->u.offset + symbol->section->vma);
    }
  }
}

KEL_API coff_lineno_cache *coff_get_lineno(kel *, kel_symbol *symbol) {
  kel_coff_symbol *cs = coff_symbol_of(symbol);
  return cs != nullptr ? cs->lines : nullptr;
}

// ---- Closing ----

KEL_API bool _kel_pe_close_and_cleanup(kel *obj) {
  if (obj->format == kel_format_object) {
    if (kel_coff_object_data *c = kel_coff_data(obj)) {
      // The keep flags protect the tables only during the object's life, so they are cleared
      // first; otherwise the release below would leave them in place.
      c->keep_syms = false;
      c->keep_strings = false;
      _kel_coff_free_symbols(obj);
      _kel_dwarf2_cleanup_debug_info(obj, &c->dwarf_stash);
      c->stabs_line_cache = nullptr;
    }
  }
  // Comes last, since the COFF data used above belongs to the object that this call closes.
  return _kel_archive_close_and_cleanup(obj);
}

}  // extern "C"

// ---- COMDAT sections ----

namespace {

// The raw symbols of each section number, chained in table order, built
// once per object from the section number and aux count of each record.
struct comdat_index {
  uint32_t sections;  // numbers 1 .. sections - 1 are chained
  uint32_t *head;     // kNone: no symbol of the number
  uint32_t *next;
};

// The end of a chain.  A symbol index is below the 32-bit symbol count.
constexpr uint32_t kNone = UINT32_MAX;

// Gives find_comdat_symbol the symbols of one section without a scan of the whole table for each
// section. The first walk finds the highest section number, the second builds the chains. The
// index goes into the object only when it is complete.
comdat_index *get_comdat_index(kel *obj) {
  kel_coff_object_data *c = kel_coff_data(obj);
  if (c->comdat_index != nullptr) return static_cast<comdat_index *>(c->comdat_index);
  if (!_kel_coff_get_external_symbols(obj) || c->raw_symbols == nullptr) return nullptr;
  const kel_coff_backend_data *bd = backend(obj);
  const kel_record_io io(obj);
  const auto *raw = static_cast<const uint8_t *>(c->raw_symbols);
  const uint64_t count = c->raw_symbol_count;
  auto at = [&](uint64_t i) { return kel_record_at<coff_external_syment>(raw + i * bd->symesz); };
  int32_t most = 0;
  // Steps over the aux records, whose bytes would otherwise be read as section numbers.
  for (uint64_t i = 0; i < count; i += 1 + io.get(at(i)->NumberOfAuxSymbols)) {
    const auto number = static_cast<int32_t>(io.get_signed(at(i)->SectionNumber));
    if (number > most) most = number;
  }
  auto *index = static_cast<comdat_index *>(kel_zalloc(obj, sizeof(comdat_index)));
  if (index == nullptr) return nullptr;
  index->sections = static_cast<uint32_t>(most) + 1;
  index->head = static_cast<uint32_t *>(kel_alloc(obj, index->sections * sizeof(uint32_t)));
  // One link for each raw record, so a record index is used directly; the slots of aux records are
  // left unset and are not reached by any chain.
  index->next = static_cast<uint32_t *>(kel_alloc(obj, (count + 1) * sizeof(uint32_t)));
  if (index->head == nullptr || index->next == nullptr) return nullptr;
  // Needed only while building, so it comes from the heap and is freed below, and does not stay in
  // the pool.
  auto *tail = static_cast<uint32_t *>(kel_malloc(index->sections * sizeof(uint32_t)));
  if (tail == nullptr) return nullptr;
  for (uint32_t k = 0; k < index->sections; ++k) index->head[k] = tail[k] = kNone;
  // Appends at the tail to keep file order, which find_comdat_symbol depends on. If records 0 and
  // 3 belong to section 1, head[1] is 0, next[0] is 3 and next[3] is kNone.
  for (uint64_t i = 0; i < count; i += 1 + io.get(at(i)->NumberOfAuxSymbols)) {
    index->next[i] = kNone;
    const auto number = static_cast<int32_t>(io.get_signed(at(i)->SectionNumber));
    if (number > 0) {
      const auto n = static_cast<uint32_t>(number);
      if (tail[n] == kNone)
        index->head[n] = static_cast<uint32_t>(i);
      else
        index->next[tail[n]] = static_cast<uint32_t>(i);
      tail[n] = static_cast<uint32_t>(i);
    }
  }
  std::free(tail);
  c->comdat_index = index;
  return index;
}

// NAME, a symbol's name found with BUF, for as long as OBJ lives: a name
// of the string table is that table's (the object's pool keeps it), an
// inline one is copied.  Null on failure.
const char *lasting_name(kel *obj, const char *name, const char *buf) {
  if (name != buf) return name;
  return copy_name(obj, buf, 8);
}

}  // namespace

namespace kel_coff {

// Looks for two symbols of SEC in file order: first the section's own symbol, whose aux record
// gives the rule for duplicates and so changes FLAGS, then the symbol that names the COMDAT, which
// is stored with the section. NAME is the section's name, and NAME_SKIP the number of leading
// characters to ignore in symbol names.
void find_comdat_symbol(kel *obj, kel_section *sec, const char *name, uint32_t *flags,
                        int name_skip) {
  comdat_index *index = get_comdat_index(obj);
  if (index == nullptr) return;
  const int32_t number = sec->output_index;
  // A section above the highest number used by a symbol has no chain, and reading its head would
  // go past the array.
  if (number <= 0 || static_cast<uint32_t>(number) >= index->sections) return;
  kel_coff_object_data *c = kel_coff_data(obj);
  const kel_coff_backend_data *bd = backend(obj);
  // The records may have been let go since the index was made.
  if (c->raw_symbols == nullptr &&
      (!_kel_coff_get_external_symbols(obj) || c->raw_symbols == nullptr))
    return;
  const auto *raw = static_cast<const uint8_t *>(c->raw_symbols);
  // 0 waits for the section's own symbol, 1 takes the very next symbol, and 2 takes the next one
  // whose name matches the part after '$'.
  int state = 0;
  const char *target = nullptr;
  for (uint32_t i = index->head[number]; i != kNone; i = index->next[i]) {
    coff_syment s;
    // Decodes without the section-class rule of the full converter, which could add an empty
    // section here. The block below makes the one change that is needed.
    decode_sym_fields(obj, raw + uint64_t{i} * bd->symesz, &s);
    if (s.storage_class == C_SECTION) {
      s.value = 0;
      s.storage_class = C_STAT;
    }
    char buf[9];
    const char *symname = _kel_coff_internal_syment_name(obj, &s, buf);
    if (symname == nullptr) {
      _kel_report("%B: unable to load COMDAT section name", kel_diag_object(obj));
      return;
    }
    if (state == 0) {
      // The section's own symbol must be external or static, have no base type and lie at offset
      // 0.
      if ((s.storage_class != C_EXT && s.storage_class != C_STAT) ||
          (s.type & c->type_base_mask) != 0 || s.value != 0) {
        // Not the section's own symbol: the section cannot be matched
        // with its duplicates, so it keeps no duplicate policy.
        _kel_report("%B: warning: COMDAT section '%s' has a malformed first symbol '%s'",
                    kel_diag_object(obj), name, symname);
        *flags &= ~KEL_SEC_LINK_ONCE;
        return;
      }
      if (s.storage_class == C_STAT && std::strcmp(name, symname) != 0)
        _kel_report("%B: warning: COMDAT symbol '%s' does not match section name '%s'",
                    kel_diag_object(obj), symname, name);
      // Without an aux record there is no rule to read, so the flags stay as they came in and the
      // next symbol of the section is taken as the COMDAT symbol.
      if (s.aux_count == 0 || uint64_t{i} + 1 >= c->raw_symbol_count) {
        _kel_report("%B: warning: No symbol for section '%s' found", kel_diag_object(obj),
                    symname);
        state = 1;
        continue;
      }
      coff_auxent aux;
      bd->swap_aux_in(obj, raw + (uint64_t{i} + 1) * bd->auxesz, s.type, s.storage_class, 0,
                      s.aux_count, &aux);
      // No-duplicates and associative sections lose the link-once flag, same-size and exact-match
      // sections get a further condition, and other values leave the flags alone.
      switch (aux.scn.scn_selection) {
        case IMAGE_COMDAT_SELECT_NODUPLICATES: *flags &= ~KEL_SEC_LINK_ONCE; break;
        case IMAGE_COMDAT_SELECT_SAME_SIZE: *flags |= KEL_SEC_LINK_DUPLICATES_SAME_SIZE; break;
        case IMAGE_COMDAT_SELECT_EXACT_MATCH:
          *flags |= KEL_SEC_LINK_DUPLICATES_SAME_CONTENTS;
          break;
        case IMAGE_COMDAT_SELECT_ASSOCIATIVE: *flags &= ~KEL_SEC_LINK_ONCE; break;
        default: break;
      }
      // The text after the first '$' names the symbol to look for: ".text$foo" gives "foo".
      // Without a '$' there is nothing to compare, and the next symbol is taken.
      const char *dollar = std::strchr(name, '$');
      if (dollar != nullptr) {
        target = dollar + 1;
        state = 2;
      } else {
        state = 1;
      }
      continue;
    }
    if (state == 2) {
      const size_t len = std::strlen(symname);
      // With NAME_SKIP 1, "_foo" is compared as "foo" and matches the target of ".text$foo". A
      // name shorter than the skip is compared whole, so the pointer does not pass its end.
      const char *cmp = len >= static_cast<size_t>(name_skip) ? symname + name_skip : symname;
      if (std::strcmp(target, cmp) != 0) continue;
    }
    auto *data = static_cast<kel_coff_section_data *>(sec->format_data);
    // The section may already have a record of its own, which is then kept and only gets the new
    // COMDAT entry.
    if (data == nullptr) {
      data = static_cast<kel_coff_section_data *>(
          kel_zalloc(obj, sizeof(kel_coff_section_data)));
      if (data == nullptr) _kel_abort(KEL_SOURCE_NAME, __LINE__, "find_comdat_symbol");
      sec->format_data = data;
    }
    auto *info = static_cast<coff_comdat_info *>(kel_alloc(obj, sizeof(coff_comdat_info)));
    if (info == nullptr) _kel_abort(KEL_SOURCE_NAME, __LINE__, "find_comdat_symbol");
    // The name may be in the local buffer, which ends with this pass of the loop, while the
    // section keeps the pointer.
    info->name = lasting_name(obj, symname, buf);
    if (info->name == nullptr) _kel_abort(KEL_SOURCE_NAME, __LINE__, "find_comdat_symbol");
    // The raw index, aux records included, as in the file's own symbol table.
    info->symbol = i;
    data->comdat = info;
    return;
  }
}

}  // namespace kel_coff
