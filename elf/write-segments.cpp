// The segment plan of an ELF output: one record per future program header,
// built from the output's sections when the client or a copy gave none.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/diag.h"
#include "elf/write-support.h"
#include "kel.h"

namespace kel_elf {

namespace {

// The record already contains one section slot, so the size adds room for the other count - 1
// pointers, and a count of 0 still gets that one slot. Zeroing matters: next, section_count and
// the *_valid flags start out clear, and the callers set only the fields they need.
kel_elf_segment_map *new_map(kel *obj, uint32_t count) {
  const size_t room = count > 0 ? count : 1;
  return static_cast<kel_elf_segment_map *>(kel_zalloc(
      obj, sizeof(kel_elf_segment_map) + (room - 1) * sizeof(kel_section *)));
}

bool starts_with(const char *s, const char *p) {
  return std::strncmp(s, p, std::strlen(p)) == 0;
}

// Builds a PT_LOAD from the half-open range [from, to) of the sorted array, so from 1 and to 3
// give a record of two sections. Only a range that starts at 0 can carry the file and program
// headers, because they lie at the front of the file, ahead of the first section.
kel_elf_segment_map *make_mapping(kel *obj, kel_section **sections,
                                  uint32_t from, uint32_t to, bool phdr) {
  kel_elf_segment_map *m = new_map(obj, to - from);
  if (m == nullptr) return nullptr;
  m->p_type = PT_LOAD;
  for (uint32_t i = from; i < to; ++i) m->sections[i - from] = sections[i];
  m->section_count = to - from;
  if (from == 0 && phdr) {
    m->has_file_header = 1;
    m->has_program_headers = 1;
  }
  return m;
}

// Matches zero-filled thread-local data such as .tbss. It has a size but takes no room in the load
// image, so the segment walk counts it as 0 bytes long.
bool tbss_like(const kel_section *s) {
  return (s->flags & KEL_SEC_THREAD_LOCAL) != 0 &&
         (s->flags & KEL_SEC_LOAD) == 0;
}

}  // namespace

// Orders by load address, then virtual address, then kind, size and list position. The segment
// walk looks only at neighbouring sections, so it depends on this order.
int elf_sort_sections(const kel_section *a, const kel_section *b) {
  if (a->lma != b->lma) return a->lma < b->lma ? -1 : 1;
  if (a->vma != b->vma) return a->vma < b->vma ? -1 : 1;
  // True for plain zero-fill sections such as .bss, which go after loaded ones at the same
  // address. Thread-local sections are not counted here, even when they are not loaded.
  const bool ta = (a->flags & (KEL_SEC_LOAD | KEL_SEC_THREAD_LOCAL)) == 0;
  const bool tb = (b->flags & (KEL_SEC_LOAD | KEL_SEC_THREAD_LOCAL)) == 0;
  if (ta != tb) return ta ? 1 : -1;
  // Two zero-fill sections keep their list order whatever their sizes, so this test has to come
  // before the size comparison.
  if (ta && a->output_index != b->output_index)
    return a->output_index < b->output_index ? -1 : 1;
  // A section that is not loaded counts as empty. A .tbss of 0x20 bytes and a loaded section of 8
  // bytes, both at 0x3000, compare as 0 and 8, so .tbss comes first and the walk can keep both in
  // one segment.
  const uint64_t sa = (a->flags & KEL_SEC_LOAD) != 0 ? a->size : 0;
  const uint64_t sb = (b->flags & KEL_SEC_LOAD) != 0 ? b->size : 0;
  if (sa != sb) return sa < sb ? -1 : 1;
  if (a->output_index != b->output_index)
    return a->output_index < b->output_index ? -1 : 1;
  return 0;
}

// Returns null for a type without a name here, and print_segment_map then formats the number
// itself.
const char *get_segment_type(uint64_t type) {
  switch (type) {
    case PT_NULL: return "NULL";
    case PT_LOAD: return "LOAD";
    case PT_DYNAMIC: return "DYNAMIC";
    case PT_INTERP: return "INTERP";
    case PT_NOTE: return "NOTE";
    case PT_SHLIB: return "SHLIB";
    case PT_PHDR: return "PHDR";
    case PT_TLS: return "TLS";
    case PT_GNU_EH_FRAME: return "EH_FRAME";
    case PT_GNU_STACK: return "STACK";
    case PT_GNU_RELRO: return "RELRO";
    default: return nullptr;
  }
}

void print_segment_map(const kel_elf_segment_map *m) {
  std::fflush(stdout);
  char buf[32];
  const char *pt = get_segment_type(m->p_type);
  if (pt == nullptr) {
    // The PT_GNU_* types fall inside the OS range too, which is why the name lookup runs first. An
    // unnamed 0x70000001 prints as LOPROC+0000001, and a value outside both ranges prints as plain
    // hex.
    if (m->p_type >= 0x70000000 && m->p_type <= 0x7fffffff)
      std::snprintf(buf, sizeof buf, "LOPROC+%7.7" PRIx64,
                    m->p_type - 0x70000000);
    else if (m->p_type >= 0x60000000 && m->p_type <= 0x6fffffff)
      std::snprintf(buf, sizeof buf, "LOOS+%7.7" PRIx64,
                    m->p_type - 0x60000000);
    else
      std::snprintf(buf, sizeof buf, "%8.8" PRIx64, m->p_type);
    pt = buf;
  }
  std::fprintf(stderr, "%s:", pt);
  for (uint32_t j = 0; j < m->section_count; ++j)
    std::fprintf(stderr, " %s", m->sections[j]->name);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

uint64_t get_program_header_size(kel *obj, kel_link_info *info) {
  kel_section *interp = kel_get_section_by_name(obj, ".interp");
  // A loaded .interp accounts for two entries, PT_PHDR and PT_INTERP. The other two are left for
  // load segments, whose real number is not known yet.
  uint64_t segs =
      interp != nullptr && (interp->flags & KEL_SEC_LOAD) != 0 ? 4 : 2;
  if (kel_get_section_by_name(obj, ".dynamic") != nullptr) ++segs;
  if (info != nullptr && info->make_relro_segment) ++segs;
  const kel_elf_output_data *od = output_of(obj);
  if (od->eh_frame_hdr != nullptr) ++segs;
  if (od->stack_flags != 0) ++segs;
  bool tls = false;
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next) {
    if ((s->flags & KEL_SEC_THREAD_LOCAL) != 0) tls = true;
    if ((s->flags & KEL_SEC_LOAD) != 0 && starts_with(s->name, ".note")) {
      ++segs;
      // A run of 4-byte aligned notes is counted once, since the builder can put such a run into
      // one PT_NOTE. Advancing s here makes the outer loop continue after the run.
      if (s->alignment_power == 2)
        while (s->next != nullptr && (s->next->flags & KEL_SEC_LOAD) != 0 &&
               starts_with(s->next->name, ".note") &&
               s->next->alignment_power == 2)
          s = s->next;
    }
  }
  if (tls) ++segs;
  const kel_elf_backend_data *bed = bed_of(obj);
  if (bed->additional_program_headers != nullptr) {
    const int a = bed->additional_program_headers(obj, info);
    // The hook returns a count, with -1 for failure. That must be caught before the cast, which
    // would turn it into a huge unsigned number.
    if (a == -1) _kel_abort("elf", __LINE__, "get_program_header_size");
    segs += static_cast<uint64_t>(a);
  }
  return segs * size_info_of(obj)->sizeof_phdr;
}

}  // namespace kel_elf

