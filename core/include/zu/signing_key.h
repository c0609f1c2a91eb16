// Signing key sources: turning a command's optional key path and the
// environment (ZU_SIGN_KEY, ZU_SIGN_USE_AGENT, ZU_SIGN_PASSPHRASE,
// SSH_AUTH_SOCK) into a signer, and reading Ed25519 key files.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "zu/signer.h"

namespace zu {

// Where the passphrase of an encrypted key file comes from. It is asked
// only once a key is known to be encrypted, with the key's path; nothing
// means that no passphrase is available.
using PassphraseSource = std::function<std::optional<std::string>(const std::string& key_path)>;

// The passphrase from ZU_SIGN_PASSPHRASE, when set.
std::optional<std::string> passphrase_from_environment(const std::string& key_path);

// The signer of a command and, when a key was named but cannot be used, why.
struct SignerChoice {
  Signer signer;                         // empty: no key named, or it cannot be used
  std::optional<std::string> key_path;   // the key named, by --sign-key or ZU_SIGN_KEY
  bool from_option = false;              // named by --sign-key
  std::optional<std::string> failure;    // "cannot use signing key {path}: {why}"
  // Set when the key file could not be used and the agent stands in for it:
  // why the file could not, for a report should the agent not sign either.
  std::optional<std::string> file_fault;
};

// Resolves the signer as resolve_signer does, keeping the reasons: the key
// file's fault ("OpenSSH key is encrypted; set ZU_SIGN_PASSPHRASE", the
// loader's messages, the system's error) and, when the agent was tried too,
// its fault after "; through the SSH agent: ".
SignerChoice choose_signer(const std::optional<std::string>& key_path,
                           const PassphraseSource& passphrase = passphrase_from_environment);

// The signer for a command: `key_path` (the --sign-key value) or else
// ZU_SIGN_KEY names the key; with ZU_SIGN_USE_AGENT set the agent is tried
// first, otherwise the key file first and the agent as fallback. Every
// failure on the way is absorbed: the result is then an empty signer.
Signer resolve_signer(const std::optional<std::string>& key_path);

// Reads an Ed25519 private key from the file at `path`, trying in order an
// OpenSSH private key (encrypted ones ask `passphrase`), PKCS#8 DER,
// and exactly 64 hexadecimal digits. Throws an Os CoreError when the file cannot be
// read and a plain CoreError with the loader's message otherwise.
LocalKey load_signing_key(const std::string& path,
                          const PassphraseSource& passphrase = passphrase_from_environment);

}  // namespace zu
