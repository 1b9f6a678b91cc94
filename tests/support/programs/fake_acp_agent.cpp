// A fake ACP agent for tests: speaks protocol version 1 on its standard streams the way the real
// agents do: replies carry members the host does not read, object keys are unsorted, the agent's
// own requests are numbered from 0, `session/new` refuses a request without `mcpServers`
// (-32602), `session/load` replays the history as `session/update` notifications before its
// reply, and the end of standard input ends the process with status 0. It starts in
// milliseconds, so every scenario test runs a real process.
//
// Environment:
//   FAKE_ACP_LOG     a file to which the agent appends "start <pid>" when it starts and then one
//                    line per message it receives: the method, or "response <id>"; for
//                    `session/new`, `session/load` and `session/resume` followed by
//                    " mcp=<server names, comma-separated>" and, when a server passes one,
//                    " token=<its KESTRO_TASK_TOKEN>"; for every image block of a prompt,
//                    "image <mime type> <base64 data>"
//   FAKE_ACP_STATE   a folder that keeps each session's history ("<session id>.jsonl"), so that
//                    a later process can load it; without it sessions live in memory only
//   FAKE_ACP_INIT    "hang": never answers `initialize`; "exit": reads `initialize`, writes
//                    "fatal: no model configured" to standard error and exits with status 1;
//                    "version2": answers protocol version 2
//   FAKE_ACP_CAPS    words that take capabilities away: "noload", "noresume", "noimage", "nolist"
//   FAKE_ACP_NEW     "auth": `session/new` fails with -32000; "lock": with the session-lock
//                    error (-32603, "... already owned by an active write handle" in data.details)
//   FAKE_ACP_LIST    a JSON file holding the array of sessions `session/list` answers (read at
//                    each request; a missing file lists nothing); without it, the sessions this
//                    process knows, without titles or times
//   FAKE_ACP_PAGE    how many sessions one `session/list` page holds (the default: all); further
//                    pages follow through `nextCursor`
//   FAKE_ACP_CANCEL  the stop reason a cancelled prompt ends with: "cancelled" (the default) or
//                    "end_turn" (as some real agents answer)
//
// Reverse mode, for an agent that runs by itself and offers its sessions to the host:
//   FAKE_ACP_REVERSE       the host's socket: the agent connects to it and speaks ACP there
//                          (same replies as on standard streams) instead of on its standard
//                          streams; it sends "_kestro/hello" at once
//   FAKE_ACP_HELLO_ID      the hello's "id" (default "fake")
//   FAKE_ACP_HELLO_VERSION the hello's "version" as JSON text (default 1; "\"1\"" sends a string)
//   FAKE_ACP_LINK_CAPS     the capabilities offered, comma-separated among "prompt", "cancel",
//                          "newSession" (default all three; "none" for none)
// It then reads commands on its standard input, one per line:
//   session <id> <cwd> [title]   announces a session
//   turn <id> started|ended [stop reason]
//   ask <id> [tool call]         asks the host's permission for the tool call (default "call-1")
//   resolved <id> <tool call>    reports a permission request answered on the computer
//   say <id> <text>              streams an agent message chunk
//   raw <json>                   sends the line as it is
//   close                        closes the connection and exits
// and writes to its standard output "recv <line>" for every line the host sends, "answer <id>
// <json>" for the host's answer to an "ask", and "closed" when the host closes the connection.
//
// Script words, the first word of a prompt's text:
//   permission   announces tool call "call-1" (kind "edit", title "Write notes.txt", raw input
//                {"path":"notes.txt"}) and asks the host's permission with the options
//                allow_always "Always", allow_once "Once", reject_once "No"; a selected option
//                gives the agent text "wrote notes.txt (<option id>)" and end_turn, a cancelled
//                answer the cancelled stop reason (see FAKE_ACP_CANCEL)
//   hang         answers only once `session/cancel` arrives, with the cancelled stop reason
//   auth         the prompt fails with -32000 "Authentication required"
//   lock         the prompt fails with the session-lock error
//   crash        writes "panic: agent crashed on purpose" to standard error and exits with 3
//   close-stdin  closes its standard input, asks the host for `fs/read_text_file`, then sleeps
//                until it is killed
//   close-stdout closes its standard output, logs "closed stdout", then sleeps until it is
//                killed
//   grandchild   starts a child that sleeps until it is killed and answers "grandchild <pid>"
//   write        "write <name> <content>": writes the content and a line feed to <name> in the
//                session's folder and answers "wrote <name>"
//   kestro       "kestro <words>": runs the task tools the host handed the session (the command
//                of its "kestro" MCP server, with that server's environment added) with the
//                words, split at blanks, in the session's folder, and answers "kestro exit
//                <code>: <its standard output, trimmed>" ("kestro: no task tools" without one)
//   anything else: echoes the prompt as a user message, answers "you said: " and the text in two
//                agent chunks, and ends the turn with end_turn

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

