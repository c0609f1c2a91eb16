// zu gen-key, zu sign and zu trust: key files, re-signing and the trust
// store.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "drivers.h"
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
  options.force = cmd.force;
  zu::run_gen_key(options, std::cout);
}

void run_sign(Sign cmd) {
  if (cmd.dilithium_key_path) {
    std::cerr << "warning: Dilithium signing is not supported by this implementation; "
                 "--sign-dilithium-key is ignored\n";
  }
  // The key loader reads the passphrase from the environment; the option
  // overrides an inherited value.
  if (cmd.sign_passphrase && ::setenv("ZU_SIGN_PASSPHRASE", cmd.sign_passphrase->c_str(), 1) != 0) {
    throw std::runtime_error("cannot set ZU_SIGN_PASSPHRASE");
  }
  std::optional<std::string> key_path;
  if (cmd.key_path) key_path = cmd.key_path->string();
  const Signer signer = resolve_signer(key_path);
  if (std::holds_alternative<std::monostate>(signer)) {
    throw std::runtime_error("no signing key available; pass --sign-key or set ZU_SIGN_KEY");
  }

  const size_t count = resign_tar_container(cmd.archive, signer);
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
