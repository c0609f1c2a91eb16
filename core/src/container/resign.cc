// Re-signing a tar container: one pass over the archive in memory finds the
// manifest member, the manifest is signed anew, and the archive is written
// again beside itself with only that member changed.

#include "zu/resign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "container/archive_output.h"
#include "container/recovery_record.h"
#include "container/binary_container.h"
#include "zu/byte_sink.h"
#include "zu/container.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "hashing/hashing.h"
#include "zu/manifest.h"
#include "zu/signature.h"
#include "zu/tar_header.h"
#include "zu/tar_reader.h"

namespace zu {
namespace {

// The archive's length: what reads reach, whatever fstat says.
uint64_t archive_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw CoreError::io_errno(errno);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint8_t probe[4096];
  while (size_t n = pread_full(fd, probe, sizeof probe, size)) size += n;
  return size;
}

// Where the manifest member lies and what it holds.
struct ManifestMember {
  uint64_t start_offset = 0;   // first extension record, or the header
  uint64_t header_offset = 0;
  uint64_t end_offset = 0;     // past its padded data
  TarBlock header{};
  std::string raw_path;
  std::string text;
};

struct ScannedArchive {
  std::optional<ManifestMember> manifest;  // the first member named like it
  std::optional<ManifestMember> copy;      // its copy as the last member, when there is one
  size_t manifest_count = 0;
  uint64_t stream_end = 0;                 // past the last member's padded data
};

ScannedArchive scan_archive(int fd) {
  ScannedArchive scanned;
  TarReader reader(fd);
  while (std::optional<TarMember> member = reader.next()) {
    scanned.stream_end = member->end_offset;
    if (member->path != kManifestMember) continue;
    ++scanned.manifest_count;
    if (member->sparse) throw CoreError::invalid_data("manifest member is stored as a sparse file");
    const std::vector<uint8_t> data = reader.read_data();
    ManifestMember found;
    found.start_offset = member->start_offset;
    found.header_offset = member->header_offset;
    found.end_offset = member->end_offset;
    found.header = member->header;
    found.raw_path = member->raw_path;
    found.text.assign(data.begin(), data.end());
    (scanned.manifest ? scanned.copy : scanned.manifest) = std::move(found);
  }
  // A copy is the last member and byte for byte the first; anything else is
  // a second manifest.
  if (scanned.copy && (scanned.copy->end_offset != scanned.stream_end ||
                       scanned.copy->text != scanned.manifest->text || scanned.manifest_count != 2)) {
    scanned.copy.reset();
  } else if (scanned.copy) {
    scanned.manifest_count = 1;
  }
  return scanned;
}

// The archive being signed: its descriptor and length.
struct Source {
  int fd = -1;
  uint64_t size = 0;
};

// Copies bytes [from, to) of the archive, a piece at a time. Only the last
// member may reach past the end of the file (its padding missing); the gap
// is written as zeros so the stream stays in whole blocks.
void copy_range(ByteSink& out, const Source& in, uint64_t from, uint64_t to) {
  const uint64_t a = std::min(from, in.size);
  const uint64_t b = std::min(to, in.size);
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(b - std::min(a, b), 1 << 20)));
  for (uint64_t at = a; at < b;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), b - at));
    if (pread_full(in.fd, piece.data(), want, at) != want) throw CoreError::plain("archive changed while it was read");
    out.write(piece.data(), want);
    at += want;
  }
  if (to > std::max(from, in.size)) write_zeros(out, to - std::max(from, in.size));
}

