// The plugin target: files the library cannot read itself, claimed by a
// loadable plugin.  Recognition loads the named plugin, or every regular
// file of the plugin folder beside the running program, hands each plugin
// a transfer vector of callbacks and offers the file to the claim-file
// hook the plugin registers.  A claimed file is an object whose symbols are
// the ones the plugin reported; it has no sections of its own.  Archives of
// such files go through the generic archive code with SysV/COFF maps.
//
// Plugins run inside the client, so what gets loaded is decided by the
// client alone: the plugin folder is found from the running program's own
// executable link or an absolute program path (never by a lookup through
// "PATH"), a folder or plugin file that other users can write to is not
// used, and a plugin named by a bare file name is the file in the current
// folder, not one found through the loader's search path.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "core/archive/archive.h"
#include "core/diag.h"
#include "core/owner.h"
#include "core/target-defaults.h"
#include "kel.h"
#include "simple/plugin.h"

namespace {

static_assert(sizeof(plugin_tv_entry) == 16 && offsetof(plugin_tv_entry, tag) == 0 &&
              offsetof(plugin_tv_entry, u) == 8);
static_assert(sizeof(plugin_input_file) == 40 && offsetof(plugin_input_file, name) == 0 &&
              offsetof(plugin_input_file, fd) == 8 &&
              offsetof(plugin_input_file, offset) == 16 &&
              offsetof(plugin_input_file, size) == 24 &&
              offsetof(plugin_input_file, handle) == 32);
static_assert(sizeof(plugin_symbol) == 48 && offsetof(plugin_symbol, name) == 0 &&
              offsetof(plugin_symbol, version) == 8 &&
              offsetof(plugin_symbol, kind) == 16 &&
              offsetof(plugin_symbol, visibility) == 20 &&
              offsetof(plugin_symbol, size) == 24 &&
              offsetof(plugin_symbol, comdat_key) == 32 &&
              offsetof(plugin_symbol, resolution) == 40);

// The source name of this target's consistency reports.
constexpr const char *source_name = "plugin";

constexpr size_t path_max = PATH_MAX;

// The symbols a plugin reported for one object: the object's format data.
// The array belongs to the plugin.
struct plugin_data {
  long count;
  const plugin_symbol *symbols;
};

// A file that was refused or failed to load, so that it is reported once
// and not tried again.  A file put in its place, or changed in its
// contents or permissions, counts as another.
struct file_id {
  dev_t dev;
  ino_t ino;
  int64_t size;
  int64_t mtime_sec, mtime_nsec;
  int64_t ctime_sec, ctime_nsec;

