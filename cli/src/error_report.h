// The error report printed when a command fails, and the helpers drivers
// use to put context around lower errors.
//
// An error chain is an exception whose causes are nested inside it with
// std::throw_with_nested: the outermost message first, innermost cause last.
// Library errors show through what() (CoreError adds its kind prefix).
// Drivers add context with zu::with_context.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace zu::cli {

// Standard output failed while a command was writing to it (a pipe whose
// reader is gone, a full disk). A command that writes much throws it at the
// first failed write (check_standard_output), so that it stops there
// instead of running on; the entry ends it as it ends a command whose final
// flush failed.
class StandardOutputFailed : public std::exception {
 public:
  explicit StandardOutputFailed(int err) : err_(err) {}
  const char* what() const noexcept override { return "failed to write standard output"; }
  int error_number() const { return err_; }  // errno of the failed write; 0 when unknown

 private:
  int err_;
};

// Throws StandardOutputFailed when std::cout has failed.
void check_standard_output();

// The error number of the first StandardOutputFailed in the chain of
// `error`; nothing when there is none.
std::optional<int> output_failure_in(const std::exception& error);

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
