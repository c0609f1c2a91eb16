// The selection of unpack applied while the stream goes by.
//
// Each member is filtered (paths, exclusions), renamed (stripped
// components) and handed straight to the extractor. Links follow their
// sources: a hard link whose source was selected links to the source's new
// name; one whose source name was stripped away is stripped too.
//
// Selected members are extracted under their new names, with their header
// fields; extension records (PAX metadata, attributes) are left behind and
// sparse members written out whole.
//
// The hard case is a selected hard link whose source was left out: it
// becomes a regular file carrying the source's content, and that content
// went by earlier. A link names its source only after the source has
// passed, so which left-out files a link will want is not known when they
// go by. Nothing of the stream is held; instead:
//
//  - the content of a file member left out is written to a spool, an
//    unnamed temporary file on the destination's file system (the system
//    temporary directory where that cannot be had), as a tar member of its
//    own, zero runs left as holes, so that a sparse file costs no more
//    there than in the archive. Readers that see the stream before it is
//    extracted (the archive's checking pass, a first reading of a plain
//    tar) tell which names hard links point to, and only those files are
//    kept; without that list (a stream read only once), every file left
//    out is;
//  - a left-out hard link shares the content of its source, wherever that
//    is: in the spool, or in the destination when the source was selected
//    and extracted;
//  - content that lives only in the destination is written to the spool
//    just before a later member replaces the file it was extracted to (the
//    same name again, or another name stripped down to it), so a name
//    replaced in between never changes what a link to a left-out name
//    restores. A link whose source was selected links to the source's new
//    name, as tar does, whatever stands there by then.
//
// Every stored name maps to the content its last member stands for, and a
// later member of the same name replaces the entry: a later member wins.
// Where the names hard links point to are known, only those are kept.
// Memory holds these names, not data; the spool holds the data of the
// members left out that links may want, on disk.
#include "tar_stream/select_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "tar_stream/beneath.h"
#include "zu/byte_sink.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "zu/tar_header.h"
#include "zu/tar_writer.h"
#include "zu/utf8.h"

namespace zu::extraction {

bool passes_paths(const std::string& raw_path, const std::vector<std::string>& paths,
                  std::vector<bool>* found) {
  if (paths.empty()) return true;
  std::string_view name = raw_path;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  bool passes = false;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& p = paths[i];
    if (name == p ||
        (name.size() > p.size() && name.compare(0, p.size(), p) == 0 && name[p.size()] == '/')) {
      passes = true;
      if (found == nullptr) break;
      if (i < found->size()) (*found)[i] = true;
    }
  }
  return passes;
}

namespace {

constexpr size_t kPiece = 65536;

// The content a name extracts to: where it can be read again.
struct Content {
  std::optional<uint64_t> spooled;       // offset of its member in the spool
  std::optional<std::string> extracted;  // the name it was extracted as, while that file still holds it
  uint64_t holes = 0;  // bytes of a sparse member's holes that writing it out whole fills with zeros
};

// What is known of one stored name: its last member's content (none for
// directories, symbolic links and the like) and, when that member was
// selected, its new name.
struct NameEntry {
  std::shared_ptr<Content> content;
  std::optional<std::string> selected_as;
};

// The place a member name lands on below the destination, the same for
// every spelling of it ("a//b", "./a/b", "/a/b"); nothing for a name that
// lands nowhere.
std::optional<std::string> place_key(std::string_view name) {
  const NameParts parts = split_member_name(name);
  if (parts.dotdot || parts.parts.empty()) return std::nullopt;
  std::string key;
  for (std::string_view p : parts.parts) {
    if (!key.empty()) key += '/';
    key += p;
  }
  return key;
}

// A selected member as a member of its own under `name`: its header block's
// fields, extension records (PAX metadata, attributes) left behind, and a
// sparse member written out whole as a regular file.
TarMember renamed(const TarMember& m, const std::string& name) {
  TarMember out = m;
  out.raw_path = name;
  out.path = utf8_lossy(name);
  const TarBlock& h = m.header;
  out.mode.reset();
  if (auto mode = get_numeric(h, kTarMode); mode && *mode <= 0xffffffffu) out.mode = static_cast<uint32_t>(*mode);
  out.uid = get_numeric(h, kTarUid);
  out.gid = get_numeric(h, kTarGid);
  out.mtime = get_signed_numeric(h, kTarMtime);
  out.dev_major = get_numeric(h, kTarDevMajor);
  out.dev_minor = get_numeric(h, kTarDevMinor);
  out.xattrs.clear();
  if (out.type == kTarTypeGnuSparse) out.type = kTarTypeRegular;
  if (out.sparse) {
    out.sparse = false;
    out.sparse_map.clear();
    out.sparse_map_size = 0;
    out.size = out.real_size;
  }
  return out;
}

void set_link(TarMember& m, std::string link) {
  m.link_name = utf8_lossy(link);
  m.raw_link_name = std::move(link);
}

// Content written to the spool: a tar member header, then the bytes, runs
// of zeros skipped over so that they stay holes.
class Spool {
 public:
  explicit Spool(const std::filesystem::path& destination) : destination_(destination) {}

