// Internals of the plugin target shared with its tests.
#ifndef KEL_SIMPLE_PLUGIN_H
#define KEL_SIMPLE_PLUGIN_H

#include <cstdint>

#include "kel/plugin.h"
#include "kel/types.h"

// The object recogniser of the plugin target: the linker's recogniser when
// one is installed, else the named plugin or the plugins of the plugin
// folder.  Null, with kel_error_wrong_format, when nothing claims OBJ.
const kel_target *kel_plugin_object_p(kel *obj);

// Loads the plugin at PATH, runs its "onload" and offers OBJ to the hook it
// registers.  *STATE becomes 1 when the plugin loaded (0 otherwise); true
// when the plugin claimed OBJ.
bool try_load_plugin(const char *path, kel *obj, int *state);

// The process-wide plugin state: -1 not yet tried, 0 no plugin, 1 a plugin
// was loaded.
int kel_plugin_state();

// The plugin folder beside the running program, in BUF of SIZE bytes:
// "<program's real folder>/../lib/kel-plugins".  False without a program
// path or when the program cannot be resolved.
bool kel_plugin_directory(char *buf, uint64_t size);

#endif  // KEL_SIMPLE_PLUGIN_H
