// Account password hashes: the stored form, verification, and texts that are not hashes.
#include "db/password_hash.h"

#include <gtest/gtest.h>

namespace tracker {
namespace {

// These tests pin how PasswordHash creates and checks stored passwords. A text that starts as a
// hash is parsed as scheme, iteration count, hex salt and hex digest; other text is compared as it
// stands.
TEST(PasswordHash, SaltedAndVerifiable) {
  const std::string a = PasswordHash::create("secret", 1000);
  const std::string b = PasswordHash::create("secret", 1000);
  EXPECT_NE(a, b);  // fresh salt each time
  // Searching from position 0 makes rfind a pure prefix test, and shows the requested count is
  // stored in the text.
  EXPECT_EQ(a.rfind("pbkdf2-sha256$1000$", 0), 0u);
  EXPECT_TRUE(PasswordHash::isHashed(a));
  EXPECT_TRUE(PasswordHash::verify("secret", a));
  EXPECT_TRUE(PasswordHash::verify("secret", b));
  EXPECT_FALSE(PasswordHash::verify("Secret", a));
  EXPECT_FALSE(PasswordHash::verify("", a));
}

// A fixed salt makes the digest reproducible, so this catches a wrong derivation that a create and
// verify round trip would miss.
TEST(PasswordHash, KnownVector) {
  // PBKDF2-HMAC-SHA256("password", "salt", 1 iteration), 32 bytes.
  const std::string stored =
      "pbkdf2-sha256$1$73616c74$120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b";
  EXPECT_TRUE(PasswordHash::verify("password", stored));
  EXPECT_FALSE(PasswordHash::verify("passwore", stored));
}

TEST(PasswordHash, PlainTextIsComparedExactly) {
  EXPECT_FALSE(PasswordHash::isHashed("hunter2"));
  EXPECT_TRUE(PasswordHash::verify("hunter2", "hunter2"));
  EXPECT_FALSE(PasswordHash::verify("hunter", "hunter2"));
  EXPECT_FALSE(PasswordHash::verify("hunter2 ", "hunter2"));
  EXPECT_TRUE(PasswordHash::verify("", ""));
}

TEST(PasswordHash, MalformedHashNeverMatches) {
  for (const char* stored : {"pbkdf2-sha256$", "pbkdf2-sha256$x$00$00", "pbkdf2-sha256$0$00$00",
                             "pbkdf2-sha256$10$zz$" , "pbkdf2-sha256$10$00$0011",
                             "pbkdf2-sha256$999999999999$00$00"}) {
    // The password equals the stored text, so a fallback to plain comparison would wrongly match
    // here.
    EXPECT_FALSE(PasswordHash::verify(stored, stored)) << stored;
    EXPECT_FALSE(PasswordHash::verify("", stored)) << stored;
  }
}

}  // namespace
}  // namespace tracker
