// Copying the ELF details of an input to an output made by a copying
// client: the section header fields, the file header fields, the program
// header layout (copied as it is when nothing moved, rebuilt otherwise) and
// the marks on absolute symbols that name tables of their own.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/diag.h"
#include "elf/write-support.h"
#include "kel.h"

namespace kel_elf {

namespace {

// This is 2 to the power 62. A loadable segment with a larger alignment has no say in the page
// size of the copy.
constexpr uint64_t kMaxAlign = 0x4000000000000000ull;

// Address and file offset are not compared, since a section may have moved in the output.
// SHF_INFO_LINK is left out because copy_special_section_fields adds that flag to output headers
// itself.
bool section_match(const elf_shdr *a, const elf_shdr *b) {
  return a->sh_type == b->sh_type &&
         ((a->sh_flags ^ b->sh_flags) & ~uint64_t{SHF_INFO_LINK}) == 0 &&
         a->sh_addralign == b->sh_addralign && a->sh_size == b->sh_size &&
         a->sh_entsize == b->sh_entsize;
}

// Finds the output section that corresponds to an input header, with 0 meaning none. The input's
// own index is tried first as the hint, so that among several headers that look alike the one at
// the same position wins. Otherwise the lowest matching index is returned.
uint32_t find_link(const kel *out_obj, const elf_shdr *iheader,
                   uint32_t hint) {
  if (iheader == nullptr) return 0;
  const kel_elf_object_data *t = kel_elf_tdata(out_obj);
  elf_shdr **heads = t->section_headers;
  if (hint > 0 && hint < t->elf_section_count && heads[hint] != nullptr &&
      section_match(heads[hint], iheader))
    return hint;
  for (uint32_t i = 1; i < t->elf_section_count; ++i)
    if (heads[i] != nullptr && section_match(heads[i], iheader)) return i;
  return 0;
}

// The fields that a header found by the copier's search for a like input
// header shares with the output header (the info-link flag aside).
struct header_key {
  // These must stay the same fields that the full walk in _kel_elf_copy_private_kel_data compares,
  // or the indexed search and the walk would find different headers.
  uint32_t type;
  uint64_t flags, align, entsize, size, addr;

  explicit header_key(const elf_shdr *h)
      : type(h->sh_type),
        flags(h->sh_flags & ~uint64_t{SHF_INFO_LINK}),
        align(h->sh_addralign),
        entsize(h->sh_entsize),
        size(h->sh_size),
        addr(h->sh_addr) {}
  // Sorting and binary search both need a strict ordering, in which two keys are equal exactly
  // when neither is less than the other.
  bool operator<(const header_key &o) const {
    if (type != o.type) return type < o.type;
    if (flags != o.flags) return flags < o.flags;
    if (align != o.align) return align < o.align;
    if (entsize != o.entsize) return entsize < o.entsize;
    if (size != o.size) return size < o.size;
    return addr < o.addr;
  }
};

// The indexes of an input's headers that link to others (by sh_link or
// sh_info), ordered by their keys, and by index among equal keys: the
// search for a like header looks only at those that can match, in the
// order a walk over all the headers would.  The search may pass over the
// headers that link nowhere when the back end copies no fields of its own
// from them.
class like_headers {
 public:
  // The index is not built here but on the first search, so an object with no header to look up
  // pays nothing. The object data is borrowed and must outlive this.
  explicit like_headers(const kel_elf_object_data *t) : t_(t) {}
  like_headers(const like_headers &) = delete;
  like_headers &operator=(const like_headers &) = delete;
  // The array comes from the malloc family and is owned here, which is why copying is ruled out:
  // two copies would free it twice.
  ~like_headers() { std::free(order_); }

  // The linking input headers with the key of OH, or false when memory
  // runs out.
  bool find(const elf_shdr *oh, const uint32_t **first, const uint32_t **last) {
    if (order_ == nullptr && !build()) return false;
    const header_key want(oh);
    const auto *sections = t_->section_headers;
    const uint32_t *begin = order_, *end = order_ + count_;
    // The two searches bound the run of equal keys as a half-open range, which is empty when
    // nothing matches. Their comparators take the arguments in opposite order, as the two library
    // functions require.
    const uint32_t *lo = std::lower_bound(
        begin, end, want, [sections](uint32_t j, const header_key &k) {
          return header_key(sections[j]) < k;
        });
    const uint32_t *hi = std::upper_bound(
        lo, end, want, [sections](const header_key &k, uint32_t j) {
          return k < header_key(sections[j]);
        });
    *first = lo;
    *last = hi;
    return true;
  }

 private:
  bool build() {
    const uint32_t n = t_->elf_section_count;
    // A null order_ means "not built yet", so room for at least one entry is requested even when
    // there are no headers.
    order_ = static_cast<uint32_t *>(kel_malloc2(n == 0 ? 1 : n, sizeof(uint32_t)));
    if (order_ == nullptr) return false;
    const auto *sections = t_->section_headers;
    for (uint32_t j = 1; j < n; ++j)
      if (sections[j] != nullptr &&
          (sections[j]->sh_link != 0 || sections[j]->sh_info != 0))
        order_[count_++] = j;
    // std::sort does not keep the order of equal elements, so the index decides between equal
    // keys. The caller takes the first header that yields something, and this makes it the one a
    // plain walk would reach first.
    std::sort(order_, order_ + count_, [sections](uint32_t a, uint32_t b) {
      const header_key ka(sections[a]), kb(sections[b]);
      if (ka < kb) return true;
      if (kb < ka) return false;
      return a < b;
    });
    return true;
  }

