// The settings file: byte-exact writer, atomic replacement, the loader's rules and a
// save/load round trip. Every test works in a temporary directory of its own.
#include "core/Settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/Access.h"
#include "core/EntryFields.h"
#include "core/FileReplace.h"
#include "core/Log.h"
#include "core/MemoryMainForm.h"
#include "core/Registry.h"
#include "core/ServiceInterface.h"
#include "core/UlvoBase.h"
#include "platform/MainThread.h"
#include "support/NetTestUtil.h"
#include "tests/support/CoreTestUtil.h"

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;
using Kit::ReadFile;
using Kit::WriteFile;
// The UTF-8 byte order mark. Saved files start with it; the loader takes files with or without it.
const std::string Bom = "\xEF\xBB\xBF";

// Counts the update brackets of the list grids.
class TCountingForm : public TMemoryMainForm {
public:
  // The grid's number is the array index: 0 to 2 are the list grids and 3 is the monitor. The call
  // to the base class keeps the form working as usual, so counting changes nothing for the loader.
  void BeginUpdate(TGrid AGrid) override {
    ++Begins[static_cast<int>(AGrid)];
    TMemoryMainForm::BeginUpdate(AGrid);
  }
  void EndUpdate(TGrid AGrid) override {
    ++Ends[static_cast<int>(AGrid)];
    TMemoryMainForm::EndUpdate(AGrid);
  }
  int Begins[4] = {0, 0, 0, 0};
  int Ends[4] = {0, 0, 0, 0};
};

class Settings : public testing::Test {
protected:
  void SetUp() override {
    MainThread::SetMainThread();
    FSavedAppPath = Core().FAppPath;
    Core().FAppPath = FDir.Path() + "/";
    NewForm();
  }
  void TearDown() override {
    ClearLists();
    SetMainForm(nullptr);
    Core().FAppPath = FSavedAppPath;
  }
  void ClearLists() { Core().ClearEntries(); }
  // A fresh window as at start-up: start-up flag set, so reports are log lines.
  void NewForm() {
    FForm = std::make_unique<TCountingForm>();
    FForm->SetStartingUp(true);
    SetMainForm(FForm.get());
  }
  std::string Ini() const { return FDir.Path() + "/Quillmor.ini"; }
  // Log texts without their time stamps.
  Lines Logged() const { return Kit::LogTexts(*FForm); }
  // Files in the directory other than the settings file (left-over temporary files).
  Lines Strays() const {
    Lines r;
    for (const auto& e : fs::directory_iterator(FDir.Path()))
      if (e.path().filename() != "Quillmor.ini") r.push_back(e.path().filename());
    return r;
  }
  Lines Names(TGrid AGrid) const {
    Lines r;
    for (int i = 0; i < FForm->RowCount(AGrid); ++i) r.push_back(FForm->Cell(AGrid, 0, i));
    return r;
  }
  void Load(const std::string& AText) {
    WriteFile(Ini(), AText);
    LoadSettings();
  }

  Kit::TTempDir FDir;
  std::string FSavedAppPath;
  // Owns the form. SetMainForm gets the bare pointer, which is why TearDown has to clear it.
  std::unique_ptr<TCountingForm> FForm;
};

// ---- Writer ----

const std::string DefaultOptions =
    "[Quillmor]\nTop=0\nLeft=0\nPage=0\nTime=hh:nn:ss.zzz\nStart=0\nExit=1\nDelete=1\nMinimize=0\nUpdate=1\n"
    "Log=0\nHTTPS=0\nError=0\n\n";

TEST_F(Settings, NoEntriesGiveTheOptionsSectionAlone) {
  SaveSettings();
  // The options section is written even when there are no entries, with the values a fresh form
  // holds. The comparison covers the byte order mark and the blank line that ends a section.
  EXPECT_EQ(ReadFile(Ini()), Bom + DefaultOptions);
  EXPECT_EQ(Logged(), Lines{"[Main] Settings saved"});
  EXPECT_TRUE(Strays().empty());
}

