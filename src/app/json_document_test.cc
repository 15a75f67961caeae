/*
 * Runs the whole program against a fake machine and checks the JSON it prints, mostly byte for
 * byte, so that member order, commas and escapes count as well as values. The fake supplies
 * processes, sockets, user names and the UTC offset, and it collects the output and a log of the
 * calls made to it. Expected documents are put together from shared fragments, one for the head of
 * each process, to which a test adds sockets, children or depth as the mode requires. Other tests
 * parse the output again, to compare the two tree formats with each other and to get paths back.
 */
#include "app/json_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/driver.h"
#include "testing/fake_platform.h"
#include "testing/socket_record_builder.h"
#include "testing/temp_dir.h"
#include "text/utf8.h"

namespace parentry {
namespace {

// Puts the program name in front of `args`, which is a copy, so the caller's vector stays as it
// was. The output is cleared first, so the result holds this run's text alone and one platform can
// serve several runs. The call log is not cleared here: a test that counts calls does that itself
// before the run.
std::string run(FakePlatform& platform, std::vector<std::string> args, int* status = nullptr) {
  args.insert(args.begin(), "parentry");
  platform.out.clear();
  int result = runParentry(args, platform);
  if (status != nullptr) *status = result;
  return platform.out;
}

// launchd (1) -> app (30, a TCP and a UDP socket) -> helper (40, application-services child);
// agent (50) from a launch job; a path with an escape and a tab. Users: 0 is root, 501 alice,
// 502 has no name.
FakePlatform machine() {
  FakePlatform platform;
  // One hour east of UTC: 1700000000 is 22:13:20 in UTC, so the expected text is "23:13:20+01:00".
  platform.utcOffset = [](int64_t) { return int64_t{3600}; };
  platform.add({.pid = 1, .ppid = 0, .start = 1700000000, .path = "/sbin/launchd"});
  platform.userNames[501] = "alice";
  platform.add(
      {.pid = 30,
       .ppid = 1,
       .uid = 501,
       .start = 1700000010,
       .path = "/Applications/App",
       .descriptors = {{.fd = 3,
                        .record = makeSocketRecord({.localPort = 901,
                                                    .remotePort = 443,
                                                    .localAddress = ipv4Field(10, 0, 0, 5),
                                                    .remoteAddress = ipv4Field(10, 0, 0, 9),
                                                    .state = 4})},
                       {.fd = 4,
                        .record = makeSocketRecord({.kind = kSockInfoIn,
                                                    .localPort = 53,
                                                    .localAddress = ipv4Field(127, 0, 0, 1)})}}});
  // The two parents differ on purpose: `ppid` is 1, while the serial number packs 30. The record
  // must therefore show "ppid":1 beside "parent":30, and the resolved tree nests it under the app
  // while the standard tree leaves it under launchd.
  platform.add({.pid = 40,
                .ppid = 1,
                .uid = 502,
                .start = 1700000020,
                .path = "/tmp/a\x1b[2J\tb",
                .parentPsn = packPsn(0, 30)});
  // The path inside the dump is what becomes the "launch_job" node between launchd and the agent.
  // The agent's own "parent" stays 1, since a launch job is a node of the tree but not a process.
  platform.add({.pid = 50,
                .ppid = 1,
                .uid = 501,
                .start = 1700000030,
                .path = "/usr/libexec/agent",
                .launchdDump = "job = {\n\tpath = /Library/LaunchDaemons/a.plist\n}\n"});
  return platform;
}

// This and the next head fragments stop after "user" with a comma, ready for "sockets", "children"
// or "depth". The timeline has none of these, so its tests cut the last character off with
// substr() and add the closing brace.
const std::string kLaunchd =
    R"({"pid":1,"ppid":0,"parent":0,"path":"/sbin/launchd","start_time":1700000000,"started":"2023-11-14T23:13:20+01:00","parent_source":"parent_process","uid":0,"user":"root",)";
const std::string kAppHead =
    R"({"pid":30,"ppid":1,"parent":1,"path":"/Applications/App","start_time":1700000010,"started":"2023-11-14T23:13:30+01:00","parent_source":"parent_process","uid":501,"user":"alice",)";
// Ends with a comma too. The UDP entry stops at its local port, because the remote address, remote
// port and state are written for TCP alone.
const std::string kAppSockets =
    R"("sockets":[{"protocol":"TCP","family":"IPv4","local_address":"10.0.0.5","local_port":901,"remote_address":"10.0.0.9","remote_port":443,"state":"ESTABLISHED"},{"protocol":"UDP","family":"IPv4","local_address":"127.0.0.1","local_port":53}],)";
const std::string kHelperHead =
    R"({"pid":40,"ppid":1,"parent":30,"path":"/tmp/a\u001b[2J\tb","start_time":1700000020,"started":"2023-11-14T23:13:40+01:00","parent_source":"application_services","uid":502,"user":null,)";
const std::string kAgentHead =
    R"({"pid":50,"ppid":1,"parent":1,"path":"/usr/libexec/agent","start_time":1700000030,"started":"2023-11-14T23:13:50+01:00","parent_source":"launchd_xpc","uid":501,"user":"alice",)";

// In the expected text each "]}" ends one node: after the helper's own comes the app's, then a
// comma and the launch job as launchd's second child. The three at the end close the agent, the
// job and launchd. The newline after them is not part of what jsonTree() writes.
TEST(JsonDocumentTest, TheResolvedTreeNestsAsDrawnWithSocketsAndLaunchJobs) {
  FakePlatform platform = machine();
  int status = -1;
  EXPECT_EQ(run(platform, {"--json"}, &status),
            kLaunchd + R"("sockets":[],"children":[)" + kAppHead + kAppSockets + R"("children":[)" +
                kHelperHead + R"("sockets":[],"children":[]}]},)" +
                R"({"launch_job":"/Library/LaunchDaemons/a.plist","children":[)" + kAgentHead +
                R"("sockets":[],"children":[]}]}]})" + "\n");
  EXPECT_EQ(status, 0);
  // Colour, timestamps and sources change nothing; --nonetwork leaves the sockets out.
  EXPECT_EQ(run(platform, {"--json", "--nocolor", "--timestamps", "--sources"}),
            run(platform, {"--json"}));
  // The word must be missing from the whole document, so the member is left out rather than
  // written as an empty array, and "children" follows "user" directly.
  std::string quiet = run(platform, {"--json", "--nonetwork"});
  EXPECT_EQ(quiet.find("sockets"), std::string::npos);
  EXPECT_TRUE(quiet.starts_with(kLaunchd + R"("children":[)" + kAppHead + R"("children":[)"));
}

// Depth counts nodes, not processes: the agent is at 2 because its launch job takes 1, although
// its parent is launchd at 0. A line is complete as soon as its node is opened, so parents come
// before their children and nothing is written when a node is closed.
TEST(JsonDocumentTest, JsonLinesHaveOneObjectPerNodeWithItsDepthAndItsSocketsOnly) {
  FakePlatform platform = machine();
  int status = -1;
  EXPECT_EQ(run(platform, {"--json-lines"}, &status),
            kLaunchd + R"("sockets":[],"depth":0})" + "\n" + kAppHead + kAppSockets +
                R"("depth":1})" + "\n" + kHelperHead + R"("sockets":[],"depth":2})" + "\n" +
                R"({"launch_job":"/Library/LaunchDaemons/a.plist","depth":1})" + "\n" + kAgentHead +
                R"("sockets":[],"depth":2})" + "\n");
  EXPECT_EQ(status, 0);
  // A file gets the same lines, the last one ended too, so that a shipper that follows the file
  // takes it.
  TempDir dir;
  // With -o the document goes to the file, so nothing may be left in the normal output.
  EXPECT_EQ(run(platform, {"--json-lines", "-o", dir.file("lines.json")}), "");
  EXPECT_EQ(dir.read("lines.json"), run(platform, {"--json-lines"}));
  // The timeline's objects, one a line, without depth.
  EXPECT_EQ(run(platform, {"--json-lines", "--timeline"}, &status),
            kLaunchd.substr(0, kLaunchd.size() - 1) + "}\n" +
                kAppHead.substr(0, kAppHead.size() - 1) + "}\n" +
                kHelperHead.substr(0, kHelperHead.size() - 1) + "}\n" +
                kAgentHead.substr(0, kAgentHead.size() - 1) + "}\n");
  // The timeline is expected to end with status 1 even though its output is complete, unlike the
  // resolved tree above with 0.
  EXPECT_EQ(status, 1);
}

/// The objects of a JSON tree in the order of the document, each without its children and with
/// its depth: what its JSON lines must be.
void flatten(const nlohmann::json& node, int depth, std::vector<nlohmann::json>& out) {
  // A copy, because the loop below still needs the children of `node` after they are erased from
  // the line. Pushing the line before going down gives the same pre-order as the writer. The
  // lookup of "children" relies on every object of the tree having that member, be it empty.
  nlohmann::json line = node;
  line.erase("children");
  line["depth"] = depth;
  out.push_back(line);
  for (const nlohmann::json& child : node["children"]) flatten(child, depth + 1, out);
}

// Both forms are parsed before they are compared, so this test is about which objects appear,
// their order and their values; the order of members within an object is left to the exact tests.
TEST(JsonDocumentTest, JsonLinesAreTheDocumentsObjectsInItsOrderWhateverTheOptions) {
  FakePlatform platform = machine();
  // Adds a service unit to the machine, so that the comparison covers unit nodes as well as
  // processes and launch jobs.
  platform.add(
      {.pid = 60,
       .ppid = 1,
       .start = 1700000040,
       .path = "/usr/sbin/sshd",
       .unit = ServiceUnit{"ssh.service", std::nullopt, "/lib/systemd/system/ssh.service"}});
  for (const std::vector<std::string>& options : {std::vector<std::string>{},
                                                  {"--nonetwork"},
                                                  {"--standard"},
                                                  {"--pid", "40"},
                                                  {"--args"},
                                                  {"--user", "alice"},
                                                  {"--fold", "--ascii", "--nocolor"}}) {
    std::vector<std::string> document = options, lines = options;
    document.push_back("--json");
    lines.push_back("--json-lines");
    std::vector<nlohmann::json> expected;
    // The root starts at depth 0, as in the lines.
    flatten(nlohmann::json::parse(run(platform, document)), 0, expected);
    std::string text = run(platform, lines);
    // The loop below takes only text that a newline ends, so an unended last line would be dropped
    // there. Splitting at newlines works because a newline inside a path is written as an escape.
    ASSERT_TRUE(text.ends_with("}\n")) << text;
    std::vector<nlohmann::json> got;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      got.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    }
    EXPECT_EQ(got, expected) << ::testing::PrintToString(options);
  }
}

// One unit belongs to the system and one to a user's manager. Without a user, "user_unit" is false
// and "manager_uid" is left out; with 1000, it is true and the id follows. That id is the
// manager's and not the process's: pid 20 still shows uid 0. The unit name has one backslash,
// which the raw string shows doubled because JSON escapes it, and the unit file's quote and
// newline are escaped likewise.
TEST(JsonDocumentTest, AServiceUnitsNodeNamesTheUnitItsFileAndAUsersManager) {
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 1700000000, .path = "/sbin/init"});
  platform.add(
      {.pid = 10,
       .start = 1700000000,
       .path = "/usr/sbin/sshd",
       .descriptors = {{.fd = 3,
                        .record = makeSocketRecord({.kind = kSockInfoIn, .localPort = 22})}},
       .unit = ServiceUnit{"ssh.service", std::nullopt, "/lib/systemd/system/ssh.service"}});
  platform.add({.pid = 20,
                .start = 1700000000,
                .path = "/usr/bin/sync",
                .unit = ServiceUnit{"sync\\x2d1.service", 1000, "/home/a/sync\"\n.service"}});
  // The parts that the three processes share. No offset is set on this platform, and the expected
  // time is the UTC one. `root` is the text for user 0, not the root of the tree.
  const std::string head = R"("start_time":1700000000,"started":"2023-11-14T22:13:20+00:00",)";
  const std::string root = R"(,"uid":0,"user":"root",)";
  EXPECT_EQ(
      run(platform, {"--json"}),
      R"({"pid":1,"ppid":0,"parent":0,"path":"/sbin/init",)" + head +
          R"("parent_source":"parent_process")" + root + R"("sockets":[],"children":[)" +
          R"({"systemd_unit":"ssh.service","unit_file":"/lib/systemd/system/ssh.service","user_unit":false,)" +
          R"("children":[{"pid":10,"ppid":1,"parent":1,"path":"/usr/sbin/sshd",)" + head +
          R"("parent_source":"systemd_unit")" + root +
          R"("sockets":[{"protocol":"UDP","family":"IPv4","local_address":"0.0.0.0","local_port":22}],)" +
          R"("children":[]}]},)" +
          R"({"systemd_unit":"sync\\x2d1.service","unit_file":"/home/a/sync\"\n.service",)" +
          R"("user_unit":true,"manager_uid":1000,"children":[{"pid":20,"ppid":1,"parent":1,"path":"/usr/bin/sync",)" +
          head + R"("parent_source":"systemd_unit")" + root + R"("sockets":[],"children":[]}]}]})" +
          "\n");
}

