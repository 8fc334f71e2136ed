#include "download.h"

#include "trust.h"
#include "utf8.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <unistd.h>

namespace {

constexpr long kTimeoutMs = 900L * 1000;            // the whole request, body included
constexpr int64_t kMaxBody = 314572800;              // 300 MiB: the rest is never read
constexpr int kRedirectLimit = 10;                   // the tenth redirect response is refused
constexpr size_t kRedirectDrain = 2048;              // redirect body bytes read before hanging up
constexpr long kBufferSize = 128 * 1024;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) e--;
  return text.substr(b, e - b);
}

// libcurl's functions, reached through one table.
struct Curl {
  decltype(&curl_easy_init) easy_init = curl_easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup = curl_easy_cleanup;
  decltype(&curl_easy_perform) easy_perform = curl_easy_perform;
  decltype(&curl_easy_setopt) easy_setopt = curl_easy_setopt;
  decltype(&curl_easy_strerror) easy_strerror = curl_easy_strerror;
  decltype(&curl_free) free = curl_free;
  decltype(&curl_url) url = curl_url;
  decltype(&curl_url_cleanup) url_cleanup = curl_url_cleanup;
  decltype(&curl_url_get) url_get = curl_url_get;
  decltype(&curl_url_set) url_set = curl_url_set;
  std::string error;  // why the library could not start, if it could not
};

// TLS and the HTTP client start when the first download begins: an
// up-to-date start, the usual one, never pays for them.
const Curl& curlLibrary() {
  static const Curl library = [] {
    Curl c;
    // The TLS library's own configuration file is not read: the system's one
    // may name modules or policies of the system's TLS library that this
    // built-in one does not have, and the download sets what it needs.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) c.error = "the HTTP client could not start";
    return c;
  }();
  return library;
}

// A client error: the request's address, then the cause, like Go's url.Error.
Error requestError(const std::string& url, const std::string& cause) {
  return "Get " + quoteText(url) + ": " + cause;
}

