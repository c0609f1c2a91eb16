// Test-only helpers for tar streams: run GNU tar to make real ones, and patch
// header fields to craft hostile or broken ones.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "test_util.h"
#include "zu/file_util.h"

namespace zu::test {

using Bytes = std::vector<uint8_t>;

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Runs `command` in `cwd` and fails the test when it does not succeed.
inline void sh(const std::string& command, const std::filesystem::path& cwd = {}) {
  RunResult r = run_shell(command, "", cwd);
  ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.err;
}

// `tar <args> -cf OUT <inputs>` run in `cwd`; returns the archive's bytes.
inline Bytes gnu_tar(const std::filesystem::path& cwd, const std::string& args,
                     const std::string& inputs) {
  std::filesystem::path out = cwd / ".fixture.tar";
  RunResult r = run_shell("tar " + args + " -cf " + out.string() + " " + inputs, "", cwd);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Bytes bytes = read_file(out);
  std::filesystem::remove(out);
  return bytes;
}

// Writes `text` into a header field, NUL-padding the rest of the field.
inline void put_field(Bytes& tar, size_t header, size_t off, size_t len, std::string_view text) {
  std::memset(tar.data() + header + off, 0, len);
  std::memcpy(tar.data() + header + off, text.data(), std::min(len, text.size()));
}

// Writes `value` as zero-padded octal filling all but the field's last byte.
inline void put_octal(Bytes& tar, size_t header, size_t off, size_t len, uint64_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(len - 1),
                static_cast<unsigned long long>(value));
  put_field(tar, header, off, len, buf);
}

// Recomputes the checksum of the header at `header` (unsigned sum).
inline void fix_checksum(Bytes& tar, size_t header) {
  std::memset(tar.data() + header + 148, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += tar[header + i];
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06o", sum);
  std::memcpy(tar.data() + header + 148, buf, 7);
  tar[header + 148 + 7] = ' ';
}

// Appends one member in GNU form: a header with the given fields, then the
// data padded to 512 bytes. Fields not given are zero or NUL.
struct RawMember {
  std::string name;
  char type = '0';
  std::string data;
  std::string link;
  uint32_t mode = 0644;
  int64_t mtime = 0;
  uint64_t dev_major = 0, dev_minor = 0;
};

inline RawMember raw(std::string name, char type = '0', std::string data = "",
                     std::string link = "") {
  RawMember m;
  m.name = std::move(name);
  m.type = type;
  m.data = std::move(data);
  m.link = std::move(link);
  return m;
}

inline void append_raw(Bytes& tar, const RawMember& m) {
  size_t h = tar.size();
  tar.resize(h + 512, 0);
  put_field(tar, h, 0, 100, m.name);
  put_octal(tar, h, 100, 8, m.mode);
  put_octal(tar, h, 108, 8, 0);
  put_octal(tar, h, 116, 8, 0);
  put_octal(tar, h, 124, 12, m.data.size());
  put_octal(tar, h, 136, 12, static_cast<uint64_t>(m.mtime));
  tar[h + 156] = static_cast<uint8_t>(m.type);
  put_field(tar, h, 157, 100, m.link);
  std::memcpy(tar.data() + h + 257, "ustar  ", 8);
  put_octal(tar, h, 329, 8, m.dev_major);
  put_octal(tar, h, 337, 8, m.dev_minor);
  fix_checksum(tar, h);
  tar.insert(tar.end(), m.data.begin(), m.data.end());
  tar.resize((tar.size() + 511) / 512 * 512, 0);
}

// A PAX record set made of (key, value) pairs, as one member: "x" for the
// next member, "g" for every member after it.
inline void append_pax(Bytes& tar, const std::vector<std::pair<std::string, std::string>>& recs,
                       char type = 'x') {
  std::string data;
  for (const auto& [k, v] : recs) {
    size_t len = k.size() + v.size() + 3;
    size_t digits = std::to_string(len).size();
    while (std::to_string(len + digits).size() != digits) ++digits;
    data += std::to_string(len + digits) + " " + k + "=" + v + "\n";
  }
  append_raw(tar, raw("pax", type, data));
}

inline void end_archive(Bytes& tar) { tar.resize(tar.size() + 1024, 0); }

}  // namespace zu::test
