#include "gzip.h"

#include <cerrno>
#include <unistd.h>

#include "posix.h"

namespace {

constexpr size_t kInputSize = 128 * 1024;

Error gzipError(const z_stream& stream, int code) {
  if (code == Z_MEM_ERROR) return Error("gzip: out of memory");
  if (stream.msg != nullptr) return Error(std::string("gzip: ") + stream.msg);
  return Error("gzip: invalid stream");
}

}  // namespace

GzipReader::GzipReader(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), input_(new unsigned char[kInputSize]) {}

GzipReader::~GzipReader() { close(); }

void GzipReader::close() {
  if (open_) inflateEnd(&stream_);
  open_ = false;
}

// Reads more input once the decompressor has used up what it had.
Error GzipReader::fill() {
  if (stream_.avail_in > 0 || eof_) return Error::none();
  const ssize_t n = readSome(fd_, input_.get(), kInputSize);
  if (n < 0) return pathError("read", path_, errno);
  if (n == 0) eof_ = true;
  stream_.next_in = input_.get();
  stream_.avail_in = static_cast<uInt>(n);
  return Error::none();
}

// Checks that the next bytes open a gzip member: the magic number and the
// deflate method.
Error GzipReader::beginMember() {
  static const unsigned char magic[3] = {0x1f, 0x8b, 8};
  for (int i = 0; i < 3; i++) {
    if (stream_.avail_in <= static_cast<uInt>(i)) {
      // A member header split across reads: keep what is left at the front.
      if (eof_) return Error(i == 0 && !open_ ? "gzip: empty file" : "unexpected EOF");
      unsigned char head[3];
      uInt have = stream_.avail_in;
      for (uInt k = 0; k < have; k++) head[k] = stream_.next_in[k];
      const ssize_t n = readSome(fd_, input_.get() + have, kInputSize - have);
      if (n < 0) return pathError("read", path_, errno);
      if (n == 0) eof_ = true;
      for (uInt k = 0; k < have; k++) input_[k] = head[k];
      stream_.next_in = input_.get();
      stream_.avail_in = have + static_cast<uInt>(n);
      i--;
      continue;
    }
    if (stream_.next_in[i] != magic[i]) return Error("gzip: invalid header");
  }
  return Error::none();
}

Error GzipReader::start() {
  stream_.next_in = input_.get();
  stream_.avail_in = 0;
  if (auto err = fill()) return err;
  if (auto err = beginMember()) return err;
  // 16 + MAX_WBITS: a gzip wrapper only, checked with its CRC and length.
  int code = inflateInit2(&stream_, 16 + MAX_WBITS);
  if (code != Z_OK) return gzipError(stream_, code);
  open_ = true;
  return Error::none();
}

Error GzipReader::read(char* out, size_t size, size_t& got) {
  got = 0;
  if (!open_ || ended_ || size == 0) return Error::none();
  stream_.next_out = reinterpret_cast<Bytef*>(out);
  stream_.avail_out = static_cast<uInt>(size > (1u << 30) ? (1u << 30) : size);
  const uInt wanted = stream_.avail_out;
  while (stream_.avail_out == wanted) {
    if (auto err = fill()) return err;
    if (stream_.avail_in == 0 && eof_) return Error("unexpected EOF");
    int code = inflate(&stream_, Z_NO_FLUSH);
    if (code == Z_STREAM_END) {
      // Another member may follow; anything else after a member is damage.
      if (auto err = fill()) return err;
      if (stream_.avail_in == 0 && eof_) {
        ended_ = true;
        break;
      }
      if (auto err = beginMember()) return err;
      inflateReset(&stream_);
      continue;
    }
    if (code == Z_BUF_ERROR) continue;  // needs more input
    if (code != Z_OK) return gzipError(stream_, code);
  }
  got = wanted - stream_.avail_out;
  return Error::none();
}