std::string environment(const char *name) {
  const char *value = std::getenv(name);
  return value ? value : "";
}

void log(const std::string &line) {
  const std::string file = environment("FAKE_ACP_LOG");
  if (file.empty()) {
    return;
  }
  std::ofstream out(file, std::ios::app);
  out << line << '\n';
}

// Where ACP messages go: standard output, or the host's socket in reverse mode.
int acpOut = 1;

void writeAll(int fd, const std::string &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void write(const Ordered &message) { writeAll(acpOut, message.dump() + "\n"); }

void reply(const Json &id, Ordered result) {
  Ordered message;
  message["result"] = std::move(result);
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  write(message);
}

void replyError(const Json &id, int code, const std::string &text, Ordered data = nullptr) {
  Ordered error;
  error["message"] = text;
  error["code"] = code;
  if (!data.is_null()) {
    error["data"] = std::move(data);
  }
  Ordered message;
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["error"] = std::move(error);
  write(message);
}

void update(const std::string &sessionId, Ordered change) {
  Ordered params;
  params["update"] = std::move(change);
  params["sessionId"] = sessionId;
  Ordered message;
  message["params"] = std::move(params);
  message["method"] = "session/update";
  message["jsonrpc"] = "2.0";
  write(message);
}

Ordered textChunk(const std::string &kind, const std::string &text,
                  std::optional<std::string> messageId = std::nullopt) {
  Ordered change;
  change["sessionUpdate"] = kind;
  Ordered content;
  content["type"] = "text";
  content["text"] = text;
  change["content"] = std::move(content);
  if (messageId) {
    change["messageId"] = *messageId;
  }
  return change;
}

int nextRequestId = 0;

int request(const std::string &method, Ordered params) {
  const int id = nextRequestId++;
  Ordered message;
  message["method"] = method;
  message["params"] = std::move(params);
  message["id"] = id;
  message["jsonrpc"] = "2.0";
  write(message);
  return id;
}

Ordered sessionLockData() {
  Ordered data;
  data["details"] = "database is locked: session already owned by an active write handle";
  return data;
}

struct Entry {
  std::string role; // "user" or "agent"
  std::string text;
};

struct Session {
  std::string cwd;
  std::vector<Entry> history;
};

std::map<std::string, Session> sessions;
// The "kestro" MCP server each session was handed, as sent.
std::map<std::string, Json> taskTools;

void rememberTaskTools(const std::string &sessionId, const Json &params) {
  for (const Json &server : params.value("mcpServers", Json::array())) {
    if (server.value("name", "") == "kestro") {
      taskTools[sessionId] = server;
    }
  }
}
// Prompts still unanswered: session → the prompt request's id.
std::map<std::string, Json> hanging;
// Permission requests sent: our request id → (session, prompt id, prompt text).
struct Asked {
  std::string sessionId;
  Json promptId;
  std::string prompt;
};
std::map<int, Asked> asked;
// Permission requests sent by "ask" in reverse mode: our request id → session.
std::map<int, std::string> deskAsked;
bool reverseMode = false;

std::string stateFile(const std::string &sessionId) {
  return environment("FAKE_ACP_STATE") + "/" + sessionId + ".jsonl";
}

void remember(const std::string &sessionId, const Entry &entry) {
  sessions[sessionId].history.push_back(entry);
  if (environment("FAKE_ACP_STATE").empty()) {
    return;
  }
  std::ofstream out(stateFile(sessionId), std::ios::app);
  out << Json{{"role", entry.role}, {"text", entry.text}}.dump() << '\n';
}

// The session as this process knows it, or as an earlier process left it on disk.
std::optional<Session> known(const std::string &sessionId) {
  if (auto found = sessions.find(sessionId); found != sessions.end()) {
    return found->second;
  }
  if (environment("FAKE_ACP_STATE").empty()) {
    return std::nullopt;
  }
  std::ifstream in(stateFile(sessionId));
  if (!in) {
    return std::nullopt;
  }
  Session session;
  std::string line;
  while (std::getline(in, line)) {
    Json entry = Json::parse(line);
    session.history.push_back({entry["role"], entry["text"]});
  }
  return session;
}

std::string cancelReason() {
  std::string reason = environment("FAKE_ACP_CANCEL");
  return reason.empty() ? "cancelled" : reason;
}

void endTurn(const Json &promptId, const std::string &reason) {
  Ordered result;
  result["stopReason"] = reason;
  reply(promptId, std::move(result));
}

void finishWithText(const std::string &sessionId, const Json &promptId, const std::string &prompt,
                    const std::string &text) {
  update(sessionId, textChunk("agent_message_chunk", text));
  remember(sessionId, {"user", prompt});
  remember(sessionId, {"agent", text});
  endTurn(promptId, "end_turn");
}

bool hasWord(const std::string &list, const std::string &word) {
  std::stringstream words(list);
  std::string item;
  while (std::getline(words, item, ',')) {
    if (item == word) {
      return true;
    }
  }
  return false;
}

void initialize(const Json &id) {
  const std::string mode = environment("FAKE_ACP_INIT");
  if (mode == "hang") {
    return;
  }
  if (mode == "exit") {
    std::fputs("starting\nfatal: no model configured\n", stderr);
    std::exit(1);
  }
  const std::string caps = environment("FAKE_ACP_CAPS");
  Ordered prompt;
  prompt["image"] = !hasWord(caps, "noimage");
  prompt["embeddedContext"] = true;
  prompt["audio"] = false;
  Ordered sessionCapabilities;
  sessionCapabilities["fork"] = Ordered::object();
  if (!hasWord(caps, "nolist")) {
    sessionCapabilities["list"] = Ordered::object();
  }
  if (!hasWord(caps, "noresume")) {
    sessionCapabilities["resume"] = Ordered::object();
  }
  sessionCapabilities["close"] = Ordered::object();
  Ordered agent;
  agent["promptCapabilities"] = std::move(prompt);
  agent["loadSession"] = !hasWord(caps, "noload");
  agent["sessionCapabilities"] = std::move(sessionCapabilities);
  agent["mcpCapabilities"] = Ordered{{"http", true}, {"sse", true}};
  Ordered method;
  method["id"] = "login";
  method["name"] = "Log in";
  method["description"] = "Run the login command";
  Ordered result;
  result["protocolVersion"] = mode == "version2" ? 2 : 1;
  result["agentCapabilities"] = std::move(agent);
  result["authMethods"] = Ordered::array({method});
  result["agentInfo"] = Ordered{{"name", "fake-acp-agent"}, {"version", "1.0.0"}};
  reply(id, std::move(result));
}

void newSession(const Json &id, const Json &params) {
  if (!params.contains("mcpServers") || !params["mcpServers"].is_array() ||
      !params.contains("cwd") || !params["cwd"].is_string()) {
    replyError(id, -32602, "Invalid params");
    return;
  }
  const std::string mode = environment("FAKE_ACP_NEW");
  if (mode == "auth") {
    replyError(id, -32000, "Authentication required");
    return;
  }
  if (mode == "lock") {
    replyError(id, -32603, "Internal error", sessionLockData());
    return;
  }
  static int counter = 0;
  const std::string sessionId =
      "ses_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  sessions[sessionId].cwd = params["cwd"];
  rememberTaskTools(sessionId, params);
  Ordered result;
  result["sessionId"] = sessionId;
  result["configOptions"] = Ordered::array({Ordered{{"id", "model"}, {"currentValue", "fake"}}});
  reply(id, std::move(result));
  Ordered commands;
  commands["sessionUpdate"] = "available_commands_update";
  commands["availableCommands"] = Ordered::array({Ordered{{"name", "init"}}});
  update(sessionId, std::move(commands));
}

void loadSession(const Json &id, const Json &params, bool replay) {
  const std::string sessionId = params.value("sessionId", "");
  auto session = known(sessionId);
  if (!session) {
    replyError(id, -32603, "Internal error: service failure");
    return;
  }
  sessions[sessionId] = *session;
  rememberTaskTools(sessionId, params);
  if (replay) {
    int message = 0;
    for (const Entry &entry : session->history) {
      const std::string kind = entry.role == "user" ? "user_message_chunk" : "agent_message_chunk";
      update(sessionId, textChunk(kind, entry.text, "msg_" + std::to_string(++message)));
    }
  }
  Ordered result;
  result["configOptions"] = Ordered::array();
  reply(id, std::move(result));
}

void listSessions(const Json &id, const Json &params) {
  Json all = Json::array();
  const std::string file = environment("FAKE_ACP_LIST");
  if (!file.empty()) {
    std::ifstream in(file);
    if (in) {
      all = Json::parse(in, nullptr, false);
    }
  } else {
    for (const auto &[sessionId, session] : sessions) {
      all.push_back(Json{{"sessionId", sessionId}, {"cwd", session.cwd}});
    }
  }
  std::size_t start = 0;
  if (params.contains("cursor") && params["cursor"].is_string()) {
    start = std::stoul(params["cursor"].get<std::string>());
  }
  const std::string page = environment("FAKE_ACP_PAGE");
  const std::size_t size = page.empty() ? all.size() : std::stoul(page);
  Ordered list = Ordered::array();
  for (std::size_t i = start; i < all.size() && i < start + size; ++i) {
    list.push_back(Ordered::parse(all[i].dump()));
  }
  Ordered result;
  result["sessions"] = std::move(list);
  if (start + size < all.size()) {
    result["nextCursor"] = std::to_string(start + size);
  }
  reply(id, std::move(result));
}

void startGrandchild(const std::string &sessionId, const Json &promptId, const std::string &text) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    for (;;) {
      ::pause();
    }
  }
  finishWithText(sessionId, promptId, text, "grandchild " + std::to_string(child));
}

