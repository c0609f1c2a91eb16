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
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/saturating.h"
#include "base/zstd_decoder.h"
#include "container/backup_frames.h"
#include "container/binary_container.h"
#include "container/healing.h"
#include "container/member_scan.h"
#include "container/ordered_work.h"
#include "container/recovery_record.h"
#include "container/stream_source.h"
#include "container/stripe_sums.h"
#include "container/temp_cleanup.h"
#include "zu/container.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "hashing/hashing.h"
#include "container/restore.h"
#include "tar_stream/stream_delivery.h"
#include "zu/signature.h"
#include "zu/tar_header.h"
#include "zu/tar_reader.h"
#include "container/container_names.h"

namespace zu {
namespace {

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

using Emit = StreamEmit;

// Where the inline payload lies and what it may stand in for.
struct PayloadSource {
  int fd = -1;
  uint64_t file_size = 0;
  uint64_t start = 0;  // of the payload in the file
  PayloadUse use;
  bool inspect = false;
};

// Notes the 512-byte blocks of the inline payload at stream offset `at`
// that differ from `verified` (or are missing from the file), merged into
// ranges. The payload is read a piece at a time into a buffer each thread
// keeps, and a piece that matches whole is done with one comparison.
void note_payload_damage(const PayloadSource& payload, uint64_t at, std::span<const uint8_t> verified,
                         std::vector<Damage>& damage) {
  constexpr size_t kPiece = size_t{1} << 20;  // a multiple of the block size
  thread_local std::unique_ptr<uint8_t[]> stored;
  if (!stored) stored.reset(new uint8_t[kPiece]);  // not zeroed: every byte compared is read first
  const uint64_t offset = payload.start + at;
  constexpr uint64_t kNoRun = UINT64_MAX;
  uint64_t from = kNoRun;  // where the differing run being noted starts
  auto close = [&](uint64_t end) {
    if (from == kNoRun) return;
    damage.push_back({offset + from, end - from, "payload", std::nullopt, std::nullopt,
                      "does not match the verified stream"});
    from = kNoRun;
  };
  for (size_t p = 0; p < verified.size(); p += kPiece) {
    const size_t size = std::min(kPiece, verified.size() - p);
    const size_t got = pread_full(payload.fd, stored.get(), size, offset + p);
    if (got == size && std::memcmp(stored.get(), verified.data() + p, size) == 0) {
      close(p);
      continue;
    }
    for (size_t b = 0; b < size; b += kTarBlockSize) {
      const size_t n = std::min<size_t>(kTarBlockSize, size - b);
      const bool same = b + n <= got && std::memcmp(stored.get() + b, verified.data() + p + b, n) == 0;
      if (same) {
        close(p + b);
      } else if (from == kNoRun) {
        from = p + b;
      }
    }
  }
  close(verified.size());
}

// The parity restore without holding the stream: a first pass rebuilds
// every group and checks the stream's digest, a second rebuilds them again
// into the sink. The layout check has made the groups end exactly at
// primary_size when the manifest has one. A group its shards cannot rebuild
// is taken from the inline payload where the signatures allow; the stream's
// digest then vouches for it, and the second pass takes the same bytes
// only when they hash as they did in the first.
void restore_streamed(const ZuManifest& manifest, const std::vector<GroupedMember>& grouped,
                      const PayloadSource& payload, const StripeSums& sums, const TarSink& sink,
                      std::vector<Damage>& damage) {
  const int fd = payload.fd;
  std::vector<ShardLocation> shards;
  shards.reserve(grouped.size());
  for (const GroupedMember& g : grouped) shards.push_back(g.at);
  const bool check = manifest.primary_hash && manifest.primary_size;

  // The group's range of the inline payload, when the manifest places one
  // and the file holds it.
  auto read_payload = [&](const GroupMeta& g, std::vector<uint8_t>& bytes) {
    if (!check || manifest.compact || g.uncompressed_len > *manifest.primary_size ||
        g.offset > *manifest.primary_size - g.uncompressed_len) {
      return false;
    }
    if (bytes.size() < g.uncompressed_len) bytes.resize(static_cast<size_t>(g.uncompressed_len));
    const size_t n = static_cast<size_t>(g.uncompressed_len);
    return pread_full(fd, bytes.data(), n, payload.start + g.offset) == n;
  };
  std::map<uint64_t, std::string> from_payload;  // group -> digest of the bytes taken
  GroupHooks first;
  first.stripe_sums = &sums;
  std::optional<uint64_t> last_with_lost;  // the last group a shard of which was reported lost
  first.on_lost_shard = [&](uint64_t group, uint64_t shard, const ShardLocation* where) {
    last_with_lost = group;
    const std::string name = shard_member_name(group, shard);
    if (where) {
      damage.push_back({where->offset - std::min<uint64_t>(where->offset, kTarBlockSize),
                        kTarBlockSize + up512(where->size), name, group, shard, "digest mismatch"});
    } else {
      damage.push_back({0, 0, name, group, shard, "missing"});
    }
  };
  first.fallback = [&](uint64_t group, const GroupMeta& g, std::vector<uint8_t>& bytes) {
    if (payload.use.refused) {
      throw CoreError::invalid_data("parity group " + std::to_string(group) +
                                    " cannot be rebuilt: " + *payload.use.refused);
    }
    return read_payload(g, bytes);
  };
  std::exception_ptr first_failure;  // of the first group the payload stood in for
  // The inline payload is compared with each rebuilt group on the workers;
  // what they find is reported in group order.
  std::mutex compared_mu;
  std::map<uint64_t, std::vector<Damage>> compared;  // only groups in flight
  if (payload.inspect && check) {
    first.on_rebuilt = [&](uint64_t group, std::span<const uint8_t> bytes) {
      std::vector<Damage> found;
      note_payload_damage(payload, (*manifest.groups)[group].offset, bytes, found);
      std::lock_guard lock(compared_mu);
      compared[group] = std::move(found);
    };
  }
  first.on_group = [&](uint64_t group, std::span<const uint8_t> bytes, std::exception_ptr why) {
    if (why) {
      from_payload[group] = sha512_hex(bytes);
      if (!first_failure) first_failure = why;
      // Shards that all match their digests yet do not rebuild their group
      // (only a crafted archive has such): its protection is gone though
      // nothing reads as damaged, and verify must say so.
      if (last_with_lost != group) {
        std::string reason;
        try {
          std::rethrow_exception(why);
        } catch (const std::exception& e) {
          reason = e.what();
        }
        damage.push_back({0, 0, "parity group " + std::to_string(group), group, std::nullopt,
                          "its shards match their digests but do not rebuild it (" + reason + ")"});
      }
    } else if (payload.inspect && check) {
      std::lock_guard lock(compared_mu);
      auto it = compared.find(group);
      if (it == compared.end()) return;
      damage.insert(damage.end(), it->second.begin(), it->second.end());
      compared.erase(it);
    }
  };
  // Each pass produces the whole stream, the groups one after the other.
  Progress* progress = sink.progress;
  uint64_t stream_length = 0;
  for (const GroupMeta& g : *manifest.groups) stream_length = sat_add(stream_length, g.uncompressed_len);
  Sha512Hasher hasher;
  auto first_pass = [&](const Emit& emit) {
    progress_start(progress, stream_length);
    stream_tar_from_groups(
        manifest, fd, shards,
        [&](std::span<const uint8_t> piece) {
          if (check) hasher.update(piece);
          emit(piece);
          progress_advance(progress, piece.size());
        },
        first);
  };
  // A selection learns on the way which names hard links point to. A
  // spool is no destination: the pass that checks the stream writes it
  // there, and a stream that fails the check is never used.
  TarSink into = sink;
  const auto* spool = std::get_if<TarSink::Spool>(&sink.target);
  // Counting writes nothing either: the checking pass counts, and its
  // counts stand only once the checks below have passed.
  const bool count = std::holds_alternative<TarSink::Count>(sink.target);
  // What the checking pass took is sealed for the pass that delivers,
  // which then stops at any group that is not what was checked, and takes
  // the shards the first pass rebuilt groups from without digesting them
  // again or reading parity it does not need.
  std::optional<Seals> group_seals;
  std::optional<Seals> shard_seals;
  if (!spool && !count) {
    group_seals.emplace(manifest.groups->size());
    shard_seals.emplace(manifest.hashes.size());
    first.seal_groups_into = &*group_seals;
    first.seal_shards_into = &*shard_seals;
  }
  std::exception_ptr count_error;
  if (spool) {
    first_pass([&](std::span<const uint8_t> piece) { write_all(spool->fd, piece.data(), piece.size()); });
  } else if (count) {
    count_error = deliver_checked(first_pass, sink);
  } else if (wants_link_targets(sink)) {
    into = with_link_targets(sink, link_targets_of(first_pass));
  } else {
    first_pass([](std::span<const uint8_t>) {});
  }
  if (check && hasher.hex() != *manifest.primary_hash) {
    // The payload did not stand in after all: the group's own failure is
    // what the user needs to see.
    if (first_failure) std::rethrow_exception(first_failure);
    throw CoreError::invalid_data("rebuilt stream does not match primary hash");
  }
  if (!from_payload.empty() && payload.use.on_use) payload.use.on_use();
  if (count_error) std::rethrow_exception(count_error);
  if (spool || count) return;
  // Second pass: the same groups again, into the sink. Each group must
  // carry the seal the first pass gave it, so what reaches the sink is what
  // the first pass checked; a file changed in between stops the stream.
  GroupHooks second;
  second.stripe_sums = &sums;
  second.group_seals = group_seals ? &*group_seals : nullptr;
  second.shard_seals = shard_seals ? &*shard_seals : nullptr;
  second.fallback = [&](uint64_t group, const GroupMeta& g, std::vector<uint8_t>& bytes) {
    auto it = from_payload.find(group);
    return it != from_payload.end() && read_payload(g, bytes) &&
           sha512_hex(std::span<const uint8_t>(bytes).first(static_cast<size_t>(g.uncompressed_len))) ==
               it->second;
  };
  deliver_streamed(
      [&](const Emit& emit) {
        progress_start(progress, stream_length);
        stream_tar_from_groups(
            manifest, fd, shards,
            [&](std::span<const uint8_t> piece) {
              emit(piece);
              progress_advance(progress, piece.size());
            },
            second);
      },
      into);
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

// What the inline payload may do for damaged protection data (`what`): an
// archive signed only over its Merkle root has no signature over
// primary_hash.
PayloadUse payload_use(SignedScope scope, const TrustSettings& trust, const std::string& what) {
  PayloadUse use;
  if (scope != SignedScope::MerkleRoot) return use;
  if (trust.trust_store) {
    use.refused = "the inline payload that could replace it is not covered by the archive's "
                  "signatures (they bind only the block digests); re-sign an intact copy with zu sign";
    if (what == "backup") use.refused = "the backup is damaged, and " + *use.refused;
  } else {
    const std::string damaged = what == "backup" ? "the backup is damaged" : "parity groups are damaged";
    use.on_use = [damaged] {
      print_warning(damaged + "; restoring from the inline payload, which the archive's "
                    "signatures do not cover (unauthenticated)");
    };
  }
  return use;
}

// Ranges the resynchronising scan skipped, told by where they lie: in the
// manifest member at the start, in the inline payload [start, end) (left to
// the payload comparison when there is one, which is exact), or after it.
std::vector<Damage> place_skipped_ranges(std::vector<Damage> damage, uint64_t start, uint64_t end,
                                         bool payload_compared) {
  std::vector<Damage> out;
  for (Damage& d : damage) {
    if (!d.member.empty() || d.problem != "unreadable tar header") {
      out.push_back(std::move(d));
      continue;
    }
    const uint64_t a = d.offset, b = d.offset + d.length;
    auto piece = [&](uint64_t from, uint64_t to, const std::string& member) {
      if (from < to) out.push_back({from, to - from, member, std::nullopt, std::nullopt, d.problem});
    };
    piece(a, std::min(b, start), kManifestMember);
    if (!payload_compared) piece(std::max(a, start), std::min(b, end), "payload");
    piece(std::max(a, end), b, "");
  }
  return out;
}

// The backup's bytes where the writer puts them, right after the payload
// and a member header, when its header could not be read: candidates only,
// which the restore checks like any backup.
std::optional<std::vector<uint8_t>> backup_at_its_place(const ZuManifest& manifest, uint64_t payload_end,
                                                        int fd, uint64_t file_size) {
  if (manifest.block_sizes.size() != 1 || !manifest.primary_size) return std::nullopt;
  const uint64_t offset = payload_end + kTarBlockSize;
  if (offset >= file_size) return std::nullopt;
  const uint64_t size = std::min({manifest.block_sizes[0], file_size - offset, kRestoreCeiling});
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  bytes.resize(pread_full(fd, bytes.data(), bytes.size(), offset));
  return bytes;
}

// The duplicate restore of an intact backup without holding the stream: a
// first pass decodes the backup, checking the stream against primary_hash
// (and, when damage is looked for, the payload against it), a second pass
// decodes it again into the sink, its digest checked again at the end.
// False, with nothing handed to the sink, for anything less than a backup
// that matches its digest in a file that holds the whole archive and
// decodes to the stream primary_hash names followed by zeros: the restore
// that holds the stream takes those on.
bool stream_intact_backup(const ZuManifest& m, const CollectedMembers& found, const PayloadSource& payload,
                          uint64_t payload_end, const TarSink& sink, std::vector<Damage>& damage) {
  if (found.backup || !found.backup_seen || m.hashes.size() != 1 || m.block_sizes.size() != 1 ||
      m.uncompressed_sizes.empty() || !m.primary_size || !m.primary_hash ||
      found.backup_size != m.block_sizes[0] || m.uncompressed_sizes[0] > kRestoreCeiling) {
    return false;
  }
  const uint64_t size = found.backup_size;
  const uint64_t needed = sat_add(sat_add(payload_end, kTarBlockSize + up512(size)), 2 * kTarBlockSize);
  if (payload.file_size < needed) return false;
  const int fd = payload.fd;
  // The backup's digest is taken by the first pass from the bytes it
  // decodes, and checked before anything reaches the sink.
  const uint64_t primary = *m.primary_size;
  const uint64_t limit = m.uncompressed_sizes[0];
  // Feeds `piece` at stream offset `at` to the payload digest and the zero
  // check; true while the stream can still be the one primary_hash names.
  struct Check {
    Sha512Hasher digest;
    uint64_t at = 0;
    bool zeros = true;
  };
  const auto feed = [primary](Check& c, std::span<const uint8_t> piece) {
    const size_t head = static_cast<size_t>(std::min<uint64_t>(piece.size(), primary - std::min(primary, c.at)));
    c.digest.update(piece.first(head));
    c.zeros = c.zeros && std::all_of(piece.begin() + static_cast<ptrdiff_t>(head), piece.end(),
                                     [](uint8_t b) { return b == 0; });
    c.at += piece.size();
    return head;
  };
  std::vector<Damage> noted;
  Check first;
  // The digest of each piece of the backup the first pass decodes: the
  // second pass decodes a piece only when it is the same, so the sink gets
  // the stream the first pass checked, or an error before anything else.
  PieceDigests pieces;
  Sha512Hasher backup_digest;  // of what this pass decoded: the bytes the digest list binds
  TarSink into = sink;
  const auto* count_sink = std::get_if<TarSink::Count>(&sink.target);
  TarCounts* counts = count_sink ? count_sink->counts : nullptr;
  TarCounts counted;
  std::exception_ptr count_error;
  try {
    std::optional<uint64_t> total;
    auto first_pass = [&](const StreamEmit& emit) {
      progress_start(sink.progress, limit);
      total = decode_backup_range(
          fd, found.backup_offset, size, limit, default_worker_count(),
          [&](std::span<const uint8_t> piece) {
            const uint64_t at = first.at;
            const size_t head = feed(first, piece);
            if (payload.inspect && head > 0) note_payload_damage(payload, at, piece.first(head), noted);
            emit(piece);
            progress_advance(sink.progress, piece.size());
          },
          [&](std::span<const uint8_t> input) {
            pieces.record(input);
            backup_digest.update(input);
          });
    };
    // A selection learns on the way which names hard links point to;
    // counting is done by this pass, into counts that stand only once the
    // checks below have passed.
    if (counts) {
      count_error = deliver_checked(first_pass, TarSink::count(counted));
    } else if (wants_link_targets(sink)) {
      into = with_link_targets(sink, link_targets_of(first_pass));
    } else {
      first_pass([](std::span<const uint8_t>) {});
    }
    if (!total || first.at < primary || !first.zeros || first.digest.hex() != *m.primary_hash ||
        backup_digest.hex() != m.hashes[0]) {
      return false;
    }
  } catch (const CoreError&) {
    return false;
  }
  damage.insert(damage.end(), noted.begin(), noted.end());
  if (counts) {
    if (count_error) std::rethrow_exception(count_error);
    counts->files += counted.files;
    counts->directories += counted.directories;
    counts->bytes += counted.bytes;
    return true;
  }
  deliver_streamed(
      [&](const StreamEmit& emit) {
        Check again;
        progress_start(sink.progress, first.at);
        decode_backup_range(
            fd, found.backup_offset, size, limit, default_worker_count(),
            [&](std::span<const uint8_t> piece) {
              feed(again, piece);
              emit(piece);
              progress_advance(sink.progress, piece.size());
            },
            [&](std::span<const uint8_t> input) { pieces.check_next(input); });
        if (again.at != first.at || !again.zeros || again.digest.hex() != *m.primary_hash) {
          throw CoreError::invalid_data("the archive changed while it was read");
        }
      },
      into);
  return true;
}

// Whether the backup member's bytes in the file are the block the digest
// list names: read and digested once however many restores ask.
class BackupCheck {
 public:
  BackupCheck(const ZuManifest& m, const CollectedMembers& found, int fd) : m_(m), found_(found), fd_(fd) {}
  bool named() {
    if (!checked_) {
      named_ = sha512_range_hex(fd_, found_.backup_offset, found_.backup_size) == m_.hashes[0];
      checked_ = true;
    }
    return named_;
  }

 private:
  const ZuManifest& m_;
  const CollectedMembers& found_;
  int fd_;
  bool checked_ = false;
  bool named_ = false;
};

// Delivers the `size` bytes at `start` of `fd` as the stream of a
// duplicate archive whose backup is damaged: read once for primary_hash
// (noting, with `note_damage`, where the inline payload differs from them)
// and once more into the sink, each piece the one the first pass checked.
// False, with nothing delivered, when the digest does not match.
bool deliver_payload_copy(int fd, uint64_t start, uint64_t size, bool note_damage, const ZuManifest& m,
                          const CollectedMembers& found, const PayloadSource& payload, const PayloadUse& use,
                          const TarSink& sink, std::vector<Damage>& damage) {
  constexpr size_t kPiece = 1 << 20;
  std::vector<uint8_t> piece;
  auto read_copy = [&](const std::function<void(uint64_t at, std::span<const uint8_t>)>& take) {
    for (uint64_t at = 0; at < size; at += kPiece) {
      piece.resize(static_cast<size_t>(std::min<uint64_t>(kPiece, size - at)));
      if (pread_full(fd, piece.data(), piece.size(), start + at) != piece.size()) {
        throw CoreError::invalid_data("the archive changed while it was read");
      }
      take(at, piece);
    }
  };
  PieceDigests pieces;
  Sha512Hasher digest;
  std::vector<Damage> noted;
  auto first_pass = [&](const StreamEmit& emit) {
    progress_start(sink.progress, size);
    read_copy([&](uint64_t at, std::span<const uint8_t> p) {
      pieces.record(p);
      digest.update(p);
      if (note_damage) note_payload_damage(payload, at, p, noted);
      emit(p);
      progress_advance(sink.progress, p.size());
    });
  };
  TarSink into = sink;
  if (wants_link_targets(sink)) {
    into = with_link_targets(sink, link_targets_of(first_pass));
  } else {
    first_pass([](std::span<const uint8_t>) {});
  }
  if (digest.hex() != *m.primary_hash) return false;
  if (payload.inspect) {
    damage.push_back({found.backup_offset - std::min<uint64_t>(found.backup_offset, kTarBlockSize),
                      kTarBlockSize + up512(found.backup_size), kBackupMember, std::nullopt, std::nullopt,
                      "digest mismatch"});
    damage.insert(damage.end(), noted.begin(), noted.end());
  }
  if (use.on_use) use.on_use();
  deliver_streamed(
      [&](const StreamEmit& emit) {
        progress_start(sink.progress, size);
        read_copy([&](uint64_t, std::span<const uint8_t> p) {
          pieces.check_next(p);
          emit(p);
          progress_advance(sink.progress, p.size());
        });
        static const std::vector<uint8_t> kEnd(2 * kTarBlockSize, 0);
        emit(kEnd);
      },
      into);
  return true;
}

// The duplicate restore of an archive whose backup is there but damaged,
// from an intact inline payload, without holding the stream: the payload is
// read once for its digest and once more into the sink, each piece the one
// the first pass checked. Only where the inline payload may stand in (the
// signatures allow it) and verifies; otherwise the holding restore below
// works around the damage.
bool stream_intact_payload(const ZuManifest& m, const CollectedMembers& found, const PayloadSource& payload,
                           const PayloadUse& use, BackupCheck& backup, const TarSink& sink,
                           std::vector<Damage>& damage) {
  if (!m.primary_size || !m.primary_hash || m.hashes.size() != 1 || !found.backup_seen || use.refused) {
    return false;
  }
  const uint64_t size = *m.primary_size;
  if (payload.start > payload.file_size || payload.file_size - payload.start < size) return false;
  // The backup is unusable when it is not the block the digest list names.
  if (backup.named()) return false;
  return deliver_payload_copy(payload.fd, payload.start, size, false, m, found, payload, use, sink, damage);
}

// The duplicate restore of an archive whose backup and inline payload are
// both damaged, where the backup's intact frames mend the payload: the
// payload is copied to a temporary file, each intact frame written over its
// place, and the result taken only when it matches primary_hash. It is
// read from there once for that check and once more into the sink, each
// piece the one the first pass checked. Only where the inline payload may
// stand in and the file holds all of it; anything else (damage in the same
// place in both copies, a cut file) is left to the holding restore below.
bool stream_mended_payload(const ZuManifest& m, const CollectedMembers& found, const PayloadSource& payload,
                           const PayloadUse& use, BackupCheck& backup, const TarSink& sink,
                           std::vector<Damage>& damage) {
  if (!m.primary_size || !m.primary_hash || m.hashes.size() != 1 || !found.backup_seen || found.backup ||
      use.refused) {
    return false;
  }
  const uint64_t size = *m.primary_size;
  if (size > kRestoreCeiling || payload.start > payload.file_size || payload.file_size - payload.start < size) {
    return false;
  }
  // A backup that is the block the digest list names is not damaged: the
  // restore below decodes it.
  if (backup.named()) return false;

  TempFile mended(temp_directory(), "zu-mend-", ErrorKind::Io);
  TempCleanupGuard guard(mended.path());
  copy_file_range_at(payload.fd, payload.start, size, mended.fd(), 0);
  const size_t taken = for_each_intact_backup_piece(
      payload.fd, found.backup_offset, found.backup_size, size,
      [&](uint64_t offset, std::span<const uint8_t> bytes) { pwrite_all(mended.fd(), bytes.data(), bytes.size(), offset); });
  if (taken == 0) return false;

  return deliver_payload_copy(mended.fd(), 0, size, payload.inspect, m, found, payload, use, sink, damage);
}

// The stripe checksums the manifest records, read where the scan found
// their member. When damage is looked for, a member that is missing or
// does not match its digest is noted; its checksums are used all the same,
// since they only guide a correction that the shard digests then accept.
StripeSums stripe_sums_of(const ZuManifest& m, const CollectedMembers& found, int fd, bool inspect,
                          std::vector<Damage>& damage) {
  if (!m.stripe_sums) return {};
  if (!found.stripe_sums) {
    if (inspect) damage.push_back({0, 0, std::string(kStripeSumsMember), std::nullopt, std::nullopt, "missing"});
    return {};
  }
  const auto [offset, size] = *found.stripe_sums;
  bool intact = size == m.stripe_sums->size;
  if (inspect && intact) {
    try {
      intact = sha512_range_hex(fd, offset, size) == m.stripe_sums->hash;
    } catch (const CoreError&) {
      intact = false;
    }
  }
  if (inspect && !intact) {
    damage.push_back({offset - std::min<uint64_t>(offset, kTarBlockSize), kTarBlockSize + up512(size),
                      std::string(kStripeSumsMember), std::nullopt, std::nullopt, "digest mismatch"});
  }
  return StripeSums(m, fd, offset, size);
}

}  // namespace

ChosenManifest choose_manifest(const std::vector<ManifestCopy>& copies, const TrustSettings& trust,
                               std::vector<Damage>& damage) {
  std::optional<ChosenManifest> chosen;
  std::exception_ptr first_error;
  for (const ManifestCopy& copy : copies) {
    if (chosen && copy.text == chosen->copy->text) continue;
    ChosenManifest candidate;
    try {
      candidate.manifest = manifest_from_json(copy.text);
      if (trust.skip_signatures) {
        check_hash_list(candidate.manifest.hashes, candidate.manifest.merkle_root);
      } else {
        candidate.scope = verify_manifest(candidate.manifest, copy.text, trust.trust_store);
      }
      candidate.copy = &copy;
    } catch (const CoreError&) {
      if (!first_error) first_error = std::current_exception();
      damage.push_back({copy.header_offset, copy.end_offset - copy.header_offset, kManifestMember,
                        std::nullopt, std::nullopt, "does not verify"});
      continue;
    }
    if (chosen) {
      throw CoreError::invalid_data("archive holds two different manifests that both verify");
    }
    chosen = std::move(candidate);
  }
  if (!chosen) std::rethrow_exception(first_error);
  return std::move(*chosen);
}

CoreError missing_manifest() { return CoreError::invalid_data("missing manifest"); }

bool is_missing_manifest(const CoreError& e) {
  return e.kind() == ErrorKind::InvalidData && e.message() == missing_manifest().message();
}

namespace {

// Thrown by restore_as_is, before anything reaches the sink, when the
// archive's recovery record should heal it first.
struct HealFirst {};

// Whether the archive open as `fd` has a recovery record that finds damage.
bool record_finds_damage(int fd, uint64_t size) {
  const std::optional<RecoveryRecord> record = find_recovery_record(fd, size);
  return record && !check_sectors(fd, *record).clean();
}

// The restore of the archive as it is. With `heal` set, an archive whose
// manifest promises a recovery record, or that cannot be read at all, is
// first checked sector by sector, and HealFirst is thrown when the record
// finds damage.
RestoreResult restore_as_is(int fd, const TarSink& sink, const TrustSettings& trust, bool heal,
                            const BeforeExtraction& before) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw CoreError::io_errno(errno);
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  CollectedMembers found;
  std::vector<Damage> damage;
  std::optional<ChosenManifest> chosen_manifest;
  bool collected = false;
  try {
    found = collect_members(fd, file_size);
    collected = true;
    if (found.manifests.empty()) {
      if (found.any_own_member) throw missing_manifest();
      throw CoreError::unsupported("not a zu tar");
    }
    damage = std::move(found.damage);
    chosen_manifest = choose_manifest(found.manifests, trust, damage);
  } catch (const CoreError&) {
    // Looking for a record reads the whole file: not done for a tar that
    // reads well with no member of ours, nor for compressed input, which
    // are no damaged archives.
    const bool foreign =
        collected ? !found.any_own_member && !found.resynchronised : is_compressed_input(fd);
    if (heal && !foreign && record_finds_damage(fd, file_size)) throw HealFirst{};
    throw;
  }
  ChosenManifest& chosen = *chosen_manifest;
  ZuManifest& manifest = chosen.manifest;
  if (heal && manifest.recovery) {
    // Only the record the manifest describes counts: its amount, and a
    // place past the inline payload (a record stored as a file is not it).
    std::optional<RecoveryRecord> record = find_recovery_record(fd, file_size);
    if (record && (record->percent != manifest.recovery->percent ||
                   record->covered_end < payload_offset(chosen.copy->text.size()) + inline_payload_size(manifest))) {
      record.reset();
    }
    if (record && !check_sectors(fd, *record).clean()) throw HealFirst{};
    if (!record && trust.inspect_payload) {
      damage.push_back({0, 0, std::string(kRecoveryMember), std::nullopt, std::nullopt, "missing"});
    }
  }
  // The chosen copy's text is kept, once; the other's is let go (a copy
  // list of a million names makes manifests of 50 MB).
  std::string chosen_text = std::move(found.manifests[static_cast<size_t>(chosen.copy - found.manifests.data())].text);
  chosen.copy = nullptr;
  found.manifests.clear();
  found.manifests.shrink_to_fit();
  const uint64_t text_len = chosen_text.size();
  // The manifest is the first member and the payload follows it.
  PayloadSource payload;
  payload.fd = fd;
  payload.file_size = file_size;
  payload.start = payload_offset(text_len);
  payload.inspect = trust.inspect_payload && !manifest.compact;
  const uint64_t payload_end = payload.start + inline_payload_size(manifest);
  if (found.resynchronised && manifest.primary_size) {
    drop_members_inside(found, payload.start, payload_end);
    if (payload_end >= payload.start) add_members_after(found, fd, file_size, payload_end);
  }
  // The copy list is covered by the whole-manifest signature where there
  // is one; unbound, it can only make a hard link a copy of the same bytes.
  // `before` runs once the stream has been checked: every path below hands
  // the sink nothing before that.
  const TarSink target = extraction_sink(sink, manifest, chosen.scope, before);

