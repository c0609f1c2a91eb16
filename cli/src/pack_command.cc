// zu pack: writes a .zu archive (or an ISO image) from a directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "grammar.h"
#include "error_report.h"
#include "inspect_report.h"
#include "iso_pack.h"
#include "progress_line.h"
#include "signing_options.h"
#include "zu/container.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "zu/signing_key.h"
#include "zu/snapshot.h"
#include "zu/tar_writer.h"
#include "zu/trust_store.h"
#include "zu/utf8.h"

namespace zu::cli {
namespace {

// The archive name derived from the input: its extension replaced by "zu",
// or added when it has none ("photos" and "photos.2024" both give
// "photos.zu").
std::filesystem::path default_output(const std::filesystem::path& input) {
  std::string text = input.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::filesystem::path out(text);
  const std::filesystem::path name = out.filename();
  if (name.empty() || name == "." || name == "..") return out;
  return out.replace_extension("zu");
}

constexpr const char* kTerminalRefusal =
    "refusing to write the archive to a terminal; redirect standard output or name an output file";

std::vector<TarRoot> roots_from_file(const std::filesystem::path& list) {
  std::vector<TarRoot> roots = with_context("read " + list.string(), [&] {
    // The cause is the system's error as it is, without a kind's prefix.
    std::string text = read_file_text(list.string());
    if (!is_valid_utf8(text)) throw CoreError::os(EILSEQ);
    return roots_from_list(text);
  });
  // Said once, as tar does: the names are stored relative all the same.
  if (std::any_of(roots.begin(), roots.end(), drops_leading_slash)) {
    std::cerr << "zu: removing leading `/' from member names\n";
  }
  return roots;
}

// An output that already exists is replaced only when nothing of value is
// lost: a missing name, an empty file, an archive of the same kind (`same_kind`
// recognises it), or something that is not a file at all (a device such as
// /dev/null, a pipe: written to, never replaced). Anything else needs
// --force. Symbolic links are judged by what they lead to, since that is
// what the writer replaces; a directory is left to the writer's own error.
// A terminal is refused even with --force.
void check_replaceable(const std::filesystem::path& output, bool force, bool (*same_kind)(int),
                       const char* kind) {
  // The file the writer would replace, links followed by the writer's rule
  // (whose refusal comes first, as it would from the writer).
  const std::filesystem::path target = follow_symlinks(output);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return;
  if (S_ISCHR(st.st_mode)) {
    // A terminal named as the output (/dev/tty, /dev/stdout on one) is
    // refused as `-` on one is.
    UniqueFd device(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (device.valid() && ::isatty(device.get()) == 1) throw CoreError::plain(kTerminalRefusal);
    return;
  }
  if (force || !S_ISREG(st.st_mode) || st.st_size == 0) return;
  UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.valid() && same_kind(fd.get())) return;
  throw CoreError::plain(output.string() + " exists and is not " + kind +
                         "; pass --force to overwrite it");
}

void copy_to_stdout(const std::filesystem::path& archive) {
  UniqueFd in = with_context("reopen temp archive", [&] { return open_or_throw(archive, O_RDONLY); });
  with_context("write to stdout", [&] {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      size_t n = read_full(in.get(), buf.data(), buf.size());
      if (n == 0) break;
      try {
        write_all(STDOUT_FILENO, buf.data(), n);
      } catch (const CoreError& e) {
        // A reader that went away ends the pack as it ends a listing.
        if (e.error_number() == EPIPE) throw StandardOutputFailed(EPIPE);
        throw;
      }
    }
  });
}

}  // namespace

