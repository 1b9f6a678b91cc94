#include "agent_core/remote_control/RemoteControlSealing.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "protocol/sealing/SealingContext.hpp"
#include "protocol/workspace/WorkspaceEnvelope.hpp"
#include "protocol/workspace/WorkspacePacket.hpp"

namespace kestro {

namespace {

using Case = RemoteControlSealing::Rejection::Case;

const char *caseText(Case which) {
  switch (which) {
  case Case::noKey:
    return "no remote-control key";
  case Case::malformed:
    return "malformed request";
  case Case::cannotOpen:
    return "request does not open";
  case Case::wrongPath:
    return "request sealed for another path";
  case Case::replayed:
    return "request replayed";
  case Case::stale:
    return "request stamp outside the clock window";
  case Case::badChannel:
    return "invalid channel";
  case Case::busy:
    return "replay memory full";
  }
  return "rejected";
}

std::string_view asText(const Bytes &bytes) {
  return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

// A JSON object parsed from text, or none.
std::optional<Json> parseObject(std::string_view text) {
  try {
    Json value = ProtocolJSON::parse(text);
    if (value.is_object()) {
      return value;
    }
  } catch (...) {
  }
  return std::nullopt;
}

std::int64_t newestChannelStamp(const std::set<std::int64_t> &stamps) {
  return stamps.empty() ? std::numeric_limits<std::int64_t>::min() : *stamps.rbegin();
}

} // namespace

RemoteControlSealing::Rejection::Rejection(Case which) : Error(caseText(which)), which(which) {}

Json RemoteControlSealing::OpenedRequest::fields() const {
  return parseObject(plaintext).value_or(Json::object());
}

RemoteControlSealing::RemoteControlSealing(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)) {}

std::int64_t RemoteControlSealing::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->wallNow().time_since_epoch())
      .count();
}

void RemoteControlSealing::update(std::optional<std::string> agentId, std::optional<PairKey> key) {
  std::lock_guard lock(mutex_);
  const bool both = agentId.has_value() && key.has_value();
  if (both && sealer_ && agentId_ == *agentId && key_ == key) {
    return;
  }
  if (!both && !sealer_) {
    return;
  }
  const std::int64_t floor = nowMs() - 1;
  if (both) {
    sealer_ =
        std::make_shared<const Sealer>(*key, PairKey::Purpose::remoteControl, Sealer::randomNonce);
    agentId_ = std::move(*agentId);
    key_ = std::move(key);
    aad_ = SealingContext::remoteControl(agentId_);
  } else {
    sealer_.reset();
    key_.reset();
    agentId_.clear();
    aad_.clear();
  }
  lastInputAt_ = std::max(lastInputAt_, floor);
  replayFloor_ = std::max(replayFloor_, floor);
  channels_.clear();
  ++generation_;
}

bool RemoteControlSealing::isAvailable() const {
  std::lock_guard lock(mutex_);
  return sealer_ != nullptr;
}

std::uint64_t RemoteControlSealing::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

std::optional<RemoteControlSealing::TerminalCipherGrant>
RemoteControlSealing::terminalCipher(std::string_view sessionId,
                                     std::string_view clientNonce) const {
  std::lock_guard lock(mutex_);
  if (!key_) {
    return std::nullopt;
  }
  try {
    const Bytes derived = key_->derived(PairKey::Purpose::remoteControl);
    return TerminalCipherGrant{TerminalCipher(derived, agentId_, std::string(sessionId),
                                              std::string(clientNonce),
                                              TerminalCipher::Role::computer),
                               generation_};
  } catch (...) {
    return std::nullopt;
  }
}

RemoteControlSealing::UnsealedRequest RemoteControlSealing::unseal(std::string_view body,
                                                                   std::string_view path) const {
  auto outer = parseObject(body);
  if (!outer) {
    throw Rejection(Case::malformed);
  }
  auto sealedText = outer->find("sealed");
  if (sealedText == outer->end() || !sealedText->is_string()) {
    throw Rejection(Case::malformed);
  }
  std::shared_ptr<const Sealer> sealer;
  std::string aad;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    sealer = sealer_;
    aad = aad_;
    generation = generation_;
  }
  if (!sealer) {
    throw Rejection(Case::noKey);
  }
  auto blob = Base64URL::decode(sealedText->get_ref<const std::string &>());
  if (!blob) {
    throw Rejection(Case::cannotOpen);
  }
  Bytes plaintext;
  try {
    plaintext = sealer->openRaw(*blob, aad);
  } catch (...) {
    throw Rejection(Case::cannotOpen);
  }
  auto inner = parseObject(asText(plaintext));
  if (!inner) {
    throw Rejection(Case::malformed);
  }
  auto p = inner->find("p");
  if (p == inner->end() || !p->is_string()) {
    throw Rejection(Case::malformed);
  }
  auto t = inner->find("t");
  if (t == inner->end() || !t->is_number()) {
    throw Rejection(Case::malformed);
  }
  // Only a whole number that fits in 64 bits is a stamp; casting anything else is undefined.
  std::int64_t stamp = 0;
  try {
    stamp = JSONReader(*t).read<std::int64_t>();
  } catch (...) {
    throw Rejection(Case::malformed);
  }
  if (p->get_ref<const std::string &>() != path) {
    throw Rejection(Case::wrongPath);
  }
  ChannelField channel;
  auto c = inner->find("c");
  if (c == inner->end()) {
    channel.kind = ChannelField::Kind::absent;
  } else if (c->is_string() &&
             WorkspaceEnvelope::isValidChannel(c->get_ref<const std::string &>())) {
    channel.kind = ChannelField::Kind::valid;
    channel.channel = c->get_ref<const std::string &>();
  } else {
    channel.kind = ChannelField::Kind::invalid;
  }
  return UnsealedRequest{std::string(path), stamp, std::move(channel),
                         std::string(asText(plaintext)), generation};
}

