#pragma once
// SHA-256 of a file, read in fixed blocks so that a large PDF never has to
// fit in memory at once.
#include <cstddef>
#include <filesystem>
#include <string>

namespace kavori {

inline constexpr std::size_t SHA256_FILE_BLOCK_BYTES = 1'048'576;

// 64 lower-case hexadecimal digits. Throws std::runtime_error naming the path
// when the file cannot be opened or read.
std::string sha256_file(const std::filesystem::path& path);

}  // namespace kavori
