// What the host does after an agent shared a preview through the task tools: the request goes
// over loopback to the host's own tools server, and the host refreshes its previews at once and
// shares a thumbnail of the preview with the task.

#include "agent_core/host/SharingFixture.hpp"

#include "agent_core/artifacts/ArtifactService.hpp"
#include "agent_core/tool_api/LocalToolAPI.hpp"
#include "connector_kit/agent_tools/TaskContextRegistry.hpp"
#include "connector_kit/net/BeastHTTPClient.hpp"

namespace kestro::testing {
namespace {

class PreviewShareFollowUp : public SharingFixture {
protected:
  void SetUp() override {
    // Shares every origin as the preview "p-<n>".
    previews->sharing.emplace();
    offerPreviewsAndWorkspace();
    dependencies.toolsCLIPath = "/bin/sh";
    dependencies.toolAPI = LocalToolAPI::fromSettings;
    dependencies.artifactService = [this](ArtifactServiceSettings settings) {
      RelayUploader uploader = [this](std::string id, Bytes data,
                                      std::string) -> Awaitable<ArtifactUploadResponse> {
        uploaded.push_back(id);
        co_return ArtifactUploadResponse{id, static_cast<std::int64_t>(data.size()),
                                         "2030-01-01T00:00:00Z"};
      };
      return ArtifactService::make(settings.store, uploader, Clock::system());
    };
    dependencies.previewThumbnail = [this](PreviewOrigin origin) -> Awaitable<Bytes> {
      thumbnails.push_back(origin);
      if (thumbnailFails) {
        throw Error("no browser to take the picture");
      }
      const std::string png = "\x89PNG\r\n\x1a\n";
      co_return Bytes(png.begin(), png.end());
    };
    const RelayCredentials paired = sampleCredentials();
    make([paired] { return CredentialLoad::loaded(paired); });
    enableAgentTasks();
    startAndSettle();
    ASSERT_TRUE(runUntil(context, [&] { return host->toolsConfiguration()->get().has_value(); }));
    token = host->taskContexts()->issue(taskId);
  }

  HTTPResponse sharePreview(const std::string &body) {
    BeastHTTPClient session(Clock::system());
    HTTPRequest request;
    request.method = "POST";
    request.url = host->toolsConfiguration()->get()->toolsURL + "/v1/share/preview";
    request.headers = {{"Authorization", "Bearer " + token}};
    request.body = body;
    return awaitHere(context, session.send(request));
  }

  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto &artifact : host->store()->artifacts(taskId)) {
      out.push_back(artifact.title);
    }
    return out;
  }

  std::vector<std::string> uploaded;
  std::vector<PreviewOrigin> thumbnails;
  bool thumbnailFails = false;
  std::string taskId = "acp:alpha:s1";
  std::string token;
};

TEST_F(PreviewShareFollowUp, ASharedPreviewIsRefreshedAtOnceAndGetsOneThumbnail) {
  const int refreshes = previews->activeCalls;
  const HTTPResponse first = sharePreview(R"({"port":3000,"title":"Site"})");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_TRUE(runUntil(context, [&] { return titles().size() == 2; })) << titles().size();
  EXPECT_EQ(titles(), (std::vector<std::string>{"Site 截图", "Site"}));
  ASSERT_EQ(thumbnails.size(), 1u);
  EXPECT_EQ(thumbnails[0].port, 3000);
  EXPECT_GT(previews->activeCalls, refreshes);
  ASSERT_TRUE(
      runUntil(context, [&] { return host->sharing()->activePreviews().get().size() == 1; }));

  // Sharing the port again replaces the preview and runs the follow-up once more.
  const HTTPResponse second = sharePreview(R"({"port":3000,"title":"Site"})");
  ASSERT_EQ(second.status, 200) << second.body;
  ASSERT_TRUE(runUntil(context, [&] { return thumbnails.size() == 2 && uploaded.size() == 2; }));
  runReady(context);
  EXPECT_EQ(previews->stopped, (std::vector<std::string>{"p-1"}));
  EXPECT_EQ(thumbnails.size(), 2u);
  EXPECT_EQ(host->store()->artifacts(taskId).front().kind, ArtifactKind::image);
  ASSERT_TRUE(runUntil(context, [&] {
    const auto live = host->sharing()->activePreviews().get();
    return live.size() == 1 && live[0].previewId == "p-2";
  }));
}

TEST_F(PreviewShareFollowUp, AFailedThumbnailIsOnlyLogged) {
  thumbnailFails = true;
  ::testing::internal::CaptureStderr();
  const HTTPResponse shared = sharePreview(R"({"port":3000})");
  ASSERT_TRUE(runUntil(context, [&] { return thumbnails.size() == 1; }));
  runReady(context);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(shared.status, 200) << shared.body;
  EXPECT_NE(log.find("预览缩略图失败：<private>"), std::string::npos) << log;
  EXPECT_EQ(titles(), (std::vector<std::string>{"Preview"}));
  EXPECT_TRUE(uploaded.empty());
}

} // namespace
} // namespace kestro::testing
