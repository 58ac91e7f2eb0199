// Symbol versions: the converters of the five version records, the reader
// of an object's version definitions (".gnu.version_d") and requirements
// (".gnu.version_r"), and the version name of a dynamic symbol.
//
// Every chain in the tables is followed with offsets checked against the
// end of the table, and every count read from the table is bounded by the
// number of records the table can hold before it sizes an allocation.

#include <cstdlib>
#include <cstring>

#include "core/diag.h"
#include "elf/elfcode.h"
#include "elf/read-util.h"
#include "kel/elf-backend.h"
#include "kel/error.h"
#include "kel/object.h"
#include "kel/section.h"


// ---- Record conversion ----

void _kel_elf_swap_verdef_in(kel *obj, const Elf_External_Verdef *src,
                             elf_verdef *dst) {
  // The file's fields are converted one by one, and the owner, the name and the list pointers of
  // DST are left as they were. A caller with an uninitialised DST must therefore not read those
  // members or copy the record whole.
  const kel_record_io io(obj);
  dst->vd_version = static_cast<uint16_t>(io.get(src->vd_version));
  dst->vd_flags = static_cast<uint16_t>(io.get(src->vd_flags));
  dst->vd_ndx = static_cast<uint16_t>(io.get(src->vd_ndx));
  dst->vd_cnt = static_cast<uint16_t>(io.get(src->vd_cnt));
  dst->vd_hash = static_cast<unsigned long>(io.get(src->vd_hash));
  dst->vd_aux = static_cast<unsigned long>(io.get(src->vd_aux));
  dst->vd_next = static_cast<unsigned long>(io.get(src->vd_next));
}

// The names and list pointers of the memory record have no place in the file, so vd_aux and
// vd_next must already hold the byte offsets that link the records. Nothing here works them out
// from the pointers.
void _kel_elf_swap_verdef_out(kel *obj, const elf_verdef *src,
                              Elf_External_Verdef *dst) {
  const kel_record_io io(obj);
  io.put(src->vd_version, dst->vd_version);
  io.put(src->vd_flags, dst->vd_flags);
  io.put(src->vd_ndx, dst->vd_ndx);
  io.put(src->vd_cnt, dst->vd_cnt);
  io.put(src->vd_hash, dst->vd_hash);
  io.put(src->vd_aux, dst->vd_aux);
  io.put(src->vd_next, dst->vd_next);
}

// The name arrives as an offset into the linked string table. Turning it into vda_nodename is the
// reader's job, as it needs the table's sh_link.
void _kel_elf_swap_verdaux_in(kel *obj, const Elf_External_Verdaux *src,
                              elf_verdaux *dst) {
  const kel_record_io io(obj);
  dst->vda_name = static_cast<unsigned long>(io.get(src->vda_name));
  dst->vda_next = static_cast<unsigned long>(io.get(src->vda_next));
}

void _kel_elf_swap_verdaux_out(kel *obj, const elf_verdaux *src,
                               Elf_External_Verdaux *dst) {
  const kel_record_io io(obj);
  io.put(src->vda_name, dst->vda_name);
  io.put(src->vda_next, dst->vda_next);
}

// The count and the offsets are taken as the file states them. read_requirements checks them
// against the table before it follows them.
void _kel_elf_swap_verneed_in(kel *obj, const Elf_External_Verneed *src,
                              elf_verneed *dst) {
  const kel_record_io io(obj);
  dst->vn_version = static_cast<uint16_t>(io.get(src->vn_version));
  dst->vn_cnt = static_cast<uint16_t>(io.get(src->vn_cnt));
  dst->vn_file = static_cast<unsigned long>(io.get(src->vn_file));
  dst->vn_aux = static_cast<unsigned long>(io.get(src->vn_aux));
  dst->vn_next = static_cast<unsigned long>(io.get(src->vn_next));
}

void _kel_elf_swap_verneed_out(kel *obj, const elf_verneed *src,
                               Elf_External_Verneed *dst) {
  const kel_record_io io(obj);
  io.put(src->vn_version, dst->vn_version);
  io.put(src->vn_cnt, dst->vn_cnt);
  io.put(src->vn_file, dst->vn_file);
  io.put(src->vn_aux, dst->vn_aux);
  io.put(src->vn_next, dst->vn_next);
}