  // Appends content of `size` bytes; `read` yields them (fewer only at
  // the end, which is then an error). Returns where its member starts.
  template <typename Read>
  uint64_t add(uint64_t size, Read&& read) {
    const uint64_t start = end_;
    uint64_t at = begin(size);
    for (uint64_t left = size; left > 0;) {
      const size_t n = read(piece_.data(), static_cast<size_t>(std::min<uint64_t>(left, piece_.size())));
      if (n == 0) throw CoreError::invalid_data("hard link source ended before its size");
      put(piece_.data(), n, at);
      at += n;
      left -= n;
    }
    end(at - size, size);
    return start;
  }

  // The same for the current member of `reader`, a sparse one: only its
  // data regions are read and written, at their offsets.
  uint64_t add_sparse(TarReader& reader, const TarMember& m) {
    const uint64_t start = end_;
    const uint64_t data = begin(m.real_size);
    auto read = [&](uint64_t most) {
      const size_t n = reader.read_data(piece_.data(), static_cast<size_t>(std::min<uint64_t>(most, piece_.size())));
      if (n == 0) throw CoreError::invalid_data("truncated tar member data");
      return n;
    };
    for (uint64_t skip = m.sparse_map_size; skip > 0;) skip -= read(skip);
    for (const SparseRegion& r : m.sparse_map) {
      uint64_t at = data + r.offset;
      for (uint64_t left = r.length; left > 0;) {
        const size_t n = read(left);
        put(piece_.data(), n, at);
        at += n;
        left -= n;
      }
    }
    end(data, m.real_size);
    return start;
  }

  // A reader positioned on the data of the member that starts at
  // `offset`; `size` receives its length.
  std::unique_ptr<TarReader> reader_at(uint64_t offset, uint64_t& size) {
    const int fd = open();
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) throw CoreError::io_errno(errno);
    auto reader = std::make_unique<TarReader>(fd);
    const std::optional<TarMember> m = reader->next();
    if (!m) throw CoreError::invalid_data("hard link source vanished from the spool");
    size = m->size;
    return reader;
  }

