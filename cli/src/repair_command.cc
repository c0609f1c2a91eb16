// zu repair: healing a damaged archive in place.
#include <iostream>
#include <string>

#include "grammar.h"
#include "inspect_report.h"
#include "progress_line.h"
#include "zu/error.h"
#include "zu/repair.h"
#include "zu/trust_store.h"

namespace zu::cli {

void run_command(Repair cmd) {
  const std::string path = cmd.archive.string();
  ProgressLine progress(progress_wanted(cmd.progress));
  const RepairResult result = with_context("cannot repair " + path, [&] {
    // The file is replaced, so there must be one: standard input is not.
    if (path == "-") throw CoreError::plain("repair needs an archive file, not standard input");
    // The trust store as verify takes it: ZU_TRUST_STORE, else --trust-store.
    std::optional<std::string> store_option;
    if (cmd.trust_store) store_option = cmd.trust_store->string();
    TrustSettings trust{load_configured_trust_store(store_option)};
    return repair_tar_container(cmd.archive, trust, progress.observer());
  });
  progress.finish();
  if (result.intact) {
    std::cout << path << ": intact, nothing to repair\n";
    return;
  }
  std::string out;
  for (const Damage& d : result.repaired) out += "repaired: " + damage_text(d) + "\n";
  const size_t n = result.repaired.size();
  out += "Repaired " + path + " (" + std::to_string(n) + (n == 1 ? " damaged region" : " damaged regions") +
         " healed)\n";
  std::cout << out;
}

}  // namespace zu::cli
