/* floor_walk: the least a walk that counts regular files and their bytes must do, for the
 * benchmarks to hold the module's walk against: getdents64 on each directory, one fstatat
 * (AT_SYMLINK_NOFOLLOW) relative to the directory's descriptor for each entry that is not a
 * directory, and each subdirectory opened relative to its parent (no path is resolved twice).
 * THREADS threads take open directories from one stack under a mutex and a condition variable;
 * the work is split by directory only. No names are kept.
 *
 *     floor_walk DIR THREADS      prints "files bytes"
 *
 * Build: sh bench/floor/build.sh [OUTPUT].
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

struct linux_dirent64 {
  unsigned long long ino;
  long long off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};
struct job {
  int fd;
  struct job *next;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
static struct job *stack;
static long pending; /* directories pushed and not yet done */
static unsigned long long files, bytes;

static void push(int fd) {
  struct job *j = malloc(sizeof *j);
  j->fd = fd;
  pthread_mutex_lock(&lock);
  j->next = stack, stack = j, pending++;
  pthread_cond_signal(&wake);
  pthread_mutex_unlock(&lock);
}

static void *worker(void *arg) {
  unsigned long long n = 0, sum = 0;
  char *buf = malloc(1 << 16);
  for (;;) {
    pthread_mutex_lock(&lock);
    while (!stack && pending) pthread_cond_wait(&wake, &lock);
    struct job *j = stack;
    if (j) stack = j->next;
    pthread_mutex_unlock(&lock);
    if (!j) break;
    long got;
    while ((got = syscall(SYS_getdents64, j->fd, buf, 1 << 16)) > 0) {
      for (long at = 0; at < got; at += ((struct linux_dirent64 *)(buf + at))->reclen) {
        struct linux_dirent64 *e = (struct linux_dirent64 *)(buf + at);
        const char *s = e->name;
        if (s[0] == '.' && (!s[1] || (s[1] == '.' && !s[2]))) continue;
        struct stat st;
        int dir = e->type == DT_DIR;
        if ((e->type == DT_REG || e->type == DT_UNKNOWN) &&
            fstatat(j->fd, s, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          if (S_ISREG(st.st_mode)) n++, sum += (unsigned long long)st.st_size;
          dir = S_ISDIR(st.st_mode);
        }
        int fd = dir ? openat(j->fd, s, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        if (fd >= 0) push(fd);
      }
    }
    close(j->fd), free(j);
    pthread_mutex_lock(&lock);
    if (--pending == 0) pthread_cond_broadcast(&wake);
    pthread_mutex_unlock(&lock);
  }
  pthread_mutex_lock(&lock);
  files += n, bytes += sum;
  pthread_mutex_unlock(&lock);
  return free(buf), arg;
}

int main(int argc, char **argv) {
  int threads = argc == 3 ? atoi(argv[2]) : 0;
  if (threads < 1) return fprintf(stderr, "usage: %s DIR THREADS\n", argv[0]), 2;
  struct rlimit r; /* a wide tree holds many directories open on the stack */
  if (!getrlimit(RLIMIT_NOFILE, &r)) r.rlim_cur = r.rlim_max, setrlimit(RLIMIT_NOFILE, &r);
  int fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return perror(argv[1]), 1;
  push(fd);
  pthread_t *t = malloc(sizeof *t * (size_t)threads);
  for (int i = 0; i < threads; i++) pthread_create(&t[i], NULL, worker, NULL);
  for (int i = 0; i < threads; i++) pthread_join(t[i], NULL);
  printf("%llu %llu\n", files, bytes);
  return 0;
}
