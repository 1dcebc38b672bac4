// The only translation unit of the headless shell that sees Beast.
#include "shell/headless/headless_shell.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <array>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "base/log.hpp"
#include "shell/asset_request.hpp"
#include "shell/content_policy.hpp"
#include "shell/headless/access.hpp"
#include "shell/headless/page_messages.hpp"
#include "shell/headless/stand_in_dialogs.hpp"

namespace vx::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace bj = boost::json;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxIncomingMessage = 64u << 20;  // exports of map snapshots are large
constexpr auto kHttpIdle = std::chrono::seconds(60);
constexpr std::size_t kBinaryEventBytes = 64 * 1024;

// Cancelled dialogs, for shells built without a stand-in.
class NoDialogs final : public DialogProvider {
public:
    std::optional<std::string> open(const bj::object&) override { return std::nullopt; }
    std::optional<std::string> save(const bj::object&) override { return std::nullopt; }
    void message(std::string_view, std::string_view) override {}
};

std::string_view header(const http::request<http::string_body>& req, http::field f) {
    auto it = req.find(f);
    return it == req.end() ? std::string_view{} : std::string_view(it->value().data(), it->value().size());
}

}  // namespace

class HeadlessShell;
class HttpConnection;

// The door's count of connections, shared with them: a connection may outlive the shell inside
// a handler that its io_context still holds. Event-loop thread only.
struct DoorState {
    std::size_t open = 0;
    std::list<std::weak_ptr<HttpConnection>> pending;  // not yet shown the secret, oldest first
};

// Holds one of the door's connection slots for as long as the connection lives.
class ConnectionSlot {
public:
    explicit ConnectionSlot(std::shared_ptr<DoorState> door) : door_(std::move(door)) { ++door_->open; }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot() { --door_->open; }
    DoorState& door() { return *door_; }

private:
    std::shared_ptr<DoorState> door_;
};

// One message of a page's outbox. A reply is its head alone; an event is its envelope's head, the
// payload text shared by every page and the frame that holds it, and a closing brace, sent as one
// WebSocket message without joining them first.
struct Outgoing {
    std::shared_ptr<const std::string> head;
    std::shared_ptr<const std::string> payload;
    // Large events go as binary frames with the same bytes: the page hands those to a worker to
    // decode and parse, so that its main thread never holds megabytes of text.
    bool binary = false;
    // A large event's road is marked (DeliveryMarks) as it goes out to the first page that takes it.
    bool traced = false;

    std::size_t bytes() const { return head->size() + (payload ? payload->size() + 1 : 0); }
};

// One page's WebSocket: calls in, replies and events out, in order.
class PageSocket : public std::enable_shared_from_this<PageSocket> {
public:
    PageSocket(HeadlessShell& shell, tcp::socket socket, PageInfo page, std::unique_ptr<ConnectionSlot> slot)
        : shell_(shell), ws_(std::move(socket)), page_(std::move(page)), slot_(std::move(slot)) {}

    void start(http::request<http::string_body> req);
    // Thread: the event loop. Every message to the page goes through here, where the bytes
    // waiting for the page are counted against the shell's bound.
    void send(std::shared_ptr<const std::string> text) { send(Outgoing{std::move(text), nullptr}); }
    void send(Outgoing message);
    const PageInfo& page() const { return page_; }

private:
    void read_next();
    void on_message();
    void write_next();
    void closed();
    void drop(std::string_view why);

    HeadlessShell& shell_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::deque<Outgoing> outbox_;
    std::size_t queued_bytes_ = 0;  // of outbox_, the message being written included
    PageInfo page_;
    std::unique_ptr<ConnectionSlot> slot_;
    bool open_ = false;
    bool writing_ = false;
    bool done_ = false;
};

// One HTTP connection: asset requests, and the upgrade to a page's WebSocket. Until one of its
// requests shows the secret it is "pending": such connections have a short idle time and the
// oldest is closed when too many wait.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    using PendingList = decltype(DoorState::pending);

    HttpConnection(HeadlessShell& shell, tcp::socket socket, std::unique_ptr<ConnectionSlot> slot)
        : shell_(shell), stream_(std::move(socket)), slot_(std::move(slot)) {}
    ~HttpConnection();
    void start(PendingList::iterator pending) {
        pending_ = pending;
        read_next();
    }
    // Closes the socket at once; the read in flight ends with an error and takes the object.
    void evict();

