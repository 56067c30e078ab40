/*
 * Carries out the actions of the settings pages by pairing an exchange with the merchant service
 * and an update of the local store. Nearly every path asks the factory for a client and makes the
 * remote call first, so an exception from it leaves the cache as it was. The exception is the
 * choice of a default subject, which is stored at once and uploaded later by a returned function.
 * Fetches hand the whole reply to the store, while saves merge the single record the service
 * answered with.
 */
#include "settings/settings_service.hpp"

#include "mail/official_email.hpp"
#include "settings/settings_rules.hpp"

#include <QFile>
#include <QSaveFile>
#include <QString>

#include <set>
#include <utility>

namespace kavori::settings {

SettingsService::SettingsService(std::shared_ptr<ClientStore> store, ApiFactory api)
    : store_(std::move(store)), api_(std::move(api)) {}

int SettingsService::fetch_regions() {
  const Json regions = api_().fetch_tax_regions();
  store_->sync_tax_regions(regions);
  std::map<std::string, std::string> fetched;
  for (const Json& r : regions)
    if (r.is_object()) fetched[json_text(r, "province")] = json_text(r, "tax_url");
  // The map is built aside and moved in at the end, so an exception halfway leaves the regions of
  // the previous fetch in place. A province listed twice keeps its later address.
  regions_ = std::move(fetched);
  return static_cast<int>(regions.size());
}

int SettingsService::fetch_subjects() {
  const Json subjects = api_().fetch_subjects();
  store_->sync_subject_cache(subjects);
  // The cache reads the service's default flag; the last flagged one in the
  // service's order becomes the default.
  std::set<std::string> flagged;
  for (const SubjectRecord& s : store_->list_cached_subjects())
    if (s.is_default) flagged.insert(s.id);
  // Walks the reply rather than the cache, because only the reply has the service's order. With A
  // and B both flagged, A is stored first and B then replaces it; with none flagged, nothing is
  // stored here.
  for (const Json& s : subjects) {
    const std::string id = json_text(s, "public_id");
    if (flagged.count(id)) store_->save_default_subject(id);
  }
  return static_cast<int>(subjects.size());
}

bool SettingsService::save_subject(const Json& payload) {
  const std::optional<Json> saved = api_().save_subject(payload);
  // Without a record in the answer there is nothing to merge, so the cache keeps its old row until
  // the next fetch.
  if (!saved) return false;
  store_->sync_subject_cache(Json::array({*saved}));
  return true;
}

void SettingsService::delete_subject(const std::string& subject_id) {
  // Remote first: if this throws, the cached row stays and the subject is still listed.
  api_().delete_subject(subject_id);
  store_->delete_cached_subject(subject_id);
}

std::function<void()> SettingsService::choose_default_subject(const std::string& subject_id) {
  store_->save_default_subject(subject_id);
  // Captures copies of the factory and the id instead of this, so the upload can run after the
  // service object is gone.
  return [api = api_, subject_id] {
    try {
      api().set_default_subject(subject_id);
    } catch (const std::exception&) {
      // The local choice holds; the next subject fetch tells the service's view.
    }
  };
}

int SettingsService::fetch_products() {
  const Json products = api_().fetch_products();
  store_->sync_product_cache(products);
  return static_cast<int>(products.size());
}

bool SettingsService::save_product(const Json& payload) {
  const std::optional<Json> saved = api_().save_product(payload);
  if (!saved) return false;
  store_->sync_product_cache(Json::array({*saved}));
  return true;
}

void SettingsService::delete_product(const std::string& product_id) {
  api_().delete_product(product_id);
  store_->delete_cached_product(product_id);
}

int SettingsService::fetch_qrcodes() {
  const Json qrcodes = api_().fetch_qrcodes();
  store_->sync_qrcode_cache(qrcodes);
  return static_cast<int>(qrcodes.size());
}

bool SettingsService::save_qrcode(const Json& payload) {
  const std::optional<Json> saved = api_().save_qrcode(payload);
  if (!saved) return false;
  store_->sync_qrcode_cache(Json::array({*saved}));
  return true;
}

void SettingsService::delete_qrcode(const std::string& qrcode_id) {
  api_().delete_qrcode(qrcode_id);
  store_->delete_cached_qrcode(qrcode_id);
}

void SettingsService::download_qrcode_png(const std::string& qrcode_id, const std::string& path) {
  const std::string png = api_().download_qrcode_png(qrcode_id);
  // Written beside the target and renamed over it at the end, so a failed
  // write never leaves a cut-off image in place of the old file.
  QSaveFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::WriteOnly)) throw FileWriteError(file.errorString().toStdString());
  // A short count is a failure just like -1, since either would leave an incomplete image.
  if (file.write(png.data(), static_cast<qint64>(png.size())) != static_cast<qint64>(png.size())) {
    // The reason is read before cancelWriting, so the text belongs to the failed write.
    const std::string reason = file.errorString().toStdString();
    file.cancelWriting();
    throw FileWriteError(reason);
  }
  // The target is replaced only here, so this result must be checked too.
  if (!file.commit()) throw FileWriteError(file.errorString().toStdString());
}

bool SettingsService::import_email_configs() {
  const Json reply = api_().fetch_email_configs();
  const Json configs = json_array_member(reply, "configs");
  const Json active = reply.is_object() && reply.contains("config") ? reply["config"] : Json();
  // The list wins over the single record, which then only accompanies it as the active one. If the
  // list is empty, an object under "config" is imported alone.
  if (!configs.empty()) return store_->import_email_configs_from_cloud(configs, active) > 0;
  if (active.is_object()) return store_->import_email_config_from_cloud(active);
  return false;
}

std::string SettingsService::official_quota_text() {
  const Json quota = api_().official_email_quota();
  // The same figures the sync passes keep, so the status lines agree with the check.
  write_official_quota_settings(*store_, quota, true);
  // The qualifier is needed: inside the class the plain name finds this method, which takes no
  // argument.
  return settings::official_quota_text(quota);
}

namespace {
AccountProfile profile_of(const Json& answer) {
  return {json_text(answer, "username"), json_text(answer, "phone"), json_text(answer, "email")};
}
}  // namespace

AccountProfile SettingsService::fetch_profile() { return profile_of(api_().fetch_account_profile()); }

AccountProfile SettingsService::save_profile(const Json& payload, const std::string& shown_username) {
  AccountProfile saved = profile_of(api_().save_account_profile(payload));
  if (saved.username.empty()) saved.username = shown_username;
  return saved;
}

void SettingsService::change_password(const Json& payload) { api_().change_password(payload); }

}  // namespace kavori::settings
