// x86-64 and x32 thread-local storage: the transitions between the access
// models, the checks of the code sequences they rewrite, the TLS GOT
// entries and their dynamic relocations, and the offsets from the thread
// pointer and the TLS block.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/diag.h"
#include "elf-link/elf-link.h"
#include "kel/bytes.h"
#include "kel/elf-common.h"
#include "kel/error.h"
#include "kel/section.h"
#include "x86/elf-x86-64-link.h"
#include "x86/elf-x86-backend.h"
#include "x86/elf-x86-reloc.h"

using kel_elf_link::executable_output;

namespace {

// A consistency check of the back end: reported under its source name,
// and the link goes on.
void consistency(bool ok, int line = __builtin_LINE()) {
  if (!ok) kel_assert("elf64-x86-64", line);
}

// The bytes of SEC's contents as read: relocation offsets are in the
// input's own coordinates, and a section the link edited keeps that size
// in raw_size.
uint64_t contents_limit(const kel_section *sec) {
  return sec->raw_size != 0 ? sec->raw_size : sec->size;
}

// Whether the bytes [ROFF - BEFORE, ROFF + AFTER) lie inside LIMIT bytes.
bool window_fits(uint64_t roff, uint64_t before, uint64_t after,
                 uint64_t limit) {
  // The order of the tests keeps the arithmetic from wrapping: LIMIT - ROFF is computed once ROFF
  // is known not to exceed LIMIT. With ROFF 4, BEFORE 4 and AFTER 12, a LIMIT of 16 passes and 15
  // fails, since 12 exceeds 11.
  return roff >= before && roff <= limit && after <= limit - roff;
}

// The two ELF classes pack the symbol index into r_info differently, and x32 objects use the
// 32-bit class, so the input object decides which macro applies.
uint64_t r_sym_of(const kel *obj, uint64_t info) {
  return elf_x86_64_is_64(obj) ? elf64_r_sym(info) : elf32_r_sym(info);
}

// x86-64 relocation numbers fit in eight bits, so one mask serves both ELF classes.
unsigned int r_type_of(uint64_t info) {
  return static_cast<unsigned int>(info & 0xff);
}

// Falls back to an empty string so that the %s of the transition message gets a valid pointer for
// a type without a howto or name.
const char *howto_name(kel *obj, unsigned int type) {
  const kel_reloc_howto *howto = elf_x86_64_rtype_to_howto(obj, type);
  return howto != nullptr && howto->name != nullptr ? howto->name : "";
}

// The name of the symbol of a transition message.
const char *transition_symbol_name(kel_link_info *info, kel *in_obj,
                                   elf_shdr *symtab_hdr,
                                   kel_elf_link_hash_entry *h,
                                   uint64_t r_symndx) {
  // A global symbol carries its name in the hash entry; a local one has to be read through the
  // symbol cache. When that is impossible a placeholder is returned, so the failure can still be
  // reported.
  if (h != nullptr) return h->root.root.string;
  elf_x86_64_link_hash_table *htab = elf_x86_64_hash_table(info);
  if (htab == nullptr) return "*unknown*";
  elf_sym *isym = kel_sym_from_r_symndx(&htab->sym_cache, in_obj,
                                        static_cast<unsigned long>(r_symndx));
  if (isym == nullptr) return "*unknown*";
  return kel_elf_sym_name(in_obj, symtab_hdr, isym, nullptr);
}

// Masks out the register field and requires mod 00 with r/m 101, the RIP-relative form with a
// 32-bit displacement. 0x3d (%rdi) gives 5 and is accepted; 0x45 has mod 01, stays 0x45 and is
// refused.
bool rip_relative(uint8_t modrm) { return (modrm & 0xc7) == 5; }

// Whether the relocation REL after a TLSGD or TLSLD one calls the TLS
// lookup routine with a relocation that fits the call's form.
bool calls_tls_get_addr(kel_link_info *info, kel *in_obj,
                        elf_shdr *symtab_hdr,
                        kel_elf_link_hash_entry **sym_hashes,
                        const elf_rela *next, bool largepic,
                        bool indirect_call) {
  const uint64_t index = r_sym_of(in_obj, next->r_info);
  // An entry size of zero would make the division below trap, and without the hash array no global
  // symbol can be looked up.
  if (symtab_hdr->sh_entsize == 0 || sym_hashes == nullptr) return false;
  const uint64_t count = symtab_hdr->sh_size / symtab_hdr->sh_entsize;
  // SYM_HASHES covers just the global symbols, which start at sh_info: with sh_info 10, index 12
  // is slot 2. A local index would wrap in the subtraction, so it is refused here.
  if (index < symtab_hdr->sh_info || index >= count) return false;
  kel_elf_link_hash_entry *h = sym_hashes[index - symtab_hdr->sh_info];
  if (h == nullptr || h->root.root.string == nullptr) return false;
  const char *name = h->root.root.string;
  bool is_tls_get_addr;
  if (elf_x86_64_hash_table(info) != nullptr) {
    elf_x86_64_link_hash_entry *eh = x86_64_entry(h);
    // The value 2 means the name was not compared yet; afterwards the entry holds 0 or 1 and later
    // calls skip the string comparison. Just the first 14 characters count, so a name with a
    // version suffix matches too.
    if (eh->tls_get_addr == 2)
      eh->tls_get_addr = std::strncmp(name, "__tls_get_addr", 14) == 0;
    is_tls_get_addr = eh->tls_get_addr == 1;
  } else {
    // Without the x86-64 hash table the entry cannot be viewed as an x86-64 one, so there is no
    // place to cache the answer.
    is_tls_get_addr = std::strncmp(name, "__tls_get_addr", 14) == 0;
  }
  if (!is_tls_get_addr) return false;
  const unsigned int type = r_type_of(next->r_info);
  // The relocation has to match the instruction it patches: the 64-bit movabs operand takes a PLT
  // offset, the indirect call a GOT reference, and the direct or addr32 call a 32-bit PC-relative
  // value.
  if (largepic) return type == R_X86_64_PLTOFF64;
  if (indirect_call) return type == R_X86_64_GOTPCRELX;
  return type == R_X86_64_PC32 || type == R_X86_64_PLT32;
}

// The large-model tail at ROFF + 4: movabs $sym@plt, %rax; add %rbx or
// %r15, %rax; call *%rax.
bool large_model_tail(const uint8_t *c, uint64_t roff) {
  // ROFF + 4 is the first byte after the displacement of the lea. The movabs takes bytes 4 to 13,
  // the add 14 to 16 and the call 17 and 18, so the caller must have established 19 readable bytes
  // from ROFF.
  return c[roff + 4] == 0x48 && c[roff + 5] == 0xb8 &&
         ((c[roff + 14] == 0x48 && c[roff + 15] == 0x01 &&
           c[roff + 16] == 0xd8) ||
          (c[roff + 14] == 0x4c && c[roff + 15] == 0x01 &&
           c[roff + 16] == 0xf8)) &&
         c[roff + 17] == 0xff && c[roff + 18] == 0xd0;
}

// Matches REX.W, the lea opcode and a ModRM byte for %rdi with a RIP-relative operand. The
// relocated field follows directly, which is why callers pass ROFF - 3. No bounds are tested here.
bool lea_rdi(const uint8_t *c, uint64_t at) {
  return c[at] == 0x48 && c[at + 1] == 0x8d && c[at + 2] == 0x3d;
}

// Whether the code around REL is a sequence the transition of its type
// accepts.
bool check_tls_transition(kel_link_info *info, kel *in_obj, kel_section *sec,
                          const uint8_t *contents, elf_shdr *symtab_hdr,
                          kel_elf_link_hash_entry **sym_hashes,
                          unsigned int r_type, const elf_rela *rel,
                          const elf_rela *relend) {
  // Without contents nothing can be verified, so the transition is refused.
  if (contents == nullptr) return false;
  const uint64_t limit = contents_limit(sec);
  const uint64_t roff = rel->r_offset;
  const uint8_t *c = contents;
  const bool is64 = elf_x86_64_is_64(in_obj);
  switch (r_type) {
    case R_X86_64_TLSGD:
    case R_X86_64_TLSLD: {
      // The call to the lookup routine has its own relocation, which must come right after this
      // one, because the rewrite replaces both instructions together.
      if (rel + 1 >= relend) return false;
      bool largepic = false;
      bool indirect_call = false;
      bool matched = false;
      if (r_type == R_X86_64_TLSGD) {
        // leaq x@tlsgd(%rip), %rdi (with a data16 prefix in 64-bit code),
        // then a direct, indirect or addr32 call.
        const uint64_t before = is64 ? 4 : 3;
        // The 12 bytes from ROFF are the 4-byte displacement and an 8-byte padded call. With the
        // bytes before it the sequence is 16 bytes long in 64-bit code and 15 in x32, exactly the
        // sizes of the replacement arrays. The window test comes first because the byte tests read
        // inside it.
        if (window_fits(roff, before, 12, limit) &&
            (!is64 || c[roff - 4] == 0x66) && lea_rdi(c, roff - 3)) {
          const uint8_t *call = c + roff + 4;
          static constexpr uint8_t direct[4] = {0x66, 0x66, 0x48, 0xe8};
          static constexpr uint8_t indirect[4] = {0x66, 0x48, 0xff, 0x15};
          static constexpr uint8_t addr32[4] = {0x66, 0x48, 0x67, 0xe8};
          // The addr32 call is still a direct call, so it leaves indirect_call clear and is held
          // to the same relocation types as the plain form.
          if (std::memcmp(call, direct, 4) == 0 ||
              std::memcmp(call, addr32, 4) == 0) {
            matched = true;
          } else if (std::memcmp(call, indirect, 4) == 0) {
            matched = true;
            indirect_call = true;
          }
        }
      } else if (window_fits(roff, 3, 5, limit) && lea_rdi(c, roff - 3)) {
        // leaq x@tlsld(%rip), %rdi, then the call; the 6-byte forms need
        // one byte more.
        const uint8_t op = c[roff + 4];
        // The first window already covers the opcode byte at ROFF + 4. A plain call is 5 bytes
        // long, so the sequence ends at ROFF + 9; a 6-byte call ends at ROFF + 10.
        if (op == 0xe8) {
          matched = window_fits(roff, 3, 9, limit);
        } else if (window_fits(roff, 3, 10, limit)) {
          if (op == 0xff && c[roff + 5] == 0x15) {
            matched = true;
            indirect_call = true;
          } else if (op == 0x67 && c[roff + 5] == 0xe8) {
            matched = true;
          }
        }
      }
      // Both access models share the large-model tail, which is tried last and just for 64-bit
      // input. Setting largepic makes the check of the next relocation expect the PLT offset of
      // the movabs.
      if (!matched) {
        if (!is64 || !window_fits(roff, 3, 19, limit) ||
            !lea_rdi(c, roff - 3) || !large_model_tail(c, roff))
          return false;
        largepic = true;
      }
      // Matching bytes are not enough: the call must also reach the TLS lookup routine, or the
      // rewrite would delete a call to some other function.
      return calls_tls_get_addr(info, in_obj, symtab_hdr, sym_hashes, rel + 1,
                                largepic, indirect_call);
    }
    case R_X86_64_GOTTPOFF: {
      // movq/addq foo@gottpoff(%rip), %reg; x32 code may lack the REX
      // prefix.
      if (window_fits(roff, 3, 4, limit)) {
        // 0x48 is REX.W and 0x4c adds REX.R for %r8 to %r15. In x32 code this byte may belong to
        // the preceding instruction, so it is not judged there.
        const uint8_t rex = c[roff - 3];
        if (is64 && rex != 0x48 && rex != 0x4c) return false;
      } else if (is64 || !window_fits(roff, 2, 4, limit)) {
        // An x32 instruction without a prefix may start at the section's first byte, which leaves
        // just opcode and ModRM in front of the field; hence the smaller window of 2.
        return false;
      }
      // 0x8b is a load and 0x03 an add from memory. These are the two forms for which the rewrite
      // to local exec has an immediate or lea equivalent.
      const uint8_t op = c[roff - 2];
      return (op == 0x8b || op == 0x03) && rip_relative(c[roff - 1]);
    }
    // Masking with 0xfb ignores REX.R, so both 0x48 and 0x4c pass and the destination may be an
    // upper register.
    case R_X86_64_GOTPC32_TLSDESC:
      // leaq x@tlsdesc(%rip), %rax
      return window_fits(roff, 3, 4, limit) && (c[roff - 3] & 0xfb) == 0x48 &&
             c[roff - 2] == 0x8d && rip_relative(c[roff - 1]);
    case R_X86_64_TLSDESC_CALL:
      // call *x@tlscall(%rax)
      return window_fits(roff, 0, 2, limit) && c[roff] == 0xff &&
             c[roff + 1] == 0x10;
    default:
      return false;
  }
}

// Prints the failed transition and sets the bad-value error. It does not stop anything itself; the
// callers return the failure.
void report_transition(kel_link_info *info, kel *in_obj, kel_section *sec,
                       elf_shdr *symtab_hdr, unsigned int from,
                       unsigned int to, kel_elf_link_hash_entry *h,
                       uint64_t r_symndx, uint64_t roff) {
  _kel_report(
      "%B: TLS transition from %s to %s against `%s' at 0x%lx in section "
      "`%A' failed",
      kel_diag_object(in_obj), kel_diag_section(sec), howto_name(in_obj, from),
      howto_name(in_obj, to),
      transition_symbol_name(info, in_obj, symtab_hdr, h, r_symndx),
      static_cast<unsigned long>(roff));
  kel_set_error(kel_error_bad_value);
}

}  // namespace

