// The name half of the older-scheme demangler: special names, the split of
// a name from its signature, function names (operators and conversions),
// the signature loop and the driver, with the exported operator-name
// functions.
#include <climits>
#include <cstdio>

#include "demangle/older-impl.h"

namespace kel_demangler {
namespace {

// Declared ahead because the thunk form in vor_special runs the whole driver again on the name
// inside it. The result is a heap string that the caller frees, or null on failure.
char *internal_cplus_demangle(old_demangle_state *w, const char *mangled);

// ---- Special names ----

bool vor_special(old_demangle_state *w, const char **mangled, old_text *declp) {
  // The forms are tried in a fixed order, with m kept at the start of the name. A false return may
  // come after the cursor has moved or text was written, so callers clear the text themselves. In
  // the examples below, M stands for a marker character.
  const char *m = *mangled;
  // Only the destructor count is raised here. For "_M_3foo" the cursor stops at "3foo", and
  // demangle_signature reads the class and prints the name.
  if (m[0] == '_' && is_marker(m[1]) && m[2] == '_') {
    *mangled += 3;
    w->destructor += 1;
    return true;
  }
  // Two spellings, "__vt_" (5 characters) and "_vtM" (4). The third character tells them apart:
  // 'v' in the long form, 't' in the short one.
  if (m[0] == '_' && ((m[1] == '_' && m[2] == 'v' && m[3] == 't' && m[4] == '_') ||
                      (m[1] == 'v' && m[2] == 't' && is_marker(m[3])))) {
    *mangled += m[2] == 'v' ? 5 : 4;
    bool success = true;
    const char *next_marker = nullptr;
    bool marker_known = false;
    // Each round reads one piece of the class name, after which the cursor must stand on a marker
    // or no marker may be left. "_vtMfooMbar" gives "foo", then the scope separator, then "bar":
    // "foo::bar virtual table".
    while (**mangled != '\0') {
      switch (**mangled) {
        case 'Q':
        case 'K': success = demangle_qualified(w, mangled, declp, false, true); break;
        case 't': success = demangle_template(w, mangled, declp, nullptr, true, true); break;
        default: {
          int n;
          if (is_digit(**mangled)) {
            n = consume_count(mangled);
            if (n == -1) {
              success = false;
              break;
            }
            // A count past the end is a static local's ".digits": accept
            // it without using the count.
            if (!has_chars(*mangled, (size_t)n)) break;
          } else {
            // Without a count the piece runs up to the next marker, or to the end of the name when
            // there is none.
            n = (int)span_non_marker(*mangled);
          }
          declp->append(*mangled, (size_t)n);
          *mangled += n;
          break;
        }
      }
      if (!success) break;
      // The next marker is found once and kept until the cursor passes it,
      // so a long run of pieces is read in linear time.
      if (!marker_known || (next_marker != nullptr && next_marker < *mangled)) {
        next_marker = find_marker(*mangled);
        marker_known = true;
      }
      const char *p = next_marker;
      if (p == nullptr || p == *mangled) {
        if (p != nullptr) {
          declp->append(scope(w));
          ++*mangled;
        }
      } else {
        // A marker further on means that the piece stopped short of it, so the text is not a list
        // of pieces joined by markers.
        success = false;
        break;
      }
      if (g_budget.spent) return false;
    }
    if (success) declp->append(" virtual table");
    return success;
  }
  const char *p;
  // A static data member: a class, a marker, then the member name, as in "_3fooMbar" for
  // "foo::bar". The test for NUL is needed because strchr also finds the terminator of its string.
  // p is where the class part has to end.
  if (m[0] == '_' && m[1] != '\0' && strchr("0123456789Qt", m[1]) != nullptr &&
      (p = find_marker(m)) != nullptr) {
    bool success = true;
    ++*mangled;
    switch (**mangled) {
      case 'Q':
      case 'K': success = demangle_qualified(w, mangled, declp, false, true); break;
      case 't': success = demangle_template(w, mangled, declp, nullptr, true, true); break;
      default: {
        int n = consume_count(mangled);
        if (n < 0 || !has_chars(*mangled, (size_t)n)) {
          success = false;
          break;
        }
        // A count above 10 keeps indexes 8 to 10 inside the counted name. The two characters
        // around 'N' must be the same marker.
        if (n > 10 && strncmp(*mangled, "_GLOBAL_", 8) == 0 && (*mangled)[9] == 'N' &&
            (*mangled)[8] == (*mangled)[10] && is_marker((*mangled)[8])) {
          declp->append("{anonymous}");
          *mangled += n;
          // The anonymous name holds markers itself, so the p found earlier points into it. The
          // search is repeated from behind the name.
          p = find_marker(*mangled);
          break;
        }
        declp->append(*mangled, (size_t)n);
        *mangled += n;
        break;
      }
    }
    // The class must end exactly at the marker. What follows is the member name and is copied as
    // it stands, which leaves nothing for the signature loop.
    if (success && p == *mangled) {
      ++*mangled;
      declp->append(scope(w));
      size_t n = strlen(*mangled);
      declp->append(*mangled, n);
      *mangled += n;
      return true;
    }
    return false;
  }
  // In "__thunk_4_" plus a name, the delta is stored without its sign and printed negated, as
  // "delta:-4". The rest is a complete mangled name of its own.
  if (strncmp(m, "__thunk_", 8) == 0) {
    *mangled += 8;
    int delta = consume_count(mangled);
    // The character after the delta is passed over; a name ending at the
    // delta has nothing left to demangle.
    if (delta == -1 || **mangled == '\0') return false;
    ++*mangled;
    char *method = internal_cplus_demangle(w, *mangled);
    if (method == nullptr) return false;
    // The fixed text takes 36 characters and an int at most 11, so with the NUL 48 of the 64 bytes
    // can be used.
    char buf[64];
    snprintf(buf, sizeof buf, "virtual function thunk (delta:%d) for ", -delta);
    declp->append(buf);
    declp->append(method);
    free(method);
    *mangled += strlen(*mangled);
    return true;
  }
  if (strncmp(m, "__t", 3) == 0 && (m[3] == 'i' || m[3] == 'f')) {
    const char *what = m[3] == 'i' ? " type_info node" : " type_info function";
    *mangled += 4;
    bool success;
    switch (**mangled) {
      case 'Q':
      case 'K': success = demangle_qualified(w, mangled, declp, false, true); break;
      case 't': success = demangle_template(w, mangled, declp, nullptr, true, true); break;
      default: success = do_type(w, mangled, declp) != TYPE_KIND_NONE; break;
    }
    // The type has to use up the whole name; leftover characters mean that this was no type_info
    // name.
    if (success && **mangled != '\0') success = false;
    if (success) declp->append(what);
    return success;
  }
  return false;
}

// Virtual tables of the form "__vtbl__" plus counted names, innermost class first. Each name is
// put in front of the earlier ones: "__vtbl__3foo__3bar" gives "bar::foo virtual table".
bool arm_special(const char **mangled, old_text *declp) {
  static constexpr char vtbl_prefix[] = "__vtbl__";
  constexpr size_t vtbl_prefix_len = sizeof vtbl_prefix - 1;
  if (strncmp(*mangled, vtbl_prefix, vtbl_prefix_len) != 0) return false;
  // First check that every count can be read and stays inside the name.
  const char *scan = *mangled + vtbl_prefix_len;
  // This pass moves only its own pointer. A name that fails here leaves cursor and text untouched,
  // so demangle_prefix can go on to read it as a function name.
  while (*scan != '\0') {
    int n = consume_count(&scan);
    if (n == -1 || !has_chars(scan, (size_t)n)) return false;
    scan += n;
    if (scan[0] == '_' && scan[1] == '_') scan += 2;
  }
  *mangled += vtbl_prefix_len;
  while (**mangled != '\0') {
    int n = consume_count(mangled);
    if (n == -1 || !has_chars(*mangled, (size_t)n)) return false;
    declp->prepend(*mangled, (size_t)n);
    *mangled += n;
    if ((*mangled)[0] == '_' && (*mangled)[1] == '_') {
      declp->prepend("::");
      *mangled += 2;
    }
  }
  declp->append(" virtual table");
  return true;
}

// ---- Function names ----

void operator_name(old_text *declp, const old_operator *op, const char *suffix) {
  // Replaces the name collected so far. A row whose out is "+" gives "operator+", and with the
  // suffix "=" it gives "operator+=".
  declp->clear();
  declp->append("operator");
  declp->append(op->out);
  if (suffix != nullptr) declp->append(suffix);
}

// Takes the text before SCAN, which points at a "__", as the function name and leaves the cursor
// behind those two underscores, on the signature. Names that look like operators or conversions
// are rewritten; if the lookup or the type fails, the name stays as it was written.
bool demangle_function_name(old_demangle_state *w, const char **mangled, old_text *declp,
                            const char *scan) {
  declp->append(*mangled, (size_t)(scan - *mangled));
  // Keep the text NUL-terminated for the comparisons below.
  if (!charge(1)) return false;
  *mangled = scan + 2;

  if (hp_style(w) && **mangled == 'X') demangle_arm_hp_template(w, mangled, 0, declp);
  if (!charge(1)) return false;

  const char *b = declp->c_str();
  size_t len = declp->size();
  if (arm_family(w)) {
    // The text is emptied because these spellings are not part of the printed name. The count
    // carries the fact on to the steps that read the class.
    if (strcmp(b, "__ct") == 0) {
      w->constructor += 1;
      declp->clear();
      return true;
    }
    if (strcmp(b, "__dt") == 0) {
      w->destructor += 1;
      declp->clear();
      return true;
    }
  }
  if (len >= 3 && b[0] == 'o' && b[1] == 'p' && is_marker(b[2])) {
    // "opMassign_" is 10 characters, so for "opMassign_plus" the code looked up is the 4
    // characters "plus", and "=" is added to the operator found.
    if (len >= 10 && memcmp(b + 3, "assign_", 7) == 0) {
      const old_operator *op = find_operator(b + 10, len - 10);
      if (op != nullptr) operator_name(declp, op, "=");
    } else {
      const old_operator *op = find_operator(b + 3, len - 3);
      if (op != nullptr) operator_name(declp, op, nullptr);
    }
  } else if (len >= 5 && memcmp(b, "type", 4) == 0 && is_marker(b[4])) {
    const char *tem = b + 5;
    // The type is built in a text of its own because tem reads from the storage of declp. Clearing
    // or extending declp before do_type has finished would destroy its input.
    old_text type;
    if (do_type(w, &tem, &type) != TYPE_KIND_NONE) {
      declp->clear();
      declp->append("operator ");
      declp->append(type);
    }
  } else if (b[0] == '_' && b[1] == '_' && b[2] == 'o' && b[3] == 'p') {
    const char *tem = b + 4;
    old_text type;
    if (do_type(w, &tem, &type) != TYPE_KIND_NONE) {
      declp->clear();
      declp->append("operator ");
      declp->append(type);
    }
  } else if (b[0] == '_' && b[1] == '_' && is_lower(b[2]) && is_lower(b[3])) {
    // Two-letter codes must end right after the letters. Three-letter codes are accepted only when
    // they begin with 'a'. Longer names such as "__abcd" stay ordinary names.
    if (b[4] == '\0') {
      const old_operator *op = find_operator(b + 2, 2);
      if (op != nullptr) operator_name(declp, op, nullptr);
    } else if (b[2] == 'a' && b[5] == '\0') {
      const old_operator *op = find_operator(b + 2, 3);
      if (op != nullptr) operator_name(declp, op, nullptr);
    }
  }
  // A name of just "." is refused, which makes iterate_demangle_function go on to its next split.
  return !(declp->size() == 1 && declp->data()[0] == '.');
}

// ---- Signature ----

bool demangle_signature(old_demangle_state *w, const char **mangled, old_text *declp) {
  // Each round reads one element chosen by its first letter. oldmangled marks where a class began,
  // including prefixes already passed: for "C3foo" it points at the 'C', so all 5 characters are
  // remembered. expect_func asks for the argument list right after the element.
  bool success = true;
  bool func_done = false;
  bool expect_func = false;
  bool expect_return_type = false;
  const char *oldmangled = nullptr;

  while (success && **mangled != '\0') {
    if (g_budget.spent) return false;
    switch (**mangled) {
      case 'Q':
        oldmangled = *mangled;
        success = demangle_qualified(w, mangled, declp, true, false);
        if (success) remember_type(w, oldmangled, (size_t)(*mangled - oldmangled));
        if (vor_like(w)) expect_func = true;
        oldmangled = nullptr;
        break;
      case 'K':
        success = demangle_qualified(w, mangled, declp, true, false);
        if (vor_like(w)) expect_func = true;
        oldmangled = nullptr;
        break;
      case 'S':
        if (oldmangled == nullptr) oldmangled = *mangled;
        ++*mangled;
        w->static_type = 1;
        break;
      case 'C':
      case 'V':
      case 'u':
        // Qualifiers are gathered as bits and printed behind the argument list once the loop is
        // done, since they belong to the member function.
        w->type_quals |= code_for_qualifier(**mangled);
        if (oldmangled == nullptr) oldmangled = *mangled;
        ++*mangled;
        break;
      case 'L':
        if (hp_style(w)) {
          while (**mangled != '\0' && **mangled != '_') ++*mangled;
          if (**mangled == '\0')
            success = false;
          else
            ++*mangled;
        } else {
          success = false;
        }
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (oldmangled == nullptr) oldmangled = *mangled;
        w->temp_start = -1;
        success = demangle_class(w, mangled, declp);
        if (success) remember_type(w, oldmangled, (size_t)(*mangled - oldmangled));
        // In these styles the arguments may follow the class directly: in "3fooi" the 'i' is
        // already an argument. An 'F' is left to its own case, which skips the letter first.
        if ((vor_like(w) || edg_style(w)) && **mangled != 'F') expect_func = true;
        oldmangled = nullptr;
        break;
      case 'B': {
        old_text s;
        success = do_type(w, mangled, &s) != TYPE_KIND_NONE;
        if (success) {
          // The class goes in front of the function name already in declp, so "bar" becomes
          // "foo::bar".
          s.append(scope(w));
          declp->prepend(s);
        }
        oldmangled = nullptr;
        expect_func = true;
        break;
      }
      case 'F':
        oldmangled = nullptr;
        func_done = true;
        ++*mangled;
        // Remembered types are dropped before the arguments are read, so that references inside
        // the list do not count the class types before it.
        if (arm_family(w)) forget_types(w);
        success = demangle_args(w, mangled, declp);
        if (success && (auto_style(w) || edg_style(w)) && **mangled == '_') {
          ++*mangled;
          // The return type is read only to move the cursor past it and to check it; its text is
          // discarded.
          old_text tname;
          success = do_type(w, mangled, &tname) != TYPE_KIND_NONE;
        }
        break;
      case 't': {
        old_text trawname;
        old_text tname;
        if (oldmangled == nullptr) oldmangled = *mangled;
        success = demangle_template(w, mangled, &tname, &trawname, true, true);
        if (success) remember_type(w, oldmangled, (size_t)(*mangled - oldmangled));
        tname.append(scope(w));
        declp->prepend(tname);
        // Bit 0 stands for a real destructor. The value 2, used for global destructors, has that
        // bit clear and does not add "~" here. trawname is the template name without its
        // arguments.
        if (w->destructor & 1) {
          trawname.prepend("~");
          declp->append(trawname);
          w->destructor -= 1;
        }
        if ((w->constructor & 1) || (w->destructor & 1)) {
          declp->append(trawname);
          w->constructor -= 1;
        }
        oldmangled = nullptr;
        expect_func = true;
        break;
      }
      case '_':
        // Only a function template, case 'H', announces a return type. It comes after the
        // arguments in the mangled name but is printed in front of everything, with a space
        // between.
        if (vor_like(w) && expect_return_type) {
          old_text return_type;
          ++*mangled;
          success = do_type(w, mangled, &return_type) != TYPE_KIND_NONE;
          append_blank(&return_type);
          declp->prepend(return_type);
        } else if (hp_style(w)) {
          ++*mangled;
          while (is_digit(**mangled)) ++*mangled;
        } else {
          success = false;
        }
        break;
      case 'H':
        if (vor_like(w)) {
          success = demangle_template(w, mangled, declp, nullptr, false, false);
          // A constructor has no return type, so none is awaited for it.
          if (!(w->constructor & 1)) expect_return_type = true;
          // One character separates the template part from the arguments and is skipped. A name
          // that ends here is incomplete.
          if (**mangled == '\0')
            success = false;
          else
            ++*mangled;
          break;
        }
        [[fallthrough]];
      default:
        if (vor_like(w)) {
          func_done = true;
          success = demangle_args(w, mangled, declp);
        } else {
          success = false;
        }
        break;
    }
    if (success && expect_func) {
      func_done = true;
      if (lucid_style(w) || arm_style(w) || edg_style(w)) forget_types(w);
      success = demangle_args(w, mangled, declp);
      expect_func = false;
    }
  }
  // Covers a signature made only of prefix letters, such as "C": no argument list was read in the
  // loop, so it is read here from the empty rest.
  if (success && !func_done && vor_like(w)) success = demangle_args(w, mangled, declp);
  if (success && print_args(w)) {
    if (w->static_type) declp->append(" static");
    if (w->type_quals != 0) {
      append_blank(declp);
      declp->append(qualifier_string(w->type_quals));
    }
  }
  return success;
}

// Finds which "__" splits name from signature. With a single candidate, or in the arm family, the
// signature is left to the driver. Otherwise a split counts only if its signature can be read too,
// and the signature is then already consumed on return.
bool iterate_demangle_function(old_demangle_state *w, const char **mangled, old_text *declp,
                               const char *scan) {
  if (scan[2] == '\0') return false;
  if (arm_family(w) || strstr(scan + 2, "__") == nullptr)
    return demangle_function_name(w, mangled, declp, scan);

  // A failed attempt changes cursor, text and working state. All three are saved here and put back
  // before the next split.
  const char *mangle_init = *mangled;
  bool success = false;
  old_text decl_init;
  decl_init.append(*declp);
  old_demangle_state work_init = {};
  work_stuff_copy_to_from(&work_init, w);
  while (scan[2] != '\0') {
    if (g_budget.spent) break;
    if (demangle_function_name(w, mangled, declp, scan)) {
      success = demangle_signature(w, mangled, declp);
      if (success) break;
    }
    *mangled = mangle_init;
    declp->clear();
    declp->append(decl_init);
    work_stuff_copy_to_from(w, &work_init);
    // Moves to the last two underscores of the next run. In "a__b__3foo", if the split after "a"
    // fails, scan goes from index 1 to 4, giving the name "a__b" and the signature "3foo". With no
    // further run, scan[2] is the NUL and the loop ends.
    scan += 2;
    while (*scan != '\0' && (scan[0] != '_' || scan[1] != '_')) ++scan;
    while (*scan == '_') ++scan;
    scan -= 2;
  }
  delete_work_stuff(&work_init);
  return success;
}

// ---- Prefix split ----

bool demangle_prefix(old_demangle_state *w, const char **mangled, old_text *declp) {
  // Strips import and global prefixes, then decides from the position of the first "__" what kind
  // of name it is. On success the cursor is on the signature, or at the end if nothing is left to
  // read.
  bool success = true;
  size_t total = strlen(*mangled);
  if (total > 6 && (strncmp(*mangled, "_imp__", 6) == 0 || strncmp(*mangled, "__imp_", 6) == 0)) {
    *mangled += 6;
    w->dllimported = 1;
  } else if (total >= 11 && strncmp(*mangled, "_GLOBAL_", 8) == 0) {
    // The length test above makes index 10 readable. The same marker must stand on both sides of
    // the letter.
    char c8 = (*mangled)[8];
    if (is_marker(c8) && c8 == (*mangled)[10]) {
      if ((*mangled)[9] == 'D') {
        *mangled += 11;
        // The value 2 means keyed to a file or name rather than a real destructor; the driver
        // turns it into a prefix.
        w->destructor = 2;
        if (vor_special(w, mangled, declp)) return true;
      } else if ((*mangled)[9] == 'I') {
        *mangled += 11;
        w->constructor = 2;
        if (vor_special(w, mangled, declp)) return true;
      }
    }
  } else if ((arm_style(w) || hp_style(w) || edg_style(w)) &&
             strncmp(*mangled, "__std__", 7) == 0) {
    *mangled += 7;
    w->destructor = 2;
  } else if ((arm_style(w) || hp_style(w) || edg_style(w)) &&
             strncmp(*mangled, "__sti__", 7) == 0) {
    *mangled += 7;
    w->constructor = 2;
  }

  const char *scan = strstr(*mangled, "__");
  if (scan != nullptr) {
    // In a longer run the last two underscores are the separator and the others belong to the
    // name: "foo___3bar" splits into "foo_" and "3bar".
    size_t i = strspn(scan, "_");
    if (i > 2) scan += i - 2;
  }

  if (scan == nullptr) {
    success = false;
  } else if (scan == *mangled && (is_digit(scan[2]) || scan[2] == 'Q' || scan[2] == 't' ||
                                  scan[2] == 'K' || scan[2] == 'H')) {
    // In these styles a number after leading underscores belongs to no class; it is dropped, so
    // "__10foo" prints as "foo".
    if ((lucid_style(w) || arm_style(w) || hp_style(w)) && is_digit(scan[2])) {
      *mangled = scan + 2;
      consume_count(mangled);
      declp->append(*mangled);
      *mangled += strlen(*mangled);
      success = true;
    } else {
      // Outside the arm family a constructor has no name of its own: "__3foo" starts directly with
      // its class. The arm family writes "__ct", which demangle_function_name counts.
      if (!arm_family(w)) w->constructor += 1;
      *mangled = scan + 2;
    }
  } else if (arm_style(w) && scan[2] == 'p' && scan[3] == 't') {
    demangle_arm_hp_template(w, mangled, (int)strlen(*mangled), declp);
  } else if (edg_style(w) &&
             ((scan[2] == 't' && scan[3] == 'm') || (scan[2] == 'p' && scan[3] == 's') ||
              (scan[2] == 'p' && scan[3] == 't'))) {
    demangle_arm_hp_template(w, mangled, (int)strlen(*mangled), declp);
  } else if (scan == *mangled && !is_digit(scan[2]) && scan[2] != 't') {
    // The name itself starts with "__", as operators do, so the separator is searched behind the
    // leading underscores. The cursor stays at the start, which keeps those underscores in the
    // name for the operator tests.
    if (!arm_family(w) || !arm_special(mangled, declp)) {
      while (*scan == '_') ++scan;
      if ((scan = strstr(scan, "__")) == nullptr || scan[2] == '\0')
        success = false;
      else
        success = iterate_demangle_function(w, mangled, declp, scan);
    }
  } else if (scan[2] != '\0') {
    success = iterate_demangle_function(w, mangled, declp, scan);
  } else {
    success = false;
  }

  // A global constructor or destructor name does not fail: what cannot be demangled is printed
  // raw. "_GLOBAL_MIMfoo" ends up as "global constructors keyed to foo".
  if (!success && (w->constructor == 2 || w->destructor == 2)) {
    declp->append(*mangled);
    *mangled += strlen(*mangled);
    success = true;
  }
  return success;
}

// ---- Driver ----

char *internal_cplus_demangle(old_demangle_state *w, const char *mangled) {
  // Both limits end in null before anything is changed, so the early return has no state to
  // restore.
  if (g_budget.nested >= older_max_nested_calls || g_budget.spent) return nullptr;
  ++g_budget.nested;
  // A thunk runs this function again on the same state. The outer name's counts and qualifiers are
  // saved so that the inner name cannot alter them.
  int s1 = w->constructor, s2 = w->destructor, s3 = w->static_type, s4 = w->type_quals;
  w->constructor = w->destructor = 0;
  w->type_quals = 0;
  w->dllimported = 0;
  char *demangled = nullptr;
  if (mangled != nullptr && *mangled != '\0') {
    old_text decl;
    bool success = false;
    if (vor_like(w)) {
      success = vor_special(w, &mangled, &decl);
      if (!success) {
        // A failed attempt may have remembered types or written text; neither may leak into the
        // ordinary parse.
        delete_work_stuff(w);
        decl.clear();
      }
    }
    if (!success) success = demangle_prefix(w, &mangled, &decl);
    if (success && *mangled != '\0') success = demangle_signature(w, &mangled, &decl);
    // The value must be exactly 2, and only one prefix is added. It goes on last, in front of the
    // finished text.
    if (w->constructor == 2) {
      decl.prepend("global constructors keyed to ");
      w->constructor = 0;
    } else if (w->destructor == 2) {
      decl.prepend("global destructors keyed to ");
      w->destructor = 0;
    } else if (w->dllimported == 1) {
      decl.prepend("import stub for ");
      w->dllimported = 0;
    }
    delete_non_B_K_work_stuff(w);
    // release hands the buffer to the caller. Text built after the budget ran out may be cut
    // short, so it is not returned.
    if (success && !g_budget.spent) demangled = decl.release();
  }
  w->constructor = s1;
  w->destructor = s2;
  w->static_type = s3;
  w->type_quals = s4;
  --g_budget.nested;
  return demangled;
}

// Starts the budgets for an outermost name; nested names share them.
struct budget_scope {
  // Fixed at construction, when no driver call is active. Only such a scope resets the counters,
  // at both ends; an inner one must leave them alone or the shared limits would start afresh.
  bool outer;
  budget_scope() : outer(g_budget.nested == 0) {
    if (outer) g_budget = older_budget{0, 0, 0, 0, false};
  }
  ~budget_scope() {
    if (outer) g_budget = older_budget{0, 0, 0, 0, false};
  }
};

}  // namespace

char *older_demangle(const char *mangled, int options) {
  budget_scope budget;
  old_demangle_state work = {};
  work.options = options;
  char *ret = internal_cplus_demangle(&work, mangled);
  delete_work_stuff(&work);
  // The outermost call refuses a result if any name inside it spent the budget. The test has to
  // run before budget is destroyed, because that clears the flag.
  if (ret != nullptr && budget.outer && g_budget.spent) {
    free(ret);
    ret = nullptr;
  }
  return ret;
}

}  // namespace kel_demangler

