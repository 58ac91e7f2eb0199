// Entry points of the V3-ABI demangler: streaming (callback) and heap
// forms, the Java variant, printing of client trees and the constructor
// and destructor queries.
#include <cstdlib>
#include <cstring>

#include "demangle/text.h"
#include "demangle/v3.h"

using namespace kel_demangler;

namespace {

using comp = demangle_component;

// Names up to this length keep their node and substitution arrays on the
// stack; longer ones (only accepted when the limits are lifted) take them
// from the heap.
constexpr size_t stack_name_length = max_name_length;

// The heap forms collect the printed text in a growable string that starts
// at 2 bytes and doubles; a failed allocation gives a null result instead
// of ending the process.
constexpr growable_string::on_exhaustion record_failure = growable_string::on_exhaustion::record;

void append_to_text(const char *s, size_t l, void *opaque) {
  growable_string *text = static_cast<growable_string *>(opaque);
  // Even an empty chunk allocates, so that an empty text comes back as ""
  // and only a failed allocation as null.
  if (text->reserve(l)) text->append(s, l);
}

enum class name_class { mangled_name, global_ctors, global_dtors, kType };

bool classify(const char *mangled, int options, name_class *out) {
  if (mangled[0] == '_' && mangled[1] == 'Z') {
    *out = name_class::mangled_name;
    return true;
  }
  if (strncmp(mangled, "_GLOBAL_", 8) == 0 &&
      (mangled[8] == '.' || mangled[8] == '_' || mangled[8] == '$') &&
      (mangled[9] == 'D' || mangled[9] == 'I') && mangled[10] == '_') {
    *out = mangled[9] == 'I' ? name_class::global_ctors : name_class::global_dtors;
    return true;
  }
  if ((options & DEMANGLE_TYPES) == 0) return false;
  *out = name_class::kType;
  return true;
}

// Node and substitution storage for one parse: on the stack up to the
// length limit, from the heap beyond it.
struct parse_arrays {
  comp stack_comps[2 * stack_name_length];
  comp *stack_subs[stack_name_length];
  comp *heap_comps = nullptr;
  comp **heap_subs = nullptr;

