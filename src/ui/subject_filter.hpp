#pragma once
// The per-section choice of one invoice subject or all of them, stored as a
// setting, and the row of radio buttons that shows it.
#include <QString>
#include <QWidget>

#include <functional>
#include <string>

class QButtonGroup;
class QHBoxLayout;
class QRadioButton;

namespace kavori {
class ClientStore;
}

namespace kavori::ui {

inline constexpr const char* SUBJECT_FILTER_ALL = "__all__";
inline constexpr const char* REVIEW_SUBJECT_FILTER_KEY = "review_subject_filter_id";
inline constexpr const char* TASKS_SUBJECT_FILTER_KEY = "tasks_subject_filter_id";
inline constexpr const char* HISTORY_SUBJECT_FILTER_KEY = "history_subject_filter_id";

// The stored filter: the marker, or the id of a cached subject. A filter on a
// subject that is no longer cached is reset to the marker (also in the store).
std::string normalized_subject_filter(const ClientStore& store, const std::string& settings_key);
// The subject id to query with: empty for all subjects.
std::string subject_filter_query_id(const ClientStore& store, const std::string& settings_key);
// What a section's change command stores: the chosen value, the marker when empty.
void store_subject_filter_choice(const ClientStore& store, const std::string& settings_key, const std::string& value);

// "开票主体：", "全部", then one radio button per cached subject, in the
// cache's order. on_change runs when the merchant picks another button.
class SubjectFilterRow : public QWidget {
 public:
  SubjectFilterRow(const ClientStore& store, std::string settings_key, QWidget* parent = nullptr);
  // Destroys the buttons and builds them again from the store.
  void rebuild();
  // The chosen value (the marker for all).
  const std::string& value() const { return value_; }
  // Chooses a value from code, as a click would (runs on_change when it changes).
  bool choose(const std::string& value);
  std::function<void(const std::string& value)> on_change;
  // The texts from left to right (label first), for tests and screenshots.
  QStringList texts() const;
  QRadioButton* button_for(const std::string& value) const;

 private:
  const ClientStore& store_;
  std::string key_;
  std::string value_;
  QHBoxLayout* layout_ = nullptr;
  QButtonGroup* group_ = nullptr;
};

// Rebuilds a filter row (a convenience for sections holding one).
void rebuild_subject_filter_radios(SubjectFilterRow* row);

}  // namespace kavori::ui
