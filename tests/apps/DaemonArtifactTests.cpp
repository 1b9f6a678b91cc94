// Images and files between the phone and the computer on the daemon's road: a picture the phone
// uploads with a prompt lands in the attachment inbox and reaches the agent, and the agent's
// transcript shows it under the phone's own upload; a file an agent names in its transcript is
// fetched to the phone once.

#include "DaemonFixture.hpp"
#include "PhoneWatch.hpp"

#include "util/Base64URL.hpp"

#include <gtest/gtest.h>

namespace kestro {
namespace {

using namespace daemon_e2e;

class DaemonArtifacts : public DaemonAcp {
protected:
  void SetUp() override {
    DaemonAcp::SetUp();
    // The same agent, which also notes what each prompt carried.
    json manifest = json::parse(testing::readFile(dir / "home/.kestro/agents/fake.json"));
    manifest["env"]["FAKE_ACP_LOG"] = (dir / "agent.log").string();
    dir.write("home/.kestro/agents/fake.json", manifest.dump());
  }

  void waitForTheAgent() { ASSERT_TRUE(connectorBecomes("acp", "status", "ok")); }

  // The ids of the artifacts this computer stored at the relay.
  std::set<std::string> storedArtifacts() {
    std::set<std::string> ids;
    const json state = testing::relayState(loop, relay.url());
    for (const auto &artifact : state["artifacts"]) {
      ids.insert(artifact["id"].get<std::string>());
    }
    return ids;
  }

