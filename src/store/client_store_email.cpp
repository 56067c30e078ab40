// E-mail configuration: the active configuration, one profile per provider
// (authorisation codes encrypted), the record for the service, imports from
// it and the upload state with its back-off.
#include "store/client_store.hpp"
#include "store/store_internal.hpp"

#include "core/clock.hpp"

#include <algorithm>

namespace kavori {

namespace sd = store_detail;

namespace {

constexpr std::array<const char*, 5> PROFILE_FIELDS = {"email_address", "email_password", "email_smtp_server",
                                                       "email_smtp_port", "email_use_ssl"};

// Builds the settings key of one profile field: provider "acme" and field "email_address" give
// "email_profile:acme:email_address". The provider goes in verbatim, so callers must pass the
// trimmed name or they address a different profile.
std::string profile_key(std::string_view provider, std::string_view field) {
  return "email_profile:" + std::string(provider) + ":" + std::string(field);
}

// Trims the name and turns the display label of the official channel into its identifier, because
// the code below recognises that channel only by comparing with OFFICIAL_EMAIL_PROVIDER.
std::string canonical_provider(const Json& value) {
  std::string p = trim_ascii_ideographic(json_value_text(value));
  if (p == OFFICIAL_EMAIL_PROVIDER_LABEL) p = OFFICIAL_EMAIL_PROVIDER;
  return p;
}

// An empty result covers both a value that is not an object and a missing provider; the imports
// skip such records.
std::string provider_of(const Json& record) {
  if (!record.is_object()) return {};
  auto it = record.find("provider");
  return it == record.end() ? std::string() : canonical_provider(*it);
}

struct StoredProfile {
  std::string address, password, server, port, use_ssl;  // password still encrypted
  // The SSL flag is left out on purpose of this test: an official save clears the four other flat
  // keys but still writes email_use_ssl, and that flag alone must not pass for a saved
  // configuration.
  bool exists() const { return !address.empty() || !password.empty() || !server.empty() || !port.empty(); }
};

StoredProfile read_profile(db::Connection& db, std::string_view provider) {
  return {sd::get_setting(db, profile_key(provider, "email_address")),
          sd::get_setting(db, profile_key(provider, "email_password")),
          sd::get_setting(db, profile_key(provider, "email_smtp_server")),
          sd::get_setting(db, profile_key(provider, "email_smtp_port")),
          sd::get_setting(db, profile_key(provider, "email_use_ssl"))};
}

// The flat keys hold the configuration of one provider at a time, the one named by email_provider
// or email_self_provider. Check that ownership before using the result for a given provider.
StoredProfile read_flat(db::Connection& db) {
  return {sd::get_setting(db, "email_address"), sd::get_setting(db, "email_password"),
          sd::get_setting(db, "email_smtp_server"), sd::get_setting(db, "email_smtp_port"),
          sd::get_setting(db, "email_use_ssl")};
}

// Expects p.password already encrypted and stores it as it is. The five writes belong together, so
// call it inside the transaction of the caller.
void write_profile(db::Connection& db, std::string_view provider, const StoredProfile& p) {
  sd::set_setting(db, profile_key(provider, "email_address"), p.address);
  sd::set_setting(db, profile_key(provider, "email_password"), p.password);
  sd::set_setting(db, profile_key(provider, "email_smtp_server"), p.server);
  sd::set_setting(db, profile_key(provider, "email_smtp_port"), p.port);
  sd::set_setting(db, profile_key(provider, "email_use_ssl"), p.use_ssl);
}

// Keeps a configuration saved before profiles existed when the flat keys are
// about to be cleared for the official channel.
void preserve_flat_as_profile(db::Connection& db) {
  std::string provider = sd::get_setting(db, "email_provider");
  // With the official channel already active, email_provider no longer tells whose flat values
  // these are; email_self_provider does.
  if (provider == OFFICIAL_EMAIL_PROVIDER) provider = sd::get_setting(db, "email_self_provider");
  provider = trim_ascii_ideographic(provider);
  if (provider.empty() || provider == OFFICIAL_EMAIL_PROVIDER) return;
  // An existing profile wins, since save_config writes it together with the flat keys and copying
  // would gain nothing.
  if (read_profile(db, provider).exists()) return;
  StoredProfile flat = read_flat(db);
  if (!flat.exists()) return;
  // A missing flag counts as SSL on, the same default that to_record applies when reading.
  if (flat.use_ssl.empty()) flat.use_ssl = "1";
  sd::set_setting(db, "email_self_provider", provider);
  write_profile(db, provider, flat);  // the code is copied still encrypted
}

// Writes the active configuration and, for a self-chosen provider, its profile too, so that
// load_profile finds it again after a switch. Runs inside the write transaction of the caller.
// Saving always makes the given provider the active one, which the imports have to allow for.
void save_config(db::Connection& db, const CredentialCrypto& crypto, const EmailConfigSave& c) {
  std::string provider = trim_ascii_ideographic(c.provider);
  bool official = provider == OFFICIAL_EMAIL_PROVIDER;
  std::string stored_code;
  if (!official) {
    // An empty password means "keep the stored code", not "delete it". The stored value is already
    // encrypted and is carried over without decrypting.
    if (!c.password.empty()) {
      stored_code = crypto.encrypt(c.password);
    } else {
      stored_code = sd::get_setting(db, profile_key(provider, "email_password"));
      // The flat code may stand in only when the flat keys belong to this provider; otherwise the
      // code of one provider would be saved under another.
      if (stored_code.empty() &&
          (provider == sd::get_setting(db, "email_provider") || provider == sd::get_setting(db, "email_self_provider")))
        stored_code = sd::get_setting(db, "email_password");
    }
  } else {
    // Has to run before the writes below, because it reads the old email_provider and the flat
    // values that this branch then blanks.
    preserve_flat_as_profile(db);
  }
  std::string ssl = c.use_ssl ? "1" : "0";
  sd::set_setting(db, "email_provider", provider);
  sd::set_setting(db, "email_use_ssl", ssl);
  if (!official) {
    sd::set_setting(db, "email_address", c.email);
    sd::set_setting(db, "email_password", stored_code);
    sd::set_setting(db, "email_smtp_server", c.smtp_server);
    sd::set_setting(db, "email_smtp_port", c.smtp_port);
    sd::set_setting(db, "email_self_provider", provider);
    write_profile(db, provider, {c.email, stored_code, c.smtp_server, c.smtp_port, ssl});
  } else {
    // Only the flat keys are blanked. The profiles and email_self_provider stay, so the user can
    // return to the earlier provider with its code intact.
    for (const char* key : {"email_address", "email_password", "email_smtp_server", "email_smtp_port"})
      sd::set_setting(db, key, "");
  }
  // A fresh save starts with no failed attempts and no waiting time, so
  // get_pending_email_config_sync offers it at once. Without the flag the upload state is left as
  // it was.
  if (c.mark_pending_sync) {
    sd::set_setting(db, "email_sync_status", "pending");
    sd::set_setting(db, "email_sync_attempts", "0");
    sd::set_setting(db, "email_sync_next_attempt_at", "");
    sd::set_setting(db, "email_sync_last_error", "");
  }
}

// Turns stored values into a usable record and is where the code gets decrypted. An empty password
// skips decryption, and an empty SSL flag becomes "1".
EmailConfigRecord to_record(std::string provider, const StoredProfile& p, const CredentialCrypto& crypto) {
  EmailConfigRecord r;
  r.email_provider = std::move(provider);
  r.email_address = p.address;
  r.email_password = p.password.empty() ? std::string() : crypto.decrypt(p.password);
  r.email_smtp_server = p.server;
  r.email_smtp_port = p.port;
  r.email_use_ssl = p.use_ssl.empty() ? "1" : p.use_ssl;
  return r;
}

EmailConfigRecord load_profile(db::Connection& db, const CredentialCrypto& crypto, std::string_view provider_in) {
  std::string provider = trim_ascii_ideographic(provider_in);
  StoredProfile p = read_profile(db, provider);
  // Falls back to the flat keys for a configuration that has no profile yet, but only if they
  // belong to this provider. If nothing is found, the record still carries the provider name with
  // blank fields.
  if (!p.exists() && !provider.empty() &&
      (provider == sd::get_setting(db, "email_provider") || provider == sd::get_setting(db, "email_self_provider")))
    p = read_flat(db);
  return to_record(provider, p, crypto);
}

EmailConfigRecord load_active(db::Connection& db, const CredentialCrypto& crypto) {
  std::string provider = sd::get_setting(db, "email_provider");
  // The official channel has no address, server or code of its own, so the other fields keep their
  // defaults and no profile is read.
  if (provider == OFFICIAL_EMAIL_PROVIDER) {
    EmailConfigRecord r;
    r.email_provider = OFFICIAL_EMAIL_PROVIDER;
    return r;
  }
  if (!provider.empty()) return load_profile(db, crypto, provider);
  return to_record("", read_flat(db), crypto);
}

// Builds the record for the service without the authorisation code. The same function feeds the
// upload and the later comparison with it, so both sides are formed alike.
CloudEmailConfig cloud_record(const EmailConfigRecord& r) {
  CloudEmailConfig c;
  // SSL is fixed to true here, so the flat flag cannot make two official records differ.
  if (r.email_provider == OFFICIAL_EMAIL_PROVIDER) {
    c.provider = OFFICIAL_EMAIL_PROVIDER;
    c.use_ssl = true;
    return c;
  }
  c.provider = r.email_provider;
  c.email_address = r.email_address;
  c.smtp_server = r.email_smtp_server;
  c.smtp_port = r.email_smtp_port;
  c.use_ssl = r.email_use_ssl != "0";
  return c;
}

void mark_email_synced(db::Connection& db) {
  sd::set_setting(db, "email_sync_status", "synced");
  sd::set_setting(db, "email_sync_attempts", "0");
  sd::set_setting(db, "email_sync_last_error", "");
  sd::set_setting(db, "email_sync_next_attempt_at", "");
  sd::set_setting(db, "email_synced_at", now_iso());
}

// Saves one record from the service as the active configuration and marks it synced. Returns
// false, with nothing written, if the record names no provider.
bool import_one(db::Connection& db, const CredentialCrypto& crypto, const Json& record) {
  std::string provider = provider_of(record);
  if (provider.empty()) return false;
  bool use_ssl = sd::json_member_truthy(record, "use_ssl", true);
  if (provider == OFFICIAL_EMAIL_PROVIDER) {
    save_config(db, crypto, {.provider = provider, .use_ssl = use_ssl, .mark_pending_sync = false});
  } else {
    // The code is taken from the local profile, since the records built for the service do not
    // contain one. save_config encrypts it again.
    EmailConfigRecord local = load_profile(db, crypto, provider);
    save_config(db, crypto,
                {.provider = provider,
                 .email = json_text(record, "email_address"),
                 .password = local.email_password,
                 .smtp_server = json_text(record, "smtp_server"),
                 .smtp_port = json_text(record, "smtp_port"),
                 .use_ssl = use_ssl,
                 .mark_pending_sync = false});
  }
  mark_email_synced(db);
  return true;
}

}  // namespace

Json to_json(const CloudEmailConfig& c) {
  return Json{{"provider", c.provider},
              {"email_address", c.email_address},
              {"smtp_server", c.smtp_server},
              {"smtp_port", c.smtp_port},
              {"use_ssl", c.use_ssl}};
}

void ClientStore::save_email_config(const EmailConfigSave& config) const {
  auto tx = connection(db::TxMode::Write);
  save_config(tx.db(), crypto_, config);
  tx.commit();
}

EmailConfigRecord ClientStore::load_email_profile(std::string_view provider) const {
  auto tx = connection(db::TxMode::Read);
  auto r = load_profile(tx.db(), crypto_, provider);
  tx.commit();
  return r;
}

EmailConfigRecord ClientStore::load_email_config() const {
  auto tx = connection(db::TxMode::Read);
  auto r = load_active(tx.db(), crypto_);
  tx.commit();
  return r;
}

std::string ClientStore::load_self_email_provider() const { return get_setting("email_self_provider"); }

CloudEmailConfig ClientStore::load_email_config_for_cloud() const { return cloud_record(load_email_config()); }

bool ClientStore::import_email_config_from_cloud(const Json& record) const {
  auto tx = connection(db::TxMode::Write);
  bool imported = import_one(tx.db(), crypto_, record);
  tx.commit();
  return imported;
}

// Each import_one makes its provider active, so after the loop the last record would win. Saving
// the active provider once more at the end corrects this: with records A and B and A active, the
// flat keys hold B after the loop and A after the final save. Returns the number of records
// imported.
int ClientStore::import_email_configs_from_cloud(const Json& records, const Json& active_record) const {
  auto tx = connection(db::TxMode::Write);
  auto& db = tx.db();
  std::string active = active_record.is_object() ? provider_of(active_record) : std::string();
  int count = 0;
  if (records.is_array()) {
    for (const auto& record : records) {
      if (!record.is_object()) continue;
      std::string provider = provider_of(record);
      if (provider.empty()) continue;
      // active_record takes precedence; without a provider there, the first record flagged
      // is_active decides, and later flags are ignored.
      if (active.empty() && sd::json_member_truthy(record, "is_active", false)) active = provider;
      if (import_one(db, crypto_, record)) ++count;
    }
  }
  // If nothing was imported, the local configuration stays untouched even when an active provider
  // was named.
  if (count > 0 && !active.empty()) {
    EmailConfigRecord p = load_profile(db, crypto_, active);
    if (active == OFFICIAL_EMAIL_PROVIDER) {
      save_config(db, crypto_, {.provider = active, .use_ssl = p.email_use_ssl != "0", .mark_pending_sync = false});
    } else {
      save_config(db, crypto_,
                  {.provider = active,
                   .email = p.email_address,
                   .password = p.email_password,
                   .smtp_server = p.email_smtp_server,
                   .smtp_port = p.email_smtp_port,
                   .use_ssl = p.email_use_ssl != "0",
                   .mark_pending_sync = false});
    }
    mark_email_synced(db);
  }
  tx.commit();
  return count;
}

// Returns the record to upload, or nothing if no upload is open or the back-off has not run out.
std::optional<CloudEmailConfig> ClientStore::get_pending_email_config_sync() const {
  auto tx = connection(db::TxMode::Read);
  auto& db = tx.db();
  std::string status = sd::get_setting(db, "email_sync_status");
  if (status != "pending" && status != "sync_failed") return std::nullopt;
  std::string next = sd::get_setting(db, "email_sync_next_attempt_at");
  if (!next.empty()) {
    auto at = parse_iso_datetime(next);
    // A time that cannot be parsed counts as due, so a damaged value cannot block the upload for
    // good.
    if (at && *at > default_clock().wall_now()) return std::nullopt;
  }
  auto record = cloud_record(load_active(db, crypto_));
  tx.commit();
  return record;
}

// Pass the record that was actually sent, so it can be compared with the present configuration;
// without one, the state is set to synced unconditionally. False means nothing was changed.
bool ClientStore::mark_email_config_synced(const std::optional<CloudEmailConfig>& uploaded) const {
  auto tx = connection(db::TxMode::Write);
  // A configuration saved while the upload was on its way stays pending.
  if (uploaded && cloud_record(load_active(tx.db(), crypto_)) != *uploaded) return false;
  mark_email_synced(tx.db());
  tx.commit();
  return true;
}

bool ClientStore::mark_email_config_sync_failed(std::string_view error,
                                                const std::optional<CloudEmailConfig>& uploaded) const {
  auto tx = connection(db::TxMode::Write);
  auto& db = tx.db();
  // A newer save is uploaded at once, without the failed one's back-off.
  if (uploaded && cloud_record(load_active(db, crypto_)) != *uploaded) return false;
  long long attempts = 0;
  std::string stored = trim_ascii_ideographic(sd::get_setting(db, "email_sync_attempts", "0"));
  // Text that is not a whole, non-negative number restarts the count: "3x" parses as 3 but uses
  // one of two characters, so it becomes 0, as does an empty value.
  try {
    std::size_t used = 0;
    attempts = std::stoll(stored, &used);
    if (used != stored.size() || attempts < 0) attempts = 0;
  } catch (...) {
    attempts = 0;
  }
  attempts += 1;
  long long wait = 3600;
  // The wait doubles from 60 seconds: attempt 1 gives 60, attempt 2 gives 120, attempt 6 gives
  // 1920, and from attempt 7 on it is 3600. The limit on the exponent also keeps the shift from
  // overflowing at high counts.
  if (attempts - 1 < 6) wait = std::min<long long>(3600, 60LL << (attempts - 1));
  auto next = default_clock().wall_now() + std::chrono::seconds(wait);
  sd::set_setting(db, "email_sync_status", "sync_failed");
  sd::set_setting(db, "email_sync_attempts", std::to_string(attempts));
  sd::set_setting(db, "email_sync_last_error", utf8_prefix(error, MAX_ERROR_CHARS));
  sd::set_setting(db, "email_sync_next_attempt_at", format_iso_utc(next));
  tx.commit();
  return true;
}

}  // namespace kavori
