// Looking for operating-system permission dialogs: one look at a time, each dialog photographed
// and uploaded once, and nothing kept from a pairing that ended.

#include "agent_core/host/HostFixture.hpp"

#include "support/TestGate.hpp"
#include "util/Text.hpp"

namespace kestro::testing {
namespace {

struct DialogScript {
  std::optional<SystemPermissionCapture> next;
  int captures = 0;
  std::shared_ptr<TestGate> gate;
  std::vector<std::string> uploadIds;
  std::vector<std::size_t> uploadSizes;
  bool uploadFails = false;
};

class Inspection : public HostFixture {
protected:
  void SetUp() override {
    auto script = this->script;
    dependencies.systemPermissionCapture = [script] { return capture(script); };
    dependencies.permissionScreenshotUpload = [script](RelayCredentials, std::string id, Bytes data,
                                                       std::shared_ptr<Clock>) {
      return upload(script, std::move(id), std::move(data));
    };
  }

  static Awaitable<std::optional<SystemPermissionCapture>>
  capture(std::shared_ptr<DialogScript> script) {
    ++script->captures;
    if (script->gate) {
      co_await script->gate->wait();
    }
    co_return script->next;
  }
  static Awaitable<ArtifactUploadResponse> upload(std::shared_ptr<DialogScript> script,
                                                  std::string id, Bytes data) {
    script->uploadIds.push_back(id);
    script->uploadSizes.push_back(data.size());
    if (script->uploadFails) {
      throw Error("relay down");
    }
    co_return ArtifactUploadResponse{id, static_cast<std::int64_t>(data.size()),
                                     "2024-05-02T09:30:00Z"};
  }

  static SystemPermissionCapture dialog(std::string id, std::optional<std::size_t> pngBytes) {
    SystemPermissionCapture made;
    made.id = std::move(id);
    made.detectedAt = "2024-05-01T09:30:00Z";
    made.dialogText = "“终端”想要访问“文稿”文件夹中的文件。";
    if (pngBytes) {
      made.png = Bytes(*pngBytes, 0x89);
    }
    return made;
  }

  void makePaired() {
    make([] { return CredentialLoad::loaded(sampleCredentials()); });
    enableAgentTasks();
    startAndSettle();
  }

  std::optional<SystemPermissionNotice> inspect() {
    return awaitHere(context, host->inspectSystemPermission());
  }

  std::shared_ptr<DialogScript> script = std::make_shared<DialogScript>();
};

TEST_F(Inspection, WithoutACaptureServiceOrAPairingNothingIsAsked) {
  dependencies.systemPermissionCapture = nullptr;
  makePaired();
  EXPECT_FALSE(inspect());
  awaitHere(context, host->shutdown());

  script->next = dialog("d1", 10);
  dependencies.systemPermissionCapture = [script = script] { return capture(script); };
  make([] { return CredentialLoad::unpaired(); });
  startAndSettle();
  EXPECT_FALSE(inspect());
  EXPECT_EQ(script->captures, 0);
}

TEST_F(Inspection, ADialogBecomesANoticeWithItsScreenshotAndTheStoreAttachesItToAFailedTask) {
  script->next = dialog("d1", 100);
  script->next->dialogText = std::string(1700, 'x');
  makePaired();
  const auto notice = inspect();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->id, "d1");
  EXPECT_EQ(notice->detectedAt, "2024-05-01T09:30:00Z");
  EXPECT_EQ(notice->dialogText, std::string(1600, 'x'));
  ASSERT_TRUE(notice->screenshot);
  const Artifact &shot = *notice->screenshot;
  EXPECT_EQ(shot.id.size(), 22u);
  EXPECT_EQ(script->uploadIds, std::vector<std::string>{shot.id});
  EXPECT_EQ(shot.kind, ArtifactKind::image);
  EXPECT_EQ(shot.title, "系统授权弹窗");
  EXPECT_EQ(shot.createdAt, "2024-05-01T09:30:00Z");
  EXPECT_EQ(shot.contentType, "image/png");
  EXPECT_EQ(shot.size, 100);
  EXPECT_EQ(shot.expiresAt, "2024-05-02T09:30:00Z");

