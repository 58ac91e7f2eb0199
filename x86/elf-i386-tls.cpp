// i386 thread-local storage: the transitions between the access models,
// the checks of the code sequences they rewrite, the rewrites themselves,
// the TLS GOT entries and descriptors with their dynamic relocations, and
// the offsets from the thread pointer and the TLS block.
//
// Every read and write of section contents goes through a window that is
// tested against the section as a whole first: a sequence cut short by
// the end (or the start) of its section is refused, never touched.

#include <cstdint>
#include <cstring>

#include "core/diag.h"
#include "elf-link/elf-link.h"
#include "kel/bytes.h"
#include "kel/elf-common.h"
#include "kel/error.h"
#include "kel/section.h"
#include "x86/elf-i386-link.h"
#include "x86/elf-x86-reloc.h"

using kel_elf_link::executable_output;
using kel_elf_link::pic_output;

namespace {

// A consistency check of the back end: reported through the assertion
// handler under the back end's source name.  The callers fail the step.
bool consistency(bool ok, int line = __builtin_LINE()) {
  if (!ok) {
    kel_assert("elf32-i386", line);
    kel_set_error(kel_error_bad_value);
  }
  return ok;
}

// The bytes of SEC's contents as read: relocation offsets are in the
// input's own coordinates, and a section the link edited keeps that size
// in raw_size.
uint64_t contents_limit(const kel_section *sec) {
  return sec->raw_size != 0 ? sec->raw_size : sec->size;
}

// Whether the bytes [OFF - BEFORE, OFF + AFTER) lie inside LIMIT bytes.
bool window_fits(uint64_t off, uint64_t before, uint64_t after,
                 uint64_t limit) {
  return off >= before && off <= limit && after <= limit - off;
}

unsigned int r_type_of(uint64_t info) {
  return static_cast<unsigned int>(info & 0xff);
}

const char *howto_name(kel *obj, unsigned int type) {
  const kel_reloc_howto *howto = elf_i386_rtype_to_howto(obj, type);
  return howto != nullptr && howto->name != nullptr ? howto->name : "";
}

// The name of the symbol of a transition message.
const char *transition_symbol_name(kel_link_info *info, kel *in_obj,
                                   elf_shdr *symtab_hdr,
                                   kel_elf_link_hash_entry *h,
                                   uint64_t r_symndx) {
  if (h != nullptr) return h->root.root.string;
  elf_i386_link_hash_table *htab = elf_i386_hash_table(info);
  if (htab == nullptr) return "*unknown*";
  elf_sym *isym = kel_sym_from_r_symndx(&htab->sym_cache, in_obj,
                                        static_cast<unsigned long>(r_symndx));
  if (isym == nullptr) return "*unknown*";
  return kel_elf_sym_name(in_obj, symtab_hdr, isym, nullptr);
}

void report_transition(kel_link_info *info, kel *in_obj, kel_section *sec,
                       elf_shdr *symtab_hdr, unsigned int from,
                       unsigned int to, kel_elf_link_hash_entry *h,
                       uint64_t r_symndx, uint64_t off) {
  _kel_report(
      "%B: TLS transition from %s to %s against `%s' at 0x%lx in section "
      "`%A' failed",
      kel_diag_object(in_obj), kel_diag_section(sec), howto_name(in_obj, from),
      howto_name(in_obj, to),
      transition_symbol_name(info, in_obj, symtab_hdr, h, r_symndx),
      static_cast<unsigned long>(off));
  kel_set_error(kel_error_bad_value);
}

// Whether NEXT, the relocation after a TLS_GD or TLS_LDM one, calls the
// TLS lookup routine with a relocation that fits the call's form.
bool calls_tls_get_addr(kel_link_info *info, elf_shdr *symtab_hdr,
                        kel_elf_link_hash_entry **sym_hashes,
                        const elf_rela *next, bool indirect_call) {
  const uint64_t index = elf32_r_sym(next->r_info);
  if (symtab_hdr == nullptr || symtab_hdr->sh_entsize == 0 ||
      sym_hashes == nullptr)
    return false;
  const uint64_t count = symtab_hdr->sh_size / symtab_hdr->sh_entsize;
  if (index < symtab_hdr->sh_info || index >= count) return false;
  kel_elf_link_hash_entry *h = sym_hashes[index - symtab_hdr->sh_info];
  if (h == nullptr || h->root.root.string == nullptr) return false;
  // A versioned name matches too: only the first 15 characters count.
  const char *name = h->root.root.string;
  bool is_tls_get_addr;
  if (elf_i386_hash_table(info) != nullptr) {
    elf_i386_link_hash_entry *eh = i386_entry(h);
    if (eh->tls_get_addr == 2)
      eh->tls_get_addr = std::strncmp(name, "___tls_get_addr", 15) == 0;
    is_tls_get_addr = eh->tls_get_addr == 1;
  } else {
    is_tls_get_addr = std::strncmp(name, "___tls_get_addr", 15) == 0;
  }
  if (!is_tls_get_addr) return false;
  const unsigned int type = r_type_of(next->r_info);
  if (indirect_call) return type == R_386_GOT32X;
  return type == R_386_PC32 || type == R_386_PLT32;
}

// The call after a GD or LDM lea from base register REG, at OFF + 4: a
// direct call (from %ebx only; GD wants a nop after it), an addr32 call,
// or an indirect call through the routine's GOT slot addressed from REG.
// Sets *INDIRECT for the last.  The six-byte forms need OFF + 10 bytes.
bool call_after_lea(const uint8_t *c, uint64_t off, uint64_t limit,
                    uint8_t reg, bool gd, bool *indirect) {
  *indirect = false;
  const uint8_t op = c[off + 4];
  if (op == 0xe8) {
    if (reg != 3) return false;
    if (!gd) return true;
    return window_fits(off, 0, 10, limit) && c[off + 9] == 0x90;
  }
  if (!window_fits(off, 0, 10, limit)) return false;
  if (op == 0x67) return c[off + 5] == 0xe8;
  if (op == 0xff && (c[off + 5] & 0xf8) == 0x90 && (c[off + 5] & 7) == reg) {
    *indirect = true;
    return true;
  }
  return false;
}

// Whether the code around REL is a sequence the transition of its type
// accepts.
bool check_tls_transition(kel_link_info *info, kel_section *sec,
                          const uint8_t *contents, elf_shdr *symtab_hdr,
                          kel_elf_link_hash_entry **sym_hashes,
                          unsigned int r_type, const elf_rela *rel,
                          const elf_rela *relend) {
  if (contents == nullptr) return false;
  const uint64_t limit = contents_limit(sec);
  const uint64_t off = rel->r_offset;
  const uint8_t *c = contents;
  switch (r_type) {
    case R_386_TLS_GD:
    case R_386_TLS_LDM: {
      if (rel + 1 >= relend) return false;
      const bool gd = r_type == R_386_TLS_GD;
      // The lea and the first byte of the call, at least.
      if (!window_fits(off, 2, gd ? 10 : 9, limit)) return false;
      const uint8_t type = c[off - 2];
      const uint8_t val = c[off - 1];
      bool indirect = false;
      if (gd && type == 0x04) {
        // leal foo@tlsgd(,%ebx,1), %eax; call ___tls_get_addr@plt
        if (off < 3 || c[off - 3] != 0x8d || val != 0x1d ||
            c[off + 4] != 0xe8)
          return false;
      } else {
        // leal foo@tlsgd(%reg), %eax (or foo@tlsldm), then the call.
        if (type != 0x8d || (val & 0xf8) != 0x80) return false;
        const uint8_t reg = val & 7;
        if (reg == 0 || reg == 4) return false;
        if (!call_after_lea(c, off, limit, reg, gd, &indirect)) return false;
      }
      return calls_tls_get_addr(info, symtab_hdr, sym_hashes, rel + 1,
                                indirect);
    }
    case R_386_TLS_IE:
      // movl foo, %eax; movl foo, %reg; addl foo, %reg
      if (!window_fits(off, 1, 4, limit)) return false;
      if (c[off - 1] == 0xa1) return true;
      if (off < 2) return false;
      return (c[off - 2] == 0x8b || c[off - 2] == 0x03) &&
             (c[off - 1] & 0xc7) == 0x05;
    case R_386_TLS_GOTIE:
    case R_386_TLS_IE_32: {
      // movl/subl/addl foo@gotntpoff(%base), %reg: a base register and a
      // 32-bit displacement, no SIB byte.
      if (!window_fits(off, 2, 4, limit)) return false;
      const uint8_t val = c[off - 1];
      if ((val & 0xc0) != 0x80 || (val & 7) == 4) return false;
      const uint8_t op = c[off - 2];
      return op == 0x8b || op == 0x2b || op == 0x03;
    }
    case R_386_TLS_GOTDESC:
      // leal foo@tlsdesc(%ebx), %reg
      return window_fits(off, 2, 4, limit) && c[off - 2] == 0x8d &&
             (c[off - 1] & 0xc7) == 0x83;
    case R_386_TLS_DESC_CALL:
      // call *foo@tlscall(%eax)
      return window_fits(off, 0, 2, limit) && c[off] == 0xff &&
             c[off + 1] == 0x10;
    default:
      consistency(false);
      return false;
  }
}

}  // namespace

