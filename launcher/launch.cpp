#include "launch.h"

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
#include "posix.h"
#include "product.h"
#include "status.h"
#include "system_floor.h"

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

// Where the sequence keeps everything, inside the launcher root.
struct Layout {
  explicit Layout(const std::string& root)
      : root(root),
        log(joinPath(root, setupLogName)),
        appFolder(joinPath(root, appFolderName)),
        runtimeFolder(joinPath(root, runtimeFolderName)),
        runtimePython(joinPath(runtimeFolder, "python/bin/python3")),
        environment(joinPath(root, environmentFolderName)),
        python(joinPath(environment, "bin/python")),
        marker(joinPath(environment, dependencyMarkerName)) {}

  std::string root, log, appFolder, runtimeFolder, runtimePython, environment, python, marker;
};

uint32_t randomNumber() {
  uint32_t number = 0;
  if (!fillRandom(reinterpret_cast<unsigned char*>(&number), sizeof number)) {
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
    staging = joinPath(root, stagingPrefix + std::to_string(randomNumber()));
    int code;
    Error error = makeFolder(staging, 0700, &code);
    if (!error || code != EEXIST) return error;
  }
  return pathError("mkdir", joinPath(root, stagingPrefix), EEXIST);
}

// This platform's entry of the runtime manifest that the launcher carries.
Error findRuntime(Runtime& runtime) {
  std::string manifestText;
  if (Error error = readPayload("runtimes.json", manifestText)) return error;
  std::map<std::string, Runtime> runtimes;
  if (Error error = decodeManifest(manifestText, runtimes)) return error;
  auto entry = runtimes.find(platformKey);
  if (entry == runtimes.end()) return Error("this operating system or CPU is not supported");
  runtime = entry->second;
  return Error::none();
}

// Every carried file into the payload folder, rewritten whatever it holds.
Error writePayload(const Layout& layout) {
  if (Error error = makeFolders(layout.appFolder, 0700)) return error;
  for (const PayloadFile& file : payloadFiles()) {
    std::string bytes(reinterpret_cast<const char*>(file.data), file.size);
    if (Error error = writeFile(joinPath(layout.appFolder, file.name), bytes, 0600)) return error;
  }
  return Error::none();
}

// The dependency marker's content for the carried requirements list.
std::string requirementsDigest() {
  std::string requirements;
  // A launcher that carries no list hashes empty input: the marker then
  // still tells an installed environment from one that is not.
  readPayload("requirements.txt", requirements).ignore();
  return sha256Hex(requirements);
}

// Whether the marker holds exactly `digest`; a marker that cannot be read
// counts as empty.
bool dependenciesCurrent(const Layout& layout, const std::string& digest) {
  std::string marker;
  if (readFile(layout.marker, marker).failed()) return false;
  return marker == digest;
}

// Downloads and unpacks the runtime into a new staging folder, then moves
// its `python` tree into the runtime folder.
Error provisionRuntime(const Layout& layout, const Runtime& runtime) {
  update("Downloading the verified portable runtime…");
  std::string staging;
  if (Error error = makeStagingFolder(layout.root, staging)) return error;
  const std::string archive = joinPath(staging, "runtime.tar.gz");
  if (Error error = download(runtime.URL, archive, runtime.SHA256)) return error;
  update("Preparing the runtime…");
  if (Error error = extract(archive, staging)) return error;
  if (Error error = makeFolders(layout.runtimeFolder, 0700)) return error;
  return renamePath(joinPath(staging, "python"), joinPath(layout.runtimeFolder, "python"));
}

// A failed setup child, named after its step and pointing at the log.
Error setupFailure(const std::string& step, const Layout& layout, const Error& cause) {
  return Error(step + " failed; see " + layout.log + ": " + cause.text());
}

Error createEnvironment(int log, const Layout& layout) {
  update("Creating the app environment…");
  if (Error error = run(log, layout.runtimePython, {"-m", "venv", layout.environment}))
    return setupFailure("environment setup", layout, error);
  return Error::none();
}

// Installs the requirements list, then records its digest as the marker.
Error installPackages(int log, const Layout& layout, const std::string& digest) {
  update("Installing the free speech engine. This can take several minutes…");
  if (Error error = run(log, layout.python,
                        {"-m", "pip", "install", "--disable-pip-version-check", "-r",
                         joinPath(layout.appFolder, "requirements.txt")}))
    return setupFailure("speech engine setup", layout, error);
  return writeFile(layout.marker, digest, 0600);
}

Error runApp(int log, const Layout& layout, bool selfTest) {
  std::vector<std::string> args = {joinPath(layout.appFolder, "app.py")};
  if (selfTest) args.push_back("--self-test");
  return run(log, layout.python, args);
}

}  // namespace

Error launch(const std::string& root, bool setupOnly, bool selfTest) {
  const Layout layout(root);
  if (Error error = makeFolders(root, 0700)) return error;

  int log;
  if (Error error = openAppend(layout.log, 0600, log)) return error;
  // Declared after the log's closer, so the page stops first when leaving.
  OnReturn closeLog([log] { closeFile(log); });
  OnReturn stopPage(nullptr);

  Runtime runtime;
  if (Error error = findRuntime(runtime)) return error;
  if (Error error = writePayload(layout)) return error;

  const std::string digest = requirementsDigest();
  const bool current = dependenciesCurrent(layout, digest);
  // A system the packages cannot run on hears so before any download.
  if (!current) {
    if (Error error = checkPackagesFloor(runningGlibcVersion())) return error;
  }
  if (!current && !setupOnly && !selfTest) stopPage.set(setupPage());

  if (statError(layout.runtimePython) != 0) {
    if (Error error = provisionRuntime(layout, runtime)) return error;
  }
  if (statError(layout.python) != 0) {
    if (Error error = createEnvironment(log, layout)) return error;
  }
  if (!current) {
    if (Error error = installPackages(log, layout, digest)) return error;
  }

  update("Setup complete. Your desktop app is ready; you can close this setup page.");
  if (setupOnly) return Error::none();
  return runApp(log, layout, selfTest);
}