  bool operator==(const file_id &) const = default;
};

enum class program_kind { none, absolute, running };

// Process-wide state of the plugin target.
struct plugin_globals {
  program_kind program = program_kind::none;
  char program_path[path_max] = {};
  bool named = false;
  bool name_too_long = false;
  char plugin_name[path_max] = {};
  // -1 not yet tried, 0 no plugin, 1 a plugin was loaded.
  int state = -1;
  kel_plugin_recogniser ld_recogniser = nullptr;
  plugin_claim_file_hook claim_file = nullptr;
  // The object offered to a claim-file hook at present, the size of its
  // data, and whether the symbols reported for it were refused.
  kel *offered = nullptr;
  uint64_t offered_size = 0;
  bool refused = false;
  // The last object claimed and the symbols reported for it, which a
  // second recognition of that object (the format scan recognises the
  // chosen target again after trying later ones) takes back.
  kel *last_claimed = nullptr;
  uint32_t last_claimed_id = 0;
  void *last_claimed_data = nullptr;
  file_id reported[64] = {};
  unsigned reported_count = 0;
  // The sections of every plugin object's symbols: only their names and
  // flags are set.
  kel_section text_placeholder = {};
  kel_section common_placeholder = {};
};

constinit plugin_globals globals{};

file_id id_of(const struct stat &st) {
  return {st.st_dev,         st.st_ino,           static_cast<int64_t>(st.st_size),
          st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
}

bool already_reported(const struct stat &st) {
  const file_id id = id_of(st);
  for (unsigned i = 0; i < globals.reported_count; ++i)
    if (globals.reported[i] == id) return true;
  return false;
}

void remember(const struct stat &st) {
  if (globals.reported_count < sizeof globals.reported / sizeof globals.reported[0])
    globals.reported[globals.reported_count++] = id_of(st);
}

// ---- The callbacks offered to a plugin ----

__attribute__((format(printf, 2, 3))) int plugin_message(int, const char *format,
                                                         ...) {
  std::fputs("kel plugin: ", stdout);
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
  }
  std::fputc('\n', stdout);
  return KEL_PLUGIN_STATUS_OK;
}

int register_claim_file(plugin_claim_file_hook hook) {
  globals.claim_file = hook;
  return KEL_PLUGIN_STATUS_OK;
}

// Takes the symbols of the object being offered.  The count is bounded by
// the size of the file's data (every symbol is described somewhere in it),
// so that a wrong count never sizes the symbol table.
int add_symbols(void *handle, int count, const plugin_symbol *symbols) {
  kel *obj = static_cast<kel *>(handle);
  if (obj == nullptr || obj != globals.offered) {
    _kel_report_untranslated("plugin reported symbols for a file it was not offered");
    // The file being offered, if any, gets no symbols: its claim fails.
    globals.refused = globals.offered != nullptr;
    return KEL_PLUGIN_STATUS_ERROR;
  }
  auto refuse = [obj]() {
    globals.refused = true;
    obj->format_data = nullptr;
    obj->flags &= ~KEL_FLAG_SYMBOLS;
    return KEL_PLUGIN_STATUS_ERROR;
  };
  if (count < 0 || static_cast<uint64_t>(count) > globals.offered_size) {
    _kel_report_untranslated("%B: plugin reported %d symbols for %" PRIu64
                             " bytes of input",
                             kel_diag_object(obj), count, globals.offered_size);
    return refuse();
  }
  if (count > 0 && symbols == nullptr) {
    _kel_report_untranslated("%B: plugin reported %d symbols without a table",
                             kel_diag_object(obj), count);
    return refuse();
  }
  for (int i = 0; i < count; ++i)
    if (symbols[i].name == nullptr) {
      _kel_report_untranslated("%B: plugin reported symbol %d without a name",
                               kel_diag_object(obj), i);
      return refuse();
    }
  auto *data = static_cast<plugin_data *>(kel_alloc(obj, sizeof(plugin_data)));
  if (data == nullptr) return refuse();
  data->count = count;
  data->symbols = symbols;
  obj->format_data = data;
  if (count != 0) obj->flags |= KEL_FLAG_SYMBOLS;
  return KEL_PLUGIN_STATUS_OK;
}

// ---- Offering a file ----

// Fills FILE with where OBJ's bytes are: a member of an ordinary archive
// is a slice of the outermost file's descriptor; anything else is a file of
// its own, offered whole.  False for an object without a descriptor (an
// in-memory image, a caller's stream) or when the file cannot be reached.
bool describe_input(kel *obj, plugin_input_file *file) {
  const kel_stream_owner owner = kel_find_stream_owner(obj);
  kel *holder = owner.file;
  if (holder == nullptr || holder->iovec != &_kel_cache_iovec ||
      (holder->flags & KEL_FLAG_IN_MEMORY) != 0 ||
      (obj->flags & KEL_FLAG_IN_MEMORY) != 0)
    return false;
  auto *stream = static_cast<FILE *>(holder->stream);
  if (stream == nullptr) {
    // The cache had closed it: reopen it where its object was.
    stream = kel_open_file(holder);
    if (stream == nullptr ||
        real_fseek(stream, static_cast<kel_file_ptr>(holder->position), SEEK_SET) != 0)
      return false;
  }
  const int fd = fileno(stream);
  if (fd < 0) return false;
  uint64_t size;
  if (kel_in_ordinary_archive(obj)) {
    if (!kel_member_data_size(obj, &size)) return false;
  } else {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 0) return false;
    size = static_cast<uint64_t>(st.st_size);
  }
  if (size > static_cast<uint64_t>(INT64_MAX) ||
      owner.origin > static_cast<uint64_t>(INT64_MAX))
    return false;
  file->name = obj->filename != nullptr ? obj->filename : "";
  file->fd = fd;
  file->offset = static_cast<int64_t>(owner.origin);
  file->size = static_cast<int64_t>(size);
  file->handle = obj;
  return true;
}

