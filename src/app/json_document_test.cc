#include "app/json_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/driver.h"
#include "testing/fake_platform.h"
#include "testing/socket_record_builder.h"
#include "text/utf8.h"

namespace parentry {
namespace {

std::string run(FakePlatform& platform, std::vector<std::string> args, int* status = nullptr) {
  args.insert(args.begin(), "parentry");
  platform.out.clear();
  int result = runParentry(args, platform);
  if (status != nullptr) *status = result;
  return platform.out;
}

// launchd (1) -> app (30, a TCP and a UDP socket) -> helper (40, application-services child);
// agent (50) from a launch job; a path with an escape and a tab.
FakePlatform machine() {
  FakePlatform platform;
  platform.utcOffset = [](int64_t) { return int64_t{3600}; };
  platform.add({.pid = 1, .ppid = 0, .start = 1700000000, .path = "/sbin/launchd"});
  platform.add({.pid = 30, .ppid = 1, .start = 1700000010, .path = "/Applications/App",
                .descriptors = {{.fd = 3, .record = makeSocketRecord(
                                           {.localPort = 901, .remotePort = 443,
                                            .localAddress = ipv4Field(10, 0, 0, 5),
                                            .remoteAddress = ipv4Field(10, 0, 0, 9), .state = 4})},
                                {.fd = 4, .record = makeSocketRecord({.kind = kSockInfoIn,
                                                                      .localPort = 53})}}});
  platform.add({.pid = 40, .ppid = 1, .start = 1700000020, .path = "/tmp/a\x1b[2J\tb",
                .parentPsn = packPsn(0, 30)});
  platform.add({.pid = 50, .ppid = 1, .start = 1700000030, .path = "/usr/libexec/agent",
                .launchdDump = "job = {\n\tpath = /Library/LaunchDaemons/a.plist\n}\n"});
  return platform;
}

const std::string kLaunchd =
    R"({"pid":1,"path":"/sbin/launchd","start_time":1700000000,"started":"2023-11-14T23:13:20+01:00","parent_source":"parent_process",)";
const std::string kAppHead =
    R"({"pid":30,"path":"/Applications/App","start_time":1700000010,"started":"2023-11-14T23:13:30+01:00","parent_source":"parent_process",)";
const std::string kAppSockets =
    R"("sockets":[{"protocol":"TCP","local_address":"10.0.0.5","local_port":901,"remote_address":"10.0.0.9","remote_port":443,"state":"ESTABLISHED"},{"protocol":"UDP","local_address":"","local_port":53}],)";
const std::string kHelperHead =
    R"({"pid":40,"path":"/tmp/a\u001b[2J\tb","start_time":1700000020,"started":"2023-11-14T23:13:40+01:00","parent_source":"application_services",)";
const std::string kAgentHead =
    R"({"pid":50,"path":"/usr/libexec/agent","start_time":1700000030,"started":"2023-11-14T23:13:50+01:00","parent_source":"launchd_xpc",)";

TEST(JsonDocumentTest, TheResolvedTreeNestsAsDrawnWithSocketsAndLaunchJobs) {
  FakePlatform platform = machine();
  int status = -1;
  EXPECT_EQ(run(platform, {"--json"}, &status),
            kLaunchd + R"("sockets":[],"children":[)" + kAppHead + kAppSockets +
                R"("children":[)" + kHelperHead + R"("sockets":[],"children":[]}]},)" +
                R"({"launch_job":"/Library/LaunchDaemons/a.plist","children":[)" + kAgentHead +
                R"("sockets":[],"children":[]}]}]})" + "\n");
  EXPECT_EQ(status, 0);
  // Colour, timestamps and sources change nothing; --nonetwork leaves the sockets out.
  EXPECT_EQ(run(platform, {"--json", "--nocolor", "--timestamps", "--sources"}),
            run(platform, {"--json"}));
  std::string quiet = run(platform, {"--json", "--nonetwork"});
  EXPECT_EQ(quiet.find("sockets"), std::string::npos);
  EXPECT_TRUE(quiet.starts_with(kLaunchd + R"("children":[)" + kAppHead + R"("children":[)"));
}

TEST(JsonDocumentTest, AServiceUnitsNodeNamesTheUnitItsFileAndAUsersManager) {
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 1700000000, .path = "/sbin/init"});
  platform.add({.pid = 10, .start = 1700000000, .path = "/usr/sbin/sshd",
                .descriptors = {{.fd = 3, .record = makeSocketRecord({.kind = kSockInfoIn,
                                                                      .localPort = 22})}},
                .unit = ServiceUnit{"ssh.service", std::nullopt, "/lib/systemd/system/ssh.service"}});
  platform.add({.pid = 20, .start = 1700000000, .path = "/usr/bin/sync",
                .unit = ServiceUnit{"sync\\x2d1.service", 1000, "/home/a/sync\"\n.service"}});
  const std::string head = R"("start_time":1700000000,"started":"2023-11-14T22:13:20+00:00",)";
  EXPECT_EQ(run(platform, {"--json"}),
            R"({"pid":1,"path":"/sbin/init",)" + head +
                R"("parent_source":"parent_process","sockets":[],"children":[)" +
                R"({"systemd_unit":"ssh.service","unit_file":"/lib/systemd/system/ssh.service",)" +
                R"("children":[{"pid":10,"path":"/usr/sbin/sshd",)" + head +
                R"("parent_source":"systemd_unit",)" +
                R"("sockets":[{"protocol":"UDP","local_address":"","local_port":22}],)" +
                R"("children":[]}]},)" +
                R"({"systemd_unit":"sync\\x2d1.service","unit_file":"/home/a/sync\"\n.service",)" +
                R"("manager_uid":1000,"children":[{"pid":20,"path":"/usr/bin/sync",)" + head +
                R"("parent_source":"systemd_unit","sockets":[],"children":[]}]}]})" + "\n");
}

