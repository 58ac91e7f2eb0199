// Units of the DWARF 2-4 line reader: reading each unit's header and own
// entry, widening its ranges by its line program, the walk over its
// entries that collects its functions and variables (with names found
// through references, also into the alternate debug file), the function
// and row covering an address, and the index of the units by address.

#include "lineinfo/dwarf2-internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/diag.h"

namespace kel_lineinfo {

// ---- Functions and variables ----

// The full name of file number FILE of the unit's line table, in the pool.
// Each name is made once per unit: many records share a file.
static const char *pool_filename(dwarf2_comp_unit *unit, uint64_t file) {
  const dwarf2_line_info_table *table = unit->line_table;
  const bool known = table != nullptr && file >= 1 && file <= table->file_count;
  if (known && unit->file_names == nullptr)
    unit->file_names = static_cast<const char **>(
        kel_zalloc(unit->object, uint64_t{table->file_count} * sizeof(const char *)));
  if (known && unit->file_names != nullptr && unit->file_names[file - 1] != nullptr)
    return unit->file_names[file - 1];
  char *name = concat_filename(table, file);
  if (name == nullptr) return nullptr;
  const char *copy = pool_copy(unit->object, name);
  std::free(name);
  if (known && unit->file_names != nullptr) unit->file_names[file - 1] = copy;
  return copy;
}

constexpr int max_reference_depth = 16;

// Reads the header of the alternate file's unit at the stash's
// alt_next_unit and appends a record of it; false when there is none.
static bool read_next_alt_unit(dwarf2_stash *stash) {
  kel *alt = stash->alt_object;
  const uint64_t start = stash->alt_next_unit;
  const uint64_t size = stash->alt_info_size;
  if (start >= size) return false;
  kel_reader rd(stash->alt_info_buffer, size, object_order(alt));
  (void)rd.seek(start);
  uint64_t length = read_fixed(rd, 4);
  unsigned offset_size = 4;
  if (length == 0xffffffff) {
    length = read_fixed(rd, 8);
    offset_size = 8;
  } else if (length == 0) {
    length = read_fixed(rd, 4);
    offset_size = 8;
  }
  uint64_t unit_end;
  if (__builtin_add_overflow(rd.offset(), length, &unit_end) || unit_end > size)
    unit_end = size;
  stash->alt_next_unit = unit_end;
  auto *unit = static_cast<dwarf2_comp_unit *>(kel_zalloc(alt, sizeof(dwarf2_comp_unit)));
  if (unit == nullptr) return false;
  kel_reader ur(stash->alt_info_buffer, unit_end, object_order(alt));
  (void)ur.seek(rd.offset());
  const uint64_t version = read_fixed(ur, 2);
  unit->abbrev_offset = read_fixed(ur, offset_size);
  const uint64_t address_size = read_fixed(ur, 1);
  unit->object = alt;
  unit->stash = stash;
  unit->in_alt = 1;
  unit->version = static_cast<uint32_t>(version);
  unit->address_size = static_cast<uint8_t>(address_size);
  unit->offset_size = static_cast<uint8_t>(offset_size);
  unit->unit_start = start;
  unit->unit_end = unit_end;
  unit->first_child = ur.offset();  // the unit's own entry, for now
  unit->error = length == 0 || version < 2 || version > 4 ||
                (address_size != 2 && address_size != 4 && address_size != 8);
  if (stash->alt_unit_count >= stash->alt_unit_capacity) {
    const uint32_t capacity =
        stash->alt_unit_capacity != 0 ? stash->alt_unit_capacity * 2 : 16;
    auto **grown = static_cast<dwarf2_comp_unit **>(
        kel_alloc(alt, uint64_t{capacity} * sizeof(dwarf2_comp_unit *)));
    if (grown == nullptr) return false;
    if (stash->alt_unit_count != 0)
      std::memcpy(grown, stash->alt_units,
                  stash->alt_unit_count * sizeof(dwarf2_comp_unit *));
    stash->alt_units = grown;
    stash->alt_unit_capacity = capacity;
  }
  stash->alt_units[stash->alt_unit_count++] = unit;
  return true;
}

// The alternate file's unit that holds OFFSET of its .debug_info, with its
// abbreviations and language read; null when there is none or it cannot
// be read.  The alternate file's .debug_info must be loaded.
static dwarf2_comp_unit *find_alt_unit(dwarf2_stash *stash, uint64_t offset) {
  dwarf2_comp_unit *unit = nullptr;
  dwarf2_comp_unit **begin = stash->alt_units;
  dwarf2_comp_unit **end = begin + stash->alt_unit_count;
  dwarf2_comp_unit **it = std::upper_bound(
      begin, end, offset,
      [](uint64_t o, const dwarf2_comp_unit *u) { return o < u->unit_start; });
  if (it != begin && offset < (*(it - 1))->unit_end) unit = *(it - 1);
  while (unit == nullptr && offset >= stash->alt_next_unit &&
         read_next_alt_unit(stash)) {
    dwarf2_comp_unit *last = stash->alt_units[stash->alt_unit_count - 1];
    if (last->unit_start <= offset && offset < last->unit_end) unit = last;
  }
  if (unit == nullptr || unit->error) return nullptr;
  if (unit->abbrevs == nullptr) {
    unit->abbrevs = read_abbrevs(stash->alt_object, unit->abbrev_offset, stash,
                                 &stash->alt_abbrev_buffer,
                                 &stash->alt_abbrev_size, nullptr);
    if (unit->abbrevs == nullptr) {
      unit->error = 1;
      return nullptr;
    }
    // The language of the unit's own entry tells which names are
    // symbol-level names.
    kel_reader rd(stash->alt_info_buffer, unit->unit_end,
                  object_order(stash->alt_object));
    (void)rd.seek(unit->first_child);
    const dwarf2_abbrev *abbrev = lookup_abbrev(unit->abbrevs, read_uleb(rd));
    for (uint32_t i = 0; abbrev != nullptr && i < abbrev->attr_count; ++i) {
      dwarf2_attribute a{};
      a.name = abbrev->attrs[i].name;
      if (!read_attribute_value(&a, abbrev->attrs[i].form, unit, rd)) break;
      if (a.name == DW_AT_language) unit->language = static_cast<uint32_t>(a.u.val);
    }
    unit->first_child = rd.offset();
  }
  return unit;
}

static const char *find_abstract_instance_name(dwarf2_comp_unit *unit,
                                        const dwarf2_attribute *attr,
                                        bool *has_linkage_name, int depth) {
  if (depth > max_reference_depth) return nullptr;
  dwarf2_stash *stash = unit->stash;
  const uint64_t ref = attr->u.val;
  uint64_t pos;
  if (attr->form == DW_FORM_GNU_ref_alt ||
      (attr->form == DW_FORM_ref_addr && unit->in_alt)) {
    // The entry lives in the alternate debug file's .debug_info, and is
    // decoded with the abbreviations of the unit there that holds it.
    if (attr->form == DW_FORM_ref_addr && ref == 0) return nullptr;
    if (!open_alt_object(stash, unit->object) ||
        !read_section(stash, stash->alt_object,
                      &stash->section_names[debug_info + 1], nullptr, ref,
                      &stash->alt_info_buffer, &stash->alt_info_size) ||
        ref >= stash->alt_info_size) {
      _kel_report("Dwarf Error: Unable to read alt ref %u.",
                  static_cast<unsigned>(ref));
      kel_set_error(kel_error_bad_value);
      return nullptr;
    }
    unit = find_alt_unit(stash, ref);
    if (unit == nullptr) return nullptr;
    pos = ref;
  } else if (attr->form == DW_FORM_ref_addr) {
    if (ref == 0) return nullptr;
    if (__builtin_add_overflow(unit->section_start, ref, &pos)) return nullptr;
    if (!(unit->unit_start <= pos && pos < unit->unit_end)) {
      dwarf2_comp_unit *found = nullptr;
      for (dwarf2_comp_unit *u = unit->prev_unit; u != nullptr && found == nullptr;
           u = u->prev_unit)
        if (u->unit_start <= pos && pos < u->unit_end) found = u;
      for (dwarf2_comp_unit *u = unit->next_unit; u != nullptr && found == nullptr;
           u = u->next_unit)
        if (u->unit_start <= pos && pos < u->unit_end) found = u;
      if (found != nullptr) unit = found;
    }
  } else {
    if (ref >= unit->unit_end - unit->unit_start) return nullptr;
    pos = unit->unit_start + ref;
  }
  const uint8_t *base = unit->in_alt ? stash->alt_info_buffer : stash->info_buffer;
  const uint64_t limit = unit->in_alt ? stash->alt_info_size : stash->info_end;
  const uint64_t end = unit->unit_end;
  if (pos >= end || end > limit) return nullptr;
  kel_reader rd(base, end, object_order(unit->object));
  (void)rd.seek(pos);
  const uint64_t number = read_uleb(rd);
  if (number == 0) return nullptr;
  const dwarf2_abbrev *abbrev = lookup_abbrev(unit->abbrevs, number);
  if (abbrev == nullptr) {
    _kel_report("Dwarf Error: Could not find abbrev number %u.",
                static_cast<unsigned>(number));
    kel_set_error(kel_error_bad_value);
    return nullptr;
  }
  const char *name = nullptr;
  // A linkage name of the entry itself is kept over the plain name that a
  // DW_AT_specification after it leads to.
  bool own_linkage_name = false;
  for (uint32_t i = 0; i < abbrev->attr_count; ++i) {
    dwarf2_attribute a{};
    a.name = abbrev->attrs[i].name;
    if (a.name != DW_AT_name && a.name != DW_AT_specification &&
        a.name != DW_AT_linkage_name && a.name != DW_AT_MIPS_linkage_name) {
      if (!skip_attribute_value(abbrev->attrs[i].form, unit, rd)) break;
      continue;
    }
    if (!read_attribute_value(&a, abbrev->attrs[i].form, unit, rd)) break;
    switch (a.name) {
      case DW_AT_name:
        if (name == nullptr && is_string_form(a.form)) {
          name = a.u.str;
          if (non_mangling_language(unit->language)) *has_linkage_name = true;
        }
        break;
      case DW_AT_specification: {
        bool linkage = false;
        const char *specified =
            find_abstract_instance_name(unit, &a, &linkage, depth + 1);
        if (!own_linkage_name || (specified != nullptr && linkage)) {
          name = specified;
          if (linkage) *has_linkage_name = true;
        }
        break;
      }
      case DW_AT_linkage_name:
      case DW_AT_MIPS_linkage_name:
        if (is_string_form(a.form)) {
          name = a.u.str;
          own_linkage_name = true;
          *has_linkage_name = true;
        }
        break;
      default:
        break;
    }
  }
  return name;
}

// The walk over a unit's entries.  Only records that can answer are kept:
// a function with address ranges (or one that an inlined subroutine with
// ranges names as its caller) and a variable with a static place.  A
// function entry is read into a scratch record of its nesting level and
// moved into the pool when it is kept; the many declarations and abstract
// instances, which have no ranges, cost no memory.
namespace {

struct scratch_function {
  dwarf2_funcinfo record;
  dwarf2_funcinfo *kept;  // its copy in the pool, once made
};

struct entry_walk {
  dwarf2_comp_unit *unit;
  dwarf2_funcinfo **stack = nullptr;  // the record of each nesting level
  scratch_function **scratch = nullptr;
  uint32_t capacity = 0;

