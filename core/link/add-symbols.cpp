// Adding symbols in the generic linker: one symbol against the link hash
// table by a fixed table of actions, all the symbols of an object, and the
// members of an archive that define symbols the link still needs.
#include <cstdlib>
#include <cstring>

#include "core/link/link-internal.h"

using namespace kel_link;

namespace {

// The kind of a new symbol: the row of the action table.
enum link_row {
  UNDEF_ROW,
  UNDEFW_ROW,
  DEF_ROW,
  DEFW_ROW,
  COMMON_ROW,
  INDR_ROW,
  WARN_ROW,
  // Chosen by the KEL_SYM_CONSTRUCTOR flag; the value joins a set and the entry keeps its type.
  SET_ROW
};

// What add_one_symbol_to does for one cell of the table. CYCLE, REFC and WARNC move on to the
// linked entry and consult the table again with the same row; IND and CIND may go round again as a
// plain reference; the others finish the symbol.
enum link_action {
  FAIL,   // internal error: never in the table
  UND,    // make undefined
  WEAK,   // make weak undefined
  DEF,    // define
  DEFW,   // define weakly
  COM,    // make common
  REF,    // mark referenced
  CREF,   // report common reference
  CDEF,   // define over common
  NOACT,  // nothing
  BIG,    // merge commons
  MDEF,   // report multiple definition
  MIND,   // check repeated indirection
  IND,    // make indirect
  CIND,   // make indirect over common
  SET,    // add to set
  MWARN,  // make warning
  WARN,   // warn or make warning
  CYCLE,  // follow
  REFC,   // mark referenced and follow
  WARNC   // warn once and follow
};

// Columns: new, undefined, weak undefined, defined, weak defined, common,
// indirect, warning.
constexpr link_action link_action_table[8][8] = {
    /* UNDEF_ROW  */ {UND, NOACT, UND, REF, REF, NOACT, REFC, WARNC},
    /* UNDEFW_ROW */ {WEAK, NOACT, NOACT, REF, REF, NOACT, REFC, WARNC},
    /* DEF_ROW    */ {DEF, DEF, DEF, MDEF, DEF, CDEF, MDEF, CYCLE},
    /* DEFW_ROW   */ {DEFW, DEFW, DEFW, NOACT, NOACT, NOACT, NOACT, CYCLE},
    /* COMMON_ROW */ {COM, COM, COM, CREF, COM, BIG, REFC, WARNC},
    /* INDR_ROW   */ {IND, IND, IND, MDEF, IND, CIND, MIND, CYCLE},
    /* WARN_ROW   */ {MWARN, WARN, WARN, WARN, WARN, WARN, WARN, NOACT},
    /* SET_ROW    */ {SET, SET, SET, SET, SET, SET, CYCLE, CYCLE}};

// The action table never holds FAIL.
constexpr bool table_complete() {
  for (const auto &row : link_action_table)
    for (link_action a : row)
      if (a == FAIL) return false;
  return true;
}
// Checked at compile time, so a cell filled with FAIL stops the build instead of aborting a link.
static_assert(table_complete());

// The order of the tests decides when several apply. Indirect, warning and constructor win over
// whatever the section says, and weak is tested before common, so a weak symbol in a common
// section is added as a weak definition (DEFW_ROW).
link_row symbol_row(uint32_t flags, const kel_section *section) {
  if ((flags & KEL_SYM_INDIRECT) != 0 || kel_is_ind_section(section))
    return INDR_ROW;
  if ((flags & KEL_SYM_WARNING) != 0) return WARN_ROW;
  if ((flags & KEL_SYM_CONSTRUCTOR) != 0) return SET_ROW;
  if (kel_is_und_section(section))
    return (flags & KEL_SYM_WEAK) != 0 ? UNDEFW_ROW : UNDEF_ROW;
  if ((flags & KEL_SYM_WEAK) != 0) return DEFW_ROW;
  if (kel_is_com_section(section)) return COMMON_ROW;
  return DEF_ROW;
}

// The object an entry belongs to, after following warning links.
kel *entry_object(kel_link_hash_entry *h) {
  // The walk stops after 64 warning links so that a ring of them cannot hang it; an entry that is
  // still a warning then falls to the default case and yields null.
  for (int n = 0; h != nullptr && h->type == kel_link_hash_warning && n < 64;
       ++n)
    h = h->u.i.link;
  if (h == nullptr) return nullptr;
  switch (h->type) {
    case kel_link_hash_undefined:
    case kel_link_hash_undefweak:
      return h->u.undef.first_ref;
    case kel_link_hash_defined:
    case kel_link_hash_defweak:
      return h->u.def.section != nullptr ? h->u.def.section->owner : nullptr;
    case kel_link_hash_common:
      // Either pointer can be null when making the common failed halfway: the COM action sets the
      // type before it allocates the record and finds the section.
      return h->u.c.common_info != nullptr &&
                     h->u.c.common_info->section != nullptr
                 ? h->u.c.common_info->section->owner
                 : nullptr;
    default:
      return nullptr;
  }
}

// Caps the alignment derived from a common's size at 2^4 = 16 bytes: a logarithm of 3 stays 3,
// while 12 becomes 4.
unsigned int common_power(kel_vma size) {
  const unsigned int p = kel_log2(size);
  return p > 4 ? 4 : p;
}

// The section a common symbol of OBJ will be allocated in.
kel_section *common_section(kel *obj, kel_section *section) {
  kel_section *s;
  // The shared common section stands for no particular object, so OBJ gets a "COMMON" section of
  // its own. A section owned by another object is matched by one of the same name in OBJ, and a
  // section OBJ already owns is returned with its flags unchanged. Null means the section could
  // not be made, which callers must check.
  if (section == kel_com_section_ptr)
    s = kel_make_section_old_way(obj, "COMMON");
  else if (section->owner != obj)
    s = kel_make_section_old_way(obj, section->name);
  else
    return section;
  if (s != nullptr) s->flags |= KEL_SEC_ALLOC;
  return s;
}

// Whether following the links from TARGET reaches ENTRY (or loops among
// themselves): an indirection from ENTRY to TARGET would then be a loop.
bool leads_back(kel_link_hash_table *table, kel_link_hash_entry *target,
                kel_link_hash_entry *entry) {
  const uint64_t bound = table->table.entry_count + 2u;
  kel_link_hash_entry *h = target;
  for (uint64_t n = 0; n <= bound; ++n) {
    // Tested before the type, so an indirection from a symbol to itself is caught on the first
    // step.
    if (h == entry) return true;
    if (h->type != kel_link_hash_indirect && h->type != kel_link_hash_warning)
      return false;
    if (h->u.i.link == nullptr) return false;
    h = h->u.i.link;
  }
  // A walk that outlasts the bound is circling among entries other than ENTRY; it counts as a
  // loop, so the caller refuses the link.
  return true;
}

// Serves three cases: an indirection that would close a loop, a walk that exceeds its step bound,
// and a link that turns out to be null. STRING may be null and is then printed as empty.
void report_loop(kel *obj, const char *name, const char *string) {
  _kel_report("%B: indirect symbol `%s' to `%s' is a loop",
              kel_diag_object(obj), name, string != nullptr ? string : "");
  kel_set_error(kel_error_invalid_operation);
}

}  // namespace

