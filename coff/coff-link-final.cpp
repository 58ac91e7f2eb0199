// The COFF final link: the relocation and line-number areas are laid out,
// each COFF input's symbols, line numbers and sections are written, the
// client's other link orders processed, the back end finishes the image,
// and the global symbols, output relocations and string table follow.
// The buffers of one link are sized once from the largest input.

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "coff/coff-internal.h"
#include "core/diag.h"
#include "core/file-range.h"
#include "core/hash-reserve.h"
#include "core/heap.h"
#include "kel.h"
#include "kel/coff-link.h"

using kel_coff::backend;

namespace {

// The data pointer is tested along with the flavour because callers go straight on to read the
// COFF fields. An object that fails either test is handled as a non-COFF input: through default
// link orders and write_alien_locals.
bool is_coff_family(const kel *obj) {
  return obj->target->flavour == kel_flavour_coff && kel_coff_data(obj) != nullptr;
}

// Two things hang on the answer: whether a global symbol's value includes its section's address,
// and whether a section with 0xffff or more relocations gets an extra leading record.
bool out_is_pe(const kel *out) {
  const kel_coff_object_data *c = kel_coff_data(out);
  return c != nullptr && c->is_pe != 0;
}

// An empty write succeeds without moving the file position. A short write counts as failure just
// as a failed seek does.
bool write_at(kel *obj, kel_file_ptr pos, const void *buf, uint64_t size) {
  if (size == 0) return true;
  return kel_seek(obj, pos, SEEK_SET) == 0 &&
         static_cast<uint64_t>(kel_bwrite(buf, size, obj)) == size;
}

// The global symbols' records: gathered in the link's block, when it has
// one, and written a block at a time; else each written at once from the
// one-record buffer.
bool flush_global_block(kel_coff_final_link_info *f) {
  // The block is marked empty before the write, so it is emptied even when the write fails. The
  // file position comes from the index of the block's first record times the symbol record size,
  // which is right only because auxiliary records in the block have that same size.
  const uint64_t n = f->global_block_used;
  f->global_block_used = 0;
  if (n == 0) return true;
  const kel_coff_object_data *oc = kel_coff_data(f->output);
  return write_at(f->output, oc->symbol_table_offset + f->global_block_first * backend(f->output)->symesz,
                  f->global_block, n);
}

// Where the next record of SIZE bytes is made; null when the gathered
// records could not be written to make room.
uint8_t *global_record(kel_coff_final_link_info *f, uint64_t size) {
  // Without a block, the record is built at the start of out_symbols, so that buffer must outlive
  // the free_buffers call that comes before the globals.
  if (f->global_block == nullptr) return f->out_symbols;
  // The flush happens before the record is made, so the returned pointer stays valid until the
  // matching commit. With a 65520-byte block of 18-byte records, the 3641st request finds the
  // block full, writes it, and gets the first slot again.
  if (f->global_block_used + size > f->global_block_size && !flush_global_block(f)) return nullptr;
  return f->global_block + f->global_block_used;
}

// Puts the record made at global_record's place at the table's next index.
bool commit_global_record(kel_coff_final_link_info *f, uint64_t size) {
  // SIZE must be the one given to global_record. The table index used is the present
  // raw_symbol_count, so the caller raises that count by one after each commit and not before.
  const kel_coff_object_data *oc = kel_coff_data(f->output);
  if (f->global_block == nullptr)
    return write_at(f->output,
                    oc->symbol_table_offset + oc->raw_symbol_count * backend(f->output)->symesz,
                    f->out_symbols, size);
  // The first record after a flush fixes where the whole block will go. Later ones need no index
  // of their own because they follow without gaps.
  if (f->global_block_used == 0) f->global_block_first = oc->raw_symbol_count;
  f->global_block_used += size;
  return true;
}

// The link orders of an output section follow the layout, not the order
// in which their input sections lie in memory: each walk fetches the
// section of the order a few places on while it works on the current one.
struct order_walk {
  static constexpr int kAhead = 4;
  kel_link_order *ahead;