// Reports that PATH is not loaded, once per file.
void refuse_file(const char *path, const struct stat &st, const char *why) {
  if (already_reported(st)) return;
  remember(st);
  _kel_report_untranslated("%s: plugin not loaded: %s", path, why);
}

// Whether the plugin folder DIR may be searched.
bool directory_acceptable(const char *dir) {
  struct stat st;
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & S_IWOTH) == 0) return true;
  if (!already_reported(st)) {
    remember(st);
    _kel_report_untranslated("%s: plugin folder not used: writable by other users",
                             dir);
  }
  return false;
}

// Whether OBJ claimed by a plugin through this target carries our data.
const plugin_data *data_of(const kel *obj) {
  if (obj->format != kel_format_object || obj->plugin_state != 1) return nullptr;
  return static_cast<const plugin_data *>(obj->format_data);
}

// ---- Target operations ----

long kel_plugin_get_symtab_upper_bound(kel *obj) {
  if (obj->format != kel_format_object) {
    kel_set_error(kel_error_invalid_operation);
    return -1;
  }
  const plugin_data *data = data_of(obj);
  const long count = data != nullptr ? data->count : 0;
  if (count < 0) {
    kel_assert(source_name, __LINE__);
    return static_cast<long>(sizeof(kel_symbol *));
  }
  return (count + 1) * static_cast<long>(sizeof(kel_symbol *));
}

// Symbols in the placeholder sections by kind.  A kind the library does
// not know is reported and taken as undefined, so that every symbol has a
// section.
long kel_plugin_canonicalize_symtab(kel *obj, kel_symbol **alocation) {
  if (obj->format != kel_format_object) {
    kel_set_error(kel_error_invalid_operation);
    return -1;
  }
  globals.common_placeholder.name = "*COM*";
  globals.common_placeholder.flags = KEL_SEC_COMMON;
  globals.text_placeholder.name = ".text";
  const plugin_data *data = data_of(obj);
  const long count = data != nullptr && data->count > 0 ? data->count : 0;
  if (count == 0) {
    alocation[0] = nullptr;
    return 0;
  }
  auto *syms = static_cast<kel_symbol *>(
      kel_zalloc2(obj, static_cast<uint64_t>(count), sizeof(kel_symbol)));
  if (syms == nullptr) return -1;
  for (long i = 0; i < count; ++i) {
    const plugin_symbol &in = data->symbols[i];
    kel_symbol &sym = syms[i];
    sym.owner = obj;
    sym.name = in.name != nullptr ? in.name : "";
    sym.value = 0;
    sym.client_word.p = const_cast<plugin_symbol *>(&in);
    switch (in.kind) {
      case KEL_PLUGIN_KIND_DEFINED:
        sym.section = &globals.text_placeholder;
        sym.flags = KEL_SYM_GLOBAL;
        break;
      case KEL_PLUGIN_KIND_WEAK_DEFINED:
        sym.section = &globals.text_placeholder;
        sym.flags = KEL_SYM_GLOBAL | KEL_SYM_WEAK;
        break;
      case KEL_PLUGIN_KIND_UNDEFINED:
        sym.section = kel_und_section_ptr;
        sym.flags = KEL_SYM_GLOBAL;
        break;
      case KEL_PLUGIN_KIND_WEAK_UNDEFINED:
        sym.section = kel_und_section_ptr;
        sym.flags = KEL_SYM_GLOBAL | KEL_SYM_WEAK;
        break;
      case KEL_PLUGIN_KIND_COMMON:
        sym.section = &globals.common_placeholder;
        sym.flags = KEL_SYM_GLOBAL;
        break;
      default:
        _kel_report_untranslated(
            "%B: plugin symbol `%s' has unknown kind %d: taken as undefined",
            kel_diag_object(obj), sym.name, static_cast<int>(in.kind));
        sym.section = kel_und_section_ptr;
        sym.flags = KEL_SYM_NO_FLAGS;
        break;
    }
    alocation[i] = &sym;
  }
  alocation[count] = nullptr;
  return count;
}