bool elf_i386_tls_transition(kel_link_info *info, kel *in_obj,
                             kel_section *sec, const uint8_t *contents,
                             elf_shdr *symtab_hdr,
                             kel_elf_link_hash_entry **sym_hashes,
                             unsigned int *r_type, unsigned int tls_type,
                             const elf_rela *rel, const elf_rela *relend,
                             kel_elf_link_hash_entry *h, uint64_t r_symndx,
                             bool from_relocate_section) {
  const unsigned int from = *r_type;
  unsigned int to = from;
  bool check = true;

  // Functions never take part, whatever their relocation says.
  if (h != nullptr &&
      (h->elf_type == STT_FUNC || h->elf_type == STT_GNU_IFUNC))
    return true;

  const bool exec = executable_output(info);
  switch (from) {
    case R_386_TLS_GD:
    case R_386_TLS_GOTDESC:
    case R_386_TLS_DESC_CALL:
    case R_386_TLS_IE_32:
    case R_386_TLS_IE:
    case R_386_TLS_GOTIE:
      if (exec) {
        if (h == nullptr)
          to = R_386_TLS_LE_32;
        else if (from != R_386_TLS_IE && from != R_386_TLS_GOTIE)
          to = R_386_TLS_IE_32;
      }
      if (from_relocate_section) {
        // The GOT kind the scan settled on may take the access further.
        unsigned int new_to = to;
        if (exec && h != nullptr && h->dynamic_index == -1 &&
            (tls_type & I386_GOT_TLS_IE) != 0)
          new_to = R_386_TLS_LE_32;
        if (to == R_386_TLS_GD || to == R_386_TLS_GOTDESC ||
            to == R_386_TLS_DESC_CALL) {
          if (tls_type == I386_GOT_TLS_IE_POS)
            new_to = R_386_TLS_GOTIE;
          else if ((tls_type & I386_GOT_TLS_IE) != 0)
            new_to = R_386_TLS_IE_32;
        }
        // The scan checked the code of every transition it made itself.
        check = new_to != to && from == to;
        to = new_to;
      }
      break;
    case R_386_TLS_LDM:
      if (!exec) return true;
      to = R_386_TLS_LE_32;
      break;
    default:
      return true;
  }

  if (from == to) return true;
  if (check && !check_tls_transition(info, sec, contents, symtab_hdr,
                                     sym_hashes, from, rel, relend)) {
    report_transition(info, in_obj, sec, symtab_hdr, from, to, h, r_symndx,
                      rel->r_offset);
    return false;
  }
  *r_type = to;
  return true;
}

