#include "platform/http/Https.h"

#include <curl/curl.h>

#include <mutex>

#include "platform/runtime/Secrets.h"
#include "platform/sockets/Sockets.h"

namespace platform::http {

namespace {

struct TTransfer {
  const TRequest* Request = nullptr;
  std::string Host;  // what the certificate must name
  std::string Body;
  bool TooLong = false;
  std::string TlsFailure;
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<TTransfer*>(user);
  const std::size_t bytes = size * count;
  if (t->Body.size() + bytes > t->Request->MaxAnswer) {
    t->TooLong = true;
    return 0;  // ends the transfer
  }
  t->Body.append(data, bytes);
  return bytes;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<TTransfer*>(user);
  return t->Request->Stop && t->Request->Stop->load() ? 1 : 0;
}

CURLcode ShapeContext(CURL*, void* sslContext, void* user) {
  auto* t = static_cast<TTransfer*>(user);
  return ShapeTlsContext(sslContext, {t->Host, t->Request->CaFile}, t->TlsFailure) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

// Answers and reasons end up in log lines: printable ASCII only.
std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  return out;
}

std::string Encoded(CURL* curl, const TFormFields& fields) {
  std::string form;
  for (const auto& [name, value] : fields) {
    char* n = curl_easy_escape(curl, name.data(), static_cast<int>(name.size()));
    char* v = curl_easy_escape(curl, value.data(), static_cast<int>(value.size()));
    if (!form.empty()) form += '&';
    form += std::string(n ? n : "") + "=" + (v ? v : "");
    curl_free(n);
    curl_free(v);
  }
  return form;
}

// The host part of the address, for the name check; empty when it is no
// https address.
std::string HostOf(const std::string& url) {
  std::string host;
  CURLU* parts = curl_url();
  char* scheme = nullptr;
  char* name = nullptr;
  if (curl_url_set(parts, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parts, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && std::string(scheme) == "https" &&
      curl_url_get(parts, CURLUPART_HOST, &name, 0) == CURLUE_OK) {
    host = name;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  curl_free(scheme);
  curl_free(name);
  curl_url_cleanup(parts);
  return host;
}

}  // namespace

TAnswer Post(const TRequest& Request) {
  static std::once_flag started;
  std::call_once(started, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  TAnswer answer;
  TTransfer t;
  t.Request = &Request;
  t.Host = HostOf(Request.Url);
  if (t.Host.empty()) {
    answer.Failure = "not an https address";
    return answer;
  }
  CURL* curl = curl_easy_init();
  if (!curl) {
    answer.Failure = "no transfer could be started";
    return answer;
  }
  char error[CURL_ERROR_SIZE] = "";
  std::string form = Encoded(curl, Request.Fields);
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, Request.Url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, ShapeContext);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &t);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(Request.TimeoutMs));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(Request.TimeoutMs));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Netferry/2.00");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  const CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) {
    answer.Answered = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.Status);
    answer.Body = std::move(t.Body);
  } else if (t.TooLong) {
    answer.Failure = "an answer over " + std::to_string(Request.MaxAnswer) + " bytes";
  } else if (code == CURLE_ABORTED_BY_CALLBACK) {
    answer.Failure = "stopped";
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    answer.Failure = "no answer within " + std::to_string(Request.TimeoutMs / 1000) + " s";
  } else if (!t.TlsFailure.empty()) {
    answer.Failure = Printable(t.TlsFailure);
  } else {
    answer.Failure = Printable(error[0] ? error : curl_easy_strerror(code));
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // The form holds the client secret and a token or code.
  WipeText(form);
  return answer;
}

}  // namespace platform::http
