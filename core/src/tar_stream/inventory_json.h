// The JSON form of the tar inventory: each entry an object with the keys
// path, size, mode, modified_unix, tar_offset, tar_span in that order; a list
// of entries an array of such objects. On reading, all six keys are
// required, a repeated key is an error, other keys are ignored, and an entry
// may also be an array of the six values in order.
#pragma once

#include <vector>

#include "zu/inventory.h"
#include "zu/json.h"

namespace zu {

void write_inventory_entry(JsonWriter& w, const InventoryEntry& entry);
void write_inventory(JsonWriter& w, const std::vector<InventoryEntry>& entries);

// Read the next value of `r`. Throw CoreError(Serialization) with the
// reader's message.
InventoryEntry read_inventory_entry(JsonReader& r);
std::vector<InventoryEntry> read_inventory(JsonReader& r);

}  // namespace zu
