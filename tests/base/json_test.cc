/*
 * Exercises the JSON layer: JsonWriter layout and misuse, json_append_quoted, the JsonReader pull
 * API, json_read_record, the json_parse tree and json_canonical. Format failures are expected as
 * Serialization-kind CoreErrors whose messages end with a line and column, while calls made in the
 * wrong order are std::logic_error. The helpers turn a reading into one string, so a single
 * comparison checks both the values read and the exact error, and piecewise feeds a text through
 * the callback constructor to prove streamed and whole input read alike.
 */
#include "zu/json.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zu {
namespace {

// Returns the message of the CoreError that f throws, checking its kind is Serialization; an empty
// result means nothing was thrown. An error of another kind still returns its message but fails
// the test.
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Serialization);
    return e.message();
  }
  return "";
}

// The message of reading `text` as one value of any shape, or "".
std::string parse_error(std::string_view text) {
  // finish after skip_value makes text after the value an error too, so trailing characters are
  // reported here.
  return error_of([&] {
    JsonReader r(text);
    r.skip_value();
    r.finish();
  });
}

// finish makes sure the quoted string is the whole text.
std::string read_one_string(std::string_view text) {
  JsonReader r(text);
  std::string s = r.read_string();
  r.finish();
  return s;
}

// Nested containers indent two spaces per level, every member but the last ends with a comma, and
// empty containers stay inline as [] or {}; the u64 maximum and i64 minimum must print exactly.
TEST(JsonWriterTest, IndentsNestedContainersAndWritesEmptyOnesInline) {
  JsonWriter w;
  w.begin_object();
  w.key("name");
  w.write_string("a");
  w.key("list");
  w.begin_array();
  w.write_uint(18446744073709551615u);
  w.begin_object();
  w.key("neg");
  // Written as a subtraction because 9223372036854775808 alone does not fit a signed 64-bit
  // literal.
  w.write_int(-9223372036854775807 - 1);
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.key("empty");
  w.begin_object();
  w.end_object();
  w.key("flags");
  w.begin_array();
  w.write_bool(true);
  w.write_bool(false);
  w.write_null();
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"name\": \"a\",\n"
            "  \"list\": [\n"
            "    18446744073709551615,\n"
            "    {\n"
            "      \"neg\": -9223372036854775808\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"flags\": [\n"
            "    true,\n"
            "    false,\n"
            "    null\n"
            "  ]\n"
            "}");
}

TEST(JsonWriterTest, TopLevelScalarsAndEmptyContainers) {
  JsonWriter a;
  a.begin_array();
  a.end_array();
  EXPECT_EQ(a.text(), "[]");
  JsonWriter b;
  b.write_uint(0);
  EXPECT_EQ(b.text(), "0");
}

TEST(JsonWriterTest, MisuseIsAProgrammingError) {
  JsonWriter no_key;
  no_key.begin_object();
  // Inside an object every value needs a key first.
  EXPECT_THROW(no_key.write_uint(1), std::logic_error);

  JsonWriter key_in_array;
  key_in_array.begin_array();
  EXPECT_THROW(key_in_array.key("k"), std::logic_error);

  JsonWriter crossed;
  crossed.begin_array();
  EXPECT_THROW(crossed.end_object(), std::logic_error);

  JsonWriter open;
  open.begin_object();
  // text() is refused while a container is still open.
  EXPECT_THROW(open.text(), std::logic_error);

  JsonWriter twice;
  twice.write_null();
  // Only one top-level value may be written.
  EXPECT_THROW(twice.write_null(), std::logic_error);
}

TEST(JsonStringTest, EscapesExactlyTheRequiredCharacters) {
  struct Case {
    std::string raw;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain text/with slash", "\"plain text/with slash\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x0b\x1a", "\"\\u000b\\u001a\""},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json_append_quoted(out, c.raw);
    EXPECT_EQ(out, c.quoted);
    // Each quoted form must read back to the raw bytes.
    EXPECT_EQ(read_one_string(out), c.raw) << c.quoted;
  }
}

