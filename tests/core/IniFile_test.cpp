/*
 * Checks the INI reader, the writer and the text helpers against fixed byte strings and against
 * each other. ParseIni turns text into a TIniDocument, whose sections and entries keep file order,
 * and FormatIni turns such a document back into text. Reading is lenient: a line that fits no rule
 * is skipped, and the first of two equal names wins. Writing is strict: a line break in a name or
 * value raises EIniFormatError, because it would read back as further lines.
 */
#include "core/IniFile.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/IniText.h"

namespace {

// A flat view of a parsed document: "[name]" then "key=value" per entry.
std::vector<std::string> Flat(const TIniDocument& ADoc) {
  // An empty section shows as its header alone, so a dropped, added or moved entry appears as a
  // difference between two lists.
  std::vector<std::string> r;
  for (const TIniSection& s : ADoc.Sections) {
    r.push_back("[" + s.Name + "]");
    for (const TIniEntry& e : s.Entries) r.push_back(e.Key + "=" + e.Value);
  }
  return r;
}

using Lines = std::vector<std::string>;

struct ReaderCase {
  const char* What;
  std::string Text;
  Lines Expected;
};

class IniReader : public testing::TestWithParam<ReaderCase> {};

TEST_P(IniReader, ReadsByTheRules) {
  EXPECT_EQ(Flat(ParseIni(GetParam().Text)), GetParam().Expected) << GetParam().What;
}

const std::string Bom = "\xEF\xBB\xBF";

// A repeated section loses its entries too: [ ] is trimmed to the same empty name as [], so j=w is
// dropped. A lone [ or [A opens no section, so the keys after it have nowhere to go and the result
// is empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniReader,
    testing::Values(
        ReaderCase{"as written, with BOM", Bom + "[Quillmor]\nTop=5\nLeft=6\n\n[Web]\nType=Proxy\n\n",
                   Lines{"[Quillmor]", "Top=5", "Left=6", "[Web]", "Type=Proxy"}},
        ReaderCase{"no BOM", "[A]\nk=v\n", Lines{"[A]", "k=v"}},
        ReaderCase{"CR LF line ends", Bom + "[A]\r\nk=v\r\nj=w\r\n\r\n", Lines{"[A]", "k=v", "j=w"}},
        ReaderCase{"CR line ends", "[A]\rk=v\rj=w\r", Lines{"[A]", "k=v", "j=w"}},
        ReaderCase{"mixed ends, no final end", "[A]\r\nk=v\nj=w\rl=x", Lines{"[A]", "k=v", "j=w", "l=x"}},
        ReaderCase{"blank lines in a CR LF file are not keys", "[A]\r\n\r\n\r\nk=v", Lines{"[A]", "k=v"}},
        ReaderCase{"trimming of lines, names, keys and values", " \t[  Web \t]  \n\t Host \t=\t 127.0.0.1 \x01\n",
                   Lines{"[Web]", "Host=127.0.0.1"}},
        ReaderCase{"comments", "; first\n[A]\n;k=v\n  ; indented comment\nj=w\n", Lines{"[A]", "j=w"}},
        ReaderCase{"lines before the first section", "k=v\nstray\n[A]\nj=w\n", Lines{"[A]", "j=w"}},
        ReaderCase{"line without = is ignored", "[A]\njust words\nk=v\n", Lines{"[A]", "k=v"}},
        ReaderCase{"split at the first =", "[A]\nk=a=b\n=x\n", Lines{"[A]", "k=a=b", "=x"}},
        ReaderCase{"empty value kept", "[A]\nTime=\n", Lines{"[A]", "Time="}},
        ReaderCase{"duplicate section ignored whole, other case", "[Web]\nk=1\n[B]\n[web]\nk=2\nj=3\n",
                   Lines{"[Web]", "k=1", "[B]"}},
        ReaderCase{"duplicate key: first counts, other case", "[A]\nHost=1\nhost=2\nHOST=3\n", Lines{"[A]", "Host=1"}},
        ReaderCase{"keys of a duplicate do not reach the first", "[A]\nk=1\n[a]\nj=2\n[A]\nl=3\n", Lines{"[A]", "k=1"}},
        ReaderCase{"brackets alone make an empty name", "[]\nk=v\n[ ]\nj=w\n", Lines{"[]", "k=v"}},
        ReaderCase{"bracket inside a name", "[a]b]\nk=v\n", Lines{"[a]b]", "k=v"}},
        ReaderCase{"a lone [ is no header", "[\nk=v\n[A\nj=w\n", Lines{}},
        ReaderCase{"BOM only once, at the start", "\xEF\xBB\xBF[A]\n\xEF\xBB\xBFk=v\n",
                   Lines{"[A]", "\xEF\xBB\xBFk=v"}},
        ReaderCase{"UTF-8 names kept as bytes", "[Прокси]\nk=ü\n", Lines{"[Прокси]", "k=ü"}},
        ReaderCase{"empty file", "", Lines{}}, ReaderCase{"BOM only", Bom, Lines{}}));

