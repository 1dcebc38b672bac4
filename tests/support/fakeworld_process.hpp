// The loopback stand-in started as a child process on port 0: its endpoints file is read once it
// listens, and its control routes are called with plain HTTP on 127.0.0.1.
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

// POSIX leaves it to the program to declare this. It is handed to posix_spawn so that the child
// gets the same environment.
extern char** environ;

namespace vx::test {

// GET of a http://127.0.0.1:<port>/... URL with extra headers; the status and body (at most
// max_body bytes).
inline Result<std::pair<int, std::string>> loopback_get(const std::string& url,
                                                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                                                        std::size_t max_body = 64u << 20) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    const std::string prefix = "http://127.0.0.1:";
    if (url.rfind(prefix, 0) != 0) return err("not a loopback URL: " + url);
    const auto slash = url.find('/', prefix.size());
    const std::string port = url.substr(prefix.size(), slash - prefix.size());
    const std::string target = slash == std::string::npos ? "/" : url.substr(slash);
    // A port that is no number makes stoi throw, so it ends as an error result like a refused
    // connection.
    try {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(port))});
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, "127.0.0.1");
        // set() replaces a field of the same name, so a caller can override Host, and of repeated
        // names the last one stays.
        for (const auto& [k, v] : headers) req.set(k, v);
        http::write(socket, req);
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        // Has to be set before the read. A longer body makes the read throw, which gives an error
        // result.
        parser.body_limit(max_body);
        http::read(socket, buffer, parser);
        // The status is not judged here: a 404 is a result too, with its body.
        return std::pair{static_cast<int>(parser.get().result_int()), std::move(parser.get().body())};
    } catch (const std::exception& e) {
        return err(e.what());
    }
}

// Owns the child from construction to destruction. If the start fails, there are no endpoints and
// has() is false for every service.
class FakeworldProcess {
public:
    explicit FakeworldProcess(std::vector<std::string> extra_args = {}) {
        namespace fs = std::filesystem;
        // Two levels up from the test binary: build/tests/x leads to build/fakeworld.
        const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "fakeworld";
        if (!fs::exists(bin)) return;
        std::random_device rd;
        endpoints_file_ = fs::temp_directory_path() / fmt::format("vx-fakeworld-{:x}.json", rd());
        std::vector<std::string> args{bin.string(), "--port", "0", "--write-endpoints", endpoints_file_.string()};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        // The pointers lead into the strings of args, which must stay unchanged until the spawn.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // With pid_ at 0 the wait below ends at once and the destructor sends no signal; kill with
        // 0 would reach the whole process group.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        // Bounded wait for the endpoints file, which appears once the sockets listen.
        for (int i = 0; i < 200 && pid_ && !fs::exists(endpoints_file_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The wait lasts at most about 200 × 50 ms = 10 s. After that the read fails and
        // endpoints_ stays empty, but the destructor still stops the child.
        auto text = read_file(endpoints_file_);
        if (!text) return;
        auto v = json::parse(*text);
        if (!v || !v->is_object()) return;
        for (const auto& kv : v->as_object()) endpoints_[std::string(kv.key())] = std::string(kv.value().as_string());
    }
    ~FakeworldProcess() {
        if (pid_) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        // The overload with an error code doesn't throw when the file was never written.
        std::error_code ec;
        std::filesystem::remove(endpoints_file_, ec);
    }
    bool has(const std::string& service) const { return endpoints_.count(service) > 0; }
    // Throws for an unknown service, so ask has() first.
    std::string url(const std::string& service) const { return endpoints_.at(service); }
    // The base http URL of the stand-in's control routes.
    std::string base() const {
        const std::string a = url("adsb_lol");
        return a.substr(0, a.find('/', 7));
    }
    // The route has to begin with a slash, as base() ends without one. On failure the error text
    // takes the place of the body.
    std::string control(const std::string& route_and_query) const {
        auto r = loopback_get(base() + route_and_query);
        return r ? r->second : r.error();
    }

private:
    pid_t pid_ = 0;
    std::filesystem::path endpoints_file_;
    std::map<std::string, std::string> endpoints_;
};

}  // namespace vx::test
