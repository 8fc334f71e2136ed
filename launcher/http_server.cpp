#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kLingerBytes = 256 * 1024;
constexpr int kAcceptBatch = 256;

// Whether `c` is one of `set`. (strchr would also find the terminating NUL.)
bool oneOf(std::string_view set, unsigned char c) { return set.find(static_cast<char>(c)) != set.npos; }

bool isTokenChar(unsigned char c) { return std::isalnum(c) || oneOf("!#$%&'*+-.^_`|~", c); }

bool isToken(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool hasControl(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return isControl(static_cast<unsigned char>(c)); });
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trimSpace(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) b++;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) e--;
  return text.substr(b, e - b);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded; false for a broken escape.
bool percentDecode(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    default: return "Status";
  }
}

HttpResponse plain(int status, const std::string& body) {
  return {status,
          {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
          body};
}

std::string serialise(const HttpResponse& response, bool withBody) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (withBody) out += response.body;
  return out;
}

// What the request header says, or the status of a malformed one.
struct Parsed {
  int error = 0;
  HttpRequest request;
  std::string host;
};

Parsed malformed() {
  Parsed parsed;
  parsed.error = 400;
  return parsed;
}

// Whether a field value holds a control character other than the tab.
bool badFieldValue(const std::string& value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u != '\t' && isControl(u);
  });
}

Parsed parseHeader(const std::string& header) {
  Parsed parsed;
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find('\n', pos);
    if (end == std::string::npos) end = header.size();
    std::string line = header.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;  // the end of the header
    lines.push_back(std::move(line));
    pos = end + 1;
  }
  if (lines.empty()) return malformed();

  // The request line: method, target, version, single spaces between.
  const std::string& first = lines[0];
  const size_t s1 = first.find(' ');
  const size_t s2 = s1 == std::string::npos ? s1 : first.find(' ', s1 + 1);
  if (s2 == std::string::npos) return malformed();
  const std::string method = first.substr(0, s1);
  const std::string target = first.substr(s1 + 1, s2 - s1 - 1);
  const std::string version = first.substr(s2 + 1);
  if (!isToken(method)) return malformed();
  if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 || !std::isdigit(static_cast<unsigned char>(version[5])) ||
      version[6] != '.' || !std::isdigit(static_cast<unsigned char>(version[7])))
    return malformed();
  if (target.empty() || hasControl(target)) return malformed();

  int hosts = 0;
  for (size_t i = 1; i < lines.size(); i++) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string::npos) return malformed();
    const std::string name = lines[i].substr(0, colon);
    if (!isToken(name) || badFieldValue(lines[i].substr(colon + 1))) return malformed();
    if (lower(name) == "host") {
      if (++hosts > 1) return malformed();
      parsed.host = trimSpace(lines[i].substr(colon + 1));
    }
  }

  parsed.request.method = method;
  std::string pathPart;
  if (target[0] == '/') {
    pathPart = target;
  } else if (lower(target.substr(0, 7)) == "http://") {
    // The absolute form names the host itself.
    const size_t slash = target.find('/', 7);
    parsed.host = target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
    pathPart = slash == std::string::npos ? "/" : target.substr(slash);
  } else if (method == "CONNECT") {
    pathPart.clear();  // host:port; no path to route
  } else {
    return malformed();
  }
  const size_t question = pathPart.find('?');
  if (question != std::string::npos) {
    parsed.request.hasQuery = true;
    parsed.request.rawQuery = pathPart.substr(question + 1);
    pathPart.resize(question);
  }
  // Routes compare the decoded path and redirects write it back: a control
  // character hidden behind %XX is refused as if it were sent raw.
  if (!percentDecode(pathPart, parsed.request.path) || hasControl(parsed.request.path)) return malformed();
  return parsed;
}

