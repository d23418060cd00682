#include "core/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/Access.h"
#include "core/FileReplace.h"
#include "core/IniText.h"
#include "core/Log.h"
#include "core/Registry.h"
#include "core/RegistryRules.h"
#include "core/Service.h"
#include "core/UlvoBase.h"
#include "core/Validators.h"
#include "platform/MainForm.h"

namespace {

const char* const OptionsSection = "Quillmor";

// Far above any real settings file; a bigger one is refused rather than read into memory.
constexpr off_t MaxSettingsFileSize = 16 * 1024 * 1024;

// Keys of the options section that are check boxes, in written order.
const struct {
  const char* Key;
  TOption Option;
} OptionKeys[] = {
    {"Start", TOption::Start},   {"Exit", TOption::Exit}, {"Delete", TOption::Delete}, {"Minimize", TOption::Minimize},
    {"Update", TOption::Update}, {"Log", TOption::Log},   {"HTTPS", TOption::HTTPS},   {"Error", TOption::Error},
};

// The options live in the window; without one there is nothing to save or load into.
IMainForm* Form() {
  IMainForm* f = MainForm();
  if (f == nullptr) throw std::logic_error("Settings need the main window");
  return f;
}

std::string Int(int32_t V) { return std::to_string(V); }
std::string Bool(bool V) { return V ? "1" : "0"; }

[[noreturn]] void ThrowFileError(int AErr, const std::string& AWhat) {
  throw std::system_error(AErr, std::generic_category(), AWhat);
}

// Window position, tab, time pattern and check boxes from the options section.
void ApplyOptions(const TIniSection& S) {
  IMainForm* f = Form();
  int32_t v = 0;
  f->UseStoredPosition();
  const std::string* text = S.Find("Top");
  if (text != nullptr && ReadOptionInteger(*text, v)) f->SetTop(v);
  text = S.Find("Left");
  if (text != nullptr && ReadOptionInteger(*text, v)) f->SetLeft(v);
  // A tab index the writer never produces falls back to the first tab.
  int32_t page = 0;
  text = S.Find("Page");
  if (text != nullptr && ReadOptionInteger(*text, v) && v >= 0 && v <= 5) page = v;
  f->SetActiveTab(page);
  text = S.Find("Time");
  if (text != nullptr) f->SetTimeEdit(*text);
  f->TimeEditTyping();
  for (const auto& o : OptionKeys) {
    text = S.Find(o.Key);
    if (text != nullptr && ReadOptionInteger(*text, v)) f->SetOption(o.Option, v != 0);
  }
}

// The value of a key, the empty text when absent.
std::string Value(const TIniSection& S, const char* AKey) {
  const std::string* v = S.Find(AKey);
  return v != nullptr ? *v : std::string();
}

bool HasAll(const TIniSection& S, std::initializer_list<const char*> AKeys) {
  for (const char* k : AKeys)
    if (S.Find(k) == nullptr) return false;
  return true;
}

void LoadProxy(const std::string& AName, const TIniSection& S) {
  if (!HasAll(S, {"Host", "Port"})) return;
  if (!CheckProxyServer(AName, Value(S, "Host"), Value(S, "Port"))) return;
  NewProxyServer(AName, Value(S, "Host"), Value(S, "Port"), Value(S, "Five"), Value(S, "Four"), Value(S, "HTTP"),
                 Value(S, "User"), Value(S, "Pass"), Value(S, "Secure"), Value(S, "Enable"), Value(S, "Queue"),
                 Value(S, "Limit"), Value(S, "Buffer"), Value(S, "Wait"));
}

void LoadMapper(const std::string& AName, const TIniSection& S) {
  if (!HasAll(S, {"OwnHost", "OwnPort", "MapHost", "MapPort"})) return;
  if (!CheckPortMapper(AName, Value(S, "OwnHost"), Value(S, "OwnPort"), Value(S, "MapHost"), Value(S, "MapPort")))
    return;
  NewPortMapper(AName, Value(S, "OwnHost"), Value(S, "OwnPort"), Value(S, "MapHost"), Value(S, "MapPort"),
                Value(S, "TCP"), Value(S, "UDP"), Value(S, "Secure"), Value(S, "Enable"), Value(S, "Queue"),
                Value(S, "Limit"), Value(S, "Buffer"), Value(S, "Wait"));
}

void LoadAccess(const std::string& AName, const TIniSection& S) {
  if (!HasAll(S, {"OwnHost", "OwnPort", "RemHost", "RemPort"})) return;
  if (!CheckAccessRestriction(AName, Value(S, "OwnHost"), Value(S, "OwnPort"), Value(S, "RemHost"),
                              Value(S, "RemPort")))
    return;
  NewAccessRestriction(AName, Value(S, "OwnHost"), Value(S, "OwnPort"), Value(S, "RemHost"), Value(S, "RemPort"),
                       Value(S, "Enable"), Value(S, "Allow"));
}

// The three list grids redraw once, when the load ends (also by an error).
class TGridUpdate {
public:
  TGridUpdate() {
    for (TGrid g : Grids) Form()->BeginUpdate(g);
  }
  ~TGridUpdate() {
    for (TGrid g : Grids) MainForm()->EndUpdate(g);
  }
  TGridUpdate(const TGridUpdate&) = delete;
  TGridUpdate& operator=(const TGridUpdate&) = delete;

private:
  static constexpr TGrid Grids[] = {TGrid::Proxy, TGrid::Mapper, TGrid::Access};
};

}  // namespace

std::string SettingsFileName() { return FAppPath + "Quillmor.ini"; }

