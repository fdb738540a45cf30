// The commands of pelicor-lab. Each parses its own arguments (the words after
// the command word), writes its report to `out` and returns an error value;
// errors with the code invalid_argument are usage errors.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace lab {

using Arguments = std::vector<std::string>;

base::Result<void> cmdInit(const Arguments& args, std::ostream& out);
base::Result<void> cmdServe(const Arguments& args, std::ostream& out, base::Logger& log);
base::Result<void> cmdToken(const Arguments& args, std::ostream& out);
base::Result<void> cmdActivationKey(const Arguments& args, std::ostream& out);
base::Result<void> cmdNotice(const Arguments& args, std::ostream& out);
base::Result<void> cmdPublish(const Arguments& args, std::ostream& out);
base::Result<void> cmdRecords(const Arguments& args, std::ostream& out);
base::Result<void> cmdFault(const Arguments& args, std::ostream& out);

}  // namespace lab
