/*
 * Holds message bodies and decodes chunked ones into that store. Append keeps bytes in FMemory
 * until the total would pass FMemoryLimit, then moves them to an unnamed file; from then on FFile
 * is 0 or more and receives all further data. ForEachPiece reads back from whichever place is in
 * use. TChunkedDecoder keeps its state between Feed calls, so input may be split at any byte. File
 * errors throw std::runtime_error, broken chunk framing EHttpBadMessage.
 */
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
  const char* dir = std::getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  FILE* f = std::tmpfile();
  if (!f) throw FileError("create");
  // fclose closes the stream's own descriptor, so a duplicate is taken first to keep the unlinked
  // file alive.
  fd = ::dup(::fileno(f));
  std::fclose(f);
  if (fd < 0) throw FileError("create");
  return fd;
}

void WriteAll(int AFd, const char* AData, size_t ASize, int64_t AOffset) {
  while (ASize > 0) {
    ssize_t n = ::pwrite(AFd, AData, ASize, AOffset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError("write");
    }
    // pwrite may take fewer bytes than asked, so pointer, count and offset advance together by
    // what it took.
    AData += n;
    ASize -= size_t(n);
    AOffset += n;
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
  // Swapping with a temporary frees the buffer; clear() may keep its capacity.
  std::string().swap(FMemory);
}

void TBodyStore::Append(const char* AData, size_t ASize) {
  if (ASize == 0) return;
  // With a limit of 10 and 8 bytes held, adding 2 stays in memory; adding 3 moves the 8 to the
  // file and writes the 3 at offset 8.
  if (FFile < 0 && FSize + int64_t(ASize) > FMemoryLimit) MoveToFile();
  if (FFile >= 0)
    WriteAll(FFile, AData, ASize, FSize);
  else
    FMemory.append(AData, ASize);
  // Raised only after the bytes are stored, because FSize is also the file offset for the write
  // above.
  FSize += int64_t(ASize);
}

void TBodyStore::ForEachPiece(const std::function<void(const char*, size_t)>& AWrite) const {
  if (FFile < 0) {
    if (!FMemory.empty()) AWrite(FMemory.data(), FMemory.size());
    return;
  }
  std::vector<char> piece(size_t(1) << 20);
  int64_t offset = 0;
  while (offset < FSize) {
    ssize_t n = ::pread(FFile, piece.data(), piece.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError("read");
    }
    // The file is shorter than FSize says; without this throw the loop would never end.
    if (n == 0) throw std::runtime_error("Body file: read: unexpected end");
    AWrite(piece.data(), size_t(n));
    offset += n;
  }
}

std::string TBodyStore::Text() const {
  if (FFile < 0) return FMemory;
  std::string r;
  r.reserve(size_t(FSize));
  ForEachPiece([&](const char* D, size_t N) { r.append(D, N); });
  return r;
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
  std::string_view l(FLine);
  size_t i = 0;
  int64_t size = 0;
  while (i < l.size() && HexValue(l[i]) >= 0) {
    // At most 15 digits, leading zeros included, keep the size below 2^60, so the int64_t cannot
    // overflow. "1A" gives 1, then 1 * 16 + 10 = 26.
    if (i >= 15) throw EHttpBadMessage("Chunk size too large");
    size = size * 16 + HexValue(l[i]);
    ++i;
  }
  if (i == 0) throw EHttpBadMessage("Bad chunk size");
  while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
  if (i < l.size() && l[i] != ';') throw EHttpBadMessage("Bad chunk size");
  FLine.clear();
  FRemaining = size;
  // Data is entered only with a positive size, so Wanted() never returns 0 there.
  FState = size == 0 ? TState::Trailer : TState::Data;
}

size_t TChunkedDecoder::Feed(const char* AData, size_t ASize, TBodyStore& AOut) {
  size_t i = 0;
  while (i < ASize && FState != TState::Done) {
    switch (FState) {
      case TState::Size:
      case TState::Trailer:
      case TState::DataEnd: {
        char c = AData[i++];
        if (c != '\n') {
          FLine.push_back(c);
          if (FLine.size() > MaxLine) throw EHttpBadMessage("Chunk line too long");
          break;
        }
        if (!FLine.empty() && FLine.back() == '\r') FLine.pop_back();
        if (FState == TState::Size) {
          SizeLine();
        } else if (FState == TState::DataEnd) {
          // Only a line end may follow the chunk's data; a bare LF passes as well as CR LF.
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
        size_t n = size_t(std::min<int64_t>(FRemaining, int64_t(ASize - i)));
        AOut.Append(AData + i, n);
        i += n;
        FRemaining -= int64_t(n);
        if (FRemaining == 0) FState = TState::DataEnd;
        break;
      }
      case TState::Done: break;
    }
  }
  // Less than ASize when the body ended inside the input; the rest belongs to whatever follows.
  return i;
}

}  // namespace Http
