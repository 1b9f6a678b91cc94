/*
 * Reads a date-time by fixed character positions, checks its ranges and shifts it to UTC; the
 * local form builds on that reading after cutting out a fraction. Failure is reported as an empty
 * value by the reader and as the untouched input by the formatter, so neither needs its input
 * checked beforehand.
 */
#include "host_kit/console/InternetTime.hpp"

#include <cctype>
#include <ctime>

namespace kestro::InternetTime {

namespace {

// Takes exactly `width` digits, so a sign, a space or a short field fails. On failure `out` may
// hold part of the number.
bool number(std::string_view text, std::size_t at, std::size_t width, int &out) {
  if (at + width > text.size()) {
    return false;
  }
  out = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      return false;
    }
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

} // namespace

std::optional<std::chrono::system_clock::time_point> parse(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Nineteen characters of date and time plus at least one of zone: the length test comes first
  // because the fixed indexes after it rely on it.
  if (text.size() < 20 || !number(text, 0, 4, year) || text[4] != '-' ||
      !number(text, 5, 2, month) || text[7] != '-' || !number(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !number(text, 11, 2, hour) || text[13] != ':' ||
      !number(text, 14, 2, minute) || text[16] != ':' || !number(text, 17, 2, second)) {
    return std::nullopt;
  }
  const std::string_view zone = text.substr(19);
  int offsetMinutes = 0;
  if (zone == "Z" || zone == "z") {
    offsetMinutes = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int hours = 0, minutes = 0;
    if (!number(zone, 1, 2, hours) || !number(zone, 4, 2, minutes) || hours > 23 || minutes > 59) {
      return std::nullopt;
    }
    // Minutes ahead of UTC, subtracted below: "+08:00" gives 480, so 11:04:05 becomes 03:04:05
    // UTC.
    offsetMinutes = (hours * 60 + minutes) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // Second 60 is let through for leap seconds and rolls over into the next minute. A day the month
  // lacks, such as 30 February, fails `ok()`.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  // Counted in seconds first: the system clock's finer unit spans only September 1677 to April
  // 2262, and a time outside would overflow it.
  const sys_seconds point =
      sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - minutes(offsetMinutes);
  // Both limits are rounded inwards to whole seconds, so the conversion back to the finer unit
  // cannot overflow.
  if (point < ceil<seconds>(system_clock::time_point::min()) ||
      point > floor<seconds>(system_clock::time_point::max())) {
    return std::nullopt;
  }
  return time_point_cast<system_clock::duration>(point);
}

std::string localText(std::string_view text) {
  std::string whole(text);
  if (whole.size() > 20 && whole[19] == '.') {
    std::size_t end = 20;
    while (end < whole.size() && std::isdigit(static_cast<unsigned char>(whole[end]))) {
      ++end;
    }
    // Removes the point and its digits: "05.123Z" becomes "05Z", with the zone kept for the strict
    // reader.
    whole.erase(19, end - 19);
  }
  const auto point = parse(whole);
  if (!point) {
    return std::string(text);
  }
  const std::time_t seconds = std::chrono::system_clock::to_time_t(*point);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) {
    return std::string(text);
  }
  char buffer[32];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, length);
}

} // namespace kestro::InternetTime
