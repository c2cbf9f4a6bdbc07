// The list of cooperating trackers: downloaded from a URL at start-up and parsed into
// IPv4 addresses (host order, first octet most significant). Ports in the list are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace tracker {

// Saves the content behind url (http://, https://, file://) to fileName. Fails on any error,
// an HTTP error status included. A server that stops answering is given up after timeoutSeconds.
Status downloadToFile(const std::string& url, const std::string& fileName, long timeoutSeconds = 30);

// Parses entries a.b.c.d:port, each ended by ';', after dropping every character other than
// digits, '.', ':' and ';'.
std::vector<uint32_t> parseTrackerList(const std::string& text);

// The dotted form of a host-order address ("%d.%d.%d.%d").
std::string dottedAddress(uint32_t hostOrder);

// Reads fileName (an unreadable file gives the empty list), deletes it and parses it.
std::vector<uint32_t> readTrackerListFile(const std::string& fileName);

}  // namespace tracker