// The standard tree follows "ppid", so the helper stands beside the app and no launch job node
// appears. The helper's record is unchanged by that: its head still says "parent":30.
TEST(JsonDocumentTest, TheStandardTreeAndTheTimelineKeepTheirModesStatus) {
  FakePlatform platform = machine();
  int status = -1;
  std::string standard = run(platform, {"--json", "--standard"}, &status);
  EXPECT_EQ(status, 1);
  // As in text, the standard tree has no sockets.
  EXPECT_EQ(run(platform, {"--json", "--standard", "--nonetwork"}), standard);
  // No head is followed by "sockets" here, so even the app, which has two, goes straight on to
  // "children".
  EXPECT_EQ(standard, kLaunchd + R"("children":[)" + kAppHead + R"("children":[]},)" + kHelperHead +
                          R"("children":[]},)" + kAgentHead + R"("children":[]}]})" + "\n");
  std::string timeline = run(platform, {"--timeline", "--json"}, &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(timeline, "[" + kLaunchd.substr(0, kLaunchd.size() - 1) + "}," +
                          kAppHead.substr(0, kAppHead.size() - 1) + "}," +
                          kHelperHead.substr(0, kHelperHead.size() - 1) + "}," +
                          kAgentHead.substr(0, kAgentHead.size() - 1) + "}]\n");
}

TEST(JsonDocumentTest, PathsAreValidUtf8AndEscapedAsJsonDoes) {
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 0, .path = "/a\xff\"b\\c\u202e\nd\x7f\u0085"});
  EXPECT_EQ(run(platform, {"--json", "--timeline"}),
            "[{\"pid\":1,\"ppid\":0,\"parent\":0,\"path\":\"/"
            "a\uFFFD\\\"b\\\\c\\u202e\\nd\\u007f\\u0085\","
            "\"start_time\":0,\"started\":\"1970-01-01T00:00:00+00:00\","
            "\"parent_source\":\"parent_process\",\"uid\":0,\"user\":\"root\"}]\n");
}

