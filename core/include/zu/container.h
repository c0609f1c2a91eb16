// The tar container: the archive file that `pack` writes and `unpack`,
// `verify`, `list` and `stats` read.
//
// Layout (itself a valid tar file): the manifest member ".zu/manifest.json",
// then the archived tar stream copied verbatim without its end blocks (the
// primary payload, starting at 512 + up512(manifest length)), then either one
// shard member per parity shard (".zu/groups/{g}/shard.{iii}.bin", group by
// group, shard 0 first) or the duplicate backup ".zu/backup.tar.zst", then the
// two zero end blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zu/error.h"
#include "zu/extract.h"
#include "zu/manifest.h"
#include "zu/progress.h"
#include "zu/signature.h"
#include "zu/signer.h"
#include "zu/tar_writer.h"
#include "zu/trust_store.h"

namespace zu {

// Fixed protection settings used by every writer of this system.
inline constexpr uint64_t kDataShards = 4;
inline constexpr uint64_t kParityShards = 2;
inline constexpr uint64_t kChunkSize = 1048576;
inline constexpr uint64_t kBlockSize = 1048576;

// Names of the container's own members.
inline constexpr const char* kManifestMember = ".zu/manifest.json";
inline constexpr const char* kBackupMember = ".zu/backup.tar.zst";

// Writer settings, filled by the pack driver.
struct PackOptions {
  bool parity = true;                  // false: duplicate backup mode
  uint64_t data_shards = kDataShards;  // K
  uint64_t parity_shards = kParityShards;  // M
  uint64_t chunk_size = kChunkSize;    // C, stored as block_size in parity mode
  uint64_t block_size = kBlockSize;    // stored as block_size in duplicate mode
  // When present, exactly these roots are archived in order and the input
  // path is not walked as a whole (files-from lists, incremental plans).
  std::optional<std::vector<TarRoot>> roots;
  // The same, handed out one by one (an incremental plan); when set it is
  // used instead of `roots` and must outlive the call.
  const RootSource* root_source = nullptr;
  std::vector<std::string> exclude;
  bool xattrs = false;
  bool verbose = false;
  std::vector<std::string> deleted;    // incremental deletions; empty otherwise
  // A signer that cannot sign (an SSH agent that refuses) fails the pack
  // when set; otherwise the archive is written unsigned after a warning.
  bool require_signature = true;
  // Hard-link members of a finished stream that stand for copies of
  // identical content (write_tar_container_from_stream only; a walked
  // stream reports its own).
  std::vector<std::string> copies;
  // Threads that encode parity groups; 0 picks one per core (up to 4). The
  // archive is the same whatever the count.
  size_t worker_threads = 0;
  // Recovery sectors for this many per cent of the archive's 4 KiB sectors
  // (1..100), in a recovery record; 0 writes none.
  unsigned recovery_percent = 0;
  // Parity mode without the inline payload: plain tar tools then see only
  // the archive's own members.
  bool compact = false;
  // Told of the stream as it is written (a first pass, over the stream's
  // expected size) and, in duplicate mode, of its compression (a second);
  // caller-owned, may be null.
  Progress* progress = nullptr;
};

struct PackResult {
  ZuManifest manifest;
  uint64_t tar_bytes = 0;  // size of the whole tar stream, end blocks included
  uint64_t reused_groups = 0;  // rebuilds: groups taken over from the old archive
};

// Packs `input` (or options.roots) into the tar container at `output`.
// The archive is assembled in a temporary file beside `output` and renamed
// over it only when complete, so a failure never leaves a partial archive
// nor disturbs an existing one. Outputs that exist and are not regular files
// (a device, a pipe) are written directly. The manifest is signed with both
// signature sets (sign_manifest) when there is a signer. Throws CoreError,
// or the signing error when the signer cannot sign and
// options.require_signature is set.
PackResult write_tar_container(const std::filesystem::path& input,
                               const std::filesystem::path& output, const PackOptions& options,
                               const Signer& signer = {});

// The same container built from a finished tar stream held in memory (with
// its inventory, required in parity mode), as the rebuilds of append and
// update need. `options.roots`, `exclude`, `xattrs` and `verbose` play no
// part here.
PackResult write_tar_container_from_stream(std::span<const uint8_t> stream,
                                           const std::optional<std::vector<InventoryEntry>>& inventory,
                                           const std::filesystem::path& output,
                                           const PackOptions& options, const Signer& signer = {});

// How a reader checks the manifest. `trust_store`, when present, holds the
// accepted public-key texts; a signed archive must then carry one of them.
struct TrustSettings {
  std::optional<TrustStore> trust_store;
  // Only the data is checked (the digest list against its root, the blocks,
  // the stream), not the signatures: for re-signing, which replaces them.
  bool skip_signatures = false;
  // Also compare the inline payload with the verified stream, so that the
  // damage report names damage the restore itself does not need to read
  // (verify and repair; an unpack skips the extra read).
  bool inspect_payload = false;
};

// One damaged place of an archive that was restored nonetheless.
struct Damage {
  uint64_t offset = 0;  // in the archive file
  uint64_t length = 0;
  std::string member;   // the member it lies in; empty when unknown
  std::optional<uint64_t> group;
  std::optional<uint64_t> shard;
  // What is wrong: "unreadable tar header", "digest mismatch", "missing",
  // "does not match the verified stream", "does not verify", ...
  std::string problem;
};

enum class ContainerKind { Binary, Tar, PlainTar };

struct RestoreResult {
  ZuManifest manifest;  // a plain tar has none: version "1.0" and nothing else
  std::string manifest_text;  // tar containers: the copy of the manifest used, as stored
  uint64_t compressed_bytes = 0;
  // What the manifest's verified signatures vouch for. Fields beyond the
  // block digests (the deletions, primary_hash) are authenticated only with
  // WholeManifest; a caller applying them otherwise must say so or refuse.
  SignedScope scope = SignedScope::None;
  ContainerKind kind = ContainerKind::Tar;
  // Damage found on the way, in file order: the restore got around it.
  std::vector<Damage> damage;
};

// What an extraction needs to know of the archive before it begins: called
// with the manifest that verified and what its signatures vouch for, once
// the whole archive has been checked and before the first member reaches
// the destination. Its error stops the restore with nothing extracted.
using BeforeExtraction = std::function<void(const ZuManifest&, SignedScope)>;

// `sink` as a reader of an archive with `manifest` hands it the checked
// stream: the manifest's copy members applied to an extraction, and
// `before`, when set, bound to the manifest and `scope` and run before the
// extraction starts. `before` and `manifest` must outlive the sink's use.
TarSink extraction_sink(const TarSink& sink, const ZuManifest& manifest, SignedScope scope,
                        const BeforeExtraction& before);

// Restores the tar container at `archive` into `sink`. The tar stream is
// rebuilt (repairing lost or damaged shards where parity allows), checked
// against the manifest, and only then handed to the sink, so nothing reaches
// a destination from a damaged archive. A file that is not an archive of
// this system fails with CoreError(Unsupported, "not a zu tar").
RestoreResult restore_tar_container(const std::filesystem::path& archive, const TarSink& sink,
                                    const TrustSettings& trust = {});
// The same over an open archive file (read by position).
RestoreResult restore_tar_container(int fd, const TarSink& sink, const TrustSettings& trust = {},
                                    const BeforeExtraction& before = {});

// The error of a tar that holds members under ".zu/" but no manifest:
// "invalid data: missing manifest". Built here only, so that a reader of
// the error can recognise it (is_missing_manifest).
CoreError missing_manifest();
bool is_missing_manifest(const CoreError& e);

// Whether the open file `fd` is an archive of this system, judged from its
// first bytes: a binary container by its magic, or a tar whose first member
// is the manifest. Read by position; a damaged start is not recognised.
bool is_zu_archive(int fd);

// Whether the open file `fd` is an ISO 9660 image ("CD001" in the first
// volume descriptor, after 32 KiB of system area).
bool is_iso9660_image(int fd);

// Which kinds of input a command accepts besides the two containers.
enum class PlainTarInput { Refused, Accepted };

// The one way the commands open an archive to restore it. The kind is
// recognised from the file itself: a binary container by its magic (unless
// the file starts with a tar header), else a tar container, else, where
// `plain` accepts it, a plain or compressed tar stream (which carries no
// manifest and no protection). The errors of the kind recognised are the
// ones reported; with plain tar refused, a file that is no container fails
// with CoreError(Unsupported, "not a zu tar"). A plain or compressed tar is
// read and decoded as it is extracted, a piece at a time, whatever the
// selection (which reads it once before, for the names its hard links
// point to); a decoding error is reported before whatever the sink made of the stream
// it cut short, and members extracted before it stay. `before` runs as
// extraction_sink says (for a plain tar with the empty manifest and
// SignedScope::None).
RestoreResult restore_archive(const std::filesystem::path& archive, const TarSink& sink,
                              const TrustSettings& trust, PlainTarInput plain,
                              const BeforeExtraction& before = {});

// The members `zu list` shows for the archive at `archive`, handed to
// `on_member` in stream order: for a tar container, its visible payload
// when the payload matches the manifest's primary_hash (so the listing is
// exactly what unpack extracts; the payload is read twice, for its digest,
// then for its headers), otherwise the stream restored from the protection
// data, with `on_mismatch` called first (not for a compact archive, which
// has no visible payload); for a plain or compressed tar, its members. A
// binary container fails with "list is not supported for binary ZUAR
// containers; use unpack". Memory does not grow with the archive, except
// for duplicate-mode restores, which hold the stream. Compressed input is
// decoded as it is listed.
void list_archive_members(const std::filesystem::path& archive,
                          const std::function<void(const TarMember&)>& on_member,
                          const std::function<void(const std::string&)>& on_mismatch);

struct LoadedManifest {
  ZuManifest manifest;
  ContainerKind kind = ContainerKind::Tar;
  uint64_t inline_files = 0;  // tar kind: members outside ".zu/" that are not directories
  // Where the archive's bytes go: its size on disk, and (tar kind) the
  // members of the inline payload and the protection members (".zu/" ones
  // other than the manifest), each with its headers and padding.
  uint64_t archive_bytes = 0;
  uint64_t payload_bytes = 0;
  uint64_t protection_bytes = 0;
};

// Reads only the manifest (binary container header first, then a tar scan).
// No digest, signature or parity test is made.
LoadedManifest load_manifest(const std::filesystem::path& archive);

}  // namespace zu
