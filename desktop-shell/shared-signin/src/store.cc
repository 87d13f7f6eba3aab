/*
 * Loads, stores and deletes the shared record in the desktop's secret store through libsecret's
 * asynchronous calls. Each of these operations checks its names, opens the service and searches by
 * service, username and target before it touches an item. One BoundedCalls object per operation
 * runs those calls in turn and carries the time limit and the cancellable. Loading tells a missing
 * record from a failing store, because callers act differently on the two. The names come from the
 * build's domain with its labels reversed.
 */
#include "store.h"

#include <libsecret/secret.h>

#include <utility>
#include <vector>

#include "bounded_calls.h"
#include "oskit/glib_ptr.h"
#include "shellkit/text.h"
#include "varlo/build_config.h"

namespace varlo::signin {
namespace {

using shellkit::make_error;
using shellkit::Result;
using SecretValuePtr = oskit::CPtr<SecretValue, secret_value_unref>;

// Lookups must not add xdg:schema: other programs' items do not carry it.
const SecretSchema kSchema = {
    "varlo.SharedSignin",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

constexpr const char* kContentType = "text/plain";
constexpr const char* kNoAnswer = "the secret store did not answer in time";

std::string error_text(const BoundedCalls& calls, const GError* error) {
  // The time limit is looked at before the GError, so an operation that ran out of time says so,
  // whatever message libsecret left.
  if (calls.timed_out()) return kNoAnswer;
  return error != nullptr && error->message != nullptr ? error->message : "the secret store failed";
}

// The three attributes by which every program finds the item.
oskit::GHashTablePtr lookup_attributes(const VaultEntry& entry) {
  // The table is made without free functions and holds bare pointers into entry, so entry must
  // outlive it and its strings must not change meanwhile.
  oskit::GHashTablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("username"), const_cast<char*>(entry.username.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("target"), const_cast<char*>(entry.target.c_str()));
  return table;
}

Result<GObjectPtr<SecretService>> open_service(BoundedCalls& calls) {
  GAsyncResult* result = calls.run([&](GAsyncReadyCallback callback, gpointer data) {
    // Opens the session for transferring secrets together with the service, so a store that cannot
    // provide one fails here, before any search.
    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, calls.cancellable(), callback,
                        data);
  });
  // Without a result there is nothing to hand to the finish function, so this test has to come
  // before it.
  if (result == nullptr) return make_error(kNoAnswer);
  GError* raw_error = nullptr;
  // The finish function returns a reference that the caller owns; adopt takes it over without
  // adding another.
  auto service = GObjectPtr<SecretService>::adopt(secret_service_open_finish(result, &raw_error));
  GErrorPtr error(raw_error);
  if (!service) return make_error(error_text(calls, error.get()));
  return service;
}

Result<oskit::GObjectListPtr> search(BoundedCalls& calls, SecretService* service, const VaultEntry& entry,
                           SecretSearchFlags flags) {
  const oskit::GHashTablePtr attributes = lookup_attributes(entry);
  GAsyncResult* result = calls.run([&](GAsyncReadyCallback callback, gpointer data) {
    secret_service_search(service, &kSchema, attributes.get(), flags, calls.cancellable(), callback, data);
  });
  if (result == nullptr) return make_error(kNoAnswer);
  GError* raw_error = nullptr;
  oskit::GObjectListPtr items(secret_service_search_finish(service, result, &raw_error));
  GErrorPtr error(raw_error);
  // Success is judged by the error and not by the list, because a search without a match gives a
  // null list, which is GLib's empty list.
  if (error) return make_error(error_text(calls, error.get()));
  return items;
}

// Shared ending for the calls that report only success or failure. The GError is owned before the
// result is tested, so it is freed on both paths.
Result<void> finish_bool(BoundedCalls& calls, GAsyncResult* result,
                         gboolean (*finish)(GObject*, GAsyncResult*, GError**), GObject* object) {
  if (result == nullptr) return make_error(kNoAnswer);
  GError* raw_error = nullptr;
  const gboolean ok = finish(object, result, &raw_error);
  GErrorPtr error(raw_error);
  if (!ok) return make_error(error_text(calls, error.get()));
  return {};
}

// This adapter and the two below give libsecret's finish functions the one signature finish_bool
// accepts. Their first parameters differ in type, and calling them through a cast function pointer
// would be undefined behaviour.
gboolean finish_set_secret(GObject* item, GAsyncResult* result, GError** error) {
  return secret_item_set_secret_finish(SECRET_ITEM(item), result, error);
}
gboolean finish_delete(GObject* item, GAsyncResult* result, GError** error) {
  return secret_item_delete_finish(SECRET_ITEM(item), result, error);
}
gboolean finish_store(GObject* service, GAsyncResult* result, GError** error) {
  return secret_service_store_finish(SECRET_SERVICE(service), result, error);
}

}  // namespace

// Reverses the labels and adds a fixed ending: "app.example.org" becomes
// "org.example.app.desktop.signin". Every program must derive the same text, or it will not find
// the item.
std::string vault_service_for_domain(std::string_view domain) {
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    const auto dot = domain.find('.', start);
    labels.push_back(domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    // The last label is already in the list here, so a domain without a dot still gives one label.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::string service;
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
    // The second test matters when the last label is empty: "example." gives
    // ".example.desktop.signin", where testing only for an empty service would lose the leading
    // dot.
    if (!service.empty() || it != labels.rbegin()) service += '.';
    service += *it;
  }
  return service + ".desktop.signin";
}

VaultNames vault_names_for_domain(std::string_view domain) {
  return VaultNames{vault_service_for_domain(domain), std::string(kVaultAccount)};
}

VaultNames vault_names() { return vault_names_for_domain(VARLO_DOMAIN); }

// Has the form account@service:target (client version). It is set only on items created here;
// searches do not use it, and an update in place leaves the old label.
std::string vault_item_label(const VaultNames& names) {
  std::string label = names.account;
  label += '@';
  label += names.service;
  label += ':';
  label += kVaultTarget;
  label += " (";
  label += kVaultClientName;
  label += ' ';
  label += kVaultClientVersion;
  label += ')';
  return label;
}

Result<VaultEntry> open_vault_entry(const VaultNames& names) {
  // Refused before the store is contacted, so no search or delete runs with an empty name.
  if (names.service.empty() || names.account.empty()) return make_error("empty service or account name");
  return VaultEntry{names.service, names.account, std::string(kVaultTarget)};
}

SharedRecordLoad load_shared_record(const VaultNames& names, std::chrono::milliseconds timeout) {
  auto entry = open_vault_entry(names);
  if (!entry) return SharedRecordLoad::store_error(entry.error());
  BoundedCalls calls(timeout);
  auto service = open_service(calls);
  if (!service) return SharedRecordLoad::store_error(service.error());
  // Unlocking and loading are both needed, since an item that is locked or not loaded has no
  // secret to give. Without SECRET_SEARCH_ALL, at most the first match comes back.
  auto items = search(calls, service->get(), *entry,
                      static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS));
  if (!items) return SharedRecordLoad::store_error(items.error());
  if (items->get() == nullptr) return SharedRecordLoad::missing();

