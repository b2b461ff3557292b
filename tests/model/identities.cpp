/*
 * Maps an index to a fixed account or provisioner, so that equal indexes give equal identities.
 * The pool functions wrap the index and return edge cases of the byte order, while the generated
 * ones write the index into the bytes after a first byte that the pools do not use.
 */
#include "tests/model/identities.hpp"

#include <cstring>

namespace tarvik::model {

Account pool_account(std::size_t i) {
  ContractId id{};
  PublicKey key{};
  switch (i % 8) {
    case 0:
      return Account::contract(id);  // all zero, like the initial manager and treasury
    case 1:
      id.bytes[0] = 1;
      return Account::contract(id);
    case 2:
      id.bytes[0] = 1;
      id.bytes[31] = 2;
      return Account::contract(id);
    case 3:
      std::memset(id.bytes, 0xFF, 32);
      return Account::contract(id);
    case 4:
      return Account::external(key);  // sorts after every contract
    case 5:
      // 0x7F and 0x80 are neighbours as unsigned bytes but would swap places in a signed
      // comparison.
      key.bytes[0] = 0x7F;
      return Account::external(key);
    case 6:
      key.bytes[0] = 0x80;
      return Account::external(key);
    default:
      key.bytes[0] = 0x80;
      key.bytes[192] = 1;
      return Account::external(key);
  }
}

Provisioner pool_provisioner(std::size_t i) {
  // The entries 0 and 1, 3 and 4, and 6 and 7 share their first byte, so a comparison must look
  // further in to separate them.
  static const std::uint8_t firsts[] = {0x00, 0x00, 0x7F, 0x80, 0x80, 0xFF, 0x10, 0x10, 0x01, 0xFE};
  Provisioner p{};
  p.key.bytes[0] = firsts[i % 10];
  if (i % 10 == 1 || i % 10 == 4) p.key.bytes[192] = 1;  // differs in the last byte only
  if (i % 10 == 7) p.key.bytes[96] = 0x80;
  if (i % 10 == 9) std::memset(p.key.bytes + 1, 0xFF, 192);
  return p;
}

Account generated_account(std::size_t i) {
  if (i % 2 == 0) {
    ContractId id{};
    id.bytes[0] = 0x40;
    // High byte first, so the byte order follows i: 300 gives 0x01, 0x2C. Values repeat from 65536
    // on.
    id.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    id.bytes[2] = static_cast<std::uint8_t>(i);
    return Account::contract(id);
  }
  PublicKey key{};
  key.bytes[0] = 0x40;
  key.bytes[1] = static_cast<std::uint8_t>(i >> 8);
  key.bytes[2] = static_cast<std::uint8_t>(i);
  key.bytes[100] = 0x55;
  return Account::external(key);
}
Provisioner generated_provisioner(std::size_t i) {
  Provisioner p{};
  std::memset(p.key.bytes, 0x11, sizeof p.key.bytes);
  p.key.bytes[0] = 0x20;
  p.key.bytes[1] = static_cast<std::uint8_t>(i >> 8);
  p.key.bytes[2] = static_cast<std::uint8_t>(i);
  return p;
}

}  // namespace tarvik::model
