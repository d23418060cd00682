#include "core/TimeFormat.h"

#include <cstdio>
#include <ctime>

namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Case-insensitive: does P hold Word at position Pos?
bool HasAt(const std::string& P, size_t Pos, const char* Word) {
  for (size_t k = 0; Word[k] != '\0'; ++k) {
    if (Pos + k >= P.size() || Upper(P[Pos + k]) != Word[k]) return false;
  }
  return true;
}

// 0 = Sunday.
int DayOfWeek(int y, int m, int d) {
  static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (m < 1 || m > 12) return 0;
  if (m < 3) y -= 1;
  int w = (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
  return w < 0 ? w + 7 : w;
}

class TFormatter {
public:
  TFormatter(const TDateTimeParts& T, const TFormatSettings& FS) : FT(T), FS(FS) {}

  // Nested formats ("c", "t", "ddddd", ...) expand one level deep at most, so a
  // settings format that names itself cannot recurse.
  void Append(const std::string& P, int Level) {
    if (Level >= 2) return;
    char last = ' ';
    size_t i = 0;
    const size_t n = P.size();
    // Where the last 12-hour marker starts, found once per pattern on the first hour
    // element: a look ahead from every hour element would make a long pattern cost its
    // length squared.
    bool markerKnown = false;
    size_t lastMarker = std::string::npos;
    while (i < n) {
      const char starter = P[i++];
      char token = Upper(starter);
      if (IsLetter(token)) {
        // "m" right after an hour element is the minute ("hh:mm").
        if (token == 'M' && last == 'H') token = 'N';
        last = token;
      }
      auto count = [&] {
        size_t c = 1;
        while (i < n && Upper(P[i]) == Upper(starter)) ++i, ++c;
        return c;
      };
      switch (token) {
        case 'Y': {
          size_t c = count();
          if (c <= 2)
            Number(((FT.Year % 100) + 100) % 100, 2);
          else
            Number(FT.Year, 4);
          break;
        }
        case 'M': {
          size_t c = count();
          if (c <= 2)
            Number(FT.Month, static_cast<int>(c));
          else if (FT.Month >= 1 && FT.Month <= 12)
            FOut += c == 3 ? FS.ShortMonthNames[FT.Month - 1] : FS.LongMonthNames[FT.Month - 1];
          break;
        }
        case 'D': {
          size_t c = count();
          const int dow = DayOfWeek(FT.Year, FT.Month, FT.Day);
          if (c <= 2)
            Number(FT.Day, static_cast<int>(c));
          else if (c == 3)
            FOut += FS.ShortDayNames[dow];
          else if (c == 4)
            FOut += FS.LongDayNames[dow];
          else if (c == 5)
            Append(FS.ShortDateFormat, Level + 1);
          else
            Append(FS.LongDateFormat, Level + 1);
          break;
        }
        case 'H': {
          size_t c = count();
          int h = FT.Hour;
          if (!markerKnown) {
            lastMarker = LastAmPm(P);
            markerKnown = true;
          }
          // i is where the main loop goes on, so the marker is later exactly when it
          // starts at i or after.
          if (lastMarker != std::string::npos && lastMarker >= i) {
            if (h == 0)
              h = 12;
            else if (h > 12)
              h -= 12;
          }
          Number(h, c > 2 ? 2 : static_cast<int>(c));
          break;
        }
        case 'N': {
          size_t c = count();
          Number(FT.Minute, c > 2 ? 2 : static_cast<int>(c));
          break;
        }
        case 'S': {
          size_t c = count();
          Number(FT.Second, c > 2 ? 2 : static_cast<int>(c));
          break;
        }
        case 'Z': {
          size_t c = count();
          Number(FT.MilliSecond, c > 3 ? 3 : static_cast<int>(c));
          break;
        }
        case 'T': {
          size_t c = count();
          Append(c == 1 ? FS.ShortTimeFormat : FS.LongTimeFormat, Level + 1);
          break;
        }
        case 'C':
          count();
          Append(FS.ShortDateFormat, Level + 1);
          FOut += ' ';
          Append(FS.LongTimeFormat, Level + 1);
          break;
        case 'A': {
          const size_t at = i - 1;
          const bool pm = FT.Hour >= 12;
          if (HasAt(P, at, "AM/PM")) {
            FOut.append(P, at + (pm ? 3 : 0), 2);  // in the case written
            i = at + 5;
          } else if (HasAt(P, at, "A/P")) {
            FOut += P[at + (pm ? 2 : 0)];
            i = at + 3;
          } else if (HasAt(P, at, "AMPM")) {
            FOut += pm ? FS.TimePMString : FS.TimeAMString;
            i = at + 4;
          } else if (HasAt(P, at, "AAAA")) {
            FOut += FS.LongDayNames[DayOfWeek(FT.Year, FT.Month, FT.Day)];
            i = at + 4;
          } else if (HasAt(P, at, "AAA")) {
            FOut += FS.ShortDayNames[DayOfWeek(FT.Year, FT.Month, FT.Day)];
            i = at + 3;
          } else {
            FOut += starter;
          }
          break;
        }
        case '/': FOut += FS.DateSeparator; break;
        case ':': FOut += FS.TimeSeparator; break;
        case '\'':
        case '"': {
          // Quoted text up to the same quote (or the end) is copied as it stands.
          size_t end = P.find(starter, i);
          if (end == std::string::npos) end = n;
          FOut.append(P, i, end - i);
          i = end < n ? end + 1 : n;
          break;
        }
        default: FOut += starter;
      }
    }
  }

  std::string Take() { return std::move(FOut); }

private:
  void Number(int Value, int Digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*d", Digits, Value);
    FOut += buf;
  }

  // The start of the last 12-hour marker element of P, quoted text not counting, or
  // npos. The elements are taken as the main loop takes them, so a position at which
  // the main loop stands is never inside one.
  static size_t LastAmPm(const std::string& P) {
    size_t found = std::string::npos;
    for (size_t i = 0; i < P.size(); ++i) {
      const char c = P[i];
      if (c == '\'' || c == '"') {
        size_t end = P.find(c, i + 1);
        if (end == std::string::npos) break;
        i = end;
      } else if (Upper(c) == 'A') {
        if (HasAt(P, i, "AM/PM")) {
          found = i;
          i += 4;
        } else if (HasAt(P, i, "A/P")) {
          found = i;
          i += 2;
        } else if (HasAt(P, i, "AMPM")) {
          found = i;
          i += 3;
        } else if (HasAt(P, i, "AAAA")) {
          i += 3;
        } else if (HasAt(P, i, "AAA")) {
          i += 2;
        }
      }
    }
    return found;
  }

  const TDateTimeParts& FT;
  const TFormatSettings& FS;
  std::string FOut;
};

}  // namespace

const TFormatSettings& DefaultFormatSettings() {
  static const TFormatSettings settings;
  return settings;
}

std::string FormatDateTime(const std::string& Pattern, const TDateTimeParts& T, const TFormatSettings& FS) {
  TFormatter f(T, FS);
  f.Append(Pattern.empty() ? std::string("c") : Pattern, 0);
  return f.Take();
}

TDateTimeParts DecodeDateTime(TDateTime Moment) {
  using namespace std::chrono;
  const int64_t ms = duration_cast<milliseconds>(Moment.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t rest = ms % 1000;
  if (rest < 0) {
    rest += 1000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  TDateTimeParts p;
  p.Year = tm.tm_year + 1900;
  p.Month = tm.tm_mon + 1;
  p.Day = tm.tm_mday;
  p.Hour = tm.tm_hour;
  p.Minute = tm.tm_min;
  p.Second = tm.tm_sec;
  p.MilliSecond = static_cast<int>(rest);
  return p;
}
