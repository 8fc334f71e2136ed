// The certificate authorities that the runtime download trusts: the
// system's own, found where the major distributions keep them, or those that
// SSL_CERT_FILE and SSL_CERT_DIR name.
#pragma once

#include <string>
#include <vector>

#include "error.h"

struct TrustedRoots {
  std::string file;    // a PEM bundle; empty for none
  std::string folder;  // a folder of certificates under their hash names; empty for none
};

// SSL_CERT_FILE, when set, is the bundle and SSL_CERT_DIR, when set, the
// folder (a ":"-separated list is allowed), as the TLS library reads them;
// each one that is not set is the first of the usual places that exists.
// Finding neither is one sentence that names the two variables.
Error findTrustedRoots(TrustedRoots& roots);

// The same search over given places, with the two variables' values (null
// when not set).
Error findTrustedRoots(const char* certFile, const char* certDir,
                       const std::vector<std::string>& bundles,
                       const std::vector<std::string>& folders, TrustedRoots& roots);
