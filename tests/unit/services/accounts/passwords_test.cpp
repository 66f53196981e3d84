// The password policy new account passwords must meet.
#include "services/accounts/passwords.h"

#include "util/domain_error.h"

#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

// A null refusal marks a password that must pass. Otherwise the row holds the whole text of the
// one message expected, so a row that breaks several rules also fixes which is reported first.
TEST(UsersAccounts, PasswordPolicy) {
  struct Case {
    const char* password;
    const char* refusal;  // null: accepted
  };
  // The empty password breaks every rule yet gets the length message, so length is checked first.
  const Case cases[] = {
      {"Passw0rd", nullptr},
      {"Pas0rd\xC3\xA9", "Password must be at least 8 characters"},  // 7 characters in 8 bytes
      {"\xC3\x89tude1abc", nullptr},                                 // an accented capital counts
      {"passw0rd\xC3\xA9", "Password must contain at least one uppercase letter"},
      {"PASSWORD1", "Password must contain at least one lowercase letter"},
      {"Passwordx", "Password must contain at least one number"},
      {"Password\xD9\xA3", "Password must contain at least one number"},  // Arabic-Indic three
      {"", "Password must be at least 8 characters"},
  };
  for (const auto& c : cases) {
    if (!c.refusal) {
      EXPECT_NO_THROW(services::accounts::validate_password(c.password)) << c.password;
      // Keeps a null refusal from reaching the comparison below.
      continue;
    }
    try {
      services::accounts::validate_password(c.password);
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the later rows still run.
      ADD_FAILURE() << c.password << " was accepted";
    } catch (const util::DomainError& error) {
      EXPECT_EQ(error.kind(), util::DomainError::Kind::Invalid);
      EXPECT_EQ(error.message(), c.refusal) << c.password;
    }
  }
}

}  // namespace
