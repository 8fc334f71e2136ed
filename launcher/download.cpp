#include "download.h"

#include "hex.h"
#include "posix.h"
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

// TLS and the HTTP client start when the first download begins: an
// up-to-date start, the usual one, never pays for them.
Error startClientLibrary() {
  static const bool started = [] {
    // The TLS library's own configuration file is not read: the system's
    // one may name modules or policies of the system's TLS library that this
    // built-in one does not have, and the download sets what it needs.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  if (!started) return Error("the HTTP client could not start");
  return Error::none();
}

// A client error: the request's address, then the cause, like Go's url.Error.
Error requestError(const std::string& url, const std::string& cause) {
  return Error("Get " + quoteText(url) + ": " + cause);
}

// libcurl's messages start with a capital unless they start with an acronym.
std::string cause(CURLcode code, const char* detail) {
  std::string text = detail && *detail ? detail : curl_easy_strerror(code);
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
  CURLU* handle = curl_url();
  if (handle == nullptr) return false;
  bool ok = curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  char* part = nullptr;
  if (ok && curl_url_get(handle, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    parts.scheme = lower(part);
    curl_free(part);
  }
  if (ok && curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    parts.host = lower(part);
    curl_free(part);
  }
  if (ok && curl_url_get(handle, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    parts.port = part;
    curl_free(part);
  }
  curl_url_cleanup(handle);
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

// Whether one NO_PROXY entry (already trimmed and in lower case) covers a
// request to host:port; `ip` is the host's address, if it is one.
bool exempts(const std::string& entry, const std::string& host, const Address& ip,
             const std::string& port) {
  if (entry == "*") return true;
  if (entry.find('/') != std::string::npos) return ip.family != 0 && inNetwork(ip, entry);
  std::string entryHost = entry, entryPort;
  if (entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string::npos) return false;
    entryHost = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    const size_t colon = entry.find(':');
    entryHost = entry.substr(0, colon);
    entryPort = entry.substr(colon + 1);
  }
  const bool portMatches = entryPort.empty() || entryPort == port;
  const Address entryIp = parseAddress(entryHost);
  if (entryIp.family != 0) return ip.family != 0 && sameAddress(ip, entryIp) && portMatches;
  // Domains cover their subdomains; ".domain" and "*.domain" only those.
  if (entryHost.rfind("*.", 0) == 0) entryHost = entryHost.substr(1);
  if (entryHost.empty()) return false;
  bool matchHost = false;
  if (entryHost.front() != '.') {
    matchHost = true;
    entryHost = "." + entryHost;
  }
  const bool suffix = host.size() >= entryHost.size() &&
                      host.compare(host.size() - entryHost.size(), entryHost.size(), entryHost) == 0;
  return (suffix || (matchHost && host == entryHost.substr(1))) && portMatches;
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
    const std::string entry = lower(trim(list.substr(pos, comma - pos)));
    pos = comma + 1;
    if (!entry.empty() && exempts(entry, host, ip, port)) return false;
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

// SHA-256 of the bytes that reached the file, hashed beside the download.
class Digest {
 public:
  Digest() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) return;
    hasher_ = std::make_unique<Hasher>(context_.get());
  }
  bool ready() const { return hasher_ != nullptr; }
  void add(const char* data, size_t size) { hasher_->add(data, size); }

  // The digest of everything added, as 64 lower-case hex characters.
  std::string hex() {
    hasher_->finish();
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), sum, &length);
    return hexBytes(sum, length);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
  std::unique_ptr<Hasher> hasher_;  // after the context: its thread ends first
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
  Digest* digest = nullptr;
  int fd = -1;
  Error openError = Error::none(), writeError = Error::none();
  bool capped = false;
  int64_t received = 0;

  // Ready for the next request of a chain; where a body would go stays.
  void restart() {
    mode = kHeaders;
    status = 0;
    location.clear();
    drained = 0;
  }
};

bool followed(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Creates the destination for a 200 response: 0666 before the umask,
// truncated when it exists.
bool createDestination(Transfer& t) {
  t.fd = openFile(*t.destination, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (t.fd < 0) t.openError = pathError("open", *t.destination, errno);
  return t.fd >= 0;
}

// The blank line after a response's headers: an interim response waits for
// the real one, a redirect is followed, anything but 200 is refused before
// its body is read, and a 200 response gets its file.
size_t headersEnd(Transfer& t, size_t n) {
  if (t.status >= 100 && t.status < 200) return n;
  if (followed(t.status) && !t.location.empty()) {
    t.mode = Transfer::kRedirect;
    return n;
  }
  if (t.status != 200) {
    t.mode = Transfer::kRefused;
    return 0;
  }
  t.mode = Transfer::kBody;
  return createDestination(t) ? n : 0;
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
  if (line == "\r\n" || line == "\n") return headersEnd(t, n);
  const size_t colon = line.find(':');
  if (colon != std::string::npos && lower(line.substr(0, colon)) == "location")
    t.location = trim(line.substr(colon + 1));
  return n;
}

// One chunk of the 200 body: into the file first and only then into the
// digest, so the digest never covers bytes that the file did not receive.
// At the cap the copy ends as if the body had ended.
size_t storeChunk(Transfer& t, const char* data, size_t n) {
  size_t take = n;
  if (static_cast<int64_t>(take) > kMaxBody - t.received) take = static_cast<size_t>(kMaxBody - t.received);
  if (int code = writeAll(t.fd, data, take)) {
    t.writeError = pathError("write", *t.destination, code);
    return 0;
  }
  t.digest->add(data, take);
  t.received += static_cast<int64_t>(take);
  if (t.received >= kMaxBody) {
    t.capped = true;
    return take;  // short of `n`: libcurl stops reading
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t.mode == Transfer::kRedirect) {
    // What a redirect's body holds does not matter; a little is read so the
    // connection can end politely.
    t.drained += n;
    return t.drained > kRedirectDrain ? 0 : n;
  }
  if (t.mode != Transfer::kBody) return 0;
  return storeChunk(t, data, n);
}

// The cause of a failed body read, in the words a reader of the copy expects.
std::string bodyCause(CURLcode code, const char* detail) {
  if (code == CURLE_PARTIAL_FILE) return "unexpected EOF";
  if (code == CURLE_OPERATION_TIMEDOUT)
    return "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
  return cause(code, detail);
}

const char* const kHeadersTimeout =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";

// A fresh client for every download: no connection, cookie or session
// survives it. Redirects are followed here, one request at a time, so each
// response can be judged before its body is read.
class Client {
 public:
  Client() : handle_(curl_easy_init(), curl_easy_cleanup) {}

  Error open() {
    if (!handle_) return Error("out of memory");
    CURL* c = handle_.get();
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail_);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Trusted roots: the system's, or those that SSL_CERT_FILE and
    // SSL_CERT_DIR name; also for a proxy reached over HTTPS.
    noRoots_ = findTrustedRoots(roots_);
    if (!roots_.file.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, roots_.file.c_str());
      curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, roots_.file.c_str());
    }
    if (!roots_.folder.empty()) {
      curl_easy_setopt(c, CURLOPT_CAPATH, roots_.folder.c_str());
      curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, roots_.folder.c_str());
    }
    return Error::none();
  }

  // One GET of `url` within `leftMs` of the overall time-out; what the
  // response was, and its body when it was a 200, arrive in `t`.
  Error send(const std::string& url, long leftMs, Transfer& t, CURLcode& code) {
    const std::string requestScheme = scheme(url);
    if (requestScheme != "http" && requestScheme != "https")
      return requestError(url, "unsupported protocol scheme " + quoteText(requestScheme));
    UrlParts parts;
    if (!splitUrl(url, parts)) return requestError(url, "invalid URL");
    if (parts.host.empty()) return requestError(url, "http: no Host in request URL");
    // Without trusted roots no HTTPS request can be verified: say what to set.
    if (noRoots_ && requestScheme == "https") return noRoots_;
    if (leftMs <= 0) return requestError(url, kHeadersTimeout);

    CURL* c = handle_.get();
    detail_[0] = '\0';
    const std::string proxy = proxyFor(url);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // The choice above is final: "" keeps libcurl's own reading of the
    // proxy variables (and of no_proxy, which it prefers in lower case) out.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, leftMs);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, leftMs);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    code = curl_easy_perform(c);
    return Error::none();
  }

  const char* detail() const { return detail_; }

 private:
  std::unique_ptr<CURL, void (*)(CURL*)> handle_;
  char detail_[CURL_ERROR_SIZE] = {};
  TrustedRoots roots_;
  Error noRoots_ = Error::none();
};

