/*
 * Rewrites path text in one left-to-right pass without asking the file system, so symbolic links
 * are not resolved. joinPath passes its joined text through cleanPath, so both give the same
 * shortest form.
 */
#include "paths.h"

std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  if (rooted) out.push_back('/');
  size_t r = rooted ? 1 : 0;
  // `dotdot` marks where ".." may no longer remove an earlier element.
  size_t dotdot = out.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // Cuts the last element together with its slash: for "/a/b/.." out shrinks from "/a/b" to
        // "/a".
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // A ".." that was kept is out of reach of the next one, so "../.." stays whole.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(const std::string& base, const std::string& name) {
  if (base.empty()) return name.empty() ? "" : cleanPath(name);
  if (name.empty()) return cleanPath(base);
  return cleanPath(base + "/" + name);
}