// vna_other is the version index that symbols use to refer to this entry, and
// _kel_elf_get_symbol_version_string searches by it.
void _kel_elf_swap_vernaux_in(kel *obj, const Elf_External_Vernaux *src,
                              elf_vernaux *dst) {
  const kel_record_io io(obj);
  dst->vna_hash = static_cast<unsigned long>(io.get(src->vna_hash));
  dst->vna_flags = static_cast<uint16_t>(io.get(src->vna_flags));
  dst->vna_other = static_cast<uint16_t>(io.get(src->vna_other));
  dst->vna_name = static_cast<unsigned long>(io.get(src->vna_name));
  dst->vna_next = static_cast<unsigned long>(io.get(src->vna_next));
}

void _kel_elf_swap_vernaux_out(kel *obj, const elf_vernaux *src,
                               Elf_External_Vernaux *dst) {
  const kel_record_io io(obj);
  io.put(src->vna_hash, dst->vna_hash);
  io.put(src->vna_flags, dst->vna_flags);
  io.put(src->vna_other, dst->vna_other);
  io.put(src->vna_name, dst->vna_name);
  io.put(src->vna_next, dst->vna_next);
}

// The 16-bit value is kept whole, with the hidden flag and the version index still together. They
// are split where a symbol's version is looked up.
void _kel_elf_swap_versym_in(kel *obj, const Elf_External_Versym *src,
                             elf_versym *dst) {
  dst->vs_vers = static_cast<uint16_t>(kel_record_io(obj).get(src->vs_vers));
}

void _kel_elf_swap_versym_out(kel *obj, const elf_versym *src,
                              Elf_External_Versym *dst) {
  kel_record_io(obj).put(src->vs_vers, dst->vs_vers);
}

// ---- Reading the tables ----

namespace {

constexpr uint64_t verneed_size = sizeof(Elf_External_Verneed);  // 16
constexpr uint64_t vernaux_size = sizeof(Elf_External_Vernaux);  // 16
constexpr uint64_t verdef_size = sizeof(Elf_External_Verdef);    // 20
constexpr uint64_t verdaux_size = sizeof(Elf_External_Verdaux);  // 8

// The sizes serve as byte distances inside the raw tables, so a padded structure would shift each
// offset check and misplace the records.
static_assert(verneed_size == 16 && vernaux_size == 16 && verdef_size == 20 &&
              verdaux_size == 8);

// Whether a record of SIZE bytes fits at POS + STEP in a table of END
// bytes (POS itself holding at least SIZE bytes).
constexpr bool step_ok(uint64_t pos, uint64_t step, uint64_t end,
                       uint64_t size) {
  // The first test keeps the subtraction from wrapping below zero. With END 40, POS 16 and SIZE
  // 16, 8 bytes remain: a step of 8 puts the next record at 24 to 40 and passes, while a step of 9
  // would end at 41 and fails.
  return pos + size <= end && step <= end - pos - size;
}

uint64_t min_u64(uint64_t a, uint64_t b) { return a < b ? a : b; }

// The soname of a shared object: the DT_SONAME string of its ".dynamic".
const char *dt_soname(kel *obj) {
  // The entries are read straight from the file range of the section, and the name is looked up in
  // the string table that sh_link gives. A missing section, a failed read or a table without
  // DT_SONAME gives null, which makes _kel_elf_slurp_version_tables fail when it needs the name.
  kel_section *dyn = kel_get_section_by_name(obj, ".dynamic");
  if (dyn == nullptr || kel_elf_section_data_of(dyn) == nullptr) return nullptr;
  const elf_shdr &hdr = kel_elf_section_data_of(dyn)->this_hdr;
  const kel_elf_size_info *si = kel_elf::size_info(obj);
  kel_elf::heap_block buf(kel_elf::read_range(obj, hdr.sh_offset, hdr.sh_size));
  if (buf.p == nullptr) return nullptr;
  const uint8_t *p = static_cast<const uint8_t *>(buf.p);
  // An incomplete entry at the end of the section is not read.
  for (uint64_t off = 0; off + si->sizeof_dyn <= hdr.sh_size;
       off += si->sizeof_dyn) {
    elf_dyn d;
    si->swap_dyn_in(obj, p + off, &d);
    if (d.d_tag == DT_NULL) break;
    if (d.d_tag == DT_SONAME)
      return kel_elf_string_from_elf_section(
          obj, hdr.sh_link, static_cast<unsigned int>(d.d_val));
  }
  return nullptr;
}

// The caller treats the two failures differently: `invalid` means malformed data, which it reports
// and turns into a bad-value error, while `failed` is a read or allocation failure, for which it
// adds no message.
enum class outcome { ok, invalid, failed };

// Requirements: the list of `elf_verneed` records and the highest version
// index they use.
outcome read_requirements(kel *obj, unsigned *highest) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  elf_shdr *hdr = &t->verneed_header;
  // sh_info holds the number of records, so a table that is present but claims none is malformed.
  if (hdr->sh_info == 0 || hdr->sh_size < verneed_size) return outcome::invalid;

