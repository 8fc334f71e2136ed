/*
 * Builds small tar archives in memory, runs TarReader over them and compares the entries, data and
 * error text that come out. The tests pass an archive to readAll, which calls next, then read
 * until got is 0, and repeats this up to the end or the first error. Where a test needs an unusual
 * size field, it patches the finished 512-byte header; for a header that has to be accepted, it
 * then recomputes the checksum as well.
 */
#include "tar.h"

#include <vector>

#include <gtest/gtest.h>

#include "archive_testing.h"

namespace {

// The outcome of one pass: entries[i] and data[i] belong together, and error stays empty when the
// reader reached the normal end. Entries completed before a failure are kept.
struct Read {
  std::vector<TarEntry> entries;
  std::vector<std::string> data;
  std::string error;
};

// Reads every entry of `archive` through a source that hands out `chunk`
// bytes at a time.
Read readAll(const std::string& archive, size_t chunk = 100, bool readData = true) {
  size_t pos = 0;
  TarReader reader([&](char* out, size_t size, size_t& got) -> Error {
    // got is 0 only once pos has reached the end of the archive, as TarSource requires. The
    // default chunk of 100 is smaller than a 512-byte block, so one header takes at least six
    // calls to put together.
    got = std::min({size, chunk, archive.size() - pos});
    std::memcpy(out, archive.data() + pos, got);
    pos += got;
    return Error::none();
  });
  Read result;
  for (;;) {
    TarEntry entry;
    bool end = false;
    if (auto err = reader.next(entry, end)) {
      result.error = err.text();
      break;
    }
    if (end) break;
    std::string data;
    char buffer[333];
    size_t got = 0;
    // With readData false the body does not run, so the following next has to pass over the unread
    // contents itself.
    while (readData) {
      if (auto err = reader.read(buffer, sizeof buffer, got)) {
        // Returning here leaves out the entry whose data broke off: an entry is recorded only
        // after its data was read to the end.
        result.error = err.text();
        return result;
      }
      if (got == 0) break;
      data.append(buffer, got);
    }
    result.entries.push_back(entry);
    result.data.push_back(data);
  }
  return result;
}

}  // namespace

TEST(TarReader, UstarEntriesWithPrefixAndOldStyleTypes) {
  // The last argument lands in the ustar prefix field, which the reader joins to the name with a
  // slash. For the NUL types the trailing slash decides: "python/lib/" arrives as '5',
  // "python/old" as '0'.
  const std::string archive = tarEntry("bin/python3", '0', "#!interp\n", "", 04755, "python") +
                              tarEntry("python/lib/", '\0') + tarEntry("python/old", '\0', "v7") +
                              tarEntry("python/link", '2', "", "old") + tarEntry("python/hard", '1', "", "python/old") +
                              tarEnd();
  Read r = readAll(archive);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.entries.size(), 5u);
  EXPECT_EQ(r.entries[0].name, "python/bin/python3");
  EXPECT_EQ(r.entries[0].mode, 04755);
  EXPECT_EQ(r.data[0], "#!interp\n");
  EXPECT_EQ(r.entries[1].type, '5');
  EXPECT_EQ(r.entries[2].type, '0');
  EXPECT_EQ(r.data[2], "v7");
  EXPECT_EQ(r.entries[3].linkname, "old");
  EXPECT_EQ(r.entries[4].type, '1');
}

TEST(TarReader, MergesPaxAndGnuLongRecords) {
  // Both strings exceed the 100 bytes of a header's name and link fields, so they can only arrive
  // whole through the extended records.
  const std::string longName = "python/" + std::string(180, 'n') + "/file";
  const std::string longLink = std::string(150, 'l');
  const std::string pax = paxRecord("path", longName) + paxRecord("linkpath", longLink) +
                          paxRecord("mtime", "1.5");
  // This path must not leak into the entries that follow; it shows up only as the name of the 'g'
  // entry itself.
  const std::string global = paxRecord("path", "../outside") + paxRecord("comment", "x");
  const std::string archive =
      tarEntry("pax_global_header", 'g', global) + tarEntry("PaxHeaders/short", 'x', pax) +
      tarEntry("short", '2') + tarEntry("././@LongLink", 'L', longName + std::string(1, '\0')) +
      tarEntry("././@LongLink", 'K', longLink + std::string(1, '\0')) +
      tarEntry("trunc", '1', "", "trunc", 0644, "", "ustar  \0") + tarEntry("after", '0', "x") + tarEnd();
  Read r = readAll(archive);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.entries.size(), 4u);
  // A global header is an entry of its own, named by its records.
  EXPECT_EQ(r.entries[0].type, 'g');
  EXPECT_EQ(r.entries[0].name, "../outside");
  // The global header's records are consumed while it is read, so nothing is left for read to
  // deliver.
  EXPECT_EQ(r.entries[0].size, 0);
  EXPECT_EQ(r.entries[1].name, longName);
  EXPECT_EQ(r.entries[1].linkname, longLink);
  EXPECT_EQ(r.entries[2].name, longName);
  EXPECT_EQ(r.entries[2].linkname, longLink);
  // Long records apply to the next entry only.
  EXPECT_EQ(r.entries[3].name, "after");
}

