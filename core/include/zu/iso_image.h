// The ISO output target of `pack`: an ISO 9660 image of a directory, made by
// an external mkisofs-compatible program.
//
// The input tree is copied into a staging directory in the system temporary
// directory, together with two metadata files placed first in the image:
//   index.idx          {"entries": [{path, size, mode, mtime}, ...]}, every
//                      entry of the input but the input itself
//   iso-manifest.json  the same for every entry that is not a directory,
//                      each with "sha512" of its content
// A sort file gives the tool the order (the index, the manifest, then the
// rest). The tools mkisofs, genisoimage, xorrisofs and `xorriso -as mkisofs`
// are tried in that order; the first that exits with status 0 made the
// image. The staging directory and the sort file are removed on every path.
#pragma once

#include <filesystem>
#include <string>

namespace zu {

// Writes the image of the directory `input` to `output`. Throws
// a plain CoreError with "input path does not exist: {input}", "iso target
// requires a directory input" or "no mkisofs-compatible tool found
// (mkisofs/genisoimage/xorrisofs/xorriso)"; CoreError for a failure while
// staging, digesting or writing the metadata. The staging directory lies in
// the system temporary directory; should that be inside `input`, it is left
// out of the copy, the index and the manifest.
void write_iso_image(const std::filesystem::path& input, const std::filesystem::path& output);

// The volume label of the image of `input`: its last path component with
// ASCII letters in upper case, ASCII digits, "-" and "_" kept, white space
// and "." as "_", everything else dropped, at most 32 characters. "ZUISO"
// when that leaves nothing or the component is missing or not UTF-8.
std::string iso_volume_label(const std::filesystem::path& input);

}  // namespace zu
