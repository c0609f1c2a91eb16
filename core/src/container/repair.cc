// Repairing a tar container: the archive is verified as `verify` verifies
// it, and every byte of it is then written again from the layout the
// writer follows (container_writer.cc): the manifest member at offset 0,
// the payload, the protection members, the manifest's copy, the end blocks.
// Nothing is re-serialised or compressed anew unless the result can be
// checked against a digest the manifest holds: the manifest text is the one
// that verified, the payload is the verified stream, and every shard and
// the backup must match their digests.
//
// Parity archives are healed group by group, each group's payload range and
// shards written at their places in the new file, so only one group is in
// memory at a time. A duplicate archive's stream is spooled to a temporary
// file and written from there a piece at a time.

#include "zu/repair.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "container/archive_output.h"
#include "container/binary_container.h"
#include "container/backup_frames.h"
#include "container/blocks.h"
#include "container/container_names.h"
#include "container/healing.h"
#include "container/member_scan.h"
#include "container/ordered_work.h"
#include "container/recovery_record.h"
#include "container/stripe_sums.h"
#include "container/temp_cleanup.h"
#include "container/parity.h"
#include "container/restore.h"
#include "hashing/hashing.h"
#include "zu/byte_sink.h"
#include "zu/error.h"
#include "zu/extract.h"
#include "zu/file_util.h"
#include "zu/tar_header.h"

namespace zu {
namespace {

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void pwrite_all(int fd, std::span<const uint8_t> data, uint64_t offset) {
  ::zu::pwrite_all(fd, data.data(), data.size(), offset);
}

std::vector<uint8_t> member_bytes(std::string_view name, std::span<const uint8_t> data, uint32_t mode) {
  std::vector<uint8_t> out;
  VectorSink sink(out);
  append_data_member(sink, name, data, mode);
  return out;
}

std::vector<uint8_t> member_header(std::string_view name, uint64_t size, uint32_t mode) {
  std::vector<uint8_t> out;
  VectorSink sink(out);
  append_data_member_header(sink, name, size, mode);
  return out;
}

// A protection member in its place: its header (with any long-name record)
// at `offset`, then `size` bytes of data and the padding.
struct Placed {
  uint64_t offset = 0;
  std::vector<uint8_t> header;
  uint64_t size = 0;
  std::string member;
  std::optional<uint64_t> group;
  std::optional<uint64_t> shard;

  uint64_t data_offset() const { return offset + header.size(); }
  uint64_t padding_offset() const { return data_offset() + size; }
  uint64_t end() const { return data_offset() + up512(size); }
};

// The archive as the writer lays it out for a manifest and its text.
struct Layout {
  std::vector<uint8_t> manifest_member;
  uint64_t payload_start = 0;
  uint64_t payload_size = 0;
  // The shards in archive order, or the backup; then the stripe
  // checksums, when the manifest records them.
  std::vector<Placed> protection;
  uint64_t protection_end = 0;

  const Placed* member(std::string_view name) const {
    for (auto it = protection.rbegin(); it != protection.rend() && !it->shard; ++it) {
      if (it->member == name) return &*it;
    }
    return nullptr;
  }
  const Placed* stripe_sums() const { return member(kStripeSumsMember); }
  const Placed* recovery() const { return member(kRecoveryMember); }

