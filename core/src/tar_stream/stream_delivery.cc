#include "tar_stream/stream_delivery.h"

#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <thread>

#include "zu/error.h"
#include "zu/file_util.h"

namespace zu {

void deliver_streamed(const std::function<void(const StreamEmit&)>& produce, const TarSink& sink,
                      AfterSinkStops after) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw CoreError::io_errno(errno);
  UniqueFd reading(ends[0]);
  UniqueFd writing(ends[1]);
  int buffer = 4 << 20;  // room for a group or so; only a hint
  (void)::setsockopt(writing.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);

  // Thrown through the producer when the sink stopped reading.
  struct SinkGone {};
  std::exception_ptr produce_error;
  std::thread producer([&] {
    bool gone = false;
    try {
      produce([&](std::span<const uint8_t> piece) {
        size_t done = 0;
        while (!gone && done < piece.size()) {
          ssize_t n = ::send(writing.get(), piece.data() + done, piece.size() - done, MSG_NOSIGNAL);
          if (n >= 0) {
            done += static_cast<size_t>(n);
          } else if (errno == EPIPE || errno == ECONNRESET) {
            gone = true;
          } else if (errno != EINTR) {
            throw CoreError::io_errno(errno);
          }
        }
        if (gone && after == AfterSinkStops::Stop) throw SinkGone{};
      });
    } catch (const SinkGone&) {
    } catch (...) {
      produce_error = std::current_exception();
    }
    writing.reset();
  });
  std::exception_ptr consume_error;
  try {
    consume_tar_fd(reading.get(), sink);
  } catch (...) {
    consume_error = std::current_exception();
  }
  reading.reset();
  producer.join();
  if (produce_error) std::rethrow_exception(produce_error);
  if (consume_error) std::rethrow_exception(consume_error);
}

std::exception_ptr deliver_checked(const std::function<void(const StreamEmit&)>& produce, const TarSink& sink) {
  std::exception_ptr produce_error;
  std::exception_ptr sink_error;
  try {
    deliver_streamed(
        [&](const StreamEmit& emit) {
          try {
            produce(emit);
          } catch (...) {
            produce_error = std::current_exception();
          }
        },
        sink, AfterSinkStops::Finish);
  } catch (...) {
    sink_error = std::current_exception();
  }
  if (produce_error) std::rethrow_exception(produce_error);
  return sink_error;
}

std::unordered_set<std::string> link_targets_of(const std::function<void(const StreamEmit&)>& produce) {
  std::unordered_set<std::string> targets;
  const std::exception_ptr reading = deliver_checked(produce, TarSink::visit([&](const TarMember& m) {
    if (m.type == kTarTypeHardLink && m.raw_link_name) targets.insert(*m.raw_link_name);
  }));
  if (reading) {
    try {
      std::rethrow_exception(reading);
    } catch (const CoreError&) {
      // The reader's complaint about the stream is the extraction's to report.
    }
  }
  return targets;
}

}  // namespace zu
