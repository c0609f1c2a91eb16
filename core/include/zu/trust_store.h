// The trust store: the set of Ed25519 public keys whose signatures the user
// accepts, kept as their Base64 texts and matched as exact text. On disk it
// is a JSON array of strings; in memory an ordered set.
//
// Errors are plain messages: the operating system's ("No such file or
// directory (os error 2)") or the JSON reader's, without added context,
// except where a function says it wraps them.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zu/signer.h"

namespace zu {

// Entries in ascending byte order, no duplicates.
using TrustStore = std::set<std::string>;

// Where `trust` keeps the store unless told otherwise (expanded with
// expand_home). unpack and verify only mention it; it is enforced only
// when named by --trust-store or ZU_TRUST_STORE.
inline constexpr char kDefaultTrustStore[] = "~/.config/zu/trusted_keys.json";

// A store file's content: zero bytes are an empty store, anything else must
// be a JSON array of strings (taken as they are, duplicates collapsing).
TrustStore parse_trust_store(std::string_view text);

// The store's file text: the entries in ascending order, one per line of
// a two-space indented JSON array, no final line feed.
std::string trust_store_json(const TrustStore& store);

// The store configured for reading archives: ZU_TRUST_STORE when set (it
// wins over the option), else `option` (--trust-store), else none. A file
// that is missing or unreadable is an error.
std::optional<TrustStore> load_configured_trust_store(const std::optional<std::string>& option);

// The store `pack` checks its signer against: as load_configured_trust_store,
// except that a failure to load the store named by `option` (with
// ZU_TRUST_STORE unset) is dropped and gives no store.
std::optional<TrustStore> load_pack_trust_store(const std::optional<std::string>& option);

// The store at `path`; a missing file is an empty store.
TrustStore load_trust_store_or_empty(const std::string& path);

// The store at `path`; a missing file is no store. Anything at `path` that
// is no regular file is refused without waiting on it.
std::optional<TrustStore> load_trust_store_if_present(const std::string& path);

// The entry for a key text: an OpenSSH "ssh-ed25519 BLOB [comment]" line or
// the Base64 of a raw 32-byte key (re-encoded canonically). Throws
// a plain CoreError ("public key is not ed25519", ...).
std::string normalize_public_key(std::string_view text);

// Inserts `entry`; true when it was not in the store yet.
bool add_entry(TrustStore& store, const std::string& entry);

// Writes the store to `path`, creating missing parent directories. The file
// is replaced atomically and keeps its permission bits; a failure leaves
// the previous file as it was.
void save_trust_store(const std::string& path, const TrustStore& store);

// "~/rest" becomes HOME joined with "rest" when HOME is set; any other
// path, or any path while HOME is unset, is returned unchanged.
std::string expand_home(const std::string& path);

// The key's fingerprint as `ssh-keygen -l` prints it ("SHA256:..."), for an
// entry that is the Base64 of a 32-byte key; nothing for any other text
// (a store may hold strings that are no key: they never match).
std::optional<std::string> entry_fingerprint(std::string_view entry);

// Comments that label store entries ("alice@laptop"). They live in a
// sidecar file beside the store, `{store}.comments`, a JSON object from
// entry to comment, so that the store itself stays the plain array older
// versions and other readers take. The sidecar only labels: nothing in it
// is ever read as trust, a label for a text that is no entry of the store
// is never shown, and a missing or damaged sidecar costs only the labels.
using TrustComments = std::map<std::string, std::string>;

std::string trust_comments_path(const std::string& store_path);

// The sidecar of the store at `store_path`; a missing file is no comments.
// A file that is no JSON object of strings throws a plain CoreError.
TrustComments load_trust_comments(const std::string& store_path);

// Replaces the sidecar atomically, as save_trust_store replaces the store.
void save_trust_comments(const std::string& store_path, const TrustComments& comments);

// The comment of an OpenSSH public key line, "ssh-ed25519 BLOB COMMENT":
// everything after the blob, trimmed; empty for a bare key or no comment.
// Control characters become "?", so that a label can never drive the
// terminal it is listed on.
std::string public_key_comment(std::string_view text);

// `text` fit to be shown on a terminal: every control character (C0, DEL
// and the C1 range U+0080..U+009F) becomes "?", and bytes that are no UTF-8
// become U+FFFD.
std::string printable(std::string_view text);

// Fails with "signing key {fingerprint} not in trust store (set
// ZU_TRUST_STORE to include it)" when there is a signer and a store and the store lacks its key.
void check_signer_trusted(const Signer& signer, const std::optional<TrustStore>& store);

// After a re-sign with a local key: adds its public key to the store at
// `path` (missing file = empty store) and, when new, saves the store and
// prints "Added signing key to trust store {path}\n". Agent identities and
// empty signers leave the store alone.
void add_signing_key_to_trust_store(const std::string& path, const Signer& signer,
                                    std::ostream& out);

}  // namespace zu
