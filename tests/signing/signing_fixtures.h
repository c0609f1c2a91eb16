// Fixtures shared by the signing tests: key files made by the real OpenSSH
// and OpenSSL tools.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "test_util.h"
#include "signing/base64.h"

namespace zu::test {

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs a shell command that must succeed.
inline std::string must_run(const std::string& command) {
  RunResult r = run_shell(command);
  EXPECT_EQ(r.exit_code, 0) << command << "\n" << r.err;
  return r.out;
}

// Makes a key pair with ssh-keygen; `extra` adds options such as "-Z cipher".
inline void ssh_keygen(const std::filesystem::path& path, const std::string& type,
                       const std::string& passphrase, const std::string& extra = "") {
  must_run("ssh-keygen -q -t " + type + " -N " + shell_quote(passphrase) + " -C test " + extra +
           " -f " + shell_quote(path.string()) + " </dev/null");
}

// Base64 of the raw 32-byte key in an "ssh-ed25519 BLOB comment" line.
inline std::string raw_key_of_pub_line(const std::string& line) {
  size_t start = line.find(' ') + 1;
  size_t end = line.find_first_of(" \n", start);
  auto blob = base64_decode(line.substr(start, end - start));
  std::vector<uint8_t> raw(blob.end() - 32, blob.end());
  return base64_encode(raw);
}

}  // namespace zu::test
