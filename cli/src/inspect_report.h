// The reports of `zu stats` and `zu verify`, built from a manifest (and, for
// verify, the counts of the restored stream) as the exact text printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zu/container.h"
#include "zu/extract.h"
#include "zu/manifest.h"

namespace zu::cli {

// A manifest is signed when it has `signature` or a non-empty `signatures`.
bool is_signed(const ZuManifest& manifest);
// The length of `signatures` when non-empty, else 1 with `signature`, else 0.
uint64_t signature_count(const ZuManifest& manifest);

// The lines of `zu stats` for the archive at `path`; `long_format` adds
// where its bytes go: its size on disk, the inline payload, the protection
// members, and its overhead against the uncompressed stream.
std::string stats_text(const std::string& path, const LoadedManifest& loaded, bool long_format = false);
// The archive's size against its uncompressed stream, in whole per cent
// (rounded; negative when smaller).
int64_t overhead_percent(const LoadedManifest& loaded);

// One line on where a new archive's bytes go, for pack -v.
std::string size_summary(const LoadedManifest& loaded);

// The statistics object of `zu stats --json`, keys in ascending byte order,
// followed by one line feed.
std::string stats_json(const LoadedManifest& loaded);

// The report of a successful `zu verify`. `trust_enforced` tells whether a
// trust store was configured; `verbose` adds one line per signature.
std::string verify_report(const std::string& path, const ZuManifest& manifest,
                          const TarCounts& counts, bool trust_enforced, bool verbose);

// One damaged region as the damage report words it, without a prefix or
// line feed: "{member} (group G, shard S) at offset N (L bytes): {problem}".
std::string damage_text(const Damage& damage);

// The damage an archive was restored in spite of, for standard error: one
// line per damaged region, "damage: {member} (group G, shard S) at offset
// N (L bytes): {problem}", then a summary telling how to heal it. Empty when
// there is none.
std::string damage_report(const std::string& path, const std::vector<Damage>& damage);

// `zu verify --json`: {"archive", "ok", "damage": [...], "error"} and a line
// feed.
// `error` is the failure's report when the archive did not verify.
std::string verify_json(const std::string& path, const std::vector<Damage>& damage,
                        const std::optional<std::string>& error);

}  // namespace zu::cli
