// Names put in byte order in bounded memory, for lists of millions of names
// that live on disk (the incremental snapshot's). Names are gathered into a
// piece of memory of fixed size; a full piece is sorted and written out as a
// run to an unnamed temporary file (a TextSpool, so in memory when no such
// file can be made), and the runs are merged, a bounded number at a time,
// each read through a small buffer of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tar_stream/text_spool.h"

namespace zu {

class NameSorter {
 public:
  // `memory`: the bytes a piece of names may take, their row included;
  // `fan_in`: the runs merged at once (at least 2).
  explicit NameSorter(size_t memory = size_t{4} << 20, size_t fan_in = 64);
  ~NameSorter();
  NameSorter(const NameSorter&) = delete;
  NameSorter& operator=(const NameSorter&) = delete;

  void add(std::string_view name, uint32_t number);

  // Calls `visit` with every name added and its number, ordered by the
  // names' bytes (unsigned, as std::string compares), equal names by
  // number. The view lasts until the next call. Ends the sorter's use.
  void finish(const std::function<void(std::string_view name, uint32_t number)>& visit);

  // Runs written to the temporary file so far (for tests).
  size_t runs_written() const { return runs_written_; }

 private:
  struct Item {
    uint64_t at;  // in piece_
    uint32_t length;
    uint32_t number;
  };
  struct Run {
    uint64_t begin;
    uint64_t end;
  };
  class RunReader;

  void sort_piece();
  void spill();
  // Merges `runs` of `spool` in order, handing each name to `out`.
  void merge(TextSpool& spool, const std::vector<Run>& runs,
             const std::function<void(std::string_view, uint32_t)>& out);

  size_t memory_;
  size_t fan_in_;
  std::string_view name_of(const Item& item) const;

  std::vector<char> piece_;
  std::vector<Item> items_;
  std::unique_ptr<TextSpool> spool_;
  uint64_t spool_end_ = 0;  // bytes written to spool_
  std::vector<Run> runs_;
  size_t runs_written_ = 0;
};

}  // namespace zu
