#include <gtest/gtest.h>

#include <mutex>

#include "core/Access.h"
#include "core/EntryFields.h"
#include "core/UlvoBase.h"

namespace {

struct TRule {
  const char* OwnHost;
  int32_t OwnPort;
  const char* RemHost;
  int32_t RemPort;
  bool IsEnable, IsAllow;
};

// Hosts come first and ports second, in the argument order of HaveAccess but not in that of TRule.
struct TProbe {
  const char* OwnHost;
  const char* RemHost;
  int32_t OwnPort, RemPort;
  bool Expected;
};

class AccessTest : public ::testing::Test {
protected:
  // The list is global, so rules left behind would change the verdicts of the next test.
  void TearDown() override { SetRules({}); }

  static void SetRules(std::initializer_list<TRule> Rules) {
    Core().ClearEntries();
    int n = 0;
    for (const auto& r : Rules) {
      auto rule = std::make_unique<TAccessRestriction>();
      rule->Name().SetValue("Rule" + std::to_string(n++));
      rule->OwnHost().SetValue(r.OwnHost);
      rule->OwnPort().SetValue(r.OwnPort);
      rule->RemHost().SetValue(r.RemHost);
      rule->RemPort().SetValue(r.RemPort);
      rule->IsEnable().SetValue(r.IsEnable);
      rule->IsAllow().SetValue(r.IsAllow);
      Core().AddRule(std::move(rule));
    }
  }

  static void Check(std::initializer_list<TProbe> Probes) {
    for (const auto& p : Probes) {
      // EXPECT and not ASSERT, so a failed probe is printed and the rest still run.
      EXPECT_EQ(HaveAccess(p.OwnHost, p.RemHost, p.OwnPort, p.RemPort), p.Expected)
          << p.OwnHost << ":" << p.OwnPort << " <- " << p.RemHost << ":" << p.RemPort;
    }
  }
};

}  // namespace

TEST_F(AccessTest, NewRuleIsEmpty) {
  TAccessRestriction r;
  EXPECT_EQ(r.Name().Value(), "");
  EXPECT_EQ(r.OwnHost().Value(), "");
  EXPECT_EQ(r.RemHost().Value(), "");
  EXPECT_EQ(r.OwnPort().Value(), 0);
  EXPECT_EQ(r.RemPort().Value(), 0);
  EXPECT_FALSE(r.IsEnable().Value());
  EXPECT_FALSE(r.IsAllow().Value());
  r.RemHost().SetValue("::1");  // the properties hand out the holders themselves
  EXPECT_EQ(r.RemHost().Value(), "::1");
}

TEST_F(AccessTest, EmptyListAdmitsEveryone) {
  SetRules({});
  Check({{"0.0.0.0", "10.0.0.5", 1080, 5000, true}, {"::", "::1", 1, 1, true}});
}

TEST_F(AccessTest, OwnHostShortcutBeforeRules) {
  SetRules({{"0.0.0.0", 0, "127.0.0.1", 0, true, false}});
  Check({
      {"127.0.0.1", "127.0.0.1", 1080, 40000, true},  // shortcut
      {"0.0.0.0", "127.0.0.1", 1080, 40000, false},  // through the rules
      {"0.0.0.0", "0.0.0.0", 1080, 40000, true},  // only the exact text is a shortcut
  });
}

TEST_F(AccessTest, DenyOneThenAllowAll) {
  SetRules({{"0.0.0.0", 0, "10.0.0.5", 0, true, false}, {"0.0.0.0", 0, "0.0.0.0", 0, true, true}});
  // The third probe is refused as well, because the deny rule leaves own host and ports open.
  Check({{"0.0.0.0", "10.0.0.5", 1080, 5000, false},
         {"0.0.0.0", "10.0.0.6", 1080, 5000, true},
         {"192.168.1.5", "10.0.0.5", 8080, 1, false}});
}

TEST_F(AccessTest, AllowOneThenDenyAll) {
  SetRules({{"0.0.0.0", 0, "10.0.0.5", 0, true, true}, {"0.0.0.0", 0, "0.0.0.0", 0, true, false}});
  Check({{"0.0.0.0", "10.0.0.5", 1080, 5000, true},
         {"0.0.0.0", "10.0.0.6", 1080, 5000, false},
         {"::", "::1", 1080, 5000, false},  // "0.0.0.0" stands for IPv6 too
         {"10.0.0.6", "10.0.0.6", 1080, 5000, true}});  // shortcut
}

