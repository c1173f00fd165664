#include "Velum/Platform/URLLoader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Velum/Base/String.h"
#include "Velum/HTTP/BodySource.h"
#include "Velum/Logger/Logger.h"
#include "Velum/Platform/Curl/CurlErrors.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Environment.h"
#include "tests/support/Exchanges.h"
#include "tests/support/HttpServer.h"
#include "tests/support/Inspection.h"

namespace velum::test {
namespace {

using nlohmann::json;

class Loader : public testing::Test {
 protected:
  Loader() { Logger::shared().setHandlers({}); }

  // What /echo saw of a request.
  static json echoed(const URLRequest& request) {
    const Outcome outcome = exchanged(request);
    EXPECT_EQ(outcome.status(), 200) << outcome.failure();
    return json::parse(outcome.data, nullptr, false);
  }
  static std::string failure(const std::string& url) { return exchanged({.url = url}).failure(); }

  // Whatever the machine's own settings are.
  ScopedVariable noHttpProxy_{"http_proxy", std::nullopt};
  ScopedVariable noHttpsProxy_{"https_proxy", std::nullopt};
  ScopedVariable noProxy_{"no_proxy", std::nullopt};
  HttpServer server_;
};

TEST_F(Loader, SendsMethodHeadersAndBody) {
  const std::string bytes("\0\r\n\xFF", 4);
  for (const std::string method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "PURGE"}) {
    for (const std::string& body : {std::string(), bytes}) {
      const json seen =
          echoed({.url = server_.url("/a?b=%20c"),
                  .method = method,
                  .headers = {{"X-One", " 1 "}, {"X-Empty", ""}, {"content-length", "99"}},
                  .body = body});
      EXPECT_EQ(seen["method"], method);
      EXPECT_EQ(seen["path"], "/a?b=%20c");
      EXPECT_EQ(seen["body"].get<std::string>().size(), body.empty() ? 0U : 5U) << method;
      EXPECT_EQ(seen["headers"]["x-one"], "1");
      EXPECT_EQ(seen["headers"]["x-empty"], "");
      EXPECT_FALSE(seen["headers"].contains("expect"));
      EXPECT_FALSE(seen["headers"].contains("transfer-encoding"));
    }
  }
}

TEST_F(Loader, GivesAnyStatusAndDecompressedBodies) {
  const Outcome failed = exchanged({.url = server_.url("/status/500")});
  EXPECT_EQ(failed.status(), 500);
  EXPECT_EQ(failed.data, "status");
  for (const std::string kind : {"gzip", "twice", "deflate", "bare"}) {
    const std::string url = server_.url("/coded?" + kind);
    const std::size_t size = kind == "twice" ? 12'000 : 6'000;
    EXPECT_EQ(exchanged({.url = url, .largestBody = size}).data.size(), size) << kind;
    EXPECT_EQ(exchanged({.url = url, .largestBody = size - 1}).failure(), "NSURLErrorDomain -1103");
  }
  EXPECT_EQ(exchanged({.url = server_.url("/announced"), .largestBody = 1'000}).failure(),
            "NSURLErrorDomain -1103");
  // Lengths of what does not come, and of what becomes less.
  const Outcome head = exchanged({.url = server_.url("/echo"), .method = "HEAD", .largestBody = 1});
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.response->headers.value("x-kind"), "echo");
  EXPECT_EQ(exchanged({.url = server_.url("/coded?nothing"), .largestBody = 0}).status(), 200);
  const Outcome early =
      exchanged({.url = server_.url("/early"), .method = "POST", .body = std::string(1'000, 'x')});
  EXPECT_EQ(early.status(), 413) << early.failure();
}

TEST_F(Loader, TellsFailuresApart) {
  const std::vector<std::pair<int, std::vector<std::string>>> cases{
      {-1000, {"http://", "http://a b/", "http://host:99999999/", {"http://127.0.0.1/\0", 18}}},
      {-1002, {"", "file:///etc/passwd", "127.0.0.1/path"}},
      {-1002, {"/redirect?status=302&to=file:///x", "/redirect?status=302&to=ftp://127.0.0.1/"}},
      {-1003, {"http://host.invalid/"}},
      {-1004, {server_.closedUrl("/")}},
      {-1005, {"/empty", "/reset", "/half"}},
      {-1007, {"/loop"}},
      {-1011, {"/garbage", "/badchunk", "/badtrailer", "/bigheader", "/interim", "/trailers"}},
      {-1016, {"/encoded", "/coded?bad", "/coded?short", "/coded?brotli"}}};
  for (const auto& [code, urls] : cases) {
    for (const std::string& url : urls) {
      EXPECT_EQ(failure(url.starts_with('/') ? server_.url(url) : url),
                fmt::format("NSURLErrorDomain {}", code))
          << url;
    }
  }
}

TEST_F(Loader, RefusesHeadersAndMethodsThatWouldBecomeSomethingElse) {
  std::vector<URLRequest> requests;
  for (const HTTPHeaders::Field& field :
       {HTTPHeaders::Field{"X", "1\r\nY: 2"}, {"X: 1\r\nY", "2"}, {"", "1"}, {"X", "1\nY: 2"}}) {
    requests.push_back({.headers = {field}});
  }
  for (const char* method : {"", "GET / HTTP/1.1\r\nX:", "a b"}) {
    requests.push_back({.method = method});
  }
  for (URLRequest& request : requests) {
    request.url = server_.url("/");
    EXPECT_EQ(exchanged(request).failure(), fmt::format("NSPOSIXErrorDomain {}", EINVAL));
  }
}

TEST(CurlErrors, KnowWhatOnlyTheSystemSays) {
  const std::vector<std::pair<CurlFailure, int>> cases{
      {{CURLE_SEND_ERROR, EPIPE}, -1005},
      {{CURLE_RECV_ERROR, ECONNRESET}, -1005},
      {{CURLE_RECV_ERROR, 0, 0, "SSL_read: unexpected eof while reading, errno 0"}, -1005},
      {{CURLE_RECV_ERROR, 0, 0, "OpenSSL SSL_read: SSL_ERROR_SYSCALL, errno 104"}, -1005},
      {{CURLE_RECV_ERROR, 0, 0, "SSL_read: alert certificate required, errno 0"}, -1206},
      {{CURLE_RECV_ERROR, 0, 0, "SSL_read: sslv3 alert bad certificate, errno 0"}, -1205},
      {{CURLE_RECV_ERROR, 0, 0, "SSL_read: bad record mac, errno 0"}, -1200},
      {{CURLE_COULDNT_CONNECT, ENETUNREACH}, -1009},
      {{CURLE_COULDNT_CONNECT, EHOSTUNREACH}, -1004},
      {{CURLE_COULDNT_CONNECT, ETIMEDOUT}, -1001},
      {{CURLE_COULDNT_RESOLVE_PROXY}, -1006},
      {{CURLE_SSL_CONNECT_ERROR}, -1200},
      {{CURLE_PEER_FAILED_VERIFICATION, 0, 10}, -1201},
      {{CURLE_PEER_FAILED_VERIFICATION, 0, 9}, -1204},
      {{CURLE_PEER_FAILED_VERIFICATION, 0, 18}, -1202},
      {{CURLE_FTP_WEIRD_227_FORMAT}, -1}};
  for (const auto& [failure, code] : cases) {
    const URLError error = urlError(failure);
    EXPECT_EQ(error.code, code) << failure.code << failure.text;
    EXPECT_EQ(error.domain, URLError::urlDomain);
    EXPECT_FALSE(error.text.empty());
  }
  const URLError wrongType = urlError({CURLE_SEND_ERROR, EPROTOTYPE});
  EXPECT_EQ(wrongType.domain + std::to_string(wrongType.code), "NSPOSIXErrorDomain41");
  EXPECT_EQ(urlError({CURLE_OUT_OF_MEMORY}).domain, URLError::posixDomain);
}

TEST_F(Loader, FollowsRedirectsAsBrowsersDo) {
  const std::vector<std::tuple<int, std::string, std::string>> cases{
      {301, "POST", "GET"},    {302, "POST", "GET"},    {303, "POST", "GET"},
      {303, "PUT", "GET"},     {303, "PATCH", "GET"},   {303, "DELETE", "GET"},
      {301, "PUT", "PUT"},     {302, "PATCH", "PATCH"}, {307, "POST", "POST"},
      {307, "PATCH", "PATCH"}, {308, "POST", "POST"},   {302, "GET", "GET"}};
  for (const auto& [status, method, after] : cases) {
    const Outcome outcome =
        exchanged({.url = server_.url(fmt::format("/redirect?status={}&to=/echo", status)),
                   .method = method,
                   .body = "body"});
    ASSERT_EQ(outcome.status(), 200) << status << method << outcome.failure();
    const json seen = json::parse(outcome.data);
    EXPECT_EQ(seen["method"], after) << status << method;
    EXPECT_EQ(seen["body"], method == after ? "body" : "") << status << method;
    EXPECT_EQ(outcome.response->url, server_.url("/echo"));
    EXPECT_FALSE(outcome.response->headers.value("Location").has_value());
  }
}

TEST_F(Loader, KeepsCredentialsFromOtherHosts) {
  const HTTPHeaders secrets{{"Authorization", "Bearer x"},
                            {"Cookie", "c=1"},
                            {"proxy-authorization", "Basic z"},
                            {"X-Other", "y"}};
  const std::string redirect = "/redirect?status=302&to=";
  const json same = echoed({.url = server_.url(redirect + "/echo"), .headers = secrets});
  EXPECT_EQ(same["headers"]["authorization"], "Bearer x");
  EXPECT_EQ(same["headers"]["cookie"], "c=1");
  EXPECT_FALSE(same["headers"].contains("proxy-authorization"));
  const json other =
      echoed({.url = server_.url(redirect + server_.otherUrl("/echo")), .headers = secrets});
  EXPECT_FALSE(other["headers"].contains("authorization"));
  EXPECT_FALSE(other["headers"].contains("cookie"));
  EXPECT_EQ(other["headers"]["x-other"], "y");
  const ScopedVariable proxy("http_proxy", server_.url(""));
  const json proxied = echoed({.url = "http://host.invalid/a", .headers = secrets});
  EXPECT_EQ(proxied["path"], "http://host.invalid/a");
  EXPECT_EQ(proxied["headers"]["proxy-authorization"], "Basic z");
}

TEST_F(Loader, TimesOutWhenNothingMovesHoweverLongTheWhole) {
  EXPECT_EQ(exchanged({.url = server_.url("/never"), .timeoutInterval = 0.2}, 3).failure(),
            "NSURLErrorDomain -1001");
  const Outcome slow = exchanged({.url = server_.url("/drip"), .timeoutInterval = 2});
  EXPECT_EQ(slow.data, "............") << slow.failure();
}

TEST_F(Loader, UsesTheProxyOfTheEnvironment) {
  for (const char* proxy :
       {"http://user:hidden@[", "bad://user:hidden@host", "http://u:hidden#@h"}) {
    const ScopedVariable bad("http_proxy", proxy);
    const Outcome outcome = exchanged({.url = "http://host.invalid/a"});
    ASSERT_TRUE(outcome.error) << proxy;
    EXPECT_THAT(outcome.error->text, testing::Not(testing::HasSubstr("hidden")));
  }
  const ScopedVariable proxy("http_proxy", server_.url(""));
  const ScopedVariable direct("no_proxy", "host.invalid");
  EXPECT_EQ(failure("http://host.invalid/a"), "NSURLErrorDomain -1003");
}

TEST(LoaderTls, TrustsOnlyServersThatAnAuthorityVouchesFor) {
  Logger::shared().setHandlers({});
  const auto failure = [](const std::string& url) { return exchanged({.url = url}).failure(); };
  const HttpServer server(HttpServer::Tls::yes);
  const ScopedVariable none("SSL_CERT_FILE", "");  // as if it were not there
  const URLRequest post{.url = server.tlsUrl("/echo"), .method = "POST", .body = "b"};
  EXPECT_EQ(exchanged(post).failure(), "NSURLErrorDomain -1202");
  const ScopedVariable authority("SSL_CERT_FILE", server.certificate());
  // It asks for a certificate and does without; then it is the answer that is bad.
  EXPECT_EQ(failure(server.tlsUrl("/badchunk")), "NSURLErrorDomain -1011");
  EXPECT_EQ(exchanged(post).failure(), "");
  const std::string redirect = "/redirect?status=307&to=";
  EXPECT_EQ(failure(server.tlsUrl(redirect + server.tlsUrl("/echo"))), "");
  // What was sent in secret once is never sent in clear, also behind other redirects.
  EXPECT_EQ(failure(server.tlsUrl(redirect + server.url("/echo"))), "NSURLErrorDomain -1002");
  const std::string inside = escapedUrlQueryParam(server.tlsUrl(redirect + server.url("/echo")));
  EXPECT_EQ(failure(server.url(redirect + inside)), "NSURLErrorDomain -1002");
  // The certificate is another host's.
  EXPECT_EQ(failure(server.tlsUrl("/echo", "localhost")), "NSURLErrorDomain -1202");
  for (int i = 0; i < 8; ++i) {  // what the server says and what we send race
    for (const std::string& url : server.demandingUrls()) {
      const Outcome demanded = exchanged({.url = url, .method = "POST", .body = {}}, 2);
      EXPECT_EQ(demanded.failure(), "NSURLErrorDomain -1206") << url;
    }
  }
  // A server that does not speak TLS at all.
  std::string plain = server.url("/");
  EXPECT_EQ(failure(plain.replace(0, 4, "https")), "NSURLErrorDomain -1200");
}

TEST_F(Loader, StreamsABodyFromDiskThatMustStayAsItWas) {
  const TemporaryFolder folder;
  std::string bytes;
  while (bytes.size() < 3'000'000) bytes += fmt::format("{} ", bytes.size());
  writeFile(folder / "file", bytes);
  const auto body = std::make_shared<BodyParts>();
  body->appendFile(folder / "file");
  const auto sentTo = [&](const std::string& path) {
    return exchanged({.url = server_.url(path), .method = "POST", .bodyStream = body});
  };
  // A redirect has it read a second time.
  for (const std::string path : {"/store", "/redirect?status=307&to=/store"}) {
    EXPECT_EQ(sentTo(path).status(), 200);
    EXPECT_TRUE(server_.stored() == bytes) << path;
  }
  writeFile(folder / "file", bytes.substr(1));
  EXPECT_EQ(sentTo("/store").failure(), "NSURLErrorDomain -1021");
  std::filesystem::remove(folder / "file");
  EXPECT_EQ(sentTo("/store").failure(), fmt::format("NSPOSIXErrorDomain {}", ENOENT));
}

TEST_F(Loader, LeavesNoDescriptorBehind) {
  constexpr std::ptrdiff_t idleConnections = 8;
  exchanged({.url = server_.url("/echo")});
  const std::ptrdiff_t before = openDescriptors();
  for (int i = 0; i < 15; ++i) {
    for (const std::string path : {"/half", "/reset", "/echo", "/empty"}) {
      exchanged({.url = server_.url(path)});
    }
    PendingExchange cancelled({.url = server_.url("/never")});
    cancelled.cancel();
    cancelled.end();
  }
  EXPECT_LE(openDescriptors(), before + idleConnections);
}

TEST_F(Loader, SaysWhenNoDescriptorIsLeft) {
#ifdef VELUM_SANITIZED
  GTEST_SKIP() << "the sanitizers' own looks at memory need descriptors";
#endif
  inChild([&] {
    exchanged({.url = server_.url("/status/200")});  // makes what all exchanges need
    const rlimit none{3, 3};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    EXPECT_EQ(failure(server_.otherUrl("/")), fmt::format("NSPOSIXErrorDomain {}", EMFILE));
  });
}

TEST_F(Loader, HandsNoSocketToProgramsThatAreStarted) {
  PendingExchange exchange({.url = server_.url("/never"), .method = "POST", .body = "b"});
  ASSERT_TRUE(eventually([&] { return exchange.task().countOfBytesSent() == 1; }));
  int connections = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    auto* const generic = reinterpret_cast<sockaddr*>(&peer);  // NOLINT: as sockets want it
    if (::getpeername(fd, generic, &size) != 0 || peer.ss_family == AF_UNIX) continue;
    ++connections;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_GE(connections, 1);
  exchange.cancel();
  exchange.end();
}

}  // namespace
}  // namespace velum::test
