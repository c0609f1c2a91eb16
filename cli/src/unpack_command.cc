// zu unpack: restores an archive into a destination directory.
#include <cctype>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive_input.h"
#include "grammar.h"
#include "progress_line.h"
#include "trust_notice.h"
#include "zu/container.h"
#include "zu/error.h"
#include "zu/extract.h"
#include "zu/file_util.h"
#include "zu/snapshot.h"
#include "zu/trust_store.h"

namespace zu::cli {
namespace {

// The extension in lower case. Only the comparisons with "iso" and "zu" use
// it, and no character outside ASCII lower-cases to one of their letters, so
// ASCII lower-casing decides them exactly as full Unicode lower-casing would.
std::string lower_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

UnpackOptions extraction_options(const Unpack& cmd) {
  UnpackOptions options;
  for (std::string path : cmd.paths) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (!path.empty()) options.paths.push_back(std::move(path));
  }
  options.exclude = cmd.exclude;
  options.strip_components = cmd.strip_components;
  options.preserve_owner = cmd.preserve_owner;
  options.preserve_permissions = cmd.preserve_permissions;
  options.sparse = cmd.sparse;
  options.xattrs = cmd.xattrs;
  options.verbose = cmd.verbose;
  options.incremental = cmd.incremental;
  if (!options.paths.empty()) options.paths_found = std::make_shared<std::vector<bool>>(options.paths.size());
  return options;
}

}  // namespace

void run_command(Unpack cmd) {
  ArchiveInput archive(cmd.archive);
  const std::string ext = lower_extension(archive.path());
  if (ext == "iso") {
    throw CoreError::plain("unpack for ISO not supported; mount the image directly with your OS");
  }
  std::optional<std::string> store_path;
  if (cmd.trust_store) store_path = cmd.trust_store->string();
  TrustSettings trust{load_configured_trust_store(store_path)};
  const UnpackOptions options = extraction_options(cmd);

  // The archive's kind is recognised from the file; a file that is no
  // container is read as a plain or compressed tar, unless it is named
  // ".zu" (then it was meant to be an archive, and "not a zu tar" says so).
  //
  // With --incremental the recorded deletions go first, once the archive
  // has been checked and before any member is extracted: a name deleted
  // since the last run may stand where its replacement goes (a file that
  // became a directory holding new files); deleting it after extraction
  // would remove the new content.
  BeforeExtraction deletions;
  if (cmd.incremental) {
    deletions = [&](const ZuManifest& manifest, SignedScope scope) {
      if (!manifest.incremental) return;
      // The deletion list is authenticated only by a whole-manifest
      // signature; root signatures leave it open to anyone who can edit the
      // manifest.
      if (scope == SignedScope::MerkleRoot) {
        if (trust.trust_store) {
          throw CoreError::plain(
              "the archive's deletion list is not covered by its signatures (they bind only the "
              "block digests); re-sign the archive with zu sign to apply it");
        }
        print_warning("applying a deletion list that the archive's signatures do not cover "
                      "(unauthenticated)");
      }
      apply_deletions(cmd.dest, manifest.incremental->deleted);
    };
  }
  ProgressLine progress(progress_wanted(cmd.progress));
  TarSink sink = TarSink::extract(cmd.dest, options);
  sink.progress = progress.observer();
  const RestoreResult restored = restore_archive(
      archive.path(), sink, trust, ext == "zu" ? PlainTarInput::Refused : PlainTarInput::Accepted, deletions);
  progress.finish();

  note_default_trust_store(cmd.trust_store, cmd.archive, restored, std::cerr);
  // What did match is restored; each --path value that matched nothing is
  // named, as tar does, and the command fails.
  size_t not_found = 0;
  for (size_t i = 0; i < options.paths.size(); ++i) {
    if ((*options.paths_found)[i]) continue;
    std::cerr << "zu: " << options.paths[i] << ": not found in archive\n";
    ++not_found;
  }
  if (!restored.damage.empty()) {
    print_warning(cmd.archive.string() + " is damaged (" + std::to_string(restored.damage.size()) +
                  (restored.damage.size() == 1 ? " region" : " regions") +
                  "); everything was restored; run zu verify for details and zu repair to heal it");
  }
  if (not_found > 0) {
    throw CoreError::plain(not_found == 1 ? "a --path value matched nothing in the archive"
                                          : std::to_string(not_found) + " --path values matched nothing in the archive");
  }
  std::cout << "Unpacked " << restored.manifest.num_data << " blocks into " << cmd.dest.string()
            << " (" << restored.compressed_bytes << " bytes)\n";
}

}  // namespace zu::cli