  kel_elf::heap_block buf(kel_elf::read_range(obj, hdr->sh_offset, hdr->sh_size));
  if (buf.p == nullptr) return outcome::failed;
  const uint8_t *base = static_cast<const uint8_t *>(buf.p);
  const uint64_t end = hdr->sh_size;

  // No table holds more records than fit in its bytes.
  const uint64_t room = end / verneed_size;
  // With 64 bytes and a claimed count of 1000, room is 4 and four records are allocated. The loop
  // still runs against the claimed count, so a chain that goes on to a fifth record is rejected
  // instead of being cut short.
  const uint64_t count = min_u64(hdr->sh_info, room);
  elf_verneed *needs =
      static_cast<elf_verneed *>(kel_zalloc2(obj, count, sizeof(elf_verneed)));
  if (needs == nullptr) return outcome::failed;
  // The list is attached before its records have been checked. The caller takes it off again when
  // this function does not return ok.
  t->verneeds = needs;

  uint64_t pos = 0;
  uint64_t i;
  for (i = 0; i < hdr->sh_info; ++i) {
    // The first test keeps the write inside the allocated array, and the second keeps the read
    // inside the buffer. Overlapping records can make the chain longer than the array even though
    // each record lies within the table.
    if (i >= count || !step_ok(pos, 0, end, verneed_size))
      return outcome::invalid;
    elf_verneed *need = &needs[i];
    _kel_elf_swap_verneed_in(
        obj, reinterpret_cast<const Elf_External_Verneed *>(base + pos), need);
    need->vn_owner = obj;
    need->vn_filename = kel_elf_string_from_elf_section(
        obj, hdr->sh_link, static_cast<unsigned int>(need->vn_file));
    if (need->vn_filename == nullptr) return outcome::invalid;

    // vn_cnt is also a claim of the file, so it is capped before it sizes the allocation. A chain
    // longer than the cap is refused in the loop below.
    const uint64_t aux_count = min_u64(need->vn_cnt, end / vernaux_size);
    if (need->vn_cnt == 0) {
      need->vn_auxptr = nullptr;
    } else {
      need->vn_auxptr = static_cast<elf_vernaux *>(
          kel_zalloc2(obj, aux_count, sizeof(elf_vernaux)));
      if (need->vn_auxptr == nullptr) return outcome::failed;
    }
    // The offset is checked even when vn_cnt is 0, so an empty requirement with a wild vn_aux
    // still makes the table invalid.
    if (!step_ok(pos, need->vn_aux, end, vernaux_size)) return outcome::invalid;

    uint64_t apos = pos + need->vn_aux;
    for (uint64_t j = 0; j < need->vn_cnt; ++j) {
      if (j >= aux_count) return outcome::invalid;
      elf_vernaux *aux = &need->vn_auxptr[j];
      _kel_elf_swap_vernaux_in(
          obj, reinterpret_cast<const Elf_External_Vernaux *>(base + apos),
          aux);
      aux->vna_nodename = kel_elf_string_from_elf_section(
          obj, hdr->sh_link, static_cast<unsigned int>(aux->vna_name));
      if (aux->vna_nodename == nullptr) return outcome::invalid;
      // The highest index is needed later to give the default version a number that no requirement
      // uses.
      if (aux->vna_other > *highest) *highest = aux->vna_other;
      aux->vna_nextptr = nullptr;
      // A zero offset ends the chain early, and the count is cut to what was read: if vn_cnt is 5
      // and the third entry (j = 2) has no successor, it becomes 3.
      if (aux->vna_next == 0) {
        need->vn_cnt = static_cast<uint16_t>(j + 1);
        break;
      }
      // The link goes to the next array slot, which the next round fills. The last counted entry
      // keeps a null link even if its vna_next is not zero.
      if (j + 1 < need->vn_cnt) aux->vna_nextptr = aux + 1;
      if (!step_ok(apos, aux->vna_next, end, vernaux_size))
        return outcome::invalid;
      apos += aux->vna_next;
    }

    need->vn_nextref = nullptr;
    if (need->vn_next == 0) {
      // The last record read counts as well.
      ++i;
      break;
    }
    if (i + 1 < hdr->sh_info) need->vn_nextref = need + 1;
    if (!step_ok(pos, need->vn_next, end, verneed_size))
      return outcome::invalid;
    pos += need->vn_next;
  }
  // Both ways out of the loop leave the number of records read in i. If sh_info is 4 and the
  // second record ends the chain, i goes from 1 to 2 before the break.
  t->verneed_count = static_cast<uint32_t>(i);
  return outcome::ok;
}

