// State shared by the demanglers of every scheme.
#pragma once

namespace kel_demangler {

// Joint characters of special names in the older schemes; only the first
// can be changed (set_cplus_marker_for_demangling).
extern char demangle_marker_chars[3];

}  // namespace kel_demangler