// Id 501 belongs to two processes, 30 and 50, yet may be asked for once in a document. Id 502 has
// no name, which is an answer too and gives null.
TEST(JsonDocumentTest, EachUserIsNamedOnceAndWhatIsUnknownIsNull) {
  FakePlatform platform = machine();
  platform.add({.pid = 60, .ppid = std::nullopt, .path = "/gone"});  // no BSD record
  for (const auto& args :
       {std::vector<std::string>{"--json"}, std::vector<std::string>{"--json", "--timeline"}}) {
    // Emptied for each document, because names are remembered for one document and the next one
    // asks again.
    platform.calls.clear();
    std::string document = run(platform, args);
    for (const char* call : {"username 0", "username 501", "username 502"}) {
      EXPECT_EQ(std::count(platform.calls.begin(), platform.calls.end(), call), 1) << call;
    }
    // The process without a BSD record is still listed, with 1 for both parents. Its uid is
    // unknown, so "user" is null without any name being asked for.
    EXPECT_NE(document.find(R"({"pid":60,"ppid":1,"parent":1,"path":"/gone",)"), std::string::npos)
        << document;
    EXPECT_NE(document.find(R"("parent_source":"parent_process","uid":null,"user":null)"),
              std::string::npos)
        << document;
  }
  // Text never asks for user names.
  platform.calls.clear();
  run(platform, {"--nocolor"});
  EXPECT_EQ(std::count_if(platform.calls.begin(), platform.calls.end(),
                          [](const std::string& call) { return call.starts_with("username"); }),
            0);
}

