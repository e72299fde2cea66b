// Keychain client: one text secret per (service, account) pair in the Secret Service
// (org.freedesktop.secrets on the D-Bus session bus), spoken through libsecret. Items carry
// the attributes "service" and "account" of our own schema in the default collection.
#include <kavri/core/keychain.hpp>

#include <libsecret/secret.h>

#include <fmt/format.h>

namespace kavri::core {
namespace {

const SecretSchema* keychain_schema() {
  static const SecretSchema schema = {
      "org.kavri.Keychain",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

struct GErrorHolder {
  GError* error = nullptr;
  ~GErrorHolder() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error && error->message ? error->message : "unknown keychain error"; }
};

// Attribute table for one entry; the strings stay owned by the entry.
struct Attributes {
  explicit Attributes(const KeychainEntry& e) : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(e.service().c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(e.account().c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* table;
};

bool valid_name(const std::string& s) {
  return !s.empty() && s.find('\0') == std::string::npos &&
         g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

// Whether an entry with these attributes exists but is locked: the client's lookup gives no
// value and no error for one (its unlock prompt failed or was dismissed), which must not read
// as an absent entry.
bool locked_entry_exists(GHashTable* attributes) {
  GErrorHolder err;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err.error);
  if (!service) return false;
  GErrorHolder search_err;
  GList* items = secret_service_search_sync(service, keychain_schema(), attributes, SECRET_SEARCH_ALL, nullptr,
                                            &search_err.error);
  bool locked = false;
  for (GList* l = items; l; l = l->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) locked = true;
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  return locked;
}

}  // namespace

Result<KeychainEntry> KeychainEntry::open(std::string service, std::string account) {
  if (!valid_name(service)) return fail("invalid keychain service name");
  if (!valid_name(account)) return fail("invalid keychain account name");
  return KeychainEntry(std::move(service), std::move(account));
}

KeychainRead KeychainEntry::read() const {
  Attributes attrs(*this);
  GErrorHolder err;
  gchar* value = secret_password_lookupv_sync(keychain_schema(), attrs.table, nullptr, &err.error);
  if (err.error) {
    if (value) secret_password_free(value);
    return fail("{}", err.text());
  }
  if (!value) {
    if (locked_entry_exists(attrs.table)) return fail("{}", kKeychainLockedText);
    return std::optional<std::string>();
  }
  std::string text(value);
  secret_password_free(value);
  return std::optional<std::string>(std::move(text));
}

KeychainDone KeychainEntry::write(std::string_view value) const {
  if (value.find('\0') != std::string_view::npos) return fail("secret text contains a NUL byte");
  Attributes attrs(*this);
  GErrorHolder err;
  const std::string label = fmt::format("kavri {} {}", service_, account_);
  const std::string secret(value);
  const gboolean ok = secret_password_storev_sync(keychain_schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                                  label.c_str(), secret.c_str(), nullptr, &err.error);
  if (!ok || err.error) return fail("{}", err.text());
  return {};
}

Result<bool> KeychainEntry::remove() const {
  Attributes attrs(*this);
  GErrorHolder err;
  const gboolean removed = secret_password_clearv_sync(keychain_schema(), attrs.table, nullptr, &err.error);
  if (err.error) return fail("{}", err.text());
  return removed == TRUE;
}

KeychainTrouble keychain_trouble_of(std::string_view failure_text) {
  if (failure_text.find(kKeychainLockedText) != std::string_view::npos) return KeychainTrouble::Locked;
  if (failure_text.find("did not answer within") != std::string_view::npos) return KeychainTrouble::NoAnswer;
  if (failure_text.starts_with("keychain ")) return KeychainTrouble::Unavailable;
  return KeychainTrouble::None;
}

std::string keychain_op_error(std::string_view op, std::string_view client_error) {
  return fmt::format(
      "keychain {}: {}\nNo usable OS keychain on this host. On Linux kavri keeps tokens in the Secret "
      "Service (org.freedesktop.secrets), which needs a D-Bus session bus and an unlocked keyring daemon: "
      "on a desktop unlock gnome-keyring or KWallet; on a server run under `dbus-run-session` with "
      "gnome-keyring started. kavri will not fall back to writing tokens to disk in plaintext.",
      op, client_error);
}

namespace {

template <class Word>
KeychainOp<KeychainRead> read_op(KeychainEntry entry, Word word) {
  return [entry = std::move(entry), word]() -> KeychainRead {
    auto r = entry.read();
    if (!r) return fail("{}", word(r.error().message));
    return r;
  };
}

template <class Word>
KeychainOp<KeychainDone> write_op(KeychainEntry entry, std::string value, Word word) {
  return [entry = std::move(entry), value = std::move(value), word]() -> KeychainDone {
    auto r = entry.write(value);
    if (!r) return fail("{}", word(r.error().message));
    return {};
  };
}

template <class Word>
KeychainOp<KeychainDone> delete_op(KeychainEntry entry, Word word) {
  return [entry = std::move(entry), word]() -> KeychainDone {
    auto r = entry.remove();
    if (!r) return fail("{}", word(r.error().message));
    return {};  // an absent entry counts as deleted
  };
}

auto seed_word(std::string_view op) {
  return [op](const std::string& e) { return fmt::format("keychain {}: {}", op, e); };
}
auto token_word(std::string_view op) {
  return [op](const std::string& e) { return keychain_op_error(op, e); };
}

}  // namespace

KeychainOp<KeychainRead> seed_read_op(KeychainEntry entry) { return read_op(std::move(entry), seed_word("read")); }
KeychainOp<KeychainDone> seed_write_op(KeychainEntry entry, std::string value) {
  return write_op(std::move(entry), std::move(value), seed_word("write"));
}
KeychainOp<KeychainDone> seed_delete_op(KeychainEntry entry) {
  return delete_op(std::move(entry), seed_word("delete"));
}
KeychainOp<KeychainRead> token_read_op(KeychainEntry entry) { return read_op(std::move(entry), token_word("read")); }
KeychainOp<KeychainDone> token_write_op(KeychainEntry entry, std::string value) {
  return write_op(std::move(entry), std::move(value), token_word("write"));
}
KeychainOp<KeychainDone> token_delete_op(KeychainEntry entry) {
  return delete_op(std::move(entry), token_word("delete"));
}

}  // namespace kavri::core