private:
    void read_next();
    void on_request();
    void respond(http::response<http::string_body> res);
    void authenticated();

    HeadlessShell& shell_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::unique_ptr<ConnectionSlot> slot_;
    std::optional<PendingList::iterator> pending_;
};

class HeadlessShell final : public Shell {
public:
    HeadlessShell(const AppConfig& config, HeadlessOptions options, std::string token)
        : config_(config), options_(std::move(options)), token_(std::move(token)),
          ioc_(std::make_shared<asio::io_context>(1)), acceptor_(*ioc_), accept_pause_(*ioc_),
          signals_(*ioc_, SIGINT, SIGTERM) {
        if (options_.dialogs) {
            dialogs_ = std::move(options_.dialogs);
        } else {
            dialogs_ = std::make_unique<NoDialogs>();
        }
        builtins_ = std::make_unique<Builtins>(config_, *this, *dialogs_, save_grants_, subscriptions_);
        for (const auto& w : config_.windows) {
            WindowState s;
            s.visible = w.visible;
            s.maximized = w.maximised;
            s.fullscreen = w.fullscreen;
            s.inner_width = s.outer_width = w.size.width;
            s.inner_height = s.outer_height = w.size.height;
            s.title = w.title;
            windows_.emplace(w.label, s);
        }
    }

    ~HeadlessShell() override {
        beast::error_code ec;
        acceptor_.close(ec);
        accept_pause_.cancel();
        signals_.cancel(ec);
        ioc_->stop();
    }

