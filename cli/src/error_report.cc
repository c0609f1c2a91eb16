/*
 * Flattens an exception and its nested causes into messages, outermost first, and formats them as
 * the failure report. It also finds a StandardOutputFailed anywhere in such a chain, so the entry
 * can end output failures differently from other errors.
 */
#include "error_report.h"

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace zu::cli {
namespace {

void collect(const std::exception& error, std::vector<std::string>& out) {
  out.emplace_back(error.what());
  // A nested_exception made outside a handler holds no cause; rethrowing
  // it would terminate the process.
  const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
  // Each call rethrows one nested level and recurses on the caught cause, so a chain of three
  // exceptions yields three messages.
  if (nested == nullptr || nested->nested_ptr() == nullptr) return;
  try {
    nested->rethrow_nested();
  } catch (const std::exception& cause) {
    collect(cause, out);
  } catch (...) {
    out.emplace_back("unknown error");
  }
}

// Appends `text` after `first_prefix`, indenting its later lines by `indent`.
void append_indented(std::string& out, const std::string& first_prefix, const std::string& text,
                     size_t indent) {
  out += first_prefix;
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
  out += '\n';
}

}  // namespace

void check_standard_output() {
  // errno is read before anything else runs, so it still holds the failed write's number.
  const int err = errno;
  if (!std::cout) throw StandardOutputFailed(err);
}

std::optional<int> output_failure_in(const std::exception& error) {
  if (const auto* failed = dynamic_cast<const StandardOutputFailed*>(&error)) return failed->error_number();
  const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
  if (nested == nullptr || nested->nested_ptr() == nullptr) return std::nullopt;
  try {
    nested->rethrow_nested();
  } catch (const std::exception& cause) {
    return output_failure_in(cause);
  } catch (...) {
  }
  return std::nullopt;
}

std::vector<std::string> error_chain(const std::exception& error) {
  std::vector<std::string> chain;
  collect(error, chain);
  return chain;
}

std::string format_error_report(const std::exception& error) {
  std::vector<std::string> chain = error_chain(error);
  // collect always stores the outermost message first, so front() exists.
  std::string out = "Error: " + chain.front() + "\n";
  if (chain.size() == 1) return out;
  out += "\nCaused by:\n";
  if (chain.size() == 2) {
    append_indented(out, "    ", chain[1], 4);
    return out;
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    char prefix[32];
    // The prefix is seven characters wide, matching the indent of 7: cause 0 gives "    0: ".
    std::snprintf(prefix, sizeof prefix, "%5zu: ", i - 1);
    append_indented(out, prefix, chain[i], 7);
  }
  return out;
}

}  // namespace zu::cli