  const kel_elf_object_data *t_;
  uint32_t *order_ = nullptr;
  uint32_t count_ = 0;
};

const elf_shdr *input_header(const kel *in_obj, uint32_t index) {
  const kel_elf_object_data *t = kel_elf_tdata(in_obj);
  // A zero or out-of-range index gives null, which find_link turns into 0. A bad link in the input
  // thus ends up as "not found".
  if (index == 0 || index >= t->elf_section_count ||
      t->section_headers == nullptr)
    return nullptr;
  return t->section_headers[index];
}

bool copy_special_section_fields(const kel *in_obj, kel *out_obj,
                                 const elf_shdr *iheader, elf_shdr *oheader,
                                 unsigned int secnum) {
  // For a section without file contents the input's numbers are taken as they are, without being
  // translated to output indexes, and just where the output has none. This counts as done even if
  // nothing changed.
  if (oheader->sh_type == SHT_NOBITS) {
    if (oheader->sh_link == 0) oheader->sh_link = iheader->sh_link;
    if (oheader->sh_info == 0) oheader->sh_info = iheader->sh_info;
    return true;
  }
  const kel_elf_backend_data *bed = bed_of(out_obj);
  // The back end's hook comes first, and when it returns true the generic translation below is
  // skipped.
  if (bed->copy_special_section_fields != nullptr &&
      bed->copy_special_section_fields(in_obj, out_obj, iheader, oheader))
    return true;
  bool changed = false;
  // Section numbers can differ between input and output, so the link is looked up by the header it
  // leads to. A link that cannot be found is reported, but sh_info is still handled.
  if (iheader->sh_link != 0) {
    const uint32_t link = find_link(
        out_obj, input_header(in_obj, iheader->sh_link), iheader->sh_link);
    if (link != 0) {
      oheader->sh_link = link;
      changed = true;
    } else {
      _kel_report("%B: Failed to find link section for section %d",
                  kel_diag_object(out_obj), static_cast<int>(secnum));
    }
  }
  if (iheader->sh_info != 0) {
    uint32_t info = iheader->sh_info;
    // The flag says that sh_info is a section index and must be translated. If section 7 of the
    // input is section 5 of the output, 7 becomes 5; without the flag 7 is a plain number and is
    // copied unchanged.
    if ((iheader->sh_flags & SHF_INFO_LINK) != 0) {
      info = find_link(out_obj, input_header(in_obj, iheader->sh_info),
                       iheader->sh_info);
      if (info == 0) {
        _kel_report("%B: Failed to find info section for section %d",
                    kel_diag_object(out_obj), static_cast<int>(secnum));
        // A link set above still counts as a change, so the caller may stop searching even though
        // the info section was not found.
        return changed;
      }
      oheader->sh_flags |= SHF_INFO_LINK;
    }
    oheader->sh_info = info;
    changed = true;
  }
  return changed;
}

// Whether section header H lies in program header P.
bool section_in_segment(const elf_shdr *h, const elf_phdr *p) {
  const bool tls = (h->sh_flags & SHF_TLS) != 0;
  const bool alloc = (h->sh_flags & SHF_ALLOC) != 0;
  const bool nobits = h->sh_type == SHT_NOBITS;
  const uint64_t t = p->p_type;
  // Thread-local sections belong just to loadable, TLS and relro segments, while a TLS or PT_PHDR
  // segment takes no ordinary section.
  if (tls) {
    if (t != PT_LOAD && t != PT_TLS && t != PT_GNU_RELRO) return false;
  } else if (t == PT_TLS || t == PT_PHDR) {
    return false;
  }
  if (!alloc && (t == PT_LOAD || t == PT_DYNAMIC || t == PT_GNU_EH_FRAME ||
                 t == PT_GNU_RELRO || t == PT_GNU_STACK))
    return false;
  // Thread-local data without contents takes up space in its PT_TLS segment alone. Elsewhere its
  // size counts as 0, so that it does not seem to run past the end of a loadable segment.
  const uint64_t size = tls && nobits && t != PT_TLS ? 0 : h->sh_size;
  // The start is compared first so that the unsigned difference cannot wrap. With p_offset 0x1000
  // and p_filesz 0x200, a section at 0x1180 of size 0x80 ends exactly at the limit and is in; one
  // byte more puts it out. A section without file contents is judged by address instead.
  if (!nobits && !(h->sh_offset >= p->p_offset &&
                   h->sh_offset - p->p_offset + size <= p->p_filesz))
    return false;
  if (alloc && !(h->sh_addr >= p->p_vaddr &&
                 h->sh_addr - p->p_vaddr + size <= p->p_memsz))
    return false;
  // An empty section on the border of a dynamic segment would match by the tests above. The strict
  // comparisons accept it just when it lies inside, not at either end.
  if (t == PT_DYNAMIC && h->sh_size == 0 && p->p_memsz != 0 &&
      !((nobits || (p->p_offset < h->sh_offset &&
                    h->sh_offset < p->p_offset + p->p_filesz)) &&
        (!alloc || (p->p_vaddr < h->sh_addr &&
                    h->sh_addr < p->p_vaddr + p->p_memsz))))
    return false;
  return true;
}

const elf_shdr *hdr_of(const kel_section *s) { return &esd(s)->this_hdr; }

kel_elf_segment_map *new_map(kel *obj, uint64_t count) {
  // The size of the structure already covers one section pointer, so a count of 3 adds two more.
  // Treating 0 as 1 keeps room - 1 from wrapping. The memory is zeroed, so flags and links that
  // are not set later read as 0.
  const uint64_t room = count > 0 ? count : 1;
  return static_cast<kel_elf_segment_map *>(kel_zalloc(
      obj, sizeof(kel_elf_segment_map) + (room - 1) * sizeof(kel_section *)));
}

bool includes_file_header(const elf_phdr *p, const elf_ehdr *e) {
  return p->p_offset == 0 && p->p_filesz >= e->e_ehsize;
}
bool includes_phdrs(const elf_phdr *p, const elf_ehdr *e) {
  // The segment must cover the whole table. With e_phoff 64 and nine headers of 56 bytes the table
  // ends at 568, so a segment at offset 0 needs at least 568 bytes in the file.
  return p->p_offset <= e->e_phoff &&
         p->p_offset + p->p_filesz >=
             e->e_phoff + uint64_t{e->e_phnum} * e->e_phentsize;
}

// Makes one map for each program header, in the same order. It relies on the caller having checked
// that the sections in the segments kept their addresses and sizes, because membership is tested
// on the input's headers while the output's sections are stored.
bool copy_elf_program_header(kel *in_obj, kel *out_obj) {
  kel_elf_object_data *it = kel_elf_tdata(in_obj);
  const elf_ehdr *e = &it->ehdr;
  bool paddr_valid = false;
  // Physical addresses that are zero in all the headers are taken as not given. One non-zero
  // address makes them count for the whole file, including the headers where it is 0.
  for (uint32_t i = 0; i < e->e_phnum; ++i)
    if (it->program_headers[i].p_paddr != 0) paddr_valid = true;
  kel_elf_segment_map *first = nullptr;
  kel_elf_segment_map **pm = &first;
  bool phdr_included = false;
  for (uint32_t i = 0; i < e->e_phnum; ++i) {
    const elf_phdr *p = &it->program_headers[i];
    uint64_t count = 0;
    // The sections are counted first because a map's array cannot grow. The second walk applies
    // the same test, so it stores no more than were counted.
    for (kel_section *s = in_obj->first_section; s != nullptr; s = s->next)
      if (esd(s) != nullptr && section_in_segment(hdr_of(s), p)) ++count;
    kel_elf_segment_map *m = new_map(out_obj, count);
    if (m == nullptr) return false;
    m->p_type = p->p_type;
    m->p_flags = p->p_flags;
    m->flags_valid = 1;
    m->p_paddr = p->p_paddr;
    m->paddr_valid = paddr_valid;
    m->p_align = p->p_align;
    m->align_valid = 1;
    // These two segments keep the size from their header, so it is not left to follow from the
    // sections in the map.
    if (p->p_type == PT_GNU_STACK || p->p_type == PT_GNU_RELRO) {
      m->segment_size = p->p_memsz;
      m->size_valid = 1;
    }
    m->has_file_header = includes_file_header(p, e);
    // Of the loadable segments just the first that covers the program headers is marked as holding
    // them. Segments of other types are marked whenever they cover the table.
    if (includes_phdrs(p, e) && !(p->p_type == PT_LOAD && phdr_included)) {
      m->has_program_headers = 1;
      if (p->p_type == PT_LOAD) phdr_included = true;
    }
    kel_section *lowest = nullptr;
    uint32_t k = 0;
    for (kel_section *s = in_obj->first_section; s != nullptr; s = s->next) {
      if (esd(s) == nullptr) continue;
      const elf_shdr *h = hdr_of(s);
      if (!section_in_segment(h, p)) continue;
      m->sections[k++] = s->output_section;
      if ((s->flags & KEL_SEC_ALLOC) != 0) {
        if (lowest == nullptr || s->lma < lowest->lma) lowest = s;
        // A section's load address must be as far from p_paddr as the section is from the start of
        // the segment, in the file if it is loaded and in memory if not. With p_offset 0x1000 and
        // p_paddr 0x8000, a section at offset 0x1100 must load at 0x8100. One mismatch makes the
        // physical address of the map invalid.
        const uint64_t seg_off = (s->flags & KEL_SEC_LOAD) != 0
                                     ? h->sh_offset - p->p_offset
                                     : h->sh_addr - p->p_vaddr;
        if (s->lma - p->p_paddr != seg_off) m->paddr_valid = 0;
      }
    }
    m->section_count = k;
    // The gap before the first section is kept as the room for the headers: a segment at 0x400000
    // whose lowest section is at 0x400238 gets a header size of 0x238. A segment without headers
    // records the gap from p_paddr instead.
    if (m->has_file_header && lowest != nullptr)
      m->header_size = lowest->vma - p->p_vaddr;
    else if (!m->has_file_header && !m->has_program_headers && m->paddr_valid)
      m->vaddr_offset = (lowest != nullptr ? lowest->lma : 0) - p->p_paddr;
    *pm = m;
    pm = &m->next;
  }
  output_of(out_obj)->segment_map = first;
  return true;
}

// Whether output section O of input section S fits at the map's address.
bool fits_by_lma(const kel_section *o, uint64_t base, uint64_t span,
                 bool tls_segment) {
  const uint64_t size =
      (o->flags & KEL_SEC_THREAD_LOCAL) != 0 &&
              (o->flags & KEL_SEC_HAS_CONTENTS) == 0 && !tls_segment
          ? 0
          : o->size;
  // The last test refuses a section whose end would wrap round the address space. With a base of
  // 0x1000 and a span of 0x200, a section at 0x1100 fits up to a size of 0x100.
  return o->lma >= base && o->lma - base + size <= span && o->lma + size >= o->lma;
}

// Rebuilds the segments for an output whose sections may have moved, been dropped or been resized.
// The input's program headers are tidied first, then each one left gathers its sections and
// becomes one map, or several if the sections no longer fit together. The tidying changes the
// headers of IN_OBJ in place, so code that runs later sees the merged sizes and the PT_NULL
// entries.
bool rewrite_elf_program_header(kel *in_obj, kel *out_obj) {
  kel_elf_object_data *it = kel_elf_tdata(in_obj);
  kel_elf_output_data *od = output_of(out_obj);
  const elf_ehdr *e = &it->ehdr;
  const kel_elf_backend_data *bed = bed_of(out_obj);

  if (in_obj->target == out_obj->target) {
    uint64_t page = 0;
    bool any_load = false;
    for (uint32_t i = 0; i < e->e_phnum; ++i) {
      const elf_phdr *p = &it->program_headers[i];
      if (p->p_type != PT_LOAD) continue;
      any_load = true;
      if (p->p_align > kMaxAlign) {
        _kel_report("%B: warning: segment alignment of 0x%llx is too large",
                    kel_diag_object(in_obj),
                    static_cast<unsigned long long>(p->p_align));
        continue;
      }
      if (p->p_align > page) page = p->p_align;
    }
    // The copy keeps the page size for itself; 0 (no loadable segment)
    // leaves the back end's.
    if (any_load && page != 0 && page != bed->maxpagesize)
      od->maxpagesize = page;
  }
  // This must come after the block above, which may have given the output a page size of its own.
  const uint64_t maxpage = maxpagesize(out_obj);

  // A set mark means that the section is already in a map. Marks left from earlier work would make
  // the section vanish from the new segments.
  for (kel_section *s = in_obj->first_section; s != nullptr; s = s->next)
    s->segment_mark = 0;
  if (e->e_phnum == 0) {
    od->segment_map = nullptr;
    return true;
  }
  bool paddr_valid = false;
  for (uint32_t i = 0; i < e->e_phnum; ++i)
    if (it->program_headers[i].p_paddr != 0) paddr_valid = true;

  elf_phdr *ph = it->program_headers;
  const uint32_t n = e->e_phnum;
  // The larger of the two sizes is used, so a header whose file size exceeds its memory size still
  // covers its sections.
  auto span = [](const elf_phdr *p) {
    return p->p_filesz > p->p_memsz ? p->p_filesz : p->p_memsz;
  };

  // First pass: PT_INTERP addresses, merging overlapping loads, dropping
  // PT_GNU_RELRO.  Each merge turns one header into PT_NULL, so the work
  // is bounded by n merges of n comparisons.
  for (uint32_t i = 0; i < n; ++i) {
    elf_phdr *p = &ph[i];
    // An interpreter segment with contents but no addresses could not be matched to a section by
    // address. It borrows the address of the first section with contents that lies in its file
    // range.
    if (p->p_type == PT_INTERP && p->p_vaddr == 0 && p->p_paddr == 0 &&
        p->p_memsz == 0 && p->p_filesz > 0) {
      for (kel_section *s = in_obj->first_section; s != nullptr;
           s = s->next) {
        if (esd(s) == nullptr || (s->flags & KEL_SEC_HAS_CONTENTS) == 0 ||
            s->size == 0)
          continue;
        const elf_shdr *h = hdr_of(s);
        if (h->sh_offset >= p->p_offset &&
            h->sh_offset + s->size <= p->p_offset + p->p_filesz) {
          p->p_vaddr = s->vma;
          break;
        }
      }
    } else if (p->p_type == PT_GNU_RELRO) {
      p->p_type = PT_NULL;
    }
  }
  // Each header is compared with the earlier loads once: a header merged
  // into an earlier one is done with, so the work is quadratic at most.
  for (uint32_t i = 0; i < n; ++i) {
    elf_phdr *p = &ph[i];
    if (p->p_type != PT_LOAD) continue;
    for (uint32_t j = 0; j < i && p->p_type == PT_LOAD; ++j) {
      elf_phdr *q = &ph[j];
      if (q->p_type != PT_LOAD) continue;
      // The spans are worked out again in each round because a merge may just have enlarged p.
      const uint64_t ps = span(p), qs = span(q);
      // Both the virtual and the physical ranges must overlap. The ranges are half-open, so
      // segments that merely touch stay separate.
      const bool vo =
          p->p_vaddr < q->p_vaddr + qs && q->p_vaddr < p->p_vaddr + ps;
      const bool po =
          p->p_paddr < q->p_paddr + qs && q->p_paddr < p->p_paddr + ps;
      if (!vo || !po) continue;
      const uint64_t pend = p->p_vaddr + ps, qend = q->p_vaddr + qs;
      // The segment that starts lower survives and is stretched over the other. If q covers 0x1000
      // to 0x3000 and p covers 0x2000 to 0x5000, q grows by 0x2000 and p is dropped, which also
      // ends the inner loop. If p starts first or at the same address, p survives and goes on to
      // be compared with the other earlier loads.
      if (q->p_vaddr < p->p_vaddr) {
        if (pend > qend) {
          q->p_filesz += pend - qend;
          q->p_memsz += pend - qend;
        }
        p->p_type = PT_NULL;
      } else {
        if (qend > pend) {
          p->p_filesz += qend - pend;
          p->p_memsz += qend - pend;
        }
        q->p_type = PT_NULL;
      }
    }
  }

  // The extra element keeps the request above zero bytes when the input has no sections, so a null
  // result can be read as a failure.
  std::unique_ptr<kel_section *[], decltype(&std::free)> sections(
      static_cast<kel_section **>(
          kel_malloc2(in_obj->section_count + 1, sizeof(kel_section *))),
      &std::free);
  if (sections == nullptr) return false;

  kel_elf_segment_map *first = nullptr;
  kel_elf_segment_map **pm = &first;
  kel_elf_segment_map *phdr_map = nullptr;
  uint32_t map_count = 0;
  bool phdr_included = false;
  const bool zero_paddr = bed->zero_p_paddr;
  const bool core = in_obj->format == kel_format_core;

  for (uint32_t i = 0; i < n; ++i) {
    const elf_phdr *p = &ph[i];
    if (p->p_type == PT_NULL) continue;
    const bool tls_seg = p->p_type == PT_TLS;
    auto belongs = [&](kel_section *s) {
      // A section that an earlier header placed is passed over, so the order of the headers
      // decides who gets it. This test does not set the mark itself; that happens when the section
      // enters a map.
      if (s->segment_mark || esd(s) == nullptr) return false;
      if (p->p_type == PT_GNU_STACK) return false;
      const bool tl = (s->flags & KEL_SEC_THREAD_LOCAL) != 0;
      if (tls_seg && !tl) return false;
      if (tl && p->p_type != PT_LOAD && !tls_seg) return false;
      const elf_shdr *h = hdr_of(s);
      const uint64_t size =
          tl && (s->flags & KEL_SEC_HAS_CONTENTS) == 0 && !tls_seg ? 0
                                                                   : s->size;
      bool in = false;
      if ((s->flags & KEL_SEC_ALLOC) != 0) {
        // A header without a physical address is compared by virtual address, and then the
        // section's virtual address must be used as well.
        const uint64_t base = p->p_paddr != 0 ? p->p_paddr : p->p_vaddr;
        const uint64_t addr = p->p_paddr != 0 ? s->lma : s->vma;
        in = addr >= base && addr - base + size <= span(p);
      }
      // Notes may have no memory address at all, so for them lying within the file range of the
      // segment is enough.
      if (!in && p->p_type == PT_NOTE && h->sh_type == SHT_NOTE &&
          h->sh_offset >= p->p_offset &&
          h->sh_offset - p->p_offset + s->size <= p->p_filesz)
        in = true;
      if (!in) return false;
      // An empty section at the very start of the dynamic segment is turned away unless it is
      // .dynamic itself, so that it does not become the segment's first section.
      if (p->p_type == PT_DYNAMIC && size == 0 &&
          std::strcmp(s->name, ".dynamic") != 0) {
        const uint64_t base = p->p_paddr != 0 ? p->p_paddr : p->p_vaddr;
        const uint64_t addr = p->p_paddr != 0 ? s->lma : s->vma;
        if (addr == base) return false;
      }
      return true;
    };

    uint64_t count = 0;
    kel_section *first_belonging = nullptr;
    uint32_t nsec = 0;
    for (kel_section *s = in_obj->first_section; s != nullptr; s = s->next) {
      if (!belongs(s)) continue;
      // This records the first section of the segment even if it was dropped from the output,
      // while the list below holds just those that were kept. The difference is used when the
      // physical address is chosen.
      if (first_belonging == nullptr) first_belonging = s;
      if (s->output_section != nullptr) sections[nsec++] = s;
    }
    count = nsec;

    kel_elf_segment_map *m = new_map(out_obj, count);
    if (m == nullptr) return false;
    m->p_type = p->p_type;
    m->p_flags = p->p_flags;
    m->flags_valid = 1;
    // If the segment's first section was dropped, the old physical address no longer marks the
    // start of what is left. The map's address then stays 0 and is not marked as valid.
    if (first_belonging == nullptr || first_belonging->output_section != nullptr) {
      m->p_paddr = p->p_paddr;
      m->paddr_valid = paddr_valid;
    }
    m->has_file_header = includes_file_header(p, e);
    if (includes_phdrs(p, e) && !(p->p_type == PT_LOAD && phdr_included)) {
      m->has_program_headers = 1;
      if (p->p_type == PT_LOAD) phdr_included = true;
    }

    // A header without sections still gets its map, as PT_GNU_STACK does here. An empty loadable
    // segment also draws a warning.
    if (count == 0) {
      if (p->p_type == PT_LOAD)
        _kel_report(
            "%B: warning: Empty loadable segment detected, is this "
            "intentional ?",
            kel_diag_object(in_obj));
      *pm = m;
      pm = &m->next;
      ++map_count;
      continue;
    }

    // The first attempt puts everything in one map. It notes the lowest load address that fits and
    // the first one that does not, which serve as starting points if the segment has to be split.
    uint64_t matching_lma = 0, suggested_lma = 0;
    bool have_matching = false, have_suggested = false;
    uint32_t fitted = 0;
    for (uint32_t j = 0; j < nsec; ++j) {
      kel_section *s = sections[j];
      kel_section *o = s->output_section;
      // When the input gives no physical addresses, the virtual one is used if the first section
      // lies right behind the headers. With p_vaddr 0x400000, a file header of 64 bytes and nine
      // program headers of 56, that is 0x400000 + 568, or 0x400238. Without this, sections with a
      // real load address would be compared with base 0.
      if (!paddr_valid && p->p_vaddr != 0 && !zero_paddr && j == 0 &&
          o->lma != 0 &&
          o->vma == p->p_vaddr + (m->has_file_header ? e->e_ehsize : 0) +
                        (m->has_program_headers
                             ? uint64_t{e->e_phnum} * e->e_phentsize
                             : 0))
        m->p_paddr = p->p_vaddr;
      bool fits = fits_by_lma(o, m->p_paddr, span(p), tls_seg);
      // Notes in a core file have no addresses to compare, so they fit by their type alone.
      if (!fits && p->p_type == PT_NOTE && hdr_of(s)->sh_type == SHT_NOTE &&
          core && s->vma == 0 && s->lma == 0)
        fits = true;
      // For back ends that keep p_paddr at zero the load address says nothing, so the virtual
      // address decides.
      if (!fits && zero_paddr)
        fits = o->vma >= p->p_vaddr && o->vma - p->p_vaddr + o->size <= span(p);
      if (fits) {
        m->sections[fitted++] = o;
        if (!have_matching || o->lma < matching_lma) matching_lma = o->lma;
        have_matching = true;
      } else if (!have_suggested) {
        suggested_lma = o->lma;
        have_suggested = true;
      }
    }

    if (fitted == nsec) {
      m->section_count = fitted;
      for (uint32_t j = 0; j < nsec; ++j) sections[j]->segment_mark = 1;
      // Without headers in front, the distance from p_paddr to the first section would be lost, so
      // it is kept in the map.
      if (paddr_valid && !zero_paddr && m->p_paddr != matching_lma &&
          !m->has_file_header && !m->has_program_headers)
        m->vaddr_offset = matching_lma - m->p_paddr;
      *pm = m;
      pm = &m->next;
      ++map_count;
      continue;
    }

    // Split: place the sections in passes, one map per pass.
    m->p_paddr = have_matching ? matching_lma : suggested_lma;
    m->paddr_valid = 1;
    // The map has to begin below its first section to make room for the headers. From a load
    // address of 0x10000, a 64-byte file header gives 0xffc0, and nine program headers of 56 bytes
    // then give 0xfdc8. If the address is too low for that, the header is left out of the segment,
    // as the subtraction would wrap.
    if (m->has_file_header) {
      if (m->p_paddr < e->e_ehsize)
        m->has_file_header = 0;
      else
        m->p_paddr -= e->e_ehsize;
    }
    if (m->has_program_headers) {
      const uint64_t hs = uint64_t{e->e_phnum} * e->e_phentsize;
      if (m->p_paddr < hs) {
        m->has_program_headers = 0;
      } else {
        m->p_paddr -= hs;
        phdr_map = m;
      }
    }
    uint32_t placed = 0;
    // Each pass fills one map from the sections still waiting. The first section that is turned
    // away supplies the address at which the next map starts.
    for (;;) {
      uint32_t k = 0;
      have_suggested = false;
      for (uint32_t j = 0; j < nsec; ++j) {
        kel_section *s = sections[j];
        if (s == nullptr) continue;
        kel_section *o = s->output_section;
        bool fits = fits_by_lma(o, m->p_paddr, span(p), tls_seg);
        if (!fits && p->p_type == PT_NOTE && hdr_of(s)->sh_type == SHT_NOTE &&
            core && s->vma == 0 && s->lma == 0)
          fits = true;
        bool join = false;
        if (fits) {
          if (k == 0) {
            const uint64_t expect =
                m->p_paddr + (m->has_file_header ? e->e_ehsize : 0) +
                (m->has_program_headers ? uint64_t{e->e_phnum} * e->e_phentsize
                                        : 0);
            // The first section has to lie exactly where the headers end. Later maps carry no
            // headers, so there it must lie at the start address itself. Notes in core files are
            // exempt because their addresses mean nothing.
            if (o->lma != expect && !(p->p_type == PT_NOTE && core)) {
              // The map cannot start where its first section lies.
              kel_set_error(kel_error_bad_value);
              return false;
            }
            join = true;
          } else {
            const kel_section *prev = m->sections[k - 1];
            const uint64_t prev_end = prev->lma + prev->size;
            // A section joins if it does not start before the previous one ends and the gap stays
            // within a page. With pages of 0x1000 and a previous end of 0x1234, a section at
            // 0x1800 joins, since both round up to 0x2000. One at 0x2010 rounds up to 0x3000 and
            // waits for another map.
            join = o->lma >= prev_end &&
                   round_up(prev_end, maxpage) >= round_up(o->lma, maxpage);
          }
        }
        if (join) {
          m->sections[k++] = o;
          s->segment_mark = 1;
          // An emptied slot takes the section out of the later passes, while `placed` tells when
          // none is left.
          sections[j] = nullptr;
          ++placed;
        } else if (!have_suggested) {
          suggested_lma = o->lma;
          have_suggested = true;
        }
      }
      if (k == 0) {
        // A pass that places nothing would repeat for ever.
        kel_set_error(kel_error_bad_value);
        return false;
      }
      m->section_count = k;
      *pm = m;
      pm = &m->next;
      ++map_count;
      if (placed == nsec) break;
      // How many sections the next pass will take is not known yet, so the map gets room for the
      // whole list.
      kel_elf_segment_map *next = new_map(out_obj, nsec);
      if (next == nullptr) return false;
      next->p_type = p->p_type;
      next->p_flags = p->p_flags;
      next->flags_valid = 1;
      next->p_paddr = suggested_lma;
      next->paddr_valid = paddr_valid;
      m = next;
    }
  }
  od->segment_map = first;
  // Splitting can produce more segments than the input had, and the program header table grows
  // with them. If 9 headers became 11 maps with entries of 56 bytes, the map that holds the table
  // starts 112 bytes lower. Maps that were not split do not set phdr_map and keep their address.
  if (phdr_map != nullptr && map_count > n)
    phdr_map->p_paddr -= uint64_t{map_count - n} * e->e_phentsize;
  return true;
}

}  // namespace

}  // namespace kel_elf

