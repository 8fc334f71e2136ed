// System calls the way the launcher makes them everywhere: a call that a
// signal interrupted is repeated, writes go on until every byte is out, and
// descriptors never leak into child processes.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>

// Calls `call` again for as long as it fails with EINTR; returns its last
// result (errno is that call's).
template <typename Call>
auto retryInterrupted(Call call) {
  for (;;) {
    auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

// open(2) with O_CLOEXEC added: the descriptor, or -1 with errno set.
[[nodiscard]] int openFile(const std::string& path, int flags, mode_t mode = 0);

// openat(2) with O_CLOEXEC added: the descriptor, or -1 with errno set.
[[nodiscard]] int openFileAt(int folder, const std::string& name, int flags, mode_t mode = 0);

// Writes all `size` bytes of `data`: 0, or the errno of the write that failed.
[[nodiscard]] int writeAll(int fd, const char* data, size_t size);

// read(2): the byte count (0 at the end), or -1 with errno set.
[[nodiscard]] ssize_t readSome(int fd, void* out, size_t size);

// close(2): 0 or the errno. An interrupted close counts as done: Linux has
// released the descriptor by then, and closing it again could hit another.
int closeFile(int fd);

// waitpid(2) for `pid`: 0 with its wait status in `status`, or the errno.
[[nodiscard]] int waitChild(pid_t pid, int& status);

// Fills `out` from the system's secure random source; false when it fails.
[[nodiscard]] bool fillRandom(unsigned char* out, size_t size);