  uint64_t payload_end() const { return payload_start + payload_size; }
  uint64_t end_blocks(bool copy) const { return protection_end + (copy ? manifest_member.size() : 0); }
  uint64_t length(bool copy) const { return end_blocks(copy) + 2 * kTarBlockSize; }
};

Layout plan_layout(const ZuManifest& m, const std::string& text) {
  if (!m.primary_size || !m.primary_hash) {
    throw CoreError::invalid_data("the manifest has no primary_size and primary_hash, so the payload cannot be placed");
  }
  if (m.block_sizes.size() != m.hashes.size()) {
    throw CoreError::invalid_data("the manifest's block sizes do not match its digest list");
  }
  Layout l;
  l.manifest_member = member_bytes(kManifestMember, bytes_of(text), 0644);
  l.payload_start = l.manifest_member.size();
  l.payload_size = inline_payload_size(m);
  uint64_t at = l.payload_end();
  auto place = [&](std::string name, uint64_t size, std::optional<uint64_t> group,
                   std::optional<uint64_t> shard) {
    Placed p{at, member_header(name, size, 0600), size, std::move(name), group, shard};
    at = p.end();
    l.protection.push_back(std::move(p));
  };
  if (m.groups) {
    check_group_layout(m);
    for (uint64_t g = 0; g < m.groups->size(); ++g) {
      const GroupMeta& group = (*m.groups)[g];
      for (uint64_t i = 0; i < group.shard_count; ++i) {
        place(shard_member_name(g, i), m.block_sizes[group.shard_offset + i], g, i);
      }
    }
  } else {
    if (m.hashes.size() != 1) throw CoreError::invalid_data("backup mode needs exactly one block digest");
    place(kBackupMember, m.block_sizes[0], std::nullopt, std::nullopt);
  }
  if (m.stripe_sums) place(std::string(kStripeSumsMember), m.stripe_sums->size, std::nullopt, std::nullopt);
  if (m.recovery) {
    if (m.recovery->percent < 1 || m.recovery->percent > 100) {
      throw CoreError::invalid_data("the manifest gives a recovery record of " + std::to_string(m.recovery->percent) +
                                    " per cent; 1 to 100 can be written");
    }
    const RecoveryRecord r = recovery_geometry(at, static_cast<unsigned>(m.recovery->percent));
    place(std::string(kRecoveryMember), r.data_size, std::nullopt, std::nullopt);
  }
  l.protection_end = at;
  return l;
}

// Whether the healed archive ends with the manifest's copy. It does when
// the archive had one: a manifest member lies past the payload (whole or
// cut short), or the file reaches the length of the layout with the copy
// (or passes that without it, where only the copy can have been). An
// archive from before the copy existed, as long as its own layout says,
// keeps that layout.
//
// A file cut short before the place of the copy leaves no trace of whether
// it had one. Such an archive is healed with the copy: this version writes
// it on every archive, and a copy protects the manifest against damage to
// the start of the file; an old archive cut short gains one, which every
// reader accepts.
bool wants_manifest_copy(int fd, uint64_t size, const Layout& l) {
  if (size > l.length(false)) return true;
  try {
    const CollectedMembers found = collect_members(fd, size);
    for (const ManifestCopy& copy : found.manifests) {
      if (copy.header_offset >= l.payload_end()) return true;
    }
    for (const Damage& d : found.damage) {
      if (d.member == kManifestMember && d.offset >= l.payload_end()) return true;
    }
  } catch (const CoreError&) {
    // No trace found; decided by the length below.
  }
  return size != l.length(false);
}

bool overlaps(const Damage& a, uint64_t offset, uint64_t length) {
  const uint64_t a_end = a.offset + std::max<uint64_t>(a.length, 1);
  return a.offset < offset + std::max<uint64_t>(length, 1) && offset < a_end;
}

// The bytes of the layout that neither a digest nor the payload comparison
// covers (member headers, padding, the manifest members, the end blocks)
// compared with the file, and the file's length: the damage the restore
// does not see.
std::vector<Damage> frame_damage(int fd, uint64_t size, const Layout& l, bool copy) {
  std::vector<Damage> out;
  auto compare = [&](uint64_t offset, std::span<const uint8_t> want, const std::string& member,
                     const Placed* piece) {
    if (want.empty()) return;
    std::vector<uint8_t> have(want.size());
    const size_t n = offset < size ? pread_full(fd, have.data(), have.size(), offset) : 0;
    if (n == want.size() && std::memcmp(have.data(), want.data(), n) == 0) return;
    Damage d{offset, want.size(), member, std::nullopt, std::nullopt,
             n < want.size() ? "cut short by the end of the file" : "does not match the archive's layout"};
    if (piece) {
      d.group = piece->group;
      d.shard = piece->shard;
    }
    out.push_back(std::move(d));
  };
  const std::vector<uint8_t> zeros(2 * kTarBlockSize, 0);
  compare(0, l.manifest_member, kManifestMember, nullptr);
  for (const Placed& p : l.protection) {
    compare(p.offset, p.header, p.member, &p);
    compare(p.padding_offset(), std::span(zeros).first(static_cast<size_t>(up512(p.size) - p.size)),
            p.member, &p);
  }
  if (copy) compare(l.protection_end, l.manifest_member, kManifestMember, nullptr);
  compare(l.end_blocks(copy), zeros, "end of archive", nullptr);
  const uint64_t length = l.length(copy);
  if (size > length) {
    out.push_back({length, size - length, "", std::nullopt, std::nullopt, "bytes past the end of the archive"});
  }
  return out;
}

// The restore's damage and the frame's, each region once, in file order.
// Missing shards get their place in the layout.
std::vector<Damage> merge_damage(std::vector<Damage> restored, const std::vector<Damage>& frame,
                                 const Layout& l, const ZuManifest& m) {
  for (Damage& d : restored) {
    if (const Placed* p = d.length == 0 && !d.shard ? l.member(d.member) : nullptr) {
      d.offset = p->offset;
      d.length = p->end() - d.offset;
      continue;
    }
    if (d.length != 0 || !d.group || !d.shard || !m.groups || *d.group >= m.groups->size()) continue;
    const GroupMeta& g = (*m.groups)[*d.group];
    if (*d.shard >= g.shard_count) continue;
    const Placed& p = l.protection[g.shard_offset + *d.shard];
    d.offset = p.offset;
    d.length = p.end() - p.offset;
  }
  std::vector<Damage> out = restored;
  for (const Damage& f : frame) {
    if (std::none_of(restored.begin(), restored.end(),
                     [&](const Damage& d) { return overlaps(d, f.offset, f.length); })) {
      out.push_back(f);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Damage& a, const Damage& b) { return a.offset < b.offset; });
  return out;
}

std::string group_name(uint64_t g) { return "parity group " + std::to_string(g); }

// A group with fewer intact shards than data shards, corrected stripe by
// stripe inside its shards from the damaged copies (see
// ErasureCode::correct_stripes). True, with every slot holding its shard,
// only when every shard then matches its digest; `slots` is left as it was
// otherwise.
bool correct_inside_shards(const GroupMeta& g, const Layout& l, const ZuManifest& m, ShardSlots& slots,
                           const ShardSlots& damaged, ErasureCodeCache& codes, const StripeSums& sums) {
  const size_t n = slots.size();
  if (n != g.data_shards + g.parity_shards || g.shard_size == 0) return false;
  size_t held = 0;
  for (size_t i = 0; i < n; ++i) held += slots[i] || damaged[i] ? 1 : 0;
  if (held <= g.data_shards) return false;  // nothing left to check a stripe with
  // As in the restore, padding may at most double what the file holds.
  uint64_t longest = 0;
  for (size_t i = 0; i < n; ++i) {
    longest = std::max<uint64_t>(longest, l.protection[g.shard_offset + i].size);
  }
  if (longest > g.shard_size || g.shard_size - longest > longest) return false;
  ShardSlots work(n);
  std::vector<bool> trusted(n, false);
  for (size_t i = 0; i < n; ++i) {
    trusted[i] = slots[i].has_value();
    const auto& have = trusted[i] ? slots[i] : damaged[i];
    if (!have) continue;
    work[i].emplace(static_cast<size_t>(g.shard_size), 0);
    std::copy(have->begin(), have->end(), work[i]->begin());
  }
  ErasureCode* code = nullptr;
  try {
    code = &codes.get(g.data_shards, g.parity_shards);
  } catch (const ParityCoderError&) {
    return false;
  }
  std::vector<uint64_t> stored(n);
  for (size_t i = 0; i < n; ++i) stored[i] = l.protection[g.shard_offset + i].size;
  const auto bad = sums.bad_stripes(g.shard_offset, work, stored);
  const bool corrected = code->correct_stripes(
      work, trusted, kCorrectionStripe,
      [&](size_t i, std::span<const uint8_t> shard) {
        const auto head = shard.first(static_cast<size_t>(stored[i]));
        return std::all_of(shard.begin() + head.size(), shard.end(), [](uint8_t b) { return b == 0; }) &&
               sha512_hex(head) == m.hashes[g.shard_offset + i];
      },
      bad);
  if (!corrected) return false;
  for (size_t i = 0; i < n; ++i) {
    work[i]->resize(static_cast<size_t>(l.protection[g.shard_offset + i].size));
    slots[i] = std::move(work[i]);
  }
  return true;
}

// Writes group after group of a parity archive into `out`: the payload
// range and the shard members. The shards are read from their places in
// `in` and checked against their digests; lost ones are rebuilt through the
// parity code from the intact ones. A group with fewer intact shards than
// it has data shards is corrected inside its shards where it can be, else
// compressed again from the file's payload range, which the restore
// verified; either is taken only when every shard then matches its digest.
// Returns the digest of the payload written.
std::string write_parity_groups(int in, uint64_t in_size, int out, const ZuManifest& m, const Layout& l) {
  ErasureCodeCache codes;
  BlockDecompressor decompressor;
  Sha512Hasher payload_digest;
  // The checksums where the layout puts them: a guide only.
  const StripeSums sums = l.stripe_sums() ? StripeSums(m, in, l.stripe_sums()->data_offset(), l.stripe_sums()->size)
                                          : StripeSums();
  std::vector<uint8_t> bytes;
  for (uint64_t gi = 0; gi < m.groups->size(); ++gi) {
    const GroupMeta& g = (*m.groups)[gi];
    const uint64_t count = g.shard_count;
    ShardSlots slots(static_cast<size_t>(count));
    ShardSlots damaged(static_cast<size_t>(count));  // as read, when the digest failed
    uint64_t intact = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const Placed& p = l.protection[g.shard_offset + i];
      std::vector<uint8_t> shard(static_cast<size_t>(p.size));
      const size_t n = p.data_offset() < in_size ? pread_full(in, shard.data(), shard.size(), p.data_offset()) : 0;
      if (n == shard.size() && sha512_hex(shard) == m.hashes[g.shard_offset + i]) {
        slots[i] = std::move(shard);
        ++intact;
      } else if (n > 0) {
        damaged[i] = std::move(shard);
      }
    }
    if (intact < g.data_shards && correct_inside_shards(g, l, m, slots, damaged, codes, sums)) intact = count;
    if (intact >= g.data_shards) {
      if (intact < count) {
        try {
          codes.get(g.data_shards, g.parity_shards).reconstruct(slots, false);
        } catch (const ParityCoderError& e) {
          throw CoreError::invalid_data(group_name(gi) + " cannot be rebuilt: " + e.what());
        }
        for (uint64_t i = 0; i < count; ++i) {
          if (sha512_hex(*slots[i]) != m.hashes[g.shard_offset + i]) {
            throw CoreError::invalid_data(group_name(gi) + ": rebuilt shard " + std::to_string(i) +
                                          " does not match its digest");
          }
        }
      }
      std::vector<uint8_t> compressed;
      for (uint64_t i = 0; i < g.data_shards; ++i) compressed.insert(compressed.end(), slots[i]->begin(), slots[i]->end());
      if (g.compressed_len > compressed.size()) {
        throw CoreError::invalid_data(group_name(gi) + ": its shards are shorter than its compressed length");
      }
      compressed.resize(static_cast<size_t>(g.compressed_len));
      bytes = decompressor.decompress(compressed, g.uncompressed_len);
      if (bytes.size() != g.uncompressed_len) {
        throw CoreError::invalid_data(group_name(gi) + ": its data does not cover its stream range");
      }
    } else {
      // The last resort: the stream range compressed and encoded again.
      const std::string why = group_name(gi) + " cannot be repaired: only " + std::to_string(intact) +
                              " of its " + std::to_string(count) + " shards are intact (" +
                              std::to_string(g.data_shards) + " needed)";
      if (m.compact) throw CoreError::invalid_data(why + ", and a compact archive holds no payload to take it from");
      bytes.resize(static_cast<size_t>(g.uncompressed_len));
      if (pread_full(in, bytes.data(), bytes.size(), l.payload_start + g.offset) != bytes.size()) {
        throw CoreError::invalid_data(why + " and the file does not hold its stream range");
      }
      const std::vector<uint8_t> compressed = compress_block(bytes);
      bool same = compressed.size() == g.compressed_len;
      if (same) {
        std::vector<std::vector<uint8_t>> shards =
            encode_group_shards(compressed, g.data_shards, g.parity_shards, g.shard_size);
        same = shards.size() == count;
        for (uint64_t i = 0; same && i < count; ++i) {
          same = sha512_hex(shards[i]) == m.hashes[g.shard_offset + i];
          slots[i] = std::move(shards[i]);
        }
      }
      if (!same) {
        throw CoreError::invalid_data(why + ", and compressing its stream range again does not reproduce "
                                      "its shard digests");
      }
    }
    payload_digest.update(bytes);
    if (!m.compact) pwrite_all(out, bytes, l.payload_start + g.offset);
    for (uint64_t i = 0; i < count; ++i) {
      const Placed& p = l.protection[g.shard_offset + i];
      if (slots[i]->size() != p.size) {
        throw CoreError::invalid_data(group_name(gi) + ": shard " + std::to_string(i) +
                                      " does not have the size the manifest gives it");
      }
      pwrite_all(out, p.header, p.offset);
      pwrite_all(out, *slots[i], p.data_offset());
    }
  }
  return payload_digest.hex();
}

// Copies `length` bytes from `in` at `from` to `out` at `to` a piece at a
// time, `each` seeing every piece; false when `in` ends first.
bool copy_range(int in, uint64_t from, uint64_t length, int out, uint64_t to,
                const std::function<void(std::span<const uint8_t>)>& each) {
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(length, uint64_t{1} << 20)));
  for (uint64_t at = 0; at < length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length - at, piece.size()));
    if (pread_full(in, piece.data(), want, from + at) != want) return false;
    const std::span<const uint8_t> bytes(piece.data(), want);
    each(bytes);
    pwrite_all(out, bytes, to + at);
    at += want;
  }
  return true;
}

