#pragma once

// User-facing texts that name this operating system. They are kept together so that a port to
// another system finds every such wording in one place.

#include <string_view>

namespace kestro::PlatformTexts {

// Start of the text for a system error code that has no description of its own.
inline constexpr std::string_view unknownErrorPrefix = "Linux 错误 ";

// Lines of the command line's usage text that name the system.
inline constexpr std::string_view usageUpLine =
    "  kestro up [--no-pair]          装好后台（登录 Linux 时自动运行）与托盘图标并启动；"
    "还没配对就显示配对二维码";
inline constexpr std::string_view usagePreviewLine =
    "  （kestro preview / stop 在 Linux 上还不能用：这台电脑向手机报的能力里没有预览）";

// Why the logon task cannot be registered for a program path (after "程序路径 " and the path).
inline constexpr std::string_view logonUnitRefusesPath =
    " 里有 systemd 不接受的字符（引号、反斜杠或控制字符），登记不了登录任务";
// The installation help below the product's home page, named in the uninstall record.
inline constexpr std::string_view installHelpPath = "/docs/install-linux";

// What `kestro update` says when the release manifest offers nothing for this system.
inline constexpr std::string_view releaseEntryMissing = "release.json 里没有 Linux 版的信息";
inline constexpr std::string_view releaseNotPublished = "Linux 版还没有发布";

// The pair key arrived but the credential file could not take it.
inline constexpr std::string_view pairKeyNotSaved = "组密钥没能存进凭据文件，重启后需要重新配对";

} // namespace kestro::PlatformTexts
