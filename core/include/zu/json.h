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
// Reading: JsonReader pulls values out of a text in order, and
// json_read_record applies the field rules shared by all records. Every
// reading failure is a CoreError of kind Serialization whose message ends
// with " at line L column C": where reading stopped (line from 1; column
// counts the bytes of the line up to and including the byte the reader was
// looking at; at the end of the text, the bytes of the last line).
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
// \u00xx (lowercase hex), all other characters copied unchanged as UTF-8.
// A byte that does not belong to a well-formed UTF-8 sequence is written as
// U+FFFD, so that the text always reads back.
void json_append_quoted(std::string& out, std::string_view text);

// ---------------------------------------------------------------------------
// Reading

enum class JsonType { Null, Bool, Number, String, Array, Object };

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr int kJsonMaxDepth = 128;

// A place in the text, as reported in error messages.
struct JsonPos {
  uint64_t line = 1;
  uint64_t column = 0;
};

// The Serialization error "{message} at line L column C".
CoreError json_error(std::string_view message, JsonPos pos);

// A pull reader over one JSON text: the caller asks for the values it
// expects, in text order, and the reader checks the syntax as it goes. Values
// are decoded straight into the caller's records, so a large text costs no
// more memory than the records read from it.
//
// Errors are reported at the next byte the reader has not consumed ("missing
// field" at the closing brace, "duplicate field" just after the key, a type
// error just after the offending value or at its opening bracket, a syntax
// error at the offending byte). Strings must be valid UTF-8; escapes are
// decoded, lone surrogates rejected. Numbers are converted exactly: a
// fraction, an exponent, a sign or a value out of range for the requested
// type is an error, never rounded.
//
// A reader may also pull its text from an input in pieces (a file read
// chunk by chunk), holding only the bytes of the value it is reading: then
// views it returns (read_number_literal) last until the next call.
//
// Reading an array:   r.begin_array(); while (r.next_element()) { read one value } r.end_array();
// Reading an object:  r.begin_object(); while (r.next_key(key)) { read one value } r.end_object();
// Reading a whole text: read the one top-level value, then r.finish().
// Calls out of this order throw std::logic_error (a programming error).
class JsonReader {
 public:
  // `text` must outlive the reader.
  explicit JsonReader(std::string_view text) : s_(text) {}
  // Fills `buf` with up to `size` bytes of the text and returns how many; 0
  // only at its end. May throw (a read failure), which ends the reading.
  using Input = std::function<size_t(char* buf, size_t size)>;
  // Reads the text `input` gives, a piece at a time.
  explicit JsonReader(Input input) : input_(std::move(input)) {}

  // Type of the next value, without consuming it.
  JsonType peek();

  // Each reads the next value; a value of another type fails with the type
  // error ("invalid type: string \"x\", expected u64").
  std::string read_string();
  uint64_t read_u64();
  uint32_t read_u32();
  int64_t read_i64();
  bool read_bool();
  // The literal text of the next value, which must be a number (a view into
  // the text).
  std::string_view read_number_literal();
  // Consumes the next value and returns true when it is null; otherwise
  // leaves it unread and returns false.
  bool read_null();
  // Reads and discards the next value, whatever it is.
  void skip_value();

  void begin_array();
  // True when another element follows (then exactly one value must be
  // read); false at the closing bracket, which end_array() consumes.
  bool next_element();
  void end_array();
  // Reads an array calling `element` once per element; `element` reads
  // exactly one value.
  void read_array(const std::function<void()>& element);

  void begin_object();
  // Stores the next member's key and returns true (then exactly one value
  // must be read); false at the closing brace, which end_object() consumes.
  bool next_key(std::string& key);
  void end_object();

  // After the top-level value: fails unless only white space remains.
  void finish();

  // The reader's current position, and the Serialization error
  // "{message} at line L column C" placed there.
  JsonPos position() const;
  CoreError error(std::string_view message) const;
  // Fails with the type error for the next value ("invalid type: map,
  // expected struct X"), consuming it first when it is a scalar.
  [[noreturn]] void type_error(std::string_view expected);

 private:
  struct Frame {
    bool object;
    bool first = true;            // no member or element begun yet
    bool value_expected = false;  // next_key/next_element said a value follows
  };

  // True when the byte `ahead` bytes past the reader's position exists,
  // pulling more of the input when needed.
  bool avail(size_t ahead) { return i_ + ahead < s_.size() || fill(ahead); }
  bool fill(size_t ahead);
  // Appends one more piece of the input; false at its end.
  bool pull() const;
  char next_value_byte();
  void consume_value(size_t bytes);
  void open(bool object);
  void skip_ws();
  std::string_view scan_literal(std::string_view word);
  std::string_view scan_number();
  void scan_string(std::string& out);
  uint32_t scan_hex4();
  [[noreturn]] void fail(std::string_view message) const;
  template <typename T>
  T read_integer(std::string_view expected);

