/*
 * Provides a JSON writer, a pull reader, a value tree built on that reader, helpers that read
 * records by key or by position, and a compact canonical re-writer. JsonWriter produces indented
 * text and uses levels_, key_pending_ and done_ to reject values written out of order. JsonReader
 * is driven by explicit begin/next/end calls. Every read first passes through next_value_byte and
 * ends in consume_value, and errors carry a line and column. Numbers are kept as their literal
 * text until they are converted exactly into an integer type.
 */
#include "zu/json.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "zu/utf8.h"

namespace zu {

// ---------------------------------------------------------------------------
// Writing

namespace {

// Each nesting level indents by two spaces.
void append_indent(std::string& out, size_t level) { out.append(2 * level, ' '); }

// Length of the well-formed UTF-8 sequence starting at s[i] (a byte >= 0x80),
// or 0 when it is malformed (overlong forms, surrogates and values above
// U+10FFFF included).
size_t utf8_sequence_length(std::string_view s, size_t i) {
  // Past the end, at() gives 0, which is never a continuation byte, so a truncated sequence yields
  // 0 without separate bounds checks.
  auto at = [&](size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  auto cont = [&](size_t k) { return (at(k) & 0xC0) == 0x80; };
  unsigned c = at(i);
  // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, so they fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned c1 = at(i + 1);
    // E0 followed by a byte below A0 is an overlong form. ED followed by a byte above 9F would
    // encode a surrogate (D800–DFFF).
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;
    return cont(i + 1) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned c1 = at(i + 1);
    // F0 followed by a byte below 90 is overlong, and F4 followed by a byte above 8F lies beyond
    // U+10FFFF. Lead bytes F5 and up are rejected.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

void json_append_quoted(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t plain = 0;  // start of the run of bytes copied unchanged
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Printable ASCII other than the quote and the backslash stays in the unchanged run; 0x7F is
    // copied raw too.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') continue;
    if (c >= 0x80) {
      size_t len = utf8_sequence_length(text, i);
      if (len > 0) {
        // A valid multi-byte sequence also stays in the run; i moves to its last byte.
        i += len - 1;
        continue;
      }
    }
    // The run before the byte being escaped is copied first. Copying resumes after that byte.
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c >= 0x80) {
          // Not UTF-8: the text would be unreadable, so the byte becomes
          // U+FFFD as invalid names do everywhere else.
          out += "\xEF\xBF\xBD";
        } else {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        }
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

// Inside an object, the key has already written the separator and the indent, so only the pending
// key is checked. Inside an array, the value writes its own separator and indent.
void JsonWriter::before_value() {
  if (done_) throw std::logic_error("JSON value written after the document was complete");
  if (levels_.empty()) return;
  Level& top = levels_.back();
  if (top.object) {
    if (!key_pending_) throw std::logic_error("JSON object member written without a key");
    key_pending_ = false;
    return;
  }
  // The first member gets only a newline; each later one is preceded by a comma.
  out_ += top.count == 0 ? "\n" : ",\n";
  append_indent(out_, levels_.size());
  ++top.count;
}

void JsonWriter::key(std::string_view name) {
  if (levels_.empty() || !levels_.back().object || key_pending_) {
    throw std::logic_error("JSON key written outside an object or twice");
  }
  Level& top = levels_.back();
  // The key writes the member's separator, because its value follows on the same line after ": ".
  out_ += top.count == 0 ? "\n" : ",\n";
  append_indent(out_, levels_.size());
  ++top.count;
  json_append_quoted(out_, name);
  out_ += ": ";
  key_pending_ = true;
}

void JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  levels_.push_back({true, 0});
}

void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  levels_.push_back({false, 0});
}

// An empty container closes on its own line as {} or []. Otherwise the bracket goes on a new line
// at the parent's indent. Example: an array holding 1 at top level gives "[\n  1\n]".
void JsonWriter::close(bool object) {
  if (levels_.empty() || levels_.back().object != object || key_pending_) {
    throw std::logic_error("JSON container closed out of order");
  }
  size_t count = levels_.back().count;
  levels_.pop_back();
  if (count > 0) {
    out_ += '\n';
    append_indent(out_, levels_.size());
  }
  out_ += object ? '}' : ']';
  // Once the outermost container closes, the document is complete and any further value throws.
  if (levels_.empty()) done_ = true;
}

void JsonWriter::end_object() { close(true); }
void JsonWriter::end_array() { close(false); }

void JsonWriter::write_string(std::string_view text) {
  before_value();
  json_append_quoted(out_, text);
  // A scalar written at top level is itself the whole document.
  if (levels_.empty()) done_ = true;
}

void JsonWriter::write_uint(uint64_t n) {
  before_value();
  out_ += std::to_string(n);
  if (levels_.empty()) done_ = true;
}

void JsonWriter::write_int(int64_t n) {
  before_value();
  out_ += std::to_string(n);
  if (levels_.empty()) done_ = true;
}

void JsonWriter::write_bool(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  if (levels_.empty()) done_ = true;
}

void JsonWriter::write_null() {
  before_value();
  out_ += "null";
  if (levels_.empty()) done_ = true;
}

const std::string& JsonWriter::text() const {
  if (!done_) throw std::logic_error("JSON document is not complete");
  return out_;
}

// text() throws on an incomplete document. After the move, done_ stays set, so later writes still
// throw.
std::string JsonWriter::take() {
  text();
  return std::move(out_);
}

// ---------------------------------------------------------------------------
// Reading

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only the literal's spelling counts: "1e2" and "1.0" are floating point even though their values
// are whole.
bool is_integer_literal(std::string_view literal) {
  return literal.find_first_of(".eE") == std::string_view::npos;
}

// A number as named in type errors.
std::string describe_number(std::string_view literal) {
  return (is_integer_literal(literal) ? "integer `" : "floating point `") + std::string(literal) +
         "`";
}

// Converts an integer literal exactly into `n`; false when it does not fit
// (a sign for an unsigned type included).
template <typename T>
bool parse_integer(std::string_view literal, T& n) {
  const char* last = literal.data() + literal.size();
  // For an unsigned T, from_chars does not accept a leading '-', so even "-0" fails. Overflow
  // fails too, and so do bytes left over after the digits.
  auto [end, ec] = std::from_chars(literal.data(), last, n);
  return ec == std::errc() && end == last;
}

std::string range_error(std::string_view literal, std::string_view expected) {
  return "invalid value: integer `" + std::string(literal) + "`, expected " +
         std::string(expected);
}

}  // namespace

CoreError json_error(std::string_view message, JsonPos pos) {
  return CoreError::serialization(std::string(message) + " at line " + std::to_string(pos.line) +
                                  " column " + std::to_string(pos.column));
}

// Line tracking: raw newlines can only occur in white space (strings reject
// control characters), so skip_ws keeps line_ and line_start_ current and
// every other scan stays on one line.
JsonPos JsonReader::position() const {
  // Columns count from 1. At the end of input, the column is the length of the last line; for
  // example, "ab" fully read gives column 2.
  return {line_, i_ < s_.size() ? i_ - line_start_ + 1 : s_.size() - line_start_};
}

CoreError JsonReader::error(std::string_view message) const {
  return json_error(message, position());
}

void JsonReader::fail(std::string_view message) const { throw error(message); }

void JsonReader::skip_ws() {
  while (i_ < s_.size()) {
    char c = s_[i_];
    if (c == '\n') {
      ++line_;
      line_start_ = i_ + 1;
    } else if (c != ' ' && c != '\t' && c != '\r') {
      return;
    }
    ++i_;
  }
}

// Positions the reader on the first byte of the next value, after the ":"
// of a pending key, and checks that a value may be read here.
char JsonReader::next_value_byte() {
  // value_expected is set only by next_key or next_element, so each container value needs one of
  // them first.
  if (frames_.empty()) {
    if (top_read_) throw std::logic_error("JSON reader: second top-level value");
  } else if (!frames_.back().value_expected) {
    throw std::logic_error("JSON reader: value read without next_key/next_element");
  }
  // next_key leaves the colon pending, so a missing ':' is reported only when the value is asked
  // for.
  if (colon_pending_) {
    skip_ws();
    if (i_ >= s_.size()) fail("EOF while parsing an object");
    if (s_[i_] != ':') fail("expected `:`");
    ++i_;
    colon_pending_ = false;
  }
  skip_ws();
  if (i_ >= s_.size()) fail("EOF while parsing a value");
  return s_[i_];
}

// Marks the value at the reader's position as taken, `bytes` long.
void JsonReader::consume_value(size_t bytes) {
  // String scans have already moved i_ past the closing quote, so they pass 0. Clearing
  // value_expected makes a second read without next_key or next_element a logic error.
  i_ += bytes;
  if (frames_.empty()) {
    top_read_ = true;
  } else {
    frames_.back().value_expected = false;
  }
}

JsonType JsonReader::peek() {
  char c = next_value_byte();
  switch (c) {
    case '{': return JsonType::Object;
    case '[': return JsonType::Array;
    case '"': return JsonType::String;
    case 't':
    case 'f': return JsonType::Bool;
    case 'n': return JsonType::Null;
    default:
      if (c == '-' || is_digit(c)) return JsonType::Number;
      // fail always throws, so no value is returned here.
      fail("expected value");
  }
}

// The literal `word` at the reader's position (not consumed).
std::string_view JsonReader::scan_literal(std::string_view word) {
  for (size_t k = 0; k < word.size(); ++k) {
    if (i_ + k >= s_.size()) {
      // i_ is moved to the mismatching byte, so the reported column points at it; for example,
      // "nux" reports the 'x'.
      i_ += k;
      fail("EOF while parsing a value");
    }
    if (s_[i_ + k] != word[k]) {
      i_ += k;
      fail("expected value");
    }
  }
  return s_.substr(i_, word.size());
}

// The number literal at the reader's position (not consumed).
std::string_view JsonReader::scan_number() {
  // Follows the JSON number grammar: an optional '-', then a lone 0 or digits not starting with 0,
  // then an optional fraction and an optional exponent. "01" scans as "0", and the trailing '1'
  // then fails as a separator error. i_ moves only when reporting an error.
  size_t k = i_;
  auto bad = [&](const char* message) {
    i_ = k;
    fail(message);
  };
  // next_value_byte has already ensured that i_ is in range.
  if (s_[k] == '-') ++k;
  if (k >= s_.size()) bad("EOF while parsing a value");
  if (s_[k] == '0') {
    ++k;
  } else if (is_digit(s_[k])) {
    while (k < s_.size() && is_digit(s_[k])) ++k;
  } else {
    bad("invalid number");
  }
  if (k < s_.size() && s_[k] == '.') {
    ++k;
    if (k >= s_.size() || !is_digit(s_[k])) bad("invalid number");
    while (k < s_.size() && is_digit(s_[k])) ++k;
  }
  if (k < s_.size() && (s_[k] == 'e' || s_[k] == 'E')) {
    ++k;
    if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
    if (k >= s_.size() || !is_digit(s_[k])) bad("invalid number");
    while (k < s_.size() && is_digit(s_[k])) ++k;
  }
  return s_.substr(i_, k - i_);
}

uint32_t JsonReader::scan_hex4() {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    if (i_ >= s_.size()) fail("EOF while parsing a string");
    char c = s_[i_];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      // fail throws, so d is never used unset.
      fail("invalid escape");
    }
    v = v * 16 + d;
    ++i_;
  }
  return v;
}