  ~entry_walk() {
    for (uint32_t i = 0; i < capacity && scratch != nullptr; ++i)
      std::free(scratch[i]);
    std::free(scratch);
    std::free(stack);
  }

  bool grow() {
    const uint32_t n = capacity != 0 ? capacity * 2 : 32;
    auto **s = static_cast<dwarf2_funcinfo **>(
        kel_realloc(stack, uint64_t{n} * sizeof(dwarf2_funcinfo *)));
    if (s == nullptr) return false;
    stack = s;
    auto **t = static_cast<scratch_function **>(
        kel_realloc(scratch, uint64_t{n} * sizeof(scratch_function *)));
    if (t == nullptr) return false;
    scratch = t;
    for (uint32_t i = capacity; i < n; ++i) scratch[i] = nullptr;
    capacity = n;
    return true;
  }

  // A fresh scratch record for an entry at LEVEL.
  dwarf2_funcinfo *start(uint32_t level) {
    if (scratch[level] == nullptr) {
      scratch[level] = static_cast<scratch_function *>(
          kel_malloc(sizeof(scratch_function)));
      if (scratch[level] == nullptr) return nullptr;
    }
    std::memset(static_cast<void *>(scratch[level]), 0, sizeof(scratch_function));
    return &scratch[level]->record;
  }

