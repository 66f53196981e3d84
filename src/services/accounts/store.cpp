/*
 * Keeps the accounts as rows of the users table, reached through connections borrowed from the
 * primary library's pool. Input is checked before a connection is taken, and no connection is held
 * while a password is hashed or verified. So authenticate, and update_account when given a current
 * password, work in two stages: read the stored hash and return the connection, verify, then
 * borrow again to write. What was read may be outdated by then, which update_account guards
 * against by repeating the verified hash in its WHERE clause.
 */
#include "services/accounts/store.h"

#include "services/accounts/passwords.h"
#include "services/events.h"
#include "util/domain_error.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <array>
#include <chrono>
#include <string_view>
#include <variant>

namespace quillmarsh::services::accounts {
namespace {

using util::DomainError;

constexpr std::array<std::string_view, 3> ACCESS_LEVELS = {"localhost", "local_network", "public"};

constexpr std::string_view CURRENT_PASSWORD_INCORRECT = "Current password is incorrect";

// read_account takes these columns by position, so the order here and the indexes there must
// change together. The line break and spaces at the end separate the list from the FROM that
// callers append.
constexpr const char* USER_COLUMNS =
    "SELECT id, username, is_active, access_level, can_write, created_at, last_login\n"
    "        ";

const db::DbPool& library_pool(const ServiceContext& context) { return context.libraries.primary()->pool(); }

std::string now_timestamp() { return events::format_timestamp(std::chrono::system_clock::now()); }

std::optional<std::string> nullable_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

// The columns of USER_COLUMNS as an account.
Account read_account(SQLite::Statement& row) {
  // The statement must stand on a row, that is, executeStep must just have returned true.
  Account account;
  account.id = row.getColumn(0).getInt64();
  account.username = row.getColumn(1).getString();
  account.is_active = row.getColumn(2).getInt64() != 0;
  account.access_level = row.getColumn(3).getString();
  account.can_write = row.getColumn(4).getInt64() != 0;
  // The two timestamps may be NULL and then stay empty: create_account writes no last_login, which
  // authenticate stamps later.
  account.created_at = nullable_text(row.getColumn(5));
  account.last_login = nullable_text(row.getColumn(6));
  return account;
}

DomainError user_not_found() { return DomainError::not_found("User not found"); }

}  // namespace

void validate_access_level(const std::string& level) {
  for (auto known : ACCESS_LEVELS)
    if (level == known) return;
  throw DomainError::invalid("access_level must be one of localhost, local_network, public");
}

std::vector<Account> list_accounts(const ServiceContext& context) {
  auto connection = library_pool(context).get();
  SQLite::Statement query(*connection, std::string(USER_COLUMNS) + "FROM users ORDER BY username");
  std::vector<Account> accounts;
  // Stepping and reading are caught apart. After a failed step there is no row to go on from, so
  // the loop ends with what it has; a row that fails in read_account is dropped and the next step
  // moves past it. Preparing the query lies outside both, so that error reaches the caller.
  while (true) {
    try {
      if (!query.executeStep()) break;
    } catch (const SQLite::Exception&) {
      break;
    }
    try {
      accounts.push_back(read_account(query));
    } catch (const SQLite::Exception&) {
    }
  }
  return accounts;
}

Account get_account(const ServiceContext& context, std::int64_t id) {
  auto connection = library_pool(context).get();
  // A failed prepare, bind, step or read ends in the same refusal as a missing row. Borrowing the
  // connection is outside the try, so a pool error still passes through.
  try {
    SQLite::Statement query(*connection, std::string(USER_COLUMNS) + "FROM users WHERE id = ?1");
    query.bind(1, id);
    if (query.executeStep()) return read_account(query);
  } catch (const SQLite::Exception&) {
  }
  throw user_not_found();
}

void check_new_account(const NewAccount& account) {
  validate_password(account.password);
  validate_access_level(account.access_level);
}

std::int64_t create_account(const ServiceContext& context, const NewAccount& account) {
  check_new_account(account);
  // Hashed before the connection is borrowed, so that waiting for a hashing slot does not keep one
  // from others.
  const auto password_hash = hash_password(account.password);
  auto connection = library_pool(context).get();
  try {
    SQLite::Statement taken(*connection, "SELECT COUNT(*) FROM users WHERE username = ?1");
    taken.bind(1, account.username);
    // This lookup only gives the clearer message. Two creations of the same name can both count 0
    // here; the insert then decides between them, and the later one gets its SQLite error.
    if (taken.executeStep() && taken.getColumn(0).getInt64() > 0)
      throw DomainError::invalid("Username already exists");
  } catch (const SQLite::Exception&) {
    // The insert below meets the same uniqueness rule and reports it.
  }
  SQLite::Statement insert(*connection,
                           "INSERT INTO users (username, password_hash, is_active, access_level, can_write, "
                           "created_at)\n"
                           "        VALUES (?1, ?2, 1, ?3, ?4, ?5)");
  insert.bind(1, account.username);
  insert.bind(2, password_hash);
  insert.bind(3, account.access_level);
  insert.bind(4, account.can_write ? 1 : 0);
  insert.bind(5, now_timestamp());
  insert.exec();
  // SQLite keeps the last row id per connection, so it has to be read from the one that inserted,
  // while it is still held.
  return connection->getLastInsertRowid();
}

void check_account_changes(const AccountChanges& changes) {
  if (changes.password) validate_password(*changes.password);
  if (changes.access_level) validate_access_level(*changes.access_level);
  // Presence counts, not value: is_active set to false is a change. With no field at all,
  // update_account would build an UPDATE with an empty SET list, which is not valid SQL.
  if (!changes.password && !changes.is_active && !changes.access_level && !changes.can_write)
    throw DomainError::invalid("No fields to update");
}

void update_account(const ServiceContext& context, std::int64_t id, const AccountChanges& changes,
                    const std::optional<std::string>& current_password) {
  check_account_changes(changes);
  // Filled only once the current password has been verified; from then on it adds the hash
  // condition to the UPDATE and selects the refusal when no row matches.
  std::optional<std::string> confirmed_hash;
  if (current_password) {
    std::string stored;
    {
      // Given back before the costly verification, which may wait for a slot.
      auto connection = library_pool(context).get();
      SQLite::Statement query(*connection, "SELECT password_hash FROM users WHERE id = ?1");
      query.bind(1, id);
      if (!query.executeStep()) throw user_not_found();
      stored = query.getColumn(0).getString();
    }
    if (!verify_password(stored, *current_password))
      throw DomainError::forbidden(std::string(CURRENT_PASSWORD_INCORRECT));
    confirmed_hash = std::move(stored);
  }

  using Value = std::variant<std::string, bool>;
  std::vector<Value> values;
  std::string assignments;
  // Each placeholder takes its number from the value's place in `values`, so the text and the
  // binding loop below stay in step. Changing password and can_write gives "password_hash = ?1,
  // credential_version = credential_version + 1, can_write = ?2"; the id is then ?3 and the
  // confirmed hash ?4.
  auto assign = [&](const char* column, Value value) {
    values.push_back(std::move(value));
    if (!assignments.empty()) assignments += ", ";
    assignments += column;
    assignments += " = ?" + std::to_string(values.size());
  };
  if (changes.password) {
    // The new hash and the raised credential_version go into one statement, so neither can be
    // stored without the other. The increment binds no value and leaves the numbering alone.
    assign("password_hash", hash_password(*changes.password));
    // Every token issued before now stops working.
    assignments += ", credential_version = credential_version + 1";
  }
  if (changes.is_active) assign("is_active", *changes.is_active);
  if (changes.access_level) assign("access_level", *changes.access_level);
  if (changes.can_write) assign("can_write", *changes.can_write);

  auto connection = library_pool(context).get();
  std::string sql = "UPDATE users SET " + assignments + " WHERE id = ?" + std::to_string(values.size() + 1);
  // Only over the password just verified: a change that came in between wins.
  if (confirmed_hash) sql += " AND password_hash = ?" + std::to_string(values.size() + 2);
  SQLite::Statement update(*connection, sql);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    // Flags are bound as 1 or 0, the form in which read_account and authenticate read them back.
    if (const auto* text = std::get_if<std::string>(&values[i]))
      update.bind(index, *text);
    else
      update.bind(index, std::get<bool>(values[i]) ? 1 : 0);
  }
  update.bind(static_cast<int>(values.size() + 1), id);
  if (confirmed_hash) update.bind(static_cast<int>(values.size() + 2), *confirmed_hash);
  // SQLite counts a matched row even when its values stay the same, so 0 means that no row
  // matched. With a confirmed hash the row existed a moment ago, so its password was changed or it
  // was deleted since; both are answered as a wrong current password.
  if (update.exec() == 0) {
    if (confirmed_hash) throw DomainError::forbidden(std::string(CURRENT_PASSWORD_INCORRECT));
    throw user_not_found();
  }
}

