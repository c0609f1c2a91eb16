// The manifest's JSON text. Key order, which keys are always written and
// which only when present, and the reading rules of every field are fixed by
// the archive format: archives already written depend on the exact bytes.
#include "zu/manifest.h"

#include "tar_stream/inventory_json.h"
#include "zu/json.h"

namespace zu {

namespace {

void write_string_list(JsonWriter& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const std::string& s : list) w.write_string(s);
  w.end_array();
}

void write_uint_list(JsonWriter& w, const std::vector<uint64_t>& list) {
  w.begin_array();
  for (uint64_t n : list) w.write_uint(n);
  w.end_array();
}

// Keys are written in the order of kSignatureFields, so a signature read as an array of values
// maps back to the same fields.
void write_signature(JsonWriter& w, const Signature& sig) {
  w.begin_object();
  w.key("algorithm");
  w.write_string(sig.algorithm);
  w.key("public_key");
  w.write_string(sig.public_key);
  w.key("signature");
  w.write_string(sig.signature);
  w.end_object();
}

void write_signature_list(JsonWriter& w, const std::vector<Signature>& list) {
  w.begin_array();
  for (const Signature& sig : list) write_signature(w, sig);
  w.end_array();
}

// This table, kGroupFields and the slots in read_group must list the eight fields in the same
// order. Reordering one of them alone changes the written bytes, or sends values to the wrong
// members when a group is read as an array.
void write_group(JsonWriter& w, const GroupMeta& g) {
  const std::pair<const char*, uint64_t> fields[] = {
      {"offset", g.offset},
      {"uncompressed_len", g.uncompressed_len},
      {"compressed_len", g.compressed_len},
      {"data_shards", g.data_shards},
      {"parity_shards", g.parity_shards},
      {"shard_size", g.shard_size},
      {"shard_offset", g.shard_offset},
      {"shard_count", g.shard_count},
  };
  w.begin_object();
  for (const auto& [key, value] : fields) {
    w.key(key);
    w.write_uint(value);
  }
  w.end_object();
}

std::vector<std::string> read_string_list(JsonReader& r) {
  std::vector<std::string> list;
  r.read_array([&] { list.push_back(r.read_string()); });
  return list;
}

std::vector<uint64_t> read_uint_list(JsonReader& r) {
  std::vector<uint64_t> list;
  r.read_array([&] { list.push_back(r.read_u64()); });
  return list;
}

// The companion records accept, like every record, an array of their values
// in field order as well as an object.
const JsonField kSignatureFields[] = {
    {"algorithm", JsonNeed::Required},
    {"public_key", JsonNeed::Required},
    {"signature", JsonNeed::Required},
};

Signature read_signature(JsonReader& r) {
  Signature sig;
  // Each case number is an index into kSignatureFields, so the cases follow that array's order.
  json_read_record(r, "struct Signature", kSignatureFields, true, [&](size_t field) {
    switch (field) {
      case 0: sig.algorithm = r.read_string(); break;
      case 1: sig.public_key = r.read_string(); break;
      case 2: sig.signature = r.read_string(); break;
    }
  });
  return sig;
}

std::vector<Signature> read_signature_list(JsonReader& r) {
  std::vector<Signature> list;
  r.read_array([&] { list.push_back(read_signature(r)); });
  return list;
}

const JsonField kBlockSigSetFields[] = {
    {"index", JsonNeed::Required},
    {"signatures", JsonNeed::Required},
};

BlockSigSet read_block_sig_set(JsonReader& r) {
  BlockSigSet set;
  json_read_record(r, "struct BlockSigSet", kBlockSigSetFields, true, [&](size_t field) {
    // Only two fields exist, so any index other than 0 is "signatures".
    if (field == 0) {
      set.index = r.read_u64();
    } else {
      set.signatures = read_signature_list(r);
    }
  });
  return set;
}

const JsonField kGroupFields[] = {
    {"offset", JsonNeed::Required},         {"uncompressed_len", JsonNeed::Required},
    {"compressed_len", JsonNeed::Required}, {"data_shards", JsonNeed::Required},
    {"parity_shards", JsonNeed::Required},  {"shard_size", JsonNeed::Required},
    {"shard_offset", JsonNeed::Required},   {"shard_count", JsonNeed::Required},
};

GroupMeta read_group(JsonReader& r) {
  GroupMeta g;
  // slots[field] picks the member for the index json_read_record reports. The order matches
  // kGroupFields, giving one read_u64 per field with no switch.
  uint64_t* const slots[] = {&g.offset,      &g.uncompressed_len, &g.compressed_len,
                             &g.data_shards, &g.parity_shards,    &g.shard_size,
                             &g.shard_offset, &g.shard_count};
  json_read_record(r, "struct GroupMeta", kGroupFields, true,
                   [&](size_t field) { *slots[field] = r.read_u64(); });
  return g;
}

const JsonField kIncrementalFields[] = {
    {"deleted", JsonNeed::Required},
};

IncrementalMeta read_incremental(JsonReader& r) {
  IncrementalMeta inc;
  json_read_record(r, "struct IncrementalMeta", kIncrementalFields, true,
                   [&](size_t) { inc.deleted = read_string_list(r); });
  return inc;
}

const JsonField kStripeSumsFields[] = {
    {"algorithm", JsonNeed::Required},
    {"stripe", JsonNeed::Required},
    {"size", JsonNeed::Required},
    {"hash", JsonNeed::Required},
};

StripeSumsMeta read_stripe_sums(JsonReader& r) {
  StripeSumsMeta s;
  json_read_record(r, "struct StripeSumsMeta", kStripeSumsFields, true, [&](size_t field) {
    switch (field) {
      case 0: s.algorithm = r.read_string(); break;
      case 1: s.stripe = r.read_u64(); break;
      case 2: s.size = r.read_u64(); break;
      // default covers index 3, "hash", the last of the four fields.
      default: s.hash = r.read_string(); break;
    }
  });
  return s;
}

const JsonField kRecoveryFields[] = {
    {"percent", JsonNeed::Required},
};

RecoveryMeta read_recovery(JsonReader& r) {
  RecoveryMeta meta;
  json_read_record(r, "struct RecoveryMeta", kRecoveryFields, true, [&](size_t) { meta.percent = r.read_u64(); });
  return meta;
}

const JsonField kMidstateFields[] = {
    {"offset", JsonNeed::Required},
    {"state", JsonNeed::Required},
};

StreamMidstate read_midstate(JsonReader& r) {
  StreamMidstate m;
  json_read_record(r, "struct StreamMidstate", kMidstateFields, true, [&](size_t field) {
    if (field == 0) {
      m.offset = r.read_u64();
    } else {
      m.state = r.read_string();
    }
  });
  return m;
}

// These values index kManifestFields, and the two must stay in the same order. Inserting a key in
// one but not the other would route every later key to the wrong member in read_manifest_field.
enum ManifestField : size_t {
  kVersion,
  kBlockSize,
  kNumData,
  kNumParity,
  kHashes,
  kMerkleRoot,
  kCompressed,
  kCompressedBytes,
  kBlockSizes,
  kUncompressedSizes,
  kBackupHash,
  kBackupSize,
  kPrimaryHash,
  kPrimarySize,
  kStorageTarget,
  kInventory,
  kSignature,
  kSignatures,
  kShardSignatures,
  kGroups,
  kIncremental,
  kCopies,
  kManifestSignatures,
  kStripeSums,
  kRecovery,
  kCompact,
  kStreamMidstate,
};

// Indexed by ManifestField.
const JsonField kManifestFields[] = {
    {"version", JsonNeed::Required},
    {"block_size", JsonNeed::Required},
    {"num_data", JsonNeed::Required},
    {"num_parity", JsonNeed::Required},
    {"hashes", JsonNeed::Required},
    {"merkle_root", JsonNeed::Required},
    {"compressed", JsonNeed::Required},
    {"compressed_bytes", JsonNeed::Required},
    {"block_sizes", JsonNeed::Required},
    {"uncompressed_sizes", JsonNeed::Required},
    {"backup_hash", JsonNeed::Optional},
    {"backup_size", JsonNeed::Optional},
    {"primary_hash", JsonNeed::Optional},
    {"primary_size", JsonNeed::Optional},
    {"storage_target", JsonNeed::Optional},
    {"inventory", JsonNeed::Optional},
    {"signature", JsonNeed::Optional},
    {"signatures", JsonNeed::Defaulted},
    {"shard_signatures", JsonNeed::Defaulted},
    {"groups", JsonNeed::Optional},
    {"incremental", JsonNeed::Optional},
    {"copies", JsonNeed::Defaulted},
    {"manifest_signatures", JsonNeed::Defaulted},
    {"stripe_sums", JsonNeed::Optional},
    {"recovery", JsonNeed::Optional},
    {"compact", JsonNeed::Defaulted},
    {"stream_midstate", JsonNeed::Optional},
};

// Dispatches one key, by its index in kManifestFields, to the reader for its type. Optional
// members are set by assignment, so a key that is read makes that member present.
void read_manifest_field(JsonReader& r, ZuManifest& m, size_t field) {
  switch (static_cast<ManifestField>(field)) {
    case kVersion: m.version = r.read_string(); break;
    case kBlockSize: m.block_size = r.read_u64(); break;
    case kNumData: m.num_data = r.read_u64(); break;
    case kNumParity: m.num_parity = r.read_u64(); break;
    case kHashes: m.hashes = read_string_list(r); break;
    case kMerkleRoot: m.merkle_root = r.read_string(); break;
    case kCompressed: m.compressed = r.read_bool(); break;
    case kCompressedBytes: m.compressed_bytes = r.read_u64(); break;
    case kBlockSizes: m.block_sizes = read_uint_list(r); break;
    case kUncompressedSizes: m.uncompressed_sizes = read_uint_list(r); break;
    case kBackupHash: m.backup_hash = r.read_string(); break;
    case kBackupSize: m.backup_size = r.read_u64(); break;
    case kPrimaryHash: m.primary_hash = r.read_string(); break;
    case kPrimarySize: m.primary_size = r.read_u64(); break;
    case kStorageTarget: m.storage_target = r.read_string(); break;
    case kInventory: m.inventory = read_inventory(r); break;
    case kSignature: m.signature = read_signature(r); break;
    case kSignatures: m.signatures = read_signature_list(r); break;
    case kShardSignatures: {
      // The sets are gathered in a local vector and moved in whole once the array is read.
      std::vector<BlockSigSet> sets;
      r.read_array([&] { sets.push_back(read_block_sig_set(r)); });
      m.shard_signatures = std::move(sets);
      break;
    }
    case kGroups: {
      // Building the vector first and then assigning it means a present but empty "groups": []
      // still yields an engaged optional. That keeps it distinct from an absent key, which
      // manifest_to_json writes back the same way.
      std::vector<GroupMeta> groups;
      r.read_array([&] { groups.push_back(read_group(r)); });
      m.groups = std::move(groups);
      break;
    }
    case kIncremental: m.incremental = read_incremental(r); break;
    case kCopies: m.copies = read_string_list(r); break;
    case kManifestSignatures: m.manifest_signatures = read_signature_list(r); break;
    case kStripeSums: m.stripe_sums = read_stripe_sums(r); break;
    case kRecovery: m.recovery = read_recovery(r); break;
    case kCompact: m.compact = r.read_bool(); break;
    case kStreamMidstate: m.stream_midstate = read_midstate(r); break;
  }
}

}  // namespace

