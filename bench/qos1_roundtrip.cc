// Times sequential QoS-1 publications through the terminal's own broker client, the cost the
// console relay pays once per output chunk: qos1_roundtrip URL TOPIC PAYLOAD. Connects once, then
// reads counts from standard input, one a line; for each it publishes PAYLOAD that many times,
// each waiting for its PUBACK before the next goes, and prints the mean round trip in
// milliseconds. Disconnects at the end of the input. One process and one connection serve a whole
// run, as the terminal's do.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "gateway/gateway.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s URL TOPIC PAYLOAD < counts\n", argv[0]);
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
    const std::string payload = argv[3];
    std::string line;
    while (std::getline(std::cin, line)) {
        const long count = std::stol(line);
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < count; ++i) {
            if (auto err = client->publish(topic, payload, false)) {
                std::fprintf(stderr, "publish: %s\n", err.message().c_str());
                return 1;
            }
        }
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        std::printf("%.4f\n", count > 0 ? took.count() / static_cast<double>(count) : 0.0);
        std::fflush(stdout);
    }
    client->disconnect(std::chrono::milliseconds(100));
    return 0;
}
