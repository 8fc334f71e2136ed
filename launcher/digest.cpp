#include "digest.h"

#include <openssl/sha.h>

std::string sha256Hex(const std::string& bytes) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : sum) {
    out.push_back(hex[byte >> 4]);
    out.push_back(hex[byte & 15]);
  }
  return out;
}
