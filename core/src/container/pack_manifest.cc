/*
 * Fills a ZuManifest from the outcome of packing and signs it last. Parity mode takes shard
 * counts, per-shard digests and sizes, byte totals and groups out of the ParityOutput; duplicate
 * mode makes the single backup block both the only block and the backup record. The optional
 * incremental, copy, stripe-sum and recovery records are set from the options and arguments. The
 * primary digest and size come last before signing.
 */
#include "container/pack_manifest.h"

#include "zu/error.h"
#include "hashing/hashing.h"

namespace zu {

ZuManifest build_pack_manifest(uint64_t tar_size, uint64_t primary_size,
                               const std::string& primary_digest,
                               std::optional<ParityOutput> parity, const BackupBlock& backup,
                               const PackOptions& options, std::vector<std::string> copies,
                               std::optional<StripeSumsMeta> stripe_sums, const Signer& signer) {
  ZuManifest manifest;
  manifest.version = "1.0";
  manifest.compressed = true;
  manifest.uncompressed_sizes = {tar_size};
  const bool parity_mode = parity.has_value();
  // The stream midstate is stored only for non-compact parity archives.
  if (parity && !options.compact) manifest.stream_midstate = parity->midstate;
  if (parity) {
    manifest.block_size = options.chunk_size;
    // Counts are per archive, not per group: 3 groups with 10 data and 4 parity shards give
    // num_data 30 and num_parity 12.
    manifest.num_data = parity->groups.size() * options.data_shards;
    manifest.num_parity = parity->groups.size() * options.parity_shards;
    // `parity` is this function's own by-value copy, so moving its members out leaves the caller's
    // value alone.
    manifest.hashes = std::move(parity->hashes);
    manifest.block_sizes = std::move(parity->block_sizes);
    manifest.compressed_bytes = parity->compressed_bytes;
    manifest.groups = std::move(parity->groups);
  } else {
    manifest.block_size = options.block_size;
    manifest.num_data = 1;
    manifest.num_parity = 0;
    manifest.hashes = {backup.digest};
    manifest.block_sizes = {backup.size};
    manifest.compressed_bytes = backup.size;
    manifest.backup_hash = backup.digest;
    manifest.backup_size = backup.size;
  }
  manifest.merkle_root = compute_merkle_root(manifest.hashes).value_or("");

  // Deletions of an incremental pack.
  if (!options.deleted.empty()) manifest.incremental = IncrementalMeta{options.deleted};
  manifest.copies = std::move(copies);
  manifest.stripe_sums = std::move(stripe_sums);
  if (options.recovery_percent > 0) manifest.recovery = RecoveryMeta{options.recovery_percent};
  // The compact flag is recorded only in parity mode, even when the options ask for it in
  // duplicate mode.
  manifest.compact = options.compact && parity_mode;

  manifest.primary_hash = primary_digest;
  manifest.primary_size = primary_size;

  // Signed last: the whole-manifest signature covers every field above.
  try {
    sign_manifest(manifest, signer);
  } catch (const CoreError& e) {
    // Only a Signing failure with no required signature is downgraded; any other CoreError kind is
    // rethrown, and other exception types never reach this handler.
    if (e.kind() != ErrorKind::Signing || options.require_signature) throw;
    print_warning(std::string(e.what()) + "; the archive is written unsigned");
  }
  return manifest;
}

}  // namespace zu
