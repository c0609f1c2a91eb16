// Extraction of a tar stream's members into a destination directory, in
// stream order.
//
// Every member is placed below the destination by member_place and written
// with the calls of extract_writes, through the descriptors of a
// BeneathWalker. Directories get their owner and permissions only in a
// final pass, children before parents, so that a read-only directory still
// receives its contents; each is reached again for that pass and must still
// be the directory (device and inode) this extraction made or accepted.
//
// With a selection (paths, exclusions, stripped components) the members
// pass through select_stream first, as they are read.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "zu/extract.h"
#include "zu/file_util.h"
#include "zu/tar_reader.h"

namespace zu::extraction {

// One extraction: members handed over in stream order, then finish().
class MemberExtractor {
 public:
  // `destination` exists; `options` must outlive the extractor.
  MemberExtractor(const std::filesystem::path& destination, const UnpackOptions& options);
  ~MemberExtractor();
  MemberExtractor(const MemberExtractor&) = delete;
  MemberExtractor& operator=(const MemberExtractor&) = delete;

  // Extracts `m`, whose data `reader` is about to yield. `copy`, when set,
  // says whether a hard-link member is restored as a copy of its source
  // (otherwise options.copies decides by the member's name). False when the
  // member was skipped without a trace (its name lands nowhere below the
  // destination, or a device node needs privileges this process lacks).
  // With `expanded`, the content of a regular `m` that is not sparse is
  // read with read_expanded: `m` then stands for a sparse member of the
  // reader written out whole, its size the reader member's real size.
  bool member(TarReader& reader, const TarMember& m, std::optional<bool> copy = std::nullopt,
              bool expanded = false);
  // Whether member() would place `m` anywhere; nothing is touched.
  bool places(const TarMember& m) const;
  // The regular file extracted as member name `raw_name`, opened for
  // reading, reached below the destination through no symbolic link.
  UniqueFd open_extracted(std::string_view raw_name);
  const std::filesystem::path& destination() const;
  // Owner and permissions of the directories, children first.
  void finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Extracts every member `reader` yields into `destination`, which exists,
// keeping only the members `options` selects.
void extract_members(TarReader& reader, const std::filesystem::path& destination,
                     const UnpackOptions& options);

}  // namespace zu::extraction
