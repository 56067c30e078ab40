/*
 * Feeds a file through OpenSSL's incremental digest block by block and turns the final bytes into
 * hex text. The file handle and digest context sit in unique_ptrs, so a throw at any step still
 * releases both.
 */
#include "mail/file_digest.hpp"

#include "core/platform.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

namespace kavori {

std::string sha256_file(const std::filesystem::path& path) {
#ifdef _WIN32
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(_wfopen(path.c_str(), L"rb"), &std::fclose);
#else
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
#endif
  if (!file) throw std::runtime_error("无法读取文件: " + path_to_utf8(path));
  // stdio's own buffer would only add a copy: the blocks are already large.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 初始化失败");
  std::vector<unsigned char> block(SHA256_FILE_BLOCK_BYTES);
  for (;;) {
    // A short count means end of file or a read error, and ferror tells them apart. A file of
    // exactly one block takes a second read that returns 0; an empty file skips the update and
    // yields the digest of no data.
    const std::size_t n = std::fread(block.data(), 1, block.size(), file.get());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), block.data(), n) != 1) throw std::runtime_error("SHA-256 计算失败");
    if (n < block.size()) {
      if (std::ferror(file.get())) throw std::runtime_error("读取文件失败: " + path_to_utf8(path));
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) throw std::runtime_error("SHA-256 计算失败");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // High nibble first: byte 0xaf becomes "af".
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace kavori