// libcurl's messages start with a capital unless they start with an acronym.
std::string cause(CURLcode code, const char* detail) {
  const Curl& api = curlLibrary();
  std::string text = detail && *detail ? detail : api.easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string scheme(const std::string& url) {
  size_t i = 0;
  while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.'))
    i++;
  if (i == 0 || i == url.size() || url[i] != ':' || !std::isalpha(static_cast<unsigned char>(url[0])))
    return "";
  return lower(url.substr(0, i));
}

std::string env(const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

struct UrlParts {
  std::string scheme, host, port;
};

bool splitUrl(const std::string& url, UrlParts& parts) {
  const Curl& api = curlLibrary();
  if (!api.error.empty()) return false;
  CURLU* handle = api.url();
  if (handle == nullptr) return false;
  bool ok = api.url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  char* part = nullptr;
  if (ok && api.url_get(handle, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    parts.scheme = lower(part);
    api.free(part);
  }
  if (ok && api.url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    parts.host = lower(part);
    api.free(part);
  }
  if (ok && api.url_get(handle, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    parts.port = part;
    api.free(part);
  }
  api.url_cleanup(handle);
  if (parts.host.size() > 1 && parts.host.front() == '[' && parts.host.back() == ']')
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  return ok;
}

// An IP address in network order; `family` 0 when `text` is none.
struct Address {
  int family = 0;
  unsigned char bytes[16] = {};
};

Address parseAddress(const std::string& text) {
  Address a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes) == 1)
    a.family = AF_INET;
  else if (inet_pton(AF_INET6, text.c_str(), a.bytes) == 1)
    a.family = AF_INET6;
  return a;
}

bool loopback(const Address& a) {
  static const unsigned char v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a.family == AF_INET) return a.bytes[0] == 127;
  if (a.family == AF_INET6)
    return std::memcmp(a.bytes, v6, 16) == 0 ||
           (std::memcmp(a.bytes, mapped, 12) == 0 && a.bytes[12] == 127);
  return false;
}

bool sameAddress(const Address& a, const Address& b) {
  return a.family == b.family && std::memcmp(a.bytes, b.bytes, a.family == AF_INET ? 4 : 16) == 0;
}

bool inNetwork(const Address& ip, const std::string& cidr) {
  const size_t slash = cidr.find('/');
  Address net = parseAddress(cidr.substr(0, slash));
  if (net.family == 0 || net.family != ip.family) return false;
  int bits = std::atoi(cidr.c_str() + slash + 1);
  for (int i = 0; bits > 0; i++, bits -= 8) {
    const unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
  }
  return true;
}

// Whether NO_PROXY lets a request to host:port go through the proxy: "*",
// addresses, networks, and domains with their subdomains (".domain" only the
// subdomains), each optionally with a port.
bool useProxy(const std::string& host, const std::string& port) {
  if (host == "localhost") return false;
  const Address ip = parseAddress(host);
  if (loopback(ip)) return false;
  const std::string list = env("NO_PROXY", "no_proxy");
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = lower(trim(list.substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return false;
    const size_t slash = entry.find('/');
    if (slash != std::string::npos) {
      if (ip.family != 0 && inNetwork(ip, entry)) return false;
      continue;
    }
    std::string entryHost = entry, entryPort;
    if (entry.front() == '[') {
      const size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      entryHost = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      const size_t colon = entry.find(':');
      entryHost = entry.substr(0, colon);
      entryPort = entry.substr(colon + 1);
    }
    const Address entryIp = parseAddress(entryHost);
    if (entryIp.family != 0) {
      if (ip.family != 0 && sameAddress(ip, entryIp) && (entryPort.empty() || entryPort == port))
        return false;
      continue;
    }
    if (entryHost.rfind("*.", 0) == 0) entryHost = entryHost.substr(1);
    if (entryHost.empty()) continue;
    bool matchHost = false;
    if (entryHost.front() != '.') {
      matchHost = true;
      entryHost = "." + entryHost;
    }
    const bool suffix = host.size() >= entryHost.size() &&
                        host.compare(host.size() - entryHost.size(), entryHost.size(), entryHost) == 0;
    if ((suffix || (matchHost && host == entryHost.substr(1))) && (entryPort.empty() || entryPort == port))
      return false;
  }
  return true;
}

// Computes the digest on its own thread, so that hashing the body overlaps
// receiving it instead of following each chunk. The chunks are copied into a
// few fixed buffers, handed over in order; when all of them wait to be hashed,
// `add` waits too, so memory stays the same however long the body is.
class Hasher {
 public:
  explicit Hasher(EVP_MD_CTX* digest)
      : digest_(digest), buffers_(new char[kSlots * kSlotSize]), thread_([this] { run(); }) {}
  ~Hasher() { finish(); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void add(const char* data, size_t size) {
    while (size > 0) {
      if (fill_ == 0) slot_ = freeSlot();
      const size_t take = std::min(size, kSlotSize - fill_);
      std::memcpy(&buffers_[slot_ * kSlotSize + fill_], data, take);
      fill_ += take;
      data += take;
      size -= take;
      if (fill_ == kSlotSize) handOver();
    }
  }

  // Hashes what is still queued and ends the thread; the digest is then
  // complete. Safe to call more than once.
  void finish() {
    if (!thread_.joinable()) return;
    if (fill_ > 0) handOver();
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    filled_.notify_one();
    thread_.join();
  }

 private:
  static constexpr size_t kSlots = 4;
  static constexpr size_t kSlotSize = 1024 * 1024;

  // The slot after the queued ones, once the hashing thread has let go of it.
  size_t freeSlot() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return queued_ < kSlots; });
    return (head_ + queued_) % kSlots;
  }

  void handOver() {
    {
      std::lock_guard lock(mutex_);
      sizes_[slot_] = fill_;
      queued_++;
    }
    filled_.notify_one();
    fill_ = 0;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      filled_.wait(lock, [this] { return queued_ > 0 || done_; });
      if (queued_ == 0) return;
      const size_t slot = head_, size = sizes_[slot];
      lock.unlock();
      EVP_DigestUpdate(digest_, &buffers_[slot * kSlotSize], size);
      lock.lock();
      head_ = (head_ + 1) % kSlots;
      queued_--;
      freed_.notify_one();
    }
  }

  EVP_MD_CTX* const digest_;
  const std::unique_ptr<char[]> buffers_;
  // Shared with the hashing thread, under `mutex_`: the queued slots are
  // head_ .. head_ + queued_ - 1 (mod kSlots), sizes_ their byte counts.
  std::mutex mutex_;
  std::condition_variable filled_, freed_;
  size_t head_ = 0, queued_ = 0, sizes_[kSlots] = {};
  bool done_ = false;
  // The slot that `add` is filling and how much it holds; this thread's own.
  size_t slot_ = 0, fill_ = 0;
  std::thread thread_;  // last: starts once everything above exists
};

