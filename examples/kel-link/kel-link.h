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
  bool as_needed;     /* --as-needed in force */
  bool whole_archive; /* --whole-archive in force */
  bool static_only;   /* -Bstatic (or -static) in force: -l finds only .a */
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

  /* ELF options.  */
  const char *emulation;      /* -m */
  int output_kind;            /* KEL_LINK_OUTPUT_* from -static/-pie/-shared */
  bool is_static;             /* -static */
  bool pie;                   /* -pie */
  bool shared;                /* -shared */
  const char *interpreter;    /* -dynamic-linker */
  bool no_dynamic_linker;     /* --no-dynamic-linker: no ".interp" */
  const char *soname;         /* -soname */
  char *rpath;                /* -rpath, joined with ':' */
  bool new_dtags;             /* --enable-new-dtags */
  bool gc_sections;           /* --gc-sections */
  bool print_gc_sections;     /* --print-gc-sections */
  bool eh_frame_hdr;          /* --eh-frame-hdr */
  bool hash_sysv, hash_gnu;   /* --hash-style */
  bool hash_style_set;
  bool relro;                 /* -z relro (default on) */
  bool now;                   /* -z now */
  int exec_stack;             /* -z execstack 1, -z noexecstack 0, -1 unset */
  bool text_relocs_ok;        /* -z notext */
  bool no_undefined;          /* -z defs, --no-undefined */
  bool export_dynamic;        /* --export-dynamic */
  bool bsymbolic;             /* -Bsymbolic */
  bool bnd_plt;               /* --bnd-plt */
  bool no_copy_relocs;        /* -z nocopyreloc */
  bool no_unwind_info;        /* --no-ld-generated-unwind-info */
  bool no_dynamic_undefweak;  /* -z nodynamic-undefined-weak */
  int call_nop_byte;          /* -z call-nop=: the byte, 0 the default */
  bool call_nop_suffix;       /* -z call-nop=suffix-* */
  const char *dynamic_list_file;
  const char *version_script_file;

  /* PE options.  */
  int subsystem;              /* --subsystem: 2 windows, 3 console, 0 unset */
  uint64_t image_base;        /* --image-base */
  bool image_base_set;
  uint64_t stack_reserve, stack_commit; /* --stack R[,C] */
  bool stack_set, stack_commit_set;
  uint64_t heap_reserve, heap_commit;   /* --heap R[,C] */
  bool heap_set, heap_commit_set;
  const char *base_relocs_file; /* --write-base-relocs */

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
/* Whether TARGET is one of the exported records outside the target list,
   which the output takes by --oformat or -m.  */
bool variant_record(const kel_target *target);
bool enter_requested_symbols(link_state *s);
bool size_dynamic_sections(link_state *s);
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

/* script.c: the small text files a link reads: library stubs naming
   other inputs (GROUP, INPUT, AS_NEEDED), version scripts and dynamic
   lists.  */
/* Whether the N first bytes of a file, HEAD, make it a library stub.  */
bool is_text_stub(const char *head, size_t n);
bool add_text_stub(link_state *s, const char *path, const input_item *from,
                   input_item **items, int *count);
bool read_version_script(link_state *s, const char *path);
bool read_dynamic_list(link_state *s, const char *path);
void free_scripts(link_state *s);

/* elf.c: an ELF link after the inputs are added.  */
bool elf_output(const link_state *s);
bool elf_link(link_state *s);
void elf_link_done(void);

/* pe.c: a PE link after the inputs are added.  */
bool pe_output(const link_state *s);
const char *pe_target(const link_state *s);
bool pe_parse_sizes(const char *option, const char *v, uint64_t *reserve,
                    uint64_t *commit, bool *commit_set);
bool pe_set_options(link_state *s);
bool pe_link(link_state *s);
void pe_link_done(link_state *s);
bool pe_follow_input_attributes(link_state *s);

/* layout.c */
bool link_once_and_commons(link_state *s);
bool place_sections(link_state *s);

#endif