  // The pool record of F, a record of a level below BELOW (F itself when
  // it is one), made on first need with the records of its callers; null
  // when memory runs out.
  dwarf2_funcinfo *keep(dwarf2_funcinfo *f, uint32_t below) {
    uint32_t at = below;
    while (at-- > 0)
      if (scratch[at] != nullptr && f == &scratch[at]->record) break;
    if (at >= below) return f;
    scratch_function *from = scratch[at];
    if (from->kept != nullptr) return from->kept;
    auto *copy = static_cast<dwarf2_funcinfo *>(
        kel_alloc(unit->object, sizeof(dwarf2_funcinfo)));
    if (copy == nullptr) return nullptr;
    *copy = from->record;
    // A caller lies at a lower level than the record it calls.
    if (copy->caller != nullptr && (copy->caller = keep(copy->caller, at)) == nullptr)
      return nullptr;
    copy->prev_func = unit->functions;
    unit->functions = copy;
    ++unit->function_count;
    from->kept = copy;
    return copy;
  }
};

}  // namespace

bool scan_unit_for_symbols(dwarf2_comp_unit *unit) {
  dwarf2_stash *stash = unit->stash;
  kel *obj = unit->object;
  entry_walk walk{unit};
  if (!walk.grow()) return false;
  uint32_t level = 1;
  walk.stack[level] = nullptr;
  kel_reader rd(stash->info_buffer, stash->info_end, object_order(obj));
  (void)rd.seek(unit->first_child);
  while (level != 0) {
    if (rd.at_end()) return false;
    const uint64_t number = read_uleb(rd);
    if (number == 0) {
      --level;
      continue;
    }
    const dwarf2_abbrev *abbrev = lookup_abbrev(unit->abbrevs, number);
    if (abbrev == nullptr) {
      _kel_report("Dwarf Error: Could not find abbrev number %u.",
                  static_cast<unsigned>(number));
      kel_set_error(kel_error_bad_value);
      return false;
    }
    dwarf2_funcinfo *func = nullptr;
    dwarf2_varinfo variable{};
    dwarf2_varinfo *var = nullptr;
    if (abbrev->tag == DW_TAG_subprogram || abbrev->tag == DW_TAG_entry_point ||
        abbrev->tag == DW_TAG_inlined_subroutine) {
      func = walk.start(level);
      if (func == nullptr) return false;
      func->tag = abbrev->tag;
      if (abbrev->tag == DW_TAG_inlined_subroutine)
        for (uint32_t i = level - 1; i >= 1 && func->caller == nullptr; --i)
          func->caller = walk.stack[i];
      walk.stack[level] = func;
    } else {
      walk.stack[level] = nullptr;
      if (abbrev->tag == DW_TAG_variable) {
        var = &variable;
        var->tag = abbrev->tag;
        var->on_stack = 1;
      }
    }
    uint64_t low = 0, high = 0;
    bool high_relative = false;
    for (uint32_t i = 0; i < abbrev->attr_count; ++i) {
      dwarf2_attribute a{};
      a.name = abbrev->attrs[i].name;
      // Only the attributes used below are decoded; the others are passed
      // over.
      if (!(func != nullptr ? is_function_attribute(a.name)
                            : var != nullptr && is_variable_attribute(a.name))) {
        if (!skip_attribute_value(abbrev->attrs[i].form, unit, rd)) return false;
        continue;
      }
      if (!read_attribute_value(&a, abbrev->attrs[i].form, unit, rd)) return false;
      if (func != nullptr) {
        switch (a.name) {
          case DW_AT_call_file:
            func->caller_file = pool_filename(unit, a.u.val);
            break;
          case DW_AT_call_line:
            func->caller_line = static_cast<uint32_t>(a.u.val);
            break;
          case DW_AT_abstract_origin:
          case DW_AT_specification: {
            // A linkage name already read from this entry stays.
            bool linkage = false;
            const char *referenced =
                find_abstract_instance_name(unit, &a, &linkage, 0);
            if (!func->has_linkage_name || (referenced != nullptr && linkage)) {
              func->name = referenced;
              func->has_linkage_name = linkage;
            }
            break;
          }
          case DW_AT_name:
            if (func->name == nullptr && is_string_form(a.form)) {
              func->name = a.u.str;
              if (non_mangling_language(unit->language))
                func->has_linkage_name = true;
            }
            break;
          case DW_AT_linkage_name:
          case DW_AT_MIPS_linkage_name:
            if (is_string_form(a.form)) {
              func->name = a.u.str;
              func->has_linkage_name = true;
            }
            break;
          case DW_AT_low_pc:
            low = a.u.val;
            break;
          case DW_AT_high_pc:
            high = a.u.val;
            high_relative = a.form != DW_FORM_addr;
            break;
          case DW_AT_ranges:
            if (!read_rangelist(unit, &func->ranges, a.u.val)) return false;
            break;
          case DW_AT_decl_file:
            func->file = pool_filename(unit, a.u.val);
            break;
          case DW_AT_decl_line:
            func->line = static_cast<uint32_t>(a.u.val);
            break;
          default:
            break;
        }
      } else if (var != nullptr) {
        switch (a.name) {
          case DW_AT_name:
            if (is_string_form(a.form)) var->name = a.u.str;
            break;
          case DW_AT_decl_file:
            var->file = pool_filename(unit, a.u.val);
            break;
          case DW_AT_decl_line:
            var->line = static_cast<uint32_t>(a.u.val);
            break;
          case DW_AT_external:
            if (a.u.val != 0) var->on_stack = 0;
            break;
          case DW_AT_location:
            if (is_block_form(a.form) && a.u.blk != nullptr &&
                a.u.blk->size != 0 && a.u.blk->data != nullptr &&
                a.u.blk->data[0] == DW_OP_addr) {
              var->on_stack = 0;
              if (a.u.blk->size == unit->address_size + 1u) {
                kel_reader br(a.u.blk->data + 1, unit->address_size,
                              object_order(obj));
                var->address = read_address(unit, br);
              }
            }
            break;
          default:
            break;
        }
      }
    }
    if (high_relative) high += low;
    if (func != nullptr && high != 0 &&
        !dwarf2_arange_add(obj, &func->ranges, low, high))
      return false;
    if (func != nullptr && func->ranges.high != 0) {
      dwarf2_funcinfo *kept = walk.keep(func, level + 1);
      if (kept == nullptr) return false;
      walk.stack[level] = kept;
    }
    if (var != nullptr && !var->on_stack) {
      auto *record = static_cast<dwarf2_varinfo *>(
          kel_alloc(obj, sizeof(dwarf2_varinfo)));
      if (record == nullptr) return false;
      *record = variable;
      record->prev_var = unit->variables;
      unit->variables = record;
    }
    if (abbrev->has_children) {
      ++level;
      if (level >= walk.capacity && !walk.grow()) return false;
      walk.stack[level] = nullptr;
    }
  }
  return true;
}

static bool build_lookup_funcinfo(dwarf2_comp_unit *unit) {
  const uint32_t count = unit->function_count;
  auto *rows = static_cast<dwarf2_lookup_funcinfo *>(
      kel_alloc(unit->object, uint64_t{count} * sizeof(dwarf2_lookup_funcinfo)));
  if (rows == nullptr) return false;
  uint32_t i = count;
  for (dwarf2_funcinfo *f = unit->functions; f != nullptr && i > 0; f = f->prev_func) {
    dwarf2_lookup_funcinfo &r = rows[--i];
    r.function = f;
    r.creation = i;
    r.low_address = f->ranges.low;
    r.high_address = f->ranges.high;
    for (const dwarf2_arange *a = f->ranges.next; a != nullptr; a = a->next) {
      if (a->low < r.low_address) r.low_address = a->low;
      if (a->high > r.high_address) r.high_address = a->high;
    }
  }
  KEL_ASSERT(i == 0);
  std::sort(rows, rows + count,
            [](const dwarf2_lookup_funcinfo &a, const dwarf2_lookup_funcinfo &b) {
              if (a.low_address != b.low_address)
                return a.low_address < b.low_address;
              if (a.high_address != b.high_address)
                return a.high_address < b.high_address;
              return a.creation < b.creation;
            });
  for (uint32_t j = 1; j < count; ++j)
    if (rows[j - 1].high_address > rows[j].high_address)
      rows[j].high_address = rows[j - 1].high_address;
  unit->function_lookup = rows;
  return true;
}

// The function record of the unit covering ADDRESS: of the ranges that
// hold it, the smallest; on equal sizes the record created later.
static dwarf2_funcinfo *lookup_address_in_function_table(dwarf2_comp_unit *unit,
                                                  uint64_t address) {
  if (unit->functions == nullptr || unit->function_count == 0) return nullptr;
  if (unit->function_lookup == nullptr && !build_lookup_funcinfo(unit))
    return nullptr;
  const uint32_t count = unit->function_count;
  dwarf2_lookup_funcinfo *rows = unit->function_lookup;
  if (address >= rows[count - 1].high_address) return nullptr;
  // The running maxima of high_address ascend.
  uint32_t lo = 0, hi = count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (rows[mid].high_address <= address)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo >= count || rows[lo].low_address > address) return nullptr;
  dwarf2_funcinfo *best = nullptr;
  uint64_t best_size = 0;
  uint32_t best_creation = 0;
  for (uint32_t j = lo; j < count && rows[j].low_address <= address; ++j) {
    dwarf2_funcinfo *f = rows[j].function;
    for (const dwarf2_arange *a = &f->ranges; a != nullptr; a = a->next) {
      if (!(a->low <= address && address < a->high)) continue;
      const uint64_t size = a->high - a->low;
      if (best == nullptr || size < best_size ||
          (size == best_size && rows[j].creation > best_creation)) {
        best = f;
        best_size = size;
        best_creation = rows[j].creation;
      }
    }
  }
  return best;
}

