#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "posix.h"

Error makeFolder(const std::string& path, mode_t mode, int* code) {
  if (::mkdir(path.c_str(), mode) != 0) {
    int saved = errno;
    if (code) *code = saved;
    return pathError("mkdir", path, saved);
  }
  if (code) *code = 0;
  return Error::none();
}

Error makeFolders(const std::string& path, mode_t mode) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return Error::none();
    return pathError("mkdir", path, ENOTDIR);
  }
  // Make sure the parent exists, then create the last element.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (Error error = makeFolders(path.substr(0, j - 1), mode)) return error;
  }
  if (Error error = makeFolder(path, mode)) {
    // Arguments such as "foo/." name a folder that exists by now.
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return Error::none();
    return error;
  }
  return Error::none();
}

Error writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
  // Written over in place and then cut to length: the same end state as
  // truncating on open, but ext4 flushes a file that was truncated to zero
  // when it is closed, which made rewriting the payload cost milliseconds.
  const int fd = openFile(path, O_WRONLY | O_CREAT, mode);
  if (fd < 0) return pathError("open", path, errno);
  if (int code = writeAll(fd, bytes.data(), bytes.size())) {
    closeFile(fd);
    return pathError("write", path, code);
  }
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
    const int code = errno;
    closeFile(fd);
    return pathError("truncate", path, code);
  }
  if (int code = closeFile(fd)) return pathError("close", path, code);
  return Error::none();
}

Error readFile(const std::string& path, std::string& bytes) {
  const int fd = openFile(path, O_RDONLY);
  if (fd < 0) return pathError("open", path, errno);
  bytes.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = readSome(fd, buffer, sizeof buffer);
    if (n < 0) {
      const int code = errno;
      closeFile(fd);
      return pathError("read", path, code);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  closeFile(fd);
  return Error::none();
}

Error openAppend(const std::string& path, mode_t mode, int& fd) {
  fd = openFile(path, O_WRONLY | O_CREAT | O_APPEND, mode);
  if (fd < 0) return pathError("open", path, errno);
  return Error::none();
}

Error renamePath(const std::string& oldPath, const std::string& newPath) {
  struct stat target;
  if (::lstat(newPath.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
    // rename(2) would replace an empty folder; a folder in the way is refused,
    // but a bad source is reported first.
    struct stat source;
    if (::lstat(oldPath.c_str(), &source) != 0) return linkError("rename", oldPath, newPath, errno);
    if (oldPath == newPath || source.st_dev != target.st_dev || source.st_ino != target.st_ino)
      return linkError("rename", oldPath, newPath, EEXIST);
  }
  if (::rename(oldPath.c_str(), newPath.c_str()) != 0)
    return linkError("rename", oldPath, newPath, errno);
  return Error::none();
}

int statError(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? 0 : errno;
}

bool isFolder(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
