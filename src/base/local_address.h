// Finds this host's IPv4 address: the first address the resolver gives for the host name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tracker {

// The address in network byte order, or nothing with a short description of the failure.
std::optional<uint32_t> localAddress(std::string* failure = nullptr);

}  // namespace tracker
