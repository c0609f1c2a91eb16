// Error values of the archive library.
//
// The library reports every failure by throwing a CoreError: a kind and a
// payload message, built by the named constructors below so that the kind
// is never forgotten. The displayed text is the kind's prefix followed by
// the payload ("invalid data: missing manifest"); the prefix is added here
// and nowhere else. Three kinds have no prefix: operating-system errors
// ("{description} (os error {number})"), signing failures and plain
// messages. Drivers add context by nesting a lower error under a plain
// message of their own (with_context below).
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace zu {

// The last three kinds are shown without a prefix.
enum class ErrorKind {
  Io,
  Serialization,
  Compression,
  InvalidData,
  Unsupported,
  Os,
  Signing,
  Plain,
};

class CoreError : public std::exception {
 public:
  // `err` is the errno value behind the failure, 0 when there is none;
  // `path` names the file it concerns, when there is one. Neither is part
  // of the display beyond what `message` says.
  CoreError(ErrorKind kind, std::string message, int err = 0, std::string path = {});

  static CoreError io(std::string message) { return {ErrorKind::Io, std::move(message)}; }
  static CoreError serialization(std::string message) {
    return {ErrorKind::Serialization, std::move(message)};
  }
  static CoreError compression(std::string message) {
    return {ErrorKind::Compression, std::move(message)};
  }
  static CoreError invalid_data(std::string message) {
    return {ErrorKind::InvalidData, std::move(message)};
  }
  static CoreError unsupported(std::string message) {
    return {ErrorKind::Unsupported, std::move(message)};
  }
  // An operating-system error for errno value `err`, displayed as
  // "{description} (os error {err})" under the prefix of `shown_as`: Os
  // (none) by default, Io where the caller's published text reads
  // "io error: ...".
  static CoreError os(int err, std::string path = {}, ErrorKind shown_as = ErrorKind::Os);
  // The same shown as "io error: {description} (os error {err})".
  static CoreError io_errno(int err, std::string path = {}) {
    return os(err, std::move(path), ErrorKind::Io);
  }
  // An operating-system error that names its file: "{path}: {description}
  // (os error {err})" under the prefix of `shown_as`.
  static CoreError os_at(int err, std::string path, ErrorKind shown_as = ErrorKind::Os);
  // A signing failure the writer may tolerate (an unsigned archive).
  static CoreError signing(std::string message) {
    return {ErrorKind::Signing, std::move(message)};
  }
  // A message shown exactly as it is.
  static CoreError plain(std::string message) { return {ErrorKind::Plain, std::move(message)}; }

  ErrorKind kind() const { return kind_; }
  // The payload, without the kind's prefix.
  const std::string& message() const { return message_; }
  // The prefix and the payload.
  const char* what() const noexcept override { return display_.c_str(); }
  // The errno value of an operating-system failure, else 0.
  int error_number() const { return err_; }
  // The file an operating-system failure concerns; empty when unknown.
  const std::string& path() const { return path_; }

 private:
  ErrorKind kind_;
  std::string message_;
  std::string display_;
  int err_ = 0;
  std::string path_;
};

// The fixed display prefix of a kind, e.g. "invalid data: ".
const char* error_kind_prefix(ErrorKind kind);

// "{description} (os error {err})", the display of an operating-system error.
std::string os_error_text(int err);

// Runs `body`; any exception it throws becomes the cause of a plain error
// carrying `context`, e.g. with_context("reopen temp archive", [&] { ... }).
template <typename Body>
auto with_context(const std::string& context, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    std::throw_with_nested(CoreError::plain(context));
  }
}

// The same with a context of a given kind, e.g.
// with_context(CoreError::io("failed to create `x`"), [&] { ... }).
template <typename Body>
auto with_context(const CoreError& context, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    std::throw_with_nested(context);
  }
}

// Whether `e` is an operating-system error that says nothing beyond the
// system's text, so that whoever knows its file may name it.
inline bool is_bare_os_error(const CoreError& e) {
  return e.error_number() != 0 && e.message() == os_error_text(e.error_number());
}

// Runs `body`; an operating-system error it throws that is still shown bare
// ("{description} (os error {err})") is thrown again naming `path`, with
// the same kind and number (os_at). Errors that already say more pass
// unchanged. Only for a body whose system calls all concern that one file.
template <typename Body>
auto naming_path(const std::string& path, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const CoreError& e) {
    if (!is_bare_os_error(e)) throw;
    throw CoreError::os_at(e.error_number(), path, e.kind());
  }
}

// Writes "warning: {message}" and a line feed to standard error, the one
// way the library tells of something the user should know that does not
// stop the command.
void print_warning(const std::string& message);

// True for the one error the drivers test for: "not a zu tar" of kind
// Unsupported, meaning the file is not an archive of this system.
bool is_unsupported(const std::exception& e);

}  // namespace zu
