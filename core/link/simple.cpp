// The relocated contents of one section of a relocatable object, linked
// alone at address 0, without a link set up by the client: a throw-away
// link context around the object, the target's relocated-contents
// operation, and everything put back afterwards.
#include <cstdlib>
#include <cstring>

#include "core/link/link-internal.h"

using namespace kel_link;

namespace {

// No client is there to receive diagnostics, so these handlers drop their arguments and return.
// Whatever they are told about, an undefined symbol for example, leaves no trace in the result.
void simple_dummy_warning(kel_link_info *, const char *, const char *, kel *,
                          kel_section *, kel_vma) {}
void simple_dummy_undefined_symbol(kel_link_info *, const char *, kel *,
                                   kel_section *, kel_vma, bool) {}
void simple_dummy_reloc_overflow(kel_link_info *, kel_link_hash_entry *,
                                 const char *, const char *, kel_vma, kel *,
                                 kel_section *, kel_vma) {}
void simple_dummy_reloc_dangerous(kel_link_info *, const char *, kel *,
                                  kel_section *, kel_vma) {}
void simple_dummy_unattached_reloc(kel_link_info *, const char *, kel *,
                                   kel_section *, kel_vma) {}
void simple_dummy_multiple_definition(kel_link_info *, kel_link_hash_entry *,
                                      kel *, kel_section *, kel_vma) {}
void simple_dummy_einfo(const char *, ...) {}
// Adding the object's own symbols may also report commons, set elements,
// constructors and notices (a malformed object can have all of them): those
// slots get quiet stand-ins as well, so that no call goes through null.
bool simple_dummy_add_archive_member(kel_link_info *, kel *, const char *,
                                     kel **) {
  return false;
}
void simple_dummy_multiple_common(kel_link_info *, kel_link_hash_entry *,
                                  kel *, kel_link_hash_type, kel_vma) {}
void simple_dummy_add_to_set(kel_link_info *, kel_link_hash_entry *,
                             kel_reloc_code, kel *, kel_section *, kel_vma) {}
void simple_dummy_constructor(kel_link_info *, bool, const char *, kel *,
                              kel_section *, kel_vma) {}
bool simple_dummy_notice(kel_link_info *, kel_link_hash_entry *,
                         kel_link_hash_entry *, kel *, kel_section *, kel_vma,
                         uint32_t) {
  return true;
}
void simple_dummy_spare() {}
bool simple_dummy_new_segment_override(kel_link_info *, kel *, kel_section *,
                                       kel_section *, bool new_segment) {
  // Handing the argument back leaves the caller's own decision unchanged.
  return new_segment;
}

constexpr kel_link_callbacks simple_callbacks() {
  kel_link_callbacks c{};
  c.warning = simple_dummy_warning;
  c.undefined_symbol = simple_dummy_undefined_symbol;
  c.reloc_overflow = simple_dummy_reloc_overflow;
  c.reloc_dangerous = simple_dummy_reloc_dangerous;
  c.unattached_reloc = simple_dummy_unattached_reloc;
  c.multiple_definition = simple_dummy_multiple_definition;
  c.einfo = simple_dummy_einfo;
  c.add_archive_member = simple_dummy_add_archive_member;
  c.multiple_common = simple_dummy_multiple_common;
  c.add_to_set = simple_dummy_add_to_set;
  c.constructor = simple_dummy_constructor;
  c.notice = simple_dummy_notice;
  c.spare_callback = simple_dummy_spare;
  c.note_message = simple_dummy_einfo;
  c.new_segment_override = simple_dummy_new_segment_override;
  return c;
}
constexpr kel_link_callbacks callbacks = simple_callbacks();

struct saved_output_info {
  kel_vma offset;
  kel_section *section;
};

// One entry per section, indexed by the section's index. The array is allocated in
// kel_simple_get_relocated_section_contents and freed by its restore step.
struct saved_placement {
  saved_output_info *sections;
  uint64_t count;
};

// Records a section's placement, then makes a debugging section, or one with no output section,
// its own output at offset 0. Other sections keep the placement they already have. The old values
// are stored before the overwrite, since the restore pass relies on them.
void simple_save_output_info(kel *, kel_section *sec, void *data) {
  auto *saved = static_cast<saved_placement *>(data);
  // With a count of 3, indices 0 to 2 are accepted, while -1 and 3 are skipped. The restore pass
  // makes the same test, so a section skipped here is also left alone there; keep the two in step.
  if (sec->index < 0 || static_cast<uint64_t>(sec->index) >= saved->count)
    return;
  saved->sections[sec->index].offset = sec->output_offset;
  saved->sections[sec->index].section = sec->output_section;
  if ((sec->flags & KEL_SEC_DEBUGGING) != 0 || sec->output_section == nullptr) {
    sec->output_offset = 0;
    sec->output_section = sec;
  }
}

void simple_restore_output_info(kel *, kel_section *sec, void *data) {
  auto *saved = static_cast<saved_placement *>(data);
  if (sec->index < 0 || static_cast<uint64_t>(sec->index) >= saved->count)
    return;
  sec->output_offset = saved->sections[sec->index].offset;
  sec->output_section = saved->sections[sec->index].section;
}

}  // namespace