// Reads a string at the reader's position (its opening quotation mark) up to
// and including the closing one, appending the decoded text to `out`.
void JsonReader::scan_string(std::string& out) {
  ++i_;
  for (;;) {
    size_t start = i_;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      // Plain ASCII runs are appended in one call; any byte that needs attention stops the run.
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i_;
    }
    out.append(s_.data() + start, i_ - start);
    if (i_ >= s_.size()) fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return;
    }
    // Rejecting raw control characters is what keeps newlines out of strings, so line counting in
    // skip_ws stays correct.
    if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      size_t len = utf8_sequence_length(s_, i_);
      // Raw non-ASCII bytes go through the same check as in the writer. Invalid bytes fail here,
      // where the writer replaces them with U+FFFD.
      if (len == 0) fail("invalid UTF-8 in string");
      out.append(s_.data() + i_, len);
      i_ += len;
      continue;
    }
    ++i_;  // the backslash
    if (i_ >= s_.size()) fail("EOF while parsing a string");
    switch (s_[i_]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        ++i_;
        uint32_t cp = scan_hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
            fail("lone leading surrogate in hex escape");
          }
          i_ += 2;
          uint32_t low = scan_hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        // scan_hex4 has already stepped past the digits, so this skips the ++i_ below.
        continue;
      }
      default:
        fail("invalid escape");
    }
    // Steps past the single escape letter.
    ++i_;
  }
}

