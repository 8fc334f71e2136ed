// The low-level SHA-256 calls compute in place; the one-shot and EVP forms
// first load the library's configuration and providers, which costs an
// up-to-date start about a millisecond for 51 bytes of input.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "digest.h"

#include <openssl/sha.h>

#include "hex.h"

std::string sha256Hex(const std::string& bytes) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, bytes.data(), bytes.size());
  SHA256_Final(sum, &context);
  return hexBytes(sum, sizeof sum);
}
