// kavori-publish: writes a release made from packaged folders onto the
// folder an update host serves (the sandbox's DIR/updates in tests and the demo).
#include "update/release_publisher.hpp"

#include <iostream>

namespace {

// Returns 2, the status for wrong usage, so that main can print and leave in one statement. The
// error comes after the help text, where it is the last thing on the screen.
int usage(const std::string& error = {}) {
  std::cerr << "usage: kavori-publish --update-dir DIR --base-url URL --version VERSION --build DIR\n"
               "                      [--from VERSION=DIR]... [--signing-key PEM] [--support-url URL]\n"
               "                      [--latest]\n"
               "  --from     an earlier packaged version that gets a route to this one\n"
               "  --latest   also points DIR/latest.json (the version document) at this release\n";
  if (!error.empty()) std::cerr << "kavori-publish: error: " << error << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kavori::update;
  PublishOptions options;
  bool latest = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Options without a value must be handled before the value is fetched below, or they would
    // swallow the next argument.
    if (arg == "--latest") {
      latest = true;
      continue;
    }
    // The comma operator drops the 2 from usage(), so asking for help ends with 0.
    if (arg == "--help" || arg == "-h") return usage(), 0;
    if (i + 1 >= argc) return usage(arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--update-dir") {
      options.update_dir = path_from_text(value);
    } else if (arg == "--base-url") {
      options.base_url = value;
    } else if (arg == "--version") {
      options.version = value;
    } else if (arg == "--build") {
      options.build_dir = path_from_text(value);
    } else if (arg == "--signing-key") {
      options.signing_key = path_from_text(value);
    } else if (arg == "--support-url") {
      options.support_url = value;
    } else if (arg == "--from") {
      const auto eq = value.find('=');
      // The first '=' splits the pair, so a folder name may contain more of them: "1.2=/a=b" gives
      // version "1.2" and folder "/a=b". An '=' at position 0 would mean an empty version.
      if (eq == std::string::npos || eq == 0) return usage("--from needs VERSION=DIR");
      options.previous.push_back({value.substr(0, eq), path_from_text(value.substr(eq + 1))});
    } else {
      return usage("unrecognized argument " + arg);
    }
  }
  if (options.update_dir.empty() || options.base_url.empty() || options.version.empty() || options.build_dir.empty())
    return usage("--update-dir, --base-url, --version and --build are required");
  try {
    // Publishing comes first: if it throws, latest.json is left untouched and goes on naming the
    // earlier release.
    PublishedRelease published = publish_release(options);
    if (latest) {
      const fs::path path = options.update_dir / "latest.json";
      // An existing document is loaded and changed in place, so members not set here are kept;
      // without one an empty object is the start.
      Json document = fs::exists(path) ? load_manifest(path) : Json::object();
      document["latest_version"] = options.version;
      document["manifest_url"] = published.manifest_url;
      document["full_manifest_url"] = published.manifest_url;
      document["routes_url"] = published.routes_url;
      save_manifest(path, document);
    }
    std::cout << "manifest " << published.manifest_url << "\nroutes " << published.routes_url << "\nblobs written "
              << published.blobs_written << "\n";
  } catch (const std::exception& e) {
    // Failures while publishing or writing latest.json end with 1, which a script can tell from
    // the 2 for wrong usage.
    std::cerr << "kavori-publish: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