// Consumes the next value if it is a scalar and fails with the type error
// naming it; containers are named without being consumed.
void JsonReader::type_error(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case JsonType::Null:
      scan_literal("null");
      consume_value(4);
      found = "null";
      break;
    case JsonType::Bool: {
      std::string_view word = s_[i_] == 't' ? "true" : "false";
      scan_literal(word);
      consume_value(word.size());
      found = "boolean `" + std::string(word) + "`";
      break;
    }
    case JsonType::Number: {
      std::string_view literal = scan_number();
      consume_value(literal.size());
      found = describe_number(literal);
      break;
    }
    case JsonType::String: {
      std::string text;
      // The found string is quoted again with the writer's escaping, so control characters in it
      // stay readable in the message.
      scan_string(text);
      consume_value(0);
      found = "string ";
      json_append_quoted(found, text);
      break;
    }
    // Containers are only named; their text is not consumed.
    case JsonType::Array: found = "sequence"; break;
    case JsonType::Object: found = "map"; break;
  }
  fail("invalid type: " + found + ", expected " + std::string(expected));
}

std::string JsonReader::read_string() {
  // type_error throws, so the code below runs only for strings.
  if (next_value_byte() != '"') type_error("a string");
  std::string out;
  scan_string(out);
  consume_value(0);
  return out;
}

