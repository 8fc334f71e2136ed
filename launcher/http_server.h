// A small HTTP/1.1 server on 127.0.0.1 for the setup page. One thread serves
// every connection, one request each, within limits that keep slow or
// hostile local clients from holding it: the whole request header must
// arrive within a fixed time of the connection's start, the number of open
// connections is bounded (a new one pushes out, of those that have not sent
// their header yet, the one silent for longest), a header that arrives with
// its connection is answered at once, a request for another host name than
// the server's own address is not served, and no control character is
// accepted in the method, the target (also once decoded) or a header field.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct HttpRequest {
  std::string method;
  std::string path;      // percent-decoded, as routes compare it
  std::string rawQuery;  // the text after "?" exactly as sent
  bool hasQuery = false;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct ServerLimits {
  // From accepting a connection to the end of its request header.
  std::chrono::milliseconds headerTime{5000};
  // Connections open at once. Under a flood of idle connections this many
  // arrivals pass before a browser's connection, accepted a moment before its
  // request came in, is the one silent for longest; a usual limit of 1024
  // descriptors leaves room for the rest of the launcher.
  size_t connections = 512;
  // The request line and header fields together.
  size_t headerBytes = 64 * 1024;
  // After the answer, what the client still sends is read and dropped for
  // this long, so closing does not reset the connection under its answer.
  std::chrono::milliseconds linger{2000};
};

class LoopbackServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Listens on 127.0.0.1 at a port that the system chooses and serves on a
  // thread of its own; nullptr when it cannot listen.
  static std::unique_ptr<LoopbackServer> start(Handler handler, ServerLimits limits = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }

  // Closes the listener and every connection at once, also those in the
  // middle of a request, and waits for the serving thread. Safe to repeat.
  void stop();

 private:
  LoopbackServer(int listener, int wakeRead, int wakeWrite, uint16_t port, Handler handler,
                 ServerLimits limits);
  void serve();

  int listener_, wakeRead_, wakeWrite_;
  uint16_t port_;
  Handler handler_;
  ServerLimits limits_;
  std::thread thread_;
};

// The path as a URL carries it: bytes other than letters, digits and
// -._~$&+,/:;=@ are written as %XX. No control character survives.
std::string escapePath(const std::string& path);

// Text for an HTML attribute or element: & < > " ' as entities.
std::string escapeHtml(const std::string& text);

// A 301 answer to `location` (an escaped path and query) with the usual short
// HTML body for GET and HEAD.
HttpResponse redirect(const std::string& method, const std::string& location);
