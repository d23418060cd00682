// The core's own object: its lists, the published rules and the window state it keeps.
#include <gtest/gtest.h>

#include "core/Access.h"
#include "core/EntryFields.h"
#include "core/Registry.h"
#include "core/ServiceInterface.h"
#include "core/UlvoBase.h"
#include "tests/support/CoreTestUtil.h"
#include "tests/support/FakeService.h"

namespace {

using Row = std::vector<std::string>;

// TearDown empties the core's lists before the base fixture goes down. The call list of the fake
// services lives outside the fixture, so SetUp clears it, or a test would see the calls of an
// earlier one.
class CoreState : public Kit::TCoreFixture {
protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    Kit::FakeServiceCalls().clear();
  }
  void TearDown() override {
    Core().ClearEntries();
    TCoreFixture::TearDown();
  }
  static std::unique_ptr<TAccessRestriction> Rule(const std::string& ARemHost, bool AAllow) {
    auto r = std::make_unique<TAccessRestriction>();
    FillEntry(AccessFields(),
              {.Name = "R",
               .OwnHost = "0.0.0.0",
               .OwnPort = "0",
               .RemHost = ARemHost,
               .RemPort = "0",
               .Allow = AAllow ? "1" : "0"},
              *r);
    return r;
  }
};

TEST_F(CoreState, ASnapshotKeepsTheRulesItWasTakenWith) {
  Core().AddRule(Rule("10.0.0.5", false));
  const TRuleSnapshot before = Core().RuleSnapshot();
  // The edit must publish a new list and leave the one held in before alone; a change in place
  // would turn its first rule into 10.0.0.6.
  Core().EditRule(0, *Rule("10.0.0.6", false));
  Core().AddRule(Rule("0.0.0.0", false));
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ((*before)[0].RemHost, "10.0.0.5");
  const TRuleSnapshot after = Core().RuleSnapshot();
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*after)[0].RemHost, "10.0.0.6");
  EXPECT_FALSE(HaveAccess("0.0.0.0", "10.0.0.5", 1, 2));  // the deny-all behind it
  Core().RemoveRule(1);
  EXPECT_TRUE(HaveAccess("0.0.0.0", "10.0.0.5", 1, 2));
  EXPECT_FALSE(HaveAccess("0.0.0.0", "10.0.0.6", 1, 2));
}

TEST_F(CoreState, RulesAddedInABatchArePublishedWhenTheOutermostEnds) {
  {
    TCore::TRuleBatch outer;
    {
      TCore::TRuleBatch inner;
      Core().AddRule(Rule("10.0.0.5", false));
    }
    EXPECT_TRUE(HaveAccess("0.0.0.0", "10.0.0.5", 1, 2));
    EXPECT_EQ(Core().Rules().size(), 1u);  // the list itself has it at once
  }
  EXPECT_FALSE(HaveAccess("0.0.0.0", "10.0.0.5", 1, 2));
}

TEST_F(CoreState, EntriesAreFoundDroppedAndRemovedThroughTheCore) {
  EXPECT_THROW(Core().AddProxy(nullptr), std::invalid_argument);
  EXPECT_THROW(Core().AddRule(nullptr), std::invalid_argument);
  ASSERT_EQ(NewProxyServer({.Name = "A", .Host = "127.0.0.1", .Port = "1080"}), 0);
  ASSERT_EQ(NewProxyServer({.Name = "B", .Host = "127.0.0.1", .Port = "1081"}), 1);
  ASSERT_EQ(
      NewPortMapper({.Name = "M", .OwnHost = "127.0.0.1", .OwnPort = "9000", .MapHost = "10.1.1.1", .MapPort = "7"}),
      0);
  EXPECT_EQ(Core().FindProxy("B"), 1);
  EXPECT_EQ(Core().FindProxy("b"), -1);
  EXPECT_EQ(Core().FindMapper("M"), 0);
  // Dropping calls Drop on the service and keeps its entry, so all three names are still listed.
  // Removing destroys the entry and moves B from index 1 to 0, which puts index 1 out of range.
  Core().DropProxy(1);
  Core().DropMapper(0);
  Row names;
  Core().ForEachService([&](IService& S) { names.push_back(S.Name().Value()); });
  EXPECT_EQ(names, (Row{"A", "B", "M"}));
  Core().RemoveProxy(0);
  EXPECT_EQ(Kit::FakeServiceCalls(), (Row{"Drop B", "Drop M", "Destroy A"}));
  EXPECT_EQ(Core().FindProxy("B"), 0);
  EXPECT_THROW(Core().RemoveProxy(1), std::out_of_range);
  EXPECT_THROW(Core().DropMapper(-1), std::out_of_range);
}

// Both windows hand their state over in one call; what the workers read follows it.
TEST_F(CoreState, TheLogSettingsAreOneCallAndAResetRestoresThem) {
  FForm.SetOption(TOption::HTTPS, true);
  FForm.SetTimeEdit("hh:nn");
  FForm.SetActiveTab(MonitorTabIndex);
  EXPECT_TRUE(Core().FLogHTTPS.Value());
  EXPECT_FALSE(Core().FLogToFile.Value());
  EXPECT_EQ(Core().FTimeFormat.Value(), "hh:nn");
  EXPECT_TRUE(Core().FMonitorShown.Value());
  // The call replaces the whole set: HTTPS logging and the shown monitor, both on until now, are
  // not named here and go off.
  Core().SetLogSettings({.LogToFile = true, .LogErrors = true, .TimeFormat = "ss"});
  EXPECT_TRUE(Core().FLogToFile.Value());
  EXPECT_FALSE(Core().FLogHTTPS.Value());
  EXPECT_TRUE(Core().FLogErrors.Value());
  EXPECT_EQ(Core().FTimeFormat.Value(), "ss");
  EXPECT_FALSE(Core().FMonitorShown.Value());
  // The deny rule shows whether Reset publishes the emptied list too; otherwise HaveAccess would
  // go on refusing 10.0.0.5.
  Core().AddRule(Rule("10.0.0.5", false));
  Core().FUpdate = std::chrono::system_clock::now();
  const std::string path = Core().FAppPath;
  Core().Reset();
  EXPECT_TRUE(Core().Rules().empty());
  EXPECT_TRUE(HaveAccess("0.0.0.0", "10.0.0.5", 1, 2));
  EXPECT_FALSE(Core().FLogToFile.Value());
  EXPECT_EQ(Core().FTimeFormat.Value(), "hh:nn:ss.zzz");
  EXPECT_EQ(Core().FUpdate, TDateTime{});
  EXPECT_EQ(Core().FAppPath, path);
}

}  // namespace
