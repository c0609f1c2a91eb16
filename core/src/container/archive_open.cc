// The one way the commands open an archive: the kind is recognised from the
// file, and each kind's own reader reports its own errors.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "container/binary_container.h"
#include "container/blocks.h"
#include "container/member_scan.h"
#include "tar_stream/compressed_input.h"
#include "tar_stream/stream_delivery.h"
#include "zu/container.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "container/container_names.h"
#include "hashing/hashing.h"
#include "zu/tar_header.h"
#include "zu/tar_reader.h"

namespace zu {
namespace {

// Refuses by name an uncompressed file that is no tar at all, rather than
// read it as one: an empty file, a first block that is no tar header, or a
// first block of zeros (a tar's end) followed by anything but zeros, as in
// an ISO 9660 image, whose first 32 KiB are zeros. A tar of no members (all
// zeros) is read as the empty archive it is.
void check_plain_tar_start(int fd, const std::filesystem::path& archive) {
  const auto refuse = [&](const std::string& what) {
    throw CoreError::plain(archive.string() + " is not an archive zu can read (" + what + ")");
  };
  TarBlock block{};
  const size_t n = pread_full(fd, block.data(), block.size(), 0);
  if (n == 0) refuse("the file is empty");
  if (n < block.size()) refuse("shorter than one tar block");
  const auto is_zero = [](std::span<const uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
  };
  if (!is_zero(std::span<const uint8_t>(block.data(), n))) {
    if (n < block.size() || !checksum_valid(block)) refuse("neither an archive of zu nor a tar, plain or compressed");
    return;
  }
  if (is_iso9660_image(fd)) refuse("an ISO 9660 image; mount it to read its files");
  std::vector<uint8_t> piece(65536);
  for (uint64_t at = n;;) {
    const size_t got = pread_full(fd, piece.data(), piece.size(), at);
    if (got == 0) return;
    if (!is_zero(std::span<const uint8_t>(piece.data(), got))) {
      refuse("zeros where a tar would start, then other data");
    }
    at += got;
  }
}

// A tar that is no container, from its start: read member by member as it
// stands, or decoded on the way when compressed. Neither the file nor the
// decoded stream is held whole.
void consume_plain_tar(int fd, const std::filesystem::path& archive, const TarSink& sink) {
  if (::lseek(fd, 0, SEEK_SET) < 0) throw CoreError::io_errno(errno);
  const bool compressed = is_compressed_input(fd);
  if (!compressed) check_plain_tar_start(fd, archive);
  // The stream from the input's start, decoded when compressed.
  const auto produce = [fd, compressed](const StreamEmit& emit) {
    if (::lseek(fd, 0, SEEK_SET) < 0) throw CoreError::io_errno(errno);
    if (compressed) {
      decode_tar_input_stream(fd, emit);
      return;
    }
    uint8_t piece[65536];
    while (size_t n = read_full(fd, piece, sizeof piece)) emit(std::span<const uint8_t>(piece, n));
  };
  // The same counted for the progress observer, over the file's size when
  // the stream is the file itself.
  const auto counted = [&](const StreamEmit& emit) {
    progress_start(sink.progress, compressed ? 0 : file_size_of(fd));
    produce([&](std::span<const uint8_t> piece) {
      emit(piece);
      progress_advance(sink.progress, piece.size());
    });
  };
  TarSink into = sink;
  if (wants_link_targets(sink)) {
    // A selection learns first which names hard links point to, so that it
    // keeps aside only the content they want, not every file it leaves
    // out: the input is read (and decoded) twice, as an archive is.
    into = with_link_targets(sink, link_targets_of(counted));
    if (::lseek(fd, 0, SEEK_SET) < 0) throw CoreError::io_errno(errno);
  }
  if (!compressed && sink.progress == nullptr) {
    consume_tar_fd(fd, into);
    return;
  }
  // Compressed input is decoded whole even when the tar ends early, so
  // damage anywhere in it is reported, before whatever the sink made of
  // the stream.
  deliver_streamed(counted, into, compressed ? AfterSinkStops::Finish : AfterSinkStops::Stop);
}

}  // namespace

TarSink extraction_sink(const TarSink& sink, const ZuManifest& manifest, SignedScope scope,
                        const BeforeExtraction& before) {
  TarSink out = with_copies(sink, manifest.copies);
  if (auto* e = std::get_if<TarSink::Extract>(&out.target); e && before) {
    e->before = [&before, &manifest, scope] { before(manifest, scope); };
  }
  return out;
}

bool is_binary_container(int fd) {
  TarBlock block{};
  const size_t n = pread_full(fd, block.data(), block.size(), 0);
  if (n < sizeof kBinaryMagic || std::memcmp(block.data(), kBinaryMagic, sizeof kBinaryMagic) != 0) {
    return false;
  }
  // A tar whose first member's name happens to start with the magic is
  // still a tar.
  return n < block.size() || !checksum_valid(block);
}

bool is_zu_archive(int fd) {
  if (is_binary_container(fd)) return true;
  TarBlock block{};
  return pread_full(fd, block.data(), block.size(), 0) == block.size() && checksum_valid(block) &&
         get_text(block, kTarName) == kManifestMember;
}

bool is_iso9660_image(int fd) {
  constexpr uint64_t kDescriptor = 32769;  // the first volume descriptor's identifier
  uint8_t magic[5];
  return pread_full(fd, magic, sizeof magic, kDescriptor) == sizeof magic && std::memcmp(magic, "CD001", 5) == 0;
}

RestoreResult restore_archive(const std::filesystem::path& archive, const TarSink& sink,
                              const TrustSettings& trust, PlainTarInput plain, const BeforeExtraction& before) {
  UniqueFd fd = open_named_input(archive, ErrorKind::Io);
  if (is_binary_container(fd.get())) {
    RestoreResult result = restore_binary_container(archive, sink, trust, before);
    result.kind = ContainerKind::Binary;
    return result;
  }
  try {
    return restore_tar_container(fd.get(), sink, trust, before);
  } catch (const CoreError& e) {
    if (plain == PlainTarInput::Refused || !is_unsupported(e)) throw;
  }
  // A plain tar carries no signature to check.
  if (trust.trust_store) throw CoreError::plain("trust store configured but archive is unsigned");
  RestoreResult result;
  result.manifest.version = "1.0";
  result.kind = ContainerKind::PlainTar;
  consume_plain_tar(fd.get(), archive, extraction_sink(sink, result.manifest, SignedScope::None, before));
  return result;
}

void list_archive_members(const std::filesystem::path& archive,
                          const std::function<void(const TarMember&)>& on_member,
                          const std::function<void(const std::string&)>& on_mismatch) {
  const auto list_plain = [&](int fd) { consume_plain_tar(fd, archive, TarSink::visit(on_member)); };
  UniqueFd fd = open_named_input(archive);
  if (is_binary_container(fd.get())) {
    throw CoreError::plain("list is not supported for binary ZUAR containers; use unpack");
  }
  // The visible payload of a tar container starts right after the manifest
  // member, which must be the first member, carry no extension records and
  // be the only one of its name (the reader takes the last).
  std::optional<std::string> manifest_text;
  try {
    TarReader reader(fd.get());
    std::optional<TarMember> first = reader.next();
    if (first && first->path == kManifestMember && first->header_offset == 0 && !first->sparse) {
      {
        const std::vector<uint8_t> data = reader.read_data();
        manifest_text.emplace(data.begin(), data.end());
      }
      // Only the copy the writer puts last may follow: the same text, as the
      // last member.
      bool copy_seen = false;
      while (auto later = reader.next()) {
        if (copy_seen) {
          manifest_text.reset();
          break;
        }
        if (later->path == kManifestMember) {
          const std::vector<uint8_t> again = reader.read_data();
          if (std::string_view(reinterpret_cast<const char*>(again.data()), again.size()) != *manifest_text) {
            manifest_text.reset();
            break;
          }
          copy_seen = true;
        }
      }
    }
  } catch (const CoreError&) {
    // Not a tar as it stands (compressed input, say), or damaged further on:
    // the reader below decides.
    manifest_text.reset();
  }
  std::optional<ZuManifest> parsed;
  if (manifest_text) {
    try {
      parsed = manifest_from_json(*manifest_text);
    } catch (const CoreError&) {
      // No manifest of this system: the file is listed as the tar it is.
      return list_plain(fd.get());
    }
  }
  if (parsed) {
    const ZuManifest& manifest = *parsed;
    if (manifest.primary_hash && manifest.primary_size && !manifest.compact &&
        *manifest.primary_size <= kRestoreCeiling) {
      const uint64_t offset = payload_offset(manifest_text->size());
      const uint64_t size = *manifest.primary_size;
      std::optional<std::string> digest;
      try {
        digest = sha512_range_hex(fd.get(), offset, size);
      } catch (const CoreError&) {
        // The file ends inside the payload: the restore below decides.
      }
      if (digest == *manifest.primary_hash) {
        // The same bytes unpack extracts (it checks its stream against the
        // same digest), read a second time for their headers only, as far
        // as the payload goes.
        if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) throw CoreError::io_errno(errno);
        TarReader reader(fd.get());
        while (auto member = reader.next()) {
          if (member->start_offset >= size) break;
          // A member must lie whole inside the payload, its header and data
          // both: what follows is the archive's own members, which the
          // restored stream does not hold.
          if (member->data_offset > size || member->size > size - member->data_offset) {
            throw CoreError::invalid_data("truncated tar member data");
          }
          on_member(*member);
        }
        return;
      }
    }
  }
  // The restored stream, its members listed as it goes by once the restore
  // has checked it whole. A compact archive has no visible members to
  // compare.
  bool told = parsed && parsed->compact;
  try {
    restore_tar_container(fd.get(), TarSink::visit([&](const TarMember& member) {
                            if (!told) {
                              on_mismatch("the archive's visible members do not match its payload digest; "
                                          "listing the stream unpack restores instead");
                              told = true;
                            }
                            on_member(member);
                          }),
                          TrustSettings{});
  } catch (const CoreError& e) {
    // A tar without a manifest is listed as the plain tar it is, even when
    // it holds ".zu/" members (a tree that held an unpacked archive).
    if (!is_unsupported(e) && !is_missing_manifest(e) && e.kind() != ErrorKind::Serialization) {
      throw;
    }
    list_plain(fd.get());
    return;
  }
  if (!told) on_mismatch("the archive's visible members do not match its payload digest; "
                         "listing the stream unpack restores instead");
}

}  // namespace zu
