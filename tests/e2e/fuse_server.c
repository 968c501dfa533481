/* A file system in user space that serves one file, read-only: the bytes of
 * the file named on the command line, as <mount point>/program, executable.
 * The end-to-end tests run a program from it and then stop this server
 * (SIGSTOP): every call that needs the file system from then on waits, as on
 * a network share that stopped answering.
 *
 *   tavrel_fuse_server FILE MOUNTPOINT
 *
 * Runs in the foreground, single-threaded, until it is ended; the mount goes
 * with it. */
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static const char kName[] = "/program";
static char* image;
static size_t imageSize;

static int Getattr(const char* path, struct stat* status, struct fuse_file_info* file) {
  (void)file;
  memset(status, 0, sizeof *status);
  if (strcmp(path, "/") == 0) {
    status->st_mode = S_IFDIR | 0755;
    status->st_nlink = 2;
    return 0;
  }
  if (strcmp(path, kName) != 0) return -ENOENT;
  status->st_mode = S_IFREG | 0755;
  status->st_nlink = 1;
  status->st_size = (off_t)imageSize;
  return 0;
}

static int Readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                   struct fuse_file_info* file, enum fuse_readdir_flags flags) {
  (void)offset;
  (void)file;
  (void)flags;
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buffer, ".", NULL, 0, 0);
  fill(buffer, "..", NULL, 0, 0);
  fill(buffer, kName + 1, NULL, 0, 0);
  return 0;
}

static int Open(const char* path, struct fuse_file_info* file) {
  if (strcmp(path, kName) != 0) return -ENOENT;
  if ((file->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  return 0;
}

static int Read(const char* path, char* buffer, size_t size, off_t offset,
                struct fuse_file_info* file) {
  (void)file;
  if (strcmp(path, kName) != 0) return -ENOENT;
  if (offset < 0 || (size_t)offset >= imageSize) return 0;
  if (size > imageSize - (size_t)offset) size = imageSize - (size_t)offset;
  memcpy(buffer, image + offset, size);
  return (int)size;
}

static const struct fuse_operations kOperations = {
    .getattr = Getattr,
    .readdir = Readdir,
    .open = Open,
    .read = Read,
};

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s FILE MOUNTPOINT\n", argv[0]);
    return 2;
  }
  FILE* source = fopen(argv[1], "rb");
  if (source == NULL) {
    perror(argv[1]);
    return 1;
  }
  for (;;) {
    char* grown = realloc(image, imageSize + 65536);
    if (grown == NULL) return 1;
    image = grown;
    const size_t count = fread(image + imageSize, 1, 65536, source);
    imageSize += count;
    if (count < 65536) break;
  }
  fclose(source);
  char* arguments[] = {argv[0], "-f", "-s", "-o", "ro", argv[2], NULL};
  return fuse_main(6, arguments, &kOperations, NULL);
}