// Decides which access model the relocation ends up with and stores it in *R_TYPE. A true result
// covers both "changed" and "nothing to change", so callers compare the type before and after. On
// failure the message has been issued and *R_TYPE keeps its old value. FROM_RELOCATE_SECTION
// selects the later pass, in which TLS_TYPE and the dynamic index can refine the choice.
bool elf_x86_64_tls_transition(kel_link_info *info, kel *in_obj,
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
    case R_X86_64_TLSGD:
    case R_X86_64_GOTPC32_TLSDESC:
    case R_X86_64_TLSDESC_CALL:
    case R_X86_64_GOTTPOFF:
      // In an executable a local symbol has a fixed offset from the thread pointer, so it needs no
      // GOT. A global one may still be defined by a shared library, so at first it goes no further
      // than initial exec.
      if (exec) to = h == nullptr ? R_X86_64_TPOFF32 : R_X86_64_GOTTPOFF;
      if (from_relocate_section) {
        unsigned int new_to = to;
        // A global symbol without a dynamic index is resolved within this link, so the GOT load
        // can become a constant after all.
        if (exec && h != nullptr && h->dynamic_index == -1 &&
            tls_type == GOT_TLS_IE)
          new_to = R_X86_64_TPOFF32;
        // If the symbol's GOT entry is of the initial-exec kind, there is no module and offset
        // pair for a general-dynamic access to use, so this access has to follow the entry.
        if ((to == R_X86_64_TLSGD || to == R_X86_64_GOTPC32_TLSDESC ||
             to == R_X86_64_TLSDESC_CALL) &&
            tls_type == GOT_TLS_IE)
          new_to = R_X86_64_GOTTPOFF;
        // The scan checked the code when it made a transition itself.
        check = new_to != to && from == to;
        // Two cases in an executable for a global that is not dynamic: GOTTPOFF gives to == from
        // and then TPOFF32, a change first made here, so the code is checked. TLSGD had already
        // moved to GOTTPOFF, so the further step to TPOFF32 is taken without a second check.
        to = new_to;
      }
      break;
    case R_X86_64_TLSLD:
      // Local dynamic names a module rather than a symbol, so H plays no part: an executable's own
      // TLS block lies at a fixed distance from the thread pointer.
      if (exec) to = R_X86_64_TPOFF32;
      break;
    default:
      return true;
  }

  // The bytes are not inspected when the type stays, so unusual code sequences are accepted as
  // long as nothing has to be rewritten.
  if (from == to) return true;
  if (check && !check_tls_transition(info, in_obj, sec, contents, symtab_hdr,
                                     sym_hashes, from, rel, relend)) {
    report_transition(info, in_obj, sec, symtab_hdr, from, to, h, r_symndx,
                      rel->r_offset);
    return false;
  }
  *r_type = to;
  return true;
}

