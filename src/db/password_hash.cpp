/*
 * Turns passwords into salted PBKDF2-HMAC-SHA256 strings and checks passwords against them. A
 * string holds the prefix, the iteration count, the salt and the hash, separated by "$", with the
 * last two in hex. Checking reads the count and salt back from the string, so strings made with
 * different counts can be verified side by side.
 */
#include "db/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace tracker {

namespace {

// The closing "$" belongs to the prefix, so what follows it starts directly with the iteration
// count.
const char kPrefix[] = "pbkdf2-sha256$";
constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;
// Bounds the work a stored string can ask of one check, and fits an int, to which the count is
// cast.
constexpr long kMaxIterations = 100000000;

std::string toHex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Refuses empty text, an odd length and any non-hex character; after a false return, out may hold
// the bytes decoded so far. "4f" becomes 4 * 16 + 15 = 79.
bool fromHex(const std::string& hex, std::vector<unsigned char>& out) {
  if (hex.empty() || hex.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexValue(hex[i]);
    const int lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

// out must have room for kHashBytes bytes.
bool derive(const std::string& password, const unsigned char* salt, size_t saltLen,
            int iterations, unsigned char* out) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                           static_cast<int>(saltLen), iterations, EVP_sha256(), kHashBytes,
                           out) == 1;
}

}  // namespace

// The text is twice as long as count: 16 random bytes give 32 characters.
std::string PasswordHash::randomHex(int count) {
  std::vector<unsigned char> bytes(static_cast<size_t>(count));
  if (RAND_bytes(bytes.data(), count) != 1) throw std::runtime_error("RAND_bytes failed");
  return toHex(bytes.data(), bytes.size());
}

// A fresh salt makes two calls with the same password return different strings. iterations should
// lie in 1 to kMaxIterations, the range verify() accepts. With a six-digit count the result is 14
// + 6 + 1 + 32 + 1 + 64 = 118 characters.
std::string PasswordHash::create(const std::string& password, int iterations) {
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, kSaltBytes) != 1) throw std::runtime_error("RAND_bytes failed");
  unsigned char hash[kHashBytes];
  if (!derive(password, salt, kSaltBytes, iterations, hash)) {
    throw std::runtime_error("PKCS5_PBKDF2_HMAC failed");
  }
  return std::string(kPrefix) + std::to_string(iterations) + "$" + toHex(salt, kSaltBytes) +
         "$" + toHex(hash, kHashBytes);
}

bool PasswordHash::isHashed(const std::string& stored) {
  return stored.rfind(kPrefix, 0) == 0;
}

// Text without the prefix is compared as the password itself; prefixed text is parsed and the hash
// derived again, and any malformed part gives false rather than an exception.
bool PasswordHash::verify(const std::string& password, const std::string& stored) {
  if (!isHashed(stored)) {
    // Compare digests so that the time taken does not depend on where the texts differ,
    // nor on their lengths.
    unsigned char a[SHA256_DIGEST_LENGTH];
    unsigned char b[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), a);
    SHA256(reinterpret_cast<const unsigned char*>(stored.data()), stored.size(), b);
    return CRYPTO_memcmp(a, b, SHA256_DIGEST_LENGTH) == 0;
  }
  const std::string rest = stored.substr(sizeof(kPrefix) - 1);
  const auto d1 = rest.find('$');
  if (d1 == std::string::npos) return false;
  const auto d2 = rest.find('$', d1 + 1);
  if (d2 == std::string::npos) return false;
  const std::string iterText = rest.substr(0, d1);
  // Digits only, because strtol would also take a sign or leading blanks; nine of them at most, so
  // the value stays within a 32-bit long.
  if (iterText.empty() || iterText.size() > 9 ||
      iterText.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const long iterations = std::strtol(iterText.c_str(), nullptr, 10);
  if (iterations < 1 || iterations > kMaxIterations) return false;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> expected;
  // In "1000$ab$cd" d1 is 4 and d2 is 7, so the salt is the 7 - 4 - 1 = 2 characters from position
  // 5.
  if (!fromHex(rest.substr(d1 + 1, d2 - d1 - 1), salt)) return false;
  // The length must match before the final comparison, which reads kHashBytes bytes from expected.
  if (!fromHex(rest.substr(d2 + 1), expected) || expected.size() != kHashBytes) return false;
  unsigned char actual[kHashBytes];
  if (!derive(password, salt.data(), salt.size(), static_cast<int>(iterations), actual)) {
    return false;
  }
  return CRYPTO_memcmp(actual, expected.data(), kHashBytes) == 0;
}

}  // namespace tracker
