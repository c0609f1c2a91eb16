// Exclude globs over member names.
#include <string>

#include "zu/tar_writer.h"
#include "zu/utf8.h"

namespace zu {

bool glob_match(std::string_view pattern_text, std::string_view text_bytes) {
  const std::u32string pattern = utf8_decode_lossy(pattern_text);
  const std::u32string text = utf8_decode_lossy(text_bytes);
  size_t p = 0, t = 0;
  // Position of the last "*" seen and the text position it was tried at;
  // backtracking lets it absorb one more character at a time.
  size_t star = std::u32string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == U'*') {
      star = p++;
      mark = t;
    } else if (star != std::u32string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

bool is_excluded(std::string_view member_name, const std::vector<std::string>& patterns) {
  for (const auto& pattern : patterns) {
    if (glob_match(pattern, member_name)) return true;
  }
  return false;
}

}  // namespace zu