  auto* item = SECRET_ITEM(items->get()->data);
  // The item returns its own reference to the value, which the pointer releases; null means the
  // secret was not loaded.
  SecretValuePtr value(secret_item_get_secret(item));
  if (!value) {
    return SharedRecordLoad::store_error(secret_item_get_locked(item) ? "the item is locked"
                                                                      : "the secret could not be read");
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // The view points into value and uses the stored length, so a NUL byte inside the secret stays
  // visible and parse_shared_record can refuse it.
  const std::string_view secret(bytes, length);
  // Bytes that are not text cannot be read as text: a failure of the read, not a missing
  // record, so nobody deletes or replaces what another program may still understand.
  if (!shellkit::is_valid_utf8(secret)) return SharedRecordLoad::store_error("the secret is not UTF-8 text");
  auto record = read_shared_record(secret);
  // Text that breaks the record's rules, such as one with v = 2, counts as missing.
  // sign_out_shared_session then goes on to delete it, whereas the store error above makes it
  // stop.
  if (!record) return SharedRecordLoad::missing();  // Left in the store untouched.
  return SharedRecordLoad::found(std::move(*record));
}

Result<void> store_shared_record(const VaultNames& names, std::string_view json, std::chrono::milliseconds timeout) {
  auto entry = open_vault_entry(names);
  if (!entry) return make_error(entry.error());
  BoundedCalls calls(timeout);
  auto service = open_service(calls);
  if (!service) return make_error(service.error());
  // The old secret is not loaded because it is about to be replaced, but a locked item must be
  // unlocked before it can be written.
  auto items = search(calls, service->get(), *entry, SECRET_SEARCH_UNLOCK);
  if (!items) return make_error(items.error());

  // The length is passed because the view need not end in a NUL; libsecret copies the bytes.
  SecretValuePtr value(secret_value_new(json.data(), static_cast<gssize>(json.size()), kContentType));
  if (items->get() != nullptr) {
    // Update in place: a create would add a second item beside another program's,
    // whose attributes differ from ours.
    auto* item = SECRET_ITEM(items->get()->data);
    GAsyncResult* result = calls.run([&](GAsyncReadyCallback callback, gpointer data) {
      secret_item_set_secret(item, value.get(), calls.cancellable(), callback, data);
    });
    // Returns on failure too, so a failed update never goes on to create a second item.
    return finish_bool(calls, result, &finish_set_secret, G_OBJECT(item));
  }

  const std::string label = vault_item_label(names);
  // A named string, because the table keeps only its pointer until the store call has finished.
  const std::string application(kVaultClientName);
  oskit::GHashTablePtr attributes = lookup_attributes(*entry);
  // Only new items carry this attribute. Searches leave it out, otherwise they would miss items
  // from programs that set another value or none.
  g_hash_table_insert(attributes.get(), const_cast<char*>("application"), const_cast<char*>(application.c_str()));
  // No schema here: with one, libsecret adds an xdg:schema attribute to the new item.
  GAsyncResult* result = calls.run([&](GAsyncReadyCallback callback, gpointer data) {
    secret_service_store(service->get(), nullptr, attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                         value.get(), calls.cancellable(), callback, data);
  });
  return finish_bool(calls, result, &finish_store, G_OBJECT(service->get()));
}

Result<void> delete_shared_record(const VaultNames& names, std::chrono::milliseconds timeout) {
  auto entry = open_vault_entry(names);
  if (!entry) return make_error(entry.error());
  BoundedCalls calls(timeout);
  auto service = open_service(calls);
  if (!service) return make_error(service.error());
  // Asks for every match, because several programs may each have added an item; if one were left,
  // the next load could find it and the device would seem signed in again.
  auto items = search(calls, service->get(), *entry,
                      static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_ALL));
  if (!items) return make_error(items.error());
  // An empty list skips the loop and counts as success, which lets a sign-out without a record go
  // through.
  for (GList* node = items->get(); node != nullptr; node = node->next) {
    auto* item = SECRET_ITEM(node->data);
    GAsyncResult* result = calls.run([&](GAsyncReadyCallback callback, gpointer data) {
      secret_item_delete(item, calls.cancellable(), callback, data);
    });
    // Stops at the first failure: items already deleted stay deleted and the rest remain. The
    // sign-out then reports no-vault without raising the marker, and a repeated call searches
    // again for what is left.
    if (auto done = finish_bool(calls, result, &finish_delete, G_OBJECT(item)); !done) return done;
  }
  return {};
}

}  // namespace varlo::signin
