// Short import-library members.  The member names one symbol and the DLL
// it comes from; reading it builds what a full import object would hold:
// the import lookup and address entries (".idata$4", ".idata$5"), the hint
// and name (".idata$6") or the ordinal, a jump stub for code (".text"), and
// the symbols "__imp_NAME", NAME and "__IMPORT_DESCRIPTOR_DLL".  Every
// record lives in the object's pool, each at its own alignment.

#include "coff/pe-ilf.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "coff/coff-internal.h"
#include "core/diag.h"
#include "core/file-range.h"
#include "kel.h"
#include "kel/coff.h"
#include "kel/reloc-codes.h"

namespace {

constexpr int kMaxSymbols = 8;
constexpr int kMaxRelocs = 8;

constexpr uint8_t kJumpStub[8] = {0xff, 0x25, 0x00, 0x00, 0x00, 0x00, 0x90, 0x90};
constexpr uint32_t kJumpField = 2;

struct ilf_build {
  kel *obj;
  bool is64;
  kel_coff_symbol *symbols;
  kel_coff_combined_entry *table;
  kel_symbol **slots;
  int32_t *map;
  uint8_t *raw;
  int nsyms;
  kel_reloc_entry *relocs;
  coff_reloc *internal;
  int nrelocs;
  int saved_relocs;
  int nsections;
  char *strings;
  size_t strings_used;
  size_t strings_size;
};

kel_section *make_section(ilf_build &b, const char *name, uint64_t size, uint32_t extra) {
  kel *obj = b.obj;
  kel_section *sec = kel_make_section_old_way(obj, name);
  if (sec == nullptr) return nullptr;
  sec->flags = extra | KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS |
               KEL_SEC_IN_MEMORY | KEL_SEC_KEEP;
  sec->alignment_power = 2;
  sec->size = size;
  sec->contents = static_cast<uint8_t *>(kel_zalloc(obj, size != 0 ? size : 1));
  auto *data = static_cast<kel_coff_section_data *>(kel_zalloc(obj, sizeof(kel_coff_section_data)));
  if (sec->contents == nullptr || data == nullptr) return nullptr;
  sec->format_data = data;
  // Section numbers start at 1: number 0 names no section.
  sec->output_index = ++b.nsections;
  return sec;
}

// Makes the symbol PREFIX NAME in SEC (null: undefined) with EXTRA flags;
// its index, or -1.
int make_symbol(ilf_build &b, const char *prefix, const char *name, kel_section *sec,
                uint32_t extra) {
  if (b.nsyms >= kMaxSymbols) {
    kel_assert(KEL_SOURCE_NAME, __LINE__);
    kel_set_error(kel_error_bad_value);
    return -1;
  }
  const size_t plen = std::strlen(prefix);
  const size_t nlen = std::strlen(name);
  if (b.strings_used + plen + nlen + 1 > b.strings_size) {
    kel_assert(KEL_SOURCE_NAME, __LINE__);
    kel_set_error(kel_error_bad_value);
    return -1;
  }
  char *text = b.strings + b.strings_used;
  std::memcpy(text, prefix, plen);
  std::memcpy(text + plen, name, nlen + 1);
  const int i = b.nsyms++;
  kel_coff_combined_entry &e = b.table[i];
  e.is_symbol = true;
  coff_syment &s = e.u.syment;
  s.n.l.name_zeroes = 0;
  s.n.l.name_offset = static_cast<uint32_t>(b.strings_used);
  s.name = text;
  s.section_number = sec != nullptr ? sec->output_index : 0;
  s.storage_class = (extra & KEL_SYM_LOCAL) != 0 ? C_STAT : C_EXT;
  kel_coff_symbol &sym = b.symbols[i];
  sym.symbol.owner = b.obj;
  sym.symbol.name = text;
  sym.symbol.flags = extra | KEL_SYM_GLOBAL;
  sym.symbol.section = sec != nullptr ? sec : kel_und_section_ptr;
  sym.native = &e;
  b.map[i] = i;
  b.slots[i] = &sym.symbol;
  // The external record, which the linker reads as it reads a file's.
  const kel_coff_backend_data *bd = kel_coff::backend(b.obj);
  bd->swap_sym_out(b.obj, &s, b.raw + static_cast<size_t>(i) * bd->symesz);
  b.strings_used += plen + nlen + 1;
  return i;
}

bool make_reloc(ilf_build &b, kel_vma address, kel_reloc_code code, int symbol) {
  if (b.nrelocs >= kMaxRelocs) {
    kel_assert(KEL_SOURCE_NAME, __LINE__);
    kel_set_error(kel_error_bad_value);
    return false;
  }
  const kel_reloc_howto *howto = kel_reloc_type_lookup(b.obj, code);
  if (howto == nullptr) return false;
  kel_reloc_entry &r = b.relocs[b.nrelocs];
  r.symbol_slot = &b.slots[symbol];
  r.address = address;
  r.addend = 0;
  r.howto = howto;
  coff_reloc &in = b.internal[b.nrelocs];
  in.r_vaddr = address;
  in.r_symndx = symbol;
  in.r_type = static_cast<uint16_t>(howto->type);
  ++b.nrelocs;
  return true;
}

void save_relocs(ilf_build &b, kel_section *sec) {
  auto *data = static_cast<kel_coff_section_data *>(sec->format_data);
  sec->input_relocs = b.relocs + b.saved_relocs;
  sec->reloc_count = static_cast<uint32_t>(b.nrelocs - b.saved_relocs);
  sec->flags |= KEL_SEC_RELOC;
  data->relocs = b.internal + b.saved_relocs;
  data->keep_relocs = true;
  b.saved_relocs = b.nrelocs;
}

// The section symbol of SEC, made like any other symbol of the member.
int section_symbol(ilf_build &b, kel_section *sec) {
  const int i = make_symbol(b, "", sec->name, sec, KEL_SYM_LOCAL);
  if (i >= 0)
    static_cast<kel_coff_section_data *>(sec->format_data)->line_cache_index =
        static_cast<uint32_t>(i);
  return i;
}

// Refuses the member: the caller's error, unless the read found a system
// error.
const kel_target *refuse(kel_error code) {
  if (kel_get_error() != kel_error_system_call) kel_set_error(code);
  return nullptr;
}

bool is_recognised_other(unsigned machine, bool is64) {
  static constexpr unsigned known[] = {0x0,   0x162, 0x166, 0x168, 0x184, 0x1a2,
                                       0x1a6, 0x1c0, 0x1c2, 0x200, 0x266, 0x268,
                                       0x284, 0x366, 0x466};
  for (unsigned m : known)
    if (m == machine) return true;
  return machine == (is64 ? 0x14cu : 0x8664u);
}

}  // namespace

