// libFuzzer target for the tar reader and `extract`: every input is unpacked
// into a scratch destination deep inside a watched folder, and the run stops
// with a report when anything appears outside the destination, when a file
// beside it changes, or when the destination gains a hard link to one.
//
// Inputs that start with the gzip magic number are used as they are; all
// others are compressed first, so the fuzzer works on tar bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "extract.h"

namespace {

const char* const kChain[] = {"a", "a/b", "a/b/c", "a/b/c/d", "a/b/c/d/e", "a/b/c/d/e/f",
                              "a/b/c/d/e/f/g", "a/b/c/d/e/f/g/h"};
std::string scratch;
std::string stage;
std::set<ino_t> sentinels;

void fail(const std::string& what) {
  std::fprintf(stderr, "extract_fuzz: %s\n", what.c_str());
  std::abort();
}

int removeOne(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

void writeBytes(const std::string& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fail("cannot write " + path);
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

void setUp() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/extract-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  scratch = pattern;
  for (const char* level : kChain) {
    const std::string folder = scratch + "/" + level;
    mkdir(folder.c_str(), 0755);
    writeBytes(folder + "/sentinel", "sentinel", 8);
    struct stat st;
    stat((folder + "/sentinel").c_str(), &st);
    sentinels.insert(st.st_ino);
  }
  stage = scratch + "/" + kChain[std::size(kChain) - 1] + "/stage";
  std::atexit([] { nftw(scratch.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS); });
}

// Everything in the scratch folder must be the chain, its sentinels, the
// archive, or lie under the destination.
int checkOne(const char* path, const struct stat* st, int, struct FTW*) {
  const std::string p = path;
  if (p.compare(0, stage.size(), stage) == 0 && (p.size() == stage.size() || p[stage.size()] == '/')) {
    if (S_ISREG(st->st_mode) && sentinels.count(st->st_ino)) fail("hard link to a file outside: " + p);
    return 0;
  }
  if (p == scratch || p == scratch + "/archive.tar.gz") return 0;
  for (const char* level : kChain) {
    const std::string folder = scratch + "/" + level;
    if (p == folder) return 0;
    if (p == folder + "/sentinel") {
      char buffer[16] = {};
      FILE* f = std::fopen(path, "rb");
      size_t n = f ? std::fread(buffer, 1, sizeof buffer, f) : 0;
      if (f) std::fclose(f);
      if (n != 8 || std::memcmp(buffer, "sentinel", 8) != 0 || !S_ISREG(st->st_mode))
        fail("file outside changed: " + p);
      return 0;
    }
  }
  fail("created outside the destination: " + p);
  return 0;
}

std::string compress(const uint8_t* data, size_t size) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, size) + 64, '\0');
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (scratch.empty()) setUp();
  const std::string archive = scratch + "/archive.tar.gz";
  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
    writeBytes(archive, data, size);
  } else {
    const std::string packed = compress(data, size);
    writeBytes(archive, packed.data(), packed.size());
  }
  mkdir(stage.c_str(), 0755);
  // Any outcome is fine; what matters is where the entries landed.
  extract(archive, stage).ignore();
  nftw(scratch.c_str(), checkOne, 16, FTW_PHYS);
  nftw(stage.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
