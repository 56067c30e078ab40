#pragma once
// Conversions between the UTF-8 std::string the modules keep and QString.
#include <QString>
#include <QStringList>

#include <string>
#include <string_view>
#include <vector>

namespace kavori {

inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
inline std::string to_utf8(const QString& text) { return text.toStdString(); }
inline QStringList qs_list(const std::vector<std::string>& items) {
  QStringList out;
  out.reserve(static_cast<qsizetype>(items.size()));
  for (const std::string& item : items) out << qs(item);
  return out;
}

}  // namespace kavori
