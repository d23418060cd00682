/*
 * Pins down FormatDateTime by comparing whole output strings, and DecodeDateTime by feeding its
 * result into the same formatter. Outside the decoding test the times are built field by field
 * with At, so neither the clock nor the time zone can change an expected text. The decoding test
 * does depend on the zone, so it sets TZ to UTC and puts the old state back at the end. One test
 * also measures run time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "core/TimeFormat.h"

namespace {

// No weekday is passed in, yet the table expects "Fri" for 2024-03-01, so the formatter has to
// work it out from the date.
TDateTimeParts At(int y, int mo, int d, int h, int mi, int s, int ms) {
  TDateTimeParts p;
  p.Year = y;
  p.Month = mo;
  p.Day = d;
  p.Hour = h;
  p.Minute = mi;
  p.Second = s;
  p.MilliSecond = ms;
  return p;
}

struct TCase {
  const char* Pattern;
  TDateTimeParts Time;
  const char* Expected;
};

}  // namespace

TEST(TimeFormat, Elements) {
  const TDateTimeParts t1 = At(2024, 3, 1, 14, 7, 9, 7);  // a Friday
  const TDateTimeParts t2 = At(2024, 3, 1, 9, 5, 3, 7);
  // In t1 the month is 3 and the minute 7, so a wrong reading of "mm" shows at once: "hh:mm" must
  // give 14:07, not 14:03.
  const TCase cases[] = {
      {"hh:nn:ss.zzz", t2, "09:05:03.007"},
      {"h:n:s.z", t2, "9:5:3.7"},
      {"HH:NN:SS.ZZZ", t2, "09:05:03.007"},
      {"Hh:nN:sS.zZz", t2, "09:05:03.007"},
      {"hhh", t1, "14"},
      {"yyyy-mm-dd hh:nn:ss", t1, "2024-03-01 14:07:09"},
      {"dd.mm.yyyy", t1, "01.03.2024"},
      {"hh:mm", t1, "14:07"},
      {"hhmm", t1, "1407"},
      {"hh:mm:ss", t1, "14:07:09"},
      {"hh:nn:mm", t1, "14:07:03"},  // after "nn" it is the month again
      {"mm hh", t1, "03 14"},
      {"m/d/yy", t1, "3/1/24"},
      {"mmm mmmm", t1, "Mar March"},
      {"MMMMM", t1, "March"},
      {"ddd dddd", t1, "Fri Friday"},
      {"aaa aaaa", t1, "Fri Friday"},
      {"AAA", At(2023, 12, 31, 0, 0, 0, 0), "Sun"},
      {"ddddd", t1, "03/01/24"},
      {"dddddd", t1, "Friday, March 1, 2024"},
      {"yy y yyyy", t1, "24 24 2024"},
      {"yyyy", At(987, 1, 1, 0, 0, 0, 0), "0987"},
      {"yy", At(2005, 1, 1, 0, 0, 0, 0), "05"},
      {"c", t1, "03/01/24 14:07:09"},
      {"", t1, "03/01/24 14:07:09"},
      {"t", t1, "14:07"},
      {"tt", t1, "14:07:09"},
      {"h AM/PM", t1, "2 PM"},
      {"h AM/PM", At(2024, 1, 1, 0, 30, 0, 0), "12 AM"},
      {"h AM/PM", At(2024, 1, 1, 12, 0, 0, 0), "12 PM"},
      {"h am/pm", t2, "9 am"},
      {"h Am/pM", t1, "2 pM"},
      {"h A/P", t1, "2 P"},
      {"h a/p", t2, "9 a"},
      {"hh AMPM", t1, "02 PM"},
      {"hh ampm", At(2024, 1, 1, 0, 5, 0, 0), "12 AM"},
      {"hh:nn 'AM/PM'", t1, "14:07 AM/PM"},  // quoted: no 12-hour clock
      {"AM/PM hh", t1, "PM 14"},  // the marker must follow the hour
      {"hh 'h'", t1, "14 h"},
      {"hh:nn \"o'clock\"", t1, "14:07 o'clock"},
      {"'hh:nn'", t1, "hh:nn"},
      {"hh 'abc", t1, "14 abc"},  // an open quote runs to the end
      {"[hh]#", t1, "[14]#"},
      {"hh\xC2\xB0", t1, "14\xC2\xB0"},
      {"a", t1, "a"},
      {"hh zz", t2, "09 07"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.Pattern, c.Time), c.Expected) << c.Pattern;
}

TEST(TimeFormat, SeparatorsComeFromTheSettings) {
  TFormatSettings fs;
  fs.TimeSeparator = '.';
  fs.DateSeparator = '-';
  fs.TimeAMString = "vorm.";
  fs.TimePMString = "nachm.";
  const TDateTimeParts t = At(2024, 3, 1, 14, 7, 9, 7);
  // ":" and "/" in a pattern are placeholders for the two separators, and "c" takes the same
  // settings.
  EXPECT_EQ(FormatDateTime("hh:nn:ss", t, fs), "14.07.09");
  EXPECT_EQ(FormatDateTime("dd/mm/yyyy", t, fs), "01-03-2024");
  EXPECT_EQ(FormatDateTime("hh ampm", t, fs), "02 nachm.");
  EXPECT_EQ(FormatDateTime("c", t, fs), "03-01-24 14.07.09");
}

TEST(TimeFormat, SelfNamingSettingsFormatDoesNotRecurse) {
  TFormatSettings fs;
  fs.ShortDateFormat = "ddddd";
  fs.LongTimeFormat = "tt";
  // "c" stands for the short date, a blank and the long time. Here both formats name themselves
  // and yield nothing, so the blank is what remains.
  EXPECT_EQ(FormatDateTime("c", At(2024, 3, 1, 14, 7, 9, 7), fs), " ");
}

// Each hour element needs to know whether a 12-hour marker follows; that is found once
// per pattern, so a pattern of 256 KiB formats in linear time.
TEST(TimeFormat, LongPatternsFormatInLinearTime) {
  const TDateTimeParts t = At(2024, 3, 5, 14, 7, 9, 42);
  std::string pattern, expected;
  for (int i = 0; i < 65536; ++i) {
    pattern += "h:'";  // a quoted blank between elements
    pattern += "' ";
    expected += "14: ";
  }
  // With the marker at the very end, a search started anew at each of the 65536 hours would scan
  // to the end every time, some ten billion character steps.
  std::string marked = pattern + "ampm";
  const auto start = std::chrono::steady_clock::now();
  const std::string plain = FormatDateTime(pattern, t);
  const std::string twelve = FormatDateTime(marked, t);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(plain, expected);
  std::string expectedTwelve;
  for (int i = 0; i < 65536; ++i) expectedTwelve += "2: ";
  EXPECT_EQ(twelve, expectedTwelve + "PM");
  // A marker inside quotes, or before the hour, does not count.
  EXPECT_EQ(FormatDateTime("ampm h 'am/pm'", t), "PM 14 am/pm");
  // The marker changes the hour before it to 2; the hour after it has no marker left to find and
  // stays 14.
  EXPECT_EQ(FormatDateTime("h a/p h", t), "2 p 14");
}

TEST(TimeFormat, DecodeDateTime) {
  const char* saved = getenv("TZ");
  // Copied before setenv, which may invalidate the text that getenv returned.
  std::string savedTz = saved ? saved : "";
  setenv("TZ", "UTC", 1);
  tzset();
  using namespace std::chrono;
  TDateTimeParts p = DecodeDateTime(system_clock::time_point(milliseconds(1709302029007)));
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", p), "2024-03-01 14:07:09.007");
  // One millisecond before the epoch must round down to the previous second; cutting towards zero
  // would leave second 0 with -1 ms.
  p = DecodeDateTime(system_clock::time_point(milliseconds(-1)));
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", p), "1969-12-31 23:59:59.999");
  // An unset TZ is not the same as an empty one, so the two are restored differently.
  if (saved)
    setenv("TZ", savedTz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}
