// The key commands as drivers: gen-key writes both files and refuses to
// overwrite, trust adds, skips and lists, each failure with its context.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "../signing/signing_fixtures.h"
#include "grammar.h"
#include "signing/base64.h"
#include "zu/manifest.h"
#include "zu/signature.h"
#include "zu/signing_key.h"
#include "zu/trust_store.h"

namespace zu::cli {
namespace {

using test::read_text;
using test::ScopedEnv;
using test::ssh_keygen;
using test::TempDir;
using test::write_file;

// The outer message, then each nested cause, joined by " <- ".
std::string error_chain(const std::function<void()>& f) {
  std::string out;
  std::function<void(const std::exception&)> walk = [&](const std::exception& e) {
    out += out.empty() ? e.what() : std::string(" <- ") + e.what();
    try {
      std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
      walk(inner);
    }
  };
  try {
    f();
  } catch (const std::exception& e) {
    walk(e);
  }
  return out;
}

const std::string kKeyA = base64_encode(std::vector<uint8_t>(32, 0xa1));
const std::string kKeyB = base64_encode(std::vector<uint8_t>(32, 0x0b));

// Runs the gen-key command in `dir` and returns what it printed.
std::string gen_key_in(const TempDir& dir, GenKey options) {
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::ostringstream out;
  try {
    run_command(std::move(options), out);
  } catch (...) {
    std::filesystem::current_path(old);
    throw;
  }
  std::filesystem::current_path(old);
  return out.str();
}

std::string outer_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(GenKeyCommandTest, WritesBothFilesAndPrintsTheEntry) {
  TempDir dir;
  std::string printed = gen_key_in(dir, {});
  std::string pub = read_text(dir / "zu-sign-key.pub");
  ASSERT_TRUE(pub.ends_with(" zu\n"));
  struct stat st;
  ASSERT_EQ(::stat((dir / "zu-sign-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(read_text(dir / "zu-sign-key").starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));

  ScopedEnv pass("ZU_SIGN_PASSPHRASE", std::nullopt);
  std::string entry = base64_encode(load_signing_key((dir / "zu-sign-key").string()).public_key());
  std::string line = pub.substr(0, pub.size() - 1);
  EXPECT_EQ(printed, "Wrote private key : zu-sign-key\n"
                     "Wrote public key  : zu-sign-key.pub\n"
                     "Trust-store entry : " + entry + "\n"
                     "  add it with: zu trust --add '" + line + "'\n");

  // An archive signed with the key verifies against a store of the entry.
  ZuManifest m;
  m.version = "1.0";
  attach_signatures(m, sign_message(manifest_message(m),
                                    Signer(load_signing_key((dir / "zu-sign-key").string()))));
  EXPECT_NO_THROW(verify_manifest(m, manifest_to_json(m), TrustStore{entry}));
}

TEST(GenKeyCommandTest, RefusesExistingFilesUnlessForced) {
  TempDir dir;
  gen_key_in(dir, {});
  std::string before = read_text(dir / "zu-sign-key");
  const std::string refused =
      "zu-sign-key or zu-sign-key.pub already exists; pass --force to overwrite";
  EXPECT_EQ(outer_message([&] { gen_key_in(dir, {}); }), refused);
  EXPECT_EQ(read_text(dir / "zu-sign-key"), before);

  // Only the public file left: still refused.
  std::filesystem::remove(dir / "zu-sign-key");
  EXPECT_EQ(outer_message([&] { gen_key_in(dir, {}); }), refused);
  EXPECT_FALSE(std::filesystem::exists(dir / "zu-sign-key"));

  // --force replaces both with a new key, and a looser old mode is narrowed.
  write_file(dir / "zu-sign-key", "old");
  ::chmod((dir / "zu-sign-key").c_str(), 0644);
  GenKey forced;
  forced.force = true;
  forced.out = "my.key";
  gen_key_in(dir, forced);
  forced.out = std::nullopt;
  gen_key_in(dir, forced);
  EXPECT_NE(read_text(dir / "zu-sign-key"), before);
  EXPECT_TRUE(std::filesystem::exists(dir / "my.key.pub"));
  struct stat st;
  ASSERT_EQ(::stat((dir / "zu-sign-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(GenKeyCommandTest, WriteFailureNamesThePath) {
  TempDir dir;
  GenKey options;
  options.out = dir / "missing-dir" / "k";
  try {
    std::ostringstream out;
    run_command(options, out);
    FAIL() << "wrote into a missing directory";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "write private key " + options.out->string());
    try {
      std::rethrow_if_nested(e);
      FAIL() << "no cause";
    } catch (const std::exception& cause) {
      EXPECT_EQ(std::string(cause.what()), "No such file or directory (os error 2)");
    }
  }
}

struct TrustRun {
  std::string out, err, error;
};

TrustRun trust(const Trust& options) {
  TrustRun run;
  std::ostringstream out, err;
  run.error = error_chain([&] { run_command(options, out, err); });
  run.out = out.str();
  run.err = err.str();
  return run;
}

TEST(TrustCommandTest, AddsCountsAndLists) {
  TempDir dir;
  ssh_keygen(dir / "k", "ed25519", "");
  std::string line = read_text(dir / "k.pub");
  std::string raw = test::raw_key_of_pub_line(line);
  auto store = (dir / "store.json").string();

  Trust opts;
  opts.store = store;
  EXPECT_EQ(trust(opts).out, "(trust store " + store + " is empty)\n");
  EXPECT_FALSE(std::filesystem::exists(store));

  // The same key twice (as a full line and bare) is one new entry.
  opts.add_values = {line.substr(0, line.size() - 1), "  " + raw + " "};
  TrustRun run = trust(opts);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.out, "Added 1 key(s) to " + store + "\n");
  EXPECT_EQ(load_trust_store_or_empty(store), TrustStore{raw});

  // Already stored: nothing saved, nothing printed; the file is untouched.
  write_file(store, "[\"" + raw + "\"]");
  opts.add_values = {raw};
  EXPECT_EQ(trust(opts).out, "");
  EXPECT_EQ(read_text(store), "[\"" + raw + "\"]");
  // Each entry with its fingerprint, and the comment of the key line it
  // came from.
  auto listed = [&](const std::string& entry) {
    return entry + " " + entry_fingerprint(entry).value() + (entry == raw ? " test\n" : "\n");
  };
  opts.list = true;
  EXPECT_EQ(trust(opts).out, listed(raw));

  // Listing after an addition of the same run, in byte order.
  opts.add_values = {kKeyA};
  run = trust(opts);
  std::string first = std::min(raw, kKeyA), second = std::max(raw, kKeyA);
  EXPECT_EQ(run.out, "Added 1 key(s) to " + store + "\n" + listed(first) + listed(second));
}

TEST(TrustCommandTest, AddFileSkipsBadLines) {
  TempDir dir;
  auto store = (dir / "store.json").string();
  auto list = (dir / "keys.txt").string();
  write_file(list, "\n   \n# my keys\r\n" + kKeyB + "\r\nssh-ed25519 AAAA\n");
  Trust opts;
  opts.store = store;
  opts.add_file = list;
  TrustRun run = trust(opts);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.out, "Added 1 key(s) to " + store + "\n");
  std::istringstream err(run.err);
  std::string l1, l2, rest;
  std::getline(err, l1);
  std::getline(err, l2);
  std::getline(err, rest, '\0');
  EXPECT_TRUE(l1.starts_with("skipping line: decode base64 public key: ")) << l1;
  EXPECT_EQ(l2, "skipping line: ssh-agent parse len");
  EXPECT_EQ(rest, "");
  EXPECT_EQ(load_trust_store_or_empty(store), TrustStore{kKeyB});
}

TEST(TrustCommandTest, Failures) {
  TempDir dir;
  auto store = (dir / "store.json").string();
  Trust opts;
  opts.store = store;

  opts.add_values = {kKeyA, "not a key"};
  TrustRun run = trust(opts);
  EXPECT_TRUE(run.error.starts_with("parse public key 'not a key' <- decode base64 public key: "))
      << run.error;
  EXPECT_FALSE(std::filesystem::exists(store));  // nothing saved

  opts.add_values = {};
  opts.add_file = (dir / "absent.txt").string();
  EXPECT_EQ(trust(opts).error,
            "read " + opts.add_file->string() + " <- No such file or directory (os error 2)");
  write_file(*opts.add_file, "\xff\xfe");
  EXPECT_EQ(trust(opts).error,
            "read " + opts.add_file->string() + " <- stream did not contain valid UTF-8");

  write_file(store, "{}");
  opts.add_file = std::nullopt;
  EXPECT_TRUE(trust(opts).error.starts_with("invalid type: map")) << trust(opts).error;

  // A dangling link reads as a missing store but cannot be written through.
  opts.store = (dir / "link.json").string();
  std::filesystem::create_symlink(dir / "no-dir" / "store.json", opts.store);
  opts.add_values = {kKeyA};
  EXPECT_EQ(trust(opts).error,
            "save trust store " + opts.store + " <- No such file or directory (os error 2)");
}

TEST(TrustCommandTest, TildeStorePath) {
  TempDir dir;
  Trust opts;
  opts.store = "~/cfg/store.json";
  opts.add_values = {kKeyA};
  {
    ScopedEnv home("HOME", dir.path().string());
    EXPECT_EQ(trust(opts).out, "Added 1 key(s) to " + (dir / "cfg/store.json").string() + "\n");
  }
  // Without HOME the path is taken literally, below the working directory.
  ScopedEnv no_home("HOME", std::nullopt);
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  TrustRun run = trust(opts);
  std::filesystem::current_path(old);
  EXPECT_EQ(run.out, "Added 1 key(s) to ~/cfg/store.json\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "~" / "cfg" / "store.json"));
}

}  // namespace
}  // namespace zu::cli
