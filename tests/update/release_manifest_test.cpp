// The release format: normalisation, safe paths, validation messages, the
// comparison with an installation, component buckets, manifest differences,
// versions, publisher keys and the bytes written on disk.
#include "update/release_manifest.hpp"
#include "update/install_layout.hpp"
#include "update_fixture.hpp"

#include <gtest/gtest.h>

namespace kavori::update {
namespace {

using test::read_file;
using test::release_file;
using test::TempFolder;
using test::write_file;

// Has the 64 hex digits of a SHA-256, so an entry built with it passes the digest check and can
// fail on another member.
const std::string DIGEST_A(64, 'a');

// Turns the outcome of validation into a comparable string: the message of a ManifestError, or ""
// when the manifest is accepted. An exception of another type is not caught here and fails the
// calling test.
std::string validation_error(const Json& manifest) {
  try {
    validate_manifest(manifest);
  } catch (const ManifestError& e) {
    return e.what();
  }
  return "";
}

TEST(ReleaseManifest, PathsAreNormalisedToSlashFormWithoutEmptyOrDotSegments) {
  // Backslashes count as separators, and empty and "." segments are dropped: a\b//./c/ splits into
  // a, b, "", ".", c and "", which leaves a/b/c. A ".." segment is kept rather than resolved, so
  // the later safety check can still see it and refuse the path.
  const std::vector<std::pair<std::string, std::string>> cases = {{"a\\b//./c/", "a/b/c"},
                                                                  {"//x/y", "x/y"},
                                                                  {"/x/y", "x/y"},
                                                                  {"a/../b", "a/../b"},
                                                                  {"", ""},
                                                                  {".", ""},
                                                                  {"///", ""},
                                                                  {"_internal\\Qt6Core.dll", "_internal/Qt6Core.dll"},
                                                                  {"./a/./", "a"},
                                                                  {"资源/文件.txt", "资源/文件.txt"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_manifest_path(in), out) << in;
}

TEST(ReleaseManifest, UnsafePathsAreEmptyParentRelativeOrDriveRooted) {
#ifdef _WIN32
  constexpr bool digit_drive_is_absolute = true;  // the platform's own reading of "1:/x"
#else
  constexpr bool digit_drive_is_absolute = false;
#endif
  // ".." is unsafe as a whole segment, not as a substring, so "a..b/c" passes while "a/../b" does
  // not. A drive letter is enough to refuse a path even without a slash after it, as in "c:x".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},    {"a/../b", true}, {"..", true},      {"C:/Windows", true},
      {"c:x", true}, {"a/b", false},   {"a..b/c", false}, {"1:/x", digit_drive_is_absolute}};
  for (const auto& [path, unsafe] : cases) EXPECT_EQ(is_unsafe_manifest_path(path), unsafe) << path;
}

TEST(ReleaseManifest, ValidationReportsTheFirstFaultyEntryWithItsMessage) {
  struct Case {
    Json entry;
    std::string message;
  };
  // Messages quote the path after normalisation, which is why C:\evil.exe is reported as
  // C:/evil.exe, and an entry with no path is reported as ''. The digest cases cover a wrong
  // length (63 digits) and a wrong character (63 digits and a "g"). A negative size and a size
  // that is no number have different messages.
  const std::vector<Case> cases = {
      {Json("text"), "manifest file entry must be an object"},
      {Json{{"sha256", DIGEST_A}, {"size", 1}}, "unsafe manifest path: ''"},
      {Json{{"path", "a/../../b"}, {"sha256", DIGEST_A}}, "unsafe manifest path: 'a/../../b'"},
      {Json{{"path", "C:\\evil.exe"}, {"sha256", DIGEST_A}}, "unsafe manifest path: 'C:/evil.exe'"},
      {Json{{"path", "a.txt"}, {"sha256", std::string(63, 'a')}}, "invalid sha256 for a.txt"},
      {Json{{"path", "a.txt"}, {"sha256", std::string(63, 'a') + "g"}}, "invalid sha256 for a.txt"},
      {Json{{"path", "a.txt"}, {"sha256", DIGEST_A}, {"size", -1}}, "invalid size for a.txt"},
      {Json{{"path", "a.txt"}, {"sha256", DIGEST_A}, {"size", "many"}}, "invalid size value for a.txt"},
  };
  for (const Case& c : cases) {
    // A valid entry stands before the faulty one, so validation has to go past a good entry and
    // report the second.
    Json manifest = {{"version", "1"}, {"files", Json::array({release_file("ok.txt", "x").to_json(), c.entry})}};
    EXPECT_EQ(validation_error(manifest), c.message) << c.entry.dump();
  }
}

TEST(ReleaseManifest, ValidationCleansEachMember) {
  // The path literal holds doubled backslashes after escaping, which collapse like repeated
  // slashes. The digest is padded and in upper case, the size is a string and the address has
  // spaces around it; all of these are accepted and cleaned instead of refused.
  Json manifest = {{"files", Json::array({Json{{"path", "\\\\_internal\\\\a.dll"},
                                               {"sha256", "  " + std::string(64, 'A') + " "},
                                               {"size", "42"},
                                               {"url", " http://h/a "}},
                                          Json{{"path", "b"}, {"sha256", DIGEST_A}, {"url", nullptr}}})}};
  auto files = validate_manifest(manifest);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], (ReleaseFile{"_internal/a.dll", std::string(64, 'a'), 42, "http://h/a"}));
  // An entry without a size gets 0, and a null address becomes an empty string.
  EXPECT_EQ(files[1], (ReleaseFile{"b", DIGEST_A, 0, ""}));
  // Both a manifest without "files" and one with an empty list are valid and yield no files.
  EXPECT_TRUE(validate_manifest(Json{{"version", "1"}}).empty());
  EXPECT_TRUE(validate_manifest(Json{{"files", Json::array()}}).empty());
}

