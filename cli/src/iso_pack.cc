#include "iso_pack.h"

#include <cstdio>
#include <string>

#include "zu/iso_image.h"

namespace zu::cli {

bool is_iso_target(const std::optional<std::filesystem::path>& output) {
  if (!output) return false;
  // The file name is the last component that is neither empty nor "."
  // (so "x.iso/" still names x.iso); its extension follows the last dot,
  // unless that dot begins the name.
  const std::string& text = output->native();
  std::string name;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(pos, end - pos);
    pos = end + 1;
    if (!part.empty() && part != ".") name = part;
  }
  if (name == "..") return false;
  size_t dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "iso") == 0;
}

void run_iso_pack(const std::filesystem::path& input, const std::filesystem::path& output) {
  write_iso_image(input, output);
  std::printf("Wrote ISO %s\n", output.c_str());
}

}  // namespace zu::cli
