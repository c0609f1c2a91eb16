#include "hashing/hashing.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_util.h"
#include "zu/error.h"
#include "zu/file_util.h"

namespace zu {
namespace {

const std::string kEmptySha512 =
    "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
    "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e";
const std::string kAbcSha512 =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(Sha512Test, KnownDigestsOfBytesFilesAndStreams) {
  EXPECT_EQ(sha512_hex(std::string_view("")), kEmptySha512);
  EXPECT_EQ(sha512_hex(std::string_view("abc")), kAbcSha512);

  test::TempDir dir;
  test::write_file(dir / "empty", "");
  test::write_file(dir / "abc", "abc");
  // Larger than one read so the pieces are joined correctly.
  std::string big(600000, 'x');
  test::write_file(dir / "big", big);
  EXPECT_EQ(sha512_file_hex(dir / "empty"), kEmptySha512);
  EXPECT_EQ(sha512_file_hex(dir / "abc"), kAbcSha512);
  EXPECT_EQ(sha512_file_hex(dir / "big"), sha512_hex(std::string_view(big)));

  // A stream digest covers exactly the requested prefix, across several reads.
  std::string data(600000, 'y');
  data += "tail";
  test::write_file(dir / "stream", data);
  UniqueFd fd = open_or_throw(dir / "stream", O_RDONLY);
  EXPECT_EQ(sha512_stream_hex(fd.get(), 500000), sha512_hex(std::string_view(data).substr(0, 500000)));
}

// A digest stopped at a block boundary, written out as text and read back,
// goes on to the digest of the whole input; peeking leaves the hasher as it
// was. Only whole blocks have a state, and text that is not one is refused.
TEST(Sha512Test, StatesResumeAcrossTheirTextForm) {
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  const auto bytes = [&](size_t from, size_t to) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()) + from, to - from);
  };
  const std::string whole = sha512_hex(std::string_view(data));
  for (size_t split : {0, 128, 256, 896}) {
    SCOPED_TRACE(split);
    Sha512Hasher first;
    first.update(bytes(0, split));
    const std::optional<Sha512State> state = first.state();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(first.peek_hex(), sha512_hex(std::string_view(data).substr(0, split)));
    EXPECT_EQ(first.hex(), sha512_hex(std::string_view(data).substr(0, split)));
    const std::optional<Sha512State> back = sha512_state_from_hex(sha512_state_hex(*state), split);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *state);
    Sha512Hasher rest(*back);
    rest.update(bytes(split, data.size()));
    EXPECT_EQ(rest.hex(), whole);
  }
  Sha512Hasher partial;
  partial.update(bytes(0, 200));
  EXPECT_FALSE(partial.state().has_value());
  const std::string text(128, 'a');
  for (const auto& [words, length] : std::vector<std::pair<std::string, uint64_t>>{
           {text, 100}, {text.substr(1), 128}, {text.substr(1) + "A", 128}, {text.substr(1) + "g", 128}}) {
    EXPECT_FALSE(sha512_state_from_hex(words, length).has_value()) << words << " " << length;
  }
  EXPECT_THROW(Sha512Hasher(Sha512State{{}, 100}), CoreError);
}

TEST(Sha512Test, ReadFailuresAreIoErrors) {
  test::TempDir dir;
  for (const auto& path : {dir.path(), dir / "missing"}) {
    try {
      sha512_file_hex(path);
      ADD_FAILURE() << "no error for " << path;
    } catch (const CoreError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Io) << path;
    }
  }
  test::write_file(dir / "short", "abc");
  UniqueFd fd = open_or_throw(dir / "short", O_RDONLY);
  EXPECT_THROW(sha512_stream_hex(fd.get(), 4), CoreError);
}

TEST(MerkleRootTest, TreeShapes) {
  const std::string a = kAbcSha512, b = kEmptySha512, c = sha512_hex(std::string_view("c"));
  const std::string d = sha512_hex(std::string_view("d")), e = sha512_hex(std::string_view("e"));
  auto node = [](const std::string& l, const std::string& r) {
    return sha512_hex(std::string_view(unhex(l) + unhex(r)));
  };

  EXPECT_EQ(compute_merkle_root({}), std::nullopt);
  EXPECT_EQ(compute_merkle_root({"ab"}), "ab");
  EXPECT_EQ(compute_merkle_root({"AB"}), "ab");
  EXPECT_EQ(compute_merkle_root({""}), "");
  EXPECT_EQ(compute_merkle_root({a, b}), node(a, b));
  EXPECT_EQ(compute_merkle_root({a, b, c}), node(node(a, b), node(c, c)));
  // Levels 5, 3, 2, 1: the odd node is paired with itself on both levels.
  std::string l1_3 = node(e, e);
  EXPECT_EQ(compute_merkle_root({a, b, c, d, e}),
            node(node(node(a, b), node(c, d)), node(l1_3, l1_3)));
}

TEST(MerkleRootTest, InvalidEntriesGiveNothing) {
  for (const std::string bad : {"abc", "zz", "a b ", "ab\n"}) {
    EXPECT_EQ(compute_merkle_root({kAbcSha512, bad}), std::nullopt) << bad;
  }
}

TEST(CheckHashListTest, BindsListToRoot) {
  struct Case {
    std::vector<std::string> hashes;
    std::string root;
    const char* error;  // nullptr: passes
  };
  const std::string good_root = *compute_merkle_root({kAbcSha512, kEmptySha512});
  std::string upper_root = good_root;
  for (auto& ch : upper_root) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {{}, "", nullptr},
      // A signature over some other root must not ride on an empty list.
      {{}, "anything at all", "merkle root does not match hash list"},
      {{kAbcSha512, kEmptySha512}, good_root, nullptr},
      {{kAbcSha512, kEmptySha512}, upper_root, "merkle root does not match hash list"},
      {{kAbcSha512, kEmptySha512}, "", "merkle root does not match hash list"},
      {{"AB"}, "AB", "merkle root does not match hash list"},
      {{kAbcSha512, "xyz0"}, good_root, "invalid hash list in manifest"},
      {{"abc"}, "abc", "invalid hash list in manifest"},
  };
  for (const auto& c : cases) {
    if (c.error == nullptr) {
      EXPECT_NO_THROW(check_hash_list(c.hashes, c.root)) << c.root;
    } else {
      try {
        check_hash_list(c.hashes, c.root);
        ADD_FAILURE() << "accepted " << c.root;
      } catch (const CoreError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace zu
