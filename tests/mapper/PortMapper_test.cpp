// The port mapper object without traffic: state after Create, the properties, and the
// operations that must do nothing while no listener is active.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/MainForm.h"
#include "core/MemoryMainForm.h"
#include "mapper/PortMapper.h"
#include "platform/MainThread.h"

// Exercises a port mapper that never opens a listener, looking at its fresh state, its property
// holders and the silence of stop and drop. The fixture registers an in-memory form as the main
// form before each test body, and the tests read log lines back from it. Mappers are locals of the
// test body, so they are destroyed while that form is still registered.
class TPortMapperObjectTest : public ::testing::Test {
protected:
  void SetUp() override {
    MainThread::SetMainThread();
    SetMainForm(&Form);
  }
  // Form dies with the fixture, so the global registration must be cleared first.
  void TearDown() override { SetMainForm(nullptr); }
  TMemoryMainForm Form;
};

TEST_F(TPortMapperObjectTest, CreateLeavesSettingsEmptyAndCountersZero) {
  TPortMapper m;
  EXPECT_EQ(m.Name().Value(), "");
  EXPECT_EQ(m.OwnHost().Value(), "");
  EXPECT_EQ(m.MapHost().Value(), "");
  // Pointers are listed because an initializer list cannot hold references.
  for (auto* h : {&m.OwnPort(), &m.MapPort(), &m.Queue(), &m.Limit(), &m.Wait(), &m.Buffer(), &m.Secure()})
    EXPECT_EQ(h->Value(), 0);
  for (auto* h : {&m.IsEnable(), &m.IsTCP(), &m.IsUDP()}) EXPECT_FALSE(h->Value());
  EXPECT_EQ(m.OnNow().Value(), 0);
  EXPECT_EQ(m.OnTot().Value(), 0);
  EXPECT_EQ(m.DropTot().Value(), 0);
  EXPECT_EQ(m.TrafNow().Value(), 0);
  EXPECT_EQ(m.TrafTot().Value(), 0);
}

TEST_F(TPortMapperObjectTest, PropertiesAreTheHoldersThemselves) {
  TPortMapper m;
  m.Name().SetValue("map");
  m.OwnPort().SetValue(8080);
  m.IsUDP().SetValue(true);
  m.TrafNow().Add(5);
  const TPortMapper& c = m;
  EXPECT_EQ(c.Name().Value(), "map");
  EXPECT_EQ(c.OwnPort().Value(), 8080);
  EXPECT_TRUE(c.IsUDP().Value());
  EXPECT_EQ(c.TrafNow().Value(), 5);
  // Equal addresses show that the const accessor returns the same holder, not a copy.
  EXPECT_EQ(&m.Name(), &c.Name());
}

TEST_F(TPortMapperObjectTest, StopAndDropWithoutAListenerDoNothing) {
  TPortMapper m;
  m.Name().SetValue("idle");
  m.TrafNow().Add(7);
  m.DoDrop();
  m.DoStop();
  EXPECT_TRUE(Form.LogLines().empty());
  EXPECT_EQ(m.TrafNow().Value(), 7);  // no stop ran, so nothing was zeroed
}

TEST_F(TPortMapperObjectTest, NeitherProtocolStartsWithTheStartedLineOnly) {
  {
    TPortMapper m;
    m.Name().SetValue("none");
    m.OwnHost().SetValue("127.0.0.1");
    // Port 1 is never bound: both protocols are off from construction.
    m.OwnPort().SetValue(1);
    m.DoStart();
    m.DoStop();
  }  // and destroying it writes nothing either
  ASSERT_EQ(Form.LogLines().size(), 1u);
  // Matches from the closing bracket of a leading field, whose content is left unchecked.
  EXPECT_NE(Form.LogLines()[0].find("] [none] Started"), std::string::npos);
}
