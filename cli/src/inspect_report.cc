/*
 * Formats what zu stats and zu verify print, in text and as JSON. Small helpers turn a manifest
 * into the derived numbers both forms share. The uncompressed size is the first entry of
 * uncompressed_sizes. The inline-file count exists only for tar containers. The signature count
 * takes the signature list when it has entries, otherwise the single signature. Overhead is a
 * rounded percentage. Fields that do not apply appear as null in JSON and are left out of the
 * text.
 */
#include "inspect_report.h"

#include <optional>
#include <vector>

#include "zu/json.h"

namespace zu::cli {
namespace {

uint64_t uncompressed_bytes(const ZuManifest& m) {
  return m.uncompressed_sizes.empty() ? 0 : m.uncompressed_sizes[0];
}

// The nullopt case makes the text form drop the line and the JSON form write null.
std::optional<uint64_t> inline_files(const LoadedManifest& loaded) {
  if (loaded.kind != ContainerKind::Tar) return std::nullopt;
  return loaded.inline_files;
}

// The first `n` characters of UTF-8 `text` followed by U+2026, or the whole
// text when it has at most `n` characters.
std::string abbreviate(const std::string& text, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only lead bytes count. With n = 2,
    // "héllo" returns "hé…": 'h' counts 1, the two bytes of 'é' count once, and the cut comes at
    // the first 'l'.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == n) return text.substr(0, i) + "\u2026";
    ++chars;
  }
  // Reached when text has at most n characters, so no ellipsis is added.
  return text;
}

}  // namespace

bool is_signed(const ZuManifest& m) { return m.signature.has_value() || !m.signatures.empty(); }

uint64_t signature_count(const ZuManifest& m) {
  // When both forms are present, the list wins and the single signature is not added.
  if (!m.signatures.empty()) return m.signatures.size();
  return m.signature ? 1 : 0;
}

int64_t overhead_percent(const LoadedManifest& loaded) {
  const uint64_t input = uncompressed_bytes(loaded.manifest);
  // An empty stream gives 0, which avoids a division by zero.
  if (input == 0) return 0;
  // Long double keeps archive_bytes - input from wrapping when the archive is smaller than its
  // input.
  const long double ratio =
      (static_cast<long double>(loaded.archive_bytes) - static_cast<long double>(input)) * 100 / input;
  // Rounds half away from zero. For example, 1005 bytes against 1000 gives 0.5, which becomes +1.
  // 900 against 1000 gives -10.
  return static_cast<int64_t>(ratio < 0 ? ratio - 0.5L : ratio + 0.5L);
}

std::string size_summary(const LoadedManifest& loaded) {
  const int64_t overhead = overhead_percent(loaded);
  // Only a non-negative overhead needs an explicit "+", since to_string already writes the minus
  // of a negative one.
  return std::to_string(loaded.archive_bytes) + " bytes on disk (payload " + std::to_string(loaded.payload_bytes) +
         ", protection " + std::to_string(loaded.protection_bytes) + "), " + (overhead >= 0 ? "+" : "") +
         std::to_string(overhead) + " % against the uncompressed stream\n";
}

std::string stats_text(const std::string& path, const LoadedManifest& loaded, bool long_format) {
  const ZuManifest& m = loaded.manifest;
  std::string out = "Archive  " + path + "\n";
  out += "  version         : " + m.version + "\n";
  out += "  data / parity   : " + std::to_string(m.num_data) + " / " +
         std::to_string(m.num_parity) + "\n";
  if (m.groups) out += "  parity groups   : " + std::to_string(m.groups->size()) + "\n";
  out += "  compressed      : " + std::to_string(m.compressed_bytes) + " bytes\n";
  out += "  uncompressed    : " + std::to_string(uncompressed_bytes(m)) + " bytes\n";
  if (auto count = inline_files(loaded)) {
    out += "  inline files    : " + std::to_string(*count) + "\n";
  }
  out += std::string("  signed          : ") + (is_signed(m) ? "yes" : "no") + "\n";
  // The short form ends after the signed line. --long adds the size on disk, the payload and
  // protection for tar containers, and the overhead.
  if (!long_format) return out;
  const int64_t overhead = overhead_percent(loaded);
  out += "  on disk         : " + std::to_string(loaded.archive_bytes) + " bytes\n";
  if (loaded.kind == ContainerKind::Tar) {
    out += "  payload         : " + std::to_string(loaded.payload_bytes) + " bytes" +
           (m.compact ? " (compact: none inline)\n" : " (the files as tar stores them)\n");
    out += "  protection      : " + std::to_string(loaded.protection_bytes) + " bytes\n";
  }
  out += "  overhead        : " + std::string(overhead >= 0 ? "+" : "") + std::to_string(overhead) +
         " % against the uncompressed stream\n";
  return out;
}

