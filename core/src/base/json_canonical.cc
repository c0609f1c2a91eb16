// json_canonical: the compact form whole-manifest signatures are made over.
#include <algorithm>

#include "zu/json.h"

namespace zu {
namespace {

// One value of `r`, in canonical form, with top-level members in `omit`
// left out when `top` is set.
void write_canonical(JsonReader& r, bool top, std::span<const std::string_view> omit,
                     std::string& piece, const std::function<void(std::string_view)>& out) {
  // Pieces are gathered up to a few kilobytes, then handed on.
  auto flush = [&] {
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

void json_canonical(std::string_view text, std::span<const std::string_view> omit,
                    const std::function<void(std::string_view)>& out) {
  JsonReader r(text);
  std::string piece;
  write_canonical(r, true, omit, piece, out);
  r.finish();
  if (!piece.empty()) out(piece);
}

}  // namespace zu