// Runs the session's task tools with the words; their exit code and standard output.
std::pair<int, std::string> runTaskTools(const std::string &sessionId, const std::string &words) {
  const Json server = taskTools[sessionId];
  std::vector<std::string> arguments = {server.value("command", "")};
  std::istringstream split(words);
  for (std::string word; split >> word;) {
    arguments.push_back(word);
  }
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) {
    return {-1, ""};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipeEnds[1], 1);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    for (const Json &variable : server.value("env", Json::array())) {
      ::setenv(variable.value("name", "").c_str(), variable.value("value", "").c_str(), 1);
    }
    if (::chdir(sessions[sessionId].cwd.c_str()) != 0) {
      ::_exit(126);
    }
    std::vector<char *> argv;
    for (auto &argument : arguments) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeEnds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeEnds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
    out.pop_back();
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

void prompt(const Json &id, const Json &params) {
  const std::string sessionId = params.value("sessionId", "");
  std::string text;
  for (const Json &block : params.value("prompt", Json::array())) {
    if (block.value("type", "") == "text") {
      text += block.value("text", "");
    } else if (block.value("type", "") == "image") {
      log("image " + block.value("mimeType", "") + " " + block.value("data", ""));
    }
  }
  const std::string word = text.substr(0, text.find(' '));
  if (word == "permission") {
    Ordered call;
    call["sessionUpdate"] = "tool_call";
    call["toolCallId"] = "call-1";
    call["title"] = "Write notes.txt";
    call["kind"] = "edit";
    call["status"] = "pending";
    call["rawInput"] = Ordered{{"path", "notes.txt"}};
    update(sessionId, call);
    Ordered toolCall;
    toolCall["toolCallId"] = "call-1";
    toolCall["title"] = "Write notes.txt";
    toolCall["kind"] = "edit";
    Ordered params;
    params["sessionId"] = sessionId;
    params["toolCall"] = std::move(toolCall);
    params["options"] = Ordered::array({
        Ordered{{"optionId", "always"}, {"name", "Always"}, {"kind", "allow_always"}},
        Ordered{{"optionId", "once"}, {"name", "Once"}, {"kind", "allow_once"}},
        Ordered{{"optionId", "no"}, {"name", "No"}, {"kind", "reject_once"}},
    });
    asked[request("session/request_permission", std::move(params))] = {sessionId, id, text};
  } else if (word == "hang") {
    hanging[sessionId] = id;
  } else if (word == "auth") {
    replyError(id, -32000, "Authentication required");
  } else if (word == "lock") {
    replyError(id, -32603, "Internal error", sessionLockData());
  } else if (word == "crash") {
    std::fputs("panic: agent crashed on purpose\n", stderr);
    std::exit(3);
  } else if (word == "close-stdin") {
    ::close(0);
    request("fs/read_text_file", Ordered{{"sessionId", sessionId}, {"path", "/etc/hostname"}});
    for (;;) {
      ::pause();
    }
  } else if (word == "close-stdout") {
    ::close(1);
    log("closed stdout");
    for (;;) {
      ::pause();
    }
  } else if (word == "grandchild") {
    startGrandchild(sessionId, id, text);
  } else if (word == "kestro") {
    if (!taskTools.contains(sessionId)) {
      finishWithText(sessionId, id, text, "kestro: no task tools");
    } else {
      const auto [code, out] = runTaskTools(sessionId, text.substr(word.size()));
      finishWithText(sessionId, id, text, "kestro exit " + std::to_string(code) + ": " + out);
    }
  } else if (word == "write") {
    // "write <name> <content>": the content and a line feed into <name> in the session's folder.
    const auto nameStart = text.find(' ') + 1;
    const auto nameEnd = text.find(' ', nameStart);
    const std::string name = text.substr(nameStart, nameEnd - nameStart);
    const std::string content = nameEnd == std::string::npos ? "" : text.substr(nameEnd + 1);
    std::ofstream(sessions[sessionId].cwd + "/" + name) << content << '\n';
    finishWithText(sessionId, id, text, "wrote " + name);
  } else {
    update(sessionId, textChunk("user_message_chunk", text));
    update(sessionId, textChunk("agent_message_chunk", "you said: "));
    update(sessionId, textChunk("agent_message_chunk", text));
    remember(sessionId, {"user", text});
    remember(sessionId, {"agent", "you said: " + text});
    endTurn(id, "end_turn");
  }
}

