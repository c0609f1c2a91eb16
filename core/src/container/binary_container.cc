// The binary container reader. The file is read front to back once; the
// manifest and the first two blocks are kept, later blocks are passed over.

#include "container/binary_container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "container/blocks.h"
#include "tar_stream/stream_delivery.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "hashing/hashing.h"
#include "zu/signature.h"

namespace zu {
namespace {

constexpr uint8_t kSupportedVersion = 1;

CoreError short_read() { return CoreError::io("unexpected end of file"); }

// Sequential buffered reads from the archive file. Requests are tested
// against the bytes the file still holds before anything is allocated for
// them, so a length field can never make the reader commit more memory than
// the file could deliver.
class BinaryInput {
 public:
  BinaryInput(int fd, uint64_t file_size) : fd_(fd), file_size_(file_size) {}

  uint64_t file_size() const { return file_size_; }

  void read_exact(void* out, size_t n) {
    auto* p = static_cast<uint8_t*>(out);
    while (n > 0) {
      if (begin_ == end_ && !fill()) throw short_read();
      const size_t take = std::min(n, end_ - begin_);
      std::memcpy(p, buf_.data() + begin_, take);
      begin_ += take;
      consumed_ += take;
      p += take;
      n -= take;
    }
  }

  // Offset in the file of the next byte handed out.
  uint64_t position() const { return consumed_; }

  uint8_t read_u8() {
    uint8_t b = 0;
    read_exact(&b, 1);
    return b;
  }

  uint32_t read_be32() {
    uint8_t b[4];
    read_exact(b, sizeof b);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  }

  std::vector<uint8_t> read_bytes(uint64_t n) {
    check_available(n);
    std::vector<uint8_t> out(static_cast<size_t>(n));
    read_exact(out.data(), out.size());
    return out;
  }

  // Passes over `n` bytes without keeping them.
  void skip(uint64_t n) {
    check_available(n);
    const size_t from_buffer = static_cast<size_t>(std::min<uint64_t>(n, end_ - begin_));
    begin_ += from_buffer;
    consumed_ += from_buffer;
    const uint64_t rest = n - from_buffer;
    if (rest == 0) return;
    if (::lseek(fd_, static_cast<off_t>(rest), SEEK_CUR) < 0) throw CoreError::io_errno(errno);
    consumed_ += rest;
  }

 private:
  void check_available(uint64_t n) const {
    if (consumed_ > file_size_ || n > file_size_ - consumed_) throw short_read();
  }

  bool fill() {
    begin_ = 0;
    end_ = read_full(fd_, buf_.data(), buf_.size());
    return end_ > 0;
  }

