// Reading the agent's answer to a sign request, apart from the socket that
// carried it, so that it can be checked on bytes alone.
#pragma once

#include <cstdint>
#include <span>

#include "zu/signature_record.h"
#include "zu/signer.h"

namespace zu {

// The signature in `response` (the message body after its length prefix):
// SIGN_RESPONSE holding an "ssh-ed25519" signature blob whose signature
// verifies for `message` under the identity's key. Throws
// a plain CoreError ("ssh-agent sign failed", "ssh-agent parse len", ...).
Signature parse_agent_sign_response(std::span<const uint8_t> response,
                                    const AgentIdentity& identity,
                                    std::span<const uint8_t> message);

}  // namespace zu
