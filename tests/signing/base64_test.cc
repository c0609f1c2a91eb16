#include "signing/base64.h"

#include <gtest/gtest.h>

#include "zu/error.h"

namespace zu {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64Test, KnownVectorsRoundTrip) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(bytes(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded), bytes(plain)) << encoded;
  }
  // Both non-alphanumeric symbols of the standard alphabet.
  std::vector<uint8_t> high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(high), "+/+/");
  EXPECT_EQ(base64_decode("+/+/"), high);
}

TEST(Base64Test, EveryByteValueAndLengthRoundTrips) {
  std::vector<uint8_t> data;
  for (int i = 0; i < 256; ++i) data.push_back(static_cast<uint8_t>(255 - i));
  for (size_t len : {1u, 2u, 3u, 31u, 32u, 64u, 256u}) {
    std::vector<uint8_t> part(data.begin(), data.begin() + len);
    std::string text = base64_encode(part);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(base64_decode(text), part);
  }
}

TEST(Base64Test, RejectsNonCanonicalText) {
  const std::pair<const char*, const char*> cases[] = {
      {"Zg", "length 2"},              // padding missing
      {"Zg=", "length 3"},             // padding short
      {"Zh==", "trailing bits"},       // "f" with a stray low bit
      {"Zm9=", "trailing bits"},
      {"Zm9v\n", "length 5"},
      {"Zm 9", "0x20"},
      {"Zm9-", "'-'"},                 // URL-safe alphabet
      {"Z===", "'='"},
      {"====", "'='"},
      {"Zg==Zg==", "'='"},             // padding inside the text
      {"Zm\x80v", "0x80"},
  };
  for (auto [text, fragment] : cases) {
    try {
      base64_decode(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const CoreError& e) {
      EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos)
          << text << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace zu