using namespace kel_elf;

// Carries over the file header fields first, then fills in the sh_link and sh_info values that the
// output's section headers still lack. For this it tries the input section that was copied to the
// output section, then an input header that looks the same, and last the back end's hook without
// an input header.
bool _kel_elf_copy_private_kel_data(kel *in_obj, kel *out_obj) {
  if (!is_elf(in_obj) || !is_elf(out_obj)) return true;
  kel_elf_object_data *it = kel_elf_tdata(in_obj);
  kel_elf_object_data *ot = kel_elf_tdata(out_obj);
  kel_elf_output_data *od = ot->output_data;
  if (od == nullptr) return true;
  // Flags that were set on the output earlier take precedence over those of the input.
  if (!od->flags_set) {
    ot->ehdr.e_flags = it->ehdr.e_flags;
    od->flags_set = true;
  }
  ot->gp_value = it->gp_value;
  ot->ehdr.e_ident[EI_OSABI] = it->ehdr.e_ident[EI_OSABI];
  if (it->ehdr.e_ident[EI_ABIVERSION] != 0)
    ot->ehdr.e_ident[EI_ABIVERSION] = it->ehdr.e_ident[EI_ABIVERSION];
  _kel_elf_copy_obj_attributes(in_obj, out_obj);
  // The section links can be filled in just when both header tables exist. Without them the file
  // header fields are the whole job.
  if (it->section_headers == nullptr || ot->section_headers == nullptr)
    return true;

  const kel_elf_backend_data *bed = bed_of(out_obj);
  // The first input header of each output section, so that the direct
  // mapping below costs one step per header.
  std::unique_ptr<uint32_t[], decltype(&std::free)> first_input(
      static_cast<uint32_t *>(kel_zmalloc2(ot->elf_section_count, sizeof(uint32_t))),
      &std::free);
  if (first_input == nullptr) return false;
  like_headers like(it);
  // Whether the back end's hook copies nothing from a header that links
  // nowhere (the generic hook copies secondary relocation sections only).
  const bool plain_hook =
      bed->copy_special_section_fields == nullptr ||
      bed->copy_special_section_fields == _kel_elf_copy_special_section_fields;
  // Walking downwards makes the lowest input index the last to be written, so it wins when several
  // input sections go into one output section. An entry left at 0 means that no input was found,
  // as index 0 is not a real section.
  for (uint32_t j = it->elf_section_count; j-- > 1;) {
    const elf_shdr *ih = it->section_headers[j];
    if (ih == nullptr || ih->section == nullptr) continue;
    const kel_section *o = ih->section->output_section;
    if (o == nullptr || o->owner != out_obj || esd(o) == nullptr) continue;
    const int32_t idx = esd(o)->this_idx;
    if (idx > 0 && static_cast<uint32_t>(idx) < ot->elf_section_count)
      first_input[idx] = j;
  }
  for (uint32_t i = 1; i < ot->elf_section_count; ++i) {
    elf_shdr *oh = ot->section_headers[i];
    if (oh == nullptr) continue;
    // Relocation sections of their own (dynamic ones) may name the
    // section they apply to by an info link that only the input knows.
    const bool own_reloc =
        (oh->sh_type == SHT_REL || oh->sh_type == SHT_RELA) &&
        oh->section != nullptr && oh->sh_info == 0;
    // Other types are passed over here: this loop deals with sections without contents, types from
    // SHT_LOOS up, and relocation sections that still lack their target.
    if (!(oh->sh_type == SHT_NOBITS || oh->sh_type >= SHT_LOOS || own_reloc))
      continue;
    // There is nothing to do for an empty section or for one whose two fields are both set.
    if (oh->sh_size == 0 || (oh->sh_link != 0 && oh->sh_info != 0)) continue;
    bool done = false;
    // The short search sees just headers that link somewhere, so it is valid only if the others
    // could add nothing. Another back end's hook might copy from them, and secondary relocation
    // sections are treated specially by the generic hook, so both cases take the full walk.
    const bool indexed = plain_hook && oh->sh_type != KEL_SHT_SECONDARY_RELOC;
    // The address comparison makes sure that this is the section's own header and not another
    // header that merely refers to the section.
    if (oh->section != nullptr && first_input[i] != 0 &&
        &esd(oh->section)->this_hdr == oh)
      done = copy_special_section_fields(
          in_obj, out_obj, it->section_headers[first_input[i]], oh, i);
    if (!done && oh->sh_type != SHT_NOBITS && indexed) {
      // A like input header, looked for among those with the same key
      // that link somewhere: from the others nothing would be copied.
      const uint32_t *first, *last;
      if (!like.find(oh, &first, &last)) return false;
      for (const uint32_t *j = first; j != last; ++j) {
        const elf_shdr *ih = it->section_headers[*j];
        // A header whose link and info both equal the output's would bring nothing new.
        if ((ih->sh_link != oh->sh_link || ih->sh_info != oh->sh_info) &&
            copy_special_section_fields(in_obj, out_obj, ih, oh, i)) {
          done = true;
          break;
        }
      }
    } else if (!done) {
      // The full walk also lets a NOBITS output match an input of another type, because a section
      // may lose its contents in the copy. The key search cannot do this, as the type is part of
      // the key.
      for (uint32_t j = 1; j < it->elf_section_count; ++j) {
        const elf_shdr *ih = it->section_headers[j];
        if (ih == nullptr) continue;
        if ((ih->sh_type == oh->sh_type || oh->sh_type == SHT_NOBITS) &&
            ((ih->sh_flags ^ oh->sh_flags) & ~uint64_t{SHF_INFO_LINK}) == 0 &&
            ih->sh_addralign == oh->sh_addralign &&
            ih->sh_entsize == oh->sh_entsize && ih->sh_size == oh->sh_size &&
            ih->sh_addr == oh->sh_addr &&
            (ih->sh_link != oh->sh_link || ih->sh_info != oh->sh_info)) {
          if (copy_special_section_fields(in_obj, out_obj, ih, oh, i)) {
            done = true;
            break;
          }
        }
      }
    }
    // The hook is called here with a null input header and must be able to take one. Its result is
    // ignored because there is nothing further to try.
    if (!done && oh->sh_type >= SHT_LOOS &&
        bed->copy_special_section_fields != nullptr)
      (void)bed->copy_special_section_fields(in_obj, out_obj, nullptr, oh);
  }
  return true;
}

