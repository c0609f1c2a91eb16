/*
 * Tests the client side of ssh-agent signing and how agent identities are read from .pub files.
 * Small helpers build big-endian length-prefixed strings, which is the agent wire format, so each
 * test can state the exact bytes it expects. FakeAgent listens on a Unix socket in its own
 * temporary directory and captures one request frame on a background thread. It then sends a
 * scripted reply or stays silent; request() must be called, which joins that thread, before the
 * captured bytes are read. The last test runs a real ssh-agent and checks that its signature
 * equals the one made with the local key file.
 */
#include "signing/ssh_agent.h"

#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "signing_fixtures.h"
#include "zu/signature.h"
#include "zu/signing_key.h"

namespace zu {
namespace {

using test::must_run;
using test::raw_key_of_pub_line;
using test::read_text;
using test::ScopedEnv;
using test::shell_quote;
using test::ssh_keygen;
using test::TempDir;
using test::write_file;

// Copies the characters of s as bytes, with no terminating zero.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  // Writes v big-endian, most significant byte first: 64 becomes 00 00 00 40.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
// Appends an SSH string, which is a four-byte big-endian length followed by the bytes, so {5}
// becomes 00 00 00 01 05.
void put_str(std::vector<uint8_t>& out, const std::vector<uint8_t>& s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}
// Returns a new SSH string for s; it is used to start a blob with its type name.
std::vector<uint8_t> str(const std::vector<uint8_t>& s) {
  std::vector<uint8_t> out;
  put_str(out, s);
  return out;
}

// Runs f and returns the what() text of any std::exception it throws, or an empty string if f
// returns normally, so an empty result means success.
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A one-connection agent on a Unix socket in a temporary directory: it
// records the request frame and answers with a scripted reply, or stays
// silent until the client gives up.
class FakeAgent {
 public:
  // `reply` is written as is (the test frames it); nothing means silence.
  explicit FakeAgent(std::optional<std::vector<uint8_t>> reply) {
    // dir_ is declared before path_, so it already exists here; each agent gets its own socket
    // path and tests cannot clash.
    path_ = (dir_ / "agent.sock").string();
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A backlog of one is enough because serve accepts exactly one connection.
    EXPECT_EQ(::listen(listen_fd_, 1), 0);
    // reply is copied into the lambda, so the thread owns its bytes after the constructor returns.
    thread_ = std::thread([this, reply] { serve(reply); });
  }
  ~FakeAgent() {
    // Waits for serve to finish before the listening socket is closed.
    thread_.join();
    ::close(listen_fd_);
  }