// The first `size` bytes of `fd` mapped for reading, unmapped when done.
class MappedFile {
 public:
  MappedFile(int fd, uint64_t size) : size_(static_cast<size_t>(size)) {
    if (size_ == 0) return;
    void* at = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) throw CoreError::io_errno(errno);
    data_ = static_cast<const uint8_t*>(at);
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_;
};

// The most zeros a tar writer puts after its last member: the two end
// blocks, padded to its record size (10 KiB by default; GNU tar's largest
// blocking factor gives a few MiB). A manifest that says the backup holds
// more is not believed: compressing gigabytes of zeros twice would only
// show that.
constexpr uint64_t kLongestStreamEnd = uint64_t{64} << 20;

// Writes the payload and the backup member of a duplicate archive from the
// verified stream, spooled in `stream`. An intact backup is copied; a
// damaged one is compressed again from the stream (its end blocks
// included, as the writer compressed it) and taken only when that
// reproduces its digest. Both go a piece at a time; a backup rebuilt as one
// frame changes the spool's length.
void write_duplicate(int in, int out, const ZuManifest& m, const Layout& l, int stream, uint64_t stream_size) {
  const uint64_t primary = l.payload_size;
  Sha512Hasher payload_digest;
  if (stream_size < primary ||
      !copy_range(stream, 0, primary, out, l.payload_start,
                  [&](std::span<const uint8_t> piece) { payload_digest.update(piece); }) ||
      payload_digest.hex() != *m.primary_hash) {
    throw CoreError::invalid_data("the restored stream does not match primary_hash");
  }

  const Placed& p = l.protection.at(0);
  Sha512Hasher copied;
  if (copy_range(in, p.data_offset(), p.size, out, p.data_offset(),
                 [&](std::span<const uint8_t> piece) { copied.update(piece); }) &&
      copied.hex() == m.hashes[0]) {
    pwrite_all(out, p.header, p.offset);
    return;
  }
  // The stream as the writer compressed it: the payload, then zeros up to
  // the size the manifest gives (its end blocks).
  const uint64_t whole_size = m.uncompressed_sizes.empty() ? 0 : m.uncompressed_sizes[0];
  auto read_whole = [&](uint64_t offset, std::span<uint8_t> into) {
    const uint64_t from_stream = offset < primary ? std::min<uint64_t>(into.size(), primary - offset) : 0;
    if (from_stream > 0 && pread_full(stream, into.data(), static_cast<size_t>(from_stream), offset) != from_stream) {
      throw CoreError::invalid_data("the restored stream is shorter than its payload");
    }
    std::fill(into.begin() + static_cast<ptrdiff_t>(from_stream), into.end(), uint8_t{0});
  };
  // Each attempt writes what it makes in the backup's place, as far as the
  // member reaches, and is taken only when it is the member's size and
  // digest.
  std::optional<Sha512Hasher> made(std::in_place);
  uint64_t written = 0;
  const auto into_place = [&](std::span<const uint8_t> bytes) {
    made->update(bytes);
    if (written + bytes.size() <= p.size) pwrite_all(out, bytes, p.data_offset() + written);
    written += bytes.size();
  };
  const auto attempt_made = [&] {
    const bool same = written == p.size && made->hex() == m.hashes[0];
    made.emplace();
    written = 0;
    return same;
  };
  bool rebuilt = false;
  if (whole_size >= primary && whole_size - primary <= kLongestStreamEnd && whole_size <= kRestoreCeiling) {
    // As this writer frames it.
    compress_backup_frames(whole_size, default_worker_count(), read_whole, into_place);
    rebuilt = attempt_made();
    // As one frame, as earlier writers did. That frame is made from the
    // whole stream at once: the spool, cut to the payload and extended
    // with zeros to the whole size, is mapped and compressed from there.
    if (!rebuilt) {
      if (::ftruncate(stream, static_cast<off_t>(primary)) != 0 ||
          ::ftruncate(stream, static_cast<off_t>(whole_size)) != 0) {
        throw CoreError::io_errno(errno);
      }
      const MappedFile whole(stream, whole_size);
      compress_single_frame(whole.bytes(), into_place);
      rebuilt = attempt_made();
    }
  }
  if (!rebuilt) {
    throw CoreError::invalid_data(
        "the backup cannot be rebuilt: compressing the stream again does not reproduce its signed digest");
  }
  pwrite_all(out, p.header, p.offset);
}