extern "C" {

KEL_API bool _kel_generic_link_add_one_symbol(
    kel_link_info *info, kel *obj, const char *name, uint32_t flags,
    kel_section *section, kel_vma value, const char *string, bool copy,
    bool collect, kel_link_hash_entry **entry_out) {
  // With no ready target, an indirect symbol's target is looked up by the name in STRING.
  return kel_link::add_one_symbol_to(info, obj, name, flags, section, value,
                                     string, copy, collect, entry_out, nullptr);
}

}  // extern "C"

// Each round picks an action from the symbol's row and the entry's present type. ENTRY_OUT works
// both ways: a non-null *ENTRY_OUT is used in place of a lookup, and on success it holds the entry
// found under the name, or the warning entry that replaced it. False means failure, and the table
// may already have changed by then; a multiple definition is left to the callback and still
// returns true.
bool kel_link::add_one_symbol_to(kel_link_info *info, kel *obj,
                                 const char *name, uint32_t flags,
                                 kel_section *section, kel_vma value,
                                 const char *string, bool copy, bool collect,
                                 kel_link_hash_entry **entry_out,
                                 kel_link_hash_entry *target) {
  kel_link_hash_table *table = info->link_hash;
  const kel_link_callbacks *cb = info->callbacks;
  link_row row = symbol_row(flags, section);
  kel_link_hash_entry *inh = nullptr;

  if (row == INDR_ROW) {
    // The ready target is used only when no names are wrapped, since wrapping could send STRING to
    // a different entry. Either way the target exists before the table is consulted, because IND
    // links to it.
    inh = target != nullptr && info->wrap_names == nullptr
              ? target
              : kel_wrapped_link_hash_lookup(obj, info, string, true, copy,
                                             false);
    if (inh == nullptr) return false;
  } else if (row == COMMON_ROW &&
             info->output_kind != KEL_LINK_OUTPUT_RELOCATABLE &&
             strcmp(name, "__gnu_lto_slim") == 0) {
    _kel_report("%s: plugin needed to handle lto object", obj->filename);
  }

  kel_link_hash_entry *h;
  if (entry_out != nullptr && *entry_out != nullptr)
    h = *entry_out;
  else {
    // Only references go through the wrapping lookup. A definition of a wrapped name must stay
    // under its own name, or the wrapper could not reach the real symbol.
    if (row == UNDEF_ROW || row == UNDEFW_ROW)
      h = kel_wrapped_link_hash_lookup(obj, info, name, true, copy, false);
    else
      h = kel_link_hash_lookup(table, name, true, copy, false);
    if (h == nullptr) {
      if (entry_out != nullptr) *entry_out = nullptr;
      return false;
    }
  }

  // The callback runs before the entry is changed, so it sees the type the symbol had until now.
  // INH is null unless the new symbol is indirect.
  if (info->notice_every_symbol ||
      (info->notice_names != nullptr &&
       kel_hash_lookup(info->notice_names, name, false, false) != nullptr)) {
    if (!cb->notice(info, h, inh, obj, section, value, flags)) return false;
  }

  // Stored before the loop because following links moves h: the caller gets the entry that bears
  // the name, not the end of its chain. MWARN overwrites it later.
  if (entry_out != nullptr) *entry_out = h;

  // Following links is bounded: a loop refused when it was made cannot
  // come back, but a chain can never be longer than the table.
  const uint64_t bound = table->table.entry_count + 2u;
  uint64_t steps = 0;
  bool cycle;
  do {
    if (++steps > bound) {
      report_loop(obj, name, h->root.string);
      return false;
    }
    // The column is the numeric value of the entry's type, so the table's columns must keep the
    // order of kel_link_hash_type. The mask keeps the index within the eight columns.
    const link_action action = link_action_table[row][h->type & 7];
    cycle = false;
    switch (action) {
      case FAIL:
        KEL_ABORT();
        break;

      case NOACT:
        break;

      // Also taken when a strong reference meets a weak one, which upgrades the entry. The archive
      // scan watches the tail of the undefined list to learn whether a member brought new
      // references.
      case UND:
        h->type = kel_link_hash_undefined;
        h->u.undef.first_ref = obj;
        kel_link_add_undef(table, h);
        break;

      // Unlike UND, this leaves the undefined list alone. The archive scan acts on undefined and
      // common entries, so a weak reference by itself pulls in no member.
      case WEAK:
        h->type = kel_link_hash_undefweak;
        h->u.undef.first_ref = obj;
        break;

      case CDEF:
        KEL_ASSERT(h->type == kel_link_hash_common);
        // Called while the entry still holds the common's size and section, which the definition
        // below overwrites.
        cb->multiple_common(info, h, obj, kel_link_hash_defined, 0);
        [[fallthrough]];
      case DEF:
      case DEFW: {
        // Saved before the type is overwritten; the constructor check below needs to know whether
        // a weak definition stood here.
        const auto oldtype = static_cast<kel_link_hash_type>(h->type);
        h->type = action == DEFW ? kel_link_hash_defweak
                                 : kel_link_hash_defined;
        h->u.def.section = section;
        h->u.def.value = value;
        h->linker_defined = 0;
        if (collect && name[0] == '_') {
          const char *s = name + 1;
          while (*s == '_') ++s;
          // Both characters are checked for the terminator first, so that reading s[9] stays
          // inside the string.
          if (strncmp(s, "GLOBAL_", 7) == 0 && s[7] != '\0' &&
              s[8] != '\0') {
            const char c = s[8];
            if ((c == 'I' || c == 'D') && s[9] == s[7]) {
              // A strong definition of a constructor name that was weakly
              // defined before cannot be handed to the client twice.
              if (oldtype == kel_link_hash_defweak) {
                _kel_report("%B: strong definition of constructor `%s' "
                            "after a weak one",
                            kel_diag_object(obj), name);
                kel_set_error(kel_error_invalid_operation);
                return false;
              }
              cb->constructor(info, c == 'I', h->root.string, obj, section,
                              value);
            }
          }
        }
        break;
      }

      case COM: {
        // A common goes on the undefined list too, since an archive member with a real definition
        // can still replace it.
        if (h->type == kel_link_hash_new) kel_link_add_undef(table, h);
        h->type = kel_link_hash_common;
        h->u.c.common_info = static_cast<kel_link_hash_common_info *>(
            kel_hash_allocate(&table->table,
                              sizeof(kel_link_hash_common_info)));
        if (h->u.c.common_info == nullptr) return false;
        // For a common symbol VALUE carries the size, not an address; the alignment is derived
        // from it as well.
        h->u.c.size = value;
        h->u.c.common_info->alignment_power = common_power(value);
        h->u.c.common_info->section = common_section(obj, section);
        if (h->u.c.common_info->section == nullptr) return false;
        h->linker_defined = 0;
        break;
      }

      case REF:
        // An entry on the undefined list has a next or is the tail. One that is neither is linked
        // to itself, which marks it as referenced without putting it on the list. The entry is
        // defined here, so this field must not overlap its section and value.
        if (h->u.undef.next == nullptr && table->undefined_last != h)
          h->u.undef.next = h;
        break;

      // The existing definition stands; the common is only reported.
      case CREF:
        cb->multiple_common(info, h, obj, kel_link_hash_common, value);
        break;

      // The largest size wins. If 8 bytes are followed by 32, the entry takes size 32, a new
      // alignment and a section of the later object; a further 16 changes nothing. The callback
      // comes first so that it can compare the old size with the new.
      case BIG:
        KEL_ASSERT(h->type == kel_link_hash_common);
        cb->multiple_common(info, h, obj, kel_link_hash_common, value);
        if (value > h->u.c.size) {
          h->u.c.size = value;
          h->u.c.common_info->alignment_power = common_power(value);
          kel_section *s = common_section(obj, section);
          if (s == nullptr) return false;
          h->u.c.common_info->section = s;
        }
        break;

      // The first definition is kept, and the callback decides how serious the clash is.
      case MDEF:
        cb->multiple_definition(info, h, obj, section, value);
        break;

      // Repeating an indirection to the same target name is harmless; a different target counts as
      // a second definition.
      case MIND:
        if (h->u.i.link == nullptr || string == nullptr ||
            strcmp(h->u.i.link->root.string, string) != 0)
          cb->multiple_definition(info, h, obj, section, value);
        break;

      case CIND:
        KEL_ASSERT(h->type == kel_link_hash_common);
        cb->multiple_common(info, h, obj, kel_link_hash_indirect, 0);
        [[fallthrough]];
      case IND: {
        // The target, or any entry its links lead to, being this entry
        // makes a loop that would hang every lookup that follows links.
        if (leads_back(table, inh, h)) {
          report_loop(obj, name, string);
          return false;
        }
        // A target nobody has mentioned yet becomes an ordinary undefined symbol of this object,
        // so that archives are searched for it.
        if (inh->type == kel_link_hash_new) {
          inh->type = kel_link_hash_undefined;
          inh->u.undef.first_ref = obj;
          kel_link_add_undef(table, inh);
        }
        const bool was_new = h->type == kel_link_hash_new;
        h->type = kel_link_hash_indirect;
        h->u.i.link = inh;
        // An entry that existed before may have been referenced, and that reference now belongs to
        // the target. The next round, as UNDEF_ROW on an indirect entry, picks REFC, which marks
        // this entry and moves to the target; a weakly undefined target then becomes strongly
        // undefined.
        if (!was_new) {
          row = UNDEF_ROW;
          cycle = true;
        }
        break;
      }

      // The entry's type is left as it was, so a name seen only in sets stays new;
      // generic_link_add_symbol_list tests for that.
      case SET:
        cb->add_to_set(info, h, KEL_RELOC_CTOR, obj, section, value);
        break;

      case WARN:
        // A symbol that has already been referenced is warned about at once and gets no warning
        // entry. Otherwise the text is stored by MWARN for a later reference to trigger. With the
        // LTO plugin on, only regular_ref counts as a reference.
        if ((!info->lto_plugin_on && referenced(table, h)) || h->regular_ref) {
          cb->warning(info, string, h->root.string, entry_object(h), nullptr,
                      0);
          break;
        }
        [[fallthrough]];
      case MWARN: {
        // The new entry takes over the name in the table, and the old one remains reachable only
        // through its link. newfunc may build a larger entry than kel_link_hash_entry, so the copy
        // covers just the common part.
        kel_link_hash_entry *sub = hash_entry(
            table->table.newfunc(nullptr, &table->table, h->root.string));
        if (sub == nullptr) return false;
        memcpy(sub, h, sizeof(kel_link_hash_entry));
        sub->type = kel_link_hash_warning;
        // Set after the copy, which would otherwise overwrite the link.
        sub->u.i.link = h;
        // Without COPY the entry points at the caller's text, which must then live as long as the
        // table.
        if (!copy)
          sub->u.i.warning = string;
        else {
          const size_t len = strlen(string) + 1;
          char *w = static_cast<char *>(
              kel_hash_allocate(&table->table, static_cast<unsigned>(len)));
          if (w == nullptr) return false;
          memcpy(w, string, len);
          sub->u.i.warning = w;
        }
        kel_hash_replace(&table->table, &h->root, &sub->root);
        // The caller must hold the entry the table now returns for this name, not the one it
        // hides.
        if (entry_out != nullptr) *entry_out = sub;
        break;
      }

      case WARNC:
        // Clearing the text makes the warning appear once. A reference from a plugin object
        // neither prints it nor uses it up, so a later regular object still triggers it.
        if (h->u.i.warning != nullptr &&
            (obj->flags & KEL_FLAG_PLUGIN) == 0) {
          cb->warning(info, h->u.i.warning, h->root.string, obj, nullptr, 0);
          h->u.i.warning = nullptr;
        }
        [[fallthrough]];
      case CYCLE:
        h = h->u.i.link;
        cycle = true;
        break;

      // The link itself is marked as referenced in the same way as in REF, then the reference is
      // passed on to its target.
      case REFC:
        if (h->u.undef.next == nullptr && table->undefined_last != h)
          h->u.undef.next = h;
        h = h->u.i.link;
        cycle = true;
        break;
    }
    // A link without a target cannot be followed, so it is refused like a loop before the next
    // round would read through it.
    if (cycle && h == nullptr) {
      report_loop(obj, name, string);
      return false;
    }
  } while (cycle);
  return true;
}

