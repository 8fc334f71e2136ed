#include "trust.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <memory>

namespace {

// Single bundle files first: one read gives every root.
const std::vector<std::string> kBundles = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Alpine, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL, CentOS
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/var/lib/ca-certificates/ca-bundle.pem",             // openSUSE
    "/etc/ca-certificates/extracted/tls-ca-bundle.pem",   // Arch
    "/etc/ssl/cert.pem",                                  // Alpine
};

const std::vector<std::string> kFolders = {
    "/etc/ssl/certs",      // Debian, Ubuntu, openSUSE, Arch, Alpine
    "/etc/pki/tls/certs",  // Fedora, RHEL
};

bool readableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
         access(path.c_str(), R_OK) == 0;
}

// Whether the TLS library can find a root in `path`: it looks certificates up
// by their subject hash, so the folder must hold at least one "hhhhhhhh.N".
bool certificateFolder(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
  if (!dir) return false;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.size() < 10 || name[8] != '.') continue;
    bool hashed = true;
    for (size_t i = 0; i < name.size() && hashed; i++)
      hashed = i == 8 || (i < 8 ? std::isxdigit(static_cast<unsigned char>(name[i])) != 0
                                : std::isdigit(static_cast<unsigned char>(name[i])) != 0);
    if (hashed) return true;
  }
  return false;
}

}  // namespace

Error findTrustedRoots(const char* certFile, const char* certDir,
                       const std::vector<std::string>& bundles,
                       const std::vector<std::string>& folders, TrustedRoots& roots) {
  roots = {};
  if (certFile && *certFile) {
    roots.file = certFile;
  } else {
    for (const std::string& bundle : bundles)
      if (readableFile(bundle)) {
        roots.file = bundle;
        break;
      }
  }
  if (certDir && *certDir) {
    roots.folder = certDir;
  } else {
    for (const std::string& folder : folders)
      if (certificateFolder(folder)) {
        roots.folder = folder;
        break;
      }
  }
  if (roots.file.empty() && roots.folder.empty())
    return Error(
        "no trusted certificate authorities found on this system; set SSL_CERT_FILE to a "
        "file of them (PEM) or SSL_CERT_DIR to a folder of them");
  return Error::none();
}

Error findTrustedRoots(TrustedRoots& roots) {
  return findTrustedRoots(std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR"), kBundles,
                          kFolders, roots);
}
