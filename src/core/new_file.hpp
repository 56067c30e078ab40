#pragma once
// Making a file that must never replace one already there (a key another
// process may have made a moment earlier), without Qt.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavori {

class NewFileError : public std::runtime_error {
 public:
  NewFileError(bool while_writing, std::string reason)
      : std::runtime_error(reason), while_writing_(while_writing), reason_(std::move(reason)) {}
  bool while_writing() const { return while_writing_; }
  // The system's text for the failure.
  const std::string& reason() const { return reason_; }

 private:
  bool while_writing_;
  std::string reason_;
};

// Creates path holding content, readable and writable by its owner alone
// where the system has such modes, and flushed to disk. Gives false, leaving
// it alone, when something is already there under that name. A file that
// cannot be written completely is removed again. Throws NewFileError.
bool create_new_file(const std::filesystem::path& path, std::string_view content);

}  // namespace kavori