// The PAX global records among the extension records in [from, to): they
// apply to every later member, so they stay. The member's own records (long
// names, PAX records) go; its header is re-encoded instead.
void copy_global_records(ByteSink& out, const Source& in, uint64_t from, uint64_t to) {
  uint64_t pos = from;
  while (pos < to) {
    TarBlock h{};
    if (pread_full(in.fd, h.data(), h.size(), pos) != h.size()) throw CoreError::plain("archive changed while it was read");
    std::optional<uint64_t> size = get_numeric(h, kTarSize);
    if (!size || *size > to - pos) throw CoreError::invalid_data("invalid size field in tar header");
    const uint64_t end = std::min(to, pos + kTarBlockSize + up512(*size));
    if (get_type(h) == kTarTypePaxGlobal) copy_range(out, in, pos, end);
    pos = end;
  }
}

void write_manifest_member(ByteSink& out, const Source& in, const ManifestMember& member,
                           std::string_view text) {
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (member.start_offset == member.header_offset) {
    // The usual case: the header as read with its size and checksum updated.
    TarBlock h = member.header;
    set_size(h, data.size());
    set_checksum(h);
    write_bytes(out, h);
    write_bytes(out, data);
    write_padding(out, data.size());
    return;
  }
  copy_global_records(out, in, member.start_offset, member.header_offset);
  write_named_member(out, member.header, member.raw_path, data);
}

// The inline payload, which plain tar tools extract and which may stand in
// for a damaged backup, must be the stream the manifest names. Checked when
// the manifest is the first member, where the payload's place is fixed.
void check_inline_payload(const Source& in, const ManifestMember& member, const ZuManifest& manifest) {
  if (member.start_offset != 0 || !manifest.primary_hash || !manifest.primary_size || manifest.compact) return;
  const uint64_t offset = member.end_offset;
  const uint64_t size = *manifest.primary_size;
  if (offset > in.size || size > in.size - offset || sha512_range_hex(in.fd, offset, size) != *manifest.primary_hash) {
    throw CoreError::plain(
        "archive does not verify; nothing was signed: the inline payload does not match "
        "primary_hash");
  }
}

// A deletion list is the one field no data check can vouch for. Signing one
// that no valid whole-manifest signature covered yet makes it count: say so.
void warn_of_unsigned_deletions(const ZuManifest& manifest, std::string_view text) {
  if (!manifest.incremental || manifest.incremental->deleted.empty()) return;
  try {
    if (verify_manifest(manifest, text, std::nullopt) == SignedScope::WholeManifest) return;
  } catch (const std::exception&) {
  }
  const std::vector<std::string>& deleted = manifest.incremental->deleted;
  std::string names;
  for (size_t i = 0; i < deleted.size() && i < 10; ++i) names += (i ? ", " : "") + deleted[i];
  if (deleted.size() > 10) names += ", ...";
  print_warning("signing a deletion list that no earlier signature covered (" +
                std::to_string(deleted.size()) + " names: " + names +
                "); unpack --incremental will apply it");
}

// The archive is read once to verify it and again to copy it; a file that
// changed in between would be signed unverified. What was written is read
// back and verified in its turn, against the manifest just signed, before
// it replaces the archive.
void check_written(int fd, const ZuManifest& signed_manifest) {
  TarCounts counts;
  TrustSettings data_only;
  data_only.skip_signatures = true;
  data_only.inspect_payload = true;
  bool verified = false;
  try {
    if (::lseek(fd, 0, SEEK_SET) < 0) throw CoreError::io_errno(errno);
    const RestoreResult written = restore_tar_container(fd, TarSink::count(counts), data_only);
    verified = written.damage.empty() && written.manifest == signed_manifest;
  } catch (const CoreError&) {
  }
  if (!verified) {
    throw CoreError::plain("archive changed while it was read; nothing was signed");
  }
}

CoreError no_manifest() { return CoreError::plain("archive has no .zu/manifest.json"); }

}  // namespace

