/*
 * Pins the proxy choice for a URL against sets of environment variables. Each case builds an
 * Environment first and calls proxyFor while it is alive, since the variables are process-wide
 * state. Cases therefore must not run on parallel threads.
 */
#include "download.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

const char* const kVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                  "NO_PROXY", "no_proxy"};

struct Environment {
  // Clearing all six names first keeps a proxy configured on the machine from deciding a result; a
  // variable missing from kVariables would leak through.
  explicit Environment(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const char* name : kVariables) unsetenv(name);
    for (const auto& [name, value] : values) setenv(name, value, 1);
  }
  ~Environment() {
    for (const char* name : kVariables) unsetenv(name);
  }
};

}  // namespace

TEST(ProxyFor, ChoosesByScheme) {
  // Both HTTPS spellings are set so that the upper-case one has to win, while HTTP has only the
  // lower-case one to fall back on.
  Environment env({{"HTTPS_PROXY", "http://secure:3128"}, {"https_proxy", "http://lower:1"},
                   {"http_proxy", "plain:8080"}});
  EXPECT_EQ(proxyFor("https://example.com/a"), "http://secure:3128");
  EXPECT_EQ(proxyFor("http://example.com/a"), "http://plain:8080");  // scheme added
  EXPECT_EQ(proxyFor("ftp://example.com/a"), "");
}

TEST(ProxyFor, LowerCaseAloneCounts) {
  Environment env({{"https_proxy", "socks5h://127.0.0.1:1080"}});
  EXPECT_EQ(proxyFor("https://example.com/"), "socks5h://127.0.0.1:1080");
}

TEST(ProxyFor, LoopbackAndLocalhostAreNeverProxied) {
  Environment env({{"HTTPS_PROXY", "http://proxy:3128"}});
  for (const char* url : {"https://localhost/x", "https://127.0.0.1:8443/x", "https://127.9.9.9/x",
                          "https://[::1]:443/x"})
    EXPECT_EQ(proxyFor(url), "") << url;
  // The control case: the proxy is in force, and a private address is not exempt as loopback is.
  EXPECT_EQ(proxyFor("https://10.0.0.1/x"), "http://proxy:3128");
}

TEST(ProxyFor, NoProxyTable) {
  const struct {
    const char* noProxy;
    const char* url;
    bool proxied;
  } cases[] = {
      {"*", "https://example.com/", false},
      {"example.com", "https://example.com/", false},
      {"example.com", "https://downloads.example.com/", false},
      {"example.com", "https://notexample.com/", true},
      {".example.com", "https://example.com/", true},
      {".example.com", "https://a.b.example.com/", false},
      {"*.example.com", "https://a.example.com/", false},
      {" other.org , EXAMPLE.com ", "https://example.com/", false},
      {"example.com:443", "https://example.com/", false},
      {"example.com:8443", "https://example.com/", true},
      {"example.com:8443", "https://example.com:8443/", false},
      {"10.1.2.3", "https://10.1.2.3/", false},
      {"10.1.2.3", "https://10.1.2.4/", true},
      {"10.0.0.0/8", "https://10.200.0.1/", false},
      {"10.0.0.0/8", "https://11.0.0.1/", true},
      {"[2001:db8::1]:443", "https://[2001:db8::1]/", false},
      {"2001:db8::/32", "https://[2001:db8::5]/", false},
      {"", "https://example.com/", true},
  };
  for (const auto& c : cases) {
    // Rebuilt for each row, so no NO_PROXY value carries over to the next.
    Environment env({{"HTTPS_PROXY", "http://proxy:3128"}, {"NO_PROXY", c.noProxy}});
    EXPECT_EQ(proxyFor(c.url), c.proxied ? "http://proxy:3128" : "") << c.noProxy << " " << c.url;
  }
}
