// Complex relocations: evaluating the prefix expressions of STT_RELC and
// STT_SRELC symbol names over the symbols, sections and place of a link,
// and applying a value to the field that a relocation's addend describes.
#include <cstring>

#include "core/heap.h"
#include "elf-link/complex-relocs.h"
#include "elf-link/elf-link.h"

using namespace kel_elf_link;

namespace {

// The longest name an expression may hold, and the longest expression.
constexpr size_t max_name = 4095;
// eval_symbol measures at most one character beyond this, so a text of 4096 characters is accepted
// and one of 4097 refused without scanning further.
constexpr size_t max_text = 4096;

// Returns false so that a parser can set the error and leave in one statement.
bool fail_syntax() {
  kel_set_error(kel_error_invalid_operation);
  return false;
}

// The operators: two-character ones are tried before the unary ones, the
// one-character ones after them.
enum class op {
  shl, shr, eq, ne, le, ge, land, lor,
  mul, div, mod, bxor, bor, band, add, sub, lt, gt,
};

struct op_text {
  const char *text;
  op code;
};

// Trying these first keeps "<=" from being read as "<" followed by a stray "=", and "!=" from
// being taken for the unary "!".
constexpr op_text two_char_ops[] = {
    {"<<", op::shl}, {">>", op::shr}, {"==", op::eq},   {"!=", op::ne},
    {"<=", op::le},  {">=", op::ge},  {"&&", op::land}, {"||", op::lor},
};

// "-" here is subtraction only; negation is spelled "0-" and is recognised before either table is
// searched.
constexpr op_text one_char_ops[] = {
    {"*", op::mul},  {"/", op::div}, {"%", op::mod}, {"^", op::bxor},
    {"|", op::bor},  {"&", op::band}, {"+", op::add}, {"-", op::sub},
    {"<", op::lt},   {">", op::gt},
};

// Values are 64 bits wide and wrap. Signedness matters only for right shifts, ordering, division
// and remainder; the other operators give the same bits either way. The operands are passed by
// value, so RESULT may point to the caller's copy of one of them.
bool apply(op code, kel_vma a, kel_vma b, bool signed_p, kel_vma *result) {
  const auto sa = static_cast<int64_t>(a), sb = static_cast<int64_t>(b);
  switch (code) {
    // Shifting a 64-bit value by 64 or more is undefined in C++, so the count is reduced modulo
    // 64: a count of 65 shifts by 1.
    case op::shl: *result = a << (b & 63); return true;
    // For the bits of -8 and a count of 1, the signed form gives -4 and the unsigned form
    // 0x7ffffffffffffffc.
    case op::shr:
      *result = signed_p ? static_cast<kel_vma>(sa >> (b & 63)) : a >> (b & 63);
      return true;
    case op::eq: *result = a == b; return true;
    case op::ne: *result = a != b; return true;
    case op::le: *result = signed_p ? sa <= sb : a <= b; return true;
    case op::ge: *result = signed_p ? sa >= sb : a >= b; return true;
    case op::lt: *result = signed_p ? sa < sb : a < b; return true;
    case op::gt: *result = signed_p ? sa > sb : a > b; return true;
    // Both operands were evaluated before this call, so nothing is short-circuited: an undefined
    // name on the right fails the expression even when the left side is 0.
    case op::land: *result = a != 0 && b != 0; return true;
    case op::lor: *result = a != 0 || b != 0; return true;
    case op::mul: *result = a * b; return true;
    case op::add: *result = a + b; return true;
    case op::sub: *result = a - b; return true;
    case op::bxor: *result = a ^ b; return true;
    case op::bor: *result = a | b; return true;
    case op::band: *result = a & b; return true;
    case op::div:
    case op::mod:
      // No quotient exists for a zero divisor, nor for the smallest signed
      // number divided by -1.
      if (b == 0 || (signed_p && sa == INT64_MIN && sb == -1)) {
        _kel_report("division by zero or overflow in complex symbol");
        kel_set_error(kel_error_bad_value);
        return false;
      }
      if (code == op::div)
        *result = signed_p ? static_cast<kel_vma>(sa / sb) : a / b;
      else
        *result = signed_p ? static_cast<kel_vma>(sa % sb) : a % b;
      return true;
  }
  return false;
}

// A name of the expression: "S" (a section first) or "s" (a symbol first),
// its decimal length, one separator and the name.
bool eval_name(kel_vma *result, const char **symp,
                                 kel *in_obj, const complex_context *ctx,
                                 elf_sym *isymbuf, size_t locsymcount) {
  const char *sym = *symp;
  const bool symbol_first = *sym == 's';
  ++sym;
  size_t len = 0;
  for (; *sym >= '0' && *sym <= '9'; ++sym) {
    len = len * 10 + static_cast<size_t>(*sym - '0');
    // Checked after each digit, which keeps len from overflowing and guarantees that the name and
    // its terminator fit the buffer below.
    if (len > max_name) return fail_syntax();
  }
  if (*sym == '\0') return fail_syntax();
  ++sym;
  // For "S5:.text" len is 5 and sym now points at ".text". A text shorter than its stated length
  // is refused before the copy could run past its end. Since the length delimits the name, the
  // name may itself contain operator characters.
  if (strnlen(sym, len) < len) return fail_syntax();
  char name[max_name + 1];
  memcpy(name, sym, len);
  name[len] = '\0';
  *symp = sym + len;

  kel_section *osecs = ctx->info != nullptr && ctx->info->output != nullptr
                           ? ctx->info->output->first_section
                           : nullptr;
  // The letter settles only which kind is tried first; the other kind is still tried when the
  // first finds nothing.
  const bool found =
      symbol_first
          ? resolve_symbol(name, in_obj, ctx, result, isymbuf, locsymcount) ||
                resolve_section(name, osecs, result, in_obj)
          : resolve_section(name, osecs, result, in_obj) ||
                resolve_symbol(name, in_obj, ctx, result, isymbuf,
                               locsymcount);
  if (!found) {
    undefined_reference(symbol_first ? "symbol" : "section", name);
    return false;
  }
  return true;
}

}  // namespace