bool ReadOptionInteger(const std::string& S, int32_t& AValue) {
  // The shared integer reading also takes leading blanks and a bare "x" prefix; the
  // options section knows only decimal and "$", "0x", "0X".
  if (S.empty() || S.front() == ' ') return false;
  size_t i = (S.front() == '+' || S.front() == '-') ? 1 : 0;
  if (i < S.size() && (S[i] == 'x' || S[i] == 'X')) return false;
  return TryStrToInt(S, AValue);
}

TIniDocument BuildSettingsDocument() {
  IMainForm* f = Form();
  TIniDocument doc;
  TIniSection& o = doc.Sections.emplace_back();
  o.Name = OptionsSection;
  o.Add("Top", Int(f->Top()));
  o.Add("Left", Int(f->Left()));
  o.Add("Page", Int(f->ActiveTab()));
  o.Add("Time", f->TimeEdit());
  for (const auto& k : OptionKeys) o.Add(k.Key, Bool(f->Option(k.Option)));

  for (const auto& p : FProxyList) {
    if (!p) continue;
    TIniSection& s = doc.Sections.emplace_back();
    s.Name = p->Name().Value();
    s.Add("Type", "Proxy");
    s.Add("Host", p->Host().Value());
    s.Add("Port", Int(p->Port().Value()));
    s.Add("User", p->User().Value());
    s.Add("Pass", p->Pass().Value());
    s.Add("Queue", Int(p->Queue().Value()));
    s.Add("Limit", Int(p->Limit().Value()));
    s.Add("Buffer", Int(p->Buffer().Value()));
    s.Add("Wait", Int(p->Wait().Value()));
    s.Add("Five", Bool(p->IsFive().Value()));
    s.Add("Four", Bool(p->IsFour().Value()));
    s.Add("HTTP", Bool(p->IsHTTP().Value()));
    s.Add("Secure", Int(p->Secure().Value()));
    s.Add("Enable", Bool(p->IsEnable().Value()));
  }
  for (const auto& m : FMapperList) {
    if (!m) continue;
    TIniSection& s = doc.Sections.emplace_back();
    s.Name = m->Name().Value();
    s.Add("Type", "Mapper");
    s.Add("OwnHost", m->OwnHost().Value());
    s.Add("OwnPort", Int(m->OwnPort().Value()));
    s.Add("MapHost", m->MapHost().Value());
    s.Add("MapPort", Int(m->MapPort().Value()));
    s.Add("Queue", Int(m->Queue().Value()));
    s.Add("Limit", Int(m->Limit().Value()));
    s.Add("Buffer", Int(m->Buffer().Value()));
    s.Add("Wait", Int(m->Wait().Value()));
    s.Add("TCP", Bool(m->IsTCP().Value()));
    s.Add("UDP", Bool(m->IsUDP().Value()));
    s.Add("Secure", Int(m->Secure().Value()));
    s.Add("Enable", Bool(m->IsEnable().Value()));
  }
  for (const auto& r : FAccessList) {
    if (!r) continue;
    TIniSection& s = doc.Sections.emplace_back();
    s.Name = r->Name().Value();
    s.Add("Type", "Access");
    s.Add("OwnHost", r->OwnHost().Value());
    s.Add("OwnPort", Int(r->OwnPort().Value()));
    s.Add("RemHost", r->RemHost().Value());
    s.Add("RemPort", Int(r->RemPort().Value()));
    s.Add("Allow", Bool(r->IsAllow().Value()));
    s.Add("Enable", Bool(r->IsEnable().Value()));
  }
  return doc;
}

void SaveSettings() {
  // Formatting refuses a value that would split its line before any file is touched.
  const std::string content = FormatIni(BuildSettingsDocument());
  const std::string path = SettingsFileName();
  ReplaceFileAtomically(path, content, S_IRUSR | S_IWUSR, "Unable to write settings file " + path);
  LogLine("[Main] Settings saved", false, false);
}

void ApplySettings(const TIniDocument& ADoc) {
  {
    TGridUpdate update;
    // Every section's conflict check looks up the entries made before it.
    TConflictIndexScope conflicts;
    for (const TIniSection& s : ADoc.Sections) {
      const std::string name(TrimControls(s.Name));
      if (name.empty()) continue;
      if (name == OptionsSection) {
        ApplyOptions(s);
        continue;
      }
      const std::string* type = s.Find("Type");
      if (type == nullptr) continue;
      if (*type == "Proxy") {
        LoadProxy(name, s);
      } else if (*type == "Mapper") {
        LoadMapper(name, s);
      } else if (*type == "Access") {
        LoadAccess(name, s);
      } else {
        LogLine("[Main] Unknown settings section type detected: " + *type, false, false);
      }
    }
  }
  LogLine("[Main] Settings loaded", false, false);
}

void LoadSettings() {
  Form();
  const std::string path = SettingsFileName();
  const std::string what = "Unable to read settings file " + path;
  // A save cut short (killed) leaves its temporary copy, passwords included.
  RemoveLeftoverTemporaries(path);
  // Without O_NONBLOCK a FIFO in the file's place would hold the start-up in open().
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;  // no file: nothing changes, nothing is logged
    ThrowFileError(errno, what);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    ThrowFileError(err, what);
  }
  // Only a regular file is read: a device or a FIFO could give bytes without end.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    ThrowFileError(EINVAL, what + ", not a regular file");
  }
  if (st.st_size > MaxSettingsFileSize) {
    ::close(fd);
    ThrowFileError(EFBIG, what);
  }
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ThrowFileError(err, what);
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (text.size() + static_cast<size_t>(n) > static_cast<size_t>(MaxSettingsFileSize)) {
      ::close(fd);
      ThrowFileError(EFBIG, what);
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  ApplySettings(ParseIni(text));
}
