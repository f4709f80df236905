/*
 * Reads whole files into memory, builds paths and folders, and replaces files by way of a
 * temporary one. ReplaceFileAtomically clears leftovers, has the temporary written and synced,
 * renames it over the target and syncs the folder. The order matters: a rename before the sync
 * could publish a name whose content is not yet on disk. The temporary sits beside its target
 * because rename works only within one file system.
 */
#include "pkg/config/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "helvox/pkg/core/paths.hpp"

namespace tarsel::config {
namespace {

using helvox::BaseName;
using helvox::DirName;

std::string ErrnoText(int errnum) { return std::generic_category().message(errnum); }

// Loops because write may take fewer bytes than offered: with 10 bytes and a first write of 4, off
// becomes 4 and the next call offers the other 6. Empty data makes no call and succeeds.
helvox::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so EIO stands in for it; retrying instead could loop forever.
    if (n <= 0) return PathError("write", path, n < 0 ? errno : EIO);
    off += static_cast<size_t>(n);
  }
  return {};
}

// Temporary files are named ".<base>.tmp-XXXXXX" beside the target.
std::string TempPrefix(const std::string& path) { return "." + BaseName(path) + ".tmp-"; }

// Best effort: failures are ignored. The prefix also matches a temporary that is still being
// written, so calls for one path must be serialised, as SetServer does with its mutex.
void RemoveStaleTemporaries(const std::string& path) {
  std::string folder = DirName(path);
  std::string prefix = TempPrefix(path);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name.starts_with(prefix)) ::unlink(JoinPath(folder, name).c_str());
  }
  ::closedir(dir);
}

// The renamed entry belongs to the folder, so syncing the file alone does not make the rename
// durable.
void SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // some file systems refuse; the rename itself has happened
  ::close(fd);
}

// Writes the temporary file completely and durably; returns its path.
helvox::Result<std::string> WriteTemporary(const std::string& path, std::string_view content,
                                           mode_t mode) {
  std::string temp = JoinPath(DirName(path), TempPrefix(path) + "XXXXXX");
  // mkostemp overwrites the X's in place, so temp holds the real name from here on.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return PathError("create", temp, errno);
  helvox::Error err = WriteAll(fd, content, temp);
  // Unlike a mode given at creation, fchmod is not reduced by the umask.
  if (!err && ::fchmod(fd, mode) != 0) err = PathError("chmod", temp, errno);
  struct stat old {};
  // Without this, a rewrite by root would turn another user's file into one owned by root. When
  // there is no old file, stat fails and the owner stays as created.
  if (!err && ::geteuid() == 0 && ::stat(path.c_str(), &old) == 0) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) err = PathError("chown", temp, errno);
  }
  if (!err && ::fsync(fd) != 0) err = PathError("sync", temp, errno);
  // Closes even after a failure, but reports its own error only when no earlier one exists.
  if (::close(fd) != 0 && !err) err = PathError("close", temp, errno);
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  return temp;
}

}  // namespace

helvox::Error PathError(std::string_view op, std::string_view path, int errnum) {
  if (errnum == ENOENT) {
    return helvox::Errorf("%s %s: %w", std::string(op), std::string(path), ErrNotExist);
  }
  return helvox::Errorf("%s %s: %s", std::string(op), std::string(path), ErrnoText(errnum));
}

helvox::Result<std::string> ReadSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string content;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int errnum = errno;
      ::close(fd);
      return PathError("read", path, errnum);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so memory exceeds the limit by one buffer at most; exactly 4194304
    // bytes still pass.
    if (content.size() > kMaxConfigFileBytes) {
      ::close(fd);
      return helvox::Errorf("read %s: larger than %d bytes", path, static_cast<int>(kMaxConfigFileBytes));
    }
  }
  ::close(fd);
  return content;
}

// Works from the top down by recursion: for /a/b/c with only /a present, the call for /a returns
// at the first stat, then /a/b and /a/b/c are made.
helvox::Error MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return PathError("mkdir", path, ENOENT);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? helvox::Error() : PathError("mkdir", path, ENOTDIR);
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto err = MakeDirs(parent, mode)) return err;
  }
  // Another process may create the folder between the stat and here, so EEXIST is accepted and the
  // next stat decides whether it really is a folder.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", path, errno);
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return PathError("mkdir", path, ENOTDIR);
  }
  return {};
}

helvox::Result<std::string> ExecutableDir() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return PathError("readlink", "/proc/self/exe", n < 0 ? errno : ENOENT);
  return DirName(std::string(buf, static_cast<size_t>(n)));
}

// "/a/" and "/b" give "/a/b", and "/" and "b" give "/b", as a lone root slash is kept. An empty
// folder returns name unchanged.
std::string JoinPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out(folder);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.empty()) return out;
  if (out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

helvox::Error ReplaceFileAtomically(const std::string& path, std::string_view content,
                                    mode_t mode) {
  RemoveStaleTemporaries(path);
  auto temp = WriteTemporary(path, content, mode);
  if (!temp) return temp.error();
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    helvox::Error err = PathError("rename", *temp, errno);
    ::unlink(temp->c_str());
    return err;
  }
  SyncFolder(DirName(path));
  return {};
}

}  // namespace tarsel::config