// Writes the stripe checksum member, taken again from the payload and the
// shards as written to `out`; the copy in `in` stands in only where that
// does not reproduce the digest the manifest gives (an archive whose writer
// took them otherwise).
void write_stripe_sums(int in, int out, const ZuManifest& m, const Layout& l) {
  const Placed* p = l.stripe_sums();
  if (!p) return;
  // Kept in a temporary file: they grow with the archive.
  SumsSpool sums;
  Sha512Hasher digest;
  std::vector<uint8_t> piece;
  std::vector<uint8_t> taken;
  auto take = [&](uint64_t offset, uint64_t length) {
    constexpr uint64_t kPiece = 256 * kStripeWidth;
    for (uint64_t at = 0; at < length; at += kPiece) {
      piece.resize(static_cast<size_t>(std::min(kPiece, length - at)));
      if (pread_full(out, piece.data(), piece.size(), offset + at) != piece.size()) {
        throw CoreError::invalid_data("the repaired archive is shorter than its layout");
      }
      taken.clear();
      append_stripe_sums(piece, kStripeWidth, taken);
      digest.update(taken);
      sums.append(taken);
    }
  };
  take(l.payload_start, l.payload_size);
  for (const Placed& shard : l.protection) {
    if (&shard != p && shard.shard) take(shard.data_offset(), shard.size);
  }
  if (sums.size() == p->size && digest.hex() == m.stripe_sums->hash) {
    uint64_t at = p->data_offset();
    sums.read_prefix(sums.size(), [&](std::span<const uint8_t> bytes) {
      pwrite_all(out, bytes, at);
      at += bytes.size();
    });
  } else {
    Sha512Hasher copied;
    if (!copy_range(in, p->data_offset(), p->size, out, p->data_offset(),
                    [&](std::span<const uint8_t> bytes) { copied.update(bytes); }) ||
        copied.hex() != m.stripe_sums->hash) {
      throw CoreError::invalid_data("the stripe checksums cannot be rebuilt: taking them again does not "
                                    "reproduce the digest the manifest gives");
    }
  }
  pwrite_all(out, p->header, p->offset);
}

