/* Build configuration shared by every public header of kel: the export
   marker, the C-linkage brackets and the library version.  C-compatible.  */
#ifndef KEL_KEL_CONFIG_H
#define KEL_KEL_CONFIG_H

/* The library is built with hidden visibility; everything a client may call
   or read is marked with KEL_API.  */
#if defined(__GNUC__) || defined(__clang__)
#define KEL_API __attribute__((visibility("default")))
#else
#define KEL_API
#endif

/* Every exported name has C linkage, also when the header is read by C++.  */
#ifdef __cplusplus
#define KEL_BEGIN_DECLS extern "C" {
#define KEL_END_DECLS }
#else
#define KEL_BEGIN_DECLS
#define KEL_END_DECLS
#endif

/* The library version.  The build reads these lines to version the shared
   library and the installed package files, so they are the one place the
   version is set.  */
#define KEL_VERSION_MAJOR 0
#define KEL_VERSION_MINOR 1
#define KEL_VERSION_PATCH 0
#define KEL_VERSION_STRING "0.1.0"

#endif /* KEL_KEL_CONFIG_H */