// Gives the offset of ADDRESS from the start of the TLS block: with the TLS section at 0x4000,
// 0x4010 becomes 0x10. If the output has no TLS section, the address comes back unchanged.
kel_vma elf_x86_64_dtpoff(kel_link_info *info, kel_vma address) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr || htab->tls_section == nullptr) return address;
  return address - htab->tls_section->vma;
}

// On x86-64 the executable's TLS block ends at the thread pointer, so offsets are negative. With
// the TLS section at 0x4000, a size of 0x14 and an alignment of 0x10, the block is rounded to 0x20
// and address 0x4010 yields 0x10 - 0x20 = -0x10. Without a TLS section the result is 0, unlike in
// elf_x86_64_dtpoff.
kel_vma elf_x86_64_tpoff(kel_link_info *info, kel_vma address) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr || htab->tls_section == nullptr) return 0;
  // At least 1, so that the remainder below does not divide by zero when the back end gives no
  // alignment.
  uint64_t align = 1;
  if (info->output != nullptr)
    align = std::max<uint64_t>(
        1, kel_elf_get_backend_data(info->output)->static_tls_alignment);
  uint64_t size = htab->tls_size;
  uint64_t static_size;
  // Rounds the size up to the alignment: 0x14 + 0xf = 0x23, less the remainder 3, is 0x20. A sum
  // that does not fit saturates instead of wrapping to a small block size.
  if (__builtin_add_overflow(size, align - 1, &static_size))
    static_size = ~uint64_t{0};
  else
    static_size -= static_size % align;
  return address - static_size - htab->tls_section->vma;
}

