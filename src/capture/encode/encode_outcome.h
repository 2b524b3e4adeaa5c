#pragma once
// What one encode or drain step took out of an encoder: the packets, and the error that ended
// the step early, if any. Packets taken out before an error are kept, so a failing step never
// loses access units the encoder has already handed over.

#include <optional>
#include <string>
#include <vector>

#include "capture/encode/encoded_packet.h"

namespace vedur::capture::encode {

struct EncodeOutcome {
  std::vector<EncodedPacket> packets;
  std::optional<std::string> error;

  bool ok() const { return !error.has_value(); }
};

}  // namespace vedur::capture::encode
