// The remote-control page in headless Chromium against a loopback fixture that plays the
// computer: it serves the page with the app's injected key, opens every sealed request with our
// own Sealer, and answers with replies and a video stream sealed the same way.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/sealing/PairKey.hpp"
#include "protocol/sealing/Sealer.hpp"
#include "protocol/sealing/SealingContext.hpp"
#include "protocol/workspace/RemoteControlPage.hpp"
#include "protocol/workspace/WorkspaceEnvelope.hpp"
#include "protocol/workspace/WorkspacePacket.hpp"
#include "protocol/workspace/WorkspaceReply.hpp"
#include "remote_page/PageServer.hpp"
#include "remote_page/PcmH264.hpp"
#include "support/HeadlessChromium.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

using testing::HeadlessChromium;
using testing::PageServer;
using namespace std::chrono_literals;

const std::string agentId = "agent-7";

// The page as the app shows it: the injected object before the page's script, and the test's
// driver after it.
std::string pageWith(const std::string &injection, const std::string &driver) {
  // "<head>" is six characters long, so the injection lands right after the tag and runs before
  // the scripts that follow. The closing tag is searched for after that insertion, so its position
  // already allows for the added text. The page must contain both markers.
  std::string page(RemoteControlPage::html());
  page.insert(page.find("<head>") + 6, injection);
  page.insert(page.rfind("</body>"), driver);
  return page;
}

// Copies the bytes unchanged, zeros included, so sealed packets can be joined and cut as strings.
std::string text(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

bool isReport(const PageServer::Request &request, std::string_view name) {
  return request.target == "/__report/" + std::string(name);
}

// Gives the first report with this name, or nothing while it has not arrived, which lets waitFor()
// poll it. A body that is not JSON throws. Callers that dereference the result must know that the
// report is there.
std::optional<Json> report(const std::vector<PageServer::Request> &requests,
                           std::string_view name) {
  for (const auto &request : requests) {
    if (isReport(request, name)) {
      return Json::parse(request.body);
    }
  }
  return std::nullopt;
}

// Requests the page itself makes (not the page load, the driver's reports or the icon).
std::vector<PageServer::Request> pageRequests(const std::vector<PageServer::Request> &all) {
  std::vector<PageServer::Request> out;
  for (const auto &request : all) {
    if (request.target != "/" && !request.target.starts_with("/__report/") &&
        request.target != "/favicon.ico") {
      out.push_back(request);
    }
  }
  return out;
}

class RemoteControlPageTest : public ::testing::Test {
protected:
  // A skip in SetUp keeps the test body from running, so the bodies can rely on `chromium` being
  // set.
  void SetUp() override {
    auto found = HeadlessChromium::find();
    if (!found) {
      GTEST_SKIP() << "chromium is not installed (scripts/setup installs it); page tests skipped";
    }
    chromium = *found;
  }

  std::filesystem::path chromium;
  testing::TempDir work{"kestro-page"};
};

// The driver's waitFor gives false on timeout instead of throwing, and treats an exception in the
// test function as "not yet". A missed step therefore still leads to its report, and the C++
// expectation on that report shows what went wrong. seen() keeps the texts an element has had
// since the call, so short-lived messages can be checked later; changes made within one task may
// be seen as one entry.
constexpr const char *driverHelpers = R"JS(
  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const waitFor = async (test, ms) => {
    const end = performance.now() + (ms || 10000);
    while (performance.now() < end) {
      try { if (test()) return true; } catch (e) {}
      await sleep(20);
    }
    return false;
  };
  const report = (name, data) =>
    fetch('/__report/' + name, { method: 'POST', body: JSON.stringify(data) });
  const seen = (id) => {
    const texts = [];
    new MutationObserver(() => texts.push($(id).textContent))
      .observe($(id), { childList: true, characterData: true, subtree: true });
    return texts;
  };
  const snapshot = () => ({ log: $('log').textContent, pill: $('pill').textContent,
                            arm: $('arm').textContent });
)JS";

