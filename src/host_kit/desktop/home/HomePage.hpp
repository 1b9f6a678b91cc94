#pragma once

// The home window's page, laid out from the window's state: the header band's summary, the
// banners for a daemon that is not running, being started or not paired, the agents' heading,
// their cards in two columns and the push buttons that stand on the page. Lengths are logical
// pixels at the window's scale; rectangles are in page coordinates (before scrolling, the page
// starting under the header band).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host_kit/desktop/agents/AgentLauncher.hpp"
#include "host_kit/desktop/common/PageRect.hpp"
#include "host_kit/desktop/common/TextMeasurer.hpp"
#include "host_kit/desktop/tray/TrayState.hpp"

namespace kestro {

// A wide notice: the robot icon of a tray state, a title and a detail text.
struct HomeBanner {
  std::optional<TrayState> robot;
  std::string title;
  std::string detail;
  bool operator==(const HomeBanner &) const = default;
};

struct HomePageItem {
  enum class Kind { banner, header, card, text };
  Kind kind = Kind::text;
  PageRect rect;
  std::string text;     // header and text items
  HomeBanner banner;    // banner items
  std::size_t card = 0; // card items: the index into the layout's cards
  bool operator==(const HomePageItem &) const = default;
};

// One push button on the page; its id is also its command id.
struct PlacedButton {
  std::int32_t id = 0;
  std::string title;
  bool enabled = true;
  PageRect rect;
  bool operator==(const PlacedButton &) const = default;
};

// What the page is laid out from.
struct HomePageState {
  bool loaded = false;
  bool daemonRunning = true;
  bool startingDaemon = false;
  bool stoppedOnPurpose = false; // by `kestro down`: opening the window does not start it
  bool busy = false;
  std::optional<HostStatus> status;
  std::optional<HostSettings> settings;
  DesktopApps apps;
};

struct HomePageLayout {
  std::vector<HomePageItem> items;
  std::vector<PlacedButton> buttons;
  std::vector<AgentCard> cards;
  std::int32_t height = 0;
};

namespace HomePage {

inline constexpr std::int32_t clientWidth = 760;
inline constexpr std::int32_t clientHeight = 560;
inline constexpr std::int32_t headerHeight = 84;
inline constexpr std::int32_t pairCommand = 401;
inline constexpr std::int32_t logCommand = 402;
inline constexpr std::int32_t firstCardCommand = 1000;

inline constexpr const char *reading = "正在读取…";
inline constexpr const char *startingTitle = "正在启动后台…";
inline constexpr const char *startingDetail = "起来之后这里会列出本机的 Agent。";
inline constexpr const char *stoppedTitle = "后台没有在运行";
inline constexpr const char *stoppedDetail =
    "手机上会看到这台电脑离线。重新打开这个窗口会再试着启动。";
inline constexpr const char *stoppedOnPurposeDetail =
    "用 kestro down 停下的。托盘菜单里的「启动后台」或 kestro up 会再启动它。";
inline constexpr const char *awaitingPhoneDetail =
    "配对码还在等扫码：点「配对手机…」把它再显示出来，用手机扫一下。";
inline constexpr const char *unpairedTitle = "还没有配对手机";
inline constexpr const char *unpairedDetail =
    "配对后，从这里打开的 Agent 会话会出现在手机和手表上。";
inline constexpr const char *agentsHeading = "本机 Agent";
inline constexpr const char *noAgents =
    "还没检测到 Agent。装好 Claude Code 或 Codex 后会出现在这里。";
inline constexpr const char *closingText =
    "从这里打开的 Agent 用的是 Kestro 后台同一个程序和登录，电脑上开的会话会同步到手机：在手机上"
    "接着看、审批和续聊。";

// The colour of a connection's status dot (0x00BBGGRR), supplied by the settings window's
// models.
using ConnectionColor = std::function<std::uint32_t(const HostStatus &)>;

// Width of a page button: max(96, text width in the body font + 28), scaled.
std::int32_t buttonWidth(const TextMeasurer &measure, double scale, const std::string &title);

// The page for a client `width` wide (0: the designed width). A window cut to a narrower screen
// keeps the designed margin at its right edge, so that its cards and their buttons stay inside it;
// the page is never laid out narrower than `narrowestContent`.
inline constexpr std::int32_t narrowestContent = 400;
HomePageLayout layout(const HomePageState &state, const TextMeasurer &measure, double scale,
                      std::int32_t width = 0);

// The header's summary text and dot colour.
std::pair<std::string, std::uint32_t> headerSummary(const HomePageState &state,
                                                    const ConnectionColor &connectionColor);

// The settings gear in client coordinates, for a client `width` wide.
PageRect gearRect(std::int32_t width, double scale);

// The largest scroll of a page `contentHeight` tall in a client `height` tall.
std::int32_t maxScroll(std::int32_t contentHeight, std::int32_t clientHeight, double scale);

// The scroll that shows the page rows `top` to `bottom` under the header, moved as little as
// can be (a rectangle taller than the view shows its top), kept within 0 and the largest scroll.
std::int32_t revealed(std::int32_t scroll, std::int32_t top, std::int32_t bottom,
                      std::int32_t contentHeight, std::int32_t clientHeight, double scale);

// The scroll after a wheel turn of `delta` (120 a notch; one notch moves 48 px), kept within
// 0 and the largest scroll.
std::int32_t wheeled(std::int32_t scroll, std::int32_t delta, std::int32_t contentHeight,
                     std::int32_t clientHeight, double scale);

// The tone's colour.
std::uint32_t toneColor(AgentCard::Tone tone);

// The command id of a card's button, and the (card, button) a command id names.
std::int32_t cardCommand(std::size_t card, std::size_t button);
std::optional<std::pair<std::size_t, std::size_t>> cardButton(std::int32_t id);

} // namespace HomePage
} // namespace kestro