  int fd_;
  uint64_t file_size_;
  uint64_t consumed_ = 0;  // bytes handed out or skipped
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(65536);
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The fixed header fields after a valid magic and version.
struct Header {
  uint32_t manifest_length = 0;
  uint32_t block_count = 0;
};

// Reads the 13 header bytes, failing on the magic, the version and a
// manifest length beyond the file size. The block count is not tested here.
Header read_header(BinaryInput& in) {
  char magic[4];
  in.read_exact(magic, sizeof magic);
  if (std::memcmp(magic, kBinaryMagic, sizeof magic) != 0) {
    throw CoreError::invalid_data("invalid ZUAR magic");
  }
  const uint8_t version = in.read_u8();
  if (version != kSupportedVersion) {
    throw CoreError::invalid_data("unsupported ZUAR version " + std::to_string(version));
  }
  Header header;
  header.manifest_length = in.read_be32();
  if (header.manifest_length > in.file_size()) {
    throw CoreError::invalid_data("manifest length exceeds file size");
  }
  header.block_count = in.read_be32();
  return header;
}

std::string read_manifest_text(BinaryInput& in, const Header& header) {
  std::vector<uint8_t> text = in.read_bytes(header.manifest_length);
  return std::string(text.begin(), text.end());
}

// Where one of the first two blocks lies in the file, and, once chosen,
// the digest it matched.
struct BlockPlace {
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string digest;
};

// Picks the intact copy by its digest. A copy whose digest matches is
// final, even when it does not decode. Both copies are checked against
// their entries in the digest list, which the Merkle root binds;
// backup_hash, which no root signature covers, stands in for a missing
// second entry only where the signatures bind it or nothing is signed.
BlockPlace choose_block(const ZuManifest& manifest, int fd, const std::vector<BlockPlace>& blocks,
                        SignedScope scope) {
  const auto matches = [&](const BlockPlace& b, const std::string& expected) {
    return sha512_range_hex(fd, b.offset, b.length) == expected;
  };
  if (blocks.empty()) throw CoreError::invalid_data("no shards present");
  if (!manifest.hashes.empty() && matches(blocks[0], manifest.hashes[0])) {
    return {blocks[0].offset, blocks[0].length, manifest.hashes[0]};
  }
  if (blocks.size() == 1) {
    throw CoreError::invalid_data("primary corrupted and no backup available");
  }
  const std::string* expected = nullptr;
  if (manifest.hashes.size() > 1) {
    expected = &manifest.hashes[1];
  } else if (manifest.backup_hash && scope != SignedScope::MerkleRoot) {
    expected = &*manifest.backup_hash;
  }
  if (!expected || !matches(blocks[1], *expected)) {
    throw CoreError::invalid_data("backup hash mismatch");
  }
  return {blocks[1].offset, blocks[1].length, *expected};
}

}  // namespace

RestoreResult restore_binary_container(const std::filesystem::path& archive, const TarSink& sink,
                                       const TrustSettings& trust, const BeforeExtraction& before) {
  uint64_t file_size = 0;
  UniqueFd fd = open_for_reading(archive, file_size);
  BinaryInput in(fd.get(), file_size);

  const Header header = read_header(in);
  if (uint64_t{header.block_count} * 4 > file_size) {
    throw CoreError::invalid_data("block count exceeds file size");
  }
  const std::string manifest_text = read_manifest_text(in, header);
  ZuManifest manifest = manifest_from_json(manifest_text);

  std::vector<BlockPlace> blocks;
  for (uint32_t i = 0; i < header.block_count; ++i) {
    const uint32_t length = in.read_be32();
    if (length > file_size) throw CoreError::invalid_data("block length exceeds file size");
    if (i < 2) blocks.push_back({in.position(), length, {}});
    in.skip(length);
  }

  // The chosen block is decoded twice and never held: once to check that
  // it decodes, once into the sink. The second pass decodes a piece of the
  // block only when its digest is the one the first pass saw, so the sink
  // gets the checked stream, or an error before anything else if the file
  // changed in between.
  const SignedScope scope = verify_manifest(manifest, manifest_text, trust.trust_store);
  const BlockPlace block = choose_block(manifest, fd.get(), blocks, scope);
  const uint64_t limit =
      manifest.uncompressed_sizes.empty() ? manifest.block_size : manifest.uncompressed_sizes[0];
  PieceDigests pieces;
  TarSink into = extraction_sink(sink, manifest, scope, before);
  {
    Sha512Hasher read;  // the block as this pass decoded it
    auto first_pass = [&](const StreamEmit& emit) {
      BlockDecompressor decoder;
      decoder.decompress_range(fd.get(), block.offset, block.length, limit, emit,
                               [&](std::span<const uint8_t> input) {
                                 pieces.record(input);
                                 read.update(input);
                               });
    };
    // A selection learns on the way which names hard links point to.
    if (wants_link_targets(into)) {
      into = with_link_targets(into, link_targets_of(first_pass));
    } else {
      first_pass([](std::span<const uint8_t>) {});
    }
    if (read.hex() != block.digest) throw CoreError::invalid_data("the archive changed while it was read");
  }
  deliver_streamed(
      [&](const StreamEmit& emit) {
        BlockDecompressor decoder;
        decoder.decompress_range(fd.get(), block.offset, block.length, limit, emit,
                                 [&](std::span<const uint8_t> input) { pieces.check_next(input); });
      },
      into);
  RestoreResult result;
  result.compressed_bytes = manifest.compressed_bytes;
  result.scope = scope;
  result.kind = ContainerKind::Binary;
  result.manifest = std::move(manifest);
  return result;
}

ZuManifest load_binary_manifest(int fd, uint64_t file_size) {
  if (::lseek(fd, 0, SEEK_SET) < 0) throw CoreError::io_errno(errno);
  BinaryInput in(fd, file_size);
  const Header header = read_header(in);
  return manifest_from_json(read_manifest_text(in, header));
}

}  // namespace zu
