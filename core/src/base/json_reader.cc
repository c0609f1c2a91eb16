// JsonReader: the pull reader every JSON text is read with.
#include <stdexcept>

#include "base/json_text.h"
#include "zu/json.h"
#include "zu/utf8.h"

namespace zu {

using json_text::describe_number;
using json_text::is_digit;
using json_text::is_integer_literal;
using json_text::parse_integer;
using json_text::range_error;
using json_text::utf8_sequence_length;

CoreError json_error(std::string_view message, JsonPos pos) {
  return CoreError::serialization(std::string(message) + " at line " + std::to_string(pos.line) +
                                  " column " + std::to_string(pos.column));
}

// Line tracking: raw newlines can only occur in white space (strings reject
// control characters), so skip_ws keeps line_ and line_start_ current and
// every other scan stays on one line.
JsonPos JsonReader::position() const {
  // Columns are 1-based from line_start_, which is absolute (base_ counts dropped bytes). For
  // example, with line_start_ 10 and base_ + i_ = 14 the column is 5. At the end of input it is
  // the column of the line's last byte.
  const bool at_end = i_ >= s_.size() && !pull();
  return {line_, at_end ? base_ + s_.size() - line_start_ : base_ + i_ - line_start_ + 1};
}

// Size of the pieces taken from an input.
constexpr size_t kInputPiece = 65536;

// Appends up to kInputPiece bytes from input_ to buf_. s_ is pointed at buf_ again after every
// resize, because growing may move the storage. If input_ throws, the buffer shrinks back to the
// bytes it held before. A read of 0 bytes ends the input for good, so input_ is not called again.
bool JsonReader::pull() const {
  if (!input_ || input_ended_) return false;
  const size_t held = buf_.size();
  buf_.resize(held + kInputPiece);
  size_t got = 0;
  try {
    got = input_(buf_.data() + held, kInputPiece);
  } catch (...) {
    buf_.resize(held);
    s_ = buf_;
    throw;
  }
  buf_.resize(held + got);
  s_ = buf_;
  if (got == 0) input_ended_ = true;
  return got > 0;
}

// True once the byte `ahead` bytes past the reader's position is held. False when the input ends
// first, or when there is no input (the whole text was given at once).
bool JsonReader::fill(size_t ahead) {
  if (!input_) return false;
  // Bytes already consumed are dropped; nothing before i_ is looked at
  // again (scans keep offsets from i_).
  if (i_ > 0) {
    // Erasing bytes that are already read keeps the buffer bounded. It also means views into s_
    // that were handed out earlier do not outlive the next fill.
    buf_.erase(0, i_);
    base_ += i_;
    i_ = 0;
    s_ = buf_;
  }
  while (ahead >= s_.size()) {
    if (!pull()) return false;
  }
  return true;
}

CoreError JsonReader::error(std::string_view message) const {
  return json_error(message, position());
}

void JsonReader::fail(std::string_view message) const { throw error(message); }

// Only space, tab, CR and LF are JSON white space. A newline makes line_start_ the absolute offset
// of the byte after it.
void JsonReader::skip_ws() {
  while (avail(0)) {
    char c = s_[i_];
    if (c == '\n') {
      ++line_;
      line_start_ = base_ + i_ + 1;
    } else if (c != ' ' && c != '\t' && c != '\r') {
      return;
    }
    ++i_;
  }
}

// Positions the reader on the first byte of the next value, after the ":"
// of a pending key, and checks that a value may be read here.
char JsonReader::next_value_byte() {
  // A second top-level value, or a value read without a matching next_key/next_element, is a
  // caller bug. So it raises logic_error rather than a Serialization error.
  if (frames_.empty()) {
    if (top_read_) throw std::logic_error("JSON reader: second top-level value");
  } else if (!frames_.back().value_expected) {
    throw std::logic_error("JSON reader: value read without next_key/next_element");
  }
  // The `:` after a key is checked here, when the value is read. So next_key can return as soon as
  // the key has been scanned.
  if (colon_pending_) {
    skip_ws();
    if (!avail(0)) fail("EOF while parsing an object");
    if (s_[i_] != ':') fail("expected `:`");
    ++i_;
    colon_pending_ = false;
  }
  skip_ws();
  if (!avail(0)) fail("EOF while parsing a value");
  return s_[i_];
}

// Marks the value at the reader's position as taken, `bytes` long.
void JsonReader::consume_value(size_t bytes) {
  // Clearing value_expected makes a second read of the same slot a logic_error until
  // next_key/next_element is called again.
  i_ += bytes;
  if (frames_.empty()) {
    top_read_ = true;
  } else {
    frames_.back().value_expected = false;
  }
}

// Judges the type from the first byte only and consumes nothing. For example, "tru" is a Bool here
// and fails later in scan_literal.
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
      fail("expected value");
  }
}

