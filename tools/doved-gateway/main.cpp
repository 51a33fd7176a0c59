// doved-gateway: polls DUPLINE stations through the DOVED driver,
// publishes their gates to an MQTT broker and serves them to Modbus TCP
// clients, with quality, station health and recovery of lost ports.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "doved_version.h"
#include "tools/common/qor_library.h"
#include "tools/doved-gateway/config.h"
#include "tools/doved-gateway/driver.h"
#include "tools/doved-gateway/gateway.h"

#ifndef GATEWAY_RELATIVE_LIBDIR
// Gives the library directory relative to the program, as passed to LibraryCandidates when no
// --driver path is given.
#define GATEWAY_RELATIVE_LIBDIR "../lib"
#endif

namespace {

// Exit status for a bad command line or configuration.
constexpr int kUsage = 64;
// Exit status when the driver cannot be loaded.
constexpr int kUnavailable = 69;

// A path given on the command line is the only one tried. Otherwise the first candidate that can
// be opened as a file is loaded. If that one fails to load, the search ends with nullptr instead
// of moving on to the next candidate.
QorMainFunction LoadDriver(const std::string &given) {
    std::string error;
    if (!given.empty()) {
        QorMainFunction entry = doved_tools::LoadQorMain(given, &error);
        if (entry == nullptr) std::fprintf(stderr, "doved-gateway: driver %s: %s\n", given.c_str(), error.c_str());
        return entry;
    }
    for (const std::string &path : doved_tools::LibraryCandidates(GATEWAY_RELATIVE_LIBDIR)) {
        std::ifstream probe(path);
        if (!probe) continue;
        QorMainFunction entry = doved_tools::LoadQorMain(path, &error);
        if (entry == nullptr) std::fprintf(stderr, "doved-gateway: driver %s: %s\n", path.c_str(), error.c_str());
        return entry;
    }
    std::fprintf(stderr, "doved-gateway: libdoved.so not found beside the program; give it with --driver PATH\n");
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"doved-gateway: DUPLINE gates through the DOVED driver to an MQTT broker and Modbus TCP clients"};
    app.footer("Runs until SIGTERM or SIGINT. Exit status: 0 stopped or configuration good; 64 bad command line or "
               "configuration (one line per problem); 69 driver not loaded; 1 other failure.");
    std::string configPath, driverPath;
    bool check = false, verbose = false, version = false;
    app.add_option("-c,--config", configPath, "configuration file (TOML)");
    app.add_flag("--check", check, "check the configuration and exit");
    app.add_option("--driver", driverPath, "libdoved.so to load (default: beside the program, or the installed one)");
    app.add_flag("-v,--verbose", verbose, "also log the driver's diagnostic lines (level 8)");
    app.add_flag("--version", version, "print the version and exit");
    // app.exit prints CLI11's message. A help request yields 0 and is passed on as success; every
    // other parse error becomes 64.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : kUsage;
    }
    if (version) {
        std::printf("doved-gateway (DOVED) %s\n", DOVED_VERSION);
        return 0;
    }
    if (configPath.empty()) {
        std::fprintf(stderr, "doved-gateway: --config FILE is required\n");
        return kUsage;
    }
    // The configuration is read whole before the driver is loaded, so an unreadable file is
    // reported without touching the driver.
    std::ifstream file(configPath, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "doved-gateway: %s: cannot be read\n", configPath.c_str());
        return kUsage;
    }
    std::stringstream text;
    text << file.rdbuf();

    // The driver is loaded even for --check, because the configuration parse below is given an
    // address check built from it.
    QorMainFunction qorMain = LoadDriver(driverPath);
    if (qorMain == nullptr) return kUnavailable;

    // The signals that stop the gateway are taken by the main thread alone;
    // every thread started from here on inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Blocking must come before any thread exists, because threads inherit the mask. Without it, a
    // thread other than main could take SIGTERM and sigtimedwait below would never see it.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // With SIGPIPE ignored, writing to a socket whose peer has closed returns an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    gateway::Driver driver(qorMain, verbose);
    std::vector<gateway::Problem> problems;
    const std::string source = text.str();
    // Every problem found is collected and printed, one line each, before the process exits with
    // 64.
    gateway::Config config = gateway::ParseConfig(source, configPath, gateway::DriverAddressCheck(driver), &problems);
    for (const gateway::Problem &problem : problems)
        std::fprintf(stderr, "%s\n", gateway::FormatProblem(configPath, problem).c_str());
    if (!problems.empty()) return kUsage;
    // Reports the number of ports and the number of gates summed over all ports, then exits
    // without starting anything.
    if (check) {
        size_t gates = 0;
        for (const gateway::PortConfig &port : config.ports) gates += port.gates.size();
        std::printf("%s: good: %zu port(s), %zu gate(s)\n", configPath.c_str(), config.ports.size(), gates);
        return 0;
    }

    std::string serving;
    if (config.mqttEnabled) serving = ", topics under " + config.mqtt.topicPrefix;
    if (config.modbus.enabled)
        serving += ", Modbus TCP on " + config.modbus.host + ":" + std::to_string(config.modbus.port);
    gateway::LogLine("doved-gateway " DOVED_VERSION " starting: " + std::to_string(config.ports.size()) + " port(s)" +
                     serving);
    // If Start fails, its message is logged and the status is 1.
    auto gw = std::make_unique<gateway::Gateway>(config, driver);
    std::string error;
    if (!gw->Start(&error)) {
        gateway::LogLine(error);
        return 1;
    }
    // sigtimedwait returns after at most 200 ms when no stop signal arrives, so Tick runs roughly
    // five times a second and on any other return.
    const timespec tick{0, 200 * 1000 * 1000};
    int signal = 0;
    while (true) {
        signal = sigtimedwait(&stopSignals, nullptr, &tick);
        if (signal == SIGTERM || signal == SIGINT) break;
        gw->Tick();
    }
    gateway::LogLine(std::string("stopping (") + (signal == SIGTERM ? "SIGTERM" : "SIGINT") + ")");
    // Stop runs before the object is destroyed, and reset makes that destruction finish before the
    // "stopped" line, while the driver declared earlier still exists.
    gw->Stop();
    gw.reset();
    gateway::LogLine("stopped");
    return 0;
}
