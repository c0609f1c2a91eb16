#include "tar_stream/text_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "zu/error.h"

namespace zu {
namespace {

[[noreturn]] void vanished() { throw CoreError::io("names vanished from their temporary file"); }

}  // namespace

uint64_t TextSpool::append(std::string_view first, std::string_view second) {
  const uint64_t at = flushed_ + pending_.size();
  pending_.append(first);
  pending_.append(second);
  if (pending_.size() >= kBuffer) flush();
  return at;
}

void TextSpool::flush() {
  if (pending_.empty() || in_memory_) return;
  if (!tried_) {
    tried_ = true;
    const std::filesystem::path dir = temp_directory();
    fd_.reset(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd_.valid()) {
      try {
        temp_.emplace(dir, "zu-names-", ErrorKind::Io);
      } catch (const CoreError&) {
        in_memory_ = true;
        return;
      }
      // Only the descriptor is used: with the name gone at once, nothing is
      // left behind, and a walk of a tree that holds the temporary
      // directory never meets the file.
      if (::unlink(temp_->path().c_str()) == 0) temp_->keep();
    }
  }
  try {
    pwrite_all(fd(), pending_.data(), pending_.size(), flushed_);
  } catch (const CoreError& e) {
    const int err = e.error_number();
    if (err != ENOSPC && err != EDQUOT && err != EFBIG) throw;
    // The temporary directory is full: the texts written so far come back
    // to memory and stay there with the rest.
    std::string all(static_cast<size_t>(flushed_), '\0');
    if (pread_full(fd(), all.data(), all.size(), 0) != all.size()) vanished();
    all += pending_;
    pending_ = std::move(all);
    flushed_ = 0;
    in_memory_ = true;
    fd_.reset();
    temp_.reset();
    return;
  }
  flushed_ += pending_.size();
  pending_.clear();
}

void TextSpool::copy(uint64_t at, char* out, size_t length, bool apart) {
  if (length == 0) return;
  if (at > UINT64_MAX - length) vanished();
  if (at + length > flushed_) {
    flush();
    if (at >= flushed_) {  // still pending: no file could be made
      if (at - flushed_ > pending_.size() || length > pending_.size() - (at - flushed_)) vanished();
      std::memcpy(out, pending_.data() + (at - flushed_), length);
      return;
    }
    if (at + length > flushed_) vanished();
  }
  if (!(apart ? window_.read_apart(fd(), at, out, length) : window_.read(fd(), at, out, length))) vanished();
}

std::string TextSpool::read(uint64_t at, size_t length) {
  std::string out(length, '\0');
  copy(at, out.data(), length, false);
  return out;
}

std::string TextSpool::read_apart(uint64_t at, size_t length) {
  std::string out(length, '\0');
  copy(at, out.data(), length, true);
  return out;
}

uint64_t TextSpool::add(std::string_view text) {
  if (text.size() > UINT32_MAX) throw CoreError::invalid_data("name too long");
  const uint32_t length = static_cast<uint32_t>(text.size());
  char prefix[4];
  std::memcpy(prefix, &length, sizeof prefix);
  return append(std::string_view(prefix, sizeof prefix), text);
}

std::string TextSpool::text(uint64_t at) {
  const std::string prefix = read(at, 4);
  uint32_t length = 0;
  std::memcpy(&length, prefix.data(), sizeof length);
  return read(at + 4, length);
}

std::string TextSpool::text_apart(uint64_t at) {
  const std::string prefix = read_apart(at, 4);
  uint32_t length = 0;
  std::memcpy(&length, prefix.data(), sizeof length);
  return read_apart(at + 4, length);
}

bool TextSpool::holds(uint64_t at, std::string_view text) {
  // A text of another length ends or starts elsewhere: when the texts end
  // before `at` + 4 + its length, the one at `at` is shorter.
  const uint64_t end = flushed_ + pending_.size();
  if (at > end || end - at < 4 || end - at - 4 < text.size()) return false;
  std::string stored(4 + text.size(), '\0');
  copy(at, stored.data(), stored.size(), true);
  uint32_t length = 0;
  std::memcpy(&length, stored.data(), sizeof length);
  return length == text.size() && std::string_view(stored).substr(4) == text;
}

}  // namespace zu
