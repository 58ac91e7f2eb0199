// The generic final link: the output's symbol vector from the inputs'
// symbols and the global link symbols, the relocation counts of a
// relocatable link, and the link orders of every output section (input
// sections copied and relocated, fills, relocation link orders).  Also the
// generic relocated-contents reader the link orders use.
#include <cstdlib>
#include <cstring>

#include "core/link/link-internal.h"

using namespace kel_link;

namespace {

// Appends SYM (null: the terminator, not counted) to the output's vector.
// The vector comes from the output's pool, so that it lives as long as
// the output whatever happens to the link.
bool add_output_symbol(kel *out_obj, uint64_t *capacity, kel_symbol *sym) {
  // The test also runs for the terminator, so the null slot has room too. The first vector has 124
  // slots and later ones double: 248, 496. Growing takes a new vector from the pool and copies the
  // symbols across; the old one is left in the pool.
  if (out_obj->symbol_count >= *capacity) {
    const uint64_t want = *capacity == 0 ? 124 : *capacity * 2;
    if (want > UINT32_MAX) {
      kel_set_error(kel_error_no_memory);
      return false;
    }
    auto *v = static_cast<kel_symbol **>(
        kel_alloc2(out_obj, want, sizeof(kel_symbol *)));
    if (v == nullptr) return false;
    if (out_obj->symbol_count != 0)
      memcpy(v, out_obj->output_symbols,
             out_obj->symbol_count * sizeof(kel_symbol *));
    out_obj->output_symbols = v;
    *capacity = want;
  }
  out_obj->output_symbols[out_obj->symbol_count] = sym;
  // The terminator does not advance the count, so a symbol added after it would take its slot. It
  // therefore has to be added last.
  if (sym != nullptr) ++out_obj->symbol_count;
  return true;
}

// Whether SEC, a section of its owner, was taken out of its owner's list.
bool removed_from_list(const kel_section *sec) {
  const kel *owner = sec->owner;
  // Without an owner there is no list to have been taken out of.
  if (owner == nullptr) return false;
  if (sec->next != nullptr) return sec->next->prev != sec;
  return owner->last_section != sec;
}

// Gives SYM the section and value the link settled on for H. Flags are added but not cleared, so
// those the symbol already carried stay. Indirect and warning entries reach the default case and
// leave SYM as it is.
void set_symbol_from_hash(kel_symbol *sym, kel_link_hash_entry *h) {
  switch (h->type) {
    // An entry in this state gives no placement. A symbol that already has a section is expected
    // to be a constructor symbol and keeps its place; one without is made an absolute constructor
    // symbol of value 0, so that it has a section in the output.
    case kel_link_hash_new:
      if (sym->section != nullptr)
        KEL_ASSERT((sym->flags & KEL_SYM_CONSTRUCTOR) != 0);
      else {
        sym->flags |= KEL_SYM_CONSTRUCTOR;
        sym->section = kel_abs_section_ptr;
        sym->value = 0;
      }
      break;
    case kel_link_hash_undefined:
      sym->section = kel_und_section_ptr;
      sym->value = 0;
      break;
    case kel_link_hash_undefweak:
      sym->section = kel_und_section_ptr;
      sym->value = 0;
      sym->flags |= KEL_SYM_WEAK;
      break;
    case kel_link_hash_defined:
      sym->section = h->u.def.section;
      sym->value = h->u.def.value;
      break;
    case kel_link_hash_defweak:
      sym->flags |= KEL_SYM_WEAK;
      sym->section = h->u.def.section;
      sym->value = h->u.def.value;
      break;
    case kel_link_hash_common:
      // A common symbol carries its size in the value field. A missing or undefined section is
      // replaced by the common one, while a section that already counts as common is kept.
      sym->value = h->u.c.size;
      if (sym->section == nullptr)
        sym->section = kel_com_section_ptr;
      else if (!kel_is_com_section(sym->section)) {
        KEL_ASSERT(kel_is_und_section(sym->section));
        sym->section = kel_com_section_ptr;
      }
      break;
    default:
      break;
  }
}

// State passed through the hash traversal to _kel_generic_link_write_global_symbol. The final link
// does not look at the traversal's own result, so failed is what carries an error back to it.
struct global_pass {
  kel_link_info *info;
  kel *out_obj;
  uint64_t *capacity;
  bool failed;
};

// Sizes output_relocs for a relocatable link: one slot for each relocation link order plus the
// number of relocations each input section yields. Two such orders and inputs yielding 3 and 5
// give 10 slots. It must run before the link orders are carried out, because they fill the vector
// and rely on its size.
bool reloc_link_order_counts(kel *out_obj, kel_link_info *info) {
  for (kel_section *o = out_obj->first_section; o != nullptr; o = o->next) {
    uint64_t count = _kel_count_link_order_relocs(o->link_orders_first);
    for (kel_link_order *p = o->link_orders_first; p != nullptr; p = p->next) {
      if (p->type != kel_link_order_indirect) continue;
      kel_section *in = p->u.indirect.section;
      kel *in_obj = in->owner;
      // Reading the symbols first fills in_obj->output_symbols, which the canonicaliser below is
      // given to tie relocations to symbols.
      if (!kel_generic_link_read_symbols(in_obj)) return false;
      const long bound = kel_get_reloc_upper_bound(in_obj, in);
      if (bound < 0) return false;
      // The extra pointer keeps the request above zero when the bound is 0, as malloc(0) may
      // return null and would be taken for a lack of memory.
      auto *rels = static_cast<kel_reloc_entry **>(
          malloc(static_cast<size_t>(bound) + sizeof(kel_reloc_entry *)));
      if (rels == nullptr) {
        kel_set_error(kel_error_no_memory);
        return false;
      }
      const long n =
          kel_canonicalize_reloc(in_obj, in, rels, in_obj->output_symbols);
      // Just the count is wanted here. The entries are asked for again in
      // kel_generic_get_relocated_section_contents when the section is copied.
      free(rels);
      if (n < 0) return false;
      KEL_ASSERT(static_cast<uint64_t>(n) == in->reloc_count);
      count += static_cast<uint64_t>(n);
    }
    (void)info;
    if (count != 0) {
      o->output_relocs = static_cast<kel_reloc_entry **>(
          kel_alloc2(out_obj, count, sizeof(kel_reloc_entry *)));
      if (o->output_relocs == nullptr) return false;
      o->flags |= KEL_SEC_RELOC;
      // From here on reloc_count is the index of the next free slot, and it grows back as the link
      // orders store their relocations.
      o->reloc_count = 0;
    }
  }
  return true;
}

// Copies one input section, relocated, into its output section. GENERIC_LINKER tells whether the
// symbol passes of the final link have already run; if not, the input's symbols are read and
// brought up to date here first.
bool default_indirect_link_order(kel *out_obj, kel_link_info *info,
                                 kel_section *output_section,
                                 kel_link_order *link_order,
                                 bool generic_linker) {
  KEL_ASSERT((output_section->flags & KEL_SEC_HAS_CONTENTS) != 0);
  kel_section *in = link_order->u.indirect.section;
  kel *in_obj = in->owner;
  if (link_order->size == 0) return true;
  KEL_ASSERT(in->output_section == output_section);
  KEL_ASSERT(in->output_offset == link_order->offset);
  KEL_ASSERT(in->size == link_order->size);

  // Without an output vector the input's relocations would have nowhere to go, so the link stops
  // with a wrong-format error rather than write a section that lacks them.
  if (info->output_kind == KEL_LINK_OUTPUT_RELOCATABLE && in->reloc_count > 0 &&
      output_section->output_relocs == nullptr) {
    _kel_report("Attempt to do relocatable link with %s input and %s output",
                in_obj->target->name, out_obj->target->name);
    kel_set_error(kel_error_wrong_format);
    return false;
  }

  if (!generic_linker) {
    if (!kel_generic_link_read_symbols(in_obj)) return false;
    // The entry cached in client_word is preferred to a lookup by name. Undefined symbols go
    // through the wrapping lookup so that symbol wrapping can apply. A symbol with no entry keeps
    // the value its input gave it.
    for (uint32_t i = 0; i < in_obj->symbol_count; ++i) {
      kel_symbol *sym = in_obj->output_symbols[i];
      if (!symbol_of_interest(sym)) continue;
      auto *h = static_cast<kel_link_hash_entry *>(sym->client_word.p);
      if (h == nullptr) {
        if (kel_is_und_section(sym->section))
          h = kel_wrapped_link_hash_lookup(in_obj, info, sym->name, false,
                                           false, true);
        else
          h = kel_link_hash_lookup(info->link_hash, sym->name, false, false,
                                   true);
      }
      if (h != nullptr) set_symbol_from_hash(sym, h);
    }
  }

  const unsigned int opb = kel_octets_per_byte(out_obj);
  // The contents of such a group section are not copied from the input; they must already be
  // attached to the output section. The single zero byte is written just when output has not
  // started, so that a first write has happened before contents is checked.
  if ((output_section->flags & (KEL_SEC_GROUP | KEL_SEC_LINKER_CREATED)) ==
      KEL_SEC_GROUP) {
    if (!out_obj->output_started) {
      static const uint8_t zero = 0;
      if (!kel_set_section_contents(out_obj, output_section, &zero, 0, 1))
        return false;
    }
    KEL_ASSERT(output_section->contents != nullptr);
    KEL_ASSERT(in->output_offset == 0);
    return true;
  }

  if (!plausible_section_size(in_obj, in)) return false;
  // The relocation code takes the larger of the two sizes as the extent of the data, so the buffer
  // must hold that much even though in->size octets are written out. With raw_size 0x40 and size
  // 0x30, 0x40 octets are allocated and 0x30 written.
  const uint64_t alloc = in->size > in->raw_size ? in->size : in->raw_size;
  auto *buf = static_cast<uint8_t *>(malloc(alloc != 0 ? alloc : 1));
  if (buf == nullptr) {
    kel_set_error(kel_error_no_memory);
    return false;
  }
  uint8_t *contents = kel_get_relocated_section_contents(
      out_obj, info, link_order, buf,
      info->output_kind == KEL_LINK_OUTPUT_RELOCATABLE,
      in_obj->output_symbols);
  // The generic reader frees its own relocation vector on failure but not the buffer it was given,
  // so buf is released here.
  if (contents == nullptr) {
    free(buf);
    return false;
  }
  // The output offset counts target bytes and the file position counts octets: offset 0x10 with
  // two octets per byte is position 0x20.
  const bool ok = kel_set_section_contents(
      out_obj, output_section, contents,
      static_cast<kel_file_ptr>(in->output_offset * opb), in->size);
  free(buf);
  return ok;
}

bool data_link_order(kel *out_obj, kel_section *sec,
                     kel_link_order *link_order) {
  KEL_ASSERT((sec->flags & KEL_SEC_HAS_CONTENTS) != 0);
  const kel_size_type size = link_order->size;
  if (size == 0) return true;
  const uint32_t fill_size = link_order->u.data.fill_size;
  const uint8_t *fill = link_order->u.data.fill;
  uint8_t *made = nullptr;
  // With no pattern given, the architecture's filler makes the octets, told the byte order and
  // whether the section holds code; without a filler they are zeros.
  if (fill_size == 0) {
    const kel_arch_info *arch = kel_get_arch_info(out_obj);
    made = arch != nullptr && arch->fill != nullptr
               ? static_cast<uint8_t *>(arch->fill(
                     size, out_obj->target->data_byte_order == kel_endian_big,
                     (sec->flags & KEL_SEC_CODE) != 0))
               : static_cast<uint8_t *>(calloc(size, 1));
    if (made == nullptr) {
      kel_set_error(kel_error_no_memory);
      return false;
    }
    // A pattern at least as long as the order reaches neither branch that allocates, and its first
    // size octets are written straight from the link order.
    fill = made;
  } else if (fill_size < size) {
    made = static_cast<uint8_t *>(malloc(size));
    if (made == nullptr) {
      kel_set_error(kel_error_no_memory);
      return false;
    }
    if (fill_size == 1)
      memset(made, fill[0], size);
    else {
      uint64_t at = 0;
      // Comparing what is left, rather than at + fill_size, keeps the sum from overflowing. A
      // 4-octet pattern and a size of 10 give copies at 0 and 4, and then the pattern's first 2
      // octets at 8.
      for (; size - at >= fill_size; at += fill_size)
        memcpy(made + at, fill, fill_size);
      if (at < size) memcpy(made + at, fill, size - at);
    }
    fill = made;
  }
  const unsigned int opb = kel_octets_per_byte(out_obj);
  const bool ok = kel_set_section_contents(
      out_obj, sec, fill, static_cast<kel_file_ptr>(link_order->offset * opb),
      size);
  // When the link order's own pattern was used, made is null and the free does nothing, so the
  // pattern stays with the link order.
  free(made);
  return ok;
}

}  // namespace