TEST_F(AccessTest, DenyAllFirstRefusesEveryone) {
  SetRules({{"0.0.0.0", 0, "0.0.0.0", 0, true, false}, {"0.0.0.0", 0, "10.0.0.5", 0, true, true}});
  Check({{"0.0.0.0", "10.0.0.5", 1080, 5000, false}, {"0.0.0.0", "10.0.0.6", 1080, 5000, false}});
}

TEST_F(AccessTest, DisabledRuleNeverMatchesAndKeepsItsPlace) {
  SetRules({{"::", 0, "::", 0, false, false}, {"0.0.0.0", 0, "10.0.0.5", 0, true, true}});
  Check({{"0.0.0.0", "10.0.0.5", 1, 2, true}, {"0.0.0.0", "10.0.0.6", 1, 2, true}});
  {
    TAccessRestriction enabled;
    CopyEntry(AccessFields(), *Core().Rules()[0], enabled);
    enabled.IsEnable().SetValue(true);
    Core().EditRule(0, enabled);
  }
  Check({{"0.0.0.0", "10.0.0.5", 1, 2, false}, {"127.0.0.1", "10.0.0.6", 1, 2, false}});
}

TEST_F(AccessTest, OwnHostIsTheConfiguredTextNotTheArrivalAddress) {
  SetRules({{"192.168.1.5", 0, "0.0.0.0", 0, true, false}});
  Check({{"0.0.0.0", "10.0.0.1", 1080, 5000, true}, {"192.168.1.5", "10.0.0.1", 1080, 5000, false}});
}

TEST_F(AccessTest, HostsCompareAsExactText) {
  SetRules({{"0.0.0.0", 0, "FE80::1", 0, true, false}, {"0.0.0.0", 0, "010.000.000.005", 0, true, false}});
  Check({{"::", "fe80::1", 1, 2, true},
         {"::", "FE80::1", 1, 2, false},
         {"0.0.0.0", "10.0.0.5", 1, 2, true},
         {"0.0.0.0", "010.000.000.005", 1, 2, false}});
}

TEST_F(AccessTest, WildcardsAreOnlyTheExactTexts) {
  SetRules({{"::0", 0, "0.0.0.0", 0, true, false}, {"0.0.0.0", 0, "0:0:0:0:0:0:0:0", 0, true, false}});
  // The third probe misses the first rule, whose ::0 matches only that own host, and is refused by
  // the second, which matches its remote host letter for letter.
  Check(
      {{"::", "10.0.0.1", 1, 2, true}, {"::0", "10.0.0.1", 1, 2, false}, {"1.1.1.1", "0:0:0:0:0:0:0:0", 1, 2, false}});
}

TEST_F(AccessTest, Ports) {
  SetRules({{"0.0.0.0", 1080, "0.0.0.0", 5000, true, false}, {"0.0.0.0", 0, "10.0.0.9", 0, true, false}});
  // Probes two and three each miss one port of the first rule, and the second rule names another
  // host, so they are admitted.
  Check({{"0.0.0.0", "10.0.0.5", 1080, 5000, false},
         {"0.0.0.0", "10.0.0.5", 1080, 5001, true},
         {"0.0.0.0", "10.0.0.5", 1081, 5000, true},
         {"0.0.0.0", "10.0.0.9", 1, 2, false}});  // ports 0 match on hosts alone
}

TEST_F(AccessTest, FirstMatchDecidesEvenAgainstLaterAllow) {
  SetRules({{"0.0.0.0", 0, "10.0.0.5", 5000, true, false}, {"0.0.0.0", 0, "10.0.0.5", 0, true, true}});
  // Port 5000 meets the deny rule first; 5001 misses it and falls to the allow rule.
  Check({{"0.0.0.0", "10.0.0.5", 1, 5000, false}, {"0.0.0.0", "10.0.0.5", 1, 5001, true}});
}

TEST_F(AccessTest, NoEmptyEntryIsTaken) {
  SetRules({{"0.0.0.0", 0, "10.0.0.5", 0, true, false}});
  EXPECT_THROW(Core().AddRule(nullptr), std::invalid_argument);
  EXPECT_EQ(Core().Rules().size(), 1u);
  Check({{"0.0.0.0", "10.0.0.5", 1, 2, false}, {"0.0.0.0", "10.0.0.6", 1, 2, true}});
}
