// SHA-512 digests in the archive's one text form, and the Merkle root that
// binds a manifest's ordered block digests.
//
// Digest text: 128 lowercase hexadecimal characters. Stored and recomputed
// digests are always compared as exact text (an upper-case stored digest
// never matches).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>


namespace zu {

std::string sha512_hex(std::span<const uint8_t> data);
std::string sha512_hex(std::string_view data);

// SHA-512 works on 128-byte blocks.
inline constexpr uint64_t kSha512Block = 128;

// Where a SHA-512 digest stands after `length` bytes, a whole number of
// blocks: the eight chaining words. Anyone holding it can go on digesting
// what follows those bytes without them, and finishing it gives the digest
// of exactly those bytes, so a state is checked against a known digest by
// finishing it (two states that finish alike are the same, short of a
// collision in the compression function).
struct Sha512State {
  std::array<uint64_t, 8> words{};
  uint64_t length = 0;

  bool operator==(const Sha512State&) const = default;
};

// The state's words as 128 lowercase hexadecimal characters, big-endian.
std::string sha512_state_hex(const Sha512State& state);
// The reverse, with the byte count; nothing for any other text or a count
// that is no whole number of blocks.
std::optional<Sha512State> sha512_state_from_hex(std::string_view words, uint64_t length);

// A digest taken over data that arrives in pieces.
class Sha512Hasher {
 public:
  Sha512Hasher();
  // Goes on from a state; throws CoreError(InvalidData) for a count that is
  // no whole number of blocks.
  explicit Sha512Hasher(const Sha512State& from);
  ~Sha512Hasher();
  Sha512Hasher(const Sha512Hasher&) = delete;
  Sha512Hasher& operator=(const Sha512Hasher&) = delete;

  void update(std::span<const uint8_t> data);
  // The digest text of everything passed so far; the hasher is spent.
  std::string hex();
  // The same, leaving the hasher as it was.
  std::string peek_hex() const;
  // The state after everything passed so far, when that is a whole number
  // of blocks.
  std::optional<Sha512State> state() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Digest of a file's whole content, read in pieces. Throws
// CoreError(Io) on an open or read failure (a directory included).
std::string sha512_file_hex(const std::filesystem::path& path);

// Digest of the next `length` bytes read from `fd`, in pieces. Throws CoreError(Io) on a read failure or when the data ends early.
std::string sha512_stream_hex(int fd, uint64_t length);

// Digest of `length` bytes of `fd` from `offset`, read in pieces with
// pread (the file position is left alone). Throws CoreError(Io) on a read
// failure or when the file ends early.
std::string sha512_range_hex(int fd, uint64_t offset, uint64_t length);

// The digests of the pieces a first pass over a file read, so that a second
// pass takes a piece only when it is the same: what the second pass hands
// on is what the first one checked, or an error comes first.
class PieceDigests {
 public:
  void record(std::span<const uint8_t> piece) { digests_.push_back(sha512_hex(piece)); }
  // Throws CoreError(InvalidData) "the archive changed while it was read"
  // when `piece` is not the next piece the first pass recorded.
  void check_next(std::span<const uint8_t> piece);

 private:
  std::vector<std::string> digests_;
  size_t next_ = 0;
};

// Merkle root over the decoded entries of `hashes`: leaves are the raw bytes
// of each entry (not hashed again), inner nodes SHA-512(left || right), the
// last node of an odd level paired with itself. Nothing when the list is
// empty or an entry is not valid hexadecimal (odd length, other characters).
std::optional<std::string> compute_merkle_root(const std::vector<std::string>& hashes);

// The first step of manifest verification: binds `hashes` to `merkle_root`.
// An empty list binds only the empty root, so a signature over any other
// root cannot be carried by a manifest that lists no blocks. Throws
// a plain CoreError with "invalid hash list in manifest" or "merkle root
// does not match hash list".
void check_hash_list(const std::vector<std::string>& hashes, std::string_view merkle_root);

}  // namespace zu
