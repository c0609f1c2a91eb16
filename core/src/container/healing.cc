/*
 * Writes a corrected copy of a damaged archive through its recovery record, then lists what that
 * copy rebuilt. heal_through_record first locates the record and checks every sector against it,
 * and returns null when there is no record or nothing is damaged. Only then is a temporary copy
 * made and filled by heal_file. Damaged covered sectors that heal_file did not report as unhealed
 * become rebuilt runs, and damage to the record's own parts adds one entry spanning the record
 * member.
 */
#include "container/healing.h"

#include <algorithm>
#include <string>

#include "container/recovery_record.h"
#include "zu/error.h"

namespace zu {
namespace {

constexpr const char* kRebuilt = "rebuilt from the recovery record";

// Runs of consecutive sectors among `sectors` (sorted), as damage in the
// file; the last sector ends at `end` at most.
void add_runs(const std::vector<uint64_t>& sectors, uint64_t end, std::vector<Damage>& out) {
  for (size_t i = 0; i < sectors.size();) {
    size_t j = i + 1;
    while (j < sectors.size() && sectors[j] == sectors[j - 1] + 1) ++j;
    // Example, with S as kRecoverySector: sectors 3,4,5,9 give the runs [3S,6S) and [9S,10S). The
    // second run is clipped to `end` when end < 10S.
    const uint64_t from = sectors[i] * kRecoverySector;
    const uint64_t to = std::min(end, (sectors[j - 1] + 1) * kRecoverySector);
    // A run starting at or past `end` gives from >= to and is dropped, so no empty or inverted
    // range is recorded.
    if (from < to) out.push_back({from, to - from, "", std::nullopt, std::nullopt, kRebuilt});
    i = j;
  }
}

}  // namespace

std::unique_ptr<HealedCopy> heal_through_record(int fd, uint64_t size) {
  const std::optional<RecoveryRecord> record = find_recovery_record(fd, size);
  if (!record) return nullptr;
  const DamageMap map = check_sectors(fd, *record);
  if (map.clean()) return nullptr;

  // Named, since the archive's own name does not tell where more room is
  // needed.
  const CoreError context = CoreError::io("cannot heal through the recovery record into a copy of the archive (" +
                                          std::to_string(size) + " bytes) in " + temp_directory().string());
  std::unique_ptr<HealedCopy> copy;
  const HealResult healed = with_context(context, [&] {
    // Creating the copy inside the lambda puts a failure to create the temporary file under
    // `context` too, not only heal_file's writes.
    copy = std::make_unique<HealedCopy>();
    return heal_file(fd, size, *record, copy->file.fd());
  });

  std::vector<uint64_t> rebuilt;
  for (const auto* list : {&map.covered.bad, &map.covered.unknown}) {
    for (uint64_t s : *list) {
      // binary_search needs healed.unhealed sorted ascending. A sector listed there stays as read
      // in the copy, so it is not reported as rebuilt.
      if (!std::binary_search(healed.unhealed.begin(), healed.unhealed.end(), s)) rebuilt.push_back(s);
    }
  }
  // The bad and unknown lists are concatenated, so the result is sorted before add_runs, which
  // only joins neighbours that are adjacent in the vector.
  std::sort(rebuilt.begin(), rebuilt.end());
  std::vector<Damage>& damage = copy->damage;
  add_runs(rebuilt, record->covered_end, damage);
  // Any damage to the record itself, to either table page set, or to its head or tail, adds one
  // entry from covered_end to member_end, not one per part.
  if (!map.recovery.empty() || !map.table_pages_a.empty() || !map.table_pages_b.empty() ||
      !map.head_intact || !map.tail_intact) {
    damage.push_back({record->covered_end, record->member_end - record->covered_end,
                      std::string(kRecoveryMember), std::nullopt, std::nullopt,
                      "damaged (zu repair writes the record again)"});
  }
  return copy;
}

}  // namespace zu
