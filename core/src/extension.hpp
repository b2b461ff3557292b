// The message helper: every check message of a component reaches the host as
// "[" + component + "] " + message.
#pragma once

#include "archive/src/text.hpp"

namespace tarvik::extension {

inline void write_message(archive::Text& text, const char* component, const char* message) {
  text.put("[").put_cstr(component).put("] ").put_cstr(message);
}

}  // namespace tarvik::extension
