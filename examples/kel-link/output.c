/* kel-link's output: creating it with its link hash table, the symbols
   the client asks for, the final link and the close that writes it.  */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kel/aout.h>
#include <kel/elf-common.h>
#include <kel/targets.h>

#include "../common/replace-file.h"
#include "kel-link.h"

/* The output file is written beside the named one and takes its place
   only when complete.  */
static replacement out_file;

static bool simple_format(const char *name) {
  static const char *const names[] = {"binary", "ihex", "srec", "symbolsrec",
                                      "tekhex", "verilog"};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
    if (strcmp(name, names[i]) == 0) return true;
  return false;
}

/* The output target of an ELF link: --oformat, else the emulation of -m
   (the names the usual linkers give them), else x86-64.  */
static const char *elf_target(const link_state *s) {
  static const struct {
    const char *emulation, *target;
  } emulations[] = {
      {"elf_x86_64", "elf64-x86-64"},
      {"elf32_x86_64", "elf32-x86-64"},
      {"elf_x86_64_fbsd", "elf64-x86-64-freebsd"},
      {"elf_x86_64_sol2", "elf64-x86-64-sol2"},
      {"elf_i386", "elf32-i386"},
      {"elf_i386_fbsd", "elf32-i386-freebsd"},
      {"elf_i386_sol2", "elf32-i386-sol2"},
      {"elf_iamcu", "elf32-iamcu"},
      {"elf_l1om", "elf64-l1om"},
      {"elf_k1om", "elf64-k1om"},
  };
  if (s->oformat != NULL) return s->oformat;
  if (s->emulation == NULL) return "elf64-x86-64";
  for (size_t i = 0; i < sizeof emulations / sizeof emulations[0]; ++i)
    if (strcmp(s->emulation, emulations[i].emulation) == 0)
      return emulations[i].target;
  return NULL;
}

/* The exported records outside the target list, which no name selects:
   the output is opened with the listed vector of the same class and
   machine, then takes the record.  */
static const struct {
  const char *name, *base;
  const kel_target *record;
} variants[] = {
    {"elf64-x86-64-freebsd", "elf64-x86-64", &x86_64_elf64_fbsd_vec},
    {"elf64-x86-64-sol2", "elf64-x86-64", &x86_64_elf64_sol2_vec},
    {"elf64-x86-64-nacl", "elf64-x86-64", &x86_64_elf64_nacl_vec},
    {"elf64-x86-64-cloudabi", "elf64-x86-64", &x86_64_elf64_cloudabi_vec},
    {"elf32-x86-64-nacl", "elf32-x86-64", &x86_64_elf32_nacl_vec},
    {"elf64-l1om-freebsd", "elf64-l1om", &l1om_elf64_fbsd_vec},
    {"elf64-k1om-freebsd", "elf64-k1om", &k1om_elf64_fbsd_vec},
    {"elf32-i386-freebsd", "elf32-i386", &i386_elf32_fbsd_vec},
    {"elf32-i386-sol2", "elf32-i386", &i386_elf32_sol2_vec},
    {"elf32-i386-nacl", "elf32-i386", &i386_elf32_nacl_vec},
    {"elf32-i386-vxworks", "elf32-i386", &i386_elf32_vxworks_vec},
};

bool variant_record(const kel_target *target) {
  for (size_t i = 0; i < sizeof variants / sizeof variants[0]; ++i)
    if (target == variants[i].record) return true;
  return false;
}

/* Opens the output NAME of target TARGET (a listed name or a variant's),
   through descriptor FD when it is not -1 (the call owns it).  */
static kel *open_output(const char *name, const char *target, int fd) {
  const char *base = target;
  const kel_target *record = NULL;
  for (size_t i = 0; i < sizeof variants / sizeof variants[0]; ++i)
    if (strcmp(target, variants[i].name) == 0) {
      base = variants[i].base;
      record = variants[i].record;
    }
  kel *out = fd != -1 ? kel_fdopenw(name, base, fd) : kel_openw(name, base);
  if (out != NULL && record != NULL) out->target = record;
  return out;
}