void delete_account(const ServiceContext& context, std::int64_t id) {
  auto connection = library_pool(context).get();
  SQLite::Statement remove(*connection, "DELETE FROM users WHERE id = ?1");
  remove.bind(1, id);
  if (remove.exec() == 0) throw user_not_found();
}

LoginAccount authenticate(const ServiceContext& context, const std::string& username, const std::string& password) {
  // Holds the hash and the active flag beside the account, so that the LoginAccount handed out
  // carries neither.
  struct Stored {
    LoginAccount account;
    std::string password_hash;
    bool is_active = false;
  };
  std::optional<Stored> stored;
  {
    // Given back before the costly verification, which may wait for a slot.
    auto connection = library_pool(context).get();
    try {
      SQLite::Statement query(*connection,
                              "SELECT id, username, password_hash, is_active, access_level, can_write, "
                              "credential_version FROM users WHERE username = ?1");
      query.bind(1, username);
      if (query.executeStep()) {
        // The fields are filled in the order of the structs, not of the SELECT: columns 2 and 3,
        // the hash and the active flag, come last.
        stored = Stored{{query.getColumn(0).getInt64(), query.getColumn(1).getString(),
                         query.getColumn(4).getString(), query.getColumn(5).getInt64() != 0,
                         query.getColumn(6).getInt64()},
                        query.getColumn(2).getString(),
                        query.getColumn(3).getInt64() != 0};
      }
    } catch (const SQLite::Exception&) {
      // A failed read is treated like an unknown name: it still goes through the verification
      // below and gets the same refusal.
      stored.reset();
    }
  }

  // The view points into `stored`, which therefore must not be changed or moved from before
  // verify_password returns.
  const std::string_view hash = stored ? std::string_view(stored->password_hash) : UNKNOWN_ACCOUNT_HASH;
  const bool matches = verify_password(hash, password);
  // A missing account is refused whatever the verification says. The disabled check comes after
  // it, so only a caller with the right password learns that an account is disabled.
  if (!stored || !matches) throw DomainError::unauthorized("Invalid username or password");
  if (!stored->is_active) throw DomainError::unauthorized("Account is disabled");

  try {
    auto connection = library_pool(context).get();
    SQLite::Statement stamp(*connection, "UPDATE users SET last_login = ?1 WHERE id = ?2");
    stamp.bind(1, now_timestamp());
    stamp.bind(2, stored->account.id);
    stamp.exec();
  } catch (const std::exception&) {
    // The stamp is informational; a login that checked out is not refused over it.
  }
  return std::move(stored->account);
}

}  // namespace quillmarsh::services::accounts
