#include "core/Update.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "core/Log.h"
#include "core/UlvoBase.h"
#include "platform/MainThread.h"

const char* const OwnVersion = "0.0.5.0";
const char* const UpdateUserAgent = "QuillmorDemo/0.0.5.0";

namespace {

constexpr long ConnectTimeOutMs = 10000;
constexpr long SendTimeOutMs = 10000;
constexpr long ResponseTimeOutMs = 20000;
constexpr size_t MaxBody = 64 * 1024;

std::mutex TestLock;
std::string TestHost;
std::string TestTrustAnchor;

struct TCurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct TSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl's global set-up is not thread-safe; done once, before the first request.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

size_t WriteBody(char* AData, size_t ASize, size_t ACount, void* AUser) {
  auto* body = static_cast<std::string*>(AUser);
  size_t n = ASize * ACount;
  if (body->size() + n > MaxBody) return 0;  // the transfer fails with a write error
  body->append(AData, n);
  return n;
}

// Characters, not bytes: continuation bytes of UTF-8 sequences are not counted.
size_t CharCount(const std::string& S) {
  size_t n = 0;
  for (unsigned char c : S)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::string UpdateUrl() {
  std::lock_guard<std::mutex> g(TestLock);
  return "https://" + (TestHost.empty() ? std::string(UpdateHost) : TestHost) + "/version.ver";
}

void SetUpdateEndpointForTests(const std::string& AHost, const std::string& ATrustAnchorFile) {
  std::lock_guard<std::mutex> g(TestLock);
  TestHost = AHost;
  TestTrustAnchor = ATrustAnchorFile;
}

bool UpdateRequest(const std::string& AUrl, std::string& ABody) {
  ABody.clear();
  try {
    InitCurlOnce();
    std::string anchor;
    {
      std::lock_guard<std::mutex> g(TestLock);
      anchor = TestTrustAnchor;
    }
    std::unique_ptr<CURL, TCurlDeleter> curl(curl_easy_init());
    if (!curl) return false;
    std::unique_ptr<curl_slist, TSlistDeleter> headers(curl_slist_append(nullptr, "Accept: */*"));
    if (!headers) return false;
    CURL* c = curl.get();
    std::string body;
    bool ok =
        curl_easy_setopt(c, CURLOPT_URL, AUrl.c_str()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 1L) == CURLE_OK &&
        // An empty proxy text keeps the environment's proxy variables out.
        curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_USERAGENT, UpdateUserAgent) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip, deflate") == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ConnectTimeOutMs) == CURLE_OK &&
        // libcurl has no separate send and read limits: a stall of the response
        // longer than the response time-out ends it, and the whole exchange is
        // bounded by the sum of the three.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, ResponseTimeOutMs / 1000) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ConnectTimeOutMs + SendTimeOutMs + ResponseTimeOutMs) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &body) == CURLE_OK;
    if (ok && !anchor.empty()) {
      ok = curl_easy_setopt(c, CURLOPT_CAINFO, anchor.c_str()) == CURLE_OK &&
           curl_easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    }
    if (!ok) return false;
    if (curl_easy_perform(c) != CURLE_OK) return false;
    long status = 0;
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return false;
    if (status < 200 || status > 299) return false;
    ABody = std::move(body);
    return true;
  } catch (...) {
    ABody.clear();
    return false;
  }
}

void CheckUpdate() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto diff = duration_cast<milliseconds>(now - Core().FUpdate).count();
  if (diff < 0) diff = -diff;
  if (diff / 60000 < 1440) return;

  // The request runs beside the main thread, which keeps running hand-overs so that
  // services logging meanwhile are not held up.
  const std::string url = UpdateUrl();
  std::string body;
  std::atomic<bool> done{false};
  InitCurlOnce();
  std::thread worker([&] {
    std::string b;
    if (!UpdateRequest(url, b)) b.clear();
    body = std::move(b);
    done.store(true);
    try {
      MainThread::Wake();
    } catch (...) {
      // The waiting main thread re-checks on its own within its poll interval.
    }
  });
  MainThread::WaitPumping([&] { return done.load(); });
  worker.join();
  Core().FUpdate = system_clock::now();

  if (CharCount(body) >= 7 && body != OwnVersion)
    LogLineOrReport(
        "[Main] New version " + body + " is available, please contact developer for update request: " + ContactAddress,
        false, false);
}
