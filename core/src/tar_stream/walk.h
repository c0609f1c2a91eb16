// Pieces of the directory walk shared by the tar stream writer and the
// incremental planner, so that both see the same entries in the same order
// and fail with the same texts.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "zu/error.h"

namespace zu {

// Walk and metadata failures: "{path}: {system text}", an operating-system
// error naming the entry (a missing input reads "photos: No such file or
// directory (os error 2)").
CoreError walk_error(const std::filesystem::path& path, int err);

// The entries of a directory in the order the system lists them, without
// "." and "..". The directory is closed before the caller visits the entries,
// so deep trees do not hold one descriptor per level.
std::vector<std::string> list_directory(const std::filesystem::path& dir);

// Whether a walk descends below an entry with lstat mode `mode`: directories
// always; a root that is a symbolic link only when it leads to a directory.
bool walk_descends(const std::filesystem::path& disk, unsigned mode, bool is_root);

// Whole seconds from 1970-01-01 to the modification time in `st`; 0 for
// times before 1970 and for a nanosecond part that is out of range.
int64_t modified_unix(const struct stat& st);

}  // namespace zu
