// The SSH agent client: one request of the agent protocol, the sign
// request, sent over the Unix-domain socket named by SSH_AUTH_SOCK. The key
// to sign with is chosen locally from the public key file beside the
// configured key path; the agent's identities are never listed.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "zu/signature_record.h"
#include "zu/signer.h"

namespace zu {

// How long one agent exchange may wait for the socket before giving up.
inline constexpr std::chrono::milliseconds kAgentTimeout{30000};

// Responses longer than this are refused before anything is allocated.
inline constexpr uint32_t kAgentMaxResponse = 256 * 1024;

// The identity for a key path: SSH_AUTH_SOCK and the Ed25519 key of the
// path's ".pub" file. Makes no connection. Throws a plain CoreError.
AgentIdentity agent_identity_for(const std::string& key_path);

// Asks the agent to sign `message` with the identity's key. Throws
// a plain CoreError ("connect ssh-agent: ...", "ssh-agent sign failed", ...).
Signature agent_sign(const AgentIdentity& identity, std::span<const uint8_t> message,
                     std::chrono::milliseconds timeout = kAgentTimeout);

}  // namespace zu
