// Where a member of a tar stream lands below the extraction destination.
//
// A member name is taken apart into components: empty pieces (from "//" or
// a trailing "/") and "." are dropped, a leading "/" is taken as relative to
// the destination, and a name with a ".." component anywhere, or with no
// component left, lands nowhere and is skipped. The components are names
// below the destination, to be reached through a BeneathWalker; nothing
// here touches the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tar_stream/beneath.h"

namespace zu::extraction {

// Where one member goes: the directory it lands in (reached through the
// walker) and its own name there.
struct Place {
  NameParts name;
  std::string target;  // for messages
  std::string leaf;
  std::span<const std::string_view> dirs() const {
    return std::span<const std::string_view>(name.parts).first(name.parts.size() - 1);
  }
};

// The place of member name `raw` below the walker's root; nothing when it
// is to be skipped (a ".." component, nothing left, or an absolute name
// where `absolute_ok` is false).
std::optional<Place> place_member(const BeneathWalker& walker, std::string_view raw,
                                  bool absolute_ok);

}  // namespace zu::extraction
