#pragma once
// The settings section's exchanges with the merchant service and the store:
// each call changes the local caches only after the service accepted it, and
// lets the service's MerchantClientApiError through for the page to show.
#include "api/merchant_client_api.hpp"
#include "core/json.hpp"
#include "store/client_store.hpp"

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace kavori::settings {

using ApiFactory = std::function<MerchantClientApi()>;

struct AccountProfile {
  std::string username, phone, email;
};

// The chosen file could not be written; its text is meant for the merchant.
class FileWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SettingsService {
 public:
  SettingsService(std::shared_ptr<ClientStore> store, ApiFactory api);

  ClientStore& store() const { return *store_; }

  // Province -> tax-site address of the last region fetch in this run.
  const std::map<std::string, std::string>& regions() const { return regions_; }
  // Fetches, caches and remembers the tax regions; returns their count.
  int fetch_regions();
  // Merges the service's subjects and their default flags; returns the count.
  int fetch_subjects();
  // True when the answer carried the saved subject (then merged).
  bool save_subject(const Json& payload);
  void delete_subject(const std::string& subject_id);
  // Stores the default locally and returns the upload to run off the GUI
  // thread (its failure is ignored; the local choice holds).
  std::function<void()> choose_default_subject(const std::string& subject_id);

  int fetch_products();
  bool save_product(const Json& payload);
  void delete_product(const std::string& product_id);

  int fetch_qrcodes();
  bool save_qrcode(const Json& payload);
  void delete_qrcode(const std::string& qrcode_id);
  // Downloads the PNG and replaces the file with it; the old file stays as it
  // was when writing fails (FileWriteError).
  void download_qrcode_png(const std::string& qrcode_id, const std::string& path);

  // Imports the provider settings kept on the service; true when something was
  // imported. Never brings an authorisation code.
  bool import_email_configs();

  // The official channel's remaining quota as the message to show; the
  // answer's figures are stored as the quota query stores them.
  std::string official_quota_text();

  AccountProfile fetch_profile();
  // The saved profile; the login name stays `shown_username` when the answer has none.
  AccountProfile save_profile(const Json& payload, const std::string& shown_username);
  void change_password(const Json& payload);

 private:
  std::shared_ptr<ClientStore> store_;
  ApiFactory api_;
  std::map<std::string, std::string> regions_;
};

}  // namespace kavori::settings
