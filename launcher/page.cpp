#include "page.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "child.h"
#include "hex.h"
#include "paths.h"
#include "posix.h"
#include "status.h"
#include "symbols.h"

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

// The HTTP server library is loaded only when a page is due: an up-to-date
// start never pays for loading it (and the TLS library it brings along).
struct ServerLibrary {
  decltype(&MHD_start_daemon) start = nullptr;
  decltype(&MHD_stop_daemon) stop = nullptr;
  decltype(&MHD_get_daemon_info) info = nullptr;
  decltype(&MHD_create_response_from_buffer) response = nullptr;
  decltype(&MHD_add_response_header) header = nullptr;
  decltype(&MHD_queue_response) queue = nullptr;
  decltype(&MHD_destroy_response) destroy = nullptr;

  bool load() {
    void* library = dlopen("libmicrohttpd.so.12", RTLD_NOW | RTLD_LOCAL);
    if (!library) return false;
    return findSymbol(library, start, "MHD_start_daemon") && findSymbol(library, stop, "MHD_stop_daemon") &&
           findSymbol(library, info, "MHD_get_daemon_info") &&
           findSymbol(library, response, "MHD_create_response_from_buffer") &&
           findSymbol(library, header, "MHD_add_response_header") &&
           findSymbol(library, queue, "MHD_queue_response") &&
           findSymbol(library, destroy, "MHD_destroy_response");
  }
};

ServerLibrary server;

struct Page {
  std::string path;
  std::string statusPath;
};

// Per request: the request target as sent, and whether its body is being read.
struct Exchange {
  std::string target;
  bool started = false;
};

// The redirect target for a path that is not in clean form, or "" when it is.
std::string cleanTarget(const std::string& path) {
  std::string rooted = path;
  if (rooted.empty() || rooted[0] != '/') rooted.insert(0, 1, '/');
  std::string clean = cleanPath(rooted);
  if (rooted.back() == '/' && clean != "/") clean += "/";
  return clean == path ? std::string() : clean;
}

MHD_Result answer(MHD_Connection* connection, unsigned int status, const std::string& body,
                  std::initializer_list<std::pair<const char*, std::string>> headers) {
  MHD_Response* response = server.response(body.size(), const_cast<char*>(body.data()),
                                           MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  for (const auto& [name, value] : headers) server.header(response, name, value.c_str());
  MHD_Result result = server.queue(connection, status, response);
  server.destroy(response);
  return result;
}

void* rememberTarget(void*, const char* uri, MHD_Connection*) {
  return new Exchange{uri ? uri : "", false};
}

void forgetTarget(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
  delete static_cast<Exchange*>(*context);
  *context = nullptr;
}

// Every method gets the same answer; paths match exactly, the query plays no part.
MHD_Result handle(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t* uploadSize, void** context) {
  auto* exchange = static_cast<Exchange*>(*context);
  if (!exchange) return MHD_NO;
  if (!exchange->started) {
    exchange->started = true;
    return MHD_YES;
  }
  if (*uploadSize != 0) {  // a request body is read and dropped
    *uploadSize = 0;
    return MHD_YES;
  }
  const Page& page = *static_cast<const Page*>(cls);
  const std::string path = url;
  std::string target = cleanTarget(path);
  if (!target.empty() && std::strcmp(method, "CONNECT") != 0) {
    size_t query = exchange->target.find('?');
    if (query != std::string::npos) target += exchange->target.substr(query);
    bool body = std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0;
    return answer(connection, 301,
                  body ? "<a href=\"" + target + "\">Moved Permanently</a>.\n\n" : "",
                  {{"Location", target}, {"Content-Type", "text/html; charset=utf-8"}});
  }
  if (path == page.path)
    return answer(connection, 200, pageHtml,
                  {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}});
  if (path == page.statusPath)
    return answer(connection, 200, statusDocument(),
                  {{"Cache-Control", "no-store"}, {"Content-Type", "application/json"}});
  return answer(connection, 404, "404 page not found\n",
                {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}});
}

}  // namespace

void openBrowser(const std::string& url) {
  pid_t pid = startDesktopProgram("xdg-open", {url});
  if (pid < 0) return;
  // Nobody waits for the browser; a detached reaper keeps it from lingering
  // as a zombie.
  std::thread([pid] {
    int status;
    static_cast<void>(waitChild(pid, status));  // how it ended does not matter
  }).detach();
}

std::function<void()> setupPage() {
  if (!server.start && !server.load()) return [] {};

  unsigned char random[24];
  // Without an unguessable path there is no page.
  if (!fillRandom(random, sizeof random)) return [] {};
  const std::string path = "/" + hexBytes(random, sizeof random);
  auto page = std::make_shared<Page>(Page{path, path + "/status"});

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;  // the system chooses
  // One thread accepts, one thread per connection serves; a connection that
  // stays silent for 5 seconds (headers not complete) is closed.
  MHD_Daemon* daemon = server.start(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION, 0, nullptr, nullptr,
      &handle, page.get(),
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
      MHD_OPTION_CONNECTION_TIMEOUT, 5u,
      MHD_OPTION_URI_LOG_CALLBACK, &rememberTarget, nullptr,
      MHD_OPTION_NOTIFY_COMPLETED, &forgetTarget, nullptr,
      MHD_OPTION_END);
  if (!daemon) return [] {};
  const MHD_DaemonInfo* info = server.info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  if (!info || info->port == 0) {
    server.stop(daemon);
    return [] {};
  }
  openBrowser("http://127.0.0.1:" + std::to_string(info->port) + page->path);
  // Stopping closes the listener and every open connection at once.
  return [daemon, page] { server.stop(daemon); };
}
