// The manifest of a freshly packed archive, built from how its tar stream
// was protected and signed last.
//
// Parity mode records the groups and one digest and size per shard, in
// archive order; duplicate mode records the one compressed backup as the
// only block, with its digest as both block and backup digest. The Merkle
// root is taken over the block digests. The signature is made only after
// every other field is set, since the whole-manifest signature covers them
// all; a signer that fails leaves the archive unsigned with a warning unless
// the options require a signature.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zu/container.h"
#include "zu/manifest.h"
#include "zu/signature.h"
#include "container/group_encoder.h"

namespace zu {

// The compressed stream of duplicate mode: its digest and length.
struct BackupBlock {
  std::string digest;
  uint64_t size = 0;
};

// `primary_digest` is the digest of the first `primary_size` bytes of the
// tar stream T. The stream is protected by `parity` when it is set, else by
// `backup`.
ZuManifest build_pack_manifest(uint64_t tar_size, uint64_t primary_size,
                               const std::string& primary_digest,
                               std::optional<ParityOutput> parity, const BackupBlock& backup,
                               const PackOptions& options, std::vector<std::string> copies,
                               std::optional<StripeSumsMeta> stripe_sums, const Signer& signer);

}  // namespace zu
