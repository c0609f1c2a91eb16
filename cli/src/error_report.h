// The error report printed when a command fails, and the helpers drivers
// use to put context around lower errors.
//
// An error chain is an exception whose causes are nested inside it with
// std::throw_with_nested: the outermost message first, innermost cause last.
// Library errors show through what() (CoreError adds its kind prefix,
// OsError its error number).
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zu::cli {

// The messages of the chain, outermost first.
std::vector<std::string> error_chain(const std::exception& error);

// The full report, ending with a line feed:
//   Error: {outermost}
//   (empty line)
//   Caused by:
//       {cause}                  exactly one cause
//       0: {cause}               two or more, index right-aligned in five columns
// Continuation lines of a multi-line cause are indented to the cause's text.
std::string format_error_report(const std::exception& error);

// Runs `body`; any exception it throws becomes the cause of a new error
// carrying `context`, e.g. with_context("reopen temp archive", [&] { ... }).
template <typename Body>
auto with_context(const std::string& context, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    std::throw_with_nested(std::runtime_error(context));
  }
}

}  // namespace zu::cli
