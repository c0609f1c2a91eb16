// JsonWriter, and the one quoting of strings every JSON text here uses.
#include <stdexcept>

#include "base/json_text.h"
#include "zu/json.h"
#include "zu/utf8.h"

namespace zu {
namespace {

// Each level indents by two spaces.
void append_indent(std::string& out, size_t level) { out.append(2 * level, ' '); }

}  // namespace

void json_append_quoted(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t plain = 0;  // start of the run of bytes copied unchanged
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') continue;
    if (c >= 0x80) {
      size_t len = json_text::utf8_sequence_length(text, i);
      if (len > 0) {
        // Together with the loop's ++i, this steps past the whole sequence.
        i += len - 1;
        continue;
      }
    }
    // The pending run is flushed before the byte's replacement, and the new run starts after that
    // byte.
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
          out += kReplacementCharacter;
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

// Every value first passes through here. At root level nothing is written, and `done_` prevents a
// second root. Inside an object, key() has already written the separator and indent, so a key must
// be pending. Inside an array, the element gets its own separator and indent here.
void JsonWriter::before_value() {
  if (done_) throw std::logic_error("JSON value written after the document was complete");
  if (levels_.empty()) return;
  Level& top = levels_.back();
  if (top.object) {
    if (!key_pending_) throw std::logic_error("JSON object member written without a key");
    key_pending_ = false;
    return;
  }
  // At depth 1, the first element is preceded by "\n  " and the later ones by ",\n  ".
  out_ += top.count == 0 ? "\n" : ",\n";
  append_indent(out_, levels_.size());
  ++top.count;
}

void JsonWriter::key(std::string_view name) {
  // A second key without a value between them is refused, just like a key outside an object.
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

// A close of the wrong kind, or one with a key still waiting for its value, is refused. An empty
// container prints as "{}" or "[]". Otherwise the closing bracket sits on its own line at the
// parent's indent.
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
  // Closing the root completes the document.
  if (levels_.empty()) done_ = true;
}

void JsonWriter::end_object() { close(true); }
void JsonWriter::end_array() { close(false); }

void JsonWriter::write_string(std::string_view text) {
  before_value();
  json_append_quoted(out_, text);
  // A scalar written at root level is the whole document.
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
  // Output is available only once a whole root value has been written.
  if (!done_) throw std::logic_error("JSON document is not complete");
  return out_;
}

std::string JsonWriter::take() {
  // Called only for its completeness check; afterwards `out_` is moved out, while `done_` stays
  // set.
  text();
  return std::move(out_);
}

}  // namespace zu