  // The store was given the inspector: a task that fails gets the notice.
  host->store()->upsert(agentTask("t1", TaskStatus::failed), true);
  ASSERT_TRUE(runUntil(context, [&] {
    auto stored = host->store()->task("acp:alpha:t1");
    return stored && stored->systemPermission.has_value();
  }));
  EXPECT_EQ(host->store()->task("acp:alpha:t1")->systemPermission->id, "d1");
}

TEST_F(Inspection, ConcurrentRequestsShareOneLook) {
  script->next = dialog("d1", 10);
  script->gate = std::make_shared<TestGate>();
  makePaired();
  std::vector<std::optional<SystemPermissionNotice>> answers;
  for (int i = 0; i < 2; ++i) {
    auto ask = [&]() -> Awaitable<void> {
      answers.push_back(co_await host->inspectSystemPermission());
    };
    boost::asio::co_spawn(context, std::move(ask), boost::asio::detached);
  }
  runReady(context);
  EXPECT_EQ(script->captures, 1);
  script->gate->open();
  ASSERT_TRUE(runUntil(context, [&] { return answers.size() == 2; }));
  ASSERT_TRUE(answers[0]);
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_EQ(script->captures, 1);
  EXPECT_EQ(script->uploadIds.size(), 1u);

  // The look is over: the next request looks again.
  inspect();
  EXPECT_EQ(script->captures, 2);
}

TEST_F(Inspection, ADialogIsUploadedOnceWithin600SecondsAndAgainAfterwards) {
  script->next = dialog("d1", 10);
  makePaired();
  const auto first = inspect();
  clock->advance(std::chrono::seconds(599));
  EXPECT_EQ(inspect(), first);
  EXPECT_EQ(script->uploadIds.size(), 1u);
  clock->advance(std::chrono::seconds(1));
  const auto renewed = inspect();
  ASSERT_TRUE(renewed && renewed->screenshot);
  EXPECT_EQ(script->uploadIds.size(), 2u);
  EXPECT_NE(renewed->screenshot->id, first->screenshot->id);
  EXPECT_EQ(script->captures, 3);
}

TEST_F(Inspection, APictureIsUploadedWhenItComesLaterFitsTheLimitAndUploads) {
  struct Case {
    std::string label;
    std::optional<std::size_t> png;
    bool uploadFails;
    bool screenshot;
  };
  const std::vector<Case> cases{
      {"no picture", std::nullopt, false, false}, {"empty picture", 0, false, false},
      {"exactly 4 MiB", 4194304, false, true},    {"one byte over", 4194305, false, false},
      {"upload fails", 10, true, false},
  };
  makePaired();
  int dialogs = 0;
  for (const auto &each : cases) {
    SCOPED_TRACE(each.label);
    const std::string id = "d" + std::to_string(++dialogs);
    script->next = dialog(id, each.png);
    script->uploadFails = each.uploadFails;
    const std::size_t uploadsBefore = script->uploadIds.size();
    const auto notice = inspect();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->screenshot.has_value(), each.screenshot);
    const bool attempted = each.png && *each.png > 0 && *each.png <= 4194304;
    EXPECT_EQ(script->uploadIds.size(), uploadsBefore + (attempted ? 1 : 0));
  }

  // The same dialog first without a picture, then with one: the picture is uploaded and the
  // remembered notice replaced; a failed upload is tried again the same way.
  script->uploadFails = false;
  script->next = dialog("d1", 10);
  auto withPicture = inspect();
  ASSERT_TRUE(withPicture && withPicture->screenshot);
  script->next = dialog("d5", 10);
  withPicture = inspect();
  ASSERT_TRUE(withPicture && withPicture->screenshot);
  EXPECT_EQ(inspect(), withPicture);
}

TEST_F(Inspection, The33rdDialogEvictsTheEarliestRecorded) {
  makePaired();
  for (int i = 1; i <= 33; ++i) {
    script->next = dialog("d" + std::to_string(i), 10);
    inspect();
    clock->advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(host->rememberedPermissionNoticeCount(), 32u);
  EXPECT_EQ(script->uploadIds.size(), 33u);
  // d2 is still remembered, d1 is not.
  script->next = dialog("d2", 10);
  inspect();
  EXPECT_EQ(script->uploadIds.size(), 33u);
  script->next = dialog("d1", 10);
  inspect();
  EXPECT_EQ(script->uploadIds.size(), 34u);
}

TEST_F(Inspection, UnpairingWhileTheCaptureRunsDropsTheLookAndForgetsEverything) {
  script->next = dialog("d1", 10);
  makePaired();
  inspect();
  ASSERT_EQ(host->rememberedPermissionNoticeCount(), 1u);
  script->next = dialog("d2", 10);
  script->gate = std::make_shared<TestGate>();
  std::optional<std::optional<SystemPermissionNotice>> answer;
  auto ask = [&]() -> Awaitable<void> { answer = co_await host->inspectSystemPermission(); };
  boost::asio::co_spawn(context, std::move(ask), boost::asio::detached);
  runReady(context);
  ASSERT_EQ(script->gate->waiting(), 1u);
  host->phonePairing()->unpair();
  script->gate->open();
  ASSERT_TRUE(runUntil(context, [&] { return answer.has_value(); }));
  EXPECT_FALSE(*answer);
  EXPECT_EQ(host->rememberedPermissionNoticeCount(), 0u);
  EXPECT_EQ(script->uploadIds.size(), 1u);
  // Unpaired: no more looks.
  EXPECT_FALSE(inspect());
}

} // namespace
} // namespace kestro::testing
