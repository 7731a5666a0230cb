/* latencyfs: a read-only FUSE passthrough of one directory that sleeps a set time in each
 * metadata call (getattr, which is also what a lookup asks for, readlink, opendir, readdir,
 * access, statfs and open), as a network file system's round trips would. Data reads do not
 * sleep.
 *
 *     latencyfs SOURCE MOUNTPOINT [--delay-us=200] [--max-calls=N] [--threads=1024]
 *               [FUSE options, e.g. -f]
 *     fusermount3 -u MOUNTPOINT
 *
 * The kernel's attribute and entry caches are off (timeouts of 0), so every look at a name
 * reaches the file system and pays the delay; inode numbers are the source's (use_ino), so hard
 * links stay recognisable.
 *
 * --max-calls=N stands in for a metadata server that serves N calls at once: the delays are
 * served inside a counting semaphore of N, and a call beyond them waits for a place before its
 * own delay begins. Without it there is no limit but the daemon's threads. libfuse's loop starts
 * a worker thread whenever none is free, up to max_threads (10 by default in 3.14); latencyfs
 * raises that to --threads (1024 unless -o max_threads= is given), so that hundreds of calls can
 * wait out their delays at once, and each worker reads its own clone of /dev/fuse (clone_fd).
 * The workers, once started, stay (max_idle_threads is the same number). Their timer slack is
 * 1 ns, so that a delay ends when it is due rather than up to 50 us later. It ends (and
 * unmounts) when the process that started it ends, however that ends.
 * Build: bench/latencyfs/build.sh.
 */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <semaphore.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

static struct {
  char *source;
  unsigned delay_us;
  unsigned max_calls; /* 0: no limit */
  unsigned threads;
  int threads_given; /* -o max_threads=N was passed on to FUSE as it is */
  int root_fd;
} opts = {NULL, 200, 0, 1024, 0, -1};

enum { KEY_MAX_THREADS };

static const struct fuse_opt option_list[] = {
    {"--delay-us=%u", offsetof(__typeof__(opts), delay_us), 0},
    {"--max-calls=%u", offsetof(__typeof__(opts), max_calls), 0},
    {"--threads=%u", offsetof(__typeof__(opts), threads), 0},
    FUSE_OPT_KEY("max_threads=", KEY_MAX_THREADS),
    FUSE_OPT_END,
};

static sem_t calls; /* the places of --max-calls */

static void delay(void) {
  if (opts.delay_us == 0) return;
  if (opts.max_calls) {
    while (sem_wait(&calls) == -1 && errno == EINTR) {
    }
  }
  struct timespec t = {opts.delay_us / 1000000, (long)(opts.delay_us % 1000000) * 1000};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &t, &t) == EINTR) {
  }
  if (opts.max_calls) sem_post(&calls);
}

/* A path of the mount ("/a/b") as one relative to the source's descriptor ("a/b", "." for /). */
static const char *rel(const char *path) {
  while (*path == '/') path++;
  return *path ? path : ".";
}

static void *lfs_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
  (void)conn;
  cfg->use_ino = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  return NULL;
}

static int lfs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
  delay();
  int r = fi ? fstat((int)fi->fh, st) : fstatat(opts.root_fd, rel(path), st, AT_SYMLINK_NOFOLLOW);
  return r == -1 ? -errno : 0;
}

static int lfs_access(const char *path, int mask) {
  delay();
  if (mask & W_OK) return -EROFS;
  return faccessat(opts.root_fd, rel(path), mask, AT_SYMLINK_NOFOLLOW) == -1 ? -errno : 0;
}

static int lfs_readlink(const char *path, char *buf, size_t size) {
  delay();
  ssize_t n = readlinkat(opts.root_fd, rel(path), buf, size - 1);
  if (n == -1) return -errno;
  buf[n] = '\0';
  return 0;
}