// The literal `word` at the reader's position (not consumed).
std::string_view JsonReader::scan_literal(std::string_view word) {
  // On a mismatch i_ moves to the offending byte, so the error points at it. For example, with
  // "nulx" the error points at the `x`.
  for (size_t k = 0; k < word.size(); ++k) {
    if (!avail(k)) {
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

// The number literal at the reader's position (not consumed). Its length
// so far is counted from i_, which stays valid when more input is pulled.
std::string_view JsonReader::scan_number() {
  // Grammar: optional `-`, then `0` or a run of digits, an optional fraction, an optional
  // exponent. For example, "-1.5e+3" gives n = 7. "012" scans only "0", and the `1` is refused
  // later by whoever reads the next byte. "1." fails just after the dot.
  size_t n = 0;
  auto bad = [&](const char* message) {
    i_ += n;
    fail(message);
  };
  auto at = [&](char c) { return avail(n) && s_[i_ + n] == c; };
  auto digit = [&] { return avail(n) && is_digit(s_[i_ + n]); };
  // next_value_byte has already made s_[i_] available.
  if (s_[i_] == '-') ++n;
  if (!avail(n)) bad("EOF while parsing a value");
  if (s_[i_ + n] == '0') {
    ++n;
  } else if (is_digit(s_[i_ + n])) {
    while (digit()) ++n;
  } else {
    bad("invalid number");
  }
  if (at('.')) {
    ++n;
    if (!digit()) bad("invalid number");
    while (digit()) ++n;
  }
  if (at('e') || at('E')) {
    ++n;
    if (at('+') || at('-')) ++n;
    if (!digit()) bad("invalid number");
    while (digit()) ++n;
  }
  return s_.substr(i_, n);
}

// Four hex digits in either case, most significant first, so "00e9" gives 0xE9. i_ moves one digit
// at a time, so an error points at the bad digit.
uint32_t JsonReader::scan_hex4() {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    if (!avail(0)) fail("EOF while parsing a string");
    char c = s_[i_];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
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
    // Plain ASCII runs are copied in bulk. The loop stops at a quotation mark, a backslash, a
    // control byte or the first byte of a non-ASCII sequence.
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i_;
    }
    out.append(s_.data() + start, i_ - start);
    // The run reached the end of the held bytes. The loop then pulls more input, or fails at the
    // end of input.
    if (i_ >= s_.size()) {
      if (!avail(0)) fail("EOF while parsing a string");
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return;
    }
    if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      (void)avail(3);  // a sequence is at most 4 bytes
      size_t len = utf8_sequence_length(s_, i_);
      if (len == 0) fail("invalid UTF-8 in string");
      out.append(s_.data() + i_, len);
      i_ += len;
      continue;
    }
    ++i_;  // the backslash
    if (!avail(0)) fail("EOF while parsing a string");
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
          if (!avail(1) || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
            fail("lone leading surrogate in hex escape");
          }
          i_ += 2;
          uint32_t low = scan_hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        // Skips the ++i_ below, because scan_hex4 has already stepped past the digits.
        continue;
      }
      default:
        fail("invalid escape");
    }
    // Steps over the one-letter escape.
    ++i_;
  }
}

// Consumes the next value and fails with the type error naming it.
void JsonReader::type_error(std::string_view expected) {
  // Consumes the offending value before failing, so the error is placed after it. For example:
  // "invalid type: integer `5`, expected a string".
  std::string found;
  switch (peek()) {
    case JsonType::Null:
      scan_literal("null");
      consume_value(4);
      found = "null";
      break;
    case JsonType::Bool: {
      // peek has already made sure this byte is `t` or `f`.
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
      scan_string(text);
      // scan_string has already moved past the closing quotation mark, so nothing more is
      // consumed. The same holds for read_string and skip_value.
      consume_value(0);
      found = "string ";
      json_append_quoted(found, text);
      break;
    }
    case JsonType::Array:
    case JsonType::Object: {
      // Named where it starts; but a container that is itself malformed or
      // nested too deep reports that first, as reading the whole text
      // before its values would.
      const auto type = error("invalid type: " + std::string(peek() == JsonType::Array ? "sequence" : "map") +
                              ", expected " + std::string(expected));
      skip_value();
      throw type;
    }
  }
  fail("invalid type: " + found + ", expected " + std::string(expected));
}

