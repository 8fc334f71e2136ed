#include "extract.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "gzip.h"
#include "paths.h"
#include "posix.h"
#include "tar.h"

namespace {

constexpr size_t kCopyBuffer = 128 * 1024;
const Error kUnsafePath("unsafe archive path");
const Error kUnsafeSymlink("unsafe symlink");

// The relative path from `basepath` to `targpath` on their text alone, the way
// Go's filepath.Rel computes it; false when there is none.
bool relativePath(const std::string& basepath, const std::string& targpath, std::string& out) {
  std::string base = cleanPath(basepath);
  std::string targ = cleanPath(targpath);
  if (targ == base) {
    out = ".";
    return true;
  }
  if (base == ".") base.clear();
  const bool baseSlashed = !base.empty() && base[0] == '/';
  const bool targSlashed = !targ.empty() && targ[0] == '/';
  if (baseSlashed != targSlashed) return false;
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') bi++;
    while (ti < tl && targ[ti] != '/') ti++;
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) bi++;
    if (ti < tl) ti++;
    b0 = bi;
    t0 = ti;
  }
  if (base.compare(b0, bi - b0, "..") == 0) return false;
  if (b0 != bl) {
    // Elements of the base are left: climb out of them first.
    out = "..";
    for (size_t i = b0; i < bl; i++)
      if (base[i] == '/') out += "/..";
    if (t0 != tl) out += "/" + targ.substr(t0);
    return true;
  }
  out = targ.substr(t0);
  return true;
}

// Everything but the last element, cleaned ("." when there is only one).
std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

std::string baseOf(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// openat2 with RESOLVE_BENEATH: -1 with ENOSYS on kernels without it.
int openWithOpenat2(int root, const std::string& rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  for (int attempt = 1;; attempt++) {
    fd = retryInterrupted([&] { return syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how); });
    // EAGAIN: a rename elsewhere raced the lookup, and the kernel asks to be asked again.
    if (!(fd < 0 && errno == EAGAIN && attempt < 100)) break;
  }
  return static_cast<int>(fd);
}