TEST(ReleaseManifest, RemovedPathsAreNormalisedAndMustBeSafe) {
  // A leading slash is stripped, not refused: "/c" becomes the relative path "c".
  EXPECT_EQ(validate_removed_paths(Json::array({"a\\b", "/c"})), (std::vector<std::string>{"a/b", "c"}));
  // One bad item rejects the whole list, even after a good one such as "ok". A null item is read
  // as an empty path, hence the '' in its message.
  for (const auto& [items, message] :
       std::vector<std::pair<Json, std::string>>{{Json::array({"ok", "../x"}), "unsafe removed path: '../x'"},
                                                 {Json::array({nullptr}), "unsafe removed path: ''"}}) {
    try {
      validate_removed_paths(items);
      // Reached when nothing was thrown; without it an accepted bad list would pass unnoticed.
      ADD_FAILURE() << items.dump();
    } catch (const ManifestError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(ReleaseManifest, RouteParsingCleansComponentsAndReportsTheirFaults) {
  // The route leaves out "requires_component_update" and gives types, digests and addresses in an
  // untidy form, to show which members are defaulted and which are cleaned.
  Json route = {
      {"from_version", "0.2.45"},
      {"to_version", "0.2.46"},
      {"normal_files", Json::array({release_file("kavori-client.exe", "c").to_json()})},
      {"component_updates",
       Json::array({Json{{"type", " file "},
                         {"path", "KavoriUpdater.exe"},
                         {"sha256", std::string(64, 'B')},
                         {"size", 3},
                         {"url", "u"},
                         {"note", "kept"}},
                    Json{{"type", "dir"}, {"path", "_internal\\platforms"}, {"delta_url", " http://h/d.json "}}})},
      {"removed_files", Json::array({"old.dll"})}};
  UpdateRoute parsed = load_update_route(route);
  EXPECT_EQ(parsed.from_version, "0.2.45");
  EXPECT_EQ(parsed.to_version, "0.2.46");
  // The flag is read from the document and defaults to false; it is not derived from the component
  // list, which has two entries here.
  EXPECT_FALSE(parsed.requires_component_update);
  ASSERT_EQ(parsed.component_updates.size(), 2u);
  // The type is trimmed but not lower-cased: " file " is accepted here, while "FILE" is among the
  // faults below.
  EXPECT_EQ(parsed.component_updates[0]["type"], "file");
  EXPECT_EQ(parsed.component_updates[0]["sha256"], std::string(64, 'b'));
  // Members the parser does not know are carried through unchanged.
  EXPECT_EQ(parsed.component_updates[0]["note"], "kept");
  EXPECT_EQ(parsed.component_updates[1]["path"], "_internal/platforms");
  EXPECT_EQ(parsed.component_updates[1]["delta_url"], "http://h/d.json");
  EXPECT_EQ(parsed.removed_files, std::vector<std::string>{"old.dll"});

  // Every document here holds nothing but "component_updates", so the reported fault must come
  // from that list and not from the absent versions or file lists. A "dir" entry needs a
  // delta_url, while a "file" entry is checked like a manifest file, digest included.
  const std::vector<std::pair<Json, std::string>> faults = {
      {Json{{"component_updates", Json::object()}}, "component_updates must be a list"},
      {Json{{"component_updates", Json::array({1})}}, "component update entry must be an object"},
      {Json{{"component_updates", Json::array({Json{{"type", "FILE"}, {"path", "a"}}})}},
       "invalid component update type: 'FILE'"},
      {Json{{"component_updates", Json::array({Json{{"type", "dir"}, {"path", "../x"}}})}},
       "unsafe component path: '../x'"},
      {Json{{"component_updates", Json::array({Json{{"type", "dir"}, {"path", "_internal/x"}}})}},
       "component directory missing delta_url: _internal/x"},
      {Json{{"component_updates", Json::array({Json{{"type", "file"}, {"path", "a"}, {"sha256", "x"}}})}},
       "invalid sha256 for a"},
  };
  for (const auto& [doc, message] : faults) {
    try {
      load_update_route(doc);
      ADD_FAILURE() << doc.dump();
    } catch (const ManifestError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(ReleaseManifest, FilesNeedingUpdateAreMissingDifferentOrReplacedByAFolder) {
  TempFolder install;
  write_file(install / "same.txt", "same");
  write_file(install / "changed.txt", "abcd");  // same size as "wxyz"
  write_file(install / "short.txt", "ab");
  // A folder stands where the release has a file, so the path exists and yet has to count as
  // needing the update.
  fs::create_directories(install / "folder.txt");
  std::vector<ReleaseFile> files = {release_file("same.txt", "same"), release_file("changed.txt", "wxyz"),
                                    release_file("short.txt", "abc"), release_file("folder.txt", "f"),
                                    release_file("missing/m.txt", "m")};
  auto needed = files_needing_update(install.path(), manifest_to_dict("1", files));
  // Everything but the first entry is expected, in the order of the manifest: same size with other
  // content, a shorter file, a folder, and a file whose parent folder is missing too.
  std::vector<ReleaseFile> expected(files.begin() + 1, files.end());
  EXPECT_EQ(needed, expected);
  EXPECT_TRUE(files_needing_update(install.path(), Json{{"version", "1"}}).empty());
}

TEST(ReleaseManifest, ComponentBucketsNameInternalSubfoldersAndTheUpdater) {
  // A bucket is the first folder below _internal however deep the file lies, so
  // _internal/a/b/c.dll falls into _internal/a. A file directly in _internal is its own bucket.
  // The updater names count at the root alone, so sub/KavoriUpdater.exe gets the empty bucket, as
  // do the client and the bare folder name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"_internal/platforms/libqxcb.so", "_internal/platforms"},
      {"_internal/a/b/c.dll", "_internal/a"},
      {"_internal/Qt6Core.dll", "_internal/Qt6Core.dll"},
      {"KavoriUpdater.exe", "KavoriUpdater.exe"},
      {"KavoriUpdater.ps1", "KavoriUpdater.ps1"},
      {std::string(UPDATER_EXE_NAME), std::string(UPDATER_EXE_NAME)},
      {"kavori-client.exe", ""},
      {"sub/KavoriUpdater.exe", ""},
      {"_internal", ""}};
  for (const auto& [path, bucket] : cases) EXPECT_EQ(component_bucket(path), bucket) << path;
}

TEST(ReleaseManifest, DifferenceIgnoresUrlsAndNeverRemovesExcludedFiles) {
  // The two copies of a.txt differ in address alone. The database, its three companion files and
  // the log exist in the old manifest but not in the new one, which would make them removals if
  // they were not excluded; "run.LOG" shows that the extension is matched without regard to case.
  Json old_manifest = manifest_to_dict(
      "1", {release_file("a.txt", "a", "http://old/a"), release_file("b.txt", "b"), release_file("gone.txt", "g"),
            release_file("client.db", "db"), release_file("client.db-wal", "w"), release_file("client.db-shm", "s"),
            release_file("client.db-journal", "j"), release_file("logs/run.LOG", "l")});
  Json new_manifest = manifest_to_dict(
      "2", {release_file("c.txt", "c"), release_file("b.txt", "B"), release_file("a.txt", "a", "http://new/a")});
  ManifestDifference diff = changed_and_removed_files(old_manifest, new_manifest);
  ASSERT_EQ(diff.changed.size(), 2u);
  // "b" and "B" have the same size, so the digest is what marks b.txt as changed. The new manifest
  // was given c.txt first, yet the result is ordered by path.
  EXPECT_EQ(diff.changed[0].path, "b.txt");
  EXPECT_EQ(diff.changed[1].path, "c.txt");
  EXPECT_EQ(diff.removed, std::vector<std::string>{"gone.txt"});
}

TEST(ReleaseManifest, MinimumSupportedVersionLiesAllowedBackStepsBelowTheNewest) {
  std::vector<std::string> seven;
  // Builds 0.2.46 down to 0.2.40, so five steps below the newest is 0.2.41.
  for (int i = 46; i >= 40; --i) seven.push_back("0.2." + std::to_string(i));
  struct Case {
    std::vector<std::string> versions;
    int back;
    std::string expected;
  };
  // Versions are ordered before counting back, and a count past the end stops at the oldest: 5
  // steps in a list of three gives 0.2.1. A negative count acts as 0. Blank and repeated versions
  // take up no step, and parts compare as numbers, so one step below 0.2.10 is 0.2.9. Of 0.2 and
  // 0.2.0 the longer ranks higher. An empty list gives an empty string.
  const std::vector<Case> cases = {{seven, 5, "0.2.41"},
                                   {{"0.2.3", "0.2.1", "0.2.2"}, 5, "0.2.1"},
                                   {{"0.2.3", "0.2.1", "0.2.2"}, 0, "0.2.3"},
                                   {{"0.2.3", "0.2.1", "0.2.2"}, -3, "0.2.3"},
                                   {{"0.2.10", "0.2.9", " ", "", "0.2.10"}, 1, "0.2.9"},
                                   {{"0.2", "0.2.0"}, 0, "0.2.0"},
                                   {{}, 5, ""}};
  for (const Case& c : cases)
    EXPECT_EQ(minimum_supported_from_retained_versions(c.versions, c.back), c.expected) << c.back;
  // The parts 1rc2, beta and 3 give 1, 0 and 3: leading digits count, and a part without them is
  // 0.
  EXPECT_EQ(version_key("1rc2-beta_3"), (std::vector<long long>{1, 0, 3}));
}

TEST(ReleaseManifest, PublisherKeysAreQuotedAndContentAddressed) {
  // Spaces, "+" and the UTF-8 bytes of non-ASCII characters are percent-encoded; the slash, "_",
  // "~" and "." stay as they are.
  EXPECT_EQ(quote_key_path("files/_internal/资源 a+b~c.txt"), "files/_internal/%E8%B5%84%E6%BA%90%20a%2Bb~c.txt");
  const std::string empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // The first two digits of the digest name the folder, here e3.
  EXPECT_EQ(blob_key_for_sha256(empty_digest),
            "client/windows/blobs/e3/e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Surplus slashes around the base and prefix are removed and the digest is trimmed and
  // lower-cased, so differently written inputs lead to one address.
  EXPECT_EQ(blob_url_for_sha256("http://h/u//", " " + std::string(64, 'A'), "/blobs/"),
            "http://h/u/blobs/aa/" + std::string(64, 'a'));
  EXPECT_EQ(blob_url_for_sha256("", empty_digest), "");
  // The digest is checked even when the base is empty and no address would be built.
  EXPECT_THROW(blob_url_for_sha256("", "xyz"), ManifestError);
  try {
    blob_key_for_sha256(" bad ");
  } catch (const ManifestError& e) {
    // The message shows the digest as it was passed in, spaces included.
    EXPECT_EQ(std::string(e.what()), "invalid sha256: ' bad '");
  }
}

TEST(ReleaseManifest, BuildingAReleaseListsEveryFileButTheExcludedOnes) {
  TempFolder root;
  write_file(root / "kavori-client", "client");
  write_file(root / "_internal/资源 a.txt", "res");
  write_file(root / "_internal/platforms/libqxcb.so", "plugin");
  write_file(root / "client.db", "data");
  // SQLite's files beside it, as while the client runs from this folder.
  for (const char* companion : {"client.db-wal", "client.db-shm", "client.db-journal"})
    write_file(root / companion, "log");
  // The whole fapiao_pdf folder is left out, not just certain file types in it.
  write_file(root / "fapiao_pdf/2026-01-01/x.pdf", "pdf");
  write_file(root / "run.log", "log");
  // An upper-case extension, to show that temporary files are recognised in either case.
  write_file(root / "b/x.TMP", "tmp");
  auto files = build_release_files(root.path(), "http://host/u/", "/files/");
  // Eleven files were written and three belong to the release; the list comes sorted by path.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].path, "_internal/platforms/libqxcb.so");
  EXPECT_EQ(files[1].path, "_internal/资源 a.txt");
  EXPECT_EQ(files[1].url, "http://host/u/files/_internal/%E8%B5%84%E6%BA%90%20a.txt");
  // The fixture entry is made from the same content, so this equality covers digest, size and
  // address together.
  EXPECT_EQ(files[2], release_file("kavori-client", "client", "http://host/u/files/kavori-client"));
  EXPECT_EQ(build_release_files(root.path())[2].url, "");
}

TEST(ReleaseManifest, DocumentsAreWrittenAsIndentedUtf8WithOneTrailingNewline) {
  TempFolder dir;
  // The parent folder does not exist yet; saving has to create it.
  const fs::path path = dir / "nested/manifest.json";
  save_manifest(path, manifest_to_dict("0.2.46", {release_file("资源.txt", "", "")}));
  // The exact text matters: members keep this order instead of an alphabetical one, non-ASCII
  // names are written unescaped, and the digest is that of empty content.
  const std::string expected =
      "{\n"
      "  \"version\": \"0.2.46\",\n"
      "  \"format\": 1,\n"
      "  \"min_updater_version\": \"1\",\n"
      "  \"full_package_url\": \"\",\n"
      "  \"full_package_sha256\": \"\",\n"
      "  \"full_package_size\": 0,\n"
      "  \"files\": [\n"
      "    {\n"
      "      \"path\": \"资源.txt\",\n"
      "      \"sha256\": \"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\",\n"
      "      \"size\": 0,\n"
      "      \"url\": \"\"\n"
      "    }\n"
      "  ]\n"
      "}\n";
  EXPECT_EQ(read_file(path), expected);
  EXPECT_EQ(load_manifest(path), manifest_to_dict("0.2.46", {release_file("资源.txt", "")}));
  // The values stand for the members in declaration order: both versions, the component flag, the
  // normal files, the component updates and the removed files.
  UpdateRoute route{"1", "2", true, {}, {}, {"x"}};
  EXPECT_EQ(document_text(route_to_dict(route)),
            "{\n  \"from_version\": \"1\",\n  \"to_version\": \"2\",\n  \"format\": 1,\n"
            "  \"requires_component_update\": true,\n  \"normal_files\": [],\n  \"component_updates\": [],\n"
            "  \"removed_files\": [\n    \"x\"\n  ]\n}\n");
}

}  // namespace
}  // namespace kavori::update