kel_vma elf_i386_tpoff(kel_link_info *info, kel_vma address) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr || htab->tls_section == nullptr) return 0;
  uint64_t align = 1;
  if (info->output != nullptr && info->output->target->flavour ==
                                     kel_flavour_elf)
    align = kel_elf_get_backend_data(info->output)->static_tls_alignment;
  if (align == 0) align = 1;
  uint64_t static_size;
  if (__builtin_add_overflow(htab->tls_size, align - 1, &static_size))
    static_size = ~uint64_t{0};
  else
    static_size -= static_size % align;
  return static_size + htab->tls_section->vma - address;
}

// ---- TLS relocations of the section relocator ----

namespace {

// movl %gs:0, %eax; subl $foo@tpoff, %eax
constexpr uint8_t gd_le[8] = {0x65, 0xa1, 0x00, 0x00, 0x00, 0x00, 0x81, 0xe8};
// movl %gs:0, %eax; subl foo@gotntpoff(%reg), %eax (reg patched)
constexpr uint8_t gd_ie[8] = {0x65, 0xa1, 0x00, 0x00, 0x00, 0x00, 0x2b, 0x80};
// movl %gs:0, %eax; leal 0(%esi), %esi (after a six-byte call)
constexpr uint8_t ld_le_long[12] = {0x65, 0xa1, 0x00, 0x00, 0x00, 0x00,
                                    0x8d, 0xb6, 0x00, 0x00, 0x00, 0x00};
// movl %gs:0, %eax; nop; leal 0(%esi,%eiz,1), %esi
constexpr uint8_t ld_le[11] = {0x65, 0xa1, 0x00, 0x00, 0x00, 0x00,
                               0x90, 0x8d, 0x74, 0x26, 0x00};

kel_vma output_address(const kel_section *sec) {
  return (sec->output_section != nullptr ? sec->output_section->vma : 0) +
         sec->output_offset;
}

kel_vma tls_base(kel_link_info *info) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  return htab != nullptr && htab->tls_section != nullptr
             ? htab->tls_section->vma
             : 0;
}

