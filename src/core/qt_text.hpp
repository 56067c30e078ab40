#pragma once
// Conversions between the UTF-8 std::string the modules keep and QString.
#include <QString>

#include <string>
#include <string_view>

namespace kavori {

inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
inline std::string to_utf8(const QString& text) { return text.toStdString(); }

}  // namespace kavori
