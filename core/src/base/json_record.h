// The field rules of every JSON record, written once for both ways of
// reading: the pull reader (JsonReader) and the value tree (JsonValue).
//
// A record is an object whose keys are matched exactly against the fields
// (unknown keys skipped with their values, a repeated field refused, missing
// Required fields refused at the closing brace) or, where allowed, an array
// of exactly one value per field in field order. Errors are placed by the
// source, at the place a pull reader would have reached: "duplicate field"
// just after the key, "missing field" and a short array at the closing
// bracket, a long array at its first extra element.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "zu/json.h"

namespace zu::json_record {

// One record's values as the rules walk them. Calls follow JsonReader's
// order: begin, then next_key/next_element until false, each true answer
// followed by exactly one of skip_value, take_null (when it returns false,
// the rules go on to read the field) or the rules' read_field; then end.
class FieldSource {
 public:
  virtual ~FieldSource() = default;
  virtual JsonType type() = 0;
  virtual void begin(bool object) = 0;
  virtual bool next_key(std::string& key) = 0;
  virtual bool next_element() = 0;
  virtual void skip_value() = 0;
  // True, and the value taken, when the next value is null.
  virtual bool take_null() = 0;
  virtual void end(bool object) = 0;
  // The Serialization error `message` at the source's current place.
  virtual CoreError error(std::string_view message) const = 0;
  // The type error for a record value that is neither object nor array.
  [[noreturn]] virtual void type_error(std::string_view expected) = 0;
};

// Applies the rules of json_read_record; `read_field(k)` reads field k's
// value from the source's current place.
void read_record(FieldSource& source, std::string_view what, std::span<const JsonField> fields,
                 bool allow_array, const std::function<void(size_t)>& read_field);

}  // namespace zu::json_record
