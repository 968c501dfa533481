/* Reads one small file, such as one of /proc, with one read. */
#ifndef TAVREL_BENCH_READ_FILE_H
#define TAVREL_BENCH_READ_FILE_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The file's text into buffer, NUL-terminated, at most size - 1 bytes of it;
 * its length, or -1. */
ssize_t ReadSmallFile(const char* path, char* buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* TAVREL_BENCH_READ_FILE_H */