/* The link description of an ELF link, from the options.  */
static bool set_elf_options(link_state *s) {
  kel_link_info *info = &s->info;
  kel *out = s->output;
  info->output_kind = (unsigned)s->output_kind;
  if (s->output_kind == KEL_LINK_OUTPUT_SHARED)
    out->flags |= KEL_FLAG_DYNAMIC | KEL_FLAG_DEMAND_PAGED;
  else if (s->output_kind != KEL_LINK_OUTPUT_RELOCATABLE)
    out->flags |= KEL_FLAG_EXECUTABLE | KEL_FLAG_DEMAND_PAGED;
  info->emit_sysv_hash = s->hash_sysv;
  info->emit_bloom_hash = s->hash_gnu;
  info->new_dynamic_tags = s->new_dtags;
  info->bind_symbolic = s->bsymbolic;
  info->export_all_dynamic = s->export_dynamic;
  info->eh_frame_hdr_kind = s->eh_frame_hdr ? 1 : 0;
  info->make_relro_segment = s->relro && !s->relocatable;
  info->no_copy_relocs = s->no_copy_relocs;
  info->bnd_plt = s->bnd_plt;
  info->executable_stack = s->exec_stack == 1;
  info->non_executable_stack = s->exec_stack == 0;
  info->text_relocs_are_errors = !s->text_relocs_ok;
  info->warn_shared_text_relocs = 0;
  info->remove_unused_sections = s->gc_sections;
  info->print_removed_sections = s->print_gc_sections;
  info->keep_memory = 1;
  /* Relocations are scanned once duplicate groups and collected sections
     are known, so that what the link drops books no GOT entry, PLT entry
     or dynamic relocation.  */
  info->check_relocs_later = 1;
  info->call_nop_byte = 0x67;
  /* Undefined weak symbols of dynamic executables stay dynamic, resolved
     (to 0 when nothing defines them) by the dynamic linker.  */
  info->dynamic_undefined_weak = 1;
  info->call_nop_as_suffix = 0;
  /* A static program, or one its start-up code relocates itself
     (-static -pie, --no-dynamic-linker), names no interpreter.  */
  info->no_interpreter = s->is_static || s->no_dynamic_linker ||
                         s->output_kind == KEL_LINK_OUTPUT_SHARED;
  /* -z call-nop=, --no-ld-generated-unwind-info and
     -z nodynamic-undefined-weak change the defaults above.  */
  if (s->call_nop_byte != 0) {
    info->call_nop_byte = (uint8_t)s->call_nop_byte;
    info->call_nop_as_suffix = s->call_nop_suffix;
  }
  info->no_generated_unwind_info = s->no_unwind_info;
  if (s->no_dynamic_undefweak) info->dynamic_undefined_weak = 0;
  if (s->now) {
    info->dt_flags |= DF_BIND_NOW;
    info->dt_flags_1 |= DF_1_NOW;
  }
  /* Undefined symbols: errors in executables and with -z defs; ignored
     in shared libraries otherwise.  */
  const bool executable = s->output_kind == KEL_LINK_OUTPUT_PDE ||
                          s->output_kind == KEL_LINK_OUTPUT_PIE;
  info->unresolved_in_objects =
      executable || s->no_undefined ? 3 : 1;
  info->unresolved_in_shared_libs = 1;
  info->init_function_name = "_init";
  info->fini_function_name = "_fini";
  if (s->version_script_file != NULL &&
      !read_version_script(s, s->version_script_file))
    return false;
  if (s->dynamic_list_file != NULL &&
      !read_dynamic_list(s, s->dynamic_list_file))
    return false;
  /* Garbage collection keeps the entry and the -u symbols.  */
  static kel_sym_chain keep[MAX_ITEMS + 1];
  int k = 0;
  if (s->entry == NULL && executable) s->entry = "_start";
  if (s->entry != NULL) keep[k++].name = s->entry;
  for (int i = 0; i < s->undefined_count && k <= MAX_ITEMS; ++i)
    keep[k++].name = s->undefined[i];
  for (int i = 0; i + 1 < k; ++i) keep[i].next = &keep[i + 1];
  info->gc_keep_symbols = k != 0 ? &keep[0] : NULL;
  return true;
}

