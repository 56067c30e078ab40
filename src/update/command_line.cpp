/*
 * Turns a list of argument strings into option values and flags, checked against a fixed table of
 * option specs. parse walks the list once, looks each name up in the table and stores the results
 * that value and flag read afterwards. Nothing clears them between calls, so a second parse on the
 * same object adds to the first.
 */
#include "update/command_line.hpp"

#include <sstream>

namespace kavori::update {

CommandLine::CommandLine(std::string program, std::string description, std::vector<OptionSpec> options)
    : program_(std::move(program)), description_(std::move(description)), options_(std::move(options)) {}

const OptionSpec* CommandLine::find(const std::string& name) const {
  for (const OptionSpec& o : options_)
    if (o.name == name) return &o;
  return nullptr;
}

std::string CommandLine::usage() const {
  std::ostringstream text;
  text << "usage: " << program_;
  for (const OptionSpec& o : options_) {
    std::string part = o.name + (o.flag ? "" : " " + o.value_name);
    text << " " << (o.required ? part : "[" + part + "]");
  }
  return text.str();
}

// A repeated option keeps its last value. Help ends the walk at once, before the required options
// are checked.
bool CommandLine::parse(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  auto fail = [&](const std::string& message) {
    err << usage() << "\n" << program_ << ": error: " << message << "\n";
    return false;
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string arg = arguments[i];
    if (arg == "-h" || arg == "--help") {
      help_ = true;
      out << usage() << "\n\n" << description_ << "\n";
      return false;
    }
    std::string name = arg, inline_value;
    bool has_inline = false;
    // Only the first "=" splits, so "--name=a=b" gives the value "a=b", and "--name=" stores an
    // empty value that still counts as given.
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
      has_inline = true;
    }
    const OptionSpec* spec = find(name);
    if (!spec) return fail("unrecognized arguments: " + arg);
    if (spec->flag) {
      if (has_inline) return fail("argument " + name + ": ignored explicit argument '" + inline_value + "'");
      flags_.insert(name);
      continue;
    }
    if (has_inline) {
      values_[name] = inline_value;
    } else if (i + 1 < arguments.size() && arguments[i + 1].rfind("--", 0) != 0) {
      // The next argument is the value unless it starts with "--", so "-1" and even "-h" are
      // taken. The increment keeps it from being read again as an option.
      values_[name] = arguments[++i];
    } else {
      return fail("argument " + name + ": expected one argument");
    }
  }
  std::string missing;
  for (const OptionSpec& o : options_)
    if (o.required && !values_.count(o.name)) missing += (missing.empty() ? "" : ", ") + o.name;
  if (!missing.empty()) return fail("the following arguments are required: " + missing);
  return true;
}

std::string CommandLine::value(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second;
}

bool CommandLine::flag(const std::string& name) const { return flags_.count(name) > 0; }

}  // namespace kavori::update