  RestoreResult result;
  result.compressed_bytes = manifest.compressed_bytes;
  result.scope = chosen.scope;
  result.kind = ContainerKind::Tar;
  auto finish = [&] {
    damage = place_skipped_ranges(std::move(damage), payload.start, payload_end, payload.inspect);
    std::stable_sort(damage.begin(), damage.end(),
                     [](const Damage& a, const Damage& b) { return a.offset < b.offset; });
    result.damage = std::move(damage);
    result.manifest = std::move(manifest);
    result.manifest_text = std::move(chosen_text);
    return std::move(result);
  };
  const bool any_held =
      std::any_of(found.grouped.begin(), found.grouped.end(), [](const GroupedMember& g) { return g.bytes.has_value(); });
  if (manifest.groups && !any_held) {
    payload.use = payload_use(chosen.scope, trust, "groups");
    const StripeSums sums = stripe_sums_of(manifest, found, fd, trust.inspect_payload, damage);
    restore_streamed(manifest, found.grouped, payload, sums, target, damage);
    return finish();
  }
  // The restores below hold the stream: it is counted once it is whole.
  std::vector<uint8_t> stream;
  progress_start(sink.progress, manifest.uncompressed_sizes.empty() ? 0 : manifest.uncompressed_sizes[0]);
  if (manifest.groups) {
    stream = restore_tar_from_groups(manifest, load_grouped(fd, found.grouped));
  } else if (manifest.num_parity > 0 || !found.flat.empty()) {
    stream = restore_tar_from_flat_shards(manifest, found.flat);
  } else {
    const StripeSums sums = stripe_sums_of(manifest, found, fd, trust.inspect_payload, damage);
    if (stream_intact_backup(manifest, found, payload, payload_end, target, damage)) return finish();
    BackupCheck backup(manifest, found, fd);
    const PayloadUse use = payload_use(chosen.scope, trust, "backup");
    if (stream_intact_payload(manifest, found, payload, use, backup, target, damage) ||
        stream_mended_payload(manifest, found, payload, use, backup, target, damage)) {
      return finish();
    }
    load_backup(found, fd);
    if (!found.backup) found.backup = backup_at_its_place(manifest, payload_end, fd, file_size);
    if (trust.inspect_payload && manifest.hashes.size() == 1 &&
        (!found.backup || sha512_hex(*found.backup) != manifest.hashes[0])) {
      damage.push_back({found.backup_offset - std::min<uint64_t>(found.backup_offset, kTarBlockSize),
                        found.backup ? kTarBlockSize + up512(found.backup->size()) : 0, kBackupMember,
                        std::nullopt, std::nullopt, found.backup ? "digest mismatch" : "missing"});
    }
    stream = restore_tar_from_backup(manifest, found.backup, text_len, fd, file_size,
                                     payload_use(chosen.scope, trust, "backup"), &sums);
  }
  found = CollectedMembers{};
  progress_advance(sink.progress, stream.size());
  check_primary_digest(manifest, stream);
  if (payload.inspect && manifest.primary_size && *manifest.primary_size <= stream.size()) {
    note_payload_damage(payload, 0,
                        std::span<const uint8_t>(stream).first(static_cast<size_t>(*manifest.primary_size)),
                        damage);
  }
  consume_tar_stream(std::move(stream), target);
  return finish();
}

}  // namespace

RestoreResult restore_healing(int fd, const TarSink& sink, const TrustSettings& trust,
                              std::unique_ptr<HealedCopy>& healed, const BeforeExtraction& before) {
  try {
    return restore_as_is(fd, sink, trust, true, before);
  } catch (const HealFirst&) {
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw CoreError::io_errno(errno);
  healed = heal_through_record(fd, static_cast<uint64_t>(st.st_size));
  if (!healed) return restore_as_is(fd, sink, trust, false, before);  // the file changed meanwhile
  return restore_as_is(healed->file.fd(), sink, trust, false, before);
}

RestoreResult restore_tar_container(int fd, const TarSink& sink, const TrustSettings& trust,
                                    const BeforeExtraction& before) {
  std::unique_ptr<HealedCopy> healed;
  RestoreResult result = restore_healing(fd, sink, trust, healed, before);
  if (!healed) return result;
  result.damage.insert(result.damage.begin(), healed->damage.begin(), healed->damage.end());
  std::stable_sort(result.damage.begin(), result.damage.end(),
                   [](const Damage& a, const Damage& b) { return a.offset < b.offset; });
  return result;
}

RestoreResult restore_tar_container(const std::filesystem::path& archive, const TarSink& sink,
                                    const TrustSettings& trust) {
  UniqueFd fd = open_named_input(archive, ErrorKind::Io);
  return restore_tar_container(fd.get(), sink, trust);
}
LoadedManifest load_manifest(const std::filesystem::path& archive) {
  UniqueFd fd = open_named_input(archive, ErrorKind::Io);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw CoreError::io_errno(errno);
  if (is_binary_container(fd.get())) {
    LoadedManifest loaded{load_binary_manifest(fd.get(), static_cast<uint64_t>(st.st_size)),
                          ContainerKind::Binary, 0};
    loaded.archive_bytes = static_cast<uint64_t>(st.st_size);
    return loaded;
  }

  // The first copy of the manifest that parses.
  std::optional<ZuManifest> manifest;
  std::exception_ptr first_error;
  bool any_copy = false;
  uint64_t inline_files = 0;
  uint64_t payload_bytes = 0;
  uint64_t protection_bytes = 0;
  TarReader reader(fd.get());
  while (auto member = reader.next()) {
    const uint64_t span = member->end_offset - member->start_offset;
    if (!is_own_member_name(member->path)) {
      payload_bytes += span;
    } else if (member->path != kManifestMember) {
      protection_bytes += span;
    }
    if (member->path == kManifestMember) {
      any_copy = true;
      const std::vector<uint8_t> data = reader.read_data();
      if (manifest) continue;
      try {
        manifest = manifest_from_json(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
      } catch (const CoreError&) {
        if (!first_error) first_error = std::current_exception();
      }
    } else if (!is_own_member_name(member->path) && !member->is_directory()) {
      ++inline_files;
    }
  }
  if (!any_copy) throw CoreError::invalid_data("archive has no manifest");
  if (!manifest) std::rethrow_exception(first_error);
  LoadedManifest loaded{std::move(*manifest), ContainerKind::Tar, inline_files};
  loaded.archive_bytes = static_cast<uint64_t>(st.st_size);
  loaded.payload_bytes = payload_bytes;
  loaded.protection_bytes = protection_bytes;
  return loaded;
}

}  // namespace zu
