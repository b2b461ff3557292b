// Decoding of event payloads. A payload does not say which shape it has: the topic narrows
// the candidates, and the shape whose decoded attribute is one of its own names (with every
// string inside the payload) is the one that was written.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "sandbox/tool/json_codec.hpp"

namespace tarvik::tool {

// {"topic": .., "attribute": .., "subattribute": .., "change": {..}, "operator"/"provisioner": ..}
// (lifecycle events: "kind", "operator", "info"). A payload that fits no shape of its topic
// comes back as {"topic": .., "undecoded": "<hex>"}.
Json decode_event(std::string_view topic, std::span<const std::uint8_t> payload);

// An event with the name of the contract that emitted it: {"source", ...} and the decoded
// event when the registry emitted it; another contract's payload is not known to the tool:
// {"source", "topic", "payload_hex"}.
Json source_event(const std::string& source, bool from_registry, std::string_view topic,
                  std::span<const std::uint8_t> payload);
// compact(source_event(..)), appended to `out` straight from the payload.
void write_source_event(std::string& out, std::string_view source, bool from_registry, std::string_view topic,
                        std::span<const std::uint8_t> payload);

// Whether a decoded event concerns the operator (its subject) or the provisioner (its
// subject, its changed value or one of the provisioners in a lifecycle record).
bool concerns_operator(const Json& event, const Json& account);
bool concerns_provisioner(const Json& event, const Json& provisioner);

}  // namespace tarvik::tool