bool _kel_elf_init_private_section_data(kel *in_obj, kel_section *isec,
                                        kel *out_obj, kel_section *osec,
                                        kel_link_info *info) {
  if (!is_elf(in_obj) || !is_elf(out_obj)) return true;
  kel_elf_section_data *od = esd(osec);
  kel_elf_section_data *id = esd(isec);
  // Without ELF data on either side there is nothing to carry over, and that does not count as a
  // failure.
  if (od == nullptr || id == nullptr) {
    KEL_ASSERT(od != nullptr);
    return true;
  }
  // Outside a link (info null) everything below applies.
  const bool final_link = false;
  (void)info;
  elf_shdr *oh = &od->this_hdr;
  const elf_shdr *ih = &id->this_hdr;
  // The input's type is taken just when the output has none yet and the flags are unchanged. With
  // other flags, for instance after the contents were removed, the old type might no longer suit
  // the section.
  if (oh->sh_type == SHT_NULL && isec->flags == osec->flags)
    oh->sh_type = ih->sh_type;
  // Bits 20 to 31 of the flags are copied without conditions. The group, compression and
  // link-order flags lie below them and are each decided separately.
  oh->sh_flags |= ih->sh_flags & 0xfff00000u;
  if (!final_link) {
    if (id->group_section == nullptr ||
        (id->group_section->flags & KEL_SEC_LINKER_CREATED) == 0) {
      oh->sh_flags |= ih->sh_flags & SHF_GROUP;
      // The pointer still leads to a section of the input. Whoever follows it has to go through
      // output_section to reach the copied members.
      od->next_in_group = id->next_in_group;
      // A member's signature name; a group section's signature symbol
      // is the copier's to give.
      if ((isec->flags & KEL_SEC_GROUP) == 0) od->group_name = id->group_name;
    }
    // When the input is being decompressed, the output receives plain contents and must not be
    // marked as compressed.
    if ((in_obj->flags & KEL_FLAG_DECOMPRESS) == 0)
      oh->sh_flags |= ih->sh_flags & SHF_COMPRESSED;
  }
  if ((ih->sh_flags & SHF_LINK_ORDER) != 0) {
    oh->sh_flags |= SHF_LINK_ORDER;
    // This too names the input's section and not its copy.
    od->linked_to = id->linked_to;
  }
  osec->uses_rela = isec->uses_rela;
  return true;
}