    Result<void> listen(std::uint16_t port) {
        beast::error_code ec;
        const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
        acceptor_.open(ep.protocol(), ec);
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return err(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, ec.message()));
        port_ = acceptor_.local_endpoint().port();
        policy_ = content_security_policy(fmt::format("ws://127.0.0.1:{0} ws://localhost:{0}", port_));
        return ok();
    }

    // ---- Shell ----------------------------------------------------------------------------

    int run(ShellHooks hooks) override {
        loop_thread_ = std::this_thread::get_id();
        hooks_ = std::move(hooks);
        signals_.async_wait([this](const beast::error_code& ec, int) {
            if (!ec) request_exit();
        });
        asio::post(*ioc_, [this] {
            if (hooks_.setup) hooks_.setup(*this);
            accept_next();
            const std::string url = fmt::format("http://127.0.0.1:{}/{}/", port_, token_);
            if (options_.on_ready) {
                options_.on_ready(url);
            } else {
                log::info("shell", "headless at {}", url);
            }
        });
        ioc_->run();
        return 0;
    }

    // ---- AppHandle: windows ---------------------------------------------------------------

    bool has_window(std::string_view label) override {
        std::lock_guard lock(windows_mutex_);
        return windows_.contains(std::string(label));
    }

    void close_window(std::string_view label) override {
        asio::post(*ioc_, [this, l = std::string(label)] {
            bool closed_main = false;
            {
                std::lock_guard lock(windows_mutex_);
                closed_main = windows_.erase(l) > 0 && l == "main";
            }
            log::info("shell", "window {} closed", l);
            // As on the desktop, closing the main window ends the application.
            if (closed_main) request_exit();
        });
    }

    Result<void> maximize_window(std::string_view label) override {
        return change_window(label, [](WindowState& s) {
            s.maximized = true;
            s.minimized = false;
        });
    }
    Result<void> show_window(std::string_view label) override {
        return change_window(label, [](WindowState& s) { s.visible = true; });
    }
    Result<void> focus_window(std::string_view label) override {
        return change_window(label, [this, l = std::string(label)](WindowState& s) {
            if (!s.visible || s.minimized || s.focused) return;
            for (auto& [name, other] : windows_) other.focused = false;
            windows_.at(l).focused = true;
        });
    }
    Result<void> set_fullscreen(std::string_view label, bool on) override {
        return change_window(label, [on](WindowState& s) { s.fullscreen = on; });
    }
    Result<bool> is_fullscreen(std::string_view label) override {
        auto s = window_state(label);
        if (!s) return err(s.error());
        return s->fullscreen;
    }
    Result<WindowState> window_state(std::string_view label) override {
        std::lock_guard lock(windows_mutex_);
        auto it = windows_.find(std::string(label));
        if (it == windows_.end()) return err(fmt::format("window {} not found", label));
        return it->second;
    }

    // ---- AppHandle: events, notifications, the loop ---------------------------------------

    Result<void> emit(std::string_view event, const bj::value& payload) override {
        // The text is made on the caller's thread so that a large payload does not hold the loop.
        return emit_text(event, std::make_shared<const std::string>(json::to_text(payload)));
    }

    Result<void> emit_text(std::string_view event, std::shared_ptr<const std::string> payload_json) override {
        if (!is_valid_event_name(event)) return err(fmt::format("invalid event name {}", event));
        if (!payload_json) return err("no payload text");
        auto head = std::make_shared<std::string>(R"({"type":"event","event":)");
        json::append_string(*head, event);
        *head += R"(,"payload":)";
        // Every page gets the same payload text; only the short envelope is written here.
        const bool binary = payload_json->size() >= kBinaryEventBytes;
        const bool traced = payload_json->size() >= kTracedEventBytes;
        if (traced) mark_delivery([](DeliveryMarks& m) { m = DeliveryMarks{wall_ms_now()}; });
        Outgoing message{std::move(head), std::move(payload_json), binary, traced};
        asio::post(*ioc_, [this, e = std::string(event), message = std::move(message)]() mutable {
            if (message.traced) mark_delivery([](DeliveryMarks& m) { m.dequeued = wall_ms_now(); });
            // Sending may drop a page that stopped reading, and with it its entry in pages_.
            std::vector<std::shared_ptr<PageSocket>> listening;
            for (auto& [id, weak] : pages_) {
                if (!subscriptions_.wants(id, e)) continue;
                if (auto page = weak.lock()) listening.push_back(std::move(page));
            }
            for (auto& page : listening) {
                page->send(message);
                message.traced = false;  // marked for the first page alone
            }
        });
        return ok();
    }

    void notify(std::string_view title, std::string_view body) override {
        log::info("shell", "notification: {}: {}", log::excerpt(title), log::excerpt(body));
        std::lock_guard lock(windows_mutex_);
        notifications_.push_back(bj::value{{"title", title}, {"body", body}});
    }

    void post(std::function<void()> fn) override { asio::post(*ioc_, std::move(fn)); }
    bool on_event_loop_thread() const override { return std::this_thread::get_id() == loop_thread_; }
    bool save_dialog_returned(const std::filesystem::path& path) const override {
        return save_grants_.contains(path);
    }

    DeliveryMarks last_delivery() const override {
        std::lock_guard lock(delivery_mutex_);
        return delivery_;
    }
    template <typename Change>
    void mark_delivery(Change change) {
        std::lock_guard lock(delivery_mutex_);
        change(delivery_);
    }

    // ---- for the connections --------------------------------------------------------------

    std::shared_ptr<asio::io_context> io() const { return ioc_; }
    const HeadlessLimits& limits() const { return options_.limits; }
    const std::string& policy() const { return policy_; }

    std::uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }
    bool is_window_label(std::string_view label) const { return config_.window(label) != nullptr; }

    std::string add_page(const std::shared_ptr<PageSocket>& page) {
        std::string id = fmt::format("page-{}", next_page_++);
        pages_.emplace(id, page);
        return id;
    }
    void drop_page(const std::string& id) {
        pages_.erase(id);
        subscriptions_.drop_page(id);
    }

    void deliver(CallRecord call, const PageInfo& page) {
        if (options_.test_hooks) {
            if (call.name.starts_with("plugin:test|")) {
                call.respond(test_hook(call));
                return;
            }
            calls_.emplace_back(call.name);
        }
        builtins_->route_call(std::move(call), page, hooks_.commands);
    }