bool JsonReader::read_bool() {
  char c = next_value_byte();
  if (c != 't' && c != 'f') type_error("a boolean");
  std::string_view word = scan_literal(c == 't' ? "true" : "false");
  consume_value(word.size());
  return c == 't';
}

std::string_view JsonReader::read_number_literal() {
  char c = next_value_byte();
  if (c != '-' && !is_digit(c)) type_error("a number");
  std::string_view literal = scan_number();
  consume_value(literal.size());
  return literal;
}

bool JsonReader::read_null() {
  // Anything other than null is left unconsumed and still pending. The optional-field paths use
  // this to try null first.
  if (next_value_byte() != 'n') return false;
  consume_value(scan_literal("null").size());
  return true;
}

// An integer literal converted exactly into T, or the reader's error.
template <typename T>
T JsonReader::read_integer(std::string_view expected) {
  char c = next_value_byte();
  if (c != '-' && !is_digit(c)) type_error(expected);
  std::string_view literal = scan_number();
  // A fractional or exponent literal is a type error, not a range error; for example, read_u32 on
  // 1.0 gives "invalid type: floating point `1.0`, expected u32".
  if (!is_integer_literal(literal)) type_error(expected);
  // The literal is consumed before conversion, so a range error reports the position just after
  // it; for example, 4294967296 fails read_u32 with an invalid value.
  consume_value(literal.size());
  T n{};
  if (!parse_integer(literal, n)) fail(range_error(literal, expected));
  return n;
}

uint64_t JsonReader::read_u64() { return read_integer<uint64_t>("u64"); }
uint32_t JsonReader::read_u32() { return read_integer<uint32_t>("u32"); }
int64_t JsonReader::read_i64() { return read_integer<int64_t>("i64"); }

// Skipping goes through the same begin, next and end calls, so the nesting limit and every syntax
// check apply to skipped values too.
void JsonReader::skip_value() {
  switch (peek()) {
    case JsonType::Array:
      begin_array();
      while (next_element()) skip_value();
      end_array();
      return;
    case JsonType::Object: {
      begin_object();
      std::string key;
      while (next_key(key)) skip_value();
      end_object();
      return;
    }
    case JsonType::String: {
      std::string ignored;
      scan_string(ignored);
      consume_value(0);
      return;
    }
    case JsonType::Number: consume_value(scan_number().size()); return;
    case JsonType::Bool: consume_value(scan_literal(s_[i_] == 't' ? "true" : "false").size()); return;
    case JsonType::Null: consume_value(scan_literal("null").size()); return;
  }
}

void JsonReader::open(bool object) {
  char c = next_value_byte();
  if (c != (object ? '{' : '[')) type_error(object ? "a map" : "a sequence");
  // The depth limit is checked before the bracket is consumed. It also bounds the recursion of
  // skip_value, read_tree and write_canonical.
  if (frames_.size() >= static_cast<size_t>(kJsonMaxDepth)) fail("recursion limit exceeded");
  consume_value(1);
  frames_.push_back({object});
}

