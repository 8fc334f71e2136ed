/*
 * Writes gzip bytes to a scratch file and reads them back through GzipReader, as start(), repeated
 * read() calls and close(). Good streams must return the exact text with no error, and damaged
 * ones the expected error text.
 */
#include "gzip.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "archive_testing.h"

namespace {

// Decompresses the file holding `bytes`; `error` receives the first error.
std::string inflateAll(const std::string& bytes, std::string& error, size_t chunk = 7000) {
  ScratchFolder scratch;
  const std::string path = scratch.path + "/data.gz";
  writeFile(path, bytes);
  int fd = open(path.c_str(), O_RDONLY);
  GzipReader reader(fd, path);
  std::string out;
  Error err = reader.start();
  std::string buffer(chunk, '\0');
  while (!err) {
    size_t got = 0;
    err = reader.read(buffer.data(), buffer.size(), got);
    // Zero bytes without an error means the end of the stream.
    if (err || got == 0) break;
    out.append(buffer.data(), got);
  }
  reader.close();
  close(fd);
  error = err.text();
  return out;
}

std::string sample() {
  std::string text;
  // The largest product, 99999 * 7919 = 791892081, still fits a 32-bit int.
  for (int i = 0; i < 100000; i++) text += std::to_string(i * 7919 % 100003) + ",";
  return text;
}

}  // namespace

TEST(GzipReader, ReadsSingleAndConcatenatedMembers) {
  const std::string text = sample();
  std::string error;
  EXPECT_EQ(inflateAll(gzipBytes(text), error), text);
  EXPECT_EQ(error, "");
  // With 3-byte reads the border between members falls exactly after the second read, and must not
  // pass for the end.
  EXPECT_EQ(inflateAll(gzipBytes("first ") + gzipBytes("second"), error, 3), "first second");
  EXPECT_EQ(error, "");
  // A member holding no data is valid, unlike the empty file below.
  EXPECT_EQ(inflateAll(gzipBytes(""), error), "");
  EXPECT_EQ(error, "");
}

TEST(GzipReader, RefusesDamage) {
  const std::string good = gzipBytes(sample());
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"plain text", "just some text, not compressed", "gzip: invalid header"},
      {"empty file", "", "gzip: empty file"},
      {"cut in the middle", good.substr(0, good.size() / 2), "unexpected EOF"},
      {"cut in the trailer", good.substr(0, good.size() - 3), "unexpected EOF"},
      {"garbage after the member", good + "junk", "gzip: invalid header"},
  };
  for (auto& c : cases) {
    std::string error;
    inflateAll(c.bytes, error);
    EXPECT_EQ(error, c.error) << c.what;
  }
  std::string corrupt = good;
  // The trailer is 8 bytes, CRC first and then length, so the sixth byte from the end belongs to
  // the CRC.
  corrupt[corrupt.size() - 6] ^= 0x55;  // inside the CRC
  std::string error;
  inflateAll(corrupt, error);
  EXPECT_EQ(error, "gzip: incorrect data check");
}