// ---- Units ----

bool comp_unit_contains_address(const dwarf2_comp_unit *unit, uint64_t address) {
  if (unit->error) return false;
  return arange_contains(&unit->ranges, address);
}

bool comp_unit_maybe_decode_line_info(dwarf2_comp_unit *unit) {
  if (unit->error) return false;
  if (unit->line_table != nullptr) return true;
  if (!unit->has_line_table) {
    unit->error = 1;
    return false;
  }
  unit->line_table = decode_line_info(unit);
  if (unit->line_table == nullptr) {
    unit->error = 1;
    return false;
  }
  if (unit->first_child < unit->unit_end && !scan_unit_for_symbols(unit)) {
    unit->error = 1;
    return false;
  }
  return true;
}

// What reading at the stash's position gave: a unit, or a stretch passed
// over (padding, or a unit that cannot be read: reading goes on after it).
enum class unit_read { unit, skip };

static unit_read read_next_unit(dwarf2_stash *stash, dwarf2_comp_unit **out) {
  *out = nullptr;
  kel *obj = stash->debug_object;
  kel_reader rd(stash->info_buffer, stash->info_end, object_order(obj));
  (void)rd.seek(stash->info_ptr);
  const uint64_t start = stash->info_ptr;
  uint64_t length = read_fixed(rd, 4);
  unsigned offset_size = 4;
  uint64_t pos;
  kel_reader at(stash->info_buffer, stash->info_end, object_order(obj));
  if (length == 0xffffffff) {
    (void)at.uint_at(start + 4, 8, length);
    pos = start + 12;
    offset_size = 8;
  } else if (length == 0) {
    uint32_t l32 = 0;
    (void)at.u32_at(start + 4, l32);
    length = l32;
    pos = start + 8;
    offset_size = 8;
  } else {
    pos = start + 4;
  }
  stash->info_ptr = std::min(pos, stash->info_end);
  if (length == 0) return unit_read::skip;
  uint64_t unit_end;
  if (__builtin_add_overflow(pos, length, &unit_end)) {
    // No later unit can be found.
    stash->info_ptr = stash->info_end;
    return unit_read::skip;
  }
  const uint64_t bound = std::min(unit_end, stash->info_end);
  if (pos > bound) {
    stash->info_ptr = stash->info_end;
    return unit_read::skip;
  }
  // A unit whose header or first entry cannot be read is passed over as a
  // whole, and reading goes on with the next unit.
  stash->info_ptr = bound;
  kel_reader ur(stash->info_buffer, bound, object_order(obj));
  (void)ur.seek(pos);
  const uint64_t version = read_fixed(ur, 2);
  const uint64_t abbrev_offset = read_fixed(ur, offset_size);
  const uint64_t address_size = read_fixed(ur, 1);
  if (version < 2 || version > 4) {
    if (version != 0) {
      _kel_report("Dwarf Error: found dwarf version '%u', this reader only handles "
                  "version 2, 3 and 4 information.",
                  static_cast<unsigned>(version));
      kel_set_error(kel_error_bad_value);
    }
    return unit_read::skip;
  }
  if (address_size > 8) {
    _kel_report("Dwarf Error: found address size '%u', this reader can not "
                "handle sizes greater than '%u'.",
                static_cast<unsigned>(address_size), 8u);
    kel_set_error(kel_error_bad_value);
    return unit_read::skip;
  }
  if (address_size != 2 && address_size != 4 && address_size != 8) {
    _kel_report("Dwarf Error: found address size '%u', this reader can only "
                "handle address sizes '2', '4' and '8'.",
                static_cast<unsigned>(address_size));
    kel_set_error(kel_error_bad_value);
    return unit_read::skip;
  }
  dwarf2_abbrev **abbrevs =
      read_abbrevs(obj, abbrev_offset, stash, &stash->abbrev_buffer,
                   &stash->abbrev_size, stash->symbols);
  if (abbrevs == nullptr) return unit_read::skip;
  const uint64_t number = read_uleb(ur);
  if (number == 0) return unit_read::skip;
  const dwarf2_abbrev *abbrev = lookup_abbrev(abbrevs, number);
  if (abbrev == nullptr) {
    _kel_report("Dwarf Error: Could not find abbrev number %u.",
                static_cast<unsigned>(number));
    kel_set_error(kel_error_bad_value);
    return unit_read::skip;
  }
  auto *unit = static_cast<dwarf2_comp_unit *>(kel_zalloc(obj, sizeof(dwarf2_comp_unit)));
  if (unit == nullptr) return unit_read::skip;
  unit->object = obj;
  unit->version = static_cast<uint32_t>(version);
  unit->address_size = static_cast<uint8_t>(address_size);
  unit->offset_size = static_cast<uint8_t>(offset_size);
  unit->abbrevs = abbrevs;
  unit->unit_start = start;
  unit->unit_end = bound;
  unit->stash = stash;
  unit->section_start = stash->info_section_start;
  unit->serial = stash->unit_count;

  uint64_t low = 0, high = 0;
  bool high_relative = false;
  for (uint32_t i = 0; i < abbrev->attr_count; ++i) {
    dwarf2_attribute a{};
    a.name = abbrev->attrs[i].name;
    if (!read_attribute_value(&a, abbrev->attrs[i].form, unit, ur))
      return unit_read::skip;
    switch (a.name) {
      case DW_AT_stmt_list:
        unit->has_line_table = 1;
        unit->line_offset = a.u.val;
        break;
      case DW_AT_name:
        if (is_string_form(a.form)) unit->name = a.u.str;
        break;
      case DW_AT_low_pc:
        low = a.u.val;
        if (abbrev->tag == DW_TAG_compile_unit) unit->base_address = low;
        break;
      case DW_AT_high_pc:
        high = a.u.val;
        high_relative = a.form != DW_FORM_addr;
        break;
      case DW_AT_ranges:
        if (!read_rangelist(unit, &unit->ranges, a.u.val)) return unit_read::skip;
        break;
      case DW_AT_comp_dir:
        if (is_string_form(a.form)) {
          const char *dir = a.u.str;
          if (dir != nullptr) {
            // "host.:/path" names a directory on a host: keep the path.
            const char *colon = std::strchr(dir, ':');
            if (colon != nullptr && colon != dir && colon[-1] == '.' &&
                colon[1] == '/')
              dir = colon + 1;
          }
          unit->comp_dir = dir;
        } else {
          _kel_report("Dwarf Error: DW_AT_comp_dir attribute encountered with a "
                      "non-string form.");
        }
        break;
      case DW_AT_language:
        unit->language = static_cast<uint32_t>(a.u.val);
        break;
      default:
        break;
    }
  }
  if (high_relative) high += low;
  if (high != 0 && !dwarf2_arange_add(obj, &unit->ranges, low, high))
    return unit_read::skip;
  unit->first_child = ur.offset();

  stash->info_ptr = std::min(unit_end, stash->info_end);
  unit->next_unit = stash->all_units;
  if (stash->all_units != nullptr) stash->all_units->prev_unit = unit;
  stash->all_units = unit;
  if (stash->last_unit == nullptr) stash->last_unit = unit;
  ++stash->unit_count;
  *out = unit;
  return unit_read::unit;
}

