// What redaction costs beside the expression it replaces, and how fast and with how much memory a
// gigabyte is uploaded beside the command-line tool of the same library.

#include <fmt/format.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Velum/Base/String.h"
#include "Velum/Base/SystemError.h"
#include "Velum/Files/UniqueFd.h"
#include "Velum/HTTP/MultipartBody.h"
#include "Velum/URLSession.h"
#include "bench/support/Memory.h"
#include "bench/support/Process.h"
#include "bench/support/Table.h"
#include "bench/support/TemporaryFolder.h"

namespace {

constexpr int textRounds = 31;
constexpr int uploadRounds = 9;
constexpr std::size_t textSize = 1'048'576;
constexpr std::int64_t mebibyte = 1'048'576;
constexpr std::int64_t fileSize = 1024 * mebibyte;

// Takes every request, throws its body away and answers with 200.
class Sink {
 public:
  Sink() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    auto* const generic = reinterpret_cast<sockaddr*>(&address);  // NOLINT: as sockets want it
    if (::bind(listener_.get(), generic, size) != 0 || ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), generic, &size) != 0) {
      throw velum::lastSystemError("sink");
    }
    port_ = ntohs(address.sin_port);
    std::thread([this] { accept(); }).detach();  // until the end of the program
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

 private:
  void accept() const {
    while (true) {
      const int connection = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0)
        std::thread([connection] { serve(velum::UniqueFd(connection)); }).detach();
    }
  }

  // One request after the other.
  static void serve(velum::UniqueFd connection) {
    constexpr std::string_view length = "Content-Length: ";
    constexpr std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    std::array<char, 262'144> buffer{};
    std::string head;
    std::int64_t left = -1;  // of the body; -1 while the head is read
    while (true) {
      const ssize_t got = velum::retryInterrupted(
          [&] { return ::recv(connection.get(), buffer.data(), buffer.size(), 0); });
      if (got <= 0) return;
      if (left >= 0) {
        left -= got;
      } else {
        head.append(buffer.data(), static_cast<std::size_t>(got));
        const std::size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        left = std::strtoll(head.c_str() + head.find(length) + length.size(), nullptr, 10);
        left -= static_cast<std::int64_t>(head.size() - end - 4);
      }
      if (left > 0) continue;
      if (::send(connection.get(), answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
      head.clear();
      left = -1;
    }
  }

  velum::UniqueFd listener_;
  int port_ = 0;
};

// Lines as a log has them; one in a hundred is a header with a secret.
std::string textWithHeaders() {
  std::string text;
  for (int line = 0; text.size() < textSize; ++line) {
    text += line % 100 == 0 ? "Authorization: Bearer 0123456789abcdef0123456789abcdef\n"
                            : "I: (Session: connect()) server: 10.8.0.1, state: connected, 42 ms\n";
  }
  return text;
}

void replaceByExpression(std::string& text) {
  static const RE2 expression("((set-)?cookie|authorization): ([^\\n]+)", [] {
    RE2::Options options;
    options.set_case_sensitive(false);
    options.set_encoding(RE2::Options::EncodingLatin1);
    return options;
  }());
  RE2::GlobalReplace(&text, expression, "\\1: stripped");
}

// Both begin with a copy of the text: one replaces in place, the other makes a new one.
void benchRedaction(std::string_view what, const std::string& text, int repetitions, double goal) {
  std::size_t sum = 0;
  const bench::Run scanner = [&] {
    return bench::timed([&] {
      for (int i = 0; i < repetitions; ++i) sum += velum::strippedHeaders(text).size();
    });
  };
  const bench::Run expression = [&] {
    return bench::timed([&] {
      for (int i = 0; i < repetitions; ++i) {
        std::string copy = text;
        replaceByExpression(copy);
        sum += copy.size();
      }
    });
  };
  const auto times = bench::interleaved(textRounds, {scanner, expression});
  if (sum == 0) throw velum::SystemError(EIO, "redaction");
  bench::report(what, times[0], "RE2 alone", times[1], {goal}, repetitions);
}

void upload(const std::string& url, const std::string& path) {
  auto form = std::make_shared<velum::MultipartBody>();
  form->appendFile("file", "file", "application/octet-stream", path, velum::PartPosition::last);
  std::promise<std::string> end;
  velum::URLRequest request{.url = url, .method = "POST"};
  request.headers.set("Content-Type", form->contentType());
  request.bodyStream = std::move(form);
  velum::URLSession::shared().execute(
      std::move(request), 0,
      [&end](const std::string&, const std::optional<velum::URLResponse>&,
             const std::optional<velum::URLError>& error) {
        end.set_value(error ? error->text : std::string());
      });
  const std::string failure = end.get_future().get();
  if (!failure.empty()) throw velum::SystemError(EIO, failure);
}

void benchUpload() {
  const bench::TemporaryFolder folder;
  const std::string path = folder / "file";
  std::ofstream(path).close();
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(fileSize));
  const Sink sink;
  const std::int64_t memory = bench::peakMemory([&] { upload(sink.url(), path); });
  const bench::Run ours = [&] { return bench::timed([&] { upload(sink.url(), path); }); };
  const bench::Run tool = [&] {
    return bench::timed([&] {
      bench::Process curl(
          {"/usr/bin/curl", "-q", "-s", "-f", "--noproxy", "*", "-F", "file=@" + path, sink.url()});
      if (curl.wait() != 0) throw velum::SystemError(EIO, "curl");
    });
  };
  const auto times = bench::interleaved(uploadRounds, {ours, tool});
  bench::report("multipart upload of 1 GiB", times[0], "curl -F", times[1], {1 / 0.95});
  bench::report("memory of it", fmt::format("{:.1f} MiB", double(memory) / mebibyte), "idle",
                "<= 8 MiB", memory <= 8 * mebibyte);
}

}  // namespace

int main() {
  for (const char* const name : {"http_proxy", "https_proxy"}) ::unsetenv(name);
  benchRedaction("redaction, 1 MiB with 1 % headers", textWithHeaders(), 1, 1);
  std::string plain("Connected to the server 10.8.0.1 in 42 ms, protocol: udp, port: 1194");
  plain.resize(100, '.');
  benchRedaction("redaction, 100 bytes without a header", plain, 10'000, 1 / 3.0);
  benchUpload();
}
