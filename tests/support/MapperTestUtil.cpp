/*
 * Starts the Python peer and answers the mapper tests' questions about listening ports and log
 * texts; the waits pump, so log hand-overs go on meanwhile.
 */
#include "MapperTestUtil.h"

#include "tests/support/NetTestUtil.h"

namespace Kit {

TChild RunRemote(const std::vector<std::string>& Args) {
  std::vector<std::string> argv{"python3", "-u", SupportScript("MapperRemote.py")};
  argv.insert(argv.end(), Args.begin(), Args.end());
  return TChild(argv);
}

bool WaitListening(int Port, std::chrono::milliseconds Timeout) {
  return PumpUntil([&] { return IsListening(Port); }, Timeout);
}

bool WaitListening(const TChild& Child, int Port, std::chrono::milliseconds Timeout) {
  // The check for a positive Pid matters: IsListening takes an Owner of 0 as any process.
  return PumpUntil([&] { return Child.Pid() > 0 && IsListening(Port, Child.Pid()); }, Timeout);
}

// Matches do not overlap: "aa" is found twice in "aaaa". Needle must not be empty, since p
// advances by its length.
size_t CountOf(const std::string& Text, const std::string& Needle) {
  size_t n = 0;
  for (size_t p = 0; (p = Text.find(Needle, p)) != std::string::npos; p += Needle.size()) ++n;
  return n;
}

std::vector<std::string> LinesWith(const std::vector<std::string>& Lines, const std::string& Text) {
  std::vector<std::string> out;
  for (const auto& l : Lines)
    if (l.find(Text) != std::string::npos) out.push_back(l);
  return out;
}

}  // namespace Kit
