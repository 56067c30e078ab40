#pragma once
// A small parser for "--name value", "--name=value" and "--flag" options
// with the usage errors (exit status 2) of a conventional argument parser.
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace kavori::update {

struct OptionSpec {
  std::string name;  // "--install-dir"
  bool required = false;
  bool flag = false;  // takes no value
  std::string value_name;
};

class CommandLine {
 public:
  CommandLine(std::string program, std::string description, std::vector<OptionSpec> options);
  // False after writing the usage error to err (help goes to out, also false).
  bool parse(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);
  std::string value(const std::string& name) const;
  bool flag(const std::string& name) const;
  bool help_requested() const { return help_; }
  std::string usage() const;

 private:
  const OptionSpec* find(const std::string& name) const;

  std::string program_;
  std::string description_;
  std::vector<OptionSpec> options_;
  std::map<std::string, std::string> values_;
  std::set<std::string> flags_;
  bool help_ = false;
};

}  // namespace kavori::update
