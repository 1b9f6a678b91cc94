/*
 * Runs the pairing window model against a scripted daemon in virtual time, and checks the window's
 * layout arithmetic on its own. A window test scripts the listing of phones, the answer to the
 * pairing request and the later polls, opens the model, then moves the clock by hand and looks at
 * the texts and buttons. Effects on the surroundings (balloons, clipboard, refresh, close) reach
 * the fixture through the service callbacks, which count or store them. The open model is shared
 * state found through current(), so it has to be closed before another test opens its own;
 * TearDown sees to that.
 */
#include <gtest/gtest.h>

#include "host_kit/admin/AdminClient.hpp"
#include "host_kit/desktop/DesktopTestSupport.hpp"
#include "host_kit/desktop/pairing/PairingWindowModel.hpp"
#include "support/VirtualTimeLoop.hpp"
#include "support/fakes/FakeAdminDaemon.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;

// The prompt depends on the kind of the offer: scanNew for newPair, scanJoin for joinExisting.
// Tests wait for it as the sign that the offer has arrived.
const std::string scanNew = "在手机上打开 Kestro，扫这个二维码";
const std::string scanJoin = "在要加进来的那台手机上打开 Kestro，扫这个二维码";
// Shown from opening until the answer, and again at once after a regeneration. That is why waiting
// for scanNew a second time cannot be satisfied by the old offer.
const std::string requesting = "正在生成配对码…";

class PairingWindowTest : public ::testing::Test {
protected:
  // The callbacks point into the fixture, so the model is closed and the handlers that are ready
  // are run while the members still exist.
  void TearDown() override {
    if (auto window = PairingWindowModel::current()) {
      window->closed();
    }
    runReady(loop.context);
  }

  // The closures hold `this`: a test can flip clipboardWorks or read the counters while the window
  // is open.
  PairingWindowServices services() {
    PairingWindowServices s;
    s.executor = loop.context.get_executor();
    s.clock = loop.clock;
    s.send = daemon.sender();
    s.notify = [this](const std::string &text) { balloons.push_back(text); };
    s.refresh = [this] { ++refreshes; };
    s.copyToClipboard = [this](const std::string &text) {
      // A failed copy leaves the old clipboard text and returns false, which is how the model
      // learns of it.
      if (clipboardWorks) {
        clipboard = text;
      }
      return clipboardWorks;
    };
    // Plays the desktop's part: a request to close comes back to the model as closed(), after
    // which current() is null.
    s.close = [this] {
      ++closes;
      PairingWindowModel::current()->closed();
    };
    s.bringForward = [this] { ++forwards; };
    return s;
  }

  // Without `phones` the answer has no status at all, as opposed to a status that counts zero
  // phones.
  AdminResponse offer(std::string kind, Duration expiresIn, std::string link = "kestro://pair#1",
                      std::optional<std::int64_t> phones = std::nullopt) {
    auto response = AdminResponse::success();
    PairingInfo info;
    info.kind = std::move(kind);
    info.code = "123456";
    // The expiry is a wall-clock time of the virtual clock, so advancing the loop is what makes an
    // offer expire. Fractions of a second in `expiresIn` are cut off.
    info.expiresAt = testing::isoTime(loop.clock->wallNow() +
                                      std::chrono::duration_cast<std::chrono::seconds>(expiresIn));
    info.link = std::move(link);
    response.pairing = info;
    if (phones) {
      response.status = HostStatus();
      response.status->phones = *phones;
    }
    return response;
  }

  // The answer to a status poll, by which a newPair offer learns that it was claimed.
  static AdminResponse stage(std::string pairingStage) {
    auto response = AdminResponse::success();
    response.status = HostStatus();
    response.status->pairingStage = std::move(pairingStage);
    return response;
  }

  // The id equals the name, so two lists with the same name hold the same phone. An empty `names`
  // still gives a list that is present, which differs from an answer without one.
  static AdminResponse phoneList(std::vector<std::string> names) {
    auto response = AdminResponse::success();
    response.phones.emplace();
    for (auto &name : names) {
      PhoneInfo phone;
      phone.id = name;
      phone.name = name;
      response.phones->push_back(phone);
    }
    return response;
  }

