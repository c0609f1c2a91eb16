// Healing a damaged tar container in place (`zu repair`).
#pragma once

#include <filesystem>
#include <vector>

#include "zu/container.h"

namespace zu {

struct RepairResult {
  // Nothing was damaged: the file was not written.
  bool intact = true;
  // The regions healed, in file order.
  std::vector<Damage> repaired;
  // The healed file ends with the manifest's copy (false: an archive
  // written before the copy existed keeps that layout).
  bool manifest_copy = false;
};

// Verifies the tar container at `archive` under `trust` (the payload is
// always compared with the verified stream) and, when anything is damaged,
// writes it again exactly as the writer wrote it: the manifest member from
// the manifest text that verified, the payload from the verified stream, the
// shards and the backup from their intact bytes, rebuilt through parity or,
// as a last resort, compressed again when that reproduces their digests.
// The healed file is written beside the archive, verified once more and
// renamed over it; on any failure the archive is left as it was. Throws
// CoreError: the restore's error when the archive does not verify, "repair
// is not supported for binary ZUAR containers", "not a zu tar", a refusal
// of the flat shard layout, and what keeps a block from being rebuilt.
// `progress`, when given, is told of each restore pass over the archive
// (the check, and after a repair the check of the healed file).
RepairResult repair_tar_container(const std::filesystem::path& archive, const TrustSettings& trust,
                                  Progress* progress = nullptr);

}  // namespace zu
