/*
 * Renders log records as single key=value lines and hands them to sinks. Log drops records below
 * the minimum level and formats the rest with FormatRecord. It adds a line break and passes the
 * whole line to every sink under the mutex, so concurrent records do not mix. The message, keys
 * and values are quoted only when needsQuoting asks.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>

#include "base/quote.h"

namespace base {
namespace {

std::string_view levelName(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  // Reached only for a value outside the four named levels, which a cast can still produce.
  return "INFO";
}

bool needsQuoting(std::string_view text) {
  if (text.empty()) return true;
  for (char c : text) {
    if (c == ' ' || c == '"' || c == '=') return true;
  }
  // Catches tabs, other controls and invalid UTF-8, while printable non-ASCII such as é stays
  // unquoted.
  return HasNonPrintable(text);
}

std::string quoteIfNeeded(std::string text) {
  return needsQuoting(text) ? Quote(text) : text;
}

std::string valueText(const LogValue& value) {
  struct Visitor {
    std::string operator()(const std::string& text) { return text; }
    std::string operator()(std::int64_t number) { return std::to_string(number); }
    std::string operator()(bool flag) { return flag ? "true" : "false"; }
    std::string operator()(Duration duration) { return FormatDuration(duration); }
    std::string operator()(const Time& time) {
      return FormatRFC3339(time, Precision::milliseconds, Zone::local);
    }
    std::string operator()(const Error& error) { return error.text(); }
    // Items are joined by spaces, so a list of two or more is quoted whole: {"a","b"} gives "[a
    // b]", but {"a"} gives [a].
    std::string operator()(const std::vector<std::string>& list) {
      std::string text = "[";
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) text += ' ';
        text += list[i];
      }
      return text + "]";
    }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace

std::string Logger::FormatRecord(const Time& when, Level level, std::string_view message,
                                 std::initializer_list<LogAttr> attrs) {
  std::string line = "time=" + FormatRFC3339(when, Precision::milliseconds, Zone::local);
  line += " level=";
  line += levelName(level);
  line += " msg=" + quoteIfNeeded(std::string(message));
  for (const LogAttr& attr : attrs) {
    line += ' ';
    line += quoteIfNeeded(std::string(attr.key));
    line += '=';
    line += quoteIfNeeded(valueText(attr.value));
  }
  return line;
}

void Logger::Log(Level level, std::string_view message, std::initializer_list<LogAttr> attrs) {
  // Levels compare by their values -4, 0, 4 and 8, before any formatting or locking.
  if (level < minimum_) return;
  std::string line = FormatRecord(Time::Now(), level, message, attrs) + "\n";
  // Only the sink calls are serialised; formatting happens outside the lock.
  std::lock_guard lock(mutex_);
  for (const Sink& sink : sinks_) sink(line);
}

Logger::Sink FdSink(int fd) {
  return [fd](std::string_view line) {
    while (!line.empty()) {
      ssize_t written = ::write(fd, line.data(), line.size());
      // A signal interruption is retried. Any other error, or a zero-byte write, silently drops
      // the rest of the line.
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      line.remove_prefix(std::size_t(written));
    }
  };
}

}  // namespace base
