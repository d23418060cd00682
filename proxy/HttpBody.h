#pragma once
// Message bodies of the HTTP proxy: the chunked-body decoder and the store that holds a
// whole body before it is written on (memory, or an unnamed temporary file when large).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace Http {

// A message the proxy cannot take as framed (a broken chunked body, for instance).
class EHttpBadMessage : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Holds a body; beyond AMemoryLimit bytes everything moves to an unnamed temporary file,
// which disappears with the store.
class TBodyStore {
public:
  static constexpr int64_t DefaultMemoryLimit = int64_t(64) << 20;

  explicit TBodyStore(int64_t AMemoryLimit = DefaultMemoryLimit);
  ~TBodyStore();
  TBodyStore(const TBodyStore&) = delete;
  TBodyStore& operator=(const TBodyStore&) = delete;

  void Append(const char* AData, size_t ASize);
  int64_t Size() const { return FSize; }
  bool InFile() const { return FFile >= 0; }
  // Hands the body to AWrite from its start, in pieces.
  void ForEachPiece(const std::function<void(const char*, size_t)>& AWrite) const;
  // The body as text, for bodies held in memory and for tests.
  std::string Text() const;

private:
  void MoveToFile();

  int64_t FMemoryLimit;
  int64_t FSize = 0;
  std::string FMemory;
  int FFile = -1;
};

// Decodes a chunked body as bytes arrive: sizes in hex with optional extensions, data,
// CR LF after each chunk, a last chunk of size 0 and optional trailer lines (dropped).
class TChunkedDecoder {
public:
  // Consumes bytes from AData, appending decoded data to AOut; stops at the end of the
  // body and returns how many bytes it took. Throws EHttpBadMessage on a broken body.
  size_t Feed(const char* AData, size_t ASize, TBodyStore& AOut);
  bool Done() const { return FState == TState::Done; }
  // Most bytes the next Feed can use: lines go byte by byte, data in one piece.
  size_t Wanted() const { return FState == TState::Data ? size_t(FRemaining) : 1; }

  static constexpr size_t MaxLine = 4096;
  static constexpr int MaxTrailers = 100;

private:
  enum class TState { Size, Data, DataEnd, Trailer, Done };
  void SizeLine();

  TState FState = TState::Size;
  std::string FLine;
  int64_t FRemaining = 0;
  int FTrailers = 0;
};

}  // namespace Http