  // Open with the daemon answering the listing before the offer with `listed`, `pair` with
  // `answer` and the polls with `poll`.
  std::shared_ptr<PairingWindowModel> openWith(std::optional<AdminResponse> answer,
                                               std::optional<AdminResponse> poll) {
    // The script goes by order: `offered` is kept inside the lambda and turns true with the pair
    // request. A std::nullopt leaves a request open until the test answers it by its index.
    daemon.reply = [answer, poll, this,
                    offered = false](const AdminRequest &request) mutable {
      if (request.caseName() == "pair") {
        offered = true;
        return answer;
      }
      // A joinExisting offer is polled with the same request as the first listing, so only
      // `offered` tells the two apart.
      if (!offered && request.caseName() == "phones") {
        return listed;
      }
      // pollReply is read when the poll arrives, so a test can change the answer between two
      // polls; `poll` is fixed at opening.
      return pollReply ? pollReply : poll;
    };
    return PairingWindowModel::open(services());
  }

  // Lets the clock pass and everything it wakes run.
  void pass(Duration span) {
    // Advancing the clock makes timers due, and running the ready handlers lets their effects be
    // seen before the test looks.
    loop.clock->advance(span);
    runReady(loop.context);
  }

  // Declared before the daemon and the recorded values, so it is destroyed after them.
  testing::VirtualTimeLoop loop;
  testing::FakeAdminDaemon daemon;
  // While empty, the polls get the answer given to openWith.
  std::optional<AdminResponse> pollReply;
  // By default the listing succeeds with no phones; reset() leaves it unanswered instead.
  std::optional<AdminResponse> listed = phoneList({});
  std::vector<std::string> balloons;
  int refreshes = 0;
  int closes = 0;
  int forwards = 0;
  bool clipboardWorks = true;
  std::string clipboard;
};

TEST_F(PairingWindowTest, NewPairShowsTheOfferThenFinishesAndClosesItself) {
  auto window = openWith(offer("newPair", 10min), stage("awaitingClaim"));
  // No handler has been run by the test yet, so the window still waits for its offer and has
  // nothing to copy.
  EXPECT_EQ(window->message(), requesting);
  EXPECT_FALSE(window->copyEnabled());
  ASSERT_TRUE(loop.runUntil([&] { return window->message() == scanNew; }));
  EXPECT_TRUE(window->code().has_value());
  EXPECT_TRUE(window->copyEnabled());
  EXPECT_FALSE(window->regenerateShown());
  EXPECT_EQ(window->infoLines(),
            (std::vector<std::string>{"内容端到端加密，密钥只在这个二维码里，不经过服务器",
                                      "10 分钟后过期"}));
  // The phones are listed before the offer is asked for.
  EXPECT_EQ(daemon.calls()[0].request.caseName(), "phones");
  EXPECT_EQ(daemon.calls()[1].request.caseName(), "pair");
  EXPECT_EQ(daemon.calls()[1].timeout, std::chrono::seconds(60));

  // Polled every half second; the time left is shown to the nearest minute.
  pass(500ms);
  // One poll per half second: the first goes out 500 ms after the offer and not together with it.
  EXPECT_EQ(daemon.count("status"), 1u);
  EXPECT_FALSE(window->finished());
  // 9 minutes 59.5 seconds are left, and the nearest minute is still 10.
  EXPECT_EQ(window->infoLines().back(), "10 分钟后过期");

  // The used code goes within half a second of the claim.
  pollReply = stage("claimed");
  pass(500ms);
  EXPECT_EQ(daemon.count("status"), 2u);
  EXPECT_TRUE(window->finished());
  EXPECT_EQ(window->message(), "已配对。手机上现在能看到这台电脑了。");
  EXPECT_FALSE(window->code().has_value());
  // Only the drawn code is dropped on finishing; the pairing itself stays readable.
  EXPECT_TRUE(window->pairing().has_value());
  EXPECT_FALSE(window->copyEnabled());
  EXPECT_TRUE(window->infoLines().empty());
  EXPECT_EQ(balloons, std::vector<std::string>{"已配对。手机上现在能看到这台电脑了。"});
  EXPECT_EQ(refreshes, 1);

  // The window stays up for more than 2 s, so the success text can be read, and is closed by 2.5 s
  // after it finished.
  pass(2s);
  EXPECT_EQ(closes, 0);
  pass(500ms);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(PairingWindowModel::current(), nullptr);
  // Polling ended with the claim: the 2.5 s since then would have held five more polls.
  EXPECT_EQ(daemon.count("status"), 2u);
}