std::string JsonReader::read_string() {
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

// Consumes nothing and returns false when the next value is not null. FieldSource::take_null
// relies on this.
bool JsonReader::read_null() {
  if (next_value_byte() != 'n') return false;
  consume_value(scan_literal("null").size());
  return true;
}

// An integer literal converted exactly into T, or the reader's error.
template <typename T>
T JsonReader::read_integer(std::string_view expected) {
  // Only a plain integer literal qualifies: "1.0" read as u64 gives "invalid type: floating point
  // `1.0`, expected u64". It is consumed before conversion, so "-1" read as u64 fails with the
  // range error, placed after the literal.
  char c = next_value_byte();
  if (c != '-' && !is_digit(c)) type_error(expected);
  std::string_view literal = scan_number();
  if (!is_integer_literal(literal)) type_error(expected);
  consume_value(literal.size());
  T n{};
  if (!parse_integer(literal, n)) fail(range_error(literal, expected));
  return n;
}

uint64_t JsonReader::read_u64() { return read_integer<uint64_t>("u64"); }
uint32_t JsonReader::read_u32() { return read_integer<uint32_t>("u32"); }
int64_t JsonReader::read_i64() { return read_integer<int64_t>("i64"); }

// Recursive, with the depth bounded by the kJsonMaxDepth check in open.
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
  // The depth is checked before the bracket is consumed, so a container nested too deep fails at
  // its opening bracket.
  if (frames_.size() >= static_cast<size_t>(kJsonMaxDepth)) fail("recursion limit exceeded");
  consume_value(1);
  frames_.push_back({object});
}

void JsonReader::begin_array() { open(false); }
void JsonReader::begin_object() { open(true); }

// Returns false at `]` without consuming it; end_array does that. A comma followed directly by `]`
// is refused as a trailing comma.
bool JsonReader::next_element() {
  if (frames_.empty() || frames_.back().object || frames_.back().value_expected) {
    throw std::logic_error("JSON reader: next_element outside an array or before a value");
  }
  Frame& f = frames_.back();
  skip_ws();
  if (!avail(0)) fail("EOF while parsing a list");
  if (s_[i_] == ']') return false;
  if (!f.first) {
    if (s_[i_] != ',') fail("expected `,` or `]`");
    ++i_;
    skip_ws();
    if (!avail(0)) fail("EOF while parsing a list");
    if (s_[i_] == ']') fail("trailing comma");
  }
  f.first = false;
  f.value_expected = true;
  return true;
}

void JsonReader::end_array() {
  // Valid only when the reader sits on `]`, that is, after next_element has returned false.
  if (frames_.empty() || frames_.back().object || !avail(0) || s_[i_] != ']') {
    throw std::logic_error("JSON reader: end_array before next_element returned false");
  }
  ++i_;
  frames_.pop_back();
}

// `element` must read exactly one value each time it is called.
void JsonReader::read_array(const std::function<void()>& element) {
  begin_array();
  while (next_element()) element();
  end_array();
}

// Clears and fills `key`, and leaves the `:` pending for next_value_byte.
bool JsonReader::next_key(std::string& key) {
  if (frames_.empty() || !frames_.back().object || frames_.back().value_expected) {
    throw std::logic_error("JSON reader: next_key outside an object or before a value");
  }
  Frame& f = frames_.back();
  skip_ws();
  if (!avail(0)) fail("EOF while parsing an object");
  if (s_[i_] == '}') return false;
  if (!f.first) {
    if (s_[i_] != ',') fail("expected `,` or `}`");
    ++i_;
    skip_ws();
    if (!avail(0)) fail("EOF while parsing an object");
    if (s_[i_] == '}') fail("trailing comma");
  }
  if (s_[i_] != '"') fail("key must be a string");
  key.clear();
  scan_string(key);
  f.first = false;
  f.value_expected = true;
  colon_pending_ = true;
  return true;
}

void JsonReader::end_object() {
  if (frames_.empty() || !frames_.back().object || !avail(0) || s_[i_] != '}') {
    throw std::logic_error("JSON reader: end_object before next_key returned false");
  }
  ++i_;
  frames_.pop_back();
}

// Only white space may follow the top-level value.
void JsonReader::finish() {
  if (!frames_.empty() || !top_read_) {
    throw std::logic_error("JSON reader: finish before the top-level value was read");
  }
  skip_ws();
  if (avail(0)) fail("trailing characters");
}

}  // namespace zu
