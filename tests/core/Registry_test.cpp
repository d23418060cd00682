// The three registries with the services stopped: checks, conflicts, readings, rows.
#include "core/Registry.h"

#include <gtest/gtest.h>

#include "core/Access.h"
#include "core/MainControl.h"
#include "core/MemoryMainForm.h"
#include "core/ServiceInterface.h"
#include "core/UlvoBase.h"
#include "platform/MainThread.h"
#include "tests/support/CoreLists.h"
#include "tests/support/FakeService.h"

namespace {

using Row = std::vector<std::string>;

// Gives each test a fresh form, while the entries live in the shared Core() and have to be cleared
// by hand. The helpers below shorten the New calls and judge a call by its result together with
// the number of error boxes it raised.
class Registry : public testing::Test {
protected:
  // The form has to be attached before a registry call, because refusals are reported through it
  // and accepted entries add rows to its grids.
  void SetUp() override {
    MainThread::SetMainThread();
    SetMainForm(&FForm);
  }
  // The entries are cleared while the form is still attached. The pointer is dropped afterwards,
  // because FForm is destroyed with the fixture and Core() and the main form setting go on to the
  // next test.
  void TearDown() override {
    Core().ClearEntries();
    SetMainForm(nullptr);
  }
  // The last error box, and forgets all of them.
  std::string LastError() {
    auto boxes = FForm.ErrorBoxes();
    return boxes.empty() ? std::string() : boxes.back();
  }
  // Tests take this count before a call and compare it afterwards, so boxes left by earlier cases
  // do not disturb the result.
  size_t Errors() const { return FForm.ErrorBoxes().size(); }
  // An accepted call raised no box; a refused one raised exactly one, AMessage.
  void ExpectOutcome(bool AOk, size_t ABefore, const std::string& AMessage) {
    if (AMessage.empty()) {
      EXPECT_TRUE(AOk);
      EXPECT_EQ(Errors(), ABefore);
    } else {
      EXPECT_FALSE(AOk);
      // A failed ASSERT leaves just this helper, not the calling test: the message comparison is
      // skipped, since there may be no new box to read, and the caller's loop goes on with its
      // next case.
      ASSERT_EQ(Errors(), ABefore + 1);
      EXPECT_EQ(LastError(), AMessage);
    }
  }

  // Returns the index of the new entry in the proxy list, or -1 when it was refused. Fields not
  // named here keep the defaults of the settings struct, and an empty AEnable is read as enabled.
  int Proxy(const std::string& AName, const std::string& AHost, const std::string& APort,
            const std::string& AEnable = "") {
    return NewProxyServer({.Name = AName, .Host = AHost, .Port = APort, .Enable = AEnable});
  }
  int Mapper(const std::string& AName, const std::string& AHost, const std::string& APort,
             const std::string& AMapHost = "10.1.1.1", const std::string& AMapPort = "7") {
    return NewPortMapper({.Name = AName, .OwnHost = AHost, .OwnPort = APort, .MapHost = AMapHost, .MapPort = AMapPort});
  }
  // Own side first, then remote side. Empty AEnable and AAllow are both read as true, so a rule
  // made with neither is an enabled one that allows.
  int Rule(const std::string& AName, const std::string& AOwnHost, const std::string& AOwnPort,
           const std::string& ARemHost, const std::string& ARemPort, const std::string& AEnable = "",
           const std::string& AAllow = "") {
    return NewAccessRestriction({.Name = AName,
                                 .OwnHost = AOwnHost,
                                 .OwnPort = AOwnPort,
                                 .RemHost = ARemHost,
                                 .RemPort = ARemPort,
                                 .Enable = AEnable,
                                 .Allow = AAllow});
  }