TEST(JsonStringTest, ReplacesBytesThatAreNotUtf8) {
  struct Case {
    std::string raw;
    std::string quoted;
  };
  // Each byte outside a valid UTF-8 sequence becomes its own U+FFFD: the lone lead byte before '('
  // gives one, the encoded surrogate three, and the cut-off three-byte sequence after a complete
  // one gives two.
  const Case cases[] = {
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xc3(", "\"\xef\xbf\xbd(\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xe2\x82\xac\xe2\x82", "\"\xe2\x82\xac\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json_append_quoted(out, c.raw);
    EXPECT_EQ(out, c.quoted);
    EXPECT_NO_THROW(read_one_string(out)) << out;
  }
}

TEST(JsonReaderTest, DecodesEscapesAndUnicode) {
  struct Case {
    std::string text;
    std::string value;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"  \n\t\"x\"\r\n ", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_one_string(c.text), c.value) << c.text;
  }
}

TEST(JsonReaderTest, PullsValuesInTextOrder) {
  // The key "b" appears twice; the pull reader hands out both, in text order.
  JsonReader r(R"({"b": [1, -2, 3.5e1, true, null], "a": {}, "b": "again"})");
  std::string key;
  EXPECT_EQ(r.peek(), JsonType::Object);
  r.begin_object();
  ASSERT_TRUE(r.next_key(key));
  EXPECT_EQ(key, "b");
  EXPECT_EQ(r.peek(), JsonType::Array);
  r.begin_array();
  ASSERT_TRUE(r.next_element());
  EXPECT_EQ(r.read_u64(), 1u);
  ASSERT_TRUE(r.next_element());
  EXPECT_EQ(r.read_i64(), -2);
  ASSERT_TRUE(r.next_element());
  EXPECT_EQ(r.peek(), JsonType::Number);
  r.skip_value();
  ASSERT_TRUE(r.next_element());
  // read_null returns false without consuming a non-null value, so the same element is then read
  // as a bool.
  EXPECT_FALSE(r.read_null());
  EXPECT_TRUE(r.read_bool());
  ASSERT_TRUE(r.next_element());
  EXPECT_TRUE(r.read_null());
  // next_element returns false at the closing bracket, after which end_array closes the array.
  EXPECT_FALSE(r.next_element());
  r.end_array();
  ASSERT_TRUE(r.next_key(key));
  EXPECT_EQ(key, "a");
  r.begin_object();
  EXPECT_FALSE(r.next_key(key));
  r.end_object();
  ASSERT_TRUE(r.next_key(key));
  EXPECT_EQ(key, "b");
  EXPECT_EQ(r.read_string(), "again");
  EXPECT_FALSE(r.next_key(key));
  r.end_object();
  r.finish();
}

// Each call here is out of step with the text, so it throws logic_error rather than a format
// error: reading before next_element, a key in an array, closing an object with a member unread, a
// second top-level value, and finish before any value.
TEST(JsonReaderTest, CallsOutOfOrderAreProgrammingErrors) {
  std::string key;
  JsonReader no_element("[1]");
  no_element.begin_array();
  EXPECT_THROW(no_element.read_u64(), std::logic_error);

  JsonReader key_in_array("[1]");
  key_in_array.begin_array();
  EXPECT_THROW(key_in_array.next_key(key), std::logic_error);

  JsonReader early_end("{\"a\": 1}");
  early_end.begin_object();
  EXPECT_THROW(early_end.end_object(), std::logic_error);

  JsonReader second("1 2");
  second.read_u64();
  EXPECT_THROW(second.read_u64(), std::logic_error);

  JsonReader unread("1");
  EXPECT_THROW(unread.finish(), std::logic_error);
}

TEST(JsonReaderTest, RejectsMalformedTextWithPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Lines start at 1 and columns count bytes: the column points at the offending byte, such as 3
  // for the x in {}x, or at the last byte read when input ends early, hence 0 for empty text. In
  // the last case the \r before \n does not start a line.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{}\n\n  {}", "trailing characters at line 3 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {"[1,\n]", "trailing comma at line 2 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\": 1 \"b\": 2}", "expected `,` or `}` at line 1 column 9"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"[1,", "EOF while parsing a list at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 14"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 8"},
      {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xe2\x82\"", "invalid UTF-8 in string at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul1", "expected value at line 1 column 4"},
      {"+1", "expected value at line 1 column 1"},
      {"01", "trailing characters at line 1 column 2"},
      {"1.", "invalid number at line 1 column 2"},
      {"1e+", "invalid number at line 1 column 3"},
      {"-x", "invalid number at line 1 column 2"},
      {"[1,\r\n  oops]", "expected value at line 2 column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.message) << c.text;
  }
}

