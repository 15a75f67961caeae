#include "app/json_document.h"

#include <string>
#include <unordered_map>

#include "snapshot/process.h"
#include "snapshot/process_collector.h"
#include "snapshot/timestamp_format.h"
#include "text/decimal.h"
#include "text/json_string.h"
#include "text/labels.h"
#include "text/text_sink.h"
#include "tree/node.h"

namespace parentry {
namespace {

/// `"name":`, after a comma unless it is the first member of its object.
void appendMember(std::string& out, const char* name, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += name;
  out += "\":";
}

void appendField(std::string& out, const char* name, std::string_view text, bool first = false) {
  appendMember(out, name, first);
  appendJsonString(out, text);
}

void appendField(std::string& out, const char* name, int64_t value) {
  appendMember(out, name);
  appendDecimal(out, value);
}

void appendFlag(std::string& out, const char* name, bool value) {
  appendMember(out, name);
  out += value ? "true" : "false";
}

/// The user names of a document, each asked once.
class UserNames {
 public:
  explicit UserNames(const JsonContext& context) : lookup_(context.userName) {}
  const std::optional<std::string>& of(uint32_t uid) {
    auto known = names_.find(uid);
    if (known == names_.end()) {
      known = names_.emplace(uid, lookup_ ? lookup_(uid) : std::nullopt).first;
    }
    return known->second;
  }

 private:
  const std::function<std::optional<std::string>(uint32_t)>& lookup_;
  std::unordered_map<uint32_t, std::optional<std::string>> names_;
};

void appendNull(std::string& out, const char* name) {
  appendMember(out, name);
  out += "null";
}

/// Every member of a record's object up to its sockets and children, the braces opened.
void appendProcessHead(std::string& out, const Process& process, const JsonContext& context,
                       UserNames& users) {
  out += '{';
  appendMember(out, "pid", true);
  appendDecimal(out, process.pid);
  appendField(out, "ppid", process.ppid);
  appendField(out, "parent", process.trueParentPid);
  appendField(out, "path", process.path);
  if (context.arguments) {
    appendMember(out, "arguments");
    if (!process.arguments) {
      out += "null";
    } else {
      out += '[';
      for (size_t i = 0; i < process.arguments->size(); ++i) {
        if (i > 0) out += ',';
        appendJsonString(out, (*process.arguments)[i]);
      }
      out += ']';
    }
  }
  appendField(out, "start_time", process.startTime);
  appendField(out, "started", context.format.iso8601(process.startTime));
  appendField(out, "parent_source", process.source);
  if (!process.uid) {
    appendNull(out, "uid");
    appendNull(out, "user");
    return;
  }
  appendField(out, "uid", int64_t{*process.uid});
  if (const std::optional<std::string>& user = users.of(*process.uid)) {
    appendField(out, "user", *user);
  } else {
    appendNull(out, "user");
  }
}

void appendSockets(std::string& out, const std::vector<NetworkConnection>& connections) {
  appendMember(out, "sockets");
  out += '[';
  bool first = true;
  for (const NetworkConnection& connection : connections) {
    if (!connection.type) continue;
    if (!first) out += ',';
    first = false;
    out += '{';
    appendField(out, "protocol", *connection.type, true);
    appendField(out, "family", connection.family);
    appendField(out, "local_address", connection.source);
    appendField(out, "local_port", connection.sourcePort);
    if (*connection.type == kSocketTcp) {
      appendField(out, "remote_address", connection.destination);
      appendField(out, "remote_port", connection.destinationPort);
      appendField(out, "state", connection.status);
    }
    out += '}';
  }
  out += ']';
}

}  // namespace

void jsonTree(const Node& root, const ProcessCollector& pc, const JsonContext& context,
              TextSink& sink) {
  UserNames users(context);
  std::unordered_map<const Node*, const Process*> recordOf;
  recordOf.reserve(pc.processes().size());
  for (const Process& process : pc.processes()) recordOf.emplace(process.node.get(), &process);

  // Opens the object of `node`, up to the start of its children; false for a node that is no
  // process and no launch job (a socket's leaf), which is left out.
  std::string piece;
  auto open = [&](const Node& node) {
    auto record = recordOf.find(&node);
    if (record != recordOf.end()) {
      const Process& process = *record->second;
      appendProcessHead(piece, process, context, users);
      if (context.sockets) appendSockets(piece, *process.network);
    } else if (node.labelKind == Node::LabelKind::kPlist) {
      piece += '{';
      appendField(piece, "launch_job", node.path, true);
    } else if (node.labelKind == Node::LabelKind::kUnit) {
      // A unit's node is made for its first process: every child is a process of that unit.
      auto member = node.children.empty() ? recordOf.end() : recordOf.find(node.children[0].get());
      if (member == recordOf.end() || !member->second->serviceUnit) return false;
      const ServiceUnit& unit = *member->second->serviceUnit;
      piece += '{';
      appendField(piece, "systemd_unit", unit.name, true);
      appendField(piece, "unit_file", node.path);
      appendFlag(piece, "user_unit", unit.user.has_value());
      if (unit.user) appendField(piece, "manager_uid", int64_t{*unit.user});
    } else {
      return false;
    }
    appendMember(piece, "children");
    piece += '[';
    return true;
  };

  struct Level {
    const Node* node;
    size_t next = 0;
    bool wroteChild = false;
  };
  std::vector<Level> levels;
  if (open(root)) levels.push_back({&root});
  while (!levels.empty() && !sink.done()) {
    Level& level = levels.back();
    if (level.next == level.node->children.size()) {
      piece += "]}";
      levels.pop_back();
      continue;
    }
    const Node& child = *level.node->children[level.next++];
    size_t mark = piece.size();
    if (level.wroteChild) piece += ',';
    if (!open(child)) {
      piece.resize(mark);
      continue;
    }
    level.wroteChild = true;
    levels.push_back({&child});
    if (piece.size() >= 16 * 1024) {
      sink.write(piece);
      piece.clear();
    }
  }
  sink.write(piece);
}

void jsonTimeline(const std::vector<Process>& processes, const JsonContext& context,
                  TextSink& sink) {
  UserNames users(context);
  std::string piece = "[";
  for (size_t i = 0; i < processes.size() && !sink.done(); ++i) {
    if (i > 0) piece += ',';
    appendProcessHead(piece, processes[i], context, users);
    piece += '}';
    if (piece.size() >= 16 * 1024) {
      sink.write(piece);
      piece.clear();
    }
  }
  piece += ']';
  sink.write(piece);
}

}  // namespace parentry
