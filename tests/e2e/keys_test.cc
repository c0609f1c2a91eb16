// gen-key, sign and trust as a user runs them, and signed archives made
// from every key source going through pack, sign and unpack with trust
// stores.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_util.h"
#include "signing/base64.h"
#include "zu/container.h"
#include "hashing/hashing.h"
#include "zu/manifest.h"
#include "zu/signature.h"
#include "zu/signer.h"
#include "zu/tar_header.h"
#include "zu/tar_reader.h"
#include "zu/trust_store.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;

// Temporary archives left in `dir` (a rewrite that failed or was cut short).
size_t temp_files_in(const fs::path& dir) {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    n += entry.path().filename().string().find(".zu-tmp-") != std::string::npos;
  }
  return n;
}

std::string shq(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Runs a shell command that must succeed; returns its standard output.
std::string must_run(const std::string& command, const fs::path& cwd = {}) {
  RunResult r = run_shell(command, "", cwd);
  EXPECT_EQ(r.exit_code, 0) << command << "\n" << r.err;
  return r.out;
}

// Runs zu with none of the signing and trust variables inherited, then
// `env` applied.
RunResult zu(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
  std::vector<std::string> all = {"-ZU_SIGN_KEY", "-ZU_SIGN_USE_AGENT", "-ZU_SIGN_PASSPHRASE",
                                  "-ZU_TRUST_STORE", "-SSH_AUTH_SOCK"};
  all.insert(all.end(), env.begin(), env.end());
  return run_zu(args, "", all);
}

// The trust-store entry of an OpenSSH public key file: the raw key is the
// last 32 bytes of the blob.
std::string entry_of_pub_file(const fs::path& pub) {
  std::string line = read_text(pub);
  size_t start = line.find(' ') + 1;
  std::vector<uint8_t> blob = base64_decode(line.substr(start, line.find(' ', start) - start));
  return base64_encode(std::span<const uint8_t>(blob).subspan(blob.size() - 32));
}

// The trust-store entry of a PKCS#8 DER key, as OpenSSL derives it.
std::string entry_of_der(const fs::path& der) {
  return trimmed(must_run("openssl pkey -inform DER -in " + shq(der.string()) +
                          " -pubout -outform DER | tail -c 32 | base64"));
}

std::string store_json(const std::vector<std::string>& entries) {
  std::string text = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    text += (i ? ",\n  \"" : "\n  \"") + entries[i] + "\"";
  }
  return text + "\n]";
}

// An entry no test key has.
// The key's fingerprint as ssh-keygen prints it ("SHA256:...").
std::string fingerprint_of(const std::string& pub) {
  return trimmed(must_run("ssh-keygen -lf " + shq(pub) + " | cut -d' ' -f2"));
}

std::string stranger_entry() { return base64_encode(std::vector<uint8_t>(32, 1)); }

// The report of a signed archive whose signer (named by its trust-store
// entry) is not in the configured store.
std::string untrusted_report(const std::string& entry) {
  return "Error: manifest signatures not trusted (signed by " + entry_fingerprint(entry).value() +
         ", not in the trust store)\n";
}

uint64_t manifest_size(const std::string& archive) {
  return std::stoull(archive.substr(kTarSize.offset, kTarSize.length - 1), nullptr, 8);
}

std::string manifest_text(const std::string& archive) {
  return archive.substr(kTarBlockSize, manifest_size(archive));
}


std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// A small tree that every archive here packs.
void make_tree(const fs::path& dir) {
  write_file(dir / "a.txt", "alpha\n");
  write_file(dir / "sub/b.bin", std::string(70000, 'b') + "end");
}