bool _kel_elf_copy_private_section_data(kel *in_obj, kel_section *isec,
                                        kel *out_obj, kel_section *osec) {
  if (!is_elf(in_obj) || !is_elf(out_obj)) return true;
  // Both sections must already have their ELF data here, as it is used without a test.
  elf_shdr *oh = &esd(osec)->this_hdr;
  const elf_shdr *ih = &esd(isec)->this_hdr;
  oh->sh_entsize = ih->sh_entsize;
  // In these tables sh_info is a number and not a section index: for the version tables it is the
  // count of records that the readers of versions.cpp go by. It can therefore be copied without
  // translation.
  if (ih->sh_type == SHT_SYMTAB || ih->sh_type == SHT_DYNSYM ||
      ih->sh_type == SHT_GNU_verdef || ih->sh_type == SHT_GNU_verneed)
    oh->sh_info = ih->sh_info;
  return _kel_elf_init_private_section_data(in_obj, isec, out_obj, osec,
                                            nullptr);
}

bool _kel_elf_copy_private_symbol_data(kel *in_obj, kel_symbol *isym,
                                       kel *out_obj, kel_symbol *osym) {
  if (!is_elf(in_obj) || !is_elf(out_obj)) return true;
  // The symbols may belong to other objects than the two being copied, and the casts below are
  // valid just for ELF symbols.
  if (!is_elf(isym->owner) || !is_elf(osym->owner)) return true;
  auto *ie = reinterpret_cast<kel_elf_symbol *>(isym);
  auto *oe = reinterpret_cast<kel_elf_symbol *>(osym);
  const uint32_t shndx = ie->esym.st_shndx;
  // An absolute symbol that still carries a section number names a table with no section object of
  // its own. Turning away 0 here also means that a table index that was not set cannot match
  // below.
  if (shndx == 0 || !kel_is_abs_section(isym->section)) return true;
  kel_elf_object_data *it = kel_elf_tdata(in_obj);
  // The tables can get other numbers in the output, so the number is replaced by a mark that says
  // which table is meant. A number that matches none of them is kept as it is.
  uint32_t out = shndx;
  if (shndx == it->symtab_index)
    out = SHN_MAP_SYMTAB;
  else if (shndx == it->dynsymtab_index)
    out = SHN_MAP_DYNSYMTAB;
  else if (it->output_data != nullptr && shndx == it->output_data->strtab_index)
    out = SHN_MAP_STRTAB;
  else if (it->output_data != nullptr &&
           shndx == it->output_data->shstrtab_index)
    out = SHN_MAP_SHSTRTAB;
  else
    for (kel_elf_section_list *e = it->symtab_shndx_list; e != nullptr;
         e = e->next)
      if (e->ndx == shndx) {
        out = SHN_MAP_SYMTAB_SHNDX;
        break;
      }
  oe->esym.st_shndx = out;
  return true;
}

