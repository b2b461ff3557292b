// The names of the archived types as the interface file and the export listing write them
// ("u64", "Pair<Account, u64>", "List<Provisioner>", "()"): `type_name<T>()`. A type without a
// name does not compile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/src/catalogue.hpp"

namespace tarvik::tool {

// The names by type; the compositions below build theirs from their members' names.
template <class T>
struct Named;
// Each row is a full specialization for one exact type, so a second row for the same type, even
// through an alias, is a redefinition error. The macro splits its arguments at commas, so a type
// such as Pair<A, B> can't be a row and needs a partial specialization like those below.
#define TARVIK_NAMED(T, text)                  \
  template <>                                  \
  struct Named<T> {                            \
    static std::string name() { return text; } \
  };
TARVIK_NAMED(Unit, "()")
TARVIK_NAMED(std::uint8_t, "u8")
TARVIK_NAMED(bool, "bool")
TARVIK_NAMED(std::uint32_t, "u32")
TARVIK_NAMED(std::uint64_t, "u64")
TARVIK_NAMED(archive::Str, "String")
TARVIK_NAMED(ContractId, "ContractId")
TARVIK_NAMED(PublicKey, "PublicKey")
TARVIK_NAMED(Account, "Account")
TARVIK_NAMED(Provisioner, "Provisioner")
TARVIK_NAMED(Capacity, "Capacity")
TARVIK_NAMED(FeeRate, "FeeRate")
TARVIK_NAMED(SyncData, "SyncData")
TARVIK_NAMED(OperatorInfo, "OperatorInfo")
TARVIK_NAMED(OperatorFeeRateKind, "OperatorFeeRateKind")
TARVIK_NAMED(OperatorFeeRate, "OperatorFeeRate")
TARVIK_NAMED(StakeFeeRateKind, "StakeFeeRateKind")
TARVIK_NAMED(StakeFeeRate, "StakeFeeRate")
TARVIK_NAMED(Feature, "Feature")
TARVIK_NAMED(LifecycleKind, "LifecycleKind")
TARVIK_NAMED(OperatorLifecycle, "OperatorLifecycle")
#undef TARVIK_NAMED

template <class T>
std::string type_name() {
  // The lookup waits until T is known, so it also finds the specializations declared further down.
  // T must match exactly: a const or reference type has no name here.
  return Named<T>::name();
}
template <class T>
struct Named<archive::Option<T>> {
  static std::string name() { return "Option<" + type_name<T>() + ">"; }
};
// Spelled "List", not "vector", so std::vector<std::uint8_t> gives "List<u8>".
template <class T>
struct Named<std::vector<T>> {
  static std::string name() { return "List<" + type_name<T>() + ">"; }
};
template <class A, class B>
struct Named<archive::Pair<A, B>> {
  // Members may be compositions themselves: Pair<Account, Option<std::uint64_t>> becomes
  // "Pair<Account, Option<u64>>".
  static std::string name() { return "Pair<" + type_name<A>() + ", " + type_name<B>() + ">"; }
};
template <class T>
struct Named<Change<T>> {
  static std::string name() { return "Change<" + type_name<T>() + ">"; }
};
template <class T>
struct Named<RuntimeUpdate<T>> {
  static std::string name() { return "RuntimeUpdate<" + type_name<T>() + ">"; }
};
// Matches only the form whose remaining template parameters keep their defaults; the
// pointer-holding OperatorUpdate that operators.cpp archives from isn't covered.
template <class T>
struct Named<OperatorUpdate<T>> {
  static std::string name() { return "OperatorUpdate<" + type_name<T>() + ">"; }
};
template <class T>
struct Named<ProvisionerUpdate<T>> {
  // Only the value type appears in the name, so T = bool gives "ProvisionerUpdate<bool>".
  static std::string name() { return "ProvisionerUpdate<" + type_name<T>() + ">"; }
};

}  // namespace tarvik::tool
