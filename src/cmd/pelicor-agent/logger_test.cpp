/*
 * Exercises newLogger with standard error redirected into a temporary file. Records go to stderr
 * alone or to stderr and a log file. An oversized log is moved to ".1" at start, a missing
 * directory only loses the file sink, and concurrent writers keep their lines whole.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "cmd/pelicor-agent/commands.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

// Equal to the logger's rotation threshold: a file of exactly this size is kept, and one byte more
// is rotated.
constexpr std::uintmax_t kLimit = 5'242'880;

std::string readAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A fresh directory and standard error sent to a file in it, both undone at the end.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "logger-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The real stderr is kept so TearDown can put it back; dup2 then makes descriptor 2 write into
    // the capture file, which is where the logger's stderr sink ends up.
    saved_stderr_ = ::dup(STDERR_FILENO);
    base::Result<base::UniqueFd> captured =
        base::Open(dir_ + "/stderr", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(captured.has_value()) << captured.error().text();
    ::dup2(captured->get(), STDERR_FILENO);
  }
  void TearDown() override {
    ::dup2(saved_stderr_, STDERR_FILENO);
    ::close(saved_stderr_);
    fs::remove_all(dir_);
  }
  std::string Stderr() const { return readAll(dir_ + "/stderr"); }
  // A file of the given size, filled cheaply with zero bytes.
  void MakeFile(const std::string& path, std::uintmax_t size) {
    std::ofstream(path, std::ios::binary).flush();
    // Extending an empty file with resize_file gives the size without writing the bytes one by
    // one.
    fs::resize_file(path, size);
  }

  std::string dir_;
  int saved_stderr_ = -1;
};

TEST_F(LoggerTest, EmptyPathLogsToStandardErrorOnly) {
  std::shared_ptr<base::Logger> logger = newLogger("");
  logger->Debug("heartbeat");
  logger->Info("agent starting", {{"ipv4", std::string("auto")}});
  std::string err = Stderr();
  EXPECT_NE(err.find(" level=INFO msg=\"agent starting\" ipv4=auto\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("heartbeat"), std::string::npos);
  // The Debug record writes nothing, so the only line is the Info record.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST_F(LoggerTest, WritesEachRecordToStandardErrorAndTheFile) {
  std::string path = dir_ + "/agent.log";
  // A zero umask shows the mode the logger asks for, 0600, without the process mask narrowing it.
  mode_t old_mask = ::umask(0);
  std::shared_ptr<base::Logger> logger = newLogger(path);
  ::umask(old_mask);
  logger->Info("record updated");
  logger->Warn("push failed", {{"err", base::Error("boom")}});
  std::string file = readAll(path);
  EXPECT_EQ(file, Stderr());
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);
  EXPECT_NE(file.find(" level=WARN msg=\"push failed\" err=boom\n"), std::string::npos);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A second logger, as at the next start, appends.
  newLogger(path)->Info("again");
  // Only stderr and agent.log exist: a small log is reopened for append and never rotated.
  EXPECT_EQ(std::count_if(fs::directory_iterator(dir_), fs::directory_iterator(),
                          [](auto&) { return true; }),
            2);
  EXPECT_TRUE(readAll(path).starts_with(file));
}

TEST_F(LoggerTest, RotatesOnlyFilesLargerThanTheLimit) {
  std::string path = dir_ + "/agent.log";
  MakeFile(path, kLimit);
  newLogger(path)->Info("kept");
  EXPECT_FALSE(fs::exists(path + ".1"));
  EXPECT_GT(fs::file_size(path), kLimit);

  // A stale 10-byte .1 file must be overwritten by the rotation, which its size of kLimit + 1
  // afterwards proves.
  MakeFile(path + ".1", 10);
  MakeFile(path, kLimit + 1);
  newLogger(path)->Info("rotated");
  ASSERT_TRUE(fs::exists(path + ".1"));
  EXPECT_EQ(fs::file_size(path + ".1"), kLimit + 1) << "the older .1 file is replaced";
  std::string fresh = readAll(path);
  // The new log starts with the record just written, so none of the rotated content stayed behind.
  EXPECT_TRUE(fresh.starts_with("time=")) << fresh.substr(0, 40);
  EXPECT_NE(fresh.find("msg=rotated"), std::string::npos);
}

TEST_F(LoggerTest, UnopenableFileLeavesStandardErrorAlone) {
  std::shared_ptr<base::Logger> logger = newLogger(dir_ + "/missing/agent.log");
  logger->Info("still logged");
  EXPECT_NE(Stderr().find("msg=\"still logged\""), std::string::npos);
  // Opening the log never creates missing parent directories.
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

TEST_F(LoggerTest, RecordsFromSeveralThreadsStayWhole) {
  std::string path = dir_ + "/agent.log";
  {
    // The logger and its file sink are released at the end of this block, before the file is read
    // back.
    std::shared_ptr<base::Logger> logger = newLogger(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([logger] {
        for (int i = 0; i < 100; ++i)
          logger->Info("tick", {{"text", std::string(200, 'x')}});
      });
    }
    for (std::thread& thread : threads)
      thread.join();
  }
  std::istringstream lines(readAll(path));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(line.starts_with("time=")) << line;
    ASSERT_TRUE(line.ends_with(" text=" + std::string(200, 'x'))) << line;
  }
  // Four threads times 100 records gives 400 lines, each with the full 200-character field.
  EXPECT_EQ(count, 400);
}

}  // namespace
}  // namespace cli