// Adjusts groups after sections were dropped. A member counts as dropped when its output section
// equals DISCARDED, and the copying client passes null because its dropped sections have no output
// section.
bool _kel_elf_fixup_group_sections(kel *in_obj, kel_section *discarded) {
  for (kel_section *isec = in_obj->first_section; isec != nullptr;
       isec = isec->next) {
    kel_elf_section_data *d = esd(isec);
    if (d == nullptr || d->this_hdr.sh_type != SHT_GROUP ||
        d->next_in_group == nullptr)
      continue;
    kel_section *first = d->next_in_group;
    kel_section *s = first;
    uint64_t removed = 0;
    const bool group_gone = isec->output_section == discarded;
    uint64_t steps = 0;
    // The members form a ring that ends on returning to the first. The step count stops a damaged
    // ring that never comes back to it.
    while (s != nullptr && steps++ <= in_obj->section_count) {
      if (s->output_section == discarded && !group_gone) {
        // A group section holds a 4-byte index for each member, so a group of three with its
        // leading flag word takes 16 bytes, and 12 once one member is gone.
        removed += 4;
      } else if (group_gone && s->output_section != nullptr &&
                 s->output_section != discarded &&
                 esd(s->output_section) != nullptr) {
        // The group itself was dropped but this member survives, so it must stop claiming to
        // belong to a group.
        esd(s->output_section)->this_hdr.sh_flags &= ~uint64_t{SHF_GROUP};
        esd(s->output_section)->group_name = nullptr;
      }
      kel_elf_section_data *sd = esd(s);
      s = sd != nullptr ? sd->next_in_group : nullptr;
      if (s == first) break;
    }
    if (removed != 0) {
      if (discarded != nullptr) {
        // The full size is saved once and the reduction is taken from it, so running this again
        // for the same members gives the same size.
        if (isec->raw_size == 0) isec->raw_size = isec->size;
        isec->size = isec->raw_size >= removed ? isec->raw_size - removed : 0;
      } else if (isec->output_section != nullptr) {
        kel_section *o = isec->output_section;
        // Here the bytes come off the current output size, so a second run on the same copy would
        // take them off again.
        o->size = o->size >= removed ? o->size - removed : 0;
      }
    }
  }
  return true;
}