TEST_F(PairingWindowTest, FailedAndRefusedRequestsShowTheirTextWithoutButtons) {
  struct Case {
    std::optional<AdminResponse> answer;
    std::string message;
  };
  AdminResponse noOffer = AdminResponse::success();
  // A failure with a text shows that text. An answer without an offer, even a successful one, gets
  // the general message, and a request that never reached a daemon gets the text for one that is
  // not running.
  const std::vector<Case> cases{{AdminResponse::failure("配对组满了"), "配对组满了"},
                                {AdminResponse(), "没能生成配对码"},
                                {noOffer, "没能生成配对码"},
                                {std::nullopt, "kestro 后台没有在运行（先运行 kestro up）"}};
  for (const auto &c : cases) {
    // A new daemon starts with an empty call record, so the indices and counts below hold for one
    // case alone.
    daemon = testing::FakeAdminDaemon();
    auto window = openWith(c.answer, std::nullopt);
    // Here the pair request is still open. Call 0 was the listing and call 1 is the pair request,
    // which is failed as a client error rather than answered.
    if (!c.answer) {
      runReady(loop.context);
      ASSERT_EQ(daemon.calls().size(), 2u);
      daemon.fail(1, AdminClientFailure::daemonNotRunning());
    }
    ASSERT_TRUE(loop.runUntil([&] { return window->message() == c.message; })) << c.message;
    EXPECT_FALSE(window->copyEnabled());
    EXPECT_FALSE(window->regenerateShown());
    EXPECT_FALSE(window->code().has_value());
    // 4 s is room for eight polls; the two calls are the listing and the pair request.
    pass(4s);
    EXPECT_EQ(daemon.calls().size(), 2u) << "no polls without an offer";
    // Without this the next round's open would return this same window and ask for nothing.
    window->closed();
  }
}

TEST_F(PairingWindowTest, OpeningTwiceRequestsOneOffer) {
  auto first = openWith(offer("newPair", 10min), std::nullopt);
  // The second open comes before the test has run the loop, so the first request is still under
  // way; the model is reused and only brought forward.
  auto second = PairingWindowModel::open(services());
  EXPECT_EQ(first, second);
  EXPECT_EQ(forwards, 1);
  runReady(loop.context);
  EXPECT_EQ(daemon.count("pair"), 1u);
}

TEST_F(PairingWindowTest, AnExpiredOfferStopsPollingAndOffersANewOne) {
  auto window = openWith(offer("newPair", 3s), stage("awaitingClaim"));
  ASSERT_TRUE(loop.runUntil([&] { return window->message() == scanNew; }));
  // With 3 s left there is no whole minute to show, so a text takes the place of the number.
  EXPECT_EQ(window->infoLines().back(), "马上过期");
  pass(2s);
  EXPECT_EQ(window->message(), scanNew);
  pass(2s);
  EXPECT_EQ(window->message(), "配对码已过期，点「重新生成」再来一个");
  EXPECT_FALSE(window->code().has_value());
  // After expiry both buttons are there, whereas during a valid offer only the copy button is.
  EXPECT_TRUE(window->copyEnabled());
  EXPECT_TRUE(window->regenerateShown());
  // Another 10 s would have allowed twenty further polls.
  pass(10s);
  EXPECT_EQ(daemon.count("status"), 7u) << "polls at 0.5 s to 3.5 s, then none";

  // The first script would hand out another 3 s offer. This one gives 10 minutes and answers
  // anything else with a stage that finishes nothing.
  daemon.reply = [this](const AdminRequest &request) -> std::optional<AdminResponse> {
    return request.caseName() == "pair" ? offer("newPair", 10min) : stage("awaitingClaim");
  };
  window->command(PairingWindowModel::regenerateCommand);
  EXPECT_EQ(window->message(), requesting);
  EXPECT_TRUE(window->regenerateShown()) << "the buttons wait for the answer";
  ASSERT_TRUE(loop.runUntil([&] { return window->message() == scanNew; }));
  EXPECT_FALSE(window->regenerateShown());
  pass(500ms);
  // Seven polls belonged to the expired offer; the eighth shows that polling started again for the
  // new one.
  EXPECT_EQ(daemon.count("status"), 8u);
}

