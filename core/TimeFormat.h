#pragma once
// The date-time pattern language of the log's time stamps ("hh:nn:ss.zzz" and the
// rest): a pure formatter over a broken-down local time, so it can be table-tested.
#include <string>

#include "core/DateTime.h"

struct TDateTimeParts {
  int Year = 1970;  // e.g. 2024
  int Month = 1;  // 1..12
  int Day = 1;  // 1..31
  int Hour = 0;  // 0..23
  int Minute = 0;
  int Second = 0;
  int MilliSecond = 0;
};

// Names, separators and the formats that "c", "t", "tt", "ddddd" and "dddddd" expand to.
struct TFormatSettings {
  char DateSeparator = '/';
  char TimeSeparator = ':';
  char DecimalSeparator = '.';
  std::string ShortDateFormat = "mm/dd/yy";
  std::string LongDateFormat = "dddd, mmmm d, yyyy";
  std::string ShortTimeFormat = "hh:nn";
  std::string LongTimeFormat = "hh:nn:ss";
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  std::string ShortMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string LongMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                    "July",    "August",   "September", "October", "November", "December"};
  std::string ShortDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::string LongDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
};

// The process-wide settings: the C/POSIX locale's conventions with English names.
const TFormatSettings& DefaultFormatSettings();

// Formats T by Pattern; an empty pattern means "c".
std::string FormatDateTime(const std::string& Pattern, const TDateTimeParts& T,
                           const TFormatSettings& FS = DefaultFormatSettings());

// The local time of a moment, to the millisecond.
TDateTimeParts DecodeDateTime(TDateTime Moment);