  // The text, or the part of the input held: s_ views buf_ then, and
  // base_ is the offset in the whole text of its first byte.
  mutable std::string_view s_;
  Input input_;
  mutable std::string buf_;
  mutable bool input_ended_ = false;
  uint64_t base_ = 0;
  size_t i_ = 0;             // bytes consumed (of s_)
  uint64_t line_ = 1;        // line of byte i_
  uint64_t line_start_ = 0;  // offset in the whole text of the first byte of that line
  bool colon_pending_ = false;  // a key was read, its ":" not yet
  bool top_read_ = false;       // the top-level value has begun
  std::vector<Frame> frames_;
};

// How a record treats a field it does not find.
enum class JsonNeed {
  Required,   // missing: "missing field `{}`"
  Defaulted,  // missing: the caller's default; null goes to read_field (a type error there)
  Optional,   // missing or null: absent (read_field is not called)
};

struct JsonField {
  std::string_view key;
  JsonNeed need;
};

// Reads one record with the fields of `fields` (in declaration order; at
// most 64). An object: keys are matched exactly, unknown keys are skipped
// with their values, a key seen twice fails with "duplicate field `{}`", and
// at the closing brace the first Required field not seen fails with "missing
// field `{}`". With `allow_array`, an array of exactly fields.size() values
// in field order is accepted as well. For each field found, `read_field` is
// called with its index and must read exactly one value from `r`. `what`
// names the record in type errors ("struct GroupMeta").
void json_read_record(JsonReader& r, std::string_view what, std::span<const JsonField> fields,
                      bool allow_array, const std::function<void(size_t)>& read_field);

// The compact canonical form of the JSON text `text` (one value), handed to
// `out` in pieces: no white space, strings decoded and quoted again as
// json_append_quoted writes them, numbers as their literal text, members in
// text order. Members of the top-level object whose key is in `omit` are
// left out. Two texts that differ only in layout or string escapes give the
// same form. Fails with the reader's Serialization errors.
void json_canonical(std::string_view text, std::span<const std::string_view> omit,
                    const std::function<void(std::string_view)>& out);

// ---------------------------------------------------------------------------
// Reading into a value tree
//
// For small documents (the trust store) a tree can be handier than
// pulling values in order. The tree remembers where each value ended, so the
// accessors below report errors where JsonReader would (except that a
// container of the wrong type is placed at its closing bracket). Texts of
// unbounded size (the manifest, the snapshot) are read with JsonReader: the tree costs
// several times the memory of the records read from it.

struct JsonMember;

// One parsed value. Numbers keep their literal text, so that conversions are
// exact and range errors can quote the number.
struct JsonValue {
  JsonType type = JsonType::Null;
  bool boolean = false;
  std::string text;                 // String: the decoded UTF-8 text; Number: the literal
  std::vector<JsonValue> items;     // Array: the elements
  std::vector<JsonMember> members;  // Object: the members in text order, repeated keys kept
  JsonPos pos;  // scalars: the byte after the value; containers: the closing bracket
  JsonPos start;  // the value's first byte
};

struct JsonMember {
  std::string key;
  JsonPos key_pos;  // the byte after the key's closing quotation mark
  JsonValue value;
};

// Parses exactly one JSON value surrounded by optional white space, with the
// syntax rules of JsonReader (trailing data and nesting deeper than
// kJsonMaxDepth rejected).
JsonValue json_parse(std::string_view text);

// Typed access with JsonReader's type and range errors, at the value's
// position.
uint64_t json_u64(const JsonValue& v);
uint32_t json_u32(const JsonValue& v);
int64_t json_i64(const JsonValue& v);
bool json_bool(const JsonValue& v);
const std::string& json_string(const JsonValue& v);
const std::vector<JsonValue>& json_array(const JsonValue& v);
const std::vector<JsonMember>& json_object(const JsonValue& v);

// json_read_record over a tree: the same rules, applied by the same code,
// with errors where the pull reader places them (but for the container of
// the wrong type noted above); `visit` gets the field's index and value
// in text order (null values of Optional fields are not passed on).
void json_read_record(const JsonValue& v, std::string_view what,
                      std::span<const JsonField> fields, bool allow_array,
                      const std::function<void(size_t, const JsonValue&)>& visit);

}  // namespace zu
