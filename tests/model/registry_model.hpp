// An independent model of the registry: standard containers and the behaviour of every
// export, written from what each call must do (not from the module's code). Given a call, it
// answers what the module must answer: the result bytes or the exact abort message, and the
// events. Values are archived with the shared archive writer, which has its own tests.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/src/text.hpp"
#include "core/src/catalogue.hpp"

namespace tarvik::model {

using Bytes = std::vector<std::uint8_t>;

// Who calls, as the authorisation sees it.
enum class Caller : std::uint8_t {
  Pool,            // the pool contract directly
  PoolDeep,        // the pool contract, with a longer call stack behind it
  PoolViaEntry,    // the pool contract through the entry contract
  ExternalTx,      // the entry contract alone: an external transaction
  EntryFromOther,  // the entry contract called by another contract
  OtherContract,   // a contract that is not the pool
  None,            // no calling contract
};
inline constexpr int kCallers = 7;

// What the hub answers to the query for "pool".
enum class Hub : std::uint8_t {
  KnowsPool,
  KnowsOtherPool,  // "pool" is registered as the other contract (Caller::OtherContract)
  KnowsNoPool,
  Panics,
  OutOfGas,
  DoesNotExist,
  ShortAnswer,  // a 5-byte answer
};
inline constexpr int kHubs = 7;
// The message the hub panics with (escapes included, to check the rendering).
inline constexpr char kHubPanic[] = "no \"pool\" \\ here\n";

// The argument of one call, in decoded form; each export reads the members its type needs.
struct Arguments {
  Account account{};
  Provisioner provisioner{};
  std::uint64_t value = 0;
  std::uint8_t byte = 0;  // constraint, feature or fee-rate kind tag
  FeeRate rate{};
  SyncData sync{};
  OperatorInfo info{};
  ContractId id{};
};

struct Expected {
  bool ok = false;
  Bytes result;         // when ok
  std::string message;  // when not
  std::vector<std::pair<std::string, Bytes>> events;
};

class RegistryModel {
 public:
  RegistryModel();

  // Runs export `name` with `args` from `caller` while the hub answers `hub`; changes the
  // model's state only when the call succeeds.
  Expected apply(const std::string& name, const Arguments& args, Caller caller, Hub hub);
  bool handles(const std::string& name) const;

  // Keys as 194- and 193-byte strings, in the orders the registry lists them.
  using AccountKey = std::array<std::uint8_t, 194>;
  using ProvisionerKey = std::array<std::uint8_t, 193>;
  struct AccountLess {
    bool operator()(const AccountKey& a, const AccountKey& b) const;
  };
  struct Operator {
    Account account;
    OperatorInfo info;
  };

  const std::map<AccountKey, Operator, AccountLess>& operators() const { return operators_; }
  const std::map<ProvisionerKey, AccountKey>& assignments() const { return assignments_; }
  const std::map<ProvisionerKey, std::uint64_t>& liquidations() const { return liquidations_; }
  // Problems with the model's own invariants (empty when sound).
  std::string self_check() const;

  static AccountKey key_of(const Account& account);
  static ProvisionerKey key_of(const Provisioner& provisioner);

 private:
  std::optional<std::string> refusal(Caller caller, Hub hub) const;
  Expected mutate(const std::string& name, const Arguments& args);
  Expected query(const std::string& name, const Arguments& args) const;

  FeeRate deposit_{1, 400};
  FeeRate reward_{1, 10};
  std::uint64_t active_stake_ = 0;
  std::uint64_t sync_block_height_ = 0;
  Account manager_{};
  Account treasury_{};
  bool maintenance_ = false;
  bool synchronization_ = false;
  std::map<AccountKey, Operator, AccountLess> operators_;
  std::map<ProvisionerKey, AccountKey> assignments_;
  std::map<ProvisionerKey, std::uint64_t> liquidations_;
};

// The archived image of `value` as the module writes a result or payload, or the writer's
// error rendered as the module renders it.
struct Archived {
  bool ok = false;
  Bytes bytes;
  std::string error;
};
template <class T>
Archived archive_value(const T& value) {
  Archived out;
  out.bytes.resize(archive::kArchiveLength);
  archive::Writer writer(out.bytes.data());
  std::uint32_t length = archive::write_root(writer, value);
  if (!writer.ok()) {
    char text[256];
    archive::Text rendered(text, sizeof text);
    archive::render(rendered, writer.error());
    out.error.assign(text, rendered.size());
    out.bytes.clear();
    return out;
  }
  out.ok = true;
  out.bytes.resize(length);
  return out;
}

}  // namespace tarvik::model
