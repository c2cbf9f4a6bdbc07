/*
 * Fetches a list of trackers with libcurl into a file, then reads that file back and turns its
 * text into 32-bit addresses. Download and parsing meet only through the file: downloadToFile must
 * have succeeded before readTrackerListFile is called, and the reader deletes the file, so one
 * download serves one read.
 */
#include "base/tracker_list.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/config.h"

namespace tracker {

namespace {
size_t writeToFile(char* data, size_t size, size_t count, void* file) {
  // libcurl expects the number of bytes taken, while fwrite counts items, hence the product. A
  // short write gives a smaller number, which makes libcurl end the transfer with an error.
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

void globalCurlInit() {
  static std::once_flag once;
  // Global set-up must not race with other threads starting a transfer, so the first download does
  // it once for the process.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}
}  // namespace

Status downloadToFile(const std::string& url, const std::string& fileName, long timeoutSeconds) {
  globalCurlInit();
  // Mode "wb" empties an existing file before the transfer starts, so a failed download does not
  // leave the earlier content in place.
  std::FILE* out = std::fopen(fileName.c_str(), "wb");
  if (!out) return fail("cannot create " + fileName + ": " + std::strerror(errno), errno);
  CURL* curl = curl_easy_init();
  Status result = fail("cannot start the download");
  if (curl) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeoutSeconds);
    // This limits the whole transfer, connecting and redirects included, not just the silence
    // between two packets.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
    // Without this, libcurl may use signals for its timeouts, which does not suit a process with
    // many threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    const CURLcode rc = curl_easy_perform(curl);
    result = rc == CURLE_OK ? okStatus() : Status(fail(curl_easy_strerror(rc), static_cast<int>(rc)));
    curl_easy_cleanup(curl);
  }
  // Buffered data may reach the disk only in fclose, so a full disk can first show here. An
  // earlier download error is kept, as it is the cause.
  if (std::fclose(out) != 0 && result.ok()) result = fail("cannot write " + fileName + ": " + std::strerror(errno), errno);
  return result;
}

std::vector<uint32_t> parseTrackerList(const std::string& raw) {
  std::string s;
  for (char ch : raw) {
    if ((ch >= '0' && ch <= '9') || ch == '.' || ch == ':' || ch == ';') s += ch;
  }
  std::vector<uint32_t> list;
  size_t pos = 0;
  // Text from pos up to the next delimiter; pos moves past it (or to the end).
  auto field = [&](char delim) {
    const size_t end = s.find(delim, pos);
    std::string f = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? s.size() : end + 1;
    return f;
  };
  while (pos < s.size()) {
    // The mask keeps the low eight bits, so an octet of 300 becomes 44 and cannot spill into its
    // neighbour.
    const uint32_t a = static_cast<uint32_t>(atoiLike(field('.'))) & 0xFF;
    const uint32_t b = static_cast<uint32_t>(atoiLike(field('.'))) & 0xFF;
    const uint32_t c = static_cast<uint32_t>(atoiLike(field('.'))) & 0xFF;
    const size_t afterThirdDot = pos;
    const uint32_t d = static_cast<uint32_t>(atoiLike(field(':'))) & 0xFF;
    list.push_back((a << 24) | (b << 16) | (c << 8) | d);
    const size_t semi = s.find(';', afterThirdDot);
    pos = semi == std::string::npos ? s.size() : semi + 1;
  }
  return list;
}

std::vector<uint32_t> readTrackerListFile(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in.is_open()) return {};
  std::ostringstream content;
  content << in.rdbuf();
  in.close();
  std::remove(fileName.c_str());
  return parseTrackerList(content.str());
}

std::string dottedAddress(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
         "." + std::to_string(a & 0xFF);
}

}  // namespace tracker