// A rewrite of SITE's code to type TO: the window it reads and writes must
// lie inside the section, else the transition fails with its message.
struct rewrite {
  elf_i386_reloc_site *site;
  unsigned int to;

  bool fits(uint64_t before, uint64_t after) const {
    if (site->contents != nullptr &&
        window_fits(site->rel->r_offset, before, after, site->contents_size))
      return true;
    report_transition(site->info, site->in_obj, site->sec, site->symtab_hdr,
                      site->r_type, to,
                      site->h != nullptr ? &site->h->elf : nullptr,
                      site->r_symndx, site->rel->r_offset);
    return false;
  }
  uint8_t *at(int64_t delta) const {
    return site->contents + site->rel->r_offset + delta;
  }
  template <size_t N>
  void put(int64_t delta, const uint8_t (&bytes)[N]) const {
    std::memcpy(at(delta), bytes, N);
  }
  // The byte at OFF + DELTA when it exists, else -1.
  int byte(uint64_t delta) const {
    const uint64_t off = site->rel->r_offset;
    if (site->contents == nullptr ||
        !window_fits(off, 0, delta + 1, site->contents_size))
      return -1;
    return *at(static_cast<int64_t>(delta));
  }
};

constexpr elf_i386_tls_result failed = elf_i386_tls_result::failed;

// The twelve bytes of a GD sequence become CODE followed by FIELD: from
// OFF - 3 for the SIB form, from OFF - 2 for the base-register form.
// With WITH_BASE, the last byte of CODE takes the lea's base register: the
// SIB byte's index (%ebx), else the ModRM byte's base.  The start of the
// new code, or null when the sequence does not fit its section.
uint8_t *rewrite_gd(const rewrite &rw, const uint8_t (&code)[8],
                    kel_vma field, bool with_base) {
  if (!rw.fits(2, 10)) return nullptr;
  const bool sib = *rw.at(-2) == 0x04;
  if (sib && !rw.fits(3, 10)) return nullptr;
  uint8_t *start = rw.at(sib ? -3 : -2);
  const uint8_t val = *rw.at(-1);
  std::memcpy(start, code, 8);
  kel_putl32(field, start + 8);
  if (with_base)
    start[7] = static_cast<uint8_t>(start[7] |
                                    (sib ? (val >> 3) & 7 : val & 7));
  return start;
}

elf_i386_tls_result rewrite_gd_le(const rewrite &rw, kel_vma tpoff) {
  if (rewrite_gd(rw, gd_le, tpoff, false) == nullptr) return failed;
  return elf_i386_tls_result::skip_next;
}

elf_i386_tls_result rewrite_ld_le(const rewrite &rw) {
  const int call = rw.byte(4);
  if (call == 0xff || call == 0x67) {
    // A six-byte call: the whole of it is replaced.
    if (!rw.fits(2, 10)) return failed;
    rw.put(-2, ld_le_long);
  } else {
    if (!rw.fits(2, 9)) return failed;
    rw.put(-2, ld_le);
  }
  return elf_i386_tls_result::skip_next;
}

