// Unpack's selection (paths, exclusions, stripped components) applied to a
// stream as it is read, member by member, in front of the extractor.
#pragma once

#include <string>
#include <vector>

#include "tar_stream/extractor.h"
#include "zu/extract.h"
#include "zu/tar_reader.h"

namespace zu::extraction {

// No filter set: every member is extracted under its own name.
inline bool selects_everything(const UnpackOptions& options) {
  return options.paths.empty() && options.exclude.empty() && options.strip_components == 0;
}

// Whether the stored name is one of `paths` or lies beneath one (every
// name passes when there are none). With `found`, every entry of it whose
// path the name matches is set.
bool passes_paths(const std::string& raw_path, const std::vector<std::string>& paths,
                  std::vector<bool>* found = nullptr);

// Hands the members of `reader` that `options` selects to `out`, renamed,
// in one pass, without holding the stream.
void extract_selected(TarReader& reader, MemberExtractor& out, const UnpackOptions& options);

}  // namespace zu::extraction
