#pragma once
// Detached Ed25519 signatures of update metadata. The digests in a manifest
// protect the files, but only a signature protects the manifest, the routes
// index, the route documents and the deltas against a host that lies.
// A signature is the Base64 text of the 64-byte signature of the document's
// exact bytes, published at the document's address plus ".sig".
#include <filesystem>
#include <string>
#include <string_view>

namespace kavori::update {

inline constexpr const char* SIGNATURE_SUFFIX = ".sig";

// The trusted public key (Base64 of the 32 raw bytes): the build setting,
// unless a test replaced it. Empty: documents are taken unsigned.
std::string metadata_public_key();
void set_metadata_public_key_for_testing(std::string key_base64);

// True when signature_text is a valid signature of document by the key.
bool signature_matches(std::string_view public_key_base64, std::string_view document, std::string_view signature_text);

// Signs with the PEM private key in key_file; gives the signature text.
std::string sign_document(const std::filesystem::path& key_file, std::string_view document);

}  // namespace kavori::update