// Definitions: the array indexed by version index - 1.  FREE_INDEX gets
// the index of the default version when DEFAULT_IMPORTED_SYMVER is set.
outcome read_definitions(kel *obj, bool default_imported_symver,
                         unsigned highest_need, unsigned *free_index) {
  // Two passes are needed because the array is indexed by version number, and its size is known
  // only once the largest index has been seen. Both walk the same buffer.
  kel_elf_object_data *t = kel_elf_tdata(obj);
  elf_shdr *hdr = &t->verdef_header;
  if (hdr->sh_info == 0 || hdr->sh_size < verdef_size) return outcome::invalid;

  kel_elf::heap_block buf(kel_elf::read_range(obj, hdr->sh_offset, hdr->sh_size));
  if (buf.p == nullptr) return outcome::failed;
  const uint8_t *base = static_cast<const uint8_t *>(buf.p);
  const uint64_t end = hdr->sh_size;

  // First pass: the largest index.
  unsigned maxidx = 0;
  uint64_t pos = 0;
  for (uint64_t i = 0; i < hdr->sh_info; ++i) {
    if (!step_ok(pos, 0, end, verdef_size)) return outcome::invalid;
    elf_verdef def;
    _kel_elf_swap_verdef_in(
        obj, reinterpret_cast<const Elf_External_Verdef *>(base + pos), &def);
    // The mask drops the hidden bit, so a file cannot ask for a larger array than a 15-bit index
    // allows. Index 0 is refused because the second pass stores at idx - 1.
    const unsigned idx = def.vd_ndx & VERSYM_VERSION;
    if (idx == 0) return outcome::invalid;
    if (idx > maxidx) maxidx = idx;
    if (def.vd_next == 0) break;
    if (!step_ok(pos, def.vd_next, end, verdef_size)) return outcome::invalid;
    pos += def.vd_next;
  }

  // The default version gets an index above both the definitions and the requirements. A largest
  // definition of 2 with a highest requirement of 5 gives 6, and so does a definition of 5 with a
  // requirement of 3.
  if (default_imported_symver) {
    if (maxidx < highest_need) {
      maxidx = highest_need + 1;
      *free_index = maxidx;
    } else {
      *free_index = ++maxidx;
    }
  }

  // The zeroed memory matters: an index that no record defines keeps a null vd_nodename, which the
  // symbol lookup relies on.
  elf_verdef *defs =
      static_cast<elf_verdef *>(kel_zalloc2(obj, maxidx, sizeof(elf_verdef)));
  if (defs == nullptr) return outcome::failed;
  t->verdefs = defs;
  t->verdef_count = maxidx;

  // Second pass: each record at its own index.
  pos = 0;
  for (uint64_t i = 0; i < hdr->sh_info; ++i) {
    if (!step_ok(pos, 0, end, verdef_size)) return outcome::invalid;
    elf_verdef ext;
    _kel_elf_swap_verdef_in(
        obj, reinterpret_cast<const Elf_External_Verdef *>(base + pos), &ext);
    const unsigned idx = ext.vd_ndx & VERSYM_VERSION;
    if (idx == 0 || idx > maxidx) return outcome::invalid;
    // The index decides the slot, not the order in the file, so index 3 goes to defs[2]. If two
    // records share an index, the later one replaces the earlier.
    elf_verdef *def = &defs[idx - 1];
    def->vd_version = ext.vd_version;
    def->vd_flags = ext.vd_flags;
    def->vd_ndx = ext.vd_ndx;
    def->vd_cnt = ext.vd_cnt;
    def->vd_hash = ext.vd_hash;
    def->vd_aux = ext.vd_aux;
    def->vd_next = ext.vd_next;
    def->vd_owner = obj;

    const uint64_t aux_count = min_u64(def->vd_cnt, end / verdaux_size);
    if (def->vd_cnt == 0) {
      def->vd_auxptr = nullptr;
    } else {
      def->vd_auxptr = static_cast<elf_verdaux *>(
          kel_zalloc2(obj, aux_count, sizeof(elf_verdaux)));
      if (def->vd_auxptr == nullptr) return outcome::failed;
    }
    if (!step_ok(pos, def->vd_aux, end, verdaux_size)) return outcome::invalid;

    uint64_t apos = pos + def->vd_aux;
    for (uint64_t j = 0; j < def->vd_cnt; ++j) {
      if (j >= aux_count) return outcome::invalid;
      elf_verdaux *aux = &def->vd_auxptr[j];
      _kel_elf_swap_verdaux_in(
          obj, reinterpret_cast<const Elf_External_Verdaux *>(base + apos),
          aux);
      aux->vda_nodename = kel_elf_string_from_elf_section(
          obj, hdr->sh_link, static_cast<unsigned int>(aux->vda_name));
      if (aux->vda_nodename == nullptr) return outcome::invalid;
      aux->vda_nextptr = nullptr;
      if (aux->vda_next == 0) {
        def->vd_cnt = static_cast<uint16_t>(j + 1);
        break;
      }
      if (j + 1 < def->vd_cnt) aux->vda_nextptr = aux + 1;
      if (!step_ok(apos, aux->vda_next, end, verdaux_size))
        return outcome::invalid;
      apos += aux->vda_next;
    }
    // The first auxiliary entry names the version itself. The entries after it name the versions
    // it inherits from.
    def->vd_nodename =
        def->vd_cnt != 0 ? def->vd_auxptr[0].vda_nodename : nullptr;

    def->vd_nextdef = nullptr;
    if (def->vd_next == 0) break;
    // This links to the slot of the following index, which need not be the record that vd_next
    // leads to. The check keeps the last slot from pointing past the array.
    if (static_cast<uint64_t>(def - defs) + 1 < maxidx) def->vd_nextdef = def + 1;
    if (!step_ok(pos, def->vd_next, end, verdef_size)) return outcome::invalid;
    pos += def->vd_next;
  }
  return outcome::ok;
}

}  // namespace

