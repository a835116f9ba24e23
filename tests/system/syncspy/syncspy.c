/* Preloaded into a program under test: writes every fsync, fdatasync, rename and unlink it
 * makes, and every fflush of a stream, to the file that OVL_SYNCSPY names, one line each with the calling thread, so that a test
 * can tell whether a file
 * reached the disk before it took its name, and whether a folder was synced after a change of its
 * entries. The calls themselves are passed on unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_out = -1;

static void *next(const char *name) { return dlsym(RTLD_NEXT, name); }

static void note(const char *fmt, ...) {
  const char *path = getenv("OVL_SYNCSPY");
  if (!path || !*path) return;
  int saved = errno;
  char line[2 * PATH_MAX + 64];
  int n = snprintf(line, sizeof line, "%ld ", (long)gettid());
  va_list ap;
  va_start(ap, fmt);
  int m = vsnprintf(line + n, sizeof line - 1 - (size_t)n, fmt, ap);
  va_end(ap);
  n = m < 0 ? n : n + m;
  if (n > (int)sizeof line - 2) n = (int)sizeof line - 2;
  line[n++] = '\n';
  pthread_mutex_lock(&g_lock);
  if (g_out < 0) {
    g_out = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  if (g_out >= 0 && write(g_out, line, (size_t)n) < 0) {
  }
  pthread_mutex_unlock(&g_lock);
  errno = saved;
}

/* The path of an open descriptor, as the kernel names it. */
static void noteFd(const char *what, int fd, int rc) {
  if (rc != 0) return;
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return;
  target[n] = 0;
  note("%s %s", what, target);
}

int fsync(int fd) {
  int (*real)(int) = (int (*)(int))next("fsync");
  int rc = real(fd);
  noteFd("fsync", fd, rc);
  return rc;
}

int fdatasync(int fd) {
  int (*real)(int) = (int (*)(int))next("fdatasync");
  int rc = real(fd);
  noteFd("fsync", fd, rc);
  return rc;
}

int rename(const char *from, const char *to) {
  int (*real)(const char *, const char *) = (int (*)(const char *, const char *))next("rename");
  int rc = real(from, to);
  if (rc == 0) note("rename %s %s", from, to);
  return rc;
}

int unlink(const char *path) {
  int (*real)(const char *) = (int (*)(const char *))next("unlink");
  int rc = real(path);
  if (rc == 0) note("unlink %s", path);
  return rc;
}

/* A stream's buffer handed to the kernel: where a log entry is written. */
int fflush(FILE *stream) {
  int (*real)(FILE *) = (int (*)(FILE *))next("fflush");
  int rc = real(stream);
  if (stream) noteFd("fflush", fileno(stream), rc);
  return rc;
}
