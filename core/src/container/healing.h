// Healing through an archive's recovery record. When the record finds
// damaged sectors, the archive is written again into a temporary file with
// every sector the record can rebuild put right, and the readers go on
// from that copy; the archive itself is never changed here.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "container/temp_cleanup.h"
#include "zu/container.h"
#include "zu/file_util.h"

namespace zu {

struct HealedCopy {
  HealedCopy() : file(temp_directory(), "zu-healed-", ErrorKind::Io), guard(file.path()) {}

  TempFile file;
  TempCleanupGuard guard;
  // The regions the record rebuilt, in file order: runs of covered sectors
  // and the record's own damaged parts. Sectors it could not rebuild are
  // left as read for the readers to meet.
  std::vector<Damage> damage;
};

// The healed copy of the archive open as `fd` (`size` bytes), or nothing
// when it has no recovery record or the record finds no damage. The copy
// lies in the temporary directory and is as large as the archive. Throws
// CoreError on read and write failures.
std::unique_ptr<HealedCopy> heal_through_record(int fd, uint64_t size);

// restore_tar_container over `fd`, healing through the archive's record
// when and as it does; the healed copy, when one was made, is handed to
// `healed` for the caller to read on from, and the damage the record
// rebuilt is then in healed->damage only, not in the result.
RestoreResult restore_healing(int fd, const TarSink& sink, const TrustSettings& trust,
                              std::unique_ptr<HealedCopy>& healed, const BeforeExtraction& before = {});

}  // namespace zu
