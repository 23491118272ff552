// child_process.h
//
// Test helper: runs a body in a forked child and returns its exit code, so that a test can
// change process-wide limits, namespaces or mounts without touching the test process.
//
//   int code = testing_os::InChild([] { return setrlimit(...) == 0 ? 0 : 1; });
//
// The child only runs the body and exits; it must not return into the test framework.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace testing_os {

// The body's result, or 100 + the signal that ended the child.
inline int InChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

}  // namespace testing_os
