#pragma once

// The pairing window's model: it lists the phones already paired, asks the daemon for a pairing
// offer, shows the link as a QR code with short instructions, and polls the daemon every half
// second until the phone has joined (then it says so, raises a balloon and closes itself 2.5 s
// later) or the offer expires. At most
// one exists (`current()`); opening again only brings it forward. It lives on the main context;
// every answer that arrives after a newer request, or after the window closed, is dropped.
//
// The pairing link carries the key: it is never logged.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/Clock.hpp"
#include "async/TaskScope.hpp"
#include "host_kit/admin/AdminResponse.hpp"
#include "host_kit/desktop/common/AdminSender.hpp"
#include "qr/QRCode.hpp"

namespace kestro {

struct PairingWindowServices {
  Executor executor;
  std::shared_ptr<Clock> clock;
  AdminSender send;
  std::function<void(const std::string &text)> notify; // a balloon titled "Kestro"
  std::function<void()> refresh;                       // the tray's status refresh
  std::function<bool(const std::string &text)> copyToClipboard;
  std::function<void()> changed;      // repaint
  std::function<void()> close;        // close the window (it then calls `closed()`)
  std::function<void()> bringForward; // show and raise the open window
};

class PairingWindowModel : public std::enable_shared_from_this<PairingWindowModel> {
public:
  static constexpr int copyCommand = 101;
  static constexpr int regenerateCommand = 102;

  // Opens the window's model and requests an offer, or brings the open one forward.
  static std::shared_ptr<PairingWindowModel> open(PairingWindowServices services);
  static std::shared_ptr<PairingWindowModel> current();

  // A button: 101 copies the link, 102 asks for a new offer.
  void command(int id);
  // The window is gone: outstanding requests and polls are dropped.
  void closed();

  const std::string &message() const { return message_; }
  const std::optional<PairingInfo> &pairing() const { return pairing_; }
  const std::optional<QRCode> &code() const { return code_; }
  bool finished() const { return finished_; }
  // The info lines under the QR code; empty when none show.
  std::vector<std::string> infoLines() const;
  bool copyEnabled() const { return copyEnabled_; }
  bool regenerateShown() const { return regenerateShown_; }

  explicit PairingWindowModel(PairingWindowServices services);

private:
  void request();
  void watch(std::uint64_t generation);
  void updateButtons();
  bool expired() const;
  bool stillCurrent(std::uint64_t generation) const;
  void changed();
  static Awaitable<void> requestTask(std::shared_ptr<PairingWindowModel> self,
                                     std::uint64_t generation);
  static Awaitable<void> watchTask(std::shared_ptr<PairingWindowModel> self,
                                   std::uint64_t generation);
  static Awaitable<void> closeLater(std::shared_ptr<PairingWindowModel> self);

  PairingWindowServices services_;
  std::optional<PairingInfo> pairing_;
  std::optional<QRCode> code_;
  // The phones already in the group, as the daemon listed them just before it was asked for the
  // offer; unknown when it could not list them.
  std::optional<std::set<std::string>> phonesBefore_;
  // The phone count of the offer's answer: the daemon's last poll, compared with only while no
  // list could be read.
  std::optional<std::int64_t> countBefore_;
  std::string message_ = "正在生成配对码…";
  bool finished_ = false;
  bool copyEnabled_ = false;
  bool regenerateShown_ = false;
  std::uint64_t generation_ = 0;
  bool closed_ = false;
  TaskScope tasks_;
};

// Where the window's parts go, in logical pixels of its fixed 440 × 600 client area.
namespace PairingLayout {

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Rect &) const = default;
};

inline constexpr int width = 440;
inline constexpr int height = 600;

// The QR square's side: 340 at the designed height. A window cut lower than that (a small
// screen, a large scale) draws a smaller square and moves what is below it up, so that the
// code stands whole in view before anything scrolls; the page scrolls only below `smallestSide`.
inline constexpr int designedSide = 340;
inline constexpr int smallestSide = 120;
// The side for a view `viewHeight` high, and the page's height with a square of `side`.
int sideFor(int viewHeight);
int pageHeight(int side);

Rect headline();
Rect qrSquare(int side = designedSide);
Rect info(int side = designedSide);
// The copy button stands centred alone while the regenerate button is hidden, else the two
// stand side by side, centred together.
Rect copyButton(bool alone = false, int side = designedSide);
Rect regenerateButton(int side = designedSide);
// The square of the dark module at column x, row y of a symbol with `size` modules per side,
// inside the QR square with a quiet zone of 3 modules.
Rect module(int size, int x, int y, int side = designedSide);

} // namespace PairingLayout

} // namespace kestro
