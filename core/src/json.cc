#include "zu/json.h"

#include <charconv>
#include <stdexcept>

namespace zu {

// ---------------------------------------------------------------------------
// Writing

namespace {

void append_indent(std::string& out, size_t level) { out.append(2 * level, ' '); }

}  // namespace

void json_append_quoted(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t plain = 0;  // start of the run of bytes copied unchanged
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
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
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

void JsonWriter::before_value() {
  if (done_) throw std::logic_error("JSON value written after the document was complete");
  if (levels_.empty()) return;
  Level& top = levels_.back();
  if (top.object) {
    if (!key_pending_) throw std::logic_error("JSON object member written without a key");
    key_pending_ = false;
    return;
  }
  out_ += top.count == 0 ? "\n" : ",\n";
  append_indent(out_, levels_.size());
  ++top.count;
}

void JsonWriter::key(std::string_view name) {
  if (levels_.empty() || !levels_.back().object || key_pending_) {
    throw std::logic_error("JSON key written outside an object or twice");
  }
  Level& top = levels_.back();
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
  if (levels_.empty()) done_ = true;
}

void JsonWriter::end_object() { close(true); }
void JsonWriter::end_array() { close(false); }

void JsonWriter::write_string(std::string_view text) {
  before_value();
  json_append_quoted(out_, text);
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

std::string JsonWriter::take() {
  text();
  return std::move(out_);
}

// ---------------------------------------------------------------------------
// Reading

CoreError json_error(std::string_view message, JsonPos pos) {
  return CoreError::serialization(std::string(message) + " at line " + std::to_string(pos.line) +
                                  " column " + std::to_string(pos.column));
}

namespace {

// Length of the well-formed UTF-8 sequence starting at s[i] (a byte >= 0x80),
// or 0 when it is malformed (overlong forms, surrogates and values above
// U+10FFFF included).
size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  auto cont = [&](size_t k) { return (at(k) & 0xC0) == 0x80; };
  unsigned c = at(i);
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned c1 = at(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;
    return cont(i + 1) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned c1 = at(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Recursive descent over the text. Line tracking: newlines can only occur in
// white space (strings reject raw control characters), so skip_ws keeps
// `line_` and `line_start_` current and every position taken while reading a
// token lies on the current line.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  JsonValue parse_document() {
    JsonValue root;
    parse_value(root, 0);
    skip_ws();
    if (i_ < s_.size()) fail("trailing characters", i_);
    return root;
  }

 private:
  JsonPos pos_at(size_t i) const {
    if (i >= s_.size()) return {line_, s_.size() - line_start_};
    return {line_, i - line_start_ + 1};
  }

  [[noreturn]] void fail(std::string_view message, size_t i) const {
    throw json_error(message, pos_at(i));
  }

  void skip_ws() {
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

  void parse_value(JsonValue& out, int depth) {
    skip_ws();
    if (i_ >= s_.size()) fail("EOF while parsing a value", i_);
    char c = s_[i_];
    switch (c) {
      case '{':
      case '[':
        if (depth >= kJsonMaxDepth) fail("recursion limit exceeded", i_);
        if (c == '{') {
          parse_object(out, depth + 1);
        } else {
          parse_array(out, depth + 1);
        }
        return;
      case '"':
        ++i_;
        out.type = JsonType::String;
        parse_string(out.text);
        out.pos = pos_at(i_);
        return;
      case 't': parse_literal(out, "true", JsonType::Bool, true); return;
      case 'f': parse_literal(out, "false", JsonType::Bool, false); return;
      case 'n': parse_literal(out, "null", JsonType::Null, false); return;
      default:
        if (c == '-' || is_digit(c)) {
          parse_number(out);
          return;
        }
        fail("expected value", i_);
    }
  }

  void parse_literal(JsonValue& out, std::string_view word, JsonType type, bool b) {
    for (size_t k = 0; k < word.size(); ++k) {
      if (i_ + k >= s_.size()) fail("EOF while parsing a value", i_ + k);
      if (s_[i_ + k] != word[k]) fail("expected value", i_ + k);
    }
    i_ += word.size();
    out.type = type;
    out.boolean = b;
    out.pos = pos_at(i_);
  }

  void parse_number(JsonValue& out) {
    size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) fail("EOF while parsing a value", i_);
    if (s_[i_] == '0') {
      ++i_;
    } else if (is_digit(s_[i_])) {
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    } else {
      fail("invalid number", i_);
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size() || !is_digit(s_[i_])) fail("invalid number", i_);
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || !is_digit(s_[i_])) fail("invalid number", i_);
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    out.type = JsonType::Number;
    out.text.assign(s_.substr(start, i_ - start));
    out.pos = pos_at(i_);
  }

  uint32_t parse_hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) fail("EOF while parsing a string", i_);
      char c = s_[i_];
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        fail("invalid escape", i_);
      }
      v = v * 16 + d;
      ++i_;
    }
    return v;
  }

  // Reads the rest of a string whose opening quotation mark was consumed.
  void parse_string(std::string& out) {
    for (;;) {
      size_t start = i_;
      while (i_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out.append(s_.data() + start, i_ - start);
      if (i_ >= s_.size()) fail("EOF while parsing a string", i_);
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return;
      }
      if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string", i_);
      if (c >= 0x80) {
        size_t len = utf8_sequence_length(s_, i_);
        if (len == 0) fail("invalid UTF-8 in string", i_);
        out.append(s_.data() + i_, len);
        i_ += len;
        continue;
      }
      ++i_;  // the backslash
      if (i_ >= s_.size()) fail("EOF while parsing a string", i_);
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = parse_hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape", i_);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              fail("lone leading surrogate in hex escape", i_);
            }
            i_ += 2;
            uint32_t low = parse_hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape", i_);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          fail("invalid escape", i_ - 1);
      }
    }
  }

  void parse_object(JsonValue& out, int depth) {
    ++i_;
    out.type = JsonType::Object;
    skip_ws();
    if (i_ >= s_.size()) fail("EOF while parsing an object", i_);
    if (s_[i_] == '}') {
      out.pos = pos_at(i_);
      ++i_;
      return;
    }
    for (;;) {
      if (s_[i_] != '"') fail("key must be a string", i_);
      ++i_;
      JsonMember& m = out.members.emplace_back();
      parse_string(m.key);
      m.key_pos = pos_at(i_);
      skip_ws();
      if (i_ >= s_.size()) fail("EOF while parsing an object", i_);
      if (s_[i_] != ':') fail("expected `:`", i_);
      ++i_;
      parse_value(m.value, depth);
      skip_ws();
      if (i_ >= s_.size()) fail("EOF while parsing an object", i_);
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        if (i_ >= s_.size()) fail("EOF while parsing an object", i_);
        if (s_[i_] == '}') fail("trailing comma", i_);
        continue;
      }
      if (s_[i_] != '}') fail("expected `,` or `}`", i_);
      out.pos = pos_at(i_);
      ++i_;
      return;
    }
  }

  void parse_array(JsonValue& out, int depth) {
    ++i_;
    out.type = JsonType::Array;
    skip_ws();
    if (i_ >= s_.size()) fail("EOF while parsing a list", i_);
    if (s_[i_] == ']') {
      out.pos = pos_at(i_);
      ++i_;
      return;
    }
    for (;;) {
      parse_value(out.items.emplace_back(), depth);
      skip_ws();
      if (i_ >= s_.size()) fail("EOF while parsing a list", i_);
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        if (i_ >= s_.size()) fail("EOF while parsing a list", i_);
        if (s_[i_] == ']') fail("trailing comma", i_);
        continue;
      }
      if (s_[i_] != ']') fail("expected `,` or `]`", i_);
      out.pos = pos_at(i_);
      ++i_;
      return;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  uint64_t line_ = 1;
  size_t line_start_ = 0;
};

bool is_integer_literal(const std::string& literal) {
  return literal.find_first_of(".eE") == std::string::npos;
}

// The value as named in type errors.
std::string describe(const JsonValue& v) {
  switch (v.type) {
    case JsonType::Null: return "null";
    case JsonType::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case JsonType::Number:
      return (is_integer_literal(v.text) ? "integer `" : "floating point `") + v.text + "`";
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

[[noreturn]] void value_error(const JsonValue& v, std::string_view expected) {
  throw json_error("invalid value: " + describe(v) + ", expected " + std::string(expected), v.pos);
}

// An integer literal converted exactly into T, or the reader's error.
template <typename T>
T integer_value(const JsonValue& v, std::string_view expected) {
  if (v.type != JsonType::Number || !is_integer_literal(v.text)) type_error(v, expected);
  T n{};
  const char* first = v.text.data();
  const char* last = first + v.text.size();
  auto [end, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || end != last) value_error(v, expected);
  return n;
}

}  // namespace

JsonValue json_parse(std::string_view text) { return Parser(text).parse_document(); }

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
      if (k == fields.size()) continue;
      if (seen & (uint64_t{1} << k)) {
        throw json_error("duplicate field `" + m.key + "`", m.key_pos);
      }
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

}  // namespace zu
