/* The plugin target: files the library cannot read itself, claimed by a
   loadable plugin that reports their symbols.  C-compatible.

   A plugin is a shared object that exports "onload" (of type
   plugin_onload_fn).  The library calls it with a transfer vector of tagged
   entries ending with KEL_PLUGIN_TAG_END; the plugin registers a claim-file
   hook through the vector and, for each file its hook claims, reports the
   file's symbols through the add-symbols entry.  The records below are the
   ones a plugin sees; their layout is fixed (the offsets are given for this
   64-bit platform).

   Where plugins come from: the plugin named with kel_plugin_set_plugin, or
   else every regular file of the folder "../lib/kel-plugins" beside the
   running program, whose path a client gives with
   kel_plugin_set_program_name.  Only regular files that are not writable by
   other users are loaded, and the folder is used only when other users
   cannot write to it either.  */
#ifndef KEL_PLUGIN_H
#define KEL_PLUGIN_H

#include <stdbool.h>
#include <stdint.h>

#include "kel/kel-config.h"
#include "kel/types.h"

KEL_BEGIN_DECLS

/* ---- What a plugin sees ---- */

/* Tags of the transfer vector's entries, in the order the vector holds
   them: message, claim-file registration, add-symbols, end.  */
#define KEL_PLUGIN_TAG_END 0
#define KEL_PLUGIN_TAG_REGISTER_CLAIM_FILE 5
#define KEL_PLUGIN_TAG_ADD_SYMBOLS 8
#define KEL_PLUGIN_TAG_MESSAGE 11

/* Results of the callbacks and of "onload": 0 is success.  */
#define KEL_PLUGIN_STATUS_OK 0
#define KEL_PLUGIN_STATUS_ERROR 1

/* Kinds of a reported symbol.  */
#define KEL_PLUGIN_KIND_DEFINED 0
#define KEL_PLUGIN_KIND_WEAK_DEFINED 1
#define KEL_PLUGIN_KIND_UNDEFINED 2
#define KEL_PLUGIN_KIND_WEAK_UNDEFINED 3
#define KEL_PLUGIN_KIND_COMMON 4

/* The file offered to a claim-file hook (40 bytes).  The file's data are
   the SIZE bytes at OFFSET of the file open on descriptor FD: a member of
   an ordinary archive is offered with the archive's descriptor.  A hook
   may move the descriptor's position; the library puts it back.  */
typedef struct plugin_input_file {
  const char *name;   /* at 0: the object's file name */
  int32_t fd;         /* at 8 */
  int64_t offset;     /* at 16 */
  int64_t size;       /* at 24 */
  void *handle;       /* at 32: passed back to add-symbols */
} plugin_input_file;

/* One reported symbol (48 bytes); the plugin owns the array and keeps it
   alive as long as the library may read the object's symbols.  */
typedef struct plugin_symbol {
  char *name;         /* at 0 */
  char *version;      /* at 8 */
  int32_t kind;       /* at 16: KEL_PLUGIN_KIND_ */
  int32_t visibility; /* at 20 */
  uint64_t size;      /* at 24 */
  char *comdat_key;   /* at 32 */
  int32_t resolution; /* at 40 */
} plugin_symbol;

/* Sets *CLAIMED non-zero when the hook claims FILE; its result is not
   used.  */
typedef int (*plugin_claim_file_hook)(const plugin_input_file *file,
                                      int *claimed);

/* Stores HOOK, replacing the hook registered before.  */
typedef int (*plugin_register_claim_file_fn)(plugin_claim_file_hook hook);

/* Reports the COUNT symbols of the file whose handle is HANDLE; called
   from the claim-file hook.  Fails (KEL_PLUGIN_STATUS_ERROR) for a handle
   other than the one offered, a negative count, a count larger than the
   file's size, or a symbol without a name; the file is then not taken as
   claimed.  */
typedef int (*plugin_add_symbols_fn)(void *handle, int count,
                                     const plugin_symbol *symbols);

/* Prints "kel plugin: ", the formatted message and a newline on the
   standard output.  LEVEL is not used.  */
typedef int (*plugin_message_fn)(int level, const char *format, ...);

/* One entry of the transfer vector (16 bytes): the tag at 0, the value at
   8.  */
typedef struct plugin_tv_entry {
  int32_t tag;
  union {
    long value;
    plugin_message_fn message;
    plugin_register_claim_file_fn register_claim_file;
    plugin_add_symbols_fn add_symbols;
  } u;
} plugin_tv_entry;

/* The plugin's "onload": non-zero refuses.  */
typedef int (*plugin_onload_fn)(plugin_tv_entry *transfer_vector);

/* ---- Settings and queries of the plugin target ---- */

/* The running program's path: an absolute path is used as given (links
   resolved); any other path stands for the running program, which is then
   found through its own executable link, never through "PATH".  Null
   forgets it.  The text is copied.  Changing it lets plugin loading be
   tried again.  */
KEL_API void kel_plugin_set_program_name(const char *path);

/* The plugin to load instead of searching the plugin folder (null: search
   the folder).  The text is copied.  Changing it lets plugin loading be
   tried again.  */
KEL_API void kel_plugin_set_plugin(const char *name);

/* True once a plugin was loaded.  */
KEL_API bool kel_plugin_specified_p(void);

/* True for the plugin target.  */
KEL_API bool kel_plugin_target_p(const kel_target *target);

/* A linker's own recogniser of the files its plugins claim (null removes
   it).  While one is installed, the plugin target asks it instead of
   loading plugins.  */
typedef const kel_target *(*kel_plugin_recogniser)(kel *obj);
KEL_API void register_ld_plugin_object_p(kel_plugin_recogniser recogniser);

/* True when a recogniser is installed and it claims OBJ.  */
KEL_API bool kel_link_plugin_object_p(kel *obj);

KEL_END_DECLS

#endif /* KEL_PLUGIN_H */
