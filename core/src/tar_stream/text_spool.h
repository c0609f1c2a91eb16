// Texts kept on disk instead of in memory, for lists that hold something
// about every member of a tree of millions: names and link targets, read
// back now and then. The file is an unnamed temporary file in the temporary
// directory, made once there is something to write, gone with the process
// whatever ends it. Where no such file can be made (the temporary directory
// is missing or full), or it fills up, the texts stay in memory: the work
// goes on, only larger.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tar_stream/read_window.h"
#include "zu/file_util.h"

namespace zu {

class TextSpool {
 public:
  TextSpool() = default;
  TextSpool(const TextSpool&) = delete;
  TextSpool& operator=(const TextSpool&) = delete;

  // Appends `first` then `second`; returns where they begin.
  uint64_t append(std::string_view first, std::string_view second = {});
  // The `length` bytes at `at`.
  std::string read(uint64_t at, size_t length);
  // The same for reads scattered over the texts, or taking turns between
  // several places: they leave the read window where it is.
  std::string read_apart(uint64_t at, size_t length);

  // A text that knows its length: appended after a 4-byte length, read
  // back by where it begins alone.
  uint64_t add(std::string_view text);
  std::string text(uint64_t at);
  // The same for texts looked up here and there, which leave the read
  // window where it is.
  std::string text_apart(uint64_t at);
  // Whether the text added at `at` is `text`, read apart in one piece.
  bool holds(uint64_t at, std::string_view text);

 private:
  static constexpr size_t kBuffer = size_t{1} << 18;
  int fd() const { return temp_ ? temp_->fd() : fd_.get(); }
  // Moves what is pending to the file, when there is one.
  void flush();
  void copy(uint64_t at, char* out, size_t length, bool apart);

  bool tried_ = false;  // to make the file
  bool in_memory_ = false;
  UniqueFd fd_;
  std::optional<TempFile> temp_;
  std::string pending_;  // appended, not yet written
  uint64_t flushed_ = 0;
  ReadWindow window_{kBuffer};
};

}  // namespace zu