bool _kel_elf_copy_private_header_data(kel *in_obj, kel *out_obj) {
  if (!is_elf(in_obj) || !is_elf(out_obj)) return true;
  kel_elf_object_data *it = kel_elf_tdata(in_obj);
  kel_elf_output_data *od = output_of(out_obj);
  if (od == nullptr) return true;
  // A segment map that the output already has is left alone.
  if (od->segment_map == nullptr && it->program_headers != nullptr &&
      it->ehdr.e_phnum > 0) {
    bool copy = in_obj->target == out_obj->target && !bed_of(out_obj)->zero_p_paddr;
    // Dynamic or interpreter headers without address and memory size cannot be copied as they are.
    // The rebuild is chosen, which gives such an interpreter segment its address.
    for (uint32_t i = 0; copy && i < it->ehdr.e_phnum; ++i) {
      const elf_phdr *p = &it->program_headers[i];
      if ((p->p_type == PT_DYNAMIC || p->p_type == PT_INTERP) &&
          p->p_paddr == 0 && p->p_memsz == 0)
        copy = false;
    }
    if (copy) {
      for (kel_section *s = out_obj->first_section; s != nullptr; s = s->next)
        s->segment_mark = 0;
      for (uint32_t i = 0; copy && i < it->ehdr.e_phnum; ++i) {
        const elf_phdr *p = &it->program_headers[i];
        for (kel_section *s = in_obj->first_section; s != nullptr;
             s = s->next) {
          if (esd(s) == nullptr) continue;
          kel_section *o = s->output_section;
          // The mark is set before the segment test, so it shows that the output section comes
          // from an input section, whether or not a segment holds it.
          if (o != nullptr) o->segment_mark = 1;
          if (!section_in_segment(hdr_of(s), p)) continue;
          // One section in a segment that was dropped, moved, resized or given other flags is
          // enough to make the old layout unusable.
          if (o == nullptr || o->flags != s->flags || o->lma != s->lma ||
              o->vma != s->vma || o->size != s->size ||
              o->raw_size != s->raw_size ||
              o->alignment_power != s->alignment_power) {
            copy = false;
            break;
          }
        }
      }
      for (kel_section *s = out_obj->first_section; s != nullptr;
           s = s->next) {
        // An unmarked section was added by the client and is unknown to the old layout, so the
        // segments must be rebuilt. The marks are cleared in the same walk whatever the result.
        if (!s->segment_mark) copy = false;
        s->segment_mark = 0;
      }
    }
    if (copy) {
      // The input's page alignment stays with the copy.
      uint64_t page = 0;
      // The largest usable alignment among the loadable segments is taken. The rebuilding function
      // makes this choice for itself, so it is done here just for the plain copy.
      for (uint32_t i = 0; i < it->ehdr.e_phnum; ++i)
        if (it->program_headers[i].p_type == PT_LOAD &&
            it->program_headers[i].p_align > page &&
            it->program_headers[i].p_align <= kMaxAlign)
          page = it->program_headers[i].p_align;
      if (page != 0) od->maxpagesize = page;
    }
    if (!(copy ? copy_elf_program_header(in_obj, out_obj)
               : rewrite_elf_program_header(in_obj, out_obj)))
      return false;
  }
  // This comes last and with null, so members that have no output section are taken out of their
  // groups.
  return _kel_elf_fixup_group_sections(in_obj, nullptr);
}