extern "C" {

// First symbol pass, run once for each input. It brings global symbols in line with the link hash
// and outputs mainly the locals; the other globals are left to
// _kel_generic_link_write_global_symbol. The input's symbol vector is edited in place, because the
// relocations read later go through it.
KEL_API bool _kel_generic_link_output_symbols(kel *out_obj, kel *in_obj,
                                              kel_link_info *info,
                                              uint64_t *capacity) {
  if (!kel_generic_link_read_symbols(in_obj)) return false;

  if (info->file_symbol_section != nullptr) {
    for (kel_section *s = in_obj->first_section; s != nullptr; s = s->next) {
      // An input gets at most one file symbol, placed in its first section that went to
      // file_symbol_section. An input with no section there gets none.
      if (s->output_section != info->file_symbol_section) continue;
      kel_symbol *f = in_obj->target->make_empty_symbol(in_obj);
      if (f == nullptr) return false;
      f->name = in_obj->filename;
      f->value = 0;
      f->flags = KEL_SYM_LOCAL | KEL_SYM_FILE;
      f->section = s;
      if (!add_output_symbol(out_obj, capacity, f)) return false;
      break;
    }
  }

  kel_symbol **syms = in_obj->output_symbols;
  for (uint32_t i = 0; i < in_obj->symbol_count; ++i) {
    kel_symbol *sym = syms[i];
    kel_link_hash_entry *h = nullptr;
    if (symbol_of_interest(sym)) {
      h = static_cast<kel_link_hash_entry *>(sym->client_word.p);
      // A constructor symbol without a cached entry is not looked up. Its h stays null, so it goes
      // on to the output rules with the values from its input.
      if (h == nullptr && (sym->flags & KEL_SYM_CONSTRUCTOR) == 0) {
        if (kel_is_und_section(sym->section))
          h = kel_wrapped_link_hash_lookup(in_obj, info, sym->name, false,
                                           false, true);
        else
          h = kel_link_hash_lookup(info->link_hash, sym->name, false, false,
                                   true);
      }
      // Warnings stand for the entry they wrap.
      for (uint64_t n = 0; h != nullptr && h->type == kel_link_hash_warning &&
                           n <= info->link_hash->table.entry_count;
           ++n)
        h = h->u.i.link;
      // The walk above is bounded by the number of entries, so a chain that leads back to itself
      // ends still on a warning. Such a symbol is treated as having no entry.
      if (h != nullptr && h->type == kel_link_hash_warning) h = nullptr;
      if (h != nullptr) {
        kel_generic_link_hash_entry *g = generic(h);
        // Between objects of one format, the inputs share the symbol kept in the entry. Storing it
        // in the vector makes this input's relocations refer to that symbol too, and the changes
        // below then act on the shared one.
        if (out_obj->target == in_obj->target && g->out_symbol != nullptr) {
          sym = g->out_symbol;
          syms[i] = sym;
        }
        switch (h->type) {
          case kel_link_hash_undefined:
            break;
          case kel_link_hash_undefweak:
            sym->flags |= KEL_SYM_WEAK;
            break;
          case kel_link_hash_indirect: {
            // A chain can mix indirect and warning entries, so both are followed, again with a
            // bound. The walk uses t and leaves h on the indirect entry, which is the one marked
            // written if the symbol is output.
            kel_link_hash_entry *t = h;
            for (uint64_t n = 0;
                 t != nullptr && (t->type == kel_link_hash_indirect ||
                                  t->type == kel_link_hash_warning) &&
                 n <= info->link_hash->table.entry_count;
                 ++n)
              t = t->u.i.link;
            if (t != nullptr && (t->type == kel_link_hash_defined ||
                                 t->type == kel_link_hash_defweak)) {
              sym->flags |= KEL_SYM_GLOBAL;
              sym->flags &= ~(KEL_SYM_WEAK | KEL_SYM_CONSTRUCTOR);
              sym->value = t->u.def.value;
              sym->section = t->u.def.section;
            } else {
              // The target is not defined: the symbol stays undefined.
              sym->flags &= ~KEL_SYM_CONSTRUCTOR;
              sym->value = 0;
              sym->section = kel_und_section_ptr;
            }
            break;
          }
          case kel_link_hash_defined:
            // The link's strong definition overrides what this input said, so a symbol that was
            // weak or a constructor here becomes plainly global.
            sym->flags |= KEL_SYM_GLOBAL;
            sym->flags &= ~(KEL_SYM_WEAK | KEL_SYM_CONSTRUCTOR);
            sym->value = h->u.def.value;
            sym->section = h->u.def.section;
            break;
          case kel_link_hash_defweak:
            sym->flags |= KEL_SYM_WEAK;
            sym->flags &= ~KEL_SYM_CONSTRUCTOR;
            sym->value = h->u.def.value;
            sym->section = h->u.def.section;
            break;
          case kel_link_hash_common:
            // The entry is still common, so no space was assigned to it. The value is therefore
            // the size, and the symbol goes to the common section rather than to the one noted in
            // common_info.
            sym->value = h->u.c.size;
            sym->flags |= KEL_SYM_GLOBAL;
            if (!kel_is_com_section(sym->section)) {
              KEL_ASSERT(kel_is_und_section(sym->section));
              sym->section = kel_com_section_ptr;
            }
            break;
          default:
            // An entry nothing was ever added to: the symbol cannot be
            // placed.
            KEL_ASSERT(false);
            continue;
        }
      }
    }

    // The first rule that matches decides, so stripping comes before binding. With
    // KEL_LINK_STRIP_SOME and no keep_names nothing is kept. Global and weak symbols wait for the
    // global pass unless they are this input's own and flagged KEL_SYM_AMONG_LOCALS.
    bool output;
    // Read after the hash entry was applied, so that the rules see the binding the link settled on
    // and not the one in the input.
    const uint32_t fl = sym->flags;
    if (info->strip == KEL_LINK_STRIP_ALL ||
        (info->strip == KEL_LINK_STRIP_SOME &&
         (info->keep_names == nullptr ||
          kel_hash_lookup(info->keep_names, sym->name, false, false) ==
              nullptr)))
      output = false;
    else if ((fl & (KEL_SYM_GLOBAL | KEL_SYM_WEAK)) != 0)
      output = sym->owner == in_obj && (fl & KEL_SYM_AMONG_LOCALS) != 0;
    else if (kel_is_ind_section(sym->section))
      output = false;
    else if ((fl & KEL_SYM_DEBUGGING) != 0)
      output = info->strip == KEL_LINK_STRIP_NONE;
    else if (kel_is_und_section(sym->section) ||
             kel_is_com_section(sym->section))
      output = false;
    else if ((fl & KEL_SYM_LOCAL) != 0) {
      if ((fl & KEL_SYM_WARNING) != 0)
        output = false;
      else
        switch (info->discard) {
          case KEL_LINK_DISCARD_ALL:
            output = false;
            break;
          case KEL_LINK_DISCARD_L:
            output = !kel_is_local_label(in_obj, sym);
            break;
          case KEL_LINK_DISCARD_NONE:
            output = true;
            break;
          default:
            // Here a local label is dropped only if it lies in a mergeable section and the link is
            // not relocatable. Other local symbols are kept.
            output = !(info->output_kind != KEL_LINK_OUTPUT_RELOCATABLE &&
                       (sym->section->flags & KEL_SEC_MERGE) != 0 &&
                       kel_is_local_label(in_obj, sym));
            break;
        }
    } else if ((fl & KEL_SYM_CONSTRUCTOR) != 0)
      output = info->strip != KEL_LINK_STRIP_ALL;
    else if (fl == 0 && sym->section->owner != nullptr &&
             (sym->section->owner->flags & KEL_FLAG_PLUGIN) != 0)
      output = false;
    else {
      // A binding no rule covers: the symbol is left out.
      KEL_ASSERT(false);
      output = false;
    }

    // This overrides a yes from the rules above when the symbol's section has no place in the
    // output. Standard sections are not members of an output's section list, so the list test is
    // not applied to them.
    if (output && !kel_is_abs_section(sym->section) &&
        (sym->section->output_section == nullptr ||
         (!kel_is_std_section(sym->section->output_section) &&
          removed_from_list(sym->section->output_section))))
      output = false;

    if (output) {
      if (!add_output_symbol(out_obj, capacity, sym)) return false;
      // Keeps the global pass from putting out the same entry a second time.
      if (h != nullptr) generic(h)->written = 1;
    }
  }
  return true;
}

// Second symbol pass, called by the hash traversal for the entries the inputs left unwritten. It
// returns false only after setting failed.
KEL_API bool _kel_generic_link_write_global_symbol(kel_link_hash_entry *h,
                                                   void *data) {
  auto *wginfo = static_cast<global_pass *>(data);
  kel_generic_link_hash_entry *g = generic(h);
  if (g->written) return true;
  // Set before the strip test, so written means that the entry has been dealt with, not that a
  // symbol was output.
  g->written = 1;
  kel_link_info *info = wginfo->info;
  if (info->strip == KEL_LINK_STRIP_ALL ||
      (info->strip == KEL_LINK_STRIP_SOME &&
       (info->keep_names == nullptr ||
        kel_hash_lookup(info->keep_names, h->root.string, false, false) ==
            nullptr)))
    return true;
  kel_symbol *sym = g->out_symbol;
  // An entry that holds no symbol gets a new one in the output's format. Its flags start at 0, so
  // its binding comes from the entry alone.
  if (sym == nullptr) {
    sym = wginfo->out_obj->target->make_empty_symbol(wginfo->out_obj);
    if (sym == nullptr) {
      wginfo->failed = true;
      return false;
    }
    sym->name = h->root.string;
    sym->flags = 0;
  }
  set_symbol_from_hash(sym, h);
  // Added on top of what the entry's type set, so a weak symbol ends up with both the weak and the
  // global flag.
  sym->flags |= KEL_SYM_GLOBAL;
  if (!add_output_symbol(wginfo->out_obj, wginfo->capacity, sym)) {
    wginfo->failed = true;
    return false;
  }
  return true;
}

// Each order counted here leads to one output relocation. Indirect orders are left out, because
// their number depends on the input section; reloc_link_order_counts adds those. An empty list
// gives 0.
KEL_API unsigned int _kel_count_link_order_relocs(kel_link_order *link_order) {
  unsigned int c = 0;
  for (kel_link_order *l = link_order; l != nullptr; l = l->next)
    if (l->type == kel_link_order_section_reloc ||
        l->type == kel_link_order_symbol_reloc)
      ++c;
  return c;
}

// The generic final link comes here just for the kinds it does not handle itself. A direct caller
// can also pass an indirect order, and the false argument then has the input's symbols updated
// first. Relocation orders are not carried out here and fail as an invalid operation.
KEL_API bool _kel_default_link_order(kel *out_obj, kel_link_info *info,
                                     kel_section *section,
                                     kel_link_order *link_order) {
  switch (link_order->type) {
    case kel_link_order_indirect:
      return default_indirect_link_order(out_obj, info, section, link_order,
                                         false);
    case kel_link_order_data:
      return data_link_order(out_obj, section, link_order);
    default:
      // A link order kind this operation does not carry out.
      KEL_ASSERT(false);
      kel_set_error(kel_error_invalid_operation);
      return false;
  }
}

// Adds one relocation that is asked for by a link order rather than read from an input. It needs
// the vector made by reloc_link_order_counts and has to follow the symbol passes, since it tests
// the written mark they set.
KEL_API bool _kel_generic_reloc_link_order(kel *out_obj, kel_link_info *info,
                                           kel_section *sec,
                                           kel_link_order *link_order) {
  if (info->output_kind != KEL_LINK_OUTPUT_RELOCATABLE ||
      sec->output_relocs == nullptr) {
    KEL_ASSERT(false);
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  auto *r = static_cast<kel_reloc_entry *>(
      kel_zalloc(out_obj, sizeof(kel_reloc_entry)));
  if (r == nullptr) return false;
  r->address = link_order->offset;
  kel_link_order_reloc *lr = link_order->u.reloc.p;
  r->howto = kel_reloc_type_lookup(out_obj, lr->code);
  if (r->howto == nullptr) {
    kel_set_error(kel_error_bad_value);
    return false;
  }
  const char *name;
  if (link_order->type == kel_link_order_section_reloc) {
    r->symbol_slot = lr->u.section->symbol_slot;
    name = lr->u.section->name;
  } else {
    name = lr->u.name;
    kel_link_hash_entry *h =
        kel_wrapped_link_hash_lookup(out_obj, info, name, false, false, true);
    // A name that is unknown to the link, or that neither symbol pass has marked, cannot be
    // referred to from the output. It is reported and the link fails.
    if (h == nullptr || !generic(h)->written) {
      info->callbacks->unattached_reloc(info, name, nullptr, nullptr, 0);
      kel_set_error(kel_error_bad_value);
      return false;
    }
    r->symbol_slot = &generic(h)->out_symbol;
  }
  // With an in-place howto the addend is encoded into a zeroed field and written to the section,
  // and the entry's own addend must be 0 or it would count twice. Otherwise the addend stays in
  // the entry and the contents are not touched.
  if (r->howto->addend_in_place) {
    const unsigned int size = kel_get_reloc_size(r->howto);
    auto *buf = static_cast<uint8_t *>(calloc(size != 0 ? size : 1, 1));
    if (buf == nullptr) {
      kel_set_error(kel_error_no_memory);
      return false;
    }
    const kel_reloc_status rstat =
        _kel_relocate_contents(r->howto, out_obj, lr->addend, buf);
    // An overflow is reported but does not stop the work: the field is still written and the
    // relocation still added.
    if (rstat == kel_reloc_overflow)
      info->callbacks->reloc_overflow(info, nullptr, name, r->howto->name,
                                      lr->addend, nullptr, nullptr, 0);
    else
      KEL_ASSERT(rstat == kel_reloc_ok);
    const unsigned int opb = kel_octets_per_byte(out_obj);
    const bool ok = kel_set_section_contents(
        out_obj, sec, buf, static_cast<kel_file_ptr>(link_order->offset * opb),
        size);
    free(buf);
    if (!ok) return false;
    r->addend = 0;
  } else {
    r->addend = lr->addend;
  }
  // The same counter is advanced when input sections are copied, so the relocations lie in the
  // order in which the link orders were carried out.
  sec->output_relocs[sec->reloc_count++] = r;
  return true;
}

// The order of the steps matters. Symbols come first, then the relocation vectors are sized, and
// the link orders run last, because they need both the settled symbol values and the vectors. A
// step that fails ends the link with false.
KEL_API bool _kel_generic_final_link(kel *out_obj, kel_link_info *info) {
  out_obj->output_symbols = nullptr;
  out_obj->symbol_count = 0;
  uint64_t capacity = 0;

  for (kel_section *o = out_obj->first_section; o != nullptr; o = o->next)
    for (kel_link_order *p = o->link_orders_first; p != nullptr; p = p->next)
      if (p->type == kel_link_order_indirect)
        p->u.indirect.section->link_mark = 1;

  for (kel *in = info->inputs; in != nullptr; in = in->link.next_input)
    if (!_kel_generic_link_output_symbols(out_obj, in, info, &capacity))
      return false;

  // The inputs have all had their turn, so this walk adds the entries they left unwritten. It
  // shares the capacity variable with them, as both extend one vector.
  global_pass wginfo{info, out_obj, &capacity, false};
  kel_link_hash_traverse(info->link_hash,
                         _kel_generic_link_write_global_symbol, &wginfo);
  if (wginfo.failed) {
    kel_set_error(kel_error_no_memory);
    return false;
  }
  if (!add_output_symbol(out_obj, &capacity, nullptr)) return false;

  if (info->output_kind == KEL_LINK_OUTPUT_RELOCATABLE &&
      !reloc_link_order_counts(out_obj, info))
    return false;

  for (kel_section *o = out_obj->first_section; o != nullptr; o = o->next) {
    for (kel_link_order *p = o->link_orders_first; p != nullptr; p = p->next) {
      bool ok;
      switch (p->type) {
        case kel_link_order_section_reloc:
        case kel_link_order_symbol_reloc:
          ok = _kel_generic_reloc_link_order(out_obj, info, o, p);
          break;
        case kel_link_order_indirect:
          // True, because the passes above have already settled the symbols and the lookup need
          // not be repeated for each section.
          ok = default_indirect_link_order(out_obj, info, o, p, true);
          break;
        default:
          ok = _kel_default_link_order(out_obj, info, o, p);
          break;
      }
      if (!ok) return false;
    }
  }
  return true;
}

// Reads the section into DATA and applies the relocations there; a relocatable link also keeps the
// entries for the output. It returns null on failure, and the buffer then remains the caller's to
// free.
KEL_API uint8_t *kel_generic_get_relocated_section_contents(
    kel *out_obj, kel_link_info *info, kel_link_order *link_order,
    uint8_t *data, bool relocatable, kel_symbol **symbols) {
  kel_section *in = link_order->u.indirect.section;
  kel *in_obj = in->owner;
  const long bound = in_obj->target->get_reloc_upper_bound(in_obj, in);
  if (bound < 0) return nullptr;
  if (!kel_get_full_section_contents(in_obj, in, &data)) return nullptr;
  // A negative bound is an error, while 0 means there are no relocations, so the data is finished
  // as read.
  if (bound == 0) return data;

  auto *rels = static_cast<kel_reloc_entry **>(malloc(static_cast<size_t>(bound)));
  if (rels == nullptr) {
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  const long count =
      in_obj->target->canonicalize_reloc(in_obj, in, rels, symbols);
  if (count < 0) {
    free(rels);
    return nullptr;
  }
  const kel_link_callbacks *cb = info->callbacks;
  for (long i = 0; i < count; ++i) {
    kel_reloc_entry *r = rels[i];
    char *error_message = nullptr;
    kel_symbol *sym = r->symbol_slot != nullptr ? *r->symbol_slot : nullptr;
    // Without a symbol there is no value to apply, so this ends the whole section instead of
    // skipping one entry.
    if (sym == nullptr) {
      cb->einfo(_("%X%P: %B(%A): error: relocation for offset %V has no "
                  "value\n"),
                out_obj, in, r->address);
      free(rels);
      return nullptr;
    }
    kel_reloc_status rstat;
    kel_section *symsec = sym->section;
    // An output section that is the absolute section is how _kel_handle_already_linked marks a
    // dropped duplicate. A symbol in it has no address, so the field is cleared instead of
    // relocated. Symbols that are absolute themselves do not count as dropped and take the other
    // branch.
    if (symsec != nullptr && !kel_is_abs_section(symsec) &&
        symsec->output_section != nullptr &&
        kel_is_abs_section(symsec->output_section) && symsec->info_kind != 2 &&
        symsec->info_kind != 4) {
      const uint64_t field = kel_get_reloc_size(r->howto);
      const uint64_t limit = in->size > in->raw_size ? in->size : in->raw_size;
      // Testing the field against the limit first keeps the subtraction from wrapping. With a
      // limit of 0x20 and a field of 4, address 0x1c passes and 0x1d is refused.
      if (field > limit || r->address > limit - field) {
        cb->einfo(_("%X%P: %B(%A): relocation \"%R\" goes out of range\n"),
                  out_obj, in, r);
        free(rels);
        return nullptr;
      }
      _kel_clear_contents(r->howto, in_obj, in, data + r->address);
      // The entry is neutralised rather than removed, so in a relocatable link it still fills the
      // slot counted for it but no longer refers to the dropped symbol.
      r->symbol_slot = kel_abs_section_ptr->symbol_slot;
      r->addend = 0;
      r->howto = &_kel_reloc_howto_unused;
      rstat = kel_reloc_ok;
    } else {
      // The output object is passed just for a relocatable link, where the entry has to be
      // adjusted for the output as well.
      rstat = kel_perform_relocation(in_obj, r, data, in,
                                     relocatable ? out_obj : nullptr,
                                     &error_message);
    }
    if (relocatable) {
      kel_section *os = in->output_section;
      // Stored before the status is looked at, so a relocation reported below as undefined or
      // overflowing still takes its slot.
      if (os != nullptr && os->output_relocs != nullptr)
        os->output_relocs[os->reloc_count++] = r;
    }
    // Undefined, dangerous and overflowing relocations are reported and the loop goes on, so one
    // pass can report several. Out of range and unsupported ones give up the section.
    switch (rstat) {
      case kel_reloc_ok:
        break;
      case kel_reloc_undefined:
        cb->undefined_symbol(info, sym->name, in_obj, in, r->address, true);
        break;
      case kel_reloc_dangerous:
        KEL_ASSERT(error_message != nullptr);
        cb->reloc_dangerous(info, error_message, in_obj, in, r->address);
        break;
      case kel_reloc_overflow:
        cb->reloc_overflow(info, nullptr, sym->name, r->howto->name, r->addend,
                           in_obj, in, r->address);
        break;
      case kel_reloc_out_of_range:
        cb->einfo(_("%X%P: %B(%A): relocation \"%R\" goes out of range\n"),
                  out_obj, in, r);
        free(rels);
        return nullptr;
      case kel_reloc_not_supported:
        cb->einfo(_("%X%P: %B(%A): relocation \"%R\" is not supported\n"),
                  out_obj, in, r);
        free(rels);
        return nullptr;
      default:
        cb->einfo(_("%X%P: %B(%A): relocation \"%R\" returns an unrecognized "
                    "value %x\n"),
                  out_obj, in, r, static_cast<unsigned int>(rstat));
        break;
    }
  }
  // Frees the vector of pointers but not the entries, which output_relocs may still point to.
  free(rels);
  return data;
}

}  // extern "C"
