#include "netferry/credentials/TokenEndpoint.h"

#include <algorithm>

#include "netferry/credentials/SecretCommand.h"
#include "platform/http/Https.h"
#include "platform/shell/CommandLine.h"

namespace http = platform::http;

namespace {

http::TRequest Request(const TOAuthClient& client, std::string url, http::TFormFields fields) {
  fields.emplace_back("client_id", client.Settings.ClientId);
  if (!client.ClientSecret.empty()) fields.emplace_back("client_secret", client.ClientSecret);
  http::TRequest request;
  request.Url = std::move(url);
  request.Fields = std::move(fields);
  request.CaFile = client.CaFile;
  request.TimeoutMs = std::max<uint32_t>(1, client.NetTimeout) * 1000;
  request.Stop = client.Stop;
  return request;
}

void WipeFields(http::TRequest& request) {
  for (auto& [name, value] : request.Fields) platform::shell::WipeText(value);
}

TTokenAnswer Ask(http::TRequest request) {
  http::TAnswer answer = http::Post(request);
  WipeFields(request);
  TTokenAnswer out;
  out.Replied = answer.Answered;
  out.Status = answer.Status;
  out.Failure = answer.Failure;
  if (answer.Answered) out.Reply = ReadTokenReply(answer.Status, answer.Body);
  platform::shell::WipeText(answer.Body);
  return out;
}

}  // namespace

TOAuthClient::TOAuthClient(const std::atomic<bool>* StopFlag)
    : Settings(Configuration.OAuth), CaFile(Configuration.TlsCaFile), NetTimeout(Configuration.NetTimeout),
      Stop(StopFlag) {}

bool TOAuthClient::TakeSecret(std::string& Failure, bool& Stopped) {
  Stopped = false;
  if (Settings.ClientSecretCmd.empty()) {
    ClientSecret = Settings.ClientSecret;
    return true;
  }
  TSecretFromCommand secret = RunSecretCommand(Settings.ClientSecretCmd, NetTimeout, Stop);
  if (!secret.Taken) {
    Stopped = secret.Stopped;
    Failure = "client secret command failed: " + secret.Failure;
    return false;
  }
  ClientSecret = std::move(secret.Secret);
  return true;
}

TOAuthClient::~TOAuthClient() {
  platform::shell::WipeText(ClientSecret);
  platform::shell::WipeText(Settings.ClientSecret);
}

std::string TTokenAnswer::Explained() const {
  if (!Replied) return Failure;
  const std::string status = " (HTTP " + std::to_string(Status) + ")";
  if (Reply.Kind == TTokenReply::TKind::Error) return "the token endpoint answered " + Reply.Error + status;
  return "the token endpoint's answer holds no usable token" + status;
}

bool RequestDeviceAuthorization(const TOAuthClient& Client, TDeviceAuthorization& Out, std::string& Failure) {
  http::TFormFields fields;
  if (!Client.Settings.Scope.empty()) fields.emplace_back("scope", Client.Settings.Scope);
  http::TRequest request = Request(Client, Client.Settings.DeviceUrl, std::move(fields));
  http::TAnswer answer = http::Post(request);
  WipeFields(request);
  if (!answer.Answered) {
    Failure = answer.Failure;
    return false;
  }
  const bool read = ReadDeviceAuthorization(answer.Status, answer.Body, Out, Failure);
  platform::shell::WipeText(answer.Body);
  return read;
}

TTokenAnswer PollDeviceGrant(const TOAuthClient& Client, const std::string& DeviceCode) {
  return Ask(Request(Client, Client.Settings.TokenUrl,
                     {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}, {"device_code", DeviceCode}}));
}

TTokenAnswer RefreshTokens(const TOAuthClient& Client, const std::string& RefreshToken) {
  return Ask(Request(Client, Client.Settings.TokenUrl,
                     {{"grant_type", "refresh_token"}, {"refresh_token", RefreshToken}}));
}