TEST_F(PairingWindowTest, RegeneratingDropsThePollOfTheOldOffer) {
  auto window = openWith(offer("newPair", 10min, "kestro://pair#old"), std::nullopt);
  ASSERT_TRUE(loop.runUntil([&] { return window->message() == scanNew; }));
  // Four polls would fit into 2 s, but the next one is not sent while the last is unanswered.
  pass(2s);
  ASSERT_EQ(daemon.count("status"), 1u); // waiting for its answer
  // The index is kept now because the regeneration adds further calls behind it.
  const std::size_t oldPoll = daemon.calls().size() - 1;

  daemon.reply = [this](const AdminRequest &request) -> std::optional<AdminResponse> {
    if (request.caseName() == "pair") {
      return offer("newPair", 10min, "kestro://pair#new");
    }
    if (request.caseName() == "phones") {
      return phoneList({});
    }
    return std::nullopt;
  };
  window->command(PairingWindowModel::regenerateCommand);
  ASSERT_TRUE(loop.runUntil([&] { return window->message() == scanNew; }));
  // Taken as an answer for the new offer, this would finish the window although nobody has scanned
  // the new code.
  daemon.answer(oldPoll, stage("claimed"));
  runReady(loop.context);
  EXPECT_FALSE(window->finished());
  EXPECT_EQ(window->pairing()->link, "kestro://pair#new");
  EXPECT_TRUE(balloons.empty());
}

TEST_F(PairingWindowTest, JoiningComparesWithTheCountBeforeTheOffer) {
  // The offer's answer carries no status: the phones already there are listed first.
  listed = phoneList({"A", "B"});
  pollReply = phoneList({"A", "B"});
  // A join is watched through the list of phones and not through the pairing stage, so pollReply
  // holds a list here.
  auto window = openWith(offer("joinExisting", 10min), std::nullopt);
  ASSERT_TRUE(loop.runUntil([&] { return window->message() == scanJoin; }));
  // One line more than for a new pair; the extra one stands second.
  EXPECT_EQ(window->infoLines().size(), 3u);
  EXPECT_EQ(window->infoLines()[1], "组里已有的手机和手表不受影响");
  runReady(loop.context);
  // This one call is the listing before the offer; the first poll makes it two.
  EXPECT_EQ(daemon.count("phones"), 1u);
  pass(500ms);
  EXPECT_EQ(daemon.count("phones"), 2u);
  EXPECT_FALSE(window->finished());

  pollReply = phoneList({"A", "B", "C"});
  pass(500ms);
  EXPECT_TRUE(window->finished());
  EXPECT_EQ(window->message(), "新手机已加入：C");
  EXPECT_EQ(balloons, std::vector<std::string>{"新手机已加入：C"});
}

TEST_F(PairingWindowTest, JoiningAnnouncesOnlyAPhoneThatWasNotThereWhenTheOfferWasShown) {
  // The offer's count is the daemon's last poll: C joined since and is no sign of this offer.
  listed = phoneList({"A", "B", "C"});
  pollReply = phoneList({"A", "B", "C"});
  // The offer counts 2 phones while the listing held 3. Comparing counts would announce C at the
  // first poll, since 3 is more than 2.
  auto window = openWith(offer("joinExisting", 10min, "kestro://pair#1", 2), std::nullopt);
  ASSERT_TRUE(loop.runUntil([&] { return window->message() == scanJoin; }));
  pass(2s);
  EXPECT_FALSE(window->finished());
  EXPECT_TRUE(balloons.empty());

  // B leaves as D joins: the count stays, and the new phone is the one named, not the last.
  pollReply = phoneList({"A", "D", "C"});
  // Without A, B and C, the phones known before the offer, {A, D, C} leaves D.
  pass(500ms);
  EXPECT_TRUE(window->finished());
  EXPECT_EQ(window->message(), "新手机已加入：D");
  EXPECT_EQ(balloons, std::vector<std::string>{"新手机已加入：D"});
}