  // The key is 32 bytes of 0x11, and RequestFrameIsExact expects exactly these bytes in the key
  // blob of the request.
  AgentIdentity identity() const {
    AgentIdentity id;
    id.socket_path = path_;
    id.public_key.fill(0x11);
    return id;
  }
  // The request frame as received; complete once the client is done.
  const std::vector<uint8_t>& request() {
    // Joining makes request_ safe to read, since serve writes it on the other thread; the no-op
    // thread that replaces it gives the destructor's join something to join.
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  // Accepts one client and reads until the announced length plus four bytes has arrived or the
  // peer closes. It then either sends the scripted bytes or drains input until the client closes,
  // which is how the silence case forces the client's timeout.
  void serve(const std::optional<std::vector<uint8_t>>& reply) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept leaves request_ empty and sends nothing.
    if (fd < 0) return;
    uint8_t buf[4096];
    // Read the frame length, then the body.
    while (request_.size() < 4 ||
           request_.size() < 4 + ((size_t{request_[0]} << 24) | (size_t{request_[1]} << 16) |
                                  (size_t{request_[2]} << 8) | request_[3])) {
      // The loop condition decodes the big-endian length in the first four bytes; a prefix 00 00
      // 00 40 ends the loop once 68 bytes are held.
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero or an error means the client closed or failed; whatever arrived so far is kept.
      if (n <= 0) break;
      request_.insert(request_.end(), buf, buf + n);
    }
    if (reply) {
      ::send(fd, reply->data(), reply->size(), MSG_NOSIGNAL);
    } else {
      // With no reply, input is read until the client closes its end, so the client has to hit its
      // own timeout first.
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
    ::close(fd);
  }

  TempDir dir_;
  std::string path_;
  int listen_fd_ = -1;
  std::vector<uint8_t> request_;
  std::thread thread_;
};

// Wraps a body with its four-byte length, giving a complete reply frame.
std::vector<uint8_t> framed(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  put_str(out, body);
  return out;
}

// Builds a reply body with type byte 14, which the client treats as a signature reply, followed by
// one blob holding the algorithm name and the signature as two SSH strings.
std::vector<uint8_t> sign_response(const std::string& algorithm, const std::vector<uint8_t>& sig) {
  std::vector<uint8_t> blob = str(bytes(algorithm));
  put_str(blob, sig);
  std::vector<uint8_t> body = {14};
  put_str(body, blob);
  return body;
}

TEST(AgentSignTest, RequestFrameIsExact) {
  // The failure reply makes agent_sign throw, but the request it sent is still captured and
  // compared byte for byte.
  FakeAgent agent(framed({5}));
  auto id = agent.identity();
  EXPECT_EQ(error_of([&] { agent_sign(id, {}); }), "ssh-agent sign failed");

  // The key blob is the name ssh-ed25519 (4+11 bytes) followed by the 32-byte key (4+32), 51 bytes
  // in all.
  std::vector<uint8_t> blob = str(bytes("ssh-ed25519"));
  put_str(blob, std::vector<uint8_t>(32, 0x11));
  std::vector<uint8_t> expected;
  // Frame length 64 is 1 type byte + 55 for the blob string + 4 for the empty data + 4 for the
  // flags; with the prefix, the frame is 68 bytes.
  put_u32(expected, 64);
  expected.push_back(13);
  put_str(expected, blob);
  put_u32(expected, 0);  // empty data string
  put_u32(expected, 0);  // flags
  ASSERT_EQ(expected.size(), 68u);
  EXPECT_EQ(agent.request(), expected);
}

TEST(AgentSignTest, FailureRepliesAndBrokenExchanges) {
  // 64 bytes of 7 is the right length for Ed25519, so the rsa case fails on the algorithm name and
  // the ssh-ed25519 case fails on the signature itself.
  std::vector<uint8_t> sig64(64, 7);
  struct Case {
    const char* name;
    std::optional<std::vector<uint8_t>> reply;
    const char* expected;  // exact, or a prefix ending in ": "
  };
  std::vector<uint8_t> huge;
  // A length prefix one above kAgentMaxResponse, with no body after it.
  put_u32(huge, kAgentMaxResponse + 1);
  // A type-14 body whose blob claims 40 bytes but carries only one.
  std::vector<uint8_t> truncated = framed({14, 0, 0, 0, 40, 0});
  const Case cases[] = {
      {"failure reply", framed({5}), "ssh-agent sign failed"},
      {"empty body", framed({}), "ssh-agent sign failed"},
      {"rsa signature", framed(sign_response("rsa-sha2-512", sig64)),
       "ssh-agent returned non-ed25519 sig"},
      {"blob longer than body", truncated, "ssh-agent parse body"},
      {"no blob length", framed({14, 0, 0}), "ssh-agent parse len"},
      {"bad ed25519 signature", framed(sign_response("ssh-ed25519", sig64)),
       "ssh-agent returned an invalid ed25519 signature"},
      {"oversized length", huge, "read ssh-agent resp: "},
      {"closed without reply", std::vector<uint8_t>{}, "read ssh-agent len: "},
      {"short body", std::vector<uint8_t>{0, 0, 0, 9, 14}, "read ssh-agent resp: "},
      {"silence", std::nullopt, "read ssh-agent len: Connection timed out (os error 110)"},
  };
  // Each case gets a fresh agent, and the 300 ms limit keeps the silence case short.
  for (const auto& c : cases) {
    FakeAgent agent(c.reply);
    auto id = agent.identity();
    std::string err =
        error_of([&] { agent_sign(id, bytes("msg"), std::chrono::milliseconds(300)); });
    std::string expected = c.expected;
    // An expected text ending in ': ' is a prefix for an OS error text, and the check also demands
    // that some text follows it.
    if (expected.ends_with(": ")) {
      EXPECT_TRUE(err.starts_with(expected) && err.size() > expected.size()) << c.name << ": " << err;
    } else {
      EXPECT_EQ(err, expected) << c.name;
    }
  }
}

TEST(AgentSignTest, ConnectFailures) {
  TempDir dir;
  AgentIdentity id;
  id.socket_path = "/" + std::string(107, 'a');  // 108 bytes: too long for sun_path
  EXPECT_EQ(error_of([&] { agent_sign(id, {}); }), "connect ssh-agent: File name too long (os error 36)");
  // The length is given explicitly so the embedded zero byte stays in the path.
  id.socket_path = std::string("/tmp/a\0b", 8);
  EXPECT_EQ(error_of([&] { agent_sign(id, {}); }), "connect ssh-agent: Invalid argument (os error 22)");
  // This path is in an existing directory that holds no socket.
  id.socket_path = (dir / "none.sock").string();
  EXPECT_EQ(error_of([&] { agent_sign(id, {}); }),
            "connect ssh-agent: No such file or directory (os error 2)");
  // A failed exchange gives no record and no error at the signing level.
  EXPECT_TRUE(sign_message("m", Signer(id)).empty());
}

TEST(AgentIdentityTest, PublicKeyFileRules) {
  TempDir dir;
  ssh_keygen(dir / "id", "ed25519", "");
  ssh_keygen(dir / "rsa", "rsa -b 1024", "");
  const std::string pub_line = read_text(dir / "id.pub");
  const std::string raw = raw_key_of_pub_line(pub_line);
  // Fixes SSH_AUTH_SOCK so socket_path can be compared; the socket need not exist, because only
  // the identity is built.
  ScopedEnv sock("SSH_AUTH_SOCK", "/run/agent.sock");

  // The .pub path: the path itself, or its extension replaced or added.
  write_file(dir / "signer.pub", pub_line);
  // Every path yields the same raw key, since signer.pub is a copy of id.pub.
  for (std::string path : {"id", "id.pub", "signer.key", "signer.pub"}) {
    auto id = agent_identity_for((dir / path).string());
    EXPECT_EQ(id.socket_path, "/run/agent.sock");
    EXPECT_EQ(base64_encode(id.public_key), raw) << path;
  }

  auto blob_b64 = [](const std::vector<uint8_t>& blob) { return base64_encode(blob); };
  // The framing is valid, but the type name inside the blob is ssh-rsa.
  std::vector<uint8_t> rsa_named = str(bytes("ssh-rsa"));
  put_str(rsa_named, std::vector<uint8_t>(32, 1));
  std::vector<uint8_t> short_key = str(bytes("ssh-ed25519"));
  put_str(short_key, std::vector<uint8_t>(31, 1));
  // The blob claims 33 key bytes but holds only 32, so reading the key string runs past the end.
  std::vector<uint8_t> overlong = str(bytes("ssh-ed25519"));
  put_u32(overlong, 33);
  overlong.resize(overlong.size() + 32, 1);

  // The first entry drops the type word, leaving only the base64 and the comment; the ': ' rule
  // for prefixes applies here as above.
  const std::pair<std::string, std::string> cases[] = {
      {pub_line.substr(pub_line.find(' ') + 1), "unsupported pubkey format for agent"},
      {read_text(dir / "rsa.pub"), "unsupported pubkey format for agent"},
      {"ssh-ed25519", "unsupported pubkey format for agent"},
      {"ssh-ed25519 " + blob_b64(rsa_named), "pubkey blob not ed25519"},
      {"ssh-ed25519 " + blob_b64(short_key), "ed25519 pub length invalid"},
      {"ssh-ed25519 " + blob_b64(overlong), "ssh-agent parse body"},
      {"ssh-ed25519 " + blob_b64({0, 0, 0}), "ssh-agent parse len"},
      {"ssh-ed25519 AAAA=", "decode pubkey blob: "},
      {"\n  ssh-ed25519\t" + pub_line.substr(12), ""},  // white space runs are fine
  };
  for (const auto& [text, expected] : cases) {
    write_file(dir / "case.pub", text);
    // dir/case has no extension, so each case also checks that .pub is added.
    std::string err = error_of([&] { agent_identity_for((dir / "case").string()); });
    if (expected.ends_with(": ")) {
      EXPECT_TRUE(err.starts_with(expected) && err.size() > expected.size()) << text << ": " << err;
    } else {
      EXPECT_EQ(err, expected) << text;
    }
  }

  // A missing file reports the .pub path that was tried, not the path that was given.
  EXPECT_EQ(error_of([&] { agent_identity_for((dir / "absent").string()); }),
            "read pubkey " + (dir / "absent.pub").string() + ": No such file or directory (os error 2)");
  // The variable is unset only after the file checks, so with a valid key the missing variable is
  // the only error left.
  ScopedEnv no_sock("SSH_AUTH_SOCK", std::nullopt);
  EXPECT_EQ(error_of([&] { agent_identity_for((dir / "id").string()); }), "SSH_AUTH_SOCK not set");
}

// A real ssh-agent holding a key signs exactly as the local key does
// (Ed25519 signatures are deterministic), and refuses a key it lacks.
TEST(AgentSignTest, RealSshAgentSignsWithTheLoadedKey) {
  TempDir dir;
  ssh_keygen(dir / "held", "ed25519", "");
  ssh_keygen(dir / "other", "ed25519", "");
  std::string sock = (dir / "agent.sock").string();
  // Starts an agent bound to the given socket and keeps only its PID from the shell commands it
  // prints, so it can be killed later.
  std::string pid = must_run("ssh-agent -a " + shell_quote(sock) +
                             " -s | sed -n 's/^SSH_AGENT_PID=\\([0-9]*\\);.*/\\1/p'");
  pid.erase(pid.find_last_not_of("\n") + 1);
  ASSERT_FALSE(pid.empty());
  // Kills the agent on any exit from the test after this point, including a failed ASSERT.
  struct StopAgent {
    std::string pid;
    ~StopAgent() { test::run_shell("kill " + pid); }
  } stop{pid};
  must_run("SSH_AUTH_SOCK=" + shell_quote(sock) + " ssh-add -q " +
           shell_quote((dir / "held").string()) + " 2>&1");

  ScopedEnv env_sock("SSH_AUTH_SOCK", sock);
  ScopedEnv use_agent("ZU_SIGN_USE_AGENT", std::nullopt);
  // The .pub path is no private key, so the resolver falls back to the agent.
  Signer signer = resolve_signer((dir / "held.pub").string());
  ASSERT_TRUE(std::holds_alternative<AgentIdentity>(signer));

  // A minimal manifest; its message is what both signers sign.
  ZuManifest m;
  m.version = "1.0";
  m.hashes = {std::string(128, 'a')};
  m.merkle_root = std::string(128, 'a');
  std::string message = manifest_message(m);
  auto records = sign_message(message, signer);
  ASSERT_EQ(records.size(), 1u);
  auto local = sign_message(message, Signer(load_signing_key((dir / "held").string())));
  // Equal records show that the agent used the same key and, since Ed25519 is deterministic,
  // produced the same signature bytes.
  EXPECT_EQ(records, local);
  attach_signatures(m, records);
  // The agent's signature must verify with only its own key trusted.
  EXPECT_NO_THROW(verify_manifest(m, manifest_to_json(m), TrustStore{records[0].public_key}));

  // other's key was never added to the agent, so the agent answers with a failure reply.
  auto other = agent_identity_for((dir / "other").string());
  EXPECT_EQ(error_of([&] { agent_sign(other, bytes(message)); }), "ssh-agent sign failed");
}

}  // namespace
}  // namespace zu
