// The value tree: json_parse and the typed accessors over it.
#include <stdexcept>

#include "base/json_record.h"
#include "base/json_text.h"
#include "zu/json.h"

namespace zu {
namespace {

using json_text::describe_number;
using json_text::is_integer_literal;
using json_text::parse_integer;
using json_text::range_error;

// The tree is built by recursive descent over the pull reader. `start` is the reader's position
// before the value, and `pos` is taken after a scalar is read. For a container, `pos` is taken
// once next_element or next_key has returned false, before the closing call. Type errors and
// TreeSource use `pos` to locate the value.
void read_tree(JsonReader& r, JsonValue& out) {
  out.type = r.peek();
  out.start = r.position();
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
      // `key` is a single buffer reused for every member, so each member copies it.
      while (r.next_key(key)) {
        JsonMember& m = out.members.emplace_back();
        m.key = key;
        // The position just after the key and before its value is where a field's errors are
        // reported.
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
  // Values are named the way type errors word them. Strings are quoted with the writer's own
  // escaping, so control and invalid bytes show escaped.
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

// The error sits at v.pos. For example, json_bool on the number 12 gives "invalid type: integer
// `12`, expected a boolean".
[[noreturn]] void tree_type_error(const JsonValue& v, std::string_view expected) {
  throw json_error("invalid type: " + describe(v) + ", expected " + std::string(expected), v.pos);
}

template <typename T>
T integer_value(const JsonValue& v, std::string_view expected) {
  // A non-number, or a literal with a fraction or exponent such as "1.5", is a type error. Only an
  // integer literal reaches the range check.
  if (v.type != JsonType::Number || !is_integer_literal(v.text)) tree_type_error(v, expected);
  T n{};
  // An integer that does not fit is a value error: "-1" for u64 gives "invalid value: integer
  // `-1`, expected u64".
  if (!parse_integer(std::string_view(v.text), n)) throw json_error(range_error(v.text, expected), v.pos);
  return n;
}

// A record in a tree, walked in the pull reader's order; errors are placed
// where the pull reader would have been.
class TreeSource : public json_record::FieldSource {
 public:
  // Before any field is taken, errors point at the record's own position.
  explicit TreeSource(const JsonValue& v) : v_(v), place_(v.pos) {}

  JsonType type() override { return v_.type; }
  // One counter serves both members and items, since a record is read either as an object or as an
  // array.
  void begin(bool) override { next_ = 0; }
  bool next_key(std::string& key) override {
    if (next_ == v_.members.size()) {
      // Past the last field, errors move to the container's position.
      place_ = v_.pos;
      return false;
    }
    const JsonMember& m = v_.members[next_++];
    key = m.key;
    place_ = m.key_pos;
    current_ = &m.value;
    return true;
  }
  bool next_element() override {
    if (next_ == v_.items.size()) {
      place_ = v_.pos;
      return false;
    }
    current_ = &v_.items[next_++];
    place_ = current_->start;
    return true;
  }
  // Nothing is consumed, since the tree already holds every value.
  void skip_value() override {}
  bool take_null() override { return current_->type == JsonType::Null; }
  void end(bool) override {}
  CoreError error(std::string_view message) const override { return json_error(message, place_); }
  // This reports the record value itself rather than the current field.
  void type_error(std::string_view expected) override { tree_type_error(v_, expected); }

  // The value of the field the rules are reading.
  const JsonValue& current() const { return *current_; }

 private:
  const JsonValue& v_;
  size_t next_ = 0;
  JsonPos place_;
  const JsonValue* current_ = nullptr;
};

}  // namespace

JsonValue json_parse(std::string_view text) {
  JsonReader r(text);
  JsonValue root;
  read_tree(r, root);
  // finish runs after the single root value, so the reader's end-of-text checks apply before the
  // tree is returned.
  r.finish();
  return root;
}

// The type names double as the "expected" text in errors.
uint64_t json_u64(const JsonValue& v) { return integer_value<uint64_t>(v, "u64"); }
uint32_t json_u32(const JsonValue& v) { return integer_value<uint32_t>(v, "u32"); }
int64_t json_i64(const JsonValue& v) { return integer_value<int64_t>(v, "i64"); }

bool json_bool(const JsonValue& v) {
  if (v.type != JsonType::Bool) tree_type_error(v, "a boolean");
  return v.boolean;
}

// The returned reference lives as long as `v`.
const std::string& json_string(const JsonValue& v) {
  if (v.type != JsonType::String) tree_type_error(v, "a string");
  return v.text;
}

const std::vector<JsonValue>& json_array(const JsonValue& v) {
  if (v.type != JsonType::Array) tree_type_error(v, "a sequence");
  return v.items;
}

const std::vector<JsonMember>& json_object(const JsonValue& v) {
  if (v.type != JsonType::Object) tree_type_error(v, "a map");
  return v.members;
}

void json_read_record(const JsonValue& v, std::string_view what,
                      std::span<const JsonField> fields, bool allow_array,
                      const std::function<void(size_t, const JsonValue&)>& visit) {
  TreeSource source(v);
  // read_record walks the fields through `source`, and `visit` receives each matched field index
  // with that field's value in the tree.
  json_record::read_record(source, what, fields, allow_array,
                           [&](size_t k) { visit(k, source.current()); });
}

}  // namespace zu
