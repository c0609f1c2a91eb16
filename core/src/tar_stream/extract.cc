// Where a restored tar stream goes (TarSink): extraction, counting or
// capture. The work is done beside this file: extractor (writing members
// below the destination), select_stream (unpack's filters, applied as the
// stream goes by) and member_place (where a name lands).
#include "zu/extract.h"

#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

#include "tar_stream/byte_source.h"
#include "tar_stream/extractor.h"
#include "tar_stream/select_stream.h"
#include "tar_stream/stream_delivery.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "zu/tar_reader.h"

namespace zu {
namespace fs = std::filesystem;
namespace {

void create_destination(const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) throw CoreError::os_at(ec.value(), destination.string(), ErrorKind::Io);
}

void count_members(TarReader& reader, TarCounts& counts) {
  while (auto m = reader.next()) {
    if (m->is_directory()) {
      ++counts.directories;
    } else {
      ++counts.files;
      counts.bytes += m->size;
    }
  }
}

}  // namespace

void extract_tar_stream(std::span<const uint8_t> stream, const fs::path& destination,
                        const UnpackOptions& options) {
  create_destination(destination);
  if (!extraction::selects_everything(options) && !options.link_targets) {
    // The stream is at hand: its links are looked up first.
    UnpackOptions told = options;
    std::unordered_set<std::string> targets;
    try {
      TarReader scan(stream);
      while (auto m = scan.next()) {
        if (m->type == kTarTypeHardLink && m->raw_link_name) targets.insert(*m->raw_link_name);
      }
    } catch (const CoreError&) {
      // The extraction reports what is wrong with the stream.
    }
    told.link_targets = std::make_shared<const std::unordered_set<std::string>>(std::move(targets));
    TarReader reader(stream);
    extraction::extract_members(reader, destination, told);
    return;
  }
  TarReader reader(stream);
  extraction::extract_members(reader, destination, options);
}

bool wants_link_targets(const TarSink& sink) {
  const auto* e = std::get_if<TarSink::Extract>(&sink.target);
  return e && !extraction::selects_everything(e->options) && !e->options.link_targets;
}

TarSink with_link_targets(const TarSink& sink, std::unordered_set<std::string> targets) {
  TarSink out = sink;
  if (auto* e = std::get_if<TarSink::Extract>(&out.target)) {
    e->options.link_targets = std::make_shared<const std::unordered_set<std::string>>(std::move(targets));
  }
  return out;
}


TarSink with_copies(const TarSink& sink, const std::vector<std::string>& copies) {
  TarSink out = sink;
  if (auto* e = std::get_if<TarSink::Extract>(&out.target)) {
    e->options.copies = copies.empty() ? nullptr : std::make_shared<const NameSet>(copies);
  }
  return out;
}

void consume_tar_stream(std::vector<uint8_t> stream, const TarSink& sink) {
  if (const auto* e = std::get_if<TarSink::Extract>(&sink.target)) {
    if (e->before) e->before();
    extract_tar_stream(stream, e->destination, e->options);
  } else if (const auto* c = std::get_if<TarSink::Count>(&sink.target)) {
    TarReader reader(stream);
    count_members(reader, *c->counts);
  } else if (const auto* cap = std::get_if<TarSink::Capture>(&sink.target)) {
    *cap->buffer = std::move(stream);
  } else if (const auto* v = std::get_if<TarSink::Visit>(&sink.target)) {
    TarReader reader(stream);
    while (auto m = reader.next()) v->on_member(*m);
  } else if (const auto* s = std::get_if<TarSink::Spool>(&sink.target)) {
    write_all(s->fd, stream.data(), stream.size());
  }
}

namespace {

// Hands the stream read from `input` (a descriptor or a feed) to `sink`;
// `raw` reads its bytes as they are, fewer only at its end.
template <typename Input>
void consume_input(Input& input, const TarSink& sink, const std::function<size_t(uint8_t*, size_t)>& raw) {
  if (const auto* e = std::get_if<TarSink::Extract>(&sink.target)) {
    if (e->before) e->before();
    create_destination(e->destination);
    TarReader reader(input);
    extraction::extract_members(reader, e->destination, e->options);
  } else if (const auto* c = std::get_if<TarSink::Count>(&sink.target)) {
    TarReader reader(input);
    count_members(reader, *c->counts);
  } else if (const auto* v = std::get_if<TarSink::Visit>(&sink.target)) {
    TarReader reader(input);
    while (auto m = reader.next()) v->on_member(*m);
  } else if (const auto* s = std::get_if<TarSink::Spool>(&sink.target)) {
    uint8_t piece[65536];
    while (size_t n = raw(piece, sizeof piece)) write_all(s->fd, piece, n);
  } else {
    // A capture hands the whole stream back.
    std::vector<uint8_t> stream;
    uint8_t piece[65536];
    while (size_t n = raw(piece, sizeof piece)) stream.insert(stream.end(), piece, piece + n);
    consume_tar_stream(std::move(stream), sink);
  }
}

}  // namespace

void consume_tar_fd(int fd, const TarSink& sink) {
  consume_input(fd, sink, [fd](uint8_t* out, size_t n) { return read_full(fd, out, n); });
}

void consume_tar_feed(PieceFeed& feed, const TarSink& sink) {
  consume_input(feed, sink, [&feed](uint8_t* out, size_t n) {
    size_t k = 0;
    while (k < n) {
      const size_t got = feed.take(out + k, n - k);
      if (got == 0) break;
      k += got;
    }
    return k;
  });
}

}  // namespace zu
