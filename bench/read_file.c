/*
 * Makes a single read call, so longer text is cut; size must be at least 1 for the NUL.
 */
#define _GNU_SOURCE
#include "bench/read_file.h"

#include <fcntl.h>
#include <unistd.h>

ssize_t ReadSmallFile(const char* path, char* buffer, size_t size) {
  const int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return -1;
  const ssize_t length = read(file, buffer, size - 1);
  close(file);
  if (length >= 0) buffer[length] = 0;
  return length;
}