bool is_duplicate(const ZuManifest& m) { return !m.groups && m.num_parity == 0; }

void refuse_flat_layout(const ZuManifest& m) {
  if (!m.groups && m.num_parity > 0) {
    throw CoreError::unsupported("repair is not supported for archives in the flat shard layout (.zu/shard.N)");
  }
}

RestoreResult restore_from(int fd, const TarSink& sink, const TrustSettings& trust) {
  if (::lseek(fd, 0, SEEK_SET) < 0) throw CoreError::io_errno(errno);
  return restore_tar_container(fd, sink, trust);
}

// The same, healing through the record as unpack and verify would, the
// healed copy handed to `healed`.
RestoreResult restore_from(int fd, const TarSink& sink, const TrustSettings& trust,
                           std::unique_ptr<HealedCopy>& healed) {
  if (::lseek(fd, 0, SEEK_SET) < 0) throw CoreError::io_errno(errno);
  return restore_healing(fd, sink, trust, healed);
}

}  // namespace

RepairResult repair_tar_container(const std::filesystem::path& archive, const TrustSettings& given,
                                  Progress* progress) {
  UniqueFd archive_fd = open_named_input(archive);
  struct stat st {};
  if (::fstat(archive_fd.get(), &st) != 0) throw CoreError::io_errno(errno);
  if (!S_ISREG(st.st_mode)) throw CoreError::unsupported("repair needs a regular file");
  if (is_binary_container(archive_fd.get())) {
    throw CoreError::plain("repair is not supported for binary ZUAR containers");
  }
  TrustSettings trust = given;
  trust.inspect_payload = true;
  // The sectors a recovery record rebuilds come from its healed copy, made
  // where the restore makes one; the rest of the repair reads that copy as
  // the archive.
  std::unique_ptr<HealedCopy> healed;
  int in = archive_fd.get();

  // A duplicate archive's stream is needed whole: it is spooled to a
  // temporary file. A parity archive is counted, never held. The first
  // manifest that parses tells which, and a second restore spools the
  // stream when it told wrong.
  std::optional<ZuManifest> peek;
  try {
    peek = load_manifest(archive).manifest;
  } catch (const CoreError&) {
    // The restore reports what is wrong.
  }
  if (peek) refuse_flat_layout(*peek);
  const bool capture = peek && is_duplicate(*peek);
  std::optional<TempFile> stream;
  std::optional<TempCleanupGuard> stream_guard;
  TarCounts counts;
  auto restore = [&](bool spooled) {
    if (spooled) {
      stream_guard.reset();
      stream.reset();
      stream.emplace(temp_directory(), "zu-repair-", ErrorKind::Io);
      stream_guard.emplace(stream->path());
    }
    TarSink sink = spooled ? TarSink::spool(stream->fd()) : TarSink::count(counts);
    sink.progress = progress;
    if (healed) return restore_from(in, sink, trust);
    RestoreResult r = restore_from(in, sink, trust, healed);
    if (healed) in = healed->file.fd();
    return r;
  };
  RestoreResult restored = restore(capture);
  const ZuManifest& m = restored.manifest;
  refuse_flat_layout(m);
  if (is_duplicate(m) && !capture) restored = restore(true);

  const uint64_t size = file_size_of(in);
  const Layout layout = plan_layout(m, restored.manifest_text);
  const bool copy = wants_manifest_copy(in, size, layout);
  RepairResult result;
  result.manifest_copy = copy;
  result.repaired = merge_damage(restored.damage, frame_damage(in, size, layout, copy), layout, m);
  if (healed) {
    result.repaired.insert(result.repaired.begin(), healed->damage.begin(), healed->damage.end());
    std::stable_sort(result.repaired.begin(), result.repaired.end(),
                     [](const Damage& a, const Damage& b) { return a.offset < b.offset; });
  }
  if (result.repaired.empty()) return result;
  result.intact = false;

  ArchiveOutput output(archive);
  const int out = output.fd();
  pwrite_all(out, layout.manifest_member, 0);
  if (m.groups) {
    if (write_parity_groups(in, size, out, m, layout) != *m.primary_hash) {
      throw CoreError::invalid_data("the rebuilt payload does not match primary_hash");
    }
  } else {
    write_duplicate(in, out, m, layout, stream->fd(), file_size_of(stream->fd()));
  }
  stream_guard.reset();
  stream.reset();
  write_stripe_sums(in, out, m, layout);
  // The recovery record last, over everything before it.
  if (const Placed* record = layout.recovery()) {
    // The padding before it is zeros the file may not hold yet.
    if (file_size_of(out) < record->offset && ::ftruncate(out, static_cast<off_t>(record->offset)) != 0) {
      throw CoreError::io_errno(errno);
    }
    append_recovery_record(out, record->offset, static_cast<unsigned>(m.recovery->percent));
  }
  // Padding and end blocks are zeros: the file is extended to its length,
  // and whatever was written in between stays.
  if (copy) pwrite_all(out, layout.manifest_member, layout.protection_end);
  const std::vector<uint8_t> end(2 * kTarBlockSize, 0);
  pwrite_all(out, end, layout.end_blocks(copy));

  // The healed file must verify without damage before it replaces the
  // archive.
  with_context("the repaired archive does not verify; " + archive.string() + " was left as it was", [&] {
    TarCounts again;
    TarSink recount = TarSink::count(again);
    recount.progress = progress;
    const RestoreResult check = restore_from(out, recount, trust);
    const uint64_t healed_size = file_size_of(out);
    if (!check.damage.empty() || check.manifest_text != restored.manifest_text ||
        healed_size != layout.length(copy) ||
        !frame_damage(out, healed_size, layout, copy).empty()) {
      throw CoreError::invalid_data("the repaired archive still shows damage");
    }
  });
  output.commit();
  return result;
}

}  // namespace zu