// Everything a reader yields for `text`, then its error, if any.
void dump_value(JsonReader& r, std::string& out) {
  switch (r.peek()) {
    case JsonType::Null: r.read_null(); out += "null"; return;
    case JsonType::Bool: out += r.read_bool() ? "true" : "false"; return;
    case JsonType::Number: out += r.read_number_literal(); return;
    case JsonType::String: json_append_quoted(out, r.read_string()); return;
    case JsonType::Array:
      out += '[';
      r.begin_array();
      while (r.next_element()) {
        dump_value(r, out);
        out += ',';
      }
      r.end_array();
      out += ']';
      return;
    case JsonType::Object: {
      out += '{';
      r.begin_object();
      std::string key;
      while (r.next_key(key)) {
        json_append_quoted(out, key);
        out += ':';
        dump_value(r, out);
        out += ',';
      }
      r.end_object();
      out += '}';
      return;
    }
  }
}

// A failure is appended after the partial output instead of propagating, so a streamed reading
// must fail with the same message at the same point as the whole text.
std::string transcript(JsonReader& r) {
  std::string out;
  try {
    dump_value(r, out);
    r.finish();
  } catch (const CoreError& e) {
    out += " -> " + e.message();
  }
  return out;
}

// A reader over `text` handed out at most `piece` bytes at a time.
JsonReader piecewise(const std::string& text, size_t piece) {
  // Copies at most the smaller of size and piece and returns the count, 0 once the text is used
  // up; text is captured by reference and must outlive the reader.
  return JsonReader([&text, piece, at = size_t{0}](char* buf, size_t size) mutable {
    const size_t n = std::min({piece, size, text.size() - at});
    std::copy_n(text.data() + at, n, buf);
    at += n;
    return n;
  });
}

// Texts are picked to cross buffer edges: a 200000-byte string, a 70000-digit number, 300 nested
// arrays, escapes and multibyte characters, plus malformed and truncated inputs whose errors must
// match too.
TEST(JsonReaderTest, ReadsAnInputInPiecesExactlyAsAWholeText) {
  std::vector<std::string> texts = {
      "",
      "  \n ",
      "{\"entries\": {\"a/b\": {\"mtime\": -12, \"size\": 18446744073709551615},\n"
      "  \"\\u00e9\\ud83d\\ude00 \\\"q\\\"\": [1.5e+3, true, false, null, \"\xc3\xa9\xf0\x9f\x98\x80\"]}}",
      "[0, -0.25, 1E-2, {}, [], \"\", \"\\n\\t\\\\\\/\"]",
      std::string(300, '[') + std::string(300, ']'),
      "{\"big\": \"" + std::string(200000, 'x') + "\", \"n\": " + std::string(70000, '7') + "}",
      "[\n1,\n\n  2 ]   \r\n  x",
  };
  // Every malformed text of the case table above, and each cut short.
  for (const char* t : {"{}x", "{\"a\": 1,}", "[1,\n]", "{\"a\" 1}", "{1: 2}", "{\"a\": 1", "\"abc",
                        "\"a\nb\"", "\"\\u12g4\"", "\"\\ud800\\u0041\"", "\"\xe2\x82\"", "\"\xc0\xaf\"",
                        "tru", "nul1", "1.", "1e+", "-x", "-", "[1,\r\n  oops]"}) {
    texts.emplace_back(t);
  }
  const std::string valid = texts[2];
  // Prefixes of the long valid text, cut every 7 bytes, so they stop at many different points.
  for (size_t cut = 1; cut < valid.size(); cut += 7) texts.push_back(valid.substr(0, cut));

  for (const std::string& text : texts) {
    JsonReader whole(text);
    const std::string expected = transcript(whole);
    // Piece size 1 hands the reader one byte per call; 65536 delivers most texts at once.
    for (size_t piece : {1, 2, 3, 5, 64, 65536}) {
      JsonReader streamed = piecewise(text, piece);
      EXPECT_EQ(transcript(streamed), expected) << "piece " << piece << ": " << text.substr(0, 80);
    }
  }
}

TEST(JsonReaderTest, InputFailuresEndTheReading) {
  int calls = 0;
  // The first call supplies '[' and the second throws, so next_element fails while fetching input.
  JsonReader r([&](char* buf, size_t) -> size_t {
    if (++calls > 1) throw CoreError::io("disk gone");
    buf[0] = '[';
    return 1;
  });
  r.begin_array();
  try {
    r.next_element();
    FAIL() << "no error";
  } catch (const CoreError& e) {
    // The input's own Io error comes through instead of becoming a Serialization error.
    EXPECT_EQ(e.kind(), ErrorKind::Io);
  }
}