void run_command(Pack cmd) {
  if (cmd.files_from && cmd.listed_incremental) {
    throw CoreError::plain("--files-from and --listed-incremental are mutually exclusive");
  }

  // Archive bytes on a terminal help nobody and can upset it.
  if (cmd.output && *cmd.output == "-" && ::isatty(STDOUT_FILENO) == 1) {
    throw CoreError::plain(kTerminalRefusal);
  }
  if (cmd.output && *cmd.output != "-") {
    if (is_iso_target(cmd.output)) {
      check_replaceable(*cmd.output, cmd.force, is_iso9660_image, "an ISO image");
    } else {
      check_replaceable(*cmd.output, cmd.force, is_zu_archive, "an archive of zu");
    }
  } else if (!cmd.output) {
    check_replaceable(default_output(cmd.input), cmd.force, is_zu_archive, "an archive of zu");
  }

  PackOptions options;
  std::optional<IncrementalPlan> plan;
  std::optional<PlannedRoots> planned;
  if (cmd.listed_incremental) {
    // Walk errors name their entry; what is left concerns the snapshot.
    plan = naming_path(*cmd.listed_incremental,
                       [&] { return plan_incremental(cmd.input, *cmd.listed_incremental); });
    planned.emplace(*plan);
    options.root_source = &*planned;
    options.deleted = std::move(plan->deleted);
  } else if (cmd.files_from) {
    options.roots = roots_from_file(*cmd.files_from);
  }

  std::filesystem::path output;
  std::optional<TempFile> stdout_spool;
  if (!cmd.output) {
    output = default_output(cmd.input);
  } else if (*cmd.output == "-") {
    stdout_spool.emplace(with_context("create temp for stdout", [] { return TempFile(); }));
    output = stdout_spool->path();
  } else if (is_iso_target(cmd.output)) {
    if (cmd.sign_key) {
      throw CoreError::plain(
          "ISO images are not signed; --sign-key cannot be used with an .iso output");
    }
    if (cmd.recovery > 0) {
      throw CoreError::plain("ISO images carry no recovery record; --recovery cannot be used with an .iso output");
    }
    if (cmd.shards || cmd.compact) {
      throw CoreError::plain(std::string("ISO images have no parity groups; ") +
                             (cmd.shards ? "--shards" : "--compact") + " cannot be used with an .iso output");
    }
    // The image is made from the input directory alone: the root list,
    // signing and the archive options play no part.
    return run_iso_pack(cmd.input, *cmd.output);
  } else {
    output = *cmd.output;
  }

  // A key given with --sign-key must be usable; one named only by
  // ZU_SIGN_KEY that is not leaves the archive unsigned after a warning. A
  // usable key must be trusted by a configured store.
  const CommandSigner signing = command_signer(cmd.sign_key, cmd.passphrase_file);
  const Signer& signer = signing.signer;
  if (!std::holds_alternative<std::monostate>(signer)) {
    std::optional<std::string> store_path;
    if (cmd.trust_store) store_path = cmd.trust_store->string();
    check_signer_trusted(signer, load_pack_trust_store(store_path));
  }

  options.require_signature = signing.required;
  options.parity = !cmd.duplicate;
  options.recovery_percent = static_cast<unsigned>(cmd.recovery);
  options.compact = cmd.compact;
  if (cmd.compact && cmd.duplicate) {
    throw CoreError::plain("--compact leaves out the payload that --duplicate archives are read from; use one or the other");
  }
  if (cmd.shards) {
    if (cmd.duplicate) throw CoreError::plain("--shards sets the parity groups; it cannot be used with --duplicate");
    options.data_shards = cmd.shards->first;
    options.parity_shards = cmd.shards->second;
  }
  options.exclude = cmd.exclude;
  options.xattrs = cmd.xattrs;
  options.verbose = cmd.verbose;
  ProgressLine progress(progress_wanted(cmd.progress));
  options.progress = progress.observer();
  PackResult packed = with_signer(signing, [&] {
    try {
      return write_tar_container(cmd.input, output, options, signer);
    } catch (const CoreError& e) {
      // Reading the input never fills a disk: a full disk or quota is the
      // one the archive goes to (a file output keeps its scratch files
      // beside it), so the output is named.
      const int err = e.error_number();
      if ((err != ENOSPC && err != EDQUOT && err != EFBIG) || !is_bare_os_error(e)) throw;
      const std::string named = stdout_spool ? "temporary archive " + output.string() : output.string();
      throw CoreError::os_at(err, named, e.kind());
    }
  });
  progress.finish();
  // The snapshot moves on only once the archive holding the changes exists.
  if (plan) {
    naming_path(*cmd.listed_incremental, [&] { save_snapshot(*cmd.listed_incremental, plan->snapshot); });
  }

  // Where the bytes went, measured on the archive as written.
  const std::string sizes = cmd.verbose ? size_summary(load_manifest(output)) : std::string();
  if (stdout_spool) {
    std::cerr << sizes;
    copy_to_stdout(output);
    std::cerr << "Wrote ZU archive to stdout (" << packed.manifest.num_data << " blocks)\n";
    return;
  }
  std::cout << "Wrote ZU archive " << output.string() << " (" << packed.manifest.num_data
            << " blocks, " << packed.tar_bytes << " bytes compressed)\n" << sizes;
}

}  // namespace zu::cli
