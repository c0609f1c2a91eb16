// zu list, zu stats and zu verify: reports on an archive without
// extracting it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive_input.h"
#include "drivers.h"
#include "error_report.h"
#include "inspect_report.h"
#include "listing.h"
#include "zu/binary_container.h"
#include "zu/compressed_input.h"
#include "zu/container.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "zu/trust_store.h"

namespace zu::cli {
namespace {

// The whole file; failures are the system's errors.
std::vector<uint8_t> read_archive_bytes(const std::filesystem::path& path) {
  UniqueFd fd = open_or_throw(path, O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno);
    }
    if (n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
}

bool starts_with_binary_magic(const std::vector<uint8_t>& data) {
  return data.size() >= sizeof kBinaryMagic &&
         std::memcmp(data.data(), kBinaryMagic, sizeof kBinaryMagic) == 0;
}

}  // namespace

void run_list(List cmd) {
  ArchiveInput archive(cmd.archive);
  std::vector<uint8_t> stream = read_archive_bytes(archive.path());
  if (starts_with_binary_magic(stream)) {
    throw std::runtime_error("list is not supported for binary ZUAR containers; use unpack");
  }
  stream = decode_tar_input(stream);
  std::string out;
  for (const ListingRecord& record : list_tar_members(stream)) {
    out += format_listing_line(record, cmd.long_);
  }
  std::cout << out;
}

void run_stats(Stats cmd) {
  ArchiveInput archive(cmd.archive);
  const LoadedManifest loaded = load_manifest(archive.path());
  std::cout << (cmd.json ? stats_json(loaded) : stats_text(archive.path().string(), loaded));
}

void run_verify(Verify cmd) {
  ArchiveInput archive(cmd.archive);
  const std::filesystem::path& path = archive.path();
  std::optional<std::string> store_option;
  if (cmd.trust_store) store_option = cmd.trust_store->string();
  const TrustSettings trust{load_configured_trust_store(store_option)};

  // The binary container first; whatever makes it fail, the tar container
  // has its turn and its error is the one reported.
  TarCounts counts;
  const RestoreResult restored = with_context("verification failed for " + path.string(), [&] {
    try {
      TarCounts binary_counts;
      RestoreResult r = restore_binary_container(path, TarSink::count(binary_counts), trust);
      counts = binary_counts;
      return r;
    } catch (const std::exception&) {
    }
    RestoreResult r = restore_tar_container(path, TarSink::count(counts), trust);
    return r;
  });
  std::cout << verify_report(path.string(), restored.manifest, counts,
                             trust.trust_store.has_value(), cmd.verbose);
}

}  // namespace zu::cli
