// The terminal with its broker connection over plain MQTT on TCP, for the scenario against a
// broker without a WebSocket listener: every broker client it makes goes to
// 127.0.0.1:$WOL_INTEROP_BROKER_PORT in place of the ws/wss address its settings give. Built
// with the tests only; the program itself never takes mqtt:// from its settings.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/app.h"
#include "gateway/gateway.h"

int main(int argc, char** argv) {
    const char* port = std::getenv("WOL_INTEROP_BROKER_PORT");
    const std::string_view text = port == nullptr ? "" : port;
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string_view::npos) {
        std::fputs("WOL_INTEROP_BROKER_PORT must be the broker's TCP port on 127.0.0.1\n", stderr);
        return 2;
    }
    const std::string url = "mqtt://127.0.0.1:" + std::string(text);
    return app::terminalMain(
        argc, argv, [url](const gateway::BrokerSettings& settings, gateway::ClientCallbacks cb) {
            gateway::BrokerSettings overTcp = settings;
            overTcp.url = url;
            return gateway::makeBrokerClient(overTcp, std::move(cb));
        });
}
