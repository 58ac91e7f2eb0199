// The dynamic symbol table's final shape: the ".dynsym" indices and size,
// ".gnu.version", the ".hash" header and the whole ".gnu.hash" table (the
// hashed symbols reordered by bucket), the finished ".dynstr" with every
// offset that points into it, and the closing null entries of ".dynamic".
// Also the ELF linker's step that hands mergeable input sections to the
// section merger.
#include <cstdlib>
#include <cstring>

#include "core/heap.h"
#include "elf-link/elf-link.h"
#include "elf-link/sizing.h"

using namespace kel_elf_link;

namespace {

// Null covers a null object, a target that is not ELF and an object without format data. The
// sizing step turns that into an error, while the merge step skips such inputs.
const kel_elf_backend_data *backend_of(const kel *obj) {
  if (obj == nullptr || obj->target->flavour != kel_flavour_elf ||
      obj->format_data == nullptr)
    return nullptr;
  return kel_elf_get_backend_data(obj);
}

// A width the table writers cannot store: reported, the sizing fails.
bool bad_width(const char *section, unsigned int bits) {
  _kel_report("%s: unsupported word width of %u bits", section, bits);
  kel_set_error(kel_error_invalid_operation);
  return false;
}

// Stores VALUE as a word of BITS bits in the output's byte order.
bool put_word(const kel *out_obj, unsigned int bits, uint64_t value,
              uint8_t *where, const char *section) {
  const kel_target *t = out_obj->target;
  switch (bits) {
    case 8:
      *where = static_cast<uint8_t>(value);
      return true;
    case 16:
      t->put_16(value, where);
      return true;
    case 32:
      t->put_32(value, where);
      return true;
    case 64:
      t->put_64(value, where);
      return true;
    default:
      return bad_width(section, bits);
  }
}

// The name an entry has in ".dynstr": up to its version.
struct unversioned_name {
  const char *name;
  kel_heap_ptr<char> copy;

  bool set(const kel_elf_link_hash_entry *h) {
    name = h->root.root.string;
    const char *at = strchr(name, '@');
    if (at == nullptr) return true;
    const size_t len = static_cast<size_t>(at - name);
    copy.reset(static_cast<char *>(kel_malloc(len + 1)));
    if (copy == nullptr) return false;
    memcpy(copy.get(), name, len);
    copy.get()[len] = '\0';
    name = copy.get();
    return true;
  }
};

template <class F>
void traverse_entries(kel_link_info *info, F &&f) {
  kel_link_hash_traverse(
      info->link_hash,
      [](kel_link_hash_entry *h, void *data) {
        return (*static_cast<F *>(data))(elf_entry(h));
      },
      &f);
}

// The entries with a dynamic index, as a walk of the table meets them,
// for the steps after the numbering (which give no entry an index and take
// none away): one walk for all of them instead of one each.  Without room
// for the list, each step walks the table itself.
class dynamic_entries {
 public:
  // Build this after the renumbering: an entry without an index at this point is left out for
  // good. Changing the value of an index later is fine, because the list holds pointers to the
  // entries.
  explicit dynamic_entries(kel_link_info *info) : info_(info) {
    const size_t room = info->link_hash->table.entry_count;
    // Plain malloc is used because running out of room here is not an error; each() then falls
    // back to walking the table. A room of 0 still asks for one slot, so null means failure only.
    list_.reset(static_cast<kel_elf_link_hash_entry **>(
        std::malloc((room != 0 ? room : 1) * sizeof(void *))));
    if (list_ == nullptr) return;
    bool full = false;
    traverse_entries(info, [&](kel_elf_link_hash_entry *h) {
      if (h->dynamic_index == -1) return true;
      // Each chained entry is met once, so the list has room.
      if (count_ == room) {
        full = true;
        return false;
      }
      list_.get()[count_++] = h;
      return true;
    });
    // A partial list would silently skip symbols, so it is discarded and each() walks the table
    // instead.
    if (full) list_.reset();
  }

