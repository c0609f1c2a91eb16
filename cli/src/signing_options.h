// The signer of pack, append, update and sign, from --sign-key (else
// ZU_SIGN_KEY) and the passphrase sources. A key named on the command line
// that cannot be used ends the command with the reason; a key named only by
// ZU_SIGN_KEY that cannot be used is reported as a warning and leaves the
// command unsigned.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "zu/signer.h"

namespace zu::cli {

struct CommandSigner {
  Signer signer;
  // True when --sign-key named the key: a failure to sign is then an error
  // rather than a warning.
  bool required = false;
};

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
