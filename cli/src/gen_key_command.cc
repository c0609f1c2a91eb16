// zu gen-key: refuses existing files without --force, writes the private
// key (mode 0600) and the ".pub" file each as a new file renamed into place
// (with --force an existing path, a symbolic link included, is replaced
// itself, never written through), and prints the four result lines. A
// failed write is reported under "write private key {path}" or "write
// public key {path}".
#include <sys/stat.h>

#include <iostream>
#include <optional>
#include <string>

#include "grammar.h"
#include "signing_options.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "zu/keygen.h"
#include "zu/text.h"

namespace zu::cli {
namespace {

bool path_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

void run_command(GenKey cmd, std::ostream& out) {
  std::optional<std::string> passphrase = std::move(cmd.passphrase);
  if (cmd.passphrase_file) passphrase = read_passphrase_file(*cmd.passphrase_file);
  const std::string private_path = cmd.out ? cmd.out->string() : "zu-sign-key";
  const std::string public_path = private_path + ".pub";
  if (!cmd.force && (path_exists(private_path) || path_exists(public_path))) {
    throw CoreError::plain(private_path + " or " + public_path +
                           " already exists; pass --force to overwrite");
  }

  GeneratedKey key = generate_key(cmd.comment, passphrase);

  // Each key goes to a new file: the private key is never readable by
  // others, not even while written, and nothing existing (a planted link or
  // file) is written into. --force replaces the path itself.
  AtomicWriteOptions options;
  options.replace = cmd.force;
  options.mode = 0600;
  with_context("write private key " + private_path,
               [&] { write_file_atomically(private_path, key.private_key, options); });
  options.mode = 0666 & ~current_umask();
  with_context("write public key " + public_path, [&] {
    write_file_atomically(public_path, key.public_key_line + "\n", options);
  });

  out << "Wrote private key : " << private_path << "\n"
      << "Wrote public key  : " << public_path << "\n"
      << "Trust-store entry : " << key.trust_entry << "\n"
      << "  add it with: zu trust --add '" << trim_whitespace(key.public_key_line) << "'\n";
}

}  // namespace zu::cli
