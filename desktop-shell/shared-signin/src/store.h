#pragma once
// The shared record's entry in the desktop's secret store (the freedesktop Secret
// Service, through libsecret). Every desktop shell of the platform finds the same item
// by the attributes service, username and target.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <shellkit/result.h>

#include "record.h"

namespace varlo::signin {

struct VaultNames {
  std::string service;
  std::string account;
};

inline constexpr std::string_view kVaultAccount = "shared";
inline constexpr std::string_view kVaultTarget = "default";
// The value of the "application" attribute and the client named in the item's label.
inline constexpr std::string_view kVaultClientName = "varlo-shared-signin";
inline constexpr std::string_view kVaultClientVersion = "0.1.0";
// Bounds every operation, so a secret store that never answers (or a prompt nobody
// answers) cannot hold the caller for long.
inline constexpr std::chrono::milliseconds kSecretStoreTimeout{5000};

// The domain's labels in reverse order and ".desktop.signin": "varlo.io" gives
// "io.varlo.desktop.signin".
std::string vault_service_for_domain(std::string_view domain);
VaultNames vault_names_for_domain(std::string_view domain);
// The names of this build's platform domain.
VaultNames vault_names();

// The item's label: account "@" service ":" target, then the client in parentheses.
std::string vault_item_label(const VaultNames& names);

// A prepared handle of the entry; talks to nobody.
struct VaultEntry {
  std::string service;
  std::string username;
  std::string target;
};
shellkit::Result<VaultEntry> open_vault_entry(const VaultNames& names);

struct SharedRecordLoad {
  enum class Kind { Found, Missing, StoreError };
  Kind kind = Kind::Missing;
  std::optional<SharedRecord> record;  // Set when Found.
  std::string error;                   // The store's text when StoreError; never shown to anyone.

  static SharedRecordLoad found(SharedRecord record) { return {Kind::Found, std::move(record), {}}; }
  static SharedRecordLoad missing() { return {Kind::Missing, std::nullopt, {}}; }
  static SharedRecordLoad store_error(std::string text) { return {Kind::StoreError, std::nullopt, std::move(text)}; }
  bool signed_in() const { return kind == Kind::Found; }
};

// Reads the record; an absent item and an invalid secret are both Missing, and the
// store is never changed.
SharedRecordLoad load_shared_record(const VaultNames& names, std::chrono::milliseconds timeout = kSecretStoreTimeout);

// Sets the secret of the matching item in place, or creates one item in the default
// collection when none matches.
shellkit::Result<void> store_shared_record(const VaultNames& names, std::string_view json,
                                           std::chrono::milliseconds timeout = kSecretStoreTimeout);

// Deletes every matching item; none matching counts as done.
shellkit::Result<void> delete_shared_record(const VaultNames& names,
                                            std::chrono::milliseconds timeout = kSecretStoreTimeout);

}  // namespace varlo::signin
