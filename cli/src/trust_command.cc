// zu trust: adds the --add values and the lines of --add-file (a bad line
// is skipped with a note on `err`), saves and reports when something was
// added, and lists the store when asked to or when nothing was to be
// added. Failures carry what the command was doing ("parse public key
// '{}'", "read {}", "save trust store {}").
#include <iostream>
#include <string>
#include <string_view>

#include "grammar.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "zu/text.h"
#include "zu/trust_store.h"
#include "zu/utf8.h"

namespace zu::cli {

void run_command(Trust cmd, std::ostream& out, std::ostream& err) {
  const std::string path = expand_home(cmd.store);
  TrustStore store = load_trust_store_or_empty(path);

  size_t added = 0;
  for (const auto& value : cmd.add_values) {
    const std::string entry = with_context("parse public key '" + value + "'",
                                           [&] { return normalize_public_key(value); });
    if (add_entry(store, entry)) ++added;
  }

  if (cmd.add_file) {
    const std::string add_file = cmd.add_file->string();
    const std::string text = with_context("read " + add_file, [&] {
      std::string read = read_file_text(add_file);
      if (!is_valid_utf8(read)) throw CoreError::plain("stream did not contain valid UTF-8");
      return read;
    });
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + start, end - start);
      start = end + 1;
      if (trim_whitespace(line).empty()) continue;
      try {
        if (add_entry(store, normalize_public_key(line))) ++added;
      } catch (const std::exception& e) {
        err << "skipping line: " << e.what() << "\n";
      }
    }
  }

  if (added > 0) {
    with_context("save trust store " + path, [&] { save_trust_store(path, store); });
    out << "Added " << added << " key(s) to " << path << "\n";
  }

  if (cmd.list || (cmd.add_values.empty() && !cmd.add_file)) {
    if (store.empty()) {
      out << "(trust store " << path << " is empty)\n";
    } else {
      for (const auto& entry : store) out << entry << "\n";
    }
  }
}

}  // namespace zu::cli