  // Calls F for each entry with a dynamic index until it returns false.
  template <class F>
  void each(F &&f) {
    if (list_ == nullptr) {
      traverse_entries(info_, [&](kel_elf_link_hash_entry *h) {
        // Entries without an index return true here, so they are passed over without ending the
        // walk.
        return h->dynamic_index == -1 || f(h);
      });
      return;
    }
    for (size_t i = 0; i < count_; ++i)
      if (!f(list_.get()[i])) return;
  }

 private:
  kel_link_info *info_;
  kel_heap_ptr<kel_elf_link_hash_entry *> list_;
  size_t count_ = 0;
};

// The back end's own test wins over the generic one. The bloom sizing asks this once while
// counting and again while placing symbols, so the answer for an entry must not depend on its
// dynamic index, which changes during the second walk.
bool hashed_by_bloom(const kel_elf_backend_data *obed,
                     kel_elf_link_hash_entry *h) {
  if (obed != nullptr && obed->hash_symbol != nullptr)
    return obed->hash_symbol(h);
  return _kel_elf_hash_symbol(h);
}

// ".hash": the bucket count and the chain count; buckets and chains are
// filled as the symbols are written.
bool size_sysv_hash(kel *out_obj, kel_link_info *info, uint64_t n,
                    dynamic_entries &dynamic) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  kel_heap_ptr<uint32_t> hashes(
      static_cast<uint32_t *>(kel_malloc2(n != 0 ? n : 1, sizeof(uint32_t))));
  if (hashes == nullptr) return false;
  size_t count = 0;
  bool failed = false;
  // The hash is taken over the name without its version, since that is the string the dynamic
  // loader looks up. It is also kept in the entry for when the symbol is written. The array holds
  // n values, and the count test keeps the store inside it.
  dynamic.each([&](kel_elf_link_hash_entry *h) {
    unversioned_name name;
    if (!name.set(h)) {
      failed = true;
      return false;
    }
    const uint32_t v = kel_elf_hash(name.name);
    h->u.dynamic_hash_value = v;
    if (count < n) hashes.get()[count++] = v;
    return true;
  });
  if (failed) return false;
  const size_t nb = compute_bucket_count(info, hashes.get(), count, false);
  if (nb == 0) return false;
  htab->hash_bucket_count = nb;

  kel_section *s = required_linker_section(info, ".hash");
  if (s == nullptr) return false;
  const unsigned int entsize = s->entity_size;
  // The width is checked before any size is computed from it.
  if (entsize != 1 && entsize != 2 && entsize != 4 && entsize != 8)
    return bad_width(".hash", 8 * entsize);
  // Two header words, one word per bucket and one chain word per dynamic symbol. With 3 buckets, 5
  // symbols and 4-byte words this is (2 + 3 + 5) * 4 = 40 bytes. The chain covers all n symbols,
  // so the reordering done later for ".gnu.hash" does not change this size.
  s->size = (2 + nb + n) * entsize;
  s->contents = static_cast<uint8_t *>(kel_zalloc(out_obj, s->size));
  if (s->contents == nullptr) return false;
  return put_word(out_obj, 8 * entsize, nb, s->contents, ".hash") &&
         put_word(out_obj, 8 * entsize, n, s->contents + entsize, ".hash");
}