// ---- TLS relocations of the section relocator ----

namespace {

// mov %fs:0, %rax; lea x@tpoff(%rax), %rax (64-bit general dynamic)
constexpr uint8_t gd_le_64[16] = {0x64, 0x48, 0x8b, 0x04, 0x25, 0x00,
                                  0x00, 0x00, 0x00, 0x48, 0x8d, 0x80,
                                  0x00, 0x00, 0x00, 0x00};
// mov %fs:0, %eax; lea x@tpoff(%rax), %rax (x32)
constexpr uint8_t gd_le_x32[15] = {0x64, 0x8b, 0x04, 0x25, 0x00,
                                   0x00, 0x00, 0x00, 0x48, 0x8d,
                                   0x80, 0x00, 0x00, 0x00, 0x00};
// The large model: the same, then nopw 0(%rax,%rax,1).
constexpr uint8_t gd_le_large[22] = {
    0x64, 0x48, 0x8b, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00, 0x48, 0x8d,
    0x80, 0x00, 0x00, 0x00, 0x00, 0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00};
// mov %fs:0, %rax; add x@gottpoff(%rip), %rax
constexpr uint8_t gd_ie_64[16] = {0x64, 0x48, 0x8b, 0x04, 0x25, 0x00,
                                  0x00, 0x00, 0x00, 0x48, 0x03, 0x05,
                                  0x00, 0x00, 0x00, 0x00};
// The x32 form loads the 32-bit thread pointer, which needs no REX prefix, and is thus one byte
// shorter than the 64-bit one. Its field starts at index 11 instead of 12.
constexpr uint8_t gd_ie_x32[15] = {0x64, 0x8b, 0x04, 0x25, 0x00,
                                   0x00, 0x00, 0x00, 0x48, 0x03,
                                   0x05, 0x00, 0x00, 0x00, 0x00};
// Length 22 is the 3 bytes before the relocation plus the 19 from it. The closing 6-byte no-op
// fills what the longer large-model call leaves over.
constexpr uint8_t gd_ie_large[22] = {
    0x64, 0x48, 0x8b, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00, 0x48, 0x03,
    0x05, 0x00, 0x00, 0x00, 0x00, 0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00};
// Local dynamic: no-op padding, then mov %fs:0, %rax (or %eax).
constexpr uint8_t ld_le_large[22] = {
    0x66, 0x66, 0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x64, 0x48, 0x8b, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00};
// Four redundant prefixes stretch the 9-byte move to 13 bytes, the length of the lea followed by a
// 6-byte call.
constexpr uint8_t ld_le_64_long[13] = {0x66, 0x66, 0x66, 0x66, 0x64,
                                       0x48, 0x8b, 0x04, 0x25, 0x00,
                                       0x00, 0x00, 0x00};
// One prefix fewer than the long form, for the 12 bytes of the lea and a 5-byte call.
constexpr uint8_t ld_le_64[12] = {0x66, 0x66, 0x66, 0x64, 0x48, 0x8b,
                                  0x04, 0x25, 0x00, 0x00, 0x00, 0x00};
// The x32 move is 8 bytes long, so a 5-byte no-op in front of it makes up the 13 bytes.
constexpr uint8_t ld_le_x32_long[13] = {0x66, 0x0f, 0x1f, 0x40, 0x00,
                                        0x64, 0x8b, 0x04, 0x25, 0x00,
                                        0x00, 0x00, 0x00};
constexpr uint8_t ld_le_x32[12] = {0x0f, 0x1f, 0x40, 0x00, 0x64, 0x8b,
                                   0x04, 0x25, 0x00, 0x00, 0x00, 0x00};

// Gives the address of the section's first byte in the output. A section without an output section
// counts from zero.
kel_vma output_address(const kel_section *sec) {
  return (sec->output_section != nullptr ? sec->output_section->vma : 0) +
         sec->output_offset;
}

// A rewrite of SITE's code: the window it reads and writes must lie
// inside the section, else the transition fails with its message.
struct rewrite {
  elf_x86_64_reloc_site *site;
  // Used just for the target type in the failure message; the bytes to write are chosen by the
  // callers.
  unsigned int to;

