// A forward-only tar reader: POSIX ustar with PAX extended headers (per entry
// and global) and GNU long-name and long-link records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "error.h"

// One archive entry as the reader delivers it: extended headers and long-name
// records are already merged into it.
struct TarEntry {
  std::string name;
  std::string linkname;
  char type = '0';      // the header's type flag; an old-style NUL arrives as '0' or '5'
  int64_t mode = 0;
  int64_t size = 0;     // bytes of data that `read` delivers
};

// The decompressed stream: fills `out` with up to `size` bytes; `got` is 0
// only at its end.
using TarSource = std::function<Error(char* out, size_t size, size_t& got)>;

class TarReader {
 public:
  explicit TarReader(TarSource source);

  // Moves to the next entry, passing over what is left of the current one.
  // `end` is set at the normal end of the archive.
  Error next(TarEntry& entry, bool& end);

  // Reads the current entry's data; `got` is 0 at its end.
  Error read(char* out, size_t size, size_t& got);

 private:
  Error readFull(char* out, size_t size, size_t& got);
  Error readBlock(bool& atEnd);
  Error skip(int64_t count);
  Error readSpecial(int64_t size, std::string& data);

  // The steps of `next`.
  struct Extensions;
  Error readHeader(TarEntry& header, bool& end);
  Error readPax(int64_t size, std::map<std::string, std::string>& records);
  Error readExtension(const TarEntry& header, Extensions& extensions);
  Error readGlobal(TarEntry& header);
  Error completeEntry(TarEntry& header, const Extensions& extensions);

  TarSource source_;
  int64_t remaining_ = 0;  // data bytes of the current entry not yet read
  int64_t padding_ = 0;    // zero bytes after them up to the block boundary
  bool finished_ = false;
  char block_[512];
  char scratch_[16 * 1024];
};
