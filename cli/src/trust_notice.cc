/*
 * After a restore, tells the user on err how the archive's signers stand against the default trust
 * store, when neither the option nor ZU_TRUST_STORE chose a store and HOME is set. It loads that
 * store if present, gathers the distinct public keys of all three kinds of signature record in the
 * manifest, and prints one note per key, or a single note when there are none. Nothing here
 * enforces trust, and an unreadable store gives a warning and skips the lookup.
 */
#include "trust_notice.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "zu/env.h"
#include "zu/trust_store.h"

namespace zu::cli {

void note_default_trust_store(const std::optional<std::filesystem::path>& option,
                              const std::filesystem::path& archive, const RestoreResult& restored,
                              std::ostream& err) {
  if (option || env_text("ZU_TRUST_STORE") || !env_text("HOME")) return;
  const std::string shown = kDefaultTrustStore;
  std::optional<TrustStore> store;
  try {
    store = load_trust_store_if_present(expand_home(shown));
  } catch (const std::exception& e) {
    err << "warning: cannot read your trust store " << shown << " (" << e.what()
        << "); the signer was not looked up in it\n";
    return;
  }
  // No default store file: no note is printed.
  if (!store) return;

  // Every record present has verified (or the restore would have failed),
  // so each distinct key among them did sign.
  const ZuManifest& m = restored.manifest;
  std::vector<std::string> keys;
  // Deduplicates by linear search in first-seen order, so a key that signed both the manifest and
  // the data is listed once.
  auto add = [&](const Signature& record) {
    if (std::find(keys.begin(), keys.end(), record.public_key) == keys.end()) {
      keys.push_back(record.public_key);
    }
  };
  for (const auto& record : m.manifest_signatures) add(record);
  for (const auto& record : m.signatures) add(record);
  if (m.signature) add(*m.signature);

  if (keys.empty()) {
    err << "note: " << archive.string() << " is not signed; your trust store " << shown
        << " does not vouch for it\n";
    return;
  }
  for (const auto& key : keys) {
    // Shows the fingerprint when the key has one, else the key text itself.
    err << "note: signer " << entry_fingerprint(key).value_or(key);
    if (store->count(key) != 0) {
      err << " is in your trust store " << shown << "\n";
    } else {
      err << " is not in your trust store " << shown
          << " (not enforced; pass --trust-store or set ZU_TRUST_STORE to require it)\n";
    }
  }
}

}  // namespace zu::cli
