#include "CoreTestUtil.h"

#include <memory>

#include "core/Access.h"
#include "core/Log.h"
#include "core/MainForm.h"
#include "core/UlvoBase.h"
#include "platform/MainThread.h"

namespace Kit {

void TCoreFixture::SetUp() {
  MainThread::SetMainThread();
  InitUlvo();  // a test may end the core's life (SaveAndClose)
  FSavedAppPath = Core().FAppPath;
  Core().FAppPath = FDir.Path() + "/";
  SetMainForm(&FForm);
}

void TCoreFixture::TearDown() {
  CloseLog();
  SetMainForm(nullptr);
  InitUlvo();
  Core().FAppPath = FSavedAppPath;
  Core().SetLogSettings({});
}

std::vector<std::string> LogTexts(const TMemoryMainForm& AForm, size_t AFrom) {
  std::vector<std::string> out;
  const auto& all = AForm.LogLines();
  for (size_t i = AFrom; i < all.size(); ++i) {
    const size_t p = all[i].find("] ");
    out.push_back(p == std::string::npos ? all[i] : all[i].substr(p + 2));
  }
  return out;
}

bool HasShape(const std::string& Text, const std::string& Shape) {
  if (Text.size() != Shape.size()) return false;
  for (size_t i = 0; i < Text.size(); ++i) {
    // Shape "##:##" accepts "12:34" and rejects "1a:34".
    if (Shape[i] == '#' ? (Text[i] < '0' || Text[i] > '9') : Text[i] != Shape[i]) return false;
  }
  return true;
}

void AddDenyRule(const std::string& APeerHost) {
  auto rule = std::make_unique<TAccessRestriction>();
  rule->Name().SetValue("deny");
  rule->OwnHost().SetValue("0.0.0.0");
  rule->RemHost().SetValue(APeerHost);
  rule->OwnPort().SetValue(0);
  rule->RemPort().SetValue(0);
  rule->IsEnable().SetValue(true);
  rule->IsAllow().SetValue(false);
  Core().AddRule(std::move(rule));
}

}  // namespace Kit
