#pragma once
// The reuse of derived SCRAM keys (scram_keys.cpp), as its tests see it.

#include <cstdint>

namespace pg::detail {

// Salted-password derivations run so far in this process.
std::uint64_t SaltedPasswordDerivations();

}  // namespace pg::detail