TEST(JsonDocumentTest, TheStandardTreeAndTheTimelineKeepTheirModesStatus) {
  FakePlatform platform = machine();
  int status = -1;
  std::string standard = run(platform, {"--json", "--standard", "--nonetwork"}, &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(standard, kLaunchd + R"("children":[)" + kAppHead + R"("children":[]},)" +
                          kHelperHead + R"("children":[]},)" + kAgentHead +
                          R"("children":[]}]})" + "\n");
  std::string timeline = run(platform, {"--timeline", "--json"}, &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(timeline,
            R"([{"pid":1,"path":"/sbin/launchd","start_time":1700000000,"started":"2023-11-14T23:13:20+01:00"},)"
            R"({"pid":30,"path":"/Applications/App","start_time":1700000010,"started":"2023-11-14T23:13:30+01:00"},)"
            R"({"pid":40,"path":"/tmp/a\u001b[2J\tb","start_time":1700000020,"started":"2023-11-14T23:13:40+01:00"},)"
            R"({"pid":50,"path":"/usr/libexec/agent","start_time":1700000030,"started":"2023-11-14T23:13:50+01:00"}])"
            "\n");
}

TEST(JsonDocumentTest, PathsAreValidUtf8AndEscapedAsJsonDoes) {
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 0, .path = "/a\xff\"b\\c\u202e\nd\x7f\u0085"});
  EXPECT_EQ(run(platform, {"--json", "--timeline"}),
            "[{\"pid\":1,\"path\":\"/a\uFFFD\\\"b\\\\c\\u202e\\nd\\u007f\\u0085\",\"start_time\":0,"
            "\"started\":\"1970-01-01T00:00:00+00:00\"}]\n");
}

TEST(JsonDocumentTest, AJsonReaderGetsEveryPathBackAndNothingInvisibleStaysRaw) {
  const std::vector<std::string> paths = {
      "/sbin/launchd", "/tmp/su\u2064do", "/tmp/bidi\u202egpj.exe", "/tmp/c1\u0085\u009b[2J",
      "/tmp/del\x7f", "/tmp/tag\U000E0001\U000E0072oot", "/tmp/vs\U000E0100\ufe0f",
      "/tmp/soft\u00adhyphen", "/tmp/\U0001F600 \u4e2d\u00a0", "/tmp/bad\xff\xc2"};
  FakePlatform platform;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto pid = static_cast<int32_t>(i + 1);
    platform.add({.pid = pid, .ppid = pid == 1 ? 0u : 1u, .start = 1700000000 + i,
                  .path = paths[i]});
  }
  std::string timeline = run(platform, {"--json", "--timeline"});
  std::string tree = run(platform, {"--json"});
  for (const std::string* document : {&timeline, &tree}) {
    for (size_t at = 0; at < document->size();) {
      DecodedCodePoint c = decodeCodePointAt(*document, at);
      ASSERT_TRUE(c.wellFormed) << at;
      EXPECT_TRUE(c.value == '\n' || !isEscapedCodePoint(c.value)) << "U+" << std::hex << c.value;
      at += c.length;
    }
  }
  nlohmann::json entries = nlohmann::json::parse(timeline);
  ASSERT_EQ(entries.size(), paths.size());
  nlohmann::json root = nlohmann::json::parse(tree);
  ASSERT_EQ(root["children"].size(), paths.size() - 1);
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(entries[i]["path"], decodeUtf8Lossy(paths[i])) << i;
    const nlohmann::json& node = i == 0 ? root : root["children"][i - 1];
    EXPECT_EQ(node["path"], decodeUtf8Lossy(paths[i])) << i;
  }
}

