#pragma once

// User-facing texts that name this operating system. They are kept together so that a port to
// another system finds every such wording in one place.

#include <string_view>

namespace kestro::PlatformTexts {

// Start of the text for a system error code that has no description of its own.
inline constexpr std::string_view unknownErrorPrefix = "Linux 错误 ";

// Texts of the command line's usage that name the system.
inline constexpr std::string_view usageUpSummary =
    "装好后台（登录 Linux 时自动运行）与托盘图标并启动；还没配对就显示配对二维码";
inline constexpr std::string_view usagePreviewLine =
    "  kestro preview --port <端口> | --dir <目录> · kestro stop <id>   "
    "把本机网页分享给手机、结束分享";

// Why no window can open: no graphical session is reachable.
inline constexpr std::string_view noGraphicalSession =
    "找不到图形界面（DISPLAY 和 WAYLAND_DISPLAY 都没有设置）";
// The same for a display that is named but does not answer; which one follows in parentheses.
inline constexpr std::string_view graphicalSessionGone = "找不到图形界面：显示没有应答";

// Why the logon task cannot be registered for a program path (after "程序路径 " and the path).
inline constexpr std::string_view logonUnitRefusesPath =
    " 里有 systemd 不接受的字符（引号、反斜杠或控制字符），登记不了登录任务";
// The installation help below the product's home page, named in the uninstall record.
inline constexpr std::string_view installHelpPath = "/docs/install-linux";

// What `kestro update` says when the release manifest offers nothing for this system.
inline constexpr std::string_view releaseEntryMissing = "release.json 里没有 Linux 版的信息";
inline constexpr std::string_view releaseNotPublished = "Linux 版还没有发布";

// The settings window's wordings of the system: the shell its install commands are pasted into,
// the usual Codex data folder, the about pane's title and guide, and the logon unit's row and
// question (a user service that starts at login).
inline constexpr std::string_view installCommandPrefix = "终端：";
inline constexpr std::string_view installCommandCopiedHint =
    "打开终端粘贴运行。装好后回到这里点「重新检测」。";
inline constexpr std::string_view codexHomePickerTitle = "选择 Codex 的数据目录（通常是 ~/.codex）";
inline constexpr std::string_view settingsAboutTitle = "Kestro for Linux";
inline constexpr std::string_view settingsGuideTitle = "Linux 版说明";
inline constexpr std::string_view logonTaskOnDetail =
    "登录后自动在后台运行（用户服务「kestro.service」）";
inline constexpr std::string_view logonTaskMissingDetail =
    "没有登录时启动的用户服务：重新登录后要运行 kestro up";
inline constexpr std::string_view logonTaskRemoveQuestion =
    "去掉登录时启动的用户服务？现在的后台照常运行，但重新登录后手机上会看到这台电脑离线，"
    "要手动运行 kestro up。";

// The pair key arrived but the credential file could not take it.
inline constexpr std::string_view pairKeyNotSaved = "组密钥没能存进凭据文件，重启后需要重新配对";

// The credential file does not open with the user's key (after the file's path; the key file's
// path and "？" follow).
inline constexpr std::string_view credentialsUnreadable =
    " 解不开（AES-GCM：密钥不对或文件被改过）。是不是换了 Linux 账户，或者删掉了密钥文件 ";

// Why the daemon stops, for a termination signal (the signal's number follows).
inline constexpr std::string_view stopSignalPrefix = "收到信号 ";

// Logged by a daemon that runs in the background, where a terminal's Ctrl-C must not stop it.
inline constexpr std::string_view interruptIgnored = "后台运行：忽略终端的 Ctrl-C";

// What `kestro up` and `kestro down` report about the logon unit.
inline constexpr std::string_view upWithLogonTask =
    "已安装并启动后台（登录任务 kestro.service：登录 Linux 时自动运行；通知区域里有 Kestro 图标）";
inline constexpr std::string_view upDetached =
    "已在后台启动（没有用登录任务：重新登录后要再运行 kestro up）";
inline constexpr std::string_view downWithLogonTask =
    "已停止后台（下次登录 Linux 时仍会自动启动；彻底去掉用 kestro uninstall）";
// The start through the logon unit failed (its reason comes between the two parts).
inline constexpr std::string_view logonTaskFallbackStart = "没能用登录任务启动（";
inline constexpr std::string_view logonTaskFallbackEnd =
    "），改为直接在后台启动；重新登录后要再运行 kestro up";

// Why a preview cannot start a development server for the agent.
inline constexpr std::string_view devServerRefused =
    "这台 Linux 电脑还不能替 agent 托管 dev server：先自己把它跑起来，再用 kestro preview --port "
    "分享端口";

// The folder of this user's local sockets (the admin socket, the tray's) cannot be used; the
// folder's path follows.
inline constexpr std::string_view socketFolderIsALink =
    "本机通信用的文件夹是一个链接（可能被别人换过），为安全起见不用它：删掉这个链接再试一次：";
inline constexpr std::string_view socketFolderIsNoFolder =
    "本机通信用的文件夹的位置被一个不是文件夹的东西占着：";
inline constexpr std::string_view socketFolderOfAnotherUser = "本机通信用的文件夹属于另一个用户：";
inline constexpr std::string_view socketFolderCannotBeMade = "建不了本机通信用的文件夹 ";

} // namespace kestro::PlatformTexts