TEST_F(PairingWindowTest, JoiningFallsBackToTheOffersCountWhenNoListCanBeRead) {
  listed.reset();
  auto window = openWith(offer("joinExisting", 10min, "kestro://pair#1", 2), std::nullopt);
  ASSERT_TRUE(loop.runUntil([&] { return daemon.count("phones") == 1u; }));
  // Call 0 is the listing that was held back. Its failure does not end the request: the pair
  // request follows, and its count of 2 becomes the base.
  daemon.answer(0, AdminResponse::failure("没有回应"));
  runReady(loop.context);
  pollReply = phoneList({"A", "B", "C"});
  pass(500ms);
  EXPECT_TRUE(window->finished());
  // Only the number is known, so the list of three is one longer than 2, and the phone past the
  // first two is named.
  EXPECT_EQ(window->message(), "新手机已加入：C");
}

// A phone that scans the code the moment it shows, on a relay that answers this computer slowly:
// the daemon's first list after the offer already holds it. It is the new phone, since the
// phones of the group were listed before the offer existed.
TEST_F(PairingWindowTest, JoiningAnnouncesAPhoneThatScannedAtOnceOnASlowRelay) {
  listed = phoneList({"A", "B"});
  auto window = openWith(offer("joinExisting", 10min, "kestro://pair#1", 2), std::nullopt);
  ASSERT_TRUE(loop.runUntil([&] { return window->message() == scanJoin; }));
  ASSERT_EQ(daemon.count("phones"), 1u);
  EXPECT_EQ(daemon.calls()[0].request.caseName(), "phones");

  // The first list after the offer comes late, with C in it.
  pass(500ms);
  ASSERT_EQ(daemon.count("phones"), 2u);
  ASSERT_EQ(daemon.calls().back().request.caseName(), "phones");
  EXPECT_FALSE(window->finished());
  // C stands second on purpose. Going by the offer's count of 2 would name the third entry, B.
  daemon.answer(daemon.calls().size() - 1, phoneList({"A", "C", "B"}));
  runReady(loop.context);
  EXPECT_TRUE(window->finished());
  EXPECT_EQ(window->message(), "新手机已加入：C");
  EXPECT_EQ(balloons, std::vector<std::string>{"新手机已加入：C"});
}

TEST_F(PairingWindowTest, AnswersAfterTheWindowClosedAreDropped) {
  auto window = openWith(std::nullopt, std::nullopt);
  runReady(loop.context);
  ASSERT_EQ(daemon.count("pair"), 1u);
  window->closed();
  EXPECT_EQ(PairingWindowModel::current(), nullptr);
  // Call 1 is the pair request that was open when the window closed; its offer must neither be
  // shown nor start polling.
  daemon.answer(1, offer("newPair", 10min));
  runReady(loop.context);
  pass(4s);
  // The test's own pointer keeps the model readable after it stopped being the current one.
  EXPECT_EQ(window->message(), requesting);
  EXPECT_FALSE(window->pairing().has_value());
  EXPECT_EQ(daemon.calls().size(), 2u);
  EXPECT_TRUE(balloons.empty());
}

TEST_F(PairingWindowTest, CopyingTheLinkKeepsTheInfoLines) {
  auto window = openWith(offer("newPair", 10min, "kestro://pair#secret"), stage("idle"));
  ASSERT_TRUE(loop.runUntil([&] { return window->message() == scanNew; }));
  // With a clipboard that refuses, the scan prompt has to stay: the success text would claim a
  // copy that does not exist.
  clipboardWorks = false;
  window->command(PairingWindowModel::copyCommand);
  EXPECT_EQ(window->message(), scanNew);
  clipboardWorks = true;
  window->command(PairingWindowModel::copyCommand);
  EXPECT_EQ(clipboard, "kestro://pair#secret");
  EXPECT_EQ(window->message(),
            "配对链接已复制：发到手机上后在 Kestro app 里粘贴（链接里带着密钥，别发给别人）");
  EXPECT_EQ(window->infoLines().size(), 2u);
}