void permissionAnswered(int requestId, const Json &message) {
  auto found = asked.find(requestId);
  if (found == asked.end()) {
    return;
  }
  const Asked question = found->second;
  asked.erase(found);
  const Json outcome =
      message.contains("result") ? message["result"].value("outcome", Json()) : Json();
  if (outcome.is_object() && outcome.value("outcome", "") == "selected") {
    Ordered done;
    done["sessionUpdate"] = "tool_call_update";
    done["toolCallId"] = "call-1";
    done["status"] = "completed";
    update(question.sessionId, std::move(done));
    finishWithText(question.sessionId, question.promptId, question.prompt,
                   "wrote notes.txt (" + outcome.value("optionId", "") + ")");
    return;
  }
  endTurn(question.promptId, cancelReason());
}

void cancel(const Json &params) {
  const std::string sessionId = params.value("sessionId", "");
  if (auto found = hanging.find(sessionId); found != hanging.end()) {
    const Json promptId = found->second;
    hanging.erase(found);
    endTurn(promptId, cancelReason());
  }
}

// " mcp=<names>[ token=<task token>]" for the requests that hand the agent MCP servers.
std::string servers(const Json &params) {
  if (!params.is_object() || !params.contains("mcpServers") || !params["mcpServers"].is_array()) {
    return "";
  }
  std::string names;
  std::string token;
  for (const Json &server : params["mcpServers"]) {
    names += (names.empty() ? "" : ",") + server.value("name", std::string());
    for (const Json &variable : server.value("env", Json::array())) {
      if (variable.value("name", "") == "KESTRO_TASK_TOKEN") {
        token = variable.value("value", "");
      }
    }
  }
  return " mcp=" + names + (token.empty() ? "" : " token=" + token);
}