TEST_F(Settings, WritesEveryKindByteForByte) {
  FForm->SetTop(120);
  FForm->SetLeft(-40);
  FForm->SetActiveTab(3);
  FForm->SetTimeEdit("yyyy-mm-dd hh:nn");
  FForm->SetOption(TOption::Start, true);
  FForm->SetOption(TOption::Exit, false);
  FForm->SetOption(TOption::Error, true);
  ASSERT_EQ(NewPortMapper({.Name = "Dns",
                           .OwnHost = "0.0.0.0",
                           .OwnPort = "5353",
                           .MapHost = "127.0.0.1",
                           .MapPort = "053",
                           .TCP = "0",
                           .UDP = "-1",
                           .Secure = "2",
                           .Enable = "-1",
                           .Queue = "20",
                           .Limit = "4",
                           .Buffer = "32",
                           .Wait = "7"}),
            0);
  ASSERT_EQ(NewProxyServer({.Name = "Web",
                            .Host = "127.0.0.1",
                            .Port = "080",
                            .Five = "-1",
                            .Four = "0",
                            .HTTP = "0",
                            .User = "alice",
                            .Pass = "s3=cr;t",
                            .Secure = "1",
                            .Enable = "0"}),
            0);
  ASSERT_EQ(NewAccessRestriction({.Name = "Deny",
                                  .OwnHost = "0.0.0.0",
                                  .OwnPort = "0",
                                  .RemHost = "10.0.0.5",
                                  .RemPort = "00",
                                  .Enable = "-1",
                                  .Allow = "0"}),
            0);
  ASSERT_EQ(NewProxyServer({.Name = "Http", .Host = "::1", .Port = "3128", .HTTP = "-1"}), 1);

  SaveSettings();
  EXPECT_EQ(ReadFile(Ini()),
            Bom +
                "[Quillmor]\nTop=120\nLeft=-40\nPage=3\nTime=yyyy-mm-dd hh:nn\nStart=1\nExit=0\nDelete=1\n"
                "Minimize=0\nUpdate=1\nLog=0\nHTTPS=0\nError=1\n\n"
                "[Web]\nType=Proxy\nHost=127.0.0.1\nPort=80\nUser=alice\nPass=s3=cr;t\nQueue=15\nLimit=0\n"
                "Buffer=64\nWait=5\nFive=1\nFour=0\nHTTP=0\nSecure=1\nEnable=0\n\n"
                "[Http]\nType=Proxy\nHost=::1\nPort=3128\nUser=\nPass=\nQueue=15\nLimit=0\nBuffer=64\nWait=5\n"
                "Five=1\nFour=1\nHTTP=1\nSecure=0\nEnable=1\n\n"
                "[Dns]\nType=Mapper\nOwnHost=0.0.0.0\nOwnPort=5353\nMapHost=127.0.0.1\nMapPort=53\nQueue=20\n"
                "Limit=4\nBuffer=32\nWait=7\nTCP=0\nUDP=1\nSecure=2\nEnable=1\n\n"
                "[Deny]\nType=Access\nOwnHost=0.0.0.0\nOwnPort=0\nRemHost=10.0.0.5\nRemPort=0\nAllow=0\n"
                "Enable=1\n\n");
  struct stat st {};
  ASSERT_EQ(stat(Ini().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The password is in the owner-only file, never in the log or a list row.
  for (const std::string& l : FForm->LogLines()) EXPECT_EQ(l.find("s3=cr"), std::string::npos) << l;
  for (int row = 0; row < FForm->RowCount(TGrid::Proxy); ++row)
    for (const std::string& cell : FForm->Row(TGrid::Proxy, row)) EXPECT_EQ(cell.find("s3=cr"), std::string::npos);
}

TEST_F(Settings, AnExistingFileBecomesOwnerOnly) {
  WriteFile(Ini(), "old");
  // The mode is set explicitly because the one a new file gets depends on the process's umask.
  // After the save it must not survive, since the file is replaced and not written into.
  ASSERT_EQ(chmod(Ini().c_str(), 0644), 0);
  SaveSettings();
  struct stat st {};
  ASSERT_EQ(stat(Ini().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(Ini()), Bom + DefaultOptions);
}

TEST_F(Settings, ALineBreakInAnyValueIsRefusedAndTheOldFileStays) {
  WriteFile(Ini(), "previous content");
  struct {
    const char* What;
    std::function<void()> Make;
  } cases[] = {
      {"password",
       [] { NewProxyServer({.Name = "Web", .Host = "127.0.0.1", .Port = "80", .User = "u", .Pass = "a\nb"}); }},
      {"user", [] { NewProxyServer({.Name = "Web", .Host = "127.0.0.1", .Port = "80", .User = "a\rb", .Pass = "p"}); }},
      {"name",
       [] {
         NewAccessRestriction(
             {.Name = "Ru\nle", .OwnHost = "0.0.0.0", .OwnPort = "0", .RemHost = "::", .RemPort = "0"});
       }},
      // IsIPv4 lets a final line break through, so a host can carry one.
      {"host", [] { NewProxyServer({.Name = "Web", .Host = "127.0.0.1\n", .Port = "80"}); }},
      {"time pattern", [this] { FForm->SetTimeEdit("hh\r\nnn"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.What);
    c.Make();
    size_t logged = FForm->LogLines().size();
    EXPECT_THROW(SaveSettings(), EIniFormatError);
    EXPECT_EQ(ReadFile(Ini()), "previous content");
    EXPECT_EQ(FForm->LogLines().size(), logged);  // "Settings saved" is not logged
    EXPECT_TRUE(Strays().empty());
    ClearLists();
    FForm->SetTimeEdit("hh:nn:ss.zzz");
  }
  SaveSettings();  // with the offending values gone the file is written again
  EXPECT_EQ(ReadFile(Ini()), Bom + DefaultOptions);
}

TEST_F(Settings, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  WriteFile(Ini(), "previous content");
  ASSERT_EQ(NewProxyServer({.Name = "Web", .Host = "127.0.0.1", .Port = "80"}), 0);
  // A file size limit makes the write of the new content fail half-way.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  try {
    SaveSettings();
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EFBIG);
    EXPECT_NE(std::string(e.what()).find("Unable to write settings file " + Ini()), std::string::npos) << e.what();
  }
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(ReadFile(Ini()), "previous content");
  EXPECT_TRUE(Strays().empty());
  EXPECT_TRUE(Logged().empty());
}

TEST_F(Settings, ARenameThatFailsLeavesTheTargetAsItWas) {
  // A directory in the file's place cannot be replaced by a file.
  fs::create_directory(Ini());
  // This file shows afterwards that the folder was neither emptied nor made anew.
  WriteFile(Ini() + "/inside", "x");
  // POSIX rename does not put a file over a directory. The save has to pass that failure on,
  // remove its temporary file and leave out the "Settings saved" line.
  EXPECT_THROW(SaveSettings(), std::system_error);
  EXPECT_TRUE(fs::is_directory(Ini()));
  EXPECT_EQ(ReadFile(Ini() + "/inside"), "x");
  EXPECT_TRUE(Strays().empty());
  EXPECT_TRUE(Logged().empty());
}

TEST_F(Settings, AMissingDirectoryIsAnError) {
  Core().FAppPath = FDir.Path() + "/missing/";
  EXPECT_THROW(SaveSettings(), std::system_error);
  EXPECT_TRUE(Logged().empty());
}

// ---- Loader ----

TEST_F(Settings, NoFileChangesNothingAndLogsNothing) {
  // A missing file is the normal state of a first start, so it is not an error. The zero counts
  // show that the loader returned without opening an update bracket or touching the time field.
  LoadSettings();
  EXPECT_TRUE(FForm->LogLines().empty());
  EXPECT_FALSE(FForm->StoredPosition());
  EXPECT_EQ(FForm->TimeEditTypingCalls(), 0);
  EXPECT_EQ(FForm->Begins[0], 0);
}

TEST_F(Settings, AnUnreadableFileIsAnErrorBeforeAnythingChanges) {
  // A folder exists but cannot be read as a file. This must not pass for a missing file, or the
  // program would start with defaults as if nothing had been saved.
  fs::create_directory(Ini());
  EXPECT_THROW(LoadSettings(), std::system_error);
  EXPECT_TRUE(FForm->LogLines().empty());
  EXPECT_FALSE(FForm->StoredPosition());
}

// Loading looks each new entry's conflicts up instead of comparing it with every earlier
// one: 60,000 rules load in seconds (a check of every pair took minutes).
TEST_F(Settings, SixtyThousandRulesLoadInUnderFiveSeconds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int Rules = 20000;  // each step is several times slower; every pair would still take far longer
#else
  constexpr int Rules = 60000;
#endif
  std::string text = "[Quillmor]\nUpdate=0\n";
  for (int i = 0; i < Rules; ++i) {
    text += "[Rule" + std::to_string(i) + "]\nType=Access\nOwnHost=10." + std::to_string(i / 256 % 256) + "." +
            std::to_string(i % 256) + ".1\nOwnPort=" + std::to_string(i / 65536) + "\nRemHost=0.0.0.0\nRemPort=0\n";
  }
  // The last one repeats the first rule's address: still found and refused.
  text += "[Again]\nType=Access\nOwnHost=10.0.0.1\nOwnPort=00\nRemHost=0.0.0.0\nRemPort=0\n";
  WriteFile(Ini(), text);
  const auto start = std::chrono::steady_clock::now();
  LoadSettings();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(Core().Rules().size(), size_t(Rules));
  EXPECT_EQ(FForm->RowCount(TGrid::Access), Rules);
  EXPECT_EQ(Logged(), (Lines{"[Main] Specified port conflicts with existing access restriction: Rule0",
                             "[Main] Settings loaded"}));
}

// A file in the settings file's place that is no regular file, or far too big, is
// refused at once like an unreadable one: nothing changes, nothing is logged, the thing
// itself stays as it was.
TEST_F(Settings, NoRegularFileOrOneOver64MiBIsRefusedLikeAnUnreadableOne) {
  struct RefuseCase {
    const char* What;
    std::function<void(const std::string&)> Make;
    int Error;
  };
  const RefuseCase cases[] = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, EINVAL},
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }, EINVAL},
      {"65 MiB file",
       [](const std::string& p) {
         WriteFile(p, "[Quillmor]\nPage=2\n");
         ASSERT_EQ(truncate(p.c_str(), 65 * 1024 * 1024), 0);
       },
       EFBIG},
  };
  for (const RefuseCase& c : cases) {
    SCOPED_TRACE(c.What);
    fs::remove(Ini());
    NewForm();
    c.Make(Ini());
    const auto start = std::chrono::steady_clock::now();
    try {
      LoadSettings();
      ADD_FAILURE() << "loaded";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.Error);
      EXPECT_NE(std::string(e.what()).find("Unable to read settings file " + Ini()), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(FForm->LogLines().empty());
    EXPECT_FALSE(FForm->StoredPosition());
    EXPECT_EQ(FForm->Begins[0], 0);
  }
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Ini())) || fs::is_regular_file(Ini()));
}

