#include "signing/ssh_agent.h"

#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "signing/agent_response.h"
#include "signing/ssh_wire.h"
#include "signing/base64.h"
#include "zu/env.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "zu/text.h"
#include "zu/utf8.h"

namespace zu {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail_os(const std::string& context, int err) {
  throw CoreError::plain(context + ": " + os_error_text(err));
}

// Waits until `fd` is ready for `events` or the deadline passes; a timeout
// is reported as ETIMEDOUT.
void wait_for(int fd, short events, Clock::time_point deadline, const std::string& context) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) fail_os(context, ETIMEDOUT);
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n > 0) return;
    if (n < 0 && errno != EINTR) fail_os(context, errno);
  }
}

void send_all(int fd, std::span<const uint8_t> data, Clock::time_point deadline) {
  const std::string context = "write ssh-agent req";
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_for(fd, POLLOUT, deadline, context);
        continue;
      }
      fail_os(context, errno);
    }
    if (n == 0) throw CoreError::plain(context + ": failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
}

void recv_exact(int fd, uint8_t* data, size_t size, Clock::time_point deadline,
                const std::string& context) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::recv(fd, data + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_for(fd, POLLIN, deadline, context);
        continue;
      }
      fail_os(context, errno);
    }
    if (n == 0) throw CoreError::plain(context + ": unexpected end of stream");
    done += static_cast<size_t>(n);
  }
}

UniqueFd connect_agent(const std::string& socket_path, Clock::time_point deadline) {
  const std::string context = "connect ssh-agent";
  sockaddr_un addr{};
  if (socket_path.find('\0') != std::string::npos) fail_os(context, EINVAL);
  if (socket_path.size() >= sizeof addr.sun_path) fail_os(context, ENAMETOOLONG);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) fail_os(context, errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) fail_os(context, errno);
    wait_for(fd.get(), POLLOUT, deadline, context);
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) fail_os(context, errno);
    if (err != 0) fail_os(context, err);
  }
  return fd;
}

}  // namespace

AgentIdentity agent_identity_for(const std::string& key_path) {
  auto sock = env_text("SSH_AUTH_SOCK");
  if (!sock) throw CoreError::plain("SSH_AUTH_SOCK not set");

  std::filesystem::path pub_path(key_path);
  if (pub_path.extension() != ".pub") pub_path.replace_extension("pub");

  std::string text;
  try {
    text = read_file_text(pub_path.string());
  } catch (const std::exception& e) {
    throw CoreError::plain("read pubkey " + pub_path.string() + ": " + e.what());
  }
  if (!is_valid_utf8(text)) {
    throw CoreError::plain("read pubkey " + pub_path.string() +
                           ": stream did not contain valid UTF-8");
  }

  auto tokens = split_whitespace(text);
  if (tokens.size() < 2 || tokens[0] != "ssh-ed25519") {
    throw CoreError::plain("unsupported pubkey format for agent");
  }
  std::vector<uint8_t> blob;
  try {
    blob = base64_decode(tokens[1]);
  } catch (const CoreError& e) {
    throw CoreError::plain(std::string("decode pubkey blob: ") + e.what());
  }
  size_t pos = 0;
  if (!equals_text(read_ssh_string(blob, pos), "ssh-ed25519")) {
    throw CoreError::plain("pubkey blob not ed25519");
  }
  auto key = read_ssh_string(blob, pos);
  if (key.size() != 32) throw CoreError::plain("ed25519 pub length invalid");

  AgentIdentity identity;
  identity.socket_path = *sock;
  std::copy(key.begin(), key.end(), identity.public_key.begin());
  return identity;
}

Signature agent_sign(const AgentIdentity& identity, std::span<const uint8_t> message,
                     std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  UniqueFd fd = connect_agent(identity.socket_path, deadline);

  std::vector<uint8_t> body;
  body.push_back(13);  // SSH_AGENTC_SIGN_REQUEST
  put_string(body, ed25519_key_blob(identity.public_key));
  put_string(body, message);
  put_u32(body, 0);  // flags
  std::vector<uint8_t> frame;
  frame.reserve(body.size() + 4);
  put_u32(frame, static_cast<uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  send_all(fd.get(), frame, deadline);

  uint8_t len_bytes[4];
  recv_exact(fd.get(), len_bytes, 4, deadline, "read ssh-agent len");
  uint32_t len = (uint32_t{len_bytes[0]} << 24) | (uint32_t{len_bytes[1]} << 16) |
                 (uint32_t{len_bytes[2]} << 8) | len_bytes[3];
  if (len > kAgentMaxResponse) {
    throw CoreError::plain("read ssh-agent resp: response of " + std::to_string(len) +
                           " bytes exceeds the limit of " + std::to_string(kAgentMaxResponse));
  }
  std::vector<uint8_t> resp(len);
  recv_exact(fd.get(), resp.data(), resp.size(), deadline, "read ssh-agent resp");
  return parse_agent_sign_response(resp, identity, message);
}

Signature parse_agent_sign_response(std::span<const uint8_t> resp,
                                    const AgentIdentity& identity,
                                    std::span<const uint8_t> message) {
  if (resp.empty() || resp[0] != 14)
    throw CoreError::plain("ssh-agent sign failed");  // 14: SIGN_RESPONSE
  size_t pos = 1;
  auto sig_blob = read_ssh_string(resp, pos);
  size_t p = 0;
  if (!equals_text(read_ssh_string(sig_blob, p), "ssh-ed25519")) {
    throw CoreError::plain("ssh-agent returned non-ed25519 sig");
  }
  auto sig = read_ssh_string(sig_blob, p);
  // A signature that does not verify would be stored in the archive and
  // only be found out by its readers; refuse it here instead.
  ensure_sodium();
  if (sig.size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(sig.data(), message.data(), message.size(),
                                  identity.public_key.data()) != 0) {
    throw CoreError::plain("ssh-agent returned an invalid ed25519 signature");
  }
  return {"ed25519", base64_encode(identity.public_key), base64_encode(sig)};
}

}  // namespace zu
