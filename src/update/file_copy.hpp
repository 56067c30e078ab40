#pragma once
// Copying a file and putting a file in another's place, failing with the
// system's own error text and the path concerned. On Windows a file held
// open by another program is a sharing violation, which the C runtime's
// error numbers would only call "Permission denied".
#include <filesystem>

namespace kavori::update {

// Copies from onto to (replacing it), keeping the modification time.
void copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames from onto to, replacing it in one step.
void move_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kavori::update
