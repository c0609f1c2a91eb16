// What trust tells the user: `trust --list` with fingerprints as
// ssh-keygen prints them and the comments of the key lines, kept beside
// the store without changing it; and unpack and verify mentioning the
// default store, which they do not enforce.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_util.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;

std::string shq(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string line_of(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Runs zu with HOME set to `home` and no signing or trust variables.
RunResult zu(const std::vector<std::string>& args, const fs::path& home,
             const std::vector<std::string>& env = {}) {
  std::vector<std::string> all = {"-ZU_SIGN_KEY", "-ZU_SIGN_USE_AGENT", "-ZU_SIGN_PASSPHRASE",
                                  "-ZU_TRUST_STORE", "-SSH_AUTH_SOCK", "HOME=" + home.string()};
  all.insert(all.end(), env.begin(), env.end());
  return run_zu(args, "", all);
}

// A key pair made by ssh-keygen, with what OpenSSH says of it.
struct Key {
  std::string path;         // private key; the public one is path + ".pub"
  std::string line;         // the public key line
  std::string fingerprint;  // as `ssh-keygen -lf` prints it
  std::string entry;        // the trust-store entry (raw key, Base64)
};

Key make_key(const fs::path& dir, const std::string& name, const std::string& comment) {
  Key k;
  k.path = (dir / name).string();
  RunResult r = run_shell("ssh-keygen -q -t ed25519 -N '' -C " + shq(comment) + " -f " + shq(k.path));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  k.line = line_of(read_text(k.path + ".pub"));
  r = run_shell("ssh-keygen -lf " + shq(k.path + ".pub") + " | cut -d' ' -f2");
  k.fingerprint = line_of(r.out);
  EXPECT_TRUE(k.fingerprint.starts_with("SHA256:")) << k.fingerprint;
  // The raw key is the last 32 bytes of the blob.
  r = run_shell("cut -d' ' -f2 " + shq(k.path + ".pub") + " | base64 -d | tail -c 32 | base64");
  k.entry = line_of(r.out);
  return k;
}

TEST(TrustTest, ListShowsFingerprintsAndTheCommentsOfTheKeyLines) {
  TempDir tmp;
  const Key alice = make_key(tmp.path(), "alice", "alice@laptop");
  const Key bob = make_key(tmp.path(), "bob", "bob  at  work");
  const Key carol = make_key(tmp.path(), "carol", "carol");
  write_file(tmp / "keys.txt", bob.line + "\n");
  const fs::path store = tmp / ".config/zu/trusted_keys.json";

  // alice with her comment, bob from a file, carol as a bare key.
  RunResult r = zu({"trust", "--add", alice.line, "--add", carol.entry, "--add-file",
                    (tmp / "keys.txt").string()},
                   tmp.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Added 3 key(s) to " + store.string() + "\n");

  std::vector<std::string> lines = {alice.entry + " " + alice.fingerprint + " alice@laptop",
                                    bob.entry + " " + bob.fingerprint + " bob  at  work",
                                    carol.entry + " " + carol.fingerprint};
  std::sort(lines.begin(), lines.end());
  std::string listing;
  for (const auto& l : lines) listing += l + "\n";
  r = zu({"trust", "--list"}, tmp.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, listing);
  EXPECT_EQ(r.err, "");

  // The store stays the plain array of entries other readers take.
  std::vector<std::string> entries = {alice.entry, bob.entry, carol.entry};
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(read_text(store), "[\n  \"" + entries[0] + "\",\n  \"" + entries[1] + "\",\n  \"" +
                                  entries[2] + "\"\n]");

  // A key line for a stored key relabels it without touching the store.
  const std::string store_before = read_text(store);
  r = zu({"trust", "--add", "ssh-ed25519 " + alice.line.substr(12, alice.line.rfind(' ') - 12) +
                                " alice@desk", "--list"},
         tmp.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(alice.fingerprint + " alice@desk\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_text(store), store_before);
}

TEST(TrustTest, CommentsOnlyLabelAndNeverMakeAKeyTrusted) {
  TempDir tmp;
  const Key alice = make_key(tmp.path(), "alice", "alice");
  const Key mallory = make_key(tmp.path(), "mallory", "mallory");
  const fs::path store = tmp / "store.json";
  write_file(store, "[\"" + alice.entry + "\"]");
  ASSERT_EQ(run_shell("mkdir -p " + shq((tmp / "src").string()) + " && echo hi > " +
                      shq((tmp / "src/a").string()))
                .exit_code,
            0);
  const std::string archive = (tmp / "m.zu").string();
  ASSERT_EQ(zu({"pack", (tmp / "src").string(), archive, "--sign-key", mallory.path}, tmp.path()).exit_code, 0);

  struct Case {
    std::string name;
    std::string sidecar;
    std::string listing;  // expected `trust --list`
    std::string err;      // expected start of its standard error
  };
  const Case cases[] = {
      {"a label for a key outside the store is not shown",
       "{\"" + mallory.entry + "\": \"trusted!\", \"" + alice.entry + "\": \"alice\"}",
       alice.entry + " " + alice.fingerprint + " alice\n", ""},
      {"control characters cannot reach the terminal",
       "{\"" + alice.entry + "\": \"a\\u001b[2Jb\\nc\"}", alice.entry + " " + alice.fingerprint + " a?[2Jb?c\n",
       ""},
      {"nor can the one-character controls of the upper range (CSI is U+009B)",
       "{\"" + alice.entry + "\": \"a\\u009b2Jb\\u0085c\"}", alice.entry + " " + alice.fingerprint + " a?2Jb?c\n",
       ""},
      {"a damaged sidecar costs only the labels", "{not json",
       alice.entry + " " + alice.fingerprint + "\n", "warning: key comments not shown: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(store.string() + ".comments", c.sidecar);
    RunResult r = zu({"trust", "--store", store.string(), "--list"}, tmp.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.listing);
    EXPECT_TRUE(r.err.starts_with(c.err) && (c.err.empty() == r.err.empty())) << r.err;
    // Whatever the sidecar says, mallory's archive is not trusted.
    r = zu({"verify", archive, "--trust-store", store.string()}, tmp.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("manifest signatures not trusted (signed by " + mallory.fingerprint), std::string::npos)
        << r.err;
  }
  // A store may hold texts that are no key; they are listed, but cannot
  // drive the terminal either.
  fs::remove(store.string() + ".comments");
  write_file(store, "[\"x\\u001b]0;owned\\u0007\\u009b2J\"]");
  RunResult listed = zu({"trust", "--store", store.string(), "--list"}, tmp.path());
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, "x?]0;owned??2J\n");
  write_file(store, "[\"" + alice.entry + "\"]");
  // A sidecar that is a FIFO nobody writes to costs the labels too, at once.
  fs::remove(store.string() + ".comments");
  ASSERT_EQ(::mkfifo((store.string() + ".comments").c_str(), 0600), 0);
  listed = run_shell("timeout -s KILL 30 " + shq(zu_binary()) + " trust --list --store " + shq(store.string()));
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, alice.entry + " " + alice.fingerprint + "\n");
  EXPECT_EQ(listed.err, "warning: key comments not shown: read " + store.string() +
                            ".comments: not a regular file\n");
  fs::remove(store.string() + ".comments");
  write_file(store.string() + ".comments", "{not json");
  // Adding a labelled key leaves a damaged sidecar as it is.
  zu({"trust", "--store", store.string(), "--add", mallory.line}, tmp.path());
  EXPECT_EQ(read_text(store.string() + ".comments"), "{not json");
}

TEST(TrustTest, UnpackAndVerifyMentionTheDefaultStoreWithoutEnforcingIt) {
  TempDir tmp;
  const Key alice = make_key(tmp.path(), "alice", "alice");
  const Key bob = make_key(tmp.path(), "bob", "bob");
  ASSERT_EQ(run_shell("mkdir -p " + shq((tmp / "src").string()) + " && echo hi > " +
                      shq((tmp / "src/a").string()))
                .exit_code,
            0);
  const fs::path home = tmp / "home";
  fs::create_directories(home);
  const std::string signed_archive = (tmp / "signed.zu").string();
  const std::string unsigned_archive = (tmp / "plain.zu").string();
  ASSERT_EQ(zu({"pack", (tmp / "src").string(), signed_archive, "--sign-key", alice.path}, home).exit_code, 0);
  ASSERT_EQ(zu({"pack", (tmp / "src").string(), unsigned_archive}, home).exit_code, 0);
  write_file(tmp / "alice.json", "[\"" + alice.entry + "\"]");

  const std::string shown = "~/.config/zu/trusted_keys.json";
  const fs::path store = home / ".config/zu/trusted_keys.json";
  struct Case {
    std::string name;
    std::optional<std::string> store;  // the default store's text; none: no file
    std::string archive;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;  // expected standard error
  };
  const Case cases[] = {
      {"signer in the store", "[\"" + alice.entry + "\"]", signed_archive, {}, {},
       "note: signer " + alice.fingerprint + " is in your trust store " + shown + "\n"},
      {"signer not in the store", "[\"" + bob.entry + "\"]", signed_archive, {}, {},
       "note: signer " + alice.fingerprint + " is not in your trust store " + shown +
           " (not enforced; pass --trust-store or set ZU_TRUST_STORE to require it)\n"},
      {"unsigned archive", "[\"" + alice.entry + "\"]", unsigned_archive, {}, {},
       "note: " + unsigned_archive + " is not signed; your trust store " + shown +
           " does not vouch for it\n"},
      {"no default store", std::nullopt, signed_archive, {}, {}, ""},
      {"an empty default store", "", signed_archive, {}, {},
       "note: signer " + alice.fingerprint + " is not in your trust store " + shown +
           " (not enforced; pass --trust-store or set ZU_TRUST_STORE to require it)\n"},
      {"a configured store is enforced instead", "[\"" + bob.entry + "\"]", signed_archive,
       {"--trust-store", (tmp / "alice.json").string()}, {}, ""},
      {"so is ZU_TRUST_STORE", "[\"" + bob.entry + "\"]", signed_archive, {},
       {"ZU_TRUST_STORE=" + (tmp / "alice.json").string()}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(store);
    if (c.store) write_file(store, *c.store);
    std::vector<std::string> verify = {"verify", c.archive};
    verify.insert(verify.end(), c.args.begin(), c.args.end());
    RunResult r = zu(verify, home, c.env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("OK  " + c.archive + "\n")) << r.out;
    EXPECT_EQ(r.err, c.err);

    std::vector<std::string> unpack = {"unpack", c.archive, (tmp / ("out" + std::to_string(n++))).string()};
    unpack.insert(unpack.end(), c.args.begin(), c.args.end());
    r = zu(unpack, home, c.env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_text(tmp / ("out" + std::to_string(n - 1)) / "src/a"), "hi\n");
  }

  // A default store that cannot be read is a warning, not a failure.
  write_file(store, "{");
  RunResult r = zu({"verify", signed_archive}, home);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("warning: cannot read your trust store " + shown + " (")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // Nor may one that is no regular file hold the command up: a FIFO that
  // nobody writes to is left unread.
  fs::remove(store);
  ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
  r = run_shell("env -u ZU_TRUST_STORE -u ZU_SIGN_KEY HOME=" + shq(home.string()) + " timeout -s KILL 30 " +
                shq(zu_binary()) + " verify " + shq(signed_archive));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("warning: cannot read your trust store " + shown + " (")) << r.err;
  // Without HOME there is no default store to speak of.
  fs::remove(store);
  r = run_zu({"verify", signed_archive}, "", {"-HOME", "-ZU_TRUST_STORE"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace zu::test