void handleLine(const std::string &line) {
  Json message;
  try {
    message = Json::parse(line);
  } catch (const std::exception &) {
    return;
  }
  const bool hasMethod = message.contains("method") && message["method"].is_string();
  if (!hasMethod) {
    if (message.contains("id") && message["id"].is_number_integer()) {
      const int answered = message["id"].get<int>();
      log("response " + std::to_string(answered));
      if (auto desk = deskAsked.find(answered); desk != deskAsked.end()) {
        deskAsked.erase(desk);
        writeAll(1, "answer " + std::to_string(answered) + " " + line + "\n");
      }
      permissionAnswered(answered, message);
    }
    return;
  }
  const std::string method = message["method"];
  const Json params = message.value("params", Json::object());
  log(method + servers(params));
  if (!message.contains("id")) {
    if (method == "session/cancel") {
      cancel(params);
    }
    return;
  }
  const Json id = message["id"];
  if (method == "initialize") {
    initialize(id);
  } else if (method == "session/new") {
    newSession(id, params);
  } else if (method == "session/load") {
    loadSession(id, params, true);
  } else if (method == "session/resume") {
    loadSession(id, params, false);
  } else if (method == "session/list") {
    listSessions(id, params);
  } else if (method == "session/prompt") {
    prompt(id, params);
  } else {
    replyError(id, -32601, "Method not found: " + method);
  }
}