// Keys are written in the writer's fixed order, which is not the order of kManifestFields. Compact
// comes before recovery, and manifest_signatures comes last. Changing this order changes the bytes
// of every manifest written.
std::string manifest_to_json(const ZuManifest& m) {
  JsonWriter w;
  w.begin_object();
  w.key("version");
  w.write_string(m.version);
  w.key("block_size");
  w.write_uint(m.block_size);
  w.key("num_data");
  w.write_uint(m.num_data);
  w.key("num_parity");
  w.write_uint(m.num_parity);
  w.key("hashes");
  write_string_list(w, m.hashes);
  w.key("merkle_root");
  w.write_string(m.merkle_root);
  w.key("compressed");
  w.write_bool(m.compressed);
  w.key("compressed_bytes");
  w.write_uint(m.compressed_bytes);
  w.key("block_sizes");
  write_uint_list(w, m.block_sizes);
  w.key("uncompressed_sizes");
  write_uint_list(w, m.uncompressed_sizes);
  // The backup pair is always written, null when absent.
  w.key("backup_hash");
  if (m.backup_hash) {
    w.write_string(*m.backup_hash);
  } else {
    w.write_null();
  }
  w.key("backup_size");
  if (m.backup_size) {
    w.write_uint(*m.backup_size);
  } else {
    w.write_null();
  }
  // From here on optional fields are left out entirely when absent.
  if (m.primary_hash) {
    w.key("primary_hash");
    w.write_string(*m.primary_hash);
  }
  if (m.primary_size) {
    w.key("primary_size");
    w.write_uint(*m.primary_size);
  }
  if (m.storage_target) {
    w.key("storage_target");
    w.write_string(*m.storage_target);
  }
  if (m.inventory) {
    w.key("inventory");
    write_inventory(w, *m.inventory);
  }
  if (m.signature) {
    w.key("signature");
    write_signature(w, *m.signature);
  }
  // signatures and shard_signatures are always written, even when empty. copies and
  // manifest_signatures are left out when empty.
  w.key("signatures");
  write_signature_list(w, m.signatures);
  w.key("shard_signatures");
  w.begin_array();
  // Each set is written inline as index then signatures, the order of kBlockSigSetFields.
  for (const BlockSigSet& set : m.shard_signatures) {
    w.begin_object();
    w.key("index");
    w.write_uint(set.index);
    w.key("signatures");
    write_signature_list(w, set.signatures);
    w.end_object();
  }
  w.end_array();
  // An engaged but empty groups still writes "groups": [], so the present but empty state survives
  // a round trip.
  if (m.groups) {
    w.key("groups");
    w.begin_array();
    for (const GroupMeta& g : *m.groups) write_group(w, g);
    w.end_array();
  }
  if (m.incremental) {
    w.key("incremental");
    w.begin_object();
    w.key("deleted");
    write_string_list(w, m.incremental->deleted);
    w.end_object();
  }
  // Written only when there are copies: archives without any keep the
  // manifest text they always had.
  if (!m.copies.empty()) {
    w.key("copies");
    write_string_list(w, m.copies);
  }
  if (m.stripe_sums) {
    w.key("stripe_sums");
    w.begin_object();
    w.key("algorithm");
    w.write_string(m.stripe_sums->algorithm);
    w.key("stripe");
    w.write_uint(m.stripe_sums->stripe);
    w.key("size");
    w.write_uint(m.stripe_sums->size);
    w.key("hash");
    w.write_string(m.stripe_sums->hash);
    w.end_object();
  }
  // Only true is ever written, so compact false and an unset compact give the same text.
  if (m.compact) {
    w.key("compact");
    w.write_bool(true);
  }
  if (m.recovery) {
    w.key("recovery");
    w.begin_object();
    w.key("percent");
    w.write_uint(m.recovery->percent);
    w.end_object();
  }
  if (m.stream_midstate) {
    w.key("stream_midstate");
    w.begin_object();
    w.key("offset");
    w.write_uint(m.stream_midstate->offset);
    w.key("state");
    w.write_string(m.stream_midstate->state);
    w.end_object();
  }
  // Written last, and only when there are manifest signatures, so manifests without them keep the
  // text that ends at the previous key.
  if (!m.manifest_signatures.empty()) {
    w.key("manifest_signatures");
    write_signature_list(w, m.manifest_signatures);
  }
  w.end_object();
  return w.take();
}

ZuManifest manifest_from_json(std::string_view text) {
  JsonReader r(text);
  ZuManifest m;
  // The manifest itself passes false where the companion records pass true. Each key met is handed
  // to read_manifest_field by its kManifestFields index.
  json_read_record(r, "struct ZuManifest", kManifestFields, false,
                   [&](size_t field) { read_manifest_field(r, m, field); });
  // finish runs only after the whole record has been read. Any throw from the record or field
  // readers leaves this function, so a partly filled manifest is never returned.
  r.finish();
  return m;
}

}  // namespace zu