// Initial exec or a descriptor to local exec, in place.
elf_i386_tls_result rewrite_to_le(const rewrite &rw, kel_vma tpoff) {
  const unsigned int from = rw.site->r_type;
  switch (from) {
    case R_386_TLS_IE: {
      // movl foo, %eax -> movl $foo, %eax; movl/addl foo, %reg ->
      // movl/addl $foo, %reg
      if (!rw.fits(1, 4)) return failed;
      uint8_t *modrm = rw.at(-1);
      if (*modrm == 0xa1) {
        *modrm = 0xb8;
      } else {
        if (!rw.fits(2, 4)) return failed;
        uint8_t *op = rw.at(-2);
        if (*op == 0x8b)
          *op = 0xc7;
        else if (*op == 0x03)
          *op = 0x81;
        else if (!consistency(false))
          return failed;
        *modrm = static_cast<uint8_t>(0xc0 | ((*modrm >> 3) & 7));
      }
      kel_putl32(-tpoff, rw.at(0));
      return elf_i386_tls_result::rewritten;
    }
    case R_386_TLS_IE_32:
    case R_386_TLS_GOTIE: {
      // movl/subl/addl foo@gotntpoff(%base), %reg -> movl/subl/addl
      // $foo, %reg
      if (!rw.fits(2, 4)) return failed;
      uint8_t *op = rw.at(-2);
      uint8_t *modrm = rw.at(-1);
      const uint8_t reg = (*modrm >> 3) & 7;
      if (*op == 0x8b) {
        *op = 0xc7;
        *modrm = static_cast<uint8_t>(0xc0 | reg);
      } else if (*op == 0x2b) {
        *op = 0x81;
        *modrm = static_cast<uint8_t>(0xe8 | reg);
      } else if (*op == 0x03) {
        *op = 0x81;
        *modrm = static_cast<uint8_t>(0xc0 | reg);
      } else if (!consistency(false)) {
        return failed;
      }
      kel_putl32(from == R_386_TLS_IE_32 ? tpoff : -tpoff, rw.at(0));
      return elf_i386_tls_result::rewritten;
    }
    case R_386_TLS_GOTDESC:
      // leal foo@tlsdesc(%ebx), %reg -> leal foo@ntpoff, %reg
      if (!rw.fits(2, 4)) return failed;
      *rw.at(-1) ^= 0x86;
      kel_putl32(-tpoff, rw.at(0));
      return elf_i386_tls_result::rewritten;
    case R_386_TLS_DESC_CALL:
      // call *(%eax) -> xchg %ax, %ax
      if (!rw.fits(0, 2)) return failed;
      rw.at(0)[0] = 0x66;
      rw.at(0)[1] = 0x90;
      return elf_i386_tls_result::rewritten;
    case R_386_TLS_GD:
      return rewrite_gd_le(rw, tpoff);
    default:
      consistency(false);
      return failed;
  }
}

bool append(elf_i386_reloc_site *site, kel_section *sreloc, kel_vma offset,
            uint64_t indx, unsigned int type) {
  elf_rela rel{};
  rel.r_offset = offset;
  rel.r_info = elf32_r_info(indx, type);
  // A record that does not fit is reported by the append, and the link
  // fails.
  return elf_append_rel(site->out_obj, sreloc, &rel);
}

// Whether BYTES bytes at OFF lie in SEC's contents.
bool words_fit(const kel_section *sec, uint64_t off, uint64_t bytes) {
  return sec != nullptr && sec->contents != nullptr && off <= sec->size &&
         bytes <= sec->size - off;
}

// The descriptor of SITE's symbol at OFFPLT: its R_386_TLS_DESC row at
// the next descriptor row of ".rel.plt" and its second word.  Nothing is
// written unless both lie inside their sections.
bool write_descriptor(elf_i386_link_hash_table *htab,
                      elf_i386_reloc_site *site, uint64_t offplt,
                      uint64_t indx) {
  kel_section *gotplt = htab->elf.got_plt_section;
  kel_section *relplt = htab->elf.plt_reloc_section;
  const kel_elf_size_info *si =
      kel_elf_get_backend_data(site->out_obj)->size_info;
  const uint64_t rel_size = si->sizeof_rel;
  uint64_t where;
  uint64_t row_at;
  if (!consistency(!__builtin_add_overflow(htab->gotplt_jump_table_size,
                                           offplt, &where) &&
                   words_fit(gotplt, where, 8)) ||
      !consistency(!__builtin_mul_overflow(htab->next_tls_desc_index,
                                           rel_size, &row_at) &&
                   words_fit(relplt, row_at, rel_size)))
    return false;
  if (indx == 0 && !consistency(!site->unresolved)) return false;
  elf_rela rel{};
  rel.r_offset = output_address(gotplt) + where;
  rel.r_info = elf32_r_info(indx, R_386_TLS_DESC);
  si->swap_reloc_out(site->out_obj, &rel, relplt->contents + row_at);
  htab->next_tls_desc_index += 1;
  kel_putl32(indx == 0 ? site->relocation - tls_base(site->info) : 0,
             gotplt->contents + where + 4);
  return true;
}