RemoteControlSealing::OpenedRequest RemoteControlSealing::admit(const UnsealedRequest &request) {
  std::lock_guard lock(mutex_);
  if (request.generation != generation_) {
    throw Rejection(Case::cannotOpen);
  }
  const std::int64_t now = nowMs();
  // Compared without overflow: a stamp near the ends of the 64-bit range is simply stale.
  if (request.stamp < now - clockSkewMs || request.stamp > now + clockSkewMs) {
    throw Rejection(Case::stale);
  }
  OpenedRequest opened{request.path, request.stamp, std::nullopt, request.plaintext};
  switch (request.channelField.kind) {
  case ChannelField::Kind::absent:
    if (request.stamp <= lastInputAt_) {
      throw Rejection(Case::replayed);
    }
    lastInputAt_ = request.stamp;
    break;
  case ChannelField::Kind::invalid:
    throw Rejection(Case::badChannel);
  case ChannelField::Kind::valid:
    admitOnChannel(request.channelField.channel, request.stamp, now);
    opened.channel = request.channelField.channel;
    break;
  }
  return opened;
}

void RemoteControlSealing::admitOnChannel(const std::string &channel, std::int64_t stamp,
                                          std::int64_t now) {
  const std::int64_t cutoff = now - clockSkewMs;
  if (stamp <= replayFloor_) {
    throw Rejection(Case::replayed);
  }
  if (!channels_.contains(channel) && channels_.size() >= maxChannels) {
    // The table is full: the channel used least recently (its newest stamp is the oldest)
    // makes room, and the floor rises to that stamp so that nothing it admitted can come
    // back. A newcomer at or below that floor is refused before anything is forgotten.
    auto oldest = std::min_element(
        channels_.begin(), channels_.end(), [](const auto &left, const auto &right) {
          return newestChannelStamp(left.second) < newestChannelStamp(right.second);
        });
    const std::int64_t floor = std::max(replayFloor_, newestChannelStamp(oldest->second));
    if (stamp <= floor) {
      throw Rejection(Case::replayed);
    }
    replayFloor_ = floor;
    channels_.erase(oldest);
  }
  // The channel's stale stamps raise the floor at once; the set itself is pruned only when the
  // stamp is admitted, so a refused stamp leaves it as it was. (A new channel's empty set is
  // never refused.)
  auto &stamps = channels_[channel];
  const auto firstKept = stamps.lower_bound(cutoff);
  const auto stale = static_cast<std::size_t>(std::distance(stamps.begin(), firstKept));
  if (stale > 0) {
    replayFloor_ = std::max(replayFloor_, *std::prev(firstKept));
  }
  if (stamps.contains(stamp)) {
    throw Rejection(Case::replayed);
  }
  if (stamps.size() - stale >= maxStampsPerChannel) {
    throw Rejection(Case::busy);
  }
  stamps.erase(stamps.begin(), firstKept);
  stamps.insert(stamp);
}

std::size_t RemoteControlSealing::rememberedChannels() const {
  std::lock_guard lock(mutex_);
  return channels_.size();
}

RemoteControlSealing::OpenedRequest RemoteControlSealing::openRequest(std::string_view body,
                                                                      std::string_view path) {
  return admit(unseal(body, path));
}

std::string RemoteControlSealing::sealJSON(std::string_view reply,
                                           const OpenedRequest *request) const {
  std::shared_ptr<const Sealer> sealer;
  std::string aad;
  {
    std::lock_guard lock(mutex_);
    if (!sealer_) {
      throw Rejection(Case::noKey);
    }
    sealer = sealer_;
    if (request && request->channel) {
      aad = SealingContext::remoteControlResponse(agentId_, *request->channel, request->stamp);
    } else {
      aad = aad_;
    }
  }
  const Sealed sealed = sealer->seal(reply, aad);
  return "{\"sealed\":\"" + sealed.text + "\"}";
}

std::optional<std::string> RemoteControlSealing::packetAAD(const OpenedRequest &request,
                                                           std::uint64_t index) const {
  if (!request.channel) {
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  return SealingContext::remoteControlPacket(agentId_, *request.channel, request.stamp, index);
}

Bytes RemoteControlSealing::sealPacket(std::span<const std::uint8_t> packet,
                                       const std::optional<std::string> &aad) const {
  std::shared_ptr<const Sealer> sealer;
  std::string base;
  {
    std::lock_guard lock(mutex_);
    if (!sealer_) {
      throw Rejection(Case::noKey);
    }
    sealer = sealer_;
    base = aad_;
  }
  const Bytes blob = sealer->sealRaw(packet, aad ? *aad : base);
  return WorkspacePacket::frame(blob);
}

} // namespace kestro
