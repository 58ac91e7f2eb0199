// The dynamic-link fixups of i386 Linux a.out links.  An input may
// define absolute "__PLT_" or "__GOT_" symbols, whose values are places
// the dynamic loader patches with the address of the symbol named after
// the prefix, and absolute redefinitions of symbols already defined.  They
// are collected as fixups while symbols are added, counted before the
// final link into a ".linux-dynamic" table of the first input that defines
// "__SHARABLE_CONFLICTS__", and the table is filled and written at the end
// of the final link.  An undefined "__NEEDS_SHRLIB_" symbol names a shared
// library the output cannot do without.
#include "aout/aoutx.h"

namespace kel_aout {

namespace {

// The assertion below pins the combined value, so a change to one of these flag constants stops
// the build instead of silently changing the section's type.
constexpr uint32_t dynamic_section_flags =
    KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS | KEL_SEC_IN_MEMORY;
static_assert(dynamic_section_flags == 0x4103u);

constexpr const char dynamic_section_name[] = ".linux-dynamic";
constexpr const char plt_prefix[] = "__PLT_";
constexpr const char got_prefix[] = "__GOT_";
constexpr const char shrlib_prefix[] = "__NEEDS_SHRLIB_";
// Both "__PLT_" and "__GOT_" are six characters long, so tally_symbol can strip either with one
// offset: "__PLT_foo" gives "foo". A prefix of another length would need its own offset.
constexpr size_t prefix_length = 6;

bool has_prefix(const char *s, const char *p) { return std::strncmp(s, p, std::strlen(p)) == 0; }

bool is_defined(const kel_link_hash_entry *h) {
  return h != nullptr && (h->type == kel_link_hash_defined || h->type == kel_link_hash_defweak);
}

bool defined_absolute(const kel_link_hash_entry *h) {
  return is_defined(h) && kel_is_abs_section(h->u.def.section);
}

// The table of a link whose output is an i386 Linux a.out, else null.
linux_link_hash_table *linux_table(const kel_link_info *info) {
  // The cast below is only valid for a table built by linux_link_hash_table_create, so both the
  // output's target and its ownership of this very hash table are checked first.
  if (info == nullptr || info->link_hash == nullptr || info->output == nullptr ||
      info->output->target != &i386_aout_linux_vec || info->output->link.hash != info->link_hash)
    return nullptr;
  return reinterpret_cast<linux_link_hash_table *>(info->link_hash);
}

// Pushes a record on the front of the list, so the list runs newest first and a walk in progress
// never meets records added during it. The caller must already know that linux_table(info) is not
// null. The memory comes from the hash table, so records are not freed singly. On failure the list
// and count are unchanged.
linux_fixup *new_fixup(kel_link_info *info, kel_link_hash_entry *h, kel_vma value, bool builtin) {
  linux_link_hash_table *t = linux_table(info);
  auto *f =
      static_cast<linux_fixup *>(kel_hash_allocate(&info->link_hash->table, sizeof(linux_fixup)));
  if (f == nullptr) return nullptr;
  f->next = t->fixup_list;
  t->fixup_list = f;
  f->entry = reinterpret_cast<aout_link_hash_entry *>(h);
  f->value = value;
  f->jump = 0;
  f->builtin = builtin ? 1 : 0;
  ++t->fixup_count;
  return f;
}

// Entries are allocated at the size of aout_link_hash_entry because fixups and tally_symbol cast
// generic entries to that type. An entry passed in already allocated is only initialised.
kel_hash_entry *linux_link_hash_newfunc(kel_hash_entry *entry, kel_hash_table *table,
                                        const char *name) {
  if (entry == nullptr) {
    entry = static_cast<kel_hash_entry *>(kel_hash_allocate(table, sizeof(aout_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  return link_hash_newfunc(entry, table, name);
}

// The traversal callback can only say "stop", so these two flags tell the sizing function why it
// stopped.
struct tally_state {
  kel_link_info *info;
  bool needs_library;
  bool failed;
};

// Splits at the last underscore: "libc_4" is reported as "libc.so.4". With no underscore, or if
// the copy cannot be allocated, the text is printed unsplit.
void report_needed_library(const char *rest) {
  const char *last = std::strrchr(rest, '_');
  char *copy = last != nullptr ? kel_heap_strdup(rest) : nullptr;
  if (copy != nullptr) {
    copy[last - rest] = 0;
    _kel_report("Output file requires shared library `%s.so.%s'\n", copy, last + 1);
    std::free(copy);
  } else {
    _kel_report("Output file requires shared library `%s'\n", rest);
  }
}

bool tally_symbol(kel_link_hash_entry *h, void *data) {
  auto *st = static_cast<tally_state *>(data);
  kel_link_info *info = st->info;
  const char *name = h->root.string;
  // Returning false ends the traversal, so only the first needed library met is reported.
  if (h->type == kel_link_hash_undefined && has_prefix(name, shrlib_prefix)) {
    report_needed_library(name + std::strlen(shrlib_prefix));
    st->needs_library = true;
    return false;
  }
  const bool is_plt = has_prefix(name, plt_prefix);
  if (!is_plt && !has_prefix(name, got_prefix)) return true;
  const char *real = name + prefix_length;
  // The two lookups differ only in the last argument: h1 is what the name finally resolves to,
  // while h2 is the entry itself, so that an indirect symbol can be recognised.
  kel_link_hash_entry *h1 = kel_link_hash_lookup(info->link_hash, real, false, false, true);
  kel_link_hash_entry *h2 = kel_link_hash_lookup(info->link_hash, real, false, false, false);
  // A real symbol that is itself absolute gets no fixup here unless its name is indirect.
  if (h1 != nullptr && ((is_defined(h1) && !kel_is_abs_section(h1->u.def.section)) ||
                        (h2 != nullptr && h2->type == kel_link_hash_indirect))) {
    bool have = false;
    const bool absolute = defined_absolute(h);
    linux_link_hash_table *t = linux_table(info);
    for (linux_fixup *f = t->fixup_list; f != nullptr; f = f->next) {
      kel_link_hash_entry *fe = &f->entry->root;
      if (fe != h && fe != h1) continue;
      // A record that is neither builtin nor jump is already a plain address fixup and is left
      // alone.
      if (!f->builtin && !f->jump) continue;
      if (fe == h1) have = true;
      // Here the record found belongs to the prefixed symbol h, so the place h names gets its own
      // fixup against h1 before the found record is redirected as well.
      if (!have && absolute) {
        linux_fixup *nf = new_fixup(info, h1, h->u.def.value, false);
        if (nf == nullptr) {
          st->failed = true;
          return false;
        }
        nf->jump = is_plt;
      }
      f->entry = reinterpret_cast<aout_link_hash_entry *>(h1);
      f->jump = is_plt;
      // Clearing this moves the record into the first group of the table. The sizing function
      // therefore looks for builtin records only after the traversal.
      f->builtin = 0;
      have = true;
    }
    // No existing record covered the symbol. With "__PLT_foo" absolute at 0x1000 and foo defined
    // in a section, this records a jump fixup for foo at place 0x1000.
    if (!have && absolute) {
      linux_fixup *nf = new_fixup(info, h1, h->u.def.value, false);
      if (nf == nullptr) {
        st->failed = true;
        return false;
      }
      nf->jump = is_plt;
    }
  }
  // The stub symbol itself stays out of the output symbol table.
  if (defined_absolute(h)) reinterpret_cast<aout_link_hash_entry *>(h)->written = 1;
  return true;
}

// Gives the final 32-bit address of a defined symbol; the caller must check that it is defined,
// since u.def is read directly. Value 0x10 in a section placed 0x200 into an output section at
// 0x1000 gives 0x1210.
kel_vma fixup_target(const kel_link_hash_entry *h) {
  const kel_section *sec = h->u.def.section;
  kel_vma a = h->u.def.value;
  if (sec != nullptr && !kel_is_abs_section(sec) && sec->output_section != nullptr)
    a += sec->output_section->vma + sec->output_offset;
  return a & 0xffffffffu;
}

}  // namespace

kel_link_hash_table *linux_link_hash_table_create(kel *out_obj) {
  // Zeroed memory matters: the empty fixup list, zero counts and null dynamic_object are the
  // starting state the other functions rely on.
  auto *table = static_cast<linux_link_hash_table *>(std::calloc(1, sizeof(linux_link_hash_table)));
  if (table == nullptr) {
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  if (!link_hash_table_init(&table->root.root, out_obj, linux_link_hash_newfunc,
                            sizeof(aout_link_hash_entry))) {
    std::free(table);
    return nullptr;
  }
  return &table->root.root;
}

bool linux_add_one_symbol(kel_link_info *info, kel *obj, const char *name, uint32_t flags,
                          kel_section *section, kel_vma value, const char *string, bool copy,
                          bool collect, kel_link_hash_entry **hashp) {
  linux_link_hash_table *t = linux_table(info);
  if (t == nullptr)
    return _kel_generic_link_add_one_symbol(info, obj, name, flags, section, value, string, copy,
                                            collect, hashp);
  const bool same_target = obj->target == info->output->target;
  bool insert = false;
  // Only the first matching input becomes the holder of the table, and relocatable links never get
  // one.
  if (info->output_kind != KEL_LINK_OUTPUT_RELOCATABLE && t->dynamic_object == nullptr &&
      std::strcmp(name, "__SHARABLE_CONFLICTS__") == 0 && (flags & KEL_SYM_CONSTRUCTOR) != 0 &&
      same_target) {
    kel_section *s = kel_make_section_with_flags(obj, dynamic_section_name, dynamic_section_flags);
    if (s == nullptr) return false;
    s->alignment_power = 2;
    // Size and contents stay empty until all fixups have been counted.
    s->size = 0;
    s->contents = nullptr;
    t->dynamic_object = obj;
    insert = true;
  }
  // An absolute redefinition of a defined symbol keeps the first definition and becomes a fixup,
  // with the new value as the place to patch. It never reaches the generic code, which would see a
  // second definition.
  if (kel_is_abs_section(section) && same_target) {
    kel_link_hash_entry *h = kel_link_hash_lookup(info->link_hash, name, false, false, false);
    if (is_defined(h)) {
      if (hashp != nullptr) *hashp = h;
      const bool jump = has_prefix(name, plt_prefix);
      linux_fixup *f = new_fixup(info, h, value, !jump);
      if (f == nullptr) return false;
      f->jump = jump;
      return true;
    }
  }
  if (!_kel_generic_link_add_one_symbol(info, obj, name, flags, section, value, string, copy,
                                        collect, hashp))
    return false;
  if (insert) {
    kel_section *s = kel_get_section_by_name(t->dynamic_object, dynamic_section_name);
    if (s == nullptr) {
      KEL_ASSERT(false);
      kel_set_error(kel_error_invalid_operation);
      return false;
    }
    // Adds the start of the new section as a further "__SHARABLE_CONFLICTS__" element, after the
    // input's own. Calling the generic function directly avoids passing through the checks above
    // again.
    if (!_kel_generic_link_add_one_symbol(info, t->dynamic_object, "__SHARABLE_CONFLICTS__",
                                          KEL_SYM_GLOBAL | KEL_SYM_CONSTRUCTOR, s, 0, nullptr,
                                          false, false, nullptr))
      return false;
  }
  return true;
}

bool linux_finish_dynamic_link(kel *out_obj, kel_link_info *info) {
  linux_link_hash_table *t = linux_table(info);
  if (t == nullptr || t->dynamic_object == nullptr) return true;
  kel_section *s = kel_get_section_by_name(t->dynamic_object, dynamic_section_name);
  if (s == nullptr) {
    // Nothing can hold the table.
    KEL_ASSERT(false);
    return true;
  }
  const uint64_t n = t->fixup_count;
  // The subtraction wraps when size is below 8, which the last test catches. Three fixups need 32
  // bytes: (32 - 8) / 8 = 3.
  if (s->contents == nullptr || n > (s->size - 8) / 8 || s->size < 8) {
    // The table was never sized for this many fixups.
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  uint8_t *contents = s->contents;
  kel *out = out_obj;
  auto put = [&](uint64_t v, uint64_t at) { out->target->put_32(v & 0xffffffffu, contents + at); };
  // The layout is a 4-byte count, n pairs of 4-byte words, then one final word, which makes 8n + 8
  // bytes.
  put(n, 0);
  uint64_t written = 0;
  // Pairs past the end are dropped but still counted, so the buffer is never overrun and the
  // mismatch shows up afterwards.
  auto pair = [&](uint64_t first, uint64_t second) {
    if (written < n) {
      put(first, 4 + written * 8);
      put(second, 8 + written * 8);
    }
    ++written;
  };
  auto write_fixups = [&](bool builtin) {
    for (linux_fixup *f = t->fixup_list; f != nullptr; f = f->next) {
      if ((f->builtin != 0) != builtin) continue;
      const kel_link_hash_entry *h = &f->entry->root;
      if (!is_defined(h)) {
        _kel_report("Symbol %s not defined for fixups\n", h->root.string);
        continue;
      }
      const kel_vma target = fixup_target(h);
      const kel_vma place = f->value & 0xffffffffu;
      // A jump operand is relative to the end of the five-byte instruction and starts one byte
      // into it. For target 0x2000 and place 0x1000, 0xffb is stored for address 0x1001.
      if (f->jump)
        pair(target - (place + 5), place + 1);
      else
        pair(target, place);
    }
  };
  write_fixups(false);
  // A zero pair separates ordinary from builtin fixups. Its slot was added to fixup_count during
  // sizing.
  if (t->builtin_count != 0) {
    pair(0, 0);
    write_fixups(true);
  }
  if (written != n) {
    _kel_report("Warning: fixup count mismatch\n");
    while (written < n) pair(0, 0);
  }
  // The last word holds the address of "__BUILTIN_FIXUPS__", or zero when that symbol is not
  // defined.
  kel_link_hash_entry *b =
      kel_link_hash_lookup(info->link_hash, "__BUILTIN_FIXUPS__", false, false, false);
  put(is_defined(b) ? fixup_target(b) : 0, 4 + n * 8);

  kel_section *os = s->output_section;
  if (os == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  const kel_file_ptr pos = os->file_offset + static_cast<kel_file_ptr>(s->output_offset);
  const uint64_t size = 8 * n + 8;
  return kel_seek(out_obj, pos, SEEK_SET) == 0 &&
         kel_bwrite(contents, size, out_obj) == static_cast<kel_file_ptr>(size);
}

}  // namespace kel_aout

extern "C" {

// Must run after all symbols are added and before the final link, because
// linux_finish_dynamic_link refuses a table whose size does not cover the fixup count.
KEL_API bool kel_i386linux_size_dynamic_sections(kel *out_obj, kel_link_info *info) {
  if (out_obj == nullptr || out_obj->target != &i386_aout_linux_vec) return true;
  linux_link_hash_table *t = kel_aout::linux_table(info);
  if (t == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  kel_aout::tally_state st{info, false, false};
  kel_link_hash_traverse(info->link_hash, kel_aout::tally_symbol, &st);
  if (st.needs_library) {
    kel_set_error(kel_error_bad_value);
    return false;
  }
  if (st.failed) return false;
  // builtin_count acts as a flag and the extra fixup is the separator pair; the test keeps a
  // repeated call from counting it twice. Two ordinary and three builtin fixups give a count of 6
  // and a table of 56 bytes.
  if (t->builtin_count == 0)
    for (const linux_fixup *f = t->fixup_list; f != nullptr; f = f->next)
      if (f->builtin) {
        ++t->fixup_count;
        ++t->builtin_count;
        break;
      }
  if (t->dynamic_object == nullptr) {
    if (t->fixup_count == 0) return true;
    // The table lives in an input that carries the dynamic-link
    // information; this link has none.
    _kel_report("%B: %lu dynamic-link fixups but no object to hold their table",
                kel_diag_object(out_obj), static_cast<unsigned long>(t->fixup_count));
    kel_set_error(kel_error_bad_value);
    return false;
  }
  kel_section *s = kel_get_section_by_name(t->dynamic_object, ".linux-dynamic");
  if (s == nullptr) return true;
  // Keeps 8 * count + 8 from wrapping to a small allocation.
  if (t->fixup_count > (UINT64_MAX - 8) / 8) {
    kel_set_error(kel_error_no_memory);
    return false;
  }
  const uint64_t size = 8 * t->fixup_count + 8;
  auto *contents = static_cast<uint8_t *>(kel_zalloc(t->dynamic_object, size));
  if (contents == nullptr) return false;
  s->size = size;
  s->contents = contents;
  return true;
}

}  // extern "C"
