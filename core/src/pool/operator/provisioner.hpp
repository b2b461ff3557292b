// A provisioner, identified by its key; ordered byte-wise.
#pragma once

#include "core/src/account.hpp"

namespace tarvik {

struct Provisioner {
  PublicKey key;
  friend int compare(const Provisioner& a, const Provisioner& b) {
    return compare_bytes(a.key.bytes, b.key.bytes, sizeof(Provisioner));
  }
  friend bool operator==(const Provisioner& a, const Provisioner& b) {
    return equal_bytes<sizeof(Provisioner)>(a.key.bytes, b.key.bytes);
  }
  friend bool operator<(const Provisioner& a, const Provisioner& b) { return compare(a, b) < 0; }
};
// Both comparisons read sizeof(Provisioner) bytes starting at key.bytes, so the key must stay the
// only member, with no padding. Another field would carry them past the key; this check stops the
// build first.
static_assert(sizeof(Provisioner) == 193);

}  // namespace tarvik

template <>
struct tarvik::archive::Layout<tarvik::Provisioner> : Plain<tarvik::Provisioner, 1> {};
