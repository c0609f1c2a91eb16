// The JSON text of every file and record this system writes or reads: the
// manifest, the tar inventory, incremental snapshots, the sidecar index, the
// trust store and the statistics output.
//
// Writing: JsonWriter produces the one indented layout all of them share:
// "{" or "[" then a newline, one member or element per line indented two
// spaces per level, "," at line ends, the closing bracket on its own line at
// the parent's indentation, "{}" and "[]" for empty containers, ": " after
// keys, no final line feed. Keys come out in the order the caller gives them.
//
// Reading: json_parse turns a text into a JsonValue tree that remembers where
// each value ended, so that record readers can report "missing field `x` at
// line 20 column 1" after the whole text has been read. The json_* accessors
// and json_read_record implement the rules shared by all records. Every
// reading failure is a CoreError of kind Serialization whose message ends
// with " at line L column C": the place where reading stopped (line from 1;
// column counts the bytes of the line up to and including the byte the
// reader was looking at, 0 on an empty line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.h"

namespace zu {

// ---------------------------------------------------------------------------
// Writing

// Builds one JSON text. Calls must form a well-nested document: inside an
// object every value is preceded by key(); misuse throws std::logic_error
// (a programming error, never a data error).
class JsonWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();

  // Starts the next member of the innermost open object.
  void key(std::string_view name);

  void write_string(std::string_view text);
  void write_uint(uint64_t n);
  void write_int(int64_t n);
  void write_bool(bool b);
  void write_null();

  // The finished text; every container must be closed and one value written.
  const std::string& text() const;
  // The finished text, moved out; the writer is spent afterwards.
  std::string take();

 private:
  struct Level {
    bool object;
    size_t count;  // members or elements written so far
  };
  void before_value();
  void close(bool object);

  std::vector<Level> levels_;
  std::string out_;
  bool key_pending_ = false;
  bool done_ = false;
};

// Appends `text` as a quoted JSON string: quotation mark, backslash, \n, \r,
// \t, \b and \f as two-character escapes, every other byte below 0x20 as
// \u00xx (lowercase hex), all other bytes copied unchanged.
void json_append_quoted(std::string& out, std::string_view text);

// ---------------------------------------------------------------------------
// Reading

enum class JsonType { Null, Bool, Number, String, Array, Object };

// A place in the text, as reported in error messages.
struct JsonPos {
  uint64_t line = 1;
  uint64_t column = 0;
};

struct JsonMember;

// One parsed value. Numbers keep their literal text, so that conversions are
// exact and range errors can quote the number.
struct JsonValue {
  JsonType type = JsonType::Null;
  bool boolean = false;
  std::string text;                  // String: the decoded UTF-8 text; Number: the literal
  std::vector<JsonValue> items;      // Array: the elements
  std::vector<JsonMember> members;   // Object: the members in text order, repeated keys kept
  JsonPos pos;                       // scalars: the byte after the value; containers: the closing bracket
};

struct JsonMember {
  std::string key;
  JsonPos key_pos;  // the byte after the key's closing quotation mark
  JsonValue value;
};

// Deepest nesting of arrays and objects json_parse accepts.
inline constexpr int kJsonMaxDepth = 128;

// Parses exactly one JSON value surrounded by optional white space. Rejects
// trailing data, invalid UTF-8 in strings, lone surrogates and nesting deeper
// than kJsonMaxDepth.
JsonValue json_parse(std::string_view text);

// The Serialization error "{message} at line L column C".
CoreError json_error(std::string_view message, JsonPos pos);

// Typed conversions. Each throws the reader's type error ("invalid type:
// string \"x\", expected u64 at ...") or range error at the value's position.
uint64_t json_u64(const JsonValue& v);
uint32_t json_u32(const JsonValue& v);
int64_t json_i64(const JsonValue& v);
bool json_bool(const JsonValue& v);
const std::string& json_string(const JsonValue& v);
const std::vector<JsonValue>& json_array(const JsonValue& v);
const std::vector<JsonMember>& json_object(const JsonValue& v);

// How a record treats a field it does not find.
enum class JsonNeed {
  Required,  // missing: "missing field `{}`"
  Defaulted, // missing: the caller's default; null is a type error
  Optional,  // missing or null: absent (null values are not passed on)
};

struct JsonField {
  std::string_view key;
  JsonNeed need;
};

// Reads one record with the fields of `fields` (in declaration order).
// An object: keys are matched exactly, unknown keys are skipped with their
// values, a key seen twice fails with "duplicate field `{}`" at that key, and
// after the object the first Required field not seen fails with "missing
// field `{}`" at the closing brace. With `allow_array`, an array of exactly
// fields.size() values in field order is accepted as well. `visit` is called
// with the field's index and value in text order (so errors come out in the
// order a streaming reader would meet them). `what` names the record in type
// errors ("struct GroupMeta").
void json_read_record(const JsonValue& v, std::string_view what,
                      std::span<const JsonField> fields, bool allow_array,
                      const std::function<void(size_t, const JsonValue&)>& visit);

}  // namespace zu