kel_symbol *kel_plugin_make_empty_symbol(kel *obj) {
  auto *sym = static_cast<kel_symbol *>(kel_zalloc(obj, sizeof(kel_symbol)));
  if (sym != nullptr) sym->owner = obj;
  return sym;
}

void kel_plugin_get_symbol_info(kel *, kel_symbol *symbol, kel_symbol_info_record *ret) {
  kel_symbol_info(symbol, ret);
}

// Operations a plugin object cannot do: each is an internal consistency
// report.
void kel_plugin_print_symbol(kel *, void *, kel_symbol *, kel_print_symbol_type) {
  kel_assert(source_name, __LINE__);
}

int kel_plugin_sizeof_headers(kel *, kel_link_info *) {
  kel_assert(source_name, __LINE__);
  return 0;
}

int kel_plugin_core_file_pid(kel *) {
  kel_assert(source_name, __LINE__);
  return 0;
}

int kel_plugin_core_file_failing_signal(kel *) {
  kel_assert(source_name, __LINE__);
  return 0;
}

char *kel_plugin_core_file_failing_command(kel *) {
  kel_assert(source_name, __LINE__);
  return nullptr;
}

bool kel_plugin_kel_print_private_kel_data(kel *, void *) {
  kel_assert(source_name, __LINE__);
  return true;
}

bool kel_plugin_kel_copy_private_symbol_data(kel *, kel_symbol *, kel *, kel_symbol *) {
  kel_assert(source_name, __LINE__);
  return true;
}

bool kel_plugin_kel_copy_private_section_data(kel *, kel_section *, kel *,
                                              kel_section *) {
  kel_assert(source_name, __LINE__);
  return true;
}

bool kel_plugin_kel_copy_private_kel_data(kel *, kel *) {
  kel_assert(source_name, __LINE__);
  return true;
}

}  // namespace

// ---- Recognition ----

bool try_load_plugin(const char *path, kel *obj, int *state) {
  *state = 0;
  // A bare file name is the file in the current folder, like every other
  // file a client names; the loader would look it up in its search path.
  char local[path_max];
  const char *load_path = path;
  if (std::strchr(path, '/') == nullptr) {
    const int n = std::snprintf(local, sizeof local, "./%s", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof local) {
      _kel_report_untranslated("%s: %s", path, std::strerror(ENAMETOOLONG));
      return false;
    }
    load_path = local;
  }
  struct stat st;
  const bool known = stat(load_path, &st) == 0;
  if (known) {
    if (already_reported(st)) return false;
    if (!S_ISREG(st.st_mode)) {
      refuse_file(path, st, "not a regular file");
      return false;
    }
    if ((st.st_mode & S_IWOTH) != 0) {
      refuse_file(path, st, "writable by other users");
      return false;
    }
  }

  void *handle = dlopen(load_path, RTLD_NOW);
  if (handle == nullptr) {
    const char *text = dlerror();
    _kel_report_untranslated("%s\n", text != nullptr ? text : path);
    if (known) remember(st);
    return false;
  }
  auto onload = reinterpret_cast<plugin_onload_fn>(dlsym(handle, "onload"));
  if (onload == nullptr) return false;

  // Each plugin registers its own hook: one that registers none is never
  // asked through the hook of a plugin loaded before.
  globals.claim_file = nullptr;
  plugin_tv_entry tv[4] = {};
  tv[0].tag = KEL_PLUGIN_TAG_MESSAGE;
  tv[0].u.message = plugin_message;
  tv[1].tag = KEL_PLUGIN_TAG_REGISTER_CLAIM_FILE;
  tv[1].u.register_claim_file = register_claim_file;
  tv[2].tag = KEL_PLUGIN_TAG_ADD_SYMBOLS;
  tv[2].u.add_symbols = add_symbols;
  tv[3].tag = KEL_PLUGIN_TAG_END;
  tv[3].u.value = 0;
  if (onload(tv) != KEL_PLUGIN_STATUS_OK) return false;

  *state = 1;
  obj->plugin_state = 2;
  if (globals.claim_file == nullptr) return false;

  plugin_input_file file;
  if (!describe_input(obj, &file)) return false;

  // The hook may read through the descriptor; the stream over it expects
  // the descriptor where it left it.
  const off_t position = lseek(file.fd, 0, SEEK_CUR);
  int claimed = 0;
  globals.offered = obj;
  globals.offered_size = static_cast<uint64_t>(file.size);
  globals.refused = false;
  globals.claim_file(&file, &claimed);
  globals.offered = nullptr;
  if (position >= 0) (void)lseek(file.fd, position, SEEK_SET);

  if (claimed == 0 || globals.refused) {
    obj->format_data = nullptr;
    obj->flags &= ~KEL_FLAG_SYMBOLS;
    return false;
  }
  obj->plugin_state = 1;
  globals.last_claimed = obj;
  globals.last_claimed_id = obj->id;
  globals.last_claimed_data = obj->format_data;
  return true;
}

