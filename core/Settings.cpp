#include "core/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <span>
#include <system_error>

#include "core/Access.h"
#include "core/EntryFields.h"
#include "core/FileReplace.h"
#include "core/IniText.h"
#include "core/Log.h"
#include "core/MainForm.h"
#include "core/Registry.h"
#include "core/RegistryChecks.h"
#include "core/ServiceInterface.h"
#include "core/UlvoBase.h"
#include "core/Validators.h"

namespace {

const char* const OptionsSection = "Quillmor";

// Far above any real settings file; a bigger one is refused rather than read into memory.
// A file is also refused when what the writer makes of it would be bigger (the writer
// adds every key an entry may leave out), so that every file that loads saves into one
// that loads again.
constexpr off_t MaxSettingsFileSize = 64 * 1024 * 1024;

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

// One loader for the three kinds: a section without a key the entry needs, or whose
// values the check refuses, is skipped.
template <typename TTexts, typename TEntry>
void LoadEntry(std::span<const TEntryField<TTexts, TEntry>> AFields, bool (*ACheck)(const TTexts&),
               int (*ANew)(const TTexts&), const std::string& AName, const TIniSection& S) {
  if (!HasRequiredKeys(AFields, S)) return;
  TTexts texts = SectionTexts(AFields, S);
  texts.Name = AName;
  if (!ACheck(texts)) return;
  ANew(texts);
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

std::string SettingsFileName() { return Core().FAppPath + "Quillmor.ini"; }

bool ReadOptionInteger(const std::string& S, int32_t& AValue) {
  // The shared integer reading also takes leading blanks and a bare "x" prefix; the
  // options section knows only decimal and "$", "0x", "0X".
  if (S.empty() || S.front() == ' ') return false;
  size_t i = (S.front() == '+' || S.front() == '-') ? 1 : 0;
  if (i < S.size() && (S[i] == 'x' || S[i] == 'X')) return false;
  return TryStrToInt(S, AValue);
}

namespace {

// An entry's section as the writer lays it out: the type, then every key of the kind's
// table in its order.
template <typename TTexts, typename TEntry>
void AddSection(TIniDocument& ADoc, const char* AType, std::span<const TEntryField<TTexts, TEntry>> AFields,
                const TTexts& ATexts) {
  TIniSection& s = ADoc.Sections.emplace_back();
  s.Name = ATexts.Name;
  s.Add("Type", AType);
  for (const auto& f : AFields)
    if (f.Key != nullptr) s.Add(f.Key, ATexts.*f.Text);
}

void AddOptions(TIniDocument& ADoc, int32_t ATop, int32_t ALeft, int32_t APage, const std::string& ATime,
                const std::function<bool(TOption)>& AOption) {
  TIniSection& o = ADoc.Sections.emplace_back();
  o.Name = OptionsSection;
  o.Add("Top", Int(ATop));
  o.Add("Left", Int(ALeft));
  o.Add("Page", Int(APage));
  o.Add("Time", ATime);
  for (const auto& k : OptionKeys) o.Add(k.Key, Bool(AOption(k.Option)));
}

// What the writer would make of a section of this kind once loaded; false when the
// loader skips it for certain.
template <typename TTexts, typename TEntry>
bool PredictedTexts(std::span<const TEntryField<TTexts, TEntry>> AFields, const std::string& AName,
                    const TIniSection& S, TTexts& ATexts) {
  if (!HasRequiredKeys(AFields, S)) return false;
  const TTexts loaded = SectionTexts(AFields, S);
  for (const auto& f : AFields)
    if (!NormalText(f, loaded.*f.Text, ATexts.*f.Text)) return false;
  ATexts.Name = AName;
  return true;
}

// What the writer would make of a section the loader may turn into an entry, added to
// ADoc; nothing for one it skips for certain.
void AddPredicted(TIniDocument& ADoc, const std::string& AName, const TIniSection& S) {
  const std::string* type = S.Find("Type");
  if (type == nullptr) return;
  if (*type == "Proxy") {
    TProxyTexts t;
    if (PredictedTexts(ProxyFields(), AName, S, t)) AddSection(ADoc, "Proxy", ProxyFields(), t);
  } else if (*type == "Mapper") {
    TMapperTexts t;
    if (PredictedTexts(MapperFields(), AName, S, t)) AddSection(ADoc, "Mapper", MapperFields(), t);
  } else if (*type == "Access") {
    TAccessTexts t;
    if (PredictedTexts(AccessFields(), AName, S, t)) AddSection(ADoc, "Access", AccessFields(), t);
  }
}

}  // namespace

TIniDocument BuildSettingsDocument() {
  IMainForm* f = Form();
  TIniDocument doc;
  AddOptions(doc, f->Top(), f->Left(), f->ActiveTab(), f->TimeEdit(), [f](TOption o) { return f->Option(o); });
  for (const auto& p : Core().Proxies()) AddSection(doc, "Proxy", ProxyFields(), EntryTexts(ProxyFields(), *p));
  for (const auto& m : Core().Mappers()) AddSection(doc, "Mapper", MapperFields(), EntryTexts(MapperFields(), *m));
  for (const auto& r : Core().Rules()) AddSection(doc, "Access", AccessFields(), EntryTexts(AccessFields(), *r));
  return doc;
}

size_t PredictedSaveSize(const TIniDocument& ADoc) {
  // The options at their widest: the window may move before it saves.
  TIniDocument options;
  const TIniSection* loaded = nullptr;
  for (const TIniSection& s : ADoc.Sections)
    if (TrimControls(s.Name) == OptionsSection) loaded = &s;
  const std::string* time = loaded != nullptr ? loaded->Find("Time") : nullptr;
  AddOptions(options, INT32_MIN, INT32_MIN, 0, time != nullptr ? *time : Form()->TimeEdit(),
             [](TOption) { return false; });
  size_t total = FormatIni(options).size();
  for (const TIniSection& s : ADoc.Sections) {
    const std::string name = EntryName(s.Name);
    if (name.empty() || name == OptionsSection) continue;
    TIniDocument one;
    AddPredicted(one, name, s);
    if (!one.Sections.empty()) total += FormatIni(one).size() - 3;  // one BOM only
  }
  return total;
}

std::string EntryName(const std::string& ASectionName) { return ValidUtf8(TrimControls(ASectionName)); }

void SaveSettings() {
  // Once shutdown has begun the lists go, and the file keeps what was saved last.
  if (ShutdownBegun()) return;
  WriteSettingsFile();
}

void WriteSettingsFile() {
  // Formatting refuses a value that would split its line before any file is touched.
  const std::string content = FormatIni(BuildSettingsDocument());
  const std::string path = SettingsFileName();
  ReplaceFileAtomically(path, content, S_IRUSR | S_IWUSR, "Unable to write settings file " + path);
  LogLineOrReport("[Main] Settings saved", false, false);
}

void ApplySettings(const TIniDocument& ADoc) {
  {
    TGridUpdate update;
    // Every section's conflict check looks up the entries made before it.
    TConflictIndexScope conflicts;
    // The access decision sees the loaded rules at once, at the end.
    TCore::TRuleBatch rules;
    for (const TIniSection& s : ADoc.Sections) {
      const std::string name = EntryName(s.Name);
      if (name.empty()) continue;
      if (name == OptionsSection) {
        ApplyOptions(s);
        continue;
      }
      const std::string* type = s.Find("Type");
      if (type == nullptr) continue;
      const bool known = *type == "Proxy" || *type == "Mapper" || *type == "Access";
      if (!known) {
        LogLineOrReport("[Main] Unknown settings section type detected: " + *type, false, false);
        continue;
      }
      // The window, the dialogs and the log take only UTF-8: the entry gets the name that
      // they show, so that it can be found, edited, deleted and saved under it.
      if (name != TrimControls(s.Name))
        LogLineOrReport("[Main] Settings section name is not valid UTF-8, loaded as: " + name, false, false);
      if (*type == "Proxy") {
        LoadEntry(ProxyFields(), &CheckProxyServer, &NewProxyServer, name, s);
      } else if (*type == "Mapper") {
        LoadEntry(MapperFields(), &CheckPortMapper, &NewPortMapper, name, s);
      } else {
        LoadEntry(AccessFields(), &CheckAccessRestriction, &NewAccessRestriction, name, s);
      }
    }
  }
  LogLineOrReport("[Main] Settings loaded", false, false);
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
  const TIniDocument doc = ParseIni(text);
  text = std::string();
  if (PredictedSaveSize(doc) > static_cast<size_t>(MaxSettingsFileSize))
    ThrowFileError(EFBIG, what + ", its entries would be saved larger than 64 MiB");
  ApplySettings(doc);
}
