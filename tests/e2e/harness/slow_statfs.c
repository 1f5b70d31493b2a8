/* Preloaded into the agent (natively, or into wine64, whose ntdll makes the same calls) to make
   its disk reading slow, as a failing or overloaded drive makes it: every statfs-family call on
   the folder SLOW_STATFS_DIR names takes SLOW_STATFS_MS milliseconds first, or never returns
   when that is negative, in a process whose command line holds SLOW_STATFS_PROCESS. While a file
   exists at the path SLOW_STATFS_FAIL_WHILE names, such a call fails at once with EIO instead,
   as a failing drive's does, so that a test can make the reading fail and recover. Every other
   call, and every call of other processes (Wine's server and services inherit the preload when
   the agent's start starts them), goes straight through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

static int isSlowProcess(void) {
  static int known = -1;
  if (known >= 0) return known;
  const char* name = getenv("SLOW_STATFS_PROCESS");
  char line[4096] = {0};
  const int fd = open("/proc/self/cmdline", O_RDONLY);
  ssize_t n = fd >= 0 ? read(fd, line, sizeof line - 1) : -1;
  if (fd >= 0) close(fd);
  for (ssize_t i = 0; i < n; ++i) {
    if (line[i] == '\0') line[i] = ' ';
  }
  known = name != NULL && n > 0 && strstr(line, name) != NULL;
  return known;
}

static int isSlowFolder(const struct stat* s) {
  const char* folder = getenv("SLOW_STATFS_DIR");
  struct stat d;
  return folder && isSlowProcess() && stat(folder, &d) == 0 && d.st_dev == s->st_dev &&
         d.st_ino == s->st_ino;
}

/* Waits as SLOW_STATFS_MS says; nonzero when the call is to fail instead. */
static int stallOrFail(void) {
  const char* failWhile = getenv("SLOW_STATFS_FAIL_WHILE");
  if (failWhile != NULL && access(failWhile, F_OK) == 0) return 1;
  const char* text = getenv("SLOW_STATFS_MS");
  const long ms = text ? atol(text) : 0;
  if (ms < 0) {
    for (;;) pause();
  }
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
  return 0;
}

static int stallPath(const char* path) {
  struct stat s;
  return stat(path, &s) == 0 && isSlowFolder(&s) && stallOrFail();
}

static int stallFd(int fd) {
  struct stat s;
  return fstat(fd, &s) == 0 && isSlowFolder(&s) && stallOrFail();
}

#define SLOWED(ret, name, first, check, params, args)   \
  ret name params {                                      \
    static ret(*real) params;                            \
    if (!real) real = (ret(*) params)dlsym(RTLD_NEXT, #name); \
    if (check(first)) {                                  \
      errno = EIO;                                       \
      return -1;                                         \
    }                                                    \
    return real args;                                    \
  }

SLOWED(int, statfs, p, stallPath, (const char* p, struct statfs* b), (p, b))
SLOWED(int, fstatfs, fd, stallFd, (int fd, struct statfs* b), (fd, b))
SLOWED(int, statvfs, p, stallPath, (const char* p, struct statvfs* b), (p, b))
SLOWED(int, fstatvfs, fd, stallFd, (int fd, struct statvfs* b), (fd, b))
SLOWED(int, statfs64, p, stallPath, (const char* p, struct statfs64* b), (p, b))
SLOWED(int, fstatfs64, fd, stallFd, (int fd, struct statfs64* b), (fd, b))
SLOWED(int, statvfs64, p, stallPath, (const char* p, struct statvfs64* b), (p, b))
SLOWED(int, fstatvfs64, fd, stallFd, (int fd, struct statvfs64* b), (fd, b))
