#include "page.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>

#include <httplib.h>

#include "child.h"
#include "paths.h"
#include "status.h"

const char* const pageHtml = R"html(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>Quorvane setup</title>
<style>
body { font: 18px system-ui, -apple-system, "Segoe UI", sans-serif; background: #f4f4ed; color: #182c2a; max-width: 700px; margin: 10vh auto; padding: 24px; }
h1 { font-size: 36px; }
p { line-height: 1.6; }
#status { padding: 24px; background: #ffffff; border-radius: 12px; }
</style>
</head>
<body>
<h1>Quorvane Transcriber</h1>
<p>Preparing your desktop app. First setup downloads the free speech engine and can take several minutes.</p>
<p id="status">Starting…</p>
<p>Your recordings are processed on this computer. Sign in inside the app to submit transcript text for administrator review.</p>
<script>
(function () {
  var status = document.getElementById("status");
  var address = location.pathname + "/status";
  setInterval(function () {
    fetch(address, { cache: "no-store" })
      .then(function (response) { return response.json(); })
      .then(function (document) { status.textContent = document.message; })
      .catch(function () {});
  }, 1000);
})();
</script>
</body>
</html>
)html";

namespace {

// The redirect target for a path that is not in clean form, or "" when it is.
std::string cleanTarget(const std::string& path) {
  std::string rooted = path.empty() || path[0] != '/' ? "/" + path : path;
  std::string clean = cleanPath(rooted);
  if (rooted.back() == '/' && clean != "/") clean += "/";
  return clean == path ? std::string() : clean;
}

// Shuts down every connected socket of this process whose local port is
// `port`: the accepted connections of the page server.
void dropConnections(int port) {
  DIR* folder = opendir("/proc/self/fd");
  if (!folder) return;
  while (dirent* entry = readdir(folder)) {
    char* end;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || fd == dirfd(folder)) continue;
    sockaddr_in local{}, peer{};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localSize) != 0)
      continue;
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != port ||
        local.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
      continue;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
      continue;
    shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  closedir(folder);
}

}  // namespace

void openBrowser(const std::string& url) {
  std::vector<std::string> environment = currentEnvironment();
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  char program[] = "xdg-open";
  char* argv[] = {program, const_cast<char*>(url.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid;
  int code = spawnProcess(&pid, program, true, &actions, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (code != 0) return;
  // Nobody waits for the browser; a detached reaper keeps it from lingering
  // as a zombie.
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::function<void()> setupPage() {
  auto server = std::make_shared<httplib::Server>();
  int port = server->bind_to_any_port("127.0.0.1");
  if (port < 0) return [] {};

  unsigned char random[24];
  size_t got = 0;
  while (got < sizeof random) {
    ssize_t n = getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return [] {};  // no secure path, no page; the server closes with `server`
    got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string pagePath = "/";
  for (unsigned char byte : random) {
    pagePath.push_back(hex[byte >> 4]);
    pagePath.push_back(hex[byte & 15]);
  }
  const std::string statusPath = pagePath + "/status";

  // Every method gets the same answer; paths match exactly.
  server->set_pre_routing_handler(
      [pagePath, statusPath](const httplib::Request& request, httplib::Response& response) {
        std::string target = cleanTarget(request.path);
        if (!target.empty() && request.method != "CONNECT") {
          size_t query = request.target.find('?');
          if (query != std::string::npos) target += request.target.substr(query);
          response.status = 301;
          response.set_header("Location", target);
          if (request.method == "GET" || request.method == "HEAD")
            response.set_content("<a href=\"" + target + "\">Moved Permanently</a>.\n\n",
                                 "text/html; charset=utf-8");
        } else if (request.path == pagePath) {
          response.set_header("Cache-Control", "no-store");
          response.set_content(pageHtml, "text/html; charset=utf-8");
        } else if (request.path == statusPath) {
          response.set_header("Cache-Control", "no-store");
          response.set_content(statusDocument(), "application/json");
        } else {
          response.status = 404;
          response.set_header("X-Content-Type-Options", "nosniff");
          response.set_content("404 page not found\n", "text/plain; charset=utf-8");
        }
        return httplib::Server::HandlerResponse::Handled;
      });
  server->set_read_timeout(5, 0);

  std::thread serving([server] { server->listen_after_bind(); });
  // The stop action only reaches a server that has begun serving.
  for (int i = 0; i < 2000 && !server->is_running(); ++i) usleep(1000);
  openBrowser("http://127.0.0.1:" + std::to_string(port) + pagePath);

  auto thread = std::make_shared<std::thread>(std::move(serving));
  return [server, thread, port] {
    server->stop();
    dropConnections(port);
    if (thread->joinable()) thread->join();
  };
}
