/*
 * Reads one length-prefixed SSH wire string, checking bounds first so that a malformed length
 * throws instead of reading past the buffer.
 */
#include "signing/ssh_wire.h"

#include "zu/error.h"

namespace zu {

std::span<const uint8_t> read_ssh_string(std::span<const uint8_t> buffer, size_t& pos) {
  if (pos > buffer.size() || buffer.size() - pos < 4) throw CoreError::plain("ssh-agent parse len");
  uint32_t len = (uint32_t{buffer[pos]} << 24) | (uint32_t{buffer[pos + 1]} << 16) |
                 (uint32_t{buffer[pos + 2]} << 8) | buffer[pos + 3];
  // The earlier check guarantees four bytes remain, so this subtraction cannot wrap the way adding
  // len to pos could.
  if (buffer.size() - pos - 4 < len) throw CoreError::plain("ssh-agent parse body");
  auto out = buffer.subspan(pos + 4, len);
  pos += 4 + size_t{len};
  return out;
}

}  // namespace zu