std::string stats_json(const LoadedManifest& loaded) {
  const ZuManifest& m = loaded.manifest;
  JsonWriter w;
  w.begin_object();  // keys in ascending byte order
  w.key("archive_bytes");
  w.write_uint(loaded.archive_bytes);
  w.key("compressed_bytes");
  w.write_uint(m.compressed_bytes);
  w.key("groups");
  // A manifest without groups writes null instead of omitting the key, so every key is always
  // present.
  if (m.groups) {
    w.write_uint(m.groups->size());
  } else {
    w.write_null();
  }
  w.key("inline_files");
  if (auto count = inline_files(loaded)) {
    w.write_uint(*count);
  } else {
    w.write_null();
  }
  w.key("merkle_root");
  w.write_string(m.merkle_root);
  w.key("num_data");
  w.write_uint(m.num_data);
  w.key("num_parity");
  w.write_uint(m.num_parity);
  w.key("overhead_percent");
  w.write_int(overhead_percent(loaded));
  w.key("payload_bytes");
  if (loaded.kind == ContainerKind::Tar) {
    w.write_uint(loaded.payload_bytes);
  } else {
    w.write_null();
  }
  w.key("protection_bytes");
  if (loaded.kind == ContainerKind::Tar) {
    w.write_uint(loaded.protection_bytes);
  } else {
    w.write_null();
  }
  w.key("signature_count");
  w.write_uint(signature_count(m));
  w.key("signed");
  w.write_bool(is_signed(m));
  w.key("uncompressed_bytes");
  w.write_uint(uncompressed_bytes(m));
  w.key("version");
  w.write_string(m.version);
  w.end_object();
  return w.take() + "\n";
}

std::string verify_report(const std::string& path, const ZuManifest& m, const TarCounts& counts,
                          bool trust_enforced, bool verbose) {
  std::string out = "OK  " + path + "\n";
  out += "  manifest version : " + m.version + "\n";
  out += "  data / parity    : " + std::to_string(m.num_data) + " / " +
         std::to_string(m.num_parity) + "\n";
  if (m.groups) out += "  parity groups    : " + std::to_string(m.groups->size()) + "\n";
  out += "  files restored   : " + std::to_string(counts.files) + "\n";
  out += "  dirs restored    : " + std::to_string(counts.directories) + "\n";
  out += "  uncompressed     : " + std::to_string(counts.bytes) + " bytes\n";
  out += "  merkle root      : " + abbreviate(m.merkle_root, 16) + "\n";
  // An unsigned manifest stops here, so the trust wording below never appears for it.
  if (!is_signed(m)) {
    out += "  signatures       : none\n";
    return out;
  }
  out += "  signatures       : " + std::to_string(signature_count(m)) +
         (trust_enforced ? " verified, trusted\n" : " verified (trust not enforced)\n");
  if (verbose) {
    // Wrapped in a vector so the loop covers both forms. When the list is empty, the single
    // signature is shown, matching signature_count.
    const std::vector<Signature> single =
        m.signature ? std::vector<Signature>{*m.signature} : std::vector<Signature>{};
    for (const Signature& s : m.signatures.empty() ? single : m.signatures) {
      out += "    - " + s.algorithm + " " + s.public_key + "\n";
    }
  }
  return out;
}

std::string damage_text(const Damage& d) {
  // An empty member name means the damage lies outside any member.
  std::string out = d.member.empty() ? std::string("tar stream") : d.member;
  // Group and shard are shown only when both are known. For example: "a.txt (group 2, shard 5) at
  // offset 1024 (512 bytes): problem".
  if (d.group && d.shard) {
    out += " (group " + std::to_string(*d.group) + ", shard " + std::to_string(*d.shard) + ")";
  }
  if (d.length > 0) {
    out += " at offset " + std::to_string(d.offset) + " (" + std::to_string(d.length) + " bytes)";
  }
  return out + ": " + d.problem;
}

std::string damage_report(const std::string& path, const std::vector<Damage>& damage) {
  // Returns nothing for a clean archive, so verify writes nothing to standard error.
  if (damage.empty()) return "";
  std::string out;
  for (const Damage& d : damage) out += "damage: " + damage_text(d) + "\n";
  const size_t n = damage.size();
  out += std::to_string(n) + (n == 1 ? " damaged region" : " damaged regions") +
         ", all worked around; run zu repair " + path + " to heal the file\n";
  return out;
}

std::string verify_json(const std::string& path, const std::vector<Damage>& damage,
                        const std::optional<std::string>& error) {
  JsonWriter w;
  w.begin_object();
  w.key("archive");
  w.write_string(path);
  w.key("ok");
  // ok is true exactly when no error was passed. The failure path in verify passes an empty damage
  // list together with the error.
  w.write_bool(!error);
  w.key("damage");
  w.begin_array();
  for (const Damage& d : damage) {
    w.begin_object();
    w.key("offset");
    w.write_uint(d.offset);
    w.key("length");
    w.write_uint(d.length);
    w.key("member");
    w.write_string(d.member);
    w.key("group");
    d.group ? w.write_uint(*d.group) : w.write_null();
    w.key("shard");
    d.shard ? w.write_uint(*d.shard) : w.write_null();
    w.key("problem");
    w.write_string(d.problem);
    w.end_object();
  }
  w.end_array();
  w.key("error");
  error ? w.write_string(*error) : w.write_null();
  w.end_object();
  return w.take() + "\n";
}

}  // namespace zu::cli