namespace kel_coff {

const kel_target *ilf_object_p(kel *obj, bool is64) {
  const kel_record_io io(obj);
  pe_external_import_header hdr;
  if (!kel_read_exact_at(obj, 0, &hdr, sizeof hdr, kel_error_wrong_format)) return nullptr;
  const unsigned machine = static_cast<unsigned>(io.get(hdr.Machine));
  const unsigned own = is64 ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386;
  if (machine != own) {
    if (is_recognised_other(machine, is64)) {
      _kel_report("%B: Recognised but unhandled machine type (0x%x) in Import Library Format archive",
                  kel_diag_object(obj), machine);
      kel_set_error(kel_error_wrong_format);
    } else {
      _kel_report("%B: Unrecognised machine type (0x%x) in Import Library Format archive",
                  kel_diag_object(obj), machine);
      kel_set_error(kel_error_malformed_archive);
    }
    return nullptr;
  }
  const uint64_t size = io.get(hdr.SizeOfData);
  if (size == 0) {
    _kel_report("%B: size field is zero in Import Library Format header", kel_diag_object(obj));
    kel_set_error(kel_error_malformed_archive);
    return nullptr;
  }
  if (!kel_file_range_exists(obj, sizeof hdr, size, kel_error_malformed_archive))
    return nullptr;
  auto *data = static_cast<char *>(kel_alloc(obj, size));
  if (data == nullptr) return nullptr;
  if (!kel_read_exact(obj, data, size, kel_error_malformed_archive)) {
    kel_release(obj, data);
    return nullptr;
  }
  const char *symbol_name = data;
  const size_t symlen = strnlen(data, size - 1);
  if (data[size - 1] != '\0' || symlen + 1 >= size) {
    _kel_report("%B: string not null terminated in ILF object file.", kel_diag_object(obj));
    kel_set_error(kel_error_malformed_archive);
    kel_release(obj, data);
    return nullptr;
  }
  const char *dll = data + symlen + 1;
  const unsigned type_word = static_cast<unsigned>(io.get(hdr.Type));
  const unsigned import_type = type_word & 3;
  const unsigned name_type = (type_word >> 2) & 7;
  const unsigned ordinal = static_cast<unsigned>(io.get(hdr.OrdinalOrHint));
  if (import_type == 2 || import_type == 3) {
    if (import_type == 2)
      _kel_report("%B: Unhandled import type; %x", kel_diag_object(obj), import_type);
    else
      _kel_report("%B: Unrecognised import type; %x", kel_diag_object(obj), import_type);
    kel_release(obj, data);
    return refuse(kel_error_malformed_archive);
  }
  if (name_type > 3) {
    _kel_report("%B: Unrecognised import name type; %x", kel_diag_object(obj), name_type);
    kel_release(obj, data);
    return refuse(kel_error_malformed_archive);
  }
  // An ordinal import of ordinal 0 has no entry that could name it.
  if (name_type == 0 && ordinal == 0) {
    _kel_report("%B: ordinal 0 in Import Library Format member", kel_diag_object(obj));
    kel_set_error(kel_error_malformed_archive);
    kel_release(obj, data);
    return nullptr;
  }

  const kel_coff_backend_data *bd = backend(obj);
  void *const old_data = obj->format_data;
  const uint32_t old_flags = obj->flags;
  coff_filehdr fh{};
  fh.f_magic = static_cast<uint16_t>(own);
  fh.f_flags = IMAGE_FILE_32BIT_MACHINE | IMAGE_FILE_LINE_NUMS_STRIPPED;

  ilf_build b{};
  b.obj = obj;
  b.is64 = is64;
  b.symbols = static_cast<kel_coff_symbol *>(kel_zalloc(obj, kMaxSymbols * sizeof(kel_coff_symbol)));
  b.table = static_cast<kel_coff_combined_entry *>(
      kel_zalloc(obj, kMaxSymbols * sizeof(kel_coff_combined_entry)));
  b.slots = static_cast<kel_symbol **>(kel_zalloc(obj, (kMaxSymbols + 1) * sizeof(kel_symbol *)));
  b.map = static_cast<int32_t *>(kel_zalloc(obj, kMaxSymbols * sizeof(int32_t)));
  b.raw = static_cast<uint8_t *>(kel_zalloc(obj, kMaxSymbols * uint64_t{bd->symesz}));
  b.relocs = static_cast<kel_reloc_entry *>(kel_zalloc(obj, kMaxRelocs * sizeof(kel_reloc_entry)));
  b.internal = static_cast<coff_reloc *>(kel_zalloc(obj, kMaxRelocs * sizeof(coff_reloc)));
  const size_t dlllen = std::strlen(dll);
  b.strings_size = 84 + 2 * (symlen + 1) + (dlllen + 1) + 3 * 16;
  b.strings = static_cast<char *>(kel_zalloc(obj, b.strings_size));
  b.strings_used = 4;  // the table's length word
  const unsigned entry = is64 ? 8 : 4;
  kel_section *id4 = nullptr, *id5 = nullptr, *id6 = nullptr, *text = nullptr;
  int imp = -1, id6_sym = -1;

  auto fail = [&]() -> const kel_target * {
    kel_section_list_clear(obj);
    obj->format_data = old_data;
    obj->flags = old_flags;
    kel_release(obj, data);
    return nullptr;
  };

  if (b.symbols == nullptr || b.table == nullptr || b.slots == nullptr || b.map == nullptr ||
      b.relocs == nullptr || b.internal == nullptr || b.strings == nullptr || b.raw == nullptr)
    return fail();
  obj->start_address = 0;
  if (!bd->set_arch_mach_hook(obj, &fh)) return fail();
  if (bd->mkobject_hook(obj, &fh, nullptr) == nullptr) return fail();

  id4 = make_section(b, ".idata$4", entry, 0);
  if (id4 == nullptr || section_symbol(b, id4) < 0) return fail();
  id5 = make_section(b, ".idata$5", entry, 0);
  if (id5 == nullptr || section_symbol(b, id5) < 0) return fail();
  if (name_type == 0) {
    for (kel_section *s : {id4, id5}) {
      if (is64)
        obj->target->put_64(ordinal | 0x8000000000000000ull, s->contents);
      else
        obj->target->put_32(ordinal | 0x80000000u, s->contents);
    }
  } else {
    id6 = make_section(b, ".idata$6", symlen + 4, 0);
    if (id6 == nullptr || (id6_sym = section_symbol(b, id6)) < 0) return fail();
    id6->contents[0] = static_cast<uint8_t>(ordinal);
    id6->contents[1] = static_cast<uint8_t>(ordinal >> 8);
    const char *import_name = symbol_name;
    size_t import_len = symlen;
    if (name_type >= 2 && symlen > 0 &&
        (symbol_name[0] == '?' || symbol_name[0] == '@' ||
         (symbol_name[0] == '_' && obj->target->leading_char != 0))) {
      ++import_name;
      --import_len;
    }
    if (name_type == 3) {
      const char *at = static_cast<const char *>(std::memchr(import_name, '@', import_len));
      if (at != nullptr) import_len = static_cast<size_t>(at - import_name);
    }
    std::memcpy(id6->contents + 2, import_name, import_len);
    if (!make_reloc(b, 0, KEL_RELOC_RVA, id6_sym)) return fail();
    save_relocs(b, id4);
    if (!make_reloc(b, 0, KEL_RELOC_RVA, id6_sym)) return fail();
    save_relocs(b, id5);
  }
  imp = make_symbol(b, "__imp_", symbol_name, id5, 0);
  if (imp < 0) return fail();
  if (import_type == 0) {
    text = make_section(b, ".text", sizeof kJumpStub, KEL_SEC_CODE);
    if (text == nullptr || section_symbol(b, text) < 0) return fail();
    std::memcpy(text->contents, kJumpStub, sizeof kJumpStub);
    if (!make_reloc(b, kJumpField, is64 ? KEL_RELOC_32_PCREL : KEL_RELOC_32, imp))
      return fail();
    save_relocs(b, text);
  }
  kel_coff_object_data *c = kel_coff_data(obj);
  c->is_pe = 1;
  if (import_type == 0 &&
      make_symbol(b, "", symbol_name, text, KEL_SYM_FUNCTION | KEL_SYM_AMONG_LOCALS) < 0)
    return fail();
  {
    // The DLL name without its last extension.
    const char *dot = std::strrchr(dll, '.');
    const size_t len = dot != nullptr ? static_cast<size_t>(dot - dll) : dlllen;
    auto *base = static_cast<char *>(kel_alloc(obj, len + 1));
    if (base == nullptr) return fail();
    std::memcpy(base, dll, len);
    base[len] = '\0';
    if (make_symbol(b, "__IMPORT_DESCRIPTOR_", base, nullptr, 0) < 0) return fail();
  }
  c->canonical_symbols = b.symbols;
  c->normalized_table = b.table;
  c->raw_symbol_count = static_cast<uint64_t>(b.nsyms);
  c->raw_symbols = b.raw;
  c->raw_index_map = b.map;
  c->raw_index_count = b.nsyms;
  c->symbol_table_offset = 0;
  c->strings = b.strings;
  c->strings_size = b.strings_used;
  c->keep_strings = true;
  c->keep_syms = true;
  obj->symbol_count = static_cast<uint32_t>(b.nsyms);
  obj->flags |= KEL_FLAG_SYMBOLS;
  return obj->target;
}

}  // namespace kel_coff
