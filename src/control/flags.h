// The command line of the control process: four single-dash flags ("-m dev", "-p=8080";
// a double dash works as well), "--" or the first argument that is not a flag ends
// them, and "-h" or "-help" asks for the usage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/config.h"

namespace control {

struct Flags {
  std::string mode = "prod";
  int64_t port = 0;
  std::string data = "data";
  std::string static_directory = "static";
};

struct FlagsOutcome {
  enum class Kind {
    kRun,    // `flags` holds what was asked for
    kHelp,   // print `usage`, end with status 0
    kError,  // print `message` and `usage`, end with status 2
  };
  Kind kind = Kind::kRun;
  Flags flags;
  // "flag provided but not defined: -x" and the like.
  std::string message;
  std::string usage;
};

// `args` are the arguments after the program's name; `program` names it in the usage.
FlagsOutcome ParseFlags(const std::vector<std::string>& args, const std::string& program);

// Every flag with its help text and default.
std::string Usage(const std::string& program);

// The mode is compared exactly: "dev" is development, "devs" development with the
// browser, anything else production.
Config MakeConfig(const Flags& flags);

}  // namespace control
