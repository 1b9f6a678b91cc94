#include "tools/ArtifactText.hpp"

#include <cmath>
#include <cstdio>

#include <boost/url/parse.hpp>

#include "connector_kit/store/TaskStoreArchives.hpp"

namespace kestro::tools::ArtifactText {
namespace {

bool isChinese(Language language) { return language == Language::chinese; }

std::string join(const std::vector<std::string> &parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += separator;
    }
    out += parts[i];
  }
  return out;
}

// Rounds half away from zero into a 64-bit integer, clamped at its ends.
std::int64_t rounded(double value) {
  const double r = std::round(value);
  if (!(r < 9.2e18)) {
    return r > 0 ? INT64_MAX : INT64_MIN;
  }
  if (r < -9.2e18) {
    return INT64_MIN;
  }
  return static_cast<std::int64_t>(r);
}

std::string twoDigits(std::int64_t value) {
  return (value < 10 ? "0" : "") + std::to_string(value);
}

} // namespace

std::string sizeText(std::int64_t bytes, Language language) {
  if (bytes <= 1023) {
    if (isChinese(language)) {
      return std::to_string(bytes) + " 字节";
    }
    return bytes == 1 ? "1 byte" : std::to_string(bytes) + " bytes";
  }
  double value = static_cast<double>(bytes) / 1024;
  const char *unit = "KB";
  if (value >= 1024) {
    value /= 1024;
    unit = "MB";
  }
  if (value >= 1024) {
    value /= 1024;
    unit = "GB";
  }
  std::string number;
  if (value < 10) {
    const double tenth = std::round(value * 10) / 10;
    if (tenth == std::trunc(tenth)) {
      number = std::to_string(rounded(tenth));
    } else {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%.1f", tenth);
      number = buffer;
    }
  } else {
    number = std::to_string(rounded(value));
  }
  return number + " " + unit;
}

std::string durationText(double seconds) {
  std::int64_t total = std::isfinite(seconds) ? rounded(seconds) : 0;
  if (total < 0) {
    total = 0;
  }
  if (total < 3600) {
    return std::to_string(total / 60) + ":" + twoDigits(total % 60);
  }
  return std::to_string(total / 3600) + ":" + twoDigits(total / 60 % 60) + ":" +
         twoDigits(total % 60);
}

std::optional<std::string> expiryText(const std::string &expiresAt, WallTime now,
                                      Language language) {
  auto expiry = parseTimestamp(expiresAt);
  if (!expiry) {
    return std::nullopt;
  }
  // Apart in seconds of floating point: two times the clock holds may lie further apart than its
  // nanoseconds reach (an expiry centuries ago).
  const double remaining = std::chrono::duration<double>(expiry->time_since_epoch()).count() -
                           std::chrono::duration<double>(now.time_since_epoch()).count();
  const bool chinese = isChinese(language);
  if (remaining <= 0) {
    return chinese ? "已过期" : "expired";
  }
  const std::int64_t minutes = rounded(remaining / 60);
  if (minutes <= 59) {
    const std::int64_t n = std::max<std::int64_t>(minutes, 1);
    if (chinese) {
      return std::to_string(n) + " 分钟后过期";
    }
    return "expires in " + std::to_string(n) + " minute" + (n >= 2 ? "s" : "");
  }
  const std::int64_t hours = rounded(remaining / 3600);
  if (hours <= 47) {
    if (chinese) {
      return std::to_string(hours) + " 小时后过期";
    }
    return "expires in " + std::to_string(hours) + " hour" + (hours != 1 ? "s" : "");
  }
  const std::int64_t days = rounded(remaining / 86400);
  if (chinese) {
    return std::to_string(days) + " 天后过期";
  }
  return "expires in " + std::to_string(days) + " day" + (days != 1 ? "s" : "");
}

std::vector<std::string> details(const Artifact &artifact, WallTime now, Language language) {
  const bool chinese = isChinese(language);
  std::vector<std::string> out;
  switch (artifact.kind) {
  case ArtifactKind::image:
  case ArtifactKind::file:
  case ArtifactKind::video:
    if (artifact.kind == ArtifactKind::image) {
      out.push_back(chinese ? "图片" : "image");
    } else if (artifact.kind == ArtifactKind::file) {
      out.push_back(chinese ? "文件" : "file");
    } else {
      out.push_back(chinese ? "视频" : "video");
      if (artifact.duration) {
        out.push_back(durationText(*artifact.duration));
      }
    }
    if (artifact.size) {
      out.push_back(sizeText(*artifact.size, language));
    }
    break;
  case ArtifactKind::preview:
    if (artifact.port) {
      out.push_back("localhost:" + std::to_string(*artifact.port));
    } else {
      out.push_back(chinese ? "静态目录" : "static directory");
    }
    break;
  case ArtifactKind::link:
    if (artifact.url) {
      auto parsed = boost::urls::parse_uri(*artifact.url);
      if (parsed && parsed->has_authority() && !parsed->host().empty()) {
        out.push_back(parsed->host());
      } else {
        out.push_back(*artifact.url);
      }
    }
    break;
  }
  if (artifact.expiresAt) {
    if (auto expiry = expiryText(*artifact.expiresAt, now, language)) {
      out.push_back(*expiry);
    }
  }
  return out;
}

std::string summary(const Artifact &artifact, WallTime now, Language language) {
  const auto parts = details(artifact, now, language);
  if (isChinese(language)) {
    return parts.empty() ? artifact.title : artifact.title + "（" + join(parts, "，") + "）";
  }
  std::string out = "\"" + artifact.title + "\"";
  if (!parts.empty()) {
    out += " (" + join(parts, ", ") + ")";
  }
  return out;
}

} // namespace kestro::tools::ArtifactText
