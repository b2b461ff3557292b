// The accounts and provisioners sequences are about: small pools, so that collisions and
// duplicates are frequent, and the generated ones of the preludes, disjoint from the pools.
#pragma once

#include <cstddef>

#include "tests/model/registry_model.hpp"

namespace tarvik::model {

Account pool_account(std::size_t i);
inline constexpr std::size_t kPoolAccounts = 8;
Provisioner pool_provisioner(std::size_t i);
inline constexpr std::size_t kPoolProvisioners = 10;

Account generated_account(std::size_t i);
Provisioner generated_provisioner(std::size_t i);
// One short of the limits: 338 operators do not list, a record with 339 provisioners does not
// fit its removal event, 340 provisioners or liquidations do not list.
inline constexpr std::size_t kPreludeSize = 337;

}  // namespace tarvik::model
