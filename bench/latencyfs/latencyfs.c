/* latencyfs: a read-only FUSE passthrough of one directory that sleeps a set time in each
 * metadata call (getattr, which is also what a lookup asks for, readlink, opendir, readdir,
 * access, statfs and open), as a network file system's round trips would. Data reads do not
 * sleep.
 *
 *     latencyfs SOURCE MOUNTPOINT [--delay-us=200] [FUSE options, e.g. -f]
 *     fusermount3 -u MOUNTPOINT
 *
 * The kernel's attribute and entry caches are off (timeouts of 0), so every look at a name
 * reaches the file system and pays the delay; inode numbers are the source's (use_ino), so hard
 * links stay recognisable. Build: bench/latencyfs/build.sh.
 */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

static struct {
  char *source;
  unsigned delay_us;
  int root_fd;
} opts = {NULL, 200, -1};

static const struct fuse_opt option_list[] = {
    {"--delay-us=%u", offsetof(__typeof__(opts), delay_us), 0},
    FUSE_OPT_END,
};

static void delay(void) {
  if (opts.delay_us == 0) return;
  struct timespec t = {opts.delay_us / 1000000, (long)(opts.delay_us % 1000000) * 1000};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &t, &t) == EINTR) {
  }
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

/* The first argument that is not an option is the source; the rest go to FUSE. */
static int take_source(void *data, const char *arg, int key, struct fuse_args *outargs) {
  (void)data, (void)outargs;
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
    fprintf(stderr, "usage: %s SOURCE MOUNTPOINT [--delay-us=N] [FUSE options]\n", argv[0]);
    return 1;
  }
  opts.root_fd = open(opts.source, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opts.root_fd == -1) {
    perror(opts.source);
    return 1;
  }
  fuse_opt_add_arg(&args, "-oro,default_permissions,fsname=latencyfs,subtype=latencyfs");
  int status = fuse_main(args.argc, args.argv, &ops, NULL);
  fuse_opt_free_args(&args);
  return status;
}