// Everything one request of the chain learns from libcurl's callbacks.
struct Transfer {
  enum Mode { kHeaders, kRedirect, kBody, kRefused };
  Mode mode = kHeaders;
  long status = 0;
  std::string location;
  size_t drained = 0;

  // The final 200 response's copy into the file.
  const std::string* destination = nullptr;
  int fd = -1;
  bool opened = false;
  Error openError, writeError;
  bool capped = false;
  int64_t received = 0;
  Hasher* hasher = nullptr;
};

bool followed(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t.mode != Transfer::kHeaders) return n;  // trailers
  std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    const size_t space = line.find(' ');
    t.status = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
    t.location.clear();
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (t.status >= 100 && t.status < 200) return n;  // an interim response; the real one follows
    if (followed(t.status) && !t.location.empty()) {
      t.mode = Transfer::kRedirect;
      return n;
    }
    if (t.status != 200) {
      // The body of a refused response is never read.
      t.mode = Transfer::kRefused;
      return 0;
    }
    t.mode = Transfer::kBody;
    int fd;
    do {
      fd = open(t.destination->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      t.openError = pathError("open", *t.destination, errno);
      return 0;
    }
    t.fd = fd;
    t.opened = true;
    return n;
  }
  const size_t colon = line.find(':');
  if (colon != std::string::npos && lower(line.substr(0, colon)) == "location")
    t.location = trim(line.substr(colon + 1));
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t.mode == Transfer::kRedirect) {
    t.drained += n;
    return t.drained > kRedirectDrain ? 0 : n;
  }
  if (t.mode != Transfer::kBody) return 0;
  size_t take = n;
  if (static_cast<int64_t>(take) > kMaxBody - t.received) take = static_cast<size_t>(kMaxBody - t.received);
  // Each chunk goes to the file first and only then into the digest, so the
  // digest never covers bytes that the file did not receive.
  const char* p = data;
  size_t left = take;
  while (left > 0) {
    ssize_t w = ::write(t.fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      t.writeError = pathError("write", *t.destination, errno);
      return 0;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  t.hasher->add(data, take);
  t.received += static_cast<int64_t>(take);
  if (t.received >= kMaxBody) {
    // At the cap the copy ends as if the body had ended.
    t.capped = true;
    return take;
  }
  return n;
}

// The cause of a failed body read, in the words a reader of the copy expects.
std::string bodyCause(CURLcode code, const char* detail) {
  if (code == CURLE_PARTIAL_FILE) return "unexpected EOF";
  if (code == CURLE_OPERATION_TIMEDOUT)
    return "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
  return cause(code, detail);
}


}  // namespace