// ".gnu.hash": the hashed symbols go to the end of ".dynsym", grouped by
// bucket, behind the bloom filter and the buckets.
bool size_bloom_hash(kel *out_obj, kel_link_info *info, uint64_t n,
                     dynamic_entries &dynamic) {
  const kel_elf_backend_data *obed = backend_of(out_obj);
  const kel_elf_size_info *si = obed->size_info;
  // Slots 0..k-1: the hashes in walk order; slot n + index: the hash of
  // the symbol at that index.
  kel_heap_ptr<uint32_t> hashes(static_cast<uint32_t *>(
      kel_malloc2(2 * n != 0 ? 2 * n : 1, sizeof(uint32_t))));
  if (hashes == nullptr) return false;
  uint64_t k = 0;
  int64_t min_index = -1;
  bool failed = false;
  dynamic.each([&](kel_elf_link_hash_entry *h) {
    if (!hashed_by_bloom(obed, h)) return true;
    unversioned_name name;
    if (!name.set(h)) {
      failed = true;
      return false;
    }
    const uint32_t v = kel_elf_vor_hash(name.name);
    const uint64_t index = static_cast<uint64_t>(h->dynamic_index);
    // This guards the writes into both halves of the array. Either limit being passed means that
    // the indices and n disagree, and the sizing fails.
    if (k >= n || index >= n) {
      // A dynamic index beyond the count: the renumbering was bypassed.
      kel_assert(KEL_SOURCE_NAME, __LINE__);
      kel_set_error(kel_error_invalid_operation);
      failed = true;
      return false;
    }
    hashes.get()[k++] = v;
    hashes.get()[n + index] = v;
    // The lowest index of a hashed symbol is where the renumbering starts; symbols below it are
    // not moved.
    if (min_index == -1 || h->dynamic_index < min_index)
      min_index = h->dynamic_index;
    return true;
  });
  if (failed) return false;
  const size_t nb = compute_bucket_count(info, hashes.get(), k, true);
  if (nb == 0) return false;

  kel_section *s = required_linker_section(info, ".gnu.hash");
  if (s == nullptr) return false;
  const unsigned int word_bits = si->arch_size;
  if (word_bits != 8 && word_bits != 16 && word_bits != 32 && word_bits != 64)
    return bad_width(".gnu.hash", word_bits);
  const kel_target *t = out_obj->target;

  // A table with no hashed symbols still needs a well-formed header: one bucket, first hashed
  // symbol 1, one bloom word, shift 0. The zeroed bloom word rejects each lookup before the bucket
  // is read. The general path is skipped.
  if (k == 0) {
    // Nothing hashed: one empty bloom word and one empty bucket.
    s->size = 5 * 4 + word_bits / 8;
    s->contents = static_cast<uint8_t *>(kel_zalloc(out_obj, s->size));
    if (s->contents == nullptr) return false;
    t->put_32(1, s->contents);
    t->put_32(1, s->contents + 4);
    t->put_32(1, s->contents + 8);
    t->put_32(0, s->contents + 12);
    return true;
  }

  // The filter gets 2^maskbits bits, growing with k. For k = 100 the bit length is 7 and the
  // second-highest bit is set, so maskbits is 10, or 1024 bits. For k = 5 the bit length is 3 and
  // that bit is clear, giving 5.
  unsigned int bit_length = 0;
  for (uint64_t v = k; v != 0; v >>= 1) ++bit_length;
  unsigned int maskbits;
  if (bit_length < 3)
    maskbits = 5;
  else if (((k >> (bit_length - 2)) & 1) != 0)
    maskbits = bit_length + 3;
  else
    maskbits = bit_length + 2;
  // shift1 is the base-2 logarithm of the bloom word width for 32-bit and 64-bit words. Raising
  // maskbits to it guarantees at least one whole word: k = 5 on a 64-bit target goes from 5 to 6,
  // one word. With k = 100 there are 2^(10 - 6) = 16 words.
  const unsigned int shift1 = word_bits == 64 ? 6 : 5;
  if (maskbits < shift1) maskbits = shift1;
  const uint32_t mask = (uint32_t{1} << shift1) - 1;
  const unsigned int shift2 = maskbits;
  const uint64_t bloom_words = uint64_t{1} << (maskbits - shift1);

  kel_heap_ptr<uint64_t> bloom(static_cast<uint64_t *>(
      kel_malloc2(bloom_words, sizeof(uint64_t))));
  kel_heap_ptr<uint64_t> counts(
      static_cast<uint64_t *>(kel_malloc2(nb, sizeof(uint64_t))));
  kel_heap_ptr<uint64_t> starts(
      static_cast<uint64_t *>(kel_malloc2(nb, sizeof(uint64_t))));
  if (bloom == nullptr || counts == nullptr || starts == nullptr) return false;
  memset(bloom.get(), 0, bloom_words * sizeof(uint64_t));
  memset(counts.get(), 0, nb * sizeof(uint64_t));
  // Hashed symbols fill the last k places of ".dynsym", so the first of them has index n - k.
  const uint64_t symindx = n - k;
  for (uint64_t i = 0; i < k; ++i) ++counts.get()[hashes.get()[i] % nb];
  uint64_t running = symindx;
  // Each bucket gets a contiguous run of indices, and an empty one gets 0. With n = 10, k = 4 and
  // bucket counts 2, 0, 2, symindx is 6, the starts are 6, 0, 8 and running ends at 10.
  for (size_t b = 0; b < nb; ++b) {
    starts.get()[b] = counts.get()[b] != 0 ? running : 0;
    running += counts.get()[b];
  }
  if (running != n) {
    kel_assert(KEL_SOURCE_NAME, __LINE__);
    kel_set_error(kel_error_invalid_operation);
    return false;
  }

  const uint64_t bloom_bytes = (uint64_t{1} << maskbits) / 8;
  // Four header words, then the bloom filter, the buckets and one chain word per hashed symbol.
  // Buckets and chains stay 32-bit on 64-bit targets too; only bloom words follow the word width.
  s->size = (4 + nb + k) * 4 + bloom_bytes;
  s->contents = static_cast<uint8_t *>(kel_zalloc(out_obj, s->size));
  if (s->contents == nullptr) return false;
  uint8_t *contents = s->contents;
  t->put_32(nb, contents);
  t->put_32(symindx, contents + 4);
  t->put_32(bloom_words, contents + 8);
  t->put_32(shift2, contents + 12);
  uint8_t *buckets = contents + 16 + bloom_bytes;
  // The buckets must be written before the walk below, which advances starts as it hands out
  // indices and would leave them pointing past their symbols.
  for (size_t b = 0; b < nb; ++b) t->put_32(starts.get()[b], buckets + 4 * b);
  uint8_t *chains = buckets + 4 * nb;

  // Reorder: the symbols the bloom table leaves out keep their places
  // before the hashed ones; the hashed ones take their buckets' slots.
  int64_t local_index = min_index;
  dynamic.each([&](kel_elf_link_hash_entry *h) {
    if (!hashed_by_bloom(obed, h)) {
      // Unhashed symbols at or above min_index close ranks from there in walk order, filling the
      // gaps left by hashed symbols that move to the end.
      if (h->dynamic_index >= min_index) h->dynamic_index = local_index++;
      return true;
    }
    // The lookup uses the old index, so it has to happen before dynamic_index is replaced below.
    const uint32_t v = hashes.get()[n + static_cast<uint64_t>(h->dynamic_index)];
    const size_t b = v % nb;
    // Each symbol sets two bits in a single bloom word, one from the low bits of the hash and one
    // from the bits above shift2. A lookup that finds either bit clear can stop without touching
    // the buckets.
    uint64_t *bw = &bloom.get()[(v >> shift1) & (bloom_words - 1)];
    *bw |= uint64_t{1} << (v & mask);
    *bw |= uint64_t{1} << ((v >> shift2) & mask);
    // The lowest hash bit is given up to mark the end of a chain. counts holds what is still to be
    // placed in the bucket, so a count of 1 identifies its last symbol.
    uint32_t chain = v & ~1u;
    if (counts.get()[b] == 1) chain |= 1;
    // Chain slots are numbered from the first hashed symbol: with symindx 6, the symbol at index 8
    // uses slot 2. The same number becomes its dynamic index, which keeps chain and symbol table
    // in step.
    t->put_32(chain, chains + 4 * (starts.get()[b] - symindx));
    --counts.get()[b];
    h->dynamic_index = static_cast<int64_t>(starts.get()[b]++);
    return true;
  });

  // The filter is gathered in memory first because symbols of different buckets can share a word;
  // it is stored only once complete.
  for (uint64_t i = 0; i < bloom_words; ++i)
    if (!put_word(out_obj, word_bits, bloom.get()[i],
                  contents + 16 + i * (word_bits / 8), ".gnu.hash"))
      return false;
  return true;
}

