// zu append and zu update: rebuild an archive with members from a
// directory merged in. The two commands differ only in the update flag and
// in the verb of the summary line.
#include <iostream>
#include <optional>
#include <string>

#include "grammar.h"
#include "progress_line.h"
#include "signing_options.h"
#include "zu/container.h"
#include "zu/env.h"
#include "zu/rebuild.h"
#include "zu/signing_key.h"
#include "zu/trust_store.h"

namespace zu::cli {
namespace {

bool is_signed(const ZuManifest& manifest) {
  return manifest.signature.has_value() || !manifest.signatures.empty();
}

void run_rebuild(const std::filesystem::path& archive, const std::filesystem::path& input,
                 const std::optional<std::filesystem::path>& sign_key,
                 const std::optional<std::filesystem::path>& passphrase_file,
                 const std::optional<std::filesystem::path>& trust_store,
                 const std::vector<std::string>& exclude, const ProgressFlags& shown, bool update) {
  // Without any key the rebuilt archive is unsigned, which is worth a warning
  // when the archive carries a signature now. An archive whose manifest
  // cannot be loaded gets no warning; the rebuild reports it.
  if (!sign_key && !env_text("ZU_SIGN_KEY")) {
    try {
      if (is_signed(load_manifest(archive).manifest)) {
        std::cerr << "warning: " << archive.string()
                  << " is signed but no signing key was given; the rebuilt archive will be "
                     "unsigned\n";
      }
    } catch (const std::exception&) {
    }
  }

  // A key given with --sign-key must be usable; one named only by
  // ZU_SIGN_KEY that is not leaves the archive unsigned after a warning.
  const CommandSigner signing = command_signer(sign_key, passphrase_file);

  RebuildRequest request;
  request.archive = archive;
  request.input = input;
  request.signer = signing.signer;
  std::optional<std::string> store_path;
  if (trust_store) store_path = trust_store->string();
  request.trust.trust_store = load_configured_trust_store(store_path);
  check_signer_trusted(request.signer, request.trust.trust_store);
  request.options.require_signature = signing.required;
  request.options.exclude = exclude;
  request.update = update;
  ProgressLine progress(progress_wanted(shown));
  request.options.progress = progress.observer();
  RebuildResult result = with_signer(signing, [&] { return rebuild_archive(request); });
  progress.finish();

  std::cout << (update ? "Updated " : "Appended into ") << archive.string() << " ("
            << result.manifest.num_data << " members, " << result.tar_bytes
            << " bytes payload)\n";
}

}  // namespace

void run_command(Append cmd) {
  run_rebuild(cmd.archive, cmd.input, cmd.sign_key, cmd.passphrase_file, cmd.trust_store,
              cmd.exclude, cmd.progress, /*update=*/false);
}

void run_command(Update cmd) {
  run_rebuild(cmd.archive, cmd.input, cmd.sign_key, cmd.passphrase_file, cmd.trust_store,
              cmd.exclude, cmd.progress, /*update=*/true);
}

}  // namespace zu::cli