// One element of a walk below a folder: the last one opened with `flags`,
// the others as folders; a symbolic link anywhere is refused with EXDEV.
int openElement(int folder, const std::string& name, bool last, int flags, mode_t mode) {
  int fd = last ? openFileAt(folder, name, flags | O_NOFOLLOW, mode)
                : openFileAt(folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW);
  int saved = errno;
  struct stat st;
  if (fd < 0 && (saved == ELOOP || saved == ENOTDIR) &&
      fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    saved = EXDEV;
  // O_PATH with O_NOFOLLOW opens a final link itself instead of failing.
  if (fd >= 0 && last && (flags & O_PATH) && fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
    closeFile(fd);
    fd = -1;
    saved = EXDEV;
  }
  errno = saved;
  return fd;
}

// Kernels before openat2: walk element by element and refuse every symbolic
// link on the way, which is stricter but never leaves `root`.
int walkBeneath(int root, const std::string& rel, int flags, mode_t mode) {
  int folder = root;
  size_t pos = 0;
  for (;;) {
    const size_t slash = rel.find('/', pos);
    const bool last = slash == std::string::npos;
    const int fd = openElement(folder, rel.substr(pos, last ? std::string::npos : slash - pos), last,
                               flags, mode);
    const int saved = errno;
    if (folder != root) closeFile(folder);
    if (fd < 0 || last) {
      errno = saved;
      return fd;
    }
    folder = fd;
    pos = slash + 1;
  }
}

std::atomic<bool> openat2Missing{false};

// Opens `rel` below the folder `root` so that no step of the lookup, symbolic
// links included, leaves it; a lookup that would is refused with EXDEV.
int openBeneath(int root, const std::string& rel, int flags, mode_t mode = 0) {
  if (!openat2Missing.load(std::memory_order_relaxed)) {
    const int fd = openWithOpenat2(root, rel, flags, mode);
    if (fd >= 0 || errno != ENOSYS) return fd;
    openat2Missing = true;
  }
  return walkBeneath(root, rel, flags, mode);
}

class Extraction {
 public:
  Extraction(std::string destination, TarReader& tar)
      : destination_(destination.empty() ? "." : std::move(destination)), tar_(tar) {}
  ~Extraction() {
    if (root_ >= 0) closeFile(root_);
  }

  Error entry(const TarEntry& entry) {
    std::string target;
    if (inside(destination_, entry.name, target)) return kUnsafePath;
    std::string rel;
    relativePath(destination_, target, rel);
    switch (entry.type) {
      case '0': return file(rel, target, entry.mode);
      case '1': return hardLink(rel, target, entry.linkname);
      case '2': return symlink(rel, target, entry.linkname);
      case '5': return mkdirAll(rel);
      default: return Error::none();  // devices, FIFOs, contiguous files, global headers
    }
  }

 private:
  std::string full(const std::string& rel) const { return joinPath(destination_, rel); }

  // Opens the destination, creating it (and its parents) when `create` and it
  // is missing; returns 0 or the errno.
  int openRoot(bool create) {
    if (root_ >= 0) return 0;
    root_ = openFile(destination_, O_PATH | O_DIRECTORY);
    if (root_ < 0 && errno == ENOENT && create) {
      if (plainMkdirAll(destination_)) return ENOENT;
      root_ = openFile(destination_, O_PATH | O_DIRECTORY);
    }
    return root_ < 0 ? errno : 0;
  }

  // The destination's own missing folders: the caller chose that path.
  Error plainMkdirAll(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Error::none();
      return pathError("mkdir", path, ENOTDIR);
    }
    const std::string parent = dirOf(path);
    if (parent != path && parent != "." && parent != "/")
      if (auto err = plainMkdirAll(parent)) return err;
    if (mkdir(path.c_str(), 0755) != 0) {
      const int code = errno;
      if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error::none();
      return pathError("mkdir", path, code);
    }
    return Error::none();
  }

  Error rootError(int code) {
    if (auto err = plainMkdirAll(destination_)) return err;
    return pathError("open", destination_, code);
  }

  // The folder that holds `rel`; "." is held by the destination itself.
  int openParent(const std::string& rel) {
    if (rel == ".") return fcntl(root_, F_DUPFD_CLOEXEC, 0);
    return openBeneath(root_, dirOf(rel), O_PATH | O_DIRECTORY);
  }

  // `rel` and its missing parents as folders (0755), like os.MkdirAll.
  Error mkdirAll(const std::string& rel) {
    if (int code = openRoot(true)) return rootError(code);
    if (rel == ".") return Error::none();
    int fd = openBeneath(root_, rel, O_PATH);
    if (fd >= 0) {
      struct stat st;
      const bool isDir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
      closeFile(fd);
      if (isDir) return Error::none();
      return pathError("mkdir", full(rel), ENOTDIR);
    }
    if (errno == EXDEV) return kUnsafePath;
    const std::string parent = dirOf(rel);
    if (parent != ".")
      if (auto err = mkdirAll(parent)) return err;
    int dir = openParent(rel);
    if (dir < 0) return errno == EXDEV ? kUnsafePath : pathError("mkdir", full(rel), errno);
    const std::string base = baseOf(rel);
    const int result = retryInterrupted([&] { return mkdirat(dir, base.c_str(), 0755); });
    const int code = errno;
    struct stat st;
    const bool isDir = result < 0 && fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISDIR(st.st_mode);
    closeFile(dir);
    if (result < 0 && !isDir) return pathError("mkdir", full(rel), code);
    return Error::none();
  }

  Error file(const std::string& rel, const std::string& target, int64_t mode) {
    if (rel != ".")
      if (auto err = mkdirAll(dirOf(rel))) return err;
    if (int code = openRoot(true)) return rootError(code);
    int fd = openBeneath(root_, rel, O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(mode & 0777));
    if (fd < 0) return errno == EXDEV ? kUnsafePath : pathError("open", target, errno);
    const Error copyError = copyData(fd, target);
    // The copy's error wins over the close's.
    const int closeCode = closeFile(fd);
    if (copyError) return copyError;
    if (closeCode != 0) return pathError("close", target, closeCode);
    return Error::none();
  }

  // The current entry's data into `fd`, through one reused buffer.
  Error copyData(int fd, const std::string& target) {
    if (!buffer_) buffer_.reset(new char[kCopyBuffer]);
    for (;;) {
      size_t got = 0;
      if (Error error = tar_.read(buffer_.get(), kCopyBuffer, got)) return error;
      if (got == 0) return Error::none();
      if (int code = writeAll(fd, buffer_.get(), got)) return pathError("write", target, code);
    }
  }

  // The symbolic-link rule: the link text, resolved from the folder that holds
  // the link at `target`, must stay inside the destination.
  Error checkLinkText(const std::string& target, const std::string& text) {
    if (!text.empty() && text[0] == '/') return kUnsafeSymlink;
    std::string rel;
    if (!relativePath(destination_, joinPath(dirOf(target), text), rel)) rel = "../invalid";
    std::string resolved;
    if (inside(destination_, rel, resolved)) return kUnsafePath;
    return Error::none();
  }

  // The folder `relDir` (below the destination) where the kernel finds it:
  // every symbolic link on the way replaced by its text, "." and ".." taken
  // as they come, each ".." from the folder actually reached. False when the
  // way leaves the destination or goes round in circles.
  bool physicalFolder(const std::string& relDir, std::string& out) {
    std::vector<std::string> reached;  // folders, none of them a link
    std::deque<std::string> ahead;
    auto push = [&ahead](const std::string& path) {
      std::vector<std::string> parts;
      size_t start = 0;
      for (;;) {
        const size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      ahead.insert(ahead.begin(), parts.begin(), parts.end());
    };
    auto joined = [&reached](const std::string& last) {
      std::string path;
      for (const std::string& part : reached) path += part + "/";
      return path + last;
    };
    push(relDir);
    int links = 0;
    while (!ahead.empty()) {
      const std::string name = ahead.front();
      ahead.pop_front();
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        if (reached.empty()) return false;
        reached.pop_back();
        continue;
      }
      char text[4096];
      const ssize_t n = readlinkat(root_, joined(name).c_str(), text, sizeof text);
      if (n < 0) {
        reached.push_back(name);  // a folder, or one not made yet
        continue;
      }
      if (++links > 40 || n == 0 || static_cast<size_t>(n) >= sizeof text || text[0] == '/') return false;
      push(std::string(text, static_cast<size_t>(n)));
    }
    std::string path;
    for (const std::string& part : reached) path += (path.empty() ? "" : "/") + part;
    out = path.empty() ? "." : path;
    return true;
  }

  // The symbolic-link rule once more, for the link text `text` at `rel`,
  // from the folder that will really hold it: a link that makes a folder of
  // the archive the destination itself, say, moves everything "inside" it
  // one level up, where a text that looked harmless points outside.
  Error checkWhereItLands(const std::string& rel, const std::string& text) {
    if (int code = openRoot(true)) return rootError(code);
    std::string folder;
    if (!physicalFolder(rel == "." ? "." : dirOf(rel), folder)) return kUnsafePath;
    return checkLinkText(joinPath(joinPath(destination_, folder), baseOf(rel)), text);
  }

  Error hardLink(const std::string& rel, const std::string& target, const std::string& linkname) {
    std::string source;
    if (inside(destination_, linkname, source)) return kUnsafePath;
    std::string sourceRel;
    relativePath(destination_, source, sourceRel);
    if (int code = openRoot(false)) return linkError("link", source, target, code);
    int from = openParent(sourceRel);
    if (from < 0) return errno == EXDEV ? kUnsafePath : linkError("link", source, target, errno);
    int to = openParent(rel);
    if (to < 0) {
      const int code = errno;
      closeFile(from);
      return code == EXDEV ? kUnsafePath : linkError("link", source, target, code);
    }
    const std::string sourceBase = baseOf(sourceRel), targetBase = baseOf(rel);
    Error result = checkLinkedSymlink(from, sourceBase, target, rel);
    if (!result &&
        retryInterrupted([&] { return linkat(from, sourceBase.c_str(), to, targetBase.c_str(), 0); }) < 0)
      result = linkError("link", source, target, errno);
    closeFile(from);
    closeFile(to);
    return result;
  }

  // A hard link to a symbolic link is a second copy of that link in a new
  // place, so its text must hold from `target` (at `rel`) too.
  Error checkLinkedSymlink(int folder, const std::string& name, const std::string& target,
                           const std::string& rel) {
    struct stat st;
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
      return Error::none();
    std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = readlinkat(folder, name.c_str(), text.data(), text.size());
    if (n < 0 || static_cast<size_t>(n) >= text.size()) return kUnsafePath;
    text.resize(static_cast<size_t>(n));
    if (Error error = checkLinkText(target, text)) return error;
    return checkWhereItLands(rel, text);
  }

  Error symlink(const std::string& rel, const std::string& target, const std::string& text) {
    if (auto err = checkLinkText(target, text)) return err;
    if (rel != ".")
      if (auto err = mkdirAll(dirOf(rel))) return err;
    if (auto err = checkWhereItLands(rel, text)) return err;
    int dir = openParent(rel);
    if (dir < 0) return errno == EXDEV ? kUnsafePath : linkError("symlink", text, target, errno);
    const std::string base = baseOf(rel);
    const int result = retryInterrupted([&] { return symlinkat(text.c_str(), dir, base.c_str()); });
    const int code = errno;
    closeFile(dir);
    if (result < 0) return linkError("symlink", text, target, code);
    return Error::none();
  }

  std::string destination_;
  TarReader& tar_;
  int root_ = -1;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace

Error inside(const std::string& root, const std::string& name, std::string& path) {
  std::string joined = joinPath(root, name);
  std::string rel;
  if (!relativePath(root, joined, rel) || rel == ".." || rel.rfind("../", 0) == 0 ||
      rel.rfind("/", 0) == 0)
    return kUnsafePath;
  path = std::move(joined);
  return Error::none();
}

Error extract(const std::string& archive, const std::string& destination) {
  const int fd = openFile(archive, O_RDONLY);
  if (fd < 0) return pathError("open", archive, errno);
  Error result = Error::none();
  {
    GzipReader gzip(fd, archive);
    result = gzip.start();
    if (!result) {
      TarReader tar([&gzip](char* out, size_t size, size_t& got) { return gzip.read(out, size, got); });
      Extraction extraction(destination, tar);
      for (;;) {
        TarEntry entry;
        bool end = false;
        if ((result = tar.next(entry, end)) || end) break;
        if ((result = extraction.entry(entry))) break;
      }
    }
    gzip.close();  // the decompressor first, then the file; both results ignored
  }
  closeFile(fd);
  return result;
}