void notifyHost(const std::string &method, Ordered params) {
  Ordered message;
  message["params"] = std::move(params);
  message["method"] = method;
  message["jsonrpc"] = "2.0";
  write(message);
}

std::vector<std::string> words(const std::string &line, std::size_t limit) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < line.size() && out.size() + 1 < limit) {
    const auto end = line.find(' ', at);
    if (end == std::string::npos) {
      break;
    }
    out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  if (at < line.size()) {
    out.push_back(line.substr(at));
  }
  return out;
}

// One command of the test driving the agent in reverse mode; false ends the agent.
bool command(const std::string &line) {
  const auto word = words(line, 2);
  if (word.empty()) {
    return true;
  }
  if (word[0] == "close") {
    return false;
  }
  if (word[0] == "raw" && word.size() == 2) {
    writeAll(acpOut, word[1] + "\n");
  } else if (word[0] == "session") {
    const auto parts = words(line, 4);
    Ordered params;
    params["sessionId"] = parts.size() > 1 ? parts[1] : "";
    params["cwd"] = parts.size() > 2 ? parts[2] : "";
    if (parts.size() > 3) {
      params["title"] = parts[3];
    }
    sessions[parts.size() > 1 ? parts[1] : ""].cwd = parts.size() > 2 ? parts[2] : "";
    notifyHost("_kestro/session", std::move(params));
  } else if (word[0] == "turn") {
    const auto parts = words(line, 4);
    Ordered params;
    params["sessionId"] = parts.size() > 1 ? parts[1] : "";
    params["state"] = parts.size() > 2 ? parts[2] : "";
    if (parts.size() > 3) {
      params["stopReason"] = parts[3];
    }
    notifyHost("_kestro/turn", std::move(params));
  } else if (word[0] == "resolved") {
    const auto parts = words(line, 3);
    Ordered params;
    params["sessionId"] = parts.size() > 1 ? parts[1] : "";
    params["toolCallId"] = parts.size() > 2 ? parts[2] : "";
    notifyHost("_kestro/permission_resolved", std::move(params));
  } else if (word[0] == "say") {
    const auto parts = words(line, 3);
    update(parts.size() > 1 ? parts[1] : "",
           textChunk("agent_message_chunk", parts.size() > 2 ? parts[2] : ""));
  } else if (word[0] == "ask" && word.size() == 2) {
    const auto parts = words(line, 3);
    Ordered toolCall;
    toolCall["toolCallId"] = parts.size() > 2 ? parts[2] : "call-1";
    toolCall["title"] = "Write notes.txt";
    toolCall["kind"] = "edit";
    Ordered params;
    params["sessionId"] = parts[1];
    params["toolCall"] = std::move(toolCall);
    params["options"] = Ordered::array({
        Ordered{{"optionId", "once"}, {"name", "Once"}, {"kind", "allow_once"}},
        Ordered{{"optionId", "no"}, {"name", "No"}, {"kind", "reject_once"}},
    });
    const int asking = request("session/request_permission", std::move(params));
    deskAsked[asking] = parts[1];
    writeAll(1, "asked " + std::to_string(asking) + "\n");
  }
  return true;
}

