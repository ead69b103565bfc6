/*
 * Sends blocking GET and JSON POST requests through libcurl and returns either a response or an
 * error sorted by kind. Both request methods end in one routine that borrows the calling thread's
 * own handle, sets it up from scratch, runs the transfer and collects the body in memory. An HTTP
 * status such as 404 or 500 still counts as a response; only a failed transfer becomes an error,
 * so callers must look at the status themselves.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace qm {

// Initialises libcurl once for the whole process. Threads that arrive during the first call wait
// for it, and its outcome is final: a failure is remembered and not retried.
bool curl_global_ready() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

namespace {

// libcurl may deliver a body in several pieces, none of them null-terminated. Returning any count
// other than size * n would make it abort the transfer with a write error.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// One easy handle per thread: handles are not shareable between threads.
CURL* thread_handle() {
  // Created on the thread's first use and freed when the thread ends. A null from a failed
  // curl_easy_init is kept too, so that thread goes on getting null.
  thread_local std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  return handle.get();
}

}  // namespace

std::expected<HttpClient, std::string> HttpClient::create(std::chrono::milliseconds total_timeout) {
  if (!curl_global_ready()) return std::unexpected(std::string("libcurl initialisation failed"));
  // This proves the handle for the creating thread only; perform checks again because it may run
  // on another.
  if (!thread_handle()) return std::unexpected(std::string("curl_easy_init failed"));
  return HttpClient(total_timeout);
}

std::expected<HttpResponse, HttpError> HttpClient::get(const std::string& url,
                                                       std::optional<std::chrono::milliseconds> timeout) const {
  return perform("GET", url, nullptr, timeout);
}

std::expected<HttpResponse, HttpError> HttpClient::post_json(const std::string& url, const std::string& body,
                                                             std::optional<std::chrono::milliseconds> timeout) const {
  return perform("POST", url, &body, timeout);
}

std::expected<HttpResponse, HttpError> HttpClient::perform(const std::string& method, const std::string& url,
                                                           const std::string* body,
                                                           std::optional<std::chrono::milliseconds> timeout) const {
  CURL* c = thread_handle();
  if (!c) return std::unexpected(HttpError{HttpError::Kind::Other, "curl_easy_init failed"});
  // The handle still carries the previous request's options, including a pointer to that call's
  // response body, which is gone by now. Everything a request needs must therefore be set again
  // below.
  curl_easy_reset(c);
  HttpResponse resp;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps proxy settings from the environment, such as http_proxy, from diverting requests.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Stops libcurl from using signals for timeouts, which is unsafe with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Every request goes to one of our engines on loopback, where a new
  // connection costs next to nothing; an idle kept-alive one would hold up the
  // engine's exit on SIGTERM by about 100 ms.
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  // Limits the whole request, connecting included. The caller's value replaces the client's
  // default, and libcurl takes 0 as no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.value_or(timeout_).count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
  struct curl_slist* headers = nullptr;
  if (method == "POST") {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the body must live until curl_easy_perform
    // returns. The explicit size lets it contain null bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    // An empty value removes the header. Otherwise libcurl may announce a larger body with
    // "Expect: 100-continue" and pause for the server's answer before sending it.
    headers = curl_slist_append(headers, "Expect:");
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(c);
  if (headers) {
    // The handle outlives this call, so it must let go of the list before the list is freed.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
  }
  // Whatever part of the body had arrived is dropped with the response.
  if (rc != CURLE_OK) {
    HttpError err;
    err.message = curl_easy_strerror(rc);
    // A refused connection, as when nothing listens on the port yet, is reported as Connect. Codes
    // matched by neither test keep the kind that HttpError starts with.
    if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST) err.kind = HttpError::Kind::Connect;
    else if (rc == CURLE_OPERATION_TIMEDOUT) err.kind = HttpError::Kind::Timeout;
    return std::unexpected(err);
  }
  // libcurl writes a long through this pointer, so the status field must keep that type.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

// Unlisted codes yield an empty string, never null, which lets http_status_text test the first
// character.
const char* http_reason_phrase(long s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// For example, 404 gives "404 Not Found" and 299 gives "299 <unknown status code>".
std::string http_status_text(long status) {
  const char* phrase = http_reason_phrase(status);
  return std::to_string(status) + " " + (*phrase ? phrase : "<unknown status code>");
}

}  // namespace qm