// Before the page's script: records every network call the page starts and keeps its periodic
// callbacks, so that the driver can run them at once rather than wait for them.
constexpr const char *networkAndTimerProbe = R"JS(<script>
  window.__calls = [];
  window.__periodic = [];
  const record = (kind) => (target) => window.__calls.push(kind + ' ' + String(target));
  const realFetch = window.fetch.bind(window);
  window.fetch = (target, options) => {
    if (!String(target).startsWith('/__report/')) record('fetch')(target);
    return realFetch(target, options);
  };
  const RealWebSocket = window.WebSocket;
  window.WebSocket = function (url, protocols) {
    record('websocket')(url);
    return new RealWebSocket(url, protocols);
  };
  const realOpen = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function (method, url, ...rest) {
    record('xhr')(url);
    return realOpen.call(this, method, url, ...rest);
  };
  navigator.sendBeacon = (url) => { record('beacon')(url); return true; };
  const realSetInterval = window.setInterval.bind(window);
  window.setInterval = (callback, ms, ...rest) => {
    window.__periodic.push(callback);
    return realSetInterval(callback, ms, ...rest);
  };
</script>)JS";

// Serves the page with the probe in place of the injected key object. Silence is checked from both
// ends: the probe lists calls the page started, even ones that never reached the server, and the
// server lists requests that arrived. The probe leaves out the driver's own reports, which would
// otherwise fill the list.
TEST_F(RemoteControlPageTest, WithoutAKeyShowsTheFatalMessageAndSendsNothing) {
  // Once the fatal message shows, every periodic callback runs once more (as if its time had
  // come) and has finished before the calls are reported.
  std::string driver = std::string("<script>(async () => {") + driverHelpers + R"JS(
    const shown = await waitFor(() => !$('fatal').hidden);
    for (const callback of window.__periodic) await callback();
    await report('done', { shown, calls: window.__calls, periodic: window.__periodic.length,
                           fatal: $('fatal').hidden ? null : $('fatal').textContent,
                           stageHidden: $('stage').hidden, pill: $('pill').textContent });
  })();</script>)JS";
  const std::string page = pageWith(networkAndTimerProbe, driver);
  PageServer server([&](const PageServer::Request &request) {
    if (request.target == "/") {
      return PageServer::Reply{200, "text/html; charset=utf-8", page, {}};
    }
    // Reports get this 404 as well. That does no harm, since the server records a request before
    // asking the handler, and fetch resolves on an error status.
    return PageServer::Reply{404, "text/plain", "", {}};
  });
  // Declared after the server, so it is destroyed first, while the server still exists.
  HeadlessChromium browser(chromium, server.url(), work.path());
  ASSERT_TRUE(server.waitFor([](const auto &r) { return report(r, "done").has_value(); }, 60s))
      << browser.log();
  auto done = *report(server.requests(), "done");
  EXPECT_EQ(done["fatal"],
            "请在 Kestro app 里打开远程操作：画面是端到端加密的，浏览器里没有密钥。");
  EXPECT_EQ(done["stageHidden"], true);
  EXPECT_EQ(done["pill"], "…");
  EXPECT_EQ(done["shown"], true);
  // Without at least one periodic callback, the empty call list below would say nothing about the
  // refresh.
  EXPECT_GE(done["periodic"], 1) << "the page's status refresh ran";
  EXPECT_EQ(done["calls"], Json::array()) << done["calls"].dump();
  // The message after << is evaluated only when the expectation fails, so [0] is not reached on an
  // empty list.
  EXPECT_TRUE(pageRequests(server.requests()).empty()) << pageRequests(server.requests())[0].target;
}

// The computer's side of one keyed session.
struct Computer {
  // Must stay above `sealer`, which is initialised from it: members are initialised in the order
  // of declaration.
  PairKey pairKey = PairKey::random();
  Sealer sealer{pairKey, PairKey::Purpose::remoteControl, Sealer::randomNonce};
  // The handler runs on one thread per connection, so this guards the flags, the stream counter
  // and both records below.
  std::mutex mutex;
  bool armed = false;
  // Turned on by the first /arm request. Until then the status lists no features, and the test
  // expects the page to send no channel; later requests are expected to carry one.
  bool offerFeatures = false;
  int streams = 0;
  // Opened request plaintexts by path, in arrival order; failures to open are kept as text.
  std::map<std::string, std::vector<Json>> opened;
  std::vector<std::string> refused;

  std::string sealed(const Json &reply, const std::string &aad) {
    return WorkspaceEnvelope::sealBody(sealer, aad, ProtocolJSON::encode(reply));
  }