TEST(JsonDocumentTest, ArgumentsAreAnArrayOfTextsOrNullAndOnlyWhenAsked) {
  FakePlatform platform;
  platform.add({.pid = 1,
                .ppid = 0,
                .start = 1,
                .path = "/sbin/launchd",
                .arguments = std::vector<std::string>{"launchd"}});
  // The empty argument must stay as "" and keep its place. The third one mixes a byte that is not
  // UTF-8 with an escape character, and the last has a quote to escape.
  platform.add({.pid = 2,
                .ppid = 1,
                .start = 2,
                .path = "/bin/x",
                .arguments = std::vector<std::string>{"x", "", "\xff\x1b[2J", "a b\"c"}});
  platform.add({.pid = 3, .ppid = 1, .start = 3, .path = "/bin/y"});  // cannot be read
  // The checks below place this between "path" and "start_time", so they fix the position of the
  // member as well as its content.
  const std::string args = "\"arguments\":[\"x\",\"\",\"\uFFFD\\u001b[2J\",\"a b\\\"c\"]";
  for (const auto& mode : {std::vector<std::string>{"--json", "--args"},
                           std::vector<std::string>{"--json", "--args", "--timeline"}}) {
    std::string document = run(platform, mode);
    EXPECT_NE(
        document.find(
            R"({"pid":1,"ppid":0,"parent":0,"path":"/sbin/launchd","arguments":["launchd"],"start_time":1,)"),
        std::string::npos)
        << document;
    EXPECT_NE(document.find(R"("path":"/bin/x",)" + args + R"(,"start_time":2,)"),
              std::string::npos)
        << document;
    // Unreadable arguments give null, which a reader can tell from the empty array of a process
    // that has none.
    EXPECT_NE(document.find(R"("path":"/bin/y","arguments":null,"start_time":3,)"),
              std::string::npos)
        << document;
  }
  // The runs above asked for arguments, so their calls must go before counting those of a run
  // without --args.
  platform.calls.clear();
  EXPECT_EQ(run(platform, {"--json"}).find("arguments"), std::string::npos);
  EXPECT_EQ(std::count_if(platform.calls.begin(), platform.calls.end(),
                          [](const std::string& call) { return call.starts_with("args"); }),
            0)
      << "read only when asked";
}

