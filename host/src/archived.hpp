// Archiving into the buffer: the one way results, call arguments and the payloads written at
// run time get there (an announcement over a compile-time image is `host::announce`).
#pragma once

#include <cstdint>

#include "archive/src/root.hpp"
#include "host/src/abort.hpp"
#include "host/src/buffer.hpp"

namespace tarvik::host {

// Archives `value` into the buffer from offset 0 and returns its length; a value that does not
// fit aborts with "<context>: <writer error>". A value without out-of-line data always fits
// and needs no writer.
template <class T>
std::uint32_t archive_or_abort(const T& value, const char* context) {
  if constexpr (archive::Layout<T>::pending == 0) {
    return archive::write_inline_root(buffer(), value);
  } else {
    archive::Writer writer(buffer());
    std::uint32_t length = archive::write_root(writer, value);
    if (!writer.ok()) abort_write(context, writer.error());
    return length;
  }
}

}  // namespace tarvik::host