  // The shared flags are read under the lock, and the sealing is done after its release. The
  // status is sealed under the plain agent context because a GET brings no channel or stamp to
  // answer under.
  std::string status() {
    WorkspaceStatus status;
    {
      std::lock_guard lock(mutex);
      status.armed = armed;
      if (offerFeatures) {
        status.features = std::vector<std::string>{"files", "screen", "pointer"};
      }
    }
    status.screenCapture = true;
    status.accessibility = true;
    // The first display has id 7 and size 1440 by 900. The test meets these values again as the
    // button text "1440×900" and as display=7 in the last stream request.
    status.displays =
        std::vector<WorkspaceStatus::Display>{{7, 0, 0, 1440, 900}, {9, 1440, 0, 800, 600}};
    return sealed(status.toJSON(), SealingContext::remoteControl(agentId));
  }

  PageServer::Reply post(const PageServer::Request &request) {
    Json plaintext;
    try {
      // Both a body that does not open and one that opens to something other than JSON end in the
      // catch branch. There the failure is noted for the test's final check and answered with 403,
      // and nothing is added to `opened`.
      plaintext = Json::parse(WorkspaceEnvelope::openBody(
          sealer, SealingContext::remoteControl(agentId), request.body));
    } catch (const std::exception &error) {
      std::lock_guard lock(mutex);
      refused.push_back(request.target + ": " + error.what());
      return {403, "text/plain", "rejected", {}};
    }
    Json answer = Json::object();
    {
      std::lock_guard lock(mutex);
      opened[request.target].push_back(plaintext);
      if (request.target == "/arm") {
        // A missing "on" counts as false, so only an explicit true unlocks.
        armed = plaintext.value("on", false);
        offerFeatures = true;
        answer["armed"] = armed;
      } else if (request.target == "/key") {
        answer["locked"] = false;
      } else if (request.target == "/type") {
        // This answer reports locked input although /arm has unlocked it. The test then expects
        // the page to show the locked message and to keep the typed text in its field.
        answer["locked"] = true;
      } else if (request.target == "/press") {
        answer["method"] = "pressed";
      } else if (request.target == "/click" || request.target == "/drag") {
        answer = {{"focused", true}, {"role", "AXButton"}, {"title", "OK"}};
      }
    }
    // A request with a channel is answered under its own channel and stamp.
    std::string aad =
        plaintext.contains("c")
            ? SealingContext::remoteControlResponse(agentId, plaintext["c"].get<std::string>(),
                                                    plaintext["t"].get<std::int64_t>())
            : SealingContext::remoteControl(agentId);
    return {200, "application/json", sealed(answer, aad), {}};
  }

  // Puts the kind byte in front of the payload and seals both together, so the kind is not
  // readable outside the seal; the framing goes around the sealed bytes. In the stream below, 0
  // marks the configuration, 1 a key frame and 2 a delta frame.
  Bytes packet(std::uint8_t kind, const Bytes &payload) {
    Bytes plain{kind};
    plain.insert(plain.end(), payload.begin(), payload.end());
    return WorkspacePacket::frame(sealer.sealRaw(plain, SealingContext::remoteControl(agentId)));
  }

  // First stream: a delta frame before any configuration, the configuration, and two key frames,
  // the first split across two chunks; then the body ends. Later streams stay open and quiet.
  PageServer::Reply stream(PageServer &server) {
    // Each call takes its own number under the lock. The returned function keeps that number, so
    // streams on different threads still agree on which one was first.
    int number;
    {
      std::lock_guard lock(mutex);
      number = ++streams;
    }
    // Status, type and body hardly matter here, because the server writes its own header when
    // `stream` is set. The function keeps references to this object and the server, so both must
    // outlive the connection thread.
    return {200, "", "", [this, number, &server](const PageServer::Write &write) {
              if (number > 1) {
                // Holds the connection open without sending anything. Stopping the server ends the
                // wait at once, so joining this thread does not take the full two minutes.
                server.sleepUnlessStopping(120s);
                return;
              }
              testing::PcmH264 video;
              std::string header = ProtocolJSON::encode(
                  Json{{"codec", video.codec()}, {"width", video.width}, {"height", video.height}});
              // The payload is a two-byte length of the JSON header, high byte first, then the
              // header, then the decoder description. A header of 50 bytes would start with 0 and
              // 50.
              Bytes configuration{static_cast<std::uint8_t>(header.size() >> 8),
                                  static_cast<std::uint8_t>(header.size())};
              configuration.insert(configuration.end(), header.begin(), header.end());
              auto description = video.description();
              configuration.insert(configuration.end(), description.begin(), description.end());
              Bytes first = packet(0, configuration);
              // Only the kind byte makes this a delta frame, since the picture inside is coded
              // like the others. It goes out before the configuration, and the test expects no
              // dropped-frame message for it.
              Bytes delta = packet(2, video.keyFrame(16, 128, 128));
              Bytes key = packet(1, video.keyFrame(200, 60, 180));
              Bytes second = packet(1, video.keyFrame(80, 200, 60));
              // The cut falls inside a sealed packet: one of 101 bytes would be split into 50 and
              // 51. The page has to keep the first part until the rest arrives.
              std::string chunk1 = text(delta) + text(first) + text(key).substr(0, key.size() / 2);
              std::string chunk2 = text(key).substr(key.size() / 2) + text(second);
              // The pause lets the page receive the two parts at different times. A failed write
              // or a stopping server ends the stream early.
              if (!write(chunk1) || server.sleepUnlessStopping(300ms) || !write(chunk2)) {
                return;
              }
              // The body ends 2.5 seconds after the second chunk, or sooner when the server stops.
              // The page then has to open a new stream, which the test waits for.
              server.sleepUnlessStopping(2500ms);
            }};
  }
};

