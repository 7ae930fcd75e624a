// Times sequential QoS-1 publications through the terminal's own broker client, the cost the
// console relay pays once per output chunk: qos1_roundtrip URL TOPIC COUNT BYTES. Prints the mean
// round trip in milliseconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gateway/gateway.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s URL TOPIC COUNT BYTES\n", argv[0]);
        return 2;
    }
    gateway::BrokerSettings settings;
    settings.url = argv[1];
    settings.clientId = "bench_" + base::randomString(8);
    settings.willTopic = "bench/will";
    auto client = gateway::makeBrokerClient(
        settings, {[](gateway::BrokerClient&) {}, [](const std::string&, const std::string&) {}});
    if (auto err = client->connect({})) {
        std::fprintf(stderr, "connect: %s\n", err.message().c_str());
        return 1;
    }
    const std::string topic = argv[2];
    const int count = std::atoi(argv[3]);
    const std::string payload(static_cast<std::size_t>(std::atoi(argv[4])), 'x');
    for (int i = 0; i < 200; ++i) {  // warm-up
        client->publish(topic, payload, false);
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        if (auto err = client->publish(topic, payload, false)) {
            std::fprintf(stderr, "publish: %s\n", err.message().c_str());
            return 1;
        }
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::printf("%.4f\n", took.count() / count);
    client->disconnect(std::chrono::milliseconds(100));
    return 0;
}