  // SetMainForm is given the address of this member, so it must stay alive until TearDown has
  // detached it.
  TMemoryMainForm FForm;
};

// ---- Checks ----

struct CheckCase {
  char Kind;  // P, M, A
  // Name, host and port, in that order. Kinds M and A carry two more, the mapped or remote host
  // and its port, so the code may read a[3] and a[4] for those kinds alone.
  std::vector<std::string> Args;
  std::string Message;  // "" = accepted
};

// The rows fix the order of the tests: name, then host or hosts, then ports, with one report per
// call. "Web", "nohost", "bad" therefore reports the host although the port is wrong too. Each
// message repeats the text as it was passed, including blanks and line breaks.
TEST_F(Registry, CheckMessagesOfAllThreeKinds) {
  // The name is trimmed before it is tested for being empty or reserved, so blanks and control
  // characters alone count as no name. Ports run from 1 to 65535 for proxies and mappers, while a
  // rule also accepts 0. A leading zero as in "080" is no error.
  const CheckCase cases[] = {
      {'P', {"Web", "127.0.0.1", "8080"}, ""},
      {'P', {"Web", "::", "1"}, ""},
      {'P', {"", "127.0.0.1", "80"}, "Proxy server name not specified"},
      {'P', {" \t\x01", "127.0.0.1", "80"}, "Proxy server name not specified"},
      {'P', {"quillMOR", "127.0.0.1", "80"}, "Proxy server name is reserved: quillMOR"},
      {'P', {" Quillmor ", "127.0.0.1", "80"}, "Proxy server name is reserved:  Quillmor "},
      {'P', {"Quillmor2", "127.0.0.1", "80"}, ""},
      {'P', {"Web", "localhost", "80"}, "Invalid proxy server IP address specified: localhost"},
      {'P', {"Web", "", "80"}, "Invalid proxy server IP address specified: "},
      {'P', {"Web", "127.0.0.1", "0"}, "Invalid proxy server port number specified: 0"},
      {'P', {"Web", "127.0.0.1", "65536"}, "Invalid proxy server port number specified: 65536"},
      {'P', {"Web", "127.0.0.1", "abc"}, "Invalid proxy server port number specified: abc"},
      {'P', {"Web", "127.0.0.1", "080"}, ""},
      {'P', {"Web", "nohost", "bad"}, "Invalid proxy server IP address specified: nohost"},
      {'P', {"Web", "bad", "80"}, ""},  // three hex digits pass the IPv6 test
      {'M', {"Map", "0.0.0.0", "53", "8.8.8.8", "53"}, ""},
      {'M', {"", "0.0.0.0", "53", "8.8.8.8", "53"}, "Port mapper name not specified"},
      {'M', {"QUILLMOR", "0.0.0.0", "53", "8.8.8.8", "53"}, "Port mapper name is reserved: QUILLMOR"},
      {'M', {"Map", "x", "53", "8.8.8.8", "53"}, "Invalid port mapper IP address specified: x"},
      {'M', {"Map", "0.0.0.0", "53", "y", "53"}, "Invalid port mapper IP address specified: y"},
      // Both hosts come before either port.
      {'M', {"Map", "0.0.0.0", "0", "y", "53"}, "Invalid port mapper IP address specified: y"},
      {'M', {"Map", "0.0.0.0", "0", "8.8.8.8", "53"}, "Invalid port mapper port number specified: 0"},
      {'M', {"Map", "0.0.0.0", "53", "8.8.8.8", "0"}, "Invalid port mapper port number specified: 0"},
      {'A', {"Rule", "0.0.0.0", "0", "::", "0"}, ""},
      {'A', {"", "0.0.0.0", "0", "::", "0"}, "Access restriction name not specified"},
      {'A', {"quillmor", "0.0.0.0", "0", "::", "0"}, "Access restriction name is reserved: quillmor"},
      {'A', {"Rule", "any", "0", "::", "0"}, "Invalid access restriction IP address specified: any"},
      {'A', {"Rule", "0.0.0.0", "-1", "nope", "0"}, "Invalid access restriction IP address specified: nope"},
      {'A', {"Rule", "0.0.0.0", "-1", "::", "0"}, "Invalid access restriction port number specified: -1"},
      {'A', {"Rule", "0.0.0.0", "0", "::", "65536"}, "Invalid access restriction port number specified: 65536"},
      // A line break would split the settings file's line, in any field of every kind.
      {'P', {"Web\n", "127.0.0.1", "80"}, "Proxy server name contains a line break"},
      {'P', {"We\rb", "127.0.0.1", "80"}, "Proxy server name contains a line break"},
      {'P', {"Web", "127.0.0.1\n", "80"}, "Invalid proxy server IP address specified: 127.0.0.1\n"},
      {'P', {"Web", "::1\r\n", "80"}, "Invalid proxy server IP address specified: ::1\r\n"},
      {'P', {"Web", "127.0.0.1", "80\n"}, "Invalid proxy server port number specified: 80\n"},
      {'M', {"\nMap", "0.0.0.0", "53", "8.8.8.8", "53"}, "Port mapper name contains a line break"},
      {'M', {"Map", "0.0.0.0", "53", "8.8.8.8\r", "53"}, "Invalid port mapper IP address specified: 8.8.8.8\r"},
      {'A', {"Ru\r\nle", "0.0.0.0", "0", "::", "0"}, "Access restriction name contains a line break"},
      {'A', {"Rule", "0.0.0.0\n", "0", "::", "0"}, "Invalid access restriction IP address specified: 0.0.0.0\n"},
      {'A', {"Rule", "0.0.0.0", "0", "::\n", "0"}, "Invalid access restriction IP address specified: ::\n"},
  };
  for (const CheckCase& c : cases) {
    // Boxes pile up over the whole table, so the count is taken anew for each case.
    size_t before = Errors();
    bool ok = false;
    const auto& a = c.Args;
    switch (c.Kind) {
      case 'P': ok = CheckProxyServer({.Name = a[0], .Host = a[1], .Port = a[2]}); break;
      case 'M':
        ok = CheckPortMapper({.Name = a[0], .OwnHost = a[1], .OwnPort = a[2], .MapHost = a[3], .MapPort = a[4]});
        break;
      case 'A':
        ok = CheckAccessRestriction({.Name = a[0], .OwnHost = a[1], .OwnPort = a[2], .RemHost = a[3], .RemPort = a[4]});
        break;
    }
    // Names the row in failures reported by ExpectOutcome, which would otherwise point at the same
    // line for each case. The first three arguments exist for all three kinds.
    SCOPED_TRACE(std::string(1, c.Kind) + " " + a[0] + " " + a[1] + " " + a[2]);
    ExpectOutcome(ok, before, c.Message);
  }
}

// The settings file keeps a value on one line, trimmed of blanks and control characters:
// a password of blanks would come back empty and switch authentication off.
TEST_F(Registry, CheckProxyCredentialsRefusesWhatTheFileCannotKeep) {
  // The line break test comes before the one for blanks: "secret\n" also ends in a character that
  // trimming would remove, yet it is reported as a line break. A tab at the end counts as a blank.
  // Both fields may be empty, but a password of three blanks is refused.
  const struct {
    std::string User, Pass, Message;
  } cases[] = {
      {"admin", "secret", ""},
      {"", "", ""},
      {"a d m", "p a s s", ""},  // inner blanks are kept
      {"admin", "secret\n", "Proxy server password contains a line break"},
      {"admin", "sec\rret", "Proxy server password contains a line break"},
      {"ad\nmin", "secret", "Proxy server username contains a line break"},
      {"admin", "   ", "Proxy server password begins or ends with a blank"},
      {"admin", " secret", "Proxy server password begins or ends with a blank"},
      {"admin", "secret\t", "Proxy server password begins or ends with a blank"},
      {" admin", "secret", "Proxy server username begins or ends with a blank"},
      {"admin ", "secret", "Proxy server username begins or ends with a blank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.User + "/" + c.Pass);
    const size_t before = Errors();
    // Name, host and port are left out, yet the first rows are accepted: this check judges the
    // credentials alone.
    const bool ok = CheckProxyCredentials({.User = c.User, .Pass = c.Pass});
    ExpectOutcome(ok, before, c.Message);
  }
}

TEST_F(Registry, DuringStartUpAReportIsALogLine) {
  // With this flag set, the refusal below must reach the log and raise no box.
  FForm.SetStartingUp(true);
  EXPECT_FALSE(CheckProxyServer({.Host = "127.0.0.1", .Port = "80"}));
  EXPECT_EQ(Errors(), 0u);
  ASSERT_EQ(FForm.LogLines().size(), 1u);
  const std::string& line = FForm.LogLines()[0];
  // The line starts with a prefix that ends in "] ". Cutting after the first such pair drops text
  // that may differ from run to run and leaves the part starting with "[Main]".
  EXPECT_EQ(line.substr(line.find("] ") + 2), "[Main] Proxy server name not specified");
}

// ---- Conflicts ----

struct ConflictCase {
  char Kind;
  std::vector<std::string> Args;  // name, host, port [, remote host, remote port]
  std::string Message;  // "" = created
};

TEST_F(Registry, ConflictMessagesOfAllThreeKinds) {
  ASSERT_EQ(Proxy("Web", "127.0.0.1", "8080"), 0);
  ASSERT_EQ(Proxy("Any", "::", "3128"), 1);
  ASSERT_EQ(Mapper("Dns", "127.0.0.1", "53", "127.0.0.1", "8080"), 0);
  ASSERT_EQ(Mapper("Wide", "0.0.0.0", "2222"), 1);
  ASSERT_EQ(Rule("Deny", "0.0.0.0", "0", "10.0.0.5", "0"), 0);
  const size_t base = Errors();
  // The seeds must be accepted without a report, since the messages in the table name them as the
  // existing entries.
  ASSERT_EQ(base, 0u);

  const ConflictCase cases[] = {
      // Names across all three kinds, trimmed and without regard to case, reported as stored.
      {'P', {"WEB", "127.0.0.2", "1"}, "Specified name conflicts with existing proxy server: Web"},
      {'P', {" web\t", "127.0.0.2", "1"}, "Specified name conflicts with existing proxy server: Web"},
      {'P', {"dns", "127.0.0.2", "1"}, "Specified name conflicts with existing port mapper: Dns"},
      {'P', {"deny", "127.0.0.2", "1"}, "Specified name conflicts with existing access restriction: Deny"},
      {'M', {"wEb", "127.0.0.2", "1"}, "Specified name conflicts with existing proxy server: Web"},
      {'M', {"DNS ", "127.0.0.2", "1"}, "Specified name conflicts with existing port mapper: Dns"},
      {'M', {"DENY", "127.0.0.2", "1"}, "Specified name conflicts with existing access restriction: Deny"},
      {'A', {"web", "1.1.1.1", "1", "2.2.2.2", "2"}, "Specified name conflicts with existing proxy server: Web"},
      {'A', {"Dns", "1.1.1.1", "1", "2.2.2.2", "2"}, "Specified name conflicts with existing port mapper: Dns"},
      {'A',
       {"deNY", "1.1.1.1", "1", "2.2.2.2", "2"},
       "Specified name conflicts with existing access restriction: Deny"},
      // Listening addresses.
      {'P', {"P1", "127.0.0.1", "8080"}, "Specified port conflicts with existing proxy server: Web"},
      {'P', {"P2", "0.0.0.0", "8080"}, "Specified port conflicts with existing proxy server: Web"},
      {'P', {"P3", "10.0.0.1", "3128"}, "Specified port conflicts with existing proxy server: Any"},
      {'P', {"P4", "127.0.0.1", "53"}, "Specified port conflicts with existing port mapper: Dns"},
      {'P', {"P5", "::1", "2222"}, "Specified port conflicts with existing port mapper: Wide"},
      {'M', {"M1", "::", "8080"}, "Specified port conflicts with existing proxy server: Web"},
      {'M', {"M2", "0.0.0.0", "53"}, "Specified port conflicts with existing port mapper: Dns"},
      // The mapper list comes first for a mapper: Wide before Any.
      {'M', {"M3", "::", "2222"}, "Specified port conflicts with existing port mapper: Wide"},
      // Ports by value: a leading zero is the same port (it is saved as the number).
      {'P', {"P7", "127.0.0.1", "08080"}, "Specified port conflicts with existing proxy server: Web"},
      // No conflict: other host, rule addresses, a mapper's remote side.
      {'P', {"P6", "::1", "8080"}, ""},
      {'P', {"P8", "10.0.0.5", "1"}, ""},
      {'M', {"M4", "127.0.0.2", "8080", "127.0.0.1", "8080"}, ""},
      // Rules: four equal parts (ports by value), whatever allow/enable; wildcard forms differ.
      {'A', {"R1", "0.0.0.0", "0", "10.0.0.5", "0"}, "Specified port conflicts with existing access restriction: Deny"},
      {'A', {"R2", "::", "0", "10.0.0.5", "0"}, ""},
      {'A',
       {"R3", "0.0.0.0", "00", "10.0.0.5", "0"},
       "Specified port conflicts with existing access restriction: Deny"},
      {'A', {"R4", "127.0.0.1", "8080", "127.0.0.1", "53"}, ""},
  };
  for (const ConflictCase& c : cases) {
    SCOPED_TRACE(std::string(1, c.Kind) + " " + c.Args[0] + " " + c.Args[1] + " " + c.Args[2]);
    size_t before = Errors();
    // Sizes before the call. A refused entry must leave the three lists and the monitor grid as
    // they were, not merely return -1.
    size_t proxies = Core().Proxies().size(), mappers = Core().Mappers().size(), rules = Core().Rules().size();
    int monitorRows = FForm.RowCount(TGrid::Monitor);
    const auto& a = c.Args;
    // Neither an index nor the -1 of a refusal, so a Kind the switch does not know fails the
    // checks below.
    int n = -2;
    switch (c.Kind) {
      case 'P': n = Proxy(a[0], a[1], a[2]); break;
      // Mapper rows with three arguments get the usual remote side. M4 passes its own, equal to
      // Web's address, to show that it does not clash.
      case 'M': n = Mapper(a[0], a[1], a[2], a.size() > 3 ? a[3] : "10.1.1.1", a.size() > 4 ? a[4] : "7"); break;
      case 'A': n = Rule(a[0], a[1], a[2], a[3], a[4]); break;
    }
    ExpectOutcome(n >= 0, before, c.Message);
    if (!c.Message.empty()) {
      // ExpectOutcome has only seen that the result is negative; callers rely on exactly -1.
      EXPECT_EQ(n, -1);
      EXPECT_EQ(Core().Proxies().size(), proxies);
      EXPECT_EQ(Core().Mappers().size(), mappers);
      EXPECT_EQ(Core().Rules().size(), rules);
      EXPECT_EQ(FForm.RowCount(TGrid::Monitor), monitorRows);
    }
  }
}

// A port with a leading zero is held and saved as its number: it conflicts like the
// plain number in all three registries, for New and for Edit.
TEST_F(Registry, PortsWithLeadingZerosConflictByValue) {
  ASSERT_EQ(Proxy("Web", "127.0.0.1", "41500"), 0);
  ASSERT_EQ(Mapper("Map", "0.0.0.0", "41600"), 0);
  ASSERT_EQ(Rule("Rule", "127.0.0.1", "80", "10.0.0.1", "41700"), 0);
  // Index 1 in the proxy list, the entry that the E case tries to move onto Web's port.
  ASSERT_EQ(Proxy("Edited", "127.0.0.1", "41800"), 1);
  // Kind E edits an entry instead of adding one. The zeros stand on either side of a rule: A1 has
  // them on the own port, A2 on the remote port. 041501 and 041701 show that the digits after the
  // zero are still compared.
  const ConflictCase cases[] = {
      {'P', {"P1", "127.0.0.1", "041500"}, "Specified port conflicts with existing proxy server: Web"},
      {'P', {"P2", "::", "0041500"}, "Specified port conflicts with existing proxy server: Web"},
      {'P', {"P3", "127.0.0.1", "041600"}, "Specified port conflicts with existing port mapper: Map"},
      {'M', {"M1", "127.0.0.1", "041500"}, "Specified port conflicts with existing proxy server: Web"},
      {'M', {"M2", "0.0.0.0", "00041600"}, "Specified port conflicts with existing port mapper: Map"},
      {'A',
       {"A1", "127.0.0.1", "080", "10.0.0.1", "41700"},
       "Specified port conflicts with existing access restriction: Rule"},
      {'A',
       {"A2", "127.0.0.1", "80", "10.0.0.1", "041700"},
       "Specified port conflicts with existing access restriction: Rule"},
      {'E', {"Edited", "127.0.0.1", "041500"}, "Specified port conflicts with existing proxy server: Web"},
      // Other values still do not conflict.
      {'P', {"P4", "127.0.0.1", "041501"}, ""},
      {'A', {"A3", "127.0.0.1", "080", "10.0.0.1", "041701"}, ""},
  };
  for (const ConflictCase& c : cases) {
    SCOPED_TRACE(std::string(1, c.Kind) + " " + c.Args[0] + " " + c.Args[2]);
    const size_t before = Errors();
    const auto& a = c.Args;
    bool created = false;
    switch (c.Kind) {
      case 'P': created = Proxy(a[0], a[1], a[2]) >= 0; break;
      case 'M': created = Mapper(a[0], a[1], a[2]) >= 0; break;
      case 'A': created = Rule(a[0], a[1], a[2], a[3], a[4]) >= 0; break;
      case 'E':
        // Row 1 is the row of "Edited". An edit reports an error of its own when no row is
        // selected, so the selection has to be there for the conflict to be the reason of the
        // refusal.
        FForm.SetSelected(TGrid::Proxy, 1);
        created = EditProxyServer(a[0], {.Name = a[0], .Host = a[1], .Port = a[2]});
        break;
    }
    ExpectOutcome(created, before, c.Message);
  }
  // The refused edit asked for 41500, the port of Web.
  EXPECT_EQ(Core().Proxies()[1]->Port().Value(), 41800);  // the refused edit changed nothing
}

TEST_F(Registry, FirstConflictInTheKindsOrderWins) {
  // A proxy named like a rule and on a mapper's address: the mapper list comes before
  // the rule list, and within a list the name before the address.
  ASSERT_EQ(Mapper("Relay", "127.0.0.1", "9000"), 0);
  ASSERT_EQ(Rule("Same", "0.0.0.0", "0", "::", "0"), 0);
  // The name clashes with the rule Same and the address with the mapper Relay. Just one of them is
  // reported, and it is the address, because the lists are gone through one after the other and
  // not names first over all lists.
  EXPECT_EQ(Proxy("same", "127.0.0.1", "9000"), -1);
  EXPECT_EQ(LastError(), "Specified port conflicts with existing port mapper: Relay");
  ASSERT_EQ(Proxy("Front", "127.0.0.1", "9001"), 0);
  ASSERT_EQ(Mapper("Front2", "127.0.0.1", "9002"), 1);
  // For a rule the proxy list comes before the mapper list.
  EXPECT_EQ(Rule("front", "1.1.1.1", "0", "::", "0"), -1);
  EXPECT_EQ(LastError(), "Specified name conflicts with existing proxy server: Front");
}

// ---- Readings ----

TEST_F(Registry, BooleanTexts) {
  // Numbers come first, and a value other than 0 is true, also in hex as in "$10". Then come the
  // words true and false in any letter case. Other text gives the default, which is why "yes"
  // appears with both defaults. A leading blank is allowed before a number but not before a word,
  // and a trailing one spoils both.
  struct {
    std::string Text;
    bool Default;
    bool Expected;
  } cases[] = {
      {"-1", false, true},     {"1", false, true},     {"5", false, true},     {"0", true, false},
      {"0x0", true, false},    {"$10", false, true},   {" 1", false, true},    {"True", false, true},
      {"tRUE", false, true},   {"FALSE", true, false}, {"false", true, false}, {"yes", false, false},
      {"yes", true, true},     {"", true, true},       {"", false, false},     {"1 ", false, false},
      {" true", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReadBooleanText(c.Text, c.Default), c.Expected) << "'" << c.Text << "' default " << c.Default;
}

TEST_F(Registry, IntegerTexts) {
  // "080" is read as decimal 80, not as octal, while "0x", "$" and "x" each start a hex number.
  // Blanks may lead but not follow. The range is that of int32_t: 2147483647 is read, and one more
  // no longer fits and gives the default.
  struct {
    std::string Text;
    int32_t Expected;
  } cases[] = {
      {"15", 15},
      {"0", 0},
      {"-3", -3},
      {"+7", 7},
      {"  20", 20},
      {"0x10", 16},
      {"$ff", 255},
      {"x10", 16},
      {"080", 80},
      {"", 99},
      {"abc", 99},
      {"20 ", 99},
      {"2147483647", 2147483647},
      {"2147483648", 99},
      {"-2147483648", INT32_MIN},
  };
  // No readable row has the value 99, so a result of 99 shows that the default was used.
  for (const auto& c : cases) EXPECT_EQ(ReadIntegerText(c.Text, 99), c.Expected) << "'" << c.Text << "'";
}

TEST_F(Registry, ProxyDefaultsAndReadings) {
  // The port text is read as the number 80. "yes" is not a boolean text, so Enable falls back to
  // its default, which is true.
  ASSERT_EQ(Proxy("Web", "127.0.0.1", "080", "yes"), 0);
  IProxyServer& s = *Core().Proxies()[0];
  EXPECT_EQ(s.Name().Value(), "Web");
  EXPECT_EQ(s.Port().Value(), 80);
  EXPECT_TRUE(s.IsEnable().Value());
  EXPECT_TRUE(s.IsFive().Value());
  EXPECT_TRUE(s.IsFour().Value());
  EXPECT_FALSE(s.IsHTTP().Value());
  EXPECT_EQ(s.Queue().Value(), 15);
  EXPECT_EQ(s.Limit().Value(), 0);
  EXPECT_EQ(s.Buffer().Value(), 64);
  EXPECT_EQ(s.Wait().Value(), 5);
  EXPECT_EQ(s.Secure().Value(), 0);
  EXPECT_EQ(s.User().Value(), "");
  // The list shows the port text as passed.
  EXPECT_EQ(FForm.Row(TGrid::Proxy, 0), (Row{"Web", "127.0.0.1", "080", "SOCKS", "Y"}));

  // Each optional field gets a value other than its default or an unusual spelling: "$20" is 32
  // and "x9" is 9. Five off and Four on make the list show SOCKS4, and Enable "0" makes it show N.
  ASSERT_EQ(NewProxyServer({.Name = " Two ",
                            .Host = "::1",
                            .Port = "1080",
                            .Five = "0",
                            .Four = "-1",
                            .HTTP = "0",
                            .User = " user ",
                            .Pass = "p=ss",
                            .Secure = "3",
                            .Enable = "0",
                            .Queue = "$20",
                            .Limit = "7",
                            .Buffer = "128",
                            .Wait = "x9"}),
            1);
  IProxyServer& t = *Core().Proxies()[1];
  EXPECT_EQ(t.Name().Value(), " Two ");  // stored unchanged
  EXPECT_EQ(t.User().Value(), " user ");
  EXPECT_EQ(t.Pass().Value(), "p=ss");
  EXPECT_FALSE(t.IsFive().Value());
  EXPECT_TRUE(t.IsFour().Value());
  EXPECT_EQ(t.Secure().Value(), 3);
  EXPECT_FALSE(t.IsEnable().Value());
  EXPECT_EQ(t.Queue().Value(), 32);
  EXPECT_EQ(t.Limit().Value(), 7);
  EXPECT_EQ(t.Buffer().Value(), 128);
  EXPECT_EQ(t.Wait().Value(), 9);
  EXPECT_EQ(FForm.Row(TGrid::Proxy, 1), (Row{" Two ", "::1", "1080", "SOCKS4", "N"}));
}

TEST_F(Registry, ProtocolTexts) {
  // HTTP wins over both SOCKS flags. Without it, the text is SOCKS5 or plain SOCKS only when the
  // first flag is set, so SOCKS4 is also what an entry with no flag at all shows.
  EXPECT_EQ(ProxyProtocolText(true, true, true), "HTTPS");
  EXPECT_EQ(ProxyProtocolText(false, false, true), "HTTPS");
  EXPECT_EQ(ProxyProtocolText(true, true, false), "SOCKS");
  EXPECT_EQ(ProxyProtocolText(true, false, false), "SOCKS5");
  EXPECT_EQ(ProxyProtocolText(false, true, false), "SOCKS4");
  EXPECT_EQ(ProxyProtocolText(false, false, false), "SOCKS4");
  EXPECT_EQ(MapperProtocolText(true, true), "Both");
  EXPECT_EQ(MapperProtocolText(true, false), "TCP");
  EXPECT_EQ(MapperProtocolText(false, true), "UDP");
  // UDP is what remains when TCP is off, even if UDP is off too. The text alone does not tell
  // these two cases apart.
  EXPECT_EQ(MapperProtocolText(false, false), "UDP");
}

TEST_F(Registry, MapperAndRuleRowsAndDefaults) {
  // A mapper with both protocols off is accepted. Its row shows UDP, as the text function gives
  // for two false flags.
  ASSERT_EQ(NewPortMapper({.Name = "Map",
                           .OwnHost = "0.0.0.0",
                           .OwnPort = "5353",
                           .MapHost = "127.0.0.1",
                           .MapPort = "53",
                           .TCP = "0",
                           .UDP = "0"}),
            0);
  // Neither protocol is passed here, and both default to on, hence "Both" in the row below.
  ASSERT_EQ(Mapper("Both", "127.0.0.1", "5354"), 1);
  IPortMapper& m = *Core().Mappers()[1];
  EXPECT_TRUE(m.IsTCP().Value());
  EXPECT_TRUE(m.IsUDP().Value());
  EXPECT_EQ(m.MapHost().Value(), "10.1.1.1");
  EXPECT_EQ(m.MapPort().Value(), 7);
  EXPECT_EQ(m.Queue().Value(), 15);
  EXPECT_EQ(FForm.Row(TGrid::Mapper, 0), (Row{"Map", "0.0.0.0", "5353", "UDP", "Y"}));
  EXPECT_EQ(FForm.Row(TGrid::Mapper, 1), (Row{"Both", "127.0.0.1", "5354", "Both", "Y"}));

  // Remote port "00", Enable "0" and Allow "0". The row keeps the typed "00" while the stored port
  // is the number 0.
  ASSERT_EQ(Rule("Off", "0.0.0.0", "0", "::", "00", "0", "0"), 0);
  // The stored port of "00" is 0, whose decimal text "0" is what a later rule meets.
  ASSERT_EQ(Rule("On", "0.0.0.0", "0", "::", "0"), -1);
  EXPECT_EQ(LastError(), "Specified port conflicts with existing access restriction: Off");
  // One differing part is enough. With remote port 1 instead of 0 the rule is accepted as the
  // second in the list.
  ASSERT_EQ(Rule("On", "0.0.0.0", "0", "::", "1"), 1);
  EXPECT_EQ(FForm.Row(TGrid::Access, 0), (Row{"Off", "0.0.0.0", "0", "::", "00", "N", "N"}));
  EXPECT_EQ(FForm.Row(TGrid::Access, 1), (Row{"On", "0.0.0.0", "0", "::", "1", "Y", "Y"}));
  EXPECT_FALSE(Core().Rules()[0]->IsEnable().Value());
  EXPECT_FALSE(Core().Rules()[0]->IsAllow().Value());
  EXPECT_EQ(Core().Rules()[0]->RemPort().Value(), 0);
  // Adding an entry selects its row, here the second rule.
  EXPECT_EQ(FForm.Selected(TGrid::Access), 1);
  // Rules have no monitor rows.
  EXPECT_EQ(FForm.RowCount(TGrid::Monitor), 2);
}

TEST_F(Registry, MonitorRowsHeaderAndSelection) {
  // The mapper is added first, so its monitor row comes before those of the proxies. The number in
  // the header counts proxies and mappers together.
  ASSERT_EQ(Mapper("Map", "127.0.0.1", "9000"), 0);
  EXPECT_EQ(FForm.MonitorNameHeader(), "Name: 1");
  ASSERT_EQ(Proxy("Web", "127.0.0.1", "8080"), 0);
  EXPECT_EQ(FForm.MonitorNameHeader(), "Name: 2");
  ASSERT_EQ(Proxy("Web2", "127.0.0.1", "8081"), 1);
  EXPECT_EQ(FForm.MonitorNameHeader(), "Name: 3");
  // Monitor rows in order of addition, whatever the kind.
  EXPECT_EQ(FForm.Row(TGrid::Monitor, 0), (Row{"Map", "0", "0", "0", "0 B/s", "0 B"}));
  EXPECT_EQ(FForm.Row(TGrid::Monitor, 1), (Row{"Web", "0", "0", "0", "0 B/s", "0 B"}));
  // Column 0 of row 2. Web2 is the third monitor row but the second proxy, so a monitor row cannot
  // be used as an index into one of the lists.
  EXPECT_EQ(FForm.Cell(TGrid::Monitor, 0, 2), "Web2");
  // Each grid keeps its own selection: the proxy grid is on its newest row, and adding proxies did
  // not move the mapper grid.
  EXPECT_EQ(FForm.Selected(TGrid::Proxy), 1);
  EXPECT_EQ(FForm.Selected(TGrid::Mapper), 0);
  // A look-up returns the index in the list of its own kind. "Web" is a proxy, so the mapper
  // look-up further down returns -1 for it.
  EXPECT_EQ(GetProxyServer("Web2"), 1);
  EXPECT_EQ(GetProxyServer("web2"), -1);  // look-ups are exact
  EXPECT_EQ(GetPortMapper("Map"), 0);
  EXPECT_EQ(GetPortMapper("Web"), -1);
}

TEST_F(Registry, ARemovedEntryFreesItsNameAndPort) {
  ASSERT_EQ(Proxy("Web", "127.0.0.1", "8080"), 0);
  ASSERT_EQ(Proxy("Two", "127.0.0.1", "8081"), 1);
  // The entries behind the removed one move up: Two goes from index 1 to 0, and the new Web is
  // appended at 1. An index kept from before a removal may therefore name another entry.
  Core().RemoveProxy(0);
  EXPECT_EQ(GetProxyServer("Web"), -1);
  EXPECT_EQ(GetProxyServer("Two"), 0);
  // The removed entry no longer conflicts.
  EXPECT_EQ(Proxy("Web", "127.0.0.1", "8080"), 1);
}

// ---- Edits ----

TEST_F(Registry, EditProxyServer) {
  ASSERT_EQ(Proxy("Web", "127.0.0.1", "8080"), 0);
  ASSERT_EQ(Proxy("Other", "127.0.0.1", "8081"), 1);
  ASSERT_EQ(Mapper("Map", "127.0.0.1", "9000"), 0);
  // An edit finds its entry by the old name but writes to the selected grid row, so the two must
  // belong together. Row 0 is Web.
  FForm.SetSelected(TGrid::Proxy, 0);
  // Column 1 of Web's monitor row, which is row 0 because Web was added first. An accepted edit
  // must set it back to "0".
  FForm.SetCell(TGrid::Monitor, 1, 0, "7");  // counters shown before the edit

  // Five is passed as "0" while new entries have it on, so IsFive tells whether an edit was
  // applied. The refused calls must leave it true.
  auto edit = [&](const std::string& AOld, const std::string& AName, const std::string& AHost,
                  const std::string& APort) {
    return EditProxyServer(AOld, {.Name = AName,
                                  .Host = AHost,
                                  .Port = APort,
                                  .Five = "0",
                                  .Four = "-1",
                                  .HTTP = "0",
                                  .User = "u",
                                  .Pass = "p",
                                  .Enable = "-1"});
  };
  // The old name is looked up first; without a match there is nothing to edit, and the report
  // repeats the name asked for.
  EXPECT_FALSE(edit("Nope", "Nope", "127.0.0.1", "1"));
  EXPECT_EQ(LastError(), "Requested proxy server not found: Nope");
  // "OTHER" belongs to another entry once letter case is ignored. The entry being edited is left
  // out of such comparisons, as the accepted edits below show.
  EXPECT_FALSE(edit("Web", "OTHER", "127.0.0.1", "8080"));
  EXPECT_EQ(LastError(), "Specified name conflicts with existing proxy server: Other");
  EXPECT_FALSE(edit("Web", "Web", "127.0.0.1", "9000"));
  EXPECT_EQ(LastError(), "Specified port conflicts with existing port mapper: Map");
  EXPECT_FALSE(edit("Web", "map", "127.0.0.1", "8080"));
  EXPECT_EQ(LastError(), "Specified name conflicts with existing port mapper: Map");
  EXPECT_EQ(Core().Proxies()[0]->IsFive().Value(), true);  // nothing changed by the refusals
  size_t errors = Errors();

  // Same name, host and port: the entry is not tested against itself.
  EXPECT_TRUE(edit("Web", "Web", "127.0.0.1", "8080"));
  // Only the letter case changes.
  EXPECT_TRUE(edit("Web", "web", "127.0.0.1", "08080"));
  EXPECT_EQ(Errors(), errors);
  EXPECT_EQ(Core().Proxies()[0]->Name().Value(), "web");
  EXPECT_FALSE(Core().Proxies()[0]->IsFive().Value());
  EXPECT_EQ(Core().Proxies()[0]->User().Value(), "u");
  EXPECT_EQ(FForm.Row(TGrid::Proxy, 0), (Row{"web", "127.0.0.1", "08080", "SOCKS4", "Y"}));
  // The name is the new one and the counter set to "7" above is back at "0".
  EXPECT_EQ(FForm.Row(TGrid::Monitor, 0), (Row{"web", "0", "0", "0", "0 B/s", "0 B"}));
  // The neighbouring row and the number of monitor rows must not change with an edit.
  EXPECT_EQ(FForm.Row(TGrid::Proxy, 1)[0], "Other");
  EXPECT_EQ(FForm.Selected(TGrid::Proxy), 0);
  EXPECT_EQ(FForm.MonitorNameHeader(), "Name: 3");

  // No selected row: settings rewritten, grids untouched.
  FForm.SetSelected(TGrid::Proxy, -1);
  // False does not mean here that nothing happened, unlike for the refusals above. The missing
  // selection is reported after the settings have been stored, so the entry is already named Web3
  // while both grids still show "web".
  EXPECT_FALSE(EditProxyServer("web", {.Name = "Web3", .Host = "127.0.0.1", .Port = "8085", .HTTP = "-1"}));
  EXPECT_EQ(LastError(), "This action requires selected proxy server");
  EXPECT_EQ(Core().Proxies()[0]->Name().Value(), "Web3");
  EXPECT_TRUE(Core().Proxies()[0]->IsHTTP().Value());
  EXPECT_EQ(FForm.Row(TGrid::Proxy, 0)[0], "web");
  EXPECT_EQ(FForm.Row(TGrid::Monitor, 0)[0], "web");
}

TEST_F(Registry, EditPortMapper) {
  ASSERT_EQ(Mapper("Map", "127.0.0.1", "9000"), 0);
  ASSERT_EQ(Mapper("Two", "127.0.0.1", "9001"), 1);
  ASSERT_EQ(Proxy("Web", "127.0.0.1", "8080"), 0);
  FForm.SetSelected(TGrid::Mapper, 0);
  // TCP is on and UDP off in each edit, so the row changes from "Both" to "TCP" once one is
  // accepted.
  auto edit = [&](const std::string& AOld, const std::string& AName, const std::string& APort,
                  const std::string& AMapHost) {
    return EditPortMapper(AOld, {.Name = AName,
                                 .OwnHost = "127.0.0.1",
                                 .OwnPort = APort,
                                 .MapHost = AMapHost,
                                 .MapPort = "99",
                                 .TCP = "-1",
                                 .UDP = "0"});
  };
  // The old name is matched exactly: "map" does not find "Map", although the two would clash as
  // names of two entries.
  EXPECT_FALSE(edit("map", "Map", "9000", "1.1.1.1"));
  EXPECT_EQ(LastError(), "Requested port mapper not found: map");
  // An edited mapper is tested against the other mappers as well as the proxies: 9001 belongs to
  // Two, and 8080 in the next call to Web.
  EXPECT_FALSE(edit("Map", "Map", "9001", "1.1.1.1"));
  EXPECT_EQ(LastError(), "Specified port conflicts with existing port mapper: Two");
  EXPECT_FALSE(edit("Map", "Map", "8080", "1.1.1.1"));
  EXPECT_EQ(LastError(), "Specified port conflicts with existing proxy server: Web");
  // Only the remote side changes: visible cells stay as they were.
  EXPECT_TRUE(edit("Map", "Map", "9000", "2.2.2.2"));
  EXPECT_EQ(Core().Mappers()[0]->MapHost().Value(), "2.2.2.2");
  EXPECT_EQ(Core().Mappers()[0]->MapPort().Value(), 99);
  EXPECT_EQ(FForm.Row(TGrid::Mapper, 0), (Row{"Map", "127.0.0.1", "9000", "TCP", "Y"}));
  FForm.SetSelected(TGrid::Mapper, -1);
  // Without a selection the call fails, but the new remote host is stored, as the last check
  // shows.
  EXPECT_FALSE(edit("Map", "Map", "9000", "3.3.3.3"));
  EXPECT_EQ(LastError(), "This action requires selected port mapper");
  EXPECT_EQ(Core().Mappers()[0]->MapHost().Value(), "3.3.3.3");
}

TEST_F(Registry, EditAccessRestriction) {
  ASSERT_EQ(Rule("A", "0.0.0.0", "0", "10.0.0.5", "0"), 0);
  ASSERT_EQ(Rule("B", "0.0.0.0", "0", "10.0.0.6", "0"), 1);
  ASSERT_EQ(Mapper("Map", "127.0.0.1", "9000"), 0);
  FForm.SetSelected(TGrid::Access, 0);
  // Own side and both ports are the same in each call, so the remote host alone decides whether
  // the four parts meet another rule.
  auto edit = [&](const std::string& AOld, const std::string& AName, const std::string& ARemHost,
                  const std::string& AEnable, const std::string& AAllow) {
    return EditAccessRestriction(AOld, {.Name = AName,
                                        .OwnHost = "0.0.0.0",
                                        .OwnPort = "0",
                                        .RemHost = ARemHost,
                                        .RemPort = "0",
                                        .Enable = AEnable,
                                        .Allow = AAllow});
  };
  EXPECT_FALSE(edit("Z", "Z", "1.1.1.1", "", ""));
  EXPECT_EQ(LastError(), "Requested access restriction not found: Z");
  EXPECT_FALSE(edit("A", "A", "10.0.0.6", "", ""));
  EXPECT_EQ(LastError(), "Specified port conflicts with existing access restriction: B");
  EXPECT_FALSE(edit("A", "MAP", "10.0.0.5", "", ""));
  EXPECT_EQ(LastError(), "Specified name conflicts with existing port mapper: Map");
  // A new name only; the four parts equal its own.
  EXPECT_TRUE(edit("A", "A2", "10.0.0.5", "0", "false"));
  EXPECT_EQ(Core().Rules()[0]->Name().Value(), "A2");
  EXPECT_FALSE(Core().Rules()[0]->IsEnable().Value());
  EXPECT_FALSE(Core().Rules()[0]->IsAllow().Value());
  EXPECT_EQ(FForm.Row(TGrid::Access, 0), (Row{"A2", "0.0.0.0", "0", "10.0.0.5", "0", "N", "N"}));
  // The renamed rule keeps index 0. For rules that place matters, because their order decides
  // which one applies.
  EXPECT_EQ(GetAccessRestriction("A2"), 0);
  EXPECT_EQ(GetAccessRestriction("B"), 1);
  FForm.SetSelected(TGrid::Access, -1);
  EXPECT_FALSE(edit("A2", "A3", "10.0.0.7", "", ""));
  EXPECT_EQ(LastError(), "This action requires selected access restriction");
  EXPECT_EQ(Core().Rules()[0]->RemHost().Value(), "10.0.0.7");  // in force, row untouched
  // Allow was false before this edit. The empty text gives the default, true, and not the earlier
  // value, so an edit has to pass each flag it means to keep.
  EXPECT_TRUE(Core().Rules()[0]->IsAllow().Value());
  EXPECT_EQ(FForm.Row(TGrid::Access, 0)[0], "A2");
}

TEST_F(Registry, NewAndEditedRulesDecideInListOrder) {
  // With no rules in the list, access is granted.
  EXPECT_TRUE(HaveAccess("127.0.0.1", "10.0.0.5", 80, 1000));
  ASSERT_EQ(Rule("Deny5", "0.0.0.0", "0", "10.0.0.5", "0", "", "0"), 0);
  EXPECT_FALSE(HaveAccess("127.0.0.1", "10.0.0.5", 80, 1000));
  ASSERT_EQ(Rule("AllowAll", "::", "0", "::", "0"), 1);
  EXPECT_FALSE(HaveAccess("127.0.0.1", "10.0.0.5", 80, 1000));
  EXPECT_TRUE(HaveAccess("127.0.0.1", "10.0.0.6", 80, 1000));
  FForm.SetSelected(TGrid::Access, 0);
  ASSERT_TRUE(EditAccessRestriction("Deny5", {.Name = "Deny5",
                                              .OwnHost = "0.0.0.0",
                                              .OwnPort = "0",
                                              .RemHost = "10.0.0.5",
                                              .RemPort = "0",
                                              .Enable = "0",
                                              .Allow = "0"}));
  EXPECT_TRUE(HaveAccess("127.0.0.1", "10.0.0.5", 80, 1000));
}

TEST_F(Registry, ServicesAreMadeByTheFactoryAndDrivenThroughTheirInterface) {
  // The list of calls is shared and may hold entries from earlier tests.
  Kit::FakeServiceCalls().clear();
  ASSERT_EQ(Proxy("Idle", "127.0.0.1", "1080"), 0);
  // The cast succeeds only if the entry was made by the installed factory. ASSERT stops the test
  // otherwise, as the call list would then mean nothing.
  ASSERT_NE(dynamic_cast<Kit::TFakeProxyServer*>(Core().Proxies()[0].get()), nullptr);
  MainControl().StartButtonClick();  // the services run
  // Drops what the start has recorded, so the list below holds just the calls made by adding
  // entries while the services run.
  Kit::FakeServiceCalls().clear();
  ASSERT_EQ(Proxy("Live", "127.0.0.1", "1081"), 1);
  // Not enabled, so it is added to the list but no Start is recorded for it.
  ASSERT_EQ(Proxy("Off", "127.0.0.1", "1082", "0"), 2);
  ASSERT_EQ(Mapper("Map", "127.0.0.1", "9000"), 0);
  EXPECT_EQ(Kit::FakeServiceCalls(), (Row{"Start Live", "Start Map"}));
  FForm.SetSelected(TGrid::Mapper, 0);
  ASSERT_TRUE(EditPortMapper(
      "Map", {.Name = "Map2", .OwnHost = "127.0.0.1", .OwnPort = "9001", .MapHost = "10.1.1.1", .MapPort = "7"}));
  // Editing a running mapper stops it under its old name and starts it under the new one. The stop
  // must come before the settings are replaced, or it would be recorded as "Stop Map2".
  EXPECT_EQ(Kit::FakeServiceCalls(), (Row{"Start Live", "Start Map", "Stop Map", "Start Map2"}));
  MainControl().StartButtonClick();
  Kit::ClearProxies();
  // Off is the last of the three proxies, and its destruction is the last call recorded when the
  // list is cleared.
  EXPECT_EQ(Kit::FakeServiceCalls().back(), "Destroy Off");
}

TEST_F(Registry, WithoutAFactoryNothingIsAdded) {
  // An empty factory makes adding an entry throw instead of returning -1 with a report.
  SetServiceFactory({});
  // EXPECT and not ASSERT: the test has to go on to the line that installs the factory again, even
  // if one of these checks fails.
  EXPECT_THROW(Proxy("P", "127.0.0.1", "1080"), std::logic_error);
  EXPECT_THROW(Mapper("M", "127.0.0.1", "9000"), std::logic_error);
  // The factory is shared by the tests, so without this call the ones that follow could not add a
  // proxy or a mapper.
  Kit::InstallFakeServices();
  // The throw must leave no entry, no monitor row and no name behind.
  EXPECT_TRUE(Core().Proxies().empty());
  EXPECT_TRUE(Core().Mappers().empty());
  EXPECT_EQ(FForm.RowCount(TGrid::Monitor), 0);
  EXPECT_EQ(GetProxyServer("P"), -1);
  // The failed attempt has not used up the name, the port or the index, so the same call now
  // succeeds as the first entry.
  EXPECT_EQ(Proxy("P", "127.0.0.1", "1080"), 0);
}

}  // namespace
