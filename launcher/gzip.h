// Streaming gzip (RFC 1952) decompression of an open file through zlib.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <zlib.h>

#include "error.h"

// Reads one file's gzip stream, member after member, through a fixed-size
// input buffer. The caller owns the file descriptor.
class GzipReader {
 public:
  // `path` only names the file in read errors.
  GzipReader(int fd, std::string path);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Reads the start of the stream and refuses anything that is not gzip.
  Error start();

  // Decompresses up to `size` bytes into `out`; `got` is 0 only at the end of
  // the stream.
  Error read(char* out, size_t size, size_t& got);

  // Ends the decompressor; safe to call more than once.
  void close();

 private:
  Error fill();
  Error beginMember();

  int fd_;
  std::string path_;
  z_stream stream_{};
  bool open_ = false;   // inflateInit2 succeeded
  bool ended_ = false;  // the last member ended at the end of the file
  bool eof_ = false;    // the file has no more bytes
  std::unique_ptr<unsigned char[]> input_;
};