static int lfs_opendir(const char *path, struct fuse_file_info *fi) {
  delay();
  int fd = openat(opts.root_fd, rel(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd == -1) return -errno;
  DIR *d = fdopendir(fd);
  if (!d) {
    int e = errno;
    close(fd);
    return -e;
  }
  fi->fh = (uint64_t)(uintptr_t)d;
  return 0;
}

/* The whole directory in one call (offsets of 0): the library buffers it for the kernel. */
static int lfs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t off,
                       struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
  (void)path, (void)off, (void)flags;
  delay();
  DIR *d = (DIR *)(uintptr_t)fi->fh;
  rewinddir(d);
  struct dirent *e;
  errno = 0;
  while ((e = readdir(d)) != NULL) {
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = e->d_ino;
    st.st_mode = e->d_type == DT_UNKNOWN ? 0 : DTTOIF(e->d_type);
    if (fill(buf, e->d_name, &st, 0, 0)) break;
    errno = 0;
  }
  return errno ? -errno : 0;
}

static int lfs_releasedir(const char *path, struct fuse_file_info *fi) {
  (void)path;
  closedir((DIR *)(uintptr_t)fi->fh);
  return 0;
}

static int lfs_open(const char *path, struct fuse_file_info *fi) {
  delay();
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  int fd = openat(opts.root_fd, rel(path), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd == -1) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int lfs_read(const char *path, char *buf, size_t size, off_t off,
                    struct fuse_file_info *fi) {
  (void)path;
  ssize_t n = pread((int)fi->fh, buf, size, off);
  return n == -1 ? -errno : (int)n;
}

static int lfs_release(const char *path, struct fuse_file_info *fi) {
  (void)path;
  close((int)fi->fh);
  return 0;
}

static int lfs_statfs(const char *path, struct statvfs *sv) {
  (void)path;
  delay();
  return fstatvfs(opts.root_fd, sv) == -1 ? -errno : 0;
}

static const struct fuse_operations ops = {
    .init = lfs_init,
    .getattr = lfs_getattr,
    .access = lfs_access,
    .readlink = lfs_readlink,
    .opendir = lfs_opendir,
    .readdir = lfs_readdir,
    .releasedir = lfs_releasedir,
    .open = lfs_open,
    .read = lfs_read,
    .release = lfs_release,
    .statfs = lfs_statfs,
};

/* The first argument that is not an option is the source; the rest go to FUSE. A max_threads
 * of the caller's is noted, and kept for FUSE. */
static int take_source(void *data, const char *arg, int key, struct fuse_args *outargs) {
  (void)data, (void)outargs;
  if (key == KEY_MAX_THREADS) opts.threads_given = 1;
  if (key == FUSE_OPT_KEY_NONOPT && opts.source == NULL) {
    opts.source = strdup(arg);
    return 0;
  }
  return 1;
}

int main(int argc, char *argv[]) {
  struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
  if (fuse_opt_parse(&args, &opts, option_list, take_source) == -1) return 1;
  if (opts.source == NULL) {
    fprintf(stderr,
            "usage: %s SOURCE MOUNTPOINT [--delay-us=N] [--max-calls=N] [--threads=N] "
            "[FUSE options]\n",
            argv[0]);
    return 1;
  }
  if (opts.max_calls && sem_init(&calls, 0, opts.max_calls) == -1) {
    perror("sem_init");
    return 1;
  }
  opts.root_fd = open(opts.source, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opts.root_fd == -1) {
    perror(opts.source);
    return 1;
  }
  fuse_opt_add_arg(&args, "-oro,default_permissions,fsname=latencyfs,subtype=latencyfs");
  fuse_opt_add_arg(&args, "-oclone_fd");
  if (!opts.threads_given) {
    char threads[80];
    unsigned n = opts.threads ? opts.threads : 1;
    snprintf(threads, sizeof threads, "-omax_threads=%u,max_idle_threads=%u", n, n);
    fuse_opt_add_arg(&args, threads);
  }
  prctl(PR_SET_TIMERSLACK, 1UL); /* inherited by every thread libfuse starts */
  /* Run in the foreground by a bench or a test: SIGTERM, on which libfuse unmounts and ends,
   * once the process that started it ends, however it ends (killed outright, say). */
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 1; /* it ended before the line above */
  int status = fuse_main(args.argc, args.argv, &ops, NULL);
  fuse_opt_free_args(&args);
  return status;
}