TEST(JsonDocumentTest, StartedShowsOnlyOffsetsThatATimeZoneCanHaveInWholeMinutes) {
  struct Case {
    int64_t offset;
    std::string started, text;
  } cases[] = {
      {2147483647, "2023-11-14T22:13:20+00:00", "2023-11-14 22:13:20"},  // 596523:14:07
      {-2147483647 - 1, "2023-11-14T22:13:20+00:00", "2023-11-14 22:13:20"},
      // +00:19:32 becomes +00:20, and the local time follows it, so that both name the instant.
      {1172, "2023-11-14T22:33:20+00:20", "2023-11-14 22:33:20"},
      {-93600, "2023-11-13T20:13:20-26:00", "2023-11-13 20:13:20"},
  };
  for (const Case& c : cases) {
    FakePlatform platform;
    platform.utcOffset = [&](int64_t) { return c.offset; };
    platform.add({.pid = 1, .ppid = 0, .start = 1700000000, .path = "/sbin/launchd"});
    nlohmann::json entries = nlohmann::json::parse(run(platform, {"--json", "--timeline"}));
    EXPECT_EQ(entries[0]["started"], c.started) << c.offset;
    EXPECT_EQ(run(platform, {"--timeline"}), c.text + "   /sbin/launchd   1\n") << c.offset;
  }
}

TEST(JsonDocumentTest, AChainOfAnyDepthIsWrittenWithoutRecursion) {
  constexpr int32_t kDepth = 200000;
  FakePlatform platform;
  platform.recordCalls = false;
  platform.add({.pid = 1, .ppid = 0, .start = 1, .path = "/sbin/launchd"});
  for (int32_t pid = 2; pid <= kDepth; ++pid) {
    platform.add({.pid = pid, .ppid = static_cast<uint32_t>(pid - 1), .start = 2, .path = "/p"});
  }
  std::string document = run(platform, {"--json", "--nonetwork"});
  auto opened = static_cast<size_t>(std::count(document.begin(), document.end(), '{'));
  auto closed = static_cast<size_t>(std::count(document.begin(), document.end(), '}'));
  EXPECT_EQ(opened, static_cast<size_t>(kDepth));
  EXPECT_EQ(closed, static_cast<size_t>(kDepth));
  std::string innermost = "{\"pid\":" + std::to_string(kDepth) + ",";
  EXPECT_NE(document.find(innermost), std::string::npos);
  std::string tail;
  for (int i = 0; i < kDepth; ++i) tail += "]}";
  EXPECT_TRUE(document.ends_with("\"children\":[" + tail + "\n"));
}

}  // namespace
}  // namespace parentry