private:
    void accept_next() {
        acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
            if (ec == asio::error::operation_aborted) return;
            if (ec) return accept_failed(ec);
            if (starved_) {
                starved_ = false;
                log::info("shell", "accepting connections again");
            }
            admit(std::move(s));
            accept_next();
        });
    }

    // Out of descriptors (or memory), accepting again at once would only fail again and spin: the
    // oldest pending connection gives its descriptor back and the next try waits a moment.
    void accept_failed(const beast::error_code& ec) {
        const bool starving = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                              ec == asio::error::no_memory ||
                              ec == beast::error_code(ENFILE, boost::system::system_category());
        if (starving && !starved_) {
            starved_ = true;
            log::info("shell", "cannot accept a connection ({}); retrying every 100 ms", ec.message());
        }
        if (starving) evict_oldest_pending();
        accept_pause_.expires_after(starving ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1));
        accept_pause_.async_wait([this](const beast::error_code& wait_ec) {
            if (!wait_ec) accept_next();
        });
    }

    void admit(tcp::socket s) {
        const auto& lim = options_.limits;
        if (door_->pending.size() >= lim.max_pending || door_->open >= lim.max_connections) evict_oldest_pending();
        if (door_->open >= lim.max_connections) {
            beast::error_code ignored;
            s.close(ignored);  // every slot is held by a page that showed the secret
            return;
        }
        auto conn = std::make_shared<HttpConnection>(*this, std::move(s), std::make_unique<ConnectionSlot>(door_));
        door_->pending.push_back(conn);
        conn->start(std::prev(door_->pending.end()));
    }

    void evict_oldest_pending() {
        // Every entry can be locked: a connection leaves the list in its destructor.
        if (door_->pending.empty()) return;
        if (auto conn = door_->pending.front().lock()) conn->evict();
    }

    void request_exit() {
        if (exiting_) return;
        exiting_ = true;
        if (hooks_.on_exit_requested) hooks_.on_exit_requested();
        beast::error_code ec;
        acceptor_.close(ec);
        ioc_->stop();
    }

    template <class F>
    Result<void> change_window(std::string_view label, F change) {
        if (!has_window(label)) return err(fmt::format("window {} not found", label));
        auto apply = [this, l = std::string(label), change]() mutable {
            std::lock_guard lock(windows_mutex_);
            auto it = windows_.find(l);
            if (it != windows_.end()) change(it->second);
        };
        if (on_event_loop_thread()) {
            apply();
        } else {
            asio::post(*ioc_, std::move(apply));
        }
        return ok();
    }

    Reply test_hook(const CallRecord& call) {
        const std::string_view what = std::string_view(call.name).substr(12);
        const bj::value* args = std::get_if<bj::value>(&call.payload);
        if (what == "emit") {
            const bj::object* o = args ? args->if_object() : nullptr;
            const bj::value* event = o ? o->if_contains("event") : nullptr;
            if (!event || !event->is_string()) return Reply::failure("plugin:test|emit needs an event name");
            const bj::value* payload = o->if_contains("payload");
            Result<void> r = ok();
            // From another thread, as the runtime's tasks do.
            std::thread([&] { r = emit(event->get_string(), payload ? *payload : bj::value(nullptr)); }).join();
            return r ? Reply::success("null") : Reply::failure(r.error());
        }
        if (what == "windows") {
            std::lock_guard lock(windows_mutex_);
            bj::object out;
            for (const auto& [label, s] : windows_) {
                out[label] = bj::value{{"visible", s.visible},
                                       {"maximized", s.maximized},
                                       {"minimized", s.minimized},
                                       {"fullscreen", s.fullscreen},
                                       {"focused", s.focused}};
            }
            return Reply::success(json::to_text(out));
        }
        if (what == "calls") {
            bj::array names;
            for (const auto& n : calls_) names.emplace_back(n);
            return Reply::success(json::to_text(names));
        }
        if (what == "notifications") {
            std::lock_guard lock(windows_mutex_);
            return Reply::success(json::to_text(notifications_));
        }
        return Reply::failure(fmt::format("Command {} not found", call.name));
    }

    AppConfig config_;
    HeadlessOptions options_;
    std::string token_;
    std::shared_ptr<asio::io_context> ioc_;
    tcp::acceptor acceptor_;
    asio::steady_timer accept_pause_;
    asio::signal_set signals_;
    std::string policy_;
    std::uint16_t port_ = 0;
    std::unique_ptr<DialogProvider> dialogs_;
    SaveGrants save_grants_;
    EventSubscriptions subscriptions_;
    std::unique_ptr<Builtins> builtins_;
    ShellHooks hooks_;
    std::thread::id loop_thread_;
    bool exiting_ = false;

    mutable std::mutex delivery_mutex_;
    DeliveryMarks delivery_;

    mutable std::mutex windows_mutex_;  // also guards notifications_
    std::map<std::string, WindowState, std::less<>> windows_;
    bj::array notifications_;

    // Event-loop thread only.
    std::shared_ptr<DoorState> door_ = std::make_shared<DoorState>();
    bool starved_ = false;
    std::map<std::string, std::weak_ptr<PageSocket>> pages_;
    std::uint64_t next_page_ = 1;
    std::vector<std::string> calls_;  // names of the calls delivered, with test hooks on
};