// Turns the string indices of a version section's records into offsets.
void finish_version_definitions(kel *out_obj, kel_elf_strtab *dynstr,
                                kel_section *s) {
  uint64_t off = 0;
  // Records are linked by relative offsets, with 0 ending the list. Each header is checked against
  // the section size before it is read.
  while (s->contents != nullptr && off + sizeof(Elf_External_Verdef) <= s->size) {
    elf_verdef def{};
    _kel_elf_swap_verdef_in(
        out_obj, reinterpret_cast<Elf_External_Verdef *>(s->contents + off),
        &def);
    // Names are rewritten only where the auxiliary records directly follow the definition header.
    // The walk ends at the count, at a zero link or at the section's end, whichever comes first.
    if (def.vd_aux == sizeof(Elf_External_Verdef)) {
      uint64_t aoff = off + def.vd_aux;
      for (unsigned int i = 0;
           i < def.vd_cnt && aoff + sizeof(Elf_External_Verdaux) <= s->size;
           ++i) {
        auto *ext = reinterpret_cast<Elf_External_Verdaux *>(s->contents + aoff);
        elf_verdaux aux{};
        _kel_elf_swap_verdaux_in(out_obj, ext, &aux);
        aux.vda_name = _kel_elf_strtab_offset(dynstr, aux.vda_name);
        _kel_elf_swap_verdaux_out(out_obj, &aux, ext);
        if (aux.vda_next == 0) break;
        aoff += aux.vda_next;
      }
    }
    if (def.vd_next == 0) break;
    off += def.vd_next;
  }
}

