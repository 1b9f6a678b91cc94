#include "agent_core/relay/RelayCommandRefusal.hpp"

#include <algorithm>
#include <chrono>

#include "protocol/codec/DecodingError.hpp"
#include "protocol/records/Command.hpp"
#include "protocol/sealing/SealingContext.hpp"
#include "protocol/sealing/SealingError.hpp"

namespace kestro {

namespace {

// A decoder's description cut to a length the phone shows, on a character boundary.
std::string shortDescription(std::string text) {
  constexpr std::size_t limit = 160;
  if (text.size() <= limit) {
    return text;
  }
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  text.resize(cut);
  return text + "…";
}

// The kind text of a command that opens but names a kind this computer does not know.
std::optional<std::string> unknownKindOf(const SealedCommand &sealed, const PairSealer &sealer) {
  try {
    const Bytes plain =
        sealer.content.open(sealed.sealed, SealingContext::command(sealed.agentId, sealed.id));
    const Json json = Json::parse(plain.begin(), plain.end(), nullptr, false);
    if (json.is_object() && json.contains("kind") && json["kind"].is_string()) {
      const std::string kind = json["kind"].get<std::string>();
      if (!fromWire<Command::Kind>(kind)) {
        return kind;
      }
    }
  } catch (const std::exception &) {
  }
  return std::nullopt;
}

} // namespace

RelayCommandRefusal RelayCommandRefusal::forCommand(const SealedCommand &sealed,
                                                    const PairSealer *sealer,
                                                    std::exception_ptr failure) {
  if (!sealer) {
    return {"电脑上没有这次配对的组密钥，命令解不开，请重新配对", "no pair key"};
  }
  try {
    std::rethrow_exception(failure);
  } catch (const SealingError &error) {
    if (error.errorCase() == SealingError::Case::mismatch) {
      return {"这条命令的内容和它的编号对不上，电脑没有执行",
              "the sealed command names another " + error.field()};
    }
    return forUnopened();
  } catch (const DecodingError &error) {
    if (auto kind = unknownKindOf(sealed, *sealer)) {
      return {"电脑上的 Kestro 版本太旧，不认识这条命令（" + shortDescription(*kind) +
                  "），请更新电脑上的 Kestro",
              "unknown command kind " + shortDescription(*kind)};
    }
    const std::string why = shortDescription(error.what());
    return {"这条命令的内容读不懂，电脑没有执行（" + why + "）",
            "its content does not read: " + why};
  } catch (const std::exception &error) {
    const std::string why = shortDescription(error.what());
    return {"这条命令的内容读不懂，电脑没有执行（" + why + "）",
            "its content does not read: " + why};
  }
  return {"这条命令解不开，电脑没有执行", "it does not open"};
}

const RelayCommandRefusal &RelayCommandRefusal::forUnopened() {
  static const RelayCommandRefusal refusal{"这条命令解不开（可能来自另一次配对），电脑没有执行",
                                           "it does not open"};
  return refusal;
}

RelayCommandRefusal RelayCommandRefusal::forFrame(const std::string &why) {
  const std::string shortWhy = shortDescription(why);
  return {"这条命令的格式不对，电脑没有执行（" + shortWhy + "）",
          "its frame does not read: " + shortWhy};
}

RelayCommandRefusal RelayCommandRefusal::forId() {
  return {"这条命令的编号里有控制字符，电脑没有执行", "its id holds control characters"};
}

RelayCommandRefusal RelayCommandRefusal::forReplay(const RelayCommandJournal::ReplayCheck &check) {
  if (check.kind != RelayCommandJournal::Replay::clockBehind) {
    return {"这条命令发出的时间太早，电脑已经记不清它是否执行过，所以没有执行；请重新发送",
            "it was created before what the memory of run commands covers (a replay?)"};
  }
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(check.behind).count();
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(check.behind).count();
  const std::string amount = hours > 0 ? std::to_string(hours) + " 小时"
                                       : std::to_string(std::max<long>(1, minutes)) + " 分钟";
  return {"手机上的时间比这台电脑上的慢了约 " + amount +
              "，电脑分不清这条命令是新发的还是被重放的旧命令，所以没有执行；请把手机和电脑的时间"
              "都设为自动同步后重新发送",
          "its creation time is " + std::to_string(minutes) +
              " minutes behind this computer's clock, as the phone's other recent commands are: "
              "the phone's clock disagrees"};
}

RelayCommandRefusal RelayCommandRefusal::forUnstoredJournal() {
  return {"电脑上的命令记录写不进磁盘（磁盘满了？），这条命令没有执行",
          "the command journal cannot be written"};
}

} // namespace kestro