std::string proxyFor(const std::string& url) {
  UrlParts parts;
  if (!splitUrl(url, parts)) return "";
  std::string proxy;
  if (parts.scheme == "https")
    proxy = env("HTTPS_PROXY", "https_proxy");
  else if (parts.scheme == "http")
    proxy = env("HTTP_PROXY", "http_proxy");
  if (proxy.empty() || !useProxy(parts.host, parts.port)) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

Error download(const std::string& url, const std::string& destination, const std::string& expected) {
  const Curl& api = curlLibrary();
  if (!api.error.empty()) return api.error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);

  // A new client for every call: no connection, cookie or session survives it.
  std::unique_ptr<CURL, void (*)(CURL*)> curl(api.easy_init(), api.easy_cleanup);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!curl || !digest) return std::string("out of memory");
  EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
  // Declared after `digest`, so its thread has ended before the digest goes.
  Hasher hasher(digest.get());

  char detail[CURL_ERROR_SIZE];
  CURL* c = curl.get();
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed below
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  api.easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize);
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  api.easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Trusted roots: the system's, or those that SSL_CERT_FILE and SSL_CERT_DIR
  // name; also for a proxy reached over HTTPS.
  TrustedRoots roots;
  const Error noRoots = findTrustedRoots(roots);
  if (!roots.file.empty()) {
    api.easy_setopt(c, CURLOPT_CAINFO, roots.file.c_str());
    api.easy_setopt(c, CURLOPT_PROXY_CAINFO, roots.file.c_str());
  }
  if (!roots.folder.empty()) {
    api.easy_setopt(c, CURLOPT_CAPATH, roots.folder.c_str());
    api.easy_setopt(c, CURLOPT_PROXY_CAPATH, roots.folder.c_str());
  }

  std::string current = url;
  int redirects = 0;
  for (;;) {
    const std::string requestScheme = scheme(current);
    if (requestScheme != "http" && requestScheme != "https")
      return requestError(current, "unsupported protocol scheme " + quoteText(requestScheme));
    UrlParts parts;
    if (!splitUrl(current, parts)) return requestError(current, "invalid URL");
    if (parts.host.empty()) return requestError(current, "http: no Host in request URL");
    if (noRoots && requestScheme == "https") return noRoots;

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0)
      return requestError(current, "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");

    Transfer t;
    t.destination = &destination;
    t.hasher = &hasher;
    detail[0] = '\0';
    const std::string proxy = proxyFor(current);
    api.easy_setopt(c, CURLOPT_URL, current.c_str());
    // The choice above is final: "" keeps libcurl's own reading of the
    // proxy variables (and of no_proxy, which it prefers in lower case) out.
    api.easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    api.easy_setopt(c, CURLOPT_NOPROXY, "");
    api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left));
    api.easy_setopt(c, CURLOPT_HEADERDATA, &t);
    api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
    const CURLcode code = api.easy_perform(c);

    if (t.openError) return t.openError;
    if (t.mode == Transfer::kRefused) return "runtime download: HTTP " + std::to_string(t.status);

    if (t.mode == Transfer::kRedirect) {
      // What the body of a redirect holds, or how reading it ended, does not matter.
      if (++redirects >= kRedirectLimit) return requestError(current, "stopped after 10 redirects");
      CURLU* next = api.url();
      bool parsed = next != nullptr &&
                    api.url_set(next, CURLUPART_URL, current.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
                    api.url_set(next, CURLUPART_URL, t.location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
      char* resolved = nullptr;
      if (parsed) parsed = api.url_get(next, CURLUPART_URL, &resolved, 0) == CURLUE_OK;
      if (parsed) current = resolved;
      api.free(resolved);
      api.url_cleanup(next);
      if (!parsed) return requestError(current, "failed to parse Location header " + quoteText(t.location));
      continue;
    }

    if (t.mode == Transfer::kHeaders) {
      // The request failed before a complete response arrived.
      if (code == CURLE_OPERATION_TIMEDOUT)
        return requestError(current, "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
      return requestError(current, cause(code, detail));
    }

    // A 200 response: the file exists and holds what the copy wrote.
    Error copyError = t.writeError;
    if (!copyError && code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.capped))
      copyError = bodyCause(code, detail);
    const int closed = ::close(t.fd);
    const int closeCode = errno;
    if (copyError) return copyError;
    if (closed != 0 && closeCode != EINTR) return pathError("close", destination, closeCode);

    hasher.finish();
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest.get(), sum, &length);
    static const char hex[] = "0123456789abcdef";
    std::string actual;
    for (unsigned int i = 0; i < length; i++) {
      actual += hex[sum[i] >> 4];
      actual += hex[sum[i] & 15];
    }
    if (actual != expected) return std::string("runtime checksum verification failed");
    return std::nullopt;
  }
}