TEST(TarReader, PaxSizeOverridesAndHeaderOnlyTypesCarryNoData) {
  std::string big = tarEntry("PaxHeaders/f", 'x', paxRecord("size", "3")) + tarEntry("f", '0', "abc");
  // A hard link whose size field claims data has none: the next header follows at once.
  std::string link = tarEntry("h", '1', "", "f");
  // The size field starts at byte 124. Octal 1000 is 512, exactly one block, so a reader that
  // believed it would swallow the header of "g" as data and the last entry would be lost.
  link.replace(124, 11, "00000001000");
  unsigned sum = 0;
  // The checksum covers the whole header with its own eight bytes, from 148 on, counted as spaces,
  // so they are blanked before summing.
  std::memset(link.data() + 148, ' ', 8);
  for (int i = 0; i < 512; i++) sum += static_cast<unsigned char>(link[i]);
  // Writes six octal digits and a NUL; the eighth byte keeps its space. Six digits suffice, since
  // the largest sum, 512 * 255 = 130560, is 377000 in octal.
  std::snprintf(link.data() + 148, 8, "%06o", sum);
  Read r = readAll(big + link + tarEntry("g", '0', "z") + tarEnd());
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.data[0], "abc");
  EXPECT_EQ(r.entries[1].size, 0);
  EXPECT_EQ(r.data[2], "z");
}

TEST(TarReader, SkipsUnreadData) {
  // The 5000 bytes are padded to 5120, more than one 4096-byte chunk, so passing over them takes
  // at least two calls of the source.
  const std::string archive = tarEntry("a", '0', std::string(5000, 'a')) + tarEntry("dev", '3') +
                              tarEntry("b", '0', "bee") + tarEnd();
  Read r = readAll(archive, 4096, false);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[2].name, "b");
}

TEST(TarReader, EndsAndFails) {
  // A 512-byte header, 5 bytes of data and 507 of padding. The cuts below therefore fall in the
  // header at 300, after two data bytes at 514, and in the padding at 600, where the data is
  // complete: the entry counts and the error comes from the following next.
  const std::string file = tarEntry("a", '0', "hello");
  std::string badSum = file;
  // The name changes but the stored checksum does not, so the two no longer agree.
  badSum[0] = 'b';
  std::string badSize = tarEntry("a", '0');
  badSize.replace(124, 3, "9x9");
  const struct {
    const char* what;
    std::string archive;
    // How many entries were read completely before the end or the error.
    size_t entries;
    const char* error;
  } cases[] = {
      {"no end blocks", file, 1, ""},
      {"one end block", file + std::string(512, '\0'), 1, ""},
      {"empty", "", 0, ""},
      {"zero block then a header", std::string(512, '\0') + file, 0, "tar: invalid header"},
      {"bad checksum", badSum, 0, "tar: invalid header"},
      {"bad size digits", badSize, 0, "tar: invalid header"},
      {"cut in the data", file.substr(0, 514), 0, "unexpected EOF"},
      {"cut in a header", file.substr(0, 300), 0, "unexpected EOF"},
      {"cut in the padding", file.substr(0, 600), 1, "unexpected EOF"},
      {"bad pax record", tarEntry("p", 'x', "5 a=b\n") + file, 0, "tar: invalid header"},
      {"pax record without =", tarEntry("p", 'x', "6 abc\n") + file, 0, "tar: invalid header"},
      {"sparse pax file", tarEntry("p", 'x', paxRecord("GNU.sparse.major", "1")) + file, 0,
       "tar: sparse files are not supported"},
      {"oversized long name", tarEntry("L", 'L', std::string((1 << 20) + 1, 'x')), 0,
       "tar: header field too long"},
  };
  for (const auto& c : cases) {
    Read r = readAll(c.archive);
    EXPECT_EQ(r.error, c.error) << c.what;
    EXPECT_EQ(r.entries.size(), c.entries) << c.what;
  }
}

TEST(TarReader, Base256Size) {
  std::string entry = tarEntry("big", '0', "xy");
  // GNU base-256: high bit set, then the value big-endian.
  std::memset(entry.data() + 124, 0, 12);
  entry[124] = static_cast<char>(0x80);
  // Byte 135 is the last of the 12-byte size field, so the value is 2, the length of "xy". The
  // high bit in byte 124 is only the marker.
  entry[135] = 2;
  std::memset(entry.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (int i = 0; i < 512; i++) sum += static_cast<unsigned char>(entry[i]);
  std::snprintf(entry.data() + 148, 8, "%06o", sum);
  Read r = readAll(entry + tarEnd());
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.data[0], "xy");
}
