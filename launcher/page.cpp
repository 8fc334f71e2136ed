#include "page.h"

#include <memory>
#include <thread>

#include "child.h"
#include "hex.h"
#include "http_server.h"
#include "paths.h"
#include "posix.h"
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
  std::string rooted = path;
  if (rooted.empty() || rooted[0] != '/') rooted.insert(0, 1, '/');
  std::string clean = cleanPath(rooted);
  if (rooted.back() == '/' && clean != "/") clean += "/";
  return clean == path ? std::string() : clean;
}

// Every method gets the same answer; paths match exactly, the query plays no part.
HttpResponse route(const std::string& page, const HttpRequest& request) {
  const std::string target = cleanTarget(request.path);
  if (!target.empty() && request.method != "CONNECT")
    return redirect(request.method,
                    escapePath(target) + (request.hasQuery ? "?" + request.rawQuery : std::string()));
  if (request.path == page)
    return {200, {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}, pageHtml};
  if (request.path == page + "/status")
    return {200, {{"Cache-Control", "no-store"}, {"Content-Type", "application/json"}}, statusDocument()};
  return {404,
          {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
          "404 page not found\n"};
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
  unsigned char random[24];
  // Without an unguessable path there is no page.
  if (!fillRandom(random, sizeof random)) return [] {};
  const std::string path = "/" + hexBytes(random, sizeof random);

  std::shared_ptr<LoopbackServer> server =
      LoopbackServer::start([path](const HttpRequest& request) { return route(path, request); });
  if (!server) return [] {};
  openBrowser("http://127.0.0.1:" + std::to_string(server->port()) + path);
  // Stopping closes the listener and every open connection at once.
  return [server] { server->stop(); };
}
