// zu sign: re-signing an archive in place.
#include <iostream>
#include <variant>

#include "grammar.h"
#include "signing_options.h"
#include "zu/error.h"
#include "zu/resign.h"
#include "zu/signer.h"
#include "zu/signing_key.h"
#include "zu/trust_store.h"

namespace zu::cli {

void run_command(Sign cmd) {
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

}  // namespace zu::cli
