// A preload library that breaks one file step of a program under test, the way a
// crash or a full disk would, so that tests can reach what happens then:
//
//   LD_PRELOAD=libpelicor_fault_shim.so
//   PELICOR_FAULT_PATH=/tmp/x/agent.yaml   a path, or the end of one ("agent.yaml"); several
//                                          joined by ':' ("agent.yaml:agent.yaml.tmp")
//   PELICOR_FAULT_OP=write                 open|write|fsync|rename|fallocate|ftruncate|any
//   PELICOR_FAULT_AT=2                     the N-th such step on that path (from 1)
//   PELICOR_FAULT_DO=kill                  kill: SIGKILL before the step; ENOSPC, EIO...: fail it
//   PELICOR_FAULT_LOG=/tmp/x/steps         every step on the path, one "op path" line each
//
// A step on a file descriptor counts for the path it was opened with (a directory
// too, for its fsync); a rename counts for its source and its target. With
// PELICOR_FAULT_OP=poll-signalfd every poll that watches a signalfd fails with the
// error instead, whatever the path.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

extern "C" {

// Bound for the per-descriptor tables; a descriptor at or above it is never watched, so steps on
// it are neither logged nor failed.
enum { kMaxFds = 4096 };

// Nonzero while the descriptor was opened with a path that PELICOR_FAULT_PATH matches; close
// clears it.
static char watched_fds[kMaxFds];
// Counts, over all watched paths together, the steps that pass the op filter. Only the step that
// brings it to PELICOR_FAULT_AT fails: with AT=2, the first write passes, the second fails, and
// the third passes again because the count has moved beyond 2.
static long steps_seen;

// Unset and empty are treated alike, so an empty variable turns its feature off.
static const char* setting(const char* name) {
  const char* value = getenv(name);
  return value != NULL && value[0] != '\0' ? value : NULL;
}

// Matches whole trailing path components only: "agent.yaml" matches "/tmp/x/agent.yaml" but
// neither "/tmp/x/myagent.yaml" nor "agent.yaml.tmp". An empty entry, as between the colons of
// "a::b", matches nothing.
static int endsWith(const char* path, const char* wanted, size_t wanted_length) {
  size_t path_length = strlen(path);
  if (wanted_length == 0 || wanted_length > path_length)
    return 0;
  const char* tail = path + path_length - wanted_length;
  return strncmp(tail, wanted, wanted_length) == 0 &&
         (tail == path || wanted[0] == '/' || tail[-1] == '/');
}

// PELICOR_FAULT_PATH holds one path or several joined by ':'.
static int pathMatches(const char* path) {
  const char* wanted = setting("PELICOR_FAULT_PATH");
  if (wanted == NULL || path == NULL)
    return 0;
  for (const char* start = wanted;;) {
    const char* end = strchr(start, ':');
    size_t length = end != NULL ? (size_t)(end - start) : strlen(start);
    if (endsWith(path, start, length))
      return 1;
    if (end == NULL)
      return 0;
    start = end + 1;
  }
}

// A name not in the table still fails the step, with EIO.
static int errnoNamed(const char* name) {
  static const struct {
    const char* name;
    int value;
  } kErrors[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO},       {"EDQUOT", EDQUOT}, {"EROFS", EROFS},
                 {"EACCES", EACCES}, {"ENOMEM", ENOMEM}, {"EINVAL", EINVAL}};
  for (size_t i = 0; i < sizeof kErrors / sizeof kErrors[0]; ++i) {
    if (strcmp(kErrors[i].name, name) == 0)
      return kErrors[i].value;
  }
  return EIO;
}

