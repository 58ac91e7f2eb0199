/* kel-link's inputs: finding and opening objects, archives and
   simple-format files, and adding their symbols to the link through each
   input's own target.  Archives of a group are added again while the list
   of undefined symbols grows.  */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

void append_input(link_state *s, kel *obj) {
  *s->info.inputs_tail = obj;
  s->info.inputs_tail = &obj->link.next_input;
  obj->link.next_input = NULL;
}

static void input_error(const char *name) {
  fprintf(stderr, "%s: error: %s: %s\n", program, name,
          kel_errmsg(kel_get_error()));
}

/* The path of library NAME: "-l:FILE" names the file, "-lNAME" the
   archive libNAME.a, searched in the -L directories.  */
static char *find_library(link_state *s, const char *name) {
  char file[4096];
  if (name[0] == ':')
    snprintf(file, sizeof file, "%s", name + 1);
  else
    snprintf(file, sizeof file, "lib%s.a", name);
  for (int i = 0; i < s->search_dir_count; ++i) {
    char path[8192];
    snprintf(path, sizeof path, "%s/%s", s->search_dirs[i], file);
    if (access(path, R_OK) == 0) return strdup(path);
  }
  return NULL;
}

static kel *open_input(link_state *s, const char *path, const char *format) {
  kel *obj = kel_openr(path, format);
  if (obj == NULL) {
    input_error(path);
    return NULL;
  }
  if (s->opened_count >= MAX_ITEMS) {
    fprintf(stderr, "%s: error: too many inputs\n", program);
    kel_close(obj);
    return NULL;
  }
  s->opened[s->opened_count++] = obj;
  if (kel_check_format(obj, kel_format_archive)) return obj;
  if (kel_check_format(obj, kel_format_object)) {
    if (s->output != NULL && s->output->target->flavour != kel_flavour_elf &&
        s->output->target->flavour != kel_flavour_aout &&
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

bool add_inputs(link_state *s) {
  if (s->why_extract != NULL) {
    s->why = strcmp(s->why_extract, "-") == 0 ? stdout
                                               : fopen(s->why_extract, "w");
    if (s->why == NULL) {
      fprintf(stderr, "%s: error: cannot open %s\n", program, s->why_extract);
      return false;
    }
    fprintf(s->why, "reference\textracted\tsymbol\n");
  }
  kel *group[MAX_ITEMS];
  int group_count = 0;
  bool in_group = false;
  for (int i = 0; i < s->item_count; ++i) {
    input_item *it = &s->items[i];
    if (it->kind == GROUP_START) {
      in_group = true;
      group_count = 0;
      continue;
    }
    if (it->kind == GROUP_END) {
      /* Add the group's archives again while they bring new undefined
         symbols.  */
      kel_link_hash_table *table = s->info.link_hash;
      kel_link_hash_entry *tail;
      do {
        tail = table->undefined_last;
        for (int g = 0; g < group_count; ++g)
          if (group[g]->format == kel_format_archive && !add_one(s, group[g]))
            return false;
      } while (tail != table->undefined_last);
      in_group = false;
      continue;
    }
    char *found = NULL;
    const char *path = it->name;
    if (it->kind == INPUT_LIBRARY) {
      found = find_library(s, it->name);
      if (found == NULL) {
        fprintf(stderr, "%s: error: unable to find library -l%s\n", program,
                it->name);
        return false;
      }
      path = found;
    }
    kel *obj = open_input(s, path, it->format);
    free(found);
    if (obj == NULL || !add_one(s, obj)) return false;
    if (in_group && group_count < MAX_ITEMS) group[group_count++] = obj;
  }
  return true;
}

void close_inputs(link_state *s) {
  for (int i = s->opened_count; i-- > 0;) kel_close(s->opened[i]);
  s->opened_count = 0;
}