  testing::LoopThread loop;
};

TEST_F(DaemonArtifacts, APictureFromThePhoneReachesTheAgentAndComesBackAsThePhonesUpload) {
  const std::string picture = testing::png(8, 8);
  const auto file = dir.write("picture.png", picture);
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  ASSERT_NO_FATAL_FAILURE(waitForTheAgent());

  auto uploaded = testing::runPhone({"upload", file.string(), "--state", phone.string()});
  ASSERT_EQ(uploaded.exitCode, 0) << uploaded.err;
  const std::string uploadId = json::parse(uploaded.out)["id"];

  const std::string commandId = "cmd-picture-1";
  const json started = send({{"id", commandId},
                             {"kind", "startTask"},
                             {"startTask",
                              {{"source", "acp"},
                               {"connectorId", "fake"},
                               {"projectPath", project.string()},
                               {"prompt", "what is in it"},
                               {"attachments",
                                {{{"artifactId", uploadId},
                                  {"contentType", "image/png"},
                                  {"size", picture.size()},
                                  {"width", 8},
                                  {"height", 8}}}}}}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string taskId = started["taskId"];

  // The picture is a file of the inbox, and the agent was handed those bytes.
  const auto saved = support / "attachments" / commandId / "1.png";
  ASSERT_TRUE(std::filesystem::exists(saved));
  EXPECT_EQ(testing::readFile(saved), picture);
  ASSERT_TRUE(testing::eventually([&] {
    return taskValue(taskId, "status", std::string()) == "completed";
  })) << task(taskId).dump();
  std::vector<std::string> images;
  std::istringstream log(testing::readFile(dir / "agent.log"));
  for (std::string line; std::getline(log, line);) {
    if (line.starts_with("image image/png ")) {
      const auto bytes = Base64URL::decode(line.substr(16));
      images.push_back(bytes ? std::string(bytes->begin(), bytes->end()) : line);
    }
  }
  EXPECT_EQ(images, std::vector<std::string>{picture});

  // The transcript shows the prompt's picture as the phone's own upload: nothing is uploaded.
  const auto before = storedArtifacts();
  PhoneWatch watch(environment, phone, dir.path());
  ASSERT_TRUE(testing::eventually([&] { return !watch.events().empty(); }));
  const json history = send({{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", taskId}}}});
  ASSERT_EQ(history["ok"], true) << history.dump();
  json attachments;
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto &page : watch.pages(taskId)) {
      for (const auto &message : page) {
        if (message["role"] == "user" && message.contains("attachments")) {
          attachments = message["attachments"];
          return true;
        }
      }
    }
    return false;
  })) << json(watch.events()).dump();
  ASSERT_EQ(attachments.size(), 1u) << attachments.dump();
  EXPECT_EQ(attachments[0]["artifactId"], uploadId) << attachments.dump();
  EXPECT_EQ(attachments[0]["contentType"], "image/png") << attachments.dump();
  EXPECT_EQ(storedArtifacts(), before);

  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

TEST_F(DaemonArtifacts, APictureNamedInATranscriptIsFetchedToThePhoneOnce) {
  // A Claude Code session of the project whose answer names a chart it drew there.
  const std::string picture = testing::png(16, 8);
  dir.write("home/proj/charts/sales.png", picture);
  const std::string id = "3c1d8e2f-6a4b-4f7c-9d2e-5b6a7c8d9e01";
  std::string folder = project.string();
  std::replace(folder.begin(), folder.end(), '/', '-');
  dir.write("home/.claude/projects/" + folder + "/" + id + ".jsonl",
            json({{"type", "user"},
                  {"uuid", "u1"},
                  {"cwd", project.string()},
                  {"sessionId", id},
                  {"message", {{"role", "user"}, {"content", "Draw the sales chart"}}}})
                    .dump() +
                "\n" +
                json({{"type", "assistant"},
                      {"uuid", "a1"},
                      {"cwd", project.string()},
                      {"sessionId", id},
                      {"message",
                       {{"role", "assistant"},
                        {"content",
                         {{{"type", "text"}, {"text", "The chart is in `charts/sales.png`."}}}}}}})
                    .dump() +
                "\n");
  const std::string taskId = "claude:" + id;
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  ASSERT_TRUE(testing::eventually([&] { return !task(taskId).is_null(); })) << json(tasks()).dump();

  PhoneWatch watch(environment, phone, dir.path());
  ASSERT_TRUE(testing::eventually([&] { return !watch.events().empty(); }));
  // The file as the latest page of the transcript names it.
  auto named = [&] {
    json file;
    for (const auto &page : watch.pages(taskId)) {
      for (const auto &message : page) {
        if (message["id"] == "a1" && message.contains("files") && !message["files"].empty()) {
          file = message["files"][0];
        }
      }
    }
    return file;
  };
  const json history = send({{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", taskId}}}});
  ASSERT_EQ(history["ok"], true) << history.dump();
  ASSERT_TRUE(testing::eventually([&] { return named().is_object(); }))
      << json(watch.events()).dump();
  const std::string path = (project / "charts" / "sales.png").string();
  EXPECT_EQ(named()["path"], path) << named().dump();
  EXPECT_FALSE(named().contains("artifactId")) << named().dump();

  const json fetchFile = {{"kind", "fetchFile"},
                          {"fetchFile", {{"taskId", taskId}, {"messageId", "a1"}, {"path", path}}}};
  const json fetched = send(fetchFile);
  ASSERT_EQ(fetched["ok"], true) << fetched.dump();
  ASSERT_TRUE(testing::eventually([&] { return named().contains("artifactId"); }))
      << json(watch.events()).dump();
  const std::string artifactId = named()["artifactId"];
  auto bytes = testing::runPhone({"fetch", artifactId, "--state", phone.string()});
  ASSERT_EQ(bytes.exitCode, 0) << bytes.err;
  EXPECT_EQ(bytes.out, picture);

  // Asked again, the file is not uploaded again: the page names the same upload.
  const auto stored = storedArtifacts();
  EXPECT_TRUE(stored.contains(artifactId));
  const std::size_t pagesBefore = watch.pages(taskId).size();
  const json again = send(fetchFile);
  ASSERT_EQ(again["ok"], true) << again.dump();
  ASSERT_TRUE(testing::eventually([&] { return watch.pages(taskId).size() > pagesBefore; }))
      << json(watch.events()).dump();
  EXPECT_EQ(named()["artifactId"], artifactId) << named().dump();
  EXPECT_EQ(storedArtifacts(), stored);

  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

} // namespace
} // namespace kestro