// The initial-exec, general-dynamic and descriptor types: GOT words and
// descriptors, their dynamic relocations, and the rewrites.
elf_i386_tls_result relocate_gd_ie(elf_i386_link_hash_table *htab,
                                   elf_i386_reloc_site *site) {
  kel_link_info *info = site->info;
  elf_i386_link_hash_entry *h = site->h;
  const bool local = h == nullptr;
  const kel_vma place = output_address(site->sec) + site->rel->r_offset;

  const elf_i386_local_arrays locals = elf_i386_locals(site->in_obj);
  const bool have_locals = locals.got != nullptr &&
                           locals.tlsdesc_got != nullptr &&
                           locals.tls_type != nullptr &&
                           site->r_symndx < locals.count;
  unsigned int kind = I386_GOT_UNKNOWN;
  if (!local)
    kind = h->tls_type;
  else if (have_locals)
    kind = locals.tls_type[site->r_symndx];
  if (kind == I386_GOT_TLS_IE) kind = I386_GOT_TLS_IE_NEG;

  unsigned int to = site->r_type;
  if (!elf_i386_tls_transition(info, site->in_obj, site->sec, site->contents,
                               site->symtab_hdr, site->sym_hashes, &to, kind,
                               site->rel, site->relend,
                               local ? nullptr : &h->elf, site->r_symndx,
                               true))
    return failed;

  if (to == R_386_TLS_IE && pic_output(info)) {
    // The instruction holds the GOT entry's absolute address, which moves
    // with the output: in a position-independent executable too.
    kel_elf_section_data *esd = kel_elf_section_data_of(site->sec);
    kel_section *sreloc = esd != nullptr ? esd->dynamic_reloc_section : nullptr;
    if (!consistency(sreloc != nullptr) ||
        !append(site, sreloc, place, 0, R_386_RELATIVE))
      return failed;
  }

  const rewrite rw{site, to};
  if (to == R_386_TLS_LE_32) {
    if (!consistency(!site->unresolved)) return failed;
    return rewrite_to_le(rw, elf_i386_tpoff(info, site->relocation));
  }

  // The GOT is used.
  kel_section *got = htab->elf.got_section;
  kel_section *gotplt = htab->elf.got_plt_section;
  if (!consistency(got != nullptr && gotplt != nullptr) ||
      !consistency(!local || have_locals))
    return failed;
  uint64_t off = local ? static_cast<uint64_t>(locals.got[site->r_symndx])
                       : elf_x86_offset(h->elf.got);
  const uint64_t offplt = local ? locals.tlsdesc_got[site->r_symndx]
                                : h->tlsdesc_got;
  const bool gdesc = i386_got_tls_gdesc_p(static_cast<uint8_t>(kind));
  // -1 and -2: no GOT words were assigned (-2: a descriptor only).
  if (!consistency(elf_x86_offset_assigned(off) || gdesc) ||
      !consistency(!gdesc || elf_x86_offset_assigned(offplt)))
    return failed;
  const kel_vma got_address = output_address(got);
  const kel_vma gotplt_address = output_address(gotplt);
  const kel_vma base = tls_base(info);

  if (!elf_x86_offset_written(off)) {
    kel_section *srel = htab->elf.got_reloc_section;
    if (!consistency(srel != nullptr)) return failed;
    const uint64_t indx = !local && h->elf.dynamic_index != -1
                              ? static_cast<uint64_t>(h->elf.dynamic_index)
                              : 0;
    if (gdesc && !write_descriptor(htab, site, offplt, indx)) return failed;
    const bool gd = i386_got_tls_gd_p(static_cast<uint8_t>(kind));
    unsigned int type = 0;
    if (gd)
      type = R_386_TLS_DTPMOD32;
    else if (kind == I386_GOT_TLS_IE_POS)
      type = R_386_TLS_TPOFF;
    else if (kind == I386_GOT_TLS_IE_NEG || kind == I386_GOT_TLS_IE_BOTH)
      type = R_386_TLS_TPOFF32;
    else if (!consistency(kind == I386_GOT_TLS_GDESC))
      return failed;
    if (type != 0) {
      const uint64_t words =
          gd || kind == I386_GOT_TLS_IE_BOTH ? 8 : 4;
      if (!consistency(words_fit(got, off, words))) return failed;
      if (words == 8 && indx == 0 && !consistency(!site->unresolved))
        return failed;
      kel_vma word = 0;
      if (indx == 0 && type == R_386_TLS_TPOFF)
        word = site->relocation - base;
      else if (indx == 0 && type == R_386_TLS_TPOFF32)
        word = base - site->relocation;
      kel_putl32(word, got->contents + off);
      if (!append(site, srel, got_address + off, indx, type)) return failed;
      if (gd) {
        kel_putl32(indx == 0 ? site->relocation - base : 0,
                   got->contents + off + 4);
        if (indx != 0 && !append(site, srel, got_address + off + 4, indx,
                                 R_386_TLS_DTPOFF32))
          return failed;
      } else if (kind == I386_GOT_TLS_IE_BOTH) {
        kel_putl32(indx == 0 ? site->relocation - base : 0,
                   got->contents + off + 4);
        if (!append(site, srel, got_address + off + 4, indx, R_386_TLS_TPOFF))
          return failed;
      }
    }
    if (local)
      locals.got[site->r_symndx] |= 1;
    else
      elf_x86_mark_written(h->elf.got);
  }

  site->unresolved = false;
  if (to == R_386_TLS_GOTDESC || to == R_386_TLS_DESC_CALL) {
    // An offset from the start of ".got.plt".
    site->relocation = htab->gotplt_jump_table_size + offplt;
    return elf_i386_tls_result::apply;
  }
  // Every other form reads the GOT words.
  if (!consistency(elf_x86_offset_assigned(off))) return failed;
  off = elf_x86_offset_value(off);
  // The GOT entry relative to ".got.plt"; the IE forms of kind 7 use its
  // second, TPOFF word.
  kel_vma entry = got_address + off - gotplt_address;
  if (to == site->r_type) {
    if ((to == R_386_TLS_IE || to == R_386_TLS_GOTIE) &&
        kind == I386_GOT_TLS_IE_BOTH)
      entry += 4;
    if (to == R_386_TLS_IE) entry += gotplt_address;
    site->relocation = entry;
    return elf_i386_tls_result::apply;
  }

  // General dynamic or a descriptor to initial exec.
  if (!consistency(to == R_386_TLS_IE_32 || to == R_386_TLS_GOTIE))
    return failed;
  switch (site->r_type) {
    case R_386_TLS_GD: {
      // movl %gs:0, %eax; subl (or addl for kind 5) foo@gotntpoff(%reg)
      uint8_t *start = rewrite_gd(rw, gd_ie, entry, true);
      if (start == nullptr) return failed;
      if (kind == I386_GOT_TLS_IE_POS) start[6] = 0x03;
      return elf_i386_tls_result::skip_next;
    }
    case R_386_TLS_GOTDESC:
      // leal foo@tlsdesc(%ebx), %reg -> movl foo@gotntpoff(%ebx), %reg
      if (!rw.fits(2, 4)) return failed;
      *rw.at(-2) = 0x8b;
      kel_putl32(kind == I386_GOT_TLS_IE_BOTH ? entry + 4 : entry, rw.at(0));
      return elf_i386_tls_result::rewritten;
    case R_386_TLS_DESC_CALL:
      // call *(%eax) -> negl %eax for a positive offset, else xchg %ax, %ax
      if (!rw.fits(0, 2)) return failed;
      if (kind == I386_GOT_TLS_IE_NEG) {
        rw.at(0)[0] = 0xf7;
        rw.at(0)[1] = 0xd8;
      } else {
        rw.at(0)[0] = 0x66;
        rw.at(0)[1] = 0x90;
      }
      return elf_i386_tls_result::rewritten;
    default:
      consistency(false);
      return failed;
  }
}

