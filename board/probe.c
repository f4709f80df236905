// Small helper for the emulated board's guest (static arm64 binary): the
// busybox userland has no monotonic clock, no notify socket and no way to
// answer a clock probe without starting a process, so these few jobs live here.
//
//   probe now                      prints CLOCK_MONOTONIC in nanoseconds
//   probe start STAMP PROG ARGS... writes the clock to STAMP, then runs PROG in
//                                  this process (the start of a measurement)
//   probe notify SOCKET OUT        listens on the datagram socket SOCKET as
//                                  the service manager would and appends
//                                  "ready NS" to OUT when READY=1 arrives
//   probe sync DEV                 for every byte read from DEV, writes the
//                                  clock back ("NS\n"): the host estimates the
//                                  offset between its clock and ours from it
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int write_stamp(const char* path, const char* word, long long ns) {
  FILE* f = fopen(path, "a");
  if (f == NULL) {
    perror(path);
    return 1;
  }
  if (word != NULL) fprintf(f, "%s ", word);
  fprintf(f, "%lld\n", ns);
  return fclose(f) == 0 ? 0 : 1;
}

static int start(int argc, char** argv) {
  if (argc < 4) return 2;
  if (write_stamp(argv[2], NULL, now_ns()) != 0) return 1;
  execv(argv[3], argv + 3);
  perror(argv[3]);
  return 127;
}

static int notify(int argc, char** argv) {
  if (argc != 4) return 2;
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  if (strlen(argv[2]) >= sizeof addr.sun_path) return 2;
  strcpy(addr.sun_path, argv[2]);
  unlink(argv[2]);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    perror(argv[2]);
    return 1;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
    if (n < 0) continue;
    long long t = now_ns();
    buf[n] = '\0';
    // One message may carry several assignments, one per line.
    for (char* line = strtok(buf, "\n"); line != NULL; line = strtok(NULL, "\n")) {
      if (strcmp(line, "READY=1") == 0) write_stamp(argv[3], "ready", t);
      if (strcmp(line, "STOPPING=1") == 0) write_stamp(argv[3], "stopping", t);
    }
  }
}

static int sync_clock(int argc, char** argv) {
  if (argc != 3) return 2;
  int fd = open(argv[2], O_RDWR | O_NOCTTY);
  if (fd < 0) {
    perror(argv[2]);
    return 1;
  }
  char c[64], out[32];
  for (;;) {
    ssize_t n = read(fd, c, sizeof c);
    if (n <= 0) {
      usleep(100000);  // the host end is not connected yet
      continue;
    }
    int len = snprintf(out, sizeof out, "%lld\n", now_ns());
    if (write(fd, out, (size_t)len) != len) usleep(100000);
  }
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "now") == 0) {
    printf("%lld\n", now_ns());
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "start") == 0) return start(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "notify") == 0) return notify(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "sync") == 0) return sync_clock(argc, argv);
  fprintf(stderr, "usage: probe now | start STAMP PROG ARGS... | notify SOCKET OUT | sync DEV\n");
  return 2;
}
