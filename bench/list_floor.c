/* The floor for listing one directory: what any listing of it costs on this machine. Reads the entries with
 * raw getdents64, takes a statx of each relative to the open directory (no following of links), and appends
 * each as one JSON-like line (path, name, kind, size, modification seconds) to one buffer in memory, which is
 * written to standard output at the end. No sorting and no JSON library: the least work that still produces
 * what a client needs to draw the listing.
 *
 * With --syscalls-only it makes the same calls and nothing else: no line is made and nothing is written, so what is
 * left is what the kernel charges for reading the folder and the status of each entry.
 *
 * Usage: corvane_bench_list_floor [--syscalls-only] DIR */

#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

struct linux_dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

struct buffer {
  char* data;
  size_t size;
  size_t cap;
};

static void reserve(struct buffer* b, size_t more) {
  if (b->size + more <= b->cap) return;
  size_t cap = b->cap ? b->cap : 1 << 20;
  while (cap < b->size + more) cap *= 2;
  b->data = realloc(b->data, cap);
  if (!b->data) {
    perror("realloc");
    exit(1);
  }
  b->cap = cap;
}

static void put(struct buffer* b, const char* s, size_t n) {
  reserve(b, n);
  memcpy(b->data + b->size, s, n);
  b->size += n;
}

/* Quotes and backslashes escaped, control bytes as \u00XX; other bytes as they are. */
static void put_escaped(struct buffer* b, const char* s, size_t n) {
  reserve(b, n * 6 + 1); /* sprintf also writes its terminator */
  char* o = b->data + b->size;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = (unsigned char)s[i];
    if (c == '"' || c == '\\') {
      *o++ = '\\';
      *o++ = (char)c;
    } else if (c < 0x20) {
      o += sprintf(o, "\\u%04x", c);
    } else {
      *o++ = (char)c;
    }
  }
  b->size = (size_t)(o - b->data);
}

static int is_dot_or_dotdot(const char* n) {
  return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

int main(int argc, char** argv) {
  const int syscalls_only = argc == 3 && strcmp(argv[1], "--syscalls-only") == 0;
  if (argc != 2 && !syscalls_only) {
    fprintf(stderr, "usage: %s [--syscalls-only] DIR\n", argv[0]);
    return 2;
  }
  const char* dir = argv[argc - 1];
  size_t dir_len = strlen(dir);
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    perror(dir);
    return 1;
  }
  static char dents[1 << 16];
  struct buffer out = {0};
  size_t entries = 0;
  for (;;) {
    long n = syscall(SYS_getdents64, fd, dents, sizeof dents);
    if (n < 0) {
      perror("getdents64");
      return 1;
    }
    if (n == 0) break;
    for (long off = 0; off < n;) {
      struct linux_dirent64* d = (struct linux_dirent64*)(dents + off);
      off += d->d_reclen;
      if (is_dot_or_dotdot(d->d_name)) continue;
      struct statx st;
      if (statx(fd, d->d_name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_SIZE | STATX_MTIME, &st) != 0) continue;
      if (syscalls_only) {
        ++entries;
        continue;
      }
      size_t name_len = strlen(d->d_name);
      const char* kind = S_ISDIR(st.stx_mode) ? "directory" : S_ISLNK(st.stx_mode) ? "symlink" : "file";
      put(&out, "{\"path\":\"", 9);
      put_escaped(&out, dir, dir_len);
      put(&out, "/", 1);
      put_escaped(&out, d->d_name, name_len);
      put(&out, "\",\"name\":\"", 10);
      put_escaped(&out, d->d_name, name_len);
      put(&out, "\"", 1);
      char tail[96];
      int t = snprintf(tail, sizeof tail, ",\"kind\":\"%s\",\"sizeBytes\":%llu,\"modifiedAt\":\"%lld\"}\n", kind,
                       (unsigned long long)st.stx_size, (long long)st.stx_mtime.tv_sec);
      put(&out, tail, (size_t)t);
      ++entries;
    }
  }
  close(fd);
  for (size_t done = 0; done < out.size;) {
    ssize_t w = write(1, out.data + done, out.size - done);
    if (w <= 0) return 1;
    done += (size_t)w;
  }
  free(out.data);
  return entries > 0 ? 0 : 1;
}