TEST_F(PairingWindowTest, ALinkTooLongForAQRCodeCanStillBeCopied) {
  // The link is 14 + 3000 = 3014 characters, more than the 2953 bytes the largest QR code holds.
  // The offer still arrives and the window falls back to copying.
  auto window =
      openWith(offer("newPair", 10min, "kestro://pair#" + std::string(3000, 'k')), stage("idle"));
  ASSERT_TRUE(loop.runUntil([&] { return window->message() == scanNew; }));
  EXPECT_FALSE(window->code().has_value());
  EXPECT_TRUE(window->infoLines().empty());
  EXPECT_TRUE(window->copyEnabled());
}

TEST(PairingLayout, TheQRCodeFillsItsSquareWithAQuietZoneOfThree) {
  using PairingLayout::Rect;
  EXPECT_EQ(PairingLayout::qrSquare(), (Rect{50, 74, 390, 414}));
  // The smallest QR code, the next one and the largest. With three quiet modules on both sides
  // they are 27, 31 and 183 modules across.
  for (int size : {21, 25, 177}) {
    const Rect first = PairingLayout::module(size, 0, 0);
    const Rect quietCorner = PairingLayout::module(size, -3, -3);
    EXPECT_EQ(quietCorner.left, 50);
    EXPECT_EQ(quietCorner.top, 74);
    // Column size + 2 is the last quiet one. 340 does not divide evenly by 27, 31 or 183, so a
    // fixed rounded module width would miss this edge.
    EXPECT_EQ(PairingLayout::module(size, size + 2, size + 2).right, 390) << size;
    EXPECT_GT(first.left, 50);
    // Neighbouring modules meet without a gap or an overlap.
    EXPECT_EQ(PairingLayout::module(size, 1, 0).left, first.right);
  }
  EXPECT_EQ(PairingLayout::info(), (Rect{20, 430, 420, 514}));
  EXPECT_EQ(PairingLayout::copyButton(), (Rect{64, 548, 214, 580}));
  // Alone (the regenerate button hidden), the copy button stands in the middle.
  EXPECT_EQ(PairingLayout::copyButton(true), (Rect{145, 548, 295, 580}));
  // The two buttons span 64 to 376 with 12 between them; their middle, 220, is also that of the
  // single button above.
  EXPECT_EQ(PairingLayout::regenerateButton(), (Rect{226, 548, 376, 580}));
}

// A view lower than the designed 600 takes its lack from the square, down to the smallest side;
// what is below the square moves up with it, the page ending where the buttons end.
TEST(PairingLayout, ALowerViewDrawsASmallerSquareAndMovesTheRestUp) {
  using PairingLayout::Rect;
  struct Case {
    int view, side;
  };
  // The side is the view less 260, held between 120 and 340: 591 gives 331, 370 would give 110 and
  // is raised to 120, 2000 is capped at 340.
  for (const auto [view, side] :
       std::vector<Case>{{600, 340}, {2000, 340}, {591, 331}, {370, 120}, {380, 120}, {200, 120}}) {
    SCOPED_TRACE(view);
    ASSERT_EQ(PairingLayout::sideFor(view), side);
    EXPECT_EQ(PairingLayout::pageHeight(side), 260 + side);
    // Below 380, which is 260 plus the smallest side, the page no longer shrinks and is higher
    // than the view.
    EXPECT_LE(PairingLayout::pageHeight(side), std::max(view, 380));
    const Rect square = PairingLayout::qrSquare(side);
    EXPECT_EQ(square.right - square.left, side);
    // An odd side such as 331 cannot be centred to the pixel in an even width, so a difference of
    // one is allowed.
    EXPECT_LE(std::abs(square.left + square.right - PairingLayout::width), 1) << "centred";
    EXPECT_EQ(PairingLayout::module(29, 31, 31, side).right, square.right);
    EXPECT_EQ(PairingLayout::info(side).top, square.bottom + 16);
    EXPECT_EQ(PairingLayout::copyButton(false, side).bottom, PairingLayout::pageHeight(side) - 20);
    EXPECT_EQ(PairingLayout::regenerateButton(side).top,
              PairingLayout::copyButton(false, side).top);
    EXPECT_GE(PairingLayout::copyButton(false, side).top, PairingLayout::info(side).bottom);
  }
}

} // namespace
} // namespace kestro