void JsonReader::begin_array() { open(false); }
void JsonReader::begin_object() { open(true); }

bool JsonReader::next_element() {
  if (frames_.empty() || frames_.back().object || frames_.back().value_expected) {
    throw std::logic_error("JSON reader: next_element outside an array or before a value");
  }
  Frame& f = frames_.back();
  skip_ws();
  if (i_ >= s_.size()) fail("EOF while parsing a list");
  // At ']', i_ is left on the bracket for end_array; "[1,]" fails with trailing comma.
  if (s_[i_] == ']') return false;
  if (!f.first) {
    if (s_[i_] != ',') fail("expected `,` or `]`");
    ++i_;
    skip_ws();
    if (i_ >= s_.size()) fail("EOF while parsing a list");
    if (s_[i_] == ']') fail("trailing comma");
  }
  f.first = false;
  f.value_expected = true;
  return true;
}

void JsonReader::end_array() {
  // i_ rests on ']' only after next_element has returned false, because skip_ws moved it there.
  if (frames_.empty() || frames_.back().object || i_ >= s_.size() || s_[i_] != ']') {
    throw std::logic_error("JSON reader: end_array before next_element returned false");
  }
  ++i_;
  frames_.pop_back();
}

void JsonReader::read_array(const std::function<void()>& element) {
  begin_array();
  while (next_element()) element();
  end_array();
}

bool JsonReader::next_key(std::string& key) {
  if (frames_.empty() || !frames_.back().object || frames_.back().value_expected) {
    throw std::logic_error("JSON reader: next_key outside an object or before a value");
  }
  Frame& f = frames_.back();
  skip_ws();
  if (i_ >= s_.size()) fail("EOF while parsing an object");
  if (s_[i_] == '}') return false;
  if (!f.first) {
    if (s_[i_] != ',') fail("expected `,` or `}`");
    ++i_;
    skip_ws();
    if (i_ >= s_.size()) fail("EOF while parsing an object");
    if (s_[i_] == '}') fail("trailing comma");
  }
  // After the key is scanned, the colon is left pending for next_value_byte.
  if (s_[i_] != '"') fail("key must be a string");
  key.clear();
  scan_string(key);
  f.first = false;
  f.value_expected = true;
  colon_pending_ = true;
  return true;
}

void JsonReader::end_object() {
  if (frames_.empty() || !frames_.back().object || i_ >= s_.size() || s_[i_] != '}') {
    throw std::logic_error("JSON reader: end_object before next_key returned false");
  }
  ++i_;
  frames_.pop_back();
}

void JsonReader::finish() {
  if (!frames_.empty() || !top_read_) {
    throw std::logic_error("JSON reader: finish before the top-level value was read");
  }
  skip_ws();
  // White space may follow the top-level value; anything else fails.
  if (i_ < s_.size()) fail("trailing characters");
}

void json_read_record(JsonReader& r, std::string_view what, std::span<const JsonField> fields,
                      bool allow_array, const std::function<void(size_t)>& read_field) {
  // seen is a 64-bit mask with one bit per field, which is why more than 64 fields is refused.
  if (fields.size() > 64) throw std::logic_error("JSON record with more than 64 fields");
  JsonType type = r.peek();
  if (type == JsonType::Object) {
    r.begin_object();
    uint64_t seen = 0;
    std::string key;
    while (r.next_key(key)) {
      size_t k = 0;
      while (k < fields.size() && fields[k].key != key) ++k;
      // Unknown keys are skipped without complaint. Only known fields are checked for duplicates.
      if (k == fields.size()) {
        r.skip_value();
        continue;
      }
      if (seen & (uint64_t{1} << k)) throw r.error("duplicate field `" + key + "`");
      seen |= uint64_t{1} << k;
      // An optional field given as null counts as present, but read_field is not called for it. A
      // required field given as null still goes to read_field.
      if (fields[k].need == JsonNeed::Optional && r.read_null()) continue;
      read_field(k);
    }
    for (size_t k = 0; k < fields.size(); ++k) {
      // Missing fields are checked before end_object, so the error points at the closing '}'.
      if (fields[k].need == JsonNeed::Required && !(seen & (uint64_t{1} << k))) {
        throw r.error("missing field `" + std::string(fields[k].key) + "`");
      }
    }
    r.end_object();
    return;
  }
  if (allow_array && type == JsonType::Array) {
    r.begin_array();
    for (size_t k = 0; k < fields.size(); ++k) {
      if (!r.next_element()) {
        // The array form is positional and needs exactly fields.size() elements. Example: [1] for
        // two fields gives "invalid length 1, expected … with 2 elements".
        throw r.error("invalid length " + std::to_string(k) + ", expected " + std::string(what) +
                      " with " + std::to_string(fields.size()) + " elements");
      }
      if (fields[k].need == JsonNeed::Optional && r.read_null()) continue;
      read_field(k);
    }
    if (r.next_element()) {
      // Extra elements are reported without a count, because the rest of the array is not read.
      throw r.error("invalid length, expected " + std::string(what) + " with " +
                    std::to_string(fields.size()) + " elements");
    }
    r.end_array();
    return;
  }
  // Anything else fails as a type error naming `what`.
  r.type_error(what);
}

