#include "tar.h"

#include <cstring>
#include <map>

namespace {

constexpr size_t kBlock = 512;
// Long names and extended headers are read whole; anything longer than this
// is refused rather than buffered.
constexpr int64_t kMaxSpecial = 1 << 20;

const Error kInvalidHeader("tar: invalid header");
const Error kTruncated("unexpected EOF");

// Text up to the first NUL byte.
std::string field(const char* p, size_t n) {
  const void* nul = std::memchr(p, 0, n);
  return std::string(p, nul ? static_cast<const char*>(nul) - p : n);
}

// Octal digits between optional spaces and NULs.
bool parseOctal(const char* p, size_t n, int64_t& value) {
  size_t b = 0, e = n;
  while (b < e && (p[b] == ' ' || p[b] == 0)) b++;
  while (e > b && (p[e - 1] == ' ' || p[e - 1] == 0)) e--;
  uint64_t v = 0;
  for (size_t i = b; i < e; i++) {
    if (p[i] < '0' || p[i] > '7') return false;
    if (v > (UINT64_C(1) << 60)) return false;
    v = v * 8 + static_cast<uint64_t>(p[i] - '0');
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return false;
  value = static_cast<int64_t>(v);
  return true;
}

// Octal, or GNU base-256 when the first byte's high bit is set.
bool parseNumeric(const char* p, size_t n, int64_t& value) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  if (n > 0 && (u[0] & 0x80)) {
    if (u[0] & 0x40) return false;  // negative
    uint64_t v = u[0] & 0x3f;
    for (size_t i = 1; i < n; i++) {
      if (v > (UINT64_MAX >> 8)) return false;
      v = (v << 8) | u[i];
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    value = static_cast<int64_t>(v);
    return true;
  }
  return parseOctal(p, n, value);
}

bool checksumMatches(const char* block) {
  int64_t stored;
  if (!parseOctal(block + 148, 8, stored)) return false;
  int64_t unsignedSum = 0, signedSum = 0;
  for (size_t i = 0; i < kBlock; i++) {
    const bool inField = i >= 148 && i < 156;
    unsignedSum += inField ? ' ' : static_cast<unsigned char>(block[i]);
    signedSum += inField ? ' ' : static_cast<signed char>(block[i]);
  }
  return stored == unsignedSum || stored == signedSum;
}

// "%d key=value\n" records, each length counting the whole record.
bool parsePax(const std::string& data, std::map<std::string, std::string>& records) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t space = data.find(' ', pos);
    if (space == std::string::npos || space == pos || space - pos > 18) return false;
    int64_t length = 0;
    for (size_t i = pos; i < space; i++) {
      if (data[i] < '0' || data[i] > '9') return false;
      length = length * 10 + (data[i] - '0');
    }
    if (length <= static_cast<int64_t>(space - pos + 1) ||
        static_cast<uint64_t>(length) > data.size() - pos)
      return false;
    const size_t end = pos + static_cast<size_t>(length);
    if (data[end - 1] != '\n') return false;
    const std::string record = data.substr(space + 1, end - 1 - (space + 1));
    const size_t eq = record.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    records[record.substr(0, eq)] = record.substr(eq + 1);
    pos = end;
  }
  return true;
}

// Applies the records that matter here; sparse files are refused rather than
// written out in their packed form.
Error mergePax(TarEntry& entry, const std::map<std::string, std::string>& records) {
  for (const auto& [key, value] : records) {
    if (key == "path" || key == "linkpath") {
      if (value.find('\0') != std::string::npos) return kInvalidHeader;
      (key == "path" ? entry.name : entry.linkname) = value;
    } else if (key == "size") {
      int64_t size = 0;
      if (value.empty() || value.size() > 18) return kInvalidHeader;
      for (char c : value) {
        if (c < '0' || c > '9') return kInvalidHeader;
        size = size * 10 + (c - '0');
      }
      entry.size = size;
    } else if (key.rfind("GNU.sparse.", 0) == 0) {
      return Error("tar: sparse files are not supported");
    }
  }
  return Error::none();
}

// Kinds that never carry data, whatever their size field says.
bool headerOnly(char type) {
  return type == '1' || type == '2' || type == '3' || type == '4' || type == '5' || type == '6';
}

}  // namespace

TarReader::TarReader(TarSource source) : source_(std::move(source)) {}

Error TarReader::readFull(char* out, size_t size, size_t& got) {
  got = 0;
  while (got < size) {
    size_t n = 0;
    if (Error err = source_(out + got, size - got, n)) return err;
    if (n == 0) break;
    got += n;
  }
  return Error::none();
}

// One header block; `atEnd` when the stream ended exactly before it.
Error TarReader::readBlock(bool& atEnd) {
  size_t got = 0;
  if (Error err = readFull(block_, kBlock, got)) return err;
  atEnd = got == 0;
  if (got != 0 && got != kBlock) return kTruncated;
  return Error::none();
}

Error TarReader::skip(int64_t count) {
  while (count > 0) {
    size_t want = count < static_cast<int64_t>(sizeof scratch_) ? static_cast<size_t>(count)
                                                                : sizeof scratch_;
    size_t got = 0;
    if (Error err = readFull(scratch_, want, got)) return err;
    if (got != want) return kTruncated;
    count -= static_cast<int64_t>(got);
  }
  return Error::none();
}

