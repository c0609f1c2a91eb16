// A tar stream handed to a TarSink while it is being produced, without ever
// being held whole.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <unordered_set>

#include "zu/extract.h"

namespace zu {

using StreamEmit = std::function<void(std::span<const uint8_t>)>;

// What the producer does once the sink has stopped reading (at the end of
// the archive, or on its own failure, which it reports).
enum class AfterSinkStops {
  Stop,    // it is stopped at its next emit
  Finish,  // it runs to its end with its output dropped, so that a fault
           // anywhere in its input is still reported
};

// Hands the stream that `produce` emits to `sink` while it is produced: a
// second thread produces it into a bounded queue of pieces and this thread
// extracts or counts from that queue. The producer's error comes first: a
// sink that fails because the stream stopped short only reports the
// consequence.
void deliver_streamed(const std::function<void(const StreamEmit&)>& produce, const TarSink& sink,
                      AfterSinkStops after = AfterSinkStops::Stop);

// deliver_streamed for a producer that checks what it produces: it runs to
// its end whatever the sink does, its own error is thrown, and the sink's
// is handed back, for the caller to report once its checks have passed.
std::exception_ptr deliver_checked(const std::function<void(const StreamEmit&)>& produce, const TarSink& sink);

// Runs `produce` as deliver_streamed runs it, its stream read on the way
// for the names its hard-link members point to. A stream that stops
// reading as tar gives the names before that point (the extraction that
// follows reports the fault); the producer's own error is thrown.
class PieceFeed;
// consume_tar_fd for a stream handed over by a feed (tar_stream/byte_source.h).
void consume_tar_feed(PieceFeed& feed, const TarSink& sink);

std::unordered_set<std::string> link_targets_of(const std::function<void(const StreamEmit&)>& produce);

}  // namespace zu
