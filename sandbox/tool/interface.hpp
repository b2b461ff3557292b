// The registry's interface for its callers, as one JSON document (the interface file,
// `tarvik_substrate.interface.json`): the module's identity and host imports, every export
// with its argument and result types, every type by name with its archived layout, the event
// topics with their payload types and attribute names, the hub query and every abort message.
// Generated from the export table, the layout descriptions, the event catalogue and the message
// catalogue, and from the module itself (its hash, buffer, imports and exports); never written
// by hand. docs/interface.md explains its form.
#pragma once

#include <string>

#include "sandbox/tool/json_codec.hpp"

namespace tarvik::tool {

// The form's version, the first member of every interface file.
inline constexpr int kInterfaceVersion = 1;

// The interface of `module` (the registry built from this tree); false with `problem` set when
// the bytes are not that module (its exports or imports differ from what the tables say).
bool describe_interface(const Bytes& module, Json& out, Problem& problem);

// The interface file's text: JSON with two-space indentation, where every object or array
// that fits on one line of at most 110 characters stays on one, and a final newline.
std::string interface_text(const Json& interface);

}  // namespace tarvik::tool