// ---- HttpConnection ---------------------------------------------------------------------------

HttpConnection::~HttpConnection() {
    if (pending_) slot_->door().pending.erase(*pending_);
}

void HttpConnection::authenticated() {
    if (!pending_) return;
    slot_->door().pending.erase(*pending_);
    pending_.reset();
}

void HttpConnection::evict() {
    authenticated();  // out of the list, though not by showing the secret
    beast::error_code ignored;
    stream_.socket().close(ignored);
}

void HttpConnection::read_next() {
    parser_.emplace();
    parser_->body_limit(64 * 1024);
    parser_->header_limit(16 * 1024);
    if (pending_) {
        stream_.expires_after(shell_.limits().pending_idle);
    } else {
        stream_.expires_after(kHttpIdle);
    }
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) {
                             beast::error_code ignored;
                             self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                             return;
                         }
                         self->on_request();
                     });
}

void HttpConnection::on_request() {
    http::request<http::string_body> req = parser_->release();
    const std::string_view target(req.target().data(), req.target().size());

    headless::RequestFacts facts;
    facts.target = target;
    facts.host_count = req.count(http::field::host);
    facts.host = header(req, http::field::host);
    if (req.find(http::field::origin) != req.end()) facts.origin = header(req, http::field::origin);
    const headless::Decision decision = headless::check_access(facts, shell_.token(), shell_.port());

    auto plain = [&](http::status status, std::string body) {
        http::response<http::string_body> res{status, req.version()};
        res.set(http::field::content_type, "text/plain");
        res.set(http::field::cache_control, "no-store");
        res.keep_alive(req.keep_alive());
        res.body() = std::move(body);
        res.prepare_payload();
        return res;
    };

    if (decision.access == headless::Access::refused_token && target == "/favicon.ico") {
        // The browser asks for it at the root, outside the secret folder; there is none.
        auto res = plain(http::status::no_content, "");
        res.keep_alive(false);
        return respond(std::move(res));
    }
    if (decision.access != headless::Access::allowed) {
        std::string shown(target.substr(0, 200));
        for (auto at = shown.find(shell_.token()); at != std::string::npos; at = shown.find(shell_.token())) {
            shown.replace(at, shell_.token().size(), "<secret>");
        }
        log::info("shell", "refused {} {} ({})", log::excerpt(req.method_string(), 16), log::excerpt(shown, 120),
                  headless::access_name(decision.access));
        auto res = plain(http::status::forbidden, "Forbidden\n");
        res.keep_alive(false);
        return respond(std::move(res));
    }
    authenticated();
    const std::string_view path = decision.path;

    if (path.empty()) {
        // "/<token>" alone: the page's relative addresses need the folder form.
        auto res = plain(http::status::permanent_redirect, "");
        res.set(http::field::location, fmt::format("/{}/", shell_.token()));
        return respond(std::move(res));
    }

    if (websocket::is_upgrade(req)) {
        const auto label = headless::query_param(decision.query, "window").value_or("main");
        if (path != "/ws" || !shell_.is_window_label(label)) {
            return respond(plain(http::status::not_found, "Not found\n"));
        }
        stream_.expires_never();
        PageInfo page{std::string(label), "", true};
        auto socket =
            std::make_shared<PageSocket>(shell_, stream_.release_socket(), std::move(page), std::move(slot_));
        socket->start(std::move(req));
        return;
    }

    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        auto res = plain(http::status::method_not_allowed, "Method not allowed\n");
        res.set(http::field::allow, "GET, HEAD");
        return respond(std::move(res));
    }

    auto answer = answer_asset_request(path);
    if (!answer) {
        log::info("shell", "asset request {} failed: {}", log::excerpt(path, 120), answer.error());
        return respond(plain(http::status::not_found, "Not found\n"));
    }
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, answer->mime);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    // The page's address holds the secret; it must not travel to outside hosts (the Maps frame
    // talks only to them).
    res.set("Referrer-Policy", path == kMapsFramePath ? "no-referrer" : "same-origin");
    res.set("Content-Security-Policy", security_policy_for(path, shell_.policy()));
    res.keep_alive(req.keep_alive());
    if (req.method() == http::verb::head) {
        res.content_length(answer->bytes.size());
    } else {
        res.body() = std::move(answer->bytes);
        res.prepare_payload();
    }
    respond(std::move(res));
}