using namespace kel_elf;

kel_elf_segment_map *_kel_elf_make_dynamic_segment(kel *obj,
                                                   kel_section *dynsec) {
  kel_elf_segment_map *m = new_map(obj, 1);
  if (m == nullptr) return nullptr;
  m->p_type = PT_DYNAMIC;
  m->section_count = 1;
  m->sections[0] = dynsec;
  return m;
}

elf_phdr *_kel_elf_find_segment_containing_section(kel *obj,
                                                   kel_section *sec) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  if (t == nullptr || t->output_data == nullptr ||
      t->program_headers == nullptr)
    return nullptr;
  // The header table and the segment map are walked in step, so entry n of one must describe
  // record n of the other. The first match in map order wins: in a plan built below, .interp
  // yields its PT_INTERP header rather than the PT_LOAD that also holds it.
  elf_phdr *p = t->program_headers;
  uint32_t n = 0;
  for (kel_elf_segment_map *m = t->output_data->segment_map; m != nullptr;
       m = m->next, ++p, ++n) {
    // Stops the walk before p leaves the header table when the map is longer than e_phnum.
    if (n >= t->ehdr.e_phnum) break;
    for (uint32_t i = m->section_count; i-- > 0;)
      if (m->sections[i] == sec) return p;
  }
  return nullptr;
}