// The requirements must be read first, since their highest index helps to choose the default
// version's index. On failure the half-read list is detached and its count zeroed, so that later
// lookups do not walk it.
bool _kel_elf_slurp_version_tables(kel *obj, bool default_imported_symver) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  unsigned highest_need = 0;
  unsigned free_index = 0;

  if (t->verneed_index != 0) {
    const outcome r = read_requirements(obj, &highest_need);
    if (r != outcome::ok) {
      if (r == outcome::invalid) {
        _kel_report("%B: .gnu.version_r invalid entry", kel_diag_object(obj));
        kel_set_error(kel_error_bad_value);
      }
      t->verneeds = nullptr;
      t->verneed_count = 0;
      return false;
    }
  }

  if (t->verdef_index != 0) {
    const outcome r =
        read_definitions(obj, default_imported_symver, highest_need, &free_index);
    if (r != outcome::ok) {
      if (r == outcome::invalid) {
        _kel_report("%B: .gnu.version_d invalid entry", kel_diag_object(obj));
        kel_set_error(kel_error_bad_value);
      }
      t->verdefs = nullptr;
      t->verdef_count = 0;
      return false;
    }
  } else if (default_imported_symver) {
    // Without a definition table an array is made just to hold the default version in its last
    // slot: a highest requirement of 0 or 2 gives index 3, and one of 7 gives index 8.
    free_index = highest_need < 3 ? 3 : highest_need + 1;
    elf_verdef *defs = static_cast<elf_verdef *>(
        kel_zalloc2(obj, free_index, sizeof(elf_verdef)));
    if (defs == nullptr) return false;
    t->verdefs = defs;
    t->verdef_count = free_index;
  }

  if (default_imported_symver) {
    const char *soname = dt_soname(obj);
    elf_verdaux *aux =
        static_cast<elf_verdaux *>(kel_zalloc(obj, sizeof(elf_verdaux)));
    if (soname == nullptr || aux == nullptr) {
      t->verdefs = nullptr;
      t->verdef_count = 0;
      return false;
    }
    // Both ways of choosing free_index also made the array exactly that long, so this is its last
    // slot. The auxiliary record comes zeroed and so ends its own chain.
    elf_verdef *def = &t->verdefs[free_index - 1];
    def->vd_version = VER_DEF_CURRENT;
    def->vd_flags = 0;
    def->vd_ndx = static_cast<uint16_t>(free_index);
    def->vd_cnt = 1;
    def->vd_owner = obj;
    def->vd_nodename = soname;
    def->vd_nextdef = nullptr;
    def->vd_auxptr = aux;
    aux->vda_nodename = soname;
  }
  return true;
}

