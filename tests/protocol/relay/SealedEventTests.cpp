/*
 * Checks the sealed forms of the records that computer and phone exchange through the relay: each
 * keeps a few clear fields beside a sealed copy of the whole record. Most tests build a plain
 * record, seal it, often pass it through JSON, then open it and compare. Opening first has to
 * authenticate the sealed text under a context built from clear fields, then compares some of
 * those fields with the copy inside. Notifications use a key of their own, apart from the content
 * key. The rest covers snapshots, events and the text of event frames.
 */
#include <gtest/gtest.h>

#include <utility>

#include "protocol/relay/AgentFrameText.hpp"
#include "protocol/relay/RelayFrame.hpp"
#include "protocol/relay/SealedEvent.hpp"
#include "protocol/sealing/SealingContext.hpp"

namespace kestro {
namespace {

// One fixed time for all the sample records, so that building a record twice gives equal values
// and tests can call the helpers again for the expected side.
constexpr const char *at = "2024-05-01T09:30:00Z";

AgentInfo agent(std::string id) {
  AgentInfo info;
  info.agentId = std::move(id);
  info.name = "Desk";
  info.platform = AgentPlatformCase::linux;
  info.online = true;
  info.lastSeenAt = at;
  info.appVersion = "1.0.5";
  info.projectsRoot = "/home/u/src";
  return info;
}

// The default agent "A" is also the sender the tests pass when sealing events. A task of another
// agent would not survive that as an equal record.
TaskRecord task(std::string id, std::string agentId = "A") {
  TaskRecord record;
  record.id = std::move(id);
  record.agentId = std::move(agentId);
  record.source = TaskSource::claude;
  record.title = "Fix the build";
  record.projectPath = "/home/u/src/app";
  record.projectName = "app";
  record.status = TaskStatus::idle;
  record.startedAt = at;
  record.updatedAt = at;
  return record;
}

Project project(std::string agentId, std::string path) {
  return Project{std::move(agentId), std::move(path), "p", at, false, std::nullopt};
}

TaskMessages page(std::string taskId, std::string agentId = "A") {
  Message message;
  message.id = "m1";
  message.role = Message::Role::agent;
  message.text = "done: a/b";
  message.createdAt = at;
  return TaskMessages{std::move(taskId), std::move(agentId), {message}, false, at};
}

// A failed result with an error text of its own, which lets a later test show that this text stays
// inside the sealed copy.
CommandResult result(std::string commandId) {
  CommandResult out;
  out.commandId = std::move(commandId);
  out.ok = false;
  out.error = "已拒绝";
  out.taskId = "t1";
  out.finishedAt = at;
  return out;
}

Command followUp(std::string id, std::string agentId = "A") {
  return Command::makeFollowUp(
      Command::FollowUp{"t1", "continue", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      at, std::move(id), std::move(agentId));
}

// The projects alternate between B, C and B, so grouping them by computer changes their order.
// Agent A has no project, and C has one without being listed as an agent; both cases matter for
// the grouping.
Snapshot snapshot() {
  Snapshot out;
  out.agents = {agent("A"), agent("B")};
  out.tasks = {task("t1"), task("claude:t2", "B")};
  out.projects = {project("B", "/b1"), project("C", "/c1"), project("B", "/b2")};
  out.recentResults = {result("c1")};
  out.recentMessages = {page("t1")};
  out.seq = 42;
  out.generatedAt = at;
  return out;
}

// Catches sealing errors only, so a decoding error escapes and fails the test by itself. When
// nothing is thrown, the failure is recorded and badKey is returned, a value none of the tables
// expects.
template <typename F> SealingError sealingFailure(F &&open) {
  try {
    open();
  } catch (const SealingError &error) {
    return error;
  }
  ADD_FAILURE() << "opened";
  return SealingError::badKey();
}

// Sends a value through its wire text, so what is opened afterwards is what a receiver would hold,
// not the object that was sealed.
template <typename T> T viaJSON(const T &value) {
  return ProtocolJSON::decode<T>(ProtocolJSON::encode(value));
}

// The test framework builds a new fixture for each test, so keys are never shared between tests.
// The key must stay declared before the pair, which is initialised from it.
struct SealedEventTest : ::testing::Test {
  PairKey key = PairKey::random();
  PairSealer pair{key, Sealer::randomNonce};
  PairSealer otherPair{PairKey::random(), Sealer::randomNonce};
};

TEST_F(SealedEventTest, EveryRecordSealsAndOpensBackEqual) {
  const Sealer &content = pair.content;
  EXPECT_EQ(viaJSON(SealedAgent::seal(agent("A"), content)).open(content), agent("A"));
  EXPECT_EQ(viaJSON(SealedTask::seal(task("claude:b"), content)).open(content), task("claude:b"));
  std::vector<Project> projects{project("A", "/x"), project("A", "/y")};
  EXPECT_EQ(viaJSON(SealedProjects::seal(projects, "A", content)).opened(content), projects);
  EXPECT_EQ(viaJSON(SealedMessages::seal(page("t1"), content)).open(content), page("t1"));
  EXPECT_EQ(viaJSON(SealedResult::seal(result("c1"), content)).open(content), result("c1"));
  Notify notify = Notify::approval("t1", "r1", "需要批准", "rm -rf build");
  EXPECT_EQ(viaJSON(SealedNotify::seal(notify, "A", pair.notify)).open(pair.notify), notify);
  EXPECT_EQ(viaJSON(SealedCommand::seal(followUp("c9"), content)).open(content), followUp("c9"));
  // Only the tasks are compared, because the projects of a snapshot come back in another order.
  EXPECT_EQ(viaJSON(SealedSnapshot::seal(snapshot(), content)).open(content).tasks,
            snapshot().tasks);

  // Events of every kind, as the host sends and the phone opens them.
  const Event events[] = {
      Event::makeSnapshot(snapshot()),
      Event::makeTaskUpdated(task("t1")),
      Event::makeTaskRemoved("t1"),
      Event::makeCommandResult(result("c1")),
      Event::makeNotify(Notify::done("t1", "完成", "ok")),
      Event::makeTaskMessages(page("t1")),
  };
  for (const auto &event : events) {
    SealedEvent sealed = viaJSON(SealedEvent::seal(event, "A", pair));
    Event opened = sealed.open(pair);
    if (event.kind == Event::Kind::snapshot) {
      // Projects come back grouped by computer.
      EXPECT_EQ(opened.snapshot->projects.size(), event.snapshot->projects.size());
      // Once the count matches, the order is taken from the original so that the rest can be
      // compared as a whole. SnapshotGroupsProjectsByComputer checks the order itself.
      opened.snapshot->projects = event.snapshot->projects;
    }
    EXPECT_EQ(opened, event) << toWire(event.kind);
  }
}

TEST_F(SealedEventTest, IdsWithIllFormedUTF8OpenAsTheWireCarriesThem) {
  // The writer replaces ill-formed bytes; the record opens with the id as it arrived.
  const Sealer &content = pair.content;
  // The two bad bytes become one replacement character each. Opening derives its context from the
  // id that arrived, so sealing must have bound the replaced form; with the raw bytes in the
  // context this would fail to open.
  const auto sealed = viaJSON(SealedTask::seal(task("claude:\xff\xfe"), content));
  EXPECT_EQ(sealed.open(content).id, "claude:\uFFFD\uFFFD");
  // Here the ids end in the middle of a multi-byte character, and each cut-off sequence is
  // replaced by a single character.
  const auto pageBack = viaJSON(SealedMessages::seal(page("t\xc3", "A\xe2\x82"), content));
  EXPECT_EQ(pageBack.open(content).taskId, "t\uFFFD");
}

TEST_F(SealedEventTest, OpeningFailuresOfTheSealerPassThrough) {
  SealedTask sealed = SealedTask::seal(task("t1"), pair.content);
  Bytes blob = *Base64URL::decode(sealed.sealed.text);
  // Works on a copy and encodes the bytes again, so each case differs from the valid task in its
  // sealed bytes alone.
  auto withBlob = [&](Bytes bytes) {
    SealedTask copy = sealed;
    copy.sealed = Sealed{Base64URL::encode(bytes)};
    return copy;
  };
  Bytes flipped = blob;
  flipped[blob.size() / 2] ^= 1;
  Bytes version2 = blob;
  // The first byte of the blob is the format version.
  version2[0] = 2;
  SealedTask renamed = sealed;
  renamed.id = "t2"; // enters the associated data
  // The sealer is held by reference; it belongs to the fixture, which outlives the table.
  struct Case {
    const char *name;
    SealedTask sealed;
    const Sealer &sealer;
    SealingError expected;
  };
  // Failures fall into three groups. Text that cannot be a blob, such as "%%%" or the first 28
  // bytes alone, is malformed; a foreign version is reported with its number; a wrong key, an
  // edited id or a changed byte all give the same cannotOpen, which does not say which of them it
  // was.
  const Case cases[] = {
      {"wrong key", sealed, otherPair.content, SealingError::cannotOpen()},
      {"notify key", sealed, pair.notify, SealingError::cannotOpen()},
      {"clear id edited", renamed, pair.content, SealingError::cannotOpen()},
      {"flipped byte", withBlob(flipped), pair.content, SealingError::cannotOpen()},
      {"short blob", withBlob(Bytes(blob.begin(), blob.begin() + 28)), pair.content,
       SealingError::malformed()},
      {"not base64url", SealedTask{"t1", "A", at, Sealed{"%%%"}}, pair.content,
       SealingError::malformed()},
      {"wrong version", withBlob(version2), pair.content, SealingError::unsupportedVersion(2)},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(sealingFailure([&] { c.sealed.open(c.sealer); }), c.expected) << c.name;
    // Opened in its own text's memory: the same failure, and the text is not left behind.
    SealedTask consumed = c.sealed;
    EXPECT_EQ(sealingFailure([&] { std::move(consumed).open(c.sealer); }), c.expected) << c.name;
    EXPECT_TRUE(consumed.sealed.text.empty()) << c.name;
  }
  // A snapshot stops at its first failing record.
  SealedSnapshot whole = SealedSnapshot::seal(snapshot(), pair.content);
  // The clear id is now t2 while the text was sealed for t1. One such record is enough to refuse
  // the whole snapshot.
  whole.tasks[1] = renamed;
  EXPECT_EQ(sealingFailure([&] { whole.open(pair.content); }), SealingError::cannotOpen());
}

// Opening a task or a transcript page in its sealed text's own memory gives what opening a copy
// gives, at sizes on both sides of this thread's buffer and across many decoding slices.
TEST_F(SealedEventTest, EventsOpenInTheirOwnTextAsFromACopy) {
  for (const std::size_t length : {0, 300, 16 * 1024, 70 * 1024, 300 * 1024}) {
    TaskRecord record = task("t1");
    record.lastMessage = std::string(length, 'm');
    TaskMessages transcript = page("t1");
    // A line break takes two characters in JSON, so the transcript's plaintext is about twice the
    // given length: 300 * 1024 breaks become 614400 characters. The task's letters are written one
    // to one.
    transcript.messages.front().text = std::string(length, '\n');
    for (const Event &event :
         {Event::makeTaskUpdated(record), Event::makeTaskMessages(transcript)}) {
      const SealedEvent sealed = viaJSON(SealedEvent::seal(event, "A", pair));
      // The copy is consumed and the original stays intact, so both ways of opening start from the
      // same sealed text.
      SealedEvent consumed = sealed;
      EXPECT_EQ(std::move(consumed).open(pair), event) << length;
      EXPECT_EQ(sealed.open(pair), event) << length;
      // Only one of the two payloads is set, depending on the kind of the event.
      const std::string &text =
          consumed.task ? consumed.task->sealed.text : consumed.taskMessages->sealed.text;
      EXPECT_TRUE(text.empty()) << length;
    }
  }
}

TEST_F(SealedEventTest, ClearFieldsThatDisagreeWithTheSealedCopyAreMismatches) {
  const Sealer &c = pair.content;
  using C = std::function<void()>;
  // A sealed copy made under the clear fields' context, but holding other values.
  auto taskUnder = [&](TaskRecord record, std::string agentId, std::string id) {
    // The context comes from the clear ids, so the text authenticates and opens. The difference is
    // then found by comparing fields, which is what separates a mismatch from cannotOpen.
    return SealedTask{id, agentId, record.updatedAt,
                      c.sealValue(record, SealingContext::task(agentId, id))};
  };
  SealedTask editedTime = SealedTask::seal(task("t1"), c);
  // The clear time is not part of the context: changing it from 09:30 to 09:31 still lets the text
  // open, and only the comparison with the sealed copy reveals it.
  editedTime.updatedAt = "2024-05-01T09:31:00Z";
  SealedCommand editedCreatedAt = SealedCommand::seal(followUp("c1"), c);
  editedCreatedAt.createdAt = "2024-05-01T09:31:00Z";
  SealedNotify editedCategory = SealedNotify::seal(Notify::done("t1", "a", "b"), "A", pair.notify);
  editedCategory.category = Notify::Category::taskFailed;

  // Each entry pairs the expected field name with an opening that must fail. Some names cover two
  // fields: "task id" stands for a different task or a different agent, and "command id" likewise.
  const std::pair<std::string, C> cases[] = {
      {"agentId",
       [&] {
         SealedAgent{"A", true, at, c.sealValue(agent("B"), SealingContext::agent("A"))}.open(c);
       }},
      {"task id", [&] { taskUnder(task("t2"), "A", "t1").open(c); }},
      {"task id", [&] { taskUnder(task("t1", "B"), "A", "t1").open(c); }},
      {"updatedAt", [&] { editedTime.open(c); }},
      {"project agentId",
       [&] {
         // The foreign project sits in the middle, so checking just the first or the last entry
         // would miss it.
         std::vector<Project> mixed{project("A", "/a"), project("B", "/b"), project("A", "/c")};
         SealedProjects{"A", c.sealValue(mixed, SealingContext::projects("A"))}.opened(c);
       }},
      {"messages id",
       [&] {
         SealedMessages{"t1", "A", at, c.sealValue(page("t2"), SealingContext::messages("A", "t1"))}
             .open(c);
       }},
      {"commandId",
       [&] {
         SealedResult{"c1", at, c.sealValue(result("c2"), SealingContext::result("c1")),
                      std::nullopt}
             .open(c);
       }},
      {"notify",
       [&] {
         Notify other = Notify::done("t2", "a", "b");
         SealedNotify{"t1", "A", other.category, std::nullopt,
                      pair.notify.sealValue(other, SealingContext::notify("A", "t1"))}
             .open(pair.notify);
       }},
      {"notify", [&] { editedCategory.open(pair.notify); }},
      {"command id",
       [&] {
         SealedCommand{"c1", "A", at,
                       c.sealValue(followUp("c2"), SealingContext::command("A", "c1"))}
             .open(c);
       }},
      {"command id",
       [&] {
         SealedCommand{"c1", "A", at,
                       c.sealValue(followUp("c1", "B"), SealingContext::command("A", "c1"))}
             .open(c);
       }},
      {"createdAt", [&] { editedCreatedAt.open(c); }},
  };
  for (const auto &[field, open] : cases) {
    EXPECT_EQ(sealingFailure(open), SealingError::mismatch(field)) << field;
  }
}

TEST_F(SealedEventTest, FieldsOutsideTheChecksMayDiffer) {
  SealedMessages messages = SealedMessages::seal(page("t1"), pair.content);
  // For these fields the sealed copy wins: the edited clear value is neither compared nor passed
  // on to the opened record.
  messages.fetchedAt = "2030-01-01T00:00:00Z";
  EXPECT_EQ(messages.open(pair.content).fetchedAt, at);
  // The local variable hides the helper function of the same name, hence the qualified call.
  SealedResult result = SealedResult::seal(kestro::result("c1"), pair.content);
  result.finishedAt = "2030-01-01T00:00:00Z";
  result.error = "ignored";
  EXPECT_EQ(result.open(pair.content), kestro::result("c1"));
  SealedNotify notify =
      SealedNotify::seal(Notify::approval("t1", "r1", "a", "b"), "A", pair.notify);
  notify.requestId = "r2";
  EXPECT_EQ(notify.open(pair.notify).requestId, "r1");
}

TEST_F(SealedEventTest, AgentsAndResultsWithoutASealedCopy) {
  // Without a sealed copy the agent still opens, as a placeholder made of the clear fields. The
  // platform falls back to macos, and the name and the other details stay at their defaults.
  AgentInfo placeholder = SealedAgent{"A", false, at, std::nullopt}.open(pair.content);
  AgentInfo expected;
  expected.agentId = "A";
  expected.platform = AgentPlatformCase::macos;
  expected.online = false;
  expected.lastSeenAt = at;
  EXPECT_EQ(placeholder, expected);

  SealedAgent sealed = SealedAgent::seal(agent("A"), pair.content);
  // Presence works the other way round from the time of a transcript page: the clear online and
  // lastSeenAt replace the sealed ones, while the remaining fields come from the copy.
  sealed.online = false;
  sealed.lastSeenAt = "2030-01-01T00:00:00Z";
  AgentInfo opened = sealed.open(pair.content);
  EXPECT_FALSE(opened.online);
  EXPECT_EQ(opened.lastSeenAt, "2030-01-01T00:00:00Z");
  EXPECT_EQ(opened.projectsRoot, "/home/u/src");

  // A result without a sealed copy opens as a failed one. Its error is the clear error when there
  // is one, as with "expired" below, and "relay" otherwise.
  CommandResult relayFailure =
      SealedResult{"c1", at, std::nullopt, std::nullopt}.open(pair.content);
  EXPECT_FALSE(relayFailure.ok);
  EXPECT_EQ(relayFailure.error, "relay");
  EXPECT_EQ(relayFailure.commandId, "c1");
  EXPECT_EQ(relayFailure.finishedAt, at);
  EXPECT_FALSE(relayFailure.taskId);
  EXPECT_EQ(SealedResult({"c1", at, std::nullopt, "expired"}).open(pair.content).error, "expired");
  // Sealing never writes the clear error.
  EXPECT_EQ(ProtocolJSON::encode(SealedResult::seal(kestro::result("c1"), pair.content))
                .find("\"error\""),
            std::string::npos);
}

TEST_F(SealedEventTest, SnapshotGroupsProjectsByComputer) {
  SealedSnapshot sealed = SealedSnapshot::seal(snapshot(), pair.content);
  ASSERT_EQ(sealed.projects.size(), 3u);
  // Groups follow the first appearance of a computer in the project list, which gives B and then
  // C. Agents without projects come after them with an empty group, here A; B is not repeated
  // although it is also an agent.
  const std::pair<std::string, std::vector<std::string>> groups[] = {
      {"B", {"/b1", "/b2"}}, {"C", {"/c1"}}, {"A", {}}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sealed.projects[i].agentId, groups[i].first);
    std::vector<std::string> paths;
    for (const auto &p : sealed.projects[i].opened(pair.content)) {
      paths.push_back(p.path);
    }
    EXPECT_EQ(paths, groups[i].second) << groups[i].first;
  }
  EXPECT_EQ(sealed.seq, 42);
  // Opening joins the groups again in their order, so B's two projects become neighbours and the
  // empty group of A adds nothing.
  Snapshot opened = sealed.open(pair.content);
  EXPECT_EQ(opened.projects,
            (std::vector<Project>{project("B", "/b1"), project("B", "/b2"), project("C", "/c1")}));
  EXPECT_EQ(opened.agents, snapshot().agents);
  EXPECT_EQ(opened.recentMessages, snapshot().recentMessages);
}

TEST_F(SealedEventTest, EventsSealTheirKindsPayloadWithTheRightKey) {
  // Only the kind's payload is sealed; a transcript page takes the sender's agent id.
  Event event = Event::makeTaskMessages(page("t1", "elsewhere"));
  // A stray payload of another kind, which sealing has to leave out.
  event.task = task("t1");
  SealedEvent sealed = SealedEvent::seal(event, "A", pair);
  EXPECT_FALSE(sealed.task);
  // The page named "elsewhere" as its agent. Sealing puts the sender's id both beside and inside
  // the sealed copy; had it changed only the clear one, opening would end in a mismatch.
  EXPECT_EQ(sealed.taskMessages->agentId, "A");
  EXPECT_EQ(sealed.open(pair).taskMessages->agentId, "A");

  // A notification travels under the notify key.
  SealedEvent notify =
      SealedEvent::seal(Event::makeNotify(Notify::done("t1", "a", "b")), "A", pair);
  EXPECT_EQ(notify.notify->open(pair.notify).taskId, "t1");
  EXPECT_EQ(sealingFailure([&] { notify.notify->open(pair.content); }), SealingError::cannotOpen());
  // The reverse case: a notification sealed with the content key does not open with the notify
  // key, so neither key can stand in for the other.
  SealedNotify underContent = SealedNotify::seal(Notify::done("t1", "a", "b"), "A", pair.content);
  EXPECT_EQ(sealingFailure([&] { underContent.open(pair.notify); }), SealingError::cannotOpen());

  // A missing payload is an encoding error when sealing and a decoding error when opening, not a
  // sealing error in either case.
  Event missing{Event::Kind::taskUpdated};
  EXPECT_THROW(SealedEvent::seal(missing, "A", pair), EncodingError);
  EXPECT_THROW(SealedEvent{Event::Kind::notify}.open(pair), DecodingError);
}

TEST_F(SealedEventTest, TheFrameTextOfAnEventGivenUpIsTheFramesEncoding) {
  // Clear fields that need escaping, a relay-made result without a sealed text, a notification
  // with and without a request id, and a snapshot with every part.
  Event quoted = Event::makeTaskUpdated(task("claude:\"t\\1\"\n\u00e9", "A\t"));
  // Adds a control character to the clear time, which JSON must escape like the quotes, backslash,
  // tab and line break in the ids.
  quoted.task->updatedAt = "2024-05-01T09:30:00Z\x01";
  const SealedEvent events[] = {
      SealedEvent::seal(Event::makeSnapshot(snapshot()), "A", pair),
      SealedEvent::seal(Event::makeSnapshot(Snapshot{}), "A", pair),
      SealedEvent::seal(quoted, "A", pair),
      SealedEvent::seal(Event::makeTaskRemoved("t\"1"), "A", pair),
      SealedEvent::seal(Event::makeCommandResult(result("c1")), "A", pair),
      SealedEvent{Event::Kind::commandResult,
                  {},
                  {},
                  {},
                  SealedResult{"c2", at, std::nullopt, std::string("relay")}},
      SealedEvent::seal(Event::makeNotify(Notify::approval("t1", "r1", "a", "b")), "A", pair),
      SealedEvent::seal(Event::makeNotify(Notify::done("t1", "a", "b")), "A", pair),
      SealedEvent::seal(Event::makeTaskMessages(page("t1")), "A", pair),
  };
  // agentFrameText has to give the same text as the general encoder, down to key order and
  // escapes. A change to the encoding of an event must therefore be made in both.
  for (const auto &event : events) {
    EXPECT_EQ(agentFrameText(event),
              ProtocolJSON::encode(AgentFrame{AgentFrame::FrameType::event, event}))
        << toWire(event.kind);
  }
  EXPECT_THROW(agentFrameText(SealedEvent{Event::Kind::taskUpdated}), EncodingError);
}

TEST_F(SealedEventTest, EventWireForm) {
  SealedEvent notify =
      SealedEvent::seal(Event::makeNotify(Notify::done("t1", "a", "b")), "A", pair);
  Json json = toJSONValue(notify);
  // Adds a valid payload of another kind. Reading drops it, so the result equals the event without
  // it.
  json["task"] = toJSONValue(SealedTask::seal(task("t1"), pair.content));
  SealedEvent read = ProtocolJSON::decodeValue<SealedEvent>(json);
  EXPECT_FALSE(read.task);
  EXPECT_EQ(read, notify);

  // Payloads of other kinds are never written.
  SealedEvent extra = notify;
  extra.taskId = "t1";
  EXPECT_EQ(ProtocolJSON::encode(extra), ProtocolJSON::encode(notify));

  // With its own payload gone the event is refused. The path names kind, unlike a client frame,
  // whose error names the absent payload key.
  json.erase("notify");
  try {
    ProtocolJSON::decodeValue<SealedEvent>(json);
    ADD_FAILURE();
  } catch (const DecodingError &error) {
    EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(codingPathText(error.codingPath()), "kind");
    EXPECT_EQ(error.message(), "payload for kind notify is missing");
  }
  try {
    ProtocolJSON::encode(SealedEvent{Event::Kind::notify});
    ADD_FAILURE();
  } catch (const EncodingError &error) {
    EXPECT_EQ(error.message(), "payload for kind notify is missing");
  }
  // The payload is fine but the kind is unknown, and that alone refuses the event.
  EXPECT_THROW(ProtocolJSON::decode<SealedEvent>(R"({"kind":"other","taskId":"t"})"),
               DecodingError);
  // The sealed text of any record field is a bare string.
  EXPECT_EQ(ProtocolJSON::encode(SealedProjects{"A", Sealed{"xyz"}}),
            R"({"agentId":"A","sealed":"xyz"})");
}

TEST_F(SealedEventTest, RecordValidationErrorsPassThroughUnwrapped) {
  TaskRecord broken = task("t1");
  broken.source = TaskSource::acp; // acp needs a connector id
  // Sealing a ready JSON value lets the invalid task be written, with ids and time that match the
  // clear fields. Opening gets as far as decoding the record, so the rule on connectors is the one
  // that fails.
  SealedTask sealed{"t1", "A", at,
                    pair.content.sealValue(toJSONValue(broken), SealingContext::task("A", "t1"))};
  try {
    sealed.open(pair.content);
    ADD_FAILURE();
  } catch (const DecodingError &error) {
    // The message of the record's own check must arrive unchanged, not turned into a general
    // sealing error, so that a bad record can be told from a bad key.
    EXPECT_EQ(error.message(), "source acp needs a valid connectorId");
  }
}

} // namespace
} // namespace kestro