// Walks one session from start to end: status, unlocking, two equal key presses, typing, the
// element list, a press, a drag and the video. The driver acts in the browser and reports after
// each step; the C++ side then compares those reports with what the computer opened.
TEST_F(RemoteControlPageTest, TalksToTheComputerSealedEndToEnd) {
  Computer computer;
  // The page receives the key derived for remote control, not the pair key itself. It has to be
  // derived for the same purpose as the computer's sealer, or neither side could open the other's
  // messages.
  Bytes key = computer.pairKey.derived(PairKey::Purpose::remoteControl);
  std::string injection =
      "<script>window.__kestro = " +
      ProtocolJSON::encode(
          Json{{"key", Base64URL::encode(key)}, {"agentId", agentId}, {"embedded", false}}) +
      ";</script>";
  // The observers start before the first step so that no later message is missed. Each report is
  // awaited before the next step begins, so once "done" is recorded the earlier reports are too,
  // in order.
  std::string driver = std::string("<script>(async () => {") + driverHelpers + R"JS(
    const logs = seen('log');
    const stats = seen('stats');
    await waitFor(() => $('pill').textContent === '输入已锁定');
    await report('initial', Object.assign(snapshot(), {
      displays: Array.from(document.querySelectorAll('#displays button')).map((b) => b.textContent),
    }));

    $('arm').click();
    await waitFor(() => $('pill').textContent === '已解锁');
    await report('armed', Object.assign(snapshot(), { logs: logs.slice() }));

    // Two requests made in the same millisecond.
    const realNow = Date.now;
    const frozen = realNow();
    Date.now = () => frozen;
    document.querySelector('[data-key="tab"]').click();
    document.querySelector('[data-key="tab"]').click();
    Date.now = realNow;
    // Both presses are answered before the next request goes out: a late answer to the second
    // would overwrite the line the next step waits for.
    await waitFor(() => logs.filter((text) => text === '按下 tab').length >= 2);
    await report('keys', snapshot());

    $('text').value = 'héllo';
    $('send').click();
    await waitFor(() => $('log').textContent === '输入已锁定');
    await report('typed', Object.assign(snapshot(), { value: $('text').value }));

    $('elementsButton').click();
    await waitFor(() => $('elements').querySelectorAll('.row').length >= 2);
    const rows = Array.from($('elements').querySelectorAll('.row'));
    await report('elements', { rows: rows.map((r) => r.textContent),
                               markup: $('elements').querySelectorAll('img, b').length,
                               title: document.title });
    rows[1].click();
    await waitFor(() => $('elements').hidden);
    await report('pressed', snapshot());

    // A touch held without moving until the page shows the drag is a drag from where it went
    // down, not a click.
    const box = $('stage').getBoundingClientRect();
    const at = { clientX: box.left + 40, clientY: box.top + 30, pointerId: 5,
                 pointerType: 'touch', isPrimary: true, bubbles: true, button: 0 };
    $('stage').dispatchEvent(new PointerEvent('pointerdown', at));
    await waitFor(() => !$('dragTag').hidden);
    $('stage').dispatchEvent(new PointerEvent('pointerup', at));
    await waitFor(() => $('log').textContent.startsWith('焦点：'));
    await report('dragged', Object.assign(snapshot(), { logs: logs.slice() }));

    await waitFor(() => stats.some((s) => /[1-9][0-9]* 帧/.test(s)), 8000);
    await report('done', { logs: logs, stats: stats });
  })();</script>)JS";
  const std::string page = pageWith(injection, driver);

  // Declared before it is assigned, because the handler refers to `server` to pass it on to the
  // stream. The handler first needs it when a request comes in, and the browser starts only after
  // the assignment.
  std::unique_ptr<PageServer> server;
  server = std::make_unique<PageServer>([&](const PageServer::Request &request) {
    if (request.target == "/") {
      return PageServer::Reply{200, "text/html; charset=utf-8", page, {}};
    }
    if (request.method == "GET" && request.target == "/status") {
      return PageServer::Reply{200, "application/json", computer.status(), {}};
    }
    if (request.method == "GET" && request.target == "/elements") {
      // The names contain markup on purpose for the checks below, which expect it as plain text.
      // The group has an empty label and is expected to get no row, so the button is row 1, after
      // the window row. Its x of 10.5 shows whether a fraction survives the way back in /press.
      Json elements = {{"trusted", true},
                       {"app", "<b>Ed</b>"},
                       {"title", "Doc"},
                       {"elements",
                        {{{"role", "AXGroup"}, {"label", ""}, {"x", 0}, {"y", 0}},
                         {{"role", "AXButton"},
                          {"label", "<img src=x onerror=\"document.title='pwned'\">"},
                          {"x", 10.5},
                          {"y", 20}}}}};
      return PageServer::Reply{200,
                               "application/json",
                               computer.sealed(elements, SealingContext::remoteControl(agentId)),
                               {}};
    }
    if (request.method == "GET" && request.target.starts_with("/stream?")) {
      return computer.stream(*server);
    }
    // Reports are plain JSON and must not reach post(), which would fail to open them and add them
    // to `refused`. They fall through to the last answer, which gives 200 for a POST.
    if (request.method == "POST" && !request.target.starts_with("/__report/")) {
      return computer.post(request);
    }
    return PageServer::Reply{request.method == "POST" ? 200u : 404u, "text/plain", "", {}};
  });
  HeadlessChromium browser(chromium, server->url(), work.path());
  ASSERT_TRUE(server->waitFor([](const auto &r) { return report(r, "done").has_value(); }, 90s))
      << browser.log();
  // The first stream ended; the page reopens it 800 ms later, now for the chosen display.
  ASSERT_TRUE(server->waitFor(
      [](const auto &all) {
        return std::count_if(all.begin(), all.end(),
                             [](const auto &r) { return r.target.starts_with("/stream?"); }) >= 2;
      },
      10s));
  auto all = server->requests();
  // stop() joins the connection threads, so no handler runs after it and the computer's records
  // can be read below without its mutex.
  server->stop();

  {
    auto initial = *report(all, "initial");
    EXPECT_EQ(initial["pill"], "输入已锁定");
    EXPECT_EQ(initial["log"], "输入已锁定：单指拖动画面 · 双指缩放 · 双击复原");
    EXPECT_EQ(initial["arm"], "解锁输入");
    EXPECT_EQ(initial["displays"], Json::parse(R"(["1440×900","800×600"])"));
  }
  {
    auto armed = *report(all, "armed");
    EXPECT_EQ(armed["arm"], "锁定输入");
    auto logs = armed["logs"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(logs.begin(), logs.end(), "输入已解锁（10 分钟无操作自动锁回）"),
              logs.end());
  }
  EXPECT_EQ((*report(all, "keys"))["log"], "按下 tab");
  EXPECT_EQ((*report(all, "typed"))["log"], "输入已锁定");
  EXPECT_EQ((*report(all, "typed"))["value"], "héllo");
  {
    auto elements = *report(all, "elements");
    // The role AXButton is shown as "Button", directly followed by the label, with the tags
    // visible as text.
    EXPECT_EQ(elements["rows"], Json({"窗口<b>Ed</b> · Doc",
                                      "Button<img src=x onerror=\"document.title='pwned'\">"}));
    // The driver counted img and b elements in the list. Zero means that the names were not parsed
    // as HTML, and the unchanged title below shows that the onerror code did not run.
    EXPECT_EQ(elements["markup"], 0);
    EXPECT_EQ(elements["title"], "远程操作");
  }
  EXPECT_EQ((*report(all, "pressed"))["log"], "已按下（AXPress）");
  {
    auto dragged = *report(all, "dragged");
    EXPECT_EQ(dragged["log"], "焦点：AXButton · OK");
    auto logs = dragged["logs"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(logs.begin(), logs.end(), "拖拽…"), logs.end());
  }
  {
    auto done = *report(all, "done");
    auto stats = done["stats"].get<std::vector<std::string>>();
    // The space before the 0 matters: " 10 帧" does not contain " 0 帧", so a count of ten still
    // passes. One line with another count is enough.
    EXPECT_TRUE(std::any_of(stats.begin(), stats.end(), [](const std::string &s) {
      return s.find(" 0 帧") == std::string::npos;
    })) << done.dump();
    for (const auto &line : done["logs"]) {
      EXPECT_NE(line, "丢帧，等下一个关键帧");
      EXPECT_NE(line, "解码出错，正在重连…");
    }
  }

  // What the computer opened: every request opened with our sealer under "rc:" + agent id.
  EXPECT_TRUE(computer.refused.empty()) << computer.refused.front();
  // operator[] adds an empty list for a path that was not requested, so the size check fails
  // cleanly instead of throwing. It also has to come before the [0] below.
  ASSERT_EQ(computer.opened["/arm"].size(), 1u);
  const Json &arm = computer.opened["/arm"][0];
  EXPECT_EQ(arm["p"], "/arm");
  EXPECT_EQ(arm["on"], true);
  EXPECT_FALSE(arm.contains("c")) << "the status had no features yet, so no channel";
  EXPECT_TRUE(arm["t"].is_number_integer());

  ASSERT_EQ(computer.opened["/key"].size(), 2u);
  const Json &key1 = computer.opened["/key"][0];
  const Json &key2 = computer.opened["/key"][1];
  // An absent channel becomes an empty string here, so the failure appears in the check below with
  // the request printed, not as an exception.
  std::string channel = key1.value("c", "");
  EXPECT_TRUE(WorkspaceEnvelope::isValidChannel(channel)) << key1.dump();
  EXPECT_EQ(key2["c"], channel);
  EXPECT_EQ(key1["key"], "tab");
  EXPECT_EQ(key1["mods"], "");
  // The driver froze Date.now for both presses, so the page itself must have made the stamps
  // differ by one. The difference is absolute because the two requests may arrive on separate
  // connections in either order.
  EXPECT_EQ(std::abs(key1["t"].get<std::int64_t>() - key2["t"].get<std::int64_t>()), 1);
  // Stamps are expected to grow over the session, so the first key press opened must be later than
  // the unlocking.
  EXPECT_GT(key1["t"].get<std::int64_t>(), arm["t"].get<std::int64_t>());

  ASSERT_EQ(computer.opened["/type"].size(), 1u);
  EXPECT_EQ(computer.opened["/type"][0]["text"], "héllo");
  EXPECT_EQ(computer.opened["/type"][0]["c"], channel);
  ASSERT_EQ(computer.opened["/press"].size(), 1u);
  EXPECT_EQ(computer.opened["/press"][0]["x"], 10.5);
  EXPECT_EQ(computer.opened["/press"][0]["y"], 20);
  ASSERT_EQ(computer.opened["/drag"].size(), 1u);
  const Json &drag = computer.opened["/drag"][0];
  // The pointer went down and up at the same place, so the start and end of the drag must be
  // equal. It was 40 pixels inside the stage, hence an x above zero.
  EXPECT_EQ(drag["x1"], drag["x2"]);
  EXPECT_EQ(drag["y1"], drag["y2"]);
  EXPECT_GT(drag["x1"].get<double>(), 0.0);
  // The held touch must count as a drag alone and must not send a click too.
  EXPECT_TRUE(computer.opened["/click"].empty());

  std::vector<std::string> streams;
  for (const auto &request : all) {
    if (request.target.starts_with("/stream?")) {
      streams.push_back(request.target);
    }
  }
  ASSERT_GE(streams.size(), 2u);
  // Only the beginning is compared, so this holds whether or not the first request already names a
  // display. The last request must match in full, with the id of the first display in the status.
  EXPECT_TRUE(streams[0].starts_with("/stream?w=1280&fps=10&bitrate=2000000")) << streams[0];
  EXPECT_EQ(streams.back(), "/stream?w=1280&fps=10&bitrate=2000000&display=7");
}

} // namespace
} // namespace kestro
