/*
 * Applies the record rules through FieldSource, so one loop serves every way of reading.
 * json_read_record wraps a JsonReader in PullSource and hands it to read_record. read_record
 * tracks which fields it has met in a 64-bit mask, one bit per field index. It calls read_field(k)
 * once for each field it reads, in the order the text gives them.
 */
#include "base/json_record.h"

#include <cstdint>
#include <stdexcept>

namespace zu {
namespace json_record {

void read_record(FieldSource& source, std::string_view what, std::span<const JsonField> fields,
                 bool allow_array, const std::function<void(size_t)>& read_field) {
  // One bit of `seen` per field, so more than 64 fields cannot be tracked.
  if (fields.size() > 64) throw std::logic_error("JSON record with more than 64 fields");
  JsonType type = source.type();
  if (type == JsonType::Object) {
    source.begin(true);
    uint64_t seen = 0;
    std::string key;
    while (source.next_key(key)) {
      size_t k = 0;
      while (k < fields.size() && fields[k].key != key) ++k;
      if (k == fields.size()) {
        source.skip_value();
        continue;
      }
      if (seen & (uint64_t{1} << k)) throw source.error("duplicate field `" + key + "`");
      seen |= uint64_t{1} << k;
      // An Optional field given as null counts as seen, but read_field is not called for it.
      if (fields[k].need == JsonNeed::Optional && source.take_null()) continue;
      read_field(k);
    }
    // Checked only after the last key, so "missing field" is placed at the closing brace, before
    // end consumes it.
    for (size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].need == JsonNeed::Required && !(seen & (uint64_t{1} << k))) {
        throw source.error("missing field `" + std::string(fields[k].key) + "`");
      }
    }
    source.end(true);
    return;
  }
  if (allow_array && type == JsonType::Array) {
    source.begin(false);
    for (size_t k = 0; k < fields.size(); ++k) {
      if (!source.next_element()) {
        // For example, with 3 fields and `[1,2]` this is "invalid length 2, expected <what> with 3
        // elements", raised at the `]`.
        throw source.error("invalid length " + std::to_string(k) + ", expected " +
                           std::string(what) + " with " + std::to_string(fields.size()) +
                           " elements");
      }
      if (fields[k].need == JsonNeed::Optional && source.take_null()) continue;
      read_field(k);
    }
    // A long array fails at its first extra element, which has been announced but not read.
    if (source.next_element()) {
      throw source.error("invalid length, expected " + std::string(what) + " with " +
                         std::to_string(fields.size()) + " elements");
    }
    source.end(false);
    return;
  }
  // Never returns, because type_error is declared [[noreturn]].
  source.type_error(what);
}

namespace {

// A record read from a pull reader: its position is the reader's.
class PullSource : public FieldSource {
 public:
  // Each call forwards to the reader, so errors carry the reader's own line and column.
  explicit PullSource(JsonReader& r) : r_(r) {}
  JsonType type() override { return r_.peek(); }
  void begin(bool object) override { object ? r_.begin_object() : r_.begin_array(); }
  bool next_key(std::string& key) override { return r_.next_key(key); }
  bool next_element() override { return r_.next_element(); }
  void skip_value() override { r_.skip_value(); }
  bool take_null() override { return r_.read_null(); }
  void end(bool object) override { object ? r_.end_object() : r_.end_array(); }
  CoreError error(std::string_view message) const override { return r_.error(message); }
  void type_error(std::string_view expected) override { r_.type_error(expected); }

 private:
  JsonReader& r_;
};

}  // namespace
}  // namespace json_record

void json_read_record(JsonReader& r, std::string_view what, std::span<const JsonField> fields,
                      bool allow_array, const std::function<void(size_t)>& read_field) {
  json_record::PullSource source(r);
  json_record::read_record(source, what, fields, allow_array, read_field);
}

}  // namespace zu
