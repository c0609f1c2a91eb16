/*
 * Builds CoreError values and the text they show: the kind chooses a prefix that the constructor
 * puts before the message once, so the display is fixed when the error is made. os and os_at turn
 * an errno into the system's text with "(os error N)" appended, os_at also leading with the path.
 * is_unsupported tests any exception for the Unsupported kind, and print_warning writes a
 * "warning: " line to standard error.
 */
#include "zu/error.h"

#include <cstdio>
#include <cstring>

#include "zu/progress.h"

namespace zu {

// Os, Signing and Plain errors show their message bare; the final return covers a kind value
// outside the listed enumerators.
const char* error_kind_prefix(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Io: return "io error: ";
    case ErrorKind::Serialization: return "serialization error: ";
    case ErrorKind::Compression: return "compression error: ";
    case ErrorKind::InvalidData: return "invalid data: ";
    case ErrorKind::Unsupported: return "unsupported operation: ";
    case ErrorKind::Os:
    case ErrorKind::Signing:
    case ErrorKind::Plain: return "";
  }
  return "";
}

CoreError::CoreError(ErrorKind kind, std::string message, int err, std::string path)
    : kind_(kind),
      message_(std::move(message)),
      display_(error_kind_prefix(kind) + message_),
      err_(err),
      path_(std::move(path)) {}

// The path is kept only as a field here; os_at also puts it in the message, so os_at(2, "a") shows
// "a: No such file or directory (os error 2)" where os shows the text alone.
CoreError CoreError::os(int err, std::string path, ErrorKind shown_as) {
  return {shown_as, os_error_text(err), err, std::move(path)};
}

CoreError CoreError::os_at(int err, std::string path, ErrorKind shown_as) {
  std::string message = path + ": " + os_error_text(err);
  return {shown_as, std::move(message), err, std::move(path)};
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

// The pointer form of dynamic_cast yields null for any exception that is no CoreError, which then
// counts as not unsupported.
bool is_unsupported(const std::exception& e) {
  const auto* core = dynamic_cast<const CoreError*>(&e);
  return core != nullptr && core->kind() == ErrorKind::Unsupported;
}

void print_warning(const std::string& message) {
  write_to_stderr("warning: " + message + "\n");
}

}  // namespace zu