Ordered helloParams() {
  Ordered params;
  const std::string id = environment("FAKE_ACP_HELLO_ID");
  params["id"] = id.empty() ? "fake" : id;
  const std::string version = environment("FAKE_ACP_HELLO_VERSION");
  params["version"] = version.empty() ? Ordered(1) : Ordered::parse(version);
  params["pid"] = ::getpid();
  const std::string caps = environment("FAKE_ACP_LINK_CAPS");
  const std::string offered = caps.empty() ? "prompt,cancel,newSession" : caps;
  Ordered capabilities;
  capabilities["prompt"] = hasWord(offered, "prompt");
  capabilities["cancel"] = hasWord(offered, "cancel");
  capabilities["newSession"] = hasWord(offered, "newSession");
  params["capabilities"] = std::move(capabilities);
  return params;
}

int connectTo(const std::string &path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof(address.sun_path)) {
    return -1;
  }
  std::copy(path.begin(), path.end(), address.sun_path);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Splits what a descriptor gives into lines; false once it has ended.
bool readLines(int fd, std::string &buffer, const std::function<bool(const std::string &)> &each) {
  char chunk[65536];
  const ssize_t n = ::read(fd, chunk, sizeof(chunk));
  if (n < 0 && errno == EINTR) {
    return true;
  }
  if (n <= 0) {
    return false;
  }
  buffer.append(chunk, static_cast<std::size_t>(n));
  for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
    std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    if (!each(line)) {
      return false;
    }
  }
  return true;
}

int runReverse(const std::string &path) {
  reverseMode = true;
  const int socket = connectTo(path);
  if (socket < 0) {
    writeAll(1, "connect failed " + std::to_string(errno) + "\n");
    return 4;
  }
  acpOut = socket;
  writeAll(1, "connected\n");
  Ordered hello;
  hello["params"] = helloParams();
  hello["method"] = "_kestro/hello";
  hello["id"] = nextRequestId++;
  hello["jsonrpc"] = "2.0";
  write(hello);
  std::string fromHost;
  std::string fromTest;
  for (;;) {
    pollfd fds[2] = {{socket, POLLIN, 0}, {0, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return 5;
    }
    if (fds[0].revents != 0) {
      const bool open = readLines(socket, fromHost, [](const std::string &line) {
        writeAll(1, "recv " + line + "\n");
        handleLine(line);
        return true;
      });
      if (!open) {
        writeAll(1, "closed\n");
        return 0;
      }
    }
    if (fds[1].revents != 0) {
      const bool more = readLines(0, fromTest, command);
      if (!more) {
        ::shutdown(socket, SHUT_RDWR);
        ::close(socket);
        return 0;
      }
    }
  }
}

} // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  log("start " + std::to_string(::getpid()));
  if (const std::string path = environment("FAKE_ACP_REVERSE"); !path.empty()) {
    return runReverse(path);
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    handleLine(line);
  }
  return 0;
}
