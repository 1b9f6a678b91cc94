#include "host_kit/desktop/home/HomeWindowModel.hpp"

#include "host_kit/desktop/agents/AgentLauncher.hpp"
#include "host_kit/desktop/common/SettingsHelpers.hpp"
#include "host_kit/desktop/tray/TrayMenu.hpp"
#include "util/Error.hpp"

namespace kestro {

HomeWindowActions HomeWindowActions::system(std::string logPath) {
  HomeWindowActions actions;
  actions.detectApps = [] {
    return AgentLauncher::detectDesktopApps(System::currentEnvironment());
  };
  actions.open = [](const std::string &target) { return AgentLauncher::open(target); };
  actions.connectionColor = SettingsHelpers::connectionColor;
  actions.logPath = std::move(logPath);
  return actions;
}

std::string HomeWindowModel::installPageFailure(const std::string &url) {
  return TrayCommands::unopenedText(url);
}

HomeWindowModel::HomeWindowModel(std::weak_ptr<TrayController> controller,
                                 HomeWindowActions actions, std::function<void()> changed)
    : controller_(std::move(controller)), actions_(std::move(actions)),
      changed_(std::move(changed)) {}

void HomeWindowModel::notifyChanged() {
  if (changed_) {
    changed_();
  }
}

void HomeWindowModel::reload() {
  auto controller = controller_.lock();
  if (!controller || !open_) {
    return;
  }
  watchSettings(*controller);
  auto services = controller->services(); // a copy for the worker
  auto sequence = ++readingsStarted_;
  // Taken before the read is sent: a change the settings window makes meanwhile is newer.
  std::shared_ptr<KnownSettings> known = controller->knownSettings();
  const std::uint64_t ticket = known->ticket();
  std::weak_ptr<HomeWindowModel> weak = weak_from_this();
  controller->queue().background(
      [services, sequence] {
        Reading reading;
        reading.sequence = sequence;
        if (!services.probeLock().held) {
          return reading;
        }
        reading.running = true;
        try {
          const AdminRequest request{AdminRequest::Settings{}};
          auto answer = services.send(request, settingsTimeout);
          if (answer.ok) {
            reading.status = std::move(answer.status);
            reading.settings = std::move(answer.settings);
            return reading;
          }
        } catch (...) {
        }
        try {
          const AdminRequest request{AdminRequest::Status{}};
          reading.status = services.send(request, statusFallbackTimeout).status;
        } catch (...) {
        }
        return reading;
      },
      [weak, known, ticket](Reading reading) {
        auto self = weak.lock();
        if (!self || !self->open_) {
          return;
        }
        self->loaded_ = true;
        // The settings come only from reloads: the latest reload to complete gives them, even
        // when a poll started after it brought a newer status already; what another window
        // learnt since this read was sent is newer still.
        if (reading.sequence > self->lastSettingsApplied_) {
          self->lastSettingsApplied_ = reading.sequence;
          self->settings_ = known->learnt(ticket, std::move(reading.settings));
        }
        self->apply(reading);
        self->notifyChanged();
      });
  appsCheckedAt_ = controller->services().clock->wallNow();
  checkApps();
}

void HomeWindowModel::watchSettings(TrayController &controller) {
  if (watchingSettings_) {
    return;
  }
  watchingSettings_ = true;
  std::weak_ptr<HomeWindowModel> weak = weak_from_this();
  settingsWatch_ = controller.knownSettings()->observe([weak](const HostSettings &settings) {
    auto self = weak.lock();
    if (!self || !self->open_ || self->settings_ == settings) {
      return;
    }
    self->settings_ = settings;
    self->notifyChanged();
  });
}

bool HomeWindowModel::apply(const Reading &reading) {
  if (reading.sequence <= lastApplied_) {
    return false;
  }
  lastApplied_ = reading.sequence;
  daemonRunning_ = reading.running && reading.status.has_value();
  if (reading.status) {
    status_ = reading.status;
  }
  return true;
}

void HomeWindowModel::checkApps() {
  auto controller = controller_.lock();
  if (!controller || !actions_.detectApps) {
    return;
  }
  auto sequence = ++detectionsStarted_;
  std::weak_ptr<HomeWindowModel> weak = weak_from_this();
  controller->queue().background([detect = actions_.detectApps] { return detect(); },
                                 [weak, sequence](DesktopApps apps) {
                                   auto self = weak.lock();
                                   // A detection started later has the newer picture.
                                   if (!self || !self->open_ ||
                                       sequence != self->detectionsStarted_) {
                                     return;
                                   }
                                   self->apps_ = std::move(apps);
                                   self->notifyChanged();
                                 });
}

void HomeWindowModel::refreshStatus() {
  auto controller = controller_.lock();
  if (!controller || busy_ || !open_) {
    return;
  }
  auto services = controller->services();
  auto sequence = ++readingsStarted_;
  std::weak_ptr<HomeWindowModel> weak = weak_from_this();
  controller->queue().background(
      [services, sequence] {
        Reading reading;
        reading.sequence = sequence;
        if (!services.probeLock().held) {
          return reading;
        }
        reading.running = true;
        try {
          const AdminRequest request{AdminRequest::Status{}};
          reading.status = services.send(request, pollTimeout).status;
        } catch (...) {
        }
        return reading;
      },
      [weak](Reading reading) {
        auto self = weak.lock();
        if (!self || !self->open_) {
          return;
        }
        auto wasRunning = self->daemonRunning_;
        if (!self->apply(reading)) {
          return;
        }
        if (self->daemonRunning_ != wasRunning) {
          self->reload();
        } else {
          self->notifyChanged();
        }
      });
}

void HomeWindowModel::activated() {
  auto controller = controller_.lock();
  if (!controller || !appsCheckedAt_) {
    return;
  }
  if (controller->services().clock->wallNow() - *appsCheckedAt_ > redetectAfter) {
    reload();
  }
}

void HomeWindowModel::command(std::int32_t id) {
  auto controller = controller_.lock();
  if (!controller || !open_) {
    return;
  }
  if (id == HomePage::pairCommand) {
    if (actions_.openPairing) {
      actions_.openPairing();
    }
    return;
  }
  if (id == HomePage::logCommand) {
    if (actions_.open) {
      auto services = controller->services();
      controller->queue().background(
          [open = actions_.open, path = actions_.logPath] {
            return TrayCommands::openNow(open, path);
          },
          [services](const std::optional<std::string> &failure) {
            if (failure && services.warn) {
              services.warn(*failure);
            }
          });
    }
    return;
  }
  auto position = HomePage::cardButton(id);
  if (!position) {
    return;
  }
  auto cards = this->cards();
  auto [cardIndex, buttonIndex] = *position;
  if (cardIndex >= cards.size() || buttonIndex >= cards[cardIndex].buttons.size()) {
    return;
  }
  auto card = cards[cardIndex];
  perform(card.buttons[buttonIndex].action, card);
}

void HomeWindowModel::perform(const AgentCard::Action &action, const AgentCard &card) {
  auto controller = controller_.lock();
  if (!controller) {
    return;
  }
  std::weak_ptr<HomeWindowModel> weak = weak_from_this();
  switch (action.kind) {
  case AgentCard::Action::Kind::install:
    if (actions_.open) {
      // The page opens in the browser; when nothing could open it, the user is told so and
      // given the address.
      auto services = controller->services();
      controller->queue().background(
          [open = actions_.open, url = action.value] { return open(url); },
          [services, url = action.value](bool opened) {
            if (!opened && services.warn) {
              services.warn(installPageFailure(url));
            }
          });
    }
    break;
  case AgentCard::Action::Kind::openDesktop:
    prepare(card, [weak, target = action.value, name = card.connector.name] {
      auto self = weak.lock();
      auto controller = self ? self->controller_.lock() : nullptr;
      if (!self || !controller || !self->actions_.open) {
        return;
      }
      auto services = controller->services();
      controller->queue().background([open = self->actions_.open, target] { return open(target); },
                                     [services, name](bool started) {
                                       if (!started && services.warn) {
                                         services.warn("打不开 " + name +
                                                       " 的桌面应用，可能刚被卸载了。");
                                       }
                                     });
    });
    break;
  case AgentCard::Action::Kind::openTerminal:
    prepare(card, [weak, connector = card.connector] {
      auto self = weak.lock();
      if (self && self->open_ && !self->controller_.expired() && self->actions_.openTerminal) {
        self->actions_.openTerminal(connector);
      }
    });
    break;
  }
}

void HomeWindowModel::prepare(const AgentCard &card, std::function<void()> then) {
  auto controller = controller_.lock();
  if (card.connector.kind != "claude" || !settings_ || settings_->claudeHooksInstalled ||
      !controller) {
    then();
    return;
  }
  busy_ = true;
  notifyChanged();
  auto services = controller->services();
  std::weak_ptr<HomeWindowModel> weak = weak_from_this();
  std::weak_ptr<TrayController> weakController = controller;
  struct Installed {
    std::optional<std::string> failure;
    std::optional<HostSettings> settings; // the daemon's settings with the hooks in
  };
  controller->queue().background(
      [services]() -> Installed {
        try {
          SettingsUpdate update;
          update.claudeHooksInstalled = true;
          const AdminRequest request{AdminRequest::UpdateSettings{update}};
          auto answer = services.send(request, hooksTimeout);
          if (!answer.ok) {
            return {answer.error.value_or("后台报错"), std::nullopt};
          }
          return {std::nullopt, std::move(answer.settings)};
        } catch (...) {
          return {describeForUser(std::current_exception()), std::nullopt};
        }
      },
      [weak, weakController, services, then = std::move(then)](Installed installed) {
        auto self = weak.lock();
        if (!self) {
          return;
        }
        self->busy_ = false;
        if (installed.failure) {
          if (services.warn) {
            services.warn(hooksFailedPrefix + *installed.failure);
          }
        } else if (auto controller = weakController.lock()) {
          // Every open window shows the hooks installed at once, this one included.
          if (installed.settings) {
            auto &known = *controller->knownSettings();
            known.learn(known.ticket(), std::move(*installed.settings));
          }
          controller->notify("Kestro", hooksInstalledText, std::nullopt);
        }
        then();
        self->reload();
        self->notifyChanged();
      });
}

void HomeWindowModel::close() {
  open_ = false;
  settingsWatch_.reset();
}

HomePageState HomeWindowModel::pageState() const {
  HomePageState state;
  state.loaded = loaded_;
  state.daemonRunning = daemonRunning_;
  auto controller = controller_.lock();
  state.startingDaemon = controller && controller->startingDaemon();
  state.stoppedOnPurpose = controller && controller->stoppedOnPurpose();
  state.busy = busy_;
  state.status = status_;
  state.settings = settings_;
  state.apps = apps_;
  return state;
}

std::vector<AgentCard> HomeWindowModel::cards() const {
  if (!loaded_ || !daemonRunning_ || !status_) {
    return {};
  }
  return AgentLauncher::cards(*status_, settings_, apps_);
}

std::pair<std::string, std::uint32_t> HomeWindowModel::headerSummary() const {
  return HomePage::headerSummary(pageState(), actions_.connectionColor);
}

void HomeWindowModel::setContentHeight(std::int32_t height, std::int32_t clientHeight,
                                       double scale) {
  contentHeight_ = height;
  scroll_ = std::max(0, std::min(scroll_, HomePage::maxScroll(height, clientHeight, scale)));
}

bool HomeWindowModel::scrollTo(std::int32_t offset, std::int32_t clientHeight, double scale) {
  const auto moved =
      std::clamp(offset, 0, HomePage::maxScroll(contentHeight_, clientHeight, scale));
  if (moved == scroll_) {
    return false;
  }
  scroll_ = moved;
  return true;
}

bool HomeWindowModel::reveal(std::int32_t top, std::int32_t bottom, std::int32_t clientHeight,
                             double scale) {
  return scrollTo(HomePage::revealed(scroll_, top, bottom, contentHeight_, clientHeight, scale),
                  clientHeight, scale);
}

bool HomeWindowModel::wheel(std::int32_t delta, std::int32_t clientHeight, double scale) {
  auto moved = HomePage::wheeled(scroll_, delta, contentHeight_, clientHeight, scale);
  if (moved == scroll_) {
    return false;
  }
  scroll_ = moved;
  return true;
}

} // namespace kestro