// The lineage follows the true parents: pid 40 keeps the app (30), although its "ppid" is 1, and
// the agent's branch disappears. For pid 50 the launch job stays, as it lies on the way from
// launchd.
TEST(JsonDocumentTest, APidLeavesItsLineageInTheTreeAndTheTimeline) {
  FakePlatform platform = machine();
  int status = -1;
  EXPECT_EQ(run(platform, {"--json", "--pid", "40"}, &status),
            kLaunchd + R"("sockets":[],"children":[)" + kAppHead + kAppSockets + R"("children":[)" +
                kHelperHead + R"("sockets":[],"children":[]}]}]})" + "\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(run(platform, {"--json", "--pid", "50", "--nonetwork"}),
            kLaunchd +
                R"("children":[{"launch_job":"/Library/LaunchDaemons/a.plist","children":[)" +
                kAgentHead + R"("children":[]}]}]})" + "\n");
  EXPECT_EQ(run(platform, {"--json", "--timeline", "--pid", "40"}, &status),
            "[" + kLaunchd.substr(0, kLaunchd.size() - 1) + "}," +
                kAppHead.substr(0, kAppHead.size() - 1) + "}," +
                kHelperHead.substr(0, kHelperHead.size() - 1) + "}]\n");
  EXPECT_EQ(status, 1);
  // A pid that is not there gives a plain sentence in place of a document, even with --json, so a
  // caller has to look at the status before parsing.
  EXPECT_EQ(run(platform, {"--json", "--pid", "41"}, &status), "Could not find process 41\n");
  EXPECT_EQ(status, 1);
}

