// The chunked-body decoder fed as the proxy feeds it (pieces no larger than it wants),
// and the same bytes fed whole: both must agree on the body, where it ends and whether
// it is broken.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proxy/HttpBody.h"

namespace {

void Check(bool AOk) {
  if (!AOk) std::abort();
}

struct TResult {
  bool Bad = false;
  bool Done = false;
  size_t Taken = 0;
  std::string Body;
};

// APieces gives the size of each piece (1..16 bytes, cycled); empty: all at once.
TResult Decode(const char* AData, size_t ASize, const uint8_t* APieces, size_t APieceCount) {
  TResult R;
  Http::TChunkedDecoder D;
  // In memory: the temporary file is I/O, not decoding, and cost nine tenths of each run.
  Http::TBodyStore Store;
  size_t K = 0;
  try {
    while (R.Taken < ASize && !D.Done()) {
      size_t N = ASize - R.Taken;
      if (APieceCount > 0) {
        N = std::min<size_t>({N, size_t(APieces[K++ % APieceCount] % 16) + 1, D.Wanted()});
      }
      size_t Used = D.Feed(AData + R.Taken, N, Store);
      Check(Used <= N);
      Check(Used == N || D.Done());
      R.Taken += Used;
    }
  } catch (const Http::EHttpBadMessage&) {
    R.Bad = true;
  }
  R.Done = D.Done();
  R.Body = Store.Text();
  Check(int64_t(R.Body.size()) == Store.Size());
  return R;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  if (ASize < 1) return 0;
  // The first byte says how many of the following bytes give the piece sizes.
  size_t PieceCount = std::min<size_t>(AData[0] % 8, ASize - 1);
  const uint8_t* Pieces = AData + 1;
  const char* Body = reinterpret_cast<const char*>(AData + 1 + PieceCount);
  size_t BodySize = ASize - 1 - PieceCount;

  TResult Whole = Decode(Body, BodySize, nullptr, 0);
  static const uint8_t ByteByByte[] = {0};
  TResult Split = PieceCount == 0 ? Decode(Body, BodySize, ByteByByte, 1) : Decode(Body, BodySize, Pieces, PieceCount);
  Check(Whole.Bad == Split.Bad);
  Check(Whole.Done == Split.Done);
  if (!Whole.Bad) {
    Check(Whole.Taken == Split.Taken);
    Check(Whole.Body == Split.Body);
    Check(Whole.Body.size() <= Whole.Taken);
  }
  return 0;
}