// Works in two stages: it builds a plan if none is set, then cleans whichever plan is in place,
// lets the back end change it and records the table size. A false return while building leaves
// od->segment_map null, because the new list is attached only once it is complete.
bool _kel_elf_map_sections_to_segments(kel *obj, kel_link_info *info) {
  kel_elf_output_data *od = output_of(obj);
  const kel_elf_size_info *si = size_info_of(obj);
  bool built = false;
  // Has to be noted before the build below fills in segment_map, or a built plan would look like a
  // supplied one.
  if (info != nullptr) info->segment_map_supplied = od->segment_map != nullptr;
  if (od->segment_map == nullptr && obj->section_count != 0) {
    built = true;
    kel_section **sections = static_cast<kel_section **>(
        kel_malloc2(obj->section_count, sizeof(kel_section *)));
    if (sections == nullptr) return false;
    // Frees the scratch array on each of the early returns below as well as at the normal end of
    // the block.
    struct freer {
      kel_section **p;
      ~freer() { std::free(p); }
    } free_sections{sections};

    const unsigned bits = obj->architecture != nullptr &&
                                  obj->architecture->bits_per_address > 0 &&
                                  obj->architecture->bits_per_address < 64
                              ? static_cast<unsigned>(
                                    obj->architecture->bits_per_address)
                              : 64;
    // Addresses are compared modulo the width of the architecture. The 64-bit case is split off
    // because shifting a 64-bit value by 64 is undefined.
    const uint64_t addr_mask =
        bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    uint64_t wrap_to = 0;
    uint32_t count = 0;
    for (kel_section *s = obj->first_section; s != nullptr; s = s->next) {
      if ((s->flags & KEL_SEC_ALLOC) == 0) continue;
      if (count >= obj->section_count) {
        KEL_ASSERT(count < obj->section_count);
        break;
      }
      sections[count++] = s;
      const uint64_t lma = s->lma & addr_mask;
      const uint64_t end = (s->lma + s->size) & addr_mask;
      // Catches a section that runs past the top of the address space. With 32-bit addresses, lma
      // 0xfffff000 and size 0x2000 give end 0x1000, so memory below 0x1000 is taken and the
      // headers must not be placed there.
      if (end < lma) wrap_to = end;
    }
    // A stable order: equal keys keep the list order.
    for (uint32_t i = 0; i < count; ++i) sections[i]->output_index =
        static_cast<int32_t>(i);
    // qsort gives no promise about equal elements, so the comparison falls back on the
    // output_index values just assigned.
    std::qsort(sections, count, sizeof *sections,
               [](const void *a, const void *b) {
                 return elf_sort_sections(
                     *static_cast<kel_section *const *>(a),
                     *static_cast<kel_section *const *>(b));
               });

    kel_elf_segment_map *mfirst = nullptr;
    // pm points at the link to fill next, so append adds at the tail and the list keeps the order
    // in which the segments are created.
    kel_elf_segment_map **pm = &mfirst;
    auto append = [&](kel_elf_segment_map *m) {
      *pm = m;
      pm = &m->next;
    };

    kel_section *interp = kel_get_section_by_name(obj, ".interp");
    if (interp != nullptr && (interp->flags & KEL_SEC_LOAD) != 0) {
      // ELF requires PT_PHDR and PT_INTERP to come before any loadable segment, so both are
      // appended before the section walk.
      kel_elf_segment_map *m = new_map(obj, 0);
      if (m == nullptr) return false;
      m->p_type = PT_PHDR;
      m->p_flags = PF_R | PF_X;
      m->flags_valid = 1;
      m->has_program_headers = 1;
      append(m);
      m = new_map(obj, 1);
      if (m == nullptr) return false;
      m->p_type = PT_INTERP;
      m->section_count = 1;
      m->sections[0] = interp;
      append(m);
    }

    const uint64_t page = maxpagesize(obj);
    kel_section *dynsec = kel_get_section_by_name(obj, ".dynamic");
    if (dynsec != nullptr && (dynsec->flags & KEL_SEC_LOAD) == 0)
      dynsec = nullptr;
    const bool demand = (obj->flags & KEL_FLAG_DEMAND_PAGED) != 0;

    if (count > 0) {
      bool phdr_in_segment = false;
      if (demand) {
        // All ones means that no table size has been settled yet, so the estimate is used.
        uint64_t hsize = od->phdr_size == ~uint64_t{0}
                             ? get_program_header_size(obj, info)
                             : od->phdr_size;
        hsize += si->sizeof_ehdr;
        const uint64_t lma0 = sections[0]->lma & addr_mask;
        // The headers join the first segment only if they fit below the first section, within its
        // page, and clear of any wrapped section. Take 0x190 bytes of headers and 0x1000-byte
        // pages: a first section at 0x400190 just leaves room, while one at 0x400100 does not, as
        // 0x190 > 0x100.
        phdr_in_segment = hsize <= lma0 && hsize % page <= lma0 % page &&
                          wrap_to <= round_down(lma0, page);
      }
      kel_section *last = sections[0];
      uint64_t last_size = tbss_like(last) ? 0 : last->size;
      bool writable = (last->flags & KEL_SEC_READONLY) == 0;
      uint32_t start = 0;
      for (uint32_t i = 1; i < count; ++i) {
        kel_section *hdr = sections[i];
        const uint64_t e = last->lma + last_size;
        bool new_segment;
        // One program header holds a single virtual and a single physical start address, so its
        // sections must share the same distance between the two.
        if (last->lma - last->vma != hdr->lma - hdr->vma) {
          new_segment = true;
        } else if (hdr->lma < e || e < last->lma) {
          // The section overlaps the end of the previous one, or that end wrapped around the
          // address space.
          new_segment = true;
        } else {
          uint64_t a = round_up(e, page);
          // Looks for a gap of at least one whole page. If the last section ends at 0x1234 with
          // 0x1000-byte pages, a becomes 0x3000, so a section at 0x2ff0 passes this test and one
          // at 0x3000 starts a new segment. When rounding overflowed, page - 1 is the wrapped sum,
          // which a section near the top of memory fails to exceed, so no gap is seen.
          a = a == ~uint64_t{0} ? page - 1 : a + page;
          if (a > last->lma && a <= hdr->lma) {
            new_segment = true;
          } else if ((last->flags & (KEL_SEC_LOAD | KEL_SEC_THREAD_LOCAL)) ==
                         0 &&
                     (hdr->flags & (KEL_SEC_LOAD | KEL_SEC_THREAD_LOCAL)) !=
                         0 &&
                     !(demand && round_down(e - 1, page) ==
                                     round_down(hdr->lma, page))) {
            // Zero-fill memory can only be the tail of a segment, so a loaded section placed after
            // .bss would force the .bss to occupy file space. An output that is demand paged
            // accepts this when both touch the same page.
            new_segment = true;
          } else if (!demand) {
            new_segment = false;
          } else {
            // Splits read-only from writable data unless they share a page. If read-only data ends
            // at 0x1234, a writable section at 0x1300 stays in the segment, while one at 0x2010
            // gets its own.
            new_segment = !writable &&
                          (hdr->flags & KEL_SEC_READONLY) == 0 &&
                          round_down(e - 1, page) != round_down(hdr->lma, page);
          }
        }
        // The callback receives the decision made so far, and its answer replaces it, even where
        // the addresses called for a split.
        if (info != nullptr && info->callbacks != nullptr &&
            info->callbacks->new_segment_override != nullptr)
          new_segment = info->callbacks->new_segment_override(
              info, obj, hdr, last, new_segment);
        if (!new_segment) {
          // Once a writable section has joined, the segment stays writable, and later writable
          // sections no longer cause a split.
          if ((hdr->flags & KEL_SEC_READONLY) == 0) writable = true;
        } else {
          kel_elf_segment_map *m =
              make_mapping(obj, sections, start, i, phdr_in_segment);
          if (m == nullptr) return false;
          append(m);
          writable = (hdr->flags & KEL_SEC_READONLY) == 0;
          start = i;
          phdr_in_segment = false;
        }
        last = hdr;
        last_size = tbss_like(hdr) ? 0 : hdr->size;
      }
      // A .tbss left alone at the end gets no PT_LOAD, since it has nothing to load; the PT_TLS
      // built below still covers it.
      if (!(count - start == 1 && tbss_like(sections[start]))) {
        kel_elf_segment_map *m =
            make_mapping(obj, sections, start, count, phdr_in_segment);
        if (m == nullptr) return false;
        append(m);
      }
    }

    if (dynsec != nullptr) {
      kel_elf_segment_map *m = _kel_elf_make_dynamic_segment(obj, dynsec);
      if (m == nullptr) return false;
      append(m);
    }

    // Notes, and the thread-local sections.
    uint32_t tls_count = 0;
    kel_section *first_tls = nullptr;
    for (kel_section *s = obj->first_section; s != nullptr; s = s->next) {
      if ((s->flags & KEL_SEC_LOAD) != 0 && starts_with(s->name, ".note")) {
        uint32_t n = 1;
        kel_section *e = s;
        // Notes share a segment only if each starts where the previous one ends, rounded up to 4.
        // A note at 0x200 of 0x1e bytes ends at 0x21e, so the next one must be at 0x220. Notes
        // with another alignment get a segment each.
        if (s->alignment_power == 2)
          while (e->next != nullptr && e->next->alignment_power == 2 &&
                 (e->next->flags & KEL_SEC_LOAD) != 0 &&
                 starts_with(e->next->name, ".note") &&
                 e->next->lma == round_up(e->lma + e->size, 4)) {
            e = e->next;
            ++n;
          }
        kel_elf_segment_map *m = new_map(obj, n);
        if (m == nullptr) return false;
        m->p_type = PT_NOTE;
        m->section_count = n;
        kel_section *x = s;
        for (uint32_t j = 0; j < n; ++j, x = x->next) {
          KEL_ASSERT((x->flags & KEL_SEC_THREAD_LOCAL) == 0);
          m->sections[j] = x;
        }
        append(m);
        // Continues after the run, so that its members do not start PT_NOTE segments of their own.
        s = e;
      }
      if ((s->flags & KEL_SEC_THREAD_LOCAL) != 0) {
        if (first_tls == nullptr) first_tls = s;
        ++tls_count;
      }
    }
    if (tls_count > 0) {
      kel_elf_segment_map *m = new_map(obj, tls_count);
      if (m == nullptr) return false;
      m->p_type = PT_TLS;
      m->p_flags = PF_R;
      m->flags_valid = 1;
      kel_section *x = first_tls;
      bool adjacent = true;
      // PT_TLS describes one contiguous template, so the thread-local sections must follow each
      // other in the section list. The walk expects tls_count of them in a row from the first, and
      // any other section or the end of the list breaks the run.
      for (uint32_t j = 0; j < tls_count; ++j, x = x->next) {
        if (x == nullptr || (x->flags & KEL_SEC_THREAD_LOCAL) == 0) {
          adjacent = false;
          break;
        }
        m->sections[j] = x;
      }
      if (!adjacent) {
        _kel_report("%B: TLS sections are not adjacent:",
                    kel_diag_object(obj));
        uint32_t seen = 0;
        // Lists the sections from the first to the last thread-local one, so the user can see
        // which others lie between them.
        for (kel_section *y = first_tls; y != nullptr && seen < tls_count;
             y = y->next) {
          if ((y->flags & KEL_SEC_THREAD_LOCAL) != 0) {
            _kel_report("\t    TLS: %A", kel_diag_section(y));
            ++seen;
          } else {
            _kel_report("\tnon-TLS: %A", kel_diag_section(y));
          }
        }
        kel_set_error(kel_error_bad_value);
        return false;
      }
      m->section_count = tls_count;
      append(m);
    }

    if (od->eh_frame_hdr != nullptr &&
        od->eh_frame_hdr->output_section != nullptr &&
        (od->eh_frame_hdr->output_section->flags & KEL_SEC_LOAD) != 0) {
      kel_elf_segment_map *m = new_map(obj, 1);
      if (m == nullptr) return false;
      m->p_type = PT_GNU_EH_FRAME;
      m->section_count = 1;
      m->sections[0] = od->eh_frame_hdr->output_section;
      append(m);
    }
    if (od->stack_flags != 0) {
      // PT_GNU_STACK holds no sections; it only carries the stack's permissions and, when given,
      // its alignment and size.
      kel_elf_segment_map *m = new_map(obj, 0);
      if (m == nullptr) return false;
      m->p_type = PT_GNU_STACK;
      m->p_flags = od->stack_flags;
      m->flags_valid = 1;
      if (bed_of(obj)->stack_align != 0) {
        m->p_align = bed_of(obj)->stack_align;
        m->align_valid = 1;
      }
      if (info != nullptr && info->stack_size > 0) {
        m->segment_size = static_cast<uint64_t>(info->stack_size);
        m->size_valid = 1;
      }
      append(m);
    }
    if (info != nullptr && info->make_relro_segment) {
      // The first load segment that starts inside the region and holds
      // loaded contents is the one to protect.
      bool found = false;
      for (kel_elf_segment_map *l = mfirst; l != nullptr && !found;
           l = l->next) {
        if (l->p_type != PT_LOAD || l->section_count == 0) continue;
        const kel_vma start = l->sections[0]->vma;
        if (start < info->relro_region_start || start >= info->relro_region_end)
          continue;
        // A segment of nothing but zero-fill sections does not count, so no PT_GNU_RELRO is made
        // on its account.
        for (uint32_t i = l->section_count; i-- > 0;)
          if ((l->sections[i]->flags & (KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS)) ==
              (KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS)) {
            found = true;
            break;
          }
      }
      if (found) {
        kel_elf_segment_map *m = new_map(obj, 0);
        if (m == nullptr) return false;
        m->p_type = PT_GNU_RELRO;
        append(m);
      }
    }
    od->segment_map = mfirst;
  }

  // Clean the plan.
  for (kel_elf_segment_map **pm = &od->segment_map; *pm != nullptr;) {
    // Surviving sections are packed to the front of the same array in their old order, which works
    // because k never passes j.
    kel_elf_segment_map *m = *pm;
    uint32_t k = 0;
    for (uint32_t j = 0; j < m->section_count; ++j) {
      kel_section *s = m->sections[j];
      if ((s->flags & KEL_SEC_EXCLUDE) != 0) continue;
      if (m->p_type == PT_LOAD && (s->flags & KEL_SEC_ALLOC) == 0) continue;
      m->sections[k++] = s;
    }
    m->section_count = k;
    // Only a plan built here loses its empty load segments. A supplied one keeps them, since
    // whoever gave it may want the header.
    if (built && m->p_type == PT_LOAD && k == 0)
      *pm = m->next;
    else
      pm = &m->next;
  }

  const kel_elf_backend_data *bed = bed_of(obj);
  // Runs after the cleaning and before the count, so headers that the back end adds or removes are
  // reflected in phdr_size.
  if (bed->modify_segment_map != nullptr && !bed->modify_segment_map(obj, info))
    return false;
  uint64_t n = 0;
  for (kel_elf_segment_map *m = od->segment_map; m != nullptr; m = m->next)
    ++n;
  od->phdr_size = n * si->sizeof_phdr;
  return true;
}
