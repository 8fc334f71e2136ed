// Test helpers: tar archives and gzip streams built in memory, and scratch
// folders.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <zlib.h>

// One 512-byte header block (ustar unless `magic` says otherwise) followed by
// `data` padded to the block size.
inline std::string tarEntry(const std::string& name, char type, const std::string& data = "",
                            const std::string& linkname = "", unsigned mode = 0644,
                            const std::string& prefix = "", const char* magic = "ustar\0" "00") {
  char block[512] = {};
  // A name of exactly 100 bytes fills its field with no terminator, which the format permits; a
  // longer one is cut, so its leading folders have to come in through `prefix`.
  std::memcpy(block, name.data(), name.size() < 100 ? name.size() : 100);
  std::snprintf(block + 100, 8, "%07o", mode);
  std::snprintf(block + 108, 8, "%07o", 0u);
  std::snprintf(block + 116, 8, "%07o", 0u);
  // Eleven octal digits and the terminator fill the 12-byte field: 5 bytes of data give
  // "00000000005".
  std::snprintf(block + 124, 12, "%011llo", static_cast<unsigned long long>(data.size()));
  std::snprintf(block + 136, 12, "%011o", 0u);
  block[156] = type;
  std::memcpy(block + 157, linkname.data(), linkname.size() < 100 ? linkname.size() : 100);
  // Exactly eight bytes are copied, embedded zero included, so a caller's `magic` must be at least
  // that long. The default is two literals because "\000" in one would be read as a single octal
  // escape.
  std::memcpy(block + 257, magic, 8);
  std::memcpy(block + 345, prefix.data(), prefix.size() < 155 ? prefix.size() : 155);
  // The checksum counts its own field as eight spaces, so this step and the sum must follow every
  // other write to the block.
  std::memset(block + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  std::snprintf(block + 148, 8, "%06o", sum);
  std::string out(block, 512);
  out += data;
  // The outer modulo keeps full blocks from gaining an extra one: 5 bytes get 507 zeros, 512 or 0
  // bytes get none.
  out.append((512 - data.size() % 512) % 512, '\0');
  return out;
}

// A PAX record "%d key=value\n" whose length counts itself.
inline std::string paxRecord(const std::string& key, const std::string& value) {
  const size_t body = key.size() + value.size() + 3;  // " ", "=", "\n"
  // The search starts at one digit and grows until the number fits its own width. For "path" and
  // "abc" the body is 10: 11 fails because 2 + 10 is 12, then 12 fits.
  size_t length = body + 1;
  while (std::to_string(length).size() + body != length) length++;
  return std::to_string(length) + " " + key + "=" + value + "\n";
}

// Two zero blocks mark the end of a tar archive.
inline std::string tarEnd() { return std::string(1024, '\0'); }

inline std::string gzipBytes(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits selects the gzip wrapper instead of zlib's.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The bound is asked for after the initialisation so that it covers the chosen wrapper; with
  // that much room a single Z_FINISH call completes the stream.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline void writeFile(const std::string& path, const std::string& data) {
  // The temporary stream is destroyed at the end of this statement, so the data is flushed before
  // the function returns.
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh folder under the temporary folder, removed with its content.
struct ScratchFolder {
  std::string path;
  ScratchFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/launcher-test-XXXXXX";
    // mkdtemp replaces the X's in place, hence the writable string.
    path = mkdtemp(pattern.data());
  }
  ~ScratchFolder() {
    std::string command = "rm -rf '" + path + "'";
    if (std::system(command.c_str()) != 0) std::perror("rm");
  }
};
