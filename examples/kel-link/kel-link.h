/* kel-link: a linker client of the library, one file per stage.

     kel-link [options] inputs... -o OUTPUT

   Stages: create the output (output.c) and its link hash table, enter the
   -u and -e symbols, add each input's symbols (inputs.c), decide the
   once-only sections and place the common symbols, lay out the output
   sections and their link orders (layout.c), run the final link and close
   (output.c).  Link problems come through the callbacks (callbacks.c).
   Uses only the public headers.  */
#ifndef KEL_LINK_CLIENT_H
#define KEL_LINK_CLIENT_H

#include <stdbool.h>
#include <stdio.h>

#include <kel.h>

#define MAX_ITEMS 4096

typedef enum input_kind { INPUT_FILE, INPUT_LIBRARY, GROUP_START, GROUP_END } input_kind;

typedef struct input_item {
  input_kind kind;
  const char *name;   /* file name, or library name for -l */
  const char *format; /* -b in force, or null */
} input_item;

typedef struct link_state {
  /* Options. */
  const char *output_name;
  const char *oformat;
  const char *entry;
  const char *undefined[MAX_ITEMS];
  int undefined_count;
  const char *search_dirs[MAX_ITEMS];
  int search_dir_count;
  const char *wraps[MAX_ITEMS];
  int wrap_count;
  input_item items[MAX_ITEMS];
  int item_count;
  kel_vma text_address;
  bool text_address_set;
  int aout_magic;     /* a.out output: 'N' OMAGIC, 'n' NMAGIC, 0 paged */
  bool aout_text_set; /* the text address is the caller's */
  bool relocatable;
  bool trace;
  int strip;   /* KEL_LINK_STRIP_ */
  int discard; /* KEL_LINK_DISCARD_ */
  const char *why_extract;

  /* The link. */
  kel_link_info info;
  kel_link_callbacks callbacks;
  kel *output;
  kel *opened[MAX_ITEMS]; /* every object and archive opened */
  int opened_count;
  FILE *why;
  bool failed; /* a "%X" error: finish, then fail */
} link_state;

extern link_state g_link;
extern const char *program;

/* options.c */
bool parse_options(link_state *s, int argc, char **argv);

/* output.c */
bool create_output(link_state *s);
bool enter_requested_symbols(link_state *s);
bool final_link_and_close(link_state *s);
void abandon_output(link_state *s);

/* inputs.c */
bool add_inputs(link_state *s);
void close_inputs(link_state *s);
void append_input(link_state *s, kel *obj);
void trace_object(link_state *s, kel *obj);
const char *object_label(kel *obj, char *buf, size_t size);

/* callbacks.c */
void install_callbacks(link_state *s);
void report(const char *format, ...);

/* layout.c */
bool link_once_and_commons(link_state *s);
bool place_sections(link_state *s);

#endif
