// The rebuild behind `append` and `update`: an archive cannot grow in place,
// so its tar stream is restored, merged with the stream of an input
// directory, and stored again as a new archive over the old file, protected
// and signed like a freshly packed one.
#pragma once

#include <cstdint>
#include <filesystem>

#include "zu/container.h"
#include "zu/manifest.h"
#include "zu/signer.h"

namespace zu {

struct RebuildRequest {
  std::filesystem::path archive;
  std::filesystem::path input;
  // Shard counts and chunk size for parity archives, and the exclude globs
  // applied to the input's member names. `parity` is not used: the archive
  // keeps its own protection mode.
  PackOptions options;
  Signer signer;  // empty: the rebuilt archive is unsigned
  // How the old archive is checked: a configured store must trust it, so
  // that a trusted key never signs content the store would refuse.
  TrustSettings trust;
  bool update = false;  // replace only members whose incoming time is newer
};

struct RebuildResult {
  ZuManifest manifest;     // the new archive's manifest
  uint64_t tar_bytes = 0;  // size of the merged tar stream, end blocks included
  // Parity groups taken over from the old archive with their shards, not
  // encoded again: the leading groups whose bytes the new stream repeats.
  uint64_t reused_groups = 0;
  // The old archive was extended: its payload and shards up to its last
  // group were carried over unread instead of restored and written again.
  bool extended = false;
};

// Rebuilds the archive (binary or tar container) with the input directory's
// members merged in. The new archive is assembled beside the old one and
// renamed over it only when complete, so a failure at any point leaves the
// old archive as it was.
//
// When the incoming members only add to a parity archive's members (none
// replaced), the archive is extended: its manifest is verified (every
// signature and request.trust; a signer given must have signed it whole),
// its last group is restored and checked, its payload is digested against
// the digest state the manifest records for that group and against
// primary_hash, and the payload and shards before that group are copied
// as they stand, the shards unread. Damage in those shards stays what it
// was: recorded digests flag it and the parity rebuilds it. Any other
// archive, or one whose extension cannot be proven, is verified and
// restored completely and written afresh.
// Throws CoreError: the readers', the verification's and the walk's errors.
RebuildResult rebuild_archive(const RebuildRequest& request);

}  // namespace zu
