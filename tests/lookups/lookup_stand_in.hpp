// A loopback stand-in for the look-ups' services: answers scripted per request target ("GET
// /v0/callsign/BAW12" or "HEAD /photos/a.jpg"), 404 for the rest, and records what arrived.
#pragma once
#include <map>
#include <mutex>
#include <string>

#include "lookups/lookup_env.hpp"
#include "support/loopback_server.hpp"

namespace vx::lookups::testing {

struct Answer {
    int status = 200;
    std::string body;
    std::optional<std::uint64_t> head_length;  // HEAD: the Content-Length announced
};

class LookupStandIn {
public:
    // The handler captures this and runs while the server is up, so it reads answers_ only under
    // mu_. The matched Answer is copied out, and the lock is gone before anything is written to
    // the connection.
    LookupStandIn()
        : server_([this](const test::RecordedRequest& r, test::Exchange& ex) {
              Answer a{404, "not found", std::nullopt};
              {
                  std::lock_guard lock(mu_);
                  auto it = answers_.find(r.method + " " + r.target);
                  // A key such as "WIKI prop=pageimages" never equals a real method and target, so
                  // it is matched by its text after the five characters of "WIKI ". The loop does
                  // not stop at a hit: with several matches, the last key in map order wins.
                  if (it == answers_.end() && r.method == "GET") {
                      // Wikipedia's queries are told apart by what they ask for.
                      for (const auto& [k, v] : answers_)
                          if (k.rfind("WIKI ", 0) == 0 && r.target.find(k.substr(5)) != std::string::npos) it = answers_.find(k);
                  }
                  if (it != answers_.end()) a = it->second;
              }
              if (a.head_length) {
                  // Written by hand because a HEAD reply announces a length without sending a
                  // body: a test can claim 5,000 bytes and supply none.
                  ex.write("HTTP/1.1 " + std::to_string(a.status) + " OK\r\nContent-Length: " + std::to_string(*a.head_length) +
                           "\r\nContent-Type: image/jpeg\r\n\r\n");
                  return;
              }
              ex.respond(a.status, a.body);
          }) {}

    void answer(const std::string& key, Answer a) {
        std::lock_guard lock(mu_);
        answers_[key] = std::move(a);
    }
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
    std::string url(const std::string& path) const { return server_.url(path); }

    LookupEnv env(const Clock& clock) const {
        LookupEnv e;
        e.adsbdb = server_.url("/adsbdb");
        e.hexdb = server_.url("/hexdb");
        e.wikipedia = server_.url("/wiki");
        e.photo_hosts = {server_.url("/photos"), server_.url("/upload")};
        e.clock = &clock;
        return e;
    }

private:
    mutable std::mutex mu_;
    std::map<std::string, Answer> answers_;
    // Declared after mu_ and answers_, so it is built last and destroyed first, while both are
    // still there for its handler.
    test::LoopbackServer server_;
};

}  // namespace vx::lookups::testing