  // Moves the lead pointer four orders on, fetching the sections it passes. A list shorter than
  // four leaves it null, and next then does nothing.
  explicit order_walk(kel_link_order *first) : ahead(first) {
    for (int k = 0; k < kAhead && ahead != nullptr; ++k) step();
  }
  void step() {
    // Only an indirect order has a section in its union, so the type is tested before the pointer
    // is read. The pointer ahead must not be null here; both callers check it.
    if (ahead->type == kel_link_order_indirect) {
      const auto *bytes = reinterpret_cast<const char *>(ahead->u.indirect.section);
      // One fetch for each 64 bytes covers the whole section structure. A prefetch is only a hint
      // and changes no result.
      for (size_t at = 0; at < sizeof(kel_section); at += 64) __builtin_prefetch(bytes + at);
    }
    ahead = ahead->next;
  }
  void next() {
    if (ahead != nullptr) step();
  }
};

// Releases what is needed only while inputs are being written. Each pointer is cleared because a
// successful link calls this once before the globals and again through free_all. out_symbols is
// left out, since the last file symbol and the unblocked globals still use it.
void free_buffers(kel_coff_final_link_info *f) {
  std::free(f->internal_symbols);
  std::free(f->symbol_sections);
  std::free(f->symbol_indices);
  std::free(f->line_buffer);
  std::free(f->contents_buffer);
  std::free(f->raw_relocs);
  std::free(f->internal_relocs);
  f->internal_symbols = nullptr;
  f->symbol_sections = nullptr;
  f->symbol_indices = nullptr;
  f->line_buffer = nullptr;
  f->contents_buffer = nullptr;
  f->raw_relocs = nullptr;
  f->internal_relocs = nullptr;
}

// Can be called at any stage of the link: the structure starts zeroed, freeing null does nothing,
// and the hash table is freed only when its flag says it was made.
void free_all(kel_coff_final_link_info *f) {
  free_buffers(f);
  std::free(f->out_symbols);
  f->out_symbols = nullptr;
  std::free(f->global_block);
  f->global_block = nullptr;
  if (f->debug_merge_made) {
    kel_hash_table_free(&f->debug_merge);
    f->debug_merge_made = false;
  }
  if (f->section_info != nullptr) {
    // The bound is inclusive because section_info has section_count + 1 elements. They were
    // allocated zeroed, so sections without relocations hold null pointers here.
    for (uint32_t i = 0; i <= f->output->section_count; ++i) {
      std::free(f->section_info[i].relocs);
      std::free(f->section_info[i].reloc_entries);
    }
    std::free(f->section_info);
    f->section_info = nullptr;
  }
  if (f->strings != nullptr) {
    _kel_stringtab_free(f->strings);
    f->strings = nullptr;
  }
}

bool relocatable(const kel_link_info *info) {
  return info->output_kind == KEL_LINK_OUTPUT_RELOCATABLE;
}

// Whether an input section's contents and relocation records are within
// its file, so that buffers sized from them are no larger than the file.
bool input_section_plausible(kel *in, const kel_section *sec, uint32_t relsz) {
  // There is no file extent to compare with when the whole input is in memory.
  if ((in->flags & KEL_FLAG_IN_MEMORY) != 0) return true;
  // Contents and relocations held in memory (import members) are not
  // in the file.
  if ((sec->flags & KEL_SEC_HAS_CONTENTS) != 0 && sec->size != 0 &&
      (sec->flags & KEL_SEC_IN_MEMORY) == 0 && sec->compression_state == 0 &&
      !kel_file_range_exists(in, static_cast<uint64_t>(sec->file_offset), sec->size,
                             kel_error_file_truncated))
    return false;
  // Relocations already loaded are not looked for in the file. For the rest, the count is widened
  // to 64 bits before the multiplication so that a huge count cannot wrap to a small extent and
  // pass.
  const kel_coff_section_data *sd = kel_coff_section_data_of(sec);
  if (sec->reloc_count != 0 && (sd == nullptr || sd->relocs == nullptr) &&
      !kel_file_range_exists(in, static_cast<uint64_t>(sec->reloc_file_offset),
                             uint64_t{sec->reloc_count} * relsz, kel_error_file_truncated))
    return false;
  return true;
}

// Whether SYM, a symbol of the non-COFF input IN, is a local symbol the
// link writes into the output's table.
bool alien_local_wanted(const kel_link_info *info, kel *in, const kel_symbol *sym) {
  constexpr uint32_t kinds = KEL_SYM_LOCAL | KEL_SYM_SECTION | KEL_SYM_DEBUGGING_RELOC |
                             KEL_SYM_THREAD_LOCAL | KEL_SYM_RELC | KEL_SYM_SRELC |
                             KEL_SYM_SYNTHETIC;
  // The symbol must have the local flag and none of the other kinds. A section symbol flagged both
  // local and section gives a masked value different from KEL_SYM_LOCAL and is dropped.
  if ((sym->flags & kinds) != KEL_SYM_LOCAL) return false;
  // Debugging symbols are dropped unless they are also file symbols, which are kept for the file
  // chain.
  if ((sym->flags & (KEL_SYM_DEBUGGING | KEL_SYM_FILE)) == KEL_SYM_DEBUGGING) return false;
  const char *name = sym->name != nullptr ? sym->name : "";
  // Under partial stripping a name survives only if it is in the keep table; with no table at all,
  // nothing survives. Full stripping and discarding of all locals are not tested here because the
  // final link then skips write_alien_locals altogether.
  if (info->strip == KEL_LINK_STRIP_SOME &&
      (info->keep_names == nullptr ||
       kel_hash_lookup(info->keep_names, name, false, false) == nullptr))
    return false;
  if (info->discard == KEL_LINK_DISCARD_L && in->target->is_local_label_name(in, name))
    return false;
  // This mode drops compiler-style local labels only in mergeable sections, and only when the
  // output is not relocatable.
  if (info->discard == KEL_LINK_DISCARD_SEC_MERGE && sym->section != nullptr &&
      (sym->section->flags & KEL_SEC_MERGE) != 0 && !relocatable(info) &&
      in->target->is_local_label_name(in, name))
    return false;
  return true;
}

// Writes the local symbols of the inputs that are not COFF (an ELF object
// linked into an image) after everything the COFF inputs wrote.  Their
// names go into the link's string table, and their file symbols join the
// chain of file symbols.
bool write_alien_locals(kel_coff_final_link_info *f) {
  kel *out = f->output;
  kel_coff_object_data *oc = kel_coff_data(out);
  const kel_coff_backend_data *bd = backend(out);
  // Equal names share one string table entry unless the traditional format is asked for.
  const bool share = !f->info->traditional_format;
  auto add_string = [f, share](const char *s, uint32_t *offset) {
    const kel_size_type at = _kel_stringtab_add(f->strings, s, share, false);
    if (at == static_cast<kel_size_type>(-1)) return false;
    *offset = static_cast<uint32_t>(at + 4);
    return true;
  };
  for (kel *in = f->info->inputs; in != nullptr; in = in->link.next_input) {
    if (is_coff_family(in) || in->output_symbols == nullptr) continue;
    for (uint32_t i = 0; i < in->symbol_count; ++i) {
      kel_symbol *sym = in->output_symbols[i];
      if (sym == nullptr || !alien_local_wanted(f->info, in, sym)) continue;
      const uint64_t index = oc->raw_symbol_count;
      const kel_file_ptr at = oc->symbol_table_offset + index * bd->symesz;
      // The seek is needed for every symbol, because rewriting a name or an earlier file symbol in
      // the previous round leaves the position elsewhere.
      if (kel_seek(out, at, SEEK_SET) != 0) return false;
      coff_syment isym{};
      coff_auxent iaux{};
      uint64_t written = index, size = 0, debug_size = 0;
      kel_section *debug = nullptr;
      // The symbol's client word keeps its link entry for the input's
      // own uses; the writer would put the output index there.
      const auto word = sym->client_word;
      const bool ok =
          coff_write_alien_symbol(out, sym, &isym, &iaux, &written, &size, &debug, &debug_size);
      sym->client_word = word;
      if (!ok) return false;
      // An unchanged index means the writer put nothing in the table, so there is no name to store
      // and no count to raise.
      if (written == index) continue;
      bool rewrite = false;
      // SIZE comes back as the bytes of names still owed to the string table. The text ".file"
      // with its terminator takes 6 of them, and what is left after the subtraction belongs to the
      // file's own name, handled next.
      if (size >= 6 && isym.storage_class == C_FILE && isym.n.l.name_zeroes == 0 &&
          isym.aux_count > 0) {
        if (!add_string(".file", &isym.n.l.name_offset)) return false;
        size -= 6;
        rewrite = true;
      }
      if (size > 0) {
        // A file symbol's real name lives in its auxiliary record, which directly follows the
        // symbol, so that record is rewritten with the string offset. For other symbols the offset
        // goes in the symbol record itself.
        if (isym.storage_class == C_FILE) {
          if (isym.aux_count != 1) {
            kel_assert(KEL_SOURCE_NAME, __LINE__);
            return false;
          }
          iaux.file.n.l.name_zeroes = 0;
          if (!add_string(sym->name, &iaux.file.n.l.name_offset)) return false;
          std::memset(f->out_symbols, 0, bd->auxesz);
          bd->swap_aux_out(out, &iaux, isym.type, isym.storage_class, 0, isym.aux_count,
                           f->out_symbols);
          if (!write_at(out, at + bd->symesz, f->out_symbols, bd->auxesz)) return false;
        } else {
          isym.n.l.name_zeroes = 0;
          if (!add_string(sym->name, &isym.n.l.name_offset)) return false;
          rewrite = true;
        }
      }
      if (isym.storage_class == C_FILE) {
        // Each file symbol's value is the index of the next one, known only now. With file symbols
        // at 10 and 50, meeting 50 sets the value of 10 to 50 and writes record 10 again. An index
        // of -1 means there is no earlier file symbol.
        if (f->last_file_index != -1) {
          f->last_file.value = index;
          bd->swap_sym_out(out, &f->last_file, f->out_symbols);
          if (!write_at(out, oc->symbol_table_offset + f->last_file_index * bd->symesz,
                        f->out_symbols, bd->symesz))
            return false;
        }
        // The copy is taken after the name offset has been filled in, because the whole record is
        // written out again when its value is set later.
        f->last_file = isym;
        f->last_file_index = static_cast<int64_t>(index);
      }
      // The record is already in the file without its string offset; this overwrites it in place.
      if (rewrite) {
        bd->swap_sym_out(out, &isym, f->out_symbols);
        if (!write_at(out, at, f->out_symbols, bd->symesz)) return false;
      }
      // The new index counts auxiliary records too, so the next symbol starts after them.
      oc->raw_symbol_count = written;
    }
  }
  return true;
}

// The global symbols are written in the link table's walk order, each a
// few visits after the walk meets it: meanwhile its entry, its name and
// the section it is defined in are fetched.
struct global_pipe {
  static constexpr unsigned kDepth = 32;
  kel_coff_final_link_info *f;
  uint64_t count;
  kel_link_hash_entry *ring[kDepth];
};

bool pipe_global(kel_hash_entry *e, void *data) {
  auto *p = static_cast<global_pipe *>(data);
  auto *h = reinterpret_cast<kel_link_hash_entry *>(e);
  __builtin_prefetch(h);
  __builtin_prefetch(reinterpret_cast<const char *>(h) + 64);
  const uint64_t n = p->count++;
  // The ring holds the last 32 entries met. At visit 32 the slot holds entry 0, which is written
  // before entry 32 takes its place, so the walk order is kept exactly.
  kel_link_hash_entry *&slot = p->ring[n % global_pipe::kDepth];
  if (n >= global_pipe::kDepth && !_kel_coff_write_global_sym(slot, p->f)) return false;
  slot = h;
  // Half the depth later the entry itself should have arrived in the cache, so its name and
  // section pointers can be read cheaply and fetched in turn. The other half gives those time to
  // arrive.
  if (n >= global_pipe::kDepth / 2) {
    const kel_link_hash_entry *m = p->ring[(n - global_pipe::kDepth / 2) % global_pipe::kDepth];
    __builtin_prefetch(m->root.string);
    if (m->type == kel_link_hash_defined || m->type == kel_link_hash_defweak)
      __builtin_prefetch(m->u.def.section);
  }
  return true;
}

// Writes the global symbols the walk has met and not yet written.
bool drain_globals(global_pipe *p) {
  // Picks out the entries still in the ring, oldest first. After 40 visits, entries 0 to 7 have
  // been written and this writes 8 to 39; with 32 or fewer visits it starts from 0.
  const uint64_t from = p->count > global_pipe::kDepth ? p->count - global_pipe::kDepth : 0;
  for (uint64_t n = from; n < p->count; ++n)
    if (!_kel_coff_write_global_sym(p->ring[n % global_pipe::kDepth], p->f)) return false;
  return true;
}

}  // namespace

