// The tar container reader: one front-to-back pass collects the manifest and
// the protection members, the manifest is verified, the tar stream is rebuilt
// from the source the manifest names, checked against the primary digest and
// only then handed to the caller's sink.
//
// Parity archives laid out as the writer lays them out are not held in
// memory: a first pass rebuilds the stream group by group and checks its
// digest, a second rebuilds it again, group by group, into the sink. Shard
// bytes are read from the file when a group needs them.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "container/binary_container.h"
#include "zu/container.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "hashing/hashing.h"
#include "container/restore.h"
#include "zu/signature.h"
#include "zu/tar_header.h"
#include "zu/tar_reader.h"
#include "container/container_names.h"

namespace zu {
namespace {

constexpr std::string_view kOwnPrefix = ".zu/";

bool has_own_prefix(std::string_view name) { return name.substr(0, kOwnPrefix.size()) == kOwnPrefix; }

UniqueFd open_archive(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw CoreError::io_errno(errno);
  return UniqueFd(fd);
}

// A grouped shard member: where its data lies, or its bytes when they are
// not stored as one plain run in the file.
struct GroupedMember {
  ShardLocation at;
  std::optional<std::vector<uint8_t>> bytes;
};

// What one pass over a tar container finds.
struct CollectedMembers {
  std::optional<std::string> manifest_text;
  std::optional<std::vector<uint8_t>> backup;
  std::vector<GroupedMember> grouped;
  std::vector<FlatShard> flat;
  bool any_own_member = false;
};

std::string as_text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// True when the file starts with a whole block that is a valid tar header.
bool starts_with_tar_header(int fd) {
  TarBlock block{};
  return pread_full(fd, block.data(), block.size(), 0) == block.size() && checksum_valid(block);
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
      GroupedMember g{{grouped->group, grouped->index, reader.position(), member->size}, {}};
      if (member->sparse) g.bytes = reader.read_data();
      found.grouped.push_back(std::move(g));
    } else if (auto flat = parse_flat_shard_name(name)) {
      found.flat.push_back({*flat, reader.read_data()});
    }
  }
  return found;
}

void pread_exact(int fd, uint8_t* out, size_t size, uint64_t offset) {
  if (pread_full(fd, out, size, offset) != size) throw CoreError::invalid_data("archive truncated");
}

// The grouped shards with their bytes, for the restore that holds them all.
std::vector<CollectedShard> load_grouped(int fd, std::vector<GroupedMember>& grouped) {
  std::vector<CollectedShard> out;
  out.reserve(grouped.size());
  for (GroupedMember& g : grouped) {
    CollectedShard s{g.at.group, g.at.shard, {}};
    if (g.bytes) {
      s.bytes = std::move(*g.bytes);
    } else {
      s.bytes.resize(static_cast<size_t>(g.at.size));
      pread_exact(fd, s.bytes.data(), s.bytes.size(), g.at.offset);
    }
    out.push_back(std::move(s));
  }
  return out;
}

using Emit = std::function<void(std::span<const uint8_t>)>;

// Hands the stream that `produce` emits to `sink` while it is produced: a
// second thread writes it into one end of a socket pair and this thread
// extracts or counts from the other, so the stream is never held whole.
// The producer's error comes first: a sink that fails because the stream
// stopped short only reports the consequence.
void deliver_streamed(const std::function<void(const Emit&)>& produce, const TarSink& sink) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw CoreError::io_errno(errno);
  UniqueFd reading(ends[0]);
  UniqueFd writing(ends[1]);
  int buffer = 4 << 20;  // room for a group or so; only a hint
  (void)::setsockopt(writing.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);

  // Thrown through the producer when the sink stopped reading (at the end
  // of the archive, or on its own failure, which it reports).
  struct SinkGone {};
  std::exception_ptr produce_error;
  std::thread producer([&] {
    try {
      produce([&](std::span<const uint8_t> piece) {
        size_t done = 0;
        while (done < piece.size()) {
          ssize_t n = ::send(writing.get(), piece.data() + done, piece.size() - done, MSG_NOSIGNAL);
          if (n >= 0) {
            done += static_cast<size_t>(n);
          } else if (errno == EPIPE || errno == ECONNRESET) {
            throw SinkGone{};
          } else if (errno != EINTR) {
            throw CoreError::io_errno(errno);
          }
        }
      });
    } catch (const SinkGone&) {
    } catch (...) {
      produce_error = std::current_exception();
    }
    writing.reset();
  });
  std::exception_ptr consume_error;
  try {
    consume_tar_fd(reading.get(), sink);
  } catch (...) {
    consume_error = std::current_exception();
  }
  reading.reset();
  producer.join();
  if (produce_error) std::rethrow_exception(produce_error);
  if (consume_error) std::rethrow_exception(consume_error);
}

