// What the final link of a PE image does last: the data directories that
// only the link's symbols know (imports, import address table, TLS), the
// sorted x86-64 function table, and one resource tree from the inputs'.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "coff/coff-internal.h"
#include "core/diag.h"
#include "core/heap.h"
#include "kel.h"
#include "kel/coff-link.h"

using kel_coff::backend;

namespace {

// The address of a defined link symbol NAME, when it has one.
bool defined_address(kel_link_info *info, const char *name, kel_vma *address) {
  kel_link_hash_entry *h = kel_link_hash_lookup(info->link_hash, name, false, false, true);
  if (h == nullptr ||
      (h->type != kel_link_hash_defined && h->type != kel_link_hash_defweak) ||
      h->u.def.section == nullptr || h->u.def.section->output_section == nullptr)
    return false;
  *address = h->u.def.value + h->u.def.section->output_section->vma +
             h->u.def.section->output_offset;
  return true;
}

bool exists(kel_link_info *info, const char *name) {
  return kel_link_hash_lookup(info->link_hash, name, false, false, true) != nullptr;
}

// The resource sections of the inputs, laid end to end in the output's
// ".rsrc", merged into one tree.
bool merge_resources(kel *out, kel_link_info *info) {
  kel_section *rsrc = kel_get_section_by_name(out, ".rsrc");
  kel_pe_object_data *pe = kel_pe_data(out);
  if (rsrc == nullptr || rsrc->raw_size == 0 || pe == nullptr) return true;
  std::vector<uint64_t> sizes;
  for (kel *in = info->inputs; in != nullptr; in = in->link.next_input) {
    kel_section *s = kel_get_section_by_name(in, ".rsrc");
    if (s == nullptr || kel_coff::discarded_section(s)) continue;
    if (s->size == 0) kel_assert(KEL_SOURCE_NAME, __LINE__);
    sizes.push_back(s->size);
  }
  if (sizes.size() < 2) return true;
  kel_heap_ptr<uint8_t[]> image(static_cast<uint8_t *>(kel_malloc(rsrc->raw_size)));
  if (image == nullptr) return false;
  if (!kel_get_section_contents(out, rsrc, image.get(), 0, rsrc->raw_size)) {
    _kel_report("%B: unable to read the .rsrc section", kel_diag_object(out));
    return false;
  }
  const uint64_t alignment = pe->coff.link_info == nullptr        ? 512
                             : pe->pe_opthdr.FileAlignment == 0 ? 1
                                                                : pe->pe_opthdr.FileAlignment;
  kel_coff::rsrc_merged merged{};
  if (!kel_coff::rsrc_merge(out, image.get(), rsrc->raw_size, sizes,
                            rsrc->vma - pe->pe_opthdr.ImageBase, alignment, &merged))
    return false;
  if (merged.image == nullptr) return true;
  if (!kel_set_section_contents(out, rsrc, merged.image, 0, merged.size)) return false;
  rsrc->size = merged.size;
  rsrc->raw_size = merged.size;
  return true;
}

bool postscript(kel *out, void *data, bool is64) {
  auto *f = static_cast<kel_coff_final_link_info *>(data);
  kel_link_info *info = f->info;
  kel_pe_object_data *pe = kel_pe_data(out);
  if (pe == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  pe_opthdr &o = pe->pe_opthdr;
  const kel_vma image_base = o.ImageBase;
  bool result = true;
  kel_vma a = 0;

  // Imports: the import library's grouped sections, or the bounds of the
  // import address table.  Directory entries are relative addresses.
  if (exists(info, ".idata$2")) {
    if (defined_address(info, ".idata$2", &a)) {
      o.DataDirectory[PE_IMPORT_TABLE].VirtualAddress = a - image_base;
    } else {
      _kel_report("%B: unable to fill in DataDictionary[1] because .idata$2 is missing",
                  kel_diag_object(out));
      result = false;
    }
    if (defined_address(info, ".idata$4", &a)) {
      o.DataDirectory[PE_IMPORT_TABLE].Size =
          a - image_base - o.DataDirectory[PE_IMPORT_TABLE].VirtualAddress;
    } else {
      _kel_report("%B: unable to fill in DataDictionary[1] because .idata$4 is missing",
                  kel_diag_object(out));
      result = false;
    }
    if (defined_address(info, ".idata$5", &a)) {
      o.DataDirectory[PE_IMPORT_ADDRESS_TABLE].VirtualAddress = a - image_base;
    } else {
      _kel_report("%B: unable to fill in DataDictionary[12] because .idata$5 is missing",
                  kel_diag_object(out));
      result = false;
    }
    if (defined_address(info, ".idata$6", &a)) {
      o.DataDirectory[PE_IMPORT_ADDRESS_TABLE].Size =
          a - image_base - o.DataDirectory[PE_IMPORT_ADDRESS_TABLE].VirtualAddress;
    } else {
      _kel_report("%B: unable to fill in DataDictionary[PE_IMPORT_ADDRESS_TABLE (12)] because "
                  ".idata$6 is missing",
                  kel_diag_object(out));
      result = false;
    }
  } else if (defined_address(info, "__IAT_start__", &a)) {
    kel_vma end = 0;
    if (defined_address(info, "__IAT_end__", &end)) {
      o.DataDirectory[PE_IMPORT_ADDRESS_TABLE].Size = end - a;
      if (end - a != 0) o.DataDirectory[PE_IMPORT_ADDRESS_TABLE].VirtualAddress = a - image_base;
    } else {
      _kel_report("%B: unable to fill in DataDictionary[PE_IMPORT_ADDRESS_TABLE(12)] because "
                  ".idata$6 is missing",
                  kel_diag_object(out));
      result = false;
    }
  }

  // Thread-local storage.
  const char *tls = out->target->leading_char == 0 ? "_tls_used" : "__tls_used";
  if (exists(info, tls)) {
    if (defined_address(info, tls, &a)) {
      o.DataDirectory[PE_TLS_TABLE].VirtualAddress = a - image_base;
    } else {
      _kel_report("%B: unable to fill in DataDictionary[9] because __tls_used is missing",
                  kel_diag_object(out));
      result = false;
    }
    o.DataDirectory[PE_TLS_TABLE].Size = is64 ? 0x28 : 0x18;
  }

  // The x86-64 function table, sorted by begin address.
  if (is64) {
    if (kel_section *pdata = kel_get_section_by_name(out, ".pdata")) {
      const uint64_t size = pdata->raw_size != 0 ? pdata->raw_size : pdata->size;
      if (size >= 12) {
        kel_heap_ptr<uint8_t[]> buf(static_cast<uint8_t *>(kel_malloc(size)));
        if (buf == nullptr) {
          result = false;
        } else if (!kel_get_section_contents(out, pdata, buf.get(), 0, size)) {
          _kel_report("%B: unable to read the .pdata section to sort it", kel_diag_object(out));
          result = false;
        } else {
          struct entry {
            uint8_t b[12];
          };
          auto *e = reinterpret_cast<entry *>(buf.get());
          const uint64_t n = size / 12;
          auto begin_of = [](const entry &x) {
            return uint32_t{x.b[0]} | uint32_t{x.b[1]} << 8 | uint32_t{x.b[2]} << 16 |
                   uint32_t{x.b[3]} << 24;
          };
          std::stable_sort(e, e + n, [&](const entry &x, const entry &y) {
            return begin_of(x) < begin_of(y);
          });
          if (!kel_set_section_contents(out, pdata, buf.get(), 0, size)) result = false;
        }
      }
    }
  }

  if (!merge_resources(out, info)) result = false;
  return result;
}

}  // namespace

extern "C" {

KEL_API bool _kel_pei_final_link_postscript(kel *out, void *flinfo) {
  return postscript(out, flinfo, false);
}

KEL_API bool _kel_pex64i_final_link_postscript(kel *out, void *flinfo) {
  return postscript(out, flinfo, true);
}

}  // extern "C"