TEST(JsonDocumentTest, AJsonReaderGetsEveryPathBackAndNothingInvisibleStaysRaw) {
  const std::vector<std::string> paths = {
      "/sbin/launchd",           "/tmp/su\u2064do",       "/tmp/bidi\u202egpj.exe",
      "/tmp/c1\u0085\u009b[2J",  "/tmp/del\x7f",          "/tmp/tag\U000E0001\U000E0072oot",
      "/tmp/vs\U000E0100\ufe0f", "/tmp/soft\u00adhyphen", "/tmp/\U0001F600 \u4e2d\u00a0",
      "/tmp/bad\xff\xc2"};
  FakePlatform platform;
  // Pids and start times both rise with the index, so the timeline has the paths in this order.
  // The first process is the root and the others are its children, in the same order.
  for (size_t i = 0; i < paths.size(); ++i) {
    auto pid = static_cast<int32_t>(i + 1);
    platform.add(
        {.pid = pid, .ppid = pid == 1 ? 0u : 1u, .start = 1700000000 + i, .path = paths[i]});
  }
  std::string timeline = run(platform, {"--json", "--timeline"});
  std::string tree = run(platform, {"--json"});
  for (const std::string* document : {&timeline, &tree}) {
    for (size_t at = 0; at < document->size();) {
      // Walks the raw document by code points, before any JSON parser has undone the escapes. The
      // newline is the one exception to the rule that nothing needing an escape stands raw.
      DecodedCodePoint c = decodeCodePointAt(*document, at);
      ASSERT_TRUE(c.wellFormed) << at;
      EXPECT_TRUE(c.value == '\n' || !isEscapedCodePoint(c.value)) << "U+" << std::hex << c.value;
      at += c.length;
    }
  }
  nlohmann::json entries = nlohmann::json::parse(timeline);
  // These two sizes are asserted, not just expected, since the loop below indexes by them: ten
  // paths make ten entries, but nine children under the root.
  ASSERT_EQ(entries.size(), paths.size());
  nlohmann::json root = nlohmann::json::parse(tree);
  ASSERT_EQ(root["children"].size(), paths.size() - 1);
  for (size_t i = 0; i < paths.size(); ++i) {
    // Bytes that are not UTF-8 cannot come back from JSON, so the path is compared with its lossy
    // decoding; a well-formed path comes back whole.
    EXPECT_EQ(entries[i]["path"], decodeUtf8Lossy(paths[i])) << i;
    // Index 0 is the root itself, so path `i` is found at child `i - 1`.
    const nlohmann::json& node = i == 0 ? root : root["children"][i - 1];
    EXPECT_EQ(node["path"], decodeUtf8Lossy(paths[i])) << i;
  }
}

TEST(JsonDocumentTest, StartedShowsOnlyOffsetsThatATimeZoneCanHaveInWholeMinutes) {
  struct Case {
    // Seconds east of UTC. The two extremes cannot belong to a time zone and count as 0. With
    // 1172, which is 19 min 32 s, the offset becomes 20 minutes and 22:13:20 becomes 22:33:20.
    // With -93600, 26 hours back, the date changes to the 13th.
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
    // The text timeline must show the same local time as "started", so the rounding applies to
    // both.
    EXPECT_EQ(run(platform, {"--timeline"}), c.text + "   /sbin/launchd   1\n") << c.offset;
  }
}

// Each process is the child of the one before it, which makes a single branch of 200000 nodes. A
// walk that called itself for each level would need as many stack frames.
TEST(JsonDocumentTest, AChainOfAnyDepthIsWrittenWithoutRecursion) {
  constexpr int32_t kDepth = 200000;
  FakePlatform platform;
  platform.recordCalls = false;
  platform.add({.pid = 1, .ppid = 0, .start = 1, .path = "/sbin/launchd"});
  for (int32_t pid = 2; pid <= kDepth; ++pid) {
    platform.add({.pid = pid, .ppid = static_cast<uint32_t>(pid - 1), .start = 2, .path = "/p"});
  }
  std::string document = run(platform, {"--json", "--nonetwork"});
  // Without sockets an object has exactly one pair of braces, and no path here contains one, so
  // counting braces counts processes.
  auto opened = static_cast<size_t>(std::count(document.begin(), document.end(), '{'));
  auto closed = static_cast<size_t>(std::count(document.begin(), document.end(), '}'));
  EXPECT_EQ(opened, static_cast<size_t>(kDepth));
  EXPECT_EQ(closed, static_cast<size_t>(kDepth));
  std::string innermost = "{\"pid\":" + std::to_string(kDepth) + ",";
  EXPECT_NE(document.find(innermost), std::string::npos);
  // After the innermost "children":[ nothing may follow but one "]}" for each level and the final
  // newline, which shows that every level was closed.
  std::string tail;
  for (int i = 0; i < kDepth; ++i) tail += "]}";
  EXPECT_TRUE(document.ends_with("\"children\":[" + tail + "\n"));
}

}  // namespace
}  // namespace parentry
