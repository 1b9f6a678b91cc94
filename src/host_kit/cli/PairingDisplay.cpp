#include "host_kit/cli/PairingDisplay.hpp"

#include "host_kit/console/InternetTime.hpp"
#include "qr/QRCode.hpp"
#include "qr/QRTerminal.hpp"

namespace kestro::PairingDisplay {

std::string expiryText(std::string_view expiresAt, std::chrono::system_clock::time_point now) {
  const auto expiry = InternetTime::parse(expiresAt);
  if (!expiry) {
    return std::string(expiresAt);
  }
  // Whole minutes to the nearest, so that a fresh ten-minute offer, a moment old when shown,
  // still says ten.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(*expiry - now).count();
  if (left < 60) {
    return "马上";
  }
  return std::to_string((left + 30) / 60) + " 分钟后";
}

void show(const PairingInfo &pairing, const Output &output,
          std::chrono::system_clock::time_point now, bool waiting) {
  output.print(
      pairing.kind == "joinExisting"
          ? "用要加入的手机上的 Kestro app 扫码（加入本电脑所在的组，组里已有的手机不受影响）："
          : "用手机上的 Kestro app 扫码配对：");
  output.print("");
  try {
    const QRCode code = QRCode::encode(pairing.link, ErrorCorrection::low);
    // A terminal gets explicit colours for both kinds of module, so the code reads on light and
    // dark themes alike; a file or pipe gets plain blocks without escape sequences.
    if (!output.stdoutIsTerminal()) {
      output.print(QRTerminal::render(code, 2, false));
    } else {
      // One column per module: a code wider than the terminal wraps into stripes no phone can
      // scan. The full quiet zone where it fits, a narrower one where only that fits, and
      // otherwise no code but how wide the window has to be.
      const int columns = output.outputColumns();
      if (columns <= 0 || columns >= code.size + 8) {
        output.print(QRTerminal::renderColoured(code, 4));
      } else if (columns >= code.size + 4) {
        output.print(QRTerminal::renderColoured(code, 2));
      } else {
        output.note("终端只有 " + std::to_string(columns) + " 列，二维码要 " +
                    std::to_string(code.size + 4) +
                    " 列才画得下：把窗口拉宽后再运行 kestro pair，或用下面的链接");
      }
    }
  } catch (const QRCodeError &) {
    // A link too long for any symbol: the text below still carries it.
  }
  output.print(
      "扫不了的话，在手机上打开这个配对链接（复制到手机的剪贴板后在 Kestro app 里粘贴）：");
  output.print("  " + pairing.link);
  output.print("");
  output.print("内容端到端加密，密钥只在这个二维码和链接里，不经过服务器。");
  if (waiting) {
    output.print(expiryText(pairing.expiresAt, now) +
                 "过期。等待扫码中…（Ctrl-C 可以先离开，之后运行 kestro pair）");
  } else {
    output.print(expiryText(pairing.expiresAt, now) + "过期。");
  }
}

} // namespace kestro::PairingDisplay