void HttpConnection::respond(http::response<http::string_body> res) {
    auto msg = std::make_shared<http::response<http::string_body>>(std::move(res));
    const bool head_only = msg->body().empty() && msg->has_content_length();
    auto done = [self = shared_from_this(), msg](beast::error_code ec, std::size_t) {
        if (ec || !msg->keep_alive()) {
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        self->read_next();
    };
    if (head_only) {
        auto sr = std::make_shared<http::response_serializer<http::string_body>>(*msg);
        http::async_write_header(stream_, *sr, [sr, done](beast::error_code ec, std::size_t n) { done(ec, n); });
    } else {
        http::async_write(stream_, *msg, std::move(done));
    }
}

// ---- PageSocket -------------------------------------------------------------------------------

void PageSocket::start(http::request<http::string_body> req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMaxIncomingMessage);
    // A message goes out as one frame: cut into frames of the write buffer's 4 KiB (the stream's
    // default), a frame of 3 MB was some 750 writes here and as many frames for the browser to
    // take apart, which took longer than the page's parse of it.
    ws_.auto_fragment(false);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return;
        self->open_ = true;
        self->page_.page_id = self->shell_.add_page(self);
        self->read_next();
        self->write_next();
    });
}

void PageSocket::read_next() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->closed();
        self->on_message();
        self->buffer_.consume(self->buffer_.size());
        self->read_next();
    });
}

void PageSocket::on_message() {
    const auto data = buffer_.cdata();
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    auto parsed = json::parse(text);
    if (!parsed) {
        // Too deep or broken: answered all the same when the call's id can be found.
        if (auto id = top_level_id(text)) {
            send(std::make_shared<std::string>(
                reply_text(*id, Reply::failure(fmt::format("malformed call: {}", parsed.error())))));
        }
        return;
    }
    const bj::object* msg = parsed->if_object();
    const bj::value* id = msg ? msg->if_contains("id") : nullptr;
    const bj::value* name = msg ? msg->if_contains("name") : nullptr;
    if (!id || !(id->is_number() || id->is_string())) return;  // nothing to answer to
    const std::string id_json = json::to_text(*id);
    if (!name || !name->is_string()) {
        send(std::make_shared<std::string>(reply_text(id_json, Reply::failure("malformed call"))));
        return;
    }
    const bj::value* args = msg->if_contains("args");

    auto io = shell_.io();
    auto weak = weak_from_this();
    auto replied = std::make_shared<std::atomic<bool>>(false);
    Responder respond = [io, weak, replied, id_json](Reply r) {
        if (replied->exchange(true)) return;
        if (r.ok && r.text.size() >= kBinaryEventBytes) {
            // A large value goes as a binary frame, its text not copied: the page's worker reads
            // it off the page's thread, as it reads a large event.
            auto head = std::make_shared<const std::string>(R"({"type":"reply","id":)" + id_json + R"(,"ok":true,"value":)");
            Outgoing message{std::move(head), std::make_shared<const std::string>(std::move(r.text)), true};
            asio::post(*io, [weak, message = std::move(message)]() mutable {
                if (auto self = weak.lock()) self->send(std::move(message));
            });
            return;
        }
        auto text = std::make_shared<const std::string>(reply_text(id_json, r));
        asio::post(*io, [weak, text] {
            if (auto self = weak.lock()) self->send(text);
        });
    };
    CallRecord call{std::string(name->get_string()), args ? *args : bj::value(bj::object{}), std::move(respond),
                    page_.window_label};
    shell_.deliver(std::move(call), page_);
}

