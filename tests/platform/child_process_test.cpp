// The environment a started program gets: the shell's own, with the entries
// the caller names added or put in place of the variable of the same name.

#include "platform/linux/child_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/unique_fd.hpp"

namespace ulmaren::platform::linux_backend {
namespace {

// Runs `env` with `environment` and returns the lines it printed.
std::vector<std::string> environment_of_child(std::vector<std::string> environment) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  UniqueFd reader(out[0]);
  UniqueFd writer(out[1]);
  ChildProcess::Spec spec;
  spec.program = "env";
  spec.fds = {{writer.get(), STDOUT_FILENO}};
  spec.environment = std::move(environment);
  auto child = ChildProcess::start(spec);
  EXPECT_TRUE(child) << (child ? "" : child.error().message);
  // The parent's copy of the write end has to go: while it is open, read() never reports end of
  // file and the loop below would hang.
  writer.reset();
  std::string text;
  char buffer[4096];
  ssize_t n;
  // The pipe is drained before the child is waited for; a child whose output filled the pipe would
  // otherwise block in its write and never exit.
  while ((n = ::read(reader.get(), buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  if (child) {
    const auto status = child.value().wait_for(std::chrono::milliseconds(10000));
    EXPECT_TRUE(status && status->success());
  }
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    // For a last line without a newline, end is npos and substr() stops at the end of the text.
    // With "a=1\nb=2\n" start goes 0, 4, 8, so the final newline adds no empty line.
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// Returns every match, so comparing with a list of one value also catches a variable passed twice.
// The "=" in the prefix keeps a longer name that begins the same way from matching.
std::vector<std::string> values_of(const std::vector<std::string>& lines, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& line : lines) {
    if (line.starts_with(name + "=")) values.push_back(line.substr(name.size() + 1));
  }
  return values;
}

TEST(ChildEnvironment, AddsReplacesAndKeeps) {
  ::setenv("ULMAREN_TEST_KEPT", "kept", 1);
  ::setenv("ULMAREN_TEST_REPLACED", "old", 1);
  ::setenv("ULMAREN_TEST_REPLACED_LONGER", "untouched", 1);
  // The value "a=b" shows that only the first "=" separates name from value, and the longer
  // variable set above shows that replacement goes by the whole name.
  const auto lines = environment_of_child({"ULMAREN_TEST_ADDED=a=b", "ULMAREN_TEST_REPLACED=new"});
  EXPECT_EQ(values_of(lines, "ULMAREN_TEST_KEPT"), std::vector<std::string>{"kept"});
  EXPECT_EQ(values_of(lines, "ULMAREN_TEST_ADDED"), std::vector<std::string>{"a=b"});
  EXPECT_EQ(values_of(lines, "ULMAREN_TEST_REPLACED"), std::vector<std::string>{"new"});
  EXPECT_EQ(values_of(lines, "ULMAREN_TEST_REPLACED_LONGER"),
            std::vector<std::string>{"untouched"});
}

TEST(ChildEnvironment, NoneNamedIsTheShellsOwn) {
  ::setenv("ULMAREN_TEST_KEPT", "kept", 1);
  const auto lines = environment_of_child({});
  EXPECT_EQ(values_of(lines, "ULMAREN_TEST_KEPT"), std::vector<std::string>{"kept"});
  EXPECT_EQ(values_of(lines, "PATH"), std::vector<std::string>{std::getenv("PATH")});
}

}  // namespace
}  // namespace ulmaren::platform::linux_backend