// Raw syscalls keep the log's own open and write from passing through this library's wrappers. The
// file is reopened in append mode each time, so processes sharing one log add whole lines. The
// monotonic stamp lets their lines be ordered.
static void logStep(const char* op, const char* path) {
  const char* log_path = setting("PELICOR_FAULT_LOG");
  if (log_path == NULL)
    return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[4200];
  int length = snprintf(line, sizeof line, "%lld.%09ld %s %s\n", (long long)now.tv_sec, now.tv_nsec,
                        op, path != NULL ? path : "-");
  if (length <= 0)
    return;
  if ((size_t)length > sizeof line)
    length = sizeof line;
  int fd =
      (int)syscall(SYS_openat, AT_FDCWD, log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  (void)!syscall(SYS_write, fd, line, (size_t)length);
  syscall(SYS_close, fd);
}

// Zero: go on with the step. Otherwise the errno the step fails with.
static int faultFor(const char* op, const char* path) {
  // Logging comes before the op and count checks, so the log lists every step on a watched path,
  // even with no fault configured.
  logStep(op, path);
  const char* wanted_op = setting("PELICOR_FAULT_OP");
  const char* at = setting("PELICOR_FAULT_AT");
  const char* action = setting("PELICOR_FAULT_DO");
  if (wanted_op == NULL || at == NULL || action == NULL)
    return 0;
  if (strcmp(wanted_op, "any") != 0 && strcmp(wanted_op, op) != 0)
    return 0;
  // A PELICOR_FAULT_AT that is not a number reads as 0, which the count never equals once
  // incremented.
  if (++steps_seen != atol(at))
    return 0;
  if (strcmp(action, "kill") == 0) {
    // The step is never carried out: the process dies before it, as in a crash at that point.
    // pause waits for the signal to arrive.
    syscall(SYS_kill, getpid(), SIGKILL);
    for (;;)
      pause();
  }
  return errnoNamed(action);
}

// The path each watched descriptor was opened with, cut to 255 characters; it names that
// descriptor's later steps.
static char fdPaths[kMaxFds][256];

static const char* fdPath(int fd) {
  return fd >= 0 && fd < kMaxFds && watched_fds[fd] ? fdPaths[fd] : NULL;
}

static void watchFd(int fd, const char* path) {
  if (fd < 0 || fd >= kMaxFds)
    return;
  // Overwritten on every open, so a reused descriptor number is never left marked with the path it
  // had before.
  watched_fds[fd] = (char)pathMatches(path);
  if (watched_fds[fd]) {
    strncpy(fdPaths[fd], path, sizeof fdPaths[fd] - 1);
    fdPaths[fd][sizeof fdPaths[fd] - 1] = '\0';
  }
}

// Finds the next definition of the call after this library, normally the C library's.
#define REAL(name) (reinterpret_cast<__typeof__(&name)>(dlsym(RTLD_NEXT, #name)))

static int openedAt(int dirfd, const char* path, int flags, mode_t mode, int use_dirfd) {
  // The fault is checked before the file is opened, so a failed open creates nothing.
  if (pathMatches(path)) {
    int failed = faultFor("open", path);
    if (failed != 0) {
      errno = failed;
      return -1;
    }
  }
  // A raw openat, so opening under PELICOR_FAULT_DO goes through this wrapper alone and is counted
  // once.
  int fd = (int)syscall(SYS_openat, use_dirfd ? dirfd : AT_FDCWD, path, flags, mode);
  if (fd < 0)
    return -1;
  watchFd(fd, path);
  return fd;
}

static mode_t modeArgument(int flags, va_list args) {
  // open passes a mode only with O_CREAT or O_TMPFILE; otherwise there is no third argument to
  // read.
  return (flags & (O_CREAT | __O_TMPFILE)) != 0 ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = modeArgument(flags, args);
  va_end(args);
  return openedAt(AT_FDCWD, path, flags, mode, 0);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = modeArgument(flags, args);
  va_end(args);
  return openedAt(AT_FDCWD, path, flags, mode, 0);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = modeArgument(flags, args);
  va_end(args);
  return openedAt(dirfd, path, flags, mode, 1);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = modeArgument(flags, args);
  va_end(args);
  return openedAt(dirfd, path, flags, mode, 1);
}

// The fortified entry points take no mode, so no mode is passed on.
int __open_2(const char* path, int flags) {
  return openedAt(AT_FDCWD, path, flags, 0, 0);
}

int __open64_2(const char* path, int flags) {
  return openedAt(AT_FDCWD, path, flags, 0, 0);
}

int close(int fd) {
  // Cleared before the real close, so steps on a descriptor number reused later are not counted
  // against the old path.
  if (fd >= 0 && fd < kMaxFds)
    watched_fds[fd] = 0;
  return REAL(close)(fd);
}

// Returns `failure` from the enclosing wrapper with errno set; on an unwatched descriptor it does
// nothing.
#define FAULT_ON_FD(op, fd, failure)      \
  do {                                    \
    const char* watched = fdPath(fd);     \
    if (watched != NULL) {                \
      int failed = faultFor(op, watched); \
      if (failed != 0) {                  \
        errno = failed;                   \
        return failure;                   \
      }                                   \
    }                                     \
  } while (0)

ssize_t write(int fd, const void* data, size_t size) {
  FAULT_ON_FD("write", fd, -1);
  return REAL(write)(fd, data, size);
}

// Positioned writes count as "write" steps too, so PELICOR_FAULT_AT counts them together with
// write.
ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  FAULT_ON_FD("write", fd, -1);
  return REAL(pwrite)(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  FAULT_ON_FD("write", fd, -1);
  return REAL(pwrite64)(fd, data, size, offset);
}

int fsync(int fd) {
  FAULT_ON_FD("fsync", fd, -1);
  return REAL(fsync)(fd);
}

// fdatasync counts as an "fsync" step.
int fdatasync(int fd) {
  FAULT_ON_FD("fsync", fd, -1);
  return REAL(fdatasync)(fd);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  FAULT_ON_FD("fallocate", fd, -1);
  return REAL(fallocate)(fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off_t offset, off_t length) {
  FAULT_ON_FD("fallocate", fd, -1);
  return REAL(fallocate64)(fd, mode, offset, length);
}

int ftruncate(int fd, off_t length) {
  FAULT_ON_FD("ftruncate", fd, -1);
  return REAL(ftruncate)(fd, length);
}

int ftruncate64(int fd, off_t length) {
  FAULT_ON_FD("ftruncate", fd, -1);
  return REAL(ftruncate64)(fd, length);
}

int rename(const char* from, const char* to) {
  if (pathMatches(from) || pathMatches(to)) {
    // A rename is one step even when both names match; it is logged and counted under the target
    // when the target matches, else under the source. Renaming agent.yaml.tmp to agent.yaml with
    // PATH "agent.yaml" logs "rename …/agent.yaml".
    int failed = faultFor("rename", pathMatches(to) ? to : from);
    if (failed != 0) {
      errno = failed;
      return -1;
    }
  }
  return REAL(rename)(from, to);
}

// Reads the /proc link of the descriptor, which names an anonymous inode for a signalfd. A
// negative or closed descriptor has no link and gives 0.
static int isSignalFd(int fd) {
  char link[64];
  char target[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0)
    return 0;
  target[length] = '\0';
  return strstr(target, "signalfd") != NULL;
}

// Ignores the path and the count, so every poll that watches a signalfd fails, with the error
// named by PELICOR_FAULT_DO, and none of them is logged.
int poll(struct pollfd* fds, nfds_t count, int timeout) {
  const char* wanted_op = setting("PELICOR_FAULT_OP");
  const char* action = setting("PELICOR_FAULT_DO");
  if (wanted_op != NULL && action != NULL && strcmp(wanted_op, "poll-signalfd") == 0) {
    for (nfds_t i = 0; i < count; ++i) {
      if (isSignalFd(fds[i].fd)) {
        errno = errnoNamed(action);
        return -1;
      }
    }
  }
  return REAL(poll)(fds, count, timeout);
}

}  // extern "C"
