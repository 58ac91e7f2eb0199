/* kel-link's inputs: finding and opening objects, archives and
   simple-format files, and adding their symbols to the link through each
   input's own target.  Archives of a group are added again while the list
   of undefined symbols grows.  */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <kel/elf-link.h>

#include "kel-link.h"

const char *object_label(kel *obj, char *buf, size_t size) {
  if (obj->container != NULL)
    snprintf(buf, size, "%s(%s)", obj->container->filename, obj->filename);
  else
    snprintf(buf, size, "%s", obj->filename);
  return buf;
}

void trace_object(link_state *s, kel *obj) {
  if (!s->trace) return;
  char label[1024];
  printf("%s\n", object_label(obj, label, sizeof label));
}

/* Appends OBJ to the link's inputs and decides its once-only sections
   (groups and link-once sections) before its symbols are added, so that
   a symbol of a group another input already brought counts as a
   reference, not as a second definition.  */
void append_input(link_state *s, kel *obj) {
  *s->info.inputs_tail = obj;
  s->info.inputs_tail = &obj->link.next_input;
  obj->link.next_input = NULL;
  if (s->output != NULL && s->output->target->section_already_linked != NULL)
    for (kel_section *sec = obj->first_section; sec != NULL; sec = sec->next)
      s->output->target->section_already_linked(obj, sec, &s->info);
}

static void input_error(const char *name) {
  fprintf(stderr, "%s: error: %s: %s\n", program, name,
          kel_errmsg(kel_get_error()));
}

/* The path of library NAME: "-l:FILE" names the file, "-lNAME" the
   shared library libNAME.so or, failing that (or with STATIC_ONLY), the
   archive libNAME.a, searched in the -L directories in order.  */
static char *find_library(link_state *s, const char *name, bool static_only) {
  for (int i = 0; i < s->search_dir_count; ++i) {
    char path[8192];
    if (name[0] == ':') {
      snprintf(path, sizeof path, "%s/%s", s->search_dirs[i], name + 1);
      if (access(path, R_OK) == 0) return strdup(path);
      continue;
    }
    if (!static_only) {
      snprintf(path, sizeof path, "%s/lib%s.so", s->search_dirs[i], name);
      if (access(path, R_OK) == 0) return strdup(path);
    }
    snprintf(path, sizeof path, "%s/lib%s.a", s->search_dirs[i], name);
    if (access(path, R_OK) == 0) return strdup(path);
  }
  return NULL;
}

/* A file named by a library stub: absolute, or found along the -L
   directories, or relative to the current folder.  */
static char *find_stub_file(link_state *s, const char *name) {
  if (name[0] == '/' || access(name, R_OK) == 0) return strdup(name);
  for (int i = 0; i < s->search_dir_count; ++i) {
    char path[8192];
    snprintf(path, sizeof path, "%s/%s", s->search_dirs[i], name);
    if (access(path, R_OK) == 0) return strdup(path);
  }
  return strdup(name);
}

/* Whether the file OBJ was opened on is a library stub, by its first
   bytes, read through OBJ (so the file is not opened again for them).  */
static bool stub_file(kel *obj) {
  const kel_error before = kel_get_error();
  char head[512];
  const kel_file_ptr n = kel_bread(head, sizeof head - 1, obj);
  /* Recognising the file starts again from its first byte.  */
  (void)kel_seek(obj, 0, SEEK_SET);
  kel_set_error(before);
  return n > 0 && is_text_stub(head, (size_t)n);
}

/* Opens PATH as an input, or, when STUB is not null and the file is a
   library stub, sets *STUB and gives null.  */
static kel *open_input(link_state *s, const char *path, const char *format,
                       bool *stub) {
  kel *obj = kel_openr(path, format);
  if (obj == NULL) {
    input_error(path);
    return NULL;
  }
  if (stub != NULL && stub_file(obj)) {
    *stub = true;
    kel_close(obj);
    return NULL;
  }
  if (s->opened_count >= MAX_ITEMS) {
    fprintf(stderr, "%s: error: too many inputs\n", program);
    kel_close(obj);
    return NULL;
  }
  s->opened[s->opened_count++] = obj;
  /* Inputs are first tried as objects of a variant output's record (a
     VxWorks link reads VxWorks objects) or of the PE output's target (an
     import member of the other PE machine is then not reported), then as
     the listed targets.  */
  if (format == NULL && s->output != NULL &&
      (variant_record(s->output->target) || pe_output(s))) {
    obj->target = s->output->target;
    obj->target_by_default = 0;
  }
  if (kel_check_format(obj, kel_format_archive)) return obj;
  if (kel_check_format(obj, kel_format_object)) {
    if (s->output != NULL && s->output->target->flavour != kel_flavour_elf &&
        s->output->target->flavour != kel_flavour_aout && !pe_output(s) &&
        obj->target->flavour != kel_flavour_elf && s->relocatable) {
      fprintf(stderr, "%s: error: %s: -r is not supported for this input\n",
              program, path);
      return NULL;
    }
    return obj;
  }
  input_error(path);
  return NULL;
}

static bool add_one(link_state *s, kel *obj) {
  if (obj->format == kel_format_object) {
    append_input(s, obj);
    trace_object(s, obj);
  }
  if (!obj->target->link_add_symbols(obj, &s->info)) {
    input_error(obj->filename);
    return false;
  }
  return true;
}

