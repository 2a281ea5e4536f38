/*
 * Builds the form of each OAuth request, posts it and turns the HTTP answer into a checked result.
 * A client takes its settings from the configuration when constructed; TakeSecret then fills
 * ClientSecret, which the requests only read. Polls and refreshes share one path that adds the
 * client's identity, posts, reads the reply and wipes the body. The device authorization posts in
 * the same way but has a reader of its own.
 */
#include "netferry/credentials/TokenEndpoint.h"

#include <algorithm>

#include "netferry/credentials/SecretCommand.h"
#include "platform/http/Https.h"
#include "platform/runtime/Secrets.h"

namespace http = platform::http;

namespace {

// One request of the client; the form's values (the secret, a code or a
// token) are wiped once it went.
http::TAnswer Post(const TOAuthClient& client, const std::string& url, http::TFormFields fields) {
  fields.emplace_back("client_id", client.Settings.ClientId);
  // Without a secret the field is left out altogether rather than sent empty.
  if (!client.ClientSecret.empty()) fields.emplace_back("client_secret", client.ClientSecret);
  http::TRequest request;
  request.Url = url;
  request.Fields = std::move(fields);
  request.CaFile = client.CaFile;
  request.TimeoutMs = std::max<uint32_t>(1, client.NetTimeout) * 1000;
  request.Stop = client.Stop;
  http::TAnswer answer = http::Post(request);
  // The fields were moved into the request, so these are the values just sent. The client keeps
  // its own copy of the secret for the next request.
  for (auto& [name, value] : request.Fields) platform::WipeText(value);
  return answer;
}

TTokenAnswer AskTokenEndpoint(const TOAuthClient& client, http::TFormFields fields) {
  http::TAnswer answer = Post(client, client.Settings.TokenUrl, std::move(fields));
  TTokenAnswer out;
  out.Replied = answer.Answered;
  out.Status = answer.Status;
  out.Failure = answer.Failure;
  // Without an answer Reply keeps its default kind, Junk, and Failure holds the reason.
  if (answer.Answered) out.Reply = ReadTokenReply(answer.Status, answer.Body);
  platform::WipeText(answer.Body);
  return out;
}

}  // namespace

TOAuthClient::TOAuthClient(const std::atomic<bool>* StopFlag)
    : Settings(Configuration.OAuth), CaFile(Configuration.TlsCaFile), NetTimeout(Configuration.NetTimeout),
      Stop(StopFlag) {}

bool TOAuthClient::TakeSecret(std::string& Failure, bool& Stopped) {
  Stopped = false;
  // The command takes precedence: with both set, the secret in the settings is not used.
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

// Both members are wiped, because a secret that came from the settings was copied and stands in
// each.
TOAuthClient::~TOAuthClient() {
  platform::WipeText(ClientSecret);
  platform::WipeText(Settings.ClientSecret);
}

// Meant for answers without tokens: a reply of kind Tokens would fall through to the last text.
std::string TTokenAnswer::Explained() const {
  if (!Replied) return Failure;
  const std::string status = " (HTTP " + std::to_string(Status) + ")";
  if (Reply.Kind == TTokenReply::TKind::Error) return "the token endpoint answered " + Reply.Error + status;
  return "the token endpoint's answer holds no usable token" + status;
}

bool RequestDeviceAuthorization(const TOAuthClient& Client, TDeviceAuthorization& Out, std::string& Failure) {
  http::TFormFields fields;
  if (!Client.Settings.Scope.empty()) fields.emplace_back("scope", Client.Settings.Scope);
  http::TAnswer answer = Post(Client, Client.Settings.DeviceUrl, std::move(fields));
  if (!answer.Answered) {
    Failure = answer.Failure;
    return false;
  }
  const bool read = ReadDeviceAuthorization(answer.Status, answer.Body, Out, Failure);
  // The body holds the device code, so it is wiped whether or not it could be read.
  platform::WipeText(answer.Body);
  return read;
}

// Sends a single poll and does not wait. While the user has not decided yet, the reply is an Error
// such as authorization_pending; keeping the interval between polls is up to the caller.
TTokenAnswer PollDeviceGrant(const TOAuthClient& Client, const std::string& DeviceCode) {
  return AskTokenEndpoint(Client,
                          {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}, {"device_code", DeviceCode}});
}

TTokenAnswer RefreshTokens(const TOAuthClient& Client, const std::string& RefreshToken) {
  return AskTokenEndpoint(Client, {{"grant_type", "refresh_token"}, {"refresh_token", RefreshToken}});
}
