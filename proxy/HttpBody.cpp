#include "proxy/HttpBody.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Http {

namespace {

std::runtime_error FileError(const char* AWhat) {
  return std::runtime_error(std::string("Body file: ") + AWhat + ": " + std::strerror(errno));
}

// An unnamed file: O_TMPFILE where the file system has it, else tmpfile()'s unlinked file.
int OpenUnnamedFile() {
  const char* Dir = std::getenv("TMPDIR");
  if (!Dir || !*Dir) Dir = "/tmp";
  int Fd = ::open(Dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (Fd >= 0) return Fd;
  FILE* F = std::tmpfile();
  if (!F) throw FileError("create");
  Fd = ::dup(::fileno(F));
  std::fclose(F);
  if (Fd < 0) throw FileError("create");
  return Fd;
}

void WriteAll(int AFd, const char* AData, size_t ASize, int64_t AOffset) {
  while (ASize > 0) {
    ssize_t N = ::pwrite(AFd, AData, ASize, AOffset);
    if (N < 0) {
      if (errno == EINTR) continue;
      throw FileError("write");
    }
    AData += N;
    ASize -= size_t(N);
    AOffset += N;
  }
}

}  // namespace

TBodyStore::TBodyStore(int64_t AMemoryLimit) : FMemoryLimit(AMemoryLimit) {}

TBodyStore::~TBodyStore() {
  if (FFile >= 0) ::close(FFile);
}

void TBodyStore::MoveToFile() {
  FFile = OpenUnnamedFile();
  WriteAll(FFile, FMemory.data(), FMemory.size(), 0);
  std::string().swap(FMemory);
}

void TBodyStore::Append(const char* AData, size_t ASize) {
  if (ASize == 0) return;
  if (FFile < 0 && FSize + int64_t(ASize) > FMemoryLimit) MoveToFile();
  if (FFile >= 0)
    WriteAll(FFile, AData, ASize, FSize);
  else
    FMemory.append(AData, ASize);
  FSize += int64_t(ASize);
}

void TBodyStore::ForEachPiece(const std::function<void(const char*, size_t)>& AWrite) const {
  if (FFile < 0) {
    if (!FMemory.empty()) AWrite(FMemory.data(), FMemory.size());
    return;
  }
  std::vector<char> Piece(size_t(1) << 20);
  int64_t Offset = 0;
  while (Offset < FSize) {
    ssize_t N = ::pread(FFile, Piece.data(), Piece.size(), Offset);
    if (N < 0) {
      if (errno == EINTR) continue;
      throw FileError("read");
    }
    if (N == 0) throw std::runtime_error("Body file: read: unexpected end");
    AWrite(Piece.data(), size_t(N));
    Offset += N;
  }
}

std::string TBodyStore::Text() const {
  if (FFile < 0) return FMemory;
  std::string R;
  R.reserve(size_t(FSize));
  ForEachPiece([&](const char* D, size_t N) { R.append(D, N); });
  return R;
}

namespace {

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

}  // namespace

void TChunkedDecoder::SizeLine() {
  std::string_view L(FLine);
  size_t I = 0;
  int64_t Size = 0;
  while (I < L.size() && HexValue(L[I]) >= 0) {
    if (I >= 15) throw EHttpBadMessage("Chunk size too large");
    Size = Size * 16 + HexValue(L[I]);
    ++I;
  }
  if (I == 0) throw EHttpBadMessage("Bad chunk size");
  while (I < L.size() && (L[I] == ' ' || L[I] == '\t')) ++I;
  if (I < L.size() && L[I] != ';') throw EHttpBadMessage("Bad chunk size");
  FLine.clear();
  FRemaining = Size;
  FState = Size == 0 ? TState::Trailer : TState::Data;
}

size_t TChunkedDecoder::Feed(const char* AData, size_t ASize, TBodyStore& AOut) {
  size_t I = 0;
  while (I < ASize && FState != TState::Done) {
    switch (FState) {
      case TState::Size:
      case TState::Trailer:
      case TState::DataEnd: {
        char C = AData[I++];
        if (C != '\n') {
          FLine.push_back(C);
          if (FLine.size() > MaxLine) throw EHttpBadMessage("Chunk line too long");
          break;
        }
        if (!FLine.empty() && FLine.back() == '\r') FLine.pop_back();
        if (FState == TState::Size) {
          SizeLine();
        } else if (FState == TState::DataEnd) {
          if (!FLine.empty()) throw EHttpBadMessage("Chunk data too long");
          FState = TState::Size;
        } else if (FLine.empty()) {
          FState = TState::Done;
        } else {
          if (++FTrailers > MaxTrailers) throw EHttpBadMessage("Too many trailer lines");
          FLine.clear();
        }
        break;
      }
      case TState::Data: {
        size_t N = size_t(std::min<int64_t>(FRemaining, int64_t(ASize - I)));
        AOut.Append(AData + I, N);
        I += N;
        FRemaining -= int64_t(N);
        if (FRemaining == 0) FState = TState::DataEnd;
        break;
      }
      case TState::Done: break;
    }
  }
  return I;
}

}  // namespace Http
