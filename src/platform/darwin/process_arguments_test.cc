#include "platform/darwin/process_arguments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace parentry {
namespace {

using Arguments = std::optional<std::vector<std::string>>;

/// An area that begins with `argc`, followed by `rest`.
std::string area(int32_t argc, std::string_view rest) {
  std::string bytes(sizeof argc, '\0');
  std::memcpy(bytes.data(), &argc, sizeof argc);
  bytes.append(rest);
  return bytes;
}

TEST(ProcessArgumentsTest, ReadsTheArgumentsOfTheKernelsLayoutAndNeverTheEnvironment) {
  using namespace std::string_view_literals;
  struct Case {
    const char* what;
    std::string area;
    Arguments expected;
  } cases[] = {
      {"as the kernel lays it out", area(3, "/bin/ls\0\0\0\0\0ls\0-l\0/tmp\0PATH=/bin\0HOME=/\0"sv),
       std::vector<std::string>{"ls", "-l", "/tmp"}},
      {"no padding", area(1, "/p\0a\0SECRET=1\0"sv), std::vector<std::string>{"a"}},
      {"no arguments", area(0, "/p\0\0\0SECRET=1\0"sv), std::vector<std::string>{}},
      {"empty arguments inside", area(4, "/p\0\0a\0\0b\0\0E=1\0"sv),
       std::vector<std::string>{"a", "", "b", ""}},
      {"raw bytes pass as they are", area(2, "/p\0\xff\x1b[2J\0\xe2\x80\xae\0"sv),
       std::vector<std::string>{"\xff\x1b[2J", "\xe2\x80\xae"}},
      {"an empty path", area(1, "\0\0a\0"sv), std::vector<std::string>{"a"}},
      {"argc larger than the strings", area(5, "/bin/ls\0\0ls\0-l\0"sv),
       std::vector<std::string>{"ls", "-l"}},
      {"a huge argc", area(INT32_MAX, "/p\0a\0b"sv), std::vector<std::string>{"a", "b"}},
      {"the last argument without its terminator", area(2, "/p\0a\0bc"sv),
       std::vector<std::string>{"a", "bc"}},
      {"only padding after the path", area(2, "/bin/ls\0\0\0\0\0\0"sv), std::vector<std::string>{}},
      {"nothing after the path's terminator", area(2, "/bin/ls\0"sv), std::vector<std::string>{}},
      {"a path without terminator", area(1, "/bin/ls"), std::nullopt},
      {"argc alone", area(1, ""), std::nullopt},
      {"a negative argc", area(-1, "/p\0a\0"sv), std::nullopt},
      {"shorter than argc", std::string("\x01\x00"sv), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseProcArgs2(c.area), c.expected) << c.what;
  }
}

TEST(ProcessArgumentsTest, AsksTheSizeThenFillsAndBelievesOnlyWhatFits) {
  struct Case {
    const char* what;
    int sizeStatus;
    size_t size;  // what the size query answers
    int fillStatus;
    size_t claimed;  // what the filling call says it wrote
    std::optional<size_t> expected;
  } cases[] = {
      {"all well", 0, 64, 0, 64, 64},
      {"fewer bytes written", 0, 64, 0, 40, 40},
      {"more bytes claimed than the buffer holds", 0, 64, 0, 4096, 64},
      {"the size query fails", -1, 64, 0, 64, std::nullopt},
      {"a size of 0", 0, 0, 0, 0, std::nullopt},
      {"a size beyond the limit", 0, 1025, 0, 1025, std::nullopt},
      {"the area grew between the calls", 0, 64, -1, 64, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<size_t> offered;
    auto call = [&](void* buffer, size_t* size) {
      if (buffer == nullptr) {
        *size = c.size;
        return c.sizeStatus;
      }
      offered.push_back(*size);
      std::memset(buffer, 'x', *size);
      *size = c.claimed;
      return c.fillStatus;
    };
    std::optional<std::string> got = fetchProcArgs2(call, 1024);
    EXPECT_EQ(got ? std::optional<size_t>(got->size()) : std::nullopt, c.expected) << c.what;
    if (c.sizeStatus == 0 && c.size > 0 && c.size <= 1024) {
      EXPECT_EQ(offered, std::vector<size_t>{c.size}) << c.what << ": a buffer of the size asked";
    } else {
      EXPECT_TRUE(offered.empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace parentry
