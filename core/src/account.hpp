// Contract ids, public keys and accounts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "archive/src/shapes.hpp"
#include "core/src/bytes.hpp"
#include "core/src/contract_id.hpp"

namespace tarvik {

struct PublicKey {
  std::uint8_t bytes[193];
};

// A contract or an external key holder. The in-memory form is the archived form: the tag byte,
// then 193 payload bytes, of which a contract uses the first 32. The bytes after a contract's
// id carry no meaning: zero where an account was decoded or built here, but as sent where an
// argument is read in place, so nothing compares or copies them.
struct Account {
  enum Tag : std::uint8_t { Contract = 0, External = 1 };
  std::uint8_t tag;
  std::uint8_t payload[193];

  static Account contract(const ContractId& id) {
    Account a{};
    a.tag = Contract;
    std::memcpy(a.payload, id.bytes, 32);
    return a;
  }
  static Account external(const PublicKey& key) {
    Account a{};
    a.tag = External;
    std::memcpy(a.payload, key.bytes, 193);
    return a;
  }
  // By tag first, then the bytes the variant uses.
  friend int compare(const Account& a, const Account& b) {
    if (a.tag != b.tag) return a.tag < b.tag ? -1 : 1;
    return compare_bytes(a.payload, b.payload, a.tag == Contract ? sizeof(ContractId) : sizeof(PublicKey));
  }
  friend bool operator==(const Account& a, const Account& b) {
    if (a.tag != b.tag) return false;
    return a.tag == Contract ? equal_bytes<sizeof(ContractId)>(a.payload, b.payload)
                             : equal_bytes<sizeof(PublicKey)>(a.payload, b.payload);
  }
  friend bool operator<(const Account& a, const Account& b) { return compare(a, b) < 0; }
};
static_assert(sizeof(Account) == 194);

}  // namespace tarvik

namespace tarvik::archive {
template <>
struct Layout<ContractId> : Plain<ContractId, 1> {};
template <>
struct Layout<PublicKey> : Plain<PublicKey, 1> {};
template <>
struct Layout<Account> : Tagged<Account, Variant<"Contract", ContractId>, Variant<"External", PublicKey>> {};
static_assert(offsetof(Account, payload) == Layout<Account>::payload_at);
}  // namespace tarvik::archive
