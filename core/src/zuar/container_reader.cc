// The tar container reader: one front-to-back pass collects the manifest and
// the protection members, the manifest is verified, the tar stream is rebuilt
// from the source the manifest names, checked against the primary digest and
// only then handed to the caller's sink.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "zu/binary_container.h"
#include "zu/container.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "zu/hashing.h"
#include "zu/restore.h"
#include "zu/signature.h"
#include "zu/tar_header.h"
#include "zu/tar_reader.h"
#include "zuar/container_names.h"

namespace zu {
namespace {

constexpr std::string_view kOwnPrefix = ".zu/";

bool has_own_prefix(std::string_view name) { return name.substr(0, kOwnPrefix.size()) == kOwnPrefix; }

UniqueFd open_archive(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw CoreError::io_errno(errno);
  return UniqueFd(fd);
}

// What one pass over a tar container finds.
struct CollectedMembers {
  std::optional<std::string> manifest_text;
  std::optional<std::vector<uint8_t>> backup;
  std::vector<CollectedShard> grouped;
  std::vector<FlatShard> flat;
  bool any_own_member = false;
};

std::string as_text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// True when the file starts with a whole block that is a valid tar header.
bool starts_with_tar_header(int fd) {
  TarBlock block{};
  ssize_t n;
  do {
    n = ::pread(fd, block.data(), block.size(), 0);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(block.size()) && checksum_valid(block);
}

// Reads the archive as a tar stream. Inline members are skipped without
// reading their data. A file whose first block is no tar header at all is
// not an archive of this system; damage further on (a first member cut
// short included) is reported as it is.
CollectedMembers collect_members(int fd) {
  CollectedMembers found;
  TarReader reader(fd);
  bool first = true;
  for (;;) {
    std::optional<TarMember> member;
    try {
      member = reader.next();
    } catch (const CoreError& e) {
      if (first && e.kind() == ErrorKind::InvalidData && !starts_with_tar_header(fd)) {
        throw CoreError::unsupported("not a zu tar");
      }
      throw;
    }
    first = false;
    if (!member) break;
    const std::string& name = member->path;
    if (has_own_prefix(name)) found.any_own_member = true;
    if (name == kManifestMember) {
      found.manifest_text = as_text(reader.read_data());
    } else if (name == kBackupMember) {
      found.backup = reader.read_data();
    } else if (auto grouped = parse_grouped_shard_name(name)) {
      found.grouped.push_back({grouped->group, grouped->index, reader.read_data()});
    } else if (auto flat = parse_flat_shard_name(name)) {
      found.flat.push_back({*flat, reader.read_data()});
    }
  }
  return found;
}

void check_primary_digest(const ZuManifest& manifest, const std::vector<uint8_t>& stream) {
  if (!manifest.primary_hash || !manifest.primary_size) return;
  const uint64_t size = *manifest.primary_size;
  if (size > stream.size() ||
      sha512_hex(std::span<const uint8_t>(stream.data(), static_cast<size_t>(size))) !=
          *manifest.primary_hash) {
    throw CoreError::invalid_data("rebuilt stream does not match primary hash");
  }
}

}  // namespace

RestoreResult restore_tar_container(const std::filesystem::path& archive, const TarSink& sink,
                                    const TrustSettings& trust) {
  UniqueFd fd = open_archive(archive);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw CoreError::io_errno(errno);
  CollectedMembers found = collect_members(fd.get());
  if (!found.manifest_text) {
    if (found.any_own_member) throw CoreError::invalid_data("missing manifest");
    throw CoreError::unsupported("not a zu tar");
  }
  ZuManifest manifest = manifest_from_json(*found.manifest_text);
  verify_manifest(manifest, trust.trust_store);

  std::vector<uint8_t> stream;
  if (manifest.groups) {
    stream = restore_tar_from_groups(manifest, found.grouped);
  } else if (manifest.num_parity > 0 || !found.flat.empty()) {
    stream = restore_tar_from_flat_shards(manifest, found.flat);
  } else {
    stream = restore_tar_from_backup(manifest, found.backup, found.manifest_text->size(), fd.get(),
                                     static_cast<uint64_t>(st.st_size));
  }
  found = CollectedMembers{};
  check_primary_digest(manifest, stream);
  consume_tar_stream(std::move(stream), sink);
  const uint64_t compressed = manifest.compressed_bytes;
  return RestoreResult{std::move(manifest), compressed};
}

LoadedManifest load_manifest(const std::filesystem::path& archive) {
  UniqueFd fd = open_archive(archive);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw CoreError::io_errno(errno);
  if (auto manifest = try_load_binary_manifest(fd.get(), static_cast<uint64_t>(st.st_size))) {
    return LoadedManifest{std::move(*manifest), ContainerKind::Binary, 0};
  }
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) throw CoreError::io_errno(errno);

  std::optional<std::string> text;
  uint64_t inline_files = 0;
  TarReader reader(fd.get());
  while (auto member = reader.next()) {
    if (member->path == kManifestMember) {
      text = as_text(reader.read_data());
    } else if (!has_own_prefix(member->path) && !member->is_directory()) {
      ++inline_files;
    }
  }
  if (!text) throw CoreError::invalid_data("archive has no manifest");
  return LoadedManifest{manifest_from_json(*text), ContainerKind::Tar, inline_files};
}

}  // namespace zu
