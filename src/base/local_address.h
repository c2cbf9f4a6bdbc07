// Finds this host's IPv4 address: the first address the resolver gives for the host name.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace tracker {

// The address in network byte order, or a short description of why there is none.
Result<uint32_t> localAddress();

}  // namespace tracker