// Both Find calls return a pointer, null when the name is absent, so presence is asserted before
// the first value is read.
TEST(IniReader, FindIgnoresCaseForSectionsAndKeys) {
  TIniDocument doc = ParseIni("[Web]\nhost=1.2.3.4\nPORT=80\n");
  const TIniSection* s = doc.Find("WEB");
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->Find("Host"), nullptr);
  EXPECT_EQ(*s->Find("Host"), "1.2.3.4");
  EXPECT_EQ(*s->Find("Port"), "80");
  EXPECT_EQ(s->Find("User"), nullptr);
  EXPECT_EQ(doc.Find("Other"), nullptr);
}

// Duplicates are found through the names seen so far, not by comparing each section or
// key with every earlier one: 100,000 sections and a section of 100,000 keys read fast.
TEST(IniReader, ManySectionsAndKeysReadInLinearTime) {
  constexpr int Count = 100000;
  std::string text;
  for (int i = 0; i < Count; ++i) text += "[S" + std::to_string(i) + "]\nk=" + std::to_string(i) + "\n";
  // [s0] repeats [S0] in another case, so it vanishes with its key. The 100,000 numbered sections
  // and [Keys] remain, 100,001 in all.
  text += "[s0]\nk=again\n[Keys]\n";
  for (int i = 0; i < Count; ++i) text += "K" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  // Repeats K0 in another case, so the section keeps 100,000 entries and k0 still reads 0.
  text += "k0=again\n";
  const auto start = std::chrono::steady_clock::now();
  const TIniDocument doc = ParseIni(text);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(10));  // every pair compared took over a minute
  ASSERT_EQ(doc.Sections.size(), size_t(Count + 1));
  EXPECT_EQ(*doc.Sections[0].Find("K"), "0");  // the later [s0] is ignored
  ASSERT_EQ(doc.Sections.back().Entries.size(), size_t(Count));
  EXPECT_EQ(*doc.Sections.back().Find("k0"), "0");
}

TEST(IniWriter, ByteExactOutput) {
  TIniDocument doc;
  doc.Sections.push_back({"Quillmor", {}});
  doc.Sections[0].Add("Top", "10");
  doc.Sections[0].Add("Time", "");
  doc.Sections.push_back({"Web", {}});
  doc.Sections[1].Add("Type", "Proxy");
  doc.Sections[1].Add("Pass", "a=b; c");
  // An empty line follows each section, the last one too, and an empty value still gets its =. The
  // value a=b; c needs no quotes, because the reader splits at the first = and takes ; as a
  // comment mark just at the start of a line.
  EXPECT_EQ(FormatIni(doc), "\xEF\xBB\xBF[Quillmor]\nTop=10\nTime=\n\n[Web]\nType=Proxy\nPass=a=b; c\n\n");
}

TEST(IniWriter, EmptyDocumentIsTheBomAlone) { EXPECT_EQ(FormatIni(TIniDocument{}), "\xEF\xBB\xBF"); }

TEST(IniWriter, RefusesLineBreaksAnywhere) {
  // A lone CR is refused like LF because the reader ends a line at either one.
  for (const char* bad : {"a\nb", "a\rb", "\r\n", "ab\n"}) {
    TIniDocument value;
    value.Sections.push_back({"A", {}});
    value.Sections[0].Add("Pass", bad);
    EXPECT_THROW(FormatIni(value), EIniFormatError) << bad;
    TIniDocument name;
    name.Sections.push_back({bad, {}});
    EXPECT_THROW(FormatIni(name), EIniFormatError) << bad;
  }
}

TEST(IniWriter, MessageNamesTheKeyButNotTheValue) {
  TIniDocument doc;
  doc.Sections.push_back({"Web", {}});
  // The value may be a password, so the message gives section and key to find it by and leaves the
  // value out.
  doc.Sections[0].Add("Pass", "secret\nmore");
  try {
    FormatIni(doc);
    FAIL() << "no error";
  } catch (const EIniFormatError& e) {
    std::string m = e.what();
    EXPECT_NE(m.find("Pass"), std::string::npos) << m;
    EXPECT_NE(m.find("Web"), std::string::npos) << m;
    EXPECT_EQ(m.find("secret"), std::string::npos) << m;
  }
}

TEST(IniWriter, ReaderReadsBackWhatTheWriterWrote) {
  TIniDocument doc;
  for (const char* name : {"Quillmor", "Web", "Mapper 1", "Regel ü"}) {
    doc.Sections.push_back({name, {}});
    doc.Sections.back().Add("Type", "Access");
    doc.Sections.back().Add("Value", std::string("v=") + name);
    doc.Sections.back().Add("Empty", "");
  }
  EXPECT_EQ(Flat(ParseIni(FormatIni(doc))), Flat(doc));
}

TEST(IniText, TrimAndFold) {
  // Bytes up to 0x20 are trimmed at both ends but kept inside; 0x21 is the first that stays.
  EXPECT_EQ(TrimControls(" \t\x01 a b \x1f\x20"), "a b");
  EXPECT_EQ(TrimControls("\x21x\x21"), "!x!");
  EXPECT_EQ(TrimControls("   "), "");
  EXPECT_EQ(FoldCase("QuillMOR-Ü"), "quillmor-Ü");
  // Names are trimmed and folded before they are compared, but a space inside a name still counts.
  EXPECT_TRUE(SameName(" Web", "web\t"));
  EXPECT_TRUE(SameName("QUILLMOR", "quillmor"));
  EXPECT_FALSE(SameName("Web1", "Web"));
  EXPECT_FALSE(SameName("W eb", "Web"));
}

}  // namespace
