// Signing key sources: turning a command's optional key path and the
// environment (ZU_SIGN_KEY, ZU_SIGN_USE_AGENT, ZU_SIGN_PASSPHRASE,
// SSH_AUTH_SOCK) into a signer, and reading Ed25519 key files.
#pragma once

#include <optional>
#include <string>

#include "zu/signer.h"

namespace zu {

// The signer for a command: `key_path` (the --sign-key value) or else
// ZU_SIGN_KEY names the key; with ZU_SIGN_USE_AGENT set the agent is tried
// first, otherwise the key file first and the agent as fallback. Every
// failure on the way is absorbed: the result is then an empty signer.
Signer resolve_signer(const std::optional<std::string>& key_path);

// Reads an Ed25519 private key from the file at `path`, trying in order an
// OpenSSH private key (encrypted ones use ZU_SIGN_PASSPHRASE), PKCS#8 DER,
// and exactly 64 hexadecimal digits. Throws OsError when the file cannot be
// read and std::runtime_error with the loader's message otherwise.
LocalKey load_signing_key(const std::string& path);

}  // namespace zu