namespace kel_elf_link {

void undefined_reference(const char *kind, const char *name) {
  _kel_report("undefined %s reference in complex symbol: %s", kind, name);
}

// Searches for exact names through the whole list before considering ".end", so a section really
// called ".data.end" wins over the end of ".data".
bool resolve_section(const char *name, kel_section *sections, kel_vma *result,
                     kel *in_obj) {
  for (kel_section *s = sections; s != nullptr; s = s->next)
    if (strcmp(s->name, name) == 0) {
      *result = s->vma;
      return true;
    }
  // NAME may be a section's name followed by ".end": its end address.
  const size_t len = strlen(name);
  for (kel_section *s = sections; s != nullptr; s = s->next) {
    const size_t slen = strlen(s->name);
    // For ".text.end" the total length is 9 and ".text" has 5, so 5 + 4 matches. Comparing lengths
    // first also makes the suffix begin exactly at name + slen.
    if (slen + 4 == len && strncmp(s->name, name, slen) == 0 &&
        strcmp(name + slen, ".end") == 0) {
      // The size is in octets but addresses count target bytes: a size of 0x20 with two octets per
      // byte adds 0x10. A count of 0 is treated as 1 to avoid dividing by zero.
      const unsigned int opb = kel_octets_per_byte(in_obj);
      *result = s->vma + s->size / (opb != 0 ? opb : 1);
      return true;
    }
  }
  return false;
}

// Local symbols of IN_OBJ are tried first and hide a global of the same name. The result is a
// final address, so output sections must already have their addresses and input sections their
// offsets.
bool resolve_symbol(const char *name, kel *in_obj, const complex_context *ctx,
                    kel_vma *result, elf_sym *isymbuf, size_t locsymcount) {
  const kel_elf_object_data *tdata =
      in_obj != nullptr && in_obj->target->flavour == kel_flavour_elf
          ? kel_elf_tdata(in_obj)
          : nullptr;
  if (tdata != nullptr && isymbuf != nullptr) {
    const unsigned int strtab = tdata->symtab_header.sh_link;
    for (size_t i = 0; i < locsymcount; ++i) {
      elf_sym *sym = &isymbuf[i];
      // Symbols of other bindings are left to the link hash table, where the definition chosen by
      // the link is found.
      if (ELF_ST_BIND(sym->st_info) != STB_LOCAL) continue;
      const char *candidate =
          kel_elf_string_from_elf_section(in_obj, strtab, sym->st_name);
      if (candidate == nullptr || strcmp(candidate, name) != 0) continue;
      // ctx->sections runs parallel to isymbuf, one section per symbol index. A symbol without a
      // section is passed over and the search goes on.
      kel_section *sec = ctx->sections != nullptr ? ctx->sections[i] : nullptr;
      if (sec == nullptr) continue;
      // The call receives the address of sec and may replace it, so the output offset and output
      // section have to be read from sec afterwards.
      const kel_vma value = _kel_elf_rel_local_sym(in_obj, sym, &sec, 0);
      const kel_vma osec_vma =
          sec->output_section != nullptr ? sec->output_section->vma : 0;
      *result = value + sec->output_offset + osec_vma;
      return true;
    }
  }
  if (ctx->info == nullptr || ctx->info->link_hash == nullptr) return false;
  kel_link_hash_entry *h =
      kel_link_hash_lookup(ctx->info->link_hash, name, false, false, true);
  // Undefined and common entries have no address to give, so they count as not found.
  if (h == nullptr || (h->type != kel_link_hash_defined &&
                       h->type != kel_link_hash_defweak))
    return false;
  kel_section *sec = h->u.def.section;
  kel_vma base = 0;
  // A definition without a section contributes its value alone.
  if (sec != nullptr) {
    base = sec->output_offset;
    if (sec->output_section != nullptr) base += sec->output_section->vma;
  }
  *result = h->u.def.value + base;
  return true;
}

// Evaluates operators written before their operands, using a list of waiting operators instead of
// recursion. For "+:#2:*:#3:#4", "+" waits with 2 as its first operand, "*" waits with 3, the 4
// completes "*" to 12, and 12 completes "+" to 14. On success *symp points just past the
// expression, so the caller can see what follows; on failure it is not moved.
bool eval_symbol(kel_vma *result, const char **symp, kel *in_obj,
                 const complex_context *ctx, kel_vma dot, elf_sym *isymbuf,
                 size_t locsymcount, bool signed_p) {
  const char *p = *symp;
  const size_t len = strnlen(p, max_text + 1);
  if (len == 0 || len > max_text) return fail_syntax();

  // The operators still waiting for operands, innermost last.  Every
  // operator takes at least one character of the text, which bounds the
  // depth; a list on the heap keeps a deeply nested text off the stack.
  struct pending {
    char unary;  // '-', '~', '!', or 0 for a binary operator
    op code;
    bool have_first;
    // Meaningful only once have_first is set; unary operators never use it.
    kel_vma first;
  };
  kel_heap_ptr<pending[]> stack(
      static_cast<pending *>(kel_malloc((len + 1) * sizeof(pending))));
  if (stack == nullptr) return false;
  size_t depth = 0;

  for (;;) {
    // An operand: a value, or an operator whose operands follow.
    kel_vma value = 0;
    if (*p == '\0') return fail_syntax();
    if (*p == '.') {
      // "." stands for the place being relocated, as passed in by the caller.
      value = dot;
      ++p;
    } else if (*p == '#') {
      ++p;
      for (;; ++p) {
        const char c = *p;
        unsigned int digit;
        if (c >= '0' && c <= '9')
          digit = static_cast<unsigned int>(c - '0');
        else if (c >= 'a' && c <= 'f')
          digit = static_cast<unsigned int>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
          digit = static_cast<unsigned int>(c - 'A' + 10);
        else
          break;
        // Too many digits give the largest value, as a conversion of the
        // text to an unsigned long does.
        value = value > (~kel_vma{0} >> 4) ? ~kel_vma{0} : (value << 4) | digit;
      }
    } else if (*p == 'S' || *p == 's') {
      if (!eval_name(&value, &p, in_obj, ctx, isymbuf, locsymcount))
        return false;
    } else {
      pending next{0, op::add, false, 0};
      size_t oplen = 0;
      // This has to come before the tables. A nonzero oplen then stops every later test from
      // matching again.
      if (p[0] == '0' && p[1] == '-') {
        next.unary = '-';
        oplen = 2;
      }
      for (const op_text &o : two_char_ops)
        if (oplen == 0 && p[0] == o.text[0] && p[1] == o.text[1]) {
          next.code = o.code;
          oplen = 2;
        }
      if (oplen == 0 && (p[0] == '~' || p[0] == '!')) {
        next.unary = p[0];
        oplen = 1;
      }
      for (const op_text &o : one_char_ops)
        if (oplen == 0 && p[0] == o.text[0]) {
          next.code = o.code;
          oplen = 1;
        }
      if (oplen == 0) {
        _kel_report("unknown operator '%c' in complex symbol", *p);
        return fail_syntax();
      }
      p += oplen;
      // The colon after an operator is optional, whereas exactly one character is skipped between
      // two operands.
      if (*p == ':') ++p;
      stack[depth++] = next;
      // An operator yields no value yet, so the outer loop goes back to read its first operand.
      continue;
    }

    // Hand the value to the operators waiting for it.
    for (;;) {
      // No operator is waiting, so this value is the result of the whole expression.
      if (depth == 0) {
        *result = value;
        *symp = p;
        return true;
      }
      pending &top = stack[depth - 1];
      if (top.unary != 0) {
        // A unary operator is complete with one operand; its result goes on to the next operator
        // outwards. The subtraction from 0 wraps, which is two's complement negation.
        value = top.unary == '-'   ? kel_vma{0} - value
                : top.unary == '~' ? ~value
                                   : static_cast<kel_vma>(value == 0);
        --depth;
        continue;
      }
      // The first operand is stored and the inner loop left, so that the second one is read next.
      // That operand may be an operator with operands of its own, which then sits above this
      // entry.
      if (!top.have_first) {
        top.have_first = true;
        top.first = value;
        // One separator between the operands; the text must not end there.
        if (*p == '\0') return fail_syntax();
        ++p;
        break;
      }
      // The second operand has arrived. The result replaces value and is handed to the operator
      // below, so one operand can complete several nested operators.
      if (!apply(top.code, top.first, value, signed_p, &value)) return false;
      --depth;
    }
  }
}
}  // namespace kel_elf_link