TEST(JsonReaderTest, NestingLimitIs128Containers) {
  // Alternates a one-byte [ with the five-byte {"k": and closes them in reverse order around a
  // single 1.
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += i % 2 ? "{\"k\":" : "[";
    s += "1";
    for (int i = depth - 1; i >= 0; --i) s += i % 2 ? "}" : "]";
    return s;
  };
  EXPECT_EQ(parse_error(nested(kJsonMaxDepth)), "");
  // With 128 levels allowed, 64 pairs of six opening bytes fill columns 1 to 384, so the 129th
  // container, an array, opens at column 385.
  EXPECT_EQ(parse_error(nested(kJsonMaxDepth + 1)),
            "recursion limit exceeded at line 1 column " +
                std::to_string(64 * 6 + 1));
  // Far deeper input must fail the same way rather than exhaust the stack.
  EXPECT_NE(parse_error(std::string(1000000, '[')).find("recursion limit exceeded"),
            std::string::npos);
}

TEST(JsonNumberTest, ConvertsExactlyAtTheEdges) {
  // The extremes of each width convert exactly, and surrounding whitespace is allowed.
  EXPECT_EQ(JsonReader("18446744073709551615").read_u64(), UINT64_MAX);
  EXPECT_EQ(JsonReader(" 0 ").read_u64(), 0u);
  EXPECT_EQ(JsonReader("4294967295").read_u32(), UINT32_MAX);
  EXPECT_EQ(JsonReader("9223372036854775807").read_i64(), INT64_MAX);
  EXPECT_EQ(JsonReader("-9223372036854775808").read_i64(), INT64_MIN);

  struct Case {
    std::string text;
    uint64_t (*convert)(JsonReader&);
    std::string message;
  };
  auto u64 = [](JsonReader& r) { return r.read_u64(); };
  auto u32 = [](JsonReader& r) { return uint64_t{r.read_u32()}; };
  auto i64 = [](JsonReader& r) { return static_cast<uint64_t>(r.read_i64()); };
  // Errors quote the literal and name the target type; the column is a scalar's last byte, or an
  // array's opening bracket. Out-of-range integers are an invalid value, while any fraction or
  // exponent, even 1.0 or 1e3, is an invalid type.
  const Case cases[] = {
      {"18446744073709551616", u64,
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20"},
      {"99999999999999999999999", u64,
       "invalid value: integer `99999999999999999999999`, expected u64 at line 1 column 23"},
      {"-1", u64, "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"1.0", u64, "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
      {"1e3", u64, "invalid type: floating point `1e3`, expected u64 at line 1 column 3"},
      {"\"5\"", u64, "invalid type: string \"5\", expected u64 at line 1 column 3"},
      {"null", u64, "invalid type: null, expected u64 at line 1 column 4"},
      {"[1]", u64, "invalid type: sequence, expected u64 at line 1 column 1"},
      {"4294967296", u32, "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"9223372036854775808", i64,
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-9223372036854775809", i64,
       "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 20"},
      {"-0.5", i64, "invalid type: floating point `-0.5`, expected i64 at line 1 column 4"},
      {"true", i64, "invalid type: boolean `true`, expected i64 at line 1 column 4"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    EXPECT_EQ(error_of([&] { c.convert(r); }), c.message) << c.text;
  }
}

// json_read_record calls back with the index of each known field in text order and skips unknown
// keys itself; the callback consumes the value.
TEST(JsonRecordTest, AppliesFieldRulesInTextOrder) {
  const JsonField fields[] = {
      {"id", JsonNeed::Required},
      {"name", JsonNeed::Required},
      {"tags", JsonNeed::Defaulted},
      {"note", JsonNeed::Optional},
  };
  struct Seen {
    std::vector<size_t> fields;
    std::string message;
  };
  auto read = [&](std::string_view text, bool allow_array = false) {
    Seen seen;
    JsonReader r(text);
    seen.message = error_of([&] {
      json_read_record(r, "struct Thing", fields, allow_array, [&](size_t k) {
        seen.fields.push_back(k);
        // Field 0 is converted so its errors surface; the rest are skipped.
        if (k == 0) {
          r.read_u64();
        } else {
          r.skip_value();
        }
      });
      r.finish();
    });
    return seen;
  };

  Seen all = read("{\"note\": \"n\", \"extra\": {\"x\": [1]}, \"name\": \"a\", \"id\": 1}");
  EXPECT_EQ(all.message, "");
  // The unknown "extra" is skipped, and the absent Defaulted tags raise no error.
  EXPECT_EQ(all.fields, (std::vector<size_t>{3, 1, 0}));

  // A null Optional field counts as absent and is not passed to the callback.
  EXPECT_EQ(read("{\"id\": 1, \"name\": \"a\", \"note\": null}").fields,
            (std::vector<size_t>{0, 1}));
  // A null Defaulted field, unlike an Optional one, is passed on.
  EXPECT_EQ(read("{\"id\": 1, \"name\": \"a\", \"tags\": null}").fields,
            (std::vector<size_t>{0, 1, 2}));
  // Keys match exactly, so ID is unknown and id is missing; the error points at the closing brace.
  EXPECT_EQ(read("{\"ID\": 1, \"name\": \"a\"}").message,
            "missing field `id` at line 1 column 22");
  EXPECT_EQ(read("{\n  \"tags\": []\n}").message, "missing field `id` at line 3 column 1");
  // The duplicate is reported after its key and colon are read, before its value: column 30 is
  // that colon.
  EXPECT_EQ(read("{\"id\": 1, \"name\": \"a\", \"name\": 2}").message,
            "duplicate field `name` at line 1 column 30");
  // An unknown key may repeat; a field's error comes before a later duplicate.
  EXPECT_EQ(read("{\"x\": 1, \"x\": 2, \"id\": 1, \"name\": \"a\"}").message, "");
  EXPECT_EQ(read("{\"id\": -1, \"id\": 1}").message,
            "invalid value: integer `-1`, expected u64 at line 1 column 10");

  // With allow_array, elements map to fields by position and the trailing null in the Optional
  // slot is not passed on. Too few elements fail at the closing bracket with the count read, too
  // many at the first extra one without a count; an array without allow_array is a type error.
  Seen array = read("[7, \"a\", [], null]", true);
  EXPECT_EQ(array.message, "");
  EXPECT_EQ(array.fields, (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(read("[7, \"a\", []]", true).message,
            "invalid length 3, expected struct Thing with 4 elements at line 1 column 12");
  EXPECT_EQ(read("[7, \"a\", [], null, 0]", true).message,
            "invalid length, expected struct Thing with 4 elements at line 1 column 20");
  EXPECT_EQ(read("[7, \"a\", [], null]").message,
            "invalid type: sequence, expected struct Thing at line 1 column 1");
  EXPECT_EQ(read("\"x\"").message, "invalid type: string \"x\", expected struct Thing at line 1 column 3");
}

TEST(JsonTreeTest, KeepsMembersInTextOrderWithPositions) {
  // json_parse keeps members as a list in text order, duplicates included, and numbers as their
  // literal text, so 3.5e1 is not normalised.
  JsonValue v = json_parse("{\"b\": [1, -2, 3.5e1, true, null],\n \"a\": {}, \"b\": \"again\"}");
  ASSERT_EQ(v.type, JsonType::Object);
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(v.members[0].key, "b");
  EXPECT_EQ(v.members[1].key, "a");
  EXPECT_EQ(v.members[2].key, "b");
  const auto& items = json_array(v.members[0].value);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(json_u64(items[0]), 1u);
  EXPECT_EQ(json_i64(items[1]), -2);
  EXPECT_EQ(items[2].text, "3.5e1");
  EXPECT_TRUE(json_bool(items[3]));
  EXPECT_EQ(items[4].type, JsonType::Null);
  EXPECT_TRUE(json_object(v.members[1].value).empty());
  EXPECT_EQ(json_string(v.members[2].value), "again");
  // Conversions on tree values still report a line and column inside the parsed text, in the pull
  // reader's wording.
  EXPECT_EQ(error_of([&] { json_u64(items[1]); }),
            "invalid value: integer `-2`, expected u64 at line 1 column 13");
  EXPECT_EQ(error_of([&] { json_u32(items[2]); }),
            "invalid type: floating point `3.5e1`, expected u32 at line 1 column 20");
  EXPECT_EQ(error_of([&] { json_string(v.members[1].value); }),
            "invalid type: map, expected a string at line 2 column 8");
  EXPECT_EQ(parse_error("{} x"), "trailing characters at line 1 column 4");
  EXPECT_THROW(json_parse("[1,]"), CoreError);
}

// The tree form of json_read_record applies the same rules, passing each field's index with its
// value.
TEST(JsonTreeTest, AppliesRecordRules) {
  const JsonField fields[] = {
      {"id", JsonNeed::Required},
      {"name", JsonNeed::Required},
      {"note", JsonNeed::Optional},
  };
  struct Seen {
    std::vector<size_t> fields;
    std::string message;
  };
  auto read = [&](std::string_view text, bool allow_array = false) {
    Seen seen;
    JsonValue v = json_parse(text);
    seen.message = error_of([&] {
      json_read_record(v, "struct Thing", fields, allow_array, [&](size_t k, const JsonValue& x) {
        seen.fields.push_back(k);
        if (k == 0) json_u64(x);
      });
    });
    return seen;
  };
  Seen all = read(R"({"note": "n", "extra": {"x": [1]}, "name": "a", "id": 1})");
  EXPECT_EQ(all.message, "");
  EXPECT_EQ(all.fields, (std::vector<size_t>{2, 1, 0}));
  EXPECT_EQ(read(R"({"id": 1, "name": "a", "note": null})").fields, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(read("{\"name\": \"a\"\n}").message, "missing field `id` at line 2 column 1");
  EXPECT_EQ(read(R"({"id": 1, "name": "a", "name": 2})").message,
            "duplicate field `name` at line 1 column 30");
  EXPECT_EQ(read(R"({"id": -1, "id": 1})").message,
            "invalid value: integer `-1`, expected u64 at line 1 column 10");
  EXPECT_EQ(read(R"([7, "a", null])", true).fields, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(read(R"([7, "a"])", true).message,
            "invalid length 2, expected struct Thing with 3 elements at line 1 column 8");
  // A long array fails at its first extra element, in the pull reader's words.
  EXPECT_EQ(read(R"([7, "a", null, 0])", true).message,
            "invalid length, expected struct Thing with 3 elements at line 1 column 16");
  // The tree reports a wrong-typed array at column 14, its end, where the pull reader names its
  // opening bracket at column 1.
  EXPECT_EQ(read(R"([7, "a", null])").message,
            "invalid type: sequence, expected struct Thing at line 1 column 14");
}

// The canonical form is what whole-manifest signatures cover: layout and
// escapes must not matter, every value must, and only top-level keys drop.
TEST(JsonCanonicalTest, IgnoresLayoutKeepsValuesAndDropsOnlyTopLevelKeys) {
  // Collects the pieces json_canonical hands out into one string.
  auto canonical = [](std::string_view text, std::vector<std::string_view> omit = {}) {
    std::string out;
    json_canonical(text, omit, [&](std::string_view piece) { out += piece; });
    return out;
  };
  const std::string compact = "{\"a\":[1,true,null,\"x\\u00e9\"],\"b\":{\"sig\":2}}";
  EXPECT_EQ(canonical(compact), "{\"a\":[1,true,null,\"x\xc3\xa9\"],\"b\":{\"sig\":2}}");
  EXPECT_EQ(canonical("{\n  \"a\": [ 1, true, null, \"x\xc3\xa9\" ],\n  \"b\": {\"sig\" : 2}\n}"),
            canonical(compact));
  // Dropped at the top level only, wherever it stands.
  EXPECT_EQ(canonical("{\"sig\": 1, \"a\": 2, \"b\": {\"sig\": 3}}", {"sig"}),
            "{\"a\":2,\"b\":{\"sig\":3}}");
  // Different values, number spellings or key order give different forms.
  for (const char* other : {"{\"a\":[1,true,null,\"x\"],\"b\":{\"sig\":2}}",
                            "{\"a\":[1.0,true,null,\"x\\u00e9\"],\"b\":{\"sig\":2}}",
                            "{\"b\":{\"sig\":2},\"a\":[1,true,null,\"x\\u00e9\"]}"}) {
    EXPECT_NE(canonical(other), canonical(compact)) << other;
  }
  // Large texts arrive in several pieces that join to the same form.
  std::string big = "[";
  // Five thousand quoted numbers with no whitespace are already canonical, so the joined pieces
  // must equal the input.
  for (int i = 0; i < 5000; ++i) big += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  big += "]";
  size_t pieces = 0;
  std::string joined;
  json_canonical(big, {}, [&](std::string_view p) {
    ++pieces;
    joined += p;
  });
  EXPECT_GT(pieces, 1u);
  EXPECT_EQ(joined, big);
  // Text after the value is still an error.
  EXPECT_NE(error_of([&] { canonical("{\"a\": 1} x"); }), "");
}

}  // namespace
}  // namespace zu
