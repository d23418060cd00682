/*
 * Checks the way of a line through the log: it is stamped, cleaned of control characters, passed
 * or held back by the HTTPS and error switches, shown in the window and then appended to the file
 * if that is switched on. The file is opened by the first line that needs it and stays open until
 * CloseLog. LogLine raises a file error after the view has the line, while ShowError and
 * LogLineOrReport put a report in the view instead. Some tests change the umask or the file size
 * limit of the whole process and must restore them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "core/Log.h"
#include "core/MainForm.h"
#include "core/UlvoBase.h"
#include "support/CoreTestUtil.h"

using Kit::FileExists;
using Kit::ReadFile;
using Kit::ReadLines;

namespace {

// The text after the default time stamp, or "<no stamp>".
std::string AfterStamp(const std::string& Line) {
  // In the shape a # stands for a digit. The 15 characters are cut off once they match, so the
  // tests compare the text whatever the time.
  const std::string stamp = "[##:##:##.###] ";
  if (Line.size() < stamp.size() || !Kit::HasShape(Line.substr(0, stamp.size()), stamp)) return "<no stamp>";
  return Line.substr(stamp.size());
}

class LogTest : public Kit::TCoreFixture {};

}  // namespace

TEST_F(LogTest, LineIsStampAndText) {
  LogLine("[Main] Settings saved", false, false);
  ASSERT_EQ(FForm.LogLines().size(), 1u);
  EXPECT_EQ(AfterStamp(FForm.LogLines()[0]), "[Main] Settings saved");
  EXPECT_FALSE(FileExists(LogPath()));  // "Log to file" is off
  EXPECT_FALSE(HaveLog());
}

TEST_F(LogTest, TimePatternComesFromTheCopy) {
  // A new pattern holds from the next line on. Quoted text is taken literally, and the log adds
  // the brackets itself.
  FForm.SetTimeEdit("'T'");
  LogLine("x", false, false);
  FForm.SetTimeEdit("yyyy-mm-dd");
  LogLine("y", false, false);
  FForm.SetTimeEdit("");  // short date and long time
  LogLine("z", false, false);
  ASSERT_EQ(FForm.LogLines().size(), 3u);
  EXPECT_EQ(FForm.LogLines()[0], "[T] x");
  EXPECT_TRUE(Kit::HasShape(FForm.LogLines()[1], "[####-##-##] y")) << FForm.LogLines()[1];
  EXPECT_TRUE(Kit::HasShape(FForm.LogLines()[2], "[##/##/## ##:##:##] z")) << FForm.LogLines()[2];
}

TEST_F(LogTest, SwitchesHoldLinesBackFromViewAndFile) {
  struct TCase {
    bool IsHTTPS, IsError, LogHTTPS, LogErrors, Shown;
  };
  // A line passes when each mark it carries has its switch on: an HTTPS error with HTTPS on and
  // errors off is held back, while an unmarked line passes with both off. View and file follow the
  // same decision.
  const TCase cases[] = {
      {false, false, false, false, true}, {true, false, false, false, false}, {true, false, true, false, true},
      {false, true, false, false, false}, {false, true, false, true, true},   {true, true, true, false, false},
      {true, true, false, true, false},   {true, true, true, true, true},
  };
  FForm.SetOption(TOption::Log, true);
  int n = 0;
  for (const auto& c : cases) {
    FForm.SetOption(TOption::HTTPS, c.LogHTTPS);
    FForm.SetOption(TOption::Error, c.LogErrors);
    const size_t before = FForm.LogLines().size();
    const std::string text = "case " + std::to_string(n++);
    LogLine(text, c.IsHTTPS, c.IsError);
    EXPECT_EQ(FForm.LogLines().size(), before + (c.Shown ? 1 : 0)) << text;
    const std::string file = FileExists(LogPath()) ? ReadFile(LogPath()) : "";
    EXPECT_EQ(file.find(text) != std::string::npos, c.Shown) << text;
  }
}

TEST_F(LogTest, FileIsCreatedWithUmaskAndFlushedPerLine) {
  // The mask takes bits from 0666, and 0666 without 027 is 0640. It holds for the whole process,
  // so it is put back before an ASSERT can leave the test.
  const mode_t old = umask(027);
  FForm.SetOption(TOption::Log, true);
  LogLine("first", false, false);
  umask(old);
  ASSERT_TRUE(HaveLog());
  struct stat st;
  ASSERT_EQ(stat(LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Readable by anyone at once, while the file is still open.
  auto lines = ReadLines(LogPath());
  ASSERT_EQ(lines.size(), 1u);
  // Equal down to the stamp, so view and file must get the same finished line and not one stamped
  // twice.
  EXPECT_EQ(lines[0], FForm.LogLines()[0]);
  EXPECT_EQ(ReadFile(LogPath()).back(), '\n');
}

TEST_F(LogTest, AppendsToExistingFileAcrossRuns) {
  {
    FILE* f = fopen(LogPath().c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("[old] earlier run\n", f);
    fclose(f);
  }
  FForm.SetOption(TOption::Log, true);
  LogLine("one", false, false);
  // Closing forces the next line to open the file again; an open that emptied the file would lose
  // the two lines already there.
  CloseLog();
  EXPECT_FALSE(HaveLog());
  LogLine("two", false, false);  // a second run opens the file again and appends
  auto lines = ReadLines(LogPath());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[old] earlier run");
  EXPECT_EQ(AfterStamp(lines[1]), "one");
  EXPECT_EQ(AfterStamp(lines[2]), "two");
}

TEST_F(LogTest, SwitchingOffKeepsFileOpenAndOnAgainAppends) {
  FForm.SetOption(TOption::Log, true);
  LogLine("a", false, false);
  // The switch stops the writing but closes nothing, so b is missing from the file and c goes to
  // the one still open.
  FForm.SetOption(TOption::Log, false);
  LogLine("b", false, false);
  EXPECT_TRUE(HaveLog());
  FForm.SetOption(TOption::Log, true);
  LogLine("c", false, false);
  auto lines = ReadLines(LogPath());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(AfterStamp(lines[0]), "a");
  EXPECT_EQ(AfterStamp(lines[1]), "c");
  EXPECT_EQ(FForm.LogLines().size(), 3u);  // the view had all three
}

TEST_F(LogTest, OpenFailureRaisesAfterTheViewAndRetriesNextLine) {
  const std::string good = Core().FAppPath;
  // The folder does not exist, so opening fails. Each line tries again, which is why putting the
  // path back is enough to make logging work.
  Core().FAppPath = FDir.Path() + "/missing/";
  FForm.SetOption(TOption::Log, true);
  EXPECT_THROW(LogLine("lost to the file", false, false), EInOutError);
  ASSERT_EQ(FForm.LogLines().size(), 1u);
  EXPECT_EQ(AfterStamp(FForm.LogLines()[0]), "lost to the file");
  EXPECT_FALSE(HaveLog());
  EXPECT_THROW(LogLine("again", false, false), EInOutError);
  EXPECT_EQ(FForm.LogLines().size(), 2u);
  Core().FAppPath = good;
  LogLine("works", false, false);
  EXPECT_TRUE(HaveLog());
  auto lines = ReadLines(LogPath());
  ASSERT_EQ(lines.size(), 1u);  // nothing was kept back for later
  EXPECT_EQ(AfterStamp(lines[0]), "works");
}

TEST_F(LogTest, WriteFailureRaises) {
  ASSERT_EQ(symlink("/dev/full", LogPath().c_str()), 0);
  FForm.SetOption(TOption::Log, true);
  try {
    LogLine("no space", false, false);
    ADD_FAILURE() << "no error raised";
  } catch (const EInOutError& e) {
    // The check asks for an error that names the log file, whichever step refuses it; the view has
    // the line by then.
    EXPECT_NE(std::string(e.what()).find("Quillmor.log"), std::string::npos) << e.what();
  }
  EXPECT_EQ(FForm.LogLines().size(), 1u);
}

// A file size limit cuts the write of a line short (as a full disk does): the error
// reaches the caller and the fragment is cut off, so the next line is whole.
TEST_F(LogTest, ALineCutShortIsRemovedAndTheNextStartsOnItsOwnLine) {
  FForm.SetOption(TOption::Log, true);
  LogLine("first", false, false);
  struct stat st {};
  ASSERT_EQ(stat(LogPath().c_str(), &st), 0);
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Passing the limit raises SIGXFSZ, which ends the process by default; once ignored, the write
  // fails with EFBIG instead.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Ten more bytes fit, fewer than the 15 of the stamp, so the line is cut inside its stamp. Just
  // the soft limit is lowered, so it can be raised again without privileges.
  small.rlim_cur = static_cast<rlim_t>(st.st_size) + 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  try {
    LogLine("second line, longer than the ten bytes left", false, false);
  } catch (const EInOutError& e) {
    error = e.what();
  }
  // Limit and handler hold for the whole process, so both go back before the checks that could end
  // the test.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_NE(error.find("Cannot write " + LogPath() + ": " + std::strerror(EFBIG)), std::string::npos) << error;
  // If the fragment were still there, without a line end, this line would be glued to it.
  LogLine("third", false, false);
  const std::string file = ReadFile(LogPath());
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.back(), '\n');
  const auto lines = ReadLines(LogPath());
  ASSERT_EQ(lines.size(), 2u) << file;
  EXPECT_EQ(AfterStamp(lines[0]), "first");
  EXPECT_EQ(AfterStamp(lines[1]), "third");
  EXPECT_EQ(FForm.LogLines().size(), 3u);  // the view had every line
}

TEST_F(LogTest, ControlCharactersCannotSplitOrForgeLines) {
  FForm.SetOption(TOption::Log, true);
  // The NUL is added as a string of its own because a literal converted to a string ends at it.
  // Seven control bytes go in (CR, LF, tab, ESC, DEL, 0x01 and NUL) and each comes out as U+FFFD,
  // so the forged stamp stays in the middle of one line.
  LogLine(std::string("[Proxy] Denied: evil\r\n[09:00:00.000] [Main] forged\t\x1b[31m\x7f\x01") + std::string(1, '\0') +
              "end \xC3\xBC",
          false, false);
  const std::string expected =
      "[Proxy] Denied: evil\xEF\xBF\xBD\xEF\xBF\xBD[09:00:00.000] [Main] forged\xEF\xBF\xBD"
      "\xEF\xBF\xBD[31m\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
      "end \xC3\xBC";
  ASSERT_EQ(FForm.LogLines().size(), 1u);
  EXPECT_EQ(AfterStamp(FForm.LogLines()[0]), expected);
  auto lines = ReadLines(LogPath());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(AfterStamp(lines[0]), expected);
}

TEST_F(LogTest, CleanLogTextTable) {
  struct TCase {
    std::string In, Out;
  };
  // The borders are 0x1F and 0x7F, both replaced, against 0x20 and 0x7E, both kept. The expected
  // literal is split before b because b is a hex digit and would be read into the escape.
  const TCase cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a\nb",
       "a\xEF\xBF\xBD"
       "b"},
      {std::string(1, '\x1f'), "\xEF\xBF\xBD"},
      {" ~", " ~"},  // 0x20 and 0x7E stay
      {"\x7f", "\xEF\xBF\xBD"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},  // UTF-8 stays as it is
  };
  for (const auto& c : cases) EXPECT_EQ(CleanLogText(c.In), c.Out);
}

TEST_F(LogTest, WithoutWindowOnlyTheFile) {
  SetMainForm(nullptr);
  Core().FLogToFile.SetValue(true);
  LogLine("headless", false, false);
  auto lines = ReadLines(LogPath());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(AfterStamp(lines[0]), "headless");
  EXPECT_TRUE(FForm.LogLines().empty());
}

TEST_F(LogTest, CloseLogWithoutFileDoesNothing) {
  EXPECT_FALSE(HaveLog());
  CloseLog();
  EXPECT_FALSE(HaveLog());
  EXPECT_FALSE(FileExists(LogPath()));
}

TEST_F(LogTest, ShowErrorDuringStartUpLogs) {
  // This flag decides where an error goes: to the log under [Main] during start-up, to a box and
  // not the log afterwards.
  FForm.SetStartingUp(true);
  FForm.SetOption(TOption::Log, true);
  ShowError("x");
  EXPECT_TRUE(FForm.ErrorBoxes().empty());
  ASSERT_EQ(FForm.LogLines().size(), 1u);
  EXPECT_EQ(AfterStamp(FForm.LogLines()[0]), "[Main] x");
  auto lines = ReadLines(LogPath());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], FForm.LogLines()[0]);
}

TEST_F(LogTest, ShowErrorAfterStartUpShowsBox) {
  FForm.SetStartingUp(false);
  ShowError("x");
  ASSERT_EQ(FForm.ErrorBoxes().size(), 1u);
  EXPECT_EQ(FForm.ErrorBoxes()[0], "x");
  EXPECT_TRUE(FForm.LogLines().empty());
}

TEST_F(LogTest, ShowErrorSurvivesLogFileFailure) {
  FForm.SetStartingUp(true);
  FForm.SetOption(TOption::Log, true);
  Core().FAppPath = FDir.Path() + "/missing/";
  // The file error must not escape or hide the message: the view gets the message first, then a
  // line with the path and the system's error text.
  EXPECT_NO_THROW(ShowError("refused"));
  ASSERT_EQ(FForm.LogLines().size(), 2u);
  EXPECT_EQ(AfterStamp(FForm.LogLines()[0]), "[Main] refused");
  EXPECT_EQ(AfterStamp(FForm.LogLines()[1]), "[Main] Unable to write log file: Cannot open " + Core().FAppPath +
                                                 "Quillmor.log: " + std::strerror(ENOENT));
}

// What cannot be written as the log file is refused at once, never waited on: a folder of
// that name, a FIFO with or without a reader (a FIFO without one held the start-up in
// open() for ever), a device. The program's own lines go on; the failure shows in the
// view once per run of failures, and again after a line has reached the file.
TEST_F(LogTest, ALogFileThatCannotBeWrittenIsReportedOncePerRunOfFailures) {
  struct TCause {
    const char* What;
    std::function<void(const std::string&)> Make;
    const char* Error;
  };
  // Kept outside the lambda that opens it so that the loop can close it; -1 means none is open.
  int reader = -1;
  const TCause causes[] = {
      {"folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, "Is a directory"},
      {"FIFO without a reader", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "No such device or address"},
      {"FIFO with a reader",
       [&reader](const std::string& p) {
         ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
         // Non-blocking, as a plain open for reading would wait for a writer. With a reader
         // present, opening the FIFO for writing can succeed, so the refusal has to come from the
         // file type.
         reader = open(p.c_str(), O_RDONLY | O_NONBLOCK);
         ASSERT_GE(reader, 0);
       },
       "not a regular file"},
      {"link to /dev/null", [](const std::string& p) { ASSERT_EQ(symlink("/dev/null", p.c_str()), 0); },
       "not a regular file"},
  };
  FForm.SetOption(TOption::Log, true);
  for (const TCause& c : causes) {
    SCOPED_TRACE(c.What);
    CloseLog();  // a new run of the log file
    const size_t b = FForm.LogLines().size();
    // Index 0 is the line given to LogLine, in the view before the error was raised; one, the
    // report and two follow it.
    auto view = [&](size_t AIndex) { return AfterStamp(FForm.LogLines().at(b + AIndex)); };
    c.Make(LogPath());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(LogLine("raised to a caller of LogLine"), EInOutError);
    EXPECT_NO_THROW(LogLineOrReport("[Main] one"));
    EXPECT_NO_THROW(LogLineOrReport("[Main] two"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_EQ(FForm.LogLines().size(), b + 4);
    EXPECT_EQ(view(1), "[Main] one");
    EXPECT_EQ(view(2), "[Main] Unable to write log file: Cannot open " + LogPath() + ": " + c.Error);
    EXPECT_EQ(view(3), "[Main] two");  // reported once
    EXPECT_FALSE(HaveLog());
    // Mended: the next line reaches the file, and a later failure is reported anew.
    if (reader >= 0) close(reader);
    reader = -1;
    std::filesystem::remove(LogPath());
    LogLineOrReport("[Main] three");
    EXPECT_EQ(AfterStamp(ReadLines(LogPath()).at(0)), "[Main] three");
    // Removing the name alone would leave the log writing to the open, nameless file; after
    // closing, the next line has to open the path again.
    CloseLog();
    std::filesystem::remove(LogPath());
    c.Make(LogPath());
    // Without its reader this FIFO fails with the other message, so the check below looks just at
    // the start of the report.
    if (reader >= 0) close(reader);
    reader = -1;
    LogLineOrReport("[Main] four");
    // The four lines from before, then three, four and the new report make seven, with the report
    // at index 6.
    ASSERT_EQ(FForm.LogLines().size(), b + 7);
    EXPECT_EQ(view(6).rfind("[Main] Unable to write log file: ", 0), 0u);
    std::filesystem::remove(LogPath());
  }
}