// Reads every unit of the loaded data, passing over those that cannot be
// read, and widens the ranges of each by its line program; a unit whose
// line program cannot be run is marked failed.  Done once per stash,
// before the first answer, so that no answer depends on how far earlier
// lookups had read.
void prepare_units(dwarf2_stash *stash) {
  if (stash->units_prepared) return;
  stash->units_prepared = true;
  while (stash->info_ptr < stash->info_end) {
    dwarf2_comp_unit *unit = nullptr;
    (void)read_next_unit(stash, &unit);
    // Several .debug_info sections lie back to back in the loaded data;
    // references between units count from the start of their own section.
    while (stash->info_section != nullptr &&
           stash->info_ptr - stash->info_section_start >= stash->info_section->size) {
      stash->info_section_start += stash->info_section->size;
      stash->info_section = find_debug_info(stash->debug_object,
                                            stash->section_names,
                                            stash->info_section);
    }
  }
  for (dwarf2_comp_unit *u = stash->all_units; u != nullptr; u = u->next_unit)
    if (!u->error && u->has_line_table && !u->ranges_widened &&
        u->line_table == nullptr && !run_line_program(u, nullptr))
      u->error = 1;
}

uint64_t comp_unit_find_nearest_line(dwarf2_comp_unit *unit, uint64_t address,
                                     const char **file_slot,
                                     dwarf2_funcinfo **function_slot,
                                     uint32_t *line_slot,
                                     uint32_t *discriminator_slot) {
  if (!comp_unit_maybe_decode_line_info(unit)) return 0;
  *function_slot = lookup_address_in_function_table(unit, address);
  if (*function_slot != nullptr &&
      (*function_slot)->tag == DW_TAG_inlined_subroutine)
    unit->stash->inliner_chain = *function_slot;
  return lookup_address_in_line_info_table(unit->line_table, address, file_slot,
                                           line_slot, discriminator_slot);
}

