/*
 * Parses and formats signed nanosecond durations written as unit-suffixed terms. ParseDuration
 * strips one sign, then reads terms of digits, an optional fraction and a unit name from kUnits,
 * summing them in unsigned 64-bit arithmetic checked against 2^63 before the sign is applied.
 * FormatDuration uses one unit below a second and an h/m/s breakdown above it, with fixedPoint
 * dropping trailing fractional zeros.
 */
#include "base/duration.h"

#include <array>
#include <cstdint>

#include "base/quote.h"

namespace base {
namespace {

struct Unit {
  std::string_view name;
  std::uint64_t nanoseconds;
};

constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

// The limit is 2^63 rather than 2^63 - 1 so that the magnitude of the most negative duration fits;
// positive totals are held to one less at the end.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

Error invalid(std::string_view original) {
  return Error("time: invalid duration " + Quote(original), Code::invalid_argument);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads leading digits into value; false on overflow past 2^63.
bool leadingInt(std::string_view& text, std::uint64_t& value) {
  std::size_t i = 0;
  value = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    // Checking before the multiply keeps value * 10 from wrapping; the second check covers the
    // added digit, so value may end at exactly 2^63.
    if (value > kMaxMagnitude / 10) return false;
    value = value * 10 + std::uint64_t(text[i] - '0');
    if (value > kMaxMagnitude) return false;
  }
  text.remove_prefix(i);
  return true;
}

// Reads leading fraction digits as value / scale, dropping digits that would overflow.
void leadingFraction(std::string_view& text, std::uint64_t& value, double& scale) {
  std::size_t i = 0;
  bool overflow = false;
  value = 0;
  scale = 1;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    if (overflow) continue;
    // A digit that no longer fits, and every later one, is skipped without growing scale, so
    // precision is lost instead of the parse failing; for "0.100000000000000000000h" value stops
    // at 10^18 with scale 10^19, giving 0.1h.
    if (value > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t next = value * 10 + std::uint64_t(text[i] - '0');
    if (next > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    value = next;
    scale *= 10;
  }
  text.remove_prefix(i);
}

}  // namespace

Result<Duration> ParseDuration(std::string_view original) {
  std::string_view text = original;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A bare zero, signed or not, is the only term accepted without a unit.
  if (text == "0") return Duration{0};
  if (text.empty()) return std::unexpected(invalid(original));

  std::uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || isDigit(text[0]))) return std::unexpected(invalid(original));
    std::size_t before = text.size();
    std::uint64_t whole = 0;
    if (!leadingInt(text, whole)) return std::unexpected(invalid(original));
    // Whether digits were consumed tells "5.s" and ".5s" apart from a lone ".", which has neither
    // part and is rejected below.
    bool had_whole = text.size() != before;

    bool had_fraction = false;
    std::uint64_t fraction = 0;
    double scale = 1;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      std::size_t fraction_start = text.size();
      leadingFraction(text, fraction, scale);
      had_fraction = text.size() != fraction_start;
    }
    if (!had_whole && !had_fraction) return std::unexpected(invalid(original));

    std::size_t unit_length = 0;
    // The unit is every character up to the next digit or point, so "5 s" yields the unit " s" and
    // is reported as unknown.
    while (unit_length < text.size() && text[unit_length] != '.' && !isDigit(text[unit_length])) {
      ++unit_length;
    }
    if (unit_length == 0) {
      return Fail("time: missing unit in duration " + Quote(original), Code::invalid_argument);
    }
    std::string_view unit_name = text.substr(0, unit_length);
    text.remove_prefix(unit_length);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unit_name) unit = &candidate;
    }
    if (unit == nullptr) {
      return Fail("time: unknown unit " + Quote(unit_name) + " in duration " + Quote(original),
                  Code::invalid_argument);
    }

    // Dividing the limit instead of multiplying avoids wrapping; "3000000h" fails here because 3e6
    // times 3.6e12 exceeds 2^63.
    if (whole > kMaxMagnitude / unit->nanoseconds) return std::unexpected(invalid(original));
    whole *= unit->nanoseconds;
    if (fraction > 0) {
      // The fraction is scaled in double: for "5.6s", fraction 6 and scale 10 add 6 * (1e9 / 10) =
      // 600000000 ns to the whole 5000000000.
      whole += std::uint64_t(double(fraction) * (double(unit->nanoseconds) / scale));
      if (whole > kMaxMagnitude) return std::unexpected(invalid(original));
    }
    if (whole > kMaxMagnitude - total) return std::unexpected(invalid(original));
    total += whole;
  }
  // Negating in unsigned arithmetic lets a total of exactly 2^63 become the minimum int64, which
  // has no positive counterpart.
  if (negative) return Duration{static_cast<std::int64_t>(0 - total)};
  // Positive durations must fit in int64, so a total of 2^63 such as "9223372036854775807ns1ns" is
  // rejected here.
  if (total > kMaxMagnitude - 1) return std::unexpected(invalid(original));
  return Duration{static_cast<std::int64_t>(total)};
}

namespace {

// Writes value / 10^precision with trailing fractional zeros (and a lone point) dropped.
std::string fixedPoint(std::uint64_t value, int precision) {
  std::string fraction;
  bool significant = false;
  for (int i = 0; i < precision; ++i) {
    char digit = char('0' + value % 10);
    significant = significant || digit != '0';
    // Digits come from the low end; zeros before the first nonzero one are trailing zeros of the
    // fraction and are dropped, so 1100 with precision 3 gives "1.1".
    if (significant) fraction.insert(fraction.begin(), digit);
    value /= 10;
  }
  std::string text = std::to_string(value);
  if (!fraction.empty()) text += "." + fraction;
  return text;
}

}  // namespace

std::string FormatDuration(Duration duration) {
  std::int64_t count = duration.count();
  if (count == 0) return "0s";
  bool negative = count < 0;
  // Converting before negating handles the minimum int64, whose magnitude 2^63 fits only in the
  // unsigned type.
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(count) : std::uint64_t(count);

  std::string text;
  if (magnitude < 1'000'000'000) {
    if (magnitude < 1'000) {
      text = std::to_string(magnitude) + "ns";
    } else if (magnitude < 1'000'000) {
      text = fixedPoint(magnitude, 3) + "\u00b5s";
    } else {
      text = fixedPoint(magnitude, 6) + "ms";
    }
  } else {
    std::uint64_t nanos = magnitude % 1'000'000'000;
    std::uint64_t seconds = magnitude / 1'000'000'000;
    // Only the seconds within the current minute plus the nanoseconds are printed as a decimal: 90
    // s gives "30s" here and "1m30s" after the minutes are added, while 5 min still prints its
    // zero seconds as "5m0s".
    text = fixedPoint(seconds % 60 * 1'000'000'000 + nanos, 9) + "s";
    std::uint64_t minutes = seconds / 60;
    if (minutes > 0) {
      text = std::to_string(minutes % 60) + "m" + text;
      std::uint64_t hours = minutes / 60;
      if (hours > 0) text = std::to_string(hours) + "h" + text;
    }
  }
  return negative ? "-" + text : text;
}

}  // namespace base
