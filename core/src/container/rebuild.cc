// The rebuild of `append` and `update`. This is the one place where the tar
// stream layer calls up into the container engine: its readers restore the
// old stream and its writer stores the merged one.
//
// Nothing is held whole: the old archive's stream and the incoming one are
// spooled to temporary files, the member list keeps a small row and the
// name of each member, and the merged stream is written from those files
// straight into the new archive.
//
// When the incoming members only add to the old ones, a parity archive
// written with a digest state for its last group is extended instead of
// rebuilt: its payload and shards up to that group go into the new archive
// by the kernel's copy, with the digests its verified manifest gives them,
// and only the last group (rebuilt from its shards and checked against the
// stream's digest) and the new members are compressed and encoded. The
// payload is first copied to a private temporary file: everything read of
// it (member names, the stored times update goes by, the kept bytes) comes
// from that copy, which is digested on a thread of its own meanwhile and
// must reach the recorded state and primary_hash before the result may
// stand, whatever a writer of the archive does meanwhile. The kept shards
// are not read, so damage in them stays as it was, found and repaired as
// before by the digests that travel with them.
//
// When the incoming members replace some of the old ones instead, such an
// archive is rewritten from that copy of its payload; groups the merged
// stream repeats from its start keep their shards. Only an archive that
// cannot be extended, or whose payload does not give its digest, has its
// stream restored from the shards first.

#include "zu/rebuild.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "container/binary_container.h"
#include "container/container_names.h"
#include "container/container_writer.h"
#include "container/member_scan.h"
#include "container/restore.h"
#include "container/stream_source.h"
#include "container/stripe_sums.h"
#include "container/temp_cleanup.h"
#include "hashing/hashing.h"
#include "zu/container.h"
#include "zu/byte_sink.h"
#include "zu/extract.h"
#include "zu/file_util.h"
#include "tar_stream/member_list.h"
#include "zu/tar_writer.h"

