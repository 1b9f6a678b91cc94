#include "host_kit/desktop/pairing/PairingWindowModel.hpp"

#include <algorithm>
#include <cmath>

#include "host_kit/cli/PairingDisplay.hpp"
#include "host_kit/console/InternetTime.hpp"

namespace kestro {

namespace {

std::shared_ptr<PairingWindowModel> &currentModel() {
  static std::shared_ptr<PairingWindowModel> model;
  return model;
}

// Short, so that the used code goes as soon as the phone has it: a status or phone-list request
// is a local round trip.
constexpr auto pollInterval = std::chrono::milliseconds(500);
constexpr auto closeDelay = std::chrono::milliseconds(2500);

} // namespace

PairingWindowModel::PairingWindowModel(PairingWindowServices services)
    : services_(std::move(services)) {}

std::shared_ptr<PairingWindowModel> PairingWindowModel::current() { return currentModel(); }

std::shared_ptr<PairingWindowModel> PairingWindowModel::open(PairingWindowServices services) {
  if (auto existing = currentModel()) {
    if (existing->services_.bringForward) {
      existing->services_.bringForward();
    }
    return existing;
  }
  auto model = std::make_shared<PairingWindowModel>(std::move(services));
  currentModel() = model;
  model->request();
  return model;
}

void PairingWindowModel::command(int id) {
  if (id == copyCommand) {
    if (pairing_ && services_.copyToClipboard && services_.copyToClipboard(pairing_->link)) {
      message_ = "配对链接已复制：发到手机上后在 Kestro app 里粘贴（链接里带着密钥，别发给别人）";
      changed();
    }
  } else if (id == regenerateCommand) {
    request();
  }
}

void PairingWindowModel::closed() {
  closed_ = true;
  ++generation_;
  tasks_.cancel();
  if (currentModel().get() == this) {
    currentModel().reset();
  }
}

std::vector<std::string> PairingWindowModel::infoLines() const {
  if (!pairing_ || finished_ || !code_) {
    return {};
  }
  std::vector<std::string> lines{"内容端到端加密，密钥只在这个二维码里，不经过服务器"};
  if (pairing_->kind == "joinExisting") {
    lines.push_back("组里已有的手机和手表不受影响");
  }
  lines.push_back(PairingDisplay::expiryText(pairing_->expiresAt, services_.clock->wallNow()) +
                  "过期");
  return lines;
}

void PairingWindowModel::request() {
  const std::uint64_t generation = ++generation_;
  message_ = "正在生成配对码…";
  pairing_.reset();
  code_.reset();
  phonesBefore_.reset();
  countBefore_.reset();
  changed();
  auto self = shared_from_this();
  tasks_.spawn(
      services_.executor,
      [self, generation]() -> Awaitable<void> { co_await requestTask(self, generation); },
      "pairing request");
}

Awaitable<void> PairingWindowModel::requestTask(std::shared_ptr<PairingWindowModel> self,
                                                std::uint64_t generation) {
  // The phones already in the group are listed before the offer exists, so that none of them
  // can have come through it. Listed once the offer shows, the list could already hold a phone
  // that scanned the code at once: the relay may answer this computer slowly and the phone
  // quickly, and such a phone counted as one that was there before, so the window waited for
  // it until the offer expired.
  std::optional<std::set<std::string>> before;
  try {
    AdminRequest request = AdminRequest::Phones{};
    auto listed = co_await self->services_.send(std::move(request), std::chrono::seconds(10));
    if (listed.ok && listed.phones) {
      before.emplace();
      for (const auto &phone : *listed.phones) {
        before->insert(phone.id);
      }
    }
  } catch (...) {
    adminFailureText(std::current_exception()); // then the offer's count is all there is
  }
  if (!self->stillCurrent(generation)) {
    co_return;
  }
  std::optional<AdminResponse> response;
  std::optional<std::string> failure;
  try {
    AdminRequest request = AdminRequest::Pair{};
    response = co_await self->services_.send(std::move(request), std::chrono::seconds(60));
  } catch (...) {
    failure = adminFailureText(std::current_exception());
  }
  if (!self->stillCurrent(generation)) {
    co_return;
  }
  if (failure) {
    self->message_ = *failure;
  } else if (response->ok && response->pairing) {
    self->pairing_ = response->pairing;
    self->phonesBefore_ = std::move(before);
    if (response->status) {
      self->countBefore_ = response->status->phones;
    }
    try {
      self->code_ = QRCode::encode(self->pairing_->link, ErrorCorrection::low);
    } catch (const std::exception &) {
      // Too long for a QR code: the link can still be copied.
    }
    self->message_ = self->pairing_->kind == "joinExisting"
                         ? "在要加进来的那台手机上打开 Kestro，扫这个二维码"
                         : "在手机上打开 Kestro，扫这个二维码";
    self->watch(generation);
  } else {
    self->message_ = response->error.value_or("没能生成配对码");
  }
  self->updateButtons();
  self->changed();
}

void PairingWindowModel::watch(std::uint64_t generation) {
  if (!pairing_) {
    return;
  }
  auto self = shared_from_this();
  tasks_.spawn(
      services_.executor,
      [self, generation]() -> Awaitable<void> { co_await watchTask(self, generation); },
      "pairing poll");
}

Awaitable<void> PairingWindowModel::watchTask(std::shared_ptr<PairingWindowModel> self,
                                              std::uint64_t generation) {
  const std::string kind = self->pairing_->kind;
  // Joining an existing group looks for a phone that was not in it before the offer was made.
  // The list taken then is what counts: the count of the offer's answer is the daemon's last
  // poll, which may miss a phone that joined since (through another offer) or not be there yet
  // at all (a daemon that just started), and such a phone is no sign that this offer was taken.
  const bool joining = kind != "newPair";
  for (;;) {
    co_await self->services_.clock->sleepFor(pollInterval);
    std::optional<std::string> result;
    std::optional<std::vector<PhoneInfo>> phones;
    try {
      if (joining) {
        AdminRequest request = AdminRequest::Phones{};
        auto response = co_await self->services_.send(std::move(request), std::chrono::seconds(10));
        phones = std::move(response.phones);
      } else {
        AdminRequest request = AdminRequest::Status{};
        auto response = co_await self->services_.send(std::move(request), std::chrono::seconds(5));
        if (response.status && response.status->pairingStage == "claimed") {
          result = std::string();
        }
      }
    } catch (...) {
      adminFailureText(std::current_exception()); // failed polls are not reported
    }
    if (!self->stillCurrent(generation) || self->finished_) {
      co_return;
    }
    if (phones) {
      if (self->phonesBefore_) {
        for (const auto &phone : *phones) {
          if (!self->phonesBefore_->contains(phone.id)) {
            result = phone.name;
            break;
          }
        }
      } else if (self->countBefore_) {
        if (static_cast<std::int64_t>(phones->size()) > *self->countBefore_) {
          result = phones->back().name;
        }
      } else {
        // The baseline, at last.
        self->phonesBefore_.emplace();
        for (const auto &phone : *phones) {
          self->phonesBefore_->insert(phone.id);
        }
      }
    }
    if (result) {
      self->finished_ = true;
      self->message_ =
          result->empty() ? "已配对。手机上现在能看到这台电脑了。" : "新手机已加入：" + *result;
      self->code_.reset();
      self->updateButtons();
      self->changed();
      if (self->services_.notify) {
        self->services_.notify(self->message_);
      }
      if (self->services_.refresh) {
        self->services_.refresh();
      }
      self->tasks_.spawn(
          self->services_.executor, [self]() -> Awaitable<void> { co_await closeLater(self); },
          "pairing close");
      co_return;
    }
    if (self->expired()) {
      self->message_ = "配对码已过期，点「重新生成」再来一个";
      self->code_.reset();
      self->updateButtons();
      self->changed();
      co_return;
    }
    self->changed(); // the expiry wording moves on
  }
}

Awaitable<void> PairingWindowModel::closeLater(std::shared_ptr<PairingWindowModel> self) {
  co_await self->services_.clock->sleepFor(closeDelay);
  if (!self->closed_ && self->services_.close) {
    self->services_.close();
  }
}

void PairingWindowModel::updateButtons() {
  copyEnabled_ = pairing_.has_value() && !finished_;
  regenerateShown_ = pairing_.has_value() && !finished_ && expired();
}

bool PairingWindowModel::expired() const {
  if (!pairing_) {
    return false;
  }
  auto expiry = InternetTime::parse(pairing_->expiresAt);
  return expiry && *expiry < services_.clock->wallNow();
}

bool PairingWindowModel::stillCurrent(std::uint64_t generation) const {
  return !closed_ && generation_ == generation && currentModel().get() == this;
}

void PairingWindowModel::changed() {
  if (services_.changed) {
    services_.changed();
  }
}

namespace PairingLayout {

namespace {
constexpr int qrTop = 18 + 56;
} // namespace

int sideFor(int viewHeight) {
  return std::clamp(viewHeight - (height - designedSide), smallestSide, designedSide);
}

int pageHeight(int side) { return height - designedSide + side; }

Rect headline() { return {20, 18, width - 20, 18 + 48}; }
Rect qrSquare(int side) {
  const int left = (width - side) / 2;
  return {left, qrTop, left + side, qrTop + side};
}
Rect info(int side) {
  const int top = qrTop + side + 16;
  return {20, top, width - 20, top + 84};
}
Rect copyButton(bool alone, int side) {
  const int left = alone ? (width - 150) / 2 : width / 2 - 150 - 6;
  const int top = pageHeight(side) - 52;
  return {left, top, left + 150, top + 32};
}
Rect regenerateButton(int side) {
  const int left = width / 2 - 150 - 6 + 12 + 150;
  const int top = pageHeight(side) - 52;
  return {left, top, left + 150, top + 32};
}
Rect module(int size, int x, int y, int side) {
  const Rect square = qrSquare(side);
  const double cell = static_cast<double>(side) / (size + 6);
  auto at = [cell](int modules) { return static_cast<int>(std::floor(modules * cell)); };
  return {square.left + at(x + 3), square.top + at(y + 3), square.left + at(x + 4),
          square.top + at(y + 4)};
}

} // namespace PairingLayout

} // namespace kestro
