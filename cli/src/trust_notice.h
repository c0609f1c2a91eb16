// What unpack and verify say about the user's own trust store when none is
// configured: the `trust` command keeps keys in ~/.config/zu/trusted_keys.json,
// but only a store named by --trust-store or ZU_TRUST_STORE is enforced. So
// that a user who trusted keys is not left believing they were checked, the
// signer is looked up in that default store and one line per signing key
// says whether it is there:
//   note: signer SHA256:... is in your trust store ~/.config/zu/trusted_keys.json
//   note: signer SHA256:... is not in your trust store ~/.config/zu/trusted_keys.json (not enforced; ...)
//   note: ARCHIVE is not signed; your trust store ~/.config/zu/trusted_keys.json does not vouch for it
// Nothing is enforced: the command's outcome and exit status stay as they
// were. Nothing is said when a store is configured, when HOME is unset or
// when the default store does not exist; a store that cannot be read gives
// a warning instead.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>

#include "zu/container.h"

namespace zu::cli {

// `option` is the command's --trust-store; `restored` the successful
// restore of `archive`. Writes to `err`.
void note_default_trust_store(const std::optional<std::filesystem::path>& option,
                              const std::filesystem::path& archive, const RestoreResult& restored,
                              std::ostream& err);

}  // namespace zu::cli