namespace zu {
namespace {

// A stream spooled to the temporary directory for the rebuild's lifetime.
struct Spool {
  Spool() : Spool(temp_directory(), "zu-rebuild-") {}
  // In `dir` instead, its name starting with `prefix`.
  Spool(const std::filesystem::path& dir, const std::string& prefix)
      : file(dir, prefix, ErrorKind::Io), guard(file.path()) {}
  TempFile file;
  TempCleanupGuard guard;
};

// For `update`: whether a member of the input would be dropped by the
// merge, its stored time not newer than that of the first member of its
// name in `base` (whose stream files are `sources`). The walk passes over
// such members and reads nothing of their contents. Every member of the
// result holds what it would hold had the whole input been walked: a
// member left out is one the merge drops, and a link or copy whose first
// name is left out points to the next name stored of its content, or is
// stored whole (where the merge would have stored each such name whole).
PassOver not_newer_than(MemberList& base, std::span<const int> sources) {
  return [&base, sources](const std::string& name, const struct stat& st) {
    // The time the walk's header stores for the member.
    const uint64_t incoming = st.st_mtim.tv_sec > 0 ? static_cast<uint64_t>(st.st_mtim.tv_sec) : 0;
    const std::optional<uint64_t> stored = base.stored_mtime(name, sources);
    return stored && incoming <= *stored;
  };
}

// The input tree written as a tar stream into `spool`, which is not
// archived should the temporary directory lie inside the input, nor are
// `other` and the archive itself; for `update`, leaving out what is not
// newer than in `base` (whose stream files are `base_sources`). Returns
// the names of the stream's copies.
std::vector<std::string> write_incoming(const RebuildRequest& request, const Spool& spool, int other,
                                        MemberList& base, std::span<const int> base_sources) {
  const PassOver pass_over = request.update ? not_newer_than(base, base_sources) : PassOver();
  TarStreamOptions options;
  options.exclude = request.options.exclude;
  options.pass_over = pass_over;
  options.dedupe = true;
  options.collect_inventory = false;
  options.verbose = false;
  options.xattrs = false;
  const UniqueFd archive(::open(request.archive.c_str(), O_RDONLY | O_CLOEXEC));
  options.own_files = regular_file_ids({other, spool.file.fd(), archive.valid() ? archive.get() : -1});
  const std::vector<TarRoot> roots{TarRoot{request.input, root_member_name(request.input)}};
  if (request.options.progress) {
    request.options.progress->start(estimate_stream_size(RootList(roots), options.exclude, pass_over));
  }
  FdSink file(spool.file.fd());
  ObservedSink sink(file, request.options.progress);
  return write_tar_stream(roots, sink, options).copies;
}

// The incoming stream already written, with the names of its copies.
struct Incoming {
  Spool spool;
  std::vector<std::string> copies;
};

// The options of the archive that replaces `old`: it keeps its protection
// mode (parity when it has groups, the duplicate backup otherwise), the
// geometry of its groups and its recovery record, at the same amount.
PackOptions rebuild_options(const RebuildRequest& request, const ZuManifest& old) {
  PackOptions options = request.options;
  options.parity = old.groups.has_value();
  options.compact = old.compact && options.parity;
  if (old.groups && !old.groups->empty()) {
    const GroupMeta& first = old.groups->front();
    if (first.data_shards >= 1 && first.parity_shards >= 1 && first.data_shards + first.parity_shards <= 256) {
      options.data_shards = first.data_shards;
      options.parity_shards = first.parity_shards;
    }
  }
  if (old.recovery && old.recovery->percent >= 1 && old.recovery->percent <= 100) {
    options.recovery_percent = static_cast<unsigned>(old.recovery->percent);
  }
  options.roots.reset();
  options.deleted.clear();
  return options;
}

// Offers in `reuse` the old groups whose shards may be taken again, when
// the new stream repeats their bytes: from the first on, each with all its
// shards stored as plain runs in the archive open as `archive_fd` (whose
// verified manifest is `old`) and the geometry of `options`. Every shard
// is checked against the verified digest list when taken.
void offer_old_groups(ReusableGroups& reuse, const ZuManifest& old, int archive_fd, const PackOptions& options) {
  struct stat st {};
  if (!options.parity || !old.groups || ::fstat(archive_fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  CollectedMembers found;
  try {
    found = collect_members(archive_fd, static_cast<uint64_t>(st.st_size));
  } catch (const CoreError&) {
    return;  // nothing to take again: every group is encoded afresh
  }
  std::map<std::pair<uint64_t, uint64_t>, ShardLocation> at;
  for (const GroupedMember& g : found.grouped) {
    if (!g.bytes) at.emplace(std::make_pair(g.at.group, g.at.shard), g.at);
  }
  const std::vector<GroupMeta>& groups = *old.groups;
  uint64_t next = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    const GroupMeta& g = groups[i];
    // An empty group is no encoding of anything to take over.
    if (g.offset != next || g.uncompressed_len == 0 || g.uncompressed_len > UINT64_MAX - g.offset ||
        g.data_shards != options.data_shards || g.parity_shards != options.parity_shards ||
        g.shard_count != g.data_shards + g.parity_shards || g.shard_offset > old.hashes.size() ||
        g.shard_count > old.hashes.size() - g.shard_offset) {
      break;
    }
    ReusedGroup r;
    r.fd = archive_fd;
    r.compressed_len = g.compressed_len;
    r.shard_size = g.shard_size;
    r.digests = std::span<const std::string>(old.hashes).subspan(g.shard_offset, g.shard_count);
    for (uint64_t s = 0; s < g.shard_count; ++s) {
      auto it = at.find({i, s});
      if (it == at.end()) break;
      r.shards.emplace_back(it->second.offset, it->second.size);
    }
    if (r.shards.size() != g.shard_count) break;
    next = g.offset + g.uncompressed_len;
    reuse.ranges.push_back({g.offset, next});
    reuse.groups.push_back(std::move(r));
  }
  // A last group short of a full run of small members is encoded again
  // with what follows it, so that small members added one append at a
  // time still share groups.
  if (!reuse.ranges.empty() && reuse.ranges.size() == groups.size() &&
      reuse.ranges.back().end - reuse.ranges.back().start < kSmallRangeBudget) {
    reuse.ranges.pop_back();
    reuse.groups.pop_back();
  }
}

// The largest last group taken into memory to be carried over; beyond it
// the archive is rebuilt.
constexpr uint64_t kCarryLimit = uint64_t{256} << 20;

// A run of the stripe checksum member to spool: `length` bytes from
// `from`, counted from the member's start.
struct SumsRun {
  uint64_t from = 0;
  uint64_t length = 0;
  SumsSpool* into = nullptr;
};

// Reads the stripe checksum member (`size` bytes of `fd` at `at`) once,
// a piece at a time, into the `runs` it asks for; true when what was read
// matches `digest`, so that what is spooled is what was checked.
bool spool_checked_sums(int fd, uint64_t at, uint64_t size, const std::string& digest,
                        std::initializer_list<SumsRun> runs) {
  Sha512Hasher hasher;
  std::vector<uint8_t> piece;
  for (uint64_t done = 0; done < size;) {
    piece.resize(static_cast<size_t>(std::min<uint64_t>(size - done, 1 << 20)));
    if (pread_full(fd, piece.data(), piece.size(), at + done) != piece.size()) return false;
    hasher.update(piece);
    for (const SumsRun& run : runs) {
      const uint64_t lo = std::max(run.from, done);
      const uint64_t hi = std::min(run.from + run.length, done + piece.size());
      if (lo < hi) {
        run.into->append(std::span<const uint8_t>(piece).subspan(static_cast<size_t>(lo - done),
                                                                 static_cast<size_t>(hi - lo)));
      }
    }
    done += piece.size();
  }
  return hasher.hex() == digest;
}

// The archive's payload as the file holds it, digested on a thread of its
// own while the new archive is written: the digest state at the start of
// the last group must be the recorded one and the whole must give
// primary_hash. Until that holds nothing read from the payload (the member
// names the merge goes by, the bytes copied unread) is trusted.
class PayloadCheck {
 public:
  PayloadCheck(int fd, uint64_t at, uint64_t kept, uint64_t length, const Sha512State& state, std::string digest)
      : thread_([this, fd, at, kept, length, state, digest = std::move(digest)] {
          passed_ = run(fd, at, kept, length, state, digest);
        }) {}
  ~PayloadCheck() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  PayloadCheck(const PayloadCheck&) = delete;
  PayloadCheck& operator=(const PayloadCheck&) = delete;

  bool passed() {
    if (thread_.joinable()) thread_.join();
    return passed_;
  }

 private:
  bool run(int fd, uint64_t at, uint64_t kept, uint64_t length, const Sha512State& state,
           const std::string& digest) {
    try {
      Sha512Hasher hasher;
      std::vector<uint8_t> piece(size_t{1} << 20);
      for (uint64_t done = 0;;) {
        if (done == kept && hasher.state() != state) return false;
        if (done == length) break;
        if (stop_) return false;
        const uint64_t until = done < kept ? kept : length;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), until - done));
        if (pread_full(fd, piece.data(), n, at + done) != n) return false;
        hasher.update(std::span<const uint8_t>(piece.data(), n));
        done += n;
      }
      return hasher.hex() == digest;
    } catch (const CoreError&) {
      return false;
    }
  }