// `location` resolved against `current`, the next address of the chain.
Error nextAddress(std::string& current, const std::string& location) {
  CURLU* next = curl_url();
  bool parsed = next != nullptr &&
                curl_url_set(next, CURLUPART_URL, current.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
                curl_url_set(next, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  char* resolved = nullptr;
  if (parsed) parsed = curl_url_get(next, CURLUPART_URL, &resolved, 0) == CURLUE_OK;
  if (parsed) current = resolved;
  curl_free(resolved);
  curl_url_cleanup(next);
  if (!parsed) return requestError(current, "failed to parse Location header " + quoteText(location));
  return Error::none();
}

// Sends the request and follows redirects until a response is final. On no
// error `t` holds that response; a 200 one has been copied into the file.
Error request(Client& client, std::string url, Transfer& t, CURLcode& code) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  int redirects = 0;
  for (;;) {
    const long left = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now()).count());
    t.restart();
    if (Error error = client.send(url, left, t, code)) return error;
    if (t.openError) return t.openError;
    if (t.mode == Transfer::kRedirect) {
      if (++redirects >= kRedirectLimit) return requestError(url, "stopped after 10 redirects");
      if (Error error = nextAddress(url, t.location)) return error;
      continue;
    }
    if (t.mode == Transfer::kHeaders) {
      // The request failed before a complete response arrived.
      if (code == CURLE_OPERATION_TIMEDOUT) return requestError(url, kHeadersTimeout);
      return requestError(url, cause(code, client.detail()));
    }
    return Error::none();
  }
}