bool comp_unit_find_line(dwarf2_comp_unit *unit, kel_symbol *symbol,
                         uint64_t address, const char **file_slot,
                         uint32_t *line_slot) {
  if (!comp_unit_maybe_decode_line_info(unit)) return false;
  kel_section *sec = symbol->section;
  if ((symbol->flags & KEL_SYM_FUNCTION) != 0) {
    dwarf2_funcinfo *best = nullptr;
    uint64_t best_size = 0;
    for (dwarf2_funcinfo *f = unit->functions; f != nullptr; f = f->prev_func) {
      if ((f->section != nullptr && f->section != sec) || f->name == nullptr ||
          symbol->name == nullptr || std::strcmp(f->name, symbol->name) != 0)
        continue;
      keep_smallest_range(f, address, best, best_size);
    }
    if (best == nullptr) return false;
    best->section = sec;
    *file_slot = best->file;
    *line_slot = best->line;
    return true;
  }
  for (dwarf2_varinfo *v = unit->variables; v != nullptr; v = v->prev_var) {
    if (v->on_stack || v->file == nullptr || v->name == nullptr ||
        v->address != address || (v->section != nullptr && v->section != sec) ||
        symbol->name == nullptr || std::strcmp(v->name, symbol->name) != 0)
      continue;
    v->section = sec;
    *file_slot = v->file;
    *line_slot = v->line;
    return true;
  }
  return false;
}