namespace {

// Not claimed: the file is another format's, whatever went wrong in loading
// (that was reported), so that recognition goes on with the next target.
const kel_target *not_claimed() {
  kel_set_error(kel_error_wrong_format);
  return nullptr;
}

}  // namespace

const kel_target *kel_plugin_object_p(kel *obj) {
  if (globals.ld_recogniser != nullptr) return globals.ld_recogniser(obj);
  if (obj->plugin_state == 2) return not_claimed();
  if (obj->plugin_state == 1) {
    // Recognition cleared the format data: the symbols are the ones the
    // plugin reported when it claimed the object.
    if (obj->format_data == nullptr && obj == globals.last_claimed &&
        obj->id == globals.last_claimed_id && globals.last_claimed_data != nullptr) {
      obj->format_data = globals.last_claimed_data;
      if (static_cast<plugin_data *>(obj->format_data)->count != 0)
        obj->flags |= KEL_FLAG_SYMBOLS;
    }
    obj->architecture = &kel_plugin_arch;
    return obj->target;
  }
  if (globals.state == 0) return not_claimed();

  bool claimed = false;
  if (globals.named && globals.name_too_long) {
    _kel_report_untranslated("plugin not loaded: %s", std::strerror(ENAMETOOLONG));
    globals.state = 0;
  } else if (globals.named) {
    claimed = try_load_plugin(globals.plugin_name, obj, &globals.state);
  } else {
    char dir[path_max];
    DIR *folder = nullptr;
    if (kel_plugin_directory(dir, sizeof dir) && directory_acceptable(dir))
      folder = opendir(dir);
    if (folder != nullptr) {
      for (const dirent *entry = readdir(folder); entry != nullptr && !claimed;
           entry = readdir(folder)) {
        char path[path_max];
        const int n = std::snprintf(path, sizeof path, "%s/%s", dir, entry->d_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;
        struct stat st;
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        int state = 0;
        claimed = try_load_plugin(path, obj, &state);
        if (globals.state <= 0) globals.state = state;
      }
      closedir(folder);
    }
  }
  if (!claimed || obj->plugin_state != 1) return not_claimed();
  obj->architecture = &kel_plugin_arch;
  return obj->target;
}

int kel_plugin_state() { return globals.state; }

bool kel_plugin_directory(char *buf, uint64_t size) {
  char real[path_max];
  switch (globals.program) {
    case program_kind::none:
      return false;
    case program_kind::absolute:
      if (realpath(globals.program_path, real) == nullptr) return false;
      break;
    case program_kind::running: {
      const ssize_t n = readlink("/proc/self/exe", real, sizeof real - 1);
      if (n <= 0) return false;
      real[n] = '\0';
      break;
    }
  }
  char *slash = std::strrchr(real, '/');
  if (slash == nullptr) return false;
  *slash = '\0';
  const int n = std::snprintf(buf, size, "%s/../lib/kel-plugins", real);
  return n > 0 && static_cast<uint64_t>(n) < size;
}

namespace {

constexpr uint32_t plugin_file_flags = kel_object_file_flags | KEL_FLAG_DYNAMIC;
static_assert(plugin_file_flags == 0x1ffu);
constexpr uint32_t plugin_section_flags =
    KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_RELOC | KEL_SEC_CODE | KEL_SEC_DATA |
    kel_sec_spare_0x40 | KEL_SEC_HAS_CONTENTS;
static_assert(plugin_section_flags == 0x177u);

constexpr kel_target plugin() {
  kel_target t = kel_with_coff_archive_slots(kel_target_from_defaults(
      {.name = "plugin",
       .flavour = kel_flavour_unknown,
       .data_byte_order = kel_endian_little,
       .header_byte_order = kel_endian_little,
       .supported_file_flags = plugin_file_flags,
       .supported_section_flags = plugin_section_flags,
       .leading_char = 0,
       .archive_pad_char = '/',
       .archive_name_max = 15,
       .recognition_priority = 255}));
  t.check_format[kel_format_object] = kel_plugin_object_p;
  t.copy_private_kel_data = kel_plugin_kel_copy_private_kel_data;
  t.copy_private_section_data = kel_plugin_kel_copy_private_section_data;
  t.copy_private_symbol_data = kel_plugin_kel_copy_private_symbol_data;
  t.print_private_kel_data = kel_plugin_kel_print_private_kel_data;
  t.core_file_failing_command = kel_plugin_core_file_failing_command;
  t.core_file_failing_signal = kel_plugin_core_file_failing_signal;
  t.core_matches_executable_p = generic_core_file_matches_executable_p;
  t.core_file_pid = kel_plugin_core_file_pid;
  t.get_symtab_upper_bound = kel_plugin_get_symtab_upper_bound;
  t.canonicalize_symtab = kel_plugin_canonicalize_symtab;
  t.make_empty_symbol = kel_plugin_make_empty_symbol;
  t.print_symbol = kel_plugin_print_symbol;
  t.get_symbol_info = kel_plugin_get_symbol_info;
  t.sizeof_headers = kel_plugin_sizeof_headers;
  return t;
}

static_assert(kel_target_slots_filled(plugin()));

}  // namespace

extern "C" {

KEL_API constinit const kel_target plugin_vec = plugin();

KEL_API void kel_plugin_set_program_name(const char *path) {
  globals.state = -1;
  globals.program = program_kind::none;
  if (path == nullptr) return;
  if (path[0] != '/') {
    globals.program = program_kind::running;
    return;
  }
  const size_t len = std::strlen(path);
  if (len >= sizeof globals.program_path) return;
  std::memcpy(globals.program_path, path, len + 1);
  globals.program = program_kind::absolute;
}

KEL_API void kel_plugin_set_plugin(const char *name) {
  globals.state = -1;
  globals.named = false;
  if (name == nullptr) return;
  const size_t len = std::strlen(name);
  globals.named = true;
  // A name too long for any file is not kept: loading it then fails.
  globals.name_too_long = len >= sizeof globals.plugin_name;
  globals.plugin_name[0] = '\0';
  if (!globals.name_too_long) std::memcpy(globals.plugin_name, name, len + 1);
}

KEL_API bool kel_plugin_specified_p(void) { return globals.state > 0; }

KEL_API bool kel_plugin_target_p(const kel_target *target) { return target == &plugin_vec; }

KEL_API void register_ld_plugin_object_p(kel_plugin_recogniser recogniser) {
  globals.ld_recogniser = recogniser;
}

KEL_API bool kel_link_plugin_object_p(kel *obj) {
  return globals.ld_recogniser != nullptr && globals.ld_recogniser(obj) != nullptr;
}

}  // extern "C"
