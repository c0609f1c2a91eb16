// The binary container, a second archive format that this system reads but
// never writes: a 13-byte header, the manifest text and a sequence of
// length-prefixed blocks holding the compressed tar stream twice.
//
// Layout (integers unsigned, big-endian):
//   0   4  magic "ZUAR"
//   4   1  format version, 1
//   5   4  N, length of the manifest text
//   9   4  B, number of blocks
//   13  N  manifest text (JSON)
//   then B blocks, each a 4-byte length L followed by L bytes.
// Block 0 is the primary copy of the compressed stream (digest hashes[0]),
// block 1 the backup copy (digest hashes[1]); later blocks and bytes after
// the last block are ignored.
//
// Every length the header claims is tested against the file size before
// memory is committed for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "zu/container.h"
#include "zu/extract.h"
#include "zu/manifest.h"

namespace zu {

// The four bytes every binary container starts with.
inline constexpr char kBinaryMagic[4] = {'Z', 'U', 'A', 'R'};

// True when the file open as `fd` is a binary container: it starts with the
// magic, and not with a valid tar header (a tar member named "ZUAR..." stays
// a tar). Reads by position.
bool is_binary_container(int fd);

// Restores the binary container at `archive` into `sink`: reads the header,
// manifest and blocks, verifies the manifest with `trust`, decodes the copy
// whose digest matches and hands the complete stream to the sink. Throws
// CoreError (InvalidData for the layout's own faults, Serialization for the
// manifest text, Io for short reads, Compression for decoding) or the
// verification error of verify_manifest.
RestoreResult restore_binary_container(const std::filesystem::path& archive, const TarSink& sink,
                                       const TrustSettings& trust = {}, const BeforeExtraction& before = {});

// The manifest of the binary container open as `fd` (a file of `file_size`
// bytes), read from its start without touching the blocks. Throws the
// header's and the manifest text's errors. The descriptor's position
// afterwards is unspecified.
ZuManifest load_binary_manifest(int fd, uint64_t file_size);

}  // namespace zu
