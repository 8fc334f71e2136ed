/*
 * Checks the loopback server from outside, over real sockets, by sending raw request bytes and
 * comparing the bytes that come back. The server tests start one on a system-chosen port, connect,
 * send and read until it closes; `exchange` does these steps in one go, while the timing and
 * crowding tests keep descriptors in hand to control the order of events. The handler runs on the
 * server's thread, so what it records is looked at after the answers are in. The last test needs
 * no server and compares escaped text directly.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// Gives a blocking descriptor that the caller closes, or -1 when the connection is refused.
// Success means that the kernel completed the handshake, which can be before the server's thread
// has accepted the connection.
int connectTo(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes, waiting at most `limit`.
std::string readAll(int fd, std::chrono::milliseconds limit = 10s) {
  std::string out;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Worked out anew in each round, so the limit covers the whole answer and not a single read.
    // The cast drops fractions: with less than 1 ms to go it gives 0, which counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The marker makes a connection still open after the limit differ from an expected answer,
    // even from an empty one.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return out + "<open>";
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

std::string exchange(uint16_t port, const std::string& request) {
  const int fd = connectTo(port);
  // This text has no line end, so statusLine passes it on whole and it shows in the failed
  // comparison.
  if (fd < 0) return "<refused>";
  // ASSERT would return without a value, which a function returning a string cannot do.
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test program.
  EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer = readAll(fd);
  close(fd);
  return answer;
}

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A server whose handler echoes the request's path and query.
std::unique_ptr<LoopbackServer> echoServer(std::vector<HttpRequest>* seen, ServerLimits limits = {}) {
  // Shared, because std::function needs a copyable callable, a mutex cannot be copied, and the
  // handler outlives this function. `seen` is borrowed: a test declares its vector before the
  // server, so that the server is destroyed first.
  auto mutex = std::make_shared<std::mutex>();
  return LoopbackServer::start(
      [seen, mutex](const HttpRequest& request) {
        std::lock_guard lock(*mutex);
        if (seen) seen->push_back(request);
        return HttpResponse{200, {{"Content-Type", "text/plain"}}, "path=" + request.path};
      },
      limits);
}

TEST(LoopbackServer, RequestsAreJudgedByTheirHeader) {
  std::vector<HttpRequest> seen;
  auto server = echoServer(&seen);
  ASSERT_TRUE(server);
  const std::string own = "127.0.0.1:" + std::to_string(server->port());
  const std::string name = "LocalHost:" + std::to_string(server->port());
  // An empty `body` means that the body is not compared. The literals with the suffix s hold a
  // NUL: without the suffix the text would end there and the case would send a cut request.
  struct Case {
    std::string request, status, body;
  } cases[] = {
      {"GET /a%20b?x=%0d HTTP/1.1\r\nHost: " + own + "\r\n\r\n", "HTTP/1.1 200 OK", "path=/a b"},
      {"POST /p HTTP/1.1\nHost:" + name + "\nContent-Length: 0\n\n", "HTTP/1.1 200 OK", "path=/p"},
      {"GET http://" + own + "/abs HTTP/1.1\r\nHost: elsewhere\r\n\r\n", "HTTP/1.1 200 OK", "path=/abs"},
      // Another name for the same address is not the page's: no rebinding.
      {"GET /p HTTP/1.1\r\nHost: attacker.example:" + std::to_string(server->port()) + "\r\n\r\n",
       "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"GET /p HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"GET /p HTTP/1.0\r\n\r\n", "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"GET /p HTTP/1.1\r\nHost: " + own + "\r\nHost: " + own + "\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET /p\x01 HTTP/1.1\r\nHost: " + own + "\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET /%zz HTTP/1.1\r\nHost: " + own + "\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET /p HTTP/1.1 extra\r\nHost: " + own + "\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"G(T /p HTTP/1.1\r\nHost: " + own + "\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET p HTTP/1.1\r\nHost: " + own + "\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET /p HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      // No control character, NUL least of all, in method, target or field.
      {"G\0T /p HTTP/1.1\r\nHost: "s + own + "\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET\0 /p HTTP/1.1\r\nHost: "s + own + "\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET /p\0 HTTP/1.1\r\nHost: "s + own + "\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET /p%00 HTTP/1.1\r\nHost: " + own + "\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET /p%0a HTTP/1.1\r\nHost: " + own + "\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET /p%7F HTTP/1.1\r\nHost: " + own + "\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET /p HTTP/1.1\r\nHost: " + own + "\r\nX\0Y: 1\r\n\r\n"s, "HTTP/1.1 400 Bad Request", ""},
      {"GET /p HTTP/1.1\r\nHost: " + own + "\r\n\0: 1\r\n\r\n"s, "HTTP/1.1 400 Bad Request", ""},
      {"GET /p HTTP/1.1\r\nHost: " + own + "\r\nX\x1b: 1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET /p HTTP/1.1\r\nHost: " + own + "\r\n: 1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET /p HTTP/1.1\r\nHost: " + own + "\r\n folded: 1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET /p HTTP/1.1\r\nHost: " + own + "\r\nX: a\0b\r\n\r\n"s, "HTTP/1.1 400 Bad Request", ""},
      {"GET /p HTTP/1.1\r\nHost: " + own + "\r\nX: a\rb\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET /p HTTP/1.1\r\nHost: " + own + "\0\r\n\r\n"s, "HTTP/1.1 400 Bad Request", ""},
      {"GET /p HTTP/1.1\r\nHost: " + own + "\r\nX: a\tb\r\n\r\n", "HTTP/1.1 200 OK", "path=/p"},
      {"GET /p HTTP/1.1\r\nHost: " + own + "\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
  };
  for (const Case& c : cases) {
    const std::string answer = exchange(server->port(), c.request);
    EXPECT_EQ(statusLine(answer), c.status) << c.request.substr(0, 80);
    if (!c.body.empty()) {
      EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.body) << c.request.substr(0, 80);
    }
  }
  // Four cases expect 200: the plain GET, the POST, the absolute target and the tab in a field
  // value. The count shows that the requests answered with 400, 404 or 431 did not reach the
  // handler.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_TRUE(seen[0].hasQuery);
  // Still encoded: an escaped control character is refused in the path, but the query is handed
  // over as sent.
  EXPECT_EQ(seen[0].rawQuery, "x=%0d");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_FALSE(seen[1].hasQuery);
}

TEST(LoopbackServer, HeadAnswersWithoutBody) {
  auto server = echoServer(nullptr);
  ASSERT_TRUE(server);
  const std::string answer =
      exchange(server->port(), "HEAD /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n\r\n");
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
  // The length of the body that a GET would get: "path=/x" is 5 + 2 = 7 bytes.
  EXPECT_NE(answer.find("Content-Length: 7\r\n"), std::string::npos);
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "");
}

TEST(LoopbackServer, TheHeaderTimeCountsFromTheStartNotFromTheLastByte) {
  ServerLimits limits;
  // Longer than the 150 ms between bytes, so a clock restarted by each byte would not run out. All
  // 37 bytes would take about 5.5 s; a clock counted from the start drops the connection after
  // about four of them.
  limits.headerTime = 600ms;
  auto server = echoServer(nullptr, limits);
  ASSERT_TRUE(server);
  const int fd = connectTo(server->port());
  ASSERT_GE(fd, 0);
  const auto started = Clock::now();
  // One byte every 150 ms keeps the connection busy but never finishes.
  const std::string request = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool dropped = false;
  for (char c : request) {
    if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
      dropped = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 150) > 0) {
      char byte;
      dropped = read(fd, &byte, 1) <= 0;
      if (dropped) break;
    }
  }
  EXPECT_TRUE(dropped) << "the whole request line went through byte by byte";
  // The other side of the rule: a server that dropped the connection too early would pass the
  // check above.
  EXPECT_GE(Clock::now() - started, limits.headerTime);
  close(fd);
}

TEST(LoopbackServer, AFloodOfSilentConnectionsLeavesRoomForARealRequest) {
  ServerLimits limits;
  limits.connections = 16;
  limits.headerTime = 30s;  // the flood is never timed out during the test
  auto server = echoServer(nullptr, limits);
  ASSERT_TRUE(server);
  std::vector<int> flood;
  for (int i = 0; i < 200; i++) {
    const int fd = connectTo(server->port());
    ASSERT_GE(fd, 0);
    flood.push_back(fd);
  }
  const std::string answer =
      exchange(server->port(), "GET /real HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n\r\n");
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
  // The oldest silent connections made room: at most the limit stay open.
  size_t open = 0;
  for (int fd : flood) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 0) open++;
    close(fd);
  }
  // 201 connections came for 16 places. With one place still held by the answered request, 15
  // silent ones remain; the lower bound of 14 shows that the server makes room without clearing
  // out the crowd.
  EXPECT_LE(open, limits.connections);
  EXPECT_GE(open, limits.connections - 2);
}

// Whether the server has closed `fd`, waiting at most `limit` for it.
bool closedByServer(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  // Peeking leaves a waiting byte in place, so a later readAll still gets the whole answer.
  return recv(fd, &byte, 1, MSG_PEEK) <= 0;
}

// Whether the server closes `fd`, which it has answered and shut for
// writing, entirely within `limit`: a byte sent after that is refused.
bool closedEntirely(int fd, std::chrono::milliseconds limit) {
  // The client has already read end of stream, so reading cannot tell a half-closed connection
  // from a closed one. Sending can: the first byte usually goes out without an error, a fully
  // closed peer answers it with a reset, and that fails a later send or shows as POLLERR.
  for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
    if (send(fd, "x", 1, MSG_NOSIGNAL) < 0) return true;
    // No events are asked for, because POLLIN would be ready at once after end of stream; POLLERR
    // is reported anyway. The 20 ms give the reset time to arrive.
    pollfd p{fd, 0, 0};
    if (poll(&p, 1, 20) > 0 && (p.revents & POLLERR)) return true;
  }
  return false;
}

TEST(LoopbackServer, TheConnectionSilentForLongestMakesRoomFirst) {
  ServerLimits limits;
  limits.connections = 4;
  limits.headerTime = 30s;
  limits.linger = 0ms;  // an answered connection leaves at once and takes no place
  auto server = echoServer(nullptr, limits);
  ASSERT_TRUE(server);
  const std::string own = "127.0.0.1:" + std::to_string(server->port());
  // The first connection is the oldest, but it is the one that speaks.
  const int speaking = connectTo(server->port());
  const int silent1 = connectTo(server->port());
  const int silent2 = connectTo(server->port());
  ASSERT_TRUE(speaking >= 0 && silent1 >= 0 && silent2 >= 0);
  // One thread accepts in turn: once a later request is answered, all three
  // have been accepted, silent. That request's connection is gone before
  // the next ones come, so that it takes no place among them.
  const int sync = connectTo(server->port());
  const std::string request = "GET /x HTTP/1.1\r\nHost: " + own + "\r\n\r\n";
  ASSERT_EQ(send(sync, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(statusLine(readAll(sync)), "HTTP/1.1 200 OK");
  EXPECT_TRUE(closedEntirely(sync, 10s));
  close(sync);
  const std::string part = "GET /slow HTTP/1.1\r\n";
  // Without the blank line the header stays unfinished, so this connection can still be pushed
  // out; what protects it is having spoken later than the silent ones.
  ASSERT_EQ(send(speaking, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  // Three more fill the fourth place and push out two.
  std::vector<int> later;
  for (int i = 0; i < 3; i++) later.push_back(connectTo(server->port()));
  // Closing happens on the server's thread, so it is waited for. Once both silent ones are gone,
  // the three arrivals have their places, and the speaking one can be checked without waiting.
  EXPECT_TRUE(closedByServer(silent1, 10s));
  EXPECT_TRUE(closedByServer(silent2, 10s));
  EXPECT_FALSE(closedByServer(speaking, 0ms));
  // And it still gets its answer.
  const std::string rest = "Host: " + own + "\r\n\r\n";
  ASSERT_EQ(send(speaking, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  EXPECT_EQ(statusLine(readAll(speaking)), "HTTP/1.1 200 OK");
  for (int fd : {speaking, silent1, silent2}) close(fd);
  for (int fd : later) close(fd);
}

TEST(LoopbackServer, AWholeHeaderIsAnsweredThoughManyConnectionsFollowIt) {
  ServerLimits limits;
  limits.connections = 4;
  limits.headerTime = 30s;
  auto server = echoServer(nullptr, limits);
  ASSERT_TRUE(server);
  const std::string request = "GET /real HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n\r\n";
  // Rounds of a request followed at once by a crowd of silent connections:
  // the request must never be the one pushed out for them.
  for (int round = 0; round < 20; round++) {
    const int real = connectTo(server->port());
    ASSERT_GE(real, 0);
    // Sent before the crowd connects, so that the header can be there when the server accepts the
    // connection. The 50 arrivals for 4 places would otherwise push it out many times over.
    ASSERT_EQ(send(real, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::vector<int> crowd;
    for (int i = 0; i < 50; i++) crowd.push_back(connectTo(server->port()));
    EXPECT_EQ(statusLine(readAll(real)), "HTTP/1.1 200 OK") << "round " << round;
    close(real);
    for (int fd : crowd) close(fd);
  }
}

TEST(LoopbackServer, StopClosesConnectionsInTheMiddleOfARequest) {
  auto server = echoServer(nullptr);
  ASSERT_TRUE(server);
  const uint16_t port = server->port();
  const int pending = connectTo(port);
  ASSERT_GE(pending, 0);
  ASSERT_EQ(send(pending, "GET / HT", 8, MSG_NOSIGNAL), 8);
  server->stop();
  EXPECT_EQ(readAll(pending, 5s), "");
  close(pending);
  EXPECT_EQ(connectTo(port), -1);
  server->stop();  // again: nothing happens
}

TEST(Redirect, NeitherHeaderNorBodyCarriesControlCharactersOrMarkup) {
  // CR and LF become %0D and %0A, so the text after them cannot start a header field of its own;
  // the colon and the equals sign pass unchanged.
  EXPECT_EQ(escapePath("/a b/\r\nSet-Cookie: x=1"), "/a%20b/%0D%0ASet-Cookie:%20x=1");
  EXPECT_EQ(escapePath("/ok-._~$&+,/:;=@"), "/ok-._~$&+,/:;=@");
  EXPECT_EQ(escapePath("/\"<'>?#%"), "/%22%3C%27%3E%3F%23%25");
  EXPECT_EQ(escapePath("/a\0b\x7f\x1b"s), "/a%00b%7F%1B");
  // The location is given with raw markup, which shows the HTML escaping by itself. Its ampersand
  // is escaped once, and those of the entities made for the other characters are not escaped
  // again.
  const HttpResponse get = redirect("GET", "/p?q=<b>&r='1'");
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.body, "<a href=\"/p?q=&lt;b&gt;&amp;r=&#39;1&#39;\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(redirect("POST", "/p").body, "");
}

}  // namespace