TEST_F(Settings, AFileOfExactly64MiBAndALinkToARegularFileLoad) {
  std::string text = "[Quillmor]\nPage=2\n[Web]\nType=Proxy\nHost=127.0.0.1\nPort=8080\n;";
  text.resize(64 * 1024 * 1024, 'x');
  fs::create_directory(FDir.Path() + "/dotfiles");
  WriteFile(FDir.Path() + "/dotfiles/quillmor.ini", text);
  ASSERT_EQ(symlink("dotfiles/quillmor.ini", Ini().c_str()), 0);
  LoadSettings();
  EXPECT_EQ(FForm->ActiveTab(), 2);
  EXPECT_EQ(Names(TGrid::Proxy), Lines{"Web"});
  EXPECT_EQ(Logged(), Lines{"[Main] Settings loaded"});
}

// A save through a symbolic link (settings kept in a dotfiles folder) replaces the
// link's final target, beside which its temporary file was; the links stay.
TEST_F(Settings, ASaveReplacesTheLinksTargetAndKeepsTheLink) {
  fs::create_directory(FDir.Path() + "/dotfiles");
  fs::create_directory(FDir.Path() + "/dotfiles/real");
  WriteFile(FDir.Path() + "/dotfiles/real/quillmor.ini", "old");
  // Two links: a relative one to a link that names the file absolutely.
  ASSERT_EQ(symlink((FDir.Path() + "/dotfiles/real/quillmor.ini").c_str(), (FDir.Path() + "/dotfiles/current").c_str()),
            0);
  ASSERT_EQ(symlink("dotfiles/current", Ini().c_str()), 0);
  ASSERT_EQ(NewProxyServer({.Name = "Web", .Host = "127.0.0.1", .Port = "80"}), 0);
  SaveSettings();
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Ini())));
  EXPECT_EQ(fs::read_symlink(Ini()), "dotfiles/current");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(FDir.Path() + "/dotfiles/current")));
  const std::string saved = ReadFile(FDir.Path() + "/dotfiles/real/quillmor.ini");
  EXPECT_EQ(saved, FormatIni(BuildSettingsDocument()));
  EXPECT_NE(saved.find("[Web]\n"), std::string::npos);
  EXPECT_EQ(fs::status(FDir.Path() + "/dotfiles/real/quillmor.ini").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  Lines real;
  for (const auto& e : fs::directory_iterator(FDir.Path() + "/dotfiles/real")) real.push_back(e.path().filename());
  EXPECT_EQ(real, Lines{"quillmor.ini"});
  Lines strays = Strays();
  std::sort(strays.begin(), strays.end());
  EXPECT_EQ(strays, Lines{"dotfiles"});
}

// A save cut short (kill -9 before its rename) leaves its temporary file, the whole
// settings with the passwords; the next start removes exactly such files.
TEST_F(Settings, TheStartRemovesTemporaryFilesOfAnInterruptedSave) {
  fs::create_directory(FDir.Path() + "/dotfiles");
  ASSERT_EQ(symlink("dotfiles/quillmor.ini", Ini().c_str()), 0);
  WriteFile(FDir.Path() + "/dotfiles/quillmor.ini", "[Quillmor]\nPage=1\n");
  const Lines leftovers = {"quillmor.ini.tmp-Ab12Cd", "quillmor.ini.tmp-zzzzzz"};
  const Lines kept = {"quillmor.ini.tmp-Ab12C", "quillmor.ini.tmp-Ab12Cde", "quillmor.ini.tmp-Ab-2Cd",
                      "quillmor.ini.backup",    "other.ini.tmp-Ab12Cd",     "quillmor.ini.tmp-Dir123",
                      "quillmor.ini.tmp-Lnk123"};
  for (const std::string& n : leftovers) WriteFile(FDir.Path() + "/dotfiles/" + n, "[Web]\nPass=secret\n");
  for (const std::string& n : kept)
    if (n != "quillmor.ini.tmp-Dir123" && n != "quillmor.ini.tmp-Lnk123")
      WriteFile(FDir.Path() + "/dotfiles/" + n, "x");
  fs::create_directory(FDir.Path() + "/dotfiles/quillmor.ini.tmp-Dir123");
  ASSERT_EQ(symlink("other.ini.tmp-Ab12Cd", (FDir.Path() + "/dotfiles/quillmor.ini.tmp-Lnk123").c_str()), 0);
  // Only the final target's folder counts: the same name beside the link stays.
  WriteFile(FDir.Path() + "/quillmor.ini.tmp-Ab12Cd", "x");
  LoadSettings();
  EXPECT_EQ(FForm->ActiveTab(), 1);
  Lines left;
  for (const auto& e : fs::directory_iterator(FDir.Path() + "/dotfiles")) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  Lines expected = kept;
  expected.push_back("quillmor.ini");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(fs::exists(FDir.Path() + "/quillmor.ini.tmp-Ab12Cd"));
}