Error TarReader::readSpecial(int64_t size, std::string& data) {
  if (size > kMaxSpecial) return Error("tar: header field too long");
  data.resize(static_cast<size_t>(size));
  size_t got = 0;
  if (Error err = readFull(data.data(), data.size(), got)) return err;
  if (got != data.size()) return kTruncated;
  return skip((static_cast<int64_t>(kBlock) - size % static_cast<int64_t>(kBlock)) %
              static_cast<int64_t>(kBlock));
}

// What the records before an entry say about it: the PAX extended header's
// records and the GNU long name and long link.
struct TarReader::Extensions {
  std::map<std::string, std::string> pax;
  std::string longName, longLink;
};

Error TarReader::next(TarEntry& entry, bool& end) {
  end = false;
  if (finished_) {
    end = true;
    return Error::none();
  }
  if (Error error = skip(remaining_ + padding_)) return error;
  remaining_ = padding_ = 0;

  Extensions extensions;
  for (;;) {
    TarEntry header;
    if (Error error = readHeader(header, end)) return error;
    if (end) return Error::none();
    if (header.type == 'x' || header.type == 'L' || header.type == 'K') {
      if (Error error = readExtension(header, extensions)) return error;
      continue;
    }
    if (header.type == 'g') {
      if (Error error = readGlobal(header)) return error;
    } else {
      if (Error error = completeEntry(header, extensions)) return error;
    }
    entry = std::move(header);
    return Error::none();
  }
}

// The next header block's own fields; `end` at the normal end of the archive.
Error TarReader::readHeader(TarEntry& header, bool& end) {
  bool atEnd = false;
  if (Error error = readBlock(atEnd)) return error;
  static const char zero[kBlock] = {};
  if (!atEnd && std::memcmp(block_, zero, kBlock) == 0) {
    // Two zero blocks end the archive; a stream that stops after one does too.
    if (Error error = readBlock(atEnd)) return error;
    if (!atEnd && std::memcmp(block_, zero, kBlock) != 0) return kInvalidHeader;
    atEnd = true;
  }
  if (atEnd) {
    finished_ = end = true;
    return Error::none();
  }
  if (!checksumMatches(block_)) return kInvalidHeader;

  header.name = field(block_, 100);
  header.linkname = field(block_ + 157, 100);
  header.type = block_[156];
  if (!parseNumeric(block_ + 100, 8, header.mode) || !parseNumeric(block_ + 124, 12, header.size))
    return kInvalidHeader;
  const bool ustar = std::memcmp(block_ + 257, "ustar\0" "00", 8) == 0;
  if (ustar) {
    std::string prefix = field(block_ + 345, 155);
    if (!prefix.empty()) header.name = prefix + "/" + header.name;
  }
  return Error::none();
}

// The records of a PAX header whose data is `size` bytes long.
Error TarReader::readPax(int64_t size, std::map<std::string, std::string>& records) {
  std::string data;
  if (Error error = readSpecial(size, data)) return error;
  if (!parsePax(data, records)) return kInvalidHeader;
  return Error::none();
}

// A record for the entry that follows it (type x, L or K), kept until then.
Error TarReader::readExtension(const TarEntry& header, Extensions& extensions) {
  if (header.type == 'x') return readPax(header.size, extensions.pax);
  std::string data;
  if (Error error = readSpecial(header.size, data)) return error;
  (header.type == 'L' ? extensions.longName : extensions.longLink) = field(data.data(), data.size());
  return Error::none();
}

// A PAX global header is an entry of its own, under the name its records
// give, without data.
Error TarReader::readGlobal(TarEntry& header) {
  std::map<std::string, std::string> records;
  if (Error error = readPax(header.size, records)) return error;
  if (Error error = mergePax(header, records)) return error;
  header.size = 0;
  return Error::none();
}

// Merges the records before `header` into it, settles its kind and size, and
// sets up the reading of its data.
Error TarReader::completeEntry(TarEntry& header, const Extensions& extensions) {
  if (Error error = mergePax(header, extensions.pax)) return error;
  if (!extensions.longName.empty()) header.name = extensions.longName;
  if (!extensions.longLink.empty()) header.linkname = extensions.longLink;
  if (header.type == '\0') header.type = !header.name.empty() && header.name.back() == '/' ? '5' : '0';
  if (headerOnly(header.type)) header.size = 0;
  const bool gnu = std::memcmp(block_ + 257, "ustar  \0", 8) == 0;
  if (header.type == 'S' && gnu && block_[482] != 0) {
    // Old GNU sparse files continue their map in extension blocks.
    for (;;) {
      bool atEnd = false;
      if (Error error = readBlock(atEnd)) return error;
      if (atEnd) return kTruncated;
      if (block_[504] == 0) break;
    }
  }
  remaining_ = header.size;
  padding_ = (static_cast<int64_t>(kBlock) - header.size % static_cast<int64_t>(kBlock)) %
             static_cast<int64_t>(kBlock);
  return Error::none();
}

Error TarReader::read(char* out, size_t size, size_t& got) {
  got = 0;
  if (remaining_ == 0 || size == 0) return Error::none();
  if (static_cast<int64_t>(size) > remaining_) size = static_cast<size_t>(remaining_);
  if (Error err = readFull(out, size, got)) return err;
  remaining_ -= static_cast<int64_t>(got);
  // Bytes before a cut are still delivered; the cut shows at the next read.
  if (got == 0) return kTruncated;
  return Error::none();
}
