// Durations are signed 64-bit counts of nanoseconds. Their text form is the one
// configuration files and log records use: "90s", "1h30m", "1.5h", "-2m", "300ms"
// in, canonical "1h30m0s", "5m0s", "1.5s", "300ms", "0s" out.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

Result<Duration> ParseDuration(std::string_view text);
std::string FormatDuration(Duration duration);

}  // namespace base