// Only a 200 response has a body worth reading; any other was refused
// before its body, and no file was created.
Error checkStatus(const Transfer& t) {
  if (t.mode == Transfer::kRefused) return Error("runtime download: HTTP " + std::to_string(t.status));
  return Error::none();
}

// How the copy into the file ended, then the file closed whatever it gave:
// the copy's error wins over the close's.
Error finishCopy(Transfer& t, CURLcode code, const char* detail) {
  Error copyError = t.writeError;
  if (!copyError && code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.capped))
    copyError = Error(bodyCause(code, detail));
  const int closeCode = closeFile(t.fd);
  if (copyError) return copyError;
  if (closeCode != 0) return pathError("close", *t.destination, closeCode);
  return Error::none();
}

// The file is accepted only when its digest is exactly `expected`.
Error verify(Digest& digest, const std::string& expected) {
  const std::string actual = digest.hex();
  if (actual == expected) return Error::none();
  return Error("runtime checksum verification failed")
      .withDetail("runtime checksum: expected " + quoteText(expected) + ", found " + actual);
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
  if (Error error = startClientLibrary()) return error;
  Client client;
  if (Error error = client.open()) return error;
  Digest digest;
  if (!digest.ready()) return Error("out of memory");

  Transfer response;
  response.destination = &destination;
  response.digest = &digest;
  CURLcode code = CURLE_OK;
  if (Error error = request(client, url, response, code)) return error;
  if (Error error = checkStatus(response)) return error;
  if (Error error = finishCopy(response, code, client.detail())) return error;
  return verify(digest, expected);
}
