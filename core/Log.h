#pragma once
// The log: time-stamped lines to the window's log view and, with "Log to file" on,
// appended to Quillmor.log; and ShowError for user errors.
#include <stdexcept>
#include <string>

// A failure to open or write the log file, raised to the caller of LogLine.
class EInOutError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Any thread. Held back when IsHTTPS and "Log HTTPS" is off, or IsError and "Log
// errors" is off. Hands the line to the view (blocking) and then appends it to the file.
void LogLine(const std::string& Text, bool IsHTTPS = false, bool IsError = false);

// LogLine for the program's own lines, which a log file that cannot be written must not
// cut short (a load, a stop, a save, the close, a connection): the failure is not raised
// but shown in the view as "[Main] Unable to write log file: " + the error, once until a
// line reaches the file again.
void LogLineOrReport(const std::string& Text, bool IsHTTPS = false, bool IsError = false);

// Appends one finished line to the log file, opening it first when needed. Only a
// regular file is opened (a FIFO or device in its place is refused), without waiting.
void WriteLog(const std::string& Line);
bool HaveLog();
void CloseLog();

// Main thread: an error box, or a "[Main] " log line while the window starts up.
void ShowError(const std::string& Text);

// Control characters (below 0x20, and 0x7F) become U+FFFD, so text from the network
// can neither split nor forge a line.
std::string CleanLogText(const std::string& Text);