elf_i386_tls_result relocate_ldm(elf_i386_link_hash_table *htab,
                                 elf_i386_reloc_site *site) {
  unsigned int to = R_386_TLS_LDM;
  if (!elf_i386_tls_transition(
          site->info, site->in_obj, site->sec, site->contents,
          site->symtab_hdr, site->sym_hashes, &to, I386_GOT_UNKNOWN, site->rel,
          site->relend, site->h != nullptr ? &site->h->elf : nullptr,
          site->r_symndx, true))
    return failed;
  if (to != R_386_TLS_LDM) {
    if (!consistency(to == R_386_TLS_LE_32)) return failed;
    return rewrite_ld_le(rewrite{site, to});
  }

  kel_section *got = htab->elf.got_section;
  kel_section *gotplt = htab->elf.got_plt_section;
  if (!consistency(got != nullptr && gotplt != nullptr)) return failed;
  const uint64_t off = elf_x86_offset(htab->tls_ldm_got);
  if (!consistency(elf_x86_offset_assigned(off))) return failed;
  if (!elf_x86_offset_written(off)) {
    if (!consistency(htab->elf.got_reloc_section != nullptr &&
                     words_fit(got, off, 8)))
      return failed;
    kel_putl32(0, got->contents + off);
    kel_putl32(0, got->contents + off + 4);
    if (!append(site, htab->elf.got_reloc_section, output_address(got) + off,
                0, R_386_TLS_DTPMOD32))
      return failed;
    elf_x86_mark_written(htab->tls_ldm_got);
  }
  site->relocation = output_address(got) + elf_x86_offset_value(off) -
                     output_address(gotplt);
  site->unresolved = false;
  return elf_i386_tls_result::apply;
}

