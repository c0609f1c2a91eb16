// zu gen-key, zu sign and zu trust: key files, re-signing and the trust
// store.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <variant>

#include "drivers.h"
#include "signing_options.h"
#include "zu/error.h"
#include "zu/keygen.h"
#include "zu/resign.h"
#include "zu/signer.h"
#include "zu/signing_key.h"
#include "zu/trust_store.h"

namespace zu::cli {

void run_gen_key(GenKey cmd) {
  GenKeyOptions options;
  if (cmd.out) options.out = cmd.out->string();
  options.comment = std::move(cmd.comment);
  options.passphrase = std::move(cmd.passphrase);
  if (cmd.passphrase_file) options.passphrase = read_passphrase_file(*cmd.passphrase_file);
  options.force = cmd.force;
  zu::run_gen_key(options, std::cout);
}

void run_sign(Sign cmd) {
  if (cmd.dilithium_key_path) {
    std::cerr << "warning: Dilithium signing is not supported by this implementation; "
                 "--sign-dilithium-key is ignored\n";
  }
  // --sign-passphrase wins over an inherited ZU_SIGN_PASSPHRASE; a key
  // given with --sign-key that cannot be used ends the command with why.
  const CommandSigner signing = command_signer(cmd.key_path, cmd.passphrase_file, cmd.sign_passphrase);
  const Signer& signer = signing.signer;
  if (std::holds_alternative<std::monostate>(signer)) {
    throw CoreError::plain("no signing key available; pass --sign-key or set ZU_SIGN_KEY");
  }

  const size_t count = with_signer(signing, [&] { return resign_tar_container(cmd.archive, signer); });
  std::cout << "Re-signed " << cmd.archive.string() << " (" << count << " signature(s))\n";

  // Only a local key is added; an agent identity leaves the store alone.
  if (cmd.trust_store) add_signing_key_to_trust_store(cmd.trust_store->string(), signer, std::cout);
}

void run_trust(Trust cmd) {
  TrustOptions options;
  options.store = std::move(cmd.store);  // "~/" is expanded by the command
  options.list = cmd.list;
  options.add_values = std::move(cmd.add_values);
  if (cmd.add_file) options.add_file = cmd.add_file->string();
  zu::run_trust(options, std::cout, std::cerr);
}

}  // namespace zu::cli