// The names the save gives its temporary files are the ones the start removes.
TEST_F(Settings, TheSavesTemporaryFileHasTheNameTheStartRemoves) {
  // A size limit stops the save after its temporary file was made; a child process is
  // killed there, as by kill -9, so the file stays.
  ASSERT_EQ(NewProxyServer({.Name = "Web", .Host = "127.0.0.1", .Port = "80", .Secure = "secret"}), 0);
  Kit::TChildOptions inherit;
  inherit.In = Kit::TChildOptions::TIn::Null;
  inherit.Out = Kit::TChildOptions::TOut::Inherit;
  inherit.DefaultSignals = false;
  Kit::TChild child = Kit::TChild::Fork(
      [] {
        signal(SIGXFSZ, SIG_DFL);  // the size limit kills the child in its write
        struct rlimit noCore {};
        setrlimit(RLIMIT_CORE, &noCore);
        struct rlimit small {};
        getrlimit(RLIMIT_FSIZE, &small);
        small.rlim_cur = 10;
        setrlimit(RLIMIT_FSIZE, &small);
        try {
          SaveSettings();
        } catch (...) {
        }
        return 0;
      },
      inherit);
  ASSERT_GT(child.Pid(), 0);
  ASSERT_TRUE(child.WaitExit(std::chrono::seconds(60)));
  ASSERT_TRUE(WIFSIGNALED(child.WaitStatus()));
  ASSERT_EQ(Strays().size(), 1u);
  NewForm();
  ClearLists();
  LoadSettings();
  EXPECT_TRUE(Strays().empty());
}

// One file text and all that loading it may leave behind. An empty list means the grid has to stay
// empty, so a section skipped without a log line is checked as strictly as one refused with a
// message.
struct LoadCase {
  const char* What;
  std::string Text;
  Lines Logged;  // after the time stamp; "[Main] Settings loaded" is always last
  Lines Proxies;  // names in the proxy list grid
  Lines Mappers;
  Lines Rules;
};

// Joins the fixture with the case table, so each case gets its own folder, form and lists.
class SettingsLoad : public Settings, public testing::WithParamInterface<LoadCase> {};

TEST_P(SettingsLoad, FollowsTheLoaderRules) {
  const LoadCase& c = GetParam();
  Load(c.Text);
  Lines expected = c.Logged;
  expected.push_back("[Main] Settings loaded");
  EXPECT_EQ(Logged(), expected);
  EXPECT_EQ(Names(TGrid::Proxy), c.Proxies);
  EXPECT_EQ(Names(TGrid::Mapper), c.Mappers);
  EXPECT_EQ(Names(TGrid::Access), c.Rules);
  // One update bracket per list grid, none for the monitor.
  for (int g = 0; g < 3; ++g) {
    // The bracket surrounds the whole load and not each entry, and it is opened even when no
    // section yields a row.
    EXPECT_EQ(FForm->Begins[g], 1);
    EXPECT_EQ(FForm->Ends[g], 1);
  }
  EXPECT_EQ(FForm->Begins[3], 0);
}

// Stops before the port, so a case can add a valid one, a bad one or none.
const std::string P = "Type=Proxy\nHost=127.0.0.1\n";

