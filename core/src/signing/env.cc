/*
 * Splits and trims text held in string views, and reads a whole file into a string; the returned
 * views point into the caller's text.
 */
#include "signing/env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "zu/error.h"
#include "zu/file_util.h"

namespace zu {
namespace {

// The six C-locale white-space characters are tested directly, with no dependence on the current
// locale.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // Only non-empty runs are kept, so "  a\tb " gives ["a", "b"] and all-space input gives an
    // empty vector.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string_view trim_whitespace(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::string read_file_text(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw CoreError::os(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried; any other failure throws with errno.
      if (errno == EINTR) continue;
      throw CoreError::os(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace zu