extern "C" {

// Writes one global symbol with its auxiliary records and stores its table index in the entry,
// where output relocations later read it. Returning true may also mean that the symbol was
// skipped. Every false return sets f->failed first, so callers can test the flag instead of the
// result.
KEL_API bool _kel_coff_write_global_sym(kel_link_hash_entry *bh, void *data) {
  auto *f = static_cast<kel_coff_final_link_info *>(data);
  auto *h = reinterpret_cast<kel_coff_link_hash_entry *>(bh);
  kel *out = f->output;
  // A warning entry stands in front of the real symbol. The real one may be reached by another
  // route as well, and the index test below keeps it from being written twice.
  if (h->root.type == kel_link_hash_warning) {
    h = reinterpret_cast<kel_coff_link_hash_entry *>(h->root.u.i.link);
    if (h->root.type == kel_link_hash_new) return true;
  }
  if (h->symbol_index >= 0) return true;
  // An index of -2 forces the symbol out whatever the strip setting. Other negative indices leave
  // the decision to the strip rules.
  if (h->symbol_index != -2) {
    if (f->info->strip == KEL_LINK_STRIP_ALL) return true;
    if (f->info->strip == KEL_LINK_STRIP_SOME &&
        (f->info->keep_names == nullptr ||
         kel_hash_lookup(f->info->keep_names, h->root.root.string, false, false) == nullptr))
      return true;
  }
  const kel_coff_backend_data *bd = backend(out);
  const bool pe = out_is_pe(out);
  coff_syment isym{};
  kel_section *osec = nullptr;
  switch (h->root.type) {
    case kel_link_hash_new:
    case kel_link_hash_warning:
      kel_assert(KEL_SOURCE_NAME, __LINE__);
      f->failed = true;
      return false;
    case kel_link_hash_undefined:
    case kel_link_hash_undefweak:
      isym.section_number = N_UNDEF;
      isym.value = 0;
      break;
    case kel_link_hash_defined:
    case kel_link_hash_defweak: {
      kel_section *sec = h->root.u.def.section;
      osec = sec->output_section;
      if (osec == nullptr || kel_is_abs_section(osec)) {
        isym.section_number = N_ABS;
        // Clearing osec keeps an absolute symbol from having a section address added or its
        // auxiliary record filled with section figures.
        osec = nullptr;
      } else {
        isym.section_number = osec->output_index;
      }
      isym.value = h->root.u.def.value + sec->output_offset;
      // PE symbol values are relative to their section; other COFF values are addresses. For a
      // value of 0x10, an output offset of 0x200 and a section at 0x1000, PE gets 0x210 and the
      // others get 0x1210.
      if (!pe && osec != nullptr) isym.value += osec->vma;
      break;
    }
    case kel_link_hash_common:
      isym.section_number = N_UNDEF;
      // COFF has no section number for commons: an undefined symbol with a nonzero value is a
      // common one, and the value is its size.
      isym.value = h->root.u.c.size;
      break;
    case kel_link_hash_indirect:
      return true;
  }
  const char *name = h->root.root.string;
  // A name of up to 8 bytes is stored in the record itself. One of exactly 8 has no terminator;
  // shorter ones are padded by the zeroed record. From 9 bytes on, the first half of the field is
  // zero and the second is a string table offset.
  if (const size_t len = std::strlen(name); len <= 8) {
    std::memcpy(isym.n.short_name, name, len);
  } else {
    // The link table's entry keeps the hash of its name.
    const kel_size_type at =
        f->info->traditional_format
            ? _kel_stringtab_add(f->strings, name, false, false)
            : _kel_stringtab_add_hashed(f->strings, name, h->root.root.hash, len, false);
    if (at == static_cast<kel_size_type>(-1)) {
      f->failed = true;
      return false;
    }
    isym.n.l.name_zeroes = 0;
    isym.n.l.name_offset = static_cast<uint32_t>(at + 4);
  }
  isym.type = h->symbol_type;
  isym.storage_class = h->storage_class != C_NULL ? h->storage_class : C_EXT;
  const bool weak_class = isym.storage_class == C_WEAKEXT ||
                          (pe && isym.storage_class == C_NT_WEAK);
  // When globals are being made static, only external and weak symbols change class. One of any
  // other class is skipped and its index left as it was, so the later ordinary walk can still
  // write it.
  if (f->global_to_static) {
    if (isym.storage_class != C_EXT && !weak_class) return true;
    isym.storage_class = C_STAT;
  }
  // In a position-dependent executable, weak symbols are written as plain externals.
  if (f->info->output_kind == KEL_LINK_OUTPUT_PDE && weak_class) isym.storage_class = C_EXT;
  isym.aux_count = h->aux_count;
  kel_coff_object_data *oc = kel_coff_data(out);
  uint8_t *record = global_record(f, bd->symesz);
  if (record == nullptr) {
    f->failed = true;
    return false;
  }
  bd->swap_sym_out(out, &isym, record);
  if (!commit_global_record(f, bd->symesz)) {
    f->failed = true;
    return false;
  }
  // The index is taken after the commit, when the count still names this record. Auxiliary records
  // use up indices too, so the loop below raises the count for each.
  h->symbol_index = static_cast<int64_t>(oc->raw_symbol_count);
  ++oc->raw_symbol_count;
  for (unsigned k = 0; k < h->aux_count; ++k) {
    coff_auxent aux = h->aux[k];
    // The first auxiliary record of a static, untyped symbol defined in an output section
    // describes that section. Its figures are taken from the output section here, as they are
    // known only after the inputs have been written.
    if (k == 0 && (h->root.type == kel_link_hash_defined || h->root.type == kel_link_hash_defweak) &&
        (isym.storage_class == C_STAT || isym.storage_class == C_HIDDEN) &&
        isym.type == T_NULL && osec != nullptr) {
      aux.scn.scn_length = static_cast<uint32_t>(osec->size);
      // The field has 16 bits and keeps only the low part: 0x12345 is stored as 0x2345. The
      // overflow reports below do not stop the link.
      aux.scn.scn_reloc_count = static_cast<uint16_t>(osec->reloc_count);
      aux.scn.scn_line_count = static_cast<uint16_t>(osec->line_count);
      aux.scn.scn_checksum = 0;
      aux.scn.scn_associated = 0;
      aux.scn.scn_selection = 0;
      if (osec->reloc_count > 0xffff && (!pe || relocatable(f->info)))
        _kel_report("%s: %s: reloc overflow: 0x%lx > 0xffff", out->filename, osec->name,
                    static_cast<unsigned long>(osec->reloc_count));
      if (osec->line_count > 0xffff)
        _kel_report("%s: warning: %s: line number overflow: 0x%lx > 0xffff", out->filename,
                    osec->name, static_cast<unsigned long>(osec->line_count));
    }
    record = global_record(f, bd->auxesz);
    if (record == nullptr) {
      f->failed = true;
      return false;
    }
    bd->swap_aux_out(out, &aux, isym.type, isym.storage_class, static_cast<int>(k),
                     isym.aux_count, record);
    if (!commit_global_record(f, bd->auxesz)) {
      f->failed = true;
      return false;
    }
    ++oc->raw_symbol_count;
  }
  return true;
}

// Writes a defined global as a static symbol for a task link. It runs over the whole table before
// the ordinary walk, which then passes over these entries because they already have an index. The
// previous flag is put back so that the change affects this one symbol only.
KEL_API bool _kel_coff_write_task_globals(kel_link_hash_entry *bh, void *data) {
  auto *f = static_cast<kel_coff_final_link_info *>(data);
  auto *h = reinterpret_cast<kel_coff_link_hash_entry *>(bh);
  if (h->root.type == kel_link_hash_warning)
    h = reinterpret_cast<kel_coff_link_hash_entry *>(h->root.u.i.link);
  if (h->symbol_index >= 0) return true;
  if (h->root.type != kel_link_hash_defined && h->root.type != kel_link_hash_defweak)
    return true;
  const bool saved = f->global_to_static;
  f->global_to_static = true;
  const bool ok = _kel_coff_write_global_sym(&h->root, data);
  f->global_to_static = saved;
  return ok;
}

// Runs the whole link with one local state structure that owns every buffer; both the success and
// failure paths free it. The order of stages matters: output symbol indices are handed out by
// raw_symbol_count as records are written, so locals come before globals, and relocations wait
// until every global has its index.
KEL_API bool _kel_coff_final_link(kel *out, kel_link_info *info) {
  kel_coff_object_data *oc = kel_coff_data(out);
  if (oc == nullptr || info == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  const kel_coff_backend_data *bd = backend(out);
  kel_coff_final_link_info f{};
  f.info = info;
  f.output = out;
  f.last_file_index = -1;
  f.last_bf_index = -1;
  oc->link_info = info;
  f.strings = _kel_stringtab_init();
  if (f.strings == nullptr) return false;
  // Most names of the table are the global symbols'.
  kel_hash_reserve(&f.strings->table, info->link_hash->table.entry_count);
  // The flag is set only after this succeeds, so a failure here does not make free_all release a
  // table that was never made.
  if (!kel_hash_table_init(&f.debug_merge, _kel_coff_debug_merge_hash_newfunc,
                           sizeof(kel_coff_debug_merge_entry))) {
    free_all(&f);
    return false;
  }
  f.debug_merge_made = true;
  auto fail = [&f] {
    free_all(&f);
    return false;
  };

  // Section relocation orders cannot be written to a COFF output: they
  // are refused before anything is written.
  for (kel_section *o = out->first_section; o != nullptr; o = o->next)
    for (kel_link_order *p = o->link_orders_first; p != nullptr; p = p->next)
      if (p->type == kel_link_order_section_reloc) {
        _kel_report("%B: section relocations cannot be linked into %s", kel_diag_object(out),
                    o->name);
        kel_set_error(kel_error_invalid_operation);
        return fail();
      }

  if (!out->output_started && !bd->compute_section_file_positions(out)) return fail();

  // Relocation areas and the largest sizes.
  const bool reloc_link = relocatable(info);
  const bool keep_lines =
      info->strip != KEL_LINK_STRIP_DEBUGGER && info->strip != KEL_LINK_STRIP_ALL;
  kel_file_ptr rel_filepos = oc->relocation_base;
  uint64_t max_contents = 0, max_relocs = 0, max_lines = 0;
  bool long_section_names = false;
  for (kel_section *o = out->first_section; o != nullptr; o = o->next) {
    o->reloc_count = 0;
    o->line_count = 0;
    uint64_t relocs = 0, lines = 0;
    order_walk walk(o->link_orders_first);
    for (kel_link_order *p = o->link_orders_first; p != nullptr; p = p->next, walk.next()) {
      if (p->type == kel_link_order_indirect) {
        kel_section *sec = p->u.indirect.section;
        sec->link_mark = 1;
        if (is_coff_family(sec->owner)) {
          // This has to come before the maxima are raised, since the buffers are allocated from
          // them and a damaged header could claim enormous sizes.
          if (!input_section_plausible(sec->owner, sec, backend(sec->owner)->relsz)) {
            _kel_report("%B: section %A or its relocations lie beyond the end of the file", kel_diag_object(sec->owner),
                        kel_diag_section(sec));
            return fail();
          }
          if (keep_lines) lines += sec->line_count;
          if (reloc_link) relocs += sec->reloc_count;
          if ((sec->flags & KEL_SEC_HAS_CONTENTS) != 0) {
            // The two sizes can differ, and the contents buffer must hold the larger.
            const uint64_t size = sec->size > sec->raw_size ? sec->size : sec->raw_size;
            if (size > max_contents) max_contents = size;
          }
          if (sec->reloc_count > max_relocs) max_relocs = sec->reloc_count;
          if (sec->line_count > max_lines) max_lines = sec->line_count;
        }
      } else if (reloc_link && (p->type == kel_link_order_section_reloc ||
                                p->type == kel_link_order_symbol_reloc)) {
        ++relocs;
      }
    }
    // The sums are kept in 64 bits so that they cannot wrap unnoticed before going into the 32-bit
    // section fields.
    if (relocs > 0xffffffffu || lines > 0xffffffffu) {
      kel_set_error(kel_error_file_too_big);
      return fail();
    }
    o->reloc_count = static_cast<uint32_t>(relocs);
    o->line_count = static_cast<uint32_t>(lines);
    if (relocs != 0) {
      o->flags |= KEL_SEC_RELOC;
      o->reloc_file_offset = rel_filepos;
      rel_filepos += relocs * bd->relsz;
      // PE section headers have a 16-bit relocation count, so a section with 0xffff or more needs
      // one extra record in front to carry the true number. Room for it must be set aside here, or
      // the next section's area would be overwritten.
      if (out_is_pe(out) && relocs >= 0xffff) rel_filepos += bd->relsz;
    } else {
      o->reloc_file_offset = 0;
    }
    // These names enter the string table before any symbol name. The flag makes sure the table is
    // written even when the output has no symbols.
    if (bd->long_section_names && std::strlen(o->name) > 8 && o->size != 0) {
      if (_kel_stringtab_add(f.strings, o->name, false, false) ==
          static_cast<kel_size_type>(-1))
        return fail();
      long_section_names = true;
    }
  }

  if (reloc_link) {
    // The array is indexed by section index and has one element more than there are sections,
    // which is why the range check below accepts an index equal to section_count.
    f.section_info = static_cast<coff_link_section_info *>(
        kel_zmalloc2(uint64_t{out->section_count} + 1, sizeof(coff_link_section_info)));
    if (f.section_info == nullptr) return fail();
  }

  // Line numbers start where the last relocation area ends, and the symbol table starts where the
  // last line-number area ends.
  kel_file_ptr line_filepos = rel_filepos;
  uint64_t max_output_relocs = 0;
  for (kel_section *o = out->first_section; o != nullptr; o = o->next) {
    if (o->line_count != 0) {
      o->line_file_offset = line_filepos;
      line_filepos += uint64_t{o->line_count} * bd->linesz;
    } else {
      o->line_file_offset = 0;
    }
    if (o->reloc_count != 0) {
      // Only a relocatable link counts relocations above, so a nonzero count in any other link
      // breaks that rule.
      if (!reloc_link || o->index < 0 ||
          static_cast<uint32_t>(o->index) > out->section_count) {
        kel_assert(KEL_SOURCE_NAME, __LINE__);
        return fail();
      }
      coff_link_section_info &si = f.section_info[o->index];
      si.relocs = static_cast<coff_reloc *>(kel_zmalloc2(o->reloc_count, sizeof(coff_reloc)));
      si.reloc_entries = static_cast<kel_coff_link_hash_entry **>(
          kel_zmalloc2(o->reloc_count, sizeof(kel_coff_link_hash_entry *)));
      if (si.relocs == nullptr || si.reloc_entries == nullptr) return fail();
      if (o->reloc_count > max_output_relocs) max_output_relocs = o->reloc_count;
    }
  }
  for (kel_section *o = out->first_section; o != nullptr; o = o->next) {
    // The counts have served to size the areas. They restart at zero, and from here on they stand
    // for what has actually been put in each section; the relocation pass at the end relies on
    // that.
    o->reloc_count = 0;
    o->line_count = 0;
  }
  oc->symbol_table_offset = line_filepos;

  // The per-input buffers.
  uint64_t max_symbols = 0;
  for (kel *in = info->inputs; in != nullptr; in = in->link.next_input) {
    // Clears the mark that the main loop uses to write each input once.
    in->output_started = 0;
    uint64_t n = 2;
    if (is_coff_family(in)) {
      const kel_coff_object_data *ic = kel_coff_data(in);
      n = ic->raw_symbol_count;
      // The symbol count comes from the input's header, so it is checked against the file before
      // it sizes four buffers. Symbols already loaded, or an input in memory, need no such check.
      if ((in->flags & KEL_FLAG_IN_MEMORY) == 0 && ic->raw_symbols == nullptr && n != 0 &&
          !kel_file_range_exists(in, static_cast<uint64_t>(ic->symbol_table_offset),
                                 n * backend(in)->symesz, kel_error_file_truncated)) {
        _kel_report("%B: corrupt symbol count: %#" PRIx64, kel_diag_object(in), n);
        return fail();
      }
    }
    if (n > max_symbols) max_symbols = n;
  }
  f.max_symbols = max_symbols;
  f.max_contents = max_contents;
  f.max_relocs = max_relocs;
  f.max_lines = max_lines;
  // One extra element in each buffer keeps every request above zero bytes, so a null result always
  // means failure, even when no input has symbols, lines or relocations.
  f.internal_symbols = static_cast<coff_syment *>(kel_malloc2(max_symbols + 1, sizeof(coff_syment)));
  f.symbol_sections =
      static_cast<kel_section **>(kel_malloc2(max_symbols + 1, sizeof(kel_section *)));
  f.symbol_indices = static_cast<int64_t *>(kel_malloc2(max_symbols + 1, sizeof(int64_t)));
  f.out_symbols = static_cast<uint8_t *>(kel_malloc2(max_symbols + 1, bd->symesz));
  f.line_buffer = static_cast<uint8_t *>(kel_malloc2(max_lines + 1, bd->linesz));
  f.contents_buffer = static_cast<uint8_t *>(kel_malloc(max_contents + 1));
  f.raw_relocs = static_cast<uint8_t *>(kel_malloc2(max_relocs + 1, bd->relsz));
  // A relocatable link collects its relocations in section_info instead, so this pointer stays
  // null and the check below allows for it.
  if (!reloc_link)
    f.internal_relocs = static_cast<coff_reloc *>(kel_malloc2(max_relocs + 1, sizeof(coff_reloc)));
  if (f.internal_symbols == nullptr || f.symbol_sections == nullptr ||
      f.symbol_indices == nullptr || f.out_symbols == nullptr || f.line_buffer == nullptr ||
      f.contents_buffer == nullptr || f.raw_relocs == nullptr ||
      (!reloc_link && f.internal_relocs == nullptr))
    return fail();

  // From here the count is the index of the next free record in the output's symbol table.
  oc->raw_symbol_count = 0;
  if (bd->start_final_link != nullptr && !bd->start_final_link(out, info)) return fail();

  for (kel_section *o = out->first_section; o != nullptr; o = o->next) {
    order_walk walk(o->link_orders_first);
    for (kel_link_order *p = o->link_orders_first; p != nullptr; p = p->next, walk.next()) {
      if (p->type == kel_link_order_indirect && is_coff_family(p->u.indirect.section->owner)) {
        kel *in = p->u.indirect.section->owner;
        const kel_coff_backend_data *ibd = backend(in);
        const bool begun = ibd->link_output_has_begun != nullptr
                               ? ibd->link_output_has_begun(in, info)
                               : in->output_started != 0;
        // The first order that names a COFF input causes the whole input to be written, with all
        // its sections. If .text and .data of one object are both linked, the order for .text does
        // the work and the one for .data finds it begun.
        if (!begun) {
          if (!_kel_coff_link_input_kel(&f, in)) return fail();
          in->output_started = 1;
        }
      } else if (p->type == kel_link_order_indirect || p->type == kel_link_order_data) {
        if (!_kel_default_link_order(out, info, o, p)) return fail();
      } else if (p->type == kel_link_order_section_reloc ||
                 p->type == kel_link_order_symbol_reloc) {
        if (!_kel_coff_reloc_link_order(out, &f, o, p)) return fail();
      } else {
        if (!_kel_default_link_order(out, info, o, p)) return fail();
      }
    }
  }

  // These locals use the link's string table and out_symbols, and must be in place before the last
  // file symbol is closed and the first global takes its index.
  if (info->strip != KEL_LINK_STRIP_ALL && info->discard != KEL_LINK_DISCARD_ALL &&
      !write_alien_locals(&f))
    return fail();

  // The back end is handed the link state, so it runs before the merge table and the input buffers
  // are released.
  if (bd->final_link_postscript != nullptr && !bd->final_link_postscript(out, &f)) return fail();
  if (f.debug_merge_made) {
    kel_hash_table_free(&f.debug_merge);
    f.debug_merge_made = false;
  }
  free_buffers(&f);

  // The last file symbol has no successor, so its value becomes the index of the first global. If
  // it stands at 40 and 95 records have been written, its value is set to 95. Nothing is rewritten
  // when the value is already right.
  if (f.last_file_index != -1 &&
      static_cast<uint32_t>(f.last_file.value) != oc->raw_symbol_count) {
    f.last_file.value = oc->raw_symbol_count;
    bd->swap_sym_out(out, &f.last_file, f.out_symbols);
    if (!write_at(out, oc->symbol_table_offset + f.last_file_index * bd->symesz,
                  f.out_symbols, bd->symesz))
      return fail();
  }

  // The global symbols follow one another: their records are gathered
  // and written a block at a time (records of one size only).
  if (bd->auxesz == bd->symesz) {
    // Rounding down to whole records means that none is split between two writes: with 18-byte
    // records, 3640 fit and the block is 65520 bytes.
    f.global_block_size = (uint64_t{64} * 1024 / bd->symesz) * bd->symesz;
    f.global_block = static_cast<uint8_t *>(kel_malloc(f.global_block_size));
    if (f.global_block == nullptr) return fail();
  }
  if (info->task_link) {
    kel_link_hash_traverse(info->link_hash, _kel_coff_write_task_globals, &f);
    if (f.failed) return fail();
  }
  global_pipe pipe{};
  pipe.f = &f;
  kel_hash_traverse(&info->link_hash->table, pipe_global, &pipe);
  // The result is not needed, since every failure in writing a global sets f.failed, tested next.
  if (!f.failed) drain_globals(&pipe);
  // The last block is usually only partly full and would be lost without this flush.
  if (f.failed || !flush_global_block(&f)) return fail();
  std::free(f.global_block);
  f.global_block = nullptr;
  std::free(f.out_symbols);
  f.out_symbols = nullptr;

  if (reloc_link && max_output_relocs != 0) {
    kel_heap_ptr<uint8_t[]> raw(
        static_cast<uint8_t *>(kel_malloc2(max_output_relocs + 1, bd->relsz)));
    if (raw == nullptr) return fail();
    for (kel_section *o = out->first_section; o != nullptr; o = o->next) {
      if (o->reloc_count == 0) continue;
      coff_link_section_info &si = f.section_info[o->index];
      uint8_t *p = raw.get();
      // The extra record's address field holds the count including the record itself: 0xffff
      // relocations give 0x10000. The test uses the actual count, which the reserved area was
      // sized to hold.
      if (out_is_pe(out) && o->reloc_count >= 0xffff) {
        coff_reloc n{};
        n.r_vaddr = uint64_t{o->reloc_count} + 1;
        bd->swap_reloc_out(out, &n, p);
        p += bd->relsz;
      }
      for (uint32_t i = 0; i < o->reloc_count; ++i) {
        // A non-null entry marks a relocation against a global symbol whose index was not known
        // when the relocation was stored. It is filled in now; a negative index would mean the
        // symbol was never written, and the link fails rather than emit it.
        if (si.reloc_entries[i] != nullptr) {
          if (si.reloc_entries[i]->symbol_index < 0) {
            kel_assert(KEL_SOURCE_NAME, __LINE__);
            return fail();
          }
          si.relocs[i].r_symndx = si.reloc_entries[i]->symbol_index;
        }
        bd->swap_reloc_out(out, &si.relocs[i], p);
        p += bd->relsz;
      }
      if (!write_at(out, o->reloc_file_offset, raw.get(),
                    static_cast<uint64_t>(p - raw.get())))
        return fail();
    }
  }

  auto *table = reinterpret_cast<kel_coff_link_hash_table *>(info->link_hash);
  if (table->stab_info.stabstr != nullptr && !_kel_write_stab_strings(out, &table->stab_info))
    return fail();

  if (oc->raw_symbol_count != 0 || long_section_names) {
    uint8_t size_word[4];
    // The size word counts its own four bytes, so a table without strings has a total of 4. The
    // limit is that of the 32-bit field.
    const uint64_t total = _kel_stringtab_size(f.strings) + 4;
    if (total > 0xffffffffu) {
      kel_set_error(kel_error_file_too_big);
      return fail();
    }
    // The low byte goes first whatever the host's byte order: a total of 0x123 becomes 23 01 00
    // 00.
    for (int i = 0; i < 4; ++i) size_word[i] = static_cast<uint8_t>(total >> (8 * i));
    // The string table begins right after the last symbol record. The strings are emitted from the
    // position this write leaves, so nothing may move the file position between the two calls.
    if (!write_at(out, oc->symbol_table_offset + oc->raw_symbol_count * bd->symesz, size_word,
                  4) ||
        !_kel_stringtab_emit(out, f.strings)) {
      kel_set_error(kel_error_system_call);
      return fail();
    }
    oc->strings_written = true;
  }
  free_all(&f);
  out->symbol_count = 0;
  return true;
}

}  // extern "C"