// Where the request header ends (just past its empty line), or npos.
size_t headerEnd(const std::string& in) {
  for (size_t i = in.find('\n'); i != std::string::npos; i = in.find('\n', i + 1)) {
    if (i + 1 < in.size() && in[i + 1] == '\n') return i + 2;
    if (i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') return i + 3;
  }
  return std::string::npos;
}

void closeSocket(int fd) {
  // Whatever close reports, the descriptor is gone.
  static_cast<void>(::close(fd));
}

struct Connection {
  enum Phase { kHeader, kWriting, kLinger };
  int fd;
  // `heard`: when the client last sent a byte of its header (at first, when
  // it was accepted).
  Clock::time_point heard, deadline;
  Phase phase = kHeader;
  std::string in, out;
  size_t sent = 0, drained = 0;
  bool done = false;
};

// Every open connection of one server, and the steps that move each one
// from its header through its answer to its close. Used by the serving
// thread alone.
class Connections {
 public:
  Connections(const LoopbackServer::Handler& handler, const ServerLimits& limits, uint16_t port)
      : handler_(handler), limits_(limits),
        ownAddress_("127.0.0.1:" + std::to_string(port)), ownName_("localhost:" + std::to_string(port)) {}
  ~Connections() {
    for (const Connection& c : list_) closeSocket(c.fd);
  }
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Appends what to poll for, one entry per connection in their order, and
  // returns how long poll may wait for the nearest deadline (-1: none).
  int pollSet(std::vector<pollfd>& polled) const {
    auto nearest = Clock::time_point::max();
    for (const Connection& c : list_) {
      polled.push_back({c.fd, static_cast<short>(c.phase == Connection::kWriting ? POLLOUT : POLLIN), 0});
      nearest = std::min(nearest, c.deadline);
    }
    if (nearest == Clock::time_point::max()) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nearest - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 60 * 1000));
  }

  // Moves each connection on by what poll reported for it (`events`, in the
  // order of pollSet), then closes those that are finished or out of time.
  void serviceReady(const pollfd* events, Clock::time_point now) {
    for (size_t i = 0; i < list_.size(); i++) {
      Connection& c = list_[i];
      const short revents = events[i].revents;
      if (revents & (POLLERR | POLLNVAL)) c.done = true;
      else if (c.phase == Connection::kWriting && (revents & (POLLOUT | POLLHUP))) write(c, now);
      else if (revents & (POLLIN | POLLHUP)) advance(c, now);
      if (!c.done && now >= c.deadline) c.done = true;  // header too slow, or lingered long enough
    }
    dropFinished();
  }

  // Accepts what waits on `listener`, a batch at a time.
  void acceptFrom(int listener) {
    for (int i = 0; i < kAcceptBatch; i++) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // nothing more waiting (or a passing failure: try next round)
      if (list_.size() >= limits_.connections) evictOne();
      admit(fd);
    }
  }

 private:
  // A new connection, whose clock starts now. A header that came with it is
  // answered before the next accept, which could otherwise push it out unread.
  void admit(int fd) {
    const auto now = Clock::now();  // its own reading: connections of one batch are told apart
    Connection c;
    c.fd = fd;
    c.heard = now;
    c.deadline = now + limits_.headerTime;
    list_.push_back(std::move(c));
    advance(list_.back(), now);
    if (list_.back().done) {
      closeSocket(fd);
      list_.pop_back();
    }
  }

  // Reads what the client sent and, once the answer is ready, starts sending it.
  void advance(Connection& c, Clock::time_point now) {
    read(c, now);
    if (!c.done && c.phase == Connection::kWriting) write(c, now);
  }

  void read(Connection& c, Clock::time_point now) {
    char chunk[kReadChunk];
    for (;;) {
      const ssize_t n = ::read(c.fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        c.done = true;  // the client went away, or closed after its answer
        return;
      }
      if (c.phase == Connection::kLinger) {
        c.drained += static_cast<size_t>(n);
        if (c.drained > kLingerBytes) c.done = true;
        if (c.done) return;
        continue;
      }
      if (c.phase != Connection::kHeader) return;  // a request body while answering: later
      c.heard = now;
      c.in.append(chunk, static_cast<size_t>(n));
      const size_t end = headerEnd(c.in);
      if (end != std::string::npos && end <= limits_.headerBytes) {
        startWriting(c, answer(c.in.substr(0, end)), now);
        return;
      }
      if (c.in.size() > limits_.headerBytes) {
        startWriting(c, serialise(plain(431, "431 Request Header Fields Too Large"), true), now);
        return;
      }
    }
  }

  // The answer to one complete request header.
  std::string answer(const std::string& header) const {
    const Parsed parsed = parseHeader(header);
    if (parsed.error) return serialise(plain(parsed.error, "400 Bad Request"), true);
    // Only the page's own address is served: a page reached under another
    // name (a rebound DNS name, say) learns nothing.
    const bool withBody = parsed.request.method != "HEAD";
    if (parsed.host != ownAddress_ && lower(parsed.host) != ownName_)
      return serialise(plain(404, "404 page not found\n"), withBody);
    return serialise(handler_(parsed.request), withBody);
  }

  void startWriting(Connection& c, std::string out, Clock::time_point now) {
    c.phase = Connection::kWriting;
    c.out = std::move(out);
    c.in.clear();
    c.in.shrink_to_fit();
    c.deadline = now + limits_.linger;
  }

  void write(Connection& c, Clock::time_point now) {
    while (c.sent < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) {
        c.done = true;
        return;
      }
      c.sent += static_cast<size_t>(n);
    }
    // Answered: say so, then read what is still coming until the client closes.
    shutdown(c.fd, SHUT_WR);
    c.phase = Connection::kLinger;
    c.deadline = now + limits_.linger;
  }

  // Makes room for one more connection: of those still waiting for their
  // header, the one that has been silent for longest goes first (a client
  // that has just sent something is most likely a browser at work); then the
  // oldest that is only being drained. A candidate is read once more first:
  // one whose header arrived since the last round is answered, not dropped.
  void evictOne() {
    for (;;) {
      const auto candidate = longestSilent();
      if (candidate == list_.end()) return;
      if (candidate->phase == Connection::kHeader) {
        const auto before = candidate->heard;
        advance(*candidate, Clock::now());
        if (!candidate->done && candidate->heard != before) continue;  // it spoke: choose again
      }
      closeSocket(candidate->fd);
      list_.erase(candidate);
      return;
    }
  }

  std::vector<Connection>::iterator longestSilent() {
    for (Connection::Phase phase : {Connection::kHeader, Connection::kLinger, Connection::kWriting}) {
      auto oldest = list_.end();
      for (auto it = list_.begin(); it != list_.end(); ++it)
        if (it->phase == phase && (oldest == list_.end() || it->heard < oldest->heard)) oldest = it;
      if (oldest != list_.end()) return oldest;
    }
    return list_.end();
  }

  void dropFinished() {
    list_.erase(std::remove_if(list_.begin(), list_.end(),
                               [](const Connection& c) {
                                 if (c.done) closeSocket(c.fd);
                                 return c.done;
                               }),
                list_.end());
  }

  const LoopbackServer::Handler& handler_;
  const ServerLimits& limits_;
  const std::string ownAddress_, ownName_;
  std::vector<Connection> list_;
};

}  // namespace