void finish_version_requirements(kel *out_obj, kel_elf_strtab *dynstr,
                                 kel_section *s) {
  uint64_t off = 0;
  while (s->contents != nullptr &&
         off + sizeof(Elf_External_Verneed) <= s->size) {
    auto *ext = reinterpret_cast<Elf_External_Verneed *>(s->contents + off);
    elf_verneed need{};
    _kel_elf_swap_verneed_in(out_obj, ext, &need);
    // A requirement holds string indices at two levels: the file name here and a version name in
    // each auxiliary record below. Each record is read, changed and written back in place.
    need.vn_file = _kel_elf_strtab_offset(dynstr, need.vn_file);
    _kel_elf_swap_verneed_out(out_obj, &need, ext);
    uint64_t aoff = off + need.vn_aux;
    for (unsigned int i = 0;
         i < need.vn_cnt && need.vn_aux != 0 &&
         aoff + sizeof(Elf_External_Vernaux) <= s->size;
         ++i) {
      auto *aext = reinterpret_cast<Elf_External_Vernaux *>(s->contents + aoff);
      elf_vernaux aux{};
      _kel_elf_swap_vernaux_in(out_obj, aext, &aux);
      aux.vna_name = _kel_elf_strtab_offset(dynstr, aux.vna_name);
      _kel_elf_swap_vernaux_out(out_obj, &aux, aext);
      if (aux.vna_next == 0) break;
      aoff += aux.vna_next;
    }
    if (need.vn_next == 0) break;
    off += need.vn_next;
  }
}

// These are the dynamic tags whose value is a ".dynstr" position. A string tag left out of this
// list would keep its table index in the output instead of a byte offset.
bool is_string_tag(uint64_t tag) {
  switch (tag) {
    case DT_NEEDED:
    case DT_SONAME:
    case DT_RPATH:
    case DT_RUNPATH:
    case DT_FILTER:
    case DT_AUXILIARY:
    case DT_AUDIT:
    case DT_DEPAUDIT:
      return true;
    default:
      return false;
  }
}