void PageSocket::send(Outgoing message) {
    if (done_) return;
    queued_bytes_ += message.bytes();
    outbox_.push_back(std::move(message));
    // One message larger than the bound still goes out alone; a backlog behind it does not.
    if (queued_bytes_ > shell_.limits().max_queued_bytes && outbox_.size() > 1) {
        return drop(fmt::format("{} bytes queued in {} messages", queued_bytes_, outbox_.size()));
    }
    if (open_ && !writing_) write_next();
}

void PageSocket::write_next() {
    if (done_ || writing_ || outbox_.empty()) return;
    writing_ = true;
    static constexpr char kClose = '}';
    const Outgoing& front = outbox_.front();
    ws_.binary(front.binary);
    const bool traced = front.traced;
    if (traced) shell_.mark_delivery([](DeliveryMarks& m) { m.write_began = wall_ms_now(); });
    const std::array<asio::const_buffer, 3> buffers{
        asio::buffer(*front.head), front.payload ? asio::buffer(*front.payload) : asio::const_buffer(),
        front.payload ? asio::const_buffer(&kClose, 1) : asio::const_buffer()};
    ws_.async_write(buffers, [self = shared_from_this(), traced](beast::error_code ec, std::size_t) {
        self->writing_ = false;
        if (ec) return self->closed();
        if (traced) self->shell_.mark_delivery([](DeliveryMarks& m) { m.written = wall_ms_now(); });
        self->queued_bytes_ -= self->outbox_.front().bytes();
        self->outbox_.pop_front();
        self->write_next();
    });
}

void PageSocket::drop(std::string_view why) {
    log::info("shell", "page {} stopped reading its socket ({}); dropping its connection",
              page_.page_id.empty() ? page_.window_label : page_.page_id, why);
    closed();
    // A write in flight still owns the front of the outbox until its handler runs.
    while (outbox_.size() > (writing_ ? 1u : 0u)) {
        queued_bytes_ -= outbox_.back().bytes();
        outbox_.pop_back();
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
}

void PageSocket::closed() {
    if (done_) return;
    done_ = true;  // a write in flight still owns the front of the outbox
    if (!page_.page_id.empty()) shell_.drop_page(page_.page_id);
}

// ---- factories --------------------------------------------------------------------------------

HeadlessOptions headless_options_from_environment() {
    HeadlessOptions o;
    if (const char* p = std::getenv("VANTORIX_HEADLESS_PORT"); p && *p) {
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (*end == '\0' && v >= 0 && v <= 65535) {
            o.port = static_cast<std::uint16_t>(v);
        } else {
            log::info("shell", "VANTORIX_HEADLESS_PORT {} is not a port; using any free port", p);
        }
    }
    const char* hooks = std::getenv("VANTORIX_TEST_HOOKS");
    o.test_hooks = hooks && std::string_view(hooks) == "1";
    o.dialogs = std::make_unique<headless::StandInDialogs>(headless::StandInDialogs::from_environment());
    return o;
}

std::unique_ptr<Shell> make_headless_shell(const AppConfig& config) {
    return make_headless_shell(config, headless_options_from_environment());
}

std::unique_ptr<Shell> make_headless_shell(const AppConfig& config, HeadlessOptions options) {
    auto token = headless::make_token();
    if (!token) {
        log::line("shell", "headless shell: no random token could be made");
        return nullptr;
    }
    const std::uint16_t port = options.port;
    auto shell = std::make_unique<HeadlessShell>(config, std::move(options), std::move(*token));
    if (auto r = shell->listen(port); !r) {
        log::info("shell", "headless shell {}", r.error());
        return nullptr;
    }
    return shell;
}

}  // namespace vx::shell
