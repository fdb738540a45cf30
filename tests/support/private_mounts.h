// A child process with mount points of its own, for tests that mount small file
// systems (a full or read-only tmpfs) without touching the host's mounts.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>

namespace testsupport {

// Runs `body` in a child process with mount points of its own, so that it may
// mount small file systems; the child's exit status (128 plus a signal number
// when killed). The body reports what went wrong on standard error.
inline int InPrivateMounts(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      std::perror("private mounts");
      ::_exit(100);
    }
    try {
      ::_exit(body());
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
      ::_exit(99);
    }
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace testsupport
