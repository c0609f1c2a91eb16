// Error values of the archive library.
//
// The library reports every failure by throwing a CoreError: a kind and a
// payload message. The displayed text is the kind's prefix followed by the
// payload ("invalid data: missing manifest"); the prefix is added here and
// nowhere else. Front-end drivers add context by nesting a lower error under
// a message of their own with std::throw_with_nested.
//
// Operating-system errors outside the library (a driver opening a file, say)
// are OsError values, displayed as "{description} (os error {number})".
#pragma once

#include <stdexcept>
#include <string>

namespace zu {

enum class ErrorKind { Io, Serialization, Compression, Parity, InvalidData, Unsupported };

class CoreError : public std::exception {
 public:
  CoreError(ErrorKind kind, std::string message);

  static CoreError io(std::string message) { return {ErrorKind::Io, std::move(message)}; }
  // An Io error carrying the operating system's text for errno value `err`.
  static CoreError io_errno(int err);
  static CoreError serialization(std::string message) {
    return {ErrorKind::Serialization, std::move(message)};
  }
  static CoreError compression(std::string message) {
    return {ErrorKind::Compression, std::move(message)};
  }
  static CoreError parity(std::string message) { return {ErrorKind::Parity, std::move(message)}; }
  static CoreError invalid_data(std::string message) {
    return {ErrorKind::InvalidData, std::move(message)};
  }
  static CoreError unsupported(std::string message) {
    return {ErrorKind::Unsupported, std::move(message)};
  }

  ErrorKind kind() const { return kind_; }
  // The payload, without the kind's prefix.
  const std::string& message() const { return message_; }
  // The prefix and the payload.
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  ErrorKind kind_;
  std::string message_;
  std::string display_;
};

// The fixed display prefix of a kind, e.g. "invalid data: ".
const char* error_kind_prefix(ErrorKind kind);

// "{description} (os error {err})", the display of an operating-system error.
std::string os_error_text(int err);

// An operating-system error outside the library's own kinds.
class OsError : public std::runtime_error {
 public:
  explicit OsError(int err) : std::runtime_error(os_error_text(err)), err_(err) {}
  int error_number() const { return err_; }

 private:
  int err_;
};

// Writes "warning: {message}" and a line feed to standard error, the one
// way the library tells of something the user should know that does not
// stop the command.
void print_warning(const std::string& message);

// True for the one error the drivers test for: "not a zu tar" of kind
// Unsupported, meaning the file is not an archive of this system.
bool is_unsupported(const std::exception& e);

}  // namespace zu