size_t resign_tar_container(const std::filesystem::path& archive, const Signer& signer) {
  UniqueFd fd = open_named_input(archive, ErrorKind::Io);
  if (is_binary_container(fd.get())) {
    throw CoreError::plain("sign is not supported for binary ZUAR containers");
  }
  // Nothing is signed that does not verify: the digest list against its
  // root, every block digest, the rebuilt stream against primary_hash, and
  // the payload plain tar tools extract. The old signatures are not asked
  // for; they are replaced. The verified manifest is the one signed; the
  // bytes are read from the same open file afterwards.
  TarCounts counts;
  TrustSettings data_only;
  data_only.skip_signatures = true;
  data_only.inspect_payload = true;
  RestoreResult restored = [&] {
    try {
      return restore_tar_container(fd.get(), TarSink::count(counts), data_only);
    } catch (const std::exception& e) {
      if (is_unsupported(e)) throw no_manifest();
      std::throw_with_nested(CoreError::plain("archive does not verify; nothing was signed"));
    }
  }();
  // A signature vouches for the bytes as they are: damage is healed first.
  if (!restored.damage.empty()) {
    throw CoreError::plain("archive is damaged (" + std::to_string(restored.damage.size()) +
                           " damaged regions); nothing was signed; heal it with zu repair first");
  }
  const ZuManifest verified = std::move(restored.manifest);
  const Source in{fd.get(), archive_length(fd.get())};
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) throw CoreError::io_errno(errno);
  const ScannedArchive scanned = scan_archive(fd.get());
  if (!scanned.manifest) throw no_manifest();
  const ManifestMember& member = *scanned.manifest;
  // The signed manifest must be the one a listing and plain tar tools see
  // first, describing the payload that follows it.
  if (scanned.manifest_count > 1) {
    throw CoreError::plain("archive holds more than one .zu/manifest.json; nothing was signed");
  }
  if (member.start_offset != 0) {
    throw CoreError::plain("the manifest is not the archive's first member; nothing was signed");
  }

  ZuManifest manifest = manifest_from_json(member.text);
  if (!(manifest == verified)) throw CoreError::plain("archive changed while it was read");
  check_inline_payload(in, member, manifest);
  warn_of_unsigned_deletions(manifest, member.text);
  sign_manifest(manifest, signer);
  if (manifest.signatures.empty()) throw CoreError::plain("no signing key available to sign with");
  const std::string text = manifest_to_json(manifest);

  // The recovery record covers the manifest, so it is taken again over the
  // new one, in its place.
  std::optional<RecoveryRecord> record;
  if (manifest.recovery) {
    record = find_recovery_record(fd.get(), in.size);
    const uint64_t before = scanned.copy ? scanned.copy->start_offset : scanned.stream_end;
    if (!record || record->covered_end < member.end_offset || record->member_end > before) {
      throw CoreError::plain("the archive's recovery record is not where it belongs; nothing was signed; "
                             "heal it with zu repair first");
    }
  }
  ArchiveOutput output(archive);
  if (record && !output.readable()) {
    throw CoreError::plain("the recovery record is taken again from the archive as written, so " +
                           archive.string() + " must be a regular file");
  }
  FdSink fd_sink(output.fd());
  CountingWriter out(fd_sink);
  copy_range(out, in, 0, member.start_offset);
  write_manifest_member(out, in, member, text);
  const uint64_t rest = scanned.copy ? scanned.copy->start_offset : scanned.stream_end;
  if (record) {
    copy_range(out, in, member.end_offset, record->covered_end);
    out.flush();
    const uint64_t end =
        append_recovery_record(output.fd(), out.count(), static_cast<unsigned>(manifest.recovery->percent));
    if (::lseek(output.fd(), static_cast<off_t>(end), SEEK_SET) < 0) throw CoreError::io_errno(errno);
    copy_range(out, in, record->member_end, rest);
  } else {
    copy_range(out, in, member.end_offset, rest);
  }
  if (scanned.copy) write_manifest_member(out, in, *scanned.copy, text);
  write_end_of_archive(out);
  out.flush();
  if (output.readable()) check_written(output.fd(), manifest);
  output.commit();
  return manifest.signatures.size();
}

}  // namespace zu
