/*
 * Checks the parser of the argument area and the loop that fetches it, both without a kernel. The
 * parser is given hand-built byte strings, each compared with the exact vector expected or with
 * nothing. The fetching loop is given a lambda in place of the system call, which notes the room
 * offered each time, so that the test sees the sequence of buffer sizes as well as the result.
 */
#include "platform/darwin/process_arguments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace parentry {
namespace {

using Arguments = std::optional<std::vector<std::string>>;

/// An area that begins with `argc`, followed by `rest`.
std::string area(int32_t argc, std::string_view rest) {
  // The count goes in as its four bytes in host order, the order in which the parser takes it.
  std::string bytes(sizeof argc, '\0');
  std::memcpy(bytes.data(), &argc, sizeof argc);
  bytes.append(rest);
  return bytes;
}

TEST(ProcessArgumentsTest, ReadsTheArgumentsOfTheKernelsLayoutAndNeverTheEnvironment) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the NULs inside a literal; converted from a plain literal, the text would
  // end at the first one.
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
    // An empty vector and nothing are different answers here: argc 0 gives the first, an
    // unterminated path the second.
    EXPECT_EQ(parseProcArgs2(c.area), c.expected) << c.what;
  }
}

TEST(ProcessArgumentsTest, AsksWithRoomToSpareAndAgainWhileTheBufferComesBackFull) {
  // The kernel's way: an area that fits is copied whole; of a larger one, the last bytes that
  // fit (the environment's end), and the buffer comes back full.
  constexpr size_t kMiB = 1 << 20;
  // Doubling from here gives six sizes up to 32 * first (35,651,584 bytes); 64 * first would pass
  // the limit of 67,108,864, so the area that never fits is asked for six times.
  const size_t first = kMiB + kProcArgsSpare;  // kern.argmax of 1 MiB, and the spare
  struct Case {
    const char* what;
    size_t argmax;
    size_t area;
    int status;                   // of every call
    bool claimsMore;              // says it wrote more than the buffer holds
    std::vector<size_t> offered;  // the room of each call
    bool answered;
  } cases[] = {
      {"it fits", kMiB, 500, 0, false, {first}, true},
      {"it fills the room exactly: asked again", kMiB, first, 0, false, {first, 2 * first}, true},
      {"larger than argmax", kMiB, 3 * kMiB, 0, false, {first, 2 * first, 4 * first}, true},
      {"argmax unknown", 0, 100'000, 0, false, {kProcArgsSpare, 2 * kProcArgsSpare}, true},
      {"argmax beyond the limit", SIZE_MAX, 500, 0, false, {kProcArgsLimit}, true},
      {"the call fails", kMiB, 500, -1, false, {first}, false},
      {"never fits",
       kMiB,
       200 * kMiB,
       0,
       false,
       {first, 2 * first, 4 * first, 8 * first, 16 * first, 32 * first},
       false},
      {"it claims more than the buffer holds",
       32 * kMiB,
       500,
       0,
       true,
       {32 * kMiB + kProcArgsSpare},
       false},
  };
  for (const Case& c : cases) {
    std::vector<size_t> offered;
    auto call = [&](void* buffer, size_t* size) {
      offered.push_back(*size);
      size_t copied = std::min(c.area, *size);
      // The fill tells a cut area from a whole one: were a full buffer of 'e' taken as the answer,
      // the comparison with 'a' below would fail.
      std::memset(buffer, c.area > *size ? 'e' : 'a', copied);
      *size = c.claimsMore ? *size + 1 : copied;
      // The size is set even when the status is -1, so in the failing case 500 bytes look like a
      // good answer and the status alone must reject them.
      return c.status;
    };
    std::optional<std::string> got = fetchProcArgs2(call, c.argmax);
    EXPECT_EQ(offered, c.offered) << c.what;
    // Stops the whole test at the first mismatch, leaving later cases unrun.
    ASSERT_EQ(got.has_value(), c.answered) << c.what;
    if (got) {
      EXPECT_EQ(*got, std::string(c.area, 'a')) << c.what << ": the whole area, only";
    }
  }
}

}  // namespace
}  // namespace parentry
