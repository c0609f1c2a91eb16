// The chaining state of a digest in progress is only reachable through the
// low-level interface, which OpenSSL 3 marks deprecated but keeps.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "zu/error.h"
#include "zu/file_util.h"
#include "hashing/hashing.h"
#include "base/hex.h"

namespace zu {

// Wraps the low-level OpenSSL context. Sha512Hasher reaches it only through state_.
struct Sha512Hasher::State {
  SHA512_CTX ctx;
};

Sha512Hasher::Sha512Hasher() : state_(std::make_unique<State>()) { SHA512_Init(&state_->ctx); }

Sha512Hasher::Sha512Hasher(const Sha512State& from) : Sha512Hasher() {
  // The saved state holds no partially filled block (num is cleared below), so it can only be
  // resumed at a multiple of the block size.
  if (from.length % kSha512Block != 0) throw CoreError::invalid_data("digest state inside a block");
  for (size_t i = 0; i < 8; ++i) state_->ctx.h[i] = from.words[i];
  // The count is kept in bits over two words.
  state_->ctx.Nl = from.length << 3;
  // Nl holds the low 64 bits of the bit count and Nh the three bits shifted out of it. Example: a
  // length of 2^61 bytes gives Nl = 0 and Nh = 1.
  state_->ctx.Nh = from.length >> 61;
  state_->ctx.num = 0;
}

Sha512Hasher::~Sha512Hasher() = default;
void Sha512Hasher::update(std::span<const uint8_t> data) { SHA512_Update(&state_->ctx, data.data(), data.size()); }

// Finalizes the live context. peek_hex finalizes a copy instead, so hashing can continue after it.
std::string Sha512Hasher::hex() {
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512_Final(digest, &state_->ctx);
  return hex_encode(digest);
}

std::optional<Sha512State> Sha512Hasher::state() const {
  const SHA512_CTX& c = state_->ctx;
  // No state can be saved while bytes wait in a partial block, or when the bit count, divided by
  // eight, would not fit a 64-bit byte length (Nh of 2^61 or more).
  if (c.num != 0 || (c.Nh >> 61) != 0) return std::nullopt;
  Sha512State out;
  for (size_t i = 0; i < 8; ++i) out.words[i] = c.h[i];
  // This is the inverse of the constructor's split. Nh's low three bits become the top three bits
  // of the byte length.
  out.length = (c.Nl >> 3) | (c.Nh << 61);
  return out;
}

std::string Sha512Hasher::peek_hex() const {
  SHA512_CTX copy = state_->ctx;
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512_Final(digest, &copy);
  return hex_encode(digest);
}

std::string sha512_state_hex(const Sha512State& state) {
  std::array<uint8_t, 64> bytes{};
  // The words are written big-endian: byte i is byte i % 8 of words[i / 8], counted from the most
  // significant end. So bytes 0..7 hold words[0] from its top byte down.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(state.words[i / 8] >> (56 - 8 * (i % 8)));
  return hex_encode(bytes);
}

std::optional<Sha512State> sha512_state_from_hex(std::string_view words, uint64_t length) {
  std::array<uint8_t, 64> bytes{};
  // Lower case only, as it is written.
  if (length % kSha512Block != 0 || words.find_first_of("ABCDEF") != std::string_view::npos ||
      !hex_decode_into(words, bytes)) {
    return std::nullopt;
  }
  Sha512State state;
  state.length = length;
  // Eight shifts of eight bits push out whatever words held before, so each word ends up holding
  // exactly its eight bytes, most significant first.
  for (size_t i = 0; i < bytes.size(); ++i) state.words[i / 8] = state.words[i / 8] << 8 | bytes[i];
  return state;
}

std::string sha512_hex(std::span<const uint8_t> data) {
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(data.data(), data.size(), digest);
  return hex_encode(digest);
}

std::string sha512_hex(std::string_view data) {
  return sha512_hex(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::string sha512_file_hex(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw CoreError::io_errno(errno);
  UniqueFd owner(fd);
  Sha512Hasher sha;
  // Not zeroed first: most files digested are small, and clearing a
  // buffer of this size each time would cost more than reading them.
  constexpr size_t kBuffer = 262144;
  // The buffer is 256 KiB and is allocated once per file.
  const auto buf = std::make_unique_for_overwrite<uint8_t[]>(kBuffer);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kBuffer);
    if (n < 0) {
      // A read interrupted by a signal is retried; any other error throws with errno.
      if (errno == EINTR) continue;
      throw CoreError::io_errno(errno);
    }
    if (n == 0) break;
    sha.update(std::span<const uint8_t>(buf.get(), static_cast<size_t>(n)));
  }
  return sha.hex();
}

std::string sha512_stream_hex(int fd, uint64_t length) {
  Sha512Hasher sha;
  // The buffer is capped at 256 KiB but no larger than length, so short streams allocate only what
  // they need. A length of 0 allocates nothing and digests nothing.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(length, 262144)));
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, buf.size()));
    size_t got = read_full(fd, buf.data(), want);
    // A stream that ends before length bytes throws instead of giving the digest of a shorter
    // input.
    if (got < want) throw CoreError::io("unexpected end of file while digesting");
    sha.update(std::span<const uint8_t>(buf.data(), got));
    length -= got;
  }
  return sha.hex();
}

void PieceDigests::check_next(std::span<const uint8_t> piece) {
  // Pieces must arrive in the recorded order. A piece beyond the last recorded digest fails the
  // same way as a mismatch.
  if (next_ >= digests_.size() || sha512_hex(piece) != digests_[next_]) {
    throw CoreError::invalid_data("the archive changed while it was read");
  }
  ++next_;
}

std::string sha512_range_hex(int fd, uint64_t offset, uint64_t length) {
  Sha512Hasher sha;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(length, 262144)));
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, buf.size()));
    // pread_full leaves the descriptor's file offset alone, so the offset is advanced here after
    // each piece.
    const size_t got = pread_full(fd, buf.data(), want, offset);
    if (got < want) throw CoreError::io("unexpected end of file while digesting");
    sha.update(std::span<const uint8_t>(buf.data(), got));
    offset += got;
    length -= got;
  }
  return sha.hex();
}

}  // namespace zu