bool _kel_elf_copy_special_section_fields(const kel *in_obj, kel *out_obj,
                                          const elf_shdr *iheader,
                                          elf_shdr *oheader) {
  // Other sections are left to the generic link search, which finds
  // their links or reports them.
  if (iheader == nullptr || iheader->sh_type != KEL_SHT_SECONDARY_RELOC)
    return false;
  if (iheader->section == nullptr || oheader->section == nullptr)
    return false;
  kel_section *osec = oheader->section;
  kel_elf_section_data *od = esd(osec);
  const kel_elf_section_data *id = esd(iheader->section);
  KEL_ASSERT(od->section_info == nullptr);
  // The relocations are shared with the input and not copied, so they must remain until the
  // output's relocations have been written.
  od->section_info = id->section_info;
  oheader->sh_type = SHT_RELA;
  kel_elf_object_data *ot = kel_elf_tdata(out_obj);
  oheader->sh_link = ot->symtab_index;
  // The relocations need a symbol table to refer to. By this point the type has already been
  // changed to SHT_RELA, and it stays so on failure.
  if (ot->symtab_index == 0) {
    _kel_report(
        "%B(%A): link section cannot be set because the output file does "
        "not have a symbol table",
        kel_diag_object(out_obj), kel_diag_section(osec));
    kel_set_error(kel_error_bad_value);
    return false;
  }
  const kel_elf_object_data *it = kel_elf_tdata(in_obj);
  const uint32_t info = iheader->sh_info;
  // sh_info names the section that the relocations apply to. It must be a real input section that
  // has a counterpart in the output, since that one's index replaces it.
  if (info == 0 || info >= it->elf_section_count ||
      it->section_headers[info] == nullptr ||
      it->section_headers[info]->section == nullptr ||
      it->section_headers[info]->section->output_section == nullptr ||
      esd(it->section_headers[info]->section->output_section) == nullptr) {
    KEL_ASSERT(false);
    return false;
  }
  kel_section *target = it->section_headers[info]->section->output_section;
  oheader->sh_info = static_cast<uint32_t>(esd(target)->this_idx);
  // Remember it with its count for the relocation writer.
  if (id->section_info != nullptr && iheader->sh_entsize != 0) {
    auto *r = static_cast<kel_elf_secondary_relocs *>(
        kel_zalloc(out_obj, sizeof(kel_elf_secondary_relocs)));
    if (r == nullptr) return false;
    r->section = osec;
    r->relocs = static_cast<kel_reloc_entry *>(id->section_info);
    // A section of 72 bytes with entries of 24 holds 3 relocations. The entry size was tested
    // above, so this does not divide by zero.
    r->count = iheader->sh_size / iheader->sh_entsize;
    kel_elf_output_data *o = ot->output_data;
    // New entries go to the front, so the list runs in the reverse of the order in which the
    // sections were copied.
    r->next = o->secondary_relocs;
    o->secondary_relocs = r;
  }
  return true;
}
