// The accounts with which other devices reach the library: rows of `users`
// in the primary library's library.db, their passwords stored as Argon2id PHC
// strings (passwords.h). A password change raises the account's
// credential_version, which ends every token issued before it.
//
// Who may do what to an account is the caller's to decide; this store keeps
// the rows and their rules. Refusals are util::DomainError; a failing
// connection or statement passes as the SQLite or pool error it is. Every
// function is blocking (and those that hash or verify are costly).
#pragma once

#include "services/context.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::services::accounts {

// An account as listed (no password).
struct Account {
  std::int64_t id = 0;
  std::string username;
  bool is_active = false;
  std::string access_level;
  bool can_write = false;
  std::optional<std::string> created_at;
  std::optional<std::string> last_login;
};

// Nothing when `level` is one of localhost, local_network, public; else
// throws Invalid "access_level must be one of localhost, local_network,
// public".
void validate_access_level(const std::string& level);

// Every account by username. A row that cannot be read is left out and a
// failing step ends the list: a partial list beats none for an overview.
std::vector<Account> list_accounts(const ServiceContext& context);

// Throws NotFound "User not found" (also when the row cannot be read).
Account get_account(const ServiceContext& context, std::int64_t id);

struct NewAccount {
  std::string username;
  std::string password;
  std::string access_level = "local_network";
  bool can_write = false;
};

// Password policy, then access level: the refusals of create_account before
// any work, for callers that check on the spot.
void check_new_account(const NewAccount& account);

// Creates an active account; its id. Throws what check_new_account throws,
// then Invalid "Username already exists" (or the insert's own uniqueness
// error when the name could not be looked up first).
std::int64_t create_account(const ServiceContext& context, const NewAccount& account);

struct AccountChanges {
  std::optional<std::string> password;
  std::optional<bool> is_active;
  std::optional<std::string> access_level;
  std::optional<bool> can_write;
};

// Password policy, access level, then Invalid "No fields to update".
void check_account_changes(const AccountChanges& changes);

// Applies `changes` to account `id`. With `current_password`, only over the
// stored password it matches (checked like a login): a change that came in
// between wins. Throws what check_account_changes throws, then NotFound
// "User not found", Forbidden "Current password is incorrect".
void update_account(const ServiceContext& context, std::int64_t id, const AccountChanges& changes,
                    const std::optional<std::string>& current_password = std::nullopt);

// Throws NotFound "User not found".
void delete_account(const ServiceContext& context, std::int64_t id);

// The account that may log in now.
struct LoginAccount {
  std::int64_t id = 0;
  std::string username;
  std::string access_level;
  bool can_write = false;
  std::int64_t credential_version = 0;
};

// Checks `password` against the account `username` and stamps its
// last_login. The password is verified first, also for unknown names and
// disabled accounts, so that neither the refusal nor its timing tells a
// guesser more than "wrong". Throws Unauthorized "Invalid username or
// password", "Account is disabled".
LoginAccount authenticate(const ServiceContext& context, const std::string& username, const std::string& password);

}  // namespace quillmarsh::services::accounts
