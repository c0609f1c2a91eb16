// zu trust: adds the --add values and the lines of --add-file (a bad line
// is skipped with a note on `err`), saves and reports when something was
// added, and lists the store when asked to or when nothing was to be
// added. Failures carry what the command was doing ("parse public key
// '{}'", "read {}", "save trust store {}").
//
// The comment of an OpenSSH key line goes to the store's comment sidecar
// (see trust_store.h), saved after the store itself: the labels are a
// convenience, so a sidecar that cannot be read or written is a warning,
// never the command's failure. The listing shows each entry, its
// fingerprint and its label: "{entry} {fingerprint}[ {comment}]".
#include <iostream>
#include <string>
#include <string_view>

#include "grammar.h"
#include "zu/signer.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "zu/text.h"
#include "zu/trust_store.h"
#include "zu/utf8.h"

namespace zu::cli {

void run_command(Trust cmd, std::ostream& out, std::ostream& err) {
  const std::string path = expand_home(cmd.store);
  TrustStore store = load_trust_store_or_empty(path);
  TrustComments comments;
  bool comments_readable = true;
  try {
    comments = load_trust_comments(path);
  } catch (const std::exception& e) {
    comments_readable = false;
    err << "warning: key comments not shown: " << e.what() << "\n";
  }

  // A labelled key line sets its entry's label; a bare key leaves it.
  bool relabelled = false;
  auto label = [&](const std::string& entry, std::string_view line) {
    const std::string comment = public_key_comment(line);
    if (comment.empty() || comments[entry] == comment) return;
    comments[entry] = comment;
    relabelled = true;
  };

  size_t added = 0;
  for (const auto& value : cmd.add_values) {
    const std::string entry = with_context("parse public key '" + value + "'",
                                           [&] { return normalize_public_key(value); });
    if (add_entry(store, entry)) ++added;
    label(entry, value);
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
        const std::string entry = normalize_public_key(line);
        if (add_entry(store, entry)) ++added;
        label(entry, line);
      } catch (const std::exception& e) {
        err << "skipping line: " << e.what() << "\n";
      }
    }
  }

  if (added > 0) {
    with_context("save trust store " + path, [&] { save_trust_store(path, store); });
    out << "Added " << added << " key(s) to " << path << "\n";
  }
  // An unreadable sidecar is left alone rather than replaced by this run's
  // labels only.
  if (relabelled && comments_readable) {
    // Labels of texts that are no entry are dropped on the way.
    std::erase_if(comments, [&](const auto& item) { return store.count(item.first) == 0; });
    try {
      save_trust_comments(path, comments);
    } catch (const std::exception& e) {
      err << "warning: key comments not saved: " << e.what() << "\n";
    }
  }

  if (cmd.list || (cmd.add_values.empty() && !cmd.add_file)) {
    if (store.empty()) {
      out << "(trust store " << path << " is empty)\n";
    } else {
      for (const auto& entry : store) {
        // Entries that are no key are shown too, but never raw.
        out << printable(entry);
        if (auto fingerprint = entry_fingerprint(entry)) out << " " << *fingerprint;
        auto comment = comments.find(entry);
        if (comment != comments.end() && !comment->second.empty()) out << " " << comment->second;
        out << "\n";
      }
    }
  }
}

}  // namespace zu::cli