// ---- The version of a symbol ----

const char *_kel_elf_get_symbol_version_string(kel *obj, kel_symbol *symbol,
                                               bool *hidden) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  // Null says that the object has no version information at all, and *hidden is then left unset.
  // An empty string says that versions exist but this symbol has no name to show.
  if (t == nullptr || t->versym_index == 0 ||
      (t->verdef_index == 0 && t->verneed_index == 0))
    return nullptr;
  // A synthetic symbol is a bare kel_symbol with no version of its own.
  if ((symbol->flags & KEL_SYM_SYNTHETIC) != 0) {
    *hidden = false;
    return "";
  }
  const unsigned value = reinterpret_cast<kel_elf_symbol *>(symbol)->version;
  *hidden = (value & VERSYM_HIDDEN) != 0;
  // A value of 0x8003 is a hidden symbol of version index 3. Indexes 0 and 1 are reserved and
  // answered before the tables are looked at.
  const unsigned index = value & VERSYM_VERSION;
  if (index == VER_NDX_LOCAL) return "";
  if (index == VER_NDX_GLOBAL) return "Base";
  if (index <= t->verdef_count) {
    // A definition missing from the table leaves its record empty: its
    // version has no name, which is not the same as having no versions.
    const char *name = t->verdefs[index - 1].vd_nodename;
    return name != nullptr ? name : "";
  }
  const char *found = "";
  // The break leaves just the inner loop, so if two requirements use the same index the later one
  // gives the name. An index that nobody uses gives an empty string.
  for (elf_verneed *need = t->verneeds; need != nullptr; need = need->vn_nextref)
    for (elf_vernaux *aux = need->vn_auxptr; aux != nullptr;
         aux = aux->vna_nextptr)
      if (aux->vna_other == index) {
        found = aux->vna_nodename;
        break;
      }
  return found;
}