// An ssh-agent started for one test and stopped with it.
class Agent {
 public:
  explicit Agent(const fs::path& socket) : socket_(socket.string()) {
    std::string out = must_run("ssh-agent -s -a " + shq(socket_));
    size_t at = out.find("SSH_AGENT_PID=");
    if (at != std::string::npos) pid_ = std::atoi(out.c_str() + at + 14);
  }
  ~Agent() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& socket() const { return socket_; }
  void add(const fs::path& key) {
    must_run("SSH_AUTH_SOCK=" + shq(socket_) + " ssh-add -q " + shq(key.string()) +
             " </dev/null");
  }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

TEST(KeysTest, EveryKeySourceSignsArchivesOnlyItsStoreTrusts) {
  TempDir tmp;
  make_tree(tmp / "src");
  fs::create_directory(tmp / "k");
  ASSERT_EQ(zu({"pack", (tmp / "src").string(), (tmp / "unsigned.zu").string()}).exit_code, 0);

  // gen-key, plain and with a passphrase.
  RunResult made = zu({"gen-key", "--out", (tmp / "k/gen").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const size_t at = made.out.find("Trust-store entry : ") + 20;
  const std::string gen_entry = made.out.substr(at, made.out.find('\n', at) - at);
  ASSERT_EQ(zu({"gen-key", "--out", (tmp / "k/genpw").string(), "--passphrase", "pw"}).exit_code, 0);
  const std::string genpw_entry = entry_of_pub_file(tmp / "k/genpw.pub");

  // ssh-keygen, plain and encrypted.
  must_run("ssh-keygen -q -t ed25519 -N '' -f k/ssh && ssh-keygen -q -t ed25519 -N secret -f k/sshpw",
           tmp.path());
  // OpenSSL: a PKCS#8 DER key, and its seed as 64 hexadecimal digits without
  // a line feed.
  must_run("openssl genpkey -algorithm ed25519 -outform DER -out k/p8.der && "
           "printf %s \"$(tail -c 32 k/p8.der | od -An -v -tx1 | tr -d ' \\n')\" > k/seed.hex",
           tmp.path());
  const std::string p8_entry = entry_of_der(tmp / "k/p8.der");
  ASSERT_EQ(fs::file_size(tmp / "k/seed.hex"), 64u);

  // A key that lives only in the agent: its private file is gone, its public
  // file names it. "pref" holds the hex seed as a private key next to the
  // agent key's public file: ZU_SIGN_USE_AGENT makes the agent win there.
  Agent agent(tmp / "agent.sock");
  ASSERT_TRUE(agent.running());
  must_run("ssh-keygen -q -t ed25519 -N '' -f k/agent", tmp.path());
  agent.add(tmp / "k/agent");
  fs::remove(tmp / "k/agent");
  fs::copy_file(tmp / "k/agent.pub", tmp / "k/pref.pub");
  fs::copy_file(tmp / "k/seed.hex", tmp / "k/pref");
  const std::string agent_entry = entry_of_pub_file(tmp / "k/agent.pub");
  const std::string sock = "SSH_AUTH_SOCK=" + agent.socket();

  struct Case {
    std::string name;
    std::string key;  // relative to k/
    std::string entry;
    std::vector<std::string> pack_env;
    std::vector<std::string> sign_env;
    std::vector<std::string> sign_args;  // added to zu sign
    bool key_from_env = false;           // ZU_SIGN_KEY instead of --sign-key
    bool local = true;                   // sign adds local keys to its --trust-store
  };
  const std::string k = (tmp / "k").string() + "/";
  const std::string use_agent = "ZU_SIGN_USE_AGENT=";
  // --sign-passphrase overrides an inherited ZU_SIGN_PASSPHRASE.
  const Case cases[] = {
      {"gen-key", "gen", gen_entry, {}, {}, {}},
      {"gen-key ZU_SIGN_KEY", "gen", gen_entry, {"ZU_SIGN_KEY=" + k + "gen"},
       {"ZU_SIGN_KEY=" + k + "gen"}, {}, true},
      {"gen-key passphrase", "genpw", genpw_entry, {"ZU_SIGN_PASSPHRASE=pw"},
       {"ZU_SIGN_PASSPHRASE=wrong"}, {"--sign-passphrase", "pw"}},
      {"ssh-keygen", "ssh", entry_of_pub_file(tmp / "k/ssh.pub"), {}, {}, {}},
      {"ssh-keygen encrypted", "sshpw", entry_of_pub_file(tmp / "k/sshpw.pub"),
       {"ZU_SIGN_PASSPHRASE=secret"}, {"ZU_SIGN_PASSPHRASE=wrong"}, {"--sign-passphrase", "secret"}},
      {"pkcs8 der", "p8.der", p8_entry, {}, {}, {}},
      {"hex seed", "seed.hex", p8_entry, {}, {}, {}},
      {"hex seed, agent not preferred", "pref", p8_entry, {sock}, {sock}, {}},
      {"agent via public key", "agent.pub", agent_entry, {sock}, {sock}, {}, false, false},
      {"agent preferred", "pref", agent_entry, {sock, use_agent}, {sock, use_agent}, {}, false, false},
  };

  write_file(tmp / "stranger.json", store_json({stranger_entry()}));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(n++);
    const fs::path good = tmp / ("good" + id + ".json");
    write_file(good, store_json({c.entry}));

    // Signed by pack.
    const fs::path packed = tmp / ("packed" + id + ".zu");
    std::vector<std::string> pack = {"pack", (tmp / "src").string(), packed.string()};
    if (!c.key_from_env) pack.insert(pack.end(), {"--sign-key", k + c.key});
    RunResult r = zu(pack, c.pack_env);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    // Re-signed by sign.
    const fs::path resigned = tmp / ("resigned" + id + ".zu");
    fs::copy_file(tmp / "unsigned.zu", resigned);
    const fs::path added = tmp / ("added" + id + ".json");
    std::vector<std::string> sign = {"sign", resigned.string(), "--trust-store", added.string()};
    if (!c.key_from_env) sign.insert(sign.end(), {"--sign-key", k + c.key});
    sign.insert(sign.end(), c.sign_args.begin(), c.sign_args.end());
    r = zu(sign, c.sign_env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string expected_out = "Re-signed " + resigned.string() + " (1 signature(s))\n";
    if (c.local) expected_out += "Added signing key to trust store " + added.string() + "\n";
    EXPECT_EQ(r.out, expected_out);
    if (c.local) {
      EXPECT_EQ(read_text(added), store_json({c.entry}));
    } else {
      EXPECT_FALSE(fs::exists(added));
    }

    for (const fs::path& archive : {packed, resigned}) {
      r = zu({"unpack", archive.string(), (tmp / ("out" + id)).string()},
             {"ZU_TRUST_STORE=" + good.string()});
      EXPECT_EQ(r.exit_code, 0) << archive << r.err;
      r = zu({"unpack", archive.string(), (tmp / ("no" + id)).string()},
             {"ZU_TRUST_STORE=" + (tmp / "stranger.json").string()});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, untrusted_report(c.entry));
    }
    EXPECT_EQ(read_text(tmp / ("out" + id) / "src/sub/b.bin"), read_text(tmp / "src/sub/b.bin"));
  }
}

// A key given with --sign-key that cannot be used ends pack, append, update
// and sign with the reason and writes nothing; one named only by
// ZU_SIGN_KEY gives a warning and an unsigned archive.
TEST(KeysTest, UnusableKeysFailOrWarnByWhoNamedThem) {
  TempDir tmp;
  make_tree(tmp / "src");
  const std::string src = (tmp / "src").string();
  must_run("ssh-keygen -q -t ed25519 -N secret -C enc -f " + shq((tmp / "enc").string()));
  must_run("ssh-keygen -q -t rsa -b 2048 -N '' -C rsa -f " + shq((tmp / "rsa").string()));
  must_run("ssh-keygen -q -t ed25519 -N '' -C held -f " + shq((tmp / "held").string()));
  write_file(tmp / "right", "secret\n");
  write_file(tmp / "wrong", "not it\n");
  Agent agent(tmp / "agent.sock");
  ASSERT_TRUE(agent.running());
  const std::string sock = "SSH_AUTH_SOCK=" + agent.socket();

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string reason;  // in the report; empty: the key is used
  };
  const std::string enc = (tmp / "enc").string();
  const Case cases[] = {
      {"missing file", {"--sign-key", (tmp / "nokey").string()}, "No such file or directory"},
      // The agent stands in for a key file it cannot read (its .pub exists);
      // when it does not sign either, the file's fault comes first.
      {"encrypted, no passphrase and no terminal", {"--sign-key", enc},
       "Error: cannot use signing key " + enc +
           ": OpenSSH key is encrypted; set ZU_SIGN_PASSPHRASE\n\nCaused by:\n    the SSH agent "
           "did not sign with key " + fingerprint_of(enc + ".pub") + ": ssh-agent sign failed\n"},
      {"encrypted, wrong passphrase",
       {"--sign-key", enc, "--passphrase-file", (tmp / "wrong").string()},
       "decrypt openssh key failed"},
      {"RSA key", {"--sign-key", (tmp / "rsa").string()}, "unable to parse ed25519 key"},
      {"agent without the key", {"--sign-key", (tmp / "held.pub").string()},
       "the SSH agent did not sign with key " + fingerprint_of((tmp / "held.pub").string()) +
           ": ssh-agent sign failed"},
      {"encrypted, passphrase file", {"--sign-key", enc, "--passphrase-file", (tmp / "right").string()},
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = tmp / ("a" + std::to_string(n++) + ".zu");
    // setsid: no controlling terminal, so nothing can prompt.
    std::string command = sock + " setsid -w " + shq(zu_binary()) + " pack " + shq(src) + " " +
                          shq(out.string());
    for (const std::string& a : c.args) command += " " + shq(a);
    RunResult r = run_shell("env -u ZU_SIGN_PASSPHRASE -u ZU_SIGN_KEY -u ZU_TRUST_STORE " + command);
    if (c.reason.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(load_manifest(out).manifest.signature.has_value());
      continue;
    }
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, ::testing::StartsWith("Error: "));
    EXPECT_THAT(r.err, ::testing::HasSubstr(c.reason));
    EXPECT_FALSE(fs::exists(out));
  }
  // No temporary file was left beside the archives.
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }

  // Named by ZU_SIGN_KEY only: a warning with the reason, an unsigned archive.
  RunResult r = run_shell("env -u ZU_SIGN_PASSPHRASE -u ZU_TRUST_STORE ZU_SIGN_KEY=" + shq(enc) +
                          " setsid -w " + shq(zu_binary()) + " pack " + shq(src) + " " +
                          shq((tmp / "env.zu").string()));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, ::testing::StartsWith("warning: cannot use signing key " + enc +
                                           ": OpenSSH key is encrypted"));
  EXPECT_FALSE(load_manifest(tmp / "env.zu").manifest.signature.has_value());

  // With a terminal, the passphrase is asked for without echo.
  if (run_shell("command -v script").exit_code == 0) {
    r = run_shell("(sleep 1; echo secret) | env -u ZU_SIGN_PASSPHRASE -u ZU_SIGN_KEY "
                  "-u ZU_TRUST_STORE timeout 60 script -qec " +
                  shq(shq(zu_binary()) + " pack " + shq(src) + " " +
                      shq((tmp / "tty.zu").string()) + " --sign-key " + shq(enc)) +
                  " /dev/null");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, ::testing::HasSubstr("Enter passphrase for " + enc + ": "));
    EXPECT_TRUE(load_manifest(tmp / "tty.zu").manifest.signature.has_value());
  }
}

