/*
 * Tests decode_tar_input on streams made by the system gzip, bzip2, zstd and xz commands and by
 * GNU tar's own compression options: round trips, concatenated streams, the output ceiling, broken
 * input, and input read in pieces of several sizes. Each test writes fixtures in a TempDir,
 * compresses them through the shell with the commands in kTools, and compares the decoded bytes or
 * the thrown CoreError's kind and message. Errors from xz are checked apart, as their kind and
 * message prefix differ from those of the other three.
 */
#include "tar_stream/compressed_input.h"

#include <gtest/gtest.h>

#include "tar_fixture.h"
#include "zu/error.h"

namespace zu {
namespace {

using test::Bytes;
using test::TempDir;

struct Tool {
  const char* name;
  const char* compress;  // shell command compressing stdin to stdout
  const char* tar_flag;  // GNU tar's option for the same compression
};
// The order matters: each Tail's errors array in PiecesOfAnySizeDecodeAlike is indexed by a tool's
// position here.
const Tool kTools[] = {
    {"gzip", "gzip -c", "-z"},
    {"bzip2", "bzip2 -c", "-j"},
    {"zstd", "zstd -q -c", "--zstd"},
    {"xz", "xz -c", "-J"},
};

// The output is written beside the input as file + ".c" and read back; a later call for the same
// file overwrites it.
Bytes compress(const TempDir& dir, const Tool& tool, const std::string& file) {
  test::sh(std::string(tool.compress) + " < " + file + " > " + file + ".c", dir.path());
  return read_file(dir / (file + ".c"));
}

Bytes decode(const Bytes& in, uint64_t limit = kRestoreCeiling) {
  return decode_tar_input(in, limit);
}

TEST(CompressedInputTest, DecodesWhatTheToolsCompressed) {
  TempDir dir;
  test::write_file(dir / "t/a", std::string(300000, 'a'));
  test::sh("head -c 200000 /dev/urandom > t/random", dir.path());
  Bytes tar = test::gnu_tar(dir.path(), "--format=gnu", "t");
  test::write_file(dir / "plain.tar", test::to_string(tar));
  for (const Tool& tool : kTools) {
    SCOPED_TRACE(tool.name);
    // The finished tar compressed by the tool and an archive made with tar's own flag must both
    // decode to the same plain bytes.
    EXPECT_EQ(decode(compress(dir, tool, "plain.tar")), tar);
    EXPECT_EQ(decode(test::gnu_tar(dir.path(), std::string("--format=gnu ") + tool.tar_flag, "t")),
              tar);
  }
  // Uncompressed input passes through unchanged, and empty input gives empty output.
  EXPECT_EQ(decode(tar), tar);
  EXPECT_TRUE(decode(Bytes{}).empty());
}

TEST(CompressedInputTest, DecodesConcatenatedStreams) {
  TempDir dir;
  test::write_file(dir / "one", "first part|");
  test::write_file(dir / "two", std::string(70000, 'b'));
  for (const Tool& tool : kTools) {
    SCOPED_TRACE(tool.name);
    Bytes joined = compress(dir, tool, "one");
    Bytes second = compress(dir, tool, "two");
    joined.insert(joined.end(), second.begin(), second.end());
    // Two streams joined decode as one output, the first's content followed by the second's.
    EXPECT_EQ(test::to_string(decode(joined)), "first part|" + std::string(70000, 'b'));
  }
}

TEST(CompressedInputTest, EnforcesTheOutputCeiling) {
  TempDir dir;
  const uint64_t size = 5 * 1048576 + 3;  // highly compressible, like a bomb
  test::sh("head -c " + std::to_string(size) + " /dev/zero > zeros", dir.path());
  for (const Tool& tool : kTools) {
    SCOPED_TRACE(tool.name);
    Bytes packed = compress(dir, tool, "zeros");
    // A ceiling equal to the output size passes and one byte less throws: xz as a Compression
    // error with its prefix, the others as InvalidData.
    EXPECT_EQ(decode(packed, size).size(), size);  // exactly the ceiling is accepted
    try {
      decode(packed, size - 1);
      ADD_FAILURE() << "ceiling not enforced";
    } catch (const CoreError& e) {
      if (std::string(tool.name) == "xz") {
        EXPECT_EQ(e.kind(), ErrorKind::Compression);
        EXPECT_EQ(e.message(), "xz decode: decompressed archive exceeds size limit");
      } else {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
        EXPECT_EQ(e.message(), "decompressed archive exceeds size limit");
      }
    }
  }
}

TEST(CompressedInputTest, BrokenInputFailsWithTheDecodersMessage) {
  TempDir dir;
  test::sh("head -c 100000 /dev/urandom > data", dir.path());
  for (const Tool& tool : kTools) {
    SCOPED_TRACE(tool.name);
    Bytes packed = compress(dir, tool, "data");
    // The input is cut at half, or 64 bytes from its middle are flipped; both must throw, non-xz
    // tools with a non-empty Io message and xz with one starting "xz decode: ".
    Bytes truncated(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
    Bytes corrupt = packed;
    for (size_t i = 0; i < 64; ++i) corrupt[packed.size() / 2 + i] ^= 0x5a;
    for (const Bytes* broken : {&truncated, &corrupt}) {
      try {
        decode(*broken);
        ADD_FAILURE() << "broken input accepted";
      } catch (const CoreError& e) {
        if (std::string(tool.name) == "xz") {
          EXPECT_EQ(e.kind(), ErrorKind::Compression);
          EXPECT_EQ(e.message().rfind("xz decode: ", 0), 0u) << e.message();
        } else {
          EXPECT_EQ(e.kind(), ErrorKind::Io) << e.what();
          EXPECT_FALSE(e.message().empty());
        }
      }
    }
  }
  // A plain file that happens to start like bzip2 is not passed through.
  EXPECT_THROW(decode(test::to_bytes("BZh not really")), CoreError);
}

// The input is read a piece at a time: magic bytes, member and frame
// boundaries and the padding after the last may all fall across pieces.
// Concatenated members, each piece size, with what may follow the last.
TEST(CompressedInputTest, PiecesOfAnySizeDecodeAlike) {
  TempDir dir;
  test::write_file(dir / "one", "first part|");
  test::sh("head -c 20000 /dev/urandom > two", dir.path());
  const std::string expected = "first part|" + test::to_string(read_file(dir / "two"));
  const Bytes zeros(1024, 0);
  const Bytes junk = test::to_bytes("junk");
  struct Tail {
    const char* what;
    Bytes bytes;
    // The error for each tool in kTools order, or "" when the input decodes.
    const char* errors[4];
  };
  // Each tail follows the two joined streams; e.g. zero padding is accepted after gzip, bzip2 and
  // xz streams but fails after zstd frames with "Src size is incorrect".
  const Tail tails[] = {
      {"nothing", {}, {"", "", "", ""}},
      // Tar tools pad their output with zeros; xz's own stream padding is
      // zeros in fours.
      {"zero padding", zeros, {"", "", "Src size is incorrect", ""}},
      {"garbage",
       junk,
       {"invalid gzip header", "invalid bzip2 header", "Src size is incorrect",
        "xz decode: unexpected end of input"}},
      {"zeros, then garbage",
       [&] {
         Bytes b = zeros;
         b.insert(b.end(), junk.begin(), junk.end());
         return b;
       }(),
       {"invalid gzip header", "invalid bzip2 header", "Src size is incorrect",
        "xz decode: unexpected end of input"}},
  };
  for (size_t t = 0; t < std::size(kTools); ++t) {
    const Tool& tool = kTools[t];
    Bytes joined = compress(dir, tool, "one");
    const Bytes second = compress(dir, tool, "two");
    joined.insert(joined.end(), second.begin(), second.end());
    for (const Tail& tail : tails) {
      Bytes in = joined;
      in.insert(in.end(), tail.bytes.begin(), tail.bytes.end());
      // Every piece size, from single bytes up to kInputPiece, must give the same output or the
      // same message.
      for (size_t piece : {size_t{1}, size_t{5}, size_t{4096}, kInputPiece}) {
        SCOPED_TRACE(std::string(tool.name) + ", " + tail.what + ", pieces of " + std::to_string(piece));
        const std::string error = tail.errors[t];
        try {
          // The third argument sets how many input bytes are read at a time.
          const Bytes out = decode_tar_input(in, kRestoreCeiling, piece);
          EXPECT_EQ(error, "") << "accepted";
          EXPECT_EQ(test::to_string(out), expected);
        } catch (const CoreError& e) {
          EXPECT_EQ(e.message(), error);
        }
      }
    }
  }
}

}  // namespace
}  // namespace zu
