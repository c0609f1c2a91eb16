/*
 * Converts tar inventory entries to and from JSON. write_inventory emits an array with one object
 * per entry, keys in a fixed order; read_inventory reads an array, building each element through
 * read_inventory_entry, which passes kEntryFields to json_read_record and stores each field by the
 * index it reports.
 */
#include "tar_stream/inventory_json.h"

namespace zu {

namespace {

// Each field's position here is the index read_inventory_entry's switch handles, so path is 0 and
// tar_span 5; reordering this table alone would store values in the wrong members.
const JsonField kEntryFields[] = {
    {"path", JsonNeed::Required},       {"size", JsonNeed::Required},
    {"mode", JsonNeed::Required},       {"modified_unix", JsonNeed::Required},
    {"tar_offset", JsonNeed::Required}, {"tar_span", JsonNeed::Required},
};

}  // namespace

void write_inventory_entry(JsonWriter& w, const InventoryEntry& entry) {
  w.begin_object();
  w.key("path");
  w.write_string(entry.path);
  w.key("size");
  w.write_uint(entry.size);
  w.key("mode");
  w.write_uint(entry.mode);
  w.key("modified_unix");
  w.write_int(entry.modified_unix);
  w.key("tar_offset");
  w.write_uint(entry.tar_offset);
  w.key("tar_span");
  w.write_uint(entry.tar_span);
  w.end_object();
}

void write_inventory(JsonWriter& w, const std::vector<InventoryEntry>& entries) {
  w.begin_array();
  for (const InventoryEntry& entry : entries) write_inventory_entry(w, entry);
  w.end_array();
}

InventoryEntry read_inventory_entry(JsonReader& r) {
  InventoryEntry entry;
  json_read_record(r, "struct InventoryEntry", kEntryFields, true, [&](size_t field) {
    switch (field) {
      case 0: entry.path = r.read_string(); break;
      case 1: entry.size = r.read_u64(); break;
      case 2: entry.mode = r.read_u32(); break;
      case 3: entry.modified_unix = r.read_i64(); break;
      case 4: entry.tar_offset = r.read_u64(); break;
      case 5: entry.tar_span = r.read_u64(); break;
    }
  });
  return entry;
}

std::vector<InventoryEntry> read_inventory(JsonReader& r) {
  std::vector<InventoryEntry> entries;
  // The lambda runs once per array element, so an empty array gives an empty vector.
  r.read_array([&] { entries.push_back(read_inventory_entry(r)); });
  return entries;
}

}  // namespace zu
