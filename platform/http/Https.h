// HTTPS POST requests of a form, for the OAuth 2.0 endpoints: https only,
// no redirects, the certificate verified as for the mail servers (the
// system's store plus the CA file, the name only in a subjectAltName),
// bounded in time and in the size of the answer, and ended early by a stop
// request.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform::http {

using TFormFields = std::vector<std::pair<std::string, std::string>>;

struct TRequest {
  std::string Url;
  TFormFields Fields;  // sent as application/x-www-form-urlencoded
  std::string CaFile;  // extra authorities, "" for none
  uint32_t TimeoutMs = 90000;
  std::size_t MaxAnswer = 64 * 1024;
  const std::atomic<bool>* Stop = nullptr;  // set: the request ends at once
};

struct TAnswer {
  bool Answered = false;  // an HTTP status came back whole
  long Status = 0;
  std::string Body;
  // Why there is no answer ("no answer within 30 s", "SSL certificate
  // problem: ...", "an answer over 65536 bytes", "stopped"), in one
  // printable line; empty when Answered. Never holds what was sent.
  std::string Failure;
};

TAnswer Post(const TRequest& Request);

}  // namespace platform::http
