// Splitting of paths into directory components, used by the relocated
// prefix computation and its tests.
#ifndef KEL_SUPPORT_PATHS_H
#define KEL_SUPPORT_PATHS_H

namespace kel::support {

// The components of NAME: each runs up to and including a run of '/'
// characters; what follows the last run, when non-empty, is the last one.
// A null-terminated array of heap copies, with their number in *COUNT; null
// when NAME has no components or memory runs out.
char **split_directories(const char *name, int *count);
void free_split_directories(char **dirs);

}  // namespace kel::support

#endif  // KEL_SUPPORT_PATHS_H
