// Stands in for one of our own libraries in a working directory's lib/: when
// loaded, it leaves IMPOSTOR_LOADED in the working directory.
#include <fcntl.h>
#include <unistd.h>

__attribute__((constructor)) static void Mark() {
  int fd = open("IMPOSTOR_LOADED", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}