// ---------------------------------------------------------------------------
// Value tree

namespace {

// Scalars record the position just after their value. Containers record the position of their
// closing bracket, taken before end_array steps over it.
void read_tree(JsonReader& r, JsonValue& out) {
  out.type = r.peek();
  switch (out.type) {
    case JsonType::Null: r.read_null(); break;
    case JsonType::Bool: out.boolean = r.read_bool(); break;
    case JsonType::Number: out.text = r.read_number_literal(); break;
    case JsonType::String: out.text = r.read_string(); break;
    case JsonType::Array:
      r.begin_array();
      while (r.next_element()) read_tree(r, out.items.emplace_back());
      out.pos = r.position();
      r.end_array();
      return;
    case JsonType::Object: {
      r.begin_object();
      std::string key;
      while (r.next_key(key)) {
        JsonMember& m = out.members.emplace_back();
        m.key = key;
        // The key's position is taken right after its closing quote, before the colon.
        m.key_pos = r.position();
        read_tree(r, m.value);
      }
      out.pos = r.position();
      r.end_object();
      return;
    }
  }
  out.pos = r.position();
}

// The value as named in type errors.
std::string describe(const JsonValue& v) {
  switch (v.type) {
    case JsonType::Null: return "null";
    case JsonType::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case JsonType::Number: return describe_number(v.text);
    case JsonType::String: {
      std::string out = "string ";
      json_append_quoted(out, v.text);
      return out;
    }
    case JsonType::Array: return "sequence";
    case JsonType::Object: return "map";
  }
  return "value";
}

[[noreturn]] void type_error(const JsonValue& v, std::string_view expected) {
  throw json_error("invalid type: " + describe(v) + ", expected " + std::string(expected), v.pos);
}

template <typename T>
T integer_value(const JsonValue& v, std::string_view expected) {
  if (v.type != JsonType::Number || !is_integer_literal(v.text)) type_error(v, expected);
  T n{};
  // The checks match read_integer: a fractional or exponent literal is a type error, and a literal
  // that does not fit is a range error at the value's stored position.
  if (!parse_integer(std::string_view(v.text), n)) throw json_error(range_error(v.text, expected), v.pos);
  return n;
}

}  // namespace

JsonValue json_parse(std::string_view text) {
  JsonReader r(text);
  JsonValue root;
  read_tree(r, root);
  // finish rejects anything but white space after the value.
  r.finish();
  return root;
}

uint64_t json_u64(const JsonValue& v) { return integer_value<uint64_t>(v, "u64"); }
uint32_t json_u32(const JsonValue& v) { return integer_value<uint32_t>(v, "u32"); }
int64_t json_i64(const JsonValue& v) { return integer_value<int64_t>(v, "i64"); }

bool json_bool(const JsonValue& v) {
  if (v.type != JsonType::Bool) type_error(v, "a boolean");
  return v.boolean;
}

const std::string& json_string(const JsonValue& v) {
  if (v.type != JsonType::String) type_error(v, "a string");
  return v.text;
}

const std::vector<JsonValue>& json_array(const JsonValue& v) {
  if (v.type != JsonType::Array) type_error(v, "a sequence");
  return v.items;
}