  bool fits(uint64_t before, uint64_t after) const {
    if (window_fits(site->rel->r_offset, before, after, site->contents_size))
      return true;
    report_transition(site->info, site->in_obj, site->sec, site->symtab_hdr,
                      site->r_type, to,
                      site->h != nullptr ? &site->h->elf : nullptr,
                      site->r_symndx, site->rel->r_offset);
    return false;
  }
  // Does no bounds check: callers first establish the window with fits, or with window_fits as
  // byte_is does. DELTA may be negative, to reach the opcode in front of the field.
  uint8_t *at(int64_t delta) const {
    return site->contents + site->rel->r_offset + delta;
  }
  template <size_t N>
  void put(int64_t delta, const uint8_t (&bytes)[N]) const {
    // Writes the whole array, so the window passed to fits must cover DELTA through DELTA + N. A
    // 16-byte array at -4, for instance, needs 4 bytes before and 12 after.
    std::memcpy(at(delta), bytes, N);
  }
  // Whether the byte at ROFF + DELTA exists and equals VALUE.
  bool byte_is(uint64_t delta, uint8_t value) const {
    // A missing byte answers false without a message, because this test just selects the code
    // form; the fits call that follows reports a sequence that is too short.
    const uint64_t roff = site->rel->r_offset;
    return window_fits(roff, 0, delta + 1, site->contents_size) &&
           *at(static_cast<int64_t>(delta)) == value;
  }
};

elf_x86_64_tls_result fail_unresolvable(const elf_x86_64_reloc_site *site) {
  elf_x86_64_unresolvable(site);
  return elf_x86_64_tls_result::failed;
}

// Rewrites a general-dynamic sequence to CODE (64-bit, x32 or large form
// chosen by the caller) with FIELD at FIELD_DELTA.
elf_x86_64_tls_result rewrite_gd(const rewrite &rw, bool out64,
                                 const uint8_t (&large)[22],
                                 const uint8_t (&code64)[16],
                                 const uint8_t (&code32)[15],
                                 uint64_t field_large, uint64_t field) {
  // In the large model the byte at ROFF + 5 is the movabs opcode 0xb8. The smaller 64-bit
  // sequences have 0x66 or 0x48 there, so this one byte tells them apart.
  if (out64 && rw.byte_is(5, 0xb8)) {
    if (!rw.fits(3, 19)) return elf_x86_64_tls_result::failed;
    rw.put(-3, large);
    // The field sits at index 12 of the array, which was placed at -3, hence ROFF + 9. In the
    // other two forms it falls at ROFF + 8: index 12 placed at -4, or index 11 placed at -3.
    kel_putl32(field_large, rw.at(9));
  } else if (out64) {
    if (!rw.fits(4, 12)) return elf_x86_64_tls_result::failed;
    rw.put(-4, code64);
    kel_putl32(field, rw.at(8));
  } else {
    if (!rw.fits(3, 12)) return elf_x86_64_tls_result::failed;
    rw.put(-3, code32);
    kel_putl32(field, rw.at(8));
  }
  // The next relocation belongs to the call that has just been overwritten. Applying it would
  // damage the new instructions, so the caller is told to pass over it.
  return elf_x86_64_tls_result::skip_next;
}

// Initial exec to local exec: the GOT load becomes an immediate.
elf_x86_64_tls_result rewrite_ie_le(const rewrite &rw, bool out64,
                                    kel_vma tpoff) {
  const uint64_t roff = rw.site->rel->r_offset;
  // Asks for just 2 bytes in front, because x32 code may have no REX prefix; the prefix is looked
  // at separately when there is room for it.
  if (!rw.fits(2, 4)) return elf_x86_64_tls_result::failed;
  uint8_t *rex = roff >= 3 ? rw.at(-3) : nullptr;
  uint8_t *op = rw.at(-2);
  uint8_t *modrm = rw.at(-1);
  // A RIP-relative ModRM byte has mod 00, so the shift leaves the three register bits alone: 0x0d
  // gives 1, which is %rcx or %r9.
  const uint8_t reg = static_cast<uint8_t>(*modrm >> 3);
  // The register moves from the reg field of ModRM to its r/m field, so its extension bit must
  // move from REX.R to REX.B: 0x4c becomes 0x49. The lea form names the register in both fields
  // and needs both bits, 0x4d. Bytes that do not match are left alone, since in x32 code they may
  // belong to the preceding instruction.
  const auto move_r_to_b = [&](uint8_t from64, uint8_t to64, uint8_t from32,
                               uint8_t to32) {
    if (rex == nullptr) return;
    if (*rex == from64)
      *rex = to64;
    else if (!out64 && *rex == from32)
      *rex = to32;
  };
  // Loading %r8, 4c 8b 05, becomes 49 c7 c0. Adding to %rcx, 48 03 0d, becomes 48 8d 89. %rsp and
  // %r12 cannot take the lea form, since as base registers they need a SIB byte for which there is
  // no room, so they get an add with an immediate.
  if (*op == 0x8b) {
    // movq foo@gottpoff(%rip), %reg -> movq $foo, %reg
    move_r_to_b(0x4c, 0x49, 0x44, 0x41);
    *op = 0xc7;
    *modrm = static_cast<uint8_t>(0xc0 | reg);
  } else if (reg == 4) {
    // addq foo@gottpoff(%rip), %rsp/%r12 -> addq $foo, %rsp/%r12
    move_r_to_b(0x4c, 0x49, 0x44, 0x41);
    *op = 0x81;
    *modrm = 0xc4;
  } else {
    // addq foo@gottpoff(%rip), %reg -> leaq foo(%reg), %reg
    move_r_to_b(0x4c, 0x4d, 0x44, 0x45);
    *op = 0x8d;
    *modrm = static_cast<uint8_t>(0x80 | reg | (reg << 3));
  }
  // The new immediate or displacement occupies the same four bytes as the old one, so the
  // instruction keeps its length.
  kel_putl32(tpoff, rw.at(0));
  return elf_x86_64_tls_result::rewritten;
}

// Builds one dynamic relocation and appends it to SRELOC. An INDX of 0 names no symbol, in which
// case ADDEND carries what the dynamic linker needs. On failure the error is set and the caller
// gives up the relocation.
bool append(elf_x86_64_reloc_site *site, kel_section *sreloc, kel_vma offset,
            uint64_t indx, unsigned int type, kel_vma addend,
            elf_x86_64_link_hash_table *htab) {
  elf_rela rela{};
  rela.r_offset = offset;
  rela.r_info = htab->r_info(indx, type);
  rela.r_addend = static_cast<int64_t>(addend);
  if (elf_append_rela(site->out_obj, sreloc, &rela)) return true;
  kel_set_error(kel_error_bad_value);
  return false;
}

// Subtracts after comparing, so a huge unassigned offset is refused instead of wrapping around.
bool got_words_fit(const kel_section *got, uint64_t off, uint64_t bytes) {
  return got->contents != nullptr && off <= got->size &&
         bytes <= got->size - off;
}

// The general-dynamic and initial-exec types: GOT words, their dynamic
// relocations and the rewrites.
elf_x86_64_tls_result relocate_gd_ie(elf_x86_64_link_hash_table *htab,
                                     elf_x86_64_reloc_site *site) {
  // The symbol's TLS kind is fetched first, because it influences the transition. Local exec then
  // finishes without the GOT. Otherwise the GOT entry is filled at its first use, after which the
  // site either refers to that entry or is rewritten to load from it.
  kel_link_info *info = site->info;
  elf_x86_64_link_hash_entry *h = site->h;
  const bool out64 = elf_x86_64_is_64(site->out_obj);
  const bool local = h == nullptr;
  const elf_x86_64_local_arrays locals = elf_x86_64_locals(site->in_obj);
  // A local symbol's GOT data lives in three parallel arrays. An index outside them leaves the
  // kind unknown, and the site fails later if it turns out to need the GOT.
  const bool have_local_arrays = locals.got != nullptr &&
                                 locals.tlsdesc_got != nullptr &&
                                 locals.tls_type != nullptr &&
                                 site->r_symndx < locals.count;
  unsigned int tls_type = GOT_UNKNOWN;
  if (!local)
    tls_type = h->tls_type;
  else if (have_local_arrays)
    tls_type = locals.tls_type[site->r_symndx];

  // The transition changes this copy. site->r_type keeps the original type, which the switches
  // below need in order to know which code sequence they are replacing.
  unsigned int to = site->r_type;
  if (!elf_x86_64_tls_transition(info, site->in_obj, site->sec,
                                 site->contents, site->symtab_hdr,
                                 site->sym_hashes, &to, tls_type, site->rel,
                                 site->relend, local ? nullptr : &h->elf,
                                 site->r_symndx, true))
    return elf_x86_64_tls_result::failed;

  const rewrite rw{site, to};
  if (to == R_X86_64_TPOFF32) {
    consistency(!site->unresolved);
    // Passed for both field values of rewrite_gd, because an offset from the thread pointer does
    // not depend on where the instruction stands.
    const kel_vma t = elf_x86_64_tpoff(info, site->address);
    switch (site->r_type) {
      case R_X86_64_TLSGD:
        return rewrite_gd(rw, out64, gd_le_large, gd_le_64, gd_le_x32, t, t);
      case R_X86_64_GOTPC32_TLSDESC: {
        // leaq x@tlsdesc(%rip), %reg -> movq $x@tpoff, %reg
        if (!rw.fits(3, 4)) return elf_x86_64_tls_result::failed;
        // REX.R moves to REX.B, as the register is now the r/m operand: 4c 8d 05 becomes 49 c7 c0.
        uint8_t *rex = rw.at(-3);
        uint8_t *modrm = rw.at(-1);
        *rex = static_cast<uint8_t>(0x48 | ((*rex >> 2) & 1));
        *rw.at(-2) = 0xc7;
        *modrm = static_cast<uint8_t>(0xc0 | ((*modrm >> 3) & 7));
        kel_putl32(t, rw.at(0));
        return elf_x86_64_tls_result::rewritten;
      }
      case R_X86_64_TLSDESC_CALL:
        // call *(%rax) -> xchg %ax, %ax
        if (!rw.fits(0, 2)) return elf_x86_64_tls_result::failed;
        // A two-byte no-op. The rewritten lea has already put the offset in %rax, where the
        // descriptor call would have returned it.
        rw.at(0)[0] = 0x66;
        rw.at(0)[1] = 0x90;
        return elf_x86_64_tls_result::rewritten;
      case R_X86_64_GOTTPOFF:
        return rewrite_ie_le(rw, out64, t);
      default:
        consistency(false);
        break;
    }
  }

  // The GOT is used.
  kel_section *got = htab->elf.got_section;
  if (got == nullptr || (local && !have_local_arrays))
    return fail_unresolvable(site);
  // The descriptor lies in .got.plt behind the jump table, at an offset of its own that is
  // separate from the one in .got. A symbol may therefore have both kinds of entry.
  const uint64_t offplt = local ? locals.tlsdesc_got[site->r_symndx]
                                : static_cast<uint64_t>(h->tlsdesc_got);
  uint64_t off = local ? static_cast<uint64_t>(locals.got[site->r_symndx])
                       : elf_x86_offset(h->elf.got);
  // -1 and -2: no GOT words were assigned (-2: a descriptor only).
  if (!elf_x86_offset_assigned(off) && !got_tls_gdesc_p(tls_type))
    return fail_unresolvable(site);
  kel_section *gotplt = htab->elf.got_plt_section;
  const bool gdesc = got_tls_gdesc_p(tls_type);
  if (gdesc && (gotplt == nullptr || htab->elf.plt_reloc_section == nullptr))
    return fail_unresolvable(site);
  const kel_vma dtpoff = elf_x86_64_dtpoff(info, site->address);

  // The entry is shared by the relocations against this symbol. Once it is marked, its words and
  // dynamic relocations are not produced again; the mark is stripped to get the real offset.
  if (elf_x86_offset_written(off)) {
    off = elf_x86_offset_value(off);
  } else {
    if (htab->elf.got_reloc_section == nullptr) return fail_unresolvable(site);
    // Index 0 stands for a symbol that this link resolves itself. The dynamic relocations then
    // carry the offset in the TLS block as their addend instead of a symbol.
    const uint64_t indx =
        !local && h->elf.dynamic_index != -1
            ? static_cast<uint64_t>(h->elf.dynamic_index)
            : 0;
    const kel_vma got_address = output_address(got);
    if (gdesc) {
      consistency(offplt + 16 + htab->gotplt_jump_table_size <= gotplt->size);
      // The descriptor's relocation goes with the PLT relocations, not with those of .got, and its
      // place is counted from the end of the jump table.
      if (!append(site, htab->elf.plt_reloc_section,
                  output_address(gotplt) + htab->gotplt_jump_table_size +
                      offplt,
                  indx, R_X86_64_TLSDESC, indx == 0 ? dtpoff : 0, htab))
        return elf_x86_64_tls_result::failed;
    }
    kel_section *srel = htab->elf.got_reloc_section;
    // A general-dynamic entry is a pair of words, the module number and the offset in that
    // module's TLS block, hence 16 bytes.
    if (got_tls_gd_p(tls_type)) {
      if (!got_words_fit(got, off, 16)) return fail_unresolvable(site);
      kel_putl64(0, got->contents + off);
      if (!append(site, srel, got_address + off, indx, R_X86_64_DTPMOD64, 0,
                  htab))
        return elf_x86_64_tls_result::failed;
      // The offset of a symbol resolved here is already known, so it is stored directly and just
      // the module number is left to the dynamic linker. For a symbol 0x10 into the block the
      // words are 0 and 0x10, with one relocation.
      if (indx == 0) {
        consistency(!site->unresolved);
        kel_putl64(dtpoff, got->contents + off + 8);
      } else {
        // A dynamic symbol may be defined in another module, so the offset gets a second
        // relocation against the same symbol.
        kel_putl64(0, got->contents + off + 8);
        if (!append(site, srel, got_address + off + 8, indx,
                    R_X86_64_DTPOFF64, 0, htab))
          return elf_x86_64_tls_result::failed;
      }
    } else if (!gdesc) {
      // Initial exec needs a single word, which the dynamic linker fills with the offset from the
      // thread pointer. An entry that is just a descriptor has no words in .got and skips this
      // branch.
      if (!got_words_fit(got, off, 8)) return fail_unresolvable(site);
      kel_putl64(0, got->contents + off);
      if (!append(site, srel, got_address + off, indx, R_X86_64_TPOFF64,
                  indx == 0 ? dtpoff : 0, htab))
        return elf_x86_64_tls_result::failed;
    }
    // The low bit of the stored offset serves as the mark, as GOT words lie at multiples of 8. It
    // is set after the relocations above were appended, so a failure leaves the entry unmarked.
    if (local)
      locals.got[site->r_symndx] |= 1;
    else
      elf_x86_mark_written(h->elf.got);
  }

  // Without a transition the code stays as it is, and the relocation is applied with the address
  // of the GOT entry or descriptor in place of the symbol's.
  if (to == site->r_type) {
    if (to == R_X86_64_GOTPC32_TLSDESC || to == R_X86_64_TLSDESC_CALL)
      site->address =
          output_address(gotplt) + htab->gotplt_jump_table_size + offplt;
    else
      site->address = output_address(got) + off;
    // The place refers to the GOT, which the link resolves, whatever
    // defines the symbol.
    site->unresolved = false;
    return elf_x86_64_tls_result::apply;
  }

  // General dynamic or descriptor to initial exec.
  consistency(to == R_X86_64_GOTTPOFF);
  const kel_vma g = output_address(got) + off;
  const kel_vma p = output_address(site->sec) + site->rel->r_offset;
  switch (site->r_type) {
    case R_X86_64_TLSGD:
      // The displacement counts from the end of its instruction. In the large form the field is at
      // P + 9 and ends at P + 13; in the others it is at P + 8 and ends at P + 12.
      return rewrite_gd(rw, out64, gd_ie_large, gd_ie_64, gd_ie_x32,
                        g - p - 13, g - p - 12);
    case R_X86_64_GOTPC32_TLSDESC:
      // leaq x@tlsdesc(%rip), %rax -> movq x@gottpoff(%rip), %rax
      if (!rw.fits(2, 4)) return elf_x86_64_tls_result::failed;
      *rw.at(-2) = 0x8b;
      // Changing the opcode from lea to a load is enough, as the register and the RIP-relative
      // operand stay. The 4-byte field begins at P, so the instruction ends at P + 4.
      kel_putl32(g - p - 4, rw.at(0));
      return elf_x86_64_tls_result::rewritten;
    case R_X86_64_TLSDESC_CALL:
      if (!rw.fits(0, 2)) return elf_x86_64_tls_result::failed;
      // The rewritten load has already fetched the thread-pointer offset into %rax, so the call
      // becomes a two-byte no-op.
      rw.at(0)[0] = 0x66;
      rw.at(0)[1] = 0x90;
      return elf_x86_64_tls_result::rewritten;
    default:
      consistency(false);
      site->address = g;
      return elf_x86_64_tls_result::apply;
  }
}

elf_x86_64_tls_result relocate_ld(elf_x86_64_link_hash_table *htab,
                                  elf_x86_64_reloc_site *site) {
  // The GOT kind is passed as unknown because the transition does not consult it for this type.
  unsigned int to = R_X86_64_TLSLD;
  if (!elf_x86_64_tls_transition(
          site->info, site->in_obj, site->sec, site->contents,
          site->symtab_hdr, site->sym_hashes, &to, GOT_UNKNOWN, site->rel,
          site->relend, site->h != nullptr ? &site->h->elf : nullptr,
          site->r_symndx, true))
    return elf_x86_64_tls_result::failed;

  if (to == R_X86_64_TLSLD) {
    kel_section *got = htab->elf.got_section;
    if (got == nullptr) return fail_unresolvable(site);
    const uint64_t off = elf_x86_offset(htab->tls_ld_got);
    if (!elf_x86_offset_assigned(off)) return fail_unresolvable(site);
    // One pair of words serves the local-dynamic accesses of the whole link, so its offset and
    // mark are kept in the hash table rather than with a symbol.
    if (!elf_x86_offset_written(off)) {
      if (htab->elf.got_reloc_section == nullptr ||
          !got_words_fit(got, off, 16))
        return fail_unresolvable(site);
      kel_putl64(0, got->contents + off);
      // An offset of zero makes the lookup return the start of this module's TLS block; the code
      // then adds the DTPOFF32 value of each variable. Symbol index 0 in the relocation below
      // means the module itself.
      kel_putl64(0, got->contents + off + 8);
      if (!append(site, htab->elf.got_reloc_section,
                  output_address(got) + off, 0, R_X86_64_DTPMOD64, 0, htab))
        return elf_x86_64_tls_result::failed;
      elf_x86_mark_written(htab->tls_ld_got);
    }
    site->address = output_address(got) + elf_x86_offset_value(off);
    site->unresolved = false;
    return elf_x86_64_tls_result::apply;
  }

  consistency(to == R_X86_64_TPOFF32);
  const rewrite rw{site, to};
  const bool out64 = elf_x86_64_is_64(site->out_obj);
  // Tested before the call forms, and decided by the same movabs byte as in rewrite_gd. The
  // replacement has no field to fill: it just loads the thread pointer.
  if (out64 && rw.byte_is(5, 0xb8)) {
    if (!rw.fits(3, 19)) return elf_x86_64_tls_result::failed;
    rw.put(-3, ld_le_large);
  } else if (rw.byte_is(4, 0xff) || rw.byte_is(4, 0x67)) {
    // A 6-byte call: the whole of it is replaced.
    if (!rw.fits(3, 10)) return elf_x86_64_tls_result::failed;
    if (out64)
      rw.put(-3, ld_le_64_long);
    else
      rw.put(-3, ld_le_x32_long);
  } else {
    if (!rw.fits(3, 9)) return elf_x86_64_tls_result::failed;
    if (out64)
      rw.put(-3, ld_le_64);
    else
      rw.put(-3, ld_le_x32);
  }
  // After the rewrite %rax holds the thread pointer instead of the start of the TLS block. The
  // DTPOFF32 relocations in code make up for this in elf_x86_64_relocate_tls.
  return elf_x86_64_tls_result::skip_next;
}

}  // namespace

