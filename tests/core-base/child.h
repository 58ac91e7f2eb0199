// Runs a piece of code in a child process with its standard error sent
// into a pipe, and hands back the exit status and everything written.
#ifndef KEL_TESTS_CORE_BASE_CHILD_H
#define KEL_TESTS_CORE_BASE_CHILD_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

struct child_result {
  int status;  // exit status, or -1 when the child did not exit normally
  std::string err;
};

template <class F>
child_result run_in_child(F body) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, "pipe failed"};
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 2);
    close(fds[1]);
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  }
  close(fds[1]);
  child_result r{-1, {}};
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  return r;
}

#endif