// ---- The address index of the units ----

// Built once every unit is read and its ranges are widened by its line
// program, so it never goes stale: the ranges of every unit, sorted by
// their start.
static bool build_unit_index(dwarf2_stash *stash) {
  kel *obj = stash->debug_object;
  uint64_t ranges = 0;
  for (dwarf2_comp_unit *u = stash->all_units; u != nullptr; u = u->next_unit)
    if (u->ranges.high != 0 && !u->error)
      for (const dwarf2_arange *a = &u->ranges; a != nullptr; a = a->next) ++ranges;
  auto *index = static_cast<dwarf2_unit_range *>(
      kel_alloc(obj, (ranges != 0 ? ranges : 1) * sizeof(dwarf2_unit_range)));
  if (index == nullptr) return false;
  uint64_t n = 0;
  for (dwarf2_comp_unit *u = stash->all_units; u != nullptr; u = u->next_unit)
    if (u->ranges.high != 0 && !u->error)
      for (const dwarf2_arange *a = &u->ranges; a != nullptr; a = a->next)
        index[n++] = {a->low, a->high, 0, u};
  std::sort(index, index + n, [](const dwarf2_unit_range &a, const dwarf2_unit_range &b) {
    return a.low < b.low;
  });
  uint64_t max_high = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (index[i].high > max_high) max_high = index[i].high;
    index[i].max_high = max_high;
  }
  stash->unit_index = index;
  stash->unit_index_count = n;
  return true;
}

// The units whose ranges hold ADDRESS, newest first, into OUT (at most
// LIMIT); false when the index cannot answer (the caller walks every
// unit instead).
bool units_for_address(dwarf2_stash *stash, uint64_t address,
                       dwarf2_comp_unit **out, uint32_t limit, uint32_t *count) {
  if (stash->unit_index == nullptr && !build_unit_index(stash)) return false;
  uint32_t n = 0;
  const dwarf2_unit_range *index = stash->unit_index;
  uint64_t lo = 0, hi = stash->unit_index_count;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (index[mid].max_high <= address) lo = mid + 1;
    else hi = mid;
  }
  for (uint64_t i = lo; i < stash->unit_index_count && index[i].low <= address; ++i) {
    if (!(address < index[i].high)) continue;
    bool seen = false;
    for (uint32_t j = 0; j < n && !seen; ++j) seen = out[j] == index[i].unit;
    if (seen) continue;
    if (n >= limit) return false;
    out[n++] = index[i].unit;
  }
  std::sort(out, out + n, [](const dwarf2_comp_unit *a, const dwarf2_comp_unit *b) {
    return a->serial > b->serial;
  });
  *count = n;
  return true;
}


}  // namespace kel_lineinfo
