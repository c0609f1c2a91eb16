#include "tar_stream/name_sort.h"

#include <algorithm>
#include <cstring>
#include <queue>

#include "zu/error.h"

namespace zu {
namespace {

// A name in a run: its number, its length, its bytes.
constexpr size_t kHeader = 8;
// What a run reader reads at once.
constexpr size_t kBlock = size_t{32} << 10;

bool before(std::string_view a, uint32_t an, std::string_view b, uint32_t bn) {
  const int c = a.compare(b);
  return c < 0 || (c == 0 && an < bn);
}

// Appends a name to a run; returns the bytes it takes there.
uint64_t append_record(TextSpool& spool, std::string_view name, uint32_t number) {
  char header[kHeader];
  const uint32_t length = static_cast<uint32_t>(name.size());
  std::memcpy(header, &number, 4);
  std::memcpy(header + 4, &length, 4);
  spool.append(std::string_view(header, kHeader), name);
  return kHeader + name.size();
}

}  // namespace

// The names of one run in order, read a block at a time.
class NameSorter::RunReader {
 public:
  RunReader(TextSpool& spool, Run run) : spool_(spool), at_(run.begin), end_(run.end) {}

  // Moves to the run's next name; false after its last.
  bool next() {
    if (pos_ == buf_.size() && at_ == end_) return false;
    ensure(kHeader);
    uint32_t length = 0;
    std::memcpy(&number_, buf_.data() + pos_, 4);
    std::memcpy(&length, buf_.data() + pos_ + 4, 4);
    pos_ += kHeader;
    ensure(length);
    name_ = std::string_view(buf_.data() + pos_, length);
    pos_ += length;
    return true;
  }
  std::string_view name() const { return name_; }
  uint32_t number() const { return number_; }

 private:
  // At least `count` bytes unread in the buffer.
  void ensure(size_t count) {
    const size_t have = buf_.size() - pos_;
    if (have >= count) return;
    const uint64_t left = end_ - at_;
    if (left < count - have) throw CoreError::io("sorted names vanished from their temporary file");
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, std::max(count - have, kBlock)));
    buf_.erase(0, pos_);
    pos_ = 0;
    buf_ += spool_.read_apart(at_, want);
    at_ += want;
  }

  TextSpool& spool_;
  uint64_t at_;
  uint64_t end_;
  std::string buf_;
  size_t pos_ = 0;
  std::string_view name_;
  uint32_t number_ = 0;
};

NameSorter::NameSorter(size_t memory, size_t fan_in) : memory_(memory), fan_in_(std::max<size_t>(fan_in, 2)) {}
NameSorter::~NameSorter() = default;

void NameSorter::add(std::string_view name, uint32_t number) {
  if (name.size() > UINT32_MAX) throw CoreError::invalid_data("name too long");
  if (!items_.empty() && piece_.size() + name.size() + (items_.size() + 1) * sizeof(Item) > memory_) spill();
  if (piece_.capacity() == 0) {
    // Room for a whole piece at once: pages are only taken as they fill,
    // and nothing is copied as the piece grows.
    piece_.reserve(memory_);
    items_.reserve(memory_ / sizeof(Item));
  }
  items_.push_back({piece_.size(), static_cast<uint32_t>(name.size()), number});
  piece_.insert(piece_.end(), name.begin(), name.end());
}

std::string_view NameSorter::name_of(const Item& item) const {
  return std::string_view(piece_.data() + item.at, item.length);
}

void NameSorter::sort_piece() {
  const auto less = [&](const Item& a, const Item& b) {
    return before(name_of(a), a.number, name_of(b), b.number);
  };
  if (!std::is_sorted(items_.begin(), items_.end(), less)) std::sort(items_.begin(), items_.end(), less);
}

void NameSorter::spill() {
  sort_piece();
  if (!spool_) spool_ = std::make_unique<TextSpool>();
  Run run{spool_end_, spool_end_};
  for (const Item& item : items_) {
    run.end += append_record(*spool_, name_of(item), item.number);
  }
  spool_end_ = run.end;
  runs_.push_back(run);
  ++runs_written_;
  piece_.clear();
  items_.clear();
}

void NameSorter::merge(TextSpool& spool, const std::vector<Run>& runs,
                       const std::function<void(std::string_view, uint32_t)>& out) {
  std::vector<std::unique_ptr<RunReader>> readers;
  readers.reserve(runs.size());
  for (const Run& run : runs) readers.push_back(std::make_unique<RunReader>(spool, run));
  // The reader whose name comes first on top.
  const auto later = [&](size_t a, size_t b) {
    return before(readers[b]->name(), readers[b]->number(), readers[a]->name(), readers[a]->number());
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heads(later);
  for (size_t r = 0; r < readers.size(); ++r) {
    if (readers[r]->next()) heads.push(r);
  }
  while (!heads.empty()) {
    const size_t r = heads.top();
    heads.pop();
    out(readers[r]->name(), readers[r]->number());
    if (readers[r]->next()) heads.push(r);
  }
}

void NameSorter::finish(const std::function<void(std::string_view name, uint32_t number)>& visit) {
  if (runs_.empty()) {
    sort_piece();
    for (const Item& item : items_) visit(name_of(item), item.number);
  } else {
    if (!items_.empty()) spill();
    std::vector<char>().swap(piece_);
    std::vector<Item>().swap(items_);
    // Merged a bounded number at a time into longer runs, until one merge
    // of them all is left.
    while (runs_.size() > fan_in_) {
      auto next = std::make_unique<TextSpool>();
      std::vector<Run> longer;
      uint64_t end = 0;
      for (size_t first = 0; first < runs_.size(); first += fan_in_) {
        const std::vector<Run> group(runs_.begin() + static_cast<ptrdiff_t>(first),
                                     runs_.begin() + static_cast<ptrdiff_t>(std::min(first + fan_in_, runs_.size())));
        Run run{end, end};
        merge(*spool_, group,
              [&](std::string_view name, uint32_t number) { run.end += append_record(*next, name, number); });
        end = run.end;
        longer.push_back(run);
      }
      spool_ = std::move(next);
      runs_ = std::move(longer);
    }
    merge(*spool_, runs_, visit);
  }
  spool_.reset();
  runs_.clear();
  spool_end_ = 0;
  std::vector<char>().swap(piece_);
  std::vector<Item>().swap(items_);
}

}  // namespace zu
