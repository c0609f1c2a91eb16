/*
 * Builds an ISO image from a directory by running an external mkisofs-compatible tool. The input
 * is first copied into a fresh staging directory, together with an index and a manifest of the
 * input tree. Then a sort file is written that gives those two files the lowest block addresses.
 * The tools are tried in a fixed order, and the first one that exits with status 0 ends the call.
 * Only when every tool fails does it throw.
 */
#include "zu/iso_image.h"

#include <sys/stat.h>

#include <optional>
#include <string_view>
#include <vector>

#include "iso/child_process.h"
#include "iso/staging.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "zu/tar_writer.h"
#include "zu/utf8.h"

namespace zu {
namespace fs = std::filesystem;
namespace {

// The label is capped at 32 characters.
constexpr size_t kMaxLabel = 32;

struct IsoTool {
  const char* program;
  std::vector<std::string> leading;
};

// The tools in the order they are tried, with their leading arguments.
std::vector<IsoTool> iso_tools() {
  return {{"mkisofs", {"-quiet"}},
          {"genisoimage", {"-quiet"}},
          {"xorrisofs", {"-quiet"}},
          {"xorriso", {"-as", "mkisofs", "-quiet"}}};
}

}  // namespace

// Lower-case ASCII letters are upper-cased, white space and '.' become '_', and every other
// character is dropped. Example: "my disk.v2" gives "MY_DISK_V2". A name that is missing, not
// UTF-8, or left empty falls back to "ZUISO".
std::string iso_volume_label(const fs::path& input) {
  std::optional<std::string> name = last_normal_component(input);
  if (!name || !is_valid_utf8(*name)) return "ZUISO";
  std::string label;
  for (char32_t c : utf8_decode_lossy(*name)) {
    // The cap is checked before each append, so the label never exceeds 32 characters.
    if (label.size() == kMaxLabel) break;
    if (c >= 'a' && c <= 'z') {
      label += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      label += static_cast<char>(c);
    } else if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '.') {
      label += '_';
    }
  }
  return label.empty() ? "ZUISO" : label;
}

void write_iso_image(const fs::path& input, const fs::path& output) {
  // stat follows symbolic links, so a link to a directory is accepted as input.
  struct stat st {};
  if (::stat(input.c_str(), &st) != 0) {
    throw CoreError::plain("input path does not exist: " + input.string());
  }
  if (!S_ISDIR(st.st_mode)) throw CoreError::plain("iso target requires a directory input");
  const std::string label = iso_volume_label(input);

  StagingDir staging;
  copy_tree(input, staging.path());
  create_metadata_file(staging.path() / kIsoIndexName, iso_index_json(input, staging.path()));
  create_metadata_file(staging.path() / kIsoManifestName,
                       iso_manifest_json(input, staging.path()));

  // The sort file stays in scope across the whole tool loop, because each tool is handed its path.
  TempFile sort_file;
  std::string lines = iso_sort_lines(staging.path());
  write_all(sort_file.fd(), lines.data(), lines.size());

  for (const IsoTool& tool : iso_tools()) {
    std::vector<std::string> argv{tool.program};
    argv.insert(argv.end(), tool.leading.begin(), tool.leading.end());
    argv.insert(argv.end(), {"-sort", sort_file.path().native(), "-V", label, "-o",
                             output.native(), staging.path().native()});
    // A tool that is not installed and one that fails look the same here; either way the next tool
    // is tried.
    if (run_program(argv)) return;
  }
  throw CoreError::plain(
      "no mkisofs-compatible tool found (mkisofs/genisoimage/xorrisofs/xorriso)");
}

}  // namespace zu
