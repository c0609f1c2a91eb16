#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "zu/error.h"
#include "zu/file_util.h"
#include "hashing/hashing.h"
#include "base/hex.h"

namespace zu {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One incremental SHA-512 computation.
class Sha512 {
 public:
  Sha512() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha512(), nullptr) != 1) {
      throw CoreError::io("cannot initialise SHA-512");
    }
  }
  void update(const void* data, size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
  std::string hex() {
    unsigned char digest[SHA512_DIGEST_LENGTH];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &len);
    return hex_encode(std::span<const uint8_t>(digest, len));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

}  // namespace

struct Sha512Hasher::State {
  Sha512 sha;
};

Sha512Hasher::Sha512Hasher() : state_(std::make_unique<State>()) {}
Sha512Hasher::~Sha512Hasher() = default;
void Sha512Hasher::update(std::span<const uint8_t> data) { state_->sha.update(data.data(), data.size()); }
std::string Sha512Hasher::hex() { return state_->sha.hex(); }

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
  Sha512 sha;
  // Not zeroed first: most files digested are small, and clearing a
  // buffer of this size each time would cost more than reading them.
  constexpr size_t kBuffer = 262144;
  const auto buf = std::make_unique_for_overwrite<uint8_t[]>(kBuffer);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CoreError::io_errno(errno);
    }
    if (n == 0) break;
    sha.update(buf.get(), static_cast<size_t>(n));
  }
  return sha.hex();
}

std::string sha512_stream_hex(int fd, uint64_t length) {
  Sha512 sha;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(length, 262144)));
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, buf.size()));
    size_t got = read_full(fd, buf.data(), want);
    if (got < want) throw CoreError::io("unexpected end of file while digesting");
    sha.update(buf.data(), got);
    length -= got;
  }
  return sha.hex();
}

void PieceDigests::check_next(std::span<const uint8_t> piece) {
  if (next_ >= digests_.size() || sha512_hex(piece) != digests_[next_]) {
    throw CoreError::invalid_data("the archive changed while it was read");
  }
  ++next_;
}

std::string sha512_range_hex(int fd, uint64_t offset, uint64_t length) {
  Sha512 sha;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(length, 262144)));
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, buf.size()));
    const size_t got = pread_full(fd, buf.data(), want, offset);
    if (got < want) throw CoreError::io("unexpected end of file while digesting");
    sha.update(buf.data(), got);
    offset += got;
    length -= got;
  }
  return sha.hex();
}

}  // namespace zu
