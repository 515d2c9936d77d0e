// Command-line options of one command.
//
// Syntax: "-name value", "-name=value", "--name value" or "--name=value".
// Parsing stops at the first argument that is not an option ("-" alone counts as
// one) or after a lone "--"; what follows is left in Args(). Whole numbers are
// signed 64-bit, written in decimal, with a 0x, 0o or 0b prefix, or with a
// leading 0 for octal.
//
// On a failure Parse writes the message and the usage text to the error stream
// and returns the message as the error:
//   "flag provided but not defined: -x"
//   "flag needs an argument: -config"
//   "invalid value \"abc\" for flag -parent-pid: parse error"   (or "value out of range")
//   "bad flag syntax: ---x"
// -h and -help, unless defined, write only the usage text and fail with
// "flag: help requested".
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tessaron::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Defines an option that writes into *target, which is set to the default now
  // and must outlive the FlagSet. Names are unique within a set.
  void String(std::string name, std::string* target, std::string defaultValue, std::string help);
  void Int(std::string name, int64_t* target, int64_t defaultValue, std::string help);

  [[nodiscard]] base::Status Parse(std::span<const std::string> args, std::ostream& err);

  // The arguments after the options, valid after Parse succeeded.
  [[nodiscard]] const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:" followed by two lines per option in name order.
  [[nodiscard]] std::string Usage() const;

 private:
  enum class Kind { kString, kInt };
  struct Option {
    std::string name;
    Kind kind;
    void* target;
    std::string defaultText;  // as shown in the usage text
    bool defaultIsZero;
    std::string help;
  };

  const Option* find(std::string_view name) const;
  base::Error fail(std::string message, std::ostream& err) const;

  std::string name_;
  std::vector<Option> options_;
  std::vector<std::string> rest_;
};

// The whole-number reading used by Int options: a sign, then decimal, 0x/0o/0b
// or leading-0 octal digits. Fails with "parse error" or "value out of range".
[[nodiscard]] base::Result<int64_t> ParseWholeNumber(std::string_view text);

}  // namespace tessaron::cli