bool create_output(link_state *s) {
  const bool aout = s->oformat != NULL && strcmp(s->oformat, "a.out-i386-linux") == 0;
  const bool pe = !aout && pe_output(s);
  const bool elf = !aout && !pe && elf_output(s);
  if (pe) {
    /* A PE image or, with -r, a relocatable pei object.  */
  } else if (elf) {
    const char *target = elf_target(s);
    if (target == NULL) {
      fprintf(stderr, "%s: error: unknown emulation: %s\n", program,
              s->emulation);
      return false;
    }
    s->oformat = target;
  } else if (!aout && (s->oformat == NULL || !simple_format(s->oformat))) {
    fprintf(stderr,
            "%s: error: %s output is not supported; use --oformat with an "
            "ELF target, pei-i386, pei-x86-64, a.out-i386-linux, binary, "
            "ihex, srec, symbolsrec or tekhex\n",
            program, s->oformat);
    return false;
  }
  if (s->relocatable && !aout && !elf && !pe) {
    fprintf(stderr, "%s: error: -r cannot be used with --oformat %s\n",
            program, s->oformat);
    return false;
  }
  if (!replacement_begin(&out_file, s->output_name)) {
    fprintf(stderr, "%s: error: cannot open output file %s: %s\n", program,
            s->output_name, strerror(errno));
    return false;
  }
  kel *out = open_output(s->output_name, s->oformat, replacement_take_fd(&out_file));
  if (out == NULL || !kel_set_format(out, kel_format_object)) {
    fprintf(stderr, "%s: error: cannot open output file %s: %s\n", program,
            s->output_name, kel_errmsg(kel_get_error()));
    if (out != NULL) kel_close_all_done(out);
    replacement_abandon(&out_file);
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
    /* An address given with -Ttext is kept by the a.out layout.  */
    if (s->text_address_set) s->aout_text_set = true;
  }
  if (elf && !set_elf_options(s)) return false;
  if (pe && !pe_set_options(s)) return false;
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

/* The dynamic-link fixups of an a.out output, sized once all symbols are
   in and before the sections are placed (other outputs need nothing).  */
bool size_dynamic_sections(link_state *s) {
  if (s->output->target->flavour == kel_flavour_elf ||
      kel_i386linux_size_dynamic_sections(s->output, &s->info))
    return true;
  fprintf(stderr, "%s: error: %s: %s\n", program, s->output_name,
          kel_errmsg(kel_get_error()));
  return false;
}

/* The base file of a PE link, copied from the link's temporary file once
   the image is in place, and written as the image is.  */
static bool write_base_file(link_state *s) {
  FILE *from = s->info.base_file;
  const char *name = s->base_relocs_file;
  if (from == NULL || name == NULL) return true;
  replacement r;
  if (!replacement_begin(&r, name)) {
    fprintf(stderr, "%s: error: cannot open %s: %s\n", program, name, strerror(errno));
    return false;
  }
  int fd = replacement_take_fd(&r);
  if (fd == -1) fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  FILE *to = fd != -1 ? fdopen(fd, "wb") : NULL;
  if (to == NULL && fd != -1) close(fd);
  bool ok = to != NULL && fflush(from) == 0 && fseek(from, 0, SEEK_SET) == 0;
  char buf[8192];
  size_t n;
  while (ok && (n = fread(buf, 1, sizeof buf, from)) != 0) ok = fwrite(buf, 1, n, to) == n;
  ok = ok && !ferror(from);
  if (to != NULL && fclose(to) != 0) ok = false;
  if (!ok) {
    fprintf(stderr, "%s: error: %s: %s\n", program, name, strerror(errno));
    replacement_abandon(&r);
    return false;
  }
  if (!replacement_commit(&r, -1)) {
    fprintf(stderr, "%s: error: %s: %s\n", program, name, strerror(errno));
    return false;
  }
  return true;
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
  bool ok = out->target->final_link(out, &s->info);
  if (!ok)
    fprintf(stderr, "%s: error: final link failed: %s\n", program,
            kel_errmsg(kel_get_error()));
  else if (pe_output(s) && !pe_follow_input_attributes(s))
    ok = false;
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
    replacement_abandon(&out_file);
    free_wraps(s);
    return false;
  }
  free_wraps(s);
  if (!replacement_commit(&out_file, -1)) {
    fprintf(stderr, "%s: error: %s: %s\n", program, s->output_name,
            strerror(errno));
    return false;
  }
  return write_base_file(s);
}

void abandon_output(link_state *s) {
  kel *out = s->output;
  free_wraps(s);
  if (out == NULL) return;
  s->output = NULL;
  if (out->linker_output && out->link.hash != NULL &&
      out->link.hash->destroy != NULL)
    out->link.hash->destroy(out);
  /* The target's cleanup releases what a final link that failed had laid
     out (the section-name table among others).  */
  if (out->target->close_and_cleanup != NULL) out->target->close_and_cleanup(out);
  /* A failed link writes nothing: the named file stays as it was.  */
  kel_close_all_done(out);
  replacement_abandon(&out_file);
}
