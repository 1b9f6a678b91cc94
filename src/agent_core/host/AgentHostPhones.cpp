// The phones of the pairing group: polled from the relay every 30 s while paired, and removed one
// at a time on request. A late answer never overwrites newer state: what a poll or a removal
// publishes is dropped once the host shuts down or its credentials changed meanwhile.

#include "agent_core/host/AgentHost.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace kestro {

// Starts with a poll at once and sleeps afterwards. The host is locked only for the poll and
// released before the sleep, so the loop does not keep it alive between polls.
void AgentHost::startDevicePolling() {
  // Ends an earlier loop first, so repeated calls do not leave several polling side by side.
  devicePollTask_.cancel();
  std::weak_ptr<AgentHost> weak = weak_from_this();
  const Duration interval = secondsDuration(devicePollIntervalSeconds);
  auto clock = clock_;
  auto loop = [weak, interval, clock]() -> Awaitable<void> {
    for (;;) {
      if (auto host = weak.lock()) {
        // Failed requests are logged and swallowed inside pollDevices, so the loop survives them;
        // a cancellation is rethrown there and ends the loop just as a cancelled sleep does.
        co_await host->pollDevices();
      }
      // A cancelled sleep ends the loop.
      co_await clock->sleepFor(interval);
    }
  };
  devicePollTask_ = spawn("phone poll", std::move(loop));
}

void AgentHost::stopDevicePolling() {
  if (devicePollTask_) {
    devicePollTask_.cancel();
    devicePollTask_ = {};
  }
  // Cleared even when no loop was running, so no phones stay listed once polling is off.
  devices_.set({});
  pairedClients_.set({});
}

Awaitable<void> AgentHost::refreshDevices() {
  auto self = shared_from_this();
  co_await pollDevices();
}

Awaitable<void> AgentHost::pollDevices() {
  auto self = shared_from_this();
  // A copy, not a reference: it is both what the request is sent with and what the state is
  // compared to after the wait.
  const std::optional<RelayCredentials> used = state_->credentials.get();
  if (!used) {
    co_return;
  }
  RelayAPI api = dependencies_.api(used->relayURL);
  std::optional<AgentDevicesResponse> response;
  try {
    response = co_await api.devices(*used);
  } catch (const boost::system::system_error &error) {
    if (isCancellation(error)) {
      throw;
    }
    log_.debug(LogMessage() << "devices poll failed: " << error.what());
  } catch (const std::exception &error) {
    log_.debug(LogMessage() << "devices poll failed: " << error.what());
  }
  // A failed request also returns here and leaves the last known lists standing, so a short relay
  // outage does not make the phones vanish.
  if (!response || state_->isShuttingDown.get() || state_->credentials.get() != used) {
    co_return;
  }
  // The answer is opened with the key of the credentials that asked for it. Both lists are then
  // set without a wait between them, since pairedPhones() combines the two.
  auto [devices, clients] = openPairedDevices(*response, used->key());
  devices_.set(std::move(devices));
  pairedClients_.set(std::move(clients));
}

std::vector<PairedPhone> AgentHost::pairedPhones() const {
  // The qualification is needed: inside the class the bare name finds this member, which takes no
  // arguments, and hides the free function.
  return kestro::pairedPhones(pairedClients_.get(), devices_.get());
}

std::vector<PairedDevice> AgentHost::unassignedDevices() const {
  std::vector<PairedDevice> out;
  for (const auto &device : devices_.get()) {
    if (!device.clientId) {
      out.push_back(device);
    }
  }
  return out;
}

// Returns a text to show when the removal was refused, or nothing when it succeeded or its result
// was dropped; a cancellation is thrown. removingClientId_ admits one removal at a time, so every
// exit after it is set has to clear it again.
Awaitable<std::optional<std::string>> AgentHost::removeClient(std::string id) {
  auto self = shared_from_this();
  const std::optional<RelayCredentials> used = state_->credentials.get();
  if (!used) {
    co_return std::string("这台电脑还没有配对");
  }
  if (removingClientId_.get()) {
    co_return std::string("正在移除另一台手机，稍后再试");
  }
  removingClientId_.set(id);

  RelayAPI api = dependencies_.api(used->relayURL);
  std::optional<std::string> refusal;
  // Holds a cancellation until the marker is cleared. Throwing straight from the handler would
  // leave the marker set and make every later removal answer that another is in progress.
  std::exception_ptr cancelled;
  try {
    co_await api.removeClient(id, *used);
  } catch (const RelayAPIError &error) {
    if (error.status() == 404) {
      refusal = unknownPhoneText(id);
    } else if (error.status() == 409) {
      refusal = "这是组里最后一台手机，不能单独移除。";
    } else {
      refusal = "移除失败：" + describeFailure(std::current_exception());
    }
  } catch (const boost::system::system_error &error) {
    if (isCancellation(error)) {
      cancelled = std::current_exception();
    } else {
      refusal = "移除失败：" + describeFailure(std::current_exception());
    }
  } catch (...) {
    refusal = "移除失败：" + describeFailure(std::current_exception());
  }
  if (cancelled) {
    removingClientId_.set(std::nullopt);
    std::rethrow_exception(cancelled);
  }
  // When the relay agreed but the host is shutting down or has other credentials, refusal is
  // empty: the caller gets no error and the lists stay untouched.
  if (refusal || state_->isShuttingDown.get() || state_->credentials.get() != used) {
    removingClientId_.set(std::nullopt);
    co_return refusal;
  }

  // Taken out locally first, so the phone disappears even if the poll that follows fails. Devices
  // without a clientId stay, because an empty optional does not equal any id.
  auto clients = pairedClients_.get();
  std::erase_if(clients, [&](const PairedClient &client) { return client.id == id; });
  auto devices = devices_.get();
  std::erase_if(devices, [&](const PairedDevice &device) { return device.clientId == id; });
  pairedClients_.set(std::move(clients));
  devices_.set(std::move(devices));
  try {
    co_await pollDevices();
  } catch (...) {
    cancelled = std::current_exception();
  }
  removingClientId_.set(std::nullopt);
  if (cancelled) {
    std::rethrow_exception(cancelled);
  }
  co_return std::nullopt;
}

} // namespace kestro
