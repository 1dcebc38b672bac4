// Speed of the headless transport and of asset answers. Reported, never asserted.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "shell/app_config.hpp"
#include "shell/asset_request.hpp"
#include "shell/asset_table.hpp"
#include "shell/headless/headless_shell.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A headless shell on its own thread whose core knows one small synchronous command, "ping".
struct RunningShell {
    // Declared before shell, so it is built before the shell that is made from it and destroyed
    // after it.
    vx::shell::AppConfig config = vx::shell::build_app_configuration();
    std::unique_ptr<vx::shell::Shell> shell;
    std::thread loop;
    std::string port, token;

    // Returns only once on_ready has delivered the URL, so port and token are filled before a
    // benchmark tries to connect.
    RunningShell() {
        // The callback refers to this local promise, so on_ready must fire once, while the
        // constructor is still waiting; a second set_value would throw.
        std::promise<std::string> ready;
        vx::shell::HeadlessOptions options;
        options.on_ready = [&ready](const std::string& url) { ready.set_value(url); };
        shell = vx::shell::make_headless_shell(config, std::move(options));
        vx::shell::ShellHooks hooks;
        // Replies inside the call itself, so the handler adds no hand-off to another thread to the
        // measured time.
        hooks.commands = [](vx::shell::CallRecord call) {
            if (call.name != "ping") return false;
            call.respond(vx::shell::Reply::success(R"("pong")"));
            return true;
        };
        // hooks is copied because the local one dies with the constructor, while run() goes on
        // using it on the loop thread.
        loop = std::thread([this, hooks] { shell->run(hooks); });
        const std::string url = ready.get_future().get();  // http://127.0.0.1:<port>/<token>/
        const auto colon = url.rfind(':'), slash = url.find('/', colon);
        port = url.substr(colon + 1, slash - colon - 1);
        // The 2 drops the slash before the token and the one that ends the URL: 26 - 21 - 2 = 3
        // characters, "abc".
        token = url.substr(slash + 1, url.size() - slash - 2);
    }
    ~RunningShell() {
        shell->close_window("main");  // ends the loop, as on the desktop
        // The join must come after close_window, or it would wait for a loop that nobody ended.
        // The shell is destroyed after this body, when its thread has finished.
        loop.join();
    }
};

// One call is in flight at a time, so the time per iteration is the latency of a full round trip.
void BM_CommandRoundTrip(benchmark::State& state) {
    RunningShell running;
    // Never run: every socket call here is synchronous and blocks the benchmark thread.
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    websocket::stream<beast::tcp_stream> ws(ioc);
    beast::get_lowest_layer(ws).connect(resolver.resolve("127.0.0.1", running.port));
    ws.handshake("127.0.0.1:" + running.port, "/" + running.token + "/ws?window=main");
    ws.text(true);
    const std::string call = R"({"type":"invoke","id":1,"name":"ping","args":{}})";
    beast::flat_buffer buffer;
    for (auto _ : state) {
        ws.write(asio::buffer(call));
        ws.read(buffer);
        benchmark::DoNotOptimize(buffer.size());
        // read() appends to the buffer, so without this the replies would pile up and size() would
        // count old ones too.
        buffer.consume(buffer.size());
    }
    ws.close(websocket::close_code::normal);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommandRoundTrip)->Unit(benchmark::kMicrosecond);

// A large pushed event (about 10 MB of JSON, like a full aircraft frame) from emit() on another
// thread to the page's socket.
void BM_LargeEventDelivery(benchmark::State& state) {
    RunningShell running;
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    websocket::stream<beast::tcp_stream> ws(ioc);
    beast::get_lowest_layer(ws).connect(resolver.resolve("127.0.0.1", running.port));
    ws.handshake("127.0.0.1:" + running.port, "/" + running.token + "/ws?window=main");
    // 256u << 20 is 268,435,456 bytes. Beast's default limit of 16 MiB leaves little room above an
    // event of this size.
    ws.read_message_max(256u << 20);
    ws.text(true);
    ws.write(asio::buffer(std::string(R"({"type":"invoke","id":1,"name":"plugin:event|listen","args":{"event":"big"}})")));
    beast::flat_buffer buffer;
    // Takes the answer to the listen call before the first emit, so that the loop below does not
    // count it as an event.
    ws.read(buffer);
    buffer.consume(buffer.size());

    boost::json::array frame;
    for (int i = 0; i < 60000; ++i) {
        frame.push_back(boost::json::value{{"id", fmt::format("a{:05x}", i)}, {"lat", 51.5 + i * 1e-5},
                                           {"lon", -0.12 - i * 1e-5}, {"alt", 10000 + i % 500},
                                           {"callsign", "TEST" + std::to_string(i)}, {"seen", true},
                                           {"track", 271.25}, {"speed", 431.5}});
    }
    // Built once, before timing starts. The parentheses matter: braces would wrap the frame in an
    // array of one element.
    const boost::json::value payload(std::move(frame));
    std::size_t bytes = 0;
    for (auto _ : state) {
        (void)running.shell->emit("big", payload);
        // Blocks until the whole message is in, so no second event is emitted while one is under
        // way.
        ws.read(buffer);
        bytes = buffer.size();
        buffer.consume(buffer.size());
    }
    ws.close(websocket::close_code::normal);
    // The size of the last message stands for all of them, since the payload never changes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["event_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LargeEventDelivery)->Unit(benchmark::kMillisecond);

void BM_LargestAssetRequest(benchmark::State& state) {
    // Starting from record 0 needs a table that is not empty; on equal sizes the earlier record
    // stays.
    const vx::shell::AssetRecord* largest = &vx::shell::kAssetRecords[0];
    for (std::size_t i = 0; i < vx::shell::kAssetRecordCount; ++i) {
        if (vx::shell::kAssetRecords[i].size > largest->size) largest = &vx::shell::kAssetRecords[i];
    }
    state.SetLabel(largest->key);
    for (auto _ : state) {
        auto answer = vx::shell::answer_asset_request(largest->key);
        benchmark::DoNotOptimize(answer);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * largest->size));
}
BENCHMARK(BM_LargestAssetRequest)->Unit(benchmark::kMillisecond);

}  // namespace