extern "C" {

// Adds symbols in order and stops at the first failure, leaving the earlier ones in the table. An
// indirect or warning symbol takes the following symbol as its partner; the partner is consumed
// with it, so it is not added separately and its client_word is not set here.
KEL_API bool generic_link_add_symbol_list(kel *obj, kel_link_info *info,
                                          uint64_t count,
                                          kel_symbol **symbols, bool collect) {
  kel_symbol **end = symbols + count;
  for (kel_symbol **pp = symbols; pp < end; ++pp) {
    kel_symbol *p = *pp;
    if (!symbol_of_interest(p)) continue;
    const char *name = p->name;
    const char *string = p->name;
    if (((p->flags & KEL_SYM_INDIRECT) != 0 || kel_is_ind_section(p->section)) &&
        pp + 1 < end) {
      // The partner's name is the symbol this one stands for.
      string = pp[1]->name;
      ++pp;
    } else if ((p->flags & KEL_SYM_WARNING) != 0 && pp + 1 < end) {
      // The next symbol names the symbol the warning is about; this one's
      // name is the warning's text.
      name = pp[1]->name;
      ++pp;
    }
    // Reset for each symbol: a leftover entry would be used in place of the lookup by name.
    kel_link_hash_entry *h = nullptr;
    // COPY is false, so the table may keep pointers to these names and warning texts; the object's
    // symbols must outlive it.
    if (!_kel_generic_link_add_one_symbol(info, obj, name, p->flags,
                                          p->section, p->value, string, false,
                                          collect, &h))
      return false;
    // Such a symbol was only handed to add_to_set and its entry gained no meaning, so there is no
    // entry to remember for it.
    if ((p->flags & KEL_SYM_CONSTRUCTOR) != 0 &&
        (h == nullptr || h->type == kel_link_hash_new)) {
      p->client_word.p = nullptr;
      continue;
    }
    // Restricted to objects of the output's own target, since the symbol itself is kept as the
    // output symbol.
    if (h != nullptr && info->output != nullptr &&
        info->output->target == obj->target) {
      kel_generic_link_hash_entry *g = generic(h);
      // The first symbol is taken whatever it is. After that a definition replaces any earlier
      // choice, a common replaces only an undefined one, and an undefined symbol replaces nothing.
      // For undefined, common, definition, common in that order, the definition is kept.
      if (g->out_symbol == nullptr ||
          (!kel_is_und_section(p->section) &&
           (!kel_is_com_section(p->section) ||
            kel_is_und_section(g->out_symbol->section)))) {
        g->out_symbol = p;
        if (kel_is_com_section(p->section)) p->flags |= KEL_SYM_OLD_COMMON;
      }
    }
    p->client_word.p = h;
  }
  return true;
}

}  // extern "C"

