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
};

// Rebuilds the archive (binary or tar container) with the input directory's
// members merged in. The old archive is verified (Merkle root, every
// signature and request.trust) and restored completely before anything is
// written; the new archive is assembled beside it and renamed over it only
// when complete, so a failure at any point leaves the old archive as it was.
// Throws CoreError: the readers', the verification's and the walk's errors.
RebuildResult rebuild_archive(const RebuildRequest& request);

}  // namespace zu
