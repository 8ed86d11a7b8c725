/*
 * Carries out a reload: the logs are reopened, the stored command line is parsed again, and
 * settings that pass go to apply. There each registered part prepares first and may stop the
 * reload by throwing. Then the listener, the access log and the error log are switched in turn, a
 * failed switch falling back to its running value. The parts' commits and the publishing of the
 * new settings come last.
 */
#include "ops/reloader.hpp"

#include "config/options.hpp"
#include "config/reload.hpp"
#include "ops/error_log.hpp"
#include "ops/service_notify.hpp"

#include <time.h>

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace inflight::proxy {
namespace {

// What the service manager is told as a reload begins; systemd's notify-reload wants the time.
std::string reloading_state() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 12 s and 345678900 ns give 12345678 microseconds.
    const long long usec = static_cast<long long>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
    return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
}

std::string address_text(const std::string& host, std::uint16_t port) {
    // A colon in the host marks an IPv6 address, which needs brackets to keep the port apart:
    // `::1` and 8080 give `[::1]:8080`.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

Reloader::Reloader(std::vector<std::string> args, SettingsSource& source, const AccessLog& log,
                   Relisten relisten)
    : args_(std::move(args)), source_(source), log_(log), relisten_(std::move(relisten)) {
}

void Reloader::add_part(Part part) {
    parts_.push_back(std::move(part));
}

void Reloader::reload() {
    notify_service_manager(reloading_state());
    log_.reopen();
    reopen_error_log();
    log_notice("reload: the log files are reopened");
    Command command = parse_command_line(args_);
    if (command.kind == Command::Kind::run)
        apply(std::move(command.settings));
    else
        log_error("reload: " + command.error + "; the running settings are kept");
    // Sent after a refused reload too: the running settings still serve, and the service manager
    // is waiting to hear that the reload is over.
    notify_service_manager("READY=1\nSTATUS=serving");
}

void Reloader::apply(Settings loaded) {
    const auto running = source_.current();
    Reloaded next = reloadable_part(*running, std::move(loaded));
    for (const auto& key : next.needs_restart)
        log_error("reload: '" + key + "' changed; the new value takes effect at a restart");
    // A reference into `next`: the fallbacks below write running values back through it, so that
    // the settings published at the end name the listener and logs really in use.
    Settings& s = next.settings;
    // Every part is readied before any is applied, so that a failure leaves all as they run.
    std::vector<std::function<void()>> commits;
    for (const auto& part : parts_) {
        try {
            if (auto commit = part(*running, s)) commits.push_back(std::move(commit));
        } catch (const std::exception& e) {
            log_error("reload: " + std::string(e.what()) + "; the running settings are kept");
            return;
        }
    }
    if (s.listen_host != running->listen_host || s.listen_port != running->listen_port) {
        std::string why;
        if (!relisten_) {
            why = "'listen' changed, but the socket is the service manager's";
        } else {
            try {
                relisten_(Endpoint{s.listen_host, s.listen_port});
            } catch (const std::exception& e) {
                why = e.what();
            }
        }
        if (!why.empty()) {
            log_error("reload: " + why + "; still listening on " +
                      address_text(running->listen_host, running->listen_port));
            s.listen_host = running->listen_host;
            s.listen_port = running->listen_port;
        }
    }
    // A new file name alone matters only while the access log is on; with the log off before and
    // after, nothing is redirected.
    if (s.access_log != running->access_log ||
        (s.access_log && s.access_log_file != running->access_log_file)) {
        try {
            log_.redirect(s.access_log, s.access_log_file);
        } catch (const std::system_error& e) {
            log_error("reload: " + std::string(e.what()) + "; the access log stays as it was");
            s.access_log = running->access_log;
            s.access_log_file = running->access_log_file;
        }
    }
    if (s.error_log_file != running->error_log_file) {
        try {
            open_error_log(s.error_log_file);
        } catch (const std::system_error& e) {
            log_error("reload: " + std::string(e.what()) + "; the error log stays where it was");
            s.error_log_file = running->error_log_file;
        }
    }
    // Commits run outside the try blocks above, so work that can fail belongs in a part's
    // preparation, where a throw still keeps the running settings.
    for (const auto& commit : commits) commit();
    source_.replace(std::make_shared<const Settings>(std::move(s)));
    log_notice("reload: the settings are read again; new requests use them");
}

}  // namespace inflight::proxy
