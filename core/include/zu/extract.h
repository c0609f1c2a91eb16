// What happens to a restored tar stream: extraction into a destination
// directory (with the unpack command's filters and options), counting its
// members, or handing its bytes back to the caller.
//
// Extraction never creates or changes anything outside the destination. The
// destination is opened once and everything below it is reached through
// directory descriptors, one component at a time, never following a
// symbolic link: names with ".." are skipped, absolute names are taken below
// the destination, and a symbolic link met on the way to a member, its
// hard-link source or a directory of the final pass ends the extraction with
// an error, whether an earlier member planted it or someone else did while
// the extraction ran. Errors are CoreError values of kind Io; where a step
// adds context, the cause is nested beneath it (std::throw_with_nested).
//
// Permission bits follow GNU tar: an ordinary user's umask narrows the
// stored modes and set-user-ID / set-group-ID bits are dropped unless
// `preserve_permissions` is set; the superuser keeps the stored modes, with
// set-ID bits only when `preserve_owner` restores the stored owner too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>
#include <vector>

#include "zu/name_set.h"
#include "zu/progress.h"
#include "zu/tar_reader.h"

namespace zu {

struct UnpackOptions {
  std::vector<std::string> paths;    // restore only these names and what lies beneath them
  std::vector<std::string> exclude;  // glob patterns of member names to leave out
  uint64_t strip_components = 0;     // leading name components to drop
  bool preserve_owner = false;       // apply the stored uid and gid
  bool preserve_permissions = false; // ordinary users: stored modes whole, set-ID bits included
  bool sparse = false;               // write whole zero 4096-byte blocks of regular files as holes
  bool xattrs = false;               // restore extended attributes stored as PAX records
  bool verbose = false;              // print each member name on standard error
  bool incremental = false;          // not used here; the unpack command applies deletions (TarSink::Extract::before)
  // Names of the hard-link members that stand for a copy of identical
  // content rather than for the same file; each is restored as a file of its
  // own. Set by the container readers from the archive's manifest, never by
  // the user. Shared by every copy of the options; a name taken for one it
  // is not (odds in NameSet) restores a hard link as a copy of its bytes.
  std::shared_ptr<const NameSet> copies;
  // With a selection: the names hard-link members of the stream point to.
  // A file left out is kept aside for the links that want its content only
  // when its name is among them; without the list, every file left out is.
  // Set by the readers that see the stream before extracting it.
  std::shared_ptr<const std::unordered_set<std::string>> link_targets;
  // Set by the caller to as many entries as `paths`: the readers set each
  // entry whose path some member's name matched (whether or not --exclude
  // then left it out), so that the values that matched nothing can be
  // reported. Shared by every copy of the options.
  std::shared_ptr<std::vector<bool>> paths_found;
};

// Counters of a counted stream; the caller owns them and they are added to.
struct TarCounts {
  uint64_t files = 0;        // every member that is not a directory
  uint64_t directories = 0;  // directory members
  uint64_t bytes = 0;        // stored data bytes of the non-directory members
};

// Where a restored stream goes.
struct TarSink {
  struct Extract {
    std::filesystem::path destination;
    UnpackOptions options;
    // Run once before anything is extracted (and before the destination
    // is created), after the restore has checked what it hands over; its
    // error stops the extraction before it begins.
    std::function<void()> before;
  };
  struct Count {
    TarCounts* counts = nullptr;  // caller-owned
  };
  struct Capture {
    std::vector<uint8_t>* buffer = nullptr;  // caller-owned; receives the stream unchanged
  };
  // Each member's header, in stream order, as the stream goes by.
  struct Visit {
    std::function<void(const TarMember&)> on_member;
  };
  // The stream unchanged, written to a caller-owned descriptor as it goes by.
  struct Spool {
    int fd = -1;
  };

  std::variant<Extract, Count, Capture, Visit, Spool> target;
  // Told how much of the stream the restore has produced, pass by pass
  // (see progress.h); caller-owned, may be null.
  Progress* progress = nullptr;

  static TarSink extract(std::filesystem::path destination, UnpackOptions options) {
    return {Extract{std::move(destination), std::move(options), {}}};
  }
  static TarSink count(TarCounts& counts) { return {Count{&counts}}; }
  static TarSink capture(std::vector<uint8_t>& buffer) { return {Capture{&buffer}}; }
  static TarSink visit(std::function<void(const TarMember&)> on_member) { return {Visit{std::move(on_member)}}; }
  static TarSink spool(int fd) { return {Spool{fd}}; }
};

// Hands a complete stream to `sink`. The stream is consumed.
void consume_tar_stream(std::vector<uint8_t> stream, const TarSink& sink);

// The same for a stream read sequentially from `fd` (a pipe or socket will
// do) up to its end-of-archive marker or end of data. Extraction (with or
// without a selection) and counting go member by member; only a capture
// reads the whole stream.
void consume_tar_fd(int fd, const TarSink& sink);

// Extracts `stream` into `destination` (created with missing parents),
// applying `options`. Members are processed in stream order; nothing is
// rolled back when a member fails. A selected hard link whose source was
// left out gets the source's content, which waits for it in a temporary
// file (see select_stream).
void extract_tar_stream(std::span<const uint8_t> stream, const std::filesystem::path& destination,
                        const UnpackOptions& options);

// Whether `sink` extracts a selection, which wants to know the names hard
// links point to (UnpackOptions::link_targets); and `sink` told them.
bool wants_link_targets(const TarSink& sink);
TarSink with_link_targets(const TarSink& sink, std::unordered_set<std::string> targets);

// `sink` with the copy-member names of an archive's manifest applied to its
// extraction options; other sinks unchanged.
TarSink with_copies(const TarSink& sink, const std::vector<std::string>& copies);

// `destination` with the components of `name` appended, "." dropped; nothing
// when the name is absolute, has a ".." component, or has no component left.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& destination,
                                               std::string_view name);

// The name without its first `n` components (empty pieces between "/" do
// not count); nothing when no component is left. n = 0 gives the name.
std::optional<std::string> strip_leading_components(std::string_view name, uint64_t n);

}  // namespace zu