// Finishes ".dynstr" and turns every string index that points into it
// into its byte offset.
bool finish_dynstr(kel *out_obj, kel_link_info *info, dynamic_entries &entries) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  kel_section *dynstr_sec = required_linker_section(info, ".dynstr");
  if (dynstr_sec == nullptr) return false;
  kel_section *dynamic = required_linker_section(info, ".dynamic");
  if (dynamic == nullptr) return false;
  if (htab->dynstr == nullptr) {
    htab->dynstr = _kel_elf_strtab_init();
    if (htab->dynstr == nullptr) return false;
  }
  kel_elf_strtab *dynstr = htab->dynstr;
  // Offsets and the total size are settled by this call, so the conversions below must follow it.
  // They must also run only once, since each replaces an index with an offset in the same field.
  _kel_elf_strtab_finalize(dynstr);
  const kel_size_type size = _kel_elf_strtab_size(dynstr);

  kel *dynobj = htab->dynamic_object;
  const kel_elf_size_info *dsi = kel_elf_get_backend_data(dynobj)->size_info;
  for (uint64_t off = 0;
       dynamic->contents != nullptr && off + dsi->sizeof_dyn <= dynamic->size;
       off += dsi->sizeof_dyn) {
    elf_dyn dyn{};
    dsi->swap_dyn_in(dynobj, dynamic->contents + off, &dyn);
    // DT_STRSZ receives the final size, string tags receive offsets, and other entries are passed
    // over without being rewritten.
    if (dyn.d_tag == DT_STRSZ)
      dyn.d_val = size;
    else if (is_string_tag(dyn.d_tag))
      dyn.d_val = _kel_elf_strtab_offset(dynstr, dyn.d_val);
    else
      continue;
    dsi->swap_dyn_out(dynobj, &dyn, dynamic->contents + off);
  }
  for (kel_elf_local_dynamic_entry *p = htab->local_dynamic_symbols;
       p != nullptr; p = p->next)
    p->isym.st_name = static_cast<uint32_t>(
        _kel_elf_strtab_offset(dynstr, p->isym.st_name));
  // Only symbols with a dynamic index are converted; the rest will not be written to ".dynsym".
  entries.each([&](kel_elf_link_hash_entry *h) {
    h->dynstr_index = _kel_elf_strtab_offset(dynstr, h->dynstr_index);
    return true;
  });

  kel_elf_object_data *odata = kel_elf_tdata(out_obj);
  // The version sections are required only when the output has definitions or requirements, and a
  // missing one then fails the step.
  if (odata->verdef_count != 0) {
    kel_section *s = required_linker_section(info, ".gnu.version_d");
    if (s == nullptr) return false;
    finish_version_definitions(out_obj, dynstr, s);
  }
  if (odata->verneed_count != 0) {
    kel_section *s = required_linker_section(info, ".gnu.version_r");
    if (s == nullptr) return false;
    finish_version_requirements(out_obj, dynstr, s);
  }
  dynstr_sec->size = size;
  return true;
}

void merge_sections_remove_hook(kel *, kel_section *sec) {
  // The mark set when the section was handed to the merger must still be there. Clearing it makes
  // later code treat the section as an ordinary one.
  KEL_ASSERT(sec->info_kind == 2);
  sec->info_kind = 0;
}

}  // namespace