// The parity restore without holding the stream: a first pass rebuilds
// every group and checks the stream's digest, a second rebuilds them again
// into the sink. The layout check has made the groups end exactly at
// primary_size when the manifest has one.
void restore_streamed(const ZuManifest& manifest, int fd, const std::vector<GroupedMember>& grouped,
                      const TarSink& sink) {
  std::vector<ShardLocation> shards;
  shards.reserve(grouped.size());
  for (const GroupedMember& g : grouped) shards.push_back(g.at);
  const bool check = manifest.primary_hash && manifest.primary_size;
  Sha512Hasher hasher;
  stream_tar_from_groups(manifest, fd, shards, [&](std::span<const uint8_t> piece) {
    if (check) hasher.update(piece);
  });
  if (check && hasher.hex() != *manifest.primary_hash) {
    throw CoreError::invalid_data("rebuilt stream does not match primary hash");
  }
  // Second pass: the same groups again, into the sink. Their shards are
  // checked again, so what reaches the sink is what the first pass checked
  // unless the file changed in between, which stops the stream.
  deliver_streamed(
      [&](const Emit& emit) { stream_tar_from_groups(manifest, fd, shards, emit); }, sink);
}

// The stream must be the payload primary_hash names followed by nothing but
// end-of-archive zeros, so that what is extracted is exactly the payload a
// plain tar tool sees (and `zu list` lists).
void check_primary_digest(const ZuManifest& manifest, const std::vector<uint8_t>& stream) {
  if (!manifest.primary_hash || !manifest.primary_size) return;
  const uint64_t size = *manifest.primary_size;
  if (size > stream.size() ||
      sha512_hex(std::span<const uint8_t>(stream.data(), static_cast<size_t>(size))) !=
          *manifest.primary_hash ||
      std::any_of(stream.begin() + static_cast<ptrdiff_t>(size), stream.end(),
                  [](uint8_t b) { return b != 0; })) {
    throw CoreError::invalid_data("rebuilt stream does not match primary hash");
  }
}

// What the inline payload may do for a damaged backup: an archive signed
// only over its Merkle root has no signature over primary_hash.
PayloadUse payload_use(SignedScope scope, const TrustSettings& trust) {
  PayloadUse use;
  if (scope != SignedScope::MerkleRoot) return use;
  if (trust.trust_store) {
    use.refused =
        "the backup is damaged, and the inline payload that could replace it is not covered by "
        "the archive's signatures (they bind only the block digests); re-sign an intact copy "
        "with zu sign";
  } else {
    use.on_use = [] {
      print_warning(
          "the backup is damaged; restoring from the inline payload, which the archive's "
          "signatures do not cover (unauthenticated)");
    };
  }
  return use;
}

}  // namespace

CoreError missing_manifest() { return CoreError::invalid_data("missing manifest"); }

bool is_missing_manifest(const CoreError& e) {
  return e.kind() == ErrorKind::InvalidData && e.message() == missing_manifest().message();
}

RestoreResult restore_tar_container(int fd, const TarSink& sink, const TrustSettings& trust) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw CoreError::io_errno(errno);
  CollectedMembers found = collect_members(fd);
  if (!found.manifest_text) {
    if (found.any_own_member) throw missing_manifest();
    throw CoreError::unsupported("not a zu tar");
  }
  ZuManifest manifest = manifest_from_json(*found.manifest_text);
  SignedScope scope = SignedScope::None;
  if (trust.skip_signatures) {
    check_hash_list(manifest.hashes, manifest.merkle_root);
  } else {
    scope = verify_manifest(manifest, *found.manifest_text, trust.trust_store);
  }
  // The copy list is covered by the whole-manifest signature where there
  // is one; unbound, it can only make a hard link a copy of the same bytes.
  const TarSink target = with_copies(sink, manifest.copies);

  RestoreResult result;
  result.compressed_bytes = manifest.compressed_bytes;
  result.scope = scope;
  result.kind = ContainerKind::Tar;
  const bool any_held =
      std::any_of(found.grouped.begin(), found.grouped.end(), [](const GroupedMember& g) { return g.bytes.has_value(); });
  if (manifest.groups && !any_held) {
    restore_streamed(manifest, fd, found.grouped, target);
    result.manifest = std::move(manifest);
    return result;
  }
  std::vector<uint8_t> stream;
  if (manifest.groups) {
    stream = restore_tar_from_groups(manifest, load_grouped(fd, found.grouped));
  } else if (manifest.num_parity > 0 || !found.flat.empty()) {
    stream = restore_tar_from_flat_shards(manifest, found.flat);
  } else {
    stream = restore_tar_from_backup(manifest, found.backup, found.manifest_text->size(), fd,
                                     static_cast<uint64_t>(st.st_size), payload_use(scope, trust));
  }
  found = CollectedMembers{};
  check_primary_digest(manifest, stream);
  consume_tar_stream(std::move(stream), target);
  result.manifest = std::move(manifest);
  return result;
}

RestoreResult restore_tar_container(const std::filesystem::path& archive, const TarSink& sink,
                                    const TrustSettings& trust) {
  UniqueFd fd = open_archive(archive);
  return restore_tar_container(fd.get(), sink, trust);
}
LoadedManifest load_manifest(const std::filesystem::path& archive) {
  UniqueFd fd = open_archive(archive);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw CoreError::io_errno(errno);
  if (is_binary_container(fd.get())) {
    return LoadedManifest{load_binary_manifest(fd.get(), static_cast<uint64_t>(st.st_size)),
                          ContainerKind::Binary, 0};
  }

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