namespace {

bool add_object_symbols(kel *obj, kel_link_info *info, bool collect) {
  // Must come first: the next call uses the symbol count and array that reading provides.
  if (!kel_generic_link_read_symbols(obj)) return false;
  return generic_link_add_symbol_list(obj, info, obj->symbol_count,
                                      obj->output_symbols, collect);
}

// Looks through the member's own symbols and ignores the entry and name that led here. The first
// one that settles an open symbol adds the whole member and ends the search; commons met before
// that may only change entries of the link.
bool check_archive_element(kel *member, kel_link_info *info,
                           kel_link_hash_entry *, const char *,
                           bool *needed, bool collect) {
  *needed = false;
  if (!kel_generic_link_read_symbols(member)) return false;
  kel_link_hash_table *table = info->link_hash;
  kel_symbol **syms = member->output_symbols;
  for (uint32_t i = 0; i < member->symbol_count; ++i) {
    kel_symbol *p = syms[i];
    // Local symbols cannot satisfy another object. Commons are let through whatever their flags.
    if (!kel_is_com_section(p->section) &&
        (p->flags & (KEL_SYM_GLOBAL | KEL_SYM_INDIRECT | KEL_SYM_WEAK)) == 0)
      continue;
    kel_link_hash_entry *h =
        kel_link_hash_lookup(table, p->name, false, false, true);
    // A name the link has never mentioned, or one already defined, gives no reason to take the
    // member.
    if (h == nullptr || (h->type != kel_link_hash_undefined &&
                         h->type != kel_link_hash_common))
      continue;
    // A real definition always brings the member in. A common does so only when no object is
    // recorded as the first reference, because the other path needs that object to hold the
    // common's section.
    if (!kel_is_com_section(p->section) ||
        (h->type == kel_link_hash_undefined && h->u.undef.first_ref == nullptr)) {
      *needed = true;
      kel *m = member;
      // The callback may put another object in place of the member, which is why the symbols are
      // read again and added from m.
      if (!info->callbacks->add_archive_member(info, m, p->name, &m))
        return false;
      if (!kel_generic_link_read_symbols(m)) return false;
      return generic_link_add_symbol_list(m, info, m->symbol_count,
                                          m->output_symbols, collect);
    }
    // A common in the member and the link symbol still undefined: the
    // symbol becomes common without pulling the member in.
    const kel_vma size = p->value + p->section->vma;
    if (h->type == kel_link_hash_undefined) {
      // Read before the entry is turned into a common, whose fields may overlay the reference.
      kel *ref_obj = h->u.undef.first_ref;
      h->type = kel_link_hash_common;
      h->u.c.common_info = static_cast<kel_link_hash_common_info *>(
          kel_hash_allocate(&table->table, sizeof(kel_link_hash_common_info)));
      if (h->u.c.common_info == nullptr) return false;
      h->u.c.size = size;
      h->u.c.common_info->alignment_power = common_power(size);
      const char *secname =
          p->section == kel_com_section_ptr ? "COMMON" : p->section->name;
      // The section is made in the object that first referred to the symbol, since the member
      // itself stays out of the link.
      kel_section *s =
          ref_obj != nullptr ? kel_make_section_old_way(ref_obj, secname)
                            : nullptr;
      if (s == nullptr) return false;
      s->flags |= KEL_SEC_ALLOC;
      h->u.c.common_info->section = s;
    } else if (size > h->u.c.size) {
      h->u.c.size = size;
    }
  }
  return true;
}

}  // namespace

