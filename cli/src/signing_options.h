// The signer of pack, append, update and sign, from --sign-key (else
// ZU_SIGN_KEY) and the passphrase sources. A key named on the command line
// that cannot be used ends the command with the reason; a key named only by
// ZU_SIGN_KEY that cannot be used is reported as a warning and leaves the
// command unsigned.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "zu/error.h"
#include "zu/signer.h"

namespace zu::cli {

struct CommandSigner {
  Signer signer;
  // True when --sign-key named the key: a failure to sign is then an error
  // rather than a warning.
  bool required = false;
  // The key file's fault when an agent stands in for a key file that could
  // not be used ("cannot use signing key {path}: {why}").
  std::optional<std::string> file_fault;
};

// Runs `body`, which signs with `signer`. When an agent stood in for an
// unusable key file and does not sign either, the report names the file's
// fault first, with the agent's failure as its cause.
template <typename Body>
auto with_signer(const CommandSigner& signer, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const CoreError& e) {
    if (e.kind() != ErrorKind::Signing || !signer.file_fault) throw;
    std::throw_with_nested(CoreError::plain(*signer.file_fault));
  }
}

// The passphrase of an encrypted key is taken, in this order, from
// `passphrase_file` (its first line), `passphrase` (sign's
// --sign-passphrase), ZU_SIGN_PASSPHRASE, and a prompt on the controlling
// terminal without echo when there is one.
CommandSigner command_signer(const std::optional<std::filesystem::path>& key_option,
                             const std::optional<std::filesystem::path>& passphrase_file,
                             const std::optional<std::string>& passphrase = std::nullopt);

// The passphrase held in `path`: its content up to the first line feed (a
// carriage return before it is dropped too). Throws "read {path}" over the
// system's error.
std::string read_passphrase_file(const std::filesystem::path& path);

}  // namespace zu::cli