  bool attach(demangle_parse_state *di) {
    if ((size_t)di->num_comps <= 2 * stack_name_length &&
        (size_t)di->num_subs <= stack_name_length) {
      di->comps = stack_comps;
      di->subs = stack_subs;
      return true;
    }
    heap_comps = static_cast<comp *>(malloc(sizeof(comp) * (size_t)di->num_comps));
    heap_subs = static_cast<comp **>(malloc(sizeof(comp *) * ((size_t)di->num_subs + 1)));
    if (heap_comps == nullptr || heap_subs == nullptr) return false;
    di->comps = heap_comps;
    di->subs = heap_subs;
    return true;
  }
  ~parse_arrays() {
    free(heap_comps);
    free(heap_subs);
  }
};

comp *make_global_name(demangle_parse_state *di) {
  const char *s = di->n;
  if (s[0] != '_' || s[1] != 'Z') return d_make_name(di, s, (int)(di->send - s));
  di->n += 2;
  return d_encoding(di, false);
}

int d_demangle_callback(const char *mangled, int options, demangle_output_callback callback,
                        void *opaque) {
  name_class type;
  if (mangled == nullptr || !classify(mangled, options, &type)) return 0;
  size_t len = strlen(mangled);
  if ((options & DEMANGLE_NO_LIMITS) == 0 && len > (size_t)max_name_length) return 0;
  if (len > (size_t)(INT32_MAX / 2)) return 0;

  demangle_parse_state di;
  cplus_demangle_init_info(mangled, options, len, &di);
  parse_arrays arrays;
  if (!arrays.attach(&di)) return 0;

  comp *dc;
  switch (type) {
    case name_class::kType: dc = cplus_demangle_type(&di); break;
    case name_class::mangled_name: dc = cplus_demangle_mangled_name(&di, 1); break;
    default:
      di.n += 11;
      dc = d_make_comp(
          &di, type == name_class::global_ctors ? DC_GLOBAL_CONSTRUCTORS : DC_GLOBAL_DESTRUCTORS,
          make_global_name(&di), nullptr);
      di.n = di.send;
      break;
  }
  if ((options & DEMANGLE_PARAMS) != 0 && di.n < di.send && *di.n != '\0') dc = nullptr;
  if (dc == nullptr) return 0;
  return cplus_demangle_print_callback(options, dc, callback, opaque);
}

char *d_demangle(const char *mangled, int options) {
  growable_string text(record_failure, 2);
  if (d_demangle_callback(mangled, options, append_to_text, &text) == 0) return nullptr;
  return text.release();
}

constexpr int java_options = DEMANGLE_JAVA | DEMANGLE_PARAMS | DEMANGLE_RETURN_TYPE_AFTER;

// Constructor and destructor kinds of a mangled name.
void is_ctor_or_dtor(const char *mangled, int *ctor_kind, int *dtor_kind) {
  *ctor_kind = 0;
  *dtor_kind = 0;
  if (mangled == nullptr) return;
  size_t len = strlen(mangled);
  // The queries keep their arrays on the stack, so they take the same
  // length limit as the demangling entries.
  if (len > (size_t)max_name_length) return;
  demangle_parse_state di;
  cplus_demangle_init_info(mangled, DEMANGLE_STYLE_VOR_V3, len, &di);
  parse_arrays arrays;
  if (!arrays.attach(&di)) return;
  const comp *dc = cplus_demangle_mangled_name(&di, 1);
  while (dc != nullptr) {
    switch (dc->type) {
      case DC_TYPED_NAME:
      case DC_TEMPLATE: dc = d_left(dc); break;
      case DC_QUALIFIED_NAME:
      case DC_LOCAL_NAME: dc = d_right(dc); break;
      case DC_CTOR:
        *ctor_kind = dc->u.s_ctor.kind;
        return;
      case DC_DTOR:
        *dtor_kind = dc->u.s_dtor.kind;
        return;
      default: return;
    }
  }
}

}  // namespace

extern "C" {

KEL_API int cplus_demangle_print_callback(int options, const demangle_component *tree,
                                          demangle_output_callback callback, void *opaque) {
  if (callback == nullptr) return 0;
  return d_print_tree(options, tree, callback, opaque) ? 1 : 0;
}

KEL_API char *cplus_demangle_print(int options, const demangle_component *tree, int estimate,
                                   size_t *allocated) {
  growable_string text(record_failure, 2);
  // The first allocation is the smallest power of two that holds the
  // estimate (the terminating NUL included).
  if (estimate > 0) text.reserve((size_t)estimate - 1);
  if (!cplus_demangle_print_callback(options, tree, append_to_text, &text)) {
    if (allocated != nullptr) *allocated = 0;
    return nullptr;
  }
  if (allocated != nullptr) *allocated = text.failed() ? 1 : text.capacity();
  return text.release();
}

KEL_API char *cplus_demangle_v3(const char *mangled, int options) {
  return d_demangle(mangled, options);
}

KEL_API int cplus_demangle_v3_callback(const char *mangled, int options,
                                       demangle_output_callback callback, void *opaque) {
  if (callback == nullptr) return 0;
  return d_demangle_callback(mangled, options, callback, opaque);
}

KEL_API char *java_demangle_v3(const char *mangled) { return d_demangle(mangled, java_options); }

KEL_API int java_demangle_v3_callback(const char *mangled, demangle_output_callback callback,
                                      void *opaque) {
  if (callback == nullptr) return 0;
  return d_demangle_callback(mangled, java_options, callback, opaque);
}

KEL_API int is_vor_v3_mangled_ctor(const char *name) {
  int c, d;
  is_ctor_or_dtor(name, &c, &d);
  return c;
}

KEL_API int is_vor_v3_mangled_dtor(const char *name) {
  int c, d;
  is_ctor_or_dtor(name, &c, &d);
  return d;
}

}  // extern "C"
