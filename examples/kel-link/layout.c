/* kel-link's layout: once-only sections are decided, common symbols get
   their places (unless the output is relocatable), and the allocated input
   sections are placed into output sections from the -Ttext address on:
   code, read-only data, data, other allocated sections by name, then
   zero-initialised data with the commons.  Each output section is
   described by link orders.  */
#include <stdlib.h>
#include <string.h>

#include "kel-link.h"

static bool define_common(kel_link_hash_entry *h, void *data) {
  link_state *s = data;
  if (h->type != kel_link_hash_common) return true;
  if (!s->output->target->define_common_symbol(s->output, &s->info, h)) {
    fprintf(stderr, "%s: error: %s: %s\n", program, h->root.string,
            kel_errmsg(kel_get_error()));
    s->failed = true;
  }
  return true;
}

bool link_once_and_commons(link_state *s) {
  /* The once-only sections were decided as each input came in.  A
     relocatable link keeps its commons.  */
  if (!s->relocatable)
    kel_link_hash_traverse(s->info.link_hash, define_common, s);
  return !s->failed;
}

enum { CLASS_TEXT, CLASS_RODATA, CLASS_DATA, CLASS_OTHER, CLASS_BSS, CLASS_NONE };

static bool has_prefix(const char *name, const char *prefix) {
  return strncmp(name, prefix, strlen(prefix)) == 0;
}

static int section_class(const kel_section *sec) {
  if ((sec->flags & KEL_SEC_ALLOC) == 0 || (sec->flags & KEL_SEC_EXCLUDE) != 0)
    return CLASS_NONE;
  if (sec->output_section != NULL) return CLASS_NONE; /* discarded */
  if (has_prefix(sec->name, ".text")) return CLASS_TEXT;
  /* The fixup table of an a.out link lives in the data.  */
  if (strcmp(sec->name, ".linux-dynamic") == 0 &&
      sec->owner->target->flavour == kel_flavour_aout)
    return CLASS_DATA;
  if (has_prefix(sec->name, ".rodata")) return CLASS_RODATA;
  if (has_prefix(sec->name, ".data")) return CLASS_DATA;
  if (has_prefix(sec->name, ".bss") || strcmp(sec->name, "COMMON") == 0)
    return CLASS_BSS;
  return CLASS_OTHER;
}

static kel_vma align_up(kel_vma v, unsigned power) {
  kel_vma a = (kel_vma)1 << power;
  return (v + a - 1) & ~(a - 1);
}

/* The fill of the gaps of an output section: the trap byte in code, as
   the usual linkers do, zero elsewhere.  */
static uint8_t trap_byte = 0xcc, zero_byte = 0;

/* Places every input section accepted by MATCH into a new output section
   NAME; DOT is the next free address.  */
static bool place_group(link_state *s, const char *name, int cls,
                        const char *exact, kel_vma *dot) {
  kel *out = s->output;
  uint32_t flags = 0;
  unsigned power = 0;
  bool any = false;
  for (kel *in = s->info.inputs; in != NULL; in = in->link.next_input)
    for (kel_section *sec = in->first_section; sec != NULL; sec = sec->next) {
      if (section_class(sec) != cls) continue;
      if (exact != NULL && strcmp(sec->name, exact) != 0) continue;
      any = true;
      flags |= sec->flags & (KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS |
                             KEL_SEC_CODE | KEL_SEC_DATA | KEL_SEC_READONLY);
      if (sec->alignment_power > power) power = sec->alignment_power;
    }
  if (!any) return true;
  if ((flags & KEL_SEC_HAS_CONTENTS) != 0) flags |= KEL_SEC_LOAD;
  kel_section *osec = kel_make_section_with_flags(out, name, flags);
  if (osec == NULL) {
    fprintf(stderr, "%s: error: %s: %s\n", program, name,
            kel_errmsg(kel_get_error()));
    return false;
  }
  osec->alignment_power = power;
  kel_vma start = align_up(*dot, power);
  osec->vma = osec->lma = start;
  if (s->aout_text_set && cls == CLASS_TEXT) osec->vma_user_set = 1;
  kel_vma at = 0;
  for (kel *in = s->info.inputs; in != NULL; in = in->link.next_input)
    for (kel_section *sec = in->first_section; sec != NULL; sec = sec->next) {
      if (section_class(sec) != cls) continue;
      if (exact != NULL && strcmp(sec->name, exact) != 0) continue;
      kel_vma off = align_up(start + at, sec->alignment_power) - start;
      if (off > at && (flags & KEL_SEC_HAS_CONTENTS) != 0) {
        kel_link_order *gap = kel_new_link_order(out, osec);
        if (gap == NULL) return false;
        gap->type = kel_link_order_data;
        gap->offset = at;
        gap->size = off - at;
        gap->u.data.fill_size = 1;
        gap->u.data.fill =
            (flags & KEL_SEC_CODE) != 0 ? &trap_byte : &zero_byte;
      }
      sec->output_section = osec;
      sec->output_offset = off;
      if ((sec->flags & KEL_SEC_HAS_CONTENTS) != 0 && sec->size != 0) {
        kel_link_order *lo = kel_new_link_order(out, osec);
        if (lo == NULL) return false;
        lo->type = kel_link_order_indirect;
        lo->offset = off;
        lo->size = sec->size;
        lo->u.indirect.section = sec;
      }
      at = off + sec->size;
    }
  if (!kel_set_section_size(out, osec, at)) return false;
  *dot = start + at;
  return true;
}

bool place_sections(link_state *s) {
  kel *out = s->output;
  for (kel *in = s->info.inputs; in != NULL; in = in->link.next_input)
    if (in->architecture != NULL) {
      out->target->set_arch_mach(out, in->architecture->arch,
                                 in->architecture->mach);
      break;
    }
  kel_vma dot = s->text_address;
  if (!place_group(s, ".text", CLASS_TEXT, NULL, &dot) ||
      !place_group(s, ".rodata", CLASS_RODATA, NULL, &dot) ||
      !place_group(s, ".data", CLASS_DATA, NULL, &dot))
    return false;
  /* Other allocated sections, one output section per name, in the order
     the names first appear.  */
  for (kel *in = s->info.inputs; in != NULL; in = in->link.next_input)
    for (kel_section *sec = in->first_section; sec != NULL; sec = sec->next)
      if (section_class(sec) == CLASS_OTHER &&
          !place_group(s, sec->name, CLASS_OTHER, sec->name, &dot))
        return false;
  return place_group(s, ".bss", CLASS_BSS, NULL, &dot);
}