std::string escapePath(const std::string& path) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || oneOf("-._~$&+,/:;=@", u)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(digits[u >> 4]);
      out.push_back(digits[u & 15]);
    }
  }
  return out;
}

std::string escapeHtml(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

HttpResponse redirect(const std::string& method, const std::string& location) {
  HttpResponse response{301, {{"Location", location}, {"Content-Type", "text/html; charset=utf-8"}}, ""};
  if (method == "GET" || method == "HEAD")
    response.body = "<a href=\"" + escapeHtml(location) + "\">Moved Permanently</a>.\n\n";
  return response;
}

std::unique_ptr<LoopbackServer> LoopbackServer::start(Handler handler, ServerLimits limits) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) return nullptr;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;  // the system chooses
  socklen_t length = sizeof address;
  int wake[2];
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, SOMAXCONN) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    closeSocket(listener);
    return nullptr;
  }
  std::unique_ptr<LoopbackServer> server(new LoopbackServer(
      listener, wake[0], wake[1], ntohs(address.sin_port), std::move(handler), limits));
  server->thread_ = std::thread([raw = server.get()] { raw->serve(); });
  return server;
}

LoopbackServer::LoopbackServer(int listener, int wakeRead, int wakeWrite, uint16_t port,
                               Handler handler, ServerLimits limits)
    : listener_(listener), wakeRead_(wakeRead), wakeWrite_(wakeWrite), port_(port),
      handler_(std::move(handler)), limits_(limits) {}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::stop() {
  if (!thread_.joinable()) return;
  const char byte = 'x';
  while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  closeSocket(listener_);
  closeSocket(wakeRead_);
  closeSocket(wakeWrite_);
}

// Waits for the next event and hands it on, until stop() writes to the wake
// pipe; every connection still open closes with `connections`.
void LoopbackServer::serve() {
  Connections connections(handler_, limits_, port_);
  std::vector<pollfd> polled;
  for (;;) {
    polled.assign({{wakeRead_, POLLIN, 0}, {listener_, POLLIN, 0}});
    const int timeout = connections.pollSet(polled);
    if (poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) return;
    if (polled[0].revents != 0) return;  // stop
    connections.serviceReady(polled.data() + 2, Clock::now());
    if (polled[1].revents & POLLIN) connections.acceptFrom(listener_);
  }
}