// Two kinds of failure are told apart. Sections without a Type, without a required key, without a
// name or with a name already seen are skipped silently; an unknown Type or a value refused by the
// checks is logged. Section names and keys ignore letter case and outer blanks of a name are
// trimmed, so "[ web ]" repeats "[Web]". The value of Type is compared exactly, so "proxy" is
// unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsLoad,
    testing::Values(
        LoadCase{"one of each",
                 Bom + "[Web]\n" + P +
                     "Port=8080\n\n[Dns]\nType=Mapper\nOwnHost=0.0.0.0\nOwnPort=53\n"
                     "MapHost=127.0.0.1\nMapPort=5353\n\n[Deny]\nType=Access\nOwnHost=0.0.0.0\nOwnPort=0\n"
                     "RemHost=10.0.0.5\nRemPort=0\n\n",
                 {},
                 {"Web"},
                 {"Dns"},
                 {"Deny"}},
        LoadCase{"CR LF without BOM",
                 "[Web]\r\n"
                 "Type=Proxy\r\nHost=127.0.0.1\r\nPort=8080\r\n\r\n",
                 {},
                 {"Web"},
                 {},
                 {}},
        LoadCase{"keys in other letter case", "[Web]\ntype=Proxy\nhost=127.0.0.1\nPORT=8080\n", {}, {"Web"}, {}, {}},
        LoadCase{"options section in other case, no Type", "[quillmor]\nTop=5\n", {}, {}, {}, {}},
        LoadCase{"options section in other case, as a proxy",
                 "[quillmor]\n" + P + "Port=80\n",
                 {"[Main] Proxy server name is reserved: quillmor"},
                 {},
                 {},
                 {}},
        LoadCase{"Type in other case",
                 "[Web]\nType=proxy\nHost=127.0.0.1\nPort=80\n",
                 {"[Main] Unknown settings section type detected: proxy"},
                 {},
                 {},
                 {}},
        LoadCase{"empty Type",
                 "[Web]\nType=\nHost=127.0.0.1\nPort=80\n",
                 {"[Main] Unknown settings section type detected: "},
                 {},
                 {},
                 {}},
        LoadCase{"no Type", "[Web]\nHost=127.0.0.1\nPort=80\n", {}, {}, {}, {}},
        LoadCase{"required Port absent", "[Web]\n" + P, {}, {}, {}, {}},
        LoadCase{"required keys of a mapper absent",
                 "[M]\nType=Mapper\nOwnHost=0.0.0.0\nOwnPort=53\nMapHost=127.0.0.1\n",
                 {},
                 {},
                 {},
                 {}},
        LoadCase{"required keys of a rule absent",
                 "[R]\nType=Access\nOwnHost=0.0.0.0\nOwnPort=0\nRemHost=::\n",
                 {},
                 {},
                 {},
                 {}},
        LoadCase{"port refused by the check",
                 "[Web]\n" + P + "Port=abc\n",
                 {"[Main] Invalid proxy server port number specified: abc"},
                 {},
                 {},
                 {}},
        LoadCase{"duplicate section in other case",
                 "[Web]\n" + P + "Port=80\n[web]\n" + P + "Port=81\n",
                 {},
                 {"Web"},
                 {},
                 {}},
        LoadCase{"proxy then a mapper on its address",
                 "[Web]\n" + P +
                     "Port=80\n[Map]\nType=Mapper\nOwnHost=127.0.0.1\nOwnPort=80\nMapHost=1.1.1.1\n"
                     "MapPort=80\n",
                 {"[Main] Specified port conflicts with existing proxy server: Web"},
                 {"Web"},
                 {},
                 {}},
        LoadCase{"names conflicting across kinds",
                 "[Web]\n" + P + "Port=80\n[WEB]\n" + P +
                     "Port=81\n[ web ]\nType=Access\nOwnHost=::\nOwnPort=0\n"
                     "RemHost=::\nRemPort=0\n",
                 {},
                 {"Web"},
                 {},
                 {}},
        LoadCase{"comments and unknown keys",
                 "; saved by hand\n[Web]\n;Port=1\n" + P + "Port=80\nColour=blue\n",
                 {},
                 {"Web"},
                 {},
                 {}},
        LoadCase{"empty section name", "[ ]\n" + P + "Port=80\n", {}, {}, {}, {}},
        LoadCase{"refused lines come before the loaded line, in file order",
                 "[A]\nType=X\n[B]\nType=Proxy\nHost=nohost\nPort=1\n[C]\nType=Y\n",
                 {"[Main] Unknown settings section type detected: X",
                  "[Main] Invalid proxy server IP address specified: nohost",
                  "[Main] Unknown settings section type detected: Y"},
                 {},
                 {},
                 {}},
        LoadCase{"sections in file order make the list order",
                 "[Z]\n" + P + "Port=2\n[A]\n" + P + "Port=1\n[M]\n" + P + "Port=3\n",
                 {},
                 {"Z", "A", "M"},
                 {},
                 {}}));

TEST_F(Settings, OptionsAndTheirReadings) {
  Load(
      "[Quillmor]\nTop=$10\nLeft=-7\nPage=4\nTime=hh 'h'\nStart=5\nExit=0\nDelete=true\nMinimize=1\n"
      "Update=0x0\nLog=\nHTTPS=1\nError=x1\n");
  EXPECT_TRUE(FForm->StoredPosition());
  EXPECT_EQ(FForm->Top(), 16);
  EXPECT_EQ(FForm->Left(), -7);
  EXPECT_EQ(FForm->ActiveTab(), 4);
  EXPECT_EQ(FForm->TimeEdit(), "hh 'h'");
  EXPECT_EQ(Core().FTimeFormat.Value(), "hh 'h'");
  EXPECT_EQ(FForm->TimeEditTypingCalls(), 1);
  EXPECT_TRUE(FForm->Option(TOption::Start));
  EXPECT_FALSE(FForm->Option(TOption::Exit));
  EXPECT_TRUE(FForm->Option(TOption::Delete));  // "true" is unreadable: kept
  EXPECT_TRUE(FForm->Option(TOption::Minimize));
  EXPECT_FALSE(FForm->Option(TOption::Update));
  EXPECT_FALSE(FForm->Option(TOption::Log));  // empty: kept
  EXPECT_TRUE(FForm->Option(TOption::HTTPS));
  EXPECT_TRUE(Core().FLogHTTPS.Value());
  EXPECT_FALSE(FForm->Option(TOption::Error));  // a bare "x" prefix is no option number
}

TEST_F(Settings, OptionDefaultsAndOddValues) {
  // Values other than 0 show that an unreadable Top keeps the old position and is not read as 0.
  FForm->SetTop(33);
  FForm->SetLeft(44);
  Load("[Quillmor]\nTop=abc\nLeft= 5\nPage=9\nTime=\n");
  EXPECT_EQ(FForm->Top(), 33);
  EXPECT_EQ(FForm->Left(), 5);  // the reader trims values
  // Page 4 is accepted in the test above, while 9 here and -1 below fall back to the first tab.
  EXPECT_EQ(FForm->ActiveTab(), 0);
  // A Time key with nothing behind it is applied as an empty pattern, unlike an absent key, which
  // keeps the old one.
  EXPECT_EQ(FForm->TimeEdit(), "");
  NewForm();
  Load("[Quillmor]\nTop=0X1f\nPage=-1\n");
  EXPECT_EQ(FForm->Top(), 31);
  EXPECT_EQ(FForm->ActiveTab(), 0);
  EXPECT_EQ(FForm->TimeEdit(), "hh:nn:ss.zzz");  // no Time key: kept
  EXPECT_EQ(FForm->TimeEditTypingCalls(), 1);
}

TEST_F(Settings, OptionIntegerReadings) {
  // The whole text has to be a number that fits 32 bits, so 99999999999 fails. " 1" is refused
  // here although " 5" loads from a file, because the file reader trims values before they get
  // this far.
  struct {
    std::string Text;
    bool Ok;
    int32_t Value;
  } cases[] = {{"12", true, 12},   {"-3", true, -3},  {"$1F", true, 31},        {"0x10", true, 16}, {"0X10", true, 16},
               {"x10", false, 0},  {"X10", false, 0}, {"", false, 0},           {"1 ", false, 0},   {" 1", false, 0},
               {"true", false, 0}, {"1.5", false, 0}, {"99999999999", false, 0}};
  for (const auto& c : cases) {
    int32_t v = 0;
    EXPECT_EQ(ReadOptionInteger(c.Text, v), c.Ok) << c.Text;
    if (c.Ok) {
      EXPECT_EQ(v, c.Value) << c.Text;
    }
  }
}

