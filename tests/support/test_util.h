// Helpers shared by the test programs: scratch directories, small file
// fixtures and running the built `zu` binary or a shell command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zu::test {

// A fresh directory under the system temporary directory, removed with
// everything in it when the owner goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nothing, unsets) an environment variable for its lifetime,
// restoring the old value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Every object below `root` by relative path: "dir", "link:<target>" or
// "file:<content>"; empty when `root` does not exist.
std::map<std::string, std::string> tree_of(const std::filesystem::path& root);

// The regular files below `root`: relative path -> content.
std::map<std::string, std::string> files_below(const std::filesystem::path& root);

// An archive's bytes with its manifest member (the first member, a plain
// header) holding `text` instead, and so its copy, the last member before
// the end blocks, where the archive has one.
std::string with_manifest_text(const std::string& archive, const std::string& text);
// The bytes between the manifest member and its copy (or the end blocks).
std::string between_manifests(const std::string& archive);

// Where a member of an archive lies.
struct Placement {
  uint64_t header = 0;  // offset of the member's header block
  uint64_t size = 0;    // its data bytes, which follow the header
};

// Member name -> placement, from the sidecar index the built zu writes for
// `archive`; a second member of a name (the manifest's copy at the end) is
// "{name} (copy)".
std::map<std::string, Placement> layout_of(const std::filesystem::path& archive);

// Writes `content` to `path`, creating missing parent directories.
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_text(const std::filesystem::path& path);

struct RunResult {
  int exit_code = -1;  // the exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs the built zu with `args`, feeding `input` on standard input.
// `env` entries "NAME=value" set a variable for the child; "-NAME" unsets it.
RunResult run_zu(const std::vector<std::string>& args, const std::string& input = "",
                 const std::vector<std::string>& env = {});

// Runs `command` through /bin/sh -c in `cwd` (the current directory when
// empty), capturing both streams.
RunResult run_shell(const std::string& command, const std::string& input = "",
                    const std::filesystem::path& cwd = {});

// Path of the built zu binary.
std::string zu_binary();

}  // namespace zu::test
