// What the client's tests share: a file's bytes, an archived value, contract ids and
// provisioners told apart by one byte.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include "archive/src/root.hpp"
#include "core/src/catalogue.hpp"
#include "sandbox/src/sandbox.hpp"

namespace tarvik::testing {

inline sandbox::Bytes file_bytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return sandbox::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <class T>
sandbox::Bytes archived(const T& value) {
  sandbox::Bytes out(archive::kArchiveLength);
  archive::Writer writer(out.data());
  std::uint32_t length = archive::write_root(writer, value);
  EXPECT_TRUE(writer.ok()) << "test value does not fit";
  out.resize(length);
  return out;
}

inline ContractId id_of(std::uint8_t tag) {
  ContractId id{};
  id.bytes[0] = tag;
  return id;
}

inline Provisioner provisioner(std::uint8_t n) {
  Provisioner p;
  std::memset(p.key.bytes, 0x33, sizeof p.key.bytes);
  p.key.bytes[0] = n;
  return p;
}

}  // namespace tarvik::testing