 private:
  int open() {
    if (fd_.valid()) return fd_.get();
    if (temp_) return temp_->fd();
    fd_.reset(::open(destination_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd_.valid()) return fd_.get();
    temp_.emplace(temp_directory(), "zu-spool-", ErrorKind::Io);
    // Only the descriptor is used: with the name gone at once, nothing is
    // left behind whatever ends the unpack.
    if (::unlink(temp_->path().c_str()) == 0) temp_->keep();
    return temp_->fd();
  }

  // Writes the member header at the end; returns where its data goes.
  uint64_t begin(uint64_t size) {
    const int fd = open();
    if (::lseek(fd, static_cast<off_t>(end_), SEEK_SET) < 0) throw CoreError::io_errno(errno);
    FdSink sink(fd);
    return end_ + append_data_member_header(sink, "content", size, 0600);
  }
  // Data bytes at `at`, a run of zeros left as a hole.
  void put(const uint8_t* p, size_t n, uint64_t at) {
    if (std::any_of(p, p + n, [](uint8_t b) { return b != 0; })) pwrite_all(open(), p, n, at);
  }
  // The member whose data of `size` bytes starts at `data` is complete,
  // its padding included (the file is extended over trailing holes).
  void end(uint64_t data, uint64_t size) {
    end_ = data + up512(size);
    if (::ftruncate(open(), static_cast<off_t>(end_)) != 0) throw CoreError::io_errno(errno);
  }

  std::filesystem::path destination_;
  std::vector<uint8_t> piece_ = std::vector<uint8_t>(kPiece);
  UniqueFd fd_;                  // unnamed, gone when closed
  std::optional<TempFile> temp_; // the fallback, removed when done
  uint64_t end_ = 0;
};

class Selection {
 public:
  Selection(MemberExtractor& out, const UnpackOptions& options, const std::filesystem::path& spool_dir)
      : out_(out), options_(options), copies_(options.copies),
        spool_(spool_dir) {}

  void member(TarReader& reader, const TarMember& m);

 private:
  std::optional<std::string> new_name(const TarMember& m) const {
    if (!passes_paths(m.raw_path, options_.paths, options_.paths_found.get())) return std::nullopt;
    if (is_excluded(m.path, options_.exclude)) return std::nullopt;
    return strip_leading_components(m.raw_path, options_.strip_components);
  }
  // Whether a hard link may want the content of the file stored as `name`:
  // so when the reader told the names links point to and it is one of
  // them, or when it could not tell.
  bool wanted_by_links(const std::string& name) const {
    return !options_.link_targets || options_.link_targets->count(name) != 0;
  }
  // Sparse members written out whole fill their holes with zeros; those
  // stay within the restore ceiling, as they did when the selection was
  // written out as a stream of its own.
  void count_filled(uint64_t holes) {
    filled_ += holes;
    if (filled_ > kRestoreCeiling) throw CoreError::invalid_data("member content exceeds size limit");
  }
  void spool_member(TarReader& reader, const TarMember& m, Content& content) {
    content.holes = m.real_size - std::min(m.real_size, m.size);
    with_context(CoreError::io("failed to keep the content of `" + m.path + "` for hard links to it"), [&] {
      content.spooled = m.sparse ? spool_.add_sparse(reader, m) : spool_.add(m.size, [&](void* buf, size_t n) {
        return reader.read_data(buf, n);
      });
    });
  }
  // Content that lives in the file at `key` alone goes to the spool before
  // that file is replaced.
  void before_replacing(const std::string& key);

