// zu list, zu stats and zu verify: reports on an archive without
// extracting it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "archive_input.h"
#include "grammar.h"
#include "error_report.h"
#include "inspect_report.h"
#include "listing.h"
#include "progress_line.h"
#include "trust_notice.h"
#include "zu/container.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "zu/trust_store.h"

namespace zu::cli {
// Lists the archive's members through a callback, one line each, so the listing never holds the
// whole archive in memory. Entries for which is_own_metadata holds are skipped, so only the stored
// files appear. Problems reported through the second callback are printed as warnings and the
// listing goes on.
void run_command(List cmd) {
  ArchiveInput archive(cmd.archive);
  list_archive_members(
      archive.path(),
      [&](const TarMember& member) {
        if (is_own_metadata(member.path)) return;
        std::cout << format_listing_line(listing_record(member), cmd.long_);
        check_standard_output();
      },
      [](const std::string& why) { print_warning(why); });
}

void run_command(Stats cmd) {
  ArchiveInput archive(cmd.archive);
  const LoadedManifest loaded = load_manifest(archive.path());
  // --json picks the JSON form; --long only changes the text form.
  std::cout << (cmd.json ? stats_json(loaded) : stats_text(archive.path().string(), loaded, cmd.long_));
}

void run_command(Verify cmd) {
  ArchiveInput archive(cmd.archive);
  const std::filesystem::path& path = archive.path();
  std::optional<std::string> store_option;
  if (cmd.trust_store) store_option = cmd.trust_store->string();
  TrustSettings trust{load_configured_trust_store(store_option)};
  trust.inspect_payload = true;

  // A plain tar is no archive to verify: it fails as "not a zu tar".
  TarCounts counts;
  // Declared outside the try block because the report after it needs the result.
  RestoreResult restored;
  ProgressLine progress(progress_wanted(cmd.progress));
  try {
    TarSink sink = TarSink::count(counts);
    sink.progress = progress.observer();
    restored = with_context("verification failed for " + path.string(), [&] {
      return restore_archive(path, sink, trust, PlainTarInput::Refused);
    });
  } catch (const std::exception& e) {
    // The progress line is ended before anything is printed, so no output lands on the same line.
    // With --json, a report with no damage and the error text goes to standard output first;
    // rethrowing then lets the entry report the error and set the exit status as usual.
    progress.finish();
    if (cmd.json) std::cout << verify_json(path.string(), {}, format_error_report(e));
    throw;
  }
  progress.finish();
  if (restored.scope == SignedScope::MerkleRoot) {
    print_warning(path.string() +
                  ": the signatures cover the block digests only (written before whole-manifest "
                  "signatures), not the layout, payload digest or deletions; if you trust where it "
                  "came from, re-sign it with zu sign");
  }
  // JSON puts the damage into the one report on standard output. Text mode prints the summary on
  // standard output and the damage list on standard error.
  if (cmd.json) {
    std::cout << verify_json(path.string(), restored.damage, std::nullopt);
  } else {
    std::cout << verify_report(path.string(), restored.manifest, counts,
                               trust.trust_store.has_value(), cmd.verbose);
    std::cerr << damage_report(path.string(), restored.damage);
  }
  // Flushed so that the report comes out before the note that follows on standard error.
  std::cout.flush();
  note_default_trust_store(cmd.trust_store, cmd.archive, restored, std::cerr);
}

}  // namespace zu::cli
