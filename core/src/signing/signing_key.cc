#include "zu/signing_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "signing/openssh_key.h"
#include "zu/env.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "base/hex.h"
#include "signing/ssh_agent.h"
#include "zu/text.h"
#include "zu/utf8.h"

namespace zu {
namespace {

// Reads the whole file into a buffer sized from fstat so that the secret
// is never copied by a reallocation; the caller wipes it.
std::vector<uint8_t> read_key_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw CoreError::os(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw CoreError::os(errno);
  std::vector<uint8_t> data;
  data.reserve(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 1);
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      sodium_memzero(data.data(), data.size());
      sodium_memzero(buf, sizeof buf);
      throw CoreError::os(err);
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > data.capacity()) {
      // The file grew while being read: move to a larger buffer by hand.
      std::vector<uint8_t> bigger;
      bigger.reserve((data.size() + static_cast<size_t>(n)) * 2);
      bigger.assign(data.begin(), data.end());
      sodium_memzero(data.data(), data.size());
      data.swap(bigger);
    }
    data.insert(data.end(), buf, buf + n);
  }
  sodium_memzero(buf, sizeof buf);
  return data;
}

// A DER element: its tag and the span of its content.
struct Der {
  uint8_t tag = 0;
  std::span<const uint8_t> content;
};

// Reads one definite-length DER element at `pos`; nothing when malformed.
std::optional<Der> read_der(std::span<const uint8_t> buf, size_t& pos) {
  if (buf.size() - pos < 2) return std::nullopt;
  Der el;
  el.tag = buf[pos++];
  size_t len = buf[pos++];
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 2 || buf.size() - pos < n) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | buf[pos++];
    if (len < 0x80 || (n == 2 && len < 0x100)) return std::nullopt;  // not minimal
  }
  if (buf.size() - pos < len) return std::nullopt;
  el.content = buf.subspan(pos, len);
  pos += len;
  return el;
}

bool bytes_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// PKCS#8 (RFC 5958 / RFC 8410): SEQUENCE { INTEGER 0 or 1, SEQUENCE { OID
// 1.3.101.112 }, OCTET STRING { OCTET STRING seed(32) }, [0] attributes
// OPTIONAL, [1] public key OPTIONAL }.
std::optional<LocalKey> read_pkcs8(std::span<const uint8_t> data) {
  static const uint8_t kEd25519Oid[] = {0x2b, 0x65, 0x70};
  size_t pos = 0;
  auto top = read_der(data, pos);
  if (!top || top->tag != 0x30 || pos != data.size()) return std::nullopt;

  auto body = top->content;
  size_t p = 0;
  auto version = read_der(body, p);
  if (!version || version->tag != 0x02 || version->content.size() != 1 ||
      version->content[0] > 1) {
    return std::nullopt;
  }
  auto algorithm = read_der(body, p);
  if (!algorithm || algorithm->tag != 0x30) return std::nullopt;
  size_t q = 0;
  auto oid = read_der(algorithm->content, q);
  if (!oid || oid->tag != 0x06 || !bytes_equal(oid->content, kEd25519Oid) ||
      q != algorithm->content.size()) {
    return std::nullopt;
  }
  auto wrapped = read_der(body, p);
  if (!wrapped || wrapped->tag != 0x04) return std::nullopt;
  size_t r = 0;
  auto seed = read_der(wrapped->content, r);
  if (!seed || seed->tag != 0x04 || seed->content.size() != 32 || r != wrapped->content.size()) {
    return std::nullopt;
  }
  LocalKey key(std::span<const uint8_t, 32>(seed->content.data(), 32));

  std::optional<Der> next = p < body.size() ? read_der(body, p) : std::nullopt;
  if (next && next->tag == 0xa0) next = p < body.size() ? read_der(body, p) : std::nullopt;
  if (next) {
    // A stored public key must be the seed's: BIT STRING, no unused bits.
    if (next->tag != 0x81 || version->content[0] != 1 || next->content.size() != 33 ||
        next->content[0] != 0 || !bytes_equal(next->content.subspan(1), key.public_key())) {
      return std::nullopt;
    }
  }
  if (p != body.size()) return std::nullopt;
  return key;
}

std::optional<LocalKey> read_hex_seed(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> seed;
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  const bool ok = hex_decode_into(text, seed);
  std::optional<LocalKey> key;
  if (ok) key.emplace(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

}  // namespace

std::optional<std::string> passphrase_from_environment(const std::string&) {
  return env_text("ZU_SIGN_PASSPHRASE");
}

LocalKey load_signing_key(const std::string& path, const PassphraseSource& passphrase) {
  std::vector<uint8_t> data = read_key_file(path);
  struct WipeOnExit {
    std::vector<uint8_t>& v;
    ~WipeOnExit() { sodium_memzero(v.data(), v.size()); }
  } wipe{data};

  std::optional<LocalKey> key =
      read_openssh_private_key(data, [&] { return passphrase(path); });
  if (!key) key = read_pkcs8(data);
  if (!key) key = read_hex_seed(data);
  if (!key) {
    throw CoreError::plain(
        "unable to parse ed25519 key (OpenSSH ed25519, pkcs8 der, or 32-byte hex)");
  }
  return *key;
}

SignerChoice choose_signer(const std::optional<std::string>& key_path,
                           const PassphraseSource& passphrase) {
  SignerChoice choice;
  choice.from_option = key_path.has_value();
  choice.key_path = key_path ? key_path : env_text("ZU_SIGN_KEY");
  if (!choice.key_path) return choice;
  const std::string& path = *choice.key_path;

  std::optional<std::string> agent_fault;
  auto try_agent = [&]() -> bool {
    try {
      choice.signer = agent_identity_for(path);
      return true;
    } catch (const std::exception& e) {
      agent_fault = e.what();
      return false;
    }
  };
  if (env_text("ZU_SIGN_USE_AGENT") && try_agent()) return choice;
  std::string file_fault;
  try {
    choice.signer = load_signing_key(path, passphrase);
    return choice;
  } catch (const std::exception& e) {
    file_fault = e.what();
  }
  if (try_agent()) {
    choice.file_fault = file_fault;
    return choice;
  }
  choice.failure = "cannot use signing key " + path + ": " + file_fault;
  if (agent_fault) *choice.failure += "; through the SSH agent: " + *agent_fault;
  return choice;
}

Signer resolve_signer(const std::optional<std::string>& key_path) {
  return choose_signer(key_path).signer;
}

}  // namespace zu