  std::atomic<bool> stop_ = false;
  bool passed_ = false;
  std::thread thread_;  // last: it starts once the rest is in place
};

// An archive that can be extended: its verified manifest, the member list
// of its payload, the names of its copies, and what the new archive keeps
// of it.
struct Extension {
  UniqueFd fd;
  ZuManifest manifest;             // its copy list moved to `listed`
  std::vector<std::string> listed;  // the verified manifest's copy list, until the members are marked
  std::unique_ptr<MemberList> members;
  std::vector<std::string> copies;  // then the names of the copies that are payload members
  KeptArchive kept;
  // A private copy of the payload, once taken (copy_payload): read, and
  // checked, instead of the archive. Before `check`, whose thread reads it
  // until the check is destroyed.
  std::optional<Spool> payload;
  std::unique_ptr<PayloadCheck> check;
  bool refused = false;  // the payload check failed: the archive is rebuilt instead
  int payload_fd() const { return payload ? payload->file.fd() : fd.get(); }
};

// The archive, when it can be extended: a tar container whose manifest
// verifies as a restore would verify it (signatures and the trust store),
// bound whole where signed (a root signature does not bind the payload or
// the digest state) and, when the result is to be signed, signed whole by
// that same key; a parity archive with its payload, stripe checksums and
// digest state, groups of one geometry over plain shard members, no
// recovery record (it would have to cover kept shards it has not read),
// and nothing found damaged on the way: its last group rebuilt from its
// shards must finish the digest state to primary_hash. The payload check
// is then started. Nothing otherwise: the rebuild then restores the
// archive, reporting what is wrong with it.
std::unique_ptr<Extension> plan_extension(const RebuildRequest& request) {
  auto ext = std::make_unique<Extension>();
  try {
    ext->fd.reset(::open(request.archive.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!ext->fd.valid() || ::fstat(ext->fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    const int fd = ext->fd.get();
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);
    if (is_binary_container(fd)) return nullptr;
    CollectedMembers found = collect_members(fd, file_size);
    if (found.resynchronised || !found.damage.empty() || found.manifests.empty()) return nullptr;
    std::vector<Damage> damage;
    ChosenManifest chosen = choose_manifest(found.manifests, request.trust, damage);
    if (!damage.empty() || chosen.copy->header_offset != 0 || chosen.scope == SignedScope::MerkleRoot) {
      return nullptr;
    }
    // Of the manifest texts only the length counts from here on.
    const uint64_t payload_at = payload_offset(chosen.copy->text.size());
    chosen.copy = nullptr;
    std::vector<ManifestCopy>().swap(found.manifests);
    // A new signature vouches for every digest the new manifest carries,
    // and the extension carries the old ones without reading what they
    // stand for: only the key that signed them before signs them again so.
    if (const std::optional<std::string> key = signer_public_key_base64(request.signer)) {
      const std::vector<Signature>& signed_by = chosen.manifest.manifest_signatures;
      if (chosen.scope != SignedScope::WholeManifest ||
          std::none_of(signed_by.begin(), signed_by.end(), [&](const Signature& s) { return s.public_key == *key; })) {
        return nullptr;
      }
    }
    ext->manifest = std::move(chosen.manifest);
    const ZuManifest& m = ext->manifest;
    if (!m.groups || m.groups->empty() || m.compact || m.recovery || !m.primary_hash || !m.primary_size ||
        !m.stream_midstate || !m.stripe_sums || !found.stripe_sums) {
      return nullptr;
    }
    check_group_layout(m);
    const std::vector<GroupMeta>& groups = *m.groups;
    const GroupMeta& last = groups.back();
    const size_t last_index = groups.size() - 1;
    const uint64_t k = groups.front().data_shards;
    const uint64_t parity = groups.front().parity_shards;
    if (k < 1 || parity < 1 || k + parity > 256 || m.block_sizes.size() != m.hashes.size()) return nullptr;
    for (const GroupMeta& g : groups) {
      if (g.data_shards != k || g.parity_shards != parity || g.compressed_len == 0 ||
          g.shard_size != (g.compressed_len + k - 1) / k) {
        return nullptr;
      }
      for (uint64_t i = 0; i < g.shard_count; ++i) {
        if (m.block_sizes[g.shard_offset + i] != g.shard_size) return nullptr;
      }
    }
    const StreamMidstate& mid = *m.stream_midstate;
    const std::optional<Sha512State> state = sha512_state_from_hex(mid.state, mid.offset);
    if (!state || mid.offset != last.offset || last.uncompressed_len > kCarryLimit) return nullptr;
    const uint64_t primary = *m.primary_size;
    if (payload_at > file_size || primary > file_size - payload_at) return nullptr;
    const uint64_t payload_end = payload_at + primary;

    // Every shard a plain run after the payload, met once.
    std::map<std::pair<uint64_t, uint64_t>, ShardLocation> at;
    std::vector<ShardLocation> last_shards;
    for (const GroupedMember& g : found.grouped) {
      if (g.bytes || g.at.offset < payload_end || !at.emplace(std::make_pair(g.at.group, g.at.shard), g.at).second) {
        return nullptr;
      }
      if (g.at.group == last_index) last_shards.push_back(g.at);
    }
    KeptArchive& kept = ext->kept;
    for (size_t gi = 0; gi < last_index; ++gi) {
      const GroupMeta& g = groups[gi];
      for (uint64_t i = 0; i < g.shard_count; ++i) {
        auto it = at.find({gi, i});
        if (it == at.end() || it->second.size != g.shard_size) return nullptr;
        kept.shards.emplace_back(it->second.offset, it->second.size);
      }
      kept.groups.groups.push_back(g);
      kept.groups.compressed_bytes += g.compressed_len;
    }
    kept.groups.hashes.assign(m.hashes.begin(), m.hashes.begin() + static_cast<ptrdiff_t>(last.shard_offset));
    kept.groups.block_sizes.assign(m.block_sizes.begin(),
                                   m.block_sizes.begin() + static_cast<ptrdiff_t>(last.shard_offset));

    // The stripe checksums kept: the payload's whole stripes before the last
    // group, then the kept shards', from a member that matches its digest.
    const auto [sums_at, sums_size] = *found.stripe_sums;
    if (m.stripe_sums->algorithm != kStripeSumsAlgorithm || m.stripe_sums->stripe != kStripeWidth ||
        m.stripe_sums->size != sums_size) {
      return nullptr;
    }
    const uint64_t payload_sums = stripe_count(primary, kStripeWidth) * 4;
    uint64_t shard_sums = 0;
    uint64_t all_sums = payload_sums;
    for (size_t i = 0; i < m.block_sizes.size(); ++i) {
      const uint64_t n = stripe_count(m.block_sizes[i], kStripeWidth) * 4;
      if (i < last.shard_offset) shard_sums += n;
      all_sums += n;
    }
    if (all_sums != sums_size ||
        !spool_checked_sums(fd, sums_at, sums_size, m.stripe_sums->hash,
                            {{0, last.offset / kStripeWidth * 4, &kept.payload_sums},
                             {payload_sums, shard_sums, kept.groups.stripe_sums.get()}})) {
      return nullptr;
    }

    // The last group, rebuilt and checked: the digest state finishes over
    // it to primary_hash, which vouches for both.
    const StripeSums sums(m, fd, sums_at, sums_size);
    kept.carried = restore_one_group(m, last_index, fd, last_shards, &sums);
    {
      Sha512Hasher digest(*state);
      digest.update(kept.carried);
      if (digest.peek_hex() != *m.primary_hash) return nullptr;
    }
    kept.fd = fd;
    kept.payload_at = payload_at;
    kept.kept = last.offset;
    kept.state = *state;
    // The payload's members are read from its checked copy (copy_payload).
    ext->listed = std::move(ext->manifest.copies);
  } catch (const CoreError&) {
    return nullptr;
  }
  return ext;
}

// Takes the planned archive's payload into a private temporary file, at its
// offset in the archive, and checks that copy instead of the archive: what
// is read from it afterwards (stored times, names, contents) is what the
// check vouches for, whatever a writer of the archive does meanwhile.
// The file lies beside the archive, on the file system that is to hold the
// new one anyway, where the kernel's copy may share blocks instead of
// writing them (and not in a temporary directory that may be memory).
// False when the archive no longer holds its payload whole, or no copy
// can be made.
bool copy_payload(Extension& ext, const std::filesystem::path& archive) {
  const ZuManifest& m = ext.manifest;
  const uint64_t at = ext.kept.payload_at;
  const uint64_t primary = *m.primary_size;
  ext.check.reset();
  try {
    const std::filesystem::path resolved = follow_symlinks(archive);
    const std::filesystem::path dir = resolved.parent_path();
    // Hidden, like the new archive's own temporary file beside it.
    ext.payload.emplace(dir.empty() ? std::filesystem::path(".") : dir,
                        "." + resolved.filename().string().substr(0, 64) + ".zu-payload-");
    copy_file_range_at(ext.fd.get(), at, primary, ext.payload->file.fd(), at);
  } catch (const CoreError&) {
    ext.payload.reset();
    return false;
  }
  ext.kept.payload_fd = ext.payload->file.fd();
  ext.check = std::make_unique<PayloadCheck>(ext.kept.payload_fd, at, ext.kept.kept, primary, ext.kept.state,
                                             *m.primary_hash);
  return true;
}

// The member list of the planned archive, read from its payload's copy,
// whose headers must read to its end; of the copies the manifest lists,
// those that are such members. False otherwise.
bool read_members_from_copy(Extension& ext) {
  try {
    ext.members = std::make_unique<MemberList>();
    const uint64_t primary = *ext.manifest.primary_size;
    if (ext.members->read(ext.payload_fd(), 0, ext.kept.payload_at, primary) != primary) return false;
    ext.members->mark_copies(0, ext.listed);
    std::vector<std::string>().swap(ext.listed);
    ext.copies = ext.members->copy_names(0);
  } catch (const CoreError&) {
    return false;
  }
  return true;
}

// The extension of a planned archive by the incoming members, or nothing
// when they do not only add to its members (a member replaced).
std::optional<RebuildResult> extend_archive(const RebuildRequest& request, Extension& ext, const Incoming& incoming) {
  MemberList& members = *ext.members;
  members.read(incoming.spool.file.fd(), 1);
  members.mark_copies(1, incoming.copies);
  const std::array<int, 2> sources = {ext.payload_fd(), incoming.spool.file.fd()};
  members.merge(1, request.update, sources);
  if (!members.base_kept()) return std::nullopt;

  const ZuManifest& m = ext.manifest;
  // Parity, not compact, the group geometry: as planned. No recovery record.
  PackOptions options = rebuild_options(request, m);
  options.recovery_percent = 0;
  const uint64_t primary = *m.primary_size;
  ext.kept.check = [&ext] {
    if (!ext.check->passed()) {
      ext.refused = true;
      throw CoreError::invalid_data("the archive's payload does not match its digests");
    }
  };
  PackResult packed = write_extended_container(
      ext.kept,
      [&](ByteSink& sink, const std::function<void(const InventoryEntry&)>& on_entry, const FileIds&) {
        if (options.progress) options.progress->start(file_size_of(incoming.spool.file.fd()));
        MemberList::Written written = members.write(sources, sink, on_entry, members.base_count(), primary);
        sink.flush();
        std::vector<std::string> copies = std::move(ext.copies);
        copies.insert(copies.end(), std::make_move_iterator(written.copies.begin()),
                      std::make_move_iterator(written.copies.end()));
        return ProducedStream{written.size, std::move(copies)};
      },
      request.archive, options, request.signer);
  return RebuildResult{std::move(packed.manifest), packed.tar_bytes, packed.reused_groups, true};
}

// The rebuild of a planned archive whose members the incoming ones replace
// in part: the merged stream is written from the archive's own payload,
// from its private copy (copy_payload), instead of from a stream restored
// out of the shards; only groups the new stream repeats from the start
// keep their shards. The copy's check must hold before the result may
// stand; otherwise `ext.refused` is set and the error thrown.
RebuildResult rewrite_archive(const RebuildRequest& request, Extension& ext, const Incoming& incoming) {
  // What only the extension needed; the member list is read again below.
  ext.members.reset();
  std::vector<uint8_t>().swap(ext.kept.carried);
  auto refuse = [&ext] {
    ext.refused = true;
    throw CoreError::invalid_data("the archive's payload does not match its digests");
  };
  PayloadCheck& check = *ext.check;  // the copy's, taken before the walk
  const int payload = ext.payload_fd();
  const ZuManifest& m = ext.manifest;
  const uint64_t payload_at = ext.kept.payload_at;
  const uint64_t primary = *m.primary_size;

  MemberList members;
  if (members.read(payload, 0, payload_at, primary) != primary) refuse();
  members.mark_copies(0, ext.copies);
  std::vector<std::string>().swap(ext.copies);
  members.read(incoming.spool.file.fd(), 1);
  members.mark_copies(1, incoming.copies);
  const std::array<int, 2> sources = {payload, incoming.spool.file.fd()};
  members.merge(1, request.update, sources);

  const PackOptions options = rebuild_options(request, m);
  ReusableGroups reuse;
  reuse.old_stream_fd = payload;
  reuse.old_stream_at = payload_at;
  reuse.old_stream_size = primary;
  offer_old_groups(reuse, m, ext.fd.get(), options);
  reuse.check = [&] {
    if (!check.passed()) refuse();
  };
  PackResult packed = write_tar_container_of(
      [&](ByteSink& sink, const std::function<void(const InventoryEntry&)>& on_entry, const FileIds&) {
        if (options.progress) options.progress->start(primary + file_size_of(incoming.spool.file.fd()));
        MemberList::Written written = members.write(sources, sink, on_entry);
        sink.flush();
        return ProducedStream{written.size, std::move(written.copies)};
      },
      request.archive, options, request.signer, &reuse);
  return RebuildResult{std::move(packed.manifest), packed.tar_bytes, packed.reused_groups};
}

}  // namespace

RebuildResult rebuild_archive(const RebuildRequest& request) {
  std::optional<Incoming> incoming;
  std::unique_ptr<Extension> ext = plan_extension(request);
  // Everything read of the payload from here on, the member names and the
  // stored times update passes over by among it, comes from the copy the
  // check covers.
  if (ext && !(copy_payload(*ext, request.archive) && read_members_from_copy(*ext))) ext.reset();
  if (ext) {
    incoming.emplace();
    const std::array<int, 1> base = {ext->payload_fd()};
    incoming->copies = write_incoming(request, incoming->spool, ext->payload_fd(), *ext->members, base);
    try {
      if (std::optional<RebuildResult> extended = extend_archive(request, *ext, *incoming)) {
        return std::move(*extended);
      }
      return rewrite_archive(request, *ext, *incoming);
    } catch (const CoreError&) {
      if (!ext->refused) throw;
    }
    ext.reset();
    // What an update passed over was judged by payload headers the payload
    // check has not vouched for: the input is walked again below, against
    // the restored stream.
    if (request.update) incoming.reset();
  }

  // The old archive's verified manifest and tar stream.
  Spool old_stream;
  TarSink old_sink = TarSink::spool(old_stream.file.fd());
  old_sink.progress = request.options.progress;
  ZuManifest old_manifest =
      restore_archive(request.archive, old_sink, request.trust, PlainTarInput::Refused).manifest;
  MemberList members;
  members.read(old_stream.file.fd(), 0);
  members.mark_copies(0, old_manifest.copies);
  std::vector<std::string>().swap(old_manifest.copies);  // the list marks them from here on
  if (!incoming) {
    incoming.emplace();
    const std::array<int, 1> base = {old_stream.file.fd()};
    incoming->copies = write_incoming(request, incoming->spool, old_stream.file.fd(), members, base);
  }
  const Spool& new_stream = incoming->spool;
  members.read(new_stream.file.fd(), 1);
  members.mark_copies(1, incoming->copies);
  const std::array<int, 2> sources = {old_stream.file.fd(), new_stream.file.fd()};
  members.merge(1, request.update, sources);

  PackOptions options = rebuild_options(request, old_manifest);
  UniqueFd archive_fd;
  ReusableGroups reuse;
  reuse.old_stream_fd = old_stream.file.fd();
  if (options.parity && old_manifest.groups) {
    archive_fd.reset(::open(request.archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (archive_fd.valid()) offer_old_groups(reuse, old_manifest, archive_fd.get(), options);
  }
  PackResult packed = write_tar_container_of(
      [&](ByteSink& sink, const std::function<void(const InventoryEntry&)>& on_entry, const FileIds&) {
        // At most the two streams merged.
        if (options.progress) {
          options.progress->start(file_size_of(old_stream.file.fd()) + file_size_of(new_stream.file.fd()));
        }
        MemberList::Written written = members.write(sources, sink, on_entry);
        sink.flush();
        return ProducedStream{written.size, std::move(written.copies)};
      },
      request.archive, options, request.signer, &reuse);
  return RebuildResult{std::move(packed.manifest), packed.tar_bytes, packed.reused_groups};
}

}  // namespace zu