extern "C" {

// Inserts RELOCATION into a bit field whose position, width and word layout are packed into the
// addend, leaving the other bits of the word as they were. An overflow is reported only through
// the status; the truncated value is stored all the same.
KEL_API kel_reloc_status kel_elf_perform_complex_relocation(
    kel *in_obj, kel_section *sec, uint8_t *contents, const elf_rela *rel,
    kel_vma relocation) {
  if (in_obj == nullptr || sec == nullptr || contents == nullptr ||
      rel == nullptr)
    return kel_reloc_other;
  // For example, 0x910020f gives start 15, length 8, a 4-byte word in one 4-byte chunk, and lsb0
  // set; the field is then unsigned and checked for overflow.
  const uint64_t addend = static_cast<uint64_t>(rel->r_addend);
  const unsigned int start = addend & 0x3f;
  const unsigned int length = (addend >> 6) & 0x3f;
  const unsigned int word_size = (addend >> 18) & 0xf;
  const unsigned int chunk_size = (addend >> 22) & 0xf;
  const bool lsb0 = ((addend >> 27) & 1) != 0;
  const bool is_signed = ((addend >> 28) & 1) != 0;
  const bool no_check = ((addend >> 29) & 1) != 0;

  // A word of 0 bytes holds no field: nothing to do.
  if (word_size == 0) return kel_reloc_ok;
  // The word is read and written in whole chunks of 1, 2, 4 or 8 bytes,
  // and the field lies inside the word.
  if (chunk_size == 0 || chunk_size > 8 ||
      (chunk_size & (chunk_size - 1)) != 0 || word_size > 8 ||
      word_size % chunk_size != 0)
    return kel_reloc_other;
  // Six bits cannot express 64, so a length of 0 stands for it. Such a field passes the range test
  // below only in an 8-byte word.
  const unsigned int bits = length == 0 ? 64 : length;
  const unsigned int word_bits = 8 * word_size;
  // The distance of the field's lowest bit from the lowest bit of the word. With lsb0, start names
  // the field's top bit counted from the bottom: 15 with 8 bits gives 15 + 1 - 8 = 8. Otherwise it
  // is counted from the top: start 8 with 8 bits in a 32-bit word gives 32 - 16 = 16.
  int shift;
  if (lsb0)
    shift = static_cast<int>(start) + 1 - static_cast<int>(bits);
  else
    shift = static_cast<int>(word_bits) - static_cast<int>(start + bits);
  // A field reaching below bit 0 has a negative shift, as with lsb0, start 3 and 8 bits: 3 + 1 - 8
  // = -4. Testing the sign first makes the cast valid.
  if (shift < 0 || static_cast<unsigned int>(shift) + bits > word_bits)
    return kel_reloc_other;
  const unsigned int opb = kel_octets_per_byte(in_obj);
  // The larger of the two sizes is the limit for the whole word, not just for its first byte.
  const uint64_t sec_bytes = sec->size > sec->raw_size ? sec->size : sec->raw_size;
  // The order matters: sec_bytes is known to be at least word_size before the subtraction, and the
  // division bounds r_offset before it is multiplied, so neither can wrap.
  if (opb == 0 || sec_bytes < word_size || rel->r_offset > sec_bytes / opb ||
      rel->r_offset * opb > sec_bytes - word_size)
    return kel_reloc_out_of_range;

  uint8_t *place = contents + rel->r_offset * opb;
  const kel_target *t = in_obj->target;
  // The target's accessors apply its byte order within a chunk; the order of the chunks is fixed
  // by the loops below.
  const auto get_chunk = [&](const uint8_t *p) -> uint64_t {
    switch (chunk_size) {
      case 1: return *p;
      case 2: return t->get_16(p);
      case 4: return t->get_32(p);
      default: return t->get_64(p);
    }
  };
  const auto put_chunk = [&](uint64_t v, uint8_t *p) {
    switch (chunk_size) {
      case 1: *p = static_cast<uint8_t>(v); break;
      case 2: t->put_16(v, p); break;
      case 4: t->put_32(v, p); break;
      default: t->put_64(v, p); break;
    }
  };

  // Shifting by 64 would be undefined, hence the separate case for a full-width field.
  const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  uint64_t word = 0;
  // The first chunk in memory becomes the most significant whatever the byte order: 2-byte chunks
  // 0x1234 and 0x5678 form 0x12345678. An 8-byte chunk is the whole word, and is assigned because
  // a shift by 64 is undefined.
  for (unsigned int i = 0; i < word_size; i += chunk_size) {
    const uint64_t chunk = get_chunk(place + i);
    word = chunk_size == 8 ? chunk : (word << (8 * chunk_size)) | chunk;
  }
  // The old field must be cleared first, because the new value is merged in with OR.
  word &= ~(mask << shift);

  kel_reloc_status status = kel_reloc_ok;
  if (!no_check)
    status = kel_check_overflow(
        is_signed ? kel_overflow_signed : kel_overflow_unsigned, bits, 0,
        word_bits, relocation);

  word |= (relocation & mask) << shift;
  // Undoes the joining above from the last chunk backwards, each time storing the low bits and
  // shifting them out. As word_size is a multiple of chunk_size, i reaches exactly 0 and the
  // unsigned counter does not wrap.
  for (unsigned int i = word_size; i >= chunk_size; i -= chunk_size) {
    put_chunk(word, place + i - chunk_size);
    if (chunk_size != 8) word >>= 8 * chunk_size;
  }
  return status;
}

}  // extern "C"
