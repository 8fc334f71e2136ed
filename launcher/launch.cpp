#include "launch.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>

#include "child.h"
#include "digest.h"
#include "download.h"
#include "extract.h"
#include "files.h"
#include "manifest.h"
#include "page.h"
#include "paths.h"
#include "payload.h"
#include "status.h"

namespace {

// Runs its action when the scope ends, on every path.
class OnReturn {
 public:
  explicit OnReturn(std::function<void()> action) : action_(std::move(action)) {}
  ~OnReturn() {
    if (action_) action_();
  }
  OnReturn(const OnReturn&) = delete;
  OnReturn& operator=(const OnReturn&) = delete;
  void set(std::function<void()> action) { action_ = std::move(action); }

 private:
  std::function<void()> action_;
};

uint32_t randomNumber() {
  uint32_t number = 0;
  if (syscall(SYS_getrandom, &number, sizeof number, 0) != sizeof number) {
    // Without the system source any number will do: an existing name is
    // never reused anyway.
    static uint32_t fallback = static_cast<uint32_t>(getpid()) * 2654435761u;
    number = fallback += 0x9e3779b9u;
  }
  return number;
}

// Creates a new staging folder "runtime-setup-<number>" in `root`.
Error makeStagingFolder(const std::string& root, std::string& staging) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    staging = joinPath(root, "runtime-setup-" + std::to_string(randomNumber()));
    int code;
    Error error = makeFolder(staging, 0700, &code);
    if (!error || code != EEXIST) return error;
  }
  return pathError("mkdir", joinPath(root, "runtime-setup-"), EEXIST);
}

Error provisionRuntime(const std::string& root, const Runtime& runtime) {
  update("Downloading the verified portable runtime…");
  std::string staging;
  if (Error error = makeStagingFolder(root, staging)) return error;
  const std::string archive = joinPath(staging, "runtime.tar.gz");
  if (Error error = download(runtime.URL, archive, runtime.SHA256)) return error;
  update("Preparing the runtime…");
  if (Error error = extract(archive, staging)) return error;
  const std::string runtimeFolder = joinPath(root, "runtime-31315");
  if (Error error = makeFolders(runtimeFolder, 0700)) return error;
  return renamePath(joinPath(staging, "python"), joinPath(runtimeFolder, "python"));
}

}  // namespace

Error launch(const std::string& root, bool setupOnly, bool selfTest) {
  if (Error error = makeFolders(root, 0700)) return error;

  const std::string logPath = joinPath(root, "setup.log");
  int log;
  if (Error error = openAppend(logPath, 0600, log)) return error;
  // Declared after the log's closer, so the page stops first when leaving.
  OnReturn closeLog([log] { ::close(log); });
  OnReturn stopPage(nullptr);

  std::string manifestText;
  if (Error error = readPayload("runtimes.json", manifestText)) return error;
  std::map<std::string, Runtime> runtimes;
  if (Error error = decodeManifest(manifestText, runtimes)) return error;
  auto entry = runtimes.find(platformKey);
  if (entry == runtimes.end()) return "this operating system or CPU is not supported";
  const Runtime runtime = entry->second;

  const std::string appFolder = joinPath(root, "app-1.4.0");
  if (Error error = makeFolders(appFolder, 0700)) return error;
  for (const PayloadFile& file : payloadFiles()) {
    std::string bytes(reinterpret_cast<const char*>(file.data), file.size);
    if (Error error = writeFile(joinPath(appFolder, file.name), bytes, 0600)) return error;
  }

  std::string requirements;
  readPayload("requirements.txt", requirements);  // missing: the digest of empty input
  const std::string digest = sha256Hex(requirements);
  const std::string markerPath = joinPath(root, "environment-31315/ostrelle-dependencies.sha256");
  std::string marker;
  if (readFile(markerPath, marker)) marker.clear();
  const bool current = marker == digest;

  if (!current && !setupOnly && !selfTest) stopPage.set(setupPage());

  const std::string runtimePython = joinPath(root, "runtime-31315/python/bin/python3");
  if (statError(runtimePython) != 0) {
    if (Error error = provisionRuntime(root, runtime)) return error;
  }

  const std::string environment = joinPath(root, "environment-31315");
  const std::string python = joinPath(environment, "bin/python");
  if (statError(python) != 0) {
    update("Creating the app environment…");
    if (Error error = run(log, runtimePython, {"-m", "venv", environment}))
      return "environment setup failed; see " + logPath + ": " + *error;
  }

  if (!current) {
    update("Installing the free speech engine. This can take several minutes…");
    if (Error error = run(log, python,
                          {"-m", "pip", "install", "--disable-pip-version-check", "-r",
                           joinPath(appFolder, "requirements.txt")}))
      return "speech engine setup failed; see " + logPath + ": " + *error;
    if (Error error = writeFile(markerPath, digest, 0600)) return error;
  }

  update("Setup complete. Your desktop app is ready; you can close this setup page.");
  if (setupOnly) return std::nullopt;

  std::vector<std::string> args = {joinPath(appFolder, "app.py")};
  if (selfTest) args.push_back("--self-test");
  return run(log, python, args);
}