elf_i386_tls_result relocate_le(elf_i386_reloc_site *site) {
  kel_link_info *info = site->info;
  const bool le32 = site->r_type == R_386_TLS_LE_32;
  if (executable_output(info)) {
    const kel_vma t = elf_i386_tpoff(info, site->relocation);
    site->relocation = le32 ? t : -t;
    return elf_i386_tls_result::apply;
  }
  kel_elf_section_data *esd = kel_elf_section_data_of(site->sec);
  kel_section *sreloc = esd != nullptr ? esd->dynamic_reloc_section : nullptr;
  if (!consistency(sreloc != nullptr)) return failed;
  const uint64_t indx =
      site->h != nullptr && site->h->elf.dynamic_index != -1
          ? static_cast<uint64_t>(site->h->elf.dynamic_index)
          : 0;
  if (!append(site, sreloc,
              output_address(site->sec) + site->rel->r_offset, indx,
              le32 ? R_386_TLS_TPOFF32 : R_386_TLS_TPOFF))
    return failed;
  // Against a dynamic symbol the field keeps its addend.
  if (indx != 0) return elf_i386_tls_result::rewritten;
  const kel_vma base = tls_base(info);
  site->relocation = le32 ? base - site->relocation : site->relocation - base;
  return elf_i386_tls_result::apply;
}

}  // namespace

elf_i386_tls_result elf_i386_relocate_tls(elf_i386_link_hash_table *htab,
                                          elf_i386_reloc_site *site) {
  if (htab == nullptr || site == nullptr) {
    kel_set_error(kel_error_bad_value);
    return failed;
  }
  kel_link_info *info = site->info;
  switch (site->r_type) {
    case R_386_TLS_IE:
    case R_386_TLS_GD:
    case R_386_TLS_GOTDESC:
    case R_386_TLS_DESC_CALL:
    case R_386_TLS_IE_32:
    case R_386_TLS_GOTIE:
    case R_386_TLS_LDM:
      // The scan never saw the relocations of sections that are not
      // loaded: they have neither GOT entries nor checked code.
      if ((site->sec->flags & KEL_SEC_ALLOC) == 0) {
        elf_i386_unresolvable(site);
        return failed;
      }
      return site->r_type == R_386_TLS_LDM ? relocate_ldm(htab, site)
                                           : relocate_gd_ie(htab, site);
    case R_386_TLS_LDO_32:
      if (executable_output(info) && (site->sec->flags & KEL_SEC_CODE) != 0)
        site->relocation = -elf_i386_tpoff(info, site->relocation);
      else
        site->relocation -= tls_base(info);
      return elf_i386_tls_result::apply;
    case R_386_TLS_LE_32:
    case R_386_TLS_LE:
      return relocate_le(site);
    default:
      return elf_i386_tls_result::apply;
  }
}