/* Every object member of ARCHIVE, as if each were named.  */
static bool add_whole_archive(link_state *s, kel *archive) {
  kel_set_error(kel_error_none);
  for (kel *m = kel_openr_next_archived_file(archive, NULL); m != NULL;
       m = kel_openr_next_archived_file(archive, m)) {
    if (!kel_check_format(m, kel_format_object)) {
      input_error(m->filename);
      return false;
    }
    if (!add_one(s, m)) return false;
  }
  if (kel_get_error() != kel_error_none &&
      kel_get_error() != kel_error_no_more_archived_files) {
    input_error(archive->filename);
    return false;
  }
  return true;
}

static int stub_depth;

static bool add_items(link_state *s, input_item *items, int count,
                      kel **outer_group, int *outer_count);

static bool add_item_input(link_state *s, input_item *it, kel **group,
                           int *group_count, bool in_group) {
  char *found = NULL;
  const char *path = it->name;
  if (it->kind == INPUT_LIBRARY) {
    found = find_library(s, it->name, it->static_only);
    if (found == NULL) {
      fprintf(stderr, "%s: error: unable to find library -l%s\n", program,
              it->name);
      return false;
    }
    path = found;
  }
  bool stub = false;
  kel *obj = open_input(s, path, it->format, elf_output(s) ? &stub : NULL);
  if (stub) {
    input_item *sub;
    int sub_count;
    bool ok = stub_depth < 16;
    if (!ok)
      fprintf(stderr, "%s: error: %s: library stubs nest too deeply\n",
              program, path);
    ++stub_depth;
    ok = ok && add_text_stub(s, path, it, &sub, &sub_count);
    for (int i = 0; ok && i < sub_count; ++i)
      if (sub[i].kind == INPUT_FILE) {
        char *file = find_stub_file(s, sub[i].name);
        free((char *)sub[i].name);
        sub[i].name = file;
        ok = file != NULL;
      }
    ok = ok && add_items(s, sub, sub_count, in_group ? group : NULL,
                         in_group ? group_count : NULL);
    --stub_depth;
    free(found);
    /* Opened inputs keep copies of their names.  */
    for (int i = 0; sub != NULL && i < sub_count; ++i)
      free((char *)sub[i].name);
    free(sub);
    return ok;
  }
  free(found);
  if (obj == NULL) return false;
  if (obj->format == kel_format_object && obj->target->flavour == kel_flavour_elf &&
      (obj->flags & KEL_FLAG_DYNAMIC) != 0) {
    if (s->is_static || s->relocatable) {
      fprintf(stderr, "%s: error: %s: attempted static link of dynamic object\n",
              program, obj->filename);
      return false;
    }
    if (it->as_needed) kel_elf_set_dyn_lib_class(obj, KEL_ELF_DYN_AS_NEEDED);
  }
  bool ok = obj->format == kel_format_archive && it->whole_archive
                ? add_whole_archive(s, obj)
                : add_one(s, obj);
  if (!ok) return false;
  if (in_group && *group_count < MAX_ITEMS) group[(*group_count)++] = obj;
  return true;
}

/* Adds ITEMS in order.  The archives of a group are added again while the
   list of undefined symbols grows; a group inside a library stub met
   within a group joins the outer one.  */
static bool add_items(link_state *s, input_item *items, int count,
                      kel **outer_group, int *outer_count) {
  kel *local_group[MAX_ITEMS];
  kel **group = outer_group != NULL ? outer_group : local_group;
  int local_count = 0;
  int *group_count = outer_group != NULL ? outer_count : &local_count;
  int depth = outer_group != NULL ? 1 : 0;
  for (int i = 0; i < count; ++i) {
    input_item *it = &items[i];
    if (it->kind == GROUP_START) {
      if (depth++ == 0) *group_count = 0;
      continue;
    }
    if (it->kind == GROUP_END) {
      if (depth == 0 || --depth != 0) continue;
      kel_link_hash_table *table = s->info.link_hash;
      kel_link_hash_entry *tail;
      do {
        tail = table->undefined_last;
        for (int g = 0; g < *group_count; ++g)
          if (group[g]->format == kel_format_archive && !add_one(s, group[g]))
            return false;
      } while (tail != table->undefined_last);
      continue;
    }
    if (!add_item_input(s, it, group, group_count, depth != 0)) return false;
  }
  return true;
}

bool add_inputs(link_state *s) {
  if (!kel_section_already_linked_table_init()) {
    fprintf(stderr, "%s: error: %s\n", program, kel_errmsg(kel_get_error()));
    return false;
  }
  if (s->why_extract != NULL) {
    s->why = strcmp(s->why_extract, "-") == 0 ? stdout
                                               : fopen(s->why_extract, "w");
    if (s->why == NULL) {
      fprintf(stderr, "%s: error: cannot open %s\n", program, s->why_extract);
      return false;
    }
    fprintf(s->why, "reference\textracted\tsymbol\n");
  }
  return add_items(s, s->items, s->item_count, NULL, NULL);
}

void close_inputs(link_state *s) {
  for (int i = s->opened_count; i-- > 0;) kel_close(s->opened[i]);
  s->opened_count = 0;
}