// Turns site->address into the value the field needs, or rewrites the code. With apply the caller
// still has to store the field; with rewritten the bytes are finished; with skip_next the
// following relocation is finished too.
elf_x86_64_tls_result elf_x86_64_relocate_tls(elf_x86_64_link_hash_table *htab,
                                              elf_x86_64_reloc_site *site) {
  kel_link_info *info = site->info;
  switch (site->r_type) {
    case R_X86_64_TLSGD:
    case R_X86_64_GOTTPOFF:
    case R_X86_64_GOTPC32_TLSDESC:
    case R_X86_64_TLSDESC_CALL:
    case R_X86_64_TLSLD:
      // The scan never saw the relocations of sections that are not
      // loaded: they have neither GOT entries nor checked code.
      if ((site->sec->flags & KEL_SEC_ALLOC) == 0)
        return fail_unresolvable(site);
      return site->r_type == R_X86_64_TLSLD ? relocate_ld(htab, site)
                                            : relocate_gd_ie(htab, site);
    case R_X86_64_DTPOFF32:
      // In an executable the local-dynamic sequence was rewritten to yield the thread pointer, so
      // offsets in code must count from there. Other sections, such as debug information, keep the
      // offset within the TLS block. With the block at 0x4000 and rounded to 0x20 bytes, address
      // 0x4010 gives -0x10 in code and 0x10 elsewhere.
      if (executable_output(info) && (site->sec->flags & KEL_SEC_CODE) != 0)
        site->address = elf_x86_64_tpoff(info, site->address);
      else
        site->address = elf_x86_64_dtpoff(info, site->address);
      return elf_x86_64_tls_result::apply;
    case R_X86_64_DTPOFF64:
      consistency((site->sec->flags & KEL_SEC_CODE) == 0);
      site->address = elf_x86_64_dtpoff(info, site->address);
      return elf_x86_64_tls_result::apply;
    case R_X86_64_TPOFF32:
    case R_X86_64_TPOFF64:
      // An offset from the thread pointer is a link-time constant just for the executable's own
      // block. Other output is reported here, yet the value is still computed and applied.
      consistency(executable_output(info));
      site->address = elf_x86_64_tpoff(info, site->address);
      return elf_x86_64_tls_result::apply;
    default:
      // Types without TLS handling pass through with their address untouched.
      return elf_x86_64_tls_result::apply;
  }
}
