// Salted PBKDF2-HMAC-SHA256 hashes for monitor account passwords, stored as the text
// "pbkdf2-sha256$ITERATIONS$SALTHEX$HASHHEX", and constant-time verification against them.
#pragma once

#include <string>

namespace tracker {

class PasswordHash {
 public:
  static constexpr int kDefaultIterations = 200000;

  // A new hash text with a fresh random salt.
  static std::string create(const std::string& password, int iterations = kDefaultIterations);

  // True when stored is in the hash form (it may still be malformed).
  static bool isHashed(const std::string& stored);

  // Checks password against stored: a hash text is recomputed and compared, any other text
  // is taken as a password kept in the clear (older accounts). Constant time in the
  // password's content. A malformed hash text never matches.
  static bool verify(const std::string& password, const std::string& stored);

  // count random bytes as lower-case hexadecimal; throws std::runtime_error when the
  // system's random source fails.
  static std::string randomHex(int count);
};

}  // namespace tracker
