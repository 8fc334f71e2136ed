/*
 * Wraps raw system calls, repeating interrupted ones through retryInterrupted, except for close.
 * The descriptor and read wrappers leave errno for the caller to read at once; writeAll, closeFile
 * and waitChild return it as a value instead.
 */
#include "posix.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

int openFile(const std::string& path, int flags, mode_t mode) {
  return retryInterrupted([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
}

int openFileAt(int folder, const std::string& name, int flags, mode_t mode) {
  return retryInterrupted([&] { return ::openat(folder, name.c_str(), flags | O_CLOEXEC, mode); });
}

int writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = retryInterrupted([&] { return ::write(fd, data, size); });
    if (n < 0) return errno;
    if (n == 0) return EIO;  // no progress: give up rather than spin
    // A write may take just part of the data, as on a pipe or a full disk, so the next round
    // starts after the bytes already taken.
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

ssize_t readSome(int fd, void* out, size_t size) {
  return retryInterrupted([&] { return ::read(fd, out, size); });
}

int closeFile(int fd) {
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

int waitChild(pid_t pid, int& status) {
  return retryInterrupted([&] { return ::waitpid(pid, &status, 0); }) < 0 ? errno : 0;
}

bool fillRandom(unsigned char* out, size_t size) {
  while (size > 0) {
    // A large request can be filled in part, so this also loops until `size` bytes are in place.
    const ssize_t n = retryInterrupted([&] { return syscall(SYS_getrandom, out, size, 0); });
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