extern "C" {

// This and the next function fix COLLECT so that both fit the callback type of the archive scan;
// the choice decides whether constructor names are reported.
KEL_API bool generic_link_check_archive_element_no_collect(
    kel *member, kel_link_info *info, kel_link_hash_entry *entry,
    const char *name, bool *needed) {
  return check_archive_element(member, info, entry, name, needed, false);
}

KEL_API bool generic_link_check_archive_element_collect(
    kel *member, kel_link_info *info, kel_link_hash_entry *entry,
    const char *name, bool *needed) {
  return check_archive_element(member, info, entry, name, needed, true);
}

// Walks the archive's symbol map repeatedly until a pass leaves no new undefined symbols.
// included[] marks map entries that need no further look, because their member has been added or
// their symbol is settled. CHECK decides about a member and adds it.
KEL_API bool _kel_generic_link_add_archive_symbols(
    kel *archive, kel_link_info *info,
    bool (*check)(kel *member, kel_link_info *info, kel_link_hash_entry *entry,
                  const char *name, bool *needed)) {
  if (!archive->has_symbol_map) {
    // An archive without a map is accepted if it has no members; otherwise its symbols cannot be
    // found and the link fails.
    if (kel_openr_next_archived_file(archive, nullptr) == nullptr) return true;
    kel_set_error(kel_error_no_armap);
    return false;
  }
  auto *ad = static_cast<kel_archive_data *>(archive->format_data);
  if (ad == nullptr || ad->map_symbol_count == 0) return true;
  const uint64_t count = ad->map_symbol_count;
  auto *included = static_cast<char *>(calloc(count, 1));
  if (included == nullptr) {
    kel_set_error(kel_error_no_memory);
    return false;
  }
  kel_link_hash_table *table = info->link_hash;
  bool loop;
  do {
    loop = false;
    // These belong to one pass. last and member let neighbouring map entries for the same member
    // share one opening and format check.
    bool needed = false;
    int64_t last = -1;
    kel *member = nullptr;
    for (uint64_t i = 0; i < count; ++i) {
      if (included[i]) continue;
      const kel_map_symbol &arsym = ad->map_symbols[i];
      // The member was added at an earlier entry of this run, so its remaining entries are done.
      if (needed && arsym.member_pos == last) {
        included[i] = 1;
        continue;
      }
      kel_link_hash_entry *h =
          kel_link_hash_lookup(table, arsym.name, false, false, true);
      // With auto-import, a map entry __imp_foo also answers an undefined foo; 6 is the length of
      // the prefix.
      if (h == nullptr && info->auto_import != 0 &&
          strncmp(arsym.name, "__imp_", 6) == 0)
        h = kel_link_hash_lookup(table, arsym.name + 6, false, false, true);
      if (h == nullptr) continue;
      if (h->type != kel_link_hash_undefined &&
          h->type != kel_link_hash_common) {
        // A defined symbol will not need this entry again. A weakly undefined one stays open,
        // because a member added later may refer to it strongly and make it undefined. A name
        // unknown to the link is left open for the same reason.
        if (h->type != kel_link_hash_undefweak) included[i] = 1;
        continue;
      }
      if (arsym.member_pos != last) {
        last = arsym.member_pos;
        member = _kel_get_elt_at_filepos(archive, last);
        if (member == nullptr || !kel_check_format(member, kel_format_object)) {
          free(included);
          return false;
        }
      }
      // Taken before CHECK, which can add symbols; a different tail afterwards shows that the
      // member brought new references.
      kel_link_hash_entry *undefs_tail = table->undefined_last;
      if (!check(member, info, h, arsym.name, &needed)) {
        free(included);
        return false;
      }
      if (needed) {
        // Marks this entry and the ones just before it that belong to the same member. With i = 5
        // and entries 3 to 5 sharing a position, it marks 5, 4 and 3 and stops at 2. Later entries
        // are marked as the scan reaches them.
        for (uint64_t j = i + 1; j-- > 0;) {
          if (ad->map_symbols[j].member_pos != last) break;
          included[j] = 1;
        }
        // A new reference may be answered by an entry already passed, as when the second member
        // needs something from the first. Each repeat requires at least one newly marked entry, so
        // the passes come to an end.
        if (undefs_tail != table->undefined_last) loop = true;
      }
    }
  } while (loop);
  free(included);
  return true;
}

// An object adds all its symbols; an archive adds only the members the link needs. Constructor
// names get no special treatment here.
KEL_API bool _kel_generic_link_add_symbols(kel *obj, kel_link_info *info) {
  switch (obj->format) {
    case kel_format_object:
      return add_object_symbols(obj, info, false);
    case kel_format_archive:
      return _kel_generic_link_add_archive_symbols(
          obj, info, generic_link_check_archive_element_no_collect);
    default:
      kel_set_error(kel_error_wrong_format);
      return false;
  }
}

// Same choice by format, but definitions whose names mark constructors or destructors are also
// passed to the constructor callback.
KEL_API bool _kel_generic_link_add_symbols_collect(kel *obj,
                                                   kel_link_info *info) {
  switch (obj->format) {
    case kel_format_object:
      return add_object_symbols(obj, info, true);
    case kel_format_archive:
      return _kel_generic_link_add_archive_symbols(
          obj, info, generic_link_check_archive_element_collect);
    default:
      kel_set_error(kel_error_wrong_format);
      return false;
  }
}

}  // extern "C"
