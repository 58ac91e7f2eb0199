/* kel-link's output: creating it with its link hash table, the symbols
   the client asks for, the final link and the close that writes it.  */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kel/aout.h>

#include "kel-link.h"

static bool simple_format(const char *name) {
  static const char *const names[] = {"binary", "ihex", "srec", "symbolsrec",
                                      "tekhex", "verilog"};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
    if (strcmp(name, names[i]) == 0) return true;
  return false;
}

bool create_output(link_state *s) {
  const bool aout = s->oformat != NULL && strcmp(s->oformat, "a.out-i386-linux") == 0;
  if (!aout && (s->oformat == NULL || !simple_format(s->oformat))) {
    fprintf(stderr,
            "%s: error: %s output is not supported yet; use --oformat with "
            "binary, ihex, srec, symbolsrec or tekhex\n",
            program, s->oformat != NULL ? s->oformat : "ELF");
    return false;
  }
  if (s->relocatable && !aout) {
    fprintf(stderr, "%s: error: -r cannot be used with --oformat %s\n",
            program, s->oformat);
    return false;
  }
  kel *out = kel_openw(s->output_name, s->oformat);
  if (out == NULL || !kel_set_format(out, kel_format_object)) {
    fprintf(stderr, "%s: error: cannot open output file %s: %s\n", program,
            s->output_name, kel_errmsg(kel_get_error()));
    if (out != NULL) kel_close_all_done(out);
    return false;
  }
  s->output = out;
  kel_link_info *info = &s->info;
  info->output = out;
  info->output_kind = KEL_LINK_OUTPUT_PDE;
  if (aout) {
    /* a.out: -r relocatable, -N OMAGIC, -n NMAGIC, else demand paged
       (QMAGIC) with the text after the header in the second page.  */
    if (s->relocatable)
      info->output_kind = KEL_LINK_OUTPUT_RELOCATABLE;
    else if (s->aout_magic == 'n')
      out->flags |= KEL_FLAG_WRITE_PROTECTED_TEXT;
    else if (s->aout_magic != 'N') {
      out->flags |= KEL_FLAG_DEMAND_PAGED | KEL_FLAG_WRITE_PROTECTED_TEXT;
      if (!s->text_address_set) s->text_address = 0x1020;
      s->aout_text_set = true;
    }
  }
  info->strip = (unsigned)s->strip;
  info->discard = (unsigned)s->discard;
  info->inputs = NULL;
  info->inputs_tail = &info->inputs;
  info->link_hash = out->target->link_hash_table_create(out);
  if (info->link_hash == NULL) {
    fprintf(stderr, "%s: error: %s: cannot link to this format: %s\n",
            program, s->output_name, kel_errmsg(kel_get_error()));
    return false;
  }
  if (s->wrap_count != 0) {
    static kel_hash_table wraps;
    if (!kel_hash_table_init(&wraps, kel_hash_newfunc, sizeof(kel_hash_entry)))
      return false;
    for (int i = 0; i < s->wrap_count; ++i)
      if (kel_hash_lookup(&wraps, s->wraps[i], true, true) == NULL)
        return false;
    info->wrap_names = &wraps;
  }
  return true;
}

static bool request_symbol(link_state *s, const char *name) {
  kel_link_hash_entry *h =
      kel_link_hash_lookup(s->info.link_hash, name, true, true, false);
  if (h == NULL) {
    fprintf(stderr, "%s: error: %s: %s\n", program, name,
            kel_errmsg(kel_get_error()));
    return false;
  }
  if (h->type == kel_link_hash_new) {
    h->type = kel_link_hash_undefined;
    h->u.undef.first_ref = NULL;
    kel_link_add_undef(s->info.link_hash, h);
  }
  return true;
}

bool enter_requested_symbols(link_state *s) {
  for (int i = 0; i < s->undefined_count; ++i)
    if (!request_symbol(s, s->undefined[i])) return false;
  return s->entry == NULL || request_symbol(s, s->entry);
}

static void free_wraps(link_state *s) {
  if (s->info.wrap_names != NULL) {
    kel_hash_table_free(s->info.wrap_names);
    s->info.wrap_names = NULL;
  }
}

bool final_link_and_close(link_state *s) {
  kel *out = s->output;
  if (s->entry != NULL) {
    kel_link_hash_entry *h =
        kel_link_hash_lookup(s->info.link_hash, s->entry, false, false, true);
    if (h != NULL && (h->type == kel_link_hash_defined ||
                      h->type == kel_link_hash_defweak) &&
        h->u.def.section->output_section != NULL)
      kel_set_start_address(out, h->u.def.value +
                                     h->u.def.section->output_offset +
                                     h->u.def.section->output_section->vma);
    else
      fprintf(stderr,
              "%s: warning: cannot find entry symbol %s; not setting start "
              "address\n",
              program, s->entry);
  }
  bool ok = kel_i386linux_size_dynamic_sections(out, &s->info) &&
            out->target->final_link(out, &s->info);
  if (!ok)
    fprintf(stderr, "%s: error: final link failed: %s\n", program,
            kel_errmsg(kel_get_error()));
  if (ok && s->failed) {
    abandon_output(s);
    return true;
  }
  if (!ok) {
    abandon_output(s);
    return false;
  }
  s->output = NULL;
  if (!kel_close(out)) {
    fprintf(stderr, "%s: error: %s: %s\n", program, s->output_name,
            kel_errmsg(kel_get_error()));
    free_wraps(s);
    return false;
  }
  free_wraps(s);
  return true;
}

void abandon_output(link_state *s) {
  kel *out = s->output;
  free_wraps(s);
  if (out == NULL) return;
  s->output = NULL;
  if (out->linker_output && out->link.hash != NULL &&
      out->link.hash->destroy != NULL)
    out->link.hash->destroy(out);
  kel_close_all_done(out);
  remove(s->output_name);
}