TEST_F(Settings, EntryReadingsThroughTheRegistry) {
  Load(
      "[A]\nType=Proxy\nHost=127.0.0.1\nPort=080\nEnable=true\nQueue=abc\nHTTP=1\n"
      "[B]\nType=Proxy\nHost=127.0.0.1\nPort=81\nEnable=0\nFive=0\nFour=yes\n"
      "[C]\nType=Mapper\nOwnHost=::\nOwnPort=99\nMapHost=127.0.0.1\nMapPort=98\nTCP=0\nBuffer=-5\n");
  ASSERT_EQ(Core().Proxies().size(), 2u);
  EXPECT_EQ(Core().Proxies()[0]->Port().Value(), 80);
  EXPECT_TRUE(Core().Proxies()[0]->IsEnable().Value());
  EXPECT_EQ(Core().Proxies()[0]->Queue().Value(), 15);
  EXPECT_TRUE(Core().Proxies()[0]->IsHTTP().Value());
  EXPECT_FALSE(Core().Proxies()[1]->IsEnable().Value());
  EXPECT_FALSE(Core().Proxies()[1]->IsFive().Value());
  EXPECT_TRUE(Core().Proxies()[1]->IsFour().Value());
  ASSERT_EQ(Core().Mappers().size(), 1u);
  EXPECT_FALSE(Core().Mappers()[0]->IsTCP().Value());
  EXPECT_EQ(Core().Mappers()[0]->Buffer().Value(), -5);  // no range here
  EXPECT_EQ(FForm->Row(TGrid::Proxy, 0), (Lines{"A", "127.0.0.1", "080", "HTTPS", "Y"}));
  // The port is held as 80 and written as 80.
  SaveSettings();
  EXPECT_NE(ReadFile(Ini()).find("[A]\nType=Proxy\nHost=127.0.0.1\nPort=80\n"), std::string::npos);
}

// A section with a value other than the default for every key of a kind's table: each
// key must reach a holder of its own and come back under its own name.
template <typename TTexts, typename TEntry>
TIniSection EverySetting(const char* AName, const char* AType, std::span<const TEntryField<TTexts, TEntry>> AFields,
                         int ABase) {
  TIniSection s;
  s.Name = AName;
  s.Add("Type", AType);
  int n = ABase;
  for (const auto& f : AFields) {
    ++n;
    if (f.Key == nullptr) continue;
    switch (f.Type) {
      case TFieldType::Text: s.Add(f.Key, f.Required ? "127.0.0." + std::to_string(n) : "t" + std::to_string(n)); break;
      case TFieldType::Port: s.Add(f.Key, std::to_string(1000 + n)); break;
      case TFieldType::Integer: s.Add(f.Key, std::to_string(f.Default + 10 + n)); break;
      case TFieldType::Switch: s.Add(f.Key, f.Default != 0 ? "0" : "1"); break;
    }
  }
  return s;
}

TEST_F(Settings, EveryKeyOfEachKindReachesItsOwnHolderAndComesBack) {
  TIniDocument doc;
  doc.Sections.push_back(EverySetting("P", "Proxy", ProxyFields(), 0));
  doc.Sections.push_back(EverySetting("M", "Mapper", MapperFields(), 20));
  doc.Sections.push_back(EverySetting("A", "Access", AccessFields(), 40));
  ApplySettings(doc);
  ASSERT_EQ(Core().Proxies().size(), 1u);
  ASSERT_EQ(Core().Mappers().size(), 1u);
  ASSERT_EQ(Core().Rules().size(), 1u);
  const TIniDocument saved = BuildSettingsDocument();
  ASSERT_EQ(saved.Sections.size(), 4u);
  for (size_t i = 0; i < doc.Sections.size(); ++i) {
    SCOPED_TRACE(doc.Sections[i].Name);
    const TIniSection& back = saved.Sections[i + 1];
    EXPECT_EQ(back.Name, doc.Sections[i].Name);
    ASSERT_EQ(back.Entries.size(), doc.Sections[i].Entries.size());
    for (size_t k = 0; k < back.Entries.size(); ++k) {
      EXPECT_EQ(back.Entries[k].Key, doc.Sections[i].Entries[k].Key);
      EXPECT_EQ(back.Entries[k].Value, doc.Sections[i].Entries[k].Value) << back.Entries[k].Key;
    }
  }
  // The prediction of a save is what the save makes of these sections.
  TIniDocument entries = saved;
  entries.Sections.erase(entries.Sections.begin());
  EXPECT_EQ(PredictedSaveSize(doc) - PredictedSaveSize(TIniDocument{}), FormatIni(entries).size() - 3);
}

