/*
 * Packs each name as a varint directory number, a varint tail length and the tail's bytes, in
 * blocks of 2^kBlockBits bytes; a Ref is the block index shifted left by kBlockBits, ORed with the
 * offset inside that block. add splits the name, interns its head in dirs_ (with dir_index_ keyed
 * by views of those strings), reserves room for the record and writes it, while parts decodes a
 * Ref back. compare orders names by the bytes of head plus tail without building either name.
 */
#include "tar_stream/name_store.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "zu/error.h"

namespace zu {
namespace {

size_t varint_size(uint64_t v) {
  size_t n = 1;
  // Seven bits per byte, low bits first, high bit set on all but the last: 300 takes two bytes,
  // 0xAC then 0x02.
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

char* put_varint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

const char* get_varint(const char* p, uint64_t& v) {
  v = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*p++);
    v |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (byte < 0x80) return p;
  }
}

// Byte order of the concatenations a1+a2 and b1+b2.
int compare_joined(std::string_view a1, std::string_view a2, std::string_view b1,
                   std::string_view b2) {
  std::string_view a = a1, b = b1;
  bool a_second = false, b_second = false;
  // Each side is walked as one string made of its two parts; the side that runs out first after
  // its second part is the shorter prefix and sorts first. memcmp compares unsigned bytes, as
  // std::string does: "a/" + "c" against "a/b/" + "x" differs at the third byte, 'c' above 'b',
  // giving 1.
  for (;;) {
    if (a.empty() && !a_second) {
      a = a2;
      a_second = true;
      continue;
    }
    if (b.empty() && !b_second) {
      b = b2;
      b_second = true;
      continue;
    }
    if (a.empty() || b.empty()) {
      if (a.empty() && b.empty()) return 0;
      return a.empty() ? -1 : 1;
    }
    const size_t n = std::min(a.size(), b.size());
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0 ? -1 : 1;
    a.remove_prefix(n);
    b.remove_prefix(n);
  }
}

}  // namespace

std::pair<std::string_view, std::string_view> NameStore::split(std::string_view name) {
  const size_t slash = name.rfind('/');
  const size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
  return {name.substr(0, cut), name.substr(cut)};
}

uint32_t NameStore::intern_dir(std::string_view head) {
  // Names come a directory at a time: the last one is asked for most.
  if (last_dir_ != UINT32_MAX && dirs_[last_dir_] == head) return last_dir_;
  auto found = dir_index_.find(head);
  if (found != dir_index_.end()) return last_dir_ = found->second;
  // Numbers stay below UINT32_MAX, which last_dir_ uses for no directory yet.
  if (dirs_.size() >= UINT32_MAX - 1) {
    throw CoreError::invalid_data("more than " + std::to_string(UINT32_MAX - 1) + " directories to keep names of");
  }
  const auto number = static_cast<uint32_t>(dirs_.size());
  dirs_.emplace_back(head);
  // The key views the string held in the deque, which never moves, so the view stays valid as more
  // directories come.
  dir_index_.emplace(dirs_.back(), number);
  return last_dir_ = number;
}

char* NameStore::reserve(size_t bytes, Ref& ref) {
  // used_ starts at kBlockSize, so the first record always opens a block.
  if (bytes > kBlockSize - used_) {
    // A name longer than a block gets a block of its own.
    blocks_.push_back(std::make_unique<char[]>(std::max(bytes, kBlockSize)));
    used_ = 0;
  }
  ref = (static_cast<Ref>(blocks_.size() - 1) << kBlockBits) | used_;
  char* p = blocks_.back().get() + used_;
  // A record as large as a block or larger marks its block full, so the next record starts a new
  // block and offsets stay below kBlockSize.
  used_ = bytes >= kBlockSize ? kBlockSize : used_ + bytes;
  return p;
}

NameStore::Ref NameStore::add(std::string_view name) {
  const auto [head, tail] = split(name);
  const uint32_t dir = intern_dir(head);
  Ref ref = 0;
  char* p = reserve(varint_size(dir) + varint_size(tail.size()) + tail.size(), ref);
  p = put_varint(p, dir);
  p = put_varint(p, tail.size());
  if (!tail.empty()) std::memcpy(p, tail.data(), tail.size());
  return ref;
}

NameStore::Parts NameStore::parts(Ref ref) const {
  const char* p = blocks_[ref >> kBlockBits].get() + (ref & (kBlockSize - 1));
  uint64_t dir = 0, length = 0;
  p = get_varint(p, dir);
  p = get_varint(p, length);
  return {static_cast<uint32_t>(dir), dirs_[dir], std::string_view(p, length)};
}

void NameStore::append_name(Ref ref, std::string& out) const {
  const Parts p = parts(ref);
  out.append(p.head);
  out.append(p.tail);
}

std::string NameStore::name(Ref ref) const {
  std::string out;
  append_name(ref, out);
  return out;
}

std::optional<uint32_t> NameStore::find_dir(std::string_view head) const {
  if (last_dir_ != UINT32_MAX && dirs_[last_dir_] == head) return last_dir_;
  auto found = dir_index_.find(head);
  if (found == dir_index_.end()) return std::nullopt;
  return found->second;
}

int NameStore::compare(Ref a, Ref b) const {
  const Parts pa = parts(a), pb = parts(b);
  if (pa.dir == pb.dir) {
    const int c = pa.tail.compare(pb.tail);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return compare_joined(pa.head, pa.tail, pb.head, pb.tail);
}

}  // namespace zu