// Returns the filled buffer, or null on failure. With a null outbuf the buffer is allocated and
// passes to the caller. A null symbol_table makes the function read the object's symbols itself; a
// given one is used as it is and not freed.
extern "C" KEL_API uint8_t *kel_simple_get_relocated_section_contents(
    kel *obj, kel_section *sec, uint8_t *outbuf, kel_symbol **symbol_table) {
  // The masked flags must equal KEL_FLAG_RELOCS alone. An object with both RELOCS and DYNAMIC
  // fails the comparison and gets its contents without relocation, as does a section without
  // KEL_SEC_RELOC.
  if ((obj->flags & (KEL_FLAG_RELOCS | KEL_FLAG_EXECUTABLE |
                     KEL_FLAG_DYNAMIC)) != KEL_FLAG_RELOCS ||
      (sec->flags & KEL_SEC_RELOC) == 0) {
    uint8_t *data = outbuf;
    if (!plausible_section_size(obj, sec) ||
        !kel_get_full_section_contents(obj, sec, &data))
      return nullptr;
    return data;
  }
  // Checked before any field of the object is changed, so this return has nothing to undo.
  if (!plausible_section_size(obj, sec)) return nullptr;

  // The link context: the object is its own output and only input.
  kel *const saved_link = obj->link.next_input;
  const bool saved_linker_output = obj->linker_output;
  // Cutting the chain keeps the input list to this one object; inputs_tail below points at this
  // same field.
  obj->link.next_input = nullptr;
  obj->linker_output = 0;
  kel_link_info link_info{};
  link_info.output = obj;
  link_info.inputs = obj;
  link_info.inputs_tail = &obj->link.next_input;
  link_info.callbacks = &callbacks;

  // The symbols the throw-away table will point at: their client words,
  // and whether the object had them cached, are put back afterwards.
  kel_symbol **const cached = obj->output_symbols;
  const uint32_t cached_count = obj->symbol_count;
  void **cached_words = nullptr;

  uint8_t *data = outbuf;
  uint8_t *made = nullptr;
  kel_symbol **symbols = symbol_table;
  kel_symbol **read_vector = nullptr;
  saved_placement saved{nullptr, 0};
  uint8_t *result = nullptr;
  // Relocations read here point at the symbol vector used here; when they
  // were not cached before, they are forgotten again so that a later read
  // does not reuse cells of a vector that is gone.
  kel_reloc_entry *const cached_relocs = sec->input_relocs;

  // Every exit from here on must run this exactly once. It captures by reference, so it sees how
  // far the work got, and its null tests skip what was not reached.
  auto restore = [&]() {
    // With a caller's symbol table read_vector stays null, and relocations read during the call
    // remain cached.
    if (cached_relocs == nullptr && read_vector != nullptr)
      sec->input_relocs = nullptr;
    if (saved.sections != nullptr) {
      kel_map_over_sections(obj, simple_restore_output_info, &saved);
      free(saved.sections);
    }
    if (link_info.link_hash != nullptr) _kel_generic_link_hash_table_free(obj);
    if (cached != nullptr && obj->output_symbols == cached) {
      if (cached_words != nullptr)
        for (uint32_t i = 0; i < cached_count; ++i)
          cached[i]->client_word.p = cached_words[i];
    } else if (obj->output_symbols != nullptr) {
      // A vector that appeared during the call has its client words cleared. This loop needs the
      // current symbol_count, so the saved count goes back only after it.
      for (uint32_t i = 0; i < obj->symbol_count; ++i)
        obj->output_symbols[i]->client_word.p = nullptr;
      obj->output_symbols = cached;
      obj->symbol_count = cached_count;
    }
    free(cached_words);
    free(read_vector);
    obj->link.next_input = saved_link;
    obj->linker_output = saved_linker_output;
  };

  link_info.link_hash = _kel_generic_link_hash_table_create(obj);
  if (link_info.link_hash == nullptr) {
    restore();
    return nullptr;
  }
  // The words are copied before symbols are added below, while they still hold the client's
  // values.
  if (cached != nullptr && cached_count != 0) {
    cached_words = static_cast<void **>(malloc(cached_count * sizeof(void *)));
    if (cached_words == nullptr) {
      kel_set_error(kel_error_no_memory);
      restore();
      return nullptr;
    }
    for (uint32_t i = 0; i < cached_count; ++i)
      cached_words[i] = cached[i]->client_word.p;
  }

  kel_link_order link_order{};
  link_order.type = kel_link_order_indirect;
  link_order.size = sec->size;
  link_order.u.indirect.section = sec;

  if (data == nullptr) {
    // Takes the larger of the two sizes: with size 16 and raw_size 24, 24 bytes are allocated.
    const uint64_t n = sec->size > sec->raw_size ? sec->size : sec->raw_size;
    // malloc(0) may return null, which would look like exhausted memory, so an empty section asks
    // for one byte.
    made = static_cast<uint8_t *>(malloc(n != 0 ? n : 1));
    if (made == nullptr) {
      kel_set_error(kel_error_no_memory);
      restore();
      return nullptr;
    }
    data = made;
  }

  saved.count = obj->section_count;
  saved.sections = static_cast<saved_output_info *>(
      calloc(saved.count != 0 ? saved.count : 1, sizeof(saved_output_info)));
  if (saved.sections == nullptr) {
    kel_set_error(kel_error_no_memory);
    // The buffer is freed at each failing exit and not in restore, because on success restore also
    // runs and the buffer belongs to the caller.
    free(made);
    restore();
    return nullptr;
  }
  // Must follow the allocation directly: once saved.sections is set, restore writes its entries
  // back into the sections, and zeroed ones would wipe their placement.
  kel_map_over_sections(obj, simple_save_output_info, &saved);

  if (symbols == nullptr) {
    if (!_kel_generic_link_add_symbols(obj, &link_info)) {
      free(made);
      restore();
      return nullptr;
    }
    // The bound is in bytes and negative on failure. The extra pointer added below keeps the
    // request above zero even for a bound of 0.
    const long bound = obj->target->get_symtab_upper_bound(obj);
    if (bound < 0) {
      free(made);
      restore();
      return nullptr;
    }
    read_vector = static_cast<kel_symbol **>(
        malloc(static_cast<size_t>(bound) + sizeof(kel_symbol *)));
    if (read_vector == nullptr) {
      kel_set_error(kel_error_no_memory);
      free(made);
      restore();
      return nullptr;
    }
    if (obj->target->canonicalize_symtab(obj, read_vector) < 0) {
      free(made);
      restore();
      return nullptr;
    }
    symbols = read_vector;
  }

  result = kel_get_relocated_section_contents(obj, &link_info, &link_order,
                                              data, false, symbols);
  // Only a buffer made here is freed; for a caller's outbuf made is null and free does nothing.
  if (result == nullptr) free(made);
  // Runs after relocation, which uses the symbols, placements and hash table that are undone here.
  restore();
  return result;
}