extern "C" {

KEL_API bool kel_elf_size_dynsym_hash_dynstr(kel *out_obj,
                                             kel_link_info *info) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  // An output linked through another kind of hash table has nothing to size here, which counts as
  // success.
  if (htab == nullptr) return true;
  const kel_elf_backend_data *obed = backend_of(out_obj);
  if (obed == nullptr) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  // This runs before the check for dynamic sections, so a static link gets it too.
  if (obed->init_index_section != nullptr)
    obed->init_index_section(out_obj, info);
  if (!htab->dynamic_sections_created) return true;

  uint64_t section_symbols = 0;
  // The count must be taken before anything below, because ".gnu.version", ".dynsym" and both hash
  // tables are sized from it.
  const uint64_t n =
      _kel_elf_link_renumber_dynsyms(out_obj, info, &section_symbols);
  const kel_elf_size_info *si = obed->size_info;

  kel_section *versym = required_linker_section(info, ".gnu.version");
  if (versym == nullptr) return false;
  // Each dynamic symbol has a 2-byte version entry. An excluded section gets neither contents nor
  // a DT_VERSYM entry.
  if ((versym->flags & KEL_SEC_EXCLUDE) == 0) {
    versym->size = 2 * n;
    versym->contents = static_cast<uint8_t *>(kel_zalloc(out_obj, versym->size));
    if (versym->contents == nullptr ||
        !_kel_elf_add_dynamic_entry(info, DT_VERSYM, 0))
      return false;
  }

  kel_section *dynsym = htab->dynsym_section;
  if (dynsym == nullptr) {
    dynsym = required_linker_section(info, ".dynsym");
    if (dynsym == nullptr) return false;
  }
  dynsym->size = n * si->sizeof_sym;
  // At least one byte is requested, so a null result means failure even when there are no symbols.
  dynsym->contents = static_cast<uint8_t *>(
      kel_zalloc(out_obj, dynsym->size != 0 ? dynsym->size : 1));
  if (dynsym->contents == nullptr) return false;

  htab->hash_bucket_count = 0;
  // The list is made after the renumbering and shared by the three steps below. The bloom step
  // changes index values but not which entries have one, so the string step can still rely on it.
  dynamic_entries dynamic(info);
  if (info->emit_sysv_hash && !size_sysv_hash(out_obj, info, n, dynamic))
    return false;
  if (info->emit_bloom_hash && !size_bloom_hash(out_obj, info, n, dynamic))
    return false;
  // Strings are finished after both hash tables, which work from the names in the entries and not
  // from ".dynstr".
  if (!finish_dynstr(out_obj, info, dynamic)) return false;

  // The <= adds one entry more than the spare count: spare_dynamic_tags = 5 gives 6 nulls, so a
  // terminator remains if all spares are used. They carry no string index and can follow the
  // string step.
  for (uint64_t i = 0; i <= info->spare_dynamic_tags; ++i)
    if (!_kel_elf_add_dynamic_entry(info, DT_NULL, 0)) return false;
  return true;
}

KEL_API bool _kel_elf_merge_sections(kel *obj, kel_link_info *info) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  const kel_elf_backend_data *bed = backend_of(obj);
  const unsigned int elfclass = bed != nullptr ? bed->size_info->elfclass : 0;
  for (kel *in = info->inputs; in != nullptr; in = in->link.next_input) {
    // Shared libraries are skipped, since their sections are not copied into the output. Inputs of
    // another ELF class are skipped as well.
    if ((in->flags & KEL_FLAG_DYNAMIC) != 0) continue;
    const kel_elf_backend_data *ibed = backend_of(in);
    if (ibed == nullptr || ibed->size_info->elfclass != elfclass) continue;
    for (kel_section *s = in->first_section; s != nullptr; s = s->next) {
      if ((s->flags & KEL_SEC_MERGE) == 0) continue;
      // A section assigned to the absolute section has been discarded, so its contents must not
      // reach the merger.
      if (s->output_section != nullptr && kel_is_abs_section(s->output_section))
        continue;
      kel_elf_section_data *esd = kel_elf_section_data_of(s);
      if (esd == nullptr) continue;
      // The merge records live in the output's pool, as long as the
      // table that lists them.
      if (!_kel_add_merge_section(obj, &htab->merge_info, s,
                                  &esd->section_info))
        return false;
      // The merger can decline a section and leave section_info null. Only accepted sections get
      // the mark that the remove hook expects.
      if (esd->section_info != nullptr) s->info_kind = 2;
    }
  }
  // Merging waits until the sections of all inputs have been added, so equal data from different
  // inputs can be shared. Without any candidate the step simply succeeds.
  if (htab->merge_info != nullptr)
    return _kel_merge_sections(obj, info, htab->merge_info,
                               merge_sections_remove_hook);
  return true;
}

}  // extern "C"