TEST(KeysTest, PackAndUnpackCheckTheConfiguredStore) {
  TempDir tmp;
  make_tree(tmp / "src");
  ASSERT_EQ(zu({"gen-key", "--out", (tmp / "key").string()}).exit_code, 0);
  const std::string entry = entry_of_pub_file(tmp / "key.pub");
  write_file(tmp / "good.json", store_json({entry}));
  write_file(tmp / "other.json", store_json({stranger_entry()}));
  const std::string src = (tmp / "src").string();
  const std::string out = (tmp / "a.zu").string();
  const std::string key = (tmp / "key").string();
  const std::string good = (tmp / "good.json").string();
  const std::string other = (tmp / "other.json").string();
  const std::string missing = (tmp / "missing.json").string();

  // The signer is checked before anything is written.
  RunResult r = zu({"pack", src, out, "--sign-key", key, "--trust-store", other});
  EXPECT_EQ(r.exit_code, 1);
  // The key is named by its fingerprint as ssh-keygen prints it.
  EXPECT_EQ(r.err, "Error: signing key " + fingerprint_of(key + ".pub") +
                       " not in trust store (set ZU_TRUST_STORE to include it)\n");
  EXPECT_FALSE(fs::exists(out));
  r = zu({"pack", src, out, "--sign-key", key}, {"ZU_TRUST_STORE=" + missing});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out));

  // A missing --trust-store means no check; ZU_TRUST_STORE wins over the option.
  struct Pass {
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const Pass passes[] = {
      {{"--trust-store", missing}, {}},
      {{"--trust-store", good}, {}},
      {{"--trust-store", other}, {"ZU_TRUST_STORE=" + good}},
  };
  for (const Pass& p : passes) {
    std::vector<std::string> args = {"pack", src, out, "--sign-key", key};
    args.insert(args.end(), p.args.begin(), p.args.end());
    r = zu(args, p.env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }

  // unpack: ZU_TRUST_STORE first, then --trust-store, else no check.
  struct Unpack {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  };
  const Unpack unpacks[] = {
      {{}, {}, ""},
      {{"--trust-store", good}, {}, ""},
      {{"--trust-store", other}, {}, untrusted_report(entry)},
      {{"--trust-store", other}, {"ZU_TRUST_STORE=" + good}, ""},
      {{"--trust-store", good}, {"ZU_TRUST_STORE=" + other}, untrusted_report(entry)},
  };
  int n = 0;
  for (const Unpack& u : unpacks) {
    std::vector<std::string> args = {"unpack", out, (tmp / ("dest" + std::to_string(n++))).string()};
    args.insert(args.end(), u.args.begin(), u.args.end());
    r = zu(args, u.env);
    EXPECT_EQ(r.exit_code, u.err.empty() ? 0 : 1) << n;
    EXPECT_EQ(r.err, u.err) << n;
  }

  // An unsigned archive is refused once a store is configured.
  ASSERT_EQ(zu({"pack", src, out}).exit_code, 0);
  r = zu({"unpack", out, (tmp / "unsigned").string(), "--trust-store", good});
  EXPECT_EQ(r.err, "Error: trust store configured but archive is unsigned\n");
}

TEST(KeysTest, EditedManifestFailsVerificationUntilResigned) {
  TempDir tmp;
  make_tree(tmp / "src");
  ASSERT_EQ(zu({"gen-key", "--out", (tmp / "key").string()}).exit_code, 0);
  write_file(tmp / "good.json", store_json({entry_of_pub_file(tmp / "key.pub")}));
  const std::string archive = (tmp / "a.zu").string();
  ASSERT_EQ(zu({"pack", (tmp / "src").string(), archive, "--sign-key", (tmp / "key").string()})
                .exit_code,
            0);
  const std::string original = read_text(archive);
  const std::string text = manifest_text(original);

  // Every edit keeps the manifest's length, so the member stays readable
  // and only the signature can notice.
  const ZuManifest manifest = manifest_from_json(text);
  ASSERT_GE(manifest.hashes.size(), 2u);
  std::string version_edit = text;
  version_edit.replace(version_edit.find("\"version\": \"1.0\""), 16, "\"version\": \"1.1\"");
  // Two hashes swapped and the root recomputed over the new order: the hash
  // list is consistent, the signed root is not.
  std::string root_edit = text;
  const std::string& h0 = manifest.hashes[0];
  const std::string& h1 = manifest.hashes[1];
  ASSERT_NE(h0, h1);
  root_edit.replace(root_edit.find(h0), h0.size(), std::string(h0.size(), '#'));
  root_edit.replace(root_edit.find(h1), h1.size(), h0);
  root_edit.replace(root_edit.find(std::string(h0.size(), '#')), h0.size(), h1);
  std::vector<std::string> swapped = manifest.hashes;
  std::swap(swapped[0], swapped[1]);
  root_edit.replace(root_edit.find(manifest.merkle_root), manifest.merkle_root.size(),
                    *compute_merkle_root(swapped));

  int n = 0;
  for (const std::string& edited : {version_edit, root_edit}) {
    SCOPED_TRACE(n);
    ASSERT_EQ(edited.size(), text.size());
    write_file(archive, with_manifest_text(original, edited));
    const std::string dest = (tmp / ("out" + std::to_string(n++))).string();
    for (const std::vector<std::string>& store :
         {std::vector<std::string>{}, std::vector<std::string>{"--trust-store", (tmp / "good.json").string()}}) {
      std::vector<std::string> args = {"unpack", archive, dest};
      args.insert(args.end(), store.begin(), store.end());
      RunResult r = zu(args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "Error: ed25519 signature verification failed\n");
    }
    EXPECT_FALSE(fs::exists(fs::path(dest) / "src"));
  }

  // The version edit signed again verifies: the signature covers the
  // manifest as it now is.
  write_file(archive, with_manifest_text(original, version_edit));
  ASSERT_EQ(zu({"sign", archive, "--sign-key", (tmp / "key").string()}).exit_code, 0);
  EXPECT_EQ(manifest_from_json(manifest_text(read_text(archive))).version, "1.1");
  RunResult r = zu({"unpack", archive, (tmp / "again").string(), "--trust-store",
                    (tmp / "good.json").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(KeysTest, SignKeepsEveryOtherMemberByteForByte) {
  TempDir tmp;
  // Members with PAX attribute records and GNU sparse data.
  const fs::path src = tmp / "src";
  make_tree(src);
  must_run("setfattr -n user.zu.note -v kept " + shq((src / "a.txt").string()));
  must_run("truncate -s 3M " + shq((src / "sparse.img").string()) +
           " && printf middle | dd of=" + shq((src / "sparse.img").string()) +
           " bs=1 seek=1500000 conv=notrunc 2>/dev/null");
  ASSERT_EQ(zu({"gen-key", "--out", (tmp / "a").string()}).exit_code, 0);
  ASSERT_EQ(zu({"gen-key", "--out", (tmp / "b").string()}).exit_code, 0);
  write_file(tmp / "b.json", store_json({entry_of_pub_file(tmp / "b.pub")}));

  for (const char* mode : {"parity", "duplicate"}) {
    SCOPED_TRACE(mode);
    const std::string archive = (tmp / (std::string(mode) + ".zu")).string();
    std::vector<std::string> pack = {"pack",   src.string(), archive, "--xattrs",
                                     "--sign-key", (tmp / "a").string()};
    if (std::string(mode) == "duplicate") pack.push_back("--duplicate");
    RunResult r = zu(pack);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string before = read_text(archive);

    r = zu({"sign", archive, "--sign-key", (tmp / "b").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Re-signed " + archive + " (1 signature(s))\n");
    const std::string after = read_text(archive);

    // Only the manifest's size, checksum and text changed.
    EXPECT_EQ(between_manifests(after), between_manifests(before));
    for (TarField kept : {TarField{0, kTarSize.offset}, TarField{kTarMtime.offset, 12},
                          TarField{kTarTypeflag.offset, 512 - kTarTypeflag.offset}}) {
      EXPECT_EQ(after.substr(kept.offset, kept.length), before.substr(kept.offset, kept.length));
    }
    ZuManifest old_manifest = manifest_from_json(manifest_text(before));
    ZuManifest new_manifest = manifest_from_json(manifest_text(after));
    ASSERT_EQ(new_manifest.signatures.size(), 1u);
    EXPECT_EQ(new_manifest.signatures[0].public_key, entry_of_pub_file(tmp / "b.pub"));
    EXPECT_EQ(new_manifest.signature, new_manifest.signatures[0]);
    old_manifest.signature = new_manifest.signature;
    old_manifest.signatures = new_manifest.signatures;
    ASSERT_EQ(new_manifest.manifest_signatures.size(), 1u);
    EXPECT_EQ(new_manifest.manifest_signatures[0].public_key, entry_of_pub_file(tmp / "b.pub"));
    old_manifest.manifest_signatures = new_manifest.manifest_signatures;
    EXPECT_EQ(new_manifest, old_manifest);

    // The fixture does exercise the extension records.
    const std::vector<uint8_t> stream = bytes_of(after);
    TarReader reader(stream);
    bool saw_xattr = false, saw_sparse = false;
    while (auto m = reader.next()) {
      saw_xattr |= !m->xattrs.empty();
      saw_sparse |= m->sparse;
    }
    EXPECT_TRUE(saw_xattr && saw_sparse);

    if (std::string(mode) == "duplicate") {
      // A damaged backup leaves the primary payload, which must still match
      // its recorded digest after the rewrite.
      TarReader find(stream);
      std::string damaged = after;
      while (auto m = find.next()) {
        if (m->path == ".zu/backup.tar.zst") damaged[m->data_offset + m->size / 2] ^= 0x55;
      }
      ASSERT_NE(damaged, after);
      write_file(archive, damaged);
    }
    const fs::path dest = tmp / (std::string("out-") + mode);
    r = zu({"unpack", archive, dest.string(), "--xattrs", "--sparse", "--trust-store",
            (tmp / "b.json").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_text(dest / "src/sparse.img"), read_text(src / "sparse.img"));
    EXPECT_EQ(must_run("getfattr --only-values -n user.zu.note " + shq((dest / "src/a.txt").string())),
              "kept");
  }
}

TEST(KeysTest, ResigningDropsEarlierSignaturesAndLeavesNoTemp) {
  TempDir tmp;
  make_tree(tmp / "src");
  ASSERT_EQ(zu({"gen-key", "--out", (tmp / "c").string()}).exit_code, 0);
  const std::string c_entry = entry_of_pub_file(tmp / "c.pub");
  const std::string archive = (tmp / "a.zu").string();
  ASSERT_EQ(zu({"pack", (tmp / "src").string(), archive}).exit_code, 0);

  // Two signatures by two other keys, put in by hand.
  const std::string original = read_text(archive);
  ZuManifest manifest = manifest_from_json(manifest_text(original));
  const std::vector<uint8_t> seed_a(32, 7), seed_b(32, 9);
  const LocalKey a{std::span<const uint8_t, 32>(seed_a.data(), 32)};
  const LocalKey b{std::span<const uint8_t, 32>(seed_b.data(), 32)};
  std::vector<Signature> two = sign_message(manifest_message(manifest), Signer{a});
  two.push_back(sign_message(manifest_message(manifest), Signer{b}).at(0));
  attach_signatures(manifest, two);
  const std::string two_signed = with_manifest_text(original, manifest_to_json(manifest));
  write_file(archive, two_signed);
  const std::string a_entry = base64_encode(a.public_key());
  const std::string b_entry = base64_encode(b.public_key());
  write_file(tmp / "b.json", store_json({b_entry}));
  write_file(tmp / "c.json", store_json({c_entry}));
  RunResult r = zu({"unpack", archive, (tmp / "two").string(), "--trust-store",
                    (tmp / "b.json").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  r = zu({"sign", archive, "--sign-key", (tmp / "c").string(), "--sign-dilithium-key",
          (tmp / "nothing").string(), "--sign-dilithium-passphrase", "x"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Re-signed " + archive + " (1 signature(s))\n");
  EXPECT_EQ(r.err,
            "warning: Dilithium signing is not supported by this implementation; "
            "--sign-dilithium-key is ignored\n");
  EXPECT_EQ(temp_files_in(tmp.path()), 0u);

  const std::string resigned = read_text(archive);
  ZuManifest now = manifest_from_json(manifest_text(resigned));
  ASSERT_EQ(now.signatures.size(), 1u);
  EXPECT_EQ(now.signatures[0].public_key, c_entry);
  EXPECT_EQ(between_manifests(resigned), between_manifests(original));
  write_file(tmp / "ab.json", store_json({a_entry, b_entry}));
  r = zu({"unpack", archive, (tmp / "b").string(), "--trust-store", (tmp / "ab.json").string()});
  EXPECT_EQ(r.err, untrusted_report(c_entry));
  r = zu({"unpack", archive, (tmp / "c").string() + "-out", "--trust-store",
          (tmp / "c.json").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(KeysTest, SignRefusesWhatItCannotSignAndChangesNothing) {
  TempDir tmp;
  make_tree(tmp / "src");
  ASSERT_EQ(zu({"gen-key", "--out", (tmp / "key").string()}).exit_code, 0);
  const std::string archive = (tmp / "a.zu").string();
  ASSERT_EQ(zu({"pack", (tmp / "src").string(), archive}).exit_code, 0);
  const std::string manifest = manifest_text(read_text(archive));

  // A compressed archive, a binary container holding a valid manifest, and a
  // plain tar without a manifest.
  must_run("gzip -c a.zu > gz.zu && tar --format=gnu -cf plain.tar src", tmp.path());
  std::string binary = "ZUAR";
  binary += '\x01';
  for (uint32_t v : {static_cast<uint32_t>(manifest.size()), 0u}) {
    for (int shift = 24; shift >= 0; shift -= 8) binary += static_cast<char>((v >> shift) & 0xff);
  }
  write_file(tmp / "bin.zu", binary + manifest);

  const std::string key = (tmp / "key").string();
  struct Case {
    std::string file;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;  // the whole report, or empty: any report
  };
  const Case cases[] = {
      {"gz.zu", {"--sign-key", key}, {}, ""},
      {"bin.zu", {"--sign-key", key}, {}, ""},
      {"plain.tar", {"--sign-key", key}, {}, "Error: archive has no .zu/manifest.json\n"},
      {"missing.zu", {"--sign-key", key}, {}, ""},
      {"a.zu", {}, {}, "Error: no signing key available; pass --sign-key or set ZU_SIGN_KEY\n"},
      // A key named on the command line that cannot be used is an error
      // with its reasons, for the file and for the agent.
      {"a.zu", {"--sign-key", (tmp / "nokey").string()}, {"-SSH_AUTH_SOCK"},
       "Error: cannot use signing key " + (tmp / "nokey").string() +
           ": No such file or directory (os error 2); through the SSH agent: SSH_AUTH_SOCK not "
           "set\n"},
      // An agent identity whose agent cannot be reached signs nothing.
      {"a.zu", {"--sign-key", key + ".pub"}, {"SSH_AUTH_SOCK=" + (tmp / "no.sock").string()},
       "Error: cannot use signing key " + key +
           ".pub: unable to parse ed25519 key (OpenSSH ed25519, pkcs8 der, or 32-byte hex)\n\n"
           "Caused by:\n    the SSH agent did not sign with key " + fingerprint_of(key + ".pub") +
           ": connect ssh-agent: No such file or directory (os error 2)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.err);
    const fs::path path = tmp / c.file;
    const bool existed = fs::exists(path);
    const std::string before = existed ? read_text(path) : "";
    std::vector<std::string> args = {"sign", path.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = zu(args, c.env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    if (c.err.empty()) {
      EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(fs::exists(path), existed);
    if (existed) {
      EXPECT_EQ(read_text(path), before);
    }
    EXPECT_EQ(temp_files_in(tmp.path()), 0u);
  }
}

TEST(KeysTest, GenKeyWritesAPairAndRefusesExistingFilesWithoutForce) {
  TempDir tmp;
  const std::string run = "HOME=" + shq(tmp.path().string()) + " " + zu_binary() + " ";
  RunResult r = run_shell(run + "gen-key", "", tmp.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string pub = read_text(tmp / "zu-sign-key.pub");
  const std::string entry = entry_of_pub_file(tmp / "zu-sign-key.pub");
  EXPECT_EQ(r.out, "Wrote private key : zu-sign-key\nWrote public key  : zu-sign-key.pub\n"
                   "Trust-store entry : " + entry + "\n  add it with: zu trust --add '" +
                       trimmed(pub) + "'\n");
  EXPECT_TRUE(pub.starts_with("ssh-ed25519 ") && pub.ends_with(" zu\n")) << pub;
  EXPECT_EQ(fs::status(tmp / "zu-sign-key").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // OpenSSH reads the key and derives the same public key.
  EXPECT_EQ(must_run("ssh-keygen -y -f zu-sign-key", tmp.path()).substr(0, 80), pub.substr(0, 80));
  // The suggested command stores exactly the printed entry.
  r = zu({"trust", "--store", (tmp / "s.json").string(), "--add", trimmed(pub)});
  EXPECT_EQ(read_text(tmp / "s.json"), store_json({entry}));

  const std::string key_before = read_text(tmp / "zu-sign-key");
  for (bool only_pub : {false, true}) {
    if (only_pub) fs::remove(tmp / "zu-sign-key");
    r = run_shell(run + "gen-key", "", tmp.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: zu-sign-key or zu-sign-key.pub already exists; pass --force to overwrite\n");
    EXPECT_EQ(read_text(tmp / "zu-sign-key.pub"), pub);
  }
  EXPECT_FALSE(fs::exists(tmp / "zu-sign-key"));
  r = run_shell(run + "gen-key --force", "", tmp.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(read_text(tmp / "zu-sign-key.pub"), pub);
  EXPECT_NE(read_text(tmp / "zu-sign-key"), key_before);
}

TEST(KeysTest, TrustAddsListsAndSkipsBadLines) {
  TempDir tmp;
  const std::vector<std::string> home = {"HOME=" + tmp.path().string()};
  const std::string store = (tmp / ".config/zu/trusted_keys.json").string();
  const std::string k1 = base64_encode(std::vector<uint8_t>(32, 0xf0));
  const std::string k2 = base64_encode(std::vector<uint8_t>(32, 0x10));
  const std::string k3 = base64_encode(std::vector<uint8_t>(32, 0x33));

  RunResult r = zu({"trust"}, home);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "(trust store " + store + " is empty)\n");
  EXPECT_FALSE(fs::exists(store));

  // The same key twice counts once; a bare key may carry surrounding spaces.
  r = zu({"trust", "--add", k1, "--add", "  " + k1 + " "}, home);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Added 1 key(s) to " + store + "\n");
  EXPECT_EQ(read_text(store), store_json({k1}));

  // Already stored: nothing saved, nothing printed.
  r = zu({"trust", "--add", k1}, home);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // A bad --add value stops the command before anything is saved.
  r = zu({"trust", "--add", k2, "--add", "not-a-key"}, home);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Error: parse public key 'not-a-key'\n\nCaused by:\n    decode base64 public key: ", 0), 0u)
      << r.err;
  EXPECT_EQ(read_text(store), store_json({k1}));

  // A key file: blank lines are skipped silently, bad lines with a notice.
  std::string rsa_blob = std::string("\0\0\0\7ssh-rsa\0\0\0\x20", 15) + std::string(32, 'r');
  write_file(tmp / "keys.txt", "\n  \n" + k2 + "\nssh-ed25519 " + base64_encode(bytes_of(rsa_blob)) +
                                   " x\n# a comment\n" + k3 + "\n");
  r = zu({"trust", "--add-file", (tmp / "keys.txt").string(), "--list"}, home);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Each entry is listed with its fingerprint.
  auto listed = [](const std::string& k) { return k + " " + entry_fingerprint(k).value() + "\n"; };
  EXPECT_EQ(r.out, "Added 2 key(s) to " + store + "\n" + listed(k1) + listed(k2) + listed(k3));
  const std::string comment_notice = "skipping line: decode base64 public key: ";
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1 + comment_notice.size()),
            "skipping line: public key is not ed25519\n" + comment_notice);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
  EXPECT_EQ(read_text(store), store_json({k1, k2, k3}));

  // An explicit --store and a missing --add-file.
  r = zu({"trust", "--store", (tmp / "other.json").string(), "--add-file", (tmp / "none").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Error: read " + (tmp / "none").string() + "\n", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(tmp / "other.json"));
}

}  // namespace
}  // namespace zu::test