TEST_F(Settings, SaveAndLoadRoundTrip) {
  FForm->SetTop(7);
  FForm->SetLeft(8);
  FForm->SetActiveTab(2);
  FForm->SetTimeEdit("hh:nn");
  FForm->SetOption(TOption::Log, true);
  FForm->SetOption(TOption::Delete, false);
  // Created in mixed order: after the load, proxies come first in the monitor.
  ASSERT_GE(NewPortMapper({.Name = "Map",
                           .OwnHost = "0.0.0.0",
                           .OwnPort = "9000",
                           .MapHost = "127.0.0.1",
                           .MapPort = "22",
                           .TCP = "-1",
                           .UDP = "0",
                           .Secure = "2",
                           .Enable = "0",
                           .Queue = "3",
                           .Limit = "4",
                           .Buffer = "8",
                           .Wait = "9"}),
            0);
  ASSERT_GE(NewProxyServer({.Name = " Web ",
                            .Host = "127.0.0.1",
                            .Port = "8080",
                            .Five = "0",
                            .Four = "-1",
                            .HTTP = "0",
                            .User = "bob",
                            .Pass = "pw with blanks",
                            .Secure = "4",
                            .Enable = "-1",
                            .Queue = "16",
                            .Limit = "100",
                            .Buffer = "256",
                            .Wait = "1"}),
            0);
  ASSERT_GE(NewAccessRestriction({.Name = "Allow1",
                                  .OwnHost = "127.0.0.1",
                                  .OwnPort = "8080",
                                  .RemHost = "127.0.0.2",
                                  .RemPort = "5000",
                                  .Enable = "0",
                                  .Allow = "-1"}),
            0);
  ASSERT_GE(NewAccessRestriction({.Name = "DenyAll",
                                  .OwnHost = "::",
                                  .OwnPort = "0",
                                  .RemHost = "::",
                                  .RemPort = "0",
                                  .Enable = "-1",
                                  .Allow = "0"}),
            0);
  ASSERT_GE(NewProxyServer({.Name = "Http", .Host = "::", .Port = "3128", .HTTP = "1"}), 0);
  SaveSettings();
  const std::string first = ReadFile(Ini());

  ClearLists();
  NewForm();
  LoadSettings();
  EXPECT_EQ(Names(TGrid::Monitor), (Lines{"Web", "Http", "Map"}));
  EXPECT_EQ(Names(TGrid::Proxy), (Lines{"Web", "Http"}));  // blanks around a name are not kept
  EXPECT_EQ(Names(TGrid::Access), (Lines{"Allow1", "DenyAll"}));
  EXPECT_EQ(FForm->Top(), 7);
  EXPECT_EQ(FForm->Left(), 8);
  EXPECT_EQ(FForm->ActiveTab(), 2);
  EXPECT_EQ(FForm->TimeEdit(), "hh:nn");
  EXPECT_TRUE(FForm->Option(TOption::Log));
  EXPECT_FALSE(FForm->Option(TOption::Delete));
  IProxyServer& web = *Core().Proxies()[0];
  EXPECT_EQ(web.Pass().Value(), "pw with blanks");
  EXPECT_EQ(web.User().Value(), "bob");
  EXPECT_EQ(web.Secure().Value(), 4);
  EXPECT_EQ(web.Queue().Value(), 16);
  EXPECT_EQ(web.Limit().Value(), 100);
  EXPECT_EQ(web.Buffer().Value(), 256);
  EXPECT_EQ(web.Wait().Value(), 1);
  EXPECT_FALSE(web.IsFive().Value());
  IPortMapper& map = *Core().Mappers()[0];
  EXPECT_FALSE(map.IsEnable().Value());
  EXPECT_FALSE(map.IsUDP().Value());
  EXPECT_EQ(map.MapPort().Value(), 22);
  EXPECT_EQ(Core().Rules()[0]->RemPort().Value(), 5000);
  EXPECT_FALSE(Core().Rules()[0]->IsEnable().Value());
  EXPECT_FALSE(Core().Rules()[1]->IsAllow().Value());

  // Saving what was loaded writes the same bytes (but for the trimmed name).
  SaveSettings();
  std::string expected = first;
  expected.replace(expected.find("[ Web ]"), 7, "[Web]");
  EXPECT_EQ(ReadFile(Ini()), expected);
}

TEST_F(Settings, UnknownSectionsAndCommentsAreGoneAfterASave) {
  Load(Bom + "; comment\n[Web]\n" + P + "Port=80\nExtra=1\n[Odd]\nType=Other\n[NoType]\nk=v\n");
  // The file is built anew from the lists and the form, not edited in place, so text the loader
  // did not take in has nowhere to survive.
  SaveSettings();
  std::string text = ReadFile(Ini());
  EXPECT_EQ(text.find("comment"), std::string::npos);
  EXPECT_EQ(text.find("Extra"), std::string::npos);
  EXPECT_EQ(text.find("[Odd]"), std::string::npos);
  EXPECT_EQ(text.find("[NoType]"), std::string::npos);
  EXPECT_NE(text.find("[Web]\nType=Proxy\n"), std::string::npos);
}

}  // namespace

// ---- A log file that cannot be written ----

// With "Log to file" on and Quillmor.log a folder, the load's lines fail to reach the
// file: the load still makes every section after an unknown one, ends with "Settings
// loaded", and a save that succeeds is no failure; the view tells of the log once.
TEST_F(Settings, AnUnwritableLogCutsNeitherALoadNorASave) {
  CloseLog();  // a run of the log file of its own
  fs::create_directory(FDir.Path() + "/Quillmor.log");
  Load(
      "[Quillmor]\nLog=1\nStart=1\n"
      "[Odd]\nType=proxy\n"
      "[Web]\nType=Proxy\nHost=127.0.0.1\nPort=80\n"
      "[Dns]\nType=Mapper\nOwnHost=0.0.0.0\nOwnPort=53\nMapHost=127.0.0.1\nMapPort=5353\n"
      "[Deny]\nType=Access\nOwnHost=0.0.0.0\nOwnPort=0\nRemHost=10.0.0.5\nRemPort=0\n");
  EXPECT_EQ(Names(TGrid::Proxy), Lines{"Web"});
  EXPECT_EQ(Names(TGrid::Mapper), Lines{"Dns"});
  EXPECT_EQ(Names(TGrid::Access), Lines{"Deny"});
  const std::string report =
      "[Main] Unable to write log file: Cannot open " + FDir.Path() + "/Quillmor.log: " + std::strerror(EISDIR);
  EXPECT_EQ(Logged(),
            (Lines{"[Main] Unknown settings section type detected: proxy", report, "[Main] Settings loaded"}));
  EXPECT_NO_THROW(SaveSettings());
  EXPECT_NE(ReadFile(Ini()).find("[Deny]\nType=Access\n"), std::string::npos);
  EXPECT_EQ(Logged().back(), "[Main] Settings saved");
  FForm->SetOption(TOption::Log, false);
  CloseLog();
}

// ---- Size: every file that loads saves into one that loads again ----

namespace {

// Minimal access rules as a user would write them by hand: the writer adds Allow, Enable
// and an empty line to each.
std::string MinimalRules(int ACount) {
  std::string text = "[Quillmor]\nUpdate=0\n";
  text.reserve(static_cast<size_t>(ACount) * 80);
  for (int i = 0; i < ACount; ++i) {
    text += "[Rule" + std::to_string(i) + "]\nType=Access\nOwnHost=10." + std::to_string(i / 256 % 256) + "." +
            std::to_string(i % 256) + ".1\nOwnPort=" + std::to_string(i / 65536) + "\nRemHost=0.0.0.0\nRemPort=0\n";
  }
  return text;
}

}  // namespace

// 200,000 minimal rules are about 15 MiB and are saved as about 18 MiB: that file loads
// again (the reader used to refuse anything over 16 MiB), through a second start.
TEST_F(Settings, TwoHundredThousandMinimalRulesSurviveTwoStarts) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int Rules = 50000;
#else
  constexpr int Rules = 200000;