  MemberExtractor& out_;
  const UnpackOptions& options_;
  const std::shared_ptr<const NameSet> copies_;  // stored names of copy members
  Spool spool_;
  std::unordered_map<std::string, NameEntry> names_;                  // by stored name
  std::unordered_map<std::string, std::weak_ptr<Content>> extracted_;  // by place key
  uint64_t filled_ = 0;
};

void Selection::before_replacing(const std::string& key) {
  auto it = extracted_.find(key);
  if (it == extracted_.end()) return;
  std::shared_ptr<Content> content = it->second.lock();
  extracted_.erase(it);
  if (!content || content->spooled || !content->extracted) return;
  with_context(CoreError::io("failed to keep the content of `" + utf8_lossy(*content->extracted) +
                              "` for hard links to it before it is replaced"),
               [&] {
                 UniqueFd fd = out_.open_extracted(*content->extracted);
                 struct stat st {};
                 if (::fstat(fd.get(), &st) != 0) throw CoreError::io_errno(errno);
                 content->spooled = spool_.add(static_cast<uint64_t>(st.st_size), [&](void* buf, size_t n) {
                   return read_full(fd.get(), buf, n);
                 });
               });
  content->extracted.reset();
}

void Selection::member(TarReader& reader, const TarMember& m) {
  const std::string& stored = m.raw_path;
  const bool holds_content = type_holds_file_content(m.type);
  std::shared_ptr<Content> content;
  if (m.type == kTarTypeHardLink) {
    if (m.raw_link_name) {
      auto it = names_.find(*m.raw_link_name);
      if (it != names_.end()) content = it->second.content;
    }
  } else if (holds_content) {
    content = std::make_shared<Content>();
  }
  // Names are only looked up again by hard links: when the names links
  // point to are known, no other name is kept, so memory does not grow
  // with the members that go by. This member's entry replaces the one of
  // an earlier member of its name.
  const bool tracked = wanted_by_links(stored);
  NameEntry* entry = nullptr;
  if (tracked) {
    entry = &names_[stored];
    entry->content = content;
    entry->selected_as.reset();
  }

  const std::optional<std::string> name = new_name(m);
  if (!name) {
    // A left-out link shares its source's content and reads nothing. A
    // name left out with no content is as good as unknown to a link.
    if (holds_content && tracked) spool_member(reader, m, *content);
    if (!content && tracked) names_.erase(stored);
    return;
  }
  TarMember member = renamed(m, *name);
  if (holds_content && !out_.places(member)) {
    // Skipped by the extractor, yet a link may still want its content.
    if (tracked) spool_member(reader, m, *content);
    out_.member(reader, member);
    if (entry) entry->selected_as = *name;
    return;
  }
  const std::optional<std::string> key = place_key(*name);
  if (key) before_replacing(*key);

  TarReader* data = &reader;
  std::unique_ptr<TarReader> spooled;
  std::optional<bool> copy;
  if (m.type == kTarTypeHardLink && m.raw_link_name) {
    auto target = names_.find(*m.raw_link_name);
    if (target != names_.end() && target->second.selected_as) {
      set_link(member, *target->second.selected_as);
    } else if (content && content->spooled) {
      // The source was left out: a regular file with its content.
      uint64_t size = 0;
      spooled = spool_.reader_at(*content->spooled, size);
      data = spooled.get();
      member.type = kTarTypeRegular;
      member.raw_link_name.reset();
      member.link_name.reset();
      member.sparse = false;
      member.sparse_map.clear();
      member.sparse_map_size = 0;
      member.size = member.real_size = size;
      count_filled(content->holes);
    } else if (content && content->extracted) {
      // Its content is in the destination still: a file of its own copied
      // from there, as a copy member is.
      set_link(member, *content->extracted);
      copy = true;
    } else if (content) {
      throw CoreError::invalid_data("the content of hard link " + m.path + " is no longer available");
    } else if (options_.strip_components > 0) {
      std::optional<std::string> link = strip_leading_components(*m.raw_link_name, options_.strip_components);
      if (!link) return;
      set_link(member, *link);
    }
    if (!copy && member.type == kTarTypeHardLink) copy = copies_ && copies_->contains(m.path);
  }
  const bool expanded = m.sparse && data == &reader;
  if (expanded) count_filled(m.real_size - std::min(m.real_size, m.size));
  const bool placed = out_.member(*data, member, copy, expanded);
  // Content a link may want is found in the destination while the file
  // extracted there holds it.
  if (placed && holds_content && key && tracked) {
    content->extracted = *name;
    extracted_[*key] = content;
  }
  if (entry) entry->selected_as = *name;
}

}  // namespace

void extract_selected(TarReader& reader, MemberExtractor& out, const UnpackOptions& options) {
  Selection selection(out, options, out.destination());
  while (auto m = reader.next()) selection.member(reader, *m);
}

}  // namespace zu::extraction
