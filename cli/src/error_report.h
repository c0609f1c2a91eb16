// The error report printed when a command fails, and the helpers drivers
// use to put context around lower errors.
//
// An error chain is an exception whose causes are nested inside it with
// std::throw_with_nested: the outermost message first, innermost cause last.
// Library errors show through what() (CoreError adds its kind prefix).
// Drivers add context with zu::with_context.
#pragma once

#include <exception>
#include <string>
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

}  // namespace zu::cli
