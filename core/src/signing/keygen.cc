/*
 * Creates an Ed25519 key pair from kernel randomness and returns it as OpenSSH private key text,
 * which is encrypted when a passphrase is given, plus a "ssh-ed25519" public line and the bare
 * base64 public key. The seed and the passphrase copy are wiped after use.
 */
#include "zu/keygen.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>

#include "signing/openssh_key.h"
#include "signing/ssh_wire.h"
#include "signing/base64.h"
#include "zu/env.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "zu/text.h"
#include "zu/utf8.h"

namespace zu {
namespace {

// Fills `out` from the kernel's random source (getrandom, blocking until
// the pool is ready).
void os_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked, so the loop advances by each partial count.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CoreError::plain("os entropy: " + os_error_text(errno));
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

GeneratedKey::~GeneratedKey() { sodium_memzero(private_key.data(), private_key.size()); }

GeneratedKey generate_key(std::string_view comment, const std::optional<std::string>& passphrase) {
  std::array<uint8_t, 32> seed;
  os_random(seed);
  LocalKey key(seed);
  sodium_memzero(seed.data(), seed.size());

  std::optional<OpensshEncryption> encryption;
  uint32_t check_int = 0;
  std::array<uint8_t, 4> check_bytes;
  os_random(check_bytes);
  // The check integer is four more random bytes read big-endian.
  check_int = (uint32_t{check_bytes[0]} << 24) | (uint32_t{check_bytes[1]} << 16) |
              (uint32_t{check_bytes[2]} << 8) | check_bytes[3];
  // An empty passphrase counts as none and leaves the key unencrypted; otherwise a fresh random
  // salt and 16 rounds are set.
  if (passphrase && !passphrase->empty()) {
    encryption.emplace();
    encryption->passphrase = *passphrase;
    os_random(encryption->salt);
    encryption->rounds = 16;
  }

  GeneratedKey out;
  try {
    out.private_key = write_openssh_private_key(key, comment, check_int, encryption);
  } catch (const std::exception& e) {
    // The passphrase copy is wiped on both the failure and the success path, and the rethrown
    // error names the failed step.
    if (encryption) sodium_memzero(encryption->passphrase.data(), encryption->passphrase.size());
    throw CoreError::plain(std::string(encryption ? "encrypt key: " : "encode key: ") + e.what());
  }
  if (encryption) sodium_memzero(encryption->passphrase.data(), encryption->passphrase.size());

  out.public_key_line = "ssh-ed25519 " + base64_encode(ed25519_key_blob(key.public_key()));
  if (!comment.empty()) out.public_key_line.append(" ").append(comment);
  // The trust entry is the raw public key in base64, without the wire-format blob used in the
  // public line.
  out.trust_entry = base64_encode(key.public_key());
  return out;
}

}  // namespace zu
