// varkel-fetch URL [BODY]: one HTTP request from a Windows process (a POST when BODY is given),
// the answer's body on standard output, the exit status 0 for a 2xx answer, 1 for any other
// answer and 2 when there was none. The Windows checks drive the client through it, so that the
// client sees a peer of its own account on the other end of the loopback connection.
#include <curl/curl.h>

#include <cstdio>
#include <string>

namespace {

size_t onData(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: varkel-fetch URL [BODY]\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  CURL* c = curl_easy_init();
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, argv[1]);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (argc == 3) curl_easy_setopt(c, CURLOPT_POSTFIELDS, argv[2]);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) {
    std::fprintf(stderr, "varkel-fetch: %s\n", curl_easy_strerror(rc));
    return 2;
  }
  std::fwrite(body.data(), 1, body.size(), stdout);
  std::fprintf(stderr, "varkel-fetch: HTTP %ld\n", status);
  return status >= 200 && status < 300 ? 0 : 1;
}