#endif
  const std::string text = MinimalRules(Rules);
  Load(text);
  ASSERT_EQ(Core().Rules().size(), size_t(Rules));
  SaveSettings();
  const std::string saved = ReadFile(Ini());
  EXPECT_GT(saved.size(), text.size());
  if (Rules == 200000) {
    EXPECT_GT(text.size(), 14u * 1024 * 1024);
    EXPECT_GT(saved.size(), 18u * 1024 * 1024);
  }
  // The second start.
  ClearLists();
  NewForm();
  LoadSettings();
  EXPECT_EQ(Core().Rules().size(), size_t(Rules));
  EXPECT_EQ(FForm->RowCount(TGrid::Access), Rules);
  EXPECT_EQ(Logged(), Lines{"[Main] Settings loaded"});
  SaveSettings();
  EXPECT_EQ(ReadFile(Ini()).size(), saved.size());
}

// The limit holds for what the writer would make of the file, not only for the file:
// hand-written proxy sections of 30-odd bytes grow by the 86 bytes of keys they leave out.
// Such a file is refused before anything changes, and what loads predicts its save.
TEST_F(Settings, AFileWhoseSaveWouldBeOver64MiBIsRefusedAndAPredictionHoldsForEveryKind) {
  std::string text;
  for (int i = 0; i < 600000; ++i) text += "[p" + std::to_string(i) + "]\rType=Proxy\rHost=::\rPort=1\r";
  ASSERT_LT(text.size(), 64u * 1024 * 1024);
  WriteFile(Ini(), text);
  try {
    LoadSettings();
    ADD_FAILURE() << "loaded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EFBIG);
    EXPECT_NE(std::string(e.what()).find("Unable to read settings file " + Ini()), std::string::npos);
  }
  EXPECT_TRUE(Core().Proxies().empty());
  EXPECT_TRUE(FForm->LogLines().empty());

  // Every kind with its optional keys left out, odd number forms and a name that is no
  // UTF-8: the prediction covers the save, and a saved file predicts no more than it did.
  const std::string small =
      "[Quillmor]\nTime=hh:nn\n[Web]\nType=Proxy\nHost=127.0.0.1\nPort=$50\nUser=u\nPass=p\nQueue=x\n"
      "[Dns]\nType=Mapper\nOwnHost=::\nOwnPort=+53\nMapHost=127.0.0.1\nMapPort=0x35\nLimit=-7\n"
      "[Caf\xE9]\nType=Access\nOwnHost=0.0.0.0\nOwnPort=0\nRemHost=10.0.0.5\nRemPort=00\n"
      "[Skipped]\nType=Proxy\nHost=127.0.0.1\n";
  Load(small);
  SaveSettings();
  const std::string saved = ReadFile(Ini());
  const size_t predicted = PredictedSaveSize(ParseIni(small));
  EXPECT_GE(predicted, saved.size());
  EXPECT_LE(predicted, saved.size() + 2 * 11);  // only Top and Left may be wider
  EXPECT_EQ(PredictedSaveSize(ParseIni(saved)), predicted);
}

// ---- Names that are not UTF-8 ----

// The window, the dialogs and the log take only UTF-8: such a name is loaded as the
// window shows it (each stray byte as U+FFFD), with a line naming it, so that the entry
// is found under the name in its rows; the next save writes that name.
TEST_F(Settings, ANameThatIsNoUtf8IsLoadedAsItsValidFormWithALine) {
  Load(
      "[Caf\xE9]\nType=Proxy\nHost=127.0.0.1\nPort=80\n"
      "[Ok\xC3\xA9]\nType=Mapper\nOwnHost=0.0.0.0\nOwnPort=53\nMapHost=127.0.0.1\nMapPort=5353\n"
      "[\xF0\x9F\x98]\nType=Access\nOwnHost=0.0.0.0\nOwnPort=0\nRemHost=10.0.0.5\nRemPort=0\n"
      "[Bad\xFF]\n");
  const std::string cafe = "Caf\xEF\xBF\xBD";
  const std::string cut = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";  // a four-byte sequence cut short
  EXPECT_EQ(Names(TGrid::Proxy), Lines{cafe});
  EXPECT_EQ(Names(TGrid::Mapper), Lines{"Ok\xC3\xA9"});
  EXPECT_EQ(Names(TGrid::Access), Lines{cut});
  EXPECT_EQ(GetProxyServer(cafe), 0);
  EXPECT_EQ(GetAccessRestriction(cut), 0);
  EXPECT_EQ(FForm->Cell(TGrid::Monitor, 0, 0), cafe);
  EXPECT_EQ(Logged(),
            (Lines{"[Main] Settings section name is not valid UTF-8, loaded as: " + cafe,
                   "[Main] Settings section name is not valid UTF-8, loaded as: " + cut, "[Main] Settings loaded"}));
  SaveSettings();
  const std::string saved = ReadFile(Ini());
  EXPECT_NE(saved.find("[" + cafe + "]\nType=Proxy\n"), std::string::npos);
  ClearLists();
  NewForm();
  LoadSettings();
  EXPECT_EQ(Names(TGrid::Proxy), Lines{cafe});
  EXPECT_EQ(Logged(), Lines{"[Main] Settings loaded"});
}

// ---- A second instance in the same folder ----

// A save holds a lock on its temporary file until the rename: the start of another
// instance removes only leftovers that no process holds, so it never deletes a save in
// progress. Here the save is held locked by another open file description, as by
// another process; then saves and starts run side by side without a failed save.
TEST_F(Settings, TheStartLeavesASaveInProgressOfAnotherInstance) {
  const std::string busy = Ini() + ".tmp-Busy01", left = Ini() + ".tmp-Left01";
  WriteFile(busy, "[Web]\nPass=secret\n");
  WriteFile(left, "[Web]\nPass=secret\n");
  int holder = open(busy.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  LoadSettings();
  EXPECT_TRUE(fs::exists(busy));
  EXPECT_FALSE(fs::exists(left));
  close(holder);
  LoadSettings();
  EXPECT_FALSE(fs::exists(busy));

  ASSERT_EQ(NewProxyServer({.Name = "Web", .Host = "127.0.0.1", .Port = "80"}), 0);
  const std::string content = FormatIni(BuildSettingsDocument());
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop.load()) RemoveLeftoverTemporaries(Ini());
  });
  int failed = 0;
  for (int i = 0; i < 300; ++i) {
    try {
      ReplaceFileAtomically(Ini(), content, S_IRUSR | S_IWUSR, "save");
    } catch (const std::system_error&) {
      ++failed;
    }
  }
  stop = true;
  other.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(ReadFile(Ini()), content);
  EXPECT_TRUE(Strays().empty());
}