const std::vector<JsonMember>& json_object(const JsonValue& v) {
  if (v.type != JsonType::Object) type_error(v, "a map");
  return v.members;
}

void json_read_record(const JsonValue& v, std::string_view what,
                      std::span<const JsonField> fields, bool allow_array,
                      const std::function<void(size_t, const JsonValue&)>& visit) {
  if (fields.size() > 64) throw std::logic_error("JSON record with more than 64 fields");
  if (v.type == JsonType::Object) {
    uint64_t seen = 0;
    for (const JsonMember& m : v.members) {
      size_t k = 0;
      while (k < fields.size() && fields[k].key != m.key) ++k;
      // Unknown members are ignored. The tree has already checked their syntax.
      if (k == fields.size()) continue;
      if (seen & (uint64_t{1} << k)) throw json_error("duplicate field `" + m.key + "`", m.key_pos);
      seen |= uint64_t{1} << k;
      if (fields[k].need == JsonNeed::Optional && m.value.type == JsonType::Null) continue;
      visit(k, m.value);
    }
    for (size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].need == JsonNeed::Required && !(seen & (uint64_t{1} << k))) {
        throw json_error("missing field `" + std::string(fields[k].key) + "`", v.pos);
      }
    }
    return;
  }
  if (allow_array && v.type == JsonType::Array) {
    // Unlike the streaming form, the whole array is known here, so the error can give the actual
    // count.
    if (v.items.size() != fields.size()) {
      throw json_error("invalid length " + std::to_string(v.items.size()) + ", expected " +
                           std::string(what) + " with " + std::to_string(fields.size()) +
                           " elements",
                       v.pos);
    }
    for (size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].need == JsonNeed::Optional && v.items[k].type == JsonType::Null) continue;
      visit(k, v.items[k]);
    }
    return;
  }
  type_error(v, what);
}

namespace {

// One value of `r`, in canonical form, with top-level members in `omit`
// left out when `top` is set.
void write_canonical(JsonReader& r, bool top, std::span<const std::string_view> omit,
                     std::string& piece, const std::function<void(std::string_view)>& out) {
  // Pieces are gathered up to a few kilobytes, then handed on.
  auto flush = [&] {
    // Output is handed on after a complete element or member once 4096 bytes have gathered. A
    // piece can end inside an open container, so only the joined pieces form the text.
    if (piece.size() >= 4096) {
      out(piece);
      piece.clear();
    }
  };
  switch (r.peek()) {
    case JsonType::Null:
      r.read_null();
      piece += "null";
      break;
    case JsonType::Bool:
      piece += r.read_bool() ? "true" : "false";
      break;
    case JsonType::Number:
      piece += r.read_number_literal();
      break;
    case JsonType::String:
      json_append_quoted(piece, r.read_string());
      break;
    case JsonType::Array: {
      r.begin_array();
      piece += '[';
      bool first = true;
      while (r.next_element()) {
        if (!first) piece += ',';
        first = false;
        write_canonical(r, false, omit, piece, out);
        flush();
      }
      r.end_array();
      piece += ']';
      break;
    }
    case JsonType::Object: {
      r.begin_object();
      piece += '{';
      bool first = true;
      std::string key;
      while (r.next_key(key)) {
        // Omission applies only to members of the top-level object; nested keys with the same name
        // are kept. Example: omitting "sig" turns {"a":1,"sig":"x"} into {"a":1}.
        if (top && std::find(omit.begin(), omit.end(), std::string_view(key)) != omit.end()) {
          r.skip_value();
          continue;
        }
        if (!first) piece += ',';
        first = false;
        json_append_quoted(piece, key);
        piece += ':';
        write_canonical(r, false, omit, piece, out);
        flush();
      }
      r.end_object();
      piece += '}';
      break;
    }
  }
}

}  // namespace

// The canonical form keeps the input's member order and its number literals. It drops all white
// space and re-escapes strings with json_append_quoted.
void json_canonical(std::string_view text, std::span<const std::string_view> omit,
                    const std::function<void(std::string_view)>& out) {
  JsonReader r(text);
  std::string piece;
  write_canonical(r, true, omit, piece, out);
  // Errors found here still throw even when earlier pieces have already gone to out.
  r.finish();
  if (!piece.empty()) out(piece);
}

}  // namespace zu