using namespace kel_demangler;

extern "C" {

// Returns 1 with the operator's text in RESULT, or 0 with RESULT empty. The spellings are those
// demangle_function_name accepts, but here OPNAME must be the operator name alone.
KEL_API int cplus_demangle_opname(const char *opname, char *result, int options) {
  budget_scope budget;
  size_t len = strlen(opname);
  result[0] = '\0';
  int ret = 0;
  old_demangle_state work = {};
  work.options = options;
  auto put_type = [&](const char *tem) {
    old_text type;
    if (do_type(&work, &tem, &type) != TYPE_KIND_NONE && !g_budget.spent) {
      strcpy(result, "operator ");
      // "operator " is 9 characters, so the type starts at index 9. It is copied by length and
      // terminated by hand, without relying on a NUL in the text.
      if (!type.empty()) memcpy(result + 9, type.data(), type.size());
      result[9 + type.size()] = '\0';
      ret = 1;
    }
  };
  auto put_op = [&](const old_operator *op, const char *suffix) {
    if (op == nullptr) return;
    strcpy(result, "operator");
    strcat(result, op->out);
    if (suffix != nullptr) strcat(result, suffix);
    ret = 1;
  };
  if (opname[0] == '_' && opname[1] == '_' && opname[2] == 'o' && opname[3] == 'p') {
    put_type(opname + 4);
  } else if (opname[0] == '_' && opname[1] == '_' && is_lower(opname[2]) && is_lower(opname[3])) {
    if (opname[4] == '\0')
      put_op(find_operator(opname + 2, 2), nullptr);
    else if (opname[2] == 'a' && opname[5] == '\0')
      put_op(find_operator(opname + 2, 3), nullptr);
  } else if (len >= 3 && opname[0] == 'o' && opname[1] == 'p' && is_marker(opname[2])) {
    if (len >= 10 && memcmp(opname + 3, "assign_", 7) == 0)
      put_op(find_operator(opname + 10, len - 10), "=");
    else
      put_op(find_operator(opname + 3, len - 3), nullptr);
  } else if (len >= 5 && memcmp(opname, "type", 4) == 0 && is_marker(opname[4])) {
    put_type(opname + 5);
  }
  delete_work_stuff(&work);
  return ret;
}

// The reverse lookup, from an operator's printed text to its code. The first row with the same
// text and the same DEMANGLE_ANSI bit wins. The result points into the table and must not be
// freed; it is null when no row fits.
KEL_API const char *cplus_mangle_opname(const char *opname, int options) {
  size_t len = strlen(opname);
  for (const old_operator &op : old_operators)
    if (strlen(op.out) == len && (options & DEMANGLE_ANSI) == (op.flags & DEMANGLE_ANSI) &&
        memcmp(op.out, opname, len) == 0)
      return op.in;
  return nullptr;
}

}  // extern "C"
