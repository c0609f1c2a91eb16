// Re-signing a tar container in place: the manifest member gets a fresh
// signature list and every other member keeps its bytes, so the primary
// payload, the shards and the backup stay valid.
#pragma once

#include <cstddef>
#include <filesystem>

#include "zu/signer.h"

namespace zu {

// Reads `archive` as an uncompressed tar stream, signs the manifest of the
// ".zu/manifest.json" member (and its copy, the last member, when the
// archive has one) with `signer` (the new list replaces every
// earlier signature) and writes the archive again as pack writes its
// output (ArchiveOutput: a new temporary file beside the archive, synced and
// renamed over it; a link at `archive` is followed as the kernel's rule allows).
// Returns the number of signatures in the new list.
//
// Members other than the manifest are copied as the byte ranges they occupy,
// extension records included; the manifest member keeps its header with only
// its size and checksum changed (a manifest carrying its own extension
// records is re-encoded from its header and path; PAX global records before
// it are kept). The stream ends with two zero blocks.
//
// Errors: the read or tar error (CoreError) before anything is written;
// a plain CoreError "archive has no .zu/manifest.json" and "no signing key
// available to sign with"; the manifest reader's error; a write failure
// or rename failure (CoreError; the temporary archive is removed).
size_t resign_tar_container(const std::filesystem::path& archive, const Signer& signer);

}  // namespace zu
