/*
 * Tests the logger's record format, level filtering, fan-out to sinks, serialisation across
 * threads and the descriptor sink. The format test pins the time zone to UTC so the timestamp is
 * predictable. It then checks one attribute of each value kind against the quoting rules. The
 * other tests read output through Collector, whose slow appends would expose unserialised writes.
 * The last test instead reads a pipe after closing its write end.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Logger, FormatsRecordsAsKeyValueText) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // The second argument shows up in the prefix as the .042 fraction, the three digits the
  // millisecond format keeps.
  const Time when = Time::FromUnix(1788715159, 42'000'000);
  const std::string prefix = "time=2026-09-06T17:19:19.042Z level=INFO ";
  struct Case {
    std::string message;
    LogAttr attr;
    std::string want;
  };
  // Quoting is triggered by a space, '=', a quote, a tab or emptiness, but not by a non-ASCII
  // letter. Error and list values are quoted only when their text holds a space.
  const Case cases[] = {
      {"agent starting", {"ipv4", std::string("auto")}, "msg=\"agent starting\" ipv4=auto"},
      {"cycle",
       {"server", std::string("https://a.example/x?y=1")},
       "msg=cycle server=\"https://a.example/x?y=1\""},
      {"cycle", {"note", std::string("")}, "msg=cycle note=\"\""},
      {"cycle", {"note", std::string("say \"hi\"")}, "msg=cycle note=\"say \\\"hi\\\"\""},
      {"cycle", {"note", std::string("a\tb")}, "msg=cycle note=\"a\\tb\""},
      {"cycle", {"note", std::string("caf\u00e9")}, "msg=cycle note=caf\u00e9"},
      {"cycle", {"count", std::int64_t{-42}}, "msg=cycle count=-42"},
      {"cycle", {"forced", true}, "msg=cycle forced=true"},
      {"cycle", {"interval", Duration(5min)}, "msg=cycle interval=5m0s"},
      {"cycle", {"retryIn", Duration(1500ms)}, "msg=cycle retryIn=1.5s"},
      {"cycle",
       {"certNotAfter", Time::FromUnix(1803895200)},
       "msg=cycle certNotAfter=2027-03-01T10:00:00.000Z"},
      {"cycle", {"err", Error("agent: timeout")}, "msg=cycle err=\"agent: timeout\""},
      {"cycle", {"err", Error("EOF")}, "msg=cycle err=EOF"},
      {"cycle", {"urls", std::vector<std::string>{"a", "b"}}, "msg=cycle urls=\"[a b]\""},
      {"cycle", {"urls", std::vector<std::string>{"a"}}, "msg=cycle urls=[a]"},
      {"cycle", {"urls", std::vector<std::string>{}}, "msg=cycle urls=[]"},
      {"", {"odd key", std::string("x")}, "msg=\"\" \"odd key\"=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // One attribute per call, so the expected text is the prefix followed directly by msg and that
    // attribute.
    EXPECT_EQ(Logger::FormatRecord(when, Level::info, c.message, {c.attr}), prefix + c.want);
  }
  // Several attributes keep their given order, and each level name takes INFO's place.
  EXPECT_EQ(Logger::FormatRecord(when, Level::warn, "x", {{"a", std::int64_t{1}}, {"b", false}}),
            "time=2026-09-06T17:19:19.042Z level=WARN msg=x a=1 b=false");
  EXPECT_EQ(Logger::FormatRecord(when, Level::debug, "x", {}),
            "time=2026-09-06T17:19:19.042Z level=DEBUG msg=x");
  EXPECT_EQ(Logger::FormatRecord(when, Level::error, "x", {}),
            "time=2026-09-06T17:19:19.042Z level=ERROR msg=x");
}

// Collects lines, appending one character at a time so that two writers that
// were not serialised would interleave.
struct Collector {
  // Shared by every thread logging through the sink; only the logger's mutex keeps these appends
  // from racing.
  std::string text;
  Logger::Sink Sink() {
    return [this](std::string_view line) {
      for (char c : line) {
        text += c;
        // Yielding after each character invites a thread switch mid-line, so a missing lock would
        // show as interleaved text.
        std::this_thread::yield();
      }
    };
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // After the loop, start sits just past the last break found, so it equals the length only when
    // the text ends in a break.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "text does not end in a line break";
    return lines;
  }
};

TEST(Logger, DropsDebugAndWritesEachRecordToEverySink) {
  Collector first, second;
  Logger logger({first.Sink(), second.Sink()});
  // Debug is below the default INFO minimum, so only the next three calls produce lines.
  logger.Debug("heartbeat");
  logger.Info("record updated", {{"ipv4", std::string("192.0.2.1")}});
  logger.Warn("push failed", {{"err", Error("boom")}});
  logger.Log(Level::error, "bad");
  std::vector<std::string> lines = first.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" level=INFO msg=\"record updated\" ipv4=192.0.2.1"), std::string::npos);
  EXPECT_NE(lines[1].find(" level=WARN msg=\"push failed\" err=boom"), std::string::npos);
  EXPECT_NE(lines[2].find(" level=ERROR msg=bad"), std::string::npos);
  // Both sinks receive the same lines in the same order.
  EXPECT_EQ(first.text, second.text);
}

TEST(Logger, RecordsFromSeveralThreadsNeverInterleave) {
  Collector collector;
  Logger logger({collector.Sink()});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 50; ++i) {
        logger.Info("from thread", {{"thread", std::int64_t{t}}, {"n", std::int64_t{i}}});
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  std::vector<std::string> lines = collector.Lines();
  // Four threads times fifty records gives 200. Interleaved writes would garble lines and fail the
  // count or the checks below.
  ASSERT_EQ(lines.size(), 200u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("time=", 0), 0u) << line;
    EXPECT_NE(line.find(" level=INFO msg=\"from thread\" thread="), std::string::npos) << line;
  }
}

TEST(Logger, FdSinkWritesWholeLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Logger logger({FdSink(fds[1])});
  logger.Info("hello", {{"k", std::string("v")}});
  ::close(fds[1]);
  std::string text;
  char buffer[256];
  // The write end is already closed, so read returns 0 once the pipe drains instead of blocking.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, n);
  ::close(fds[0]);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find(" level=INFO msg=hello k=v\n"), std::string::npos);
  // The only line break is the final character, so exactly one record was written.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
}

}  // namespace
}  // namespace base
